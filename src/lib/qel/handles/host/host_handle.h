// The host handle (kind 8, "host") and the cluster handle (kind 1,
// "cluster"), with their platform objects.
//
// This build creates the generic host platform, whose every load answers
// code 15 "Not supported on current OS.", and no cluster platform at all
// (code 15). The Linux platforms (memory figures from "/proc/meminfo", the
// cluster's name, address and master role from the cluster reader) are part
// of the library behind the same interface; nothing in this build creates
// them.
#ifndef QEL_HANDLES_HOST_HOST_HANDLE_H
#define QEL_HANDLES_HOST_HOST_HANDLE_H

#include <cstdint>
#include <string>

#include "handles/handle.h"
#include "platform_ref.h"
#include "qel/qel.h"

namespace qel {

// Platform fields of the host kind.
enum host_field : unsigned {
    host_ram_total_physical = 0,
    host_ram_available_physical = 1,
    host_ram_total_virtual = 2,
    host_ram_available_virtual = 3,
    host_ram_available_kernel = 4,
    host_trim_enabled = 5,
    host_os_trim_supported = 6,
    host_os_trim_active = 7,
    host_zamtrel_trim_running = 8,
    host_is_cluster_master = 9,
};

class host_handle_platform {
public:
    virtual ~host_handle_platform() = default;
    virtual qel_result load(unsigned field, error_record* err) = 0;
    // Code 5 on every platform of the library.
    virtual qel_result set_trim_enabled(bool enabled, error_record* err);

    // The platform of this build (the generic one).
    static qel_result create(host_handle_platform** out, error_record* err);

    uint32_t loaded = 0;
    uint32_t valid = 0;
    uint64_t ram[5] = {};  // fields 0..4
    uint8_t flags[5] = {};  // fields 5..9
};

class host_handle_generic : public host_handle_platform {
public:
    qel_result load(unsigned field, error_record* err) override;
    static qel_result create(host_handle_platform** out, error_record* err);
};

class host_handle_linux : public host_handle_platform {
public:
    qel_result load(unsigned field, error_record* err) override;
    static qel_result create(host_handle_platform** out, error_record* err);

private:
    void load_meminfo();
    void load_cluster_master(error_record* err);
};

using host_platform_factory = qel_result (*)(host_handle_platform**, error_record*);

class host_handle : public cachable_handle {
public:
    // A host handle bound to a new object of the build's platform.
    static qel_result create(qel_handle* out, error_record* err);
    // The same with a given platform factory.
    static qel_result create_with(qel_handle* out, error_record* err, host_platform_factory factory);

    qel_handle_kind kind() const override { return QEL_KIND_HOST; }
    const char* type_name() const override { return "host"; }
    qel_result set_bool_attr(attribute_id id, uint8_t value, error_record* err) override;
    qel_result load_group(attribute_group group, error_record* err) override;
    qel_result group_of(attribute_id id, attribute_group* group, error_record* err) override;

    host_handle_platform* platform() const { return platform_.get(); }
    platform_object_ref<host_handle_platform>& platform_ref() { return platform_; }

private:
    platform_object_ref<host_handle_platform> platform_;
};

class cluster_handle_platform {
public:
    virtual ~cluster_handle_platform() = default;
    virtual qel_result load(unsigned field, error_record* err) = 0;
    // This build has no cluster platform: code 15.
    static qel_result create(cluster_handle_platform** out, error_record* err);

    uint32_t loaded = 0;
    uint32_t valid = 0;
    std::string cluster_name;  // field 0
    std::string ip_address;    // field 1
};

class cluster_reader;

class cluster_handle_linux : public cluster_handle_platform {
public:
    // Constructs the cluster reader: throws when no cluster manager is
    // configured.
    cluster_handle_linux();
    ~cluster_handle_linux() override;
    qel_result load(unsigned field, error_record* err) override;
    // A reader that cannot be made answers code 11 with its reason.
    static qel_result create(cluster_handle_platform** out, error_record* err);

private:
    cluster_reader* reader_;
};

using cluster_platform_factory = qel_result (*)(cluster_handle_platform**, error_record*);

class cluster_handle : public handle_base {
public:
    static qel_result create(qel_handle* out, error_record* err);
    static qel_result create_with(qel_handle* out, error_record* err, cluster_platform_factory factory);

    qel_handle_kind kind() const override { return QEL_KIND_CLUSTER; }
    const char* type_name() const override { return "cluster"; }
    qel_result load_group(attribute_group group, error_record* err) override;
    qel_result group_of(attribute_id id, attribute_group* group, error_record* err) override;
    // Loads both fields whatever group it is given; the result is neither
    // cached nor written into err.
    virtual qel_result load_cluster_fields(attribute_group group, error_record* err);

    cluster_handle_platform* platform() const { return platform_.get(); }

private:
    platform_object_ref<cluster_handle_platform> platform_;
};

}  // namespace qel

#endif
