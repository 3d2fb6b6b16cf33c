// The LEB index scan: an LEB's EB footer and index lists read instead of
// its packet stream, with the stream as the fallback for any LEB whose
// index cannot be used.
//
// Everything here is media: the footer's counts, the ring entries, each
// list's header, entry count and chain link are checked against what was
// read and against the LEB before anything is sized or indexed by them; a
// check that fails costs only that LEB, which is then scanned through its
// stream.
#include "store/scan/zmt_scan.h"
#include "store/scan/zmt_scan_index.h"

#include <errno.h>
#include <zamtrel/zmt_errno.h>

#include "kzmt_log.h"
#include "kzmt_mem.h"
#include "channel/zmt_channel.h"
#include "channel/zmt_req_engine.h"
#include "store/log/zmt_eb_header.h"
#include "store/log/zmt_log.h"
#include "store/log/zmt_log_leb.h"
#include "store/log/zmt_logf.h"
#include "store/scan/zmt_vbm_scan.h"

namespace {

using ring_entry = zmt_index_ring_entry;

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
void put16(u8 *p, u16 v) { kzmt_memcpy(p, &v, 2); }
ring_entry ring_at(const u8 *p) { return {get16(p), get16(p + 2), get32(p + 4)}; }

bool in(u64 lba, u64 first, u64 n) { return lba >= first && lba - first < n; }
bool fallback_code(int rc) { return rc == -2 || rc == -ENOMEM || rc == -EINVAL; }
// A footer or list that cannot be read costs its LEB the index: the stream
// then tells a page a power cut tore from a damaged one, as for an LEB
// without a footer, so both roads come to the same end.
bool read_fallback_code(int rc) { return fallback_code(rc) || rc == -EUNCORRECTABLEECC || rc == -EUECC_BMOK; }

u16 lists_written(const zmt_index_scan *x) { return get16(x->footer + 18); }
u16 packets_per_list(const zmt_index_scan *x) { return get16(x->footer + 20); }

// Byte off of the list a buffer holds: the list's bytes are the data parts
// of its packets, each behind its packet header.
u8 *list_byte(const zmt_index_scan *x, const zmt_index_buf *b, u32 off) {
    const zmt_eb_layout *l = &x->channel->eb_layout;
    u32 D = l->packet_bytes, S = l->packet_stride;
    return b->data + (off / D) * S + (S - D) + off % D;
}

// The footer of the LEB as the index scan requires it.
bool footer_usable(const zmt_index_scan *x, u16 leb) {
    const u8 *f = x->footer;
    const zmt_eb_layout *l = &x->channel->eb_layout;
    u32 S = l->packet_stride;
    if (f[0] != ZMT_OP_EB_FOOTER || get32(f + 4) != (u32)(ZMT_SYS_LBA_FOOTERS + leb) || get32(f + 8) != 0 ||
        (f[12] & 1) || get16(f + 16) != 0)
        return false;
    u32 lists = get16(f + 18), ppl = get16(f + 20), ring = get16(f + 22);
    // A header no list entry fits in, or a stride without its header, is
    // no layout the channel writes lists with.
    if (ppl == 0 || ring > ZMT_FOOTER_RING || !S || l->packet_bytes < ZMT_FOOTER_LIST_HDR ||
        l->packet_bytes % 8 || S <= l->packet_bytes)
        return false;
    // Every list lies inside the packet area: no footer may ask for more.
    u64 media = (u64)lists * ppl * S;
    return media <= x->packet_end;
}

// The packets of a finished list read are the channel's index-list packets.
int check_list_packets(const zmt_index_scan *x, const zmt_index_buf *b, u32 packets) {
    u32 S = x->channel->eb_layout.packet_stride;
    for (u32 k = 0; k < packets; k++) {
        zmt_packet_header h = zmt_packet_header_get(b->data + k * S);
        if (h.opcode != ZMT_OP_SYSTEM || !in(h.lba, ZMT_SYS_LBA_INDEX, ZMT_SYS_LBA_INDEX_END - ZMT_SYS_LBA_INDEX))
            return -EINVAL;
    }
    return 0;
}

// Records the first failure of the LEB's list reads; true when this one was
// the first. Any context.
bool record_error(zmt_index_scan *x, int rc) {
    zamtrel_spin_lock_irqsave(&x->reads.lock);
    bool first = x->first_error == 0;
    if (first)
        x->first_error = rc;
    zamtrel_spin_unlock_irqrestore(&x->reads.lock);
    return first;
}

// The context with its n buffer slots, finished-read and deferred entries.
u32 ctx_bytes(u32 n) { return sizeof(zmt_index_scan) + n * (sizeof(zmt_index_buf) + 2 * sizeof(u16)); }

}  // namespace

