// The device handle against a test control device, for answers the real
// driver cannot give yet or cannot be made to give: a device record with a
// chosen serial number, the preallocation list, geometries beyond what the
// LEB record can describe, board images of every shape.
#include "handles/vxm_handle.h"

#include <cerrno>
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
using qel::vxm_handle;
using zmt_test::ctl_server;
using zmt_test::fake_driver;
using zmt_test::sysroot;

class DeviceHandle : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(qel_vxm_build_tables());
        drv.add_string("ZMT_PREALLOCATE_MEMORY", "preallocate_memory", "", "");
        drv.extra[ZAMTREL_IOCTL_QUERY_DEVICE_INFO] = [this](void* a) {
            std::memset(a, 0, sizeof(zamtrel_ioctl_device_info));
            std::memcpy(static_cast<char*>(a) + 166, serial.c_str(), serial.size());
            return 0;
        };
        drv.extra[ZAMTREL_IOCTL_CONFIG_SET] = [this](void* a) {
            ++sets;
            auto* s = static_cast<zamtrel_ioctl_config_set*>(a);
            std::memcpy(drv.find(s->name)->value.str_value, s->value.str_value, ZMT_CONFIG_VALUE_LEN);
            return 0;
        };
        drv.extra[ZAMTREL_IOCTL_QUERY_GEOMETRY] = [this](void* a) {
            auto* g = static_cast<uint8_t*>(a);
            std::memset(g + 8, 0, sizeof(zamtrel_ioctl_geometry) - 8);
            uint32_t v[] = {lebs, planes};
            std::memcpy(g + 8, v, 8);
            std::memcpy(g + 24, &banks, 4);
            std::memcpy(g + 36, &pads, 4);
            return 0;
        };
        drv.extra[ZAMTREL_IOCTL_QUERY_LEB_INFO] = [this](void* a) {
            ++leb_queries;
            auto* r = static_cast<uint8_t*>(a);
            uint32_t st = 1, mask = 0x5;
            std::memcpy(r + 8, &st, 4);
            std::memcpy(r + 16, &mask, 4);
            return 0;
        };
        dev = std::make_unique<ctl_server>(root.device(0), drv.handler());
    }
    void TearDown() override { qel_fini(); }
    std::string list() { return drv.find("ZMT_PREALLOCATE_MEMORY")->value.str_value; }
    void set_list(const char* v) { std::strcpy(drv.find("ZMT_PREALLOCATE_MEMORY")->value.str_value, v); }

    sysroot root;
    fake_driver drv;
    std::unique_ptr<ctl_server> dev;
    std::string serial = "S1";
    int sets = 0, leb_queries = 0;
    uint32_t lebs = 2, planes = 1, banks = 1, pads = 2;
};

TEST_F(DeviceHandle, PreallocationListEdits)
{
    const struct {
        const char* before;
        bool enable;
        const char* after;
    } rows[] = {
        {"", true, ",S1"},      {",S1", true, ",S1"},   {"S1,S2,S3", false, "S2,S3"}, {"S2,S1", false, "S2"},
        {"S1", false, ""},      {"S1,S1", false, ""},   {"S10,S2", true, "S10,S2,S1"}, {"S2", false, "S2"},
    };
    for (const auto& r : rows) {
        set_list(r.before);
        vxm_handle h(0u);
        error_record err{};
        ASSERT_EQ(h.set_bool_attr(A::prealloc_enabled, r.enable, &err), 0u) << r.before << " " << err.message;
        EXPECT_EQ(list(), r.after) << r.before;
        ASSERT_EQ(h.fetch_attribute(A::prealloc_enabled, &err), 0u);
        uint8_t on = 9;
        ASSERT_TRUE(h.get_bool(A::prealloc_enabled, &on));
        EXPECT_EQ(on, r.enable ? 1 : 0) << r.before;
    }
}

TEST_F(DeviceHandle, ASerialNumberTheListCannotHoldIsNeverWritten)
{
    for (const char* bad : {"S 1", "S,1", "S\"1", "S#1", "S\\1"}) {
        serial = bad;
        set_list("S2");
        sets = 0;
        vxm_handle h(0u);
        error_record err{};
        EXPECT_EQ(h.set_bool_attr(A::prealloc_enabled, true, &err), static_cast<qel_result>(QEL_ERR_INVALID_INPUT))
            << bad;
        EXPECT_EQ(sets, 0) << bad;
        EXPECT_EQ(list(), "S2") << bad;
    }
}

