// Discard (trim) of an attached device and the atomic-write entries.
#include "datapath/zmt_discard.h"

#include <errno.h>

#include "kzmt_lock.h"
#include "kzmt_log.h"
#include "channel/zmt_channel.h"
#include "channel/zmt_req_engine.h"
#include "channel/zmt_request.h"
#include "datapath/zmt_bio.h"
#include "datapath/zmt_device.h"
#include "datapath/zmt_inflight.h"
#include "store/log/zmt_log.h"
#include "store/log/zmt_log_req.h"
#include "store/log/zmt_log_state.h"
#include "store/meta/zmt_mdtree.h"
#include "store/meta/zmt_vbm.h"
#include "store/meta/zmt_vbm_rec.h"
#include "store/scan/zmt_scan.h"
#include "zmt-lrbtree/lrbtree.h"

namespace {

// What a discard keeps beside its request, in the bio's path area.
struct discard_ctx {
    struct zmt_log *log;
    struct kzmt_bio *bio;
    u64 sector;
    u64 count;          // 0: nothing to trim
    u8 tracked;         // the range is in the in-flight tree
    u8 note;            // the request appends the trim note
    struct zmt_trim_note trim;  // the note, mapped in place until completion
};
static_assert(sizeof(discard_ctx) <= ZMT_BIO_PATH_CONTEXT_BYTES, "discard context fits the bio's area");

int probe_mapped(u64, u64, void *, u64, struct lrbtree_run *) { return -EAGAIN; }
int probe_unmapped(u64, u64, void *) { return 0; }
const struct zmt_mdtree_range_ops kProbe = {probe_mapped, probe_unmapped, nullptr};

void make_noop(struct brevon_request *req) {
    req->type = BREVON_REQ_NOOP;
    req->length = 0;
}

// Prepares the discard's request: a no-op when there is nothing to trim or
// no validity map to keep a note in, else the append of the trim note.
void discard_prepare(struct zmt_device *dev, discard_ctx *c, struct brevon_request *req, int atomic) {
    struct zmt_log *log = c->log;
    if (!log->vbm) {
        make_noop(req);
        return;
    }
    if (!c->count) {
        make_noop(req);
        return;
    }
    int rc = dev->mdtree ? zmt_mdtree_enumerate(dev->mdtree, c->sector, c->count, &kProbe, nullptr, 0) : 0;
    if ((rc == 0 || rc == -ENOENT) && !zmt_inflight_overlap(&log->inflight, c->sector, c->count, nullptr)) {
        c->count = 0;
        make_noop(req);
        return;
    }
    zmt_trim_note_build(&c->trim, c->sector, c->count, atomic);
    // The note is flushed like a write: a completed trim is on the media and
    // survives a power cut.
    zmt_request_set_append(req, 1);
    zmt_request_set_layout(req, &log->eb_layout);
    zmt_request_set_raw_len(req, ZMT_TRIM_NOTE_BYTES);
    req->flags |= BREVON_RF_ALIGN_START | BREVON_RF_PAD_END | BREVON_RF_SYSTEM_PACKET;
    req->packet_type = c->trim.header[0];
    req->first_lba = ZMT_SYS_LBA_TRIM_NOTE;
    req->sgl = c->bio->sgl;
    kzmt_sgl_reset(req->sgl);
    if (kzmt_sgl_map_bytes(req->sgl, &c->trim, ZMT_TRIM_NOTE_BYTES)) {
        // Without the note nothing may be trimmed.
        make_noop(req);
        req->status = -ENOMEM;
        return;
    }
    req->dma_view = nullptr;
    c->note = 1;
    // The note is the trim's only trace until the map drops the range: a
    // record taken after the note's append but before that would stamp the
    // trimmed packets valid past the note, and a rebuild would trust it over
    // the note. Records wait for the map update.
    zmt_vbm_hold_trim(log);
}

s32 discard_commit(struct zmt_device *dev, discard_ctx *c, struct brevon_request *req) {
    if (req->status)
        return req->status;
    if (!c->count)
        return 0;
    struct zmt_log *log = c->log;
    const char *name = zmt_device_get_bus_name(dev);
    u64 net = 0;
    int rc = dev->mdtree ? zmt_mdtree_update(dev->mdtree, c->sector, c->count, 0, ~0ull, &net, nullptr) : -EINVAL;
    if (rc) {
        kzmt_print(KZMT_ERR "%s: Failed to trim sectors from metadata. Failing\n", name);
        if (log->state.state != ZMT_LOG_UNRECOVERABLE_ERROR)
            zmt_log_fail(log, 7, 0, 0);
        return rc;
    }
    u64 removed = (u64)(-(s64)net);
    if (!c->note || !removed)
        return 0;
    const struct zmt_eb_layout &l = log->eb_layout;
    u32 packet = l.packet_stride && req->offset > l.leading_bytes ? (req->offset - l.leading_bytes) / l.packet_stride : 0;
    rc = zmt_vbm_set_range(log, req->leb, packet, 1);
    if (rc < 0) {
        kzmt_print(KZMT_ERR "%s: Failed to record trim note in validity map.  Failing\n", name);
        if (log->state.state != ZMT_LOG_UNRECOVERABLE_ERROR)
            zmt_log_fail(log, 7, 0, 0);
        return rc;
    }
    return 0;
}

void discard_request_done(struct brevon_request *req) {
    discard_ctx *c = static_cast<discard_ctx *>(req->callback_arg);
    struct kzmt_bio *bio = c->bio;
    struct zmt_device *dev = bio->dev;
    s32 status = discard_commit(dev, c, req);
    if (c->note) {
        kzmt_sgl_reset(req->sgl);
        zmt_vbm_release_trim(c->log);
    }
    if (c->tracked)
        zmt_inflight_remove(c->log, req);
    zmt_bio_complete(bio, bio->size, status);
}

}  // namespace

