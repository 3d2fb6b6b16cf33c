// Radix bit arrays: page tree, population, range walks split at leaf pages.
#include "store/meta/zmt_radix.h"

#include <errno.h>

#include "kzmt_log.h"
#include "kzmt_mem.h"
#include "store/log/zmt_log.h"
#include "store/meta/zmt_bitmap.h"
#include "store/meta/zmt_mblk.h"

namespace {

// Keeps a growable bit array in a three-level page tree: a root table, middle pages of pointers,
// and leaf pages of 32-bit words. Leaves are plain pool pages when base_key is 0, otherwise
// metadata blocks with consecutive keys. Create and grow build the pages up front through
// populate, so lookups follow the pointers without checking them, and bits must lie below the word
// count. Range operations are split at leaf bounds, because neighbouring leaves aren't adjacent in
// memory. No lock is taken here, so callers must keep growing and destroying apart from other use.
constexpr u64 kTopShift = 19;  // words per middle page: 2^19 = 512 leaves

// Rounds up: with 1024 words to a leaf, 1500 words need 2 leaves.
u64 leaf_count(const zmt_radix_bits *a) {
    return (a->word_count + ZMT_RADIX_LEAF_WORDS - 1) / ZMT_RADIX_LEAF_WORDS;
}

void **mid_of(const zmt_radix_bits *a, u64 leaf) { return a->root[leaf / ZMT_RADIX_MID_ENTRIES]; }

// For a keyed array the block keeps both its data hold and the hold of the lookup for as long as
// the leaf is in the tree; put_leaf gives them back.
int get_leaf(zmt_radix_bits *a, u64 n, void **out) {
    if (!a->base_key)
        return zmt_fpa_get_page(out, &a->log->mblk.fpa, a->alloc_flag);
    zmt_mblk *b = nullptr;
    int rc = zmt_mblk_get(&b, a->log, a->region, a->base_key + n, a->create_mode);
    if (rc)
        return rc;
    *out = zmt_mblk_data_get(b);
    return 0;
}

// The tree stores just the data pointer, so the block is looked up again by key. That lookup takes
// a hold of its own, hence the two puts.
void put_leaf(zmt_radix_bits *a, u64 n, void *page) {
    if (!a->base_key) {
        zmt_fpa_put_page(&a->log->mblk.fpa, page);
        return;
    }
    zmt_mblk *b = nullptr;
    if (zmt_mblk_get(&b, a->log, a->region, a->base_key + n, ZMT_MBLK_LOOKUP))
        return;
    zmt_mblk_data_put(a->log, b, nullptr);
    zmt_mblk_put(a->log, b);  // the lookup's hold
    zmt_mblk_put(a->log, b);  // the array's hold
}

// Builds every missing page for the words below a->word_count.
int populate(zmt_radix_bits *a) {
    u64 leaves = leaf_count(a);
    // Starts at the leaf holding the first unpopulated word, which may exist already: growing from
    // 1500 to 3000 words starts at leaf 1, finds it present, and adds leaf 2.
    for (u64 n = a->populated_words / ZMT_RADIX_LEAF_WORDS; n < leaves; n++) {
        void **&mid = a->root[n / ZMT_RADIX_MID_ENTRIES];
        if (!mid) {
            void *page = nullptr;
            int rc = zmt_fpa_get_page(&page, &a->log->mblk.fpa, a->alloc_flag);
            if (rc)
                return rc;
            mid = static_cast<void **>(page);
        }
        // The test relies on a new middle page holding null pointers.
        if (!mid[n % ZMT_RADIX_MID_ENTRIES]) {  // a grown array's last leaf exists
            void *leaf = nullptr;
            int rc = get_leaf(a, n, &leaf);
            if (rc)
                return rc;
            mid[n % ZMT_RADIX_MID_ENTRIES] = leaf;
        }
        // Progress is recorded leaf by leaf, so a failed grow knows how far the array is usable.
        u64 w = (n + 1) * ZMT_RADIX_LEAF_WORDS;
        a->populated_words = w < a->word_count ? w : a->word_count;
    }
    return 0;
}

// Also cleans up a half-built tree, so null middle pages and leaves are skipped. Leaves go before
// their middle page, which holds the pointers to them.
void free_pages(zmt_radix_bits *a) {
    if (!a->root)
        return;
    u64 tops = a->top_bytes / sizeof(void *);
    for (u64 t = 0; t < tops; t++) {
        void **mid = a->root[t];
        if (!mid)
            continue;
        for (u64 m = 0; m < ZMT_RADIX_MID_ENTRIES; m++)
            if (mid[m])
                put_leaf(a, t * ZMT_RADIX_MID_ENTRIES + m, mid[m]);
        zmt_fpa_put_page(&a->log->mblk.fpa, mid);
    }
    kzmt_vfree(a->root, a->top_bytes);
    a->root = nullptr;
}

inline u32 *leaf_of(const zmt_radix_bits *a, u64 bit) {
    u64 n = bit / ZMT_RADIX_LEAF_BITS;
    return static_cast<u32 *>(mid_of(a, n)[n % ZMT_RADIX_MID_ENTRIES]);
}

// Walks [first, first + count) leaf by leaf: fn(leaf words, bit in leaf, bits).
template <class F> inline int each_leaf(zmt_radix_bits *a, u64 first, u64 count, F fn) {
    while (count) {
        u32 in = (u32)(first % ZMT_RADIX_LEAF_BITS);
        u64 n = ZMT_RADIX_LEAF_BITS - in < count ? ZMT_RADIX_LEAF_BITS - in : count;
        if (!fn(leaf_of(a, first), in, (u32)n))
            return 0;
        first += n;
        count -= n;
    }
    return 1;
}

}  // namespace

