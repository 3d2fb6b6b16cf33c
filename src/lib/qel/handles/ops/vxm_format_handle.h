// The low-level format operation (kind 12, "vxm_format"): the plan of a
// format of a detached device (sector size, size in bytes or as a share of
// the default size, size mode, erase-block index type, features), its
// derived figures (size limits, sector-size rules, resulting reserve), the
// plan check, and the run: the driver's format command followed until the
// driver's format thread ends.
//
// The handle works on a privileged copy of the caller's device handle, so
// the restricted device figures the check needs are served to it.
#ifndef QEL_HANDLES_OPS_VXM_FORMAT_HANDLE_H
#define QEL_HANDLES_OPS_VXM_FORMAT_HANDLE_H

#include <zamtrel/zmt_ioctl_records.h>

#include "handles/ops/operation_handle.h"

namespace qel {

class vxm_handle;

class vxm_format_handle final : public operation_handle {
public:
    ~vxm_format_handle() override;
    // Copies the device handle (its copy's failure is the answer, 1, 2 or 3).
    static qel_result create(qel_handle* out, error_record* err, vxm_handle* device);

    qel_handle_kind kind() const override { return QEL_KIND_VXM_FORMAT; }
    const char* type_name() const override { return "vxm_format"; }
    qel_result load_group(attribute_group group, error_record* err) override;
    qel_result group_of(attribute_id id, attribute_group* group, error_record* err) override;
    qel_result set_bool_attr(attribute_id id, uint8_t value, error_record* err) override;
    qel_result set_u32_attr(attribute_id id, uint32_t value, error_record* err) override;
    qel_result set_u64_attr(attribute_id id, uint64_t value, error_record* err) override;

    // The plan check; 0 at once while the plan stays validated.
    qel_result validate(error_record* err);
    // The driver's format request of the current plan (the UUID left zero).
    qel_result build_request(zamtrel_ioctl_format* rec, error_record* err);

protected:
    qel_result prepare(error_record* err) override;
    qel_result run(error_record* err) override;
    qel_result finish(error_record* err) override;
    uint8_t progress_percent() override { return progress_; }

private:
    explicit vxm_format_handle(vxm_handle* device);
    void drop_group(attribute_group group);
    // Drops the group that follows the other size form.
    void drop_derived_size();
    qel_result load_defaults(attribute_group group, error_record* err);
    qel_result load_reserve(error_record* err);
    qel_result load_multiplier(error_record* err);

    vxm_handle* device_;
    bool size_from_percent_ = true;
    bool validated_ = false;
    uint8_t progress_ = 0;
};

vxm_format_handle* as_vxm_format_handle(void* handle);

// The errno of a refused format: EAGAIN 31, EBUSY 24, else the library's
// errno mapping.
qel_result format_errno_to_result(int error_number, error_record* err);

}  // namespace qel

#endif
