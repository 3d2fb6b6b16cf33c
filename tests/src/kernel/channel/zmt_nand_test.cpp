// NAND identification, timing and clock arithmetic over a memory channel.
#include <gtest/gtest.h>

#include "channel/zmt_nand.h"
#include "src/kernel/channel/mem_channel.h"

#include <vmk/log.h>

namespace {

// With the limit 4152, block 4151 passes unchanged and 4152 continues at 8192. The other two
// remaps differ only in the limit: with 4164, block 4167 becomes 8192 + (4167 - 4164) = 8195.
TEST(NandHooks, RemapsAndSlcPageMap) {
    EXPECT_EQ(4151u, brevon_block_remap_4152(4151));
    EXPECT_EQ(8192u, brevon_block_remap_4152(4152));
    EXPECT_EQ(8193u, brevon_block_remap_4100(4101));
    EXPECT_EQ(8192u + 3, brevon_block_remap_4164(4167));
    // Lower and upper pages interleave in pairs: lower 4 and 5 land on 6 and 7, upper 0 and 1 on 4
    // and 5, upper 2 on 8. The last row leaves that pattern: upper page 255 of 256 is expected at
    // 255 + 128 = 383, where the pairing alone would give 513.
    struct Case {
        u32 page, pages;
        int upper;
        u32 out;
    } cases[] = {{3, 256, 0, 3}, {4, 256, 0, 6}, {5, 256, 0, 7}, {6, 256, 0, 10},
                 {0, 256, 1, 4}, {1, 256, 1, 5}, {2, 256, 1, 8}, {255, 256, 1, 383}};
    for (const auto &k : cases)
        EXPECT_EQ(k.out, brevon_slc_page_map(k.page, k.pages, k.upper)) << k.page << " " << k.upper;
}

TEST(NandClock, FieldsAndRefusals) {
    vmk::log_clear();
    u32 f[10] = {};
    // Half of 13000 is 6500, split into 6 and 7 so that l + h is still 13. P / 4 = 3250 gives q =
    // 3 and r = 250 / 125 = 2; the delay 1750 gives 1 and 750 / 125 = 6.
    ASSERT_EQ(1, brevon_set_nand_clock(nullptr, 13000, 1750, 4, 0, f));
    EXPECT_EQ(6u, f[3]);   // l
    EXPECT_EQ(7u, f[4]);   // h
    EXPECT_EQ(1u, f[5]);   // e: odd half period
    EXPECT_EQ(3u, f[6]);   // q = P / 4000
    EXPECT_EQ(2u, f[7]);   // r = ((P / 4) mod 1000) / 125
    EXPECT_EQ(1u, f[8]);   // delay / 1000
    EXPECT_EQ(6u, f[9]);   // (delay mod 1000) / 125
    // Fast clock with the delay outside (P/4, 3P/4): three quarters.
    ASSERT_EQ(1, brevon_set_nand_clock(nullptr, 12000, 1000, 4, 1, f));
    // The delay 1000 lies below P / 4 = 3000, so 3 x 12000 / 4 = 9000 is used: 9 whole thousands
    // and no step of 125 left over.
    EXPECT_EQ(9u, f[6]);
    EXPECT_EQ(0u, f[7]);
    struct Bad {
        u32 period, delay;
        const char *line;
    } bad[] = {{0, 0, "zmc??: Invalid NAND clock period - 0"},
               {12500, 0, "zmc??: MMCM Period invalid - 12500"},
               {13000, 100, "zmc??: MMCM Delay invalid - 100"}};
    for (const auto &b : bad) {
        EXPECT_EQ(0, brevon_set_nand_clock(nullptr, b.period, b.delay, 4, 0, f));
        EXPECT_TRUE(vmk::log_contains(b.line)) << b.line;
    }
}

class Nand : public ::testing::Test {
protected:
    MemChannel m;
    void SetUp() override {
        vmk::log_clear();
        ASSERT_EQ(0, m.setup(1, 24));
        zmt_chan_board_defaults(m.get());
        // Set after the board defaults, so that one bank holds whatever the defaults wrote.
        m->board_banks = 1;
        m->fw_banks = 1;
    }
};

TEST_F(Nand, OnfiTicksAndTimingModes) {
    m->nand.clock_hz = 1000000000;  // 1 tick per ns
    // The conversion is not a plain product of time and clock: at one tick per ns, 20 ns gives 14
    // ticks, while 5 and 7 ns both give 1.
    struct Tick {
        u32 ns, ticks;
    } ticks[] = {{4, 0}, {5, 1}, {7, 1}, {20, 14}};
    for (const auto &t : ticks)
        EXPECT_EQ(t.ticks, brevon_onfi_ns_to_ticks(m.get(), t.ns)) << t.ns;
    m->iface_opt[2] = 1;  // synchronous interface offered
    // A period of 50000 ps only adds a warning: the setup still succeeds and selects interface
    // mode 2. 49999 is the last quiet value.
    struct Mode {
        u32 period;
        bool warn;
    } modes[] = {{11999, false}, {12000, false}, {49999, false}, {50000, true}};
    for (const auto &md : modes) {
        vmk::log_clear();
        m->nand.clock_period_ps = md.period;
        EXPECT_TRUE(brevon_onfi_timing_setup(m.get()));
        EXPECT_EQ(2u, m->nand.iface_mode);
        EXPECT_EQ(md.warn, vmk::log_contains("Unsupported ONFi timing")) << md.period;
    }
}

TEST_F(Nand, PartTableFallsBackByCellKind) {
    const u8 listed[8] = {0x98, 0x3a, 0xa5, 0x82, 0x7a};
    memcpy(m->nand.id, listed, 8);
    // The ID bytes must be in place first, because the look-up takes them from the channel. For an
    // unlisted ID the second argument picks the fallback entry: 1 gives table entry 1, and 0 gives
    // entry 0.
    brevon_select_nand_timings(m.get(), 0);
    ASSERT_NE(nullptr, m->nand.part);
    EXPECT_EQ(42000u, m->nand.part->times[0]);
    const u8 unlisted[8] = {0x98, 0x01, 0x02, 0x03, 0x04};
    memcpy(m->nand.id, unlisted, 8);
    brevon_select_nand_timings(m.get(), 1);
    EXPECT_EQ(&brevon_nand_parts[1], m->nand.part);
    brevon_select_nand_timings(m.get(), 0);
    EXPECT_EQ(&brevon_nand_parts[0], m->nand.part);
}

TEST(NandId, IdentificationOutcomes) {
    // The expected geometry counts only in rows with rc 0 and no log line; elsewhere it is filler.
    // Two planes halve the blocks per chip, 4096 to 2048, and a page buffer of 1000 bytes is too
    // small for them, so the second row stays at one plane.
    struct Case {
        u8 id[5];
        u32 two_plane_word, page_buffer, cell_mode;
        int rc;
        u32 planes, blocks_per_chip, ppb_shift, cell_kind;
        const char *line;
    } cases[] = {
        // Two planes when the board allows them and the pages fit.
        {{0x2c, 0x88, 0x05, 0xc6, 0x89}, 1, 1u << 20, 0xFFFFFFFF, 0, 2, 2048, 8, 1, nullptr},
        {{0x2c, 0x88, 0x05, 0xc6, 0x89}, 1, 1000, 0xFFFFFFFF, 0, 1, 4096, 8, 1, nullptr},
        // Cell-mode feature with option word 1: single-level, one shift lower.
        {{0x2c, 0x88, 0x04, 0x4b, 0xa9}, 2, 0, 1, 0, 1, 4096, 7, 0, nullptr},
        // Micron part without the feature refuses option word 1.
        {{0x2c, 0x68, 0x01, 0xa6, 0x89}, 2, 0, 1, -1024, 1, 4096, 7, 0, nullptr},
        {{0x00, 0x11, 0x22, 0x33, 0x44}, 2, 0, 0xFFFFFFFF, -1024, 0, 0, 0, 0, "unknown NAND manufacturer ID 0x0."},
        {{0x98, 0x11, 0x22, 0x33, 0x44}, 2, 0, 0xFFFFFFFF, -1024, 0, 0, 0, 0, "unsupported part, ID = 0x98"},
        {{0x45, 0x11, 0x22, 0x33, 0x44}, 2, 0, 0xFFFFFFFF, -1024, 0, 0, 0, 0, "unsupported part: ID = 0x45"},
        // Samsung multi-level part: state 3 when on.
        {{0xec, 0xde, 0xd5, 0x7a, 0x58}, 2, 1u << 20, 0xFFFFFFFF, 0, 2, 2076, 7, 1, nullptr},
    };
    for (const auto &k : cases) {
        // A new channel for each row keeps the part and geometry found for one ID from showing up
        // in the next.
        MemChannel mc;
        ASSERT_EQ(0, mc.setup(1, 24));
        zmt_chan_board_defaults(mc.get());
        mc->board_banks = mc->fw_banks = 1;
        mc->board.two_plane = k.two_plane_word;
        mc->board.cell_mode = k.cell_mode;
        mc->nand.page_buffer_bytes = k.page_buffer;
        mc->nand.turbo_boost = 0xFFFFFFFF;
        vmk::log_clear();
        EXPECT_EQ(k.rc, brevon_identify_nand(mc.get(), k.id)) << std::hex << (int)k.id[0] << (int)k.id[1];
        if (k.line) {
            EXPECT_TRUE(vmk::log_contains(k.line)) << ::testing::PrintToString(vmk::log_lines());
            continue;
        }
        if (k.rc)
            continue;
        EXPECT_EQ(k.planes, mc->geom.planes) << std::hex << (int)k.id[1];
        EXPECT_EQ(k.blocks_per_chip, mc->geom.blocks_per_chip);
        EXPECT_EQ(k.ppb_shift, mc->nand.ppb_shift);
        EXPECT_EQ(k.cell_kind, mc->nand.cell_kind);
        // Of the two rows with option word 1 only the accepted one gets here, since the refused
        // one left the loop body at its return code.
        if (k.cell_mode == 1) {
            EXPECT_FALSE(mc->nand.eq.present);
        }
    }
}

}  // namespace
