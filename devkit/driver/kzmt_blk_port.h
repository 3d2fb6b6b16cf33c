// The block build's port to the outside block-layer module: block majors,
// the request queue with its limits, the host disk, the requests and their
// host bios, and the block node's entries. The disk, queue, request and
// host bio records are the outside module's and opaque here.
//
// The queue's request function is called by the outside module in its own
// context with no lock of ours held; its softirq-done function on the
// module's softirq thread. Nothing here sleeps except kzmt_blk_cleanup_queue
// and kzmt_blk_del_disk, which wait for the module's work on them.
#ifndef KZMT_BLK_PORT_H
#define KZMT_BLK_PORT_H

#include <zamtrel/zmt_types.h>

#include "kscatter.h"
#include "kzmt_lock.h"
#include "kzmt_pci.h"

struct kzmt_blk_queue;
struct kzmt_blk_request;
struct kzmt_blk_hdisk;
struct kzmt_blk_bdev;

// Request flag bits.
#define KZMT_BLK_REQ_WRITE (1u << 0)
#define KZMT_BLK_REQ_FUA (1u << 26)

typedef void (*kzmt_blk_request_fn)(struct kzmt_blk_queue *q);
typedef void (*kzmt_blk_softirq_fn)(struct kzmt_blk_request *rq);

// The block node's entries as the front end serves them: each gets the
// private data of the node's host disk (the front end's device).
struct kzmt_blk_node_ops {
    int (*open)(void *device);
    int (*release)(void *device);
    int (*ioctl)(void *device, u32 cmd, unsigned long arg);
};

// ---- majors ---------------------------------------------------------------------
// Registers a major "zmt" for the card's PCI function: the major or a
// negative errno.
int kzmt_blk_register_major(kzmt_pci_dev *pdev);
void kzmt_blk_unregister_major(int major, const char *name);

// ---- the queue ------------------------------------------------------------------
// A queue over fn with lock as its queue lock, softirq its completion
// function: the queue, or null.
struct kzmt_blk_queue *kzmt_blk_init_queue(kzmt_blk_request_fn fn, zamtrel_spinlock *lock,
                                           kzmt_blk_softirq_fn softirq);
void kzmt_blk_queue_set_private(struct kzmt_blk_queue *q, void *data);
void *kzmt_blk_queue_private(struct kzmt_blk_queue *q);
// Limits, in this order at creation.
void kzmt_blk_queue_max_sectors(struct kzmt_blk_queue *q, u32 v);
void kzmt_blk_queue_max_phys_segments(struct kzmt_blk_queue *q, u32 v);
void kzmt_blk_queue_max_hw_segments(struct kzmt_blk_queue *q, u32 v);
void kzmt_blk_queue_max_segment_size(struct kzmt_blk_queue *q, u32 v);
void kzmt_blk_queue_hardsect_size(struct kzmt_blk_queue *q, u32 v);
// Marks the queue going away and stops it (queue lock held).
void kzmt_blk_queue_kill(struct kzmt_blk_queue *q);
// Releases the queue once the module's softirq work on it is done (sleeps).
void kzmt_blk_cleanup_queue(struct kzmt_blk_queue *q);

// ---- requests -------------------------------------------------------------------
// The next queued request taken off the queue, or null (queue lock held).
struct kzmt_blk_request *kzmt_blk_fetch_request(struct kzmt_blk_queue *q);
u32 kzmt_blk_req_flags(const struct kzmt_blk_request *rq);
u64 kzmt_blk_req_sector(const struct kzmt_blk_request *rq);
u64 kzmt_blk_req_sectors(const struct kzmt_blk_request *rq);
struct kzmt_blk_queue *kzmt_blk_req_queue(const struct kzmt_blk_request *rq);
void kzmt_blk_req_set_error(struct kzmt_blk_request *rq, s32 error);
s32 kzmt_blk_req_error(const struct kzmt_blk_request *rq);
// Appends every host bio of the request, in chain order, to the list
// (kzmt_sgl_map_bio's rules): 0 or a negative errno.
int kzmt_blk_req_map(struct kzmt_blk_request *rq, kzmt_sgl *sgl);
// Ends every host bio of the request in chain order, each detached from the
// chain first, with bytes and error.
void kzmt_blk_req_end_bios(struct kzmt_blk_request *rq, s32 error);
// The first completion step: hands the request to the module's softirq.
void kzmt_blk_complete_request(struct kzmt_blk_request *rq);
// The last step (queue lock held): 1 success, else a negative errno.
void kzmt_blk_end_request_last(struct kzmt_blk_request *rq, int uptodate);

// ---- the host disk --------------------------------------------------------------
struct kzmt_blk_hdisk *kzmt_blk_alloc_disk(int minors);
// Fills the disk: major, first minor, minors, the node entries (ops), the
// queue, private data, name (at most 31 characters) and capacity (512-byte
// units).
void kzmt_blk_disk_setup(struct kzmt_blk_hdisk *d, int major, int first_minor, int minors,
                         const struct kzmt_blk_node_ops *ops, struct kzmt_blk_queue *q, void *private_data,
                         const char *name, u64 capacity);
void kzmt_blk_disk_set_capacity(struct kzmt_blk_hdisk *d, u64 capacity);
int kzmt_blk_disk_major(const struct kzmt_blk_hdisk *d);
int kzmt_blk_disk_first_minor(const struct kzmt_blk_hdisk *d);
void kzmt_blk_add_disk(struct kzmt_blk_hdisk *d);
void kzmt_blk_register_sglimit(int major, int sglimit);
void kzmt_blk_register_ssd(int major, int index);
void kzmt_blk_init_done(int major);
// Looks up the block device of a device number and releases it again.
void kzmt_blk_touch_bdev(u32 devno);
void kzmt_blk_del_disk(struct kzmt_blk_hdisk *d);
void kzmt_blk_put_disk(struct kzmt_blk_hdisk *d);

#endif
