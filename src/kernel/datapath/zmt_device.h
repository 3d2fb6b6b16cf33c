// The block device over a log: the part of it that the attach of its log
// uses. The data path grows it; the fields here are what the log scan reads
// and sets while the device attaches.
//
// The attach owns the device while it runs on the attaching thread; the flag
// word is changed with atomic bit operations only.
#ifndef ZMT_DEVICE_H
#define ZMT_DEVICE_H

#include <zamtrel/zmt_types.h>

struct zmt_log;
struct zamtrel_channel;

// Bits of the device's flag word.
enum {
    ZMT_DEVICE_FLAG_FROM_CHECKPOINT = 1u << 3,  // attached from the metadata checkpoint
};

// Attach flags that reach the log scan.
enum {
    ZMT_ATTACH_FORCE_RESCAN = 4,     // rebuild even after a clean shut-down
    ZMT_ATTACH_CLEAN_ONLY = 8,       // attach only a cleanly shut-down log
    ZMT_ATTACH_REFUSE_CACHE = 16,    // refuse a cache-formatted device
};

struct zmt_device {
    const char *name;                // bus name for messages ("zmc<N>")
    struct zmt_log *log;
    struct zamtrel_channel *channel;
    volatile u32 flags;              // ZMT_DEVICE_FLAG_*
    u8 cache_format;                 // the device is a cache-formatted one
    u32 attach_flags;                // ZMT_ATTACH_* of the attach in progress
};

#endif
