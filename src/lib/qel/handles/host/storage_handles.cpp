// Storage-stack handles: group loaders, iteration and creation.
#include "storage_handles.h"

#include <memory>
#include <new>

#include "qel_kinds.h"

namespace qel {
namespace {

// Fills attributes of pools, pool volumes, file systems, extents, disks and RAIDs, and makes their
// handles. Each load_rows maps platform field numbers to attribute ids through a field_loader, and
// the first field asked decides whether the group fails. New handles come from two templates:
// iterate_step moves a cursor to the next object, and create_step wraps a single object. Both make
// the handle first and then call a platform function through a lambda, so the public methods
// mostly check the parent's kind and adapt arguments. Ownership passes to the handle at bind;
// until then these templates clean up.
constexpr attribute_id a_allocated_from_uid = 2;
constexpr attribute_id a_device_major = 23;
constexpr attribute_id a_device_minor = 24;
constexpr attribute_id a_device_name = 25;
constexpr attribute_id a_device_path = 26;
constexpr attribute_id a_file_system_flags = 51;
constexpr attribute_id a_file_system_label = 52;
constexpr attribute_id a_file_system_type = 53;
constexpr attribute_id a_is_vxm = 193;
constexpr attribute_id a_persistent_uid = 261;
constexpr attribute_id a_physical_extent_count = 262;
constexpr attribute_id a_physical_extent_size_bytes = 263;
constexpr attribute_id a_raid_status = 277;
constexpr attribute_id a_raid_type = 278;
constexpr attribute_id a_sector_count = 295;
constexpr attribute_id a_sector_size_bytes = 296;
constexpr attribute_id a_serial_number = 301;
constexpr attribute_id a_size_bytes = 308;
constexpr attribute_id a_storage_allocated_from = 328;
constexpr attribute_id a_storage_used_by = 329;
constexpr attribute_id a_stripe_size_bytes = 330;
constexpr attribute_id a_used_bytes = 349;

// Capacities passed along with each string to store_string. cap_uid also serves the file system
// label.
constexpr uint32_t cap_name = 100;
constexpr uint32_t cap_path = 1024;
constexpr uint32_t cap_uid = 255;
constexpr uint32_t cap_serial = 129;

// Turns an allocation failure into a null pointer with err already filled, so callers test the
// pointer and need not fill err again.
template <class H>
H* new_handle(error_record* err)
{
    try {
        return new H();
    } catch (const std::bad_alloc&) {
        qel_fill_error(QEL_ERR_OUT_OF_MEMORY, 0, err);
        return nullptr;
    }
}

// One step of an iteration: a new handle for the next object the platform
// finds after the previous handle's object.
template <class H, class Step>
bool iterate_step(H** cursor, bool destroy_previous, error_record* err, Step platform_step)
{
    // Made before the platform is asked, so a failure here leaves the cursor and the previous
    // handle as they were, even with destroy_previous set.
    H* fresh = new_handle<H>(err);
    if (fresh == nullptr)
        return false;
    // A null *cursor means the start of the iteration: the platform step then receives a null
    // object. Otherwise it receives the previous handle's object as its position.
    H* previous = cursor != nullptr ? *cursor : nullptr;
    typename H::platform_type* given = previous != nullptr ? previous->platform() : nullptr;
    typename H::platform_type* next = given;
    const bool found = platform_step(&next, err);
    // The platform never hands back the object it was given; should it, the
    // object stays with the previous handle alone.
    if (next != nullptr && next != given && next != fresh->platform()) {
        try {
            fresh->bind(next);
        } catch (const std::bad_alloc&) {
            // The failed bind did not take the object, so it is freed here along with the empty
            // handle. The cursor still points to the previous handle, which is not destroyed on
            // this path.
            delete next;
            delete fresh;
            qel_fill_error(QEL_ERR_OUT_OF_MEMORY, 0, err);
            return false;
        }
    }
    // Must come after the step, which reads the previous handle's object to find its successor.
    if (destroy_previous && previous != nullptr)
        delete previous;
    // Both conditions are needed: a step that reports success but leaves next unchanged has bound
    // nothing to fresh, and that counts as the end.
    if (found && fresh->platform() != nullptr) {
        *cursor = fresh;
        return true;
    }
    // The end of the iteration clears the cursor, so a caller that did not ask for destruction
    // needs its own pointer to the last handle in order to free it.
    delete fresh;
    if (cursor != nullptr)
        *cursor = nullptr;
    return false;
}

// The cast checks the real type at run time: a disk handle given where a pool is expected yields
// null, just as a null handle does. Callers answer both with QEL_ERR_INVALID_HANDLE.
template <class Parent>
Parent* as_parent(handle_identity* h)
{
    return h != nullptr ? dynamic_cast<Parent*>(h) : nullptr;
}

// A creation from the platform: the handle is made first and bound to the
// object the platform made.
template <class H, class Make>
qel_result create_step(H** out, error_record* err, Make platform_make)
{
    // With no handle the platform is never called, so there is no object to give back. new_handle
    // has already filled err, hence the plain result.
    H* fresh = new_handle<H>(err);
    if (fresh == nullptr)
        return qel_make_result(QEL_ERR_OUT_OF_MEMORY, 0);
    typename H::platform_type* object = nullptr;
    const qel_result r = platform_make(&object, err);
    // A nonzero result is returned as the platform gave it. out is not written, and object is
    // taken to hold nothing that needs freeing.
    if (r != 0) {
        delete fresh;
        return r;
    }
    try {
        fresh->bind(object);
    } catch (const std::bad_alloc&) {
        // Object and handle are still separate after a failed bind, so each is deleted on its own.
        delete object;
        delete fresh;
        return qel_fill_error(QEL_ERR_OUT_OF_MEMORY, 0, err);
    }
    *out = fresh;
    // err is left as the platform call set it; success is told by the 0 alone.
    return 0;
}

}  // namespace

// --- pool

qel_result pool_handle::group_of(attribute_id id, attribute_group* group, error_record* err)
{
    return qel_pool_attribute_group(id, group, err);
}

// Group 1 takes the name and the sizes, and any other group takes the identifier and extent size.
// The second argument of each store call is the platform's field number, the third a reference
// read only after that field was loaded.
qel_result pool_handle::load_rows(attribute_group group)
{
    pool_handle_platform* p = platform();
    field_loader<pool_handle_platform> l(*this, p);
    // Without a platform object the group succeeds with no values stored.
    if (p == nullptr)
        return 0;
    if (group == 1) {
        // Asked first, so a name that fails to load fails the group, while a failure in the extent
        // count or size alone does not.
        l.store_string(a_device_name, 0, p->device_name, cap_name);
        l.store_u64(a_physical_extent_count, 3, p->physical_extent_count);
        l.store_u64(a_size_bytes, 4, p->size_bytes);
    } else {
        l.store_string(a_persistent_uid, 1, p->persistent_uid, cap_uid);
        l.store_u64(a_physical_extent_size_bytes, 2, p->physical_extent_size_bytes);
    }
    return l.result();
}

bool pool_handle::iterate(pool_handle** cursor, bool destroy_previous, error_record* err)
{
    return iterate_step(cursor, destroy_previous, err, [](pool_handle_platform** c, error_record* e) {
        return pool_handle_platform::iterate(c, 0, e);
    });
}

qel_result pool_handle::create_handle_by_path(pool_handle** out, error_record* err, const char* path)
{
    // The lambda runs before create_step returns, so capturing the bare path pointer is enough for
    // this call.
    return create_step(out, err, [path](pool_handle_platform** o, error_record* e) {
        return pool_handle_platform::create_handle_by_path(o, e, path);
    });
}

// The error record is ignored: the answer is only true or false, and err keeps its earlier
// content.
bool pool_handle::is_pool(const void* object, error_record*) { return pool_handle_platform::is_pool(object); }
// This setting and the two recache calls below go to the platform class, not to one handle's
// object.
qel_result pool_handle::set_cache_file_enabled(bool enabled, error_record* err)
{
    return pool_handle_platform::set_cache_file_enabled(enabled, err);
}
qel_result pool_handle::set_immediate_recache(error_record* err)
{
    return pool_handle_platform::set_immediate_recache(err);
}
qel_result pool_handle::set_recache_interval_seconds(uint32_t seconds, error_record* err)
{
    return pool_handle_platform::set_recache_interval_seconds(seconds, err);
}

// --- pool volume

qel_result pool_volume_handle::group_of(attribute_id id, attribute_group* group, error_record* err)
{
    return qel_pool_volume_attribute_group(id, group, err);
}

// Split like the pool's groups: group 1 is decided by the device name, any other group by the
// persistent identifier. Fields are asked in the order written, not by number: size is 5 and is
// asked before sector count, 4.
qel_result pool_volume_handle::load_rows(attribute_group group)
{
    pool_volume_handle_platform* p = platform();
    field_loader<pool_volume_handle_platform> l(*this, p);
    if (p == nullptr)
        return 0;
    if (group == 1) {
        l.store_string(a_device_name, 0, p->device_name, cap_name);
        l.store_string(a_device_path, 1, p->device_path, cap_path);
        l.store_u64(a_size_bytes, 5, p->size_bytes);
        l.store_u64(a_sector_count, 4, p->sector_count);
        l.store_u64(a_physical_extent_count, 7, p->physical_extent_count);
    } else {
        l.store_string(a_persistent_uid, 2, p->persistent_uid, cap_uid);
        l.store_u32(a_sector_size_bytes, 3, p->sector_size_bytes);
        l.store_u64(a_physical_extent_size_bytes, 6, p->physical_extent_size_bytes);
    }
    return l.result();
}

bool pool_volume_handle::iterate_from_pool(pool_volume_handle** cursor, handle_identity* pool,
                                           bool destroy_previous, error_record* err)
{
    // Checked before iterate_step runs, so a wrong parent leaves the cursor alone and destroys
    // nothing, whatever destroy_previous says.
    pool_handle* parent = as_parent<pool_handle>(pool);
    if (parent == nullptr) {
        qel_fill_error(QEL_ERR_INVALID_HANDLE, 0, err);
        return false;
    }
    return iterate_step(cursor, destroy_previous, err,
                        [parent](pool_volume_handle_platform** c, error_record* e) {
                            return pool_volume_handle_platform::iterate_from_pool(c, parent->platform(), 0, e);
                        });
}

qel_result pool_volume_handle::create_handle_by_path(pool_volume_handle** out, error_record* err,
                                                     const char* path)
{
    return create_step(out, err, [path](pool_volume_handle_platform** o, error_record* e) {
        return pool_volume_handle_platform::create_handle_by_path(o, e, path);
    });
}

qel_result pool_volume_handle::create_by_copy(pool_volume_handle** out, error_record* err,
                                              handle_identity* source)
{
    // The source must itself be a pool volume handle. It is only read for its platform object and
    // stays with the caller.
    pool_volume_handle* src = as_parent<pool_volume_handle>(source);
    if (src == nullptr)
        return qel_fill_error(QEL_ERR_INVALID_HANDLE, 0, err);
    return create_step(out, err, [src](pool_volume_handle_platform** o, error_record* e) {
        return pool_volume_handle_platform::create_by_copy(o, src->platform(), e);
    });
}

bool pool_volume_handle::is_pool_volume(const void* object, error_record*)
{
    return pool_volume_handle_platform::is_pool_volume(object);
}
qel_result pool_volume_handle::set_cache_file_enabled(bool enabled, error_record* err)
{
    return pool_volume_handle_platform::set_cache_file_enabled(enabled, err);
}
qel_result pool_volume_handle::set_immediate_recache(error_record* err)
{
    return pool_volume_handle_platform::set_immediate_recache(err);
}
qel_result pool_volume_handle::set_recache_interval_seconds(uint32_t seconds, error_record* err)
{
    return pool_volume_handle_platform::set_recache_interval_seconds(seconds, err);
}

// --- file system

qel_result file_system_handle::group_of(attribute_id id, attribute_group* group, error_record* err)
{
    return qel_file_system_attribute_group(id, group, err);
}

// Takes no notice of the group number: one call asks for all the fields of this kind.
qel_result file_system_handle::load_rows(attribute_group)
{
    file_system_handle_platform* p = platform();
    field_loader<file_system_handle_platform> l(*this, p);
    if (p == nullptr)
        return 0;
    // No attribute is stored from this field, but being asked first it decides the group's result.
    // It also sets the loaded bit that mount_points tests, so the list is not gathered twice.
    l.ask(file_system_handle_platform::mount_points_field);
    l.store_u64(a_file_system_type, 2, p->type);
    l.store_string(a_file_system_label, 0, p->label, cap_uid);
    l.store_u64(a_used_bytes, 1, p->used_bytes);
    // Field 5 is asked only if field 4 has a value, and the attribute is stored only if both do.
    // The two become bits 0 and 1: both set gives 3, the second alone gives 2.
    if (l.ask(4) && l.ask(5)) {
        store_u64(a_file_system_flags,
                  static_cast<uint64_t>(p->flags_bit0 != 0 ? 1 : 0) | (p->flags_bit1 != 0 ? 2u : 0u));
    }
    return l.result();
}

// Hands out the mount point list outside the attribute store. The array is the platform object's
// own, not a copy, and without a platform the answer is a null list with count 0.
qel_result file_system_handle::mount_points(char*** list, uint16_t* count, error_record* err)
{
    file_system_handle_platform* p = platform();
    char** points = nullptr;
    uint16_t n = 0;
    if (p != nullptr) {
        const uint32_t bit = 1u << file_system_handle_platform::mount_points_field;
        // Applies the loader's once-only rule by hand, on the same bit that load_rows uses, so
        // whichever runs first does the gathering.
        if ((p->loaded & bit) == 0) {
            p->load(file_system_handle_platform::mount_points_field, err);
            p->loaded |= bit;
        }
        points = p->mount_points;
        n = p->mount_point_count;
    }
    // Either output may be null when the caller wants only the other.
    if (list != nullptr)
        *list = points;
    if (count != nullptr)
        *count = n;
    return qel_fill_error(0, 0, err);
}

qel_result file_system_handle::create_handle_from_extent(file_system_handle** out, error_record* err,
                                                         handle_identity* extent)
{
    // Only an extent handle will do here; the pool volume variant below differs just in the cast
    // and the platform function it calls.
    extent_handle* src = as_parent<extent_handle>(extent);
    if (src == nullptr)
        return qel_fill_error(QEL_ERR_INVALID_HANDLE, 0, err);
    return create_step(out, err, [src](file_system_handle_platform** o, error_record* e) {
        return file_system_handle_platform::create_handle_from_extent(o, src->platform(), e);
    });
}

qel_result file_system_handle::create_handle_from_pool_volume(file_system_handle** out, error_record* err,
                                                              handle_identity* volume)
{
    pool_volume_handle* src = as_parent<pool_volume_handle>(volume);
    if (src == nullptr)
        return qel_fill_error(QEL_ERR_INVALID_HANDLE, 0, err);
    return create_step(out, err, [src](file_system_handle_platform** o, error_record* e) {
        return file_system_handle_platform::create_handle_from_pool_volume(o, src->platform(), e);
    });
}

qel_result file_system_handle::set_cache_file_enabled(bool enabled, error_record* err)
{
    return file_system_handle_platform::set_cache_file_enabled(enabled, err);
}
qel_result file_system_handle::set_immediate_recache(error_record* err)
{
    return file_system_handle_platform::set_immediate_recache(err);
}
qel_result file_system_handle::set_recache_interval_seconds(uint32_t seconds, error_record* err)
{
    return file_system_handle_platform::set_recache_interval_seconds(seconds, err);
}

// --- extent

qel_result extent_handle::group_of(attribute_id id, attribute_group* group, error_record* err)
{
    return qel_extent_attribute_group(id, group, err);
}

// One pass for every group, with the device name deciding the result. Field numbers follow the
// platform object, so storage_used_by is 8 and is asked before storage_allocated_from, 7.
qel_result extent_handle::load_rows(attribute_group)
{
    extent_handle_platform* p = platform();
    field_loader<extent_handle_platform> l(*this, p);
    if (p == nullptr)
        return 0;
    l.store_string(a_device_name, 0, p->device_name, cap_name);
    l.store_string(a_device_path, 1, p->device_path, cap_path);
    l.store_string(a_persistent_uid, 2, p->persistent_uid, cap_uid);
    l.store_u64(a_sector_count, 5, p->sector_count);
    l.store_u32(a_sector_size_bytes, 4, p->sector_size_bytes);
    l.store_u64(a_size_bytes, 6, p->size_bytes);
    l.store_u64(a_storage_used_by, 8, p->storage_used_by);
    l.store_u64(a_storage_allocated_from, 7, p->storage_allocated_from);
    l.store_string(a_allocated_from_uid, 3, p->allocated_from_uid, cap_uid);
    return l.result();
}

namespace {

// Common body of the four extent iterations. Parent sets which handle kind is accepted, and step
// is the platform function that receives the cursor, the parent's platform object, 0 and the error
// record.
template <class Parent, class Step>
bool extent_iterate(extent_handle** cursor, handle_identity* parent_handle, bool destroy_previous,
                    error_record* err, Step step)
{
    Parent* parent = as_parent<Parent>(parent_handle);
    // A null or wrong parent ends here, before the cursor or the previous handle is touched.
    if (parent == nullptr) {
        qel_fill_error(QEL_ERR_INVALID_HANDLE, 0, err);
        return false;
    }
    return iterate_step(cursor, destroy_previous, err,
                        [parent, step](extent_handle_platform** c, error_record* e) {
                            return step(c, parent->platform(), 0u, e);
                        });
}

}  // namespace

// Takes the same parent kind as iterate_allocated_from_raid; only the platform function differs,
// so swapping the two would still compile.
bool extent_handle::iterate_used_by_raid(extent_handle** cursor, handle_identity* raid, bool destroy_previous,
                                         error_record* err)
{
    return extent_iterate<raid_handle>(cursor, raid, destroy_previous, err,
                                       &extent_handle_platform::iterate_used_by_raid);
}

bool extent_handle::iterate_allocated_from_raid(extent_handle** cursor, handle_identity* raid,
                                                bool destroy_previous, error_record* err)
{
    return extent_iterate<raid_handle>(cursor, raid, destroy_previous, err,
                                       &extent_handle_platform::iterate_allocated_from_raid);
}

bool extent_handle::iterate_allocated_from_disk(extent_handle** cursor, handle_identity* disk,
                                                bool destroy_previous, error_record* err)
{
    return extent_iterate<disk_handle>(cursor, disk, destroy_previous, err,
                                       &extent_handle_platform::iterate_allocated_from_disk);
}

bool extent_handle::iterate_used_by_pool(extent_handle** cursor, handle_identity* pool, bool destroy_previous,
                                         error_record* err)
{
    return extent_iterate<pool_handle>(cursor, pool, destroy_previous, err,
                                       &extent_handle_platform::iterate_used_by_pool);
}

// Takes two numbers rather than a path string and passes them on in the same order, on either side
// of the error record.
qel_result extent_handle::create_handle_by_path(extent_handle** out, uint32_t first, error_record* err,
                                                uint32_t second)
{
    return create_step(out, err, [first, second](extent_handle_platform** o, error_record* e) {
        return extent_handle_platform::create_handle_by_path(o, first, e, second);
    });
}

qel_result extent_handle::create_by_copy(extent_handle** out, error_record* err, handle_identity* source)
{
    // A source of another kind is refused before any handle is allocated.
    extent_handle* src = as_parent<extent_handle>(source);
    if (src == nullptr)
        return qel_fill_error(QEL_ERR_INVALID_HANDLE, 0, err);
    return create_step(out, err, [src](extent_handle_platform** o, error_record* e) {
        return extent_handle_platform::create_by_copy(o, src->platform(), e);
    });
}

// Tests a bare object pointer, not a handle, and never writes the error record.
bool extent_handle::is_extent(const void* object, error_record*)
{
    return extent_handle_platform::is_extent(object);
}

// --- disk

qel_result disk_handle::group_of(attribute_id id, attribute_group* group, error_record* err)
{
    return qel_disk_attribute_group(id, group, err);
}

// All groups share this one pass. Field 0, is_vxm, is asked last, so the group's result hangs on
// field 1, the device name, and a failure of field 0 alone goes unreported.
qel_result disk_handle::load_rows(attribute_group)
{
    disk_handle_platform* p = platform();
    field_loader<disk_handle_platform> l(*this, p);
    if (p == nullptr)
        return 0;
    l.store_string(a_device_name, 1, p->device_name, cap_name);
    l.store_string(a_device_path, 2, p->device_path, cap_path);
    l.store_string(a_persistent_uid, 3, p->persistent_uid, cap_uid);
    l.store_u32(a_sector_size_bytes, 7, p->sector_size_bytes);
    l.store_u64(a_size_bytes, 9, p->size_bytes);
    l.store_u64(a_sector_count, 8, p->sector_count);
    // The serial number has a capacity of its own, 129, unlike the identifier's 255.
    l.store_string(a_serial_number, 4, p->serial_number, cap_serial);
    l.store_u32(a_device_major, 5, p->device_major);
    l.store_u32(a_device_minor, 6, p->device_minor);
    l.store_bool(a_is_vxm, 0, p->is_vxm);
    return l.result();
}

bool disk_handle::is_disk(const void* object, error_record*) { return disk_handle_platform::is_disk(object); }

// --- RAID

qel_result raid_handle::group_of(attribute_id id, attribute_group* group, error_record* err)
{
    return qel_raid_attribute_group(id, group, err);
}

// Same pattern as the disk: a single pass whatever the group, decided by the device name. If type,
// status or stripe size has no valid bit, that attribute is left out and the others are still
// stored.
qel_result raid_handle::load_rows(attribute_group)
{
    raid_handle_platform* p = platform();
    field_loader<raid_handle_platform> l(*this, p);
    if (p == nullptr)
        return 0;
    l.store_string(a_device_name, 0, p->device_name, cap_name);
    l.store_string(a_device_path, 1, p->device_path, cap_path);
    l.store_u32(a_sector_size_bytes, 3, p->sector_size_bytes);
    l.store_u64(a_size_bytes, 5, p->size_bytes);
    l.store_u64(a_sector_count, 4, p->sector_count);
    l.store_string(a_persistent_uid, 2, p->persistent_uid, cap_uid);
    l.store_u64(a_raid_type, 7, p->raid_type);
    l.store_u64(a_raid_status, 8, p->raid_status);
    l.store_u64(a_stripe_size_bytes, 6, p->stripe_size_bytes);
    return l.result();
}

bool raid_handle::is_raid(const void* object, error_record*) { return raid_handle_platform::is_raid(object); }

// --- the kinds found on their own

template <class Self, class Platform, qel_handle_kind Kind>
bool listed_storage_handle<Self, Platform, Kind>::iterate(Self** cursor, bool destroy_previous, error_record* err)
{
    // Platform and Self come from the template arguments, so disks and RAIDs share this code and
    // differ only in the platform class whose iterate is called.
    return iterate_step(cursor, destroy_previous, err,
                        [](Platform** c, error_record* e) { return Platform::iterate(c, 0, e); });
}

// The handle is typed as Self, so the caller gets a disk or RAID handle directly and needs no
// cast.
template <class Self, class Platform, qel_handle_kind Kind>
qel_result listed_storage_handle<Self, Platform, Kind>::create_handle_by_path(Self** out, error_record* err,
                                                                             const char* path)
{
    return create_step(out, err,
                       [path](Platform** o, error_record* e) { return Platform::create_handle_by_path(o, e, path); });
}

template <class Self, class Platform, qel_handle_kind Kind>
qel_result listed_storage_handle<Self, Platform, Kind>::create_by_copy(Self** out, error_record* err,
                                                                      handle_identity* source)
{
    // The cast goes to Self, so a disk can be copied only from a disk handle and a RAID only from
    // a RAID handle.
    Self* src = as_parent<Self>(source);
    if (src == nullptr)
        return qel_fill_error(QEL_ERR_INVALID_HANDLE, 0, err);
    return create_step(out, err,
                       [src](Platform** o, error_record* e) { return Platform::create_by_copy(o, src->platform(), e); });
}

// The member templates above are defined in this source file, so other sources can link only to
// the kinds instantiated here. Another listed kind needs its own line, placed after the
// definitions.
template class listed_storage_handle<disk_handle, disk_handle_platform, QEL_KIND_DISK>;
template class listed_storage_handle<raid_handle, raid_handle_platform, QEL_KIND_RAID>;

}  // namespace qel
