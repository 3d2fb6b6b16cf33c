// Regression cases for the channel engine's bring-up half: each test states
// a behaviour the engine promises.
#include <gtest/gtest.h>

#include "src/kernel/channel/card_probe.h"

#include "kzmt_mem.h"
#include "kzmt_pci.h"
#include "channel/lebmap/zmt_lebmap.h"
#include "channel/zmt_brevon_chan.h"
#include "channel/zmt_channel.h"
#include "channel/zmt_cmd_ring.h"
#include "channel/zmt_req_engine.h"
#include "channel/zmt_request.h"
#include "src/kernel/channel/mem_channel.h"

#include <card/card.h>
#include <card/pci_ids.h>
#include <vmk/log.h>
#include <vmk/pci.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// A memory channel with a real LEB map over a 7 + 1 pad bank of
// 8192 + 448 byte pages and 1024 / 1088 byte ECC chunks.
struct MapChannel : MemChannel {
    int build(u32 planes, u32 two_plane_mode) {
        int rc = setup(1, 7);
        if (rc)
            return rc;
        zamtrel_channel *c = get();
        zmt_nand_geometry &g = c->geom;
        g.planes = planes;
        g.nand_page_data_bytes = 8192;
        g.nand_spare_bytes = 448;
        g.nand_raw_page_bytes = 8640;
        g.ecc_chunk_size = 1024;
        g.ecc_chunk_size_raw = 1088;
        g.ecc_check_bytes = 64;
        g.second_alignment = 8;
        g.block_num_pages = 256;
        g.page_size = 7 * 1024;
        c->nand.ppb_shift = 8;
        c->nand.two_plane = two_plane_mode;
        return zmt_leb_map_create(c);
    }
    ~MapChannel() { zmt_leb_map_destroy(get()); }

    // Ring entries written since `from` that target the bank address
    // register of bank 0.
    unsigned address_cycles(u32 from) {
        unsigned n = 0;
        for (u32 i = from; i != get()->cmd_prod; i = (i + 1) & (ZMT_CMD_RING_ENTRIES - 1))
            if ((u32)(cmd_ring[i] >> 32) == ZMT_BAR_WINDOW + 0x910 + 0xc)
                n++;
        return n;
    }
};

// Restoring an LEB's pads forgets its recorded failed pads: afterwards no
// read of the LEB may take a parity substitution from the info entry.
TEST(LebMapPads, RestoredPadsLeaveNoFailedPadBehind) {
    MapChannel m;
    ASSERT_EQ(0, m.build(1, 0));
    zamtrel_channel *ch = m.get();
    const u16 leb = 3;
    ASSERT_EQ(0xFFFFFFFFu, ch->leb_info[leb].failed_pad[0]);  // none, as created
    ch->leb_info[leb].failed_pad[0] = 5;
    zmt_leb_map_restore_leb_pads(ch, leb);
    EXPECT_EQ(0xFFFFFFFFu, ch->leb_info[leb].failed_pad[0]);
    brevon_request req{};
    brevon_apply_failed_pads(ch, &req, 0, leb);
    EXPECT_FALSE(req.flags & BREVON_RF_SUBST) << "pad " << req.subst_pad[0] << " substituted";
}

// A full two-plane read sends the address cycles of the part's two-plane
// mode: every mode (1, 2 and 3) takes 20 cycles for the two planes (modes 1
// and 3 repeat or interleave columns and rows, mode 2 adds zero cycles).
TEST(ReadBuilderModes, TwoPlaneFullReadSendsTheModesAddressCycles) {
    for (u32 mode : {1u, 2u, 3u}) {
        MapChannel m;
        ASSERT_EQ(0, m.build(2, mode));
        zamtrel_channel *ch = m.get();
        u32 from = ch->cmd_prod;
        brevon_build_read(ch, nullptr, zmt_paddr_pack(2, 0, 0), 1088);
        EXPECT_EQ(20u, m.address_cycles(from)) << "two-plane mode " << mode;
    }
}

