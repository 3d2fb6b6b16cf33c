// The ECC engine's table-driven and carry-less parity against the
// one-bit-a-step reference, and the remainder of a damaged chunk against the
// syndromes of its errors.
#include <card/bch_parity.h>
#include <card/settings.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

namespace {

struct Code {
    u32 poly, t, k;
};

// The card's default code, then codes of one word short of 64 parity bits,
// a part word, an odd number of words and more words than the unrolled
// steps.
const Code kCodes[] = {
    {card::Settings{}.ecc_poly, card::Settings{}.ecc_correctable, card::Settings{}.ecc_data_bits},
    {0x409, 4, 512},
    {0x201B, 8, 4096},
    {0x201B, 32, 4096},
    {0x201B, 5, 1024},
    {0x402B, 40, 8192},
    {0x402B, 72, 16384},
};

struct Built {
    std::vector<u16> exp, log;
    u32 q = 0;
    card::BchParity parity;
};

Built build(const Code &c)
{
    Built b;
    EXPECT_TRUE(card::gf_tables(c.poly, b.exp, b.log));
    b.q = static_cast<u32>(b.log.size() - 1);
    b.parity.build(card::bch_generator(b.exp, b.q, c.t), c.k);
    return b;
}

TEST(BchParity, TablesAgreeWithTheBitSerialReferenceOnRandomChunks)
{
    std::mt19937_64 rng(7);
    for (const Code &c : kCodes) {
        SCOPED_TRACE(testing::Message() << "poly 0x" << std::hex << c.poly << std::dec << " t " << c.t);
        Built b = build(c);
        const u32 nw = b.parity.words();
        const u32 bytes = c.k / 8 + 8 * nw;
        for (int round = 0; round < 40; ++round) {
            std::vector<u8> chunk(bytes, 0xFF);
            for (u32 i = 0; i < c.k / 8; ++i) chunk[i] = static_cast<u8>(rng());
            if (round == 0) std::fill(chunk.begin(), chunk.begin() + c.k / 8, 0);
            if (round == 1) chunk[0] = 0x80, std::fill(chunk.begin() + 1, chunk.begin() + c.k / 8, 0);
            std::vector<u64> fast(nw), slow(nw), tables(nw), folded(nw);
            b.parity.remainder(chunk.data(), fast.data());
            b.parity.remainder_bitserial(chunk.data(), slow.data());
            ASSERT_EQ(fast, slow) << "round " << round;
            // Both step kinds, whichever remainder() picks here.
            b.parity.remainder_tables(chunk.data(), tables.data());
            ASSERT_EQ(tables, slow) << "round " << round;
            if (b.parity.remainder_clmul(chunk.data(), folded.data())) {
                ASSERT_EQ(folded, slow) << "round " << round;
            }
            // Stored, the chunk reads back clean and the bytes past the
            // code keep their erased value.
            b.parity.store(fast.data(), chunk.data());
            const u32 pad = 64 * nw - b.parity.parity_bits();
            if (pad) {
                u64 last;
                std::memcpy(&last, chunk.data() + bytes - 8, 8);
                EXPECT_EQ(last & ((u64{1} << pad) - 1), (u64{1} << pad) - 1);
            }
            std::vector<u64> again(nw);
            b.parity.remainder(chunk.data(), again.data());
            EXPECT_FALSE(b.parity.differs(chunk.data(), again.data()));
        }
    }
}

// Several chunks at once, as the encoder and the read check ask for them:
// seven (four side by side, two, then one alone), each remainder in its
// own place, by every step kind the processor has, against the reference.
TEST(BchParity, ChunksFoldedSideBySideGiveEachItsOwnRemainder)
{
    std::mt19937_64 rng(5);
    for (const Code &c : kCodes) {
        SCOPED_TRACE(testing::Message() << "poly 0x" << std::hex << c.poly << std::dec << " t " << c.t);
        Built b = build(c);
        const u32 nw = b.parity.words();
        const u32 bytes = c.k / 8 + 8 * nw, n = 7;
        std::vector<u8> chunks(u64{bytes} * n);
        for (auto &v : chunks) v = static_cast<u8>(rng());
        const u8 *at[n];
        for (u32 i = 0; i < n; ++i) at[i] = chunks.data() + u64{i} * bytes;
        std::vector<u64> want(u64{nw} * n), got(u64{nw} * n, 0), wide(u64{nw} * n, 0), ymm(u64{nw} * n, 0);
        for (u32 i = 0; i < n; ++i) b.parity.remainder_bitserial(at[i], want.data() + u64{i} * nw);
        b.parity.remainders(at, n, got.data());
        EXPECT_EQ(got, want);
        if (b.parity.remainders_clmul512(at, n, wide.data())) {
            EXPECT_EQ(wide, want);
        } else {
            std::printf("no 512-bit carry-less multiply for %u parity bits here\n", b.parity.parity_bits());
        }
        if (b.parity.remainders_clmul256(at, n, ymm.data())) {
            EXPECT_EQ(ymm, want) << "256-bit steps";
        } else {
            std::printf("no 256-bit carry-less multiply for %u parity bits here\n", b.parity.parity_bits());
        }
    }
}

// Bit p of a chunk holds exponent e = k + w - 1 - mirror64(p): the syndromes
// computed from the remainder of the damaged chunk are those of its errors.
TEST(BchParity, DamagedChunkGivesTheSyndromesOfItsErrors)
{
    std::mt19937_64 rng(11);
    for (const Code &c : kCodes) {
        SCOPED_TRACE(testing::Message() << "poly 0x" << std::hex << c.poly << std::dec << " t " << c.t);
        Built b = build(c);
        const u32 nw = b.parity.words(), w = b.parity.parity_bits(), n = c.k + w;
        std::vector<u8> chunk(c.k / 8 + 8 * nw, 0xFF);
        for (u32 i = 0; i < c.k / 8; ++i) chunk[i] = static_cast<u8>(rng());
        std::vector<u64> r(nw);
        b.parity.remainder(chunk.data(), r.data());
        b.parity.store(r.data(), chunk.data());
        for (u32 errors : {1u, 2u, c.t, c.t + 3}) {
            std::vector<u8> bad = chunk;
            std::vector<u16> want(2 * c.t, 0);
            std::vector<u32> used;
            while (used.size() < errors) {
                u32 e = static_cast<u32>(rng() % n);
                if (std::find(used.begin(), used.end(), e) != used.end()) continue;
                used.push_back(e);
                u32 p = n - 1 - e;
                p = (p & ~63u) | (63 - (p & 63));
                bad[p / 8] ^= static_cast<u8>(1u << (p % 8));
                for (u32 s = 1; s <= 2 * c.t; ++s) want[s - 1] ^= b.exp[static_cast<u64>(e) * s % b.q];
            }
            b.parity.remainder(bad.data(), r.data());
            ASSERT_TRUE(b.parity.differs(bad.data(), r.data()));
            std::vector<u16> got(2 * c.t, 0);
            for (u32 j = 0; j < w; ++j)
                if (b.parity.bit(r.data(), j))
                    for (u32 s = 1; s <= 2 * c.t; ++s) got[s - 1] ^= b.exp[static_cast<u64>(j) * s % b.q];
            EXPECT_EQ(got, want) << errors << " errors";
        }
    }
}

}  // namespace
