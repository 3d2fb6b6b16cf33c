// Submission, queueing, the bank-read picks and the issue pass.
//
// Submission never waits for the hardware and never fails synchronously: a
// chain that fails validation is queued as failed and completes with its
// status. One issue pass runs at a time ("zmt_issue"); submitters only try
// the lock and leave the work to the worker when it is busy.
#include "kzmt_log.h"
#include "kzmt_time.h"
#include "channel/zmt_chan_fail.h"
#include "channel/zmt_channel.h"
#include "channel/zmt_cmd_ring.h"
#include "channel/zmt_req_engine.h"
#include "channel/zmt_resources.h"
#include "channel/zmt_seq.h"

// Carries requests from submission to the hardware. Submitted chains are validated, then placed
// under orq_lock on ordered, zero-data or per-bank queues, or parked as a whole while a hold is
// active. The issue pass runs under issue_lock: it gathers candidates, lets a pick function take
// one with its resources, and either parks it behind a flush record or issues it into an in-flight
// table, then rings the doorbell once. The NEEDS_ISSUE flag and the queued and urgent counters
// link both sides: queueing raises them, issuing or parking lowers them. Where both locks are
// needed, issue_lock is taken before orq_lock.
static inline struct brevon_request *chain_member(struct zmt_list *l)
{
    return (struct brevon_request *)((u8 *)l - __builtin_offsetof(struct brevon_request, chain));
}
static inline struct brevon_request *queue_member(struct zmt_list *l)
{
    return (struct brevon_request *)((u8 *)l - __builtin_offsetof(struct brevon_request, queue_link));
}

// The flag word is changed under several different locks and sometimes under none, so each change
// must be a single atomic operation or a concurrent update of another bit would be lost.
static void set_flag(struct zamtrel_channel *ch, u32 bit) { __atomic_or_fetch(&ch->flags, bit, __ATOMIC_SEQ_CST); }
static void clear_flag(struct zamtrel_channel *ch, u32 bit)
{
    __atomic_and_fetch(&ch->flags, ~bit, __ATOMIC_SEQ_CST);
}

// Inserts directly ahead of "before"; passing the queue's own list head therefore appends. The
// count and the back pointer are kept by hand here and must stay in step with the list.
static void queue_at(struct brevon_queue *q, struct brevon_request *req, struct zmt_list *before)
{
    zmt_list_add_tail(&req->queue_link, before);
    q->count++;
    req->queue = q;
}

// Queues a validated chain; "zmt_orq" held.
// One request of a routed (non-ordered) chain onto its queue, or onto
// "Fail Q" when it failed validation. "zmt_orq" held.
static void queue_routed(struct zamtrel_channel *ch, struct zmt_chan_engine *e, struct brevon_request *r, u32 *queued,
                         u32 *urgent, bool *filled_empty)
{
    // A failed request is left out of the queued and urgent counts, because no pick will ever take
    // it and lower them again; only completion has work to do.
    if (r->flags & BREVON_RF_FAILED) {
        brevon_queue_append(&e->fail_q, r);
        set_flag(ch, ZMT_CHAN_COMPLETION_WORK);
        return;
    }
    struct brevon_queue *q;
    // Any route other than 1 is taken as a bank read, so a route 0 request must not come here. The
    // mask folds banks onto eight queues: bank 9 shares queue 1.
    if (r->route == 1)
        q = &e->zero_q;
    else
        q = (r->flags & BREVON_RF_GROOMER) ? &e->groomer_read_q[r->route_bank & 7] : &e->read_q[r->route_bank & 7];
    // Tested before the append, since afterwards the queue is never empty.
    if (zmt_list_empty(&q->list))
        *filled_empty = true;
    r->flags |= BREVON_RF_QUEUED;
    brevon_queue_append(q, r);
    (*queued)++;
    if (r->flags & BREVON_RF_URGENT)
        (*urgent)++;
}

