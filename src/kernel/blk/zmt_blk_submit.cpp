// The request path of a disk: the request function, the "submit" thread
// with its start and stop, one bio per request, and both completion steps.
//
// The submit state is written only under the submit lock; the thread reads
// it without the lock in its loop, so a stop is seen after the current bio
// or within the current idle wait of at most 100 ms. The thread never holds
// the submit lock and the queue lock at once.
#include "blk/zmt_blk.h"

#include <errno.h>

#include "kzmt_blk_port.h"
#include "kzmt_config.h"
#include "kzmt_thread.h"
#include "kzmt_time.h"
#include "datapath/zmt_bio.h"
#include "datapath/zmt_device.h"

namespace {

constexpr u64 k_idle_wait_us = 100000;

bool thread_wanted() { return use_workqueue >= 1 && use_workqueue <= 3; }

u32 submit_state(zmt_device *dev) { return __atomic_load_n(&dev->submit_state, __ATOMIC_ACQUIRE); }

// Submit lock held.
void set_submit_state(zmt_device *dev, u32 state) {
    __atomic_store_n(&dev->submit_state, state, __ATOMIC_RELEASE);
}

void fail_request(kzmt_blk_request *rq) {
    kzmt_blk_req_set_error(rq, -EIO);
    kzmt_blk_complete_request(rq);
}

int zmt_submit_thread(void *arg) {
    zmt_device *dev = static_cast<zmt_device *>(arg);
    kzmt_disk *disk = static_cast<kzmt_disk *>(dev->disk);
    zamtrel_spin_lock_irqsave(&dev->submit_lock);
    if (submit_state(dev) != ZMT_SUBMIT_STOP)
        set_submit_state(dev, ZMT_SUBMIT_RUNNING);
    zamtrel_spin_unlock_irqrestore(&dev->submit_lock);
    while (submit_state(dev) != ZMT_SUBMIT_STOP) {
        // Requests go to the data path one after the other while there are
        // any; the thread waits only when the queue is empty and no request
        // was posted since it last looked.
        zamtrel_spin_lock_irqsave(&dev->submit_lock);
        const u32 posts = dev->submit_posts;
        zamtrel_spin_unlock_irqrestore(&dev->submit_lock);
        while (submit_state(dev) != ZMT_SUBMIT_STOP) {
            kzmt_bio *bio = kzmt_fetch_next_bio(disk);
            if (!bio)
                break;
            kzmt_bio_submit(bio);  // the data path completes every bio itself
            zamtrel_cond_resched();
        }
        zamtrel_spin_lock_irqsave(&dev->submit_lock);
        if (submit_state(dev) != ZMT_SUBMIT_STOP && dev->submit_posts == posts)
            zamtrel_condvar_timedwait_noload(&dev->submit_cv, &dev->submit_lock, k_idle_wait_us);
        zamtrel_spin_unlock_irqrestore(&dev->submit_lock);
    }
    // The stopper may free the device once it sees this state: nothing of
    // the device is touched after the lock is released.
    zamtrel_spin_lock_irqsave(&dev->submit_lock);
    set_submit_state(dev, ZMT_SUBMIT_STOPPED);
    zamtrel_condvar_broadcast(&dev->submit_cv);
    zamtrel_spin_unlock_irqrestore(&dev->submit_lock);
    return 0;
}

}  // namespace

void kzmt_do_request(kzmt_blk_queue *q) {
    kzmt_disk *disk = static_cast<kzmt_disk *>(kzmt_blk_queue_private(q));
    if (disk)
        zmt_bio_posted(disk->device);
}

void zmt_bio_posted(zmt_device *dev) {
    zamtrel_spin_lock_irqsave(&dev->submit_lock);
    dev->submit_posts++;
    zamtrel_condvar_broadcast(&dev->submit_cv);
    zamtrel_spin_unlock_irqrestore(&dev->submit_lock);
}

void zmt_start_submit_thread(zmt_device *dev) {
    if (!thread_wanted())
        return;
    // The thread counts as running from here on, so that a stop that comes
    // before it first runs still waits for it to end.
    zamtrel_spin_lock_irqsave(&dev->submit_lock);
    set_submit_state(dev, ZMT_SUBMIT_RUNNING);
    zamtrel_spin_unlock_irqrestore(&dev->submit_lock);
    long t = zamtrel_create_kthread(zmt_submit_thread, dev, 0, "submit");
    if (t <= 0) {
        zamtrel_spin_lock_irqsave(&dev->submit_lock);
        set_submit_state(dev, ZMT_SUBMIT_STOPPED);
        zamtrel_spin_unlock_irqrestore(&dev->submit_lock);
    }
}

