// PCI, interrupts and register access over the host's PCI core and MMIO.
#include "kzmt_pci.h"

#include <errno.h>

#include <vmk/irq.h>
#include <vmk/mmio.h>
#include <vmk/pci.h>

#include "kzmt_lock.h"
#include "kzmt_log.h"
#include "kzmt_time.h"

// The client the board layer registered (kzmt_pci_set_client).
static const struct kzmt_pci_client_ops *g_client = nullptr;

void kzmt_pci_set_client(const struct kzmt_pci_client_ops *ops)
{
    // The release store pairs with the acquire load in kzmt_handle_irq_wrapper: a handler that
    // sees the new pointer also sees the filled-in table behind it. Probe and remove read the
    // pointer plainly and rely on it being set before the driver record is registered.
    __atomic_store_n(&g_client, ops, __ATOMIC_RELEASE);
}

// The trailing comma lets the id list expand straight into an initialiser, so this array and the
// id table below keep the same order.
#define KZMT_PCI_ID_WORD(dev) (dev),
const u16 kzmt_pci_device_ids[KZMT_PCI_DEVICE_COUNT] = {KZMT_PCI_DEVICE_ID_LIST(KZMT_PCI_ID_WORD)};

#define KZMT_PCI_ID_ROW(dev) {KZMT_PCI_VENDOR_ID, (dev), PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0},
// Ten id rows and one all-zero row, which is where the PCI core stops reading. PCI_ANY_ID in both
// subsystem fields lets a card match on vendor and device id alone.
static const struct pci_device_id brevon_pci_ids[KZMT_PCI_DEVICE_COUNT + 1] = {
    KZMT_PCI_DEVICE_ID_LIST(KZMT_PCI_ID_ROW) {0, 0, 0, 0, 0, 0, 0},
};

static int kzmt_pci_probe_entry(struct pci_dev *pdev, const struct pci_device_id *)
{
    if (!g_client || !g_client->probe) {
        kzmt_print(KZMT_ERR "%s brevon: no device bring-up to probe the card\n", kzmt_pci_name(pdev));
        return -ENODEV;
    }
    return g_client->probe(pdev);
}

static void kzmt_pci_remove_entry(struct pci_dev *pdev)
{
    // Only a probe that succeeded binds a card, so without a client there
    // is nothing to remove.
    if (g_client && g_client->remove)
        g_client->remove(pdev);
}

// These static entries carry the host's enum and result types for the handler table, while the
// functions they call are declared with plain int in the header.
static pci_ers_result_t kzmt_pci_error_detected_entry(struct pci_dev *pdev,
                                                      pci_channel_state_t state)
{
    return brevon_pci_error_detected(pdev, state);
}

static pci_ers_result_t kzmt_pcie_link_reset_entry(struct pci_dev *pdev)
{
    return brevon_pcie_link_reset(pdev);
}

static pci_ers_result_t kzmt_pci_slot_reset_entry(struct pci_dev *pdev)
{
    return brevon_pci_slot_reset(pdev);
}

// Filled by position, so the order must follow the host's struct. The empty slots belong to later
// recovery steps, which a driver that answers "disconnect" does not take part in.
static const struct pci_error_handlers brevon_pci_err_handlers = {
    kzmt_pci_error_detected_entry, nullptr, kzmt_pcie_link_reset_entry, kzmt_pci_slot_reset_entry,
    nullptr,
};

struct pci_driver brevon_pci_driver = {
    "brevon", brevon_pci_ids, kzmt_pci_probe_entry, kzmt_pci_remove_entry,
    &brevon_pci_err_handlers, nullptr, nullptr,
};

// The module handle: one token per loaded copy of the module.
static char kzmt_this_module;

// Only the address matters as the handle; the byte itself is never read or written here.
void *zamtrel_get_this_module(void) { return &kzmt_this_module; }

// ---- registration ---------------------------------------------------------------------

int kzmt_pci_register_driver(void)
{
    int rc = __pci_register_driver(&brevon_pci_driver, zamtrel_get_this_module(), "vexmar-qel");
    // The host's 0 becomes 1 and a negative code passes through, so callers must test for a
    // positive result, not for zero.
    return rc == 0 ? 1 : rc;
}

