// The reverse map: the newest log address of every LBA, collected in log
// order, written out as forward-map leaves in LBA order.
#include "store/scan/zmt_rmap.h"

#include <errno.h>

#include "kzmt_log.h"
#include "kzmt_mem.h"
#include "kzmt_time.h"
#include "store/log/zmt_log.h"
#include "store/log/zmt_log_leb.h"
#include "store/meta/zmt_fpa.h"
#include "store/meta/zmt_radix.h"
#include "store/meta/zmt_vbm.h"

namespace {

// Entries are the words of a radix array: leaf n holds entries n * 1,024
// onward, contiguous within the leaf.
inline u32 *leaf_words(const zmt_rmap *m, u64 i) {
    // Runs crossing a multiple of 1,024 must fetch the words again, since two leaves need not be
    // adjacent in memory.
    return zmt_radix_bits_leaf(m->entries, i / ZMT_RADIX_LEAF_WORDS);
}

// Walks [first, first + count) leaf by leaf: fn(words, n).
template <class F> inline void each_leaf(zmt_rmap *m, u64 first, u64 count, F fn) {
    while (count) {
        u32 in = (u32)(first % ZMT_RADIX_LEAF_WORDS);
        // The piece ends at the leaf's edge or at the end of the range, whichever comes first:
        // first 1000 and count 100 give pieces of 24 and 76.
        u64 n = ZMT_RADIX_LEAF_WORDS - in < count ? ZMT_RADIX_LEAF_WORDS - in : count;
        fn(leaf_words(m, first) + in, (u32)n);
        first += n;
        count -= n;
    }
}

// The part of [first, first + count) the map still holds.
u64 clamp(const zmt_rmap *m, u64 *first, u64 count) {
    // Moves the caller's first as well as shortening the count: with freed_below 2000, first 1500
    // and count 800 become 2000 and 300.
    if (*first < m->freed_below) {
        u64 skip = m->freed_below - *first;
        *first = m->freed_below;
        count = count > skip ? count - skip : 0;
    }
    if (*first >= m->entry_count)
        return 0;
    return count < m->entry_count - *first ? count : m->entry_count - *first;
}

constexpr u64 kResched = 1ull << 20;  // entries between yields in long walks

}  // namespace

int zmt_rmap_create(zmt_rmap **slot, u64 entry_count, zmt_log *log) {
    if (!entry_count || !log)
        return -EINVAL;
    zmt_rmap *m = static_cast<zmt_rmap *>(kzmt_malloc(sizeof(zmt_rmap)));
    if (!m)
        return -ENOMEM;
    kzmt_memset(m, 0, sizeof(*m));
    m->entry_count = entry_count;
    m->log = log;
    // One entry takes 32 bits of the array. Any failure here is reported as -ENOMEM, and the
    // caller's slot is left untouched.
    int rc = zmt_radix_bits_create(&m->entries, entry_count * 32, log, 0, 0);
    if (rc) {
        kzmt_free(m, sizeof(*m));
        return rc == -ENOMEM ? rc : -ENOMEM;
    }
    *slot = m;
    return 0;
}

void zmt_rmap_destroy(zmt_rmap **slot) {
    zmt_rmap *m = *slot;
    if (!m)
        return;
    zmt_radix_bits_destroy(&m->entries);
    kzmt_free(m, sizeof(*m));
    *slot = nullptr;
}

// Overwrites whatever the entries held, so calls made in log order leave the newest address.
// Ranges reaching outside the held part of the map are refused, not trimmed.
int zmt_rmap_set_range(zmt_rmap *m, u64 first, u64 count, u32 leb, u32 packet) {
    const u64 stride = m->log->addr_stride;
    // The order of the tests keeps the unsigned subtractions from wrapping. The last one keeps the
    // run off a LEB's final address (stride - 1), so the addresses of neighbouring LEBs are never
    // consecutive.
    if (first < m->freed_below || first > m->entry_count || count > m->entry_count - first ||
        stride < 2 || packet > stride - 1 || count > stride - 1 - packet)
        return -EINVAL;
    // Addresses start at 16, which leaves smaller values to mean "empty". LEB 2, stride 1000 and
    // packet 5 give 2021.
    u64 a = 16 + (u64)leb * stride + packet;
    if (a + count > 0xFFFFFFFFull)
        return -ERANGE;
    u32 v = (u32)a;
    // v is captured by reference so that the numbering carries on from one leaf to the next.
    each_leaf(m, first, count, [&v](u32 *w, u32 n) {
        for (u32 k = 0; k < n; k++)
            w[k] = v++;
    });
    return 0;
}

// Returns 1 if an entry in the held part of the range was set before, otherwise 0.
int zmt_rmap_clear_range(zmt_rmap *m, u64 first, u64 count) {
    count = clamp(m, &first, count);
    u32 any = 0;
    each_leaf(m, first, count, [&any](u32 *w, u32 n) {
        for (u32 k = 0; k < n; k++) {
            any |= w[k];
            w[k] = 0;
        }
    });
    return any != 0;
}

