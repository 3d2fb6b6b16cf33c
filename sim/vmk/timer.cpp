// Host timers and the timer thread: the host's tick in real mode, the
// executor of due timers on both clocks.
#include <vmk/clock.h>
#include <vmk/sync.h>
#include <vmk/timer.h>

#include <pthread.h>

#include <thread>

#include "signal_mask.h"
#include "time_private.h"

using namespace std::chrono;
using vmk::detail::clk;

namespace {

list_head g_timers = {&g_timers, &g_timers};  // armed timers, under clk().mu
uint64_t g_arm_seq = 0;
unsigned g_armed = 0;
timer_list* g_running = nullptr;
std::thread::id g_timer_thread_id;

timer_list* of(list_head* p) {
    return reinterpret_cast<timer_list*>(reinterpret_cast<char*>(p) - offsetof(timer_list, entry));
}

bool before(const timer_list* a, const timer_list* b) {
    long d = static_cast<long>(a->expires - b->expires);
    return d < 0 || (d == 0 && a->host_seq < b->host_seq);
}

// Earliest armed timer that is due now and was armed at or before seq_limit.
timer_list* next_due_locked(uint64_t seq_limit) {
    timer_list* best = nullptr;
    for (list_head* p = g_timers.next; p != &g_timers; p = p->next) {
        timer_list* t = of(p);
        if (static_cast<long>(t->expires - vmk_jiffies) > 0 || t->host_seq > seq_limit) continue;
        if (!best || before(t, best)) best = t;
    }
    return best;
}

void detach_locked(timer_list* t) {
    t->entry.prev->next = t->entry.next;
    t->entry.next->prev = t->entry.prev;
    t->entry.next = nullptr;
    t->entry.prev = nullptr;
    --g_armed;
}

// Fires the due timers armed before the pass began, earliest first.
void run_pass(std::unique_lock<std::mutex>& lk) {
    auto& c = clk();
    uint64_t req = c.pass_requested;
    uint64_t limit = g_arm_seq;
    while (timer_list* t = next_due_locked(limit)) {
        detach_locked(t);
        g_running = t;
        void (*fn)(unsigned long) = t->function;
        unsigned long data = t->data;
        lk.unlock();
        if (fn) fn(data);
        lk.lock();
        g_running = nullptr;
        c.cv.notify_all();
    }
    if (c.pass_done < req) c.pass_done = req;
    c.cv.notify_all();
}

void timer_thread() {
    pthread_setname_np(pthread_self(), "vmk-timer");
    vmk::softirq_enter();
    auto& c = clk();
    std::unique_lock<std::mutex> lk(c.mu);
    g_timer_thread_id = std::this_thread::get_id();
    for (;;) {
        if (c.virt) {
            if (c.pass_done < c.pass_requested || next_due_locked(g_arm_seq)) {
                run_pass(lk);
            } else {
                c.cv.wait(lk);
            }
            continue;
        }
        uint64_t now = vmk::detail::mono_ns_locked();
        vmk::detail::set_jiffies_locked(now / vmk::detail::kNsPerTick);
        run_pass(lk);
        if (c.virt) continue;
        uint64_t next_ns = (now / vmk::detail::kNsPerTick + 1) * vmk::detail::kNsPerTick;
        auto when = c.anchor + nanoseconds(next_ns - c.base_ns);
        c.cv.wait_until(lk, when);
    }
}

const int g_started = (vmk::detail::ensure_timer_thread(), 0);

}  // namespace

namespace vmk::detail {

bool earliest_timer_locked(unsigned long* expires) {
    timer_list* best = nullptr;
    for (list_head* p = g_timers.next; p != &g_timers; p = p->next)
        if (!best || before(of(p), best)) best = of(p);
    if (best) *expires = best->expires;
    return best != nullptr;
}

void ensure_timer_thread() {
    static std::once_flag once;
    std::call_once(once, [] {
        signals_blocked quiet;  // started at load, before any caller set its mask
        std::thread(timer_thread).detach();
    });
}

}  // namespace vmk::detail

extern "C" {

void init_timer(struct timer_list* t) {
    t->entry.next = nullptr;
    t->entry.prev = nullptr;
    t->host_seq = 0;
}

void setup_timer(struct timer_list* t, void (*fn)(unsigned long), unsigned long data) {
    init_timer(t);
    t->function = fn;
    t->data = data;
}

int __mod_timer(struct timer_list* t, unsigned long expires) {
    (void)g_started;
    vmk::detail::ensure_timer_thread();
    auto& c = clk();
    std::lock_guard<std::mutex> g(c.mu);
    int was = t->entry.next != nullptr;
    if (was) detach_locked(t);
    t->expires = expires;
    t->host_seq = ++g_arm_seq;
    list_add_tail(&t->entry, &g_timers);
    ++g_armed;
    if (static_cast<long>(expires - vmk_jiffies) <= 0) c.cv.notify_all();
    return was;
}

int mod_timer(struct timer_list* t, unsigned long expires) { return __mod_timer(t, expires); }
void add_timer(struct timer_list* t) { __mod_timer(t, t->expires); }

int del_timer(struct timer_list* t) {
    std::lock_guard<std::mutex> g(clk().mu);
    if (!t->entry.next) return 0;
    detach_locked(t);
    return 1;
}

int del_timer_sync(struct timer_list* t) {
    auto& c = clk();
    std::unique_lock<std::mutex> lk(c.mu);
    int was = 0;
    const bool own_callback = std::this_thread::get_id() == g_timer_thread_id;
    for (;;) {
        if (t->entry.next) {
            detach_locked(t);
            was = 1;
        }
        if (own_callback || g_running != t) break;
        // The running callback may re-arm the timer: test again after it.
        c.cv.wait(lk, [&] { return g_running != t; });
    }
    return was;
}

int timer_pending(const struct timer_list* t) {
    std::lock_guard<std::mutex> g(clk().mu);
    return t->entry.next != nullptr;
}

}  // extern "C"

namespace vmk {

unsigned timer_pending_count() {
    std::lock_guard<std::mutex> g(clk().mu);
    return g_armed;
}

}  // namespace vmk
