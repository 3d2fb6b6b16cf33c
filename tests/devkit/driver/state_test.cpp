// State objects: table and list transitions, tests, waits and counters.
#include <gtest/gtest.h>
#include <vmk/kthread.h>

#include <atomic>
#include <thread>

#include "kzmt_state.h"

namespace {

// Counts broadcasts of the object's condition variable without a thread.
struct wake_counter {
    wait_queue_entry_t e;
    int wakes = 0;
    static int fn(wait_queue_entry_t* e, unsigned, int, void*) {
        reinterpret_cast<wake_counter*>(e)->wakes++;
        return 0;
    }
    explicit wake_counter(zmt_state_object* obj) {
        e.flags = 0;
        e.task = nullptr;
        e.func = fn;
        INIT_LIST_HEAD(&e.entry);
        add_wait_queue(&obj->cv.wq, &e);
    }
};

// The groomer's erase-block table: {1,4} -> 6 result 2; {2..5} -> 6 result 1;
// {6..9} keep, result 0.
const zmt_state_transition_row kGroomTable[] = {
    {(1u << 1) | (1u << 4), 6, 2},
    {(1u << 2) | (1u << 3) | (1u << 4) | (1u << 5), 6, 1},
    {(1u << 6) | (1u << 7) | (1u << 8) | (1u << 9), ZMT_STATE_KEEP, 0},
    ZMT_STATE_TABLE_END,
};
const zmt_state_transition_row kEmptyTable[] = {ZMT_STATE_TABLE_END};
const zmt_state_transition_row kSelfTable[] = {{1u << 3, 3, 7}, ZMT_STATE_TABLE_END};

struct cb_seen {
    int answer = 0;
    bool locked = false;
};
int record_cb(int answer, void* arg) {
    auto* s = static_cast<std::pair<cb_seen*, zmt_state_object*>*>(arg);
    s->first->answer = answer;
    s->first->locked = zamtrel_spin_is_locked(&s->second->lock);
    return 1000 + answer;
}

TEST(StateTable, Transitions) {
    struct tcase {
        const zmt_state_transition_row* table;
        u32 from;
        int answer;
        u32 to;
    } cases[] = {
        {kGroomTable, 1, 2, 6},  {kGroomTable, 4, 2, 6},   // first matching row wins
        {kGroomTable, 5, 1, 6},  {kGroomTable, 7, 0, 7},   // keep: no change
        {kGroomTable, 0, -1, 0}, {kGroomTable, 31, -1, 31},  // no row
        {kGroomTable, 40, -1, 40},  // beyond the mask width: no row, no undefined shift
        {kEmptyTable, 1, -1, 1}, {kSelfTable, 3, 7, 3},     // to-state equal to current
    };
    for (const auto& c : cases) {
        for (bool with_cb : {false, true}) {
            zmt_state_object obj;
            zmt_state_object_init(&obj, c.from, "cv", "lk");
            wake_counter w(&obj);
            cb_seen seen;
            std::pair<cb_seen*, zmt_state_object*> arg{&seen, &obj};
            int r = zmt_state_transition(&obj, c.table, with_cb ? record_cb : nullptr, &arg);
            EXPECT_EQ(r, with_cb ? 1000 + c.answer : c.answer) << "from " << c.from;
            if (with_cb) {
                EXPECT_EQ(seen.answer, c.answer);
                EXPECT_TRUE(seen.locked) << "the callback runs under the lock";
            }
            EXPECT_EQ(obj.state, c.to);
            EXPECT_EQ(w.wakes, c.to != c.from ? 1 : 0) << "broadcast only on change";
            EXPECT_FALSE(zamtrel_spin_is_locked(&obj.lock));
            remove_wait_queue(&obj.cv.wq, &w.e);
        }
    }
}

int transition_va(zmt_state_object* obj, u32* old, u32 to, int n, ...) {
    va_list ap;
    va_start(ap, n);
    int r = zmt_transition_state_va(obj, old, to, n, ap);
    va_end(ap);
    return r;
}

TEST(StateList, Transitions) {
    struct tcase {
        u32 from, to;
        int n, a, b;
        int ok;
        u32 after;
        int wakes;
    } cases[] = {
        {3, 3, 0, 0, 0, 0, 3, 0},  // n = 0 to the current state: refused
        {3, 4, 0, 0, 0, 1, 4, 1},  // n = 0 to another state
        {3, 4, 2, 1, 2, 0, 3, 0},  // current state not listed: refused, nothing stored
        {3, 4, 2, 1, 3, 1, 4, 1},
        {3, 3, 2, 3, 5, 1, 3, 0},  // accepted without change: no broadcast
    };
    for (const auto& c : cases) {
        zmt_state_object obj;
        zmt_state_object_init(&obj, c.from, "cv", "lk");
        wake_counter w(&obj);
        u32 old = 0xdead;
        EXPECT_EQ(transition_va(&obj, &old, c.to, c.n, c.a, c.b), c.ok);
        EXPECT_EQ(old, c.from) << "the old state is reported also when refused";
        EXPECT_EQ(obj.state, c.after);
        EXPECT_EQ(w.wakes, c.wakes);
        obj.state = c.from;
        EXPECT_EQ(zmt_transition_state(&obj, c.to, c.n, c.a, c.b), c.ok);
        remove_wait_queue(&obj.cv.wq, &w.e);
    }
}

TEST(StateTests, MembershipAndCounters) {
    zmt_state_object obj;
    zmt_state_object_init(&obj, 5, "cv", "lk");
    EXPECT_EQ(zmt_state_in_one_of(&obj, 2, 4, 5), 1);
    EXPECT_EQ(zmt_state_in_one_of(&obj, 2, 4, 6), 0);
    EXPECT_EQ(zmt_state_in_one_of(&obj, 0), 0);
    EXPECT_EQ(zmt_state_not_in_one_of(&obj, 2, 4, 6), 1);
    EXPECT_EQ(zmt_state_not_in_one_of(&obj, 1, 5), 0);
    EXPECT_EQ(zmt_state_not_in_one_of(&obj, 0), 1);

    obj.state = 0;
    wake_counter w(&obj);
    zmt_state_down(&obj);
    EXPECT_EQ(obj.state, 0xFFFFFFFFu);
    zmt_state_up(&obj);
    zmt_state_up(&obj);
    EXPECT_EQ(obj.state, 1u);
    EXPECT_EQ(w.wakes, 3);
    remove_wait_queue(&obj.cv.wq, &w.e);
}

TEST(StateWait, ReturnsWithLockHeldOnceAStateIsReached) {
    zmt_state_object obj;
    zmt_state_object_init(&obj, 1, "cv", "lk");
    // Already true: at once, with the lock held.
    EXPECT_EQ(zmt_wait_on_states(&obj, 2, 1, 9), 1);
    EXPECT_TRUE(zamtrel_spin_is_locked(&obj.lock));
    zamtrel_spin_unlock_irqrestore(&obj.lock);

    std::atomic<u32> seen{0};
    std::atomic<bool> held{false};
    std::thread waiter([&] {
        zmt_wait_on_states(&obj, 2, 5, 9);
        seen = obj.state;
        held = zamtrel_spin_is_locked(&obj.lock);
        zamtrel_spin_unlock_irqrestore(&obj.lock);
    });
    ASSERT_TRUE(vmk::wait_for_sleepers(1));
    EXPECT_EQ(zmt_transition_state(&obj, 3, 0), 1);
    ASSERT_TRUE(vmk::wait_for_sleepers(1));  // woken, tested, waits again
    EXPECT_EQ(seen.load(), 0u);
    // A counter reaching the wanted value ends the wait too.
    zmt_state_up(&obj);
    zmt_state_up(&obj);
    waiter.join();
    EXPECT_EQ(seen.load(), 5u);
    EXPECT_TRUE(held.load());
}

}  // namespace
