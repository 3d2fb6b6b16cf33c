// The block disk of each exposed device: its creation, exposure and
// removal, the block major, the block node's entries and the data path's
// hooks.
#include "blk/zmt_blk.h"

#include <errno.h>

#include "kzmt_blk_port.h"
#include "kzmt_config.h"
#include "kzmt_log.h"
#include "kzmt_mem.h"
#include "kzmt_time.h"
#include "channel/zmt_channel.h"
#include "datapath/zmt_blk_node.h"
#include "datapath/zmt_device.h"
#include "datapath/zmt_frontend.h"
#include "control/zmt_blk_ioctl.h"

namespace {

int kzmt_open(void *device) { return zmt_open(static_cast<zmt_device *>(device)); }
int kzmt_release(void *device) { return zmt_release(static_cast<zmt_device *>(device)); }
int kzmt_ioctl(void *device, u32 cmd, unsigned long arg) {
    return zmt_ioctl(static_cast<zmt_device *>(device), cmd, reinterpret_cast<void *>(arg));
}

const kzmt_blk_node_ops g_node_ops = {kzmt_open, kzmt_release, kzmt_ioctl};

// Sectors the disk shows: a sparse device shows 2^48 of its own.
u64 sector_count_of(const zmt_device *dev) {
    return dev->data_log.info.sparse_format ? (1ull << 48) : dev->data_log.info.capacity;
}

u32 sg_limit_of(const zmt_device *dev) { return dev->channel ? dev->channel->req.nvecs : 257; }

int kzmt_register_esx_blkdev(kzmt_pci_dev *pdev) { return kzmt_blk_register_major(pdev); }

void kzmt_unregister_esx_blkdev(int major, const char *name) {
    // A device that was never exposed has no major to give back.
    if (major > 0)
        kzmt_blk_unregister_major(major, name);
}

void kzmt_destroy_disk(kzmt_disk *disk) {
    // Requests the submit thread handed to the data path come back through
    // the queue: the queue stays until every one of them has.
    while (__atomic_load_n(&disk->bios_out, __ATOMIC_SEQ_CST))
        kzmt_msleep(1);
    if (disk->gd) {
        const u32 devno = ((u32)kzmt_blk_disk_major(disk->gd) << 20) | (u32)kzmt_blk_disk_first_minor(disk->gd);
        kzmt_blk_touch_bdev(devno);
        kzmt_blk_disk_set_capacity(disk->gd, 0);
        zamtrel_spin_lock_irqsave(disk->queue_lock);
        kzmt_blk_queue_kill(disk->queue);
        // What is still queued fails; the submit thread has stopped, so
        // nothing else takes requests off the queue.
        if (use_workqueue == 3) {
            while (kzmt_blk_request *rq = kzmt_blk_fetch_request(disk->queue)) {
                kzmt_blk_req_set_error(rq, -EIO);
                kzmt_blk_complete_request(rq);
            }
        }
        zamtrel_spin_unlock_irqrestore(disk->queue_lock);
        kzmt_blk_del_disk(disk->gd);
        kzmt_blk_put_disk(disk->gd);
        disk->gd = nullptr;
    }
    // The queue's release waits for the softirq completions of the requests
    // failed above, which reach the disk through the queue.
    if (disk->queue) {
        kzmt_blk_cleanup_queue(disk->queue);
        disk->queue = nullptr;
    }
    zamtrel_condvar_destroy(&disk->state_cv);
    zamtrel_destroy_spin(&disk->state_lock);
    kzmt_vfree(disk, sizeof *disk);
}

int kzmt_create_disk(zmt_device *dev, kzmt_pci_dev *pdev, u32 sector_size, u32 max_sectors, u32 sg_limit,
                     zamtrel_spinlock *queue_lock, kzmt_disk **out) {
    kzmt_disk *disk = static_cast<kzmt_disk *>(kzmt_vmalloc(sizeof *disk));
    if (!disk)
        return -ENOMEM;
    kzmt_memset(disk, 0, sizeof *disk);
    disk->device = dev;
    disk->pdev = pdev;
    disk->queue_lock = queue_lock;
    zamtrel_condvar_init(&disk->state_cv, "zmt_state_cv");
    zamtrel_init_spin(&disk->state_lock, "zmt_state_lk");
    disk->queue = kzmt_blk_init_queue(kzmt_do_request, queue_lock, kzmt_blk_do_softirq);
    if (!disk->queue) {
        kzmt_destroy_disk(disk);
        return -ENOMEM;
    }
    kzmt_blk_queue_set_private(disk->queue, disk);
    kzmt_blk_queue_max_sectors(disk->queue, max_sectors);
    kzmt_blk_queue_max_phys_segments(disk->queue, sg_limit & 0xffff);
    kzmt_blk_queue_max_hw_segments(disk->queue, ZMT_BLK_MAX_HW_SEGMENTS);
    kzmt_blk_queue_max_segment_size(disk->queue, ZMT_BLK_MAX_HW_SEGMENTS * sector_size);
    kzmt_blk_queue_hardsect_size(disk->queue, sector_size & 0xffff);
    if (enable_discard)
        kzmt_print(KZMT_INFO "enable_discard set but discard not supported on this linux version\n");
    *out = disk;
    return 0;
}

int kzmt_expose_disk(kzmt_disk *disk, const char *name, int major, u32 index, u64 sectors, u32 sector_size,
                     u32 sg_limit) {
    kzmt_blk_hdisk *gd = kzmt_blk_alloc_disk(ZMT_BLK_MINORS);
    if (!gd)
        return -ENOMEM;
    const int first_minor = (int)(index * ZMT_BLK_MINORS);
    disk->capacity = ((u64)sector_size * sectors) >> 9;
    kzmt_blk_disk_setup(gd, major, first_minor, ZMT_BLK_MINORS, &g_node_ops, disk->queue, disk->device, name,
                        disk->capacity);
    disk->gd = gd;
    kzmt_print(KZMT_INFO "%s: Creating block device %s: major: %d minor: %d sector size: %d...\n",
               zmt_device_get_bus_name(disk->device), name, major, first_minor, (int)sector_size);
    kzmt_blk_add_disk(gd);
    kzmt_blk_register_sglimit(major, (int)sg_limit);
    kzmt_blk_register_ssd(major, (int)index);
    kzmt_blk_init_done(major);
    return 0;
}

void fe_name(u32 index, char *out, u32 size) { zmt_blk_disk_name(index, out, size); }

void fe_writes_in_flight(void *disk, u32 count) { kzmt_set_gd_in_flight(static_cast<kzmt_disk *>(disk), 1, count); }

void fe_hold_writes(void *disk, int hold) {
    if (hold)
        kzmt_set_write_holdoff(static_cast<kzmt_disk *>(disk));
    else
        kzmt_clear_write_holdoff(static_cast<kzmt_disk *>(disk));
}

const zmt_device_frontend_ops g_dev_ops = {zmt_blk_expose_device, zmt_blk_unexpose_device, fe_name,
                                           fe_writes_in_flight, fe_hold_writes};

}  // namespace