// An ordered chain (route 0 on its head) goes as one unbroken run onto a single queue, while a
// routed chain is split up by each member's own route. Ordered members that failed validation are
// queued too: they keep their place, and issue_one skips their handler.
static void queue_chain_locked(struct zamtrel_channel *ch, struct brevon_request *head)
{
    struct zmt_chan_engine *e = zmt_engine(ch);
    // Grows with every chain queued, so a lower number means queued earlier; the issue pass
    // compares these numbers when a groomer read cannot be picked.
    head->submit_seq = ++e->submit_seq;
    u32 queued = 0, urgent = 0;
    bool filled_empty = false;
    if (head->route == 0) {
        bool groomer = head->flags & BREVON_RF_GROOMER;
        struct brevon_queue *q = groomer ? &e->groomer_ordered_q : &e->ordered_q;
        filled_empty = zmt_list_empty(&q->list);
        struct zmt_list *before = &q->list;
        // Urgent placement means the front of the queue, except that while ordered_chain is set
        // the requests at the front sharing one chain head must not be split. With A2 A3 B1
        // queued, an urgent U gives A2 A3 U B1; with ordered_chain clear it gives U A2 A3 B1. On
        // an empty queue the front is the list head itself.
        if (head->flags & BREVON_RF_URGENT_PLACE) {
            before = q->list.next;
            if (e->ordered_chain && !groomer && !zmt_list_empty(&q->list)) {
                struct brevon_request *front = queue_member(q->list.next);
                struct brevon_request *ch_head = front->chain_head;
                struct zmt_list *l = q->list.next;
                while (l != &q->list && queue_member(l)->chain_head == ch_head)
                    l = l->next;
                before = l;
            }
        }
        struct brevon_request *r = head;
        struct zmt_list *m = &head->chain;
        // The chain is a ring with no separate anchor, so the walk handles the head first and
        // stops on returning to its link. "before" stays fixed, which leaves the members in chain
        // order.
        for (;;) {
            r->flags |= BREVON_RF_QUEUED;
            queue_at(q, r, before);
            queued++;
            if (r->flags & BREVON_RF_URGENT)
                urgent++;
            m = m->next;
            if (m == &head->chain)
                break;
            r = chain_member(m);
        }
    } else {
        struct brevon_request *r = head;
        struct zmt_list *m = &head->chain;
        // Queueing uses queue_link and the walk uses chain, so a member can be put on a queue
        // without disturbing the ring.
        for (;;) {
            queue_routed(ch, e, r, &queued, &urgent, &filled_empty);
            m = m->next;
            if (m == &head->chain)
                break;
            r = chain_member(m);
        }
    }
    // Added while orq_lock is still held, so no pick can take one of these requests before it is
    // counted.
    __atomic_add_fetch(&e->queued, queued, __ATOMIC_SEQ_CST);
    __atomic_add_fetch(&e->urgent, urgent, __ATOMIC_SEQ_CST);
    // Raised only when a queue went from empty to filled. Requests added behind others are still
    // found, because the issue pass also runs on a nonzero queued count.
    if (filled_empty)
        set_flag(ch, ZMT_CHAN_NEEDS_ISSUE);
}

// Only queues the chain: it neither validates it nor runs the service, so nothing is issued until
// a later pass.
void brevon_queue_request_chain(struct zamtrel_channel *ch, struct brevon_request *head)
{
    zamtrel_spin_lock_irqsave(&ch->orq_lock);
    queue_chain_locked(ch, head);
    zamtrel_spin_unlock_irqrestore(&ch->orq_lock);
}

// Puts back one request, not its chain, with a new sequence number. It uses the routed path, so
// the request must have a nonzero route. The flag is raised whether or not the queue was empty.
void brevon_requeue_request(struct zamtrel_channel *ch, struct brevon_request *req)
{
    struct zmt_chan_engine *e = zmt_engine(ch);
    u32 queued = 0, urgent = 0;
    bool filled_empty = false;
    zamtrel_spin_lock_irqsave(&ch->orq_lock);
    req->submit_seq = ++e->submit_seq;
    queue_routed(ch, e, req, &queued, &urgent, &filled_empty);
    __atomic_add_fetch(&e->queued, queued, __ATOMIC_SEQ_CST);
    __atomic_add_fetch(&e->urgent, urgent, __ATOMIC_SEQ_CST);
    zamtrel_spin_unlock_irqrestore(&ch->orq_lock);
    set_flag(ch, ZMT_CHAN_NEEDS_ISSUE);
}

// The result is the validation status, but the chain is queued either way and still completes
// through the usual path. After the lock is dropped head is not read again, as another thread may
// already be issuing it.
s32 brevon_submit_request(struct brevon_request *head)
{
    struct zamtrel_channel *ch = head->channel;
    struct zmt_chan_engine *e = zmt_engine(ch);
    // A time that is already set is kept, so the age of the request counts from that earlier
    // moment.
    if (!head->submit_time)
        head->submit_time = zamtrel_getmicrotime();
    s32 rc = brevon_validate_request_chain(head);
    zamtrel_spin_lock_irqsave(&ch->orq_lock);
    if (head->type < 10)
        e->type_submits[head->type]++;
    queue_chain_locked(ch, head);
    zamtrel_spin_unlock_irqrestore(&ch->orq_lock);
    brevon_channel_service(ch, 0);
    return rc;
}

// Differs from brevon_submit_request in that validation status is not returned, and that during a
// hold only the head goes onto hold_q. Held chains are not in the queued count, so the issue pass
// does not see them, and they get their sequence number on release.
void brevon_submit_request_holdable(struct brevon_request *head)
{
    struct zamtrel_channel *ch = head->channel;
    struct zmt_chan_engine *e = zmt_engine(ch);
    brevon_validate_request_chain(head);
    zamtrel_spin_lock_irqsave(&ch->orq_lock);
    if (head->type < 10)
        e->type_submits[head->type]++;
    // Read under orq_lock, the lock under which the last release drops the count to zero and
    // empties hold_q. A chain therefore cannot be added to hold_q just after it was emptied and be
    // stranded there.
    if (__atomic_load_n(&e->hold_count, __ATOMIC_SEQ_CST)) {
        brevon_queue_append(&e->hold_q, head);
        zamtrel_spin_unlock_irqrestore(&ch->orq_lock);
        return;
    }
    queue_chain_locked(ch, head);
    zamtrel_spin_unlock_irqrestore(&ch->orq_lock);
    brevon_channel_service(ch, 0);
}

