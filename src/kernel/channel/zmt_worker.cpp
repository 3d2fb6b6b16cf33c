// The channel service pass (retire, watchdog, issue, interrupt re-arm) and
// the per-channel worker thread that runs it.
//
// The retire walk takes no lock: the issue pass fills the in-flight tables
// at their heads under "zmt_issue", this pass empties them at their tails
// and stops at the first empty or unfinished slot.
#include "kzmt_log.h"
#include "kzmt_thread.h"
#include "kzmt_time.h"
#include "channel/lebmap/zmt_lebmap.h"
#include "channel/zmt_chan_fail.h"
#include "channel/zmt_channel.h"
#include "channel/zmt_completion.h"
#include "channel/zmt_req_engine.h"
#include "channel/zmt_resources.h"
#include "channel/zmt_seq.h"

static u32 still_handling;   // passes that found a failed channel with completion work

static inline bool reached(u32 done, u32 want, unsigned width) { return zmt_seq_diff(done, want, width) >= 0; }

static bool read_finished(struct zamtrel_channel *ch, struct brevon_request *r)
{
    struct brevon_request *last = r;
    while (last->contig_next)
        last = last->contig_next;
    if (!(__atomic_load_n(&last->flags, __ATOMIC_SEQ_CST) & BREVON_RF_ISSUED))
        return false;
    // A read that failed mid-transfer is finished like any other: the card
    // goes on writing its buffer until its DMA count is in. (Reads of a
    // failed channel are taken off this table by the issue pass.)
    u32 dma = __atomic_load_n(&ch->dma_read_completed, __ATOMIC_ACQUIRE);
    if (!reached(dma, last->dma_read_last, ZMT_SEQ_BITS_CMD))
        return false;
    u32 reports = __atomic_load_n(&ch->rber_expected, __ATOMIC_ACQUIRE);
    if (!reached(reports, r->report_last - 1, ZMT_SEQ_BITS_CMD))
        return false;
    // The check-byte records of its chunks were posted before its DMA count:
    // each must be solved and accounted first (an uncorrectable chunk fails
    // the read).
    return !zmt_soft_ecc_read_pending(ch, r);
}

// A write or erase that failed on some pads is finished like any other:
// the card still holds its bank queue slots and takes its data until its
// counts are in, so its budget and buffers go back only then. (Ordered
// requests of a failed channel are taken off this table by the issue pass.)
static bool ordered_finished(struct zamtrel_channel *ch, struct brevon_request *r)
{
    for (u32 b = 0; b < ZMT_BANKS_MAX; b++) {
        if (r->cmd_last[b] == r->cmd_first[b])
            continue;
        if (!reached(__atomic_load_n(&ch->bank_completed[b], __ATOMIC_ACQUIRE), r->cmd_last[b], ZMT_SEQ_BITS_CMD))
            return false;
    }
    if (r->flags & BREVON_RF_FLUSH_TRACKED) {
        // Every page the request wrote has been programmed, so the
        // packetizer took all of its data: a flush-tracked request asks for
        // a packetizer count only now and then, and must not wait for one.
        struct zmt_chan_resources *rs = &ch->res;
        zamtrel_spin_lock_irqsave(&ch->flush_lock);
        bool ok = rs->flush_completed == rs->flush_alloc ||
                  zmt_seq_diff(rs->flush[rs->flush_completed].seq, r->flush_last, ZMT_SEQ_BITS_FLUSH) > 0;
        // A flush retires in issue order, so each reports the lost pages
        // behind it that no earlier flush reported.
        if (ok && r->type != BREVON_REQ_APPEND && r->type != BREVON_REQ_PAGE_PROGRAM)
            brevon_flush_report_lost(ch, r);
        zamtrel_spin_unlock_irqrestore(&ch->flush_lock);
        return ok;
    }
    if (r->pkt_last != r->pkt_first &&
        !reached(__atomic_load_n(&ch->pkt_completed, __ATOMIC_ACQUIRE), r->pkt_last, ZMT_SEQ_BITS_PKT))
        return false;
    return true;
}