void zmt_blk_register_frontend(void) { zmt_set_device_frontend(&g_dev_ops); }

void zmt_blk_unregister_frontend(void) {
    if (zmt_device_frontend() == &g_dev_ops)
        zmt_set_device_frontend(nullptr);
}

void zmt_blk_disk_name(u32 index, char *out, u32 size) {
    if (!out || !size)
        return;
    if (index > 1024) {
        out[0] = '\0';
    } else if (index < 26) {
        kzmt_snprintf(out, size, "zmt%c", 'a' + (int)index);
    } else if (index < 702) {
        kzmt_snprintf(out, size, "zmt%c%c", 'a' + (int)(index / 26 - 1), 'a' + (int)(index % 26));
    } else {
        kzmt_snprintf(out, size, "zmt%c%c%c", 'a' + (int)((index / 26 - 1) / 26 - 1),
                      'a' + (int)((index / 26 - 1) % 26), 'a' + (int)(index % 26));
    }
}

int zmt_blk_expose_device(zmt_device *dev) {
    zamtrel_condvar_init(&dev->submit_cv, "zmt_submit_cv");
    zamtrel_init_spin(&dev->submit_lock, "zmt_submit_lk");
    zamtrel_init_spin(&dev->queue_lock, "queue_lock");
    dev->submit_state = ZMT_SUBMIT_STOPPED;
    // A cache-formatted device serves the caching module alone.
    if (dev->data_log.info.cache_format) {
        zmt_device_set_disk(dev, nullptr);
        kzmt_set_dev_state_running(dev);
        return 0;
    }
    kzmt_pci_dev *pdev = dev->channel ? dev->channel->pdev : nullptr;
    const int major = kzmt_register_esx_blkdev(pdev);
    if (major < 0)
        return -ENODEV;
    dev->blk_major = major;
    kzmt_disk *disk = nullptr;
    int rc = kzmt_create_disk(dev, pdev, dev->data_log.sector_size, ZMT_BLK_MAX_SECTORS, sg_limit_of(dev),
                              &dev->queue_lock, &disk);
    if (rc) {
        zmt_blk_unexpose_device(dev);
        return rc;
    }
    zmt_device_set_disk(dev, disk);
    kzmt_set_dev_state_running(dev);
    zmt_start_submit_thread(dev);
    rc = kzmt_expose_disk(disk, dev->dev_name, major, dev->index, sector_count_of(dev), dev->data_log.sector_size,
                          sg_limit_of(dev));
    if (rc) {
        kzmt_print(KZMT_ERR "%s: kzmt_expose_disk failed (%d)\n", zmt_device_get_bus_name(dev), rc);
        zmt_blk_unexpose_device(dev);
        return rc;
    }
    return 0;
}

void zmt_blk_unexpose_device(zmt_device *dev) {
    if (!dev)
        return;
    kzmt_set_dev_state_quiescing(dev);
    zmt_stop_submit_thread(dev);
    if (kzmt_disk *disk = static_cast<kzmt_disk *>(dev->disk)) {
        zmt_device_set_disk(dev, nullptr);
        kzmt_destroy_disk(disk);
    }
    kzmt_unregister_esx_blkdev(dev->blk_major, dev->dev_name);
    dev->blk_major = 0;
    zamtrel_condvar_destroy(&dev->submit_cv);
    zamtrel_destroy_spin(&dev->submit_lock);
    zamtrel_destroy_spin(&dev->queue_lock);
}

void kzmt_set_gd_in_flight(kzmt_disk *disk, u32, u32 count) {
    if (disk && use_workqueue != 3)
        __atomic_store_n(&disk->in_flight, count, __ATOMIC_RELAXED);
}

u32 kzmt_get_gd_in_flight(kzmt_disk *disk) { return disk ? __atomic_load_n(&disk->in_flight, __ATOMIC_RELAXED) : 0; }

void kzmt_set_write_holdoff(kzmt_disk *disk) { __atomic_fetch_or(&disk->holdoff, 1u, __ATOMIC_SEQ_CST); }

void kzmt_clear_write_holdoff(kzmt_disk *disk) {
    __atomic_fetch_and(&disk->holdoff, ~1u, __ATOMIC_SEQ_CST);
    zamtrel_spin_lock_irqsave(&disk->state_lock);
    zamtrel_condvar_broadcast(&disk->state_cv);
    zamtrel_spin_unlock_irqrestore(&disk->state_lock);
}
