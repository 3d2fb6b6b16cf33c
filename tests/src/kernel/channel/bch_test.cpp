// The software BCH codec against an encoder written here from the code's
// definition alone (minimal polynomials found by search, parity by long
// division), and the decoding steps against known error patterns.
#include "src/kernel/channel/bch_reference.h"
#include "channel/zmt_bch.h"
#include "channel/zmt_bch_core.h"
#include "channel/zmt_channel.h"
#include "channel/zmt_soft_ecc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <vector>

namespace {

// ---- an independent model of the codes ---------------------------------------
struct Field {
    unsigned m, q;
    std::vector<unsigned> exp, log;
    Field(unsigned m_, unsigned poly) : m(m_), q((1u << m_) - 1), exp(2 * q + 2), log(q + 1)
    {
        unsigned a = 1;
        for (unsigned i = 0; i < 2 * q + 2; i++) {
            exp[i] = a;
            if (i < q)
                log[a] = i;
            a <<= 1;
            if (a >> m)
                a ^= poly;
        }
    }
    unsigned mul(unsigned a, unsigned b) const { return a && b ? exp[log[a] + log[b]] : 0; }
    unsigned pw(unsigned e) const { return exp[e % q]; }
};

using Bits = std::vector<int>;  // binary polynomial, coefficient i at [i]

Bits polymul(const Bits &a, const Bits &b)
{
    Bits r(a.size() + b.size() - 1, 0);
    for (size_t i = 0; i < a.size(); i++)
        if (a[i])
            for (size_t j = 0; j < b.size(); j++)
                r[i + j] ^= b[j];
    return r;
}

// The binary polynomial of least degree with beta = alpha^i as a root, found
// by trying every candidate of each degree.
Bits minimal_poly(const Field &f, unsigned i)
{
    for (unsigned d = 1; d <= f.m; d++) {
        for (unsigned c = 0; c < (1u << d); c++) {
            unsigned v = f.pw((unsigned long)i * d);  // leading x^d
            for (unsigned j = 0; j < d; j++)
                if (c >> j & 1)
                    v ^= f.pw((unsigned long)i * j);
            if (v == 0) {
                Bits p(d + 1, 0);
                p[d] = 1;
                for (unsigned j = 0; j < d; j++)
                    p[j] = c >> j & 1;
                return p;
            }
        }
    }
    return {};
}

Bits generator(const zmt_bch_row &r)
{
    Field f(r.m, r.poly);
    std::set<Bits> seen;
    Bits g{1};
    for (unsigned i = 1; i <= 2 * r.t; i++) {
        Bits mp = minimal_poly(f, i);
        if (seen.insert(mp).second)
            g = polymul(g, mp);
    }
    return g;
}

// Parity of data bits (x^(n-k) d(x) mod g), then the erased mask.
std::vector<unsigned char> reference_encode(const zmt_bch_row &r, const Bits &g,
                                            const std::vector<unsigned char> &data)
{
    unsigned w = r.n - r.k;
    Bits rem(r.n, 0);
    for (unsigned i = 0; i < r.k; i++)
        rem[w + i] = data[i / 8] >> (i % 8) & 1;
    for (unsigned d = r.n - 1; d >= w; d--)
        if (rem[d])
            for (unsigned j = 0; j <= w; j++)
                rem[d - w + j] ^= g[j];
    std::vector<unsigned char> code((r.n + r.pad) / 8, 0);
    std::copy(data.begin(), data.end(), code.begin());
    for (unsigned j = 0; j < w; j++)
        if (rem[j])
            code[(r.k + j) / 8] |= (unsigned char)(1u << ((r.k + j) % 8));
    return code;
}

std::vector<unsigned char> reference_codeword(const zmt_bch_row &r, const Bits &g,
                                              const std::vector<unsigned char> &data)
{
    std::vector<unsigned char> code = reference_encode(r, g, data);
    std::vector<unsigned char> ones(r.k / 8, 0xFF);
    std::vector<unsigned char> erased = reference_encode(r, g, ones);
    for (size_t i = r.k / 8; i < code.size(); i++)
        code[i] ^= (unsigned char)~erased[i];
    return code;
}

struct Codec {
    zmt_bch *b;
    explicit Codec(zmt_bch *p) : b(p) {}
    ~Codec() { zmt_bch_free(b); }
};

std::vector<unsigned> pick_bits(std::mt19937 &rng, unsigned range, unsigned count)
{
    std::vector<unsigned> all(range);
    for (unsigned i = 0; i < range; i++)
        all[i] = i;
    std::shuffle(all.begin(), all.end(), rng);
    all.resize(count);
    std::sort(all.begin(), all.end());
    return all;
}

TEST(BchCodec, GeneratorsHaveTheirTermCountsAndCodecsBuild)
{
    const unsigned terms[3] = {117, 89, 61};
    for (unsigned row = 0; row < 3; row++) {
        const zmt_bch_row &r = zmt_bch_rows[row];
        Bits g = generator(r);
        EXPECT_EQ(r.n - r.k + 1, g.size()) << row;
        EXPECT_EQ(terms[row], (unsigned)std::count(g.begin(), g.end(), 1)) << row;
        EXPECT_EQ(terms[row], r.gen_terms);
        EXPECT_EQ(0u, (r.n - r.k + r.pad) % 8);
    }
    Codec mac0(zmt_bch_create_mac(0)), mac1(zmt_bch_create_mac(1)), legacy(zmt_bch_create_legacy(2));
    ASSERT_NE(nullptr, mac0.b);
    ASSERT_NE(nullptr, mac1.b);
    ASSERT_NE(nullptr, legacy.b);
    EXPECT_EQ(37u, mac0.b->code_bytes);
    EXPECT_EQ(29u, mac1.b->code_bytes);
    EXPECT_EQ(30u, legacy.b->rev_words);
    EXPECT_EQ(nullptr, zmt_bch_create_mac(2));
    EXPECT_EQ(nullptr, zmt_bch_create_mac(3));
    u8 buf[64] = {};
    u32 errs[32];
    EXPECT_EQ(-2, zmt_bch_encode(nullptr, buf, buf));
    EXPECT_EQ(-2, zmt_bch_decode(nullptr, buf, errs));
    EXPECT_EQ(-2, zmt_bch_encode(legacy.b, buf, buf));   // the legacy codec only decodes
}

TEST(BchCodec, EncoderMatchesTheReferenceAndErasedWordsAreClean)
{
    std::mt19937 rng(7);
    for (unsigned row = 0; row < 2; row++) {
        const zmt_bch_row &r = zmt_bch_rows[row];
        Bits g = generator(r);
        Codec c(zmt_bch_create_mac(row));
        ASSERT_NE(nullptr, c.b);
        for (int trial = 0; trial < 200; trial++) {
            std::vector<unsigned char> data(8);
            for (auto &x : data)
                x = (unsigned char)rng();
            if (trial == 0)
                std::fill(data.begin(), data.end(), 0xFF);
            std::vector<unsigned char> want = reference_codeword(r, g, data);
            std::vector<unsigned char> got(want.size() + 8, 0xA5);
            std::copy(data.begin(), data.end(), got.begin());
            ASSERT_EQ(0, zmt_bch_encode(c.b, got.data(), got.data()));   // in place
            EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin())) << row << " " << trial;
            for (size_t i = want.size(); i < got.size(); i++)
                ASSERT_EQ(0xA5, got[i]) << "encode wrote past the codeword";
            u32 errs[32];
            EXPECT_EQ(0, zmt_bch_decode(c.b, got.data(), errs));
        }
        std::vector<unsigned char> erased(c.b->code_bytes, 0xFF);
        std::vector<unsigned char> ones(8, 0xFF), out(c.b->code_bytes, 0);
        ASSERT_EQ(0, zmt_bch_encode(c.b, ones.data(), out.data()));
        EXPECT_EQ(erased, out) << row;
        u32 errs[32];
        EXPECT_EQ(0, zmt_bch_decode(c.b, erased.data(), errs)) << row;
    }
    Codec legacy(zmt_bch_create_legacy(2));
    std::vector<unsigned char> erased(240, 0xFF);
    u32 errs[16];
    EXPECT_EQ(0, zmt_bch_decode(legacy.b, erased.data(), errs));
}

