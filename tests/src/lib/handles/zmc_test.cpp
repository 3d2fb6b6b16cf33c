// Control-device connection and driver command client against a test
// control device under a test system root.
#include "handles/zmc.h"

#include <cerrno>
#include <cstring>
#include <memory>

#include <gtest/gtest.h>

#include "fake_driver.h"
#include "handles/zmc_cmd.h"

namespace {

using zmt_test::ctl_server;
using zmt_test::fake_driver;
using zmt_test::sysroot;

class Zmc : public ::testing::Test {
protected:
    sysroot root;
    fake_driver drv;
    std::unique_ptr<ctl_server> dev;

    void serve(unsigned index, int32_t open_result = 0)
    {
        dev = std::make_unique<ctl_server>(root.device(index), drv.handler(), open_result);
    }
};

TEST_F(Zmc, PresenceProbesPastMissingNumbers)
{
    int err = -1;
    unsigned first = 0;
    EXPECT_FALSE(uzmc_driver_present_err(&err, &first));
    EXPECT_EQ(err, 0);  // nothing exists: no driver

    serve(7);
    EXPECT_TRUE(uzmc_driver_present_err(&err, &first));
    EXPECT_EQ(first, 7u);
    EXPECT_TRUE(uzmc_driver_present());
}

TEST_F(Zmc, PresenceReportsWhyExistingDevicesDoNotOpen)
{
    serve(2, -EACCES);
    int err = 0;
    EXPECT_FALSE(uzmc_driver_present_err(&err, nullptr));
    EXPECT_EQ(err, EACCES);
    errno = 0;
    EXPECT_EQ(uzmc_open_by_index(2), nullptr);
    EXPECT_EQ(errno, EACCES);
}

TEST_F(Zmc, OpenFailsWhenTheChannelCountFails)
{
    drv.extra[ZAMTREL_IOCTL_GET_CHANNEL_COUNT] = [](void*) { return -EIO; };
    serve(0);
    int err = 0;
    EXPECT_EQ(uzmc_open_by_index_err(0, &err), nullptr);
    EXPECT_EQ(err, EIO);
}

TEST_F(Zmc, CloseRefusedWhileAChannelIsOpen)
{
    serve(0);
    zmc_record* rec = uzmc_open_by_name("/dev/zmc0");
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->channel_count, 1u);
    zmc_channel* ch = uzmc_channel_open(rec, 2);
    ASSERT_NE(ch, nullptr);
    EXPECT_EQ(ch->geometry.leb_count, 102u);
    EXPECT_EQ(ch->geometry.banks, 8u);
    int err = 0;
    EXPECT_EQ(uzmc_close_err(rec, &err), -1);
    EXPECT_EQ(err, EBUSY);
    EXPECT_EQ(uzmc_channel_close(ch), 0);

    drv.geometry_result = -ENODEV;
    errno = 0;
    EXPECT_EQ(uzmc_channel_open(rec, 0), nullptr);
    EXPECT_EQ(errno, ENODEV);
    EXPECT_EQ(rec->busy, 0);
    EXPECT_EQ(uzmc_close(rec), 0);
    EXPECT_EQ(uzmc_close_err(nullptr, &err), -1);
    EXPECT_EQ(err, EINVAL);
}

TEST_F(Zmc, UnknownCommandIsFollowedByIdentify)
{
    serve(0);
    zmc_record* rec = uzmc_open_by_index(0);
    ASSERT_NE(rec, nullptr);
    dev->clear_commands();
    uint8_t state = 0x5a;
    errno = 0;
    EXPECT_LT(uzmc_beacon_query(rec->fd, &state), 0);
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_EQ(state, 0x5a);  // untouched on failure
    EXPECT_EQ(dev->commands(), (std::vector<uint32_t>{ZAMTREL_IOCTL_BEACON, ZAMTREL_IOCTL_IDENTIFY}));

    // A command that fails otherwise sends nothing more.
    dev->clear_commands();
    drv.extra[ZAMTREL_IOCTL_BEACON] = [](void*) { return -EBUSY; };
    EXPECT_LT(uzmc_beacon_on(rec->fd), 0);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(dev->commands(), (std::vector<uint32_t>{ZAMTREL_IOCTL_BEACON}));
    uzmc_close(rec);
}

