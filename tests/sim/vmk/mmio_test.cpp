// Register accesses through cookie mappings while the mappings change and
// while the region behind them is removed.
#include <gtest/gtest.h>

#include <vmk/mmio.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

constexpr u64 kPhys = 0x7f0000000ull;
constexpr u64 kLen = 0x1000;

// Registers that count accesses and notice any access made after the
// region's removal returned.
struct CountingRegion final : vmk::mmio_region_ops {
    std::atomic<u64> reads{0}, writes{0};
    std::atomic<bool> removed{false};      // set once mmio_remove_region returned
    std::atomic<bool> late{false};         // a handler ran after that
    std::atomic<int> inside{0};
    // The first read holds its handler open until removal has been asked for.
    std::atomic<bool> hold_first{false}, first_entered{false}, remove_asked{false};

    u64 mmio_read(u64 offset, unsigned) override
    {
        enter();
        if (hold_first.exchange(false)) {
            first_entered = true;
            while (!remove_asked.load())
                std::this_thread::yield();
            // Stay inside for a while after removal started: removal must
            // wait for this handler to return.
            for (int i = 0; i < 2000; ++i)
                std::this_thread::yield();
        }
        reads.fetch_add(1);
        leave();
        return offset;
    }
    void mmio_write(u64, unsigned, u64) override
    {
        enter();
        writes.fetch_add(1);
        leave();
    }
    void enter()
    {
        inside.fetch_add(1);
        if (removed.load())
            late = true;
    }
    void leave()
    {
        if (removed.load())
            late = true;
        inside.fetch_sub(1);
    }
};

TEST(Mmio, AccessesReachTheRegionWhileOtherMappingsComeAndGo)
{
    CountingRegion r;
    ASSERT_EQ(vmk::mmio_add_region(kPhys, kLen, &r), 0);
    volatile u8 *regs = static_cast<volatile u8 *>(ioremap_nocache(kPhys, kLen));
    ASSERT_NE(regs, nullptr);

    constexpr int kThreads = 4, kPerThread = 20000;
    std::atomic<bool> wrong{false};
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t)
        ts.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                u32 off = static_cast<u32>((t * 64 + i % 16) * 4);
                if (readl(regs + off) != off)
                    wrong = true;
                writel(1, regs + off);
            }
        });
    // Mappings of other parts of the region are made and undone meanwhile.
    size_t churn = 0;
    for (; churn < 300; ++churn) {
        void *m = ioremap_nocache(kPhys + 0x800, 0x100);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(readl(static_cast<volatile u8 *>(m) + 4), 0x804u);
        iounmap(m);
    }
    for (auto &t : ts)
        t.join();
    EXPECT_FALSE(wrong.load());
    EXPECT_EQ(r.reads.load(), u64{kThreads} * kPerThread + churn);
    EXPECT_EQ(r.writes.load(), u64{kThreads} * kPerThread);
    iounmap(regs);
    vmk::mmio_remove_region(kPhys);
    EXPECT_EQ(vmk::ioremap_count(), 0u);
}

TEST(Mmio, RemovalWaitsForHandlersInProgressAndLaterAccessesReadAllOnes)
{
    CountingRegion r;
    ASSERT_EQ(vmk::mmio_add_region(kPhys, kLen, &r), 0);
    volatile u8 *regs = static_cast<volatile u8 *>(ioremap_nocache(kPhys, kLen));
    ASSERT_NE(regs, nullptr);

    r.hold_first = true;
    std::atomic<bool> stop{false};
    std::atomic<u64> all_ones_seen{0};
    std::vector<std::thread> ts;
    ts.emplace_back([&] { (void)readl(regs + 8); });  // the held read
    for (int t = 0; t < 3; ++t)
        ts.emplace_back([&] {
            while (!stop.load()) {
                if (readl(regs + 16) == 0xffffffffu)
                    all_ones_seen.fetch_add(1);
                writel(2, regs + 16);
            }
            // Accesses made after removal returned.
            for (int i = 0; i < 100; ++i)
                if (readq(regs + 24) == ~u64{0})
                    all_ones_seen.fetch_add(1);
        });
    while (!r.first_entered.load())
        std::this_thread::yield();
    r.remove_asked = true;
    vmk::mmio_remove_region(kPhys);
    EXPECT_EQ(r.inside.load(), 0) << "a handler still ran when removal returned";
    r.removed = true;
    stop = true;
    for (auto &t : ts)
        t.join();
    EXPECT_FALSE(r.late.load());
    EXPECT_GE(all_ones_seen.load(), 300u);
    writel(3, regs);  // dropped
    EXPECT_FALSE(r.late.load());
    iounmap(regs);
    EXPECT_EQ(vmk::ioremap_count(), 0u);
}

}  // namespace
