// Media inspection reads and per-chip error accounting: reads of ECC chunks
// that ask the controller for per-chip corrected-bit counts instead of data,
// the per-LEB statistics they feed, and the judgement that marks chips whose
// counts have become suspicious.
//
// Set-up runs in the caller's thread before submission; the accounting runs
// in the read's completion; the judgement runs on the scanner's thread.
// Marks are written under "ecc-count-lock"; the LEB's attention flag is set
// with an atomic OR. Nothing here allocates or sleeps.
#ifndef ZMT_INSPECT_H
#define ZMT_INSPECT_H

#include <zamtrel/zmt_types.h>

#include "channel/zmt_geometry.h"

struct zamtrel_channel;
struct brevon_request;
struct brevon_chip_counts;

// Per-chip statistics of one LEB between judgements.
struct zmt_inspect_chip {
    u32 inspected;   // bits inspected since the last judgement
    u32 err_sum;
    u32 err_sq;      // sum of squared counts
    u32 samples;
    u32 unused;
    u32 marked;      // times marked
};
struct zmt_inspect_record {
    u32 uncorrectable;  // [0]
    u32 bits_total;     // [1] bits inspected in total
    u32 sum;            // [2] sum of per-read totals
    u32 sum_sq;         // [3] sum of squared per-read totals
    u32 reads;          // [4]
    u32 unused[2];
    u32 highest;        // [7] highest single count seen
    struct zmt_inspect_chip chip[480];
};
static_assert(sizeof(struct zmt_inspect_record) == 8 * 4 + 480 * 24, "inspection record layout");

// Lowest pad of the data-pad mask of the page's bank; 32 when it is empty.
u32 zmt_first_data_pad(const struct zamtrel_channel *ch, zmt_paddr raw);

// Turn an allocated read request (its data buffer of one alignment word
// mapped by the caller) into an inspection read of chunks at `raw`, with the
// zeroed count buffer `cc` naming `record` for the accounting.
void zmt_inspect_setup_chunk_read(struct brevon_request *req, zmt_paddr raw, struct brevon_chip_counts *cc,
                                  struct zmt_inspect_record *record);
void zmt_inspect_setup_chunks_read(struct brevon_request *req, zmt_paddr raw, u32 chunks,
                                   struct brevon_chip_counts *cc, struct zmt_inspect_record *record);
// One chunk of the page chosen by the page number inside a page raw span of
// `span` bytes; the chips that hold its bytes are charged the bits they
// carry. With `substitute` the parity pad stands in for the first data pad.
void zmt_inspect_setup_stripe_read(struct brevon_request *req, zmt_paddr raw, u32 span, int substitute,
                                   struct brevon_chip_counts *cc, struct zmt_inspect_record *record);
// Completion of an inspection read: folds its per-chip counts into the
// record; returns the read's error total.
u32 zmt_inspect_account_errors(struct brevon_request *req);
// The judgement of an LEB: 1 when it needs attention (in test-only mode:
// when it would get a mark), else 0.
int zmt_leb_evaluate_chip_errors(struct zamtrel_channel *ch, u16 leb, struct zmt_inspect_record *record,
                                 u32 age_limit, int test_only);
// After an erase: the read-check word is cleared.
void zmt_leb_reset_inspection(struct zamtrel_channel *ch, u16 leb);

// Format-time checks. They sleep (synchronous reads and programs): thread
// context only, never from the channel's completion processing. `bitmap` is
// the caller's chip bitmap (fifteen words, 480 chips) that the checks mark;
// `counts` its per-chip error counts (480 words) they add to. `buf` holds at
// least the largest page of the LEB.
//
// The LEB's usable pages: a bank with at least one marked chip has every
// chip of it re-checked; banks without a marked chip are skipped.
int zmt_bank_chip_marked(const struct zamtrel_channel *ch, const u32 *bitmap, u32 bank);
int zmt_bank_parity_chip_marked(const struct zamtrel_channel *ch, u16 leb, const u32 *bitmap, u32 bank);
// Reads `length` data bytes from `raw` into `buf` and compares them with
// `expected`: a chip whose corrected or differing bits pass the channel's
// expected bit count is marked. A second read with the first data pad rebuilt
// from parity follows when `subst_allowed` and the LEB has a parity pad.
// 0 when done; -11 when `stop_at_mark` and a chip was marked; -12 when no
// request or count buffer could be had; any other read failure as it came.
int zmt_read_check_range(struct zamtrel_channel *ch, u8 *buf, zmt_paddr raw, u32 length, int subst_allowed,
                         u8 expected, u32 *counts, u32 *bitmap, int stop_at_mark);
// Every chip of a bank whose first page cannot be read is marked; 0.
int zmt_leb_mark_unreadable_banks(struct zamtrel_channel *ch, u8 *buf, u16 leb, u32 *bitmap, u32 *counts);
// Pages of banks with marked chips read back erased (0xFF), plane by plane;
// the first error ends the check and is returned.
int zmt_leb_read_check_chips(struct zamtrel_channel *ch, u8 *buf, u16 leb, u32 *bitmap, u32 *counts,
                             int stop_at_mark);
// Pages of banks with marked chips are programmed with zero bytes under a
// fresh whitening seed (the media then holds the whitening stream) and read
// back against zero; the LEB's seed is reset after each page. The LEB must
// be erased. The first error ends the check and is returned.
int zmt_leb_pattern_check_chips(struct zamtrel_channel *ch, u8 *buf, u16 leb, u32 *bitmap, u32 *counts,
                                int stop_at_mark);

#endif
