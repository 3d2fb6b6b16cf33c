// Kernel threads, host timers and deferred work.
//
// Threads are created by name and started at once; the creator and the
// thread talk only through the argument (each thread's owner defines its
// stop protocol: a state flag, a broadcast, a wait for the exit state).
// Timer callbacks run in the host's timer context (must not sleep); work
// functions run on the host's shared work-queue thread (may sleep).
#ifndef KZMT_THREAD_H
#define KZMT_THREAD_H

#include <zamtrel/zmt_types.h>

#include <vmk/timer.h>
#include <vmk/work.h>

#include "kzmt_export.h"

#define ZAMTREL_KTHREAD_NAME_LEN 40  // 39 characters and a NUL

typedef struct timer_list zamtrel_timer;
typedef struct work_struct zamtrel_work;
typedef struct delayed_work zamtrel_delayed_work;
typedef void (*zamtrel_timer_fn)(unsigned long data);
typedef void (*zamtrel_work_fn)(struct work_struct *work);

// Creates and starts a thread running fn(arg), named from fmt (cut to 39
// characters). node is not used. Returns 1 when started, or a negative code
// (the host's error) with nothing started.
long zamtrel_create_kthread(int (*fn)(void *), void *arg, int node, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
void kzmt_bind_kthread_to_node(int node);  // nothing in this port

// Timers: init, set callback and data separately, arm relative to now (in
// ticks), delete (waits for a running callback).
KZMT_EXPORT void zamtrel_init_timer(zamtrel_timer *timer);
KZMT_EXPORT void zamtrel_set_timer_function(zamtrel_timer *timer, zamtrel_timer_fn fn);
KZMT_EXPORT void zamtrel_set_timer_data(zamtrel_timer *timer, unsigned long data);
KZMT_EXPORT void zamtrel_set_relative_timer(zamtrel_timer *timer, u64 ticks);
KZMT_EXPORT void zamtrel_del_timer(zamtrel_timer *timer);

// Work items (a DPC is a work item under another name).
KZMT_EXPORT void zamtrel_init_work(zamtrel_work *work, zamtrel_work_fn fn);
void *zamtrel_setup_dpc(zamtrel_work *work, zamtrel_work_fn fn);  // -> &work->entry
KZMT_EXPORT void zamtrel_init_delayed_work(zamtrel_delayed_work *work, zamtrel_work_fn fn);
void zamtrel_setup_delayed_dpc(zamtrel_delayed_work *work, zamtrel_work_fn fn);
KZMT_EXPORT int zamtrel_schedule_work(zamtrel_work *work);  // 0 when already queued
int zamtrel_schedule_dpc(zamtrel_work *work);
// Queue after zamtrel_usectohz(usecs) ticks.
int zamtrel_schedule_delayed_work(zamtrel_delayed_work *work, u64 usecs);
KZMT_EXPORT void zamtrel_destroy_work(zamtrel_work *work);
KZMT_EXPORT void zamtrel_destroy_delayed_work(zamtrel_delayed_work *work);

#endif
