// The front end that shows attached devices to the host (the SCSI units in
// the SCSI builds): attach calls its expose when the device is to be
// exposed, detach its unexpose first. The front end registers the table
// before any device attaches; without one, an attached device simply runs.
#ifndef ZMT_FRONTEND_H
#define ZMT_FRONTEND_H

#include <zamtrel/zmt_types.h>

struct zmt_device;

struct zmt_device_frontend_ops {
    // Makes the device visible and sets it running: 0 or a negative errno
    // (the attach then fails).
    int (*expose)(struct zmt_device *dev);
    // Takes it away again: every command it still has ends before this
    // returns, and the device is quiescing.
    void (*unexpose)(struct zmt_device *dev);
    // The device's name for its index, formed at attach (null: "zmtvxm%u").
    void (*name)(u32 index, char *out, u32 size);
    // Hooks on the device's disk (null: nothing to do), called only while
    // the device has one and never after zmt_device_set_disk took it away:
    // the count of admitted writes not yet ended, each time it changes and
    // in the order of the changes; and the log holding new writes back at
    // its runway (hold 1) and letting them go again (hold 0). They run under
    // spin locks and must not sleep.
    void (*writes_in_flight)(void *disk, u32 count);
    void (*hold_writes)(void *disk, int hold);
};

void zmt_set_device_frontend(const struct zmt_device_frontend_ops *ops);
const struct zmt_device_frontend_ops *zmt_device_frontend(void);

// The front end's disk of a device: set once it exists (the disk is told at
// once whether writes are held back), cleared (null) before it is destroyed;
// the hooks above never run on a disk after it was cleared.
void zmt_device_set_disk(struct zmt_device *dev, void *disk);
// The data path's calls of the hooks; nothing without a disk.
void zmt_frontend_writes_in_flight(struct zmt_device *dev, u32 count);
void zmt_frontend_hold_writes(struct zmt_device *dev, int hold);

#endif
