// Attach and detach of a channel's block device.
//
// One owner at a time changes a channel's device: attach and detach of a
// channel both take the channel's attach mutex "zmt_attach" for their whole
// run, and a detach finds the device through the channel under it, so a
// detach racing an attach either finds no device (-ENODEV) or waits until
// the attach has ended and then detaches the whole device.
//
// Thread context; both sleep.
#ifndef ZMT_ATTACH_H
#define ZMT_ATTACH_H

#include <zamtrel/zmt_types.h>

struct zamtrel_channel;
struct zmt_device;

// Attach flags (bit 0 and the scan's ZMT_ATTACH_* bits).
enum {
    ZMT_ATTACH_EXPOSE = 1,
};
// Detach flags.
enum {
    ZMT_DETACH_NO_CHECKPOINT = 1,   // the next attach rebuilds by scanning the log
};

// Builds and attaches the device over the channel's formatted log: 0 with
// *out (may be null), -EBUSY when the channel has a client, -ENODEV when
// attach is disabled on it, -EINVAL for an index above 1024, or the failing
// step's code with everything undone.
int zmt_attach_device(struct zamtrel_channel *ch, u32 index, u32 flags, struct zmt_device **out);
// Detaches the channel's device: waits for the bios in flight, writes the
// metadata checkpoint (unless told not to, or the log is not running) and
// frees the device. 0 (also when the checkpoint could not be written: the
// next attach rebuilds), -ENODEV when the channel has no device.
int zmt_detach_device(struct zamtrel_channel *ch, u32 flags);

// Writes the metadata checkpoint of a running device: 0 or the first failure.
int zmt_device_checkpoint(struct zmt_device *dev);

// Devices attached now.
u32 zmt_attached_device_count(void);
// Detaches every device (checkpoints written): the number that failed.
int zmt_detach_all_devices(u32 flags);

// Layer start and stop (the list lock, the store's upper table).
void zmt_attach_layer_init(void);
void zmt_attach_layer_cleanup(void);

#endif
