// Host tasks, the sleep/wake core and kernel threads.
#include <vmk/clock.h>
#include <vmk/kthread.h>
#include <vmk/sync.h>
#include <vmk/timer.h>

#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace vmk::detail {
// Runs kernel tasks on host threads: a sleeping task waits on its own condition variable until a
// waker puts its state back to TASK_RUNNING. A caller sets a sleeping state, tests its condition,
// then calls schedule or a timed variant; a wake-up in between is not lost, because the state is
// already running again when the sleep begins. Kernel threads are detached host threads held back
// until their first wake-up and listed in g_live until their function has returned. A task's mu
// guards its sleep and is taken before g_sleep_mu; g_kt_mu guards lifetimes and is released before
// a task is woken.
void check_sleep_allowed();
}

struct task_struct {
    std::mutex mu;
    std::condition_variable cv;
    // Atomic so the owner can set it without mu. The decision to block or to wake is still taken
    // under mu, so the two cannot miss each other.
    std::atomic<long> state{TASK_RUNNING};
    int sleep_kind = 0;  // 0 not counted, 1 untimed sleep, 2 timed sleep (under mu)
    char name[VMK_TASK_COMM_LEN] = {};
    bool kthread = false;
    bool started = false;
    std::atomic<bool> should_stop{false};
    bool exited = false;  // under g_kt_mu
    int result = 0;
    int (*fn)(void*) = nullptr;
    void* data = nullptr;
    // Load address of the shared object that holds fn, or null if dladdr could not tell.
    // kthread_wait_module compares it.
    const void* module_base = nullptr;
    // One reference belongs to the running thread, and each kthread_stop in progress adds one.
    // Host tasks leave it at 0 because their thread's holder owns them.
    int refs = 0;  // under g_kt_mu
};

namespace {

enum { SLEEP_NONE = 0, SLEEP_UNTIMED = 1, SLEEP_TIMED = 2 };

// Sleeper counts, for tests that wait for threads to block.
std::mutex g_sleep_mu;
std::condition_variable g_sleep_cv;
unsigned g_sleepers = 0;
// Timed sleepers are counted in g_sleepers as well: one untimed and one timed sleeper give 2 there
// and 1 here.
unsigned g_timed_sleepers = 0;

// Called with the task's mu held. A delta of -1 wraps in unsigned arithmetic, which comes out as a
// plain decrement. Each change notifies, so wait_count tests its threshold again.
void count_sleep(int kind, int delta) {
    std::lock_guard<std::mutex> g(g_sleep_mu);
    g_sleepers += delta;
    if (kind == SLEEP_TIMED) g_timed_sleepers += delta;
    g_sleep_cv.notify_all();
}

// Kernel threads alive (created and not yet ended).
std::mutex g_kt_mu;
std::condition_variable g_kt_cv;
std::set<task_struct*>* g_live = new std::set<task_struct*>;  // never freed: used at exit
int g_fail_err = 0;
// With g_fail_count at 0 creation is normal and g_fail_skip is not used up.
unsigned g_fail_count = 0;
unsigned g_fail_skip = 0;
std::atomic<void (*)(const char*)> g_create_hook{nullptr};

// Task of a host thread that is not a kernel thread, freed at thread exit.
struct host_task_holder {
    std::unique_ptr<task_struct> task;
};
thread_local host_task_holder tl_host_task;
// Points at the host task owned by tl_host_task or, in a kernel thread, at the task given to
// kthread_body.
thread_local task_struct* tl_current = nullptr;

void put_task(task_struct* t) {
    // g_kt_mu held by caller
    if (--t->refs == 0) delete t;
}

// Blocks the current task until a waker sets TASK_RUNNING. State test, count and wait share one
// hold of mu, so a waker acts either before the test, and the task does not block, or once it is
// waiting.
void sleep_current(int kind) {
    task_struct* t = get_current();
    std::unique_lock<std::mutex> lk(t->mu);
    // Already running means that no sleep was asked for or that the wake-up came first. Give up
    // the processor once and return, uncounted.
    if (t->state.load() == TASK_RUNNING) {
        lk.unlock();
        sched_yield();
        return;
    }
    // Reached only when the task is really going to block, so a schedule() that just yields is not
    // checked.
    vmk::detail::check_sleep_allowed();
    t->sleep_kind = kind;
    // The waker takes this count back, not the sleeper, so the numbers drop at the wake-up and not
    // when the host gets round to running the thread.
    if (kind != SLEEP_NONE) count_sleep(kind, 1);
    while (t->state.load() != TASK_RUNNING) t->cv.wait(lk);
}

void process_timeout(unsigned long data) { wake_up_process(reinterpret_cast<task_struct*>(data)); }

// Host thread entry. Waits for the first wake-up, runs fn, then publishes the result and drops the
// thread's reference under one hold of g_kt_mu.
void kthread_body(task_struct* t) {
    tl_current = t;
    // Linux limits a thread name to 16 bytes with its terminator and refuses longer ones, so at
    // most 15 characters are copied and the last byte stays zero.
    char short_name[16] = {};
    std::memcpy(short_name, t->name, sizeof short_name - 1);
    pthread_setname_np(pthread_self(), short_name);
    // Not started until the first wake-up.
    {
        // This wait leaves sleep_kind at 0, so a thread not yet started does not show up as a
        // sleeper.
        std::unique_lock<std::mutex> lk(t->mu);
        while (t->state.load() != TASK_RUNNING) t->cv.wait(lk);
    }
    int r = t->fn(t->data);
    std::lock_guard<std::mutex> g(g_kt_mu);
    // The result must be in place before exited is seen, as kthread_stop reads it once exited is
    // true.
    t->result = r;
    t->exited = true;
    g_live->erase(t);
    g_kt_cv.notify_all();
    // Cleared before put_task, which may free t when no kthread_stop holds a reference.
    tl_current = nullptr;
    put_task(t);
}

// counter must be one of the sleeper counts, since the test reads it under g_sleep_mu. Returns
// false if it has not reached n within real_ms of host time.
bool wait_count(unsigned n, unsigned real_ms, const unsigned& counter) {
    std::unique_lock<std::mutex> lk(g_sleep_mu);
    return g_sleep_cv.wait_for(lk, std::chrono::milliseconds(real_ms),
                               [&] { return counter >= n; });
}

}  // namespace

