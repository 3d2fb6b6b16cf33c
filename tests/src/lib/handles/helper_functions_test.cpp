// Value conversions and enumeration maps.
#include "handles/helper_functions.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace {

using qel::helper_functions;

TEST(Sysmon, Conversions)
{
    EXPECT_NEAR(sysmon_temp_deg_c(0x9C40), 34.45, 0.01);
    EXPECT_NEAR(sysmon_temp_deg_c(0), -273.15, 1e-9);
    EXPECT_NEAR(sysmon_volts(0xFFC0), 2.997, 0.001);
    EXPECT_DOUBLE_EQ(sysmon_high_from_shutdown(90.0f), 85.0);
}

TEST(Rates, WriteRegulationBucketsAndRemainingWrites)
{
    struct row {
        uint32_t avg, bucket;
    } rows[] = {{0, 0}, {1, 10}, {1999, 10}, {2000, 20}, {9999, 20}, {10000, 30}};
    for (const row& r : rows)
        EXPECT_EQ(write_reg_level_bucket(r.avg), r.bucket) << r.avg;

    uint8_t valid = 1;
    EXPECT_EQ(writes_remaining_percent(5, 0, &valid), 0.0);
    EXPECT_EQ(valid, 0);
    EXPECT_NEAR(writes_remaining_percent(25000000000000ull, 100, &valid), 75.0, 0.01);
    EXPECT_EQ(valid, 1);
    EXPECT_LT(writes_remaining_percent(200000000000000ull, 100, &valid), 0.0);  // not clamped
}

TEST(Text, DecimalAndVersionText)
{
    uint32_t d = 9;
    EXPECT_EQ(parse_decimal("42x", &d), 42u);
    EXPECT_EQ(d, 2u);
    EXPECT_EQ(parse_decimal("x", &d), 0u);
    EXPECT_EQ(d, 0u);
    struct row {
        const char* text;
        uint32_t want;
    } rows[] = {{"3.2", 3200}, {"3.25", 3250}, {"3.05", 3500}, {"7", 7000}, {"7.", 7000}, {"2.100", 2100}};
    for (const row& r : rows)
        EXPECT_EQ(version_text_to_number(r.text, &d), r.want) << r.text;
    EXPECT_EQ(version_text_to_number("3.2", nullptr), 0u);
}

TEST(Pcie, LinkSpeedBandwidthAndStatus)
{
    uint64_t s = 99;
    EXPECT_TRUE(helper_functions::map_pcie_link_speed(2, &s));
    EXPECT_EQ(s, 1u);
    EXPECT_FALSE(helper_functions::map_pcie_link_speed(4, &s));
    EXPECT_DOUBLE_EQ(helper_functions::pcie_lane_bandwidth(1, 8), 4000.0);
    EXPECT_NEAR(helper_functions::pcie_lane_bandwidth(2, 1), 984.6154, 0.001);
    EXPECT_EQ(helper_functions::pcie_lane_bandwidth(3, 8), 0.0);
    EXPECT_EQ(helper_functions::pcie_bandwidth_compatibility(250, 250, 1000), 1u);
    EXPECT_EQ(helper_functions::pcie_bandwidth_compatibility(1000, 250, 1000), 2u);
    EXPECT_EQ(helper_functions::pcie_bandwidth_compatibility(200, 250, 1000), 0u);
    EXPECT_EQ(helper_functions::pcie_bandwidth_compatibility(std::nanf(""), 250, 1000), 2u);
    EXPECT_EQ(helper_functions::pcie_status_bit(0x8, 4), 1u);
    EXPECT_EQ(helper_functions::pcie_status_bit(0xF, 5), 0u);
}

TEST(Versions, Comparison)
{
    struct row {
        version_record a, b;
        bool mask30;
        int32_t want;
    } rows[] = {
        {{1, 2, 3, 5, 0}, {1, 2, 3, 6, 0}, false, 1},
        {{1, 2, 3, 0x40000006, 0}, {1, 2, 3, 6, 0}, true, -1},  // four-part: whole builds
        {{0, 0, 0, 0x40004000, 2}, {1, 2, 2, 17350, 2}, true, 1},
        {{0, 0, 0, 0x40004000, 2}, {1, 2, 2, 17350, 2}, false, -1},
        {{1, 0, 0, 0, -1}, {1, 0, 0, 0, -1}, false, -1},
        {{1, 0, 0, 0, -1}, {1, 0, 0, 0, 0}, false, 1},
        {{2, 0, 0, 0, 0}, {1, 9, 9, 9, 0}, false, -1},
        {{1, 2, 3, 4, 0}, {1, 2, 3, 4, 0}, false, 0},
    };
    for (const row& r : rows)
        EXPECT_EQ(helper_functions::compare_version_records(&r.a, &r.b, r.mask30), r.want)
            << r.a.build << " vs " << r.b.build;
}

TEST(Maps, BoardKindsLocationsAndAddresses)
{
    uint64_t k = 0;
    EXPECT_FALSE(helper_functions::map_board_kind(0, &k));
    EXPECT_FALSE(helper_functions::map_board_kind(17, &k));
    EXPECT_TRUE(helper_functions::map_board_kind(16, &k));
    EXPECT_EQ(k, 15u);

    uint16_t n = 77;
    EXPECT_TRUE(helper_functions::expected_device_count(3, &n));
    EXPECT_EQ(n, 8u);
    EXPECT_FALSE(helper_functions::expected_device_count(12, &n));
    n = 77;
    EXPECT_TRUE(helper_functions::expected_device_count(40, &n));
    EXPECT_EQ(n, 77u);

    struct loc {
        uint64_t kind;
        uint16_t port;
        bool ok;
        const char* text;
    } rows[] = {{4, 6, true, "2 Upper"}, {4, 3, true, "3 Lower"}, {2, 2, true, "Unknown"},
                {14, 1, true, "1 Lower"}, {1, 0, true, "0 Center"}, {7, 0, false, ""},
                {17, 0, true, ""}};
    for (const loc& r : rows) {
        std::string t = "junk";
        EXPECT_EQ(helper_functions::location_text(r.kind, r.port, &t), r.ok) << r.kind;
        EXPECT_EQ(t, r.text) << r.kind << "/" << r.port;
    }
    std::string a;
    helper_functions::pci_address_text(0x0B, 0, 0, &a);
    EXPECT_EQ(a, "0b:00.0");
    helper_functions::pci_address_text(0x81, 0x1F, 7, &a);
    EXPECT_EQ(a, "81:1f.7");
    const uint8_t bytes[] = {0x00, 0xAB, 0x0F};
    helper_functions::hex_text(bytes, 3, &a);
    EXPECT_EQ(a, "00ab0f");
}

}  // namespace
