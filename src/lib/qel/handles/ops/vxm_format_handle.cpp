// The low-level format operation: plan, check and run.
#include "handles/ops/vxm_format_handle.h"

#include <unistd.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "error_records.h"
#include "handles/ops/nor_backup.h"
#include "handles/vxm_handle.h"
#include "handles/zmc.h"
#include "handles/zmc_cmd.h"
#include "qel_kinds.h"

namespace qel {
namespace {

namespace A = attr;

constexpr attribute_id k_quick_format = 139;
constexpr unsigned k_poll_interval_us = 200000;

// Client kind of a channel whose format thread runs.
constexpr uint32_t k_client_kind_none = 0;

qel_handle as_qel(vxm_format_handle* h)
{
    return reinterpret_cast<qel_handle>(static_cast<handle_identity*>(h));
}

uint8_t fast_rescan_level(uint64_t index_type)
{
    return index_type == 0 ? 0 : index_type == 1 ? 1 : 2;
}

bool is_power_of_two(uint32_t v)
{
    return (v & (v - 1)) == 0;
}

// One reading and restore of the NOR backup: 0 or its failure.
qel_result restore_attempt(vxm_handle* device, error_record* err, uint16_t* vc)
{
    qel_result r = device->require_attribute(A::virtual_controller_active_count, err);
    if (r == 0)
        r = device->require_attribute(A::virtual_controller_number, err);
    if (r != 0)
        return r;
    uint8_t active = 0;
    device->get_bool(A::virtual_controller_active_count, &active);
    device->get_u16(A::virtual_controller_number, vc);
    std::unique_ptr<uint8_t[]> blob(new (std::nothrow) uint8_t[NOR_BACKUP_BYTES]);
    if (!blob)
        return qel_fill_error(QEL_ERR_OUT_OF_MEMORY, 0, err);
    r = device->open_csr(err);
    if (r != 0)
        return r;
    // The card's NOR lock (taken by the read, enable to disable) keeps other
    // readers and writers of the flash out for the whole read.
    const int read = nor_backup_read_stream(device->csr(), blob.get());
    if (read != 0)
        r = qel_fill_error(QEL_ERR_VC_CHANGE_FAILED, 0, err);
    else
        r = restore_nor_backup(device, err, blob.get(), active > 1, *vc);
    device->close_csr(nullptr);
    return r;
}

// Up to five attempts while the restore fails to complete the change; a
// virtual controller waits 1 to 5 s after each failed one.
qel_result restore_from_nor(vxm_handle* device, error_record* err)
{
    qel_result r = 0;
    for (unsigned attempt = 1; attempt <= 5; ++attempt) {
        api::zero_record(err);
        uint16_t vc = 0;
        r = restore_attempt(device, err, &vc);
        if (r != QEL_ERR_VC_CHANGE_FAILED)
            return r;
        if (vc != 0)
            ::sleep(attempt);
    }
    return r;
}

}  // namespace

vxm_format_handle::vxm_format_handle(vxm_handle* device) : device_(device)
{
    store_bool(A::atomic_writes_available_128, 0);
    store_bool(A::create_pstore, 0);
    store_u64(A::eb_index_type_131, 1);
    store_bool(A::force_132, 0);
    store_u64(A::pstore_reserved_bytes, 0);
    store_bool(A::ptrim_available_138, 0);
    store_bool(k_quick_format, 0);
    store_u32(A::sector_size_bytes_141, 0);
    store_u64(A::size_mode, 10);
    store_bool(A::size_pct, 100);
    store_u64(A::target, 0);
    mark_group_loaded(5, true);
}

vxm_format_handle::~vxm_format_handle()
{
    wind_down();
    delete device_;
}

qel_result vxm_format_handle::create(qel_handle* out, error_record* err, vxm_handle* device)
{
    *out = nullptr;
    vxm_handle* copy = nullptr;
    const qel_result r = vxm_handle::create_by_copy(&copy, err, device);
    if (r != 0 || copy == nullptr)
        return r != 0 ? r : qel_fill_error(QEL_ERR_INVALID_HANDLE, 0, err);
    copy->set_privileged(true);
    auto* h = new (std::nothrow) vxm_format_handle(copy);
    if (h == nullptr) {
        delete copy;
        return qel_fill_error(QEL_ERR_OUT_OF_MEMORY, 0, err);
    }
    *out = as_qel(h);
    return 0;
}

qel_result vxm_format_handle::group_of(attribute_id id, attribute_group* group, error_record* err)
{
    return qel_vxm_format_attribute_group(id, group, err);
}

void vxm_format_handle::drop_group(attribute_group group)
{
    qel_vxm_format_invalidate_group(as_qel(this), group, nullptr);
}

void vxm_format_handle::drop_derived_size()
{
    drop_group(size_from_percent_ ? 4 : 5);
}

qel_result vxm_format_handle::set_bool_attr(attribute_id id, uint8_t value, error_record* err)
{
    validated_ = false;
    switch (id) {
    case A::atomic_writes_available_128:
    case A::create_pstore:
    case A::force_132:
    case A::ptrim_available_138:
    case k_quick_format:
        store_bool(id, value);
        return 0;
    case A::size_pct:
        size_from_percent_ = true;
        store_bool(id, value);
        drop_group(4);
        mark_group_loaded(5, true);
        return 0;
    default:
        return qel_fill_errorf(QEL_ERR_ATTRIBUTE_NOT_SETTABLE, 0, err, static_cast<unsigned>(id), "vxm_format");
    }
}

qel_result vxm_format_handle::set_u32_attr(attribute_id id, uint32_t value, error_record* err)
{
    validated_ = false;
    if (id != A::sector_size_bytes_141)
        return qel_fill_errorf(QEL_ERR_ATTRIBUTE_NOT_SETTABLE, 0, err, static_cast<unsigned>(id), "vxm_format");
    store_u32(id, value);
    drop_group(6);
    drop_group(8);
    drop_derived_size();
    return 0;
}

qel_result vxm_format_handle::set_u64_attr(attribute_id id, uint64_t value, error_record* err)
{
    switch (id) {
    case A::eb_index_type_131:
    case A::pstore_reserved_bytes:
        validated_ = false;
        store_u64(id, value);
        return 0;
    case A::size_bytes_143:
        if (static_cast<float>(value) / 1e9f < 1.0f)
            return qel_fill_errorf(QEL_ERR_FORMAT_SIZE_TOO_SMALL, 0, err, 1, "GB");
        validated_ = false;
        size_from_percent_ = false;
        store_u64(id, value);
        drop_group(5);
        drop_group(8);
        mark_group_loaded(4, true);
        return 0;
    case A::size_mode:
    case A::target:
        validated_ = false;
        store_u64(id, value);
        drop_group(6);
        drop_group(8);
        drop_derived_size();
        return 0;
    default:
        validated_ = false;
        return qel_fill_errorf(QEL_ERR_ATTRIBUTE_NOT_SETTABLE, 0, err, static_cast<unsigned>(id), "vxm_format");
    }
}

qel_result vxm_format_handle::load_group(attribute_group group, error_record* err)
{
    switch (group) {
    case 2:
        store_u32(A::min_sector_size_bytes, 512);
        store_u32(A::max_sector_size_bytes, 512);
        store_bool(A::power_of_two_sector_size, 1);
        mark_group_loaded(2, true);
        return 0;
    case 3:
        mark_group_loaded(3, true);
        return 0;
    case 4:
    case 5: {
        const bool derive_bytes = group == 4;
        if (derive_bytes != size_from_percent_)
            return 0;
        if (!has_group_result(derive_bytes ? 5 : 4))
            return qel_fill_error(QEL_ERR_INTERNAL, 0, err);
        qel_result r = require_attribute(A::max_size_bytes, err);
        if (r != 0)
            return r;
        uint64_t max = 0;
        get_u64(A::max_size_bytes, &max);
        if (derive_bytes) {
            uint8_t pct = 100;
            get_bool(A::size_pct, &pct);
            store_u64(A::size_bytes_143, pct == 100 ? max : static_cast<uint64_t>(pct) * max / 100);
        } else {
            uint64_t size = 0;
            get_u64(A::size_bytes_143, &size);
            // No maximum to take a share of: the share is 0 and the size
            // check refuses the plan.
            store_bool(A::size_pct, max != 0 ? static_cast<uint8_t>(size * 100 / max) : 0);
        }
        mark_group_loaded(group, true);
        return 0;
    }
    case 6:
    case 7:
    case 9:
        return load_defaults(group, err);
    case 8:
        return load_reserve(err);
    case 10:
        return load_multiplier(err);
    default:
        return 0;
    }
}

qel_result vxm_format_handle::load_defaults(attribute_group group, error_record* err)
{
    mark_group_loaded(9, true);
    qel_result r = device_->open(err);
    if (r != 0)
        return r;
    uint32_t sector = 0;
    uint64_t target = 0, index_type = 1, reserve = 0;
    uint8_t pstore = 0, ptrim = 0;
    get_u32(A::sector_size_bytes_141, &sector);
    get_u64(A::target, &target);
    get_u64(A::eb_index_type_131, &index_type);
    get_bool(A::create_pstore, &pstore);
    get_u64(A::pstore_reserved_bytes, &reserve);
    get_bool(A::ptrim_available_138, &ptrim);
    zamtrel_ioctl_format_defaults rec;
    std::memset(&rec, 0, sizeof rec);
    rec.sector_size = sector;
    rec.target = target == 1 ? 2 : 1;
    rec.fast_rescan = fast_rescan_level(index_type);
    rec.create_store = pstore;
    if (pstore != 0)
        rec.store_reserve = reserve;
    rec.ptrim = ptrim;
    const bool ok = uzmc_format_defaults(device_->connection()->fd, &rec) >= 0;
    r = store_group_result_from_ok(group, ok, err);
    if (ok) {
        uint64_t mode = 10;
        get_u64(A::size_mode, &mode);
        store_bool(A::disallow_overformat, rec.overformat_disallowed);
        store_u32(A::sector_size_bytes_141, rec.sector_size);
        if (pstore != 0)
            store_u64(A::pstore_reserved_bytes, rec.store_reserve);
        uint64_t max = rec.factory_bytes;
        if (mode == 11 && rec.overformat_limit > max)
            max = rec.overformat_limit;
        store_u64(A::max_size_bytes, max);
    }
    device_->close(nullptr);
    mark_group_loaded(7, true);
    return r;
}

qel_result vxm_format_handle::load_reserve(error_record* err)
{
    for (attribute_id id : {A::sector_size_bytes_141, A::size_bytes_143}) {
        error_record e{};
        const qel_result r = require_attribute(id, &e);
        if (r != 0) {
            qel_copy_error(err, &e);
            return store_group_result(8, qel_result_code(r), qel_result_domain(r), nullptr);
        }
    }
    uint32_t planned = 0;
    uint64_t size = 0, index_type = 1;
    get_u32(A::sector_size_bytes_141, &planned);
    get_u64(A::size_bytes_143, &size);
    get_u64(A::eb_index_type_131, &index_type);
    qel_handle dev = reinterpret_cast<qel_handle>(static_cast<handle_identity*>(device_));
    if (!qel_has_sector_size_bytes(dev, nullptr) || !qel_has_physical_size_bytes(dev, nullptr))
        return qel_fill_error(QEL_ERR_MISSING_REQUIRED, 0, err);
    const uint32_t current = qel_sector_size_bytes(dev, nullptr);
    if (planned == 0)
        planned = current;
    if (planned == 0)
        return qel_fill_error(QEL_ERR_MISSING_REQUIRED, 0, err);
    const float count_f = static_cast<float>(size) / static_cast<float>(planned);
    uint64_t count = static_cast<uint64_t>(count_f);
    if (current != planned && current != 0) {
        const long double ratio = static_cast<long double>(current) / static_cast<long double>(planned);
        count = static_cast<uint32_t>(static_cast<uint64_t>(static_cast<long double>(count_f) / ratio));
    }
    uint8_t ptrim = 0, atomic = 0;
    get_bool(A::ptrim_available_138, &ptrim);
    get_bool(A::atomic_writes_available_128, &atomic);
    format_reserve fr;
    error_record e{};
    const qel_result r =
        device_->compute_format_reserve(current, count, index_type, ptrim != 0, atomic != 0, &fr, &e);
    if (r != 0)
        qel_copy_error(err, &e);
    store_group_result(8, qel_result_code(r), qel_result_domain(r), nullptr);
    // A reserve that cannot be told (no room between the maker's reserve
    // and the reduced-write threshold) counts as none.
    if (r == 0)
        store_float(A::resulting_reserve_space, fr.reserve_known ? fr.reserve_pct : 0.0f);
    return r;
}

qel_result vxm_format_handle::load_multiplier(error_record* err)
{
    qel_result r = device_->open(err);
    if (r != 0)
        return r;
    zmc_channel* ch = uzmc_channel_open(device_->connection(), 0);
    r = store_group_result_from_ok(10, ch != nullptr, err);
    store_u32(A::sector_size_multiplier, ch != nullptr ? ch->geometry.packet_overhead_bytes : 0);
    if (ch != nullptr)
        uzmc_channel_close(ch);
    device_->close(nullptr);
    return r;
}

qel_result vxm_format_handle::validate(error_record* err)
{
    if (validated_)
        return 0;
    if (device_->require_state(0, nullptr) != 0) {
        uint64_t state = 0;
        const bool known = device_->get_u64(A::vxm_state, &state);
        if (known && (state == 5 || state == 6 || state == 7))
            return qel_fill_error(QEL_ERR_INVALID_STATE, 0, err);
        return qel_fill_error(QEL_ERR_NOT_DETACHED, 0, err);
    }
    for (attribute_id id : {A::min_sector_size_bytes, A::max_sector_size_bytes, A::sector_size_bytes_141,
                            A::power_of_two_sector_size, A::sector_size_multiplier, A::size_mode,
                            A::disallow_overformat, A::max_size_bytes, A::size_bytes_143, A::force_132,
                            A::resulting_reserve_space, A::atomic_writes_available_128, A::ptrim_available_138,
                            A::eb_index_type_131}) {
        const qel_result r = require_attribute(id, err);
        if (r != 0)
            return r;
    }
    uint32_t sector = 0, min = 0, max = 0, multiplier = 0;
    uint64_t size = 0, max_size = 0, index_type = 1;
    uint8_t pow2 = 0, force = 0, atomic = 0, ptrim = 0;
    float reserve = 0.0f;
    get_u32(A::sector_size_bytes_141, &sector);
    get_u32(A::min_sector_size_bytes, &min);
    get_u32(A::max_sector_size_bytes, &max);
    get_u32(A::sector_size_multiplier, &multiplier);
    get_u64(A::size_bytes_143, &size);
    get_u64(A::max_size_bytes, &max_size);
    get_u64(A::eb_index_type_131, &index_type);
    get_bool(A::power_of_two_sector_size, &pow2);
    get_bool(A::force_132, &force);
    get_bool(A::atomic_writes_available_128, &atomic);
    get_bool(A::ptrim_available_138, &ptrim);
    get_float(A::resulting_reserve_space, &reserve);
    if (sector < min || sector > max)
        return qel_fill_errorf(QEL_ERR_SECTOR_SIZE_OUT_OF_RANGE, 0, err, sector, min, max);
    if (pow2 != 0 && !is_power_of_two(sector))
        return qel_fill_errorf(QEL_ERR_SECTOR_SIZE_NOT_POWER_OF_TWO, 0, err, sector);
    // A multiplier of 0 (no figure from the channel) sets no rule.
    if (multiplier != 0 && sector % multiplier != 0)
        return qel_fill_errorf(QEL_ERR_SECTOR_SIZE_MULTIPLIER, 0, err, sector, multiplier);
    if (size > max_size)
        return qel_fill_errorf(QEL_ERR_FORMAT_SIZE_TOO_LARGE, 0, err,
                               static_cast<double>(static_cast<float>(size)) / 1e9, "GB",
                               static_cast<double>(static_cast<float>(max_size)) / 1e9, "GB");
    if (size == 0)
        return qel_fill_error(QEL_ERR_FORMAT_SIZE_ZERO, 0, err);
    uint8_t flag = 0;
    const bool upgrading = device_->fetch_attribute(A::upgrade_in_progress, nullptr) == 0 &&
                           device_->get_bool(A::upgrade_in_progress, &flag) && flag != 0;
    if (!upgrading && device_->fetch_attribute(A::leb_map_present, nullptr) == 0 &&
        device_->get_bool(A::leb_map_present, &flag) && flag == 0)
        return qel_fill_error(QEL_ERR_NO_PERSISTENT_LEB_MAP, 0, err);
    if (device_->fetch_attribute(A::nv_data_scan_skipped, nullptr) == 0 &&
        device_->get_bool(A::nv_data_scan_skipped, &flag) && flag != 0 && force == 0)
        return qel_fill_error(QEL_ERR_NV_SCAN_SKIPPED, 0, err);
    if (reserve == 0.0f)
        return qel_fill_error(QEL_ERR_RESERVE_INSUFFICIENT, 0, err);
    if ((ptrim != 0 || atomic != 0) && index_type == 0)
        return qel_fill_error(QEL_ERR_FAST_RESCAN_REQUIRED, 0, err);
    validated_ = true;
    return 0;
}

qel_result vxm_format_handle::build_request(zamtrel_ioctl_format* rec, error_record*)
{
    uint32_t sector = 0;
    uint64_t size = 0, reserve = 0, target = 0, index_type = 1, mode = 10;
    uint8_t force = 0, quick = 0, ptrim = 0, atomic = 0;
    get_u32(A::sector_size_bytes_141, &sector);
    get_u64(A::size_bytes_143, &size);
    get_u64(A::pstore_reserved_bytes, &reserve);
    get_u64(A::target, &target);
    get_u64(A::eb_index_type_131, &index_type);
    get_u64(A::size_mode, &mode);
    get_bool(A::force_132, &force);
    get_bool(k_quick_format, &quick);
    get_bool(A::ptrim_available_138, &ptrim);
    get_bool(A::atomic_writes_available_128, &atomic);
    std::memset(rec, 0, sizeof *rec);
    rec->sector_size = sector;
    rec->target = target == 1 ? 2 : 1;
    if (sector != 0) {
        rec->store_sectors = static_cast<uint32_t>((reserve + sector - 1) / sector);
        rec->sector_count = size / sector;
    }
    rec->quick = quick;
    rec->fast_rescan = fast_rescan_level(index_type);
    rec->force = force;
    rec->size_mode = mode == 12 ? 2 : 1;
    rec->ptrim = ptrim;
    rec->atomic_writes = atomic;
    return 0;
}

qel_result vxm_format_handle::prepare(error_record* err)
{
    qel_result r = validate(err);
    if (r != 0)
        return r;
    uint8_t pstore = 0;
    get_bool(A::create_pstore, &pstore);
    for (attribute_id id : {A::sector_size_bytes_141, A::size_bytes_143, A::target}) {
        r = require_attribute(id, err);
        if (r != 0)
            return r;
    }
    if (pstore != 0 && (r = require_attribute(A::pstore_reserved_bytes, err)) != 0)
        return r;
    (void)require_attribute(A::force_132, nullptr);
    return device_->open(err);
}

qel_result vxm_format_handle::run(error_record* err)
{
    zamtrel_ioctl_format rec;
    build_request(&rec, err);
    uuid_t id;
    uuid_generate(id);
    std::memcpy(rec.uuid, id, sizeof rec.uuid);
    uint8_t flag = 0;
    uint16_t generation = 0;
    if (device_->fetch_attribute(A::upgrade_in_progress, nullptr) == 0 &&
        device_->get_bool(A::upgrade_in_progress, &flag) && flag != 0 &&
        device_->fetch_attribute(A::hardware_generation, nullptr) == 0 &&
        device_->get_u16(A::hardware_generation, &generation) && generation > 1) {
        // The history, erase counts and event log kept in NOR come back
        // before the format that follows a virtual-controller change.
        error_record own{};
        const qel_result r = restore_from_nor(device_, &own);
        if (r != 0) {
            qel_copy_error(err, &own);
            return r;
        }
    }
    uzmc_set_progress_label("Formatting");
    progress_ = 0;
    const int fd = device_->connection()->fd;
    if (uzmc_format(fd, &rec) < 0)
        return format_errno_to_result(errno, err);
    for (;;) {
        zamtrel_ioctl_device_state st;
        if (uzmc_query_device_state(fd, 0, &st) < 0)
            return format_errno_to_result(errno, err);
        if (st.client_kind == k_client_kind_none) {
            progress_ = 100;
            if (st.format_result != 0)
                return format_errno_to_result(st.format_result, err);
            break;
        }
        if (st.progress >= 1 && st.progress <= 99)
            progress_ = static_cast<uint8_t>(st.progress);
        ::usleep(k_poll_interval_us);
    }
    qel_result r = device_->flush_cache(err);
    if (r != 0)
        return r;
    uint64_t status = 0;
    if (device_->fetch_attribute(A::reserve_status, nullptr) == 0 && device_->get_u64(A::reserve_status, &status) &&
        status == 2)
        return qel_fill_error(QEL_ERR_RESERVE_INSUFFICIENT, 0, err);
    return 0;
}

qel_result vxm_format_handle::finish(error_record* err)
{
    return device_->close(err);
}

vxm_format_handle* as_vxm_format_handle(void* handle)
{
    return dynamic_cast<vxm_format_handle*>(object_from_handle(handle));
}

qel_result format_errno_to_result(int error_number, error_record* err)
{
    const int e = error_number < 0 ? -error_number : error_number;
    if (e == EAGAIN)
        return qel_fill_error(QEL_ERR_NO_PERSISTENT_LEB_MAP, 0, err);
    if (e == EBUSY)
        return qel_fill_error(QEL_ERR_NOT_DETACHED, 0, err);
    return qel_errno_to_result(e, err);
}

}  // namespace qel
