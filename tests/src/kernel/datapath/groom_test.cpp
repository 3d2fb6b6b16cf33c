// Space reclamation on a small card: the groomer keeps an overwritten device
// writable and every sector reads its newest data, across detach, attach and
// power cuts; the free-space control's arithmetic and its failure policy.
#include <gtest/gtest.h>

#include "device_fixture.h"
#include "io_checks.h"
#include "io_history.h"

#include <card/faults.h>
#include <vmk/kthread.h>

#include "kscatter.h"

#include "src/kernel/kinfo_read.h"

#include "kzmt_config.h"
#include "zmt_kinfo_roots.h"
#include "datapath/zmt_discard.h"
#include "datapath/zmt_gc.h"
#include "datapath/zmt_groomer.h"
#include "store/log/zmt_log_leb.h"
#include "store/log/zmt_log_pool.h"
#include "store/meta/zmt_mdtree.h"
#include "store/scan/zmt_log_scan.h"
#include "store/meta/zmt_vbm.h"
#include "store/meta/zmt_vbm_rec.h"
#include "datapath/zmt_inflight.h"
#include "store/log/zmt_atomic_note.h"
#include "store/log/zmt_log_note_write.h"
#include "channel/zmt_packet_header.h"
#include "channel/zmt_req_engine.h"
#include "channel/lebmap/zmt_lebmap.h"
#include "channel/zmt_chan_fail.h"
#include "channel/zmt_leb_info.h"
#include "control/zmt_control.h"
#include <string>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <random>
#include <regex>
#include <thread>
#include <vector>

namespace zmt_test {
namespace {

// A card of few, small LEBs, so that overwriting it a few times over costs
// little.
class GroomCard : public DeviceCard {
protected:
    static constexpr u32 kSmallSectors = 12000;
    bool ptrim = false;   // a persistent-trim log, which keeps validity-bitmap records
    bool atomic = false;  // a format with atomic writes, whose logs honour discard notes
    void SetUp() override {
        settings.leb_range_num = 10;
        settings.nand_id = {0x2c, 0x68, 0x04, 0x46, 0x89, 0x00, 0x00, 0x00};
        format_at_setup = false;
        DeviceCard::SetUp();
        small_format();
    }
    void small_format() {
        zamtrel_ioctl_format q = {};
        q.sector_size = 512;
        q.sector_count = kSmallSectors;
        q.fast_rescan = 1;
        q.ptrim = ptrim;
        q.atomic_writes = atomic;
        q.store_sectors = ZMT_FORMAT_STORE_RESERVE_MIN;
        for (u32 i = 0; i < 16; i++)
            q.uuid[i] = (u8)(0xB0 + i);
        ASSERT_EQ(0, zmt_format_start(ch, &q)) << host_log();
        zmt_wait_on_states(&ch->client_state, 1, ZMT_CLIENT_DETACHED);
        zamtrel_spin_unlock_irqrestore(&ch->client_state.lock);
        ASSERT_EQ(0, ch->format_status_result) << host_log();
    }
    // The log address the map holds for the sector (0: none).
    u64 addr_of(u64 lba) {
        u64 found = 0;
        static const zmt_mdtree_range_ops ops = {
            [](u64, u64, void *c, u64 a, lrbtree_run *) {
                *static_cast<u64 *>(c) = a;
                return 0;
            },
            zmt_mdtree_skip_empty, nullptr};
        EXPECT_EQ(0, zmt_mdtree_enumerate(dev->mdtree, lba, 1, &ops, &found, 0));
        return found;
    }
    // What a sector read back holds, for a failure's message: zeros, the
    // newest generation below `below` whose pattern it carries, or other bytes.
    static std::string shows(const u8 *p, u64 lba, u32 below) {
        static const u8 zero[512] = {};
        if (!std::memcmp(p, zero, 512))
            return "zeros";
        std::vector<u8> want(512);
        for (u32 g = below; g-- > 1;) {
            fill(want.data(), lba, g);
            if (!std::memcmp(want.data(), p, 512))
                return "generation " + std::to_string(g) + " (or one 256 x k older)";
        }
        return "bytes of no generation";
    }
    // The newest generation written to each sector (0: never written).
    std::vector<u32> gen = std::vector<u32>(kSmallSectors, 0);

