// The driver's PCI wrappers, register access (paged layout included), the
// BIOS slot lookup, the NUMA override list and the PCI error handlers.
#include <gtest/gtest.h>

#include "kzmt_pci.h"

#include <card/pci_ids.h>

#include <vmk/irq.h>
#include <vmk/log.h>
#include <vmk/mmio.h>
#include <vmk/pci.h>
#include <vmk/pci_model.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// A function with a register window at BAR 0 + 0x8000: a page-select
// register at 0xFFC whose selected register is read back at 0x3C, and plain
// words elsewhere (value = window offset * 3 until written).
class Card : public vmk::pci_device_model {
public:
    vmk::pci_model_info info;
    std::mutex m;
    std::vector<std::string> log;  // window offsets
    std::atomic<u32> page{0};
    std::atomic<int> command_writes{0};
    u32 stored[0x2000] = {};
    bool has_stored[0x2000] = {};

    Card()
    {
        info.vendor = KZMT_PCI_VENDOR_ID;
        info.device = 0x7777;  // not one of the driver's
        info.subsystem_vendor = 0x1111;
        info.subsystem_device = 0x2222;
        info.bar_size[0] = 0x10000;
    }
    vmk::pci_model_info describe() const override { return info; }
    void config_write(u32 offset, unsigned, u32) override
    {
        if (offset == PCI_COMMAND)
            ++command_writes;
    }
    void set(u32 r, u32 v)
    {
        std::lock_guard<std::mutex> g(m);
        stored[(r / 4) % 0x2000] = v;
        has_stored[(r / 4) % 0x2000] = true;
    }
    u32 word(u32 r)
    {
        std::lock_guard<std::mutex> g(m);
        return has_stored[(r / 4) % 0x2000] ? stored[(r / 4) % 0x2000] : r * 3;
    }
    u32 mmio_read32(int, u64 off) override
    {
        u32 r = static_cast<u32>(off) & 0x7fff;
        {
            std::lock_guard<std::mutex> g(m);
            log.push_back(std::string("r").append(std::to_string(r)));
        }
        return r == KZMT_CSR_PAGE_DATA ? word(page.load()) : word(r);
    }
    void mmio_write32(int, u64 off, u32 v) override
    {
        u32 r = static_cast<u32>(off) & 0x7fff;
        {
            std::lock_guard<std::mutex> g(m);
            log.push_back(std::string("w").append(std::to_string(r)).append("=").append(std::to_string(v)));
        }
        if (r == KZMT_CSR_PAGE_SELECT)
            page = v;
        else
            set(r, v);
    }
};

class KzmtPci : public ::testing::Test {
protected:
    std::vector<std::unique_ptr<Card>> cards;
    Card &card()
    {
        cards.push_back(std::make_unique<Card>());
        return *cards.back();
    }
    void SetUp() override
    {
        vmk::log_clear();
        vmk::bios_area_set(nullptr, 0);
        kzmt_indir_read_init();
    }
    void TearDown() override
    {
        vmk::pci_remove_all();
        vmk::bios_area_set(nullptr, 0);
        kzmt_indir_read_destroy();
        EXPECT_EQ(vmk::ioremap_count(), 0u);
    }
};