TEST_F(DeviceHandle, LebMappingShowsEveryPadAndRefusesGeometriesBeyondTheRecord)
{
    {
        vxm_handle h(0u);
        ASSERT_EQ(h.fetch_attribute(A::leb_mapping, nullptr), 0u);
        const char* t = nullptr;
        ASSERT_TRUE(h.get_string(A::leb_mapping, &t));
        EXPECT_EQ(std::string(t),
                  "    Bank |   0   0\n"
                  "   Plane |   0   0\n"
                  "     Pad |   0   1\n"
                  "    Chip |   0   1\n"
                  "------------------\n"
                  "     0 * |   1   0\n"
                  "     1 * |   1   0\n");
    }
    const struct {
        uint32_t banks, planes, pads;
    } rows[] = {{9, 1, 2}, {1, 3, 2}, {1, 1, 33}};
    for (const auto& r : rows) {
        banks = r.banks;
        planes = r.planes;
        pads = r.pads;
        leb_queries = 0;
        vxm_handle h(0u);
        error_record err{};
        EXPECT_EQ(h.fetch_attribute(A::leb_mapping, &err), static_cast<qel_result>(QEL_ERR_NOT_SUPPORTED_ON_DEVICE))
            << r.banks << " " << r.planes << " " << r.pads;
        EXPECT_EQ(leb_queries, 0);
    }
}

TEST_F(DeviceHandle, GoodLebCountsTheDriverCannotGiveAreUnknown)
{
    drv.extra[ZAMTREL_IOCTL_QUERY_LEB_LAYOUT] = [](void* a) {
        auto* r = static_cast<uint8_t*>(a);
        uint32_t v[] = {2, 40, 42, 0};  // data from 2, 40 of them; no metadata
        std::memcpy(r + 44, v, sizeof v);
        return 0;
    };
    int answer = 30;
    drv.extra[ZAMTREL_IOCTL_COUNT_GOOD_LEBS] = [&answer](void* a) {
        if (answer < 0)
            return answer;
        static_cast<zamtrel_ioctl_leb_count*>(a)->good = static_cast<uint32_t>(answer);
        return 0;
    };
    {
        vxm_handle h(0u);
        ASSERT_EQ(h.fetch_attribute(A::good_data_leb_count, nullptr), 0u);
        uint32_t v = 0;
        float pct = 0;
        ASSERT_TRUE(h.get_u32(A::good_data_leb_count, &v));
        EXPECT_EQ(v, 30u);
        ASSERT_TRUE(h.get_float(A::good_data_leb_pct, &pct));
        EXPECT_FLOAT_EQ(pct, 75.0f);
        ASSERT_TRUE(h.get_float(A::good_metadata_leb_pct, &pct));
        EXPECT_FLOAT_EQ(pct, 100.0f);  // no metadata LEBs
    }
    answer = -EIO;
    vxm_handle h(0u);
    ASSERT_EQ(h.fetch_attribute(A::total_data_leb_count, nullptr), 0u);
    uint32_t v = 0;
    ASSERT_TRUE(h.get_u32(A::total_data_leb_count, &v));
    EXPECT_EQ(v, 40u);
    EXPECT_FALSE(h.has_u32(A::good_data_leb_count));
    EXPECT_FALSE(h.has_float(A::good_data_leb_pct));
    EXPECT_FALSE(h.has_u32(A::total_good_leb_count));
}

