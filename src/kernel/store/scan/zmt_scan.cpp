// The log scan's entry walk, packet runs and the rebuild of data runs.
#include "store/scan/zmt_scan.h"

#include <errno.h>

#include "kzmt_log.h"
#include "kzmt_mem.h"
#include "channel/zmt_channel.h"
#include "channel/zmt_req_engine.h"
#include "store/log/zmt_eb_header.h"
#include "store/log/zmt_log.h"
#include "store/log/zmt_log_leb.h"
#include "store/log/zmt_log_pool.h"
#include "store/log/zmt_log_state.h"
#include "store/log/zmt_logf.h"
#include "store/meta/zmt_cachebits.h"
#include "store/meta/zmt_mdtree.h"
#include "store/meta/zmt_vbm.h"
#include "store/meta/zmt_vbm_rec.h"
#include "store/scan/zmt_rmap.h"
#include "store/scan/zmt_rsort.h"
#include "store/scan/zmt_scan_prescan.h"
#include "store/scan/zmt_vbm_scan.h"

namespace {

// Leaves of a rebuilt tree are written this full.
constexpr u32 kRebuildFill = 85;
// Client state of a channel whose attach was abandoned.
constexpr u32 kClientAbortAttach = 3;

zmt_log *log_of(zmt_scan_ctx *c) { return c->reader->log; }
const char *dev(zmt_log *log) { return zmt_log_device_name(log); }
u32 H_of(zmt_log *log) { return log->channel->eb_layout.leading_bytes; }
u32 P_of(zmt_log *log) {
    u32 p = log->channel->eb_layout.packet_stride;
    return p ? p : 1;
}
// A log address packs the LEB number above a 32-bit byte offset: 0x0000000700002000 is LEB 7,
// offset 8192.
u16 nv_leb(zmt_nv_addr a) { return (u16)(a >> 32); }
u32 nv_off(zmt_nv_addr a) { return (u32)a; }

// Subtracting before comparing keeps the test right where first + n would wrap; the first half
// guards the subtraction from going below zero.
bool in(u64 lba, u64 first, u64 n) { return lba >= first && lba - first < n; }

// Turns a byte offset into the packet number that the bitmap and both collectors use. Offsets
// inside the leading bytes give 0 and a remainder is dropped: with 16384 leading bytes and a
// stride of 4104, offset 24592 is packet (24592 - 16384) / 4104 = 2.
u32 packet_index(zmt_log *log, zmt_nv_addr pos) {
    u32 off = nv_off(pos), H = H_of(log);
    return off >= H ? (off - H) / P_of(log) : 0;
}

// Null before the LEB table exists or for an LEB outside the channel, so callers must test the
// result; has_skip_window accepts the null.
const zmt_log_leb *leb_rec(zmt_log *log, u16 leb) {
    return log->lebs && leb < log->chan_lebs ? &log->lebs[leb] : nullptr;
}

bool has_skip_window(const zmt_log_leb *l) { return l && l->skip_end_offset > l->skip_first_offset; }

int step_packet(zmt_logf *f) { return zmt_logf_advance(f, P_of(f->log)); }

// The byte before the reader's position, which lies in the current page
// (the position is past the page's start), reads erased.
bool last_byte_erased(zmt_logf *f) {
    // An offset equal to the buffer size is allowed, because the byte looked at is the one before
    // it and still lies in the buffer.
    const zmt_logf_buf *b = &f->buf[f->cur_buffer];
    return f->cur_offset > 0 && f->cur_offset <= b->size && b->data[f->cur_offset - 1] == 0xFF;
}

// The walk met an entry it cannot stand on: dump the reader, count an
// error and refuse.
int walk_refused(zmt_scan_ctx *c, bool space, u8 op, zmt_nv_addr pos) {
    if (space)
        kzmt_print(KZMT_ERR "%s: Space opcode %d @ %d:%d returned by zmt_log_get_next_entry -- aborting\n",
                   dev(log_of(c)), (int)op, (int)nv_leb(pos), (int)nv_off(pos));
    else
        kzmt_print(KZMT_ERR "%s: Unknown opcode %d @ %d:%d\n", dev(log_of(c)), (int)op, (int)nv_leb(pos),
                   (int)nv_off(pos));
    // The error count outlives this return: zmt_scan_log turns any non-zero count into -EINVAL at
    // its end.
    zmt_logf_dump(c->reader);
    c->reader->error_count++;
    return -EINVAL;
}

// Copies a note's packet (or its first bytes) to the scratch packet and
// hands it over; then steps over the packet.
int with_packet(zmt_scan_ctx *c, zmt_scan_packet_fn fn, u32 bytes, zmt_nv_addr pos, bool use_result) {
    zmt_log *log = log_of(c);
    // A shorter copy leaves the bytes of an earlier note behind it in the scratch packet, so a
    // callback may read only as many bytes as its caller asked for here.
    if (bytes > c->scratch_bytes)
        bytes = c->scratch_bytes;
    int rc = zmt_logf_copy_out(c->reader, c->scratch, bytes);
    if (rc) {
        kzmt_print(KZMT_ERR "%s: error %d in copying packet.\n", dev(log), rc);
        return rc;
    }
    // The callback must not move the reader, since the step below starts from the note itself. It
    // must not keep the packet pointer either, as the next note overwrites the scratch packet.
    int cb = fn(c, c->scratch, pos);
    // With use_result clear, a failing callback does not stop the walk. With it set, any non-zero
    // result ends the walk with the reader still on this packet.
    if (use_result && cb)
        return cb;
    return step_packet(c->reader);
}

}  // namespace

