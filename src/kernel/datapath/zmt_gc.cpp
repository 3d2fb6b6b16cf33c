// Free-space control: the gc record's life cycle, thresholds, pacing,
// effectiveness, compaction and the groom-failure policy.
#include "datapath/zmt_gc.h"

#include <errno.h>

#include "kzmt_config.h"
#include "kzmt_log.h"
#include "kzmt_mem.h"
#include "kzmt_time.h"
#include "channel/zmt_chan_fail.h"
#include "channel/zmt_channel.h"
#include "channel/zmt_request.h"
#include "datapath/zmt_device.h"
#include "datapath/zmt_groomer.h"
#include "store/log/zmt_log.h"
#include "store/log/zmt_log_freeze.h"
#include "store/log/zmt_log_pool.h"
#include "store/log/zmt_log_state.h"
#include "store/meta/zmt_mblk.h"

namespace {

// A log without a channel gets a fixed text, so the messages below need no channel test of their
// own.
const char *card_name(struct zmt_log *log)
{
    return log->channel ? zmt_chan_name(log->channel) : "zmc??";
}

// Pacing table: how strongly the groomer is pushed, from "free space at
// the high water mark" (index 0) to "at the low water mark" (index 32).
const u32 kPacing[33] = {10, 12, 12, 12, 12, 13, 13, 15, 15, 15, 18, 20, 25, 30, 40, 50, 60,
                         65, 70, 75, 80, 85, 90, 93, 95, 98, 100, 105, 115, 150, 200, 400, 100000};

// One divisor for each effectiveness average: with 1 the average is just the latest sample, and a
// larger divisor makes it follow new samples more slowly. A window added to ZMT_GC_WINDOWS needs
// its divisor here, since a missing entry would be 0 and zmt_gc_record_effectiveness divides by
// it.
const s32 kDivisors[ZMT_GC_WINDOWS] = {1, 10, 100, 1000};

// Sets the state whatever the old one was, unlike the zmt_transition_state calls below, which name
// the states they accept. Waiters on the condition variable are woken only on a real change, and
// after the lock is released.
void set_gc_state(struct zmt_gc_control *gc, u32 to)
{
    zamtrel_spin_lock_irqsave(&gc->state.lock);
    const bool changed = gc->state.state != to;
    gc->state.state = to;
    zamtrel_spin_unlock_irqrestore(&gc->state.lock);
    if (changed)
        zamtrel_condvar_broadcast(&gc->state.cv);
}

// An empty queue is a head that points at itself. The zeroes left by the memset would not do: the
// emptiness tests compare next with the head, so a null next would pass for a queued LEB.
void link_init(struct zmt_log_leb_link *l) { l->next = l->prev = l; }

}  // namespace

// ---- life cycle -------------------------------------------------------------------------------

int zmt_gc_alloc(struct zmt_log *log)
{
    // Builds the record in the state NONE with both agents absent; zmt_gc_start and zmt_gc_run
    // take it from there. On -ENOMEM the log is left untouched.
    struct zmt_gc_control *gc = (struct zmt_gc_control *)kzmt_malloc(sizeof *gc);
    if (!gc)
        return -ENOMEM;
    kzmt_memset(gc, 0, sizeof *gc);
    gc->log = log;
    zmt_state_object_init(&gc->state, ZMT_GCS_NONE, "zmt_gcs_state", "zmt_gcs_state");
    zamtrel_init_spin(&gc->lock, "zmt_ggc");
    gc->lock_ready = 1;
    link_init(&gc->urgent_groom);
    link_init(&gc->normal_groom);
    link_init(&gc->normal_scan);
    link_init(&gc->urgent_scan);
    gc->info.ops = &zmt_groomer_info_ops;
    // The info block is part of the gc record, so log->groomer lives as long as log->gc and
    // zmt_gc_free clears the two together.
    log->gc = gc;
    log->groomer = &gc->info;
    return 0;
}

