// Software decode throughput, side by side in one run: for each code the
// driver decodes (the card's 512-byte chunk code, the two MAC header codes
// and the old 11-bit ECC code), corrections per second at each error count
// from 0 to t with the driver's decoder, with the decoder it had before (its
// root search scanned the code's positions) and with a plain search over
// every field element; for the short codes, whose decoder evaluates the
// locator by bit planes, also with the same codec factoring instead. Then
// MAC header parses. A benchmark program, not a test.
//
//   bench_soft_ecc [seconds-per-figure]
#include "src/kernel/channel/bch_reference.h"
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

// Shortest time for one figure. main may replace it before the first benchmark, and rate reads it
// after each batch.
double g_seconds = 0.25;
// Prepared inputs per error count. It equals the batch size in rate, so each batch runs every
// pattern once and no pattern weighs more than another.
constexpr int kPatterns = 16;

// Calls f with a running index until g_seconds have passed and returns calls per second. Time is
// checked after each batch of 16, so a slow f can run well past the limit.
template <class F> double rate(F &&f)
{
    using clk = std::chrono::steady_clock;
    auto start = clk::now();
    long n = 0;
    // Being volatile, it keeps the compiler from dropping calls whose results are otherwise
    // unused.
    volatile int sink = 0;
    while (true) {
        for (int i = 0; i < 16; i++)
            sink = sink + f(n++);
        // Reading the clock once a batch spreads its cost over 16 calls.
        double s = std::chrono::duration<double>(clk::now() - start).count();
        if (s >= g_seconds)
            return (double)n / s;
    }
}

// Returns count distinct numbers below range by shuffling the full list and cutting it.
// Distinctness matters because a position flipped twice cancels out and leaves fewer errors than
// the row claims. count must not exceed range, or resize would pad with zeros.
std::vector<u32> pick(std::mt19937 &rng, u32 range, u32 count)
{
    std::vector<u32> all(range);
    for (u32 i = 0; i < range; i++)
        all[i] = i;
    std::shuffle(all.begin(), all.end(), rng);
    all.resize(count);
    return all;
}

// Both ends are included, so t = 39 gives 40 rows, the first with no errors.
std::vector<u32> counts_for(u32 t)
{
    std::vector<u32> c;
    for (u32 k = 0; k <= t; k++)
        c.push_back(k);
    return c;
}

void header(bool factoring)
{
    std::printf("  %6s  %22s  %22s  %22s  %8s", "errors", "driver (/s, us)", "before (/s, us)",
                "full search (/s, us)", "speedup");
    if (factoring)
        std::printf("  %22s  %8s", "factoring (/s, us)", "planes");
    std::printf("\n");
}

// factored < 0: the code has no second search.
void row(u32 errors, double now, double before, double plain, long bad, double factored = -1)
{
    // A rate of 50,000 per second also prints as 20.00 us. The speedup is the driver's rate over
    // the earlier decoder's, so above 1 means the driver is faster.
    std::printf("  %6u  %11.0f %9.2f  %11.0f %9.2f  %11.0f %9.2f  %7.2fx", errors, now, 1e6 / now, before,
                1e6 / before, plain, 1e6 / plain, now / before);
    if (factored >= 0)
        std::printf("  %11.0f %9.2f  %7.2fx", factored, 1e6 / factored, now / factored);
    // bad sums the wrong results of every search timed for this row, so one is enough to mark it.
    std::printf("%s\n", bad ? "  MISMATCH" : "");
}

