// Channel bring-up against the card model: the host stand-in's PCI core
// probes a test PCI driver whose probe maps the BAR and runs channel init
// (reset-and-configure included); the tests check the geometry the driver
// derives, the bring-up failures, the start-up window and the per-channel
// ECC-bypass switch.
#include <gtest/gtest.h>

#include "src/kernel/channel/card_probe.h"

#include "kzmt_config.h"
#include "kzmt_mem.h"
#include "kzmt_pci.h"
#include "channel/lebmap/zmt_lebmap.h"
#include "channel/zmt_brevon_chan.h"
#include "channel/zmt_chan_fail.h"
#include "channel/zmt_chan_reset.h"
#include "channel/zmt_channel.h"
#include "channel/zmt_completion.h"
#include "channel/zmt_request.h"

#include <card/card.h>
#include <card/pci_ids.h>
#include <vmk/log.h>
#include <vmk/mem.h>
#include <vmk/pci.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using Slot = zmt_test::probed_card;

std::vector<Slot *> g_slots;                          // in plug order
std::function<void(zamtrel_channel *)> g_before_init;  // board words, params

int test_probe(pci_dev *pdev, const pci_device_id *)
{
    for (Slot *c : g_slots)
        if (!c->pdev)
            return zmt_test::probe_card_channel(c, pdev, g_before_init);
    return -19;
}

void test_remove(pci_dev *pdev)
{
    for (Slot *s : g_slots)
        if (s->owns(pdev))
            zmt_test::remove_card_channel(s);
}

pci_device_id g_ids[] = {{card::kPciVendorId, card::kPciIds[0].device, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0},
                         {0, 0, 0, 0, 0, 0, 0}};
pci_driver g_driver = {"zmt-bringup-test", g_ids, test_probe, test_remove, nullptr, nullptr, nullptr};

class Bringup : public ::testing::Test {
protected:
    std::vector<std::unique_ptr<Slot>> slots;
    u8 next_slot = 1;

    void SetUp() override {
        vmk::log_clear();
        ASSERT_EQ(0, izmt_init_memory());
        ASSERT_EQ(0, brevon_request_caches_init());
        kzmt_indir_read_init();
        g_slots.clear();
        g_before_init = nullptr;
        ASSERT_EQ(0, pci_register_driver(&g_driver));
    }
    void TearDown() override {
        for (auto &s : slots)
            if (s->card)
                s->card->unplug();
        pci_unregister_driver(&g_driver);
        g_slots.clear();
        g_before_init = nullptr;
        slots.clear();
        kzmt_indir_read_destroy();
        brevon_request_caches_destroy();
        izmt_cleanup_memory();
    }
    // Plugs a card built from settings; `prepare` may inject faults before
    // the probe runs.
    Slot *plug(const card::Settings &st, std::function<void(card::Card &)> prepare = nullptr) {
        auto s = std::make_unique<Slot>();
        s->card = card::Card::create(st);
        EXPECT_NE(nullptr, s->card);
        if (!s->card)
            return nullptr;
        s->card->set_log_sink([](const std::string &) {});
        if (prepare)
            prepare(*s->card);
        g_slots.push_back(s.get());
        EXPECT_NE(nullptr, s->card->plug(0, next_slot++));
        slots.push_back(std::move(s));
        return slots.back().get();
    }
};

// Expected NAND figures, typed from the published ID table.
struct Part {
    u8 id[5];
    u32 page, spare, ppb_shift, dies, blocks;
    u32 clock_ps;   // NAND clock period the part runs at
    u8 onfi_mode;   // ONFI timing-mode feature for that period
};

// Data bytes of one LEB page from the pads, the ECC chunk and the alignment,
// computed without the driver.
u32 page_data(u32 raw_page, u32 planes, u32 data_pads, u32 chunk, u32 raw_chunk) {
    u32 span = raw_page * planes * data_pads;
    u32 unit = raw_chunk;
    while (unit % 8)
        unit += raw_chunk;
    return span / unit * unit / raw_chunk * chunk;
}

