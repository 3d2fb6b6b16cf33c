// The bio's life cycle, the dispatch, the flush entry and synchronous sector
// I/O of an attached device.
#include <errno.h>

#include "datapath/zmt_bio.h"

#include "kzmt_log.h"
#include "kzmt_mem.h"
#include "kzmt_time.h"
#include "channel/zmt_channel.h"
#include "channel/zmt_req_engine.h"
#include "channel/zmt_request.h"
#include "datapath/zmt_device.h"
#include "store/log/zmt_log_state.h"
#include "store/meta/zmt_mdtree.h"

namespace {

// The upper area of an I/O context: the bio, the front end's area, the data
// path's per-bio context.
struct bio_area {
    // Must stay the first member: zmt_bio_path_context and kzmt_bio_front_end_area cast a bio
    // pointer straight to bio_area, so with anything ahead of it they would return addresses in
    // the wrong place.
    struct kzmt_bio bio;
    alignas(8) u8 front_end[KZMT_BIO_FRONT_END_BYTES];
    alignas(8) u8 path[ZMT_BIO_PATH_CONTEXT_BYTES];
};
// Enlarging either context area can break this bound; the build then stops instead of bio_init
// clearing memory past the end of ctx->upper.
static_assert(sizeof(bio_area) <= ZMT_IOCTX_UPPER_BYTES, "the bio and its contexts fit the I/O context");
static_assert(alignof(bio_area) <= 8, "the I/O context's area is 8-byte aligned");

// Clears the bio and both context areas, so a reused context carries over no flags, callback or
// result. Fields for which zero would be a real value are set after the clearing.
void bio_init(struct zmt_device *dev, struct zamtrel_ioctx *ctx)
{
    struct kzmt_bio *bio = zmt_ioctx_bio(ctx);
    kzmt_memset(ctx->upper, 0, sizeof(bio_area));
    bio->dev = dev;
    bio->ioctx = ctx;
    bio->sgl = ctx->sgl;
    bio->dmap = ctx->request ? ctx->request->dma_map : nullptr;
    // Zero is a valid sector, so a marker says that none was given; zmt_bio_check_range then
    // derives the sector from the byte offset.
    bio->sector = KZMT_BIO_SECTOR_FROM_OFFSET;
    bio->cpu = -1;
    if (ctx->request)
        ctx->request->flags |= BREVON_RF_SYNC;
}

struct kzmt_bio *alloc(struct zmt_device *dev, u32 wait)
{
    if (!dev || !dev->channel)
        return nullptr;
    struct zamtrel_ioctx *ctx = brevon_request_get(dev->channel, wait);
    if (!ctx)
        return nullptr;
    bio_init(dev, ctx);
    return zmt_ioctx_bio(ctx);
}

void flush_bio_done(struct brevon_request *req)
{
    struct kzmt_bio *bio = (struct kzmt_bio *)req->callback_arg;
    zmt_bio_complete(bio, bio->size, 0);
}

// The dump comes before the completion, because completing a bio without KZMT_BIO_WAIT frees it.
s32 unknown_bio(struct zmt_device *dev, struct kzmt_bio *bio)
{
    kzmt_print(KZMT_ERR "%s: Unknown bio\n", zmt_device_get_bus_name(dev));
    zmt_bio_dump(bio);
    zmt_bio_complete(bio, bio->size, -EINVAL);
    return -EINVAL;
}

}  // namespace

struct kzmt_bio *zmt_ioctx_bio(struct zamtrel_ioctx *ctx)
{
    return &reinterpret_cast<bio_area *>(ctx->upper)->bio;
}

void *zmt_bio_path_context(struct kzmt_bio *bio)
{
    return reinterpret_cast<bio_area *>(bio)->path;
}

void *kzmt_bio_front_end_area(struct kzmt_bio *bio)
{
    return reinterpret_cast<bio_area *>(bio)->front_end;
}

struct kzmt_bio *kzmt_bio_alloc(struct zmt_device *dev) { return alloc(dev, 1); }
struct kzmt_bio *kzmt_bio_try_alloc(struct zmt_device *dev) { return alloc(dev, 0); }

// The bio lives inside the I/O context given back here, so neither it nor its context areas may be
// touched afterwards.
void kzmt_bio_free(struct kzmt_bio *bio)
{
    struct zamtrel_ioctx *ctx = bio->ioctx;
    if (ctx->request)
        brevon_request_put(ctx->request);
    else
        brevon_ioctx_put(ctx);
}

