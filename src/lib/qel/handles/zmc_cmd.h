// Driver command client: one routine per control-device command.
//
// Every routine clears errno, issues its command on the descriptor (or the
// channel's record's descriptor) and returns the result filter's answer: 0
// (or the driver's non-negative answer) on success, negative with the
// driver's error in errno on failure. Record wrappers take the caller's
// whole request record; the others build their argument as noted.
#ifndef QEL_HANDLES_ZMC_CMD_H
#define QEL_HANDLES_ZMC_CMD_H

#include <cstdint>

#include "zmc.h"

// One group of the write-regulation reply.
struct zmc_regulation_group {
    float average;        // per cent: the reply's first word / 1000
    uint32_t count;
    uint64_t first;
    uint64_t second;
    uint32_t level;       // write_reg_level_bucket of the first word
};

// Record wrappers.
int uzmc_query_led_state(int fd, zamtrel_ioctl_led_state* rec);
int uzmc_query_reserve(int fd, zamtrel_ioctl_reserve* rec);
int uzmc_get_append_leb(int fd, uint16_t* leb);
int uzmc_reserved_6a(int fd, uint16_t* value);
int uzmc_pps_client_id(int fd, zamtrel_ioctl_pps_client* rec);
int uzmc_pps_query(int fd, zamtrel_ioctl_pps_query* rec);
int uzmc_pps_delete_value(int fd, zamtrel_ioctl_pps_key* rec);
int uzmc_pps_set_value(int fd, zamtrel_ioctl_pps_key* rec);   // value bytes follow the key
int uzmc_pps_get_value(int fd, zamtrel_ioctl_pps_key* rec);   // room for the value follows
int uzmc_pps_find_next(int fd, zamtrel_ioctl_pps_find* rec);
int uzmc_pps_find_first(int fd, zamtrel_ioctl_pps_find* rec);
int uzmc_pps_format(int fd, zamtrel_ioctl_pps_format* rec);
int uzmc_query_firmware_version(int fd, zamtrel_ioctl_firmware_version* rec);
int uzmc_query_api_version(int fd, zamtrel_ioctl_api_version* rec);
int uzmc_query_smp_version(int fd, zamtrel_ioctl_smp_version* rec);
int uzmc_query_mid_locators(int fd, zamtrel_ioctl_mid_locators* rec);
int uzmc_query_timestamps(int fd, zamtrel_ioctl_timestamps* rec);
int uzmc_reserved_8e(int fd, zamtrel_ioctl_reserved_8e* rec);
int uzmc_query_read_counts(int fd, zamtrel_ioctl_leb_counters* rec);   // 8 u32 per LEB follow
int uzmc_set_erase_count(int fd, zamtrel_ioctl_set_erase_count* rec);
int uzmc_query_erase_counts(int fd, zamtrel_ioctl_leb_counters* rec);  // 1 u32 per LEB follows
int uzmc_set_governor(int fd, zamtrel_ioctl_governor_set* rec);
int uzmc_query_governor(int fd, zamtrel_ioctl_governor* rec);
int uzmc_query_groomer(int fd, zamtrel_ioctl_groomer* rec);
int uzmc_set_history_data(int fd, zamtrel_ioctl_history_data* rec);
int uzmc_get_history_data(int fd, zamtrel_ioctl_history_data* rec);
int uzmc_query_history(int fd, zamtrel_ioctl_history* rec);
int uzmc_sysmon_setpoint(int fd, zamtrel_ioctl_setpoint* rec);
int uzmc_query_statistics(int fd, zamtrel_ioctl_statistics* rec);
int uzmc_reserved_w_fc(int fd, zamtrel_ioctl_reserved_w* rec);
int uzmc_reserved_w_fb(int fd, zamtrel_ioctl_reserved_w* rec);
int uzmc_set_reduced_write(int fd, zamtrel_ioctl_reduced_write* rec);
int uzmc_query_write_throttling(int fd, zamtrel_ioctl_write_throttling* rec);
int uzmc_query_bar(int fd, zamtrel_ioctl_bar* rec);
int uzmc_query_sensors(int fd, zamtrel_ioctl_sensors* rec);
int uzmc_query_pcie_errors(int fd, zamtrel_ioctl_pcie_errors* rec);
int uzmc_query_pcie_link(int fd, zamtrel_ioctl_pcie_link* rec);
int uzmc_query_pci_id(int fd, zamtrel_ioctl_pci_id* rec);
int uzmc_query_sysmon(int fd, zamtrel_ioctl_sysmon* rec);
int uzmc_query_nand_id(int fd, zamtrel_ioctl_nand_id* rec);
int uzmc_query_device_info_raw(int fd, zamtrel_ioctl_device_info* rec);
int uzmc_query_mid(int fd, zamtrel_ioctl_mid* rec);
int uzmc_identify(int fd, zamtrel_ioctl_identify* rec);
int uzmc_query_firmware_archive(int fd, zamtrel_ioctl_firmware_archive* rec);
int uzmc_query_unactivated_firmware(int fd, zamtrel_ioctl_unactivated_firmware* rec);
int uzmc_vsu_query(int fd, zamtrel_ioctl_vsu_query* rec);
int uzmc_vsu_iterate(int fd, zamtrel_ioctl_vsu_iterate* rec);
int uzmc_vsu_query_usage(int fd, zamtrel_ioctl_vsu_usage* rec);
int uzmc_vsu_erase(int fd, zamtrel_ioctl_vsu_id* rec);
int uzmc_vsu_delete(int fd, zamtrel_ioctl_vsu_id* rec);
int uzmc_vsu_create(int fd, zamtrel_ioctl_vsu_create* rec);
int uzmc_query_format_info(int fd, zamtrel_ioctl_format_info* rec);
int uzmc_format_defaults(int fd, zamtrel_ioctl_format_defaults* rec);
int uzmc_query_nv_flags(int fd, zamtrel_ioctl_nv_flags* rec);
int uzmc_format(int fd, zamtrel_ioctl_format* rec);

