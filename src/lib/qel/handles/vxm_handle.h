// The device handle (kind 9, "vxm"): one card controller served by the
// driver, reached through its control device "/dev/zmc<N>" and, on demand,
// the card's register window. It owns its connection and its register
// mapping under reference counts; every group load opens and closes the
// connection around it (nested in any open the caller holds).
//
// vxm_base_handle holds what every device-handle class shares: the option
// ROM loader over the NOR flash, the decoder of unactivated firmware
// versions and the version barriers.
//
// Not locked: one thread uses a handle at a time.
#ifndef QEL_HANDLES_VXM_HANDLE_H
#define QEL_HANDLES_VXM_HANDLE_H

#include <cstdint>
#include <memory>
#include <string>

#include "board_handle.h"
#include "handle.h"
#include "helper_functions.h"
#include "info_record.h"

struct zmc_record;
struct zmc_channel;
struct csr_context;
struct zamtrel_ioctl_device_info;
struct zamtrel_ioctl_driver_version;
struct zamtrel_ioctl_geometry;
struct zamtrel_ioctl_governor;
struct zamtrel_ioctl_nand_id;
struct zamtrel_ioctl_timestamps;
struct zamtrel_ioctl_pci_id;
struct zamtrel_ioctl_smp_version;
struct zamtrel_ioctl_device_state;
struct zamtrel_ioctl_nv_flags;
struct zamtrel_ioctl_setpoint;
struct zamtrel_ioctl_pcie_errors;
struct zamtrel_ioctl_format_defaults;
struct zamtrel_ioctl_groomer;
struct zamtrel_ioctl_sysmon;
struct zamtrel_ioctl_leb_info;
struct zamtrel_ioctl_statistics;
struct zamtrel_ioctl_format_info;
struct zamtrel_ioctl_write_throttling;
struct zamtrel_ioctl_pcie_link;

namespace qel {

struct vxm_regulation_reply;

// What a format of a given size leaves in reserve, in packets, and the
// reserve percentage and status (known only when the manufacturer's reserve
// and the write-reduced threshold differ).
struct format_reserve {
    uint64_t packets_max_physical = 0;
    uint64_t packets_available = 0;
    uint64_t packets_mfr_required = 0;
    uint64_t packets_write_reduced_threshold = 0;
    uint64_t packets_read_only_threshold = 0;
    bool reserve_known = false;
    float reserve_pct = 0;
    uint32_t reserve_status = 0;  // 0 normal, 1 low, 2 exhausted
    float usable_pct = 0;
    bool usable_valid = false;
};

class vxm_base_handle : public product_handle {
public:
    // Every product, board and device record of the image (the OEM code
    // from the PCI subsystem vendor when no product record gives it): true
    // when a device record was among them.
    bool load_info_records(info_area* area, const exclusion_set& excluded);
    // Only the image's device records; true when there was one.
    bool load_device_records_only(info_area* area, const exclusion_set& excluded);
    // The items of the device record under the cursor.
    void load_device_record(info_cursor* cursor, const exclusion_set& excluded);

    // The control-device path of the device.
    virtual const char* device_path() const = 0;
    // Register mapping, counted: 0 or a code; the open context or null.
    virtual qel_result open_csr(error_record* err) = 0;
    virtual ::csr_context* csr() = 0;
    virtual qel_result close_csr(error_record* err) = 0;

    // Option ROM header and version block out of the NOR flash.
    qel_result load_optrom(error_record* err);
    // The 16-byte unactivated-firmware record: code 18 when any word is
    // 0xCAFECAFE (nothing stored), else 0.
    qel_result decode_unactivated_versions(const uint8_t record[16]);
    qel_result has_unactivated_fpga(bool* present, error_record* err);
    // Stores the firmware and driver barriers when the running firmware is
    // unknown or older than build 17350.
    void set_barrier_versions(const version_record& running);
};

class vxm_handle final : public vxm_base_handle {
public:
    explicit vxm_handle(const char* path);
    explicit vxm_handle(uint32_t index);
    ~vxm_handle() override;

