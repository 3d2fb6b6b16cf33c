// The log's atomic write contexts: the pool runs dry and a waiter takes the
// context that comes back, a failed channel gets none, a reused context
// starts clean, writers racing over two contexts never share one, and a pool
// whose building failed at any allocation is freed whole.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include <vmk/log.h>
#include <vmk/mem.h>

#include "kzmt_mem.h"
#include "kzmt_state.h"
#include "channel/zmt_brevon_chan.h"
#include "channel/zmt_channel.h"
#include "store/log/zmt_atomic_ioctx.h"
#include "store/log/zmt_log.h"

namespace {

// The page pool and heaps, once per process.
void memory_once() {
    static const int rc = izmt_init_memory();
    ASSERT_EQ(0, rc);
}

struct AtomicPool : ::testing::Test {
    std::unique_ptr<zamtrel_channel> ch{new zamtrel_channel{}};
    zmt_log log{};

    void SetUp() override {
        memory_once();
        ASSERT_EQ(0, zmt_chan_state_init(ch.get()));
        log.dev_name = "zmc5";
        log.channel = ch.get();
        ASSERT_EQ(0, zmt_atomic_ioctx_pool_create(&log));
    }
    void TearDown() override {
        zmt_atomic_ioctx_pool_destroy(&log);
        EXPECT_EQ(nullptr, log.atomic_ctx);
        zmt_chan_state_destroy(ch.get());
    }
    u32 waiters() { return __atomic_load_n(&log.atomic_waiters, __ATOMIC_SEQ_CST); }
};

TEST_F(AtomicPool, TheWriterPastTheLastContextWaitsForOneToReturn) {
    EXPECT_EQ(128u, log.atomic_free_count);
    std::vector<zmt_atomic_ioctx *> taken;
    std::set<zmt_atomic_ioctx *> distinct;
    for (int i = 0; i < ZMT_ATOMIC_IOCTX_COUNT; i++) {
        zmt_atomic_ioctx *c = zmt_atomic_ioctx_get(&log);
        ASSERT_NE(nullptr, c);
        EXPECT_EQ(&log, c->log);
        EXPECT_EQ((u32)ZMT_ATOMIC_IOCTX_NVECS, c->sgl->max_entries);
        EXPECT_NE(nullptr, c->range_buf);
        EXPECT_NE(nullptr, c->vec_buf);
        taken.push_back(c);
        distinct.insert(c);
    }
    EXPECT_EQ(128u, distinct.size());
    EXPECT_EQ(0u, log.atomic_free_count);

    // Two writers wait; two contexts come back one right after the other,
    // and both writers wake although only the first put ended the empty
    // spell.
    std::atomic<zmt_atomic_ioctx *> got[2]{};
    std::thread w0([&] { got[0] = zmt_atomic_ioctx_get(&log); });
    std::thread w1([&] { got[1] = zmt_atomic_ioctx_get(&log); });
    while (waiters() != 2)
        std::this_thread::yield();
    EXPECT_EQ(nullptr, got[0].load());
    EXPECT_EQ(nullptr, got[1].load());
    zmt_atomic_ioctx *back0 = taken[5], *back1 = taken[9];
    zmt_atomic_ioctx_put(&log, back0);
    zmt_atomic_ioctx_put(&log, back1);
    w0.join();
    w1.join();
    std::set<zmt_atomic_ioctx *> woke{got[0].load(), got[1].load()};
    EXPECT_EQ((std::set<zmt_atomic_ioctx *>{back0, back1}), woke);
    EXPECT_EQ(0u, log.atomic_free_count);
    for (zmt_atomic_ioctx *c : taken)
        if (c != back0 && c != back1)
            zmt_atomic_ioctx_put(&log, c);
    zmt_atomic_ioctx_put(&log, back0);
    zmt_atomic_ioctx_put(&log, back1);
    EXPECT_EQ(128u, log.atomic_free_count);
}

TEST_F(AtomicPool, AFailedChannelGetsNoContext) {
    ASSERT_TRUE(zmt_transition_state(&ch->state, ZAMTREL_CHANNEL_BAD, 0));
    EXPECT_EQ(nullptr, zmt_atomic_ioctx_get(&log));
    EXPECT_EQ(128u, log.atomic_free_count);
}

TEST_F(AtomicPool, AContextHandedOutAgainStartsClean) {
    zmt_atomic_ioctx *c = zmt_atomic_ioctx_get(&log);
    ASSERT_NE(nullptr, c);
    static u8 buf[3 * 4096];
    ASSERT_EQ(0, kzmt_sgl_map_bytes(c->sgl, buf, sizeof buf));
    ASSERT_NE(0u, kzmt_sgl_size(c->sgl));
    c->count[0] = 7;
    c->count[1] = 9;
    c->completion = 0x55;
    c->word = 0x1234;
    c->log = nullptr;
    zmt_atomic_ioctx_put(&log, c);
    zmt_atomic_ioctx *again = zmt_atomic_ioctx_get(&log);
    ASSERT_EQ(c, again);  // last in, first out
    EXPECT_EQ(0u, kzmt_sgl_size(again->sgl));
    EXPECT_EQ(0u, again->sgl->num_entries);
    EXPECT_EQ(0u, again->count[0]);
    EXPECT_EQ(0u, again->count[1]);
    EXPECT_EQ(0u, again->completion);
    EXPECT_EQ(&log, again->log);
    zmt_atomic_ioctx_put(&log, again);
}

TEST_F(AtomicPool, RacingWritersOverTwoContextsNeverShareOne) {
    std::vector<zmt_atomic_ioctx *> held;
    for (int i = 0; i < ZMT_ATOMIC_IOCTX_COUNT - 2; i++)
        held.push_back(zmt_atomic_ioctx_get(&log));
    std::atomic<int> owners[ZMT_ATOMIC_IOCTX_COUNT]{};
    std::atomic<int> shared{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < 6; t++)
        writers.emplace_back([&] {
            for (int r = 0; r < 3000; r++) {
                zmt_atomic_ioctx *c = zmt_atomic_ioctx_get(&log);
                std::atomic<int> &o = owners[c - log.atomic_ctx];
                if (o.fetch_add(1) != 0)
                    shared++;
                c->count[0]++;
                o.fetch_sub(1);
                zmt_atomic_ioctx_put(&log, c);
            }
        });
    for (auto &w : writers)
        w.join();
    EXPECT_EQ(0, shared.load());
    EXPECT_EQ(2u, log.atomic_free_count);
    EXPECT_EQ(0u, log.atomic_waiters);
    for (zmt_atomic_ioctx *c : held)
        zmt_atomic_ioctx_put(&log, c);
    EXPECT_EQ(128u, log.atomic_free_count);
}

// Every allocation of the build may fail: the build reports it and the
// teardown frees what was built, contexts' lists and buffers included.
TEST(AtomicPoolBuild, AFailureAtAnyAllocationIsUnwoundByTheTeardown) {
    memory_once();
    kzmt_mem_stats before{};
    kzmt_mem_get_stats(&before);
    // kmalloc calls: 0 the contexts, then two buffers per context.
    for (unsigned skip : {0u, 1u, 2u, 77u, 256u}) {
        zmt_log log{};
        log.dev_name = "zmc5";
        vmk::mem_inject_fault(vmk::MemFault::kmalloc, skip, 1);
        EXPECT_EQ(-ENOMEM, zmt_atomic_ioctx_pool_create(&log)) << skip;
        vmk::mem_clear_faults();
        zmt_atomic_ioctx_pool_destroy(&log);
        EXPECT_EQ(nullptr, log.atomic_ctx);
        EXPECT_EQ(0u, log.atomic_free_count);
        kzmt_mem_stats after{};
        kzmt_mem_get_stats(&after);
        EXPECT_EQ(before.heap_blocks, after.heap_blocks) << skip;
    }
}

} // namespace
