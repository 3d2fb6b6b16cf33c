// Request records, I/O contexts, the per-channel pools and the look-ups by
// hardware sequence number.
#include "channel/zmt_request.h"

#include "kzmt_config.h"
#include "kzmt_log.h"
#include "kzmt_mem.h"
#include "kzmt_pci.h"
#include "channel/lebmap/zmt_lebmap.h"
#include "channel/zmt_channel.h"
#include "channel/zmt_seq.h"

// Keeps a fixed stock of request records and I/O contexts per channel and finds an in-flight
// request again from a sequence number. The two caches below are shared by all channels and must
// be created before any channel fills its pools, and destroyed after the pools are torn down. A
// get takes records off the channel's free lists under r->lock, and a put pushes them back and
// wakes sleepers. The look-ups walk the ordered and read in-flight arrays, accepting a request
// whose issued flag is set and whose window covers the number. The last functions carry a failed
// read through its retry steps and record which pad and LEB were at fault.
static kzmt_cache brevon_request_cache;
static kzmt_cache zamtrel_ioctx_cache;
static bool caches_ready;

int brevon_request_caches_init(void)
{
    int rc = __kzmt_create_cache(&brevon_request_cache, "brevon_request", sizeof(struct brevon_request), 32);
    if (rc)
        return rc;
    rc = __kzmt_create_cache(&zamtrel_ioctx_cache, "zamtrel_ioctx", sizeof(struct zamtrel_ioctx), 8);
    if (rc) {
        // Undoes the first cache, so a failed call leaves neither behind and caches_ready stays
        // false.
        kzmt_cache_destroy(&brevon_request_cache);
        return rc;
    }
    caches_ready = true;
    return 0;
}

void brevon_request_caches_destroy(void)
{
    // Makes the call harmless after a failed init or a second time round.
    if (!caches_ready)
        return;
    kzmt_cache_destroy(&zamtrel_ioctx_cache);
    kzmt_cache_destroy(&brevon_request_cache);
    caches_ready = false;
}

static inline struct brevon_request *req_of_link(struct zmt_list *l)
{
    // The list link sits inside the record, so stepping back by its offset gives the record. The
    // link must belong to a real element: the list head itself is not embedded in a request.
    return (struct brevon_request *)((u8 *)l - __builtin_offsetof(struct brevon_request, queue_link));
}

static inline struct zamtrel_ioctx *ctx_of_link(struct zmt_list *l)
{
    return (struct zamtrel_ioctx *)((u8 *)l - __builtin_offsetof(struct zamtrel_ioctx, free_link));
}

// Both pools work last in, first out: a record just put back is the next one handed out. The head
// must already be initialised, because head->next is dereferenced even when the list is empty.
static void push_front(struct zmt_list *n, struct zmt_list *head)
{
    n->next = head->next;
    n->prev = head;
    head->next->prev = n;
    head->next = n;
}

// Also serves as the error path of the initialiser, so it copes with half-built pools. It reclaims
// what is on the free lists and nothing else, so requests and contexts still handed out must be
// put back first, and no thread may be using or sleeping on the lock.
void brevon_teardown_request_allocator(struct zamtrel_channel *ch)
{
    struct zmt_chan_requests *r = &ch->req;
    if (ch->memstat_ready) {
        zmt_memstat_destroy(&ch->memstat);
        ch->memstat_ready = 0;
    }
    // Clearing lock_ready turns away later gets, which test it before they touch the lock.
    if (r->lock_ready) {
        zamtrel_condvar_destroy(&r->cv);
        zamtrel_destroy_spin(&r->lock);
        r->lock_ready = 0;
    }
    // The test of next covers a list head that is still zeroed because the pools were never
    // initialised.
    while (r->free_reqs.next && !zmt_list_empty(&r->free_reqs)) {
        struct zmt_list *l = r->free_reqs.next;
        zmt_list_del(l);
        struct brevon_request *req = req_of_link(l);
        // The DMA map belongs to the request for the whole life of the pool, and is released here,
        // not on each put.
        kzmt_dma_map_free(req->dma_map);
        kzmt_cache_free(&brevon_request_cache, req);
        r->free_req_count--;
        r->mem_bytes -= sizeof(struct brevon_request);
    }
    while (r->free_ioctx.next && !zmt_list_empty(&r->free_ioctx)) {
        struct zmt_list *l = r->free_ioctx.next;
        zmt_list_del(l);
        struct zamtrel_ioctx *ctx = ctx_of_link(l);
        if (ctx->sgl)
            kzmt_sgl_destroy(ctx->sgl);
        kzmt_cache_free(&zamtrel_ioctx_cache, ctx);
        r->free_ioctx_count--;
        r->mem_bytes -= sizeof(struct zamtrel_ioctx);
    }
    // The slot count is needed for the size passed to the free, so it is cleared last.
    if (r->ordered_in_flight) {
        kzmt_free(r->ordered_in_flight, r->ordered_slots * sizeof(void *));
        r->ordered_in_flight = nullptr;
        r->ordered_slots = 0;
    }
}

