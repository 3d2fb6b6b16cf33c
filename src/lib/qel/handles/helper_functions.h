// Value conversions and enumeration maps: system-monitor codes, rates,
// the PCIe bandwidth rule, version comparison, board-kind maps and the text
// forms of a device's location and PCI address. Pure and reentrant; maps
// answer false ("no value") outside their domain and the caller stores
// nothing.
#ifndef QEL_HANDLES_HELPER_FUNCTIONS_H
#define QEL_HANDLES_HELPER_FUNCTIONS_H

#include <cstddef>
#include <cstdint>
#include <string>

// Version record of the firmware update and the version barriers.
struct version_record {
    uint32_t major;
    uint32_t minor;
    uint32_t micro;
    uint32_t build;
    int32_t kind;  // -1 unknown; 2 known only by its build; else four-part
};
static_assert(sizeof(version_record) == 20, "version record layout");

constexpr int32_t VERSION_KIND_UNKNOWN = -1;
constexpr int32_t VERSION_KIND_THREE_PART = 0;  // major.minor.micro, build 0
constexpr int32_t VERSION_KIND_FOUR_PART = 1;
constexpr int32_t VERSION_KIND_BUILD_ONLY = 2;

// System-monitor conversions: the top ten bits of a code are the ADC value.
double sysmon_temp_deg_c(uint16_t code);
double sysmon_volts(uint16_t code);
int8_t sysmon_temp_coarse(uint16_t code);
double sysmon_fraction(uint16_t code);
double sysmon_high_from_shutdown(float value);
// Remaining rated writes in per cent (not clamped); *valid false and 0.0
// when the rating is 0.
double writes_remaining_percent(uint64_t bytes_written, uint32_t rated_tbytes, uint8_t* valid);
// 0 for 0; 10 below 2000; 20 up to 9999; 30 from 10000.
uint32_t write_reg_level_bucket(uint32_t average);
// Value of the leading decimal digits and their count (0, 0 for none).
uint32_t parse_decimal(const char* text, uint32_t* digits);
// "a.b" as a x 1000 + b scaled by its size (b <= 9: x100, <= 99: x10).
uint32_t version_text_to_number(const char* text, uint32_t* digits);

namespace qel {

class helper_functions {
public:
    virtual ~helper_functions() = default;

    // Link speed code 1, 2, 3 -> 0, 1, 2.
    static bool map_pcie_link_speed(uint32_t code, uint64_t* out);
    // MB/s of a link of the given mapped speed code and lane count.
    static double pcie_lane_bandwidth(uint64_t speed, uint8_t lanes);
    // 2 when required <= bandwidth (or a NaN), 1 when minimum <= bandwidth, else 0.
    static uint32_t pcie_bandwidth_compatibility(float bandwidth, float minimum, float required);
    // Bit n - 1 of the status for n 1..4; 0 otherwise.
    static uint32_t pcie_status_bit(uint32_t status, uint32_t n);
    static double milliwatts_to_watts(uint32_t mw);
    // Board-record kind 1..16 -> 0..15.
    static bool map_board_kind(uint32_t kind, uint64_t* out);
    // Devices a board of this kind carries; kinds above 15 answer true and
    // write nothing.
    static bool expected_device_count(uint64_t kind, uint16_t* out);
    // 1 when b is newer than a, -1 when older, 0 when equal.
    static int32_t compare_versions(uint32_t a_major, uint32_t a_minor, uint32_t a_micro,
                                    uint32_t a_build, int32_t a_kind, uint32_t b_major,
                                    uint32_t b_minor, uint32_t b_micro, uint32_t b_build,
                                    int32_t b_kind, bool mask30);
    static int32_t compare_version_records(const version_record* a, const version_record* b,
                                           bool mask30);
    // Where a device sits on its board ("2 Upper", "0 Center", "Unknown").
    static bool location_text(uint64_t board_kind, uint16_t port, std::string* out);
    // "0b:00.0".
    static void pci_address_text(uint8_t bus, uint8_t device, uint8_t function, std::string* out);
    static void hex_text(const uint8_t* bytes, size_t count, std::string* out);
    typedef int (*progress_fn)(uint32_t, uint32_t, int32_t, void*);
    static int report_progress(progress_fn callback, uint32_t a, uint32_t b, int16_t percent,
                               void* context);
};

}  // namespace qel

#endif