// The flagged-chunk solver on check-byte records: the odd syndromes of
// errors at random exponents.
void bench_chunks()
{
    // 13 * 39 = 507 check bits, so n = 4603. That is below the field's 8191 nonzero elements,
    // which makes this a shortened code.
    const u32 m = 13, t = 39, k = 4096, n = k + m * t;
    std::printf("Flagged-chunk correction (m = %u, t = %u, n = %u, 512-byte chunk), corrections per second\n", m, t,
                n);
    std::unique_ptr<zamtrel_channel> ch(new zamtrel_channel{});
    zmt_soft_ecc &e = ch->ecc;
    e.m = m;
    // Powers of the field's generator repeat after q = 8191 steps, hence exponents are taken
    // modulo q below.
    e.q = (1u << m) - 1;
    e.t = t;
    e.n = n;
    e.k = k;
    // Rounds the packed syndromes down to a multiple of 8 bytes and adds 8. Here 507 bits take 64
    // bytes, so a record has 72.
    e.record_size = (m * t + 7) / 8 / 8 * 8 + 8;
    // e holds plain pointers into this vector and into work, so both must outlive the timed calls
    // and must not be resized.
    std::vector<u8> tables(zmt_gf_table_bytes(m));
    zmt_gf_init(&e.gf, m, 0x201B, tables.data());
    e.tables = tables.data();
    // The size and layout calls get nothing but the channel, so its code parameters are set first.
    std::vector<u8> work(zmt_soft_ecc_size(ch.get()));
    zmt_soft_ecc_layout(ch.get(), work.data());
    e.workspace = work.data();
    bch_ref::Solver ref(&e.gf, t, n);
    // The fixed seed gives the same error patterns in each run, which keeps runs comparable.
    std::mt19937 rng(9);
    header(false);
    for (u32 errors : counts_for(t)) {
        std::vector<std::vector<u8>> records;
        for (int c = 0; c < kPatterns; c++) {
            std::vector<u8> rec(4 + e.record_size, 0);
            std::vector<u32> exps = pick(rng, n, errors);
            // Syndrome j is the XOR of the generator raised to x * (2j + 1) over the error
            // exponents x; for x = 10 and j = 2 that is power 50. Odd ones suffice because in a
            // binary code each even syndrome is the square of an earlier one.
            for (u32 j = 0; j < t; j++) {
                u32 s = 0;
                for (u32 x : exps)
                    s ^= e.gf.antilog[(u64)x * (2 * j + 1) % e.q];
                // Syndromes are packed without gaps, lowest bit first, after 4 leading bytes. Bit
                // 0 of syndrome 1 is bit 13 of the packed data: byte 4 + 1, bit 5.
                for (u32 b = 0; b < m; b++)
                    if (s >> b & 1)
                        rec[4 + (j * m + b) / 8] |= (u8)(1u << ((j * m + b) % 8));
            }
            records.push_back(rec);
        }
        u32 pos[64];
        long bad = 0;
        // A result is right when the returned count equals the number of errors put in. The
        // positions in pos are not compared.
        double now = rate([&](long i) {
            int got = zmt_soft_ecc_solve(&e, records[(size_t)i % kPatterns].data(), pos);
            bad += got != (int)errors;
            return got;
        });
        // The last argument selects the reference's root search: false for the scan over the
        // code's positions, true for the one over the whole field.
        double before = rate([&](long i) {
            int got = ref.solve_record(&e, records[(size_t)i % kPatterns].data(), pos, false);
            bad += got != (int)errors;
            return got;
        });
        double plain = rate([&](long i) {
            int got = ref.solve_record(&e, records[(size_t)i % kPatterns].data(), pos, true);
            bad += got != (int)errors;
            return got;
        });
        row(errors, now, before, plain, bad);
    }
    // The vectors are destroyed before ch, which was declared first, so it must not keep pointers
    // into them.
    e.workspace = nullptr;
    e.tables = nullptr;
}