// Builds max_requests pairs of one request and one context. Returns 0, or -12 after undoing
// everything through the teardown.
int brevon_initialize_request_allocator(struct zamtrel_channel *ch)
{
    struct zmt_chan_requests *r = &ch->req;
    zmt_list_init(&r->free_reqs);
    zmt_list_init(&r->free_ioctx);
    r->free_req_count = r->free_ioctx_count = 0;
    zamtrel_condvar_init(&r->cv, "zmt_req_cv");
    zamtrel_init_spin(&r->lock, "zmt_req_lk");
    r->lock_ready = 1;
    if (!ch->memstat_ready) {
        zmt_memstat_init(&ch->memstat);
        ch->memstat_ready = 1;
    }
    __atomic_and_fetch(&ch->flags, ~(u32)ZMT_CHAN_ALLOC_WAITERS, __ATOMIC_SEQ_CST);
    // Pages are rounded up to 4096-byte pieces plus two spare, with a floor of 257. A page_size of
    // 16384 gives 4 + 2 = 6, so 257 is used; 1048576 gives 256 + 2 = 258, which is kept.
    u32 vecs = (ch->geom.page_size + 4095) / 4096 + 2;
    r->nvecs = vecs > 257 ? vecs : 257;
    int max = ch->params.max_requests;
    r->max_requests = max > 0 ? (u32)max : 0;
    r->read_head = r->read_tail = 0;
    r->ordered_head = r->ordered_tail = 0;
    for (u32 i = 0; i < ZMT_READ_IN_FLIGHT; i++)
        r->read_in_flight[i] = nullptr;
    // A limit of zero or less counts as success: the lock and lists are usable, but the pools stay
    // empty and no ordered array exists.
    if (max < 1)
        return 0;
    r->ordered_slots = (u32)max;
    r->ordered_in_flight = (struct brevon_request **)kzmt_malloc((size_t)max * sizeof(void *));
    if (!r->ordered_in_flight) {
        r->ordered_slots = 0;
        brevon_teardown_request_allocator(ch);
        return -12;
    }
    // Empty slots must read as null, since the look-ups use that to skip them.
    kzmt_memset(r->ordered_in_flight, 0, (size_t)max * sizeof(void *));
    int node = ch->pdev ? kzmt_pci_get_node(ch->pdev) : -1;
    for (int i = 0; i < max; i++) {
        struct brevon_request *req = (struct brevon_request *)kzmt_cache_alloc_node(&brevon_request_cache, 1, node);
        kzmt_dma_map *map = req ? kzmt_dma_map_alloc(1, node) : nullptr;
        if (!req || !map) {
            // Reached with req set when only the DMA map failed. The request is not on the free
            // list yet, so the teardown would not find it.
            if (req)
                kzmt_cache_free(&brevon_request_cache, req);
            kzmt_print(KZMT_ERR "zamtrel: %s: unable to allocate %d requests. Try using the max_requests module "
                                "parameter.\n", zmt_chan_name(ch), max);
            brevon_teardown_request_allocator(ch);
            return -12;
        }
        // Must come before dma_map is stored, or the clearing would lose the map.
        kzmt_memset(req, 0, sizeof(*req));
        req->dma_map = map;
        // Listed before its context is allocated, so if that fails the teardown frees this request
        // along with the earlier ones.
        push_front(&req->queue_link, &r->free_reqs);
        r->free_req_count++;
        r->mem_bytes += sizeof(*req);

        struct zamtrel_ioctx *ctx = (struct zamtrel_ioctx *)kzmt_cache_alloc_node(&zamtrel_ioctx_cache, 1, node);
        if (ctx) {
            kzmt_memset(ctx, 0, sizeof(*ctx));
            if (kzmt_sgl_alloc_nvec(ch->pdev, node, &ctx->sgl, r->nvecs) != 0) {
                // The context is unlisted at this point and has to be freed by hand; the null then
                // leads into the shared error path below.
                kzmt_cache_free(&zamtrel_ioctx_cache, ctx);
                ctx = nullptr;
            }
        }
        if (!ctx) {
            kzmt_print(KZMT_ERR "zamtrel: %s: unable to allocate %d IO contexts. Try using the max_requests "
                                "module parameter.\n", zmt_chan_name(ch), max);
            brevon_teardown_request_allocator(ch);
            return -12;
        }
        push_front(&ctx->free_link, &r->free_ioctx);
        r->free_ioctx_count++;
        r->mem_bytes += sizeof(*ctx);
    }
    return 0;
}

