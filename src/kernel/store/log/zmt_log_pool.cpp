// The log's LEBs: range, per-LEB records and states, free pool by erase
// count, allocation of the next append LEB's candidate and the reserve check.
#include "store/log/zmt_log_pool.h"

#include <errno.h>
#include <stdarg.h>

#include "kzmt_log.h"
#include "kzmt_mem.h"
#include "channel/lebmap/zmt_lebmap.h"
#include "channel/zmt_channel.h"
#include "channel/zmt_leb_info.h"
#include "channel/zmt_req_engine.h"
#include "store/log/zmt_log.h"
#include "store/log/zmt_log_state.h"
#include "store/zmt_store_upper_ops.h"
#include "store/log/zmt_log_leb.h"
#include "store/meta/zmt_mblk.h"

namespace {

const char *const kFuncNames[] = {"INVALID", "UNKNOWN", "ERASED", "WRITING", "CLOSED",
                                  "CORRUPT", "RETIRED", "USELESS"};
const char *const kProcNames[] = {"INVALID",
                                  "NORMAL",
                                  "PENDING_NORMAL_SCAN",
                                  "PENDING_URGENT_SCAN",
                                  "SCAN",
                                  "PENDING_NORMAL_GROOM",
                                  "PENDING_URGENT_GROOM",
                                  "GROOM",
                                  "DATA_INTEGRITY_FAIL",
                                  "BRICK"};

u32 footer_mode(const zmt_log *log) {
    const zmt_chan_engine *e = zmt_engine(log->channel);
    return e ? e->footer_mode : 0;
}

u32 erase_count(const zmt_log *log, u16 leb) {
    const zamtrel_channel *ch = log->channel;
    return ch && ch->leb_info && leb < ch->leb_info_count ? ch->leb_info[leb].erase_count : ~0u;
}

void set_state(zmt_state_object *obj, u32 s) { zmt_transition_state(obj, s, 0); }

}  // namespace

const char *zmt_leb_func_name(u32 s) { return s < 8 ? kFuncNames[s] : kFuncNames[0]; }
const char *zmt_leb_proc_name(u32 s) { return s < 10 ? kProcNames[s] : kProcNames[0]; }

int zmt_log_leb_range(const char *dev, const char *name, zamtrel_channel *ch, u16 *first,
                      u16 *count) {
    u32 n = ch->geom.num_erase_blocks < 0xFFFFu ? ch->geom.num_erase_blocks : 0xFFFFu;
    u32 lo = 0xFFFF, hi = 0;
    for (u32 l = 0; l < n; l++)
        if (zmt_leb_map_is_in_service(ch, (u16)l)) {
            lo = l;
            break;
        }
    for (u32 l = n ? n - 1 : 0; l >= 1; l--)
        if (zmt_leb_map_is_in_service(ch, (u16)l)) {
            hi = l;
            break;
        }
    if (lo == 0xFFFF) {
        // first = 0xFFFF and last = 0 would make a count of 2 from LEB 0xFFFF.
        kzmt_print(KZMT_ERR "%s: no LEB of the channel is in service; log %s not set up\n", dev,
                   name);
        *first = 0xFFFF;
        *count = 0;
        return -ENODEV;
    }
    *first = (u16)lo;
    *count = (u16)(hi - lo + 1);
    return 0;
}

int zmt_log_lebs_create(zmt_log *log, u32 chan_lebs) {
    size_t bytes = (size_t)chan_lebs * sizeof(zmt_log_leb);
    zmt_log_leb *r = static_cast<zmt_log_leb *>(kzmt_vmalloc(bytes ? bytes : 1));
    if (!r)
        return -ENOMEM;
    kzmt_memset(r, 0, bytes);
    for (u32 i = 0; i < chan_lebs; i++) {
        zmt_state_object_init(&r[i].process_state, ZMT_LEB_PROC_NORMAL, "zmt_leb_process_state",
                              "zmt_leb_process_state");
        zmt_state_object_init(&r[i].functional_state, ZMT_LEB_FUNC_UNKNOWN,
                              "zmt_leb_functional_state", "zmt_leb_functional_state");
        zamtrel_init_spin(&r[i].bitmap_data_lock, "bitmap_data_lock");
        zamtrel_init_spin(&r[i].freeze_data_lock, "freeze_data_lock");
        r[i].next = r[i].prev = 0xFFFF;
        r[i].parked.next = r[i].parked.prev = &r[i].parked;
        r[i].eb_note_addr = ~0ull;
        r[i].vbm_rec_leb = 0xFFFF;
    }
    log->lebs = r;
    log->chan_lebs = chan_lebs;
    return 0;
}

