// MAC header chunks: build, check and parse over erased, zeroed, damaged and
// whitened chunks, on both MAC codes.
#include "channel/zmt_bch.h"
#include "channel/zmt_geometry.h"
#include "channel/zmt_mac_header.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

struct Fixture {
    zmt_bch *bch;
    zmt_nand_geometry geom{};
    u32 chunk_len = 1024;
    explicit Fixture(u32 data_pads)
    {
        geom.data_pads = data_pads;
        geom.min_data_pads = data_pads - 2;
        bch = zmt_bch_create_mac((u32)zmt_mac_codec_row(data_pads));
    }
    ~Fixture() { zmt_bch_free(bch); }
    std::vector<u8> build(const zmt_mac_header &h, int whiten = 1)
    {
        std::vector<u8> chunk(chunk_len);
        u32 gen[2] = {1, 2};
        zmt_mac_header_build(bch, &h, chunk.data(), geom.data_pads, chunk_len, gen, whiten);
        return chunk;
    }
    // Byte j of copy i.
    u8 &at(std::vector<u8> &c, u32 copy, u32 j) { return c[copy + j * geom.data_pads]; }
};

const zmt_mac_header kHeader = {0x1234, 3, {0xFF, 0xFF, 0x7F, 0x00}};

bool same(const zmt_mac_header &a, const zmt_mac_header &b)
{
    return a.seed == b.seed && a.scheme == b.scheme && std::equal(a.mask, a.mask + 4, b.mask);
}

TEST(MacHeader, CodecRowByDataPads)
{
    EXPECT_EQ(-22, zmt_mac_codec_row(0));
    EXPECT_EQ(0, zmt_mac_codec_row(1));
    EXPECT_EQ(0, zmt_mac_codec_row(24));
    EXPECT_EQ(1, zmt_mac_codec_row(25));
    EXPECT_EQ(1, zmt_mac_codec_row(32));
    EXPECT_EQ(-22, zmt_mac_codec_row(33));
}

TEST(MacHeader, ErasedAndZeroChunks)
{
    for (u32 pads : {24u, 32u}) {
        Fixture f(pads);
        ASSERT_NE(nullptr, f.bch);
        std::vector<u8> erased(f.chunk_len, 0xFF), zero(f.chunk_len, 0);
        for (int skip : {1, 0}) {
            u32 un = 1, in = 1;
            zmt_mac_header h{};
            EXPECT_EQ(-2, zmt_mac_header_check(f.bch, erased.data(), f.chunk_len, 0, &f.geom, skip, &un, &in));
            EXPECT_EQ(0, zmt_mac_header_parse(f.bch, erased.data(), f.chunk_len, &h, 0, &f.geom, skip, 1));
            EXPECT_EQ(0xFFFF, h.seed);
            EXPECT_EQ(-22, zmt_mac_header_check(f.bch, zero.data(), f.chunk_len, 0, &f.geom, skip, &un, &in));
            EXPECT_EQ(-22, zmt_mac_header_parse(f.bch, zero.data(), f.chunk_len, &h, 0, &f.geom, skip, 1));
        }
    }
}

