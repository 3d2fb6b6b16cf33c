// Media addresses and capacities over a hand-built channel: the geometry
// block is filled directly and the LEB map computes the per-bank capacities.
#include <gtest/gtest.h>

#include "kzmt_mem.h"
#include "channel/lebmap/zmt_lebmap.h"
#include "channel/zmt_brevon_chan.h"
#include "channel/zmt_channel.h"
#include "channel/zmt_geometry.h"

#include <memory>
#include <vector>

namespace {

constexpr u32 D = 1024, R = 1088, P = 8640;

// Data bytes of one bank page with n data pads, computed independently of
// the driver: the largest run of whole raw chunks that fits the pads' raw
// bytes and ends on an 8-byte boundary.
u32 bank_data_bytes(u32 n_data) {
    u32 raw = n_data * P / R * R;
    while (raw % 8)
        raw -= R;
    return raw / R * D;
}

class Geometry : public ::testing::Test {
protected:
    std::unique_ptr<zamtrel_channel> ch{new zamtrel_channel{}};
    std::vector<u32> regs = std::vector<u32>(0x8000 / 4, 0);

    void SetUp() override {
        ASSERT_EQ(0, izmt_init_memory());
        ch->win.regs = reinterpret_cast<volatile u8 *>(regs.data());
        zmt_nand_geometry &g = ch->geom;
        g.num_erase_blocks = 16;
        g.planes = 1;
        g.banks = 2;
        g.data_pads = 24;
        g.parity_width = 1;
        g.total_pads = 25;
        g.alignment = 8;
        g.ecc_chunk_size = D;
        g.ecc_chunk_size_raw = R;
        g.nand_raw_page_bytes = P;
        g.block_num_pages = 2 * 256;
        g.reserved_footer_pages = 4;
        g.page_size = bank_data_bytes(24);
        ch->whiten_gen2 = 1;
        ASSERT_EQ(0, zmt_chan_state_init(ch.get()));
        ASSERT_EQ(0, zmt_leb_map_create(ch.get()));
        // LEB 5, bank 1: pads 3 and 24 out of service.
        zmt_leb_map_record *rec = zmt_leb_map_get_record(ch.get(), 5);
        ASSERT_NE(nullptr, rec);
        rec->pad_mask[2] &= ~((1u << 3) | (1u << 24));
        zmt_leb_map_recompute_bank(ch.get(), 1, 5);
    }
    void TearDown() override {
        zmt_leb_map_destroy(ch.get());
        zmt_chan_state_destroy(ch.get());
        izmt_cleanup_memory();
    }
    zamtrel_channel *c() { return ch.get(); }
};

TEST_F(Geometry, BankCapacitiesFollowThePadMasks) {
    EXPECT_EQ(194560u, bank_data_bytes(24));
    EXPECT_EQ(bank_data_bytes(24), zmt_bank_capacity(c(), 0, 0));
    EXPECT_EQ(bank_data_bytes(24), zmt_bank_capacity(c(), 5, 0));
    EXPECT_EQ(bank_data_bytes(22), zmt_bank_capacity(c(), 5, 1));
    EXPECT_EQ(bank_data_bytes(22) / D * R, zmt_bank_raw_capacity(c(), 5, 1));
    // 25 pads with pad 24 present: the parity pad is 24; without pad 24 the
    // highest present pad (key 0) carries parity.
    EXPECT_EQ(24u, zmt_leb_map_parity_pad(c(), 5, 0));
    EXPECT_EQ(23u, zmt_leb_map_parity_pad(c(), 5, 1));
    EXPECT_EQ(0x7FFFFFu & ~(1u << 3), zmt_leb_map_data_mask(c(), 5, 1));
    EXPECT_EQ(zmt_leb_map_bank_data_bytes(c(), 5, 0) + zmt_leb_map_bank_data_bytes(c(), 5, 1),
              zmt_leb_map_leb_data_bytes(c(), 5));
    EXPECT_EQ(256u * (bank_data_bytes(24) + bank_data_bytes(22)), zmt_leb_capacity(c(), 5));
    // Outside the map and "no LEB": zero.
    for (u16 leb : {u16(16), u16(0xFFFF)}) {
        EXPECT_EQ(0u, zmt_bank_capacity(c(), leb, 0));
        EXPECT_EQ(0u, zmt_leb_capacity(c(), leb));
        EXPECT_EQ(0u, zmt_leb_raw_capacity(c(), leb));
        EXPECT_EQ(0u, zmt_leb_map_parity_pad(c(), leb, 0));
    }
    EXPECT_EQ(2u, zmt_leb_map_get_state(c(), 16));
}

TEST_F(Geometry, OffsetFormsConvert) {
    struct Case {
        u32 data, raw;
    } cases[] = {{0, 0}, {D - 1, D - 1}, {D, R}, {2 * D + 5, 2 * R + 5}};
    for (const auto &k : cases) {
        zmt_paddr_rec out;
        EXPECT_EQ(k.raw, zmt_paddr_to_raw_paddr(c(), zmt_paddr_pack(3, 7, k.data), &out));
        EXPECT_EQ(3u, out.leb);
        EXPECT_EQ(7u, out.page);
        zmt_raw_paddr_to_paddr(c(), zmt_paddr_pack(3, 7, k.raw), &out);
        EXPECT_EQ(k.data, out.offset);
    }
    // A raw offset inside the check bytes lands past that chunk's data.
    zmt_paddr_rec out;
    zmt_raw_paddr_to_paddr(c(), zmt_paddr_pack(3, 7, D + 10), &out);
    EXPECT_EQ(D + 10, out.offset);

    struct Pad {
        u32 off, expect;
    } pads[] = {{11, 0}, {12, 1}, {36, 2}, {24, 1}, {0, 0}};
    for (const auto &p : pads)
        EXPECT_EQ(p.expect, zmt_paddr_pad_offset(c(), zmt_paddr_pack(0, 0, p.off))) << p.off;
}

TEST_F(Geometry, LinearAndPhysicalRoundTrip) {
    const u16 leb = 5;
    const u32 b0 = zmt_bank_capacity(c(), leb, 0), b1 = zmt_bank_capacity(c(), leb, 1);
    // Position b0 + b1 is the start of page 2.
    zmt_paddr_rec p;
    zmt_nv_addr_to_paddr(c(), zmt_nv_pack(leb, b0 + b1, 0), &p);
    EXPECT_EQ(2u, p.page);
    EXPECT_EQ(0u, p.offset);
    const u32 cap = zmt_leb_capacity(c(), leb);
    for (u32 pos : {0u, 1u, b0 - 1, b0, b0 + b1 - 1, 3 * (b0 + b1) + b0 + 17, cap - 1}) {
        zmt_paddr_rec ph;
        zmt_nv_addr_to_paddr(c(), zmt_nv_pack(leb, pos, 0xABCD), &ph);
        EXPECT_LT(ph.offset, zmt_page_capacity(c(), leb, ph.page)) << pos;
        zmt_nv_rec back{0, 0, 0x1234};
        u32 bank_cap = 0;
        zmt_paddr_to_nv_addr(c(), zmt_paddr_rec_pack(&ph), &back, &bank_cap);
        EXPECT_EQ(pos, back.position);
        EXPECT_EQ(leb, back.leb);
        EXPECT_EQ(0x1234u, back.high);  // conversions leave the caller's bits alone
        EXPECT_EQ(ph.page % 2 ? b1 : b0, bank_cap);
        // Through the raw form and back.
        zmt_paddr_rec raw;
        u32 roff = zmt_nv_addr_to_raw_paddr(c(), zmt_nv_pack(leb, pos, 0), &raw);
        EXPECT_EQ(roff, raw.offset);
        zmt_nv_rec back2{};
        zmt_raw_paddr_to_nv_addr(c(), zmt_paddr_rec_pack(&raw), &back2);
        EXPECT_EQ(pos, back2.position);
    }
    zmt_nv_rec none{};
    u32 bc = 99;
    zmt_paddr_to_nv_addr(c(), zmt_paddr_pack(0xFFFF, 3, 3), &none, &bc);
    EXPECT_EQ(0xFFFFu, none.leb);
    EXPECT_EQ(0u, none.position);
    EXPECT_EQ(0u, bc);
}

TEST_F(Geometry, UsablePagesAndTheCapacityCache) {
    const u16 leb = 2;
    const u32 full = zmt_leb_capacity(c(), leb);
    EXPECT_EQ(512u, zmt_leb_usable_pages(c(), leb));
    ch->leb_info[leb].flags |= ZMT_LEB_INFO_FOOTER_RESERVED;
    // Cached: unchanged until invalidated.
    EXPECT_EQ(full, zmt_leb_capacity(c(), leb));
    zmt_leb_capacity_invalidate(c(), leb);
    EXPECT_EQ(508u, zmt_leb_usable_pages(c(), leb));
    EXPECT_EQ(254u * zmt_leb_row_capacity(c(), leb), zmt_leb_capacity(c(), leb));
    // A map-copy LEB keeps all its pages.
    ch->lebmap->copy[1].leb = leb;
    EXPECT_EQ(1u, zmt_leb_map_get_state(c(), leb));
    EXPECT_EQ(512u, zmt_leb_usable_pages(c(), leb));
    EXPECT_FALSE(zmt_leb_map_is_in_service(c(), 16));
}

TEST_F(Geometry, CursorsStopAtTheEndOfTheLeb) {
    const u16 leb = 5;
    const u16 last = 511;
    const u32 cap = zmt_page_capacity(c(), leb, last);
    struct Case {
        u32 start, n;
        int rc;
        u16 page;
        u32 offset;
    } cases[] = {
        {0, cap, -22, 512, 0},      // exactly the rest of the last usable page
        {0, cap - 1, 0, last, cap - 1},
        {10, cap - 10, -22, 512, 0},
        {5, 0, 0, last, 5},
    };
    for (const auto &k : cases) {
        zmt_paddr_rec p{leb, last, k.start};
        EXPECT_EQ(k.rc, zmt_paddr_advance(c(), &p, k.n));
        EXPECT_EQ(k.page, p.page);
        EXPECT_EQ(k.offset, p.offset);
    }
    // Ending on a page boundary lands at offset 0 of the next page.
    zmt_paddr_rec p{leb, 0, 0};
    EXPECT_EQ(0, zmt_paddr_advance(c(), &p, zmt_page_capacity(c(), leb, 0)));
    EXPECT_EQ(1u, p.page);
    EXPECT_EQ(0u, p.offset);
    EXPECT_EQ(0, zmt_raw_paddr_advance(c(), &p, zmt_page_raw_capacity(c(), leb, 1) + 3));
    EXPECT_EQ(2u, p.page);
    EXPECT_EQ(3u, p.offset);
    zmt_nv_rec nv{zmt_leb_capacity(c(), leb) - 2, leb, 0};
    EXPECT_EQ(0, zmt_nv_addr_advance(c(), &nv, 1));
    EXPECT_EQ(-22, zmt_nv_addr_advance(c(), &nv, 1));
}

TEST_F(Geometry, ChipOfARawByte) {
    // Bank 0 of LEB 7 with pads 0..23 usable and pad 0 carrying parity.
    zmt_leb_map_record *rec = zmt_leb_map_get_record(c(), 7);
    rec->data_mask[0] = 0xFFFFFEu;
    rec->parity_pad[0] = 0;
    struct Case {
        u32 off, failed, chip, index;
    } cases[] = {
        {0, 0xFFFFFFFF, 1, 0}, {22, 0xFFFFFFFF, 23, 0}, {23, 0xFFFFFFFF, 1, 1},
        {0, 1, 0, 0}, {23, 1, 0, 1}, {24, 1, 2, 1},
    };
    for (const auto &k : cases) {
        u32 idx = 99;
        EXPECT_EQ(k.chip, zmt_paddr_to_chip(c(), zmt_paddr_pack(7, 0, 0), k.off, k.failed, &idx)) << k.off;
        EXPECT_EQ(k.index, idx) << k.off;
    }
    // Page 1 is bank 1: chips count from bank x planes x total-pads.
    u32 first_bank1 = zmt_paddr_to_chip(c(), zmt_paddr_pack(7, 1, 0), 0, 0xFFFFFFFF, nullptr);
    EXPECT_EQ(25u, first_bank1);
    // An offset past the page moves on to the next page.
    u32 raw0 = zmt_page_raw_capacity(c(), 7, 0);
    EXPECT_EQ(first_bank1 + 1, zmt_paddr_to_chip(c(), zmt_paddr_pack(7, 0, 0), raw0 + 1, 0xFFFFFFFF, nullptr));
}

TEST_F(Geometry, MapResetRestoresEveryPad) {
    zmt_leb_map_reset(c());
    EXPECT_EQ(bank_data_bytes(24), zmt_bank_capacity(c(), 5, 1));
    EXPECT_EQ(0xFFFFu, ch->lebmap->copy[0].leb);
    EXPECT_TRUE(ch->flags & ZMT_CHAN_MAP_NOT_ON_MEDIA);
    EXPECT_EQ(16u, zmt_leb_map_count_in_service(ch->lebmap, 0, 100));
    ch->lebmap->rec[3].state = ZMT_LEB_STATE_RETIRED;
    EXPECT_EQ(15u, zmt_leb_map_count_in_service(ch->lebmap, 0, 16));
    EXPECT_EQ(0u, zmt_leb_map_count_in_service(ch->lebmap, 3, 1));
}

TEST(LebMapHelpers, ParityPadAndRounding) {
    struct Case {
        u32 width, total, mask, key, pad;
    } cases[] = {
        {1, 24, 0xFFFFFF, 0, 23}, {1, 24, 0xFFFFFF, 1, 22}, {1, 24, 0xFFFFFF, 24, 23},
        {1, 25, 0x1FFFFFF, 7, 24}, {0, 25, 0x1FFFFFF, 0, 0xFFFFFFFF}, {1, 8, 0, 0, 0xFFFFFFFF},
        {1, 8, 0b10110, 0, 4}, {1, 8, 0b10110, 2, 1},
    };
    for (const auto &k : cases)
        EXPECT_EQ(k.pad, zmt_select_parity_pad(k.width, k.total, k.mask, k.key)) << k.mask << " " << k.key;
    EXPECT_EQ(2176u, zmt_round_down_to_both(2200, 1088, 8));
    EXPECT_EQ(3264u, zmt_round_down_to_both(3300, 1088, 16));   // 3264 = 3 x 1088, a multiple of 16
    EXPECT_EQ(0u, zmt_round_down_to_both(1000, 1088, 8));
    EXPECT_EQ(0u, zmt_round_down_to_both(1100, 1090, 4));
}

}  // namespace