// Ends a bio exactly once. Without KZMT_BIO_WAIT the bio is freed here; with it the waiter is
// woken and frees the bio itself. The callback must not free the bio, since its flags are read
// again after the callback returns.
void zmt_bio_complete(struct kzmt_bio *bio, u64 bytes, s32 status)
{
    // The device and the admission flag are copied to locals because the bio may be gone, freed
    // here or by the woken waiter, by the time the admission is given back.
    struct zmt_device *dev = bio->dev;
    const bool admitted = bio->flags & KZMT_BIO_ADMITTED;
    bio->flags &= ~(u32)KZMT_BIO_ADMITTED;
    bio->result = status;
    if (bio->callback)
        bio->callback(bio, bytes, status);
    if (bio->flags & KZMT_BIO_WAIT)
        zmt_ioctx_complete(bio->ioctx);
    else
        kzmt_bio_free(bio);
    // Last: a detach may free the device once its last user has left.
    if (admitted)
        zmt_device_leave(dev, 1);
}

// Only for a bio submitted with KZMT_BIO_WAIT, which keeps it alive so that the result can be read
// here; the caller frees it afterwards.
s32 zmt_bio_wait(struct kzmt_bio *bio)
{
    zmt_ioctx_wait(bio->ioctx);
    return bio->result;
}

int kzmt_bio_should_fail_requests(struct zmt_device *dev)
{
    return dev && dev->channel && zmt_chan_state(dev->channel) == ZAMTREL_CHANNEL_BAD ? 1 : 0;
}

void zmt_bio_dump(struct kzmt_bio *bio)
{
    kzmt_print(KZMT_ERR "%s: bio - cmd: %d, flags: 0x%x, size: %lu, offset: %lu, cpu: %d\n",
               zmt_device_get_bus_name(bio->dev), (int)bio->cmd, bio->flags, (unsigned long)bio->size,
               (unsigned long)bio->offset, bio->cpu);
}

namespace {

// A read, write or discard of size zero succeeds at once, without a range check. A flush is
// accepted only with size zero; one that carries a size ends as an unknown bio with -EINVAL.
s32 dispatch(struct zmt_device *dev, struct kzmt_bio *bio)
{
    if (dev->data_log.state.state == ZMT_LOG_UNRECOVERABLE_ERROR) {
        zmt_bio_complete(bio, bio->size, -EIO);
        return -EIO;
    }
    if (bio->size) {
        switch (bio->cmd) {
        case KZMT_BIO_READ:
            return zmt_handle_read_bio(dev, bio);
        case KZMT_BIO_WRITE:
            return zmt_handle_write_bio(dev, bio);
        case KZMT_BIO_DISCARD:
            return zmt_handle_discard_bio(dev, bio);
        default:
            return unknown_bio(dev, bio);
        }
    }
    switch (bio->cmd) {
    case KZMT_BIO_READ:
    case KZMT_BIO_WRITE:
    case KZMT_BIO_DISCARD:
        zmt_bio_complete(bio, 0, 0);
        return 0;
    case KZMT_BIO_FLUSH:
        return zmt_handle_flush_bio(dev, bio);
    default:
        return unknown_bio(dev, bio);
    }
}

// The dispatch under admission; a refused bio (-EBUSY, -ENOSPC) is
// completed here when complete_refused is set, before the admission is
// given back: a detach frees the device only once its last user has left,
// and the completion still frees the bio into the device's pool.
s32 submit_admitted(struct kzmt_bio *bio, bool complete_refused)
{
    struct zmt_device *dev = bio->dev;
    // Two uses: the bio's own, given back when it completes, and the
    // dispatch's, given back once the dispatch has returned, which may be
    // after the bio completed on another thread.
    if (zmt_device_enter(dev, 2)) {
        zmt_bio_complete(bio, bio->size, -ENODEV);
        return -ENODEV;
    }
    // Set before the dispatch, because the bio may complete inside it and the completion looks at
    // this flag to give back the bio's own use.
    bio->flags |= KZMT_BIO_ADMITTED;
    const s32 rc = dispatch(dev, bio);
    u32 uses = 1;
    if (rc == -EBUSY || rc == -ENOSPC) {
        // Not completed: the caller retries or completes it, which admits it
        // again.
        bio->flags &= ~(u32)KZMT_BIO_ADMITTED;
        // With the flag cleared, the completion gives back nothing, so both uses are returned
        // below. For an accepted bio the two uses go back as one from the completion and one from
        // here.
        uses = 2;
        if (complete_refused)
            zmt_bio_complete(bio, bio->size, bio->result);
    }
    zmt_device_leave(dev, uses);
    return rc;
}

}  // namespace

// After -EBUSY or -ENOSPC the bio still belongs to the caller, who may submit it again. After
// -ENODEV it has already been completed and must not be reused.
s32 kzmt_bio_submit_handle_retryable(struct kzmt_bio *bio)
{
    bio->flags &= ~(u32)KZMT_BIO_SYSTEM;
    return submit_admitted(bio, false);
}

s32 kzmt_bio_submit(struct kzmt_bio *bio)
{
    // Dropping the flag keeps bios from this entry below the device's capacity; sync_io calls
    // submit_admitted directly so that its system flag survives.
    bio->flags &= ~(u32)KZMT_BIO_SYSTEM;
    return submit_admitted(bio, true);
}