// Retires finished requests into list; returns the ordered requests retired
// and counts everything retired in *all.
static u32 retire(struct zamtrel_channel *ch, struct zmt_list *list, u32 *all)
{
    struct zmt_chan_engine *e = zmt_engine(ch);
    struct zmt_chan_requests *rq = &ch->req;
    u32 ordered = 0;
    for (;;) {
        struct brevon_request *r = __atomic_load_n(&rq->read_in_flight[rq->read_tail], __ATOMIC_ACQUIRE);
        if (!r || !read_finished(ch, r))
            break;
        e->read_bytes_done += r->length;
        // The completion path looks requests up while this runs.
        __atomic_store_n(&rq->read_in_flight[rq->read_tail], nullptr, __ATOMIC_RELEASE);
        __atomic_store_n(&rq->read_tail, (rq->read_tail + 1) & (ZMT_READ_IN_FLIGHT - 1), __ATOMIC_RELEASE);
        for (u32 b = 0; b < 8; b++)
            if (r->bank_mask & (1u << b))
                __atomic_sub_fetch(&e->bank_reads[b], 1, __ATOMIC_SEQ_CST);
        zmt_list_add_tail(&r->queue_link, list);
        (*all)++;
    }
    while (rq->ordered_slots) {
        struct brevon_request *r = __atomic_load_n(&rq->ordered_in_flight[rq->ordered_tail], __ATOMIC_ACQUIRE);
        if (!r || !ordered_finished(ch, r))
            break;
        e->ordered_bytes_done += r->length;
        __atomic_store_n(&rq->ordered_in_flight[rq->ordered_tail], nullptr, __ATOMIC_RELEASE);
        __atomic_store_n(&rq->ordered_tail, (rq->ordered_tail + 1) % rq->ordered_slots, __ATOMIC_RELEASE);
        zmt_list_add_tail(&r->queue_link, list);
        ordered++;
        (*all)++;
    }
    zamtrel_spin_lock_irqsave(&ch->orq_lock);
    while (!zmt_list_empty(&e->fail_q.list)) {
        struct brevon_request *r = brevon_queue_head(&e->fail_q);
        brevon_queue_unlink(r);
        zmt_list_add_tail(&r->queue_link, list);
        (*all)++;
    }
    zamtrel_spin_unlock_irqrestore(&ch->orq_lock);
    return ordered;
}

static void update_average(struct zmt_chan_engine *e, u32 retired)
{
    u32 v = 7 * e->retire_avg + 256 * retired;
    e->retire_avg = (v + 4) / 8;
}

// The watchdog's look at one candidate: true when stuck.
static bool stuck(u64 now, u64 t, u64 last_completion)
{
    u64 age = now > t ? now - t : 0;
    if (age > 300000000ull)
        return true;
    return age > 50000000ull && now - last_completion > 50000000ull;
}

static void fire(struct zamtrel_channel *ch, const char *kind, u64 now, u64 t, u64 last_completion, int which,
                 struct brevon_request *req)
{
    struct zmt_chan_engine *e = zmt_engine(ch);
    const char *name = zmt_chan_name(ch);
    u64 age = now - t;
    if (!e->pipeline_flush_mark) {
        if (age > 300000000ull)
            kzmt_print(KZMT_ERR "%s: Watchdog fired - %s stuck issued %lu (%lu, %lu) us ago\n", name, kind,
                       (unsigned long)age, (unsigned long)now, (unsigned long)t);
        else
            kzmt_print(KZMT_ERR "%s: Watchdog fired - %s stuck issued %lu us ago last completion %lu us ago\n", name,
                       kind, (unsigned long)age, (unsigned long)(now - last_completion));
    }
    if (which == 0) {
        kzmt_print(KZMT_INFO "stuck req\n");
        zmt_request_dump(req, "    ", 0);
    } else if (e->pipeline_flush_mark) {
        kzmt_print(KZMT_INFO "%s: pipeline flush failed.\n", name);
    } else if (which == 1) {
        kzmt_print(KZMT_INFO "stuck ordered req\n");
        zmt_request_dump(req, "    ", 0);
    } else {
        struct zmt_chan_resources *rs = &ch->res;
        struct brevon_flush_record *f = &rs->flush[rs->flush_completed];
        kzmt_print(KZMT_INFO "stuck flush %u:%u(%u) bank %u tag 0x%x seq %u bcomp 0x%x comp %u req %u.\n", f->leb,
                   f->page, f->phys_page, f->bank, f->cmd, f->seq, ch->bank_completed[f->bank & 7],
                   rs->flush_completed, rs->flush_released);
    }
    brevon_fail_channel_ex(ch, 1);
}