// Read disturb: the T-th full read of a bank of an LEB asks the log to groom
// it with urgency 0, the (T x 11 / 10)-th with urgency 1.
std::vector<std::pair<u16, u32>> g_grooms;
int record_groom(zamtrel_channel *, u16 leb, u32 urgency)
{
    g_grooms.push_back({leb, urgency});
    return 0;
}

TEST(ReadBuilderModes, ReadDisturbGroomsWithRisingUrgency) {
    MapChannel m;
    ASSERT_EQ(0, m.build(1, 0));
    zamtrel_channel *ch = m.get();
    static zmt_log_channel_ops ops{};
    ops.request_groom = record_groom;
    ch->log_ops = &ops;
    ch->read_limit = 10;
    g_grooms.clear();
    for (int i = 0; i < 11; i++)
        brevon_build_read(ch, nullptr, zmt_paddr_pack(4, 0, 0), 1088);
    ch->log_ops = nullptr;
    ASSERT_EQ(2u, g_grooms.size());
    EXPECT_EQ((std::pair<u16, u32>{4, 0}), g_grooms[0]);
    EXPECT_EQ((std::pair<u16, u32>{4, 1}), g_grooms[1]);
}

// ---- bring-up against the card model ----------------------------------------

using Slot = zmt_test::probed_card;

Slot *g_slot;

int pad_drop_probe(pci_dev *pdev, const pci_device_id *)
{
    Slot *s = g_slot;
    if (!s || s->pdev)
        return -19;
    return zmt_test::probe_card_channel(s, pdev);
}

void pad_drop_remove(pci_dev *pdev)
{
    Slot *s = g_slot;
    if (s && s->owns(pdev))
        zmt_test::remove_card_channel(s);
}

pci_device_id g_pad_drop_ids[] = {{card::kPciVendorId, card::kPciIds[0].device, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0},
                                {0, 0, 0, 0, 0, 0, 0}};
pci_driver g_pad_drop_driver = {"zmt-pad-drop-test", g_pad_drop_ids, pad_drop_probe, pad_drop_remove,
                              nullptr, nullptr, nullptr};

// Pads that are failed in every bank are dropped from the top of the bank,
// however many banks there are: a 9 + 1 pad layout whose pads 8 and 9 are
// blank everywhere comes up as 7 + 1.
TEST(BringupPadDrop, TopPadsFailedInEveryBankAreDropped) {
    for (u32 banks : {1u, 2u}) {
        vmk::log_clear();
        ASSERT_EQ(0, izmt_init_memory());
        ASSERT_EQ(0, brevon_request_caches_init());
        kzmt_indir_read_init();
        Slot slot;
        card::Settings st = card::small_card_settings();
        st.banks = st.fw_banks = banks;
        st.data_pads = 9;
        slot.card = card::Card::create(st);
        ASSERT_NE(nullptr, slot.card);
        slot.card->set_log_sink([](const std::string &) {});
        for (u32 b = 0; b < banks; b++) {
            slot.card->faults().blank_pad(b, 8, 0xFF);
            slot.card->faults().blank_pad(b, 9, 0xFF);
        }
        g_slot = &slot;
        ASSERT_EQ(0, pci_register_driver(&g_pad_drop_driver));
        EXPECT_NE(nullptr, slot.card->plug(0, 1));
        EXPECT_EQ(0, slot.init_rc) << banks << " banks\n" << ::testing::PrintToString(vmk::log_lines());
        if (slot.init_rc == 0) {
            EXPECT_EQ(8u, slot.ch->geom.total_pads);
            EXPECT_EQ(7u, slot.ch->geom.data_pads);
        }
        slot.card->unplug();
        pci_unregister_driver(&g_pad_drop_driver);
        g_slot = nullptr;
        kzmt_indir_read_destroy();
        brevon_request_caches_destroy();
        izmt_cleanup_memory();
    }
}

}  // namespace