TEST_F(Bringup, GeometryOfTwoPartsAndTwoPadLayouts) {
    struct Case {
        Part part;
        u32 banks, data_pads, lebs;
    } cases[] = {
        {{{0x2c, 0x88, 0x04, 0x4b, 0xa9}, 8192, 448, 8, 1, 4096, 13000, 0x14}, 1, 7, 32},
        {{{0x2c, 0x68, 0x00, 0x27, 0xa9}, 8192, 448, 7, 1, 4096, 13000, 0x14}, 2, 15, 10},
        {{{0x2c, 0x88, 0x05, 0xc6, 0x89}, 4096, 224, 8, 2, 4096, 12000, 0x14}, 1, 15, 20},
        {{{0x2c, 0x88, 0x01, 0xa7, 0xa9}, 8192, 448, 7, 2, 4096, 15000, 0x13}, 4, 23, 12},
    };
    for (const auto &k : cases) {
        card::Settings st = card::small_card_settings();
        std::copy(k.part.id, k.part.id + 5, st.nand_id.begin());
        st.banks = st.fw_banks = k.banks;
        st.data_pads = k.data_pads;
        st.leb_range_num = k.lebs;
        Slot *s = plug(st);
        ASSERT_NE(nullptr, s);
        ASSERT_EQ(0, s->init_rc) << ::testing::PrintToString(vmk::log_lines());
        const zamtrel_channel *ch = s->ch.get();
        const zmt_nand_geometry &g = ch->geom;
        const u32 chunk = (st.ecc_data_bits + 63) / 64 * 8;
        const u32 check = (st.ecc_codeword_bits - st.ecc_data_bits + 63) / 64 * 8;
        EXPECT_EQ(k.lebs, g.num_erase_blocks);
        EXPECT_EQ(k.banks, g.banks);
        EXPECT_EQ(1u, g.planes);
        EXPECT_EQ(k.data_pads, g.data_pads);
        EXPECT_EQ(1u, g.parity_width);
        EXPECT_EQ(k.data_pads + 1, g.total_pads);
        EXPECT_EQ(k.data_pads + 1, g.hw_lanes);
        EXPECT_EQ(k.part.page, g.nand_page_data_bytes);
        EXPECT_EQ(k.part.spare, g.nand_spare_bytes);
        EXPECT_EQ(k.part.blocks * k.part.dies, g.blocks_per_chip);
        EXPECT_EQ(k.banks << k.part.ppb_shift, g.block_num_pages);
        EXPECT_EQ(chunk, g.ecc_chunk_size);
        EXPECT_EQ(chunk + check, g.ecc_chunk_size_raw);
        EXPECT_EQ(st.ecc_correctable, g.ecc_correctable);
        EXPECT_EQ(st.ecc_hw_correction, g.ecc_hw_correction);
        const u32 pd = page_data(k.part.page + k.part.spare, 1, k.data_pads, chunk, chunk + check);
        EXPECT_EQ(pd, g.page_size);
        EXPECT_EQ(pd + pd / chunk * check, g.raw_page_bytes);
        EXPECT_EQ(pd * g.block_num_pages, g.leb_data_bytes);
        u32 min_pads = std::max(k.data_pads * 55 / 100 + 1, (k.data_pads + 1) / 2 + 1);
        EXPECT_EQ(min_pads, g.min_pads);
        EXPECT_EQ(page_data(k.part.page + k.part.spare, 1, min_pads - 1, chunk, chunk + check), g.min_page_size);
        // The LEB map's capacities agree with the page figure on a fresh map.
        EXPECT_EQ(pd * k.banks, zmt_leb_map_leb_data_bytes(ch, 0));
        EXPECT_EQ(g.leb_data_bytes, zmt_leb_capacity(s->ch.get(), 3));
        EXPECT_EQ(ZAMTREL_CHANNEL_RUNNING, zmt_chan_state(ch));
        // The card took the pad count and the bank enable the driver chose.
        EXPECT_EQ(k.data_pads + 1, s->card->reg_image(CSR_PAD_COUNT));
        EXPECT_EQ((1u << k.banks) - 1, s->card->reg_image(CSR_BANK_ENABLE));
        EXPECT_TRUE(s->card->errors().empty()) << ::testing::PrintToString(s->card->errors());
        // What identification told the chips and the clock manager.
        EXPECT_EQ(k.part.clock_ps, s->card->nand_clock_period_ps());
        EXPECT_EQ(k.part.onfi_mode, s->card->nand_feature(0, 0, 0x01)[0]);
        EXPECT_EQ(k.part.onfi_mode, s->card->nand_feature(k.banks - 1, k.data_pads, 0x01)[0]);
        s->card->unplug();
        s->card.reset();
    }
}