TEST_F(DeviceHandle, CountsNestAndIterationStartsAfterTheCursor)
{
    vxm_handle h(0u);
    ASSERT_EQ(h.open(nullptr), 0u);
    ASSERT_EQ(h.open(nullptr), 0u);
    EXPECT_EQ(h.close(nullptr), 0u);
    EXPECT_TRUE(h.is_open(nullptr));
    EXPECT_NE(h.connection(), nullptr);
    EXPECT_EQ(h.close(nullptr), 0u);
    EXPECT_FALSE(h.is_open(nullptr));
    EXPECT_EQ(h.connection(), nullptr);
    EXPECT_EQ(h.close(nullptr), 0u);  // closed: nothing happens

    ctl_server three(root.device(3), drv.handler());
    vxm_handle* cur = nullptr;
    ASSERT_TRUE(vxm_handle::iterate(&cur, true));
    EXPECT_EQ(cur->iteration_index(), 0u);
    vxm_handle* first = cur;
    ASSERT_TRUE(vxm_handle::iterate(&cur, false));  // the first stays the caller's
    EXPECT_EQ(cur->iteration_index(), 3u);
    delete first;
    EXPECT_FALSE(vxm_handle::iterate(&cur, true));
    EXPECT_EQ(cur, nullptr);
}

// Writes 32-bit words into a reply record.
void put32(void* rec, size_t off, uint32_t v) { std::memcpy(static_cast<uint8_t*>(rec) + off, &v, 4); }

TEST_F(DeviceHandle, ErrorSummaryCombinesItsInputs)
{
    drv.extra[ZAMTREL_IOCTL_QUERY_DEVICE_STATE] = [](void* a) {
        std::memset(a, 0, sizeof(zamtrel_ioctl_device_state));
        put32(a, 4, 10);  // failed
        return 0;
    };
    drv.extra[ZAMTREL_IOCTL_SYSMON_SETPOINT] = [](void* a) {
        put32(a, 0, 0xF);  // every alert
        return 0;
    };
    drv.extra[ZAMTREL_IOCTL_QUERY_PCIE_ERRORS] = [](void* a) {
        put32(a, 16, 0x4);  // fatal
        return 0;
    };
    vxm_handle h(0u);
    ASSERT_EQ(h.fetch_attribute(A::current_errors, nullptr), 0u);
    uint64_t bits = 0;
    ASSERT_TRUE(h.get_u64(A::current_errors, &bits));
    EXPECT_EQ(bits, 0x1u | 0xF0u | 0x200u);
}

TEST_F(DeviceHandle, EraseCountsFollowTheSelectedLebFromOneReply)
{
    lebs = 4;
    int queries = 0;
    drv.extra[ZAMTREL_IOCTL_QUERY_ERASE_COUNTS] = [&queries](void* a) {
        ++queries;
        auto* rec = static_cast<zamtrel_ioctl_leb_counters*>(a);
        for (uint32_t n = 0; n < rec->wanted; ++n)
            put32(a, 16 + 4 * n, 100 + n);
        return 0;
    };
    vxm_handle h(0u);
    uint32_t count = 0;
    for (uint32_t leb : {3u, 0u}) {
        ASSERT_EQ(h.set_u32_attr(A::selected_leb, leb, nullptr), 0u);
        ASSERT_EQ(h.fetch_attribute(A::selected_leb_erase_count, nullptr), 0u) << leb;
        ASSERT_TRUE(h.get_u32(A::selected_leb_erase_count, &count));
        EXPECT_EQ(count, 100 + leb);
    }
    EXPECT_EQ(queries, 1);
    ASSERT_EQ(h.set_u32_attr(A::selected_leb, 4, nullptr), 0u);
    EXPECT_EQ(h.fetch_attribute(A::selected_leb_erase_count, nullptr), static_cast<qel_result>(QEL_ERR_INVALID_LEB));
    EXPECT_EQ(h.set_u32_attr(A::sector_size_bytes_296, 512, nullptr),
              static_cast<qel_result>(QEL_ERR_ATTRIBUTE_NOT_SETTABLE));
}

