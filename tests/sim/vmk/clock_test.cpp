// Host clock, timers and work on the virtual clock.
#include <gtest/gtest.h>
#include <vmk/clock.h>
#include <vmk/kthread.h>
#include <vmk/timer.h>
#include <vmk/work.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

class VirtualClock : public ::testing::Test {
protected:
    void SetUp() override { vmk::clock_use_virtual(); }
    void TearDown() override {
        flush_scheduled_work();
        vmk::clock_use_real();
    }
};

TEST_F(VirtualClock, TicksWallAndDelaysFollowTheVirtualClock) {
    unsigned long j0 = vmk_GetJiffies();
    udelay(500000);
    mdelay(100);
    EXPECT_EQ(vmk_GetJiffies(), j0) << "busy waits take no virtual time";
    vmk::clock_advance_us(9999);
    EXPECT_EQ(vmk_GetJiffies(), j0);
    vmk::clock_advance_us(1);
    EXPECT_EQ(vmk_GetJiffies(), j0 + 1);

    vmk::clock_set_wall(1000000, 0);
    vmk::clock_advance_ms(2500);
    timespec64 ts;
    getnstimeofday64(&ts);
    EXPECT_EQ(ts.tv_sec, 1000002);
    EXPECT_EQ(ts.tv_nsec, 500000000);
    EXPECT_EQ(get_seconds(), 1000002u);
    EXPECT_EQ(vmk_GetJiffies(), j0 + 251);
}

struct fire_log {
    std::vector<std::pair<int, unsigned long>> fired;  // (id, tick at firing)
};
fire_log g_log;
timer_list g_periodic;
int g_periodic_left = 0;

void log_fire(unsigned long id) { g_log.fired.emplace_back(static_cast<int>(id), vmk_GetJiffies()); }
void periodic(unsigned long) {
    g_log.fired.emplace_back(99, vmk_GetJiffies());
    if (--g_periodic_left > 0) mod_timer(&g_periodic, vmk_GetJiffies() + 3);
}

TEST_F(VirtualClock, TimersFireInExpiryOrderAtTheirOwnTick) {
    g_log.fired.clear();
    unsigned long j0 = vmk_GetJiffies();
    timer_list a, b, c;
    setup_timer(&a, log_fire, 1);
    setup_timer(&b, log_fire, 2);
    setup_timer(&c, log_fire, 3);
    mod_timer(&a, j0 + 20);
    mod_timer(&b, j0 + 5);
    mod_timer(&c, j0 + 500);
    setup_timer(&g_periodic, periodic, 0);
    g_periodic_left = 3;
    mod_timer(&g_periodic, j0 + 3);
    EXPECT_EQ(mod_timer(&c, j0 + 50), 1) << "re-arming a pending timer reports it";
    EXPECT_EQ(vmk::timer_pending_count(), 4u);

    vmk::clock_advance_ms(490);  // to j0 + 49
    std::vector<std::pair<int, unsigned long>> want = {
        {99, j0 + 3}, {2, j0 + 5}, {99, j0 + 6}, {99, j0 + 9}, {1, j0 + 20}};
    EXPECT_EQ(g_log.fired, want);
    EXPECT_TRUE(timer_pending(&c));
    EXPECT_EQ(del_timer(&c), 1);
    vmk::clock_advance_ms(1000);
    EXPECT_EQ(g_log.fired.size(), want.size()) << "a deleted timer never fires";
    EXPECT_EQ(del_timer_sync(&c), 0);
}

std::atomic<bool> g_in_cb{false}, g_release{false};
void blocking_cb(unsigned long) {
    g_in_cb = true;
    while (!g_release) std::this_thread::yield();
}

