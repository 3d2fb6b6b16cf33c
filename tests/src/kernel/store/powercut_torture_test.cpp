// Power cuts and media faults at random points of the log's own write path
// on the card model, round after round on one card: seeded runs of data
// writes (random LBAs and lengths, overwrites) go through the channel's
// append requests and the log's erase-block transitions, with flushes in
// between; what completed and was made durable (a flush-tracked write, or
// any write before a completed flush) is recorded as acknowledged. The power
// then fails at a random array operation (the operation skipped or torn) or
// between operations (unflushed page buffers dropped), and the card is
// powered on and the log attached as the device attaches it: the log scan's
// prescan and two-pass rebuild. Every LBA must then read back, through the
// rebuilt forward map, the newest acknowledged data or the whole data of a
// later write that was never acknowledged; never anything else. Rounds go on
// with more writes on the attached log. Each round rebuilds by another road:
// the stream or the index scan, into the forward map directly or through the
// reverse map or the reverse sort, as the memory limits choose.
//
// The card is formatted through the format thread, the power failing in the
// first format at one of its array operations, and formatted again. The
// rounds groom as the groomer does: the oldest LEB's live data is moved to
// the append point and the LEB reclaimed, so that LEBs are erased and used
// again; a round may cut the power inside a reclaim.
//
// Each round may inject one media fault (the table of fault kinds below):
// bit errors within the code, one pad beyond the code or dead (parity
// rebuilds it), two pads unreadable at the attach, failing erases or
// programs, or damage to the media after the cut (a page beyond the code on
// two pads, erased pages, an erased tail, a lost LEB). Faults the card can
// correct must change nothing. After damage that destroys data the attach
// may refuse (with an error logged), or attach and fail the reads of exactly
// the sectors whose allowed data lay in the damage; it never returns other
// data with success. A card that was damaged is formatted again.
//
// The two tests are the two kinds of log: without persistent trims (whose
// attach takes the index road) and with them, whose rounds also trim ranges
// through trim notes; a trimmed LBA reads as never written unless written
// again. Some rounds end with a clean detach instead (the checkpoint written
// through the log, see checkpoint_writer.h): the attach must load the
// checkpoint, and a forced rescan must give the same map. Others cut the
// power inside the detach, among the checkpoint's blocks or before its
// shut-down note.
//
// ZMT_TORTURE_ROUNDS chooses the number of rounds (a short run by default)
// and ZMT_TORTURE_SEED the seed; a failure prints both for a replay.
// ZMT_TORTURE_ALL_FAULTS=1 also injects the fault kinds still switched off;
// ZMT_TORTURE_FAULT=n injects the n-th kind of the table in every round.
#include <gtest/gtest.h>

#include "src/kernel/channel/card_session.h"

#include "src/kernel/store/append_place.h"
#include "src/kernel/store/checkpoint_writer.h"

#include "kzmt_config.h"
#include "channel/lebmap/zmt_lebmap.h"
#include "channel/zmt_chan_fail.h"
#include "channel/zmt_channel.h"
#include "channel/zmt_req_engine.h"
#include "store/format/zmt_format.h"
#include "store/log/zmt_eb_header.h"
#include "store/log/zmt_log.h"
#include "store/log/zmt_log_init.h"
#include "store/log/zmt_log_leb.h"
#include "store/log/zmt_log_pool.h"
#include "store/log/zmt_log_reclaim.h"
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

#include <card/card.h>
#include <card/nand_store.h>
#include <vmk/log.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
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
constexpr u32 kDefaultSeed = 1;
constexpr u32 kFreeLebs = 5;        // a round grooms until at least this many LEBs are free

// Each switch names a fault of the store that a fault kind (or a cut) runs
// into: it stays off until the fix is on main, and is on once it landed
// (ZMT_TORTURE_ALL_FAULTS=1 turns every one on).
// After a program failed on one pad (the appends of its page failed), the
// detach's checkpoint, which maps none of them, was loaded, while a rescan
// maps their packets, which read back through parity: the roads disagreed
// (ZMT_TORTURE_FAULT=6, seeds 1 to 6, round 1, found by this test).
constexpr bool kRoadsAgreeAfterFailedPrograms = true;
// A damaged last page of a closed LEB was taken as a page the power cut
// tore: the attach succeeded and its sectors read older data.
constexpr bool kStoreTellsDamagedLastPageFromTorn = true;
// An erased page inside a closed LEB ended the LEB, and a packet read that
// ran into an erased page succeeded with 0xFF bytes.
constexpr bool kStoreTellsErasedPagesInClosedLebs = true;
// A lost LEB or the erased tail of a closed LEB was taken as never written:
// after a clean detach the checkpoint held live data there, and the
// attach's forced rescan brought back older versions.
constexpr bool kStoreTellsLostLebsAndTails = true;
// A cut inside a reclaim, between its erase notes, could leave the log
// unattachable.
constexpr bool kStoreAttachesAfterCutInReclaim = true;
// On an LEB that lost a pad (retired after a pad failed: an even number of
// data pads is left), an erased page could not be read while another pad
// was dead or beyond the code: the erased parity pad reads 0xFF, but the
// data pads it rebuilds from XOR to 0x00, so the rebuilt pad never reads
// erased and every substitution failed with -1024. The attach then took
// the append LEB's erased tail for damage and refused ("page 1 of EB 5
// cannot be read ..."; ZMT_TORTURE_FAULT=2 or 3, seeds 1 and 7, rounds 3
// and 4, found by this test).
constexpr bool kStoreRebuildsEveryPadFromParity = true;
// After an erase failed on one pad in a reclaim, the LEB was used again and,
// after a power cut, its EB header read failed: two such LEBs failed the
// attach ("too many corrupt ebs"; seed 3, round 2 of the persistent-trim
// test, found by this test).
constexpr bool kStoreReadsLebsWhoseEraseFailed = true;
// A format of a card whose media was damaged failed (-5 or -1024) where it
// read the old LEBs. While it does, the damaged LEBs are erased before the
// card is formatted again.
constexpr bool kFormatTakesDamagedMedia = true;
// Bit errors past the card's own strength (31 to 39 in a chunk, which the
// driver corrects in software) on rounds of a card whose LEBs lost a pad
// could leave several pages of an LEB unreadable after a cut in the detach
// ("page 41 of EB 5 cannot be read ... the EB is damaged"; seeds 1 and 15,
// rounds 5 and 8, of the persistent-trim test, found by this test).
constexpr bool kStoreCorrectsSoftBitErrorsAfterLostPads = true;
// On an LEB that lost a pad (retired after a pad failed), a page the cut
// tore can read clean with its second half erased, while with another pad
// dead it cannot be read at all: an attach with the pad dead took it as
// unwritten, and a later one with every pad mapped its packets, a write
// never acknowledged, over an acknowledged trim (seeds 86 and 82, 8
// rounds, round 7). While the switch is off, cuts on a card with such an
// LEB skip the operation instead of tearing it.
constexpr bool kStoreTellsTornPagesOnLebsShortOfAPad = true;

