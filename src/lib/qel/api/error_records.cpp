// Error records, message templates and message providers.
#include "error_records.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "qel/qel.h"

namespace qel::api {
namespace {

struct provider_slot {
    qel_result base;  // 0: empty
    qel_message_provider provider;
};

provider_slot providers[provider_slot_count];

// Removes every occurrence of needle from text in place, searching from the
// start again after each removal.
void remove_all(char* text, const char* needle)
{
    const size_t n = std::strlen(needle);
    for (char* p = std::strstr(text, needle); p != nullptr; p = std::strstr(text, needle))
        std::memmove(p, p + n, std::strlen(p + n) + 1);
}

void copy_cut(char* out, unsigned out_size, const char* text)
{
    if (out_size == 0)
        return;
    const size_t n = std::min<size_t>(std::strlen(text), out_size - 1);
    std::memcpy(out, text, n);
    out[n] = '\0';
}

}  // namespace

void zero_record(error_record* err)
{
    if (err != nullptr)
        std::memset(err, 0, sizeof(*err));
}

void strip_placeholders(const char* tmpl, char* out, unsigned out_size)
{
    // Templates are far below a record's size; work on a bounded copy so
    // that a long provider text is cut, never overrun.
    char work[sizeof(error_record::message)];
    copy_cut(work, sizeof(work), tmpl);
    remove_all(work, " '%s'");
    remove_all(work, " %s");
    copy_cut(out, out_size, work);
}

void reset_message_providers()
{
    for (auto& s : providers)
        s = provider_slot{};
}

}  // namespace qel::api

using namespace qel::api;

namespace {

// Fills a non-null record with the result's code and domain and its message
// template formatted with the caller's arguments.
void vfill_formatted(qel_result value, error_record* err, va_list ap)
{
    if (err == nullptr)
        return;
    zero_record(err);
    err->code = qel_result_code(value);
    err->domain = qel_result_domain(value);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    std::vsnprintf(err->message, sizeof(err->message), qel_error_message(value), ap);
#pragma GCC diagnostic pop
}

}  // namespace

extern "C" const char* qel_error_message(qel_result value)
{
    if (qel_result_domain(value) == 0 && qel_result_code(value) < message_template_count)
        return message_templates[qel_result_code(value)];
    const provider_slot* best = nullptr;
    for (const auto& s : providers) {
        if (s.base == 0)
            break;
        if (s.base <= value && (best == nullptr || s.base > best->base))
            best = &s;
    }
    if (best == nullptr || best->provider == nullptr)
        return unrecognized_error_text;
    const char* text = best->provider(value);
    return text != nullptr ? text : unrecognized_error_text;
}

extern "C" qel_result qel_fill_error(uint32_t code, uint32_t domain, error_record* err)
{
    const qel_result value = qel_make_result(code, domain);
    if (err != nullptr) {
        zero_record(err);
        err->code = code;
        err->domain = domain;
        strip_placeholders(qel_error_message(value), err->message, sizeof(err->message));
    }
    return value;
}

extern "C" qel_result qel_fill_errorf(uint32_t code, uint32_t domain, error_record* err, ...)
{
    const qel_result value = qel_make_result(code, domain);
    va_list ap;
    va_start(ap, err);
    vfill_formatted(value, err, ap);
    va_end(ap);
    return value;
}

extern "C" qel_result qel_copy_error(error_record* dst, const error_record* src)
{
    if (dst == nullptr)
        return src != nullptr ? qel_make_result(src->code, src->domain) : 0;
    if (src == nullptr) {
        zero_record(dst);
        return 0;
    }
    if (dst != src)
        std::memcpy(dst, src, sizeof(*dst));
    dst->message[sizeof(dst->message) - 1] = '\0';
    return qel_make_result(dst->code, dst->domain);
}

extern "C" QEL_API void qel_register_error_messages(qel_result base, qel_message_provider provider)
{
    for (auto& s : providers) {
        if (s.base == 0 || s.base == base) {
            s.base = base;
            s.provider = provider;
            return;
        }
    }
}

extern "C" QEL_API qel_result qel_set_error(qel_result value, error_record* err)
{
    return qel_fill_error(qel_result_code(value), qel_result_domain(value), err);
}

extern "C" QEL_API qel_result qel_set_errorf(qel_result value, error_record* err, ...)
{
    va_list ap;
    va_start(ap, err);
    vfill_formatted(value, err, ap);
    va_end(ap);
    return value;
}
