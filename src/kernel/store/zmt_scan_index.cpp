// The LEB index scan: an LEB's EB footer and index lists read instead of
// its packet stream, with the stream as the fallback for any LEB whose
// index cannot be used.
//
// Everything here is media: the footer's counts, the ring entries, each
// list's header, entry count and chain link are checked against what was
// read and against the LEB before anything is sized or indexed by them; a
// check that fails costs only that LEB, which is then scanned through its
// stream.
#include "zmt_scan.h"

#include <errno.h>

#include "kzmt_log.h"
#include "kzmt_mem.h"
#include "zmt_channel.h"
#include "zmt_eb_header.h"
#include "zmt_log.h"
#include "zmt_log_leb.h"
#include "zmt_logf.h"
#include "zmt_req_engine.h"
#include "zmt_vbm_scan.h"

namespace {

struct ring_entry {
    u16 seq;
    u16 packets;
    u32 position;
};

struct index_walk {
    zamtrel_channel *ch;
    zmt_log *log;
    u8 *footer;              // ZMT_EB_FOOTER_BYTES
    u16 lists;               // lists written
    u16 list_packets;        // packets per list
    u32 list_bytes;          // data bytes a list buffer holds
    u8 **buf;                // one buffer per list, by sequence
    u16 *filled;             // packets read into the list of that sequence, 0 for none
    u32 bufs;                // buffers allocated
    u32 packet_end;
};

u16 get16(const u8 *p) {
    u16 v;
    kzmt_memcpy(&v, p, 2);
    return v;
}
u32 get32(const u8 *p) {
    u32 v;
    kzmt_memcpy(&v, p, 4);
    return v;
}
u64 get64(const u8 *p) {
    u64 v;
    kzmt_memcpy(&v, p, 8);
    return v;
}
ring_entry ring_at(const u8 *p) { return {get16(p), get16(p + 2), get32(p + 4)}; }

bool in(u64 lba, u64 first, u64 n) { return lba >= first && lba - first < n; }
bool fallback_code(int rc) { return rc == -2 || rc == -ENOMEM || rc == -EINVAL; }

void free_bufs(index_walk *w) {
    for (u32 i = 0; w->buf && i < w->bufs; i++)
        kzmt_vfree(w->buf[i], w->list_bytes);
    kzmt_vfree(w->buf, w->bufs * sizeof(u8 *));
    kzmt_vfree(w->filled, w->bufs * sizeof(u16));
    w->buf = nullptr;
    w->filled = nullptr;
    w->bufs = 0;
}

// Buffers for the footer's lists, sized from the footer (checked first).
int grow_bufs(index_walk *w, u32 count, u32 bytes) {
    if (count <= w->bufs && bytes <= w->list_bytes && w->buf) {
        kzmt_memset(w->filled, 0, w->bufs * sizeof(u16));
        return 0;
    }
    free_bufs(w);
    w->buf = (u8 **)kzmt_vmalloc(count * sizeof(u8 *));
    w->filled = (u16 *)kzmt_vmalloc(count * sizeof(u16));
    if (!w->buf || !w->filled) {
        kzmt_vfree(w->buf, count * sizeof(u8 *));
        kzmt_vfree(w->filled, count * sizeof(u16));
        w->buf = nullptr;
        w->filled = nullptr;
        return -ENOMEM;
    }
    kzmt_memset(w->buf, 0, count * sizeof(u8 *));
    kzmt_memset(w->filled, 0, count * sizeof(u16));
    w->bufs = count;
    w->list_bytes = bytes;
    for (u32 i = 0; i < count; i++) {
        w->buf[i] = (u8 *)kzmt_vmalloc(bytes);
        if (!w->buf[i]) {
            free_bufs(w);
            return -ENOMEM;
        }
    }
    return 0;
}

// The footer of the LEB as the index scan requires it.
bool footer_usable(const index_walk *w, u16 leb) {
    const u8 *f = w->footer;
    const zmt_eb_layout *l = &w->ch->eb_layout;
    u32 S = l->packet_stride;
    if (f[0] != ZMT_FOOTER_TYPE || get32(f + 4) != (u32)(ZMT_FOOTER_LBA_BASE + leb) || get32(f + 8) != 0 ||
        (f[12] & 1) || get16(f + 16) != 0)
        return false;
    u32 lists = get16(f + 18), ppl = get16(f + 20), ring = get16(f + 22);
    if (ppl == 0 || ring > ZMT_FOOTER_RING || !S || !l->packet_bytes)
        return false;
    // Every list lies inside the packet area: no footer may ask for more.
    u64 media = (u64)lists * ppl * S;
    return media <= w->packet_end;
}

// Reads one list (its packets' data parts, headers dropped) into the buffer
// of its sequence. 0, -EINVAL for a ring entry the footer cannot hold, or
// the read's failure.
int read_list(index_walk *w, u16 leb, ring_entry e) {
    const zmt_eb_layout *l = &w->ch->eb_layout;
    u32 S = l->packet_stride, D = l->packet_bytes;
    if (e.seq >= w->lists || e.packets == 0 || e.packets > w->list_packets)
        return -EINVAL;
    if (e.position < l->leading_bytes || e.position > w->packet_end ||
        (u64)e.packets * S > w->packet_end - e.position)
        return -EINVAL;
    if (w->filled[e.seq])
        return -EINVAL;  // a chain that comes back to a list already read
    u32 raw = e.packets * S;
    u8 *tmp = (u8 *)kzmt_vmalloc(raw);
    if (!tmp)
        return -ENOMEM;
    int rc = zmt_read_raw_sync(w->ch, zmt_nv_pack(leb, e.position, 0), tmp, raw, 0);
    if (rc == 0) {
        u8 *out = w->buf[e.seq];
        for (u32 k = 0; k < e.packets; k++) {
            const u8 *pk = tmp + k * S;
            zmt_packet_header h = zmt_packet_header_get(pk);
            if (h.opcode != ZMT_INDEX_LIST_TYPE || !in(h.lba, ZMT_INDEX_LIST_LBA, 0x400)) {
                rc = -EINVAL;
                break;
            }
            kzmt_memcpy(out + k * D, pk + (S - D), D);
        }
        w->filled[e.seq] = e.packets;
    }
    kzmt_vfree(tmp, raw);
    return rc;
}

// Reads every list of the ring and, through each list's link, the lists
// that held its ring slot before. Each list's entries must lie in the
// packets read for it: a buffer keeps an earlier LEB's list past them.
int read_lists(index_walk *w, u16 leb) {
    u32 ring = get16(w->footer + 22);
    for (u32 i = 0; i < ring; i++) {
        ring_entry e = ring_at(w->footer + 24 + 8 * i);
        while (e.position != 0) {
            int rc = read_list(w, leb, e);
            if (rc)
                return rc;
            e = ring_at(w->buf[e.seq] + 24);
        }
    }
    for (u32 j = 0; j < w->lists; j++) {
        const u8 *b = w->buf[j];
        if (!w->filled[j] || get16(b + 32) != j)
            return -EINVAL;
        u32 used = get32(b + 12);
        if (used > get32(b + 8) || 40 + 8ull * used > (u64)w->filled[j] * w->ch->eb_layout.packet_bytes ||
            get32(b + 16) != w->ch->eb_layout.packet_stride)
            return -EINVAL;
    }
    return 0;
}

// One packet (or its first bytes) of a note, read from the media into the
// scan's scratch packet, for the note's callback.
int note_from_media(zmt_scan_ctx *c, zamtrel_channel *ch, zmt_nv_addr pos, u32 bytes, zmt_scan_packet_fn fn,
                    bool use_result) {
    u32 S = ch->eb_layout.packet_stride;
    u32 n = (bytes < S ? bytes : S) + 7;
    n &= ~7u;
    if (n > c->scratch_bytes)
        n = c->scratch_bytes & ~7u;
    int rc = zmt_read_raw_sync(ch, pos, c->scratch, n, 0);
    if (rc)
        return rc;
    int cb = fn(c, c->scratch, pos);
    return use_result ? cb : 0;
}

// A run the index names: whole, or its valid pieces while a VBM record is
// loaded.
int rebuild_run(zmt_scan_ctx *c, zmt_nv_addr pos, u64 lba, u32 count) {
    if (c->loaded)
        return zmt_vbm_for_each_valid_run(c, pos, lba, count, zmt_rebuild_data_run);
    return zmt_rebuild_data_run(c->reader->log, pos, lba, count);
}

}  // namespace

