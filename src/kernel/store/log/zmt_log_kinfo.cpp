// The log's info directory.
#include "store/log/zmt_log_kinfo.h"

#include <errno.h>
#include <stddef.h>

#include "kzmt_info.h"
#include "kzmt_lock.h"
#include "kzmt_mem.h"
#include "channel/zmt_channel.h"
#include "channel/zmt_req_engine.h"
#include "store/log/zmt_log.h"
#include "store/log/zmt_log_pool.h"

namespace {

typedef unsigned long ul;

// Items of the LEB tables: the LEB plus this, so that no item is null.
enum { LEB_ITEM_BASE = 1000 };

struct zmt_log *log_of(void *context) { return ((struct zmt_log_kinfo *)context)->log; }

int print_used(void *context, u32, struct kzmt_info_data *dh)
{
    kzmt_info_printf(dh, "%d\n", (int)zmt_log_used_eb_count(log_of(context)));
    return 0;
}

int print_free(void *context, u32, struct kzmt_info_data *dh)
{
    kzmt_info_printf(dh, "%d\n", (int)log_of(context)->free_count);
    return 0;
}

int print_total(void *context, u32, struct kzmt_info_data *dh)
{
    kzmt_info_printf(dh, "%d\n", (int)zmt_log_pooled_eb_count(log_of(context)));
    return 0;
}

bool has_record(const struct zmt_log *log, u32 leb) { return log->lebs && leb < log->chan_lebs; }

// The peak valid count raised to the valid count: the peak.
u32 raise_peak(struct zmt_log_leb *r)
{
    u32 w = r->valid_packets;
    if (r->peak_valid_packets < w)
        r->peak_valid_packets = w;
    return r->peak_valid_packets;
}

u32 packet_size(const struct zmt_log *log) { return log->eb_layout.packet_stride; }

// Whole packets between the log's header bytes and the LEB's packet-area end.
u32 usable_packets(struct zmt_log *log, u16 leb)
{
    u32 p = packet_size(log);
    u32 end = log->channel ? zmt_leb_packet_end(log->channel, leb) : 0;
    u32 h = log->eb_layout.leading_bytes;
    return p && end > h ? (end - h) / p : 0;
}

int print_stats(void *context, u32, struct kzmt_info_data *dh)
{
    struct zmt_log *log = log_of(context);
    struct zamtrel_channel *ch = log->channel;
    u64 p = packet_size(log);
    u64 s0 = 0, s1 = 0, v = 0;
    u32 lists_bytes = log->eb_layout.packet_bytes;
    bool lists = ch && ch->format_type == 1 && lists_bytes;
    for (u32 l = log->md_layout.first_leb; l < (u32)log->md_layout.first_leb + log->md_layout.leb_count; l++) {
        if (!has_record(log, l))
            break;
        struct zmt_log_leb *r = &log->lebs[l];
        s1 += raise_peak(r);
        s0 += r->valid_packets;
        if (lists)
            v += ((u64)8 * usable_packets(log, (u16)l) + lists_bytes - 1) / lists_bytes;
    }
    u64 q = ch ? ch->geom.num_erase_blocks : 0;
    u64 b = ch ? ch->geom.leb_data_bytes : 0;
    if (p)
        v += (u64)(log->eb_layout.leading_bytes + log->eb_layout.trailing_bytes) * q / p;
    u64 u = log->used_packets, f = log->free_packets;
    u64 append_room = 0;
    u16 a = log->append_leb;
    if (a != ZMT_NO_LEB && has_record(log, a)) {
        u32 d = zmt_log_eb_data_packets(log, a), w = log->lebs[a].valid_packets;
        append_room = d > w ? d - w : 0;
    }
    kzmt_info_printf(dh, "%s %lu %lu %lu %lu %lu %lu %lu %lu\n", "0.1", (ul)(u + f),
                     (ul)((p ? b * q / p : 0) - (u + f)), (ul)u, (ul)(f + append_room), (ul)v, (ul)(s1 - s0),
                     (ul)s0, (ul)(u - s1 - v));
    kzmt_info_printf(dh, "groomEB %u state %u flags 0x%x.\n", (u32)log->groom_leb, log->state.state,
                     (u32)log->flags);
    return 0;
}

int print_stats_static(void *context, u32, struct kzmt_info_data *dh)
{
    const struct zmt_log *log = log_of(context);
    u32 p = log->eb_layout.packet_stride, s = log->eb_layout.packet_bytes;
    kzmt_info_printf(dh, "%u %u %u\n", p, s, p - s);
    return 0;
}

// ---- LEB tables ------------------------------------------------------------

void *leb_item(u32 leb) { return (void *)(uintptr_t)(leb + LEB_ITEM_BASE); }
u32 item_leb(void *item) { return (u32)((uintptr_t)item - LEB_ITEM_BASE); }

int show_leb(void *context, void *item, struct kzmt_info_data *dh)
{
    struct zmt_log *log = log_of(context);
    u32 l = item_leb(item);
    if (!has_record(log, l) || log->lebs[l].functional_state.state == ZMT_LEB_FUNC_UNKNOWN) {
        kzmt_info_printf(dh, "%5d ----- ----- -------- -------- -------- -------- ---------- ---------- ----- "
                             "----------\n",
                         (int)l);
        return 0;
    }
    struct zmt_log_leb *r = &log->lebs[l];
    u32 m = raise_peak(r), w = r->valid_packets;
    u32 k = usable_packets(log, (u16)l);
    u32 d = zmt_log_eb_data_packets(log, (u16)l);
    struct zamtrel_channel *ch = log->channel;
    u32 flag = ch && ch->leb_info && l < ch->leb_info_count ? ch->leb_info[l].flags & 1u : 0;
    kzmt_info_printf(dh, "%s %5u %8lu %5u %5u %10u %10u %10u %10u %10u %10u %10u %10u %10u %10u %2u\n", "0.1", l,
                     (ul)r->sequence, (u32)r->prev, (u32)r->next, k, log->packets_per_leb - k, k - m, m, k - d, w,
                     m - w, d > m ? d - m : 0u, r->functional_state.state, r->process_state.state, flag);
    return 0;
}

void leb_stop(void *, void *) {}

// LEB order: the log's LEB range.
void *range_start(void *context, u64 *pos, struct kzmt_info_data *)
{
    const struct zmt_log *log = log_of(context);
    return *pos < log->leb_count ? leb_item(log->first_leb + (u32)*pos) : nullptr;
}

void *range_next(void *context, void *, u64 *pos)
{
    ++*pos;
    return range_start(context, pos, nullptr);
}

// Log order: from the oldest used LEB along the links to the end mark.
void *chain_start(void *context, u64 *, struct kzmt_info_data *)
{
    const struct zmt_log *log = log_of(context);
    u16 l = log->oldest_leb;
    return l != ZMT_NO_LEB && has_record(log, l) ? leb_item(l) : nullptr;
}

void *chain_next(void *context, void *item, u64 *pos)
{
    const struct zmt_log *log = log_of(context);
    ++*pos;
    // A chain longer than the channel has LEBs is a loop: end the walk.
    u16 n = log->lebs[item_leb(item)].next;
    return n != ZMT_NO_LEB && has_record(log, n) && *pos < log->chan_lebs ? leb_item(n) : nullptr;
}

const struct kzmt_info_seq_ops range_ops = {range_start, range_next, leb_stop, show_leb};
const struct kzmt_info_seq_ops chain_ops = {chain_start, chain_next, leb_stop, show_leb};

// ---- ptrim list ------------------------------------------------------------

}  // namespace

