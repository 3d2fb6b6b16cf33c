// The adapter handle against a test control device (records the real
// driver's card model cannot be made to give: link figures, invalid fields,
// board images of every shape), and the calls of the interface-only kinds.
#include "handles/adapter_handle.h"

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "fake_driver.h"
#include "handles/info_record.h"
#include "qel_kinds.h"

namespace {

namespace A = qel::attr;
using qel::adapter_handle;
using zmt_test::ctl_server;
using zmt_test::fake_driver;
using zmt_test::sysroot;

void put32(void* rec, size_t off, uint32_t v) { std::memcpy(static_cast<uint8_t*>(rec) + off, &v, 4); }
void put16(void* rec, size_t off, uint16_t v) { std::memcpy(static_cast<uint8_t*>(rec) + off, &v, 2); }

class Adapter : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(qel_vxm_build_tables());
        ASSERT_TRUE(qel_adapter_build_tables());
        info_area_init(&adapter_image);
        info_area_init(&controller_image);
        drv.extra[ZAMTREL_IOCTL_QUERY_MID_LOCATORS] = [](void* a) {
            auto* l = static_cast<zamtrel_ioctl_mid_locators*>(a);
            *l = {};
            l->locator[1].eeprom_address = 0xA8;
            l->locator[3].eeprom_address = 0xA0;
            return 0;
        };
        drv.extra[ZAMTREL_IOCTL_QUERY_MID] = [this](void* a) {
            auto* m = static_cast<zamtrel_ioctl_mid*>(a);
            ++mid_reads;
            if (m->locator.eeprom_address == 0xA8 && adapter_error)
                return -adapter_error;
            m->image = m->locator.eeprom_address == 0xA0 ? controller_image : adapter_image;
            return 0;
        };
        dev = std::make_unique<ctl_server>(root.device(0), drv.handler());
        ASSERT_EQ(qel_vxm_create_by_index(0, &device, nullptr), 0u);
    }
    void TearDown() override
    {
        qel_destroy(&device, nullptr);
        qel_fini();
    }
    // A board record with the serial number (null: none) and the board kind
    // item (0: none) and the bandwidth requirement (0: none).
    static void board(info_area* a, const char* serial, uint16_t kind_item, uint32_t required = 0)
    {
        info_record* r = info_record_begin(a, INFO_RECORD_BOARD);
        ASSERT_NE(r, nullptr);
        if (serial)
            info_record_add_string(&a->used, r, 1, serial);
        if (kind_item)
            info_record_add_u16(&a->used, r, 3, kind_item);
        if (required)
            info_record_add_u32(&a->used, r, 6, required);
        info_record_close(&a->used, r);
        info_area_close(a);
    }
    std::unique_ptr<adapter_handle> make()
    {
        adapter_handle* h = nullptr;
        EXPECT_EQ(adapter_handle::create(&h, nullptr, device), 0u);
        return std::unique_ptr<adapter_handle>(h);
    }

    sysroot root;
    fake_driver drv;
    std::unique_ptr<ctl_server> dev;
    qel_handle device = nullptr;
    info_area adapter_image, controller_image;
    int adapter_error = 0;
    int mid_reads = 0;
};

TEST_F(Adapter, BoardInformationFromTheAdaptersEepromOrElseTheControllers)
{
    const struct {
        const char* adapter_serial;  // null: no serial in the adapter's image
        int adapter_error;
        const char* want;
        int reads;
    } cases[] = {
        {"A-1", 0, "A-1", 1},
        {nullptr, 0, "C-1", 2},
        {"A-1", EIO, "C-1", 2},
    };
    for (const auto& c : cases) {
        info_area_init(&adapter_image);
        info_area_init(&controller_image);
        board(&adapter_image, c.adapter_serial, 2);
        board(&controller_image, "C-1", 4);
        adapter_error = c.adapter_error;
        mid_reads = 0;
        auto h = make();
        error_record err{};
        ASSERT_EQ(h->fetch_attribute(A::serial_number, &err), 0u) << err.message;
        const char* sn = nullptr;
        ASSERT_TRUE(h->get_string(A::serial_number, &sn));
        EXPECT_STREQ(sn, c.want);
        EXPECT_EQ(mid_reads, c.reads);
    }
    // The second image's failure is the group's outcome.
    info_area_init(&adapter_image);
    board(&adapter_image, nullptr, 2);
    drv.extra[ZAMTREL_IOCTL_QUERY_MID] = [](void*) { return -EIO; };
    auto h = make();
    EXPECT_EQ(h->fetch_attribute(A::board_kind, nullptr), static_cast<qel_result>(QEL_ERR_IO));
}