// 0 nothing stuck (progress noted), 1 stuck at the first look (drained),
// 2 the channel was failed.
static int watchdog(struct zamtrel_channel *ch, u64 now, int look)
{
    struct zmt_chan_engine *e = zmt_engine(ch);
    struct zmt_chan_requests *rq = &ch->req;
    brevon_check_bus_enumeration(ch);
    if (zmt_chan_state(ch) == ZAMTREL_CHANNEL_BAD)
        return 2;
    u64 lc = e->last_completion;
    struct brevon_request *r = rq->read_in_flight[rq->read_tail];
    int which = -1;
    u64 t = 0;
    if (r && (r->flags & BREVON_RF_ISSUED) && stuck(now, (u64)r->issue_time, lc)) {
        which = 0;
        t = (u64)r->issue_time;
    }
    if (which < 0 && rq->ordered_slots) {
        r = rq->ordered_in_flight[rq->ordered_tail];
        if (r && (r->flags & BREVON_RF_ISSUED) && stuck(now, (u64)r->issue_time, lc)) {
            which = 1;
            t = (u64)r->issue_time;
        }
    }
    if (which < 0) {
        struct zmt_chan_resources *rs = &ch->res;
        if (rs->flush_completed == rs->flush_released) {
            e->last_progress = now;
            return 0;
        }
        struct brevon_flush_record *f = &rs->flush[rs->flush_completed];
        if (!stuck(now, f->release_time, lc)) {
            e->last_progress = now;
            return 0;
        }
        which = 2;
        t = f->release_time;
        r = nullptr;
    }
    if (look == 0) {
        if (ch->cpl_ring && ch->cpl_ring[ch->cpl_read] != ZMT_CPL_EMPTY)
            brevon_drain_completions(ch);
        return 1;
    }
    fire(ch, which == 2 ? "flush" : "request", now, t, lc, which, r);
    return 2;
}

