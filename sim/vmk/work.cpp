// Host deferred work: the shared work queue thread ("events") and delayed
// work on host timers.
#include <vmk/clock.h>
#include <vmk/kthread.h>
#include <vmk/work.h>

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "signal_mask.h"

namespace {

struct work_queue {
    std::mutex mu;
    std::condition_variable cv;
    list_head items = {&items, &items};
    work_struct* running = nullptr;
};

work_queue& wq() {
    static work_queue* q = new work_queue;  // never freed: used during exit
    return *q;
}

work_struct* of(list_head* p) {
    return reinterpret_cast<work_struct*>(reinterpret_cast<char*>(p) - offsetof(work_struct, entry));
}

bool test_and_set_pending(work_struct* w) {
    return __atomic_fetch_or(&w->pending, 1UL, __ATOMIC_ACQ_REL) & 1UL;
}
void clear_pending(work_struct* w) { __atomic_fetch_and(&w->pending, ~1UL, __ATOMIC_ACQ_REL); }

void events_thread() {
    pthread_setname_np(pthread_self(), "events");
    auto& q = wq();
    std::unique_lock<std::mutex> lk(q.mu);
    for (;;) {
        q.cv.wait(lk, [&] { return !list_empty(&q.items); });
        work_struct* w = of(q.items.next);
        list_del_init(&w->entry);
        q.running = w;
        clear_pending(w);
        work_func_t fn = w->func;
        lk.unlock();
        fn(w);
        lk.lock();
        q.running = nullptr;
        q.cv.notify_all();
    }
}

// Queues an item whose pending bit the caller has set.
void enqueue(work_struct* w) {
    static std::once_flag once;
    std::call_once(once, [] {
        vmk::detail::signals_blocked quiet;
        std::thread(events_thread).detach();
    });
    auto& q = wq();
    std::lock_guard<std::mutex> g(q.mu);
    list_add_tail(&w->entry, &q.items);
    q.cv.notify_all();
}

void delayed_work_timer_fn(unsigned long data) {
    enqueue(&reinterpret_cast<delayed_work*>(data)->work);
}

// Takes a queued item off the queue; 1 when it was queued.
int dequeue(work_struct* w) {
    auto& q = wq();
    std::lock_guard<std::mutex> g(q.mu);
    if (list_empty(&w->entry)) return 0;
    list_del_init(&w->entry);
    clear_pending(w);
    return 1;
}

void wait_not_running(work_struct* w) {
    auto& q = wq();
    std::unique_lock<std::mutex> lk(q.mu);
    q.cv.wait(lk, [&] { return q.running != w; });
}

}  // namespace

extern "C" {

int schedule_work(struct work_struct* w) {
    if (test_and_set_pending(w)) return 0;
    enqueue(w);
    return 1;
}

int schedule_delayed_work(struct delayed_work* dw, unsigned long delay) {
    if (test_and_set_pending(&dw->work)) return 0;
    if (delay == 0) {
        enqueue(&dw->work);
        return 1;
    }
    dw->timer.function = delayed_work_timer_fn;
    dw->timer.data = reinterpret_cast<unsigned long>(dw);
    __mod_timer(&dw->timer, vmk_GetJiffies() + delay);
    return 1;
}

int cancel_delayed_work(struct delayed_work* dw) {
    if (del_timer(&dw->timer)) {
        clear_pending(&dw->work);
        return 1;
    }
    return dequeue(&dw->work);
}

int cancel_work_sync(struct work_struct* w) {
    int was = dequeue(w);
    wait_not_running(w);
    return was;
}

int cancel_delayed_work_sync(struct delayed_work* dw) {
    int was = 0;
    if (del_timer_sync(&dw->timer)) {
        clear_pending(&dw->work);
        was = 1;
    }
    // A callback that fired before the delete has queued the item.
    was |= dequeue(&dw->work);
    wait_not_running(&dw->work);
    return was;
}

int flush_work(struct work_struct* w) {
    auto& q = wq();
    std::unique_lock<std::mutex> lk(q.mu);
    bool busy = !list_empty(&w->entry) || q.running == w;
    q.cv.wait(lk, [&] { return list_empty(&w->entry) && q.running != w; });
    return busy ? 1 : 0;
}

void flush_scheduled_work(void) {
    // A barrier item behind everything queued so far.
    struct barrier {
        work_struct w;
        bool done = false;
    } b;
    init_work(&b.w, [](work_struct* w) {
        auto& q = wq();
        std::lock_guard<std::mutex> g(q.mu);
        reinterpret_cast<barrier*>(w)->done = true;
    });
    b.w.pending = 1;
    enqueue(&b.w);
    auto& q = wq();
    std::unique_lock<std::mutex> lk(q.mu);
    q.cv.wait(lk, [&] { return b.done && q.running != &b.w; });
}

}  // extern "C"
