// Reclaim of a groomed LEB on the small card model: the LEB is erased
// between its two erase notes, a bank's recorded failed pad is marked and
// retired in the LEB map, the EB note follows, and the LEB returns to the
// free pool; an LEB the map takes out of service is retired instead; an LEB
// outside the log is bricked; a state that refuses the move fails the log.
#include <gtest/gtest.h>

#include "src/kernel/channel/card_probe.h"

#include "kzmt_mem.h"
#include "kzmt_pci.h"
#include "zmt_brevon_chan.h"
#include "zmt_channel.h"
#include "zmt_eb_header.h"
#include "zmt_eb_note.h"
#include "zmt_lebmap.h"
#include "zmt_log.h"
#include "zmt_log_leb.h"
#include "zmt_log_note_write.h"
#include "zmt_log_ops.h"
#include "zmt_log_pool.h"
#include "zmt_log_reclaim.h"
#include "zmt_log_state.h"
#include "zmt_req_engine.h"
#include "zmt_request.h"

#include <card/card.h>
#include <card/pci_ids.h>
#include <vmk/log.h>
#include <vmk/pci.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

zmt_test::probed_card *g_slot;

int probe(pci_dev *pdev, const pci_device_id *) {
    if (!g_slot || g_slot->pdev)
        return -19;
    return zmt_test::probe_card_channel(g_slot, pdev, [](zamtrel_channel *ch) { ch->params.max_requests = 256; });
}
void remove(pci_dev *pdev) {
    if (g_slot && g_slot->owns(pdev))
        zmt_test::remove_card_channel(g_slot);
}
pci_device_id g_ids[] = {{card::kPciVendorId, card::kPciIds[0].device, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0},
                         {0, 0, 0, 0, 0, 0, 0}};
pci_driver g_driver = {"zmt-reclaim-test", g_ids, probe, remove, nullptr, nullptr, nullptr};

// The append LEBs of the notes: 10, 11, ... with a small header.
u16 g_next_leb;
int next_append_leb(zamtrel_channel *, void *arg) {
    auto *tr = static_cast<zmt_eb_transition *>(arg);
    *tr->leb = g_next_leb++;
    std::memset(tr->header, 0, 512);
    *tr->header_bytes = 512;
    return 0;
}
const zmt_log_channel_ops g_ops = {nullptr, next_append_leb, nullptr, nullptr, nullptr, nullptr,
                                   nullptr, nullptr,         nullptr, nullptr, nullptr};

constexpr u32 H = 1024, S = 520;
constexpr u16 VICTIM = 3;

u64 pos(u16 leb, u32 offset) { return (u64)offset | ((u64)leb << 32); }

struct Reclaim : ::testing::Test {
    std::unique_ptr<zmt_test::probed_card> slot;
    zamtrel_channel *ch = nullptr;
    zmt_log log{};
    u32 first_note = 0;  // where the notes start in LEB 10

