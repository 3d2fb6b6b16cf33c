// The host's PCI core, MMIO and interrupt lines, driven with a small fake
// device model.
#include <gtest/gtest.h>

#include <vmk/irq.h>
#include <vmk/mmio.h>
#include <vmk/pci.h>
#include <vmk/pci_model.h>
#include <vmk/sync.h>

#include <atomic>
#include <memory>
#include <cerrno>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// A function with a 64 KiB BAR 0 and a 4 KiB 64-bit BAR 2 whose registers
// are a log of accesses and an array of words.
class FakeModel : public vmk::pci_device_model {
public:
    vmk::pci_model_info info;
    std::mutex m;
    std::vector<std::string> log;
    std::vector<std::string> cfg_writes;
    u32 words[1024] = {};
    vmk::pci_function_port *port = nullptr;
    bool unplugged_called = false;

    FakeModel(u16 vendor = 0x1234, u16 device = 0x5678)
    {
        info.vendor = vendor;
        info.device = device;
        info.subsystem_vendor = 0xaaaa;
        info.subsystem_device = 0xbbbb;
        info.class_code = 0x018000;
        info.bar_size[0] = 0x10000;
        info.bar_size[2] = 0x1000;
        info.bar_flags[2] = vmk::PCI_MODEL_BAR_64BIT;
        info.msix_vectors = 4;
    }
    vmk::pci_model_info describe() const override { return info; }
    bool config_read(u32 offset, unsigned, u32 &value) override
    {
        if (offset != 0x100 + 0x40)
            return false;
        value = 0xfeedf00d;  // a register with a side effect
        return true;
    }
    void config_write(u32 offset, unsigned width, u32 value) override
    {
        std::lock_guard<std::mutex> g(m);
        cfg_writes.push_back(std::to_string(offset) + "/" + std::to_string(width) + "=" +
                             std::to_string(value));
    }
    u32 mmio_read32(int bar, u64 off) override
    {
        std::lock_guard<std::mutex> g(m);
        log.push_back(std::string("r").append(std::to_string(bar)).append(":").append(std::to_string(off)));
        return words[(off / 4) % 1024];
    }
    void mmio_write32(int bar, u64 off, u32 v) override
    {
        std::lock_guard<std::mutex> g(m);
        log.push_back(std::string("w").append(std::to_string(bar)).append(":").append(std::to_string(off)).append("=").append(std::to_string(v)));
        words[(off / 4) % 1024] = v;
    }
    u64 mmio_read64(int bar, u64 off) override
    {
        std::lock_guard<std::mutex> g(m);
        log.push_back(std::string("q").append(std::to_string(bar)).append(":").append(std::to_string(off)));
        return 0x1122334455667788ull;
    }
    void plugged(vmk::pci_function_port &p) override { port = &p; }
    void unplugged() override { unplugged_called = true; }
    std::vector<std::string> take_log()
    {
        std::lock_guard<std::mutex> g(m);
        std::vector<std::string> out;
        out.swap(log);
        return out;
    }
};

struct Probed {
    std::vector<std::string> probes, removes;
    int probe_result = 0;
};
Probed g_probed;

int test_probe(pci_dev *dev, const pci_device_id *)
{
    g_probed.probes.push_back(dev->name);
    return g_probed.probe_result;
}
void test_remove(pci_dev *dev) { g_probed.removes.push_back(dev->name); }

const pci_device_id g_ids[] = {
    {0x1234, 0x5678, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0},
    {0x1234, 0x9999, 0xaaaa, 0xbbbb, 0, 0, 0},
    {0, 0, 0, 0, 0, 0, 0},
};

class PciCore : public ::testing::Test {
protected:
    pci_driver drv{"test", g_ids, test_probe, test_remove, nullptr, nullptr, nullptr};
    // Models outlive their removal in TearDown.
    std::vector<std::unique_ptr<FakeModel>> models;
    FakeModel &model(u16 vendor = 0x1234, u16 device = 0x5678)
    {
        models.push_back(std::make_unique<FakeModel>(vendor, device));
        return *models.back();
    }
    void SetUp() override { g_probed = Probed(); }
    void TearDown() override
    {
        pci_unregister_driver(&drv);
        vmk::pci_remove_all();
        EXPECT_EQ(vmk::ioremap_count(), 0u);
    }
};

