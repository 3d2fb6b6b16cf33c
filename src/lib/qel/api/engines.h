// The attribute access engines behind every generated getter, has test and
// setter, and the exception guard of the exported calls.
//
// Engines run in the caller's thread and take no lock; a handle belongs to
// the thread that uses it. No exception leaves an engine: an allocation
// failure becomes code 6 "Out of memory.", anything else code 11.
#ifndef QEL_API_ENGINES_H
#define QEL_API_ENGINES_H

#include <cstdint>
#include <cstring>
#include <new>

#include "error_records.h"
#include "qel/qel.h"

typedef qel_result (*qel_kind_check_fn)(qel_handle, error_record*);
typedef qel_result (*qel_attribute_check_fn)(qel_handle, uint16_t, error_record*);

extern "C" {
// Getter engine: the type's default unless the kind check (optional), the
// handle, the attribute check (optional) and the group fetch pass and the
// value is cached. The record holds the failing step's code, or code 0.
uint8_t qel_get_attr_bool(qel_handle, uint16_t, error_record*, qel_kind_check_fn, qel_attribute_check_fn);
uint16_t qel_get_attr_u16(qel_handle, uint16_t, error_record*, qel_kind_check_fn, qel_attribute_check_fn);
uint32_t qel_get_attr_u32(qel_handle, uint16_t, error_record*, qel_kind_check_fn, qel_attribute_check_fn);
int64_t qel_get_attr_time(qel_handle, uint16_t, error_record*, qel_kind_check_fn, qel_attribute_check_fn);
uint64_t qel_get_attr_u64(qel_handle, uint16_t, error_record*, qel_kind_check_fn, qel_attribute_check_fn);
const char* qel_get_attr_string(qel_handle, uint16_t, error_record*, qel_kind_check_fn, qel_attribute_check_fn);
float qel_get_attr_float(qel_handle, uint16_t, error_record*, qel_kind_check_fn, qel_attribute_check_fn);

// Has engine: true exactly when the attribute's value is cached after a good
// fetch. It never zeroes the record: a true answer leaves it as passed.
bool qel_has_attr(qel_handle, uint16_t, error_record*, qel_attribute_check_fn);

// Setter engine: a failing kind check or attribute check answers code 17
// with the raw table name; else the handle class's typed setter.
qel_result qel_set_attr_bool(qel_handle, uint16_t, uint8_t, error_record*, qel_kind_check_fn, qel_attribute_check_fn);
qel_result qel_set_attr_u16(qel_handle, uint16_t, uint16_t, error_record*, qel_kind_check_fn, qel_attribute_check_fn);
qel_result qel_set_attr_u32(qel_handle, uint16_t, uint32_t, error_record*, qel_kind_check_fn, qel_attribute_check_fn);
qel_result qel_set_attr_time(qel_handle, uint16_t, int64_t, error_record*, qel_kind_check_fn, qel_attribute_check_fn);
qel_result qel_set_attr_u64(qel_handle, uint16_t, uint64_t, error_record*, qel_kind_check_fn, qel_attribute_check_fn);
qel_result qel_set_attr_string(qel_handle, uint16_t, const char*, error_record*, qel_kind_check_fn, qel_attribute_check_fn);
qel_result qel_set_attr_float(qel_handle, uint16_t, float, error_record*, qel_kind_check_fn, qel_attribute_check_fn);

// The attribute check of every shared accessor: the handle's own kind table
// decides (code 20 when its group_of refuses); no restricted gate.
qel_result qel_shared_attribute_check(qel_handle, uint16_t, error_record*);
}

namespace qel::api {

// Runs body; an exception becomes code 6 (allocation) or 11 (anything else)
// in err and the fallback is returned.
template <class T, class F>
T guarded(error_record* err, T fallback, F&& body) noexcept
{
    try {
        return body();
    } catch (const std::bad_alloc&) {
        qel_fill_error(QEL_ERR_OUT_OF_MEMORY, 0, err);
    } catch (...) {
        qel_fill_error(QEL_ERR_INTERNAL, 0, err);
    }
    return fallback;
}

// As guarded for calls that answer a result: the result is the code filled.
template <class F>
qel_result guarded_result(error_record* err, F&& body) noexcept
{
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return qel_fill_error(QEL_ERR_OUT_OF_MEMORY, 0, err);
    } catch (...) {
        return qel_fill_error(QEL_ERR_INTERNAL, 0, err);
    }
}

// The exported setter wrapper: the kind check alone first (its code 1 or 20
// is the answer), then the setter engine with both checks.
#define QEL_EXPORTED_SETTER(suffix, type)                                                      \
    inline qel_result exported_setter_##suffix(qel_handle h, uint16_t id, type value,          \
                                               error_record* err, qel_kind_check_fn kc,       \
                                               qel_attribute_check_fn ac)                     \
    {                                                                                          \
        const qel_result r = kc(h, err);                                                       \
        if (r != 0)                                                                            \
            return r;                                                                          \
        return qel_set_attr_##suffix(h, id, value, err, kc, ac);                               \
    }
QEL_EXPORTED_SETTER(bool, uint8_t)
QEL_EXPORTED_SETTER(u16, uint16_t)
QEL_EXPORTED_SETTER(u32, uint32_t)
QEL_EXPORTED_SETTER(time, int64_t)
QEL_EXPORTED_SETTER(u64, uint64_t)
QEL_EXPORTED_SETTER(string, const char*)
QEL_EXPORTED_SETTER(float, float)
#undef QEL_EXPORTED_SETTER

// strcmp of two key texts, NULL counting as the empty text.
inline int compare_texts(const char* a, const char* b)
{
    return std::strcmp(a != nullptr ? a : "", b != nullptr ? b : "");
}

}  // namespace qel::api

#endif