int zmt_gc_start(struct zmt_log *log, u32 attach_flags)
{
    // Accepts only a record in NONE, that is a fresh one or one that zmt_gc_stop has brought back.
    // Switches, tunables and traffic counters get their starting values here, before any agent
    // runs that could read them.
    struct zmt_gc_control *gc = log->gc;
    if (!gc || gc->state.state != ZMT_GCS_NONE)
        return -EINVAL;
    // Either the module setting or the attach flag is enough to turn grooming off.
    gc->grooming_enabled = !(disable_groomer || (attach_flags & ZMT_ATTACH_NO_GROOMER));
    gc->scanner_enabled = !disable_scanner;
    gc->grooming_paused = gc->space_short = 0;
    gc->idle = gc->cache_pick_best = 0;
    gc->host_bytes = 0;
    gc->info.consider_idle_rate = 1;
    gc->info.idle_groom_rate = 1;
    // Both timers count from now, so neither interval appears to have run out already at the first
    // look.
    gc->last_oldest_sweep = gc->last_idle_sample = zamtrel_get_lbolt();
    gc->info.oldest_interval_ms = 30000;
    gc->info.oldest_count = log->cache_format ? 1 : 0;
    const u32 thresholds[4] = {15, 5, 2, 1};
    for (u32 i = 0; i < 4; i++)
        gc->info.cache_threshold[i] = thresholds[i];
    gc->info.effect_samples = 0;
    // The averages use a scale of 0 to 10000, so every window starts at one half until samples
    // arrive.
    for (u32 i = 0; i < ZMT_GC_WINDOWS; i++)
        gc->info.effectiveness[i] = 5000;
    gc->info.max_vbm_ranges = 100;
    gc->groom_read_bytes = gc->groom_append_bytes = gc->user_read_bytes = gc->user_append_bytes = 0;
    log->groom_data_copied = 0;
    log->erased_blocks = 0;
    log->erased_bytes = 0;
    zmt_gc_set_watermarks(gc);
    set_gc_state(gc, ZMT_GCS_INIT);
    // Without a single free LEB the groom switch goes off, but the attach goes on: the state is
    // already INIT and the result is still 0.
    if (gc->grooming_enabled && log->free_count == 0) {
        kzmt_print(KZMT_INFO "%s: not enough free space in data log, gc is disabled.\n", card_name(log));
        gc->grooming_enabled = 0;
    }
    return 0;
}

int zmt_gc_run(struct zmt_log *log)
{
    struct zmt_gc_control *gc = log->gc;
    if (!gc)
        return -EINVAL;
    // The groomer starts first and the selector second. If the selector fails, the groomer is
    // stopped again, so an error leaves no agent behind.
    int rc = zmt_groomer_start(log, 0);
    if (rc)
        return rc;
    rc = zmt_gselect_start(log);
    // Only a negative result counts as a failure here, while any nonzero result of the groomer's
    // start does.
    if (rc < 0) {
        zmt_groomer_stop(log, 0);
        return rc;
    }
    return zmt_transition_state(&gc->state, ZMT_GCS_RUNNING, 1, ZMT_GCS_INIT) ? 0 : 1;
}

void zmt_gc_stop(struct zmt_log *log)
{
    struct zmt_gc_control *gc = log ? log->gc : nullptr;
    if (!gc)
        return;
    // The move to ENDING is the gate: the agents are stopped only if the record was in INIT or
    // RUNNING, so a stop on a record in NONE touches no agent. The selector goes first, in the
    // reverse of the start order.
    if (zmt_transition_state(&gc->state, ZMT_GCS_ENDING, 2, ZMT_GCS_INIT, ZMT_GCS_RUNNING)) {
        zmt_gselect_stop(log);
        zmt_groomer_stop(log, 0);
        kzmt_print("%s: %s gc halted.\n", zmt_log_device_name(log), log->name);
    }
    // Back in NONE the record can be started again, because zmt_gc_start refuses every other
    // state.
    zmt_transition_state(&gc->state, ZMT_GCS_NONE, 3, ZMT_GCS_NONE, ZMT_GCS_INIT, ZMT_GCS_ENDING);
}

