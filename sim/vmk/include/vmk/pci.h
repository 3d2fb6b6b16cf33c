// The host's PCI core as the driver sees it: device and bus records, driver
// registration, configuration space, BARs and regions, bus mastering, DMA
// mask, MSI, MSI-X and INTx.
//
// Registration probes every matching device synchronously; unregistration
// removes every bound device. A device plugged in later (vmk/pci_model.h) is
// probed when it is plugged in. Probe, remove and the error handlers run on
// the thread that registers, unregisters, plugs or unplugs, and may sleep.
// Nothing here may be called from an interrupt handler except the inline
// field readers.
#ifndef VMK_PCI_H
#define VMK_PCI_H

#include <stddef.h>
#include <zamtrel/zmt_types.h>

#define PCI_NUM_RESOURCES 6
#define PCI_ANY_ID (~0u)

// Configuration-space offsets and bits.
#define PCI_VENDOR_ID 0x00
#define PCI_DEVICE_ID 0x02
#define PCI_COMMAND 0x04
#define PCI_STATUS 0x06
#define PCI_REVISION_ID 0x08
#define PCI_CLASS_PROG 0x09
#define PCI_HEADER_TYPE 0x0e
#define PCI_BASE_ADDRESS_0 0x10
#define PCI_PRIMARY_BUS 0x18
#define PCI_SECONDARY_BUS 0x19
#define PCI_SUBORDINATE_BUS 0x1a
#define PCI_SUBSYSTEM_VENDOR_ID 0x2c
#define PCI_SUBSYSTEM_ID 0x2e
#define PCI_CAPABILITY_LIST 0x34
#define PCI_INTERRUPT_LINE 0x3c
#define PCI_INTERRUPT_PIN 0x3d
#define PCI_COMMAND_MEMORY 0x2
#define PCI_COMMAND_MASTER 0x4
#define PCI_COMMAND_INTX_DISABLE 0x400
#define PCI_STATUS_INTERRUPT 0x8
#define PCI_STATUS_CAP_LIST 0x10
#define PCI_CAP_ID_PM 0x01
#define PCI_CAP_ID_MSI 0x05
#define PCI_CAP_ID_EXP 0x10
#define PCI_CAP_ID_MSIX 0x11
#define PCI_MSI_FLAGS 2          // offset of the message control word in the MSI capability
#define PCI_MSI_FLAGS_ENABLE 0x1
#define PCI_MSIX_FLAGS 2
#define PCI_MSIX_FLAGS_ENABLE 0x8000

// Results of configuration accessors (0 = success).
#define PCIBIOS_SUCCESSFUL 0
#define PCIBIOS_DEVICE_NOT_FOUND 0x86
#define PCIBIOS_BAD_REGISTER_NUMBER 0x87

// Answers of the error handlers.
typedef int pci_ers_result_t;
#define PCI_ERS_RESULT_NONE 1
#define PCI_ERS_RESULT_CAN_RECOVER 2
#define PCI_ERS_RESULT_NEED_RESET 3
#define PCI_ERS_RESULT_DISCONNECT 4
#define PCI_ERS_RESULT_RECOVERED 5

// Channel states given to error_detected.
typedef int pci_channel_state_t;
#define pci_channel_io_normal 1
#define pci_channel_io_frozen 2
#define pci_channel_io_perm_failure 3

#define IORESOURCE_MEM 0x00000200ul
#define IORESOURCE_PREFETCH 0x00002000ul
#define IORESOURCE_MEM_64 0x00100000ul
#define IORESOURCE_BUSY 0x80000000ul

struct resource {
    u64 start;
    u64 end;              // start + size - 1; both 0 when the BAR is absent
    unsigned long flags;
    const char *name;     // owner while the region is requested, else null
};

struct pci_bus;
struct pci_driver;

struct pci_dev {
    struct pci_bus *bus;          // the bus the device sits on
    struct pci_bus *subordinate;  // for a bridge: the bus behind it, else null
    unsigned int devfn;           // slot << 3 | function
    u16 vendor;
    u16 device;
    u16 subsystem_vendor;
    u16 subsystem_device;
    u32 class_code;               // 24 bits
    u8 revision;
    u8 hdr_type;                  // 0 device, 1 bridge
    unsigned int irq;             // INTx line, or the MSI vector while MSI is on
    struct resource resource[PCI_NUM_RESOURCES];
    u64 dma_mask;
    u64 coherent_dma_mask;
    unsigned int msi_enabled : 1;
    unsigned int msix_enabled : 1;
    unsigned int is_busmaster : 1;
    int enable_cnt;
    struct pci_driver *driver;    // bound driver, or null
    void *driver_data;
    // The device's name, its bus address "0000:bb:dd.f". Writable storage:
    // a driver may put its own name here.
    char name[64];
    void *host;                   // the host's private state
};

struct pci_bus {
    struct pci_bus *parent;       // null for the root bus
    struct pci_dev *self;         // the bridge above the bus, null for the root bus
    u8 number;
    u8 primary;                   // number of the parent bus (0 for the root)
    void *host;
};

struct pci_device_id {
    u32 vendor, device;           // PCI_ANY_ID matches every value
    u32 subvendor, subdevice;
    u32 class_code, class_mask;   // matched when class_mask is not 0
    unsigned long driver_data;
};

struct pci_error_handlers {
    pci_ers_result_t (*error_detected)(struct pci_dev *dev, pci_channel_state_t state);
    pci_ers_result_t (*mmio_enabled)(struct pci_dev *dev);
    pci_ers_result_t (*link_reset)(struct pci_dev *dev);
    pci_ers_result_t (*slot_reset)(struct pci_dev *dev);
    void (*resume)(struct pci_dev *dev);
};

