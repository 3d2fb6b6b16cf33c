// The read and write paths behind the dispatch: a read bio becomes chains of
// channel reads built from the forward map (zero-fill for unmapped runs); a
// write bio becomes one append on the data log whose completion maps the
// sectors and marks their packets valid.
//
// Bad input (a length that is no whole number of sectors, a range past the
// capacity) completes the bio with -EINVAL before anything reaches the media.
#include <errno.h>

#include "datapath/zmt_bio.h"

#include "kzmt_errors.h"
#include "kzmt_log.h"
#include "kzmt_mem.h"
#include "kzmt_time.h"
#include "channel/zmt_channel.h"
#include "channel/zmt_geometry.h"
#include "channel/zmt_req_engine.h"
#include "channel/zmt_request.h"
#include "datapath/zmt_device.h"
#include "datapath/zmt_frontend.h"
#include "datapath/zmt_fwdmap.h"
#include "datapath/zmt_gc.h"
#include "datapath/zmt_issue.h"
#include "datapath/zmt_velnix.h"
#include "store/log/zmt_eb_header.h"
#include "store/log/zmt_log.h"
#include "store/log/zmt_log_freeze.h"
#include "store/log/zmt_log_leb.h"
#include "store/log/zmt_log_req.h"
#include "store/log/zmt_log_state.h"
#include "store/log/zmt_log_pool.h"
#include "store/meta/zmt_mdtree.h"
#include "store/meta/zmt_vbm.h"

