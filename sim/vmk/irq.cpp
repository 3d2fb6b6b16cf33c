// Interrupt lines: one host thread per line runs its handlers in interrupt
// context, one run at a time.
#include <vmk/irq.h>

#include <vmk/sync.h>

#include <errno.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr unsigned kFirstLine = 16;
constexpr unsigned kFirstVector = 64;
constexpr unsigned kMaxIrq = 1024;

struct action {
    irq_handler_t handler;
    void *dev_id;
    unsigned long flags;
    std::string name;
};

struct line {
    unsigned irq = 0;
    unsigned refs = 0;
    std::mutex m;
    std::condition_variable cv;
    std::vector<action> actions;
    u64 actions_gen = 0;  // bumped by every change to actions; the line's thread copies them only then
    std::atomic<bool> has_actions{false};  // !actions.empty(), for a raise without the lock
    // A raised message: set without the lock, taken by the line's thread
    // under it before its run.
    std::atomic<bool> edge_pending{false};
    // Up under the lock from the thread's last look at its work to the end
    // of its wait: a raise that finds it down needs no wake-up.
    std::atomic<bool> sleeping{false};
    std::set<const void *> level_sources;
    // A level line whose last pass found no handler taking it waits for a
    // new assertion before it runs again.
    bool level_blocked = false;
    int masked = 0;
    bool running = false;
    bool stop = false;
    std::thread thread;
    std::thread::id thread_id;
    u64 count = 0;
    u64 unhandled = 0;

    bool deliverable() const
    {
        if (masked > 0 || actions.empty())
            return false;
        return edge_pending || (!level_sources.empty() && !level_blocked);
    }
    bool idle() const { return !running && !deliverable(); }
};

std::mutex g_mutex;  // the line table
std::map<unsigned, std::shared_ptr<line>> g_lines;
unsigned g_next_line = kFirstLine;
unsigned g_next_vector = kFirstVector;

std::shared_ptr<line> find_line(unsigned irq)
{
    std::lock_guard<std::mutex> g(g_mutex);
    auto it = g_lines.find(irq);
    return it == g_lines.end() ? nullptr : it->second;
}

void run_line(line *l)
{
    char name[16];
    std::snprintf(name, sizeof name, "irq/%u", l->irq);
    pthread_setname_np(pthread_self(), name);
    std::vector<action> snapshot;
    u64 seen = ~u64{0};
    std::unique_lock<std::mutex> lk(l->m);
    for (;;) {
        if (!l->stop && !l->deliverable()) {
            l->sleeping.store(true, std::memory_order_seq_cst);
            l->cv.wait(lk, [l] { return l->stop || l->deliverable(); });
            l->sleeping.store(false, std::memory_order_relaxed);
        }
        if (l->stop)
            break;
        l->edge_pending.store(false, std::memory_order_seq_cst);
        l->running = true;
        if (seen != l->actions_gen) {
            snapshot = l->actions;
            seen = l->actions_gen;
        }
        lk.unlock();
        int handled = IRQ_NONE;
        {
            vmk::irq_context ctx;
            for (const action &a : snapshot)
                handled |= a.handler(static_cast<int>(l->irq), a.dev_id);
        }
        lk.lock();
        l->running = false;
        ++l->count;
        if (!(handled & IRQ_HANDLED)) {
            ++l->unhandled;
            if (!l->level_sources.empty())
                l->level_blocked = true;
        }
        l->cv.notify_all();
    }
}

void start_thread(line *l)
{
    l->stop = false;
    l->thread = std::thread(run_line, l);
    l->thread_id = l->thread.get_id();
}

}  // namespace

extern "C" int request_irq(unsigned int irq, irq_handler_t handler, unsigned long flags,
                           const char *name, void *dev_id)
{
    if (!handler)
        return -EINVAL;
    if ((flags & IRQF_SHARED) && !dev_id)
        return -EINVAL;
    std::shared_ptr<line> l = find_line(irq);
    if (!l)
        return -EINVAL;
    std::unique_lock<std::mutex> lk(l->m);
    if (std::this_thread::get_id() == l->thread_id)
        return -EINVAL;
    for (const action &a : l->actions) {
        if (!(a.flags & IRQF_SHARED) || !(flags & IRQF_SHARED))
            return -EBUSY;
        if (a.dev_id == dev_id)
            return -EBUSY;
    }
    // A message raised while the line had no handler is lost.
    if (l->actions.empty())
        l->edge_pending.store(false);
    l->actions.push_back(action{handler, dev_id, flags, name ? name : ""});
    ++l->actions_gen;
    l->has_actions.store(true);
    if (!l->thread.joinable())
        start_thread(l.get());
    l->cv.notify_all();
    return 0;
}

extern "C" void free_irq(unsigned int irq, void *dev_id)
{
    std::shared_ptr<line> l = find_line(irq);
    if (!l)
        return;
    std::unique_lock<std::mutex> lk(l->m);
    if (std::this_thread::get_id() == l->thread_id) {
        std::fprintf(stderr, "vmk: free_irq(%u) from its own handler ignored\n", irq);
        return;
    }
    bool found = false;
    for (auto it = l->actions.begin(); it != l->actions.end(); ++it) {
        if (it->dev_id == dev_id) {
            l->actions.erase(it);
            ++l->actions_gen;
            l->has_actions.store(!l->actions.empty());
            found = true;
            break;
        }
    }
    if (!found) {
        std::fprintf(stderr, "vmk: free_irq(%u): no handler with cookie %p\n", irq, dev_id);
        return;
    }
    // A run that began before the removal may still call the handler.
    l->cv.wait(lk, [&] { return !l->running; });
    if (l->actions.empty() && l->thread.joinable()) {
        l->stop = true;
        l->cv.notify_all();
        std::thread t = std::move(l->thread);
        l->thread_id = std::thread::id();
        lk.unlock();
        t.join();
    }
}

