// Attach and detach of a channel's block device.
//
// One owner at a time changes a channel's device: attach and detach of a
// channel both take the channel's attach mutex "zmt_attach" for their whole
// run, and a detach finds the device through the channel under it. A detach
// that meets an attach still recovering its log moves the client state to
// ABORT_ATTACH and waits, without the mutex, until the attach has unwound
// (client state DETACHED); the attach stores ATTACHED only by a validated
// move from its own states, so it never writes over an abort. A detach that
// comes later waits for the mutex and detaches the whole device.
//
// Thread context; both sleep.
#ifndef ZMT_ATTACH_H
#define ZMT_ATTACH_H

#include <zamtrel/zmt_types.h>

struct zmt_log;
struct zmt_mdtree;
struct zamtrel_channel;
struct zmt_device;
struct zmt_log_info;

// Attach flags (bit 0 and the scan's ZMT_ATTACH_* bits).
enum {
    ZMT_ATTACH_EXPOSE = 1,
    ZMT_ATTACH_AUTO = 2,            // set by the automatic attach; nothing reads it
    ZMT_ATTACH_READ_ONLY = 0x40,    // an exposed device starts read-only ("user request")
};
// Detach flags.
enum {
    ZMT_DETACH_NO_CHECKPOINT = 1,   // the next attach rebuilds by scanning the log
    ZMT_DETACH_FORCE = 2,           // detach even while the block node is open
};

// What the card's layer keeps of its attaches, registered by that layer
// (without a table nothing is kept). attach_result: the card's last attach
// result, 0 when an attach begins and its code when it fails (not for
// -EAGAIN). attach_sync: the device's byte counters continue from the
// card's lifetime totals. Both are called by the attach, in thread context.
// detach_sync: the card's totals take the device's counters, by the detach
// while the device is still attached and after its last bio ended.
struct zmt_attach_card_ops {
    void (*attach_result)(struct zamtrel_channel *ch, int rc);
    void (*attach_sync)(struct zmt_device *dev);
    void (*detach_sync)(struct zmt_device *dev);
};
// Returns the table it replaces.
const struct zmt_attach_card_ops *zmt_set_attach_card_ops(const struct zmt_attach_card_ops *ops);

// The format the headers show against what this host can serve: 0; -EINVAL
// when the channel's geometry limits cannot be computed; -EFBIG when the
// formatted bytes exceed the largest device the host addresses. Each
// failure logged.
int zmt_attach_check_geometry(const struct zmt_log_info *info, struct zamtrel_channel *ch);

// Builds and attaches the device over the channel's formatted log: 0 with
// *out (may be null); -EBUSY when the channel has a client or a format, or
// for an index above 1024; -EINVAL when attach is disabled on the channel,
// it was never formatted or an attach was aborted; -EIO for a sector size
// other than 512; -ENODEV while the layer stops; or the failing step's code,
// with everything undone.
int zmt_attach_device(struct zamtrel_channel *ch, u32 index, u32 flags, struct zmt_device **out);
// Detaches the channel's device: closes its admission (a bio or command
// that comes later answers -ENODEV), waits for every bio and command already
// admitted, writes the metadata checkpoint (unless told not to, or the log is not running) and
// frees the device. 0 (also when the checkpoint could not be written: the
// next attach rebuilds, and when it aborted a running attach), -EBUSY while
// the block node is open (without ZMT_DETACH_FORCE) or a detach runs,
// -ENODEV when the channel has no device.
int zmt_detach_device(struct zamtrel_channel *ch, u32 flags);
// Tells an attach still reading the channel's log to stop (it fails and
// unwinds at its next look); does not wait for it. 1 when one was told.
int zmt_attach_abort(struct zamtrel_channel *ch);
// *ready = 1 when the channel's device has no opener and no detach runs:
// 0, or -EINVAL when the channel has no device.
int zmt_device_detach_ready(struct zamtrel_channel *ch, u32 *ready);

// The channel's block device with a user counted on it, or null when the
// channel has none or its detach (or a failed attach's unwinding) has begun.
// The device stays until zmt_device_put; the command that holds it must not
// wait for the attach mutex meanwhile.
struct zmt_device *zmt_device_get(struct zamtrel_channel *ch);
void zmt_device_put(struct zmt_device *dev);

// Writes the metadata checkpoint of a running device: 0 or the first failure.
int zmt_device_checkpoint(struct zmt_device *dev);
// The same for a log and its forward map (name: the device's, for the
// messages); the device's checkpoint is this over its data log.
int zmt_log_checkpoint(struct zmt_log *log, struct zmt_mdtree *map, const char *name);

// Devices attached now.
u32 zmt_attached_device_count(void);
// Detaches every device (checkpoints written): a device that refuses is
// logged and the walk goes on to the rest. The number that failed.
int zmt_detach_all_devices(u32 flags);
// The reboot's shut-down: every attached device is made read-only, then each
// is detached even while its block node is open (a failure is logged and
// the walk goes on). The count of devices that could not be detached.
int zmt_shutdown_devices(void);

// One device's shut-down: read-only, then detached even while its block
// node is open (a failure is logged). 0 or the detach's code.
int zmt_shutdown_device(struct zmt_device *dev);

// Layer start and stop (the list lock, the store's upper table).
void zmt_attach_layer_init(void);
void zmt_attach_layer_cleanup(void);

#endif
