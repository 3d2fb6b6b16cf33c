// The host's PCI core: buses, functions backed by device models, drivers,
// configuration space, BARs as MMIO regions, MSI, MSI-X and INTx.
#include <vmk/pci.h>

#include <vmk/irq.h>
#include <vmk/mmio.h>
#include <vmk/pci_model.h>

#include <errno.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace {

constexpr u32 kCfgSize = vmk::PCI_CONFIG_SPACE_SIZE;
// 32-bit BARs are placed from 0xc0000000 up to, but not including, 0xfec00000, a window of 1004
// MiB. 64-bit BARs start at 1 TiB, well clear of it.
constexpr u64 kMem32Base = 0xc0000000ull;
constexpr u64 kMem32Limit = 0xfec00000ull;
constexpr u64 kMem64Base = 0x10000000000ull;
constexpr u16 kBridgeVendor = 0x1ee0;
constexpr u16 kBridgeDevice = 0x0001;
// A plain bridge's PCI Express port: 5 GT/s, 8 lanes; a slot whose power
// limit is 25 W (value 25, scale 1 W).
constexpr u32 kBridgeLinkCap = 0x00000082;
// The limit value starts at bit 7, so this is 0xc80; train_link shifts it back down.
constexpr u32 kBridgeSlotCap = 25u << 7;

struct bus_state;
struct function;

// The handler object that the MMIO layer calls for one BAR. It is embedded in its function, so the
// region must be removed before the function is deleted.
struct bar_region final : vmk::mmio_region_ops {
    function *f = nullptr;
    int bar = 0;
    u64 mmio_read(u64 offset, unsigned width) override;
    void mmio_write(u64 offset, unsigned width, u64 value) override;
};

// One PCI function: the pci_dev that drivers see, its configuration image and its interrupt state.
// Since the pci_dev is embedded, a pointer to it is valid just as long as a reference is held. The
// lock is recursive because model hooks run under it and may call back into the port or the
// configuration interface.
struct function final : vmk::pci_function_port, vmk::pci_config_space {
    pci_dev dev{};
    vmk::pci_device_model *model = nullptr;
    vmk::pci_model_info info;
    bool bridge = false;
    u8 cfg[kCfgSize] = {};
    // A set bit is one that a driver's write may change; the other bits keep their value.
    u8 wmask[kCfgSize] = {};
    // A set bit is one that a driver clears by writing 1 to it.
    u8 w1c[kCfgSize] = {};
    mutable std::recursive_mutex cfg_lock;
    // A copy of the command register that BAR accesses and bus_master() can read without cfg_lock.
    // Code that changes the image must keep it in step.
    std::atomic<u16> command{0};
    // Cleared by unplug while references may remain; configuration accesses then fail instead of
    // reaching the model.
    std::atomic<bool> present{true};
    // Starts at 1 for being plugged in, a reference that unplug drops.
    std::atomic<int> refs{1};
    // The last capability added and the next free offset, so that a new one can be chained on.
    // Ordinary capabilities fill 0x40 to 0xff, extended ones start at 0x100.
    u32 cap_last = 0;
    u32 cap_free = 0x40;
    u32 ext_last = 0;
    u32 ext_free = 0x100;
    // These three offsets stay 0 when the function lacks the capability.
    u32 msi_cap = 0;
    u32 msix_cap = 0;
    u32 pcie_cap = 0;
    unsigned intx_irq = 0;
    // The level the model asks for, kept even while INTx is masked or replaced by messages, so
    // that update_intx can raise the line again later.
    bool intx_asserted = false;
    std::vector<unsigned> msg_irqs;  // MSI: enabled vectors; MSI-X: by table entry (0 = off)
    bar_region regions[vmk::PCI_NUM_BARS];
    // Marks the BARs whose region was really registered, so that a half-built function is undone
    // correctly.
    bool region_added[vmk::PCI_NUM_BARS] = {};
    bus_state *bus = nullptr;
    bus_state *secondary = nullptr;

    // --- raw image ---
    u32 raw_get(u32 off, unsigned width) const
    {
        u32 v = 0;
        // Assembles the bytes little-endian: 0x34 followed by 0x12 reads as 0x1234. Bytes past the
        // end of the space read as 0.
        for (unsigned i = 0; i < width && off + i < kCfgSize; ++i)
            v |= u32{cfg[off + i]} << (8 * i);
        return v;
    }
    // Writes the image directly and ignores the write masks; the host and the models use it, while
    // driver writes go through driver_write.
    void raw_set(u32 off, unsigned width, u32 v)
    {
        for (unsigned i = 0; i < width && off + i < kCfgSize; ++i)
            cfg[off + i] = static_cast<u8>(v >> (8 * i));
        // True when the written range touches either command byte: a 4-byte write at PCI_COMMAND
        // does, a 2-byte write at PCI_STATUS does not.
        if (off <= PCI_COMMAND + 1 && off + width > PCI_COMMAND)
            command.store(static_cast<u16>(raw_get(PCI_COMMAND, 2)));
    }
    // Replaces both masks of the range; leaving w1 out clears the write-one-to-clear bits. Offsets
    // are not checked here, so the range must lie inside the space.
    void mask_set(u32 off, unsigned width, u32 wm, u32 w1 = 0)
    {
        for (unsigned i = 0; i < width; ++i) {
            wmask[off + i] = static_cast<u8>(wm >> (8 * i));
            w1c[off + i] = static_cast<u8>(w1 >> (8 * i));
        }
    }

    // Derives the line level from the whole state, so it must be called with cfg_lock held after
    // any change to an input. The status bit follows the model's request even while the line
    // itself is masked.
    void update_intx()
    {
        bool want = present && intx_irq && intx_asserted && !dev.msi_enabled &&
                    !dev.msix_enabled && !(command.load() & PCI_COMMAND_INTX_DISABLE);
        u16 st = static_cast<u16>(raw_get(PCI_STATUS, 2));
        st = intx_asserted ? (st | PCI_STATUS_INTERRUPT) : (st & ~PCI_STATUS_INTERRUPT);
        raw_set(PCI_STATUS, 2, st);
        if (intx_irq)
            vmk::irq_set_level(intx_irq, this, want);
    }

    // Applies a driver write through the masks, then its side effects.
    void driver_write(u32 off, unsigned width, u32 val)
    {
        u16 old_cmd = command.load();
        for (unsigned i = 0; i < width; ++i) {
            u32 o = off + i;
            u8 b = static_cast<u8>(val >> (8 * i));
            // Bits outside wmask keep their old value, then each w1c bit written as 1 is cleared.
            // With w1c 0xf9 and no writable bits, writing 0x20 over 0x30 leaves 0x10.
            u8 n = static_cast<u8>((cfg[o] & ~wmask[o]) | (b & wmask[o]));
            n = static_cast<u8>(n & ~(b & w1c[o]));
            cfg[o] = n;
        }
        command.store(static_cast<u16>(raw_get(PCI_COMMAND, 2)));
        u16 cmd = command.load();
        dev.is_busmaster = (cmd & PCI_COMMAND_MASTER) ? 1 : 0;
        // The line is recomputed only if the disable bit changed, as no other command bit affects
        // it.
        if ((old_cmd ^ cmd) & PCI_COMMAND_INTX_DISABLE)
            update_intx();
    }

