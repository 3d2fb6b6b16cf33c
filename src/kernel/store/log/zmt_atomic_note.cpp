// The discard note of an unfinished atomic write.
#include "store/log/zmt_atomic_note.h"

#include <errno.h>

#include "kzmt_log.h"
#include "kzmt_mem.h"
#include "channel/zmt_channel.h"
#include "channel/zmt_geometry.h"
#include "channel/zmt_req_engine.h"
#include "store/log/zmt_eb_header.h"
#include "store/log/zmt_log.h"
#include "store/log/zmt_log_note_write.h"
#include "store/log/zmt_log_pool.h"
#include "store/meta/zmt_vbm.h"

namespace {

u32 H_of(const zmt_log *log) { return log->channel->eb_layout.leading_bytes; }
u32 P_of(const zmt_log *log) {
    u32 p = log->channel->eb_layout.packet_stride;
    // A zero stride becomes 1 because callers divide by it.
    return p ? p : 1;
}
// Packets of the LEB's packet area; 0 for an LEB outside the channel.
u32 leb_packets(zmt_log *log, u16 leb) {
    if (leb >= log->chan_lebs)
        return 0;
    u32 end = zmt_leb_packet_end(log->channel, leb), H = H_of(log);
    // The division drops a partial packet at the end: with H 32768, P 4096 and an end of 100000,
    // 67232 / 4096 gives 16 packets.
    return end > H ? (end - H) / P_of(log) : 0;
}
u32 packet_of(const zmt_log *log, zmt_nv_addr a) {
    // The low 32 bits of an address are the byte offset in the LEB; an offset inside the leading
    // bytes counts as packet 0.
    u32 off = (u32)a, H = H_of(log);
    return off >= H ? (off - H) / P_of(log) : 0;
}

// An entry's LEB still holds the packets it names: the LEB is being
// written or closed and carries the entry's sequence.
bool leb_matches(const zmt_log *log, const zmt_discard_entry &e) {
    // The LEB number may come straight from the media, so it is bounded before it indexes the LEB
    // records.
    if (e.leb >= log->chan_lebs)
        return false;
    const zmt_log_leb *l = &log->lebs[e.leb];
    u32 s = l->functional_state.state;
    return (s == ZMT_LEB_FUNC_WRITING || s == ZMT_LEB_FUNC_CLOSED) && l->sequence == e.sequence;
}

// The note's packet counts as valid once it is on the media, so that the
// groomer moves it while its LEBs are still in the log.
void note_written(brevon_request *req) {
    // The argument is the log, as handed over by zmt_atomic_discard_note_write; a failed request
    // leaves the valid map untouched.
    zmt_log *log = static_cast<zmt_log *>(req->callback_arg);
    if (req->status)
        return;
    const zmt_eb_layout &lay = log->eb_layout;
    const u32 p = lay.packet_stride && req->offset > lay.leading_bytes
                      ? (req->offset - lay.leading_bytes) / lay.packet_stride
                      : 0;
    zmt_vbm_set_range(log, req->leb, p, 1);
}

}  // namespace

int zmt_atomic_note_any_live(const zmt_log *log, const u8 *buf) {
    zmt_discard_note n;
    kzmt_memcpy(&n, buf, sizeof(n));
    // The count is checked on the local copy, which bounds the loop over the two-entry array.
    if (n.count > ZMT_DISCARD_NOTE_ENTRIES)
        return 0;
    for (u32 i = 0; i < n.count; i++)
        if (leb_matches(log, n.entry[i]))
            return 1;
    return 0;
}

int zmt_atomic_discard_note_write(zmt_log *log) {
    zmt_discard_note *n = log->discard_note;
    int rc = 0;
    if (n && n->count)
        rc = zmt_append_note_sync(log, n, sizeof(*n), ZMT_APPEND_FLUSH, nullptr, note_written, log);
    zmt_atomic_discard_note_free(log);
    return rc;
}

