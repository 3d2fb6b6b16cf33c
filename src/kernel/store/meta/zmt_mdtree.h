// The device forward map: a device's 56-bit LBA space translated into log
// addresses through up to three trees, one per sub-range: "lo" [0, 2^32),
// "hi" [2^32, LBA limit) when the limit exceeds 2^32, and "sys" at the top of
// the space where the log keeps its own records.
//
// Locking: every operation that changes the map or walks it takes the
// semaphore "zmt_mdtree" for the whole call: the changes (add, update,
// move, format, attach, save, compact) and write-mode walks for writing,
// the other walks for reading, shared with each other (a walk that must not
// wait answers -EBUSY instead of waiting for a writer). A walk for reading
// changes nothing in the tree (its callbacks must not write entries back)
// and sees every change whole: a change is made under the write hold, so a
// completed write is either all mapped or not yet. The counter readers, the
// callback setter, the statistics texts and destroy take no lock. Callbacks
// run with the semaphore held and must not call back into the map. May
// sleep.
#ifndef ZMT_MDTREE_H
#define ZMT_MDTREE_H

#include <zamtrel/zmt_types.h>

#include "kzmt_lock.h"
#include "zmt-lrbtree/lrbtree.h"

struct zmt_log;
struct kzmt_info_node;
struct kzmt_info_data;

#define ZMT_MDTREE_MAX_SUBRANGES 3
#define ZMT_MDTREE_LO_END (1ull << 32)
#define ZMT_MDTREE_SYS_FIRST 0x00FFFFFF00000000ull
#define ZMT_MDTREE_SYS_END (1ull << 56)
#define ZMT_MDTREE_ID_BASE 0x00EFFFFF00000000ull
#define ZMT_MDTREE_ROOT_ID 0x00FFFFFFFFFF6E30ull
#define ZMT_MDTREE_MAX_UPDATE 2048u

struct zmt_mdtree_subrange {
    u64 first;
    u64 end;
    struct lrbtree_tree *tree;
    const char *name;
};

struct zmt_mdtree {
    zamtrel_shared_rwsem sem;
    u64 capacity;
    u64 lba_limit;
    struct zmt_log *log;
    struct zmt_mdtree_subrange sub[ZMT_MDTREE_MAX_SUBRANGES];
    u32 count;
};

int zmt_mdtree_create(struct zmt_mdtree **out, struct zmt_log *log, u64 capacity, u64 lba_limit);
void zmt_mdtree_destroy(struct zmt_mdtree *map);
int zmt_mdtree_format(struct zmt_mdtree *map);
int zmt_mdtree_attach(struct zmt_mdtree *map);
int zmt_mdtree_save(struct zmt_mdtree *map);
int zmt_mdtree_compact(struct zmt_mdtree *map, u32 fill);
int zmt_mdtree_add(struct zmt_mdtree *map, u64 lba, u64 count, u64 addr, u64 *net, void *arg);
int zmt_mdtree_update(struct zmt_mdtree *map, u64 lba, u64 count, u64 addr, u64 guard, u64 *net,
                      void *arg);
int zmt_mdtree_enumerate(struct zmt_mdtree *map, u64 lba, u64 count,
                         const struct zmt_mdtree_range_ops *ops, void *ctx, u32 flags);
// Sectors at the start of [lba, lba + count) that map to the consecutive
// log addresses from addr (the caller holds the semaphore).
u64 zmt_mdtree_match_locked(struct zmt_mdtree *map, u64 lba, u64 count, u64 addr);
// Moves to the addresses from to only the sectors of [lba, lba + count)
// that still map to the consecutive addresses from from; placed (may be
// null) runs for each moved piece under the semaphore, before anyone can
// change it again (the copies' validity goes there). *moved gets the
// sectors moved; 0 or the first failing update's code.
int zmt_mdtree_move(struct zmt_mdtree *map, u64 lba, u64 count, u64 from, u64 to, u64 *moved,
                    int (*placed)(void *ctx, u64 lba, u64 addr, u64 count), void *ctx);
int zmt_mdtree_find_unmapped(struct zmt_mdtree *map, u64 *out, u64 lba, u64 count);
void zmt_mdtree_set_callback(struct zmt_mdtree *map, lrbtree_invalidate_fn fn, void *ctx);
s32 zmt_mdtree_error(const struct zmt_mdtree *map);
s64 zmt_mdtree_mapped_sectors(const struct zmt_mdtree *map);
u64 zmt_mdtree_leaf_entries(const struct zmt_mdtree *map);
u64 zmt_mdtree_node_total(const struct zmt_mdtree *map);
u64 zmt_mdtree_sectors_per_entry(const struct zmt_mdtree *map);
u64 zmt_mdtree_estimate_nodes(u64 capacity, u64 lba_limit, u32 fill, u32 sectors_per_entry,
                              u64 node_limit, u64 *root_blocks, u64 *index_nodes,
                              u64 *leaf_nodes);
int zmt_mdtree_info_create(struct kzmt_info_node *dir, struct zmt_mdtree *map);
int zmt_mdtree_info_remove(struct kzmt_info_node *dir, struct zmt_mdtree *map);
int zmt_mdtree_stats_show(void *map, u32 mode, struct kzmt_info_data *dh);

// Callbacks for other tables: both skips return 0; note_unmapped stores the
// LBA in its context (a u64) and stops the walk with -EAGAIN.
int zmt_mdtree_skip_data(u64 lba, u64 count, void *ctx, u64 addr, struct lrbtree_run *rec);
int zmt_mdtree_skip_empty(u64 lba, u64 count, void *ctx);
int zmt_mdtree_note_unmapped(u64 lba, u64 count, void *ctx);

#endif
