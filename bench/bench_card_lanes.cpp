// The card model's write-side data movement per page: striping a plane's
// raw bytes over its pads (with the parity lane) by every kind the
// processor has, on the small card's 7 data pads and the realistic card's
// 24, into lanes in cache and into cold chip pages, and the NAND contents' program of a chip page over bytes already
// programmed (old AND new) against one that reads erased (a plain copy).
// Microseconds per page and GB/s; the minimum and the median of R runs (the
// minimum is what the code costs on an idle core). A benchmark program, not
// a test.
//
//   bench_card_lanes [--repeat R]
#include "bench_median.h"

#include <card/lanes.h>
#include <card/nand_store.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

using clk = std::chrono::steady_clock;
constexpr u64 kColdBytes = u64{160} << 20;  // well past the last-level cache

struct Figure {
    double min_us, med_us;
};

// Microseconds per call of f, each run the mean of `rounds` calls.
template <class F> Figure time_us(u32 repeat, u32 rounds, F &&f)
{
    std::vector<double> v;
    for (u32 i = 0; i < repeat; ++i) {
        auto t0 = clk::now();
        for (u32 k = 0; k < rounds; ++k) f();
        v.push_back(std::chrono::duration<double, std::micro>(clk::now() - t0).count() / rounds);
    }
    return {*std::min_element(v.begin(), v.end()), bench_median(v)};
}

const char *kind_name(card::LaneKind k)
{
    return k == card::LaneKind::words ? "64-bit words" : k == card::LaneKind::sse2 ? "128-bit" : "512-bit permutes";
}

}  // namespace

int main(int argc, char **argv)
{
    u32 repeat = 15;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--repeat" && i + 1 < argc) {
            repeat = static_cast<u32>(std::strtoul(argv[++i], nullptr, 0));
        } else {
            std::fprintf(stderr, "usage: %s [--repeat R]\n", argv[0]);
            return 2;
        }
    }
    if (repeat == 0) repeat = 1;
    const u32 page = 8192 + 448;  // chip page bytes of the cards' part
    std::mt19937 rng(1);
    std::printf("Striping one plane of a page (chip page %u bytes), with its parity lane; min / median of %u\n"
                "  hot: the same lanes every time (in cache); cold: a new page's lanes every time, %u MB of\n"
                "  them (as the NAND contents' chip pages are)\n",
                page, repeat, static_cast<u32>(kColdBytes >> 20));
    std::printf("%-18s %5s | %8s %8s %7s | %8s %8s\n", "kind", "pads", "hot min", "med", "GB/s", "cold min",
                "med");
    for (u32 m : {7u, 24u}) {
        std::vector<u8> raw(u64{m} * page + 8);
        for (u8 &b : raw) b = static_cast<u8>(rng());
        // Lane sets of m + 1 chip pages (the last the parity lane).
        const u32 sets = static_cast<u32>(kColdBytes / (u64{m + 1} * page));
        std::vector<u8> pool(u64{sets} * (m + 1) * page);
        u8 *base = pool.data();
        std::vector<u8 *> lp(u64{sets} * (m + 1));
        for (u64 i = 0; i < lp.size(); ++i) lp[i] = base + i * page;
        for (card::LaneKind k : {card::LaneKind::words, card::LaneKind::sse2, card::LaneKind::avx512}) {
            if (!card::lane_kind_supported(k)) continue;
            u32 next = 0;
            auto one = [&](u32 set) {
                u8 *const *l = &lp[u64{set} * (m + 1)];
                card::stripe(raw.data(), m * page, m, l, page, l[m], k);
            };
            Figure hot = time_us(repeat, 50, [&] { one(0); });
            Figure cold = time_us(repeat, 50, [&] { one(next = (next + 1) % sets); });
            std::printf("%-18s %5u | %8.2f %8.2f %7.1f | %8.2f %8.2f\n", kind_name(k), m, hot.min_us, hot.med_us,
                        m * page / (hot.min_us * 1e3), cold.min_us, cold.med_us);
        }
    }

    card::NandShape sh;
    sh.banks = 1;
    sh.pads = 1;
    sh.block_shift = 1;
    sh.pages_shift = 1;
    sh.raw_page_bytes = page;
    card::NandStore st(sh);
    std::vector<u8> data(page);
    for (u8 &b : data) b = static_cast<u8>(rng());
    Figure over = time_us(repeat, 200, [&] { st.program(0, 0, 0, 0, 0, data.data(), page); });
    Figure fresh = time_us(repeat, 200, [&] {
        st.erase(0, 0, 0);
        st.program(0, 0, 0, 0, 0, data.data(), page);
    });
    std::printf("\nNAND contents in memory, one chip page; min / median of %u\n", repeat);
    std::printf("%-34s | %9s %9s %8s\n", "program", "min us", "med us", "GB/s");
    std::printf("%-34s | %9.2f %9.2f %8.1f\n", "over programmed bytes (AND)", over.min_us, over.med_us,
                page / (over.min_us * 1e3));
    std::printf("%-34s | %9.2f %9.2f %8.1f\n", "erase, then a page that reads erased", fresh.min_us, fresh.med_us,
                page / (fresh.min_us * 1e3));
    return 0;
}
