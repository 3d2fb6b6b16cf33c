// Usage history block operations.
#include "board/zmt_nv_history_ops.h"

#include <errno.h>

#include "kzmt_log.h"

namespace {

// Maintains and queries a history block that the caller owns and must keep others away from; no
// locks are taken here. An update refreshes the counters and appends to two tables whose times are
// seconds after the block's origin. When a table is full, its older part is thinned to make room,
// while the newest entries keep their detail. Range look-ups turn wall-clock bounds into table
// indexes, and the copy uses them to produce entries with wall-clock times again.
inline u32 elapsed(u64 now, u64 origin) { return (u32)(now - origin); }

// Seconds after the origin of a wall-clock time, clamped to the table's
// 32-bit times.
inline u32 rel(u64 when, u64 origin) {
    if (when <= origin)
        return 0;
    u64 d = when - origin;
    // A plain cast would turn a distance of 0x100000005 into 5 and select the oldest entries
    // instead of the newest.
    return d > 0xFFFFFFFFull ? 0xFFFFFFFFu : (u32)d;
}

// A temperature entry covers the p seconds that end at t: t 100 and p 30 begin at 70. A span
// longer than t gives 0 rather than wrapping.
inline u32 temp_begin(const zmt_nv_temp_entry &e) { return e.t >= e.p ? e.t - e.p : 0; }

// The tables in memory hold 490 and 180 entries whatever a block says.
inline u32 usage_count(const zmt_nv_history *h) {
    return h->usage_count < ZMT_NV_USAGE_CAPACITY ? h->usage_count : ZMT_NV_USAGE_CAPACITY;
}
inline u32 temp_count(const zmt_nv_history *h) {
    return h->temp_count < ZMT_NV_TEMP_CAPACITY ? h->temp_count : ZMT_NV_TEMP_CAPACITY;
}

inline s8 smax(s8 a, s8 b) { return a > b ? a : b; }

}  // namespace

// Checks grow with the format: a field is judged only for the magics that are expected to carry
// it, so older blocks are not refused for bytes they never defined.
int zmt_nv_history_valid(const zmt_nv_history *h) {
    u32 magic = h->magic;
    // The low byte of the magic is the format version; the bits above it must match the base.
    if ((magic >> 8) != ZMT_NV_MAGIC_BASE)
        return 0;
    if (h->generation == ~0ull)
        return 0;
    if (h->phys_written > ZMT_NV_COUNTER_MAX || h->logical_written > ZMT_NV_COUNTER_MAX ||
        h->phys_read > ZMT_NV_COUNTER_MAX)
        return 0;
    if (magic > ZMT_NV_MAGIC_V2 && h->logical_read > ZMT_NV_COUNTER_MAX)
        return 0;
    if (magic > ZMT_NV_MAGIC_V3 && (h->flags & ZMT_NV_FLAG_UNKNOWN))
        return 0;
    if (magic > ZMT_NV_MAGIC_V2 && h->trailing_magic > ZMT_NV_MAGIC_V2) {
        // The tables in memory are 490 and 180 entries long: a block that
        // claims other capacities cannot be taken in.
        if (h->usage_capacity != ZMT_NV_USAGE_CAPACITY || h->temp_capacity != ZMT_NV_TEMP_CAPACITY)
            return 0;
        // A count equal to the capacity is a full table and is accepted.
        if (h->usage_count > h->usage_capacity || h->temp_count > h->temp_capacity)
            return 0;
    }
    return 1;
}

// First use, target and flags are left 0; the record's init fills in the two times. Generation
// starts at 1.
void zmt_nv_history_reset(zmt_nv_history *h, u64 now, u64 phys_written, u64 phys_read) {
    kzmt_memset(h, 0, sizeof(*h));
    h->magic = h->trailing_magic = ZMT_NV_MAGIC;
    h->generation = 1;
    h->origin_time = h->update_time = now;
    h->phys_written = phys_written;
    h->phys_read = phys_read;
    h->nv_header_size = ZMT_NV_HEADER_SIZE;
    h->usage_capacity = ZMT_NV_USAGE_CAPACITY;
    h->usage_entry_size = sizeof(zmt_nv_usage_entry);
    h->temp_capacity = ZMT_NV_TEMP_CAPACITY;
    h->temp_entry_size = sizeof(zmt_nv_temp_entry);
}