struct pci_driver {
    const char *name;
    const struct pci_device_id *id_table;  // ends with an all-zero row
    int (*probe)(struct pci_dev *dev, const struct pci_device_id *id);
    void (*remove)(struct pci_dev *dev);
    const struct pci_error_handlers *err_handler;
    void *owner;                           // set by registration
    void *host;                            // the host's private state
};

struct msix_entry {
    u32 vector;  // out: interrupt number
    u16 entry;   // in: table index
};

extern "C" {

// Registration. Probes every unbound matching device before returning; a
// probe that fails leaves the device unbound and does not fail the call.
// Returns 0, -EINVAL (null driver, no id table or probe) or -EBUSY (already
// registered).
int __pci_register_driver(struct pci_driver *drv, void *owner, const char *mod_name);
int pci_register_driver(struct pci_driver *drv);
// Removes every bound device (the driver's remove on each), then forgets the
// driver. Unknown drivers are ignored.
void pci_unregister_driver(struct pci_driver *drv);
const struct pci_device_id *pci_match_id(const struct pci_device_id *ids,
                                         const struct pci_dev *dev);

// Device lookup and references. pci_get_device answers the next device after
// `from` (null: the first) whose ids match, with a reference taken, and drops
// the reference on `from`. A record stays valid while referenced, also after
// its device was removed.
struct pci_dev *pci_get_device(u32 vendor, u32 device, struct pci_dev *from);
struct pci_dev *pci_get_slot(struct pci_bus *bus, unsigned int devfn);
struct pci_dev *pci_dev_get(struct pci_dev *dev);
void pci_dev_put(struct pci_dev *dev);
struct pci_bus *pci_find_bus(int domain, int busnr);

// Device control.
int pci_enable_device(struct pci_dev *dev);   // 0, or -ENODEV after removal
void pci_disable_device(struct pci_dev *dev);
void pci_set_master(struct pci_dev *dev);
void pci_clear_master(struct pci_dev *dev);
// Reserves every present BAR for `name`: 0, or -EBUSY when one is held.
int pci_request_regions(struct pci_dev *dev, const char *name);
void pci_release_regions(struct pci_dev *dev);
// DMA masks: 0, or -EIO for a mask that does not cover 32 bits.
int pci_set_dma_mask(struct pci_dev *dev, u64 mask);
int pci_set_consistent_dma_mask(struct pci_dev *dev, u64 mask);
int vmklnx_pci_set_dma_mask(struct pci_dev *dev, u64 mask);  // both masks

// MSI: on success dev->irq becomes the message's interrupt number; disable
// gives the INTx line back. -EINVAL without an MSI capability or while
// MSI-X is on, -EBUSY when already on, -ENODEV after removal.
int pci_enable_msi(struct pci_dev *dev);
void pci_disable_msi(struct pci_dev *dev);
// MSI-X: fills each entry's vector; 0, -EINVAL (no capability, bad or
// repeated index, MSI on) or the number of vectors the device has when
// `nvec` is more than that.
int pci_enable_msix(struct pci_dev *dev, struct msix_entry *entries, int nvec);
void pci_disable_msix(struct pci_dev *dev);

// Configuration space (offsets 0 .. 4095, aligned to the width): 0, or
// PCIBIOS_BAD_REGISTER_NUMBER (a read then gives all ones). A removed device
// reads all ones and answers PCIBIOS_DEVICE_NOT_FOUND.
int pci_read_config_byte(struct pci_dev *dev, int where, u8 *val);
int pci_read_config_word(struct pci_dev *dev, int where, u16 *val);
int pci_read_config_dword(struct pci_dev *dev, int where, u32 *val);
int pci_write_config_byte(struct pci_dev *dev, int where, u8 val);
int pci_write_config_word(struct pci_dev *dev, int where, u16 val);
int pci_write_config_dword(struct pci_dev *dev, int where, u32 val);
// Offset of the capability, or 0.
int pci_find_capability(struct pci_dev *dev, int cap);
int pci_find_ext_capability(struct pci_dev *dev, int cap);

}  // extern "C"

static inline const char *pci_name(const struct pci_dev *dev) { return dev->name; }
static inline void *pci_get_drvdata(const struct pci_dev *dev) { return dev->driver_data; }
static inline void pci_set_drvdata(struct pci_dev *dev, void *data) { dev->driver_data = data; }
static inline u64 pci_resource_start(const struct pci_dev *dev, int bar) { return dev->resource[bar].start; }
static inline u64 pci_resource_end(const struct pci_dev *dev, int bar) { return dev->resource[bar].end; }
static inline unsigned long pci_resource_flags(const struct pci_dev *dev, int bar) { return dev->resource[bar].flags; }
#define PCI_SLOT(devfn) (((devfn) >> 3) & 0x1f)
#define PCI_FUNC(devfn) ((devfn) & 0x07)
#define PCI_DEVFN(slot, func) ((((slot) & 0x1f) << 3) | ((func) & 0x07))

#include <vector>

namespace vmk {

// Every present device and bridge in bus order (no references taken). For
// the host's own publishers (sysfs); the records stay valid until removed.
std::vector<pci_dev *> pci_devices();

// Fault injection: the next `count` registrations answer `code` after
// linking the driver in and probing nothing, the way a registration that
// fails late leaves the record behind until the driver unregisters it.
void pci_fail_registration(int code, unsigned count = 1);
// True while the driver record is registered.
bool pci_driver_registered(const pci_driver *drv);

// Delivers a PCI error to the device's bound driver the way the host's error
// recovery does: error_detected(state); unless that answers disconnect,
// link_reset and then slot_reset. Returns the last answer, or
// PCI_ERS_RESULT_NONE when no driver or handler is there.
int pci_report_error(pci_dev *dev, pci_channel_state_t state);

}  // namespace vmk

#endif
