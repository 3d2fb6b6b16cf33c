// The PCI device list: a process-wide table of the PCI functions behind the
// driver's control devices, with their addresses, identities and an image of
// their configuration space, filled by one scan over "/dev/zmc0" ..
// "/dev/zmc255"; single configuration registers read and written through an
// entry's control device; lookup by address and the parser of address texts.
//
// Entry 0 is the default entry "0000:00:00.0"; scanned functions follow from
// entry 1. No locks: one thread scans and walks the list at a time.
#ifndef ZMT_CSR_PCIDEV_H
#define ZMT_CSR_PCIDEV_H

#include <cstdint>

struct zmc_record;

constexpr uint32_t PCIDEV_TABLE_SIZE = 2048;
constexpr uint32_t PCIDEV_CONFIG_BYTES = 4096;
constexpr uint32_t PCIDEV_BASIC_CONFIG_BYTES = 64;
constexpr uint32_t PCIDEV_SCAN_FULL = 1;
constexpr uint32_t PCIDEV_TEXT_LEN = 32;

struct pcidev {
    uint32_t reserved;
    uint16_t domain;
    uint8_t bus;
    uint8_t dev;
    uint8_t func;
    uint32_t index;
    uint16_t vendor_id;
    uint16_t device_id;
    uint16_t subsystem_vendor_id;
    uint16_t subsystem_id;
    char text[PCIDEV_TEXT_LEN];
    char description[128];
    uint8_t config[PCIDEV_CONFIG_BYTES];
};

// Width codes of the configuration requests.
constexpr uint32_t PCIDEV_WIDTH_BYTE = 0;
constexpr uint32_t PCIDEV_WIDTH_WORD = 1;
constexpr uint32_t PCIDEV_WIDTH_DWORD = 2;

int pcidev_scan(uint32_t mode);
pcidev* pcidev_first();
pcidev* pcidev_next(const pcidev* entry);
pcidev* pcidev_find(uint16_t domain, uint8_t bus, uint8_t dev, uint8_t func);
uint32_t pcidev_count();
bool pcidev_is_vxm_device(const pcidev* entry);
bool pcidev_memory_space_enabled(const pcidev* entry);
void pcidev_fill_ids(const char* path, pcidev* entry);
const char* pcidev_parse_address(const char* text, uint16_t* domain, uint8_t* bus, uint8_t* dev, uint8_t* func);
int pcidev_read_entry(const char* path, pcidev* entry, uint32_t index, uint32_t mode);
int pcidev_first_control_device(char path[PCIDEV_TEXT_LEN]);
int pcidev_next_control_device(char path[PCIDEV_TEXT_LEN]);
int pcidev_config_read(zmc_record* device, uint16_t domain, uint8_t bus, uint8_t dev, uint8_t func,
                       uint32_t offset, uint32_t status, uint32_t width, void* out);
int pcidev_config_write(zmc_record* device, uint16_t domain, uint8_t bus, uint8_t dev, uint8_t func,
                        uint32_t offset, uint32_t status, uint32_t width, const void* value);
int pcidev_read_config8(const pcidev* entry, uint32_t offset, uint8_t* out);
int pcidev_read_config16(const pcidev* entry, uint32_t offset, uint16_t* out);
int pcidev_read_config32(const pcidev* entry, uint32_t offset, uint32_t* out);
int pcidev_write_config8(const pcidev* entry, uint32_t offset, uint8_t value);
int pcidev_write_config16(const pcidev* entry, uint32_t offset, uint16_t value);
int pcidev_write_config32(const pcidev* entry, uint32_t offset, uint32_t value);
void pcidev_scan_done();

#endif
