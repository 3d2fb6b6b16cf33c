// The driver's character devices: a named node under the host's /dev, its
// open files, the identity of the process behind a request, and poll heads.
//
// Every operation runs in the calling process's context and may sleep. Open
// runs once per open file; ioctl and poll may run for several files (and
// several threads of one file) at once; release runs when a file is closed
// and never while an ioctl of that file runs.
#ifndef KZMT_CHARDEV_H
#define KZMT_CHARDEV_H

#include <zamtrel/zmt_types.h>

struct file;
struct kzmt_chardev;

// The operations of one device. `minor` is the minor number of the opened
// node. A file's private pointer is the driver's from open on (null before).
struct kzmt_chardev_ops {
    int (*open)(struct file *filp, int minor);
    int (*release)(struct file *filp);
    long (*ioctl)(struct file *filp, u32 cmd, void *arg);
    // Ready events (KZMT_POLLIN | KZMT_POLLPRI, or 0); calls
    // kzmt_poll_wait on each head whose wake-up should make the host ask
    // again.
    unsigned (*poll)(struct file *filp, void *wait);
};

#define KZMT_POLLIN 0x001u
#define KZMT_POLLPRI 0x002u

// Registers the node "name" with the given minor number (the name must live
// as long as the device). 0 with *out set, or a negative errno (-EBUSY for a
// minor or name in use, -ENOMEM).
int kzmt_chardev_register(struct kzmt_chardev **out, const char *name, int minor,
                          const struct kzmt_chardev_ops *ops);
// Stops serving the node: waits for requests in progress, closes every open
// file (release runs on each) and frees the record. Not from the device's
// own operations.
void kzmt_chardev_deregister(struct kzmt_chardev *cdev);

void *kzmt_file_private(struct file *filp);
void kzmt_file_set_private(struct file *filp, void *priv);

// Who is behind a file: the process that opened it, as the host verified it
// (every request the host admits comes from that same process), and whether
// that process holds the host's administrative privilege.
s32 kzmt_file_caller_pid(const struct file *filp);
int kzmt_file_caller_privileged(const struct file *filp);

// A point that pollers wait on; zero-initialised is ready to use.
struct kzmt_poll_head {
    volatile u64 generation;
};
void kzmt_poll_init(struct kzmt_poll_head *head);
void kzmt_poll_wait(struct file *filp, struct kzmt_poll_head *head, void *wait);
// Wakes every poller of the head. Any context.
void kzmt_poll_wake(struct kzmt_poll_head *head);

#endif
