// Size arguments of the utilities: a decimal number with an optional unit
// letter (B, K, M, G, T, P in powers of two or of ten, or % for a
// percentage). Refusals are explained on standard error.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "console.h"

namespace {

constexpr unsigned long long kSizeMax = ~0ull;
constexpr unsigned kPercentMax = 100;

// The multiplier of a unit letter (0 none or B); false for a letter without
// one ('%' included).
bool multiplier_of(char unit, bool powers_of_two, unsigned long long* out)
{
    static const char kUnits[] = "KMGTP";
    if (unit == 0 || unit == 'B') {
        *out = 1;
        return true;
    }
    const char* p = std::strchr(kUnits, unit);
    if (p == nullptr)
        return false;
    unsigned long long m = 1;
    for (long i = 0; i <= p - kUnits; ++i)
        m *= powers_of_two ? 1024 : 1000;
    *out = m;
    return true;
}

}  // namespace

void util_print_unit_choices(char option, const char* allowed_units, const char* const* unit_names,
                             char offending)
{
    std::fprintf(stderr, "Argument -%c has invalid units '%c'. Must be one of ", option, offending);
    size_t letters = std::strlen(allowed_units);
    for (size_t i = 0; i < letters; ++i)
        std::fprintf(stderr, "%s'%c'", i == 0 ? "" : ",", allowed_units[i]);
    std::fprintf(stderr, "\n    (");
    for (size_t i = 0; unit_names != nullptr && unit_names[i] != nullptr && i < letters; ++i)
        std::fprintf(stderr, "%s%s", i == 0 ? "" : ", ", unit_names[i]);
    std::fprintf(stderr, ")\n");
}

int util_parse_size_argument(const char* text, char option, const char* allowed_units,
                             const char* const* unit_names, uint8_t* percent_flag, uint32_t* percentage,
                             uint64_t* bytes, bool powers_of_two, bool units_required, bool zero_allowed)
{
    if (text == nullptr || allowed_units == nullptr)
        return 1;
    // Leading blanks and a '+' are read as the standard conversion reads
    // them; a '-' is not part of a size: "-5" reads as no number at all
    // rather than as 2^64 - 5.
    const char* digits = text;
    while (std::isspace(static_cast<unsigned char>(*digits)))
        ++digits;
    if (*digits == '+')
        ++digits;
    unsigned long long number = 0;
    const char* unit_part = text;
    bool too_large = false;
    if (std::isdigit(static_cast<unsigned char>(*digits))) {
        char* end = nullptr;
        errno = 0;
        number = std::strtoull(digits, &end, 10);
        too_large = errno == ERANGE;
        unit_part = end;
    }
    if (!zero_allowed && number == 0) {
        std::fprintf(stderr, "Invalid argument '%s' for -%c. Size must be numeric and non-zero,\n", text, option);
        std::fprintf(stderr, "    and must be less than %llu\n", kSizeMax);
        return 2;
    }
    if (zero_allowed && number == 0 && *unit_part != '\0') {
        std::fprintf(stderr, "Invalid argument '%s' for -%c. Size must be numeric.\n", text, option);
        std::fprintf(stderr, "    and must be less than %llu\n", kSizeMax);
        return 2;
    }
    if (percent_flag != nullptr)
        *percent_flag = 0;

    char unit = 0;
    if (std::strlen(unit_part) >= 2) {
        std::fprintf(stderr, "Invalid unit specification '%s'.\n", unit_part);
        return 2;
    }
    if (*unit_part != '\0') {
        unit = static_cast<char>(std::toupper(static_cast<unsigned char>(*unit_part)));
    } else if (units_required) {
        std::fprintf(stderr, "Invalid parameter '-%c %s'.\n", option, text);
        std::fprintf(stderr, "  Did you specify units?\n");
        return 2;
    }
    if (unit != 0 && std::strchr(allowed_units, unit) == nullptr) {
        util_print_unit_choices(option, allowed_units, unit_names, unit);
        return 2;
    }

    if (unit == '%' && percent_flag != nullptr) {
        *percent_flag = 1;
        if (too_large || number < 1 || number > kPercentMax) {
            std::fprintf(stderr, "Invalid argument '%s' for -%c.  Percentage must be between 1%% and %u%%.\n",
                         text, option, kPercentMax);
            return 2;
        }
        if (bytes != nullptr)
            *bytes = 0;
        if (percentage != nullptr)
            *percentage = static_cast<uint32_t>(number);
        return 0;
    }
    unsigned long long multiplier = 1;
    if (unit != '%' && !multiplier_of(unit, powers_of_two, &multiplier)) {
        std::fprintf(stderr, "Internal error, unhandled unit type: %c.\n", unit);
        return 1;
    }
    // A number past 2^64 - 1 is refused like any other that is too large.
    unsigned long long limit = kSizeMax / multiplier;
    if (too_large || number > limit) {
        std::fprintf(stderr, "Invalid argument '%s' for -%c. Size must be less than %llu\n", text, option, limit);
        return 2;
    }
    if (bytes != nullptr)
        *bytes = number * multiplier;
    if (percentage != nullptr)
        *percentage = 0;
    return 0;
}
