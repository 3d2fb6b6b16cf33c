// The library calls the device walk makes.
//
// The device kind's creators (by name, by iteration), the adapter kind's
// creator and the VSU iteration are reached here; while the library offers
// only its minimal device handle (the control device's interface version),
// devices are made by index through it, adapters cannot be made (code 18)
// and no device has VSUs, so every other field reads as unavailable.
#include <cstdio>
#include <cstring>

#include "api/device_seam.h"
#include "inventory.h"

namespace zmt {
namespace {

// The index of "/dev/zmc<N>", or -1.
long control_index(const char* path)
{
    unsigned n = 0;
    char tail = 0;
    if (path == nullptr || std::sscanf(path, "/dev/zmc%u%c", &n, &tail) != 1 ||
        n > qel::api::max_control_device_index)
        return -1;
    return static_cast<long>(n);
}

qel_result create_by_name(const char* path, qel_handle* out, error_record* err)
{
    if (path == nullptr)
        return qel_set_error(QEL_ERR_INVALID_INPUT, err);
    const long index = control_index(path);
    if (index < 0)
        return qel_set_errorf(QEL_ERR_NOT_CONTROL_DEVICE, err, path);
    return qel::api::device_create_by_index(static_cast<uint32_t>(index), out, err);
}

// A handle remembers nothing of its index here, so the walk keeps it.
uint32_t next_index = 0;

bool iterate(qel_handle* cursor, bool destroy_previous, error_record* err)
{
    if (*cursor == nullptr)
        next_index = 0;
    else if (destroy_previous)
        qel_destroy(cursor, nullptr);
    *cursor = nullptr;
    while (next_index <= qel::api::max_control_device_index) {
        qel_handle h = nullptr;
        const uint32_t index = next_index++;
        if (qel::api::device_create_by_index(index, &h, nullptr) == 0 && h != nullptr) {
            *cursor = h;
            return true;
        }
    }
    if (err != nullptr)
        std::memset(err, 0, sizeof(*err));
    return false;
}

qel_result adapter_create(qel_handle, qel_handle* out, error_record* err)
{
    *out = nullptr;
    return qel_set_error(QEL_ERR_NOT_IMPLEMENTED, err);
}

qel_result adapter_open(qel_handle h, error_record* err) { return qel_open(h, err); }

bool vsu_iterate(qel_handle, qel_handle* cursor, bool, error_record*)
{
    *cursor = nullptr;
    return false;
}

const status_entry_points calls = {create_by_name, qel_open,     iterate,    qel_destroy,
                                   adapter_create, adapter_open, qel_destroy, vsu_iterate};

}  // namespace

const status_entry_points& library_entry_points() { return calls; }

}  // namespace zmt
