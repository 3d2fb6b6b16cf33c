// The attach's recovery of a log: the clean road through the metadata
// checkpoint and the two-pass rebuild.
#include "store/scan/zmt_log_scan.h"

#include <errno.h>

#include "kzmt_config.h"
#include "kzmt_log.h"
#include "kzmt_mem.h"
#include "channel/zmt_channel.h"
#include "store/format/zmt_format.h"
#include "store/log/zmt_eb_header.h"
#include "store/log/zmt_log.h"
#include "store/log/zmt_log_init.h"
#include "store/log/zmt_log_leb.h"
#include "store/log/zmt_log_pool.h"
#include "store/log/zmt_log_state.h"
#include "store/log/zmt_logf.h"
#include "store/meta/zmt_leb_record.h"
#include "store/meta/zmt_mblk.h"
#include "store/meta/zmt_mdtree.h"
#include "store/meta/zmt_vbm.h"
#include "store/meta/zmt_vbm_rec.h"
#include "store/scan/zmt_rmap.h"
#include "store/scan/zmt_rsort.h"
#include "store/scan/zmt_scan.h"
#include "store/scan/zmt_scan_prescan.h"

namespace {

constexpr u32 kPacketHeader = 8;
constexpr zmt_nv_addr kOpenEnd = (zmt_nv_addr)ZMT_NO_LEB << 32;

u16 nv_leb(zmt_nv_addr a) { return (u16)(a >> 32); }
zmt_nv_addr nv_at(u16 leb, u32 offset) { return (zmt_nv_addr)offset | ((zmt_nv_addr)leb << 32); }
u32 H_of(zmt_log *log) { return log->channel->eb_layout.leading_bytes; }

const char *name_of(zmt_log_attach *d) { return d->name ? d->name : zmt_log_device_name(d->log); }
const char *name_of(zmt_scan_ctx *c) { return zmt_log_device_name(c->reader->log); }

u16 get16(const u8 *p) {
    u16 v;
    kzmt_memcpy(&v, p, sizeof v);
    return v;
}
u32 get32(const u8 *p) {
    u32 v;
    kzmt_memcpy(&v, p, sizeof v);
    return v;
}
u64 get64(const u8 *p) {
    u64 v;
    kzmt_memcpy(&v, p, sizeof v);
    return v;
}

// An unfinished checkpoint ends the log: its metadata must not be replayed.
bool checkpoint_opcode(u8 op) { return op == ZMT_OP_MD_HEADER || op == ZMT_OP_MD_BLOCK || op == ZMT_OP_SHUTDOWN; }

// The end of an LEB as an append point: its data capacity.
int append_point_at_end(zmt_log_attach *d, u16 leb) {
    zmt_log *log = d->log;
    u32 cap = zmt_leb_capacity(log->channel, leb);
    kzmt_print(KZMT_INFO "%s: setting recovered append point %d+%d\n", name_of(d), (int)leb, (int)cap);
    return zmt_log_set_recovered_append_point(log, nv_at(leb, cap));
}

// The scan's own page for the bitmap records' recovery.
struct scratch_page {
    u8 *p = nullptr;
    u32 bytes = 0;
    bool owned = false;
    int get(zmt_log *log) {
        if (log->scratch && log->scratch_bytes) {
            p = log->scratch;
            bytes = log->scratch_bytes;
            return 0;
        }
        bytes = log->channel->geom.page_size;
        p = (u8 *)kzmt_vmalloc(bytes);
        owned = p != nullptr;
        return p ? 0 : -ENOMEM;
    }
    ~scratch_page() {
        if (owned)
            kzmt_vfree(p, bytes);
    }
};

// The last packet of an LEB that the bitmap holds live, or ~0u for none.
u32 last_live_packet(zmt_log *log, u16 leb) {
    const u32 packets = log->packets_per_leb;
    u32 last = ~0u;
    for (u32 p = 0; p < packets;) {
        u32 run = zmt_vbm_next_valid_run(log, leb, &p, packets, packets);
        if (run == 0)
            break;
        p += run;
        last = p - 1;
    }
    return last;
}

// The last packet of each LEB that the forward map points at (~0u for
// none). A run may go on into the next LEB of the chain.
struct map_ends {
    zmt_log *log;
    u32 *last;
    static void note(zmt_log *log, u32 *last, u64 a, u64 n) {
        const u32 per = log->packets_per_leb;
        while (n) {
            const u32 leb = zmt_log_addr_leb(log, a), p = zmt_log_addr_packet(log, a);
            if (leb >= log->chan_lebs)
                return;
            const u64 k = p < per && n > per - p ? per - p : n;
            const u32 end = (u32)(p + k - 1);
            if (last[leb] == ~0u || end > last[leb])
                last[leb] = end;
            n -= k;
            const u16 next = log->lebs[leb].next;
            if (!n || next >= log->chan_lebs)
                return;
            a = 16 + (u64)log->addr_stride * next;
        }
    }
    static int on_data(u64, u64 count, void *ctx, u64 addr, lrbtree_run *) {
        map_ends *m = static_cast<map_ends *>(ctx);
        if (addr >= 16)
            note(m->log, m->last, addr, count);
        return 0;
    }
};

// The checkpoint holds live packets only where the media holds data: in
// LEBs of the used chain, each written at least to the page of its last
// live packet (the last the forward map or the bitmap holds). An LEB the
// checkpoint holds live packets in that reads erased (its header with
// it), or whose page of its last live packet reads erased, lost
// acknowledged data after the detach. A rebuild cannot tell that from LEBs
// a reclaim erased or a power cut left part written, and would bring back
// older versions of those sectors: the attach refuses. EB notes do not
// count (the LEB records keep the erase counts they give). Pages torn or
// damaged short of erased fail their reads instead. 0, -ENOMEM or -EIO.
// Thread context; walks the forward map and reads one page per LEB.
int checkpoint_media_whole(zmt_log_attach *d) {
    zmt_log *log = d->log;
    zamtrel_channel *ch = log->channel;
    const u32 H = H_of(log), P = ch->eb_layout.packet_stride;
    const u32 first = log->first_leb, end = first + log->leb_count < log->chan_lebs ? first + log->leb_count
                                                                                     : log->chan_lebs;
    const size_t n = log->chan_lebs ? log->chan_lebs : 1;
    u32 *last = (u32 *)kzmt_vmalloc(n * sizeof(u32));
    u8 *held = (u8 *)kzmt_vmalloc(n);
    if (!last || !held) {
        kzmt_vfree(last, n * sizeof(u32));
        kzmt_vfree(held, n);
        return -ENOMEM;
    }
    kzmt_memset(last, 0xFF, n * sizeof(u32));
    map_ends ends = {log, last};
    static const zmt_mdtree_range_ops ops = {map_ends::on_data, zmt_mdtree_skip_empty, nullptr};
    int rc = zmt_mdtree_enumerate(log->mdtree, 0, log->mdtree->lba_limit, &ops, &ends, 0);
    // The live bits of EB notes are taken out while the LEBs are looked at.
    for (u32 m = 0; m < log->chan_lebs; m++) {
        const u64 a = log->lebs[m].eb_note_addr;
        const u32 nl = a != ~0ull && a >= 16 ? zmt_log_addr_leb(log, a) : (u32)ZMT_NO_LEB;
        held[m] = nl < log->chan_lebs && zmt_vbm_test(log, (u16)nl, zmt_log_addr_packet(log, a));
        if (held[m])
            zmt_vbm_set_bit(log, (u16)nl, zmt_log_addr_packet(log, a), 0);
    }
    for (u32 l = first; l < end && rc == 0; l++) {
        const u16 leb = (u16)l;
        const u32 bits = last_live_packet(log, leb);
        if (bits != ~0u && (last[l] == ~0u || bits > last[l]))
            last[l] = bits;
        if (last[l] == ~0u)
            continue;
        const u32 state = log->lebs[leb].functional_state.state;
        if (state == ZMT_LEB_FUNC_ERASED) {
            kzmt_print(KZMT_ERR "%s: EB %u reads erased, but the checkpoint holds live data in it: the EB is "
                                "lost\n",
                       name_of(d), (unsigned)leb);
            rc = -EIO;
            continue;
        }
        if (state != ZMT_LEB_FUNC_CLOSED)
            continue;
        zmt_paddr_rec r{};
        zmt_nv_addr_to_paddr(ch, nv_at(leb, H + (last[l] + 1) * P - 1), &r);
        if (zmt_logf_page_erased(ch, leb, r.page)) {
            kzmt_print(KZMT_ERR "%s: page %u of EB %u reads erased, but the checkpoint holds live data there: the "
                                "EB lost data\n",
                       name_of(d), (unsigned)r.page, (unsigned)leb);
            rc = -EIO;
        }
    }
    for (u32 m = 0; m < log->chan_lebs; m++)
        if (held[m]) {
            const u64 a = log->lebs[m].eb_note_addr;
            zmt_vbm_set_bit(log, (u16)zmt_log_addr_leb(log, a), zmt_log_addr_packet(log, a), 1);
        }
    kzmt_vfree(held, n);
    kzmt_vfree(last, n * sizeof(u32));
    return rc;
}

// Loads the checkpoint named by the shut-down note and sets the append
// point behind it. 0 when the device attached from the checkpoint; a
// negative code for a failed log (the failure ending, or media that lost
// data the checkpoint holds); 1 when the checkpoint cannot be used and the
// log must be rebuilt.
int clean_road(zmt_log_attach *d, zmt_logf *f, const u8 *note, u16 note_leb) {
    zmt_log *log = d->log;
    int rc = zmt_log_load_checkpoint(d, f, note, note_leb);
    if (rc == 0) {
        rc = append_point_at_end(d, note_leb);
        if (rc)
            return rc;
        __atomic_or_fetch(&d->flags, (u32)ZMT_DEVICE_FLAG_FROM_CHECKPOINT, __ATOMIC_SEQ_CST);
        scratch_page s;
        rc = s.get(log);
        if (rc == 0)
            rc = zmt_vbm_create(log);
        if (rc == 0)
            rc = zmt_vbm_recover(log, 1, s.p, s.bytes);
        if (rc == 0 && (rc = checkpoint_media_whole(d)) != 0) {
            __atomic_and_fetch(&d->flags, ~(u32)ZMT_DEVICE_FLAG_FROM_CHECKPOINT, __ATOMIC_SEQ_CST);
            return rc;
        }
        if (rc == 0)
            return 0;
        __atomic_and_fetch(&d->flags, ~(u32)ZMT_DEVICE_FLAG_FROM_CHECKPOINT, __ATOMIC_SEQ_CST);
    }
    // The bitmap's pages are metadata blocks: it goes before they do.
    zmt_vbm_destroy(log);
    zmt_mblk_drop_all(log);
    return 1;
}

const char *const kForcedBanner[] = {
    "***************************************************",
    "*** user requested a forced re-scan of log.     ***",
    "*** this may take several minutes.              ***",
    "***************************************************",
    nullptr,
};
const char *const kUncleanBanner[] = {
    "***************************************************",
    "*** unclean shutdown detected, re-scanning log. ***",
    "*** this may take several minutes.              ***",
    "***************************************************",
    nullptr,
};
const char *const kPossiblyUncleanBanner[] = {
    "************************************************************",
    "*** possible unclean shutdown detected, re-scanning log. ***",
    "*** this may take several minutes.                       ***",
    "************************************************************",
    nullptr,
};

bool tree_empty(const zmt_mdtree *m, u32 k) { return !m->sub[k].tree || lrbtree_mapped_sectors(m->sub[k].tree) == 0; }

// The collector of data runs for pass 2: the reverse map, the reverse sort
// or none (runs straight into the forward map).
void choose_collector(zmt_log_attach *d, u8 last_op) {
    zmt_log *log = d->log;
    zmt_mdtree *m = log->mdtree;
    const u64 E = m->capacity + 2;
    const bool fresh = last_op == ZMT_OP_FORMAT_NOTE;
    const bool two_empty = m->count == 2 && tree_empty(m, 0);
    log->scan_collector = ZMT_SCAN_COLLECTOR_NONE;
    if (two_empty && (E * 4 >> 20) + 1 < (u64)rmap_memory_limit_MiB && !fresh && !log->info.sparse_format &&
        log->last_addr < 0xFFFFFFFFull) {
        // A map that cannot be had leaves the pass without a collector.
        if (zmt_rmap_create(&log->scan_rmap, E, log) == 0)
            log->scan_collector = ZMT_SCAN_COLLECTOR_RMAP;
        return;
    }
    const bool three_empty = m->count == 3 && tree_empty(m, 0) && tree_empty(m, 1);
    const u64 L = ((u64)rsort_memory_limit_MiB << 20) / 32;
    const u64 need = E < 0xA00000 ? E : 0xA00000;
    if ((two_empty || three_empty) && L >= need && !fresh && log->last_addr < 0xFFFFFFFFFFull) {
        int rc = zmt_rsort_create(&log->scan_rsort, L, log, 0, log->oldest_leb, log->used_count);
        if (rc)
            kzmt_print(KZMT_INFO "Failed to setup rsort %d\n", rc);
        else
            log->scan_collector = ZMT_SCAN_COLLECTOR_RSORT;
    }
}

}  // namespace