// Thins the table in rounds until a quarter of the capacity, 122 of 490 entries, is gone. An entry
// closer than the threshold to the last kept one is dropped: at 600, times 0, 60, 500, 700 keep 0
// and 700. The threshold grows fivefold each round and reaches 5859375000 in the eleventh, above
// any 32-bit gap, so a full table does give up its quarter. Entry 0 is always kept.
u32 zmt_nv_usage_compact(zmt_nv_history *h) {
    const u32 cap = ZMT_NV_USAGE_CAPACITY;
    const u32 quarter = cap / 4;
    u64 threshold = 600;
    u32 removed = 0;
    for (int round = 0; round < 32 && removed < quarter; round++, threshold *= 5) {
        u32 n = usage_count(h);
        // Only the older three quarters are thinned: with 490 entries, indexes 1 to 366 are
        // examined.
        u32 limit = (3 * n) >> 2;
        if (limit <= 1)
            break;
        u32 kept = 0, i = 1;
        for (; i < limit && removed < quarter; i++) {
            if ((u64)(u32)(h->usage[i].t - h->usage[kept].t) < threshold)
                removed++;
            else
                h->usage[++kept] = h->usage[i];
        }
        // Counted from where the loop stopped, not from the limit, so entries left unexamined once
        // the quarter was reached are kept as well.
        u32 tail = n - i;
        // Source and target can overlap, which rules out memcpy.
        kzmt_memmove(&h->usage[kept + 1], &h->usage[i], tail * sizeof(zmt_nv_usage_entry));
        u32 count = kept + 1 + tail;
        kzmt_memset(&h->usage[count], 0, (cap - count) * sizeof(zmt_nv_usage_entry));
        h->usage_count = (u16)count;
    }
    return removed;
}

// Merges neighbours instead of dropping entries, so the covered time stays whole. Spans of 300 and
// 200 seconds fit under 600 and become one of 500 ending at the later time. The goal is 45 of 180
// entries, taken from the older three quarters.
u32 zmt_nv_temp_compact(zmt_nv_history *h) {
    const u32 cap = ZMT_NV_TEMP_CAPACITY;
    const u32 quarter = cap / 4;
    u64 threshold = 600;
    u32 removed = 0;
    for (int round = 0; round < 32 && removed < quarter; round++, threshold *= 5) {
        u32 n = temp_count(h);
        u32 limit = (3 * n) / 4;
        if (limit <= 1)
            break;
        u32 kept = 0, i = 1;
        for (; i < limit && removed < quarter; i++) {
            zmt_nv_temp_entry &k = h->temp[kept];
            const zmt_nv_temp_entry &e = h->temp[i];
            if ((u64)k.p + e.p < threshold) {
                k.t = e.t;
                k.p = k.p + e.p;
                k.fpga_max = smax(k.fpga_max, e.fpga_max);
                k.board_max = smax(k.board_max, e.board_max);
                // The mean of the two averages, not weighted by their spans: 40 and 45 give 42.
                k.fpga_avg = (s8)(((int)k.fpga_avg + e.fpga_avg) / 2);
                k.board_avg = (s8)(((int)k.board_avg + e.board_avg) / 2);
                removed++;
            } else {
                h->temp[++kept] = e;
            }
        }
        u32 tail = n - i;
        kzmt_memmove(&h->temp[kept + 1], &h->temp[i], tail * sizeof(zmt_nv_temp_entry));
        u32 count = kept + 1 + tail;
        kzmt_memset(&h->temp[count], 0, (cap - count) * sizeof(zmt_nv_temp_entry));
        h->temp_count = (u16)count;
    }
    return removed;
}

