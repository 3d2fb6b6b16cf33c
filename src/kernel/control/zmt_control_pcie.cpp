// PCI Express link and error queries: the card's link and error state and
// that of the bridge above it, read from the PCI Express capabilities of
// their configuration spaces. Caller context; may sleep.
#include <errno.h>

#include <zamtrel/zmt_ioctl.h>

#include "board/zmt_nand_device.h"
#include "channel/zmt_channel.h"
#include "control/zmt_control.h"
#include "kzmt_log.h"
#include "kzmt_pci.h"

namespace {

// Offsets inside the PCI Express capability.
constexpr int k_exp_flags = 0x00;     // header dword: capabilities register in bits 16-31
constexpr int k_exp_devcap = 0x04;
constexpr int k_exp_devsta = 0x0A;
constexpr int k_exp_lnkcap = 0x0C;
constexpr int k_exp_lnksta = 0x12;
constexpr int k_exp_sltcap = 0x14;
constexpr u32 k_slot_implemented = 1u << (16 + 8);

// Milliwatts of a power value and its scale (1, 0.1, 0.01, 0.001 W).
u32 power_mw(u32 value, u32 scale)
{
    // In milliwatts even the smallest scale stays a whole number: value 75 at scale 1 gives 75 *
    // 100 = 7500. The mask keeps the index inside the table.
    static const u32 k_mw_per_unit[4] = {1000, 100, 10, 1};
    return value * k_mw_per_unit[scale & 3];
}

}  // namespace

u32 zmt_pcie_read_error_status(struct pci_dev *pdev, int cap)
{
    u16 sta = 0;
    if (kzmt_pci_read_config_word(pdev, cap + k_exp_devsta, &sta) != 0)
        return 0;
    // The low four bits are the correctable, non-fatal, fatal and unsupported-request flags. A
    // failed read answers 0, the same as no flag set.
    return sta & 0xFu;
}

int zmt_pcie_get_error_status(struct pci_dev *pdev, u32 *errors)
{
    const int cap = brevon_pcie_capability(pdev);
    if (!cap)
        return 1;
    *errors = zmt_pcie_read_error_status(pdev, cap);
    return 0;
}

int zmt_pcie_get_link_info(struct pci_dev *pdev, struct zamtrel_pcie_link_block *link)
{
    const int cap = brevon_pcie_capability(pdev);
    if (!cap)
        return 1;
    u16 lnkcap = 0, lnksta = 0;
    u32 flags = 0;
    kzmt_pci_read_config_word(pdev, cap + k_exp_lnkcap, &lnkcap);
    kzmt_pci_read_config_word(pdev, cap + k_exp_lnksta, &lnksta);
    kzmt_pci_read_config_dword(pdev, cap + k_exp_flags, &flags);
    link->errors = zmt_pcie_read_error_status(pdev, cap);
    link->max_speed = lnkcap & 0xFu;
    link->max_width = (lnkcap >> 4) & 0x3Fu;
    // For example, a link status of 0x1083 gives speed code 3 and a width of 0x108 & 0x3F = 8
    // lanes.
    link->speed = lnksta & 0xFu;
    link->width = (lnksta >> 4) & 0x3Fu;
    u32 word = 0;
    // A port with a slot states the slot's power limit in its slot capabilities; otherwise the
    // limit the function received is in its device capabilities, as the same two fields at other
    // bit positions. There 0x07E80000 holds value 250 and scale 1, so 25000 mW.
    if (flags & k_slot_implemented) {
        kzmt_pci_read_config_dword(pdev, cap + k_exp_sltcap, &word);
        link->slot_power_mw = power_mw((word >> 7) & 0xFFu, (word >> 15) & 3u);
    } else {
        kzmt_pci_read_config_dword(pdev, cap + k_exp_devcap, &word);
        link->slot_power_mw = power_mw((word >> 18) & 0xFFu, (word >> 26) & 3u);
    }
    return 0;
}

