// The rebuild's first pass: the erase candidate, the pass-1 walk and its
// callbacks, and the erase counts a rebuild must learn again.
#include "store/scan/zmt_scan_prescan.h"

#include <errno.h>

#include "kzmt_log.h"
#include "kzmt_mem.h"
#include "channel/zmt_channel.h"
#include "channel/zmt_leb_info.h"
#include "channel/zmt_req_engine.h"
#include "store/log/zmt_atomic_note.h"
#include "store/log/zmt_eb_header.h"
#include "store/log/zmt_eb_note.h"
#include "store/log/zmt_log.h"
#include "store/log/zmt_log_pool.h"
#include "store/log/zmt_log_relink.h"
#include "store/log/zmt_logf.h"
#include "store/meta/zmt_vbm_rec.h"
#include "store/scan/zmt_eb_scan.h"
#include "store/scan/zmt_scan.h"

// Settles which LEB had an erase cut short, then, if the log keeps persistent trims or atomic
// writes and allows a fast rescan, walks the log by its index with this table and recovers the VBM
// records. The candidate comes first because taking it out of the chain can move the walk's start.
// The callbacks feed discard notes and bitmap packets to the atomic-note and data code. The tail
// scan is a separate entry that walks backward for an unfinished atomic write and discards it
// through the same apply call as the callback. Both paths work on the shared log state: LEB
// states, the corrupt header count and the scratch page.
const zmt_scan_ops zmt_scan_pass1_ops = {
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, zmt_scan_cb_discard_note, zmt_scan_cb_bitmap_packet,
    nullptr,
};

