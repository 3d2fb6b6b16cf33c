// Board, product and device record loaders over built information images:
// conversions, the derived legacy part number, the OEM codes and their
// fallback, exclusions, a damaged device record and the adapter's expected
// device count.
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "handles/board_handle.h"
#include "handles/vxm_handle.h"
#include "qel_kinds.h"

namespace {

namespace A = qel::attr;

// A record loader's host: the device base class with a PCI identity group
// that answers the subsystem vendor given.
class probe final : public qel::vxm_base_handle {
public:
    explicit probe(int subsystem_vendor = -1) : vendor_(subsystem_vendor) {}
    qel_handle_kind kind() const override { return QEL_KIND_VXM; }
    const char* type_name() const override { return "probe"; }
    qel_result open(error_record*) override { return 0; }
    qel_result close(error_record*) override { return 0; }
    bool is_open(error_record*) override { return true; }
    qel_result group_of(attribute_id id, attribute_group* g, error_record* err) override
    {
        return qel_vxm_attribute_group(id, g, err);
    }
    qel_result load_group(attribute_group g, error_record* err) override
    {
        if (vendor_ >= 0)
            store_u16(A::pci_subsys_vendor_id, static_cast<uint16_t>(vendor_));
        return store_group_result_from_ok(g, vendor_ >= 0, err);
    }
    const char* device_path() const override { return "/dev/zmc0"; }
    qel_result open_csr(error_record*) override { return 15; }
    ::csr_context* csr() override { return nullptr; }
    qel_result close_csr(error_record*) override { return 15; }

private:
    int vendor_;
};

class adapter_probe final : public qel::adapter_base_handle {
public:
    qel_handle_kind kind() const override { return QEL_KIND_ADAPTER; }
    const char* type_name() const override { return "probe"; }
    qel_result load_group(attribute_group, error_record*) override { return 0; }
    qel_result group_of(attribute_id id, attribute_group* g, error_record* err) override
    {
        return qel_adapter_attribute_group(id, g, err);
    }
};

// An image of the records the builder function adds.
struct image {
    info_area area;
    image() { info_area_init(&area); }
    image& record(uint8_t id, const std::function<void(uint16_t*, info_record*)>& items, bool damage = false)
    {
        info_record* r = info_record_begin(&area, id);
        EXPECT_NE(r, nullptr);
        items(&area.used, r);
        EXPECT_EQ(info_record_close(&area.used, r), 0);
        if (damage)
            r[5] ^= 0x01;  // an item byte: the CRC no longer matches
        return *this;
    }
    info_area* close()
    {
        EXPECT_EQ(info_area_close(&area), 0);
        return &area;
    }
};

std::string text(const qel::handle_base& h, attribute_id id)
{
    const char* s = nullptr;
    return h.get_string(id, &s) ? s : "<absent>";
}

uint64_t number(const qel::handle_base& h, attribute_id id)
{
    uint8_t b = 0;
    uint16_t v16 = 0;
    uint32_t v32 = 0;
    uint64_t v64 = 0;
    if (h.get_u64(id, &v64))
        return v64;
    if (h.get_u32(id, &v32))
        return v32;
    if (h.get_u16(id, &v16))
        return v16;
    if (h.get_bool(id, &b))
        return b;
    return ~0ull;
}

constexpr uint64_t absent = ~0ull;

class BoardRecords : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(qel_vxm_build_tables());
        ASSERT_TRUE(qel_adapter_build_tables());
    }
    void TearDown() override { qel_fini(); }
};

TEST_F(BoardRecords, DeviceImageGivesEveryRecordsItemsInTheirForms)
{
    image img;
    img.record(INFO_RECORD_PRODUCT,
               [](uint16_t* u, info_record* r) {
                   info_record_add_string(u, r, 1, "Card 3.2TB");
                   info_record_add_string(u, r, 2, "C3");
                   info_record_add_string(u, r, 4, "AB-CD_EF");
                   info_record_add_string(u, r, 8, "61240");  // partner 3
                   info_record_add_string(u, r, 10, "Z-77");
                   info_record_add_string(u, r, 12, "past the last tag");
               })
        .record(INFO_RECORD_BOARD,
                [](uint16_t* u, info_record* r) {
                    info_record_add_string(u, r, 1, "board serial");
                    info_record_add_string(u, r, 2, "Board X");
                    info_record_add_u16(u, r, 3, 14);  // kind 13
                    info_record_add_u32(u, r, 6, 3200);
                    info_record_add_u8(u, r, 7, 1);  // holdup type 2
                    info_record_add_u8(u, r, 8, 3);  // no requirement code
                    info_record_add_bool(u, r, 9, true);
                })
        .record(INFO_RECORD_DEVICE, [](uint16_t* u, info_record* r) {
            info_record_add_u32(u, r, 1, 400);
            info_record_add_u32(u, r, 3, 4000);
            info_record_add_bool(u, r, 7, true);
            info_record_add_bool(u, r, 8, false);
            info_record_add_u16(u, r, 10, 1825);  // not a device attribute
            info_record_add_u16(u, r, 13, 85);
            info_record_add_u8(u, r, 15, 0x0B);
            info_record_add_u32(u, r, 23, 5);
            info_record_add_u8(u, r, 24, 2);
        });
    probe h(0x1cf2);
    ASSERT_TRUE(h.load_info_records(img.close(), qel::exclusion_set{A::serial_number}));

    const struct {
        attribute_id id;
        const char* want;
    } texts[] = {
        {A::product_name, "Card 3.2TB"},
        {A::product_name_short, "C3"},
        {A::part_number_pa, "AB-CD_EF"},
        {A::part_number_legacy, "ABCD"},
        {A::zmt_serial_number, "Z-77"},
        {A::board_name, "Board X"},
        {A::serial_number, "<absent>"},  // excluded
    };
    for (const auto& t : texts)
        EXPECT_EQ(text(h, t.id), t.want) << t.id;
    const struct {
        attribute_id id;
        uint64_t want;
    } numbers[] = {
        {A::oem, 3},
        {A::board_kind, 13},
        {A::required_pcie_bandwidth_mbps, 3200},
        {A::powercut_holdup_type, 2},
        {A::external_power_requirement, absent},
        {A::has_adapter, 1},
        {A::shipped_capacity_bytes, 400000000},
        {A::rated_endurance_tbytes, 4000},
        {A::lifetime_ext_allow_disable, 1},
        {A::lifetime_ext_allow_enable, 0},
        {A::lifetime_ext_days, absent},
        {A::thermal_threshold_deg_c, 85},
        {A::nand_module_mask, 11},
        {A::nand_module_count, 3},
        {A::max_overformat_size_bytes, 5000000},
        {A::virtual_controller_configured_count, 2},
        {A::dual_plane_enabled, 0},  // no tag 4
    };
    for (const auto& n : numbers)
        EXPECT_EQ(number(h, n.id), n.want) << n.id;
}

