// Synchronous channel requests (raw read, page program, erase, set append
// point), the I/O-context done bit, DMA mapping of a request and its dump.
//
// The synchronous operations sleep twice (for a free request and for the
// done bit): thread context only, never from the channel's own completion
// processing.
#include "kzmt_log.h"
#include "channel/zmt_channel.h"
#include "channel/zmt_req_engine.h"

int zmt_request_dma_map(struct brevon_request *req, u32 direction)
{
    if (!req->sgl || !req->dma_map)
        return -22;
    int rc = kzmt_sgl_dma_map(req->sgl, req->dma_map, direction);
    if (rc < 0)
        return rc;
    req->dma_view = req->dma_map;
    return 0;
}

int zmt_request_dma_unmap(struct brevon_request *req)
{
    if (req->sgl)
        kzmt_sgl_dma_unmap(req->sgl);
    return 0;
}

void zmt_ioctx_complete(struct zamtrel_ioctx *ctx)
{
    struct zamtrel_channel *ch = ctx->channel;
    zamtrel_spin_lock_irqsave(&ch->req.lock);
    ctx->done |= 1;
    zamtrel_condvar_broadcast(&ch->req.cv);
    zamtrel_spin_unlock_irqrestore(&ch->req.lock);
}

int zmt_ioctx_is_done(struct zamtrel_ioctx *ctx)
{
    return __atomic_load_n(&ctx->done, __ATOMIC_SEQ_CST) & 1;
}

void zmt_ioctx_wait(struct zamtrel_ioctx *ctx)
{
    struct zamtrel_channel *ch = ctx->channel;
    zamtrel_spin_lock_irqsave(&ch->req.lock);
    while (!(ctx->done & 1))
        zamtrel_condvar_timedwait(&ch->req.cv, &ch->req.lock, 1000000);
    zamtrel_spin_unlock_irqrestore(&ch->req.lock);
}

void zmt_request_set_flush_queue(struct brevon_request *req, u32 queue)
{
    if (queue == 3)
        return;
    req->flags |= BREVON_RF_FLUSH_TRACKED;
    req->flush_class = queue > 2 ? 2 : queue;
}

int zmt_request_issue_sync_cb(struct zamtrel_ioctx *ctx, struct zmt_request_position *final_pos, u32 *record,
                              brevon_request_callback cb)
{
    struct brevon_request *req = ctx->request;
    req->flags |= BREVON_RF_SYNC | BREVON_RF_IOCTX_DONE;
    req->callback = cb;
    brevon_submit_request(req);
    zmt_ioctx_wait(ctx);
    if (record)
        kzmt_memcpy(record, req->failure, sizeof(req->failure));
    // The finished position is the request's own address after issue: where
    // an append's data went, or the previous append point of a set.
    if (final_pos)
        *final_pos = {req->offset, req->leb, req->addr_high};
    int status = req->status;
    brevon_request_put(req);
    return status;
}

static struct zamtrel_ioctx *get_request(struct zamtrel_channel *ch)
{
    return brevon_request_get(ch, 1);
}

static void set_pos(struct brevon_request *req, u64 pos)
{
    req->offset = (u32)pos;
    req->leb = (u16)(pos >> 32);
    req->addr_high = (u16)(pos >> 48);
}

int zmt_read_raw_prepare(struct zamtrel_channel *ch, u64 pos, void *buf, u32 length, u64 flags, u32 wait,
                         struct zamtrel_ioctx **out)
{
    u32 a = ch->geom.alignment ? ch->geom.alignment : 8;
    if ((u32)pos % a) {
        kzmt_print(KZMT_ERR "unaligned read: %u:%u\n", (u32)(u16)(pos >> 32), (u32)pos);
        return -22;
    }
    if (length % a) {
        kzmt_print(KZMT_ERR "invalid size: %d\n", (int)length);
        return -22;
    }
    struct zamtrel_ioctx *ctx = brevon_request_get(ch, wait);
    if (!ctx)
        return -12;
    struct brevon_request *req = ctx->request;
    req->flags |= flags;
    req->type = BREVON_REQ_READ;
    set_pos(req, pos);
    req->length = length;
    req->data_op = BREVON_OP_RAW_DATA;
    if (kzmt_sgl_map_bytes(req->sgl, buf, length) != 0) {
        brevon_request_put(req);
        return -14;
    }
    req->callback_arg = buf;
    *out = ctx;
    return 0;
}

int zmt_read_raw_sync(struct zamtrel_channel *ch, u64 pos, void *buf, u32 length, u64 flags)
{
    struct zamtrel_ioctx *ctx = nullptr;
    int rc = zmt_read_raw_prepare(ch, pos, buf, length, flags, 1, &ctx);
    if (rc)
        return rc;
    return zmt_request_issue_sync_cb(ctx, nullptr, nullptr, nullptr);
}

int zmt_page_program_sync(struct zamtrel_channel *ch, u64 pos, const void *buf, u32 length, u32 *record)
{
    if (record)
        kzmt_memset(record, 0, 60);
    struct zamtrel_ioctx *ctx = get_request(ch);
    if (!ctx)
        return -12;
    struct brevon_request *req = ctx->request;
    req->type = BREVON_REQ_PAGE_PROGRAM;
    zmt_request_set_flush_queue(req, 2);
    set_pos(req, pos);
    req->length = length;
    req->data_op = BREVON_OP_RAW_DATA;
    if (kzmt_sgl_map_bytes(req->sgl, buf, length) != 0) {
        brevon_request_put(req);
        return -14;
    }
    return zmt_request_issue_sync_cb(ctx, nullptr, record, nullptr);
}

int zmt_erase_sync(struct zamtrel_channel *ch, u16 leb, u32 *record, u64 flags)
{
    if (record)
        kzmt_memset(record, 0, 60);
    struct zamtrel_ioctx *ctx = get_request(ch);
    if (!ctx)
        return -12;
    struct brevon_request *req = ctx->request;
    req->flags |= BREVON_RF_URGENT_PLACE | BREVON_RF_GROOMER | flags;
    req->type = BREVON_REQ_ERASE;
    req->leb = leb;
    req->offset = 0;
    req->length = 0;
    return zmt_request_issue_sync_cb(ctx, nullptr, record, nullptr);
}

int zmt_set_append_point_sync(struct zamtrel_channel *ch, u64 pos, struct zmt_request_position *out)
{
    struct zamtrel_ioctx *ctx = get_request(ch);
    if (!ctx)
        return -12;
    struct brevon_request *req = ctx->request;
    req->type = BREVON_REQ_SET_APPEND_POINT;
    zmt_request_set_flush_queue(req, 2);
    set_pos(req, pos);
    req->length = 0;
    return zmt_request_issue_sync_cb(ctx, out, nullptr, nullptr);
}

void zmt_request_dump(struct brevon_request *req, const char *prefix, int sgl_dump)
{
    kzmt_print(KZMT_INFO "%s %s request %p\n", prefix, zmt_request_type_name(req->type), (void *)req);
    kzmt_print(KZMT_INFO "%s    op: %s addr: %d:%d size: %d flags 0x%lu\n", prefix,
               zmt_request_data_op_name(req->data_op), req->leb, (int)req->offset, (int)req->length,
               (unsigned long)req->flags);
    kzmt_print(KZMT_INFO "%s    scatter/gather list:\n", prefix);
    if (req->sgl)
        kzmt_sgl_dump(req->sgl, req->dma_view, prefix, sgl_dump);
}
