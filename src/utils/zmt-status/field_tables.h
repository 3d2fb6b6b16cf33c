// Field tables of the status report.
//
// A field is an attribute of a library kind: its row names it, says whether
// it is hidden (never evaluated, listed or accepted by -F), and carries the
// attribute's exported presence test and getter with the getter's value
// type. Fields whose value is an enumeration, a bit mask or a hexadecimal
// identifier carry the function that turns the value into its text.
#ifndef ZMT_STATUS_FIELD_TABLES_H
#define ZMT_STATUS_FIELD_TABLES_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "qel/qel.h"

namespace zmt {

// The code (low 32 bits) and domain (high 32 bits) of a library result.
inline uint32_t result_code(qel_result r) { return static_cast<uint32_t>(r); }
inline uint32_t result_domain(qel_result r) { return static_cast<uint32_t>(r >> 32); }

enum class value_kind : uint8_t { none, byte, u16, u32, u64, time, real, text };

using presence_fn = bool (*)(qel_handle, error_record*);
using special_text_fn = std::string (*)(uint64_t value);

struct field_def {
    const char* name;
    bool hidden;
    presence_fn has;
    value_kind kind;
    void (*getter)();  // of the type kind names
    special_text_fn special;
};

template <class R>
constexpr value_kind kind_of();
template <> constexpr value_kind kind_of<uint8_t>() { return value_kind::byte; }
template <> constexpr value_kind kind_of<uint16_t>() { return value_kind::u16; }
template <> constexpr value_kind kind_of<uint32_t>() { return value_kind::u32; }
template <> constexpr value_kind kind_of<uint64_t>() { return value_kind::u64; }
template <> constexpr value_kind kind_of<int64_t>() { return value_kind::time; }
template <> constexpr value_kind kind_of<float>() { return value_kind::real; }
template <> constexpr value_kind kind_of<const char*>() { return value_kind::text; }

template <class R>
field_def make_field(const char* name, presence_fn has, R (*get)(qel_handle, error_record*),
                     special_text_fn special)
{
    return field_def{name, false, has, kind_of<R>(), reinterpret_cast<void (*)()>(get), special};
}

#define ZMT_FIELD(name, special) make_field(#name, &qel_has_##name, &qel_##name, special)
// Attributes whose names begin with "has_": presence qel_has_has_<rest>,
// getter qel_has_<rest>.
#define ZMT_HAS_FIELD(rest, special) make_field("has_" #rest, &qel_has_has_##rest, &qel_has_##rest, special)
#define ZMT_HIDDEN(name) field_def{#name, true, nullptr, value_kind::none, nullptr, nullptr}

struct field_table {
    const char* kind;  // the prefix of -F and --list-fields
    const field_def* fields;
    size_t count;
};

extern const field_table host_fields;     // 11
extern const field_table cluster_fields;  // 2
extern const field_table adapter_fields;  // 52
extern const field_table vxm_fields;      // 266
extern const field_table vsu_fields;      // 12

// The index of the first row named name, or -1.
long find_field(const field_table& table, const std::string& name);

}  // namespace zmt

#endif
