// Texts of enumerated values, condition bit masks and identifiers.
//
// An enumeration value outside its table reads "Unknown (<decimal>)"; a bit
// mask is the texts of its set, known bits from bit 0 upward joined by
// " | " (the empty text when none is known).
#ifndef ZMT_STATUS_VALUE_TEXTS_H
#define ZMT_STATUS_VALUE_TEXTS_H

#include <cstdint>
#include <string>

namespace zmt {

std::string text_board_kind(uint64_t v);
std::string text_oem(uint64_t v);
std::string text_external_power_requirement(uint64_t v);
std::string text_pcie_bandwidth_compatibility(uint64_t v);
std::string text_pcie_link_speed(uint64_t v);
std::string text_powercut_holdup_type(uint64_t v);
std::string text_eb_index_type(uint64_t v);
std::string text_fw_release_status(uint64_t v);
std::string text_reserve_status(uint64_t v);
std::string text_thermal_throttle_reason(uint64_t v);
std::string text_write_reg_level(uint64_t v);
std::string text_write_throttling_state(uint64_t v);
std::string text_vxm_state(uint64_t v);
std::string text_write_throttling_reason(uint64_t v);
std::string text_vsu_state(uint64_t v);
std::string text_vsu_type(uint64_t v);
std::string text_current_errors(uint64_t v);
std::string text_current_warnings(uint64_t v);
std::string text_current_info(uint64_t v);
std::string text_vxm_capabilities(uint64_t v);
std::string text_minimal_mode_reason(uint64_t v);
std::string text_nand_module_mask(uint64_t v);
// Lower-case hexadecimal, no prefix, no leading zeros.
std::string text_hex(uint64_t v);

}  // namespace zmt

#endif