void kzmt_pci_unregister_driver(void) { pci_unregister_driver(&brevon_pci_driver); }

int brevon_pci_error_detected(kzmt_pci_dev *pdev, int state)
{
    kzmt_print(KZMT_ERR "%s brevon: PCI Error detected: %d\n", kzmt_pci_name(pdev), state);
    return KZMT_PCI_ERS_DISCONNECT;
}

int brevon_pcie_link_reset(kzmt_pci_dev *pdev)
{
    kzmt_print(KZMT_ERR "%s brevon: PCIe link reset\n", kzmt_pci_name(pdev));
    return KZMT_PCI_ERS_DISCONNECT;
}

int brevon_pci_slot_reset(kzmt_pci_dev *pdev)
{
    kzmt_print(KZMT_ERR "%s brevon: PCI slot reset\n", kzmt_pci_name(pdev));
    return KZMT_PCI_ERS_DISCONNECT;
}

// ---- device and bus accessors ---------------------------------------------------------------

char *kzmt_pci_name(kzmt_pci_dev *pdev) { return pdev->name; }
u32 kzmt_pci_get_vendor(kzmt_pci_dev *pdev) { return pdev->vendor; }
u32 kzmt_pci_get_devnum(kzmt_pci_dev *pdev) { return pdev->device; }
u32 kzmt_pci_get_subsystem_vendor(kzmt_pci_dev *pdev) { return pdev->subsystem_vendor; }
u32 kzmt_pci_get_subsystem_device(kzmt_pci_dev *pdev) { return pdev->subsystem_device; }
u32 kzmt_pci_get_bus(kzmt_pci_dev *pdev) { return pdev->bus->number; }
// devfn packs the device number into bits 3 to 7 and the function into bits 0 to 2: 0x1a is device
// 3, function 2.
u32 kzmt_pci_get_devicenum(kzmt_pci_dev *pdev) { return (pdev->devfn >> 3) & 31; }
u32 kzmt_pci_get_function(kzmt_pci_dev *pdev) { return pdev->devfn & 7; }
void *kzmt_pci_get_drvdata(kzmt_pci_dev *pdev) { return pci_get_drvdata(pdev); }
void kzmt_pci_set_drvdata(kzmt_pci_dev *pdev, void *data) { pci_set_drvdata(pdev, data); }

u64 kzmt_pci_resource_start(kzmt_pci_dev *pdev, int bar)
{
    // The index goes into the device's resource array, so a bar outside it is refused here and
    // reads like an unset BAR.
    if (bar < 0 || bar >= PCI_NUM_RESOURCES)
        return 0;
    return pci_resource_start(pdev, bar);
}

u32 kzmt_pci_resource_len(kzmt_pci_dev *pdev, int bar)
{
    if (bar < 0 || bar >= PCI_NUM_RESOURCES)
        return 0;
    u64 start = pci_resource_start(pdev, bar);
    u64 end = pci_resource_end(pdev, bar);
    // The end address is inclusive, so without this test an unset BAR would report a length of 1.
    // A BAR from 0xf0000000 to 0xf000ffff gives 0x10000.
    if (start == 0 && end == 0)
        return 0;
    return (u32)(end - start + 1);
}

// A device without an interrupt line (number 0) has none to give.
int kzmt_get_irq_number(kzmt_pci_dev *pdev, u32 *irq)
{
    *irq = pdev->irq;
    // *irq has been written by now in both cases; on -ENODEV it holds 0.
    return pdev->irq ? 0 : -ENODEV;
}

kzmt_pci_bus *kzmt_bus_from_pci_dev(kzmt_pci_dev *pdev) { return pdev->bus; }
kzmt_pci_bus *kzmt_pci_bus_parent(kzmt_pci_bus *bus) { return bus->parent; }
kzmt_pci_dev *kzmt_pci_bus_self(kzmt_pci_bus *bus) { return bus->self; }
int kzmt_pci_bus_istop(kzmt_pci_bus *bus) { return bus->self == nullptr ? 1 : 0; }
u32 kzmt_pci_bus_number(kzmt_pci_bus *bus) { return bus->number; }
int kzmt_pci_get_node(kzmt_pci_dev *) { return -1; }

// ---- device control ----------------------------------------------------------------------

