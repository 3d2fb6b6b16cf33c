// Tick counter, time conversions, wall clock, sleeps and delays.
#include "kzmt_time.h"

#include <vmk/clock.h>
#include <vmk/kthread.h>

u64 zamtrel_HZ(void) { return 100; }

KZMT_EXPORT u64 zamtrel_get_lbolt(void) { return __atomic_load_n(&vmk_jiffies, __ATOMIC_ACQUIRE); }

KZMT_EXPORT u64 zamtrel_getmicrotime(void) { return zamtrel_get_lbolt() * 1000000ull / 100ull; }

u64 zamtrel_getnanotime(void) { return zamtrel_get_lbolt() * 1000000000ull / zamtrel_HZ(); }

KZMT_EXPORT u64 zamtrel_usectohz(u64 usecs) {
    if (usecs > ZAMTREL_USECTOHZ_MAX) return ZAMTREL_HZ_FOREVER;
    return (usecs + ZAMTREL_USEC_PER_TICK - 1) / ZAMTREL_USEC_PER_TICK;
}

u64 zamtrel_hztousec(u64 ticks) { return ticks * ZAMTREL_USEC_PER_TICK; }

zamtrel_timespec zamtrel_getwallclocktime(void) {
    timespec64 ts;
    getnstimeofday64(&ts);
    return zamtrel_timespec{static_cast<u64>(ts.tv_sec), static_cast<u64>(ts.tv_nsec)};
}

u64 kzmt_get_seconds(void) { return get_seconds(); }

KZMT_EXPORT void kzmt_msleep(u32 msecs) { msleep(msecs); }

KZMT_EXPORT void kzmt_msleep_noload(u32 msecs) { msleep_interruptible(msecs); }

KZMT_EXPORT void kzmt_udelay(u32 usecs) { vmk_DelayUsecs(usecs); }

KZMT_EXPORT void zamtrel_cond_resched(void) { _cond_resched(); }

KZMT_EXPORT void zamtrel_schedule_yield(void) { schedule(); }

KZMT_EXPORT void zamtrel_might_sleep(void) {}

int zmt_wait_for_dev(void) { return 0; }
