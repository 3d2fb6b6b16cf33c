// Rebuild collector of the forward map by extents: the reverse sort
// ("rsort"). The scan appends every run of data packets and every trim note
// as an extent (LBA range, log position) in log order; the sort orders them
// by LBA in three stable 16-bit radix passes, and the flush resolves them so
// that the youngest extent wins every LBA, writing the result as filled
// forward-map leaves in LBA order (see zmt_rmap.h for the leaf writer).
//
// Memory is per extent, not per LBA: two arrays of 16-byte entries (pages
// from the log's page pool, added as entries come) and 768 KiB of
// histograms from the private heap. Log positions are numbered by the LEB
// order index, so they grow with age whatever the LEB numbers; they are 40
// bits wide. One rebuild pass owns a sort, on the attaching thread (thread
// context; create, add, sort and flush may sleep).
#ifndef ZMT_RSORT_H
#define ZMT_RSORT_H

#include <zamtrel/zmt_types.h>

#include "channel/zmt_sys_lba.h"

struct zmt_log;
struct zmt_radix_bits;
struct lrbtree_tree;

// ---- LEB order index -----------------------------------------------------------------

// Place of every LEB of the used chain in log order (0 = oldest), and the
// LEB at every place; 0xFFFF for none. The chain's start and length are the
// log's (its oldest LEB and used count), given by the caller.
struct zmt_log_order {
    u16 *pos_of_leb;    // chan_lebs + 1 entries
    u16 *leb_at;        // chan_lebs + 1 entries
    u32 entries;        // chan_lebs + 1
    u32 count;          // LEBs numbered
};

// Numbers the LEBs of the chain from the oldest, at most `used` of them;
// the walk stops early at the chain's end, at an LEB outside the channel or
// at one already numbered. 0, -EINVAL for a log without LEBs, -ENOMEM.
int zmt_log_order_build(struct zmt_log_order *o, struct zmt_log *log, u16 oldest, u32 used);
void zmt_log_order_free(struct zmt_log_order *o);
// The first place whose LEB sequence is at least seq, or the last place
// when there is none; *found gets that LEB's sequence. 0 with one LEB (or
// none: then *found is 0).
u32 zmt_log_order_find(const struct zmt_log_order *o, struct zmt_log *log, u64 seq, u64 *found);

// ---- reverse sort ----------------------------------------------------------------------

// One extent, 16 bytes in memory.
struct zmt_rsort_entry {
    u64 lba_pos_hi;     // bits 0-55 first LBA; 56-63 bits 32-39 of the position
    u32 count_trim;     // bits 0-30 LBA count; bit 31 trim
    u32 pos_lo;         // bits 0-31 of the position
};
static_assert(sizeof(struct zmt_rsort_entry) == 16, "a reverse-sort entry is 16 bytes");

enum {
    ZMT_RSORT_GROWTH = 65536,           // entries added per growth step
    ZMT_RSORT_TRIM = 1u << 31,
    ZMT_RSORT_MAX_COUNT = 0x7FFFFFFF,   // LBAs of one entry
};
#define ZMT_RSORT_ENTRY_LIMIT 0xFFFDFFFFull

struct zmt_rsort {
    struct zmt_radix_bits *a;   // entries as added; freed once sorted
    struct zmt_radix_bits *b;   // entries sorted by LBA
    struct zmt_log *log;
    u64 lba_bound;              // first LBA of the second tree (2^32 unless given)
    u32 count;                  // entries
    u32 capacity;               // entries with pages in both arrays
    u32 growth_steps;
    u32 consumed;               // first entry not yet resolved
    u32 *histogram;             // 3 x 65,536 counters
    u64 context;                // the caller's
    u64 base_lba;               // subtracted from LBAs written to the second tree
    u32 entry_bound;            // entries the sort may hold, sentinels included
    u8 sorted;
    struct zmt_log_order order;
};

// Creates a sort for at most `limit` entries over the log's used chain
// (oldest LEB, used count). 0, -EINVAL, -ENOMEM (nothing left behind).
int zmt_rsort_create(struct zmt_rsort **slot, u64 limit, struct zmt_log *log, u64 context,
                     u16 oldest, u32 used);
// Appends a data (trim) extent of count LBAs at packet `packet` of the LEB.
// Extents come from media: -EINVAL for an LBA range past 2^48, a count of 0
// or above 2^31 - 1, an LEB outside the log order or, for data, packets past
// the LEB's end; -ENOMEM when the sort is full or cannot grow; -EBUSY once
// sorted.
int zmt_rsort_add_data(struct zmt_rsort *s, u64 first, u64 count, u16 leb, u32 packet);
int zmt_rsort_add_trim(struct zmt_rsort *s, u64 first, u64 count, u16 leb, u32 packet);
// Appends a trim extent at the log position of a packet stamp (LEB sequence
// << 24 | packet): the stamp's own packet when its LEB is in the log, else
// the last packet of the newest LEB older than it; nothing (0) when every
// LEB of the log is younger than the stamp.
int zmt_rsort_add_trim_at(struct zmt_rsort *s, u64 first, u64 count, u64 stamp);
// Sorts the entries by LBA; bound 0 means 2^32. 0, -EINVAL for a bound at or
// past 2^48, -ENOMEM, -EBUSY when already sorted.
int zmt_rsort_sort(struct zmt_rsort *s, u64 bound);
// Resolves the sorted entries: LBAs below the bound into tree A (when given),
// the rest into tree B (when given) less the base LBA; each tree must be
// empty. 0, -EINVAL before the sort, or the leaf writer's failure.
int zmt_rsort_flush(struct zmt_rsort *s, struct lrbtree_tree *ta, struct lrbtree_tree *tb,
                    u64 base, u32 fill);
void zmt_rsort_destroy(struct zmt_rsort **slot);
u64 zmt_rsort_context(const struct zmt_rsort *s);
// Entry i of the current array (the sorted one once sorted), for checks.
struct zmt_rsort_entry *zmt_rsort_entry_at(struct zmt_rsort *s, u32 i);

#endif