namespace {

void (*g_park_hook)(void) = nullptr;
constexpr u32 kRunLimit = 2048;                  // sectors of one run or bio
constexpr u32 kHeldLebs = 16;                    // LEBs one pass may read from
constexpr u64 kAdmitPatienceUs = 60000000;       // a full log that frees nothing this long refuses

// The read context in the bio's path area.
struct read_ctx {
    struct kzmt_bio *bio;
    u64 start;
    u64 count;
    u64 cursor;
    u64 remaining;
    struct zmt_log_leb_link park;   // on a frozen LEB's parked list
    u8 mapped_here;                 // the read mapped the bio's list for DMA itself
    u8 held_count;
    u16 held[kHeldLebs];            // LEBs this pass counts itself a reader of
};
static_assert(sizeof(read_ctx) <= ZMT_BIO_PATH_CONTEXT_BYTES, "read context fits the bio's area");

// One pass's frame.
struct walk {
    struct read_ctx *rc;
    struct zmt_device *dev;
    struct brevon_request *head;    // the pass's head request (filled or not)
    u32 filled;                     // requests filled in this pass
    u8 parked;
};

// The write context in the bio's path area.
struct write_ctx {
    struct zmt_log *log;
    u64 sector;
    u64 count;
    struct kzmt_bio *bio;
};
static_assert(sizeof(write_ctx) <= ZMT_BIO_PATH_CONTEXT_BYTES, "write context fits the bio's area");

struct read_ctx *read_of_park(struct zmt_log_leb_link *l)
{
    return reinterpret_cast<struct read_ctx *>(reinterpret_cast<u8 *>(l) - __builtin_offsetof(read_ctx, park));
}

void stats_add(struct zmt_device *dev, u64 *field, s64 delta)
{
    zamtrel_spin_lock_irqsave(&dev->stats_lock);
    *field += (u64)delta;
    zamtrel_spin_unlock_irqrestore(&dev->stats_lock);
}

void reset_head(struct brevon_request *req, struct kzmt_bio *bio)
{
    brevon_request_reset(req);
    req->pending = 1;
    req->sgl = bio->sgl;
    req->flags |= BREVON_RF_SYNC;
}

// A request for the pass: the head first, then chained ones without waiting.
struct brevon_request *take_request(struct walk *w)
{
    if (!w->filled)
        return w->head;
    struct brevon_request *head = w->head;
    return brevon_request_get_chained(w->dev->channel, 0, &head);
}

s32 slice(struct walk *w, struct brevon_request *req, u64 first, u64 n)
{
    struct kzmt_bio *bio = w->rc->bio;
    const u32 ss = w->dev->data_log.sector_size;
    req->sgl = bio->sgl;
    const int rc = kzmt_sgl_dma_slice(bio->sgl, req->dma_map, (u32)((first - w->rc->start) * ss), (u32)(n * ss));
    if (rc) {
        // A media read names the slice's code; a zero fill does not.
        if (req->data_op == BREVON_OP_ZEROS)
            kzmt_print(KZMT_ERR "%s: failed to map bio buffer to request\n", zmt_device_get_bus_name(w->dev));
        else
            kzmt_print(KZMT_ERR "%s: failed to map bio buffer to request: %d\n", zmt_device_get_bus_name(w->dev),
                       rc);
        return -EPERM;
    }
    req->dma_view = req->dma_map;
    return 0;
}

// Counts the pass in as a reader of the LEB, once per pass, while the walk
// still holds the map's lock. False when the pass already reads from as
// many LEBs as it can keep: the rest waits for the next pass.
bool hold_leb(struct read_ctx *rc, struct zmt_log *log, u16 leb)
{
    for (u32 i = 0; i < rc->held_count; i++)
        if (rc->held[i] == leb)
            return true;
    if (rc->held_count == kHeldLebs)
        return false;
    zmt_leb_reader_get(&log->lebs[leb]);
    rc->held[rc->held_count++] = leb;
    return true;
}

// The pass's media reads are back (or were never sent): its LEBs may go.
void release_held(struct read_ctx *rc)
{
    struct zmt_log *log = &rc->bio->dev->data_log;
    for (u32 i = 0; i < rc->held_count; i++)
        zmt_leb_reader_put(&log->lebs[rc->held[i]]);
    rc->held_count = 0;
}

s32 add_piece(struct walk *w, u16 leb, u32 packet, u64 first, u64 n)
{
    struct zmt_log *log = &w->dev->data_log;
    struct zmt_log_leb *rec = &log->lebs[leb];
    if (__atomic_load_n(&rec->frozen, __ATOMIC_SEQ_CST)) {
        if (!w->filled && zmt_log_leb_park(rec, &w->rc->park)) {
            w->parked = 1;
            return -EAGAIN;
        }
        if (w->filled)
            return -EAGAIN;
    }
    if (!hold_leb(w->rc, log, leb))
        return -EAGAIN;
    struct brevon_request *req = take_request(w);
    if (!req)
        return -EAGAIN;
    req->type = BREVON_REQ_READ;
    req->leb = leb;
    req->offset = log->eb_layout.leading_bytes + packet * log->eb_layout.packet_stride;
    zmt_log_request_packets(req, &log->eb_layout, first >= ZMT_MDTREE_SYS_FIRST ? (u8)ZMT_OP_SYSTEM : (u8)0, (u32)n,
                            first);
    req->flags &= ~(u64)0x2040;
    req->length = (u32)(n * log->sector_size);
    s32 rc = slice(w, req, first, n);
    if (rc)
        return rc;
    w->filled++;
    w->rc->cursor += n;
    w->rc->remaining -= n;
    return 0;
}

int on_data(u64 lba, u64 n, void *c, u64 addr, struct lrbtree_run *)
{
    struct walk *w = static_cast<struct walk *>(c);
    struct zmt_log *log = &w->dev->data_log;
    if (n > kRunLimit || addr < 16)
        return -EINVAL;
    u32 leb = zmt_log_addr_leb(log, addr), packet = zmt_log_addr_packet(log, addr);
    if (leb < log->first_leb || leb >= (u32)log->first_leb + log->leb_count)
        return -EINVAL;
    u32 per = zmt_leb_raw_packets(log, (u16)leb);
    u64 left = per > packet ? per - packet : 0;
    if (n <= left)
        return add_piece(w, (u16)leb, packet, lba, n);
    if (left) {
        s32 rc = add_piece(w, (u16)leb, packet, lba, left);
        if (rc)
            return rc;
    }
    u64 next = zmt_log_addr_advance(log, addr, left);
    if (next == ~0ull || next < 16)
        return -EINVAL;
    u32 leb2 = zmt_log_addr_leb(log, next), packet2 = zmt_log_addr_packet(log, next);
    if (leb2 < log->first_leb || leb2 >= (u32)log->first_leb + log->leb_count ||
        n - left > zmt_leb_raw_packets(log, (u16)leb2) - packet2)
        return -EINVAL;
    return add_piece(w, (u16)leb2, packet2, lba + left, n - left);
}

int on_empty(u64 lba, u64 n, void *c)
{
    struct walk *w = static_cast<struct walk *>(c);
    if (n > kRunLimit)
        return -E2BIG;
    // The caching module serves what its own reads find unmapped on its
    // cache; without its callback the read fails.
    if (w->dev->cache_format && (w->rc->bio->flags & KZMT_BIO_CACHE_MODULE)) {
        auto *fn = __atomic_load_n(&zmt_velnix_cb.read_unmapped, __ATOMIC_ACQUIRE);
        if (!fn)
            return -ENXIO;
        const int r = fn(w->rc->bio, lba, n);
        if (r)
            return r;
        w->rc->cursor += n;
        w->rc->remaining -= n;
        return 0;
    }
    struct brevon_request *req = take_request(w);
    if (!req)
        return -EAGAIN;
    req->type = BREVON_REQ_READ;
    req->leb = ZMT_NO_LEB;
    req->offset = 0;
    req->data_op = BREVON_OP_ZEROS;
    req->length = (u32)(n * w->dev->data_log.sector_size);
    s32 rc = slice(w, req, lba, n);
    if (rc)
        return rc;
    w->filled++;
    w->rc->cursor += n;
    w->rc->remaining -= n;
    return 0;
}

const struct zmt_mdtree_range_ops kReadOps = {on_data, on_empty, nullptr};

void read_finish(struct read_ctx *rc, s32 status)
{
    struct kzmt_bio *bio = rc->bio;
    struct zmt_device *dev = bio->dev;
    if (rc->mapped_here) {
        kzmt_sgl_dma_unmap(bio->sgl);
        rc->mapped_here = 0;
    }
    zamtrel_spin_lock_irqsave(&dev->stats_lock);
    if (!status)
        dev->stats.bytes_read += bio->size;
    dev->stats.reads_in_flight--;
    zamtrel_spin_unlock_irqrestore(&dev->stats_lock);
    // Host traffic for the groom selector's idle decision.
    if (!status)
        zmt_gc_account_host_io(&dev->data_log, bio->size);
    zmt_bio_complete(bio, bio->size, status);
}

void read_request_done(struct brevon_request *req);

// The caching module hears of its own reads once their last pass is built.
void module_read_done(struct kzmt_bio *bio)
{
    if (!(bio->flags & KZMT_BIO_CACHE_MODULE))
        return;
    auto *fn = __atomic_load_n(&zmt_velnix_cb.read_done, __ATOMIC_ACQUIRE);
    if (fn)
        fn(bio);
}

// One pass of the walk from the cursor with the head request (not yet
// filled). 0, or -EBUSY for a must-not-wait submitter.
s32 read_continue(struct read_ctx *rc, struct brevon_request *head)
{
    struct kzmt_bio *bio = rc->bio;
    struct zmt_device *dev = bio->dev;
    struct walk w = {rc, dev, head, 0, 0};
    // The walk takes the map's read lock: a writer holds it only while it
    // maps a completed write, never across a media wait. A submitter that
    // must not wait gets -EBUSY instead of waiting for a writer.
    const u32 mode =
        ZMT_MDTREE_ENUM_BY_LEB | ((bio->flags & KZMT_BIO_NOWAIT) ? (u32)ZMT_MDTREE_ENUM_NOWAIT : 0u);
    int r = zmt_mdtree_enumerate(dev->mdtree, rc->cursor, rc->remaining, &kReadOps, &w, mode);
    if (r == -EBUSY && !w.filled) {
        release_held(rc);
        bio->result = -EBUSY;
        return -EBUSY;
    }
    if (r < 0 && r != -EAGAIN && r != -ENOENT) {
        kzmt_print(KZMT_INFO "%s: unable to complete read (errno = %d)\n", zmt_device_get_bus_name(dev), r);
        if (w.filled) {
            // Give back what the pass built: nothing of it was submitted.
            struct brevon_request *h = head;
            while (!zmt_list_empty(&h->chain)) {
                struct zmt_list *l = h->chain.next;
                zmt_list_del(l);
                brevon_request_put(reinterpret_cast<struct brevon_request *>(
                    reinterpret_cast<u8 *>(l) - __builtin_offsetof(brevon_request, chain)));
            }
            reset_head(head, bio);
        }
        release_held(rc);
        read_finish(rc, r);
        return 0;
    }
    if (!w.filled && w.parked) {
        // The read belongs to its resume now, which may already run on
        // another thread: nothing of it is touched here. A park needs an
        // empty pass, so this pass holds no LEB.
        if (void (*hook)(void) = __atomic_load_n(&g_park_hook, __ATOMIC_ACQUIRE))
            hook();
        return 0;
    }
    if (!w.filled) {
        release_held(rc);
        if (rc->remaining) {
            read_finish(rc, -EIO);
            return 0;
        }
        // The caching module served the rest.
        module_read_done(bio);
        read_finish(rc, 0);
        return 0;
    }
    if (!rc->remaining)
        module_read_done(bio);
    bio->flags &= ~(u32)KZMT_BIO_NOWAIT;
    head->callback = read_request_done;
    head->callback_arg = rc;
    brevon_submit_request(head);
    return 0;
}

void read_request_done(struct brevon_request *req)
{
    struct read_ctx *rc = static_cast<struct read_ctx *>(req->callback_arg);
    s32 status = req->status;
    if (status <= -1024 && status >= -1028)
        status = -EIO;
    release_held(rc);
    if (!rc->remaining || status) {
        read_finish(rc, status);
        return;
    }
    reset_head(req, rc->bio);
    read_continue(rc, req);
}

// The data path's per-bio context.
template <typename T> T *path(struct kzmt_bio *bio) { return static_cast<T *>(zmt_bio_path_context(bio)); }

// ---- writes ---------------------------------------------------------------------------------

void account_end(struct zmt_device *dev, u64 sectors, u64 bytes)
{
    zamtrel_spin_lock_irqsave(&dev->stats_lock);
    dev->stats.write_sectors_in_flight -= sectors;
    if (bytes)
        dev->stats.bytes_written += bytes;
    else
        dev->stats.writes_started--;
    dev->stats.writes_in_flight--;
    zmt_frontend_writes_in_flight(dev, (u32)dev->stats.writes_in_flight);
    zamtrel_spin_unlock_irqrestore(&dev->stats_lock);
}

// Admission against the log's free packets and the log's write hold-off.
// 0, -ENOSPC (must not wait, or nothing was freed for a long time) or -EIO.
// *alone: no other write of the device was in flight at admission.
s32 write_admit(struct zmt_device *dev, u64 n, bool may_sleep, bool *alone)
{
    struct zmt_log *log = &dev->data_log;
    const u64 ppl = log->packets_per_leb;
    u64 waited_us = 0, last_free = ~0ull;
    zamtrel_spin_lock_irqsave(&dev->stats_lock);
    for (;;) {
        const u64 free = __atomic_load_n(&log->free_packets, __ATOMIC_SEQ_CST);
        // The runway (5 LEBs and what the metadata blocks in use take) stays
        // free, so that the groomer and a detach's checkpoint keep their room.
        const u64 need = n + dev->stats.write_sectors_in_flight + zmt_log_runway(log);
        // Held back while the log is at its runway, so that the groomer
        // catches up before writers take the space the metadata needs.
        const bool held = __atomic_load_n(&dev->write_holdoff, __ATOMIC_SEQ_CST) & 1u;
        if (!held && need < free)
            break;
        const u32 st = log->state.state;
        if (dev->write_mode != ZMT_WRITE_MODE_NORMAL && n + dev->stats.write_sectors_in_flight + 3 * ppl < free)
            break;
        if (st == ZMT_LOG_UNRECOVERABLE_ERROR) {
            zamtrel_spin_unlock_irqrestore(&dev->stats_lock);
            return -EIO;
        }
        if (st == ZMT_LOG_AGENTS_QUIESCING || st == ZMT_LOG_AGENTS_STOPPED) {
            if (log->free_count >= 3)
                break;
            zamtrel_spin_unlock_irqrestore(&dev->stats_lock);
            return -EIO;
        }
        if (!may_sleep) {
            zamtrel_spin_unlock_irqrestore(&dev->stats_lock);
            return -ENOSPC;
        }
        // Space comes back only through the groomer: without grooming, or
        // when no LEB was freed for a long time, the writer gets an answer
        // instead of waiting for ever.
        if (!zmt_gc_grooming_enabled(log) || (waited_us >= kAdmitPatienceUs && free == last_free)) {
            zamtrel_spin_unlock_irqrestore(&dev->stats_lock);
            return -ENOSPC;
        }
        if (free != last_free) {
            last_free = free;
            waited_us = 0;
        }
        zmt_gc_wake(log->gc);
        zamtrel_condvar_timedwait(&log->leb_avail_cv, &dev->stats_lock, 10000);
        waited_us += 10000;
    }
    dev->stats.writes_started++;
    *alone = dev->stats.writes_in_flight == 0;
    dev->stats.writes_in_flight++;
    dev->stats.write_sectors_in_flight += n;
    zmt_frontend_writes_in_flight(dev, (u32)dev->stats.writes_in_flight);
    zamtrel_spin_unlock_irqrestore(&dev->stats_lock);
    return 0;
}

// The commit of a completed append: map the sectors, mark the packets valid.
s32 commit_write(struct write_ctx *wc, struct brevon_request *req)
{
    struct zmt_log *log = wc->log;
    struct zmt_device *dev = wc->bio->dev;
    const char *name = zmt_device_get_bus_name(dev);
    const struct zmt_eb_layout &l = log->eb_layout;
    // An append may be split at an LEB's end: the first part at the
    // request's position, the rest from the first packet of the next LEB.
    const u16 leb = req->leb;
    const u32 packet = (req->offset - l.leading_bytes) / l.packet_stride;
    const struct zmt_request_position end = req->end_position;
    u64 rest = end.leb == leb ? 0 : (end.position - l.leading_bytes) / l.packet_stride;
    if (rest > wc->count)
        rest = wc->count;
    const u64 first = wc->count - rest;
    struct { u16 leb; u32 packet; u64 lba; u64 n; } parts[2] = {
        {leb, packet, wc->sector, first}, {end.leb, 0, wc->sector + first, rest}};
    for (const auto &p : parts) {
        if (!p.n)
            continue;
        const u64 addr = 16 + (u64)log->addr_stride * p.leb + p.packet;
        u64 net = 0;
        s32 rc = zmt_mdtree_add(dev->mdtree, p.lba, p.n, addr, &net, nullptr);
        if (rc) {
            kzmt_print(KZMT_ERR "%s: Failed to record sectors in LRBTree nv_addr: %d+%d\n", name, (int)p.leb,
                       (int)(l.leading_bytes + p.packet * l.packet_stride));
            zmt_request_dump(req, "LRBTFAIL: ", 0);
            if (log->state.state != ZMT_LOG_UNRECOVERABLE_ERROR)
                zmt_log_fail(log, 7, 0, 0);
            return rc;
        }
        rc = zmt_vbm_set_range(log, p.leb, p.packet, p.n);
        if (rc < 0) {
            kzmt_print(KZMT_ERR "%s: Failed to record packets in validity map %u+%u %u,%u %lu-%lu\n", name,
                       (unsigned)p.leb, (unsigned)(l.leading_bytes + p.packet * l.packet_stride), (unsigned)p.leb,
                       (unsigned)p.packet, (unsigned long)p.lba, (unsigned long)(p.lba + p.n));
            if (log->state.state != ZMT_LOG_UNRECOVERABLE_ERROR)
                zmt_log_fail(log, 7, 0, 0);
            return rc;
        }
    }
    return 0;
}

void write_request_done(struct brevon_request *req)
{
    struct write_ctx *wc = static_cast<struct write_ctx *>(req->callback_arg);
    struct kzmt_bio *bio = wc->bio;
    struct zmt_device *dev = bio->dev;
    s32 status = req->status;
    if (!status) {
        s32 rc = commit_write(wc, req);
        if (rc < 0) {
            kzmt_print(KZMT_ERR "%s: zmt_txn_complete_write_request failed with error code %s: %s\n",
                       zmt_device_get_bus_name(dev), izmt_strerror_sym(rc), izmt_strerror(rc));
            status = rc;
        }
    } else if (status <= -1024 && status >= -1028) {
        status = -EIO;
    }
    zmt_issue_remove(req);
    const u64 size = bio->size;
    const u64 sectors = wc->count;
    if (!status)
        zmt_gc_account_host_io(&dev->data_log, size);
    // The device's figures before the completion: the bio's end may let a
    // detach free the device.
    account_end(dev, sectors, status ? 0 : size);
    zmt_bio_complete(bio, size, status);
}

}  // namespace

