// The groom selector thread: urgent picks, idle grooming, the oldest-LEB
// sweep and the release of emptied failed LEBs.
#include <errno.h>

#include "kzmt_log.h"
#include "kzmt_mem.h"
#include "kzmt_thread.h"
#include "kzmt_time.h"
#include "channel/zmt_channel.h"
#include "channel/lebmap/zmt_lebmap.h"
#include "datapath/zmt_device.h"
#include "datapath/zmt_gc.h"
#include "datapath/zmt_groomer.h"
#include "store/log/zmt_log.h"
#include "store/log/zmt_log_pool.h"
#include "store/log/zmt_log_state.h"

namespace {

// A handshake over the selector's lifetime: zmt_gselect_stop sets SEL_STOP, the thread answers
// with SEL_ENDED as its last act, and both bits change under the selector's lock.
enum { SEL_STOP = 1u << 0, SEL_ENDED = 1u << 1 };

const char *bus(struct zmt_log *log) { return log->channel ? zmt_chan_name(log->channel) : "zmc??"; }

u64 now_us() { return zamtrel_hztousec(zamtrel_get_lbolt()); }

// Packets that half a media page holds, taken off an LEB's usable size in the pick. With
// 16384-byte pages and a stride of 528, 16384 / 528 = 31, halved to 15. Zero without a channel or
// a stride.
u32 margin(struct zmt_log *log)
{
    struct zamtrel_channel *ch = log->channel;
    const u32 S = log->eb_layout.packet_stride;
    return ch && S ? ch->geom.page_size / S / 2 : 0;
}

// Called with the selector's lock held, just before sleeping. True when stopping, or when grooming
// is wanted and nothing is queued, so a pick is due at once.
bool should_skip_sleep(struct zmt_groom_selector *s)
{
    struct zmt_gc_control *gc = s->gc;
    if (s->flags || zmt_log_agents_stopping(s->log))
        return true;
    return gc->grooming_enabled && !gc->grooming_paused && !zmt_gc_groom_pending(gc) &&
           zmt_gc_groom_wanted(s->log);
}

int selector_thread(void *arg)
{
    struct zmt_groom_selector *s = static_cast<struct zmt_groom_selector *>(arg);
    struct zmt_log *log = s->log;
    struct zmt_gc_control *gc = s->gc;
    // The quiescing and error states are waited for too, so a log that never reaches running
    // cannot hold the thread here. The wait returns with the state's lock held, hence the unlock.
    zmt_wait_on_states(&log->state, 4, ZMT_LOG_RUNNING, ZMT_LOG_COMPACTING, ZMT_LOG_AGENTS_QUIESCING,
                       ZMT_LOG_UNRECOVERABLE_ERROR);
    zamtrel_spin_unlock_irqrestore(&log->state.lock);
    const u64 tick = zamtrel_hztousec(1);
    u64 now = now_us();
    s->next_select = now + 5000000;
    s->next_oldest = now + (u64)gc->info.oldest_interval_ms * 1000;
    while (!zmt_log_agents_stopping(log)) {
        zamtrel_spin_lock(&s->lock);
        now = now_us();
        // A cache-format log never takes the timed sweep below, so only its select deadline
        // counts.
        u64 deadline = log->cache_format || s->next_select < s->next_oldest ? s->next_select : s->next_oldest;
        s64 wait = (s64)(deadline - now);
        // The clock advances in whole ticks; a shorter wait is rounded up to one.
        if (wait > 0 && (u64)wait < tick)
            wait = (s64)tick;
        // Read afresh on each pass, so a changed interval takes effect here. A select 10 s away
        // with a 2 s interval becomes a 2 s sleep, and both deadlines are due on waking.
        const u64 interval = (u64)gc->info.oldest_interval_ms * 1000;
        if (gc->grooming_enabled && wait > 0 && (u64)wait > interval) {
            wait = (s64)interval;
            s->next_select = now + 100000;
            s->next_oldest = now + interval;
        }
        // The test and the clearing of awake happen under the lock that zmt_gselect_wake takes
        // before it looks at awake, so a wake cannot fall between them and be lost.
        if (wait > 0 && !should_skip_sleep(s)) {
            s->awake = 0;
            zamtrel_condvar_timedwait_noload(&s->cond, &s->lock, (u64)wait);
            s->awake = 1;
            now = now_us();
        }
        zamtrel_spin_unlock(&s->lock);
        if ((s->flags & SEL_STOP) || zmt_log_agents_stopping(log))
            break;
        // While grooming is disabled or paused the thread only polls, every 200 ms, and queues
        // nothing.
        if (!gc->grooming_enabled || gc->grooming_paused) {
            s->next_select = s->next_oldest = now + 200000;
            continue;
        }
        if (zmt_gc_groom_wanted(log)) {
            if (!zmt_gc_groom_pending(gc)) {
                // A cache-format log grooms its oldest LEBs, unless cache_pick_best asks for a
                // best pick; that request is good for one pick and is cleared before it.
                if (log->cache_format && !gc->cache_pick_best) {
                    zmt_gselect_sweep_oldest(s);
                } else {
                    gc->cache_pick_best = 0;
                    zmt_gselect_pick_best(gc);
                }
                now = now_us();
            }
            s->next_select = now + 100000;
        } else if (log->cache_format) {
            s->next_select = now_us() + 10000000;
        } else if (s->next_select <= now + tick) {
            struct zmt_device *dev = static_cast<struct zmt_device *>(log->client);
            const u32 lebs = log->leb_count ? log->leb_count : 1;
            const u64 free_pct = (u64)log->free_count * 100 / lebs;
            // Idle grooming needs a nonzero rate (it divides the delay below), normal write mode
            // and at most 50 percent of the LEBs free.
            if (!gc->info.idle_groom_rate || (dev && dev->write_mode != ZMT_WRITE_MODE_NORMAL) || free_pct > 50) {
                gc->idle = 0;
            } else {
                const u64 t = zamtrel_get_lbolt();
                const u64 per_s = zamtrel_usectohz(1000000);
                const u64 elapsed = t - gc->last_idle_sample;
                // Host traffic is judged over windows longer than a second; until one has passed,
                // the previous verdict stands.
                if (elapsed > per_s) {
                    const u64 mib = __atomic_load_n(&gc->host_bytes, __ATOMIC_RELAXED) >> 20;
                    // MiB per second against the threshold, cross-multiplied to avoid a division:
                    // 30 MiB in 2 s with a threshold of 20 gives 30 < 40, so idle.
                    gc->idle = mib * per_s < (u64)gc->info.consider_idle_rate * elapsed;
                    __atomic_store_n(&gc->host_bytes, 0ull, __ATOMIC_RELAXED);
                    gc->last_idle_sample = t;
                }
            }
            if (!gc->idle) {
                s->next_select = now + 1000000;
            } else if (zmt_gc_groom_pending(gc)) {
                s->next_select = now + 250000;
            } else {
                const u64 bytes = zmt_gselect_pick_best(gc);
                now = now_us();
                if (!zmt_gc_groom_pending(gc)) {
                    s->next_select = now + 1000000;
                } else if (!bytes) {
                    // Work is queued but the pick reported no bytes to copy, so there is nothing
                    // to pace and the next look comes soon.
                    s->next_select = now + 20000;
                } else {
                    const u64 p = (u64)log->free_count * 100 / lebs;
                    // Paces idle grooming by the data to copy, faster as free LEBs run out: c is
                    // 100 at 0 percent free, 20 at 4 percent, and 1 from 5 percent up. For 256 MiB
                    // at a rate of 10 the delay is 25.6 s with c = 1 and 1.28 s with c = 20.
                    const u64 c = p <= 4 ? 100 - 20 * p : 1;
                    u64 delay = ((bytes * 1000000ull) >> 20) / (c * gc->info.idle_groom_rate);
                    if (delay < 10000)
                        delay = 10000;
                    s->next_select = now + delay;
                }
            }
        }
        if (s->next_oldest < now + tick && !log->cache_format) {
            zmt_gselect_sweep_oldest(s);
            const u64 every = (u64)gc->info.oldest_interval_ms * 1000;
            // A sweep that may queue several LEBs pushes the next one out in proportion: a count
            // of 4 at a 1 s interval sweeps every 4 s. If the deadline is still in the past, it
            // restarts from now rather than catching up in a burst.
            s->next_oldest += gc->info.oldest_count > 1 ? gc->info.oldest_count * every : every;
            if (now > s->next_oldest)
                s->next_oldest = now + every;
        }
        if (zmt_gc_groom_pending(gc))
            zmt_groomer_kick(gc);
    }
    // zmt_gselect_stop frees the selector once it sees SEL_ENDED, so nothing here may touch it
    // after the unlock.
    zamtrel_spin_lock(&s->lock);
    s->awake = 0;
    s->flags |= SEL_ENDED;
    zamtrel_condvar_broadcast(&s->cond);
    zamtrel_spin_unlock(&s->lock);
    return 0;
}

}  // namespace