    void SetUp() override {
        vmk::log_clear();
        ASSERT_EQ(0, izmt_init_memory());
        ASSERT_EQ(0, brevon_request_caches_init());
        kzmt_indir_read_init();
        ASSERT_EQ(0, pci_register_driver(&g_driver));
        slot = std::make_unique<zmt_test::probed_card>();
        slot->card = card::Card::create(card::small_card_settings());
        g_slot = slot.get();
        ASSERT_NE(nullptr, slot->card->plug(0, 1));
        ASSERT_EQ(0, slot->init_rc);
        ch = slot->ch.get();
        ASSERT_EQ(0, brevon_start_worker(ch));
        ASSERT_NE(nullptr, ch->leb_info);
        ASSERT_NE(nullptr, ch->lebmap);
        ch->eb_layout = {H, 512, 512, S};
        ch->log_ops = &g_ops;
        g_next_leb = 10;
        ASSERT_EQ(0, zmt_leb_map_hold_commits(ch, 1));  // the map's copies are not under test

        log.dev_name = "zmc9";
        log.channel = ch;
        log.ops = &zmt_log_own_store_ops;
        log.addr_stride = 1001;
        ASSERT_EQ(0, zmt_log_lebs_create(&log, ch->geom.num_erase_blocks));
        zamtrel_init_spin(&log.pool_lock, "zmt_leb");
        zamtrel_condvar_init(&log.leb_avail_cv, "zmt_leb_avail_cv");
        zmt_log_state_init(&log);
        log.first_leb = 1;
        log.leb_count = (u16)(ch->geom.num_erase_blocks - 1);
        log.free_head = log.free_tail = 0xFFFF;
        log.header_tag = 0xFFFF;
        // The used chain: 3 -> 4, both closed.
        log.lebs[3].next = 4;
        log.lebs[4].prev = 3;
        log.lebs[3].prev = log.lebs[4].next = 0xFFFF;
        log.oldest_leb = 3;
        log.append_leb = 4;
        log.used_count = 2;
        for (u16 l : {3, 4})
            ASSERT_TRUE(zmt_transition_state(&log.lebs[l].functional_state, ZMT_LEB_FUNC_CLOSED, 0));
        // The victim holds data; the notes go to LEB 10 from its first packet.
        ASSERT_EQ(0, zmt_erase_sync(ch, VICTIM, nullptr, 0));
        std::vector<u8> page(zmt_page_capacity(ch, VICTIM, 0), 0x5A);
        ASSERT_EQ(0, zmt_page_program_sync(ch, pos(VICTIM, 0), page.data(), (u32)page.size(), nullptr));
        ASSERT_FALSE(victim_erased());
        ASSERT_EQ(0, zmt_erase_sync(ch, 10, nullptr, 0));
        zamtrel_ioctx *adv = brevon_request_get(ch, 1);
        adv->request->type = BREVON_REQ_ADVANCE_APPEND_POINT;
        adv->request->leb = ZMT_NO_LEB;
        ASSERT_EQ(0, zmt_request_issue_sync_cb(adv, nullptr, nullptr, nullptr));
        ASSERT_EQ(10u, ch->res.write_pos.leb);
        first_note = ch->res.write_pos.position;
        ch->leb_info[VICTIM].erase_count = 41;
        ch->leb_info[VICTIM].last_write_time = 777;
        ch->leb_info[VICTIM].index_list_packets = 12;
    }
    void TearDown() override {
        zmt_log_state_destroy(&log);
        zmt_log_lebs_destroy(&log);
        if (slot && slot->card)
            slot->card->unplug();
        pci_unregister_driver(&g_driver);
        g_slot = nullptr;
        slot.reset();
        kzmt_indir_read_destroy();
        brevon_request_caches_destroy();
        izmt_cleanup_memory();
    }
    bool victim_erased() {
        u8 b[64];
        card::NandStore &n = slot->card->nand();
        n.read(0, 0, ch->geom.block_range_base + VICTIM, 0, 0, b, sizeof b);
        for (u8 x : b)
            if (x != 0xFF)
                return false;
        return true;
    }
    // The notes appended to LEB 10 in order: a flushed note closes the open
    // page, then the LEB is read raw and every system packet taken.
    std::vector<std::vector<u8>> notes() {
        u8 stamp[8] = {0x88};
        EXPECT_EQ(0, zmt_append_note_sync(&log, stamp, sizeof stamp, ZMT_APPEND_FLUSH, nullptr, nullptr, nullptr));
        u32 end = zmt_page_capacity(ch, 10, 0) + zmt_page_capacity(ch, 10, 1);
        std::vector<u8> raw(end - first_note);
        EXPECT_EQ(0, zmt_read_raw_sync(ch, pos(10, first_note), raw.data(), (u32)raw.size(), 0));
        std::vector<std::vector<u8>> out;
        for (size_t o = 0; o + ZMT_NOTE_BYTES <= raw.size(); o += 8)
            if (raw[o] == ZMT_NOTE_OPCODE) {
                out.emplace_back(raw.begin() + o, raw.begin() + o + ZMT_NOTE_BYTES);
                o += ZMT_NOTE_BYTES - 8;
            }
        return out;
    }
    u32 chip(u32 bank, u32 plane, u32 pad) const {
        return zmt_chip_index(bank, plane, pad, ch->geom.planes ? ch->geom.planes : 1, ch->geom.total_pads);
    }
};

