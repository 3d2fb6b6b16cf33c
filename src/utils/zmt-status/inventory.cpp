// Building the status inventory.
#include "inventory.h"

#include <cstdio>
#include <iostream>

namespace zmt {
namespace {

constexpr uint32_t code_locked = 87;
constexpr size_t serial_capacity = 129;

void count_adapter_kind(status_inventory& inv, qel_handle adapter)
{
    if (!qel_has_board_kind(adapter, nullptr)) {
        ++inv.unknown_adapters;
        return;
    }
    switch (qel_board_kind(adapter, nullptr)) {
    case 2: ++inv.network_adapters; break;
    case 1:
    case 13: ++inv.dual_adapters; break;
    case 3:
    case 4: ++inv.eight_module_adapters; break;
    case 0:
    case 5: case 6: case 7: case 8: case 9: case 10: case 11:
    case 14:
    case 15: ++inv.other_adapters; break;
    default: ++inv.unknown_adapters; break;
    }
}

void collect_device(status_inventory& inv, device_record& rec, const evaluation& how)
{
    const status_entry_points& c = *inv.calls;
    qel_handle cursor = nullptr;
    error_record err{};
    while (c.vsu_iterate(rec.handle, &cursor, false, &err)) {
        vsu_record v;
        v.handle = cursor;
        rec.vsus.push_back(std::move(v));
        evaluate_vsu_fields(cursor, rec.vsus.back().texts, how);
    }
    evaluate_vxm_fields(rec.handle, rec.texts, how);
}

// Steps 3 to 7 of the walk for an opened device.
void add_device(status_inventory& inv, qel_handle device, const evaluation& how, bool merge)
{
    const status_entry_points& c = *inv.calls;
    ++inv.opened_devices;
    error_record err{};
    qel_handle adapter = nullptr;
    const qel_result made = c.adapter_create(device, &adapter, &err);
    const qel_result opened = c.adapter_open(adapter, &err);
    const bool has_serial = qel_has_serial_number(adapter, &err);
    adapter_record* target = nullptr;
    if (made != 0 || opened != 0 || !has_serial) {
        adapter_record a;
        a.handle = made == 0 ? adapter : nullptr;
        a.unidentified = true;
        inv.adapters.push_back(std::move(a));
        target = &inv.adapters.back();
    } else {
        const char* serial = qel_serial_number(adapter, nullptr);
        const std::string full = serial != nullptr ? serial : "";
        if (merge) {
            for (adapter_record& a : inv.adapters) {
                if (!a.unidentified && a.serial == full) {
                    target = &a;
                    break;
                }
            }
        }
        if (target != nullptr) {
            c.adapter_destroy(&adapter, nullptr);
        } else {
            adapter_record a;
            a.handle = adapter;
            a.serial = full.substr(0, serial_capacity);
            inv.adapters.push_back(std::move(a));
            target = &inv.adapters.back();
            evaluate_adapter_fields(adapter, target->texts, how);
            count_adapter_kind(inv, adapter);
        }
    }
    device_record d;
    d.handle = device;
    target->devices.push_back(std::move(d));
    collect_device(inv, target->devices.back(), how);
}

bool collect_all_devices(status_inventory& inv, const evaluation& how)
{
    const status_entry_points& c = *inv.calls;
    qel_handle cursor = nullptr;
    qel_handle failed = nullptr;
    error_record err{};
    while (c.iterate(&cursor, false, &err)) {
        if (failed != nullptr)
            c.destroy(&failed, nullptr);
        error_record open_err{};
        const qel_result r = c.open(cursor, &open_err);
        if (r != 0) {
            if (result_code(r) == code_locked && result_domain(r) == 0) {
                std::fprintf(stderr, "Error: %s\n", open_err.message);
                ++inv.locked_devices;
            }
            // Released once the walk has moved past it.
            failed = cursor;
            continue;
        }
        add_device(inv, cursor, how, true);
    }
    if (failed != nullptr)
        c.destroy(&failed, nullptr);
    if (err.code != 0 || err.domain != 0) {
        std::fprintf(stderr, "Failed to iterate Vexmar: %s\n", err.message);
        return false;
    }
    return true;
}

bool collect_one_device(status_inventory& inv, const char* path, const evaluation& how)
{
    const status_entry_points& c = *inv.calls;
    error_record err{};
    qel_handle device = nullptr;
    const qel_result made = c.create_by_name(path, &device, &err);
    const qel_result opened = made == 0 ? c.open(device, &err) : made;
    if (made != 0 || opened != 0) {
        if (result_code(opened) == code_locked && result_domain(opened) == 0) {
            std::fprintf(stderr, "Error: %s\n", err.message);
            ++inv.locked_devices;
        } else {
            std::printf("Error: could not open device '%s'.  Check that device exists.\n", path);
        }
        if (device != nullptr)
            c.destroy(&device, nullptr);
        return false;
    }
    add_device(inv, device, how, false);
    return true;
}

}  // namespace

status_inventory::~status_inventory()
{
    if (calls == nullptr)
        return;
    for (adapter_record& a : adapters) {
        for (device_record& d : a.devices) {
            for (vsu_record& v : d.vsus) {
                if (v.handle != nullptr)
                    qel_destroy(&v.handle, nullptr);
            }
            if (d.handle != nullptr)
                calls->destroy(&d.handle, nullptr);
        }
        if (a.handle != nullptr)
            calls->adapter_destroy(&a.handle, nullptr);
    }
}

std::unique_ptr<status_inventory> build_inventory(const status_entry_points& calls, const char* path,
                                                  const evaluation& how)
{
    auto inv = std::make_unique<status_inventory>();
    inv->calls = &calls;
    inv->host.resize(host_fields.count);
    inv->cluster.resize(cluster_fields.count);
    qel_handle host = nullptr;
    if (qel_host_create(&host, nullptr) == 0 && host != nullptr) {
        evaluate_host_fields(host, inv->host, how);
        qel_destroy(&host, nullptr);
    }
    qel_handle cluster = nullptr;
    if (qel_create_cluster_handle(&cluster, nullptr) == 0 && cluster != nullptr) {
        evaluate_cluster_fields(cluster, inv->cluster, how);
        qel_destroy(&cluster, nullptr);
    }
    const bool ok = path != nullptr ? collect_one_device(*inv, path, how) : collect_all_devices(*inv, how);
    if (!ok)
        return nullptr;
    return inv;
}

}  // namespace zmt