    void verify_all() {
        std::vector<u8> got(64 * 512);
        for (u64 lba = 0; lba < kSmallSectors; lba += 64) {
            const u32 n = kSmallSectors - lba < 64 ? (u32)(kSmallSectors - lba) : 64;
            ASSERT_EQ(0, zmt_device_read_sync(dev, lba, n, got.data())) << "lba " << lba << host_log();
            for (u32 i = 0; i < n; i++) {
                std::vector<u8> want(512, 0);
                if (gen[lba + i])
                    fill(want.data(), lba + i, gen[lba + i]);
                ASSERT_EQ(0, std::memcmp(want.data(), &got[(size_t)i * 512], 512))
                    << "sector " << lba + i << " generation " << gen[lba + i] << ", read "
                    << shows(&got[(size_t)i * 512], lba + i, gen[lba + i] + 256);
            }
        }
    }
    // Overwrites the whole space `rounds` times from `threads` writers, each
    // owning the sectors congruent to its index (so the newest generation of
    // every sector is known), half random and half sequential.
    // With trim_every set, every trim_every-th chunk a writer takes is
    // trimmed instead (its sectors then read zeros).
    void overwrite(u32 rounds, u32 threads, u32 seed, u32 trim_every = 0) {
        std::atomic<int> failures{0};
        std::vector<std::thread> ts;
        const u32 chunk = 32;
        const u32 chunks = kSmallSectors / chunk;
        for (u32 t = 0; t < threads; t++) {
            ts.emplace_back([&, t] {
                std::mt19937 rng(seed + t);
                std::vector<u8> buf(chunk * 512);
                u32 g = 1 + t;
                for (u32 r = 0; r < rounds; r++) {
                    for (u32 k = t; k < chunks; k += threads) {
                        u32 c = (r % 2) ? k : (u32)(rng() % chunks);
                        if (c % threads != t)
                            c = c - c % threads + t;
                        if (c >= chunks)
                            continue;
                        const u64 lba = (u64)c * chunk;
                        if (trim_every && (r * chunks + k) % trim_every == 0) {
                            if (zmt_device_trim(dev, nullptr, lba, chunk, nullptr, nullptr, 1) != 0) {
                                failures++;
                                return;
                            }
                            for (u32 i = 0; i < chunk; i++)
                                gen[lba + i] = 0;
                            continue;
                        }
                        g += threads;
                        for (u32 i = 0; i < chunk; i++)
                            fill(&buf[(size_t)i * 512], lba + i, g);
                        if (zmt_device_write_sync(dev, lba, chunk, buf.data()) != 0) {
                            failures++;
                            return;
                        }
                        for (u32 i = 0; i < chunk; i++)
                            gen[lba + i] = g;
                    }
                }
            });
        }
        for (auto &th : ts)
            th.join();
        ASSERT_EQ(0, failures.load()) << host_log();
    }
    // Every LEB's valid count is the number of its packets marked valid
    // (grooming paused first, so that nothing moves while it is counted).
    void expect_valid_counts_match_bits(const char *when) {
        SCOPED_TRACE(when);
        zmt_log *log = &dev->data_log;
        zmt_gc_pause_grooming(log->gc);
        u32 wrong = 0;
        for (u32 l = log->first_leb; l < (u32)log->first_leb + log->leb_count; l++) {
            const u32 n = zmt_log_leb_packets(log, (u16)l);
            u32 bits = 0;
            for (u32 p = 0; p < n; p++)
                bits += zmt_vbm_test(log, (u16)l, p) ? 1 : 0;
            if (bits != log->lebs[l].valid_packets && wrong++ < 8)
                ADD_FAILURE() << "LEB " << l << ": valid count " << log->lebs[l].valid_packets << ", " << bits
                              << " packets marked valid";
        }
        EXPECT_EQ(0u, wrong);
        zmt_gc_resume_grooming(log->gc);
    }
    // Rounds of writers (and trims, every trim_every-th operation on
    // average) with the power failing inside grooms; below.
    void cut_inside_grooms(u32 trim_every);
};

TEST_F(GroomCard, OverwritingManyTimesKeepsTheDeviceWritableAndEverySectorNewest) {
    attach();
    zmt_log *log = &dev->data_log;
    const u64 raw = (u64)log->leb_count * log->packets_per_leb;
    // Enough rounds to write the raw space over once and a half.
    const u32 rounds = (u32)(3 * raw / 2 / kSmallSectors) + 1;
    overwrite(rounds, 4, 11);
    EXPECT_GT(log->erased_blocks, 0u) << host_log();
    std::printf("raw %lu packets, %u rounds, %u LEBs erased, %lu bytes copied\n", (unsigned long)raw, rounds,
                log->erased_blocks, (unsigned long)log->groom_data_copied);
    verify_all();
    ASSERT_NE(nullptr, log->gc);
    EXPECT_GT(log->gc->info.effect_samples, 0u);
    for (s32 e : log->gc->info.effectiveness) {
        EXPECT_GE(e, 0);
        EXPECT_LE(e, 10000);
    }
    detach();
    attach();
    verify_all();
}

TEST_F(GroomCard, GroomedCopiesSurviveAPowerCutAfterTheirOriginalsAreErased) {
    attach();
    zmt_log *log = &dev->data_log;
    const u64 raw = (u64)log->leb_count * log->packets_per_leb;
    overwrite((u32)(3 * raw / 2 / kSmallSectors) + 1, 2, 5);
    ASSERT_GT(log->erased_blocks, 0u) << host_log();
    // No checkpoint: the next attach rebuilds from the log alone, where the
    // copies are all that is left of data whose LEBs were reclaimed.
    power_cut();
    attach();
    verify_all();
}

TEST_F(GroomCard, TrimNotesAreGroomedAndTrimmedSectorsStayTrimmed) {
    attach();
    zmt_log *log = &dev->data_log;
    const u64 raw = (u64)log->leb_count * log->packets_per_leb;
    // Trims among the overwrites: their notes lie in the LEBs the groomer
    // reclaims, which must neither fail the device nor bring trimmed data
    // back.
    overwrite((u32)(3 * raw / 2 / kSmallSectors) + 1, 2, 9, 5);
    ASSERT_GT(log->erased_blocks, 0u) << host_log();
    ASSERT_NE(ZMT_DEV_UNRECOVERABLE_ERROR, zmt_device_state(dev)) << host_log();
    ASSERT_NE(ZMT_LOG_UNRECOVERABLE_ERROR, log->state.state) << host_log();
    EXPECT_EQ(host_log().find("cannot move"), std::string::npos) << host_log();
    verify_all();
    expect_valid_counts_match_bits("after the overwrites");
    detach();
    attach();
    verify_all();
    expect_valid_counts_match_bits("from the checkpoint");
    detach(ZMT_DETACH_NO_CHECKPOINT);
    attach();
    verify_all();
    expect_valid_counts_match_bits("rebuilt by the scan");
    power_cut();
    attach();
    verify_all();
    expect_valid_counts_match_bits("after the power cut");
}

// System sectors written through the device are packets of their own type:
// passes move them like user data, so no healthy LEB is handed to the failure
// policy, and every sector reads back, across a power cut too.
TEST_F(GroomCard, LebsHoldingSystemSectorsAreGroomedNotFailed) {
    attach();
    zmt_log *log = &dev->data_log;
    const u64 sys = 0x00FFFFFFFAF5C000ull;
    ASSERT_EQ(0, zmt_device_write_system_sync(dev, sys, 16, pattern(sys, 16, 3).data())) << host_log();
    const u64 raw = (u64)log->leb_count * log->packets_per_leb;
    overwrite((u32)(raw / kSmallSectors) + 1, 4, 23);
    EXPECT_GT(log->erased_blocks, 0u) << host_log();
    EXPECT_FALSE(log_has("groomer cannot move a packet")) << host_log();
    EXPECT_FALSE(log_has("Groomer was unable to groom EB")) << host_log();
    EXPECT_EQ(0u, log->gc->groom_failures);
    EXPECT_EQ((u32)ZMT_WRITE_MODE_NORMAL, dev->write_mode);
    std::vector<u8> got(16 * 512);
    ASSERT_EQ(0, zmt_device_read_system_sync(dev, sys, 16, got.data()));
    EXPECT_EQ(pattern(sys, 16, 3), got);
    verify_all();
    power_cut();
    attach();
    verify_all();
    ASSERT_EQ(0, zmt_device_read_system_sync(dev, sys, 16, got.data())) << host_log();
    EXPECT_EQ(pattern(sys, 16, 3), got);
}
// Host reads and writes reach the selector's idle decision. A fresh card has
// most LEBs free, so the selector takes no sample and the count keeps what
// the host moved.
TEST_F(GroomCard, HostReadsAndWritesAreCountedForTheIdleDecision) {
    attach();
    zmt_gc_control *gc = dev->data_log.gc;
    ASSERT_NE(nullptr, gc);
    const u64 before = __atomic_load_n(&gc->host_bytes, __ATOMIC_RELAXED);
    ASSERT_EQ(0, write(0, 256, 1));
    std::vector<u8> got(256 * 512);
    ASSERT_EQ(0, zmt_device_read_sync(dev, 0, 256, got.data()));
    EXPECT_EQ(before + 2 * 256 * 512, __atomic_load_n(&gc->host_bytes, __ATOMIC_RELAXED));
}
// ---- power cuts inside grooms ----------------------------------------------------------------

// Rounds of writers over the whole small device, so that every round grooms;
// the power fails at an array operation chosen by where the groomer is: at
// the first reads and copies of a pass, among its later copies, between the
// end of a pass and its erase, or right after an erase. After the rebuild
// every sector holds the newest acknowledged data or that of a write in
// flight at the cut. ZMT_TORTURE_SEED replays a run.
void GroomCard::cut_inside_grooms(u32 trim_every) {
    const char *env = std::getenv("ZMT_TORTURE_SEED");
    const u32 seed = env && *env ? (u32)std::strtoul(env, nullptr, 0) : 20261228;
    SCOPED_TRACE("ZMT_TORTURE_SEED=" + std::to_string(seed));
    std::mt19937 rng(seed);
    io_history h(kSmallSectors);
    attach();
    struct where_to_cut {
        const char *name;
        u32 first, spread;   // the cut comes after first + rng() % spread array operations
    };
    static const where_to_cut kinds[] = {
        {"at a pass's first reads and copies", 0, 4},
        {"among a pass's later copies", 4, 60},
        {"between a pass and its erase", 0, 2},
        {"right after an erase", 0, 1},
    };
    for (u32 round = 0; round < 4 && !HasFatalFailure(); round++) {
        const where_to_cut &k = kinds[round % 4];
        const std::string where = "round " + std::to_string(round) + " " + k.name;
        zmt_log *log = &dev->data_log;
        const u32 ops = k.first + rng() % k.spread;
        // Half the cuts tear the operation they stop.
        const bool tear = rng() % 2;
        std::atomic<bool> stop{false};
        std::atomic<bool> cut{false};
        // Arms the cut once the groomer is where the round wants it; fails
        // the channel once the card is gone, as the platform does.
        std::thread cutter([&, kind = round % 4, c = ch, card = slot->card.get()] {
            const u32 erased = log->erased_blocks;
            bool armed = false;
            while (!stop) {
                zmt_groomer *g = log->gc ? log->gc->groomer : nullptr;
                if (!armed && g) {
                    const u16 pass = __atomic_load_n(&log->groom_leb, __ATOMIC_SEQ_CST);
                    const u16 eb = __atomic_load_n(&g->eb, __ATOMIC_SEQ_CST);
                    bool at = false;
                    if (kind == 0)
                        at = pass != 0xFFFF;
                    else if (kind == 1)
                        at = pass != 0xFFFF && __atomic_load_n(&g->phase, __ATOMIC_SEQ_CST) == ZMT_GROOM_EB_WRITING;
                    else if (kind == 2)
                        at = pass == 0xFFFF && eb != 0xFFFF;
                    else
                        at = __atomic_load_n(&log->erased_blocks, __ATOMIC_SEQ_CST) != erased;
                    if (at) {
                        card->faults().power_cut_after(ops, tear);
                        armed = true;
                    }
                }
                if (card->data_path().powered_off) {
                    cut = true;
                    brevon_fail_channel(c);
                    return;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        // Each writer: writes of 1..32 sectors at random LBAs, the whole
        // device over twice per round, until the first failure.
        std::vector<std::thread> ts;
        const u32 per_writer = (u32)(2 * (u64)log->leb_count * log->packets_per_leb / 16 / 4);
        for (u32 t = 0; t < 4; t++)
            ts.emplace_back([&, t] {
                std::mt19937 r(seed * 131 + round * 7 + t);
                (void)write_random(dev, h, r, per_writer, 32, trim_every);
            });
        for (std::thread &t : ts)
            t.join();
        stop = true;
        cutter.join();
        u32 records = 0;
        for (u32 i = 0; i < log->chan_lebs; i++)
            records += log->lebs[i].vbm_rec_leb != 0xFFFF;
        std::printf("%s: %s, %u bitmap records\n", where.c_str(),
                    cut ? "the power failed" : "no cut (the groomer never got there)", records);
        power_cut();
        attach();
        verify_span(dev, h, 250, where, [this] { return host_log(); });
    }
}

TEST_F(GroomCard, PowerCutsInsideGroomsLoseNothingAcknowledged) { cut_inside_grooms(0); }

// A log without bitmap records keeps its trims in the notes alone: with
// trims among the writes the groomer moves the notes still needed, and no
// trimmed sector comes back written.
TEST_F(GroomCard, PowerCutsInsideGroomsNeitherLoseAcknowledgedDataNorBringTrimmedDataBack) {
    cut_inside_grooms(8);
}

// A persistent-trim log keeps validity-bitmap records, which the rebuild
// trusts over the packets of their LEBs: with trims among the writes and
// the power failing inside grooms, nothing acknowledged comes back older and
// no trimmed sector comes back written.
class GroomTrimCard : public GroomCard {
protected:
    void SetUp() override {
        ptrim = true;
        GroomCard::SetUp();
    }
};
TEST_F(GroomTrimCard, PowerCutsInsideGroomsLoseNothingAcknowledgedNorBringTrimmedDataBack) {
    cut_inside_grooms(8);
}

// The groomer marks a copy's packets valid when it finishes the copy, some
// time after the append completed. A record of the LEB the copy landed in,
// taken in between, would describe the copy as invalid, and a rebuild from
// it would drop the copied sectors. While such a copy is held no record is
// issued; its release issues what came due, and everything survives a power
// cut that leaves only the record to go by.
TEST_F(GroomTrimCard, RecordsWaitForCopiesNotYetMarkedValid) {
    attach();
    zmt_log *log = &dev->data_log;
    ASSERT_NE(nullptr, log->gc);
    // The selector would groom X away (a small log runs short of space
    // soon), and a reclaimed LEB needs no record.
    zmt_gc_pause_grooming(log->gc);
    ASSERT_EQ(1u, log->gc->grooming_paused);
    // The first write opens an LEB of its own, X; the records its opening
    // made due go out first.
    ASSERT_EQ(0, write(0, 64, 2));
    const u16 X = log->append_leb;
    const auto settled = [&] {
        for (u32 i = 0; i < log->chan_lebs; i++)
            if (__atomic_load_n(&log->lebs[i].vbm_pending, __ATOMIC_SEQ_CST))
                return false;
        return true;
    };
    u64 deadline = zamtrel_getmicrotime() + 60000000;
    while (!settled() && zamtrel_getmicrotime() < deadline)
        kzmt_msleep(10);
    ASSERT_TRUE(settled());
    ASSERT_EQ(0xFFFF, log->lebs[X].vbm_rec_leb);
    ASSERT_EQ(0, write(64, 64, 2));
    for (u32 i = 0; i < 128; i++)
        gen[i] = 2;
    // As a copy between its completion and its mark would.
    zmt_vbm_hold(log, 1);
    // Closing X makes its record due: the transition's kick, and one more.
    ASSERT_EQ(0, zmt_advance_append_point_sync(ch, &log->eb_layout, X, nullptr));
    ASSERT_NE(X, log->append_leb);
    zmt_vbm_write_due(log);
    EXPECT_EQ(0xFFFF, log->lebs[X].vbm_rec_leb) << "record of LEB " << X << " written while a copy was held";
    EXPECT_EQ(0u, __atomic_load_n(&log->lebs[X].vbm_pending, __ATOMIC_SEQ_CST));
    zmt_vbm_release(log, 1);
    deadline = zamtrel_getmicrotime() + 60000000;
    while ((__atomic_load_n(&log->lebs[X].vbm_rec_leb, __ATOMIC_SEQ_CST) == 0xFFFF ||
            __atomic_load_n(&log->lebs[X].vbm_pending, __ATOMIC_SEQ_CST)) &&
           zamtrel_getmicrotime() < deadline)
        kzmt_msleep(10);
    ASSERT_NE(0xFFFF, log->lebs[X].vbm_rec_leb) << "the release issued no record of LEB " << X << host_log();
    power_cut();
    attach();
    verify_all();
}

// A trim's note is its only trace until the map drops the range. A record
// taken in between would carry a stamp past the note and a bitmap from
// before the trim, and a rebuild that trusts it over the note maps the
// trimmed data again. No record starts while a trim is in that window, even
// with the records of the closed LEBs due; the trimmed sectors stay trimmed
// across a power cut.
TEST_F(GroomTrimCard, RecordsWaitForATrimToLeaveTheMap) {
    attach();
    zmt_log *log = &dev->data_log;
    ASSERT_NE(nullptr, log->gc);
    __atomic_store_n(&log->gc->info.idle_groom_rate, 0, __ATOMIC_SEQ_CST);
    ASSERT_EQ(0, write(0, 64, 2)) << host_log();
    const u16 X = log->append_leb;
    ASSERT_EQ(0, write(64, 64, 2)) << host_log();
    for (u32 i = 0; i < 128; i++)
        gen[i] = 2;
    const auto in_flight = [&] {
        for (u32 i = 0; i < log->chan_lebs; i++)
            if (__atomic_load_n(&log->lebs[i].vbm_pending, __ATOMIC_SEQ_CST))
                return true;
        return false;
    };
    u64 deadline = zamtrel_getmicrotime() + 60000000;
    while (in_flight() && zamtrel_getmicrotime() < deadline)
        kzmt_msleep(10);
    ASSERT_FALSE(in_flight());
    // X's record comes due while a hold (as behind a groomer's copy) keeps
    // it back: X closed, every LEB behind the append LEB due.
    zmt_vbm_hold(log, 1);
    ASSERT_EQ(0, zmt_advance_append_point_sync(ch, &log->eb_layout, X, nullptr));
    const u16 A = log->append_leb;
    ASSERT_NE(X, A);
    ASSERT_GT(log->chan_lebs, A);
    zamtrel_spin_lock(&log->pool_lock);
    log->vbm_threshold = zmt_vbm_stamp(log->lebs[A].sequence, 0);
    zamtrel_spin_unlock(&log->pool_lock);
    zmt_vbm_write_due(log);
    // The card stops, so the trim's note stays in flight.
    card::Card *card = slot->card.get();
    card->set_exec_mode(card::ExecMode::step);
    std::atomic<int> trimmed{1};
    const u64 discards = __atomic_load_n(&dev->stats.discards, __ATOMIC_SEQ_CST);
    ASSERT_EQ(0, zmt_device_trim(
                     dev, nullptr, 0, 32,
                     [](kzmt_bio *b, u64, s32 rc) {
                         static_cast<std::atomic<int> *>(b->callback_arg)->store(rc, std::memory_order_seq_cst);
                     },
                     &trimmed, 0));
    deadline = zamtrel_getmicrotime() + 60000000;
    while (__atomic_load_n(&dev->stats.discards, __ATOMIC_SEQ_CST) == discards && zamtrel_getmicrotime() < deadline)
        kzmt_msleep(1);
    ASSERT_NE(discards, __atomic_load_n(&dev->stats.discards, __ATOMIC_SEQ_CST));
    zmt_vbm_release(log, 1);
    EXPECT_FALSE(in_flight()) << "a record started while a trim's note was in flight";
    card->set_exec_mode(card::ExecMode::thread);
    deadline = zamtrel_getmicrotime() + 60000000;
    while (trimmed.load() == 1 && zamtrel_getmicrotime() < deadline)
        kzmt_msleep(1);
    ASSERT_EQ(0, trimmed.load()) << host_log();
    for (u32 i = 0; i < 32; i++)
        gen[i] = 0;
    zamtrel_spin_lock(&log->pool_lock);
    zmt_vbm_update_threshold(log, log->used_count);
    zamtrel_spin_unlock(&log->pool_lock);
    deadline = zamtrel_getmicrotime() + 60000000;
    while (in_flight() && zamtrel_getmicrotime() < deadline)
        kzmt_msleep(10);
    ASSERT_FALSE(in_flight()) << host_log();
    ASSERT_EQ(0, write(4000, 8, 3)) << host_log();
    for (u32 i = 4000; i < 4008; i++)
        gen[i] = 3;
    power_cut();
    attach();
    verify_all();
}

// A groom writes the record of an LEB out of turn when a victim holds its
// packets (zmt_vbm_write_leb, past the log's schedule). While a trim is
// held, from its note's append to the map's update, such a record must not
// be stamped past what was appended meanwhile: over a bitmap that still
// has the trimmed packets valid, that stamp would let a rebuild skip the
// note. An append made under the trim's hold stands in for the note.
TEST_F(GroomTrimCard, RecordsWrittenOutOfTurnWhileHeldAreNotStampedPastTheHeldAppends) {
    attach();
    zmt_log *log = &dev->data_log;
    ASSERT_NE(nullptr, log->gc);
    // No groom may reclaim X meanwhile.
    zmt_gc_pause_grooming(log->gc);
    ASSERT_EQ(1u, log->gc->grooming_paused);
    const u16 X = log->append_leb;
    ASSERT_EQ(0, write(0, 64, 2));
    ASSERT_EQ(0, zmt_advance_append_point_sync(ch, &log->eb_layout, X, nullptr));
    ASSERT_EQ(0, write(64, 64, 2));
    for (u32 i = 0; i < 128; i++)
        gen[i] = 2;
    const auto record_of_x = [&]() {
        zamtrel_ioctx *ctx = brevon_request_get(ch, 1);
        if (!ctx)
            return -ENOMEM;
        zmt_vbm_write w = {};
        w.ioctx = ctx;
        w.log = log;
        int rc = zmt_vbm_write_leb(log, &w, X);
        if (rc) {
            brevon_request_put(ctx->request);
            return rc;
        }
        ctx->request->flags |= BREVON_RF_IOCTX_DONE;
        zmt_inflight_node_set(&ctx->request->inflight, w.first_lba, w.lbas);
        zmt_inflight_insert_and_issue(log, ctx->request);
        zmt_ioctx_wait(ctx);
        rc = ctx->request->status;
        brevon_request_put(ctx->request);
        return rc;
    };
    ASSERT_EQ(0, record_of_x());
    zmt_vbm_hold_trim(log);
    zmt_request_position at = {};
    brevon_get_last_append_position(ch, &at);
    const zmt_eb_layout &lay = log->eb_layout;
    ASSERT_LT(at.leb, log->chan_lebs);
    const u64 held_from =
        zmt_vbm_stamp(log->lebs[at.leb].sequence,
                      at.position > lay.leading_bytes ? (at.position - lay.leading_bytes) / lay.packet_stride : 0);
    ASSERT_EQ(0, write(200, 8, 3));
    for (u32 i = 200; i < 208; i++)
        gen[i] = 3;
    ASSERT_EQ(0, record_of_x());
    EXPECT_NE(0xFFFF, log->lebs[X].vbm_rec_leb);
    EXPECT_FALSE(zmt_vbm_stamp_before(held_from, log->lebs[X].vbm_committed))
        << "the record of LEB " << X << " was stamped past an append made while a trim was held";
    zmt_vbm_release_trim(log);
    verify_all();
    power_cut();
    attach();
    verify_all();
}

// A record's packets in a groomed LEB: the record the map holds has its
// LEB's bitmap written afresh, and a packet still marked valid that the map
// no longer points at (its record was unmapped) is dropped; neither fails
// the pass, and every sector keeps its data across a power cut.
TEST_F(GroomTrimCard, BitmapRecordPacketsAreRewrittenOrDroppedNotFailed) {
    enum kind { kLive, kUnmapped };
    static const struct {
        const char *name;
        kind k;
    } kCases[] = {{"the record the map holds", kLive}, {"a packet the map no longer points at", kUnmapped}};
    attach();
    zmt_log *log = &dev->data_log;
    zmt_groomer *g = log->gc->groomer;
    ASSERT_NE(nullptr, g);
    // Only the LEBs asked for are groomed.
    __atomic_store_n(&log->gc->info.idle_groom_rate, 0, __ATOMIC_SEQ_CST);
    u32 gen_no = 1;
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        // The described LEB: data in it, closed.
        const u16 X = log->append_leb;
        ASSERT_EQ(0, write(0, 64, ++gen_no));
        ASSERT_EQ(0, zmt_advance_append_point_sync(ch, &log->eb_layout, X, nullptr));
        const u16 H = log->append_leb;
        // Its record, written into H, which is closed behind it.
        zamtrel_ioctx *ctx = brevon_request_get(ch, 1);
        ASSERT_NE(nullptr, ctx);
        zmt_vbm_write w = {};
        w.ioctx = ctx;
        w.log = log;
        ASSERT_EQ(0, zmt_vbm_write_leb(log, &w, X));
        ctx->request->flags |= BREVON_RF_IOCTX_DONE;
        zmt_inflight_node_set(&ctx->request->inflight, w.first_lba, w.lbas);
        zmt_inflight_insert_and_issue(log, ctx->request);
        zmt_ioctx_wait(ctx);
        ASSERT_EQ(0, ctx->request->status);
        brevon_request_put(ctx->request);
        ASSERT_EQ(H, log->lebs[X].vbm_rec_leb);
        const u32 at = (log->lebs[X].vbm_rec_offset - log->eb_layout.leading_bytes) / log->eb_layout.packet_stride;
        ASSERT_EQ(0, write(64, 64, gen_no));
        ASSERT_EQ(0, zmt_advance_append_point_sync(ch, &log->eb_layout, H, nullptr));
        if (c.k == kUnmapped) {
            // The record unmapped while its packets in H kept their
            // validity, as a record whose completion raced with its LEB's
            // reclaim leaves them (the log may have written X's record
            // again meanwhile; that one goes too).
            ASSERT_EQ(0, zmt_vbm_record_invalidate(log, X));
            ASSERT_EQ(0, zmt_vbm_set_range(log, H, at, w.lbas));
        }
        if (c.k == kLive && log->lebs[X].vbm_rec_leb == H) {
            for (u32 k = 0; k < w.lbas; k++)
                ASSERT_TRUE(zmt_vbm_test(log, H, at + k)) << "record packet " << k;
        }
        for (u32 i = 0; i < 128; i++)
            gen[i] = gen_no;
        const u64 rewritten = g->bitmaps_rewritten, dropped = g->bitmaps_dropped;
        const u32 erased = log->erased_blocks;
        vmk::log_clear();
        ASSERT_EQ(0, zmt_gc_request_leb_groom(log, H));
        const u64 deadline = zamtrel_getmicrotime() + 120000000;
        while (__atomic_load_n(&log->erased_blocks, __ATOMIC_SEQ_CST) == erased &&
               !log_has("Groomer was unable to groom EB") && zamtrel_getmicrotime() < deadline)
            kzmt_msleep(10);
        EXPECT_FALSE(log_has("Groomer was unable to groom EB")) << host_log();
        EXPECT_NE(erased, log->erased_blocks) << "LEB " << H << " was not reclaimed: valid " << log->lebs[H].valid_packets
            << " proc " << log->lebs[H].process_state.state << " func " << log->lebs[H].functional_state.state << " groomer "
            << g->state.state << " eb " << g->eb << " X " << X << host_log();
        EXPECT_EQ(0u, log->gc->groom_failures);
        if (c.k == kUnmapped) {
            EXPECT_EQ(dropped + w.lbas, g->bitmaps_dropped);
            EXPECT_EQ(rewritten, g->bitmaps_rewritten);
        } else {
            // Written afresh by the groomer, unless the log's own schedule
            // of records wrote it again or the selector reclaimed X first.
            EXPECT_EQ(dropped, g->bitmaps_dropped);
            EXPECT_NE(H, log->lebs[X].vbm_rec_leb) << "rewritten " << g->bitmaps_rewritten - rewritten;
        }
        verify_all();
    }
    power_cut();
    attach();
    verify_all();
}

// A torn program can read clean with its second half erased. The packet
// that runs from the programmed half into the erased one was never
// acknowledged; the rebuild must not map it over the acknowledged data it
// was overwriting, on either road.
TEST_F(GroomCard, TornProgramLeavesTheAcknowledgedDataItOverwrote) {
    attach();
    const u32 n = 256;
    ASSERT_EQ(0, write(0, n, 1)) << host_log();
    // The next program is torn; the channel fails once the card is gone,
    // as the platform fails it.
    card::Card *card = slot->card.get();
    std::atomic<bool> stop{false};
    std::thread watcher([&, c = ch] {
        while (!stop && !card->data_path().powered_off)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        if (card->data_path().powered_off)
            brevon_fail_channel(c);
    });
    card->faults().power_cut_after(0, true);
    EXPECT_NE(0, write(0, n, 2));
    stop = true;
    watcher.join();
    ASSERT_TRUE(card->data_path().powered_off);
    // Rebuilt twice: with the torn LEB last in the log, and with a newer
    // LEB after it.
    for (u32 k = 0; k < 2; k++) {
        SCOPED_TRACE(k ? "a newer LEB after the torn one" : "the torn LEB last");
        power_cut();
        attach();
        std::vector<u8> got((size_t)n * 512);
        ASSERT_EQ(0, zmt_device_read_sync(dev, 0, n, got.data())) << host_log();
        for (u32 i = 0; i < n; i++) {
            const std::vector<u8> was = pattern(i, 1, 1), torn = pattern(i, 1, 2);
            const u8 *s = &got[(size_t)i * 512];
            EXPECT_TRUE(!std::memcmp(s, was.data(), 512) || !std::memcmp(s, torn.data(), 512)) << "sector " << i;
        }
        ASSERT_EQ(0, write(n, 64, 3)) << host_log();
    }
}

// The discard note of an atomic write cut short lets a rebuild step over
// that write's packets. A groom keeps it (written again) while the LEB it
// names still holds them on a format with atomic writes, and drops it
// otherwise; either way the note's LEB empties and is reclaimed instead of
// going to the failure policy.
TEST_F(GroomCard, DiscardNotesAreKeptOnlyWhileTheyMatterAndTheirLebEmpties) {
    struct Case {
        const char *name;
        bool atomic, live;
    };
    const Case cases[] = {{"a format without atomic writes", false, true},
                          {"naming an LEB that still holds the packets", true, true},
                          {"naming an LEB written again since", true, false}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        if (dev)
            detach();
        atomic = k.atomic;
        small_format();
        attach();
        zmt_log *log = &dev->data_log;
        ASSERT_EQ(0, write(0, 16, 1));
        const u16 X = log->append_leb;
        ASSERT_EQ(0, zmt_advance_append_point_sync(ch, &log->eb_layout, X, nullptr));
        zmt_discard_note n = {};
        zmt_packet_header_put(n.header, ZMT_OP_SYSTEM, ZMT_SYS_LBA_DISCARD_NOTE);
        n.count = 1;
        n.entry[0].sequence = log->lebs[X].sequence + (k.live ? 0 : 1);
        n.entry[0].last_packet = 3;
        n.entry[0].leb = X;
        // What decides between keeping and dropping: the note names X with
        // the sequence X carries.
        EXPECT_EQ(k.live ? 1 : 0, zmt_atomic_note_any_live(log, reinterpret_cast<const u8 *>(&n)));
        zmt_request_position out = {};
        ASSERT_EQ(0, zmt_append_note_sync(log, &n, sizeof n, 0, &out, nullptr, nullptr)) << host_log();
        const u16 Y = out.leb;
        ASSERT_NE(X, Y);
        ASSERT_EQ(0, zmt_vbm_set_range(log, Y, (out.position - log->eb_layout.leading_bytes) /
                                                   log->eb_layout.packet_stride, 1));
        vmk::log_clear();
        ASSERT_EQ(0, zmt_gc_request_leb_groom(log, Y));
        const std::string gave_up = "Groomer was unable to groom EB " + std::to_string(Y);
        const u64 deadline = zamtrel_getmicrotime() + 120000000;
        while (log->lebs[Y].functional_state.state != ZMT_LEB_FUNC_ERASED && !log_has(gave_up) &&
               zamtrel_getmicrotime() < deadline)
            kzmt_msleep(10);
        EXPECT_FALSE(log_has(gave_up)) << host_log();
        EXPECT_EQ((u32)ZMT_LEB_FUNC_ERASED, log->lebs[Y].functional_state.state) << host_log();
    }
}

// ---- failures --------------------------------------------------------------------------------

// Reads that fail uncorrectably on two pads (beyond what parity rebuilds).
void fail_reads(card_session &s, bool on) {
    s.slot->card->faults().set_read_bit_errors(0, 0, on ? 200 : 0);
    s.slot->card->faults().set_read_bit_errors(0, 1, on ? 200 : 0);
}

TEST_F(GroomCard, UnreadableLebIsRetriedThenHandedToTheFailurePolicy) {
    attach();
    zmt_log *log = &dev->data_log;
    ASSERT_EQ(0, write(0, 16, 1));
    // Close the LEB holding the data, then make every read of it fail.
    const u16 L = log->append_leb;
    ASSERT_EQ(0, zmt_advance_append_point_sync(ch, &log->eb_layout, L, nullptr));
    fail_reads(*this, true);
    ASSERT_EQ(0, zmt_gc_request_leb_groom(log, L));
    const std::string gave_up = "Groomer was unable to groom EB " + std::to_string(L) +
                                " after 4 retries (error -5): ";
    const u64 deadline = zamtrel_getmicrotime() + 120000000;
    while (!log_has(gave_up) && zamtrel_getmicrotime() < deadline)
        kzmt_msleep(10);
    fail_reads(*this, false);
    ASSERT_TRUE(log_has(gave_up)) << host_log();
    // Only the last pass, which reads packet by packet, tells each
    // unrecoverable packet: one line for every sector left behind.
    const std::string all = host_log();
    const size_t at = all.find(gave_up) + gave_up.size();
    const u32 ungroomed = (u32)std::strtoul(all.c_str() + at, nullptr, 10);
    const std::string uecc = "groomer is unable to recover data due to an uncorrectable ECC @ " + std::to_string(L) + "+";
    u32 told = 0;
    for (size_t k = all.find(uecc); k != std::string::npos; k = all.find(uecc, k + 1))
        told++;
    EXPECT_GT(ungroomed, 0u);
    EXPECT_EQ(ungroomed, told) << all;
    EXPECT_TRUE(log_has("To ensure data integrity, LBAs in the failed LEB (" + std::to_string(L) +
                        ") must be overwritten before reboot."));
    EXPECT_EQ((u32)ZMT_LEB_PROC_DATA_INTEGRITY_FAIL, log->lebs[L].process_state.state);
    EXPECT_EQ(1u, log->gc->groom_failures);
    // Nothing was lost: the data is still where it was.
    std::vector<u8> got(16 * 512);
    ASSERT_EQ(0, zmt_device_read_sync(dev, 0, 16, got.data()));
    EXPECT_EQ(pattern(0, 16, 1), got);
}

// A valid packet of a type no writer makes means the log is not what the
// driver wrote: the groomer fails the log instead of leaving it in place.
TEST_F(GroomCard, AValidPacketOfUnknownTypeFailsTheLog) {
    attach();
    zmt_log *log = &dev->data_log;
    ASSERT_EQ(0, write(0, 16, 1));
    const u8 rec[16] = {0x50, 0, 0, 0, 0x23, 0x01, 0, 0};
    zmt_request_position out = {};
    ASSERT_EQ(0, zmt_append_note_sync(log, rec, sizeof rec, 0, &out, nullptr, nullptr)) << host_log();
    const u16 L = out.leb;
    const u32 d = (out.position - log->eb_layout.leading_bytes) / log->eb_layout.packet_stride;
    ASSERT_EQ(0, zmt_vbm_set_range(log, L, d, 1));
    ASSERT_EQ(0, zmt_gc_request_leb_groom(log, L));
    const std::string gave_up = "Groomer was unable to groom EB " + std::to_string(L);
    const u64 deadline = zamtrel_getmicrotime() + 120000000;
    while (log->state.state != ZMT_LOG_UNRECOVERABLE_ERROR && !log_has(gave_up) && zamtrel_getmicrotime() < deadline)
        kzmt_msleep(10);
    EXPECT_EQ((u32)ZMT_LOG_UNRECOVERABLE_ERROR, log->state.state) << host_log();
    EXPECT_TRUE(log_has("Don't know how to handle opcode 0x50 on " + std::to_string(L) + ", " + std::to_string(d) +
                        ": "))
        << host_log();
}

TEST_F(GroomCard, FifthFailedLebReducesWritesAndNinthFailsTheDevice) {
    attach();
    zmt_log *log = &dev->data_log;
    std::vector<u16> lebs;
    for (u32 i = log->first_leb; i < (u32)log->first_leb + log->leb_count; i++)
        if (i != log->append_leb)
            lebs.push_back((u16)i);
    ASSERT_GE(lebs.size(), 3u);
    for (u32 k = 0; k < 9; k++) {
        // An LEB may fail again once it was put back for another pass.
        const u16 L = lebs[k % lebs.size()];
        ASSERT_TRUE(zmt_leb_proc_transition(L, log, ZMT_LEB_PROC_GROOM, 2, ZMT_LEB_PROC_NORMAL,
                                            ZMT_LEB_PROC_DATA_INTEGRITY_FAIL));
        vmk::log_clear();
        zmt_gc_groom_failed(log, L);
        const bool reduced = log_has("Too many LEBs avoiding groom. Turning on write retardation. (writes will be slow)");
        const bool failed = log_has("failing device due too many groom failures.");
        EXPECT_EQ(k + 1 >= 5 && k + 1 < 9, reduced) << "failure " << k + 1;
        EXPECT_EQ(k + 1 >= 5 && k + 1 < 9, log_has("Rewrite all bad sectors to remove this limitation."));
        EXPECT_EQ(k + 1 == 9, failed) << "failure " << k + 1;
        EXPECT_EQ(k + 1 < 9, log_has("must be overwritten before reboot."));
        if (k + 1 < 9) {
            EXPECT_EQ((u32)(k + 1 >= 5 ? ZMT_WRITE_MODE_REDUCED : ZMT_WRITE_MODE_NORMAL), dev->write_mode)
                << "failure " << k + 1;
        } else {
            // The failed channel reaches the device from the channel worker,
            // which fails it. When that worker finds the log still running it
            // fails the log too, which first switches the device to read
            // only; otherwise the reduced mode stays. Either way the device
            // ends failed.
            for (int i = 0; i < 60000 && zmt_device_state(dev) != ZMT_DEV_UNRECOVERABLE_ERROR; i++)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            EXPECT_EQ(ZMT_DEV_UNRECOVERABLE_ERROR, zmt_device_state(dev)) << host_log();
            EXPECT_TRUE(dev->write_mode == (u32)ZMT_WRITE_MODE_REDUCED || dev->write_mode == (u32)ZMT_WRITE_MODE_READ_ONLY)
                << dev->write_mode;
        }
        EXPECT_EQ((u32)ZMT_LEB_PROC_DATA_INTEGRITY_FAIL, log->lebs[L].process_state.state);
    }
    EXPECT_EQ((u32)ZMT_LOG_UNRECOVERABLE_ERROR, log->state.state);
    EXPECT_NE(0, write(0, 8, 1));
}

// A copy or read whose scatter list does not wholly hold its bytes is never
// submitted: the pass ends there, the LEB keeps its data and a later pass
// empties it.
TEST_F(GroomCard, AFailedListMapAbortsThePassAndSubmitsNothing) {
    attach();
    zmt_log *log = &dev->data_log;
    zmt_groomer *g = log->gc->groomer;
    ASSERT_NE(nullptr, g);
    // Copies and reads both map the ring: a read takes at most one media
    // page, the copy of the LEB's run of 64 sectors takes them all at once.
    const u32 copy_bytes = ch->geom.page_size + 1;
    ASSERT_GT(64 * log->eb_layout.packet_stride, copy_bytes);
    const struct {
        const char *what;
        u32 min_bytes;      // fills of the ring that fail
        const char *line;   // besides "sgl map failed"
    } cases[] = {
        {"a copy's list", copy_bytes, ": sgl map failed: "},
        {"a read's list", 0, ": zmt_groomer_map_slots failed"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        vmk::log_clear();
        // This small card wants grooming all the time: nothing grooms the LEB
        // before the list's fault is armed.
        zmt_gc_pause_grooming(log->gc);
        ASSERT_EQ(0, write(0, 64, 1));
        const u16 L = (u16)zmt_log_addr_leb(log, addr_of(0));
        ASSERT_EQ(0, zmt_advance_append_point_sync(ch, &log->eb_layout, L, nullptr));
        const u32 valid = log->lebs[L].valid_packets;
        const u64 copied = log->groom_data_copied, issued = g->writes_issued;
        ASSERT_GT(valid, 0u);
        // Every such list takes one page piece, then fills up.
        kzmt_sgl_inject_fill_failures(g->ring, g->ring_bytes, ~0u, c.min_bytes);
        zmt_gc_resume_grooming(log->gc);
        ASSERT_EQ(0, zmt_gc_request_leb_groom(log, L));
        const u64 deadline = zamtrel_getmicrotime() + 60000000;
        while (!log_has("groomer aborting") && zamtrel_getmicrotime() < deadline)
            kzmt_msleep(10);
        zmt_gc_pause_grooming(log->gc);
        kzmt_sgl_inject_fill_failures(nullptr, 0, 0);
        ASSERT_TRUE(log_has("groomer aborting")) << host_log();
        EXPECT_TRUE(log_has(": sgl map failed: ")) << host_log();
        EXPECT_TRUE(log_has(c.line)) << host_log();
        // The data stays where it was. The first LEB holds no EB note, so
        // nothing at all leaves it; a later one may have rewritten the EB
        // notes it held.
        for (u64 lba = 0; lba < 64; lba++)
            ASSERT_EQ(L, zmt_log_addr_leb(log, addr_of(lba))) << "sector " << lba;
        if (&c == &cases[0]) {
            EXPECT_EQ(valid, log->lebs[L].valid_packets);
        }
        EXPECT_EQ(copied, log->groom_data_copied);
        EXPECT_EQ(issued, g->writes_issued);
        std::vector<u8> got(64 * 512);
        ASSERT_EQ(0, zmt_device_read_sync(dev, 0, 64, got.data()));
        EXPECT_EQ(pattern(0, 64, 1), got);
        // With the list whole again the LEB empties.
        zmt_gc_resume_grooming(log->gc);
        ASSERT_EQ(0, zmt_gc_request_leb_groom(log, L));
        const u64 deadline2 = zamtrel_getmicrotime() + 60000000;
        while (log->lebs[L].valid_packets && zamtrel_getmicrotime() < deadline2)
            kzmt_msleep(10);
        EXPECT_EQ(0u, log->lebs[L].valid_packets) << host_log();
        ASSERT_EQ(0, zmt_device_read_sync(dev, 0, 64, got.data()));
        EXPECT_EQ(pattern(0, 64, 1), got);
    }
}

// A groomer or selector thread that cannot be created fails the gc record's
// run and leaves nothing registered, so a later stop has nothing to wait for.
TEST_F(GroomCard, AGroomThreadThatCannotStartFailsTheRunAndUnwinds) {
    attach();
    zmt_log *log = &dev->data_log;
    zmt_gc_control *gc = log->gc;
    zmt_gc_stop(log);
    const struct {
        const char *thread;
        unsigned skip;   // creations that succeed first: the groomer's comes first
    } cases[] = {{"groomer", 0}, {"selector", 1}};
    auto running = [] {
        u32 n = 0;
        for (const std::string &t : vmk::kthread_names())
            n += t.find("-groom0") != std::string::npos || t.find("-gselect") != std::string::npos;
        return n;
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.thread);
        ASSERT_TRUE(zmt_transition_state(&gc->state, ZMT_GCS_INIT, 1, ZMT_GCS_NONE));
        vmk::kthread_fail_next_create(-ENOMEM, 1, c.skip);
        EXPECT_EQ(-ENOMEM, zmt_gc_run(log));
        vmk::kthread_fail_next_create(0, 0);
        ASSERT_EQ(nullptr, gc->groomer);
        ASSERT_EQ(nullptr, gc->selector);
        for (int i = 0; i < 60000 && running(); i++)
            kzmt_msleep(1);
        EXPECT_EQ(0u, running());
        zmt_gc_stop(log);
        EXPECT_EQ((u32)ZMT_GCS_NONE, gc->state.state);
    }
    // Started again, the device grooms and detaches as ever.
    ASSERT_TRUE(zmt_transition_state(&gc->state, ZMT_GCS_INIT, 1, ZMT_GCS_NONE));
    ASSERT_EQ(0, zmt_gc_run(log));
    ASSERT_NE(nullptr, gc->groomer);
    ASSERT_EQ(0, write(0, 16, 1));
    std::vector<u8> got(16 * 512);
    ASSERT_EQ(0, zmt_device_read_sync(dev, 0, 16, got.data()));
    EXPECT_EQ(pattern(0, 16, 1), got);
}

// The dump of an idle groomer after a groom: its LEB, phase, buffer, the
// pass's counts and the requests' totals.
TEST_F(GroomCard, DumpShowsTheGroomersStateAndTotals) {
    attach();
    zmt_log *log = &dev->data_log;
    zmt_gc_pause_grooming(log->gc);
    ASSERT_EQ(0, write(0, 64, 1));
    ASSERT_EQ(0, write(0, 16, 2));   // the first 16 go stale
    const u16 L = (u16)zmt_log_addr_leb(log, addr_of(16));
    ASSERT_EQ(0, zmt_advance_append_point_sync(ch, &log->eb_layout, L, nullptr));
    zmt_gc_resume_grooming(log->gc);
    ASSERT_EQ(0, zmt_gc_request_leb_groom(log, L));
    zmt_groomer *g = log->gc->groomer;
    const u64 deadline = zamtrel_getmicrotime() + 60000000;
    while ((log->lebs[L].valid_packets || __atomic_load_n(&g->eb, __ATOMIC_SEQ_CST) != 0xFFFF) &&
           zamtrel_getmicrotime() < deadline)
        kzmt_msleep(10);
    ASSERT_EQ(0u, log->lebs[L].valid_packets) << host_log();
    zmt_gc_pause_grooming(log->gc);
    vmk::log_clear();
    zmt_groomer_dump(g);
    EXPECT_GT(g->writes_issued, 0u);
    const std::string issued = std::to_string(g->writes_issued);
    EXPECT_TRUE(log_has("eb: 65535 command_error: 0")) << host_log();
    EXPECT_TRUE(log_has("state: " + std::to_string((int)ZMT_GROOM_EB_DONE)));
    EXPECT_TRUE(log_has("slots: " + std::to_string(g->slots) + " next_read_slot: 0"));
    EXPECT_TRUE(log_has("slots started: " + std::to_string(g->slots_started) +
                        " slots finished: " + std::to_string(g->slots_finished)))
        << host_log();
    EXPECT_TRUE(log_has("aborting: 0"));
    EXPECT_TRUE(log_has("writes_issued: " + issued + " writes_completed: " + issued));
    EXPECT_FALSE(log_has("write 0x"));
}

// The groomer reads an LEB a media page at a time into its ring: a page
// whose valid packets are not one run is read by one masked read, unless
// "max-vbm-ranges" is 1, when every run is a read of its own. Packets that
// straddle two pages are read in two parts, also across a ring too small
// for the LEB ("groom-buffer-size" at its minimum), and every sector keeps
// its newest data.
TEST_F(GroomCard, ReadsTakeAPageEachMaskedWhereItsValidPacketsAreNotOneRun) {
    attach();
    zmt_log *log = &dev->data_log;
    zmt_groomer *g = log->gc->groomer;
    ASSERT_NE(nullptr, g);
    const u32 min_kib = ch->geom.page_size / 1024 * 3;
    const struct {
        const char *what;
        u32 ranges, buffer_kib;
        bool masked;
    } cases[] = {
        {"runs of a page in one read", 100, 0, true},
        {"every run its own read", 1, 0, false},
        {"a ring of three pages", 100, min_kib, true},
    };
    u64 base = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        zmt_gc_pause_grooming(log->gc);
        __atomic_store_n(&log->gc->info.max_vbm_ranges, c.ranges, __ATOMIC_SEQ_CST);
        __atomic_store_n(&log->gc->info.buffer_size, c.buffer_kib ? c.buffer_kib : zmt_groomer_buffer_max_kib(log),
                         __ATOMIC_SEQ_CST);
        // 400 packets, then every other sector again: the first 400 alternate
        // valid and stale.
        ASSERT_EQ(0, write(base, 400, 1));
        for (u64 s = base; s < base + 400; s += 2)
            ASSERT_EQ(0, write(s, 1, 2));
        const u16 L = (u16)zmt_log_addr_leb(log, addr_of(base + 1));
        ASSERT_EQ(0, zmt_advance_append_point_sync(ch, &log->eb_layout, L, nullptr));
        u32 runs = 0;
        for (u32 p = 0; p < zmt_log_leb_packets(log, L); p++)
            runs += zmt_vbm_test(log, L, p) && (p == 0 || !zmt_vbm_test(log, L, p - 1));
        const u64 reads = g->reads_issued, masked = g->masked_reads;
        zmt_gc_resume_grooming(log->gc);
        ASSERT_EQ(0, zmt_gc_request_leb_groom(log, L));
        const u64 deadline = zamtrel_getmicrotime() + 60000000;
        while (log->lebs[L].valid_packets && zamtrel_getmicrotime() < deadline)
            kzmt_msleep(10);
        ASSERT_EQ(0u, log->lebs[L].valid_packets) << host_log();
        EXPECT_FALSE(log_has("groomer aborting")) << host_log();
        const u64 r = g->reads_issued - reads, m = g->masked_reads - masked;
        if (c.masked) {
            EXPECT_GT(m, 0u);
            EXPECT_LT(r, runs);
        } else {
            EXPECT_EQ(0u, m);
            EXPECT_GE(r, runs);
        }
        std::vector<u8> got(400 * 512);
        ASSERT_EQ(0, zmt_device_read_sync(dev, base, 400, got.data()));
        for (u32 i = 0; i < 400; i++)
            ASSERT_EQ(0, std::memcmp(pattern(base + i, 1, i % 2 ? 1 : 2).data(), &got[(size_t)i * 512], 512))
                << "sector " << base + i;
        base += 1000;
    }
}

// Waits (as a failure bound only) until the LEB holds no valid packet, and
// then until it has been erased since erases0.
#define WAIT_EMPTIED_AND_ERASED(L, erases0)                                                                      \
    do {                                                                                                         \
        const u64 deadline_ = zamtrel_getmicrotime() + 60000000;                                                 \
        while ((log->lebs[L].valid_packets || __atomic_load_n(&ch->leb_info[L].erase_count, __ATOMIC_SEQ_CST) == \
                                                  (erases0)) &&                                                  \
               zamtrel_getmicrotime() < deadline_)                                                               \
            kzmt_msleep(10);                                                                                     \
        ASSERT_EQ(0u, log->lebs[L].valid_packets) << host_log();                                                 \
        ASSERT_NE((erases0), __atomic_load_n(&ch->leb_info[L].erase_count, __ATOMIC_SEQ_CST)) << host_log();     \
    } while (0)

// Copies are raw-packet appends straight from the ring, several runs to an
// append, also across a ring that the LEB fills several times over (with
// packets split across pages carried over to the next fill). The channel
// notes every run in the LEB's index lists: after the originals are erased,
// a rebuild finds every copy.
TEST_F(GroomCard, CopiesCarryManyRunsStraightFromTheRingAndARebuildFindsThem) {
    const u32 min_kib = ch->geom.page_size / 1024 * 3;
    const struct {
        const char *what;
        u32 buffer_kib;     // 0: the largest
    } cases[] = {{"the whole ring", 0}, {"a ring of three pages", min_kib}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The row before ends with a power cut, which a running groomer
        // answers with "groomer aborting": each row reads only its own log.
        vmk::log_clear();
        // Each row on a fresh format: the writes below go in with grooming
        // paused.
        if (&c != &cases[0])
            small_format();
        attach();
        const u64 base = 0;
        zmt_log *log = &dev->data_log;
        zmt_groomer *g = log->gc->groomer;
        ASSERT_NE(nullptr, g);
        zmt_gc_pause_grooming(log->gc);
        __atomic_store_n(&log->gc->info.buffer_size, c.buffer_kib ? c.buffer_kib : zmt_groomer_buffer_max_kib(log),
                         __ATOMIC_SEQ_CST);
        // 400 packets, then every other one again: 200 runs of one packet.
        ASSERT_EQ(0, write(base, 400, 1));
        for (u64 s = base; s < base + 400; s += 2)
            ASSERT_EQ(0, write(s, 1, 2));
        const u16 L = (u16)zmt_log_addr_leb(log, addr_of(base + 1));
        ASSERT_EQ(0, zmt_advance_append_point_sync(ch, &log->eb_layout, L, nullptr));
        u32 runs = 0;
        for (u32 p = 0; p < zmt_log_leb_packets(log, L); p++)
            runs += zmt_vbm_test(log, L, p) && (p == 0 || !zmt_vbm_test(log, L, p - 1));
        const u64 writes = g->writes_issued, written = g->runs_written;
        const u32 erases0 = __atomic_load_n(&ch->leb_info[L].erase_count, __ATOMIC_SEQ_CST);
        zmt_gc_resume_grooming(log->gc);
        ASSERT_EQ(0, zmt_gc_request_leb_groom(log, L));
        WAIT_EMPTIED_AND_ERASED(L, erases0);
        EXPECT_FALSE(log_has("groomer aborting")) << host_log();
        EXPECT_GE(g->runs_written - written, runs);
        EXPECT_LT(g->writes_issued - writes, (g->runs_written - written) / 2) << "runs did not share appends";
        // The copies' LEB is filled to its end, which writes its footer and
        // index lists: a rebuild reads them rather than the LEB.
        const u16 C = (u16)zmt_log_addr_leb(log, addr_of(base + 1));
        for (u64 f = 2000; __atomic_load_n(&log->append_leb, __ATOMIC_SEQ_CST) == C; f += 64) {
            ASSERT_LT(f, kSmallSectors - 64);
            ASSERT_EQ(0, write(f, 64, 9)) << host_log();
        }
        ASSERT_EQ(0, zmt_barrier_sync(log, 0x8));
        for (int k = 0; k < 2; k++) {
            SCOPED_TRACE(k ? "after a rebuild" : "as groomed");
            if (k) {
                power_cut();
                attach();
            }
            std::vector<u8> got(400 * 512);
            ASSERT_EQ(0, zmt_device_read_sync(dev, base, 400, got.data())) << host_log();
            for (u32 i = 0; i < 400; i++)
                ASSERT_EQ(0, std::memcmp(pattern(base + i, 1, i % 2 ? 1 : 2).data(), &got[(size_t)i * 512], 512))
                    << "sector " << base + i;
        }
        detach();
    }
}

// A copy's append that cannot be built in the middle of a pass (its list
// does not take the ring's bytes) is not submitted: the appends before it
// complete and move their runs, its runs and the rest stay mapped where
// they were, and a later pass moves them. No sector ever reads older data.
TEST_F(GroomCard, AFailedAppendInTheMiddleOfAPassLeavesItsRunsAndTheEarlierOnesMove) {
    attach();
    zmt_log *log = &dev->data_log;
    zmt_groomer *g = log->gc->groomer;
    ASSERT_NE(nullptr, g);
    zmt_gc_pause_grooming(log->gc);
    // 400 packets, then every other one again: 400 runs of one packet
    // (the rewritten ones too), more than one append takes (128).
    ASSERT_EQ(0, write(0, 400, 1));
    for (u64 s = 0; s < 400; s += 2)
        ASSERT_EQ(0, write(s, 1, 2));
    const u16 L = (u16)zmt_log_addr_leb(log, addr_of(1));
    ASSERT_EQ(0, zmt_advance_append_point_sync(ch, &log->eb_layout, L, nullptr));
    const u32 valid = log->lebs[L].valid_packets;
    u32 runs = 0;
    for (u32 p = 0; p < zmt_log_leb_packets(log, L); p++)
        runs += zmt_vbm_test(log, L, p) && (p == 0 || !zmt_vbm_test(log, L, p - 1));
    ASSERT_GT(runs, 128u);
    const u64 writes = g->writes_issued, copied = log->groom_data_copied;
    vmk::log_clear();
    // Reads take a page at most. The first append whose piece of ring bytes
    // is longer maps, none after it does (nor in a pass that comes again).
    kzmt_sgl_inject_fill_failures(g->ring, g->ring_bytes, ~0u, ch->geom.page_size + 1, 1);
    zmt_gc_resume_grooming(log->gc);
    ASSERT_EQ(0, zmt_gc_request_leb_groom(log, L));
    const u64 deadline = zamtrel_getmicrotime() + 40000000;
    while (!log_has("groomer aborting") && zamtrel_getmicrotime() < deadline)
        kzmt_msleep(10);
    zmt_gc_pause_grooming(log->gc);
    kzmt_sgl_inject_fill_failures(nullptr, 0, 0);
    ASSERT_TRUE(log_has("groomer aborting")) << host_log();
    EXPECT_TRUE(log_has(": sgl map failed: ")) << host_log();
    EXPECT_GT(g->writes_issued, writes);
    // The runs of the appends before it left, the rest did not; only what
    // left was written.
    u32 left = 0, stayed = 0;
    for (u64 s = 0; s < 400; s++)
        (zmt_log_addr_leb(log, addr_of(s)) == L ? stayed : left)++;
    EXPECT_GT(left, 0u);
    EXPECT_GT(stayed, 0u);
    EXPECT_EQ(copied + (u64)left * log->eb_layout.packet_bytes, log->groom_data_copied);
    EXPECT_LT(log->lebs[L].valid_packets, valid);
    std::vector<u8> got(400 * 512);
    ASSERT_EQ(0, zmt_device_read_sync(dev, 0, 400, got.data()));
    for (u32 i = 0; i < 400; i++)
        ASSERT_EQ(0, std::memcmp(pattern(i, 1, i % 2 ? 1 : 2).data(), &got[(size_t)i * 512], 512)) << "sector " << i;
    // A later pass moves the rest.
    zmt_gc_resume_grooming(log->gc);
    ASSERT_EQ(0, zmt_gc_request_leb_groom(log, L));
    const u64 deadline2 = zamtrel_getmicrotime() + 40000000;
    while (log->lebs[L].valid_packets && zamtrel_getmicrotime() < deadline2)
        kzmt_msleep(10);
    EXPECT_EQ(0u, log->lebs[L].valid_packets) << host_log();
    ASSERT_EQ(0, zmt_device_read_sync(dev, 0, 400, got.data()));
    for (u32 i = 0; i < 400; i++)
        ASSERT_EQ(0, std::memcmp(pattern(i, 1, i % 2 ? 1 : 2).data(), &got[(size_t)i * 512], 512)) << "sector " << i;
}

// A copy whose pages lose their data is a failed write: the map stays on
// the originals, which stay valid in their LEB, and the failure is told.
TEST_F(GroomCard, CopiesWhosePagesAreLostLeaveTheMapOnTheOriginals) {
    attach();
    zmt_log *log = &dev->data_log;
    zmt_groomer *g = log->gc->groomer;
    ASSERT_NE(nullptr, g);
    zmt_gc_pause_grooming(log->gc);
    ASSERT_EQ(0, write(0, 256, 1));
    const u16 L = (u16)zmt_log_addr_leb(log, addr_of(0));
    ASSERT_EQ(0, zmt_advance_append_point_sync(ch, &log->eb_layout, L, nullptr));
    ASSERT_EQ(0, zmt_barrier_sync(log, 0x8));
    const u64 moved = g->packets_moved;
    card::Faults &f = slot->card->faults();
    // More pads than parity can rebuild.
    f.set_program_fail(0, 1, true);
    f.set_program_fail(0, 2, true);
    vmk::log_clear();
    zmt_gc_resume_grooming(log->gc);
    ASSERT_EQ(0, zmt_gc_request_leb_groom(log, L));
    const u64 deadline = zamtrel_getmicrotime() + 60000000;
    while (!log_has("groomer is unable to write data") && !log_has("groomer failed to insert barrier") &&
           zamtrel_getmicrotime() < deadline)
        kzmt_msleep(10);
    zmt_gc_pause_grooming(log->gc);
    f.set_program_fail(0, 1, false);
    f.set_program_fail(0, 2, false);
    EXPECT_TRUE(log_has("groomer is unable to write data due to -EIO")) << host_log();
    EXPECT_EQ(moved, g->packets_moved);
    for (u64 lba = 0; lba < 256; lba++)
        ASSERT_EQ(L, zmt_log_addr_leb(log, addr_of(lba))) << "sector " << lba;
}

// A host writer overwrites scattered sectors while the groomer copies the
// LEBs that hold them, over and over: a copy never maps a sector back to
// older data, neither at once (each write reads back as written) nor after
// a rebuild (a copy never lands in the log after a newer write of its
// sectors).
TEST_F(GroomCard, HostWritesRacingCopiesOfTheirSectorsAlwaysStayNewest) {
    attach();
    zmt_log *log = &dev->data_log;
    constexpr u32 kRounds = 1000, kSectors = 12;
    std::vector<u32> newest(kSectors, 0);
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::thread writer([&] {
        std::vector<u8> buf(512), got(512);
        for (u32 r = 1; r <= kRounds && !bad; r++) {
            for (u32 k = 0; k < kSectors; k++) {
                // Scattered sectors: each packet is a run of its own.
                const u64 lba = (u64)((k * 7) % kSectors) * 97;
                fill(buf.data(), lba, r);
                if (zmt_device_write_sync(dev, lba, 1, buf.data()) != 0 ||
                    zmt_device_read_sync(dev, lba, 1, got.data()) != 0 || got != buf) {
                    bad++;
                    ADD_FAILURE() << "sector " << lba << " round " << r << " read "
                                  << shows(got.data(), lba, r + 1);
                    break;
                }
                newest[(k * 7) % kSectors] = r;
            }
        }
        done = true;
    });
    // Keep asking for the LEB that holds the writer's sectors to be groomed.
    u32 asked = 0;
    while (!done) {
        const u64 a = addr_of(0);
        if (a >= 16 && zmt_gc_request_leb_groom(log, (u16)zmt_log_addr_leb(log, a)) == 0)
            asked++;
        kzmt_msleep(2);
    }
    writer.join();
    ASSERT_EQ(0, bad.load()) << host_log();
    EXPECT_GT(asked, 0u);
    ASSERT_EQ(0, zmt_barrier_sync(log, 0x8));
    for (int k = 0; k < 2; k++) {
        SCOPED_TRACE(k ? "after a rebuild" : "as written");
        if (k) {
            power_cut();
            attach();
        }
        std::vector<u8> got(512);
        for (u32 i = 0; i < kSectors; i++) {
            const u64 lba = (u64)i * 97;
            ASSERT_EQ(0, zmt_device_read_sync(dev, lba, 1, got.data())) << host_log();
            EXPECT_EQ(pattern(lba, 1, newest[i]), got) << "sector " << lba << " read "
                                                        << shows(got.data(), lba, newest[i] + 1);
        }
    }
}

// Host reads share the map with each other while writers, trims and
// grooms change it. Each sector has one writer, which stamps every write
// with its generation and counts a trim as a generation of zeros; a read
// must return a generation no older than the newest acknowledged before it
// began and no newer than the newest begun before it ended.
TEST_F(GroomCard, ConcurrentReadsSeeTheNewestAcknowledgedDataWhileWritesTrimsAndGroomsChangeTheMap) {
    attach();
    zmt_log *log = &dev->data_log;
    constexpr u32 kWriters = 2, kReaders = 4, kPerWriter = 200, kRounds = 2000, kSectors = kWriters * kPerWriter;
    // Scattered sectors, each a run of its own: the map has many leaves.
    auto lba_of = [](u32 s) { return (u64)s * 29; };
    struct Sector {
        std::atomic<u32> acked{0}, begun{0};
        std::vector<u8> trim = std::vector<u8>(kRounds + 2, 0);   // generation g was a trim
    };
    std::vector<Sector> sec(kSectors);
    auto stamp = [](u8 *p, u64 lba, u32 g) {
        std::memcpy(p, &lba, 8);
        std::memcpy(p + 8, &g, 4);
        for (u32 i = 12; i < 512; i++)
            p[i] = (u8)(lba * 13 + g * 7 + i);
    };
    // Generation 1 of every sector is a write, before any reader starts.
    for (u32 s = 0; s < kSectors; s++) {
        std::vector<u8> b(512);
        stamp(b.data(), lba_of(s), 1);
        ASSERT_EQ(0, zmt_device_write_sync(dev, lba_of(s), 1, b.data()));
        sec[s].acked = sec[s].begun = 1;
    }
    std::atomic<int> bad{0};
    std::atomic<u32> writers_left{kWriters};
    std::atomic<u64> reads{0};
    std::vector<std::thread> ts;
    for (u32 w = 0; w < kWriters; w++)
        ts.emplace_back([&, w] {
            std::mt19937 rng(31 + w);
            std::vector<u8> b(512);
            for (u32 r = 0; r < kRounds && !bad; r++) {
                Sector &x = sec[w * kPerWriter + rng() % kPerWriter];
                const u32 s = (u32)(&x - &sec[0]);
                const u32 g = x.begun + 1;
                const bool trim = rng() % 8 == 0;
                x.trim[g] = trim;
                x.begun = g;
                int rc = trim ? zmt_device_trim(dev, nullptr, lba_of(s), 1, nullptr, nullptr, 1)
                              : (stamp(b.data(), lba_of(s), g), zmt_device_write_sync(dev, lba_of(s), 1, b.data()));
                if (rc != 0) {
                    bad++;
                    ADD_FAILURE() << (trim ? "trim" : "write") << " of sector " << lba_of(s) << ": " << rc;
                    break;
                }
                x.acked = g;
            }
            writers_left--;
        });
    for (u32 t = 0; t < kReaders; t++)
        ts.emplace_back([&, t] {
            std::mt19937 rng(77 + t);
            std::vector<u8> got(512);
            static const u8 zero[512] = {};
            while (writers_left && !bad) {
                const u32 s = rng() % kSectors;
                Sector &x = sec[s];
                const u32 lo = x.acked;
                if (zmt_device_read_sync(dev, lba_of(s), 1, got.data()) != 0) {
                    bad++;
                    ADD_FAILURE() << "read of sector " << lba_of(s) << " failed";
                    break;
                }
                const u32 hi = x.begun;
                reads++;
                bool ok = false;
                if (!std::memcmp(got.data(), zero, 512)) {
                    for (u32 g = lo; g <= hi && !ok; g++)
                        ok = x.trim[g];
                } else {
                    u64 l = 0;
                    u32 g = 0;
                    std::memcpy(&l, got.data(), 8);
                    std::memcpy(&g, got.data() + 8, 4);
                    std::vector<u8> want(512);
                    if (g >= lo && g <= hi && g <= kRounds + 1) {
                        stamp(want.data(), lba_of(s), g);
                        ok = !x.trim[g] && want == got;
                    }
                }
                if (!ok) {
                    bad++;
                    ADD_FAILURE() << "sector " << lba_of(s) << " read outside generations " << lo << " to " << hi;
                    break;
                }
            }
        });
    // Keep asking for the LEBs that hold the sectors to be groomed.
    u32 asked = 0;
    while (writers_left && !bad) {
        for (u32 s = 0; s < kSectors; s += 37) {
            const u64 a = addr_of(lba_of(s));
            if (a >= 16 && zmt_gc_request_leb_groom(log, (u16)zmt_log_addr_leb(log, a)) == 0)
                asked++;
        }
        kzmt_msleep(2);
    }
    for (auto &t : ts)
        t.join();
    ASSERT_EQ(0, bad.load()) << host_log();
    EXPECT_GT(asked, 0u);
    EXPECT_GT(reads.load(), 0u);
}

// The packet classes: user data, the two system ranges that form runs, the
// bitmap records, and everything else (notes, other system sectors,
// unknown types).
TEST(GroomClasses, APacketTakesTheFirstClassThatHoldsIt) {
    const struct {
        u8 type;
        u64 lba;
        u32 entry;
    } cases[] = {
        {0x90, 0, ZMT_GROOM_CLASS_USER},
        {0x9F, 0x0000FFFFFFFFFFFFull, ZMT_GROOM_CLASS_USER},
        {0x90, 0x0001000000000000ull, ZMT_GROOM_CLASS_OTHER},
        {0xA0, 0x00FFFFFFFFF70000ull, ZMT_GROOM_CLASS_PARAMS},
        {0xA3, 0x00FFFFFFFFF8FFFFull, ZMT_GROOM_CLASS_PARAMS},
        {0xA0, 0x00FFFFFFFFF90000ull, ZMT_GROOM_CLASS_OTHER},
        {0xA0, 0x00FFFFFFFAF5C000ull, ZMT_GROOM_CLASS_SYSTEM},
        {0xA0, 0x00FFFFFFFAF5BFFFull, ZMT_GROOM_CLASS_OTHER},
        {0xA0, 0x00FFFFFFFEF70000ull, ZMT_GROOM_CLASS_BITMAP},
        {0xA0, 0x00FFFFFFFFF6FFFFull, ZMT_GROOM_CLASS_BITMAP},
        {0x90, 0x00FFFFFFFEF70000ull, ZMT_GROOM_CLASS_OTHER},
        {0xA0, 0x00FFFFFFFFFF79E0ull, ZMT_GROOM_CLASS_OTHER},  // a trim note
        {0x50, 5, ZMT_GROOM_CLASS_OTHER},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.entry, zmt_groom_classify(c.type, c.lba)) << std::hex << (int)c.type << " " << c.lba;
    EXPECT_EQ(0x87, zmt_groom_class_entry(ZMT_GROOM_CLASS_USER)->flags);
    EXPECT_EQ(0x05, zmt_groom_class_entry(ZMT_GROOM_CLASS_BITMAP)->flags);
    EXPECT_EQ(0, zmt_groom_class_entry(ZMT_GROOM_CLASS_OTHER)->flags & ZMT_GROOM_CLASS_RUNS);
}

TEST_F(GroomCard, EmptiedFailedLebsReturnAndLiftTheReducedWriteMode) {
    attach();
    zmt_log *log = &dev->data_log;
    std::vector<u16> lebs;
    for (u32 i = log->first_leb; i < (u32)log->first_leb + log->leb_count && lebs.size() < 5; i++)
        if (i != log->append_leb && log->lebs[i].valid_packets == 0)
            lebs.push_back((u16)i);
    ASSERT_EQ(5u, lebs.size());
    for (u16 L : lebs) {
        ASSERT_TRUE(zmt_leb_proc_transition(L, log, ZMT_LEB_PROC_GROOM, 1, ZMT_LEB_PROC_NORMAL));
        zmt_gc_groom_failed(log, L);
    }
    ASSERT_EQ((u32)ZMT_WRITE_MODE_REDUCED, dev->write_mode);
    zmt_gselect_pick_best(log->gc);
    for (u16 L : lebs) {
        EXPECT_EQ((u32)ZMT_LEB_PROC_NORMAL, log->lebs[L].process_state.state);
        EXPECT_TRUE(log_has("EB " + std::to_string(L) + " emptied of failed data"));
    }
    EXPECT_EQ(0u, log->gc->groom_failures);
    EXPECT_EQ((u32)ZMT_WRITE_MODE_NORMAL, dev->write_mode);
    EXPECT_TRUE(log_has("removing write throttling due to data integrity failure."));
}

// The groomer's map move at a copy's completion: only the sectors that still
// map to the packets read move; a sector rewritten meanwhile keeps its new
// mapping.
TEST_F(GroomCard, MapMovesOnlySectorsThatStillPointAtTheOriginal) {
    attach();
    ASSERT_EQ(0, write(100, 16, 1));
    const u64 a0 = addr_of(100);
    ASSERT_GE(a0, 16u);
    ASSERT_EQ(0, write(104, 4, 2));   // newer data for 104..107
    const u64 newer = addr_of(104);
    ASSERT_NE(zmt_log_addr_advance(&dev->data_log, a0, 4), newer);
    // Move 100..115 from a0 to where 200 lies (an address the map can hold).
    ASSERT_EQ(0, write(200, 16, 3));
    const u64 to = addr_of(200);
    u64 moved = 0;
    ASSERT_EQ(0, zmt_mdtree_move(dev->mdtree, 100, 16, a0, to, &moved, nullptr, nullptr));
    EXPECT_EQ(12u, moved);
    EXPECT_EQ(to, addr_of(100));
    EXPECT_EQ(newer, addr_of(104));
    EXPECT_EQ(newer + 3, addr_of(107));
    EXPECT_EQ(zmt_log_addr_advance(&dev->data_log, to, 8), addr_of(108));
    zamtrel_shared_rwsem_down_read(&dev->mdtree->sem);
    EXPECT_EQ(4u, zmt_mdtree_match_locked(dev->mdtree, 100, 16, to));
    zamtrel_shared_rwsem_up_read(&dev->mdtree->sem);
}

// A read that found a LEB in the map before the groomer moved its sectors
// may reach the card after the move: the reclaim leaves the LEB unerased
// until that read is back. The test counts itself in as such a read would.
TEST_F(GroomCard, AReclaimWaitsForReadsThatFoundItsLebInTheMap) {
    attach();
    zmt_log *log = &dev->data_log;
    __atomic_store_n(&log->gc->info.idle_groom_rate, 0, __ATOMIC_SEQ_CST);
    ASSERT_EQ(0, write(0, 64, 1));
    const u16 L = (u16)zmt_log_addr_leb(log, addr_of(0));
    zmt_log_leb *rec = &log->lebs[L];
    const u32 *erases = &ch->leb_info[L].erase_count;
    const u32 erases0 = __atomic_load_n(erases, __ATOMIC_SEQ_CST), waits = log->reclaim_reader_waits;
    zmt_leb_reader_get(rec);
    bool held = true;
    struct put_back {
        zmt_log_leb *r;
        bool *h;
        ~put_back() {
            if (*h)
                zmt_leb_reader_put(r);
        }
    } guard{rec, &held};
    ASSERT_EQ(0, zmt_advance_append_point_sync(ch, &log->eb_layout, L, nullptr));
    // The selector may have queued the LEB itself meanwhile.
    zmt_gc_request_leb_groom(log, L);
    u64 deadline = zamtrel_getmicrotime() + 120000000;
    while (__atomic_load_n(&log->reclaim_reader_waits, __ATOMIC_SEQ_CST) == waits &&
           __atomic_load_n(erases, __ATOMIC_SEQ_CST) == erases0 && zamtrel_getmicrotime() < deadline)
        kzmt_msleep(1);
    EXPECT_EQ(erases0, __atomic_load_n(erases, __ATOMIC_SEQ_CST)) << "LEB " << L << " was erased under a read";
    ASSERT_EQ(waits + 1, log->reclaim_reader_waits) << host_log();
    // The moved sectors read from their copies meanwhile.
    std::vector<u8> got(64 * 512);
    ASSERT_EQ(0, zmt_device_read_sync(dev, 0, 64, got.data()));
    EXPECT_EQ(pattern(0, 64, 1), got);
    held = false;
    zmt_leb_reader_put(rec);
    deadline = zamtrel_getmicrotime() + 120000000;
    while (__atomic_load_n(erases, __ATOMIC_SEQ_CST) == erases0 && zamtrel_getmicrotime() < deadline)
        kzmt_msleep(1);
    EXPECT_NE(erases0, __atomic_load_n(erases, __ATOMIC_SEQ_CST)) << host_log();
    ASSERT_EQ(0, zmt_device_read_sync(dev, 0, 64, got.data()));
    EXPECT_EQ(pattern(0, 64, 1), got);
}

// Without grooming nothing frees space: a writer that finds the device full
// gets -ENOSPC instead of waiting for ever, and what was acknowledged stays.
TEST_F(GroomCard, WritersOfAFullDeviceWithoutGroomingGetAnAnswer) {
    attach(ZMT_ATTACH_NO_GROOMER);
    zmt_log *log = &dev->data_log;
    ASSERT_FALSE(zmt_gc_grooming_enabled(log));
    const u64 raw = (u64)log->leb_count * log->packets_per_leb;
    s32 rc = 0;
    u64 written = 0;
    for (u32 g = 1; rc == 0 && written < 2 * raw; g++)
        for (u64 lba = 0; lba < kSmallSectors && rc == 0; lba += 32, written += 32) {
            rc = write(lba, 32, g);
            if (rc == 0)
                for (u32 i = 0; i < 32; i++)
                    gen[lba + i] = g;
        }
    EXPECT_EQ(-ENOSPC, rc) << host_log();
    verify_all();
}


// A detach that finds too little free space for the metadata it saves
// grooms first (the log compacting), then checkpoints: the next attach
// loads the checkpoint instead of rescanning, with every sector in place.
TEST_F(GroomCard, DetachCompactsWhenTheMetadataDoesNotFitAndThenCheckpoints) {
    attach();
    zmt_log *log = &dev->data_log;
    zmt_gc_pause_grooming(log->gc);
    ASSERT_EQ(1u, log->gc->grooming_paused);
    const u64 ppl = log->packets_per_leb;
    // Fill without grooming until the free packets are below the runway
    // but still above what admission keeps back.
    u32 g = 1;
    for (u64 lba = 0;; lba = (lba + 32) % kSmallSectors) {
        const u64 free_packets = __atomic_load_n(&log->free_packets, __ATOMIC_SEQ_CST);
        if (free_packets < zmt_gc_runway(log) || free_packets < 5 * ppl + 256)
            break;
        if (lba == 0)
            g++;
        ASSERT_EQ(0, write(lba, 32, g)) << host_log();
        for (u32 i = 0; i < 32; i++)
            gen[lba + i] = g;
    }
    ASSERT_LT(__atomic_load_n(&log->free_packets, __ATOMIC_SEQ_CST), zmt_gc_runway(log))
        << "runway " << zmt_gc_runway(log) << " per LEB " << ppl;
    vmk::log_clear();
    detach();
    EXPECT_TRUE(log_has("Compacted metadata does not fit into available free space. Grooming to free more."))
        << host_log();
    EXPECT_TRUE(log_has("Compaction grooming: used: ")) << host_log();
    EXPECT_TRUE(log_has("Compacting to free space for metadata storage.  This may take several minutes."))
        << host_log();
    EXPECT_FALSE(log_has("Failed to reclaim enough space."));
    EXPECT_FALSE(log_has("Not enough room"));
    EXPECT_FALSE(log_has("checkpoint write failed"));
    vmk::log_clear();
    attach();
    EXPECT_TRUE(log_has("found checkpoint note")) << host_log();
    verify_all();
}

// At the runway (the metadata's packets and five LEBs) the log asks its
// device to hold writes back until the groomer has freed space again: a
// writer that may not wait is refused while the hold lasts, one that may
// waits and goes in once the groomer has caught up, and nothing written is
// lost.
TEST_F(GroomCard, WritesAreHeldBackAtTheRunwayUntilTheGroomerCatchesUp) {
    attach();
    zmt_log *log = &dev->data_log;
    std::vector<u8> b = pattern(0, 8, 999);
    s32 submit = 0;
    // The device's side on an empty log: a hold refuses what admission
    // alone would take.
    ASSERT_NE(nullptr, log->client_ops);
    log->client_ops->space_short(log);
    EXPECT_EQ(-ENOSPC, bio_io(KZMT_BIO_WRITE, 0, b.size(), b.data(), KZMT_BIO_NOWAIT, &submit));
    EXPECT_EQ(-ENOSPC, submit);
    log->client_ops->space_available(log);
    ASSERT_EQ(0, bio_io(KZMT_BIO_WRITE, 0, b.size(), b.data(), KZMT_BIO_NOWAIT)) << host_log();
    for (u32 i = 0; i < 8; i++)
        gen[i] = 999;

    // The log's side: without grooming the free space reaches the runway.
    zmt_gc_pause_grooming(log->gc);
    EXPECT_EQ(0u, __atomic_load_n(&dev->write_holdoff, __ATOMIC_SEQ_CST));
    u32 g = 1;
    for (u64 lba = 64;; lba = lba + 32 < kSmallSectors ? lba + 32 : 64) {
        if (__atomic_load_n(&log->free_packets, __ATOMIC_SEQ_CST) <= zmt_gc_runway(log))
            break;
        if (lba == 64)
            g++;
        ASSERT_EQ(0, write(lba, 32, g)) << host_log();
        for (u32 i = 0; i < 32; i++)
            gen[lba + i] = g;
    }
    EXPECT_NE(0u, __atomic_load_n(&log->flags, __ATOMIC_SEQ_CST) & ZMT_LOG_FLAG_SPACE_SHORT);
    EXPECT_EQ(1u, __atomic_load_n(&dev->write_holdoff, __ATOMIC_SEQ_CST));
    EXPECT_EQ(-ENOSPC, bio_io(KZMT_BIO_WRITE, 0, b.size(), b.data(), KZMT_BIO_NOWAIT));

    std::atomic<int> held{1};
    std::vector<u8> w = pattern(32, 8, 1000);
    std::thread writer([&] { held = zmt_device_write_sync(dev, 32, 8, w.data()); });
    zmt_gc_resume_grooming(log->gc);
    const u64 deadline = zamtrel_getmicrotime() + 120000000;
    while ((held.load() == 1 || __atomic_load_n(&dev->write_holdoff, __ATOMIC_SEQ_CST)) &&
           zamtrel_getmicrotime() < deadline)
        kzmt_msleep(1);
    writer.join();
    ASSERT_EQ(0, held.load()) << host_log();
    for (u32 i = 0; i < 8; i++)
        gen[32 + i] = 1000;
    EXPECT_EQ(0u, __atomic_load_n(&dev->write_holdoff, __ATOMIC_SEQ_CST)) << host_log();
    EXPECT_EQ(0u, __atomic_load_n(&log->flags, __ATOMIC_SEQ_CST) & ZMT_LOG_FLAG_SPACE_SHORT);
    verify_all();
}

// An attached device publishes its log's "groomer" directory, whose nodes
// show and set the figures the free-space control works with, and takes it
// away again at detach.
TEST_F(GroomCard, GroomerInfoNodesShowAndSetTheLiveFigures) {
    ASSERT_EQ(0, zmt_kinfo_root_create());
    ASSERT_EQ(0, zmt_blk_kinfo_root_create());
    attach();
    zmt_log *log = &dev->data_log;
    zmt_gc_control *gc = log->gc;
    ASSERT_NE(nullptr, gc);
    const std::string g = "zamtrel.zmt.zmtvxm0.data.groomer.";
    // The groomer thread goes from its start to waiting on its own; the node
    // is rendered twice per read (length, then text), so it is compared once
    // the state has settled. Failure bound only.
    const auto settle = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (zmt_groomer_get_state(gc->groomer) != ZMT_GRM_WAITING && std::chrono::steady_clock::now() < settle)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ((u32)ZMT_GRM_WAITING, (u32)zmt_groomer_get_state(gc->groomer));
    EXPECT_EQ(std::string(zmt_groomer_state_name(zmt_groomer_get_state(gc->groomer))) + "\n",
              kinfo_text(g + "state"));
    EXPECT_EQ("last 1 sample: insufficient data\nlast 10 samples: insufficient data\n"
              "last 100 samples: insufficient data\nlast 1000 samples: insufficient data\n",
              kinfo_text(g + "effectiveness"));
    const std::string internals = kinfo_text(g + "internals");
    EXPECT_EQ(0u, internals.find("EB: 65535\nSlots: "));
    // The decoder's run among the ring's cursors: where it began, and the
    // LBA its next packet would have.
    EXPECT_TRUE(std::regex_search(internals, std::regex("\nfirst valid: -?[0-9]+\nnext logical: -?[0-9]+\n"
                                                        "next write: -?[0-9]+\n")))
        << internals;
    EXPECT_TRUE(std::regex_search(internals, std::regex("\nslots_finished: [0-9]+\n"
                                                        "expecting logical packet: [0-9]+\nstate = ")))
        << internals;
    EXPECT_EQ((s64)zmt_gc_runway(log), kinfo_value(g + "runway"));
    EXPECT_EQ((s64)zmt_gc_low_water(log), kinfo_value(g + "low-water"));
    EXPECT_EQ((s64)zmt_gc_high_water(log), kinfo_value(g + "high-water"));
    EXPECT_EQ(100, kinfo_value(g + "max-vbm-ranges"));

    const std::string name = zmt_log_device_name(log);
    const u32 page_kib = ch->geom.page_size / 1024;
    const u32 most = std::min<u32>(ch->geom.leb_data_bytes / 1024 * 90 / 100, 16384);
    const u64 high = gc->info.high_water_delta;
    const struct {
        const char *node;
        u64 value;
        s64 holds;          // what the node reads afterwards
        std::string line;   // the message ("": none)
    } cases[] = {
        {"max-vbm-ranges", 0, 100, name + ": groomer max_vbm_ranges for log data out of range 1..100, unchanged."},
        {"max-vbm-ranges", 101, 100, name + ": groomer max_vbm_ranges for log data out of range 1..100, unchanged."},
        {"max-vbm-ranges", 100, 100, ""},
        {"max-vbm-ranges", 1, 1, name + ": groomer max_vbm_ranges for log data changed to 1."},
        {"groom-buffer-size", 3 * page_kib - 1, kinfo_value(g + "groom-buffer-size"),
         name + ": set groomer buffer size too small (" + std::to_string(3 * page_kib - 1) + " min " +
             std::to_string(3 * page_kib) + ") for log data"},
        {"groom-buffer-size", most + 1, kinfo_value(g + "groom-buffer-size"),
         name + ": set groomer buffer size too large (" + std::to_string(most + 1) + " max " +
             std::to_string(most) + ") for log data"},
        {"groom-buffer-size", most, most, name + ": set request batch size to " + std::to_string(most) + " for log data"},
        {"groom-buffer-size", 3 * page_kib, 3 * page_kib,
         name + ": set request batch size to " + std::to_string(3 * page_kib) + " for log data"},
        {"idle-groom-rate", 0, 0, ""},
        {"high-water-delta", high + 7, (s64)(high + 7),
         name + ": set high water delta to " + std::to_string(high + 7) + " packets for log data"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.node) + " <- " + std::to_string(c.value));
        const kinfo_reply q = kinfo_request(g + c.node, 0, 0, 0);
        ASSERT_EQ(0, q.rc);
        vmk::log_clear();
        EXPECT_EQ(0, kinfo_request(g + c.node, (u32)q.rec.size, q.rec.type, KZMT_INFO_MODE_WRITE, c.value).rc);
        EXPECT_EQ(c.holds, kinfo_value(g + c.node));
        if (c.line.empty())
            EXPECT_FALSE(log_has(std::string("zmtinf ") + name + ": groomer")) << host_log();
        else
            EXPECT_TRUE(log_has(c.line)) << host_log();
    }
    // The writes reached what the agents read.
    EXPECT_EQ(0u, __atomic_load_n(&gc->info.idle_groom_rate, __ATOMIC_SEQ_CST));
    EXPECT_EQ(1u, gc->info.max_vbm_ranges);
    EXPECT_EQ(zmt_gc_low_water(log) + high + 7, zmt_gc_high_water(log));

    detach();
    EXPECT_EQ(-ENOENT, kinfo_request("zamtrel.zmt.zmtvxm0", 0, 0, 0).rc);
    zmt_blk_kinfo_root_remove();
    zmt_kinfo_root_remove();
}

// Admission keeps the runway free: 5 LEBs and what the metadata blocks in
// use take, which a large map makes more than the write itself. A write
// that would eat into it is refused with nothing written, and is admitted
// once the metadata is small again.
TEST_F(GroomCard, AWriteIntoTheMetadataRunwayIsRefused) {
    attach(ZMT_ATTACH_NO_GROOMER);
    zmt_log *log = &dev->data_log;
    ASSERT_EQ(0, write(0, 32, 1)) << host_log();
    for (u32 i = 0; i < 32; i++)
        gen[i] = 1;
    const u64 free_packets = __atomic_load_n(&log->free_packets, __ATOMIC_SEQ_CST);
    const u64 per_block = log->mblk.sectors_per_md_page;
    const u64 beside = 32 + 5ull * log->packets_per_leb;
    ASSERT_GT(free_packets, beside + zmt_log_mblk_packets(log));
    // As many more blocks in use as leave the free space short of the
    // write, 5 LEBs and the metadata together.
    const u64 more = (free_packets - beside - zmt_log_mblk_packets(log)) / per_block + 1;
    __atomic_add_fetch(&log->mblk.count, more, __ATOMIC_SEQ_CST);
    const s32 refused = write(64, 32, 2);
    __atomic_sub_fetch(&log->mblk.count, more, __ATOMIC_SEQ_CST);
    EXPECT_EQ(-ENOSPC, refused);
    verify_all();
    ASSERT_EQ(0, write(64, 32, 2)) << host_log();
    for (u32 i = 0; i < 32; i++)
        gen[64 + i] = 2;
    verify_all();
}

// A detach whose metadata does not fit and that cannot groom for room saves
// no checkpoint and says why; it still detaches, and the next attach
// rebuilds the map by scanning, every acknowledged sector in place.
TEST_F(GroomCard, DetachWithoutRoomForItsMetadataAndNoGroomerSkipsTheCheckpoint) {
    attach(ZMT_ATTACH_NO_GROOMER);
    zmt_log *log = &dev->data_log;
    // Filled until admission refuses, then again in reduced-write mode,
    // which keeps only 3 LEBs back: less than a checkpoint needs.
    u32 g = 1;
    u64 lba = 0;
    for (u32 mode : {(u32)ZMT_WRITE_MODE_NORMAL, (u32)ZMT_WRITE_MODE_REDUCED}) {
        ASSERT_EQ(0, zmt_device_set_write_mode(dev, mode, mode ? 1 : 0));
        s32 rc = 0;
        for (; rc == 0 && g < 64; lba = (lba + 160) % kSmallSectors) {
            if (lba == 0)
                g++;
            rc = write(lba, 160, g);
            if (rc == 0)
                for (u32 i = 0; i < 160; i++)
                    gen[lba + i] = g;
        }
        ASSERT_EQ(-ENOSPC, rc) << host_log();
    }
    ASSERT_LT(__atomic_load_n(&log->free_packets, __ATOMIC_SEQ_CST),
              zmt_log_metadata_size(log) + 3ull * log->packets_per_leb);
    vmk::log_clear();
    detach();
    EXPECT_TRUE(log_has("Compacted metadata does not fit into available free space. Grooming to free more."))
        << host_log();
    EXPECT_TRUE(log_has("Compaction grooming: used: ")) << host_log();
    EXPECT_TRUE(log_has("Not enough room to store metadata and groomer is disabled")) << host_log();
    EXPECT_TRUE(log_has("Rescan will be required on next attach")) << host_log();
    vmk::log_clear();
    attach();
    EXPECT_FALSE(log_has("found checkpoint note")) << host_log();
    EXPECT_EQ(0u, dev->flags & ZMT_DEVICE_FLAG_FROM_CHECKPOINT);
    verify_all();
}

// The best-candidate pick takes only LEBs in service: one the LEB map has
// retired or holds a map copy in is passed over, however much it would free.
TEST_F(GroomCard, PickPassesOverLebsOutOfServiceInTheLebMap) {
    attach();
    zmt_log *log = &dev->data_log;
    zmt_gc_pause_grooming(log->gc);
    // Overwrites of the same sectors until they fill L: it then holds
    // little the map still needs.
    const u16 L = log->append_leb;
    for (u32 g = 1; log->append_leb == L; g++)
        ASSERT_EQ(0, write(0, 64, g)) << host_log();
    zmt_leb_map_record *rec = zmt_leb_map_get_record(ch, L);
    ASSERT_NE(nullptr, rec);
    const u8 was = rec->state;
    for (u8 state : {(u8)ZMT_LEB_STATE_MAP_COPY, (u8)ZMT_LEB_STATE_RETIRED}) {
        SCOPED_TRACE("LEB-map state " + std::to_string(state));
        rec->state = state;
        zmt_gselect_pick_best(log->gc);
        EXPECT_EQ((u32)ZMT_LEB_PROC_NORMAL, log->lebs[L].process_state.state);
    }
    rec->state = was;
    zmt_gselect_pick_best(log->gc);
    EXPECT_EQ((u32)ZMT_LEB_PROC_PENDING_NORMAL_GROOM, log->lebs[L].process_state.state);
}

// A groom request that came while the log was not running is replayed once
// it runs, but only for an LEB in service: a retired one keeps its mark
// (grooming is off here, so the replayed request changes nothing else).
TEST_F(GroomCard, DeferredGroomRequestsReplayOnlyForLebsInService) {
    attach(ZMT_ATTACH_NO_GROOMER);
    zmt_log *log = &dev->data_log;
    const u16 L = log->append_leb;
    for (u32 g = 1; log->append_leb == L; g++)
        ASSERT_EQ(0, write(0, 64, g)) << host_log();
    zmt_leb_map_record *rec = zmt_leb_map_get_record(ch, L);
    ASSERT_NE(nullptr, rec);
    const u8 was = rec->state;
    const u32 deferred = 1u << 3;
    __atomic_fetch_or(&ch->leb_info[L].flags, deferred, __ATOMIC_SEQ_CST);
    rec->state = ZMT_LEB_STATE_RETIRED;
    zmt_gc_replay_deferred(log->gc);
    EXPECT_NE(0u, ch->leb_info[L].flags & deferred);
    rec->state = was;
    zmt_gc_replay_deferred(log->gc);
    EXPECT_EQ(0u, ch->leb_info[L].flags & deferred);
}

// A groom asked for while no log runs waits in the LEB's info entry: a
// retire command while the device is detached, or a report of the channel
// that reaches the worker. Either is served once the log runs: the LEB's
// data moves out of it and still reads back.
TEST_F(GroomCard, GroomsDeferredByTheChannelOrWhileDetachedAreServed) {
    for (bool detached : {true, false}) {
        SCOPED_TRACE(detached ? "retire command while detached" : "channel report while attached");
        attach();
        ASSERT_EQ(0, write(0, 64, 1));
        u64 a = 0;
        ASSERT_EQ(0, zmt_lba_to_nv_addr(dev, 0, &a));
        u16 L = (u16)(a >> 32);
        detach();
        if (detached) {
            EXPECT_EQ(-ENOTTY, zmt_ioctl_retire_leb(ch, &L));
        }
        attach();
        if (!detached)
            zmt_request_leb_groom(ch, L);
        u16 now = L;
        // Only a bound for a failure: the groom takes well under a second.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (now == L && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ASSERT_EQ(0, zmt_lba_to_nv_addr(dev, 0, &a));
            now = (u16)(a >> 32);
        }
        EXPECT_NE(L, now) << "the deferred groom of LEB " << L << " was never served";
        EXPECT_EQ(0u, __atomic_load_n(&ch->leb_info[L].flags, __ATOMIC_SEQ_CST) & ZMT_LEB_INFO_DEFER_GROOM);
        std::vector<u8> got(64 * 512);
        ASSERT_EQ(0, zmt_device_read_sync(dev, 0, 64, got.data()));
        EXPECT_EQ(pattern(0, 64, 1), got);
        detach();
    }
}

// ---- free-space control arithmetic -----------------------------------------------------------

TEST(GcPacing, RateFollowsUtilisationAndFreeSpace) {
    // f approximates 200 w / (1 - w); the table scales it by free space.
    EXPECT_EQ(199u, zmt_gc_pacing_factor(5000));
    EXPECT_EQ(19, zmt_gc_pacing_from(199, 0));
    EXPECT_EQ(199000, zmt_gc_pacing_from(199, 32));
    EXPECT_EQ(1, zmt_gc_pacing_from(0, 0));
    // Past 32 bits: the product saturates instead of wrapping.
    const u64 f = zmt_gc_pacing_factor(9999);
    EXPECT_EQ(999900u, f);
    EXPECT_EQ(0x7FFFFFFF, zmt_gc_pacing_from(f * 1000, 32));
    EXPECT_GT(zmt_gc_pacing_from(f, 32), 0);
    // Index: 32 at or below the low water mark, 0 at the high one; a zero
    // high-water delta is refused as a divisor.
    EXPECT_EQ(32u, zmt_gc_pacing_index(0, 1000));
    EXPECT_EQ(0u, zmt_gc_pacing_index(1000, 1000));
    EXPECT_EQ(0u, zmt_gc_pacing_index(5000, 1000));
    EXPECT_EQ(16u, zmt_gc_pacing_index(500, 1000));
    EXPECT_EQ(32u, zmt_gc_pacing_index(500, 0));
}

TEST(GcSelector, BestCandidatePick) {
    struct zmt_gselect_candidate be = {0xFFFF, 0, 0xFFFFFFFFu, 0xFFFFFFFFu, 0}, bf = be;
    // Valid counts 70 and 90 share a bucket of 32: the lower erase count wins.
    const zmt_gselect_candidate a = {1, 930, 70, 5, 1000}, b = {2, 910, 90, 3, 1000};
    zmt_gselect_consider(&be, &bf, &a);
    zmt_gselect_consider(&be, &bf, &b);
    EXPECT_EQ(2, be.leb);
    EXPECT_EQ(1, bf.leb);
    // be's valid share: 19 % chooses be, 20 % chooses bf.
    zmt_gselect_candidate x = {3, 810, 190, 0, 1000}, y = {4, 900, 200, 0, 1000};
    const zmt_gselect_candidate most = {5, 990, 10, 0, 1000};
    EXPECT_EQ(&x, zmt_gselect_choose(&x, &most));
    EXPECT_EQ(&most, zmt_gselect_choose(&y, &most));
    const zmt_gselect_candidate none = {0xFFFF, 0, 0, 0, 0};
    EXPECT_EQ(nullptr, zmt_gselect_choose(&none, &x));
}

}  // namespace
}  // namespace zmt_test
