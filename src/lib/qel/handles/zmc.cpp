// Control-device connection.
#include "zmc.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "shell/shell.h"

namespace {

constexpr char kNoVersionInfo[] = "No version info provided";

}  // namespace

int uzmc_ioctl_result(int fd, int result)
{
    if (errno == ENOTTY) {
        zamtrel_ioctl_identify id{};
        (void)shell_dev_ioctl(fd, ZAMTREL_IOCTL_IDENTIFY, &id);
        // errno keeps ENOTTY unless the identify itself failed.
    }
    return result;
}

int uzmc_ioctl(int fd, uint32_t cmd, void* arg)
{
    errno = 0;
    int r = shell_dev_ioctl(fd, cmd, arg);
    return uzmc_ioctl_result(fd, r);
}

void uzmc_device_path(unsigned index, char* buf, size_t size)
{
    std::snprintf(buf, size, "%s%d", "/dev/zmc", static_cast<int>(index));
}

zmc_record* uzmc_open_by_name_err(const char* path, int* err)
{
    int e = 0;
    int fd = shell_dev_open(path);
    if (fd < 0) {
        e = errno;
        if (err != nullptr)
            *err = e;
        return nullptr;
    }
    zmc_record* rec = new (std::nothrow) zmc_record{};
    if (rec == nullptr) {
        shell_dev_close(fd);
        if (err != nullptr)
            *err = ENOMEM;
        return nullptr;
    }
    rec->busy = 0;
    rec->fd = fd;
    uint32_t count = 0;
    if (uzmc_ioctl(fd, ZAMTREL_IOCTL_GET_CHANNEL_COUNT, &count) < 0) {
        e = errno;
        delete rec;
        shell_dev_close(fd);
        if (err != nullptr)
            *err = e;
        return nullptr;
    }
    rec->channel_count = count;
    if (err != nullptr)
        *err = 0;
    return rec;
}

zmc_record* uzmc_open_by_name(const char* path)
{
    int e = 0;
    zmc_record* rec = uzmc_open_by_name_err(path, &e);
    if (rec == nullptr && e != 0)
        errno = e;
    return rec;
}

zmc_record* uzmc_open_by_index_err(uint16_t index, int* err)
{
    char path[ZMC_PATH_LEN];
    uzmc_device_path(index, path, sizeof(path));
    return uzmc_open_by_name_err(path, err);
}

zmc_record* uzmc_open_by_index(uint16_t index)
{
    int e = 0;
    zmc_record* rec = uzmc_open_by_index_err(index, &e);
    if (rec == nullptr && e != 0)
        errno = e;
    return rec;
}

int uzmc_close_err(zmc_record* record, int* err)
{
    if (record == nullptr) {
        if (err != nullptr)
            *err = EINVAL;
        return -1;
    }
    if (record->busy > 0) {
        if (err != nullptr)
            *err = EBUSY;
        return -1;
    }
    int r = shell_dev_close(record->fd);
    if (r != 0) {
        if (err != nullptr)
            *err = errno;
        return r;
    }
    delete record;
    return 0;
}

int uzmc_close(zmc_record* record)
{
    int e = 0;
    int r = uzmc_close_err(record, &e);
    if (r < 0)
        errno = e;
    return r;
}

bool uzmc_driver_present_err(int* err, unsigned* first_index)
{
    int first_failure = 0;
    for (unsigned i = 0; i <= ZMC_INDEX_MAX; ++i) {
        int e = 0;
        zmc_record* rec = uzmc_open_by_index_err(static_cast<uint16_t>(i), &e);
        if (rec != nullptr) {
            uzmc_close(rec);
            if (err != nullptr)
                *err = 0;
            if (first_index != nullptr)
                *first_index = i;
            return true;
        }
        // No node, or a node with no driver behind it (a socket left by a
        // host that is gone, an open refused with ENXIO or ENODEV, a driver
        // that does not answer within the transport's bound): all mean no
        // driver, not a device that refuses this process.
        if (e != ENOENT && e != ENXIO && e != ENODEV && e != ETIMEDOUT && first_failure == 0)
            first_failure = e;
    }
    if (err != nullptr)
        *err = first_failure;
    return false;
}

bool uzmc_driver_present() { return uzmc_driver_present_err(nullptr, nullptr); }

