// The attribute table: value types, restricted flags and display names.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "attribute_table.h"
#include "error_records.h"
#include "qel/qel.h"
#include "src/lib/ctldev_fixture.h"

namespace {

// The entries by value type and the restricted ids, as the library's
// definition lists them.
const char* const kEntries = R"(
- Type 1, u16 (17): 14 `client_progress_pct`, 57 `format_version`, 110 `hardware_generation`, 196 `leb_range_base`, 197 `leb_range_extent`, 202 `lifetime_ext_days`, 211 `nand_device_id`, 213 `nand_module_count`, 217 `num_expected_vxm`, 250 `pci_device_id`, 253 `pci_subsys_device_id`, 254 `pci_subsys_vendor_id`, 255 `pci_vendor_id`, 265 `port_in_adapter`, 337 `thermal_threshold_deg_c`, 362 `virtual_controller_number`, 374 `write_reg_avg_seconds`.
- Type 2, u64 (96): 5 `board_kind`, 17 `current_errors`, 18 `current_info`, 21 `current_warnings`, 40 `eb_index_type`, 49 `external_power_requirement`, 50 `factory_size_bytes`, 51 `file_system_flags`, 53 `file_system_type`, 58 `formatted_min_required_sectors`, 72 `fw_current_release_status`, 104 `groomer_high_water`, 105 `groomer_low_water`, 109 `groomer_state`, 117 `in_use_physical_sectors`, 124 `scan_mode`, 125 `vxm_capabilities`, 131 `eb_index_type`, 134 `max_size_bytes`, 137 `pstore_reserved_bytes`, 143 `size_bytes`, 144 `size_mode`, 148 `sparse_min_required_sectors`, 149 `target`, 154 `vxm_state`, 158 `adaptpdi_result`, 160 `bypass_check`, 161 `ctrlpdi_result`, 163 `fpga_result`, 173 `optrom_arch`, 175 `optrom_result`, 186 `smp_result`, 187 `smpbase_result`, 188 `version_result`, 206 `max_overformat_size_bytes`, 207 `max_physical_allowed_sectors`, 209 `min_physical_reserved_sectors`, 210 `minimal_mode_reason`, 212 `nand_mfr`, 214 `nand_module_mask`, 218 `numeric_id`, 220 `oem`, 237 `packets_available`, 238 `packets_max_physical`, 239 `packets_mfr_required`, 240 `packets_read_only_threshold`, 241 `packets_write_reduced_threshold`, 256 `pcie_bandwidth_compatibility`, 259 `pcie_link_speed_gtps`, 262 `physical_extent_count`, 263 `physical_extent_size_bytes`, 264 `physical_size_bytes`, 269 `powercut_holdup_type`, 273 `prealloc_ram_required_mb`, 277 `raid_status`, 278 `raid_type`, 279 `ram_available_kernel_bytes`, 280 `ram_available_physical_bytes`, 281 `ram_available_virtual_bytes`, 282 `ram_total_physical_bytes`, 283 `ram_total_virtual_bytes`, 284 `ram_usage_current_bytes`, 285 `ram_usage_peak_bytes`, 293 `reserve_status`, 295 `sector_count`, 302 `session_copied_bytes`, 303 `session_erased_bytes`, 304 `session_read_ops`, 305 `session_write_ops`, 306 `shipped_capacity_bytes`, 308 `size_bytes`, 328 `storage_allocated_from`, 329 `storage_used_by`, 330 `stripe_size_bytes`, 338 `thermal_throttle_reason`, 342 `total_logical_bytes_read`, 343 `total_logical_bytes_written`, 345 `total_physical_bytes_read`, 346 `total_physical_bytes_written`, 349 `used_bytes`, 363 `logical_sector_count`, 364 `maximum_usable_sector_count`, 365 `minimum_usable_sector_count`, 369 `vsu_type`, 370 `vsu_state`, 371 `vsu_type`, 372 `write_pwr_throttling_count`, 376 `write_reg_lifespan_level`, 378 `write_reg_power_level`, 380 `write_reg_thermal_level`, 382 `write_reg_total_level`, 383 `write_reg_update_accumulator`, 384 `write_reg_update_count`, 385 `write_thermal_throttling_count`, 387 `write_throttling_reason`, 388 `write_throttling_state`.
- Type 3, time (3): 55 `first_use_ts`, 204 `lifetime_ext_target_date`, 232 `origin_ts`.
- Type 4, string (41): 2 `allocated_from_uid`, 6 `board_name`, 15 `cluster_name`, 16 `ctrl_dev_path`, 22 `device_label`, 25 `device_name`, 26 `device_path`, 31 `driver_barrier_version`, 37 `driver_version`, 38 `driver_version_detail`, 52 `file_system_label`, 54 `zmt_serial_number`, 56 `format_uuid`, 63 `fpga_unactivated_version`, 74 `fw_current_version`, 82 `fw_single_version`, 176 `override_part_number`, 177 `part_number`, 191 `ip_address`, 195 `leb_mapping`, 205 `location_in_adapter`, 208 `min_driver_version`, 221 `oem_part_number_replacement`, 222 `oem_serial_number`, 223 `oem_sku`, 230 `optrom_current_version`, 242 `part_number_ea`, 243 `part_number_legacy`, 244 `part_number_ma`, 245 `part_number_pa`, 246 `part_number_sku`, 247 `pci_addr`, 261 `persistent_uid`, 274 `product_name`, 275 `product_name_short`, 301 `serial_number`, 313 `smp0_unactivated_version`, 317 `smp1_unactivated_version`, 322 `smp_app_version`, 327 `smp_boot_version`, 366 `persistent_uid`.
- Type 5, u32 (97): 19 `current_sysmon_alert_type`, 23 `device_major`, 24 `device_minor`, 27 `driver_barrier_build_ver`, 28 `driver_barrier_major_ver`, 29 `driver_barrier_micro_ver`, 30 `driver_barrier_minor_ver`, 32 `driver_build_ver`, 34 `driver_major_ver`, 35 `driver_micro_ver`, 36 `driver_minor_ver`, 41 `ecc_chunk_data_size_bytes`, 42 `ecc_chunk_size_bytes`, 43 `ecc_correctable_bits`, 44 `ecc_expected_bits`, 45 `ecc_hw_correctable_bits`, 59 `fpga_unactivated_major_ver`, 60 `fpga_unactivated_micro_ver`, 61 `fpga_unactivated_minor_ver`, 62 `fpga_unactivated_revision`, 65 `fw_barrier_major_ver`, 66 `fw_barrier_micro_ver`, 67 `fw_barrier_minor_ver`, 68 `fw_barrier_revision`, 69 `fw_current_major_ver`, 70 `fw_current_micro_ver`, 71 `fw_current_minor_ver`, 73 `fw_current_revision`, 75 `fw_max_major_ver`, 76 `fw_max_micro_ver`, 77 `fw_max_minor_ver`, 78 `fw_min_major_ver`, 79 `fw_min_micro_ver`, 80 `fw_min_minor_ver`, 81 `fw_min_revision`, 83 `geom_block_max_bytes`, 84 `geom_block_max_bytes_raw`, 85 `geom_block_num_pages`, 86 `geom_num_banks`, 87 `geom_num_data_pads`, 88 `geom_num_parity_pads`, 89 `geom_num_planes`, 90 `geom_num_slices`, 91 `geom_num_total_pads`, 92 `geom_page_max_bytes`, 93 `geom_page_max_bytes_raw`, 94 `geom_physical_page_oob_size`, 95 `geom_physical_page_size`, 96 `good_data_leb_count`, 98 `good_metadata_leb_count`, 106 `groomer_num_samples_a`, 107 `groomer_num_samples_b`, 108 `groomer_num_samples_c`, 119 `ioctl_api_version_major`, 120 `ioctl_api_version_minor`, 133 `max_sector_size_bytes`, 135 `min_sector_size_bytes`, 141 `sector_size_bytes`, 142 `sector_size_multiplier`, 150 `owner_pid`, 164 `fw_after_major_ver`, 165 `fw_after_micro_ver`, 166 `fw_after_minor_ver`, 167 `fw_after_revision`, 168 `fw_before_major_ver`, 169 `fw_before_micro_ver`, 170 `fw_before_minor_ver`, 171 `fw_before_revision`, 172 `nor_address`, 174 `optrom_nor_address`, 215 `nand_thermal_deg_c`, 216 `nand_thermal_threshold_deg_c`, 224 `optrom_base_addr`, 226 `optrom_current_major_ver`, 227 `optrom_current_micro_ver`, 228 `optrom_current_minor_ver`, 229 `optrom_current_revision`, 286 `rated_endurance_days`, 287 `rated_endurance_tbytes`, 291 `required_pcie_bandwidth_mbps`, 296 `sector_size_bytes`, 297 `selected_leb`, 299 `selected_leb_erase_count`, 307 `shipped_sector_size_bytes`, 310 `smp0_unactivated_major_ver`, 311 `smp0_unactivated_micro_ver`, 312 `smp0_unactivated_minor_ver`, 314 `smp1_unactivated_major_ver`, 315 `smp1_unactivated_micro_ver`, 316 `smp1_unactivated_minor_ver`, 339 `total_data_leb_count`, 340 `total_good_leb_count`, 341 `total_leb_count`, 344 `total_metadata_leb_count`, 368 `sector_size_bytes`, 373 `write_pwr_throttling_sec_since_last`, 386 `write_thermal_throttling_sec_since_last`.
- Type 6, float (46): 1 `active_media_pct`, 7 `bus_amps`, 8 `bus_min_volts`, 9 `bus_peak_amps`, 10 `bus_peak_volts`, 11 `bus_peak_watts`, 12 `bus_volts`, 13 `bus_watts`, 20 `current_sysmon_alert_value`, 97 `good_data_leb_pct`, 99 `good_metadata_leb_pct`, 100 `groomer_effectiveness_avg_a`, 101 `groomer_effectiveness_avg_b`, 102 `groomer_effectiveness_avg_c`, 140 `resulting_reserve_space`, 235 `overtemp_setpoint_high_deg_c`, 236 `overtemp_setpoint_low_deg_c`, 257 `pcie_bandwidth_mbps`, 260 `pcie_slot_power_watts`, 266 `power_limit_watts`, 268 `power_setpoint_high_watts`, 288 `rated_writes_remaining_percent`, 289 `readonly_threshold_percent`, 290 `reduced_write_threshold_percent`, 292 `reserve_space_pct`, 294 `reserve_warning_threshold_percent`, 331 `temp_internal_deg_c`, 332 `temp_internal_peak_deg_c`, 333 `temp_internal_warn_deg_c`, 334 `temp_setpoint_high_deg_c`, 335 `temp_setpoint_low_deg_c`, 336 `temp_setpoint_shutdown_deg_c`, 350 `vccaux_avg_volts`, 351 `vccaux_min_volts`, 352 `vccaux_peak_volts`, 353 `vccaux_setpoint_high_volts`, 354 `vccaux_setpoint_low_volts`, 355 `vccint_avg_volts`, 356 `vccint_min_volts`, 357 `vccint_peak_volts`, 358 `vccint_setpoint_high_volts`, 359 `vccint_setpoint_low_volts`, 375 `write_reg_lifespan_avg_pct`, 377 `write_reg_power_avg_pct`, 379 `write_reg_thermal_avg_pct`, 381 `write_reg_total_avg_pct`.
- Type 7, bool (88): 3 `atomic_writes_available`, 4 `beacon_state`, 33 `driver_loaded`, 39 `dual_plane_enabled`, 46 `endurance_meter_reset`, 47 `external_power_connected`, 48 `external_power_override`, 64 `zamtrel_trim_running`, 103 `groomer_enabled`, 111 `has_adapter`, 112 `has_pcie_correctable_errors`, 113 `has_pcie_errors`, 114 `has_pcie_fatal_errors`, 115 `has_pcie_nonfatal_errors`, 116 `has_pcie_unrecognized_reqs`, 118 `ioctl_api_compatible`, 121 `auto_online_all_vsu`, 122 (no stored name), 123 (no stored name), 126 `force`, 127 (no stored name), 128 `atomic_writes_available`, 129 `create_pstore`, 130 `disallow_overformat`, 132 `force`, 136 `power_of_two_sector_size`, 138 `ptrim_available`, 139 (no stored name), 145 `size_pct`, 146 (no stored name), 147 (no stored name), 151 `ignore_incompatibility`, 152 `persist_to_device`, 153 `pretty_print`, 155 `default_format_parameters`, 156 `make_inoperable`, 157 `purge`, 159 `attached_update_enabled`, 162 `forcing_downgrade`, 178 `pretend`, 179 `program_adaptpdi`, 180 `program_ctrlpdi`, 181 `program_fpga`, 182 `program_optrom`, 183 `program_smp`, 184 `program_smpbase`, 185 `program_version`, 189 `virtual_controller_convert`, 190 `wipe_optrom`, 192 `is_cluster_master`, 193 `is_vxm`, 194 `leb_map_present`, 198 `lifetime_ext_allow_config`, 199 `lifetime_ext_allow_disable`, 200 `lifetime_ext_allow_enable`, 201 `lifetime_ext_capable`, 203 `lifetime_ext_enabled`, 219 `nv_data_scan_skipped`, 225 `optrom_base_supported`, 231 `optrom_enabled`, 233 `os_trim_active`, 234 `os_trim_supported`, 248 `pci_bus`, 249 `pci_device`, 251 `pci_function`, 252 `pci_slot_num`, 258 `pcie_link_lanes`, 267 `power_monitor_enabled`, 270 `powerloss_protect_avail`, 271 `powerloss_protect_enabled`, 272 `prealloc_enabled`, 276 `ptrim_available`, 298 `selected_leb_bad`, 300 `selected_leb_lwl_retired`, 309 `smlc_mode_enabled`, 318 `smp_app_major_ver`, 319 `smp_app_micro_ver`, 320 `smp_app_minor_ver`, 321 `smp_app_nano_ver`, 323 `smp_boot_major_ver`, 324 `smp_boot_micro_ver`, 325 `smp_boot_minor_ver`, 326 `smp_boot_nano_ver`, 347 `trim_enabled`, 348 `upgrade_in_progress`, 360 `virtual_controller_active_count`, 361 `virtual_controller_configured_count`, 367 `requires_clean_address_space`.
Restricted attributes (123 ids; every other id has the flag 0): 2, 23-24, 39, 41-46, 51-53, 58, 83-109, 121-123, 127, 139, 146-148, 150-153, 159, 172, 174, 176, 179-185, 190, 193, 195-204, 211-212, 219, 224, 237-242, 244, 264, 277-278, 286, 289-290, 297-300, 309, 328-330, 339-344, 349, 363-369, 374-377, 379, 381, 383-384.
)";

