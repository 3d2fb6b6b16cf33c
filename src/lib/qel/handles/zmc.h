// Control-device connection: open and close a control device "/dev/zmc<N>",
// channels on it, driver presence, recognition of a control device, the
// ioctl API version check, the version record the utilities print, and the
// result filter every command passes through.
//
// Plain routines: failure is a negative result or NULL with an errno value
// (in errno or an out-parameter), never an error record. No locks: a record
// and its channels belong to one owner, which serialises their use.
#ifndef QEL_HANDLES_ZMC_H
#define QEL_HANDLES_ZMC_H

#include <cstddef>
#include <cstdint>

#include <zamtrel/zmt_ioctl.h>

// One open control device.
struct zmc_record {
    int32_t busy;            // channels open on this record
    int32_t fd;
    uint32_t channel_count;  // read at open
};

// One channel opened on a record.
struct zmc_channel {
    zmc_record* record;
    uint32_t channel;
    zmt_channel_geometry geometry;  // copy of the geometry reply's block
    uint32_t completion[15];        // completion words of the last low-level request
};

// The version record of the utilities' version-mismatch report.
struct zmc_version_info {
    uint8_t numbers_valid;
    uint8_t compatible;
    uint8_t driver_record_read;
    uint32_t major, minor, micro, build;
    uint32_t api_major, api_minor;
    uint32_t reserved[2];
    char build_string[1024];
};

constexpr unsigned ZMC_INDEX_MAX = 254;  // indices 0 .. 254 are probed
constexpr size_t ZMC_PATH_LEN = 256;

// "/dev/zmc<index>" into buf (ZMC_PATH_LEN bytes).
void uzmc_device_path(unsigned index, char* buf, size_t size);

// Open by path or index: the record, or NULL with the error in *err (the
// open's errno, ENOMEM, or the channel-count command's errno).
zmc_record* uzmc_open_by_name_err(const char* path, int* err);
zmc_record* uzmc_open_by_name(const char* path);  // error in errno
zmc_record* uzmc_open_by_index_err(uint16_t index, int* err);
zmc_record* uzmc_open_by_index(uint16_t index);
// 0, or -1 with *err: EINVAL for NULL, EBUSY while channels are open
// (nothing changes), the close's errno (record kept).
int uzmc_close_err(zmc_record* record, int* err);
int uzmc_close(zmc_record* record);  // error in errno

// True when a control device of index 0 .. 254 opens.
bool uzmc_driver_present();
// As uzmc_driver_present; when none opens, *err is 0 if no driver serves
// any node (none exists, or each answers ENXIO or ENODEV: a node whose
// driver is gone), else the first other failure met while opening (for
// example EACCES). *first_index (when given) receives the first index
// that opened.
bool uzmc_driver_present_err(int* err, unsigned* first_index);

// Channels: NULL with errno (EINVAL, ENOMEM, the geometry command's error;
// the busy count is restored on failure). Close always answers 0.
zmc_channel* uzmc_channel_open(zmc_record* record, uint32_t channel);
int uzmc_channel_close(zmc_channel* channel);

// 0 when the path answers IDENTIFY with the expected kind (2 control
// device, 3 block-device node), 1 for another kind, 2 when it cannot be
// opened or identified or the expected kind is not 2 or 3 (errno EINVAL).
int uzmc_check_control_device(const char* path, uint32_t expected_kind);

// GET_API_VERSION (not through the result filter): on success the version
// and whether it is accepted (major 61, minor 3 or later); on failure 0, 0,
// false. Returns the command's result.
int uzmc_get_api_version(int fd, uint32_t* major, uint32_t* minor, bool* compatible);
bool uzmc_api_version_compatible(uint32_t major, uint32_t minor);

// Version record of a path or index: 0 compatible, 1 incompatible, 3 a
// command failed, 5 the path does not open. info may be NULL.
int uzmc_get_version_info(const char* path, zmc_version_info* info);
int uzmc_get_version_info_by_index(uint16_t index, zmc_version_info* info);

// The result filter: after ENOTTY sends IDENTIFY on the same descriptor and
// ignores its outcome; returns the command's result unchanged (errno keeps
// ENOTTY unless the identify itself fails).
int uzmc_ioctl_result(int fd, int result);

// Copies the text with its terminator: 0, or E2BIG and nothing copied when
// it does not fit in size bytes.
int uzmc_copy_bounded(char* destination, const char* source, size_t size);

// One command on a descriptor with errno cleared first, through the result
// filter; the common body of every command wrapper.
int uzmc_ioctl(int fd, uint32_t cmd, void* arg);

#endif