int zmt_radix_bits_create(zmt_radix_bits **slot, u64 bits, zmt_log *log, u32 region,
                          u64 base_key) {
    // An existing array is kept as it is, whatever size is asked for now.
    if (*slot)
        return 0;
    zmt_radix_bits *a = static_cast<zmt_radix_bits *>(kzmt_malloc(sizeof(zmt_radix_bits)));
    if (!a)
        return -ENOMEM;
    kzmt_memset(a, 0, sizeof(*a));
    // One word more than the whole words in bits, so even 0 bits give an array with a leaf.
    a->word_count = bits / 32 + 1;
    a->top_bytes = (u32)(8 * (a->word_count / (1ull << kTopShift) + 1));
    // Blocks already present under these keys are taken over, and missing ones are created.
    a->create_mode = ZMT_MBLK_FIND_OR_CREATE;
    a->base_key = base_key;
    a->log = log;
    a->region = region;
    a->root = static_cast<void ***>(kzmt_vmalloc(a->top_bytes));
    int rc = -ENOMEM;
    if (a->root) {
        kzmt_memset(a->root, 0, a->top_bytes);
        rc = populate(a);
    }
    if (rc) {
        free_pages(a);
        kzmt_free(a, sizeof(*a));
        return rc;
    }
    *slot = a;
    return 0;
}

// Never shrinks: a smaller or equal size returns 0 at once.
int zmt_radix_bits_grow(zmt_radix_bits *a, u64 bits) {
    const u64 words = bits / 32 + 1;
    if (words <= a->word_count)
        return 0;
    const u32 top_bytes = (u32)(8 * (words / (1ull << kTopShift) + 1));
    if (top_bytes > a->top_bytes) {
        void ***root = static_cast<void ***>(kzmt_vmalloc(top_bytes));
        if (!root)
            return -ENOMEM;
        kzmt_memset(root, 0, top_bytes);
        // The middle pages move over by pointer, so leaf addresses stay valid, but the old root is
        // freed right after.
        kzmt_memcpy(root, a->root, a->top_bytes);
        kzmt_vfree(a->root, a->top_bytes);
        a->root = root;
        a->top_bytes = top_bytes;
    }
    const u64 old = a->word_count;
    a->word_count = words;
    int rc = populate(a);
    // Keeps the leaves that were built: if growing from 1500 to 3000 words fails at leaf 2, the
    // count becomes 2048, and a later grow goes on from there.
    if (rc)
        a->word_count = a->populated_words > old ? a->populated_words : old;
    return rc;
}

void zmt_radix_bits_destroy(zmt_radix_bits **slot) {
    zmt_radix_bits *a = *slot;
    if (!a)
        return;
    free_pages(a);
    kzmt_memset(a, 0, sizeof(*a));
    kzmt_free(a, sizeof(*a));
    *slot = nullptr;
}

// Bit 40005 is in word 1250, which is word 226 of leaf 1, at bit 5. The bit must lie within the
// array, as nothing checks it here.
int zmt_radix_bits_word(zmt_radix_bits *a, u64 bit, u32 **word) {
    *word = leaf_of(a, bit) + (bit / 32) % ZMT_RADIX_LEAF_WORDS;
    return 0;
}

u32 *zmt_radix_bits_leaf(zmt_radix_bits *a, u64 n) {
    return static_cast<u32 *>(mid_of(a, n)[n % ZMT_RADIX_MID_ENTRIES]);
}

// The atomic update keeps concurrent changes to other bits of the same word from being lost.
// Relaxed order gives no ordering for other memory.
void zmt_radix_bits_set_bit(zmt_radix_bits *a, u64 bit, int value) {
    u32 *w;
    zmt_radix_bits_word(a, bit, &w);
    if (value)
        __atomic_fetch_or(w, 1u << (bit % 32), __ATOMIC_RELAXED);
    else
        __atomic_fetch_and(w, ~(1u << (bit % 32)), __ATOMIC_RELAXED);
}

int zmt_radix_bits_test_bit(zmt_radix_bits *a, u64 bit) {
    u32 *w;
    zmt_radix_bits_word(a, bit, &w);
    return (__atomic_load_n(w, __ATOMIC_RELAXED) >> (bit % 32)) & 1;
}

