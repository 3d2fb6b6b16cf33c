// Spin locks, read-write locks, mutexes, condition variables, atomics and bits.
#include <gtest/gtest.h>
#include <vmk/clock.h>
#include <vmk/kthread.h>
#include <vmk/sync.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kzmt_lock.h"

namespace {

TEST(SpinLock, FieldsAndIrqStateByWayOfTaking) {
    zamtrel_spinlock l;
    l.irqsave_flags = 0x1234;  // init leaves it alone
    zamtrel_init_spin(&l, "t");
    EXPECT_EQ(l.lock, 1);
    EXPECT_EQ(l.owner, ZAMTREL_SPIN_OWNER_FREE);
    EXPECT_EQ(l.irqsave_flags, 0x1234u);
    EXPECT_FALSE(zamtrel_spin_is_locked(&l));

    zamtrel_spin_lock(&l);
    EXPECT_TRUE(zamtrel_spin_is_locked(&l));
    EXPECT_EQ(l.owner, kzmt_current_cpu());
    EXPECT_NE(l.caller, 0u);
    EXPECT_FALSE(irqs_disabled());
    zamtrel_spin_unlock(&l);
    EXPECT_EQ(l.owner, ZAMTREL_SPIN_OWNER_FREE);
    EXPECT_FALSE(zamtrel_spin_is_irqsaved(&l));

    zamtrel_spin_lock_irqsave(&l);
    EXPECT_TRUE(irqs_disabled());
    zamtrel_spin_unlock_irqrestore(&l);
    EXPECT_FALSE(irqs_disabled());
    EXPECT_TRUE(zamtrel_spin_is_irqsaved(&l));

    // Taken irqsave with interrupts already off: they stay off after release.
    unsigned long outer = arch_local_irq_save();
    zamtrel_spin_lock_irqsave_nested(&l, 1);
    zamtrel_spin_unlock_irqrestore(&l);
    EXPECT_TRUE(irqs_disabled());
    arch_local_irq_restore(outer);

    zamtrel_spin_lock_irq(&l);
    EXPECT_TRUE(irqs_disabled());
    zamtrel_spin_unlock_irq(&l);
    EXPECT_FALSE(irqs_disabled());
    EXPECT_FALSE(zamtrel_spin_is_locked(&l));
}

TEST(SpinLock, TrylockOnHeldLock) {
    struct tcase {
        bool irqs_off_before;
        bool irqsave;
    } cases[] = {{false, false}, {false, true}, {true, true}};
    for (const auto& c : cases) {
        zamtrel_spinlock l;
        zamtrel_init_spin(&l, "t");
        zamtrel_spin_lock(&l);
        unsigned long outer = c.irqs_off_before ? arch_local_irq_save() : 0;
        int got = c.irqsave ? zamtrel_spin_trylock_irqsave(&l) : zamtrel_spin_trylock(&l);
        EXPECT_EQ(got, 0);
        EXPECT_EQ(l.lock, 0) << "a failed trylock leaves the lock held";
        EXPECT_EQ(irqs_disabled() != 0, c.irqs_off_before) << "interrupt state is restored";
        if (c.irqs_off_before) arch_local_irq_restore(outer);
        zamtrel_spin_unlock(&l);
        EXPECT_EQ(c.irqsave ? zamtrel_spin_trylock_irqsave(&l) : zamtrel_spin_trylock(&l), 1);
        EXPECT_EQ(zamtrel_spin_is_irqsaved(&l) != 0, c.irqsave);
        if (c.irqsave)
            zamtrel_spin_unlock_irqrestore(&l);
        else
            zamtrel_spin_unlock(&l);
        EXPECT_FALSE(irqs_disabled());
    }
}

TEST(SpinLock, ExcludesUnderContention) {
    zamtrel_spinlock l;
    zamtrel_init_spin(&l, "t");
    zamtrel_rw_spinlock rw;
    zamtrel_init_rw_spin(&rw);
    long counter = 0, rw_counter = 0;
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; i++)
        ts.emplace_back([&, i] {
            for (int k = 0; k < 5000; k++) {
                if ((k + i) & 1) {
                    zamtrel_spin_lock_irqsave(&l);
                    counter++;
                    zamtrel_spin_unlock_irqrestore(&l);
                } else {
                    zamtrel_spin_lock(&l);
                    counter++;
                    zamtrel_spin_unlock(&l);
                }
                zamtrel_spin_write_lock(&rw);
                rw_counter++;
                zamtrel_spin_write_unlock(&rw);
                zamtrel_spin_read_lock(&rw);
                EXPECT_GE(rw_counter, 1);
                zamtrel_spin_read_unlock(&rw);
            }
        });
    for (auto& t : ts) t.join();
    EXPECT_EQ(counter, 20000);
    EXPECT_EQ(rw_counter, 20000);
    EXPECT_EQ(l.lock, 1);
    EXPECT_EQ(rw.lock, ZAMTREL_RW_LOCK_BIAS);
}