TEST(BchCodec, FindsUpToTFlipsAnywhereAndNeverMoreThanT)
{
    std::mt19937 rng(11);
    for (unsigned row = 0; row < 2; row++) {
        const zmt_bch_row &r = zmt_bch_rows[row];
        Codec c(zmt_bch_create_mac(row));
        for (int trial = 0; trial < 300; trial++) {
            unsigned flips = trial < 200 ? r.t - (unsigned)trial % 4 * (trial % 3) : 1 + (unsigned)trial % r.t;
            std::vector<unsigned char> data(8), code(c.b->code_bytes);
            for (auto &x : data)
                x = (unsigned char)rng();
            zmt_bch_encode(c.b, data.data(), code.data());
            std::vector<unsigned> where = pick_bits(rng, r.n, flips);
            for (unsigned b : where)
                code[b / 8] ^= (unsigned char)(1u << (b % 8));
            std::vector<unsigned char> before = code;
            std::vector<u32> errs(r.t + 4, 0xDEADBEEF);
            int n = zmt_bch_decode(c.b, code.data(), errs.data());
            ASSERT_EQ((int)flips, n) << row << " " << trial;
            std::vector<unsigned> got(errs.begin(), errs.begin() + n);
            std::sort(got.begin(), got.end());
            EXPECT_EQ(where, got);
            EXPECT_EQ(before, code) << "decode changed the word";
            for (unsigned i = r.t; i < errs.size(); i++)
                ASSERT_EQ(0xDEADBEEFu, errs[i]) << "error list overrun";
        }
    }
}

TEST(BchCodec, OneFlipTooManyIsRefusedOrAnotherCodewordAndStaysInBounds)
{
    std::mt19937 rng(13);
    const zmt_bch_row &r = zmt_bch_rows[0];
    Bits g = generator(r);
    Codec c(zmt_bch_create_mac(0));
    int refused = 0, miscorrected = 0;
    for (int trial = 0; trial < 400; trial++) {
        std::vector<unsigned char> data(8);
        for (auto &x : data)
            x = (unsigned char)rng();
        std::vector<unsigned char> code = reference_codeword(r, g, data);
        for (unsigned b : pick_bits(rng, r.n, r.t + 1))
            code[b / 8] ^= (unsigned char)(1u << (b % 8));
        std::vector<unsigned char> before = code;
        std::vector<u32> errs(r.t + 4, 0xDEADBEEF);
        int n = zmt_bch_decode(c.b, code.data(), errs.data());
        ASSERT_GE(n, -1);
        ASSERT_LE(n, (int)r.t);
        EXPECT_EQ(before, code);
        for (unsigned i = r.t; i < errs.size(); i++)
            ASSERT_EQ(0xDEADBEEFu, errs[i]);
        if (n < 0) {
            refused++;
            continue;
        }
        // A result is another codeword within t of the received word.
        for (int i = 0; i < n; i++) {
            ASSERT_LT(errs[i], r.n);
            code[errs[i] / 8] ^= (unsigned char)(1u << (errs[i] % 8));
        }
        std::vector<unsigned char> d2(code.begin(), code.begin() + 8);
        EXPECT_EQ(reference_codeword(r, g, d2), code);
        EXPECT_NE(data, d2);
        miscorrected++;
    }
    EXPECT_GT(refused, 0);
    EXPECT_EQ(400, refused + miscorrected);
}

// The legacy codec reads the bit of exponent e at the reversed-word image of
// e + pad and reports the reversed-word image of the plain index.
TEST(BchCodec, LegacyCodecReadsAndReportsReversedWords)
{
    const zmt_bch_row &r = zmt_bch_rows[2];
    Bits g = generator(r);
    Codec c(zmt_bch_create_legacy(2));
    auto rev = [](unsigned x) { return 64 * (30 - 1 - x / 64) + x % 64; };
    auto plain_of = [&](unsigned e) { return e < r.n - r.k ? r.k + e : e - (r.n - r.k); };
    std::mt19937 rng(17);
    for (int trial = 0; trial < 20; trial++) {
        std::vector<unsigned char> data(224);
        for (auto &x : data)
            x = (unsigned char)rng();
        std::vector<unsigned char> plain = reference_codeword(r, g, data);
        std::vector<unsigned char> media(240, 0xFF);   // pad bits read as ones
        for (unsigned e = 0; e < r.n; e++) {
            unsigned pb = plain_of(e), mb = rev(e + r.pad);
            if (!(plain[pb / 8] >> (pb % 8) & 1))
                media[mb / 8] &= (unsigned char)~(1u << (mb % 8));
        }
        u32 errs[16];
        ASSERT_EQ(0, zmt_bch_decode(c.b, media.data(), errs));
        std::vector<unsigned> exps = pick_bits(rng, r.n, 1 + trial % r.t);
        std::vector<unsigned> want;
        for (unsigned e : exps) {
            unsigned mb = rev(e + r.pad);
            media[mb / 8] ^= (unsigned char)(1u << (mb % 8));
            want.push_back(rev(plain_of(e)));
        }
        int n = zmt_bch_decode(c.b, media.data(), errs);
        ASSERT_EQ((int)exps.size(), n);
        std::vector<unsigned> got(errs, errs + n);
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(want, got);
    }
}