TEST_F(Bringup, FailuresGiveTheirResultAndLogLine) {
    const std::array<u8, 8> unknown_maker = {0x12, 0x88, 0x04, 0x4b, 0xa9, 0, 0, 0};
    const std::array<u8, 8> intel_unknown = {0x89, 0x11, 0x22, 0x33, 0x44, 0, 0, 0};
    std::array<u8, 8> odd_byte = {0x2c, 0x88, 0x07, 0x4b, 0xa9, 0, 0, 0};
    struct Case {
        const char *what;
        std::function<void(card::Card &)> fault;
        std::function<void(zamtrel_channel *)> board;
        int rc;
        const char *line;
    } cases[] = {
        {"no power good", [](card::Card &c) { c.faults().set_power_good(false); }, nullptr, -4096,
         "Power Good signal invalid : PG=0x00000000"},
        {"clock not locked", [](card::Card &c) { c.faults().set_clock_locked(false); }, nullptr, -4096,
         "Nand DCM not locked"},
        {"write-protected pad", [](card::Card &c) { c.faults().set_write_protected(0, 5, true); }, nullptr, -4096,
         "pad 5 is write protected"},
        {"mismatched ID byte", [&](card::Card &c) { c.faults().set_pad_id(0, 3, odd_byte); }, nullptr, -1,
         "bad pad found: pad 3 bank 0 byte 2 exp: 0x04 act: 0x07"},
        {"blank top pad", [](card::Card &c) { c.faults().blank_pad(0, 7, 0xFF); }, nullptr, -4096,
         "UNKNOWN PAD CONFIGURATION -- pads = 7"},
        {"fewer than five answering pads", [](card::Card &c) { c.faults().set_answering_pads(0, 4); }, nullptr,
         -4096, "could not find canonical value across 4 pads"},
        {"unknown maker",
         [&](card::Card &c) {
             for (unsigned p = 0; p < 8; p++) c.faults().set_pad_id(0, p, unknown_maker);
         },
         nullptr, -1024, "unknown NAND manufacturer ID 0x12."},
        {"unsupported part",
         [&](card::Card &c) {
             for (unsigned p = 0; p < 8; p++) c.faults().set_pad_id(0, p, intel_unknown);
         },
         nullptr, -1024, "unsupported part. ID = 0x89 0x11 0x22 0x33 0x44."},
        {"two-plane demanded but not possible", nullptr, [](zamtrel_channel *ch) { ch->board.two_plane = 1; },
         -4, "Failed to enable two plane mode"},
        {"use_modules out of range", nullptr, [](zamtrel_channel *ch) { ch->params.use_modules = 4; }, -22,
         "Requested module count value (4) is invalid"},
        {"block range base past the blocks", nullptr,
         [](zamtrel_channel *ch) { ch->board.leb_range_base = 9000; }, -1, "block range base greater than num blocks"},
    };
    for (const auto &k : cases) {
        vmk::log_clear();
        g_before_init = k.board;
        Slot *s = plug(card::small_card_settings(), k.fault);
        ASSERT_NE(nullptr, s);
        EXPECT_EQ(k.rc, s->init_rc) << k.what;
        EXPECT_TRUE(vmk::log_contains(k.line)) << k.what << "\n" << ::testing::PrintToString(vmk::log_lines());
        s->card->unplug();
        s->card.reset();
        g_before_init = nullptr;
    }
}