struct entry {
    unsigned type;
    std::string name;  // empty: no stored name
};

std::map<unsigned, entry> parse_entries()
{
    std::map<unsigned, entry> out;
    std::istringstream in(kEntries);
    const std::regex head(R"(^- Type (\d), \w+ \((\d+)\): (.*)\.$)");
    const std::regex item(R"((\d+) (?:`(\w+)`|\(no stored name\)))");
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (!std::regex_match(line, m, head))
            continue;
        const unsigned type = static_cast<unsigned>(std::stoul(m[1]));
        const std::string items = m[3];
        unsigned count = 0;
        for (auto it = std::sregex_iterator(items.begin(), items.end(), item);
             it != std::sregex_iterator(); ++it, ++count)
            out[static_cast<unsigned>(std::stoul((*it)[1]))] = {type, (*it)[2]};
        EXPECT_EQ(count, std::stoul(m[2])) << "type " << type;
    }
    out[0] = {0, "none"};
    return out;
}

std::set<unsigned> parse_restricted()
{
    std::set<unsigned> out;
    const std::string text(kEntries);
    const size_t at = text.find("every other id has the flag 0): ");
    std::istringstream in(text.substr(at + 32));
    for (std::string part; std::getline(in, part, ',');) {
        const size_t dash = part.find('-');
        const unsigned lo = static_cast<unsigned>(std::stoul(part));
        const unsigned hi =
            dash == std::string::npos ? lo : static_cast<unsigned>(std::stoul(part.substr(dash + 1)));
        for (unsigned i = lo; i <= hi; ++i)
            out.insert(i);
        if (part.find('.') != std::string::npos)
            break;
    }
    return out;
}

