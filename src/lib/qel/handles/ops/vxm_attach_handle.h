// The attach operation (kind 10, "vxm_attach"): asks the driver to attach a
// detached device and, by default, expose it. Progress follows the driver's
// client state, read over a connection of its own so that it never shares
// the connection the blocked attach command uses.
#ifndef QEL_HANDLES_OPS_VXM_ATTACH_HANDLE_H
#define QEL_HANDLES_OPS_VXM_ATTACH_HANDLE_H

#include "handles/ops/operation_handle.h"

namespace qel {

class vxm_handle;

class vxm_attach_handle final : public operation_handle {
public:
    // The device handle stays the caller's; it must outlive the operation.
    explicit vxm_attach_handle(vxm_handle* device);
    ~vxm_attach_handle() override;
    static qel_result create(qel_handle* out, error_record* err, vxm_handle* device);

    qel_handle_kind kind() const override { return QEL_KIND_VXM_ATTACH; }
    const char* type_name() const override { return "vxm_attach"; }
    qel_result load_group(attribute_group, error_record*) override { return 0; }
    qel_result group_of(attribute_id id, attribute_group* group, error_record* err) override;
    qel_result set_bool_attr(attribute_id id, uint8_t value, error_record* err) override;
    qel_result set_u64_attr(attribute_id id, uint64_t value, error_record* err) override;

    // The attach command's flags from the attributes.
    uint32_t request_flags() const;
    // The percentage of a driver client state and progress word.
    static uint8_t progress_of(uint32_t client_state, int32_t progress, bool finished);

protected:
    qel_result prepare(error_record* err) override;
    qel_result run(error_record* err) override;
    qel_result finish(error_record* err) override;
    uint8_t progress_percent() override;

private:
    vxm_handle* device_;
    vxm_handle* status_device_ = nullptr;
};

vxm_attach_handle* as_vxm_attach_handle(void* handle);

// The errno of a refused attach as a result: ENOENT 47, EAGAIN 48, else the
// library's errno mapping.
qel_result attach_errno_to_result(int error_number, error_record* err);

// The status connection both attach and detach read their progress over:
// made on the first call from a privileged copy of device, with a channel
// reference. The driver's device state of channel 0, or false.
bool read_status_device_state(vxm_handle* device, vxm_handle** status_device, uint32_t* client_state,
                              int32_t* progress);
// Releases device's channel reference and the status connection; the
// first failure of the three steps goes into err and is returned.
qel_result finish_with_status_device(vxm_handle* device, vxm_handle** status_device, error_record* err);

}  // namespace qel

#endif