// Overwrites the current values first and then appends to each table if enough time has passed.
// The result tells which tables got an entry and which were emptied because of an impossible
// count.
u32 zmt_nv_history_update(zmt_nv_history *h, const zmt_nv_sample *s, int final) {
    u32 result = 0;
    h->phys_written = s->phys_written + s->pending_md_bytes;
    h->phys_read = s->phys_read;
    // Saved before being overwritten, because a temperature entry combines the previous reading
    // with the new one.
    s8 prev_fpga = h->fpga_temp, prev_board = h->board_temp;
    h->fpga_temp = s->fpga_temp;
    h->board_temp = s->board_temp;
    if (final && (h->flags & ZMT_NV_FLAG_SCAN_SKIPPED))
        h->flags |= ZMT_NV_FLAG_METER_RESET;
    // Without an attached device the sample's logical fields are empty, so the last known totals
    // are kept.
    if (s->attached) {
        h->logical_written = s->logical_written;
        h->logical_read = s->logical_read;
        h->attached_seconds = s->attached_seconds;
    }
    h->update_time = s->now;
    u32 t = elapsed(s->now, h->origin_time);
    // A table is repaired (emptied) when its count was beyond its capacity
    // and fixed at the capacity in memory whatever the block said.
    h->usage_capacity = ZMT_NV_USAGE_CAPACITY;
    h->usage_entry_size = sizeof(zmt_nv_usage_entry);
    h->temp_capacity = ZMT_NV_TEMP_CAPACITY;
    h->temp_entry_size = sizeof(zmt_nv_temp_entry);

    u32 n = h->usage_count;
    // The count is checked before it is used as an index. With the last entry at 1000, time 1055
    // adds nothing and 1056 adds an entry. A clock set back makes the unsigned difference wrap to
    // a large value, so an entry is normally added then too.
    if (!(n && n <= ZMT_NV_USAGE_CAPACITY && t - h->usage[n - 1].t <= 55)) {
        if (n > ZMT_NV_USAGE_CAPACITY) {
            result |= ZMT_NV_USAGE_OVERFLOW;
            h->usage_count = 0;
        }
        // Compaction must come before the append, which writes only while a slot is free.
        if (h->usage_count >= ZMT_NV_USAGE_CAPACITY)
            zmt_nv_usage_compact(h);
        if (h->usage_count < ZMT_NV_USAGE_CAPACITY) {
            zmt_nv_usage_entry &e = h->usage[h->usage_count++];
            e.t = t;
            e.phys_read = h->phys_read;
            e.logical_written = h->logical_written;
            e.phys_written = h->phys_written;
            result |= ZMT_NV_ADDED_USAGE;
        }
    }
    n = h->temp_count;
    if (!(n && n <= ZMT_NV_TEMP_CAPACITY && t - h->temp[n - 1].t <= 25)) {
        if (n > ZMT_NV_TEMP_CAPACITY) {
            result |= ZMT_NV_TEMP_OVERFLOW;
            h->temp_count = 0;
        }
        if (h->temp_count >= ZMT_NV_TEMP_CAPACITY)
            zmt_nv_temp_compact(h);
        if (h->temp_count < ZMT_NV_TEMP_CAPACITY) {
            u32 c = h->temp_count;
            zmt_nv_temp_entry &e = h->temp[c];
            e.t = t;
            // The span reaches back to the previous entry, or to the origin for the first: 400
            // followed by 430 gives 30.
            e.p = c ? t - h->temp[c - 1].t : t;
            e.fpga_max = smax(prev_fpga, s->fpga_temp);
            e.fpga_avg = (s8)(((int)prev_fpga + s->fpga_temp) >> 1);
            e.board_max = smax(prev_board, s->board_temp);
            e.board_avg = (s8)(((int)prev_board + s->board_temp) >> 1);
            h->temp_count = (u16)(c + 1);
            result |= ZMT_NV_ADDED_TEMP;
        }
    }
    return result;
}

