// Interrupt lines: delivery of message interrupts to their handler thread.
#include <vmk/irq.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

// A device's side of the protocol: it publishes its work, then raises; the
// handler takes everything published.
struct Device {
    std::atomic<u32> produced{0};
    std::atomic<u32> taken{0};
};

int take_all(int, void *p)
{
    auto *d = static_cast<Device *>(p);
    d->taken.store(d->produced.load());
    return IRQ_HANDLED;
}

// One message per round, each raised as the line's thread finishes the last
// run or decides to sleep: every one brings a run that sees its work.
TEST(IrqLine, MessageRaisedWhileTheThreadRunsOrGoesToSleepIsDelivered)
{
    unsigned irq = vmk::irq_alloc_vector();
    ASSERT_NE(irq, 0u);
    Device dev;
    ASSERT_EQ(request_irq(irq, take_all, 0, "test", &dev), 0);
    for (u32 r = 1; r <= 20000; ++r) {
        dev.produced.store(r);
        vmk::irq_raise(irq);
        auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (dev.taken.load() != r && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
        ASSERT_EQ(dev.taken.load(), r) << "round " << r << ": the message was lost";
    }
    free_irq(irq, &dev);
    vmk::irq_release(irq);
}

// A message raised while no handler is installed is lost, also for a
// handler installed afterwards.
TEST(IrqLine, MessageWithoutAHandlerIsLost)
{
    unsigned irq = vmk::irq_alloc_vector();
    ASSERT_NE(irq, 0u);
    Device dev;
    vmk::irq_raise(irq);
    ASSERT_EQ(request_irq(irq, take_all, 0, "test", &dev), 0);
    vmk::irq_drain();
    EXPECT_EQ(vmk::irq_count(irq), 0u);
    free_irq(irq, &dev);
    vmk::irq_release(irq);
}

}  // namespace
