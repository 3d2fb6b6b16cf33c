// The attribute access engines.
#include "engines.h"

#include "attribute_table.h"
#include "handles/handle.h"

namespace qel::api {
namespace {

template <class T>
using reader = bool (handle_base::*)(attribute_id, T*) const;

template <class T>
T get_engine(qel_handle h, uint16_t id, error_record* err, qel_kind_check_fn kc,
             qel_attribute_check_fn ac, reader<T> read, T fallback) noexcept
{
    return guarded(err, fallback, [&]() -> T {
        if (kc != nullptr && kc(h, err) != 0)
            return fallback;
        handle_base* obj = as_handle_base(h);
        if (obj == nullptr) {
            qel_fill_error(QEL_ERR_INVALID_HANDLE, 0, err);
            return fallback;
        }
        if (ac != nullptr && ac(h, id, err) != 0)
            return fallback;
        if (obj->fetch_attribute(id, err) != 0)
            return fallback;
        T value{};
        return (obj->*read)(id, &value) ? value : fallback;
    });
}

template <class T, class F>
qel_result set_engine(qel_handle h, uint16_t id, error_record* err, qel_kind_check_fn kc,
                      qel_attribute_check_fn ac, F&& set) noexcept
{
    return guarded_result(err, [&]() -> qel_result {
        if (kc != nullptr && kc(h, err) != 0)
            return qel_fill_errorf(QEL_ERR_NOT_AVAILABLE, 0, err, attribute_raw_name(id));
        handle_base* obj = as_handle_base(h);
        if (obj == nullptr)
            return qel_fill_error(QEL_ERR_INVALID_HANDLE, 0, err);
        if (ac != nullptr && ac(h, id, err) != 0)
            return qel_fill_errorf(QEL_ERR_NOT_AVAILABLE, 0, err, attribute_raw_name(id));
        return set(*obj);
    });
}

}  // namespace
}  // namespace qel::api

using namespace qel;
using namespace qel::api;