const zmt_scan_ops zmt_md_scan_ops = {
    zmt_md_cb_trim_note, zmt_md_cb_checkpoint_note, zmt_md_cb_data, nullptr, zmt_md_cb_version,
    zmt_md_cb_mblk,      nullptr,                   nullptr,        nullptr,
};

int zmt_md_cb_mblk(zmt_scan_ctx *c, const u8 *header) {
    zmt_logf *f = c->reader;
    zmt_log *log = f->log;
    u64 key = zmt_packet_header_get(header).lba;
    zmt_mblk *b = nullptr;
    int rc = zmt_mblk_get(&b, log, ZMT_MD_REGION_ANY, key, ZMT_MBLK_FIND_OR_CREATE);
    if (rc) {
        kzmt_print(KZMT_ERR "%s: failed to get appropriate block: %d block: %lu\n", name_of(c), rc,
                   (unsigned long)key);
        return rc;
    }
    rc = zmt_logf_advance(f, kPacketHeader);
    if (rc == 0) {
        void *page = zmt_mblk_data_get(b);
        rc = zmt_logf_copy_out(f, page, ZMT_MBLK_PAGE);
        zmt_mblk_data_put(log, b, &page);
    }
    if (rc == 0) {
        zmt_mblk_set_dirty(b);
        rc = zmt_logf_advance(f, ZMT_MBLK_PAGE);
    }
    zmt_mblk_put(log, b);
    return rc;
}