TEST_F(DeviceHandle, PcieLinkBandwidthAgainstTheDefaultRequirement)
{
    const struct {
        uint32_t speed;
        uint8_t lanes;
        bool has_speed;
        float mbps;
        uint64_t compatibility;
    } rows[] = {{3, 4, true, 3938.46f, 2}, {1, 1, true, 250.0f, 1}, {9, 4, false, 1000.0f, 2}};
    for (const auto& r : rows) {
        drv.extra[ZAMTREL_IOCTL_QUERY_PCIE_LINK] = [&r](void* a) {
            std::memset(a, 0, sizeof(zamtrel_ioctl_pcie_link));
            put32(a, 28, r.speed);
            static_cast<uint8_t*>(a)[32] = r.lanes;
            put32(a, 36, 25000);
            return 0;
        };
        vxm_handle h(0u);
        ASSERT_EQ(h.fetch_attribute(A::pcie_bandwidth_mbps, nullptr), 0u) << r.speed;
        float mbps = 0, watts = 0;
        uint64_t compatibility = 9;
        ASSERT_TRUE(h.get_float(A::pcie_bandwidth_mbps, &mbps));
        EXPECT_NEAR(mbps, r.mbps, 0.01f) << r.speed;
        ASSERT_TRUE(h.get_u64(A::pcie_bandwidth_compatibility, &compatibility));
        EXPECT_EQ(compatibility, r.compatibility) << r.speed;
        EXPECT_EQ(h.has_u64(A::pcie_link_speed_gtps), r.has_speed) << r.speed;
        ASSERT_TRUE(h.get_float(A::pcie_slot_power_watts, &watts));
        EXPECT_FLOAT_EQ(watts, 25.0f);
    }
}

TEST_F(DeviceHandle, FormatReserveFiguresAndTheOnesTheGeometryCannotGive)
{
    struct geometry {
        uint32_t block, overhead, default_sector, chunk, mfr;
    } geo{4194304, 16, 512, 4096, 0};
    drv.extra[ZAMTREL_IOCTL_QUERY_GEOMETRY] = [&geo](void* a) {
        std::memset(a, 0, sizeof(zamtrel_ioctl_geometry));
        put32(a, 8, 1000);
        put32(a, 64, geo.block);
        put32(a, 112, geo.overhead);
        put32(a, 128, geo.default_sector);
        put32(a, 160, geo.chunk);
        put32(a, 180, 1000);  // warn below 10 %
        put32(a, 188, geo.mfr);
        return 0;
    };
    uint64_t available = 7859250;
    drv.extra[ZAMTREL_IOCTL_QUERY_RESERVE] = [&available](void* a) {
        std::memset(a, 0, sizeof(zamtrel_ioctl_reserve));
        std::memcpy(a, &available, 8);
        return 0;
    };
    {
        vxm_handle h(0u);
        qel::format_reserve fr;
        ASSERT_EQ(h.compute_format_reserve(0, 1000000, 0, false, false, &fr, nullptr), 0u);
        EXPECT_EQ(fr.packets_max_physical, 7875000u);
        EXPECT_EQ(fr.packets_mfr_required, 7859250u);
        EXPECT_EQ(fr.packets_write_reduced_threshold, 1000000u);
        ASSERT_TRUE(fr.reserve_known);
        EXPECT_FLOAT_EQ(fr.reserve_pct, 100.0f);
        EXPECT_EQ(fr.reserve_status, 0u);
        // No room between the manufacturer's reserve and the threshold: the
        // percentage is unknown, not a quotient by zero.
        ASSERT_EQ(h.compute_format_reserve(0, 7859250, 0, false, false, &fr, nullptr), 0u);
        EXPECT_FALSE(fr.reserve_known);
    }
    // A zero chunk or packet size, an index over zero-byte sectors, an erase
    // block smaller than its overhead: unknown, never divided by.
    const struct {
        geometry g;
        uint32_t sector;
        uint64_t index;
    } bad[] = {{{4194304, 16, 512, 0, 0}, 0, 0},
               {{4194304, 0, 0, 4096, 0}, 0, 0},
               {{4194304, 16, 512, 4096, 0}, 0, 1},
               {{20000, 16, 512, 4096, 0}, 0, 0}};
    for (const auto& b : bad) {
        geo = b.g;
        vxm_handle h(0u);
        qel::format_reserve fr;
        error_record err{};
        EXPECT_EQ(h.compute_format_reserve(b.sector, 1000, b.index, false, false, &fr, &err),
                  static_cast<qel_result>(QEL_ERR_NOT_AVAILABLE))
            << b.g.block << " " << b.g.chunk << " " << b.index;
    }
}