void zmt_print_lines(const char *d, const char *const *lines) {
    for (; lines && *lines; lines++)
        kzmt_print(KZMT_INFO "%s: %s\n", d, *lines);
}

// Sets the fields one by one and leaves the rest of the context as it was. The reader must already
// have its log, whose packet stride sizes the scratch packet, and both the reader and the ops
// table must outlive the context because only their pointers are kept.
int zmt_scan_ctx_init(zmt_scan_ctx *c, zmt_logf *reader, const zmt_scan_ops *ops) {
    c->scratch_leb = ZMT_NO_LEB;
    c->loaded_leb = ZMT_NO_LEB;
    c->loaded = 0;
    c->reader = reader;
    c->ops = ops;
    c->last_leb = ZMT_NO_LEB;
    c->erase_candidate = ZMT_NO_LEB;
    c->leb_failures_skip = 0;
    c->scratch_bytes = P_of(reader->log);
    c->scratch = (u8 *)kzmt_vmalloc(c->scratch_bytes);
    if (!c->scratch) {
        c->scratch_bytes = 0;
        return -ENOMEM;
    }
    kzmt_memset(c->scratch, 0, c->scratch_bytes);
    return 0;
}

void zmt_scan_ctx_destroy(zmt_scan_ctx *c) {
    kzmt_vfree(c->scratch, c->scratch_bytes);
    c->scratch = nullptr;
    c->scratch_bytes = 0;
}

