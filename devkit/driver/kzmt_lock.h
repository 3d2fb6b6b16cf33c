// Locks, condition variables, atomics and bit operations of the driver.
//
// The core never uses a host lock directly; it uses these six lock types:
//   zamtrel_spinlock     spin lock, taken plainly or with interrupts saved;
//                        the saved interrupt state lives in the lock, so a
//                        condition-variable wait can drop and retake it the
//                        way it was taken without being told how.
//   zamtrel_rw_spinlock  read-write spin lock (bias counter).
//   zamtrel_mutex        sleeping mutex: a counting semaphore of 1.
//   zamtrel_rwsem        the same semaphore: readers exclude each other as
//                        well as writers.
//   zamtrel_shared_rwsem sleeping reader-writer semaphore whose readers
//                        share it: any number of readers or one writer; a
//                        waiting writer holds back new readers.
//   zamtrel_condvar      condition variable over a host wait queue.
// Spin locks never nest recursively. A lock taken irqsave must be released
// with zamtrel_spin_unlock_irqrestore, and must not be taken irqsave by two
// contexts at once. A lock taken with zamtrel_spin_lock_irqdisabled must not
// be waited on. Mutexes and semaphores may sleep: thread context only.
#ifndef KZMT_LOCK_H
#define KZMT_LOCK_H

#include <stddef.h>
#include <zamtrel/zmt_types.h>

#include <vmk/sync.h>

#include "kzmt_export.h"

#define ZAMTREL_SPIN_OWNER_FREE 0xBADC0DEDu
#define ZAMTREL_RW_LOCK_BIAS 0x01000000
// Value of the irqsave flags of a lock not taken irqsave.
#define ZAMTREL_SPIN_NOT_IRQSAVED (~(u64)0)

struct zamtrel_spinlock {
    volatile s32 lock;   // 1 free, 0 held, negative held with waiters
    u32 owner;           // CPU of the holder; ZAMTREL_SPIN_OWNER_FREE when free
    u64 caller;          // return address of the call that took it (diagnosis)
    u64 irq_flags;       // flags saved by _irq and _irqsave
    u64 irqsave_flags;   // flags saved by _irqsave; all ones when not irqsaved
};

// Same record; lock word starts at the bias.
struct zamtrel_rw_spinlock {
    volatile s32 lock;
    u32 owner;
    u64 caller;
    u64 irq_flags;
    u64 irqsave_flags;
};

// Counting semaphore of 1: count, a zero word, the host wait queue of
// sleepers (the host semaphore record).
struct zamtrel_mutex {
    struct semaphore sem;
};

struct zamtrel_rwsem {
    struct semaphore sem;
};

struct zamtrel_condvar {
    wait_queue_head_t wq;
};

// state: the readers holding it, or ZAMTREL_SHARED_WRITER while a writer
// does; writers_waiting and sleepers are counted so that a release takes
// the lock and wakes only when someone waits.
struct zamtrel_shared_rwsem {
    volatile s32 state;
    volatile u32 writers_waiting;
    volatile u32 sleepers;
    zamtrel_spinlock lock;
    zamtrel_condvar cv;
};
#define ZAMTREL_SHARED_WRITER (-0x40000000)

// Spin locks. Every operation may be called from any context.
void zamtrel_init_spin(zamtrel_spinlock *lock, const char *name);
void zamtrel_destroy_spin(zamtrel_spinlock *lock);
void zamtrel_spin_lock(zamtrel_spinlock *lock);
void zamtrel_spin_unlock(zamtrel_spinlock *lock);
int zamtrel_spin_trylock(zamtrel_spinlock *lock);  // 1 taken, 0 not
void zamtrel_spin_lock_irqsave(zamtrel_spinlock *lock);
void zamtrel_spin_lock_irqsave_nested(zamtrel_spinlock *lock, int subclass);
void zamtrel_spin_unlock_irqrestore(zamtrel_spinlock *lock);
int zamtrel_spin_trylock_irqsave(zamtrel_spinlock *lock);  // 1 taken, 0 not
void zamtrel_spin_lock_irq(zamtrel_spinlock *lock);
void zamtrel_spin_unlock_irq(zamtrel_spinlock *lock);
// Take with interrupts already disabled (owner and caller only).
void zamtrel_spin_lock_irqdisabled(zamtrel_spinlock *lock);
int zamtrel_spin_is_locked(zamtrel_spinlock *lock);    // 1 when held
int zamtrel_spin_is_irqsaved(zamtrel_spinlock *lock);  // 1 when the irqsave flags are set

