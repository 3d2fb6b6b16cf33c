// The ioctl entry of an attached device's block node: the command set the
// block front end hands the driver (zamtrel/zmt_blk_ioctl.h). Records are
// copied in and out whole through the user-copy calls (-EFAULT when a copy
// fails). Caller context; may sleep.
#ifndef ZMT_BLK_IOCTL_H
#define ZMT_BLK_IOCTL_H

#include <zamtrel/zmt_types.h>

struct zmt_device;

// The command's answer; -ENOTTY for an unknown command on a device that is
// not cache-formatted (a cache-formatted device hands it to the caching
// module's binding, datapath/zmt_velnix.h).
int zmt_ioctl(struct zmt_device *dev, u32 cmd, void *arg);

#endif