    // --- pci_config_space ---
    u32 add_capability(u8 id, const void *body, std::size_t len, const u8 *wm,
                       const u8 *w1) override
    {
        // Adds the id and next bytes and rounds up to four. The 14-byte MSI body takes 16 bytes,
        // the 10-byte MSI-X body 12 and the 58-byte PCI Express body 60, so together they fill
        // 0x40 to 0x97.
        u32 total = static_cast<u32>((2 + len + 3) & ~std::size_t{3});
        // Returns 0 with nothing changed when the space below 0x100 is used up.
        if (cap_free + total > 0x100)
            return 0;
        u32 off = cap_free;
        cfg[off] = id;
        cfg[off + 1] = 0;
        if (len)
            std::memcpy(&cfg[off + 2], body, len);
        // Without a mask array the body is read-only to drivers.
        for (std::size_t i = 0; i < len; ++i) {
            wmask[off + 2 + i] = wm ? wm[i] : 0;
            w1c[off + 2 + i] = w1 ? w1[i] : 0;
        }
        // Links the new block from the previous one, or from the list head for the first, so
        // capabilities are found in the order they were added.
        if (cap_last)
            cfg[cap_last + 1] = static_cast<u8>(off);
        else
            cfg[PCI_CAPABILITY_LIST] = static_cast<u8>(off);
        raw_set(PCI_STATUS, 2, raw_get(PCI_STATUS, 2) | PCI_STATUS_CAP_LIST);
        cap_last = off;
        cap_free += total;
        return off;
    }
    u32 add_ext_capability(u16 id, u8 version, const void *body, std::size_t len, const u8 *wm,
                           const u8 *w1) override
    {
        // As for ordinary capabilities, but with a four-byte header: the id in bits 0-15, the
        // version in 16-19 and the next offset in 20-31.
        u32 total = static_cast<u32>((4 + len + 3) & ~std::size_t{3});
        if (ext_free + total > kCfgSize)
            return 0;
        u32 off = ext_free;
        raw_set(off, 4, u32{id} | (u32{version & 0xfu} << 16));
        if (len)
            std::memcpy(&cfg[off + 4], body, len);
        for (std::size_t i = 0; i < len; ++i) {
            wmask[off + 4 + i] = wm ? wm[i] : 0;
            w1c[off + 4 + i] = w1 ? w1[i] : 0;
        }
        // The first extended capability needs no link because it lands at 0x100, where a search
        // starts.
        if (ext_last)
            raw_set(ext_last, 4, (raw_get(ext_last, 4) & 0x000fffffu) | (off << 20));
        ext_last = off;
        ext_free += total;
        return off;
    }
    u32 find_capability(u8 id) const override
    {
        u32 pos = cfg[PCI_CAPABILITY_LIST] & ~3u;
        // The area from 0x40 to 0xff has 48 aligned positions, so the guard ends the walk even if
        // the links form a loop.
        for (int guard = 0; pos >= 0x40 && pos < 0x100 && guard < 48; ++guard) {
            if (cfg[pos] == id)
                return pos;
            pos = cfg[pos + 1] & ~3u;
        }
        return 0;
    }
    u32 get(u32 offset, unsigned width) const override
    {
        std::lock_guard<std::recursive_mutex> g(cfg_lock);
        return raw_get(offset, width);
    }
    void set(u32 offset, unsigned width, u32 value) override
    {
        std::lock_guard<std::recursive_mutex> g(cfg_lock);
        raw_set(offset, width, value);
    }

    // --- pci_function_port ---
    void raise_irq(unsigned vector) override
    {
        std::lock_guard<std::recursive_mutex> g(cfg_lock);
        if (!present)
            return;
        // With messages enabled the vector is an index into msg_irqs, and an index that is off or
        // past the end is dropped. Without them the vector is ignored and the INTx line stays up
        // until lower_irq.
        if (dev.msi_enabled || dev.msix_enabled) {
            if (vector < msg_irqs.size() && msg_irqs[vector])
                vmk::irq_raise(msg_irqs[vector]);
            return;
        }
        intx_asserted = true;
        update_intx();
    }
    void lower_irq(unsigned) override
    {
        // Works in message mode too, so a stale request does not raise the line once messages are
        // disabled.
        std::lock_guard<std::recursive_mutex> g(cfg_lock);
        if (!intx_asserted)
            return;
        intx_asserted = false;
        update_intx();
    }
    bool bus_master() const override { return command.load() & PCI_COMMAND_MASTER; }
    unsigned msi_enabled_vectors() const override
    {
        std::lock_guard<std::recursive_mutex> g(cfg_lock);
        if (!dev.msi_enabled && !dev.msix_enabled)
            return 0;
        unsigned n = 0;
        // Counts the entries in use, not the table size: an MSI-X table of 8 with 3 entries
        // enabled gives 3.
        for (unsigned v : msg_irqs)
            n += v != 0;
        return n;
    }
    u32 config_get(u32 offset, unsigned width) const override { return get(offset, width); }
    void config_set(u32 offset, unsigned width, u32 value) override
    {
        // A model's write bypasses the driver masks and does not come back through its
        // config_write hook.
        std::lock_guard<std::recursive_mutex> g(cfg_lock);
        raw_set(offset, width, value);
    }
    const char *address() const override { return dev.name; }
};

// Width 8 is handled apart because shifting a 64-bit value by 64 is undefined. Width 2 gives
// 0xffff.
u64 all_ones(unsigned width) { return width >= 8 ? ~u64{0} : (u64{1} << (8 * width)) - 1; }

u64 bar_region::mmio_read(u64 offset, unsigned width)
{
    // Until memory decoding is switched on, by pci_enable_device for instance, reads give all ones
    // and writes are dropped. The check uses the atomic copy, so no lock is held when the model is
    // called.
    if (!(f->command.load() & PCI_COMMAND_MEMORY))
        return all_ones(width);
    switch (width) {
    case 4: return f->model->mmio_read32(bar, offset);
    case 8: return f->model->mmio_read64(bar, offset);
    default: return f->model->mmio_read_narrow(bar, offset, width);
    }
}

void bar_region::mmio_write(u64 offset, unsigned width, u64 value)
{
    if (!(f->command.load() & PCI_COMMAND_MEMORY))
        return;
    switch (width) {
    case 4: f->model->mmio_write32(bar, offset, static_cast<u32>(value)); break;
    case 8: f->model->mmio_write64(bar, offset, value); break;
    default: f->model->mmio_write_narrow(bar, offset, width, static_cast<u32>(value)); break;
    }
}

struct bus_state {
    pci_bus bus{};
    // The map is sorted by devfn, which gives the scan order inside a bus.
    std::map<unsigned, function *> devs;  // by devfn
    // The bridge that leads to this bus; null for the root bus.
    function *bridge = nullptr;
};

