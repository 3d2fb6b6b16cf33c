// The minimal device handle that the lifecycle's version check uses: it
// opens its control device by index (counted opens) and loads group 1, the
// driver's ioctl API version; every other group answers code 18. The device
// kind's full handle class takes its place behind device_seam.h.
#include "device_seam.h"

#include <cerrno>
#include <new>

#include "error_records.h"
#include "handles/handle.h"
#include "handles/zmc.h"
#include "qel_kinds.h"

namespace qel::api {
namespace {

constexpr attribute_id attr_ioctl_api_compatible = 118;
constexpr attribute_id attr_ioctl_api_version_major = 119;
constexpr attribute_id attr_ioctl_api_version_minor = 120;
constexpr attribute_group group_api_version = 1;

class probe_device_handle final : public access_handle {
public:
    explicit probe_device_handle(uint16_t index) : index_(index) {}
    ~probe_device_handle() override
    {
        if (record_ != nullptr)
            uzmc_close(record_);
    }

    qel_handle_kind kind() const override { return QEL_KIND_VXM; }
    const char* type_name() const override { return "vxm"; }

    qel_result open(error_record* err) override
    {
        if (opens_ == 0) {
            int e = 0;
            record_ = uzmc_open_by_index_err(index_, &e);
            if (record_ == nullptr)
                return qel_fill_error(e == EACCES ? QEL_ERR_PERMISSION_DENIED
                                                  : QEL_ERR_DEVICE_NOT_FOUND, 0, err);
        }
        ++opens_;
        return 0;
    }

    qel_result close(error_record*) override
    {
        if (opens_ > 0 && --opens_ == 0) {
            uzmc_close(record_);
            record_ = nullptr;
        }
        return 0;
    }

    bool is_open(error_record*) override { return opens_ > 0; }

    qel_result group_of(attribute_id id, attribute_group* group, error_record* err) override
    {
        return qel_vxm_attribute_group(id, group, err);
    }

    qel_result load_group(attribute_group group, error_record* err) override
    {
        if (group != group_api_version)
            return store_group_code(group, QEL_ERR_NOT_IMPLEMENTED, err);
        const qel_result r = open(err);
        if (r != 0)
            return r;
        uint32_t major = 0, minor = 0;
        bool compatible = false;
        const int rc = uzmc_get_api_version(record_->fd, &major, &minor, &compatible);
        const int e = errno;
        close(nullptr);
        if (rc < 0) {
            const qel_result mapped = qel_errno_to_result(e != 0 ? e : EIO, nullptr);
            return store_group_result(group, qel_result_code(mapped), qel_result_domain(mapped), err);
        }
        store_bool(attr_ioctl_api_compatible, compatible ? 1 : 0);
        store_u32(attr_ioctl_api_version_major, major);
        store_u32(attr_ioctl_api_version_minor, minor);
        return store_group_result(group, 0, 0, err);
    }

private:
    uint16_t index_;
    uint16_t opens_ = 0;
    zmc_record* record_ = nullptr;
};

}  // namespace

bool probe_control_devices(int* open_error)
{
    return uzmc_driver_present_err(open_error, nullptr);
}

qel_result device_create_by_index(uint32_t index, qel_handle* out, error_record* err)
{
    if (out != nullptr)
        *out = nullptr;
    if (!qel_vxm_build_tables())
        return qel_fill_error(QEL_ERR_OUT_OF_MEMORY, 0, err);
    if (index > max_control_device_index)
        return qel_fill_error(QEL_ERR_DEVICE_NOT_FOUND, 0, err);
    auto* h = new (std::nothrow) probe_device_handle(static_cast<uint16_t>(index));
    if (h == nullptr)
        return qel_fill_error(QEL_ERR_OUT_OF_MEMORY, 0, err);
    const qel_result r = h->open(err);
    if (r != 0) {
        delete h;
        return r;
    }
    h->close(nullptr);
    if (out != nullptr)
        *out = reinterpret_cast<qel_handle>(static_cast<handle_identity*>(h));
    else
        delete h;
    return 0;
}

}  // namespace qel::api
