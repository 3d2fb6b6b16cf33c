// Reclaim of a groomed LEB on the small card model: the LEB is erased
// between its two erase notes, a bank's recorded failed pad is marked and
// retired in the LEB map, the EB note follows, and the LEB returns to the
// free pool; an LEB the map takes out of service is retired instead; an LEB
// outside the log is bricked; a state that refuses the move fails the log.
#include <gtest/gtest.h>

#include "store/log/zmt_eb_note.h"
#include "store/log/zmt_log_note_write.h"
#include "store/log/zmt_log_reclaim.h"
#include "store/log/zmt_eb_header.h"
#include "store/meta/zmt_vbm_rec.h"
#include "store/scan/zmt_eb_scan.h"
#include "channel/zmt_whitening.h"
#include "src/kernel/store/card_store_log.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace {

using namespace zmt_test;

constexpr u16 VICTIM = 3;

struct Reclaim : CardStoreLog {
    void SetUp() override {
        CardStoreLog::SetUp();
        chain({3, 4});
        // The victim holds data; the notes go to LEB 10.
        ASSERT_EQ(0, zmt_erase_sync(ch, VICTIM, nullptr, 0));
        std::vector<u8> page(zmt_page_capacity(ch, VICTIM, 0), 0x5A);
        ASSERT_EQ(0, zmt_page_program_sync(ch, card_pos(VICTIM, 0), page.data(), (u32)page.size(), nullptr));
        ASSERT_FALSE(victim_erased());
        append_point();
        ch->leb_info[VICTIM].erase_count = 41;
        ch->leb_info[VICTIM].last_write_time = 777;
        ch->leb_info[VICTIM].index_list_packets = 12;
    }
    bool victim_erased() { return erased(VICTIM); }
    // The notes appended to LEB 10 in order: a flushed note closes the open
    // page, then the LEB is read raw and every system packet taken.
    std::vector<std::vector<u8>> notes() {
        u8 stamp[8] = {0x88};
        EXPECT_EQ(0, zmt_append_note_sync(&log, stamp, sizeof stamp, ZMT_APPEND_FLUSH, nullptr, nullptr, nullptr));
        u32 two_pages = 2 * zmt_page_capacity(ch, 10, (u16)page_of(10, first_append));
        std::vector<u8> raw(std::min(leb_bytes(10) - first_append, two_pages));
        EXPECT_EQ(0, zmt_read_raw_sync(ch, card_pos(10, first_append), raw.data(), (u32)raw.size(), 0));
        std::vector<std::vector<u8>> out;
        for (size_t o = 0; o + ZMT_NOTE_BYTES <= raw.size(); o += 8)
            if (raw[o] == ZMT_OP_SYSTEM) {
                out.emplace_back(raw.begin() + o, raw.begin() + o + ZMT_NOTE_BYTES);
                o += ZMT_NOTE_BYTES - 8;
            }
        return out;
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

// A data pad whose erase fails keeps what it held: it leaves the LEB in
// the LEB map, so that the LEB's header reads erased (an attach after a
// power cut would refuse an unreadable one) and nothing is programmed over
// its unerased cells; an LEB the map cannot keep without it is retired.
struct ReclaimEraseFails : Reclaim {
    u32 pad = 0, usable_before = 0;
    void reclaim_with_failing_pad() {
        pad = zmt_leb_map_parity_pad(ch, VICTIM, 0) == 2 ? 3 : 2;
        usable_before = zmt_leb_map_get_record(ch, VICTIM)->usable_mask[0];
        ASSERT_TRUE(usable_before & (1u << pad));
        cs.slot->card->faults().set_erase_fail(0, pad, true);
        zmt_log_reclaim_eb(&log, VICTIM);
        cs.slot->card->faults().set_erase_fail(0, pad, false);
        EXPECT_EQ((u32)ZMT_LOG_SETUP, log.state.state) << ::testing::PrintToString(vmk::log_lines());
    }
};

TEST_F(ReclaimEraseFails, ThePadLeavesTheLebAndItsHeaderReadsErased) {
    ASSERT_NO_FATAL_FAILURE(reclaim_with_failing_pad());
    EXPECT_EQ((u32)ZMT_LEB_FUNC_ERASED, log.lebs[VICTIM].functional_state.state);
    EXPECT_EQ(VICTIM, log.free_head);
    EXPECT_EQ(usable_before & ~(1u << pad), zmt_leb_map_get_record(ch, VICTIM)->usable_mask[0]);
    std::vector<u8> area(zmt_eb_header_read_bytes(ch));
    zmt_eb_header *h = nullptr;
    ASSERT_EQ(0, zmt_read_eb_header_area(ch, area.data(), VICTIM, &h, 0));
    EXPECT_EQ((u32)ZMT_OP_ERASED, (u32)h->opcode);
}

// After a power cycle an erased LEB is read with every pad until its
// header names its pads. On an LEB that lost a pad before (an even number
// of data pads left, whose parity cannot rebuild a pad as erased), the pad
// that failed the erase then fails the header read, and an attach took the
// LEB for a second corrupt one and refused. The header scan reads it with
// the pads the map leaves it, and it reads erased.
TEST_F(ReclaimEraseFails, TheHeaderScanAfterAPowerCycleTakesTheLebAsErased) {
    ch->leb_info[VICTIM].failed_pad[0] = 7;  // the first reclaim retires pad 7
    zmt_log_reclaim_eb(&log, VICTIM);
    ASSERT_TRUE(zmt_transition_state(&log.lebs[VICTIM].functional_state, ZMT_LEB_FUNC_CLOSED, 0));
    std::vector<u8> page(zmt_page_capacity(ch, VICTIM, 0), 0x5A);
    ASSERT_EQ(0, zmt_page_program_sync(ch, card_pos(VICTIM, 0), page.data(), (u32)page.size(), nullptr));
    ASSERT_NO_FATAL_FAILURE(reclaim_with_failing_pad());
    // As a power-on finds the LEB: the LEB map's copy gives it the seed
    // and the pads it had when it last held data.
    zmt_leb_set_whitening(ch, VICTIM, 0x1234, 2);
    zmt_leb_map_record *rec = zmt_leb_map_get_record(ch, VICTIM);
    const u32 planes = ch->geom.planes ? ch->geom.planes : 1;
    for (u32 pl = 0; pl < planes; pl++)
        rec->pad_mask[pl] = usable_before;
    zmt_leb_map_recompute_bank(ch, 0, VICTIM);
    zmt_leb_capacity_invalidate(ch, VICTIM);

    zmt_log_info info[4] = {};
    EXPECT_EQ(0, zmt_read_eb_headers(ch, log.lebs, info, 4, 0)) << ::testing::PrintToString(vmk::log_lines());
    EXPECT_EQ(0u, info[0].corrupt_headers);
    EXPECT_EQ((u32)ZMT_LEB_FUNC_ERASED, log.lebs[VICTIM].functional_state.state);
    EXPECT_EQ(rec->usable_mask[0], rec->pad_mask[0]) << "the LEB keeps the pads the map leaves it";
}

// The same LEB, erased whole, after a power cycle with one of its pads
// reading beyond the code: parity cannot rebuild that pad as erased either,
// and the header scan tells the LEB erased as the log reader tells an
// erased page (every byte that is not 0xFF on the failing pad).
TEST_F(ReclaimEraseFails, TheHeaderScanTakesAnErasedLebWithAPadBeyondTheCodeAsErased) {
    ch->leb_info[VICTIM].failed_pad[0] = 7;  // the reclaim retires pad 7
    zmt_log_reclaim_eb(&log, VICTIM);
    ASSERT_EQ((u32)ZMT_LEB_FUNC_ERASED, log.lebs[VICTIM].functional_state.state);
    zmt_leb_set_whitening(ch, VICTIM, 0x1234, 2);
    const u32 bad = zmt_leb_map_parity_pad(ch, VICTIM, 0) == 2 ? 3 : 2;
    cs.slot->card->faults().set_read_bit_errors(0, bad, 50);

    zmt_log_info info[4] = {};
    EXPECT_EQ(0, zmt_read_eb_headers(ch, log.lebs, info, 4, 0)) << ::testing::PrintToString(vmk::log_lines());
    cs.slot->card->faults().set_read_bit_errors(0, bad, 0);
    EXPECT_EQ(0u, info[0].corrupt_headers);
    EXPECT_EQ((u32)ZMT_LEB_FUNC_ERASED, log.lebs[VICTIM].functional_state.state);
}

TEST_F(ReclaimEraseFails, AnLebThatCannotLoseThePadIsRetired) {
    ch->geom.min_pads = ch->geom.total_pads;  // any retired chip takes the LEB out
    ASSERT_NO_FATAL_FAILURE(reclaim_with_failing_pad());
    EXPECT_EQ((u32)ZMT_LEB_FUNC_RETIRED, log.lebs[VICTIM].functional_state.state);
    EXPECT_EQ((u32)ZMT_LEB_STATE_RETIRED, zmt_leb_map_get_state(ch, VICTIM));
    EXPECT_EQ(0xFFFFu, log.free_head);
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

namespace {

// A record write of the victim still in flight holds the erase back until it
// completed; the victim's record leaves the forward map.
TEST_F(Reclaim, AnLebWithARecordWriteInFlightIsErasedOnlyAfterIt) {
    with_store();
    log.vbm_keep = 1;
    zmt_vbm_init(&log);
    ASSERT_EQ(0, zmt_vbm_start(&log));
    u64 net = 0;
    const u64 rec = ZMT_SYS_LBA_VBM + (u64)VICTIM * log.md_layout.vbm_lbas_per_leb;
    ASSERT_EQ(0, zmt_mdtree_add(map, rec, log.md_layout.vbm_lbas_per_leb - 1, 16 + 4ull * log.addr_stride,
                                &net, nullptr));
    log.lebs[VICTIM].vbm_rec_leb = 4;
    __atomic_store_n(&log.lebs[VICTIM].vbm_pending, 1u, __ATOMIC_SEQ_CST);
    const u32 append_before = ch->res.write_pos.position;

    std::thread groomer([&] { zmt_log_reclaim_eb(&log, VICTIM); });
    // The victim leaves the record queue first, then waits for its write.
    while (__atomic_load_n(&log.lebs[VICTIM].vbm_link.next, __ATOMIC_SEQ_CST) != nullptr)
        std::this_thread::yield();
    EXPECT_FALSE(victim_erased());
    EXPECT_EQ(append_before, ch->res.write_pos.position);  // no erase note yet
    EXPECT_EQ(0xFFFFu, log.header_tag);
    __atomic_store_n(&log.lebs[VICTIM].vbm_pending, 0u, __ATOMIC_SEQ_CST);
    groomer.join();

    EXPECT_EQ((u32)ZMT_LOG_SETUP, log.state.state) << ::testing::PrintToString(vmk::log_lines());
    EXPECT_TRUE(victim_erased());
    EXPECT_EQ(VICTIM, log.free_head);
    EXPECT_EQ(0xFFFFu, log.lebs[VICTIM].vbm_rec_leb);
    struct Seen {
        int n = 0;
        static int on(u64, u64, void *c, u64, lrbtree_run *) {
            static_cast<Seen *>(c)->n++;
            return 0;
        }
    } seen;
    static const zmt_mdtree_range_ops ops = {Seen::on, zmt_mdtree_skip_empty, nullptr};
    ASSERT_EQ(0, zmt_mdtree_enumerate(map, rec, log.md_layout.vbm_lbas_per_leb - 1, &ops, &seen, 0));
    EXPECT_EQ(0, seen.n);
}

} // namespace
