// Host clock: real and virtual modes, tick counter, wall clock, delays and
// sleeps.
#include <vmk/clock.h>
#include <vmk/hw_catchup.h>
#include <vmk/kthread.h>
#include <vmk/sync.h>

#include <time.h>

#include <thread>

#include "time_private.h"

using namespace std::chrono;

extern "C" {
volatile unsigned long vmk_jiffies = 0;
}

namespace vmk::detail {

clock_state& clk() {
    static clock_state* s = [] {
        auto* c = new clock_state;
        c->anchor = steady_clock::now();
        return c;
    }();
    return *s;
}

uint64_t mono_ns_locked() {
    clock_state& c = clk();
    if (c.virt) return c.virt_ns;
    return c.base_ns +
           static_cast<uint64_t>(duration_cast<nanoseconds>(steady_clock::now() - c.anchor).count());
}

void set_jiffies_locked(uint64_t ticks) {
    if (ticks > vmk_jiffies) __atomic_store_n(&vmk_jiffies, ticks, __ATOMIC_RELEASE);
}

}  // namespace vmk::detail

using vmk::detail::clk;

namespace {

int64_t system_wall_ns() {
    return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
}

// Steps the virtual clock to target_ns, stopping at every timer expiry on
// the way so each callback sees its own tick; mu held through lk.
void advance_to(std::unique_lock<std::mutex>& lk, uint64_t target_ns) {
    auto& c = clk();
    const uint64_t target_ticks = target_ns / vmk::detail::kNsPerTick;
    for (;;) {
        unsigned long e;
        bool due = vmk::detail::earliest_timer_locked(&e) &&
                   static_cast<long>(e - target_ticks) <= 0;
        if (!due) break;
        if (static_cast<long>(e - vmk_jiffies) > 0) {
            c.virt_ns = static_cast<uint64_t>(e) * vmk::detail::kNsPerTick;
            vmk::detail::set_jiffies_locked(e);
        }
        uint64_t want = ++c.pass_requested;
        c.cv.notify_all();
        c.cv.wait(lk, [&] { return c.pass_done >= want || !c.virt; });
        if (!c.virt) return;
    }
    if (target_ns > c.virt_ns) c.virt_ns = target_ns;
    vmk::detail::set_jiffies_locked(c.virt_ns / vmk::detail::kNsPerTick);
}

// A delay ends with the hardware catch-up: the simulated devices finish
// what was due by its end, as hardware running beside the CPU would have,
// however late the host scheduled their threads.
void busy_wait_us(uint64_t us) {
    if (us == 0) return;
    if (us > 1000) {
        std::this_thread::sleep_for(microseconds(us));
    } else {
        auto end = steady_clock::now() + microseconds(us);
        while (steady_clock::now() < end) __builtin_ia32_pause();
    }
    vmk::hw_catchup();
}

bool is_virtual() {
    std::lock_guard<std::mutex> g(clk().mu);
    return clk().virt;
}

void sleep_ms(unsigned int msecs, long state) {
    unsigned long ticks = msecs_to_jiffies(msecs);
    if (!is_virtual()) ++ticks;
    set_current_state(state);
    long left = static_cast<long>(ticks);
    // A sleep ends only when its time is up, whatever wakes the task early.
    unsigned long end = vmk_GetJiffies() + ticks;
    while (left > 0) {
        schedule_timeout(left);
        left = static_cast<long>(end - vmk_GetJiffies());
        if (left > 0) set_current_state(state);
    }
    if (!is_virtual()) vmk::hw_catchup();
}

}  // namespace

extern "C" {

unsigned long vmk_GetJiffies(void) { return __atomic_load_n(&vmk_jiffies, __ATOMIC_ACQUIRE); }

void getnstimeofday64(struct timespec64* ts) {
    auto& c = clk();
    int64_t ns;
    {
        std::lock_guard<std::mutex> g(c.mu);
        ns = c.virt ? static_cast<int64_t>(c.virt_ns) + c.wall_offset_ns : system_wall_ns();
    }
    ts->tv_sec = ns / 1'000'000'000;
    ts->tv_nsec = static_cast<long>(ns % 1'000'000'000);
}

unsigned long get_seconds(void) {
    timespec64 ts;
    getnstimeofday64(&ts);
    return static_cast<unsigned long>(ts.tv_sec);
}

uint64_t vmk_GetUptimeNS(void) {
    std::lock_guard<std::mutex> g(clk().mu);
    return vmk::detail::mono_ns_locked();
}

void vmk_DelayUsecs(uint32_t usecs) {
    if (!is_virtual()) busy_wait_us(usecs);
}
void udelay(unsigned long usecs) {
    if (!is_virtual()) busy_wait_us(usecs);
}
void mdelay(unsigned long msecs) {
    if (!is_virtual()) busy_wait_us(static_cast<uint64_t>(msecs) * 1000);
}

unsigned long msecs_to_jiffies(unsigned int msecs) { return (msecs + 9UL) / 10UL; }
unsigned long usecs_to_jiffies(unsigned int usecs) { return (usecs + 9999UL) / 10000UL; }

void msleep(unsigned int msecs) { sleep_ms(msecs, TASK_UNINTERRUPTIBLE); }
unsigned long msleep_interruptible(unsigned int msecs) {
    sleep_ms(msecs, TASK_INTERRUPTIBLE);
    return 0;
}

}  // extern "C"

namespace vmk {

void clock_use_virtual() {
    auto& c = clk();
    std::lock_guard<std::mutex> g(c.mu);
    if (c.virt) return;
    uint64_t now = detail::mono_ns_locked();
    // Continue from the tick counter as it stands (it may lag the clock by
    // up to a tick in real mode), never going back.
    uint64_t tick_ns = static_cast<uint64_t>(vmk_jiffies) * detail::kNsPerTick;
    // Start on a tick boundary, so that advancing by whole ticks moves the
    // counter by exactly that many.
    uint64_t start = now > tick_ns ? now : tick_ns;
    c.virt_ns = start - start % detail::kNsPerTick;
    c.wall_offset_ns = system_wall_ns() - static_cast<int64_t>(c.virt_ns);
    c.virt = true;
    detail::set_jiffies_locked(c.virt_ns / detail::kNsPerTick);
    c.cv.notify_all();
}

void clock_use_real() {
    auto& c = clk();
    std::lock_guard<std::mutex> g(c.mu);
    if (!c.virt) return;
    c.base_ns = c.virt_ns;
    c.anchor = steady_clock::now();
    c.virt = false;
    c.cv.notify_all();
}

bool clock_is_virtual() { return is_virtual(); }

void clock_advance_ns(uint64_t ns) {
    detail::ensure_timer_thread();
    auto& c = clk();
    std::unique_lock<std::mutex> lk(c.mu);
    if (!c.virt) return;
    advance_to(lk, c.virt_ns + ns);
}
void clock_advance_us(uint64_t us) { clock_advance_ns(us * 1000); }
void clock_advance_ms(uint64_t ms) { clock_advance_ns(ms * 1'000'000); }
void clock_advance_ticks(uint64_t ticks) { clock_advance_ns(ticks * detail::kNsPerTick); }

void clock_set_wall(int64_t sec, long nsec) {
    auto& c = clk();
    std::lock_guard<std::mutex> g(c.mu);
    c.wall_offset_ns = sec * 1'000'000'000 + nsec - static_cast<int64_t>(detail::mono_ns_locked());
}

}  // namespace vmk