// Guards the buses, the driver list and the address allocators. It is recursive because probe and
// remove callbacks run under it and call back into this API. Where both are needed, it is taken
// before a function's cfg_lock.
std::recursive_mutex g_core;
std::map<unsigned, std::unique_ptr<bus_state>> g_buses;  // by number
// Buses of removed bridges are kept here instead of freed, because a pci_bus pointer from
// pci_find_bus or a still referenced device may point to them.
std::vector<std::unique_ptr<bus_state>> g_retired_buses;
// In order of registration, which is also the order in which drivers are offered a new function.
std::vector<pci_driver *> g_drivers;
// The allocators only move up, so the addresses of a removed function are not handed out again.
u64 g_next_mem32 = kMem32Base;
u64 g_next_mem64 = kMem64Base;

// Relies on the host pointer that plug sets; a null device gives null.
function *fn_of(const pci_dev *dev) { return dev ? static_cast<function *>(dev->host) : nullptr; }

// Creates bus 0 on first use, so it exists without any setup call.
bus_state *root_bus()
{
    auto &b = g_buses[0];
    if (!b) {
        b = std::make_unique<bus_state>();
        b->bus.number = 0;
        b->bus.host = b.get();
    }
    return b.get();
}

bus_state *find_bus(unsigned n)
{
    if (n == 0)
        return root_bus();
    auto it = g_buses.find(n);
    return it == g_buses.end() ? nullptr : it->second.get();
}

// Every present function in bus order.
std::vector<function *> all_functions()
{
    root_bus();
    // The result is a copy, so callers can loop over it while callbacks change the bus maps. Its
    // order, bus number and then devfn, is what pci_get_device relies on to continue a search.
    std::vector<function *> out;
    for (auto &kv : g_buses)
        for (auto &d : kv.second->devs)
            out.push_back(d.second);
    return out;
}

// The class code alone does not keep a row alive: a row that has only class_code set, with a zero
// mask, ends the table.
bool id_row_end(const pci_device_id *id)
{
    return !id->vendor && !id->device && !id->subvendor && !id->subdevice && !id->class_mask;
}

bool id_matches(const pci_device_id *id, const pci_dev *dev)
{
    // Only the class bits under the mask count. A row with class 0x010800 and mask 0xffff00
    // matches a device of class 0x010802, and a zero mask matches any class.
    return (id->vendor == PCI_ANY_ID || id->vendor == dev->vendor) &&
           (id->device == PCI_ANY_ID || id->device == dev->device) &&
           (id->subvendor == PCI_ANY_ID || id->subvendor == dev->subsystem_vendor) &&
           (id->subdevice == PCI_ANY_ID || id->subdevice == dev->subsystem_device) &&
           !((id->class_code ^ dev->class_code) & id->class_mask);
}

void try_probe(function *f, pci_driver *drv)
{
    // A function has at most one driver. The binding is recorded only after probe returns 0, so a
    // driver that declines leaves the function free for the next.
    if (f->dev.driver || !f->present)
        return;
    const pci_device_id *id = pci_match_id(drv->id_table, &f->dev);
    if (!id)
        return;
    if (drv->probe(&f->dev, id) == 0)
        f->dev.driver = drv;
}

void probe_any(function *f)
{
    for (pci_driver *drv : g_drivers) {
        try_probe(f, drv);
        if (f->dev.driver)
            break;
    }
}

bool alloc_bar(u64 size, bool is64, u64 &phys)
{
    u64 &next = is64 ? g_next_mem64 : g_next_mem32;
    // Rounds up to a multiple of the size, which must be a power of two. With next at 0xc0001000
    // and a size of 0x4000 the base is 0xc0004000, and next becomes 0xc0008000.
    u64 base = (next + size - 1) & ~(size - 1);
    // On failure neither the allocator nor phys has changed.
    if (!is64 && base + size > kMem32Limit)
        return false;
    phys = base;
    next = base + size;
    return true;
}

bool valid_info(const vmk::pci_model_info &in)
{
    for (int i = 0; i < vmk::PCI_NUM_BARS; ++i) {
        u64 s = in.bar_size[i];
        if (!s)
            continue;
        // A BAR's low four bits hold flags, so 16 bytes is the smallest size, and the sizing by
        // address mask needs a power of two.
        if (s < 16 || (s & (s - 1)))
            return false;
        if (in.bar_flags[i] & vmk::PCI_MODEL_BAR_64BIT) {
            // A 64-bit BAR uses the following slot for its upper half. It can therefore not be the
            // last one, and the next slot must be empty.
            if (i == vmk::PCI_NUM_BARS - 1 || in.bar_size[i + 1])
                return false;
            ++i;
        } else if (s > 0x40000000ull) {
            return false;
        }
    }
    // These are the limits of the PCI standard: 32 MSI messages, 2048 MSI-X entries and the four
    // pins INTA to INTD.
    return in.msi_vectors <= 32 && in.msix_vectors <= 2048 && in.intx_pin <= 4;
}

// Offsets inside the PCI Express capability and its Slot Implemented bit.
constexpr u32 kExpFlags = 2, kExpDevCap = 4, kExpLinkCap = 12, kExpLinkStatus = 18, kExpSlotCap = 20;
constexpr u16 kExpSlotImplemented = 0x100;

// Root ports (4) and downstream switch ports (6) lead a link down to the
// functions on their secondary bus.
bool is_downstream_port(u32 port_type) { return port_type == 4 || port_type == 6; }

// The port type is in bits 4-7 of the capabilities word. The caller makes sure that the function
// has the capability.
u32 port_type_of(const function *f) { return (f->raw_get(f->pcie_cap + kExpFlags, 2) >> 4) & 0xf; }

// Link training of a function just plugged with the port above it: both
// ends show the fastest speed and the widest width both support, and a
// port with a slot sends its slot power limit, which the function keeps in
// its device capabilities. Nothing for a function without a port above.
void train_link(function *f)
{
    function *port = f->bus ? f->bus->bridge : nullptr;
    // A link exists only between a downstream port and something that is not one itself, such as
    // an endpoint.
    if (!port || !port->pcie_cap || !f->pcie_cap || !is_downstream_port(port_type_of(port)) ||
        is_downstream_port(port_type_of(f)))
        return;
    // Only the port needs its lock, since f is not yet listed on its bus when plug calls this.
    std::lock_guard<std::recursive_mutex> g(port->cfg_lock);
    const u32 a = port->raw_get(port->pcie_cap + kExpLinkCap, 4);
    const u32 b = f->raw_get(f->pcie_cap + kExpLinkCap, 4);
    // Speed is in bits 0-3 and width in bits 4-9. A port with 0x82 and a function with 0x43 settle
    // on speed 2 and width 4, so both show the status 0x42.
    const u32 speed = std::min(a & 0xf, b & 0xf);
    const u32 width = std::min((a >> 4) & 0x3f, (b >> 4) & 0x3f);
    // A side that reports no speed or width cannot train, and both status words stay as they were.
    if (!speed || !width)
        return;
    const u32 status = speed | width << 4;
    port->raw_set(port->pcie_cap + kExpLinkStatus, 2, status);
    f->raw_set(f->pcie_cap + kExpLinkStatus, 2, status);
    if (port->raw_get(port->pcie_cap + kExpFlags, 2) & kExpSlotImplemented) {
        const u32 slot = port->raw_get(port->pcie_cap + kExpSlotCap, 4);
        const u32 limit = (slot >> 7) & 0x3ff;  // value bits 7-14, scale bits 15-16
        const u32 dev_cap = f->raw_get(f->pcie_cap + kExpDevCap, 4);
        // Moves the ten bits of value and scale from bit 7 of the slot word to bit 18 of the
        // device word. The plain bridge's value 25 becomes 0x640000.
        f->raw_set(f->pcie_cap + kExpDevCap, 4, (dev_cap & ~(0x3ffu << 18)) | limit << 18);
    }
}

