// Locks, condition variables, atomics and bit operations over the host's
// interrupt flag, lock slow paths, semaphores and wait queues.
#include "kzmt_lock.h"

#include <vmk/kthread.h>

#include "kzmt_time.h"

namespace {

inline void fence_if_asked() {
    if (vmk_atomic_fence_flag) __builtin_ia32_lfence();
}

inline void take(zamtrel_spinlock *lock) {
    if (__atomic_sub_fetch(&lock->lock, 1, __ATOMIC_ACQUIRE) < 0)
        vmklnx_spin_lock_contended(&lock->lock);
    fence_if_asked();
}

inline void mark_owner(zamtrel_spinlock *lock, void *caller) {
    lock->owner = kzmt_current_cpu();
    lock->caller = reinterpret_cast<u64>(caller);
}

// Saves the interrupt flag, disables interrupts and takes the lock for caller.
inline void take_irqsave(zamtrel_spinlock *lock, void *caller) {
    unsigned long flags = arch_local_irq_save();
    take(lock);
    mark_owner(lock, caller);
    lock->irq_flags = flags;
    lock->irqsave_flags = flags;
}

inline void release(zamtrel_spinlock *lock) {
    lock->owner = ZAMTREL_SPIN_OWNER_FREE;
    __atomic_store_n(&lock->lock, 1, __ATOMIC_RELEASE);
}

inline void init_semaphore(struct semaphore *sem, const char *name) {
    sem->count = 1;
    sem->sleepers = 0;
    __init_waitqueue_head(&sem->wait, name);
}

inline void sem_down(struct semaphore *sem) {
    if (__atomic_sub_fetch(&sem->count, 1, __ATOMIC_ACQUIRE) < 0) __down_failed(sem);
}

inline void sem_up(struct semaphore *sem) {
    if (__atomic_add_fetch(&sem->count, 1, __ATOMIC_RELEASE) <= 0) __up_wakeup(sem);
}

// Common body of the condition-variable waits: queue as an exclusive waiter,
// drop the lock the way it is held, sleep (ticks < 0: without limit), retake
// it the same way. Returns the ticks left.
long cv_wait(zamtrel_condvar *cv, zamtrel_spinlock *lock, long ticks, int state) {
    wait_queue_entry_t entry;
    init_wait_entry(&entry, 0);
    const int irqsaved = zamtrel_spin_is_irqsaved(lock);
    prepare_to_wait_exclusive(&cv->wq, &entry, state);
    if (irqsaved)
        zamtrel_spin_unlock_irqrestore(lock);
    else
        zamtrel_spin_unlock(lock);
    long left = 0;
    if (ticks < 0)
        schedule();
    else
        left = schedule_timeout(ticks);
    if (irqsaved)
        zamtrel_spin_lock_irqsave(lock);
    else
        zamtrel_spin_lock(lock);
    finish_wait(&cv->wq, &entry);
    return left;
}

inline long ticks_for(u64 usecs) { return static_cast<long>(zamtrel_usectohz(usecs)); }

inline volatile u32 *bit_word(s32 nr, volatile void *addr) {
    return static_cast<volatile u32 *>(addr) + (nr >> 5);
}
inline u32 bit_mask(s32 nr) { return 1u << (nr & 31); }

}  // namespace

// ------------------------------------------------------------ spin locks

void zamtrel_init_spin(zamtrel_spinlock *lock, const char *) {
    lock->lock = 1;
    lock->owner = ZAMTREL_SPIN_OWNER_FREE;
    lock->caller = 0;
    lock->irq_flags = 0;
}

void zamtrel_destroy_spin(zamtrel_spinlock *) {}

void zamtrel_spin_lock(zamtrel_spinlock *lock) {
    take(lock);
    mark_owner(lock, __builtin_return_address(0));
    lock->irqsave_flags = ZAMTREL_SPIN_NOT_IRQSAVED;
}

void zamtrel_spin_unlock(zamtrel_spinlock *lock) { release(lock); }

int zamtrel_spin_trylock(zamtrel_spinlock *lock) {
    if (__atomic_exchange_n(&lock->lock, 0, __ATOMIC_ACQUIRE) <= 0) return 0;
    mark_owner(lock, __builtin_return_address(0));
    lock->irqsave_flags = ZAMTREL_SPIN_NOT_IRQSAVED;
    return 1;
}