int kzmt_pci_enable_device(kzmt_pci_dev *pdev) { return pci_enable_device(pdev); }
void kzmt_pci_disable_device(kzmt_pci_dev *pdev) { pci_disable_device(pdev); }
void kzmt_pci_set_master(kzmt_pci_dev *pdev) { pci_set_master(pdev); }
int kzmt_pci_request_regions(kzmt_pci_dev *pdev, const char *name) { return pci_request_regions(pdev, name); }
void kzmt_pci_release_regions(kzmt_pci_dev *pdev) { pci_release_regions(pdev); }
int kzmt_pci_enable_msi(kzmt_pci_dev *pdev) { return pci_enable_msi(pdev); }
void kzmt_pci_disable_msi(kzmt_pci_dev *pdev) { pci_disable_msi(pdev); }

kzmt_pci_dev *kzmt_pci_get_device(u32 vendor, u32 device, kzmt_pci_dev *from)
{
    // A walk starts with a null `from` and passes each result back in. A loop that stops early
    // still holds the reference on its last device and must drop it with kzmt_pci_dev_put.
    return pci_get_device(vendor, device, from);
}

void kzmt_pci_dev_put(kzmt_pci_dev *pdev) { pci_dev_put(pdev); }
int kzmt_pci_set_dma_mask(kzmt_pci_dev *pdev, u64 mask) { return vmklnx_pci_set_dma_mask(pdev, mask); }

// ---- configuration space ----------------------------------------------------------------------

int kzmt_pci_read_config_byte(kzmt_pci_dev *pdev, int offset, u8 *val) { return pci_read_config_byte(pdev, offset, val); }
int kzmt_pci_read_config_word(kzmt_pci_dev *pdev, int offset, u16 *val) { return pci_read_config_word(pdev, offset, val); }
int kzmt_pci_read_config_dword(kzmt_pci_dev *pdev, int offset, u32 *val) { return pci_read_config_dword(pdev, offset, val); }
int kzmt_pci_write_config_byte(kzmt_pci_dev *pdev, int offset, u8 val) { return pci_write_config_byte(pdev, offset, val); }
int kzmt_pci_write_config_word(kzmt_pci_dev *pdev, int offset, u16 val) { return pci_write_config_word(pdev, offset, val); }
int kzmt_pci_write_config_dword(kzmt_pci_dev *pdev, int offset, u32 val) { return pci_write_config_dword(pdev, offset, val); }

void kzmt_brevon_intx(kzmt_pci_dev *pdev, int enable)
{
    u16 cmd = 0;
    kzmt_pci_read_config_word(pdev, PCI_COMMAND, &cmd);
    // Only the INTx disable bit changes, the other command bits are carried over: disabling turns
    // 0x0006 into 0x0406, enabling turns it back.
    u16 want = enable ? (u16)(cmd & ~PCI_COMMAND_INTX_DISABLE) : (u16)(cmd | PCI_COMMAND_INTX_DISABLE);
    if (want != cmd)
        kzmt_pci_write_config_word(pdev, PCI_COMMAND, want);
}

// ---- register access ----------------------------------------------------------------------

void *kzmt_ioremap_nocache(u64 address, u64 length) { return ioremap_nocache(address, (size_t)length); }
void kzmt_iounmap(void *address)
{
    // Null is accepted, so a cleanup path may pass the result of a mapping that failed.
    if (address)
        iounmap(address);
}

u32 kzmt_csr_read_direct(const volatile void *address) { return readl(address); }
u64 kzmt_csr_read_direct_64(const volatile void *address) { return readq(address); }
void kzmt_csr_write_nobarrier(u32 value, volatile void *address) { writel(value, address); }

void kzmt_csr_write(u32 value, volatile void *address)
{
    writel(value, address);
    __sync_synchronize();
}

void kzmt_csr_write_64(u64 value, volatile void *address)
{
    writeq(value, address);
    __sync_synchronize();
}

int kzmt_dma_sync(void *, u64, u64, int) { return 0; }

// Statically free so that a read before start-up's init does not hang.
struct zamtrel_spinlock zmt_indir_read = {1, ZAMTREL_SPIN_OWNER_FREE, 0, 0, ZAMTREL_SPIN_NOT_IRQSAVED};

