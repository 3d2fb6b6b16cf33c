// Power cuts at random points of the log's own write path on the card model,
// round after round on one card: seeded runs of data writes (random LBAs and
// lengths, overwrites) go through the channel's append requests and the
// log's erase-block transitions, with flushes in between; what completed and
// was made durable (a flush-tracked write, or any write before a completed
// flush) is recorded as acknowledged. The power then fails at a random
// array operation (the operation skipped or torn) or between operations
// (unflushed page buffers dropped), and the card is powered on and the log
// attached as the device attaches it: the log scan's prescan and two-pass
// rebuild. Every LBA must then read back, through the rebuilt forward map,
// the newest acknowledged data or the whole data of a later write that was
// never acknowledged; never anything else. Rounds go on with more writes on
// the attached log until the card runs short of LEBs, then on a fresh card.
// Each round rebuilds by another road: the stream or the index scan, into
// the forward map directly or through the reverse map or the reverse sort,
// as the memory limits choose.
//
// The rounds keep the forward map as the data path does. On cards whose log
// keeps persistent trims they also trim ranges through trim notes; a
// trimmed LBA reads as never written unless written again. Some rounds end
// with a clean detach instead (the checkpoint written through the log, see
// checkpoint_writer.h): the attach must load the checkpoint, and a forced
// rescan must give the same map. Others cut the power inside the detach,
// among the checkpoint's blocks or before its shut-down note.
//
// ZMT_TORTURE_ROUNDS chooses the number of rounds (a short run by default)
// and ZMT_TORTURE_SEED the seed; a failure prints both for a replay.
#include <gtest/gtest.h>

#include "src/kernel/channel/card_session.h"

#include "src/kernel/store/append_place.h"
#include "src/kernel/store/checkpoint_writer.h"
#include "src/kernel/store/log_format_info.h"

#include "kzmt_config.h"
#include "channel/lebmap/zmt_lebmap.h"
#include "channel/zmt_chan_fail.h"
#include "channel/zmt_channel.h"
#include "channel/zmt_req_engine.h"
#include "store/log/zmt_eb_header.h"
#include "store/log/zmt_log.h"
#include "store/log/zmt_log_init.h"
#include "store/log/zmt_log_leb.h"
#include "store/log/zmt_log_pool.h"
#include "store/log/zmt_log_state.h"
#include "store/meta/zmt_mblk.h"
#include "store/meta/zmt_mdtree.h"
#include "store/meta/zmt_vbm.h"
#include "store/meta/zmt_vbm_rec.h"
#include "store/scan/zmt_eb_scan.h"
#include "store/scan/zmt_log_scan.h"
#include "store/scan/zmt_rmap.h"
#include "store/scan/zmt_rsort.h"
#include "store/scan/zmt_scan.h"
#include "datapath/zmt_device.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using zmt_test::host_log;

constexpr u32 kSector = 512;
constexpr u64 kLbas = 3000;         // the device's sectors
constexpr u32 kMaxRun = 64;         // packets of the longest write
constexpr u32 kMaxRead = 32;        // packets of one read back
constexpr u32 kDefaultRounds = 3;
constexpr u32 kDefaultSeed = 1;  // its three rounds rebuild LEBs from their index too

u32 env_u32(const char *name, u32 fallback) {
    const char *v = std::getenv(name);
    return v && *v ? (u32)std::strtoul(v, nullptr, 0) : fallback;
}

// The contents of LBA `lba` as write `w` leaves it: the write's number and
// the LBA first, then bytes that follow from both.
void fill_sector(u8 *s, u32 w, u64 lba) {
    std::memcpy(s, &w, 4);
    std::memcpy(s + 4, &lba, 8);
    u32 x = w * 2654435761u ^ (u32)lba * 40503u ^ 0x5bd1e995u;
    for (u32 i = 12; i < kSector; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s[i] = (u8)x;
    }
}

