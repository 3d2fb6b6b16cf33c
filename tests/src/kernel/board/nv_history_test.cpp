// The usage history block: which stored blocks may be loaded, the periodic
// update with its minimum spacing, the compaction of full tables, the range
// look-ups and paged copies of the history commands.
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "board/zmt_nv_history_ops.h"

namespace {

constexpr u64 ORIGIN = 1700000000;

std::unique_ptr<zmt_nv_history> fresh() {
    std::unique_ptr<zmt_nv_history> h(new zmt_nv_history{});
    zmt_nv_history_reset(h.get(), ORIGIN, 1000, 2000);
    return h;
}

zmt_nv_sample sample(u64 now) {
    zmt_nv_sample s{};
    s.now = now;
    s.phys_written = 5000 + now - ORIGIN;
    s.phys_read = 7000;
    s.fpga_temp = 50;
    s.board_temp = 30;
    return s;
}

u32 update_at(zmt_nv_history *h, u64 now, int final) {
    zmt_nv_sample s = sample(now);
    return zmt_nv_history_update(h, &s, final);
}

TEST(NvHistory, FreshBlockIsValidWithItsTables) {
    auto h = fresh();
    EXPECT_EQ(1, zmt_nv_history_valid(h.get()));
    EXPECT_EQ(ZMT_NV_MAGIC, h->magic);
    EXPECT_EQ(ZMT_NV_MAGIC, h->trailing_magic);
    EXPECT_EQ(1u, h->generation);
    EXPECT_EQ(ORIGIN, h->origin_time);
    EXPECT_EQ(1000u, h->phys_written);
    EXPECT_EQ(2000u, h->phys_read);
    EXPECT_EQ(128u, h->nv_header_size);
    EXPECT_EQ(490u, h->usage_capacity);
    EXPECT_EQ(28u, h->usage_entry_size);
    EXPECT_EQ(180u, h->temp_capacity);
    EXPECT_EQ(12u, h->temp_entry_size);
}

TEST(NvHistory, ValidityOfStoredBlocks) {
    struct Case {
        const char *what;
        void (*change)(zmt_nv_history *);
        int valid;
    };
    const Case cases[] = {
        {"fresh", [](zmt_nv_history *) {}, 1},
        {"other magic", [](zmt_nv_history *h) { h->magic = 0xC0FFEF06; }, 0},
        {"generation all ones", [](zmt_nv_history *h) { h->generation = ~0ull; }, 0},
        {"physical written too large", [](zmt_nv_history *h) { h->phys_written = ZMT_NV_COUNTER_MAX + 1; }, 0},
        {"physical written at the limit", [](zmt_nv_history *h) { h->phys_written = ZMT_NV_COUNTER_MAX; }, 1},
        {"logical read too large", [](zmt_nv_history *h) { h->logical_read = ZMT_NV_COUNTER_MAX + 1; }, 0},
        {"logical read too large, version 2",
         [](zmt_nv_history *h) {
             h->magic = ZMT_NV_MAGIC_V2;
             h->logical_read = ZMT_NV_COUNTER_MAX + 1;
         },
         1},
        {"flags 0x10, version 4",
         [](zmt_nv_history *h) {
             h->magic = h->trailing_magic = 0xC0FFEE04;
             h->flags = 0x10;
         },
         0},
        {"flags 0x10, version 3",
         [](zmt_nv_history *h) {
             h->magic = h->trailing_magic = 0xC0FFEE03;
             h->flags = 0x10;
         },
         1},
        {"usage count beyond capacity", [](zmt_nv_history *h) { h->usage_count = 491; }, 0},
        {"temperature count beyond capacity", [](zmt_nv_history *h) { h->temp_count = 181; }, 0},
        {"usage capacity 491", [](zmt_nv_history *h) { h->usage_capacity = 491; }, 0},
        {"usage capacity 489", [](zmt_nv_history *h) { h->usage_capacity = 489; }, 0},
        {"temperature capacity 4000", [](zmt_nv_history *h) { h->temp_capacity = 4000; }, 0},
        {"temperature capacity 0", [](zmt_nv_history *h) { h->temp_capacity = 0; }, 0},
    };
    for (const Case &c : cases) {
        auto h = fresh();
        c.change(h.get());
        EXPECT_EQ(c.valid, zmt_nv_history_valid(h.get())) << c.what;
    }
}

TEST(NvHistory, UpdateSpacing) {
    auto h = fresh();
    u32 r = update_at(h.get(), ORIGIN + 100, 0);
    EXPECT_EQ(ZMT_NV_ADDED_USAGE | ZMT_NV_ADDED_TEMP, r);
    EXPECT_EQ(100u, h->temp[0].p) << "the first period starts at the origin";
    // 30 seconds later: a temperature entry, no usage entry.
    r = update_at(h.get(), ORIGIN + 130, 0);
    EXPECT_EQ((u32)ZMT_NV_ADDED_TEMP, r);
    EXPECT_EQ(1u, h->usage_count);
    EXPECT_EQ(2u, h->temp_count);
    EXPECT_EQ(30u, h->temp[1].p);
    // 60 seconds after the last usage entry: both.
    r = update_at(h.get(), ORIGIN + 160, 0);
    EXPECT_EQ(ZMT_NV_ADDED_USAGE | ZMT_NV_ADDED_TEMP, r);
    EXPECT_EQ(2u, h->usage_count);
    EXPECT_EQ(160u, h->usage[1].t);
    EXPECT_EQ(5000u + 160, h->usage[1].phys_written);
    EXPECT_EQ(ORIGIN + 160, h->update_time);
    // Within 25 seconds: nothing.
    EXPECT_EQ(0u, update_at(h.get(), ORIGIN + 180, 0));
}

TEST(NvHistory, UpdateTakesTheAttachedDevicesCountersAndTemperatures) {
    auto h = fresh();
    zmt_nv_sample s = sample(ORIGIN + 100);
    s.attached = 1;
    s.logical_written = 4096;
    s.logical_read = 8192;
    s.attached_seconds = 77;
    s.fpga_temp = 60;
    s.board_temp = 40;
    zmt_nv_history_update(h.get(), &s, 0);
    EXPECT_EQ(4096u, h->logical_written);
    EXPECT_EQ(8192u, h->logical_read);
    EXPECT_EQ(77u, h->attached_seconds);
    EXPECT_EQ(4096u, h->usage[0].logical_written);
    EXPECT_EQ(60, h->temp[0].fpga_max);
    EXPECT_EQ(30, h->temp[0].fpga_avg) << "(0 + 60) / 2 from the fresh block's 0";
    EXPECT_EQ(60, h->fpga_temp);
    s.attached = 0;
    s.logical_written = 1;
    s.now += 100;
    zmt_nv_history_update(h.get(), &s, 0);
    EXPECT_EQ(4096u, h->logical_written) << "a detached device's counters stay";
}

TEST(NvHistory, FormatAfterSkippedScanResetsTheMeter) {
    auto h = fresh();
    h->flags = ZMT_NV_FLAG_SCAN_SKIPPED;
    update_at(h.get(), ORIGIN + 10, 0);
    EXPECT_EQ(0u, h->flags & ZMT_NV_FLAG_METER_RESET);
    update_at(h.get(), ORIGIN + 20, 1);
    EXPECT_NE(0u, h->flags & ZMT_NV_FLAG_METER_RESET);
}

// A full usage table of entries 60 seconds apart: one update frees at least
// a quarter, keeps the oldest and the newest quarter, and appends.
TEST(NvHistory, FullUsageTableIsCompacted) {
    auto h = fresh();
    for (u32 i = 0; i < 490; i++)
        h->usage[i] = {60 * i, i, i, i};
    h->usage_count = 490;
    h->temp_count = 1;
    h->temp[0] = {60 * 489, 10, 0, 0, 0, 0};
    u32 r = update_at(h.get(), ORIGIN + 60 * 490, 0);
    EXPECT_NE(0u, r & ZMT_NV_ADDED_USAGE);
    EXPECT_LE(h->usage_count, 490u - 122 + 1);
    EXPECT_EQ(0u, h->usage[0].t) << "the oldest entry stays";
    u32 n = h->usage_count;
    EXPECT_EQ(60u * 490, h->usage[n - 1].t);
    EXPECT_EQ(60u * 489, h->usage[n - 2].t) << "the newest quarter stays";
    for (u32 i = 1; i < n; i++)
        ASSERT_LT(h->usage[i - 1].t, h->usage[i].t) << i;
    for (u32 i = n; i < 490; i++)
        ASSERT_EQ(0u, h->usage[i].t) << "freed entries are zero";
}

TEST(NvHistory, FullTemperatureTableMergesPeriods) {
    auto h = fresh();
    for (u32 i = 0; i < 180; i++)
        h->temp[i] = {30 * (i + 1), 30, (s8)(i % 50), (s8)(i % 40), 20, 10};
    h->temp_count = 180;
    u32 removed = zmt_nv_temp_compact(h.get());
    EXPECT_GE(removed, 45u);
    u32 n = h->temp_count;
    EXPECT_EQ(180u - removed, n);
    // The periods still tile the time from 0 to the last entry's end.
    u32 covered = 0;
    for (u32 i = 0; i < n; i++) {
        EXPECT_EQ(covered + h->temp[i].p, h->temp[i].t) << i;
        covered = h->temp[i].t;
    }
    EXPECT_EQ(30u * 180, covered);
}

// A count beyond the capacity (only a damaged block in memory has one) is
// repaired by emptying the table; nothing is written past its end.
TEST(NvHistory, CountBeyondCapacityEmptiesTheTable) {
    auto h = fresh();
    h->usage_count = 600;
    h->temp_count = 200;
    u32 r = update_at(h.get(), ORIGIN + 10, 0);
    EXPECT_EQ(ZMT_NV_USAGE_OVERFLOW | ZMT_NV_TEMP_OVERFLOW | ZMT_NV_ADDED_USAGE | ZMT_NV_ADDED_TEMP, r);
    EXPECT_EQ(1u, h->usage_count);
    EXPECT_EQ(1u, h->temp_count);
}

struct Ranges : ::testing::Test {
    std::unique_ptr<zmt_nv_history> h = fresh();
    void SetUp() override {
        for (u32 i = 0; i < 25; i++) {
            h->usage[i] = {100 * (i + 1), 10ull * i, 20ull * i, 30ull * i};
            h->temp[i] = {100 * (i + 1), 100, (s8)i, (s8)(i / 2), (s8)(i + 1), (s8)(i / 3)};
        }
        h->usage_count = h->temp_count = 25;
    }
};

TEST_F(Ranges, WholeTableAndSnappedSpans) {
    u64 s = 0, e = 0;
    u32 total = 0, first = 0, last = 0;
    EXPECT_EQ(25u, zmt_nv_usage_range(h.get(), &s, &e, &total, &first, &last));
    EXPECT_EQ(25u, total);
    EXPECT_EQ(ORIGIN + 100, s);
    EXPECT_EQ(ORIGIN + 2500, e);
    s = ORIGIN + 150;
    e = ORIGIN + 420;
    EXPECT_EQ(3u, zmt_nv_usage_range(h.get(), &s, &e, &total, &first, &last));
    EXPECT_EQ(1u, first);
    EXPECT_EQ(3u, last);
    EXPECT_EQ(ORIGIN + 200, s);
    EXPECT_EQ(ORIGIN + 400, e);
    s = ORIGIN + 150;
    e = ORIGIN + 420;
    EXPECT_EQ(2u, zmt_nv_temp_range(h.get(), &s, &e, &total, &first, &last));
    EXPECT_EQ(2u, first) << "the period [100, 200] starts before 150";
    EXPECT_EQ(3u, last);
    EXPECT_EQ(ORIGIN + 200, s);
    EXPECT_EQ(ORIGIN + 400, e);
    s = ORIGIN + 510;
    e = ORIGIN + 590;
    EXPECT_EQ(0u, zmt_nv_usage_range(h.get(), &s, &e, &total, &first, &last));
    s = ORIGIN + 600;
    e = ORIGIN + 500;
    EXPECT_EQ(0u, zmt_nv_usage_range(h.get(), &s, &e, &total, &first, &last));
    s = 5;
    e = 10;
    EXPECT_EQ(0u, zmt_nv_usage_range(h.get(), &s, &e, &total, &first, &last)) << "an end before the origin";
}

TEST_F(Ranges, PagedCopyContinuesWhereItStopped) {
    for (u32 type = ZMT_HISTORY_PHYS_READ; type <= ZMT_HISTORY_BOARD_TEMP; type++) {
        SCOPED_TRACE(type);
        std::vector<zmt_history_entry> out(10);
        u64 start = 0;
        u32 remaining = 0;
        ASSERT_EQ(10, zmt_nv_history_copy(h.get(), type, &start, 0, &remaining, out.data(), 10));
        EXPECT_EQ(15u, remaining);
        bool usage = type <= ZMT_HISTORY_LOGICAL_WRITTEN;
        EXPECT_EQ(usage ? ORIGIN + 1100 : ORIGIN + 1000, start) << "moved to the eleventh entry";
        if (usage) {
            EXPECT_EQ(ORIGIN + 100, out[0].a);
            u64 per = type == ZMT_HISTORY_PHYS_READ ? 10 : type == ZMT_HISTORY_PHYS_WRITTEN ? 30 : 20;
            EXPECT_EQ(per * 9, out[9].b);
        } else {
            EXPECT_EQ(ORIGIN + 0, out[0].a);
            EXPECT_EQ(ORIGIN + 100, out[0].b);
            EXPECT_EQ(type == ZMT_HISTORY_FPGA_TEMP ? 9 : 10, out[9].c[0]);
        }
        ASSERT_EQ(10, zmt_nv_history_copy(h.get(), type, &start, 0, &remaining, out.data(), 10));
        EXPECT_EQ(5u, remaining);
        EXPECT_EQ(usage ? ORIGIN + 1100 : ORIGIN + 1000, out[0].a);
        ASSERT_EQ(5, zmt_nv_history_copy(h.get(), type, &start, 0, &remaining, out.data(), 10));
        EXPECT_EQ(0u, remaining);
    }
}

TEST_F(Ranges, CopyRefusals) {
    zmt_history_entry out[2];
    u64 start = ORIGIN + 5000;
    u32 remaining = 0;
    EXPECT_EQ(-ERANGE, zmt_nv_history_copy(h.get(), ZMT_HISTORY_PHYS_READ, &start, ORIGIN + 6000, &remaining,
                                            out, 2));
    start = 0;
    EXPECT_EQ(-EINVAL, zmt_nv_history_copy(h.get(), 0, &start, 0, &remaining, out, 2));
    EXPECT_EQ(-EINVAL, zmt_nv_history_copy(h.get(), 6, &start, 0, &remaining, out, 2));
}

}  // namespace