// A software codec's whole decode (layout, syndromes from the word, locator,
// roots) on codewords with errors at random bits that name exponents.
void bench_codec(const char *what, u32 row_index)
{
    const zmt_bch_row &r = zmt_bch_rows[row_index];
    // This row's words are stored in reverse order, which changes both how the codec is created
    // and where an exponent lies in the buffer.
    const bool reversed = row_index == ZMT_BCH_ROW_LEGACY;
    static const enum zmt_bch_stage_kind enc[] = {ZMT_BCH_STAGE_ENCODER, ZMT_BCH_STAGE_ERASED_MASK};
    static const enum zmt_bch_stage_kind dec[] = {ZMT_BCH_STAGE_ERASED_MASK, ZMT_BCH_STAGE_SYNDROMES,
                                                  ZMT_BCH_STAGE_LOCATOR, ZMT_BCH_STAGE_CHIEN};
    zmt_bch *b = zmt_bch_create(row_index, enc, 2, dec, 4, reversed ? 1 : 0);
    if (!b) {
        std::printf("%s: no codec\n", what);
        return;
    }
    std::printf("%s (m = %u, t = %u, n = %u%s), decodes per second\n", what, r.m, r.t, r.n,
                reversed ? ", reversed words" : "");
    bch_ref::CodecDecoder ref(b);
    std::mt19937 rng(31 + row_index);
    const bool planes = b->planes.rows != nullptr;
    header(planes);
    // Maps an error exponent to its bit in the stored codeword. Data comes first there, but the
    // low exponents belong to parity: with k = 100 and 50 parity bits, exponent 0 is bit 100 and
    // exponent 50 is bit 0.
    auto media_bit = [&](u32 e) {
        if (!reversed)
            return e < b->parity_bits ? b->k + e : e - b->parity_bits;
        // The 64-bit words are reversed while the bits inside a word keep their order. With
        // rev_words = 4 and x = 70, word 1 bit 6 lands in word 2, at bit 134.
        u32 x = e + b->pad;
        return 64 * (b->rev_words - 1 - x / 64) + x % 64;
    };
    for (u32 errors : counts_for(r.t)) {
        std::vector<std::vector<u8>> words;
        for (int c = 0; c < kPatterns; c++) {
            std::vector<u8> data(b->code_bytes + 8);
            for (auto &x : data)
                x = (u8)rng();
            std::vector<u8> code(b->code_bytes + 8, 0);
            zmt_bch_encode(b, data.data(), code.data());
            // Exponents are drawn below n, so errors hit both data and parity but not the padding.
            for (u32 e : pick(rng, r.n, errors)) {
                u32 p = media_bit(e);
                code[p / 8] ^= (u8)(1u << (p % 8));
            }
            words.push_back(code);
        }
        u32 errs[ZMT_BCH_T_MAX];
        long bad = 0;
        double now = rate([&](long i) {
            int got = zmt_bch_decode(b, words[(size_t)i % kPatterns].data(), errs);
            bad += got != (int)errors;
            return got;
        });
        double before = rate([&](long i) {
            int got = ref.decode(words[(size_t)i % kPatterns].data(), errs, false);
            bad += got != (int)errors;
            return got;
        });
        double plain = rate([&](long i) {
            int got = ref.decode(words[(size_t)i % kPatterns].data(), errs, true);
            bad += got != (int)errors;
            return got;
        });
        // A negative value tells row to leave out the factoring columns, matching the header
        // printed above.
        double factored = -1;
        if (planes) {
            // The same codec without its plane tables factors every locator.
            u64 *rows = b->planes.rows;
            // The saved pointer is put back after timing, so the next row's driver figure uses the
            // planes again and the codec is whole when freed.
            b->planes.rows = nullptr;
            factored = rate([&](long i) {
                int got = zmt_bch_decode(b, words[(size_t)i % kPatterns].data(), errs);
                bad += got != (int)errors;
                return got;
            });
            b->planes.rows = rows;
        }
        row(errors, now, before, plain, bad, factored);
    }
    zmt_bch_free(b);
}

void bench_mac_parse()
{
    std::printf("MAC header parse (24 data pads, 289-bit code, t = 27)\n");
    zmt_bch *bch = zmt_bch_create_mac(0);
    zmt_nand_geometry g{};
    g.data_pads = 24;
    g.min_data_pads = 22;
    const zmt_mac_header h = {0x1234, 3, {0xFF, 0xFF, 0xFF, 0}};
    std::mt19937 rng(5);
    // No errors, about half of t, and t itself.
    for (u32 errors : {0u, 13u, 27u}) {
        std::vector<u8> chunk(1024);
        u32 gen[2] = {1, 2};
        zmt_mac_header_build(bch, &h, chunk.data(), 24, (u32)chunk.size(), gen, 1);
        // The copies are interleaved byte by byte over 24 pads, so byte i of copy 0 is at i * 24.
        // Bit 19 is bit 3 of byte 2, at offset 48; the last of 289 bits is at offset 864, inside
        // the 1024-byte chunk.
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
    // One call covers the 24 copies in the chunk, so the copy rate printed is 24 times the chunk
    // rate.
    double r = rate([&](long) {
        return zmt_mac_header_check(bch, chunk.data(), (u32)chunk.size(), 0, &g, 0, &un, &in);
    });
    std::printf("  check, all 24 copies clean:        %10.0f chunks/s (%0.f copies/s)\n", r, r * 24);
    zmt_bch_free(bch);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc > 1)
        g_seconds = std::atof(argv[1]);
    bench_chunks();
    bench_codec("MAC header code, up to 24 data pads", ZMT_BCH_ROW_MAC_289);
    bench_codec("MAC header code, 25 to 32 data pads", ZMT_BCH_ROW_MAC_232);
    bench_codec("Old 11-bit ECC code", ZMT_BCH_ROW_LEGACY);
    bench_mac_parse();
    return 0;
}
