// The host's outside block-layer module "vexmar-qel-blk", driver side: block
// majors, request queues with their limits, disks, the requests a queue
// holds and their host bios, and the two completion steps.
//
// A driver registers a major, makes a queue over its own request function
// and lock, allocates a disk, fills it and adds it. Submitters queue
// requests; after each one the queue's request function runs (no lock of the
// driver held), and the driver takes requests off the queue with
// elv_next_request and elv_dequeue_request under its queue lock. A request
// is ended in two steps: blk_complete_request hands it to the module's
// softirq thread, which calls the queue's softirq-done function; that
// function ends the host bios (bio_endio) and then the request
// (end_that_request_last). blk_cleanup_queue returns only after every
// request handed to the softirq thread has finished there, so the driver may
// free what its softirq-done function uses afterwards.
//
// Bus addresses are host addresses: a bio vector's address is the memory the
// data moves to or from, mapped for DMA by the module.
#ifndef VMK_BLK_H
#define VMK_BLK_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Request flag bits.
#define ZMT_ESX_REQ_WRITE (1u << 0)
#define ZMT_ESX_REQ_FUA (1u << 26)

// Queue flag bit the driver sets (atomically) as its queue goes away.
#define ZMT_ESX_QUEUE_FLAG_DEAD 5

// Disk flag the driver stores next to the queue pointer.
#define ZMT_ESX_GENHD_FL_DRIVER 0x100000u

struct zmt_esx_queue;
struct zmt_esx_request;

// One piece of a host bio's data.
struct zmt_esx_bio_vec {
    uint64_t addr;   // bus address
    uint32_t len;    // bytes
};

// A host bio: pieces of one contiguous range of the device.
struct zmt_esx_bio {
    struct zmt_esx_bio *bi_next;      // next bio of the request
    uint32_t bi_size;                 // bytes
    uint32_t bi_vcnt;                 // pieces
    struct zmt_esx_bio_vec *bi_io_vec;
    // Set by bio_endio.
    int bi_error;
    uint32_t bi_done_bytes;
    int bi_ended;
    void *bi_private;                 // the submitter's
};

typedef void (*zmt_esx_request_fn)(struct zmt_esx_queue *q);
typedef void (*zmt_esx_softirq_done_fn)(struct zmt_esx_request *rq);

struct zmt_esx_request {
    uint32_t cmd_flags;               // ZMT_ESX_REQ_*
    uint64_t sector;                  // first 512-byte sector
    uint64_t nr_sectors;              // 512-byte sectors
    struct zmt_esx_bio *bio;          // chain of host bios
    int errors;                       // set by the driver before completion
    struct zmt_esx_queue *q;
    void *special;                    // the submitter's record
};

struct zmt_esx_queue {
    void *queuedata;                  // the driver's
    unsigned long queue_flags;        // bit ZMT_ESX_QUEUE_FLAG_DEAD: set by the driver
    void *queue_lock;                 // the driver's lock (opaque here)
    zmt_esx_request_fn request_fn;
    zmt_esx_softirq_done_fn softirq_done_fn;
    uint32_t max_sectors;
    uint32_t max_phys_segments;
    uint32_t max_hw_segments;
    uint32_t max_segment_size;        // written by the driver directly
    uint32_t hardsect_size;
    void *priv;                       // the module's own state
};

struct zmt_esx_block_device;

// The block node the module hands to a disk's operations.
struct zmt_esx_inode {
    struct zmt_esx_block_device *i_bdev;
};
struct zmt_esx_file {
    void *private_data;
};

struct zmt_esx_block_device_operations {
    void *owner;
    int (*open)(struct zmt_esx_inode *node, struct zmt_esx_file *file);
    int (*release)(struct zmt_esx_inode *node, struct zmt_esx_file *file);
    int (*ioctl)(struct zmt_esx_inode *node, struct zmt_esx_file *file, unsigned cmd, unsigned long arg);
};

