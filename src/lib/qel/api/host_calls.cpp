// The exported calls of the host, cluster and storage-stack kinds:
// creation, iteration, type tests, cache-file settings and mount points.
// Each zeroes the caller's record, builds its kind's tables (code 6 when it
// cannot) and hands over to the handle class.
#include "engines.h"
#include "error_records.h"
#include "handles/handle.h"
#include "handles/host/host_handle.h"
#include "handles/host/storage_handles.h"
#include "kind_calls.h"
#include "qel/qel.h"
#include "qel_kinds.h"

using namespace qel;
using namespace qel::api;

extern "C" {

// --- host and cluster

QEL_API qel_result qel_host_create(qel_handle* out, error_record* err)
{
    return create_call<host_handle>(out, err, qel_host_build_tables, [&](host_handle** made) {
        qel_handle h = nullptr;
        const qel_result r = host_handle::create(&h, err);
        if (r == 0)
            *made = as_kind<host_handle>(h);
        return r;
    });
}

QEL_API qel_result qel_create_cluster_handle(qel_handle* out, error_record* err)
{
    return create_call<cluster_handle>(out, err, qel_cluster_build_tables, [&](cluster_handle** made) {
        qel_handle h = nullptr;
        const qel_result r = cluster_handle::create(&h, err);
        if (r == 0)
            *made = as_kind<cluster_handle>(h);
        return r;
    });
}

// --- pool

QEL_API qel_result qel_pool_create_handle_by_path(qel_handle* out, error_record* err, const char* path)
{
    return create_call<pool_handle>(out, err, qel_pool_build_tables,
                                    [&](pool_handle** made) { return pool_handle::create_handle_by_path(made, err, path); });
}

QEL_API bool qel_pool_iterate(qel_handle* cursor, bool destroy_previous, error_record* err)
{
    return iterate_call<pool_handle>(cursor, err, qel_pool_build_tables, [&](pool_handle** c) {
        return pool_handle::iterate(c, destroy_previous, err);
    });
}

QEL_API bool qel_is_pool(const void* object, error_record* err)
{
    return guarded(err, false, [&] { return pool_handle::is_pool(object, err); });
}

QEL_API qel_result qel_pool_set_cache_file_enabled(bool enabled, error_record* err)
{
    return setting_call(err, qel_pool_build_tables, [&] { return pool_handle::set_cache_file_enabled(enabled, err); });
}
QEL_API qel_result qel_pool_set_immediate_recache(error_record* err)
{
    return setting_call(err, qel_pool_build_tables, [&] { return pool_handle::set_immediate_recache(err); });
}
QEL_API qel_result qel_pool_set_recache_interval_seconds(uint32_t seconds, error_record* err)
{
    return setting_call(err, qel_pool_build_tables,
                        [&] { return pool_handle::set_recache_interval_seconds(seconds, err); });
}

// --- pool volume

QEL_API qel_result qel_pool_volume_create_by_copy(qel_handle source, qel_handle* out, error_record* err)
{
    return create_call<pool_volume_handle>(out, err, qel_pool_volume_build_tables, [&](pool_volume_handle** made) {
        return pool_volume_handle::create_by_copy(made, err, object_from_handle(source));
    });
}

QEL_API qel_result qel_pool_volume_create_handle_by_path(qel_handle* out, error_record* err, const char* path)
{
    return create_call<pool_volume_handle>(out, err, qel_pool_volume_build_tables, [&](pool_volume_handle** made) {
        return pool_volume_handle::create_handle_by_path(made, err, path);
    });
}

QEL_API bool qel_pool_volume_iterate_from_pool(qel_handle pool, qel_handle* cursor, bool destroy_previous,
                                               error_record* err)
{
    return iterate_call<pool_volume_handle>(cursor, err, qel_pool_volume_build_tables, [&](pool_volume_handle** c) {
        return pool_volume_handle::iterate_from_pool(c, object_from_handle(pool), destroy_previous, err);
    });
}

QEL_API bool qel_is_pool_volume(const void* object, error_record* err)
{
    return guarded(err, false, [&] { return pool_volume_handle::is_pool_volume(object, err); });
}

QEL_API qel_result qel_pool_volume_set_cache_file_enabled(bool enabled, error_record* err)
{
    return setting_call(err, qel_pool_volume_build_tables,
                        [&] { return pool_volume_handle::set_cache_file_enabled(enabled, err); });
}
QEL_API qel_result qel_pool_volume_set_immediate_recache(error_record* err)
{
    return setting_call(err, qel_pool_volume_build_tables,
                        [&] { return pool_volume_handle::set_immediate_recache(err); });
}
QEL_API qel_result qel_pool_volume_set_recache_interval_seconds(uint32_t seconds, error_record* err)
{
    return setting_call(err, qel_pool_volume_build_tables,
                        [&] { return pool_volume_handle::set_recache_interval_seconds(seconds, err); });
}

// --- file system

QEL_API qel_result qel_file_system_create_handle_from_pool_volume(qel_handle pool_volume, qel_handle* out,
                                                                  error_record* err)
{
    return create_call<file_system_handle>(out, err, qel_file_system_build_tables, [&](file_system_handle** made) {
        return file_system_handle::create_handle_from_pool_volume(made, err, object_from_handle(pool_volume));
    });
}

QEL_API qel_result qel_file_system_create_handle_from_extent(qel_handle extent, qel_handle* out,
                                                             error_record* err)
{
    return create_call<file_system_handle>(out, err, qel_file_system_build_tables, [&](file_system_handle** made) {
        return file_system_handle::create_handle_from_extent(made, err, object_from_handle(extent));
    });
}

QEL_API qel_result qel_file_system_set_cache_file_enabled(bool enabled, error_record* err)
{
    return setting_call(err, qel_file_system_build_tables,
                        [&] { return file_system_handle::set_cache_file_enabled(enabled, err); });
}
QEL_API qel_result qel_file_system_set_immediate_recache(error_record* err)
{
    return setting_call(err, qel_file_system_build_tables,
                        [&] { return file_system_handle::set_immediate_recache(err); });
}
QEL_API qel_result qel_file_system_set_recache_interval_seconds(uint32_t seconds, error_record* err)
{
    return setting_call(err, qel_file_system_build_tables,
                        [&] { return file_system_handle::set_recache_interval_seconds(seconds, err); });
}

QEL_API qel_result qel_file_system_mount_points(qel_handle file_system, char*** paths, uint16_t* count,
                                                error_record* err)
{
    return setting_call(err, qel_file_system_build_tables, [&]() -> qel_result {
        file_system_handle* fs = as_kind<file_system_handle>(file_system);
        if (fs == nullptr)
            return qel_fill_error(QEL_ERR_INVALID_HANDLE, 0, err);
        return fs->mount_points(paths, count, err);
    });
}

// --- extent

QEL_API qel_result qel_extent_create_by_copy(qel_handle source, qel_handle* out, error_record* err)
{
    return create_call<extent_handle>(out, err, qel_extent_build_tables, [&](extent_handle** made) {
        return extent_handle::create_by_copy(made, err, object_from_handle(source));
    });
}

QEL_API qel_result qel_extent_create_handle_by_path(qel_handle* out, uint32_t first, error_record* err,
                                                    uint32_t second)
{
    return create_call<extent_handle>(out, err, qel_extent_build_tables, [&](extent_handle** made) {
        return extent_handle::create_handle_by_path(made, first, err, second);
    });
}

#define QEL_EXTENT_ITERATE(name)                                                                        \
    QEL_API bool qel_extent_##name(qel_handle parent, qel_handle* cursor, bool destroy_previous,         \
                                   error_record* err)                                                    \
    {                                                                                                    \
        return iterate_call<extent_handle>(cursor, err, qel_extent_build_tables, [&](extent_handle** c) { \
            return extent_handle::name(c, object_from_handle(parent), destroy_previous, err);           \
        });                                                                                              \
    }