// The link of a function taken out goes down at the port above it.
void link_down(function *f)
{
    function *port = f->bus ? f->bus->bridge : nullptr;
    if (!port || !port->pcie_cap || !f->pcie_cap || !is_downstream_port(port_type_of(port)) ||
        is_downstream_port(port_type_of(f)))
        return;
    std::lock_guard<std::recursive_mutex> g(port->cfg_lock);
    // A status of 0 shows neither speed nor width. The removed function keeps its own last status.
    port->raw_set(port->pcie_cap + kExpLinkStatus, 2, 0);
}

// The standard header, BARs and the capabilities the host manages.
bool build_config(function *f, const vmk::pci_model_info &in, u8 primary, u8 secondary)
{
    // Fills the image in place and returns false when a BAR gets no address or its region is
    // refused. What was registered by then is undone by release_function in plug.
    f->raw_set(PCI_VENDOR_ID, 2, in.vendor);
    f->raw_set(PCI_DEVICE_ID, 2, in.device);
    // The writable bits include memory decoding, bus mastering and the INTx disable bit, which the
    // rest of the code acts on. The status bits on the next line can only be cleared, by writing
    // 1.
    f->mask_set(PCI_COMMAND, 2, 0x0547);
    f->mask_set(PCI_STATUS, 2, 0, 0xf900);
    f->raw_set(PCI_REVISION_ID, 1, in.revision);
    f->raw_set(PCI_CLASS_PROG, 3, in.class_code & 0xffffff);
    f->mask_set(0x0c, 2, 0xffff);  // cache line size, latency timer
    f->raw_set(PCI_HEADER_TYPE, 1, f->bridge ? 1 : 0);
    // A bridge header has two BARs; the space of the other four holds its bus numbers and windows.
    int nbars = f->bridge ? 2 : vmk::PCI_NUM_BARS;
    for (int i = 0; i < nbars; ++i) {
        u64 size = in.bar_size[i];
        if (!size)
            continue;
        bool is64 = in.bar_flags[i] & vmk::PCI_MODEL_BAR_64BIT;
        u64 phys = 0;
        if (!alloc_bar(size, is64, phys))
            return false;
        u32 flags = (is64 ? 0x4u : 0u) | ((in.bar_flags[i] & vmk::PCI_MODEL_BAR_PREFETCH) ? 0x8u : 0u);
        u32 off = PCI_BASE_ADDRESS_0 + 4 * i;
        f->raw_set(off, 4, static_cast<u32>(phys) | flags);
        // Address bits below the size are not writable, which is how a driver finds the size. For
        // 0x4000 bytes, writing all ones reads back 0xffffc000 plus the flag bits.
        f->mask_set(off, 4, static_cast<u32>(~(size - 1)) & 0xfffffff0u);
        resource &r = f->dev.resource[i];
        r.start = phys;
        r.end = phys + size - 1;
        r.flags = IORESOURCE_MEM | (is64 ? IORESOURCE_MEM_64 : 0) |
                  ((in.bar_flags[i] & vmk::PCI_MODEL_BAR_PREFETCH) ? IORESOURCE_PREFETCH : 0);
        // The handler is filled in before it is registered, because an access may arrive as soon
        // as the region exists.
        f->regions[i].f = f;
        f->regions[i].bar = i;
        if (vmk::mmio_add_region(phys, size, &f->regions[i]) != 0)
            return false;
        f->region_added[i] = true;
        // The upper half goes into the next BAR register, and the extra step of i skips that slot.
        if (is64) {
            f->raw_set(off + 4, 4, static_cast<u32>(phys >> 32));
            f->mask_set(off + 4, 4, static_cast<u32>(~(size - 1) >> 32));
            ++i;
        }
    }
    if (f->bridge) {
        f->raw_set(PCI_PRIMARY_BUS, 1, primary);
        f->raw_set(PCI_SECONDARY_BUS, 1, secondary);
        f->raw_set(PCI_SUBORDINATE_BUS, 1, secondary);
        f->mask_set(PCI_PRIMARY_BUS, 3, 0xffffff);
        f->mask_set(0x3e, 2, 0xffff);  // bridge control
    } else {
        f->raw_set(PCI_SUBSYSTEM_VENDOR_ID, 2, in.subsystem_vendor);
        f->raw_set(PCI_SUBSYSTEM_ID, 2, in.subsystem_device);
    }
    f->raw_set(PCI_INTERRUPT_LINE, 1, f->intx_irq & 0xff);
    f->mask_set(PCI_INTERRUPT_LINE, 1, 0xff);
    // The pin is shown only if a line was really obtained, so a function whose line could not be
    // reserved reports no INTx.
    f->raw_set(PCI_INTERRUPT_PIN, 1, f->intx_irq ? in.intx_pin : 0);

    if (in.msi_vectors) {
        unsigned mmc = 0;
        // The vector count is stored as a power of two, rounded up: 5 vectors give mmc 3, meaning
        // 8, and a control word of 0x86.
        while ((1u << mmc) < in.msi_vectors)
            ++mmc;
        u8 body[14] = {};
        u16 ctl = static_cast<u16>(0x80 | (mmc << 1));  // 64-bit address capable
        body[0] = static_cast<u8>(ctl);
        body[1] = static_cast<u8>(ctl >> 8);
        // Body byte 0 is offset 2 of the capability. Drivers may write the enable bit, the enabled
        // message count, the address except its two lowest bits, and the data.
        u8 wm[14] = {0x71, 0x00, 0xfc, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0, 0};
        f->msi_cap = f->add_capability(PCI_CAP_ID_MSI, body, sizeof body, wm, nullptr);
    }
    if (in.msix_vectors) {
        u8 body[10] = {};
        // The table size is stored minus one, so 2048 entries are written as 0x7ff. Of the control
        // word only the top two bits, enable and function mask, are writable.
        u16 ctl = static_cast<u16>(in.msix_vectors - 1);
        body[0] = static_cast<u8>(ctl);
        body[1] = static_cast<u8>(ctl >> 8);
        u8 wm[10] = {0x00, 0xc0};
        f->msix_cap = f->add_capability(PCI_CAP_ID_MSIX, body, sizeof body, wm, nullptr);
    }
    if (in.pcie) {
        // PCI Express capability, version 2: capabilities word, device,
        // link, slot, root and the second device and link blocks.
        u8 body[58] = {};
        u8 wm[58] = {};
        u8 w1[58] = {};
        // A type given by the model wins. Otherwise a bridge on bus 0 is a root port, a bridge on
        // another bus a downstream switch port, and anything else an endpoint.
        u16 port_type = in.pcie_port_type >= 0 ? static_cast<u16>(in.pcie_port_type & 0xf)
                        : f->bridge ? (primary == 0 ? 4 : 6)
                                    : 0;
        // The low four bits hold version 2 and the next four the type, so a root port with a slot
        // ends up with 0x142.
        u16 caps = static_cast<u16>(2 | (port_type << 4));
        if (in.pcie_slot_cap && is_downstream_port(port_type))
            caps = static_cast<u16>(caps | kExpSlotImplemented);
        body[0] = static_cast<u8>(caps);
        body[1] = static_cast<u8>(caps >> 8);
        // The body starts after the id and next bytes, so an index in it is the capability offset
        // minus 2.
        std::memcpy(&body[2], &in.pcie_dev_cap, 4);  // device capabilities (+4)
        // Device control (+8 from the capability, +6 in the body): writable;
        // device status (+10): error bits write-one-to-clear.
        wm[6] = 0xff;
        wm[7] = 0xff;
        w1[8] = 0x0f;
        std::memcpy(&body[10], &in.pcie_link_cap, 4);  // link capabilities (+12)
        wm[14] = 0xff;                                  // link control (+16)
        wm[15] = 0xff;
        std::memcpy(&body[16], &in.pcie_link_status, 2);  // link status (+18)
        if (caps & kExpSlotImplemented)
            std::memcpy(&body[18], &in.pcie_slot_cap, 4);  // slot capabilities (+20)
        wm[38] = 0xff;  // device control 2 (+40)
        wm[39] = 0xff;
        wm[46] = 0xff;  // link control 2 (+48)
        wm[47] = 0xff;
        f->pcie_cap = f->add_capability(PCI_CAP_ID_EXP, body, sizeof body, wm, w1);
    }
    return true;
}

