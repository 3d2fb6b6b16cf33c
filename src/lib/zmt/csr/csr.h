// Register access from user space: 32-bit reads and writes of a card's
// control and status registers, either through a mapping of the register
// BAR ("/dev/mem") or, where no mapping is possible, one control-device
// command per access. The register window starts 0x8000 bytes into the BAR;
// cards have a flat layout (every register read at its own offset) or a
// paged one (reads go through the page-select and page-data registers). The
// access mode and the layout are fixed when a context is initialised.
//
// Plain routines: 0 / -1 / -errno results with the system error in errno;
// diagnostics go to standard error. No locks: a context belongs to one
// thread at a time.
#ifndef ZMT_CSR_CSR_H
#define ZMT_CSR_CSR_H

#include <cstddef>
#include <cstdint>

#include <zamtrel/zmt_csr_regs.h>

struct zmc_record;
struct pcidev;

// Window register offsets.
constexpr uint32_t CSR_WINDOW_BASE = 0x8000;
constexpr uint32_t CSR_PAGE_SELECT = 0xFFC;
constexpr uint32_t CSR_PAGE_DATA = 0x3C;
constexpr uint32_t CSR_FW_BUILD_ALT = CSR_FW_BUILD_EXT;  // read when the build is 105900 or the magic
constexpr uint32_t CSR_OPTROM_BASE = 0x1248;
constexpr uint32_t CSR_LOGIC_LOAD = 0x88;
constexpr uint32_t CSR_PAGED_LAYOUT_MAGIC = 0xCAFECAFEu;

// The firmware gate's bounds.
constexpr uint32_t CSR_MIN_FW_BUILD = 109322;
constexpr uint32_t CSR_MIN_FW_VERSION = 0x70040D;  // 7.1.13
constexpr uint32_t CSR_MAX_FW_VERSION = 0x700800;  // 7.2.0, excluded

// Driver access's fixed window values.
constexpr uint32_t CSR_DRIVER_MAP_LENGTH = 0x10000;

struct csr_context {
    uint8_t* map;           // the mapped BAR; null for driver access
    uintptr_t window;       // map + 0x8000, or the BAR offset 0x8000
    uintptr_t bar;          // map (0 for driver access)
    uintptr_t region_2000;  // map + 0x2000 (0x2000)
    uintptr_t region_4000;  // map + 0x4000 (0x4000)
    int32_t fd;             // control device of driver access; 0 when mapped
    uint8_t paged;          // 1: paged register layout
    uint32_t map_length;    // the mapping's length; 0x10000 for driver access
    zmc_record* device;     // the connection the context was made for
    uint32_t owns_device;   // 1: csr_fini closes `device`
    uint32_t jtag_direct;   // 1: the JTAG status register is read directly
    // errno of the first register access that failed since the field was
    // last cleared (0: none). A failed driver read answers 0 like a
    // register holding 0; callers that must tell the two apart clear this,
    // make their accesses and check it.
    int32_t io_error;
    // The NOR lock this context holds (see nor_lock): its file and depth.
    int32_t nor_lock_fd;
    uint32_t nor_lock_depth;
};

// Primitives. uzmc_csr_read32 answers 0 for a failed command; the _err form
// stores the value and answers 0, or -1 with errno.
uint32_t uzmc_csr_read32(uint32_t bar_offset, int fd);
int uzmc_csr_read32_err(uint32_t bar_offset, int fd, uint32_t* value);
int uzmc_csr_write32(uint32_t value, uint32_t bar_offset, int fd);
uint32_t csr_mmio_read32(uintptr_t address);
void csr_mmio_write32(uint32_t value, uintptr_t address);
void csr_mmio_write32_fd(uint32_t value, uintptr_t address, int fd);
uint64_t csr_mmio_read64(uintptr_t address);
void csr_mmio_write64(uint32_t low, uint32_t high, uintptr_t address);
uint32_t uzmc_pci_config_read32(uint32_t config_offset, int fd);
int uzmc_pci_config_write32(uint32_t value, uint32_t config_offset, int fd);

// Register operations on a context. A failed driver access records its
// errno in io_error (the first one kept) and reads as 0.
uint32_t csr_read(csr_context* csr, uint32_t reg);         // layout-aware
uint32_t csr_read_direct(csr_context* csr, uint32_t reg);  // window + reg
void csr_write(csr_context* csr, uint32_t reg, uint32_t value);
// As csr_read, but 0 with the value, or -1 with errno for a failed access.
int csr_read_checked(csr_context* csr, uint32_t reg, uint32_t* value);

// Initialisation and release. Results 0 or -1 (csr_init_by_pcidev: 0, -1
// or -errno).
int csr_init_by_device(zmc_record* device, csr_context* csr);
int csr_init_by_name(const char* dev_name, csr_context* csr);
int csr_init_by_index(uint16_t index, csr_context* csr);
int csr_init_by_device_helper(zmc_record* device, csr_context* csr, uint32_t owns);
int csr_init_by_pcidev(const pcidev* entry, csr_context* csr);
void csr_fini(csr_context* csr);
void csr_release_mapping(csr_context* csr);

// One BAR of the entry's PCI address from the host's PCI device tree: 0, or
// the errno (EINVAL for a line that does not hold three numbers).
int pcidev_read_bar(const pcidev* entry, int bar, uint64_t* start, uint64_t* length, uint32_t* flags);

// The firmware-version gate for register-level tools: 0 accepted, -1 refused
// after a message naming the tool.
int csr_check_firmware_version(const char* tool, csr_context* csr);

// Small register operations around NOR access.
uint32_t csr_read_board_id(csr_context* csr);
uint32_t csr_read_optrom_base(csr_context* csr);
void csr_tool_busy_set(csr_context* csr);
void csr_tool_busy_clear(csr_context* csr);

#endif
