// Request-chain validation, the finders and the pick table of the issue
// pass, and the small channel operations around them.
#include "kzmt_config.h"
#include "kzmt_log.h"
#include "kzmt_pci.h"
#include "kzmt_time.h"
#include "channel/zmt_chan_fail.h"
#include "channel/zmt_channel.h"
#include "channel/zmt_req_engine.h"
#include "channel/zmt_resources.h"

// Decides whether a chain of requests may enter the channel, and which queued request is issued
// next. Validation zeroes each member's budget, runs its estimate and fails the chain as a whole
// if one member is refused. In the issue pass the finders set candidates and return mask bits, the
// pick table turns the mask into a pick function, and the pick charges resources before it unlinks
// the request. Finders and picks share the engine's queues and counters and rely on the issue lock
// being held. The remaining functions count work in flight, fail requests, wake the worker and
// watch the channel's health.
static inline struct brevon_request *chain_member(struct zmt_list *l)
{
    return (struct brevon_request *)((u8 *)l - __builtin_offsetof(struct brevon_request, chain));
}

static inline bool chan_refuses(struct zamtrel_channel *ch)
{
    return zmt_chan_state(ch) == ZAMTREL_CHANNEL_BAD ||
           (__atomic_load_n(&ch->flags, __ATOMIC_SEQ_CST) & ZMT_CHAN_STOP);
}

// The report of a request whose estimate exceeds a channel maximum; -22.
static int too_many_resources(struct zamtrel_channel *ch, struct brevon_request *req, u32 type)
{
    const char *name = zmt_chan_name(ch);
    kzmt_print(KZMT_ERR "brevon: too many (%d) %s resources requested (%d max)\n", (int)req->estimate[type],
               brevon_resource_names[type], (int)ch->res.max[type]);
    for (u32 i = 0; i < ZMT_RES_COUNT; i++)
        kzmt_print(KZMT_INFO "%s: %d %s\n", "req", (int)req->estimate[i], brevon_resource_names[i]);
    for (u32 i = 0; i < ZMT_RES_COUNT; i++)
        kzmt_print(KZMT_INFO "%s: %d %s\n", "chan", (int)ch->res.max[i], brevon_resource_names[i]);
    kzmt_dump_stack();
    // Cleared only after the tables above are printed, so the refused request carries no budget
    // onward.
    kzmt_memset(req->estimate, 0, sizeof(req->estimate));
    kzmt_print(KZMT_ERR "%s: request %s %p failed (takes too many resources)\n", name,
               zmt_request_type_name(req->type), (void *)req);
    return -22;
}

// Checks a to e of one request: 0 or the first failure's code.
static int check_one(struct zamtrel_channel *ch, struct brevon_request *req)
{
    // Tested before the estimate runs, so a failed or stopping channel makes no new DMA mapping.
    if (chan_refuses(ch))
        return -5;
    // Guards the ten-entry estimate table against an index past its end.
    if (req->type > 9) {
        kzmt_print(KZMT_ERR "%s: request failed bad type %d\n", zmt_chan_name(ch), (int)req->type);
        return -22;
    }
    // Relies on the head flag having been set before the check; only the head may report
    // completion through a callback.
    if (!(req->flags & BREVON_RF_CHAIN_HEAD) && req->callback) {
        kzmt_print(KZMT_ERR "%s: subordinate request should not have callback function\n", zmt_chan_name(ch));
        return -22;
    }
    brevon_estimate_fn fn = brevon_estimate_ops[req->type];
    int r = fn ? fn(ch, req) : 0;
    if (r) {
        kzmt_print(KZMT_ERR "%s: request %s %p failed %d\n", zmt_chan_name(ch), zmt_request_type_name(req->type),
                   (void *)req, r);
        return r;
    }
    // A request above a channel maximum could not be met even with the channel idle, so it is
    // refused now instead of waiting in a queue. Needing exactly the maximum is allowed.
    for (u32 i = 0; i < ZMT_RES_COUNT; i++)
        if (req->estimate[i] > ch->res.max[i])
            return too_many_resources(ch, req, i);
    return 0;
}

// The estimate functions add to what they find, so a request estimated a second time without this
// would be charged double.
static void clear_budget(struct brevon_request *req)
{
    kzmt_memset(req->estimate, 0, sizeof(req->estimate));
    kzmt_memset(req->used, 0, sizeof(req->used));
    req->charged = 0;
    req->route = 0;
}

