// Validity-bitmap records: stamps, the VBM queue and its threshold, record
// writes and their completion, invalidation at reclaim and recovery at
// attach.
#include "store/meta/zmt_vbm_rec.h"

#include <errno.h>
#include <stddef.h>
#include <string.h>

#include "kzmt_log.h"
#include "kzmt_mem.h"
#include "channel/zmt_channel.h"
#include "channel/zmt_req_engine.h"
#include "channel/zmt_request.h"
#include "channel/zmt_resources.h"
#include "store/log/zmt_log.h"
#include "store/log/zmt_log_leb.h"
#include "store/log/zmt_log_pool.h"
#include "store/log/zmt_log_req.h"
#include "store/log/zmt_log_state.h"
#include "store/meta/zmt_mdtree.h"
#include "store/meta/zmt_vbm.h"
#include "store/zmt_store_upper_ops.h"

namespace {

// Marks the end of a chain of LEBs, an unset cursor and an LEB without a record.
constexpr u16 NONE = 0xFFFF;

bool keeps(const zmt_log *log) { return log->vbm_keep != 0; }

// One less than the address stride; zmt_vbm_write_done adds the one back when it forms a log
// address.
u32 packets_per_leb(const zmt_log *log) { return log->addr_stride ? log->addr_stride - 1 : 0; }

// Sectors of one record and its first LBA.
u32 record_lbas(const zmt_log *log) {
    // A record is one sector shorter than its LBA slot, so the last LBA of each slot stays unused.
    // With 10 LBAs per LEB, records cover 0-8, 10-18 and so on from the region's start.
    u32 per = log->md_layout.vbm_lbas_per_leb;
    return per ? per - 1 : 0;
}
u64 record_lba(const zmt_log *log, u16 leb) {
    return ZMT_SYS_LBA_VBM + (u64)leb * log->md_layout.vbm_lbas_per_leb;
}

// Steps back from the embedded link to its LEB record and takes the index in the array. The queue
// head is not inside an LEB record and must never be passed here.
u16 leb_of(const zmt_log *log, const zmt_log_leb_link *link) {
    const zmt_log_leb *l = reinterpret_cast<const zmt_log_leb *>(
        reinterpret_cast<const char *>(link) - offsetof(zmt_log_leb, vbm_link));
    return (u16)(l - log->lebs);
}

// The queue is a ring with the head as sentinel: a head that points to itself is empty, and a null
// head has not been set up yet.
void queue_init(zmt_log *log) { log->vbm_queue.next = log->vbm_queue.prev = &log->vbm_queue; }
bool queue_empty(const zmt_log *log) {
    return !log->vbm_queue.next || log->vbm_queue.next == &log->vbm_queue;
}
bool queued(const zmt_log_leb *l) { return l->vbm_link.next != nullptr; }
void link_after(zmt_log_leb_link *n, zmt_log_leb_link *at) {
    n->prev = at;
    n->next = at->next;
    at->next->prev = n;
    at->next = n;
}
// Clearing both links is what makes queued() false, so a second call does nothing.
void unqueue(zmt_log_leb *l) {
    if (!queued(l))
        return;
    l->vbm_link.prev->next = l->vbm_link.next;
    l->vbm_link.next->prev = l->vbm_link.prev;
    l->vbm_link.next = l->vbm_link.prev = nullptr;
}
// Does not look whether the LEB is queued already; linking it twice would break the ring, so
// callers test queued() first.
void queue_tail(zmt_log *log, zmt_log_leb *l) {
    if (!log->vbm_queue.next)
        queue_init(log);
    link_after(&l->vbm_link, log->vbm_queue.prev);
}
// Queued LEB: moves behind the last queued LEB, searching back from the
// tail, whose committed stamp is not younger than its own.
void requeue(zmt_log *log, zmt_log_leb *l) {
    unqueue(l);
    zmt_log_leb_link *at = log->vbm_queue.prev;
    while (at != &log->vbm_queue &&
           zmt_vbm_stamp_before(l->vbm_committed, log->lebs[leb_of(log, at)].vbm_committed))
        at = at->prev;
    link_after(&l->vbm_link, at);
}

// A log that is already in the unrecoverable state is not failed a second time.
void fail_log(zmt_log *log) {
    if (log->state.state != ZMT_LOG_UNRECOVERABLE_ERROR)
        zmt_log_fail(log, ZMT_LOG_FAIL_APPEND_POINT, 0, 0);
}

// The free list is last in, first out and has no lock of its own: callers hold pool_lock.
void reserve_push(zmt_log *log, zmt_vbm_write *w) {
    w->next = log->vbm_reserve;
    log->vbm_reserve = w;
}

int map_bytes(zmt_log *log, brevon_request *req, const void *p, u32 n, const char *what) {
    int rc = kzmt_sgl_map_bytes(req->sgl, p, n);
    if (rc)
        kzmt_print("<3>zmterr %s: unable to map bitmap %s for DMA, error %d\n",
                   zmt_log_device_name(log), what, rc);
    return rc;
}

const char *dev(const zmt_log *log) { return zmt_log_device_name(log); }

} // namespace