u64 brevon_channel_service(struct zamtrel_channel *ch, u8 full)
{
    struct zmt_chan_engine *e = zmt_engine(ch);
    if (!e)
        return 1000000;
    u64 now = zamtrel_getmicrotime();
    u64 next = brevon_flush_deadline_check(ch, now);
    if (!full) {
        brevon_issue_pass(ch, 0, nullptr);
        return next;
    }
    u32 st = zmt_chan_state(ch);
    if (st != e->last_state) {
        zmt_log_op_channel_failed(ch);
        e->last_state = st;
    }
    // Flagged chunks first: their reads retire only once they are solved.
    zmt_soft_ecc_run(ch);
    int look = 0;
    for (;;) {
        u32 all = 0;
        bool retired_ordered = false;
        if (__atomic_fetch_and(&ch->flags, ~(u32)ZMT_CHAN_COMPLETION_WORK, __ATOMIC_SEQ_CST) &
            ZMT_CHAN_COMPLETION_WORK) {
            struct zmt_list list;
            zmt_list_init(&list);
            u32 ordered = retire(ch, &list, &all);
            if (!zmt_list_empty(&list))
                brevon_complete_requests(ch, &list);
            if (ordered) {
                retired_ordered = true;
                e->last_progress = now;
            }
            update_average(e, all);
        }
        // Only retired ordered requests count as progress: reads that keep
        // retiring must not hide a write or erase that never finishes.
        if (retired_ordered || zmt_chan_state(ch) == ZAMTREL_CHANNEL_BAD || now - e->last_progress <= 10000000ull)
            break;
        int w = watchdog(ch, now, look);
        if (w != 1)
            break;
        look = 1;
        __atomic_or_fetch(&ch->flags, ZMT_CHAN_COMPLETION_WORK, __ATOMIC_SEQ_CST);
    }
    brevon_issue_pass(ch, 1, &next);
    if (ch->cpl_ring) {
        u32 w = __atomic_load_n(&ch->cpl_ring[ch->cpl_read], __ATOMIC_ACQUIRE);
        if (w == ZMT_CPL_EMPTY) {
            if (!(__atomic_load_n(&ch->flags, __ATOMIC_SEQ_CST) & ZMT_CHAN_INTR_ENABLED))
                brevon_intr_enable(ch);
        } else {
            brevon_drain_completions(ch);
        }
    }
    if (zmt_chan_state(ch) == ZAMTREL_CHANNEL_BAD &&
        (__atomic_load_n(&ch->flags, __ATOMIC_SEQ_CST) & ZMT_CHAN_COMPLETION_WORK)) {
        kzmt_print(KZMT_INFO "Still handling interrupts\n");
        u32 before = __atomic_fetch_add(&still_handling, 1, __ATOMIC_SEQ_CST);
        // Requests failed onto "Fail Q" still need the next pass to complete
        // them: the completion work bit stays while any wait there.
        zamtrel_spin_lock_irqsave(&ch->orq_lock);
        bool failed_waiting = !zmt_list_empty(&e->fail_q.list);
        zamtrel_spin_unlock_irqrestore(&ch->orq_lock);
        if (before % 5 && !failed_waiting)
            __atomic_and_fetch(&ch->flags, ~(u32)ZMT_CHAN_COMPLETION_WORK, __ATOMIC_SEQ_CST);
    }
    return next;
}

int brevon_worker_main(void *arg)
{
    struct zamtrel_channel *ch = (struct zamtrel_channel *)arg;
    struct zmt_chan_engine *e = zmt_engine(ch);
    kzmt_bind_kthread_to_node(-1);
    __atomic_or_fetch(&ch->flags, ZMT_CHAN_WORKER_AWAKE, __ATOMIC_SEQ_CST);
    u64 next = 0;
    u32 busy = 0;
    for (;;) {
        // The awake bit changes only under "zmt_work_lk" and goes down before
        // the work test. A waker tests it under the same lock: it finds the
        // bit set only while this thread is outside this section (its next
        // work test sees the waker's work), else clear while this thread
        // waits, and its broadcast cannot be missed.
        zamtrel_spin_lock_irqsave(&ch->work_lock);
        bool waited = false;
        for (;;) {
            __atomic_and_fetch(&ch->flags, ~(u32)ZMT_CHAN_WORKER_AWAKE, __ATOMIC_SEQ_CST);
            if (brevon_worker_has_work(ch))
                break;
            int woke = zamtrel_condvar_timedwait(&ch->work_cv, &ch->work_lock, next ? next : 1);
            waited = true;
            if (!woke)
                break;
        }
        __atomic_or_fetch(&ch->flags, ZMT_CHAN_WORKER_AWAKE, __ATOMIC_SEQ_CST);
        zamtrel_spin_unlock_irqrestore(&ch->work_lock);
        if (!waited) {
            e->found_work++;
            busy++;
        } else {
            busy = 0;
        }
        __atomic_and_fetch(&ch->flags, ~(u32)ZMT_CHAN_FLUSH_TIMER, __ATOMIC_SEQ_CST);
        if (__atomic_fetch_and(&ch->flags, ~(u32)ZMT_CHAN_DEFERRED_LEB_WORK, __ATOMIC_SEQ_CST) &
            ZMT_CHAN_DEFERRED_LEB_WORK) {
            // The deferred LEB work belongs to the attached client (groomer
            // and scanner); without one the LEB info flags keep it. The map
            // applies the copy read errors its completions noted, when
            // "zmt_iemh" is free: its holder may be waiting for this thread
            // to complete its writes, so a held mutex only brings the work
            // back for the next turn.
            if (zmt_leb_map_apply_copy_read_errors(ch, 0) == -11)
                __atomic_or_fetch(&ch->flags, ZMT_CHAN_DEFERRED_LEB_WORK, __ATOMIC_SEQ_CST);
            zmt_log_op_run_deferred(ch);
        }
        next = brevon_channel_service(ch, 1);
        if (busy && busy % 512 == 0)
            zamtrel_schedule_yield();
        if (__atomic_load_n(&ch->flags, __ATOMIC_SEQ_CST) & ZMT_CHAN_STOP)
            break;
    }
    zamtrel_spin_lock_irqsave(&e->exit_lock);
    __atomic_or_fetch(&ch->flags, ZMT_CHAN_STARTING, __ATOMIC_SEQ_CST);
    e->worker_running = 0;
    zamtrel_condvar_broadcast(&e->exit_cv);
    zamtrel_spin_unlock_irqrestore(&e->exit_lock);
    return 0;
}