void zmt_log_lebs_destroy(zmt_log *log) {
    if (!log->lebs)
        return;
    for (u32 i = 0; i < log->chan_lebs; i++) {
        zmt_log_leb *l = &log->lebs[i];
        zamtrel_destroy_spin(&l->bitmap_data_lock);
        zamtrel_destroy_spin(&l->freeze_data_lock);
        zamtrel_condvar_destroy(&l->process_state.cv);
        zamtrel_destroy_spin(&l->process_state.lock);
        zamtrel_condvar_destroy(&l->functional_state.cv);
        zamtrel_destroy_spin(&l->functional_state.lock);
    }
    kzmt_vfree(log->lebs, (size_t)log->chan_lebs * sizeof(zmt_log_leb));
    log->lebs = nullptr;
    log->chan_lebs = 0;
}

int zmt_leb_func_transition(u16 leb, zmt_log *log, u32 new_state, int n, ...) {
    va_list ap;
    va_start(ap, n);
    int r = zmt_transition_state_va(&log->lebs[leb].functional_state, nullptr, new_state, n, ap);
    va_end(ap);
    return r;
}

bool zmt_leb_seq_follows(zmt_log *log, u16 a, u16 b) {
    return log->lebs[b].sequence == log->lebs[a].sequence + 64;
}

int zmt_log_holds_older_than(zmt_log *log, u16 skip, u64 stamp) {
    int r = 0;
    zamtrel_spin_lock(&log->pool_lock);
    // The chain runs oldest first: its first LEB but skip is the oldest.
    u16 l = log->oldest_leb;
    if (l == skip && l < log->chan_lebs)
        l = log->lebs[l].next;
    if (l < log->chan_lebs) {
        const u64 opened = (log->lebs[l].sequence & 0xFFFFFFFFFFull) << 24;
        r = (s64)(opened - stamp) <= 0;
    }
    zamtrel_spin_unlock(&log->pool_lock);
    return r;
}

u32 zmt_log_eb_data_packets(zmt_log *log, u16 leb) {
    zamtrel_channel *ch = log->channel;
    if (!ch)
        return 0;
    const zmt_eb_layout &l = ch->eb_layout;
    u32 packet = l.packet_stride;
    u32 cap = zmt_leb_capacity(ch, leb);
    if (!packet || cap <= l.leading_bytes + l.trailing_bytes)
        return 0;
    u32 packets = (cap - l.leading_bytes - l.trailing_bytes) / packet;
    if (footer_mode(log) == 1 && l.packet_bytes) {
        u32 lists = (u32)(((u64)8 * packets + l.packet_bytes - 1) / l.packet_bytes);
        packets = lists < packets ? packets - lists : 0;
    }
    return packets;
}

u64 zmt_log_available_packets(zmt_log *log) {
    u64 a = log->used_packets + log->free_packets;
    u32 s = log->channel ? log->channel->eb_layout.packet_bytes : 0;
    if (footer_mode(log) == 1 && s > 8)
        a = a * s / (s - 8);
    return a;
}

u32 zmt_log_used_eb_count(zmt_log *log) { return log->used_count; }
u32 zmt_log_pooled_eb_count(zmt_log *log) { return log->used_count + log->free_count; }

void zmt_log_set_thresholds(zmt_log *log, u64 k, const u32 r[4], u32 chan_lebs) {
    u32 s = log->channel ? log->channel->eb_layout.packet_bytes : 0;
    if (footer_mode(log) == 1 && s)
        k += (k * 8 + s - 1) / s;
    u64 p3 = log->addr_stride > 4 ? (u64)log->addr_stride - 1 - 3 : 0;
    log->reduced_threshold = k * (10000 + r[0]) / 10000;
    log->readonly_threshold = k * (10000 + r[2]) / 10000;
    log->warn_threshold = (log->reduced_threshold * (10000 - r[1]) +
                           ((u64)chan_lebs * (10000 - r[3]) * p3 / 10000 - 2 * p3) * r[1]) /
                          10000;
}

