// The board monitor's filters (see the header).
#include "board/zmt_filters.h"

#include "kzmt_log.h"
#include "kzmt_mem.h"

// Smooths noisy readings with two independent filters whose state is kept scaled by 2^shift, so
// that small changes survive integer division. Set each one up before feeding it; the steps then
// update state and return the rounded or truncated value.
void zmt_iir_init(struct zmt_iir_filter *f, s16 weight, s16 shift)
{
    f->output = 0;
    f->state = 0;
    f->weight = weight;
    f->shift = shift;
}

s32 zmt_round_shift(s32 v, u32 s)
{
    if (s == 0)
        return v;
    return (s32)(((s64)v + ((s64)1 << (s - 1))) >> s);
}

s32 zmt_iir_step(struct zmt_iir_filter *f, s32 x)
{
    if (f->weight <= 0)
        return f->output;   // a zero weight would divide by zero
    // With weight 4 and shift 4, a first input of 100 gives state 400 and output 25; a second
    // gives 700 and 44.
    f->state = (s32)(((s64)x * ((s64)1 << f->shift)) / f->weight + ((s64)(f->weight - 1) * f->state) / f->weight);
    f->output = zmt_round_shift(f->state, (u32)f->shift);
    return f->output;
}

int zmt_moving_avg_alloc(struct zmt_moving_avg *a, u16 n, u16 shift)
{
    a->samples = nullptr;
    a->n = 0;
    a->shift = shift;
    a->index = 0;
    a->sum = 0;
    if (n == 0)
        return 0;
    a->samples = (u64 *)kzmt_malloc(sizeof(u64) * n);
    if (!a->samples)
        return 0;
    kzmt_memset(a->samples, 0, sizeof(u64) * n);
    a->n = n;
    return 1;
}

void zmt_moving_avg_free(struct zmt_moving_avg *a)
{
    kzmt_free(a->samples, sizeof(u64) * a->n);
    a->samples = nullptr;
    a->n = 0;
}

void zmt_moving_avg_reset(struct zmt_moving_avg *a)
{
    if (a->samples)
        kzmt_memset(a->samples, 0, sizeof(u64) * a->n);
    a->index = 0;
    a->sum = 0;
}

u64 zmt_moving_avg_add(struct zmt_moving_avg *a, u64 x)
{
    if (!a->samples || !a->n)
        return 0;
    u64 o = a->samples[a->index];
    a->samples[a->index] = x;
    a->index = a->index + 1 == a->n ? 0 : a->index + 1;
    // The leaving sample is subtracted with the same truncated division that added it, so rounding
    // errors do not build up.
    a->sum = a->sum - (o << a->shift) / a->n + (x << a->shift) / a->n;
    return a->sum >> a->shift;
}

u64 zmt_moving_avg_value(const struct zmt_moving_avg *a) { return a->sum >> a->shift; }