// A card whose worker the host does not schedule at all until something
// waits for it: the driver's timed polls end with the host's catch-up, which
// lets the card finish what was due, so bring-up does not hang on the host's
// load.
TEST_F(Bringup, CardWorkerTheHostDoesNotScheduleStillComesUp) {
    card::Settings st = card::small_card_settings();
    st.exec = card::ExecMode::thread;
    Slot *s = plug(st, [](card::Card &c) { c.hold_worker(true); });
    ASSERT_NE(nullptr, s);
    s->card->hold_worker(false);
    ASSERT_EQ(0, s->init_rc) << ::testing::PrintToString(vmk::log_lines());
    EXPECT_EQ(8u, s->ch->geom.total_pads);
}

TEST_F(Bringup, BlankMiddlePadIsExcludedSilently) {
    Slot *s = plug(card::small_card_settings(), [](card::Card &c) { c.faults().blank_pad(0, 2, 0x00); });
    ASSERT_EQ(0, s->init_rc) << ::testing::PrintToString(vmk::log_lines());
    EXPECT_TRUE(s->ch->failed_pads[0] & (1u << 2));
    EXPECT_FALSE(vmk::log_contains("bad pad found"));
    EXPECT_EQ(8u, s->ch->geom.total_pads);
}

TEST_F(Bringup, FailureInsideTheStartupWindowIsQueued) {
    Slot *s = plug(card::small_card_settings());
    ASSERT_EQ(0, s->init_rc);
    zamtrel_channel *ch = s->ch.get();
    // Inside the window: queued, the channel keeps running.
    brevon_fail_channel_ex(ch, 1);
    EXPECT_TRUE(vmk::log_contains("queueing channel failure."));
    EXPECT_EQ(ZAMTREL_CHANNEL_RUNNING, zmt_chan_state(ch));
    EXPECT_EQ(-1028, brevon_start_worker(ch));
    EXPECT_TRUE(vmk::log_contains("Failing Channel due to error interrupt during initialization."));
}

TEST_F(Bringup, FailureAfterAResetIsPerformedAgain) {
    Slot *s = plug(card::small_card_settings());
    ASSERT_EQ(0, s->init_rc);
    zamtrel_channel *ch = s->ch.get();
    ASSERT_EQ(0, brevon_start_worker(ch));
    vmk::log_clear();
    brevon_fail_channel(ch);
    EXPECT_EQ(ZAMTREL_CHANNEL_BAD, zmt_chan_state(ch));
    EXPECT_EQ(1u, vmk::log_count("Failing channel."));
    brevon_fail_channel(ch);  // a second failure is silent
    EXPECT_EQ(1u, vmk::log_count("Failing channel."));
    EXPECT_EQ(nullptr, brevon_request_get(ch, 0));

    ASSERT_EQ(0, brevon_reset_channel(ch)) << ::testing::PrintToString(vmk::log_lines());
    EXPECT_EQ(ZAMTREL_CHANNEL_RUNNING, zmt_chan_state(ch));
    // The bank probe of both configurations numbered its commands the way
    // the controller counts them.
    EXPECT_EQ(2u, ch->bank_cmd[0]);
    EXPECT_EQ(ch->bank_cmd[0], ch->bank_completed[0]);
    vmk::log_clear();
    brevon_fail_channel(ch);
    EXPECT_FALSE(vmk::log_contains("queueing channel failure."));
    EXPECT_EQ(ZAMTREL_CHANNEL_BAD, zmt_chan_state(ch));
}