TEST_F(DeviceHandle, LifetimeTargetDateIsSentWithTheCachedSwitch)
{
    int64_t date = 1700000000;
    uint8_t disabled = 0;
    drv.extra[ZAMTREL_IOCTL_QUERY_GOVERNOR] = [&](void* a) {
        std::memset(a, 0, sizeof(zamtrel_ioctl_governor));
        static_cast<uint8_t*>(a)[0] = disabled;
        std::memcpy(static_cast<uint8_t*>(a) + 8, &date, 8);
        return 0;
    };
    zamtrel_ioctl_governor_set sent{};
    drv.extra[ZAMTREL_IOCTL_SET_GOVERNOR] = [&](void* a) {
        std::memcpy(&sent, a, sizeof sent);
        date = static_cast<int64_t>(sent.target_date);
        return 0;
    };
    vxm_handle h(0u);
    ASSERT_EQ(h.set_time_attr(A::lifetime_ext_target_date, 1800000000, nullptr), 0u);
    EXPECT_EQ(sent.enable, 1u);
    EXPECT_EQ(sent.target_date, 1800000000u);
    ASSERT_EQ(h.fetch_attribute(A::lifetime_ext_target_date, nullptr), 0u);
    int64_t now = 0;
    ASSERT_TRUE(h.get_time(A::lifetime_ext_target_date, &now));
    EXPECT_EQ(now, 1800000000);
}


// Images of the controller's (0xA0) and the adapter's (0xA8) EEPROM as the
// fake driver answers them.
struct board_images {
    info_area controller, adapter;
    int read_error = 0;
    board_images()
    {
        info_area_init(&controller);
        info_area_init(&adapter);
    }
    void install(fake_driver& drv)
    {
        drv.extra[ZAMTREL_IOCTL_QUERY_MID_LOCATORS] = [](void* a) {
            auto* l = static_cast<zamtrel_ioctl_mid_locators*>(a);
            *l = {};
            l->locator[1].eeprom_address = 0xA8;
            l->locator[3].eeprom_address = 0xA0;
            return 0;
        };
        drv.extra[ZAMTREL_IOCTL_QUERY_MID] = [this](void* a) {
            auto* m = static_cast<zamtrel_ioctl_mid*>(a);
            if (read_error != 0)
                return -read_error;
            m->image = m->locator.eeprom_address == 0xA0 ? controller : adapter;
            return 0;
        };
    }
};

void add_record(info_area* a, uint8_t id, const std::function<void(uint16_t*, info_record*)>& items)
{
    info_record* r = info_record_begin(a, id);
    ASSERT_NE(r, nullptr);
    items(&a->used, r);
    ASSERT_EQ(info_record_close(&a->used, r), 0);
}

TEST_F(DeviceHandle, ACachedFailureReplaysItsMessageWithItsArguments)
{
    // The information summary and the format reserve need figures this
    // driver does not give; a replay from the cache says the same as the
    // load did, the missing attribute named.
    for (attribute_id id : {A::current_info, A::reserve_status}) {
        vxm_handle h(0u);
        error_record first{}, again{};
        const qel_result r = h.fetch_attribute(id, &first);
        EXPECT_EQ(r, static_cast<qel_result>(QEL_ERR_MISSING_REQUIRED)) << id;
        EXPECT_EQ(h.fetch_attribute(id, &again), r) << id;
        EXPECT_STREQ(again.message, first.message) << id;
        EXPECT_EQ(std::string(first.message).find("Missing  "), std::string::npos) << first.message;
        EXPECT_NE(std::string(first.message).find("Missing "), std::string::npos) << first.message;
    }
}