// With the stamp at packet 0 of the LEB's own sequence, the whole LEB counts as not yet covered by
// a record.
void zmt_vbm_leb_reset(zmt_log *, zmt_log_leb *l) {
    l->vbm_committed = l->vbm_in_flight = zmt_vbm_stamp(l->sequence, 0);
    l->vbm_rec_leb = NONE;
    l->vbm_rec_offset = 0;
}

void zmt_vbm_init(zmt_log *log) {
    queue_init(log);
    log->vbm_reserve = nullptr;
    log->vbm_cursor_leb = NONE;
    log->vbm_cursor_pos = 0;
    log->vbm_threshold = 0;
    log->vbm_divisor = ZMT_VBM_DIVISOR;
    log->vbm_held = 0;
    log->vbm_trims = 0;
    log->vbm_deferred = 0;
    for (u32 i = 0; log->lebs && i < log->chan_lebs; i++) {
        zmt_log_leb *l = &log->lebs[i];
        // The links are cleared directly instead of through unqueue: the head has just been reset,
        // and old neighbours must not be followed.
        l->vbm_link.next = l->vbm_link.prev = nullptr;
        l->vbm_pending = 0;
        l->vbm_rec_word = 0;
        zmt_vbm_leb_reset(log, l);
    }
}

// Frees the whole array, whether or not an entry is on the free list, so no reserve write may
// still be in flight. The pointers are cleared, which makes a repeated call harmless.
void zmt_vbm_release_requests(zmt_log *log) {
    if (log->vbm_writes) {
        for (u32 i = 0; i < ZMT_VBM_RESERVE_REQUESTS; i++)
            if (log->vbm_writes[i].ioctx)
                brevon_request_put(log->vbm_writes[i].ioctx->request);
        kzmt_free(log->vbm_writes, sizeof(zmt_vbm_write) * ZMT_VBM_RESERVE_REQUESTS);
    }
    log->vbm_writes = nullptr;
    log->vbm_reserve = nullptr;
    if (log->vbm_pad)
        kzmt_free(log->vbm_pad, log->sector_size);
    log->vbm_pad = nullptr;
}

// Allocates outside the lock, then fills the free list, queues the LEBs from the oldest onward and
// sets the first threshold in one pool_lock section. A log that keeps no records gets none of this
// and returns 0.
int zmt_vbm_start(zmt_log *log) {
    if (!keeps(log))
        return 0;
    const size_t bytes = sizeof(zmt_vbm_write) * ZMT_VBM_RESERVE_REQUESTS;
    log->vbm_writes = static_cast<zmt_vbm_write *>(kzmt_malloc(bytes));
    log->vbm_pad = static_cast<u8 *>(kzmt_malloc(log->sector_size ? log->sector_size : 1));
    if (!log->vbm_writes || !log->vbm_pad) {
        zmt_vbm_release_requests(log);
        return -ENOMEM;
    }
    // Zeroed before the requests are taken, so that a failure halfway through the loop finds null
    // contexts in the entries not yet reached.
    memset(log->vbm_writes, 0, bytes);
    memset(log->vbm_pad, 0, log->sector_size);
    for (u32 i = 0; i < ZMT_VBM_RESERVE_REQUESTS; i++) {
        zmt_vbm_write *w = &log->vbm_writes[i];
        w->ioctx = log->channel ? brevon_request_get(log->channel, 1) : nullptr;
        if (!w->ioctx) {
            zmt_vbm_release_requests(log);
            return -ENOMEM;
        }
        w->log = log;
    }
    zamtrel_spin_lock(&log->pool_lock);
    // Pushed in reverse, so entry 0 is the first one taken.
    for (u32 i = ZMT_VBM_RESERVE_REQUESTS; i-- > 0;)
        reserve_push(log, &log->vbm_writes[i]);
    // Log order gives the queue its oldest-first order. The counter n ends the walk after
    // chan_lebs steps even if the chain were to loop.
    for (u16 l = log->oldest_leb, n = 0; l != NONE && l < log->chan_lebs && n < log->chan_lebs;
         l = log->lebs[l].next, n++)
        if (!queued(&log->lebs[l]))
            queue_tail(log, &log->lebs[l]);
    zmt_vbm_update_threshold(log, log->used_count);
    zamtrel_spin_unlock(&log->pool_lock);
    return 0;
}

