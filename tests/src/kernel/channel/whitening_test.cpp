// Whitening command words of one transfer, and the software scrambler.
#include "channel/zmt_whitening.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

namespace {

std::vector<u32> words(const zmt_whitening_plan &p, u32 o, u32 n)
{
    std::vector<u32> w(64);
    u32 total = zmt_whitening_words(&p, o, n, w.data(), (u32)w.size());
    w.resize(total);
    return w;
}

u32 seed_of(u32 w) { return (w >> ZMT_WHITEN_SEED_SHIFT) & 0x7FFF; }
u32 count_of(u32 w) { return w & 0x7FFF; }

TEST(Whitening, CommandWords)
{
    const u32 D = 512;
    // Second-generation LEB: unit = step = D, page offset added.
    zmt_whitening_plan gen2{0x0100, 0x10, D, D, 0, D};
    auto w = words(gen2, 0, 4 * D);
    ASSERT_EQ(2u, w.size());
    EXPECT_EQ(1u, w[0]);   // header chunk: one unit, no enable, no seed
    EXPECT_EQ(ZMT_WHITEN_ENABLE | (0x111u << 16) | 3u, w[1]);
    // Past the header chunk no separate command is sent.
    w = words(gen2, 2 * D, 2 * D);
    ASSERT_EQ(1u, w.size());
    EXPECT_EQ(ZMT_WHITEN_ENABLE | (0x112u << 16) | 2u, w[0]);
    // Seed 0: no enable, no seed, no header piece.
    zmt_whitening_plan off{0, 0x10, D, D, 0, D};
    w = words(off, 0, 4 * D);
    ASSERT_EQ(1u, w.size());
    EXPECT_EQ(4u, w[0]);
    // Seed 0x7FFF: the chunk index carries the 15-bit field past its top.
    zmt_whitening_plan top{0x7FFF, 0, D, D, 0, D};
    w = words(top, D, D);
    ASSERT_EQ(1u, w.size());
    EXPECT_EQ(0u, seed_of(w[0]));
    EXPECT_EQ(1u, seed_of(words(top, 2 * D, D)[0]));
    // 16-bit LEB seeds keep only their low 15 bits.
    zmt_whitening_plan high{0xFFFE, 0, D, D, 0, D};
    EXPECT_EQ(0x7FFFu, seed_of(words(high, D, D)[0]));
    // Legacy LEB: unit D, seed step 8, mode flag on every word.
    zmt_whitening_plan legacy{0x20, 0, D, 8, ZMT_WHITEN_MODE, D};
    w = words(legacy, 0, 3 * D);
    ASSERT_EQ(2u, w.size());
    EXPECT_EQ(ZMT_WHITEN_MODE | 1u, w[0]);
    EXPECT_EQ(ZMT_WHITEN_ENABLE | ZMT_WHITEN_MODE | ((0x20u + D / 8) << 16) | 2u, w[1]);
    // 32768 units split 32767 + 1, the second seeded at its own unit.
    zmt_whitening_plan units{0x40, 0, 8, 8, 0, 8};
    w = words(units, 8, 32768u * 8);
    ASSERT_EQ(2u, w.size());
    EXPECT_EQ(32767u, count_of(w[0]));
    EXPECT_EQ(0x41u, seed_of(w[0]));
    EXPECT_EQ(1u, count_of(w[1]));
    EXPECT_EQ((0x41u + 32767u) & 0x7FFF, seed_of(w[1]));
    // A length that is not whole units never loops: the remainder is dropped.
    EXPECT_EQ(1u, words(units, 8, 20).size());
    zmt_whitening_plan broken{0x40, 0, 0, 0, 0, 8};
    EXPECT_EQ(0u, words(broken, 0, 64).size());
}

TEST(Whitening, ScramblerStream)
{
    u8 a[8], b[8];
    zmt_whitening_scramble_block(0, a);
    for (u8 x : a)
        EXPECT_EQ(0, x);
    zmt_whitening_scramble_block(0x8005, a);
    zmt_whitening_scramble_block(0x0005, b);
    EXPECT_EQ(0, memcmp(a, b, 8));   // only the low 15 bits key the block
    // A 16-byte stream is the block of the seed, then that of seed + 1,
    // wrapping at 0x7FFF.
    std::vector<u8> buf(16, 0);
    zmt_whitening_scramble(0x7FFF, buf.data(), 16);
    zmt_whitening_scramble_block(0x7FFF, a);
    EXPECT_EQ(0, memcmp(buf.data(), a, 8));
    EXPECT_EQ(std::vector<u8>(8, 0), std::vector<u8>(buf.begin() + 8, buf.end()));
    // Distinct seeds give distinct blocks.
    std::set<std::vector<u8>> seen;
    for (u16 s = 1; s < 200; s++) {
        zmt_whitening_scramble_block(s, a);
        seen.insert(std::vector<u8>(a, a + 8));
    }
    EXPECT_EQ(199u, seen.size());
    u32 state[2] = {1, 1};
    std::set<u32> draws;
    for (int i = 0; i < 1000; i++)
        draws.insert(zmt_whitening_gen_next(state));
    EXPECT_GT(draws.size(), 990u);
    EXPECT_NE(zmt_whitening_page_offset(0, 4), zmt_whitening_page_offset(4, 4));
    EXPECT_EQ(zmt_whitening_page_offset(1, 4), zmt_whitening_page_offset(3, 4));
}

}  // namespace
