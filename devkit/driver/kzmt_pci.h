// PCI, interrupts and register access: the driver's only way to its cards.
//
// The PCI driver record `brevon_pci_driver` is registered with the host's
// PCI core, which probes every matching card during registration (probe and
// remove go to the client the board layer registers). The
// accessors read fields of the host's device and bus records. Register
// accessors work on addresses inside a BAR mapping from
// kzmt_ioremap_nocache and may be called from any context, interrupt
// handlers included; configuration-space access, slot lookup and device
// control run from probe and control paths only (thread context, no lock).
#ifndef KZMT_PCI_H
#define KZMT_PCI_H

#include <zamtrel/zmt_pci.h>
#include <stddef.h>
#include <zamtrel/zmt_types.h>

struct pci_dev;
struct pci_bus;
struct pci_driver;
struct zamtrel_spinlock;

typedef struct pci_dev kzmt_pci_dev;
typedef struct pci_bus kzmt_pci_bus;

// PCI ids of the cards this driver takes: the maker's vendor id with one of
// ten device ids (the rows of the driver's id table, in order). The list is
// written once; the id table and kzmt_pci_device_ids are both made from it.
#define KZMT_PCI_VENDOR_ID ZMT_PCI_VENDOR_ID
#define KZMT_PCI_DEVICE_ID_LIST(X) \
    X(0x1001) X(0x1002) X(0x1003) X(0x1004) X(0x1005) X(0x1006) X(0x1007) X(0x1008) X(0x1009) \
    X(0x100a)
#define KZMT_PCI_COUNT_ONE(dev) +1
#define KZMT_PCI_DEVICE_COUNT (0u KZMT_PCI_DEVICE_ID_LIST(KZMT_PCI_COUNT_ONE))
extern const u16 kzmt_pci_device_ids[KZMT_PCI_DEVICE_COUNT];

// The host's answer "disconnect the device" of the PCI error handlers.
#define KZMT_PCI_ERS_DISCONNECT 4

// The host's PCI driver record of this driver (name "brevon").
extern struct pci_driver brevon_pci_driver;

// The PCI driver's client, from the layers above: device bring-up's probe
// (0 or a negative code) and remove, which the PCI core calls through the
// driver record, and the channel engine's fast interrupt entry, which
// kzmt_handle_irq_wrapper calls in interrupt context with the context given
// to kzmt_request_irq (non-zero = handled). The board layer registers it at
// start-up, before the driver record is registered, and takes it away after
// the record is unregistered. Without a probe slot a card's probe answers
// -ENODEV and says so; without an interrupt slot no interrupt is taken
// (IRQ_NONE, which the host counts).
struct kzmt_pci_client_ops {
    int (*probe)(kzmt_pci_dev *pdev);
    void (*remove)(kzmt_pci_dev *pdev);
    int (*intr)(int irq, void *context);
};
// Registers the client (null takes it away). Thread context; not while the
// driver record is registered or an interrupt is installed.
void kzmt_pci_set_client(const struct kzmt_pci_client_ops *ops);

// ---- registration -----------------------------------------------------------------
// 1 when registered (every matching card has been probed), else the host's
// negative code.
int kzmt_pci_register_driver(void);
// Every bound card is removed before this returns.
void kzmt_pci_unregister_driver(void);

// PCI error handlers: each logs one line and answers KZMT_PCI_ERS_DISCONNECT;
// the driver never tries to recover a device after a PCI error.
int brevon_pci_error_detected(kzmt_pci_dev *pdev, int state);
int brevon_pcie_link_reset(kzmt_pci_dev *pdev);
int brevon_pci_slot_reset(kzmt_pci_dev *pdev);