TEST_F(KzmtPci, AccessorsReadTheDeviceRecord)
{
    pci_dev *d = vmk::pci_add_device(&card(), 0, 3, 1);
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(kzmt_pci_name(d), "0000:00:03.1");
    EXPECT_EQ(kzmt_pci_get_vendor(d), KZMT_PCI_VENDOR_ID);
    EXPECT_EQ(kzmt_pci_get_devnum(d), 0x7777u);
    EXPECT_EQ(kzmt_pci_get_subsystem_vendor(d), 0x1111u);
    EXPECT_EQ(kzmt_pci_get_subsystem_device(d), 0x2222u);
    EXPECT_EQ(kzmt_pci_get_bus(d), 0u);
    EXPECT_EQ(kzmt_pci_get_devicenum(d), 3u);
    EXPECT_EQ(kzmt_pci_get_function(d), 1u);
    EXPECT_EQ(kzmt_pci_resource_len(d, 0), 65536u);
    EXPECT_EQ(kzmt_pci_resource_len(d, 1), 0u);  // unset BAR
    EXPECT_NE(kzmt_pci_resource_start(d, 0), 0u);
    u32 irq = 0;
    EXPECT_EQ(kzmt_get_irq_number(d, &irq), 0);
    EXPECT_EQ(irq, d->irq);
    EXPECT_EQ(kzmt_pci_bus_istop(kzmt_bus_from_pci_dev(d)), 1);
    EXPECT_EQ(kzmt_pci_bus_self(kzmt_bus_from_pci_dev(d)), nullptr);
    EXPECT_EQ(kzmt_pci_get_node(d), -1);
    int x = 0;
    kzmt_pci_set_drvdata(d, &x);
    EXPECT_EQ(kzmt_pci_get_drvdata(d), &x);
    EXPECT_NE(zamtrel_get_this_module(), nullptr);
}

TEST_F(KzmtPci, DriverRegistrationAnswersOne)
{
    EXPECT_EQ(kzmt_pci_register_driver(), 1);
    kzmt_pci_unregister_driver();
}

// Every function the card family presents (the card model's own table,
// written apart from the driver) is in the driver's id table, so none is left
// unprobed.
TEST_F(KzmtPci, IdTableTakesEveryCardOfTheFamily)
{
    for (const card::PciIdRow &row : card::kPciIds) {
        bool found = false;
        for (const pci_device_id *id = brevon_pci_driver.id_table; id->vendor; ++id)
            found |= id->vendor == card::kPciVendorId && id->device == row.device;
        EXPECT_TRUE(found) << std::hex << "device 0x" << row.device << " (" << row.board << ")";
    }
}

TEST_F(KzmtPci, IntxWritesTheCommandRegisterOnlyOnChange)
{
    Card &c = card();
    pci_dev *d = vmk::pci_add_device(&c, 0, 4);
    ASSERT_NE(d, nullptr);
    struct { int enable; int writes; bool disabled; } steps[] = {
        {1, 0, false},  // bit already clear: nothing written
        {0, 1, true},
        {0, 1, true},
        {1, 2, false},
    };
    for (auto &s : steps) {
        kzmt_brevon_intx(d, s.enable);
        u16 cmd = 0;
        kzmt_pci_read_config_word(d, PCI_COMMAND, &cmd);
        EXPECT_EQ(c.command_writes.load(), s.writes);
        EXPECT_EQ((cmd & PCI_COMMAND_INTX_DISABLE) != 0, s.disabled);
    }
}

TEST_F(KzmtPci, RegisterReadsAndWritesTakeTheRightPath)
{
    Card &c = card();
    pci_dev *d = vmk::pci_add_device(&c, 0, 5);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(kzmt_pci_enable_device(d), 0);
    void *bar = kzmt_ioremap_nocache(kzmt_pci_resource_start(d, 0), kzmt_pci_resource_len(d, 0));
    ASSERT_NE(bar, nullptr);
    volatile u8 *regs = static_cast<volatile u8 *>(bar) + 0x8000;

    EXPECT_EQ(kzmt_csr_read_reg(regs, 0x120c, 0), 0x120cu * 3);
    kzmt_csr_write_reg(regs, 0x100, 0xabc);
    c.log.clear();
    // Paged: the register number goes to the page select register, the value
    // comes from the page data register.
    c.set(0x504, 0x55);
    EXPECT_EQ(kzmt_csr_read_reg(regs, 0x504, 1), 0x55u);
    EXPECT_EQ(c.log, (std::vector<std::string>{"w4092=1284", "r60"}));
    c.log.clear();
    kzmt_csr_write(1, regs + 0x10);
    kzmt_csr_write_64(0x0000000300000002ull, regs + 0x18);
    EXPECT_EQ(kzmt_csr_read_direct(regs + 0x10), 1u);
    EXPECT_EQ(c.log.size(), 4u);  // the 64-bit store is two 32-bit ones
    kzmt_iounmap(bar);
    kzmt_pci_disable_device(d);
}

