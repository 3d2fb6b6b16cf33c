// The device kind's creators and iterator.
#include "engines.h"
#include "error_records.h"
#include "handles/vxm_handle.h"
#include "qel/qel.h"
#include "qel_kinds.h"

using namespace qel;
using namespace qel::api;

namespace {

qel_handle export_handle(vxm_handle* h)
{
    return h ? reinterpret_cast<qel_handle>(static_cast<handle_identity*>(h)) : nullptr;
}

}  // namespace

extern "C" {

QEL_API qel_result qel_vxm_create_by_index(uint32_t index, qel_handle* out, error_record* err)
{
    zero_record(err);
    if (out)
        *out = nullptr;
    return guarded_result(err, [&]() -> qel_result {
        if (!qel_vxm_build_tables())
            return qel_fill_error(QEL_ERR_OUT_OF_MEMORY, 0, err);
        vxm_handle* h = nullptr;
        qel_result r = vxm_handle::create_by_index(&h, err, index);
        if (out)
            *out = export_handle(h);
        else
            delete h;
        return r;
    });
}

QEL_API qel_result qel_vxm_create_by_name(const char* path, qel_handle* out, error_record* err)
{
    zero_record(err);
    if (out)
        *out = nullptr;
    return guarded_result(err, [&]() -> qel_result {
        if (!qel_vxm_build_tables())
            return qel_fill_error(QEL_ERR_OUT_OF_MEMORY, 0, err);
        vxm_handle* h = nullptr;
        qel_result r = vxm_handle::create_by_name(&h, err, path);
        if (out)
            *out = export_handle(h);
        else
            delete h;
        return r;
    });
}

QEL_API qel_result qel_vxm_create_by_copy(qel_handle source, qel_handle* out, error_record* err)
{
    zero_record(err);
    if (out)
        *out = nullptr;
    return guarded_result(err, [&]() -> qel_result {
        if (!qel_vxm_build_tables())
            return qel_fill_error(QEL_ERR_OUT_OF_MEMORY, 0, err);
        vxm_handle* h = nullptr;
        qel_result r = vxm_handle::create_by_copy(&h, err, object_from_handle(source));
        if (out)
            *out = export_handle(h);
        else
            delete h;
        return r;
    });
}

QEL_API bool qel_vxm_iterate(qel_handle* cursor, bool destroy_previous, error_record* err)
{
    zero_record(err);
    return guarded(err, false, [&]() -> bool {
        if (!cursor)
            return false;
        if (!qel_vxm_build_tables()) {
            qel_fill_error(QEL_ERR_OUT_OF_MEMORY, 0, err);
            return false;
        }
        vxm_handle* h = as_vxm_handle(*cursor);
        if (!h)
            *cursor = nullptr;
        bool more = vxm_handle::iterate(&h, destroy_previous);
        *cursor = export_handle(h);
        return more;
    });
}

}  // extern "C"