// ---- device and bus accessors ---------------------------------------------------------
// The device's name (its bus address), writable storage kept with the device.
char *kzmt_pci_name(kzmt_pci_dev *pdev);
u32 kzmt_pci_get_vendor(kzmt_pci_dev *pdev);
u32 kzmt_pci_get_devnum(kzmt_pci_dev *pdev);  // device id
u32 kzmt_pci_get_subsystem_vendor(kzmt_pci_dev *pdev);
u32 kzmt_pci_get_subsystem_device(kzmt_pci_dev *pdev);
u32 kzmt_pci_get_bus(kzmt_pci_dev *pdev);        // bus number
u32 kzmt_pci_get_devicenum(kzmt_pci_dev *pdev);  // (devfn >> 3) & 31
u32 kzmt_pci_get_function(kzmt_pci_dev *pdev);   // devfn & 7
void *kzmt_pci_get_drvdata(kzmt_pci_dev *pdev);
void kzmt_pci_set_drvdata(kzmt_pci_dev *pdev, void *data);
u64 kzmt_pci_resource_start(kzmt_pci_dev *pdev, int bar);
// end - start + 1, or 0 when start and end are both 0 (an unset BAR).
u32 kzmt_pci_resource_len(kzmt_pci_dev *pdev, int bar);
// 0 with *irq set to the device's interrupt number; -ENODEV for a device
// without an interrupt line.
int kzmt_get_irq_number(kzmt_pci_dev *pdev, u32 *irq);
kzmt_pci_bus *kzmt_bus_from_pci_dev(kzmt_pci_dev *pdev);
kzmt_pci_bus *kzmt_pci_bus_parent(kzmt_pci_bus *bus);
kzmt_pci_dev *kzmt_pci_bus_self(kzmt_pci_bus *bus);  // bridge above the bus, null for a root bus
int kzmt_pci_bus_istop(kzmt_pci_bus *bus);           // 1 for a root bus
u32 kzmt_pci_bus_number(kzmt_pci_bus *bus);
int kzmt_pci_get_node(kzmt_pci_dev *pdev);  // -1: no NUMA information
// The module handle (owner of the control device's file operations).
void *zamtrel_get_this_module(void);

// ---- device control -----------------------------------------------------------------
int kzmt_pci_enable_device(kzmt_pci_dev *pdev);
void kzmt_pci_disable_device(kzmt_pci_dev *pdev);
void kzmt_pci_set_master(kzmt_pci_dev *pdev);
int kzmt_pci_request_regions(kzmt_pci_dev *pdev, const char *name);
void kzmt_pci_release_regions(kzmt_pci_dev *pdev);
int kzmt_pci_enable_msi(kzmt_pci_dev *pdev);  // 0 when MSI is on
void kzmt_pci_disable_msi(kzmt_pci_dev *pdev);
// Next device after `from` with these ids (reference taken; the one on
// `from` dropped); kzmt_pci_dev_put drops a reference.
kzmt_pci_dev *kzmt_pci_get_device(u32 vendor, u32 device, kzmt_pci_dev *from);
void kzmt_pci_dev_put(kzmt_pci_dev *pdev);
// Coherent and streaming DMA mask: the host's result.
int kzmt_pci_set_dma_mask(kzmt_pci_dev *pdev, u64 mask);

// ---- configuration space (the host's result: 0 on success) -------------------------------
int kzmt_pci_read_config_byte(kzmt_pci_dev *pdev, int offset, u8 *val);
int kzmt_pci_read_config_word(kzmt_pci_dev *pdev, int offset, u16 *val);
int kzmt_pci_read_config_dword(kzmt_pci_dev *pdev, int offset, u32 *val);
int kzmt_pci_write_config_byte(kzmt_pci_dev *pdev, int offset, u8 val);
int kzmt_pci_write_config_word(kzmt_pci_dev *pdev, int offset, u16 val);
int kzmt_pci_write_config_dword(kzmt_pci_dev *pdev, int offset, u32 val);
// INTx on (enable != 0: command bit 10 cleared) or off (bit 10 set); the
// command register is written back only when its value changes.
void kzmt_brevon_intx(kzmt_pci_dev *pdev, int enable);

