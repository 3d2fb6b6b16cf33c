// The LEB work queues of the gc record: groom and scan requests, the
// groomer's and the scanner's takes, give-back and done, and the replay of
// requests that arrived before the log ran. Every queue change goes with a
// change of the LEB's process state, under the LEB-list lock.
#include <errno.h>
#include <stdarg.h>

#include "kzmt_log.h"
#include "channel/zmt_channel.h"
#include "channel/lebmap/zmt_lebmap.h"
#include "channel/zmt_leb_info.h"
#include "datapath/zmt_gc.h"
#include "datapath/zmt_groomer.h"
#include "store/log/zmt_log.h"
#include "store/log/zmt_log_pool.h"
#include "store/log/zmt_log_state.h"

namespace {

// A link is off every queue in two forms: null after unlink, or pointing at itself after an
// initialisation.
bool linked(const struct zmt_log_leb_link *l) { return l->next && l->next != l; }

void unlink(struct zmt_log_leb_link *l)
{
    // Unlinking a link that is on no queue does nothing, so callers need not know whether the LEB
    // was queued.
    if (!linked(l))
        return;
    l->prev->next = l->next;
    l->next->prev = l->prev;
    l->next = l->prev = nullptr;
}

void insert_before(struct zmt_log_leb_link *at, struct zmt_log_leb_link *l)
{
    l->next = at;
    l->prev = at->prev;
    at->prev->next = l;
    at->prev = l;
}

// The list is a ring through its head, so the place before the head is the tail and the place
// before the first entry is the front.
void add_tail(struct zmt_log_leb_link *head, struct zmt_log_leb_link *l) { insert_before(head, l); }
void add_head(struct zmt_log_leb_link *head, struct zmt_log_leb_link *l) { insert_before(head->next, l); }

bool in_range(struct zmt_log *log, u16 leb)
{
    // The LEB must lie in the log's own range and within the channel's count. With first_leb 4 and
    // leb_count 10, LEBs 4 to 13 pass. The callers index the LEB records with it right afterwards.
    return log->lebs && leb >= log->first_leb && (u32)leb < (u32)log->first_leb + log->leb_count &&
           leb < log->chan_lebs;
}

// The load is atomic because the pending queries below take no lock themselves. Their answer is a
// hint; the functions that take an LEB test again under the LEB-list lock.
bool empty(const struct zmt_log_leb_link *h) { return __atomic_load_n(&h->next, __ATOMIC_RELAXED) == h; }

}  // namespace

u16 zmt_gc_link_leb(struct zmt_log *log, struct zmt_log_leb_link *link)
{
    // Steps back from the link to the LEB record around it, whose place in the array is the LEB
    // number. It must not be given a queue head, which lies in the gc record and not in an LEB
    // record.
    const size_t off = __builtin_offsetof(struct zmt_log_leb, agent_link);
    struct zmt_log_leb *r = reinterpret_cast<struct zmt_log_leb *>(reinterpret_cast<u8 *>(link) - off);
    return (u16)(r - log->lebs);
}

int zmt_leb_proc_transition(u16 leb, struct zmt_log *log, u32 new_state, int n, ...)
{
    va_list ap;
    va_start(ap, n);
    // The result is nonzero only if the LEB was in one of the n listed states and moved; callers
    // rely on this to decide whether to touch a queue.
    int r = zmt_transition_state_va(&log->lebs[leb].process_state, nullptr, new_state, n, ap);
    va_end(ap);
    return r;
}