// Drops one hold. With two holds the first call moves nothing; the second reaches zero and queues
// the held chains in the order they arrived. It does nothing when no hold is active.
void brevon_release_held_requests(struct zamtrel_channel *ch)
{
    struct zmt_chan_engine *e = zmt_engine(ch);
    if (!__atomic_load_n(&e->hold_count, __ATOMIC_SEQ_CST))
        return;
    zamtrel_spin_lock_irqsave(&ch->orq_lock);
    u32 left = __atomic_sub_fetch(&e->hold_count, 1, __ATOMIC_SEQ_CST);
    if (left == 0) {
        while (!zmt_list_empty(&e->hold_q.list)) {
            struct brevon_request *h = queue_member(e->hold_q.list.next);
            // Must come before queueing, because the head's queue_link is reused for the queue it
            // goes to next.
            brevon_queue_unlink(h);
            queue_chain_locked(ch, h);
        }
    }
    zamtrel_spin_unlock_irqrestore(&ch->orq_lock);
    if (__atomic_load_n(&e->queued, __ATOMIC_SEQ_CST)) {
        set_flag(ch, ZMT_CHAN_NEEDS_ISSUE);
        brevon_engine_wake_worker(ch);
    }
}

// ---- bank-read picks ("zmt_orq" held) --------------------------------------------------------

static bool combinable(const struct brevon_request *r)
{
    // Requires a nonzero packet_size, which combine divides by, and a nonzero packet_mask, which
    // combine adds to first_lba as a count of blocks.
    const u64 no = BREVON_RF_ALL_PADS | BREVON_RF_CALLER_SUBST | BREVON_RF_GROOMER | BREVON_RF_SUBST |
                   BREVON_RF_CHIP_COUNTS | BREVON_RF_LOWLEVEL2 | BREVON_RF_EQ_VALUES | BREVON_RF_RETRY_REQUEUED;
    return !(r->flags & no) && r->data_op == BREVON_OP_PACKETS && r->packet_mask && r->packet_size;
}

// Extends a picked read with queued reads that follow it both on the media and in block address,
// linking them through contig_next. If the current piece has first_lba 100 and packet_mask 8, the
// next must start at 108, in the same leb, at the offset where the current one ends. Each piece
// found becomes the one to extend. orq_lock must be held.
static void combine(struct zamtrel_channel *ch, struct brevon_request *head, u32 read_bank)
{
    struct zmt_chan_engine *e = zmt_engine(ch);
    if (!combinable(head) || read_bank == 0xFFFFFFFFu)
        return;
    u32 banks = ch->geom.banks ? ch->geom.banks : 1;
    u32 passed = 0;
    struct brevon_request *cur = head;
    // The budget of 32 non-matching requests is shared by the whole run, not renewed per piece,
    // which bounds the time spent searching with orq_lock held.
    while (passed < 32) {
        struct zmt_nv_rec end = {cur->offset, cur->leb, cur->addr_high};
        if (zmt_nv_addr_advance(ch, &end, cur->length / cur->packet_size * cur->packet_stride) != 0)
            return;
        struct zmt_paddr_rec p;
        zmt_nv_addr_to_paddr(ch, zmt_nv_rec_pack(&end), &p);
        // The next piece may lie on another bank, so it is looked for in the queue of its own
        // page: with 16 banks, page 29 is on bank 13 and so in queue 5.
        struct brevon_queue *q = &e->read_q[(p.page % banks) & 7];
        struct brevon_request *found = nullptr;
        for (struct zmt_list *l = q->list.next; l != &q->list; l = l->next) {
            struct brevon_request *r = queue_member(l);
            if (combinable(r) && r->leb == cur->leb && r->offset == end.position &&
                r->first_lba == cur->first_lba + cur->packet_mask) {
                found = r;
                break;
            }
            if (++passed >= 32)
                return;
        }
        if (!found)
            return;
        // Resources are taken before the unlink, so on failure the request simply stays queued and
        // the run ends here.
        if (!brevon_resources_take(ch, found))
            return;
        brevon_queue_unlink(found);
        // The charge moves to the head and is zeroed on the member, so handing back every
        // request's estimate, as parking does, returns the total exactly once.
        for (u32 t = 0; t < 24; t++) {
            head->estimate[t] += found->estimate[t];
            found->estimate[t] = 0;
        }
        head->estimate[ZMT_RES_DEPKT_CMD] += found->estimate[ZMT_RES_DEPKT_CMD];
        found->estimate[ZMT_RES_DEPKT_CMD] = 0;
        found->charged = 1;
        cur->contig_next = found;
        found->contig_head = head;
        head->contig_head = head;
        e->combines++;
        cur = found;
    }
}

// Takes resources first and unlinks second, so a stall leaves the candidate at its place in the
// queue for a later pass.
static struct brevon_request *pick_read(struct zamtrel_channel *ch, u32 mask, struct brevon_request *cand,
                                        u32 bank, u32 dist)
{
    struct zmt_chan_engine *e = zmt_engine(ch);
    e->read_picks++;
    // Calls are counted even if they then stall. The clear below comes second and so wins: a mask
    // of 18 gives 18 & 21 = 16 and clears the flag, while 20 gives 20 and leaves it.
    if (e->read_picks > 50)
        set_flag(ch, ZMT_CHAN_READS_TURN);
    if ((mask & 21) == 16)
        clear_flag(ch, ZMT_CHAN_READS_TURN);
    bool zero = mask & ZMT_PICK_ZERO_Q;
    if (zero)
        cand = brevon_queue_head(&e->zero_q);
    if (!cand)
        return nullptr;
    if (!brevon_resources_take(ch, cand)) {
        e->res_stalls++;
        return nullptr;
    }
    cand->charged = 1;
    brevon_queue_unlink(cand);
    if (!zero)
        combine(ch, cand, bank);
    if (dist < 9)
        e->dist_picks[dist]++;
    e->defer_count = 0;
    e->ordered_picks = 0;
    return cand;
}