// A reversed-layout encoder (the fixture tools' way of writing older media)
// takes its data where the media codeword holds it and writes the codeword
// the reference builds; flips in it are reported where they lie.
TEST(BchCodec, ReversedEncoderWritesTheMediaCodeword)
{
    const zmt_bch_row &r = zmt_bch_rows[2];
    Bits g = generator(r);
    static const enum zmt_bch_stage_kind enc[] = {ZMT_BCH_STAGE_ENCODER, ZMT_BCH_STAGE_ERASED_MASK};
    static const enum zmt_bch_stage_kind dec[] = {ZMT_BCH_STAGE_ERASED_MASK, ZMT_BCH_STAGE_SYNDROMES,
                                                  ZMT_BCH_STAGE_LOCATOR, ZMT_BCH_STAGE_CHIEN};
    EXPECT_EQ(nullptr, zmt_bch_create(2, enc, 1, dec, 4, 1));   // the layout needs the mask stage
    Codec c(zmt_bch_create(2, enc, 2, dec, 4, 1));
    ASSERT_NE(nullptr, c.b);
    auto rev = [](unsigned x) { return 64 * (30 - 1 - x / 64) + x % 64; };
    auto plain_of = [&](unsigned e) { return e < r.n - r.k ? r.k + e : e - (r.n - r.k); };
    std::mt19937 rng(23);
    for (int trial = 0; trial < 20; trial++) {
        std::vector<unsigned char> data(224);
        for (auto &x : data)
            x = (unsigned char)rng();
        if (trial == 0)
            std::fill(data.begin(), data.end(), 0xFF);
        std::vector<unsigned char> plain = reference_codeword(r, g, data);
        std::vector<unsigned char> want(240, 0xFF);
        for (unsigned e = 0; e < r.n; e++) {
            unsigned pb = plain_of(e), mb = rev(e + r.pad);
            if (!(plain[pb / 8] >> (pb % 8) & 1))
                want[mb / 8] &= (unsigned char)~(1u << (mb % 8));
        }
        std::vector<unsigned char> got(want.begin(), want.begin() + 224);
        got.resize(248, 0xA5);
        ASSERT_EQ(0, zmt_bch_encode(c.b, got.data(), got.data()));
        EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin())) << trial;
        EXPECT_EQ(0xA5, got[240]) << "encode wrote past the codeword";
        std::vector<unsigned> flips = pick_bits(rng, 1920, 1 + trial % r.t);
        for (unsigned b : flips)
            got[b / 8] ^= (unsigned char)(1u << (b % 8));
        u32 errs[16];
        int n = zmt_bch_decode(c.b, got.data(), errs);
        // Reported as the reversed-word image of the plain index; pad bits
        // name no exponent.
        std::vector<unsigned> named;
        for (unsigned b : flips)
            if (rev(b) >= r.pad)
                named.push_back(rev(plain_of(rev(b) - r.pad)));
        std::sort(named.begin(), named.end());
        ASSERT_EQ((int)named.size(), n) << trial;
        std::vector<unsigned> found(errs, errs + n);
        std::sort(found.begin(), found.end());
        EXPECT_EQ(named, found) << trial;
    }
}

// ---- decoding steps on the card's chunk code ---------------------------------------
struct CoreField {
    zmt_gf gf{};
    std::vector<unsigned char> block;
    CoreField(unsigned m, unsigned poly) : block(zmt_gf_table_bytes(m)) { EXPECT_EQ(0, zmt_gf_init(&gf, m, poly, block.data())); }
};

// A field with bit-plane tables for locators of up to terms - 1 errors (no
// tables for terms 0).
struct PlaneField : CoreField {
    std::vector<u64> rows;
    zmt_bch_planes pl{};
    PlaneField(unsigned m, unsigned poly, unsigned terms) : CoreField(m, poly)
    {
        if (!terms)
            return;
        rows.resize(zmt_bch_planes_bytes(m, terms) / sizeof(u64));
        zmt_bch_planes_init(&pl, &gf, terms, rows.data());
    }
};

// Locator and roots of a chunk with errors at the given exponents.
int solve(const zmt_gf &gf, unsigned n, unsigned t, const std::vector<unsigned> &exps, std::vector<unsigned> &out)
{
    std::vector<u16> s(t, 0), lambda(t + 2), lwork(ZMT_BCH_LOCATOR_WORK(t));
    for (unsigned j = 0; j < t; j++)
        for (unsigned e : exps)
            s[j] ^= gf.antilog[(unsigned long)e * (2 * j + 1) % gf.q];
    int deg = zmt_bch_locator(&gf, t, s.data(), lambda.data(), lwork.data());
    if (deg < 0)
        return -1;
    std::vector<u32> roots(t + 1), rwork(ZMT_BCH_ROOTS_WORK(t));
    int got = zmt_bch_roots(&gf, n, lambda.data(), (u32)deg, roots.data(), rwork.data());
    if (got < 0)
        return -1;
    out.assign(roots.begin(), roots.begin() + got);
    std::sort(out.begin(), out.end());
    return got;
}

