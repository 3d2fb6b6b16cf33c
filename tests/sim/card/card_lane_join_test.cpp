// Every join kind the processor has against a byte-at-a-time join, over
// pad counts on both sides of the 8-lane groups, column counts around the
// kinds' 8-, 16- and 64-column steps, and lanes starting at odd offsets.
#include <card/lanes.h>

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

using card::LaneKind;

const LaneKind kKinds[] = {LaneKind::words, LaneKind::sse2, LaneKind::avx512};
const char *const kNames[] = {"words", "sse2", "avx512"};

TEST(CardLanes, EveryKindJoinsAsTheByteReference)
{
    const u32 kPads[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 12, 15, 16, 17, 24, 25, 32};
    const u32 kCols[] = {0, 1, 7, 8, 9, 15, 16, 17, 63, 64, 65, 100, 128, 191, 1031};
    const u32 kOffsets[] = {0, 1, 5, 13};  // where each lane starts in its buffer (odd, unaligned)
    constexpr u32 kRoom = 8;               // what the callers leave past the joined bytes
    std::mt19937 rng(16);
    u32 ran = 0;
    for (u32 ki = 0; ki < 3; ++ki) {
        if (!card::lane_kind_supported(kKinds[ki])) continue;
        ++ran;
        for (u32 m : kPads)
            for (u32 cols : kCols)
                for (u32 off : kOffsets) {
                    // Each lane in a buffer of exactly its columns, so a read
                    // past them shows under the sanitizers.
                    std::vector<std::vector<u8>> buf(m);
                    std::vector<const u8 *> lane(m);
                    for (u32 j = 0; j < m; ++j) {
                        buf[j].resize(off + cols);
                        for (u8 &b : buf[j]) b = static_cast<u8>(rng());
                        lane[j] = buf[j].data() + off;
                    }
                    std::vector<u8> want(u64{cols} * m);
                    for (u32 c = 0; c < cols; ++c)
                        for (u32 j = 0; j < m; ++j) want[u64{c} * m + j] = lane[j][c];
                    const u32 lead = off;  // the output unaligned too
                    std::vector<u8> got(lead + want.size() + kRoom + 16, 0xA5);
                    card::join(lane.data(), m, cols, got.data() + lead, kKinds[ki]);
                    SCOPED_TRACE(testing::Message() << kNames[ki] << ": " << m << " lanes, " << cols
                                                    << " columns, offset " << off);
                    ASSERT_EQ(std::vector<u8>(got.begin() + lead, got.begin() + lead + want.size()), want);
                    for (u32 i = 0; i < lead; ++i) ASSERT_EQ(got[i], 0xA5) << "byte " << i << " before the output";
                    for (std::size_t i = lead + want.size() + kRoom; i < got.size(); ++i)
                        ASSERT_EQ(got[i], 0xA5) << "byte " << i << " past the room";
                }
    }
    EXPECT_GE(ran, 1u);
}

}  // namespace
