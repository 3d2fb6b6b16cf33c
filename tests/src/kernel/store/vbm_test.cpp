// The validity bitmap and what it is built from: the word-level bitmap
// routines and the radix bit array, each against a plain reference model
// (std::vector<bool>) across word, leaf and middle-page boundaries; leaves
// kept as metadata blocks across a rebuild of the array; and the bitmap's
// range updates that follow log order and move the LEBs' valid counts.
#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "store/log/zmt_log_leb.h"
#include "store/meta/zmt_bitmap.h"
#include "store/meta/zmt_radix.h"
#include "store/meta/zmt_vbm.h"
#include "src/kernel/store/mem_log.h"

namespace {

using Model = std::vector<bool>;

u64 model_run(const Model &m, u64 b, u64 limit) {
    u64 n = 0;
    while (n < limit && b + n < m.size() && m[b + n])
        n++;
    return n;
}

u64 model_next(const Model &m, u64 b, u64 limit) {
    for (u64 d = 0; d < limit && b + d < m.size(); d++)
        if (m[b + d])
            return d;
    return limit;
}

bool model_all(const Model &m, u64 b, u64 n, bool v) {
    for (u64 i = 0; i < n; i++)
        if (m[b + i] != v)
            return false;
    return true;
}

TEST(Bitmap, WordRoutinesMatchTheModel) {
    std::mt19937 rng(7);
    constexpr u32 kWords = 8, kBits = kWords * 32;
    u32 w[kWords] = {};
    Model m(kBits);
    for (int round = 0; round < 20000; round++) {
        u32 a = rng() % kBits, n = rng() % (kBits - a + 1);
        bool set = rng() & 1;
        if (set)
            zmt_bitmap_set_range(w, a, n);
        else
            zmt_bitmap_clear_range(w, a, n);
        for (u32 i = 0; i < n; i++)
            m[a + i] = set;
        u32 b = rng() % kBits, k = rng() % (kBits - b + 1);
        ASSERT_EQ(model_all(m, b, k, false), zmt_bitmap_range_is_clear(w, b, k) == 1);
        ASSERT_EQ(model_all(m, b, k, true), zmt_bitmap_range_is_set(w, b, k) == 1);
        u32 max = rng() % (kBits + 40);
        u32 nwords = 1 + rng() % kWords;
        Model cut(m.begin(), m.begin() + nwords * 32);
        ASSERT_EQ(b < nwords * 32 ? model_run(cut, b, max) : 0,
                  zmt_bitmap_set_run_length(w, b, nwords, max))
            << "bit " << b << " max " << max << " words " << nwords;
        u64 d = model_next(cut, b, ~0ull);
        u32 want = b < cut.size() && d != ~0ull ? (u32)(b + d) : ZMT_BITMAP_NONE;
        ASSERT_EQ(want, zmt_bitmap_find_next_set(w, b, nwords)) << "bit " << b;
    }
    // Empty ranges change nothing and test true.
    u32 z[1] = {0x5};
    zmt_bitmap_set_range(z, 1, 0);
    zmt_bitmap_clear_range(z, 0, 0);
    EXPECT_EQ(0x5u, z[0]);
    EXPECT_EQ(1, zmt_bitmap_range_is_set(z, 1, 0));
    EXPECT_EQ(1, zmt_bitmap_range_is_clear(z, 0, 0));
    EXPECT_EQ(0u, zmt_bitmap_set_run_length(z, 1, 1, 32));
}

struct Radix : ::testing::Test {
    MemLog ml;
    zmt_radix_bits *a = nullptr;
    void SetUp() override { ASSERT_EQ(0, ml.init()); }
    void TearDown() override {
        zmt_radix_bits_destroy(&a);
        ml.teardown();
    }