// Places the threshold n - n / d LEBs after the oldest one, as t whole LEBs plus f / d of the
// next. For n = 10 and d = 4, q = 2 and r = 2 give t = 7 and f = 2, so it lies 7.5 LEBs in. A
// queue head whose in-flight stamp is before it is due in zmt_vbm_write_due.
void zmt_vbm_update_threshold(zmt_log *log, u32 n) {
    const u32 d = log->vbm_divisor ? log->vbm_divisor : (u32)ZMT_VBM_DIVISOR;
    const u32 q = n / d, r = n % d;
    const u32 t = n - q - (r ? 1 : 0);
    const u32 f = r ? d - r : 0;
    if (log->vbm_cursor_leb == NONE) {
        log->vbm_cursor_leb = log->oldest_leb;
        log->vbm_cursor_pos = 0;
    }
    // The cursor is kept between calls and only moves forward here; vbm_cursor_pos is its distance
    // from the oldest LEB, which zmt_vbm_leb_unlink corrects when LEBs leave. The walk stops at
    // the newest LEB even if t lies further on.
    while (log->vbm_cursor_leb != NONE && log->vbm_cursor_leb < log->chan_lebs &&
           log->vbm_cursor_pos < t && log->lebs[log->vbm_cursor_leb].next != NONE) {
        log->vbm_cursor_leb = log->lebs[log->vbm_cursor_leb].next;
        log->vbm_cursor_pos++;
    }
    u16 c = log->vbm_cursor_leb;
    if (c == NONE || c >= log->chan_lebs)
        return;
    // The fraction is rounded up to a whole packet: f = 2, d = 4 and 101 packets give (202 + 3) /
    // 4 = 51. The product is formed in 64 bits.
    const u64 part = ((u64)f * packets_per_leb(log) + d - 1) / d;
    log->vbm_threshold = zmt_vbm_stamp(log->lebs[c].sequence, (u32)part);
    // Within the append LEB the threshold is pulled back to that LEB's committed stamp, so the LEB
    // does not become due through its own stamp while it is still being filled.
    if (c == log->append_leb &&
        zmt_vbm_stamp_before(log->lebs[c].vbm_committed, log->vbm_threshold))
        log->vbm_threshold = log->lebs[c].vbm_committed;
}

// The stamp is reset before queueing: a newly linked LEB starts at its own sequence, which suits
// the tail of an oldest-first queue. Takes no lock itself, and uses used_count as it stands.
void zmt_vbm_leb_link(zmt_log *log, u16 leb) {
    if (!keeps(log) || leb >= log->chan_lebs)
        return;
    zmt_log_leb *l = &log->lebs[leb];
    zmt_vbm_leb_reset(log, l);
    if (!queued(l))
        queue_tail(log, l);
    zmt_vbm_update_threshold(log, log->used_count);
}

// Repairs the cursor and recomputes the threshold as if the LEB were already gone, then takes it
// off the queue. It reads the LEB's successor and sequence, so it has to run while both still
// describe the LEB's place in the log.
void zmt_vbm_leb_unlink(zmt_log *log, u16 leb, int kick) {
    if (!keeps(log) || leb >= log->chan_lebs)
        return;
    zamtrel_spin_lock(&log->pool_lock);
    zmt_log_leb *l = &log->lebs[leb];
    u16 c = log->vbm_cursor_leb;
    if (c != NONE && c < log->chan_lebs) {
        // An LEB older than the cursor brings the cursor one step closer to the oldest: position 5
        // becomes 4. When the cursor's own LEB leaves, its successor takes over at the same
        // position.
        if (l->sequence < log->lebs[c].sequence) {
            if (log->vbm_cursor_pos)
                log->vbm_cursor_pos--;
        } else if (c == leb && l->next != NONE) {
            log->vbm_cursor_leb = l->next;
        }
    }
    // The LEB is still included in used_count here, hence the minus one.
    zmt_vbm_update_threshold(log, log->used_count ? log->used_count - 1 : 0);
    unqueue(l);
    zamtrel_spin_unlock(&log->pool_lock);
    const u32 st = log->state.state;
    // Runs after the unlock because zmt_vbm_write_due takes pool_lock itself.
    if (kick && (st == ZMT_LOG_RUNNING || st == ZMT_LOG_COMPACTING))
        zmt_vbm_write_due(log);
}

// Looking at the queue head is enough, since the queue is ordered by committed stamp and the head
// has the oldest. Returns 1 when that stamp is at or before pos, and 0 for an empty queue.
int zmt_vbm_write_pending_before(zmt_log *log, u64 pos) {
    if (!keeps(log))
        return 0;
    zamtrel_spin_lock(&log->pool_lock);
    int r = 0;
    // A record leaves out what was appended at its stamp and after it.
    if (!queue_empty(log))
        r = !zmt_vbm_stamp_before(pos, log->lebs[leb_of(log, log->vbm_queue.next)].vbm_committed);
    zamtrel_spin_unlock(&log->pool_lock);
    return r;
}