enum Road { kStream, kIndex };
enum Collector { kDirect, kRmap, kRsort };
const char *const kRoadNames[] = {"stream", "index"};
const char *const kCollectorNames[] = {"direct", "rmap", "rsort"};
constexpr u32 kRebuilds = 6;  // roads x collectors
// The memory limits (MiB) that make the scan choose each collector: the
// reverse map needs more than 1 MiB for the device, the reverse sort's
// 32-byte entries one per sector at most.
struct Limits {
    int rmap, rsort;
    u8 chosen;
};
constexpr Limits kLimits[] = {{0, 0, ZMT_SCAN_COLLECTOR_NONE},
                              {3100, 0, ZMT_SCAN_COLLECTOR_RMAP},
                              {0, 1, ZMT_SCAN_COLLECTOR_RSORT}};

// One write or trim of a round, in submission order.
struct Write {
    u32 id;
    u64 lba;
    u32 n;
    bool tracked;    // completes only once its pages are flushed
    bool completed;  // its completion reported success
    bool acked;
    bool trim;       // the range is trimmed: it reads as never written
};

// How a round ends: the power cut among the writes, a clean detach, or the
// power cut while the detach writes its checkpoint.
enum Ending { kCut, kDetach, kCutInDetach };
const char *const kEndingNames[] = {"cut", "detach", "cut in detach"};

class PowerCutTorture : public ::testing::Test {
protected:
    zmt_test::card_session cs;
    zamtrel_channel *ch = nullptr;
    zmt_log log{};
    bool log_up = false;
    std::mt19937 rng;
    u32 seed = 0, round = 0;
    u32 next_write = 1;
    // What each LBA held when the round began (a write number, 0 unmapped).
    std::vector<u32> baseline = std::vector<u32>(kLbas, 0);
    std::vector<Write> writes;
    // The card's log keeps persistent trims: the rounds trim through trim
    // notes. Cards alternate between the two kinds.
    bool ptrim = false;
    Ending ending = kCut;
    // Rebuild figures over all rounds.
    u32 cuts_torn = 0, cuts_at_op = 0, unacked_kept = 0, unacked_lost = 0, index_attaches = 0;
    u32 trims = 0, detaches = 0, detach_cuts = 0, checkpoint_attaches = 0;
    bool vbm_started = false;
    bool from_checkpoint = false;  // the last attach loaded the checkpoint
    // The module parameters as the test found them.
    const int saved_rmap = rmap_memory_limit_MiB, saved_rsort = rsort_memory_limit_MiB;

    void SetUp() override {
        // The part's table leaves the NAND clock to the board.
        cs.configure = [](zamtrel_channel *c) { c->board.clock_period_ps = 15000; };
        cs.open("zmt-torture");
        if (HasFatalFailure())
            return;
        ASSERT_EQ(0, zmt_mblk_cache_init());
    }
    void TearDown() override {
        log_down();
        zmt_mblk_cache_cleanup();
        cs.close();
        rmap_memory_limit_MiB = saved_rmap;
        rsort_memory_limit_MiB = saved_rsort;
    }

    // The round as written and the log as attached, for a failure message.
    std::string story() const {
        std::string s = std::string(ptrim ? "persistent-trim log, " : "") + "round ends by " +
                        kEndingNames[ending] + "; writes (id :lba+n, T for a trim; tracked completed acked):";
        for (const Write &w : writes)
            s += " " + std::to_string(w.id) + (w.trim ? "T" : ":") + std::to_string(w.lba) + "+" +
                 std::to_string(w.n) + (w.tracked ? "t" : "") + (w.completed ? "c" : "") + (w.acked ? "a" : "");
        s += "\nused chain:";
        for (u16 l = log.oldest_leb; l != ZMT_NO_LEB && log.lebs; l = log.lebs[l].next)
            s += " " + std::to_string(l) + "(" + std::to_string(log.lebs[l].sequence) + ")";
        return s + "\n" + host_log();
    }

    std::string replay() const {
        return "replay with ZMT_TORTURE_SEED=" + std::to_string(seed) +
               " ZMT_TORTURE_ROUNDS=" + std::to_string(round + 1) + " (round " + std::to_string(round) + ")";
    }

    // Frees the log; with a failed channel nothing is sent to it.
    void log_down() {
        // Metadata block writes in flight read the blocks' pages.
        if (log_up)
            zmt_log_md_writes_wait(&log);
        if (log.mdtree) {
            zmt_mdtree_destroy(log.mdtree);
            log.mdtree = nullptr;
        }
        zmt_rmap_destroy(&log.scan_rmap);
        zmt_rsort_destroy(&log.scan_rsort);
        if (vbm_started)
            zmt_vbm_release_requests(&log);
        vbm_started = false;
        if (log_up)
            zmt_log_teardown(&log);
        log_up = false;
        zmt_log_lebs_destroy(&log);
        log = zmt_log{};
    }