// A member of the head's own type always passes. Other types need the chain flag on the head, and
// even then an append head admits only no-ops and a no-op head only appends; a flagged head of
// another type admits anything.
static bool type_admitted(const struct brevon_request *head, const struct brevon_request *r)
{
    if (r->type == head->type)
        return true;
    if (!(head->flags & BREVON_RF_CHAIN))
        return false;
    if (head->type == BREVON_REQ_APPEND)
        return r->type == BREVON_REQ_NOOP;
    if (head->type == BREVON_REQ_NOOP)
        return r->type == BREVON_REQ_APPEND;
    return true;
}

// Turning the request into a no-op keeps it in its chain with a status to report but no media work
// to do.
static void make_failed_noop(struct brevon_request *r, int status)
{
    r->flags |= BREVON_RF_FAILED;
    r->type = BREVON_REQ_NOOP;
    r->status = status;
}

// Every member is checked even after one has failed, so each gets its links and a cleared budget.
// The last failing check sets the result: -22 followed by -5 gives -5. A type mismatch counts only
// while no other failure has been seen. The chain then fails as a unit, with the same status on
// all members.
int brevon_validate_request_chain(struct brevon_request *head)
{
    struct zamtrel_channel *ch = head->channel;
    head->flags |= BREVON_RF_CHAIN_HEAD;
    head->chain_count = head->pending;
    head->chain_left = head->pending;
    int result = 0;
    struct brevon_request *last = head;
    struct zmt_list *l = &head->chain;
    struct brevon_request *r = head;
    for (;;) {
        r->chain_head = head;
        r->eb_transition_done = 0;
        clear_budget(r);
        int rc = check_one(ch, r);
        if (rc)
            result = rc;
        else if (!type_admitted(head, r) && result == 0)
            result = -22;
        last = r;
        l = l->next;
        if (l == &head->chain)
            break;
        r = chain_member(l);
    }
    // The ordered pick needs this mark to know where a chain ends and groomer work may come in
    // again.
    last->flags |= BREVON_RF_CHAIN_TAIL;
    if (result) {
        make_failed_noop(head, result);
        for (struct zmt_list *m = head->chain.next; m != &head->chain; m = m->next) {
            struct brevon_request *sub = chain_member(m);
            // Dumped before the conversion, while the request still has its own type and status.
            zmt_request_dump(sub, "related:", 0);
            make_failed_noop(sub, result);
        }
    }
    return result;
}

// Repeats the check for one request alone. The result goes back to the caller; the request is not
// marked as failed and the rest of its chain is not touched.
int brevon_revalidate_request(struct brevon_request *req)
{
    clear_budget(req);
    return check_one(req->channel, req);
}

// ---- finders (issue pass, "zmt_orq" held) ---------------------------------------------------

static void move_to_fail_q(struct zamtrel_channel *ch, struct zmt_chan_engine *e, struct brevon_request *req)
{
    // The counters drop together with the unlink, so they keep matching what is still queued.
    __atomic_sub_fetch(&e->queued, 1, __ATOMIC_SEQ_CST);
    if (req->flags & BREVON_RF_URGENT)
        __atomic_sub_fetch(&e->urgent, 1, __ATOMIC_SEQ_CST);
    brevon_queue_unlink(req);
    brevon_queue_append(&e->fail_q, req);
    // Raised after the request is on the fail queue, so whoever sees the flag finds the request
    // there.
    __atomic_or_fetch(&ch->flags, ZMT_CHAN_COMPLETION_WORK, __ATOMIC_SEQ_CST);
}

// Moves failed requests off the front until a live one is found or the queue is empty. A failed
// request behind a live one stays until it reaches the front.
static struct brevon_request *ordered_head(struct zamtrel_channel *ch, struct brevon_queue *q)
{
    struct zmt_chan_engine *e = zmt_engine(ch);
    for (;;) {
        struct brevon_request *h = brevon_queue_head(q);
        if (!h)
            return nullptr;
        if (!(h->flags & BREVON_RF_FAILED))
            return h;
        move_to_fail_q(ch, e, h);
    }
}

// The candidate stays linked; only a successful pick removes it.
u32 brevon_find_ordered(struct zamtrel_channel *ch, struct brevon_candidates *c)
{
    c->ordered_cand = ordered_head(ch, &zmt_engine(ch)->ordered_q);
    return c->ordered_cand ? ZMT_PICK_ORDERED : 0;
}

u32 brevon_find_groomer_ordered(struct zamtrel_channel *ch, struct brevon_candidates *c)
{
    c->groomer_ordered_cand = ordered_head(ch, &zmt_engine(ch)->groomer_ordered_q);
    return c->groomer_ordered_cand ? ZMT_PICK_GROOMER_ORDERED : 0;
}

