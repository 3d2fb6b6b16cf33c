// The groomer thread and its erase-block cycle.
#include "datapath/zmt_groomer.h"

#include <errno.h>

#include <zamtrel/zmt_errno.h>

#include "kzmt_errors.h"
#include "kzmt_log.h"
#include "kzmt_mem.h"
#include "kzmt_thread.h"
#include "kzmt_time.h"
#include "channel/zmt_channel.h"
#include "channel/zmt_geometry.h"
#include "channel/zmt_packet_header.h"
#include "channel/zmt_req_engine.h"
#include "channel/zmt_request.h"
#include "channel/zmt_sys_lba.h"
#include "datapath/zmt_device.h"
#include "datapath/zmt_gc.h"
#include "datapath/zmt_inflight.h"
#include "store/log/zmt_atomic_note.h"
#include "store/log/zmt_eb_header.h"
#include "store/log/zmt_eb_note.h"
#include "store/log/zmt_log.h"
#include "store/log/zmt_log_freeze.h"
#include "store/log/zmt_log_note_write.h"
#include "store/log/zmt_log_pool.h"
#include "store/log/zmt_log_reclaim.h"
#include "store/log/zmt_log_req.h"
#include "store/log/zmt_log_state.h"
#include "store/meta/zmt_mblk.h"
#include "store/meta/zmt_mdtree.h"
#include "store/meta/zmt_vbm.h"
#include "store/meta/zmt_vbm_rec.h"
#include "store/scan/zmt_scan.h"