TEST_F(Bringup, TwoPlaneModeWhenThePagesFit) {
    card::Settings st = card::small_card_settings();
    st.reg_122c = 1u << 20;   // the controller's page-buffer size word
    g_before_init = [](zamtrel_channel *ch) { ch->board.two_plane = 1; };
    Slot *s = plug(st);
    ASSERT_EQ(0, s->init_rc) << ::testing::PrintToString(vmk::log_lines());
    const zmt_nand_geometry &g = s->ch->geom;
    EXPECT_EQ(2u, g.planes);
    EXPECT_EQ(1u, s->ch->nand.two_plane);
    EXPECT_EQ(4096u / 2, g.blocks_per_chip);
    const u32 chunk = 512, raw_chunk = 576;
    const u32 pd = page_data(8192 + 448, 2, 7, chunk, raw_chunk);
    EXPECT_EQ(pd, g.page_size);
    EXPECT_EQ(pd, zmt_bank_capacity(s->ch.get(), 0, 0));
    EXPECT_EQ(zmt_plane_raw_capacity(s->ch.get(), 0, 0, 0), zmt_plane_raw_capacity(s->ch.get(), 0, 0, 1));
}

TEST_F(Bringup, EccBypassStaysWithItsChannel) {
    card::Settings no_ecc = card::small_card_settings();
    no_ecc.ecc_correctable = 0;
    no_ecc.ecc_hw_correction = 0;
    Slot *a = plug(no_ecc);
    Slot *b = plug(card::small_card_settings());
    ASSERT_EQ(0, a->init_rc) << ::testing::PrintToString(vmk::log_lines());
    ASSERT_EQ(0, b->init_rc);
    EXPECT_EQ(1, a->ch->params.bypass_ecc);
    EXPECT_EQ(1, a->ch->params.raw_media);
    EXPECT_EQ(0, b->ch->params.bypass_ecc);
    EXPECT_EQ(0, b->ch->params.raw_media);
    EXPECT_EQ(0, bypass_ecc);  // the module parameter is untouched
    EXPECT_EQ(3u, a->card->reg_image(CSR_ECC_MODE));
    EXPECT_EQ(4u, b->card->reg_image(CSR_ECC_MODE));
    EXPECT_EQ(a->ch->geom.ecc_chunk_size, a->ch->geom.ecc_chunk_size_raw);
    EXPECT_LT(b->ch->geom.ecc_chunk_size, b->ch->geom.ecc_chunk_size_raw);
    EXPECT_TRUE(vmk::log_contains("ECC bypass mode."));
}