    // A blank card: the LEB map on media, the log set up over it and every
    // LEB of the log's range erased into the free pool.
    void fresh_card() {
        log_down();
        cs.power_off();
        (void)std::system(("rm -rf '" + cs.dir + "'").c_str());
        // The small card with a part of 64-page blocks: rounds fill LEBs,
        // so that closed LEBs carry their index.
        card::Settings st = card::small_card_settings();
        const u8 id[5] = {0xec, 0xd7, 0x51, 0x6a, 0x58};
        std::copy(id, id + 5, st.nand_id.begin());
        std::string err;
        ASSERT_EQ(0, card::create_card_dir(cs.dir, st, &err)) << err;
        ch = cs.power_on();
        ASSERT_NE(nullptr, ch);
        ASSERT_EQ(0, zmt_leb_map_commit(ch, 0)) << host_log();
        log.dev_name = "zmc7";
        ASSERT_EQ(0, zmt_log_lebs_create(&log, ch->geom.num_erase_blocks));
        zmt_log_info info = zmt_test::log_format_info(kLbas);
        info.persistent_trim = ptrim;
        ASSERT_EQ(0, zmt_log_init(&log, "data", ch, log.lebs, &info)) << host_log();
        log_up = true;
        for (u32 l = log.first_leb; l < (u32)log.first_leb + log.leb_count; l++) {
            if (!zmt_leb_map_is_in_service(ch, (u16)l))
                continue;
            ASSERT_EQ(0, zmt_erase_sync(ch, (u16)l, nullptr, 0)) << l;
            ASSERT_EQ(1, zmt_leb_func_transition((u16)l, &log, ZMT_LEB_FUNC_ERASED, 0));
        }
        ASSERT_EQ(0, zmt_log_attach_erased_lebs(&log));
        // The data path's forward map and the validity bitmap, empty.
        ASSERT_EQ(0, zmt_vbm_start(&log));
        vbm_started = true;
        ASSERT_EQ(0, zmt_mdtree_create(&log.mdtree, &log, log.info.capacity, log.info.capacity));
        ASSERT_EQ(0, zmt_mdtree_format(log.mdtree));
        ASSERT_EQ(0, zmt_vbm_create(&log));
        ASSERT_TRUE(zmt_transition_state(&log.state, ZMT_LOG_RUNNING, 1, ZMT_LOG_SETUP));
        // As a format leaves the card: the log's header on the media.
        ASSERT_NO_FATAL_FAILURE(append_point());
        ASSERT_EQ(0, flush()) << host_log();
        std::fill(baseline.begin(), baseline.end(), 0);
    }

    // The forward map, one log address per LBA (0 unmapped).
    std::vector<u64> forward_map() {
        std::vector<u64> addr(kLbas, 0);
        struct C {
            static int data(u64 lba, u64 n, void *ctx, u64 a, lrbtree_run *) {
                auto *g = static_cast<std::vector<u64> *>(ctx);
                for (u64 k = 0; k < n && lba + k < g->size(); k++)
                    (*g)[lba + k] = a + k;
                return 0;
            }
        };
        zmt_mdtree_range_ops ops = {C::data, nullptr, nullptr};
        EXPECT_EQ(0, zmt_mdtree_enumerate(log.mdtree, 0, kLbas, &ops, &addr, 0));
        return addr;
    }

    // The first LBAs where two maps differ, for a failure message.
    std::string diff(const std::vector<u64> &a, const std::vector<u64> &b) {
        std::string s;
        int shown = 0;
        for (u64 l = 0; l < kLbas && shown < 6; l++)
            if (a[l] != b[l]) {
                auto at = [&](u64 x) {
                    return x ? std::to_string(zmt_log_addr_leb(&log, x)) + ":" +
                                   std::to_string(zmt_log_addr_packet(&log, x))
                             : std::string("unmapped");
                };
                s += " lba " + std::to_string(l) + " " + at(a[l]) + " / " + at(b[l]);
                shown++;
            }
        return s;
    }