// Gives a recycled request its starting values. It leaves dma_map, channel and ioctx alone: the
// map must survive reuse, and brevon_request_get_chained sets the other two before calling this.
// Clearing flags also drops BREVON_RF_ISSUED, so the look-ups ignore the request until it is
// issued again.
void brevon_request_reset(struct brevon_request *req)
{
    req->type = BREVON_REQ_UNINITIALIZED;
    req->flags = 0;
    req->flags2 = 0;
    req->status = 0;
    kzmt_memset(req->failure, 0, sizeof(req->failure));
    zmt_list_init(&req->chain);
    req->submit_seq = 0;
    req->flush_class = 1;
    req->leb = ZMT_NO_LEB;
    req->offset = 0;
    req->length = 0;
    req->data_op = 0;
    req->first_lba = 0;
    req->packet_type = 0;
    req->walk = nullptr;
    req->sgl = nullptr;
    req->dma_view = nullptr;
    req->callback_arg = nullptr;
    req->callback = nullptr;
    req->eq_banks = 0;
    req->eq_values = nullptr;
    req->submit_time = 0;
    req->packet_mask = 0;
    req->pending = 0;
    req->contig_head = nullptr;
    req->contig_next = nullptr;
    req->retry = nullptr;
    req->fail_leb_count = 0;
    req->ioc_ebi = 0;
    req->agc = 0;
}

// Takes "zmt_req_lk"; waits (bit 0 of wait) until want() holds.
template <typename Want>
static bool wait_for_free(struct zamtrel_channel *ch, u32 wait, Want want)
{
    // On true the lock is still held and the caller must release it after taking its records; on
    // false it has already been released.
    struct zmt_chan_requests *r = &ch->req;
    zamtrel_spin_lock_irqsave(&r->lock);
    // A loop, because one broadcast wakes all sleepers and another thread may have taken the
    // records first.
    while (!want()) {
        if (!(wait & 1)) {
            zamtrel_spin_unlock_irqrestore(&r->lock);
            return false;
        }
        // Set again on each round, since the waker clears it before broadcasting. It is set under
        // the lock, so a put cannot slip in between the check and the sleep unnoticed.
        __atomic_or_fetch(&ch->flags, ZMT_CHAN_ALLOC_WAITERS, __ATOMIC_SEQ_CST);
        zamtrel_condvar_wait(&r->cv, &r->lock);
    }
    return true;
}

// Hands out a request joined to a context, with one pending count. Returns null if the channel is
// bad, the pools are not ready, or they are empty and bit 0 of wait is clear.
struct zamtrel_ioctx *brevon_request_get(struct zamtrel_channel *ch, u32 wait)
{
    struct zmt_chan_requests *r = &ch->req;
    if (zmt_chan_state(ch) == ZAMTREL_CHANNEL_BAD || !r->lock_ready)
        return nullptr;
    // Both lists are tested together, so a caller never holds one record while sleeping for the
    // other.
    if (!wait_for_free(ch, wait, [r] { return !zmt_list_empty(&r->free_reqs) && !zmt_list_empty(&r->free_ioctx); }))
        return nullptr;
    struct zmt_list *rl = r->free_reqs.next;
    struct zmt_list *cl = r->free_ioctx.next;
    zmt_list_del(rl);
    zmt_list_del(cl);
    r->free_req_count--;
    r->free_ioctx_count--;
    // Once off the lists the pair is private to this caller, so the set-up below needs no lock.
    zamtrel_spin_unlock_irqrestore(&r->lock);