TEST_F(PciCore, RegistrationProbesMatchingDevicesAndRemovesThemAtTheEnd)
{
    FakeModel &a = model(), &b = model(0x1234, 0x9999), &other = model(0x1234, 0x4444),
              &late = model();
    ASSERT_NE(vmk::pci_add_device(&a, 0, 4), nullptr);
    ASSERT_NE(vmk::pci_add_device(&b, 0, 2, 1), nullptr);
    ASSERT_NE(vmk::pci_add_device(&other, 0, 3), nullptr);
    EXPECT_TRUE(g_probed.probes.empty());

    ASSERT_EQ(__pci_register_driver(&drv, &drv, "test"), 0);
    EXPECT_EQ(g_probed.probes, (std::vector<std::string>{"0000:00:02.1", "0000:00:04.0"}));
    EXPECT_EQ(__pci_register_driver(&drv, &drv, "test"), -EBUSY);

    // A device plugged in later is probed at once; a failed probe leaves it unbound.
    g_probed.probe_result = -ENODEV;
    pci_dev *l = vmk::pci_add_device(&late, 0, 9);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(g_probed.probes.back(), "0000:00:09.0");
    EXPECT_EQ(l->driver, nullptr);

    // Unplugging a bound device runs remove first.
    EXPECT_EQ(vmk::pci_remove_device(&b), 0);
    EXPECT_EQ(g_probed.removes, (std::vector<std::string>{"0000:00:02.1"}));
    EXPECT_TRUE(b.unplugged_called);
    EXPECT_EQ(vmk::pci_remove_device(&b), -ENODEV);

    pci_unregister_driver(&drv);
    EXPECT_EQ(g_probed.removes, (std::vector<std::string>{"0000:00:02.1", "0000:00:04.0"}));
}

TEST_F(PciCore, ConfigSpaceHasTheHeaderMasksAndCapabilities)
{
    FakeModel &a = model();
    pci_dev *d = vmk::pci_add_device(&a, 0, 5);
    ASSERT_NE(d, nullptr);
    u16 w = 0;
    u32 v = 0;
    EXPECT_EQ(pci_read_config_dword(d, PCI_VENDOR_ID, &v), 0);
    EXPECT_EQ(v, 0x56781234u);
    EXPECT_EQ(pci_read_config_dword(d, PCI_SUBSYSTEM_VENDOR_ID, &v), 0);
    EXPECT_EQ(v, 0xbbbbaaaau);
    EXPECT_EQ(pci_read_config_dword(d, PCI_REVISION_ID, &v), 0);
    EXPECT_EQ(v >> 8, 0x018000u);

    // Read-only ids ignore writes; the command register takes its bits; the
    // model sees every write.
    EXPECT_EQ(pci_write_config_word(d, PCI_VENDOR_ID, 0xffff), 0);
    pci_read_config_word(d, PCI_VENDOR_ID, &w);
    EXPECT_EQ(w, 0x1234);
    EXPECT_EQ(pci_write_config_word(d, PCI_COMMAND, 0xffff), 0);
    pci_read_config_word(d, PCI_COMMAND, &w);
    EXPECT_EQ(w, 0x0547);
    EXPECT_EQ(a.cfg_writes.front(), "0/2=65535");

    // BAR sizing: all ones read back as the size mask with the type bits.
    pci_write_config_dword(d, PCI_BASE_ADDRESS_0, 0xffffffffu);
    pci_read_config_dword(d, PCI_BASE_ADDRESS_0, &v);
    EXPECT_EQ(v, 0xffff0000u);
    pci_read_config_dword(d, PCI_BASE_ADDRESS_0 + 8, &v);
    EXPECT_EQ(v & 0xf, 0x4u);  // 64-bit memory BAR
    EXPECT_EQ(d->resource[0].end - d->resource[0].start + 1, 0x10000u);
    EXPECT_EQ(d->resource[1].start | d->resource[1].end, 0u);
    EXPECT_EQ(d->resource[2].end - d->resource[2].start + 1, 0x1000u);

    EXPECT_NE(pci_find_capability(d, PCI_CAP_ID_MSI), 0);
    EXPECT_NE(pci_find_capability(d, PCI_CAP_ID_MSIX), 0);
    EXPECT_NE(pci_find_capability(d, PCI_CAP_ID_EXP), 0);
    EXPECT_EQ(pci_find_capability(d, PCI_CAP_ID_PM), 0);
    // The model's hook answers a register with side effects.
    EXPECT_EQ(pci_read_config_dword(d, 0x140, &v), 0);
    EXPECT_EQ(v, 0xfeedf00du);

    struct { int where; unsigned width; } bad[] = {{4096, 1}, {4095, 2}, {2, 4}, {-1, 1}};
    for (auto &c : bad) {
        v = 0;
        int rc = c.width == 1 ? pci_read_config_byte(d, c.where, reinterpret_cast<u8 *>(&v))
                 : c.width == 2 ? pci_read_config_word(d, c.where, reinterpret_cast<u16 *>(&v))
                                : pci_read_config_dword(d, c.where, &v);
        EXPECT_EQ(rc, PCIBIOS_BAD_REGISTER_NUMBER) << c.where;
    }
}

