// Time of the driver: a 100 Hz tick counter and its conversions, the wall
// clock and a seconds counter, sleeps and delays. Tick and microsecond
// counts are u64; all arithmetic is unsigned 64-bit.
#ifndef KZMT_TIME_H
#define KZMT_TIME_H

#include <zamtrel/zmt_types.h>

#include "kzmt_export.h"

#define ZAMTREL_USEC_PER_TICK 10000ull
// Longest wait converted; above it zamtrel_usectohz answers ZAMTREL_HZ_FOREVER.
#define ZAMTREL_USECTOHZ_MAX 0xFFFFB1E0ull
#define ZAMTREL_HZ_FOREVER 0x7FFFFFFFFFFFFFFEull

struct zamtrel_timespec {
    u64 tv_sec;
    u64 tv_nsec;
};

u64 zamtrel_HZ(void);  // 100
KZMT_EXPORT u64 zamtrel_get_lbolt(void);     // the tick counter
KZMT_EXPORT u64 zamtrel_getmicrotime(void);  // ticks x 10,000: steps of 10,000
u64 zamtrel_getnanotime(void);               // ticks x 1,000,000,000 / 100
// Microseconds to ticks, rounded up (1..10,000 -> 1, 10,001 -> 2).
KZMT_EXPORT u64 zamtrel_usectohz(u64 usecs);
u64 zamtrel_hztousec(u64 ticks);  // exact
// Wall-clock time: seconds, and the nanoseconds as a second value.
zamtrel_timespec zamtrel_getwallclocktime(void);
u64 kzmt_get_seconds(void);  // the host's seconds counter (wall clock)

// Sleeps (thread context).
KZMT_EXPORT void kzmt_msleep(u32 msecs);         // uninterruptible
KZMT_EXPORT void kzmt_msleep_noload(u32 msecs);  // interruptible, not counted as load
// Busy wait; any context.
KZMT_EXPORT void kzmt_udelay(u32 usecs);
KZMT_EXPORT void zamtrel_cond_resched(void);    // yield if the scheduler asks
KZMT_EXPORT void zamtrel_schedule_yield(void);  // call the scheduler once
KZMT_EXPORT void zamtrel_might_sleep(void);     // marks a point that may sleep; nothing
int zmt_wait_for_dev(void);                     // nothing in this port; 0

#endif
