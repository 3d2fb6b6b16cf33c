// The frames of the kinds' exported calls: each zeroes the caller's
// record, builds its kind's tables (code 6 when it cannot) and hands over to
// the handle class under the exception guard.
#ifndef QEL_API_KIND_CALLS_H
#define QEL_API_KIND_CALLS_H

#include "engines.h"
#include "error_records.h"
#include "handles/handle.h"
#include "qel/qel.h"

namespace qel::api {

// The handle as class H, or null.
template <class H>
H* as_kind(qel_handle h)
{
    return h != nullptr ? dynamic_cast<H*>(object_from_handle(h)) : nullptr;
}

// A creation: the new handle goes to *out (destroyed when out is null);
// *out is untouched when nothing was made.
template <class H, class F>
qel_result create_call(qel_handle* out, error_record* err, bool (*build)(), F&& make)
{
    zero_record(err);
    return guarded_result(err, [&]() -> qel_result {
        if (!build())
            return qel_fill_error(QEL_ERR_OUT_OF_MEMORY, 0, err);
        H* made = nullptr;
        const qel_result r = make(&made);
        if (r == 0 && made != nullptr && out != nullptr)
            *out = handle_of(made);
        else if (r == 0 && made != nullptr)
            delete made;
        return r;
    });
}

// An iteration step over the cursor, refusing a null cursor (code 1).
template <class H, class F>
bool iterate_call(qel_handle* cursor, error_record* err, bool (*build)(), F&& step)
{
    zero_record(err);
    return guarded(err, false, [&]() -> bool {
        if (!build()) {
            qel_fill_error(QEL_ERR_OUT_OF_MEMORY, 0, err);
            return false;
        }
        if (cursor == nullptr) {
            qel_fill_error(QEL_ERR_INVALID_HANDLE, 0, err);
            return false;
        }
        // A handle of another kind counts as the start; it is overwritten.
        H* current = as_kind<H>(*cursor);
        const bool found = step(&current);
        *cursor = current != nullptr ? handle_of(current) : nullptr;
        return found;
    });
}

// A kind-wide setting.
template <class F>
qel_result setting_call(error_record* err, bool (*build)(), F&& set)
{
    zero_record(err);
    return guarded_result(err, [&]() -> qel_result {
        if (!build())
            return qel_fill_error(QEL_ERR_OUT_OF_MEMORY, 0, err);
        return set();
    });
}

}  // namespace qel::api

#endif
