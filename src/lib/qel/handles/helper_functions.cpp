// Value conversions and enumeration maps.
#include "helper_functions.h"

#include <cmath>
#include <cstdio>
#include <cstring>

double sysmon_temp_deg_c(uint16_t code)
{
    return static_cast<double>(code >> 6) * 503.975 * (1.0 / 1024.0) - 273.15;
}

double sysmon_volts(uint16_t code) { return static_cast<double>(code >> 6) * (1.0 / 1024.0) * 3.0; }

int8_t sysmon_temp_coarse(uint16_t code)
{
    return static_cast<int8_t>(static_cast<int32_t>((static_cast<uint32_t>(code) * 504u) >> 16) - 17);
}

double sysmon_fraction(uint16_t code) { return code / 65535.0; }

double sysmon_high_from_shutdown(float value) { return static_cast<double>(value) - 5.0; }

double writes_remaining_percent(uint64_t bytes_written, uint32_t rated_tbytes, uint8_t* valid)
{
    const float tera = 1e12f;  // 999,999,995,904 as a 32-bit float
    double rated = static_cast<double>(rated_tbytes) * static_cast<double>(tera);
    if (!(rated > 0.0)) {
        if (valid != nullptr)
            *valid = 0;
        return 0.0;
    }
    float written = static_cast<float>(bytes_written);
    if (valid != nullptr)
        *valid = 1;
    return (1.0 - static_cast<double>(written) / rated) * 100.0;
}

uint32_t write_reg_level_bucket(uint32_t average)
{
    if (average == 0)
        return 0;
    if (average < 2000)
        return 10;
    if (average <= 9999)
        return 20;
    return 30;
}

uint32_t parse_decimal(const char* text, uint32_t* digits)
{
    uint32_t value = 0, n = 0;
    if (text != nullptr) {
        while (text[n] >= '0' && text[n] <= '9') {
            value = value * 10u + static_cast<uint32_t>(text[n] - '0');
            ++n;
        }
    }
    if (digits != nullptr)
        *digits = n;
    return value;
}

uint32_t version_text_to_number(const char* text, uint32_t* digits)
{
    if (digits == nullptr || text == nullptr)
        return 0;
    uint32_t a = parse_decimal(text, digits);
    uint32_t result = a * 1000u;
    const char* dot = std::strchr(text, '.');
    if (dot == nullptr || dot[1] < '0' || dot[1] > '9')
        return result;
    uint32_t n = 0;
    uint32_t b = parse_decimal(dot + 1, &n);
    if (b <= 9)
        b *= 100u;
    else if (b <= 99)
        b *= 10u;
    return result + b;
}

namespace qel {

bool helper_functions::map_pcie_link_speed(uint32_t code, uint64_t* out)
{
    if (code < 1 || code > 3)
        return false;
    *out = code - 1;
    return true;
}

double helper_functions::pcie_lane_bandwidth(uint64_t speed, uint8_t lanes)
{
    double rate;
    switch (speed) {
    case 0: rate = 0.25; break;
    case 1: rate = 0.5; break;
    case 2: rate = static_cast<double>(0.9846154f) * 8.0 * 0.125; break;
    default: return 0.0;
    }
    return rate * lanes * 1000.0;
}

uint32_t helper_functions::pcie_bandwidth_compatibility(float bandwidth, float minimum, float required)
{
    if (std::isnan(bandwidth) || std::isnan(required) || required <= bandwidth)
        return 2;
    if (minimum <= bandwidth)
        return 1;
    return 0;
}

uint32_t helper_functions::pcie_status_bit(uint32_t status, uint32_t n)
{
    if (n < 1 || n > 4)
        return 0;
    return (status >> (n - 1)) & 1u;
}

double helper_functions::milliwatts_to_watts(uint32_t mw) { return mw / 1000.0; }

bool helper_functions::map_board_kind(uint32_t kind, uint64_t* out)
{
    if (kind < 1 || kind > 16)
        return false;
    *out = kind - 1;
    return true;
}

bool helper_functions::expected_device_count(uint64_t kind, uint16_t* out)
{
    switch (kind) {
    case 0: case 10: case 11: case 14: *out = 1; return true;
    case 1: case 2: case 13: *out = 2; return true;
    case 3: case 4: *out = 8; return true;
    case 5: case 6: case 7: case 8: case 9: case 12: case 15: return false;
    default: return true;  // above 15: nothing written
    }
}

int32_t helper_functions::compare_versions(uint32_t a_major, uint32_t a_minor, uint32_t a_micro,
                                           uint32_t a_build, int32_t a_kind, uint32_t b_major,
                                           uint32_t b_minor, uint32_t b_micro, uint32_t b_build,
                                           int32_t b_kind, bool mask30)
{
    if (b_kind == VERSION_KIND_UNKNOWN)
        return -1;
    if (a_kind == VERSION_KIND_UNKNOWN)
        return 1;
    if (a_kind == VERSION_KIND_BUILD_ONLY || b_kind == VERSION_KIND_BUILD_ONLY) {
        uint32_t ab = a_build, bb = b_build;
        if (mask30) {
            ab &= 0x3fffffffu;
            bb &= 0x3fffffffu;
        }
        int32_t sa = static_cast<int32_t>(ab), sb = static_cast<int32_t>(bb);
        if (sa > sb)
            return -1;
        return sa == sb ? 0 : 1;
    }
    const uint32_t a[4] = {a_major, a_minor, a_micro, a_build};
    const uint32_t b[4] = {b_major, b_minor, b_micro, b_build};
    for (int i = 0; i < 4; ++i) {
        if (a[i] != b[i])
            return b[i] > a[i] ? 1 : -1;
    }
    return 0;
}

int32_t helper_functions::compare_version_records(const version_record* a, const version_record* b,
                                                  bool mask30)
{
    return compare_versions(a->major, a->minor, a->micro, a->build, a->kind, b->major, b->minor,
                            b->micro, b->build, b->kind, mask30);
}

bool helper_functions::location_text(uint64_t board_kind, uint16_t port, std::string* out)
{
    out->clear();
    switch (board_kind) {
    case 1: case 11: case 12: case 15:
        *out = std::to_string(port) + " Center";
        return true;
    case 2: case 3: case 14:
        if (port == 0)
            *out = "0 Upper";
        else if (port == 1)
            *out = "1 Lower";
        else
            *out = "Unknown";
        return true;
    case 4: case 5:
        if (port < 4)
            *out = std::to_string(port) + " Lower";
        else
            *out = std::to_string(port - 4) + " Upper";
        return true;
    default:
        return board_kind > 16;
    }
}

void helper_functions::pci_address_text(uint8_t bus, uint8_t device, uint8_t function, std::string* out)
{
    char buf[16];
    std::snprintf(buf, sizeof(buf), "%02x:%02x.%x", bus, device, function);
    *out = buf;
}

void helper_functions::hex_text(const uint8_t* bytes, size_t count, std::string* out)
{
    static const char digits[] = "0123456789abcdef";
    out->clear();
    out->reserve(count * 2);
    for (size_t i = 0; i < count; ++i) {
        out->push_back(digits[bytes[i] >> 4]);
        out->push_back(digits[bytes[i] & 15]);
    }
}

int helper_functions::report_progress(progress_fn callback, uint32_t a, uint32_t b, int16_t percent,
                                      void* context)
{
    if (callback == nullptr)
        return percent;
    return callback(a, b, percent < 100 ? percent : 100, context);
}

}  // namespace qel
