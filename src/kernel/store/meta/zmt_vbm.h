// The validity bitmap of a log: one bit per packet position of every LEB of
// the channel (set: the forward map still points at the packet), kept in a
// radix bit array whose leaves are the metadata blocks of the VBM region,
// and the valid count of each LEB in its log record.
//
// Bit of packet p of LEB L: L * stride + p, the stride being the packets per
// LEB rounded up to 32,768. Bits and counts change without the log's locks;
// in a cache-formatted log, setting a range takes the LEB's
// "bitmap_data_lock" and clearing one does not (the data path holds it
// around its clears). Callers that set and clear one LEB's bits at once
// serialise themselves. Range and test operations never allocate and may run
// in any context; create and destroy are thread context and may sleep.
#ifndef ZMT_VBM_H
#define ZMT_VBM_H

#include <zamtrel/zmt_types.h>

struct zmt_log;

// Creates the log's bitmap over the channel's LEBs (log->chan_lebs) with the
// layout's stride: every leaf block is found or created, so blocks loaded
// from a checkpoint become its contents. 0 (also when it exists), -EINVAL
// for a log without LEB records or layout, -ENOMEM, or a block failure.
int zmt_vbm_create(struct zmt_log *log);
// Drops the bitmap; its blocks stay in the log's cache.
void zmt_vbm_destroy(struct zmt_log *log);

// Marks (clears) count packets from (LEB, first packet), continuing into the
// following LEBs in log order and moving each LEB's valid count; a range
// that runs past the end of the log is cut there. 0.
int zmt_vbm_set_range(struct zmt_log *log, u16 leb, u32 first, u64 count);
int zmt_vbm_clear_range(struct zmt_log *log, u16 leb, u32 first, u64 count);
int zmt_vbm_update_range(struct zmt_log *log, int set, u16 leb, u32 first, u64 count);
// Sets the bits of one LEB's range and raises its count (no spill, no lock).
int zmt_vbm_mark_valid(struct zmt_log *log, u16 leb, u32 first, u32 count);
// Sets or clears one bit; counts unchanged.
void zmt_vbm_set_bit(struct zmt_log *log, u16 leb, u32 packet, int value);
int zmt_vbm_test(struct zmt_log *log, u16 leb, u32 packet);
// packet + the distance to the first valid packet at or after it within limit
// packets; packet + limit when there is none.
u32 zmt_vbm_next_valid(struct zmt_log *log, u16 leb, u32 packet, u32 limit);
u32 zmt_vbm_valid_run_length(struct zmt_log *log, u16 leb, u32 packet, u32 limit);
// Moves *packet to the first valid packet before end: 0 when there is none,
// else the valid run from there, at most min(end - *packet, limit); a limit
// below 2 is returned as it is without measuring.
u32 zmt_vbm_next_valid_run(struct zmt_log *log, u16 leb, u32 *packet, u32 end, u32 limit);
// Data page of VBM block j of the LEB (packets j * 32,768 onward). 0, or
// -EINVAL for a block outside the LEB or a log without a bitmap.
int zmt_vbm_get_block(struct zmt_log *log, u16 leb, u32 j, void **page);
// Zero-fills every VBM block of the LEB; the first failure is returned.
int zmt_vbm_clear_leb(struct zmt_log *log, u16 leb);

#endif