TEST_F(Adapter, PcieLinkAgainstTheBoardsRequirementPerExpectedDevice)
{
    const struct {
        uint32_t speed;
        uint8_t lanes;
        uint16_t kind_item;  // board kind + 1: 1 one device, 4 eight
        uint32_t required;
        float mbps;
        uint64_t compatibility;
    } rows[] = {
        {2, 4, 1, 1500, 2000.0f, 2},
        {2, 4, 1, 2500, 2000.0f, 1},
        {2, 4, 4, 2500, 2000.0f, 1},     // 8 x 250 still fits
        {1, 4, 4, 0, 1000.0f, 0},        // 8 devices want 8 x 1000, at least 8 x 250
        {3, 8, 1, 0, 7876.92f, 2},
    };
    for (const auto& r : rows) {
        info_area_init(&adapter_image);
        board(&adapter_image, "A", r.kind_item, r.required);
        drv.extra[ZAMTREL_IOCTL_QUERY_PCIE_LINK] = [&r](void* a) {
            std::memset(a, 0, sizeof(zamtrel_ioctl_pcie_link));
            static_cast<uint8_t*>(a)[40] = 1;
            put32(a, 76, r.speed);
            static_cast<uint8_t*>(a)[80] = r.lanes;
            put32(a, 84, 75000);
            return 0;
        };
        auto h = make();
        ASSERT_EQ(h->fetch_attribute(A::pcie_bandwidth_compatibility, nullptr), 0u);
        float mbps = 0, watts = 0;
        uint64_t compatibility = 9;
        uint8_t lanes = 0;
        ASSERT_TRUE(h->get_float(A::pcie_bandwidth_mbps, &mbps));
        EXPECT_NEAR(mbps, r.mbps, 0.01f) << r.speed << " " << int{r.lanes};
        ASSERT_TRUE(h->get_u64(A::pcie_bandwidth_compatibility, &compatibility));
        EXPECT_EQ(compatibility, r.compatibility) << r.speed << " " << r.kind_item << " " << r.required;
        ASSERT_TRUE(h->get_bool(A::pcie_link_lanes, &lanes));
        EXPECT_EQ(lanes, r.lanes);
        ASSERT_TRUE(h->get_float(A::pcie_slot_power_watts, &watts));
        EXPECT_FLOAT_EQ(watts, 75.0f);
    }
}

TEST_F(Adapter, FieldsTheDriverMarksInvalidOrZeroLeaveTheGroupLoadedWithoutValues)
{
    drv.extra[ZAMTREL_IOCTL_QUERY_DEVICE_INFO] = [](void* a) {
        std::memset(a, 0, sizeof(zamtrel_ioctl_device_info));
        return 0;
    };
    drv.extra[ZAMTREL_IOCTL_QUERY_PCIE_ERRORS] = [](void* a) {
        std::memset(a, 0, sizeof(zamtrel_ioctl_pcie_errors));
        put32(a, 24, 0xF);  // not valid
        return 0;
    };
    drv.extra[ZAMTREL_IOCTL_QUERY_SYSMON] = [](void* a) {
        std::memset(a, 0, sizeof(zamtrel_ioctl_sysmon));
        return 0;
    };
    drv.extra[ZAMTREL_IOCTL_QUERY_SMP_VERSION] = [](void* a) {
        std::memset(a, 0, sizeof(zamtrel_ioctl_smp_version));
        static_cast<uint8_t*>(a)[17] = 9;  // not valid
        return 0;
    };
    drv.extra[ZAMTREL_IOCTL_QUERY_PCIE_LINK] = [](void* a) {
        std::memset(a, 0, sizeof(zamtrel_ioctl_pcie_link));
        put32(a, 76, 3);
        return 0;
    };
    auto h = make();
    for (attribute_id id : {A::external_power_connected, A::has_pcie_errors, A::bus_volts, A::smp_boot_version,
                            A::pcie_link_lanes}) {
        error_record err{};
        EXPECT_EQ(h->fetch_attribute(id, &err), 0u) << id;
        EXPECT_NE(h->has_attribute(id, nullptr), 0u) << id;
    }
}