void zamtrel_spin_lock_irqsave(zamtrel_spinlock *lock) {
    take_irqsave(lock, __builtin_return_address(0));
}

void zamtrel_spin_lock_irqsave_nested(zamtrel_spinlock *lock, int) {
    take_irqsave(lock, __builtin_return_address(0));
}

void zamtrel_spin_unlock_irqrestore(zamtrel_spinlock *lock) {
    u64 flags = lock->irqsave_flags;
    release(lock);
    arch_local_irq_restore(flags);
}

int zamtrel_spin_trylock_irqsave(zamtrel_spinlock *lock) {
    unsigned long flags = arch_local_irq_save();
    if (__atomic_exchange_n(&lock->lock, 0, __ATOMIC_ACQUIRE) <= 0) {
        arch_local_irq_restore(flags);
        return 0;
    }
    mark_owner(lock, __builtin_return_address(0));
    lock->irqsave_flags = flags;
    return 1;
}

void zamtrel_spin_lock_irq(zamtrel_spinlock *lock) {
    unsigned long flags = arch_local_irq_save();
    take(lock);
    mark_owner(lock, __builtin_return_address(0));
    lock->irq_flags = flags;
}

void zamtrel_spin_unlock_irq(zamtrel_spinlock *lock) {
    u64 flags = lock->irq_flags;
    release(lock);
    arch_local_irq_restore(flags);
}

void zamtrel_spin_lock_irqdisabled(zamtrel_spinlock *lock) {
    take(lock);
    mark_owner(lock, __builtin_return_address(0));
}

int zamtrel_spin_is_locked(zamtrel_spinlock *lock) {
    return __atomic_load_n(&lock->lock, __ATOMIC_ACQUIRE) <= 0 ? 1 : 0;
}

int zamtrel_spin_is_irqsaved(zamtrel_spinlock *lock) {
    return lock->irqsave_flags != ZAMTREL_SPIN_NOT_IRQSAVED ? 1 : 0;
}

// ------------------------------------------------------------ read-write spin locks

void zamtrel_init_rw_spin(zamtrel_rw_spinlock *lock) {
    lock->lock = ZAMTREL_RW_LOCK_BIAS;
    lock->owner = ZAMTREL_SPIN_OWNER_FREE;
    lock->caller = 0;
    lock->irq_flags = 0;
    lock->irqsave_flags = 0;
}

void zamtrel_destroy_rw_spin(zamtrel_rw_spinlock *) {}

void zamtrel_spin_read_lock(zamtrel_rw_spinlock *lock) {
    if (__atomic_sub_fetch(&lock->lock, 1, __ATOMIC_ACQUIRE) < 0)
        vmklnx_read_lock_contended(&lock->lock);
}

void zamtrel_spin_read_unlock(zamtrel_rw_spinlock *lock) {
    __atomic_add_fetch(&lock->lock, 1, __ATOMIC_RELEASE);
}

void zamtrel_spin_write_lock(zamtrel_rw_spinlock *lock) {
    if (__atomic_fetch_sub(&lock->lock, ZAMTREL_RW_LOCK_BIAS, __ATOMIC_ACQUIRE) !=
        ZAMTREL_RW_LOCK_BIAS)
        vmklnx_write_lock_contended(&lock->lock);
}

void zamtrel_spin_write_unlock(zamtrel_rw_spinlock *lock) {
    __atomic_add_fetch(&lock->lock, ZAMTREL_RW_LOCK_BIAS, __ATOMIC_RELEASE);
}

// ------------------------------------------------------------ mutexes, rwsems

void zamtrel_mutex_init(zamtrel_mutex *mutex, const char *name) { init_semaphore(&mutex->sem, name); }
void zamtrel_mutex_destroy(zamtrel_mutex *) {}
void zamtrel_mutex_lock(zamtrel_mutex *mutex) { sem_down(&mutex->sem); }

int zamtrel_mutex_trylock(zamtrel_mutex *mutex) {
    if (__atomic_sub_fetch(&mutex->sem.count, 1, __ATOMIC_ACQUIRE) < 0)
        return __down_failed_trylock(&mutex->sem) == 0 ? 1 : 0;
    return 1;
}