int zmt_index_dispatch_entry(zmt_scan_ctx *c, zamtrel_channel *ch, zmt_nv_addr pos, u8 op, u64 lba, u32 count) {
    const zmt_scan_ops *ops = c->ops;
    zmt_log *log = c->reader->log;
    zmt_entry_kind k = zmt_entry_kind_of(op);
    if (k == ZMT_ENTRY_DATA)
        return ops->data ? rebuild_run(c, pos, lba, count) : 0;
    switch (op) {
    case ZMT_OP_CHECKPOINT:
    case ZMT_OP_FORMAT_NOTE:
    case ZMT_OP_MD_HEADER:
    case ZMT_OP_MD_BLOCK:
    case ZMT_OP_SHUTDOWN:
    case 0x8E:
    case 0x8F: return 0;
    default: break;
    }
    if (k != ZMT_ENTRY_SYSTEM) {
        kzmt_print(KZMT_ERR "%s: Found inappropriate opcode (%2x) in index: %d+%d\n", zmt_log_device_name(log),
                   (unsigned)op, (int)(u16)(pos >> 32), (int)(u32)pos);
        return -EINVAL;
    }
    if (in(lba, ZMT_SCAN_LBA_EB_NOTE, 0x20000))
        return ops->eb_note ? note_from_media(c, ch, pos, 88, ops->eb_note, false) : 0;
    if (in(lba, ZMT_SCAN_LBA_PARAMS, 0x20000) || in(lba, ZMT_SCAN_LBA_VSU, 0x4000))
        return ops->data ? rebuild_run(c, pos, lba, count) : 0;
    if (lba >= ZMT_SCAN_LBA_BITMAP && lba < ZMT_SCAN_LBA_PARAMS)
        return ops->bitmap_packet ? rebuild_run(c, pos, lba, count) : 0;
    if (in(lba, ZMT_SCAN_LBA_DISCARD_NOTE, 16))
        return ops->discard_note ? note_from_media(c, ch, pos, 64, ops->discard_note, true) : 0;
    if (in(lba, ZMT_SCAN_LBA_TRIM_NOTE, 16))
        return ops->trim_note ? note_from_media(c, ch, pos, ~0u, ops->trim_note, true) : 0;
    if (in(lba, ZMT_SCAN_LBA_ERASE_NOTE, 16))
        return ops->erase_note ? note_from_media(c, ch, pos, ~0u, ops->erase_note, true) : 0;
    return 0;
}

