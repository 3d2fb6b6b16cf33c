// The adapter handle's loaders over its device copy's connection, and the
// interface-only kinds: NAND modules and the register-window path.
#include "adapter_handle.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include <zamtrel/zmt_ioctl.h>

#include "error_records.h"
#include "helper_functions.h"
#include "qel_kinds.h"
#include "record_fields.h"
#include "zmc.h"
#include "zmc_cmd.h"

namespace qel {
namespace {

namespace A = qel::attr;


// The default bandwidth a device needs and the least any link gives, per
// device the board carries.
const double k_default_required_mbps = helper_functions::pcie_lane_bandwidth(0, 4);
const double k_minimum_mbps = helper_functions::pcie_lane_bandwidth(0, 1);

bool g_csr_cleanup_registered = false;

void csr_cleanup() { g_csr_cleanup_registered = false; }

void register_csr_cleanup()
{
    if (!g_csr_cleanup_registered) {
        qel_register_cleanup(csr_cleanup);
        g_csr_cleanup_registered = true;
    }
}

}  // namespace

// ---- adapter_handle ------------------------------------------------------------------

adapter_handle::adapter_handle(handle_identity* device)
{
    vxm_handle* copy = nullptr;
    if (vxm_handle::create_by_copy(&copy, nullptr, device) == 0)
        device_ = copy;
}

adapter_handle::~adapter_handle() { delete device_; }

qel_result adapter_handle::create(adapter_handle** out, error_record* err, qel_handle device)
{
    vxm_handle* dev = as_vxm_handle(device);
    if (!dev)
        return qel_fill_error(QEL_ERR_INVALID_HANDLE, 0, err);
    qel_result r = dev->open(err);
    if (r != 0)
        return r;
    dev->close(nullptr);
    *out = new (std::nothrow) adapter_handle(dev);
    if (!*out)
        return qel_fill_error(QEL_ERR_OUT_OF_MEMORY, 0, err);
    return 0;
}

qel_result adapter_handle::open(error_record* err)
{
    if (!device_)
        return qel_fill_error(QEL_ERR_INVALID_HANDLE, 0, err);
    return device_->open(err);
}

qel_result adapter_handle::close(error_record* err)
{
    if (!device_)
        return qel_fill_error(QEL_ERR_INVALID_HANDLE, 0, err);
    return device_->close(err);
}

bool adapter_handle::is_open(error_record* err) { return device_ != nullptr && device_->is_open(err); }

qel_result adapter_handle::group_of(attribute_id id, attribute_group* group, error_record* err)
{
    return qel_adapter_attribute_group(id, group, err);
}

int adapter_handle::fd() const { return device_->connection()->fd; }

qel_result adapter_handle::load_group(attribute_group group, error_record* err)
{
    qel_result r = open(err);
    if (r != 0)
        return r;
    using H = adapter_handle;
    static const struct {
        attribute_group group;
        qel_result (H::*load)(attribute_group, error_record*);
    } loaders[] = {
        {1, &H::load_power_config}, {2, &H::load_pcie_errors}, {3, &H::load_bus_power},
        {4, &H::load_board_info},   {5, &H::load_smp_versions}, {6, &H::load_pcie_link},
    };
    r = 0;
    for (const auto& l : loaders)
        if (l.group == group)
            r = (this->*l.load)(group, err);
    close(nullptr);
    return r;
}

qel_result adapter_handle::load_power_config(attribute_group g, error_record* err)
{
    zamtrel_ioctl_device_info rec{};
    const int rc = uzmc_query_device_info(fd(), 0, &rec);
    qel_result r = store_group_result_from_ok(g, rc >= 0, err);
    if (rc < 0 || rd8(&rec, 584) == 0)
        return r;
    store_bool(A::external_power_connected, rd8(&rec, 586) != 0);
    store_bool(A::power_monitor_enabled, rd8(&rec, 587) != 0 && rd8(&rec, 592) != 0);
    if (const uint32_t mw = rd32(&rec, 588))
        store_float(A::power_limit_watts, static_cast<float>(helper_functions::milliwatts_to_watts(mw)));
    store_bool(A::external_power_override, rd8(&rec, 585) != 0);
    return r;
}

qel_result adapter_handle::load_pcie_errors(attribute_group g, error_record* err)
{
    zamtrel_ioctl_pcie_errors rec{};
    const int rc = uzmc_query_pcie_errors(fd(), &rec);
    qel_result r = store_group_result_from_ok(g, rc >= 0, err);
    // The bridge part counts only when the bridge was found (its low byte).
    if (rc < 0 || static_cast<uint8_t>(rec.bridge_found) == 0)
        return r;
    const uint32_t w = rec.bridge_errors;
    store_bool(A::has_pcie_errors, w != 0);
    store_bool(A::has_pcie_correctable_errors, (w >> 0) & 1);
    store_bool(A::has_pcie_nonfatal_errors, (w >> 1) & 1);
    store_bool(A::has_pcie_fatal_errors, (w >> 2) & 1);
    store_bool(A::has_pcie_unrecognized_reqs, (w >> 3) & 1);
    return r;
}

qel_result adapter_handle::load_bus_power(attribute_group g, error_record* err)
{
    zamtrel_ioctl_sysmon rec{};
    const int rc = uzmc_query_sysmon(fd(), &rec);
    qel_result r = store_group_result_from_ok(g, rc >= 0, err);
    if (rc < 0)
        return r;
    auto put = [this](attribute_id id, uint32_t thousandths, double divisor) {
        if (thousandths != 0)
            store_float(id, static_cast<float>(thousandths / 1000.0 / divisor));
    };
    put(A::bus_volts, rd16(&rec, 18), 1);
    put(A::bus_peak_volts, rd16(&rec, 36), 1);
    put(A::bus_min_volts, rd16(&rec, 38), 1);
    put(A::bus_watts, rd32(&rec, 32), 1);
    put(A::bus_peak_watts, rd16(&rec, 40), 1);
    put(A::bus_amps, rd16(&rec, 42), 1);
    put(A::bus_peak_amps, rd32(&rec, 24), 20);
    return r;
}

qel_result adapter_handle::load_board_info(attribute_group g, error_record* err)
{
    zamtrel_ioctl_mid_locators locators{};
    if (uzmc_query_mid_locators(fd(), &locators) < 0)
        return store_group_result_from_ok(g, false, err);
    std::unique_ptr<zamtrel_ioctl_mid> mid(new (std::nothrow) zamtrel_ioctl_mid);
    if (!mid)
        return qel_fill_error(QEL_ERR_OUT_OF_MEMORY, 0, err);
    // The adapter's EEPROM first; the controller's when that gave no serial
    // number.
    qel_result r = 0;
    for (int locator : {1, 3}) {
        *mid = zamtrel_ioctl_mid{};
        mid->locator = locators.locator[locator];
        const bool ok = uzmc_query_mid(fd(), mid.get()) >= 0;
        r = store_group_result_from_ok(g, ok, locator == 3 ? err : nullptr);
        if (ok)
            load_adapter_records(&mid->image, {}, nullptr);
        if (ok && has_string(A::serial_number))
            break;
    }
    return r;
}

qel_result adapter_handle::load_smp_versions(attribute_group g, error_record* err)
{
    zamtrel_ioctl_smp_version rec{};
    const int rc = uzmc_query_smp_version(fd(), &rec);
    qel_result r = store_group_result_from_ok(g, rc >= 0, err);
    if (rc < 0 || rd8(&rec, 1) == 0)
        return r;
    auto versions = [&](size_t at, attribute_id major, attribute_id minor, attribute_id micro, attribute_id nano,
                        attribute_id text) {
        const uint8_t n = rd8(&rec, at), mi = rd8(&rec, at + 1), m = rd8(&rec, at + 2), ma = rd8(&rec, at + 3);
        store_bool(major, ma);
        store_bool(minor, m);
        store_bool(micro, mi);
        store_bool(nano, n);
        char buf[16];
        std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", ma, m, mi, n);
        store_string(text, buf, 16);
    };
    versions(10, A::smp_app_major_ver, A::smp_app_minor_ver, A::smp_app_micro_ver, A::smp_app_nano_ver,
             A::smp_app_version);
    versions(14, A::smp_boot_major_ver, A::smp_boot_minor_ver, A::smp_boot_micro_ver, A::smp_boot_nano_ver,
             A::smp_boot_version);
    return r;
}

qel_result adapter_handle::load_pcie_link(attribute_group g, error_record* err)
{
    zamtrel_ioctl_pcie_link rec{};
    const int rc = uzmc_query_pcie_link(fd(), &rec);
    qel_result r = store_group_result_from_ok(g, rc >= 0, err);
    if (rc < 0)
        return r;
    const bool valid = static_cast<uint8_t>(rec.bridge_found) != 0;
    uint64_t speed = 0;
    const uint8_t lanes = static_cast<uint8_t>(rec.bridge_link.width);
    if (valid) {
        uint64_t mapped = 0;
        if (helper_functions::map_pcie_link_speed(rec.bridge_link.speed, &mapped)) {
            speed = mapped;
            store_u64(A::pcie_link_speed_gtps, speed);
        }
        store_bool(A::pcie_link_lanes, lanes);
    }
    if (!has_group_result(4))
        (void)load_group(4, nullptr);
    uint16_t n = 1;
    if (!get_u16(A::num_expected_vxm, &n))
        n = 1;
    uint32_t board_required = 0;
    const double required = get_u32(A::required_pcie_bandwidth_mbps, &board_required)
                                ? static_cast<double>(board_required)
                                : n * k_default_required_mbps;
    if (valid) {
        const double bandwidth = helper_functions::pcie_lane_bandwidth(speed, lanes);
        if (bandwidth != 0) {
            store_float(A::pcie_bandwidth_mbps, static_cast<float>(bandwidth));
            store_u64(A::pcie_bandwidth_compatibility,
                      helper_functions::pcie_bandwidth_compatibility(static_cast<float>(bandwidth),
                                                                     static_cast<float>(n * k_minimum_mbps),
                                                                     static_cast<float>(required)));
        }
        if (const uint32_t mw = rec.bridge_link.slot_power_mw)
            store_float(A::pcie_slot_power_watts, static_cast<float>(helper_functions::milliwatts_to_watts(mw)));
    }
    return r;
}

adapter_handle* as_adapter_handle(void* handle) { return dynamic_cast<adapter_handle*>(object_from_handle(handle)); }

// ---- interface-only kinds ----------------------------------------------------------------

qel_result nand_module_handle::load_group(attribute_group, error_record*)
{
    return qel_make_result(QEL_ERR_NOT_IMPLEMENTED, 0);
}

qel_result nand_module_handle::group_of(attribute_id id, attribute_group* group, error_record* err)
{
    return qel_nand_module_attribute_group(id, group, err);
}

bool nand_module_handle::iterate(nand_module_handle**, bool, error_record*) { return false; }

qel_result csr_nand_module_handle::load_group(attribute_group, error_record*)
{
    return qel_make_result(QEL_ERR_NOT_IMPLEMENTED, 0);
}

qel_result csr_nand_module_handle::group_of(attribute_id id, attribute_group* group, error_record* err)
{
    return qel_csr_nand_module_attribute_group(id, group, err);
}

bool csr_nand_module_handle::iterate(csr_nand_module_handle**, bool, error_record*) { return false; }

qel_result csr_adapter_handle::open(error_record* err) { return qel_fill_error(QEL_ERR_NOT_SUPPORTED_ON_OS, 0, err); }
qel_result csr_adapter_handle::close(error_record*) { return 0; }

qel_result csr_adapter_handle::load_group(attribute_group g, error_record* err)
{
    qel_result r = open(err);
    if (r != 0)
        return r;
    return store_group_code(g, QEL_ERR_NOT_SUPPORTED_ON_OS, err);
}

qel_result csr_adapter_handle::group_of(attribute_id id, attribute_group* group, error_record* err)
{
    return qel_csr_adapter_attribute_group(id, group, err);
}

qel_result csr_adapter_handle::create(csr_adapter_handle** out, error_record* err)
{
    *out = nullptr;
    return qel_fill_error(QEL_ERR_NOT_SUPPORTED_ON_OS, 0, err);
}

qel_result csr_vxm_handle::open(error_record* err) { return qel_fill_error(QEL_ERR_NOT_SUPPORTED_ON_OS, 0, err); }
qel_result csr_vxm_handle::close(error_record* err) { return qel_fill_error(QEL_ERR_NOT_SUPPORTED_ON_OS, 0, err); }
qel_result csr_vxm_handle::open_csr(error_record* err)
{
    return qel_fill_error(QEL_ERR_NOT_SUPPORTED_ON_OS, 0, err);
}
qel_result csr_vxm_handle::close_csr(error_record* err)
{
    return qel_fill_error(QEL_ERR_NOT_SUPPORTED_ON_OS, 0, err);
}

qel_result csr_vxm_handle::load_group(attribute_group g, error_record* err)
{
    qel_result r = open(err);
    if (r != 0)
        return r;
    return store_group_code(g, QEL_ERR_NOT_SUPPORTED_ON_OS, err);
}

qel_result csr_vxm_handle::group_of(attribute_id id, attribute_group* group, error_record* err)
{
    return qel_csr_vxm_attribute_group(id, group, err);
}

qel_result csr_vxm_handle::create(csr_vxm_handle** out, error_record* err)
{
    register_csr_cleanup();
    *out = nullptr;
    return qel_fill_error(QEL_ERR_NOT_SUPPORTED_ON_OS, 0, err);
}

bool csr_vxm_handle::iterate(csr_vxm_handle**, bool, error_record*)
{
    register_csr_cleanup();
    return false;
}

bool csr_vxm_handle::cleanup_registered() { return g_csr_cleanup_registered; }

}  // namespace qel