void zmt_gselect_consider(struct zmt_gselect_candidate *be, struct zmt_gselect_candidate *bf,
                          const struct zmt_gselect_candidate *c)
{
    // 40 and 60 valid packets share bucket 1, so the lower erase count wins; 31 beats 32 whatever
    // the wear. On a full tie the earlier LEB stays.
    if (be->leb == 0xFFFF || c->valid / 32 < be->valid / 32 ||
        (c->valid / 32 == be->valid / 32 && c->erase < be->erase))
        *be = *c;
    if (bf->leb == 0xFFFF || c->reclaim > bf->reclaim)
        *bf = *c;
}

// Both candidates are filled by the same calls, so an empty be means no candidate at all. With
// 1000 usable, 199 valid gives 19 percent and keeps be; 200 switches to bf.
const struct zmt_gselect_candidate *zmt_gselect_choose(const struct zmt_gselect_candidate *be,
                                                       const struct zmt_gselect_candidate *bf)
{
    if (be->leb == 0xFFFF)
        return nullptr;
    const u64 share = be->usable ? (u64)be->valid * 100 / be->usable : 100;
    return share >= 20 ? bf : be;
}

// Scans the log's LEBs and queues one. Returns the bytes of valid data in it, which the idle
// pacing uses; 0 can mean nothing was queued or that the LEB held no valid packets, so callers
// check the queue to tell.
u64 zmt_gselect_pick_best(struct zmt_gc_control *gc)
{
    struct zmt_log *log = gc->log;
    struct zamtrel_channel *ch = log->channel;
    struct zmt_gselect_candidate be = {0xFFFF, 0, 0xFFFFFFFFu, 0xFFFFFFFFu, 0};
    struct zmt_gselect_candidate bf = be;
    const u32 m = margin(log);
    for (u32 i = log->first_leb; i < (u32)log->first_leb + log->leb_count && i < log->chan_lebs; i++) {
        struct zmt_log_leb *l = &log->lebs[i];
        const u32 ps = l->process_state.state;
        if (ps == ZMT_LEB_PROC_DATA_INTEGRITY_FAIL && l->valid_packets == 0) {
            zmt_gc_release_failed_leb(log, (u16)i);
            continue;
        }
        if (ps != ZMT_LEB_PROC_NORMAL && ps != ZMT_LEB_PROC_PENDING_NORMAL_SCAN &&
            ps != ZMT_LEB_PROC_PENDING_URGENT_SCAN)
            continue;
        // Only an LEB in service is worth emptying: a retired one or a copy
        // of the LEB map is not the log's to reuse.
        if (l->functional_state.state != ZMT_LEB_FUNC_CLOSED ||
            (ch && zmt_leb_map_get_state(ch, (u16)i) != ZMT_LEB_STATE_IN_SERVICE))
            continue;
        const u32 data = zmt_log_eb_data_packets(log, (u16)i);
        struct zmt_gselect_candidate c;
        c.leb = (u16)i;
        c.valid = l->valid_packets;
        c.usable = data > m ? data - m : 0;
        // Signed, because the margin can leave usable below valid.
        const s64 reclaim = (s64)c.usable - (s64)c.valid;
        c.reclaim = reclaim > 0 ? (u32)reclaim : 0;
        c.erase = ch && ch->leb_info && i < ch->leb_info_count ? ch->leb_info[i].erase_count : 0;
        // A cache-format log wants at least a quarter back: with 1000 usable, at most 750 valid,
        // against 999 for other logs. The negative case is tested first, since the unsigned cast
        // would make it huge.
        if (log->cache_format ? (reclaim < 0 || (u64)reclaim < c.usable / 4) : reclaim <= 0)
            continue;
        zmt_gselect_consider(&be, &bf, &c);
    }
    const struct zmt_gselect_candidate *pick = zmt_gselect_choose(&be, &bf);
    if (!pick || zmt_gc_queue_leb_groom(log, pick->leb, ZMT_GROOM_REASON_BEST))
        return 0;
    return (u64)pick->valid * log->sector_size;
}

