// The block device over a log. The data path grows it; it begins with the
// store's attach record (store/scan/zmt_log_scan.h), the part of it that the
// log scan reads and sets while the device attaches.
//
// The attach owns the device while it runs on the attaching thread; the flag
// word is changed with atomic bit operations only.
#ifndef ZMT_DEVICE_H
#define ZMT_DEVICE_H

#include <zamtrel/zmt_types.h>

#include "store/scan/zmt_log_scan.h"

struct zmt_device : zmt_log_attach {
};

#endif