TEST(BchCore, ChunkCodeLocatesEveryErrorCountUpToT)
{
    CoreField f(13, 0x201B);   // x^13 + x^4 + x^3 + x + 1
    const unsigned t = 39, n = 4096 + 13 * t;
    std::mt19937 rng(19);
    for (unsigned count = 0; count <= t; count++) {
        for (int trial = 0; trial < 6; trial++) {
            std::vector<unsigned> exps = pick_bits(rng, n, count);
            if (trial == 0 && count)
                exps.back() = n - 1;   // the last exponent of the shortened code
            std::sort(exps.begin(), exps.end());
            exps.erase(std::unique(exps.begin(), exps.end()), exps.end());
            std::vector<unsigned> got;
            ASSERT_EQ((int)exps.size(), solve(f.gf, n, t, exps, got)) << count;
            EXPECT_EQ(exps, got);
        }
    }
}

TEST(BchCore, RootsOutsideTheShortenedCodeOrTooManyErrorsAreRefused)
{
    CoreField f(13, 0x201B);
    const unsigned t = 39, n = 4603;
    std::vector<unsigned> got;
    // Errors at exponents the shortened code does not have: 1, 2 and 5 of them.
    for (unsigned extra : {1u, 2u, 5u}) {
        std::vector<unsigned> exps;
        for (unsigned i = 0; i < extra; i++)
            exps.push_back(n + 100 * i);
        EXPECT_EQ(-1, solve(f.gf, n, t, exps, got)) << extra;
    }
    std::mt19937 rng(23);
    int refused = 0;
    for (int trial = 0; trial < 50; trial++) {
        std::vector<unsigned> exps = pick_bits(rng, n, t + 1 + (unsigned)trial % 5);
        int r = solve(f.gf, n, t, exps, got);
        EXPECT_NE((int)exps.size(), r);
        refused += r < 0;
    }
    EXPECT_GT(refused, 40);
    EXPECT_EQ(-22, zmt_gf_init(&f.gf, 13, 0x2001, f.block.data()));   // x^13 + 1 is not primitive
    EXPECT_EQ(-22, zmt_gf_init(&f.gf, 16, 0x1100B, f.block.data()));
}

}  // namespace

namespace {

// The flagged-chunk solver on check-byte records built here: the odd
// syndromes of known error exponents, m bits each from bit 0 upward.
TEST(SoftEccSolve, RecordsGiveMirroredChunkBitsOrRefusal)
{
    const u32 m = 13, t = 39, n = 4603;
    std::unique_ptr<zamtrel_channel> ch(new zamtrel_channel{});
    zmt_soft_ecc &e = ch->ecc;
    e.m = m;
    e.q = (1u << m) - 1;
    e.t = t;
    e.n = n;
    e.k = 4096;
    e.record_size = 64;
    std::vector<u8> tables(zmt_gf_table_bytes(m));
    ASSERT_EQ(0, zmt_gf_init(&e.gf, m, 0x201B, tables.data()));
    std::vector<u8> work(zmt_soft_ecc_size(ch.get()));
    zmt_soft_ecc_layout(ch.get(), work.data());
    e.workspace = work.data();
    auto record = [&](const std::vector<u32> &exps) {
        std::vector<u8> rec(4 + e.record_size, 0);
        for (u32 j = 0; j < t; j++) {
            u32 s = 0;
            for (u32 x : exps)
                s ^= e.gf.antilog[(u64)x * (2 * j + 1) % e.q];
            for (u32 b = 0; b < m; b++)
                if (s >> b & 1)
                    rec[4 + (j * m + b) / 8] |= (u8)(1u << ((j * m + b) % 8));
        }
        return rec;
    };
    struct Case {
        std::vector<u32> exps;
        int want;
        std::vector<u32> bits;   // sorted chunk bit indexes
    } cases[] = {
        {{}, 0, {}},                           // no syndromes: nothing to correct, not a failure
        {{n - 1}, 1, {63}},                    // bit 0, mirrored in its word
        {{0}, 1, {(n - 1) / 64 * 64 + 63 - (n - 1) % 64}},
        {{n - 64, n - 65}, 2, {0, 127}},
    };
    u32 pos[64];
    for (const Case &k : cases) {
        std::vector<u8> rec = record(k.exps);
        int got = zmt_soft_ecc_solve(&e, rec.data(), pos);
        ASSERT_EQ(k.want, got);
        std::vector<u32> bits(pos, pos + (got > 0 ? got : 0));
        std::sort(bits.begin(), bits.end());
        EXPECT_EQ(k.bits, bits);
    }
    // More errors than t: refused (or, rarely, another word), never more
    // than t positions.
    std::mt19937 rng(29);
    int refused = 0;
    for (int trial = 0; trial < 20; trial++) {
        std::vector<u8> rec = record(pick_bits(rng, n, t + 3));
        int got = zmt_soft_ecc_solve(&e, rec.data(), pos);
        EXPECT_LE(got, (int)t);
        refused += got < 0;
    }
    EXPECT_GT(refused, 15);
    e.workspace = nullptr;
}

}  // namespace

