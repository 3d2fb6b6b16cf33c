// VSU handles over a test control device that keeps a VSU table (the real
// driver keeps none for the logs it formats): the walk over the table, what
// a VSU's query and usage answers give, and the factory's create record.
#include "handles/vsu_handle.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_driver.h"
#include "qel/qel.h"
#include "qel_kinds.h"

namespace {

using zmt_test::ctl_server;
using zmt_test::fake_driver;
using zmt_test::sysroot;

struct table_vsu {
    uint32_t id;
    uint32_t type;
    const char* name;
};

class VsuTable : public ::testing::Test {
protected:
    void SetUp() override
    {
        drv.extra[ZAMTREL_IOCTL_QUERY_DEVICE_STATE] = [this](void* a) {
            auto* s = static_cast<zamtrel_ioctl_device_state*>(a);
            s->client_state = attached ? 6 : 1;
            s->client_kind = attached ? 1 : 0;
            return 0;
        };
        drv.extra[ZAMTREL_IOCTL_VSU_ITERATE] = [this](void* a) {
            auto* it = static_cast<zamtrel_ioctl_vsu_iterate*>(a);
            starts.push_back(it->start);
            const uint64_t next = it->start ? 0 : it->cursor + 1;
            if (next >= table.size())
                return -ENOENT;
            it->cursor = next;
            it->id = table[next].id;
            return 0;
        };
        drv.extra[ZAMTREL_IOCTL_VSU_QUERY] = [this](void* a) {
            auto* q = static_cast<zamtrel_ioctl_vsu_query*>(a);
            for (const table_vsu& v : table)
                if (v.id == q->id) {
                    q->type = v.type;
                    for (int i = 0; i < 16; ++i)
                        q->uuid[i] = static_cast<uint8_t>(0xA0 + i);
                    q->sector_count = 1000;
                    q->sector_size = 4096;
                    // A name that fills its whole field, without an end.
                    std::memset(q->block_device, 'x', sizeof q->block_device);
                    std::memcpy(q->block_device, v.name, std::strlen(v.name));
                    q->min_reserved = 11;
                    q->max_allowed = 22;
                    return 0;
                }
            return -ENOENT;
        };
        drv.extra[ZAMTREL_IOCTL_VSU_QUERY_USAGE] = [](void* a) {
            auto* u = static_cast<zamtrel_ioctl_vsu_usage*>(a);
            u->phys_sectors = 100 + u->id;
            return 0;
        };
        drv.extra[ZAMTREL_IOCTL_VSU_CREATE] = [this](void* a) {
            auto* c = static_cast<zamtrel_ioctl_vsu_create*>(a);
            created.push_back(*c);
            c->id = 40 + static_cast<uint32_t>(created.size());
            return 0;
        };
        drv.extra[ZAMTREL_IOCTL_VSU_DELETE] = [](void*) { return -EBUSY; };
        drv.extra[ZAMTREL_IOCTL_VSU_ERASE] = [](void*) { return -EBUSY; };
        dev = std::make_unique<ctl_server>(root.device(0), drv.handler());
        // The factory's settings are restricted attributes.
        ASSERT_EQ(qel_init(ZMT_QEL_INTERNAL_ACCESS_VALUE, nullptr), 0u);
        ASSERT_EQ(qel_vxm_create_by_index(0, &device, nullptr), 0u);
    }
    void TearDown() override
    {
        for (qel_handle* h : {&first, &second, &factory, &device})
            qel_destroy(h, nullptr);
        qel_fini();
    }

