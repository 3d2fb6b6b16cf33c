// The block build's port to the outside block-layer module.
#include "kzmt_blk_port.h"

#include <errno.h>

#include <vmk/blk.h>

#include "kzmt_log.h"

// These three types only give the port its own names for the block module's objects. The objects
// are created by that module and cast down here, so no members may be added: there would be no
// storage behind them.
struct kzmt_blk_queue : zmt_esx_queue {};
struct kzmt_blk_request : zmt_esx_request {};
struct kzmt_blk_hdisk : zmt_esx_gendisk {};

namespace {

// The node entries the disk's operations table forwards to; one table for
// every disk (each disk names its own device through its private data).
const kzmt_blk_node_ops *g_node_ops = nullptr;

// The node -> its block device -> host disk -> private data.
void *kzmt_inode_bd_disk_private_data(zmt_esx_inode *node) {
    // Null if any link of the chain is missing, which the entries below turn into -ENODEV.
    return node && node->i_bdev && node->i_bdev->bd_disk ? node->i_bdev->bd_disk->private_data : nullptr;
}

// Also fails with -ENODEV before the first kzmt_blk_disk_setup, when there is no table to forward
// to. The device is stored in the file before the node's open runs, so it is there even if that
// open fails.
int fop_open(zmt_esx_inode *node, zmt_esx_file *file) {
    void *dev = kzmt_inode_bd_disk_private_data(node);
    if (!dev || !g_node_ops)
        return -ENODEV;
    file->private_data = dev;
    return g_node_ops->open(dev);
}

// Finds the device through the node again, as fop_ioctl does, and does not rely on what fop_open
// stored in the file.
int fop_release(zmt_esx_inode *node, zmt_esx_file *) {
    void *dev = kzmt_inode_bd_disk_private_data(node);
    return dev && g_node_ops ? g_node_ops->release(dev) : -ENODEV;
}

int fop_ioctl(zmt_esx_inode *node, zmt_esx_file *, unsigned cmd, unsigned long arg) {
    void *dev = kzmt_inode_bd_disk_private_data(node);
    return dev && g_node_ops ? g_node_ops->ioctl(dev, cmd, arg) : -ENODEV;
}

// Filled by position, so the order must match the structure's fields. The owner stays null until
// kzmt_blk_disk_setup sets it.
zmt_esx_block_device_operations g_fops = {nullptr, fop_open, fop_release, fop_ioctl};

// The front end's request and softirq functions (the same for every queue).
kzmt_blk_request_fn g_request_fn = nullptr;
// There is one slot for each function, so the latest kzmt_blk_init_queue decides what runs for
// every queue, including those made earlier.
kzmt_blk_softirq_fn g_softirq_fn = nullptr;

// The block module calls back with its own queue type. This wrapper and the next turn the pointer
// into the port's type before passing it on.
void request_tramp(zmt_esx_queue *q) {
    if (g_request_fn)
        g_request_fn(static_cast<kzmt_blk_queue *>(q));
}

void softirq_tramp(zmt_esx_request *rq) {
    if (g_softirq_fn)
        g_softirq_fn(static_cast<kzmt_blk_request *>(rq));
}

}  // namespace

// A null pdev is accepted and registers with bus 0, function 0 and null driver data.
int kzmt_blk_register_major(kzmt_pci_dev *pdev) {
    void *drvdata = pdev ? kzmt_pci_get_drvdata(pdev) : nullptr;
    u8 function = pdev ? static_cast<u8>(kzmt_pci_get_function(pdev)) : 0;
    u8 bus = pdev ? static_cast<u8>(kzmt_pci_get_bus(pdev)) : 0;
    // The host has one PCI domain.
    return zmt_esx_vmklnx_register_blkdev(0, "zmt", 0, bus, function, drvdata);
}

void kzmt_blk_unregister_major(int major, const char *name) { zmt_esx_unregister_blkdev(major, name); }