// ---- the decoder against the decoders it replaced ---------------------------
namespace {

// The flagged-chunk solver of a channel on the card's chunk code, with its
// tables and workspace in vectors.
struct ChunkSolver {
    static constexpr u32 m = 13, t = 39, n = 4603;
    std::unique_ptr<zamtrel_channel> ch{new zamtrel_channel{}};
    std::vector<u8> tables, work;
    ChunkSolver()
    {
        zmt_soft_ecc &e = ch->ecc;
        e.m = m;
        e.q = (1u << m) - 1;
        e.t = t;
        e.n = n;
        e.k = 4096;
        e.record_size = 64;
        tables.resize(zmt_gf_table_bytes(m));
        EXPECT_EQ(0, zmt_gf_init(&e.gf, m, 0x201B, tables.data()));
        work.resize(zmt_soft_ecc_size(ch.get()));
        zmt_soft_ecc_layout(ch.get(), work.data());
        e.workspace = work.data();
    }
    ~ChunkSolver() { ch->ecc.workspace = nullptr; }
    zmt_soft_ecc &ecc() { return ch->ecc; }
    std::vector<u8> record(const std::vector<unsigned> &exps) const
    {
        const zmt_soft_ecc &e = ch->ecc;
        std::vector<u8> rec(4 + e.record_size, 0);
        for (u32 j = 0; j < t; j++) {
            u32 s = 0;
            for (u32 x : exps)
                s ^= e.gf.antilog[(u64)x * (2 * j + 1) % e.q];
            for (u32 b = 0; b < m; b++)
                if (s >> b & 1)
                    rec[4 + (j * m + b) / 8] |= (u8)(1u << ((j * m + b) % 8));
        }
        return rec;
    }
    static u32 bit_of(u32 x) { u32 b = n - x - 1; return (b & ~63u) + (63 - (b & 63)); }
};

// A codec with an encoder (the reversed one for the old code), the bit of
// each exponent in its layout, and the reference decoder over it.
struct CodecCase {
    u32 row;
    zmt_bch *b = nullptr;
    std::unique_ptr<bch_ref::CodecDecoder> ref;
    explicit CodecCase(u32 r) : row(r)
    {
        static const enum zmt_bch_stage_kind enc[] = {ZMT_BCH_STAGE_ENCODER, ZMT_BCH_STAGE_ERASED_MASK};
        static const enum zmt_bch_stage_kind dec[] = {ZMT_BCH_STAGE_ERASED_MASK, ZMT_BCH_STAGE_SYNDROMES,
                                                      ZMT_BCH_STAGE_LOCATOR, ZMT_BCH_STAGE_CHIEN};
        b = zmt_bch_create(r, enc, 2, dec, 4, r == ZMT_BCH_ROW_LEGACY ? 1 : 0);
        EXPECT_NE(nullptr, b);
        if (b)
            ref.reset(new bch_ref::CodecDecoder(b));
    }
    ~CodecCase() { zmt_bch_free(b); }
    u32 media_bit(u32 e) const
    {
        u32 p = e < b->parity_bits ? b->k + e : e - b->parity_bits;
        if (!b->reversed)
            return p;
        u32 x = e + b->pad;
        return 64 * (b->rev_words - 1 - x / 64) + x % 64;
    }
    // What the decoder reports for exponent e: the plain index, as the
    // reversed-word image in the reversed layout.
    u32 reported(u32 e) const
    {
        u32 p = e < b->parity_bits ? b->k + e : e - b->parity_bits;
        return b->reversed ? 64 * (b->rev_words - 1 - p / 64) + p % 64 : p;
    }
    std::vector<u8> word(std::mt19937 &rng, const std::vector<unsigned> &exps) const
    {
        std::vector<u8> data(b->code_bytes + 8), code(b->code_bytes + 8, 0);
        for (auto &x : data)
            x = (u8)rng();
        zmt_bch_encode(b, data.data(), code.data());
        for (unsigned e : exps) {
            u32 p = media_bit(e);
            code[p / 8] ^= (u8)(1u << (p % 8));
        }
        return code;
    }
};

std::vector<u32> sorted(const u32 *v, int n)
{
    std::vector<u32> s(v, v + (n > 0 ? n : 0));
    std::sort(s.begin(), s.end());
    return s;
}

// `count` distinct exponents below n: random ones, or by trial a few
// shapes: the code's last and first exponents, a burst, only parity
// exponents (below `parity`), the edges of 64-exponent blocks.
std::vector<unsigned> shaped(std::mt19937 &rng, unsigned n, unsigned parity, unsigned count, int trial)
{
    std::set<unsigned> at;
    switch (count ? trial : 0) {
    case 1: at = {n - 1}; break;
    case 2: at = {0}; break;
    case 3: {
        const unsigned first = (unsigned)(rng() % (n - count + 1));
        for (unsigned i = 0; i < count; i++)
            at.insert(first + i);
        break;
    }
    case 4:
        if (count <= parity)
            for (unsigned e : pick_bits(rng, parity, count))
                at.insert(e);
        break;
    case 5:
        for (unsigned e : {63u, 64u, 127u, 128u, 0u, n - 1})
            if (at.size() < count && e < n)
                at.insert(e);
        break;
    }
    while (at.size() < count)
        at.insert((unsigned)(rng() % n));
    return std::vector<unsigned>(at.begin(), at.end());
}

TEST(BchDecoder, AgreesWithTheScanAtEveryErrorCountOfEveryCode)
{
    std::mt19937 rng(41);
    {
        SCOPED_TRACE("chunk code");
        ChunkSolver cs;
        bch_ref::Solver ref(&cs.ecc().gf, cs.t, cs.n);
        for (unsigned count = 0; count <= cs.t; count++)
            for (int trial = 0; trial < 8; trial++) {
                std::vector<unsigned> exps = pick_bits(rng, cs.n, count);
                if (trial == 1 && count)
                    exps[0] = cs.n - 1;   // the ends of the shortened code
                if (trial == 2 && count)
                    exps[0] = 0;
                if (trial >= 3)
                    exps = shaped(rng, cs.n, cs.m * cs.t, count, trial);
                std::sort(exps.begin(), exps.end());
                exps.erase(std::unique(exps.begin(), exps.end()), exps.end());
                std::vector<u32> want;
                for (unsigned x : exps)
                    want.push_back(ChunkSolver::bit_of(x));
                std::sort(want.begin(), want.end());
                std::vector<u8> rec = cs.record(exps);
                u32 got[64], old[64];
                int n = zmt_soft_ecc_solve(&cs.ecc(), rec.data(), got);
                int o = ref.solve_record(&cs.ecc(), rec.data(), old, false);
                ASSERT_EQ((int)exps.size(), n) << count << " " << trial;
                ASSERT_EQ(o, n);
                EXPECT_EQ(want, sorted(got, n));
                EXPECT_EQ(sorted(old, o), sorted(got, n));
            }
    }
    for (u32 row : {0u, 1u, 2u}) {
        SCOPED_TRACE(row);
        CodecCase c(row);
        ASSERT_NE(nullptr, c.b);
        for (unsigned count = 0; count <= c.b->t; count++)
            for (int trial = 0; trial < 12; trial++) {
                std::vector<unsigned> exps = shaped(rng, c.b->n, c.b->parity_bits, count, trial);
                std::vector<u8> code = c.word(rng, exps);
                std::vector<u8> before = code;
                std::vector<u32> want;
                for (unsigned x : exps)
                    want.push_back(c.reported(x));
                std::sort(want.begin(), want.end());
                u32 got[ZMT_BCH_T_MAX], old[ZMT_BCH_T_MAX];
                int n = zmt_bch_decode(c.b, code.data(), got);
                int o = c.ref->decode(code.data(), old);
                ASSERT_EQ((int)count, n) << count << " " << trial;
                ASSERT_EQ(o, n);
                EXPECT_EQ(want, sorted(got, n));
                EXPECT_EQ(sorted(old, o), sorted(got, n));
                EXPECT_EQ(before, code) << "decode changed the word";
            }
    }
}

// Beyond t a decoder can only refuse or find another codeword within t of
// the word; these patterns (fixed seeds, t + 1 to t + 5 errors) are refused
// by the plain search over every field element, and must be refused here.
TEST(BchDecoder, PatternsOfTPlusOneToTPlusFiveErrorsAreRefused)
{
    std::mt19937 rng(43);
    {
        SCOPED_TRACE("chunk code");
        ChunkSolver cs;
        bch_ref::Solver ref(&cs.ecc().gf, cs.t, cs.n);
        for (unsigned extra = 1; extra <= 5; extra++)
            for (int trial = 0; trial < 6; trial++) {
                std::vector<u8> rec = cs.record(pick_bits(rng, cs.n, cs.t + extra));
                u32 got[64], old[64];
                ASSERT_EQ(-1, ref.solve_record(&cs.ecc(), rec.data(), old, true)) << extra << " " << trial;
                EXPECT_EQ(-1, zmt_soft_ecc_solve(&cs.ecc(), rec.data(), got)) << extra << " " << trial;
            }
    }
    for (u32 row : {0u, 1u, 2u}) {
        SCOPED_TRACE(row);
        CodecCase c(row);
        ASSERT_NE(nullptr, c.b);
        for (unsigned extra = 1; extra <= 5; extra++)
            for (int trial = 0; trial < 40; trial++) {
                std::vector<u8> code = c.word(rng, pick_bits(rng, c.b->n, c.b->t + extra));
                u32 got[ZMT_BCH_T_MAX], old[ZMT_BCH_T_MAX];
                ASSERT_EQ(-1, c.ref->decode(code.data(), old, true)) << extra << " " << trial;
                EXPECT_EQ(-1, zmt_bch_decode(c.b, code.data(), got)) << extra << " " << trial;
            }
    }
}

// Locators built from chosen factors: the search accepts only a locator with
// as many distinct roots inside the shortened code as its degree, both where
// it factors the locator (every field) and where a short code evaluates it
// by bit planes (the MAC header codes' small fields).
TEST(BchCore, LocatorsWithoutDistinctRootsInTheCodeAreRefused)
{
    struct FieldCase {
        unsigned m, poly, n;
    } fields[] = {{13, 0x201B, 4603}, {8, 0x11D, 232}, {9, 0x211, 289}};
    for (const FieldCase &fc : fields) {
        SCOPED_TRACE(fc.m);
        const unsigned t = 39, n = fc.n;
        PlaneField f(fc.m, fc.poly, fc.m <= 9 ? t + 1 : 0);
        const zmt_gf &gf = f.gf;
        using Poly = std::vector<u16>;   // values, lowest first
        auto mul = [&](const Poly &a, const Poly &b) {
            Poly r(a.size() + b.size() - 1, 0);
            for (size_t i = 0; i < a.size(); i++)
                for (size_t j = 0; j < b.size(); j++)
                    r[i + j] ^= zmt_gf_mul(&gf, a[i], b[j]);
            return r;
        };
        auto root = [&](unsigned e) { return Poly{gf.antilog[e % gf.q], 1}; };   // x + alpha^e
        auto eval = [&](const Poly &p, u16 x) {
            u16 v = 0;
            for (size_t i = p.size(); i-- > 0;)
                v = (u16)(zmt_gf_mul(&gf, v, x) ^ p[i]);
            return v;
        };
        auto rootless = [&](unsigned degree) {   // monic, no root in the field
            for (u16 c = 1;; c++) {
                Poly p(degree + 1, 0);
                p[degree] = 1;
                p[1] = 1;
                p[0] = c;
                bool any = false;
                for (u32 x = 0; x <= gf.q && !any; x++)
                    any = eval(p, (u16)x) == 0;
                if (!any)
                    return p;
            }
        };
        auto from = [&](std::initializer_list<Poly> factors) {
            Poly p{1};
            for (const Poly &g : factors)
                p = mul(p, g);
            return p;
        };
        auto inside = [&](unsigned i) { return (5 + 7 * i) % n; };   // distinct for i < n
        auto many = [&](unsigned count, unsigned first) {
            Poly p{1};
            for (unsigned i = 0; i < count; i++)
                p = mul(p, root(inside(first + i)));
            return p;
        };
        struct Case {
            const char *what;
            Poly f;   // roots alpha^e, monic
        } cases[] = {
            {"repeated root, degree 2", from({root(7), root(7)})},
            {"irreducible quadratic", rootless(2)},
            {"root outside the code, degree 1", root(n)},
            {"roots outside the code, degree 2", from({root(n + 1), root(n + 2)})},
            {"repeated root among others", from({root(5), root(5), root(9), root(100)})},
            {"irreducible cubic times a root", from({rootless(3), root(11)})},
            {"irreducible quadratic times three roots", from({rootless(2), root(1), root(2), root(3)})},
            {"one of twenty roots outside the code", from({many(19, 0), root(n + 5)})},
            {"37 roots and an irreducible quadratic", from({many(37, 3), rootless(2)})},
            {"38 roots and a repeated one", from({many(38, 4), root(inside(4))})},
            {"a root repeated last in the search", from({many(10, 0), root(inside(9))})},
        };
        std::vector<u32> exps(t + 8), work(ZMT_BCH_ROOTS_WORK(t + 1));
        for (const Case &k : cases) {
            SCOPED_TRACE(k.what);
            const u32 deg = (u32)k.f.size() - 1;
            ASSERT_LE(deg, t);
            std::vector<u16> lambda(deg + 2, 0);
            for (u32 j = 0; j <= deg; j++)
                lambda[j] = k.f[deg - j];   // Lambda(x) = x^deg f(1/x)
            ASSERT_EQ(1, lambda[0]);
            EXPECT_EQ(-1, zmt_bch_roots(&gf, n, lambda.data(), deg, exps.data(), work.data()));
            if (f.pl.rows) {
                EXPECT_EQ(-1, zmt_bch_roots_planes(&gf, &f.pl, n, lambda.data(), deg, exps.data(), work.data()));
            }
        }
        // The controls: 3, 12 and 39 distinct roots inside the code.
        for (unsigned count : {3u, 12u, 39u}) {
            Poly good = many(count, 6);
            std::vector<u16> lambda(count + 2, 0);
            for (u32 j = 0; j <= count; j++)
                lambda[j] = good[count - j];
            std::vector<u32> want;
            for (unsigned i = 0; i < count; i++)
                want.push_back(inside(6 + i));
            std::sort(want.begin(), want.end());
            ASSERT_EQ((int)count, zmt_bch_roots(&gf, n, lambda.data(), count, exps.data(), work.data()));
            EXPECT_EQ(want, sorted(exps.data(), (int)count));
            if (!f.pl.rows)
                continue;
            ASSERT_EQ((int)count, zmt_bch_roots_planes(&gf, &f.pl, n, lambda.data(), count, exps.data(), work.data()));
            EXPECT_EQ(want, sorted(exps.data(), (int)count));
        }
    }
}

}  // namespace