// Gives back what a function holds outside itself. Removing a region waits for accesses already
// inside the BAR handlers, so the function can be deleted afterwards.
void release_function(function *f)
{
    for (int i = 0; i < vmk::PCI_NUM_BARS; ++i)
        if (f->region_added[i]) {
            vmk::mmio_remove_region(f->dev.resource[i].start);
            f->region_added[i] = false;
        }
    if (f->intx_irq)
        vmk::irq_release(f->intx_irq);
    for (unsigned v : f->msg_irqs)
        if (v)
            vmk::irq_release(v);
    f->msg_irqs.clear();
}

// Adds a function or a bridge to a bus and returns null if anything is refused. A null model makes
// a plain bridge that answers from its configuration image alone.
function *plug(vmk::pci_device_model *model, u8 busnr, u8 slot, u8 fn, bool bridge, u8 secondary)
{
    if (slot >= 32 || fn >= 8)
        return nullptr;
    std::lock_guard<std::recursive_mutex> g(g_core);
    bus_state *b = find_bus(busnr);
    unsigned devfn = PCI_DEVFN(slot, fn);
    if (!b || b->devs.count(devfn))
        return nullptr;
    // A model may back one function only, since pci_remove_device finds the function by its model.
    if (model)
        for (function *o : all_functions())
            if (o->model == model)
                return nullptr;
    // Bus 0 is the root, and a secondary number already in use would give two bridges the same
    // bus.
    if (bridge && (secondary == 0 || find_bus(secondary)))
        return nullptr;

    vmk::pci_model_info in;
    if (model) {
        in = model->describe();
    } else {
        in.vendor = kBridgeVendor;
        in.device = kBridgeDevice;
        in.msi_vectors = 0;
        in.intx_pin = 0;
        in.pcie_link_cap = kBridgeLinkCap;
        in.pcie_slot_cap = kBridgeSlotCap;
    }
    // The host gives bridges no interrupts, whatever the model describes. The class defaults to
    // that of a PCI-to-PCI bridge.
    if (bridge) {
        if (!in.class_code)
            in.class_code = 0x060400;
        in.msi_vectors = 0;
        in.msix_vectors = 0;
        in.intx_pin = 0;
    }
    // Checked before anything is allocated, so returning here leaves nothing to undo.
    if (!valid_info(in))
        return nullptr;

    auto *f = new function();
    f->model = model;
    f->info = in;
    f->bridge = bridge;
    f->bus = b;
    pci_dev &d = f->dev;
    // The back pointer that fn_of depends on.
    d.host = f;
    d.bus = &b->bus;
    d.devfn = devfn;
    d.vendor = in.vendor;
    d.device = in.device;
    d.subsystem_vendor = bridge ? 0 : in.subsystem_vendor;
    d.subsystem_device = bridge ? 0 : in.subsystem_device;
    d.class_code = in.class_code & 0xffffff;
    d.revision = in.revision;
    d.hdr_type = bridge ? 1 : 0;
    // Both masks start at 32 bits until the driver asks for more.
    d.dma_mask = 0xffffffffull;
    d.coherent_dma_mask = 0xffffffffull;
    // Bus 3, slot 0x1f and function 2 give "0000:03:1f.2".
    std::snprintf(d.name, sizeof d.name, "0000:%02x:%02x.%x", busnr, slot, fn);
    if (in.intx_pin) {
        // A fixed line that cannot be reserved is not an error: the function is added without
        // INTx.
        if (in.intx_line >= 0) {
            if (vmk::irq_reserve(static_cast<unsigned>(in.intx_line)))
                f->intx_irq = static_cast<unsigned>(in.intx_line);
        } else {
            f->intx_irq = vmk::irq_alloc_line();
        }
    }
    d.irq = f->intx_irq;
    if (!build_config(f, in, busnr, secondary)) {
        release_function(f);
        // Deleted directly rather than through its reference count, as nothing else has been given
        // the function yet.
        delete f;
        return nullptr;
    }
    if (model)
        model->config_init(*f);
    f->command.store(static_cast<u16>(f->raw_get(PCI_COMMAND, 2)));
    train_link(f);

    if (bridge) {
        auto nb = std::make_unique<bus_state>();
        nb->bus.parent = &b->bus;
        nb->bus.self = &f->dev;
        nb->bus.number = secondary;
        nb->bus.primary = busnr;
        nb->bus.host = nb.get();
        nb->bridge = f;
        // The raw pointers stay good after the move below, since moving a unique_ptr does not move
        // the object.
        f->secondary = nb.get();
        d.subordinate = &nb->bus;
        g_buses[secondary] = std::move(nb);
    }
    // Listed before the model and the drivers are told, so that a probe can already find the
    // function. The model hears of it first and has its port when a driver starts using registers.
    b->devs[devfn] = f;
    if (model)
        model->plugged(*f);
    if (!bridge)
        probe_any(f);
    return f;
}

// Called with g_core held. The driver's remove runs first, while the device still answers; only
// then is the function marked absent and taken apart.
void unplug(function *f)
{
    if (f->dev.driver) {
        pci_driver *drv = f->dev.driver;
        if (drv->remove)
            drv->remove(&f->dev);
        f->dev.driver = nullptr;
    }
    {
        // Under the lock a raise_irq already running finishes first, and a later one sees present
        // cleared, so the line cannot come back up.
        std::lock_guard<std::recursive_mutex> g(f->cfg_lock);
        f->present = false;
        if (f->intx_irq)
            vmk::irq_set_level(f->intx_irq, f, false);
    }
    // Must run without cfg_lock: it waits for running BAR handlers, and a handler that raises an
    // interrupt needs that lock to finish.
    release_function(f);
    link_down(f);
    if (f->model)
        f->model->unplugged();
    f->bus->devs.erase(f->dev.devfn);
    if (f->secondary) {
        auto it = g_buses.find(f->secondary->bus.number);
        if (it != g_buses.end()) {
            g_retired_buses.push_back(std::move(it->second));
            g_buses.erase(it);
        }
    }
    // Drops the reference from plugging in. The function is freed here unless someone still holds
    // one from pci_dev_get or a lookup.
    pci_dev_put(&f->dev);
}

