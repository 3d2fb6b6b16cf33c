// Host interrupt flag and context marks, wait queues, semaphores and kernel
// threads.
#include <errno.h>
#include <gtest/gtest.h>
#include <vmk/clock.h>
#include <vmk/kthread.h>
#include <vmk/sync.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>
#include <vector>

namespace {

TEST(IrqFlag, SaveRestoreNestsAndIsPerThread) {
    ASSERT_FALSE(irqs_disabled());
    unsigned long outer = arch_local_irq_save();
    EXPECT_TRUE(irqs_disabled());
    unsigned long inner = arch_local_irq_save();
    bool other_thread_disabled = true;
    std::thread([&] { other_thread_disabled = irqs_disabled(); }).join();
    EXPECT_FALSE(other_thread_disabled);
    arch_local_irq_restore(inner);
    EXPECT_TRUE(irqs_disabled()) << "inner restore must keep the outer disable";
    arch_local_irq_restore(outer);
    EXPECT_FALSE(irqs_disabled());
    EXPECT_NE(outer & VMK_EFLAGS_IF, 0u);
    EXPECT_EQ(inner & VMK_EFLAGS_IF, 0u);
}

TEST(IrqFlag, InterruptContextMarks) {
    EXPECT_FALSE(in_interrupt());
    {
        vmk::irq_context irq;
        EXPECT_TRUE(in_irq());
        EXPECT_TRUE(in_interrupt());
        EXPECT_TRUE(irqs_disabled());
        vmk::irq_enter();  // nested
        vmk::irq_exit();
        EXPECT_TRUE(in_irq());
    }
    EXPECT_FALSE(in_interrupt());
    EXPECT_FALSE(irqs_disabled());
    vmk::softirq_enter();
    EXPECT_TRUE(in_softirq());
    EXPECT_TRUE(in_interrupt());
    EXPECT_FALSE(in_irq());
    vmk::softirq_exit();
}

TEST(IrqFlag, SleepingWhileAtomicIsCounted) {
    unsigned long before = vmk::atomic_sleep_count();
    unsigned long f = arch_local_irq_save();
    schedule_timeout_uninterruptible(1);
    arch_local_irq_restore(f);
    EXPECT_EQ(vmk::atomic_sleep_count(), before + 1);
}

// Counts wake-ups of entries without a task behind them.
struct counting_entry {
    wait_queue_entry_t e;
    int woken = 0;
};
int count_wake(wait_queue_entry_t* e, unsigned, int, void*) {
    reinterpret_cast<counting_entry*>(e)->woken++;
    return 1;
}

TEST(WaitQueue, WakeOneReachesNonExclusiveAndOneExclusive) {
    wait_queue_head_t q;
    __init_waitqueue_head(&q, "q");
    counting_entry ex[3], shared;
    for (auto* c : {&ex[0], &ex[1], &ex[2], &shared}) {
        c->e.func = count_wake;
        c->e.flags = 0;
        INIT_LIST_HEAD(&c->e.entry);
    }
    for (auto& c : ex) add_wait_queue_exclusive(&q, &c.e);
    add_wait_queue(&q, &shared.e);

    wake_up(&q);
    EXPECT_EQ(shared.woken, 1);
    EXPECT_EQ(ex[0].woken + ex[1].woken + ex[2].woken, 1);
    EXPECT_EQ(ex[0].woken, 1) << "exclusive waiters are woken in queue order";
    wake_up_all(&q);
    for (auto& c : ex) EXPECT_GE(c.woken, 1);
    for (auto* c : {&ex[0], &ex[1], &ex[2], &shared}) remove_wait_queue(&q, &c->e);
    EXPECT_FALSE(waitqueue_active(&q));
}

TEST(WaitQueue, WakeBetweenPrepareAndScheduleIsNotLost) {
    wait_queue_head_t q;
    init_waitqueue_head(&q);
    std::atomic<bool> cond{false};
    std::thread sleeper([&] {
        wait_queue_entry_t e;
        init_wait_entry(&e, 0);
        for (;;) {
            prepare_to_wait_exclusive(&q, &e, TASK_UNINTERRUPTIBLE);
            if (cond.load()) break;
            schedule();
        }
        finish_wait(&q, &e);
    });
    ASSERT_TRUE(vmk::wait_for_sleepers(1));
    cond = true;
    wake_up(&q);
    sleeper.join();
    EXPECT_EQ(vmk::sleepers(), 0u);
}

TEST(Semaphore, CountsAndExcludes) {
    struct semaphore s;
    sema_init(&s, 2);
    down(&s);
    EXPECT_EQ(down_trylock(&s), 0);
    EXPECT_EQ(down_trylock(&s), 1);
    EXPECT_EQ(s.count, 0) << "a failed trylock restores the count";
    up(&s);
    up(&s);

    // Mutual exclusion under contention exercises the sleep path.
    struct semaphore m;
    sema_init(&m, 1);
    long counter = 0;
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; i++)
        ts.emplace_back([&] {
            for (int k = 0; k < 2000; k++) {
                down(&m);
                long v = counter;
                if ((k & 63) == 0) std::this_thread::yield();
                counter = v + 1;
                up(&m);
            }
        });
    for (auto& t : ts) t.join();
    EXPECT_EQ(counter, 8000);
    EXPECT_EQ(m.count, 1);
}

