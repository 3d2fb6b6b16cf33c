// Striping a plane's raw bytes over its lanes: every kind the processor has
// against a byte-at-a-time reference, over pad counts on both sides of each
// register width, raw lengths that end inside a column, pages longer and
// shorter than the raw bytes, unaligned buffers, with and without a parity
// lane.
#include <card/lanes.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using card::LaneKind;

// Lane j column c = raw byte c x m + j, erased past the raw bytes; parity
// the XOR of the lanes' columns.
void reference(const std::vector<u8> &raw, u32 m, u32 cols, std::vector<std::vector<u8>> &lane, std::vector<u8> &par)
{
    lane.assign(m, std::vector<u8>(cols, 0xFF));
    par.assign(cols, 0);
    for (u32 j = 0; j < m; ++j)
        for (u32 c = 0; c < cols; ++c) {
            u64 i = u64{c} * m + j;
            if (i < raw.size()) lane[j][c] = raw[i];
            par[c] ^= lane[j][c];
        }
}

TEST(CardLanes, EveryKindStripesAsTheReference)
{
    constexpr u32 kSlack = 16;  // bytes checked untouched past each lane
    const u32 pads[] = {1, 2, 3, 7, 8, 9, 15, 16, 17, 18, 23, 24, 25, 31, 32};
    std::mt19937 rng(7);
    u32 kinds_run = 0;
    for (LaneKind k : {LaneKind::words, LaneKind::sse2, LaneKind::avx512}) {
        if (!card::lane_kind_supported(k)) continue;
        ++kinds_run;
        for (u32 m : pads) {
            // Raw lengths: inside the first column, a few 16-column steps, a
            // 64-column step and a ragged end, a whole page of this card's
            // size and more; cols per length: just enough, longer, shorter.
            for (u32 r : {1u, 8 * m + 3, 16 * m, 64 * m + 5, 200 * m + m - 1, 8640 * 7 / m * m + 11}) {
                u32 need = (r + m - 1) / m;
                for (u32 cols : {need, need + 37, need > 70 ? need - 70 : need}) {
                    for (u32 off : {0u, 3u}) {
                        for (bool with_par : {false, true}) {
                            SCOPED_TRACE("kind " + std::to_string(int(k)) + " pads " + std::to_string(m) + " raw " +
                                         std::to_string(r) + " cols " + std::to_string(cols) + " offset " +
                                         std::to_string(off) + (with_par ? " parity" : ""));
                            std::vector<u8> buf(off + r + 8);
                            for (u8 &b : buf) b = static_cast<u8>(rng());
                            std::vector<u8> raw(buf.begin() + off, buf.begin() + off + r);
                            std::vector<std::vector<u8>> want_lane, got(m, std::vector<u8>(off + cols + kSlack, 0x5A));
                            std::vector<u8> want_par, got_par(off + cols + kSlack, 0x5A);
                            reference(raw, m, cols, want_lane, want_par);
                            u8 *lanes[32];
                            for (u32 j = 0; j < m; ++j) lanes[j] = got[j].data() + off;
                            card::stripe(buf.data() + off, r, m, lanes, cols, with_par ? got_par.data() + off : nullptr,
                                         k);
                            for (u32 j = 0; j < m; ++j) {
                                ASSERT_EQ(want_lane[j], std::vector<u8>(lanes[j], lanes[j] + cols)) << "lane " << j;
                                ASSERT_EQ(std::vector<u8>(kSlack, 0x5A),
                                          std::vector<u8>(lanes[j] + cols, lanes[j] + cols + kSlack))
                                    << "lane " << j << " written past its columns";
                            }
                            std::vector<u8> par_want(off + cols + kSlack, 0x5A);
                            if (with_par) std::copy(want_par.begin(), want_par.end(), par_want.begin() + off);
                            ASSERT_EQ(par_want, got_par);
                        }
                    }
                }
            }
        }
    }
    EXPECT_GE(kinds_run, 1u);
}

}  // namespace