s32 zmt_bio_check_range(struct zmt_device *dev, struct kzmt_bio *bio, u64 *count)
{
    const u32 ss = dev->data_log.sector_size;
    if (!ss || bio->size % ss)
        return -EINVAL;
    if (bio->sector == KZMT_BIO_SECTOR_FROM_OFFSET) {
        if (bio->offset % ss)
            return -EINVAL;
        // The derived sector is stored in the bio: with 512-byte sectors, offset 4096 becomes
        // sector 8. A later check of the same bio uses the stored sector and no longer looks at
        // the offset.
        bio->sector = bio->offset / ss;
    }
    *count = bio->size / ss;
    const bool system = (bio->flags & KZMT_BIO_SYSTEM) && bio->sector >= ZMT_MDTREE_SYS_FIRST;
    const u64 end = system ? ZMT_MDTREE_SYS_END : dev->data_log.info.capacity;
    // Written as a subtraction so that a huge sector plus count cannot wrap; the first test keeps
    // end - sector above zero. With a capacity of 1000, sector 996 and count 8, only 4 sectors
    // remain and the bio is refused.
    if (bio->sector >= end || *count > end - bio->sector)
        return -EINVAL;
    return 0;
}

// Turns the bio's own request into a zero-length barrier. The return of 0 means submitted; the bio
// completes later through flush_bio_done, so the callback and its argument are set before the
// submit.
s32 zmt_handle_flush_bio(struct zmt_device *dev, struct kzmt_bio *bio)
{
    struct brevon_request *req = bio->ioctx->request;
    req->type = BREVON_REQ_BARRIER;
    req->length = 0;
    if ((bio->flags & KZMT_BIO_FUA) && !dev->channel->powercut_flush)
        zmt_request_set_flush_queue(req, 2);
    req->callback = flush_bio_done;
    req->callback_arg = bio;
    brevon_submit_request_holdable(req);
    return 0;
}

namespace {

// Runs one bio to its end in the calling thread and returns its result. A null device or one
// without a channel also yields -ENOMEM, since the allocation returns null for both.
s32 sync_io(struct zmt_device *dev, u8 cmd, u64 sector, u32 count, void *buf, u32 flags = 0)
{
    struct kzmt_bio *bio = kzmt_bio_alloc(dev);
    if (!bio)
        return -ENOMEM;
    bio->cmd = cmd;
    bio->flags = KZMT_BIO_WAIT | flags;
    bio->sector = sector;
    bio->size = (u64)count * dev->data_log.sector_size;
    bio->offset = sector * dev->data_log.sector_size;
    // The mapping below takes a 32-bit length. With 512-byte sectors, 8388608 sectors make
    // 4294967296 bytes and are refused, while 8388607 still pass.
    if (bio->size > 0xFFFFFFFFull) {
        kzmt_bio_free(bio);
        return -EINVAL;
    }
    s32 rc = kzmt_sgl_map_bytes(bio->sgl, buf, (u32)bio->size);
    if (rc == 0 && bio->size && kzmt_sgl_dma_map(bio->sgl, bio->dmap, cmd == KZMT_BIO_READ ? KZMT_DMA_READ
                                                                                        : KZMT_DMA_WRITE) < 0)
        rc = -EINVAL;
    if (rc) {
        kzmt_bio_free(bio);
        return rc;
    }
    // The return code can be ignored: refused and unadmitted bios are completed too, so the wait
    // always gets woken and finds the outcome in the bio's result.
    submit_admitted(bio, true);
    rc = zmt_bio_wait(bio);
    // Unmapped before the free, because the scatter list belongs to the I/O context that the free
    // gives back.
    kzmt_sgl_dma_unmap(bio->sgl);
    kzmt_bio_free(bio);
    return rc;
}

}  // namespace

s32 zmt_device_read_sync(struct zmt_device *dev, u64 sector, u32 count, void *buf)
{
    return sync_io(dev, KZMT_BIO_READ, sector, count, buf);
}

s32 zmt_device_write_sync(struct zmt_device *dev, u64 sector, u32 count, const void *buf)
{
    return sync_io(dev, KZMT_BIO_WRITE, sector, count, const_cast<void *>(buf));
}

// The system flag lets the range check accept sectors from ZMT_MDTREE_SYS_FIRST up to
// ZMT_MDTREE_SYS_END; a sector below that range is still held to the device's capacity.
s32 zmt_device_read_system_sync(struct zmt_device *dev, u64 sector, u32 count, void *buf)
{
    return sync_io(dev, KZMT_BIO_READ, sector, count, buf, KZMT_BIO_SYSTEM);
}

s32 zmt_device_write_system_sync(struct zmt_device *dev, u64 sector, u32 count, const void *buf)
{
    return sync_io(dev, KZMT_BIO_WRITE, sector, count, const_cast<void *>(buf), KZMT_BIO_SYSTEM);
}