// Steps the reader over packets of one kind with consecutive LBAs, starting at the packet whose
// header is given, and counts those that can be trusted to be whole. The reader may end one packet
// beyond the counted ones when a torn page ends the run, so callers must note the position
// beforehand and not derive it from the count.
int zmt_scan_packet_run(zmt_logf *f, u32 *count, const u8 *header) {
    zmt_log *log = f->log;
    zmt_packet_header h = zmt_packet_header_get(header);
    zmt_entry_kind kind = zmt_entry_kind_of(h.opcode);
    *count = 0;
    if (h.opcode == ZMT_OP_MD_BLOCK) {
        u32 size = 0;
        zmt_logf_entry_size(f, h.opcode, &size);
        int rc = zmt_logf_advance(f, size);
        *count = 1;
        // A result of -2 means the log ended with this block, which is a normal end for the run;
        // it is reported as 0.
        if (rc && rc != -2)
            kzmt_print(KZMT_ERR "%s: error %d in reading packet stream\n", dev(log), rc);
        return rc == -2 ? 0 : rc;
    }
    if (kind != ZMT_ENTRY_DATA && kind != ZMT_ENTRY_SYSTEM) {
        kzmt_print(KZMT_ERR "%s: unknown packet type %2.2x\n", dev(log), (unsigned)h.opcode);
        return -EINVAL;
    }
    u64 end = ZMT_HOST_LBA_END;
    // A system run must stay inside the area it starts in, since each area has its own handler in
    // the stream walk; the end chosen here caps the run at the area's last LBA.
    if (kind == ZMT_ENTRY_SYSTEM) {
        if (h.lba >= ZMT_SYS_LBA_VBM && h.lba < ZMT_SYS_LBA_PARAMS)
            end = ZMT_SYS_LBA_PARAMS;
        else if (in(h.lba, ZMT_SYS_LBA_PARAMS, ZMT_SYS_LBA_PARAMS_SPAN))
            end = ZMT_SYS_LBA_PARAMS + ZMT_SYS_LBA_PARAMS_SPAN;
        else if (in(h.lba, ZMT_SYS_LBA_VSU, ZMT_SYS_LBA_VSU_SPAN))
            end = ZMT_SYS_LBA_VSU + ZMT_SYS_LBA_VSU_SPAN;
        else {
            kzmt_print(KZMT_ERR "%s: unknown system LBA %lx\n", dev(log), (unsigned long)h.lba);
            return -EINVAL;
        }
    } else if (h.lba >= end) {
        kzmt_print(KZMT_ERR "%s: unknown system LBA %lx\n", dev(log), (unsigned long)h.lba);
        return -EINVAL;
    }
    u64 limit = end - h.lba < 2048 ? end - h.lba : end;
    zmt_nv_addr start = zmt_logf_position(f);
    u16 leb = nv_leb(start);
    const zmt_log_leb *l = leb_rec(log, leb);
    // A run starting before the LEB's skip window must stop at it: from packet 10 with a window
    // starting at packet 14, the limit becomes 4 and covers packets 10 to 13. The stream walk then
    // jumps over the window.
    if (has_skip_window(l)) {
        u64 p = packet_index(log, start), b = l->skip_first_packet;
        if (p <= b && p + limit > b)
            limit = b - p;
    }
    u32 n = 0;
    while (n < limit) {
        // The packet is stepped over first and counted only after the checks on what follows it,
        // so a packet found torn is left out although the reader has passed it. A run can thus
        // succeed with a count of 0.
        int rc = step_packet(f);
        if (rc == 0) {
            zmt_nv_addr at = zmt_logf_position(f);
            const bool leb_ends = nv_leb(at) != leb;
            // A page the run enters is checked as the entry walk checks
            // it: a packet that ran into a page the cut tore was never
            // written whole.
            if (!leb_ends && zmt_logf_check_entered_page(f) == 1)
                break;
            u8 next[8];
            // This peeks at the next header without moving the reader. At an LEB change nothing is
            // read, and the tests below look at these bytes only when the copy succeeded.
            rc = leb_ends ? 0 : zmt_logf_copy_out(f, next, sizeof(next));
            // The log programs whole pages, the room after the last entry
            // filled with pad bytes: erased bytes where the next entry
            // starts, past the start of a page, mean that page's program
            // was cut (torn, or never made). A packet that ends there in
            // an erased byte may have lost its tail to the cut, and it was
            // never acknowledged: the run ends before it. A packet that
            // fills its page to the end stands whatever follows.
            if (!leb_ends && rc == 0 && next[0] == ZMT_OP_ERASED && f->cur_offset != 0 && last_byte_erased(f))
                break;
            n++;
            if (leb_ends)
                break;
            // With n already raised, the next packet must carry LBA h.lba + n: after one packet of
            // LBA 100 it must be 101. A gap or another kind ends the run with the reader on that
            // packet, where the walk picks it up.
            if (rc == 0 && n < limit) {
                zmt_packet_header nh = zmt_packet_header_get(next);
                if (zmt_entry_kind_of(nh.opcode) != kind || nh.lba != h.lba + n)
                    break;
            }
        } else {
            n++;
        }
        // The log ended right after this packet, which still counts; the run succeeds and the walk
        // meets the end by itself.
        if (rc == -2)
            break;
        if (rc) {
            kzmt_print(KZMT_ERR "%s: error %d in reading packet stream\n", dev(log), rc);
            *count = n;
            return rc;
        }
    }
    *count = n;
    return 0;
}

