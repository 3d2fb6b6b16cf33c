// Radix bit arrays: a large bitmap kept as a three-level tree of 4 KiB pages
// (top table, middle pages of 512 pointers, leaves of 1,024 words), so that
// no contiguous memory is needed and the leaves can be metadata blocks that
// are saved with the rest of the log's metadata.
//
// Every page of the whole bit range exists from creation to destruction:
// bit and range operations never allocate and cannot fail. The array has no
// lock; callers serialise writers of one word (whole-word read-modify-write).
// Creation and destruction are thread context and may sleep.
#ifndef ZMT_RADIX_H
#define ZMT_RADIX_H

#include <zamtrel/zmt_types.h>

struct zmt_log;

enum {
    ZMT_RADIX_LEAF_WORDS = 1024,
    ZMT_RADIX_LEAF_BITS = 32768,
    ZMT_RADIX_MID_ENTRIES = 512,
};

struct zmt_radix_bits {
    void ***root;           // top table: middle pages of leaf pointers
    u64 word_count;         // bit count div 32 + 1
    u64 populated_words;    // words for which every page exists
    u32 top_bytes;          // size of the top table
    u8 alloc_flag;          // passed to the page pool (0: no wait)
    u8 create_mode;         // lookup mode of leaf blocks (find or create)
    u64 base_key;           // 0: leaves from the page pool; else block keys base + leaf
    struct zmt_log *log;
    u32 region;             // region number of every leaf block lookup
};

// Creates the array in *slot: nothing (0) when the slot is already set;
// else every page for bits / 32 + 1 words. 0, -ENOMEM or the failure of a
// leaf block, with nothing left behind and the slot still empty.
int zmt_radix_bits_create(struct zmt_radix_bits **slot, u64 bits, struct zmt_log *log,
                          u32 region, u64 base_key);
// Extends an array to hold bits / 32 + 1 words: the top table is replaced
// by a larger one when needed and the missing pages are added. Nothing for
// a size the array already holds. 0, or -ENOMEM / a leaf failure with the
// pages added so far kept (the array stays usable at its old size).
int zmt_radix_bits_grow(struct zmt_radix_bits *a, u64 bits);
// Frees every page; leaves that are metadata blocks stay cached in the log
// with the array's holds dropped. The slot is cleared; an empty slot is fine.
void zmt_radix_bits_destroy(struct zmt_radix_bits **slot);

int zmt_radix_bits_word(struct zmt_radix_bits *a, u64 bit, u32 **word);
// The leaf page holding words from leaf n onward (n = bit / 32,768).
u32 *zmt_radix_bits_leaf(struct zmt_radix_bits *a, u64 n);
void zmt_radix_bits_set_bit(struct zmt_radix_bits *a, u64 bit, int value);
int zmt_radix_bits_test_bit(struct zmt_radix_bits *a, u64 bit);
int zmt_radix_bits_set_range(struct zmt_radix_bits *a, u64 first, u64 count);
int zmt_radix_bits_clear_range(struct zmt_radix_bits *a, u64 first, u64 count);
// Consecutive set bits from the first bit, at most limit.
u64 zmt_radix_bits_run_length(struct zmt_radix_bits *a, u64 first, u64 limit);
// Distance to the first set bit at or after the first bit, at most limit
// (limit when there is none in the range).
u64 zmt_radix_bits_next_set(struct zmt_radix_bits *a, u64 first, u64 limit);
int zmt_radix_bits_range_clear(struct zmt_radix_bits *a, u64 first, u64 count);
int zmt_radix_bits_range_set(struct zmt_radix_bits *a, u64 first, u64 count);
// Debug dump of the tree down to the given number of levels (3: leaf words).
void zmt_radix_bits_dump(struct zmt_radix_bits *a, int levels);

#endif