int zmt_gc_request_leb_groom(struct zmt_log *log, u16 leb)
{
    struct zmt_gc_control *gc = log->gc;
    if (!gc)
        return 0;
    if (!in_range(log, leb))
        return -EBADF;
    struct zmt_log_leb *l = &log->lebs[leb];
    // A retired or useless LEB is refused, while an erased one counts as done, as it holds nothing
    // to groom.
    const u32 f = l->functional_state.state;
    if (f == ZMT_LEB_FUNC_RETIRED || f == ZMT_LEB_FUNC_USELESS)
        return -ENOSPC;
    if (f == ZMT_LEB_FUNC_ERASED)
        return 0;
    const u32 ls = log->state.state;
    // Before the log runs, the request is kept as a mark in the LEB's info entry and reported as
    // accepted; zmt_gc_replay_deferred asks again later.
    if (ls != ZMT_LOG_RUNNING && ls != ZMT_LOG_AGENTS_QUIESCING) {
        struct zamtrel_channel *ch = log->channel;
        if (ch && ch->leb_info && leb < ch->leb_info_count)
            __atomic_fetch_or(&ch->leb_info[leb].flags, ZMT_LEB_INFO_DEFER_GROOM, __ATOMIC_SEQ_CST);
        return 0;
    }
    zamtrel_spin_lock(&log->eb_maint_lock);
    u32 old = 0;
    int result;
    // The old state is read and replaced in one hold of the state lock, since it decides what
    // happens to the link. A result of 2 means the LEB was on no queue, 1 that it must leave one
    // first, 0 that there is nothing to do, and -1 an unexpected state.
    zamtrel_spin_lock_irqsave(&l->process_state.lock);
    old = l->process_state.state;
    if (old == ZMT_LEB_PROC_NORMAL || old == ZMT_LEB_PROC_SCAN)
        result = 2;
    else if (old == ZMT_LEB_PROC_PENDING_NORMAL_SCAN || old == ZMT_LEB_PROC_PENDING_URGENT_SCAN ||
             old == ZMT_LEB_PROC_PENDING_NORMAL_GROOM)
        result = 1;
    else if (old == ZMT_LEB_PROC_PENDING_URGENT_GROOM || old == ZMT_LEB_PROC_GROOM ||
             old == ZMT_LEB_PROC_DATA_INTEGRITY_FAIL || old == ZMT_LEB_PROC_BRICK)
        result = 0;
    else
        result = -1;
    if (result > 0)
        l->process_state.state = ZMT_LEB_PROC_PENDING_URGENT_GROOM;
    zamtrel_spin_unlock_irqrestore(&l->process_state.lock);
    // The state was changed by hand, so the waiters have to be woken by hand as well.
    if (result > 0)
        zamtrel_condvar_broadcast(&l->process_state.cv);
    if (result <= 0) {
        zamtrel_spin_unlock(&log->eb_maint_lock);
        return result == 0 ? 0 : -EINVAL;
    }
    if (result == 1)
        unlink(&l->agent_link);
    const bool running = log->state.state == ZMT_LOG_RUNNING;
    if (running)
        add_tail(&gc->urgent_groom, &l->agent_link);
    // The forced reason makes zmt_gc_compute_pacing_rate use its fixed rate for this LEB.
    l->groom_reason = ZMT_GROOM_REASON_FORCED;
    zamtrel_spin_unlock(&log->eb_maint_lock);
    // The kick waits until the list lock is released, because the groomer needs that lock to take
    // the LEB.
    if (running)
        zmt_groomer_kick(gc);
    return 0;
}

int zmt_scan_request_leb(struct zmt_log *log, u16 leb, u32)
{
    // No media scanner runs on a log yet: every request is remembered in
    // the LEB's info entry for the scanner's replay.
    struct zamtrel_channel *ch = log->channel;
    if (ch && ch->leb_info && leb < ch->leb_info_count)
        __atomic_fetch_or(&ch->leb_info[leb].flags, ZMT_LEB_INFO_DEFER_SCAN, __ATOMIC_SEQ_CST);
    return 0;
}

