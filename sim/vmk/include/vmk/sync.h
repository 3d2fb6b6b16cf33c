// Host synchronisation services: the per-thread virtual interrupt flag and
// interrupt-context marks, spin and read-write locks, wait queues and
// counting semaphores.
//
// Every thread of the host process has its own virtual interrupt flag
// (VMK_EFLAGS_IF in the flags word, set = interrupts enabled) and its own
// interrupt-context depth. The flag only records state: an interrupt thread
// never waits for it, so a handler that needs a lock held by the code it
// "interrupted" simply spins until that lock is released on its own thread.
#ifndef VMK_SYNC_H
#define VMK_SYNC_H

#include <stdint.h>

// ---------------------------------------------------------------- lists
// Intrusive doubly linked list (shared by every host record that queues).
#ifndef VMK_LIST_HEAD_DEFINED
#define VMK_LIST_HEAD_DEFINED
struct list_head {
  struct list_head* next;
  struct list_head* prev;
};
static inline void INIT_LIST_HEAD(struct list_head* h) { h->next = h; h->prev = h; }
static inline int list_empty(const struct list_head* h) { return h->next == h; }
static inline void list_add_tail(struct list_head* n, struct list_head* h) {
  n->prev = h->prev; n->next = h; h->prev->next = n; h->prev = n;
}
static inline void list_add(struct list_head* n, struct list_head* h) {
  n->next = h->next; n->prev = h; h->next->prev = n; h->next = n;
}
static inline void list_del_init(struct list_head* n) {
  n->prev->next = n->next; n->next->prev = n->prev; INIT_LIST_HEAD(n);
}
#endif

struct task_struct;

extern "C" {

// ---------------------------------------------------------------- interrupts
#define VMK_EFLAGS_IF 0x200UL

// Returns the calling thread's flags word and disables its interrupts.
unsigned long arch_local_irq_save(void);
// Sets the calling thread's interrupt flag from a saved flags word.
void arch_local_irq_restore(unsigned long flags);
unsigned long arch_local_save_flags(void);
void arch_local_irq_disable(void);
void arch_local_irq_enable(void);
int irqs_disabled(void);

// Interrupt context of the calling thread: in_irq() while a hard interrupt
// handler runs (marked with vmk::irq_enter), in_softirq() in the timer
// thread's callbacks, in_interrupt() for either.
int in_irq(void);
int in_softirq(void);
int in_interrupt(void);

// Number of the CPU the calling thread runs on (0 when unknown).
int smp_processor_id(void);

// When non-zero, lock and atomic fast paths issue a load fence after their
// locked instruction. 0 by default.
extern int vmk_atomic_fence_flag;

// ---------------------------------------------------------------- lock slow paths
// Contended paths for lock words kept by the caller's own fast paths.
// Spin lock word: 1 free; the caller decremented it and got a negative value.
// Returns once the caller holds the lock (word 0 or below).
void vmklnx_spin_lock_contended(volatile int32_t* word);
// Read-write word, bias 0x01000000: the reader decremented and got a negative
// value. Undoes that decrement, spins and returns holding a read share.
void vmklnx_read_lock_contended(volatile int32_t* word);
// The writer subtracted the bias from a word that was not the whole bias.
// Undoes that, spins and returns holding the lock for writing.
void vmklnx_write_lock_contended(volatile int32_t* word);

#define VMK_RW_LOCK_BIAS 0x01000000

// ---------------------------------------------------------------- host spin locks
// Locks for host code (and any caller that wants the host's own locks).
typedef struct {
  volatile int32_t slock;  // 1 free
} spinlock_t;
typedef struct {
  volatile int32_t lock;  // VMK_RW_LOCK_BIAS free
} rwlock_t;

void spin_lock_init(spinlock_t* l);
void _spin_lock(spinlock_t* l);
void _spin_unlock(spinlock_t* l);
int _spin_trylock(spinlock_t* l);  // 1 taken
unsigned long _spin_lock_irqsave(spinlock_t* l);
void _spin_unlock_irqrestore(spinlock_t* l, unsigned long flags);
void _spin_lock_irq(spinlock_t* l);
void _spin_unlock_irq(spinlock_t* l);
int spin_is_locked(spinlock_t* l);

void rwlock_init(rwlock_t* l);
void _read_lock(rwlock_t* l);
void _read_unlock(rwlock_t* l);
void _write_lock(rwlock_t* l);
void _write_unlock(rwlock_t* l);
unsigned long _read_lock_irqsave(rwlock_t* l);
void _read_unlock_irqrestore(rwlock_t* l, unsigned long flags);
unsigned long _write_lock_irqsave(rwlock_t* l);
void _write_unlock_irqrestore(rwlock_t* l, unsigned long flags);

// ---------------------------------------------------------------- wait queues
// Task states (also the wake-up modes of __wake_up).
#define TASK_RUNNING 0
#define TASK_INTERRUPTIBLE 1
#define TASK_UNINTERRUPTIBLE 2
#define TASK_NORMAL 3

#define WQ_FLAG_EXCLUSIVE 0x01

struct wait_queue_entry;
typedef int (*wait_queue_func_t)(struct wait_queue_entry* entry, unsigned mode, int flags,
                                 void* key);

// A wait queue head allocates nothing: it may be embedded anywhere and
// dropped without a destroy call once no one waits on it.
typedef struct wait_queue_head {
  volatile int32_t lock;  // internal, 0 free
  const char* name;       // not copied; diagnosis only
  struct list_head task_list;
} wait_queue_head_t;

typedef struct wait_queue_entry {
  unsigned flags;  // WQ_FLAG_EXCLUSIVE
  struct task_struct* task;
  wait_queue_func_t func;
  struct list_head entry;
} wait_queue_entry_t;
typedef wait_queue_entry_t wait_queue_t;

void __init_waitqueue_head(wait_queue_head_t* q, const char* name);
void init_waitqueue_head(wait_queue_head_t* q);
// Entry for the current task with autoremove_wake_function.
void init_wait_entry(wait_queue_entry_t* e, unsigned flags);
void add_wait_queue(wait_queue_head_t* q, wait_queue_entry_t* e);
void add_wait_queue_exclusive(wait_queue_head_t* q, wait_queue_entry_t* e);
void remove_wait_queue(wait_queue_head_t* q, wait_queue_entry_t* e);
// Queue the entry (non-exclusive at the head, exclusive at the tail) unless
// it is already queued, then set the current task's state.
void prepare_to_wait(wait_queue_head_t* q, wait_queue_entry_t* e, int state);
void prepare_to_wait_exclusive(wait_queue_head_t* q, wait_queue_entry_t* e, int state);
// Current task back to running; the entry leaves the queue if still on it.
void finish_wait(wait_queue_head_t* q, wait_queue_entry_t* e);
int default_wake_function(wait_queue_entry_t* e, unsigned mode, int flags, void* key);
// Wakes the entry's task and takes the entry off its queue.
int autoremove_wake_function(wait_queue_entry_t* e, unsigned mode, int flags, void* key);
// Wakes every non-exclusive waiter and up to nr_exclusive exclusive ones
// (0 = all) whose state is in mode. Callable from any context.
void __wake_up(wait_queue_head_t* q, unsigned mode, int nr_exclusive, void* key);
int waitqueue_active(wait_queue_head_t* q);

// ---------------------------------------------------------------- semaphores
// Counting semaphore: count (decremented to take, negative with sleepers),
// sleepers (slow-path bookkeeping), the wait queue of sleepers. Fast paths
// may be inlined by callers over count with the slow paths below.
struct semaphore {
  volatile int32_t count;
  uint32_t sleepers;
  wait_queue_head_t wait;
};

void sema_init(struct semaphore* s, int val);
void down(struct semaphore* s);
int down_interruptible(struct semaphore* s);  // 0 taken (no signals in this host)
int down_trylock(struct semaphore* s);         // 0 taken, 1 not
void up(struct semaphore* s);
// Slow paths, entered after the caller's atomic decrement (or increment for
// up) of count. __down_failed returns holding the semaphore (sleeps,
// uninterruptible). __down_failed_trylock restores the count and returns 1
// (not taken). __up_wakeup wakes one sleeper.
void __down_failed(struct semaphore* s);
int __down_failed_interruptible(struct semaphore* s);
int __down_failed_trylock(struct semaphore* s);
void __up_wakeup(struct semaphore* s);

}  // extern "C"