struct brevon_request *brevon_pick_bank_read(struct zamtrel_channel *ch, u32 mask, struct brevon_candidates *c)
{
    return pick_read(ch, mask, c->read_cand, c->read_bank, c->read_dist);
}

// With nothing urgent queued, an ordinary read or a zero-queue request goes ahead of the groomer
// read. Otherwise the zero-queue bit is removed, or pick_read would ignore the groomer candidate
// and take the head of zero_q.
struct brevon_request *brevon_pick_groomer_bank_read(struct zamtrel_channel *ch, u32 mask,
                                                     struct brevon_candidates *c)
{
    struct zmt_chan_engine *e = zmt_engine(ch);
    if (!__atomic_load_n(&e->urgent, __ATOMIC_SEQ_CST) && (c->read_cand || (mask & ZMT_PICK_ZERO_Q)))
        return brevon_pick_bank_read(ch, mask, c);
    return pick_read(ch, mask & ~ZMT_PICK_ZERO_Q, c->groomer_read_cand, c->groomer_read_bank, c->groomer_read_dist);
}

// ---- the issue pass --------------------------------------------------------------------------

static void fail_everything(struct zamtrel_channel *ch, u64 *next_wake)
{
    struct zmt_chan_engine *e = zmt_engine(ch);
    struct zmt_list local;
    zmt_list_init(&local);
    zamtrel_spin_lock_irqsave(&ch->issue_lock);
    zamtrel_spin_lock_irqsave(&ch->orq_lock);
    struct brevon_queue *qs[3] = {&e->ordered_q, &e->groomer_ordered_q, &e->zero_q};
    auto drain = [&](struct brevon_queue *q) {
        while (!zmt_list_empty(&q->list)) {
            struct brevon_request *r = queue_member(q->list.next);
            brevon_queue_unlink(r);
            zmt_list_add_tail(&r->queue_link, &local);
        }
    };
    for (struct brevon_queue *q : qs)
        drain(q);
    // "Hold Q" holds only chain heads; their members sit on no queue and are
    // failed with them, or the chain would never complete.
    while (!zmt_list_empty(&e->hold_q.list)) {
        struct brevon_request *head = queue_member(e->hold_q.list.next);
        brevon_queue_unlink(head);
        struct brevon_request *r = head;
        struct zmt_list *m = &head->chain;
        for (;;) {
            zmt_list_add_tail(&r->queue_link, &local);
            m = m->next;
            if (m == &head->chain)
                break;
            r = chain_member(m);
        }
    }
    for (u32 b = 0; b < 8; b++) {
        drain(&e->read_q[b]);
        drain(&e->groomer_read_q[b]);
    }
    // Can be stored outright rather than subtracted: additions are made under orq_lock and issuing
    // subtracts under issue_lock, and both are held here.
    __atomic_store_n(&e->queued, 0, __ATOMIC_SEQ_CST);
    __atomic_store_n(&e->urgent, 0, __ATOMIC_SEQ_CST);
    zamtrel_spin_unlock_irqrestore(&ch->orq_lock);
    zamtrel_spin_lock_irqsave(&ch->parity_sub_lock);
    drain(&e->rr_q);
    zamtrel_spin_unlock_irqrestore(&ch->parity_sub_lock);
    drain(&e->flush_q);
    struct zmt_chan_requests *rq = &ch->req;
    // Entries are taken from the tail until the first empty slot. The test of ordered_slots keeps
    // the modulo from dividing by zero when there is no table. Adding to the done bytes brings the
    // in-flight total that throttled computes back down.
    while (rq->ordered_slots && rq->ordered_in_flight[rq->ordered_tail]) {
        struct brevon_request *r = rq->ordered_in_flight[rq->ordered_tail];
        rq->ordered_in_flight[rq->ordered_tail] = nullptr;
        rq->ordered_tail = (rq->ordered_tail + 1) % rq->ordered_slots;
        e->ordered_bytes_done += r->length;
        zmt_list_add_tail(&r->queue_link, &local);
    }
    while (rq->read_in_flight[rq->read_tail]) {
        struct brevon_request *r = rq->read_in_flight[rq->read_tail];
        rq->read_in_flight[rq->read_tail] = nullptr;
        rq->read_tail = (rq->read_tail + 1) & (ZMT_READ_IN_FLIGHT - 1);
        e->read_bytes_done += r->length;
        // Undoes the per-bank counts made at issue: a bank_mask of 5 lowers banks 0 and 2.
        for (u32 b = 0; b < 8; b++)
            if (r->bank_mask & (1u << b))
                __atomic_sub_fetch(&e->bank_reads[b], 1, __ATOMIC_SEQ_CST);
        zmt_list_add_tail(&r->queue_link, &local);
    }
    clear_flag(ch, ZMT_CHAN_NEEDS_ISSUE);
    zamtrel_spin_unlock_irqrestore(&ch->issue_lock);
    int n = 0;
    while (!zmt_list_empty(&local)) {
        struct brevon_request *r = queue_member(local.next);
        zmt_list_del(&r->queue_link);
        // The request is detached completely before it is handed over, and the loop rereads the
        // head of the list, so nothing touches it after the call.
        r->queue = nullptr;
        brevon_fail_request(ch, r);
        n++;
    }
    if (n) {
        kzmt_print(KZMT_INFO "%s: failed %d requests from bad state\n", zmt_chan_name(ch), n);
        set_flag(ch, ZMT_CHAN_COMPLETION_WORK);
        brevon_engine_wake_worker(ch);
    }
    if (next_wake)
        *next_wake = 1000000;
}

