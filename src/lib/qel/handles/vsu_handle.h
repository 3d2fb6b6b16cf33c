// The VSU handle (kind 21, "vsu"): one block device the driver exposes out
// of an attached card, by numeric id, with its UUID, sizes, state, usage,
// name and path. A device whose driver keeps no VSU table has one default
// VSU standing for the whole formatted device, answered from the device
// handle instead of the table.
//
// The VSU factory (kind 22, "vsu_factory") creates a further VSU on an
// attached device from the settings stored in its attributes.
//
// Both reach the driver through a private copy of the device handle they
// were made for, opened around each query. Not locked: one thread uses a
// handle at a time.
#ifndef QEL_HANDLES_VSU_HANDLE_H
#define QEL_HANDLES_VSU_HANDLE_H

#include <cstdint>
#include <memory>

#include "handle.h"

struct zamtrel_ioctl_vsu_iterate;
struct zamtrel_ioctl_vsu_id;

namespace qel {

class vxm_handle;

class vsu_handle final : public access_handle {
public:
    // A VSU of the driver's table on a copy of `device`; numeric_id is
    // stored and its group counts as loaded.
    vsu_handle(vxm_handle* device, uint64_t numeric_id);
    ~vsu_handle() override;

    // Code 1 when device is not a device handle, 6 for memory.
    static qel_result create_by_numeric_id(handle_identity* device, uint64_t id, vsu_handle** out,
                                           error_record* err);
    // Code 1 when source is not a VSU handle.
    static qel_result create_by_copy(vsu_handle** out, error_record* err, handle_identity* source);
    // The VSU after *cursor (the first when *cursor is null) on `device`:
    // true with the next handle in *cursor, false at the end or on a
    // failure (*cursor null). A default VSU ends the walk.
    static bool iterate(vsu_handle** cursor, handle_identity* device, bool destroy_previous, error_record* err);

    qel_handle_kind kind() const override { return QEL_KIND_VSU; }
    const char* type_name() const override { return "vsu"; }
    qel_result open(error_record* err) override;
    qel_result close(error_record* err) override;
    bool is_open(error_record* err) override;
    qel_result load_group(attribute_group group, error_record* err) override;
    qel_result group_of(attribute_id id, attribute_group* group, error_record* err) override;

    // The driver erases (trims) or deletes the VSU.
    qel_result erase(error_record* err);
    qel_result remove(error_record* err);
    // After an attach: waits until the VSU's block-device node is there
    // (where nodes can be located at all).
    void wait_for_device_node();
    // Code 8 unless vsu_state is `wanted`.
    qel_result require_vsu_state(int32_t wanted, error_record* err);

    vxm_handle* device() const { return device_; }
    uint64_t numeric_id() const { return numeric_id_; }
    bool in_table() const { return in_table_; }
    // Where block-device nodes cannot be located (this host): true.
    static bool node_location_unknown() { return true; }
    // The process-wide switch of the device-path loader.
    static void set_gather_os_storage_fields(bool on);
    static bool gather_os_storage_fields();

private:
    // The common frame of a loader that asks the driver with the device
    // attached: open, require attached, send, record, decode, close.
    template <class Send>
    qel_result attached_query(attribute_group g, error_record* err, Send&& send);
    qel_result load_info(error_record* err);
    qel_result load_usage(attribute_group g, error_record* err);
    qel_result load_state(attribute_group g, error_record* err);
    qel_result load_default_name(attribute_group g, error_record* err);
    qel_result load_default_type(attribute_group g, error_record* err);
    qel_result load_default_format(attribute_group g, error_record* err);
    qel_result load_device_path(attribute_group g, error_record* err);
    // Opens, requires attached and sends a {u32 id, u32 0} command.
    qel_result send_id_command(int (*send)(int, ::zamtrel_ioctl_vsu_id*), int* rc, error_record* err);

    uint64_t numeric_id_ = 0;
    std::unique_ptr<zamtrel_ioctl_vsu_iterate> iteration_;
    vxm_handle* device_ = nullptr;
    bool in_table_ = true;
};

vsu_handle* as_vsu_handle(void* handle);

class vsu_factory_handle final : public handle_base {
public:
    explicit vsu_factory_handle(vxm_handle* device);
    ~vsu_factory_handle() override;

    // Code 1 when device is not a device handle, 6 for memory.
    static qel_result create(handle_identity* device, vsu_factory_handle** out, error_record* err);

    qel_handle_kind kind() const override { return QEL_KIND_VSU_FACTORY; }
    const char* type_name() const override { return "vsu_factory"; }
    qel_result set_bool_attr(attribute_id id, uint8_t value, error_record* err) override;
    qel_result set_u32_attr(attribute_id id, uint32_t value, error_record* err) override;
    qel_result set_u64_attr(attribute_id id, uint64_t value, error_record* err) override;
    qel_result set_string_attr(attribute_id id, const char* value, error_record* err) override;
    qel_result load_group(attribute_group, error_record*) override { return 0; }
    qel_result group_of(attribute_id id, attribute_group* group, error_record* err) override;

    // Sends one create from the current settings; the new VSU's handle goes
    // to *out. Code 72 when the device is not attached, 12 for a missing
    // setting, 36 for a UUID text that does not parse (nothing sent), the
    // errno mapping of a refusal.
    qel_result execute(vsu_handle** out, error_record* err);

    uint32_t device_sector_size() const { return device_sector_size_; }

private:
    qel_result check_settings(error_record* err);

    uint32_t device_sector_size_ = 0;
    vxm_handle* device_ = nullptr;
};

vsu_factory_handle* as_vsu_factory_handle(void* handle);

}  // namespace qel

#endif