TEST_F(BoardRecords, OemCodesAndTheirFallbackToTheSubsystemVendor)
{
    const struct {
        const char* first;   // OEM items of the product record (null: none)
        const char* second;
        int subsystem_vendor;  // -1: the PCI identity cannot be read
        uint64_t want;
    } cases[] = {
        {"61237", nullptr, 0x1cf8, 0},         // the maker's own number
        {"61245", nullptr, -1, 8},
        {"99", "61238", 0x8086, absent},       // an unknown partner stops later items
        {"99", nullptr, 0x1cf9, 2},            // and leaves the subsystem vendor's code
        {"61238x", nullptr, 0x8086, absent},   // not a number
        {nullptr, nullptr, 0x1cf8, 1},         // from the subsystem vendor
        {nullptr, nullptr, 0x1cf2, 0},
        {nullptr, nullptr, 0x8086, absent},
        {nullptr, nullptr, -1, absent},
    };
    for (const auto& c : cases) {
        image img;
        img.record(INFO_RECORD_PRODUCT,
                   [&](uint16_t* u, info_record* r) {
                       info_record_add_string(u, r, 1, "P");
                       if (c.first)
                           info_record_add_string(u, r, 8, c.first);
                       if (c.second)
                           info_record_add_string(u, r, 8, c.second);
                   })
            .record(INFO_RECORD_DEVICE, [](uint16_t* u, info_record* r) { info_record_add_bool(u, r, 4, true); });
        probe h(c.subsystem_vendor);
        EXPECT_TRUE(h.load_info_records(img.close(), {}));
        EXPECT_EQ(number(h, A::oem), c.want) << (c.first ? c.first : "-") << " " << c.subsystem_vendor;
        EXPECT_EQ(number(h, A::dual_plane_enabled), 1u);
    }
}

TEST_F(BoardRecords, PartNumbersAndADamagedDeviceRecord)
{
    // A legacy part number the board gives stays; a PA number without '-'
    // or '_' is copied as it is; a device record with a bad CRC ends the
    // walk and the image counts as one without a device record.
    image img;
    img.record(INFO_RECORD_BOARD, [](uint16_t* u, info_record* r) { info_record_add_string(u, r, 5, "OLD-1"); })
        .record(INFO_RECORD_PRODUCT, [](uint16_t* u, info_record* r) { info_record_add_string(u, r, 4, "PLAIN"); })
        .record(INFO_RECORD_DEVICE, [](uint16_t* u, info_record* r) { info_record_add_u32(u, r, 1, 1); }, true);
    probe h;
    EXPECT_FALSE(h.load_info_records(img.close(), {}));
    EXPECT_EQ(text(h, A::part_number_legacy), "OLD-1");
    EXPECT_EQ(text(h, A::part_number_pa), "PLAIN");
    EXPECT_EQ(number(h, A::shipped_capacity_bytes), absent);

    image plain;
    plain.record(INFO_RECORD_PRODUCT, [](uint16_t* u, info_record* r) { info_record_add_string(u, r, 4, "PLAIN"); })
        .record(INFO_RECORD_DEVICE, [](uint16_t* u, info_record* r) { info_record_add_u32(u, r, 2, 512); });
    probe only;
    EXPECT_TRUE(only.load_device_records_only(plain.close(), {}));
    EXPECT_EQ(number(only, A::shipped_sector_size_bytes), 512u);
    EXPECT_EQ(text(only, A::part_number_pa), "<absent>");
    EXPECT_EQ(text(only, A::part_number_legacy), "<absent>");
}

TEST_F(BoardRecords, AdapterExpectsTheDevicesItsBoardKindCarries)
{
    const struct {
        uint16_t item;  // board kind item (kind + 1)
        uint64_t want;
    } cases[] = {{1, 1}, {2, 2}, {4, 8}, {5, 8}, {6, absent}, {13, absent}, {16, absent}, {14, 2}, {17, absent}};
    for (const auto& c : cases) {
        image img;
        img.record(INFO_RECORD_BOARD, [&](uint16_t* u, info_record* r) {
            info_record_add_string(u, r, 1, "S1");
            info_record_add_u16(u, r, 3, c.item);
        });
        adapter_probe h;
        EXPECT_EQ(h.load_adapter_records(img.close(), {}, nullptr), 0u);
        EXPECT_EQ(number(h, A::num_expected_vxm), c.want) << c.item;
        EXPECT_EQ(text(h, A::serial_number), "S1");
    }
}

}  // namespace