TEST(MacHeader, SurvivingCopyAndCorrectableDamage)
{
    std::mt19937 rng(3);
    for (u32 pads : {24u, 32u}) {
        Fixture f(pads);
        const u32 t = f.bch->t, bits = f.bch->n;
        std::vector<u8> chunk = f.build(kHeader);
        zmt_mac_header h{};
        u32 un = 0, in = 0;
        ASSERT_EQ(0, zmt_mac_header_check(f.bch, chunk.data(), f.chunk_len, 0, &f.geom, 1, &un, &in));
        EXPECT_EQ(0x007FFFFFu, un);
        EXPECT_EQ(0x007FFFFFu, in);
        // Every copy but the last destroyed; the last carries t bit errors.
        for (u32 i = 0; i + 1 < pads; i++)
            for (u32 j = 0; j < f.bch->code_bytes; j++)
                f.at(chunk, i, j) = 0;
        std::vector<u32> pos(bits);
        for (u32 i = 0; i < bits; i++)
            pos[i] = i;
        std::shuffle(pos.begin(), pos.end(), rng);
        for (u32 e = 0; e < t; e++)
            f.at(chunk, pads - 1, pos[e] / 8) ^= (u8)(1u << (pos[e] % 8));
        ASSERT_EQ(0, zmt_mac_header_parse(f.bch, chunk.data(), f.chunk_len, &h, 0, &f.geom, 0, 1));
        EXPECT_TRUE(same(kHeader, h)) << pads;
        // Another copy with its mask changed and a small error: the union and
        // intersection span both.
        zmt_mac_header other = kHeader;
        other.mask[0] = 0x0F;
        other.mask[3] = 0x20;
        std::vector<u8> second = f.build(other);
        for (u32 j = 0; j < f.bch->code_bytes; j++)
            f.at(chunk, 0, j) = f.at(second, 0, j);
        f.at(chunk, 0, 3) ^= 0x10;
        ASSERT_EQ(0, zmt_mac_header_check(f.bch, chunk.data(), f.chunk_len, 0, &f.geom, 0, &un, &in));
        EXPECT_EQ(0x207FFFFFu, un);
        EXPECT_EQ(0x007FFF0Fu, in);
        // t + 1 more errors in the last copy: it no longer decodes to the header
        // (refused or another word); the first still does.
        for (u32 e = t; e < 2 * t + 1; e++)
            f.at(chunk, pads - 1, pos[e] / 8) ^= (u8)(1u << (pos[e] % 8));
        ASSERT_EQ(0, zmt_mac_header_parse(f.bch, chunk.data(), f.chunk_len, &h, 0, &f.geom, 0, 1));
        EXPECT_TRUE(same(other, h));
    }
}

// The power-on read of an LEB header counts every copy: copies on pads that
// read erased, on pads that kept an older header (their erase failed), and
// on pads that do not decode at all. An LEB passes for erased only with at
// most one copy that holds a header: more are a written LEB that lost pads.
TEST(MacHeader, ThePowerOnReadTakesWhatMostCopiesHold)
{
    zmt_mac_header older = kHeader;
    older.seed = 0x4321;
    older.mask[0] = 0x0F;
    struct Case {
        const char *what;
        u32 old_copies, erased_copies, dead_copies;  // from copy 0 on, the rest hold kHeader
        int rc;
        const zmt_mac_header *want;
    };
    for (u32 pads : {24u, 32u}) {
        const u32 min = pads - 2;  // the fixture's minimum data pads
        const Case cases[] = {
            {"every copy the header", 0, 0, 0, 0, &kHeader},
            {"one copy an older header", 1, 0, 0, 0, &kHeader},
            {"erased but one copy that kept an older header", 1, pads - 1, 0, -2, nullptr},
            {"erased at the minimum, the rest unreadable", 0, min, pads - min, -2, nullptr},
            {"erased at the minimum, one copy the header", 0, min, pads - min - 1, -2, nullptr},
            {"erased at the minimum, two copies the header", 0, min, 0, 0, &kHeader},
            {"one erased copy short of the minimum", 0, min - 1, 0, 0, &kHeader},
            {"older header on more copies than the header", 3, 0, pads - 5, 0, &older},
            {"as many copies of two headers", 2, 0, pads - 4, -22, nullptr},
            {"no copy decodes", 0, 0, pads, -22, nullptr},
        };
        for (const Case &k : cases) {
            SCOPED_TRACE(std::string(k.what) + ", " + std::to_string(pads) + " data pads");
            Fixture f(pads);
            std::vector<u8> chunk = f.build(kHeader), old = f.build(older);
            u32 i = 0;
            for (u32 n = 0; n < k.old_copies; n++, i++)
                for (u32 j = 0; j < f.bch->code_bytes; j++)
                    f.at(chunk, i, j) = f.at(old, i, j);
            for (u32 n = 0; n < k.erased_copies; n++, i++)
                for (u32 j = 0; j < f.bch->code_bytes; j++)
                    f.at(chunk, i, j) = 0xFF;
            for (u32 n = 0; n < k.dead_copies; n++, i++)
                for (u32 j = 0; j < f.bch->code_bytes; j++)
                    f.at(chunk, i, j) = (u8)(0x5A ^ (j * 7));
            zmt_mac_header h{};
            EXPECT_EQ(k.rc, zmt_mac_header_read(f.bch, chunk.data(), f.chunk_len, &h, &f.geom, 0));
            if (k.want) {
                EXPECT_TRUE(same(*k.want, h)) << h.seed;
            }
        }
    }
}