// Records one run of packets through whichever target is active: reverse map, reverse sort, or the
// forward map directly. System LBAs bypass the collectors, which serve host LBAs only. Runs must
// arrive in log order, because on the reverse map and the forward map a later call overwrites an
// earlier one.
int zmt_rebuild_data_run(zmt_log *log, zmt_nv_addr pos, u64 lba, u64 count) {
    u16 leb = nv_leb(pos);
    u32 p = packet_index(log, pos);
    bool host = lba < ZMT_HOST_LBA_END;
    if (host && log->scan_rmap)
        return zmt_rmap_set_range(log->scan_rmap, lba, count, leb, p);
    if (host && log->scan_rsort) {
        int rc = zmt_rsort_add_data(log->scan_rsort, lba, count, leb, p);
        // Only a full sort leads on to the fallback; success and bad ranges return here.
        if (rc != -ENOMEM)
            return rc;
        // The flush writes all extents collected so far into the forward map and frees the sort.
        // This run is newer than all of them, so adding it to the map afterwards keeps the
        // youngest data on top. Later runs find no sort and go straight to the map.
        rc = zmt_scan_flush_sort(log);
        if (rc)
            return rc;
    }
    if (!log->mdtree)
        return -EINVAL;
    u32 stride = log->addr_stride;
    // The first test keeps stride - p from wrapping. With a stride of 1024 and p of 1000, at most
    // 24 packets are accepted.
    if (p >= stride || count > stride - p)
        return -EINVAL;
    // The forward map takes a bounded count per update.
    for (u64 done = 0; done < count;) {
        u64 n = count - done < ZMT_MDTREE_MAX_UPDATE ? count - done : ZMT_MDTREE_MAX_UPDATE;
        u64 net = 0;
        // Map addresses start at 16 and number packets by LEB: with a stride of 1024, packet 10 of
        // LEB 3 is 16 + 3072 + 10 = 3098.
        int rc = zmt_mdtree_add(log->mdtree, lba + done, n, 16 + (u64)stride * leb + p + done, &net, nullptr);
        if (rc)
            return rc;
        done += n;
    }
    // Needed on this direct path only; the collectors mark packets valid when they are flushed,
    // once it is known which ones are still mapped.
    if (log->vbm) {
        int rc = zmt_vbm_set_range(log, leb, p, count);
        if (rc)
            return rc;
    }
    if (log->cache_format)
        zmt_cachebits_record_range(log, leb, p, (u32)count, host ? 7 : 6);
    return 0;
}

// Empties the active collector into the forward map and frees it, also on failure, so it can be
// called in mid-scan when the sort is full. With no collector it does nothing and returns 0. The
// trees must be empty, as the leaf writer appends to them without inserting.
int zmt_scan_flush_sort(zmt_log *log) {
    int rc = 0;
    zmt_mdtree *map = log->mdtree;
    lrbtree_tree *lo = map && map->count > 0 ? map->sub[0].tree : nullptr;
    // Only a map with more than two parts gets a second tree here.
    lrbtree_tree *hi = map && map->count > 2 ? map->sub[1].tree : nullptr;
    if (log->scan_rsort) {
        zmt_rsort *s = log->scan_rsort;
        // The second part's first LBA serves both as the split point and as the base taken off its
        // LBAs: if it is 2^32, LBA 2^32 + 5 is written to the second tree as 5. A bound of 0 makes
        // the sort use 2^32.
        u64 bound = hi ? map->sub[1].first : 0;
        rc = zmt_rsort_sort(s, bound);
        if (rc == 0)
            rc = zmt_rsort_flush(s, lo, hi, hi ? map->sub[1].first : 0, kRebuildFill);
        zmt_rsort_destroy(&log->scan_rsort);
    } else if (log->scan_rmap) {
        zmt_rmap *m = log->scan_rmap;
        rc = lo ? zmt_rmap_flush(m, 0, m->entry_count, lo, kRebuildFill) : -EINVAL;
        zmt_rmap_destroy(&log->scan_rmap);
    }
    return rc;
}