kzmt_blk_queue *kzmt_blk_init_queue(kzmt_blk_request_fn fn, zamtrel_spinlock *lock, kzmt_blk_softirq_fn softirq) {
    // Both functions are stored before the queue exists, so a callback that comes as soon as it is
    // created already finds them. They stay stored if creation fails and null is returned.
    g_request_fn = fn;
    g_softirq_fn = softirq;
    zmt_esx_queue *q = zmt_esx_blk_init_queue(request_tramp, lock);
    if (q)
        zmt_esx_blk_queue_softirq_done(q, softirq_tramp);
    return static_cast<kzmt_blk_queue *>(q);
}

void kzmt_blk_queue_set_private(kzmt_blk_queue *q, void *data) { q->queuedata = data; }
void *kzmt_blk_queue_private(kzmt_blk_queue *q) { return q->queuedata; }
void kzmt_blk_queue_max_sectors(kzmt_blk_queue *q, u32 v) { zmt_esx_blk_queue_max_sectors(q, v); }
void kzmt_blk_queue_max_phys_segments(kzmt_blk_queue *q, u32 v) { zmt_esx_blk_queue_max_phys_segments(q, v); }
void kzmt_blk_queue_max_hw_segments(kzmt_blk_queue *q, u32 v) { zmt_esx_blk_queue_max_hw_segments(q, v); }
void kzmt_blk_queue_max_segment_size(kzmt_blk_queue *q, u32 v) { q->max_segment_size = v; }
void kzmt_blk_queue_hardsect_size(kzmt_blk_queue *q, u32 v) { zmt_esx_blk_queue_hardsect_size(q, v); }

void kzmt_blk_queue_kill(kzmt_blk_queue *q) {
    // The flag is a bit number, hence the shift. The atomic OR leaves the other bits of the shared
    // word intact even if they change at the same moment. The queue is marked dead before it is
    // stopped.
    __atomic_fetch_or(&q->queue_flags, 1ul << ZMT_ESX_QUEUE_FLAG_DEAD, __ATOMIC_SEQ_CST);
    zmt_esx_blk_stop_queue(q);
}

void kzmt_blk_cleanup_queue(kzmt_blk_queue *q) { zmt_esx_blk_cleanup_queue(q); }

// Looking at the next request and taking it off the queue are two calls in the block module,
// joined here so the caller owns what it gets. Null means there was nothing to fetch.
kzmt_blk_request *kzmt_blk_fetch_request(kzmt_blk_queue *q) {
    zmt_esx_request *rq = zmt_esx_elv_next_request(q);
    if (rq)
        zmt_esx_elv_dequeue_request(rq->q, rq);
    return static_cast<kzmt_blk_request *>(rq);
}

u32 kzmt_blk_req_flags(const kzmt_blk_request *rq) { return rq->cmd_flags; }
u64 kzmt_blk_req_sector(const kzmt_blk_request *rq) { return rq->sector; }
u64 kzmt_blk_req_sectors(const kzmt_blk_request *rq) { return rq->nr_sectors; }
kzmt_blk_queue *kzmt_blk_req_queue(const kzmt_blk_request *rq) { return static_cast<kzmt_blk_queue *>(rq->q); }
void kzmt_blk_req_set_error(kzmt_blk_request *rq, s32 error) { rq->errors = error; }
s32 kzmt_blk_req_error(const kzmt_blk_request *rq) { return rq->errors; }

// kzmt_sgl_map_bio checks lengths too, but it is handed one segment at a time below and could not
// see a bad one further on. With lengths 4096, 4096 and 100, the last leaves 4 over a multiple of
// 8, so the request is refused before the first is added.
int kzmt_blk_req_map(kzmt_blk_request *rq, kzmt_sgl *sgl) {
    // Every length is checked before anything is added, so a rejected
    // request leaves the list as it was.
    for (const zmt_esx_bio *b = rq->bio; b; b = b->bi_next)
        for (u32 i = 0; i < b->bi_vcnt; i++)
            if (b->bi_io_vec[i].len & 7) {
                kzmt_print(KZMT_ERR "%s: Unaligned DMA size: 0x%x, rejecting I/O\n", "kzmt_sgl_map_bio",
                           b->bi_io_vec[i].len);
                return -EINVAL;
            }
    for (const zmt_esx_bio *b = rq->bio; b; b = b->bi_next)
        for (u32 i = 0; i < b->bi_vcnt; i++) {
            const kzmt_dma_seg seg = {b->bi_io_vec[i].addr, b->bi_io_vec[i].len};
            // This can still fail midway, when the list is full, a bounce page cannot be had, or
            // an unaligned segment is longer than a page. The segments added so far then stay in
            // the list, and the caller has to empty it.
            int rc = kzmt_sgl_map_bio(sgl, &seg, 1);
            if (rc)
                return rc;
        }
    return 0;
}