// Geometries beyond the small card: all eight banks (wide-bank mode and its
// wiring check), the 24 + 1 layout, the 30-pad layout and a two-die part
// whose second die the firmware offers as further banks.
TEST_F(Bringup, GeometryOfWideThirtyPadAndTwoDieCards) {
    struct Case {
        const char *what;
        u32 banks, fw_banks, data_pads;
        std::array<u8, 8> id;
        u32 want_banks, total, hw_lanes, used_lanes, grouping, second_alignment, module_config;
        bool wide;
        u32 dies;
    } cases[] = {
        {"eight banks", 8, 8, 7, {0x2c, 0x88, 0x04, 0x4b, 0xa9}, 8, 8, 8, 8, 4, 8, 1, true, 1},
        {"24 + 1 pads", 2, 2, 24, {0x2c, 0x88, 0x04, 0x4b, 0xa9}, 2, 25, 24, 24, 4, 8, 0, false, 1},
        {"30 pads", 1, 1, 29, {0x2c, 0x88, 0x04, 0x4b, 0xa9}, 1, 30, 30, 30, 778, 10, 3, false, 1},
        {"30 pads on eight banks", 8, 8, 29, {0x2c, 0x88, 0x04, 0x4b, 0xa9}, 8, 30, 30, 30, 778, 10, 3, true, 1},
        {"two dies as banks", 2, 4, 7, {0x2c, 0x88, 0x01, 0xa7, 0xa9}, 4, 8, 8, 8, 4, 8, 1, false, 2},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        card::Settings st = card::small_card_settings();
        st.banks = k.banks;
        st.fw_banks = k.fw_banks;
        st.data_pads = k.data_pads;
        st.nand_id = k.id;
        Slot *s = plug(st);
        ASSERT_NE(nullptr, s);
        ASSERT_EQ(0, s->init_rc) << ::testing::PrintToString(vmk::log_lines());
        const zamtrel_channel *ch = s->ch.get();
        const zmt_nand_geometry &g = ch->geom;
        EXPECT_EQ(k.want_banks, g.banks);
        EXPECT_EQ(k.total, g.total_pads);
        EXPECT_EQ(k.total - 1, g.data_pads);
        EXPECT_EQ(k.hw_lanes, g.hw_lanes);
        EXPECT_EQ(k.used_lanes, g.used_lanes);
        EXPECT_EQ(k.grouping, g.pad_grouping);
        EXPECT_EQ(k.second_alignment, g.second_alignment);
        EXPECT_EQ(k.module_config, s->card->reg_image(CSR_MODULE_CONFIG));
        EXPECT_EQ(k.total, s->card->reg_image(CSR_PAD_COUNT));
        EXPECT_EQ((1u << k.want_banks) - 1, s->card->reg_image(CSR_BANK_ENABLE));
        const u32 mode = s->card->reg_image(CSR_NAND_MODE);
        EXPECT_EQ(k.wide, (mode & (1u << 10)) != 0);
        EXPECT_EQ(k.wide && k.total == 30, (mode & (1u << 12)) != 0);
        EXPECT_EQ(k.want_banks << ch->nand.ppb_shift, g.block_num_pages);
        if (k.dies > 1) {
            EXPECT_EQ(k.dies, g.dies);
            EXPECT_EQ(1u << (ch->nand.ppb_shift + ch->nand.die_shift), ch->nand.die_select);
        } else {
            EXPECT_EQ(0u, ch->nand.die_select);
        }
        for (u32 w : ch->failed_pads)
            EXPECT_EQ(0u, w);
        EXPECT_EQ(ZAMTREL_CHANNEL_RUNNING, zmt_chan_state(ch));
        EXPECT_TRUE(s->card->errors().empty()) << ::testing::PrintToString(s->card->errors());
        s->card->unplug();
        s->card.reset();
    }
}

TEST_F(Bringup, MoreFirmwareBanksThanTheDriverHoldsAreRefused) {
    card::Settings st = card::small_card_settings();
    st.banks = 8;
    st.fw_banks = 16;
    Slot *s = plug(st);
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(-22, s->init_rc);
    EXPECT_TRUE(vmk::log_contains("Too many banks for driver 16 > 8")) << ::testing::PrintToString(vmk::log_lines());
}

// Pads dropped from the top must not shift the failed-pad bits of the next
// banks: 4 banks of 16 + 1 pads whose top pad is blank everywhere (dropped)
// and whose pad 2 is blank in bank 1 only.
TEST_F(Bringup, FailedPadBitsFollowTheFinalPadCount) {
    card::Settings st = card::small_card_settings();
    st.banks = st.fw_banks = 4;
    st.data_pads = 16;
    Slot *s = plug(st, [](card::Card &c) {
        for (unsigned b = 0; b < 4; b++)
            c.faults().blank_pad(b, 16, 0xFF);
        c.faults().blank_pad(1, 2, 0x00);
    });
    ASSERT_NE(nullptr, s);
    ASSERT_EQ(0, s->init_rc) << ::testing::PrintToString(vmk::log_lines());
    const zamtrel_channel *ch = s->ch.get();
    ASSERT_EQ(16u, ch->geom.total_pads);
    u32 want[ZMT_CHIP_WORDS] = {};
    const u32 bit = zmt_chip_index(1, 0, 2, 1, 16);
    want[bit / 32] |= 1u << (bit % 32);
    for (u32 i = 0; i < ZMT_CHIP_WORDS; i++)
        EXPECT_EQ(want[i], ch->failed_pads[i]) << "word " << i;
}