    static qel_result create_by_name(vxm_handle** out, error_record* err, const char* path);
    static qel_result create_by_index(vxm_handle** out, error_record* err, uint32_t index);
    static qel_result create_by_copy(vxm_handle** out, error_record* err, handle_identity* source);
    // The next device after the cursor's (from 0 when null); false at the end.
    static bool iterate(vxm_handle** cursor, bool destroy_previous);

    qel_handle_kind kind() const override { return QEL_KIND_VXM; }
    const char* type_name() const override { return "vxm"; }
    qel_result open(error_record* err) override;
    qel_result close(error_record* err) override;
    bool is_open(error_record*) override { return open_count_ > 0; }
    qel_result set_bool_attr(attribute_id id, uint8_t value, error_record* err) override;
    qel_result set_u32_attr(attribute_id id, uint32_t value, error_record* err) override;
    qel_result set_time_attr(attribute_id id, int64_t value, error_record* err) override;
    qel_result load_group(attribute_group group, error_record* err) override;
    qel_result group_of(attribute_id id, attribute_group* group, error_record* err) override;
    qel_result flush_cache(error_record* err) override;

    const char* device_path() const override { return control_path_.c_str(); }
    qel_result open_csr(error_record* err) override;
    ::csr_context* csr() override { return csr_; }
    qel_result close_csr(error_record* err) override;

    qel_result set_prealloc_enabled(bool enable, error_record* err);
    qel_result set_beacon(bool on, error_record* err);
    // The lifetime extension's target date and switch, each sent with the
    // cached other half; the switch only where the device allows it (code 25).
    qel_result set_lifetime_ext_target_date(int64_t date, error_record* err);
    qel_result set_lifetime_ext_enabled(bool enable, error_record* err);
    // The reserve a format of `sector_count` sectors of `sector_size` bytes
    // (0: the device's default) with the given index type would leave:
    // 0, an errno mapping of a failed query, or code 17 when the geometry
    // cannot give the figures.
    qel_result compute_format_reserve(uint32_t sector_size, uint64_t sector_count, uint64_t index_type, bool ptrim,
                                      bool atomic_writes, format_reserve* out, error_record* err);
    // The LEB the selected-LEB attributes describe; group 22 is filled.
    void set_selected_leb(uint32_t leb);
    // Reloads the device state (group 33, bypassing the cache): 0 when it is
    // `state`, else code 8.
    qel_result require_state(int64_t state, error_record* err);

    // Channel 0 under a reference count: the first acquire opens the handle
    // and the channel (code 9 when the channel does not open), the last
    // release closes both. The channel lock adds low-level access on top of
    // a reference (code 10 when the driver refuses it).
    qel_result acquire_channel(error_record* err);
    qel_result release_channel(error_record* err);
    qel_result lock_channel(error_record* err);
    qel_result unlock_channel(error_record* err);
    zmc_channel* channel() const { return channel_; }

    uint32_t iteration_index() const { return iteration_index_; }
    const std::string& path() const { return path_; }
    uint32_t index() const { return index_; }
    uint32_t selected_leb() const { return selected_leb_; }
    zmc_record* connection() const { return connection_; }

private:
    void init_common();
    static void destroy_prealloc_semaphore();
    qel_result probe_open(error_record* err);
    // A new handle that opens: into *out; else destroyed, with the code.
    static qel_result adopt(vxm_handle* made, vxm_handle** out, error_record* err);

    // A group's loader: stores the group's values and outcome.
    using group_loader = qel_result (vxm_handle::*)(attribute_group g, error_record* err);
    // The loader of a group; load_missing for a group without one.
    static group_loader loader_of(attribute_group group);
    // The loader of a group one driver reply fills: the zeroed record is
    // asked for with `Query` (a command on the connection, or one that needs
    // the handle) and, when the driver answered, given to `Decode`.
    template <auto Query, auto Decode>
    qel_result one_reply(attribute_group g, error_record* err);