int zmt_md_cb_version(zmt_scan_ctx *c, const u8 *record, zmt_nv_addr) {
    u32 v = get32(record + ZMT_MD_HEADER_VERSION_AT);
    if (v == ZMT_METADATA_VERSION)
        return 0;
    kzmt_print(KZMT_INFO "%s: Unable to use metadata version %x, %x. Rebuilding.\n", name_of(c), v,
               (unsigned)ZMT_METADATA_VERSION);
    return -EINVAL;
}

int zmt_md_cb_trim_note(zmt_scan_ctx *c, const u8 *, zmt_nv_addr) {
    kzmt_print(KZMT_INFO "%s: found trim note in metadata\n", name_of(c));
    return -EINVAL;
}

int zmt_md_cb_checkpoint_note(zmt_scan_ctx *c, const u8 *, zmt_nv_addr) {
    kzmt_print(KZMT_INFO "%s: found checkpoint note in metadata log\n", name_of(c));
    return -EINVAL;
}

int zmt_md_cb_data(zmt_scan_ctx *c, const u8 *) {
    kzmt_print(KZMT_INFO "%s: found data packet in metadata log\n", name_of(c));
    return -EINVAL;
}

int zmt_log_check_md_sequence(zmt_log *log, u16 start, u16 end, u64 expected) {
    if (start >= log->chan_lebs) {
        kzmt_print(KZMT_INFO "Invalid start eb: %d\n", (int)start);
        return -EINVAL;
    }
    u16 cur = start;
    u64 want = expected;
    // The chain holds each LEB once: a longer walk is a broken chain.
    for (u32 steps = 0; steps <= log->chan_lebs; steps++) {
        u64 seq = log->lebs[cur].sequence;
        if (seq != want) {
            kzmt_print(KZMT_INFO "Metadata sequence mismatch: eb: %d %lu != %lu start: %d end: %d\n", (int)cur,
                       (unsigned long)seq, (unsigned long)want, (int)start, (int)end);
            return -EAGAIN;
        }
        if (cur == end)
            return 0;
        u16 next = log->lebs[cur].next;
        if (next == ZMT_NO_LEB)
            return 0;
        if (next >= log->chan_lebs)
            return -EINVAL;
        want = seq + 64;
        cur = next;
    }
    return -EINVAL;
}

