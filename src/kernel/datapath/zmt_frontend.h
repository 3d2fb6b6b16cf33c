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
};

void zmt_set_device_frontend(const struct zmt_device_frontend_ops *ops);
const struct zmt_device_frontend_ops *zmt_device_frontend(void);

#endif