void zmt_index_free_ptr(u8 **p, u32 size) {
    kzmt_vfree(*p, size);
    *p = nullptr;
}

void zmt_index_buf_free(zmt_index_buf *b) {
    zmt_index_free_ptr(&b->data, b->size);
    b->size = 0;
}

int zmt_index_bufs_grow(zmt_index_scan **px, u32 count, u32 size) {
    zmt_index_scan *x = *px;
    u32 have = x ? x->buf_count : 0, have_size = x ? x->buf_size : 0;
    u32 n = count > have ? count : have, bytes = size > have_size ? size : have_size;
    if (x && n == have && bytes == have_size)
        return 0;
    if (n > 0xFFFF)
        return -ENOMEM;
    if (!x || n > have) {
        u32 total = ctx_bytes(n);
        zmt_index_scan *nx = (zmt_index_scan *)kzmt_vmalloc(total);
        if (!nx)
            return -ENOMEM;
        kzmt_memset(nx, 0, total);
        nx->bufs = (zmt_index_buf *)(nx + 1);
        nx->finished = (u16 *)(nx->bufs + n);
        nx->deferred = nx->finished + n;
        if (x) {
            nx->channel = x->channel;
            nx->footer = x->footer;
            nx->first_error = x->first_error;
            nx->packet_end = x->packet_end;
            nx->leb = x->leb;
            nx->buf_size = x->buf_size;
            kzmt_memcpy(nx->bufs, x->bufs, have * sizeof(zmt_index_buf));
            zamtrel_condvar_destroy(&x->reads.cv);
            zamtrel_destroy_spin(&x->reads.lock);
            kzmt_vfree(x, ctx_bytes(have));
        }
        nx->buf_count = (u16)n;
        zmt_state_object_init(&nx->reads, 1, "hh", "hh");
        *px = x = nx;
    }
    // Until every buffer has the new size the context promises none: a
    // failure part way leaves the next grow to finish the work.
    x->buf_size = 0;
    for (u32 i = 0; i < n; i++) {
        zmt_index_buf *b = &x->bufs[i];
        if (b->data && b->size >= bytes) {
            kzmt_memset(b->data, 0, bytes);
            continue;
        }
        zmt_index_buf_free(b);
        b->data = (u8 *)kzmt_vmalloc(bytes);
        if (!b->data)
            return -ENOMEM;
        b->size = bytes;
        kzmt_memset(b->data, 0, bytes);
    }
    x->buf_size = bytes;
    return 0;
}

int zmt_index_read_chunk(zmt_index_scan *x, ring_entry e) {
    const zmt_eb_layout *l = &x->channel->eb_layout;
    u32 S = l->packet_stride;
    if (e.seq >= lists_written(x) || e.packets == 0 || e.packets > packets_per_list(x))
        return -EINVAL;
    if (e.position < l->leading_bytes || e.position > x->packet_end ||
        (u64)e.packets * S > x->packet_end - e.position)
        return -EINVAL;
    zmt_index_buf *b = &x->bufs[e.seq];
    zamtrel_spin_lock_irqsave(&x->reads.lock);
    // A chain that comes back to a list already read, or two ring entries
    // of one sequence: the index is damaged.
    bool again = b->claimed;
    b->claimed = 1;
    zamtrel_spin_unlock_irqrestore(&x->reads.lock);
    if (again)
        return -EINVAL;
    zamtrel_ioctx *ctx = nullptr;
    int rc = zmt_read_raw_prepare(x->channel, zmt_nv_pack(x->leb, e.position, 0), b->data, e.packets * S, 0, 0,
                                  &ctx);
    if (rc) {
        zamtrel_spin_lock_irqsave(&x->reads.lock);
        b->claimed = 0;
        zamtrel_spin_unlock_irqrestore(&x->reads.lock);
        return rc;
    }
    brevon_request *req = ctx->request;
    // The walk gives the request back once its I/O context is done, which
    // the completion path marks after the callback has returned.
    req->flags |= BREVON_RF_SYNC | BREVON_RF_IOCTX_DONE;
    req->callback = zmt_index_read_done;
    req->callback_arg = b;
    b->owner = x;
    b->read = ctx;
    zmt_state_up(&x->reads);
    brevon_submit_request(req);
    return 0;
}

