// The block build's front end: every exposed device becomes a disk of the
// outside block-layer module, with a request queue that one "submit" thread
// per disk empties into the data path, one bio per request.
//
// Life of a disk: zmt_blk_expose_device (called by attach once the device's log
// and agents run) makes the locks, a block major, the disk object with its
// queue, sets the device running, starts the submit thread and adds the host
// disk; zmt_blk_unexpose_device (called by detach, and by expose on its own
// failure) sets the device quiescing, stops the thread, fails what is still
// queued, removes the host disk, releases the queue and the major. Both run
// in thread context and may sleep.
#ifndef ZMT_BLK_H
#define ZMT_BLK_H

#include <zamtrel/zmt_types.h>

#include "kzmt_lock.h"
#include "kzmt_pci.h"

struct zmt_device;
struct kzmt_blk_queue;
struct kzmt_blk_request;
struct kzmt_blk_hdisk;
struct kzmt_bio;

// Submit thread states.
enum {
    ZMT_SUBMIT_RUNNING = 1,
    ZMT_SUBMIT_STOP = 2,
    ZMT_SUBMIT_STOPPED = 3,
};

// Per-disk limits.
enum {
    ZMT_BLK_MINORS = 16,
    ZMT_BLK_MAX_SECTORS = 2048,
    ZMT_BLK_MAX_HW_SEGMENTS = 2048,
};

// The disk object of one exposed device.
struct kzmt_disk {
    struct zmt_device *device;        // also the block node's private data
    struct kzmt_blk_hdisk *gd;        // host disk, null until exposed and after removal
    struct kzmt_blk_queue *queue;     // null until created and after release
    kzmt_pci_dev *pdev;
    zamtrel_spinlock *queue_lock;     // the device's "queue_lock"
    volatile u32 holdoff;             // bit 0: writes held off (atomic)
    zamtrel_condvar state_cv;         // "zmt_state_cv"
    zamtrel_spinlock state_lock;      // "zmt_state_lk"
    u32 in_flight;                    // the host disk's in-flight count
    volatile u32 bios_out;            // requests in the data path, not yet handed back (atomic)
    u64 capacity;                     // the host disk's, in 512-byte units
};

// Registers the block front end with the data path (before any device
// attaches) / takes it away (after the last detach).
void zmt_blk_register_frontend(void);
void zmt_blk_unregister_frontend(void);

int zmt_blk_expose_device(struct zmt_device *dev);
void zmt_blk_unexpose_device(struct zmt_device *dev);

// The disk name of a device index: "zmt" and one to three letters (0 zmta,
// 26 zmtaa, 702 zmtaaa); an index above 1024 gives "".
void zmt_blk_disk_name(u32 index, char *out, u32 size);

// Hooks of the data path when the device has a disk.
void kzmt_set_gd_in_flight(struct kzmt_disk *disk, u32 direction, u32 count);
u32 kzmt_get_gd_in_flight(struct kzmt_disk *disk);
void kzmt_set_write_holdoff(struct kzmt_disk *disk);
void kzmt_clear_write_holdoff(struct kzmt_disk *disk);

// ---- the request path (zmt_blk_submit.cpp) ---------------------------------------
// The queue's request function: wakes the device's submit thread.
void kzmt_do_request(struct kzmt_blk_queue *q);
void zmt_bio_posted(struct zmt_device *dev);
// Start returns once the thread runs (or could not be made); stop once it
// has ended. Both only when use_workqueue is 1, 2 or 3.
void zmt_start_submit_thread(struct zmt_device *dev);
void zmt_stop_submit_thread(struct zmt_device *dev);
// The next request of the disk as a bio ready to submit, or null.
struct kzmt_bio *kzmt_fetch_next_bio(struct kzmt_disk *disk);
void kzmt_req_completor(struct kzmt_bio *bio, u64 bytes, s32 status);
void kzmt_blk_do_softirq(struct kzmt_blk_request *rq);

#endif
