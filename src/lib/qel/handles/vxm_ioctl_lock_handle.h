// The ioctl-lock handle (kind 13, "vxm_ioctl_lock"): takes, tests, releases
// or clears the driver's per-device ioctl lock for the calling process
// through a device handle it owns. Its one attribute, owner_pid, lives in
// the cache: 0 at creation, the caller's pid after an acquire, the holder's
// after a query that found the lock held. Not locked.
#ifndef QEL_HANDLES_VXM_IOCTL_LOCK_HANDLE_H
#define QEL_HANDLES_VXM_IOCTL_LOCK_HANDLE_H

#include "handle.h"

namespace qel {

class vxm_handle;

class vxm_ioctl_lock_handle final : public handle_base {
public:
    ~vxm_ioctl_lock_handle() override;
    // Creation succeeds whenever memory suffices; a path that does not open
    // leaves the handle without a device (its calls answer code 2).
    static qel_result create_by_name(const char* path, vxm_ioctl_lock_handle** out, error_record* err);

    qel_handle_kind kind() const override { return QEL_KIND_VXM_IOCTL_LOCK; }
    const char* type_name() const override { return "vxm_ioctl_lock"; }
    qel_result load_group(attribute_group, error_record*) override { return 0; }
    qel_result group_of(attribute_id id, attribute_group* group, error_record* err) override;

    qel_result acquire(bool* acquired, error_record* err);
    qel_result query(bool* locked, error_record* err);
    qel_result release(error_record* err);
    qel_result clear_lock(error_record* err);

private:
    vxm_ioctl_lock_handle() = default;
    // Opens the device, sends one lock command, closes it: 0 or -errno
    // (magnitude); -ENODEV when there is no device or it does not open.
    int send(int (*command)(vxm_handle*, uint32_t*), uint32_t* pid);
    qel_result internal_failure(int error_number, error_record* err) const;

    vxm_handle* device_ = nullptr;
};

vxm_ioctl_lock_handle* as_vxm_ioctl_lock_handle(void* handle);

}  // namespace qel

#endif
