// The groomer's info directory "groomer" under the log's directory: its
// internal dump, its statistics and state, its effectiveness over the last
// 1, 10, 100 and 1000 samples, the LEB it works on, the runway and water
// marks, and its tunables (0644 nodes whose writes are checked here).
//
// The figures live in struct zmt_groomer_info, the one copy of the tunables
// and averages that the free-space control and its agents work with; its
// owner hangs it on the log (log->groomer). The runway is the log's
// (zmt_log_runway). Create and remove run
// at attach and detach (thread context, may sleep); the nodes render under the tree mutex
// "zmt_kinfo". The water-delta writes take the log's pool lock "zmt_leb",
// store the delta and run the log's reserve check under it; every other
// value is one word read or written without a lock.
#ifndef ZMT_GROOMER_INFO_H
#define ZMT_GROOMER_INFO_H

#include <zamtrel/zmt_types.h>

#include "kzmt_info.h"

struct zmt_log;

enum { ZMT_GROOMER_WINDOWS = 4, ZMT_GROOMER_CACHE_THRESHOLDS = 4 };

// What the groomer itself supplies; any slot may be empty.
struct zmt_groomer_info_ops {
    // Constant name of a groomer state; empty slot: "unknown".
    const char *(*state_name)(u32 state);
    // The "internals" dump (context: the log); empty slot: an empty text.
    kzmt_info_print_fn internals_show;
    // "groom-buffer-size" and "max-vbm-ranges" (context: the log); empty
    // slot: the plain copy of buffer_size / max_vbm_ranges.
    kzmt_info_cmd_fn buffer_size_cmd;
    kzmt_info_cmd_fn max_vbm_ranges_cmd;
};

struct zmt_groomer_info {
    const struct zmt_groomer_info_ops *ops;
    u32 state;                          // the groomer's state value
    u64 low_water_delta;                // packets
    u64 high_water_delta;               // packets
    u32 consider_idle_rate;             // MiB/s
    u32 idle_groom_rate;                // MiB/s, 0: no idle grooming
    u32 buffer_size;                    // KiB
    u32 oldest_interval_ms;
    u32 oldest_count;                   // 0: the oldest-LEB sweep is off
    u32 cache_threshold[ZMT_GROOMER_CACHE_THRESHOLDS];
    u32 max_vbm_ranges;
    u32 effect_samples;                 // effectiveness samples collected
    s32 effectiveness[ZMT_GROOMER_WINDOWS];  // hundredths, windows 1, 10, 100, 1000
    // The value nodes' views, filled when they are read (tree mutex).
    s32 active_eb;
    u64 runway, low_water, high_water;
    struct kzmt_info_node *dir;
};

// Creates "groomer" under the log's directory for log->groomer: 0, the
// directory's code (nothing created), or -EINVAL for a log without one.
int zmt_groomer_kinfo_create(struct zmt_log *log, struct kzmt_info_node *log_dir);
// Removes the directory when it exists. 0.
int zmt_groomer_kinfo_remove(struct zmt_log *log);

// The defragmenter's counters, in the order its node prints them.
enum { ZMT_DEFRAG_COUNTERS = 7 };
struct zmt_defrag_info {
    u64 counter[ZMT_DEFRAG_COUNTERS];  // candidates, missed candidates, missed
                                       // fragments, defragged fragments,
                                       // sectors, writes, write aborts
    struct kzmt_info_node *executor;
    struct kzmt_info_node *selector;
};

// "defrag-executor" with its statistics and the empty "defrag-selector"
// under the log's directory: 0, or the first directory's code; when the
// second fails the first is removed again and its code returned.
int zmt_defrag_kinfo_create(struct zmt_defrag_info *di, struct kzmt_info_node *log_dir);
// Removes both directories. 0.
int zmt_defrag_kinfo_remove(struct zmt_defrag_info *di);

#endif