// Stamps the write with the channel's last append position, as that LEB's sequence and a packet
// index. Callers hold pool_lock, and the stamp is taken before the bitmap pages are mapped, so the
// pages are never older than the stamp claims.
void zmt_vbm_write_begin(zmt_log *log, zmt_vbm_write *w, u16 leb) {
    struct zmt_request_position p = {};
    brevon_get_last_append_position(log->channel, &p);
    const zmt_eb_layout &lay = log->channel->eb_layout;
    u64 seq = p.leb < log->chan_lebs ? log->lebs[p.leb].sequence : 0;
    // Turns the byte position into a packet index: with 8,192 leading bytes and a stride of 4,096,
    // position 20,480 is packet 3. A position within the leading bytes counts as packet 0.
    u32 pk = lay.packet_stride && p.position > lay.leading_bytes
                 ? (p.position - lay.leading_bytes) / lay.packet_stride
                 : 0;
    zmt_log_leb *l = &log->lebs[leb];
    l->vbm_in_flight = zmt_vbm_stamp(seq, pk);
    __atomic_add_fetch(&l->vbm_pending, 1, __ATOMIC_SEQ_CST);
    // The reserved fields must reach the device as zero, because header_fault rejects a record
    // where they are not.
    memset(&w->header, 0, sizeof w->header);
    w->header.leb = leb;
    w->header.stamp = l->vbm_in_flight;
    w->leb = leb;
}

// Undoes zmt_vbm_write_begin under pool_lock. The in-flight stamp is rolled back only if it is
// still this write's own; a later write of the same LEB may have replaced it. Putting the write
// back on the free list is left to the caller.
void zmt_vbm_write_abort(zmt_log *log, zmt_vbm_write *w) {
    zmt_log_leb *l = &log->lebs[w->leb];
    if (l->vbm_in_flight == w->header.stamp)
        l->vbm_in_flight = l->vbm_committed;
    __atomic_sub_fetch(&l->vbm_pending, 1, __ATOMIC_SEQ_CST);
}

// Builds the append request for the LEB set by zmt_vbm_write_begin. On failure the callback is not
// set and nothing is rolled back here, so the caller must call zmt_vbm_write_abort.
int zmt_vbm_write_prepare(zmt_log *log, zmt_vbm_write *w) {
    brevon_request *req = w->ioctx->request;
    w->log = log;
    w->first_lba = record_lba(log, w->leb);
    w->lbas = record_lbas(log);
    const zmt_eb_layout &lay = log->channel->eb_layout;
    req->type = BREVON_REQ_APPEND;
    zmt_request_set_flush_queue(req, 3);
    zmt_log_request_packets(req, &lay, ZMT_OP_SYSTEM, w->lbas, w->first_lba);
    if (log->vbm_atomic)
        req->flags |= ZMT_VBM_RF_ATOMIC;
    // Header and zero padding together fill exactly one sector. The bitmap therefore begins on the
    // next one, and recovery can get the header with a one-sector read.
    int rc = map_bytes(log, req, &w->header, sizeof w->header, "header");
    if (!rc)
        rc = map_bytes(log, req, log->vbm_pad, log->sector_size - ZMT_VBM_REC_HEADER_BYTES,
                       "header padding");
    for (u32 j = 0; !rc && j < log->md_layout.vbm_blocks_per_leb; j++) {
        void *page = nullptr;
        rc = zmt_vbm_get_block(log, w->leb, j, &page);
        // One VBM block is one leaf of the bit array: 32,768 bits in 4,096 bytes. The mapping
        // order is the order within the record.
        if (!rc)
            rc = kzmt_sgl_map_bytes(req->sgl, page, 4096);
        if (rc)
            kzmt_print("<3>zmterr %s: unable to get bitmap data block %d, error %d\n", dev(log),
                       (int)j, rc);
    }
    if (rc)
        return rc;
    req->callback = zmt_vbm_write_done;
    req->callback_arg = w;
    return 0;
}

// Prepares a record write in a caller's own zmt_vbm_write, without regard to queue order or
// threshold. It does not issue the request; on failure the stamp and the pending count are already
// rolled back.
int zmt_vbm_write_leb(zmt_log *log, zmt_vbm_write *w, u16 leb) {
    if (leb >= log->chan_lebs)
        return -EINVAL;
    zamtrel_spin_lock(&log->pool_lock);
    zmt_vbm_write_begin(log, w, leb);
    // Written out of turn while a trim is held: its note may lie
    // before the stamp just taken, its range still in the bitmap, and a
    // rebuild would skip the note on the record's word. The LEB's committed
    // stamp is at or before every such note; the scan then replays from
    // there, which the newer bitmap can only shorten.
    zmt_log_leb *l = &log->lebs[leb];
    // Both copies of the stamp change together: zmt_vbm_write_abort compares them, and
    // zmt_vbm_write_done commits the one in the header.
    if (log->vbm_trims && zmt_vbm_stamp_before(l->vbm_committed, l->vbm_in_flight))
        l->vbm_in_flight = w->header.stamp = l->vbm_committed;
    zamtrel_spin_unlock(&log->pool_lock);
    int rc = zmt_vbm_write_prepare(log, w);
    if (rc) {
        zamtrel_spin_lock(&log->pool_lock);
        zmt_vbm_write_abort(log, w);
        zamtrel_spin_unlock(&log->pool_lock);
    }
    return rc;
}

