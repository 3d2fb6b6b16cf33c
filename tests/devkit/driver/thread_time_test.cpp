// Time conversions, sleeps, kernel threads, timers and work on the virtual
// clock.
#include <errno.h>
#include <gtest/gtest.h>
#include <vmk/clock.h>
#include <vmk/kthread.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>

#include "kzmt_state.h"
#include "kzmt_thread.h"
#include "kzmt_time.h"

namespace {

class VirtualTime : public ::testing::Test {
protected:
    void SetUp() override { vmk::clock_use_virtual(); }
    void TearDown() override {
        flush_scheduled_work();
        vmk::clock_use_real();
    }
};

TEST(TimeConversion, UsecToTicksRoundsUpAndCaps) {
    struct tcase {
        u64 usecs, ticks;
    } cases[] = {
        {0, 0},           {1, 1},          {10000, 1},
        {10001, 2},       {0xFFFFB1E0ull, 429495},
        {0xFFFFB1E1ull, 0x7FFFFFFFFFFFFFFEull}, {~0ull, 0x7FFFFFFFFFFFFFFEull},
    };
    for (const auto& c : cases) EXPECT_EQ(zamtrel_usectohz(c.usecs), c.ticks) << c.usecs;
    EXPECT_EQ(zamtrel_hztousec(3), 30000u);
    EXPECT_EQ(zamtrel_HZ(), 100u);
}

TEST_F(VirtualTime, ClockReadingsFollowTheTick) {
    u64 t0 = zamtrel_get_lbolt();
    u64 us0 = zamtrel_getmicrotime();
    EXPECT_EQ(us0, t0 * 10000);
    vmk::clock_advance_ms(15);
    EXPECT_EQ(zamtrel_getmicrotime() - us0, 10000u) << "microseconds move in whole ticks";
    EXPECT_EQ(zamtrel_getnanotime(), zamtrel_get_lbolt() * 10000000ull);
    kzmt_udelay(100000);
    EXPECT_EQ(zamtrel_get_lbolt(), t0 + 1) << "a busy wait takes no virtual time";

    vmk::clock_set_wall(1700000000, 250);
    zamtrel_timespec w = zamtrel_getwallclocktime();
    EXPECT_EQ(w.tv_sec, 1700000000u);
    EXPECT_EQ(w.tv_nsec, 250u);
    vmk::clock_advance_ms(1000);
    EXPECT_EQ(kzmt_get_seconds(), 1700000001u);
}

TEST_F(VirtualTime, SleepsLastTheirTime) {
    for (bool noload : {false, true}) {
        std::atomic<bool> done{false};
        std::thread t([&] {
            if (noload)
                kzmt_msleep_noload(300000);
            else
                kzmt_msleep(300000);
            done = true;
        });
        ASSERT_TRUE(vmk::wait_for_timed_sleepers(1));
        vmk::clock_advance_ms(299990);
        EXPECT_FALSE(done.load());
        vmk::clock_advance_ms(10);
        t.join();
    }
}

// A worker in the driver's thread style: loops on timed condition-variable
// waits until its stop flag is set, then reports its exit in a state object.
enum { W_RUNNING = 1, W_STOP = 2, W_EXITED = 3 };
struct worker {
    zmt_state_object st;
    zamtrel_condvar cv;
    zamtrel_spinlock lock;
    std::atomic<int> passes{0};
    void* arg_seen = nullptr;
};

int worker_main(void* arg) {
    auto* w = static_cast<worker*>(arg);
    w->arg_seen = arg;
    zamtrel_spin_lock(&w->lock);
    while (w->st.state != W_STOP) {
        w->passes++;
        zamtrel_condvar_timedwait_noload(&w->cv, &w->lock, 10'000'000);
    }
    zamtrel_spin_unlock(&w->lock);
    zmt_transition_state(&w->st, W_EXITED, 1, W_STOP);
    return 0;
}

TEST_F(VirtualTime, ThreadByNameAndStopProtocol) {
    worker w;
    zmt_state_object_init(&w.st, W_RUNNING, "w-cv", "w-st");
    zamtrel_condvar_init(&w.cv, "cv");
    zamtrel_init_spin(&w.lock, "lk");
    const std::string dev = "zmc0-with-a-rather-long-bus-name-0000:03:00.0";
    EXPECT_EQ(zamtrel_create_kthread(worker_main, &w, -1, "%s-worker", dev.c_str()), 1);
    ASSERT_TRUE(vmk::wait_for_timed_sleepers(1));
    auto names = vmk::kthread_names();
    const std::string want = (dev + "-worker").substr(0, 39);
    EXPECT_NE(std::find(names.begin(), names.end(), want), names.end());
    EXPECT_EQ(w.arg_seen, &w);
    EXPECT_EQ(w.passes.load(), 1);

    vmk::clock_advance_ms(10000);  // one 10 s slice
    ASSERT_TRUE(vmk::wait_for_timed_sleepers(1));
    EXPECT_EQ(w.passes.load(), 2);

    zamtrel_spin_lock(&w.lock);
    zmt_transition_state(&w.st, W_STOP, 1, W_RUNNING);
    zamtrel_condvar_broadcast(&w.cv);
    zamtrel_spin_unlock(&w.lock);
    zmt_wait_on_states(&w.st, 1, W_EXITED);
    zamtrel_spin_unlock_irqrestore(&w.st.lock);
    EXPECT_TRUE(vmk::kthread_wait_all());
}

TEST_F(VirtualTime, FailedThreadCreationStartsNothing) {
    worker w;
    zmt_state_object_init(&w.st, W_RUNNING, "w-cv", "w-st");
    vmk::kthread_fail_next_create(-ENOMEM);
    EXPECT_EQ(zamtrel_create_kthread(worker_main, &w, -1, "zmt-fmt-%s", "x"), -ENOMEM);
    EXPECT_EQ(vmk::kthread_count(), 0u);
    EXPECT_EQ(w.passes.load(), 0);
}

std::atomic<int> g_fired{0};
std::atomic<unsigned long> g_fired_data{0};
void on_timer(unsigned long data) {
    g_fired++;
    g_fired_data = data;
}

TEST_F(VirtualTime, RelativeTimerAndDelete) {
    g_fired = 0;
    zamtrel_timer t;
    zamtrel_init_timer(&t);
    zamtrel_set_timer_function(&t, on_timer);
    zamtrel_set_timer_data(&t, 0xfeed);
    zamtrel_set_relative_timer(&t, 5);
    vmk::clock_advance_ms(40);
    EXPECT_EQ(g_fired.load(), 0);
    vmk::clock_advance_ms(10);
    EXPECT_EQ(g_fired.load(), 1);
    EXPECT_EQ(g_fired_data.load(), 0xfeedu);

    zamtrel_set_relative_timer(&t, 1);
    zamtrel_del_timer(&t);
    vmk::clock_advance_ms(100);
    EXPECT_EQ(g_fired.load(), 1);
}

std::atomic<int> g_work{0};
void on_work(zamtrel_work*) { g_work++; }

TEST_F(VirtualTime, WorkAndDelayedWork) {
    g_work = 0;
    zamtrel_work w;
    w.cpu = 7;
    void* entry = zamtrel_setup_dpc(&w, on_work);
    EXPECT_EQ(entry, &w.entry);
    EXPECT_EQ(w.pending, 0u);
    EXPECT_EQ(w.cpu, -1);
    EXPECT_TRUE(list_empty(&w.entry));
    EXPECT_EQ(zamtrel_schedule_work(&w), 1);
    flush_scheduled_work();
    EXPECT_EQ(g_work.load(), 1);

    zamtrel_delayed_work d;
    zamtrel_init_delayed_work(&d, on_work);
    EXPECT_EQ(zamtrel_schedule_delayed_work(&d, 50'000'001), 1);  // 5001 ticks
    vmk::clock_advance_ms(50000);
    flush_scheduled_work();
    EXPECT_EQ(g_work.load(), 1);
    vmk::clock_advance_ms(10);
    flush_scheduled_work();
    EXPECT_EQ(g_work.load(), 2);
    zamtrel_destroy_delayed_work(&d);
    zamtrel_destroy_work(&w);
}

}  // namespace
