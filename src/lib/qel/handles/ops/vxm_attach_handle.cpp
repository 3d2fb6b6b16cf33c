// The attach operation.
#include "handles/ops/vxm_attach_handle.h"

#include <cerrno>
#include <cstring>
#include <new>

#include "error_records.h"
#include "handles/vsu_handle.h"
#include "handles/vxm_handle.h"
#include "handles/zmc.h"
#include "handles/zmc_cmd.h"
#include "handles/zmc_cmd_ops.h"
#include "qel_kinds.h"

namespace qel {
namespace {

constexpr attribute_id k_start_groomer = 122;
constexpr attribute_id k_read_only = 123;

constexpr uint32_t k_flag_expose = 1;
constexpr uint32_t k_flag_rescan = 4;
constexpr uint32_t k_flag_clean_only = 8;
constexpr uint32_t k_flag_no_groomer = 32;
constexpr uint32_t k_flag_read_only = 64;

// Driver client states the progress follows.
constexpr uint32_t k_client_attaching = 2;
constexpr uint32_t k_client_scanning_metadata = 4;
constexpr uint32_t k_client_scanning_data = 5;

}  // namespace

vxm_attach_handle::vxm_attach_handle(vxm_handle* device) : device_(device)
{
    store_bool(attr::auto_online_all_vsu, 1);
    store_bool(k_start_groomer, 1);
    store_bool(k_read_only, 0);
    store_u64(attr::scan_mode, 0);
    mark_group_loaded(1, true);
}

vxm_attach_handle::~vxm_attach_handle()
{
    wind_down();
    delete status_device_;
}

qel_result vxm_attach_handle::create(qel_handle* out, error_record* err, vxm_handle* device)
{
    auto* h = new (std::nothrow) vxm_attach_handle(device);
    *out = h ? reinterpret_cast<qel_handle>(static_cast<handle_identity*>(h)) : nullptr;
    return h ? 0 : qel_fill_error(QEL_ERR_OUT_OF_MEMORY, 0, err);
}

qel_result vxm_attach_handle::group_of(attribute_id id, attribute_group* group, error_record* err)
{
    return qel_vxm_attach_attribute_group(id, group, err);
}

qel_result vxm_attach_handle::set_bool_attr(attribute_id id, uint8_t value, error_record* err)
{
    if (id != attr::auto_online_all_vsu && id != k_start_groomer && id != k_read_only)
        return qel_fill_errorf(QEL_ERR_ATTRIBUTE_NOT_SETTABLE, 0, err, static_cast<unsigned>(id), "vxm_attach");
    store_bool(id, value);
    return 0;
}

qel_result vxm_attach_handle::set_u64_attr(attribute_id id, uint64_t value, error_record* err)
{
    if (id != attr::scan_mode)
        return qel_fill_errorf(QEL_ERR_ATTRIBUTE_NOT_SETTABLE, 0, err, static_cast<unsigned>(id), "vxm_attach");
    store_u64(id, value);
    return 0;
}

uint32_t vxm_attach_handle::request_flags() const
{
    uint32_t flags = 0;
    uint8_t b = 0;
    if (get_bool(attr::auto_online_all_vsu, &b) && b != 0)
        flags |= k_flag_expose;
    if (get_bool(k_start_groomer, &b) && b == 0)
        flags |= k_flag_no_groomer;
    if (get_bool(k_read_only, &b) && b != 0)
        flags |= k_flag_read_only;
    uint64_t mode = 0;
    if (get_u64(attr::scan_mode, &mode)) {
        if (mode == 1)
            flags |= k_flag_clean_only;
        else if (mode == 2)
            flags |= k_flag_rescan;
    }
    return flags;
}

uint8_t vxm_attach_handle::progress_of(uint32_t client_state, int32_t progress, bool finished)
{
    long double value;
    switch (client_state) {
    case k_client_attaching:
        value = static_cast<long double>(progress) * 0.1f;
        break;
    case k_client_scanning_metadata:
        value = 10.0L + static_cast<long double>(progress) * 0.1f;
        break;
    case k_client_scanning_data:
        value = 20.0L + static_cast<long double>(progress) * 0.8f;
        break;
    default:
        return finished ? 100 : 0;
    }
    return static_cast<uint8_t>(static_cast<int16_t>(value));
}

qel_result vxm_attach_handle::prepare(error_record* err)
{
    if (device_ == nullptr)
        return qel_fill_error(QEL_ERR_INVALID_HANDLE, 0, err);
    if (device_->require_state(2, nullptr) == 0)
        return qel_fill_error(QEL_ERR_ALREADY_IN_STATE, 0, err);
    if (device_->require_state(6, nullptr) == 0 || device_->require_state(5, nullptr) == 0)
        return qel_fill_error(QEL_ERR_INVALID_STATE, 0, err);
    return device_->acquire_channel(err);
}

qel_result vxm_attach_handle::run(error_record* err)
{
    const uint32_t flags = request_flags();
    bool present = true;
    if (uzmc_query_leb_map_present(device_->channel(), &present) >= 0 && !present)
        return qel_fill_error(QEL_ERR_NO_PERSISTENT_LEB_MAP, 0, err);
    uzmc_set_progress_label("Attaching");
    if (uzmc_attach(device_->channel()->record->fd, flags) < 0)
        return attach_errno_to_result(errno, err);
    // Bringing the VSUs online: each one's device node is waited for. What
    // this step finds is not reported.
    uint8_t online = 0;
    if (get_bool(attr::auto_online_all_vsu, &online) && online != 0) {
        vsu_handle* vsu = nullptr;
        while (vsu_handle::iterate(&vsu, device_, true, nullptr))
            vsu->wait_for_device_node();
        delete vsu;
    }
    return 0;
}

qel_result vxm_attach_handle::finish(error_record* err)
{
    return finish_with_status_device(device_, &status_device_, err);
}

uint8_t vxm_attach_handle::progress_percent()
{
    uint32_t state = 0;
    int32_t progress = 0;
    if (!read_status_device_state(device_, &status_device_, &state, &progress))
        return 0;
    return progress_of(state, progress, finished_flag());
}

vxm_attach_handle* as_vxm_attach_handle(void* handle)
{
    return dynamic_cast<vxm_attach_handle*>(object_from_handle(handle));
}

qel_result attach_errno_to_result(int error_number, error_record* err)
{
    const int e = error_number < 0 ? -error_number : error_number;
    if (e == ENOENT)
        return qel_fill_error(QEL_ERR_UNSUPPORTED_DATA_FORMAT, 0, err);
    if (e == EAGAIN)
        return qel_fill_error(QEL_ERR_CLEAN_ATTACH_NEEDS_SCAN, 0, err);
    return qel_errno_to_result(e, err);
}

bool read_status_device_state(vxm_handle* device, vxm_handle** status_device, uint32_t* client_state,
                              int32_t* progress)
{
    if (device == nullptr)
        return false;
    if (*status_device == nullptr) {
        vxm_handle* copy = nullptr;
        if (vxm_handle::create_by_copy(&copy, nullptr, device) != 0 || copy == nullptr)
            return false;
        copy->set_privileged(true);
        *status_device = copy;
        if (copy->acquire_channel(nullptr) != 0)
            return false;
    }
    vxm_handle* s = *status_device;
    if (s->connection() == nullptr || !s->is_open(nullptr))
        return false;
    zamtrel_ioctl_device_state rec;
    if (uzmc_query_device_state(s->connection()->fd, 0, &rec) < 0)
        return false;
    *client_state = rec.client_state;
    *progress = rec.progress;
    return true;
}

qel_result finish_with_status_device(vxm_handle* device, vxm_handle** status_device, error_record* err)
{
    error_record steps[3];
    std::memset(steps, 0, sizeof steps);
    if (device != nullptr)
        device->release_channel(&steps[0]);
    if (*status_device != nullptr) {
        (*status_device)->release_channel(&steps[1]);
        delete *status_device;
        *status_device = nullptr;
    }
    for (const error_record& e : steps) {
        if (e.code != 0 || e.domain != 0) {
            qel_copy_error(err, &e);
            return qel_make_result(e.code, e.domain);
        }
    }
    return 0;
}

}  // namespace qel
