// Bring-up that fails: every step of card attach, controller start and
// post-register in turn, allocations and thread starts that fail, a stuck
// flush request at worker start, a control device that cannot be made.
// A card that fails leaves the host up, the other card serving and the
// memory accounting as it was before the card was plugged.
#include "bringup_fixture.h"

#include <errno.h>

namespace zmt_test {
namespace {

class CardBringupFailure : public bringup_fixture {
protected:
    // Card A comes up at load; card B is plugged and unplugged by the test.
    void SetUp() override
    {
        bringup_fixture::SetUp();
        a_ = &plug(small());
        card::Settings s = small();
        s.name = "b";
        cards_.emplace_back();
        b_ = &cards_.back();
        b_->card = card::Card::create(s);
        ASSERT_NE(vmk::pci_add_bridge(nullptr, 0, 2, 0, 2), nullptr);
    }
    // Loads the module with card A, then brings card B up and takes it
    // away once: the driver's object caches keep the pages their objects
    // used for reuse, so the memory a later probe of B leaves is compared
    // with the accounts after this first round.
    bool load_a(std::vector<std::string> params = {"brevon_load_midprom=0"})
    {
        if (!load(params))
            return false;
        EXPECT_NE(dev_of(*a_), nullptr) << host_log();
        plug_b();
        EXPECT_NE(dev_of(*b_), nullptr) << host_log();
        unplug(*b_);
        return dev_of(*a_) != nullptr;
    }
    void plug_b()
    {
        b_->pdev = b_->card->plug(2, 0);
        ASSERT_NE(b_->pdev, nullptr);
        b_->plugged = true;
    }
    // Card A is as it was: registered, running, its worker alive.
    void expect_a_serving()
    {
        zamtrel_nand_device *d = dev_of(*a_);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->flags & ZMT_MINIMAL, force_minimal_ ? 1u : 0u);
        if (!force_minimal_) {
            EXPECT_EQ(zmt_chan_state(&d->channel), (u32)ZAMTREL_CHANNEL_RUNNING);
        }
        EXPECT_EQ(zmt_card_list_count(), 1u);
        EXPECT_EQ(zmt_started_device_list, d);
        EXPECT_EQ(d->started_next, nullptr);
    }