TEST(AttributeTable, ValueTypesOfAll389Ids)
{
    const auto entries = parse_entries();
    ASSERT_EQ(entries.size(), 389u);
    for (const auto& [id, e] : entries) {
        error_record err;
        std::memset(&err, 0x5a, sizeof(err));
        err.code = 36;
        EXPECT_EQ(qel_attribute_value_type(static_cast<uint16_t>(id), &err), e.type) << "id " << id;
        EXPECT_EQ(err.code, 36u) << "a good lookup leaves the record alone";
    }
    error_record err;
    EXPECT_EQ(qel_attribute_value_type(389, &err), 0u);
    EXPECT_EQ(err.code, 4u);
    EXPECT_STREQ(err.message, "Invalid attribute 389 specified for object .");
    EXPECT_EQ(qel_attribute_value_type(388, nullptr), 2u);
}

TEST(AttributeTable, RestrictedFlags)
{
    const auto restricted = parse_restricted();
    ASSERT_EQ(restricted.size(), 123u);
    for (uint16_t id = 0; id < 389; ++id)
        EXPECT_EQ(qel::api::attribute_restricted(id), restricted.count(id) == 1) << "id " << id;
}

// Display names with internal access off (access value 0) and on.
TEST(AttributeTable, DisplayNamesFollowInternalAccess)
{
    const auto entries = parse_entries();
    const auto restricted = parse_restricted();
    zmt_test::test_root root;  // no control device: qel_init stores the value and answers 27

    for (const uint32_t access : {0u, static_cast<uint32_t>(ZMT_QEL_INTERNAL_ACCESS_VALUE)}) {
        EXPECT_EQ(qel_init(access, nullptr), qel_make_result(27, 0));
        const bool internal = access != 0;
        for (const auto& [id, e] : entries) {
            std::string expected = e.name.empty() ? "internal data" : e.name;
            if (restricted.count(id) && !internal)
                expected = "internal data";
            EXPECT_STREQ(qel_attribute_display_name(static_cast<uint16_t>(id)), expected.c_str())
                << "id " << id << " access " << internal;
        }
        EXPECT_STREQ(qel_attribute_display_name(389), "internal data");
        EXPECT_STREQ(qel_attribute_display_name(0xffff), "internal data");
        qel_fini();
    }
    // qel_fini switched internal access off again.
    EXPECT_STREQ(qel_attribute_display_name(2), "internal data");
    EXPECT_STREQ(qel_attribute_display_name(1), "active_media_pct");
}

TEST(AttributeTable, UnnamedEntriesAreNamedAtLoad)
{
    for (const uint16_t id : {122, 123, 127, 139, 146, 147})
        EXPECT_STREQ(qel::api::attribute_table[id].name, "internal data") << "id " << id;
}

}  // namespace