void kzmt_indir_read_init(void) { zamtrel_init_spin(&zmt_indir_read, "zmt_indir_read"); }
void kzmt_indir_read_destroy(void) { zamtrel_destroy_spin(&zmt_indir_read); }

// The select and data registers form one shared window, so the lock must cover the whole sequence;
// otherwise another reader could change the page between the two accesses and this one would
// return the wrong register. The lock is shared by all cards, and each read holds it with
// interrupts off for the full delay, so paged reads are costly in hot paths.
u32 kzmt_csr_read_paged(volatile void *regs, u32 reg)
{
    volatile u8 *w = (volatile u8 *)regs;
    zamtrel_spin_lock_irqsave_nested(&zmt_indir_read, 1);
    writel(reg, w + KZMT_CSR_PAGE_SELECT);
    // The select store has to be ordered before the delay, or the wait would not count from it.
    __sync_synchronize();
    kzmt_udelay(KZMT_CSR_PAGED_DELAY_US);
    u32 v = readl(w + KZMT_CSR_PAGE_DATA);
    zamtrel_spin_unlock_irqrestore(&zmt_indir_read);
    return v;
}

u32 kzmt_csr_read_reg(volatile void *regs, u32 reg, int paged)
{
    // With `paged`, reading 0x1208 stores 0x1208 at regs + 0xffc and loads regs + 0x3c; without
    // it, the load is at regs + 0x1208. The offset is in bytes, hence the u8 cast.
    if (paged)
        return kzmt_csr_read_paged(regs, reg);
    return readl((volatile u8 *)regs + reg);
}

void kzmt_csr_write_reg(volatile void *regs, u32 reg, u32 value)
{
    kzmt_csr_write(value, (volatile u8 *)regs + reg);
}

// ---- interrupts ---------------------------------------------------------------------------

int kzmt_handle_irq_wrapper(int irq, void *context)
{
    // Loaded once, so the test and the call below use the same table even if the global pointer
    // changes in between.
    const struct kzmt_pci_client_ops *c = __atomic_load_n(&g_client, __ATOMIC_ACQUIRE);
    if (!c || !c->intr)
        return IRQ_NONE;
    return c->intr(irq, context);
}

int kzmt_request_irq(kzmt_pci_dev *pdev, const char *name, void *context, int)
{
    // The interrupt number is read at the time of the call, and enabling or disabling MSI changes
    // it. Settle the MSI mode first, and free the interrupt before leaving that mode. On a shared
    // line the context also identifies this handler, so kzmt_free_irq needs the same pointer.
    return request_irq(pdev->irq, kzmt_handle_irq_wrapper, IRQF_SHARED, name, context);
}

void kzmt_free_irq(kzmt_pci_dev *pdev, void *context) { free_irq(pdev->irq, context); }

void kzmt_synchronize_irq(kzmt_pci_dev *pdev)
{
    if (pdev)
        synchronize_irq(pdev->irq);
}

// ---- slot and NUMA lookup -------------------------------------------------------------------

#define KZMT_BIOS_START 0xe0000u
// The window runs from 0xe0000 up to 0x100000, the end of the first megabyte.
#define KZMT_BIOS_SIZE 0x20000u
#define KZMT_PIR_HEADER 32u
#define KZMT_PIR_ENTRY 16u

u32 kzmt_pci_bios_slot(const char *name, u32 bus, u32 devfn)
{
    volatile u8 *bios = (volatile u8 *)kzmt_ioremap_nocache(KZMT_BIOS_START, KZMT_BIOS_SIZE);
    if (!bios) {
        kzmt_print(KZMT_ERR "%s: could not map bios\n", name);
        return 0;
    }
    u32 slot = 0;
    // The "$PIR" signature sits on a 16-byte boundary, so only those offsets are tried, and the
    // bound keeps the whole header inside the mapping.
    for (u32 off = 0; off + KZMT_PIR_HEADER <= KZMT_BIOS_SIZE; off += 16) {
        if (readb(bios + off) != '$' || readb(bios + off + 1) != 'P' || readb(bios + off + 2) != 'I' ||
            readb(bios + off + 3) != 'R' || readb(bios + off + 4) != 0)
            continue;
        // The fifth byte tested above is the low byte of this little-endian word, so version
        // 0x0100 reads as bytes 0x00, 0x01. The size includes the header: 96 means (96 - 32) / 16
        // = 4 entries.
        u32 version = readw(bios + off + 4);
        u32 size = readw(bios + off + 6);
        // A table that would run past the BIOS area is not trusted either.
        if (version != 0x0100 || size <= KZMT_PIR_HEADER || (size % 16) != 0 ||
            off + size > KZMT_BIOS_SIZE)
            break;
        for (u32 e = off + KZMT_PIR_HEADER; e + KZMT_PIR_ENTRY <= off + size; e += KZMT_PIR_ENTRY) {
            u32 s = readb(bios + e + 14);
            // Byte 0 of an entry is the bus, byte 1 the devfn and byte 14 the slot. The whole
            // devfn must match, function bits included. A matching entry with slot 0 names no
            // slot, so the scan goes on.
            if (readb(bios + e) == bus && readb(bios + e + 1) == devfn && s != 0) {
                slot = s;
                break;
            }
        }
        // The first signature decides: whether its table was valid or not, no later one is tried.
        break;
    }
    kzmt_iounmap((void *)bios);
    return slot;
}

