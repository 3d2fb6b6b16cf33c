// The erase-block transition of the log (slot 1 of its channel ops).
#include "store/log/zmt_log_append.h"

#include <errno.h>

#include "kzmt_lock.h"
#include "kzmt_log.h"
#include "kzmt_mem.h"
#include "kzmt_time.h"
#include "channel/lebmap/zmt_lebmap.h"
#include "channel/zmt_channel.h"
#include "channel/zmt_equalization.h"
#include "channel/zmt_leb_info.h"
#include "channel/zmt_req_engine.h"
#include "store/log/zmt_eb_header.h"
#include "store/log/zmt_log.h"
#include "store/log/zmt_log_leb.h"
#include "store/log/zmt_log_pool.h"
#include "store/meta/zmt_vbm_rec.h"
#include "store/zmt_store_nv_ops.h"

namespace {

zmt_leb_info *info_of(zamtrel_channel *ch, u16 leb) {
    return ch->leb_info && leb < ch->leb_info_count ? &ch->leb_info[leb] : nullptr;
}

// Pool lock held: closes the old append LEB and opens the new one behind it.
// 0 or -EIO with nothing linked.
int link_append_leb(zmt_log *log, u16 old, u16 leb) {
    const char *dev = zmt_log_device_name(log);
    if (old != 0xFFFF) {
        zmt_log_leb *o = &log->lebs[old];
        o->peak_valid_packets = o->valid_packets;
        if (!zmt_leb_func_transition(old, log, ZMT_LEB_FUNC_CLOSED, 1, ZMT_LEB_FUNC_WRITING) &&
            o->process_state.state != ZMT_LEB_PROC_GROOM) {
            kzmt_print(KZMT_ERR "%s: Unable to transition old append EB (%d) to closed state from "
                                "state %s\n",
                       dev, old, zmt_leb_func_name(o->functional_state.state));
            return -EIO;
        }
    }
    zmt_log_leb *n = &log->lebs[leb];
    if (!zmt_leb_func_transition(leb, log, ZMT_LEB_FUNC_WRITING, 1, ZMT_LEB_FUNC_ERASED)) {
        kzmt_print(KZMT_ERR "%s: Unable to transition new EB (%d) to appending state from state "
                            "%s\n",
                   dev, leb, zmt_leb_func_name(n->functional_state.state));
        return -EIO;
    }
    n->prev = old;
    n->next = 0xFFFF;
    if (old != 0xFFFF) {
        log->lebs[old].next = leb;
        n->sequence = log->lebs[old].sequence + 64;
    } else {
        // A log without an append LEB starts its used chain here.
        n->sequence = 64;
        if (log->oldest_leb == 0xFFFF)
            log->oldest_leb = leb;
    }
    n->format_sequence = log->format_sequence;
    n->format_version = ZMT_EB_HEADER_VERSION;
    log->used_count++;
    log->used_packets += zmt_log_eb_data_packets(log, leb);
    log->append_leb = leb;
    zmt_vbm_leb_link(log, leb);
    zmt_log_check_reserve(log);
    return 0;
}

}  // namespace

int zmt_log_build_eb_header(zmt_log *log, u8 *buf, u32 buf_bytes, u16 leb, u64 sequence) {
    zamtrel_channel *ch = log->channel;
    u32 H = log->eb_layout.leading_bytes;
    u32 chunk = ch ? ch->geom.ecc_chunk_size : 0;
    if (!ch || !ch->lebmap || leb >= ch->lebmap->leb_count || buf_bytes < H || !chunk)
        return -EINVAL;
    zmt_leb_info *info = info_of(ch, leb);
    u32 ec = info ? info->erase_count : 0;
    // Wear test: an LEB at the board's erase-count threshold gets its
    // reserved footer pages taken out from now on.
    bool reached = ch->erase_count_threshold && ec != ~0u && ec >= ch->erase_count_threshold;
    bool worn = reached;
    if (info) {
        u32 was = reached ? __atomic_fetch_or(&info->flags, ZMT_LEB_INFO_FOOTER_RESERVED, __ATOMIC_SEQ_CST)
                          : __atomic_fetch_and(&info->flags, ~(u32)ZMT_LEB_INFO_FOOTER_RESERVED,
                                               __ATOMIC_SEQ_CST);
        worn = worn || (was & ZMT_LEB_INFO_FOOTER_RESERVED);
        zmt_leb_capacity_invalidate(ch, leb);
    }
    u32 open_time = (u32)kzmt_get_seconds();
    zmt_eb_header_fields f = {};
    f.leb = leb;
    f.header_bytes = H;
    f.erase_count = ec;
    f.worn = worn ? 1 : 0;
    f.open_time = open_time;
    f.header_tag = log->header_tag;
    f.pad_mask = ch->lebmap->rec[leb].pad_mask;
    f.sequence = sequence;
    f.info = &log->info;
    f.trailer_bytes = log->eb_layout.trailing_bytes;
    int rc = zmt_build_eb_header(buf, H, chunk, &f);
    if (rc)
        return rc;
    // The header proper names the log's sector size (the format geometry may
    // leave it 0 for the channel's default).
    zmt_eb_header *h = reinterpret_cast<zmt_eb_header *>(buf + chunk);
    h->sector_size = log->eb_layout.packet_bytes;
    // The device's usage history goes to the media in every new header.
    zmt_store_nv_fill_header(ch, buf + chunk, 0, 0);
    rc = zmt_leb_map_build_append_header(ch, buf, leb);
    if (rc)
        return rc;
    // The MAC header may leave out pads whose programs failed: the EB header
    // names the pads the LEB is written with.
    kzmt_memcpy(h->pad_mask, ch->lebmap->rec[leb].pad_mask, sizeof(h->pad_mask));
    if (info)
        info->last_write_time = open_time;
    zmt_equalization_reset_leb(ch, leb);
    return 0;
}

int zmt_log_next_append_leb(zamtrel_channel *ch, void *transition) {
    zmt_eb_transition *tr = static_cast<zmt_eb_transition *>(transition);
    zmt_log *log = ch ? ch->log : nullptr;
    if (!log || !log->lebs || !tr || tr->header_capacity < log->eb_layout.leading_bytes)
        return -EINVAL;
    zamtrel_spin_lock(&log->pool_lock);
    u16 leb = zmt_log_alloc_erased_leb(log);
    if (leb == 0xFFFF) {
        zamtrel_spin_unlock(&log->pool_lock);
        kzmt_print(KZMT_ERR "%s: Unable to allocate erased EB\n", zmt_log_device_name(log));
        return -ENOSPC;
    }
    zmt_leb_map_set_up_banks_once(ch, leb);
    u16 old = log->append_leb;
    const u32 counted = zmt_log_eb_data_packets(log, leb);
    int rc = link_append_leb(log, old, leb);
    u64 sequence = log->lebs[leb].sequence;
    zamtrel_spin_unlock(&log->pool_lock);
    if (rc)
        return rc;
    rc = zmt_log_build_eb_header(log, static_cast<u8 *>(tr->header), tr->header_capacity, leb, sequence);
    if (rc)
        return rc;
    // The header may have left pads out of the LEB: the used packets count
    // what it holds.
    const u32 holds = zmt_log_eb_data_packets(log, leb);
    if (holds != counted) {
        zamtrel_spin_lock(&log->pool_lock);
        log->used_packets = log->used_packets + holds - counted;
        zamtrel_spin_unlock(&log->pool_lock);
    }
    *tr->leb = leb;
    *tr->header_bytes = log->eb_layout.leading_bytes;
    return 0;
}
