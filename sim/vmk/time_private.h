// Shared state of the host clock and the timer thread (clock.cpp, timer.cpp).
#ifndef VMK_TIME_PRIVATE_H
#define VMK_TIME_PRIVATE_H

#include <stdint.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vmk::detail {

constexpr uint64_t kNsPerTick = 10'000'000;

struct clock_state {
    std::mutex mu;                 // guards everything here and the timer list
    std::condition_variable cv;    // timer thread wake-ups, pass completions
    bool virt = false;
    uint64_t virt_ns = 0;          // virtual monotonic time (virtual mode)
    std::chrono::steady_clock::time_point anchor;  // real mode: mono = base_ns + (now - anchor)
    uint64_t base_ns = 0;
    int64_t wall_offset_ns = 0;    // virtual mode: wall = mono + offset
    // Timer passes: a pass fires the due timers armed before it started.
    uint64_t pass_requested = 0;
    uint64_t pass_done = 0;
};

// The one clock state (never destroyed: threads may use it during exit).
clock_state& clk();
// Monotonic nanoseconds since the host's start; mu held.
uint64_t mono_ns_locked();
// Raises the tick counter to ticks (never lowers it); mu held.
void set_jiffies_locked(uint64_t ticks);
// Earliest expiry among armed timers; false when none. mu held.
bool earliest_timer_locked(unsigned long* expires);
// Starts the timer thread if it is not running.
void ensure_timer_thread();

}  // namespace vmk::detail

#endif