    struct brevon_request *req = req_of_link(rl);
    struct zamtrel_ioctx *ctx = ctx_of_link(cl);
    ctx->request = req;
    ctx->channel = ch;
    ctx->done = 0;
    kzmt_sgl_reset(ctx->sgl);
    req->channel = ch;
    // The reset zeroes pending and sgl, so both are filled in after it.
    brevon_request_reset(req);
    req->pending = 1;
    req->sgl = ctx->sgl;
    req->ioctx = ctx;
    return ctx;
}

// Takes a request without a context and adds it to the chain of *head, or makes it the head if
// there is none. The pending count is kept on the head: three calls with the same head pointer
// leave 3 there and 0 on the other two.
struct brevon_request *brevon_request_get_chained(struct zamtrel_channel *ch, u32 wait,
                                                  struct brevon_request **head)
{
    struct zmt_chan_requests *r = &ch->req;
    if (zmt_chan_state(ch) == ZAMTREL_CHANNEL_BAD || !r->lock_ready)
        return nullptr;
    if (!wait_for_free(ch, wait, [r] { return !zmt_list_empty(&r->free_reqs); }))
        return nullptr;
    struct zmt_list *rl = r->free_reqs.next;
    zmt_list_del(rl);
    r->free_req_count--;
    zamtrel_spin_unlock_irqrestore(&r->lock);

    struct brevon_request *req = req_of_link(rl);
    req->channel = ch;
    req->ioctx = nullptr;
    brevon_request_reset(req);
    if (!*head) {
        req->pending = 1;
        *head = req;
    } else {
        zmt_list_add_tail(&req->chain, &(*head)->chain);
        __atomic_add_fetch(&(*head)->pending, 1, __ATOMIC_SEQ_CST);
    }
    return req;
}

// The caller must hold r->lock. It broadcasts because the two kinds of get sleep on the same
// condition variable with different needs, and waking just one could pick a thread that still
// cannot go on.
static void wake_waiters_locked(struct zamtrel_channel *ch)
{
    if (__atomic_load_n(&ch->flags, __ATOMIC_SEQ_CST) & ZMT_CHAN_ALLOC_WAITERS) {
        __atomic_and_fetch(&ch->flags, ~(u32)ZMT_CHAN_ALLOC_WAITERS, __ATOMIC_SEQ_CST);
        zamtrel_condvar_broadcast(&ch->req.cv);
    }
}

// Returns the request together with its context, if it has one. The caller must not touch either
// afterwards, as another thread can take them as soon as the lock is dropped.
void brevon_request_put(struct brevon_request *req)
{
    struct zamtrel_channel *ch = req->channel;
    struct zmt_chan_requests *r = &ch->req;
    struct zamtrel_ioctx *ctx = req->ioctx;
    // The links in both directions are cut before the records become visible on the free lists.
    req->ioctx = nullptr;
    if (ctx)
        ctx->request = nullptr;
    zamtrel_spin_lock_irqsave(&r->lock);
    push_front(&req->queue_link, &r->free_reqs);
    r->free_req_count++;
    if (ctx) {
        push_front(&ctx->free_link, &r->free_ioctx);
        r->free_ioctx_count++;
    }
    wake_waiters_locked(ch);
    zamtrel_spin_unlock_irqrestore(&r->lock);
}

// Returns a context on its own and leaves the request's ioctx pointer as it is. A request that
// still points at this context must not go to brevon_request_put, which would push the context a
// second time.
void brevon_ioctx_put(struct zamtrel_ioctx *ctx)
{
    struct zamtrel_channel *ch = ctx->channel;
    struct zmt_chan_requests *r = &ch->req;
    ctx->request = nullptr;
    zamtrel_spin_lock_irqsave(&r->lock);
    push_front(&ctx->free_link, &r->free_ioctx);
    r->free_ioctx_count++;
    wake_waiters_locked(ch);
    zamtrel_spin_unlock_irqrestore(&r->lock);
}