namespace {

constexpr u64 kWorkWaitUs = 20000000;
constexpr u32 kRunLimit = 2048;          // packets of one run, and of one write
constexpr u32 kWriteRuns = 128;          // runs of one write (their index-list entries fit one list)

// The packet classes, first match wins; the last entry takes the rest.
const struct zmt_groom_class kClasses[] = {
    {ZMT_OP_DATA, 0, ZMT_HOST_LBA_END, 0x87},
    {ZMT_OP_SYSTEM, ZMT_SYS_LBA_PARAMS, ZMT_SYS_LBA_PARAMS + ZMT_SYS_LBA_PARAMS_SPAN, 0x07},
    {ZMT_OP_SYSTEM, ZMT_SYS_LBA_VSU, ZMT_SYS_LBA_VSU + ZMT_SYS_LBA_VSU_SPAN, 0x07},
    {ZMT_OP_SYSTEM, ZMT_SYS_LBA_VBM, ZMT_SYS_LBA_PARAMS, 0x05},
    {0, 0, 0x00FFFFFFFFFFFFFFull, 0x00},
};

const char *const kStateNames[] = {"INVALID", "ZMT_GRM_INIT", "ZMT_GRM_BUSY", "ZMT_GRM_WAITING",
                                   "ZMT_GRM_SHUTTING_DOWN", "ZMT_GRM_STOPPED"};

const char *bus(struct zmt_log *log) { return log->channel ? zmt_chan_name(log->channel) : "zmc??"; }

void set_state(struct zmt_groomer *g, u32 to)
{
    zamtrel_spin_lock_irqsave(&g->state.lock);
    const bool changed = g->state.state != to;
    g->state.state = to;
    zamtrel_spin_unlock_irqrestore(&g->state.lock);
    __atomic_store_n(&g->gc->info.state, to, __ATOMIC_RELAXED);
    if (changed)
        zamtrel_condvar_broadcast(&g->state.cv);
}

bool log_failed(struct zmt_log *log) { return log->state.state == ZMT_LOG_UNRECOVERABLE_ERROR; }

// Work for the sleeping thread: a stop, a stopping log, or a queued LEB.
bool has_work(struct zmt_groomer *g)
{
    return g->flags || zmt_groomer_should_stop(g) || zmt_gc_groom_pending(g->gc);
}

void set_groom_leb(struct zmt_log *log, u16 leb)
{
    if (log->mdtree) {
        zamtrel_shared_rwsem_down_write(&log->mdtree->sem);
        log->groom_leb = leb;
        zamtrel_shared_rwsem_up_write(&log->mdtree->sem);
    } else {
        log->groom_leb = leb;
    }
}

u64 log_addr(struct zmt_log *log, u16 leb, u32 packet) { return 16 + (u64)log->addr_stride * leb + packet; }

// An LEB the groomer will not work on goes back to normal service.
void release_leb(struct zmt_groomer *g, u16 leb)
{
    struct zmt_log *log = g->log;
    zmt_leb_proc_transition(leb, log, ZMT_LEB_PROC_NORMAL, 1, ZMT_LEB_PROC_GROOM);
    log->lebs[leb].groom_reason = 0;
    zmt_log_leb_thaw(log, leb);
}

// A forced groom's reads and copies go ahead of other traffic.
u64 urgent_flag(struct zmt_groomer *g, u16 leb)
{
    return g->log->lebs[leb].groom_reason == ZMT_GROOM_REASON_FORCED ? BREVON_RF_URGENT : 0;
}

void abort_pass(struct zmt_groomer *g)
{
    zamtrel_spin_lock(&g->lock);
    if (!g->aborting) {
        if (!g->yielding)
            kzmt_print(KZMT_INFO "%s: groomer aborting\n", bus(g->log));
        g->aborting = 1;
    }
    zamtrel_spin_unlock(&g->lock);
}

// Validity of the copies a move placed, under the map's semaphore: the
// pieces may cross into the next LEB in log order.
int mark_copies(void *ctx, u64, u64 addr, u64 count)
{
    struct zmt_log *log = static_cast<struct zmt_log *>(ctx);
    while (count) {
        const u16 leb = (u16)zmt_log_addr_leb(log, addr);
        const u32 pk = zmt_log_addr_packet(log, addr);
        const u32 per = log->addr_stride - 1;
        u64 k = per > pk ? per - pk : 1;
        if (k > count)
            k = count;
        int rc = zmt_vbm_set_range(log, leb, pk, k);
        if (rc < 0)
            return rc;
        count -= k;
        addr = zmt_log_addr_advance(log, addr, k);
        if (addr == ~0ull)
            return count ? -EINVAL : 0;
    }
    return 0;
}

// ---- the write side: runs of the ring appended as raw packets, straight from it ----

// The write whose walk the channel asks for.
struct zmt_groom_write *write_of(struct brevon_request *req)
{
    return static_cast<struct zmt_groom_write *>(req->callback_arg);
}

void walk_rewind(struct brevon_request *req)
{
    struct zmt_groom_write *w = write_of(req);
    w->cursor = w->start;
}

// The next run of the write from its cursor, passing over the gaps.
int walk_next_run(struct brevon_request *req, u8 *type, u64 *lba, u32 *count)
{
    struct zmt_groom_write *w = write_of(req);
    const struct zmt_groom_slot *slot = w->g->slot;
    s32 s = w->cursor;
    while (s < w->end && slot[s].walk_skip)
        s = slot[s].walk_next;
    if (s >= w->end) {
        w->cursor = w->end;
        return -ENOENT;
    }
    *type = slot[s].type;
    *lba = slot[s].lba;
    *count = (u32)(slot[s].walk_next - s);
    w->cursor = slot[s].walk_next;
    return 0;
}

u32 walk_run_count(struct brevon_request *req) { return write_of(req)->runs; }

const struct brevon_packet_walk kWalk = {walk_rewind, walk_next_run, walk_run_count};

// 4 KiB pages of the ring that the bytes of slots [from, to) touch: the
// scatter-list entries they take.
u32 span_pages(struct zmt_groomer *g, s32 from, s32 to)
{
    if (from >= to)
        return 0;
    const u32 S = g->log->eb_layout.packet_stride;
    const uintptr_t a = (uintptr_t)(g->ring + (size_t)from * S), b = (uintptr_t)(g->ring + (size_t)to * S);
    return (u32)((b - 1) / 4096 - a / 4096 + 1);
}

// Divides the slots [from, to) of a write into stretches: each run (slots
// not skipped, up to the end of the run they were added in or the first
// skipped slot) and each gap (skipped slots) gets its end in walk_next and
// walk_skip set at its head. The runs and their packets.
u32 mark_stretches(struct zmt_groomer *g, s32 from, s32 to, u32 *packets)
{
    struct zmt_groom_slot *slot = g->slot;
    u32 runs = 0;
    *packets = 0;
    for (s32 s = from; s < to;) {
        const bool gap = slot[s].skip != 0;
        s32 e = s + 1;
        if (gap) {
            while (e < to && slot[e].skip)
                e++;
        } else {
            const s32 r = slot[s].run_next < to ? slot[s].run_next : to;
            while (e < r && !slot[e].skip)
                e++;
            runs++;
            *packets += (u32)(e - s);
        }
        slot[s].walk_next = e;
        slot[s].walk_skip = gap;
        s = e;
    }
    return runs;
}

// Builds the raw-packet append of the runs of slots [from, to) and queues
// it, provided that every run passes its check: under the forward map's
// semaphore, then the in-flight tree's lock, the map must still point at
// the run's packets and no host operation on its sectors may be in flight.
// Each run's range then goes into the tree, and the append into the
// channel's queue, in one step: a host write entering the tree afterwards
// queues behind the copy. 0 when queued (or nothing is left to write); 1
// when a packet failed the check: it is skipped now, and the caller builds
// again; a negative code with nothing submitted.
int submit_write(struct zmt_groomer *g, s32 from, s32 to)
{
    struct zmt_log *log = g->log;
    struct zamtrel_channel *ch = log->channel;
    const struct zmt_eb_layout &lay = log->eb_layout;
    const u32 S = lay.packet_stride;
    struct zmt_groom_slot *slot = g->slot;
    u32 packets = 0;
    const u32 runs = mark_stretches(g, from, to, &packets);
    if (!runs)
        return 0;
    s32 first = from;
    while (slot[first].walk_skip)
        first = slot[first].walk_next;
    struct zamtrel_ioctx *ctx = brevon_request_get(ch, 1);
    if (!ctx) {
        kzmt_print(KZMT_ERR "%s: groomer write cannot allocate ctx\n", bus(log));
        return -ENOMEM;
    }
    struct brevon_request *req = ctx->request;
    struct zmt_groom_write *w = &g->pending[g->pending_count];
    *w = {ctx, g, from, to, from, runs, packets, g->writes_issued + 1};
    req->type = BREVON_REQ_APPEND;
    // Flush-tracked: an append whose pages lose their data completes with
    // an error, so the map never moves onto copies the media does not hold
    // (the originals stay mapped and valid for the next pass).
    zmt_request_set_flush_queue(req, 2);
    zmt_request_set_layout(req, &lay);
    req->data_op = BREVON_OP_RAW_PACKETS;
    req->length = packets * S;
    req->first_lba = slot[first].lba;
    req->packet_type = slot[first].type;
    req->walk = &kWalk;
    req->callback_arg = w;
    req->callback = nullptr;
    req->flags |= BREVON_RF_PAD_END | BREVON_RF_ALIGN_START | BREVON_RF_GROOMER | BREVON_RF_SYNC |
                  BREVON_RF_IOCTX_DONE | urgent_flag(g, g->eb);
    // One piece of ring bytes for each stretch of runs without a gap.
    for (s32 s = from; s < to;) {
        if (slot[s].walk_skip) {
            s = slot[s].walk_next;
            continue;
        }
        s32 e = s;
        while (e < to && !slot[e].walk_skip)
            e = slot[e].walk_next;
        u8 *at = g->ring + (size_t)s * S;
        const u32 bytes = (u32)(e - s) * S;
        int rc = kzmt_sgl_map_bytes(req->sgl, at, bytes);
        if (rc != 0) {
            // A list that does not hold the whole write must not be written.
            kzmt_print(KZMT_ERR "%s: sgl map failed: %s: %d %d %p %d\n", bus(log),
                       izmt_strerror(rc < 0 ? rc : -EIO), (int)g->list_entries, (int)span_pages(g, s, e),
                       (void *)at, (int)bytes);
            brevon_request_put(req);
            return rc < 0 ? rc : -EIO;
        }
        s = e;
    }
    if (brevon_validate_request_chain(req)) {
        // The channel refuses it; its failure path completes it.
        kzmt_print(KZMT_ERR "%s: zamtrel_make_request failed in %s.\n", bus(log), "zmt_groomer_issue_writes");
        zmt_groomer_dump(g);
    }
    // The copies' packets are marked valid in finish_copies, after the
    // completion: no record is issued meanwhile.
    zmt_vbm_hold(log, 1);
    const u16 L = g->eb;
    s32 bad = -1;
    zamtrel_shared_rwsem_down_read(&log->mdtree->sem);
    for (s32 s = from; s < to && bad < 0; s = slot[s].walk_next) {
        if (slot[s].walk_skip)
            continue;
        const u64 n = (u64)(slot[s].walk_next - s);
        const u64 c = zmt_mdtree_match_locked(log->mdtree, slot[s].lba, n, log_addr(log, L, slot[s].pos));
        if (c < n)
            bad = s + (s32)c;
    }
    if (bad < 0) {
        zamtrel_spin_lock(&log->inflight.lock);
        for (s32 s = from; s < to && bad < 0; s = slot[s].walk_next) {
            u64 off = 0;
            if (!slot[s].walk_skip &&
                zmt_inflight_overlap_locked(log->inflight.root, slot[s].lba, (u64)(slot[s].walk_next - s), &off))
                bad = s + (s32)off;
        }
        if (bad < 0) {
            for (s32 s = from; s < to; s = slot[s].walk_next) {
                if (slot[s].walk_skip)
                    continue;
                zmt_inflight_node_set(&g->nodes[s], slot[s].lba, (u64)(slot[s].walk_next - s));
                zmt_inflight_insert(&log->inflight.root, &g->nodes[s]);
            }
            brevon_queue_request_chain(ch, req);
        }
        zamtrel_spin_unlock(&log->inflight.lock);
    }
    zamtrel_shared_rwsem_up_read(&log->mdtree->sem);
    if (bad >= 0) {
        // Newer elsewhere, or about to be: that packet stays behind.
        zmt_vbm_release(log, 1);
        brevon_request_put(req);
        slot[bad].skip = 1;
        g->packets_skipped++;
        return 1;
    }
    brevon_channel_service(ch, 0);
    g->writes_issued++;
    g->runs_written += runs;
    g->pending_count++;
    return 0;
}

// Finishes the oldest writes in flight, in issue order: waits for each,
// moves the map of each of its runs where it still points at the run's
// packets read, marks those copies valid, and takes the runs' ranges out of
// the in-flight tree. 0, or a negative code that aborts the pass.
int finish_copies(struct zmt_groomer *g)
{
    struct zmt_log *log = g->log;
    const struct zmt_eb_layout &lay = log->eb_layout;
    const struct zmt_groom_slot *slot = g->slot;
    int result = 0;
    for (u32 k = 0; k < g->pending_count; k++) {
        struct zmt_groom_write *w = &g->pending[k];
        zmt_ioctx_wait(w->ctx);
        struct brevon_request *req = w->ctx->request;
        const s32 status = req->status;
        if (status == 0 && result == 0) {
            const u32 d = (req->offset - lay.leading_bytes) / lay.packet_stride;
            // Where the append placed the data; it may go on in the next LEB
            // in log order.
            u64 B = log_addr(log, req->leb, d);
            u64 moved = 0;
            for (s32 s = w->start; s < w->end && result == 0; s = slot[s].walk_next) {
                if (slot[s].walk_skip)
                    continue;
                const u64 n = (u64)(slot[s].walk_next - s);
                u64 m = 0;
                int rc = B == ~0ull ? -EINVAL
                                    : zmt_mdtree_move(log->mdtree, slot[s].lba, n, log_addr(log, g->eb, slot[s].pos),
                                                      B, &m, mark_copies, log);
                if (rc) {
                    kzmt_print(KZMT_ERR "%s: groomer failed to move sectors %lu+%u to %u+%u: %d\n", bus(log),
                               (unsigned long)slot[s].lba, (unsigned)n, (unsigned)req->leb, d, rc);
                    zmt_log_fail(log, 7, 0, 0);
                    result = rc;
                }
                moved += m;
                B = zmt_log_addr_advance(log, B, n);
            }
            g->packets_moved += moved;
            g->slots_finished += w->total_packets;
            g->packets_skipped += w->total_packets - moved;
            log->groom_data_copied += moved * lay.packet_bytes;
        }
        zamtrel_spin_lock(&log->inflight.lock);
        for (s32 s = w->start; s < w->end; s = slot[s].walk_next)
            if (!slot[s].walk_skip)
                zmt_inflight_remove_node(&log->inflight.root, &g->nodes[s]);
        zamtrel_spin_unlock(&log->inflight.lock);
        g->writes_completed++;
        brevon_request_put(req);
        if (status && result == 0) {
            g->command_error = status;
            if (status == -ENOSPC || zmt_chan_state(log->channel) == ZAMTREL_CHANNEL_BAD) {
                if (status != -ENOSPC)
                    kzmt_print(KZMT_ERR "%s: Groomer aborting due to channel failure.\n", bus(log));
                g->gc->grooming_enabled = 0;
                result = status;
            } else {
                // The packets keep their mappings in the LEB; the next pass
                // retries them.
                const s32 h = w->start;
                if (status == -EIO)
                    kzmt_print(KZMT_ERR "%s: groomer is unable to write data due to -EIO @ %d+%d len: %d\n",
                               bus(log), (int)g->eb, (int)slot[h].pos, (int)w->total_packets);
                else
                    kzmt_print(KZMT_ERR "%s: groomer is unable to write data due to an unexpected error (%s) @ "
                                        "%d+%d len: %d\n",
                               bus(log), izmt_strerror(status), (int)g->eb, (int)slot[h].pos,
                               (int)w->total_packets);
            }
        }
    }
    // Every copy is marked (or failed): records may take the bitmap again.
    zmt_vbm_release(log, g->pending_count);
    g->pending_count = 0;
    return result;
}

void clear_build(struct zmt_groomer *g, s32 at)
{
    g->build_from = g->build_to = g->build_piece = at;
    g->build_packets = g->build_runs = g->build_entries = 0;
}

// Queues the write being built (again after each packet that failed its
// check), first finishing the writes in flight when they are as many as the
// groomer keeps. 0, or a negative code that aborts the pass.
int flush_write(struct zmt_groomer *g)
{
    int rc = 0;
    if (g->build_packets) {
        if (g->pending_count == ZMT_GROOMER_COPIES)
            rc = finish_copies(g);
        while (rc == 0 && (rc = submit_write(g, g->build_from, g->build_to)) == 1) {
        }
    }
    clear_build(g, g->build_to);
    return rc;
}

// Adds the run of slots [i, i + k) (one packet class, consecutive LBAs and
// LEB positions) to the write being built, as much of it as one request
// holds (its packets, runs, bytes and scatter-list entries); a full write
// goes out first. A class that may not share a request goes alone. The
// slots between the write's end and i must be skipped. Returns the slots
// taken (at least 1) or a negative code.
s32 add_run(struct zmt_groomer *g, s32 i, u32 k, bool join)
{
    const struct zmt_nand_geometry &geom = g->log->channel->geom;
    const u32 S = g->log->eb_layout.packet_stride;
    u32 max_bytes = geom.max_transfer_size < geom.min_leb_data_bytes ? geom.max_transfer_size
                                                                      : geom.min_leb_data_bytes;
    const u32 max_packets = max_bytes / S < kRunLimit ? max_bytes / S : kRunLimit;
    if (!join && g->build_packets) {
        int rc = flush_write(g);
        if (rc)
            return rc;
    }
    for (;;) {
        const bool fresh = g->build_packets == 0;
        const bool joins = !fresh && i == g->build_to;
        u32 m = k < max_packets - g->build_packets ? k : max_packets - g->build_packets;
        if (g->build_runs >= kWriteRuns)
            m = 0;
        u32 entries = 0;
        for (; m; m--) {
            entries = joins ? g->build_entries - span_pages(g, g->build_piece, g->build_to) +
                                  span_pages(g, g->build_piece, i + (s32)m)
                            : g->build_entries + span_pages(g, i, i + (s32)m);
            if (entries <= g->list_entries)
                break;
        }
        if (!m) {
            if (fresh)
                return -EINVAL;   // not one packet fits a request
            int rc = flush_write(g);
            if (rc)
                return rc;
            continue;
        }
        if (fresh)
            g->build_from = i;
        if (!joins)
            g->build_piece = i;
        for (u32 j = 0; j < m; j++)
            g->slot[i + (s32)j].run_next = i + (s32)m;
        g->build_to = i + (s32)m;
        g->build_packets += m;
        g->build_runs++;
        g->build_entries = entries;
        if (!join) {
            int rc = flush_write(g);
            if (rc)
                return rc;
        }
        return (s32)m;
    }
}

bool is_trim_note(u64 lba) { return lba >= ZMT_SYS_LBA_TRIM_NOTE && lba < ZMT_SYS_LBA_TRIM_NOTE + ZMT_SYS_LBA_NOTE_SPAN; }
bool is_discard_note(u64 lba) { return lba >= ZMT_SYS_LBA_DISCARD_NOTE && lba < ZMT_SYS_LBA_DISCARD_NOTE + ZMT_SYS_LBA_NOTE_SPAN; }

struct note_copy {
    struct zmt_log *log;
    int marked;     // the bitmap's answer for the copy, 1 before completion
};

// Completion of a trim note's copy: the copy's packet becomes valid.
void note_copy_done(struct brevon_request *req)
{
    struct note_copy *c = static_cast<struct note_copy *>(req->callback_arg);
    if (req->status)
        return;
    const struct zmt_eb_layout &lay = c->log->eb_layout;
    const u32 d = lay.packet_stride && req->offset > lay.leading_bytes
                      ? (req->offset - lay.leading_bytes) / lay.packet_stride
                      : 0;
    c->marked = zmt_vbm_set_range(c->log, req->leb, d, 1);
}

// A note no longer needed at (L, p) goes invalid. 0, or the code that
// aborts the pass (the log is then failed).
int drop_note(struct zmt_groomer *g, u16 L, u32 p)
{
    struct zmt_log *log = g->log;
    int rc = zmt_vbm_clear_range(log, L, p, 1);
    if (rc < 0) {
        if (!log_failed(log))
            zmt_log_fail(log, 7, 0, 0);
        return rc;
    }
    return 0;
}

// Writes a kept note of len bytes again at the append point, valid there,
// and drops the original at (L, p). A failed write leaves the original
// valid for the next pass (0); a failed bitmap update fails the log and is
// the code that aborts the pass.
int copy_note(struct zmt_groomer *g, u16 L, u32 p, const u8 *note, u32 len, const char *what)
{
    struct zmt_log *log = g->log;
    struct note_copy c = {log, 1};
    struct zmt_request_position out = {};
    int rc = zmt_append_note_sync(log, note, len, ZMT_APPEND_GROOMER, &out, note_copy_done, &c);
    if (rc) {
        kzmt_print(KZMT_ERR "%s: groomer is unable to write data due to an unexpected error (%s) @ %d+%d len: %d\n",
                   bus(log), izmt_strerror(rc), (int)L, (int)p, 1);
        g->command_error = rc;
        return 0;
    }
    rc = c.marked < 0 ? c.marked : 0;
    if (!rc)
        rc = zmt_vbm_clear_range(log, L, p, 1);
    if (rc < 0) {
        const u32 d = log->eb_layout.packet_stride && out.position > log->eb_layout.leading_bytes
                          ? (out.position - log->eb_layout.leading_bytes) / log->eb_layout.packet_stride
                          : 0;
        kzmt_print(KZMT_ERR "%s: Failed to update %s note @ %d,%d to %d,%d\n", bus(log), what, (int)L, (int)p,
                   (int)out.leb, (int)d);
        if (!log_failed(log))
            zmt_log_fail(log, 7, 0, 0);
        return rc;
    }
    return 0;
}

// A valid trim note at (L, p); data is its packet as read, the note's
// identity at its start as the append wrote it. On a log that keeps
// bitmap records a note is needed only while a validity map that does not
// cover its first position (stamped at or before it) waits to be written
// (a scan from that map replays it);
// without records it is needed while an LEB older than that position is
// left in the log (a rebuild would map the trimmed data there again).
// A note no longer needed is dropped. A kept note
// is written again at the append point with its first position in every
// entry, so that a scan orders the copy where the original stood. 0, or
// the code that aborts the pass (the log is then failed).
int move_trim_note(struct zmt_groomer *g, u16 L, u32 p, const u8 *data)
{
    struct zmt_log *log = g->log;
    u8 note[ZMT_NOTE_BYTES] = {};
    u16 count = 0;
    kzmt_memcpy(&count, data + 10, 2);
    const u32 len = 16 + 24u * count;
    const u64 here = zmt_vbm_stamp(log->lebs[L].sequence, p);
    u64 first = here;
    if (count && len <= sizeof note && len <= log->eb_layout.packet_bytes) {
        kzmt_memcpy(note, data, len);
        for (u32 i = 0; i < count; i++) {
            u64 own = 0;
            kzmt_memcpy(&own, note + 32 + 24 * i, 8);
            if (!own)
                kzmt_memcpy(note + 32 + 24 * i, &here, 8);
            if (i == 0)
                kzmt_memcpy(&first, note + 32, 8);
        }
    } else if (count) {
        // Not a note this driver writes: it stays where it is.
        kzmt_print(KZMT_ERR "%s: groomer cannot move a trim note of %u entries @ %u+%u\n", bus(log),
                   (unsigned)count, (unsigned)L, p);
        g->command_error = -EINVAL;
        return 0;
    }
    const bool needed = log->vbm_keep ? zmt_vbm_write_pending_before(log, first) == 1
                                      : zmt_log_holds_older_than(log, L, first) == 1;
    if (count && needed)
        return copy_note(g, L, p, note, len, "trim");
    return drop_note(g, L, p);
}

// A valid discard note of an atomic write cut short, at (L, p), as read.
// It matters only on a log whose format has atomic writes, and only while
// an LEB it names still holds the packets it names (a scan steps over
// them): it is then written again at the append point, else dropped.
// Either way L can empty. 0, or the code that aborts the pass.
int move_discard_note(struct zmt_groomer *g, u16 L, u32 p, const u8 *data)
{
    struct zmt_log *log = g->log;
    if (log->vbm_atomic && zmt_atomic_note_any_live(log, data) == 1)
        return copy_note(g, L, p, data, ZMT_DISCARD_NOTE_BYTES, "discard");
    return drop_note(g, L, p);
}

// The packets of a validity-bitmap record are not copied: the bitmap of
// the LEB the record describes is written afresh at the append point, and
// the new record's mapping invalidates the old one's packets. 0, or the
// code that aborts the pass.
int rewrite_bitmap(struct zmt_groomer *g, u64 lba)
{
    struct zmt_log *log = g->log;
    const u32 per = log->md_layout.vbm_lbas_per_leb;
    if (!log->vbm_keep || !per)
        return -EINVAL;
    const u64 described = (lba - ZMT_SYS_LBA_VBM) / per;
    if (described >= log->chan_lebs)
        return -EINVAL;
    struct zamtrel_ioctx *ctx = brevon_request_get(log->channel, 1);
    if (!ctx) {
        kzmt_print(KZMT_ERR "%s: groomer write cannot allocate ctx\n", bus(log));
        return -ENOMEM;
    }
    struct brevon_request *req = ctx->request;
    struct zmt_vbm_write w = {};
    w.ioctx = ctx;
    w.log = log;
    int rc = zmt_vbm_write_leb(log, &w, (u16)described);
    if (rc) {
        brevon_request_put(req);
        return rc;
    }
    // Not the reserve's synchronous flag: the completion would hand w to
    // the log's reserve.
    req->flags |= BREVON_RF_GROOMER | BREVON_RF_IOCTX_DONE;
    zmt_inflight_node_set(&req->inflight, w.first_lba, w.lbas);
    g->writes_issued++;
    zmt_inflight_insert_and_issue(log, req);
    zmt_ioctx_wait(ctx);
    rc = req->status;
    g->writes_completed++;
    brevon_request_put(req);
    if (!rc)
        g->bitmaps_rewritten++;
    if (rc) {
        g->command_error = rc;
        kzmt_print(KZMT_ERR "%s: groomer could not rewrite the bitmap of LEB %u: %d\n", bus(log),
                   (unsigned)described, rc);
    }
    return rc;
}

// A valid packet of a bitmap record at (L, p) for the record sector lba.
// Only the record the map holds counts: it is written afresh (which
// invalidates all its packets). A packet the map no longer points at (its
// record was unmapped when the LEB it describes left the log, or written
// again elsewhere) is no record any rebuild uses and is dropped; writing a
// record for it instead would describe whatever that LEB holds now with
// the bitmap of its past. 0, or the code that aborts the pass.
int move_bitmap_packet(struct zmt_groomer *g, u16 L, u32 p, u64 lba)
{
    struct zmt_log *log = g->log;
    zamtrel_shared_rwsem_down_read(&log->mdtree->sem);
    const bool mapped = zmt_mdtree_match_locked(log->mdtree, lba, 1, log_addr(log, L, p)) == 1;
    zamtrel_shared_rwsem_up_read(&log->mdtree->sem);
    if (mapped)
        return rewrite_bitmap(g, lba);
    int rc = zmt_vbm_clear_range(log, L, p, 1);
    if (rc < 0) {
        kzmt_print(KZMT_ERR "%s: groomer could not drop bitmap record packet %u+%u: %d\n", bus(log),
                   (unsigned)L, p, rc);
        if (!log_failed(log))
            zmt_log_fail(log, 7, 0, 0);
        return rc;
    }
    g->bitmaps_dropped++;
    return 0;
}

// Tells a valid packet of unknown type at (L, p): its header words, where
// it lies and its first bytes as read.
void unknown_packet(struct zmt_groomer *g, u16 L, u32 p, const u8 *raw)
{
    struct zmt_log *log = g->log;
    const struct zmt_eb_layout &lay = log->eb_layout;
    u32 w[2] = {};
    kzmt_memcpy(w, raw, sizeof w);
    kzmt_print(KZMT_ERR "%s: Don't know how to handle opcode 0x%2.2x on %u, %u: 0x%x:0x%x\n", bus(log),
               (unsigned)raw[0], (unsigned)L, p, w[0], w[1]);
    const u32 off = lay.leading_bytes + p * lay.packet_stride;
    struct zmt_paddr_rec r = {};
    zmt_nv_addr_to_paddr(log->channel, zmt_nv_pack(L, off, 0), &r);
    kzmt_print(KZMT_ERR "%s: nv_addr = %u:%u -> %u:%u:%u.\n", "zmt_groomer_move_packets", (unsigned)L, off,
               (unsigned)r.leb, (unsigned)r.page, (unsigned)r.offset);
    char hex[2 * 520 + 1];
    const u32 n = lay.packet_stride < 520 ? lay.packet_stride : 520;
    static const char digits[] = "0123456789abcdef";
    for (u32 k = 0; k < n; k++) {
        hex[2 * k] = digits[raw[k] >> 4];
        hex[2 * k + 1] = digits[raw[k] & 15];
    }
    hex[2 * n] = 0;
    kzmt_print("slot_data @ %p: %s\n", (const void *)raw, hex);
    g->command_error = -EINVAL;
}

// Copies what the read slots [from, upto) of L hold: runs of packets of one
// class that allows runs (consecutive in the LEB and in LBA, of one type)
// go into raw-packet writes straight from the ring, several runs to a write
// where their class may share one, each moved where the map still points
// at it; any other packet goes alone; bitmap records are written afresh
// and notes kept or dropped. Slots whose read failed, and packets no longer
// valid, stay where they are. 0, or the code that aborts the pass.
int move_slots(struct zmt_groomer *g, u16 L, s32 from, s32 upto)
{
    struct zmt_log *log = g->log;
    const u32 S = log->eb_layout.packet_stride;
    struct zmt_groom_slot *slot = g->slot;
    auto usable = [&](s32 i) { return !slot[i].skip && zmt_vbm_test(log, L, slot[i].pos); };
    clear_build(g, from);
    int rc = 0;
    s32 i = from;
    while (i < upto && rc == 0) {
        if (!usable(i)) {
            slot[i].skip = 1;
            i++;
            continue;
        }
        const u32 p = slot[i].pos;
        const u8 *raw = g->ring + (size_t)i * S;
        const u8 type = slot[i].type;
        const u64 lba = slot[i].lba;
        const u32 cls = zmt_groom_classify(type, lba);
        const u8 flags = zmt_groom_class_entry(cls)->flags;
        const bool known = type == ZMT_OP_DATA || type == ZMT_OP_SYSTEM;
        if (!known || cls == ZMT_GROOM_CLASS_BITMAP ||
            (type == ZMT_OP_SYSTEM && (is_trim_note(lba) || is_discard_note(lba)))) {
            // Not written from the ring.
            slot[i].skip = 1;
            i++;
            if (!known) {
                // A valid packet this driver never writes: the log cannot be
                // trusted any more.
                unknown_packet(g, L, p, raw);
                if (!log_failed(log))
                    zmt_log_fail(log, 7, 0, 0);
                rc = -EINVAL;
            } else if (cls == ZMT_GROOM_CLASS_BITMAP) {
                // Every packet of the record goes invalid with the rewrite.
                rc = move_bitmap_packet(g, L, p, lba);
            } else {
                rc = is_trim_note(lba) ? move_trim_note(g, L, p, raw) : move_discard_note(g, L, p, raw);
            }
            continue;
        }
        u32 k = 1;
        while ((flags & ZMT_GROOM_CLASS_RUNS) && i + (s32)k < upto && k < kRunLimit && slot[i + k].pos == p + k &&
               usable(i + (s32)k) && slot[i + k].type == type && slot[i + k].lba == lba + k &&
               zmt_groom_classify(type, lba + k) == cls)
            k++;
        const s32 m = add_run(g, i, k, flags & ZMT_GROOM_CLASS_JOIN);
        if (m < 0) {
            rc = m;
            break;
        }
        i += m;
    }
    if (rc == 0)
        rc = flush_write(g);
    g->next_write_slot = i;
    // The ring is read into again next: every copy of it completes first.
    const int done = finish_copies(g);
    return rc ? rc : done;
}

// Rewrites the EB notes that live in L. 0 or the failing write's code.
int rewrite_notes(struct zmt_groomer *g, u16 L)
{
    struct zmt_log *log = g->log;
    const u64 A = log_addr(log, L, 0);
    for (u32 m = log->first_leb; m < (u32)log->first_leb + log->leb_count && m < log->chan_lebs; m++) {
        const u64 a = log->lebs[m].eb_note_addr;
        if (a == ~0ull || a < A || a > A + g->packets - 1)
            continue;
        int rc = zmt_log_write_eb_note(log, (u16)m, 0, 0x12);
        if (rc) {
            kzmt_print(KZMT_ERR "%s: Failed to rewrite LEB records @ %u, code %d\n", bus(log), (unsigned)L, rc);
            return rc;
        }
    }
    return 0;
}

// A failed read of len bytes at byte off of the LEB being groomed: the
// status is told and kept. -EINVAL fails the log and -EIO on a failed
// channel switches grooming off, both ending the pass (true); any other
// status leaves the packets read valid in the LEB for the next pass (false).
// An uncorrectable read is told only in the last pass: the earlier ones
// read again packet by packet.
bool read_failed(struct zmt_groomer *g, int rc, u32 off, u32 len)
{
    struct zmt_log *log = g->log;
    const int L = (int)g->eb;
    g->command_error = rc;
    if (rc == -EINVAL) {
        abort_pass(g);
        zmt_log_fail(log, 7, 0, 0);
        return true;
    }
    if (rc == -EIO && zmt_chan_state(log->channel) == ZAMTREL_CHANNEL_BAD) {
        kzmt_print(KZMT_ERR "%s: Groomer aborting due to channel failure.\n", bus(log));
        abort_pass(g);
        g->gc->grooming_enabled = 0;
        return true;
    }
    if (rc == -EIO)
        kzmt_print(KZMT_ERR "%s: groomer is unable to read data due to -EIO @ %d+%d len: %d\n", bus(log), L,
                   (int)off, (int)len);
    else if (rc == -EUNCORRECTABLEECC) {
        if (g->attempt > 3)
            kzmt_print(KZMT_ERR "%s: groomer is unable to recover data due to an uncorrectable ECC @ %d+%d error "
                                "len: %d\n",
                       bus(log), L, (int)off, (int)len);
    } else {
        kzmt_print(KZMT_ERR "%s: groomer is unable to read data due to an unexpected error (%s) @ %d+%d len: %d\n",
                   bus(log), izmt_strerror(rc), L, (int)off, (int)len);
    }
    return false;
}

// ---- the read side: the LEB's valid packets into the ring, a page per read ----

// A read that could not be built: the pass reads no more and ends.
int launch_failure(struct zmt_groomer *g, struct brevon_request *req)
{
    if (req)
        brevon_request_put(req);
    g->read_launch_error = -EIO;
    g->read_done = 1;
    abort_pass(g);
    return -EIO;
}

// Reads the planned slots [next_read_slot, first_free_slot) as one
// request: a plain read when they hold consecutive packets, else a masked
// read of their page, each into its slots' bytes of the ring. 0, or -EIO
// when no request or list could be had (the pass then ends).
int launch_read(struct zmt_groomer *g)
{
    struct zmt_log *log = g->log;
    struct zamtrel_channel *ch = log->channel;
    const u32 S = log->eb_layout.packet_stride;
    const s32 first = g->next_read_slot, end = g->first_free_slot;
    if (first == end)
        return 0;
    const struct zmt_groom_slot *f = &g->slot[first];
    const u32 head = f->headtrim;
    // A lone slot that goes on from the last page ends on this one.
    const u32 tail = end - first == 1 && head ? 0 : g->slot[end - 1].tailtrim;
    const bool masked = g->slot[end - 1].pos - f->pos != (u32)(end - 1 - first);
    struct zmt_groom_read *r = &g->reads[g->reads_in_flight];
    struct zamtrel_ioctx *ctx = brevon_request_get(ch, 1);
    if (!ctx) {
        kzmt_print(KZMT_ERR "%s: groomer read cannot allocate ctx\n", bus(log));
        return launch_failure(g, nullptr);
    }
    struct brevon_request *req = ctx->request;
    kzmt_memset(r->mask, 0, sizeof r->mask);
    if (masked) {
        struct zmt_groom_move mv = {};
        mv.req = req;
        zmt_groom_prep_masked_read(log, &mv, g->eb, f->pos, head);
        for (s32 s = first; s < end; s++) {
            const u32 bit = g->slot[s].pos - mv.first_packet;
            if (bit < 8 * ZMT_GROOM_MASK_BYTES)
                r->mask[bit / 8] |= (u8)(1u << (bit % 8));
        }
        req->packet_mask = (u64)(uintptr_t)r->mask;
        g->masked_reads++;
    } else {
        zmt_groom_prep_read(log, &req, g->eb, f->pos, head);
    }
    const u32 bytes = (u32)(end - first) * S - head - tail;
    req->length = bytes;
    req->flags |= BREVON_RF_GROOMER | BREVON_RF_SYNC | BREVON_RF_IOCTX_DONE | urgent_flag(g, g->eb);
    req->callback = nullptr;
    u8 *at = g->ring + (size_t)first * S + head;
    int rc = kzmt_sgl_map_bytes(req->sgl, at, bytes);
    if (rc) {
        kzmt_print(KZMT_ERR "%s: sgl map failed: %s: %d %d %p %d\n", bus(log), izmt_strerror(rc < 0 ? rc : -EIO),
                   (int)(end - first), 0, (void *)at, (int)bytes);
        kzmt_print(KZMT_ERR "%s: zmt_groomer_map_slots failed\n", bus(log));
        return launch_failure(g, req);
    }
    r->ctx = ctx;
    r->start_read_slot = first;
    r->end_read_slot = end;
    r->offset = req->offset;
    r->length = bytes;
    g->reads_in_flight++;
    g->reads_issued++;
    // A packet that goes on on the next page is read again from its slot.
    g->next_read_slot = tail ? end - 1 : end;
    g->last_read = ((u64)g->eb << 32) | (req->offset + bytes);
    if (brevon_submit_request(req)) {
        // The channel completes it through its failure path.
        kzmt_print(KZMT_ERR "%s: zamtrel_make_request failed in %s.\n", bus(log), "zmt_groomer_launch_read");
        zmt_groomer_dump(g);
    }
    return 0;
}

// Gives the next free slot to packet p.
void take_slot(struct zmt_groomer *g, u32 p)
{
    struct zmt_groom_slot *s = &g->slot[g->first_free_slot++];
    s->pos = p;
    s->skip = 0;
    s->lba = ~0ull;
    s->type = 0;
    s->run_next = s->walk_next = 0;
    s->walk_skip = 0;
    s->headtrim = s->tailtrim = 0;
    g->slots_started++;
}

// Plans the valid packets of the next media page that holds any (at most
// max_vbm_ranges runs, starting with the rest of a packet the last page
// began) and reads them. In the passes after the first, each read takes one
// whole packet, so that an unreadable packet leaves its neighbours readable.
// 0, or the launch's error; read_done once every valid packet is planned.
int plan_page(struct zmt_groomer *g)
{
    struct zmt_log *log = g->log;
    struct zamtrel_channel *ch = log->channel;
    const u32 S = log->eb_layout.packet_stride, H = log->eb_layout.leading_bytes;
    const u16 L = g->eb;
    u32 p = g->scan_pos;
    if (g->attempt >= 2 && g->incomplete_slot < 0) {
        if (!zmt_vbm_next_valid_run(log, L, &p, g->packets, 1)) {
            g->scan_pos = p;
            g->read_done = 1;
            return 0;
        }
        take_slot(g, p);
        g->scan_pos = p + 1;
        return launch_read(g);
    }
    const u32 limit = g->attempt < 2 ? g->max_read_pkts : 1;
    u32 rem = 0, runs = 0;
    s32 page = -1;
    struct zmt_groom_cursor cur = {};
    if (g->incomplete_slot >= 0) {
        rem = g->slot[g->incomplete_slot].tailtrim;
        cur = g->split_at;
        p = g->slot[g->incomplete_slot].pos;
    }
    for (;;) {
        u32 n = 1;
        if (!rem) {
            n = zmt_vbm_next_valid_run(log, L, &p, g->packets, limit);
            if (!n) {
                g->read_done = 1;
                break;
            }
            struct zmt_paddr_rec a = {};
            zmt_nv_addr_to_paddr(ch, zmt_nv_pack(L, p * S + H, 0), &a);
            cur.leb = a.leb;
            cur.page = a.page;
            cur.offset = a.offset;
        }
        // The next read starts on another page.
        if (page >= 0 && (s32)(rem ? cur.page + 1 : cur.page) != page)
            break;
        u32 count = n, carry = 0;
        u8 fills = 0;
        struct zmt_groom_cursor out = {};
        zmt_groom_fit_window(log, &count, &carry, &rem, &out, &cur, &fills);
        page = out.page;
        for (u32 i = 0; i < count; i++) {
            if (i == 0 && carry)
                g->slot[g->incomplete_slot].headtrim = (u16)carry;
            else
                take_slot(g, p + i);
        }
        g->incomplete_slot = -1;
        if (rem) {
            g->incomplete_slot = g->first_free_slot - 1;
            g->slot[g->incomplete_slot].tailtrim = (u16)rem;
            g->split_at = out;
        }
        p += count - (rem ? 1 : 0);
        if (fills || ++runs >= g->max_vbm_ranges)
            break;
    }
    g->scan_pos = p;
    return launch_read(g);
}

// Decodes the headers of the read slots [from, to) in ring order: each
// slot's type and LBA, the type's low nibble cleared in the ring (a copy
// carries no mark of how its original was written; notes stay as read),
// and the run of consecutive LBAs in progress: the slot where it began
// (next_logical) and the LBA its next packet would have.
void decode_slots(struct zmt_groomer *g, s32 from, s32 to)
{
    const u32 S = g->log->eb_layout.packet_stride;
    for (s32 s = from; s < to; s++) {
        struct zmt_groom_slot *sl = &g->slot[s];
        if (sl->skip) {
            g->next_logical = s + 1;
            g->expecting_logical = ~0ull;
            g->run_type = 0;
            continue;
        }
        u8 *raw = g->ring + (size_t)s * S;
        const struct zmt_packet_header h = zmt_packet_header_get(raw);
        const u8 cls = (u8)(h.opcode & 0xF0);
        sl->lba = h.lba;
        sl->type = h.opcode;
        const bool note = cls == ZMT_OP_SYSTEM && (is_trim_note(h.lba) || is_discard_note(h.lba));
        if ((cls == ZMT_OP_DATA || cls == ZMT_OP_SYSTEM) && !note) {
            raw[0] = cls;
            sl->type = cls;
        }
        const bool runs = cls == ZMT_OP_DATA ||
                          (cls == ZMT_OP_SYSTEM && h.lba >= ZMT_SYS_LBA_VBM && h.lba < ZMT_SYS_LBA_PARAMS + ZMT_SYS_LBA_PARAMS_SPAN);
        if (!runs) {
            // Unknown types end the run before the slot, the rest at it.
            g->next_logical = cls == ZMT_OP_DATA || cls == ZMT_OP_SYSTEM ? s : s + 1;
            g->expecting_logical = ~0ull;
            g->run_type = 0;
            continue;
        }
        if (h.lba != g->expecting_logical || g->run_type != cls) {
            g->next_logical = s;
            g->run_type = cls;
        }
        g->expecting_logical = h.lba + 1;
    }
}

// Waits for the reads in flight, oldest first; the slots of a failed read
// are not copied. True when a failure ended the pass.
bool wait_reads(struct zmt_groomer *g)
{
    bool ended = false;
    for (u32 k = 0; k < g->reads_in_flight; k++) {
        struct zmt_groom_read *r = &g->reads[k];
        zmt_ioctx_wait(r->ctx);
        struct brevon_request *req = r->ctx->request;
        const s32 status = req->status;
        brevon_request_put(req);
        if (!status)
            continue;
        for (s32 s = r->start_read_slot; s < r->end_read_slot; s++)
            g->slot[s].skip = 1;
        if (!ended && read_failed(g, status, r->offset, r->length))
            ended = true;
    }
    g->reads_in_flight = 0;
    decode_slots(g, g->first_valid_slot, g->next_read_slot);
    g->first_valid_slot = g->next_read_slot;
    return ended;
}

// The ring after its slots were copied: empty, but for a packet read in
// part, which moves to slot 0 with the bytes it has.
void reset_ring(struct zmt_groomer *g)
{
    const u32 S = g->log->eb_layout.packet_stride;
    s32 used = 0;
    if (g->incomplete_slot >= 0) {
        const s32 i = g->incomplete_slot;
        if (i) {
            kzmt_memcpy(g->ring, g->ring + (size_t)i * S, S - g->slot[i].tailtrim);
            g->slot[0] = g->slot[i];
        }
        g->incomplete_slot = 0;
        used = 1;
    }
    g->first_free_slot = used;
    g->next_read_slot = g->first_valid_slot = g->next_write_slot = g->last_free_slot = 0;
    g->next_logical = 0;
}

// One pass over L: every valid packet is read into the ring and copied, or
// left for the next pass when its read or write failed.
void run_pass(struct zmt_groomer *g, u16 L)
{
    struct zmt_log *log = g->log;
    g->phase = ZMT_GROOM_EB_READING;
    g->aborting = g->yielding = 0;
    g->command_error = 0;
    g->read_launch_error = 0;
    g->slots_started = g->slots_finished = 0;
    g->last_read = ~0ull;
    g->scan_pos = 0;
    g->read_done = 0;
    g->incomplete_slot = -1;
    g->expecting_logical = ~0ull;
    g->run_type = 0;
    reset_ring(g);
    // The ring size and the runs per read as the info nodes last set them.
    const u32 S = log->eb_layout.packet_stride;
    u32 slots = (u32)((u64)__atomic_load_n(&g->gc->info.buffer_size, __ATOMIC_RELAXED) * 1024 / S);
    if (slots > g->slots_allocated)
        slots = g->slots_allocated;
    if (slots < g->max_read_pkts + 1)
        slots = g->max_read_pkts + 1;
    g->slots = slots;
    u32 ranges = __atomic_load_n(&g->gc->info.max_vbm_ranges, __ATOMIC_RELAXED);
    g->max_vbm_ranges = ranges >= 1 && ranges <= 100 ? ranges : 100;
    if (rewrite_notes(g, L)) {
        abort_pass(g);
        g->phase = ZMT_GROOM_EB_DONE;
        return;
    }
    while (!g->aborting) {
        if (!g->urgent && zmt_gc_urgent_groom_pending(g->gc)) {
            g->yielding = 1;
            abort_pass(g);
            break;
        }
        if (zmt_groomer_should_stop(g) || log_failed(log)) {
            abort_pass(g);
            break;
        }
        g->phase = ZMT_GROOM_EB_READING;
        while (!g->read_done && !g->aborting && g->reads_in_flight < ZMT_GROOMER_READS &&
               g->slots - (u32)g->first_free_slot >= g->max_read_pkts)
            if (plan_page(g))
                break;
        g->phase = ZMT_GROOM_EB_READS_DRAINING;
        const bool ended = wait_reads(g);
        if (ended || g->aborting)
            break;
        g->phase = ZMT_GROOM_EB_WRITING;
        // A packet read in part waits for the rest in the next batch.
        const s32 upto = g->first_valid_slot;
        int rc = move_slots(g, L, g->next_write_slot, upto);
        g->next_write_slot = upto;
        if (rc) {
            abort_pass(g);
            break;
        }
        g->phase = ZMT_GROOM_EB_WRITES_DRAINING;
        reset_ring(g);
        if (g->read_done && g->incomplete_slot < 0)
            break;
    }
    g->phase = ZMT_GROOM_EB_DONE;
}

void groom_leb(struct zmt_groomer *g, u16 L)
{
    struct zmt_log *log = g->log;
    struct zmt_gc_control *gc = g->gc;
    struct zamtrel_channel *ch = log->channel;
    struct zmt_log_leb *l = &log->lebs[L];
    if (!gc->grooming_enabled || gc->grooming_paused) {
        g->discards++;
        if (g->discards % 4000 == 0)
            kzmt_print(KZMT_INFO "%s: The groomer is discarding many requests because it is %s (count %d)\n",
                       bus(log), gc->grooming_enabled ? "paused" : "disabled", (int)g->discards);
        release_leb(g, L);
        return;
    }
    if (!zmt_gc_groom_pending(gc))
        zmt_gselect_wake(gc);
    zamtrel_spin_lock(&log->pool_lock);
    const bool is_append = log->append_leb == L;
    zamtrel_spin_unlock(&log->pool_lock);
    if (is_append) {
        u16 out = 0xFFFF;
        if (zmt_advance_append_point_sync(ch, &log->eb_layout, L, &out)) {
            kzmt_print(KZMT_ERR "%s: failed to advance append point\n", bus(log));
            zmt_log_fail(log, 4, 0, 0);
            release_leb(g, L);
            return;
        }
        // The LEB's last writes must be on the media before they are read
        // back for copying.
        if (zmt_barrier_sync(log, 0x4)) {
            kzmt_print(KZMT_ERR "%s: groomer failed to insert barrier\n", bus(log));
            zmt_log_fail(log, 4, 0, 0);
            release_leb(g, L);
            return;
        }
    }
    g->eb = L;
    g->packets = zmt_log_leb_packets(log, L);
    g->valid_at_start = l->valid_packets;
    bool restart = false;
    if (g->valid_at_start) {
        zmt_gc_compute_pacing_rate(gc, L);
        set_groom_leb(log, L);
        g->attempt = 1;
        do {
            restart = false;
            run_pass(g, L);
            if (!l->valid_packets)
                break;
            if (zmt_barrier_sync(log, 0)) {
                kzmt_print(KZMT_ERR "%s: groomer failed to insert barrier\n", bus(log));
                zmt_log_fail(log, 4, 0, 0);
                break;
            }
            if (!l->valid_packets)
                break;
            if (log_failed(log) || g->aborting) {
                if (g->yielding)
                    zmt_gc_requeue_leb(gc, L);
                else if (!zmt_groomer_should_stop(g) && !log_failed(log))
                    release_leb(g, L);
                break;
            }
            if (g->attempt <= 3) {
                g->attempt = g->attempt + 1 == 2 ? 3 : g->attempt + 1;
                restart = true;
                continue;
            }
            kzmt_print(KZMT_ERR "%s: Groomer was unable to groom EB %d after %d retries (error %d): %d sectors were "
                                "ungroomed\n",
                       bus(log), (int)L, (int)g->attempt, -5, (int)l->valid_packets);
            zmt_gc_groom_failed(log, L);
        } while (restart);
        set_groom_leb(log, 0xFFFF);
    }
    g->eb = 0xFFFF;
    g->packets = 0;
    if (!l->valid_packets && l->process_state.state == ZMT_LEB_PROC_GROOM && !log_failed(log)) {
        // The copies are durable before the original goes.
        if (g->valid_at_start && zmt_barrier_sync(log, 0x8)) {
            kzmt_print(KZMT_ERR "%s: groomer failed to insert barrier\n", bus(log));
            zmt_log_fail(log, 4, 0, 0);
            return;
        }
        zmt_gc_record_effectiveness(gc, g->valid_at_start, L);
        l->groom_reason = 0;
        zmt_log_reclaim_eb(log, L);
    }
}

int groomer_thread(void *arg)
{
    struct zmt_groomer *g = static_cast<struct zmt_groomer *>(arg);
    struct zmt_log *log = g->log;
    g->discards = 0;
    kzmt_bind_kthread_to_node(-1);
    zmt_wait_on_states(&log->state, 4, ZMT_LOG_RUNNING, ZMT_LOG_COMPACTING, ZMT_LOG_AGENTS_QUIESCING,
                       ZMT_LOG_UNRECOVERABLE_ERROR);
    zamtrel_spin_unlock_irqrestore(&log->state.lock);
    if (!zmt_log_agents_stopping(log)) {
        log->groom_leb = 0xFFFF;
        set_state(g, ZMT_GRM_BUSY);
        for (;;) {
            if (zmt_groomer_should_stop(g))
                break;
            if (!zmt_gc_groom_pending(g->gc) && zmt_gc_groom_wanted(log))
                zmt_gselect_wake(g->gc);
            zamtrel_spin_lock(&g->lock);
            if (!has_work(g)) {
                set_state(g, ZMT_GRM_WAITING);
                g->awake = 0;
                zamtrel_condvar_timedwait_noload(&g->cond, &g->lock, kWorkWaitUs);
                g->awake = 1;
            }
            zamtrel_spin_unlock(&g->lock);
            if (zmt_groomer_should_stop(g))
                break;
            set_state(g, ZMT_GRM_BUSY);
            const u16 L = zmt_gc_next_groom_leb(g->gc, &g->urgent);
            if (L != 0xFFFF)
                groom_leb(g, L);
        }
        set_state(g, ZMT_GRM_SHUTTING_DOWN);
        if (!log_failed(log))
            zmt_barrier_sync(log, 0x8);
    }
    zamtrel_spin_lock(&g->lock);
    g->flags |= ZMT_GROOMER_ENDED;
    set_state(g, ZMT_GRM_STOPPED);
    zamtrel_condvar_broadcast(&g->cond);
    zamtrel_spin_unlock(&g->lock);
    return 0;
}

void free_groomer(struct zmt_groomer *g)
{
    if (g->ring)
        kzmt_vfree(g->ring, g->ring_bytes);
    if (g->nodes)
        kzmt_vfree(g->nodes, g->slots_allocated * sizeof *g->nodes);
    if (g->pending)
        kzmt_free(g->pending, ZMT_GROOMER_COPIES * sizeof *g->pending);
    if (g->slot)
        kzmt_vfree(g->slot, g->slots_allocated * sizeof *g->slot);
    if (g->reads)
        kzmt_free(g->reads, ZMT_GROOMER_READS * sizeof *g->reads);
    zamtrel_condvar_destroy(&g->cond);
    zamtrel_destroy_spin(&g->lock);
    zamtrel_condvar_destroy(&g->state.cv);
    zamtrel_destroy_spin(&g->state.lock);
    kzmt_free(g, sizeof *g);
}

const char *device_name(struct zmt_log *log)
{
    struct zmt_device *dev = static_cast<struct zmt_device *>(log->client);
    return dev ? dev->dev_name : zmt_log_device_name(log);
}

}  // namespace

