// The operation calls (start, running test, progress, wait) and the
// creators of the attach and detach operations.
#include "engines.h"
#include "error_records.h"
#include "handles/ops/operation_handle.h"
#include "handles/ops/vxm_attach_handle.h"
#include "handles/ops/vxm_detach_handle.h"
#include "handles/vxm_handle.h"
#include "qel/qel.h"
#include "qel_kinds.h"

using namespace qel;
using namespace qel::api;

extern "C" {

QEL_API qel_result qel_op_start(qel_handle handle, error_record* err)
{
    zero_record(err);
    return guarded_result(err, [&]() -> qel_result {
        operation_handle* op = as_operation_handle(handle);
        if (op == nullptr)
            return qel_fill_error(QEL_ERR_INVALID_HANDLE, 0, err);
        return op->start(err);
    });
}

QEL_API bool qel_op_is_running(qel_handle handle)
{
    return guarded(nullptr, false, [&]() -> bool {
        operation_handle* op = as_operation_handle(handle);
        return op != nullptr && op->is_running();
    });
}

QEL_API uint32_t qel_op_get_progress_percent(qel_handle handle)
{
    return guarded(nullptr, 0u, [&]() -> uint32_t {
        operation_handle* op = as_operation_handle(handle);
        return op != nullptr ? op->get_progress_percent() : 0u;
    });
}

QEL_API qel_result qel_op_wait_for_result(qel_handle handle, error_record* err)
{
    zero_record(err);
    return guarded_result(err, [&]() -> qel_result {
        operation_handle* op = as_operation_handle(handle);
        if (op == nullptr)
            return qel_fill_error(QEL_ERR_INVALID_HANDLE, 0, err);
        return op->wait_for_result(err);
    });
}

QEL_API qel_result qel_vxm_attach_create(qel_handle device, qel_handle* out, error_record* err)
{
    zero_record(err);
    if (out != nullptr)
        *out = nullptr;
    return guarded_result(err, [&]() -> qel_result {
        if (!qel_vxm_attach_build_tables())
            return qel_fill_error(QEL_ERR_OUT_OF_MEMORY, 0, err);
        if (out == nullptr)
            return qel_fill_error(QEL_ERR_INVALID_INPUT, 0, err);
        vxm_handle* d = as_vxm_handle(device);
        if (d == nullptr)
            return qel_fill_error(QEL_ERR_INVALID_HANDLE, 0, err);
        return vxm_attach_handle::create(out, err, d);
    });
}

QEL_API qel_result qel_vxm_detach_create(qel_handle device, qel_handle* out, error_record* err)
{
    zero_record(err);
    if (out != nullptr)
        *out = nullptr;
    return guarded_result(err, [&]() -> qel_result {
        if (!qel_vxm_detach_build_tables())
            return qel_fill_error(QEL_ERR_OUT_OF_MEMORY, 0, err);
        if (out == nullptr)
            return qel_fill_error(QEL_ERR_INVALID_INPUT, 0, err);
        // Any handle is taken: one that is not a device shows when the
        // operation runs.
        return vxm_detach_handle::create(out, err, as_vxm_handle(device));
    });
}

}  // extern "C"
