// Read retry of uncorrectable reads: a plain re-read, then each data pad of
// the failing bank rebuilt from parity in turn, then other NAND read levels.
//
// Runs from the completion of the service pass (worker thread or a polling
// wait), never in interrupt context. One retry record serves one LEB and
// bank at a time; the records and "RR Q" are guarded by "zmt_parity_sub",
// which is taken alone. Nothing here allocates.
#include <zamtrel/zmt_errno.h>

#include "kzmt_log.h"
#include "channel/zmt_channel.h"
#include "channel/zmt_req_engine.h"

static inline struct brevon_request *queue_member(struct zmt_list *l)
{
    return (struct brevon_request *)((u8 *)l - __builtin_offsetof(struct brevon_request, queue_link));
}

static bool same_record(const struct zamtrel_channel *ch, const struct brevon_retry_state *st, zmt_paddr paddr)
{
    struct zmt_paddr_rec a = zmt_paddr_unpack(paddr);
    u32 banks = ch->geom.banks ? ch->geom.banks : 1;
    return st->leb == a.leb && st->page % banks == a.page % banks;
}

// The record of the request's LEB and bank: the one in use, or a free one
// (null when every record is busy). "zmt_parity_sub" held.
static struct brevon_retry_state *find_record(struct zamtrel_channel *ch, zmt_paddr paddr, bool *busy)
{
    struct zmt_chan_engine *e = zmt_engine(ch);
    struct brevon_retry_state *free_rec = nullptr;
    *busy = false;
    for (u32 i = 0; i < ZMT_RETRY_RECORDS; i++) {
        struct brevon_retry_state *st = &e->retry_pool[i];
        if (st->request && same_record(ch, st, paddr)) {
            *busy = true;
            return st;
        }
        if (!st->request && !free_rec)
            free_rec = st;
    }
    return free_rec;
}

// Gives the record back and hands the next waiter for it (or for any record,
// when it waited for a free one) to the completion list.
static void release_record(struct zamtrel_channel *ch, struct brevon_retry_state *st, struct zmt_list *list)
{
    struct zmt_chan_engine *e = zmt_engine(ch);
    struct brevon_request *next = nullptr;
    zamtrel_spin_lock_irqsave(&ch->parity_sub_lock);
    st->state = 0;
    st->request = nullptr;
    for (struct zmt_list *l = e->rr_q.list.next; l != &e->rr_q.list; l = l->next) {
        struct brevon_request *w = queue_member(l);
        if (!w->retry || w->retry == st || same_record(ch, st, w->paddr)) {
            next = w;
            break;
        }
    }
    if (next) {
        brevon_queue_unlink(next);   // leaves "RR Q" and its count
        next->retry = nullptr;
    }
    zamtrel_spin_unlock_irqrestore(&ch->parity_sub_lock);
    if (next)
        zmt_list_add_tail(&next->queue_link, list);
}

// Queues the read again for the record's next attempt. False when it failed
// revalidation (it then completes with -5 through "Fail Q").
static bool reissue(struct zamtrel_channel *ch, struct brevon_retry_state *st, struct brevon_request *req)
{
    struct brevon_request *head = req->chain_head ? req->chain_head : req;
    st->step++;
    head->chain_left++;
    req->status = 0;
    req->flags &= ~(BREVON_RF_FAILED | BREVON_RF_ISSUED | BREVON_RF_COMPLETED | BREVON_RF_QUEUED);
    req->flags |= BREVON_RF_RETRY_REQUEUED;
    for (u32 i = 0; i < 15; i++)
        req->failure[i] = 0;
    req->contig_head = nullptr;
    req->contig_next = nullptr;
    req->fail_chunks = 0;
    req->charged = 0;
    zmt_engine(ch)->retries++;
    if (brevon_revalidate_request(req) == 0) {
        brevon_requeue_request(ch, req);
        return true;
    }
    st->state = 3;
    if (!req->status)
        req->status = -5;
    brevon_fail_request(ch, req);
    st->state = BREVON_RETRY_FINISHED;
    __atomic_or_fetch(&ch->flags, ZMT_CHAN_COMPLETION_WORK, __ATOMIC_SEQ_CST);
    return true;
}

// Substitution of the next data pad; the first try starts just after the
// pad the bank last recovered with.
static bool next_parity(struct zamtrel_channel *ch, struct brevon_retry_state *st, struct brevon_request *req,
                        bool restart)
{
    if (restart) {
        u32 bank = st->page % (ch->geom.banks ? ch->geom.banks : 1);
        u32 last = bank < ZMT_BANKS_MAX ? ch->last_subst_pad[bank] : 0xFFFFFFFFu;
        st->parity_step = 0;
        st->subst_pad = last < 32 ? (last ? last - 1 : 0xFFFFFFFFu) : 0xFFFFFFFFu;
    }
    return brevon_retry_next_parity_pad(ch, st, req) != 0;
}

