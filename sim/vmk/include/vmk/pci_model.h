// The device-model seam of the host's PCI core.
//
// A device model (a card, a test fake) is one PCI function. It describes its
// identity and BARs, may add capabilities to its configuration space, and
// serves every register access to its BARs synchronously on the accessing
// thread: the host's MMIO accessors call the model's handlers at once, in the
// program order of the driver's accesses. The model raises and lowers its
// interrupt through the port the host hands it when it is plugged in.
//
// This header names no driver type: a model includes only this header
// (and through it vmk/pci.h for the configuration-space constants).
//
// Threads: register handlers run on any driver thread, interrupt handlers'
// threads included, and may run concurrently; a model guards its own state.
// config_read/config_write run under the host's per-function config lock.
#ifndef VMK_PCI_MODEL_H
#define VMK_PCI_MODEL_H

#include <zamtrel/zmt_types.h>
#include <vmk/pci.h>  // PCI_CAP_ID_* and the other configuration constants

#include <cstddef>

namespace vmk {

constexpr int PCI_NUM_BARS = 6;
constexpr u32 PCI_CONFIG_SPACE_SIZE = 4096;

// BAR flags of pci_model_info::bar_flags.
constexpr u32 PCI_MODEL_BAR_64BIT = 1u << 0;     // 64-bit memory BAR (takes two slots)
constexpr u32 PCI_MODEL_BAR_PREFETCH = 1u << 1;  // prefetchable

struct pci_model_info {
    u16 vendor = 0;
    u16 device = 0;
    u16 subsystem_vendor = 0;
    u16 subsystem_device = 0;
    u32 class_code = 0;  // 24 bits: base class, subclass, programming interface
    u8 revision = 0;
    // BAR sizes in bytes, a power of two of at least 16, or 0 when the BAR is
    // absent. A 64-bit BAR uses slot i and i + 1; slot i + 1 must be 0.
    u64 bar_size[PCI_NUM_BARS] = {};
    u32 bar_flags[PCI_NUM_BARS] = {};
    // Interrupts: MSI message count (0 = no MSI capability, else 1..32),
    // MSI-X table size (0 = no MSI-X capability), INTx pin (0 none, 1 INTA).
    unsigned msi_vectors = 1;
    unsigned msix_vectors = 0;
    u8 intx_pin = 1;
    // INTx interrupt number to share with other functions, or -1 for a line
    // of the function's own.
    int intx_line = -1;
    // Adds a PCI Express capability (version 2) with these link capability
    // / status words and this device capabilities word. A function plugged
    // below a root or downstream port trains its link with the port: both
    // ends then show the fastest speed and the widest width both support
    // (replacing the status word given here), and a port with a slot sends
    // its slot power limit, which the function keeps in its device
    // capabilities (bits 18-27).
    bool pcie = true;
    u32 pcie_link_cap = 0x00000000;
    u16 pcie_link_status = 0x0000;
    u32 pcie_dev_cap = 0x00000000;
    // Port type (capabilities register bits 4-7): -1 lets the host choose:
    // an endpoint (0) for a device; for a bridge a root port (4) on the root
    // bus, else a downstream switch port (6). A bridge model may say 5, an
    // upstream switch port, whose link is the one above it.
    int pcie_port_type = -1;
    // Slot capabilities of a root or downstream port whose link leads to a
    // slot; non-zero sets the capability's Slot Implemented bit.
    u32 pcie_slot_cap = 0x00000000;
};

// The configuration space image as the model sees it during config_init.
// The host has already written the standard header and the capabilities it
// manages (MSI, MSI-X, PCI Express); the model may add its own.
class pci_config_space {
public:
    virtual ~pci_config_space() = default;
    // Appends a standard capability (id, next pointer are filled in; `body`
    // is what follows them, `len` bytes). `wmask` (len bytes, may be null)
    // marks the bits the driver may write; `w1c` (may be null) marks bits
    // that a driver write of 1 clears. Returns the capability's offset, or 0
    // when the space below 0x100 is full.
    virtual u32 add_capability(u8 id, const void *body, std::size_t len, const u8 *wmask = nullptr,
                               const u8 *w1c = nullptr) = 0;
    // Appends an extended capability (offset 0x100 and up); `body` follows
    // the 4-byte header. Returns its offset, or 0 when full.
    virtual u32 add_ext_capability(u16 id, u8 version, const void *body, std::size_t len,
                                   const u8 *wmask = nullptr, const u8 *w1c = nullptr) = 0;
    // Offset of the first standard capability with this id, or 0.
    virtual u32 find_capability(u8 id) const = 0;
    // Direct access to the image (little-endian), without masks.
    virtual u32 get(u32 offset, unsigned width) const = 0;
    virtual void set(u32 offset, unsigned width, u32 value) = 0;
};

// What the host gives a plugged-in model.
class pci_function_port {
public:
    virtual ~pci_function_port() = default;
    // Signals interrupt `vector`. With MSI or MSI-X enabled by the driver it
    // sends that message (ignored when the vector is not enabled); otherwise
    // it asserts the INTx line (level) until lower_irq. A raise while the
    // driver has INTx disabled (command bit 10) is held as pending.
    virtual void raise_irq(unsigned vector = 0) = 0;
    // Deasserts the INTx line; no effect for messages.
    virtual void lower_irq(unsigned vector = 0) = 0;
    // Whether the driver has enabled bus mastering (command bit 2).
    virtual bool bus_master() const = 0;
    // Whether MSI (or MSI-X) is enabled, and the number of enabled vectors.
    virtual unsigned msi_enabled_vectors() const = 0;
    // The configuration image as the driver left it, and a way for the
    // model to change its own read-only bits (status words, link state).
    virtual u32 config_get(u32 offset, unsigned width) const = 0;
    virtual void config_set(u32 offset, unsigned width, u32 value) = 0;
    // Bus address text, "0000:bb:dd.f".
    virtual const char *address() const = 0;
};

class pci_device_model {
public:
    virtual ~pci_device_model() = default;
    // Identity, BARs, interrupts; read once when the function is plugged in.
    virtual pci_model_info describe() const = 0;
    // Lets the model add capabilities or preset fields of its image.
    virtual void config_init(pci_config_space & /*cfg*/) {}
    // Config read hook: return true with `value` set to answer a read
    // instead of the image (for registers with side effects).
    virtual bool config_read(u32 /*offset*/, unsigned /*width*/, u32 & /*value*/) { return false; }
    // Called after the host applied a driver write to the image.
    virtual void config_write(u32 /*offset*/, unsigned /*width*/, u32 /*value*/) {}

