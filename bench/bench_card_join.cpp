// The card model's join of a plane's pads back into its raw bytes: GB/s of
// joined bytes per kind, for the small card's 7 data pads and the
// realistic card's 24, over one page that stays in the caches and over
// pages spread across more memory than the caches hold (as a read run over
// many programmed pages sees them). Every figure is the median of R runs.
// A benchmark program, not a test.
//
//   bench_card_join [--repeat R]
#include "bench_median.h"

#include <card/lanes.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr u32 kCols = 8640;  // a raw chip page

// GB/s joining m lanes of `pages` chip pages, one page after another.
double join_gbs(card::LaneKind k, u32 m, u32 pages, std::vector<u8> &store, std::vector<u8> &out)
{
    using clk = std::chrono::steady_clock;
    const u32 rounds = std::max(1u, 4000u / pages);
    const u8 *lane[32];
    auto t0 = clk::now();
    for (u32 r = 0; r < rounds; ++r)
        for (u32 p = 0; p < pages; ++p) {
            for (u32 j = 0; j < m; ++j) lane[j] = store.data() + (u64{p} * m + j) * kCols;
            card::join(lane, m, kCols, out.data(), k);
        }
    double s = std::chrono::duration<double>(clk::now() - t0).count();
    return double(rounds) * pages * m * kCols / s / 1e9;
}

}  // namespace

int main(int argc, char **argv)
{
    u32 repeat = 5;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--repeat" && i + 1 < argc) repeat = std::max(1, std::atoi(argv[++i]));
        else {
            std::fprintf(stderr, "usage: %s [--repeat R]\n", argv[0]);
            return 2;
        }
    }
    const card::LaneKind kinds[] = {card::LaneKind::words, card::LaneKind::sse2, card::LaneKind::avx512};
    const char *names[] = {"words", "sse2", "avx512"};
    const u32 spread = 1000;  // pages of the spread run: 60 to 200 MB
    std::vector<u8> store(u64{spread} * 24 * kCols);
    for (std::size_t i = 0; i < store.size(); ++i) store[i] = static_cast<u8>(i * 2654435761u >> 13);
    std::vector<u8> out(u64{24} * kCols + 64);
    std::printf("Join of a raw chip page of %u columns, GB/s of joined bytes, median of %u\n", kCols, repeat);
    std::printf("%-9s | %12s %12s | %12s %12s\n", "kind", "7 pads hot", "7 spread", "24 pads hot", "24 spread");
    for (int ki = 0; ki < 3; ++ki) {
        if (!card::lane_kind_supported(kinds[ki])) {
            std::printf("%-9s | not on this processor\n", names[ki]);
            continue;
        }
        double f[4];
        int c = 0;
        for (u32 m : {7u, 24u})
            for (u32 pages : {1u, spread}) {
                std::vector<double> v;
                for (u32 r = 0; r < repeat; ++r) v.push_back(join_gbs(kinds[ki], m, pages, store, out));
                f[c++] = bench_median(v);
            }
        std::printf("%-9s | %12.2f %12.2f | %12.2f %12.2f%s\n", names[ki], f[0], f[1], f[2], f[3],
                    kinds[ki] == card::lane_kind_best() ? "  (chosen)" : "");
    }
    return 0;
}