// Writes records for the oldest queued LEBs until the head is no longer due, the reserve is empty
// or vbm_divisor rounds are used up. Nothing is reported to the caller; an LEB left over is picked
// up by a later call.
void zmt_vbm_write_due(zmt_log *log) {
    if (!keeps(log) || !log->vbm_divisor)
        return;
    for (u32 attempt = 0; attempt < log->vbm_divisor; attempt++) {
        zamtrel_spin_lock(&log->pool_lock);
        // The flag makes release() run this function again when the last hold is dropped.
        if (log->vbm_held) {
            log->vbm_deferred = 1;
            zamtrel_spin_unlock(&log->pool_lock);
            return;
        }
        if (queue_empty(log) || !log->vbm_reserve) {
            zamtrel_spin_unlock(&log->pool_lock);
            return;
        }
        u16 leb = leb_of(log, log->vbm_queue.next);
        // Tests the in-flight stamp, not the committed one, so an LEB whose write is already under
        // way with a new enough stamp is not written twice. It stays at the head until completion
        // requeues it, and the LEBs behind it wait.
        if (!zmt_vbm_stamp_before(log->lebs[leb].vbm_in_flight, log->vbm_threshold)) {
            zamtrel_spin_unlock(&log->pool_lock);
            return;
        }
        zmt_vbm_write *w = log->vbm_reserve;
        log->vbm_reserve = w->next;
        w->next = nullptr;
        zamtrel_ioctx *ctx = w->ioctx;
        // The write is reused, so its scatter list and request are emptied first; the list is
        // attached again after the request has been reset.
        kzmt_sgl_reset(ctx->sgl);
        brevon_request_reset(ctx->request);
        ctx->request->sgl = ctx->sgl;
        ctx->request->pending = 1;
        zmt_vbm_write_begin(log, w, leb);
        zamtrel_spin_unlock(&log->pool_lock);

        int rc = zmt_vbm_write_prepare(log, w);
        if (!rc && !zmt_store_up_can_issue(log))
            rc = -ENOSYS;
        // The write goes back to the reserve and the stamp is rolled back, so the same LEB can be
        // tried again. The round still counts, which keeps a lasting failure from looping forever.
        if (rc) {
            zamtrel_spin_lock(&log->pool_lock);
            zmt_vbm_write_abort(log, w);
            reserve_push(log, w);
            zamtrel_spin_unlock(&log->pool_lock);
            continue;
        }
        ctx->request->flags |= ZMT_VBM_RF_ISSUE;
        zmt_inflight_node_set(&ctx->request->inflight, w->first_lba, w->lbas);
        // Last use of the write in this round: from here on it belongs to the completion, which
        // may hand it back to the reserve.
        zmt_store_up_inflight_insert_and_issue(log, ctx->request);
    }
}

namespace {

void hold(zmt_log *log, u32 n, u32 trims) {
    if (!keeps(log) || !n)
        return;
    zamtrel_spin_lock(&log->pool_lock);
    log->vbm_held += n;
    log->vbm_trims += trims;
    zamtrel_spin_unlock(&log->pool_lock);
}

// Drops n holds, stopping at zero. When the last one goes and a write was put off meanwhile, the
// deferred flag is cleared under the lock, so only one releaser starts the writes, and it does so
// after unlocking.
void release(zmt_log *log, u32 n, u32 trims) {
    if (!keeps(log) || !n)
        return;
    zamtrel_spin_lock(&log->pool_lock);
    log->vbm_held = log->vbm_held > n ? log->vbm_held - n : 0;
    log->vbm_trims = log->vbm_trims > trims ? log->vbm_trims - trims : 0;
    const bool kick = !log->vbm_held && log->vbm_deferred;
    if (kick)
        log->vbm_deferred = 0;
    zamtrel_spin_unlock(&log->pool_lock);
    const u32 st = log->state.state;
    if (kick && (st == ZMT_LOG_RUNNING || st == ZMT_LOG_COMPACTING))
        zmt_vbm_write_due(log);
}

} // namespace