// Host memory that a channel holds: the host's blocks and the private heap.
struct HostMemory {
    u64 kmalloc_blocks, vmalloc_blocks, heap_blocks;
    static HostMemory now() {
        vmk::MemReport m = vmk::mem_report();
        kzmt_mem_stats st{};
        kzmt_mem_get_stats(&st);
        return {m.kmalloc_blocks, m.vmalloc_blocks, st.heap_blocks};
    }
    bool operator==(const HostMemory &o) const {
        return kmalloc_blocks == o.kmalloc_blocks && vmalloc_blocks == o.vmalloc_blocks &&
               heap_blocks == o.heap_blocks;
    }
};
std::ostream &operator<<(std::ostream &os, const HostMemory &m) {
    return os << "{kmalloc " << m.kmalloc_blocks << ", vmalloc " << m.vmalloc_blocks << ", heap " << m.heap_blocks
              << "}";
}

TEST_F(Bringup, RepeatedResetsKeepHostMemoryFlat) {
    // A last-word-line page gives every configuration its page table.
    g_before_init = [](zamtrel_channel *ch) {
        ch->board.lwl_count = 1;
        ch->board.lwl_pages[0] = 1;
    };
    Slot *s = plug(card::small_card_settings());
    ASSERT_EQ(0, s->init_rc) << ::testing::PrintToString(vmk::log_lines());
    zamtrel_channel *ch = s->ch.get();
    ASSERT_EQ(0, brevon_start_worker(ch));
    ASSERT_NE(nullptr, ch->lwl_table);
    const HostMemory before = HostMemory::now();
    for (int i = 0; i < 20; i++)
        ASSERT_EQ(0, brevon_reset_channel(ch)) << i << ::testing::PrintToString(vmk::log_lines());
    EXPECT_EQ(before, HostMemory::now());
    EXPECT_EQ(1u, ch->geom.reserved_footer_pages);
    EXPECT_EQ(ZAMTREL_CHANNEL_RUNNING, zmt_chan_state(ch));
}

int fail_with_eio(brevon_reset_ctx *) { return -5; }

// A reset whose step k fails, for every k: the result is the step's, the
// channel is left failed with the start-up window closed (so later failures
// are performed), what the failed reset built is given back, and a reset
// that succeeds afterwards restores the channel with the memory it had.
TEST_F(Bringup, ResetFailingAtEveryStepLeavesTheChannelFailed) {
    Slot *s = plug(card::small_card_settings());
    ASSERT_EQ(0, s->init_rc) << ::testing::PrintToString(vmk::log_lines());
    zamtrel_channel *ch = s->ch.get();
    ASSERT_EQ(0, brevon_start_worker(ch));
    const HostMemory before = HostMemory::now();
    for (u32 k = 0; k < BREVON_RESET_STEPS; k++) {
        SCOPED_TRACE(brevon_reset_steps[k].name);
        const brevon_reset_step saved = brevon_reset_steps[k];
        brevon_reset_steps[k].action = fail_with_eio;
        vmk::log_clear();
        EXPECT_EQ(-5, brevon_reset_channel(ch));
        brevon_reset_steps[k] = saved;
        EXPECT_EQ(ZAMTREL_CHANNEL_BAD, zmt_chan_state(ch));
        EXPECT_EQ(0u, ch->startup_flags & ZMT_STARTUP_WINDOW);
        EXPECT_EQ(0u, ch->flags & ZMT_CHAN_PAD_PROBE);
        EXPECT_TRUE(vmk::log_contains("Failing channel.")) << ::testing::PrintToString(vmk::log_lines());
        EXPECT_FALSE(vmk::log_contains("queueing channel failure."));
        ASSERT_EQ(0, brevon_reset_channel(ch)) << ::testing::PrintToString(vmk::log_lines());
        EXPECT_EQ(ZAMTREL_CHANNEL_RUNNING, zmt_chan_state(ch));
        EXPECT_EQ(before, HostMemory::now());
    }
}