// Parks a read run behind the flush record that holds its data; true when
// parked. Issue lock held.
static bool park_behind_flush(struct zamtrel_channel *ch, struct brevon_request *req)
{
    struct zmt_chan_engine *e = zmt_engine(ch);
    if ((req->type != BREVON_REQ_READ && req->type != BREVON_REQ_MASKED_PAGE_READ) ||
        req->data_op == BREVON_OP_ZEROS)
        return false;
    // Measures the whole combined run, since any piece of it may overlap a record.
    u32 span = req->length;
    for (struct brevon_request *r = req->contig_next; r; r = r->contig_next)
        span += r->length;
    // Accounts for 8 more bytes per packet on the media: 4096 bytes in packets of 512 span 4096 +
    // 8 * 8 = 4160.
    if (req->data_op == BREVON_OP_PACKETS && !ch->params.bypass_ecc && req->packet_size)
        span += span / req->packet_size * 8;
    struct zmt_chan_resources *rs = &ch->res;
    zamtrel_spin_lock_irqsave(&ch->flush_lock);
    struct brevon_flush_record *hit = nullptr;
    u32 i = rs->flush_alloc;
    // Walks back from the newest record, so with several overlaps the read waits for the latest.
    // Adding the ring size before subtracting keeps index 0 from going below zero. The range test
    // is inclusive, so a read that only touches a record also waits.
    while (i != rs->flush_released) {
        i = (i + ZMT_FLUSH_RECORDS - 1) % ZMT_FLUSH_RECORDS;
        struct brevon_flush_record *f = &rs->flush[i];
        if (f->leb == req->leb && f->nv_offset <= req->offset + span && req->offset <= f->nv_offset + f->capacity) {
            hit = f;
            break;
        }
    }
    // The record at flush_closed is still being filled. Its page is given a deadline and
    // NEEDS_SYNC, so the end of the pass can pad it rather than leave the read waiting for more
    // appends.
    bool open = hit && i == rs->flush_closed && rs->flush_closed != rs->flush_alloc;
    u32 seq = hit ? hit->seq : 0;
    zamtrel_spin_unlock_irqrestore(&ch->flush_lock);
    if (!hit)
        return false;
    req->flush_class = 2;
    req->flush_last = seq;
    if (open) {
        brevon_flush_set_deadline(ch, req);
        set_flag(ch, ZMT_CHAN_NEEDS_SYNC);
    }
    u64 now = zamtrel_getmicrotime();
    struct brevon_request *r = req;
    // The combined run is broken up here: each member returns its charge, leaves the counters and
    // is parked alone. The next pointer is saved first because contig_next is cleared.
    while (r) {
        struct brevon_request *next = r->contig_next;
        __atomic_sub_fetch(&e->queued, 1, __ATOMIC_SEQ_CST);
        if (r->flags & BREVON_RF_URGENT)
            __atomic_sub_fetch(&e->urgent, 1, __ATOMIC_SEQ_CST);
        zamtrel_spin_lock_irqsave(&ch->res_lock);
        for (u32 t = 0; t < ZMT_RES_COUNT; t++)
            rs->returned[t] += r->estimate[t];
        // Taken and cleared together with the return of resources, under one lock, so a shortage
        // noted earlier leads to a new pass once something has been given back.
        u8 was_short = rs->short_flag;
        rs->short_flag = 0;
        zamtrel_spin_unlock_irqrestore(&ch->res_lock);
        if (was_short && __atomic_load_n(&e->queued, __ATOMIC_SEQ_CST)) {
            set_flag(ch, ZMT_CHAN_NEEDS_ISSUE);
            brevon_engine_wake_worker(ch);
        }
        r->charged = 0;
        r->contig_head = nullptr;
        r->contig_next = nullptr;
        r->flush_last = seq;
        r->issue_time = (s64)now;
        brevon_queue_append(&e->flush_q, r);
        r = next;
    }
    return true;
}