struct zmt_log_ptrim_snap {
    size_t bytes;
    u32 count;
    u32 mark;           // first entry whose in-flight stamp is at least the threshold
    u32 cursor_pos;
    u16 cursor_leb;
    u64 threshold;
    struct {
        u16 leb;
        u64 committed;
        u64 in_flight;
    } e[1];
};

namespace {

void ptrim_free(struct zmt_log_kinfo *ki)
{
    if (ki->ptrim)
        kzmt_free(ki->ptrim, ki->ptrim->bytes);
    ki->ptrim = nullptr;
}

// Items: the position plus 1. Positions 0 .. count - 1 are the entries,
// position count the trailer.
void *ptrim_start(void *context, u64 *pos, struct kzmt_info_data *)
{
    struct zmt_log_kinfo *ki = (struct zmt_log_kinfo *)context;
    struct zmt_log *log = ki->log;
    ptrim_free(ki);
    u32 room = log->used_count;
    size_t bytes = offsetof(struct zmt_log_ptrim_snap, e) + (size_t)(room ? room : 1) * sizeof ki->ptrim->e[0];
    struct zmt_log_ptrim_snap *s = (struct zmt_log_ptrim_snap *)kzmt_malloc(bytes);
    if (!s)
        return nullptr;
    s->bytes = bytes;
    s->count = 0;
    zamtrel_spin_lock(&log->pool_lock);
    struct zmt_log_leb_link *head = &log->vbm_queue;
    for (struct zmt_log_leb_link *at = head->next; at && at != head && s->count < room; at = at->next) {
        const struct zmt_log_leb *r = (const struct zmt_log_leb *)((const char *)at - offsetof(struct zmt_log_leb, vbm_link));
        s->e[s->count].leb = (u16)(r - log->lebs);
        s->e[s->count].committed = r->vbm_committed;
        s->e[s->count].in_flight = r->vbm_in_flight;
        s->count++;
    }
    s->cursor_pos = log->vbm_cursor_pos;
    s->cursor_leb = log->vbm_cursor_leb;
    s->threshold = log->vbm_threshold;
    zamtrel_spin_unlock(&log->pool_lock);
    s->mark = 0;
    while (s->mark < s->count && s->e[s->mark].in_flight < s->threshold)
        s->mark++;
    ki->ptrim = s;
    return *pos <= s->count ? (void *)(uintptr_t)(*pos + 1) : nullptr;
}

void *ptrim_next(void *context, void *, u64 *pos)
{
    struct zmt_log_kinfo *ki = (struct zmt_log_kinfo *)context;
    ++*pos;
    return ki->ptrim && *pos <= ki->ptrim->count ? (void *)(uintptr_t)(*pos + 1) : nullptr;
}

void ptrim_stop(void *context, void *) { ptrim_free((struct zmt_log_kinfo *)context); }

int ptrim_show(void *context, void *item, struct kzmt_info_data *dh)
{
    const struct zmt_log_ptrim_snap *s = ((struct zmt_log_kinfo *)context)->ptrim;
    u64 i = (uintptr_t)item - 1;
    if (!s || i > s->count)
        return -EINVAL;
    if (i < s->count) {
        kzmt_info_printf(dh, "%4d %4u 0x%-12lx 0x%-12lx%s\n", (int)i, (u32)s->e[i].leb, (ul)s->e[i].committed,
                         (ul)s->e[i].in_flight, i == s->mark ? "<===" : "");
        return 0;
    }
    u64 lo = s->count ? s->e[0].in_flight : 0, hi = s->count ? s->e[s->count - 1].in_flight : 0;
    kzmt_info_printf(dh, "Log size: %u, min 0x%-12lxmax 0x%-12lx\n", s->count, (ul)lo, (ul)hi);
    kzmt_info_printf(dh, "Mid mark pos: %u, within LEB %u time 0x%-12lx\n", s->cursor_pos, (u32)s->cursor_leb,
                     (ul)s->threshold);
    return 0;
}

const struct kzmt_info_seq_ops ptrim_ops = {ptrim_start, ptrim_next, ptrim_stop, ptrim_show};

}  // namespace