// Read-write spin locks.
void zamtrel_init_rw_spin(zamtrel_rw_spinlock *lock);
void zamtrel_destroy_rw_spin(zamtrel_rw_spinlock *lock);
void zamtrel_spin_read_lock(zamtrel_rw_spinlock *lock);
void zamtrel_spin_read_unlock(zamtrel_rw_spinlock *lock);
void zamtrel_spin_write_lock(zamtrel_rw_spinlock *lock);
void zamtrel_spin_write_unlock(zamtrel_rw_spinlock *lock);

// Mutexes (thread context; lock sleeps uninterruptibly).
void zamtrel_mutex_init(zamtrel_mutex *mutex, const char *name);
void zamtrel_mutex_destroy(zamtrel_mutex *mutex);
void zamtrel_mutex_lock(zamtrel_mutex *mutex);
int zamtrel_mutex_trylock(zamtrel_mutex *mutex);  // 1 taken, 0 not (never sleeps)
void zamtrel_mutex_unlock(zamtrel_mutex *mutex);

// Read-write semaphores (readers exclude each other too).
void zamtrel_rwsem_init(zamtrel_rwsem *rwsem, const char *name);
void zamtrel_rwsem_delete(zamtrel_rwsem *rwsem);
void zamtrel_rwsem_down_read(zamtrel_rwsem *rwsem);
void zamtrel_rwsem_down_write(zamtrel_rwsem *rwsem);
void zamtrel_rwsem_up_read(zamtrel_rwsem *rwsem);
void zamtrel_rwsem_up_write(zamtrel_rwsem *rwsem);

// Shared reader-writer semaphores (thread context; waits are
// uninterruptible). A holder must not take it again, for reading either:
// a writer waiting in between would wait for ever.
void zamtrel_shared_rwsem_init(zamtrel_shared_rwsem *sem, const char *name);
void zamtrel_shared_rwsem_delete(zamtrel_shared_rwsem *sem);
void zamtrel_shared_rwsem_down_read(zamtrel_shared_rwsem *sem);
// 1 taken for reading, 0 not (never sleeps).
int zamtrel_shared_rwsem_try_down_read(zamtrel_shared_rwsem *sem);
void zamtrel_shared_rwsem_up_read(zamtrel_shared_rwsem *sem);
void zamtrel_shared_rwsem_down_write(zamtrel_shared_rwsem *sem);
void zamtrel_shared_rwsem_up_write(zamtrel_shared_rwsem *sem);

// Condition variables. Waits are entered holding lock (taken plainly or
// irqsave); they queue the caller as an exclusive waiter, drop the lock the
// way it was taken, sleep, and retake it the same way before returning. The
// caller re-tests its condition after every return: a wake-up does not
// promise that it holds. signal wakes one waiter, broadcast all; both may be
// called from any context. Waits are thread context only.
KZMT_EXPORT void zamtrel_condvar_init(zamtrel_condvar *cv, const char *name);
KZMT_EXPORT void zamtrel_condvar_destroy(zamtrel_condvar *cv);
KZMT_EXPORT void zamtrel_condvar_signal(zamtrel_condvar *cv);
KZMT_EXPORT void zamtrel_condvar_broadcast(zamtrel_condvar *cv);
// Interruptible, without time limit.
KZMT_EXPORT void zamtrel_condvar_wait(zamtrel_condvar *cv, zamtrel_spinlock *lock);
// Uninterruptible; the limit is rounded up to whole 10 ms ticks. 1 when woken
// before the time ran out, 0 when it expired.
KZMT_EXPORT int zamtrel_condvar_timedwait(zamtrel_condvar *cv, zamtrel_spinlock *lock,
                                          u64 usecs);
// The same, sleeping interruptibly and not counted as load.
KZMT_EXPORT int zamtrel_condvar_timedwait_noload(zamtrel_condvar *cv, zamtrel_spinlock *lock,
                                                 u64 usecs);
// Interruptible; returns the microseconds waited (whole ticks).
KZMT_EXPORT u64 zamtrel_condvar_timedwait_noload_elapsed(zamtrel_condvar *cv,
                                                         zamtrel_spinlock *lock, u64 usecs);

// Atomics over u32 words; add and sub return the new value.
u32 kzmt_atomic_add(u32 value, volatile u32 *p);
u32 kzmt_atomic_sub(u32 value, volatile u32 *p);
// Bit operations over a bit string of u32 words: bit n is bit n % 32 of word
// n / 32 (n signed). All but kzmt_test_bit are locked instructions.
void kzmt_set_bit(s32 nr, volatile void *addr);
void kzmt_clear_bit(s32 nr, volatile void *addr);
int kzmt_test_and_set_bit(s32 nr, volatile void *addr);    // 255 when set before, else 0
int kzmt_test_and_clear_bit(s32 nr, volatile void *addr);  // 255 when set before, else 0
int kzmt_test_bit(s32 nr, const volatile void *addr);      // -1 when set, else 0
u32 kzmt_current_cpu(void);

#endif
