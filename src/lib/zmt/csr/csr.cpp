// Register access: primitives, context initialisation and release, the
// layout-aware register operations and the firmware-version gate.
#include "csr.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include <zamtrel/zmt_ioctl.h>

#include "handles/zmc.h"
#include "handles/zmc_cmd.h"
#include "pcidev.h"
#include "shell/shell.h"

#define CSR_ASSERT(cond)                                                                              \
    do {                                                                                              \
        if (!(cond)) {                                                                                \
            std::fprintf(stderr, "%s:%d: %s: Assertion `%s' failed.\n", __FILE__, __LINE__, __func__, \
                         #cond);                                                                      \
            std::abort();                                                                             \
        }                                                                                             \
    } while (0)

namespace {

constexpr uint32_t k_width_32 = 2;

int reg_command(uint32_t cmd, uint32_t offset, uint32_t width, uint32_t status, uint64_t* value, int fd)
{
    zamtrel_ioctl_reg_access rec;
    std::memset(&rec, 0, sizeof rec);
    rec.offset = offset;
    rec.width = width;
    rec.status = status;
    rec.value = *value;
    int rc = uzmc_ioctl(fd, cmd, &rec);
    if (rc < 0)
        return -1;
    *value = rec.value;
    return 0;
}

// The first failure since io_error was cleared is kept.
void note_error(csr_context* csr, int err)
{
    if (csr->io_error == 0)
        csr->io_error = err ? err : EIO;
}

int access_read(csr_context* csr, uint32_t reg, uint32_t* value)
{
    if (csr->map) {
        *value = csr_mmio_read32(csr->window + reg);
        return 0;
    }
    if (uzmc_csr_read32_err(static_cast<uint32_t>(csr->window + reg), csr->fd, value) != 0) {
        note_error(csr, errno);
        *value = 0;
        return -1;
    }
    return 0;
}

int access_write(csr_context* csr, uint32_t reg, uint32_t value)
{
    if (csr->map) {
        csr_mmio_write32_fd(value, csr->window + reg, csr->fd);
        return 0;
    }
    if (uzmc_csr_write32(value, static_cast<uint32_t>(csr->window + reg), csr->fd) != 0) {
        note_error(csr, errno);
        return -1;
    }
    return 0;
}

void set_driver_access(csr_context* csr, int fd)
{
    csr->fd = fd;
    csr->map_length = CSR_DRIVER_MAP_LENGTH;
    csr->map = nullptr;
    csr->bar = 0;
    csr->region_2000 = 0x2000;
    csr->region_4000 = 0x4000;
    csr->window = CSR_WINDOW_BASE;
    csr->paged = 0;
    csr->jtag_direct = 0;
    csr->io_error = 0;
}

void set_mapped_access(csr_context* csr, uint8_t* map, uint32_t length)
{
    csr->fd = 0;
    csr->map_length = length;
    csr->map = map;
    csr->bar = reinterpret_cast<uintptr_t>(map);
    csr->region_2000 = csr->bar + 0x2000;
    csr->region_4000 = csr->bar + 0x4000;
    csr->window = csr->bar + CSR_WINDOW_BASE;
    csr->paged = 0;
    csr->jtag_direct = 0;
    csr->io_error = 0;
}

// A BAR can be mapped only when its start and its end are file offsets of
// this process and its length is a mapping length (and, as every access
// is at window + register, it covers the register window).
bool bar_mappable(uint64_t start, uint64_t length)
{
    constexpr uint64_t off_max = static_cast<uint64_t>(std::numeric_limits<off_t>::max());
    if (start == 0 || length == 0 || length > std::numeric_limits<uint32_t>::max() ||
        length > std::numeric_limits<size_t>::max())
        return false;
    if (start > off_max || length - 1 > off_max - start)
        return false;
    return length >= CSR_WINDOW_BASE + 0x2000;
}

uint8_t* map_bar(int memfd, uint64_t start, uint64_t length)
{
    void* p = mmap(nullptr, static_cast<size_t>(length), PROT_READ | PROT_WRITE, MAP_SHARED, memfd,
                   static_cast<off_t>(start));
    return p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
}

int open_devmem()
{
    return ::open(shell_path("/dev/mem").c_str(), O_RDWR | O_DSYNC);
}

void probe_layout(csr_context* csr)
{
    csr->paged = csr_read_direct(csr, CSR_FW_VERSION) == CSR_PAGED_LAYOUT_MAGIC ? 1 : 0;
}

}  // namespace

uint32_t uzmc_csr_read32(uint32_t bar_offset, int fd)
{
    uint32_t v = 0;
    return uzmc_csr_read32_err(bar_offset, fd, &v) == 0 ? v : 0;
}

int uzmc_csr_read32_err(uint32_t bar_offset, int fd, uint32_t* value)
{
    uint64_t v = 0;
    if (reg_command(ZAMTREL_IOCTL_CSR_READ, bar_offset, k_width_32, 0, &v, fd) != 0) {
        *value = 0;
        return -1;
    }
    *value = static_cast<uint32_t>(v);
    return 0;
}

int uzmc_csr_write32(uint32_t value, uint32_t bar_offset, int fd)
{
    uint64_t v = value;
    return reg_command(ZAMTREL_IOCTL_CSR_WRITE, bar_offset, k_width_32, 0, &v, fd);
}

uint32_t csr_mmio_read32(uintptr_t address)
{
    return *reinterpret_cast<volatile uint32_t*>(address);
}

void csr_mmio_write32(uint32_t value, uintptr_t address)
{
    *reinterpret_cast<volatile uint32_t*>(address) = value;
}

void csr_mmio_write32_fd(uint32_t value, uintptr_t address, int)
{
    csr_mmio_write32(value, address);
}

uint64_t csr_mmio_read64(uintptr_t address)
{
    return *reinterpret_cast<volatile uint64_t*>(address);
}

void csr_mmio_write64(uint32_t low, uint32_t high, uintptr_t address)
{
    csr_mmio_write32(low, address);
    csr_mmio_write32(high, address + 4);
}

uint32_t uzmc_pci_config_read32(uint32_t config_offset, int fd)
{
    uint64_t v = 0;
    return reg_command(ZAMTREL_IOCTL_PCI_CONFIG_READ, config_offset, k_width_32, 1, &v, fd) == 0
               ? static_cast<uint32_t>(v)
               : 0;
}

int uzmc_pci_config_write32(uint32_t value, uint32_t config_offset, int fd)
{
    uint64_t v = value;
    return reg_command(ZAMTREL_IOCTL_PCI_CONFIG_WRITE, config_offset, k_width_32, 1, &v, fd);
}

uint32_t csr_read(csr_context* csr, uint32_t reg)
{
    uint32_t v = 0;
    (void)csr_read_checked(csr, reg, &v);
    return v;
}

int csr_read_checked(csr_context* csr, uint32_t reg, uint32_t* value)
{
    if (csr->paged) {
        if (access_write(csr, CSR_PAGE_SELECT, reg) != 0) {
            *value = 0;
            return -1;
        }
        return access_read(csr, CSR_PAGE_DATA, value);
    }
    return access_read(csr, reg, value);
}

uint32_t csr_read_direct(csr_context* csr, uint32_t reg)
{
    uint32_t v = 0;
    (void)access_read(csr, reg, &v);
    return v;
}

void csr_write(csr_context* csr, uint32_t reg, uint32_t value)
{
    (void)access_write(csr, reg, value);
}

int csr_init_by_device_helper(zmc_record* device, csr_context* csr, uint32_t owns)
{
    CSR_ASSERT(device != 0);
    CSR_ASSERT(csr != 0);
    csr->device = device;
    csr->owns_device = owns;
    if (!shell_devmem_access()) {
        set_driver_access(csr, device->fd);
        csr_write(csr, CSR_PAGE_SELECT, CSR_PAGE_SELECT);
    } else {
        zamtrel_ioctl_bar bar{};
        if (uzmc_query_bar(device->fd, &bar) < 0) {
            std::fprintf(stderr, "error: unable to read PCI info\n");
            return -1;
        }
        if (bar.start == 0 || bar.length == 0) {
            std::fprintf(stderr, "error: failed to retrieve PCI bar info.\n");
            return -1;
        }
        // A BAR this process cannot address is refused before anything is
        // opened or written.
        if (!bar_mappable(bar.start, bar.length)) {
            std::fprintf(stderr, "error: csr_init failed to map memory\n");
            errno = EOVERFLOW;
            return -1;
        }
        int memfd = open_devmem();
        if (memfd < 0) {
            std::fprintf(stderr, "error: failed to access /dev/mem. You must be root\n");
            return -1;
        }
        uint8_t* map = map_bar(memfd, bar.start, bar.length);
        ::close(memfd);
        if (!map) {
            std::fprintf(stderr, "error: csr_init failed to map memory\n");
            return -1;
        }
        set_mapped_access(csr, map, static_cast<uint32_t>(bar.length));
        csr_write(csr, CSR_PAGE_SELECT, CSR_PAGE_SELECT);
    }
    probe_layout(csr);
    return 0;
}

int csr_init_by_device(zmc_record* device, csr_context* csr)
{
    return csr_init_by_device_helper(device, csr, 0);
}

int csr_init_by_name(const char* dev_name, csr_context* csr)
{
    CSR_ASSERT(dev_name != 0);
    CSR_ASSERT(csr != 0);
    zmc_record* rec = uzmc_open_by_name(dev_name);
    if (!rec) {
        std::fprintf(stderr, "error: unable to open %s\n", dev_name);
        return -1;
    }
    return csr_init_by_device_helper(rec, csr, 1);
}

int csr_init_by_index(uint16_t index, csr_context* csr)
{
    CSR_ASSERT(csr != 0);
    zmc_record* rec = uzmc_open_by_index(index);
    if (!rec) {
        std::fprintf(stderr, "error: unable to open device %d\n", index);
        return -1;
    }
    return csr_init_by_device_helper(rec, csr, 1);
}

int csr_init_by_pcidev(const pcidev* entry, csr_context* csr)
{
    if (!entry || !csr) {
        errno = EINVAL;
        return -EINVAL;
    }
    // Only a function of the card family is ever written to.
    if (!pcidev_is_vxm_device(entry)) {
        std::fprintf(stderr, "error: %s is not a supported device\n", entry->text);
        errno = ENODEV;
        return -ENODEV;
    }
    if (!shell_devmem_access()) {
        char path[PCIDEV_TEXT_LEN + 1];
        if (entry->text[0] != '\0') {
            std::memcpy(path, entry->text, PCIDEV_TEXT_LEN);
            path[PCIDEV_TEXT_LEN] = '\0';
        } else {
            std::snprintf(path, sizeof path, "/dev/zmc%u", entry->index);
        }
        struct stat st;
        if (::stat(shell_path(path).c_str(), &st) != 0) {
            std::fprintf(stderr, "error: cannot stat %s.  Is vexmar-qel loaded?\n", path);
            return -1;
        }
        zmc_record* rec = uzmc_open_by_name(path);
        if (!rec) {
            std::fprintf(stderr, "unable to open device %s \n", path);
            return -1;
        }
        csr->device = rec;
        csr->owns_device = 1;
        set_driver_access(csr, rec->fd);
        csr_write(csr, CSR_PAGE_SELECT, CSR_PAGE_SELECT);
    } else {
        pcidev copy = *entry;
        if (std::memchr(copy.text, ':', PCIDEV_TEXT_LEN) == nullptr)
            std::snprintf(copy.text, sizeof copy.text, "%04x:%02x:%02x.%01x", copy.domain, copy.bus, copy.dev,
                          copy.func);
        uint64_t start = 0, length = 0;
        uint32_t flags = 0;
        int rc = pcidev_read_bar(&copy, 5, &start, &length, &flags);
        if (rc != 0) {
            errno = rc;
            std::perror("pcidev_read_bar");
            return -rc;
        }
        int memfd = open_devmem();
        if (memfd < 0)
            return -errno;
        if (start == 0 || !(flags & 1)) {
            rc = pcidev_read_bar(&copy, 0, &start, &length, &flags);
            if (rc != 0) {
                errno = rc;
                std::perror("pcidev_read_bar");
                ::close(memfd);
                return -rc;
            }
        }
        if (!bar_mappable(start, length)) {
            ::close(memfd);
            std::fprintf(stderr, "error: failed to mmap memory\n");
            errno = EOVERFLOW;
            return -EOVERFLOW;
        }
        uint8_t* map = map_bar(memfd, start, length);
        int err = errno;
        ::close(memfd);
        if (!map) {
            std::fprintf(stderr, "error: failed to mmap memory\n");
            errno = err;
            return -err;
        }
        set_mapped_access(csr, map, static_cast<uint32_t>(length));
        csr_write(csr, CSR_PAGE_SELECT, CSR_PAGE_SELECT);
    }
    probe_layout(csr);
    return 0;
}

void csr_fini(csr_context* csr)
{
    CSR_ASSERT(csr != 0);
    if (csr->map) {
        munmap(csr->map, csr->map_length);
        csr->map = nullptr;
    }
    if (csr->owns_device && csr->device && uzmc_driver_present()) {
        uzmc_close(csr->device);
        csr->device = nullptr;
        csr->owns_device = 0;
        csr->fd = 0;
    }
}

void csr_release_mapping(csr_context* csr)
{
    if (csr->map) {
        munmap(csr->map, csr->map_length);
        csr->map = nullptr;
        return;
    }
    csr_fini(csr);
}

int pcidev_read_bar(const pcidev* entry, int bar, uint64_t* start, uint64_t* length, uint32_t* flags)
{
    char text[PCIDEV_TEXT_LEN + 1];
    std::memcpy(text, entry->text, PCIDEV_TEXT_LEN);
    text[PCIDEV_TEXT_LEN] = '\0';
    std::string path = shell_path("/sys/bus/pci/devices") + "/" + text + "/resource";
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f)
        return errno;
    int rc = 0;
    for (int line = 0; line <= 5; ++line) {
        char buf[121];
        size_t n = 0;
        int c = 0;
        // A newline, the 120th character or the end of the file ends a line.
        while (n < 120 && (c = std::fgetc(f)) != EOF && c != '\n')
            buf[n++] = static_cast<char>(c);
        if (n == 120)
            while ((c = std::fgetc(f)) != EOF && c != '\n') {
            }
        buf[n] = '\0';
        if (n == 0 && c == EOF) {
            rc = EINVAL;  // fewer lines than the BAR index asks for
            break;
        }
        char* p = buf;
        char* end = nullptr;
        errno = 0;
        uint64_t s = std::strtoull(p, &end, 0);
        bool ok = end != p && errno == 0;
        p = end;
        uint64_t e = std::strtoull(p, &end, 0);
        ok = ok && end != p && errno == 0;
        p = end;
        uint64_t fl = std::strtoull(p, &end, 0);
        ok = ok && end != p && errno == 0;
        if (!ok) {
            rc = EINVAL;  // a line without its three numbers
            break;
        }
        *start = s;
        *length = (s == 0 && e == 0) ? 0 : e - s + 1;
        *flags = (fl & 0x200) ? 1 : 0;
        if (line == bar)
            break;
    }
    std::fclose(f);
    return rc;
}