void zmt_vbm_hold(zmt_log *log, u32 n) { hold(log, n, 0); }
void zmt_vbm_release(zmt_log *log, u32 n) { release(log, n, 0); }
// A trim counts both as a hold, which stops zmt_vbm_write_due, and as a trim, which makes
// zmt_vbm_write_leb keep the older stamp. It must be paired with zmt_vbm_release_trim so that both
// counts come down.
void zmt_vbm_hold_trim(zmt_log *log) { hold(log, 1, 1); }
void zmt_vbm_release_trim(zmt_log *log) { release(log, 1, 1); }

// Enters the record's new place in the metadata tree, marks its packets valid and only then
// commits the stamp. If either step or the write itself fails, the log is failed and the old
// committed stamp stays.
void zmt_vbm_write_done(brevon_request *req) {
    zmt_vbm_write *w = static_cast<zmt_vbm_write *>(req->callback_arg);
    zmt_log *log = w->log;
    zmt_log_leb *l = &log->lebs[w->leb];
    int failed = req->status != 0;
    if (!failed) {
        const u32 P = packets_per_leb(log);
        const zmt_eb_layout &lay = log->channel->eb_layout;
        u32 pk = lay.packet_stride && req->offset > lay.leading_bytes
                     ? (req->offset - lay.leading_bytes) / lay.packet_stride
                     : 0;
        // Log address of the record's first packet. With a stride of 1,001, packet 7 of LEB 3 is
        // 16 + 3,003 + 7 = 3,026; zmt_vbm_recover_range divides it back into LEB and packet.
        u64 a = 16 + (u64)req->leb * (P + 1) + pk;
        u64 net = 0;
        int rc = log->mdtree ? zmt_mdtree_add(log->mdtree, w->first_lba, w->lbas, a, &net, nullptr)
                             : -EINVAL;
        if (rc) {
            kzmt_print("<3>zmterr %s: failed to update metadata for VBM data for LEB %u: %d\n",
                       dev(log), (unsigned)w->leb, rc);
            failed = 1;
        } else if ((rc = zmt_vbm_set_range(log, req->leb, pk, w->lbas)) != 0) {
            kzmt_print("<3>zmterr %s: Failed to record packets in validity map %u+%u %u,%u "
                       "%lu-%lu\n",
                       dev(log), (unsigned)req->leb, pk, (unsigned)w->leb, w->lbas,
                       (unsigned long)w->first_lba, (unsigned long)(w->first_lba + w->lbas - 1));
            failed = 1;
        }
    }
    if (failed) {
        zmt_request_dump(req, "VBMFAIL: ", 0);
        fail_log(log);
    }
    zamtrel_spin_lock(&log->pool_lock);
    if (!failed) {
        // The stamp comes from this write's header, because vbm_in_flight may already belong to a
        // later write of the LEB.
        l->vbm_committed = w->header.stamp;
        l->vbm_rec_offset = req->offset;
        l->vbm_rec_leb = req->leb;
        l->vbm_rec_word = req->addr_high;
        // The LEB may have been unlinked while the write was under way; it must not return to the
        // queue then.
        if (queued(l))
            requeue(log, l);
    }
    __atomic_sub_fetch(&l->vbm_pending, 1, __ATOMIC_SEQ_CST);
    zmt_store_up_inflight_remove(req);
    if (req->flags & ZMT_VBM_RF_RESERVE)
        reserve_push(log, w);
    zamtrel_spin_unlock(&log->pool_lock);
}

// Covers exactly the LBAs that zmt_vbm_write_done enters for the LEB. A log without a tree counts
// as a failure, and every failure also fails the log.
int zmt_vbm_record_invalidate(zmt_log *log, u16 leb) {
    u64 net = 0;
    int rc = log->mdtree ? zmt_mdtree_update(log->mdtree, record_lba(log, leb), record_lbas(log), 0,
                                             ~0ull, &net, nullptr)
                         : -EINVAL;
    if (rc) {
        kzmt_print("<3>zmterr %s: failed to invalidate VBM metadata: %d\n", dev(log), rc);
        fail_log(log);
    }
    return rc;
}

// The tree is updated first, and the LEB's fields are cleared only if that succeeded, so they do
// not lose a record the tree still maps. The zero stamp stands until zmt_vbm_leb_reset gives the
// LEB a new one.
int zmt_vbm_leb_invalidate(zmt_log *log, u16 leb) {
    if (!keeps(log))
        return 0;
    if (leb >= log->chan_lebs)
        return -EINVAL;
    int rc = zmt_vbm_record_invalidate(log, leb);
    if (rc)
        return rc;
    zamtrel_spin_lock(&log->pool_lock);
    zmt_log_leb *l = &log->lebs[leb];
    l->vbm_rec_leb = NONE;
    l->vbm_rec_offset = 0;
    l->vbm_committed = 0;
    zamtrel_spin_unlock(&log->pool_lock);
    return 0;
}

