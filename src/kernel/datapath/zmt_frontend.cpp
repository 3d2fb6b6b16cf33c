// The registered front end of attached devices.
#include "datapath/zmt_frontend.h"

#include "kzmt_lock.h"
#include "datapath/zmt_device.h"

namespace {
const zmt_device_frontend_ops *g_frontend = nullptr;
}

void zmt_set_device_frontend(const zmt_device_frontend_ops *ops) {
    __atomic_store_n(&g_frontend, ops, __ATOMIC_RELEASE);
}

const zmt_device_frontend_ops *zmt_device_frontend(void) {
    return __atomic_load_n(&g_frontend, __ATOMIC_ACQUIRE);
}

// The disk pointer and the hooks' calls on it go under "zmt_disk_lk", a
// leaf lock (taken under "zmt_stats" and the log's pool lock), so that a
// hook from the groomer or a completion never meets a disk being destroyed.
void zmt_device_set_disk(struct zmt_device *dev, void *disk) {
    const zmt_device_frontend_ops *fe = zmt_device_frontend();
    zamtrel_spin_lock_irqsave(&dev->disk_lock);
    dev->disk = disk;
    if (disk && fe && fe->hold_writes && (__atomic_load_n(&dev->write_holdoff, __ATOMIC_SEQ_CST) & 1u))
        fe->hold_writes(disk, 1);
    zamtrel_spin_unlock_irqrestore(&dev->disk_lock);
}

void zmt_frontend_writes_in_flight(struct zmt_device *dev, u32 count) {
    if (!__atomic_load_n(&dev->disk, __ATOMIC_ACQUIRE))
        return;
    const zmt_device_frontend_ops *fe = zmt_device_frontend();
    if (!fe || !fe->writes_in_flight)
        return;
    zamtrel_spin_lock_irqsave(&dev->disk_lock);
    if (dev->disk)
        fe->writes_in_flight(dev->disk, count);
    zamtrel_spin_unlock_irqrestore(&dev->disk_lock);
}

void zmt_frontend_hold_writes(struct zmt_device *dev, int hold) {
    const zmt_device_frontend_ops *fe = zmt_device_frontend();
    if (!fe || !fe->hold_writes)
        return;
    zamtrel_spin_lock_irqsave(&dev->disk_lock);
    if (dev->disk)
        fe->hold_writes(dev->disk, hold);
    zamtrel_spin_unlock_irqrestore(&dev->disk_lock);
}