namespace {

// Locators of degree 1 to 4 (solved in closed form) against an evaluation
// at every field element: accepted exactly when the locator has as many
// distinct roots as its degree, all inside the shortened code, and then
// with those exponents. Random locators (mostly refused) and locators built
// from random roots, some of them repeated or outside the code, in the
// fields of the three codes.
TEST(BchCore, SmallDegreesAgreeWithAnEvaluationAtEveryElement)
{
    struct FieldCase {
        unsigned m, poly, n;
        int trials;
    } fields[] = {{8, 0x11D, 232, 6000}, {9, 0x211, 289, 3000}, {11, 0x805, 1913, 800}, {13, 0x201B, 4603, 400}};
    for (const FieldCase &fc : fields) {
        SCOPED_TRACE(fc.m);
        CoreField f(fc.m, fc.poly);
        const zmt_gf &gf = f.gf;
        std::mt19937 rng(47 + fc.m);
        std::vector<u32> exps(8), work(ZMT_BCH_ROOTS_WORK(4));
        int accepted = 0;
        for (int trial = 0; trial < fc.trials; trial++) {
            const u32 deg = 1 + (u32)trial % 4;
            std::vector<u16> lambda(deg + 2, 0);   // lowest first
            lambda[0] = 1;
            if (trial % 3 == 0) {
                for (u32 j = 1; j <= deg; j++)
                    lambda[j] = (u16)(rng() % (gf.q + 1));
                if (!lambda[deg])
                    lambda[deg] = 1;
            } else {
                // Lambda = prod (1 + alpha^e x), e mostly inside the code.
                std::vector<u16> p{1};
                for (u32 i = 0; i < deg; i++) {
                    u32 e = rng() % (trial % 7 == 1 ? gf.q : fc.n);
                    if (i && trial % 5 == 2)
                        e = (u32)gf.log[p[1] ? p[1] : 1];   // a likely repeat
                    std::vector<u16> r(p.size() + 1, 0);
                    for (size_t j = 0; j < p.size(); j++) {
                        r[j] ^= p[j];
                        r[j + 1] ^= zmt_gf_mul(&gf, p[j], gf.antilog[e % gf.q]);
                    }
                    p = r;
                }
                for (u32 j = 0; j <= deg; j++)
                    lambda[j] = p[j];
            }
            // Every x = alpha^-e with Lambda(x) = 0.
            std::vector<u32> want;
            bool outside = false;
            for (u32 e = 0; e < gf.q; e++) {
                u16 x = gf.antilog[(gf.q - e) % gf.q], v = 0;
                for (u32 j = deg + 1; j-- > 0;)
                    v = (u16)(zmt_gf_mul(&gf, v, x) ^ lambda[j]);
                if (!v) {
                    want.push_back(e);
                    outside |= e >= fc.n;
                }
            }
            // Distinct roots as many as the degree: no repeated root.
            const bool good = want.size() == deg && !outside;
            int got = zmt_bch_roots(&gf, fc.n, lambda.data(), deg, exps.data(), work.data());
            ASSERT_EQ(good ? (int)deg : -1, got) << "degree " << deg << " trial " << trial;
            if (good) {
                accepted++;
                EXPECT_EQ(want, sorted(exps.data(), got)) << trial;
            }
        }
        EXPECT_GT(accepted, fc.trials / 4);
    }
}

// The bit-plane search of the short codes against an evaluation at every
// field element, for degrees 5 to 39 in the MAC header codes' fields:
// accepted exactly when the locator has as many distinct roots as its
// degree, all inside the shortened code, and then with those exponents; the
// factoring search gives the same answer. Locators built from random roots
// (some at the edges of the 64-exponent blocks and the code's ends, some
// repeated, some outside the code), some times a factor without roots, and
// random locators (mostly refused).
TEST(BchCore, PlaneSearchAgreesWithAnEvaluationAtEveryElement)
{
    struct FieldCase {
        unsigned m, poly, n;
    } fields[] = {{8, 0x11D, 232}, {9, 0x211, 289}};
    const unsigned terms = 40;
    for (const FieldCase &fc : fields) {
        SCOPED_TRACE(fc.m);
        PlaneField f(fc.m, fc.poly, terms);
        const zmt_gf &gf = f.gf;
        std::mt19937 rng(53 + fc.m);
        std::vector<u32> exps(terms), work(ZMT_BCH_ROOTS_WORK(terms));
        const unsigned edges[] = {0, 63, 64, 127, 128, 191, 192, 255, fc.n - 1};
        auto times_root = [&](std::vector<u16> &p, u16 r) {   // p *= 1 + r x, lowest first
            p.push_back(0);
            for (size_t j = p.size() - 1; j > 0; j--)
                p[j] ^= zmt_gf_mul(&gf, p[j - 1], r);
        };
        int accepted = 0, trials = 0;
        for (u32 deg = 5; deg < terms; deg++)
            for (int kind = 0; kind < 6; kind++, trials++) {
                std::vector<u16> lambda{1};
                if (kind == 0) {
                    lambda.resize(deg + 1);
                    for (u32 j = 1; j <= deg; j++)
                        lambda[j] = (u16)(rng() % (gf.q + 1));
                    if (!lambda[deg])
                        lambda[deg] = 1;
                } else {
                    // kind 1: inside the code; 2: block edges and the code's
                    // ends first; 3: one root outside the code; 4: one root
                    // repeated; 5: an irreducible quadratic (x^2 + x + c, no
                    // root) for two.
                    std::set<unsigned> at;
                    if (kind == 2)
                        for (unsigned e : edges)
                            if (at.size() < deg && e < fc.n)
                                at.insert(e);
                    const unsigned roots = kind == 5 ? deg - 2 : deg - (kind == 3 || kind == 4);
                    while (at.size() < roots)
                        at.insert((unsigned)(rng() % fc.n));
                    for (unsigned e : at)
                        times_root(lambda, gf.antilog[e]);
                    if (kind == 3)   // odd degrees: the first exponent past the code
                        times_root(lambda, gf.antilog[fc.n + (deg % 2 ? 0 : rng() % (gf.q - fc.n))]);
                    if (kind == 4)
                        times_root(lambda, gf.antilog[*at.begin()]);
                    if (kind == 5) {
                        u16 c = 1;
                        while (gf.quad[c] != 0xFFFF)
                            c++;
                        // 1 + x + c x^2: x^2 + x + c with x -> 1/x.
                        std::vector<u16> r(lambda.size() + 2, 0);
                        for (size_t j = 0; j < lambda.size(); j++) {
                            r[j] ^= lambda[j];
                            r[j + 1] ^= lambda[j];
                            r[j + 2] ^= zmt_gf_mul(&gf, lambda[j], c);
                        }
                        lambda = r;
                    }
                }
                ASSERT_EQ(deg + 1, lambda.size());
                std::vector<u32> want;
                bool outside = false;
                for (u32 e = 0; e < gf.q; e++) {
                    u16 x = gf.antilog[(gf.q - e) % gf.q], v = 0;
                    for (u32 j = deg + 1; j-- > 0;)
                        v = (u16)(zmt_gf_mul(&gf, v, x) ^ lambda[j]);
                    if (!v) {
                        want.push_back(e);
                        outside |= e >= fc.n;
                    }
                }
                const bool good = want.size() == deg && !outside;
                EXPECT_EQ(good, kind == 1 || kind == 2) << "degree " << deg << " kind " << kind;
                lambda.push_back(0);
                int got = zmt_bch_roots_planes(&gf, &f.pl, fc.n, lambda.data(), deg, exps.data(), work.data());
                ASSERT_EQ(good ? (int)deg : -1, got) << "degree " << deg << " kind " << kind;
                if (good) {
                    EXPECT_EQ(want, sorted(exps.data(), got)) << "degree " << deg << " kind " << kind;
                }
                accepted += good;
                int factored = zmt_bch_roots(&gf, fc.n, lambda.data(), deg, exps.data(), work.data());
                ASSERT_EQ(got, factored) << "degree " << deg << " kind " << kind;
                if (good) {
                    EXPECT_EQ(want, sorted(exps.data(), factored));
                }
            }
        EXPECT_EQ(2 * (int)(terms - 5), accepted);
        EXPECT_EQ(6 * (int)(terms - 5), trials);
    }
}

// Words with t + 1 to t + 5 errors, many seeds per row, every code. What
// this holds: the decoder's answer is the plain search's (the one that
// tries every field element) for every pattern, refusal or the same
// positions; and where both correct, the correction is at most t bits and
// turns the word into a codeword (its decode finds nothing; for the chunk
// code, the corrections' syndromes are the record's). No other outcome -
// a correction the plain search refuses, or one that leaves a non-codeword
// - is accepted.
TEST(BchDecoder, BeyondTAnAnswerIsTheFullSearchsAndACodeword)
{
    struct Row {
        unsigned extra;
        int chunk_trials, codec_trials;
    } rows[] = {{1, 12, 120}, {2, 12, 120}, {3, 8, 80}, {4, 8, 80}, {5, 8, 80}};
    std::mt19937 rng(59);
    int refused = 0, patterns = 0;
    {
        SCOPED_TRACE("chunk code");
        ChunkSolver cs;
        bch_ref::Solver ref(&cs.ecc().gf, cs.t, cs.n);
        for (const Row &r : rows)
            for (int trial = 0; trial < r.chunk_trials; trial++, patterns++) {
                std::vector<u8> rec = cs.record(shaped(rng, cs.n, cs.m * cs.t, cs.t + r.extra, trial % 6));
                u32 got[64], full[64];
                const int n = zmt_soft_ecc_solve(&cs.ecc(), rec.data(), got);
                const int o = ref.solve_record(&cs.ecc(), rec.data(), full, true);
                ASSERT_EQ(o, n) << r.extra << " " << trial;
                refused += n < 0;
                if (n < 0)
                    continue;
                ASSERT_LE(n, (int)cs.t);
                EXPECT_EQ(sorted(full, o), sorted(got, n));
                // The record's syndromes from the corrections alone.
                std::vector<unsigned> exps;
                for (int i = 0; i < n; i++)
                    for (unsigned e = 0; e < cs.n; e++)
                        if (ChunkSolver::bit_of(e) == got[i])
                            exps.push_back(e);
                ASSERT_EQ((size_t)n, exps.size());
                EXPECT_EQ(rec, cs.record(exps)) << r.extra << " " << trial;
            }
    }
    for (u32 row : {0u, 1u, 2u}) {
        SCOPED_TRACE(row);
        CodecCase c(row);
        ASSERT_NE(nullptr, c.b);
        for (const Row &r : rows)
            for (int trial = 0; trial < r.codec_trials; trial++, patterns++) {
                std::vector<u8> code =
                    c.word(rng, shaped(rng, c.b->n, c.b->parity_bits, c.b->t + r.extra, trial % 6));
                u32 got[ZMT_BCH_T_MAX], full[ZMT_BCH_T_MAX];
                const int n = zmt_bch_decode(c.b, code.data(), got);
                const int o = c.ref->decode(code.data(), full, true);
                ASSERT_EQ(o, n) << r.extra << " " << trial;
                refused += n < 0;
                if (n < 0)
                    continue;
                ASSERT_LE(n, (int)c.b->t);
                EXPECT_EQ(sorted(full, o), sorted(got, n));
                for (int i = 0; i < n; i++)
                    code[got[i] / 8] ^= (u8)(1u << (got[i] % 8));
                EXPECT_EQ(0, zmt_bch_decode(c.b, code.data(), got)) << r.extra << " " << trial;
            }
    }
    // Nearly all of them name no codeword within t.
    EXPECT_GT(refused, patterns * 9 / 10);
}

}  // namespace