void zmt_stop_submit_thread(zmt_device *dev) {
    if (!thread_wanted())
        return;
    zamtrel_spin_lock_irqsave(&dev->submit_lock);
    if (submit_state(dev) != ZMT_SUBMIT_STOPPED)
        set_submit_state(dev, ZMT_SUBMIT_STOP);
    zamtrel_condvar_broadcast(&dev->submit_cv);
    while (submit_state(dev) != ZMT_SUBMIT_STOPPED)
        zamtrel_condvar_wait(&dev->submit_cv, &dev->submit_lock);
    zamtrel_spin_unlock_irqrestore(&dev->submit_lock);
}

kzmt_bio *kzmt_fetch_next_bio(kzmt_disk *disk) {
    if (use_workqueue != 3 || !disk)
        return nullptr;
    zmt_device *dev = disk->device;
    // A request that cannot become a bio fails on its own; the next one is
    // tried at once.
    for (;;) {
        zamtrel_spin_lock_irqsave(disk->queue_lock);
        kzmt_blk_request *rq = kzmt_blk_fetch_request(disk->queue);
        zamtrel_spin_unlock_irqrestore(disk->queue_lock);
        if (!rq)
            return nullptr;
        // A request must lie inside the disk: past its end are the driver's
        // own sectors, and a first sector this large would wrap the byte
        // offset around to the start of the device.
        const u64 first = kzmt_blk_req_sector(rq), count = kzmt_blk_req_sectors(rq);
        if (count == 0 || first >= disk->capacity || count > disk->capacity - first) {
            kzmt_blk_req_set_error(rq, -EINVAL);
            kzmt_blk_complete_request(rq);
            continue;
        }
        kzmt_bio *bio = kzmt_bio_alloc(dev);
        if (!bio) {
            fail_request(rq);
            continue;
        }
        bio->offset = first * 512;
        bio->size = count * 512;
        bio->callback = kzmt_req_completor;
        bio->callback_arg = rq;
        const u32 flags = kzmt_blk_req_flags(rq);
        if (flags & KZMT_BLK_REQ_WRITE) {
            bio->cmd = KZMT_BIO_WRITE;
            if (flags & KZMT_BLK_REQ_FUA)
                bio->flags |= KZMT_BIO_FUA;
        } else {
            bio->cmd = KZMT_BIO_READ;
        }
        int rc = kzmt_blk_req_map(rq, bio->sgl);
        if (rc == 0 && kzmt_sgl_dma_map(bio->sgl, bio->dmap,
                                        bio->cmd == KZMT_BIO_READ ? KZMT_DMA_READ : KZMT_DMA_WRITE) < 0)
            rc = -EINVAL;
        if (rc) {
            kzmt_bio_free(bio);
            fail_request(rq);
            continue;
        }
        __atomic_add_fetch(&disk->bios_out, 1, __ATOMIC_SEQ_CST);
        return bio;
    }
}

void kzmt_req_completor(kzmt_bio *bio, u64, s32 status) {
    kzmt_blk_request *rq = static_cast<kzmt_blk_request *>(bio->callback_arg);
    if (bio->cmd == KZMT_BIO_READ || bio->cmd == KZMT_BIO_WRITE)
        kzmt_sgl_dma_unmap(bio->sgl);
    kzmt_disk *disk = static_cast<kzmt_disk *>(kzmt_blk_queue_private(kzmt_blk_req_queue(rq)));
    kzmt_blk_req_set_error(rq, status);
    kzmt_blk_complete_request(rq);
    // Last: the removal may release the queue once nothing is out.
    __atomic_sub_fetch(&disk->bios_out, 1, __ATOMIC_SEQ_CST);
}

void kzmt_blk_do_softirq(kzmt_blk_request *rq) {
    kzmt_disk *disk = static_cast<kzmt_disk *>(kzmt_blk_queue_private(kzmt_blk_req_queue(rq)));
    const s32 error = kzmt_blk_req_error(rq);
    kzmt_blk_req_end_bios(rq, error);
    zamtrel_spin_lock_irqsave(disk->queue_lock);
    kzmt_blk_end_request_last(rq, error < 0 ? error : 1);
    zamtrel_spin_unlock_irqrestore(disk->queue_lock);
}