namespace {

const char *dev(zmt_log *log) { return zmt_log_device_name(log); }
// The LEB sits above bit 31 and the byte offset below it: 0x500001000 gives LEB 5 here and offset
// 4096 from nv_off.
u16 nv_leb(zmt_nv_addr a) { return (u16)(a >> 32); }
u32 nv_off(zmt_nv_addr a) { return (u32)a; }

// A buffer of at least n bytes: the log's scratch page when it is big
// enough, else one of our own.
struct scratch_buf {
    u8 *p = nullptr;
    // Nonzero only for memory allocated here, so the destructor leaves the log's scratch page
    // alone.
    size_t own = 0;
    int get(zmt_log *log, size_t n) {
        // Two of these alive at once could share the scratch page; the callers here let one go out
        // of scope before the next is filled.
        if (log->scratch && log->scratch_bytes >= n) {
            p = log->scratch;
            return 0;
        }
        p = (u8 *)kzmt_vmalloc(n);
        own = p ? n : 0;
        return p ? 0 : -ENOMEM;
    }
    ~scratch_buf() {
        if (own)
            kzmt_vfree(p, own);
    }
};

// The LEB whose erase may have been cut short: the header tag of the append
// LEB's EB header, then the erase notes of the end LEB (the last decides).
int erase_candidate(zmt_scan_ctx *c, u16 end_leb, u16 *cand) {
    zmt_logf *f = c->reader;
    zmt_log *log = f->log;
    zamtrel_channel *ch = log->channel;
    *cand = ZMT_NO_LEB;
    u16 append = log->append_leb;
    // Without a usable append LEB the result is no candidate, and the notes of the end LEB are not
    // searched either.
    if (append == ZMT_NO_LEB || append >= log->chan_lebs)
        return 0;
    scratch_buf buf;
    u32 area = zmt_eb_header_read_bytes(ch);
    if (buf.get(log, area))
        return -ENOMEM;
    zmt_eb_header *h = nullptr;
    int rc = zmt_read_eb_header_area(ch, buf.p, append, &h, 0);
    // A positive result is logged and the search goes on to the notes with no candidate from the
    // header; a negative one ends the scan.
    if (rc) {
        kzmt_print(KZMT_ERR "%s: unable to read last EB opener during scan initialization (%d)\n", dev(log), rc);
        if (rc < 0)
            return rc;
    } else if (h->opcode == ZMT_OP_EB_OPENER && h->header_tag != ZMT_EB_HEADER_NO_TAG) {
        if (h->header_tag < log->chan_lebs)
            *cand = (u16)h->header_tag;
        else
            kzmt_print(KZMT_ERR "%s: header tag %u of EB %d names no EB of the channel; ignored\n", dev(log),
                       (unsigned)h->header_tag, (int)append);
    }
    u16 leb = end_leb == ZMT_NO_LEB ? append : end_leb;
    if (leb >= log->chan_lebs)
        return 0;
    u32 H = ch->eb_layout.leading_bytes;
    if (zmt_log_file_begin_stop(f, zmt_nv_pack(leb, H, 0), 0))
        return 0;  // nothing readable in the LEB: no notes
    for (;;) {
        u8 op = 0;
        zmt_nv_addr pos = 0;
        // A failed lookup counts as the end of the notes, as does an entry in another LEB: the
        // candidate found so far stands.
        if (zmt_log_get_next_entry(f, &op, &pos) || nv_leb(pos) != leb)
            break;
        if (zmt_entry_kind_of(op) == ZMT_ENTRY_SYSTEM) {
            u8 note[ZMT_NOTE_BYTES];
            u64 lba = zmt_logf_read_lba(f);
            if (lba >= ZMT_SYS_LBA_ERASE_NOTE && lba < ZMT_SYS_LBA_TRIM_NOTE &&
                zmt_logf_copy_out(f, note, sizeof note) == 0) {
                u16 named;
                const char *why = nullptr;
                // A note without masks clears the candidate, even one taken from the header tag.
                // With tag 12, then a note with masks naming 30, then one without masks, the
                // result is none. A note that does not parse leaves the candidate as it was.
                if (zmt_erase_note_parse(note, sizeof note, log->chan_lebs, &named, &why) == 0)
                    *cand = reinterpret_cast<const zmt_erase_note *>(note)->with_masks ? named : (u16)ZMT_NO_LEB;
                else
                    kzmt_print(KZMT_ERR "%s: erase note at %d+%d skipped: %s\n", dev(log), (int)nv_leb(pos),
                               (int)nv_off(pos), why);
            }
        }
        rc = zmt_logf_skip_entry(f, op);
        // -2 is the reader's end of the log and ends the search normally; other failures become
        // -EIO after the position is logged.
        if (rc == -2)
            break;
        if (rc) {
            zmt_nv_addr at = zmt_logf_position(f);
            kzmt_print(KZMT_ERR "%s: failed to advance offset: opcode: %d addr: %d+%d logf addr: %d+%d\n", dev(log),
                       (int)op, (int)nv_leb(pos), (int)nv_off(pos), (int)nv_leb(at), (int)nv_off(at));
            return -EIO;
        }
    }
    return 0;
}

int too_many_corrupt(zmt_log *log) {
    kzmt_print(KZMT_ERR "%s: too many corrupt ebs\n", dev(log));
    return -EIO;
}

int prescan(zmt_scan_ctx *c, zmt_nv_addr start, zmt_nv_addr end) {
    zmt_logf *f = c->reader;
    zmt_log *log = f->log;
    u16 cand;
    int rc = erase_candidate(c, nv_leb(end), &cand);
    if (rc)
        return rc;
    if (cand != ZMT_NO_LEB) {
        zmt_state_object *st = &log->lebs[cand].functional_state;
        u32 s = st->state;
        // A retired LEB is left as it is and is not recorded as the erase candidate.
        if (s != ZMT_LEB_FUNC_RETIRED) {
            // A closed LEB is still linked, so it leaves the VBM and log chains before its state
            // changes and before the walk could reach it.
            if (s == ZMT_LEB_FUNC_CLOSED) {
                zmt_vbm_leb_unlink(log, cand, 0);
                rc = zmt_log_unlink_leb(log, cand);
                if (rc)
                    return rc;
                // The walk starts at the oldest LEB still in the chain.
                if (nv_leb(start) == cand)
                    start = log->oldest_leb == ZMT_NO_LEB ? zmt_nv_pack(ZMT_NO_LEB, 0, 0)
                                                          : zmt_nv_pack(log->oldest_leb, nv_off(start), 0);
            }
            // An LEB already marked corrupt is not counted again. Otherwise a count of 0 becomes 1
            // and the scan goes on, while a count of 1 becomes 2 and the attach fails.
            if (s != ZMT_LEB_FUNC_CORRUPT) {
                if (++log->info.corrupt_headers >= 2)
                    return too_many_corrupt(log);
                zmt_transition_state(st, ZMT_LEB_FUNC_CORRUPT, 0);
            }
            c->erase_candidate = cand;
        }
    } else if (log->info.corrupt_headers) {
        // A corrupt header with no interrupted erase to account for it is refused.
        return too_many_corrupt(log);
    }
    if (!log->info.persistent_trim && !log->info.atomic_writes)
        return 0;
    if (log->info.fast_rescan) {
        // Unlinking the candidate may have emptied the chain; there is then nothing to walk and
        // the VBM recovery is skipped too.
        if (nv_leb(start) == ZMT_NO_LEB)
            return 0;
        // Cleared so that the check after the walk sees this walk's errors alone; a walk that
        // returns 0 but counted errors fails with -EINVAL.
        f->error_count = 0;
        rc = zmt_scan_by_index(c, nv_leb(start), end, 0);
        if (rc == -2)
            rc = 0;
        if (rc == 0 && f->error_count)
            rc = -EINVAL;
        if (rc)
            return rc;
        // Room for one whole VBM record.
        scratch_buf buf;
        u32 per = log->md_layout.vbm_lbas_per_leb;
        // With 9 LBAs per LEB and 4096-byte sectors this is 8 * 4096 = 32768 bytes. The test on
        // per keeps 0 from wrapping, and the product is formed in 64 bits.
        u64 need = per > 1 ? (u64)(per - 1) * log->sector_size : 0;
        // A scratch page larger than the need is handed over whole; a smaller one makes buf
        // allocate n bytes.
        u32 n = log->scratch_bytes > need ? log->scratch_bytes : (u32)need;
        if (n == 0)
            n = 4096;
        if (buf.get(log, n))
            return -ENOMEM;
        return zmt_vbm_recover(log, 0, buf.p, n);
    }
    // Without fast rescan the missing features are reported and the attach carries on.
    if (log->info.atomic_writes)
        kzmt_print(KZMT_INFO "%s: Drive does not support atomic writes\n", dev(log));
    if (log->info.persistent_trim)
        kzmt_print(KZMT_INFO "%s: Drive does not support persistent trim\n", dev(log));
    return 0;
}

}  // namespace