TEST_F(PciCore, RegisterAccessesReachTheModelInProgramOrder)
{
    FakeModel &a = model();
    pci_dev *d = vmk::pci_add_device(&a, 0, 6);
    ASSERT_NE(d, nullptr);
    volatile u8 *bar0 = static_cast<volatile u8 *>(ioremap_nocache(d->resource[0].start, 0x10000));
    volatile u8 *bar2 = static_cast<volatile u8 *>(ioremap_nocache(d->resource[2].start + 0x100, 0x100));
    ASSERT_NE(bar0, nullptr);
    ASSERT_NE(bar2, nullptr);
    EXPECT_EQ(ioremap_nocache(d->resource[0].start + 0xff00, 0x200), nullptr);  // past the BAR

    // Memory decoding off: the card does not answer.
    EXPECT_EQ(readl(bar0 + 8), 0xffffffffu);
    EXPECT_TRUE(a.take_log().empty());

    ASSERT_EQ(pci_enable_device(d), 0);
    writel(7, bar0 + 8);
    EXPECT_EQ(readl(bar0 + 8), 7u);
    writeq(0x0000000900000008ull, bar0 + 16);
    EXPECT_EQ(readq(bar2), 0x1122334455667788ull);
    EXPECT_EQ(readb(bar0 + 9), 0u);
    EXPECT_EQ(a.take_log(), (std::vector<std::string>{"w0:8=7", "r0:8", "w0:16=8", "w0:20=9",
                                                      "q2:256", "r0:8"}));

    // A function that left the bus answers all ones through old mappings.
    EXPECT_EQ(vmk::pci_remove_device(&a), 0);
    EXPECT_EQ(readl(bar0 + 8), 0xffffffffu);
    writel(1, bar0);
    EXPECT_TRUE(a.take_log().empty());
    iounmap(bar0);
    iounmap(bar2);
}

TEST_F(PciCore, BridgesLinkABusToTheDeviceAboveIt)
{
    FakeModel &a = model();
    pci_dev *br = vmk::pci_add_bridge(nullptr, 0, 1, 0, 3);
    ASSERT_NE(br, nullptr);
    EXPECT_EQ(vmk::pci_add_bridge(nullptr, 0, 2, 0, 3), nullptr);  // bus 3 exists
    pci_dev *d = vmk::pci_add_device(&a, 3, 0);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->bus->number, 3);
    EXPECT_EQ(d->bus->self, br);
    EXPECT_EQ(br->subordinate, d->bus);
    ASSERT_NE(d->bus->parent, nullptr);
    EXPECT_EQ(d->bus->parent->number, 0);
    EXPECT_EQ(d->bus->parent->self, nullptr);
    EXPECT_EQ(pci_find_bus(0, 3), d->bus);
    u8 sec = 0;
    pci_read_config_byte(br, PCI_SECONDARY_BUS, &sec);
    EXPECT_EQ(sec, 3);
    EXPECT_EQ(vmk::pci_add_device(&a, 7, 0), nullptr);  // no such bus

    pci_dev *got = pci_get_device(0x1234, 0x5678, nullptr);
    EXPECT_EQ(got, d);
    EXPECT_EQ(pci_get_device(0x1234, 0x5678, got), nullptr);  // drops the reference on got
}

TEST_F(PciCore, RegionsMastersAndDmaMasks)
{
    FakeModel &a = model();
    pci_dev *d = vmk::pci_add_device(&a, 0, 7);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(pci_request_regions(d, "one"), 0);
    EXPECT_EQ(pci_request_regions(d, "two"), -EBUSY);
    pci_release_regions(d);
    EXPECT_EQ(pci_request_regions(d, "two"), 0);
    pci_release_regions(d);

    pci_enable_device(d);
    pci_set_master(d);
    ASSERT_NE(a.port, nullptr);
    EXPECT_TRUE(a.port->bus_master());
    pci_disable_device(d);
    EXPECT_FALSE(a.port->bus_master());

    EXPECT_EQ(vmklnx_pci_set_dma_mask(d, 0xffffffull), -EIO);
    EXPECT_EQ(vmklnx_pci_set_dma_mask(d, ~0ull), 0);
    EXPECT_EQ(d->dma_mask, ~0ull);
    EXPECT_EQ(d->coherent_dma_mask, ~0ull);
}

