// Damaged media under an attached log, on the card model: a formatted card,
// data written through the real log and flushed, then a power cut or a
// clean detach, then pages spoiled (programmed over until no code corrects
// them) or erased in the card's NAND image, and an attach by each road.
// Whatever the damage, the attach either refuses with a clear line or
// every acknowledged sector reads back its newest data or an error; never
// an older version, and never bytes no one wrote.
#include "src/kernel/store/attach_card.h"

#include "channel/lebmap/zmt_lebmap.h"
#include "channel/zmt_chan_fail.h"
#include "store/log/zmt_log_reclaim.h"
#include "store/log/zmt_log_relink.h"
#include "store/scan/zmt_scan_prescan.h"

#include <card/nand_store.h>

#include <fcntl.h>
#include <thread>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace {

using zmt_test::AttachCard;
using zmt_test::host_log;

enum Road { kStream, kIndex };
const char *const kRoadNames[] = {"stream", "index"};

class MediaDamage : public AttachCard {
protected:
    // A part of 64-page blocks: a few hundred writes fill several LEBs.
    MediaDamage() {
        const u8 id[5] = {0xec, 0xd7, 0x51, 0x6a, 0x58};
        std::copy(id, id + 5, settings.nand_id.begin());
    }
    // The write that each acknowledged sector last came from.
    std::map<u64, u32> gen_of;

    void put(u64 lba, u32 n) {
        write(lba, n);
        for (u32 i = 0; i < n; i++)
            gen_of[lba + i] = generation;
    }
    // Seeded extents over a small span, so that later LEBs hold newer
    // versions of sectors that earlier LEBs hold too.
    void put_seeded(u32 seed, u32 extents, u64 span) {
        std::mt19937 r(seed);
        for (u32 e = 0; e < extents && !HasFatalFailure(); e++) {
            u32 n = 1 + r() % 64;
            put(r() % (span - n), n);
        }
    }

    // The attach by one road: the stream (the format's fast-rescan level
    // lowered to 0) or the index; `before_scan` runs once the headers are
    // read. The scan's result.
    template <class F = void (*)()>
    int attach_by(Road road, u32 flags = 0, F before_scan = [] {}) {
        bring_up();
        if (HasFatalFailure())
            return -999;
        before_scan();
        const u32 level = log.info.fast_rescan;
        if (road == kStream)
            log.info.fast_rescan = 0;
        int rc = zmt_log_scan(&dev, flags);
        log.info.fast_rescan = level;
        if (rc)
            return rc;
        EXPECT_EQ(0, zmt_log_attach_erased_lebs(&log));
        zmt_transition_state(&log.state, ZMT_LOG_RUNNING, 0);
        zmt_transition_state(&ch->client_state, ZMT_CLIENT_ATTACHED, 0);
        return 0;
    }

    // The LEB page that holds byte `off` of the LEB's data space.
    u32 page_of(u16 leb, u32 off) {
        zmt_paddr_rec r{};
        zmt_nv_addr_to_paddr(ch, zmt_nv_pack(leb, off, 0), &r);
        return r.page;
    }
    u32 pages_of(u16 leb) { return ch->geom.block_num_pages; }
    // Byte position of a packet in its LEB.
    u32 packet_at(u64 addr) { return ch->eb_layout.leading_bytes + zmt_log_addr_packet(&log, addr) * ch->eb_layout.packet_stride; }