int zmt_groomer_should_stop(struct zmt_groomer *g)
{
    return (__atomic_load_n(&g->flags, __ATOMIC_SEQ_CST) & ZMT_GROOMER_STOP) || zmt_log_agents_stopping(g->log);
}

u32 zmt_groomer_get_state(struct zmt_groomer *g) { return g ? g->state.state : 0; }

const char *zmt_groomer_state_name(u32 s) { return s <= ZMT_GRM_STOPPED ? kStateNames[s] : kStateNames[0]; }

int zmt_groomer_start(struct zmt_log *log, int index)
{
    struct zmt_gc_control *gc = log->gc;
    if (!gc || !log->channel || !log->eb_layout.packet_stride)
        return -EINVAL;
    struct zmt_groomer *g = (struct zmt_groomer *)kzmt_malloc(sizeof *g);
    if (!g)
        return -ENOMEM;
    kzmt_memset(g, 0, sizeof *g);
    g->log = log;
    g->gc = gc;
    g->eb = 0xFFFF;
    g->last_read = ~0ull;
    zmt_state_object_init(&g->state, ZMT_GRM_INVALID, "zmt_groomer_state", "zmt_groomer_state");
    zamtrel_condvar_init(&g->cond, "zmt_gtd_cv");
    zamtrel_init_spin(&g->lock, "zmt_gtd");
    const struct zmt_eb_layout &lay = log->eb_layout;
    // The ring is allocated once for the largest size "groom-buffer-size"
    // allows; each pass uses the size set last.
    g->max_read_pkts = log->channel->geom.page_size / lay.packet_stride + 2;
    const u32 max_kib = zmt_groomer_buffer_max_kib(log);
    g->slots_allocated = (u32)((u64)max_kib * 1024 / lay.packet_stride);
    if (g->slots_allocated < 2 * g->max_read_pkts)
        g->slots_allocated = 2 * g->max_read_pkts;
    g->slots = g->slots_allocated;
    g->ring_bytes = g->slots_allocated * lay.packet_stride;
    gc->info.buffer_size = max_kib;
    g->max_vbm_ranges = gc->info.max_vbm_ranges;
    g->incomplete_slot = -1;
    g->expecting_logical = ~0ull;
    g->ring = (u8 *)kzmt_vmalloc(g->ring_bytes);
    g->nodes = (struct zmt_inflight_node *)kzmt_vmalloc(g->slots_allocated * sizeof *g->nodes);
    g->pending = (struct zmt_groom_write *)kzmt_malloc(ZMT_GROOMER_COPIES * sizeof *g->pending);
    g->slot = (struct zmt_groom_slot *)kzmt_vmalloc(g->slots_allocated * sizeof *g->slot);
    g->reads = (struct zmt_groom_read *)kzmt_malloc(ZMT_GROOMER_READS * sizeof *g->reads);
    if (!g->ring || !g->nodes || !g->pending || !g->slot || !g->reads) {
        free_groomer(g);
        return -ENOMEM;
    }
    kzmt_memset(g->nodes, 0, g->slots_allocated * sizeof *g->nodes);
    // A write's list takes one entry per page piece of ring bytes.
    g->list_entries = log->channel->req.nvecs;
    set_state(g, ZMT_GRM_INIT);
    zamtrel_spin_lock_irqsave(&gc->lock);
    if (gc->groomer) {
        zamtrel_spin_unlock_irqrestore(&gc->lock);
        free_groomer(g);
        return -EBUSY;
    }
    gc->groomer = g;
    zamtrel_spin_unlock_irqrestore(&gc->lock);
    long rc = zamtrel_create_kthread(groomer_thread, g, -1, "%s-groom%d", device_name(log), index);
    if (rc <= 0) {
        // No thread: nothing may wait for its end later.
        kzmt_print(KZMT_ERR "%s: groomer thread could not start (%ld)\n", bus(log), rc);
        zamtrel_spin_lock_irqsave(&gc->lock);
        gc->groomer = nullptr;
        zamtrel_spin_unlock_irqrestore(&gc->lock);
        free_groomer(g);
        return rc < 0 ? (int)rc : -ENOMEM;
    }
    return 0;
}

