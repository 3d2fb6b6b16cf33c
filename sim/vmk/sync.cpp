// Host synchronisation: virtual interrupt flag and context marks, lock slow
// paths and host spin locks, wait queues, counting semaphores.
#include <vmk/kthread.h>
#include <vmk/sync.h>

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>

namespace {

thread_local unsigned long tl_flags = VMK_EFLAGS_IF;
thread_local int tl_hardirq = 0;
thread_local int tl_softirq = 0;
thread_local unsigned long tl_irq_entry_flags = 0;
std::atomic<unsigned long> g_atomic_sleeps{0};

inline int32_t load(volatile int32_t* w) { return __atomic_load_n(w, __ATOMIC_ACQUIRE); }

// A contended lock word: spin briefly (the holder most likely runs and lets
// go within microseconds), then sleep in short timed waits on the word, so
// that a holder that was preempted costs no core per waiter. The releases
// are plain stores that wake nobody, hence the timed waits (20 us, growing
// to 200 us while the holder stays away); a change of the word before the
// wait starts returns at once.
constexpr unsigned kSpinsBeforeSleep = 200;
constexpr long kFirstSleepNs = 20000, kLongestSleepNs = 200000;

inline void relax_or_sleep(volatile int32_t* word, int32_t seen, unsigned& spins) {
    if (++spins < kSpinsBeforeSleep) {
        __builtin_ia32_pause();
        return;
    }
    unsigned k = std::min(spins - kSpinsBeforeSleep, 4u);
    timespec ts{0, std::min(kFirstSleepNs << k, kLongestSleepNs)};
    syscall(SYS_futex, const_cast<int32_t*>(word), FUTEX_WAIT_PRIVATE, seen, &ts, nullptr, 0);
}

// The wait queue's own lock: a test-and-set word, held only for list walks.
void wq_lock(wait_queue_head_t* q) {
    unsigned spins = 0;
    while (__atomic_exchange_n(&q->lock, 1, __ATOMIC_ACQUIRE) != 0) {
        int32_t v;
        while ((v = load(&q->lock)) != 0) relax_or_sleep(&q->lock, v, spins);
    }
}
void wq_unlock(wait_queue_head_t* q) { __atomic_store_n(&q->lock, 0, __ATOMIC_RELEASE); }

void wake_locked(wait_queue_head_t* q, unsigned mode, int nr_exclusive, void* key) {
    list_head* pos = q->task_list.next;
    while (pos != &q->task_list) {
        list_head* next = pos->next;
        auto* e = reinterpret_cast<wait_queue_entry_t*>(reinterpret_cast<char*>(pos) -
                                                        offsetof(wait_queue_entry_t, entry));
        unsigned flags = e->flags;
        if (e->func(e, mode, 0, key) && (flags & WQ_FLAG_EXCLUSIVE) && !--nr_exclusive) break;
        pos = next;
    }
}

}  // namespace

