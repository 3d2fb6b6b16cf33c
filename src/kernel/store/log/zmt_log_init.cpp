// Set-up and teardown of the log object, and its attach steps.
#include "store/log/zmt_log_init.h"

#include <errno.h>

#include "kscatter.h"
#include "kzmt_log.h"
#include "kzmt_mem.h"
#include "channel/lebmap/zmt_lebmap.h"
#include "channel/zmt_channel.h"
#include "channel/zmt_req_engine.h"
#include "store/log/zmt_atomic_ioctx.h"
#include "store/log/zmt_atomic_note.h"
#include "store/log/zmt_eb_header.h"
#include "store/log/zmt_log.h"
#include "store/log/zmt_log_leb.h"
#include "store/log/zmt_log_pool.h"
#include "store/log/zmt_log_relink.h"
#include "store/log/zmt_log_state.h"
#include "store/meta/zmt_cachebits.h"
#include "store/meta/zmt_vbm.h"
#include "store/meta/zmt_vbm_rec.h"

namespace {

u32 div_up(u32 a, u32 b) { return b ? (a + b - 1) / b : 0; }

}  // namespace

u32 zmt_log_header_bytes(u32 chunk) { return chunk + chunk * div_up(ZMT_EB_HEADER_BYTES, chunk); }

u32 zmt_log_trailer_bytes(u32 packet) { return packet * div_up(ZMT_EB_FOOTER_BYTES, packet); }

int zmt_log_init(zmt_log *log, const char *name, zamtrel_channel *ch, zmt_log_leb *records,
                 const zmt_log_info *info) {
    const char *dev = log->dev_name ? log->dev_name : zmt_chan_name(ch);
    u16 first = 0xFFFF, count = 0;
    int rc = zmt_log_leb_range(dev, name, ch, &first, &count);
    if (rc)
        return rc;
    u32 last = (u32)first + count - 1;

    // Keep what the caller set up for the log, start everything else at zero.
    u8 prealloc = log->prealloc;
    zmt_memstat *memstat = log->memstat;
    u32 chan_lebs = log->lebs == records ? log->chan_lebs : ch->geom.num_erase_blocks;
    kzmt_memset(log, 0, sizeof(*log));
    log->dev_name = dev;
    log->prealloc = prealloc;
    log->memstat = memstat;
    for (u32 i = 0; name && name[i] && i < sizeof(log->name) - 1; i++)
        log->name[i] = name[i];
    if (info)
        log->info = *info;
    log->cache_format = log->info.cache_format;
    log->format_sequence = log->info.format_sequence;
    log->vbm_keep = log->info.persistent_trim;
    log->vbm_atomic = log->info.atomic_writes;

    zamtrel_init_spin(&log->pool_lock, "zmt_leb");
    zamtrel_condvar_init(&log->leb_avail_cv, "zmt_leb_avail_cv");
    zamtrel_init_spin(&log->eb_maint_lock, "zmt_eb_maintainence");
    zamtrel_init_spin(&log->cachebits_lock, "cachebits");
    zmt_log_state_init(log);
    zmt_inflight_init(&log->inflight);
    log->init_done = 1;
    log->ops = &zmt_log_own_store_ops;
    log->owner = log;
    zmt_log_bind_channel(log, ch, &zmt_log_channel_table);
    // The channel keeps index lists as the log's fast-rescan level asks.
    if (zmt_chan_engine *e = zmt_engine(ch))
        e->footer_mode = log->info.fast_rescan;

    // EB layout: a MAC-header chunk and the EB header area ahead of the
    // packets, the LEB's packet index behind them.
    u32 S = log->info.sector_size ? log->info.sector_size : ch->geom.default_sector_size;
    u32 overhead = zmt_packet_overhead(&ch->geom);
    u32 packet = S + overhead;
    u32 H = zmt_log_header_bytes(ch->geom.ecc_chunk_size);
    u32 T = zmt_log_trailer_bytes(packet);
    log->eb_layout = {H, T, S, packet};
    log->md_eb_layout = {H, T, ZMT_MBLK_PAGE, overhead + ZMT_MBLK_PAGE};
    zmt_set_eb_layout(ch, &log->eb_layout);
    log->sector_size = S;

    u32 data = ch->geom.leb_data_bytes;
    u32 P = data > H + T && packet ? (data - H - T) / packet : 0;
    log->packets_per_leb = P;
    log->addr_stride = P + 1;
    log->alloc_flag = 1;
    log->last_addr = 16 + (u64)(P + 1) * last + P - 1;

    log->lebs = records;
    log->chan_lebs = records ? chan_lebs : 0;
    log->first_leb = first;
    log->leb_count = count;
    log->oldest_leb = log->append_leb = 0xFFFF;
    log->free_head = log->free_tail = 0xFFFF;
    log->header_tag = 0xFFFF;
    zmt_log_set_thresholds(log, log->info.capacity, ch->reserve_figures, ch->geom.num_erase_blocks);
    zmt_vbm_init(log);  // an empty record queue: transitions may queue LEBs
    kzmt_print(KZMT_INFO "%s: setting channel range %s to [%u .. %u]\n", dev, log->name,
               (unsigned)first, (unsigned)last);

    rc = zmt_mblk_log_init(log);
    if (!rc)
        rc = kzmt_sgl_alloc_nvec(ch->pdev, -1, &log->scratch_sgl, ch->geom.page_size / 4096 + 2);
    if (!rc) {
        log->scratch_bytes = ch->geom.page_size ? ch->geom.page_size : 4096;
        log->scratch = static_cast<u8 *>(kzmt_malloc(log->scratch_bytes));
        if (!log->scratch)
            rc = -ENOMEM;
    }
    if (!rc)
        rc = zmt_log_md_layout_init(&log->md_layout, log, first, count);
    if (!rc && log->info.atomic_writes)
        rc = zmt_atomic_ioctx_pool_create(log);
    if (rc)
        zmt_log_teardown(log);
    return rc;
}