// Reads the first sectors of the LEB's record; one sector is enough for the header. The size is
// computed in 64 bits and checked before the device is touched.
int zmt_vbm_record_read(zmt_log *log, u16 leb, u32 sectors, void *buf, u32 buf_bytes) {
    u64 need = (u64)sectors * log->sector_size;
    if (need > buf_bytes) {
        kzmt_print("<3>zmterr %s: VBM record of LEB %u needs %lu bytes, more than the %u-byte "
                   "buffer\n",
                   dev(log), (unsigned)leb, (unsigned long)need, buf_bytes);
        return -EINVAL;
    }
    return zmt_store_up_device_read_sync(log, record_lba(log, leb), sectors, buf);
}

// A hole in the mapping ends the record being gathered, so pieces on either side of it are not
// joined.
int zmt_vbm_recover_gap(u64, u64, void *ctx) {
    static_cast<zmt_vbm_recover_ctx *>(ctx)->rec_leb = NONE;
    return 0;
}

// Gathers the mapped pieces of a record, which may arrive in several calls, in the context. Only a
// complete record is entered in its LEB; an address or LEB outside the channel stops the
// enumeration with -EINVAL.
int zmt_vbm_recover_range(u64 lba, u64 count, void *arg, u64 a, lrbtree_run *) {
    zmt_vbm_recover_ctx *c = static_cast<zmt_vbm_recover_ctx *>(arg);
    zmt_log *log = c->log;
    const u32 per = log->md_layout.vbm_lbas_per_leb;
    if (!per || lba < ZMT_SYS_LBA_VBM)
        return -EINVAL;
    const u64 L = (lba - ZMT_SYS_LBA_VBM) / per;
    if (L >= log->chan_lebs) {
        kzmt_print("<3>zmterr %s: VBM record LBA %lu names LEB %lu beyond the channel's %u\n",
                   dev(log), (unsigned long)lba, (unsigned long)L, log->chan_lebs);
        return -EINVAL;
    }
    // Addresses below 16 would wrap in the subtraction; they become an LEB number that the next
    // check refuses.
    const u64 H = a >= 16 ? (a - 16) / log->addr_stride : ~0ull;
    if (H >= log->chan_lebs) {
        kzmt_print("<3>zmterr %s: VBM record LBA %lu maps to log address %lu outside the "
                   "channel\n",
                   dev(log), (unsigned long)lba, (unsigned long)a);
        return -EINVAL;
    }
    bool continued = false;
    if (c->rec_leb != NONE) {
        // The next piece of the record being gathered: the same LBAs and log
        // addresses on, in the holding LEB itself or in its successor.
        u64 hs = log->lebs[c->holding_leb].sequence, s = log->lebs[H].sequence;
        if (lba == c->first_lba + c->seen && a == zmt_log_addr_advance(log, c->first_addr, c->seen) &&
            (H == c->holding_leb || s == hs + 64)) {
            c->seen += count;
            continued = true;
        } else {
            // The gathered part is given up, but the present piece is still tried below as the
            // start of another record.
            c->rec_leb = NONE;
        }
    }
    if (!continued) {
        // A record can only start at the first LBA of its slot. A piece from the middle, whose
        // beginning is not mapped, is passed over without an error.
        if (lba != record_lba(log, (u16)L))
            return 0;
        const zmt_eb_layout &lay = log->channel->eb_layout;
        c->rec_leb = (u16)L;
        c->first_lba = lba;
        c->seen = count;
        c->first_addr = a;
        c->holding_leb = (u16)H;
        // Inverse of the packet calculation in zmt_vbm_write_done: packet 3 with a stride of 4,096
        // and 8,192 leading bytes is offset 20,480.
        c->offset = lay.packet_stride * (u32)((a - 16) % log->addr_stride) + lay.leading_bytes;
    }
    if (c->seen == record_lbas(log)) {
        zmt_log_leb *l = &log->lebs[c->rec_leb];
        // A record is accepted only for a closed LEB, and only if it lies in that LEB or a younger
        // one. One held by an older LEB was written before this LEB's present sequence began.
        if (l->functional_state.state == ZMT_LEB_FUNC_CLOSED &&
            l->sequence <= log->lebs[c->holding_leb].sequence) {
            l->vbm_rec_offset = c->offset;
            l->vbm_rec_leb = c->holding_leb;
            l->vbm_rec_word = 0;
        }
        c->rec_leb = NONE;
    }
    return 0;
}