// Covers first_leb up to but not including end_leb, cut to the LEBs both tables hold.
void zmt_log_unknown_erase_counts(zmt_log *log, u16 first_leb, u16 end_leb) {
    zamtrel_channel *ch = log->channel;
    if (!ch || !ch->leb_info || !log->lebs)
        return;
    u32 end = end_leb < log->chan_lebs ? end_leb : log->chan_lebs;
    if (end > ch->leb_info_count)
        end = ch->leb_info_count;
    for (u32 l = first_leb; l < end; l++) {
        u32 s = log->lebs[l].functional_state.state;
        // All ones stands for an unknown count. The pass-2 note callbacks overwrite it for erased
        // LEBs from EB notes and for corrupt ones from erase notes; LEBs in other states keep
        // their count.
        if (s == ZMT_LEB_FUNC_ERASED || s == ZMT_LEB_FUNC_CORRUPT)
            ch->leb_info[l].erase_count = 0xFFFFFFFFu;
    }
}

int zmt_scan_prescan(zmt_scan_ctx *c, zmt_nv_addr start, zmt_nv_addr end) {
    int rc = prescan(c, start, end);
    if (rc)
        kzmt_print(KZMT_ERR "%s: pre-scan log failed with error %d\n", dev(c->reader->log), rc);
    return rc;
}

int zmt_scan_cb_discard_note(zmt_scan_ctx *c, const u8 *note, zmt_nv_addr pos) {
    zmt_log *log = c->reader->log;
    if (!log->info.atomic_writes)
        return 0;
    (void)pos;
    return zmt_atomic_discard_note_apply(log, note);
}

int zmt_scan_cb_bitmap_packet(zmt_scan_ctx *c, const u8 *header) {
    // With persistent trim the packet takes the same path as data; otherwise the run is worked out
    // on the reader and its length dropped.
    if (c->reader->log->info.persistent_trim)
        return zmt_scan_cb_data(c, header);
    u32 n = 0;
    return zmt_scan_packet_run(c->reader, &n, header);
}