    // Powers the card on again and attaches its log as the device does: the
    // header scan, the relink, the bitmap's start, an empty forward map, the
    // channel's client attaching, then the log scan by the road (the
    // format's fast-rescan level, lowered to 0 for the stream: the card's
    // index lists stay) and the collector (chosen by the memory limits);
    // then the erased LEBs into the free pool and the log running.
    void attach_by(Road road, Collector col, u32 flags) {
        SCOPED_TRACE(std::string("attach by ") + kRoadNames[road] + " scan, " + kCollectorNames[col] +
                     (flags & ZMT_ATTACH_FORCE_RESCAN ? ", forced rescan" : ""));
        log_down();
        cs.power_off();
        ch = cs.power_on();
        ASSERT_NE(nullptr, ch);
        ASSERT_EQ(0, cs.start_rc) << host_log();
        log.dev_name = "zmc7";
        ASSERT_EQ(0, zmt_log_lebs_create(&log, ch->geom.num_erase_blocks));
        zmt_log_info info[4] = {};
        ASSERT_EQ(0, zmt_read_eb_headers(ch, log.lebs, info, 4, 0)) << host_log() << replay();
        ASSERT_EQ(0, zmt_log_init(&log, "data", ch, log.lebs, &info[0])) << host_log();
        log_up = true;
        ASSERT_EQ(0, zmt_log_attach_relink(&log)) << host_log() << replay();
        ASSERT_EQ(0, zmt_vbm_start(&log));
        vbm_started = true;
        ASSERT_EQ(0, zmt_mdtree_create(&log.mdtree, &log, log.info.capacity, log.info.capacity));
        ch->client_kind = ZMT_CLIENT_KIND_BLOCK;
        ASSERT_TRUE(zmt_transition_state(&ch->client_state, ZMT_CLIENT_ATTACHING, 1, ZMT_CLIENT_DETACHED));
        zmt_device dev{};
        dev.name = "zmc7";
        dev.log = &log;
        dev.channel = ch;
        dev.cache_format = log.info.cache_format;
        const u32 level = log.info.fast_rescan;
        if (road == kStream)
            log.info.fast_rescan = 0;
        rmap_memory_limit_MiB = kLimits[col].rmap;
        rsort_memory_limit_MiB = kLimits[col].rsort;
        int rc = zmt_log_scan(&dev, flags);
        log.info.fast_rescan = level;
        ASSERT_EQ(0, rc) << host_log() << replay() << "\n" << story();
        from_checkpoint = (dev.flags & ZMT_DEVICE_FLAG_FROM_CHECKPOINT) != 0;
        if (!from_checkpoint) {
            EXPECT_EQ(kLimits[col].chosen, log.scan_collector) << replay();
        }
        checkpoint_attaches += from_checkpoint;
        ASSERT_EQ(0, zmt_log_attach_erased_lebs(&log)) << host_log();
        ASSERT_TRUE(zmt_transition_state(&log.state, ZMT_LOG_RUNNING, 1, ZMT_LOG_SCANNING));
        zmt_transition_state(&ch->client_state, ZMT_CLIENT_ATTACHED, 0);
        index_attaches += road == kIndex && !from_checkpoint;
    }

    // The attach after the round, twice over a power cycle with no write
    // between: by the round's road and collector, then by the other road
    // with another collector (so that three rounds take every road with
    // every collector). After a clean detach the first one must load the
    // checkpoint and the second rebuilds by force. Both must give the same
    // map.
    void attach(u32 first) {
        std::vector<u64> map;
        for (u32 k = 0; k < 2; k++) {
            u32 r = (first + 3 * k) % kRebuilds;
            const u32 flags = k == 1 && from_checkpoint ? ZMT_ATTACH_FORCE_RESCAN : 0;
            ASSERT_NO_FATAL_FAILURE(attach_by((Road)(r % 2), (Collector)(r / 2), flags));
            if (k == 0 && ending == kDetach) {
                ASSERT_TRUE(from_checkpoint) << "a clean detach's checkpoint is not loaded; " << replay() << "\n"
                                             << host_log();
            }
            if (k == 1 && flags) {
                ASSERT_FALSE(from_checkpoint) << replay();
            }
            std::vector<u64> got = forward_map();
            if (k == 0)
                map = got;
            else
                ASSERT_TRUE(map == got) << "attach by " << kRoadNames[r % 2] << " scan, " << kCollectorNames[r / 2]
                                        << " differs:" << diff(map, got) << "; " << replay() << "\n" << story();
        }
    }