QEL_EXTENT_ITERATE(iterate_used_by_raid)
QEL_EXTENT_ITERATE(iterate_used_by_pool)
QEL_EXTENT_ITERATE(iterate_allocated_from_disk)
QEL_EXTENT_ITERATE(iterate_allocated_from_raid)
#undef QEL_EXTENT_ITERATE

QEL_API bool qel_is_extent(const void* object, error_record* err)
{
    return guarded(err, false, [&] { return extent_handle::is_extent(object, err); });
}

// --- disk

QEL_API qel_result qel_disk_create_by_copy(qel_handle source, qel_handle* out, error_record* err)
{
    return create_call<disk_handle>(out, err, qel_disk_build_tables, [&](disk_handle** made) {
        return disk_handle::create_by_copy(made, err, object_from_handle(source));
    });
}

QEL_API qel_result qel_disk_create_handle_by_path(qel_handle* out, error_record* err, const char* path)
{
    return create_call<disk_handle>(out, err, qel_disk_build_tables,
                                    [&](disk_handle** made) { return disk_handle::create_handle_by_path(made, err, path); });
}

QEL_API bool qel_disk_iterate(qel_handle* cursor, bool destroy_previous, error_record* err)
{
    return iterate_call<disk_handle>(cursor, err, qel_disk_build_tables, [&](disk_handle** c) {
        return disk_handle::iterate(c, destroy_previous, err);
    });
}

QEL_API bool qel_is_disk(const void* object, error_record* err)
{
    return guarded(err, false, [&] { return disk_handle::is_disk(object, err); });
}

// --- RAID

QEL_API qel_result qel_raid_create_by_copy(qel_handle source, qel_handle* out, error_record* err)
{
    return create_call<raid_handle>(out, err, qel_raid_build_tables, [&](raid_handle** made) {
        return raid_handle::create_by_copy(made, err, object_from_handle(source));
    });
}

QEL_API qel_result qel_raid_create_handle_by_path(qel_handle* out, error_record* err, const char* path)
{
    return create_call<raid_handle>(out, err, qel_raid_build_tables,
                                    [&](raid_handle** made) { return raid_handle::create_handle_by_path(made, err, path); });
}

QEL_API bool qel_raid_iterate(qel_handle* cursor, bool destroy_previous, error_record* err)
{
    return iterate_call<raid_handle>(cursor, err, qel_raid_build_tables, [&](raid_handle** c) {
        return raid_handle::iterate(c, destroy_previous, err);
    });
}

QEL_API bool qel_is_raid(const void* object, error_record* err)
{
    return guarded(err, false, [&] { return raid_handle::is_raid(object, err); });
}

}  // extern "C"
