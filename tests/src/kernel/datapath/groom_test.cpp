// Space reclamation on a small card: the groomer keeps an overwritten device
// writable and every sector reads its newest data, across detach, attach and
// power cuts; the free-space control's arithmetic and its failure policy.
#include <gtest/gtest.h>

#include "device_fixture.h"

#include "kzmt_config.h"
#include "datapath/zmt_gc.h"
#include "datapath/zmt_groomer.h"
#include "store/log/zmt_log_pool.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

namespace zmt_test {
namespace {

// A card of few, small LEBs, so that overwriting it a few times over costs
// little.
class GroomCard : public DeviceCard {
protected:
    static constexpr u32 kSmallSectors = 12000;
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
        q.store_sectors = ZMT_FORMAT_STORE_RESERVE_MIN;
        for (u32 i = 0; i < 16; i++)
            q.uuid[i] = (u8)(0xB0 + i);
        ASSERT_EQ(0, zmt_format_start(ch, &q)) << host_log();
        zmt_wait_on_states(&ch->client_state, 1, ZMT_CLIENT_DETACHED);
        zamtrel_spin_unlock_irqrestore(&ch->client_state.lock);
        ASSERT_EQ(0, ch->format_status_result) << host_log();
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
                    << "sector " << lba + i << " generation " << gen[lba + i];
            }
        }
    }
    // Overwrites the whole space `rounds` times from `threads` writers, each
    // owning the sectors congruent to its index (so the newest generation of
    // every sector is known), half random and half sequential.
    void overwrite(u32 rounds, u32 threads, u32 seed) {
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
    EXPECT_GT(log->gc->effect_samples, 0u);
    for (s32 e : log->gc->effectiveness) {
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
