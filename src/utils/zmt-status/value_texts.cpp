// Texts of enumerated values, condition bit masks and identifiers.
#include "value_texts.h"

#include <cstdio>

namespace zmt {
namespace {

template <size_t N>
std::string enum_text(const char* const (&rows)[N], uint64_t value)
{
    const uint32_t v = static_cast<uint32_t>(value);
    if (v < N)
        return rows[v];
    return "Unknown (" + std::to_string(v) + ")";
}

template <size_t N>
std::string mask_text(const char* const (&bits)[N], uint64_t value)
{
    std::string out;
    for (size_t b = 0; b < N; ++b) {
        if (((value >> b) & 1u) == 0)
            continue;
        if (!out.empty())
            out += " | ";
        out += bits[b];
    }
    return out;
}

const char* const board_kinds[] = {
    "Single Adapter",          "Dual Adapter",           "Storage Network Adapter",
    "Eight-Module Adapter",    "Eight-Module Expansion", "Low-Profile Adapter",
    "Full-Height Adapter",     "Module Carrier",         "Controller",
    "NAND Module",             "Single-Controller Adapter", "Mezzanine Adapter",
    "Unknown Adapter",         "Dual-Controller Adapter", "OEM Mezzanine",
    "OEM Dual Mezzanine",
};
const char* const oems[] = {"Zamtrel", "OEM 1", "OEM 2", "OEM 3", "OEM 4", "OEM 5", "OEM 6", "OEM 7", "OEM 8"};
const char* const power_requirements[] = {"None", "Optional", "Required"};
const char* const bandwidth_compat[] = {"Incompatible", "Suboptimal", "Optimal"};
const char* const link_speeds[] = {"2.5", "5.0", "8.0"};
const char* const holdup_types[] = {"None", "Self", "External"};
const char* const eb_index_types[] = {"None", "Full", "Brief"};
const char* const release_statuses[] = {"Public", "Internal"};
const char* const reserve_statuses[] = {"Healthy", "WARNING: Nearing reserve space wear-out",
                                        "Reserve space depleted"};
const char* const throttle_reasons[] = {"None", "FPGA Junction", "NAND Temperature"};
const char* const reg_levels[] = {"Inactive", "Active"};
const char* const throttling_states[] = {"None", "REDUCED WRITE MODE. PERFORMANCE SEVERELY DEGRADED.",
                                         "READ-ONLY MODE. ALL WRITES WILL FAIL!"};
const char* const vxm_states[] = {"Detached", "Attaching", "Attached", "Detaching",
                                  "Busy",     "Minimal Mode", "Failed", "Shutdown"};
const char* const throttling_reasons[] = {
    "No reason given.",
    "Write throttling set by user.",
    "Out of index space.",
    "Out of available memory.",
    "NAND chip hardware failure experienced.",
    "Close to wearout. Formatting to a smaller size will free up reserve.",
    "No auxiliary power cable is connected.",
    "Internal failure.",
    "Vexmar exceeds the PCIe power specification",
    "Groomer could not free enough blocks to continue. Review the errors in the driver logs and correct this "
    "prior to rebooting.",
};
const char* const vsu_states[] = {"Offline", "Online"};
const char* const vsu_types[] = {"block device", "cache device"};

const char* const error_bits[] = {
    "The Vexmar has encountered an internal error and has been temporarily disabled.  All reads and writes "
    "will fail.",
    "The bandwidth of the PCI slot is incompatible with the Vexmar.",
    "The Vexmar has reduced its write performance.",
    "The Vexmar is not allowing write operations.",
    "The temperature of this device is at a critical threshold. All reads and writes will fail.",
    "The temperature of this device has surpassed a critical threshold. All reads and writes will fail.",
    "VCCint voltage is out of range. All reads and writes will fail.",
    "VCCaux voltage is out of range. All reads and writes will fail.",
    "The Vexmar has exhausted its flashback protection. Promptly replace the device after backing up its data.",
    "PCIe non-correctable errors encountered.",
};
const char* const warning_bits[] = {
    "The temperature of this device is approaching a critical threshold.",
    "The Vexmar is close to wearing out - reduced-write mode is triggered when reserve is depleted. Formatting "
    "to a smaller size will free up reserve.",
    "The bandwidth of the PCI slot is not optimal for the Vexmar.",
    "PCIe correctable errors were encountered.",
    "Power loss protection has been disabled on this device, introducing the risk of data corruption in the "
    "event of a power failure.",
    "Power write governing activated, performance may be limited. If this condition persists, switch to a "
    "higher powered PCIe slot or attach external power cable.",
    "Thermal write governing activated, performance may be limited. If this condition persists, increase air "
    "flow, lower room temperature or reduce write load.",
    "Write lifespan governing activated, performance may be limited. If this condition persists, reduce write "
    "load or consider an Vexmar product with a higher write volume rating.",
    "The Vexmar is currently running in a minimal state.",
    "Over PCIe power budget alarm triggered.",
    "The Vexmar is missing a LEB map.",
    "A media upgrade is in progress.  The Vexmar will not be usable until it is low-level formatted.",
    "The Vexmar reserve is depleted - reduced-write or read-only mode will be triggered when device is "
    "attached. Formatting to a smaller size will free up reserve.",
};
const char* const info_bits[] = {
    "Power write governing activated, performance may be limited. If this condition persists, switch to a "
    "higher powered PCIe slot or attach external power cable.",
    "Unactivated firmware available - reboot required to activate.",
};
const char* const minimal_reasons[] = {
    "The firmware on this device is not compatible with the currently installed version of the driver",
    "Device requires supplemental power",
    "Device has been configured for dual-plane mode but does not support dual-plane mode",
    "The Vexmar is currently running in a minimal state because it was placed in that state by a user",
    "Device has encountered an internal error and is currently running in a minimal state",
    "Only a limited number of this type of device may be used on this system",
    "Device will not function on the current operating system",
    "Device is currently running in a minimal state because there is not enough memory to load the driver",
    "Device is in SMP bootloader mode",
    "Device is missing midprom data",
    "Device has unsupported NAND",
    "The currently installed version of the driver is not compatible with this device",
    "Device has a hardware failure",
    "General channel initialization failure",
};
const char* const module_bits[] = {"NM 0", "NM 1", "NM 2"};
const char* const capability_bits[] = {"Update Firmware"};

}  // namespace

std::string text_board_kind(uint64_t v) { return enum_text(board_kinds, v); }
std::string text_oem(uint64_t v) { return enum_text(oems, v); }
std::string text_external_power_requirement(uint64_t v) { return enum_text(power_requirements, v); }
std::string text_pcie_bandwidth_compatibility(uint64_t v) { return enum_text(bandwidth_compat, v); }
std::string text_pcie_link_speed(uint64_t v) { return enum_text(link_speeds, v); }
std::string text_powercut_holdup_type(uint64_t v) { return enum_text(holdup_types, v); }
std::string text_eb_index_type(uint64_t v) { return enum_text(eb_index_types, v); }
std::string text_fw_release_status(uint64_t v) { return enum_text(release_statuses, v); }
std::string text_reserve_status(uint64_t v) { return enum_text(reserve_statuses, v); }
std::string text_thermal_throttle_reason(uint64_t v) { return enum_text(throttle_reasons, v); }
std::string text_write_reg_level(uint64_t v) { return enum_text(reg_levels, v); }
std::string text_write_throttling_state(uint64_t v) { return enum_text(throttling_states, v); }
std::string text_vxm_state(uint64_t v) { return enum_text(vxm_states, v); }
std::string text_write_throttling_reason(uint64_t v) { return enum_text(throttling_reasons, v); }
std::string text_vsu_state(uint64_t v) { return enum_text(vsu_states, v); }
std::string text_vsu_type(uint64_t v) { return enum_text(vsu_types, v); }
std::string text_current_errors(uint64_t v) { return mask_text(error_bits, v); }
std::string text_current_warnings(uint64_t v) { return mask_text(warning_bits, v); }
std::string text_current_info(uint64_t v) { return mask_text(info_bits, v); }
std::string text_vxm_capabilities(uint64_t v) { return mask_text(capability_bits, v); }
std::string text_minimal_mode_reason(uint64_t v) { return mask_text(minimal_reasons, v); }
std::string text_nand_module_mask(uint64_t v) { return mask_text(module_bits, v); }

std::string text_hex(uint64_t v)
{
    char buf[24];
    std::snprintf(buf, sizeof(buf), "%llx", static_cast<unsigned long long>(v));
    return buf;
}

}  // namespace zmt