// Puts back each request linked on the chain. If the list head is the chain field of a head
// request, that request itself is not put.
void brevon_request_put_chain(struct zmt_list *chain)
{
    struct zmt_list *l = chain->next;
    while (l != chain) {
        // Read before the put, since a new owner may reset the chain link at once.
        struct zmt_list *next = l->next;
        struct brevon_request *req =
            (struct brevon_request *)((u8 *)l - __builtin_offsetof(struct brevon_request, chain));
        brevon_request_put(req);
        l = next;
    }
    zmt_list_init(chain);
}

void brevon_request_add_pending(struct brevon_request *req)
{
    __atomic_add_fetch(&req->pending, 1, __ATOMIC_SEQ_CST);
}

// Accepts null, so callers can pass an in-flight slot straight in.
static inline bool issued(const struct brevon_request *req)
{
    return req && (__atomic_load_n(&req->flags, __ATOMIC_RELAXED) & BREVON_RF_ISSUED);
}

// Finds the ordered request whose command window on this bank covers cmd. The window is open at
// cmd_first and closed at cmd_last, so cmd_first itself does not belong to the request.
struct brevon_request *brevon_request_find_by_bank_command(struct zamtrel_channel *ch, u32 bank, u32 cmd)
{
    struct zmt_chan_requests *r = &ch->req;
    if (!r->ordered_slots || bank >= ZMT_BANKS_MAX)
        return nullptr;
    // The service pass retires at the tail while this walks (from the
    // completion path): the walk starts from one reading of the tail, or a
    // moving tail would make it step over a slot.
    u32 tail = __atomic_load_n(&r->ordered_tail, __ATOMIC_ACQUIRE);
    // Visits each slot once, starting at the tail: with 8 slots and a tail of 6 the order is 6, 7,
    // 0, 1 up to 5.
    for (u32 i = 0; i < r->ordered_slots; i++) {
        struct brevon_request *req =
            __atomic_load_n(&r->ordered_in_flight[(tail + i) % r->ordered_slots], __ATOMIC_ACQUIRE);
        if (issued(req) &&
            zmt_seq_in_open_closed(cmd, req->cmd_first[bank], req->cmd_last[bank], ZMT_SEQ_BITS_CMD))
            return req;
    }
    return nullptr;
}

// Yields one matching request per call, in slot order rather than by age. Start with index 0 and
// call until it returns 0; it->index carries the position between calls.
int brevon_request_find_flushed(struct zamtrel_channel *ch, u32 seq, struct brevon_flush_iter *it)
{
    struct zmt_chan_requests *r = &ch->req;
    for (u32 i = it->index; i < r->ordered_slots; i++) {
        struct brevon_request *req = r->ordered_in_flight[i];
        if (issued(req) && zmt_seq_in_open_closed(seq, req->flush_first, req->flush_last, ZMT_SEQ_BITS_FLUSH)) {
            it->request = req;
            it->index = i + 1;
            return 1;
        }
    }
    it->request = nullptr;
    // Parks the iterator at the end, so a further call also returns 0.
    it->index = r->ordered_slots;
    return 0;
}

enum { WIN_DEPKT, WIN_CHUNK, WIN_REPORT };

// Shared search behind the three read look-ups; which selects the window to compare. These windows
// include their first number and exclude their last, the reverse of the ordered ones.
static struct brevon_request *find_read(struct zamtrel_channel *ch, u32 x, int which)
{
    struct zmt_chan_requests *r = &ch->req;
    // As above: one reading of the tail, which the service pass moves.
    u32 tail = __atomic_load_n(&r->read_tail, __ATOMIC_ACQUIRE);
    for (u32 i = 0; i < ZMT_READ_IN_FLIGHT; i++) {
        // Wrapping with a mask works only while ZMT_READ_IN_FLIGHT is a power of two.
        struct brevon_request *req =
            __atomic_load_n(&r->read_in_flight[(tail + i) & (ZMT_READ_IN_FLIGHT - 1)], __ATOMIC_ACQUIRE);
        if (!issued(req))
            continue;
        bool hit = false;
        switch (which) {
        case WIN_DEPKT:
            hit = zmt_seq_in_closed_open(x, req->depkt_first, req->depkt_last, ZMT_SEQ_BITS_DEPKT);
            break;
        case WIN_CHUNK:
            hit = zmt_seq_in_closed_open(x, req->chunk_first, req->chunk_last, ZMT_SEQ_BITS_CMD);
            break;
        default:
            hit = zmt_seq_in_closed_open(x, req->report_first, req->report_last, ZMT_SEQ_BITS_CMD);
            break;
        }
        if (hit)
            return req;
    }
    return nullptr;
}

