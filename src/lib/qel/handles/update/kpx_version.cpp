// Version texts of archives and member names, their merge and their
// listing form.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kpx.h"

namespace {

constexpr size_t kVersionTextMax = 128;  // characters that count
constexpr int kVersionNumbersMax = 9;    // a tenth number makes it invalid

// A whole token as one number: optional leading blanks and sign, then
// decimal, "0x" hexadecimal or leading-0 octal, nothing after it, and a
// magnitude that fits 32 bits (a sign negates modulo 2^32).
bool token_number(const char* token, uint32_t* out)
{
    const char* p = token;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    if (*p < '0' || *p > '9')
        return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(p, &end, 0);
    if (errno != 0 || *end != '\0' || v > 0xFFFFFFFFull)
        return false;
    uint32_t u = static_cast<uint32_t>(v);
    *out = negative ? static_cast<uint32_t>(0u - u) : u;
    return true;
}

}  // namespace

void kpx_version_reset(kpx_version* version)
{
    *version = kpx_version{0, 0, 0, 0, VERSION_KIND_UNKNOWN};
}

void kpx_version_copy(kpx_version* to, const kpx_version* from) { *to = *from; }

int32_t kpx_parse_version(const char* text, kpx_version* out)
{
    kpx_version_reset(out);
    if (text == nullptr)
        return out->kind;
    char buf[kVersionTextMax + 1];
    size_t n = strnlen(text, kVersionTextMax);
    std::memcpy(buf, text, n);
    buf[n] = '\0';
    char* p = std::strrchr(buf, '_');
    p = p != nullptr ? p + 1 : buf;

    uint32_t numbers[kVersionNumbersMax];
    int count = 0;
    while (*p != '\0') {
        char* dot = std::strchr(p, '.');
        char* next = dot != nullptr ? dot + 1 : p + std::strlen(p);
        if (dot != nullptr)
            *dot = '\0';
        if (*p != '\0') {
            uint32_t v;
            if (!token_number(p, &v))
                break;
            if (count == kVersionNumbersMax)
                return out->kind;  // a tenth number
            numbers[count++] = v;
        }
        p = next;
    }
    switch (count) {
    case 3:
        *out = kpx_version{numbers[0], numbers[1], numbers[2], 0, VERSION_KIND_THREE_PART};
        break;
    case 4:
        *out = kpx_version{numbers[0], numbers[1], numbers[2], numbers[3], VERSION_KIND_FOUR_PART};
        break;
    case 1:
        *out = kpx_version{0, 0, 0, numbers[0], VERSION_KIND_BUILD_ONLY};
        break;
    default:
        break;
    }
    return out->kind;
}

void kpx_version_merge(kpx_version* target, const kpx_version* from_file)
{
    switch (from_file->kind) {
    case VERSION_KIND_FOUR_PART:
        *target = *from_file;
        break;
    case VERSION_KIND_THREE_PART:
        target->major = from_file->major;
        target->minor = from_file->minor;
        target->micro = from_file->micro;
        if (target->kind == VERSION_KIND_UNKNOWN)
            target->kind = VERSION_KIND_THREE_PART;
        else if (target->kind == VERSION_KIND_BUILD_ONLY)
            target->kind = VERSION_KIND_FOUR_PART;
        break;
    case VERSION_KIND_BUILD_ONLY:
        target->build = from_file->build;
        if (target->kind == VERSION_KIND_UNKNOWN)
            target->kind = VERSION_KIND_BUILD_ONLY;
        else if (target->kind == VERSION_KIND_THREE_PART)
            target->kind = VERSION_KIND_FOUR_PART;
        break;
    default:
        break;
    }
}

void kpx_version_text(const kpx_version* v, char* buf, size_t size)
{
    int major = static_cast<int>(v->major), minor = static_cast<int>(v->minor);
    int micro = static_cast<int>(v->micro), build = static_cast<int>(v->build);
    switch (v->kind) {
    case VERSION_KIND_THREE_PART:
        std::snprintf(buf, size, "%d.%d.%d", major, minor, micro);
        break;
    case VERSION_KIND_FOUR_PART:
        std::snprintf(buf, size, "%d.%d.%d.%d", major, minor, micro, build);
        break;
    case VERSION_KIND_BUILD_ONLY:
        std::snprintf(buf, size, "%d", build);
        break;
    case VERSION_KIND_UNKNOWN:
        std::snprintf(buf, size, "Invalid");
        break;
    default:
        std::snprintf(buf, size, "Unknown");
        break;
    }
}
