// The info directory of an attached device, "zmt.<device>": its discard
// counts, the forward map's nodes ("lrbtree"), its log with the log's
// groomer and scanner, its VSU nodes, the channel it lives on and its
// request counters (totals and differences since the last read).
//
// The figures live in struct zmt_blk_kinfo, which the device embeds; the
// device fills the pointers before the create and keeps them until the
// remove. Create and remove run at attach and detach (thread context, may
// sleep). The nodes render under the tree mutex "zmt_kinfo", which also
// guards the counts that "interval_request_stats" keeps between reads; the
// request counters are read and saved under the statistics lock.
#ifndef ZMT_BLK_KINFO_H
#define ZMT_BLK_KINFO_H

#include <zamtrel/zmt_types.h>

#include "kzmt_lock.h"
#include "store/log/zmt_log_kinfo.h"

struct kzmt_info_node;
struct zamtrel_channel;
struct zmt_log;
struct zmt_mdtree;
struct zmt_scanner_info;
struct zmt_blk_kinfo;

// Counters of the device's requests, in the order "request_stats" prints them.
struct zmt_blk_req_counts {
    u64 reads;
    u64 reads_in_flight;
    u64 read_bytes;
    u64 writes;
    u64 writes_in_flight;
    u64 write_bytes;
};

// The device's VSU nodes; either slot may be empty.
struct zmt_blk_vsu_ops {
    int (*create)(struct zmt_blk_kinfo *ki, struct kzmt_info_node *device_dir);
    int (*remove)(struct zmt_blk_kinfo *ki);
};

struct zmt_blk_kinfo {
    char name[16];                       // "zmtvxm%u"
    void *device;                        // the owner, for the VSU slots
    struct zamtrel_channel *channel;     // "data_device" names it
    struct zmt_log *log;
    struct zmt_mdtree *map;              // null: no forward map
    struct zmt_scanner_info *scanner;    // null: no scanner nodes
    const struct zmt_blk_vsu_ops *vsu;   // null: no VSU nodes
    u64 discard_count;                   // discard requests
    u64 discard_sectors;                 // discarded sectors
    zamtrel_spinlock stats_lock;         // guards `counts`; initialised by the device
    struct zmt_blk_req_counts counts;
    struct zmt_blk_req_counts saved;     // at the previous interval read
    struct zmt_log_kinfo log_ki;
    struct kzmt_info_node *dir;
    struct kzmt_info_node *discard;
    struct kzmt_info_node *lrbtree;
};

// Builds the subtree under "zmt": 0, or the code of the device directory or
// of "lrbtree" (the device directory is then removed again: no directory
// at all). Without the "zmt" directory nothing is built: 0.
int zmt_blk_kinfo_create(struct zmt_blk_kinfo *ki);
// When the device directory exists: the VSU nodes, the groomer, scanner and
// log directories and the forward map's nodes, then "lrbtree", "discard"
// and the device directory. 0.
int zmt_blk_kinfo_remove(struct zmt_blk_kinfo *ki);

#endif
