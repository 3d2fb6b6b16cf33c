// The card-model log of card_log.h made ready for the store's own writes:
// the log's state, its own store operations, an erase-block transition that
// hands out LEBs 10, 11, ... with an empty header area, LEB-map commits held
// (the map's copies are not under test), and on request the metadata block
// store, the validity bitmap and a forward map. Appends start in LEB 10 once
// append_point() ran.
#ifndef TESTS_SRC_KERNEL_STORE_CARD_STORE_LOG_H
#define TESTS_SRC_KERNEL_STORE_CARD_STORE_LOG_H

#include "src/kernel/store/card_log.h"

#include "channel/zmt_chan_log_ops.h"
#include "store/log/zmt_log_state.h"
#include "store/meta/zmt_mblk.h"
#include "store/meta/zmt_mdtree.h"
#include "store/meta/zmt_vbm.h"
#include "store/meta/zmt_vbm_rec.h"

namespace zmt_test {

inline u16 &card_store_next_leb() {
    static u16 n;
    return n;
}
inline int card_store_next_append_leb(zamtrel_channel *ch, void *arg) {
    auto *tr = static_cast<zmt_eb_transition *>(arg);
    u32 h = ch->eb_layout.leading_bytes;
    if (h > tr->header_capacity)
        return -EINVAL;
    *tr->leb = card_store_next_leb()++;
    std::memset(tr->header, 0, h);
    *tr->header_bytes = h;
    return 0;
}
inline const zmt_log_channel_ops card_store_ops = {nullptr, card_store_next_append_leb, nullptr, nullptr,
                                                   nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

inline u64 card_pos(u16 leb, u32 offset) { return (u64)offset | ((u64)leb << 32); }

class CardStoreLog : public CardLog {
protected:
    zmt_mdtree *map = nullptr;
    bool store = false;
    u32 first_append = 0;  // where appends start in LEB 10

    void SetUp() override {
        CardLog::SetUp();
        ch->log_ops = &card_store_ops;
        card_store_next_leb() = 10;
        ASSERT_EQ(0, zmt_leb_map_hold_commits(ch, 1));
        log.dev_name = "zmc9";
        log.ops = &zmt_log_own_store_ops;
        log.alloc_flag = 1;
        zamtrel_condvar_init(&log.leb_avail_cv, "zmt_leb_avail_cv");
        zamtrel_init_spin(&log.cachebits_lock, "cachebits");
        zmt_log_state_init(&log);
        log.free_head = log.free_tail = ZMT_NO_LEB;
        log.header_tag = ZMT_NO_LEB;
        for (u32 l = 0; l < log.chan_lebs; l++)
            log.lebs[l].eb_note_addr = ~0ull;
    }
    void TearDown() override {
        zmt_vbm_release_requests(&log);
        if (store) {
            zmt_mdtree_destroy(map);
            zmt_vbm_destroy(&log);
            zmt_mblk_log_teardown(&log);
            zmt_mblk_cache_cleanup();
        }
        zmt_log_state_destroy(&log);
        CardLog::TearDown();
    }

    // The metadata block store, the validity bitmap and a forward map.
    void with_store() {
        ASSERT_EQ(0, zmt_mblk_cache_init());
        ASSERT_EQ(0, zmt_mblk_log_init(&log));
        store = true;
        ASSERT_EQ(0, zmt_log_md_layout_init(&log.md_layout, &log, 0, (u16)log.chan_lebs));
        ASSERT_EQ(0, zmt_vbm_create(&log));
        ASSERT_EQ(0, zmt_mdtree_create(&map, &log, 1u << 20, 1u << 20));
        ASSERT_EQ(0, zmt_mdtree_format(map));
        log.mdtree = map;
    }
    // Erases LEB 10 and opens the append point there.
    void append_point() {
        ASSERT_EQ(0, zmt_erase_sync(ch, 10, nullptr, 0));
        zamtrel_ioctx *adv = brevon_request_get(ch, 1);
        adv->request->type = BREVON_REQ_ADVANCE_APPEND_POINT;
        adv->request->leb = ZMT_NO_LEB;
        ASSERT_EQ(0, zmt_request_issue_sync_cb(adv, nullptr, nullptr, nullptr));
        ASSERT_EQ(10u, ch->res.write_pos.leb);
        first_append = ch->res.write_pos.position;
    }
    // First bytes of page 0 of the LEB on bank 0, pad 0 are erased.
    bool erased(u16 leb) {
        u8 b[64];
        cs.slot->card->nand().read(0, 0, ch->geom.block_range_base + leb, 0, 0, b, sizeof b);
        for (u8 x : b)
            if (x != 0xFF)
                return false;
        return true;
    }
    u32 chip(u32 bank, u32 plane, u32 pad) const {
        return zmt_chip_index(bank, plane, pad, ch->geom.planes ? ch->geom.planes : 1, ch->geom.total_pads);
    }
};

}  // namespace zmt_test

#endif