    // Every chip page of one LEB page: (bank, pad, block, row).
    template <class F>
    void each_chip_page(u16 leb, u32 page, F f) {
        const u32 banks = ch->geom.banks ? ch->geom.banks : 1;
        const u32 planes = ch->geom.planes ? ch->geom.planes : 1;
        for (u32 pl = 0; pl < planes; pl++)
            for (u32 pad = 0; pad < ch->geom.total_pads; pad++)
                f(page % banks, pad, (ch->geom.block_range_base + leb) * planes + pl, page / banks);
    }
    // Programs noise over the first bytes of one LEB page on every chip:
    // far more bits flip in its first chunks than any code corrects (zeros
    // would not do: they are a codeword). The whole page, or a few chunks
    // (the decoder's work on every retry grows with the chunks).
    void spoil_page(u16 leb, u32 page, u32 per_chip = 0) {
        card::NandStore &nand = slot->card->nand();
        std::vector<u8> noise(per_chip ? per_chip : nand.shape().raw_page_bytes);
        std::mt19937 r(leb * 1000 + page);
        each_chip_page(leb, page, [&](u32 bank, u32 pad, u32 block, u32 row) {
            for (u8 &b : noise)
                b = (u8)r();
            nand.program(bank, pad, block, row, 0, noise.data(), (u32)noise.size());
        });
    }
    // Erases LEB pages [first, first + count) in the card's NAND image with
    // the card powered off (the image stores bytes inverted: zeros read
    // erased), then powers it on again.
    void erase_pages(u16 leb, u32 first, u32 count) {
        const card::NandShape shape = slot->card->nand().shape();
        std::vector<std::pair<u64, u32>> at;
        for (u32 p = first; p < first + count; p++)
            each_chip_page(leb, p, [&](u32 bank, u32 pad, u32 block, u32 row) {
                u64 chip = (u64)bank * shape.pads + pad;
                u64 index = ((chip * shape.block_addresses() + block) << shape.pages_shift) + row;
                at.push_back({index * shape.raw_page_bytes, shape.raw_page_bytes});
            });
        down();
        zmt_format_cancel_wait(ch);
        power_off();
        int fd = ::open((dir + "/nand.img").c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        std::vector<u8> zeros(shape.raw_page_bytes, 0);
        for (auto [pos, len] : at)
            ASSERT_EQ((ssize_t)len, ::pwrite(fd, zeros.data(), len, (off_t)pos));
        ::close(fd);
        ASSERT_NE(nullptr, power_on());
    }

    // After an attach: every acknowledged sector is mapped where its newest
    // write put it and reads back that write's bytes, or its read fails.
    // The sectors whose reads failed.
    u32 expect_newest_or_errors() {
        std::map<u64, u64> m = mapped();
        std::vector<u8> got(512), want(512);
        const u32 P = ch->eb_layout.packet_stride;
        u32 wrong = 0, failed = 0;
        for (const auto &[lba, a] : ref) {
            auto it = m.find(lba);
            if (it == m.end() || it->second != a) {
                if (wrong++ < 5)
                    ADD_FAILURE() << "sector " << lba << " written at " << zmt_log_addr_leb(&log, a) << ":"
                                  << zmt_log_addr_packet(&log, a) << " is "
                                  << (it == m.end() ? std::string("unmapped")
                                                    : "mapped at " + std::to_string(zmt_log_addr_leb(&log, it->second)) +
                                                          ":" + std::to_string(zmt_log_addr_packet(&log, it->second)));
                continue;
            }
            u16 leb = (u16)zmt_log_addr_leb(&log, a);
            zamtrel_ioctx *ctx = zmt_test::packet_request(ch, BREVON_REQ_READ, 0x90, lba, leb, packet_at(a), got.data(), 512);
            int rc = zmt_request_issue_sync_cb(ctx, nullptr, nullptr, nullptr);
            if (rc) {
                failed++;
                continue;
            }
            fill_sector(want.data(), lba, gen_of[lba]);
            if (got != want && wrong++ < 5)
                ADD_FAILURE() << "sector " << lba << " at " << leb << "+" << packet_at(a) << " reads bytes its write "
                              << gen_of[lba] << " did not write";
        }
        (void)P;
        EXPECT_EQ(0u, wrong) << host_log();
        return failed;
    }
    // A format of the card as the fixture's first one; its result.
    int format_again() {
        zamtrel_ioctl_format q = {};
        q.sector_size = 512;
        q.sector_count = kSectors;
        q.fast_rescan = fast_rescan;
        q.store_sectors = ZMT_FORMAT_STORE_RESERVE_MIN;
        for (u32 i = 0; i < 16; i++)
            q.uuid[i] = (u8)(0xA0 + i);
        int rc = zmt_format_start(ch, &q);
        if (rc)
            return rc;
        zmt_wait_on_states(&ch->client_state, 1, ZMT_CLIENT_DETACHED);
        zamtrel_spin_unlock_irqrestore(&ch->client_state.lock);
        return ch->format_status_result;
    }
    // Programs noise over [offset, offset + len) of every chip page of one
    // LEB page.
    void spoil_range(u16 leb, u32 page, u32 offset, u32 len, u32 seed) {
        card::NandStore &nand = slot->card->nand();
        std::vector<u8> noise(len);
        std::mt19937 r(seed);
        each_chip_page(leb, page, [&](u32 bank, u32 pad, u32 block, u32 row) {
            for (u8 &b : noise)
                b = (u8)r();
            nand.program(bank, pad, block, row, offset, noise.data(), len);
        });
    }
    // Runs f with the channel failed as the watchdog fails it once the card
    // lost its power, then powers the card on again.
    template <class F>
    void until_power_fails(F f) {
        card::Card *card = slot->card.get();
        zamtrel_channel *c = ch;
        std::atomic<bool> done{false};
        std::thread watcher([&] {
            while (!done && !card->data_path().powered_off)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (card->data_path().powered_off)
                brevon_fail_channel(c);
        });
        f();
        if (!card->data_path().powered_off)
            card->faults().power_cut();
        while (!card->data_path().powered_off)
            std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        done = true;
        watcher.join();
        power_cycle();
        vmk::log_clear();
    }
    // A refusal says why.
    void expect_clear_refusal(int rc) {
        EXPECT_NE(0, rc);
        EXPECT_GE(log_at("zmc7: Unable to recover drive data"), 0) << host_log();
    }
};

// Data over several LEBs, rewritten so that each LEB holds newer versions
// of sectors earlier LEBs hold, flushed, then a power cut. The LEB that
// holds the most newest versions, not the append LEB.
class ClosedLebDamage : public MediaDamage {
protected:
    u16 victim = ZMT_NO_LEB;
    void SetUp() override {
        MediaDamage::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_EQ(0, attach()) << host_log();
        const u16 first = log.append_leb;
        for (u32 k = 0; k < 2 && !HasFatalFailure(); k++)
            put_seeded(100 + k, 150, 3000);
        flush();
        ASSERT_NE(first, log.append_leb);
        std::map<u16, u32> newest;
        for (const auto &[lba, a] : ref)
            newest[(u16)zmt_log_addr_leb(&log, a)]++;
        u32 best = 0;
        for (auto [leb, n] : newest)
            if (leb != log.append_leb && n > best) {
                best = n;
                victim = leb;
            }
        std::string d;
        for (auto [leb, n] : newest)
            d += " " + std::to_string(leb) + ":" + std::to_string(n);
        ASSERT_NE(ZMT_NO_LEB, victim) << d << " append " << log.append_leb << " pages " << ch->geom.block_num_pages
                                      << " banks " << ch->geom.banks << " planes " << ch->geom.planes << " per LEB "
                                      << zmt_log_eb_data_packets(&log, first);
        power_cycle();
        vmk::log_clear();
    }
};

// The last page of a closed LEB that no cut was writing reads as damage on
// both roads: never as a page the cut left unwritten.
TEST_F(ClosedLebDamage, UnreadableLastPageOfAClosedLebIsNotTakenAsTorn) {
    for (Road road : {kStream, kIndex}) {
        SCOPED_TRACE(kRoadNames[road]);
        spoil_page(victim, pages_of(victim) - 1, 128);
        int rc = attach_by(road);
        if (rc)
            expect_clear_refusal(rc);
        else
            expect_newest_or_errors();
        EXPECT_LT(log_at("taken as unwritten"), 0) << host_log();
        power_cycle();
        vmk::log_clear();
    }
}

// An erased page inside a closed LEB, with programmed pages after it: no
// cut leaves that, so it does not end the LEB.
TEST_F(ClosedLebDamage, ErasedPageInsideAClosedLebDoesNotEndIt) {
    erase_pages(victim, pages_of(victim) / 2, 1);
    for (Road road : {kStream, kIndex}) {
        SCOPED_TRACE(kRoadNames[road]);
        int rc = attach_by(road);
        if (rc)
            expect_clear_refusal(rc);
        else
            expect_newest_or_errors();
        power_cycle();
        vmk::log_clear();
    }
}

// A mapped packet whose bytes run on into a page that reads erased is a
// read error, never erased bytes with success; the packet before it still
// reads, and host sectors of all-ones bytes (on both sides of a page
// boundary) read back as written.
TEST_F(ClosedLebDamage, PacketRunningIntoAnErasedPageFailsWhileAllOnesDataReads) {
    ASSERT_EQ(0, attach_by(kStream)) << host_log();
    // Enough all-ones sectors that some of their packets span two pages.
    const std::vector<u8> ones(64 * 512, 0xFF);
    const u32 sectors = 64 * (1 + ch->geom.page_size / (64 * ch->eb_layout.packet_stride));
    for (u64 lba = 5000; lba < 5000 + sectors; lba += 64)
        write(lba, 64, false, ones.data());
    flush();
    const u32 P = ch->eb_layout.packet_stride;
    std::vector<u8> got(512);
    auto read = [&](u64 lba, u64 a) {
        std::fill(got.begin(), got.end(), 0);
        zamtrel_ioctx *ctx = zmt_test::packet_request(ch, BREVON_REQ_READ, 0x90, lba, (u16)zmt_log_addr_leb(&log, a),
                                                      packet_at(a), got.data(), 512);
        return zmt_request_issue_sync_cb(ctx, nullptr, nullptr, nullptr);
    };
    u32 spanning = 0;
    for (u64 lba = 5000; lba < 5000 + sectors; lba++) {
        const u64 a = ref[lba];
        const u16 leb = (u16)zmt_log_addr_leb(&log, a);
        spanning += page_of(leb, packet_at(a)) != page_of(leb, packet_at(a) + P - 1);
        ASSERT_EQ(0, read(lba, a)) << lba << "\n" << host_log();
        EXPECT_EQ(std::vector<u8>(512, 0xFF), got) << lba;
    }
    EXPECT_GT(spanning, 0u);
    // A sector of the victim whose packet starts on one page and ends on
    // the next, away from the LEB's first and last pages; and the sector
    // whose packet comes just before it.
    u64 lba = 0, a = 0, prev_lba = 0, prev_a = 0;
    u32 second = 0;
    std::map<u32, std::pair<u64, u64>> by_packet;
    for (const auto &[l, at] : ref)
        if (zmt_log_addr_leb(&log, at) == victim)
            by_packet[zmt_log_addr_packet(&log, at)] = {l, at};
    for (const auto &[pkt, la] : by_packet) {
        const u32 first = page_of(victim, packet_at(la.second)), last = page_of(victim, packet_at(la.second) + P - 1);
        if (first != last && first > 1 && last < pages_of(victim) - 2 && by_packet.count(pkt - 1)) {
            std::tie(lba, a) = la;
            std::tie(prev_lba, prev_a) = by_packet[pkt - 1];
            second = last;
            break;
        }
    }
    ASSERT_NE(0u, second) << "no packet of LEB " << victim << " spans two pages";
    std::vector<u8> want(512);
    ASSERT_EQ(0, read(lba, a)) << host_log();
    fill_sector(want.data(), lba, gen_of[lba]);
    EXPECT_EQ(want, got);
    ASSERT_NO_FATAL_FAILURE(erase_pages(victim, second, 1));
    vmk::log_clear();
    ASSERT_NO_FATAL_FAILURE(bring_up());
    // It fails as a packet wholly inside the erased page does.
    int whole = 0;
    for (const auto &[pkt, la] : by_packet)
        if (page_of(victim, packet_at(la.second)) == second && page_of(victim, packet_at(la.second) + P - 1) == second) {
            whole = read(la.first, la.second);
            break;
        }
    EXPECT_NE(0, whole);
    EXPECT_EQ(whole, read(lba, a)) << "a packet running into erased page " << second << "\n" << host_log();
    ASSERT_EQ(0, read(prev_lba, prev_a)) << host_log();
    fill_sector(want.data(), prev_lba, gen_of[prev_lba]);
    EXPECT_EQ(want, got);
}

// The next format takes the previous log's figures from the footers and
// index lists of its closed LEBs: a damaged page inside a closed LEB with a
// good footer is never read, and an LEB whose index and stream both fail
// costs only its own notes, never the format.
TEST_F(ClosedLebDamage, FormatWalksClosedLebsByTheirIndexAndSkipsWhatItCannotRead) {
    spoil_range(victim, pages_of(victim) / 2, 0, 128, 5);
    EXPECT_EQ(0, format_again()) << host_log();
    EXPECT_LT(log_at("cannot be read"), 0) << host_log();
    EXPECT_LT(log_at("skipped"), 0) << host_log();
}

TEST_F(ClosedLebDamage, FormatSkipsAnLebWhoseFooterAndStreamFail) {
    spoil_range(victim, pages_of(victim) / 2, 0, 128, 5);
    spoil_range(victim, pages_of(victim) - 1, slot->card->nand().shape().raw_page_bytes - 2048, 2048, 6);
    EXPECT_EQ(0, format_again()) << host_log();
    EXPECT_GE(log_at(": EB " + std::to_string(victim) + " skipped"), 0) << host_log();
    EXPECT_LT(log_at("cannot recover existing LEB records"), 0) << host_log();
}

// The small card's LEBs short of a pad (retired, as a failed erase retires
// it): the half of a page that a cut tears its program at then ends on a
// chunk boundary, so that the page's first half reads clean, while with
// another pad dead the page cannot be read at all. Data is written and
// flushed, then more that never is: the flush that would have acknowledged
// it is torn at its page's program.
class TornPageShortOfAPad : public MediaDamage {
protected:
    u32 dead = 0;  // a data pad the LEBs keep
    void SetUp() override {
        MediaDamage::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_EQ(0, attach()) << host_log();
        const u16 next = log.free_head;
        ASSERT_NE(ZMT_NO_LEB, next);
        const u32 parity = zmt_leb_map_parity_pad(ch, next, 0), pads = ch->geom.total_pads;
        const u32 retired = (parity + 1) % pads;
        dead = (parity + 2) % pads;
        zamtrel_mutex_lock(&ch->lebmap->mutex);
        for (u32 l = log.first_leb; l < (u32)log.first_leb + log.leb_count; l++)
            if (log.lebs[l].functional_state.state == ZMT_LEB_FUNC_ERASED) {
                EXPECT_EQ(1, zmt_leb_map_retire_chip(ch, (u16)l, retired));
                zmt_leb_map_restore_leb_pads(ch, (u16)l);
                zmt_leb_capacity_invalidate(ch, (u16)l);
            }
        ASSERT_EQ(0, zmt_leb_map_commit_locked(ch, 0)) << host_log();
        zamtrel_mutex_unlock(&ch->lebmap->mutex);
        ASSERT_EQ(parity, zmt_leb_map_parity_pad(ch, next, 0));
        // The torn page near the LEB's end: an attach reads every later
        // page of the LEB to tell it torn, which takes long with a pad dead.
        const u32 per_page = zmt_page_capacity(ch, next, 1) / ch->eb_layout.packet_stride;
        for (u32 n = 0; n + 64 + 3 * per_page < zmt_log_eb_data_packets(&log, next); n += 64)
            put(n % 4096, 64);
        flush();
        ASSERT_EQ(next, log.append_leb);
        const std::map<u64, u64> acked = ref;
        const std::map<u64, u32> acked_gen = gen_of;
        put(0, 20);
        until_power_fails([&] {
            slot->card->faults().power_cut_after(0, true);
            (void)zmt_test::flush_barrier(ch);
        });
        ref = acked;
        gen_of = acked_gen;
    }
};

// Whether the torn page reads (every pad there) or not (a pad dead), every
// attach takes it as unwritten: an attach that could not read it and went
// on must not be followed by one that maps what the page's first half
// holds over the acknowledged data.
TEST_F(TornPageShortOfAPad, EveryAttachTakesItAsUnwrittenWhetherItReadsOrNot) {
    // The append LEB has no index: both roads read it by its stream.
    const struct {
        bool pad_dead;
        Road road;
    } attaches[] = {{true, kStream}, {false, kStream}, {false, kIndex}};
    for (const auto &a : attaches) {
        SCOPED_TRACE(std::string(kRoadNames[a.road]) + (a.pad_dead ? ", a pad dead" : ", every pad there"));
        ASSERT_EQ(0, attach_by(a.road, 0, [&] { slot->card->faults().set_pad_dead(0, dead, a.pad_dead); }))
            << host_log();
        EXPECT_EQ(0u, expect_newest_or_errors());
        power_cycle();
        vmk::log_clear();
    }
}

// A pad fails its programs while the log writes an LEB: from the first
// failed program on, the pages the log programs in that LEB lack the pad
// (it reads erased there), and nothing written from then on is
// acknowledged (every flush fails). Read through parity such a page shows
// its data, and the first attach, with every pad, maps it. With another
// pad dead such a page cannot be read at all; it was programmed, not torn
// by the cut, so the attach must not take it as unwritten and bring back
// what the first attach had written over. Whether the power fails as soon
// as the failure is seen or pages more are written, every later attach
// maps what the first one mapped, or refuses with a clear line.
class FailedProgramPages : public MediaDamage, public ::testing::WithParamInterface<u32> {
protected:
    u32 dying = 0;  // a data pad the LEB keeps, dead at some attaches
    void SetUp() override {
        MediaDamage::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_EQ(0, attach()) << host_log();
        for (u32 n = 0; n < 256; n += 64)
            put(n, 64);
        flush();
        const u16 leb = log.append_leb;
        const u32 parity = zmt_leb_map_parity_pad(ch, leb, 0), pads = ch->geom.total_pads;
        const u32 failing = (parity + 1) % pads;
        dying = (parity + 2) % pads;
        slot->card->faults().set_program_fail(0, failing, true);
        // Writes over the same sectors until a program fails, then the
        // case's pages more.
        const u32 per_page = zmt_page_capacity(ch, leb, 1) / ch->eb_layout.packet_stride;
        u32 i = 0;
        for (; i < 100 && !__atomic_load_n(&ch->program_failed_pads[0], __ATOMIC_SEQ_CST); i++) {
            put((16 * i) % 256, 16);
            (void)zmt_test::flush_barrier(ch);
        }
        ASSERT_TRUE(__atomic_load_n(&ch->program_failed_pads[0], __ATOMIC_SEQ_CST)) << host_log();
        for (u32 k = 0; k < GetParam() * per_page; k += 64)
            put((64 * i++) % 256, 64);
        if (GetParam()) {
            EXPECT_EQ(-5, zmt_test::flush_barrier(ch)) << "a flush after a failed program succeeded";
        }
        ASSERT_EQ(leb, log.append_leb) << "the writes left the LEB";
        until_power_fails([] {});
        slot->card->faults().set_program_fail(0, failing, false);
        vmk::log_clear();
    }
};

TEST_P(FailedProgramPages, LaterAttachesMapAlikeOrRefuse) {
    const struct {
        bool pad_dead;
        Road road;
    } attaches[] = {{false, kStream}, {true, kStream}, {false, kIndex}};
    std::map<u64, u64> first;
    for (const auto &a : attaches) {
        SCOPED_TRACE(std::string(kRoadNames[a.road]) + (a.pad_dead ? ", a pad dead" : ", every pad there"));
        const int rc = attach_by(a.road, 0, [&] { slot->card->faults().set_pad_dead(0, dying, a.pad_dead); });
        if (first.empty()) {
            ASSERT_EQ(0, rc) << host_log();
            first = mapped();
            ASSERT_FALSE(first.empty());
        } else if (rc) {
            expect_clear_refusal(rc);
        } else {
            const std::map<u64, u64> m = mapped();
            u32 differ = 0;
            for (const auto &[lba, at] : first) {
                auto it = m.find(lba);
                if ((it == m.end() || it->second != at) && differ++ < 5)
                    ADD_FAILURE() << "sector " << lba << " mapped at " << zmt_log_addr_leb(&log, at) << ":"
                                  << zmt_log_addr_packet(&log, at) << " by the first attach is "
                                  << (it == m.end() ? std::string("unmapped")
                                                    : "at " + std::to_string(zmt_log_addr_leb(&log, it->second)) +
                                                          ":" + std::to_string(zmt_log_addr_packet(&log, it->second)));
            }
            EXPECT_EQ(first.size(), m.size());
            EXPECT_EQ(0u, differ) << host_log();
            expect_reads_back();
        }
        ASSERT_NO_FATAL_FAILURE(power_cycle());
        vmk::log_clear();
    }
}

// Pages written after the failure was seen: none (the failed page ends the
// LEB's data), or a few.
INSTANTIATE_TEST_SUITE_P(PagesAfter, FailedProgramPages, ::testing::Values(0u, 4u));

// What the damage erases of which LEB after a clean detach, and the line
// of the refusal (none: the damage took nothing the checkpoint holds live,
// and the attach goes on).
struct CheckpointDamageCase {
    const char *what;
    bool stale_leb;  // the LEB whose versions were all written again, else one with live data
    bool whole;      // every page, else the second half
    const char *refusal;
};
void PrintTo(const CheckpointDamageCase &c, std::ostream *os) { *os << c.what; }
const CheckpointDamageCase kCheckpointDamage[] = {
    {"a lost LEB with live data", false, true, "the EB is lost"},
    {"an erased tail with live data", false, false, "the EB lost data"},
    {"a lost LEB with nothing live", true, true, nullptr},
    {"an erased tail with nothing live", true, false, nullptr},
};

// Data over several LEBs, the first data LEB's versions all written again
// later, then a clean detach: the checkpoint holds where every live sector
// is. The case's damage is done after it.
class CheckpointDamage : public MediaDamage, public ::testing::WithParamInterface<CheckpointDamageCase> {
protected:
    u16 victim = ZMT_NO_LEB;  // a closed LEB with live sectors in its second half
    u16 stale = ZMT_NO_LEB;   // a closed LEB that holds no live sector
    void SetUp() override {
        MediaDamage::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_EQ(0, attach()) << host_log();
        const u32 per = zmt_log_eb_data_packets(&log, log.oldest_leb);
        for (u32 pass = 0; pass < 2 && !HasFatalFailure(); pass++)
            for (u32 at = 0; at < per + 64; at += 64)
                put(at, 64);
        put_seeded(7, 200, 3000);
        flush();
        std::map<u16, u32> late;  // live sectors in an LEB's second half
        std::set<u16> holding;
        for (const auto &[lba, a] : ref) {
            const u16 leb = (u16)zmt_log_addr_leb(&log, a);
            late[leb] += page_of(leb, packet_at(a)) >= pages_of(leb) / 2;
            holding.insert(leb);
        }
        u32 best = 0;
        for (auto [leb, n] : late)
            if (leb != log.append_leb && n > best) {
                best = n;
                victim = leb;
            }
        for (u16 l = log.oldest_leb; l != log.append_leb && stale == ZMT_NO_LEB; l = log.lebs[l].next)
            if (!holding.count(l))
                stale = l;
        ASSERT_NE(ZMT_NO_LEB, victim);
        ASSERT_NE(ZMT_NO_LEB, stale);
        clean_detach();
        vmk::log_clear();
    }
};

// After a clean detach, an LEB lost whole or its tail erased is found by
// the checkpoint, which says what was there: where it held live data the
// attach refuses, by either road (a rebuild would bring back older
// versions); where it held none the attach goes on and every sector reads
// its newest data.
TEST_P(CheckpointDamage, LostLebsAndTailsAreToldWhereTheCheckpointHeldData) {
    const CheckpointDamageCase &c = GetParam();
    const u16 leb = c.stale_leb ? stale : victim;
    const u32 from = c.whole ? 0 : pages_of(leb) / 2;
    ASSERT_NO_FATAL_FAILURE(erase_pages(leb, from, pages_of(leb) - from));
    for (Road road : {kStream, kIndex}) {
        SCOPED_TRACE(kRoadNames[road]);
        vmk::log_clear();
        int rc = attach_by(road);
        if (c.refusal) {
            expect_clear_refusal(rc);
            EXPECT_GE(log_at(c.refusal), 0) << host_log();
        } else {
            EXPECT_EQ(0, rc) << host_log();
            if (rc == 0) {
                EXPECT_TRUE(dev.flags & ZMT_DEVICE_FLAG_FROM_CHECKPOINT);
                expect_newest_or_errors();
            }
        }
        ASSERT_NO_FATAL_FAILURE(power_cycle());
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, CheckpointDamage, ::testing::ValuesIn(kCheckpointDamage),
                         [](const ::testing::TestParamInfo<CheckpointDamageCase> &i) {
                             std::string n;
                             for (const char *p = i.param.what; *p; p++)
                                 if (std::isalnum((unsigned char)*p))
                                     n += *p;
                             return n;
                         });

// Damage to the checkpoint itself after a clean detach. The detach begins
// its checkpoint in an LEB of its own, so the checkpoint's LEB holds no
// data: whatever is lost of it, a rebuild finds every acknowledged write
// in the LEBs before it. The attach never loads what is left of the
// checkpoint: it rebuilds, or refuses where it cannot read the LEB's
// header (it cannot tell what that LEB held).
struct CheckpointLebCase {
    const char *what;
    enum Part { kLebLost, kPageErased, kPageBeyondCode, kNotePageErased, kHeaderLost } part;
    const char *refusal;  // the line of the refusal; none: the attach rebuilds
};
void PrintTo(const CheckpointLebCase &c, std::ostream *os) { *os << c.what; }
const CheckpointLebCase kCheckpointLebCases[] = {
    {"its LEB lost", CheckpointLebCase::kLebLost, nullptr},
    {"one of its pages erased", CheckpointLebCase::kPageErased, nullptr},
    {"one of its pages beyond the code", CheckpointLebCase::kPageBeyondCode, nullptr},
    {"the page of its shut-down note erased", CheckpointLebCase::kNotePageErased, nullptr},
    {"its LEB's header lost", CheckpointLebCase::kHeaderLost, "too many corrupt ebs"},
};

class CheckpointLebDamage : public MediaDamage, public ::testing::WithParamInterface<CheckpointLebCase> {
protected:
    u16 leb = ZMT_NO_LEB;  // the checkpoint's LEB
    u32 last = 0;          // the page of its shut-down note
    void SetUp() override {
        MediaDamage::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_EQ(0, attach()) << host_log();
        for (u32 k = 0; k < 3 && !HasFatalFailure(); k++)
            put_seeded(40 + k, 150, kSectors);
        flush();
        const u16 data_leb = log.append_leb;
        ASSERT_NO_FATAL_FAILURE(checkpoint());
        zmt_request_position end{};
        brevon_get_last_append_position(ch, &end);
        leb = end.leb;
        last = page_of(leb, end.position);
        ASSERT_NE(data_leb, leb);
        ASSERT_GE(last, 2u) << "the checkpoint takes a page or two";
        power_cycle();
        vmk::log_clear();
    }
};

TEST_P(CheckpointLebDamage, TheAttachRebuildsEveryAcknowledgedWriteOrRefuses) {
    const CheckpointLebCase &c = GetParam();
    switch (c.part) {
    case CheckpointLebCase::kLebLost: ASSERT_NO_FATAL_FAILURE(erase_pages(leb, 0, pages_of(leb))); break;
    case CheckpointLebCase::kPageErased: ASSERT_NO_FATAL_FAILURE(erase_pages(leb, last / 2, 1)); break;
    case CheckpointLebCase::kPageBeyondCode:
        spoil_range(leb, last / 2, 0, 128, 9);
        ASSERT_NO_FATAL_FAILURE(power_cycle());
        break;
    case CheckpointLebCase::kNotePageErased: ASSERT_NO_FATAL_FAILURE(erase_pages(leb, last, 1)); break;
    case CheckpointLebCase::kHeaderLost:
        spoil_range(leb, 0, 0, 128, 9);
        ASSERT_NO_FATAL_FAILURE(power_cycle());
        break;
    }
    for (Road road : {kStream, kIndex}) {
        SCOPED_TRACE(kRoadNames[road]);
        vmk::log_clear();
        int rc = attach_by(road);
        if (c.refusal) {
            expect_clear_refusal(rc);
            EXPECT_GE(log_at(c.refusal), 0) << host_log();
        } else {
            ASSERT_EQ(0, rc) << host_log();
            EXPECT_FALSE(dev.flags & ZMT_DEVICE_FLAG_FROM_CHECKPOINT);
            EXPECT_EQ(0u, expect_newest_or_errors()) << "a read failed where nothing of the data was damaged";
        }
        ASSERT_NO_FATAL_FAILURE(power_cycle());
    }
}

INSTANTIATE_TEST_SUITE_P(Parts, CheckpointLebDamage, ::testing::ValuesIn(kCheckpointLebCases),
                         [](const ::testing::TestParamInfo<CheckpointLebCase> &i) {
                             std::string n;
                             for (const char *p = i.param.what; *p; p++)
                                 if (std::isalnum((unsigned char)*p))
                                     n += *p;
                             return n;
                         });

// The oldest LEB holds only versions written again later; the log was
// attached after a power cut, so its append point is the end of its append
// LEB and the next note opens a new LEB.
class ReclaimCut : public MediaDamage {
protected:
    u16 oldest = ZMT_NO_LEB;
    void SetUp() override {
        MediaDamage::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_EQ(0, attach()) << host_log();
        oldest = log.oldest_leb;
        const u32 per = zmt_log_eb_data_packets(&log, oldest);
        for (u32 pass = 0; pass < 2 && !HasFatalFailure(); pass++)
            for (u32 at = 0; at < per + 64; at += 64)
                put(at, 64);
        flush();
        ASSERT_NE(oldest, log.append_leb);
        power_cycle();
        ASSERT_EQ(0, attach()) << host_log();
        vmk::log_clear();
    }
    void expect_attached_with_oldest_erased() {
        for (Road road : {kStream, kIndex}) {
            SCOPED_TRACE(kRoadNames[road]);
            ASSERT_EQ(0, attach_by(road)) << host_log();
            EXPECT_GE(log_at("zmc7: re-erasing partially erased EB " + std::to_string(oldest)), 0) << host_log();
            EXPECT_EQ((u32)ZMT_LEB_FUNC_ERASED, log.lebs[oldest].functional_state.state);
            EXPECT_EQ(0u, log.info.corrupt_headers);
            expect_newest_or_errors();
            power_cycle();
            vmk::log_clear();
        }
    }
};

// The page that holds the reclaim's first erase note, the first page of
// the LEB the note opened, is torn by the cut: the LEB named by that LEB's
// header tag is erased again and the log attaches.
TEST_F(ReclaimCut, TornPageOfTheFirstEraseNoteLeavesTheLogAttachable) {
    until_power_fails([&] {
        slot->card->faults().power_cut_after(0, true);
        zmt_log_reclaim_eb(&log, oldest);
    });
    ASSERT_NO_FATAL_FAILURE(expect_attached_with_oldest_erased());
}

// The cut after the reclaim set the header tag and the LEB it opened has
// its header on the media, but before its erase note was written.
TEST_F(ReclaimCut, CutBeforeTheFirstEraseNoteLeavesTheLogAttachable) {
    until_power_fails([&] {
        zmt_vbm_leb_unlink(&log, oldest, 1);
        ASSERT_EQ(0, zmt_log_unlink_leb(&log, oldest));
        log.header_tag = oldest;
        // Anything appended opens the next LEB with the tag in its header.
        put(5, 1);
        flush();
    });
    ASSERT_NO_FATAL_FAILURE(expect_attached_with_oldest_erased());
}

// An erase that keeps failing when the attach finishes a reclaim cut short
// retires that LEB; the attach goes on.
TEST_F(ReclaimCut, ReEraseThatFailsRetiresTheLeb) {
    ASSERT_EQ(0, zmt_log_write_erase_note(&log, oldest, 1, 22)) << host_log();
    flush();
    power_cycle();
    for (Road road : {kStream, kIndex}) {
        SCOPED_TRACE(kRoadNames[road]);
        vmk::log_clear();
        slot->card->faults().set_erase_fail(0, 0, true);
        ASSERT_EQ(0, attach_by(road)) << host_log();
        EXPECT_GE(log_at("zmc7: re-erase of EB " + std::to_string(oldest) + " failed"), 0) << host_log();
        EXPECT_EQ((u32)ZMT_LEB_FUNC_RETIRED, log.lebs[oldest].functional_state.state);
        EXPECT_EQ(0u, log.info.corrupt_headers);
        expect_newest_or_errors();
        power_cycle();
    }
}

// A data pad whose erase fails in the reclaim keeps what the LEB held. The
// power fails at each of the reclaim's erases and programs in turn (on the
// card as the fixture left it each time): after the attach that follows,
// an LEB read as erased never keeps that pad in the pads the map gives it,
// unless the attach erased it again.
TEST_F(ReclaimCut, NoCutLeavesAPadWhoseEraseFailedInAnErasedLeb) {
    const u32 parity = zmt_leb_map_parity_pad(ch, oldest, 0);
    const u32 pad = parity == 2 ? 3 : 2;
    down();
    zmt_format_cancel_wait(ch);
    power_off();
    const std::string keep = dir + ".keep";
    ASSERT_EQ(0, std::system(("cp -a --sparse=always '" + dir + "' '" + keep + "'").c_str()));
    bool whole = false;  // the reclaim ran to its end before the cut
    for (u32 n = 0; !whole && n < 64; n++) {
        SCOPED_TRACE("the power fails at array operation " + std::to_string(n) + " of the reclaim");
        ASSERT_EQ(0, std::system(("rm -rf '" + dir + "' && cp -a --sparse=always '" + keep + "' '" + dir + "'").c_str()));
        ASSERT_NE(nullptr, power_on());
        ASSERT_EQ(0, attach()) << host_log();
        until_power_fails([&] {
            slot->card->faults().set_erase_fail(0, pad, true);
            slot->card->faults().power_cut_after(n, false);
            zmt_log_reclaim_eb(&log, oldest);
            whole = !slot->card->data_path().powered_off;
        });
        ASSERT_EQ(0, attach_by(kStream)) << host_log();
        if (log.lebs[oldest].functional_state.state == ZMT_LEB_FUNC_ERASED &&
            (zmt_leb_map_bank_pad_mask(ch, oldest, 0) & (1u << pad))) {
            std::vector<u8> raw(slot->card->nand().shape().raw_page_bytes);
            each_chip_page(oldest, 0, [&](u32 bank, u32 p, u32 block, u32 row) {
                if (bank != 0 || p != pad)
                    return;
                ASSERT_EQ(0, slot->card->nand().read(bank, p, block, row, 0, raw.data(), (u32)raw.size()));
                EXPECT_TRUE(std::all_of(raw.begin(), raw.end(), [](u8 b) { return b == 0xFF; }))
                    << "LEB " << oldest << " is erased with pad " << pad << ", which still holds its old data";
            });
        }
        down();
        zmt_format_cancel_wait(ch);
        power_off();
    }
    EXPECT_TRUE(whole);
    (void)std::system(("rm -rf '" + keep + "'").c_str());
    ASSERT_NE(nullptr, power_on());
}

// Seeded damage over many cases: each formats a blank card, writes and
// flushes, ends with a power cut or a clean detach, damages the media in
// one of many ways (pages of closed LEBs, EB headers, footers and their
// index lists, the checkpoint's metadata blocks, an LEB map copy, erased
// pages) and attaches by one road. Every case
// ends in a refusal that says so, or in an attach whose every acknowledged
// sector is mapped where its newest write went and reads back that write
// or fails. ZMT_DAMAGE_CASES sets the number of cases and ZMT_DAMAGE_SEED
// the seed.
class SeededDamage : public MediaDamage {
protected:
    // A blank card, formatted as the fixture formats its first one.
    void reformat() {
        down();
        zmt_format_cancel_wait(ch);
        fresh_card();
        ASSERT_NE(nullptr, power_on());
        ASSERT_EQ(0, format_again()) << host_log();
        ref.clear();
        gen_of.clear();
    }
};

enum DamageKind {
    kMiddlePage,      // a page inside a closed LEB: packet headers, index lists
    kEbHeader,        // the first chunks of an LEB of the chain
    kFooter,          // the end of a closed LEB's last page: its footer
    kCheckpointPage,  // a page of the checkpoint's metadata blocks
    kMapCopy,         // a page of one LEB map copy
    kErasedPages,     // pages inside a closed LEB read erased
    kDamageKinds
};
const char *const kDamageNames[] = {"middle page", "EB header", "footer", "checkpoint page", "map copy",
                                    "erased pages"};

TEST_F(SeededDamage, EveryCaseRefusesOrReadsNewestDataOrErrors) {
    const char *cv = std::getenv("ZMT_DAMAGE_CASES"), *sv = std::getenv("ZMT_DAMAGE_SEED");
    const u32 cases = cv && *cv ? (u32)std::strtoul(cv, nullptr, 0) : 6;
    const u32 seed = sv && *sv ? (u32)std::strtoul(sv, nullptr, 0) : 1;
    const card::NandShape shape = slot->card->nand().shape();
    u32 refused = 0, attached = 0, failed_reads = 0;
    for (u32 k = 0; k < cases && !HasFailure(); k++) {
        std::mt19937 r(seed * 7919 + k);
        const bool detach = r() % 2;
        DamageKind kind = (DamageKind)(r() % kDamageKinds);
        Road road = (Road)(r() % 2);
        if (kind == kCheckpointPage && !detach)
            kind = kFooter;
        std::string what = "case " + std::to_string(k) + " (ZMT_DAMAGE_SEED=" + std::to_string(seed) +
                           "): " + (detach ? "detach, " : "cut, ") + kDamageNames[kind] + ", " + kRoadNames[road];
        SCOPED_TRACE(what);
        if (k) {
            ASSERT_NO_FATAL_FAILURE(reformat());
        }
        ASSERT_EQ(0, attach()) << host_log();
        for (u32 j = 0; j < 2 && !HasFatalFailure(); j++)
            put_seeded(r(), 120, 2000);
        flush();
        std::vector<u16> closed;
        for (u16 l = log.oldest_leb; l != ZMT_NO_LEB; l = log.lebs[l].next)
            if (l != log.append_leb)
                closed.push_back(l);
        ASSERT_FALSE(closed.empty());
        const u16 append = log.append_leb;
        zmt_request_position before{}, after{};
        brevon_get_last_append_position(ch, &before);
        if (detach) {
            ASSERT_NO_FATAL_FAILURE(checkpoint());
        }
        brevon_get_last_append_position(ch, &after);
        power_cycle();
        const u16 victim = closed[r() % closed.size()];
        const u32 pages = pages_of(victim);
        switch (kind) {
        case kMiddlePage: spoil_range(victim, 1 + r() % (pages - 2), 0, 128, r()); break;
        case kEbHeader: {
            std::vector<u16> chain = closed;
            chain.push_back(append);
            spoil_range(chain[r() % chain.size()], 0, 0, 128, r());
            break;
        }
        case kFooter: spoil_range(victim, pages - 1, shape.raw_page_bytes - 2048, 2048, r()); break;
        case kCheckpointPage: {
            // Strictly between the page where the data ended and the one
            // the shut-down note is on.
            const u32 lo = page_of(append, before.position), hi = page_of(append, after.position);
            if (hi > lo + 1)
                spoil_range(append, lo + 1 + r() % (hi - lo - 1), 0, 128, r());
            else
                spoil_range(victim, 1 + r() % (pages - 2), 0, 128, r());
            break;
        }
        case kMapCopy: spoil_range((u16)(r() % log.first_leb), r() % pages, 0, 128, r()); break;
        case kErasedPages: {
            const u32 n = 1 + r() % 3, at = 1 + r() % (pages - 2 - n);
            ASSERT_NO_FATAL_FAILURE(erase_pages(victim, at, n));
            break;
        }
        default: break;
        }
        // The damage is found at the next power-on.
        power_cycle();
        vmk::log_clear();
        int rc = attach_by(road);
        if (rc) {
            expect_clear_refusal(rc);
            refused++;
        } else {
            failed_reads += expect_newest_or_errors();
            attached++;
        }
        if (HasFailure())
            ADD_FAILURE() << what << "\n" << host_log();
    }
    std::printf("[ damage   ] %u cases, seed %u: %u refused, %u attached (%u acknowledged sectors read as errors)\n",
                cases, seed, refused, attached, failed_reads);
}

}  // namespace

namespace {

// What the media cannot tell from what a power cut or a reclaim leaves,
// with no record of where the data was (no checkpoint, or a rescan forced
// past the one that refused): the attach takes the damage as never written,
// and the sectors whose newest versions lay there read an older version, or
// as never written, with success.
// These rows pin that today's attaches do so, so that a change shows.
struct UntoldCase {
    const char *what;
    bool whole;         // the victim LEB lost whole, else from its middle page to its end
    bool after_detach;  // a clean detach first: the clean road refuses, then a forced rescan
};
void PrintTo(const UntoldCase &c, std::ostream *os) { *os << c.what; }
const UntoldCase kUntoldCases[] = {
    {"a lost LEB on a rebuild", true, false},
    {"an erased tail to the LEB's end on a rebuild", false, false},
    {"a lost LEB on a rescan forced past the clean road's refusal", true, true},
};

class UntoldDamage : public ClosedLebDamage, public ::testing::WithParamInterface<UntoldCase> {};

TEST_P(UntoldDamage, IsTakenAsNeverWritten) {
    const UntoldCase &c = GetParam();
    const u32 from = c.whole ? 0 : pages_of(victim) / 2;
    // The sectors whose newest version the damage takes.
    ASSERT_EQ(0, attach_by(kStream)) << host_log();
    std::set<u64> took;
    for (const auto &[lba, a] : ref)
        if (zmt_log_addr_leb(&log, a) == victim && page_of(victim, packet_at(a)) >= from)
            took.insert(lba);
    ASSERT_FALSE(took.empty());
    if (c.after_detach) {
        ASSERT_NO_FATAL_FAILURE(clean_detach());
    } else {
        ASSERT_NO_FATAL_FAILURE(power_cycle());
    }
    ASSERT_NO_FATAL_FAILURE(erase_pages(victim, from, pages_of(victim) - from));
    for (Road road : {kStream, kIndex}) {
        SCOPED_TRACE(kRoadNames[road]);
        vmk::log_clear();
        if (c.after_detach) {
            int rc = attach_by(road);
            expect_clear_refusal(rc);
            ASSERT_NO_FATAL_FAILURE(power_cycle());
            vmk::log_clear();
        }
        ASSERT_EQ(0, attach_by(road, c.after_detach ? ZMT_ATTACH_FORCE_RESCAN : 0)) << host_log();
        // Every sector the damage took reads as never written, or as an
        // older version, with success: none maps into the damage.
        const std::map<u64, u64> m = mapped();
        u32 gone = 0;
        for (u64 lba : took) {
            auto it = m.find(lba);
            const bool in_damage = it != m.end() && zmt_log_addr_leb(&log, it->second) == victim &&
                                   page_of(victim, packet_at(it->second)) >= from;
            EXPECT_FALSE(in_damage) << lba;
            gone += !in_damage;
        }
        EXPECT_EQ(took.size(), gone);
        ASSERT_NO_FATAL_FAILURE(power_cycle());
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, UntoldDamage, ::testing::ValuesIn(kUntoldCases),
                         [](const ::testing::TestParamInfo<UntoldCase> &i) {
                             std::string n;
                             for (const char *p = i.param.what; *p; p++)
                                 if (std::isalnum((unsigned char)*p))
                                     n += *p;
                             return n;
                         });

}  // namespace
