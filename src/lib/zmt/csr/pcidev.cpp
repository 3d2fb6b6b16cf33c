// The PCI device list and configuration-space requests through the control
// devices.
#include "pcidev.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <zamtrel/zmt_ioctl.h>
#include <zamtrel/zmt_pci.h>

#include "handles/zmc.h"
#include "handles/zmc_cmd.h"
#include "shell/shell.h"

namespace {

pcidev g_table[PCIDEV_TABLE_SIZE];
uint32_t g_count;
unsigned g_next_control_device;

constexpr unsigned k_control_device_max = 255;

void reset_default_entry(pcidev* e)
{
    std::memset(e, 0, sizeof *e);
    std::snprintf(e->text, sizeof e->text, "0000:00:00.0");
}

uint32_t width_bytes(uint32_t width)
{
    switch (width) {
    case PCIDEV_WIDTH_BYTE: return 1;
    case PCIDEV_WIDTH_WORD: return 2;
    case PCIDEV_WIDTH_DWORD: return 4;
    default: return 0;
    }
}

uint16_t config16(const pcidev* e, uint32_t off)
{
    return static_cast<uint16_t>(e->config[off] | (e->config[off + 1] << 8));
}

// Opens the entry's control device, runs one request and closes it again.
template <class F>
int with_entry_device(const pcidev* entry, F&& request)
{
    char path[PCIDEV_TEXT_LEN + 1];
    std::memcpy(path, entry->text, PCIDEV_TEXT_LEN);
    path[PCIDEV_TEXT_LEN] = '\0';
    zmc_record* rec = uzmc_open_by_name(path);
    if (!rec)
        return ENODEV;
    int rc = request(rec);
    uzmc_close(rec);
    return rc;
}

bool is_hex_digit_lower(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

}  // namespace

int pcidev_scan(uint32_t mode)
{
    reset_default_entry(&g_table[0]);
    char path[PCIDEV_TEXT_LEN];
    if (pcidev_first_control_device(path) != 0) {
        g_count = 1;
        pcidev_scan_done();
        return 0;
    }
    uint32_t slot = 1;
    for (;;) {
        pcidev* e = &g_table[slot];
        int r = pcidev_read_entry(path, e, slot, mode);
        if (r != 0) {
            std::printf("Error (%d) getting pci information\n", r);
            return -1;
        }
        if (e->domain == 0 && e->bus == 0 && e->dev == 0 && e->func == 0) {
            g_table[0] = *e;
            g_table[0].index = 0;
            pcidev_fill_ids(path, &g_table[0]);
        } else {
            pcidev_fill_ids(path, e);
            ++slot;
        }
        if (slot >= PCIDEV_TABLE_SIZE || pcidev_next_control_device(path) != 0)
            break;
    }
    g_count = slot;
    pcidev_scan_done();
    return 0;
}

void pcidev_scan_done() {}

uint32_t pcidev_count()
{
    return g_count;
}

pcidev* pcidev_first()
{
    return &g_table[0];
}

pcidev* pcidev_next(const pcidev* entry)
{
    if (!entry)
        return nullptr;
    uint32_t i = entry->index;
    return i + 1 < g_count ? &g_table[i + 1] : nullptr;
}

pcidev* pcidev_find(uint16_t domain, uint8_t bus, uint8_t dev, uint8_t func)
{
    for (pcidev* e = pcidev_first(); e; e = pcidev_next(e))
        if (e->domain == domain && e->bus == bus && e->dev == dev && e->func == func)
            return e;
    return nullptr;
}

bool pcidev_is_vxm_device(const pcidev* entry)
{
    return config16(entry, 0x00) == ZMT_PCI_VENDOR_ID && entry->config[0x0E] == 0 &&
           config16(entry, 0x02) < 0x3000;
}

bool pcidev_memory_space_enabled(const pcidev* entry)
{
    return (entry->config[0x04] & 0x02) != 0;
}

void pcidev_fill_ids(const char*, pcidev* entry)
{
    entry->vendor_id = config16(entry, 0x00);
    entry->device_id = config16(entry, 0x02);
    entry->subsystem_vendor_id = config16(entry, 0x2C);
    entry->subsystem_id = config16(entry, 0x2E);
}

const char* pcidev_parse_address(const char* text, uint16_t* domain, uint8_t* bus, uint8_t* dev, uint8_t* func)
{
    static const char k_invalid[] = "Invalid PCI ID\n";
    size_t len = strnlen(text, PCIDEV_TEXT_LEN);
    if (len >= PCIDEV_TEXT_LEN)
        return "too long";
    unsigned colons = 0;
    for (size_t i = 0; i < len; ++i) {
        char c = text[i];
        if (c == ':')
            ++colons;
        else if (c != '.' && !is_hex_digit_lower(c))
            return k_invalid;
    }
    if (colons != 1 && colons != 2)
        return k_invalid;
    const char* p = text;
    *domain = 0;
    if (colons == 2) {
        const char* c = std::strchr(p, ':');
        *domain = static_cast<uint16_t>(std::strtoul(p, nullptr, 16));
        p = c + 1;
    }
    const char* c = std::strchr(p, ':');
    if (!c)
        return k_invalid;
    *bus = static_cast<uint8_t>(std::strtoul(p, nullptr, 16));
    p = c + 1;
    const char* d = std::strchr(p, '.');
    if (!d)
        return k_invalid;
    *dev = static_cast<uint8_t>(std::strtoul(p, nullptr, 16));
    *func = static_cast<uint8_t>(std::strtoul(d + 1, nullptr, 16));
    return nullptr;
}

int pcidev_read_entry(const char* path, pcidev* entry, uint32_t index, uint32_t mode)
{
    zmc_record* rec = uzmc_open_by_name(path);
    if (!rec)
        return ENODEV;
    entry->index = index;
    std::snprintf(entry->text, sizeof entry->text, "%s", path);
    zamtrel_ioctl_pci_id id{};
    if (uzmc_query_pci_id(rec->fd, &id) < 0) {
        int err = errno ? errno : EIO;
        uzmc_close(rec);
        return err;
    }
    entry->domain = 0;
    entry->bus = id.bus;
    entry->dev = id.device;
    entry->func = id.function;
    uint32_t limit = mode == PCIDEV_SCAN_FULL ? PCIDEV_CONFIG_BYTES : PCIDEV_BASIC_CONFIG_BYTES;
    int kept = 0;
    for (uint32_t off = 0; off < limit; off += 4) {
        uint32_t v = 0xFFFFFFFFu;
        int r = pcidev_config_read(rec, 0, entry->bus, entry->dev, entry->func, off, 1, PCIDEV_WIDTH_DWORD, &v);
        if (r != 0) {
            if (!kept)
                kept = r;
            v = 0xFFFFFFFFu;  // what a bus answers for a register it cannot reach
        }
        std::memcpy(&entry->config[off], &v, 4);
    }
    uzmc_close(rec);
    return kept;
}

int pcidev_next_control_device(char path[PCIDEV_TEXT_LEN])
{
    for (unsigned n = g_next_control_device; n <= k_control_device_max; ++n) {
        char p[PCIDEV_TEXT_LEN];
        std::snprintf(p, sizeof p, "%s%u", "/dev/zmc", n);
        struct stat st;
        if (::stat(shell_path(p).c_str(), &st) == 0) {
            std::memcpy(path, p, PCIDEV_TEXT_LEN);
            g_next_control_device = n + 1;
            return 0;
        }
    }
    g_next_control_device = k_control_device_max + 1;
    return -1;
}

int pcidev_first_control_device(char path[PCIDEV_TEXT_LEN])
{
    g_next_control_device = 0;
    return pcidev_next_control_device(path);
}

int pcidev_config_read(zmc_record* device, uint16_t domain, uint8_t bus, uint8_t dev, uint8_t func,
                       uint32_t offset, uint32_t status, uint32_t width, void* out)
{
    uint32_t n = width_bytes(width);
    if (!n)
        return EINVAL;
    std::memset(out, 0, n);
    zamtrel_ioctl_reg_access rec;
    std::memset(&rec, 0, sizeof rec);
    rec.domain = domain;
    rec.bus = bus;
    rec.device = dev;
    rec.function = func;
    rec.offset = offset;
    rec.width = width;
    rec.status = status;
    if (uzmc_ioctl(device->fd, ZAMTREL_IOCTL_PCI_CONFIG_READ, &rec) < 0)
        return errno ? errno : EIO;
    uint32_t v = static_cast<uint32_t>(rec.value);
    std::memcpy(out, &v, n);  // the low bytes of a little-endian value
    return 0;
}

int pcidev_config_write(zmc_record* device, uint16_t domain, uint8_t bus, uint8_t dev, uint8_t func,
                        uint32_t offset, uint32_t status, uint32_t width, const void* value)
{
    uint32_t n = width_bytes(width);
    if (!n)
        return EINVAL;
    zamtrel_ioctl_reg_access rec;
    std::memset(&rec, 0, sizeof rec);
    rec.domain = domain;
    rec.bus = bus;
    rec.device = dev;
    rec.function = func;
    rec.offset = offset;
    rec.width = width;
    rec.status = status;
    uint32_t v = 0;
    std::memcpy(&v, value, n);
    rec.value = v;
    if (uzmc_ioctl(device->fd, ZAMTREL_IOCTL_PCI_CONFIG_WRITE, &rec) < 0)
        return errno ? errno : EIO;
    return 0;
}

#define PCIDEV_ACCESSORS(bits, type, code)                                                                  \
    int pcidev_read_config##bits(const pcidev* entry, uint32_t offset, type* out)                           \
    {                                                                                                       \
        return with_entry_device(entry, [&](zmc_record* rec) {                                              \
            return pcidev_config_read(rec, entry->domain, entry->bus, entry->dev, entry->func, offset, 1,   \
                                      code, out);                                                           \
        });                                                                                                 \
    }                                                                                                       \
    int pcidev_write_config##bits(const pcidev* entry, uint32_t offset, type value)                         \
    {                                                                                                       \
        return with_entry_device(entry, [&](zmc_record* rec) {                                              \
            return pcidev_config_write(rec, entry->domain, entry->bus, entry->dev, entry->func, offset, 1,  \
                                       code, &value);                                                       \
        });                                                                                                 \
    }

PCIDEV_ACCESSORS(8, uint8_t, PCIDEV_WIDTH_BYTE)
PCIDEV_ACCESSORS(16, uint16_t, PCIDEV_WIDTH_WORD)
PCIDEV_ACCESSORS(32, uint32_t, PCIDEV_WIDTH_DWORD)