TEST_F(Zmc, ApiVersionAcceptance)
{
    struct row {
        uint32_t major, minor;
        bool compatible;
        int info_result;
    } rows[] = {{61, 3, true, 0}, {61, 9, true, 0}, {61, 2, false, 1}, {62, 5, false, 1}, {60, 3, false, 1}};
    serve(0);
    for (const row& r : rows) {
        drv.api_major = r.major;
        drv.api_minor = r.minor;
        zmc_record* rec = uzmc_open_by_index(0);
        ASSERT_NE(rec, nullptr);
        uint32_t major = 0, minor = 0;
        bool ok = !r.compatible;
        EXPECT_EQ(uzmc_get_api_version(rec->fd, &major, &minor, &ok), 0);
        EXPECT_EQ(ok, r.compatible) << r.major << "." << r.minor;
        EXPECT_EQ(major, r.major);
        uzmc_close(rec);
        EXPECT_EQ(uzmc_get_version_info_by_index(0, nullptr), r.info_result);
    }
}

TEST_F(Zmc, VersionInfo)
{
    zmc_version_info info;
    std::memset(&info, 0x77, sizeof(info));
    EXPECT_EQ(uzmc_get_version_info("/dev/zmc0", &info), 5);
    EXPECT_STREQ(info.build_string, "No version info provided");
    EXPECT_EQ(info.major, 0u);
    EXPECT_EQ(info.compatible, 0);

    drv.extra[ZAMTREL_IOCTL_GET_DRIVER_VERSION] = [](void* arg) {
        auto* v = static_cast<zamtrel_ioctl_driver_version*>(arg);
        v->api_major = 61;
        v->api_minor = 4;
        v->major = 3;
        v->minor = 2;
        v->micro = 8;
        v->build = 1350;
        std::memset(v->build_string, 'b', sizeof(v->build_string));  // unterminated
        return 0;
    };
    serve(0);
    EXPECT_EQ(uzmc_get_version_info("/dev/zmc0", &info), 0);
    EXPECT_EQ(info.numbers_valid, 1);
    EXPECT_EQ(info.compatible, 1);
    EXPECT_EQ(info.build, 1350u);
    EXPECT_EQ(info.api_minor, 4u);
    EXPECT_EQ(std::strlen(info.build_string), sizeof(info.build_string) - 1);

    // Without the driver record the build string command fills the text.
    drv.extra[ZAMTREL_IOCTL_GET_DRIVER_VERSION] = [](void*) { return -ENOTTY; };
    drv.extra[ZAMTREL_IOCTL_GET_BUILD_STRING] = [](void* arg) {
        std::strcpy(static_cast<char*>(arg), "build 7");
        return 0;
    };
    EXPECT_EQ(uzmc_get_version_info("/dev/zmc0", &info), 0);
    EXPECT_STREQ(info.build_string, "build 7");
    EXPECT_EQ(info.numbers_valid, 0);
}

TEST_F(Zmc, CheckControlDevice)
{
    serve(0);
    EXPECT_EQ(uzmc_check_control_device("/dev/zmc0", 2), 0);
    EXPECT_EQ(uzmc_check_control_device("/dev/zmc0", 3), 1);
    errno = 0;
    EXPECT_EQ(uzmc_check_control_device("/dev/zmc0", 4), 2);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(uzmc_check_control_device("/dev/zmc9", 2), 2);
    drv.identify_kind = ZMT_IDENTIFY_BLOCK_NODE;
    EXPECT_EQ(uzmc_check_control_device("/dev/zmc0", 2), 1);
}