int zmt_gc_queue_leb_groom(struct zmt_log *log, u16 leb, u32 reason)
{
    struct zmt_gc_control *gc = log->gc;
    if (!gc || !in_range(log, leb))
        return -1;
    struct zmt_log_leb *l = &log->lebs[leb];
    l->groom_reason = reason;
    zamtrel_spin_lock(&log->eb_maint_lock);
    // An LEB already waiting for a groom, being groomed or failed is not in the list of old
    // states, so it is refused with -1 and its link stays where it is.
    if (!zmt_leb_proc_transition(leb, log, ZMT_LEB_PROC_PENDING_NORMAL_GROOM, 4, ZMT_LEB_PROC_NORMAL,
                                 ZMT_LEB_PROC_PENDING_NORMAL_SCAN, ZMT_LEB_PROC_PENDING_URGENT_SCAN,
                                 ZMT_LEB_PROC_SCAN)) {
        zamtrel_spin_unlock(&log->eb_maint_lock);
        return -1;
    }
    // This takes an LEB that was waiting for a scan off its scan queue; for the other two states
    // it does nothing.
    unlink(&l->agent_link);
    struct zmt_log_leb_link *at = gc->normal_groom.next;
    // The walk stops at the first LEB with fewer valid packets, so equals keep their order of
    // arrival. With 900, 500 and 100 queued, a new 500 goes between 500 and 100. The place is
    // chosen once; later changes of the counts do not move it.
    for (; at != &gc->normal_groom; at = at->next)
        if (log->lebs[zmt_gc_link_leb(log, at)].valid_packets < l->valid_packets)
            break;
    insert_before(at, &l->agent_link);
    zamtrel_spin_unlock(&log->eb_maint_lock);
    return 0;
}

u16 zmt_gc_next_groom_leb(struct zmt_gc_control *gc, u8 *urgent)
{
    struct zmt_log *log = gc->log;
    u16 leb = 0xFFFF;
    // Choosing, unlinking and the move to GROOM happen under one hold of the lock, so two takers
    // cannot get the same LEB. When both queues are empty, *urgent is left unwritten.
    zamtrel_spin_lock(&log->eb_maint_lock);
    if (!empty(&gc->urgent_groom)) {
        // The number is worked out before the unlink, after which the head's next is already
        // another entry.
        leb = zmt_gc_link_leb(log, gc->urgent_groom.next);
        unlink(gc->urgent_groom.next);
        zmt_leb_proc_transition(leb, log, ZMT_LEB_PROC_GROOM, 1, ZMT_LEB_PROC_PENDING_URGENT_GROOM);
        *urgent = 1;
    } else if (!empty(&gc->normal_groom)) {
        leb = zmt_gc_link_leb(log, gc->normal_groom.next);
        zmt_leb_proc_transition(leb, log, ZMT_LEB_PROC_GROOM, 1, ZMT_LEB_PROC_PENDING_NORMAL_GROOM);
        unlink(gc->normal_groom.next);
        *urgent = 0;
    }
    zamtrel_spin_unlock(&log->eb_maint_lock);
    return leb;
}

void zmt_gc_requeue_leb(struct zmt_gc_control *gc, u16 leb)
{
    struct zmt_log *log = gc->log;
    zamtrel_spin_lock(&log->eb_maint_lock);
    // A given-back LEB goes to the front of the normal queue whatever its valid count, and also if
    // it came from the urgent one. Linking depends on the move out of GROOM, so an LEB in another
    // state is not linked twice.
    if (zmt_leb_proc_transition(leb, log, ZMT_LEB_PROC_PENDING_NORMAL_GROOM, 1, ZMT_LEB_PROC_GROOM))
        add_head(&gc->normal_groom, &log->lebs[leb].agent_link);
    zamtrel_spin_unlock(&log->eb_maint_lock);
}

