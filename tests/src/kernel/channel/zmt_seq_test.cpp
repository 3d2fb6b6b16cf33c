// Wrapping hardware sequence numbers compare by the sign of their difference
// at their own width.
#include <gtest/gtest.h>

#include "channel/zmt_seq.h"

namespace {

TEST(Seq, DifferenceSignAtOwnWidth) {
    struct Case {
        u32 a, b;
        unsigned width;
        s32 diff;
    } cases[] = {
        {0x000001, 0xFFFFFF, 24, 2},    // wrapped 24-bit counter is ahead
        {0xFFFFFF, 0x000001, 24, -2},
        {0x7FFFFF, 0x000000, 24, 0x7FFFFF},
        {0x800000, 0x000000, 24, -0x800000},  // half the space away: behind
        {0x0002, 0xFFFE, 16, 4},
        {0xFFFE, 0x0002, 16, -4},
        {0x10005, 0x00003, 16, 2},      // bits above the width do not count
        {0x00000001, 0xFFFFFFFF, 32, 2},
        {0x80000000, 0x00000000, 32, INT32_MIN},
        {0x000000, 0x7FFFFF, 23, 1},    // 23-bit packetizer counter wraps
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.diff, zmt_seq_diff(c.a, c.b, c.width)) << std::hex << c.a << " " << c.b << " w" << c.width;
        EXPECT_EQ(c.diff < 0, zmt_seq_before(c.a, c.b, c.width));
    }
}

TEST(Seq, WindowsAcrossTheWrap) {
    // (first, last]: bank command windows.
    const u32 first = 0xFFFFFE, last = 0x000002;
    for (u32 x : {0xFFFFFFu, 0u, 1u, 2u})
        EXPECT_TRUE(zmt_seq_in_open_closed(x, first, last, 24)) << x;
    for (u32 x : {0xFFFFFEu, 3u, 0x800000u})
        EXPECT_FALSE(zmt_seq_in_open_closed(x, first, last, 24)) << x;
    // [first, last): depacketizer windows, 16 bits.
    EXPECT_TRUE(zmt_seq_in_closed_open(0xFFFF, 0xFFFF, 0x0001, 16));
    EXPECT_TRUE(zmt_seq_in_closed_open(0x0000, 0xFFFF, 0x0001, 16));
    EXPECT_FALSE(zmt_seq_in_closed_open(0x0001, 0xFFFF, 0x0001, 16));
    EXPECT_FALSE(zmt_seq_in_closed_open(0xFFFE, 0xFFFF, 0x0001, 16));
    // 32-bit flush windows.
    EXPECT_TRUE(zmt_seq_in_open_closed(0, 0xFFFFFFFFu, 0, 32));
    EXPECT_FALSE(zmt_seq_in_open_closed(0xFFFFFFFFu, 0xFFFFFFFFu, 0, 32));
}

}  // namespace
