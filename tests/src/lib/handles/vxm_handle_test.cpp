// The device handle against a test control device, for answers the real
// driver cannot give yet or cannot be made to give: a device record with a
// chosen serial number, the preallocation list, geometries beyond what the
// LEB record can describe.
#include "handles/vxm_handle.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "fake_driver.h"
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

}  // namespace