void zmt_trim_note_build(struct zmt_trim_note *n, u64 first, u64 sectors, int atomic) {
    kzmt_memset(n, 0, sizeof(*n));
    const u64 lba = ZMT_SYS_LBA_TRIM_NOTE;
    n->header[0] = (u8)(atomic ? ZMT_OP_SYSTEM | ZMT_OP_ATOMIC_MORE : ZMT_OP_SYSTEM);
    n->header[1] = (u8)(lba >> 48);
    n->header[2] = (u8)(lba >> 32);
    n->header[3] = (u8)(lba >> 40);
    u32 lo = (u32)lba;
    kzmt_memcpy(&n->header[4], &lo, 4);
    n->count = 1;
    n->sectors = sectors;
    n->first = first;
}

s32 zmt_handle_discard_bio(struct zmt_device *dev, struct kzmt_bio *bio) {
    struct zmt_log *log = &dev->data_log;
    u64 count = 0;
    s32 rc = zmt_bio_check_range(dev, bio, &count);
    if (!rc && (__atomic_load_n(&dev->flags, __ATOMIC_SEQ_CST) & ZMT_DEVICE_FLAG_READ_ONLY))
        rc = -EROFS;
    if (!rc && zmt_device_state(dev) == ZMT_DEV_UNRECOVERABLE_ERROR)
        rc = -EIO;
    if (rc) {
        zmt_bio_complete(bio, bio->size, rc);
        return rc;
    }
    discard_ctx *c = static_cast<discard_ctx *>(zmt_bio_path_context(bio));
    kzmt_memset(c, 0, sizeof(*c));
    c->log = log;
    c->bio = bio;
    c->sector = bio->sector;
    c->count = count;
    struct brevon_request *req = bio->ioctx->request;
    discard_prepare(dev, c, req, 0);
    req->callback = discard_request_done;
    req->callback_arg = c;
    zamtrel_spin_lock_irqsave(&dev->stats_lock);
    dev->stats.discards++;
    dev->stats.discarded_sectors += count;
    zamtrel_spin_unlock_irqrestore(&dev->stats_lock);
    if (req->status) {
        discard_request_done(req);
        return 0;
    }
    if (c->count) {
        zmt_inflight_set_range(req, c->sector, c->count);
        c->tracked = 1;
        zmt_inflight_insert_chain_and_issue(log, req);
    } else {
        brevon_submit_request(req);
    }
    return 0;
}

s32 zmt_device_trim(struct zmt_device *dev, struct kzmt_bio *bio, u64 first, u64 count,
                    void (*cb)(struct kzmt_bio *, u64, s32), void *arg, int wait) {
    const u32 ss = dev->data_log.sector_size;
    // A count whose byte size does not fit the bio is outside any device.
    if (!ss || count > (~0ull) / ss || first > (~0ull) / ss)
        return -EINVAL;
    bool own = !bio;
    if (own && !(bio = kzmt_bio_alloc(dev)))
        return -ENOMEM;
    bio->cmd = KZMT_BIO_DISCARD;
    bio->size = count * ss;
    bio->offset = first * ss;
    bio->sector = first;
    bio->callback = cb;
    bio->callback_arg = arg;
    if (wait) {
        bio->flags |= KZMT_BIO_WAIT;
        kzmt_bio_submit(bio);
        s32 rc = zmt_bio_wait(bio);
        kzmt_bio_free(bio);
        return rc;
    }
    kzmt_bio_submit(bio);
    return 0;
}

s32 zmt_device_trim_from_user(struct zmt_device *dev, const void *urec) {
    struct {
        u64 first;
        u64 count;
        u8 wait;
        u8 rest[7];
    } rec;
    static_assert(sizeof(rec) == 24, "trim record");
    if (kzmt_copy_from_user(&rec, urec, sizeof rec))
        return -EFAULT;
    if (__atomic_load_n(&dev->flags, __ATOMIC_SEQ_CST) & ZMT_DEVICE_FLAG_READ_ONLY)
        return -EROFS;
    if (zmt_device_state(dev) == ZMT_DEV_UNRECOVERABLE_ERROR)
        return -EIO;
    return zmt_device_trim(dev, nullptr, rec.first, rec.count, nullptr, nullptr, rec.wait);
}

s32 zmt_atomic_write_vec(struct zmt_device *, const void *, u32, u32 *result, u32) {
    if (result)
        *result = 0;
    return ZMT_ATOMIC_UNSUPPORTED;
}

s32 kzmt_handle_atomic(struct zmt_device *dev, const void *entries, u32 count, u32 *result, u32 mode) {
    return zmt_atomic_write_vec(dev, entries, count, result, mode);
}

s32 zmt_atomic_write_from_user(struct zmt_device *dev, void *urec) {
    u32 count = 0;
    if (kzmt_copy_from_user(&count, urec, sizeof count))
        return -EFAULT;
    u32 result = 0;
    // The entries stay in the caller's memory: none is read.
    const s32 rc = zmt_atomic_write_vec(dev, static_cast<u8 *>(urec) + 8, count, &result, 3);
    if (kzmt_copy_to_user(static_cast<u8 *>(urec) + 4, &result, sizeof result))
        return -EFAULT;
    return rc;
}