int zmt_scan_cb_data(zmt_scan_ctx *c, const u8 *header) {
    zmt_logf *f = c->reader;
    // Taken before the run, which moves the reader on; the run is recorded from this address.
    zmt_nv_addr pos = zmt_logf_position(f);
    u64 lba = zmt_packet_header_get(header).lba;
    u32 n = 0;
    int rc = zmt_scan_packet_run(f, &n, header);
    if (rc || n == 0)
        return rc;
    // With a bitmap loaded for this LEB, only the stretches it marks valid reach the rebuild, so
    // overwritten packets are not mapped again.
    if (c->loaded)
        return zmt_vbm_for_each_valid_run(c, pos, lba, n, zmt_rebuild_data_run);
    return zmt_rebuild_data_run(f->log, pos, lba, n);
}

// Moves past the run and drops the count, so nothing is recorded.
int zmt_scan_cb_skip_mblk(zmt_scan_ctx *c, const u8 *header) {
    u32 n = 0;
    return zmt_scan_packet_run(c->reader, &n, header);
}

int zmt_scan_cb_ignore(zmt_scan_ctx *, const u8 *, zmt_nv_addr) { return 0; }

// Applies a note's trims to the active collector or to the forward map. A note that is not valid
// or has a bad count returns 0, so that with_packet steps over it and the scan goes on.
int zmt_scan_cb_trim_note(zmt_scan_ctx *c, const u8 *packet, zmt_nv_addr pos) {
    zmt_log *log = log_of(c);
    if (!zmt_vbm_packet_is_valid(c, nv_off(pos)))
        return 0;
    u16 count;
    kzmt_memcpy(&count, packet + 10, 2);
    // The entries must lie inside the note's packet.
    u32 room = (P_of(log) - ZMT_TRIM_NOTE_ENTRIES_AT) / ZMT_TRIM_NOTE_ENTRY_BYTES;
    // The count comes from media and is checked before any entry is read, which keeps the loop's
    // copies inside the scratch packet.
    if (count > room) {
        kzmt_print(KZMT_ERR "%s: trim note at %d+%d holds %u entries, room for %u; note skipped\n", dev(log),
                   (int)nv_leb(pos), (int)nv_off(pos), (unsigned)count, room);
        return 0;
    }
    u16 leb = nv_leb(pos);
    const zmt_log_leb *l = leb_rec(log, leb);
    u32 p = packet_index(log, pos);
    bool taken = false;
    for (u32 i = 0; i < count; i++) {
        u64 e[3];
        kzmt_memcpy(e, packet + ZMT_TRIM_NOTE_ENTRIES_AT + i * ZMT_TRIM_NOTE_ENTRY_BYTES, sizeof(e));
        u64 n = e[0], first = e[1], own = e[2];
        // An entry without a stamp of its own takes the note's position as its age: LEB sequence
        // 5, packet 3 gives (5 << 24) | 3 = 83886083.
        u64 stamp = own ? own : (((l ? l->sequence : 0) << 24) | (p & 0xFFFFFF));
        // A log that keeps bitmap records needs only the entries its oldest
        // record does not cover (at or after its stamp); the records hold
        // the rest. Without records the
        // note is all that keeps the trimmed data unmapped: every entry is
        // applied, each clearing only what was written before it.
        if (log->vbm_keep && !zmt_vbm_write_pending_before(log, stamp))
            break;
        // Comparing n with the space left after first avoids the overflow that first + n could
        // have. One bad entry is passed over and the others are still applied.
        if (n == 0 || first >= ZMT_HOST_LBA_END || n > ZMT_HOST_LBA_END - first) {
            kzmt_print(KZMT_ERR "%s: trim note at %d+%d: entry %u out of range; skipped\n", dev(log),
                       (int)nv_leb(pos), (int)nv_off(pos), i);
            continue;
        }
        // Without an own stamp, everything in the map was read before this note and is older, so
        // the whole range is cleared. An own stamp may be older than data already collected: with
        // a stamp of sequence 5, packet 3, an LBA last written at sequence 5, packet 9 must
        // survive.
        if (log->scan_rmap) {
            if (own)
                zmt_rmap_clear_older(log->scan_rmap, first, n, stamp);
            else
                zmt_rmap_clear_range(log->scan_rmap, first, n);
            taken = true;
            continue;
        }
        if (log->scan_rsort) {
            int rc = own ? zmt_rsort_add_trim_at(log->scan_rsort, first, n, stamp)
                         : zmt_rsort_add_trim(log->scan_rsort, first, n, leb, p);
            if (rc == 0) {
                taken = true;
                continue;
            }
            if (rc != -ENOMEM)
                return rc;
            // The sort is full: its extents go to the map first, then this entry falls through and
            // is applied there. The remaining entries of the note find no sort and take the same
            // path directly.
            rc = zmt_scan_flush_sort(log);
            if (rc)
                return rc;
        }
        if (!log->mdtree)
            return -EINVAL;
        for (u64 done = 0; done < n;) {
            u64 k = n - done < ZMT_MDTREE_MAX_UPDATE ? n - done : ZMT_MDTREE_MAX_UPDATE;
            u64 net = 0;
            // Address 0 unmaps the LBAs; the stamp goes along as the age of the trim. The range is
            // cut into pieces no longer than the map takes per update.
            int rc = zmt_mdtree_update(log->mdtree, first + done, k, 0, stamp, &net, nullptr);
            if (rc) {
                kzmt_print(KZMT_ERR "%s: Failed to remove sectors for trim note: %d\n", dev(log), rc);
                return rc;
            }
            done += k;
        }
        taken = true;
    }
    // The note's own packet is marked valid only if at least one entry was applied; a note whose
    // entries were all skipped is not marked here.
    if (taken && log->vbm)
        zmt_vbm_set_range(log, leb, p, 1);
    return 0;
}