void zmt_groomer_stop(struct zmt_log *log, int)
{
    struct zmt_gc_control *gc = log ? log->gc : nullptr;
    if (!gc)
        return;
    zamtrel_spin_lock_irqsave(&gc->lock);
    struct zmt_groomer *g = gc->groomer;
    zamtrel_spin_unlock_irqrestore(&gc->lock);
    if (!g)
        return;
    zamtrel_spin_lock(&g->lock);
    __atomic_fetch_or(&g->flags, ZMT_GROOMER_STOP, __ATOMIC_SEQ_CST);
    zamtrel_condvar_broadcast(&g->cond);
    while (!(g->flags & ZMT_GROOMER_ENDED))
        zamtrel_condvar_timedwait(&g->cond, &g->lock, 100000);
    zamtrel_spin_unlock(&g->lock);
    kzmt_print(KZMT_INFO "Groomer for %s log is tearing down\n", log->name);
    zamtrel_spin_lock_irqsave(&gc->lock);
    gc->groomer = nullptr;
    zamtrel_spin_unlock_irqrestore(&gc->lock);
    free_groomer(g);
}

void zmt_groomer_kick(struct zmt_gc_control *gc)
{
    if (!gc)
        return;
    zamtrel_spin_lock_irqsave(&gc->lock);
    struct zmt_groomer *g = gc->groomer;
    if (g) {
        zamtrel_spin_lock(&g->lock);
        if (!g->awake && has_work(g))
            zamtrel_condvar_broadcast(&g->cond);
        zamtrel_spin_unlock(&g->lock);
    }
    zamtrel_spin_unlock_irqrestore(&gc->lock);
}

