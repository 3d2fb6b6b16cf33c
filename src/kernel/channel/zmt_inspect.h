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

#include "zmt_geometry.h"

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

#endif