namespace {

// Walks the entries of every list in sequence order. 0 or the first
// dispatch failure.
int walk_lists(zmt_scan_ctx *c, index_walk *w, u16 leb) {
    u32 S = w->ch->eb_layout.packet_stride;
    for (u32 j = 0; j < w->lists; j++) {
        const u8 *b = w->buf[j];
        u32 used = get32(b + 12);
        u64 off = 0;
        for (u32 i = 0; i < used; i++) {
            u64 e = get64(b + ZMT_FOOTER_LIST_HDR + 8 * i);
            u8 top = (u8)(e >> 56);
            u64 lba = e & 0x00FFFFFFFFFFFFFFull;
            u64 n = 1;
            u8 op = top;
            if (top >= 0x01 && top <= 0x7F) {
                n = top + 1u;
                op = ZMT_OP_DATA;
            } else if (top == 0x8C) {
                off = (u32)e;
                if (i + 1 == used)
                    break;
                n = (e >> 32) & 0xFFFF;
                e = get64(b + ZMT_FOOTER_LIST_HDR + 8 * ++i);
                op = (u8)(e >> 56);
                lba = e & 0x00FFFFFFFFFFFFFFull;
            }
            u64 at = off;
            off += n * S;
            // A packet inside the header area cannot be: the list is damaged.
            if (at < w->ch->eb_layout.leading_bytes)
                return -EINVAL;
            if (n == 0 || at >= w->packet_end)
                continue;
            if (n * S > w->packet_end - at)
                n = (w->packet_end - at) / S;
            if (!n)
                continue;
            int rc = zmt_index_dispatch_entry(c, w->ch, zmt_nv_pack(leb, (u32)at, 0), op, lba, (u32)n);
            if (rc)
                return rc;
        }
    }
    return 0;
}

// One LEB through its index: 0 when done, 1 when the LEB must be scanned
// through its stream, or a failure that ends the walk.
int leb_by_index(zmt_scan_ctx *c, index_walk *w, u16 leb, u8 read_flag) {
    zmt_log *log = c->reader->log;
    const zmt_log_leb *l = log->lebs && leb < log->chan_lebs ? &log->lebs[leb] : nullptr;
    if (!c->ops->data || c->loaded || (l && l->skip_end_offset > l->skip_first_offset))
        return 1;
    w->packet_end = zmt_leb_packet_end(w->ch, leb);
    int rc = zmt_read_raw_sync(w->ch, zmt_nv_pack(leb, w->packet_end, 0), w->footer, ZMT_EB_FOOTER_BYTES,
                               read_flag ? 0x20 : 0);
    if (rc)
        return fallback_code(rc) ? 1 : rc;
    if (!footer_usable(w, leb))
        return 1;
    w->lists = get16(w->footer + 18);
    w->list_packets = get16(w->footer + 20);
    if (w->lists == 0)
        return 1;
    rc = grow_bufs(w, w->lists, (u32)w->list_packets * w->ch->eb_layout.packet_bytes);
    if (rc)
        return 1;
    if (w->ch->leb_info && leb < w->ch->leb_info_count)
        w->ch->leb_info[leb].index_list_packets = (u32)w->lists * w->list_packets;
    rc = read_lists(w, leb);
    if (rc)
        return fallback_code(rc) ? 1 : rc;
    rc = walk_lists(c, w, leb);
    if (rc)
        return fallback_code(rc) ? 1 : rc;
    c->index_lebs++;
    return 0;
}

}  // namespace