u16 zmt_gc_next_scan_leb(struct zmt_log *log)
{
    struct zmt_gc_control *gc = log->gc;
    if (!gc)
        return 0xFFFF;
    u16 leb = 0xFFFF;
    zamtrel_spin_lock(&log->eb_maint_lock);
    // Urgent scans go first; the normal queue is looked at only when the urgent one is empty.
    struct zmt_log_leb_link *h = !empty(&gc->urgent_scan) ? &gc->urgent_scan
                                 : !empty(&gc->normal_scan) ? &gc->normal_scan
                                                            : nullptr;
    if (h) {
        leb = zmt_gc_link_leb(log, h->next);
        unlink(h->next);
        zmt_leb_proc_transition(leb, log, ZMT_LEB_PROC_SCAN, 2, ZMT_LEB_PROC_PENDING_NORMAL_SCAN,
                                ZMT_LEB_PROC_PENDING_URGENT_SCAN);
    }
    zamtrel_spin_unlock(&log->eb_maint_lock);
    return leb;
}

void zmt_gc_scan_done(struct zmt_log *log, u16 leb)
{
    zamtrel_spin_lock(&log->eb_maint_lock);
    // Only an LEB still in SCAN returns to NORMAL. If a groom request took it over during the
    // scan, its pending state stays.
    zmt_leb_proc_transition(leb, log, ZMT_LEB_PROC_NORMAL, 1, ZMT_LEB_PROC_SCAN);
    zamtrel_spin_unlock(&log->eb_maint_lock);
}

int zmt_gc_urgent_groom_pending(struct zmt_gc_control *gc) { return gc && !empty(&gc->urgent_groom) ? 2 : 0; }
int zmt_gc_normal_groom_pending(struct zmt_gc_control *gc) { return gc && !empty(&gc->normal_groom) ? 1 : 0; }
int zmt_gc_groom_pending(struct zmt_gc_control *gc)
{
    // The queries above answer 2 and 1, but the logical or reduces this to 1 or 0.
    return zmt_gc_urgent_groom_pending(gc) || zmt_gc_normal_groom_pending(gc);
}
int zmt_gc_scan_pending(struct zmt_gc_control *gc)
{
    return gc && (!empty(&gc->urgent_scan) || !empty(&gc->normal_scan));
}

void zmt_gc_replay_deferred(struct zmt_gc_control *gc)
{
    struct zmt_log *log = gc->log;
    struct zamtrel_channel *ch = log->channel;
    if (!ch || !ch->leb_info)
        return;
    // The walk is bounded by the log's range and by the info table, which may be the shorter one.
    for (u32 i = log->first_leb; i < (u32)log->first_leb + log->leb_count && i < ch->leb_info_count; i++) {
        // An LEB the LEB map does not have in service keeps its mark.
        if (zmt_leb_map_get_state(ch, (u16)i) != ZMT_LEB_STATE_IN_SERVICE)
            continue;
        // Taken and cleared in one step: of two replays at once, one asks.
        volatile u32 *flags = &ch->leb_info[i].flags;
        // Clearing the mark before asking loses nothing if the log is not running yet:
        // zmt_gc_request_leb_groom then sets it again.
        if (__atomic_fetch_and(flags, ~ZMT_LEB_INFO_DEFER_GROOM, __ATOMIC_SEQ_CST) & ZMT_LEB_INFO_DEFER_GROOM)
            zmt_gc_request_leb_groom(log, (u16)i);
    }
}

void zmt_gc_run_deferred(struct zamtrel_channel *ch)
{
    struct zmt_log *log = ch ? ch->log : nullptr;
    if (!log || !log->gc || log->state.state != ZMT_LOG_RUNNING || ch->client_state.state != ZMT_CLIENT_ATTACHED)
        return;
    // The selector is started after the groomer, so its presence stands for both agents. The lock
    // is released before the replay, which takes the LEB-list lock and may kick the groomer.
    zamtrel_spin_lock_irqsave(&log->gc->lock);
    const bool running = log->gc->selector != nullptr;
    zamtrel_spin_unlock_irqrestore(&log->gc->lock);
    if (running)
        zmt_gc_replay_deferred(log->gc);
}
