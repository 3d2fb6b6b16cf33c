// Packet states of a cache-formatted log: the nibble page routines against a
// plain model, recording across chunk and LEB boundaries, invalidation with
// its destager reports and statistics, and clearing an LEB's chunks.
#include <random>
#include <tuple>
#include <vector>

#include "channel/zmt_channel.h"
#include "store/log/zmt_log_leb.h"
#include "store/meta/zmt_cachebits.h"
#include "store/zmt_store_upper_ops.h"
#include "src/kernel/store/mem_log.h"

namespace {

std::vector<std::tuple<u16, u32, u32>> g_destaged;

}  // namespace

void zmt_destager_invalidate_packets(zmt_log *, u16 leb, u32 first, u32 count) {
    g_destaged.emplace_back(leb, first, count);
}

// The stand-in above, registered as the destager over the store.
const zmt_store_upper_ops k_upper_ops = {
    .destager_invalidate_packets = zmt_destager_invalidate_packets};
const bool k_upper_registered = (zmt_store_set_upper_ops(&k_upper_ops), true);

namespace {

u8 nib(const u8 *page, u32 k) { return (page[k / 2] >> (4 * (k & 1))) & 0xF; }

TEST(CacheBitsPage, RoutinesMatchTheModel) {
    std::mt19937 rng(5);
    std::vector<u8> page(4096), model(8192);
    u64 counters[16] = {}, want[16] = {};
    want[0] = 8192;
    counters[0] = 8192;  // every packet starts in state 0
    for (int round = 0; round < 3000; round++) {
        u32 off = rng() % 8192, n = rng() % (8192 - off + 1);
        if (n > 300)
            n %= 300;
        switch (rng() % 3) {
        case 0: {  // fill a stretch that is still 0
            u8 s = (u8)(rng() % 15 + 1);
            u32 k = 0;
            while (k < n && model[off + k] == 0)
                k++;
            // fill also rewrites the byte of a last even packet: keep the next at 0
            if (k && ((off + k - 1) & 1) == 0 && off + k < 8192 && model[off + k] != 0)
                k--;
            zmt_cachebits_fill(page.data(), off, k, s, counters);
            counters[0] -= k;  // fill only adds; the model moves the packets
            for (u32 i = 0; i < k; i++)
                model[off + i] = s;
            want[s] += k;
            want[0] -= k;
            break;
        }
        case 1:
            zmt_cachebits_clear_low_bit(page.data(), off, n, counters);
            for (u32 i = 0; i < n; i++) {
                u8 &m = model[off + i];
                if (m & 1) {
                    want[m]--;
                    m &= ~1;
                    want[m]++;
                }
            }
            break;
        default: {
            u8 mask = (u8)(rng() % 16), ref = (u8)(rng() % 16) & mask;
            int take = rng() & 1;
            u8 r = ref;
            u64 seen[16] = {};
            u32 got = zmt_cachebits_run_length_counted(page.data(), off, &r, n, mask, take, seen);
            u8 expect_ref = take && n ? (model[off] & mask) : ref;
            u32 k = 0;
            while (k < n && (model[off + k] & mask) == expect_ref)
                k++;
            ASSERT_EQ(k, got);
            ASSERT_EQ(expect_ref, r);
            u64 sum = 0;
            for (u64 v : seen)
                sum += v;
            ASSERT_EQ(k, sum);
            ASSERT_EQ(k, zmt_cachebits_run_length(page.data(), off, &r, n, mask, 0));
        }
        }
        for (u32 i = 0; i < 16; i++)
            ASSERT_EQ(want[i], counters[i]) << "state " << i << " round " << round;
    }
    for (u32 k = 0; k < 8192; k++)
        ASSERT_EQ(model[k], nib(page.data(), k)) << k;
    // Matching counts: dirty states are the odd ones.
    u64 c[16] = {};
    for (u32 i = 0; i < 16; i++)
        c[i] = i + 1;
    EXPECT_EQ(2u + 4 + 6 + 8 + 10 + 12 + 14 + 16, zmt_cachebits_count_matching(c, 1, 1));
    EXPECT_EQ(8u, zmt_cachebits_count_matching(c, 0xF, 7));
    u64 d[16] = {};
    zmt_cachebits_counts_add(c, d);
    zmt_cachebits_counts_add(c, d);
    zmt_cachebits_counts_sub(c, d);
    EXPECT_EQ(0, memcmp(c, d, sizeof(c)));
    EXPECT_EQ(1, zmt_cachebits_is_low_bit_clear(nullptr, 6));
    EXPECT_EQ(0, zmt_cachebits_is_low_bit_clear(nullptr, 7));
}

TEST(CacheBitsPage, ChunkSplit) {
    struct Case {
        u32 p, n, in_chunk, offset, chunk, base;
    } cases[] = {
        {0, 10000, 8192, 0, 0, 0},
        {8191, 10000, 8192, 8191, 0, 0},
        {8192, 10000, 1808, 0, 1, 8192},
        {9000, 10000, 1808, 808, 1, 8192},
        {20000, 10000, 0, 3616, 2, 16384},
    };
    for (const Case &c : cases) {
        u32 a, b, d, e;
        zmt_cachebits_chunk_split(c.p, c.n, &a, &b, &d, &e);
        EXPECT_EQ(c.in_chunk, a) << c.p;
        EXPECT_EQ(c.offset, b) << c.p;
        EXPECT_EQ(c.chunk, d) << c.p;
        EXPECT_EQ(c.base, e) << c.p;
    }
}

// A cache-formatted log of three LEBs of 10,000 packets (two chunks each).
struct CacheBits : ::testing::Test {
    MemLog ml;
    std::vector<zmt_log_leb> lebs;
    void SetUp() override {
        ml.packets = 10000;
        ml.lebs = 3;
        ml.log.cache_format = 1;
        ASSERT_EQ(0, ml.init());
        ASSERT_EQ(0, ml.give_lebs(lebs, 3));
        ASSERT_EQ(2u, ml.log.md_layout.cache_blocks_per_leb);
        ASSERT_EQ(0, zmt_cachebits_log_init(&ml.log));
        g_destaged.clear();
    }
    void TearDown() override {
        zmt_cachebits_log_teardown(&ml.log);
        ml.teardown();
    }
    u8 state(u16 leb, u32 p) {
        zmt_mblk *b = nullptr;
        if (zmt_cachebits_get_block(&b, &ml.log, leb, p / 8192, ZMT_MBLK_LOOKUP))
            return 0xFF;
        u8 s = nib(static_cast<u8 *>(zmt_mblk_data(b)), p % 8192);
        zmt_mblk_put(&ml.log, b);
        return s;
    }
};

TEST_F(CacheBits, RecordingCrossesChunksAndLebs) {
    EXPECT_EQ(0, zmt_cachebits_record_range(&ml.log, 0, 8191, 3, 0));
    EXPECT_EQ(7, state(0, 8191));
    EXPECT_EQ(7, state(0, 8192));
    EXPECT_EQ(7, state(0, 8193));
    EXPECT_EQ(0, state(0, 8194));
    EXPECT_EQ(0, state(0, 8190));
    EXPECT_EQ(3u, lebs[0].cache_counters[7]);
    EXPECT_EQ(3u, ml.log.cache_totals[7]);
    // Kinds without a state record nothing.
    for (u32 kind : {4u, 6u, 1u})
        EXPECT_EQ(0, zmt_cachebits_record_range(&ml.log, 1, 0, 10, kind));
    EXPECT_EQ(0xFF, state(1, 0));  // no block was even created
    // Past the end of LEB 0 the recording goes on at packet 0 of LEB 1.
    EXPECT_EQ(0, zmt_cachebits_record_range(&ml.log, 0, 9998, 4, 9));
    EXPECT_EQ(2, state(0, 9999));
    EXPECT_EQ(2, state(1, 0));
    EXPECT_EQ(2, state(1, 1));
    EXPECT_EQ(0, state(1, 2));
    EXPECT_EQ(2u, lebs[0].cache_counters[2]);
    EXPECT_EQ(2u, lebs[1].cache_counters[2]);
    EXPECT_EQ(4u, ml.log.cache_totals[2]);
    // Past the last LEB of the log: the end of the log is the answer.
    EXPECT_EQ(-EIO, zmt_cachebits_record_range(&ml.log, 2, 9999, 2, 0));
    EXPECT_EQ(7, state(2, 9999));
}

TEST_F(CacheBits, InvalidationReportsDirtyRunsAndMovesCounts) {
    // LEB 1: 100..199 dirty (7), 200..299 clean (2), 300..349 dirty.
    ASSERT_EQ(0, zmt_cachebits_record_range(&ml.log, 1, 100, 100, 0));
    ASSERT_EQ(0, zmt_cachebits_record_range(&ml.log, 1, 200, 100, 9));
    ASSERT_EQ(0, zmt_cachebits_record_range(&ml.log, 1, 300, 50, 7));
    EXPECT_EQ(150u, zmt_cachebits_count_matching(ml.log.cache_totals, 1, 1));
    u64 extra[16] = {};
    zmt_cachebits_inval kind0{0, extra};
    zamtrel_spin_lock(&lebs[1].bitmap_data_lock);
    EXPECT_EQ(0, zmt_cachebits_invalidate_span(&ml.log, 1, 150, 180, &kind0));
    zamtrel_spin_unlock(&lebs[1].bitmap_data_lock);
    using R = std::tuple<u16, u32, u32>;
    EXPECT_EQ((std::vector<R>{R{1, 150, 50}, R{1, 300, 30}}), g_destaged);
    EXPECT_EQ(7, state(1, 150));  // states stay
    EXPECT_EQ(150u - 80, zmt_cachebits_count_matching(ml.log.cache_totals, 1, 1));
    EXPECT_EQ(150u - 80, lebs[1].cache_counters[7]);
    EXPECT_EQ(0u, lebs[1].cache_counters[2]);
    EXPECT_EQ(80u, ml.log.cache_stats->kind0[7]);
    EXPECT_EQ(100u, ml.log.cache_stats->kind0[2]);
    EXPECT_EQ(80u, extra[7]);
    // Kind 12: counted in the 3/12 statistics, no destager report.
    g_destaged.clear();
    zmt_cachebits_inval kind12{12, nullptr};
    EXPECT_EQ(0, zmt_cachebits_invalidate_span(&ml.log, 1, 100, 10, &kind12));
    EXPECT_TRUE(g_destaged.empty());
    EXPECT_EQ(10u, ml.log.cache_stats->kind3_12[7]);
    // Kinds 4 and 6 do nothing.
    zmt_cachebits_inval kind4{4, nullptr};
    EXPECT_EQ(0, zmt_cachebits_invalidate_span(&ml.log, 1, 110, 10, &kind4));
    EXPECT_EQ(60u, zmt_cachebits_count_matching(ml.log.cache_totals, 1, 1));
    // Clearing an LEB zero-fills its chunks; an LEB without blocks fails.
    ASSERT_EQ(0, zmt_cachebits_record_range(&ml.log, 1, 9000, 1, 0));  // chunk 1 exists
    EXPECT_EQ(0, zmt_cachebits_clear_leb(&ml.log, 1));
    EXPECT_EQ(0, state(1, 120));
    EXPECT_EQ(-ENOENT, zmt_cachebits_clear_leb(&ml.log, 2));
    // Out of service (a channel without an LEB map): the blocks go, and
    // missing ones are fine.
    static zamtrel_channel ch{};
    ml.log.channel = &ch;
    EXPECT_EQ(0, zmt_cachebits_clear_leb(&ml.log, 1));
    EXPECT_EQ(0xFF, state(1, 120));
    EXPECT_EQ(0xFF, state(1, 9000));
    EXPECT_EQ(0, zmt_cachebits_clear_leb(&ml.log, 2));
    EXPECT_EQ(0, zmt_log_note_read(&ml.log, 0, 0, 4096, 0));
}

}  // namespace
