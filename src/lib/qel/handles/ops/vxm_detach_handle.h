// The detach operation (kind 11, "vxm_detach"): waits, in the caller's
// thread, until nothing holds the device's block node open, then asks the
// driver to detach it in the worker. EBUSY answers are retried 200 ms apart,
// at most ten times over the wait and the detach together.
#ifndef QEL_HANDLES_OPS_VXM_DETACH_HANDLE_H
#define QEL_HANDLES_OPS_VXM_DETACH_HANDLE_H

#include "handles/ops/operation_handle.h"

namespace qel {

class vxm_handle;

class vxm_detach_handle final : public operation_handle {
public:
    // The device handle stays the caller's; it must outlive the operation.
    explicit vxm_detach_handle(vxm_handle* device);
    ~vxm_detach_handle() override;
    static qel_result create(qel_handle* out, error_record* err, vxm_handle* device);

    qel_handle_kind kind() const override { return QEL_KIND_VXM_DETACH; }
    const char* type_name() const override { return "vxm_detach"; }
    qel_result load_group(attribute_group group, error_record* err) override;
    qel_result group_of(attribute_id id, attribute_group* group, error_record* err) override;
    qel_result set_bool_attr(attribute_id id, uint8_t value, error_record* err) override;

    static constexpr uint32_t max_busy_retries = 10;
    static constexpr unsigned retry_interval_us = 200000;

protected:
    qel_result prepare(error_record* err) override;
    qel_result pre_run(error_record* err) override;
    qel_result run(error_record* err) override;
    qel_result finish(error_record* err) override;
    uint8_t progress_percent() override;

private:
    vxm_handle* device_;
    vxm_handle* status_device_ = nullptr;
    uint32_t busy_retries_ = 0;
};

vxm_detach_handle* as_vxm_detach_handle(void* handle);

}  // namespace qel

#endif