void zmt_index_read_done(brevon_request *req) {
    zmt_index_buf *b = static_cast<zmt_index_buf *>(req->callback_arg);
    zmt_index_scan *x = b->owner;
    u32 S = x->channel->eb_layout.packet_stride;
    u32 packets = S ? req->length / S : 0;
    int rc = req->status;
    if (rc == 0)
        rc = check_list_packets(x, b, packets);
    if (rc) {
        record_error(x, rc);
    } else {
        b->packets = (u16)packets;
        ring_entry before = ring_at(list_byte(x, b, 24));
        zamtrel_spin_lock_irqsave(&x->reads.lock);
        bool failed = x->first_error != 0, issuing = x->issuing;
        zamtrel_spin_unlock_irqrestore(&x->reads.lock);
        // Once one read failed the LEB's index is not used: nothing more
        // is started. While the walk still issues the ring's reads, or when
        // no request is free, the walk starts this one once it has given
        // this read's request back: the ring's reads come first.
        if (before.position != 0 && !failed) {
            rc = issuing ? -ENOMEM : zmt_index_read_chunk(x, before);
            if (rc == -ENOMEM)
                b->chain_pending = 1;
            else if (rc)
                record_error(x, rc);
        }
    }
    zamtrel_spin_lock_irqsave(&x->reads.lock);
    x->finished[x->finished_count++] = (u16)(b - x->bufs);
    zamtrel_spin_unlock_irqrestore(&x->reads.lock);
    zmt_state_down(&x->reads);
}

