// Calls on a handle of any kind: open, close, open test, cache flush,
// persistent paths and destroy. They forward to the handle classes' virtual
// operations; a NULL handle, or one of a class without the operation, is
// answered with code 1 "Invalid handle.".
#include "engines.h"
#include "error_records.h"
#include "handles/handle.h"
#include "qel/qel.h"

using namespace qel;
using namespace qel::api;

extern "C" {

QEL_API qel_result qel_open(qel_handle handle, error_record* err)
{
    zero_record(err);
    return guarded_result(err, [&] {
        handle_base* obj = as_handle_base(handle);
        return obj != nullptr ? obj->open(err) : qel_fill_error(QEL_ERR_INVALID_HANDLE, 0, err);
    });
}

QEL_API qel_result qel_close(qel_handle handle, error_record* err)
{
    zero_record(err);
    return guarded_result(err, [&] {
        handle_base* obj = as_handle_base(handle);
        return obj != nullptr ? obj->close(err) : qel_fill_error(QEL_ERR_INVALID_HANDLE, 0, err);
    });
}

QEL_API bool qel_is_handle_open(qel_handle handle, error_record* err)
{
    return guarded(err, false, [&] {
        handle_base* obj = as_handle_base(handle);
        return obj != nullptr && obj->is_open(err);
    });
}

QEL_API qel_result qel_destroy(qel_handle* handle, error_record* err)
{
    zero_record(err);
    if (handle == nullptr || *handle == nullptr)
        return qel_fill_error(QEL_ERR_INVALID_HANDLE, 0, err);
    return guarded_result(err, [&]() -> qel_result {
        handle_identity* obj = object_from_handle(*handle);
        *handle = nullptr;
        delete obj;
        return 0;
    });
}

QEL_API qel_result qel_clear_cache(qel_handle handle, error_record* err)
{
    zero_record(err);
    return guarded_result(err, [&] {
        cachable_handle* obj = as_cachable_handle(handle);
        return obj != nullptr ? obj->flush_cache(err)
                              : qel_fill_error(QEL_ERR_INVALID_HANDLE, 0, err);
    });
}

QEL_API qel_result qel_persistent_paths(qel_handle handle, char*** paths, uint16_t* count,
                                        error_record* err)
{
    zero_record(err);
    return guarded_result(err, [&] {
        access_handle* obj = as_access_handle(handle);
        if (obj == nullptr)
            return qel_fill_error(QEL_ERR_INVALID_HANDLE, 0, err);
        char** list = nullptr;
        uint16_t n = 0;
        const qel_result r = obj->persistent_paths(&list, &n, err);
        if (paths != nullptr)
            *paths = list;
        if (count != nullptr)
            *count = n;
        return r;
    });
}

}  // extern "C"