void zamtrel_mutex_unlock(zamtrel_mutex *mutex) { sem_up(&mutex->sem); }

void zamtrel_rwsem_init(zamtrel_rwsem *rwsem, const char *name) { init_semaphore(&rwsem->sem, name); }
void zamtrel_rwsem_delete(zamtrel_rwsem *) {}
void zamtrel_rwsem_down_read(zamtrel_rwsem *rwsem) { sem_down(&rwsem->sem); }
void zamtrel_rwsem_down_write(zamtrel_rwsem *rwsem) { sem_down(&rwsem->sem); }
void zamtrel_rwsem_up_read(zamtrel_rwsem *rwsem) { sem_up(&rwsem->sem); }
void zamtrel_rwsem_up_write(zamtrel_rwsem *rwsem) { sem_up(&rwsem->sem); }

// ------------------------------------------------------------ shared rwsems
//
// Uncontended takes and releases are one atomic operation on the state word.
// A taker that cannot have it counts itself a sleeper (or a waiting writer)
// and sleeps on the condition variable under the lock; a release that sees
// a sleeper or a waiting writer after its own change broadcasts under the
// same lock, so a taker that has just found the state busy is queued
// before the wake-up comes. The bounded waits are a second line only.

namespace {

constexpr u64 kSharedWaitUs = 100000;

inline bool try_read(zamtrel_shared_rwsem *sem) {
    s32 s = __atomic_load_n(&sem->state, __ATOMIC_RELAXED);
    while (s >= 0 && __atomic_load_n(&sem->writers_waiting, __ATOMIC_SEQ_CST) == 0)
        if (__atomic_compare_exchange_n(&sem->state, &s, s + 1, true, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED))
            return true;
    return false;
}

inline bool try_write(zamtrel_shared_rwsem *sem) {
    s32 s = 0;
    return __atomic_compare_exchange_n(&sem->state, &s, ZAMTREL_SHARED_WRITER, false, __ATOMIC_SEQ_CST,
                                       __ATOMIC_RELAXED);
}

inline void wake_waiters(zamtrel_shared_rwsem *sem) {
    if (__atomic_load_n(&sem->sleepers, __ATOMIC_SEQ_CST) == 0 &&
        __atomic_load_n(&sem->writers_waiting, __ATOMIC_SEQ_CST) == 0)
        return;
    zamtrel_spin_lock(&sem->lock);
    zamtrel_condvar_broadcast(&sem->cv);
    zamtrel_spin_unlock(&sem->lock);
}

}  // namespace

void zamtrel_shared_rwsem_init(zamtrel_shared_rwsem *sem, const char *name) {
    sem->state = 0;
    sem->writers_waiting = 0;
    sem->sleepers = 0;
    zamtrel_init_spin(&sem->lock, name);
    zamtrel_condvar_init(&sem->cv, name);
}

void zamtrel_shared_rwsem_delete(zamtrel_shared_rwsem *sem) {
    zamtrel_condvar_destroy(&sem->cv);
    zamtrel_destroy_spin(&sem->lock);
}

void zamtrel_shared_rwsem_down_read(zamtrel_shared_rwsem *sem) {
    if (try_read(sem))
        return;
    zamtrel_spin_lock(&sem->lock);
    __atomic_add_fetch(&sem->sleepers, 1, __ATOMIC_SEQ_CST);
    while (!try_read(sem))
        zamtrel_condvar_timedwait(&sem->cv, &sem->lock, kSharedWaitUs);
    __atomic_sub_fetch(&sem->sleepers, 1, __ATOMIC_SEQ_CST);
    zamtrel_spin_unlock(&sem->lock);
}

int zamtrel_shared_rwsem_try_down_read(zamtrel_shared_rwsem *sem) { return try_read(sem) ? 1 : 0; }

void zamtrel_shared_rwsem_up_read(zamtrel_shared_rwsem *sem) {
    if (__atomic_sub_fetch(&sem->state, 1, __ATOMIC_SEQ_CST) == 0)
        wake_waiters(sem);
}

