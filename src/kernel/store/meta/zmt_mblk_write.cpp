// The write-back of one metadata block as one metadata packet appended to
// the log: the store operation of a log that owns its LEBs.
//
// The append is submitted and forgotten: its completion callback is the
// request's last user and gives it back to the pool. The log counts the
// writes in flight; whoever needs them on the media (the detach after its
// checkpoint, teardown before the blocks and the log go) waits for the
// count in zmt_log_md_writes_wait.
#include <errno.h>

#include "kzmt_mem.h"
#include "kzmt_time.h"
#include "channel/zmt_channel.h"
#include "channel/zmt_req_engine.h"
#include "channel/zmt_request.h"
#include "store/log/zmt_log.h"
#include "store/log/zmt_log_req.h"
#include "store/meta/zmt_mblk.h"

namespace {
// Appends of a metadata save belong to no flush queue.
constexpr u32 kNoFlushQueue = 3;
}  // namespace

int zmt_log_write_md_block(zmt_log *log, zmt_mblk *b) {
    zamtrel_channel *ch = log->channel;
    if (!ch)
        return -ENODEV;
    zamtrel_ioctx *ctx = brevon_request_get(ch, 1);
    if (!ctx)
        return -ENOMEM;
    brevon_request *req = ctx->request;
    req->type = BREVON_REQ_APPEND;
    zmt_request_set_flush_queue(req, kNoFlushQueue);
    zmt_log_request_packets(req, &log->md_eb_layout, ZMT_MBLK_METADATA_PACKET, 1, zmt_mblk_key(b));
    int rc = kzmt_sgl_map_bytes(req->sgl, zmt_mblk_data(b), ZMT_MBLK_PAGE);
    if (rc) {
        brevon_request_put(req);
        return rc;
    }
    req->callback = zmt_mblk_write_done;
    req->callback_arg = log;
    __atomic_add_fetch(&log->md_writes, 1, __ATOMIC_SEQ_CST);
    // A request that fails validation still completes (through the
    // channel's failed queue) and is counted down there.
    return brevon_submit_request(req);
}

// Service pass of the channel; must not sleep. The count goes down last:
// once it reaches zero the waiter may free the log.
void zmt_mblk_write_done(brevon_request *req) {
    zmt_log *log = static_cast<zmt_log *>(req->callback_arg);
    const s32 status = req->status;
    const u16 leb = req->leb;
    brevon_request_put(req);
    if (status == 0 && leb != log->md_save_leb) {
        log->md_save_leb = leb;
        __atomic_add_fetch(&log->attach_scanned, 1, __ATOMIC_RELAXED);
    }
    if (status) {
        s32 none = 0;
        __atomic_compare_exchange_n(&log->md_write_error, &none, status, false, __ATOMIC_SEQ_CST,
                                    __ATOMIC_SEQ_CST);
    }
    __atomic_sub_fetch(&log->md_writes, 1, __ATOMIC_SEQ_CST);
}

int zmt_log_md_writes_wait(zmt_log *log) {
    while (__atomic_load_n(&log->md_writes, __ATOMIC_SEQ_CST))
        kzmt_msleep(1);
    return __atomic_exchange_n(&log->md_write_error, 0, __ATOMIC_SEQ_CST);
}