s32 zmt_handle_read_bio(struct zmt_device *dev, struct kzmt_bio *bio)
{
    bio->submit_time = zamtrel_getmicrotime();
    u64 count = 0;
    s32 rc = zmt_bio_check_range(dev, bio, &count);
    if (rc) {
        zmt_bio_complete(bio, bio->size, rc);
        return rc;
    }
    struct read_ctx *r = path<read_ctx>(bio);
    *r = read_ctx{};
    r->bio = bio;
    r->start = r->cursor = bio->sector;
    r->count = r->remaining = count;
    r->park.next = r->park.prev = &r->park;
    if (!kzmt_sgl_num_mapped(bio->sgl)) {
        if (kzmt_sgl_dma_map(bio->sgl, bio->dmap, KZMT_DMA_READ) < 0) {
            zmt_bio_complete(bio, bio->size, -EPERM);
            return -EPERM;
        }
        r->mapped_here = 1;
    }
    struct brevon_request *head = bio->ioctx->request;
    head->callback_arg = r;
    zamtrel_spin_lock_irqsave(&dev->stats_lock);
    dev->stats.reads_started++;
    dev->stats.reads_in_flight++;
    zamtrel_spin_unlock_irqrestore(&dev->stats_lock);
    rc = read_continue(r, head);
    if (rc == -EBUSY) {
        if (r->mapped_here) {
            kzmt_sgl_dma_unmap(bio->sgl);
            r->mapped_here = 0;
        }
        stats_add(dev, &dev->stats.reads_in_flight, -1);
    }
    return rc;
}

