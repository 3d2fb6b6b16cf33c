// Handles of the host storage stack: pool (18), pool volume (19), file
// system (7), extent (6), disk (5) and RAID set (20). Each holds one storage
// platform object (storage_platform.h), loads its groups from it on first
// use and offers the find, iterate and create operations of its kind.
//
// Iterations hand the caller a new handle at each step, destroying the
// previous one only when asked to; a parent or source of the wrong class is
// refused with code 1 before anything is made. The handles take no lock.
#ifndef QEL_HANDLES_HOST_STORAGE_HANDLES_H
#define QEL_HANDLES_HOST_STORAGE_HANDLES_H

#include "handles/handle.h"
#include "platform_ref.h"
#include "storage_platform.h"

namespace qel {

// What the six handle classes share: the platform reference, the group
// loader frame and the cache flush that forgets the object's bit sets.
template <class Base, class Platform, qel_handle_kind Kind>
class storage_handle : public Base {
public:
    using platform_type = Platform;

    qel_handle_kind kind() const override { return Kind; }
    Platform* platform() const { return platform_.get(); }
    void bind(Platform* object) { platform_.bind(object); }

    qel_result load_group(attribute_group group, error_record* err) override
    {
        qel_result r = 0;
        if (group >= 1 && group <= group_count())
            r = load_rows(group);
        return this->store_group_result(group, qel_result_code(r), qel_result_domain(r), err);
    }

    qel_result flush_cache(error_record* err) override
    {
        if (Platform* p = platform_.get()) {
            p->loaded = 0;
            p->valid = 0;
            forget(*p);
        }
        return cachable_handle::flush_cache(err);
    }

protected:
    virtual attribute_group group_count() const = 0;
    virtual qel_result load_rows(attribute_group group) = 0;
    virtual void forget(Platform&) {}

    // persistent_paths of the kinds that have them.
    qel_result hand_out_paths(char*** list, uint16_t* count, error_record* err)
    {
        Platform* p = platform_.get();
        char** paths = nullptr;
        uint16_t n = 0;
        if (p != nullptr) {
            const uint32_t bit = 1u << Platform::paths_field;
            if ((p->loaded & bit) == 0) {
                p->load(Platform::paths_field, err);
                p->loaded |= bit;
            }
            paths = p->paths.paths(&n);
        }
        if (list != nullptr)
            *list = paths;
        if (count != nullptr)
            *count = n;
        return qel_fill_error(0, 0, err);
    }

private:
    platform_object_ref<Platform> platform_;
};

// The kinds with persistent paths.
template <class Platform, qel_handle_kind Kind>
class path_storage_handle : public storage_handle<access_handle, Platform, Kind> {
public:
    qel_result persistent_paths(char*** list, uint16_t* count, error_record* err) override
    {
        return this->hand_out_paths(list, count, err);
    }
};

// The kinds found on their own, by path and by copy (disks and RAID sets),
// with one group.
template <class Self, class Platform, qel_handle_kind Kind>
class listed_storage_handle : public path_storage_handle<Platform, Kind> {
public:
    static bool iterate(Self** cursor, bool destroy_previous, error_record* err);
    static qel_result create_handle_by_path(Self** out, error_record* err, const char* path);
    static qel_result create_by_copy(Self** out, error_record* err, handle_identity* source);

protected:
    attribute_group group_count() const override { return 1; }
};

class pool_handle : public storage_handle<cachable_handle, pool_handle_platform, QEL_KIND_POOL> {
public:
    const char* type_name() const override { return "pool"; }
    qel_result group_of(attribute_id id, attribute_group* group, error_record* err) override;

    static bool iterate(pool_handle** cursor, bool destroy_previous, error_record* err);
    static qel_result create_handle_by_path(pool_handle** out, error_record* err, const char* path);
    static bool is_pool(const void* object, error_record* err);
    static qel_result set_cache_file_enabled(bool enabled, error_record* err);
    static qel_result set_immediate_recache(error_record* err);
    static qel_result set_recache_interval_seconds(uint32_t seconds, error_record* err);

protected:
    attribute_group group_count() const override { return 2; }
    qel_result load_rows(attribute_group group) override;
};

class pool_volume_handle : public path_storage_handle<pool_volume_handle_platform, QEL_KIND_POOL_VOLUME> {
public:
    const char* type_name() const override { return "pool_volume"; }
    qel_result group_of(attribute_id id, attribute_group* group, error_record* err) override;

