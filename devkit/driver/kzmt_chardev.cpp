// Character devices on the host's misc devices.
#include <vmk/chardev.h>

#include <errno.h>
#include <new>

#include "kzmt_chardev.h"
#include "kzmt_mem.h"

struct kzmt_chardev {
    struct miscdevice misc;   // first: the host hands it back at open
    const struct kzmt_chardev_ops *ops;
};

// What a file's private pointer holds once open ran: the device's record
// until the driver's open replaced it.
namespace {

int cdev_open(struct inode *ino, struct file *filp)
{
    kzmt_chardev *c = reinterpret_cast<kzmt_chardev *>(ino->misc);
    filp->private_data = nullptr;
    if (!c || !c->ops->open)
        return 0;
    return c->ops->open(filp, (int)(ino->i_rdev & 0xFFFFFu));
}

long cdev_ioctl(struct file *filp, unsigned int cmd, unsigned long arg)
{
    kzmt_chardev *c = reinterpret_cast<kzmt_chardev *>(filp->f_inode ? filp->f_inode->misc : nullptr);
    if (!c || !c->ops->ioctl)
        return -ENOTTY;
    return c->ops->ioctl(filp, (u32)cmd, reinterpret_cast<void *>(arg));
}

unsigned int cdev_poll(struct file *filp, poll_table *wait)
{
    kzmt_chardev *c = reinterpret_cast<kzmt_chardev *>(filp->f_inode ? filp->f_inode->misc : nullptr);
    if (!c || !c->ops->poll)
        return 0;
    return c->ops->poll(filp, wait);
}

int cdev_release(struct inode *ino, struct file *filp)
{
    kzmt_chardev *c = reinterpret_cast<kzmt_chardev *>(ino->misc);
    return c && c->ops->release ? c->ops->release(filp) : 0;
}

const struct file_operations g_fops = {nullptr, cdev_open, cdev_ioctl, cdev_poll, cdev_release};

}  // namespace

int kzmt_chardev_register(struct kzmt_chardev **out, const char *name, int minor,
                          const struct kzmt_chardev_ops *ops)
{
    *out = nullptr;
    kzmt_chardev *c = static_cast<kzmt_chardev *>(kzmt_malloc(sizeof *c));
    if (!c)
        return -ENOMEM;
    c->misc = {};
    c->misc.minor = minor;
    c->misc.name = name;
    c->misc.fops = &g_fops;
    c->ops = ops;
    int rc = misc_register(&c->misc);
    if (rc) {
        kzmt_free(c, sizeof *c);
        return rc;
    }
    *out = c;
    return 0;
}

void kzmt_chardev_deregister(struct kzmt_chardev *cdev)
{
    if (!cdev)
        return;
    (void)misc_deregister(&cdev->misc);
    kzmt_free(cdev, sizeof *cdev);
}

void *kzmt_file_private(struct file *filp) { return filp->private_data; }
void kzmt_file_set_private(struct file *filp, void *priv) { filp->private_data = priv; }

s32 kzmt_file_caller_pid(const struct file *filp) { return filp->peer_pid; }
int kzmt_file_caller_privileged(const struct file *filp) { return filp->peer_pid > 0 && filp->peer_uid == 0; }

void kzmt_poll_init(struct kzmt_poll_head *head) { head->generation = 0; }

void kzmt_poll_wait(struct file *filp, struct kzmt_poll_head *head, void *wait)
{
    poll_wait(filp, reinterpret_cast<poll_head *>(head), static_cast<poll_table *>(wait));
}

void kzmt_poll_wake(struct kzmt_poll_head *head) { poll_wake(reinterpret_cast<poll_head *>(head)); }