int zmt_pcie_find_upstream_bridge(struct pci_dev *pdev, struct zamtrel_pcie_bridge *id,
                                  struct zamtrel_pcie_link_block *link)
{
    kzmt_pci_bus *bus = kzmt_bus_from_pci_dev(pdev);
    if (!bus || kzmt_pci_bus_istop(bus))
        return 1;
    struct pci_dev *bridge = nullptr;
    // The walk starts at the bridge directly above the function and climbs at most one level, and
    // only if the next bridge passes the vendor test. With a switch on the card, the first pass
    // sees its downstream port and the second ends at its upstream port, which faces the host.
    for (int steps = 0;; steps++) {
        bridge = kzmt_pci_bus_self(bus);
        if (!bridge)
            return 1;
        kzmt_pci_bus *parent = kzmt_pci_bus_parent(bus);
        struct pci_dev *above = parent ? kzmt_pci_bus_self(parent) : nullptr;
        if (!above || steps == 1)
            break;
        // Only the maker's own bridges and those of its switch vendor are
        // part of the card; above them is the host's slot.
        const u32 vendor = kzmt_pci_get_vendor(above);
        if (vendor != KZMT_PCI_VENDOR_ID && vendor != BREVON_BRIDGE_VENDOR_ID)
            break;
        bus = parent;
    }
    // A null id asks for errors only: link->errors is then the one field written. link itself must
    // be valid in both modes.
    if (!id)
        return zmt_pcie_get_error_status(bridge, &link->errors);
    // The identity is filled before the link read can fail, so a caller must go by the return
    // value and not by a nonzero id.
    id->bus = (u8)kzmt_pci_get_bus(bridge);
    id->device = (u8)kzmt_pci_get_devicenum(bridge);
    id->function = (u8)kzmt_pci_get_function(bridge);
    id->vendor = kzmt_pci_get_vendor(bridge);
    id->device_id = kzmt_pci_get_devnum(bridge);
    id->subsystem_vendor = (u16)kzmt_pci_get_subsystem_vendor(bridge);
    id->subsystem_device = (u16)kzmt_pci_get_subsystem_device(bridge);
    return zmt_pcie_get_link_info(bridge, link);
}

int zmt_pcie_query_errors(struct pci_dev *pdev, struct zamtrel_ioctl_pcie_errors *rec)
{
    if (!pdev)
        return -1;
    int rc = zmt_pcie_get_error_status(pdev, &rec->errors);
    if (rc != 0)
        return rc;
    // Zeroed first so that bridge_errors is 0 when no bridge is found, which does not fail the
    // query.
    struct zamtrel_pcie_link_block bridge = {};
    rec->bridge_found = zmt_pcie_find_upstream_bridge(pdev, nullptr, &bridge) == 0 ? 1 : 0;
    rec->bridge_errors = bridge.errors;
    return 0;
}

int zmt_pcie_query_link(struct pci_dev *pdev, struct zamtrel_ioctl_pcie_link *rec)
{
    if (!pdev)
        return -1;
    int rc = zmt_pcie_get_link_info(pdev, &rec->link);
    if (rc != 0)
        return rc;
    rec->bridge_found = zmt_pcie_find_upstream_bridge(pdev, &rec->bridge, &rec->bridge_link) == 0 ? 1 : 0;
    return 0;
}

namespace {

template <typename Record, int (*query)(struct pci_dev *, Record *)>
int pcie_query(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_channel *ch)
{
    // A card that dropped off the bus reads all ones; nothing it would
    // answer means anything.
    if (!ch || !ch->bus_enum_check)
        return -ENOTTY;
    Record rec;
    if (kzmt_copy_from_user(&rec, arg, sizeof rec))
        return -EFAULT;
    // Nothing the caller sent is used; the copy in only shows that the address can be read.
    // Clearing the record makes fields the query skips go back as zero.
    kzmt_memset(&rec, 0, sizeof rec);
    struct pci_dev *pdev = dev->pdev;
    if (pdev) {
        rec.bus = (u8)kzmt_pci_get_bus(pdev);
        rec.device = (u8)kzmt_pci_get_devicenum(pdev);
        rec.function = (u8)kzmt_pci_get_function(pdev);
    }
    // A null pdev gets this far and is refused by the query with -1; every nonzero result ends as
    // -ENOTTY, with no record copied back.
    if (query(pdev, &rec) != 0)
        return -ENOTTY;
    return kzmt_copy_to_user(arg, &rec, sizeof rec) ? -EFAULT : 0;
}

}  // namespace

int zmt_ctl_query_pcie_link(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *,
                            struct zamtrel_channel *ch)
{
    return pcie_query<struct zamtrel_ioctl_pcie_link, zmt_pcie_query_link>(arg, dev, ch);
}

int zmt_ctl_query_pcie_errors(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *,
                              struct zamtrel_channel *ch)
{
    return pcie_query<struct zamtrel_ioctl_pcie_errors, zmt_pcie_query_errors>(arg, dev, ch);
}