TEST_F(KzmtPci, PagedReadsFromManyThreadsNeverMixPages)
{
    Card &c = card();
    pci_dev *d = vmk::pci_add_device(&c, 0, 6);
    ASSERT_NE(d, nullptr);
    kzmt_pci_enable_device(d);
    void *bar = kzmt_ioremap_nocache(kzmt_pci_resource_start(d, 0), 0x1000);
    ASSERT_NE(bar, nullptr);
    std::atomic<int> wrong{0};
    std::vector<std::thread> ts;
    for (u32 t = 0; t < 4; ++t)
        ts.emplace_back([&, t] {
            u32 reg = 0x200 + 4 * t;  // window at the BAR start here
            for (int i = 0; i < 300; ++i)
                if (kzmt_csr_read_paged(bar, reg) != reg * 3)
                    ++wrong;
        });
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
    kzmt_iounmap(bar);
}

// A "$PIR" table at `at` in the BIOS area with the given rows {bus, devfn, slot}.
std::vector<u8> pir_table(u32 at, u16 version, u16 size, std::vector<std::array<u8, 3>> rows)
{
    std::vector<u8> bios(at + 32 + 16 * rows.size() + 16, 0);
    u8 *h = &bios[at];
    std::memcpy(h, "$PIR", 4);
    h[4] = static_cast<u8>(version);
    h[5] = static_cast<u8>(version >> 8);
    h[6] = static_cast<u8>(size);
    h[7] = static_cast<u8>(size >> 8);
    for (size_t i = 0; i < rows.size(); ++i) {
        u8 *e = h + 32 + 16 * i;
        e[0] = rows[i][0];
        e[1] = rows[i][1];
        e[14] = rows[i][2];
    }
    return bios;
}

TEST_F(KzmtPci, SlotComesFromTheBiosTableOrTheBridgesAbove)
{
    // Card on bus 2 behind a bridge at 00:1c.0 (bus 1) behind another at
    // 01:00.0 (bus 2).
    pci_dev *top = vmk::pci_add_bridge(nullptr, 0, 0x1c, 0, 1);
    pci_dev *mid = vmk::pci_add_bridge(nullptr, 1, 0, 0, 2);
    pci_dev *d = vmk::pci_add_device(&card(), 2, 0);
    ASSERT_NE(top, nullptr);
    ASSERT_NE(mid, nullptr);
    ASSERT_NE(d, nullptr);
    const u8 card_devfn = 0, mid_devfn = 0, top_devfn = 0x1c << 3;
    struct Case {
        const char *what;
        u16 version;
        int size;  // table size; 0: header and rows
        std::vector<std::array<u8, 3>> rows;
        u32 slot;
    } cases[] = {
        {"own entry", 0x0100, 0, {{2, card_devfn, 7}, {1, mid_devfn, 5}}, 7},
        {"own entry is built in: the bridge's", 0x0100, 0, {{2, card_devfn, 0}, {1, mid_devfn, 5}}, 5},
        {"no own entry: the bridge's", 0x0100, 0, {{1, mid_devfn, 5}}, 5},
        {"the bridge above the bridge", 0x0100, 0, {{0, top_devfn, 9}}, 9},
        {"wrong version", 0x0101, 0, {{2, card_devfn, 7}}, 0},
        {"size of the header only", 0x0100, 32, {{2, card_devfn, 7}}, 0},
        {"size not a multiple of 16", 0x0100, 52, {{2, card_devfn, 7}}, 0},
        {"no entry at all", 0x0100, 0, {{5, 0, 3}}, 0},
    };
    for (auto &c : cases) {
        u16 size = static_cast<u16>(c.size ? c.size : 32 + 16 * c.rows.size());
        auto bios = pir_table(0x1230, c.version, size, c.rows);
        vmk::bios_area_set(bios.data(), bios.size());
        EXPECT_EQ(kzmt_pci_get_slot(d), c.slot) << c.what;
    }
    vmk::bios_area_set(nullptr, 0);
    EXPECT_EQ(kzmt_pci_get_slot(d), 0u);
    vmk::bios_area_remove();
    EXPECT_EQ(kzmt_pci_get_slot(d), 0u);
    EXPECT_TRUE(vmk::log_contains("<3>zmterr 0000:02:00.0: could not map bios"));
    vmk::bios_area_set(nullptr, 0);
}