TEST_F(Adapter, ReadingsPowerAndVersionsInTheirUnits)
{
    drv.extra[ZAMTREL_IOCTL_QUERY_DEVICE_INFO] = [](void* a) {
        std::memset(a, 0, sizeof(zamtrel_ioctl_device_info));
        auto* b = static_cast<uint8_t*>(a);
        b[584] = 1;
        b[586] = 1;
        b[587] = 1;
        b[592] = 0;  // no monitor: not enabled
        put32(a, 588, 25000);
        return 0;
    };
    drv.extra[ZAMTREL_IOCTL_QUERY_PCIE_ERRORS] = [](void* a) {
        std::memset(a, 0, sizeof(zamtrel_ioctl_pcie_errors));
        put32(a, 24, 0x6);
        static_cast<uint8_t*>(a)[32] = 1;
        return 0;
    };
    drv.extra[ZAMTREL_IOCTL_QUERY_SYSMON] = [](void* a) {
        std::memset(a, 0, sizeof(zamtrel_ioctl_sysmon));
        put16(a, 18, 12150);
        put32(a, 24, 40000);
        put32(a, 32, 15500);
        put16(a, 42, 1250);
        return 0;
    };
    drv.extra[ZAMTREL_IOCTL_QUERY_SMP_VERSION] = [](void* a) {
        std::memset(a, 0, sizeof(zamtrel_ioctl_smp_version));
        const uint8_t v[] = {1, 1, 4, 3, 2, 1, 0, 0, 0, 0, 0, 1, 2, 3, 5, 6, 7, 8};
        std::memcpy(a, v, sizeof v);
        return 0;
    };
    auto h = make();
    const struct {
        attribute_id id;
        float want;
    } floats[] = {
        {A::power_limit_watts, 25.0f}, {A::bus_volts, 12.15f}, {A::bus_peak_amps, 2.0f},
        {A::bus_watts, 15.5f},         {A::bus_amps, 1.25f},
    };
    for (const auto& f : floats) {
        ASSERT_EQ(h->fetch_attribute(f.id, nullptr), 0u) << f.id;
        float v = 0;
        ASSERT_TRUE(h->get_float(f.id, &v)) << f.id;
        EXPECT_FLOAT_EQ(v, f.want) << f.id;
    }
    EXPECT_FALSE(h->has_float(A::bus_min_volts));
    const struct {
        attribute_id id;
        uint8_t want;
    } flags[] = {
        {A::external_power_connected, 1}, {A::power_monitor_enabled, 0},    {A::external_power_override, 0},
        {A::has_pcie_errors, 1},          {A::has_pcie_correctable_errors, 0}, {A::has_pcie_nonfatal_errors, 1},
        {A::has_pcie_fatal_errors, 1},    {A::smp_app_major_ver, 3},         {A::smp_boot_nano_ver, 5},
    };
    for (const auto& f : flags) {
        ASSERT_EQ(h->fetch_attribute(f.id, nullptr), 0u) << f.id;
        uint8_t v = 9;
        ASSERT_TRUE(h->get_bool(f.id, &v)) << f.id;
        EXPECT_EQ(v, f.want) << f.id;
    }
    const char* app = nullptr;
    const char* boot = nullptr;
    ASSERT_TRUE(h->get_string(A::smp_app_version, &app));
    ASSERT_TRUE(h->get_string(A::smp_boot_version, &boot));
    EXPECT_STREQ(app, "3.2.1.0");
    EXPECT_STREQ(boot, "8.7.6.5");
}

