// The utilities' reports when they do not match the running driver.
#include <cstdio>
#include <cstring>

#include "console.h"
#include "zmc_cmd.h"

namespace {

constexpr size_t kDriverVersionLen = 255;

}  // namespace

int util_find_driver_version(char* buffer, size_t size)
{
    if (!uzmc_driver_present())
        return 14;
    for (unsigned i = 0; i <= ZMC_INDEX_MAX; ++i) {
        zmc_record* rec = uzmc_open_by_index(static_cast<uint16_t>(i));
        if (rec == nullptr)
            continue;
        int r = uzmc_get_build_string(rec->fd, buffer, size);
        uzmc_close(rec);
        if (r == 0)
            return 0;
    }
    return 14;
}

void util_print_driver_mismatch(const char* tool)
{
    std::fprintf(stderr, "Error: This version of %s is not compatible with the running driver.\n", tool);
    std::fprintf(stderr, "Please install a %s that matches the driver's version.\n", tool);
    std::fprintf(stderr, "%s version: %s.%s.%s\n", tool, QEL_VERSION_MAJOR_TEXT, QEL_VERSION_MINOR_TEXT,
                 QEL_VERSION_MICRO_TEXT);
    char version[kDriverVersionLen];
    if (util_find_driver_version(version, sizeof(version)) != 0) {
        std::fprintf(stderr, "QEL driver version: %s\n", "Version is not available");
        return;
    }
    // major.minor.micro: the text is cut at its third dot.
    char* p = version;
    for (int dots = 0; (p = std::strchr(p, '.')) != nullptr; ++p) {
        if (++dots == 3) {
            *p = '\0';
            break;
        }
    }
    std::fprintf(stderr, "QEL driver version: %s\n", version);
}

int util_check_driver_version(const char* path, const char* tool, zmc_version_info* record)
{
    zmc_version_info local;
    zmc_version_info* info = record != nullptr ? record : &local;
    int r = uzmc_get_version_info(path, info);
    if (r == 0 || r == 5)
        return r;
    if (r == 1 || r == 2) {
        std::fprintf(stderr, "Error: API version mismatch between %s and the Zamtrel driver.\n", tool);
        std::fprintf(stderr, "\t%s: expected v%d.%d, found v%d.%d\n", tool, static_cast<int>(ZMT_IOCTL_API_MAJOR),
                     static_cast<int>(ZMT_IOCTL_API_MINOR_MIN), static_cast<int>(info->api_major),
                     static_cast<int>(info->api_minor));
        if (info->numbers_valid)
            std::fprintf(stderr, "\t    Driver: expected v%s.%s.%s, found v%d.%d.%d\n", QEL_VERSION_MAJOR_TEXT,
                         QEL_VERSION_MINOR_TEXT, QEL_VERSION_MICRO_TEXT, static_cast<int>(info->major),
                         static_cast<int>(info->minor), static_cast<int>(info->micro));
        else
            std::fprintf(stderr, "\t    Driver: expected v%s.%s.%s, found v%s\n", QEL_VERSION_MAJOR_TEXT,
                         QEL_VERSION_MINOR_TEXT, QEL_VERSION_MICRO_TEXT, info->build_string);
        return -1;
    }
    if (!info->driver_record_read)
        std::fprintf(stderr, "Error: Could not retrieve driver version information.\n");
    else
        std::fprintf(stderr, "Unexpected error while attempting to get driver version information (%d).\n", r);
    return -1;
}

int util_check_driver_version_by_index(uint16_t index, const char* tool, zmc_version_info* record)
{
    char path[256];
    std::snprintf(path, sizeof(path), "%s%d", "/dev/zmc", static_cast<int>(index));
    return util_check_driver_version(path, tool, record);
}