extern "C" void synchronize_irq(unsigned int irq)
{
    std::shared_ptr<line> l = find_line(irq);
    if (!l)
        return;
    std::unique_lock<std::mutex> lk(l->m);
    if (std::this_thread::get_id() == l->thread_id)
        return;
    l->cv.wait(lk, [&] { return !l->running; });
}

extern "C" void disable_irq_nosync(unsigned int irq)
{
    std::shared_ptr<line> l = find_line(irq);
    if (!l)
        return;
    std::lock_guard<std::mutex> lk(l->m);
    ++l->masked;
}

extern "C" void disable_irq(unsigned int irq)
{
    disable_irq_nosync(irq);
    synchronize_irq(irq);
}

extern "C" void enable_irq(unsigned int irq)
{
    std::shared_ptr<line> l = find_line(irq);
    if (!l)
        return;
    std::lock_guard<std::mutex> lk(l->m);
    if (l->masked > 0)
        --l->masked;
    l->cv.notify_all();
}

namespace vmk {

namespace {

unsigned alloc_from(unsigned &next, unsigned first, unsigned limit)
{
    std::lock_guard<std::mutex> g(g_mutex);
    for (unsigned n = 0; n < limit - first; ++n) {
        unsigned irq = next;
        next = next + 1 >= limit ? first : next + 1;
        if (!g_lines.count(irq)) {
            auto l = std::make_shared<line>();
            l->irq = irq;
            l->refs = 1;
            g_lines[irq] = l;
            return irq;
        }
    }
    return 0;
}

}  // namespace

unsigned int irq_alloc_line() { return alloc_from(g_next_line, kFirstLine, kFirstVector); }

unsigned int irq_alloc_vector() { return alloc_from(g_next_vector, kFirstVector, kMaxIrq); }

bool irq_reserve(unsigned int irq)
{
    if (irq == 0 || irq >= kMaxIrq)
        return false;
    std::lock_guard<std::mutex> g(g_mutex);
    auto &slot = g_lines[irq];
    if (!slot) {
        slot = std::make_shared<line>();
        slot->irq = irq;
    }
    ++slot->refs;
    return true;
}

void irq_release(unsigned int irq)
{
    std::lock_guard<std::mutex> g(g_mutex);
    auto it = g_lines.find(irq);
    if (it == g_lines.end())
        return;
    std::shared_ptr<line> l = it->second;
    if (--l->refs > 0)
        return;
    std::lock_guard<std::mutex> lk(l->m);
    if (!l->actions.empty()) {
        std::fprintf(stderr, "vmk: interrupt %u released with %zu handler(s) installed\n", irq,
                     l->actions.size());
        l->refs = 1;
        return;
    }
    g_lines.erase(it);
}

// A message only marks the line; the line's thread is woken (after the
// lock is let go, the line kept alive by the reference held here) only
// when it sleeps: while it runs, its next look finds the mark.
void irq_raise(unsigned int irq)
{
    std::shared_ptr<line> l = find_line(irq);
    if (!l)
        return;
    // A message with no handler installed is lost, as on hardware.
    if (!l->has_actions.load(std::memory_order_acquire))
        return;
    l->edge_pending.store(true, std::memory_order_seq_cst);
    if (!l->sleeping.load(std::memory_order_seq_cst))
        return;
    {
        // The thread holds the lock from its flag to its wait: once this
        // lock is had, it waits.
        std::lock_guard<std::mutex> lk(l->m);
    }
    l->cv.notify_all();
}

void irq_set_level(unsigned int irq, const void *source, bool asserted)
{
    std::shared_ptr<line> l = find_line(irq);
    if (!l)
        return;
    {
        std::lock_guard<std::mutex> lk(l->m);
        if (asserted) {
            l->level_sources.insert(source);
            l->level_blocked = false;
        } else {
            l->level_sources.erase(source);
        }
    }
    l->cv.notify_all();
}

void irq_drain()
{
    for (;;) {
        std::vector<std::shared_ptr<line>> lines;
        {
            std::lock_guard<std::mutex> g(g_mutex);
            for (auto &kv : g_lines)
                lines.push_back(kv.second);
        }
        bool waited = false;
        for (auto &l : lines) {
            std::unique_lock<std::mutex> lk(l->m);
            if (std::this_thread::get_id() == l->thread_id)
                continue;
            if (!l->idle()) {
                waited = true;
                l->cv.wait(lk, [&] { return l->idle() || l->stop; });
            }
        }
        if (!waited)
            return;
    }
}

u64 irq_count(unsigned int irq)
{
    std::shared_ptr<line> l = find_line(irq);
    if (!l)
        return 0;
    std::lock_guard<std::mutex> lk(l->m);
    return l->count;
}

u64 irq_unhandled_count(unsigned int irq)
{
    std::shared_ptr<line> l = find_line(irq);
    if (!l)
        return 0;
    std::lock_guard<std::mutex> lk(l->m);
    return l->unhandled;
}

}  // namespace vmk