// Interrupt handlers: where they run and how often at once.
struct IrqProbe {
    std::atomic<int> running{0};
    std::atomic<int> max_running{0};
    std::atomic<int> calls{0};
    std::atomic<int> not_irq{0};
    std::thread::id test_thread;
    std::atomic<bool> on_test_thread{false};
    int answer = IRQ_HANDLED;
    vmk::pci_function_port *lower = nullptr;
};

int probe_handler(int, void *ctx)
{
    auto *p = static_cast<IrqProbe *>(ctx);
    int now = ++p->running;
    int seen = p->max_running.load();
    while (now > seen && !p->max_running.compare_exchange_weak(seen, now)) {
    }
    if (!in_irq() || !irqs_disabled())
        ++p->not_irq;
    if (std::this_thread::get_id() == p->test_thread)
        p->on_test_thread = true;
    for (int i = 0; i < 50; ++i)
        std::this_thread::yield();
    ++p->calls;
    if (p->lower)
        p->lower->lower_irq();
    --p->running;
    return p->answer;
}

TEST_F(PciCore, MessageInterruptsRunOnAnInterruptThreadOneAtATime)
{
    FakeModel &a = model();
    pci_dev *d = vmk::pci_add_device(&a, 0, 8);
    ASSERT_NE(d, nullptr);
    unsigned intx = d->irq;
    ASSERT_EQ(pci_enable_msi(d), 0);
    EXPECT_NE(d->irq, intx);
    EXPECT_EQ(pci_enable_msi(d), -EBUSY);
    msix_entry e{0, 0};
    EXPECT_EQ(pci_enable_msix(d, &e, 1), -EINVAL);  // MSI is on

    IrqProbe p;
    p.test_thread = std::this_thread::get_id();
    ASSERT_EQ(request_irq(d->irq, probe_handler, IRQF_SHARED, "probe", &p), 0);
    std::vector<std::thread> raisers;
    for (int t = 0; t < 4; ++t)
        raisers.emplace_back([&] {
            for (int i = 0; i < 100; ++i)
                a.port->raise_irq(0);
        });
    for (auto &t : raisers)
        t.join();
    vmk::irq_drain();
    EXPECT_GE(p.calls.load(), 1);
    EXPECT_LE(p.calls.load(), 400);
    EXPECT_EQ(p.max_running.load(), 1);
    EXPECT_EQ(p.not_irq.load(), 0);
    EXPECT_FALSE(p.on_test_thread.load());
    EXPECT_EQ(vmk::irq_count(d->irq), static_cast<u64>(p.calls.load()));

    // A vector the device did not get is not delivered.
    int before = p.calls.load();
    a.port->raise_irq(3);
    vmk::irq_drain();
    EXPECT_EQ(p.calls.load(), before);

    free_irq(d->irq, &p);
    pci_disable_msi(d);
    EXPECT_EQ(d->irq, intx);
}

TEST_F(PciCore, LegacyInterruptIsALevelSharedLineMaskedByTheCommandBit)
{
    FakeModel &a = model(), &b = model(0x1234, 0x4444);
    a.info.intx_line = 40;
    b.info.intx_line = 40;
    pci_dev *da = vmk::pci_add_device(&a, 0, 10);
    pci_dev *db = vmk::pci_add_device(&b, 0, 11);
    ASSERT_NE(da, nullptr);
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(da->irq, 40u);
    ASSERT_EQ(db->irq, 40u);

    IrqProbe pa, pb;
    pa.lower = a.port;    // a's handler clears its source
    pb.answer = IRQ_NONE;  // b's is not the one
    ASSERT_EQ(request_irq(40, probe_handler, IRQF_SHARED, "a", &pa), 0);
    ASSERT_EQ(request_irq(40, probe_handler, IRQF_SHARED, "b", &pb), 0);
    EXPECT_EQ(request_irq(40, probe_handler, 0, "c", &pa), -EBUSY);
    EXPECT_EQ(request_irq(40, probe_handler, IRQF_SHARED, "a2", &pa), -EBUSY);

    a.port->raise_irq();
    vmk::irq_drain();
    EXPECT_EQ(pa.calls.load(), 1);
    EXPECT_EQ(pb.calls.load(), 1);  // every handler of a shared line runs
    u16 st = 0;
    pci_read_config_word(da, PCI_STATUS, &st);
    EXPECT_EQ(st & PCI_STATUS_INTERRUPT, 0);

    // With INTx disabled the assertion waits, and shows in the status bit.
    pci_write_config_word(da, PCI_COMMAND, PCI_COMMAND_INTX_DISABLE);
    a.port->raise_irq();
    vmk::irq_drain();
    EXPECT_EQ(pa.calls.load(), 1);
    pci_read_config_word(da, PCI_STATUS, &st);
    EXPECT_NE(st & PCI_STATUS_INTERRUPT, 0);
    pci_write_config_word(da, PCI_COMMAND, 0);
    vmk::irq_drain();
    EXPECT_EQ(pa.calls.load(), 2);

    // An assertion nobody handles runs once, then waits for a new one.
    pa.lower = nullptr;
    pa.answer = IRQ_NONE;
    b.port->raise_irq();
    vmk::irq_drain();
    EXPECT_EQ(pb.calls.load(), 3);
    EXPECT_GE(vmk::irq_unhandled_count(40), 1u);
    b.port->lower_irq();

    free_irq(40, &pa);
    free_irq(40, &pb);
}

