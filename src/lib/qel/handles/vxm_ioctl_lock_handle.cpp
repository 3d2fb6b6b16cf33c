// The ioctl-lock handle.
#include "vxm_ioctl_lock_handle.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "error_records.h"
#include "qel_kinds.h"
#include "vxm_handle.h"
#include "zmc.h"
#include "zmc_cmd.h"

namespace qel {
namespace {

int magnitude(int e)
{
    return e < 0 ? -e : e;
}

// The four commands share one signature so that send() can run any of them; only the query uses
// the pid argument. They dereference connection() unchecked, so the device must already be open.
int do_acquire(vxm_handle* d, uint32_t*)
{
    return uzmc_ioctl_lock_acquire(d->connection()->fd, static_cast<uint32_t>(::getpid()));
}
int do_query(vxm_handle* d, uint32_t* pid)
{
    return uzmc_ioctl_lock_query(d->connection()->fd, pid);
}
int do_release(vxm_handle* d, uint32_t*)
{
    return uzmc_ioctl_lock_release(d->connection()->fd);
}
int do_clear(vxm_handle* d, uint32_t*)
{
    return uzmc_ioctl_lock_clear(d->connection()->fd);
}

}  // namespace

// The header only forward-declares vxm_handle, so the delete belongs here, where the type is
// complete. device_ is null when creation found no device.
vxm_ioctl_lock_handle::~vxm_ioctl_lock_handle()
{
    delete device_;
}

qel_result vxm_ioctl_lock_handle::create_by_name(const char* path, vxm_ioctl_lock_handle** out, error_record* err)
{
    *out = nullptr;
    auto* h = new (std::nothrow) vxm_ioctl_lock_handle();
    if (!h)
        return qel_fill_error(QEL_ERR_OUT_OF_MEMORY, 0, err);
    vxm_handle* d = nullptr;
    // A failure here is dropped on purpose of the contract: device_ stays null and send() later
    // answers -ENODEV.
    if (vxm_handle::create_by_name(&d, nullptr, path) == 0)
        h->device_ = d;
    // load_group() fetches nothing, so this store gives owner_pid its value before any lock call.
    h->store_u32(qel::attr::owner_pid, 0);
    *out = h;
    return 0;
}

qel_result vxm_ioctl_lock_handle::group_of(attribute_id id, attribute_group* group, error_record* err)
{
    return qel_vxm_ioctl_lock_attribute_group(id, group, err);
}

int vxm_ioctl_lock_handle::send(int (*command)(vxm_handle*, uint32_t*), uint32_t* pid)
{
    if (!device_ || device_->open(nullptr) != 0)
        return -ENODEV;
    // Cleared so that a value left by an earlier call is not taken for this command's error.
    errno = 0;
    int rc = command(device_, pid);
    // errno is captured before close(), which may change it. A failed command with errno EBUSY
    // (16) makes e 16 and the result -16; one that leaves errno 0 counts as EIO.
    int e = rc < 0 ? magnitude(errno ? errno : EIO) : 0;
    device_->close(nullptr);
    return -e;
}

qel_result vxm_ioctl_lock_handle::internal_failure(int error_number, error_record* err) const
{
    return qel_fill_errorf(QEL_ERR_INTERNAL, 0, err, device_ ? device_->device_path() : "",
                           std::strerror(error_number));
}

qel_result vxm_ioctl_lock_handle::acquire(bool* acquired, error_record* err)
{
    *acquired = false;
    int rc = send(do_acquire, nullptr);
    if (rc == -ENODEV)
        return qel_fill_error(QEL_ERR_DEVICE_NOT_FOUND, 0, err);
    if (rc == 0) {
        store_u32(qel::attr::owner_pid, static_cast<uint32_t>(::getpid()));
        *acquired = true;
        return 0;
    }
    // A lock already held is no error: the call returns 0 with *acquired false, so callers must
    // test the flag.
    if (rc == -EBUSY)
        return 0;
    return internal_failure(-rc, err);
}

qel_result vxm_ioctl_lock_handle::query(bool* locked, error_record* err)
{
    *locked = false;
    uint32_t pid = 0;
    int rc = send(do_query, &pid);
    if (rc == -ENODEV)
        return qel_fill_error(QEL_ERR_DEVICE_NOT_FOUND, 0, err);
    if (rc == 0)
        return 0;
    // For a query, EBUSY is the positive answer, and pid then goes into the cache. When the lock
    // is free, owner_pid keeps its earlier value.
    if (rc == -EBUSY) {
        store_u32(qel::attr::owner_pid, pid);
        *locked = true;
        return 0;
    }
    return internal_failure(-rc, err);
}

qel_result vxm_ioctl_lock_handle::release(error_record* err)
{
    int rc = send(do_release, nullptr);
    if (rc == -ENODEV)
        return qel_fill_error(QEL_ERR_DEVICE_NOT_FOUND, 0, err);
    if (rc == 0)
        return 0;
    // Only release gives EINVAL its own code; clear_lock() reports it as an internal failure.
    if (rc == -EINVAL)
        return qel_fill_error(QEL_ERR_ALREADY_IN_STATE, 0, err);
    return internal_failure(-rc, err);
}

qel_result vxm_ioctl_lock_handle::clear_lock(error_record* err)
{
    int rc = send(do_clear, nullptr);
    if (rc == -ENODEV)
        return qel_fill_error(QEL_ERR_DEVICE_NOT_FOUND, 0, err);
    return rc == 0 ? 0 : internal_failure(-rc, err);
}

vxm_ioctl_lock_handle* as_vxm_ioctl_lock_handle(void* handle)
{
    return dynamic_cast<vxm_ioctl_lock_handle*>(object_from_handle(handle));
}

}  // namespace qel