void zmt_gc_free(struct zmt_log *log)
{
    struct zmt_gc_control *gc = log ? log->gc : nullptr;
    if (!gc)
        return;
    // Runs after the log's LEB records and its channel table are gone: no
    // queue link or scheduler call reaches the record any more.
    zamtrel_condvar_destroy(&gc->state.cv);
    zamtrel_destroy_spin(&gc->state.lock);
    if (gc->lock_ready)
        zamtrel_destroy_spin(&gc->lock);
    log->groomer = nullptr;
    log->gc = nullptr;
    kzmt_free(gc, sizeof *gc);
}

// ---- switches and queries ---------------------------------------------------------------------

void zmt_gc_pause_grooming(struct zmt_gc_control *gc)
{
    // Returns once the groomer reports that it is waiting. The flag is set before the wake, so
    // that an agent woken by it finds grooming already paused.
    if (!gc || gc->state.state != ZMT_GCS_RUNNING)
        return;
    gc->grooming_paused = 1;
    zmt_gc_wake(gc);
    // The lock covers just the read of the agent pointer. The wait follows after the release,
    // since it can last long and must not happen under a spin lock.
    zamtrel_spin_lock_irqsave(&gc->lock);
    struct zmt_groomer *g = gc->groomer;
    zamtrel_spin_unlock_irqrestore(&gc->lock);
    if (g)
        zmt_groomer_wait_waiting(g);
}

void zmt_gc_resume_grooming(struct zmt_gc_control *gc)
{
    if (!gc || !gc->grooming_paused)
        return;
    // The flag is cleared in any state, but the agents are woken only while RUNNING.
    gc->grooming_paused = 0;
    if (gc->state.state == ZMT_GCS_RUNNING)
        zmt_gc_wake(gc);
}

void zmt_gc_wake(struct zmt_gc_control *gc)
{
    if (!gc)
        return;
    zmt_groomer_kick(gc);
    zmt_gselect_wake(gc);
}

u32 zmt_gc_grooming_enabled(struct zmt_log *log) { return log && log->gc ? log->gc->grooming_enabled != 0 : 0; }
u32 zmt_gc_scanner_enabled(struct zmt_log *log) { return log && log->gc ? log->gc->scanner_enabled != 0 : 0; }

int zmt_log_agents_stopping(struct zmt_log *log)
{
    // Tells the agents to give up their work, either because a detach is quiescing them or because
    // the log has failed.
    const u32 s = log->state.state;
    return s == ZMT_LOG_AGENTS_QUIESCING || s == ZMT_LOG_UNRECOVERABLE_ERROR;
}

int zmt_gc_groom_wanted(struct zmt_log *log)
{
    // Answers whether free space calls for grooming: either the space-short flag is up, or the log
    // is compacting and has not reached its target yet.
    struct zmt_gc_control *gc = log->gc;
    if (!gc || !gc->grooming_enabled)
        return 0;
    // Read without the pool lock: callers hold the agents' own locks, which
    // the reserve check takes inside the pool lock.
    const bool same = __atomic_load_n(&log->oldest_leb, __ATOMIC_RELAXED) ==
                      __atomic_load_n(&log->append_leb, __ATOMIC_RELAXED);
    const u64 free_packets = __atomic_load_n(&log->free_packets, __ATOMIC_RELAXED);
    // When the oldest LEB is also the append LEB, there is no older LEB to reclaim, however short
    // the space is.
    if (same)
        return 0;
    if (__atomic_load_n(&gc->space_short, __ATOMIC_SEQ_CST))
        return 1;
    if (log->state.state == ZMT_LOG_COMPACTING)
        return free_packets < gc->compaction_target;
    return 0;
}

// ---- thresholds -------------------------------------------------------------------------------