// ---- register access --------------------------------------------------------------------
void *kzmt_ioremap_nocache(u64 address, u64 length);
void kzmt_iounmap(void *address);
u32 kzmt_csr_read_direct(const volatile void *address);
u64 kzmt_csr_read_direct_64(const volatile void *address);
void kzmt_csr_write_nobarrier(u32 value, volatile void *address);
// The store, then a full memory fence: writes reach the card in program
// order before anything that follows.
void kzmt_csr_write(u32 value, volatile void *address);
void kzmt_csr_write_64(u64 value, volatile void *address);
// No cache maintenance is needed on this platform: 0.
int kzmt_dma_sync(void *mapping, u64 offset, u64 length, int direction);

// Paged register layout. A card whose window reads KZMT_CSR_PAGED_LAYOUT_MAGIC
// at 0x1208 after KZMT_CSR_PAGE_SELECT was written with 0xFFC keeps its
// registers behind a page window: a read of register R writes R to the page
// select register, fences, waits 50 us and reads the page data register,
// all under the global spin lock "zmt_indir_read" (irqsave, nesting level
// 1). Writes always go to window + R directly.
#define KZMT_CSR_PAGE_SELECT 0xffcu
#define KZMT_CSR_PAGE_DATA 0x3cu
#define KZMT_CSR_PAGED_LAYOUT_MAGIC 0xcafecafeu
#define KZMT_CSR_PAGED_DELAY_US 50u
// The lock of paged reads. Created by the driver's start-up (before any card
// is probed) and destroyed at shut-down.
extern struct zamtrel_spinlock zmt_indir_read;
void kzmt_indir_read_init(void);
void kzmt_indir_read_destroy(void);
// Register R of the window at `regs`: through the page window when `paged`
// is non-zero (takes zmt_indir_read; any context, the caller must not hold
// it), else a direct load of regs + R.
u32 kzmt_csr_read_reg(volatile void *regs, u32 reg, int paged);
u32 kzmt_csr_read_paged(volatile void *regs, u32 reg);
// A write of register R: the store at regs + R and a full fence.
void kzmt_csr_write_reg(volatile void *regs, u32 reg, u32 value);

// ---- interrupts ---------------------------------------------------------------------------
// Installs kzmt_handle_irq_wrapper on the device's interrupt number as a
// shared interrupt with `name` and `context` as the cookie; the host's
// result. `msi` says whether the device is in MSI mode (the interrupt
// number is the device's current one either way).
int kzmt_request_irq(kzmt_pci_dev *pdev, const char *name, void *context, int msi = 0);
// Runs in interrupt context: the client's interrupt entry.
int kzmt_handle_irq_wrapper(int irq, void *context);
void kzmt_free_irq(kzmt_pci_dev *pdev, void *context);
// Waits until no handler of the device's interrupt runs (returns at once
// when called from that handler). Thread context.
void kzmt_synchronize_irq(kzmt_pci_dev *pdev);

// ---- slot and NUMA lookup --------------------------------------------------------------------
// Physical slot number from the BIOS interrupt routing table: the device,
// else the bridge above its bus, else the bridge above that bus's parent;
// 0 when unknown.
u32 kzmt_pci_get_slot(kzmt_pci_dev *pdev);
// Slot of one device (bus number, devfn) in the table: 0 when not found or
// the table is missing or invalid. Logs when the BIOS area cannot be mapped.
u32 kzmt_pci_bios_slot(const char *name, u32 bus, u32 devfn);
// 0 with *node set, or -ENOENT. No setting fills the override list in this
// build, so the answer is always -ENOENT.
int kzmt_get_numa_node_override(void *unused, const char *name, int *node);
// The lookup over an explicit list of "<device name>:<decimal node>" entries.
int kzmt_numa_override_lookup(const char *const *list, u32 count, const char *name, int *node);

#endif