namespace {

// Reads every list of the ring and, through each list's link, the lists
// that held its ring slot before, all in flight together; returns once
// every read has ended and its request is given back. 0, 1 when a ring
// entry was refused (the LEB goes to its stream), or the first read
// failure.
int read_lists(zmt_index_scan *x) {
    u16 lists = lists_written(x);
    for (u32 j = 0; j < lists; j++) {
        zmt_index_buf *b = &x->bufs[j];
        b->read = nullptr;
        b->packets = 0;
        b->claimed = 0;
        b->chain_pending = 0;
        put16(list_byte(x, b, 32), lists);
    }
    zamtrel_spin_lock_irqsave(&x->reads.lock);
    x->reads.state = 1;
    x->first_error = 0;
    x->finished_count = 0;
    x->issuing = 1;
    zamtrel_spin_unlock_irqrestore(&x->reads.lock);
    bool refused = false;
    u32 ring = get16(x->footer + 22);
    for (u32 i = 0; i < ring && !refused; i++) {
        ring_entry e = ring_at(x->footer + 24 + 8 * i);
        if (e.position != 0)
            refused = zmt_index_read_chunk(x, e) != 0;
    }
    zamtrel_spin_lock_irqsave(&x->reads.lock);
    x->issuing = 0;
    zamtrel_spin_unlock_irqrestore(&x->reads.lock);
    // Every finished read's request goes back as soon as it is seen, so
    // chained reads find free requests, and a chained read its completion
    // could not start is started here. The LEB is done once the count is
    // back at 1, every request is back and nothing more was started.
    u32 reaped = 0, deferred = 0;
    for (;;) {
        zamtrel_spin_lock_irqsave(&x->reads.lock);
        while (x->reads.state != 1 && reaped == x->finished_count)
            zamtrel_condvar_wait(&x->reads.cv, &x->reads.lock);
        bool idle = x->reads.state == 1;
        u32 upto = x->finished_count;
        bool failed = x->first_error != 0;
        zamtrel_spin_unlock_irqrestore(&x->reads.lock);
        for (; reaped < upto; reaped++) {
            u16 seq = x->finished[reaped];
            zmt_index_buf *b = &x->bufs[seq];
            zmt_ioctx_wait(b->read);
            brevon_request_put(b->read->request);
            b->read = nullptr;
            if (b->chain_pending && !refused)
                x->deferred[deferred++] = seq;
            b->chain_pending = 0;
        }
        // Without a free request while reads are in flight, the next one
        // to finish gives one back; once none is in flight the shortage is
        // the channel's and the LEB goes to its stream.
        bool started = false;
        while (deferred && !failed) {
            const zmt_index_buf *b = &x->bufs[x->deferred[deferred - 1]];
            int rc = zmt_index_read_chunk(x, ring_at(list_byte(x, b, 24)));
            if (rc == -ENOMEM && (!idle || started))
                break;
            deferred--;
            if (rc) {
                record_error(x, rc);
                failed = true;
            } else {
                started = true;
            }
        }
        if (idle && !started && (!deferred || failed))
            break;
    }
    zamtrel_spin_lock_irqsave(&x->reads.lock);
    int rc = x->first_error;
    zamtrel_spin_unlock_irqrestore(&x->reads.lock);
    return refused ? 1 : rc;
}

// Every list of the LEB was read, carries its sequence, and holds its
// entries in the packets read for it (a buffer keeps an earlier LEB's list
// past them).
bool lists_whole(const zmt_index_scan *x) {
    const zmt_eb_layout *l = &x->channel->eb_layout;
    for (u32 j = 0; j < lists_written(x); j++) {
        const zmt_index_buf *b = &x->bufs[j];
        if (!b->packets || get16(list_byte(x, b, 32)) != j)
            return false;
        u32 used = get32(list_byte(x, b, 12));
        if (used > get32(list_byte(x, b, 8)) ||
            ZMT_FOOTER_LIST_HDR + 8ull * used > (u64)b->packets * l->packet_bytes ||
            get32(list_byte(x, b, 16)) != l->packet_stride)
            return false;
    }
    return true;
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
    if (in(lba, ZMT_SYS_LBA_EB_NOTES, ZMT_SYS_LBA_EB_NOTES_SPAN))
        return ops->eb_note ? note_from_media(c, ch, pos, 88, ops->eb_note, false) : 0;
    if (in(lba, ZMT_SYS_LBA_PARAMS, ZMT_SYS_LBA_PARAMS_SPAN) || in(lba, ZMT_SYS_LBA_VSU, ZMT_SYS_LBA_VSU_SPAN))
        return ops->data ? rebuild_run(c, pos, lba, count) : 0;
    // Bitmap packets count as data only where the log keeps persistent
    // trims, as the stream's bitmap callback has them.
    if (lba >= ZMT_SYS_LBA_VBM && lba < ZMT_SYS_LBA_PARAMS)
        return ops->bitmap_packet && log->info.persistent_trim ? rebuild_run(c, pos, lba, count) : 0;
    if (in(lba, ZMT_SYS_LBA_DISCARD_NOTE, ZMT_SYS_LBA_NOTE_SPAN))
        return ops->discard_note ? note_from_media(c, ch, pos, 64, ops->discard_note, true) : 0;
    if (in(lba, ZMT_SYS_LBA_TRIM_NOTE, ZMT_SYS_LBA_NOTE_SPAN))
        return ops->trim_note ? note_from_media(c, ch, pos, ~0u, ops->trim_note, true) : 0;
    if (in(lba, ZMT_SYS_LBA_ERASE_NOTE, ZMT_SYS_LBA_NOTE_SPAN))
        return ops->erase_note ? note_from_media(c, ch, pos, ~0u, ops->erase_note, true) : 0;
    return 0;
}

namespace {

// Walks the entries of every list in sequence order. 0 or the first
// dispatch failure.
int walk_lists(zmt_scan_ctx *c, const zmt_index_scan *x) {
    const zmt_eb_layout *l = &x->channel->eb_layout;
    const u32 S = l->packet_stride, D = l->packet_bytes;
    for (u32 j = 0; j < lists_written(x); j++) {
        const zmt_index_buf *b = &x->bufs[j];
        const u32 used = get32(list_byte(x, b, 12));
        // Entries are 8 bytes and never straddle a packet's data part.
        const u8 *p = list_byte(x, b, ZMT_FOOTER_LIST_HDR);
        u32 left = D - ZMT_FOOTER_LIST_HDR;
        auto next = [&]() {
            if (left == 0) {
                p += S - D;
                left = D;
            }
            u64 v = get64(p);
            p += 8;
            left -= 8;
            return v;
        };
        u64 off = 0;
        for (u32 i = 0; i < used; i++) {
            u64 e = next();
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
                e = next();
                i++;
                op = (u8)(e >> 56);
                lba = e & 0x00FFFFFFFFFFFFFFull;
            }
            u64 at = off;
            off += n * S;
            // A packet inside the header area cannot be: the list is damaged.
            if (at < l->leading_bytes)
                return -EINVAL;
            if (n == 0 || at >= x->packet_end)
                continue;
            if (n * S > x->packet_end - at)
                n = (x->packet_end - at) / S;
            if (!n)
                continue;
            int rc = zmt_index_dispatch_entry(c, x->channel, zmt_nv_pack(x->leb, (u32)at, 0), op, lba, (u32)n);
            if (rc)
                return rc;
        }
    }
    return 0;
}

// One LEB through its index: 0 when done, 1 when the LEB must be scanned
// through its stream, or a failure that ends the walk.
int leb_by_index(zmt_scan_ctx *c, zmt_index_scan **px, u16 leb, u8 read_flag) {
    zmt_log *log = c->reader->log;
    const zmt_log_leb *ll = log->lebs && leb < log->chan_lebs ? &log->lebs[leb] : nullptr;
    // Every table walks an LEB's index, whatever slots it fills: entries
    // go to the slots the table has. An LEB whose VBM record is loaded, or
    // that has a skip window, goes through its stream, which honours both.
    if (c->loaded || (ll && ll->skip_end_offset > ll->skip_first_offset))
        return 1;
    zmt_index_scan *x = *px;
    zamtrel_channel *ch = x->channel;
    if (!x->footer && !(x->footer = (u8 *)kzmt_vmalloc(ZMT_EB_FOOTER_BYTES)))
        return 1;
    x->leb = leb;
    x->packet_end = zmt_leb_packet_end(ch, leb);
    int rc = zmt_read_raw_sync(ch, zmt_nv_pack(leb, x->packet_end, 0), x->footer, ZMT_EB_FOOTER_BYTES,
                               read_flag ? 0x20 : 0);
    if (rc)
        return read_fallback_code(rc) ? 1 : rc;
    if (!footer_usable(x, leb))
        return 1;
    u16 lists = lists_written(x), ppl = packets_per_list(x);
    if (lists == 0)
        return 1;
    if (zmt_index_bufs_grow(px, lists, (u32)ppl * ch->eb_layout.packet_stride))
        return 1;
    x = *px;
    if (ch->leb_info && leb < ch->leb_info_count)
        ch->leb_info[leb].index_list_packets = (u32)lists * ppl;
    rc = read_lists(x);
    if (rc)
        return rc == 1 || read_fallback_code(rc) ? 1 : rc;
    if (!lists_whole(x))
        return 1;
    rc = walk_lists(c, x);
    if (rc)
        return fallback_code(rc) ? 1 : rc;
    c->index_lebs++;
    return 0;
}

void free_ctx(zmt_index_scan *x) {
    if (!x)
        return;
    for (u32 i = 0; i < x->buf_count; i++)
        zmt_index_buf_free(&x->bufs[i]);
    zmt_index_free_ptr(&x->footer, ZMT_EB_FOOTER_BYTES);
    zamtrel_condvar_destroy(&x->reads.cv);
    zamtrel_destroy_spin(&x->reads.lock);
    kzmt_vfree(x, ctx_bytes(x->buf_count));
}

}  // namespace

