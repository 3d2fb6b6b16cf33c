// The misc character device, and the host's system root.
//
// Each registered misc device "<name>" is served as a Unix stream socket at
// <root>/dev/<name> with the wire format of zmc_wire.h: a connection is an
// open file. The node's permission bits are the ones the device registers
// (owner only unless it asks for more), set explicitly whatever the host's
// umask. Accepting runs the device's open for the process that connected
// (its kernel-verified credentials; a process the host cannot see is
// refused with -EPERM); each request runs ioctl or poll on the connection's
// own thread (one request at a time per connection, connections
// concurrently) and is admitted only when its own credentials name that
// same process, else it is answered -EPERM without running the driver. The
// end of the connection runs release. While an ioctl runs, the thread's
// user-copy channel (vmk/usercopy.h) is the connection: each user copy the
// driver makes is a copy request that the caller answers from its own
// memory (the host never touches another process's memory); a caller that
// is gone, answers wrongly or not within the copy limit fails the copy and
// loses the connection. A frame begun but not finished within the frame
// limit drops its connection with a log line, so callers that stall
// mid-frame cannot hold the connection places. Connections are bounded per
// device and in all; one over the bound, or one whose thread cannot be
// started, is refused at open (-ENFILE, -EAGAIN) and the host carries on.
#ifndef VMK_CHARDEV_H
#define VMK_CHARDEV_H

#include <zamtrel/zmt_types.h>

struct file;
struct inode;
struct miscdevice;
struct poll_table_struct;
typedef struct poll_table_struct poll_table;

struct file_operations {
    void *owner;  // the module that owns the operations
    int (*open)(struct inode *ino, struct file *filp);
    long (*unlocked_ioctl)(struct file *filp, unsigned int cmd, unsigned long arg);
    unsigned int (*poll)(struct file *filp, poll_table *wait);
    int (*release)(struct inode *ino, struct file *filp);
};

struct inode {
    unsigned int i_rdev;  // misc major 10 << 20 | minor
    struct miscdevice *misc;
};

struct file {
    // Set to the miscdevice before open runs; the driver may replace it.
    void *private_data;
    unsigned int f_flags;
    const struct file_operations *f_op;
    int peer_pid;               // the process that opened the device
    unsigned int peer_uid;
    unsigned int peer_gid;
    struct inode *f_inode;
};

#define MISC_DYNAMIC_MINOR 255

struct miscdevice {
    int minor;                  // MISC_DYNAMIC_MINOR: the host picks one
    const char *name;           // the node name under <root>/dev/
    const struct file_operations *fops;
    void *host;                 // the host's private state
    unsigned short mode;        // the node's permission bits; 0: 0600
};

// Connections served at once, per device and over every device.
#define MISC_MAX_CONNECTIONS 64
#define MISC_MAX_CONNECTIONS_TOTAL 1024

// Poll events (the values of poll(2)).
#ifndef POLLIN
#define POLLIN 0x001
#define POLLPRI 0x002
#define POLLOUT 0x004
#define POLLERR 0x008
#define POLLHUP 0x010
#endif
#ifndef POLLRDNORM
#define POLLRDNORM 0x040
#endif

// A point that pollers wait on; embed it anywhere, no destroy needed.
struct poll_head {
    volatile u64 generation;
};

extern "C" {

// Creates <root>/dev/<name> (and <root>/dev) and starts serving it; a dynamic
// minor is filled in. 0, -EINVAL (null device, fops or name, a name with '/'
// or too long for a socket path), -EBUSY (a device of that name is
// registered), -EAGAIN (no thread to serve it), or the negative errno of
// the socket calls.
int misc_register(struct miscdevice *misc);
// Stops serving: no new connections; waits for requests in progress, ends
// every connection (release runs on each), removes the socket file.
// 0, or -EINVAL when the device is not registered. Not from its own fops.
int misc_deregister(struct miscdevice *misc);

void poll_head_init(struct poll_head *head);
// The driver's poll operation calls this for each head whose wake-up should
// make the host ask again, then answers its ready events.
void poll_wait(struct file *filp, struct poll_head *head, poll_table *wait);
// Wakes the pollers of the head. Any context, interrupt handlers included.
void poll_wake(struct poll_head *head);

}  // extern "C"

#include <string>

namespace vmk {

// The system root: the directory under which the host publishes its device
// nodes (and, through system_path, proc and sysfs files). Initially
// $ZMT_SYSROOT, or "/" when that is unset or empty. A change applies to
// devices registered afterwards.
void set_system_root(const std::string &root);
std::string system_root();
// <root>/<rel>, joined with exactly one '/'.
std::string system_path(const std::string &rel);
// Number of connections currently open on registered misc devices.
unsigned misc_open_count();
// Test hook: the next `count` thread starts of the misc-device server fail
// as if the host had no room for a thread (0 clears it).
void misc_fail_next_thread_starts(unsigned count);
// How long a frame may take from its first byte to its last (default 5 s)
// and how long a caller may take to answer a copy request (default 10 s);
// 0 restores the default. For tests.
void misc_set_frame_limit_ms(unsigned ms);
void misc_set_copy_limit_ms(unsigned ms);

}  // namespace vmk

#endif