TEST_F(Reclaim, ErasesBetweenItsNotesMarksTheFailedPadAndFreesTheLeb) {
    const u32 bank = ch->geom.banks > 1 ? 1 : 0, pad = 2;
    ch->leb_info[VICTIM].failed_pad[bank] = pad;
    ch->pad_errors[bank][pad] = 255;  // the count stays at 255
    const u32 usable_before = zmt_leb_map_get_record(ch, VICTIM)->usable_mask[bank];
    ASSERT_TRUE(usable_before & (1u << pad));
    const u32 capacity = zmt_leb_capacity(ch, VICTIM);

    zmt_log_reclaim_eb(&log, VICTIM);

    EXPECT_EQ((u32)ZMT_LOG_SETUP, log.state.state) << ::testing::PrintToString(vmk::log_lines());
    EXPECT_TRUE(victim_erased());
    EXPECT_EQ((u32)ZMT_LEB_FUNC_ERASED, log.lebs[VICTIM].functional_state.state);
    EXPECT_EQ(VICTIM, log.free_head);
    EXPECT_EQ(1u, log.free_count);
    EXPECT_EQ(4u, log.oldest_leb);
    EXPECT_EQ(1u, log.used_count);
    EXPECT_EQ(1u, log.erased_blocks);
    EXPECT_EQ((u64)capacity, log.erased_bytes);
    EXPECT_EQ(0xFFFFu, log.header_tag);
    EXPECT_EQ(0u, ch->leb_info[VICTIM].index_list_packets);
    // The failed pad is retired; its count stayed at 255; the marks were
    // reset with the pads.
    EXPECT_EQ(usable_before & ~(1u << pad), zmt_leb_map_get_record(ch, VICTIM)->usable_mask[bank]);
    EXPECT_EQ(255u, ch->pad_errors[bank][pad]);
    EXPECT_EQ(0u, ch->leb_info[VICTIM].marks[chip(bank, 0, pad)]);

    // On media: erase note with masks, erase note without, EB note.
    std::vector<std::vector<u8>> all = notes();
    ASSERT_EQ(3u, all.size());
    const std::vector<u8> &en1 = all[0], &en2 = all[1], &ebn = all[2];
    u16 leb = 0;
    const char *why = nullptr;
    ASSERT_EQ(0, zmt_erase_note_parse(en1.data(), ZMT_NOTE_BYTES, ch->geom.num_erase_blocks, &leb, &why)) << why;
    EXPECT_EQ(VICTIM, leb);
    zmt_erase_note n1, n2;
    memcpy(&n1, en1.data(), sizeof n1);
    memcpy(&n2, en2.data(), sizeof n2);
    EXPECT_EQ(1u, n1.with_masks);
    EXPECT_EQ(41u, n1.erase_count);
    EXPECT_EQ(777u, n1.last_write);
    EXPECT_NE(0u, n1.pad_mask[2 * bank] & (1u << pad));  // masks as before the erase
    ASSERT_EQ(0, zmt_erase_note_parse(en2.data(), ZMT_NOTE_BYTES, ch->geom.num_erase_blocks, &leb, &why)) << why;
    EXPECT_EQ(0u, n2.with_masks);
    EXPECT_EQ(0u, n2.pad_mask[0]);
    ASSERT_EQ(0, zmt_eb_note_parse(ebn.data(), ZMT_NOTE_BYTES, ch->geom.num_erase_blocks, &leb, &why)) << why;
    EXPECT_EQ(VICTIM, leb);
    zmt_eb_note e;
    memcpy(&e, ebn.data(), sizeof e);
    EXPECT_EQ(42u, e.erase_count);  // the count the erase left, not raised again
    EXPECT_EQ(usable_before & ~(1u << pad), e.usable[2 * bank]);
}

TEST_F(Reclaim, AnLebTheMapTakesOutOfServiceIsRetired) {
    ch->geom.min_pads = ch->geom.total_pads;  // any retired chip takes the LEB out
    ch->leb_info[VICTIM].failed_pad[0] = 1;
    zmt_log_reclaim_eb(&log, VICTIM);
    EXPECT_EQ((u32)ZMT_LOG_SETUP, log.state.state);

    EXPECT_TRUE(victim_erased());
    EXPECT_EQ((u32)ZMT_LEB_FUNC_RETIRED, log.lebs[VICTIM].functional_state.state);
    EXPECT_EQ((u32)ZMT_LEB_STATE_RETIRED, zmt_leb_map_get_state(ch, VICTIM));
    EXPECT_EQ(0xFFFFu, log.free_head);
    EXPECT_EQ(0u, log.erased_blocks);
    // A retired LEB keeps its marks: 192 on the recorded pad in every plane,
    // one failure counted for each, and nothing on its neighbours.
    const u32 planes = ch->geom.planes ? ch->geom.planes : 1;
    for (u32 pl = 0; pl < planes; pl++) {
        EXPECT_EQ(192u, ch->leb_info[VICTIM].marks[chip(0, pl, 1)]) << pl;
        EXPECT_EQ(0u, ch->leb_info[VICTIM].marks[chip(0, pl, 2)]) << pl;
    }
    EXPECT_EQ(planes, (u32)ch->pad_errors[0][1]);
}

TEST_F(Reclaim, AnLebOutsideTheLogIsBrickedAndTheLogRuns) {
    log.first_leb = 5;  // the victim no longer belongs to the log's range
    zmt_log_reclaim_eb(&log, VICTIM);
    EXPECT_TRUE(vmk::log_contains("zmc9: unable to unlink LEB. leaving it in never-never land"));
    EXPECT_EQ((u32)ZMT_LEB_PROC_BRICK, log.lebs[VICTIM].process_state.state);
    EXPECT_EQ((u32)ZMT_LEB_FUNC_RETIRED, log.lebs[VICTIM].functional_state.state);
    EXPECT_FALSE(victim_erased());
    EXPECT_EQ((u32)ZMT_LOG_SETUP, log.state.state);
}

TEST_F(Reclaim, AnLebAlreadyErasedIsRefusedTheMoveAndTheLogFails) {
    ASSERT_TRUE(zmt_transition_state(&log.lebs[VICTIM].functional_state, ZMT_LEB_FUNC_ERASED, 0));
    zmt_log_reclaim_eb(&log, VICTIM);
    EXPECT_TRUE(vmk::log_contains("zmc9: invalid state transition from ERASED->ZMT_LEB_FUNC_ERASED"));
    EXPECT_EQ((u32)ZMT_LOG_UNRECOVERABLE_ERROR, log.state.state);
    EXPECT_EQ(7u, log.fail_reason);
    EXPECT_EQ(0xFFFFu, log.free_head);
}

} // namespace