int zmt_scan_by_index(zmt_scan_ctx *c, u16 leb, zmt_nv_addr end, u8 read_flag) {
    zmt_logf *f = c->reader;
    zmt_log *log = f->log;
    // Without a context every LEB goes through its stream.
    zmt_index_scan *x = nullptr;
    if (zmt_index_bufs_grow(&x, 0, 0) == 0)
        x->channel = log->channel;
    u16 end_leb = (u16)(end >> 32);
    int rc = 0;
    while (leb != ZMT_NO_LEB && rc == 0) {
        log->attach_scanned++;
        rc = zmt_vbm_scan_load_leb(c, leb);
        if (rc)
            break;
        // The LEB the pass ends in is read up to the end position only: its
        // stream, not its index.
        int r = x && leb != end_leb ? leb_by_index(c, &x, leb, read_flag) : 1;
        // The figure walk tries the stream of an LEB whose index failed.
        if (r < 0 && c->leb_failures_skip)
            r = 1;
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
            if (rc && c->leb_failures_skip) {
                kzmt_print(KZMT_INFO "%s: EB %u skipped: its stream failed with %d\n", zmt_log_device_name(log),
                           (unsigned)leb, rc);
                f->error_count = 0;
                rc = 0;
            }
        }
        if (leb == end_leb)
            break;
        zamtrel_spin_lock(&log->pool_lock);
        u16 next = log->lebs && leb < log->chan_lebs ? log->lebs[leb].next : (u16)ZMT_NO_LEB;
        zamtrel_spin_unlock(&log->pool_lock);
        leb = next < log->chan_lebs ? next : (u16)ZMT_NO_LEB;
    }
    free_ctx(x);
    return rc;
}
