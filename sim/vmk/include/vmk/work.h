// Host deferred work: the shared work queue ("events", one host thread in
// process context) and delayed work on host timers.
#ifndef VMK_WORK_H
#define VMK_WORK_H

#include <stdint.h>

#include <vmk/sync.h>
#include <vmk/timer.h>

extern "C" {

struct work_struct;
typedef void (*work_func_t)(struct work_struct* work);

struct work_struct {
  unsigned long pending;   // bit 0: queued and not yet started
  struct list_head entry;  // on the work queue while pending
  work_func_t func;
  int32_t cpu;  // -1: any
};

struct delayed_work {
  struct work_struct work;
  struct timer_list timer;
};

// Queue on the shared work queue; 0 when already pending, else 1. The
// function runs once for all queueings made before it starts.
int schedule_work(struct work_struct* w);
// Queue after delay ticks (0: at once); 0 when already pending.
int schedule_delayed_work(struct delayed_work* dw, unsigned long delay);
// Take a pending item off the queue (or its timer); 1 when it was pending.
int cancel_delayed_work(struct delayed_work* dw);
// The same, then wait until a running call of the function has returned.
int cancel_work_sync(struct work_struct* w);
int cancel_delayed_work_sync(struct delayed_work* dw);
// Wait until the item is neither pending nor running (0 when it was idle).
int flush_work(struct work_struct* w);
// Wait until every item queued so far has run.
void flush_scheduled_work(void);

}  // extern "C"

static inline void init_work(struct work_struct* w, work_func_t fn) {
  w->pending = 0;
  INIT_LIST_HEAD(&w->entry);
  w->func = fn;
  w->cpu = -1;
}
static inline void init_delayed_work(struct delayed_work* dw, work_func_t fn) {
  init_work(&dw->work, fn);
  init_timer(&dw->timer);
}

#endif