extern "C" {

int vmk_atomic_fence_flag = 0;

unsigned long arch_local_irq_save(void) {
    unsigned long f = tl_flags;
    tl_flags &= ~VMK_EFLAGS_IF;
    return f;
}
void arch_local_irq_restore(unsigned long flags) {
    tl_flags = (tl_flags & ~VMK_EFLAGS_IF) | (flags & VMK_EFLAGS_IF);
}
unsigned long arch_local_save_flags(void) { return tl_flags; }
void arch_local_irq_disable(void) { tl_flags &= ~VMK_EFLAGS_IF; }
void arch_local_irq_enable(void) { tl_flags |= VMK_EFLAGS_IF; }
int irqs_disabled(void) { return (tl_flags & VMK_EFLAGS_IF) ? 0 : 1; }

int in_irq(void) { return tl_hardirq > 0; }
int in_softirq(void) { return tl_softirq > 0; }
int in_interrupt(void) { return tl_hardirq > 0 || tl_softirq > 0; }

int smp_processor_id(void) {
    int c = sched_getcpu();
    return c < 0 ? 0 : c;
}

void vmklnx_spin_lock_contended(volatile int32_t* word) {
    unsigned spins = 0;
    for (;;) {
        int32_t v;
        while ((v = load(word)) <= 0) relax_or_sleep(word, v, spins);
        if (__atomic_sub_fetch(word, 1, __ATOMIC_ACQUIRE) >= 0) return;
    }
}

void vmklnx_read_lock_contended(volatile int32_t* word) {
    unsigned spins = 0;
    for (;;) {
        __atomic_add_fetch(word, 1, __ATOMIC_RELAXED);
        int32_t v;
        while ((v = load(word)) < 1) relax_or_sleep(word, v, spins);
        if (__atomic_sub_fetch(word, 1, __ATOMIC_ACQUIRE) >= 0) return;
    }
}

void vmklnx_write_lock_contended(volatile int32_t* word) {
    unsigned spins = 0;
    for (;;) {
        __atomic_add_fetch(word, VMK_RW_LOCK_BIAS, __ATOMIC_RELAXED);
        int32_t v;
        while ((v = load(word)) != VMK_RW_LOCK_BIAS) relax_or_sleep(word, v, spins);
        if (__atomic_fetch_sub(word, VMK_RW_LOCK_BIAS, __ATOMIC_ACQUIRE) == VMK_RW_LOCK_BIAS)
            return;
    }
}

// ------------------------------------------------------------ host spin locks
void spin_lock_init(spinlock_t* l) { l->slock = 1; }
void _spin_lock(spinlock_t* l) {
    if (__atomic_sub_fetch(&l->slock, 1, __ATOMIC_ACQUIRE) < 0) vmklnx_spin_lock_contended(&l->slock);
}
void _spin_unlock(spinlock_t* l) { __atomic_store_n(&l->slock, 1, __ATOMIC_RELEASE); }
int _spin_trylock(spinlock_t* l) {
    return __atomic_exchange_n(&l->slock, 0, __ATOMIC_ACQUIRE) > 0 ? 1 : 0;
}
unsigned long _spin_lock_irqsave(spinlock_t* l) {
    unsigned long f = arch_local_irq_save();
    _spin_lock(l);
    return f;
}
void _spin_unlock_irqrestore(spinlock_t* l, unsigned long flags) {
    _spin_unlock(l);
    arch_local_irq_restore(flags);
}
void _spin_lock_irq(spinlock_t* l) {
    arch_local_irq_disable();
    _spin_lock(l);
}
void _spin_unlock_irq(spinlock_t* l) {
    _spin_unlock(l);
    arch_local_irq_enable();
}
int spin_is_locked(spinlock_t* l) { return load(&l->slock) <= 0; }

void rwlock_init(rwlock_t* l) { l->lock = VMK_RW_LOCK_BIAS; }
void _read_lock(rwlock_t* l) {
    if (__atomic_sub_fetch(&l->lock, 1, __ATOMIC_ACQUIRE) < 0) vmklnx_read_lock_contended(&l->lock);
}
void _read_unlock(rwlock_t* l) { __atomic_add_fetch(&l->lock, 1, __ATOMIC_RELEASE); }
void _write_lock(rwlock_t* l) {
    if (__atomic_fetch_sub(&l->lock, VMK_RW_LOCK_BIAS, __ATOMIC_ACQUIRE) != VMK_RW_LOCK_BIAS)
        vmklnx_write_lock_contended(&l->lock);
}
void _write_unlock(rwlock_t* l) { __atomic_add_fetch(&l->lock, VMK_RW_LOCK_BIAS, __ATOMIC_RELEASE); }
unsigned long _read_lock_irqsave(rwlock_t* l) {
    unsigned long f = arch_local_irq_save();
    _read_lock(l);
    return f;
}
void _read_unlock_irqrestore(rwlock_t* l, unsigned long flags) {
    _read_unlock(l);
    arch_local_irq_restore(flags);
}
unsigned long _write_lock_irqsave(rwlock_t* l) {
    unsigned long f = arch_local_irq_save();
    _write_lock(l);
    return f;
}
void _write_unlock_irqrestore(rwlock_t* l, unsigned long flags) {
    _write_unlock(l);
    arch_local_irq_restore(flags);
}

// ------------------------------------------------------------ wait queues
void __init_waitqueue_head(wait_queue_head_t* q, const char* name) {
    q->lock = 0;
    q->name = name;
    INIT_LIST_HEAD(&q->task_list);
}
void init_waitqueue_head(wait_queue_head_t* q) { __init_waitqueue_head(q, nullptr); }

void init_wait_entry(wait_queue_entry_t* e, unsigned flags) {
    e->flags = flags;
    e->task = get_current();
    e->func = autoremove_wake_function;
    INIT_LIST_HEAD(&e->entry);
}

void add_wait_queue(wait_queue_head_t* q, wait_queue_entry_t* e) {
    e->flags &= ~WQ_FLAG_EXCLUSIVE;
    wq_lock(q);
    list_add(&e->entry, &q->task_list);
    wq_unlock(q);
}
void add_wait_queue_exclusive(wait_queue_head_t* q, wait_queue_entry_t* e) {
    e->flags |= WQ_FLAG_EXCLUSIVE;
    wq_lock(q);
    list_add_tail(&e->entry, &q->task_list);
    wq_unlock(q);
}
void remove_wait_queue(wait_queue_head_t* q, wait_queue_entry_t* e) {
    wq_lock(q);
    list_del_init(&e->entry);
    wq_unlock(q);
}

void prepare_to_wait(wait_queue_head_t* q, wait_queue_entry_t* e, int state) {
    e->flags &= ~WQ_FLAG_EXCLUSIVE;
    wq_lock(q);
    if (list_empty(&e->entry)) list_add(&e->entry, &q->task_list);
    set_current_state(state);
    wq_unlock(q);
}
void prepare_to_wait_exclusive(wait_queue_head_t* q, wait_queue_entry_t* e, int state) {
    e->flags |= WQ_FLAG_EXCLUSIVE;
    wq_lock(q);
    if (list_empty(&e->entry)) list_add_tail(&e->entry, &q->task_list);
    set_current_state(state);
    wq_unlock(q);
}
void finish_wait(wait_queue_head_t* q, wait_queue_entry_t* e) {
    __set_current_state(TASK_RUNNING);
    wq_lock(q);
    if (!list_empty(&e->entry)) list_del_init(&e->entry);
    wq_unlock(q);
}

int default_wake_function(wait_queue_entry_t* e, unsigned mode, int, void*) {
    return wake_up_state(e->task, mode);
}
int autoremove_wake_function(wait_queue_entry_t* e, unsigned mode, int flags, void* key) {
    int ret = default_wake_function(e, mode, flags, key);
    if (ret) list_del_init(&e->entry);
    return ret;
}

void __wake_up(wait_queue_head_t* q, unsigned mode, int nr_exclusive, void* key) {
    wq_lock(q);
    wake_locked(q, mode, nr_exclusive, key);
    wq_unlock(q);
}
int waitqueue_active(wait_queue_head_t* q) {
    return __atomic_load_n(&q->task_list.next, __ATOMIC_ACQUIRE) != &q->task_list;
}

// ------------------------------------------------------------ semaphores
// The slow paths follow the classic sleepers scheme: the wait queue's lock
// serialises them, and a sleeper adds the count of the other sleepers back
// before testing whether it may take the semaphore.
void sema_init(struct semaphore* s, int val) {
    s->count = val;
    s->sleepers = 0;
    __init_waitqueue_head(&s->wait, "semaphore");
}

static int add_negative(int32_t v, volatile int32_t* p) {
    return __atomic_add_fetch(p, v, __ATOMIC_ACQ_REL) < 0;
}

static void down_slow(struct semaphore* s, long state) {
    wait_queue_entry_t wait;
    wait.flags = WQ_FLAG_EXCLUSIVE;
    wait.task = get_current();
    wait.func = default_wake_function;
    INIT_LIST_HEAD(&wait.entry);

    set_current_state(state);
    wq_lock(&s->wait);
    list_add_tail(&wait.entry, &s->wait.task_list);
    s->sleepers++;
    for (;;) {
        int sleepers = static_cast<int>(s->sleepers);
        if (!add_negative(sleepers - 1, &s->count)) {
            s->sleepers = 0;
            break;
        }
        s->sleepers = 1;
        wq_unlock(&s->wait);
        schedule();
        wq_lock(&s->wait);
        set_current_state(state);
    }
    list_del_init(&wait.entry);
    wake_locked(&s->wait, TASK_NORMAL, 1, nullptr);
    wq_unlock(&s->wait);
    __set_current_state(TASK_RUNNING);
}

void __down_failed(struct semaphore* s) { down_slow(s, TASK_UNINTERRUPTIBLE); }
int __down_failed_interruptible(struct semaphore* s) {
    down_slow(s, TASK_INTERRUPTIBLE);
    return 0;
}
int __down_failed_trylock(struct semaphore* s) {
    wq_lock(&s->wait);
    int sleepers = static_cast<int>(s->sleepers) + 1;
    s->sleepers = 0;
    if (!add_negative(sleepers, &s->count)) wake_locked(&s->wait, TASK_NORMAL, 1, nullptr);
    wq_unlock(&s->wait);
    return 1;
}
void __up_wakeup(struct semaphore* s) { __wake_up(&s->wait, TASK_NORMAL, 1, nullptr); }

void down(struct semaphore* s) {
    if (__atomic_sub_fetch(&s->count, 1, __ATOMIC_ACQUIRE) < 0) __down_failed(s);
}
int down_interruptible(struct semaphore* s) {
    if (__atomic_sub_fetch(&s->count, 1, __ATOMIC_ACQUIRE) < 0)
        return __down_failed_interruptible(s);
    return 0;
}
int down_trylock(struct semaphore* s) {
    if (__atomic_sub_fetch(&s->count, 1, __ATOMIC_ACQUIRE) < 0) return __down_failed_trylock(s);
    return 0;
}
void up(struct semaphore* s) {
    if (__atomic_add_fetch(&s->count, 1, __ATOMIC_RELEASE) <= 0) __up_wakeup(s);
}

}  // extern "C"

namespace vmk {

void irq_enter() {
    if (tl_hardirq++ == 0) tl_irq_entry_flags = arch_local_irq_save();
}
void irq_exit() {
    if (tl_hardirq > 0 && --tl_hardirq == 0) arch_local_irq_restore(tl_irq_entry_flags);
}
void softirq_enter() { ++tl_softirq; }
void softirq_exit() {
    if (tl_softirq > 0) --tl_softirq;
}

unsigned long atomic_sleep_count() { return g_atomic_sleeps.load(); }

namespace detail {
// Called by schedule() before a task goes to sleep.
void check_sleep_allowed() {
    if (tl_hardirq > 0 || tl_softirq > 0 || !(tl_flags & VMK_EFLAGS_IF)) {
        g_atomic_sleeps.fetch_add(1);
        std::fprintf(stderr, "vmk: BUG: scheduling while atomic (%s%s%s)\n",
                     tl_hardirq ? "in irq " : "", tl_softirq ? "in softirq " : "",
                     (tl_flags & VMK_EFLAGS_IF) ? "" : "irqs disabled");
    }
}
}  // namespace detail

}  // namespace vmk
