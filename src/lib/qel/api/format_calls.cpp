// The format kind's creator and plan check.
#include "engines.h"
#include "error_records.h"
#include "handles/ops/vxm_format_handle.h"
#include "handles/vxm_handle.h"
#include "qel/qel.h"
#include "qel_kinds.h"

using namespace qel;
using namespace qel::api;

extern "C" {

QEL_API qel_result qel_vxm_format_create(qel_handle device, qel_handle* out, error_record* err)
{
    zero_record(err);
    if (out != nullptr)
        *out = nullptr;
    return guarded_result(err, [&]() -> qel_result {
        if (!qel_vxm_format_build_tables() || !qel_vxm_build_tables())
            return qel_fill_error(QEL_ERR_OUT_OF_MEMORY, 0, err);
        if (out == nullptr)
            return qel_fill_error(QEL_ERR_INVALID_INPUT, 0, err);
        vxm_handle* d = as_vxm_handle(device);
        if (d == nullptr)
            return qel_make_result(QEL_ERR_INVALID_HANDLE, 0);
        return vxm_format_handle::create(out, err, d);
    });
}

QEL_API qel_result qel_vxm_format_validate(qel_handle handle, error_record* err)
{
    zero_record(err);
    return guarded_result(err, [&]() -> qel_result {
        if (!qel_vxm_format_build_tables())
            return qel_fill_error(QEL_ERR_OUT_OF_MEMORY, 0, err);
        vxm_format_handle* h = as_vxm_format_handle(handle);
        if (h == nullptr)
            return qel_fill_error(QEL_ERR_INVALID_HANDLE, 0, err);
        return h->validate(err);
    });
}

}  // extern "C"
