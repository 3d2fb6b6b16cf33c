// The VSU handle's loaders, iteration, erase and delete, and the VSU
// factory, over the private device-handle copy each keeps.
#include "vsu_handle.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <zamtrel/zmt_ioctl.h>
#include <zamtrel/zmt_pci.h>

#include "error_records.h"
#include "qel_kinds.h"
#include "vxm_handle.h"
#include "zmc.h"
#include "zmc_cmd.h"

namespace qel {
namespace {

namespace A = qel::attr;

// Device state 2: attached.
constexpr int64_t k_attached = 2;

bool g_gather_os_storage_fields = true;

// The driver's type numbers 1 and 2 are the library's VSU types 0 and 1.
bool vsu_type_of(uint32_t driver_type, uint64_t* out)
{
    if (driver_type == 1 || driver_type == 2) {
        *out = driver_type - 1;
        return true;
    }
    return false;
}

// A copy of the device handle behind `source`, or null.
vxm_handle* copy_of_device(handle_identity* source)
{
    vxm_handle* copy = nullptr;
    if (vxm_handle::create_by_copy(&copy, nullptr, source) != 0)
        return nullptr;
    return copy;
}

}  // namespace

// ---- vsu_handle ----------------------------------------------------------------------

vsu_handle::vsu_handle(vxm_handle* device, uint64_t numeric_id)
    : numeric_id_(numeric_id), device_(copy_of_device(device))
{
    store_u64(A::numeric_id, numeric_id);
    mark_group_loaded(5, true);
}

vsu_handle::~vsu_handle() { delete device_; }

void vsu_handle::set_gather_os_storage_fields(bool on) { g_gather_os_storage_fields = on; }
bool vsu_handle::gather_os_storage_fields() { return g_gather_os_storage_fields; }

qel_result vsu_handle::create_by_numeric_id(handle_identity* device, uint64_t id, vsu_handle** out,
                                            error_record* err)
{
    vxm_handle* dev = dynamic_cast<vxm_handle*>(device);
    if (dev == nullptr)
        return qel_fill_error(QEL_ERR_INVALID_HANDLE, 0, err);
    vsu_handle* made = new (std::nothrow) vsu_handle(dev, id);
    if (made == nullptr || made->device_ == nullptr) {
        delete made;
        return qel_fill_error(QEL_ERR_OUT_OF_MEMORY, 0, err);
    }
    *out = made;
    return 0;
}

qel_result vsu_handle::create_by_copy(vsu_handle** out, error_record* err, handle_identity* source)
{
    vsu_handle* from = dynamic_cast<vsu_handle*>(source);
    if (from == nullptr || from->device_ == nullptr)
        return qel_fill_error(QEL_ERR_INVALID_HANDLE, 0, err);
    const qel_result r = create_by_numeric_id(from->device_, from->numeric_id_, out, err);
    // A copy of the default VSU stands for the whole device too: as a table
    // VSU it would ask the driver's table for a unit it does not hold.
    if (r == 0)
        (*out)->in_table_ = from->in_table_;
    return r;
}

qel_result vsu_handle::open(error_record* err)
{
    if (device_ == nullptr)
        return qel_fill_error(QEL_ERR_INVALID_HANDLE, 0, err);
    if (device_->is_open(nullptr))
        return 0;
    return device_->open(err);
}

qel_result vsu_handle::close(error_record* err)
{
    if (device_ == nullptr)
        return qel_fill_error(QEL_ERR_INVALID_HANDLE, 0, err);
    return device_->close(err);
}

bool vsu_handle::is_open(error_record* err) { return device_ != nullptr && device_->is_open(err); }

qel_result vsu_handle::group_of(attribute_id id, attribute_group* group, error_record* err)
{
    return qel_vsu_attribute_group(id, group, err);
}

qel_result vsu_handle::load_group(attribute_group group, error_record* err)
{
    if (device_ == nullptr)
        return qel_fill_error(QEL_ERR_INVALID_HANDLE, 0, err);
    const bool opened_here = !device_->is_open(nullptr);
    if (opened_here) {
        const qel_result r = device_->open(err);
        if (r != 0)
            return r;
    }
    qel_result r = 0;
    switch (group) {
    case 1:
        r = in_table_ ? load_info(err) : load_default_name(group, err);
        break;
    case 2:
        r = load_state(group, err);
        break;
    case 3:
        r = load_device_path(group, err);
        break;
    case 4:
        r = in_table_ ? load_info(err) : load_default_format(group, err);
        break;
    case 6:
        if (in_table_)
            r = load_usage(group, err);
        break;
    case 7:
        r = in_table_ ? load_info(err) : load_default_type(group, err);
        break;
    default:
        break;
    }
    if (opened_here)
        device_->close(nullptr);
    return r;
}

template <class Send>
qel_result vsu_handle::attached_query(attribute_group g, error_record* err, Send&& send)
{
    qel_result r = device_->open(err);
    if (r != 0)
        return r;
    r = device_->require_state(k_attached, err);
    if (r != 0) {
        device_->close(nullptr);
        return r;
    }
    r = send(device_->connection()->fd, g);
    device_->close(nullptr);
    return r;
}

qel_result vsu_handle::load_info(error_record* err)
{
    return attached_query(1, err, [&](int fd, attribute_group) {
        zamtrel_ioctl_vsu_query rec{};
        rec.id = static_cast<uint32_t>(numeric_id_);
        const int rc = uzmc_vsu_query(fd, &rec);
        const int saved = errno;
        qel_result r = 0;
        for (attribute_group g : {attribute_group{1}, attribute_group{7}, attribute_group{4}}) {
            errno = saved;
            r = store_group_result_from_ok(g, rc >= 0, err);
        }
        if (rc < 0)
            return r;
        uint64_t type = 0;
        if (vsu_type_of(rec.type, &type))
            store_u64(A::vsu_type_371, type);
        char text[37];
        uuid_unparse(rec.uuid, text);
        store_string(A::persistent_uid_261, text, 37);
        store_u64(A::sector_count, rec.sector_count);
        store_u32(A::sector_size_bytes_296, rec.sector_size);
        store_u64(A::size_bytes_308, rec.sector_count * uint64_t{rec.sector_size});
        store_u64(A::min_physical_reserved_sectors, rec.min_reserved);
        store_u64(A::max_physical_allowed_sectors, rec.max_allowed);
        // The driver's text need not end inside its field.
        char name[sizeof rec.block_device + 1] = {};
        std::memcpy(name, rec.block_device, sizeof rec.block_device);
        if (name[0] != '\0')
            store_string(A::device_name, name, 264);
        return r;
    });
}

qel_result vsu_handle::load_usage(attribute_group g, error_record* err)
{
    return attached_query(g, err, [&](int fd, attribute_group group) {
        zamtrel_ioctl_vsu_usage rec{};
        rec.id = static_cast<uint32_t>(numeric_id_);
        const int rc = uzmc_vsu_query_usage(fd, &rec);
        const qel_result r = store_group_result_from_ok(group, rc >= 0, err);
        if (rc >= 0)
            store_u64(A::in_use_physical_sectors, rec.phys_sectors);
        return r;
    });
}

qel_result vsu_handle::load_state(attribute_group g, error_record* err)
{
    qel_result r = device_->open(err);
    if (r != 0)
        return r;
    zamtrel_ioctl_device_state rec{};
    const int rc = uzmc_query_device_state(device_->connection()->fd, 0, &rec);
    r = store_group_result_from_ok(g, rc >= 0, err);
    device_->close(nullptr);
    if (rc < 0)
        return r;
    if (rec.client_kind >= 2) {
        store_u64(A::vsu_state, 0);
    } else {
        switch (rec.client_state) {
        case 6:
            store_u64(A::vsu_state, 1);
            break;
        case 1:
        case 2:
        case 4:
        case 5:
        case 7:
            store_u64(A::vsu_state, 0);
            break;
        default:
            break;
        }
    }
    return r;
}

qel_result vsu_handle::load_default_name(attribute_group g, error_record* err)
{
    return attached_query(g, err, [&](int fd, attribute_group group) {
        zamtrel_ioctl_leb_layout rec{};
        const int rc = uzmc_query_leb_layout(fd, 0, &rec);
        const qel_result r = store_group_result_from_ok(group, rc >= 0, err);
        if (rc >= 0) {
            char name[sizeof rec.client_name + 1] = {};
            std::memcpy(name, rec.client_name, sizeof rec.client_name);
            store_string(A::device_name, name, 100);
        }
        return r;
    });
}

qel_result vsu_handle::load_default_type(attribute_group g, error_record* err)
{
    return attached_query(g, err, [&](int fd, attribute_group group) {
        zamtrel_ioctl_format_info rec{};
        const int rc = uzmc_query_format_info(fd, &rec);
        const qel_result r = store_group_result_from_ok(group, rc >= 0, err);
        uint64_t type = 0;
        if (rc >= 0 && vsu_type_of(rec.type, &type))
            store_u64(A::vsu_type_371, type);
        return r;
    });
}

qel_result vsu_handle::load_default_format(attribute_group g, error_record* err)
{
    qel_result r = device_->open(err);
    if (r != 0)
        return r;
    r = device_->require_state(k_attached, err);
    if (r != 0) {
        device_->close(nullptr);
        return store_group_code(g, qel_result_code(r), err);
    }
    const char* uuid = nullptr;
    uint32_t code = 0;
    if (device_->fetch_attribute(A::format_uuid, nullptr) != 0 || !device_->get_string(A::format_uuid, &uuid) ||
        uuid == nullptr || uuid[0] == '\0') {
        code = QEL_ERR_MISSING_REQUIRED;
    } else {
        store_string(A::persistent_uid_261, uuid, 255);
        uint64_t u64 = 0;
        uint32_t u32 = 0;
        if (device_->fetch_attribute(A::size_bytes_308, nullptr) == 0 && device_->get_u64(A::size_bytes_308, &u64))
            store_u64(A::size_bytes_308, u64);
        if (device_->fetch_attribute(A::sector_count, nullptr) == 0 && device_->get_u64(A::sector_count, &u64))
            store_u64(A::sector_count, u64);
        if (device_->fetch_attribute(A::sector_size_bytes_296, nullptr) == 0 &&
            device_->get_u32(A::sector_size_bytes_296, &u32))
            store_u32(A::sector_size_bytes_296, u32);
    }
    device_->close(nullptr);
    return store_group_code(g, code, err);
}

qel_result vsu_handle::load_device_path(attribute_group g, error_record* err)
{
    if (!g_gather_os_storage_fields) {
        mark_group_loaded(g, true);
        return 0;
    }
    qel_result r = require_attribute(A::device_name, err);
    if (r != 0)
        return store_group_result(g, qel_result_code(r), qel_result_domain(r), err);
    const char* name = nullptr;
    get_string(A::device_name, &name);
    std::string path;
    if (std::strncmp(name, "zmtvxm", 6) == 0) {
        r = require_attribute(A::persistent_uid_261, err);
        if (r != 0)
            return store_group_result(g, qel_result_code(r), qel_result_domain(r), err);
        const char* uuid = nullptr;
        get_string(A::persistent_uid_261, &uuid);
        std::string hex;
        for (const char* p = uuid; *p != '\0' && hex.size() < 32; ++p)
            if (*p != '-')
                hex += *p;
        if (hex.size() >= 22) {
            char company[7];
            std::snprintf(company, sizeof company, "%06x", ZMT_IEEE_COMPANY_ID);
            hex.replace(16, 6, company);
        }
        path = "/dev/disks/eui." + hex;
    } else if (node_location_unknown()) {
        path = std::string(name) + " (location unknown)";
    } else {
        path = std::string("/dev/") + name;
    }
    store_string(A::device_path, path.c_str(), 1024);
    return store_group_code(g, 0, err);
}

bool vsu_handle::iterate(vsu_handle** cursor, handle_identity* device, bool destroy_previous, error_record* err)
{
    vxm_handle* dev = dynamic_cast<vxm_handle*>(device);
    vsu_handle* previous = *cursor;
    if (dev == nullptr || dev->open(nullptr) != 0)
        return false;
    if (dev->require_state(k_attached, nullptr) != 0 || dev->connection() == nullptr) {
        dev->close(nullptr);
        return false;
    }
    std::unique_ptr<zamtrel_ioctl_vsu_iterate> state;
    bool ended = false;
    if (previous == nullptr) {
        state.reset(new (std::nothrow) zamtrel_ioctl_vsu_iterate{});
        if (!state) {
            dev->close(nullptr);
            qel_fill_error(QEL_ERR_OUT_OF_MEMORY, 0, err);
            return false;
        }
        state->start = 1;
    } else if (!previous->in_table_) {
        ended = true;
    } else {
        state = std::move(previous->iteration_);
        if (state)
            state->start = 0;
    }
    if (destroy_previous)
        delete previous;
    *cursor = nullptr;
    if (ended || !state) {
        dev->close(nullptr);
        return false;
    }
    bool found = false;
    const int rc = uzmc_vsu_iterate(dev->connection()->fd, state.get());
    if (rc >= 0) {
        vsu_handle* next = nullptr;
        if (create_by_numeric_id(dev, state->id, &next, err) == 0) {
            next->iteration_ = std::move(state);
            *cursor = next;
            found = true;
        }
    } else if (errno == EIO || errno == ENXIO) {
        vsu_handle* whole = nullptr;
        if (create_by_numeric_id(dev, 0, &whole, err) == 0) {
            whole->in_table_ = false;
            *cursor = whole;
            found = true;
        }
    }
    dev->close(nullptr);
    return found;
}

qel_result vsu_handle::send_id_command(int (*send)(int, zamtrel_ioctl_vsu_id*), int* rc, error_record* err)
{
    if (device_ == nullptr)
        return qel_fill_error(QEL_ERR_INVALID_HANDLE, 0, err);
    qel_result r = device_->open(err);
    if (r != 0)
        return r;
    r = device_->require_state(k_attached, err);
    if (r == 0) {
        zamtrel_ioctl_vsu_id rec{};
        rec.id = static_cast<uint32_t>(numeric_id_);
        *rc = send(device_->connection()->fd, &rec);
    }
    const int saved = errno;
    device_->close(nullptr);
    errno = saved;
    return r;
}

qel_result vsu_handle::erase(error_record* err)
{
    error_record local{};
    error_record* e = err != nullptr ? err : &local;
    int rc = 0;
    const qel_result r = send_id_command(uzmc_vsu_erase, &rc, e);
    if (r != 0 || rc >= 0)
        return r;
    return qel_errno_to_result(errno, e);
}

qel_result vsu_handle::remove(error_record* err)
{
    int rc = 0;
    const qel_result r = send_id_command(uzmc_vsu_delete, &rc, err);
    if (r != 0 || rc >= 0)
        return r;
    return qel_fill_error(QEL_ERR_INTERNAL, 0, err);
}

void vsu_handle::wait_for_device_node()
{
    attribute_group path_group = 0, name_group = 0;
    if (group_of(A::device_path, &path_group, nullptr) != 0 || group_of(A::device_name, &name_group, nullptr) != 0)
        return;
    uint64_t type = 0;
    if (fetch_attribute(A::vsu_type_371, nullptr) != 0 || !get_u64(A::vsu_type_371, &type) || type == 1)
        return;
    for (int attempt = 0; attempt < 300; ++attempt) {
        erase_group_result(path_group);
        erase_group_result(name_group);
        if (load_group(path_group, nullptr) != 0)
            return;
        if (node_location_unknown()) {
            ::usleep(300000);
            return;
        }
        const char* path = nullptr;
        struct stat st;
        if (get_string(A::device_path, &path) && path[0] != '\0' && ::stat(path, &st) == 0)
            return;
        ::usleep(200000);
    }
}

qel_result vsu_handle::require_vsu_state(int32_t wanted, error_record* err)
{
    erase_group_result(2);
    qel_result r = load_group(2, err);
    if (r != 0)
        return r;
    uint64_t state = 0;
    if (get_u64(A::vsu_state, &state) && state == static_cast<uint64_t>(static_cast<int64_t>(wanted)))
        return 0;
    return qel_fill_error(QEL_ERR_INVALID_STATE, 0, err);
}

vsu_handle* as_vsu_handle(void* handle) { return dynamic_cast<vsu_handle*>(object_from_handle(handle)); }

// ---- vsu_factory_handle --------------------------------------------------------------

vsu_factory_handle::vsu_factory_handle(vxm_handle* device) : device_(copy_of_device(device))
{
    uint32_t size = 0;
    if (device->fetch_attribute(A::sector_size_bytes_296, nullptr) == 0 &&
        device->get_u32(A::sector_size_bytes_296, &size))
        device_sector_size_ = size;
    if (device_ != nullptr)
        device_->set_privileged(true);
}

vsu_factory_handle::~vsu_factory_handle() { delete device_; }

qel_result vsu_factory_handle::create(handle_identity* device, vsu_factory_handle** out, error_record* err)
{
    vxm_handle* dev = dynamic_cast<vxm_handle*>(device);
    if (dev == nullptr)
        return qel_fill_error(QEL_ERR_INVALID_HANDLE, 0, err);
    vsu_factory_handle* made = new (std::nothrow) vsu_factory_handle(dev);
    if (made == nullptr || made->device_ == nullptr) {
        delete made;
        return qel_fill_error(QEL_ERR_OUT_OF_MEMORY, 0, err);
    }
    *out = made;
    return 0;
}

qel_result vsu_factory_handle::group_of(attribute_id id, attribute_group* group, error_record* err)
{
    return qel_vsu_factory_attribute_group(id, group, err);
}

namespace {

qel_result not_settable(attribute_id id, error_record* err)
{
    return qel_fill_errorf(QEL_ERR_ATTRIBUTE_NOT_SETTABLE, 0, err, static_cast<unsigned>(id), "vsu_factory");
}

}  // namespace

qel_result vsu_factory_handle::set_u64_attr(attribute_id id, uint64_t value, error_record* err)
{
    if (id != A::logical_sector_count && id != A::maximum_usable_sector_count &&
        id != A::minimum_usable_sector_count && id != A::vsu_type_369)
        return not_settable(id, err);
    store_u64(id, value);
    return 0;
}

qel_result vsu_factory_handle::set_u32_attr(attribute_id id, uint32_t value, error_record* err)
{
    if (id != A::sector_size_bytes_368)
        return not_settable(id, err);
    if (value != device_sector_size_)
        return qel_fill_error(QEL_ERR_INVALID_SECTOR_SIZE, 0, err);
    store_u32(id, value);
    return 0;
}

qel_result vsu_factory_handle::set_bool_attr(attribute_id id, uint8_t value, error_record* err)
{
    if (id != A::requires_clean_address_space)
        return not_settable(id, err);
    store_bool(id, value);
    return 0;
}

qel_result vsu_factory_handle::set_string_attr(attribute_id id, const char* value, error_record* err)
{
    if (id != A::persistent_uid_366)
        return not_settable(id, err);
    store_string(id, value, 37);
    return 0;
}

qel_result vsu_factory_handle::check_settings(error_record* err)
{
    if (device_ == nullptr)
        return qel_fill_error(QEL_ERR_INVALID_HANDLE, 0, err);
    if (device_->require_state(k_attached, nullptr) != 0)
        return qel_fill_error(QEL_ERR_NOT_ATTACHED, 0, err);
    if (!has_u64(A::logical_sector_count) || !has_u64(A::minimum_usable_sector_count) ||
        !has_u64(A::maximum_usable_sector_count) || !has_u64(A::vsu_type_369) || !has_u32(A::sector_size_bytes_368))
        return qel_fill_error(QEL_ERR_MISSING_REQUIRED, 0, err);
    return 0;
}

qel_result vsu_factory_handle::execute(vsu_handle** out, error_record* err)
{
    zamtrel_ioctl_vsu_create rec{};
    *out = nullptr;
    qel_result r = check_settings(err);
    if (r != 0)
        return r;
    const char* uuid = nullptr;
    if (get_string(A::persistent_uid_366, &uuid)) {
        // A text that is no UUID is refused: the driver would otherwise be
        // asked for a unit named by zeros.
        if (uuid_parse(uuid, rec.uuid) != 0)
            return qel_fill_error(QEL_ERR_INVALID_INPUT, 0, err);
    } else {
        uuid_generate(rec.uuid);
    }
    r = device_->open(err);
    if (r != 0)
        return r;
    uint64_t type = 0, value = 0;
    get_u64(A::vsu_type_369, &type);
    rec.type = type == 0 ? 1u : type == 1 ? 2u : 0u;
    get_u64(A::logical_sector_count, &value);
    rec.logical_sectors = value;
    get_u64(A::minimum_usable_sector_count, &value);
    rec.min_sectors = value;
    get_u64(A::maximum_usable_sector_count, &value);
    rec.max_sectors = value;
    get_u32(A::sector_size_bytes_368, &rec.sector_size);
    uint8_t clean = 0;
    get_bool(A::requires_clean_address_space, &clean);
    rec.clean_address_space = clean;
    if (uzmc_vsu_create(device_->connection()->fd, &rec) >= 0)
        r = vsu_handle::create_by_numeric_id(device_, rec.id, out, err);
    else
        r = qel_errno_to_result(errno, err);
    device_->close(nullptr);
    return r;
}

vsu_factory_handle* as_vsu_factory_handle(void* handle)
{
    return dynamic_cast<vsu_factory_handle*>(object_from_handle(handle));
}

}  // namespace qel
