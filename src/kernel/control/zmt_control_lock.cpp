// The ioctl lock: one process at a time may hold a device in lock mode,
// where only the lock-mode commands run.
//
// The owner is the process the host verified for the file the acquire came
// through, never the id a caller writes into the record; only that process
// releases, and clear ends lock mode for anyone (the explicit override of a
// holder that went away). Lock mode outlives the file and the process: only
// release or clear ends it. Every operation copies the record back with the
// current owner (-1 when none), also when it answers -EBUSY, -EPERM or
// -EINVAL, so a refused caller learns who holds the lock.
//
// Operations of all devices are serialised by one mutex, so the count moves
// only between 0 and 1 and the owner always belongs to the current holding.
// May sleep.
#include <errno.h>

#include <zamtrel/zmt_ioctl.h>

#include "board/zmt_nand_device.h"
#include "board/zmt_power.h"
#include "board/zmt_sysmon.h"
#include "datapath/zmt_device.h"
#include "store/log/zmt_log_note_write.h"
#include "control/zmt_control.h"
#include "kzmt_lock.h"
#include "kzmt_log.h"

namespace {

zamtrel_mutex g_lock_ops;  // "zmt_ctl_lock"
bool g_lock_ops_made = false;

// Lock entry: writes park at the lock-mode throttle delay, what the
// attached device has in flight reaches the media (a barrier with the
// flush queue), then the hardware's lock-mode hooks.
void enter_lock_mode(struct zamtrel_nand_device *dev)
{
    struct zamtrel_channel *ch = &dev->channel;
    zmt_write_regulation_lock(ch);
    if (ch->state_ready) {
        // The attach mutex keeps the device from detaching under the barrier.
        zamtrel_mutex_lock(&ch->attach_mutex);
        struct zmt_device *client = ch->client;
        if (client && ch->client_kind == ZMT_CLIENT_KIND_BLOCK &&
            __atomic_load_n(&client->data_log.state.state, __ATOMIC_ACQUIRE) == ZMT_LOG_RUNNING) {
            int rc = zmt_barrier_sync(&client->data_log, 0x8);
            if (rc)
                kzmt_print(KZMT_ERR "%s: lock mode: barrier on the attached device failed (%d)\n",
                           zmt_chan_name(ch), rc);
        }
        zamtrel_mutex_unlock(&ch->attach_mutex);
    }
    brevon_enter_lock_mode(ch);
}

}  // namespace

void zmt_ctl_lock_init(void)
{
    if (!g_lock_ops_made) {
        zamtrel_mutex_init(&g_lock_ops, "zmt_ctl_lock");
        g_lock_ops_made = true;
    }
}

void zmt_ctl_lock_cleanup(void)
{
    if (g_lock_ops_made) {
        zamtrel_mutex_destroy(&g_lock_ops);
        g_lock_ops_made = false;
    }
}

int zmt_ctl_lock(void *arg, struct zamtrel_nand_device *dev, const struct zmt_ctl_caller *caller)
{
    struct zamtrel_ioctl_lock rec;
    if (kzmt_copy_from_user(&rec, arg, sizeof rec))
        return -EFAULT;
    if (rec.op > ZMT_LOCK_CLEAR)
        return -EINVAL;
    // A caller the host could not name never owns the lock.
    const s32 me = caller && caller->pid > 0 ? caller->pid : -1;
    int rc = 0;
    zamtrel_mutex_lock(&g_lock_ops);
    switch (rec.op) {
    case ZMT_LOCK_ACQUIRE:
        if (me < 0) {
            rc = -EPERM;
        } else if (dev->ctl_lock_count != 0) {
            rc = -EBUSY;
        } else {
            dev->ctl_lock_owner = me;
            kzmt_atomic_add(1, &dev->ctl_lock_count);
            enter_lock_mode(dev);
        }
        break;
    case ZMT_LOCK_QUERY:
        rc = dev->ctl_lock_count != 0 ? -EBUSY : 0;
        break;
    case ZMT_LOCK_CLEAR:
        brevon_leave_lock_mode(&dev->channel);
        if (dev->ctl_lock_count != 0)
            kzmt_atomic_sub(dev->ctl_lock_count, &dev->ctl_lock_count);
        dev->ctl_lock_owner = -1;
        break;
    default:  // release
        if (dev->ctl_lock_count == 0) {
            dev->ctl_lock_owner = -1;
            rc = -EINVAL;
        } else if (dev->ctl_lock_owner != me) {
            rc = -EPERM;
        } else {
            kzmt_atomic_sub(1, &dev->ctl_lock_count);
            dev->ctl_lock_owner = -1;
            brevon_leave_lock_mode(&dev->channel);
        }
        break;
    }
    rec.pid = (u32)dev->ctl_lock_owner;
    zamtrel_mutex_unlock(&g_lock_ops);
    if (kzmt_copy_to_user(arg, &rec, sizeof rec))
        return -EFAULT;
    return rc;
}