void zmt_gc_set_watermarks(struct zmt_gc_control *gc)
{
    // The two settings are shares of the log in units of 1/10000, and each delta is raised to at
    // least one LEB. With a base of 2000000 packets a setting of 50 gives 10000 packets; if an LEB
    // holds 16000, the delta becomes 16000. A zero or negative setting also ends up as one LEB.
    struct zmt_log *log = gc->log;
    const u64 base = log->cache_format ? zmt_log_available_packets(log) : log->info.capacity;
    const u64 ppl = log->packets_per_leb;
    const s64 lo = (s64)(s32)groomer_low_water_delta_hpcnt;
    const s64 hi = (s64)(s32)groomer_high_water_delta_hpcnt;
    u64 l = lo > 0 ? (u64)lo * base / 10000 : 0;
    u64 h = hi > 0 ? (u64)hi * base / 10000 : 0;
    gc->info.low_water_delta = l < ppl ? ppl : l;
    gc->info.high_water_delta = h < ppl ? ppl : h;
}

u64 zmt_gc_runway(struct zmt_log *log) { return zmt_log_runway(log); }

u64 zmt_gc_low_water(struct zmt_log *log)
{
    // The marks are stacked: low water is the runway plus its delta, and high water is low water
    // plus its own. With a runway of 1000 and deltas of 10000 and 20000 they lie at 11000 and
    // 31000. Without a gc record both equal the runway.
    return zmt_gc_runway(log) + (log->gc ? log->gc->info.low_water_delta : 0);
}

u64 zmt_gc_high_water(struct zmt_log *log)
{
    return zmt_gc_low_water(log) + (log->gc ? log->gc->info.high_water_delta : 0);
}

void zmt_gc_note_free_space(struct zmt_log *log, u64 free_packets)
{
    struct zmt_gc_control *gc = log->gc;
    if (!gc || gc->state.state != ZMT_GCS_RUNNING)
        return;
    // The flag goes up as soon as free space is at or below the high water mark, not just at the
    // low one, and comes down only above the high mark.
    if (free_packets > zmt_gc_high_water(log)) {
        if (gc->space_short)
            __atomic_store_n(&gc->space_short, 0u, __ATOMIC_SEQ_CST);
        return;
    }
    // The exchange lets one caller see the change from 0 to 1, so the selector is woken once for
    // each shortage and not at every report.
    if (__atomic_exchange_n(&gc->space_short, 1u, __ATOMIC_SEQ_CST) == 0)
        zmt_gselect_wake(gc);
}

// ---- compaction -------------------------------------------------------------------------------

int zmt_gc_compact_for_metadata(struct zmt_device *dev, u64 needed)
{
    // Grooms until the log has the needed free packets, a wait times out or the log fails. Running
    // out of time is not an error: it is logged and the result is still 0, so the caller must
    // check the space itself. Only a failed log gives -EIO.
    struct zmt_log *log = &dev->data_log;
    struct zmt_gc_control *gc = log->gc;
    if (!gc)
        return 0;
    const char *name = zmt_device_get_bus_name(dev);
    zmt_gc_resume_grooming(gc);
    kzmt_print(KZMT_INFO "%s: Compacting to free space for metadata storage.  This may take several minutes.\n",
               name);
    // The target must be in place before the wake, because zmt_gc_groom_wanted compares the free
    // packets with it while the log is compacting.
    gc->compaction_target = needed;
    zmt_gc_wake(gc);
    const u64 limit_us = (u64)(compaction_timeout_ms > 0 ? compaction_timeout_ms : 0) * 1000;
    zamtrel_spin_lock_irqsave(&dev->stats_lock);
    // The condition is tested again after each wake, since one more free LEB need not be enough.
    // If the space is already there, the loop does not wait at all.
    while (__atomic_load_n(&log->free_packets, __ATOMIC_SEQ_CST) < needed &&
           log->state.state != ZMT_LOG_UNRECOVERABLE_ERROR) {
        if (!zamtrel_condvar_timedwait(&log->leb_avail_cv, &dev->stats_lock, limit_us))
            break;
    }
    zamtrel_spin_unlock_irqrestore(&dev->stats_lock);
    const u64 free_now = __atomic_load_n(&log->free_packets, __ATOMIC_SEQ_CST);
    int rc = 0;
    if (log->state.state == ZMT_LOG_UNRECOVERABLE_ERROR) {
        kzmt_print(KZMT_ERR "%s: Groomer error while making room for metadata (%lu free %lu needed)\n", name,
                   (unsigned long)free_now, (unsigned long)needed);
        rc = -EIO;
    } else if (free_now < needed) {
        kzmt_print(KZMT_INFO "%s: Failed to reclaim enough space.\n", name);
    }
    // No free count is below 0, so a zero target ends the demand for grooming; the pause then
    // waits for the groomer to come to rest.
    gc->compaction_target = 0;
    zmt_gc_pause_grooming(gc);
    return rc;
}

