// Field evaluation by the field tables.
#include "evaluate.h"

#include <cstdio>
#include <ctime>
#include <iomanip>
#include <iostream>
#include <sstream>

namespace zmt {
namespace {

template <class R>
R call(const field_def& f, qel_handle h, error_record* err)
{
    return reinterpret_cast<R (*)(qel_handle, error_record*)>(f.getter)(h, err);
}

std::string time_text(int64_t value)
{
    // The platform's time is a signed 32-bit count of seconds.
    const time_t t = static_cast<time_t>(static_cast<int32_t>(value));
    char date[11] = {};
    struct tm parts {};
    if (localtime_r(&t, &parts) != nullptr)
        std::strftime(date, sizeof(date), "%Y-%m-%d", &parts);
    return std::to_string(static_cast<int32_t>(value)) + " (" + date + ")";
}

void evaluate(const field_table& table, qel_handle h, field_slots& slots, const evaluation& how, bool opens,
              const char* close_failure)
{
    if (slots.size() < table.count)
        slots.resize(table.count);
    error_record err{};
    if (opens && qel_open(h, &err) != 0)
        return;
    for (size_t i = 0; i < table.count; ++i) {
        if (how.only_field != nullptr && *how.only_field != i)
            continue;
        const field_def& f = table.fields[i];
        if (f.hidden)
            continue;
        if (f.has(h, &err)) {
            slots[i] = value_text(f, h, &err);
        } else if (how.show_unavailable) {
            slots[i] = how.with_reason ? std::string("Unavailable: ") + err.message : std::string("Unavailable.");
        }
    }
    if (opens && qel_close(h, &err) != 0)
        std::cerr << close_failure << "\n";
}

}  // namespace

std::string value_text(const field_def& f, qel_handle h, error_record* err)
{
    std::ostringstream s;
    s << std::fixed;
    switch (f.kind) {
    case value_kind::byte: {
        const uint8_t v = call<uint8_t>(f, h, err);
        if (f.special != nullptr)
            return f.special(v);
        s << static_cast<unsigned>(v);
        break;
    }
    case value_kind::u16: {
        const uint16_t v = call<uint16_t>(f, h, err);
        if (f.special != nullptr)
            return f.special(v);
        s << v;
        break;
    }
    case value_kind::u32: {
        const uint32_t v = call<uint32_t>(f, h, err);
        if (f.special != nullptr)
            return f.special(v);
        s << v;
        break;
    }
    case value_kind::u64: {
        const uint64_t v = call<uint64_t>(f, h, err);
        if (f.special != nullptr)
            return f.special(v);
        s << v;
        break;
    }
    case value_kind::time:
        return time_text(call<int64_t>(f, h, err));
    case value_kind::real:
        s << std::setprecision(2) << call<float>(f, h, err);
        break;
    case value_kind::text: {
        const char* v = call<const char*>(f, h, err);
        return v != nullptr ? v : "";
    }
    case value_kind::none:
        break;
    }
    return s.str();
}

void evaluate_host_fields(qel_handle h, field_slots& slots, const evaluation& how)
{
    evaluate(host_fields, h, slots, how, false, "");
}

void evaluate_cluster_fields(qel_handle h, field_slots& slots, const evaluation& how)
{
    evaluate(cluster_fields, h, slots, how, false, "");
}

void evaluate_adapter_fields(qel_handle h, field_slots& slots, const evaluation& how)
{
    evaluate(adapter_fields, h, slots, how, true, "Unable to close adapter_base handle");
}

void evaluate_vxm_fields(qel_handle h, field_slots& slots, const evaluation& how)
{
    evaluate(vxm_fields, h, slots, how, true, "Unable to close vxm_base handle");
}

void evaluate_vsu_fields(qel_handle h, field_slots& slots, const evaluation& how)
{
    evaluate(vsu_fields, h, slots, how, false, "");
}

long find_field(const field_table& table, const std::string& name)
{
    for (size_t i = 0; i < table.count; ++i) {
        if (name == table.fields[i].name)
            return static_cast<long>(i);
    }
    return -1;
}

}  // namespace zmt
