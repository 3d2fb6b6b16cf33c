// The background scanner's info nodes: the directory "scanner" under the
// device's info directory with "stats", "data" and "active-eb".
//
// Create and remove run at attach and detach (thread context, may sleep);
// the nodes render under the tree mutex "zmt_kinfo" and read the counters
// without a lock (u64 words the scanner alone advances).
#ifndef ZMT_SCANNER_INFO_H
#define ZMT_SCANNER_INFO_H

#include <zamtrel/zmt_types.h>

struct kzmt_info_node;

enum { ZMT_SCANNER_CHIPS = 480, ZMT_SCANNER_COUNTERS = 9 };

// The statistics the scanner keeps in the log's gc-control object: three
// totals, two per-chip arrays and nine counters, in this order.
struct zmt_scanner_stats {
    u64 total_b;
    u64 total_t1;
    u64 total_t2;
    u64 chip_a[ZMT_SCANNER_CHIPS];
    u64 chip_d[ZMT_SCANNER_CHIPS];
    u64 c[ZMT_SCANNER_COUNTERS];
};

// What the nodes read: the scanner's 16-bit status word, its statistics and
// the channel's chip positions (banks x planes x pads, at most 480). Kept by
// the device for as long as the nodes exist.
struct zmt_scanner_info {
    const u16 *status;
    const struct zmt_scanner_stats *stats;
    u32 chips;
    u32 active_eb;                 // the status word as the value node shows it
    struct kzmt_info_node *dir;
};

// Creates "scanner" under `device_dir` and its three nodes; the directory's
// failure is returned and nothing else is created.
int zmt_scanner_info_create(struct zmt_scanner_info *si, struct kzmt_info_node *device_dir);
// Removes the directory when it exists. 0.
int zmt_scanner_info_remove(struct zmt_scanner_info *si);

#endif
