// Kernel threads by name, host timers and deferred work.
#include "kzmt_thread.h"

#include <stdarg.h>
#include <vmk/kthread.h>

#include "kzmt_log.h"
#include "kzmt_time.h"

long zamtrel_create_kthread(int (*fn)(void *), void *arg, int, const char *fmt, ...) {
    char name[ZAMTREL_KTHREAD_NAME_LEN];
    va_list ap;
    va_start(ap, fmt);
    kzmt_vsnprintf(name, sizeof name, fmt, ap);
    va_end(ap);
    struct task_struct *task = vmklnx_kthread_create(0, fn, arg, name);
    const long value = reinterpret_cast<long>(task);
    if (value >= -4095 && value <= -1) return value;
    return wake_up_process(task);
}

void kzmt_bind_kthread_to_node(int) {}

// ------------------------------------------------------------ timers

KZMT_EXPORT void zamtrel_init_timer(zamtrel_timer *timer) { init_timer(timer); }

KZMT_EXPORT void zamtrel_set_timer_function(zamtrel_timer *timer, zamtrel_timer_fn fn) {
    timer->function = fn;
}

KZMT_EXPORT void zamtrel_set_timer_data(zamtrel_timer *timer, unsigned long data) {
    timer->data = data;
}

KZMT_EXPORT void zamtrel_set_relative_timer(zamtrel_timer *timer, u64 ticks) {
    __mod_timer(timer, static_cast<unsigned long>(zamtrel_get_lbolt() + ticks));
}

KZMT_EXPORT void zamtrel_del_timer(zamtrel_timer *timer) { del_timer_sync(timer); }

// ------------------------------------------------------------ work

namespace {
void init_work_item(zamtrel_work *work, zamtrel_work_fn fn) {
    work->pending = 0;
    INIT_LIST_HEAD(&work->entry);
    work->func = fn;
    work->cpu = -1;
}
}  // namespace

KZMT_EXPORT void zamtrel_init_work(zamtrel_work *work, zamtrel_work_fn fn) { init_work_item(work, fn); }

void *zamtrel_setup_dpc(zamtrel_work *work, zamtrel_work_fn fn) {
    init_work_item(work, fn);
    return &work->entry;
}

KZMT_EXPORT void zamtrel_init_delayed_work(zamtrel_delayed_work *work, zamtrel_work_fn fn) {
    init_work_item(&work->work, fn);
    init_timer(&work->timer);
}

void zamtrel_setup_delayed_dpc(zamtrel_delayed_work *work, zamtrel_work_fn fn) {
    zamtrel_init_delayed_work(work, fn);
}

KZMT_EXPORT int zamtrel_schedule_work(zamtrel_work *work) { return schedule_work(work); }

int zamtrel_schedule_dpc(zamtrel_work *work) { return schedule_work(work); }

int zamtrel_schedule_delayed_work(zamtrel_delayed_work *work, u64 usecs) {
    return schedule_delayed_work(work, static_cast<unsigned long>(zamtrel_usectohz(usecs)));
}

KZMT_EXPORT void zamtrel_destroy_work(zamtrel_work *) {}

KZMT_EXPORT void zamtrel_destroy_delayed_work(zamtrel_delayed_work *) {}