// Frees the parked reads whose record number is at or before seq, in wrapping sequence order: for
// seq 9, a read parked on 7 leaves and one on 10 stays. Each is validated again before rejoining a
// queue, and goes to fail_q if that fails.
void brevon_flush_release_parked(struct zamtrel_channel *ch, u32 seq)
{
    struct zmt_chan_engine *e = zmt_engine(ch);
    if (!e)
        return;
    struct zmt_list local;
    zmt_list_init(&local);
    for (struct zmt_list *l = e->flush_q.list.next; l != &e->flush_q.list;) {
        struct zmt_list *next = l->next;
        struct brevon_request *r = queue_member(l);
        if (zmt_seq_before_eq(r->flush_last, seq, ZMT_SEQ_BITS_FLUSH)) {
            brevon_queue_unlink(r);
            zmt_list_add_tail(&r->queue_link, &local);
        }
        l = next;
    }
    while (!zmt_list_empty(&local)) {
        struct brevon_request *r = queue_member(local.next);
        zmt_list_del(&r->queue_link);
        r->queue = nullptr;
        int rc = brevon_revalidate_request(r);
        if (rc) {
            kzmt_print(KZMT_ERR "%s: released RBW request failed validation.\n", zmt_chan_name(ch));
            r->flags |= BREVON_RF_FAILED;
            r->status = rc;
        }
        zamtrel_spin_lock_irqsave(&ch->orq_lock);
        if (r->flags & BREVON_RF_FAILED) {
            brevon_queue_append(&e->fail_q, r);
            set_flag(ch, ZMT_CHAN_COMPLETION_WORK);
        } else {
            // Parking lowered the counters, so they are raised again here. The request keeps its
            // old submit_seq and thus its age when the issue pass compares candidates.
            r->flags |= BREVON_RF_QUEUED;
            struct brevon_queue *q = r->route == 1 ? &e->zero_q
                                     : (r->flags & BREVON_RF_GROOMER) ? &e->groomer_read_q[r->route_bank & 7]
                                                                      : &e->read_q[r->route_bank & 7];
            brevon_queue_append(q, r);
            __atomic_add_fetch(&e->queued, 1, __ATOMIC_SEQ_CST);
            set_flag(ch, ZMT_CHAN_NEEDS_ISSUE);
        }
        zamtrel_spin_unlock_irqrestore(&ch->orq_lock);
    }
    brevon_engine_wake_worker(ch);
}

// Sets first and last of every counter to the same value before the handler runs; a pair that
// still matches afterwards means no work of that kind. The masks keep each value within its
// counter's width: 0x1000005 is stored as 5 in a 24-bit field.
static void stamp(struct zamtrel_channel *ch, struct brevon_request *r)
{
    struct zmt_chan_engine *e = zmt_engine(ch);
    r->dma_write_first = r->dma_write_last = ch->dma_desc_count[0] & 0xFFFFFF;
    r->dma_read_first = r->dma_read_last = ch->dma_desc_count[1] & 0xFFFFFF;
    r->pkt_first = r->pkt_last = ch->pkt_cmd_counter & 0x7FFFFF;
    r->flush_first = r->flush_last = ch->res.flush_seq;
    // An append's first bytes go into the page already open: its record is
    // one of the request's own.
    if (r->type == BREVON_REQ_APPEND && ch->res.flush_closed != ch->res.flush_alloc)
        r->flush_first--;
    r->chunk_first = r->chunk_last = ch->ecc_chunk_counter & 0xFFFFFF;
    r->depkt_first = r->depkt_last = e->depkt_cmds & 0xFFFF;
    for (u32 b = 0; b < 8; b++)
        r->cmd_first[b] = r->cmd_last[b] = ch->bank_cmd[b];
    r->report_first = r->report_last = ch->report_counter & 0xFFFFFF;
    r->issue_time = (s64)zamtrel_getmicrotime();
}

// Issues a single request, with issue_lock held. A failed request passes through the same
// accounting without its handler, so the chain's count still reaches zero.
static void issue_one(struct zamtrel_channel *ch, struct brevon_request *r)
{
    struct zmt_chan_engine *e = zmt_engine(ch);
    struct brevon_request *head = r->chain_head ? r->chain_head : r;
    __atomic_sub_fetch(&e->queued, 1, __ATOMIC_SEQ_CST);
    if (r->flags & BREVON_RF_URGENT)
        __atomic_sub_fetch(&e->urgent, 1, __ATOMIC_SEQ_CST);
    bool chain_type = r->type == BREVON_REQ_APPEND || r->type == BREVON_REQ_NOOP;
    // True for the first request of a chain only. For a chain of 3 the flag goes up while
    // chain_left is 3 and down once it is 0; in between, the end of the pass does not pad the
    // page.
    if (chain_type && head->chain_left && head->chain_left == head->chain_count)
        set_flag(ch, ZMT_CHAN_APPEND_CHAIN);
    e->issues++;
    if (head->chain_left)
        head->chain_left--;
    stamp(ch, r);
    if (!(r->flags & BREVON_RF_FAILED) && r->type < 10)
        brevon_issue_ops[r->type](ch, r);
    // Makes the request wait for the newest flush record, and gives that record a deadline if it
    // is still open.
    if (r->flags & BREVON_RF_FLUSH_TRACKED) {
        r->flush_last = ch->res.flush_seq;
        if (ch->res.flush_closed != ch->res.flush_alloc)
            brevon_flush_set_deadline(ch, r);
    }
    bool moved_cmd = false;
    for (u32 b = 0; b < 8; b++) {
        if (r->cmd_last[b] == r->cmd_first[b])
            continue;
        if (r->type == BREVON_REQ_APPEND || r->type == BREVON_REQ_READ || r->type == BREVON_REQ_MASKED_PAGE_READ) {
            // Putting the value back means appends and reads do not wait on bank commands.
            r->cmd_last[b] = r->cmd_first[b];
        } else {
            moved_cmd = true;
            if (!(r->flags & BREVON_RF_FAILED) && r->type != BREVON_REQ_ERASE && head->chain_left == 0)
                brevon_end_bank_command(ch, r, b);
        }
    }
    // A request that moved no counter is retired by the next service pass;
    // one that waits only for earlier flush records is woken by their bank
    // counts, which are completion work too.
    bool tracked = r->dma_read_last != r->dma_read_first || r->pkt_last != r->pkt_first ||
                   (r->type != BREVON_REQ_APPEND && moved_cmd);
    brevon_resources_settle(ch, r);
    r->flags |= BREVON_RF_ISSUED;
    // A charge is 1 once a pick has taken it, 2 once it is settled here, and 0 again if the
    // request is parked.
    r->charged = 2;
    struct zmt_chan_requests *rq = &ch->req;
    if (r->route) {
        rq->read_in_flight[rq->read_head] = r;
        // The slot must be visible before the head moves past it, or a reader on another thread
        // could find an empty entry.
        __sync_synchronize();
        rq->read_head = (rq->read_head + 1) & (ZMT_READ_IN_FLIGHT - 1);
        e->read_bytes_issued += r->length;
        u32 nb = 0;
        for (u32 b = 0; b < 8; b++)
            if (r->bank_mask & (1u << b)) {
                __atomic_add_fetch(&e->bank_reads[b], 1, __ATOMIC_SEQ_CST);
                nb++;
            }
        if (nb > 1)
            e->multi_bank_reads++;
        else
            e->single_bank_reads++;
    } else if (rq->ordered_slots) {
        rq->ordered_in_flight[rq->ordered_head] = r;
        __sync_synchronize();
        rq->ordered_head = (rq->ordered_head + 1) % rq->ordered_slots;
        e->ordered_bytes_issued += r->length;
    }
    // Marked only once the request is in its in-flight table: a service pass
    // on another thread that takes the mark retires it in the same pass.
    if ((r->flags & BREVON_RF_FAILED) || !tracked)
        set_flag(ch, ZMT_CHAN_COMPLETION_WORK);
    if (chain_type && head->chain_left == 0 && head->chain_count != 0)
        clear_flag(ch, ZMT_CHAN_APPEND_CHAIN);
}