int zmt_radix_bits_set_range(zmt_radix_bits *a, u64 first, u64 count) {
    each_leaf(a, first, count, [](u32 *w, u32 b, u32 n) {
        zmt_bitmap_set_range(w, b, n);
        return 1;
    });
    return 0;
}

int zmt_radix_bits_clear_range(zmt_radix_bits *a, u64 first, u64 count) {
    each_leaf(a, first, count, [](u32 *w, u32 b, u32 n) {
        zmt_bitmap_clear_range(w, b, n);
        return 1;
    });
    return 0;
}

// Returns 1 if the whole range is clear, stopping at the first leaf with a set bit; an empty range
// counts as clear.
int zmt_radix_bits_range_clear(zmt_radix_bits *a, u64 first, u64 count) {
    return each_leaf(a, first, count,
                     [](u32 *w, u32 b, u32 n) { return zmt_bitmap_range_is_clear(w, b, n); });
}

int zmt_radix_bits_range_set(zmt_radix_bits *a, u64 first, u64 count) {
    return each_leaf(a, first, count,
                     [](u32 *w, u32 b, u32 n) { return zmt_bitmap_range_is_set(w, b, n); });
}

// Counts the set bits from first on, up to limit. A run that reaches the end of its leaf goes on
// in the next one.
u64 zmt_radix_bits_run_length(zmt_radix_bits *a, u64 first, u64 limit) {
    u64 b = first, e = first + limit;
    while (b < e) {
        u64 leaf_end = (b / ZMT_RADIX_LEAF_BITS + 1) * ZMT_RADIX_LEAF_BITS;
        u64 stop = leaf_end < e ? leaf_end : e;
        u32 in = (u32)(b % ZMT_RADIX_LEAF_BITS);
        u32 run = zmt_bitmap_set_run_length(leaf_of(a, b), in, ZMT_RADIX_LEAF_WORDS,
                                            (u32)(stop - b));
        // The run ended inside the leaf, at a clear bit or at the limit.
        if (b + run < leaf_end)
            return b + run - first < limit ? b + run - first : limit;
        b = leaf_end;
    }
    return limit;
}

// Returns the distance from first to the next set bit, or limit if there is none in the range.
u64 zmt_radix_bits_next_set(zmt_radix_bits *a, u64 first, u64 limit) {
    u64 b = first, e = first + limit;
    while (b < e) {
        u64 leaf = b / ZMT_RADIX_LEAF_BITS;
        u64 leaf_end = (leaf + 1) * ZMT_RADIX_LEAF_BITS;
        // Words up to the leaf's end or the word holding e - 1.
        u64 last_word = (e - 1) / 32 + 1;
        u64 stop_word = leaf_end / 32 < last_word ? leaf_end / 32 : last_word;
        u32 nwords = (u32)(stop_word - leaf * ZMT_RADIX_LEAF_WORDS);
        u32 f = zmt_bitmap_find_next_set(leaf_of(a, b), (u32)(b % ZMT_RADIX_LEAF_BITS), nwords);
        if (f != ZMT_BITMAP_NONE) {
            u64 d = leaf * ZMT_RADIX_LEAF_BITS + f - first;
            // The search covers whole words and can hit a bit past the range: from 10 with limit
            // 10, a set bit 25 gives 15, which is cut to 10.
            return d < limit ? d : limit;
        }
        // The word with the range's last bit was in this leaf, so no further leaf needs a look.
        if (stop_word * 32 < leaf_end)
            return limit;
        b = leaf_end;
    }
    return limit;
}

// Level 1 prints the root, 2 adds the middle pages, and 3 adds the leaves with a line for each
// word, which is long for a large array.
void zmt_radix_bits_dump(zmt_radix_bits *a, int levels) {
    if (!a || !a->root || levels < 1)
        return;
    u64 tops = a->top_bytes / sizeof(void *);
    kzmt_print(KZMT_INFO " RA_BLOCK: %d %5u %p\n", 0, (u32)tops, (void *)a->root);
    for (u64 t = 0; t < tops && levels > 1; t++) {
        void **mid = a->root[t];
        if (!mid)
            continue;
        kzmt_print(KZMT_INFO " RA_BLOCK: %d %5u %p\n", 1, (u32)ZMT_RADIX_MID_ENTRIES, (void *)mid);
        for (u64 m = 0; m < ZMT_RADIX_MID_ENTRIES && levels > 2; m++) {
            u32 *leaf = static_cast<u32 *>(mid[m]);
            if (!leaf)
                continue;
            kzmt_print(KZMT_INFO " RA_BLOCK: %d %5u %p\n", 2, (u32)ZMT_RADIX_LEAF_WORDS,
                     (void *)leaf);
            for (u32 w = 0; w < ZMT_RADIX_LEAF_WORDS; w++)
                kzmt_print(KZMT_INFO "   Bits: %p %08x\n", (void *)(leaf + w), leaf[w]);
        }
    }
}
