// The adapter handle (kind 0, "adapter"): the card that carries one or more
// devices, answered from the board information image, the power
// configuration, the bus power readings, the PCIe error flags and link and
// the board controller's versions. It reaches the driver through its own
// copy of the device handle it was made from.
//
// The CSR-path kinds (csr_adapter, csr_vxm, csr_nand_module) and the NAND
// module kind exist as interfaces only: nothing creates their objects, every
// creation answers code 15 and their iterations find nothing.
#ifndef QEL_HANDLES_ADAPTER_HANDLE_H
#define QEL_HANDLES_ADAPTER_HANDLE_H

#include "board_handle.h"
#include "vxm_handle.h"

namespace qel {

class adapter_handle final : public adapter_base_handle {
public:
    // The device handle is copied (own connection and cache); a source that
    // is not a device handle leaves the adapter without one.
    explicit adapter_handle(handle_identity* device);
    ~adapter_handle() override;

    // Opens and closes the device once as a test (its failure is returned,
    // *out untouched), then makes the adapter.
    static qel_result create(adapter_handle** out, error_record* err, qel_handle device);

    qel_handle_kind kind() const override { return QEL_KIND_ADAPTER; }
    const char* type_name() const override { return "adapter"; }
    qel_result open(error_record* err) override;
    qel_result close(error_record* err) override;
    bool is_open(error_record* err) override;
    qel_result load_group(attribute_group group, error_record* err) override;
    qel_result group_of(attribute_id id, attribute_group* group, error_record* err) override;

    vxm_handle* device() const { return device_; }

private:
    int fd() const;
    qel_result load_power_config(attribute_group g, error_record* err);
    qel_result load_pcie_errors(attribute_group g, error_record* err);
    qel_result load_bus_power(attribute_group g, error_record* err);
    qel_result load_board_info(attribute_group g, error_record* err);
    qel_result load_smp_versions(attribute_group g, error_record* err);
    qel_result load_pcie_link(attribute_group g, error_record* err);

    vxm_handle* device_ = nullptr;
};

adapter_handle* as_adapter_handle(void* handle);

// NAND modules: no object is ever made.
class nand_module_handle : public handle_base {
public:
    qel_handle_kind kind() const override { return QEL_KIND_NAND_MODULE; }
    const char* type_name() const override { return "nand_module"; }
    qel_result load_group(attribute_group, error_record*) override;
    qel_result group_of(attribute_id id, attribute_group* group, error_record* err) override;
    // No module follows the cursor's: false, nothing touched.
    static bool iterate(nand_module_handle** cursor, bool destroy_previous, error_record* err);

protected:
    nand_module_handle() = default;
};

class csr_nand_module_handle : public handle_base {
public:
    qel_handle_kind kind() const override { return QEL_KIND_CSR_NAND_MODULE; }
    const char* type_name() const override { return "csr_nand_module"; }
    qel_result load_group(attribute_group, error_record*) override;
    qel_result group_of(attribute_id id, attribute_group* group, error_record* err) override;
    static bool iterate(csr_nand_module_handle** cursor, bool destroy_previous, error_record* err);

protected:
    csr_nand_module_handle() = default;
};

// The register-window path: not available here (code 15 "Not supported on
// current OS." for every creation and open).
class csr_adapter_handle : public adapter_base_handle {
public:
    qel_handle_kind kind() const override { return QEL_KIND_CSR_ADAPTER; }
    const char* type_name() const override { return "csr_adapter"; }
    qel_result open(error_record* err) override;
    qel_result close(error_record* err) override;
    bool is_open(error_record*) override { return false; }
    qel_result load_group(attribute_group g, error_record* err) override;
    qel_result group_of(attribute_id id, attribute_group* group, error_record* err) override;
    static qel_result create(csr_adapter_handle** out, error_record* err);

protected:
    csr_adapter_handle() = default;
};

class csr_vxm_handle : public vxm_base_handle {
public:
    qel_handle_kind kind() const override { return QEL_KIND_CSR_VXM; }
    const char* type_name() const override { return "csr_vxm"; }
    qel_result open(error_record* err) override;
    qel_result close(error_record* err) override;
    bool is_open(error_record*) override { return false; }
    qel_result load_group(attribute_group g, error_record* err) override;
    qel_result group_of(attribute_id id, attribute_group* group, error_record* err) override;
    const char* device_path() const override { return nullptr; }
    qel_result open_csr(error_record* err) override;
    ::csr_context* csr() override { return nullptr; }
    qel_result close_csr(error_record* err) override;

    static qel_result create(csr_vxm_handle** out, error_record* err);
    // Registers the class's cleanup once (again after the cleanup ran) and
    // finds no device.
    static bool iterate(csr_vxm_handle** cursor, bool destroy_previous, error_record* err);
    // Whether the cleanup is registered now (for tests).
    static bool cleanup_registered();

protected:
    csr_vxm_handle() = default;
};

}  // namespace qel

#endif