// Holds back groomer work only when it is the sole candidate, with no ordinary work, no pressure
// bit and a nonzero balance. Called with orq_lock held, it takes req_comp_lock inside it.
static bool throttled(struct zamtrel_channel *ch, s32 p, u32 mask)
{
    struct zmt_chan_engine *e = zmt_engine(ch);
    if (!p || !(mask & (ZMT_PICK_GROOMER_ORDERED | ZMT_PICK_GROOMER_READ)) ||
        (mask & (ZMT_PICK_ORDERED | ZMT_PICK_READ | ZMT_PICK_PRESSURE)))
        return false;
    zamtrel_spin_lock_irqsave(&ch->req_comp_lock);
    u32 n = brevon_ordered_in_flight_count(ch) + brevon_read_in_flight_count(ch);
    // Each difference is signed and cut off at zero, so one negative value cannot turn into a huge
    // byte count.
    s64 rb = (s64)(e->read_bytes_issued - e->read_bytes_done);
    s64 ob = (s64)(e->ordered_bytes_issued - e->ordered_bytes_done);
    u64 bytes = (rb > 0 ? (u64)rb : 0) + (ob > 0 ? (u64)ob : 0);
    u32 mag = p < 0 ? (u32)-p : (u32)p;
    bool hold;
    // At a magnitude of 1201 or more, the more bytes are in flight the fewer requests are allowed:
    // 250000 bytes hold with 3 requests but not with 2. Below that, anything in flight holds up to
    // four times in a row; the fifth call lets work through and resets the count.
    if (mag >= 1201)
        hold = (bytes >= 400001 && n > 1) || (bytes >= 200001 && n > 2) || (bytes >= 100001 && n > 3) || n > 10;
    else
        hold = n >= 1 && e->throttle_count < 4;
    if (hold) {
        e->throttle_count++;
        ch->res.issue_retry = 1;
    } else {
        e->throttle_count = 0;
    }
    zamtrel_spin_unlock_irqrestore(&ch->req_comp_lock);
    return hold;
}