struct SlowHandler {
    std::atomic<bool> entered{false};
    std::atomic<bool> freeing{false};
    std::atomic<bool> done{false};
};

int slow_handler(int, void *ctx)
{
    auto *s = static_cast<SlowHandler *>(ctx);
    s->entered = true;
    while (!s->freeing)
        std::this_thread::yield();
    for (int i = 0; i < 2000; ++i)
        std::this_thread::yield();
    s->done = true;
    return IRQ_HANDLED;
}

TEST_F(PciCore, FreeIrqWaitsForTheHandlerThatRuns)
{
    FakeModel &a = model();
    pci_dev *d = vmk::pci_add_device(&a, 0, 12);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(pci_enable_msi(d), 0);
    SlowHandler s;
    ASSERT_EQ(request_irq(d->irq, slow_handler, 0, "slow", &s), 0);
    a.port->raise_irq();
    while (!s.entered)
        std::this_thread::yield();
    s.freeing = true;
    free_irq(d->irq, &s);
    EXPECT_TRUE(s.done.load());
    pci_disable_msi(d);
}

// A function below a root or downstream port trains its link with the port:
// both ends show the fastest speed and widest width both have, the port's
// slot power limit lands in the function's device capabilities, and the
// port's link goes down when the function leaves. A function on the root
// bus keeps the words it described.
TEST_F(PciCore, LinksTrainWithThePortAbove)
{
    auto word = [](pci_dev *d, int off, int width) {
        const int cap = pci_find_capability(d, PCI_CAP_ID_EXP);
        u32 v = 0;
        if (width == 2) {
            u16 w = 0;
            pci_read_config_word(d, cap + off, &w);
            v = w;
        } else {
            pci_read_config_dword(d, cap + off, &v);
        }
        return v;
    };
    // The plain bridge: 5 GT/s x8 and a 25 W slot (value 25, scale 0).
    const struct {
        const char *what;
        u32 link_cap;       // the function's
        u16 trained;        // link status of both ends
    } rows[] = {
        {"x4 of 5 GT/s", 0x42, 0x42},
        {"x1 of 2.5 GT/s", 0x11, 0x11},
        {"x16 of 8 GT/s meets the port's x8 of 5 GT/s", 0x103, 0x82},
        {"no link capabilities: nothing trains", 0, 0},
    };
    u8 bus = 1;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        pci_dev *port = vmk::pci_add_bridge(nullptr, 0, bus, 0, bus);
        ASSERT_NE(port, nullptr);
        EXPECT_EQ(word(port, 2, 2) & 0x1f0, 0x140u);  // root port with a slot
        EXPECT_EQ(word(port, 12, 4) & 0x3ff, 0x82u);
        EXPECT_EQ(word(port, 20, 4), 25u << 7);
        EXPECT_EQ(word(port, 18, 2), 0u);  // nothing below yet
        FakeModel &m = model();
        m.info.pcie_link_cap = r.link_cap;
        m.info.pcie_dev_cap = 0x8001;
        pci_dev *d = vmk::pci_add_device(&m, bus, 0);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(word(d, 18, 2), r.trained);
        EXPECT_EQ(word(port, 18, 2), r.trained);
        EXPECT_EQ(word(d, 4, 4), r.trained ? (0x8001u | 25u << 18) : 0x8001u);
        EXPECT_EQ(word(d, 2, 2) & 0x1f0, 0u);  // an endpoint, no slot
        EXPECT_EQ(vmk::pci_remove_device(&m), 0);
        EXPECT_EQ(word(port, 18, 2), 0u);
        ++bus;
    }
    FakeModel &alone = model();
    alone.info.pcie_link_cap = 0x42;
    alone.info.pcie_link_status = 0x41;
    pci_dev *d = vmk::pci_add_device(&alone, 0, 20);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(word(d, 18, 2), 0x41u);
}

}  // namespace