int brevon_worker_thread_start(struct zamtrel_channel *ch)
{
    struct zmt_chan_engine *e = zmt_engine(ch);
    if (!e)
        return -22;
    // One worker per channel: a second one would outlive the stop, which
    // waits for one exit only, and run on the channel after it is freed.
    u8 idle = 0;
    if (!__atomic_compare_exchange_n(&e->worker_running, &idle, (u8)1, false,
                                     __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
        return -16;
    __atomic_and_fetch(&ch->flags, ~(u32)(ZMT_CHAN_STOP | ZMT_CHAN_STARTING), __ATOMIC_SEQ_CST);
    e->last_progress = zamtrel_getmicrotime();
    long rc = zamtrel_create_kthread(brevon_worker_main, ch, -1, "%s-worker",
                                     ch->card_name ? ch->card_name : zmt_chan_name(ch));
    if (rc < 0) {
        e->worker_running = 0;
        return (int)rc;
    }
    return 0;
}

// Timed waits of 100 ms before a worker that has not left is reported.
u32 zmt_worker_exit_waits = 302;

int brevon_worker_thread_stop(struct zamtrel_channel *ch)
{
    struct zmt_chan_engine *e = zmt_engine(ch);
    if (!e || !e->worker_running)
        return 0;
    __atomic_or_fetch(&ch->flags, ZMT_CHAN_STOP, __ATOMIC_SEQ_CST);
    // About 30 s of waking and waiting; a worker still running then is
    // reported, and waited for on: the channel it runs on is freed only
    // after it has left.
    bool reported = false;
    for (u32 i = 0;; i++) {
        zamtrel_spin_lock_irqsave(&ch->work_lock);
        zamtrel_condvar_broadcast(&ch->work_cv);
        zamtrel_spin_unlock_irqrestore(&ch->work_lock);
        zamtrel_spin_lock_irqsave(&e->exit_lock);
        if (e->worker_running)
            zamtrel_condvar_timedwait(&e->exit_cv, &e->exit_lock, 100000);
        bool running = e->worker_running;
        zamtrel_spin_unlock_irqrestore(&e->exit_lock);
        if (!running)
            return reported ? -110 : 0;
        if (i + 1 >= zmt_worker_exit_waits && !reported) {
            kzmt_print(KZMT_ERR "%s: Timed out waiting for WORKER1 to exit\n", zmt_chan_name(ch));
            reported = true;
        }
    }
}
