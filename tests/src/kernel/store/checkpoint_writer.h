// A stand-in for the detach's metadata checkpoint, written through the real
// log: from a fresh LEB on, the checkpoint note that opens it, the metadata
// header, every metadata block (the forward map's and the LEB records'),
// a barrier on the flush queue, the shut-down note naming the checkpoint's
// first LEB and its sequence, then another barrier and the wait for the
// block writes, which are submitted without waiting. Thread context;
// sleeps.
#ifndef TESTS_SRC_KERNEL_STORE_CHECKPOINT_WRITER_H
#define TESTS_SRC_KERNEL_STORE_CHECKPOINT_WRITER_H

#include "channel/zmt_channel.h"
#include "channel/zmt_req_engine.h"
#include "channel/zmt_request.h"
#include "datapath/zmt_attach.h"
#include "store/log/zmt_log.h"
#include "store/log/zmt_log_note_write.h"
#include "store/meta/zmt_leb_record.h"
#include "store/meta/zmt_mblk.h"
#include "store/meta/zmt_mdtree.h"
#include "store/scan/zmt_log_scan.h"

#include <cstring>

namespace zmt_test {

// A barrier on the flush queue: everything appended before it is
// programmed when it completes. Its status, -ENOMEM without a request.
inline int flush_barrier(zamtrel_channel *ch) {
    zamtrel_ioctx *ctx = brevon_request_get(ch, 1);
    if (!ctx)
        return -ENOMEM;
    ctx->request->type = BREVON_REQ_BARRIER;
    ctx->request->length = 0;
    zmt_request_set_flush_queue(ctx->request, 2);
    return zmt_request_issue_sync_cb(ctx, nullptr, nullptr, nullptr);
}

// Where a checkpoint stops short: after its metadata header, or after its
// blocks with no shut-down note.
enum CheckpointStop { kCheckpointWhole, kCheckpointAfterHeader, kCheckpointBeforeShutdownNote };

// Writes the checkpoint of `map` (the shut-down note's sequence raised by
// seq_delta); one that stops short is flushed only with flush_short (else
// its last page is lost to a power cut that follows). A whole one stores
// in *in_flight (when given) the block writes still in flight behind the
// last barrier, before the wait. 0, or the first failure, where the
// writing stops.
inline int write_checkpoint(zmt_log *log, zmt_mdtree *map, u32 version = ZMT_METADATA_VERSION,
                            CheckpointStop stop = kCheckpointWhole, u64 seq_delta = 0, bool flush_short = true,
                            u32 *in_flight = nullptr) {
    // A plain whole checkpoint is the detach's own.
    if (version == ZMT_METADATA_VERSION && stop == kCheckpointWhole && seq_delta == 0 && !in_flight)
        return zmt_log_checkpoint(log, map, zmt_log_device_name(log));
    zamtrel_channel *ch = log->channel;
    zamtrel_ioctx *adv = brevon_request_get(ch, 1);
    if (!adv)
        return -ENOMEM;
    adv->request->type = BREVON_REQ_ADVANCE_APPEND_POINT;
    adv->request->leb = ch->res.write_pos.leb;  // moves on only from the LEB it names
    int rc = zmt_request_issue_sync_cb(adv, nullptr, nullptr, nullptr);
    if (rc)
        return rc;
    const u16 first = ch->res.write_pos.leb;
    const u64 seq = log->lebs[first].sequence + seq_delta;
    u8 cp[40] = {ZMT_OP_CHECKPOINT};
    if ((rc = zmt_append_note_sync(log, cp, sizeof cp, 0, nullptr, nullptr, nullptr)) != 0)
        return rc;
    u8 hdr[ZMT_MD_HEADER_BYTES] = {ZMT_OP_MD_HEADER};
    std::memcpy(hdr + ZMT_MD_HEADER_VERSION_AT, &version, 4);
    if ((rc = zmt_append_note_sync(log, hdr, sizeof hdr, 0, nullptr, nullptr, nullptr)) != 0)
        return rc;
    if (stop == kCheckpointAfterHeader)
        return flush_short ? flush_barrier(ch) : 0;
    if ((rc = zmt_mdtree_save(map)) != 0 || (rc = zmt_leb_records_save(&log->md_layout)) != 0 ||
        (rc = zmt_mblk_for_each(log, zmt_mblk_write, nullptr)) != 0)
        return rc;
    if (stop == kCheckpointBeforeShutdownNote)
        return flush_short ? flush_barrier(ch) : 0;
    // As the detach does: no shut-down note unless everything before it is
    // on the media.
    if ((rc = flush_barrier(ch)) != 0) {
        zmt_log_md_writes_wait(log);
        return rc;
    }
    u8 note[ZMT_SHUTDOWN_NOTE_BYTES] = {ZMT_OP_SHUTDOWN};
    std::memcpy(note + ZMT_SHUTDOWN_FIRST_LEB_AT, &first, 2);
    std::memcpy(note + ZMT_SHUTDOWN_SEQUENCE_AT, &seq, 8);
    if ((rc = zmt_append_note_sync(log, note, sizeof note, ZMT_APPEND_FLUSH_ALWAYS, nullptr, nullptr, nullptr)) !=
        0)
        return rc;
    // The detach learns how its block writes went, none left in flight.
    if ((rc = flush_barrier(ch)) != 0)
        return rc;
    if (in_flight)
        *in_flight = __atomic_load_n(&log->md_writes, __ATOMIC_SEQ_CST);
    return zmt_log_md_writes_wait(log);
}

}  // namespace zmt_test

#endif