extern "C" {

uint8_t qel_get_attr_bool(qel_handle h, uint16_t id, error_record* err, qel_kind_check_fn kc,
                          qel_attribute_check_fn ac)
{
    return get_engine<uint8_t>(h, id, err, kc, ac, &handle_base::get_bool, 0);
}

uint16_t qel_get_attr_u16(qel_handle h, uint16_t id, error_record* err, qel_kind_check_fn kc,
                          qel_attribute_check_fn ac)
{
    return get_engine<uint16_t>(h, id, err, kc, ac, &handle_base::get_u16, qel_default_u16());
}

uint32_t qel_get_attr_u32(qel_handle h, uint16_t id, error_record* err, qel_kind_check_fn kc,
                          qel_attribute_check_fn ac)
{
    return get_engine<uint32_t>(h, id, err, kc, ac, &handle_base::get_u32, qel_default_u32());
}

int64_t qel_get_attr_time(qel_handle h, uint16_t id, error_record* err, qel_kind_check_fn kc,
                          qel_attribute_check_fn ac)
{
    return get_engine<int64_t>(h, id, err, kc, ac, &handle_base::get_time, qel_default_time());
}

uint64_t qel_get_attr_u64(qel_handle h, uint16_t id, error_record* err, qel_kind_check_fn kc,
                          qel_attribute_check_fn ac)
{
    return get_engine<uint64_t>(h, id, err, kc, ac, &handle_base::get_u64, qel_default_u64());
}

const char* qel_get_attr_string(qel_handle h, uint16_t id, error_record* err, qel_kind_check_fn kc,
                                qel_attribute_check_fn ac)
{
    return get_engine<const char*>(h, id, err, kc, ac, &handle_base::get_string,
                                   qel_default_string());
}

float qel_get_attr_float(qel_handle h, uint16_t id, error_record* err, qel_kind_check_fn kc,
                         qel_attribute_check_fn ac)
{
    return get_engine<float>(h, id, err, kc, ac, &handle_base::get_float, qel_default_float());
}

bool qel_has_attr(qel_handle h, uint16_t id, error_record* err, qel_attribute_check_fn ac)
{
    // Steps that succeed may write a success into a record; they write into
    // a scratch record so that a true answer leaves the caller's as passed.
    // The scratch starts as the caller's record, so a step that fails
    // without writing one hands back nothing but what the caller had.
    error_record scratch;
    if (err != nullptr)
        qel_copy_error(&scratch, err);
    error_record* work = err != nullptr ? &scratch : nullptr;
    const bool ok = guarded(work, false, [&] {
        handle_base* obj = as_handle_base(h);
        if (obj == nullptr) {
            qel_fill_error(QEL_ERR_INVALID_HANDLE, 0, work);
            return false;
        }
        if (ac != nullptr && ac(h, id, work) != 0)
            return false;
        if (obj->fetch_attribute(id, work) != 0)
            return false;
        return obj->has_attribute(id, work) == 0;
    });
    if (!ok && err != nullptr)
        qel_copy_error(err, &scratch);
    return ok;
}

qel_result qel_set_attr_bool(qel_handle h, uint16_t id, uint8_t v, error_record* err,
                             qel_kind_check_fn kc, qel_attribute_check_fn ac)
{
    return set_engine<uint8_t>(h, id, err, kc, ac,
                               [&](handle_base& o) { return o.set_bool_attr(id, v, err); });
}

qel_result qel_set_attr_u16(qel_handle h, uint16_t id, uint16_t v, error_record* err,
                            qel_kind_check_fn kc, qel_attribute_check_fn ac)
{
    return set_engine<uint16_t>(h, id, err, kc, ac,
                                [&](handle_base& o) { return o.set_u16_attr(id, v, err); });
}

qel_result qel_set_attr_u32(qel_handle h, uint16_t id, uint32_t v, error_record* err,
                            qel_kind_check_fn kc, qel_attribute_check_fn ac)
{
    return set_engine<uint32_t>(h, id, err, kc, ac,
                                [&](handle_base& o) { return o.set_u32_attr(id, v, err); });
}

qel_result qel_set_attr_time(qel_handle h, uint16_t id, int64_t v, error_record* err,
                             qel_kind_check_fn kc, qel_attribute_check_fn ac)
{
    return set_engine<int64_t>(h, id, err, kc, ac,
                               [&](handle_base& o) { return o.set_time_attr(id, v, err); });
}

qel_result qel_set_attr_u64(qel_handle h, uint16_t id, uint64_t v, error_record* err,
                            qel_kind_check_fn kc, qel_attribute_check_fn ac)
{
    return set_engine<uint64_t>(h, id, err, kc, ac,
                                [&](handle_base& o) { return o.set_u64_attr(id, v, err); });
}

qel_result qel_set_attr_string(qel_handle h, uint16_t id, const char* v, error_record* err,
                               qel_kind_check_fn kc, qel_attribute_check_fn ac)
{
    return set_engine<const char*>(h, id, err, kc, ac,
                                   [&](handle_base& o) { return o.set_string_attr(id, v, err); });
}

qel_result qel_set_attr_float(qel_handle h, uint16_t id, float v, error_record* err,
                              qel_kind_check_fn kc, qel_attribute_check_fn ac)
{
    return set_engine<float>(h, id, err, kc, ac,
                             [&](handle_base& o) { return o.set_float_attr(id, v, err); });
}

qel_result qel_shared_attribute_check(qel_handle h, uint16_t id, error_record* err)
{
    handle_base* obj = as_handle_base(h);
    if (obj == nullptr)
        return qel_fill_error(QEL_ERR_METHOD_NOT_SUPPORTED, 0, err);
    attribute_group group = 0;
    if (obj->group_of(id, &group, err) != 0)
        return qel_fill_error(QEL_ERR_METHOD_NOT_SUPPORTED, 0, err);
    return 0;
}

}  // extern "C"