TEST_F(KzmtPci, NumaOverrideEntries)
{
    const char *dev = "0000:03:00.0";
    struct Case {
        std::vector<const char *> list;
        int rc;
        int node;
        bool logged;
    } cases[] = {
        {{}, -ENOENT, -1, false},
        {{"0000:03:00.0:2"}, 0, 2, false},
        {{"0000:04:00.0:1", "0000:03:00.0:13"}, 0, 13, false},
        {{"0000:03:00.0:x"}, -ENOENT, -1, true},
        {{"0000:03:00.0:"}, -ENOENT, -1, true},
        {{"0000:03:00.0:12a"}, -ENOENT, -1, true},
        {{"0000:03:00.0:99999999999"}, -ENOENT, -1, true},
        {{"0000:03:00.01:1"}, -ENOENT, -1, false},
    };
    for (auto &c : cases) {
        vmk::log_clear();
        int node = -1;
        EXPECT_EQ(kzmt_numa_override_lookup(c.list.data(), static_cast<u32>(c.list.size()), dev, &node),
                  c.rc);
        EXPECT_EQ(node, c.node);
        EXPECT_EQ(vmk::log_contains("<3>zmterr 0000:03:00.0: malformed numa_node_override parameter ignored."),
                  c.logged);
    }
    int node = -1;
    EXPECT_EQ(kzmt_get_numa_node_override(nullptr, dev, &node), -ENOENT);
}

TEST_F(KzmtPci, ErrorHandlersDisconnectAndLogOneLineEach)
{
    pci_dev *d = vmk::pci_add_device(&card(), 0, 9);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(brevon_pci_error_detected(d, 2), KZMT_PCI_ERS_DISCONNECT);
    EXPECT_EQ(brevon_pcie_link_reset(d), KZMT_PCI_ERS_DISCONNECT);
    EXPECT_EQ(brevon_pci_slot_reset(d), KZMT_PCI_ERS_DISCONNECT);
    auto lines = vmk::log_lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("<3>zmterr 0000:00:09.0 brevon: PCI Error detected: 2"), std::string::npos);
    EXPECT_NE(lines[1].find("<3>zmterr 0000:00:09.0 brevon: PCIe link reset"), std::string::npos);
    EXPECT_NE(lines[2].find("<3>zmterr 0000:00:09.0 brevon: PCI slot reset"), std::string::npos);
}

TEST_F(KzmtPci, InterruptsAreInstalledSharedThroughTheWrapper)
{
    Card &c = card();
    pci_dev *d = vmk::pci_add_device(&c, 0, 10);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(kzmt_pci_enable_msi(d), 0);
    int ctx1 = 0, ctx2 = 0;
    EXPECT_EQ(kzmt_request_irq(d, "brevon-test-0", &ctx1, 1), 0);
    EXPECT_EQ(kzmt_request_irq(d, "brevon-test-1", &ctx2, 1), 0);  // shared
    kzmt_free_irq(d, &ctx2);
    kzmt_free_irq(d, &ctx1);
    kzmt_pci_disable_msi(d);
}

}  // namespace