    // Register handlers. `offset` is relative to the BAR start.
    virtual u32 mmio_read32(int bar, u64 offset) = 0;
    virtual void mmio_write32(int bar, u64 offset, u32 value) = 0;
    // 64-bit accesses default to two 32-bit ones, low word first.
    virtual u64 mmio_read64(int bar, u64 offset)
    {
        u64 lo = mmio_read32(bar, offset);
        u64 hi = mmio_read32(bar, offset + 4);
        return lo | (hi << 32);
    }
    virtual void mmio_write64(int bar, u64 offset, u64 value)
    {
        mmio_write32(bar, offset, static_cast<u32>(value));
        mmio_write32(bar, offset + 4, static_cast<u32>(value >> 32));
    }
    // 8- and 16-bit reads default to the containing 32-bit read; 8- and
    // 16-bit writes are ignored unless the model serves them.
    virtual u32 mmio_read_narrow(int bar, u64 offset, unsigned width)
    {
        u32 word = mmio_read32(bar, offset & ~u64{3});
        u32 shift = static_cast<u32>(offset & 3) * 8;
        return (word >> shift) & (width == 1 ? 0xffu : 0xffffu);
    }
    virtual void mmio_write_narrow(int /*bar*/, u64 /*offset*/, unsigned /*width*/, u32 /*value*/) {}

    // Plugged in (before any driver sees the function) / taken out (after
    // the driver's remove returned). The port stays valid in between.
    virtual void plugged(pci_function_port & /*port*/) {}
    virtual void unplugged() {}
};

// Plugs a model in as function `function` of slot `slot` on bus `bus` (the
// root bus 0 always exists; other buses come from pci_add_bridge). When a
// registered driver matches, it is probed before this returns. Returns the
// host's device record, or null when the place is taken, the bus does not
// exist or the description is invalid. The model must outlive its removal.
pci_dev *pci_add_device(pci_device_model *model, u8 bus, u8 slot, u8 function = 0);

// Adds a PCI-to-PCI bridge at bus:slot.function whose secondary bus is
// `secondary`. `model` may be null for a plain bridge; a model serves the
// bridge's configuration hooks. A plain bridge is a port of a server's
// slot: 5 GT/s x8 link capabilities and a 25 W slot. Returns the bridge's
// record or null.
pci_dev *pci_add_bridge(pci_device_model *model, u8 bus, u8 slot, u8 function, u8 secondary);

// Takes a function out: its driver's remove runs first (on this thread);
// afterwards register reads of its still-mapped BARs answer all ones and
// writes are dropped, as for a card that left the bus. Returns 0, or -ENODEV
// when the model is not plugged in. A bridge can be removed only when no
// device is left behind it (-EBUSY).
int pci_remove_device(pci_device_model *model);

// Takes every device and bridge out (host shut-down).
void pci_remove_all();

}  // namespace vmk

#endif
