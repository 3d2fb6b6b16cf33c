// The control devices: one "zmc<N>" node per registered controller device,
// made through the card registry's seam, and its open, release, poll and
// ioctl entries.
//
// The minor table (under "zmt_ctl_minors") maps a node's minor number to
// its device from creation until destruction begins; a device leaves the
// table before its node is deregistered, and deregistration waits for the
// requests in progress and closes every open file, so no request runs on a
// device after its destruction returns.
#include <errno.h>

#include "board/zmt_nand_device.h"
#include "control/zmt_control.h"
#include "kzmt_chardev.h"
#include "kzmt_lock.h"
#include "kzmt_log.h"
#include "kzmt_mem.h"

void zmt_ctl_lock_init(void);
void zmt_ctl_lock_cleanup(void);

namespace {

constexpr int k_first_minor = 254;

zamtrel_mutex g_minors;  // "zmt_ctl_minors"
bool g_minors_made = false;
struct zamtrel_nand_device *g_by_minor[k_first_minor + 1];

struct zamtrel_nand_device *device_of(struct file *filp)
{
    return static_cast<struct zamtrel_nand_device *>(kzmt_file_private(filp));
}

int ctl_open(struct file *filp, int minor)
{
    struct zamtrel_nand_device *dev = nullptr;
    zamtrel_mutex_lock(&g_minors);
    if (minor > 0 && minor <= k_first_minor)
        dev = g_by_minor[minor];
    zamtrel_mutex_unlock(&g_minors);
    if (!dev) {
        kzmt_print(KZMT_ERR "Can't map misc device minor %d to zamtrel_nand_device\n", minor);
        return -ENODEV;
    }
    kzmt_file_set_private(filp, dev);
    return 0;
}

// Closing changes nothing: an ioctl lock taken through the file stays.
int ctl_release(struct file *) { return 0; }

long ctl_ioctl(struct file *filp, u32 cmd, void *arg)
{
    struct zmt_ctl_caller caller;
    caller.pid = kzmt_file_caller_pid(filp);
    caller.privileged = kzmt_file_caller_privileged(filp) ? 1 : 0;
    return (long)zamtrel_control_ioctl(device_of(filp), cmd, arg, &caller);
}

unsigned ctl_poll(struct file *filp, void *wait)
{
    struct zamtrel_nand_device *dev = device_of(filp);
    if (!dev || !dev->control)
        return 0;
    struct zamtrel_control_device *c = static_cast<struct zamtrel_control_device *>(dev->control);
    kzmt_poll_wait(filp, &c->poll, wait);
    return is_nand_device_event_set(dev) ? (KZMT_POLLIN | KZMT_POLLPRI) : 0;
}

const struct kzmt_chardev_ops g_ctl_ops = {ctl_open, ctl_release, ctl_ioctl, ctl_poll};

const struct zmt_control_device_ops g_seam = {zamtrel_create_control_device, zamtrel_destroy_control_device,
                                               zmt_control_poll_wake};

}  // namespace

int is_nand_device_event_set(struct zamtrel_nand_device *dev)
{
    zamtrel_spin_lock_irqsave(&dev->poll_lock);
    int set = dev->event_word != 0;
    zamtrel_spin_unlock_irqrestore(&dev->poll_lock);
    return set;
}

void zmt_control_poll_wake(struct zamtrel_nand_device *dev)
{
    if (dev && dev->control)
        kzmt_poll_wake(&static_cast<struct zamtrel_control_device *>(dev->control)->poll);
}

// Tries the minors from 254 down and keeps the first the host accepts.
int zamtrel_create_control_device(struct zamtrel_nand_device *dev)
{
    struct zamtrel_control_device *c =
        static_cast<struct zamtrel_control_device *>(kzmt_malloc(sizeof(struct zamtrel_control_device)));
    if (!c) {
        kzmt_print(KZMT_ERR "%s Unable to initialize misc device '%s'\n", dev->bus_name, dev->name);
        return -ENOMEM;
    }
    c->cdev = nullptr;
    c->minor = 0;
    c->name = dev->name;
    kzmt_poll_init(&c->poll);
    int rc = -EBUSY;
    zamtrel_mutex_lock(&g_minors);
    for (int minor = k_first_minor; minor >= 1; --minor) {
        if (g_by_minor[minor])
            continue;
        // Published before the node exists, so an open racing the
        // registration finds its device.
        g_by_minor[minor] = dev;
        dev->control = c;
        rc = kzmt_chardev_register(&c->cdev, c->name, minor, &g_ctl_ops);
        if (rc == 0) {
            c->minor = minor;
            break;
        }
        g_by_minor[minor] = nullptr;
        dev->control = nullptr;
        if (rc == -ENOMEM || rc == -EINVAL)
            break;
    }
    zamtrel_mutex_unlock(&g_minors);
    if (rc) {
        kzmt_print(KZMT_ERR "%s Unable to initialize misc device '%s'\n", dev->bus_name, dev->name);
        kzmt_free(c, sizeof *c);
        return rc;
    }
    return 0;
}

void zamtrel_destroy_control_device(struct zamtrel_nand_device *dev)
{
    struct zamtrel_control_device *c = static_cast<struct zamtrel_control_device *>(dev->control);
    if (!c)
        return;
    kzmt_print(KZMT_INFO "%s: destroying device %d\n", dev->bus_name, (int)dev->devnum);
    zamtrel_mutex_lock(&g_minors);
    if (c->minor > 0 && g_by_minor[c->minor] == dev)
        g_by_minor[c->minor] = nullptr;
    zamtrel_mutex_unlock(&g_minors);
    kzmt_chardev_deregister(c->cdev);
    dev->control = nullptr;
    kzmt_free(c, sizeof *c);
}

int zmt_control_init(void)
{
    if (!g_minors_made) {
        zamtrel_mutex_init(&g_minors, "zmt_ctl_minors");
        g_minors_made = true;
    }
    for (auto &d : g_by_minor)
        d = nullptr;
    zmt_ctl_lock_init();
    // Operations installed before start-up (a stand-in of a registration
    // test) are kept; the driver itself installs none but these.
    if (!zmt_control_device_ops_get())
        zmt_control_device_ops_set(&g_seam);
    return 0;
}

void zmt_control_cleanup(void)
{
    if (zmt_control_device_ops_get() == &g_seam)
        zmt_control_device_ops_set(nullptr);
    zmt_ctl_lock_cleanup();
    if (g_minors_made) {
        zamtrel_mutex_destroy(&g_minors);
        g_minors_made = false;
    }
}