// Walks the log entry by entry from the reader's position and hands each to its handler. Every
// branch must leave the reader past the entry, or the loop would meet it again: data, bitmap and
// metadata block handlers advance it themselves, while for notes with_packet does so. A null
// handler means that such entries are stepped over.
int zmt_scan_log_stream(zmt_scan_ctx *c, zmt_nv_addr end) {
    zmt_logf *f = c->reader;
    zmt_log *log = f->log;
    const zmt_scan_ops *ops = c->ops;
    u32 T = log->channel->eb_layout.trailing_bytes;
    for (;;) {
        zamtrel_channel *ch = log->channel;
        // Tested once per entry, so that a detach or an abandoned attach does not have to wait for
        // the whole log.
        if (log->state.state != ZMT_LOG_SCANNING || (ch && ch->client_state.state == kClientAbortAttach)) {
            kzmt_print(KZMT_INFO "interrupted scan\n");
            return -EINTR;
        }
        u8 op = 0;
        zmt_nv_addr pos = 0;
        int rc = zmt_log_get_next_entry(f, &op, &pos);
        if (rc)
            return rc;
        u16 leb = nv_leb(pos);
        // The end is exclusive and is compared only within its own LEB, because LEB numbers do not
        // follow log order. With ZMT_NO_LEB the walk runs until the reader reports the end.
        if (nv_leb(end) != ZMT_NO_LEB && leb == nv_leb(end) && nv_off(pos) >= nv_off(end))
            return 0;
        if (leb != c->last_leb) {
            log->attach_scanned++;
            c->last_leb = leb;
        }
        // Must come before the entry is handed out, since the data and trim callbacks consult the
        // bitmap state of the current LEB.
        rc = zmt_vbm_scan_load_leb(c, leb);
        if (rc)
            return rc;
        const zmt_log_leb *l = leb_rec(log, leb);
        // The jump is measured from the entry, not from the window's start: in a window of 8192 to
        // 12288, an entry at 9000 advances by 3288 and lands on the window's end.
        if (has_skip_window(l) && nv_off(pos) >= l->skip_first_offset && nv_off(pos) < l->skip_end_offset) {
            rc = zmt_logf_advance(f, l->skip_end_offset - nv_off(pos));
            if (rc)
                return rc;
            continue;
        }
        u8 hdr[40];
        zmt_entry_kind kind = zmt_entry_kind_of(op);
        if (kind == ZMT_ENTRY_DATA) {
            if (ops->data) {
                rc = zmt_logf_copy_out(f, hdr, 8);
                if (rc == 0)
                    rc = ops->data(c, hdr);
            } else {
                rc = step_packet(f);
            }
        } else if (kind == ZMT_ENTRY_SYSTEM) {
            rc = zmt_logf_copy_out(f, hdr, 8);
            u64 lba = rc == 0 ? zmt_packet_header_get(hdr).lba : 0;
            if (rc) {
                kzmt_print(KZMT_ERR "%s: error %d in reading packet stream.\n", dev(log), rc);
            } else if (in(lba, ZMT_SYS_LBA_EB_NOTES, ZMT_SYS_LBA_EB_NOTES_SPAN) && ops->eb_note) {
                // A failing handler for these notes does not stop the scan, unlike the three kinds
                // of note below.
                rc = with_packet(c, ops->eb_note, P_of(log), pos, false);
            } else if ((in(lba, ZMT_SYS_LBA_PARAMS, ZMT_SYS_LBA_PARAMS_SPAN) || in(lba, ZMT_SYS_LBA_VSU, ZMT_SYS_LBA_VSU_SPAN)) && ops->data) {
                rc = ops->data(c, hdr);
            } else if (lba >= ZMT_SYS_LBA_VBM && lba < ZMT_SYS_LBA_PARAMS && ops->bitmap_packet) {
                rc = ops->bitmap_packet(c, hdr);
            } else if (in(lba, ZMT_SYS_LBA_DISCARD_NOTE, ZMT_SYS_LBA_NOTE_SPAN) && ops->discard_note) {
                rc = with_packet(c, ops->discard_note, 64, pos, true);
            } else if (in(lba, ZMT_SYS_LBA_TRIM_NOTE, ZMT_SYS_LBA_NOTE_SPAN) && ops->trim_note) {
                rc = with_packet(c, ops->trim_note, P_of(log), pos, true);
            } else if (in(lba, ZMT_SYS_LBA_ERASE_NOTE, ZMT_SYS_LBA_NOTE_SPAN) && ops->erase_note) {
                rc = with_packet(c, ops->erase_note, P_of(log), pos, true);
            } else {
                rc = step_packet(f);
            }
        } else {
            switch (op) {
            case ZMT_OP_EB_OPENER:
                kzmt_print(KZMT_ERR "%s: Found EB opener at wrong offset: %d+%d\n", dev(log), (int)leb,
                           (int)nv_off(pos));
                return -EINVAL;
            case ZMT_OP_EB_FOOTER: rc = zmt_logf_advance(f, T); break;
            case ZMT_OP_FORMAT_NOTE:
            case 0x8E:
            case 0x8F: rc = step_packet(f); break;
            case ZMT_OP_SHUTDOWN: rc = zmt_logf_advance(f, 48); break;
            case ZMT_OP_CHECKPOINT:
                // The bytes are copied before the advance, which moves the reader off them; the
                // handler gets the copy and the entry's own position. It runs only when both steps
                // succeeded.
                rc = zmt_logf_copy_out(f, hdr, 40);
                if (rc == 0)
                    rc = zmt_logf_advance(f, 40);
                if (rc == 0 && ops->checkpoint_note)
                    ops->checkpoint_note(c, hdr, pos);
                break;
            case ZMT_OP_MD_HEADER:
                rc = zmt_logf_copy_out(f, hdr, 40);
                if (rc && ops->md_header)
                    kzmt_print(KZMT_INFO "scan metadata header failed\n");
                if (rc == 0)
                    rc = zmt_logf_advance(f, 40);
                if (rc == 0 && ops->md_header)
                    rc = ops->md_header(c, hdr, pos);
                break;
            case ZMT_OP_MD_BLOCK:
                if (ops->md_block) {
                    rc = zmt_logf_copy_out(f, hdr, 8);
                    if (rc == 0)
                        rc = ops->md_block(c, hdr);
                } else {
                    rc = zmt_logf_skip_entry(f, op);
                }
                break;
            case 0xF3:
            case 0xF7:
            case ZMT_OP_ERASED:
                // The reader should not hand space entries to its caller, so one arriving here
                // means the walk has lost its footing.
                return walk_refused(c, true, op, pos);
            default:
                return walk_refused(c, false, op, pos);
            }
        }
        if (rc)
            return rc;
    }
}

