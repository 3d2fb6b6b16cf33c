// Host time: the 100 Hz tick counter, the wall clock, delays and sleeps, and
// the virtual clock for tests.
//
// Real mode (the default, zmt-sim): the tick counter follows the monotonic
// clock from the host's start; the wall clock is the system's.
// Virtual mode (tests): time stands still until a test advances it. The tick
// counter, the wall clock, timed waits, msleep, timers and delayed work all
// run on the virtual clock; advancing it fires every timer that falls due in
// order (each tick at its own time) and returns once their callbacks are done
// (sleepers they woke are runnable then; work they queued may still be
// waiting for the work queue: flush_scheduled_work). udelay and mdelay return at once and
// advance nothing (a busy wait takes no virtual time).
#ifndef VMK_CLOCK_H
#define VMK_CLOCK_H

#include <stdint.h>

extern "C" {

#ifndef HZ
#define HZ 100
#endif
#define VMK_USEC_PER_TICK 10000UL

// The tick counter (100 Hz). Updated by the host's timer thread in real mode
// and by clock advances in virtual mode; starts at 0.
extern volatile unsigned long vmk_jiffies;
unsigned long vmk_GetJiffies(void);

struct timespec64 {
  int64_t tv_sec;
  long tv_nsec;
};
// Wall-clock time.
void getnstimeofday64(struct timespec64* ts);
// Wall-clock seconds.
unsigned long get_seconds(void);
// Monotonic time since the host's start, nanoseconds.
uint64_t vmk_GetUptimeNS(void);

// Busy waits (real mode); no time passes in virtual mode. In real mode a
// delay, and a msleep, ends with the hardware catch-up (vmk/hw_catchup.h):
// every simulated device has finished the work that was due when the delay
// ended before it returns, so a driver's timed poll never outruns a device
// thread the host was slow to schedule. Sleeps inside schedule_timeout and
// timed waits do not: their callers wait for an event and look again.
void vmk_DelayUsecs(uint32_t usecs);
void udelay(unsigned long usecs);
void mdelay(unsigned long msecs);

// Ticks for a time, rounded up.
unsigned long msecs_to_jiffies(unsigned int msecs);
unsigned long usecs_to_jiffies(unsigned int usecs);

// Sleeps of at least msecs (uninterruptible / interruptible). In real mode
// one tick more than the rounded-up count is slept, so that the first,
// partial tick does not shorten the sleep; on the virtual clock exactly the
// rounded-up count. msleep_interruptible returns the milliseconds left (0).
void msleep(unsigned int msecs);
unsigned long msleep_interruptible(unsigned int msecs);

}  // extern "C"

namespace vmk {

// Switch to the virtual clock, frozen at the start of the current tick (tick
// counter and wall clock continue from where they are). Idempotent.
void clock_use_virtual();
// Back to real time; the tick counter continues from its current value.
void clock_use_real();
bool clock_is_virtual();
// Advance the virtual clock (no effect in real mode). Fires due timers in
// expiry order, each with the tick counter at its expiry; returns when the
// callbacks are done.
void clock_advance_ns(uint64_t ns);
void clock_advance_us(uint64_t us);
void clock_advance_ms(uint64_t ms);
void clock_advance_ticks(uint64_t ticks);
// Set the virtual wall clock (seconds since the epoch).
void clock_set_wall(int64_t sec, long nsec = 0);

}  // namespace vmk

#endif
