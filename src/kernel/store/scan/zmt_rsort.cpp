// The reverse sort: extents collected in log order, sorted by LBA in three
// stable radix passes, resolved so that the youngest extent wins.
#include "store/scan/zmt_rsort.h"

#include <errno.h>

#include "kzmt_log.h"
#include "kzmt_mem.h"
#include "kzmt_time.h"
#include "store/log/zmt_log.h"
#include "store/meta/zmt_cachebits.h"
#include "store/meta/zmt_radix.h"
#include "store/meta/zmt_vbm.h"
#include "store/scan/zmt_rmap.h"

namespace {

constexpr u64 kLbaMask = (1ull << 56) - 1;
constexpr u64 kPosAllOnes = (1ull << 40) - 1;
constexpr u32 kPerLeaf = 4096 / sizeof(zmt_rsort_entry);  // 256
constexpr u32 kDigits = 65536;
constexpr u64 kYieldEvery = 1ull << 27;
constexpr u16 kNone = 0xFFFF;

inline u64 e_lba(const zmt_rsort_entry *e) { return e->lba_pos_hi & kLbaMask; }
inline u64 e_pos(const zmt_rsort_entry *e) { return ((e->lba_pos_hi >> 56) << 32) | e->pos_lo; }
inline u32 e_count(const zmt_rsort_entry *e) { return e->count_trim & ZMT_RSORT_MAX_COUNT; }
inline bool e_trim(const zmt_rsort_entry *e) { return (e->count_trim & ZMT_RSORT_TRIM) != 0; }
inline void e_set(zmt_rsort_entry *e, u64 lba, u64 count, u64 pos, bool trim) {
    e->lba_pos_hi = (lba & kLbaMask) | ((pos >> 32) << 56);
    e->count_trim = (u32)count | (trim ? (u32)ZMT_RSORT_TRIM : 0u);
    e->pos_lo = (u32)pos;
}
inline void e_clear(zmt_rsort_entry *e) { *e = zmt_rsort_entry{}; }

inline zmt_rsort_entry *entry_in(zmt_radix_bits *arr, u32 i) {
    return reinterpret_cast<zmt_rsort_entry *>(zmt_radix_bits_leaf(arr, i / kPerLeaf)) + i % kPerLeaf;
}

inline u32 packets_per_leb(const zmt_log *log) { return log->addr_stride - 1; }

// Bits of an array of n entries (n * 4 words exactly).
inline u64 array_bits(u64 n) { return n * 128 - 32; }

// Keeps at least three free entries (room for an append and both sentinels).
int grow(zmt_rsort *s) {
    if (s->capacity - s->count >= 3)
        return 0;
    u64 want = ((u64)s->count + 3 + ZMT_RSORT_GROWTH - 1) / ZMT_RSORT_GROWTH * ZMT_RSORT_GROWTH;
    if (want > ZMT_RSORT_ENTRY_LIMIT)
        return -ENOMEM;
    int rc = zmt_radix_bits_grow(s->a, array_bits(want));
    if (!rc)
        rc = zmt_radix_bits_grow(s->b, array_bits(want));
    if (rc)
        return rc;
    s->capacity = (u32)want;
    s->growth_steps++;
    return 0;
}

int append(zmt_rsort *s, u64 first, u64 count, u64 pos, bool trim) {
    if (s->sorted)
        return -EBUSY;
    if (count == 0 || count > ZMT_RSORT_MAX_COUNT || first >= ZMT_HOST_LBA_END ||
        count > ZMT_HOST_LBA_END - first)
        return -EINVAL;
    if ((u64)s->count + 2 >= s->entry_bound)
        return -ENOMEM;
    int rc = grow(s);
    if (rc)
        return rc;
    e_set(entry_in(s->a, s->count++), first, count, pos, trim);
    return 0;
}

// Log position of packet p of the LEB at place k of the log order.
inline u64 position(const zmt_rsort *s, u32 k, u32 p) {
    return 16 + (u64)k * s->log->addr_stride + p;
}

// The place of an LEB in the log order, or -1.
inline s64 place_of(const zmt_rsort *s, u16 leb) {
    if (leb + 1u >= s->order.entries || s->order.pos_of_leb[leb] == kNone)
        return -1;
    return s->order.pos_of_leb[leb];
}

u64 leb_sequence(zmt_log *log, u16 leb) {
    return log->ops && log->ops->leb_sequence ? log->ops->leb_sequence(log, leb) : 0;
}

void distribute(zmt_radix_bits *src, zmt_radix_bits *dst, u32 n, u32 shift, u32 *hist) {
    for (u32 i = 0; i < n; i++) {
        const zmt_rsort_entry *e = entry_in(src, i);
        u32 d = (u32)(e_lba(e) >> shift) & (kDigits - 1);
        *entry_in(dst, hist[d]++) = *e;
        if ((i + 1) % kYieldEvery == 0)
            zamtrel_cond_resched();
    }
}

// Writes the first n LBAs of a data entry to the tree and marks their
// packets valid (recording them as written in a cache-formatted log).
int emit(zmt_rsort *s, zmt_rebuild_writer *w, const zmt_rsort_entry *e, u64 n, u64 base) {
    zmt_log *log = s->log;
    u64 off = e_pos(e) - 16;
    u32 k = (u32)(off / log->addr_stride), p = (u32)(off % log->addr_stride);
    if (k >= s->order.count)
        return -ERANGE;
    u16 leb = s->order.leb_at[k];
    u64 lba = e_lba(e);
    if (lba < base)
        return -ERANGE;
    lba -= base;
    u64 a = 16 + (u64)leb * log->addr_stride + p;
    for (u64 left = n; left;) {
        u32 len = left < LRBTREE_MAX_RUN ? (u32)left : LRBTREE_MAX_RUN;
        int rc = zmt_rebuild_writer_put(w, lba, a, len);
        if (rc)
            return rc;
        lba += len;
        a += len;
        left -= len;
    }
    if (log->vbm && leb < log->chan_lebs)
        zmt_vbm_mark_valid(log, leb, p, (u32)n);
    if (log->cache_format && log->lebs)
        return zmt_cachebits_record_range(log, leb, p, (u32)n, 7);
    return 0;
}

// Resolves entries [first, end) into the tree (null: the LBAs are dropped);
// entry `end` is the sentinel that starts the next range, younger than
// every entry. Stops early, leaving the rest for the next range, when an
// entry's remainder starts where the sentinel does.
int resolve(zmt_rsort *s, u32 first, u32 end, lrbtree_tree *tree, u64 base, u32 fill) {
    zmt_rebuild_writer w;
    if (tree) {
        int rc = zmt_rebuild_writer_init(&w, tree, fill, "rsort");
        if (rc)
            return rc;
    }
    u32 i = first;
    u64 swept = 0;
    int rc = 0;
    while (i < end) {
        zmt_rsort_entry *c = entry_in(s->b, i);
        if (!e_count(c)) {
            i++;
            continue;
        }
        const u64 lba = e_lba(c);
        u64 c_pos = e_pos(c);
        u64 e = lba + e_count(c);
        bool stop = false;
        u32 j = i + 1;
        for (;; j++) {
            zmt_rsort_entry *x = entry_in(s->b, j);
            if (j < end && !e_count(x))
                continue;
            u64 xl = e_lba(x);
            if (xl == lba) {
                if (j == end) {
                    stop = true;
                    break;
                }
                if (e_pos(x) > c_pos) {
                    c = x;
                    c_pos = e_pos(x);
                    e = lba + e_count(x);
                }
                continue;
            }
            if (xl >= e)
                break;
            if (j == end || e_pos(x) > c_pos) {
                e = xl;  // a younger extent starts inside: emit up to it
                break;
            }
            // An older extent inside the winner is passed over (cut below).
        }
        if (stop)
            break;
        if (tree && !e_trim(c)) {
            rc = emit(s, &w, c, e - lba, base);
            if (rc)
                break;
        }
        // Cut every examined entry to start at e and pack the survivors
        // against j, so that the sweep never walks a cleared entry twice.
        u32 to = j;
        for (u32 k = j; k-- > i;) {
            zmt_rsort_entry *x = entry_in(s->b, k);
            u64 xl = e_lba(x), xc = e_count(x);
            if (!xc)
                continue;
            if (xl + xc <= e) {
                e_clear(x);
                continue;
            }
            if (xl < e) {
                u64 d = e - xl;
                e_set(x, e, xc - d, e_trim(x) ? e_pos(x) : e_pos(x) + d, e_trim(x));
            }
            if (--to != k) {
                *entry_in(s->b, to) = *x;
                e_clear(x);
            }
        }
        i = to;
        swept += e - lba;
        if (swept >= kYieldEvery) {
            swept = 0;
            zamtrel_cond_resched();
        }
    }
    s->consumed = i;
    if (!tree)
        return rc;
    int r2 = zmt_rebuild_writer_next(&w, 1);
    return rc ? rc : r2;
}

// The last entry of [0, n) whose LBA is at most lba, or -1.
s64 last_at_most(zmt_rsort *s, u32 n, u64 lba) {
    s64 lo = 0, hi = n;  // first index with LBA above lba
    while (lo < hi) {
        s64 mid = (lo + hi) / 2;
        if (e_lba(entry_in(s->b, (u32)mid)) <= lba)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo - 1;
}

}  // namespace

// ---- LEB order index ------------------------------------------------------------------

int zmt_log_order_build(zmt_log_order *o, zmt_log *log, u16 oldest, u32 used) {
    if (!log || !log->chan_lebs)
        return -EINVAL;
    const u32 n = log->chan_lebs + 1;
    if (!o->pos_of_leb)
        o->pos_of_leb = static_cast<u16 *>(kzmt_malloc(n * sizeof(u16)));
    if (!o->leb_at)
        o->leb_at = static_cast<u16 *>(kzmt_malloc(n * sizeof(u16)));
    if (!o->pos_of_leb || !o->leb_at) {
        zmt_log_order_free(o);
        return -ENOMEM;
    }
    o->entries = n;
    kzmt_memset(o->pos_of_leb, 0xFF, n * sizeof(u16));
    kzmt_memset(o->leb_at, 0xFF, n * sizeof(u16));
    o->count = 0;
    u16 leb = oldest;
    while (o->count < used && o->count < log->chan_lebs && leb < log->chan_lebs &&
           o->pos_of_leb[leb] == kNone) {
        o->pos_of_leb[leb] = (u16)o->count;
        o->leb_at[o->count++] = leb;
        if (zmt_log_next_leb(log, &leb, nullptr))
            break;
    }
    return 0;
}

void zmt_log_order_free(zmt_log_order *o) {
    if (o->pos_of_leb)
        kzmt_free(o->pos_of_leb, o->entries * sizeof(u16));
    if (o->leb_at)
        kzmt_free(o->leb_at, o->entries * sizeof(u16));
    kzmt_memset(o, 0, sizeof(*o));
}

u32 zmt_log_order_find(const zmt_log_order *o, zmt_log *log, u64 seq, u64 *found) {
    *found = 0;
    if (!o->count)
        return 0;
    u32 lo = 0, hi = o->count;  // first place with a sequence at least seq
    while (lo < hi) {
        u32 mid = (lo + hi) / 2;
        if (leb_sequence(log, o->leb_at[mid]) < seq)
            lo = mid + 1;
        else
            hi = mid;
    }
    u32 k = lo < o->count ? lo : o->count - 1;
    *found = leb_sequence(log, o->leb_at[k]);
    return k;
}

// ---- reverse sort -----------------------------------------------------------------------

int zmt_rsort_create(zmt_rsort **slot, u64 limit, zmt_log *log, u64 context, u16 oldest,
                     u32 used) {
    if (!log || log->addr_stride < 2)
        return -EINVAL;
    zmt_rsort *s = static_cast<zmt_rsort *>(kzmt_malloc(sizeof(zmt_rsort)));
    if (!s)
        return -ENOMEM;
    kzmt_memset(s, 0, sizeof(*s));
    s->log = log;
    s->context = context;
    s->lba_bound = 1ull << 32;
    s->entry_bound = (u32)((limit < ZMT_RSORT_ENTRY_LIMIT ? limit : ZMT_RSORT_ENTRY_LIMIT) + 2);
    s->histogram = static_cast<u32 *>(kzmt_vmalloc(3 * kDigits * sizeof(u32)));
    int rc = s->histogram ? zmt_log_order_build(&s->order, log, oldest, used) : -ENOMEM;
    if (!rc)
        rc = zmt_radix_bits_create(&s->a, array_bits(ZMT_RSORT_GROWTH), log, 0, 0);
    if (!rc)
        rc = zmt_radix_bits_create(&s->b, array_bits(ZMT_RSORT_GROWTH), log, 0, 0);
    if (rc) {
        zmt_rsort_destroy(&s);
        return rc == -EINVAL ? rc : -ENOMEM;
    }
    s->capacity = ZMT_RSORT_GROWTH;
    *slot = s;
    return 0;
}

void zmt_rsort_destroy(zmt_rsort **slot) {
    zmt_rsort *s = *slot;
    if (!s)
        return;
    zmt_log_order_free(&s->order);
    if (s->histogram)
        kzmt_vfree(s->histogram, 3 * kDigits * sizeof(u32));
    zmt_radix_bits_destroy(&s->a);
    zmt_radix_bits_destroy(&s->b);
    kzmt_free(s, sizeof(*s));
    *slot = nullptr;
}

u64 zmt_rsort_context(const zmt_rsort *s) { return s->context; }

zmt_rsort_entry *zmt_rsort_entry_at(zmt_rsort *s, u32 i) {
    if (i >= s->count)
        return nullptr;
    return entry_in(s->sorted ? s->b : s->a, i);
}

int zmt_rsort_add_data(zmt_rsort *s, u64 first, u64 count, u16 leb, u32 packet) {
    s64 k = place_of(s, leb);
    u32 P = packets_per_leb(s->log);
    if (k < 0 || packet >= P || count > P - packet)
        return -EINVAL;
    return append(s, first, count, position(s, (u32)k, packet), false);
}

int zmt_rsort_add_trim(zmt_rsort *s, u64 first, u64 count, u16 leb, u32 packet) {
    s64 k = place_of(s, leb);
    if (k < 0 || packet >= packets_per_leb(s->log))
        return -EINVAL;
    return append(s, first, count, position(s, (u32)k, packet), true);
}

int zmt_rsort_add_trim_at(zmt_rsort *s, u64 first, u64 count, u64 stamp) {
    if (!s->order.count)
        return 0;  // an empty log holds nothing older than the trim
    const u64 seq = stamp >> 24;
    const u32 packet = (u32)(stamp & 0xFFFFFF), P = packets_per_leb(s->log);
    u64 found;
    u32 k = zmt_log_order_find(&s->order, s->log, seq, &found);
    if (found == seq) {
        if (packet >= P)
            return -EINVAL;
        return append(s, first, count, position(s, k, packet), true);
    }
    if (found < seq)  // every LEB is older: the newest one is the last place
        return append(s, first, count, position(s, k, P - 1), true);
    if (k == 0)
        return 0;  // every LEB is younger than the stamp
    return append(s, first, count, position(s, k - 1, P - 1), true);
}

int zmt_rsort_sort(zmt_rsort *s, u64 bound) {
    if (s->sorted)
        return -EBUSY;
    const u64 b = bound ? bound : 1ull << 32;
    if (b >= ZMT_HOST_LBA_END)
        return -EINVAL;
    s->lba_bound = b;
    if (s->count) {
        e_set(entry_in(s->a, s->count++), b, 1, kPosAllOnes, false);
        const u32 n = s->count;
        u32 *h = s->histogram;
        kzmt_memset(h, 0, 3 * kDigits * sizeof(u32));
        for (u32 i = 0; i < n; i++) {
            u64 lba = e_lba(entry_in(s->a, i));
            h[lba & 0xFFFF]++;
            h[kDigits + ((lba >> 16) & 0xFFFF)]++;
            h[2 * kDigits + ((lba >> 32) & 0xFFFF)]++;
        }
        for (u32 d = 0; d < 3; d++) {
            u32 sum = 0;
            for (u32 v = 0; v < kDigits; v++) {
                u32 c = h[d * kDigits + v];
                h[d * kDigits + v] = sum;
                sum += c;
            }
        }
        distribute(s->a, s->b, n, 0, h);
        distribute(s->b, s->a, n, 16, h + kDigits);
        distribute(s->a, s->b, n, 32, h + 2 * kDigits);
    }
    e_set(entry_in(s->b, s->count++), ZMT_HOST_LBA_END, 1, kPosAllOnes, false);
    zmt_radix_bits_destroy(&s->a);
    s->sorted = 1;
    return 0;
}

int zmt_rsort_flush(zmt_rsort *s, lrbtree_tree *ta, lrbtree_tree *tb, u64 base, u32 fill) {
    if (!s->sorted)
        return -EINVAL;
    const u32 i2 = s->count - 1;  // the end sentinel
    s64 b = last_at_most(s, i2, s->lba_bound);
    const bool has_bound = b >= 0 && e_pos(entry_in(s->b, (u32)b)) == kPosAllOnes;
    const u32 i1 = has_bound ? (u32)b : 0;
    s->consumed = 0;
    // Without tree A the LBAs below the bound are resolved and dropped, so
    // that none of them reaches tree B below its base.
    int rc = resolve(s, 0, i1, ta, 0, fill);
    if (rc)
        return rc;
    if (has_bound) {
        e_clear(entry_in(s->b, i1));
        if (s->consumed == i1)
            s->consumed = i1 + 1;
    }
    s->base_lba = base;
    if (!tb)
        return 0;
    return resolve(s, s->consumed, i2, tb, base, fill);
}