// Runs a whole scan, by index or as a stream, then settles the result in a fixed order: bitmap
// cleanup, reader errors, an unfinished erase, corrupt headers, power cut. Log end (-2) counts as
// success.
int zmt_scan_log(zmt_scan_ctx *c, zmt_nv_addr start, zmt_nv_addr end, u8 index_allowed) {
    zmt_logf *f = c->reader;
    zmt_log *log = f->log;
    zmt_vbm_scan_init(c);
    int rc;
    if (index_allowed && log->info.fast_rescan == 1 && !log->info.persistent_trim) {
        f->error_count = 0;
        // The index scan takes only the LEB of the start address; the offset matters to the stream
        // walk alone.
        rc = zmt_scan_by_index(c, nv_leb(start), end, 0);
    } else {
        rc = zmt_log_file_begin(f, 1, start, ZMT_LOGF_FORWARD);
        if (rc) {
            kzmt_print(KZMT_ERR "%s: zmt_log_file_begin failed with result %d\n", dev(log), rc);
            // A positive result or -2 means there is nothing to walk, which is a successful scan
            // of an empty range.
            if (rc > 0 || rc == -2)
                rc = 0;
        } else {
            rc = zmt_scan_log_stream(c, end);
        }
    }
    // Runs after a failed scan too, so the loaded LEB is let go in every case; its own error is
    // reported only when the scan had none.
    int cleared = zmt_vbm_scan_clear_leb(c);
    if (rc == 0 || rc == -2)
        rc = cleared ? cleared : rc;
    // Errors the reader counted along the way fail the scan even if the walk reached the end.
    if (f->error_count)
        rc = -EINVAL;
    else if (rc == -2)
        rc = 0;
    // A reclaim's erase whose note was torn with its page, or cut off
    // before the note was written (the header tag of the LEB opened for
    // it names the LEB): nothing finished it, but the reclaim had given
    // up the LEB's data, so it is erased here.
    const u16 cand = c->erase_candidate;
    // Erasing destroys data, so it is done only after a scan without errors and only if the LEB is
    // still marked corrupt. The range test comes first because it guards the table index.
    if (rc == 0 && cand < log->chan_lebs && log->lebs[cand].functional_state.state == ZMT_LEB_FUNC_CORRUPT)
        zmt_scan_finish_erase(log, cand);
    if (log->info.corrupt_headers)
        rc = -EINVAL;
    // The reader's last opcode tells how the log ended; the flag is set only when the scan itself
    // succeeded.
    if (rc == 0 && f->last_opcode == 0xF3) {
        __atomic_or_fetch(&log->flags, ZMT_LOG_FLAG_POWER_CUT, __ATOMIC_SEQ_CST);
        kzmt_print(KZMT_INFO "%s: Powercut detected\n", dev(log));
    }
    if (rc)
        kzmt_print(KZMT_INFO "%s: scan log failed with error %d\n", dev(log), rc);
    return rc;
}
