// Rebuild collectors of the forward map: the reverse map ("rmap") and the
// leaf writer that turns a collection into forward-map leaves in LBA order.
//
// When a log is attached without a usable checkpoint, the scan reads the
// log from the oldest LEB to the newest and records, for every LBA, the log
// address of the newest packet seen (plain overwrites in log order). The
// flush then writes the runs of consecutive addresses as leaves filled to a
// chosen level and appends them at the right edge of an empty tree, so the
// tree is built bottom-up without a single insert, and marks the mapped
// packets valid in the log's validity bitmap.
//
// The map keeps one 32-bit log address per LBA in a radix array whose 4 KiB
// pages come from the log's page pool (the top table from the private
// heap), so it serves logs whose last log address is below 2^32. It has no
// lock: one rebuild pass owns it, on the attaching thread (thread context,
// may sleep in create and flush).
#ifndef ZMT_RMAP_H
#define ZMT_RMAP_H

#include <zamtrel/zmt_types.h>

#include "zmt-lrbtree/lrbtree.h"

struct zmt_log;
struct zmt_radix_bits;

// ---- leaf writer -------------------------------------------------------------------

struct zmt_rebuild_writer {
    struct lrbtree_page *leaf;   // current leaf, null before the first
    void *page;                  // its data page
    u8 *start, *cursor, *end;    // its entry slots: first, next free, end of the fill
    struct lrbtree_cursor path;  // the tree's right edge
    u32 index_fill;              // entries per index node
    u32 leaf_fill;               // entries per leaf
    u8 narrow;                   // 32-bit tree (9-byte leaf entries)
    u64 leaves, entries, lbas;   // written so far
    struct lrbtree_tree *tree;
    const char *tag;             // "rmap" or "rsort", for messages
};

// Prepares a writer over an empty tree: fills from the percent of the
// layouts' capacities (at least one leaf entry, two index entries).
int zmt_rebuild_writer_init(struct zmt_rebuild_writer *w, struct lrbtree_tree *tree, u32 fill,
                            const char *tag);
// Closes the current leaf and opens the next one; with final set, closes
// the last leaf and makes the path's top the tree's root. 0; -ENOMEM when
// no leaf can be had (the tree is then finished with what was written).
int zmt_rebuild_writer_next(struct zmt_rebuild_writer *w, int final);
// Writes one leaf entry (len 1..64), opening a new leaf when the current one
// is full. 0, -ERANGE for an LBA or address the tree cannot hold, -ENOMEM.
int zmt_rebuild_writer_put(struct zmt_rebuild_writer *w, u64 lba, u64 addr, u32 len);

// ---- reverse map -------------------------------------------------------------------

struct zmt_rmap {
    struct zmt_radix_bits *entries;  // word i: log address of LBA i, 0 for none
    u64 entry_count;                 // LBAs served (the device's LBA count + 2)
    u64 freed_below;                 // entries below this lost their pages
    struct zmt_log *log;
};

// Entries per page group given back at once: one middle page of leaves.
enum { ZMT_RMAP_RELEASE_SPAN = 1u << 19 };

// Allocates the map and every page for its entries (all zero). 0, -EINVAL
// for a count of 0, -ENOMEM (nothing is left behind).
int zmt_rmap_create(struct zmt_rmap **slot, u64 entry_count, struct zmt_log *log);
// entry[first + i] = address of packet + i of the LEB, for i < count. The
// range comes from media: -EINVAL when it runs past the map or past the
// LEB's packets, -ERANGE when an address does not fit in 32 bits, with
// nothing changed.
int zmt_rmap_set_range(struct zmt_rmap *map, u64 first, u64 count, u32 leb, u32 packet);
// Zeroes [first, min(first + count, entry count)); 1 when any was non-zero.
int zmt_rmap_clear_range(struct zmt_rmap *map, u64 first, u64 count);
// Zeroes each non-zero entry of the range whose packet position (LEB
// sequence << 24 | packet) is below the stamp; the number zeroed.
u64 zmt_rmap_clear_older(struct zmt_rmap *map, u64 first, u64 count, u64 stamp);
// Gives back every page wholly below entry (i / 2^19) x 2^19; the entries
// there read as 0 afterwards and must not be set again.
void zmt_rmap_release_below(struct zmt_rmap *map, u64 i);
// Entry i (0 for an index past the map or below the freed mark).
u32 zmt_rmap_get(struct zmt_rmap *map, u64 i);
// Writes the map's runs of [first, first + count) into the empty tree at
// the fill percent, marking their packets valid, and gives the map's pages
// back as it goes. 0 or the writer's failure.
int zmt_rmap_flush(struct zmt_rmap *map, u64 first, u64 count, struct lrbtree_tree *tree,
                   u32 fill);
void zmt_rmap_destroy(struct zmt_rmap **slot);

#endif