void kzmt_blk_req_end_bios(kzmt_blk_request *rq, s32 error) {
    // Every bio is told the first bio's size, as the module takes it.
    const u32 bytes = rq->bio ? rq->bio->bi_size : 0;
    // Each bio is unlinked before it is completed, because it may be gone once zmt_esx_bio_endio
    // has run. That is also why the size was read before the loop. The request ends up without
    // bios, so a second call does nothing.
    while (zmt_esx_bio *b = rq->bio) {
        rq->bio = b->bi_next;
        b->bi_next = nullptr;
        zmt_esx_bio_endio(b, bytes, error);
    }
}

void kzmt_blk_complete_request(kzmt_blk_request *rq) { zmt_esx_blk_complete_request(rq); }
void kzmt_blk_end_request_last(kzmt_blk_request *rq, int uptodate) { zmt_esx_end_that_request_last(rq, uptodate); }

kzmt_blk_hdisk *kzmt_blk_alloc_disk(int minors) { return static_cast<kzmt_blk_hdisk *>(zmt_esx_alloc_disk(minors)); }

void kzmt_blk_disk_setup(kzmt_blk_hdisk *d, int major, int first_minor, int minors, const kzmt_blk_node_ops *ops,
                         kzmt_blk_queue *q, void *private_data, const char *name, u64 capacity) {
    // Shared by all disks, like g_fops: each setup replaces the table for disks set up earlier
    // too, so all callers should pass the same one. What tells disks apart is private_data.
    g_node_ops = ops;
    g_fops.owner = zamtrel_get_this_module();
    d->major = major;
    d->first_minor = first_minor;
    d->minors = minors;
    d->fops = &g_fops;
    d->queue = q;
    d->flags = ZMT_ESX_GENHD_FL_DRIVER;
    d->private_data = private_data;
    u32 i = 0;
    // Stops one short of the array so that the terminator always fits; a longer name is cut off. A
    // null name gives an empty one.
    for (; name && name[i] && i + 1 < sizeof d->disk_name; i++)
        d->disk_name[i] = name[i];
    d->disk_name[i] = '\0';
    d->capacity = capacity;
}

void kzmt_blk_disk_set_capacity(kzmt_blk_hdisk *d, u64 capacity) { d->capacity = capacity; }
int kzmt_blk_disk_major(const kzmt_blk_hdisk *d) { return d->major; }
int kzmt_blk_disk_first_minor(const kzmt_blk_hdisk *d) { return d->first_minor; }
void kzmt_blk_add_disk(kzmt_blk_hdisk *d) { zmt_esx_add_disk(d); }
void kzmt_blk_register_sglimit(int major, int sglimit) { zmt_esx_vmklnx_block_register_sglimit(major, sglimit); }
void kzmt_blk_register_ssd(int major, int index) { zmt_esx_vmklnx_block_register_ssd(major, index); }
void kzmt_blk_init_done(int major) { zmt_esx_vmklnx_block_init_done(major); }

void kzmt_blk_touch_bdev(u32 devno) {
    // The reference is taken only to be dropped at once, and the caller keeps nothing. A failed
    // lookup is ignored.
    zmt_esx_block_device *b = zmt_esx_bdget(devno);
    if (b)
        zmt_esx_bdput(b);
}

void kzmt_blk_del_disk(kzmt_blk_hdisk *d) { del_gendisk(d); }
void kzmt_blk_put_disk(kzmt_blk_hdisk *d) { zmt_esx_put_disk(d); }
