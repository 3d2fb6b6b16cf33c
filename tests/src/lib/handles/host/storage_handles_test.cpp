// Storage-stack handles: this hypervisor's answers through the exported
// calls, and the group loading, flush and path rules over a platform object
// of the test's own.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "handles/host/persistent_path_manager.h"
#include "handles/host/storage_handles.h"
#include "qel/qel.h"
#include "qel_kinds.h"

namespace {

qel_handle as_qel(qel::handle_identity* h) { return reinterpret_cast<qel_handle>(h); }

TEST(StorageKinds, NothingIsFoundAndNothingIsCreated)
{
    error_record err{};
    qel_handle keep = reinterpret_cast<qel_handle>(&err);
    const std::pair<const char*, qel_result (*)(qel_handle*, error_record*, const char*)> by_path[] = {
        {"pool", qel_pool_create_handle_by_path},
        {"pool volume", qel_pool_volume_create_handle_by_path},
        {"disk", qel_disk_create_handle_by_path},
        {"raid", qel_raid_create_handle_by_path},
    };
    for (const auto& [what, create] : by_path) {
        EXPECT_EQ(qel_result_code(create(&keep, &err, "/dev/sda")), 15u) << what;
        EXPECT_STREQ(err.message, "Not supported on current OS.") << what;
        EXPECT_EQ(keep, reinterpret_cast<qel_handle>(&err)) << what;
    }
    EXPECT_EQ(qel_result_code(qel_extent_create_handle_by_path(&keep, 1, &err, 2)), 15u);
    EXPECT_EQ(keep, reinterpret_cast<qel_handle>(&err));

    const std::pair<const char*, bool (*)(qel_handle*, bool, error_record*)> iterations[] = {
        {"pool", qel_pool_iterate}, {"disk", qel_disk_iterate}, {"raid", qel_raid_iterate}};
    for (const auto& [what, iterate] : iterations) {
        qel_handle cursor = nullptr;
        EXPECT_FALSE(iterate(&cursor, true, &err)) << what;
        EXPECT_EQ(err.code, 0u) << what;
        EXPECT_EQ(cursor, nullptr) << what;
    }
}

TEST(StorageKinds, WrongSourcesAndParentsAreInvalidHandles)
{
    error_record err{};
    qel_handle keep = reinterpret_cast<qel_handle>(&err);
    const std::pair<const char*, qel_result (*)(qel_handle, qel_handle*, error_record*)> copies[] = {
        {"pool volume", qel_pool_volume_create_by_copy},
        {"extent", qel_extent_create_by_copy},
        {"disk", qel_disk_create_by_copy},
        {"raid", qel_raid_create_by_copy},
        {"fs from volume", qel_file_system_create_handle_from_pool_volume},
        {"fs from extent", qel_file_system_create_handle_from_extent},
    };
    qel::pool_handle pool;
    for (const auto& [what, copy] : copies) {
        EXPECT_EQ(qel_result_code(copy(nullptr, &keep, &err)), 1u) << what;
        EXPECT_EQ(qel_result_code(copy(as_qel(&pool), &keep, &err)), 1u) << what;
        EXPECT_EQ(keep, reinterpret_cast<qel_handle>(&err)) << what;
    }

    // A refused parent leaves the caller's handle in the cursor, alive.
    auto* previous = new qel::extent_handle();
    qel_handle cursor = as_qel(previous);
    qel::raid_handle raid;
    EXPECT_FALSE(qel_extent_iterate_used_by_pool(as_qel(&raid), &cursor, true, &err));
    EXPECT_EQ(err.code, 1u);
    EXPECT_EQ(cursor, as_qel(previous));
    EXPECT_FALSE(qel_pool_volume_iterate_from_pool(as_qel(&raid), &cursor, true, &err));
    EXPECT_EQ(err.code, 1u);

    // A good parent on this host: nothing found, the previous handle kept
    // alive when not to be destroyed.
    qel::disk_handle disk;
    EXPECT_FALSE(qel_extent_iterate_allocated_from_disk(as_qel(&disk), &cursor, false, &err));
    EXPECT_EQ(err.code, 0u);
    EXPECT_EQ(cursor, nullptr);
    EXPECT_STREQ(previous->type_name(), "extent");
    delete previous;
}

TEST(StorageKinds, TypeTestsCacheSettingsAndComparisons)
{
    error_record err{};
    err.code = 42;
    std::strcpy(err.message, "kept");
    EXPECT_FALSE(qel_is_disk(&err, &err));
    EXPECT_FALSE(qel_is_pool(&err, &err));
    EXPECT_FALSE(qel_is_pool_volume(&err, &err));
    EXPECT_FALSE(qel_is_extent(&err, &err));
    EXPECT_FALSE(qel_is_raid(&err, &err));
    EXPECT_EQ(err.code, 42u);
    EXPECT_STREQ(err.message, "kept");

    EXPECT_EQ(qel_pool_set_cache_file_enabled(true, &err), 0u);
    EXPECT_EQ(qel_pool_set_immediate_recache(&err), 0u);
    EXPECT_EQ(qel_pool_set_recache_interval_seconds(30, &err), 0u);
    EXPECT_EQ(qel_pool_volume_set_cache_file_enabled(false, &err), 0u);
    EXPECT_EQ(qel_pool_volume_set_immediate_recache(&err), 0u);
    EXPECT_EQ(qel_pool_volume_set_recache_interval_seconds(30, &err), 0u);
    EXPECT_EQ(qel_result_code(qel_file_system_set_cache_file_enabled(true, &err)), 15u);
    EXPECT_EQ(qel_result_code(qel_file_system_set_immediate_recache(&err)), 15u);
    EXPECT_EQ(qel_result_code(qel_file_system_set_recache_interval_seconds(30, &err)), 15u);

    qel::disk_handle a, b;
    EXPECT_EQ(qel_compare_disk(as_qel(&a), as_qel(&b)), 0);
    char** paths = nullptr;
    uint16_t count = 9;
    EXPECT_EQ(qel_result_code(qel_file_system_mount_points(as_qel(&a), &paths, &count, &err)), 1u);
}

// A disk platform of the test's own: fields it fills, fields whose load
// fails, and a count of loads per field.
struct test_disk : qel::disk_handle_platform {
    uint32_t fills = 0;
    uint32_t failures = 0;
    int loads[11] = {};
    qel_result load(unsigned field, error_record* err) override
    {
        ++loads[field];
        if ((failures >> field) & 1u)
            return qel_fill_error(QEL_ERR_IO, 0, err);
        if ((fills >> field) & 1u) {
            if (field == paths_field)
                add_persistent_path("/dev/disk/by-id/x-" + std::to_string(loads[field]));
            valid |= 1u << field;
        }
        return 0;
    }
};

TEST(StorageHandles, DiskGroupAndPathsFromItsPlatform)
{
    qel_disk_build_tables();
    auto* disk = new qel::disk_handle();
    disk->set_privileged(true);
    auto* p = new test_disk();
    p->is_vxm = 1;
    p->device_name = "sdb";
    p->serial_number = std::string(200, 'S');
    p->device_major = 8;
    p->sector_count = 1u << 20;
    p->fills = 0x7ffu & ~(1u << 6);  // no minor number
    disk->bind(p);
    qel_handle h = as_qel(disk);
    error_record err{};
    EXPECT_STREQ(qel_device_name(h, &err), "sdb");
    EXPECT_EQ(err.code, 0u);
    EXPECT_EQ(std::strlen(qel_serial_number(h, &err)), 128u);
    EXPECT_EQ(qel_device_major(h, &err), 8u);
    EXPECT_TRUE(qel_is_vxm(h, &err));
    EXPECT_FALSE(qel_has_device_minor(h, nullptr));
    EXPECT_EQ(qel_sector_count(h, &err), 1u << 20);

    char** paths = nullptr;
    uint16_t count = 0;
    EXPECT_EQ(qel_persistent_paths(h, &paths, &count, &err), 0u);
    ASSERT_EQ(count, 1u);
    EXPECT_STREQ(paths[0], "/dev/disk/by-id/x-1");
    EXPECT_EQ(qel_persistent_paths(h, &paths, &count, &err), 0u);
    EXPECT_EQ(p->loads[10], 1);

    // A flush forgets what the object held: each field is asked again.
    EXPECT_EQ(qel_clear_cache(h, &err), 0u);
    EXPECT_STREQ(qel_device_name(h, &err), "sdb");
    EXPECT_EQ(p->loads[1], 2);
    qel_destroy(&h, nullptr);
}

TEST(StorageHandles, FailingFirstFieldFailsTheGroupUntilFlushed)
{
    qel_disk_build_tables();
    auto* disk = new qel::disk_handle();
    auto* p = new test_disk();
    p->fills = 0x7ffu;
    p->failures = 1u << 1;  // device_name, the first row
    disk->bind(p);
    qel_handle h = as_qel(disk);
    error_record err{};
    EXPECT_EQ(qel_sector_count(h, &err), 0u);
    EXPECT_EQ(err.code, 35u);
    EXPECT_EQ(qel_sector_count(h, &err), 0u);
    EXPECT_EQ(p->loads[8], 1);  // the failed group is replayed, not reloaded

    // Paths answer 0 even when their load fails.
    p->failures = 1u << 10;
    char** paths = reinterpret_cast<char**>(&err);
    uint16_t count = 5;
    EXPECT_EQ(qel_persistent_paths(h, &paths, &count, &err), 0u);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(paths, nullptr);
    qel_destroy(&h, nullptr);
}

struct test_fs : qel::file_system_handle_platform {
    uint32_t fills = 0;
    int loads[6] = {};
    qel_result load(unsigned field, error_record*) override
    {
        ++loads[field];
        if ((fills >> field) & 1u) {
            if (field == mount_points_field)
                add_mount_point("/mnt/a");
            valid |= 1u << field;
        }
        return 0;
    }
};

TEST(StorageHandles, FileSystemFlagsNeedBothFlagFields)
{
    qel_file_system_build_tables();
    struct fs_case {
        uint32_t fills;
        bool flags_present;
        int second_flag_loads;
    } cases[] = {{0x3fu, true, 1}, {0x3fu & ~(1u << 4), false, 0}, {0x3fu & ~(1u << 5), false, 1}};
    for (const auto& c : cases) {
        auto* fs = new qel::file_system_handle();
        fs->set_privileged(true);
        auto* p = new test_fs();
        p->fills = c.fills;
        p->flags_bit1 = 1;
        p->label = "data";
        fs->bind(p);
        qel_handle h = as_qel(fs);
        error_record err{};
        EXPECT_EQ(qel_file_system_flags(h, &err), c.flags_present ? 2u : 0u);
        EXPECT_EQ(qel_has_file_system_flags(h, nullptr), c.flags_present);
        EXPECT_STREQ(qel_file_system_label(h, &err), "data");
        EXPECT_EQ(p->loads[5], c.second_flag_loads);
        EXPECT_EQ(p->loads[3], 1);  // the mount points are asked for first
        char** points = nullptr;
        uint16_t n = 0;
        EXPECT_EQ(qel_file_system_mount_points(h, &points, &n, &err), 0u);
        ASSERT_EQ(n, 1u);
        EXPECT_STREQ(points[0], "/mnt/a");
        qel_clear_cache(h, nullptr);
        EXPECT_EQ(p->mount_point_count, 0u);
        qel_destroy(&h, nullptr);
    }
}

TEST(PersistentPaths, AddCopyAndClear)
{
    qel::persistent_path_manager m;
    uint16_t n = 7;
    EXPECT_EQ(m.paths(&n), nullptr);
    EXPECT_EQ(n, 0u);
    m.add("/a");
    m.add("/b");
    m.add("/c");
    char** p = m.paths(&n);
    ASSERT_EQ(n, 3u);
    EXPECT_STREQ(p[0], "/a");
    EXPECT_STREQ(p[2], "/c");
    {
        qel::persistent_path_manager copy(m);
        char** q = copy.paths(&n);
        ASSERT_EQ(n, 3u);
        EXPECT_NE(q[1], p[1]);
        EXPECT_STREQ(q[1], "/b");
        copy.clear();
        EXPECT_EQ(copy.paths(&n), nullptr);
    }
    EXPECT_STREQ(m.paths(&n)[1], "/b");
    m.clear();
    m.clear();
    EXPECT_EQ(m.paths(&n), nullptr);
    EXPECT_EQ(n, 0u);
}

}  // namespace