// Narrows the caller's bounds to the entries found and returns their number. A bound of 0 means
// open on that side. With times 10, 70, 130, 190 and bounds 50 to 150 after the origin, entries 1
// and 2 are chosen and the bounds become 70 and 130. When 0 is returned, start and end are
// unchanged.
u32 zmt_nv_usage_range(const zmt_nv_history *h, u64 *start, u64 *end, u32 *total, u32 *first, u32 *last) {
    if (!h || !start || !end || !total || !first || !last)
        return 0;
    u32 n = usage_count(h);
    *total = h->usage_count;
    *first = *last = 0;
    if (!n || (*end && *start > *end))
        return 0;
    u64 origin = h->origin_time;
    if (*end && *end < origin)
        return 0;
    u32 s = *start ? rel(*start, origin) : h->usage[0].t;
    u32 e = *end ? rel(*end, origin) : h->usage[n - 1].t;
    u32 f = 0;
    while (f < n && h->usage[f].t < s)
        f++;
    if (f == n)
        return 0;
    u32 l = n;
    while (l > f && h->usage[l - 1].t > e)
        l--;
    // Both bounds fall between two neighbouring entries.
    if (l == f)
        return 0;
    l--;
    *first = f;
    *last = l;
    *start = origin + h->usage[f].t;
    *end = origin + h->usage[l].t;
    return l - f + 1;
}

// Like the usage range, but an entry has to lie wholly inside: one covering 70 to 100 is left out
// when the start is 80.
u32 zmt_nv_temp_range(const zmt_nv_history *h, u64 *start, u64 *end, u32 *total, u32 *first, u32 *last) {
    if (!h || !start || !end || !total || !first || !last)
        return 0;
    u32 n = temp_count(h);
    *total = h->temp_count;
    *first = *last = 0;
    if (!n || (*end && *start > *end))
        return 0;
    u64 origin = h->origin_time;
    if (*end && *end < origin)
        return 0;
    u32 s = *start ? rel(*start, origin) : temp_begin(h->temp[0]);
    u32 e = *end ? rel(*end, origin) : h->temp[n - 1].t;
    u32 f = 0;
    while (f < n && temp_begin(h->temp[f]) < s)
        f++;
    if (f == n)
        return 0;
    u32 l = n;
    while (l > f && h->temp[l - 1].t > e)
        l--;
    if (l == f)
        return 0;
    l--;
    *first = f;
    *last = l;
    *start = origin + temp_begin(h->temp[f]);
    *end = origin + h->temp[l].t;
    return l - f + 1;
}

int zmt_nv_history_copy(const zmt_nv_history *h, u32 type, u64 *start, u64 end, u32 *remaining,
                        zmt_history_entry *out, u32 wanted) {
    if (type < ZMT_HISTORY_PHYS_READ || type > ZMT_HISTORY_BOARD_TEMP)
        return -EINVAL;
    bool usage = type <= ZMT_HISTORY_LOGICAL_WRITTEN;
    // Works on copies, so the caller's start moves only when entries remain to be fetched.
    u64 s = *start, e = end;
    u32 total = 0, first = 0, last = 0;
    u32 n = usage ? zmt_nv_usage_range(h, &s, &e, &total, &first, &last)
                  : zmt_nv_temp_range(h, &s, &e, &total, &first, &last);
    if (!n)
        return -ERANGE;
    u32 copied = n < wanted ? n : wanted;
    u64 origin = h->origin_time;
    for (u32 k = 0; k < copied; k++) {
        zmt_history_entry &o = out[k];
        kzmt_memset(&o, 0, sizeof(o));
        if (usage) {
            const zmt_nv_usage_entry &u = h->usage[first + k];
            o.a = origin + u.t;
            o.b = type == ZMT_HISTORY_PHYS_READ      ? u.phys_read
                  : type == ZMT_HISTORY_PHYS_WRITTEN ? u.phys_written
                                                     : u.logical_written;
        } else {
            const zmt_nv_temp_entry &te = h->temp[first + k];
            o.a = origin + temp_begin(te);
            o.b = origin + te.t;
            bool fpga = type == ZMT_HISTORY_FPGA_TEMP;
            // The signed temperature is stored as a raw byte: -5 becomes 251, and a reader has to
            // convert it back to signed.
            o.c[0] = (u8)(fpga ? te.fpga_max : te.board_max);
            o.c[1] = (u8)(fpga ? te.fpga_avg : te.board_avg);
        }
    }
    *remaining = n - copied;
    // Sets the start for the next call: 10 matches with room for 4 leave 6, and the start moves to
    // the fifth. With nothing left it stays as passed in.
    if (*remaining) {
        u32 next = first + copied;
        *start = usage ? origin + h->usage[next].t : origin + temp_begin(h->temp[next]);
    }
    return (int)copied;
}
