// Host tasks and kernel threads.
//
// Every host thread has a task (created on first use); kernel threads are
// tasks created by name that start when first woken. A task sleeps in
// schedule() while its state is not TASK_RUNNING; wake_up_process sets it
// running again. Setting the state before the test of a condition and
// sleeping only while it is still not running is what makes a wake-up that
// comes in between not lost.
#ifndef VMK_KTHREAD_H
#define VMK_KTHREAD_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

struct task_struct;  // host-private

extern "C" {

#define MAX_SCHEDULE_TIMEOUT 0x7FFFFFFFFFFFFFFFL
#define VMK_TASK_COMM_LEN 40  // thread names keep at most 39 characters

struct task_struct* get_current(void);
void set_current_state(long state);
void __set_current_state(long state);
// Sleeps until woken when the current state is not TASK_RUNNING; with the
// state running it only yields the processor.
void schedule(void);
// Sleeps at most ticks (100 Hz) and returns the ticks left (0 when the time
// ran out). MAX_SCHEDULE_TIMEOUT sleeps without limit. The caller sets its
// state first, as for schedule().
long schedule_timeout(long ticks);
long schedule_timeout_interruptible(long ticks);
long schedule_timeout_uninterruptible(long ticks);
// 1 when the task was asleep (or not yet started) and is now running.
int wake_up_process(struct task_struct* t);
int wake_up_state(struct task_struct* t, unsigned state);
// Yields when another thread wants the processor; returns 0.
int _cond_resched(void);
void yield(void);
// No signals are delivered in this host: always 0.
int signal_pending(struct task_struct* t);

// Creates a kernel thread named name (cut to 39 characters) that will run
// fn(data) once woken with wake_up_process. Returns the task, or an error
// value (-4095..-1 as a pointer): -ENOMEM when the host cannot create it.
// module_id is informational; threads are accounted to the shared object
// that holds fn (see vmk::kthread_wait_module).
struct task_struct* vmklnx_kthread_create(int module_id, int (*fn)(void*), void* data,
                                          const char* name);
// Create and start (error values as above).
struct task_struct* kthread_run(int (*fn)(void*), void* data, const char* name);
// Sets the stop mark of t, wakes it and waits for fn to return; returns fn's
// result. t must not end on its own before (the usual kernel rule).
int kthread_stop(struct task_struct* t);
int kthread_should_stop(void);
// The task's name (its kernel-thread name, or "host" for other threads).
const char* vmk_task_name(struct task_struct* t);

}  // extern "C"

namespace vmk {

inline bool is_err_ptr(const void* p) {
  return reinterpret_cast<uintptr_t>(p) >= static_cast<uintptr_t>(-4095);
}
inline long ptr_err(const void* p) { return static_cast<long>(reinterpret_cast<intptr_t>(p)); }

// Names of the kernel threads that are alive (created and not yet ended).
std::vector<std::string> kthread_names();
size_t kthread_count();
// After `skip` further kernel-thread creations succeed, the next n fail with
// err (a negative errno).
void kthread_fail_next_create(int err, unsigned n = 1, unsigned skip = 0);
// Calls hook with the name of every kernel thread about to be created, in
// the creating thread before anything is taken (the hook may sleep): a seam
// for tests that hold the creator there. nullptr removes it.
void kthread_set_create_hook(void (*hook)(const char* name));
// Waits in real time until every kernel thread whose function lies in the
// shared object containing module_addr has ended (returned from fn and left
// the module's code). The module loader calls it before unloading a module.
// false when real_ms passed first.
bool kthread_wait_module(const void* module_addr, unsigned real_ms = 30000);
// The same for all kernel threads.
bool kthread_wait_all(unsigned real_ms = 30000);

// Tasks of the whole process asleep right now: in a timed sleep
// (schedule_timeout with a limit, msleep, timed condition-variable waits) or
// in any sleep (also semaphores and untimed waits). A task counts from the moment it sleeps until the
// moment it is woken (not until it runs again).
unsigned timed_sleepers();
unsigned sleepers();
// Waits in real time until at least n tasks are in timed sleeps (or any
// sleep); false when real_ms passed first. With the virtual clock this is
// how a test knows its threads sit in their timed waits before advancing.
bool wait_for_timed_sleepers(unsigned n, unsigned real_ms = 10000);
bool wait_for_sleepers(unsigned n, unsigned real_ms = 10000);

}  // namespace vmk

#endif
