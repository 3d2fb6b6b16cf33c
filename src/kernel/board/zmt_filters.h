// Two small integer filters of the board monitor: a first-order low-pass
// filter (temperatures, power) and a moving average over a ring of samples
// (the write-regulation averages). Integer arithmetic only; nothing
// allocates after set-up.
#ifndef ZMT_FILTERS_H
#define ZMT_FILTERS_H

#include <zamtrel/zmt_types.h>

struct zmt_iir_filter {
    s32 output;   // the rounded filtered value
    s32 state;    // the filtered value x 2^shift
    s32 weight;
    s32 shift;
};

struct zmt_moving_avg {
    u64 *samples;
    u32 n;
    u32 shift;
    u32 index;    // the oldest sample
    u64 sum;      // scaled by 2^shift
};

// A filter with weight 0 (or a negative one) is refused: its steps leave
// it unchanged.
void zmt_iir_init(struct zmt_iir_filter *f, s16 weight, s16 shift);
s32 zmt_iir_step(struct zmt_iir_filter *f, s32 x);
s32 zmt_round_shift(s32 v, u32 s);

// 0 when the ring cannot be allocated (or n is 0), else non-zero.
int zmt_moving_avg_alloc(struct zmt_moving_avg *a, u16 n, u16 shift);
void zmt_moving_avg_free(struct zmt_moving_avg *a);
void zmt_moving_avg_reset(struct zmt_moving_avg *a);
// The average after adding x; 0 on a ring that was never allocated.
u64 zmt_moving_avg_add(struct zmt_moving_avg *a, u64 x);
u64 zmt_moving_avg_value(const struct zmt_moving_avg *a);

#endif