// Searches the other banks in turn, starting after `from` and never returning to it. With 4 banks
// and from = 1 the order is 2, 3, 0, with distances 2, 3, 4. Bank and distance are written even
// when nothing is found, so only the returned bit says whether the candidate is valid. With one
// bank there is no other to search.
static u32 find_read(struct zamtrel_channel *ch, struct brevon_queue *qs, u32 from, struct brevon_request **cand,
                     u32 *bank_out, u32 *dist_out, u32 bit)
{
    u32 banks = ch->geom.banks ? ch->geom.banks : 1;
    if (banks <= 1)
        return 0;
    for (u32 i = 0; i + 2 <= banks; i++) {
        u32 b = (from + 1 + i) % banks;
        *bank_out = b;
        *dist_out = i + 2;
        struct brevon_request *h = brevon_queue_head(&qs[b]);
        if (h) {
            *cand = h;
            return bit;
        }
    }
    return 0;
}

u32 brevon_find_bank_read(struct zamtrel_channel *ch, struct brevon_candidates *c, u32 bank)
{
    return find_read(ch, zmt_engine(ch)->read_q, bank, &c->read_cand, &c->read_bank, &c->read_dist, ZMT_PICK_READ);
}

u32 brevon_find_groomer_bank_read(struct zamtrel_channel *ch, struct brevon_candidates *c, u32 bank)
{
    return find_read(ch, zmt_engine(ch)->groomer_read_q, bank, &c->groomer_read_cand, &c->groomer_read_bank,
                     &c->groomer_read_dist, ZMT_PICK_GROOMER_READ);
}

// Checks all eight read queues, not just those of the banks in use.
u32 brevon_groomer_work_pending(struct zamtrel_channel *ch)
{
    struct zmt_chan_engine *e = zmt_engine(ch);
    if (!zmt_list_empty(&e->groomer_ordered_q.list))
        return 1;
    for (u32 b = 0; b < 8; b++)
        if (!zmt_list_empty(&e->groomer_read_q[b].list))
            return 1;
    return 0;
}

// Returns 1 when the issue pass should wait for more work. This applies only with the new
// scheduler, no host read candidate and fewer than two queued requests per bank.
u32 brevon_defer_bank_reads(struct zamtrel_channel *ch, struct brevon_candidates *c, u32 mask)
{
    (void)c;
    struct zmt_chan_engine *e = zmt_engine(ch);
    u32 banks = ch->geom.banks ? ch->geom.banks : 1;
    u32 queued = __atomic_load_n(&e->queued, __ATOMIC_SEQ_CST);
    if ((mask & ZMT_PICK_READ) || !ch->params.use_new_io_sched || queued >= 2 * banks)
        return 0;
    zamtrel_spin_lock_irqsave(&ch->req_comp_lock);
    u32 s = 0;
    for (u32 b = 0; b < banks && b < 8; b++)
        s += __atomic_load_n(&e->bank_reads[b], __ATOMIC_SEQ_CST);
    u32 rc = 0;
    // Waits only while the bank read counts add up to at least one per bank. After five deferrals
    // in a row, another is allowed only if the queue has grown since the last one; otherwise the
    // count restarts and issuing goes ahead. This keeps a short, unchanging queue from being put
    // off for ever.
    if (s >= banks && (e->defer_count < 5 || queued > e->defer_queued)) {
        e->defer_queued = queued;
        e->issue_deferred = 1;
        e->defer_count++;
        rc = 1;
    } else {
        e->defer_count = 0;
    }
    zamtrel_spin_unlock_irqrestore(&ch->req_comp_lock);
    return rc;
}

// ---- picks -----------------------------------------------------------------------------------

static void ordered_pick_start(struct zamtrel_channel *ch, struct zmt_chan_engine *e, u32 mask)
{
    // Counted at the start of the pick, so one that then stalls on resources counts too.
    e->ordered_picks++;
    e->read_picks = 0;
    // From the 51st pick in the count the flag is cleared. The next test sets it again when the
    // mask offers no read and does not carry the turn bit.
    if (e->ordered_picks > 50)
        __atomic_and_fetch(&ch->flags, ~(u32)ZMT_CHAN_READS_TURN, __ATOMIC_SEQ_CST);
    if (!(mask & (ZMT_PICK_GROOMER_READ | ZMT_PICK_READ | ZMT_PICK_READS_TURN)))
        __atomic_or_fetch(&ch->flags, ZMT_CHAN_READS_TURN, __ATOMIC_SEQ_CST);
}