extern "C" {

// A thread that is not a kernel thread gets its task on first use, so any host thread can sleep
// and be woken.
struct task_struct* get_current(void) {
    if (!tl_current) {
        tl_host_task.task = std::make_unique<task_struct>();
        std::snprintf(tl_host_task.task->name, sizeof tl_host_task.task->name, "host");
        tl_current = tl_host_task.task.get();
    }
    return tl_current;
}

void set_current_state(long state) {
    get_current()->state.store(state);
    // Orders the state store before the caller's later test of its condition and pairs with the
    // fence in wake_up_state: either the sleeper sees the condition or the waker sees the sleeping
    // state.
    std::atomic_thread_fence(std::memory_order_seq_cst);
}
void __set_current_state(long state) { get_current()->state.store(state); }

void schedule(void) { sleep_current(SLEEP_UNTIMED); }

// Sleeps until woken or until ticks have passed and returns the ticks left. The caller must have
// set a sleeping state first, otherwise it only yields.
long schedule_timeout(long ticks) {
    if (ticks == MAX_SCHEDULE_TIMEOUT) {
        schedule();
        return MAX_SCHEDULE_TIMEOUT;
    }
    if (ticks <= 0) {
        // No sleep follows, so a sleeping state set earlier is undone here and cannot affect a
        // later schedule().
        __set_current_state(TASK_RUNNING);
        return 0;
    }
    unsigned long expire = vmk_GetJiffies() + static_cast<unsigned long>(ticks);
    timer_list t;
    setup_timer(&t, process_timeout, reinterpret_cast<unsigned long>(get_current()));
    __mod_timer(&t, expire);
    sleep_current(SLEEP_TIMED);
    // The timer lives on this stack frame, so it must be gone, with its handler finished, before
    // the function returns.
    del_timer_sync(&t);
    // The signed difference stays right when jiffies wrap. With 100 ticks asked and a wake-up
    // after 30 it gives 70; waking 2 ticks late gives -2, returned as 0.
    long left = static_cast<long>(expire - vmk_GetJiffies());
    return left < 0 ? 0 : left;
}
long schedule_timeout_interruptible(long ticks) {
    set_current_state(TASK_INTERRUPTIBLE);
    return schedule_timeout(ticks);
}
long schedule_timeout_uninterruptible(long ticks) {
    set_current_state(TASK_UNINTERRUPTIBLE);
    return schedule_timeout(ticks);
}

// state is a mask of the sleeping states to wake. Returns 1 only if this call made the task
// runnable, so a second wake-up in a row returns 0.
int wake_up_state(struct task_struct* t, unsigned state) {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    std::lock_guard<std::mutex> g(t->mu);
    long s = t->state.load();
    if (s == TASK_RUNNING || !(static_cast<unsigned long>(s) & state)) return 0;
    t->state.store(TASK_RUNNING);
    if (t->sleep_kind != SLEEP_NONE) {
        count_sleep(t->sleep_kind, -1);
        t->sleep_kind = SLEEP_NONE;
    }
    t->cv.notify_all();
    return 1;
}
int wake_up_process(struct task_struct* t) { return wake_up_state(t, TASK_NORMAL); }

int _cond_resched(void) {
    sched_yield();
    return 0;
}
void yield(void) { sched_yield(); }
// No signals exist here, so an interruptible sleep ends only by a wake-up or its timer.
int signal_pending(struct task_struct*) { return 0; }

// Returns a task that does not run fn until it is woken, or an error code cast to a pointer.
struct task_struct* vmklnx_kthread_create(int, int (*fn)(void*), void* data, const char* name) {
    // Runs before the injected failure is looked at, so the hook sees failing attempts too, and
    // without g_kt_mu held.
    if (void (*hook)(const char*) = g_create_hook.load()) hook(name ? name : "");
    auto* t = new task_struct;
    std::snprintf(t->name, sizeof t->name, "%s", name ? name : "");
    t->kthread = true;
    t->fn = fn;
    t->data = data;
    t->state.store(TASK_UNINTERRUPTIBLE);
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(fn), &info) != 0) t->module_base = info.dli_fbase;
    {
        std::lock_guard<std::mutex> g(g_kt_mu);
        // Skips are used up before failures. With skip 1 and count 2 the first create succeeds,
        // the next two fail and the fourth succeeds.
        if (g_fail_count > 0 && g_fail_skip > 0) {
            --g_fail_skip;
        } else if (g_fail_count > 0) {
            --g_fail_count;
            int err = g_fail_err;
            delete t;
            return reinterpret_cast<task_struct*>(static_cast<intptr_t>(err));
        }
        // Listed before the host thread starts, so kthread_count includes it at once and the
        // thread finds itself there to erase.
        t->refs = 1;
        g_live->insert(t);
    }
    try {
        std::thread(kthread_body, t).detach();
    } catch (...) {
        // std::thread throws if the host cannot start a thread. Nothing runs on t then, so it is
        // deleted directly.
        std::lock_guard<std::mutex> g(g_kt_mu);
        g_live->erase(t);
        delete t;
        return reinterpret_cast<task_struct*>(static_cast<intptr_t>(-ENOMEM));
    }
    return t;
}