u16 zmt_log_alloc_erased_leb(zmt_log *log) {
    if (!log->free_count)
        return 0xFFFF;
    u16 leb = log->free_head;
    zmt_log_leb *r = &log->lebs[leb];
    log->free_count--;
    log->free_packets -= zmt_log_eb_data_packets(log, leb);
    log->free_head = r->next;
    if (log->free_head != 0xFFFF)
        log->lebs[log->free_head].prev = 0xFFFF;
    else
        log->free_tail = 0xFFFF;
    r->next = r->prev = 0xFFFF;
    u32 st = r->functional_state.state;
    if (st != ZMT_LEB_FUNC_ERASED) {
        kzmt_print(KZMT_ERR "%s: EB %d in invalid state %s for append allocation\n",
                   zmt_log_device_name(log), leb, zmt_leb_func_name(st));
        set_state(&r->functional_state, ZMT_LEB_FUNC_USELESS);
        set_state(&r->process_state, ZMT_LEB_PROC_BRICK);
        return 0xFFFF;
    }
    return leb;
}

void zmt_log_free_leb(zmt_log *log, u16 leb) {
    zmt_log_leb *r = &log->lebs[leb];
    u32 ec = erase_count(log, leb);
    zamtrel_spin_lock(&log->pool_lock);
    log->free_count++;
    log->free_packets += zmt_log_eb_data_packets(log, leb);
    u16 at = log->free_head;
    while (at != 0xFFFF && erase_count(log, at) <= ec)
        at = log->lebs[at].next;
    if (at == 0xFFFF) {  // behind the tail
        r->prev = log->free_tail;
        r->next = 0xFFFF;
        if (log->free_tail != 0xFFFF)
            log->lebs[log->free_tail].next = leb;
        else
            log->free_head = leb;
        log->free_tail = leb;
    } else {  // before the first LEB with a larger count
        zmt_log_leb *n = &log->lebs[at];
        r->next = at;
        r->prev = n->prev;
        if (n->prev != 0xFFFF)
            log->lebs[n->prev].next = leb;
        else
            log->free_head = leb;
        n->prev = leb;
    }
    set_state(&r->process_state, ZMT_LEB_PROC_NORMAL);
    zamtrel_spin_unlock(&log->pool_lock);
    zamtrel_condvar_broadcast(&log->leb_avail_cv);
}

int zmt_link_erased_lebs(zmt_log *log) {
    for (u32 l = log->first_leb; l < (u32)log->first_leb + log->leb_count; l++)
        if (log->lebs[l].functional_state.state == ZMT_LEB_FUNC_ERASED)
            zmt_log_free_leb(log, (u16)l);
    return 0;
}

static void check_wear_reserve(zmt_log *log) {
    u64 a = zmt_log_available_packets(log);
    if (a < log->readonly_threshold) {
        zmt_log_op_set_write_mode(log->channel, 1, ZMT_LOG_WRITE_MODE_RESERVE);
    } else if (a < log->reduced_threshold) {
        zmt_log_op_set_write_mode(log->channel, 0, ZMT_LOG_WRITE_MODE_RESERVE);
    } else if (a < log->warn_threshold && !log->wear_warning) {
        kzmt_print(KZMT_INFO "%s: WARNING: The Vexmar is close to wearing out - reduced-write mode "
                             "is triggered when reserve is depleted.  Formatting to a smaller size "
                             "will free up reserve.\n",
                   zmt_log_device_name(log));
        log->wear_warning = 1;
    }
}

u64 zmt_log_runway(const zmt_log *log) { return zmt_log_mblk_packets(log) + 5ull * log->packets_per_leb; }

void zmt_log_check_reserve(zmt_log *log) {
    if (!log->cache_format)
        check_wear_reserve(log);
    zmt_store_up_gc_note_free_space(log, log->free_packets);
    // At the runway the client holds its writes back until the groomer has
    // freed space again; it is told once on each change.
    const zmt_log_client_ops *ops = log->client_ops;
    if (log->free_packets <= zmt_log_runway(log)) {
        const u32 was = __atomic_fetch_or(&log->flags, (u32)ZMT_LOG_FLAG_SPACE_SHORT, __ATOMIC_SEQ_CST);
        if (!(was & ZMT_LOG_FLAG_SPACE_SHORT) && ops && ops->space_short)
            ops->space_short(log);
    } else {
        const u32 was = __atomic_fetch_and(&log->flags, ~(u32)ZMT_LOG_FLAG_SPACE_SHORT, __ATOMIC_SEQ_CST);
        if ((was & ZMT_LOG_FLAG_SPACE_SHORT) && ops && ops->space_available)
            ops->space_available(log);
    }
}