// ---------------------------------------------------------------- C++ helpers
static inline void spin_lock(spinlock_t* l) { _spin_lock(l); }
static inline void spin_unlock(spinlock_t* l) { _spin_unlock(l); }
static inline void spin_lock_irqsave(spinlock_t* l, unsigned long& flags) {
  flags = _spin_lock_irqsave(l);
}
static inline void spin_unlock_irqrestore(spinlock_t* l, unsigned long flags) {
  _spin_unlock_irqrestore(l, flags);
}
static inline void local_irq_save(unsigned long& flags) { flags = arch_local_irq_save(); }
static inline void local_irq_restore(unsigned long flags) { arch_local_irq_restore(flags); }
static inline void wake_up(wait_queue_head_t* q) { __wake_up(q, TASK_NORMAL, 1, nullptr); }
static inline void wake_up_all(wait_queue_head_t* q) { __wake_up(q, TASK_NORMAL, 0, nullptr); }
static inline void wake_up_interruptible(wait_queue_head_t* q) {
  __wake_up(q, TASK_INTERRUPTIBLE, 1, nullptr);
}

namespace vmk {

// Marks the calling thread as running a hard interrupt handler until the
// matching irq_exit (nestable). irq_enter also disables the thread's virtual
// interrupts; irq_exit restores the flag found at the outermost irq_enter.
void irq_enter();
void irq_exit();
// The same for soft-interrupt context (the timer thread uses it).
void softirq_enter();
void softirq_exit();

// RAII form of irq_enter/irq_exit for an interrupt thread's handler call.
struct irq_context {
  irq_context() { irq_enter(); }
  ~irq_context() { irq_exit(); }
  irq_context(const irq_context&) = delete;
  irq_context& operator=(const irq_context&) = delete;
};

// Times a thread called schedule() (or a timed sleep) while in interrupt
// context or with virtual interrupts disabled ("scheduling while atomic").
// Each is also logged to standard error.
unsigned long atomic_sleep_count();

}  // namespace vmk

#endif