// ---- pacing -----------------------------------------------------------------------------------

u64 zmt_gc_pacing_factor(s32 u)
{
    // The factor grows steeply as LEBs get fuller, because little space is won per packet copied.
    // For u = 5000, q is 1000000 / 5001 = 199 and the result 199; for u = 9000, q is 999 and the
    // result 1798. The clamp to 10000 keeps the divisor at 1 or more.
    if (u < 0)
        u = 0;
    if (u > 10000)
        u = 10000;
    const u64 q = 1000000ull / (u64)(10001 - u);
    return q * 2ull * (u64)u / 10000ull;
}

u32 zmt_gc_pacing_index(u64 excess, u64 high_delta)
{
    if (!high_delta)
        return 32;
    // An excess of 250 with a delta of 1000 gives 750 * 32 / 1000 = 24. No excess gives 32, and an
    // excess at or above the delta gives 0.
    const u64 e = excess < high_delta ? excess : high_delta;
    return (u32)((high_delta - e) * 32ull / high_delta);
}

s32 zmt_gc_pacing_from(u64 f, u32 idx)
{
    if (idx > 32)
        idx = 32;
    // The table entry is a percentage of the factor: f = 199 at index 16 gives 60 * 199 / 100 =
    // 119. A result of 0, as for an empty LEB's factor, is raised to 1 so that the rate stays
    // positive.
    const u64 r = (u64)kPacing[idx] * f / 100ull;
    if (r == 0)
        return 1;
    return r > 0x7FFFFFFFull ? 0x7FFFFFFF : (s32)r;
}

s32 zmt_gc_compute_pacing_rate(struct zmt_gc_control *gc, u16 leb)
{
    struct zmt_log *log = gc->log;
    // The counters restart with each LEB, so zmt_gc_pacing_reply weighs only the traffic since
    // this rate was set.
    gc->groom_read_bytes = gc->groom_append_bytes = gc->user_read_bytes = gc->user_append_bytes = 0;
    struct zmt_log_leb *l = &log->lebs[leb];
    if (l->groom_reason == ZMT_GROOM_REASON_FORCED) {
        gc->pacing_rate = ZMT_GC_FORCED_RATE;
        return gc->pacing_rate;
    }
    const u32 data = zmt_log_eb_data_packets(log, leb);
    const u64 v = data ? (u64)l->valid_packets * 10000ull / data : 10000;
    // The LEB's own share of valid packets counts one third and the second effectiveness window
    // two thirds. With 6000 for the LEB and 5000 for the window, u is 16000 / 3 = 5333.
    s64 u = ((s64)v + 2 * (s64)gc->info.effectiveness[1]) / 3;
    if (u > 10000)
        u = 10000;
    if (u < 0)
        u = 0;
    u64 free_now = 0;
    // The append LEB's unfilled part is added to the free packets. It is worked out without the
    // pool lock, so the loop starts over if the append LEB changed in the meantime; otherwise the
    // room of one LEB could be added to the free count of another moment.
    for (;;) {
        zamtrel_spin_lock(&log->pool_lock);
        const u16 a = log->append_leb;
        const u64 f = log->free_packets;
        zamtrel_spin_unlock(&log->pool_lock);
        u64 room = 0;
        if (a != 0xFFFF && a < log->chan_lebs) {
            const u32 ad = zmt_log_eb_data_packets(log, a);
            const u32 av = log->lebs[a].valid_packets;
            room = ad > av ? ad - av : 0;
        }
        free_now = f + room;
        zamtrel_spin_lock(&log->pool_lock);
        const bool same = log->append_leb == a;
        zamtrel_spin_unlock(&log->pool_lock);
        if (same)
            break;
    }
    const u64 low = zmt_gc_low_water(log);
    const u64 excess = free_now > low ? free_now - low : 0;
    const u32 idx = zmt_gc_pacing_index(excess, gc->info.high_water_delta);
    gc->pacing_rate = zmt_gc_pacing_from(zmt_gc_pacing_factor((s32)u), idx);
    return gc->pacing_rate;
}