namespace {

const struct zmt_mdtree_range_ops recover_ops = {zmt_vbm_recover_range, zmt_vbm_recover_gap, nullptr};

// Checks a record's header sector against the LEB it describes: null when
// it holds, else what is wrong.
const char *header_fault(const zmt_log *log, u16 leb, const u8 *buf) {
    zmt_vbm_rec_header h;
    // Copied out because the buffer is plain bytes with no promised alignment.
    memcpy(&h, buf, sizeof h);
    if (h.zero0 || h.zero4)
        return "non-zero reserved fields";
    if (h.leb != leb)
        return "header names another LEB";
    // Such a stamp stems from an earlier use of the LEB and says nothing about its present
    // contents.
    if (zmt_vbm_stamp_before(h.stamp, zmt_vbm_stamp(log->lebs[leb].sequence, 0)))
        return "stamp before the LEB's start";
    return nullptr;
}

// Stable insertion sort of the queue by committed stamp: an LEB moves back
// only past LEBs whose stamps are younger than its own.
void sort_queue(zmt_log *log) {
    if (queue_empty(log))
        return;
    zmt_log_leb_link *n = log->vbm_queue.next->next;
    while (n != &log->vbm_queue) {
        // Saved first, because unqueue clears the links of n. Stamps 30, 10, 20 become 10, 30, 20
        // and then 10, 20, 30.
        zmt_log_leb_link *next = n->next;
        zmt_log_leb *l = &log->lebs[leb_of(log, n)];
        zmt_log_leb_link *at = n->prev;
        while (at != &log->vbm_queue &&
               zmt_vbm_stamp_before(l->vbm_committed, log->lebs[leb_of(log, at)].vbm_committed))
            at = at->prev;
        if (at != n->prev) {
            unqueue(l);
            link_after(&l->vbm_link, at);
        }
        n = next;
    }
}

} // namespace

// Finds the records through the metadata tree, drops the mappings of LEBs without a usable one,
// reads the stamps and sorts the queue. The enumeration only fills in records it finds, so
// vbm_rec_leb must be unset beforehand, as zmt_vbm_init leaves it. The scratch buffer must hold a
// whole record, though only header sectors are read here.
int zmt_vbm_recover(zmt_log *log, int skip_stamps, void *scratch, u32 scratch_bytes) {
    if (!keeps(log))
        return 0;
    if (!log->mdtree || !log->lebs)
        return -EINVAL;
    const u64 need = (u64)record_lbas(log) * log->sector_size;
    if (need > scratch_bytes) {
        kzmt_print("<3>zmterr %s: VBM record of %lu bytes does not fit the %u-byte scratch page\n",
                   dev(log), (unsigned long)need, scratch_bytes);
        return -EINVAL;
    }
    zmt_vbm_recover_ctx c = {};
    c.log = log;
    c.rec_leb = NONE;
    int rc = zmt_mdtree_enumerate(log->mdtree, ZMT_SYS_LBA_VBM, ZMT_SYS_LBA_VBM_SPAN, &recover_ops,
                                  &c, 0);
    if (rc)
        return rc;
    // Also removes what is left of incomplete or refused records, so that the tree maps no record
    // the LEB does not know of.
    for (u32 i = 0; i < log->chan_lebs; i++)
        if (log->lebs[i].vbm_rec_leb == NONE && (rc = zmt_vbm_record_invalidate(log, (u16)i)) != 0)
            return rc;
    // With skip_stamps the stamps stay as they are, and only the sorting below still follows.
    if (!skip_stamps) {
        for (u16 l = log->oldest_leb, n = 0; l != NONE && l < log->chan_lebs && n < log->chan_lebs;
             l = log->lebs[l].next, n++) {
            zmt_log_leb *r = &log->lebs[l];
            if (r->vbm_rec_leb == NONE) {
                // Without a record the stamp goes back to the LEB's start, so all of its packets
                // count as uncovered.
                zmt_vbm_leb_reset(log, r);
                continue;
            }
            rc = zmt_vbm_record_read(log, l, 1, scratch, scratch_bytes);
            if (rc)
                return rc;
            const char *why = header_fault(log, l, static_cast<const u8 *>(scratch));
            if (why) {
                // A record that does not describe its LEB is no record: the
                // scan rebuilds the LEB's bitmap from the LEB itself.
                kzmt_print("<3>zmterr %s: VBM record of LEB %u dropped: %s\n", dev(log),
                           (unsigned)l, why);
                if ((rc = zmt_vbm_record_invalidate(log, l)) != 0)
                    return rc;
                zmt_vbm_leb_reset(log, r);
                continue;
            }
            u64 stamp;
            memcpy(&stamp, static_cast<const u8 *>(scratch) + 8, sizeof stamp);
            // No write is under way for the LEB at this point, so both stamps are the one on the
            // device.
            r->vbm_committed = r->vbm_in_flight = stamp;
        }
    }
    // The stamps have changed under the queue. zmt_vbm_write_due and zmt_vbm_write_pending_before
    // look only at the head, so the order must be restored before they are used.
    zamtrel_spin_lock(&log->pool_lock);
    sort_queue(log);
    zamtrel_spin_unlock(&log->pool_lock);
    return 0;
}
