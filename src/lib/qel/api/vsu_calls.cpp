// The VSU kind's creators, iteration, erase and delete, its kind-wide
// setting, the device creator that starts from a VSU, and the VSU factory's
// creator and execution.
#include "engines.h"
#include "error_records.h"
#include "handles/vsu_handle.h"
#include "handles/vxm_handle.h"
#include "kind_calls.h"
#include "qel/qel.h"
#include "qel_kinds.h"

using namespace qel;
using namespace qel::api;

namespace {

// A call on an existing VSU handle (code 1 for any other handle).
template <class F>
qel_result on_vsu(qel_handle h, error_record* err, F&& body)
{
    zero_record(err);
    return guarded_result(err, [&]() -> qel_result {
        if (!qel_vsu_build_tables())
            return qel_fill_error(QEL_ERR_OUT_OF_MEMORY, 0, err);
        vsu_handle* vsu = as_vsu_handle(h);
        if (vsu == nullptr)
            return qel_fill_error(QEL_ERR_INVALID_HANDLE, 0, err);
        return body(vsu);
    });
}

}  // namespace

extern "C" {

QEL_API qel_result qel_vsu_create_by_numeric_id(qel_handle device, uint64_t numeric_id, qel_handle* out,
                                                error_record* err)
{
    return create_call<vsu_handle>(out, err, qel_vsu_build_tables, [&](vsu_handle** made) {
        return vsu_handle::create_by_numeric_id(object_from_handle(device), numeric_id, made, err);
    });
}

QEL_API qel_result qel_vsu_create_by_copy(qel_handle source, qel_handle* out, error_record* err)
{
    return create_call<vsu_handle>(out, err, qel_vsu_build_tables, [&](vsu_handle** made) {
        return vsu_handle::create_by_copy(made, err, object_from_handle(source));
    });
}

QEL_API bool qel_vsu_iterate(qel_handle device, qel_handle* cursor, bool destroy_previous, error_record* err)
{
    zero_record(err);
    return guarded(err, false, [&]() -> bool {
        if (!qel_vsu_build_tables()) {
            qel_fill_error(QEL_ERR_OUT_OF_MEMORY, 0, err);
            return false;
        }
        if (cursor == nullptr)
            return false;
        // A handle of another kind starts a new walk and is left alone.
        vsu_handle* current = as_vsu_handle(*cursor);
        const bool found = vsu_handle::iterate(&current, object_from_handle(device), destroy_previous, err);
        *cursor = current != nullptr ? handle_of(current) : nullptr;
        return found;
    });
}

QEL_API qel_result qel_vsu_erase(qel_handle vsu, error_record* err)
{
    return on_vsu(vsu, err, [&](vsu_handle* h) { return h->erase(err); });
}

QEL_API qel_result qel_vsu_delete(qel_handle vsu, error_record* err)
{
    return on_vsu(vsu, err, [&](vsu_handle* h) { return h->remove(err); });
}

QEL_API qel_result qel_vsu_set_gather_os_storage_fields(bool enable, error_record* err)
{
    return setting_call(err, qel_vsu_build_tables, [&]() -> qel_result {
        vsu_handle::set_gather_os_storage_fields(enable);
        return 0;
    });
}

QEL_API qel_result qel_vxm_create_by_vsu(qel_handle vsu, qel_handle* out, error_record* err)
{
    if (out != nullptr)
        *out = nullptr;
    zero_record(err);
    return guarded_result(err, [&]() -> qel_result {
        if (!qel_vxm_build_tables())
            return qel_fill_error(QEL_ERR_OUT_OF_MEMORY, 0, err);
        vsu_handle* from = as_vsu_handle(vsu);
        if (from == nullptr || from->device() == nullptr)
            return qel_make_result(QEL_ERR_INVALID_HANDLE, 0);
        vxm_handle* made = nullptr;
        const qel_result r = vxm_handle::create_by_copy(&made, err, from->device());
        if (r == 0 && out != nullptr)
            *out = handle_of(made);
        else
            delete made;
        return r;
    });
}

QEL_API qel_result qel_vsu_factory_create(qel_handle device, qel_handle* out, error_record* err)
{
    return create_call<vsu_factory_handle>(out, err, qel_vsu_factory_build_tables, [&](vsu_factory_handle** made) {
        return vsu_factory_handle::create(object_from_handle(device), made, err);
    });
}

QEL_API qel_result qel_vsu_factory_execute(qel_handle factory, qel_handle* out, error_record* err)
{
    zero_record(err);
    return guarded_result(err, [&]() -> qel_result {
        if (!qel_vsu_factory_build_tables() || !qel_vsu_build_tables())
            return qel_fill_error(QEL_ERR_OUT_OF_MEMORY, 0, err);
        vsu_factory_handle* f = as_vsu_factory_handle(factory);
        if (f == nullptr)
            return qel_fill_error(QEL_ERR_INVALID_HANDLE, 0, err);
        vsu_handle* made = nullptr;
        const qel_result r = f->execute(&made, err);
        if (out != nullptr)
            *out = made != nullptr ? handle_of(made) : nullptr;
        else
            delete made;
        return r;
    });
}

}  // extern "C"