TEST(MacHeader, WhiteningTouchesBytesTwoToSevenOnly)
{
    Fixture f(24);
    std::vector<u8> chunk = f.build(kHeader, 1);
    std::vector<u8> plain = f.build(kHeader, 0);
    zmt_mac_header h{};
    ASSERT_EQ(0, zmt_mac_header_parse(f.bch, chunk.data(), f.chunk_len, &h, 0, &f.geom, 1, 0));
    EXPECT_EQ(kHeader.seed, h.seed);
    EXPECT_FALSE(same(kHeader, h));
    ASSERT_EQ(0, zmt_mac_header_parse(f.bch, chunk.data(), f.chunk_len, &h, 0, &f.geom, 1, 1));
    EXPECT_TRUE(same(kHeader, h));
    ASSERT_EQ(0, zmt_mac_header_parse(f.bch, plain.data(), f.chunk_len, &h, 0, &f.geom, 1, 0));
    EXPECT_TRUE(same(kHeader, h));
    EXPECT_EQ(chunk[0], plain[0]);
    EXPECT_NE(std::vector<u8>(chunk.begin() + 48, chunk.begin() + 192),
              std::vector<u8>(plain.begin() + 48, plain.begin() + 192));
    // Repetition layout: codeword byte j fills bytes j x r .. j x r + r - 1.
    for (u32 j = 0; j < f.bch->code_bytes; j++)
        for (u32 r = 1; r < 24; r++)
            ASSERT_EQ(chunk[j * 24], chunk[j * 24 + r]);
}

TEST(MacHeader, ShortBufferIsNotReadPast)
{
    Fixture f(24);
    std::vector<u8> chunk = f.build(kHeader);
    // A buffer holding only part of the copies: the copies that do not fit
    // are not gathered (ASan guards the end).
    std::vector<u8> part(chunk.begin(), chunk.begin() + 37 * 24 - 10);
    zmt_mac_header h{};
    EXPECT_EQ(0, zmt_mac_header_parse(f.bch, part.data(), (u32)part.size(), &h, 0, &f.geom, 1, 1));
    EXPECT_TRUE(same(kHeader, h));
    EXPECT_EQ(-22, zmt_mac_header_parse(f.bch, part.data(), 100, &h, 0, &f.geom, 1, 1));
}

}  // namespace

namespace {

// On 24 data pads the 289-bit code's copies need 24 x 37 bytes, more than the
// 512-byte chunk that holds them: every copy is cut at the chunk's end. A cut
// copy counts when the check bytes that fit match its header bytes.
TEST(MacHeader, CopiesCutShortByTheChunkStillCount)
{
    Fixture f(24);
    f.chunk_len = 512;
    std::vector<u8> chunk = f.build(kHeader);
    zmt_mac_header h{};
    ASSERT_EQ(0, zmt_mac_header_parse(f.bch, chunk.data(), f.chunk_len, &h, 0, &f.geom, 0, 1));
    EXPECT_TRUE(same(kHeader, h));
    u32 mu = 0, mi = 0;
    EXPECT_EQ(0, zmt_mac_header_check(f.bch, chunk.data(), f.chunk_len, 0, &f.geom, 0, &mu, &mi));
    EXPECT_EQ(0x007FFFFFu, mu);
    // A damaged header byte or check byte refuses that copy; the others carry on.
    for (u32 j : {0u, 5u, 12u, 20u})
        f.at(chunk, 0, j) ^= 0x10;
    ASSERT_EQ(0, zmt_mac_header_parse(f.bch, chunk.data(), f.chunk_len, &h, 0, &f.geom, 0, 1));
    EXPECT_TRUE(same(kHeader, h));
    // Every copy damaged: nothing vouches for a header.
    for (u32 c = 1; c < 24; c++)
        f.at(chunk, c, 9) ^= 0x01;
    EXPECT_EQ(-22, zmt_mac_header_parse(f.bch, chunk.data(), f.chunk_len, &h, 0, &f.geom, 0, 1));
    // An erased chunk still reads as erased.
    std::vector<u8> erased(f.chunk_len, 0xFF);
    ASSERT_EQ(0, zmt_mac_header_parse(f.bch, erased.data(), f.chunk_len, &h, 0, &f.geom, 0, 1));
    EXPECT_EQ(0xFFFF, h.seed);
    EXPECT_EQ(-2, zmt_mac_header_check(f.bch, erased.data(), f.chunk_len, 0, &f.geom, 0, &mu, &mi));
}

}  // namespace