// The state machine of one record; true when the read was queued again.
static bool run_retry(struct zamtrel_channel *ch, struct brevon_retry_state *st, struct brevon_request *req)
{
    for (;;) {
        switch (st->state) {
        case BREVON_RETRY_STARTED:
            if (req->flags & BREVON_RF_RETRY_STATE) {
                st->state = 4;
                req->flags &= ~BREVON_RF_RETRY_STATE;
                return reissue(ch, st, req);
            }
            [[fallthrough]];
        case 4:
            if (ch->geom.parity_width && !(req->flags & BREVON_RF_CALLER_SUBST)) {
                if (next_parity(ch, st, req, true)) {
                    st->state = BREVON_RETRY_PARITY;
                    return reissue(ch, st, req);
                }
                struct zmt_paddr_rec a = zmt_paddr_unpack(req->paddr);
                kzmt_print(KZMT_INFO "%s: unexpected state: rrpss failed, rr_addr = %u:%u:%u, nv_addr = %u:%u.\n",
                           zmt_chan_name(ch), st->leb, st->page, st->offset, a.leb, req->offset);
            }
            if (brevon_retry_start(ch, st, req)) {
                st->state = BREVON_RETRY_EQUALIZATION;
                return reissue(ch, st, req);
            }
            st->state = BREVON_RETRY_FINISHED;
            break;
        case BREVON_RETRY_PARITY:
            if (next_parity(ch, st, req, false))
                return reissue(ch, st, req);
            if (brevon_retry_start(ch, st, req)) {
                st->state = BREVON_RETRY_EQUALIZATION;
                return reissue(ch, st, req);
            }
            st->state = BREVON_RETRY_FINISHED;
            break;
        case BREVON_RETRY_EQUALIZATION:
            if (zmt_equalization_next_retry(ch, req, st)) {
                ch->ecc_stats[3]++;
                return reissue(ch, st, req);
            }
            st->state = BREVON_RETRY_FINISHED;
            break;
        default:
            return false;
        }
    }
}

bool brevon_read_retry(struct zamtrel_channel *ch, struct brevon_request *req, struct zmt_list *list)
{
    struct zmt_chan_engine *e = zmt_engine(ch);
    if (req->retry && !same_record(ch, req->retry, req->paddr)) {
        brevon_retry_finish(ch, req->retry, req);
        release_record(ch, req->retry, list);
        req->retry = nullptr;
    }
    struct brevon_retry_state *st = req->retry;
    if (!st) {
        if ((req->flags & BREVON_RF_SUBST) && !(req->flags & BREVON_RF_CALLER_SUBST)) {
            req->flags &= ~BREVON_RF_SUBST;
            req->flags |= BREVON_RF_RETRY_STATE;
        } else if (!(req->flags & BREVON_RF_SUBST)) {
            for (u32 b = 0; b < 8; b++) {
                req->subst_pad[b] = 0xFFFFFFFFu;
                req->subst_leb[b] = 0xFFFF;
            }
        }
        bool busy;
        zamtrel_spin_lock_irqsave(&ch->parity_sub_lock);
        st = find_record(ch, req->paddr, &busy);
        if (busy || !st) {
            // Another read of this LEB and bank (or every record) is being
            // retried: wait for its record.
            req->retry = st;
            brevon_queue_append(&e->rr_q, req);
            zamtrel_spin_unlock_irqrestore(&ch->parity_sub_lock);
            return true;
        }
        brevon_retry_state_init(ch, st, req);
        zamtrel_spin_unlock_irqrestore(&ch->parity_sub_lock);
    }
    if (run_retry(ch, st, req))
        return true;
    // Spent: the read completes with -EUNCORRECTABLEECC; the record goes to the next.
    e->retry_given_up++;
    req->retry = nullptr;
    release_record(ch, st, list);
    return false;
}

void brevon_read_retry_done(struct zamtrel_channel *ch, struct brevon_request *req, struct zmt_list *list)
{
    struct brevon_retry_state *st = req->retry;
    if (!st)
        return;
    if (req->status == 0) {
        brevon_retry_finish(ch, st, req);
        zmt_engine(ch)->retry_recovered++;
    }
    req->retry = nullptr;
    release_record(ch, st, list);
}