    // Appends w's sectors as the data path writes packets, and maps them
    // in the forward map once they completed, as the data path does. The
    // append's result or the map's.
    int append(const Write &w) {
        std::vector<u8> data((size_t)w.n * kSector);
        for (u32 i = 0; i < w.n; i++)
            fill_sector(&data[(size_t)i * kSector], w.id, w.lba + i);
        zamtrel_ioctx *ctx = zmt_test::packet_request(ch, BREVON_REQ_APPEND, 0x90, w.lba, 0, 0, data.data(),
                                                      (u32)data.size());
        if (!ctx)
            return -ENOMEM;
        brevon_request *r = ctx->request;
        // As the data path writes packets: each write starts and ends on the
        // LEB's packet grid, whatever a page pad left before it.
        r->flags |= BREVON_RF_ALIGN_START | BREVON_RF_PAD_END | BREVON_RF_SYNC | BREVON_RF_IOCTX_DONE;
        zmt_request_set_flush_queue(r, w.tracked ? 2 : 3);
        const zmt_test::append_place at = zmt_test::submit_and_place(log, log.eb_layout, ctx, w.n);
        if (at.status)
            return at.status;
        EXPECT_LE(at.rest_count, w.n);
        u64 net = 0;
        int rc = zmt_mdtree_add(log.mdtree, w.lba, w.n - at.rest_count, at.first, &net, nullptr);
        if (rc == 0 && at.rest_count)
            rc = zmt_mdtree_add(log.mdtree, w.lba + w.n - at.rest_count, at.rest_count, at.rest, &net, nullptr);
        return rc;
    }
    // Trims w's range as the data path does on a log that keeps persistent
    // trims: the trim note, then the range out of the forward map once the
    // note completed. The note's result or the map's.
    int trim(const Write &w) {
        u8 note[40] = {};
        zmt_packet_header_put(note, 0xA0, ZMT_SCAN_LBA_TRIM_NOTE);
        const u16 entries = 1;
        std::memcpy(note + 10, &entries, 2);
        const u64 entry[3] = {w.n, w.lba, 0};
        std::memcpy(note + ZMT_TRIM_NOTE_ENTRIES_AT, entry, sizeof entry);
        int rc = zmt_append_note_sync(&log, note, sizeof note, w.tracked ? ZMT_APPEND_FLUSH : 0, nullptr, nullptr,
                                      nullptr);
        for (u64 done = 0; rc == 0 && done < w.n;) {
            u64 k = std::min<u64>(w.n - done, ZMT_MDTREE_MAX_UPDATE), net = 0;
            rc = zmt_mdtree_update(log.mdtree, w.lba + done, k, 0, ~0ull, &net, nullptr);
            done += k;
        }
        return rc;
    }
    int flush() { return zmt_test::flush_barrier(ch); }

    // Opens the append point when the channel has none (a fresh log).
    void append_point() {
        if (ch->res.write_pos.leb != ZMT_NO_LEB)
            return;
        zamtrel_ioctx *adv = brevon_request_get(ch, 1);
        adv->request->type = BREVON_REQ_ADVANCE_APPEND_POINT;
        adv->request->leb = ZMT_NO_LEB;
        ASSERT_EQ(0, zmt_request_issue_sync_cb(adv, nullptr, nullptr, nullptr)) << host_log();
    }

    // Everything that completed is acknowledged (a flush completed).
    void acknowledge() {
        for (Write &w : writes)
            w.acked |= w.completed;
    }