static struct brevon_request *take_ordered(struct zamtrel_channel *ch, struct brevon_request *cand)
{
    // Resources are taken first. If that fails, the request keeps its place in the queue and the
    // stall is counted, so a later pass can try it again in the same order.
    if (!brevon_resources_take(ch, cand)) {
        zmt_engine(ch)->res_stalls++;
        return nullptr;
    }
    cand->charged = 1;
    brevon_queue_unlink(cand);
    return cand;
}

struct brevon_request *brevon_pick_ordered(struct zamtrel_channel *ch, u32 mask, struct brevon_candidates *c)
{
    struct zmt_chan_engine *e = zmt_engine(ch);
    ordered_pick_start(ch, e, mask);
    struct brevon_request *cand;
    bool host;
    if ((mask & ZMT_PICK_GROOMER_ORDERED) && (mask & ZMT_PICK_ORDERED)) {
        // The older submission goes first and a tie goes to the host. An open host chain wins
        // regardless of age, so groomer work cannot land between its members.
        host = c->ordered_cand->submit_seq <= c->groomer_ordered_cand->submit_seq || e->ordered_chain;
        cand = host ? c->ordered_cand : c->groomer_ordered_cand;
    } else {
        // Under high pressure, host work holds back once more than three requests are in flight.
        // An open chain is exempt, because it has to be finished.
        if (!e->ordered_chain && (mask & ZMT_PICK_PRESSURE) && c->pressure >= 2001 &&
            brevon_ordered_in_flight_count(ch) + brevon_read_in_flight_count(ch) > 3)
            return nullptr;
        cand = c->ordered_cand;
        host = true;
    }
    if (!cand)
        return nullptr;
    // Any chain member but the tail keeps the chain open, and the tail closes it.
    if (host && (cand->flags & BREVON_RF_CHAIN))
        e->ordered_chain = (cand->flags & BREVON_RF_CHAIN_TAIL) ? 0 : 1;
    return take_ordered(ch, cand);
}

// Unlike the host pick, this one has no pressure test and leaves the chain state alone.
struct brevon_request *brevon_pick_groomer_ordered(struct zamtrel_channel *ch, u32 mask,
                                                   struct brevon_candidates *c)
{
    ordered_pick_start(ch, zmt_engine(ch), mask);
    if (!c->groomer_ordered_cand)
        return nullptr;
    return take_ordered(ch, c->groomer_ordered_cand);
}

#define GO brevon_pick_groomer_ordered
#define GR brevon_pick_groomer_bank_read
#define OR brevon_pick_ordered
#define BR brevon_pick_bank_read
#define NO nullptr
// Indexed by the finders' mask, which must stay within 0 to 63. Entries from 32 up let groomer
// work beat host work: 5 gives the ordered pick, 37 the groomer's. Adding 16 lets ordered work
// beat reads: 12 gives a bank read, 28 the ordered pick. An entry may only name a pick whose
// candidate the mask guarantees, or one that copes with a null candidate.
const brevon_pick_fn brevon_pick_table[64] = {
    /* 0-7 */ NO, GO, GR, GR, OR, OR, OR, OR,
    /* 8-15 */ BR, BR, BR, BR, BR, BR, BR, BR,
    /* 16-23 */ NO, GO, GR, GO, OR, OR, OR, OR,
    /* 24-31 */ BR, BR, BR, BR, OR, OR, OR, OR,
    /* 32-39 */ NO, GO, GR, GR, OR, GO, GR, GR,
    /* 40-47 */ BR, GO, GR, GR, BR, GO, GR, GR,
    /* 48-55 */ NO, GO, GR, GO, OR, GO, GR, GO,
    /* 56-63 */ BR, GO, GR, GO, OR, GO, GR, GO,
};
#undef GO
#undef GR
#undef OR
#undef BR
#undef NO

// ---- small channel operations ---------------------------------------------------------------

u32 brevon_ordered_in_flight_count(struct zamtrel_channel *ch)
{
    u32 slots = ch->req.ordered_slots;
    if (!slots)
        return 0;
    // Adding the slot count first keeps the unsigned difference from going below zero. With 100
    // slots, head 3 and tail 98, the result is 5.
    return (ch->req.ordered_head + slots - ch->req.ordered_tail) % slots;
}

u32 brevon_read_in_flight_count(struct zamtrel_channel *ch)
{
    // Masking replaces the modulo, which holds only for a ring size that is a power of two.
    return (ch->req.read_head - ch->req.read_tail) & (ZMT_READ_IN_FLIGHT - 1);
}