static u32 kzmt_pci_dev_slot(kzmt_pci_dev *pdev, const char *name)
{
    // The mask brings devfn down to the single byte the table stores.
    return kzmt_pci_bios_slot(name, pdev->bus->number, pdev->devfn & 0xff);
}

u32 kzmt_pci_get_slot(kzmt_pci_dev *pdev)
{
    const char *name = kzmt_pci_name(pdev);
    u32 slot = kzmt_pci_dev_slot(pdev, name);
    if (slot)
        return slot;
    // A card behind a bridge may not be listed itself, so the search climbs at most two bridges.
    // Each attempt maps and scans the BIOS area again, and messages carry the original device's
    // name.
    kzmt_pci_bus *bus = kzmt_bus_from_pci_dev(pdev);
    kzmt_pci_dev *bridge = kzmt_pci_bus_self(bus);
    if (bridge) {
        slot = kzmt_pci_dev_slot(bridge, name);
        if (slot)
            return slot;
    }
    kzmt_pci_bus *parent = kzmt_pci_bus_parent(bus);
    // A root bus has no bridge above it, so the climb ends there with slot still 0.
    if (parent && kzmt_pci_bus_self(parent))
        slot = kzmt_pci_dev_slot(kzmt_pci_bus_self(parent), name);
    return slot;
}

// For the name "0000:03:00.0", the entry "0000:03:00.0:1" sets *node to 1. On -ENOENT *node is
// left untouched.
int kzmt_numa_override_lookup(const char *const *list, u32 count, const char *name, int *node)
{
    if (!list || count == 0 || !name)
        return -ENOENT;
    size_t nlen = kzmt_strlen(name);
    for (u32 i = 0; i < count; ++i) {
        const char *e = list[i];
        // The colon test rejects an entry whose device name merely begins with `name`. Equality
        // over nlen characters is checked first, which makes e[nlen] valid to read.
        if (!e || kzmt_strncmp(e, name, nlen) != 0 || e[nlen] != ':')
            continue;
        const char *v = e + nlen + 1;
        u32 digits = 0;
        u64 value = 0;
        for (; v[digits] >= '0' && v[digits] <= '9'; ++digits) {
            value = value * 10 + (u64)(v[digits] - '0');
            // Stopping at the first value above the int range keeps a long digit string from
            // overflowing the u64; the check after the loop then rejects it. 2147483647 is still
            // accepted, 2147483648 is not.
            if (value > 0x7fffffffu)
                break;
        }
        // An empty number or trailing text such as "1x" is malformed. The first entry for the name
        // decides, so a later well-formed one is not consulted.
        if (digits == 0 || v[digits] != '\0' || value > 0x7fffffffu) {
            kzmt_print(KZMT_ERR "%s: malformed numa_node_override parameter ignored.\n", name);
            return -ENOENT;
        }
        *node = (int)value;
        return 0;
    }
    return -ENOENT;
}

int kzmt_get_numa_node_override(void *, const char *name, int *node)
{
    // No setting fills this list in this build.
    static const char *const override_list[1] = {nullptr};
    // The count of 0 makes the lookup return before it reads the list's single null slot.
    return kzmt_numa_override_lookup(override_list, 0, name, node);
}