    // The round's writes, trims and flushes until the power fails: at a
    // chosen array operation (skipped or torn), after the last write, or in
    // the detach's checkpoint; or the round ends with a clean detach.
    void write_until_cut() {
        writes.clear();
        ASSERT_NO_FATAL_FAILURE(append_point());
        // One round in eight after the first three writes nothing: the
        // detach (or the cut) comes right after the attach.
        u32 count = round > 2 && rng() % 8 == 0 ? 0 : 50 + rng() % 350;
        u32 page = zmt_page_capacity(ch, ch->res.write_pos.leb, 0);
        // About the pages the round programs, so that most cuts fall inside it.
        u32 pages = count * (kMaxRun / 2) * (kSector + 8) / page + 2;
        // Three cut rounds in a row take every kind of cut: a torn
        // operation, a skipped one, and one between operations.
        bool tear = round % 3 == 0;
        bool at_op = ending == kCut && round % 3 != 2;
        card::Card *card = cs.slot->card.get();
        if (at_op) {
            card->faults().power_cut_after(rng() % pages, tear);
            cuts_at_op++;
            cuts_torn += tear;
        }
        // What the watchdog does to a channel whose card went away.
        std::atomic<bool> done{false};
        zamtrel_channel *c = ch;
        std::thread watcher([&] {
            while (!done) {
                if (card->data_path().powered_off) {
                    brevon_fail_channel(c);
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        for (u32 k = 0; k < count && !card->data_path().powered_off; k++) {
            u32 pick = rng() % 16;
            if (pick < 2) {
                if (flush() == 0)
                    acknowledge();
                continue;
            }
            Write w{};
            w.id = next_write++;
            w.trim = ptrim && pick == 2;
            // Trims up to four writes long, one in eight up to the device.
            w.n = 1 + rng() % (!w.trim ? kMaxRun : rng() % 8 ? 4 * kMaxRun : kLbas);
            w.lba = rng() % (kLbas - w.n + 1);
            w.tracked = rng() % 3 == 0;
            writes.push_back(w);
            int rc = w.trim ? trim(writes.back()) : append(writes.back());
            writes.back().completed = rc == 0;
            writes.back().acked = rc == 0 && w.tracked;
            trims += w.trim;
        }
        if (ending != kCut && !card->data_path().powered_off) {
            // The detach: its checkpoint, cut short at one of its first
            // operations in a round that cuts it.
            if (ending == kCutInDetach) {
                u32 blocks = 0;
                zmt_mblk_for_each(
                    &log,
                    [](zmt_log *l, zmt_mblk *b, void *arg, int) {
                        zmt_mblk_put(l, b);
                        ++*static_cast<u32 *>(arg);
                        return 0;
                    },
                    &blocks);
                card->faults().power_cut_after(rng() % (blocks * ZMT_MBLK_PAGE / page + 3), rng() % 2);
            }
            int rc = zmt_test::write_checkpoint(&log, log.mdtree);
            if (ending == kDetach) {
                EXPECT_EQ(0, rc) << host_log() << replay();
            }
            if (rc == 0)
                acknowledge();
            detaches += rc == 0;
            detach_cuts += rc != 0;
        }
        if (!card->data_path().powered_off)
            card->faults().power_cut();
        while (!done && !card->data_path().powered_off)
            std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        done = true;
        watcher.join();
    }

    // Every LBA against what the round's writes allow, then the baseline
    // of the next round from what was found.
    void check() {
        std::vector<u64> addr = forward_map();

        // Writes that may show at each LBA: the newest acknowledged one and
        // every later one; without an acknowledged one, the baseline too. A
        // trim shows as never written (0).
        std::vector<std::vector<u32>> allowed(kLbas);
        for (u64 l = 0; l < kLbas; l++)
            allowed[l].push_back(baseline[l]);
        for (const Write &w : writes)
            for (u64 l = w.lba; l < w.lba + w.n; l++) {
                if (w.acked)
                    allowed[l].clear();
                allowed[l].push_back(w.trim ? 0 : w.id);
            }

        // Read back through the map, a run of consecutive packets at a time.
        const u32 H = log.eb_layout.leading_bytes, P = log.eb_layout.packet_stride;
        std::vector<u8> got((size_t)kMaxRead * kSector), want(kSector);
        std::vector<u32> found(kLbas, 0);
        std::vector<bool> wrong(kLbas, false);
        int shown = 0;
        for (u64 l = 0; l < kLbas;) {
            if (!addr[l]) {
                l++;
                continue;
            }
            u16 leb = (u16)zmt_log_addr_leb(&log, addr[l]);
            u32 off = H + zmt_log_addr_packet(&log, addr[l]) * P;
            u32 n = 1;
            while (n < kMaxRead && l + n < kLbas && addr[l + n] == addr[l] + n &&
                   zmt_log_addr_leb(&log, addr[l + n]) == leb)
                n++;
            zamtrel_ioctx *ctx =
                zmt_test::packet_request(ch, BREVON_REQ_READ, 0x90, l, leb, off, got.data(), n * kSector);
            ASSERT_NE(nullptr, ctx);
            int rc = zmt_request_issue_sync_cb(ctx, nullptr, nullptr, nullptr);
            ASSERT_EQ(0, rc) << "lba " << l << "+" << n << " at " << leb << "+" << off << "\n"
                             << host_log() << replay();
            for (u32 i = 0; i < n; i++) {
                const u8 *sec = &got[(size_t)i * kSector];
                u32 w;
                std::memcpy(&w, sec, 4);
                fill_sector(want.data(), w, l + i);
                if (std::memcmp(sec, want.data(), kSector) == 0) {
                    found[l + i] = w;
                    continue;
                }
                wrong[l + i] = true;
                u32 bad = 0, erased = 0;
                for (u32 k = 0; k < kSector; k++)
                    if (sec[k] != want[k]) {
                        bad++;
                        erased += sec[k] == 0xFF;
                    }
                if (shown++ < 5)
                    ADD_FAILURE() << "lba " << l + i << " at " << leb << "+" << off + i * P << " reads wrong data: "
                                  << bad << " bytes differ from write " << w << ", " << erased << " of them erased; "
                                  << replay();
            }
            l += n;
        }
        for (u64 l = 0; l < kLbas && shown < 5; l++) {
            if (wrong[l])
                continue;
            bool ok = false;
            for (u32 a : allowed[l])
                ok |= a == found[l];
            if (!ok) {
                std::string s;
                for (u32 a : allowed[l])
                    s += " " + std::to_string(a);
                ADD_FAILURE() << "lba " << l << " holds write " << found[l] << ", allowed:" << s << "; "
                              << replay();
                shown++;
            }
        }
        if (shown) {
            ADD_FAILURE() << story();
            return;
        }
        for (const Write &w : writes) {
            if (w.acked || w.trim)
                continue;
            bool kept = false;
            for (u64 l = w.lba; l < w.lba + w.n; l++)
                kept |= found[l] == w.id;
            (kept ? unacked_kept : unacked_lost)++;
        }
        baseline = found;
    }
};

TEST_F(PowerCutTorture, AcknowledgedWritesSurviveEveryCut) {
    seed = env_u32("ZMT_TORTURE_SEED", kDefaultSeed);
    const u32 rounds = env_u32("ZMT_TORTURE_ROUNDS", kDefaultRounds);
    rng.seed(seed);
    // Cards alternate between the log kinds, from the seed's on.
    ptrim = seed % 2;
    ASSERT_NO_FATAL_FAILURE(fresh_card());
    u32 cards = 1, ptrim_cards = ptrim;
    for (round = 0; round < rounds; round++) {
        SCOPED_TRACE(replay());
        // Room for a round: it may open a few LEBs, a checkpoint too.
        if (round && log.free_count < 5) {
            ptrim = !ptrim;
            ASSERT_NO_FATAL_FAILURE(fresh_card());
            cards++;
            ptrim_cards += ptrim;
        }
        // The first three rounds end in each way; then half the rounds by
        // a cut, a quarter by a clean detach, a quarter by a cut in one.
        static constexpr Ending kEndings[] = {kCut, kDetach, kCutInDetach, kCut};
        ending = round < 3 ? kEndings[round] : kEndings[rng() % 4];
        ASSERT_NO_FATAL_FAILURE(write_until_cut());
        ASSERT_NO_FATAL_FAILURE(attach(round));
        ASSERT_NO_FATAL_FAILURE(check());
        if (HasFailure())
            break;
    }
    std::printf("[ torture  ] %u rounds on %u cards (%u keep trims), seed %u: %u cuts at an array operation "
                "(%u torn), %u clean detaches, %u detaches cut; %u trims; unacknowledged writes kept %u, lost %u; "
                "%u attaches by the index, %u from the checkpoint (%u pages per LEB)\n",
                round, cards, ptrim_cards, seed, cuts_at_op, cuts_torn, detaches, detach_cuts, trims, unacked_kept,
                unacked_lost, index_attaches, checkpoint_attaches, ch ? ch->geom.block_num_pages : 0);
}

}  // namespace
