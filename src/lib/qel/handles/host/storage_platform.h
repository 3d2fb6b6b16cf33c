// Platform objects of the host storage stack: pools, pool volumes, file
// systems, extents, disks and RAID sets. Each holds the values the operating
// system reports for one storage object in numbered fields (the position
// among the value fields below), fetched one at a time by `load`, with the
// `loaded` and `valid` bit sets of every platform object (platform_ref.h).
//
// The static operations find storage objects. On this hypervisor there is
// no storage stack: no concrete class exists, every find and iterate finds
// nothing and every create answers code 15 "Not supported on current OS.",
// so no storage handle comes into being. A concrete platform keeps the
// contract the handles rely on: a create that answers 0 stored a new object,
// one that fails stored nothing; an iterate answering true replaced the
// cursor with a new object, and answering false it leaves null or a new
// object there, never the previous one; a copy is a new object.
#ifndef QEL_HANDLES_HOST_STORAGE_PLATFORM_H
#define QEL_HANDLES_HOST_STORAGE_PLATFORM_H

#include <cstdint>
#include <string>

#include "handles/qel_types.h"
#include "persistent_path_manager.h"

namespace qel {

// What every storage platform object has: the load of one numbered field
// and the `loaded` and `valid` bit sets.
class storage_platform_object {
public:
    virtual ~storage_platform_object() = default;
    virtual qel_result load(unsigned field, error_record* err) = 0;

    uint32_t loaded = 0;
    uint32_t valid = 0;
};

// The finders of the kinds found on their own, by path and by copy (disks
// and RAID sets).
template <class Self>
class listed_storage_platform : public storage_platform_object {
public:
    static bool iterate(Self** cursor, uint32_t word, error_record* err);
    static qel_result create_handle_by_path(Self** out, error_record* err, const char* path);
    static qel_result create_by_copy(Self** out, const Self* source, error_record* err);
};

class pool_handle_platform : public storage_platform_object {
public:

    static bool iterate(pool_handle_platform** cursor, uint32_t word, error_record* err);
    static qel_result create_handle_by_path(pool_handle_platform** out, error_record* err, const char* path);
    static bool is_pool(const void* object);
    static qel_result set_cache_file_enabled(bool enabled, error_record* err);
    static qel_result set_immediate_recache(error_record* err);
    static qel_result set_recache_interval_seconds(uint32_t seconds, error_record* err);

    std::string device_name;                  // 0
    std::string persistent_uid;               // 1
    uint64_t physical_extent_size_bytes = 0;  // 2
    uint64_t physical_extent_count = 0;       // 3
    uint64_t size_bytes = 0;                  // 4
};

// The four kinds with persistent paths share these members.
#define QEL_STORAGE_PATH_MEMBERS(field)                                      \
    static constexpr unsigned paths_field = field;                           \
    persistent_path_manager paths;                                           \
    void add_persistent_path(const std::string& path)                        \
    {                                                                        \
        paths.add(path);                                                     \
        loaded |= 1u << paths_field;                                         \
        valid |= 1u << paths_field;                                          \
    }                                                                        \
    void clear_persistent_paths()                                            \
    {                                                                        \
        loaded &= ~(1u << paths_field);                                      \
        valid &= ~(1u << paths_field);                                       \
        paths.clear();                                                       \
    }

class pool_volume_handle_platform : public storage_platform_object {
public:

    static bool iterate_from_pool(pool_volume_handle_platform** cursor, pool_handle_platform* pool,
                                  uint32_t word, error_record* err);
    static qel_result create_handle_by_path(pool_volume_handle_platform** out, error_record* err,
                                            const char* path);
    static qel_result create_by_copy(pool_volume_handle_platform** out,
                                     const pool_volume_handle_platform* source, error_record* err);
    static bool is_pool_volume(const void* object);
    static qel_result set_cache_file_enabled(bool enabled, error_record* err);
    static qel_result set_immediate_recache(error_record* err);
    static qel_result set_recache_interval_seconds(uint32_t seconds, error_record* err);

