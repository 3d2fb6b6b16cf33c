// The parameter-store client over simulated cards through the real driver:
// the device walk, and the answers of a device without a store (the
// store's commands fail and every object is released again).
#include <stdlib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "handles/pps_client.h"
#include "src/kernel/board/bringup_fixture.h"

namespace {

class PpsOnCards : public zmt_test::bringup_fixture {
protected:
    void SetUp() override
    {
        bringup_fixture::SetUp();
        ::setenv("ZMT_SYSROOT", root().c_str(), 1);
    }
    void TearDown() override
    {
        ::unsetenv("ZMT_SYSROOT");
        bringup_fixture::TearDown();
    }
};

TEST_F(PpsOnCards, WalkFindsEveryDeviceAndStoreCommandsFailWithoutAStore)
{
    plug(small());
    plug(small());
    ASSERT_TRUE(load({"brevon_load_midprom=0"})) << host_log();

    pps_device_iterator it{};
    pps_device d{};
    std::vector<uint32_t> found;
    for (uint32_t rc = pps_device_first(&it, &d); rc == PPS_OK; rc = pps_device_next(&it, &d)) {
        EXPECT_EQ(d.kind, static_cast<uint32_t>(PPS_BY_INDEX));
        EXPECT_EQ(d.refs, 0u);
        found.push_back(d.index);
    }
    EXPECT_EQ(found, (std::vector<uint32_t>{0, 1}));
    EXPECT_EQ(it.done, 1u);

    pps_device dev{};
    dev.version = PPS_OBJECT_VERSION;
    dev.kind = PPS_BY_PATH;
    dev.path = "/dev/zmc1";
    pps_info info{};
    info.version = 1;
    char buf[8];
    uint32_t len = 0;
    testing::internal::CaptureStderr();
    const uint32_t probe = pps_probe(&dev);
    const uint32_t got_info = pps_get_info(&dev, &info);
    const uint32_t get = pps_get_value(&dev, 6, 1, 1, buf, sizeof buf, &len);
    const uint32_t set = pps_set_value(&dev, 6, 1, 1, "v", 1);
    const std::string said = testing::internal::GetCapturedStderr();
    // This driver keeps no store on a detached device and does not know
    // the store's commands: the probe fails and the other commands give
    // the unmapped-error result with its line.
    EXPECT_EQ(probe, static_cast<uint32_t>(PPS_ERR_OTHER));
    EXPECT_EQ(got_info, static_cast<uint32_t>(PPS_ERR_OTHER));
    EXPECT_EQ(get, static_cast<uint32_t>(PPS_ERR_OTHER));
    EXPECT_EQ(set, static_cast<uint32_t>(PPS_ERR_OTHER));
    EXPECT_NE(said.find("Error: IOCTL Error 25 not mapped to PPS SDK result.\n"), std::string::npos) << said;
    EXPECT_EQ(dev.index, 1u);
    EXPECT_EQ(dev.refs, 0u);
    EXPECT_EQ(dev.record, nullptr);
    EXPECT_FALSE(pps_device_is_direct(&dev));
}

}  // namespace
