// The status inventory: everything a report prints, gathered before any
// report is written. Host and cluster texts, one record per adapter
// (devices of one card merged by the adapter's serial number), one per
// device under its adapter and one per VSU under its device. The records
// keep their library handles until the inventory is freed.
#ifndef ZMT_STATUS_INVENTORY_H
#define ZMT_STATUS_INVENTORY_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "evaluate.h"

namespace zmt {

// The library calls the device walk makes, chosen once per run.
struct status_entry_points {
    qel_result (*create_by_name)(const char* path, qel_handle* out, error_record* err);
    qel_result (*open)(qel_handle h, error_record* err);
    bool (*iterate)(qel_handle* cursor, bool destroy_previous, error_record* err);
    qel_result (*destroy)(qel_handle* h, error_record* err);
    qel_result (*adapter_create)(qel_handle device, qel_handle* out, error_record* err);
    qel_result (*adapter_open)(qel_handle h, error_record* err);
    qel_result (*adapter_destroy)(qel_handle* h, error_record* err);
    bool (*vsu_iterate)(qel_handle device, qel_handle* cursor, bool destroy_previous, error_record* err);
};
const status_entry_points& library_entry_points();

struct vsu_record {
    qel_handle handle = nullptr;
    field_slots texts;
};

struct device_record {
    qel_handle handle = nullptr;
    field_slots texts;
    std::vector<vsu_record> vsus;
};

struct adapter_record {
    std::string serial;  // at most 129 characters; empty when unidentified
    qel_handle handle = nullptr;
    field_slots texts;
    bool unidentified = false;
    std::vector<device_record> devices;
};

struct status_inventory {
    field_slots host;
    field_slots cluster;
    std::vector<adapter_record> adapters;
    uint16_t opened_devices = 0;
    uint16_t locked_devices = 0;
    // Adapter kinds: other, storage-network, dual, eight-module, unknown.
    uint16_t other_adapters = 0;
    uint16_t network_adapters = 0;
    uint16_t dual_adapters = 0;
    uint16_t eight_module_adapters = 0;
    uint16_t unknown_adapters = 0;

    status_inventory() = default;
    status_inventory(const status_inventory&) = delete;
    status_inventory& operator=(const status_inventory&) = delete;
    ~status_inventory();
    const status_entry_points* calls = nullptr;
};

// The inventory of one device (path given) or of every device; null after
// a failure (its messages written).
std::unique_ptr<status_inventory> build_inventory(const status_entry_points& calls, const char* path,
                                                  const evaluation& how);

}  // namespace zmt

#endif