TEST(RwSpinLock, ReadersShareWriterTakesWholeBias) {
    zamtrel_rw_spinlock rw;
    zamtrel_init_rw_spin(&rw);
    zamtrel_spin_read_lock(&rw);
    zamtrel_spin_read_lock(&rw);
    EXPECT_EQ(rw.lock, ZAMTREL_RW_LOCK_BIAS - 2);
    std::atomic<bool> wrote{false};
    std::thread w([&] {
        zamtrel_spin_write_lock(&rw);
        wrote = true;
        zamtrel_spin_write_unlock(&rw);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(wrote.load());
    zamtrel_spin_read_unlock(&rw);
    zamtrel_spin_read_unlock(&rw);
    w.join();
    EXPECT_EQ(rw.lock, ZAMTREL_RW_LOCK_BIAS);
}

TEST(Mutex, TrylockSleepAndWake) {
    zamtrel_mutex m;
    zamtrel_mutex_init(&m, "m");
    EXPECT_EQ(m.sem.count, 1);
    EXPECT_EQ(zamtrel_mutex_trylock(&m), 1);
    EXPECT_EQ(zamtrel_mutex_trylock(&m), 0);
    EXPECT_EQ(m.sem.count, 0) << "the failed trylock restores the count";
    std::atomic<bool> got{false};
    std::thread t([&] {
        zamtrel_mutex_lock(&m);
        got = true;
        zamtrel_mutex_unlock(&m);
    });
    ASSERT_TRUE(vmk::wait_for_sleepers(1));
    EXPECT_FALSE(got.load());
    zamtrel_mutex_unlock(&m);
    t.join();
    EXPECT_TRUE(got.load());
    EXPECT_EQ(m.sem.count, 1);
}

TEST(Rwsem, SecondReaderSleepsUntilFirstLeaves) {
    zamtrel_rwsem s;
    zamtrel_rwsem_init(&s, "s");
    zamtrel_rwsem_down_read(&s);
    std::atomic<bool> second{false};
    std::thread t([&] {
        zamtrel_rwsem_down_read(&s);
        second = true;
        zamtrel_rwsem_up_read(&s);
    });
    ASSERT_TRUE(vmk::wait_for_sleepers(1));
    EXPECT_FALSE(second.load());
    zamtrel_rwsem_up_read(&s);
    t.join();
    EXPECT_TRUE(second.load());
}

// Readers share the semaphore; a writer has it alone; a writer waiting
// for the readers holds back the readers that come after it.
TEST(SharedRwsem, ReadersShareAWriterWaitsAndHoldsBackLaterReaders) {
    zamtrel_shared_rwsem s;
    zamtrel_shared_rwsem_init(&s, "s");
    zamtrel_shared_rwsem_down_read(&s);
    std::atomic<bool> second{false}, wrote{false}, third{false};
    std::thread reader([&] {
        zamtrel_shared_rwsem_down_read(&s);
        second = true;
        zamtrel_shared_rwsem_up_read(&s);
    });
    reader.join();
    EXPECT_TRUE(second.load());
    std::thread writer([&] {
        zamtrel_shared_rwsem_down_write(&s);
        wrote = true;
        zamtrel_shared_rwsem_up_write(&s);
    });
    ASSERT_TRUE(vmk::wait_for_sleepers(1, 30000));
    std::thread late([&] {
        zamtrel_shared_rwsem_down_read(&s);
        third = true;
        EXPECT_TRUE(wrote.load());
        zamtrel_shared_rwsem_up_read(&s);
    });
    ASSERT_TRUE(vmk::wait_for_sleepers(2, 30000));
    EXPECT_FALSE(wrote.load());
    EXPECT_FALSE(third.load());
    zamtrel_shared_rwsem_up_read(&s);
    writer.join();
    late.join();
    EXPECT_TRUE(wrote.load());
    EXPECT_TRUE(third.load());
    EXPECT_EQ(0, s.state);
    zamtrel_shared_rwsem_delete(&s);
}

// Under contention no writer ever meets a reader or another writer, and
// every taker gets through (no lost wake-up).
TEST(SharedRwsem, WritersAreAloneUnderContention) {
    zamtrel_shared_rwsem s;
    zamtrel_shared_rwsem_init(&s, "s");
    std::atomic<int> readers{0}, writers{0}, wrong{0};
    std::atomic<u32> read_rounds{0};
    constexpr int kRounds = 3000;
    std::vector<std::thread> ts;
    for (int t = 0; t < 6; t++)
        ts.emplace_back([&, t] {
            for (int i = 0; i < kRounds; i++) {
                if ((i + t) % 4 == 0) {
                    zamtrel_shared_rwsem_down_write(&s);
                    if (writers.fetch_add(1) != 0 || readers.load() != 0)
                        wrong++;
                    writers.fetch_sub(1);
                    zamtrel_shared_rwsem_up_write(&s);
                } else {
                    zamtrel_shared_rwsem_down_read(&s);
                    readers.fetch_add(1);
                    if (writers.load() != 0)
                        wrong++;
                    read_rounds++;
                    readers.fetch_sub(1);
                    zamtrel_shared_rwsem_up_read(&s);
                }
            }
        });
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(0, wrong.load());
    EXPECT_EQ(6u * kRounds * 3 / 4, read_rounds.load());
    EXPECT_EQ(0, s.state);
    EXPECT_EQ(0u, s.writers_waiting);
    EXPECT_EQ(0u, s.sleepers);
    zamtrel_shared_rwsem_delete(&s);
}

class Condvar : public ::testing::Test {
protected:
    void SetUp() override {
        vmk::clock_use_virtual();
        zamtrel_init_spin(&lock, "cv-lock");
        zamtrel_condvar_init(&cv, "cv");
    }
    void TearDown() override { vmk::clock_use_real(); }
    zamtrel_spinlock lock;
    zamtrel_condvar cv;
};

TEST_F(Condvar, TimedWaitDropsAndRetakesTheLockTheWayItWasTaken) {
    for (bool irqsave : {false, true}) {
        struct seen {
            int woken = -1;
            bool locked_after = false, irqsaved_after = false, irqs_off_after = false;
            bool irqs_off_after_release = true;
        } s;
        bool flag = false;
        std::thread waiter([&] {
            if (irqsave)
                zamtrel_spin_lock_irqsave(&lock);
            else
                zamtrel_spin_lock(&lock);
            while (!flag) s.woken = zamtrel_condvar_timedwait(&cv, &lock, 10'000'000);
            s.locked_after = zamtrel_spin_is_locked(&lock);
            s.irqsaved_after = zamtrel_spin_is_irqsaved(&lock);
            s.irqs_off_after = irqs_disabled();
            if (irqsave)
                zamtrel_spin_unlock_irqrestore(&lock);
            else
                zamtrel_spin_unlock(&lock);
            s.irqs_off_after_release = irqs_disabled();
        });
        ASSERT_TRUE(vmk::wait_for_timed_sleepers(1));
        // The waiter dropped the lock: it can be taken here.
        zamtrel_spin_lock_irqsave(&lock);
        flag = true;
        zamtrel_condvar_signal(&cv);
        zamtrel_spin_unlock_irqrestore(&lock);
        waiter.join();
        EXPECT_EQ(s.woken, 1) << "irqsave=" << irqsave;
        EXPECT_TRUE(s.locked_after);
        EXPECT_EQ(s.irqsaved_after, irqsave);
        EXPECT_EQ(s.irqs_off_after, irqsave);
        EXPECT_FALSE(s.irqs_off_after_release);
    }
}

TEST_F(Condvar, MicrosecondWaitLastsOneWholeTick) {
    struct tcase {
        int kind;  // 0 timedwait, 1 noload, 2 noload_elapsed
        u64 usecs;
        u64 expect;  // 0 timed out, or the microseconds waited
    } cases[] = {{0, 1, 0}, {1, 1, 0}, {2, 1, 10000}, {2, 10001, 20000}};
    for (const auto& c : cases) {
        u64 result = 99;
        std::thread waiter([&] {
            zamtrel_spin_lock(&lock);
            if (c.kind == 0) result = zamtrel_condvar_timedwait(&cv, &lock, c.usecs);
            if (c.kind == 1) result = zamtrel_condvar_timedwait_noload(&cv, &lock, c.usecs);
            if (c.kind == 2) result = zamtrel_condvar_timedwait_noload_elapsed(&cv, &lock, c.usecs);
            zamtrel_spin_unlock(&lock);
        });
        ASSERT_TRUE(vmk::wait_for_timed_sleepers(1));
        u64 ticks = (c.usecs + 9999) / 10000;
        vmk::clock_advance_ms(ticks * 10 - 1);
        EXPECT_EQ(vmk::timed_sleepers(), 1u) << "woke before its tick, case " << c.kind;
        vmk::clock_advance_ms(1);
        waiter.join();
        EXPECT_EQ(result, c.expect) << "case " << c.kind << " usecs " << c.usecs;
    }
}

TEST_F(Condvar, SignalWakesOneBroadcastAll) {
    int wakes = 0;
    std::vector<std::thread> ts;
    for (int i = 0; i < 3; i++)
        ts.emplace_back([&] {
            zamtrel_spin_lock_irqsave(&lock);
            zamtrel_condvar_wait(&cv, &lock);
            wakes++;
            zamtrel_spin_unlock_irqrestore(&lock);
        });
    ASSERT_TRUE(vmk::wait_for_sleepers(3));
    zamtrel_condvar_signal(&cv);
    ASSERT_TRUE(vmk::wait_for_sleepers(2));
    EXPECT_EQ(vmk::sleepers(), 2u);
    zamtrel_condvar_broadcast(&cv);
    for (auto& t : ts) t.join();
    EXPECT_EQ(wakes, 3);
}

TEST(Atomics, AddSubAndBits) {
    u32 v = 5;
    EXPECT_EQ(kzmt_atomic_add(3, &v), 8u);
    EXPECT_EQ(kzmt_atomic_sub(10, &v), 0xFFFFFFFEu);

    u32 words[4] = {};
    EXPECT_EQ(kzmt_test_and_set_bit(37, words), 0);
    EXPECT_EQ(words[1], 1u << 5);
    EXPECT_EQ(words[0], 0u);
    EXPECT_EQ(kzmt_test_and_set_bit(37, words), 255);
    EXPECT_EQ(kzmt_test_bit(37, words), -1);
    EXPECT_EQ(kzmt_test_bit(36, words), 0);
    EXPECT_EQ(kzmt_test_and_clear_bit(37, words), 255);
    EXPECT_EQ(kzmt_test_and_clear_bit(37, words), 0);
    kzmt_set_bit(127, words);
    EXPECT_EQ(words[3], 0x80000000u);
    // Negative bit numbers address the words below the pointer.
    kzmt_set_bit(-1, &words[2]);
    EXPECT_EQ(words[1], 0x80000000u);
    kzmt_clear_bit(-1, &words[2]);
    kzmt_clear_bit(127, words);
    EXPECT_EQ(words[1] | words[3], 0u);
}

}  // namespace
