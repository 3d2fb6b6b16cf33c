// Hardware catch-up hooks: a fixed table of slots so that delays in poll
// loops walk it without a lock.
#include <vmk/hw_catchup.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace {

constexpr int kSlots = 64;

struct slot {
    std::atomic<vmk::hw_catchup_fn> fn{nullptr};
    std::atomic<void *> ctx{nullptr};
    std::atomic<unsigned> users{0};  // threads inside this slot's hook (or about to check it)
};

slot g_slots[kSlots];
std::atomic<int> g_used{0};  // slots below this may be registered
std::mutex g_table_mu;       // adders and removers only

}  // namespace

namespace vmk {

int hw_catchup_add(hw_catchup_fn fn, void *ctx)
{
    if (!fn) return -1;
    std::lock_guard<std::mutex> g(g_table_mu);
    for (int i = 0; i < kSlots; ++i) {
        slot &s = g_slots[i];
        if (s.fn.load(std::memory_order_relaxed)) continue;
        s.ctx.store(ctx, std::memory_order_relaxed);
        s.fn.store(fn, std::memory_order_release);
        if (i >= g_used.load(std::memory_order_relaxed)) g_used.store(i + 1, std::memory_order_release);
        return i;
    }
    return -1;
}

void hw_catchup_remove(int handle)
{
    if (handle < 0 || handle >= kSlots) return;
    std::lock_guard<std::mutex> g(g_table_mu);
    slot &s = g_slots[handle];
    s.fn.store(nullptr, std::memory_order_seq_cst);
    // A caller that counted itself in before the store may still be in the
    // hook; one that counts itself in after it finds the slot empty.
    while (s.users.load(std::memory_order_seq_cst)) std::this_thread::yield();
    s.ctx.store(nullptr, std::memory_order_relaxed);
}

void hw_catchup()
{
    int n = g_used.load(std::memory_order_acquire);
    if (!n) return;
    auto now = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
        slot &s = g_slots[i];
        if (!s.fn.load(std::memory_order_relaxed)) continue;
        s.users.fetch_add(1, std::memory_order_seq_cst);
        if (hw_catchup_fn f = s.fn.load(std::memory_order_seq_cst)) f(s.ctx.load(std::memory_order_relaxed), now);
        s.users.fetch_sub(1, std::memory_order_release);
    }
}

}  // namespace vmk