int zmt_log_load_checkpoint(zmt_log_attach *d, zmt_logf *f, const u8 *note, u16 end_leb) {
    zmt_log *log = d->log;
    zamtrel_channel *ch = log->channel;
    const u16 first = get16(note + ZMT_SHUTDOWN_FIRST_LEB_AT);
    int rc = zmt_log_check_md_sequence(log, first, end_leb, get64(note + ZMT_SHUTDOWN_SEQUENCE_AT));
    if (rc)
        return rc;
    if (!zmt_transition_state(&ch->client_state, ZMT_CLIENT_SCANNING_METADATA, 1, ZMT_CLIENT_ATTACHING))
        return -EINVAL;
    zmt_scan_ctx sc{};
    rc = zmt_scan_ctx_init(&sc, f, &zmt_md_scan_ops);
    if (rc)
        return rc;
    zmt_transition_state(&log->state, ZMT_LOG_SCANNING, 0);
    kzmt_print(KZMT_INFO "%s: Found metadata in EBs %d-%d, loading...\n", name_of(d), (int)first, (int)end_leb);
    rc = zmt_scan_log(&sc, nv_at(first, H_of(log)), kOpenEnd, 0);
    zmt_scan_ctx_destroy(&sc);
    if (rc) {
        kzmt_print(KZMT_INFO "%s: Metadata scan log returned error %d\n", name_of(d), rc);
        return rc;
    }
    rc = zmt_mdtree_attach(log->mdtree);
    if (rc == 0)
        rc = zmt_leb_records_prepare(&log->md_layout);
    if (rc == 0)
        rc = zmt_leb_records_load(&log->md_layout);
    // A missing record block is as fatal to the checkpoint as a bad one.
    return rc > 0 ? -ENOENT : rc;
}

