// Engine state of a channel and the software-queue helpers.
#include "channel/zmt_req_engine.h"

#include "kzmt_log.h"
#include "kzmt_mem.h"
#include "channel/zmt_channel.h"

struct zmt_chan_engine *zmt_engine(const struct zamtrel_channel *ch)
{
    // Null before zmt_engine_create and after zmt_engine_destroy, as well as for a null channel.
    return ch ? ch->engine : nullptr;
}

void brevon_queue_init(struct brevon_queue *q, zamtrel_spinlock *lock, const char *name)
{
    q->lock = lock;
    q->name = name;
    q->count = 0;
    zmt_list_init(&q->list);
}

static inline struct brevon_request *req_of_qlink(struct zmt_list *l)
{
    // Steps back from the embedded link to its request; the list head itself is no request, so
    // callers must rule out an empty list first.
    return (struct brevon_request *)((u8 *)l - __builtin_offsetof(struct brevon_request, queue_link));
}

// Adds at the tail, so the head is the oldest entry. The request must be on no other list, since
// it has one queue_link.
void brevon_queue_append(struct brevon_queue *q, struct brevon_request *req)
{
    zmt_list_add_tail(&req->queue_link, &q->list);
    q->count++;
    req->queue = q;
}

void brevon_queue_unlink(struct brevon_request *req)
{
    struct brevon_queue *q = (struct brevon_queue *)req->queue;
    // The back pointer set by append tells which count to lower; once it is null, a repeated
    // unlink changes nothing.
    if (!q)
        return;
    zmt_list_del(&req->queue_link);
    q->count--;
    req->queue = nullptr;
}

struct brevon_request *brevon_queue_head(const struct brevon_queue *q)
{
    if (zmt_list_empty(&q->list))
        return nullptr;
    return req_of_qlink(q->list.next);
}

int zmt_engine_create(struct zamtrel_channel *ch)
{
    // A second call keeps the existing state and its queued requests.
    if (zmt_engine(ch))
        return 0;
    struct zmt_chan_engine *e = (struct zmt_chan_engine *)kzmt_malloc(sizeof(*e));
    if (!e)
        return -12;
    kzmt_memset(e, 0, sizeof(*e));
    e->ch = ch;
    brevon_queue_init(&e->ordered_q, &ch->orq_lock, "Ordered Q");
    brevon_queue_init(&e->groomer_ordered_q, &ch->orq_lock, "Groomer Ordered Q");
    brevon_queue_init(&e->zero_q, &ch->orq_lock, "Zero Q");
    for (u32 b = 0; b < 8; b++) {
        brevon_queue_init(&e->read_q[b], &ch->orq_lock, "Read Q");
        brevon_queue_init(&e->groomer_read_q[b], &ch->orq_lock, "Read Q");
    }
    brevon_queue_init(&e->fail_q, &ch->orq_lock, "Fail Q");
    brevon_queue_init(&e->hold_q, &ch->orq_lock, "Hold Q");
    brevon_queue_init(&e->flush_q, &ch->issue_lock, "Flush Q");
    brevon_queue_init(&e->rr_q, &ch->parity_sub_lock, "RR Q");
    // Zero from the memset would name buffer 0 as open, so none has to be set explicitly.
    e->open_footer = -1;
    e->open_list = -1;
    e->last_state = zmt_chan_state(ch);
    zamtrel_init_spin(&e->exit_lock, "zmt_worker_exit");
    zamtrel_condvar_init(&e->exit_cv, "zmt_worker_exit_cv");
    // Published only once the queues, lock and condvar are initialised.
    ch->engine = e;
    return 0;
}

void zmt_engine_destroy(struct zamtrel_channel *ch)
{
    struct zmt_chan_engine *e = ch->engine;
    if (!e)
        return;
    // Later lookups get null, but pointers fetched earlier dangle after the free, and requests
    // still queued are not completed here.
    ch->engine = nullptr;
    zamtrel_condvar_destroy(&e->exit_cv);
    zamtrel_destroy_spin(&e->exit_lock);
    kzmt_free(e, sizeof(*e));
}