int cfg_check(const pci_dev *dev, int where, unsigned width)
{
    // Accesses must be aligned to their width, so a 4-byte read at 0x42 is refused. The sign is
    // tested before the cast, which would hide a negative offset.
    if (!dev || where < 0 || static_cast<u32>(where) + width > kCfgSize || (where % width))
        return PCIBIOS_BAD_REGISTER_NUMBER;
    return 0;
}

int cfg_read(pci_dev *dev, int where, unsigned width, u32 *val)
{
    int rc = cfg_check(dev, where, width);
    if (rc) {
        *val = static_cast<u32>(all_ones(width));
        return rc;
    }
    function *f = fn_of(dev);
    std::lock_guard<std::recursive_mutex> g(f->cfg_lock);
    // An absent device reads as all ones, the same as a bad offset does.
    if (!f->present) {
        *val = static_cast<u32>(all_ones(width));
        return PCIBIOS_DEVICE_NOT_FOUND;
    }
    u32 v = 0;
    // A model may answer the read itself; otherwise the value comes from the image. The hook runs
    // under cfg_lock.
    if (f->model && f->model->config_read(static_cast<u32>(where), width, v))
        *val = v & static_cast<u32>(all_ones(width));
    else
        *val = f->raw_get(static_cast<u32>(where), width);
    return 0;
}

int cfg_write(pci_dev *dev, int where, unsigned width, u32 val)
{
    int rc = cfg_check(dev, where, width);
    if (rc)
        return rc;
    function *f = fn_of(dev);
    std::lock_guard<std::recursive_mutex> g(f->cfg_lock);
    if (!f->present)
        return PCIBIOS_DEVICE_NOT_FOUND;
    // The image and its side effects are updated before the model is told, so the model sees the
    // new state. It also gets the value as written, without the masks applied.
    f->driver_write(static_cast<u32>(where), width, val);
    if (f->model)
        f->model->config_write(static_cast<u32>(where), width, val);
    return 0;
}

void command_update(pci_dev *dev, u16 set, u16 clear)
{
    function *f = fn_of(dev);
    std::lock_guard<std::recursive_mutex> g(f->cfg_lock);
    // The lock spans the read and the write so that two updates cannot lose each other's bits.
    // Going through cfg_write applies the masks, refreshes is_busmaster and tells the model. A bit
    // in both arguments ends up clear.
    u16 cmd = static_cast<u16>((f->raw_get(PCI_COMMAND, 2) | set) & ~clear);
    cfg_write(dev, PCI_COMMAND, 2, cmd);
}

// Injected registration failures (vmk::pci_fail_registration); g_core held.
unsigned g_reg_faults = 0;
int g_reg_fault_code = 0;

}  // namespace

