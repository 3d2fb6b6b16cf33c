// Operations on a usage history block (zamtrel/zmt_nv_history.h): its
// validity test, a fresh block, the periodic update with its two tables and
// their compaction, the range look-ups of the history commands and the copy
// of a range as output entries.
//
// Pure functions over the block: the caller holds whatever guards it
// ("zmt_nv_data" for a device's record). Nothing allocates or sleeps.
#ifndef ZMT_NV_HISTORY_OPS_H
#define ZMT_NV_HISTORY_OPS_H

#include <zamtrel/zmt_nv_history.h>
#include <zamtrel/zmt_types.h>

// 1 when the block may be loaded or stored: a known magic, a generation
// that is not all ones, believable counters, no unknown flag bits, and (with
// tables, version 3 on) the tables' capacities 490 and 180 with their
// counts within them.
int zmt_nv_history_valid(const struct zmt_nv_history *h);

// A fresh block at `now` that continues from the given physical counters.
void zmt_nv_history_reset(struct zmt_nv_history *h, u64 now, u64 phys_written, u64 phys_read);

// What an update stores: the time, the live physical counters, the two
// temperatures, and, when `attached`, the device's logical counters and
// attached seconds; `pending_md_bytes` (a detaching device's metadata still
// to be written) is added to the physical written count.
struct zmt_nv_sample {
    u64 now;
    u64 phys_written;
    u64 phys_read;
    s8 fpga_temp;
    s8 board_temp;
    u8 attached;
    u64 logical_written;
    u64 logical_read;
    u32 attached_seconds;
    u64 pending_md_bytes;
};

// Result bits of an update: a usage entry, a temperature entry was added;
// a table's count was beyond its capacity and it was emptied.
enum {
    ZMT_NV_ADDED_USAGE = 1,
    ZMT_NV_ADDED_TEMP = 2,
    ZMT_NV_USAGE_OVERFLOW = 4,
    ZMT_NV_TEMP_OVERFLOW = 8,
};
// The periodic update: counters and temperatures, then a usage entry unless
// the last one is at most 55 seconds old and a temperature entry unless the
// last one is at most 25 seconds old, compacting a full table first. With
// `final` (a format's header) a block made without a scan marks the
// endurance meter reset.
u32 zmt_nv_history_update(struct zmt_nv_history *h, const struct zmt_nv_sample *s, int final);

// Frees at least a quarter of a full table, keeping the oldest entry and the
// newest quarter: usage entries closer than a threshold to the last kept one
// are dropped, temperature periods are merged. The entries removed.
u32 zmt_nv_usage_compact(struct zmt_nv_history *h);
u32 zmt_nv_temp_compact(struct zmt_nv_history *h);

// The entries of a table between *start and *end (wall-clock seconds; 0 is
// the first or the last entry): their number, 0 when there are none. *total
// gets the table's count, *first and *last the indexes; on success *start
// and *end are snapped to the entries (a temperature entry starts where its
// period begins).
u32 zmt_nv_usage_range(const struct zmt_nv_history *h, u64 *start, u64 *end, u32 *total, u32 *first,
                       u32 *last);
u32 zmt_nv_temp_range(const struct zmt_nv_history *h, u64 *start, u64 *end, u32 *total, u32 *first,
                      u32 *last);

// Copies up to `wanted` entries of the range of history type `type` (1 to
// 5) into out: the number copied, -ERANGE when the range holds none,
// -EINVAL for an unknown type. *remaining gets the entries of the range
// not copied, and when there are some *start moves to the first of them.
int zmt_nv_history_copy(const struct zmt_nv_history *h, u32 type, u64 *start, u64 end, u32 *remaining,
                        struct zmt_history_entry *out, u32 wanted);

#endif