// Walks the log's chain from its oldest LEB, stopping at the append LEB, the chain's end or
// oldest_count LEBs. A count of 0 turns the sweep off, though its time is still noted.
int zmt_gselect_sweep_oldest(struct zmt_groom_selector *s)
{
    struct zmt_log *log = s->log;
    struct zmt_gc_control *gc = s->gc;
    u32 queued = 0;
    u16 leb = 0xFFFF;
    if (gc->info.oldest_count) {
        // Both ends of the walk are read under one hold of the lock, so they belong to the same
        // moment; the walk itself runs without it.
        zamtrel_spin_lock(&log->pool_lock);
        leb = log->oldest_leb;
        const u16 append = log->append_leb;
        zamtrel_spin_unlock(&log->pool_lock);
        while (queued < gc->info.oldest_count && leb != 0 && leb != 0xFFFF && leb != append && leb < log->chan_lebs) {
            struct zmt_log_leb *l = &log->lebs[leb];
            zmt_gc_release_failed_leb(log, leb);
            if (l->process_state.state == ZMT_LEB_PROC_NORMAL && l->functional_state.state == ZMT_LEB_FUNC_CLOSED) {
                zmt_gc_queue_leb_groom(log, leb, ZMT_GROOM_REASON_OLDEST);
                queued++;
            }
            u16 next = 0xFFFF;
            if (zmt_log_chain_next(log, leb, &next))
                break;
            leb = next;
        }
    }
    gc->last_oldest_sweep = zamtrel_get_lbolt();
    return (int)queued;
}