TEST(Semaphore, UpWakesSleeper) {
    struct semaphore s;
    sema_init(&s, 0);
    std::atomic<bool> got{false};
    std::thread t([&] {
        down(&s);
        got = true;
    });
    ASSERT_TRUE(vmk::wait_for_sleepers(1));
    EXPECT_FALSE(got.load());
    up(&s);
    t.join();
    EXPECT_TRUE(got.load());
}

int park_until_stopped(void* arg) {
    static_cast<std::atomic<int>*>(arg)->fetch_add(1);
    while (!kthread_should_stop()) {
        set_current_state(TASK_INTERRUPTIBLE);
        if (kthread_should_stop()) break;
        schedule();
    }
    __set_current_state(TASK_RUNNING);
    return 42;
}

TEST(Kthread, StartsWhenWokenNamedAndStops) {
    std::atomic<int> ran{0};
    const std::string long_name(50, 'x');
    task_struct* t = vmklnx_kthread_create(0, park_until_stopped, &ran, long_name.c_str());
    ASSERT_FALSE(vmk::is_err_ptr(t));
    auto names = vmk::kthread_names();
    EXPECT_NE(std::find(names.begin(), names.end(), std::string(39, 'x')), names.end());
    EXPECT_EQ(ran.load(), 0) << "a created thread waits for its first wake-up";
    EXPECT_EQ(wake_up_process(t), 1);
    EXPECT_EQ(kthread_stop(t), 42);
    EXPECT_EQ(ran.load(), 1);
    EXPECT_TRUE(vmk::kthread_wait_all());
    EXPECT_EQ(vmk::kthread_count(), 0u);
}

TEST(Kthread, InjectedCreateFailure) {
    std::atomic<int> ran{0};
    vmk::kthread_fail_next_create(-ENOMEM);
    task_struct* t = kthread_run(park_until_stopped, &ran, "doomed");
    ASSERT_TRUE(vmk::is_err_ptr(t));
    EXPECT_EQ(vmk::ptr_err(t), -ENOMEM);
    EXPECT_EQ(vmk::kthread_count(), 0u);
    t = kthread_run(park_until_stopped, &ran, "fine");
    ASSERT_FALSE(vmk::is_err_ptr(t));
    EXPECT_EQ(kthread_stop(t), 42);
}

TEST(Kthread, WaitModuleWaitsForThreadsOfThatObject) {
    // The function lies in this program: waiting on an address of the
    // program waits for the thread, an address elsewhere does not.
    std::atomic<int> ran{0};
    task_struct* t = kthread_run(park_until_stopped, &ran, "mod");
    ASSERT_FALSE(vmk::is_err_ptr(t));
    EXPECT_TRUE(vmk::kthread_wait_module(reinterpret_cast<const void*>(&vmk_GetJiffies), 100));
    EXPECT_FALSE(vmk::kthread_wait_module(reinterpret_cast<const void*>(&park_until_stopped), 50));
    kthread_stop(t);
    EXPECT_TRUE(vmk::kthread_wait_module(reinterpret_cast<const void*>(&park_until_stopped), 5000));
}

}  // namespace

namespace {
double thread_cpu_seconds() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}
}  // namespace

// Host spin locks exclude across racing threads, and a waiter whose holder
// is away (preempted, or sleeping as here) stops burning its core: it spins
// briefly, then sleeps until the word lets it in.
TEST(SpinLock, ContendedWaitersExcludeAndDoNotBurnACore) {
    spinlock_t l;
    spin_lock_init(&l);
    long counter = 0;
    std::vector<std::thread> th;
    for (int t = 0; t < 4; ++t)
        th.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                spin_lock(&l);
                counter = counter + 1;
                spin_unlock(&l);
            }
        });
    for (auto& t : th) t.join();
    EXPECT_EQ(counter, 80000);

    spin_lock(&l);
    double waiter_cpu = -1;
    std::thread waiter([&] {
        double c0 = thread_cpu_seconds();
        spin_lock(&l);
        waiter_cpu = thread_cpu_seconds() - c0;
        spin_unlock(&l);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    spin_unlock(&l);
    waiter.join();
    EXPECT_GE(waiter_cpu, 0);
    EXPECT_LT(waiter_cpu, 0.1) << "the waiter spun through the holder's absence";
}