int zmt_log_scan(zmt_log_attach *d, u32 flags) {
    zmt_log *log = d->log;
    zamtrel_channel *ch = log->channel;
    const char *name = name_of(d);
    zmt_scan_ctx sc{};
    bool have_ctx = false;
    int rc = 0;
    zmt_logf *f = (zmt_logf *)kzmt_malloc(sizeof(zmt_logf));
    u8 *note = (u8 *)kzmt_malloc(ZMT_SHUTDOWN_NOTE_BYTES);
    if (!f || !note || zmt_logf_init(f, log) != 0) {
        kzmt_free(note, ZMT_SHUTDOWN_NOTE_BYTES);
        kzmt_free(f, sizeof(zmt_logf));
        return -ENOMEM;
    }
    kzmt_memset(note, 0, ZMT_SHUTDOWN_NOTE_BYTES);

    zmt_nv_addr tail_pos = 0;
    u8 last_op = 0;
    u32 tail = ZMT_TAIL_NOTHING;
    const int tail_rc = zmt_logf_tail_state(f, &tail_pos, note, &last_op, &tail);
    // The walk ends at the end of the log: -2 is its normal end.
    const bool tail_ok = tail_rc == 0 || tail_rc == -2;
    if (!tail_ok)
        last_op = 0;

    if (!(flags & ZMT_ATTACH_FORCE_RESCAN) && tail_ok && tail == ZMT_TAIL_SHUTDOWN &&
        log->info.corrupt_headers == 0) {
        rc = clean_road(d, f, note, nv_leb(tail_pos));
        if (rc <= 0)
            goto out;
        rc = 0;
    }
    {
        const bool fresh = last_op == ZMT_OP_FORMAT_NOTE;
        if (!fresh && (flags & ZMT_ATTACH_CLEAN_ONLY)) {
            rc = -EAGAIN;
            goto out;
        }
        if (d->cache_format && (flags & ZMT_ATTACH_REFUSE_CACHE)) {
            kzmt_print(KZMT_INFO "%s: Auto attach is disabled for cache formatted devices (auto_attach_cache = 0). "
                                 "Rebinding will be necessary to reestablish this cache instance.\n",
                       name);
            rc = -EAGAIN;
            goto out;
        }
        if (!zmt_transition_state(&ch->client_state, ZMT_CLIENT_SCANNING_DATA, 2, ZMT_CLIENT_SCANNING_METADATA,
                                  ZMT_CLIENT_ATTACHING)) {
            rc = -EINVAL;
            goto out;
        }

        zmt_nv_addr end = kOpenEnd;
        if (!tail_ok || checkpoint_opcode(last_op)) {
            kzmt_print(KZMT_INFO "%s: scanning log for metadata checkpoint starting at %u.\n", name,
                       (unsigned)log->append_leb);
            if (zmt_logf_find_checkpoint(f, log->append_leb, &end) != 0) {
                kzmt_print(KZMT_ERR "%s: Cannot locate metadata checkpoint. Unable to attach.\n", name);
                rc = -EIO;
                goto out;
            }
        }

        if (!fresh)
            zmt_print_lines(name, (flags & ZMT_ATTACH_FORCE_RESCAN) ? kForcedBanner : kUncleanBanner);
        else if (log->info.corrupt_headers)
            zmt_print_lines(name, kPossiblyUncleanBanner);

        rc = zmt_mdtree_format(log->mdtree);
        if (rc)
            goto out;
        zmt_leb_records_reset(&log->md_layout);
        const zmt_nv_addr start = nv_at(log->oldest_leb, H_of(log));
        zmt_transition_state(&log->state, ZMT_LOG_SCANNING, 0);
        rc = zmt_scan_ctx_init(&sc, f, &zmt_scan_pass1_ops);
        if (rc)
            goto out;
        have_ctx = true;

        if (log->info.atomic_writes &&
            (tail == ZMT_TAIL_DATA || ((flags & ZMT_ATTACH_FORCE_RESCAN) && tail != ZMT_TAIL_SHUTDOWN))) {
            rc = zmt_scan_atomic_tail(log, f, tail_pos);
            if (rc)
                goto out;
        }

        rc = zmt_vbm_create(log);
        if (rc) {
            kzmt_print(KZMT_INFO "%s: Unable to init structure (vb, %d)\n", name, rc);
            goto out;
        }
        rc = zmt_scan_prescan(&sc, start, end);
        if (rc) {
            kzmt_print(KZMT_INFO "%s: Unable to rebuild metadata (ps, %d)\n", name, rc);
            goto out;
        }
        zmt_log_unknown_erase_counts(log, log->first_leb, (u16)(log->first_leb + log->leb_count));
        sc.ops = &zmt_scan_pass2_ops;

        choose_collector(d, last_op);
        // The prescan may have taken an interrupted erase's LEB, often the
        // oldest, off the chain: pass 2 starts at the oldest LEB left.
        rc = zmt_scan_log(&sc, nv_at(log->oldest_leb, H_of(log)), end, 1);
        // The collectors go in every case; a pass that failed keeps its result.
        int flushed = zmt_scan_flush_sort(log);
        if (rc == 0)
            rc = flushed;
        zmt_leb_info_fill_erase_counts(ch);
        if (rc < 0)
            goto out;
        rc = 0;

        const u16 ap = log->append_leb;
        const u32 cap = zmt_leb_capacity(ch, ap);
        rc = zmt_log_set_recovered_append_point(log, nv_at(ap, cap));
        if (rc)
            goto out;
        kzmt_print(KZMT_INFO "%s: Successfully reattached after %s.  (AP: %d+%d)\n", name,
                   fresh ? "fresh format" : "unclean shutdown", (int)ap, (int)cap);
    }
out:
    if (rc)
        kzmt_print(KZMT_ERR "%s: Unable to recover drive data\n", name);
    if (have_ctx)
        zmt_scan_ctx_destroy(&sc);
    zmt_logf_destroy(f);
    kzmt_free(note, ZMT_SHUTDOWN_NOTE_BYTES);
    kzmt_free(f, sizeof(zmt_logf));
    return rc;
}