    static bool iterate_from_pool(pool_volume_handle** cursor, handle_identity* pool, bool destroy_previous,
                                  error_record* err);
    static qel_result create_handle_by_path(pool_volume_handle** out, error_record* err, const char* path);
    static qel_result create_by_copy(pool_volume_handle** out, error_record* err, handle_identity* source);
    static bool is_pool_volume(const void* object, error_record* err);
    static qel_result set_cache_file_enabled(bool enabled, error_record* err);
    static qel_result set_immediate_recache(error_record* err);
    static qel_result set_recache_interval_seconds(uint32_t seconds, error_record* err);

protected:
    attribute_group group_count() const override { return 2; }
    qel_result load_rows(attribute_group group) override;
};

class file_system_handle
    : public storage_handle<cachable_handle, file_system_handle_platform, QEL_KIND_FILE_SYSTEM> {
public:
    const char* type_name() const override { return "file_system"; }
    qel_result group_of(attribute_id id, attribute_group* group, error_record* err) override;
    // The mount points (owned by the platform object, gone at the next cache
    // flush); 0 even when their load failed.
    qel_result mount_points(char*** list, uint16_t* count, error_record* err);

    static qel_result create_handle_from_extent(file_system_handle** out, error_record* err,
                                                handle_identity* extent);
    static qel_result create_handle_from_pool_volume(file_system_handle** out, error_record* err,
                                                     handle_identity* volume);
    static qel_result set_cache_file_enabled(bool enabled, error_record* err);
    static qel_result set_immediate_recache(error_record* err);
    static qel_result set_recache_interval_seconds(uint32_t seconds, error_record* err);

protected:
    attribute_group group_count() const override { return 1; }
    qel_result load_rows(attribute_group group) override;
    void forget(file_system_handle_platform& p) override { p.clear_mount_points(); }
};

class raid_handle;
class disk_handle;

class extent_handle : public path_storage_handle<extent_handle_platform, QEL_KIND_EXTENT> {
public:
    const char* type_name() const override { return "extent"; }
    qel_result group_of(attribute_id id, attribute_group* group, error_record* err) override;

    static bool iterate_used_by_raid(extent_handle** cursor, handle_identity* raid, bool destroy_previous,
                                     error_record* err);
    static bool iterate_allocated_from_raid(extent_handle** cursor, handle_identity* raid,
                                            bool destroy_previous, error_record* err);
    static bool iterate_allocated_from_disk(extent_handle** cursor, handle_identity* disk,
                                            bool destroy_previous, error_record* err);
    static bool iterate_used_by_pool(extent_handle** cursor, handle_identity* pool, bool destroy_previous,
                                     error_record* err);
    static qel_result create_handle_by_path(extent_handle** out, uint32_t first, error_record* err,
                                            uint32_t second);
    static qel_result create_by_copy(extent_handle** out, error_record* err, handle_identity* source);
    static bool is_extent(const void* object, error_record* err);

protected:
    attribute_group group_count() const override { return 1; }
    qel_result load_rows(attribute_group group) override;
};

class disk_handle : public listed_storage_handle<disk_handle, disk_handle_platform, QEL_KIND_DISK> {
public:
    const char* type_name() const override { return "disk"; }
    qel_result group_of(attribute_id id, attribute_group* group, error_record* err) override;
    static bool is_disk(const void* object, error_record* err);

protected:
    qel_result load_rows(attribute_group group) override;
};

class raid_handle : public listed_storage_handle<raid_handle, raid_handle_platform, QEL_KIND_RAID> {
public:
    const char* type_name() const override { return "raid"; }
    qel_result group_of(attribute_id id, attribute_group* group, error_record* err) override;
    static bool is_raid(const void* object, error_record* err);

protected:
    qel_result load_rows(attribute_group group) override;
};

}  // namespace qel

#endif