void zamtrel_shared_rwsem_down_write(zamtrel_shared_rwsem *sem) {
    if (try_write(sem))
        return;
    zamtrel_spin_lock(&sem->lock);
    __atomic_add_fetch(&sem->writers_waiting, 1, __ATOMIC_SEQ_CST);
    while (!try_write(sem))
        zamtrel_condvar_timedwait(&sem->cv, &sem->lock, kSharedWaitUs);
    __atomic_sub_fetch(&sem->writers_waiting, 1, __ATOMIC_SEQ_CST);
    zamtrel_spin_unlock(&sem->lock);
}

void zamtrel_shared_rwsem_up_write(zamtrel_shared_rwsem *sem) {
    __atomic_store_n(&sem->state, 0, __ATOMIC_SEQ_CST);
    wake_waiters(sem);
}

// ------------------------------------------------------------ condition variables

KZMT_EXPORT void zamtrel_condvar_init(zamtrel_condvar *cv, const char *name) {
    __init_waitqueue_head(&cv->wq, name);
}

KZMT_EXPORT void zamtrel_condvar_destroy(zamtrel_condvar *) {}

KZMT_EXPORT void zamtrel_condvar_signal(zamtrel_condvar *cv) {
    __wake_up(&cv->wq, TASK_NORMAL, 1, nullptr);
}

KZMT_EXPORT void zamtrel_condvar_broadcast(zamtrel_condvar *cv) {
    __wake_up(&cv->wq, TASK_NORMAL, 0, nullptr);
}

KZMT_EXPORT void zamtrel_condvar_wait(zamtrel_condvar *cv, zamtrel_spinlock *lock) {
    cv_wait(cv, lock, -1, TASK_INTERRUPTIBLE);
}

KZMT_EXPORT int zamtrel_condvar_timedwait(zamtrel_condvar *cv, zamtrel_spinlock *lock, u64 usecs) {
    return cv_wait(cv, lock, ticks_for(usecs), TASK_UNINTERRUPTIBLE) > 0 ? 1 : 0;
}

KZMT_EXPORT int zamtrel_condvar_timedwait_noload(zamtrel_condvar *cv, zamtrel_spinlock *lock,
                                                 u64 usecs) {
    return cv_wait(cv, lock, ticks_for(usecs), TASK_INTERRUPTIBLE) > 0 ? 1 : 0;
}

KZMT_EXPORT u64 zamtrel_condvar_timedwait_noload_elapsed(zamtrel_condvar *cv,
                                                         zamtrel_spinlock *lock, u64 usecs) {
    long ticks = ticks_for(usecs);
    long left = cv_wait(cv, lock, ticks, TASK_INTERRUPTIBLE);
    return zamtrel_hztousec(static_cast<u64>(ticks - left));
}

// ------------------------------------------------------------ atomics and bits

u32 kzmt_atomic_add(u32 value, volatile u32 *p) {
    u32 r = __atomic_add_fetch(p, value, __ATOMIC_SEQ_CST);
    fence_if_asked();
    return r;
}

u32 kzmt_atomic_sub(u32 value, volatile u32 *p) {
    u32 r = __atomic_sub_fetch(p, value, __ATOMIC_SEQ_CST);
    fence_if_asked();
    return r;
}

void kzmt_set_bit(s32 nr, volatile void *addr) {
    __atomic_fetch_or(bit_word(nr, addr), bit_mask(nr), __ATOMIC_SEQ_CST);
}

void kzmt_clear_bit(s32 nr, volatile void *addr) {
    __atomic_fetch_and(bit_word(nr, addr), ~bit_mask(nr), __ATOMIC_SEQ_CST);
}

int kzmt_test_and_set_bit(s32 nr, volatile void *addr) {
    return (__atomic_fetch_or(bit_word(nr, addr), bit_mask(nr), __ATOMIC_SEQ_CST) & bit_mask(nr))
               ? 255
               : 0;
}

int kzmt_test_and_clear_bit(s32 nr, volatile void *addr) {
    return (__atomic_fetch_and(bit_word(nr, addr), ~bit_mask(nr), __ATOMIC_SEQ_CST) & bit_mask(nr))
               ? 255
               : 0;
}

int kzmt_test_bit(s32 nr, const volatile void *addr) {
    const volatile u32 *w = static_cast<const volatile u32 *>(addr) + (nr >> 5);
    return (*w & bit_mask(nr)) ? -1 : 0;
}

u32 kzmt_current_cpu(void) { return static_cast<u32>(smp_processor_id()); }