namespace {

// The second test relies on the metadata opcodes being numbered without a gap from the header to
// the shutdown entry.
bool is_md_entry(u8 op) { return op == ZMT_OP_CHECKPOINT || (op >= ZMT_OP_MD_HEADER && op <= ZMT_OP_SHUTDOWN); }

// An earlier LEB the backward walk may enter: its first entry is no
// checkpoint entry and no discard note. 1 enter, 0 stop, or the read's
// failure.
int may_enter(zmt_log *log, u16 leb) {
    zamtrel_channel *ch = log->channel;
    u8 h[8];
    int rc = zmt_read_raw_sync(ch, zmt_nv_pack(leb, ch->eb_layout.leading_bytes, 0), h, sizeof h, 0);
    if (rc)
        return rc;
    zmt_packet_header ph = zmt_packet_header_get(h);
    if (is_md_entry(ph.opcode))
        return 0;
    if (zmt_entry_kind_of(ph.opcode) == ZMT_ENTRY_SYSTEM && ph.lba >= ZMT_SYS_LBA_DISCARD_NOTE &&
        ph.lba < ZMT_SYS_LBA_DISCARD_NOTE + ZMT_SYS_LBA_NOTE_SPAN)
        return 0;
    return 1;
}

// Walks back from the end of the tail LEB's packet area: *newest and
// *oldest the packets of the unfinished write (LEB 0xFFFF: none).
int tail_walk(zmt_log *log, zmt_logf *f, u16 leb, zmt_nv_addr *newest, zmt_nv_addr *oldest) {
    zamtrel_channel *ch = log->channel;
    // A stride of 0 is replaced by 1 because the start position below divides by it.
    u32 H = ch->eb_layout.leading_bytes, P = ch->eb_layout.packet_stride ? ch->eb_layout.packet_stride : 1;
    *newest = *oldest = zmt_nv_pack(ZMT_NO_LEB, 0, 0);
    u32 end = zmt_leb_packet_end(ch, leb);
    if (end < H + P)
        return 0;
    // Start of the last whole packet. With H 100, P 50 and end 275, 175 / 50 * 50 is 150, so the
    // walk starts at 200 and the 25 bytes left over are ignored.
    zmt_nv_addr last = zmt_nv_pack(leb, H + (end - H) / P * P - P, 0);
    int rc = zmt_log_file_begin(f, 1, last, ZMT_LOGF_BACKWARD);
    if (rc) {
        kzmt_print(KZMT_ERR "%s: zmt_log_file_begin failed with result %d\n", dev(log), rc);
        // -2 or a positive result means there is nothing to walk, which is reported as success
        // with no unfinished write.
        return rc == -2 || rc > 0 ? 0 : rc;
    }
    u16 at_leb = leb;
    for (;;) {
        zmt_nv_addr pos = zmt_logf_position(f);
        // The check runs once per LEB entered; the tail LEB itself is not checked. A stop here
        // keeps the range found so far.
        if (nv_leb(pos) != at_leb) {
            at_leb = nv_leb(pos);
            rc = may_enter(log, at_leb);
            if (rc <= 0) {
                if (rc)
                    kzmt_print(KZMT_ERR "%s: error %d in reading packet stream.\n", dev(log), rc);
                return rc;
            }
        }
        u8 h[8];
        rc = zmt_logf_copy_out(f, h, sizeof h);
        if (rc) {
            kzmt_print(KZMT_ERR "%s: error %d in copying packet.\n", dev(log), rc);
            return rc;
        }
        zmt_packet_header ph = zmt_packet_header_get(h);
        zmt_entry_kind k = zmt_entry_kind_of(ph.opcode);
        if (k == ZMT_ENTRY_DATA || k == ZMT_ENTRY_SYSTEM) {
            // Going backward, the first flagged packet is the newest and each later one moves the
            // oldest further back. A data or system packet without the flag ends the walk, so a
            // tail whose last such packet is unflagged yields none. Index list packets are the
            // exception: they may lie between the packets of a write and are stepped over.
            if (ph.opcode & ZMT_OP_ATOMIC_MORE) {
                if (nv_leb(*newest) == ZMT_NO_LEB)
                    *newest = pos;
                *oldest = pos;
            } else if (!(k == ZMT_ENTRY_SYSTEM && ph.lba >= ZMT_SYS_LBA_INDEX &&
                         ph.lba < ZMT_SYS_LBA_INDEX_END)) {
                return 0;
            }
        } else if (is_md_entry(ph.opcode)) {
            return 0;
        }
        // The step is one packet, not one entry, so each packet's own flag is examined; -2 means
        // the log's beginning was reached.
        rc = zmt_logf_advance(f, P);
        if (rc == -2)
            return 0;
        if (rc) {
            kzmt_print(KZMT_ERR "%s: error %d in reading packet stream.\n", dev(log), rc);
            return rc;
        }
    }
}

}  // namespace

int zmt_scan_atomic_tail(zmt_log *log, zmt_logf *reader, zmt_nv_addr tail_pos) {
    // Just the LEB of tail_pos counts, since the walk starts at the end of its packet area. An LEB
    // out of range means no tail and returns 0.
    u16 leb = nv_leb(tail_pos);
    int rc = 0;
    if (leb < log->chan_lebs) {
        zmt_nv_addr newest, oldest;
        rc = tail_walk(log, reader, leb, &newest, &oldest);
        if (rc == 0 && nv_leb(newest) != ZMT_NO_LEB) {
            // Apply reads the note from log->discard_note, so it runs only after the build has
            // succeeded.
            rc = zmt_atomic_discard_note_build(log, oldest, newest);
            if (rc == 0)
                rc = zmt_atomic_discard_note_apply(log, reinterpret_cast<const u8 *>(log->discard_note));
        }
    }
    if (rc)
        kzmt_print(KZMT_ERR "%s: Atomic-write scan failed with error %d. Unable to attach.\n", dev(log), rc);
    return rc;
}