u32 env_u32(const char *name, u32 fallback) {
    const char *v = std::getenv(name);
    return v && *v ? (u32)std::strtoul(v, nullptr, 0) : fallback;
}
bool all_faults() { return env_u32("ZMT_TORTURE_ALL_FAULTS", 0) != 0; }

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
// The write whose data the sector holds, or 0 when it holds no write's data.
u32 sector_write(const u8 *s, u64 lba) {
    u32 w;
    std::memcpy(&w, s, 4);
    u8 want[kSector];
    fill_sector(want, w, lba);
    return w && std::memcmp(s, want, kSector) == 0 ? w : 0;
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

// The media fault of a round. Live faults start at a random write of the
// round and, but for the failing erases and programs, come back at every
// power-on of the round's attaches (the card forgets faults when it is
// powered off). Damage is done to the media after the cut.
enum Fault {
    kNoFault,
    kCorrectableBits,    // one pad's first chunks show bit errors the code corrects
    kPadBeyondCode,      // one pad's chunks beyond the code: parity rebuilds them
    kDeadPad,            // one pad reads garbage: parity rebuilds it
    kTwoPadsAtAttach,    // two pads dead at a first attach; the next one without them
    kEraseFails,         // one pad's erases fail (the reclaims')
    kProgramFails,       // one pad's programs fail
    kDamagedPage,        // a middle page of a closed LEB beyond the code on two pads
    kDamagedLastPage,    // the last page of a closed LEB so
    kErasedPage,         // a middle page of a closed LEB erased
    kErasedTail,         // a closed LEB erased from a middle page on
    kLostLeb,            // a closed LEB erased whole
    kFaultKinds
};
struct FaultKind {
    const char *name;
    bool on;
    bool damage;  // done to the media after the cut: the card is formatted again after the round
};
const FaultKind kFaultKinds_[kFaultKinds] = {
    {"none", true, false},
    {"correctable bit errors", true, false},
    {"a pad beyond the code", kStoreRebuildsEveryPadFromParity, false},
    {"a dead pad", kStoreRebuildsEveryPadFromParity, false},
    {"two pads dead at an attach", true, false},
    {"failing erases", kStoreReadsLebsWhoseEraseFailed, false},
    {"failing programs", kRoadsAgreeAfterFailedPrograms, false},
    {"a page beyond the code", true, true},
    {"the last page beyond the code", kStoreTellsDamagedLastPageFromTorn, true},
    {"an erased page", kStoreTellsErasedPagesInClosedLebs, true},
    {"an erased tail", kStoreTellsLostLebsAndTails, true},
    {"a lost LEB", kStoreTellsLostLebsAndTails, true},
};
bool fault_on(Fault f) { return kFaultKinds_[f].on || all_faults(); }

// One write or trim of a round, in submission order.
struct Write {
    u32 id;
    u64 lba;
    u32 n;
    bool tracked;    // completes only once its pages are flushed
    bool completed;  // its completion reported success
    bool acked;
    bool trim;       // the range is trimmed: it reads as never written
    zmt_test::append_place at;  // where its packets went, once completed
    u64 addr(u32 i) const { return i < at.first_count ? at.first + i : at.rest + (i - at.first_count); }
};

// How a round ends: the power cut among the writes, a clean detach, or the
// power cut while the detach writes its checkpoint.
enum Ending { kCut, kDetach, kCutInDetach };
const char *const kEndingNames[] = {"cut", "detach", "cut in detach"};

// A byte range of an LEB (offsets as the log counts them) that damage made
// unreadable.
struct Damage {
    u16 leb;
    u32 from, to;
};

// What the watchdog does to a channel whose card went away: fails it, so
// that everything waiting on the card ends.
class Watchdog {
public:
    Watchdog(card::Card *card, zamtrel_channel *ch)
        : card_(card), thread_([this, ch] {
              while (!done_) {
                  if (card_->data_path().powered_off) {
                      brevon_fail_channel(ch);
                      return;
                  }
                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
              }
          }) {}
    // Cuts the power unless it went already; then stop().
    void cut() {
        if (!card_->data_path().powered_off)
            card_->faults().power_cut();
        stop();
    }
    // Once the power went, waits for the channel to be failed.
    void stop() {
        if (!card_->data_path().powered_off)
            done_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    ~Watchdog() {
        done_ = true;
        if (thread_.joinable())
            thread_.join();
    }

private:
    card::Card *card_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

class PowerCutTorture : public ::testing::Test {
protected:
    zmt_test::card_session cs;
    zamtrel_channel *ch = nullptr;
    zmt_log log{};
    bool log_up = false;
    std::mt19937 rng;
    u32 seed = 0, round = 0;
    u32 next_write = 1;
    // What each LBA held when the round began (a write number, 0 unmapped)
    // and where (a log address).
    std::vector<u32> baseline = std::vector<u32>(kLbas, 0);
    std::vector<u64> baseline_at = std::vector<u64>(kLbas, 0);
    std::vector<Write> writes;
    // Where the groomer moved data during the round: LBA -> (write, address).
    std::multimap<u64, std::pair<u32, u64>> moved;
    // The card's log keeps persistent trims: the rounds trim through trim
    // notes.
    bool ptrim = false;
    Ending ending = kCut;
    Fault fault = kNoFault;
    u32 fault_pads[2] = {0, 0};
    std::vector<Damage> damage;
    // Faults to set at every power-on of the round's attaches.
    std::function<void(card::Faults &)> at_power_on;
    // Rebuild figures over all rounds.
    u32 cuts_torn = 0, cuts_at_op = 0, unacked_kept = 0, unacked_lost = 0, index_attaches = 0;
    u32 trims = 0, detaches = 0, detach_cuts = 0, checkpoint_attaches = 0;
    u32 formats = 0, format_cuts = 0, reclaims = 0, reclaim_cuts = 0, moved_sectors = 0;
    u32 refused = 0, failed_reads = 0;
    u32 fault_rounds[kFaultKinds] = {};
    u32 full_page = 0;  // bytes of an LEB page on the blank card
    bool vbm_started = false;
    bool from_checkpoint = false;  // the last attach loaded the checkpoint
    bool detach_failed = false;    // the round's detach failed (a program lost data): no checkpoint to load
    u16 detach_leb = ZMT_NO_LEB;   // the LEB the round's detach began its checkpoint in
    std::vector<u64> detach_map;   // the forward map the detach's checkpoint holds
    bool damage_live = false;      // the damage took packets the log held live
    // The module parameters as the test found them.
    const int saved_rmap = rmap_memory_limit_MiB, saved_rsort = rsort_memory_limit_MiB;

    void SetUp() override {
        ASSERT_EQ(0, zmt_format_registry_init());
        // The part's table leaves the NAND clock to the board; the model is
        // far smaller than any entry of the format's capacity table.
        cs.configure = [](zamtrel_channel *c) {
            c->board.clock_period_ps = 15000;
            c->board.default_capacity_mb = 80000;
        };
        // The small card with a part of 64-page blocks: rounds fill LEBs,
        // so that closed LEBs carry their index.
        cs.settings = card::small_card_settings();
        const u8 id[5] = {0xec, 0xd7, 0x51, 0x6a, 0x58};
        std::copy(id, id + 5, cs.settings.nand_id.begin());
        cs.open("zmt-torture");
        if (HasFatalFailure())
            return;
        ASSERT_EQ(0, zmt_mblk_cache_init());
    }
    void TearDown() override {
        log_down();
        if (ch)
            zmt_format_cancel_wait(ch);
        zmt_mblk_cache_cleanup();
        cs.close();
        zmt_format_registry_cleanup();
        rmap_memory_limit_MiB = saved_rmap;
        rsort_memory_limit_MiB = saved_rsort;
    }

    // The round as written and the log as attached, for a failure message.
    std::string story() const {
        std::string s = std::string(ptrim ? "persistent-trim log, " : "") + "fault: " +
                        kFaultKinds_[fault].name + " (pads " + std::to_string(fault_pads[0]) + ", " +
                        std::to_string(fault_pads[1]) + "), round ends by " + kEndingNames[ending] +
                        "; writes (id :lba+n, T for a trim; tracked completed acked):";
        for (const Write &w : writes)
            s += " " + std::to_string(w.id) + (w.trim ? "T" : ":") + std::to_string(w.lba) + "+" +
                 std::to_string(w.n) + (w.tracked ? "t" : "") + (w.completed ? "c" : "") + (w.acked ? "a" : "");
        for (const Damage &d : damage)
            s += "\ndamage: LEB " + std::to_string(d.leb) + " bytes " + std::to_string(d.from) + " to " +
                 std::to_string(d.to);
        if (ch && log.lebs)
            s += "\nlayout: " + std::to_string(log.eb_layout.leading_bytes) + " leading bytes, packets of " +
                 std::to_string(log.eb_layout.packet_stride) + ", pages of " +
                 std::to_string(zmt_page_capacity(ch, 0, 0)) + " bytes";
        s += "\nused chain (LEB, sequence, pads):";
        for (u16 l = log.oldest_leb; l != ZMT_NO_LEB && log.lebs; l = log.lebs[l].next) {
            char pads[40];
            std::snprintf(pads, sizeof pads, "%x", ch ? zmt_leb_map_bank_pad_mask(ch, l, 0) : 0);
            if (ch && ch->leb_info && ch->leb_info[l].failed_pad[0] != 0xFFFFFFFFu)
                std::snprintf(pads + std::strlen(pads), sizeof pads - std::strlen(pads), " failed %u",
                              ch->leb_info[l].failed_pad[0]);
            s += " " + std::to_string(l) + "(" + std::to_string(log.lebs[l].sequence) + ", " + pads + ")";
        }
        return s + "\n" + host_log();
    }

    std::string replay() const {
        return "replay with ZMT_TORTURE_SEED=" + std::to_string(seed) +
               " ZMT_TORTURE_ROUNDS=" + std::to_string(round + 1) + " --gtest_filter=" +
               ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name() + "." +
               ::testing::UnitTest::GetInstance()->current_test_info()->name() + " (round " +
               std::to_string(round) + ")";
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

    // A power cycle for the format: the card may have no LEB map on its
    // media yet (blank, or a format was cut before it wrote one), which
    // fails the start but leaves the channel a map to format with.
    void power_cycle_to_format() {
        log_down();
        if (ch)
            zmt_format_cancel_wait(ch);
        cs.power_off();
        ch = cs.power_on();
        ASSERT_NE(nullptr, ch);
        ASSERT_NE(nullptr, ch->lebmap) << host_log() << replay();
    }

    // Formats the damaged card again (the damaged LEBs erased first while
    // the format cannot take them).
    void format_damaged_card() {
        if (!kFormatTakesDamagedMedia && !all_faults())
            for (const Damage &d : damage) {
                ASSERT_EQ(0, zmt_erase_sync(ch, d.leb, nullptr, 0)) << host_log();
            }
        damage.clear();
        ASSERT_NO_FATAL_FAILURE(format_card(false));
    }

    // Formats the card's log of the test's kind through the format thread,
    // as the format utility does. With `cut` the power fails at one of the
    // format's array operations (torn or skipped) and the card, powered on
    // again, is formatted once more. Every LBA is then never written.
    void format_card(bool cut) {
        for (;;) {
            ASSERT_NO_FATAL_FAILURE(power_cycle_to_format());
            zamtrel_ioctl_format q = {};
            q.sector_size = kSector;
            q.sector_count = kLbas;
            q.fast_rescan = 1;
            q.ptrim = ptrim;
            q.store_sectors = ZMT_FORMAT_STORE_RESERVE_MIN;
            for (u32 i = 0; i < 16; i++)
                q.uuid[i] = (u8)(0xC0 + i);
            card::Card *card = cs.slot->card.get();
            // About the format's array operations: an erase and a header
            // for each LEB.
            if (cut)
                card->faults().power_cut_after(rng() % (2 * ch->geom.num_erase_blocks), rng() % 2);
            Watchdog watch(card, ch);
            ASSERT_EQ(0, zmt_format_start(ch, &q)) << host_log();
            zmt_wait_on_states(&ch->client_state, 1, ZMT_CLIENT_DETACHED);
            zamtrel_spin_unlock_irqrestore(&ch->client_state.lock);
            const bool went = card->data_path().powered_off;
            if (!went) {
                ASSERT_EQ(0, ch->format_status_result) << host_log() << replay();
                card->faults().clear();  // a cut not yet due
            }
            watch.stop();
            formats += !went;
            format_cuts += went;
            if (!went)
                break;
            cut = false;
        }
        std::fill(baseline.begin(), baseline.end(), 0);
        std::fill(baseline_at.begin(), baseline_at.end(), 0);
        if (!full_page)
            for (u32 l = 0; l < ch->geom.num_erase_blocks; l++)
                full_page = std::max(full_page, zmt_page_capacity(ch, (u16)l, 0));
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
    // then the erased LEBs into the free pool and the log running. 0, or
    // the result of the step that refused (*step names it).
    int attach_by(Road road, Collector col, u32 flags, const char **step) {
        log_down();
        cs.power_off();
        ch = cs.power_on();
        *step = "power-on";
        if (!ch || cs.start_rc)
            return ch ? cs.start_rc : -ENODEV;
        if (at_power_on)
            at_power_on(cs.slot->card->faults());
        log.dev_name = "zmc7";
        *step = "LEB records";
        int rc = zmt_log_lebs_create(&log, ch->geom.num_erase_blocks);
        if (rc)
            return rc;
        zmt_log_info info[4] = {};
        *step = "header scan";
        if ((rc = zmt_read_eb_headers(ch, log.lebs, info, 4, 0)))
            return rc;
        *step = "log init";
        if ((rc = zmt_log_init(&log, "data", ch, log.lebs, &info[0])))
            return rc;
        log_up = true;
        *step = "relink";
        if ((rc = zmt_log_attach_relink(&log)))
            return rc;
        *step = "bitmap start";
        if ((rc = zmt_vbm_start(&log)))
            return rc;
        vbm_started = true;
        *step = "forward map";
        if ((rc = zmt_mdtree_create(&log.mdtree, &log, log.info.capacity, log.info.capacity)))
            return rc;
        ch->client_kind = ZMT_CLIENT_KIND_BLOCK;
        EXPECT_TRUE(zmt_transition_state(&ch->client_state, ZMT_CLIENT_ATTACHING, 1, ZMT_CLIENT_DETACHED));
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
        *step = "log scan";
        rc = zmt_log_scan(&dev, flags);
        log.info.fast_rescan = level;
        if (rc)
            return rc;
        from_checkpoint = (dev.flags & ZMT_DEVICE_FLAG_FROM_CHECKPOINT) != 0;
        *step = "erased LEBs";
        if ((rc = zmt_log_attach_erased_lebs(&log)))
            return rc;
        EXPECT_TRUE(zmt_transition_state(&log.state, ZMT_LOG_RUNNING, 1, ZMT_LOG_SCANNING));
        zmt_transition_state(&ch->client_state, ZMT_CLIENT_ATTACHED, 0);
        return 0;
    }

    // An attach that refused must say why in the host log.
    void expect_refusal_told(int rc, const char *step) {
        bool told = false;
        for (const std::string &l : vmk::log_lines())
            told |= l.rfind("<3>", 0) == 0;
        EXPECT_TRUE(told) << "the attach refused at its " << step << " with " << rc
                          << " and logged no error; " << replay() << "\n"
                          << host_log();
    }

    // The attach after the round, twice over a power cycle with no write
    // between: by the round's road and collector, then by the other road
    // with another collector (so that three rounds take every road with
    // every collector). After a clean detach the first one must load the
    // checkpoint and the second rebuilds by force. Both must give the same
    // map. With `may_refuse` (the media was damaged) either may refuse, with
    // an error logged: false is returned and the log is down.
    bool attach(u32 first, bool may_refuse) {
        std::vector<u64> map;
        for (u32 k = 0; k < 2; k++) {
            u32 r = (first + 3 * k) % kRebuilds;
            const u32 flags = k == 1 && from_checkpoint ? ZMT_ATTACH_FORCE_RESCAN : 0;
            SCOPED_TRACE(std::string("attach by ") + kRoadNames[r % 2] + " scan, " + kCollectorNames[r / 2] +
                         (flags & ZMT_ATTACH_FORCE_RESCAN ? ", forced rescan" : ""));
            const char *step = "";
            int rc = attach_by((Road)(r % 2), (Collector)(r / 2), flags, &step);
            if (rc && may_refuse) {
                expect_refusal_told(rc, step);
                refused++;
                log_down();
                return false;
            }
            EXPECT_EQ(0, rc) << "the attach refused at its " << step << "; " << replay() << "\n" << story();
            if (rc)
                return false;
            checkpoint_attaches += from_checkpoint;
            index_attaches += r % 2 == kIndex && !from_checkpoint && !log.info.persistent_trim;
            if (k == 0 && ending == kDetach && !may_refuse && !detach_failed) {
                EXPECT_TRUE(from_checkpoint) << "a clean detach's checkpoint is not loaded; " << replay() << "\n"
                                             << host_log();
            }
            if (k == 1 && flags) {
                EXPECT_FALSE(from_checkpoint) << replay();
            }
            std::vector<u64> got = forward_map();
            // A rebuild of a log that holds data takes the collector the
            // limits choose.
            if (!from_checkpoint && std::any_of(got.begin(), got.end(), [](u64 a) { return a != 0; })) {
                EXPECT_EQ(kLimits[r / 2].chosen, log.scan_collector) << replay();
            }
            if (k == 0)
                map = got;
            else
                EXPECT_TRUE(map == got) << "attach by " << kRoadNames[r % 2] << " scan, " << kCollectorNames[r / 2]
                                        << " differs:" << diff(map, got) << "; " << replay() << "\n" << story();
        }
        return !::testing::Test::HasFailure();
    }

    // Appends n sectors from data as the data path writes packets. Where
    // they went, or the failure in its status.
    zmt_test::append_place append_data(u64 lba, u32 n, const u8 *data, bool tracked) {
        zamtrel_ioctx *ctx = zmt_test::packet_request(ch, BREVON_REQ_APPEND, 0x90, lba, 0, 0,
                                                      const_cast<u8 *>(data), n * kSector);
        if (!ctx) {
            zmt_test::append_place p;
            p.status = -ENOMEM;
            return p;
        }
        brevon_request *r = ctx->request;
        // As the data path writes packets: each write starts and ends on the
        // LEB's packet grid, whatever a page pad left before it.
        r->flags |= BREVON_RF_ALIGN_START | BREVON_RF_PAD_END | BREVON_RF_SYNC | BREVON_RF_IOCTX_DONE;
        zmt_request_set_flush_queue(r, tracked ? 2 : 3);
        zmt_test::append_place at = zmt_test::submit_and_place(log, log.eb_layout, ctx, n);
        if (at.status == 0) {
            EXPECT_LE(at.rest_count, n);
        }
        return at;
    }
    // Maps n LBAs from lba to where an append placed them, as the data path
    // does once the append completed.
    int map_placed(u64 lba, u32 n, const zmt_test::append_place &at) {
        u64 net = 0;
        int rc = zmt_mdtree_add(log.mdtree, lba, n - at.rest_count, at.first, &net, nullptr);
        if (rc == 0 && at.rest_count)
            rc = zmt_mdtree_add(log.mdtree, lba + n - at.rest_count, at.rest_count, at.rest, &net, nullptr);
        return rc;
    }
    // Appends w's sectors and maps them. The append's result or the map's.
    int append(Write &w) {
        std::vector<u8> data((size_t)w.n * kSector);
        for (u32 i = 0; i < w.n; i++)
            fill_sector(&data[(size_t)i * kSector], w.id, w.lba + i);
        w.at = append_data(w.lba, w.n, data.data(), w.tracked);
        return w.at.status ? w.at.status : map_placed(w.lba, w.n, w.at);
    }
    // Trims w's range as the data path does on a log that keeps persistent
    // trims: the trim note, then the range out of the forward map once the
    // note completed. The note's result or the map's.
    int trim(const Write &w) {
        u8 note[40] = {};
        zmt_packet_header_put(note, 0xA0, ZMT_SYS_LBA_TRIM_NOTE);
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

    // Reads n packets of the log from address a into buf. The read's result.
    int read_packets(u64 lba, u64 a, u32 n, u8 *buf) {
        const u16 leb = (u16)zmt_log_addr_leb(&log, a);
        const u32 off = log.eb_layout.leading_bytes + zmt_log_addr_packet(&log, a) * log.eb_layout.packet_stride;
        zamtrel_ioctx *ctx = zmt_test::packet_request(ch, BREVON_REQ_READ, 0x90, lba, leb, off, buf, n * kSector);
        if (!ctx)
            return -ENOMEM;
        return zmt_request_issue_sync_cb(ctx, nullptr, nullptr, nullptr);
    }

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

    // The groomer's work on the oldest LEB: the data the forward map still
    // points at in it read and appended again at the append point, flushed,
    // then the LEB reclaimed (erased between its erase notes and freed). Not
    // the LEB the log appends to. 0, 1 when there is nothing to groom, or
    // the first failure (the power went).
    int groom_oldest() {
        const u16 victim = log.oldest_leb;
        if (victim == ZMT_NO_LEB || victim == ch->res.write_pos.leb || log.used_count < 3)
            return 1;
        const std::vector<u64> addr = forward_map();
        std::vector<u8> buf((size_t)kMaxRun * kSector);
        for (u64 l = 0; l < kLbas;) {
            if (!addr[l] || zmt_log_addr_leb(&log, addr[l]) != victim) {
                l++;
                continue;
            }
            u32 n = 1;
            while (n < kMaxRun && l + n < kLbas && addr[l + n] == addr[l] + n &&
                   zmt_log_addr_leb(&log, addr[l + n]) == victim)
                n++;
            int rc = read_packets(l, addr[l], n, buf.data());
            if (rc)
                return rc;
            std::vector<u32> ids(n);
            for (u32 i = 0; i < n; i++) {
                ids[i] = sector_write(&buf[(size_t)i * kSector], l + i);
                if (!ids[i]) {
                    ADD_FAILURE() << "the groomer reads lba " << l + i << " of LEB " << victim
                                  << " with success and finds no write's data; " << replay();
                    return -EIO;
                }
            }
            zmt_test::append_place at = append_data(l, n, buf.data(), false);
            if (at.status)
                return at.status;
            if ((rc = map_placed(l, n, at)))
                return rc;
            Write where{};
            where.at = at;
            for (u32 i = 0; i < n; i++)
                moved.emplace(l + i, std::make_pair(ids[i], where.addr(i)));
            moved_sectors += n;
            l += n;
        }
        int rc = flush();
        if (rc)
            return rc;
        acknowledge();
        zmt_log_reclaim_eb(&log, victim);
        if (log.state.state == ZMT_LOG_UNRECOVERABLE_ERROR)
            return -EIO;
        reclaims++;
        return 0;
    }

    // Whether an LEB of the log lost a pad: its pages hold less than the
    // blank card's.
    bool short_lebs() {
        for (u32 l = log.first_leb; l < (u32)log.first_leb + log.leb_count; l++)
            if (zmt_leb_map_is_in_service(ch, (u16)l) && zmt_page_capacity(ch, (u16)l, 0) < full_page)
                return true;
        return false;
    }

    // The round's live fault, from the write it starts at on.
    void start_live_fault(card::Faults &f) {
        switch (fault) {
        case kEraseFails:
            f.set_erase_fail(0, fault_pads[0], true);
            break;
        case kProgramFails:
            f.set_program_fail(0, fault_pads[0], true);
            break;
        default:
            if (at_power_on)
                at_power_on(f);
            break;
        }
    }

    // Chooses the round's fault among the kinds switched on; the live ones
    // that the attaches see too are set up to come back at power-on.
    void choose_fault() {
        // The last round's live fault stays on the card until its power
        // goes: it ends here, so that a round's fault is the only one.
        cs.slot->card->faults().clear();
        at_power_on = nullptr;
        damage.clear();
        // Half the rounds after the first two inject nothing.
        fault = kNoFault;
        if (round >= 2 && rng() % 2) {
            std::vector<Fault> kinds;
            for (u32 k = 1; k < kFaultKinds; k++)
                if (fault_on((Fault)k))
                    kinds.push_back((Fault)k);
            fault = kinds[rng() % kinds.size()];
        }
        // The second round takes a kind the store must hide.
        if (round == 1)
            fault = fault_on(kDeadPad) ? kDeadPad : kCorrectableBits;
        // ZMT_TORTURE_FAULT=n: every round the n-th kind of the table (0 none).
        if (const char *only = std::getenv("ZMT_TORTURE_FAULT"); only && *only)
            fault = (Fault)(std::strtoul(only, nullptr, 0) % kFaultKinds);
        const u32 pads = ch->geom.total_pads;
        fault_pads[0] = rng() % pads;
        fault_pads[1] = (fault_pads[0] + 1 + rng() % (pads - 1)) % pads;
        const u32 pad = fault_pads[0];
        switch (fault) {
        case kCorrectableBits: {
            // Within the card's strength, now and then beyond it (the driver
            // corrects those in software), in the first chunk of each page
            // on one pad: the model's decoding of every chunk would take
            // minutes of a sanitized run.
            const bool soft = rng() % 4 == 0 && (kStoreCorrectsSoftBitErrorsAfterLostPads || all_faults());
            const u32 bits = soft ? 31 + rng() % 9 : 1 + rng() % 30;
            at_power_on = [pad, bits](card::Faults &f) { f.set_read_bit_errors(0, pad, bits, true); };
            break;
        }
        case kPadBeyondCode:
            at_power_on = [pad](card::Faults &f) { f.set_read_bit_errors(0, pad, 50); };
            break;
        case kDeadPad:
            at_power_on = [pad](card::Faults &f) { f.set_pad_dead(0, pad, true); };
            break;
        default:
            break;
        }
        fault_rounds[fault]++;
    }

    // The round's writes, trims, flushes and grooming until the power
    // fails: at a chosen array operation (skipped or torn), after the last
    // write, or in the detach's checkpoint; or the round ends with a clean
    // detach.
    void write_until_cut() {
        detach_failed = false;
        detach_leb = ZMT_NO_LEB;
        writes.clear();
        moved.clear();
        ASSERT_NO_FATAL_FAILURE(append_point());
        // One round in eight after the first three writes nothing: the
        // detach (or the cut) comes right after the attach.
        u32 count = round > 2 && rng() % 8 == 0 ? 0 : 50 + rng() % 350;
        const u32 fault_at = count ? rng() % count : 0;
        u32 page = zmt_page_capacity(ch, ch->res.write_pos.leb, 0);
        // About the pages the round programs, so that most cuts fall inside it.
        u32 pages = count * (kMaxRun / 2) * (kSector + 8) / page + 2;
        // Three cut rounds in a row take every kind of cut: a torn
        // operation, a skipped one, and one between operations.
        bool tear = round % 3 == 0 && (!short_lebs() || kStoreTellsTornPagesOnLebsShortOfAPad || all_faults());
        bool at_op = ending == kCut && round % 3 != 2;
        card::Card *card = cs.slot->card.get();
        // A cut round may instead cut inside one of its reclaims.
        bool cut_in_reclaim = at_op && (kStoreAttachesAfterCutInReclaim || all_faults()) && rng() % 3 == 0;
        if (at_op && !cut_in_reclaim) {
            card->faults().power_cut_after(rng() % pages, tear);
            cuts_at_op++;
            cuts_torn += tear;
        }
        Watchdog watch(card, ch);
        for (u32 k = 0; k < count && !card->data_path().powered_off; k++) {
            if (k == fault_at)
                start_live_fault(card->faults());
            u32 pick = rng() % 16;
            // The groomer keeps LEBs free, and runs now and then besides.
            if (log.free_count < kFreeLebs || pick == 3 || (cut_in_reclaim && k == count / 2)) {
                if (cut_in_reclaim && log.oldest_leb != ch->res.write_pos.leb && log.used_count >= 3) {
                    // The moves program a page or two; the reclaim's erase
                    // and notes follow.
                    card->faults().power_cut_after(rng() % 8, tear);
                    cut_in_reclaim = false;
                    reclaim_cuts++;
                }
                // A failed program fails the flush behind the moves.
                int rc = groom_oldest();
                if (rc < 0) {
                    if (fault != kProgramFails) {
                        ASSERT_TRUE(card->data_path().powered_off)
                            << "the groomer failed with " << rc << "; " << replay() << "\n" << story();
                    }
                    break;
                }
                continue;
            }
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
                card->faults().power_cut_after(rng() % (blocks * ZMT_MBLK_PAGE / page + 3),
                                               rng() % 2 && (!short_lebs() || kStoreTellsTornPagesOnLebsShortOfAPad ||
                                                             all_faults()));
            }
            detach_leb = log.append_leb;
            detach_map = forward_map();
            int rc = zmt_test::write_checkpoint(&log, log.mdtree);
            if (ending == kDetach && fault != kProgramFails) {
                EXPECT_EQ(0, rc) << host_log() << replay();
            }
            if (rc == 0)
                acknowledge();
            detach_failed = rc != 0;
            detaches += rc == 0;
            detach_cuts += rc != 0;
        }
        watch.cut();
    }

    // Whether a page of an LEB holds programmed bytes on some pad.
    bool programmed(u16 leb, u32 page) {
        card::NandStore &nand = cs.slot->card->nand();
        std::vector<u8> bytes(nand.shape().raw_page_bytes);
        for (u32 pad = 0; pad < ch->geom.total_pads; pad++) {
            EXPECT_EQ(0, nand.read(0, pad, ch->geom.block_range_base + leb, page, 0, bytes.data(), (u32)bytes.size()));
            if (std::any_of(bytes.begin(), bytes.end(), [](u8 b) { return b != 0xFF; }))
                return true;
        }
        return false;
    }

    // Damage to the powered-off card's media for the round's fault: one
    // LEB of the used chain that the media shows closed loses a page, its
    // tail or all of it. The ranges that no longer read go into `damage`.
    // Closed on the media means a later LEB of the chain has programmed
    // pages past its header (with more than one bank, not only the last
    // LEB: their pages run side by side), and the damage lies before a
    // programmed page of the LEB, or the LEB is programmed to its last
    // page. Anywhere else the damaged pages may be the last the LEB holds,
    // and erased or unreadable they are what a cut before their programs
    // leaves; no attach can tell the two apart. That is so in the LEB the
    // media holds last (the chain as the log left it runs past the cut:
    // appends and checkpoint blocks that never reached the card), and in
    // an LEB whose writing an earlier cut ended (the attach after that cut
    // left the rest of it unwritten). A lost LEB or an erased tail (its
    // footer with it) is what a reclaim of an LEB in the middle of the chain
    // or such a cut leaves, too: the media tells them only against a
    // checkpoint, which says where live data was. They are done only after a
    // detach that wrote one, to LEBs before it.
    void damage_media() {
        damage_live = false;
        if (!kFaultKinds_[fault].damage)
            return;
        const bool against_checkpoint = fault == kErasedTail || fault == kLostLeb;
        if (against_checkpoint && (ending != kDetach || detach_failed || detach_leb == ZMT_NO_LEB))
            return;
        std::vector<u16> chain;
        for (u16 l = log.oldest_leb; l != ZMT_NO_LEB && log.lebs; l = log.lebs[l].next) {
            if (against_checkpoint && l == detach_leb)
                break;
            chain.push_back(l);
        }
        size_t opened = 0;  // LEBs of the chain up to the last one the media shows written
        for (size_t k = 0; k < chain.size(); k++)
            if (programmed(chain[k], 1))
                opened = k + 1;
        const size_t open_tail = ch->geom.banks > 1 ? 2 : 1;
        const u32 pages = ch->geom.block_num_pages;
        // A page inside the LEB is damaged where a later page of it is
        // programmed; the other kinds take LEBs programmed to the end.
        const bool inside = fault == kDamagedPage || fault == kErasedPage;
        std::vector<std::pair<u16, u32>> closed;  // LEB, its last programmed page
        for (size_t k = 0; k + open_tail < opened; k++) {
            if (chain[k] == ch->res.write_pos.leb)
                continue;
            u32 last = pages - 1;
            while (last > 0 && !programmed(chain[k], last))
                last--;
            if (inside ? last >= 2 : last == pages - 1)
                closed.emplace_back(chain[k], last);
        }
        if (closed.empty())
            return;
        const auto [leb, last] = closed[rng() % closed.size()];
        u32 first = 1 + rng() % (last - 1), end = first + 1;
        if (fault == kDamagedLastPage) {
            first = pages - 1;
            end = pages;
        } else if (fault == kErasedTail) {
            end = pages;
        } else if (fault == kLostLeb) {
            first = 0;
            end = pages;
        }
        card::NandStore &nand = cs.slot->card->nand();
        const u32 block = ch->geom.block_range_base + leb;
        const u32 raw = nand.shape().raw_page_bytes;
        std::vector<u8> bytes(raw);
        if (fault == kDamagedPage || fault == kDamagedLastPage) {
            // Bits cleared at random on two pads: far beyond the code, and
            // more than parity rebuilds.
            for (u32 pad : fault_pads)
                for (u32 p = first; p < end; p++) {
                    for (u8 &b : bytes)
                        b = (u8)(rng() | rng());
                    ASSERT_EQ(0, nand.program(0, pad, block, p, 0, bytes.data(), raw));
                }
        } else {
            // The pages erased on every pad: the block erased, the others
            // programmed again as they were.
            for (u32 pad = 0; pad < ch->geom.total_pads; pad++) {
                std::vector<std::vector<u8>> keep(pages, std::vector<u8>(raw));
                for (u32 p = 0; p < pages; p++)
                    ASSERT_EQ(0, nand.read(0, pad, block, p, 0, keep[p].data(), raw));
                ASSERT_EQ(0, nand.erase(0, pad, block));
                for (u32 p = 0; p < pages; p++)
                    if ((p < first || p >= end) &&
                        std::any_of(keep[p].begin(), keep[p].end(), [](u8 b) { return b != 0xFF; })) {
                        ASSERT_EQ(0, nand.program(0, pad, block, p, 0, keep[p].data(), raw));
                    }
            }
        }
        u32 from = 0, to = 0;
        for (u32 p = 0; p < end; p++) {
            const u32 cap = zmt_page_capacity(ch, leb, (u16)p);
            if (p < first)
                from += cap;
            to += cap;
        }
        damage.push_back({leb, from, to});
        // Whether the log held a packet of the range live: the forward map
        // points at it, or its bitmap holds it (EB notes aside: the LEB
        // records keep the erase counts they give).
        for (u64 a : detach_map)
            damage_live |= damaged(a);
        const u32 H = log.eb_layout.leading_bytes, S = log.eb_layout.packet_stride;
        for (u32 p = 0; p < log.packets_per_leb && !damage_live; p++) {
            const u64 a = 16 + (u64)log.addr_stride * leb + p;
            bool note = false;
            for (u32 m = 0; m < log.chan_lebs && !note; m++)
                note = log.lebs[m].eb_note_addr == a;
            damage_live = H + p * S < to && H + (p + 1) * S > from && !note && zmt_vbm_test(&log, leb, p);
        }
    }

    // Whether a packet at log address a lies in damaged media.
    bool damaged(u64 a) const {
        if (!a)
            return false;
        const u32 leb = zmt_log_addr_leb(&log, a);
        const u32 off = log.eb_layout.leading_bytes + zmt_log_addr_packet(&log, a) * log.eb_layout.packet_stride;
        for (const Damage &d : damage)
            if (d.leb == leb && off < d.to && off + log.eb_layout.packet_stride > d.from)
                return true;
        return false;
    }

    // Every LBA against what the round's writes allow, then (with `keep`)
    // the baseline of the next round from what was found. A read may fail
    // only where `damage` took the data it could return (any read with
    // `all_may_fail`); a read that succeeds returns allowed data.
    void check(bool keep, bool all_may_fail = false) {
        std::vector<u64> addr = forward_map();

        // Writes that may show at each LBA: the newest acknowledged one and
        // every later one; without an acknowledged one, the baseline too. A
        // trim shows as never written (0). With each, where its data lay.
        struct Allowed {
            u32 id;
            bool lost;  // damage took it
        };
        std::vector<std::vector<Allowed>> allowed(kLbas);
        for (u64 l = 0; l < kLbas; l++)
            allowed[l].push_back({baseline[l], damaged(baseline_at[l])});
        for (const Write &w : writes)
            for (u64 l = w.lba; l < w.lba + w.n; l++) {
                if (w.acked)
                    allowed[l].clear();
                allowed[l].push_back({w.trim ? 0 : w.id, !w.trim && w.completed && damaged(w.addr((u32)(l - w.lba)))});
            }
        for (const auto &[l, m] : moved)
            if (damaged(m.second))
                for (Allowed &a : allowed[l])
                    a.lost |= a.id == m.first;

        // Read back through the map, a run of consecutive packets at a time,
        // a packet at a time where the run fails.
        std::vector<u8> got((size_t)kMaxRead * kSector);
        std::vector<u32> found(kLbas, 0);
        std::vector<bool> wrong(kLbas, false), failed(kLbas, false);
        int shown = 0;
        for (u64 l = 0; l < kLbas;) {
            if (!addr[l]) {
                l++;
                continue;
            }
            u32 n = 1;
            while (n < kMaxRead && l + n < kLbas && addr[l + n] == addr[l] + n &&
                   zmt_log_addr_leb(&log, addr[l + n]) == zmt_log_addr_leb(&log, addr[l]))
                n++;
            int rc = read_packets(l, addr[l], n, got.data());
            for (u32 i = 0; rc && i < n; i++) {
                int one = read_packets(l + i, addr[l + i], 1, &got[(size_t)i * kSector]);
                if (one == 0)
                    continue;
                failed[l + i] = true;
                failed_reads++;
                bool may = all_may_fail;
                for (const Allowed &a : allowed[l + i])
                    may |= a.lost;
                if (!may && shown++ < 5)
                    ADD_FAILURE() << "lba " << l + i << " at " << zmt_log_addr_leb(&log, addr[l + i]) << ":"
                                  << zmt_log_addr_packet(&log, addr[l + i]) << " fails its read with " << one
                                  << " though no damage took its data; " << replay();
            }
            if (!ch || zmt_chan_state(ch) != ZAMTREL_CHANNEL_RUNNING) {
                ADD_FAILURE() << "the channel failed on a read; " << replay() << "\n" << host_log();
                return;
            }
            for (u32 i = 0; i < n; i++) {
                if (failed[l + i])
                    continue;
                const u8 *sec = &got[(size_t)i * kSector];
                if (u32 w = sector_write(sec, l + i)) {
                    found[l + i] = w;
                    continue;
                }
                wrong[l + i] = true;
                u32 w;
                std::memcpy(&w, sec, 4);
                std::vector<u8> want(kSector);
                fill_sector(want.data(), w, l + i);
                u32 bad = 0, erased = 0;
                for (u32 k = 0; k < kSector; k++)
                    if (sec[k] != want[k]) {
                        bad++;
                        erased += sec[k] == 0xFF;
                    }
                if (shown++ < 5)
                    ADD_FAILURE() << "lba " << l + i << " at " << zmt_log_addr_leb(&log, addr[l + i]) << ":"
                                  << zmt_log_addr_packet(&log, addr[l + i]) << " reads wrong data with success: "
                                  << bad << " bytes differ from write " << w << ", " << erased
                                  << " of them erased; " << replay();
            }
            l += n;
        }
        for (u64 l = 0; l < kLbas && shown < 5; l++) {
            if (wrong[l] || failed[l])
                continue;
            bool ok = false;
            for (const Allowed &a : allowed[l])
                ok |= a.id == found[l];
            if (!ok) {
                std::string s;
                for (const Allowed &a : allowed[l])
                    s += " " + std::to_string(a.id) + (a.lost ? " (damaged)" : "");
                ADD_FAILURE() << "lba " << l << " holds write " << found[l] << ", allowed:" << s << "; "
                              << replay();
                shown++;
            }
        }
        if (shown) {
            ADD_FAILURE() << story();
            return;
        }
        if (!keep)
            return;
        for (const Write &w : writes) {
            if (w.acked || w.trim)
                continue;
            bool kept = false;
            for (u64 l = w.lba; l < w.lba + w.n; l++)
                kept |= found[l] == w.id;
            (kept ? unacked_kept : unacked_lost)++;
        }
        baseline = found;
        baseline_at = addr;
    }

    // Rounds on one card whose log keeps persistent trims or not.
    void run(bool persistent_trim) {
        seed = env_u32("ZMT_TORTURE_SEED", kDefaultSeed);
        const u32 rounds = env_u32("ZMT_TORTURE_ROUNDS", kDefaultRounds);
        rng.seed(seed * 2 + persistent_trim);
        ptrim = persistent_trim;
        // The first format is cut.
        ASSERT_NO_FATAL_FAILURE(format_card(true));
        writes.clear();
        ASSERT_TRUE(attach(0, false));
        ASSERT_NO_FATAL_FAILURE(check(true));
        for (round = 0; round < rounds; round++) {
            SCOPED_TRACE(replay());
            vmk::log_clear();
            // The first three rounds end in each way; then half the rounds
            // by a cut, a quarter by a clean detach, a quarter by a cut in
            // one.
            static constexpr Ending kEndings[] = {kCut, kDetach, kCutInDetach, kCut};
            ending = round < 3 ? kEndings[round] : kEndings[rng() % 4];
            choose_fault();
            ASSERT_NO_FATAL_FAILURE(write_until_cut());
            ASSERT_NO_FATAL_FAILURE(damage_media());
            const bool damaged_media = !damage.empty();
            if (fault == kTwoPadsAtAttach) {
                // The attach with two pads dead may refuse, or fail reads;
                // it must lose nothing that the next attach, with every pad
                // back, finds.
                const u32 a = fault_pads[0], b = fault_pads[1];
                at_power_on = [a, b](card::Faults &f) {
                    f.set_pad_dead(0, a, true);
                    f.set_pad_dead(0, b, true);
                };
                if (attach(round, true)) {
                    ASSERT_NO_FATAL_FAILURE(check(false, true));
                }
                at_power_on = nullptr;
                if (HasFailure())
                    break;
            }
            // The attach may refuse after damage, but after a lost LEB or an
            // erased tail only where the damage took live packets: elsewhere
            // it lost nothing the log holds.
            const bool may_refuse =
                damaged_media && (damage_live || (fault != kErasedTail && fault != kLostLeb));
            if (!attach(round, may_refuse) && !HasFailure()) {
                // The damaged card refused: formatted again.
                ASSERT_NO_FATAL_FAILURE(format_damaged_card());
                writes.clear();
                ending = kCut;
                ASSERT_TRUE(attach(round, false));
                ASSERT_NO_FATAL_FAILURE(check(true));
                continue;
            }
            if (HasFailure())
                break;
            ASSERT_NO_FATAL_FAILURE(check(true));
            if (HasFailure())
                break;
            if (damaged_media) {
                // What the damage took stays unreadable: the card is
                // formatted again.
                ASSERT_NO_FATAL_FAILURE(format_damaged_card());
                writes.clear();
                ending = kCut;
                ASSERT_TRUE(attach(round, false));
                ASSERT_NO_FATAL_FAILURE(check(true));
            }
        }
        std::string kinds;
        for (u32 k = 0; k < kFaultKinds; k++)
            if (fault_rounds[k])
                kinds += std::string(kinds.empty() ? "" : ", ") + kFaultKinds_[k].name + " " +
                         std::to_string(fault_rounds[k]);
        std::printf("[ torture  ] %u rounds (%s), seed %u: %u formats (%u cut), %u cuts at an array operation "
                    "(%u torn), %u clean detaches, %u detaches cut; %u trims; %u reclaims (%u cut), %u sectors "
                    "moved; unacknowledged writes kept %u, lost %u; %u attaches by the index, %u from the "
                    "checkpoint, %u refused; %u reads failed; faults: %s (%u pages per LEB)\n",
                    round, ptrim ? "persistent trims" : "no persistent trims", seed, formats, format_cuts, cuts_at_op,
                    cuts_torn, detaches, detach_cuts, trims, reclaims, reclaim_cuts, moved_sectors, unacked_kept,
                    unacked_lost, index_attaches, checkpoint_attaches, refused, failed_reads, kinds.c_str(),
                    ch ? ch->geom.block_num_pages : 0);
        // A run of the default length takes every road.
        if (!HasFailure() && rounds >= kDefaultRounds && !ptrim) {
            EXPECT_LT(0u, index_attaches) << "no attach rebuilt by the index";
        }
    }
};

TEST_F(PowerCutTorture, AcknowledgedWritesSurviveEveryCutAndFault) {
    run(false);
}

TEST_F(PowerCutTorture, AcknowledgedWritesAndTrimsSurviveEveryCutAndFault) {
    run(true);
}

}  // namespace