int zmt_log_teardown(zmt_log *log) {
    zamtrel_channel *ch = log->channel;
    // Metadata block writes still in flight read the blocks' pages and,
    // completing, touch the log and the channel's request pool.
    zmt_log_md_writes_wait(log);
    zmt_atomic_ioctx_pool_destroy(log);
    zmt_atomic_discard_note_free(log);
    zmt_vbm_release_requests(log);
    if (ch) {
        // No append point survives the log.
        zmt_request_position prev{};
        zmt_set_append_point_sync(ch, (u64)0xFFFF << 32, &prev);
        // From here on the log's parts go away: the channel's worker must
        // neither be inside the log's table nor enter it again.
        if (ch->log == log)
            zmt_log_ops_unhook(ch);
    }
    kzmt_sgl_destroy(log->scratch_sgl);
    log->scratch_sgl = nullptr;
    if (log->scratch)
        kzmt_free(log->scratch, log->scratch_bytes);
    log->scratch = nullptr;
    log->client = nullptr;
    log->client_ops = nullptr;
    if (log->cache_format)
        zmt_cachebits_log_teardown(log);
    if (log->vbm)
        zmt_vbm_destroy(log);
    if (ch) {
        if (ch->log == log) {
            ch->log = nullptr;
            ch->log_ops = nullptr;
        }
        log->channel = nullptr;
    }
    if (log->init_done) {
        zamtrel_destroy_spin(&log->cachebits_lock);
        zamtrel_destroy_spin(&log->eb_maint_lock);
        zamtrel_condvar_destroy(&log->leb_avail_cv);
        zamtrel_destroy_spin(&log->pool_lock);
        zmt_log_state_destroy(log);
        zmt_inflight_destroy(&log->inflight);
        log->init_done = 0;
    }
    zmt_mblk_log_teardown(log);
    return 0;
}