TEST_F(Adapter, ExportedCallsOfTheAdapterAndTheInterfaceOnlyKinds)
{
    // Creation from nothing, from a device; a device attribute is refused.
    qel_handle out = reinterpret_cast<qel_handle>(this);
    error_record err{};
    EXPECT_EQ(qel_adapter_create(nullptr, &out, &err), static_cast<qel_result>(QEL_ERR_INVALID_HANDLE));
    EXPECT_EQ(out, reinterpret_cast<qel_handle>(this));
    qel_handle a = nullptr, b = nullptr;
    info_area_init(&adapter_image);
    board(&adapter_image, "A-9", 1);
    ASSERT_EQ(qel_adapter_create(device, &a, &err), 0u) << err.message;
    ASSERT_EQ(qel_adapter_create(device, &b, &err), 0u);
    EXPECT_EQ(qel_compare_adapter(a, b), 0);
    EXPECT_GT(qel_compare_adapter(a, nullptr), 0);
    EXPECT_STREQ(qel_serial_number(a, &err), "A-9");
    EXPECT_EQ(qel_power_limit_watts(device, &err), 0.0f);
    EXPECT_EQ(err.code, static_cast<uint32_t>(QEL_ERR_METHOD_NOT_SUPPORTED));
    EXPECT_FALSE(qel_has_power_limit_watts(device, &err));
    EXPECT_EQ(err.code, static_cast<uint32_t>(QEL_ERR_METHOD_NOT_SUPPORTED));
    qel_destroy(&a, nullptr);
    qel_destroy(&b, nullptr);

    // The register-window path makes nothing.
    const std::function<qel_result(qel_handle*, error_record*)> creates[] = {
        [&](qel_handle* o, error_record* e) { return qel_csr_adapter_create(device, o, e); },
        [&](qel_handle* o, error_record* e) { return qel_csr_vxm_create_by_copy(device, o, e); },
        [](qel_handle* o, error_record* e) { return qel_csr_vxm_create_by_pci_addr(0, 1, 0, 0, o, e); },
        [](qel_handle* o, error_record* e) { return qel_csr_vxm_create_by_pci_addr_str("0000:01:00.0", o, e); },
    };
    for (const auto& create : creates) {
        qel_handle h = reinterpret_cast<qel_handle>(this);
        error_record e{};
        EXPECT_EQ(create(&h, &e), static_cast<qel_result>(QEL_ERR_NOT_SUPPORTED_ON_OS));
        EXPECT_EQ(h, nullptr);
        EXPECT_STREQ(e.message, "Not supported on current OS.");
    }

    // Iterations find nothing; a device handle in the cursor is dropped,
    // not destroyed.
    const std::function<bool(qel_handle*, error_record*)> iterations[] = {
        [&](qel_handle* c, error_record* e) { return qel_nand_module_iterate(device, c, true, e); },
        [&](qel_handle* c, error_record* e) { return qel_csr_nand_module_iterate(device, c, true, e); },
        [](qel_handle* c, error_record* e) { return qel_csr_vxm_iterate(c, true, e); },
    };
    for (const auto& iterate : iterations) {
        qel_handle cursor = nullptr;
        error_record e{};
        EXPECT_FALSE(iterate(&cursor, &e));
        EXPECT_EQ(cursor, nullptr);
        EXPECT_EQ(e.code, 0u);
        cursor = device;
        EXPECT_FALSE(iterate(&cursor, &e));
        EXPECT_EQ(cursor, nullptr);
    }
    EXPECT_EQ(qel_open(device, nullptr), 0u);  // still alive
    qel_close(device, nullptr);
    EXPECT_EQ(qel_compare_csr_vxm(nullptr, nullptr), 0);
    EXPECT_EQ(qel_compare_nand_module(nullptr, nullptr), 0);

    // The register-window iteration registers its cleanup once per library
    // lifetime.
    EXPECT_TRUE(qel::csr_vxm_handle::cleanup_registered());
    qel_fini();
    EXPECT_FALSE(qel::csr_vxm_handle::cleanup_registered());
    qel_handle cursor = nullptr;
    EXPECT_FALSE(qel_csr_vxm_iterate(&cursor, false, nullptr));
    EXPECT_TRUE(qel::csr_vxm_handle::cleanup_registered());
}

TEST_F(Adapter, AnUnopenableDeviceCopyRecordsNothing)
{
    info_area_init(&adapter_image);
    board(&adapter_image, "A", 1);
    auto h = make();
    dev.reset();  // the control device goes away
    EXPECT_NE(h->fetch_attribute(A::serial_number, nullptr), 0u);
    EXPECT_FALSE(h->has_group_result(4));
    dev = std::make_unique<ctl_server>(root.device(0), drv.handler());
    EXPECT_EQ(h->fetch_attribute(A::serial_number, nullptr), 0u);
}

}  // namespace