void zmt_groomer_wait_waiting(struct zmt_groomer *g)
{
    zamtrel_spin_lock_irqsave(&g->state.lock);
    while (g->state.state != ZMT_GRM_WAITING && g->state.state != ZMT_GRM_STOPPED)
        zamtrel_condvar_timedwait(&g->state.cv, &g->state.lock, 100000);
    zamtrel_spin_unlock_irqrestore(&g->state.lock);
}

void zmt_groomer_dump(struct zmt_groomer *g)
{
    struct zmt_log *log = g->log;
    kzmt_dump_stack();
    kzmt_print(KZMT_INFO "eb: %d command_error: %d\n", (int)g->eb, (int)g->command_error);
    kzmt_print(KZMT_INFO "state: %d\n", (int)g->phase);
    kzmt_print(KZMT_INFO "slots: %d next_read_slot: %d first_free_slot: %d last_free_slot: %d incomplete_slot: %d\n",
               (int)g->slots, (int)g->next_read_slot, (int)g->first_free_slot, (int)g->last_free_slot,
               (int)g->incomplete_slot);
    kzmt_print(KZMT_INFO "slots started: %d slots finished: %d\n", (int)g->slots_started, (int)g->slots_finished);
    struct zmt_paddr_rec r = {0xFFFF, 0xFFFF, 0};
    if (g->last_read != ~0ull && log->channel)
        zmt_nv_addr_to_paddr(log->channel, zmt_nv_pack((u16)(g->last_read >> 32), (u32)g->last_read, 0), &r);
    kzmt_print(KZMT_INFO "last_read_phys_addr: (%4u:%4u:%5u) max_read_pkts: %d\n", (unsigned)r.leb,
               (unsigned)r.page, (unsigned)r.offset, (int)g->max_read_pkts);
    kzmt_print(KZMT_INFO "next_write_slot: %d first_valid_slot: %d read_done: %d read_launch_error: %d aborting: %d\n",
               (int)g->next_write_slot, (int)g->first_valid_slot, (int)g->read_done, (int)g->read_launch_error,
               log_failed(log) || g->aborting ? 1 : 0);
    kzmt_print(KZMT_INFO "writes_issued: %ld writes_completed: %ld\n", (long)g->writes_issued,
               (long)g->writes_completed);
    for (u32 k = g->pending_count; k-- > 0;) {
        const struct zmt_groom_write *w = &g->pending[k];
        kzmt_print(KZMT_INFO "write %p:\n", (const void *)w->ctx);
        kzmt_print(KZMT_INFO "  start: %d end: %d end_write_slot_total: %d", (int)w->start, (int)w->end, (int)w->end);
        kzmt_print(KZMT_INFO "  logical_cluster_count: %d total_packets: %d my_id: %d\n", (int)w->runs,
                   (int)w->total_packets, (int)w->my_id);
    }
    for (u32 k = g->reads_in_flight; k-- > 0;) {
        const struct zmt_groom_read *rd = &g->reads[k];
        kzmt_print(KZMT_INFO "read %p:\n", (const void *)rd->ctx);
        kzmt_print(KZMT_INFO "  start_read_slot: %d end_read_slot: %d\n", (int)rd->start_read_slot,
                   (int)rd->end_read_slot);
        kzmt_print(KZMT_INFO "  headtrim: %d tailtrim: %d\n", (int)g->slot[rd->start_read_slot].headtrim,
                   (int)g->slot[rd->end_read_slot - 1].tailtrim);
    }
}

