// Word-level bitmap routines: bitmaps of u32 words in host order, bit i being
// bit (i mod 32) of word (i div 32). No locks: a set or clear changes each
// word atomically, so writers of different bits of one bitmap need no lock
// between them (the validity bitmap is changed both under the forward map's
// lock and outside it); writers of the same bits order themselves. Any
// context.
#ifndef ZMT_BITMAP_H
#define ZMT_BITMAP_H

#include <zamtrel/zmt_types.h>

#define ZMT_BITMAP_NONE 0xFFFFFFFFu

// Sets (clears) count bits from the first bit; a count of 0 changes nothing.
void zmt_bitmap_set_range(u32 *words, u32 first, u32 count);
void zmt_bitmap_clear_range(u32 *words, u32 first, u32 count);
// 1 when every one of the count bits is clear (set); 1 for count 0.
int zmt_bitmap_range_is_clear(const u32 *words, u32 first, u32 count);
int zmt_bitmap_range_is_set(const u32 *words, u32 first, u32 count);
// Length of the run of set bits from the first bit, at most max and never
// past the end of the nwords words; 0 when the first bit is clear.
u32 zmt_bitmap_set_run_length(const u32 *words, u32 first, u32 nwords, u32 max);
// Index of the first set bit at or after the bit among the nwords words (the
// word holding the bit is always examined), or ZMT_BITMAP_NONE.
u32 zmt_bitmap_find_next_set(const u32 *words, u32 bit, u32 nwords);

#endif
