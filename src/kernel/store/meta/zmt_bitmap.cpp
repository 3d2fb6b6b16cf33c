// Word-level bitmap routines: whole words in the middle of a range, masks
// at its ends.
#include "store/meta/zmt_bitmap.h"

namespace {

// Mask of bits [lo, hi) of one word, 0 <= lo < hi <= 32.
inline u32 mask(u32 lo, u32 hi) {
    u32 m = hi == 32 ? ~0u : ((1u << hi) - 1);
    return m & ~((1u << lo) - 1);
}

// Calls fn(word index, mask) for every word that the range touches.
template <class F> inline void each_word(u32 first, u32 count, F fn) {
    while (count) {
        u32 lo = first % 32;
        u32 n = 32 - lo < count ? 32 - lo : count;
        fn(first / 32, mask(lo, lo + n));
        first += n;
        count -= n;
    }
}

}  // namespace

// Each word changes in one atomic step: writers of other bits of the word
// never undo the change.
void zmt_bitmap_set_range(u32 *w, u32 first, u32 count) {
    each_word(first, count, [w](u32 i, u32 m) { __atomic_fetch_or(&w[i], m, __ATOMIC_RELAXED); });
}

void zmt_bitmap_clear_range(u32 *w, u32 first, u32 count) {
    each_word(first, count, [w](u32 i, u32 m) { __atomic_fetch_and(&w[i], ~m, __ATOMIC_RELAXED); });
}

int zmt_bitmap_range_is_clear(const u32 *w, u32 first, u32 count) {
    int r = 1;
    each_word(first, count, [w, &r](u32 i, u32 m) { r &= (w[i] & m) == 0; });
    return r;
}

int zmt_bitmap_range_is_set(const u32 *w, u32 first, u32 count) {
    int r = 1;
    each_word(first, count, [w, &r](u32 i, u32 m) { r &= (w[i] & m) == m; });
    return r;
}

u32 zmt_bitmap_set_run_length(const u32 *w, u32 first, u32 nwords, u32 max) {
    u64 end = (u64)nwords * 32;
    if (first >= end)
        return 0;
    if (max > end - first)
        max = (u32)(end - first);
    u32 run = 0;
    u32 b = first;
    while (run < max) {
        u32 clear = ~w[b / 32] >> (b % 32);  // clear bits from b on, low first
        u32 n = clear ? (u32)__builtin_ctz(clear) : 32 - b % 32;
        if (n > 32 - b % 32)
            n = 32 - b % 32;
        run += n;
        if (n < 32 - b % 32)
            break;
        b += n;
    }
    return run < max ? run : max;
}

u32 zmt_bitmap_find_next_set(const u32 *w, u32 bit, u32 nwords) {
    u32 i = bit / 32;
    if (i >= nwords)
        return ZMT_BITMAP_NONE;
    u32 v = w[i] & mask(bit % 32, 32);
    while (!v) {
        if (++i >= nwords)
            return ZMT_BITMAP_NONE;
        v = w[i];
    }
    return i * 32 + (u32)__builtin_ctz(v);
}