zmc_channel* uzmc_channel_open(zmc_record* record, uint32_t channel)
{
    if (record == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    zmc_channel* ch = new (std::nothrow) zmc_channel{};
    if (ch == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    ch->record = record;
    ch->channel = channel;
    record->busy++;
    zamtrel_ioctl_geometry geo{};
    geo.channel = channel;
    if (uzmc_ioctl(record->fd, ZAMTREL_IOCTL_QUERY_GEOMETRY, &geo) < 0) {
        int e = errno;
        record->busy--;
        delete ch;
        errno = e;
        return nullptr;
    }
    ch->geometry = geo.geometry;
    return ch;
}

int uzmc_channel_close(zmc_channel* channel)
{
    if (channel != nullptr) {
        if (channel->record != nullptr)
            channel->record->busy--;
        delete channel;
    }
    return 0;
}

int uzmc_check_control_device(const char* path, uint32_t expected_kind)
{
    int fd = shell_dev_open(path);
    if (fd < 0)
        return 2;
    int result;
    if (expected_kind != ZMT_IDENTIFY_CONTROL_DEVICE && expected_kind != ZMT_IDENTIFY_BLOCK_NODE) {
        result = 2;
        shell_dev_close(fd);
        errno = EINVAL;
        return result;
    }
    zamtrel_ioctl_identify id{};
    if (uzmc_ioctl(fd, ZAMTREL_IOCTL_IDENTIFY, &id) < 0)
        result = 2;
    else
        result = (id.kind == expected_kind) ? 0 : 1;
    int e = errno;
    shell_dev_close(fd);
    errno = e;
    return result;
}

bool uzmc_api_version_compatible(uint32_t major, uint32_t minor)
{
    return major == ZMT_IOCTL_API_MAJOR && minor >= ZMT_IOCTL_API_MINOR_MIN;
}

int uzmc_get_api_version(int fd, uint32_t* major, uint32_t* minor, bool* compatible)
{
    zamtrel_ioctl_api_version v{};
    errno = 0;
    int r = shell_dev_ioctl(fd, ZAMTREL_IOCTL_GET_API_VERSION, &v);
    if (r < 0) {
        v.major = 0;
        v.minor = 0;
    }
    if (major != nullptr)
        *major = v.major;
    if (minor != nullptr)
        *minor = v.minor;
    if (compatible != nullptr)
        *compatible = r >= 0 && uzmc_api_version_compatible(v.major, v.minor);
    return r;
}

int uzmc_get_version_info(const char* path, zmc_version_info* info)
{
    if (info != nullptr) {
        std::memset(info, 0, sizeof(*info));
        std::strncpy(info->build_string, kNoVersionInfo, sizeof(info->build_string) - 1);
    }
    int fd = shell_dev_open(path);
    if (fd < 0)
        return 5;
    int result;
    uint32_t major = 0, minor = 0;
    bool compatible = false;
    if (uzmc_get_api_version(fd, &major, &minor, &compatible) < 0) {
        result = 3;
    } else {
        result = compatible ? 0 : 1;
        if (info != nullptr) {
            info->compatible = compatible ? 1 : 0;
            info->api_major = major;
            info->api_minor = minor;
        }
    }
    if (info != nullptr) {
        zamtrel_ioctl_driver_version* dv = new (std::nothrow) zamtrel_ioctl_driver_version{};
        if (dv != nullptr && uzmc_ioctl(fd, ZAMTREL_IOCTL_GET_DRIVER_VERSION, dv) >= 0) {
            // The reply's text is terminated here whatever the driver sent.
            dv->build_string[sizeof(dv->build_string) - 1] = '\0';
            std::memcpy(info->build_string, dv->build_string, sizeof(info->build_string));
            info->major = dv->major;
            info->minor = dv->minor;
            info->micro = dv->micro;
            info->build = dv->build;
            info->api_major = dv->api_major;
            info->api_minor = dv->api_minor;
            info->reserved[0] = dv->reserved[0];
            info->reserved[1] = dv->reserved[1];
            info->numbers_valid = 1;
            info->driver_record_read = 1;
        } else {
            zamtrel_ioctl_build_string bs{};
            if (uzmc_ioctl(fd, ZAMTREL_IOCTL_GET_BUILD_STRING, &bs) >= 0) {
                bs.text[sizeof(bs.text) - 1] = '\0';
                std::memcpy(info->build_string, bs.text, sizeof(info->build_string));
            } else {
                result = 3;
            }
        }
        delete dv;
    }
    shell_dev_close(fd);
    return result;
}

int uzmc_get_version_info_by_index(uint16_t index, zmc_version_info* info)
{
    char path[ZMC_PATH_LEN];
    uzmc_device_path(index, path, sizeof(path));
    return uzmc_get_version_info(path, info);
}

int uzmc_copy_bounded(char* destination, const char* source, size_t size)
{
    size_t n = std::strlen(source);
    if (n + 1 > size)
        return E2BIG;
    std::memcpy(destination, source, n + 1);
    return 0;
}
