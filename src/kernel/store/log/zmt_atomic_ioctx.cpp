// The log's pool of atomic write contexts.
#include "store/log/zmt_atomic_ioctx.h"

#include <errno.h>
#include <string.h>

#include "kzmt_log.h"
#include "kzmt_mem.h"
#include "kzmt_pci.h"
#include "channel/zmt_channel.h"
#include "store/log/zmt_log.h"

namespace {

// Works on a context at any stage of construction: a null buffer pointer means that buffer was
// never allocated, and ready tells whether the lock and condition variable exist. Pointers and
// ready are cleared as it goes, so nothing stale is left behind.
void free_ctx(struct zmt_atomic_ioctx *c) {
    kzmt_sgl_destroy(c->sgl);
    c->sgl = nullptr;
    if (c->range_buf)
        kzmt_free(c->range_buf, ZMT_ATOMIC_RANGE_BUF_BYTES);
    if (c->vec_buf)
        kzmt_free(c->vec_buf, ZMT_ATOMIC_VEC_BUF_BYTES);
    c->range_buf = c->vec_buf = nullptr;
    if (c->ready) {
        zamtrel_condvar_destroy(&c->cv);
        zamtrel_destroy_spin(&c->lock);
        c->ready = 0;
    }
}

} // namespace

int zmt_atomic_ioctx_pool_create(struct zmt_log *log) {
    const size_t bytes = sizeof(struct zmt_atomic_ioctx) * ZMT_ATOMIC_IOCTX_COUNT;
    struct zmt_atomic_ioctx *ctx = (struct zmt_atomic_ioctx *)kzmt_malloc(bytes);
    if (!ctx)
        return -ENOMEM;
    // The zeroing matters for a failed build: destroy walks all 128 entries, including those the
    // loop below never reached, and relies on their null buffers and zero ready.
    memset(ctx, 0, bytes);
    // Hung on the log before it is filled, so that every later error return can leave the cleanup
    // to zmt_atomic_ioctx_pool_destroy.
    log->atomic_ctx = ctx;
    log->atomic_free = nullptr;
    log->atomic_free_count = 0;
    struct pci_dev *pdev = log->channel ? log->channel->pdev : nullptr;
    int node = pdev ? kzmt_pci_get_node(pdev) : -1;
    for (u32 i = 0; i < ZMT_ATOMIC_IOCTX_COUNT; i++) {
        struct zmt_atomic_ioctx *c = &ctx[i];
        int rc = kzmt_sgl_alloc_nvec(pdev, node, &c->sgl, ZMT_ATOMIC_IOCTX_NVECS);
        if (rc != 0) {
            c->sgl = nullptr;
            kzmt_print("<6>zmtinf %s: kzmt_sgl_alloc_nvec returned failure 0x%x\n",
                       zmt_log_device_name(log), (unsigned)rc);
            return rc;
        }
        // Pushed at the head, so the list is last in, first out: after a full build context 127 is
        // handed out first.
        c->pool_next = log->atomic_free;
        log->atomic_free = c;
        log->atomic_free_count++;
        c->range_buf = (u8 *)kzmt_malloc(ZMT_ATOMIC_RANGE_BUF_BYTES);
        c->vec_buf = (u8 *)kzmt_malloc(ZMT_ATOMIC_VEC_BUF_BYTES);
        if (!c->range_buf || !c->vec_buf)
            return -ENOMEM;
        zamtrel_condvar_init(&c->cv, "zmt_atomic_req");
        zamtrel_init_spin(&c->lock, "zmt_atomic_req");
        c->ready = 1;
    }
    zamtrel_condvar_init(&log->atomic_avail_cv, "zmt_atomic_ioctx_available_cv");
    zamtrel_init_spin(&log->atomic_avail_lk, "zmt_atomic_ioctx_available_lk");
    // Set last, once both exist; destroy tears the pair down only when this is set.
    log->atomic_ready = 1;
    return 0;
}

void zmt_atomic_ioctx_pool_destroy(struct zmt_log *log) {
    if (!log->atomic_ctx)
        return;
    for (u32 i = 0; i < ZMT_ATOMIC_IOCTX_COUNT; i++)
        free_ctx(&log->atomic_ctx[i]);
    log->atomic_free = nullptr;
    log->atomic_free_count = 0;
    if (log->atomic_ready) {
        zamtrel_condvar_destroy(&log->atomic_avail_cv);
        zamtrel_destroy_spin(&log->atomic_avail_lk);
        log->atomic_ready = 0;
    }
    kzmt_free(log->atomic_ctx, sizeof(struct zmt_atomic_ioctx) * ZMT_ATOMIC_IOCTX_COUNT);
    log->atomic_ctx = nullptr;
}

struct zmt_atomic_ioctx *zmt_atomic_ioctx_get(struct zmt_log *log) {
    if (log->channel && zmt_chan_state(log->channel) == ZAMTREL_CHANNEL_BAD)
        return nullptr;
    zamtrel_spin_lock(&log->atomic_avail_lk);
    // Tested again after every wake-up, since one broadcast rouses all waiters and a single
    // returned context satisfies just one of them.
    while (log->atomic_free_count == 0) {
        log->atomic_waiters++;
        zamtrel_condvar_wait(&log->atomic_avail_cv, &log->atomic_avail_lk);
        log->atomic_waiters--;
    }
    struct zmt_atomic_ioctx *c = log->atomic_free;
    log->atomic_free = c->pool_next;
    log->atomic_free_count--;
    zamtrel_spin_unlock(&log->atomic_avail_lk);
    // From here the context is off the list and belongs to this caller, so the resets need no
    // lock.
    c->pool_next = nullptr;
    kzmt_sgl_reset(c->sgl);
    c->count[0] = c->count[1] = 0;
    c->completion = 0;
    c->log = log;
    return c;
}

void zmt_atomic_ioctx_put(struct zmt_log *log, struct zmt_atomic_ioctx *ctx) {
    zamtrel_spin_lock(&log->atomic_avail_lk);
    ctx->pool_next = log->atomic_free;
    log->atomic_free = ctx;
    // Waiters sleep only while the count is 0, so only the step from 0 to 1 needs a broadcast;
    // from 1 to 2 there is none.
    if (++log->atomic_free_count == 1)
        zamtrel_condvar_broadcast(&log->atomic_avail_cv);
    zamtrel_spin_unlock(&log->atomic_avail_lk);
}