void zmt_gc_record_effectiveness(struct zmt_gc_control *gc, u32 valid_at_start, u16 leb)
{
    const u32 data = zmt_log_eb_data_packets(gc->log, leb);
    u64 u = data ? (u64)valid_at_start * 10000ull / data : 0;
    if (u > 10000)
        u = 10000;
    gc->info.effect_samples++;
    for (u32 i = 0; i < ZMT_GC_WINDOWS; i++) {
        if (kDivisors[i] == 1) {
            gc->info.effectiveness[i] = (s32)u;
            continue;
        }
        // Each slow window moves by one and a half times the difference over its divisor. From
        // 5000 with a sample of 8000, the window with divisor 10 moves by 4500 / 10 = 450 to 5450.
        // Integer division drops small steps: with divisor 1000, differences under 667 change
        // nothing.
        const s32 diff = (s32)u - gc->info.effectiveness[i];
        gc->info.effectiveness[i] += (diff + (diff >> 1)) / kDivisors[i];
    }
}

void zmt_gc_account_request(struct zmt_log *log, struct brevon_request *req)
{
    struct zmt_gc_control *gc = log ? log->gc : nullptr;
    if (!gc)
        return;
    const u64 P = log->eb_layout.packet_stride ? log->eb_layout.packet_stride : 1;
    // Traffic is counted in whole packets, at least one per request: 5000 bytes with a stride of
    // 4224 count as 8448. Request types other than reads and appends are not counted.
    u64 n = (req->length + P - 1) / P;
    if (n == 0)
        n = 1;
    n *= P;
    const bool groomer = req->flags & BREVON_RF_GROOMER;
    if (req->type == BREVON_REQ_READ || req->type == BREVON_REQ_MASKED_PAGE_READ) {
        __atomic_add_fetch(groomer ? &gc->groom_read_bytes : &gc->user_read_bytes, n, __ATOMIC_RELAXED);
    } else if (req->type == BREVON_REQ_APPEND) {
        __atomic_add_fetch(groomer ? &gc->groom_append_bytes : &gc->user_append_bytes, n, __ATOMIC_RELAXED);
    }
}

s32 zmt_gc_pacing_reply(struct zmt_log *log)
{
    struct zmt_gc_control *gc = log ? log->gc : nullptr;
    if (!gc)
        return 0;
    const s32 r = gc->pacing_rate;
    const u64 g = __atomic_load_n(&gc->groom_read_bytes, __ATOMIC_RELAXED) +
                  __atomic_load_n(&gc->groom_append_bytes, __ATOMIC_RELAXED);
    // User reads weigh an eighth of user appends. The sign of the reply carries the verdict:
    // negative once groom traffic exceeds the rate's percentage of user traffic. With a rate of
    // 800 and weighted user traffic of 2000 bytes, that is above 16000 groomed bytes.
    const u64 usr = __atomic_load_n(&gc->user_read_bytes, __ATOMIC_RELAXED) / 8 +
                    __atomic_load_n(&gc->user_append_bytes, __ATOMIC_RELAXED);
    if (100ull * g > (u64)(r > 0 ? r : 0) * usr)
        return -r;
    return r;
}

