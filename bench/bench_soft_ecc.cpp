// Software decode throughput: MAC header decodes per second, and flagged-chunk
// corrections per second on the card's chunk code (m = 13, t = 39 over a
// 512-byte chunk) with 1, t/2 and t errors, beside a plain Chien search over
// every field element as the baseline. A benchmark program, not a test.
//
//   bench_soft_ecc [seconds-per-figure]
#include "channel/zmt_bch.h"
#include "channel/zmt_bch_core.h"
#include "channel/zmt_channel.h"
#include "channel/zmt_geometry.h"
#include "channel/zmt_mac_header.h"
#include "channel/zmt_soft_ecc.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

namespace {

double g_seconds = 0.5;

template <class F> double rate(F &&f)
{
    using clk = std::chrono::steady_clock;
    auto start = clk::now();
    long n = 0;
    volatile int sink = 0;
    while (true) {
        for (int i = 0; i < 64; i++)
            sink = sink + f(n++);
        double s = std::chrono::duration<double>(clk::now() - start).count();
        if (s >= g_seconds)
            return (double)n / s;
    }
}

std::vector<u32> pick(std::mt19937 &rng, u32 range, u32 count)
{
    std::vector<u32> all(range);
    for (u32 i = 0; i < range; i++)
        all[i] = i;
    std::shuffle(all.begin(), all.end(), rng);
    all.resize(count);
    return all;
}

void bench_mac()
{
    std::printf("MAC header (24 data pads, 289-bit code, t = 27)\n");
    zmt_bch *bch = zmt_bch_create_mac(0);
    zmt_nand_geometry g{};
    g.data_pads = 24;
    g.min_data_pads = 22;
    const zmt_mac_header h = {0x1234, 3, {0xFF, 0xFF, 0xFF, 0}};
    std::mt19937 rng(5);
    for (u32 errors : {0u, 13u, 27u}) {
        std::vector<u8> chunk(1024);
        u32 gen[2] = {1, 2};
        zmt_mac_header_build(bch, &h, chunk.data(), 24, (u32)chunk.size(), gen, 1);
        for (u32 b : pick(rng, bch->n, errors))
            chunk[(b / 8) * 24] ^= (u8)(1u << (b % 8));   // copy 0
        zmt_mac_header out;
        double r = rate([&](long) {
            return zmt_mac_header_parse(bch, chunk.data(), (u32)chunk.size(), &out, 0, &g, 0, 1);
        });
        std::printf("  parse, first copy with %2u errors: %10.0f decodes/s\n", errors, r);
    }
    std::vector<u8> chunk(1024);
    u32 gen[2] = {1, 2};
    zmt_mac_header_build(bch, &h, chunk.data(), 24, (u32)chunk.size(), gen, 1);
    u32 un, in;
    double r = rate([&](long) {
        return zmt_mac_header_check(bch, chunk.data(), (u32)chunk.size(), 0, &g, 0, &un, &in);
    });
    std::printf("  check, all 24 copies clean:        %10.0f chunks/s (%0.f copies/s)\n", r, r * 24);
    zmt_bch_free(bch);
}

// A plain Chien search: Lambda at every non-zero element by stepping the
// coefficient logs, no early stop; the baseline the decoder is measured by.
int plain_chien(const zmt_gf &gf, const u16 *lambda, u32 deg, u32 *roots)
{
    u32 reg[64];
    for (u32 j = 0; j <= deg; j++)
        reg[j] = lambda[j] ? gf.log[lambda[j]] : 0xFFFFFFFFu;
    int found = 0;
    for (u32 i = 1; i <= gf.q; i++) {
        u32 v = 0;
        for (u32 j = 0; j <= deg; j++) {
            if (reg[j] == 0xFFFFFFFFu)
                continue;
            reg[j] += j;
            if (reg[j] >= gf.q)
                reg[j] -= gf.q;
            v ^= gf.antilog[reg[j]];
        }
        if (!v)
            roots[found++] = gf.q - i;
    }
    return found == (int)deg ? found : -1;
}

void bench_chunks()
{
    const u32 m = 13, t = 39, k = 4096, n = k + m * t;
    std::printf("Flagged-chunk correction (m = %u, t = %u, n = %u, 512-byte chunk)\n", m, t, n);
    std::unique_ptr<zamtrel_channel> ch(new zamtrel_channel{});
    zmt_soft_ecc &e = ch->ecc;
    e.m = m;
    e.q = (1u << m) - 1;
    e.t = t;
    e.n = n;
    e.k = k;
    e.record_size = (m * t + 7) / 8 / 8 * 8 + 8;
    std::vector<u8> tables(zmt_gf_table_bytes(m));
    zmt_gf_init(&e.gf, m, 0x201B, tables.data());
    e.tables = tables.data();
    std::vector<u8> work(zmt_soft_ecc_size(ch.get()));
    zmt_soft_ecc_layout(ch.get(), work.data());
    e.workspace = work.data();
    std::mt19937 rng(9);
    for (u32 errors : {1u, t / 2, t}) {
        // Records of 16 different chunks, each with `errors` errors.
        std::vector<std::vector<u8>> records;
        for (int c = 0; c < 16; c++) {
            std::vector<u8> rec(4 + e.record_size, 0);
            std::vector<u32> exps = pick(rng, n, errors);
            for (u32 j = 0; j < t; j++) {
                u32 s = 0;
                for (u32 x : exps)
                    s ^= e.gf.antilog[(u64)x * (2 * j + 1) % e.q];
                for (u32 b = 0; b < m; b++)
                    if (s >> b & 1)
                        rec[4 + (j * m + b) / 8] |= (u8)(1u << ((j * m + b) % 8));
            }
            records.push_back(rec);
        }
        u32 pos[64];
        long bad = 0;
        double r = rate([&](long i) {
            int got = zmt_soft_ecc_solve(&e, records[(size_t)i % 16].data(), pos);
            bad += got != (int)errors;
            return got;
        });
        // Baseline: the same locator, then every element tried.
        double b = rate([&](long i) {
            const u8 *rec = records[(size_t)i % 16].data();
            zmt_soft_ecc_solve(&e, rec, pos);   // leaves the locator in the workspace
            u32 deg = 0;
            for (u32 j = 0; j <= t; j++)
                if (e.lambda[j])
                    deg = j;
            return plain_chien(e.gf, e.lambda, deg, pos);
        });
        std::printf("  %2u errors: %9.0f corrections/s (%6.2f us)   plain Chien: %8.0f/s (%7.2f us)%s\n", errors,
                    r, 1e6 / r, b, 1e6 / b, bad ? "  MISMATCH" : "");
    }
    e.workspace = nullptr;
    e.tables = nullptr;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc > 1)
        g_seconds = std::atof(argv[1]);
    bench_mac();
    bench_chunks();
    return 0;
}
