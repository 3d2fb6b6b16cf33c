// VSU handles and the VSU factory through the real driver on the in-process
// host. The driver keeps no VSU table for the block logs it formats, so an
// attached card shows one default VSU for the whole device, answered from
// the device's own figures, and the factory's creates are refused.
#include <stdlib.h>

#include <string>

#include <gtest/gtest.h>

#include <zamtrel/zmt_ioctl.h>

#include "handles/vsu_handle.h"
#include "qel/qel.h"
#include "src/kernel/board/bringup_fixture.h"

namespace {

class VsuOnCards : public zmt_test::bringup_fixture {
protected:
    void SetUp() override
    {
        bringup_fixture::SetUp();
        ::setenv("ZMT_SYSROOT", root().c_str(), 1);
        plug(small());
        ASSERT_TRUE(load({"brevon_load_midprom=0"})) << host_log();
        ASSERT_NE(dev_of(cards_.front()), nullptr) << host_log();
        ASSERT_NO_FATAL_FAILURE(format(chan(dev_of(cards_.front()))));
        ASSERT_EQ(qel_init(ZMT_QEL_INTERNAL_ACCESS_VALUE, nullptr), 0u);
        ASSERT_EQ(qel_vxm_create_by_name("/dev/zmc0", &device, nullptr), 0u);
    }
    void TearDown() override
    {
        for (qel_handle* h : {&vsu, &factory, &other, &device})
            qel_destroy(h, nullptr);
        qel_vsu_set_gather_os_storage_fields(true, nullptr);
        qel_fini();
        ::unsetenv("ZMT_SYSROOT");
        bringup_fixture::TearDown();
    }
    void attach()
    {
        u32 flags = 0;
        ASSERT_EQ(control(dev_of(cards_.front()), ZAMTREL_IOCTL_ATTACH, &flags), 0) << host_log();
    }
    // The factory with every required setting given.
    void set_up_factory()
    {
        ASSERT_EQ(qel_vsu_factory_create(device, &factory, nullptr), 0u);
        ASSERT_EQ(qel_vsu_factory_set_logical_sector_count(factory, 2048, nullptr), 0u);
        ASSERT_EQ(qel_vsu_factory_set_minimum_usable_sector_count(factory, 0, nullptr), 0u);
        ASSERT_EQ(qel_vsu_factory_set_maximum_usable_sector_count(factory, 4096, nullptr), 0u);
        ASSERT_EQ(qel_vsu_factory_set_vsu_type(factory, 1, nullptr), 0u);
        ASSERT_EQ(qel_vsu_factory_set_sector_size_bytes(factory, 512, nullptr), 0u);
    }
    qel_handle device = nullptr, vsu = nullptr, factory = nullptr, other = nullptr;
};

TEST_F(VsuOnCards, AttachedCardShowsOneDefaultVsuForTheWholeDevice)
{
    error_record err{};
    // Detached: no VSU at all.
    EXPECT_FALSE(qel_vsu_iterate(device, &vsu, false, &err));
    EXPECT_EQ(vsu, nullptr);

    ASSERT_NO_FATAL_FAILURE(attach());
    ASSERT_TRUE(qel_vsu_iterate(device, &vsu, false, &err)) << err.message;
    ASSERT_NE(vsu, nullptr);
    EXPECT_EQ(qel_numeric_id(vsu, &err), 0u);
    EXPECT_STREQ(qel_device_name(vsu, &err), "zmtvxm0") << err.message;
    EXPECT_EQ(qel_vsu_type(vsu, &err), 0u) << err.message;
    EXPECT_EQ(qel_vsu_state(vsu, &err), 1u) << err.message;
    // The format's own UUID and figures.
    EXPECT_STREQ(qel_persistent_uid(vsu, &err), "40414243-4445-4647-4849-4a4b4c4d4e4f") << err.message;
    EXPECT_EQ(qel_sector_size_bytes(vsu, &err), 512u);
    EXPECT_EQ(qel_sector_count(vsu, &err), qel_sector_count(device, nullptr));
    EXPECT_GT(qel_sector_count(vsu, &err), 0u);
    EXPECT_EQ(qel_in_use_physical_sectors(vsu, &err), 0u);
    EXPECT_EQ(err.code, 0u);
    // The path the SCSI build's unit identifier gives: the UUID's first
    // eight bytes, the maker's company id, its last five bytes.
    EXPECT_STREQ(qel_device_path(vsu, &err), "/dev/disks/eui.4041424344454647025a4d4b4c4d4e4f") << err.message;

    // The walk ends after the default VSU; the previous handle stays.
    other = vsu;
    EXPECT_FALSE(qel_vsu_iterate(device, &other, false, &err));
    EXPECT_EQ(other, nullptr);

    // Without a table the driver erases and deletes nothing.
    EXPECT_EQ(qel_vsu_erase(vsu, &err), 2u);
    EXPECT_EQ(qel_vsu_delete(vsu, &err), 11u);

    // A device handle from the VSU; a device handle is no VSU.
    ASSERT_EQ(qel_vxm_create_by_vsu(vsu, &other, &err), 0u) << err.message;
    EXPECT_EQ(qel_sector_count(other, nullptr), qel_sector_count(device, nullptr));
    qel_destroy(&other, nullptr);
    other = device;
    error_record untouched{};
    EXPECT_EQ(qel_vxm_create_by_vsu(device, &other, &untouched), 1u);
    EXPECT_EQ(other, nullptr);
    EXPECT_STREQ(untouched.message, "");

    // A copy answers alike; with the gather switch off no path is made.
    ASSERT_EQ(qel_vsu_set_gather_os_storage_fields(false, nullptr), 0u);
    ASSERT_EQ(qel_vsu_create_by_copy(vsu, &other, &err), 0u);
    EXPECT_STREQ(qel_device_name(other, &err), "zmtvxm0");
    EXPECT_FALSE(qel_has_device_path(other, nullptr));
    EXPECT_EQ(qel_vsu_create_by_copy(device, &factory, &err), 1u);
    EXPECT_EQ(factory, nullptr);
}

TEST_F(VsuOnCards, FactoryChecksItsSettingsBeforeTheDriverRefusesTheCreate)
{
    error_record err{};
    // Detached device first.
    ASSERT_NO_FATAL_FAILURE(set_up_factory());
    EXPECT_EQ(qel_vsu_factory_execute(factory, &vsu, &err), 72u);
    EXPECT_EQ(vsu, nullptr);
    qel_destroy(&factory, nullptr);

    ASSERT_NO_FATAL_FAILURE(attach());
    ASSERT_EQ(qel_vsu_factory_create(device, &factory, nullptr), 0u);
    EXPECT_EQ(qel_vsu_factory_execute(factory, &vsu, &err), 12u) << "nothing set";
    EXPECT_EQ(qel_vsu_factory_set_sector_size_bytes(factory, 4096, &err), 33u);
    qel_destroy(&factory, nullptr);

    struct {
        const char* name;
        const char* uuid;  // null: none set
        uint32_t type;
        qel_result want;
    } const cases[] = {
        {"a random UUID, no table to take it", nullptr, 1, 2},
        {"a given UUID", "8d4b4a8e-1d2f-4c53-9a4e-0123456789ab", 1, 2},
        {"a type the driver does not know", nullptr, 5, 36},
        {"a UUID text that does not parse", "not-a-uuid", 1, 36},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(set_up_factory());
        ASSERT_EQ(qel_vsu_factory_set_vsu_type(factory, c.type, nullptr), 0u);
        if (c.uuid != nullptr) {
            ASSERT_EQ(qel_vsu_factory_set_persistent_uid(factory, c.uuid, nullptr), 0u);
        }
        EXPECT_EQ(qel_vsu_factory_execute(factory, &vsu, &err), c.want);
        EXPECT_EQ(vsu, nullptr);
        qel_destroy(&factory, nullptr);
    }
}

}  // namespace
