// The device kind's creators and iterator.
#include "engines.h"
#include "error_records.h"
#include "handles/vxm_handle.h"
#include "kind_calls.h"
#include "qel/qel.h"
#include "qel_kinds.h"

using namespace qel;
using namespace qel::api;

namespace {

// A device creation: *out is null unless a handle was made.
template <class F>
qel_result create_device(qel_handle* out, error_record* err, F&& make)
{
    if (out)
        *out = nullptr;
    return create_call<vxm_handle>(out, err, qel_vxm_build_tables, make);
}

}  // namespace

extern "C" {

QEL_API qel_result qel_vxm_create_by_index(uint32_t index, qel_handle* out, error_record* err)
{
    return create_device(out, err, [&](vxm_handle** made) { return vxm_handle::create_by_index(made, err, index); });
}

QEL_API qel_result qel_vxm_create_by_name(const char* path, qel_handle* out, error_record* err)
{
    return create_device(out, err, [&](vxm_handle** made) { return vxm_handle::create_by_name(made, err, path); });
}

QEL_API qel_result qel_vxm_create_by_copy(qel_handle source, qel_handle* out, error_record* err)
{
    return create_device(out, err, [&](vxm_handle** made) {
        return vxm_handle::create_by_copy(made, err, object_from_handle(source));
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
        *cursor = handle_of(h);
        return more;
    });
}

}  // extern "C"
