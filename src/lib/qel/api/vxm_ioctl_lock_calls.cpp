// The ioctl-lock kind's calls.
#include "engines.h"
#include "error_records.h"
#include "handles/vxm_ioctl_lock_handle.h"
#include "qel/qel.h"
#include "qel_kinds.h"

using namespace qel;
using namespace qel::api;

namespace {

// Builds the tables, finds the lock handle and runs `call` on it; code 1
// for a handle of another kind.
template <class F>
qel_result lock_call(qel_handle handle, error_record* err, F&& call)
{
    zero_record(err);
    return guarded_result(err, [&]() -> qel_result {
        if (!qel_vxm_ioctl_lock_build_tables())
            return qel_fill_error(QEL_ERR_OUT_OF_MEMORY, 0, err);
        vxm_ioctl_lock_handle* h = as_vxm_ioctl_lock_handle(handle);
        return h ? call(*h) : qel_fill_error(QEL_ERR_INVALID_HANDLE, 0, err);
    });
}

}  // namespace

extern "C" {

QEL_API qel_result qel_vxm_ioctl_lock_create_by_name(const char* path, qel_handle* out, error_record* err)
{
    zero_record(err);
    if (out)
        *out = nullptr;
    return guarded_result(err, [&]() -> qel_result {
        if (!qel_vxm_ioctl_lock_build_tables() || !qel_vxm_build_tables())
            return qel_fill_error(QEL_ERR_OUT_OF_MEMORY, 0, err);
        if (!out)
            return qel_fill_error(QEL_ERR_INVALID_INPUT, 0, err);
        vxm_ioctl_lock_handle* h = nullptr;
        qel_result r = vxm_ioctl_lock_handle::create_by_name(path, &h, err);
        *out = handle_of(h);
        return r;
    });
}

QEL_API qel_result qel_vxm_ioctl_lock_acquire(qel_handle handle, bool* acquired, error_record* err)
{
    return lock_call(handle, err, [&](vxm_ioctl_lock_handle& h) {
        bool dummy = false;
        return h.acquire(acquired ? acquired : &dummy, err);
    });
}

QEL_API qel_result qel_vxm_ioctl_lock_query(qel_handle handle, bool* locked, error_record* err)
{
    return lock_call(handle, err, [&](vxm_ioctl_lock_handle& h) {
        bool dummy = false;
        return h.query(locked ? locked : &dummy, err);
    });
}

QEL_API qel_result qel_vxm_ioctl_lock_release(qel_handle handle, error_record* err)
{
    return lock_call(handle, err, [&](vxm_ioctl_lock_handle& h) { return h.release(err); });
}

QEL_API qel_result qel_vxm_ioctl_lock_clear_lock(qel_handle handle, error_record* err)
{
    return lock_call(handle, err, [&](vxm_ioctl_lock_handle& h) { return h.clear_lock(err); });
}

}  // extern "C"