struct brevon_request *brevon_request_find_by_depacketizer_command(struct zamtrel_channel *ch, u32 cmd)
{
    struct brevon_request *req = find_read(ch, cmd, WIN_DEPKT);
    if (!req)
        kzmt_print(KZMT_ERR "%s: no request found for depacketizer cmd %u.\n", zmt_chan_name(ch), cmd);
    return req;
}

struct brevon_request *brevon_request_find_by_ecc_chunk(struct zamtrel_channel *ch, u32 chunk)
{
    struct brevon_request *req = find_read(ch, chunk, WIN_CHUNK);
    if (!req)
        kzmt_print(KZMT_ERR "%s: no request found for ECC chunk %u.\n", zmt_chan_name(ch), chunk);
    return req;
}

// Unlike the two look-ups above, a miss is not logged here, so the caller has to deal with null
// itself.
struct brevon_request *brevon_request_find_by_report(struct zamtrel_channel *ch, u32 report)
{
    return find_read(ch, report, WIN_REPORT);
}

// Records a LEB once per request. Noting 5, 9, 5 and 12 in turn leaves 5 and 12, with the count at
// 2.
void brevon_request_note_leb(struct zamtrel_channel *ch, struct brevon_request *req, u16 leb)
{
    for (s32 i = 0; i < req->fail_leb_count && i < 2; i++)
        if (req->fail_lebs[i] == leb)
            return;
    // Room for two LEBs; a third distinct LEB replaces the last entry so the
    // newest evidence is kept.
    if (req->fail_leb_count < 2)
        req->fail_lebs[req->fail_leb_count++] = leb;
    else
        req->fail_lebs[1] = leb;
}

const char *zmt_request_type_name(u32 type)
{
    // Indexed by request type, so the strings must stay in the order of the type values.
    static const char *names[BREVON_REQ_TYPE_COUNT] = {
        "erase", "append", "read", "set append point", "barrier", "noop",
        "page program", "advance append point", "close append_point", "masked_page read"};
    // Tested ahead of the range check, so this value gets its own name whatever its number is.
    if (type == BREVON_REQ_UNINITIALIZED)
        return "uninitialized";
    if (type >= BREVON_REQ_TYPE_COUNT)
        return "invalid_request_type";
    return names[type];
}

const char *zmt_request_data_op_name(u32 op)
{
    // Entry 0 matches the data_op of 0 that brevon_request_reset stores.
    static const char *names[7] = {"uninitialized", "raw data", "packets", "zeros", "raw-packets", "dont-care",
                                   "check-read"};
    return op < 7 ? names[op] : "invalid-op";
}

// Splits the request's packed address into LEB, page and offset and starts the retry. The request
// keeps a pointer to st, so st must outlive its use through req->retry.
void brevon_retry_state_init(struct zamtrel_channel *ch, struct brevon_retry_state *st, struct brevon_request *req)
{
    struct zmt_paddr_rec a = zmt_paddr_unpack(req->paddr);
    kzmt_memset(st, 0, sizeof(*st));
    st->state = BREVON_RETRY_STARTED;
    st->step = 0;
    st->request = req;
    st->leb = a.leb;
    st->page = a.page;
    st->offset = a.offset;
    // Lies beyond any real pad number, so the first search in brevon_retry_next_parity_pad begins
    // at pad 0.
    st->subst_pad = 0xFFFFFFFFu;
    req->retry = st;
}

