// Block I/O of an attached device: the bio, its life cycle and the dispatch.
//
// A bio lives in the upper area of a channel I/O context, taken together
// with one channel request; nothing of it is allocated separately. Every
// block I/O (front ends, the caching module, the driver's own synchronous
// sector I/O) goes through one bio and completes exactly once through
// zmt_bio_complete: its callback runs first, then a waiting submitter
// (KZMT_BIO_WAIT) is woken, or the bio is freed.
//
// Submission may come from any thread with no device-wide lock; completion
// runs in the channel's completion processing, or in the submitter's
// context when the dispatch completes the bio at once.
#ifndef ZMT_BIO_H
#define ZMT_BIO_H

#include <zamtrel/zmt_types.h>

#include "kscatter.h"

struct zmt_device;
struct zamtrel_ioctx;
struct kzmt_bio;

enum kzmt_bio_cmd {
    KZMT_BIO_READ = 1,
    KZMT_BIO_WRITE = 2,
    KZMT_BIO_DISCARD = 3,
    KZMT_BIO_FLUSH = 4,
};

enum kzmt_bio_flags {
    KZMT_BIO_FUA = 0x1,
    KZMT_BIO_CACHE_MODULE = 0x4,     // I/O of the caching module
    KZMT_BIO_NO_CACHE_STATE = 0x8,   // cache-formatted log, no cache-bit state
    KZMT_BIO_WAIT = 0x10,            // the submitter waits (zmt_bio_wait) and frees
    KZMT_BIO_NOWAIT = 0x20,          // must not block: -EBUSY / -ENOSPC instead
    KZMT_BIO_SYSTEM = 0x40,          // the driver's own I/O of its system sectors (see below)
    KZMT_BIO_ADMITTED = 0x80000000u, // the dispatch's own: the bio counts as a device user
};

// All ones in `sector`: the entries compute it from `offset`.
#define KZMT_BIO_SECTOR_FROM_OFFSET (~0ull)

typedef void (*kzmt_bio_callback)(struct kzmt_bio *bio, u64 bytes, s32 status);

struct kzmt_bio {
    struct zmt_device *dev;
    struct zamtrel_ioctx *ioctx;
    kzmt_sgl *sgl;               // the context's own list
    kzmt_dma_map *dmap;          // the DMA map of the context's request
    s32 result;
    u32 flags;                   // kzmt_bio_flags
    u64 size;                    // bytes
    u64 offset;                  // byte offset on the device
    u64 sector;                  // first sector, or KZMT_BIO_SECTOR_FROM_OFFSET
    u8 cmd;                      // kzmt_bio_cmd
    s32 cpu;
    kzmt_bio_callback callback;
    void *callback_arg;
    u64 submit_time;             // microseconds, when a read or write is accepted
};

// Bytes of the context's upper area after the bio that a front end may use
// for its own per-command record.
enum { KZMT_BIO_FRONT_END_BYTES = 160 };

// The front end's area of a bio (KZMT_BIO_FRONT_END_BYTES, 8-byte aligned).
void *kzmt_bio_front_end_area(struct kzmt_bio *bio);

// A bio with its request from the device's channel, waiting for one (thread
// context); null only when the channel is bad. The try form never waits and
// returns null when none is free.
struct kzmt_bio *kzmt_bio_alloc(struct zmt_device *dev);
struct kzmt_bio *kzmt_bio_try_alloc(struct zmt_device *dev);
void kzmt_bio_free(struct kzmt_bio *bio);

// The dispatch. A bio of a device whose detach has closed admission
// completes with -ENODEV. -EBUSY and -ENOSPC are the only answers that leave
// the bio uncompleted: kzmt_bio_submit completes it (full size, that
// status); the retryable form leaves it to the caller. Both return the
// dispatch's result.
s32 kzmt_bio_submit(struct kzmt_bio *bio);
s32 kzmt_bio_submit_handle_retryable(struct kzmt_bio *bio);

void zmt_bio_complete(struct kzmt_bio *bio, u64 bytes, s32 status);
// Waits for a KZMT_BIO_WAIT bio: its result. The waiter frees the bio.
s32 zmt_bio_wait(struct kzmt_bio *bio);
// 1 when the device's channel is bad.
int kzmt_bio_should_fail_requests(struct zmt_device *dev);
void zmt_bio_dump(struct kzmt_bio *bio);

// Synchronous whole-sector I/O for the driver's own users (thread context,
// sleeps): the bio's result, -ENOMEM without a bio, or the mapping failure.
s32 zmt_device_read_sync(struct zmt_device *dev, u64 sector, u32 count, void *buf);
s32 zmt_device_write_sync(struct zmt_device *dev, u64 sector, u32 count, const void *buf);
// The same I/O, which may also name the log's system sectors (the map's
// system range): for the driver's own records only. No other bio reaches
// them: the bio entries take KZMT_BIO_SYSTEM off every bio they are given.
s32 zmt_device_read_system_sync(struct zmt_device *dev, u64 sector, u32 count, void *buf);
s32 zmt_device_write_system_sync(struct zmt_device *dev, u64 sector, u32 count, const void *buf);

// The bounds every read, write and discard is held to: whole sectors, the
// sector computed from the offset when asked, all of them below the
// capacity (or, for a KZMT_BIO_SYSTEM bio, inside the system range). The
// sector count into *count; 0 or -EINVAL.
s32 zmt_bio_check_range(struct zmt_device *dev, struct kzmt_bio *bio, u64 *count);

// The entries of the dispatch.
s32 zmt_handle_read_bio(struct zmt_device *dev, struct kzmt_bio *bio);
s32 zmt_handle_write_bio(struct zmt_device *dev, struct kzmt_bio *bio);
s32 zmt_handle_flush_bio(struct zmt_device *dev, struct kzmt_bio *bio);
// Discard entry (the trim path; refused with -EOPNOTSUPP where it is not built).
s32 zmt_handle_discard_bio(struct zmt_device *dev, struct kzmt_bio *bio);

// The bio of an I/O context, and the data path's per-bio context area.
struct kzmt_bio *zmt_ioctx_bio(struct zamtrel_ioctx *ctx);
void *zmt_bio_path_context(struct kzmt_bio *bio);
enum { ZMT_BIO_PATH_CONTEXT_BYTES = 192 };

#endif
