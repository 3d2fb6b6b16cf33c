// The card model's check bytes: nanoseconds per chunk and microseconds per
// page of 112 chunks for the remainder by byte tables (64 data bits a step)
// and by carry-less multiplication (128 data bits a fold), on the card's
// chunk code (m = 13, t = 39 over 512 data bytes) and codes of other
// widths; their ratio; and the 256-bit and 512-bit carry-less steps, four
// chunks side by side, where the processor has them. Every figure is the median of R
// runs. A benchmark program, not a test.
//
//   bench_card_check_bytes [--repeat R]
#include "bench_median.h"

#include <card/bch_parity.h>
#include <card/settings.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

struct Code {
    const char *name;
    u32 poly, t, k;
};

// Nanoseconds per chunk of one remainder kind over a page of chunks.
template <class F> double ns_per_chunk(const std::vector<u8> &page, u32 chunk_bytes, u32 chunks, F &&f)
{
    using clk = std::chrono::steady_clock;
    u64 out[card::BchParity::kMaxWords];
    volatile u64 sink = 0;
    const int rounds = 20;
    auto start = clk::now();
    for (int r = 0; r < rounds; ++r)
        for (u32 c = 0; c < chunks; ++c) {
            f(page.data() + u64{c} * chunk_bytes, out);
            sink = sink + out[0];
        }
    return std::chrono::duration<double, std::nano>(clk::now() - start).count() / (rounds * chunks);
}

}  // namespace

int main(int argc, char **argv)
{
    unsigned repeat = 5;
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]) == "--repeat" && i + 1 < argc) repeat = std::max(1, std::atoi(argv[++i]));
    const card::Settings s;
    const Code codes[] = {
        {"card chunk", s.ecc_poly, s.ecc_correctable, s.ecc_data_bits},
        {"m 13 t 8", 0x201B, 8, 4096},
        {"m 14 t 40", 0x402B, 40, 8192},
        {"m 14 t 72", 0x402B, 72, 16384},
    };
    const u32 kChunks = 112;
    std::printf("Check bytes of the card model, median of %u; per chunk and per page of %u chunks\n", repeat, kChunks);
    std::printf("%-11s | parity bits | tables ns/chunk  us/page | carry-less ns/chunk  us/page | tables/carry-less"
                " | 256-bit ns/chunk  us/page | 512-bit ns/chunk  us/page\n",
                "code");
    std::mt19937_64 rng(1);
    for (const Code &c : codes) {
        std::vector<u16> exp, log;
        if (!card::gf_tables(c.poly, exp, log)) return 1;
        card::BchParity p;
        p.build(card::bch_generator(exp, static_cast<u32>(log.size() - 1), c.t), c.k);
        const u32 chunk_bytes = c.k / 8 + 8 * p.words();
        std::vector<u8> page(u64{chunk_bytes} * kChunks + 64);
        for (auto &b : page) b = static_cast<u8>(rng());
        u64 probe[card::BchParity::kMaxWords];
        const bool clmul = p.remainder_clmul(page.data(), probe);
        std::vector<const u8 *> at(kChunks);
        for (u32 i = 0; i < kChunks; ++i) at[i] = page.data() + u64{i} * chunk_bytes;
        std::vector<u64> all(u64{p.words()} * kChunks);
        const bool wide = p.remainders_clmul512(at.data(), kChunks, all.data());
        const bool ywide = p.remainders_clmul256(at.data(), kChunks, all.data());
        std::vector<double> tab, fold, zmm, ymm;
        for (unsigned r = 0; r < repeat; ++r) {
            tab.push_back(ns_per_chunk(page, chunk_bytes, kChunks,
                                       [&](const u8 *d, u64 *o) { p.remainder_tables(d, o); }));
            if (clmul)
                fold.push_back(ns_per_chunk(page, chunk_bytes, kChunks,
                                            [&](const u8 *d, u64 *o) { p.remainder_clmul(d, o); }));
            if (ywide) {
                auto start = std::chrono::steady_clock::now();
                for (int k = 0; k < 20; ++k) p.remainders_clmul256(at.data(), kChunks, all.data());
                ymm.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
                              (20.0 * kChunks));
            }
            if (wide) {
                auto start = std::chrono::steady_clock::now();
                for (int k = 0; k < 20; ++k) p.remainders_clmul512(at.data(), kChunks, all.data());
                zmm.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
                              (20.0 * kChunks));
            }
        }
        char z[40] = "not here", y[40] = "not here";
        if (wide) std::snprintf(z, sizeof z, "%16.0f %8.1f", bench_median(zmm), bench_median(zmm) * kChunks / 1000);
        if (ywide) std::snprintf(y, sizeof y, "%16.0f %8.1f", bench_median(ymm), bench_median(ymm) * kChunks / 1000);
        double t = bench_median(tab);
        if (clmul) {
            double f = bench_median(fold);
            std::printf("%-11s | %11u | %15.0f %8.1f | %19.0f %8.1f | %17.2f | %s | %s\n", c.name, p.parity_bits(), t,
                        t * kChunks / 1000, f, f * kChunks / 1000, t / f, y, z);
        } else {
            std::printf("%-11s | %11u | %15.0f %8.1f | %28s |\n", c.name, p.parity_bits(), t, t * kChunks / 1000,
                        "no carry-less multiply");
        }
    }
    return 0;
}