int csr_check_firmware_version(const char* tool, csr_context* csr)
{
    uint32_t build = csr_read(csr, CSR_FW_BUILD);
    if (build == 105900)
        build = csr_read(csr, CSR_FW_BUILD_ALT) + 100000;
    else if (build == CSR_PAGED_LAYOUT_MAGIC)
        build = csr_read(csr, CSR_FW_BUILD_ALT);
    uint32_t version = csr_read(csr, CSR_FW_VERSION);
    int major = static_cast<int>((version >> 20) & 0x3FF);
    int minor = static_cast<int>((version >> 10) & 0x3FF);
    int micro = static_cast<int>(version & 0x3FF);
    if (build < CSR_MIN_FW_BUILD) {
        std::fprintf(stderr, "%s: Firmware version %u or greater is required. Current firmware version is %u.\n",
                     tool, CSR_MIN_FW_BUILD, build);
        return -1;
    }
    if (version < CSR_MIN_FW_VERSION) {
        std::fprintf(stderr,
                     "%s: Minimum firmware version supported is %d.%d.%d. Current firmware version is %d.%d.%d.\n",
                     tool, 7, 1, 13, major, minor, micro);
        return -1;
    }
    if (version >= CSR_MAX_FW_VERSION) {
        std::fprintf(stderr,
                     "%s: Unsupported firmware version %d.%d.%d detected, version must be less than %d.%d.%d.\n",
                     tool, major, minor, micro, 7, 2, 0);
        return -1;
    }
    return 0;
}

uint32_t csr_read_board_id(csr_context* csr)
{
    return csr_read(csr, CSR_BOARD_ID);
}

uint32_t csr_read_optrom_base(csr_context* csr)
{
    return csr_read(csr, CSR_OPTROM_BASE);
}

void csr_tool_busy_set(csr_context* csr)
{
    csr_write(csr, CSR_TOOL_BUSY, csr_read(csr, CSR_TOOL_BUSY) | 1u);
}

void csr_tool_busy_clear(csr_context* csr)
{
    csr_write(csr, CSR_TOOL_BUSY, csr_read(csr, CSR_TOOL_BUSY) & ~1u);
}
