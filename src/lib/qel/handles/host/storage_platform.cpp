// The storage platform's answers on this hypervisor, which has no storage
// stack of its own to report: nothing is found, nothing is created.
#include "storage_platform.h"

#include <cstdlib>
#include <cstring>

namespace qel {
namespace {

template <class P>
bool find_nothing(P** cursor)
{
    if (cursor != nullptr)
        *cursor = nullptr;
    return false;
}

qel_result not_supported(error_record* err) { return qel_fill_error(15, 0, err); }

}  // namespace

bool pool_handle_platform::iterate(pool_handle_platform** cursor, uint32_t, error_record*)
{
    return find_nothing(cursor);
}
qel_result pool_handle_platform::create_handle_by_path(pool_handle_platform**, error_record* err, const char*)
{
    return not_supported(err);
}
bool pool_handle_platform::is_pool(const void*) { return false; }
qel_result pool_handle_platform::set_cache_file_enabled(bool, error_record*) { return 0; }
qel_result pool_handle_platform::set_immediate_recache(error_record*) { return 0; }
qel_result pool_handle_platform::set_recache_interval_seconds(uint32_t, error_record*) { return 0; }

bool pool_volume_handle_platform::iterate_from_pool(pool_volume_handle_platform** cursor,
                                                    pool_handle_platform*, uint32_t, error_record*)
{
    return find_nothing(cursor);
}
qel_result pool_volume_handle_platform::create_handle_by_path(pool_volume_handle_platform**,
                                                              error_record* err, const char*)
{
    return not_supported(err);
}
qel_result pool_volume_handle_platform::create_by_copy(pool_volume_handle_platform**,
                                                       const pool_volume_handle_platform*, error_record* err)
{
    return not_supported(err);
}
bool pool_volume_handle_platform::is_pool_volume(const void*) { return false; }
qel_result pool_volume_handle_platform::set_cache_file_enabled(bool, error_record*) { return 0; }
qel_result pool_volume_handle_platform::set_immediate_recache(error_record*) { return 0; }
qel_result pool_volume_handle_platform::set_recache_interval_seconds(uint32_t, error_record*) { return 0; }

file_system_handle_platform::~file_system_handle_platform() { clear_mount_points(); }

qel_result file_system_handle_platform::create_handle_from_extent(file_system_handle_platform**,
                                                                  const extent_handle_platform*,
                                                                  error_record* err)
{
    return not_supported(err);
}
qel_result file_system_handle_platform::create_handle_from_pool_volume(file_system_handle_platform**,
                                                                       const pool_volume_handle_platform*,
                                                                       error_record* err)
{
    return not_supported(err);
}
qel_result file_system_handle_platform::set_cache_file_enabled(bool, error_record* err)
{
    return not_supported(err);
}
qel_result file_system_handle_platform::set_immediate_recache(error_record* err) { return not_supported(err); }
qel_result file_system_handle_platform::set_recache_interval_seconds(uint32_t, error_record* err)
{
    return not_supported(err);
}

void file_system_handle_platform::add_mount_point(const std::string& path)
{
    if (mount_point_count == UINT16_MAX)
        return;
    void* grown = std::realloc(mount_points, (static_cast<size_t>(mount_point_count) + 1) * sizeof(char*));
    if (grown == nullptr)
        return;
    mount_points = static_cast<char**>(grown);
    char* copy = ::strdup(path.c_str());
    if (copy == nullptr)
        return;
    mount_points[mount_point_count++] = copy;
    loaded |= 1u << mount_points_field;
    valid |= 1u << mount_points_field;
}

void file_system_handle_platform::clear_mount_points()
{
    for (uint16_t i = 0; i < mount_point_count; ++i)
        std::free(mount_points[i]);
    std::free(mount_points);
    mount_points = nullptr;
    mount_point_count = 0;
}

bool extent_handle_platform::iterate_used_by_raid(extent_handle_platform** cursor, raid_handle_platform*,
                                                  uint32_t, error_record*)
{
    return find_nothing(cursor);
}
bool extent_handle_platform::iterate_allocated_from_raid(extent_handle_platform** cursor,
                                                         raid_handle_platform*, uint32_t, error_record*)
{
    return find_nothing(cursor);
}
bool extent_handle_platform::iterate_allocated_from_disk(extent_handle_platform** cursor,
                                                         disk_handle_platform*, uint32_t, error_record*)
{
    return find_nothing(cursor);
}
bool extent_handle_platform::iterate_used_by_pool(extent_handle_platform** cursor, pool_handle_platform*,
                                                  uint32_t, error_record*)
{
    return find_nothing(cursor);
}
qel_result extent_handle_platform::create_handle_by_path(extent_handle_platform**, uint32_t,
                                                         error_record* err, uint32_t)
{
    return not_supported(err);
}
qel_result extent_handle_platform::create_by_copy(extent_handle_platform**, const extent_handle_platform*,
                                                  error_record* err)
{
    return not_supported(err);
}
bool extent_handle_platform::is_extent(const void*) { return false; }

template <class Self>
bool listed_storage_platform<Self>::iterate(Self** cursor, uint32_t, error_record*)
{
    return find_nothing(cursor);
}
template <class Self>
qel_result listed_storage_platform<Self>::create_handle_by_path(Self**, error_record* err, const char*)
{
    return not_supported(err);
}
template <class Self>
qel_result listed_storage_platform<Self>::create_by_copy(Self**, const Self*, error_record* err)
{
    return not_supported(err);
}
template class listed_storage_platform<disk_handle_platform>;
template class listed_storage_platform<raid_handle_platform>;

bool disk_handle_platform::is_disk(const void*) { return false; }
bool raid_handle_platform::is_raid(const void*) { return false; }

}  // namespace qel