extern "C" {

// Adds the driver and offers it the functions that have none. The third argument is unused.
int __pci_register_driver(pci_driver *drv, void *owner, const char *)
{
    if (!drv || !drv->id_table || !drv->probe)
        return -EINVAL;
    std::lock_guard<std::recursive_mutex> g(g_core);
    if (std::find(g_drivers.begin(), g_drivers.end(), drv) != g_drivers.end())
        return -EBUSY;
    drv->owner = owner;
    g_drivers.push_back(drv);
    if (g_reg_faults > 0) {
        --g_reg_faults;
        return g_reg_fault_code;
    }
    // Probe failures are not reported: registration succeeds even when no device matched or
    // accepted the driver. Bridges are not offered.
    for (function *f : all_functions())
        if (!f->bridge)
            try_probe(f, drv);
    return 0;
}

int pci_register_driver(pci_driver *drv) { return __pci_register_driver(drv, nullptr, nullptr); }

void pci_unregister_driver(pci_driver *drv)
{
    std::lock_guard<std::recursive_mutex> g(g_core);
    auto it = std::find(g_drivers.begin(), g_drivers.end(), drv);
    if (it == g_drivers.end())
        return;
    // Each bound function gets its remove call while dev.driver is still set. It is left unbound
    // afterwards, and no other driver is tried.
    for (function *f : all_functions()) {
        if (f->dev.driver != drv)
            continue;
        if (drv->remove)
            drv->remove(&f->dev);
        f->dev.driver = nullptr;
    }
    // Searched again because the remove callbacks may have changed the list, which would make the
    // earlier iterator invalid.
    g_drivers.erase(std::find(g_drivers.begin(), g_drivers.end(), drv));
}

// The first matching row wins, so specific rows belong before general ones. The table must end
// with an all-zero row.
const pci_device_id *pci_match_id(const pci_device_id *ids, const pci_dev *dev)
{
    if (!ids || !dev)
        return nullptr;
    for (; !id_row_end(ids); ++ids)
        if (id_matches(ids, dev))
            return ids;
    return nullptr;
}

pci_dev *pci_dev_get(pci_dev *dev)
{
    if (dev)
        fn_of(dev)->refs.fetch_add(1);
    return dev;
}

void pci_dev_put(pci_dev *dev)
{
    if (!dev)
        return;
    function *f = fn_of(dev);
    // fetch_sub returns the count before the decrement, so 1 means that this was the last
    // reference.
    if (f->refs.fetch_sub(1) == 1)
        delete f;
}

// Continues a search after from, or starts one when it is null. The reference on from is dropped
// and the result carries a new one, so a loop can pass each result back in, but one that stops
// early must put the last result.
pci_dev *pci_get_device(u32 vendor, u32 device, pci_dev *from)
{
    pci_dev *found = nullptr;
    {
        std::lock_guard<std::recursive_mutex> g(g_core);
        unsigned after_bus = 0, after_devfn = 0;
        bool have_from = from != nullptr;
        if (from) {
            // The place is remembered as bus number and devfn rather than by pointer, so the
            // search can go on even if from has been unplugged meanwhile.
            after_bus = from->bus->number;
            after_devfn = from->devfn;
        }
        for (function *f : all_functions()) {
            pci_dev &d = f->dev;
            if (have_from && (d.bus->number < after_bus ||
                              (d.bus->number == after_bus && d.devfn <= after_devfn)))
                continue;
            if ((vendor == PCI_ANY_ID || vendor == d.vendor) &&
                (device == PCI_ANY_ID || device == d.device)) {
                found = pci_dev_get(&d);
                break;
            }
        }
    }
    pci_dev_put(from);
    return found;
}

pci_dev *pci_get_slot(pci_bus *bus, unsigned int devfn)
{
    if (!bus)
        return nullptr;
    std::lock_guard<std::recursive_mutex> g(g_core);
    bus_state *b = static_cast<bus_state *>(bus->host);
    auto it = b->devs.find(devfn);
    // The device is returned with a reference that the caller must put.
    return it == b->devs.end() ? nullptr : pci_dev_get(&it->second->dev);
}

// Only domain 0 exists. The bus carries no reference count, but the pointer stays usable because
// removed buses are retired and not freed.
pci_bus *pci_find_bus(int domain, int busnr)
{
    if (domain != 0 || busnr < 0 || busnr > 255)
        return nullptr;
    std::lock_guard<std::recursive_mutex> g(g_core);
    bus_state *b = find_bus(static_cast<unsigned>(busnr));
    return b ? &b->bus : nullptr;
}

int pci_enable_device(pci_dev *dev)
{
    function *f = fn_of(dev);
    if (!f || !f->present)
        return -ENODEV;
    // Enables are counted, and each one needs its own pci_disable_device. Bus mastering has to be
    // asked for separately.
    ++dev->enable_cnt;
    command_update(dev, PCI_COMMAND_MEMORY, 0);
    return 0;
}

void pci_disable_device(pci_dev *dev)
{
    if (!dev || dev->enable_cnt <= 0)
        return;
    // The last disable stops bus mastering but leaves memory decoding on, so the BARs still
    // answer. Surplus calls were filtered out above.
    if (--dev->enable_cnt == 0)
        command_update(dev, 0, PCI_COMMAND_MASTER);
}

void pci_set_master(pci_dev *dev) { command_update(dev, PCI_COMMAND_MASTER, 0); }

void pci_clear_master(pci_dev *dev) { command_update(dev, 0, PCI_COMMAND_MASTER); }

int pci_request_regions(pci_dev *dev, const char *name)
{
    std::lock_guard<std::recursive_mutex> g(g_core);
    // The busy check covers the BARs before any is claimed, so the request takes them all or none.
    // Unused BARs have start and end 0.
    for (const resource &r : dev->resource)
        if ((r.start || r.end) && (r.flags & IORESOURCE_BUSY))
            return -EBUSY;
    for (resource &r : dev->resource)
        if (r.start || r.end) {
            r.flags |= IORESOURCE_BUSY;
            // Only the pointer is kept, so the name must stay valid until the regions are
            // released.
            r.name = name ? name : "";
        }
    return 0;
}

void pci_release_regions(pci_dev *dev)
{
    std::lock_guard<std::recursive_mutex> g(g_core);
    for (resource &r : dev->resource) {
        r.flags &= ~IORESOURCE_BUSY;
        r.name = nullptr;
    }
}

int pci_set_dma_mask(pci_dev *dev, u64 mask)
{
    // Masks narrower than 32 bits, such as 0x7fffffff, are refused and leave the old mask in
    // place.
    if (mask < 0xffffffffull)
        return -EIO;
    dev->dma_mask = mask;
    return 0;
}

int pci_set_consistent_dma_mask(pci_dev *dev, u64 mask)
{
    if (mask < 0xffffffffull)
        return -EIO;
    dev->coherent_dma_mask = mask;
    return 0;
}

int vmklnx_pci_set_dma_mask(pci_dev *dev, u64 mask)
{
    // If the first mask is refused, the coherent mask is not touched.
    int rc = pci_set_dma_mask(dev, mask);
    return rc ? rc : pci_set_consistent_dma_mask(dev, mask);
}

int pci_enable_msi(pci_dev *dev)
{
    function *f = fn_of(dev);
    if (!f)
        return -EINVAL;
    std::lock_guard<std::recursive_mutex> g(f->cfg_lock);
    if (!f->present)
        return -ENODEV;
    // MSI and MSI-X exclude each other, since both use msg_irqs.
    if (!f->msi_cap || dev->msix_enabled)
        return -EINVAL;
    if (dev->msi_enabled)
        return -EBUSY;
    unsigned v = vmk::irq_alloc_vector();
    if (!v)
        return -ENOSPC;
    // One vector at index 0, so only raise_irq(0) reaches the driver from here on.
    f->msg_irqs.assign(1, v);
    dev->msi_enabled = 1;
    dev->irq = v;
    u32 cap = f->msi_cap;
    // Clearing bits 4-6 tells the device that a single message is enabled. The address and data
    // that follow use the layout with a 64-bit address, matching the capability built in
    // build_config.
    f->raw_set(cap + PCI_MSI_FLAGS, 2, (f->raw_get(cap + PCI_MSI_FLAGS, 2) & ~0x70u) | PCI_MSI_FLAGS_ENABLE);
    f->raw_set(cap + 4, 4, 0xfee00000u);
    f->raw_set(cap + 8, 4, 0);
    f->raw_set(cap + 12, 2, v);
    // Called once msi_enabled is set, so a line that is still up is lowered.
    f->update_intx();
    return 0;
}

void pci_disable_msi(pci_dev *dev)
{
    function *f = fn_of(dev);
    if (!f)
        return;
    std::lock_guard<std::recursive_mutex> g(f->cfg_lock);
    if (!dev->msi_enabled)
        return;
    for (unsigned v : f->msg_irqs)
        if (v)
            vmk::irq_release(v);
    f->msg_irqs.clear();
    // The flag must be cleared before update_intx, which then raises the line again if the model
    // is still asking for it. dev->irq returns to the INTx line.
    dev->msi_enabled = 0;
    dev->irq = f->intx_irq;
    u32 cap = f->msi_cap;
    f->raw_set(cap + PCI_MSI_FLAGS, 2, f->raw_get(cap + PCI_MSI_FLAGS, 2) & ~(0x70u | PCI_MSI_FLAGS_ENABLE));
    f->update_intx();
}

int pci_enable_msix(pci_dev *dev, msix_entry *entries, int nvec)
{
    function *f = fn_of(dev);
    if (!f || !entries || nvec <= 0)
        return -EINVAL;
    std::lock_guard<std::recursive_mutex> g(f->cfg_lock);
    if (!f->present)
        return -ENODEV;
    if (!f->msix_cap || dev->msi_enabled)
        return -EINVAL;
    if (dev->msix_enabled)
        return -EBUSY;
    int table = static_cast<int>(f->info.msix_vectors);
    // Asking for too many returns the table size as a positive number: 16 from a table of 8
    // returns 8, with nothing enabled, and the caller can retry with fewer.
    if (nvec > table)
        return table;
    // Out-of-range and repeated entries are refused before any vector is allocated, so no undoing
    // is needed.
    std::vector<bool> seen(static_cast<size_t>(table), false);
    for (int i = 0; i < nvec; ++i) {
        if (entries[i].entry >= table || seen[entries[i].entry])
            return -EINVAL;
        seen[entries[i].entry] = true;
    }
    // The list is as long as the table because raise_irq indexes it by entry number. Entries 0 and
    // 3 of a table of 4 fill the first and last places and leave zeros between.
    f->msg_irqs.assign(static_cast<size_t>(table), 0);
    for (int i = 0; i < nvec; ++i) {
        unsigned v = vmk::irq_alloc_vector();
        if (!v) {
            // Either every requested vector is obtained or none is kept.
            for (unsigned &x : f->msg_irqs)
                if (x) {
                    vmk::irq_release(x);
                    x = 0;
                }
            f->msg_irqs.clear();
            return -ENOSPC;
        }
        f->msg_irqs[entries[i].entry] = v;
        // The driver requests its interrupts by these numbers; dev->irq is not changed for MSI-X.
        entries[i].vector = v;
    }
    dev->msix_enabled = 1;
    u32 cap = f->msix_cap;
    f->raw_set(cap + PCI_MSIX_FLAGS, 2, f->raw_get(cap + PCI_MSIX_FLAGS, 2) | PCI_MSIX_FLAGS_ENABLE);
    f->update_intx();
    return 0;
}

void pci_disable_msix(pci_dev *dev)
{
    function *f = fn_of(dev);
    if (!f)
        return;
    std::lock_guard<std::recursive_mutex> g(f->cfg_lock);
    if (!dev->msix_enabled)
        return;
    for (unsigned v : f->msg_irqs)
        if (v)
            vmk::irq_release(v);
    f->msg_irqs.clear();
    // Cleared before update_intx for the same reason as in pci_disable_msi.
    dev->msix_enabled = 0;
    u32 cap = f->msix_cap;
    f->raw_set(cap + PCI_MSIX_FLAGS, 2, f->raw_get(cap + PCI_MSIX_FLAGS, 2) & ~PCI_MSIX_FLAGS_ENABLE);
    f->update_intx();
}

int pci_read_config_byte(pci_dev *dev, int where, u8 *val)
{
    u32 v = 0;
    // cfg_read stores a value on failure too, so the caller gets 0xff together with the error
    // code.
    int rc = cfg_read(dev, where, 1, &v);
    *val = static_cast<u8>(v);
    return rc;
}

int pci_read_config_word(pci_dev *dev, int where, u16 *val)
{
    u32 v = 0;
    int rc = cfg_read(dev, where, 2, &v);
    *val = static_cast<u16>(v);
    return rc;
}

int pci_read_config_dword(pci_dev *dev, int where, u32 *val) { return cfg_read(dev, where, 4, val); }

int pci_write_config_byte(pci_dev *dev, int where, u8 val) { return cfg_write(dev, where, 1, val); }

int pci_write_config_word(pci_dev *dev, int where, u16 val) { return cfg_write(dev, where, 2, val); }

int pci_write_config_dword(pci_dev *dev, int where, u32 val) { return cfg_write(dev, where, 4, val); }

int pci_find_capability(pci_dev *dev, int cap)
{
    u8 pos = 0;
    // Searches through configuration reads, so it sees what a model's config_read reports, unlike
    // find_capability, which reads the image. A device that is gone fails this read and gives 0.
    if (pci_read_config_byte(dev, PCI_CAPABILITY_LIST, &pos))
        return 0;
    for (int guard = 0; pos >= 0x40 && guard < 48; ++guard) {
        pos &= ~3u;
        u8 id = 0;
        pci_read_config_byte(dev, pos, &id);
        if (id == cap)
            return pos;
        pci_read_config_byte(dev, pos + 1, &pos);
    }
    return 0;
}

int pci_find_ext_capability(pci_dev *dev, int cap)
{
    int pos = 0x100;
    // The guard is the number of aligned positions from 0x100 to 0xfff: 3840 / 4 = 960.
    for (int guard = 0; pos >= 0x100 && guard < 960; ++guard) {
        u32 hdr = 0;
        // A zero header means that there are no extended capabilities.
        if (pci_read_config_dword(dev, pos, &hdr) || hdr == 0 || hdr == 0xffffffffu)
            return 0;
        if (static_cast<int>(hdr & 0xffff) == cap)
            return pos;
        // The next offset is in the top twelve bits: the header 0x14010001 has id 1, version 1 and
        // continues at 0x140.
        pos = static_cast<int>(hdr >> 20) & ~3;
    }
    return 0;
}

}  // extern "C"