void zmt_gc_account_host_io(struct zmt_log *log, u64 bytes)
{
    if (log && log->gc)
        __atomic_add_fetch(&log->gc->host_bytes, bytes, __ATOMIC_RELAXED);
}

// ---- groom-failure policy ---------------------------------------------------------------------

int zmt_gc_groom_failed(struct zmt_log *log, u16 leb)
{
    struct zmt_gc_control *gc = log->gc;
    const char *name = card_name(log);
    zmt_leb_proc_transition(leb, log, ZMT_LEB_PROC_DATA_INTEGRITY_FAIL, 1, ZMT_LEB_PROC_GROOM);
    // The count picks the reaction: up to 4 failed LEBs bring a message, 5 to 8 also reduced
    // writes, and the ninth fails the channel and the log. Without a gc record nothing can be
    // counted, so the first failure is treated as the last.
    const u32 count = gc ? __atomic_add_fetch(&gc->groom_failures, 1u, __ATOMIC_SEQ_CST) : (u32)ZMT_GC_FAIL_AT;
    if (count >= ZMT_GC_FAIL_AT) {
        kzmt_print(KZMT_ERR "%s: failing device due too many groom failures.\n", name);
        if (log->channel)
            brevon_fail_channel(log->channel);
        zmt_transition_state(&log->state, ZMT_LOG_UNRECOVERABLE_ERROR, 0);
    } else {
        kzmt_print(KZMT_ERR "%s: To ensure data integrity, LBAs in the failed LEB (%u) must be overwritten before "
                            "reboot.\n",
                   name, (unsigned)leb);
        if (count >= ZMT_GC_REDUCED_AT) {
            struct zmt_device *dev = static_cast<struct zmt_device *>(log->client);
            // Only the normal mode is replaced, so a write mode set for another reason keeps that
            // reason.
            if (dev && dev->write_mode == ZMT_WRITE_MODE_NORMAL)
                zmt_device_set_write_mode(dev, ZMT_WRITE_MODE_REDUCED, ZMT_WRITE_REASON_EXCESS_FAILURES);
            kzmt_print(KZMT_ERR "%s:*  Too many LEBs avoiding groom. Turning on write retardation. (writes will be "
                                "slow)\n",
                       name);
            kzmt_print(KZMT_ERR "%s:*  Rewrite all bad sectors to remove this limitation.\n", name);
        }
    }
    // The thaw comes in every case, so that the failed LEB does not stay frozen.
    zmt_log_leb_thaw(log, leb);
    return 0;
}

void zmt_gc_release_failed_leb(struct zmt_log *log, u16 leb)
{
    struct zmt_gc_control *gc = log->gc;
    struct zmt_log_leb *l = &log->lebs[leb];
    if (l->process_state.state != ZMT_LEB_PROC_DATA_INTEGRITY_FAIL || l->valid_packets != 0)
        return;
    // The transition decides between callers that arrive together: only the one that made the move
    // goes on to lower the count.
    if (!zmt_leb_proc_transition(leb, log, ZMT_LEB_PROC_NORMAL, 1, ZMT_LEB_PROC_DATA_INTEGRITY_FAIL))
        return;
    const char *name = card_name(log);
    // Normal writing returns when the last failed LEB is emptied, not when the count drops below
    // ZMT_GC_REDUCED_AT. A mode set for another reason is left alone.
    if (gc && gc->groom_failures && __atomic_sub_fetch(&gc->groom_failures, 1u, __ATOMIC_SEQ_CST) == 0) {
        struct zmt_device *dev = static_cast<struct zmt_device *>(log->client);
        if (dev && dev->write_mode != ZMT_WRITE_MODE_NORMAL &&
            dev->write_mode_reason == ZMT_WRITE_REASON_EXCESS_FAILURES) {
            zmt_device_set_write_mode(dev, ZMT_WRITE_MODE_NORMAL, 0);
            kzmt_print(KZMT_INFO "%s: removing write throttling due to data integrity failure.\n", name);
        }
    }
    kzmt_print(KZMT_INFO "%s: EB %d emptied of failed data\n", name, (int)leb);
}