TEST_F(VirtualClock, DelTimerSyncWaitsForRunningCallback) {
    g_in_cb = false;
    g_release = false;
    timer_list t;
    setup_timer(&t, blocking_cb, 0);
    mod_timer(&t, vmk_GetJiffies() + 1);
    std::thread adv([] { vmk::clock_advance_ticks(1); });
    while (!g_in_cb) std::this_thread::yield();
    std::atomic<bool> deleted{false};
    std::thread del([&] {
        del_timer_sync(&t);
        deleted = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(deleted.load()) << "del_timer_sync returned while the callback ran";
    g_release = true;
    del.join();
    adv.join();
    EXPECT_TRUE(deleted.load());
}

TEST_F(VirtualClock, TimedSleepsWakeWhenTheirDeadlinePasses) {
    // A 10 s, a 50 s and a 300 s sleeper; each wakes exactly at its time.
    struct sleeper {
        long ticks;
        std::atomic<long> left{-1};
        std::thread th;
    } s[3];
    s[0].ticks = 10 * HZ;
    s[1].ticks = 50 * HZ;
    s[2].ticks = 300 * HZ;
    for (auto& x : s)
        x.th = std::thread([&x] { x.left = schedule_timeout_uninterruptible(x.ticks); });
    ASSERT_TRUE(vmk::wait_for_timed_sleepers(3));
    vmk::clock_advance_ms(9990);
    EXPECT_EQ(vmk::timed_sleepers(), 3u);
    vmk::clock_advance_ms(10);
    s[0].th.join();
    EXPECT_EQ(s[0].left.load(), 0);
    EXPECT_EQ(vmk::timed_sleepers(), 2u);
    vmk::clock_advance_ms(40000);
    s[1].th.join();
    EXPECT_EQ(vmk::timed_sleepers(), 1u);
    vmk::clock_advance_ms(250000);
    s[2].th.join();
    EXPECT_EQ(s[2].left.load(), 0);
}

TEST_F(VirtualClock, EarlyWakeReturnsTicksLeftAndMsleepLastsItsTime) {
    std::atomic<long> left{-1};
    task_struct* task = nullptr;
    std::atomic<bool> ready{false};
    std::thread t([&] {
        task = get_current();
        ready = true;
        left = schedule_timeout_interruptible(100);
    });
    ASSERT_TRUE(vmk::wait_for_timed_sleepers(1));
    while (!ready) std::this_thread::yield();
    vmk::clock_advance_ticks(30);
    wake_up_process(task);
    t.join();
    EXPECT_EQ(left.load(), 70);
    EXPECT_EQ(vmk::timer_pending_count(), 0u) << "the sleep's timer is gone";

    // msleep ignores early wake-ups: it returns only when its time is up.
    std::atomic<bool> done{false};
    unsigned long j0 = vmk_GetJiffies();
    std::thread m([&] {
        task = get_current();
        msleep(50000);
        done = true;
    });
    ASSERT_TRUE(vmk::wait_for_timed_sleepers(1));
    wake_up_process(task);
    ASSERT_TRUE(vmk::wait_for_timed_sleepers(1));
    vmk::clock_advance_ms(49990);
    EXPECT_FALSE(done.load());
    vmk::clock_advance_ms(10);
    m.join();
    EXPECT_EQ(vmk_GetJiffies(), j0 + 5000);
}

std::atomic<int> g_work_runs{0};
void count_work(work_struct*) { g_work_runs++; }

TEST_F(VirtualClock, WorkAndDelayedWork) {
    g_work_runs = 0;
    work_struct w;
    init_work(&w, count_work);
    EXPECT_EQ(schedule_work(&w), 1);
    flush_scheduled_work();
    EXPECT_EQ(g_work_runs.load(), 1);

    delayed_work dw;
    init_delayed_work(&dw, count_work);
    EXPECT_EQ(schedule_delayed_work(&dw, 300 * HZ), 1);
    EXPECT_EQ(schedule_delayed_work(&dw, 1), 0) << "already pending";
    vmk::clock_advance_ms(299990);
    flush_scheduled_work();
    EXPECT_EQ(g_work_runs.load(), 1);
    vmk::clock_advance_ms(10);
    flush_scheduled_work();
    EXPECT_EQ(g_work_runs.load(), 2);
    EXPECT_EQ(dw.work.pending, 0u);

    EXPECT_EQ(schedule_delayed_work(&dw, 10), 1);
    EXPECT_EQ(cancel_delayed_work_sync(&dw), 1);
    vmk::clock_advance_ms(1000);
    flush_scheduled_work();
    EXPECT_EQ(g_work_runs.load(), 2);
    EXPECT_EQ(schedule_delayed_work(&dw, 0), 1) << "cancel leaves it re-armable";
    flush_scheduled_work();
    EXPECT_EQ(g_work_runs.load(), 3);
}

TEST(RealClock, TickAdvancesOnItsOwn) {
    ASSERT_FALSE(vmk::clock_is_virtual());
    unsigned long j0 = vmk_GetJiffies();
    msleep(20);
    EXPECT_GE(vmk_GetJiffies(), j0 + 2);
}

// The signals a thread of this process blocks, from its status file, for
// every thread whose name is `name`; empty when none has it.
std::vector<unsigned long long> blocked_signals_of(const std::string &name) {
    std::vector<unsigned long long> masks;
    for (const auto &task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string n;
        std::getline(comm, n);
        if (n != name)
            continue;
        std::ifstream status(task.path() / "status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("SigBlk:", 0) == 0)
                masks.push_back(std::stoull(line.substr(7), nullptr, 16));
    }
    return masks;
}

TEST(HostThreads, TheTickAndWorkThreadsNeverTakeTheProcessSignals) {
    // Both start before a host program can set its own mask (the tick at
    // load); a stop signal delivered to either would end the host.
    flush_scheduled_work();  // the work thread exists from here on
    for (const char *name : {"vmk-timer", "events"}) {
        // Each thread names itself when it starts running: wait for that.
        auto masks = blocked_signals_of(name);
        for (int i = 0; i < 2000 && masks.empty(); i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            masks = blocked_signals_of(name);
        }
        ASSERT_FALSE(masks.empty()) << name;
        for (unsigned long long m : masks)
            for (int sig : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2})
                EXPECT_TRUE(m & (1ull << (sig - 1))) << name << " takes signal " << sig;
    }
}

}  // namespace