namespace vmk {

pci_dev *pci_add_device(pci_device_model *model, u8 bus, u8 slot, u8 function)
{
    if (!model)
        return nullptr;
    // The parameter named function hides the type of that name here, hence auto.
    auto *f = plug(model, bus, slot, function, false, 0);
    return f ? &f->dev : nullptr;
}

// Unlike pci_add_device this accepts a null model, which gives a plain bridge.
pci_dev *pci_add_bridge(pci_device_model *model, u8 bus, u8 slot, u8 function, u8 secondary)
{
    auto *f = plug(model, bus, slot, function, true, secondary);
    return f ? &f->dev : nullptr;
}

// A null model matches nothing, so a plain bridge cannot be removed this way, only by
// pci_remove_all.
int pci_remove_device(pci_device_model *model)
{
    std::lock_guard<std::recursive_mutex> g(g_core);
    for (::function *f : all_functions()) {
        if (!model || f->model != model)
            continue;
        // Devices behind a bridge must be removed first, since they sit on the bus it owns.
        if (f->secondary && !f->secondary->devs.empty())
            return -EBUSY;
        unplug(f);
        return 0;
    }
    return -ENODEV;
}

void pci_remove_all()
{
    std::lock_guard<std::recursive_mutex> g(g_core);
    for (;;) {
        // The list is taken afresh after each removal, because a driver's remove callback may
        // change what is plugged in.
        std::vector<::function *> fs = all_functions();
        if (fs.empty())
            break;
        bool removed = false;
        for (auto it = fs.rbegin(); it != fs.rend(); ++it) {
            ::function *f = *it;
            // A bridge waits until its bus is empty. With a port on bus 0 and a device on bus 1,
            // the device goes in the first round and the port in the second.
            if (f->secondary && !f->secondary->devs.empty())
                continue;
            unplug(f);
            removed = true;
            break;
        }
        // Ends the loop if a whole round found nothing that could be removed.
        if (!removed)
            break;
    }
}

// The pointers come without references, so they are good only while the devices stay plugged in.
std::vector<pci_dev *> pci_devices()
{
    std::lock_guard<std::recursive_mutex> g(g_core);
    std::vector<pci_dev *> out;
    for (::function *f : all_functions())
        out.push_back(&f->dev);
    return out;
}

void pci_fail_registration(int code, unsigned count)
{
    // A new call replaces the code and whatever count was left from the last one.
    std::lock_guard<std::recursive_mutex> g(g_core);
    g_reg_fault_code = code;
    g_reg_faults = count;
}

bool pci_driver_registered(const pci_driver *drv)
{
    std::lock_guard<std::recursive_mutex> g(g_core);
    return std::find(g_drivers.begin(), g_drivers.end(), drv) != g_drivers.end();
}

// Runs the driver's error callbacks in order, under g_core. Each result replaces the one before, a
// missing callback leaves it as it was, and a disconnect ends the sequence at once. Without a
// driver or handlers the result is PCI_ERS_RESULT_NONE.
int pci_report_error(pci_dev *dev, pci_channel_state_t state)
{
    std::lock_guard<std::recursive_mutex> g(g_core);
    if (!dev || !dev->driver || !dev->driver->err_handler)
        return PCI_ERS_RESULT_NONE;
    const pci_error_handlers *h = dev->driver->err_handler;
    int r = PCI_ERS_RESULT_NONE;
    if (h->error_detected)
        r = h->error_detected(dev, state);
    if (r == PCI_ERS_RESULT_DISCONNECT)
        return r;
    if (h->link_reset)
        r = h->link_reset(dev);
    if (r == PCI_ERS_RESULT_DISCONNECT)
        return r;
    if (h->slot_reset)
        r = h->slot_reset(dev);
    return r;
}

}  // namespace vmk