int zmt_gselect_start(struct zmt_log *log)
{
    struct zmt_gc_control *gc = log->gc;
    if (!gc)
        return -EINVAL;
    struct zmt_groom_selector *s = (struct zmt_groom_selector *)kzmt_malloc(sizeof *s);
    if (!s) {
        kzmt_print(KZMT_ERR "%s ERROR: Unable to alloc memory for groom selector, thread exiting.\n", bus(log));
        return -ENOMEM;
    }
    kzmt_memset(s, 0, sizeof *s);
    s->gc = gc;
    s->log = log;
    s->awake = 1;
    zamtrel_init_spin(&s->lock, "zmt_groom_selector");
    zamtrel_condvar_init(&s->cond, "zmt_slct_cv");
    zamtrel_spin_lock_irqsave(&gc->lock);
    // One selector per gc record: a second start undoes its own setup and leaves the registered
    // one alone.
    if (gc->selector) {
        zamtrel_spin_unlock_irqrestore(&gc->lock);
        zamtrel_condvar_destroy(&s->cond);
        zamtrel_destroy_spin(&s->lock);
        kzmt_free(s, sizeof *s);
        return -EBUSY;
    }
    gc->selector = s;
    zamtrel_spin_unlock_irqrestore(&gc->lock);
    zmt_gc_replay_deferred(gc);
    struct zmt_device *dev = static_cast<struct zmt_device *>(log->client);
    long rc = zamtrel_create_kthread(selector_thread, s, -1, "%s-gselect", dev ? dev->dev_name : bus(log));
    if (rc <= 0) {
        // No thread: the start fails and nothing stays registered.
        kzmt_print(KZMT_ERR "%s: groom selector thread could not start (%ld)\n", bus(log), rc);
        // Unregistered before it is destroyed, as zmt_gselect_wake reaches the selector through
        // this pointer under the same lock.
        zamtrel_spin_lock_irqsave(&gc->lock);
        gc->selector = nullptr;
        zamtrel_spin_unlock_irqrestore(&gc->lock);
        zamtrel_condvar_destroy(&s->cond);
        zamtrel_destroy_spin(&s->lock);
        kzmt_free(s, sizeof *s);
        return rc < 0 ? (int)rc : -ENOMEM;
    }
    return 0;
}

// Unregisters first, so no new wake can find the selector, then waits for the thread to end before
// freeing. A repeated call finds no selector and returns.
void zmt_gselect_stop(struct zmt_log *log)
{
    struct zmt_gc_control *gc = log ? log->gc : nullptr;
    if (!gc)
        return;
    zamtrel_spin_lock_irqsave(&gc->lock);
    struct zmt_groom_selector *s = gc->selector;
    gc->selector = nullptr;
    zamtrel_spin_unlock_irqrestore(&gc->lock);
    if (!s)
        return;
    zamtrel_spin_lock(&s->lock);
    s->flags |= SEL_STOP;
    zamtrel_condvar_broadcast(&s->cond);
    while (!(s->flags & SEL_ENDED))
        zamtrel_condvar_timedwait(&s->cond, &s->lock, 100000);
    zamtrel_spin_unlock(&s->lock);
    zamtrel_condvar_destroy(&s->cond);
    zamtrel_destroy_spin(&s->lock);
    kzmt_free(s, sizeof *s);
}

void zmt_gselect_wake(struct zmt_gc_control *gc)
{
    if (!gc)
        return;
    // Held across the whole wake, which keeps the selector from being unregistered and freed
    // meanwhile. The order is this lock, then the selector's; taking them the other way round
    // could deadlock.
    zamtrel_spin_lock_irqsave(&gc->lock);
    struct zmt_groom_selector *s = gc->selector;
    if (s) {
        zamtrel_spin_lock(&s->lock);
        if (!s->awake)
            zamtrel_condvar_broadcast(&s->cond);
        zamtrel_spin_unlock(&s->lock);
    }
    zamtrel_spin_unlock_irqrestore(&gc->lock);
}