// The card's own refusal: a reset that finds the NAND clock manager
// unlocked fails the channel instead of queueing the failure in the window
// it opened.
TEST_F(Bringup, ResetWithoutClockLockFailsTheChannel) {
    Slot *s = plug(card::small_card_settings());
    ASSERT_EQ(0, s->init_rc);
    zamtrel_channel *ch = s->ch.get();
    ASSERT_EQ(0, brevon_start_worker(ch));
    s->card->faults().set_clock_locked(false);
    EXPECT_EQ(-4096, brevon_reset_channel(ch));
    EXPECT_TRUE(vmk::log_contains("Nand DCM not locked"));
    EXPECT_EQ(ZAMTREL_CHANNEL_BAD, zmt_chan_state(ch));
    vmk::log_clear();
    brevon_fail_channel(ch);   // already failed: silent, not queued
    EXPECT_FALSE(vmk::log_contains("queueing channel failure."));
    s->card->faults().set_clock_locked(true);
    EXPECT_EQ(0, brevon_reset_channel(ch));
    EXPECT_EQ(ZAMTREL_CHANNEL_RUNNING, zmt_chan_state(ch));
}

zamtrel_channel *g_failing_ch;
int (*g_step_action)(brevon_reset_ctx *);
int step_then_error_interrupt(brevon_reset_ctx *c) {
    int rc = g_step_action(c);
    brevon_fail_channel_ex(g_failing_ch, 1);   // an error interrupt during the reset
    return rc;
}

// A failure raised while a reset runs is queued in the window the reset
// opened; the reset succeeds, and closing the window performs the failure.
TEST_F(Bringup, FailureDuringASuccessfulResetIsPerformed) {
    Slot *s = plug(card::small_card_settings());
    ASSERT_EQ(0, s->init_rc);
    zamtrel_channel *ch = s->ch.get();
    ASSERT_EQ(0, brevon_start_worker(ch));
    u32 k = 0;
    while (k < BREVON_RESET_STEPS && std::string(brevon_reset_steps[k].name) != "bank probe")
        k++;
    ASSERT_LT(k, (u32)BREVON_RESET_STEPS);
    const brevon_reset_step saved = brevon_reset_steps[k];
    g_failing_ch = ch;
    g_step_action = saved.action;
    brevon_reset_steps[k].action = step_then_error_interrupt;
    vmk::log_clear();
    int rc = brevon_reset_channel(ch);
    brevon_reset_steps[k] = saved;
    EXPECT_EQ(-1028, rc);
    EXPECT_TRUE(vmk::log_contains("queueing channel failure."));
    EXPECT_TRUE(vmk::log_contains("Failing Channel due to error interrupt during initialization."));
    EXPECT_EQ(ZAMTREL_CHANNEL_BAD, zmt_chan_state(ch));
    EXPECT_EQ(0u, ch->startup_flags);
}

}  // namespace

// ECC parameter registers that describe no code the decoder can hold (a
// codeword longer than GF(2^13) allows, a strength beyond the work areas)
// fail bring-up with their message; nothing is sized from them.
TEST_F(Bringup, EccParametersBeyondTheDecoderFailBringup) {
    struct Case {
        u32 n, k, t;
    } cases[] = {{8699, 8192, 39}, {4603, 4096, 200}};
    for (const Case &k : cases) {
        card::Settings st = card::small_card_settings();
        st.ecc_codeword_bits = k.n;
        st.ecc_data_bits = k.k;
        st.ecc_correctable = k.t;
        vmk::log_clear();
        Slot *s = plug(st);
        EXPECT_EQ(-22, s->init_rc) << k.n << " " << k.t;
        EXPECT_TRUE(vmk::log_contains("ECC parameters out of range")) << ::testing::PrintToString(vmk::log_lines());
        EXPECT_TRUE(vmk::log_contains("cannot initialize ECC."));
        TearDown();
        SetUp();
    }
}
