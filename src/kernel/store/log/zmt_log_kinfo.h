// The info directory of a device's log, named by the log's name: the counts
// of its LEBs in the used chain, in the free pool and in both; the log
// figures ("stats", "stats_static"); one row per LEB in LEB order
// ("leb_stats") and in log order ("leb_stats_by_seq"); and, for a log that
// keeps validity-bitmap records, its VBM queue ("ptrim_stats").
//
// Create and remove run at attach and detach (thread context, may sleep).
// The nodes render under the tree mutex "zmt_kinfo", which also guards the
// ptrim snapshot kept here between a walk's start and stop. The counts and
// figures are read without the pool lock (single words the log advances);
// rendering raises each LEB's peak valid count to its valid count, as the
// log does when an LEB stops being the append LEB. The ptrim snapshot is
// taken under the pool lock "zmt_leb" into memory allocated before it.
#ifndef ZMT_LOG_KINFO_H
#define ZMT_LOG_KINFO_H

#include <zamtrel/zmt_types.h>

struct kzmt_info_node;
struct zmt_log;
struct zmt_log_ptrim_snap;

// Kept by the device beside its log.
struct zmt_log_kinfo {
    struct zmt_log *log;
    struct kzmt_info_node *dir;
    struct zmt_log_ptrim_snap *ptrim;  // the snapshot of the walk in progress
};

// Creates the log's directory under `parent` and its nodes: 0, or the
// directory's code (nothing created).
int zmt_log_kinfo_create(struct zmt_log_kinfo *ki, struct zmt_log *log, struct kzmt_info_node *parent);
// Removes the directory when it exists. 0.
int zmt_log_kinfo_remove(struct zmt_log_kinfo *ki);

#endif