void zmt_atomic_discard_note_free(zmt_log *log) {
    if (log->discard_note)
        kzmt_free(log->discard_note, sizeof(*log->discard_note));
    log->discard_note = nullptr;
}

int zmt_atomic_discard_note_build(zmt_log *log, zmt_nv_addr from, zmt_nv_addr to) {
    // Any pending note goes first, so a failed allocation leaves the log with none.
    zmt_atomic_discard_note_free(log);
    auto *n = (zmt_discard_note *)kzmt_malloc(sizeof(zmt_discard_note));
    if (!n)
        return -ENOMEM;
    kzmt_memset(n, 0, sizeof(*n));
    zmt_packet_header_put(n->header, ZMT_OP_SYSTEM, ZMT_SYS_LBA_DISCARD_NOTE);
    log->discard_note = n;
    u16 leb = (u16)(from >> 32), to_leb = (u16)(to >> 32);
    // No starting LEB means nothing to discard: the note stays pending with zero entries, and
    // writing it later only frees it.
    if (leb == ZMT_NO_LEB)
        return 0;
    u32 first = packet_of(log, from);
    for (;;) {
        u32 packets = leb_packets(log, leb);
        // Reaching a third LEB, or one without a packet area, drops the whole note rather than
        // leaving a partial one pending.
        if (!packets || n->count == ZMT_DISCARD_NOTE_ENTRIES) {
            zmt_atomic_discard_note_free(log);
            return -EINVAL;
        }
        // Only the LEB holding the newest packet ends at that packet; an earlier one is covered to
        // its last packet.
        u32 last = leb == to_leb ? packet_of(log, to) : packets - 1;
        if (last >= packets)
            last = packets - 1;
        zmt_discard_entry &e = n->entry[n->count++];
        e.sequence = log->lebs[leb].sequence;
        // Keeps first no greater than last, which zmt_atomic_discard_note_apply demands: first 9
        // with last 5 is stored as 5-5.
        e.first_packet = first < last ? first : last;
        e.last_packet = last;
        e.leb = leb;
        u16 next = log->lebs[leb].next;
        if (leb == to_leb || next == ZMT_NO_LEB)
            return 0;
        leb = next;
        // The write continues from the start of the next LEB, so only the first LEB can begin at a
        // later packet.
        first = 0;
    }
}

int zmt_atomic_discard_note_apply(zmt_log *log, const u8 *buf) {
    zmt_discard_note n;
    kzmt_memcpy(&n, buf, sizeof(n));
    const char *d = zmt_log_device_name(log);
    if (n.count > ZMT_DISCARD_NOTE_ENTRIES) {
        kzmt_print(KZMT_ERR "%s: discard note with %u entries skipped\n", d, (unsigned)n.count);
        return 0;
    }
    u32 H = H_of(log), P = P_of(log);
    for (u32 i = 0; i < n.count; i++) {
        const zmt_discard_entry &e = n.entry[i];
        u32 packets = leb_packets(log, e.leb);
        // An LEB outside the channel has 0 packets, so the second test always rejects it before
        // its record is touched.
        if (e.first_packet > e.last_packet || e.last_packet >= packets) {
            kzmt_print(KZMT_ERR "%s: discard note entry %u (EB %u, packets %u-%u) does not fit; skipped\n", d, i,
                       (unsigned)e.leb, e.first_packet, e.last_packet);
            continue;
        }
        // Another sequence or state means the LEB no longer holds these packets; this is an
        // ordinary outcome and gets no message.
        if (!leb_matches(log, e))
            continue;
        zmt_log_leb *l = &log->lebs[e.leb];
        l->skip_first_packet = e.first_packet;
        l->skip_end_packet = e.last_packet + 1;
        // The window is half open: with H 32768 and P 4096, packets 3-5 give offsets 45056 up to,
        // but not including, 57344.
        l->skip_first_offset = H + e.first_packet * P;
        l->skip_end_offset = H + (e.last_packet + 1) * P;
    }
    return 0;
}
