// The write-back of one metadata block as one metadata packet appended to
// the log: the store operation of a log that owns its LEBs.
//
// The append is waited for: a request whose completion callback is its last
// user cannot be given back to the pool from that callback (the completion
// path still reads it afterwards), so the writer returns it once the
// completion is done. Thread context; sleeps.
#include <errno.h>

#include "kzmt_mem.h"
#include "zmt_channel.h"
#include "zmt_log.h"
#include "zmt_log_req.h"
#include "zmt_mblk.h"
#include "zmt_req_engine.h"
#include "zmt_request.h"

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
    req->callback_arg = log;
    return zmt_request_issue_sync_cb(ctx, nullptr, nullptr, zmt_mblk_write_done);
}

void zmt_mblk_write_done(brevon_request *req) {
    zmt_log *log = static_cast<zmt_log *>(req->callback_arg);
    if (req->status == 0 && req->leb != log->md_save_leb) {
        log->md_save_leb = req->leb;
        __atomic_add_fetch(&log->attach_scanned, 1, __ATOMIC_RELAXED);
    }
}