int zmt_log_set_recovered_append_point(zmt_log *log, u64 addr) {
    zamtrel_channel *ch = log->channel;
    zmt_request_position prev = {0, 0xFFFF, 0};
    // The scan has read the log back from the media: data an earlier write
    // stream lost is not in it, and the new stream starts behind it.
    zmt_flush_forget_lost_data(ch);
    int rc = zmt_set_append_point_sync(ch, addr, &prev);
    if (rc)
        return rc;
    u16 leb = (u16)(addr >> 32);
    // The previous LEB comes from the channel: used only inside the records.
    if (prev.leb != leb && prev.leb != 0xFFFF && prev.leb < log->chan_lebs &&
        !zmt_leb_func_transition(prev.leb, log, ZMT_LEB_FUNC_CLOSED, 1, ZMT_LEB_FUNC_WRITING)) {
        zmt_log_fail(log, ZMT_LOG_FAIL_APPEND_POINT, prev.leb, leb);
        return -EIO;
    }
    if (leb == 0xFFFF)
        return 0;
    if (leb >= log->chan_lebs ||
        !zmt_leb_func_transition(leb, log, ZMT_LEB_FUNC_WRITING, 2, ZMT_LEB_FUNC_CLOSED,
                                 ZMT_LEB_FUNC_WRITING)) {
        zmt_log_fail(log, ZMT_LOG_FAIL_APPEND_POINT, prev.leb, leb);
        return -EIO;
    }
    return 0;
}

u64 zmt_format_max_sectors(zamtrel_channel *ch, u32 sector_size) {
    u32 S = sector_size ? sector_size : ch->geom.default_sector_size;
    u32 packet = S + zmt_packet_overhead(&ch->geom);
    u32 H = zmt_log_header_bytes(ch->geom.ecc_chunk_size);
    u32 T = zmt_log_trailer_bytes(packet);
    u32 n = ch->geom.num_erase_blocks < 0xFFFFu ? ch->geom.num_erase_blocks : 0xFFFFu;
    u64 sum = 0;
    for (u32 l = 0; l < n && packet; l++) {
        if (!zmt_leb_map_is_in_service(ch, (u16)l))
            continue;
        u32 cap = zmt_leb_capacity(ch, (u16)l);
        if (cap > H + T)
            sum += (cap - H - T) / packet;
    }
    return sum;
}

int zmt_log_attach_relink(zmt_log *log) {
    if (!zmt_transition_state(&log->state, ZMT_LOG_READING_EBS, 1, ZMT_LOG_SETUP))
        return -EINVAL;
    int rc = zmt_relink_leb_headers(log, 0);
    if (rc < 0) {
        kzmt_print(KZMT_ERR "%s: Failed attach for %s due to zmt_relink_leb_headers\n",
                   zmt_log_device_name(log), log->name);
        return rc;
    }
    if (!zmt_transition_state(&log->state, ZMT_LOG_LINKING_EBS, 1, ZMT_LOG_READING_EBS))
        return -EINVAL;
    return 0;
}

int zmt_log_attach_erased_lebs(zmt_log *log) {
    int rc = zmt_link_erased_lebs(log);
    if (rc < 0) {
        kzmt_print(KZMT_ERR "%s: Failed attach for %s due to zmt_link_erased_lebs\n",
                   zmt_log_device_name(log), log->name);
        return rc;
    }
    zamtrel_spin_lock(&log->pool_lock);
    zmt_log_check_reserve(log);
    zamtrel_spin_unlock(&log->pool_lock);
    return rc;
}

void zmt_log_eb_counts(zmt_log *log, u32 *usable, u32 *pooled, u32 *used) {
    u32 n = 0;
    for (u32 l = log->first_leb; log->lebs && l < (u32)log->first_leb + log->leb_count; l++) {
        u32 s = log->lebs[l].functional_state.state;
        if (s != ZMT_LEB_FUNC_RETIRED && s != ZMT_LEB_FUNC_USELESS)
            n++;
    }
    if (usable)
        *usable = n;
    if (pooled)
        *pooled = zmt_log_pooled_eb_count(log);
    if (used)
        *used = zmt_log_used_eb_count(log);
}
