// Writing EB notes and erase notes.
#include "store/log/zmt_log_note_write.h"

#include <errno.h>
#include <string.h>

#include "kzmt_log.h"
#include "channel/lebmap/zmt_lebmap.h"
#include "channel/zmt_channel.h"
#include "channel/zmt_req_engine.h"
#include "channel/zmt_request.h"
#include "store/log/zmt_eb_header.h"
#include "store/log/zmt_eb_note.h"
#include "store/log/zmt_log.h"
#include "store/log/zmt_log_leb.h"
#include "store/log/zmt_log_req.h"
#include "store/meta/zmt_vbm.h"

namespace {

// LEB info figures of an LEB, zero outside the table.
void leb_times(const zamtrel_channel *ch, u16 leb, u32 *erase_count, u32 *last_write) {
    *erase_count = *last_write = 0;
    if (ch->leb_info && leb < ch->leb_info_count) {
        *erase_count = ch->leb_info[leb].erase_count;
        *last_write = ch->leb_info[leb].last_write_time;
    }
}

} // namespace

int zmt_append_note_sync(zmt_log *log, const void *rec, u32 len, u32 flags, zmt_request_position *out,
                         void (*done)(brevon_request *), void *arg) {
    return zmt_chan_append_note_sync(log->channel, rec, len, flags, out, done, arg);
}

int zmt_chan_append_note_sync(zamtrel_channel *ch, const void *rec, u32 len, u32 flags, zmt_request_position *out,
                              void (*done)(brevon_request *), void *arg) {
    const zmt_eb_layout &lay = ch->eb_layout;
    if (len > ZMT_NOTE_BYTES || (lay.packet_bytes && len > lay.packet_bytes))
        return -EINVAL;
    zamtrel_ioctx *ctx = brevon_request_get(ch, 1);
    if (!ctx)
        return -ENOMEM;
    // The record stays here, mapped in place, until the append completes.
    u8 buf[ZMT_NOTE_BYTES];
    memcpy(buf, rec, len);
    brevon_request *req = ctx->request;
    req->type = BREVON_REQ_APPEND;
    req->data_op = BREVON_OP_RAW_DATA;
    req->length = len;
    zmt_log_request_layout(req, &lay);
    zmt_packet_header h = zmt_packet_header_get(buf);
    req->packet_type = h.opcode;
    req->first_lba = h.lba;
    u32 queue = (flags & ZMT_APPEND_FLUSH_ALWAYS) || (flags & ZMT_APPEND_FLUSH) ? 2 : 3;
    zmt_request_set_flush_queue(req, queue);
    req->flags |= BREVON_RF_ALIGN_START | BREVON_RF_PAD_END | BREVON_RF_SYSTEM_PACKET;
    if (flags & ZMT_APPEND_HOLD_URGENT)
        req->flags |= BREVON_RF_URGENT_PLACE;
    if (flags & ZMT_APPEND_GROOMER)
        req->flags |= BREVON_RF_GROOMER;
    int rc = kzmt_sgl_map_bytes(req->sgl, buf, len);
    if (rc) {
        brevon_request_put(req);
        return rc;
    }
    req->callback_arg = arg;
    return zmt_request_issue_sync_cb(ctx, out, nullptr, done);
}

int zmt_barrier_sync(zmt_log *log, u32 flags) {
    return zmt_barrier_sync_queue(log->channel, zmt_barrier_flush_queue(log->channel, flags));
}

int zmt_log_eb_note_placed(zmt_log *log, u16 leb, u16 note_leb, u32 note_packet, int set) {
    if (leb >= log->chan_lebs || note_leb >= log->chan_lebs)
        return -EINVAL;
    if (set) {
        int rc = zmt_vbm_set_range(log, note_leb, note_packet, 1);
        if (rc)
            return rc;
    }
    zmt_log_leb *l = &log->lebs[leb];
    int rc = 0;
    if (l->eb_note_addr != ~0ull && l->eb_note_addr >= 16)
        rc = zmt_vbm_clear_range(log, (u16)zmt_log_addr_leb(log, l->eb_note_addr),
                                 zmt_log_addr_packet(log, l->eb_note_addr), 1);
    l->eb_note_addr = 16 + (u64)log->addr_stride * note_leb + note_packet;
    return rc;
}

namespace {

struct eb_note_arg {
    zmt_log *log;
    u16 leb;
};

} // namespace

// Only a block device's log keeps its EB notes' packets live: the format
// writes its notes without a device behind the log.
void zmt_log_eb_note_done(brevon_request *req) {
    const eb_note_arg *a = static_cast<const eb_note_arg *>(req->callback_arg);
    if (!a || req->status || !a->log->vbm || a->log->channel->client_kind != ZMT_CLIENT_KIND_BLOCK)
        return;
    const zmt_eb_layout &lay = a->log->channel->eb_layout;
    u32 packet = lay.packet_stride && req->offset > lay.leading_bytes
                     ? (req->offset - lay.leading_bytes) / lay.packet_stride
                     : 0;
    zmt_log_eb_note_placed(a->log, a->leb, req->leb, packet, 1);
}

int zmt_log_write_eb_note(zmt_log *log, u16 leb, u8 erased, u32 flags) {
    eb_note_arg arg = {log, leb};
    return zmt_chan_write_eb_note(log->channel, leb, erased, flags, zmt_log_eb_note_done, &arg);
}

int zmt_chan_write_eb_note(zamtrel_channel *ch, u16 leb, u8 erased, u32 flags, void (*done)(brevon_request *),
                           void *arg) {
    u32 ec, lw;
    leb_times(ch, leb, &ec, &lw);
    u32 usable[8] = {};
    const zmt_leb_map_record *r = zmt_leb_map_get_record(ch, leb);
    if (r)
        memcpy(usable, r->usable_mask, sizeof usable);
    zmt_eb_note n;
    zmt_eb_note_build(&n, leb, ec, erased, lw, usable);
    return zmt_chan_append_note_sync(ch, &n, sizeof n, flags, nullptr, done, arg);
}

int zmt_log_write_erase_note(zmt_log *log, u16 leb, u8 with_masks, u32 flags) {
    zamtrel_channel *ch = log->channel;
    u32 ec, lw;
    leb_times(ch, leb, &ec, &lw);
    const zmt_leb_map_record *r = zmt_leb_map_get_record(ch, leb);
    zmt_erase_note n;
    zmt_erase_note_build(&n, leb, ec, lw, with_masks && r ? r->pad_mask : nullptr);
    return zmt_append_note_sync(log, &n, sizeof n, flags, nullptr, nullptr, nullptr);
}