int zmt_log_kinfo_create(struct zmt_log_kinfo *ki, struct zmt_log *log, struct kzmt_info_node *parent)
{
    ki->log = log;
    ki->ptrim = nullptr;
    int rc = kzmt_info_create_dir(parent, log->name, &ki->dir);
    if (rc)
        return rc;
    kzmt_info_create_text(ki->dir, "used_lebs", KZMT_INFO_MODE_RO, print_used, ki);
    kzmt_info_create_text(ki->dir, "free_lebs", KZMT_INFO_MODE_RO, print_free, ki);
    kzmt_info_create_text(ki->dir, "total_lebs", KZMT_INFO_MODE_RO, print_total, ki);
    kzmt_info_create_text(ki->dir, "stats", KZMT_INFO_MODE_RO, print_stats, ki);
    kzmt_info_create_text(ki->dir, "stats_static", KZMT_INFO_MODE_RO, print_stats_static, ki);
    kzmt_info_create_seqf(ki->dir, "leb_stats", KZMT_INFO_MODE_RO, &range_ops, ki);
    kzmt_info_create_seqf(ki->dir, "leb_stats_by_seq", KZMT_INFO_MODE_RO, &chain_ops, ki);
    if (log->vbm_keep)
        kzmt_info_create_seqf(ki->dir, "ptrim_stats", KZMT_INFO_MODE_RO, &ptrim_ops, ki);
    return 0;
}

int zmt_log_kinfo_remove(struct zmt_log_kinfo *ki)
{
    if (ki->dir)
        kzmt_info_remove_node(&ki->dir);
    ptrim_free(ki);
    return 0;
}