struct zmt_esx_gendisk {
    int major;
    int first_minor;
    int minors;
    char disk_name[32];
    const struct zmt_esx_block_device_operations *fops;
    struct zmt_esx_queue *queue;
    uint32_t flags;                   // ZMT_ESX_GENHD_FL_DRIVER
    void *private_data;
    uint64_t capacity;                // 512-byte sectors
    void *priv;                       // the module's own state
};

struct zmt_esx_block_device {
    uint32_t bd_dev;                  // (major << 20) | minor
    struct zmt_esx_gendisk *bd_disk;
};

// Majors. register: major 0 assigns a free one; the assigned major or a
// negative errno. unregister: 0, or -EINVAL for a major not registered
// under that name.
int zmt_esx_vmklnx_register_blkdev(int major, const char *name, int domain, uint8_t bus, uint8_t function,
                                   void *driver_data);
int zmt_esx_unregister_blkdev(int major, const char *name);

// Queues. init: null when no memory. Setting a limit of 0 is ignored.
struct zmt_esx_queue *zmt_esx_blk_init_queue(zmt_esx_request_fn fn, void *lock);
void zmt_esx_blk_queue_softirq_done(struct zmt_esx_queue *q, zmt_esx_softirq_done_fn fn);
void zmt_esx_blk_queue_max_sectors(struct zmt_esx_queue *q, uint32_t v);
void zmt_esx_blk_queue_max_phys_segments(struct zmt_esx_queue *q, uint32_t v);
void zmt_esx_blk_queue_max_hw_segments(struct zmt_esx_queue *q, uint32_t v);
void zmt_esx_blk_queue_hardsect_size(struct zmt_esx_queue *q, uint32_t v);
// Stops the queue: no submitter reaches it any more (they are refused with
// -ENODEV). Requests already on it stay for the driver to take.
void zmt_esx_blk_stop_queue(struct zmt_esx_queue *q);
// Waits for every request handed to the softirq thread to finish there, then
// frees the queue. Requests still on it are ended with -EIO first.
void zmt_esx_blk_cleanup_queue(struct zmt_esx_queue *q);

// The next request on the queue, or null; dequeue takes it off. The caller
// holds its queue lock.
struct zmt_esx_request *zmt_esx_elv_next_request(struct zmt_esx_queue *q);
void zmt_esx_elv_dequeue_request(struct zmt_esx_queue *q, struct zmt_esx_request *rq);

// Completion: the first step from any context; the softirq-done function
// then ends the bios and the request (uptodate: 1 success, else a negative
// errno). end_that_request_last is called once per request, under the
// driver's queue lock.
void zmt_esx_blk_complete_request(struct zmt_esx_request *rq);
void zmt_esx_bio_endio(struct zmt_esx_bio *bio, uint32_t bytes, int error);
void zmt_esx_end_that_request_last(struct zmt_esx_request *rq, int uptodate);

// Disks. alloc: a zeroed disk or null. add publishes it to submitters and
// as the node <root>/dev/<name>; del_gendisk takes it away again (and waits
// for the block-node calls in progress); put frees it.
struct zmt_esx_gendisk *zmt_esx_alloc_disk(int minors);
void zmt_esx_add_disk(struct zmt_esx_gendisk *disk);
void del_gendisk(struct zmt_esx_gendisk *disk);
void zmt_esx_put_disk(struct zmt_esx_gendisk *disk);
// What the hypervisor is told about a major.
void zmt_esx_vmklnx_block_register_sglimit(int major, int sglimit);
void zmt_esx_vmklnx_block_register_ssd(int major, int index);
void zmt_esx_vmklnx_block_init_done(int major);
// The block device of a device number, referenced, or null; bdput drops it.
struct zmt_esx_block_device *zmt_esx_bdget(uint32_t devno);
void zmt_esx_bdput(struct zmt_esx_block_device *bdev);

#ifdef __cplusplus
}
#endif

#endif
