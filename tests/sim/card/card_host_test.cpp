// The card on the host's PCI bus: identity and capabilities through the PCI
// core, registers through the host's MMIO accessors, rings in coherent DMA
// memory and the interrupt through MSI or INTx.
#include <card/card.h>
#include <card/pci_ids.h>
#include <card/regs.h>

#include <gtest/gtest.h>
#include <vmk/dma.h>
#include <vmk/irq.h>
#include <vmk/mmio.h>
#include <vmk/pci.h>

#include <atomic>

namespace card {
namespace {

struct IrqCtx {
    u8 *bar;
    u32 *cpl;
    std::atomic<int> calls{0};
    std::atomic<u32> first_word{0};
};

irqreturn_t on_irq(int, void *arg)
{
    auto *ctx = static_cast<IrqCtx *>(arg);
    ctx->calls++;
    ctx->first_word = ctx->cpl[0];
    // One entry consumed; leave the interrupt off.
    writel(1 | kCplAckKeepOff, ctx->bar + kPcieBase + pcie::kCplAck);
    // The write may be posted; reading back makes it reach the card before
    // the handler returns, so a level line is down when it is looked at again.
    (void)readl(ctx->bar + kWindowBase + win::kFwVersion);
    return IRQ_HANDLED;
}

TEST(CardHost, RegistersRingsAndInterruptThroughTheHost)
{
    for (bool msi : {true, false}) {
        Settings s = small_card_settings();
        s.exec = ExecMode::thread;
        s.msi = msi;
        auto c = Card::create(s);
        pci_dev *d = c->plug(0, 4);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->vendor, kPciVendorId);
        EXPECT_EQ(d->device, kPciIds[0].device);
        EXPECT_NE(pci_find_capability(d, PCI_CAP_ID_EXP), 0);
        EXPECT_EQ(pci_find_capability(d, PCI_CAP_ID_MSI) != 0, msi);
        EXPECT_EQ(pci_resource_end(d, 0) - pci_resource_start(d, 0) + 1, kBarSize);

        ASSERT_EQ(pci_enable_device(d), 0);
        pci_set_master(d);
        auto *bar = static_cast<u8 *>(ioremap_nocache(pci_resource_start(d, 0), kBarSize));
        ASSERT_NE(bar, nullptr);
        EXPECT_EQ(readl(bar + kWindowBase + win::kFwVersion), s.fw_version);

        dma_addr_t cmd_bus = 0, cpl_bus = 0;
        auto *cmd = static_cast<u32 *>(dma_alloc_coherent(d, 0x100000, &cmd_bus, VMK_GFP_WAIT));
        auto *cpl = static_cast<u32 *>(dma_alloc_coherent(d, 0x100000, &cpl_bus, VMK_GFP_WAIT));
        ASSERT_TRUE(cmd && cpl);
        for (u32 i = 0; i < 0x40000; ++i) cpl[i] = kCplEmpty;

        IrqCtx ctx{bar, cpl};
        if (msi) {
            ASSERT_EQ(pci_enable_msi(d), 0);
        }
        ASSERT_EQ(request_irq(d->irq, on_irq, IRQF_SHARED, "card-test", &ctx), 0);

        auto w = [&](u64 off, u32 v) { writel(v, bar + off); };
        w(kBlk0Base + blk0::kCmdRingLo, static_cast<u32>(cmd_bus));
        w(kBlk0Base + blk0::kCmdRingHi, static_cast<u32>(cmd_bus >> 32));
        w(kBlk0Base + blk0::kCmdRingBytes, 0x100000);
        w(kPcieBase + pcie::kCplRingLo, static_cast<u32>(cpl_bus));
        w(kPcieBase + pcie::kCplRingHi, static_cast<u32>(cpl_bus >> 32));
        w(kPcieBase + pcie::kCplRingBytes, 0x100000);
        w(kBlk0Base + blk0::kFetchEngineCtl, 0xF903);
        w(kPcieBase + pcie::kCplEnable, 1);
        w(kWindowBase + win::kBankEnable, 1);
        w(kPcieBase + pcie::kCplAck, 0);  // arm the interrupt

        cmd[0] = 0x7effffb;  // NOOP with report, bank 0
        cmd[1] = kWindowBase + win::kBankCmd;
        w(kBlk0Base + blk0::kDoorbell, 8);
        c->wait_idle();
        vmk::irq_drain();
        EXPECT_EQ(ctx.calls.load(), 1) << "msi " << msi;
        EXPECT_EQ(ctx.first_word.load(), (1u << 8) | kCplBankCount);
        EXPECT_TRUE(c->errors().empty());

        free_irq(d->irq, &ctx);
        if (msi) pci_disable_msi(d);
        dma_free_coherent(d, 0x100000, cmd, cmd_bus);
        dma_free_coherent(d, 0x100000, cpl, cpl_bus);
        EXPECT_EQ(c->unplug(), 0);
        EXPECT_EQ(readl(bar + kWindowBase + win::kFwVersion), 0xFFFFFFFFu) << "off the bus";
        iounmap(bar);
    }
}

}  // namespace
}  // namespace card