    // Groups loaded in more than one step.
    qel_result load_api_version(attribute_group g, error_record* err);
    qel_result load_prealloc_enabled(attribute_group g, error_record* err);
    qel_result load_device_paths(attribute_group g, error_record* err);
    qel_result load_firmware_versions(attribute_group g, error_record* err);
    qel_result load_leb_mapping(attribute_group g, error_record* err);
    qel_result load_optrom_group(attribute_group g, error_record* err);
    qel_result load_unactivated_firmware(attribute_group g, error_record* err);
    qel_result load_driver_version_detail(attribute_group g, error_record* err);
    qel_result load_leb_counts(attribute_group g, error_record* err);
    qel_result load_setpoints(attribute_group g, error_record* err);
    qel_result load_groomer(attribute_group g, error_record* err);
    qel_result load_selected_leb_erase_count(attribute_group g, error_record* err);
    qel_result load_current_errors(attribute_group g, error_record* err);
    qel_result load_current_warnings(attribute_group g, error_record* err);
    qel_result load_current_info(attribute_group g, error_record* err);
    qel_result load_format_reserve(attribute_group g, error_record* err);
    qel_result load_board_info(attribute_group g, error_record* err);
    qel_result send_governor(bool enable, int64_t target_date, error_record* err);
    // A group whose loader this library does not have yet.
    qel_result load_missing(attribute_group g, error_record* err);

    // Decoders of the one-reply groups.
    void decode_beacon(const uint8_t& state);
    void decode_device_info(const zamtrel_ioctl_device_info& rec);
    void decode_device_identity(const zamtrel_ioctl_device_info& rec);
    void decode_driver_version(const zamtrel_ioctl_driver_version& rec);
    void decode_geometry(const zamtrel_ioctl_geometry& rec);
    void decode_lifetime_ext(const zamtrel_ioctl_governor& rec);
    void decode_nand_id(const zamtrel_ioctl_nand_id& rec);
    void decode_timestamps(const zamtrel_ioctl_timestamps& rec);
    void decode_pci_identity(const zamtrel_ioctl_pci_id& rec);
    void decode_smp_versions(const zamtrel_ioctl_smp_version& rec);
    void decode_device_state(const zamtrel_ioctl_device_state& rec);
    void decode_nv_flags(const zamtrel_ioctl_nv_flags& rec);
    void decode_sysmon_alert(const zamtrel_ioctl_setpoint& rec);
    void decode_pcie_errors(const zamtrel_ioctl_pcie_errors& rec);
    void decode_factory_size(const zamtrel_ioctl_format_defaults& rec);
    void decode_groomer(const zamtrel_ioctl_groomer& rec);
    void decode_sysmon(const zamtrel_ioctl_sysmon& rec);
    void decode_selected_leb_retired(const zamtrel_ioctl_leb_info& rec);
    void decode_statistics(const zamtrel_ioctl_statistics& rec);
    void decode_format_info(const zamtrel_ioctl_format_info& rec);
    void decode_write_regulation(const vxm_regulation_reply& rec);
    void decode_write_throttling(const zamtrel_ioctl_write_throttling& rec);
    void decode_pcie_link(const zamtrel_ioctl_pcie_link& rec);

    uint16_t open_count_ = 0;
    zmc_record* connection_ = nullptr;
    uint16_t channel_refs_ = 0;
    zmc_channel* channel_ = nullptr;
    uint16_t channel_locks_ = 0;
    uint32_t iteration_index_ = 0;
    std::string path_;
    uint32_t index_ = 0;
    std::string control_path_;
    uint32_t selected_leb_ = 0;
    uint16_t csr_count_ = 0;
    ::csr_context* csr_ = nullptr;
    // The erase counts of every LEB, from one reply kept until the cache is
    // flushed: the record's header words, then one count per LEB.
    std::unique_ptr<uint32_t[]> erase_counts_;
    uint32_t erase_count_lebs_ = 0;
};

// Null for a handle of another class.
vxm_handle* as_vxm_handle(void* handle);

// Whether a serial number may join the preallocation list: not empty, and
// no character that would break the list (a comma) or the options line the
// driver's settings are persisted to.
bool prealloc_serial_is_safe(const char* serial);
// Membership of a serial number in a comma-separated list (same length and
// bytes; empty entries never match).
bool prealloc_list_contains(const char* list, const char* serial);
// The list without any entry equal to the serial number.
std::string prealloc_list_remove(const char* list, const char* serial);

}  // namespace qel

#endif