// Zeroes entries whose log position lies before stamp and returns how many.
u64 zmt_rmap_clear_older(zmt_rmap *m, u64 first, u64 count, u64 stamp) {
    count = clamp(m, &first, count);
    zmt_log *log = m->log;
    u64 zeroed = 0;
    u32 last_leb = ~0u;
    u64 seq = 0;
    each_leaf(m, first, count, [&](u32 *w, u32 n) {
        for (u32 k = 0; k < n; k++) {
            if (w[k] < 16)
                continue;
            u32 leb = zmt_log_addr_leb(log, w[k]);
            // Neighbouring entries often share a LEB, so its sequence is looked up only when the
            // LEB changes.
            if (leb != last_leb) {
                last_leb = leb;
                seq = log->ops && log->ops->leb_sequence ? log->ops->leb_sequence(log, (u16)leb) : 0;
            }
            // Sequence above, packet in the low 24 bits, the form stamp must have too. A stamp of
            // (3 << 24) | 5 drops packet 4 of sequence 3 and keeps packet 5.
            u64 pos = (seq << 24) | (zmt_log_addr_packet(log, w[k]) & 0xFFFFFF);
            if (pos < stamp) {
                w[k] = 0;
                zeroed++;
            }
        }
    });
    return zeroed;
}

// Gives back only whole spans that end at or below i; a span i falls inside stays. Afterwards the
// released entries read as 0 and can't be set again.
void zmt_rmap_release_below(zmt_rmap *m, u64 i) {
    zmt_radix_bits *a = m->entries;
    u64 tops = i / ZMT_RMAP_RELEASE_SPAN;
    u64 limit = a->top_bytes / sizeof(void *);
    if (tops > limit)
        tops = limit;
    zmt_fpa *pool = &m->log->mblk.fpa;
    for (u64 t = m->freed_below / ZMT_RMAP_RELEASE_SPAN; t < tops; t++) {
        void **mid = a->root[t];
        if (!mid)
            continue;
        // The leaves go first, because their pointers are stored in the mid page.
        for (u32 k = 0; k < ZMT_RADIX_MID_ENTRIES; k++)
            if (mid[k])
                zmt_fpa_put_page(pool, mid[k]);
        zmt_fpa_put_page(pool, mid);
        a->root[t] = nullptr;
    }
    if (tops * ZMT_RMAP_RELEASE_SPAN > m->freed_below)
        m->freed_below = tops * ZMT_RMAP_RELEASE_SPAN;
}

u32 zmt_rmap_get(zmt_rmap *m, u64 i) {
    if (i < m->freed_below || i >= m->entry_count)
        return 0;
    return leaf_words(m, i)[i % ZMT_RADIX_LEAF_WORDS];
}

// Needs an empty, formatted tree, and consumes the map as it goes: entries already written may be
// released.
int zmt_rmap_flush(zmt_rmap *m, u64 first, u64 count, lrbtree_tree *tree, u32 fill) {
    zmt_rebuild_writer w;
    int rc = zmt_rebuild_writer_init(&w, tree, fill, "rmap");
    if (rc)
        return rc;
    count = clamp(m, &first, count);
    zmt_log *log = m->log;
    const u64 end = first + count;
    u64 i = first, since_yield = 0;
    while (i < end) {
        u32 *wd = leaf_words(m, i);
        u32 in = (u32)(i % ZMT_RADIX_LEAF_WORDS);
        u32 v = wd[in];
        if (v < 16) {
            // Skip the empty entries of this leaf at once.
            do {
                i++;
                in++;
            } while (in < ZMT_RADIX_LEAF_WORDS && i < end && wd[in] < 16);
            continue;
        }
        // The run: following LBAs whose entries continue the addresses, at
        // most one leaf entry long and within the range.
        u64 len = 1;
        // Entries 2021, 2022, 2023, 2100 give a run of 3. At a leaf's edge wd moves on to the next
        // leaf, so a run may span leaves.
        while (len < LRBTREE_MAX_RUN && i + len < end) {
            u64 j = i + len;
            u32 next = j % ZMT_RADIX_LEAF_WORDS ? wd[j % ZMT_RADIX_LEAF_WORDS] : zmt_rmap_get(m, j);
            if (j % ZMT_RADIX_LEAF_WORDS == 0)
                wd = leaf_words(m, j);
            if (next != v + len)
                break;
            len++;
        }
        // Closing a full leaf here, before the put would do it, marks the point where everything
        // below i is in the tree and its map pages can go.
        if (w.leaf && w.cursor >= w.end) {
            rc = zmt_rebuild_writer_next(&w, 0);
            if (rc)
                return rc;
            zmt_rmap_release_below(m, i);
        }
        rc = zmt_rebuild_writer_put(&w, i, v, (u32)len);
        if (rc) {
            // The final call appends what the open leaf holds and releases the path; the put's
            // error is the one returned.
            zmt_rebuild_writer_next(&w, 1);
            return rc;
        }
        // One LEB covers the whole run, because the gap zmt_rmap_set_range leaves at each LEB's
        // end breaks runs there.
        u32 leb = zmt_log_addr_leb(log, v);
        if (log->vbm && leb < log->chan_lebs)
            zmt_vbm_mark_valid(log, (u16)leb, zmt_log_addr_packet(log, v), (u32)len);
        i += len;
        since_yield += len;
        if (since_yield >= kResched) {
            since_yield = 0;
            zamtrel_cond_resched();
        }
    }
    // Appends the last, partly filled leaf and sets the root. If nothing was mapped, it just opens
    // and closes the path without appending.
    return zmt_rebuild_writer_next(&w, 1);
}
