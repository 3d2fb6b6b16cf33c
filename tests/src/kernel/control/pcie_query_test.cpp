// The PCI Express readers behind the link and error queries, over functions
// and bridges of the in-process host: the card's own link block, the walk
// up to the bridge that stands for the card's slot (through at most one
// step of the maker's or the switch vendor's bridges), the slot power
// limit from either capability word with each scale, and the answers
// without a capability, a bridge or a device.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <zamtrel/zmt_ioctl.h>

#include "board/zmt_nand_device.h"
#include "control/zmt_control.h"
#include "kzmt_pci.h"

#include <vmk/pci.h>
#include <vmk/pci_model.h>

namespace {

// A function (or a bridge) with a PCI Express capability, or none.
class Fn final : public vmk::pci_device_model {
public:
    vmk::pci_model_info info;
    vmk::pci_function_port *port = nullptr;
    Fn(u16 vendor, u32 link_cap, int port_type = -1)
    {
        info.vendor = vendor;
        info.device = 0x0101;
        info.class_code = 0x018000;
        info.msi_vectors = 0;
        info.intx_pin = 0;
        info.pcie_link_cap = link_cap;
        info.pcie_port_type = port_type;
    }
    vmk::pci_model_info describe() const override { return info; }
    void plugged(vmk::pci_function_port &p) override { port = &p; }
    void unplugged() override { port = nullptr; }
    u32 mmio_read32(int, u64) override { return 0; }
    void mmio_write32(int, u64, u32) override {}
    // The function records errors in its Device Status word.
    void raise(u16 bits)
    {
        const u32 at = port->config_get(PCI_CAPABILITY_LIST, 1);
        u32 pos = at;
        while (pos && port->config_get(pos, 1) != PCI_CAP_ID_EXP)
            pos = port->config_get(pos + 1, 1);
        ASSERT_NE(pos, 0u);
        port->config_set(pos + 10, 2, port->config_get(pos + 10, 2) | bits);
    }
};

constexpr u16 k_host_vendor = 0x8086;
constexpr u16 k_switch_vendor = BREVON_BRIDGE_VENDOR_ID;

class PcieQuery : public ::testing::Test {
protected:
    std::vector<std::unique_ptr<Fn>> fns;
    void TearDown() override { vmk::pci_remove_all(); }
    Fn &fn(u16 vendor, u32 link_cap, int port_type = -1)
    {
        fns.push_back(std::make_unique<Fn>(vendor, link_cap, port_type));
        return *fns.back();
    }
    // A bridge at bus:slot.0 leading to `secondary`.
    pci_dev *bridge(Fn *m, u8 bus, u8 slot, u8 secondary)
    {
        pci_dev *b = vmk::pci_add_bridge(m, bus, slot, 0, secondary);
        EXPECT_NE(b, nullptr);
        return b;
    }
    // The card: an x4 endpoint of 5 GT/s lanes.
    pci_dev *card(Fn &m, u8 bus)
    {
        pci_dev *d = vmk::pci_add_device(&m, bus, 0);
        EXPECT_NE(d, nullptr);
        return d;
    }
};

// Where the walk from the card ends, for the layouts a card meets.
TEST_F(PcieQuery, TheWalkStopsAtTheBridgeThatStandsForTheSlot)
{
    Fn &c1 = fn(ZMT_PCI_VENDOR_ID, 0x42), &c2 = fn(ZMT_PCI_VENDOR_ID, 0x42), &c3 = fn(ZMT_PCI_VENDOR_ID, 0x42),
       &c4 = fn(ZMT_PCI_VENDOR_ID, 0x42);
    // 1: directly below a root port (plain bridge 0:01.0, 5 GT/s x8).
    bridge(nullptr, 0, 1, 1);
    pci_dev *below_root = card(c1, 1);
    // 2: behind a switch of the switch vendor: root port 0:02.0, its
    // upstream port 2:00.0 (x8), a downstream port 3:00.0; the card on 4.
    bridge(nullptr, 0, 2, 2);
    Fn &up = fn(k_switch_vendor, 0x82, 5), &down = fn(k_switch_vendor, 0x82);
    bridge(&up, 2, 0, 3);
    bridge(&down, 3, 0, 4);
    pci_dev *behind_switch = card(c2, 4);
    // 3: two such switches stacked: one step only, to the lower switch's
    // upstream port 7:00.0.
    bridge(nullptr, 0, 3, 5);
    Fn &up1 = fn(k_switch_vendor, 0x82, 5), &down1 = fn(k_switch_vendor, 0x82);
    Fn &up2 = fn(k_switch_vendor, 0x82, 5), &down2 = fn(k_switch_vendor, 0x82);
    bridge(&up1, 5, 0, 6);
    bridge(&down1, 6, 0, 7);
    bridge(&up2, 7, 0, 8);
    bridge(&down2, 8, 0, 9);
    pci_dev *two_switches = card(c3, 9);
    // 4: behind another vendor's switch: the downstream port is the slot.
    bridge(nullptr, 0, 4, 10);
    Fn &oup = fn(k_host_vendor, 0x82, 5), &odown = fn(k_host_vendor, 0x82);
    bridge(&oup, 10, 0, 11);
    bridge(&odown, 11, 0, 12);
    pci_dev *other_switch = card(c4, 12);

    const struct {
        const char *what;
        pci_dev *dev;
        u8 bus, device;     // the bridge found
        u32 vendor, width;  // its vendor and negotiated lanes
    } rows[] = {
        {"below a root port", below_root, 0, 1, 0x1ee0, 4},
        {"behind the switch vendor's switch", behind_switch, 2, 0, k_switch_vendor, 8},
        {"behind two such switches", two_switches, 7, 0, k_switch_vendor, 8},
        {"behind another vendor's switch", other_switch, 11, 0, k_host_vendor, 4},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        zamtrel_ioctl_pcie_link rec{};
        ASSERT_EQ(zmt_pcie_query_link(r.dev, &rec), 0);
        EXPECT_EQ(rec.link.max_speed, 2u);
        EXPECT_EQ(rec.link.max_width, 4u);
        EXPECT_EQ(rec.link.speed, 2u);
        EXPECT_EQ(rec.link.width, 4u);
        EXPECT_EQ(rec.bridge_found, 1u);
        EXPECT_EQ(rec.bridge.bus, r.bus);
        EXPECT_EQ(rec.bridge.device, r.device);
        EXPECT_EQ(rec.bridge.function, 0u);
        EXPECT_EQ(rec.bridge.vendor, r.vendor);
        EXPECT_EQ(rec.bridge_link.max_width, 8u);
        EXPECT_EQ(rec.bridge_link.speed, 2u);
        EXPECT_EQ(rec.bridge_link.width, r.width);
        zamtrel_ioctl_pcie_errors err{};
        ASSERT_EQ(zmt_pcie_query_errors(r.dev, &err), 0);
        EXPECT_EQ(err.bridge_found, 1u);
    }
}

// Error bits of the card and of the bridge found, each where its record
// puts it.
TEST_F(PcieQuery, ErrorBitsOfTheCardAndOfItsBridge)
{
    bridge(nullptr, 0, 1, 1);
    Fn &up = fn(k_switch_vendor, 0x82, 5), &down = fn(k_switch_vendor, 0x82), &c = fn(ZMT_PCI_VENDOR_ID, 0x42);
    bridge(&up, 1, 0, 2);
    bridge(&down, 2, 0, 3);
    pci_dev *d = card(c, 3);
    const struct {
        u16 card, up, down;
    } rows[] = {{0, 0, 0}, {0x1, 0, 0}, {0x2, 0x8, 0}, {0x4, 0x4, 0x2}, {0xF, 0x1, 0x8}};
    u16 card_bits = 0, up_bits = 0;
    for (const auto &r : rows) {
        SCOPED_TRACE(testing::Message() << "card " << r.card << " upstream " << r.up << " downstream " << r.down);
        c.raise(r.card);
        up.raise(r.up);
        down.raise(r.down);
        card_bits |= r.card;
        up_bits |= r.up;
        zamtrel_ioctl_pcie_errors err{};
        ASSERT_EQ(zmt_pcie_query_errors(d, &err), 0);
        EXPECT_EQ(err.errors, card_bits);
        EXPECT_EQ(err.bridge_errors, up_bits);  // the upstream port is the bridge found
        EXPECT_EQ(err.bridge_found, 1u);
        zamtrel_ioctl_pcie_link rec{};
        ASSERT_EQ(zmt_pcie_query_link(d, &rec), 0);
        EXPECT_EQ(rec.link.errors, card_bits);
        EXPECT_EQ(rec.bridge_link.errors, up_bits);
    }
}

// The slot power limit: from the port's slot capabilities when it has a
// slot, else from what the function captured in its device capabilities.
TEST_F(PcieQuery, SlotPowerLimitOfEachScale)
{
    const struct {
        u32 value, scale, mw;
    } rows[] = {{75, 0, 75000}, {250, 1, 25000}, {150, 2, 1500}, {255, 3, 255}, {0, 0, 0}};
    u8 bus = 1;
    for (const auto &r : rows) {
        SCOPED_TRACE(testing::Message() << r.value << " scale " << r.scale);
        Fn &port = fn(k_host_vendor, 0x82), &c = fn(ZMT_PCI_VENDOR_ID, 0x42);
        port.info.pcie_slot_cap = r.value << 7 | r.scale << 15;
        bridge(&port, 0, bus, bus);
        pci_dev *d = card(c, bus);
        zamtrel_ioctl_pcie_link rec{};
        ASSERT_EQ(zmt_pcie_query_link(d, &rec), 0);
        EXPECT_EQ(rec.bridge_link.slot_power_mw, r.mw) << "from the slot capabilities";
        EXPECT_EQ(rec.link.slot_power_mw, r.mw) << "from the device capabilities";
        ++bus;
    }
}

// Without a capability, a bridge or a device.
TEST_F(PcieQuery, WhatIsMissingIsAnsweredNotGuessed)
{
    Fn &plain = fn(ZMT_PCI_VENDOR_ID, 0x42), &root_bus = fn(ZMT_PCI_VENDOR_ID, 0x42);
    Fn &port = fn(k_host_vendor, 0x82), &c = fn(ZMT_PCI_VENDOR_ID, 0x42);
    plain.info.pcie = false;
    port.info.pcie = false;
    pci_dev *no_cap = vmk::pci_add_device(&plain, 0, 5);
    pci_dev *on_root = vmk::pci_add_device(&root_bus, 0, 6);
    bridge(&port, 0, 7, 1);
    pci_dev *bridge_without_cap = card(c, 1);
    ASSERT_NE(no_cap, nullptr);
    ASSERT_NE(on_root, nullptr);

    zamtrel_ioctl_pcie_link rec{};
    zamtrel_ioctl_pcie_errors err{};
    EXPECT_EQ(zmt_pcie_query_link(no_cap, &rec), 1);
    EXPECT_EQ(zmt_pcie_query_errors(no_cap, &err), 1);
    EXPECT_EQ(zmt_pcie_query_link(nullptr, &rec), -1);
    EXPECT_EQ(zmt_pcie_query_errors(nullptr, &err), -1);
    for (pci_dev *d : {on_root, bridge_without_cap}) {
        SCOPED_TRACE(kzmt_pci_name(d));
        rec = {};
        err = {};
        ASSERT_EQ(zmt_pcie_query_link(d, &rec), 0);
        EXPECT_EQ(rec.link.width, 0u);  // no port trained a link with it
        EXPECT_EQ(rec.bridge_found, 0u);
        ASSERT_EQ(zmt_pcie_query_errors(d, &err), 0);
        EXPECT_EQ(err.bridge_found, 0u);
    }
}

}  // namespace