// Members that build their argument.
int uzmc_beacon_off(int fd);
int uzmc_beacon_on(int fd);
int uzmc_beacon_query(int fd, uint8_t* state);  // state untouched on failure
// The good count, or -1.
int uzmc_count_good_lebs(int fd, uint32_t channel, uint16_t first_leb, uint32_t count);
int uzmc_channel_count_good_lebs(zmc_channel* channel, uint16_t first_leb, uint32_t count);
int uzmc_set_leb_map_hold(int fd, bool hold);
int uzmc_leb_map_release(zmc_channel* channel);
int uzmc_query_leb_info(int fd, uint32_t channel, uint16_t leb, zamtrel_ioctl_leb_info* rec);
int uzmc_channel_leb_state_clear(zmc_channel* channel, uint16_t leb, bool* clear);
// Pad-retire playback event (type 5); info NULL sends an unknown erase count.
int uzmc_mel_event_pad_retire(int fd, const char* tool, const char* reason, uint16_t leb,
                              const uint16_t pad_values[ZMT_MEL_PAD_VALUES], const zmt_mel_event_info* info,
                              uint8_t injected);
int uzmc_channel_mel_event_pad_retire(zmc_channel* channel, const char* tool, const char* reason,
                                      uint16_t leb, const uint32_t pad_bits[15],
                                      const zmt_mel_event_info* info, uint8_t injected);
int uzmc_retire_append_leb(int fd, uint16_t* leb);
int uzmc_retire_leb(int fd, uint16_t leb);
int uzmc_set_pad_mask(zmc_channel* channel, zamtrel_ioctl_pad_mask* rec);
int uzmc_query_pad_mask(zmc_channel* channel, zamtrel_ioctl_pad_mask* rec);
int uzmc_reset_channel(zmc_channel* channel);
int uzmc_ll_access_begin(zmc_channel* channel);
int uzmc_ll_access_end(zmc_channel* channel);
int uzmc_reserved_60(int fd);
int uzmc_reserved_09(int fd, uint32_t value);
int uzmc_reserved_70(int fd, uint32_t a, uint32_t b, zamtrel_ioctl_reserved_70* rec);
int uzmc_invalidate_leb_map(int fd);
int uzmc_write_leb_map(int fd);
int uzmc_dump_registers(int fd, uint32_t flags);
int uzmc_sensor_command(int fd, uint32_t flags);
int uzmc_reload_mid(int fd);
int uzmc_attach(int fd, uint32_t flags);
int uzmc_attach_default(int fd);
int uzmc_attach_flag1(int fd);
int uzmc_query_attach_state(int fd, uint8_t* state);
int uzmc_detach(int fd);
int uzmc_ioctl_lock_release(int fd);
int uzmc_ioctl_lock_acquire(int fd, uint32_t pid);
int uzmc_ioctl_lock_query(int fd, uint32_t* pid);  // *pid written in every case
int uzmc_ioctl_lock_clear(int fd);
int uzmc_query_device_state(int fd, uint32_t channel, zamtrel_ioctl_device_state* rec);
int uzmc_query_geometry(int fd, uint32_t channel, zamtrel_ioctl_geometry* rec);
int uzmc_get_channel_count(int fd, uint32_t* count);
int uzmc_query_device_info(int fd, uint32_t first_word, zamtrel_ioctl_device_info* rec);
int uzmc_query_mid_area(int fd, uint8_t area[160]);
int uzmc_query_leb_layout(int fd, uint32_t ignored, zamtrel_ioctl_leb_layout* rec);
int uzmc_erase_mid(int fd, const zmt_mid_locator* locator);
// Non-negative result unchanged; on failure the build text reads "No
// version info provided" and the result is -1.
int uzmc_get_driver_version(int fd, zamtrel_ioctl_driver_version* rec);
int uzmc_get_driver_version_by_name(const char* path, zamtrel_ioctl_driver_version* rec);
// At most size - 2 characters and a terminator; on failure "No version
// info provided" cut to fit, and -1.
int uzmc_get_build_string(int fd, char* buffer, size_t size);
int uzmc_query_write_regulation(int fd, zmc_regulation_group groups[4]);

// Process-wide values without a command (plain stores, not locked).
void uzmc_set_playback_flag(uint32_t flag);
uint32_t uzmc_playback_flag();
void uzmc_set_progress_label(const char* label);
const char* uzmc_progress_label();
void uzmc_mel_free_log(void* buffer);
bool str_has_char(const char* text, char c);
int uzmc_unsupported();
int uzmc_noop_ok();
void uzmc_noop();

#endif