TEST_F(DeviceHandle, BoardInformationFromEitherEepromOrAFailure)
{
    // The controller's image with a device record; one without, whose
    // device record the adapter's image gives; neither; a failing read.
    const struct {
        bool controller_device, adapter_device;
        int read_error;
        qel_result want;
        uint32_t rated_tb;  // 0: absent
    } cases[] = {
        {true, true, 0, 0, 100},
        {false, true, 0, 0, 200},
        {false, false, 0, QEL_ERR_NOT_AVAILABLE, 0},
        {true, true, EIO, QEL_ERR_IO, 0},
    };
    for (const auto& c : cases) {
        board_images img;
        add_record(&img.controller, INFO_RECORD_PRODUCT,
                   [](uint16_t* u, info_record* r) { info_record_add_string(u, r, 1, "Card"); });
        add_record(&img.controller, INFO_RECORD_BOARD,
                   [](uint16_t* u, info_record* r) { info_record_add_string(u, r, 1, "board serial"); });
        if (c.controller_device)
            add_record(&img.controller, INFO_RECORD_DEVICE,
                       [](uint16_t* u, info_record* r) { info_record_add_u32(u, r, 3, 100); });
        if (c.adapter_device)
            add_record(&img.adapter, INFO_RECORD_DEVICE,
                       [](uint16_t* u, info_record* r) { info_record_add_u32(u, r, 3, 200); });
        info_area_close(&img.controller);
        info_area_close(&img.adapter);
        img.read_error = c.read_error;
        img.install(drv);
        vxm_handle h(0u);
        for (int round = 0; round < 2; ++round) {  // the load, then its replay
            error_record err{};
            EXPECT_EQ(h.fetch_attribute(A::rated_endurance_tbytes, &err), c.want) << c.rated_tb;
            if (c.want == QEL_ERR_NOT_AVAILABLE) {
                EXPECT_STREQ(err.message, "The device record of the board information is not available.");
            }
        }
        uint32_t tb = 0;
        EXPECT_EQ(h.get_u32(A::rated_endurance_tbytes, &tb), c.rated_tb != 0);
        if (c.rated_tb != 0) {
            EXPECT_EQ(tb, c.rated_tb);
            const char* name = nullptr;
            ASSERT_TRUE(h.get_string(A::product_name, &name));
            EXPECT_STREQ(name, "Card");
        }
        // The device's own serial number, never the board's.
        ASSERT_EQ(h.fetch_attribute(A::serial_number, nullptr), 0u);
        const char* sn = nullptr;
        ASSERT_TRUE(h.get_string(A::serial_number, &sn));
        EXPECT_STREQ(sn, "S1");
    }
}

TEST_F(DeviceHandle, LifetimeSwitchFollowsTheBoardsAllowFlagsAndItsBandwidthTheLink)
{
    board_images img;
    add_record(&img.controller, INFO_RECORD_BOARD,
               [](uint16_t* u, info_record* r) { info_record_add_u32(u, r, 6, 4000); });
    add_record(&img.controller, INFO_RECORD_DEVICE, [](uint16_t* u, info_record* r) {
        info_record_add_bool(u, r, 7, false);  // may not disable
        info_record_add_bool(u, r, 8, true);   // may enable
    });
    info_area_close(&img.controller);
    img.install(drv);
    drv.extra[ZAMTREL_IOCTL_QUERY_GOVERNOR] = [](void* a) {
        std::memset(a, 0, sizeof(zamtrel_ioctl_governor));
        return 0;
    };
    int governor_sets = 0;
    drv.extra[ZAMTREL_IOCTL_SET_GOVERNOR] = [&](void*) {
        ++governor_sets;
        return 0;
    };
    drv.extra[ZAMTREL_IOCTL_QUERY_PCIE_LINK] = [](void* a) {
        std::memset(a, 0, sizeof(zamtrel_ioctl_pcie_link));
        put32(a, 28, 3);
        static_cast<uint8_t*>(a)[32] = 4;  // 3938 MB/s: short of the board's 4000
        return 0;
    };
    vxm_handle h(0u);
    EXPECT_EQ(h.set_lifetime_ext_enabled(true, nullptr), 0u);
    EXPECT_EQ(governor_sets, 1);
    EXPECT_EQ(h.set_lifetime_ext_enabled(false, nullptr), static_cast<qel_result>(QEL_ERR_NOT_SUPPORTED_ON_DEVICE));
    EXPECT_EQ(governor_sets, 1);
    ASSERT_EQ(h.fetch_attribute(A::pcie_bandwidth_compatibility, nullptr), 0u);
    uint64_t compatibility = 9;
    ASSERT_TRUE(h.get_u64(A::pcie_bandwidth_compatibility, &compatibility));
    EXPECT_EQ(compatibility, 1u);
}

}  // namespace