struct task_struct* kthread_run(int (*fn)(void*), void* data, const char* name) {
    task_struct* t = vmklnx_kthread_create(0, fn, data, name);
    if (!vmk::is_err_ptr(t)) wake_up_process(t);
    return t;
}

// Asks the thread to stop, waits for it to end and returns the result of fn. A thread never woken
// before is started by this call and runs fn with the stop flag already set.
int kthread_stop(struct task_struct* t) {
    std::unique_lock<std::mutex> lk(g_kt_mu);
    // The pointer is only looked up, not followed, so a thread that has already ended gives
    // -EINTR.
    if (!g_live->count(t)) return -EINTR;
    // Keeps t alive past the thread's own put_task, so exited and result can still be read.
    ++t->refs;
    // Set before the wake-up, so the woken thread finds it in kthread_should_stop.
    t->should_stop.store(true);
    lk.unlock();
    wake_up_process(t);
    lk.lock();
    g_kt_cv.wait(lk, [&] { return t->exited; });
    int r = t->result;
    put_task(t);
    return r;
}

int kthread_should_stop(void) { return get_current()->should_stop.load() ? 1 : 0; }

const char* vmk_task_name(struct task_struct* t) { return t ? t->name : ""; }

}  // extern "C"

namespace vmk {

// The set is ordered by task address, so the names are not in order of creation.
std::vector<std::string> kthread_names() {
    std::lock_guard<std::mutex> g(g_kt_mu);
    std::vector<std::string> out;
    for (task_struct* t : *g_live) out.emplace_back(t->name);
    return out;
}

size_t kthread_count() {
    std::lock_guard<std::mutex> g(g_kt_mu);
    return g_live->size();
}

void kthread_set_create_hook(void (*hook)(const char* name)) { g_create_hook.store(hook); }

void kthread_fail_next_create(int err, unsigned n, unsigned skip) {
    std::lock_guard<std::mutex> g(g_kt_mu);
    g_fail_err = err;
    g_fail_count = n;
    g_fail_skip = skip;
}

// Waits until no live thread has its fn in the module that contains module_addr. A null address,
// or one dladdr cannot place, leaves base null and waits for all kernel threads.
bool kthread_wait_module(const void* module_addr, unsigned real_ms) {
    const void* base = nullptr;
    Dl_info info;
    if (module_addr && dladdr(module_addr, &info) != 0) base = info.dli_fbase;
    std::unique_lock<std::mutex> lk(g_kt_mu);
    return g_kt_cv.wait_for(lk, std::chrono::milliseconds(real_ms), [&] {
        for (task_struct* t : *g_live)
            if (!base || t->module_base == base) return false;
        return true;
    });
}

bool kthread_wait_all(unsigned real_ms) { return kthread_wait_module(nullptr, real_ms); }

unsigned timed_sleepers() {
    std::lock_guard<std::mutex> g(g_sleep_mu);
    return g_timed_sleepers;
}
unsigned sleepers() {
    std::lock_guard<std::mutex> g(g_sleep_mu);
    return g_sleepers;
}
bool wait_for_timed_sleepers(unsigned n, unsigned real_ms) {
    return wait_count(n, real_ms, g_timed_sleepers);
}
bool wait_for_sleepers(unsigned n, unsigned real_ms) { return wait_count(n, real_ms, g_sleepers); }

}  // namespace vmk