    std::string device_name;                  // 0
    std::string device_path;                  // 1
    std::string persistent_uid;               // 2
    uint32_t sector_size_bytes = 0;           // 3
    uint64_t sector_count = 0;                // 4
    uint64_t size_bytes = 0;                  // 5
    uint64_t physical_extent_size_bytes = 0;  // 6
    uint64_t physical_extent_count = 0;       // 7
    QEL_STORAGE_PATH_MEMBERS(8)
};

class extent_handle_platform;

class file_system_handle_platform : public storage_platform_object {
public:
    ~file_system_handle_platform() override;

    static qel_result create_handle_from_extent(file_system_handle_platform** out,
                                                const extent_handle_platform* extent, error_record* err);
    static qel_result create_handle_from_pool_volume(file_system_handle_platform** out,
                                                     const pool_volume_handle_platform* volume,
                                                     error_record* err);
    static qel_result set_cache_file_enabled(bool enabled, error_record* err);
    static qel_result set_immediate_recache(error_record* err);
    static qel_result set_recache_interval_seconds(uint32_t seconds, error_record* err);

    static constexpr unsigned mount_points_field = 3;
    // Grows the list by one copy and sets field 3's bits; nothing changes
    // when memory runs out.
    void add_mount_point(const std::string& path);
    // Frees the list; the bit sets stay.
    void clear_mount_points();

    std::string label;              // 0
    uint64_t used_bytes = 0;        // 1
    uint32_t type = 0;              // 2
    char** mount_points = nullptr;  // 3
    uint16_t mount_point_count = 0;
    uint8_t flags_bit0 = 0;  // 4
    uint8_t flags_bit1 = 0;  // 5
};

class raid_handle_platform;
class disk_handle_platform;

class extent_handle_platform : public storage_platform_object {
public:

    static bool iterate_used_by_raid(extent_handle_platform** cursor, raid_handle_platform* raid,
                                     uint32_t word, error_record* err);
    static bool iterate_allocated_from_raid(extent_handle_platform** cursor, raid_handle_platform* raid,
                                            uint32_t word, error_record* err);
    static bool iterate_allocated_from_disk(extent_handle_platform** cursor, disk_handle_platform* disk,
                                            uint32_t word, error_record* err);
    static bool iterate_used_by_pool(extent_handle_platform** cursor, pool_handle_platform* pool,
                                     uint32_t word, error_record* err);
    static qel_result create_handle_by_path(extent_handle_platform** out, uint32_t first,
                                            error_record* err, uint32_t second);
    static qel_result create_by_copy(extent_handle_platform** out, const extent_handle_platform* source,
                                     error_record* err);
    static bool is_extent(const void* object);

    std::string device_name;             // 0
    std::string device_path;             // 1
    std::string persistent_uid;          // 2
    std::string allocated_from_uid;      // 3
    uint32_t sector_size_bytes = 0;      // 4
    uint64_t sector_count = 0;           // 5
    uint64_t size_bytes = 0;             // 6
    uint32_t storage_allocated_from = 0; // 7
    uint32_t storage_used_by = 0;        // 8
    QEL_STORAGE_PATH_MEMBERS(9)
};

class disk_handle_platform : public listed_storage_platform<disk_handle_platform> {
public:
    static bool is_disk(const void* object);

    uint8_t is_vxm = 0;              // 0
    std::string device_name;         // 1
    std::string device_path;         // 2
    std::string persistent_uid;      // 3
    std::string serial_number;       // 4
    uint32_t device_major = 0;       // 5
    uint32_t device_minor = 0;       // 6
    uint32_t sector_size_bytes = 0;  // 7
    uint64_t sector_count = 0;       // 8
    uint64_t size_bytes = 0;         // 9
    QEL_STORAGE_PATH_MEMBERS(10)
};

class raid_handle_platform : public listed_storage_platform<raid_handle_platform> {
public:
    static bool is_raid(const void* object);

    std::string device_name;         // 0
    std::string device_path;         // 1
    std::string persistent_uid;      // 2
    uint32_t sector_size_bytes = 0;  // 3
    uint64_t sector_count = 0;       // 4
    uint64_t size_bytes = 0;         // 5
    uint64_t stripe_size_bytes = 0;  // 6
    uint32_t raid_type = 0;          // 7
    uint32_t raid_status = 0;        // 8
    QEL_STORAGE_PATH_MEMBERS(9)
};

#undef QEL_STORAGE_PATH_MEMBERS

}  // namespace qel

#endif