void zmt_read_set_park_hook(void (*hook)(void))
{
    __atomic_store_n(&g_park_hook, hook, __ATOMIC_RELEASE);
}

void zmt_read_resume(struct zmt_log_leb_link *read, int status)
{
    struct read_ctx *rc = read_of_park(read);
    rc->park.next = rc->park.prev = &rc->park;
    rc->bio->flags &= ~(u32)KZMT_BIO_NOWAIT;
    if (status) {
        read_finish(rc, status);
        return;
    }
    struct brevon_request *head = rc->bio->ioctx->request;
    reset_head(head, rc->bio);
    read_continue(rc, head);
}

s32 zmt_handle_write_bio(struct zmt_device *dev, struct kzmt_bio *bio)
{
    const u64 now = zamtrel_getmicrotime();
    struct zmt_log *log = &dev->data_log;
    u64 count = 0;
    s32 rc = zmt_bio_check_range(dev, bio, &count);
    if (rc) {
        zmt_bio_complete(bio, bio->size, rc);
        return rc;
    }
    if (count > kRunLimit) {
        zmt_bio_complete(bio, bio->size, -E2BIG);
        return -E2BIG;
    }
    if ((__atomic_load_n(&dev->flags, __ATOMIC_SEQ_CST) & ZMT_DEVICE_FLAG_READ_ONLY) ||
        dev->write_mode == ZMT_WRITE_MODE_READ_ONLY) {
        zmt_bio_complete(bio, bio->size, -EROFS);
        return -EROFS;
    }
    bio->submit_time = now;
    if (dev->write_mode == ZMT_WRITE_MODE_REDUCED) {
        if (!(bio->flags & KZMT_BIO_NOWAIT)) {
            kzmt_msleep(1);
        } else if (now - dev->last_reduced_write <= 1000) {
            bio->result = -EBUSY;
            return -EBUSY;
        }
        dev->last_reduced_write = now;
    }
    bool alone = false;
    rc = write_admit(dev, count, !(bio->flags & KZMT_BIO_NOWAIT), &alone);
    if (rc == -ENOSPC) {
        // Left to the submitter, which completes it (or retries) once.
        bio->result = -ENOSPC;
        return -ENOSPC;
    }
    if (rc) {
        zmt_bio_complete(bio, bio->size, -EIO);
        return -EIO;
    }
    if (zmt_device_state(dev) == ZMT_DEV_UNRECOVERABLE_ERROR) {
        account_end(dev, count, 0);
        zmt_bio_complete(bio, bio->size, -EIO);
        return -EIO;
    }
    struct write_ctx *wc = path<write_ctx>(bio);
    *wc = write_ctx{log, bio->sector, count, bio};
    struct brevon_request *req = bio->ioctx->request;
    struct zamtrel_channel *ch = dev->channel;
    req->type = BREVON_REQ_APPEND;
    // There is no write cache: a write completes only once it is on the
    // media, so every host write is flush-tracked (the channel still packs
    // writes that arrive together into one page before it programs it).
    // A write with no other in flight has nothing to be packed with: its
    // page is programmed at once rather than after the packing delay, which
    // the host's timer tick stretches to 10 ms.
    (void)ch;
    zmt_request_set_flush_queue(req, alone ? 2 : 1);
    zmt_log_request_packets(req, &log->eb_layout, bio->sector >= ZMT_MDTREE_SYS_FIRST ? (u8)ZMT_OP_SYSTEM
                                                                                          : (u8)ZMT_OP_DATA,
                            (u32)count, bio->sector);
    req->sgl = bio->sgl;
    req->dma_view = kzmt_sgl_num_mapped(bio->sgl) ? bio->dmap : nullptr;
    req->callback = write_request_done;
    req->callback_arg = wc;
    zmt_issue_insert_and_submit(log, req);
    return 0;
}