// With wait set it blocks for issue_lock; otherwise a busy lock only wakes the worker. next_wake
// is written only when the channel is bad.
u64 brevon_issue_pass(struct zamtrel_channel *ch, u8 wait, u64 *next_wake)
{
    struct zmt_chan_engine *e = zmt_engine(ch);
    if (!e)
        return 0;
    if (zmt_chan_state(ch) == ZAMTREL_CHANNEL_BAD) {
        fail_everything(ch, next_wake);
        return 0;
    }
    if (!(__atomic_load_n(&ch->flags, __ATOMIC_SEQ_CST) & ZMT_CHAN_NEEDS_ISSUE) &&
        !__atomic_load_n(&e->queued, __ATOMIC_SEQ_CST))
        return 0;
    if (wait) {
        zamtrel_spin_lock_irqsave(&ch->issue_lock);
    } else if (!zamtrel_spin_trylock_irqsave(&ch->issue_lock)) {
        brevon_engine_wake_worker(ch);
        return 0;
    }
    // Cleared before the queues are scanned, so a request queued during the pass raises it again
    // and is not missed. The test is repeated under the lock because another pass may just have
    // done the work.
    u32 was = __atomic_fetch_and(&ch->flags, ~(u32)ZMT_CHAN_NEEDS_ISSUE, __ATOMIC_SEQ_CST);
    if (!(was & ZMT_CHAN_NEEDS_ISSUE) && !__atomic_load_n(&e->queued, __ATOMIC_SEQ_CST)) {
        zamtrel_spin_unlock_irqrestore(&ch->issue_lock);
        if (!wait)
            brevon_engine_wake_worker(ch);
        return 0;
    }
    e->passes++;
    bool work_left = false;
    u32 banks = ch->geom.banks ? ch->geom.banks : 1;
    while (zmt_chan_state(ch) != ZAMTREL_CHANNEL_BAD) {
        s32 p = zmt_log_op_balance(ch);
        struct brevon_candidates c = {};
        zamtrel_spin_lock_irqsave(&ch->orq_lock);
        // Starts at the bank after the last one read, so banks take turns: with 8 banks, 7 is
        // followed by 0. The heads of this bank's queues are tried before any other bank is
        // searched.
        u32 bank = (e->last_bank + 1) % banks;
        c.start_bank = bank;
        c.pressure = p < 0 ? (u32)-p : (u32)p;
        c.read_bank = c.groomer_read_bank = 0xFFFFFFFFu;
        u32 mask = 0;
        if (p > 0)
            mask |= ZMT_PICK_PRESSURE;
        if (__atomic_load_n(&ch->flags, __ATOMIC_SEQ_CST) & ZMT_CHAN_READS_TURN)
            mask |= ZMT_PICK_READS_TURN;
        mask |= brevon_find_groomer_ordered(ch, &c);
        mask |= brevon_find_ordered(ch, &c);
        struct brevon_request *h = brevon_queue_head(&e->read_q[bank & 7]);
        if (h) {
            c.read_cand = h;
            c.read_bank = bank;
            c.read_dist = 1;
            mask |= ZMT_PICK_READ;
        }
        struct brevon_request *g = brevon_queue_head(&e->groomer_read_q[bank & 7]);
        if (g) {
            c.groomer_read_cand = g;
            c.groomer_read_bank = bank;
            c.groomer_read_dist = 1;
            mask |= ZMT_PICK_GROOMER_READ;
        }
        // Other banks are searched only if neither this bank nor zero_q offers a read. The search
        // may be deferred, but not while groomer work is pending.
        if (!(mask & ZMT_PICK_READ) && !brevon_queue_head(&e->zero_q)) {
            if (brevon_groomer_work_pending(ch) || !brevon_defer_bank_reads(ch, &c, mask))
                mask |= brevon_find_bank_read(ch, &c, bank);
        }
        if (!(mask & ZMT_PICK_GROOMER_READ))
            mask |= brevon_find_groomer_bank_read(ch, &c, bank);
        if (brevon_queue_head(&e->zero_q) && !(mask & ZMT_PICK_READ))
            mask |= ZMT_PICK_READ | ZMT_PICK_ZERO_Q;
        if (throttled(ch, p, mask)) {
            zamtrel_spin_unlock_irqrestore(&ch->orq_lock);
            break;
        }
        // Only the low six bits choose the function, while the full mask is passed on to it. An
        // empty entry picks nothing.
        brevon_pick_fn fn = brevon_pick_table[mask & 63];
        struct brevon_request *r = fn ? fn(ch, mask, &c) : nullptr;
        // If the groomer read could not be picked and nothing is urgent, an ordered candidate
        // queued earlier gets a try, say number 12 against 15, using a mask cut down to bits 32
        // and 4.
        if (!r && fn == brevon_pick_groomer_bank_read && c.ordered_cand && !__atomic_load_n(&e->urgent, __ATOMIC_SEQ_CST) &&
            c.groomer_read_cand && c.ordered_cand->submit_seq < c.groomer_read_cand->submit_seq) {
            brevon_pick_fn alt = brevon_pick_table[(mask & 32) | 4];
            r = alt ? alt(ch, (mask & 32) | 4, &c) : nullptr;
        }
        if (r) {
            zmt_log_op_count_request(ch, r);
            if (r->route)
                e->last_bank = r->route_bank;
        } else if ((mask & 15) && !ch->res.issue_retry) {
            // Candidates existed but none could be taken, and no retry is noted yet; the flag is
            // raised after the loop so that a later pass tries again.
            work_left = true;
        }
        zamtrel_spin_unlock_irqrestore(&ch->orq_lock);
        if (!r)
            break;
        // Done after orq_lock is dropped; the request is off its queue and issue_lock is still
        // held. A parked request does not end the pass.
        if (park_behind_flush(ch, r))
            continue;
        for (struct brevon_request *m = r; m; m = m->contig_next)
            issue_one(ch, m);
    }
    if (work_left) {
        zamtrel_spin_lock_irqsave(&ch->req_comp_lock);
        set_flag(ch, ZMT_CHAN_NEEDS_ISSUE);
        ch->res.issue_retry = 1;
        zamtrel_spin_unlock_irqrestore(&ch->req_comp_lock);
    }
    // While an append chain is part issued the first test stops the second, so NEEDS_SYNC stays
    // set for a later pass instead of being lost.
    if (!(__atomic_load_n(&ch->flags, __ATOMIC_SEQ_CST) & ZMT_CHAN_APPEND_CHAIN) &&
        (__atomic_fetch_and(&ch->flags, ~(u32)ZMT_CHAN_NEEDS_SYNC, __ATOMIC_SEQ_CST) & ZMT_CHAN_NEEDS_SYNC))
        brevon_flush_pad_page(ch, nullptr);
    brevon_flush_records_release_closed(ch);
    // The commands must be visible in memory before the doorbell tells the device to fetch them.
    // One ring covers everything issued in this pass.
    __sync_synchronize();
    brevon_ring_doorbell(ch);
    zamtrel_spin_unlock_irqrestore(&ch->issue_lock);
    if (!wait)
        brevon_engine_wake_worker(ch);
    return 0;
}