    // Random ranges and queries against the model; ranges gather near the
    // given boundaries so that runs end and start exactly on them.
    void exercise(Model &m, const std::vector<u64> &edges, int rounds) {
        std::mt19937_64 rng(11);
        auto pick = [&]() -> u64 {
            u64 e = edges[rng() % edges.size()];
            s64 off = (s64)(rng() % 80) - 40;
            s64 b = (s64)e + off;
            return b < 0 ? 0 : (u64)b >= m.size() ? m.size() - 1 : (u64)b;
        };
        for (int r = 0; r < rounds; r++) {
            u64 b = pick(), n = rng() % 100;
            if (b + n > m.size())
                n = m.size() - b;
            bool set = rng() % 3 != 0;
            if (set)
                zmt_radix_bits_set_range(a, b, n);
            else
                zmt_radix_bits_clear_range(a, b, n);
            for (u64 i = 0; i < n; i++)
                m[b + i] = set;
            u64 q = pick(), lim = rng() % 200;
            if (q + lim > m.size())
                lim = m.size() - q;
            ASSERT_EQ(model_run(m, q, lim), zmt_radix_bits_run_length(a, q, lim)) << q << "+" << lim;
            ASSERT_EQ(model_next(m, q, lim), zmt_radix_bits_next_set(a, q, lim)) << q << "+" << lim;
            ASSERT_EQ(model_all(m, q, lim, false), zmt_radix_bits_range_clear(a, q, lim) == 1);
            ASSERT_EQ(model_all(m, q, lim, true), zmt_radix_bits_range_set(a, q, lim) == 1);
            ASSERT_EQ(m[q], zmt_radix_bits_test_bit(a, q) == 1);
        }
    }
};

TEST_F(Radix, PoolLeavesAcrossLeafBoundaries) {
    const u64 bits = 3 * 32768 + 1000;
    ASSERT_EQ(0, zmt_radix_bits_create(&a, bits, &ml.log, 0, 0));
    EXPECT_EQ(bits / 32 + 1, a->word_count);
    EXPECT_EQ(a->word_count, a->populated_words);
    Model m(bits);
    exercise(m, {0, 31, 32, 32767, 32768, 65536, 98304, bits - 1}, 4000);
    // A run that ends exactly at a leaf's end continues into the next leaf;
    // one that stops there is measured to the boundary.
    zmt_radix_bits_clear_range(a, 0, bits);
    zmt_radix_bits_set_range(a, 32768 - 10, 30);
    EXPECT_EQ(30u, zmt_radix_bits_run_length(a, 32768 - 10, 1000));
    zmt_radix_bits_clear_range(a, 32768, 20);
    EXPECT_EQ(10u, zmt_radix_bits_run_length(a, 32768 - 10, 1000));
    EXPECT_EQ(1000u, zmt_radix_bits_next_set(a, 32768, 1000));  // nothing set: the limit
    zmt_radix_bits_set_bit(a, 65536 + 5, 1);
    EXPECT_EQ(32768u + 5, zmt_radix_bits_next_set(a, 32768, 40000));
    EXPECT_EQ(100u, zmt_radix_bits_next_set(a, 32768, 100));
    // A set bit in the word after the range is not reported.
    zmt_radix_bits_clear_range(a, 0, bits);
    zmt_radix_bits_set_bit(a, 70, 1);
    EXPECT_EQ(6u, zmt_radix_bits_next_set(a, 60, 6));
    EXPECT_EQ(10u, zmt_radix_bits_next_set(a, 60, 11));
}

TEST_F(Radix, SmallArraysAndAnOccupiedSlot) {
    ASSERT_EQ(0, zmt_radix_bits_create(&a, 32, &ml.log, 0, 0));
    EXPECT_EQ(2u, a->word_count);
    EXPECT_EQ(8u, a->top_bytes);
    ASSERT_NE(nullptr, a->root[0]);
    EXPECT_NE(nullptr, a->root[0][0]);
    EXPECT_EQ(nullptr, a->root[0][1]);
    zmt_radix_bits_set_bit(a, 33, 1);
    zmt_radix_bits *before = a;
    EXPECT_EQ(0, zmt_radix_bits_create(&a, 1u << 20, &ml.log, 0, 0));
    EXPECT_EQ(before, a);
    EXPECT_EQ(1, zmt_radix_bits_test_bit(a, 33));
    u32 *w = nullptr;
    zmt_radix_bits_word(a, 33, &w);
    EXPECT_EQ(2u, *w);
    zmt_radix_bits_destroy(&a);
    EXPECT_EQ(nullptr, a);
    zmt_radix_bits_destroy(&a);  // an empty slot is fine
}

TEST_F(Radix, RunsAcrossAMiddlePage) {
    const u64 span = 512ull * 32768;  // bits under one middle page
    const u64 bits = span + 2 * 32768;
    ASSERT_EQ(0, zmt_radix_bits_create(&a, bits, &ml.log, 0, 0));
    EXPECT_EQ(16u, a->top_bytes);
    EXPECT_NE(a->root[0], a->root[1]);
    zmt_radix_bits_set_range(a, span - 100, 300);
    EXPECT_EQ(300u, zmt_radix_bits_run_length(a, span - 100, 1000));
    EXPECT_EQ(100u, zmt_radix_bits_next_set(a, span - 200, 1000));
    EXPECT_EQ(1, zmt_radix_bits_test_bit(a, span));
    Model m(bits);
    for (u64 i = 0; i < 300; i++)
        m[span - 100 + i] = true;
    exercise(m, {span - 1, span, span + 32768, bits - 1}, 2000);
}

TEST_F(Radix, BlockLeavesOutliveTheArray) {
    const u64 base = ZMT_SYS_LBA_VBM;
    const u64 bits = 2 * 32768;
    ASSERT_EQ(0, zmt_radix_bits_create(&a, bits, &ml.log, ZMT_MD_REGION_VBM, base));
    EXPECT_EQ(3u, zmt_log_mblk_count(&ml.log));  // the extra word needs a third leaf
    zmt_radix_bits_set_range(a, 32760, 20);
    zmt_mblk *b = nullptr;
    ASSERT_EQ(0, zmt_mblk_get(&b, &ml.log, ZMT_MD_REGION_VBM, base + 1, ZMT_MBLK_LOOKUP));
    EXPECT_EQ(zmt_radix_bits_leaf(a, 1), zmt_mblk_data(b));
    EXPECT_EQ(0xFFFu, static_cast<u32 *>(zmt_mblk_data(b))[0]);
    EXPECT_EQ(2u, b->hold);
    EXPECT_EQ(1u, b->data_use);
    zmt_mblk_put(&ml.log, b);
    zmt_radix_bits_destroy(&a);
    EXPECT_EQ(0u, b->hold);
    EXPECT_EQ(0u, b->data_use);
    EXPECT_EQ(3u, zmt_log_mblk_count(&ml.log));
    // Written and brought back as after a restart, the blocks become the
    // contents of a new array over the same keys.
    ASSERT_EQ(0, ml.write_all());
    ml.reload();
    ASSERT_EQ(0, zmt_radix_bits_create(&a, bits, &ml.log, ZMT_MD_REGION_VBM, base));
    EXPECT_EQ(20u, zmt_radix_bits_run_length(a, 32760, 100));
    EXPECT_EQ(0, zmt_radix_bits_test_bit(a, 32759));
}

TEST_F(Radix, AFailingLeafLeavesNothingHeld) {
    ml.log.max_md_blocks = 2;
    EXPECT_EQ(-ENOMEM, zmt_radix_bits_create(&a, 4 * 32768, &ml.log, ZMT_MD_REGION_VBM,
                                             ZMT_SYS_LBA_VBM));
    EXPECT_EQ(nullptr, a);
    for (u64 k = 0; k < 2; k++) {
        zmt_mblk *b = nullptr;
        ASSERT_EQ(0, zmt_mblk_get(&b, &ml.log, ZMT_MD_REGION_VBM, ZMT_SYS_LBA_VBM + k,
                                  ZMT_MBLK_LOOKUP));
        EXPECT_EQ(1u, b->hold);  // only this lookup's
        EXPECT_EQ(0u, b->data_use);
        zmt_mblk_put(&ml.log, b);
    }
}

// A log of a few LEBs in a chain 0 -> 1 -> ... with real LEB records.
struct Vbm : ::testing::Test {
    MemLog ml;
    std::vector<zmt_log_leb> lebs;
    void start(u32 packets, u16 count) {
        ml.packets = packets;
        ml.lebs = count;
        ASSERT_EQ(0, ml.init());
        ASSERT_EQ(0, ml.give_lebs(lebs, count));
        ASSERT_EQ(0, zmt_vbm_create(&ml.log));
    }
    void TearDown() override {
        zmt_vbm_destroy(&ml.log);
        ml.teardown();
    }
    u32 valid(u16 l) const { return lebs[l].valid_packets; }
};

TEST_F(Vbm, RangesFollowLogOrderAndMoveTheCounts) {
    start(1000, 6);
    ml.log.cache_format = 1;  // sets take the LEB's bitmap lock
    // From the last packet of LEB 2: that packet and the first four of LEB 3.
    EXPECT_EQ(0, zmt_vbm_set_range(&ml.log, 2, 999, 5));
    EXPECT_EQ(1u, valid(2));
    EXPECT_EQ(4u, valid(3));
    EXPECT_EQ(1, zmt_vbm_test(&ml.log, 2, 999));
    EXPECT_EQ(1, zmt_vbm_test(&ml.log, 3, 3));
    EXPECT_EQ(0, zmt_vbm_test(&ml.log, 3, 4));
    EXPECT_EQ(0, zmt_vbm_test(&ml.log, 2, 998));
    // A range of three whole LEBs and more runs off the end of the log at LEB 5.
    EXPECT_EQ(0, zmt_vbm_set_range(&ml.log, 4, 10, 5000));
    EXPECT_EQ(990u, valid(4));
    EXPECT_EQ(1000u, valid(5));
    EXPECT_EQ(0u, valid(0));
    EXPECT_EQ(0, zmt_vbm_test(&ml.log, 0, 0));
    // Clearing lowers the counts the same way.
    EXPECT_EQ(0, zmt_vbm_clear_range(&ml.log, 4, 500, 700));
    EXPECT_EQ(490u, valid(4));
    EXPECT_EQ(800u, valid(5));
    EXPECT_EQ(1, zmt_vbm_test(&ml.log, 4, 499));
    EXPECT_EQ(0, zmt_vbm_test(&ml.log, 4, 500));
    EXPECT_EQ(0, zmt_vbm_test(&ml.log, 5, 199));
    EXPECT_EQ(1, zmt_vbm_test(&ml.log, 5, 200));
    // A start past the LEB's packets moves on to its successor.
    EXPECT_EQ(0, zmt_vbm_set_range(&ml.log, 0, 1000, 3));
    EXPECT_EQ(0u, valid(0));
    EXPECT_EQ(3u, valid(1));
    // Marking stays inside one LEB; single bits leave the counts.
    EXPECT_EQ(0, zmt_vbm_mark_valid(&ml.log, 0, 5, 3));
    EXPECT_EQ(3u, valid(0));
    zmt_vbm_set_bit(&ml.log, 0, 100, 1);
    zmt_vbm_set_bit(&ml.log, 0, 5, 0);
    EXPECT_EQ(3u, valid(0));
    EXPECT_EQ(1, zmt_vbm_test(&ml.log, 0, 100));
    EXPECT_EQ(0, zmt_vbm_test(&ml.log, 0, 5));
}

// A write's completion marks its packets outside the forward map's lock
// while the groomer, under it, marks its copies in the same page: both
// change bits of one bitmap word at once, and neither may undo the other
// (a lost mark leaves mapped data that no groom pass moves).
TEST_F(Vbm, WritersOfOneWordLoseNoChange) {
    start(64, 2);
    constexpr u32 kRounds = 20000;
    std::atomic<u32> wrong{0};
    auto writer = [&](u32 first) {
        for (u32 r = 0; r < kRounds; r++) {
            zmt_vbm_set_range(&ml.log, 0, first, 16);
            if (zmt_vbm_valid_run_length(&ml.log, 0, first, 16) != 16)
                wrong++;
            zmt_vbm_clear_range(&ml.log, 0, first, 16);
            if (zmt_vbm_next_valid(&ml.log, 0, first, 16) != first + 16)
                wrong++;
        }
        zmt_vbm_set_range(&ml.log, 0, first, 16);
    };
    std::thread a(writer, 0), b(writer, 16);
    a.join();
    b.join();
    EXPECT_EQ(0u, wrong.load());
    EXPECT_EQ(32u, zmt_vbm_valid_run_length(&ml.log, 0, 0, 64));
    EXPECT_EQ(32u, valid(0));
}

TEST_F(Vbm, SearchesAndRuns) {
    start(40000, 3);
    // Nothing valid: 0, the position at the end.
    u32 p = 10;
    EXPECT_EQ(0u, zmt_vbm_next_valid_run(&ml.log, 1, &p, 500, 100));
    EXPECT_EQ(500u, p);
    EXPECT_EQ(510u, zmt_vbm_next_valid(&ml.log, 1, 10, 500));
    zmt_vbm_set_range(&ml.log, 1, 200, 50);
    p = 10;
    EXPECT_EQ(1u, zmt_vbm_next_valid_run(&ml.log, 1, &p, 500, 1));  // found, not measured
    EXPECT_EQ(200u, p);
    p = 10;
    EXPECT_EQ(50u, zmt_vbm_next_valid_run(&ml.log, 1, &p, 500, 100));
    p = 10;
    EXPECT_EQ(20u, zmt_vbm_next_valid_run(&ml.log, 1, &p, 220, 100));  // cut at end
    p = 10;
    EXPECT_EQ(30u, zmt_vbm_next_valid_run(&ml.log, 1, &p, 500, 30));   // cut at limit
    p = 10;
    EXPECT_EQ(0u, zmt_vbm_next_valid_run(&ml.log, 1, &p, 150, 100));   // before the run
    EXPECT_EQ(150u, p);
    // A valid run across the 32,768-packet leaf boundary of one LEB.
    zmt_vbm_set_range(&ml.log, 1, 32700, 200);
    EXPECT_EQ(200u, zmt_vbm_valid_run_length(&ml.log, 1, 32700, 1000));
    EXPECT_EQ(32700u, zmt_vbm_next_valid(&ml.log, 1, 300, 40000));
    EXPECT_EQ(0u, zmt_vbm_valid_run_length(&ml.log, 2, 0, 10));  // next LEB untouched
    // The blocks of an LEB and clearing them.
    void *page = nullptr;
    ASSERT_EQ(0, zmt_vbm_get_block(&ml.log, 1, 0, &page));
    EXPECT_EQ(0xFFu, static_cast<u8 *>(page)[200 / 8] & 0xFF);
    ASSERT_EQ(0, zmt_vbm_get_block(&ml.log, 1, 1, &page));
    EXPECT_EQ(0xFFFFFFFFu, static_cast<u32 *>(page)[0]);
    EXPECT_EQ(-EINVAL, zmt_vbm_get_block(&ml.log, 1, 2, &page));
    EXPECT_EQ(-EINVAL, zmt_vbm_get_block(&ml.log, 3, 0, &page));
    EXPECT_EQ(0, zmt_vbm_clear_leb(&ml.log, 1));
    EXPECT_EQ(0u, zmt_vbm_valid_run_length(&ml.log, 1, 32700, 10));
    EXPECT_EQ(40000u, zmt_vbm_next_valid(&ml.log, 1, 0, 40000));
}

TEST(VbmCreate, NeedsRecordsAndALayout) {
    MemLog ml;
    ml.lebs = 2;
    ASSERT_EQ(0, ml.init());
    EXPECT_EQ(-EINVAL, zmt_vbm_create(&ml.log));
    EXPECT_EQ(nullptr, ml.log.vbm);
    ml.teardown();
}

}  // namespace