    slot *a_ = nullptr;
    slot *b_ = nullptr;
    bool force_minimal_ = false;
};

struct table {
    const char *name;
    u32 steps;
};

TEST_F(CardBringupFailure, EveryStepFailingInTurnRemovesOnlyThatCard)
{
    ASSERT_TRUE(load_a());
    const table tables[] = {{"pci attach", 7}, {"controller start", 22}, {"post-register", 4}};
    for (const table &t : tables) {
        for (u32 k = 0; k < t.steps; k++) {
            SCOPED_TRACE(std::string(t.name) + " step " + std::to_string(k));
            mem_snapshot before = memory();
            vmk::log_clear();
            zmt_steps_fail_at(t.name, k, -EIO);
            plug_b();
            EXPECT_TRUE(logged("failed (injected): -5")) << host_log();
            EXPECT_EQ(card_of(*b_), nullptr) << host_log();
            EXPECT_TRUE(logged("Driver probe failed on all pipelines")) << host_log();
            unplug(*b_);
            EXPECT_EQ(memory(), before) << host_log();
            expect_a_serving();
        }
    }
    // And the same card comes up when nothing fails.
    plug_b();
    ASSERT_NE(dev_of(*b_), nullptr) << host_log();
    EXPECT_EQ(dev_of(*b_)->flags, 0u);
    EXPECT_EQ(zmt_card_list_count(), 2u);
}

TEST_F(CardBringupFailure, EveryStepOfAMinimalDeviceFailingInTurn)
{
    force_minimal_ = true;
    ASSERT_TRUE(load_a({"brevon_load_midprom=0", "force_minimal_mode=1"}));
    const table tables[] = {{"controller start", 22}, {"minimal post-register", 1}};
    for (const table &t : tables) {
        for (u32 k = 0; k < t.steps; k++) {
            SCOPED_TRACE(std::string(t.name) + " step " + std::to_string(k));
            mem_snapshot before = memory();
            zmt_steps_fail_at(t.name, k, -EIO);
            plug_b();
            EXPECT_EQ(card_of(*b_), nullptr) << host_log();
            unplug(*b_);
            EXPECT_EQ(memory(), before);
            expect_a_serving();
        }
    }
}

// Each allocation of the module heap during card B's probe fails in turn
// (the first 48, then a spread over the rest): B comes up (perhaps minimal)
// or is removed; nothing it took stays behind.
TEST_F(CardBringupFailure, AllocationsFailingInTurnLeaveNothingBehind)
{
    ASSERT_TRUE(load_a());
    vmk_HeapID heap = vmk_ModuleGetHeapID(vmk::module_id(module()));
    mem_snapshot before = memory();

    u32 came_up = 0, removed = 0;
    for (u64 k = 0;; k = k < 48 ? k + 1 : k + 1 + k / 8) {
        SCOPED_TRACE("allocation " + std::to_string(k));
        u64 fails = vmk::heap_get_stats(heap).failed_allocations;
        vmk::heap_inject_failures(heap, k, 1);
        plug_b();
        vmk::heap_inject_failures(heap, 0, 0);
        bool hit = vmk::heap_get_stats(heap).failed_allocations > fails;
        (card_of(*b_) ? came_up : removed)++;
        unplug(*b_);
        EXPECT_EQ(memory(), before) << host_log();
        expect_a_serving();
        if (!hit)
            break;
        ASSERT_LT(k, 100000u);
    }
    EXPECT_GT(removed, 0u);
    EXPECT_GT(came_up, 0u);
}

TEST_F(CardBringupFailure, CoherentMemoryFailingInTurn)
{
    ASSERT_TRUE(load_a());
    mem_snapshot before = memory();
    for (unsigned k = 0; k < 3; k++) {
        SCOPED_TRACE("coherent buffer " + std::to_string(k));
        vmk::mem_inject_fault(vmk::MemFault::dma_alloc_coherent, k, 1);
        plug_b();
        vmk::mem_clear_faults();
        zamtrel_nand_device *d = dev_of(*b_);
        if (k < 2) {
            // A ring that cannot be allocated: the channel does not come up
            // and the device stays reachable in minimal mode.
            ASSERT_NE(d, nullptr) << host_log();
            EXPECT_EQ(d->flags, ZMT_MINIMAL | ZMT_MINIMAL_CHANNEL_INIT) << host_log();
        }
        unplug(*b_);
        EXPECT_EQ(memory(), before);
        expect_a_serving();
    }
}

TEST_F(CardBringupFailure, WorkerThreadThatCannotStartFailsTheProbeWithoutAWait)
{
    ASSERT_TRUE(load_a());
    mem_snapshot before = memory();
    vmk::kthread_fail_next_create(-ENOMEM, 1);
    plug_b();
    EXPECT_EQ(card_of(*b_), nullptr) << host_log();
    EXPECT_TRUE(logged("zmc2: Failed to complete post data channel registration")) << host_log();
    unplug(*b_);
    EXPECT_EQ(memory(), before);
    expect_a_serving();
    plug_b();
    EXPECT_NE(dev_of(*b_), nullptr) << host_log();
}

TEST_F(CardBringupFailure, StuckFlushAtWorkerStartIsRetriedThreeTimes)
{
    ASSERT_TRUE(load_a());
    // One stuck flush: the second start succeeds.
    zmt_steps_fail_at("post-register", 1, -EAGAIN, 1);
    plug_b();
    ASSERT_NE(dev_of(*b_), nullptr) << host_log();
    EXPECT_TRUE(logged("stuck flush request on startup detected, retry iteration 1 of 3...")) << host_log();
    EXPECT_TRUE(logged("stuck flush request got better on retry."));
    EXPECT_EQ(dev_of(*b_)->flags, 0u);
    unplug(*b_);

    // Four: the probe gives up after the third retry, leaving nothing.
    mem_snapshot before = memory();
    vmk::log_clear();
    zmt_steps_fail_at("post-register", 1, -EAGAIN, 4);
    plug_b();
    EXPECT_EQ(card_of(*b_), nullptr);
    for (int i = 1; i <= 3; i++)
        EXPECT_TRUE(logged("retry iteration " + std::to_string(i) + " of 3...")) << host_log();
    EXPECT_FALSE(logged("retry iteration 4"));
    EXPECT_TRUE(logged("Driver probe on pipeline 0 failed with error -11"));
    unplug(*b_);
    EXPECT_EQ(memory(), before);
    expect_a_serving();
}

// The control layer's seam: a device gets its control device at
// registration and loses it before it is freed; one that cannot be made
// fails that card's probe and leaves the registry as it was.
int g_created = 0, g_destroyed = 0, g_fail_next = 0;
int make_control(zamtrel_nand_device *d)
{
    if (g_fail_next) {
        g_fail_next = 0;
        return -ENOMEM;
    }
    g_created++;
    d->control = d;
    return 0;
}
void drop_control(zamtrel_nand_device *d)
{
    g_destroyed++;
    d->control = nullptr;
}
const zmt_control_device_ops k_ops = {make_control, drop_control};

TEST_F(CardBringupFailure, ControlDeviceSeam)
{
    g_created = g_destroyed = g_fail_next = 0;
    zmt_control_device_ops_set(&k_ops);
    ASSERT_TRUE(load_a());
    EXPECT_EQ(g_created, 2);    // card A, and B's first round
    EXPECT_EQ(g_destroyed, 1);  // B's, before B was freed
    EXPECT_EQ(dev_of(*a_)->control, dev_of(*a_));
    mem_snapshot before = memory();
    g_fail_next = 1;
    plug_b();
    EXPECT_EQ(card_of(*b_), nullptr);
    EXPECT_TRUE(logged("Failed to register device")) << host_log();
    unplug(*b_);
    EXPECT_EQ(memory(), before);
    expect_a_serving();
    EXPECT_EQ(g_created, 2) << "the failed one made nothing";
    (void)unload();
    EXPECT_EQ(g_destroyed, 2);
    zmt_control_device_ops_set(nullptr);
}

}  // namespace
}  // namespace zmt_test
