// Library lifecycle: qel_init, qel_fini, qel_is_driver_loaded.
#include "lifecycle.h"

#include <vector>

#include "device_seam.h"
#include "engines.h"
#include "error_records.h"
#include "handles/handle.h"
#include "qel/qel.h"
#include "qel_kinds.h"

#ifndef ZMT_QEL_INTERNAL_ACCESS_VALUE
#error "the internal-access value is a build setting (ZMT_QEL_INTERNAL_ACCESS_VALUE)"
#endif

namespace qel::api {
namespace {

// The restricted-attribute key; compared, never printed or logged.
constexpr uint32_t internal_access_value = ZMT_QEL_INTERNAL_ACCESS_VALUE;

uint32_t client_access_value = 0;

std::vector<void (*)()>& fini_callbacks()
{
    static std::vector<void (*)()> list;
    return list;
}

// Step 4 of qel_init: the first device that can be created and opened
// decides; a device that reports no interface version passes.
qel_result check_first_device(error_record* err)
{
    for (uint32_t index = 0; index <= max_control_device_index; ++index) {
        qel_handle h = nullptr;
        if (device_create_by_index(index, &h, nullptr) != 0 || h == nullptr)
            continue;
        if (qel_open(h, nullptr) != 0) {
            qel_destroy(&h, nullptr);
            continue;
        }
        qel_result r = 0;
        if (qel_has_ioctl_api_compatible(h, nullptr) && !qel_ioctl_api_compatible(h, nullptr))
            r = qel_fill_error(QEL_ERR_API_VERSION_MISMATCH, 0, err);
        qel_close(h, nullptr);
        qel_destroy(&h, nullptr);
        return r;
    }
    return 0;
}

}  // namespace

bool internal_access_on()
{
    return client_access_value == internal_access_value;
}

}  // namespace qel::api

using namespace qel::api;

void qel_register_fini_callback(void (*callback)())
{
    if (callback != nullptr)
        fini_callbacks().push_back(callback);
}

void qel_run_fini_callbacks()
{
    auto& list = fini_callbacks();
    const size_t n = list.size();
    for (size_t i = 0; i < n; ++i)
        list[i]();
    list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(n));
}

extern "C" QEL_API qel_result qel_init(uint32_t access_value, error_record* err)
{
    zero_record(err);
    client_access_value = access_value;
    return guarded(err, qel_result{0}, [&]() -> qel_result {
        int open_error = 0;
        if (!probe_control_devices(&open_error)) {
            // Devices that exist but none of which opens report why.
            if (open_error != 0)
                return qel_errno_to_result(open_error, err);
            return qel_fill_error(QEL_ERR_DRIVER_NOT_LOADED, 0, err);
        }
        return check_first_device(err);
    });
}

extern "C" QEL_API void qel_fini(void)
{
    client_access_value = 0;
    guarded(nullptr, 0, [] {
        qel_run_cleanup_callbacks();
        qel_run_fini_callbacks();
        return 0;
    });
}

extern "C" QEL_API bool qel_is_driver_loaded(void)
{
    return guarded(nullptr, false, [] {
        int open_error = 0;
        return probe_control_devices(&open_error);
    });
}
