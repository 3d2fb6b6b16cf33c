// The detach operation.
#include "handles/ops/vxm_detach_handle.h"

#include <unistd.h>

#include <cerrno>
#include <new>

#include "error_records.h"
#include "handles/ops/vxm_attach_handle.h"
#include "handles/vxm_handle.h"
#include "handles/zmc.h"
#include "handles/zmc_cmd.h"
#include "qel_kinds.h"

namespace qel {
namespace {

constexpr attribute_id k_immediate_detach = 127;

int magnitude(int e)
{
    return e < 0 ? -e : e;
}

}  // namespace

vxm_detach_handle::vxm_detach_handle(vxm_handle* device) : device_(device)
{
    store_bool(attr::force_126, 0);
    store_bool(k_immediate_detach, 0);
}

vxm_detach_handle::~vxm_detach_handle()
{
    wind_down();
    delete status_device_;
}

qel_result vxm_detach_handle::create(qel_handle* out, error_record* err, vxm_handle* device)
{
    auto* h = new (std::nothrow) vxm_detach_handle(device);
    *out = h ? reinterpret_cast<qel_handle>(static_cast<handle_identity*>(h)) : nullptr;
    return h ? 0 : qel_fill_error(QEL_ERR_OUT_OF_MEMORY, 0, err);
}

qel_result vxm_detach_handle::load_group(attribute_group group, error_record*)
{
    if (group == 1)
        mark_group_loaded(1, true);
    return 0;
}

qel_result vxm_detach_handle::group_of(attribute_id id, attribute_group* group, error_record* err)
{
    return qel_vxm_detach_attribute_group(id, group, err);
}

qel_result vxm_detach_handle::set_bool_attr(attribute_id id, uint8_t value, error_record* err)
{
    if (id == attr::force_126) {
        store_bool(id, value);
        return 0;
    }
    if (id == k_immediate_detach)
        return qel_fill_errorf(QEL_ERR_FEATURE_NOT_IN_HARDWARE, 0, err, "immediate detach");
    return qel_fill_errorf(QEL_ERR_ATTRIBUTE_NOT_SETTABLE, 0, err, static_cast<unsigned>(id), "vxm_detach");
}

qel_result vxm_detach_handle::prepare(error_record* err)
{
    if (device_ == nullptr)
        return qel_fill_error(QEL_ERR_INVALID_HANDLE, 0, err);
    if (device_->require_state(0, nullptr) == 0)
        return qel_fill_error(QEL_ERR_ALREADY_IN_STATE, 0, err);
    return device_->acquire_channel(err);
}

qel_result vxm_detach_handle::pre_run(error_record* err)
{
    busy_retries_ = 0;
    const int fd = device_->channel()->record->fd;
    for (;;) {
        uint8_t ready = 0;
        const int r = uzmc_query_attach_state(fd, &ready);
        const int e = r < 0 ? magnitude(errno) : 0;
        if (r >= 0 && ready != 0) {
            *err = error_record{};
            return 0;
        }
        // Any other failure than EBUSY ends the wait at once.
        if ((r < 0 && e != EBUSY) || busy_retries_ >= max_busy_retries) {
            if (r < 0)
                return qel_errno_to_result(e, err);
            return qel_fill_error(QEL_ERR_DEVICE_BUSY, 0, err);
        }
        ++busy_retries_;
        ::usleep(retry_interval_us);
    }
}

qel_result vxm_detach_handle::run(error_record* err)
{
    *err = error_record{};
    const int fd = device_->channel()->record->fd;
    for (;;) {
        if (uzmc_detach(fd) >= 0)
            return 0;
        const int e = magnitude(errno);
        if (e != EBUSY || busy_retries_ >= max_busy_retries)
            return qel_errno_to_result(e, err);
        ++busy_retries_;
        ::usleep(retry_interval_us);
    }
}

qel_result vxm_detach_handle::finish(error_record* err)
{
    return finish_with_status_device(device_, &status_device_, err);
}

uint8_t vxm_detach_handle::progress_percent()
{
    uint32_t state = 0;
    int32_t progress = 0;
    if (!read_status_device_state(device_, &status_device_, &state, &progress))
        return 0;
    if (progress < 0)
        return 0;
    return static_cast<uint8_t>(progress > 99 ? 99 : progress);
}

vxm_detach_handle* as_vxm_detach_handle(void* handle)
{
    return dynamic_cast<vxm_detach_handle*>(object_from_handle(handle));
}

}  // namespace qel