u32 zmt_groom_classify(u8 type, u64 lba)
{
    const u8 cls = (type & 0xF0) == ZMT_OP_DATA || (type & 0xF0) == ZMT_OP_SYSTEM ? (u8)(type & 0xF0) : type;
    const u32 last = sizeof kClasses / sizeof kClasses[0] - 1;
    for (u32 e = 0; e < last; e++)
        if ((!kClasses[e].type || kClasses[e].type == cls) && lba >= kClasses[e].first && lba < kClasses[e].end)
            return e;
    return last;
}

const struct zmt_groom_class *zmt_groom_class_entry(u32 entry)
{
    const u32 last = sizeof kClasses / sizeof kClasses[0] - 1;
    return &kClasses[entry < last ? entry : last];
}

u64 zmt_groomer_buffer_bytes(const struct zmt_groomer *g)
{
    return (u64)g->ring_bytes + (u64)g->slots_allocated * sizeof *g->nodes;
}

u32 zmt_groomer_buffer_max_kib(struct zmt_log *log)
{
    const struct zmt_nand_geometry *geom = log->channel ? &log->channel->geom : nullptr;
    const u32 max = geom ? (u32)((u64)geom->leb_data_bytes / 1024 * 90 / 100) : 0;
    return max > 16384 ? 16384 : max;
}