int zmt_scan_by_index(zmt_scan_ctx *c, u16 leb, zmt_nv_addr end, u8 read_flag) {
    zmt_logf *f = c->reader;
    zmt_log *log = f->log;
    index_walk w = {};
    w.ch = log->channel;
    w.log = log;
    w.footer = (u8 *)kzmt_vmalloc(ZMT_EB_FOOTER_BYTES);
    u16 end_leb = (u16)(end >> 32);
    int rc = 0;
    while (leb != ZMT_NO_LEB && rc == 0) {
        log->attach_scanned++;
        rc = zmt_vbm_scan_load_leb(c, leb);
        if (rc)
            break;
        // The LEB the pass ends in is read up to the end position only: its
        // stream, not its index.
        int r = w.footer && leb != end_leb ? leb_by_index(c, &w, leb, read_flag) : 1;
        if (r < 0) {
            rc = r;
            break;
        }
        if (r == 1) {
            rc = zmt_log_file_begin_stop(f, zmt_nv_pack(leb, 0, 0), 0);
            if (rc && rc != -2) {
                kzmt_print(KZMT_ERR "%s: zmt_log_file_begin failed with result %d\n", zmt_log_device_name(log),
                           rc);
                break;
            }
            c->last_leb = leb;  // counted above
            rc = rc ? 0 : zmt_scan_log_stream(c, end);
            if (rc == -2)
                rc = 0;
            // The next LEB's stream starts the reader afresh: a read error
            // counted here fails the walk now.
            if (rc == 0 && f->error_count)
                rc = -EINVAL;
        }
        if (leb == end_leb)
            break;
        zamtrel_spin_lock(&log->pool_lock);
        u16 next = log->lebs && leb < log->chan_lebs ? log->lebs[leb].next : (u16)ZMT_NO_LEB;
        zamtrel_spin_unlock(&log->pool_lock);
        leb = next < log->chan_lebs ? next : (u16)ZMT_NO_LEB;
    }
    free_bufs(&w);
    kzmt_vfree(w.footer, ZMT_EB_FOOTER_BYTES);
    return rc;
}
