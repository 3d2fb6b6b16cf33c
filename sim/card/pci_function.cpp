// The card's PCI function: identity, BAR 0 and its decode into the blocks.
#include "model.h"

#include <card/pci_ids.h>

namespace card {

vmk::pci_model_info Card::describe() const
{
    vmk::pci_model_info info;
    const Settings &s = m_->s;
    info.vendor = kPciVendorId;
    info.device = kPciIds[s.pci_row].device;
    info.subsystem_vendor = s.subsystem_vendor;
    info.subsystem_device = kPciIds[s.pci_row].subsystem_device;
    info.class_code = kPciClassCode;
    info.revision = s.revision;
    info.bar_size[0] = kBarSize;
    info.bar_flags[0] = vmk::PCI_MODEL_BAR_64BIT;
    info.msi_vectors = s.msi ? 1 : 0;
    info.msix_vectors = 0;
    info.intx_pin = 1;
    // An x4 endpoint of 5 GT/s lanes: below a port the link trains to what
    // both ends support; the status word stands for a card on a bus of its
    // own. Device capabilities: 256-byte payloads, role-based error
    // reporting; the slot power limit comes from the port.
    info.pcie = true;
    info.pcie_link_cap = 0x00000042;
    info.pcie_link_status = 0x0042;
    info.pcie_dev_cap = 0x00008001;
    return info;
}

void Card::config_init(vmk::pci_config_space &cfg)
{
    std::lock_guard<std::mutex> g(m_->mu);
    m_->pcie_cap = cfg.find_capability(PCI_CAP_ID_EXP);
}

namespace detail {

u32 Model::bar_read(u64 off)
{
    if (faults.lost_bus) return 0xFFFFFFFFu;
    if (p1_access(off)) return 0;
    if (off % 4 || off >= kBarSize) {
        bad("BAR read at 0x%llx", static_cast<unsigned long long>(off));
        return 0xFFFFFFFFu;
    }
    if (off >= kWindowBase && off < kWindowBase + kWindowSize)
        return win_read(static_cast<u32>(off - kWindowBase), true);
    if (off < kWindowBase) return blk_read(off);
    bad("read of the absent pipeline's window at 0x%llx", static_cast<unsigned long long>(off));
    return kUnimplemented;
}

void Model::bar_write(u64 off, u32 v, bool from_ring)
{
    if (faults.lost_bus) return;
    if (p1_access(off)) return;
    if (off % 4 || off >= kBarSize) {
        bad("BAR write of 0x%x at 0x%llx", v, static_cast<unsigned long long>(off));
        return;
    }
    if (off >= kWindowBase && off < kWindowBase + kWindowSize) {
        win_write(static_cast<u32>(off - kWindowBase), v, from_ring);
        return;
    }
    if (off < kWindowBase) {
        blk_write(off, v, from_ring);
        return;
    }
    bad("write of 0x%x to the absent pipeline's window at 0x%llx", v,
        static_cast<unsigned long long>(off));
}

}  // namespace detail
}  // namespace card