// Neither unlinks the request nor lowers the queue counters, so it is for a request that sits in
// no issue queue. A request already marked as failed keeps its first status and failure data.
void brevon_fail_request(struct zamtrel_channel *ch, struct brevon_request *req)
{
    struct zmt_chan_engine *e = zmt_engine(ch);
    zamtrel_spin_lock_irqsave(&ch->orq_lock);
    if (!(req->flags & BREVON_RF_FAILED)) {
        req->flags |= BREVON_RF_FAILED;
        kzmt_memset(req->failure, 0, sizeof(req->failure));
        req->status = -5;
    }
    brevon_queue_append(&e->fail_q, req);
    zamtrel_spin_unlock_irqrestore(&ch->orq_lock);
}

// Holds are counted, so several callers can hold at the same time.
void brevon_hold_requests(struct zamtrel_channel *ch)
{
    __atomic_add_fetch(&zmt_engine(ch)->hold_count, 1, __ATOMIC_SEQ_CST);
}

u32 brevon_worker_has_work(struct zamtrel_channel *ch)
{
    struct zmt_chan_engine *e = zmt_engine(ch);
    u32 f = __atomic_load_n(&ch->flags, __ATOMIC_SEQ_CST);
    if (f & (ZMT_CHAN_STOP | ZMT_CHAN_NEEDS_ISSUE | ZMT_CHAN_COMPLETION_WORK | ZMT_CHAN_FLUSH_TIMER |
             ZMT_CHAN_DEFERRED_LEB_WORK))
        return 1;
    // With interrupts off nothing else would report completions, so the worker must keep polling.
    if (!(f & ZMT_CHAN_INTR_ENABLED))
        return 1;
    u32 st = zmt_chan_state(ch);
    if (!e || st != e->last_state)
        return 1;
    // A bad channel whose state has already been noted gets no further periodic passes.
    if (st == ZAMTREL_CHANNEL_BAD)
        return 0;
    // Ten seconds without progress count as work in themselves, so a silent channel still gets
    // looked at.
    return zamtrel_getmicrotime() - e->last_progress > 10000000ull ? 1 : 0;
}

void brevon_engine_wake_worker(struct zamtrel_channel *ch)
{
    if (!ch->locks_ready || !zmt_engine(ch))
        return;
    // The caller made its work visible (sequentially consistent) before
    // calling. The worker clears the awake bit (sequentially consistent, in
    // the same flag word as most work) before its own work test: when this
    // load still finds the bit set, the worker's coming test sees the work,
    // and nothing more is needed.
    if (__atomic_load_n(&ch->flags, __ATOMIC_SEQ_CST) & ZMT_CHAN_WORKER_AWAKE)
        return;
    // Bit clear: the worker clears it, tests for work and starts its wait
    // without letting go of "zmt_work_lk". Holding the lock here, the worker
    // already waits (or runs again), so the broadcast cannot fall between
    // its test and its wait.
    zamtrel_spin_lock_irqsave(&ch->work_lock);
    // The test is repeated under the lock, because the worker may have dealt with the work in the
    // meantime.
    if (brevon_worker_has_work(ch))
        zamtrel_condvar_broadcast(&ch->work_cv);
    zamtrel_spin_unlock_irqrestore(&ch->work_lock);
}

u32 brevon_channel_busy(struct zamtrel_channel *ch)
{
    struct zmt_chan_engine *e = zmt_engine(ch);
    u64 now = zamtrel_getmicrotime();
    // The answer is sampled at most once a second and reused in between, so callers do not see it
    // flicker. An average of 768 reads as idle and 769 as busy.
    if (now - e->busy_time > 1000000ull) {
        e->busy_time = now;
        e->busy_sample = e->retire_avg > 3 * 256 ? 1 : 0;
    }
    return e->busy_sample;
}

void brevon_check_bus_enumeration(struct zamtrel_channel *ch)
{
    if (!ch->bus_enum_check)
        return;
    // zmt_csr_read goes through the page registers under "zmt_indir_read"
    // in the paged layout.
    u32 v = zmt_csr_read(ch, CSR_FW_BUILD_EXT);
    // All ones is what a PCI read returns when the device no longer answers.
    if (v != 0xFFFFFFFFu)
        return;
    kzmt_print(KZMT_ERR "%s: Detected lost bus enumeration.\n", zmt_chan_name(ch));
    // Cleared before the channel is failed, so the loss is reported once and not on every later
    // call.
    ch->bus_enum_check = 0;
    brevon_fail_channel_ex(ch, 1);
}
