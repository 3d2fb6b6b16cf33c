// The data path's side of an attached device's block node: its openers,
// the write mode as the node reports it, and the run-length range query.
// The node's command set itself (control/zmt_blk_ioctl.h) sits above.
//
// The open count changes atomically; a detach without ZMT_DETACH_FORCE is
// refused while it is not 0. The range query walks the forward map under
// the map's own lock and may sleep.
#ifndef ZMT_BLK_NODE_H
#define ZMT_BLK_NODE_H

#include <zamtrel/zmt_types.h>

struct zmt_device;

// One opener more / less. 0.
int zmt_open(struct zmt_device *dev);
int zmt_release(struct zmt_device *dev);

// The device's write mode and its reason; 0 for no device.
u32 zmt_device_get_write_mode(const struct zmt_device *dev);
u32 zmt_device_get_write_mode_reason(const struct zmt_device *dev);

// ZAMTREL_IOCTL_BLK_QUERY_RANGES on the caller's record (a user address):
// a reset call sets the cursor, each further call fills entries from it
// until they are full or the range is done. -ENODEV without a device,
// -EFAULT without a forward map or for a failed copy, -EINVAL for a bad
// header, -ENOMEM, or the walk's failure.
int zmt_blk_query_ranges(struct zmt_device *dev, void *urec);

#endif