TEST_F(Zmc, BuiltArguments)
{
    zamtrel_ioctl_mel_event sent;
    zamtrel_ioctl_lock lock_seen{};
    drv.extra[ZAMTREL_IOCTL_PLAYBACK_MEL_EVENT] = [&](void* arg) {
        std::memcpy(&sent, arg, sizeof(sent));
        return 0;
    };
    drv.extra[ZAMTREL_IOCTL_LOCK] = [&](void* arg) {
        auto* l = static_cast<zamtrel_ioctl_lock*>(arg);
        lock_seen = *l;
        if (l->op == ZMT_LOCK_QUERY)
            return -EIO;  // and nothing copied back
        return 0;
    };
    drv.extra[ZAMTREL_IOCTL_COUNT_GOOD_LEBS] = [](void* arg) {
        auto* c = static_cast<zamtrel_ioctl_leb_count*>(arg);
        c->good = c->count - c->first_leb;
        return 0;
    };
    serve(0);
    zmc_record* rec = uzmc_open_by_index(0);
    ASSERT_NE(rec, nullptr);
    int fd = rec->fd;

    uint16_t pads[ZMT_MEL_PAD_VALUES];
    for (unsigned i = 0; i < ZMT_MEL_PAD_VALUES; ++i)
        pads[i] = static_cast<uint16_t>(i);
    EXPECT_EQ(uzmc_mel_event_pad_retire(fd, "zmt-toolname", "wear", 33, pads, nullptr, 1), 0);
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&sent);
    EXPECT_EQ(sent.leb, 33u);
    EXPECT_EQ(sent.type, 5u);
    EXPECT_EQ(sent.u.pad_values[479], 479);
    for (int i = 968; i < 976; ++i)
        EXPECT_EQ(b[i], 0xFF) << i;
    for (int i = 976; i < 992; ++i)
        EXPECT_EQ(b[i], 0) << i;
    EXPECT_EQ(std::memcmp(sent.tool, "zmt-tool", 8), 0);  // cut to 8, no terminator
    EXPECT_EQ(std::memcmp(sent.reason, "wear\0\0\0\0", 8), 0);
    EXPECT_EQ(sent.injected, 1);

    uint32_t pid = 99;
    EXPECT_LT(uzmc_ioctl_lock_query(fd, &pid), 0);
    EXPECT_EQ(pid, 0u);
    EXPECT_EQ(uzmc_ioctl_lock_acquire(fd, 4242), 0);
    EXPECT_EQ(lock_seen.op, ZMT_LOCK_ACQUIRE);
    EXPECT_EQ(lock_seen.pid, 4242u);

    EXPECT_EQ(uzmc_count_good_lebs(fd, 0, 10, 50), 40);
    uzmc_close(rec);
}

TEST_F(Zmc, ConvertedReplies)
{
    bool fail = false;
    drv.extra[ZAMTREL_IOCTL_GET_BUILD_STRING] = [&](void* arg) {
        if (fail)
            return -EIO;
        std::strcpy(static_cast<char*>(arg), "driver 3.2.8.1350 ostrel@0123456789ab");
        return 0;
    };
    drv.extra[ZAMTREL_IOCTL_QUERY_WRITE_REGULATION] = [](void* arg) {
        auto* w = static_cast<zamtrel_ioctl_write_regulation*>(arg);
        w->group[0] = {2500, 3, 11, 12};
        w->group[1] = {0, 0, 0, 0};
        w->group[2] = {10000, 1, 0, 0};
        w->group[3] = {1999, 1, 0, 0};
        return 0;
    };
    serve(0);
    zmc_record* rec = uzmc_open_by_index(0);
    ASSERT_NE(rec, nullptr);
    char buf[16];
    EXPECT_EQ(uzmc_get_build_string(rec->fd, buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "driver 3.2.8.1");  // 14 characters
    fail = true;
    EXPECT_EQ(uzmc_get_build_string(rec->fd, buf, sizeof(buf)), -1);
    EXPECT_STREQ(buf, "No version info");  // 15 characters

    zmc_regulation_group g[4];
    ASSERT_EQ(uzmc_query_write_regulation(rec->fd, g), 0);
    EXPECT_FLOAT_EQ(g[0].average, 2.5f);
    EXPECT_EQ(g[0].level, 20u);
    EXPECT_EQ(g[0].count, 3u);
    EXPECT_EQ(g[0].second, 12u);
    EXPECT_FLOAT_EQ(g[1].average, 0.0f);
    EXPECT_EQ(g[1].level, 0u);
    EXPECT_EQ(g[2].level, 30u);
    EXPECT_EQ(g[3].level, 10u);
    uzmc_close(rec);
}

TEST(ZmcHelpers, CopyBoundedAndHasChar)
{
    char buf[4] = "xyz";
    EXPECT_EQ(uzmc_copy_bounded(buf, "abcd", sizeof(buf)), E2BIG);
    EXPECT_STREQ(buf, "xyz");
    EXPECT_EQ(uzmc_copy_bounded(buf, "abc", sizeof(buf)), 0);
    EXPECT_STREQ(buf, "abc");
    EXPECT_TRUE(str_has_char("12k", 'k'));
    EXPECT_FALSE(str_has_char("12", 'k'));
    EXPECT_TRUE(str_has_char("12", '\0'));
}

}  // namespace