// Moves on to the next data pad to be substituted, and returns 0 when there is none left. With
// mask 0b1011 and 4 pads, successive calls choose 0, 1 and 3; the fourth raises parity_step to 4,
// above the 3 set bits, and returns 0.
int brevon_retry_next_parity_pad(struct zamtrel_channel *ch, struct brevon_retry_state *st,
                                 struct brevon_request *req)
{
    if (st->subst_pad == 0xFFFFFFFEu)
        return 0;
    u32 banks = ch->geom.banks ? ch->geom.banks : 1;
    u32 bank = st->page % banks;
    u32 mask = zmt_leb_map_data_mask(ch, st->leb, bank);
    if (!mask) {
        kzmt_print(KZMT_INFO "%s: unexpected state: no valid pads, LEB %u bank %u mask 0x%x.\n", zmt_chan_name(ch),
                   st->leb, bank, mask);
        return 0;
    }
    st->parity_step++;
    if (st->parity_step > (u32)__builtin_popcount(mask))
        return 0;
    u32 total = ch->geom.total_pads ? ch->geom.total_pads : 1;
    u32 pad = st->subst_pad;
    for (u32 i = 0; i < total; i++) {
        // A start value outside the range goes to 0, otherwise the search steps on by one and
        // wraps. The shift below needs pad to stay under 32.
        pad = pad >= total ? 0 : (pad + 1) % total;
        if (mask & (1u << pad))
            break;
    }
    st->subst_pad = pad;
    ch->ecc_stats[5]++;
    req->flags |= BREVON_RF_SUBST;
    // The per-bank arrays in the request are written for the first eight banks only.
    if (bank < 8) {
        req->subst_pad[bank] = pad;
        req->subst_leb[bank] = st->leb;
    }
    return 1;
}

// Returns 0 without touching the counters if equalization has no retry to start.
int brevon_retry_start(struct zamtrel_channel *ch, struct brevon_retry_state *st, struct brevon_request *req)
{
    if (!zmt_equalization_start_retry(ch, req, st))
        return 0;
    ch->ecc_stats[2]++;
    ch->ecc_stats[3]++;
    return 1;
}

// Closes a retry by the state it ended in: an equalization result is committed, while a parity
// result may mark chips. The state becomes finished in either case, and also when neither branch
// applies.
void brevon_retry_finish(struct zamtrel_channel *ch, struct brevon_retry_state *st, struct brevon_request *req)
{
    if (st->state == BREVON_RETRY_EQUALIZATION)
        zmt_equalization_commit_retry(ch, req, st);
    // The bound rejects the special values near 0xFFFFFFFF, so only a real pad is remembered as
    // the bank's last one.
    if (st->state == BREVON_RETRY_PARITY && st->subst_pad < 32) {
        u32 banks = ch->geom.banks ? ch->geom.banks : 1;
        u32 bank = st->page % banks;
        if (bank < ZMT_BANKS_MAX)
            ch->last_subst_pad[bank] = st->subst_pad;
        // Chips are marked only for a substitution chosen by the retry, not for one flagged as
        // supplied by the caller.
        if ((req->flags & BREVON_RF_SUBST) && !(req->flags & BREVON_RF_CALLER_SUBST)) {
            u32 planes = ch->geom.planes ? ch->geom.planes : 1;
            for (u32 b = 0; b < ch->geom.banks && b < 8; b++) {
                u32 pad = req->subst_pad[b];
                u16 leb = req->subst_leb[b];
                if (pad >= 32 || !ch->leb_info || leb >= ch->geom.num_erase_blocks)
                    continue;
                struct zmt_leb_info *info = &ch->leb_info[leb];
                // Guards the LEB's marks and the channel's chip error counts, which are changed
                // together for each bank.
                zamtrel_spin_lock_irqsave(&ch->ecc_count_lock);
                info->failed_pad[b] = pad;
                for (u32 pl = 0; pl < planes; pl++) {
                    u32 chip = zmt_chip_index(b, pl, pad, planes, ch->geom.total_pads);
                    if (chip >= ZMT_CHIPS_MAX)
                        continue;
                    // Raises the mark to at least 176; a higher mark is kept.
                    if (info->marks[chip] < 176)
                        info->marks[chip] = 176;
                    // One bit per chip, 32 to a word: chip 37 is bit 5 of word 1.
                    info->marked_chips[chip / 32] |= 1u << (chip % 32);
                    // The count stops at 255 instead of going on.
                    if (ch->chip_errors[chip] != 255)
                        ch->chip_errors[chip]++;
                }
                zamtrel_spin_unlock_irqrestore(&ch->ecc_count_lock);
                brevon_request_note_leb(ch, req, leb);
            }
        }
    }
    st->state = BREVON_RETRY_FINISHED;
}