    sysroot root;
    fake_driver drv;
    std::unique_ptr<ctl_server> dev;
    bool attached = true;
    std::vector<table_vsu> table = {{7, 2, "zmtvxm3"}, {9, 3, "cachevol"}};
    std::vector<uint32_t> starts;
    std::vector<zamtrel_ioctl_vsu_create> created;
    qel_handle device = nullptr, first = nullptr, second = nullptr, factory = nullptr;
};

TEST_F(VsuTable, WalkGivesEveryTableVsuWithItsQueryAndUsage)
{
    error_record err{};
    ASSERT_TRUE(qel_vsu_iterate(device, &first, false, &err)) << err.message;
    second = first;
    ASSERT_TRUE(qel_vsu_iterate(device, &second, false, &err)) << err.message;
    qel_handle end = second;
    EXPECT_FALSE(qel_vsu_iterate(device, &end, false, &err));
    EXPECT_EQ(end, nullptr);
    // First from the start, then on from the cursor each time.
    EXPECT_EQ(starts, (std::vector<uint32_t>{1, 0, 0}));

    EXPECT_EQ(qel_numeric_id(first, &err), 7u);
    EXPECT_EQ(qel_vsu_type(first, &err), 1u);
    EXPECT_STREQ(qel_persistent_uid(first, &err), "a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf");
    EXPECT_EQ(qel_size_bytes(first, &err), 4096000u);
    EXPECT_EQ(qel_min_physical_reserved_sectors(first, &err), 11u);
    EXPECT_EQ(qel_max_physical_allowed_sectors(first, &err), 22u);
    EXPECT_EQ(qel_in_use_physical_sectors(first, &err), 107u);
    EXPECT_EQ(std::string(qel_device_name(first, &err)), "zmtvxm3" + std::string(263 - 7, 'x'));

    // The third type stores no type: the default, with success.
    EXPECT_EQ(qel_numeric_id(second, &err), 9u);
    EXPECT_FALSE(qel_has_vsu_type(second, nullptr));
    EXPECT_EQ(qel_vsu_type(second, &err), 0u);
    EXPECT_EQ(err.code, 0u);
    EXPECT_STREQ(qel_device_path(second, &err), (std::string("cachevol") + std::string(255, 'x') +
                                                  " (location unknown)").c_str());

    // A refused delete is an internal failure, a refused erase its errno.
    EXPECT_EQ(qel_vsu_delete(first, &err), 11u);
    EXPECT_EQ(qel_vsu_erase(first, &err), 32u);

    // A cursor holding another kind starts anew and is left alone.
    qel_handle cursor = device;
    ASSERT_TRUE(qel_vsu_iterate(device, &cursor, true, &err));
    EXPECT_EQ(qel_numeric_id(cursor, &err), 7u);
    qel_destroy(&cursor, nullptr);
    EXPECT_EQ(qel_numeric_id(device, nullptr), 0u) << "the device handle is still alive";

    // Detached: nothing is walked.
    attached = false;
    cursor = nullptr;
    EXPECT_FALSE(qel_vsu_iterate(device, &cursor, false, &err));
    EXPECT_EQ(cursor, nullptr);
}

TEST_F(VsuTable, FactoryCreateRecordCarriesTheSettings)
{
    error_record err{};
    ASSERT_EQ(qel_vsu_factory_create(device, &factory, &err), 0u) << err.message;
    ASSERT_EQ(qel_vsu_factory_set_logical_sector_count(factory, 1u << 20, nullptr), 0u);
    ASSERT_EQ(qel_vsu_factory_set_minimum_usable_sector_count(factory, 5, nullptr), 0u);
    ASSERT_EQ(qel_vsu_factory_set_maximum_usable_sector_count(factory, 6, nullptr), 0u);
    ASSERT_EQ(qel_vsu_factory_set_vsu_type(factory, 1, nullptr), 0u);
    ASSERT_EQ(qel_vsu_factory_set_requires_clean_address_space(factory, 1, nullptr), 0u);
    // The fake device offers no sector size: only 0 is its size.
    EXPECT_EQ(qel_vsu_factory_set_sector_size_bytes(factory, 512, &err), 33u);
    ASSERT_EQ(qel_vsu_factory_set_sector_size_bytes(factory, 0, nullptr), 0u);

    ASSERT_EQ(qel_vsu_factory_execute(factory, &first, &err), 0u) << err.message;
    ASSERT_EQ(qel_vsu_factory_execute(factory, &second, &err), 0u) << err.message;
    EXPECT_EQ(qel_numeric_id(first, nullptr), 41u);
    EXPECT_EQ(qel_numeric_id(second, nullptr), 42u);
    ASSERT_EQ(created.size(), 2u);
    const zamtrel_ioctl_vsu_create& c = created[0];
    EXPECT_EQ(c.logical_sectors, 1u << 20);
    EXPECT_EQ(c.min_sectors, 5u);
    EXPECT_EQ(c.max_sectors, 6u);
    EXPECT_EQ(c.type, 2u);
    EXPECT_EQ(c.clean_address_space, 1u);
    EXPECT_NE(std::memcmp(created[0].uuid, created[1].uuid, 16), 0) << "a new random UUID each time";

    ASSERT_EQ(qel_vsu_factory_set_persistent_uid(factory, "00112233-4455-6677-8899-aabbccddeeff", nullptr), 0u);
    qel_destroy(&second, nullptr);
    ASSERT_EQ(qel_vsu_factory_execute(factory, &second, &err), 0u);
    ASSERT_EQ(created.size(), 3u);
    EXPECT_EQ(created[2].uuid[0], 0x00u);
    EXPECT_EQ(created[2].uuid[15], 0xFFu);
}

}  // namespace
