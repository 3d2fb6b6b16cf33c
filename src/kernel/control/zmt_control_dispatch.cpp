// The command dispatcher: the lock-mode and minimal-mode filters, the
// privilege check of the commands that change the card, and the call of
// each command's handler as a compare tree over the sorted command words.
//
// Runs in the calling process; may sleep (handlers copy from and to the
// caller). Takes no lock: the filters read the lock count and the flag word
// plainly, so a command that passes just before another process acquires
// the lock still runs.
#include <errno.h>
#include <stddef.h>

#include <zamtrel/zmt_ioctl.h>

#include "board/zmt_nand_device.h"
#include "control/zmt_control.h"
#include "kzmt_log.h"

namespace {

// zmt_ctl_call's answer for a word without a handler: a value no handler
// answers (a failed virtual-controller rewrite answers 1).
constexpr int k_unhandled = 0x7fff0001;

const char *bus_name_of(const struct zamtrel_nand_device *dev)
{
    return dev && dev->bus_name[0] ? dev->bus_name : KZMT_NODEV;
}

}  // namespace

int zmt_ctl_lock_mode_admits(u32 cmd)
{
    switch (cmd) {
    case ZAMTREL_IOCTL_RESERVED_60:
    case ZAMTREL_IOCTL_QUERY_RESERVE:
    case ZAMTREL_IOCTL_QUERY_MID:
    case ZAMTREL_IOCTL_GET_CHANNEL_COUNT:
    case ZAMTREL_IOCTL_GET_API_VERSION:
    case ZAMTREL_IOCTL_QUERY_PCI_ID:
    case ZAMTREL_IOCTL_QUERY_UNACTIVATED_FIRMWARE:
    case ZAMTREL_IOCTL_QUERY_FIRMWARE_VERSION:
    case ZAMTREL_IOCTL_QUERY_FIRMWARE_ARCHIVE:
    case ZAMTREL_IOCTL_QUERY_PCIE_ERRORS:
    case ZAMTREL_IOCTL_QUERY_PCIE_LINK:
    case ZAMTREL_IOCTL_QUERY_MID_LOCATORS:
    case ZAMTREL_IOCTL_GET_BUILD_STRING:
    case ZAMTREL_IOCTL_GET_DRIVER_VERSION:
    case ZAMTREL_IOCTL_LOCK:
    case ZAMTREL_IOCTL_QUERY_DEVICE_STATE:
    case ZAMTREL_IOCTL_CSR_READ:
    case ZAMTREL_IOCTL_CSR_WRITE:
    case ZAMTREL_IOCTL_QUERY_LEB_LAYOUT:
    case ZAMTREL_IOCTL_IDENTIFY:
    case ZAMTREL_IOCTL_KINFO:
    case ZAMTREL_IOCTL_QUERY_DEVICE_INFO:
        return 1;
    default:
        return 0;
    }
}

int zmt_ctl_minimal_mode_admits(u32 cmd)
{
    switch (cmd) {
    case ZAMTREL_IOCTL_RESERVED_60:
    case ZAMTREL_IOCTL_CONFIG_ENUMERATE:
    case ZAMTREL_IOCTL_QUERY_RESERVE:
    case ZAMTREL_IOCTL_QUERY_MID:
    case ZAMTREL_IOCTL_CONFIG_SET:
    case ZAMTREL_IOCTL_GET_CHANNEL_COUNT:
    case ZAMTREL_IOCTL_GET_API_VERSION:
    case ZAMTREL_IOCTL_CONFIG_ENUM_SIZE:
    case ZAMTREL_IOCTL_QUERY_PCI_ID:
    case ZAMTREL_IOCTL_QUERY_NAND_ID:
    case ZAMTREL_IOCTL_QUERY_BAR:
    case ZAMTREL_IOCTL_QUERY_UNACTIVATED_FIRMWARE:
    case ZAMTREL_IOCTL_QUERY_FIRMWARE_VERSION:
    case ZAMTREL_IOCTL_QUERY_SMP_VERSION:
    case ZAMTREL_IOCTL_QUERY_FIRMWARE_ARCHIVE:
    case ZAMTREL_IOCTL_QUERY_PCIE_ERRORS:
    case ZAMTREL_IOCTL_QUERY_SYSMON:
    case ZAMTREL_IOCTL_QUERY_PCIE_LINK:
    case ZAMTREL_IOCTL_QUERY_MID_LOCATORS:
    case ZAMTREL_IOCTL_GET_BUILD_STRING:
    case ZAMTREL_IOCTL_GET_DRIVER_VERSION:
    case ZAMTREL_IOCTL_BEACON:
    case ZAMTREL_IOCTL_LOCK:
    case ZAMTREL_IOCTL_QUERY_LED_STATE:
    case ZAMTREL_IOCTL_QUERY_DEVICE_STATE:
    case ZAMTREL_IOCTL_PCI_CONFIG_READ:
    case ZAMTREL_IOCTL_PCI_CONFIG_WRITE:
    case ZAMTREL_IOCTL_CSR_READ:
    case ZAMTREL_IOCTL_CSR_WRITE:
    case ZAMTREL_IOCTL_RESERVED_W_FB:
    case ZAMTREL_IOCTL_RESERVED_W_FC:
    case ZAMTREL_IOCTL_IDENTIFY:
    case ZAMTREL_IOCTL_QUERY_GEOMETRY:
    case ZAMTREL_IOCTL_KINFO:
    case ZAMTREL_IOCTL_QUERY_SENSORS:
    case ZAMTREL_IOCTL_QUERY_DEVICE_INFO:
    case ZAMTREL_IOCTL_CONFIG_GET:
        return 1;
    default:
        return 0;
    }
}

int zmt_ctl_needs_privilege(u32 cmd, const void *arg)
{
    switch (cmd) {
    case ZAMTREL_IOCTL_RESET_LEB_MAP:
    case ZAMTREL_IOCTL_WRITE_LEB_MAP:
    case ZAMTREL_IOCTL_INVALIDATE_LEB_MAP:
    case ZAMTREL_IOCTL_ATTACH:
    case ZAMTREL_IOCTL_DETACH:
    case ZAMTREL_IOCTL_LOAD_LEB_MAP:
    case ZAMTREL_IOCTL_VSU_DELETE:
    case ZAMTREL_IOCTL_SET_THROTTLE_REGS:
    case ZAMTREL_IOCTL_SET_ERASE_COUNT:
    case ZAMTREL_IOCTL_PPS_FORMAT:
    case ZAMTREL_IOCTL_PPS_SET_VALUE:
    case ZAMTREL_IOCTL_PPS_DELETE_VALUE:
    case ZAMTREL_IOCTL_ERASE_MID:
    case ZAMTREL_IOCTL_CONFIG_SET:
    case ZAMTREL_IOCTL_VSU_ERASE:
    case ZAMTREL_IOCTL_SYSMON_SETPOINT:
    case ZAMTREL_IOCTL_PCI_CONFIG_WRITE:
    case ZAMTREL_IOCTL_CSR_WRITE:
    case ZAMTREL_IOCTL_FORMAT:
    case ZAMTREL_IOCTL_VSU_CREATE:
    case ZAMTREL_IOCTL_LL_REQUEST:
        return 1;
    case ZAMTREL_IOCTL_QUERY_MID: {
        // A read of the board's identity is free; every other operation
        // rewrites it. A record that cannot be read is judged a rewrite.
        u8 op = 0xFF;
        if (kzmt_copy_from_user(&op, static_cast<const u8 *>(arg) + offsetof(struct zamtrel_ioctl_mid, op), 1))
            return 1;
        return op != 0;
    }
    default:
        return 0;
    }
}

// Every command word in ascending order; a word without a case here (a
// command whose handler is not built, the two 'w' codes, any unknown word)
// falls to the unhandled answer.
static int zmt_ctl_call(u32 cmd, void *arg, struct zamtrel_nand_device *dev, struct zamtrel_channel *ch)
{
    switch (cmd) {
    case ZAMTREL_IOCTL_RESERVED_09:
        return -ENOTTY;
    case ZAMTREL_IOCTL_RESERVED_87:
        return -ENOTTY;
    case ZAMTREL_IOCTL_RESERVED_60:
        return -EINVAL;
    case ZAMTREL_IOCTL_ATTACH:
        return zmt_ctl_attach(arg, dev, dev, ch);
    case ZAMTREL_IOCTL_DETACH:
        return zmt_ctl_detach(arg, dev, dev, ch);
    case ZAMTREL_IOCTL_QUERY_ATTACH_STATE:
        return zmt_ctl_query_attach_state(arg, dev, dev, ch);
    case ZAMTREL_IOCTL_CONFIG_ENUMERATE:
        return zmt_ctl_config_enumerate(arg, dev, dev, ch);
    case ZAMTREL_IOCTL_RESERVED_8C:
        return -EINVAL;
    case ZAMTREL_IOCTL_RESERVED_8F:
        return -ENOTTY;
    case ZAMTREL_IOCTL_RESERVED_8E:
        return -EINVAL;
    case ZAMTREL_IOCTL_CONFIG_SET:
        return zmt_ctl_config_set(arg, dev, dev, ch);
    case ZAMTREL_IOCTL_RESERVED_6A:
        return zmt_ioctl_reserved_6a(ch, arg);
    case ZAMTREL_IOCTL_RETIRE_LEB:
        return zmt_ioctl_retire_leb(ch, arg);
    case ZAMTREL_IOCTL_RETIRE_APPEND_LEB:
        return zmt_ioctl_retire_append_leb(ch, arg);
    case ZAMTREL_IOCTL_GET_APPEND_LEB:
        return zmt_ioctl_get_append_leb(ch, arg);
    case ZAMTREL_IOCTL_GET_CHANNEL_COUNT:
        return zmt_ctl_get_channel_count(arg, dev, dev, ch);
    case ZAMTREL_IOCTL_GET_API_VERSION:
        return zmt_ctl_get_api_version(arg, dev, dev, ch);
    case ZAMTREL_IOCTL_CONFIG_ENUM_SIZE:
        return zmt_ctl_config_enum_size(arg, dev, dev, ch);
    case ZAMTREL_IOCTL_RESERVED_8A:
        return -EINVAL;
    case ZAMTREL_IOCTL_QUERY_GEOMETRY:
        return zmt_ctl_query_geometry(arg, dev, dev, ch);
    case ZAMTREL_IOCTL_QUERY_PCI_ID:
        return zmt_ctl_query_pci_id(arg, dev, dev, ch);
    case ZAMTREL_IOCTL_QUERY_DEVICE_STATE:
        return zmt_ctl_query_device_state(arg, dev, dev, ch);
    case ZAMTREL_IOCTL_QUERY_NAND_ID:
        return zmt_ctl_query_nand_id(arg, dev, dev, ch);
    case ZAMTREL_IOCTL_QUERY_BAR:
        return zmt_ctl_query_bar(arg, dev, dev, ch);
    case ZAMTREL_IOCTL_QUERY_UNACTIVATED_FIRMWARE:
        return zmt_ctl_query_unactivated_firmware(arg, dev, dev, ch);
    case ZAMTREL_IOCTL_QUERY_FIRMWARE_VERSION:
        return zmt_ctl_query_firmware_version(arg, dev, dev, ch);
    case ZAMTREL_IOCTL_QUERY_SMP_VERSION:
        return zmt_ctl_query_smp_version(arg, dev, dev, ch);
    case ZAMTREL_IOCTL_QUERY_FIRMWARE_ARCHIVE:
        return zmt_ctl_query_firmware_archive(arg, dev, dev, ch);
    case ZAMTREL_IOCTL_RESERVED_94:
        return -EINVAL;
    case ZAMTREL_IOCTL_GET_BUILD_STRING:
        return zmt_ctl_get_build_string(arg, dev, dev, ch);
    case ZAMTREL_IOCTL_GET_DRIVER_VERSION:
        return zmt_ctl_get_driver_version(arg, dev, dev, ch);
    case ZAMTREL_IOCTL_PCI_CONFIG_READ:
        return zmt_ctl_pci_config_read(arg, dev, dev, ch);
    case ZAMTREL_IOCTL_PCI_CONFIG_WRITE:
        return zmt_ctl_pci_config_write(arg, dev, dev, ch);
    case ZAMTREL_IOCTL_CSR_READ:
        return zmt_ctl_csr_read(arg, dev, dev, ch);
    case ZAMTREL_IOCTL_CSR_WRITE:
        return zmt_ctl_csr_write(arg, dev, dev, ch);
    case ZAMTREL_IOCTL_QUERY_PCIE_LINK:
        return zmt_ctl_query_pcie_link(arg, dev, dev, ch);
    case ZAMTREL_IOCTL_QUERY_PCIE_ERRORS:
        return zmt_ctl_query_pcie_errors(arg, dev, dev, ch);
    case ZAMTREL_IOCTL_FORMAT_DEFAULTS:
        return zmt_ctl_format_defaults_cmd(arg, dev, dev, ch);
    case ZAMTREL_IOCTL_FORMAT:
        return zmt_ctl_format_cmd(arg, dev, dev, ch);
    case ZAMTREL_IOCTL_IDENTIFY:
        return zmt_ctl_identify(arg, dev, dev, ch);
    case ZAMTREL_IOCTL_RESERVED_13:
        return -ENOTTY;
    case ZAMTREL_IOCTL_KINFO:
        return zmt_ctl_kinfo(arg, dev, dev, ch);
    case ZAMTREL_IOCTL_QUERY_DEVICE_INFO:
        return zmt_ctl_query_device_info(arg, dev, dev, ch);
    case ZAMTREL_IOCTL_CONFIG_GET:
        return zmt_ctl_config_get(arg, dev, dev, ch);
    // Sensor, system-monitor and throttle commands.
    case ZAMTREL_IOCTL_QUERY_SENSORS:
        return zmt_ctl_query_sensors(arg, dev, dev, ch);
    case ZAMTREL_IOCTL_QUERY_SYSMON:
        return zmt_ctl_query_sysmon(arg, dev, dev, ch);
    case ZAMTREL_IOCTL_SYSMON_SETPOINT:
        return zmt_ctl_sysmon_setpoint(arg, dev, dev, ch);
    case ZAMTREL_IOCTL_QUERY_POWER_DRAW:
        return zmt_ctl_query_power_draw(arg, dev, dev, ch);
    case ZAMTREL_IOCTL_SENSOR_COMMAND:
        return zmt_ctl_sensor_command(arg, dev, dev, ch);
    case ZAMTREL_IOCTL_QUERY_WRITE_THROTTLING:
        return zmt_ctl_query_write_throttling(arg, dev, dev, ch);
    case ZAMTREL_IOCTL_SET_THROTTLE_REGS:
        return zmt_ctl_set_throttle_regs(arg, dev, dev, ch);
    case ZAMTREL_IOCTL_QUERY_THROTTLE_REGS:
        return zmt_ctl_query_throttle_regs(arg, dev, dev, ch);
    case ZAMTREL_IOCTL_QUERY_WRITE_REGULATION:
        return zmt_ctl_query_write_regulation(arg, dev, dev, ch);
    // LEB map and media event log commands.
    case ZAMTREL_IOCTL_PLAYBACK_MEL_EVENT:
        return zmt_ctl_playback_mel_event(arg, dev, dev, ch);
    case ZAMTREL_IOCTL_QUERY_LEB_INFO:
        return zmt_ctl_query_leb_info(arg, dev, dev, ch);
    case ZAMTREL_IOCTL_SET_LEB_MAP_HOLD:
        return zmt_ctl_set_leb_map_hold(arg, dev, dev, ch);
    case ZAMTREL_IOCTL_RESET_LEB_MAP:
        return zmt_ctl_reset_leb_map(arg, dev, dev, ch);
    case ZAMTREL_IOCTL_QUERY_MEL:
        return zmt_ctl_query_mel(arg, dev, dev, ch);
    case ZAMTREL_IOCTL_WRITE_LEB_MAP:
        return zmt_ctl_write_leb_map(arg, dev, dev, ch);
    case ZAMTREL_IOCTL_QUERY_LEB_MAP_PRESENT:
        return zmt_ctl_query_leb_map_present(arg, dev, dev, ch);
    case ZAMTREL_IOCTL_QUERY_ERASE_COUNTS:
        return zmt_ctl_query_erase_counts(arg, dev, dev, ch);
    case ZAMTREL_IOCTL_QUERY_READ_COUNTS:
        return zmt_ctl_query_read_counts(arg, dev, dev, ch);
    case ZAMTREL_IOCTL_SET_ERASE_COUNT:
        return zmt_ctl_set_erase_count(arg, dev, dev, ch);
    case ZAMTREL_IOCTL_INVALIDATE_LEB_MAP:
        return zmt_ctl_invalidate_leb_map(arg, dev, dev, ch);
    case ZAMTREL_IOCTL_COUNT_GOOD_LEBS:
        return zmt_ctl_count_good_lebs(arg, dev, dev, ch);
    case ZAMTREL_IOCTL_LL_ACCESS_BEGIN:
        return zmt_ctl_ll_access_begin(arg, dev, dev, ch);
    case ZAMTREL_IOCTL_LL_ACCESS_END:
        return zmt_ctl_ll_access_end(arg, dev, dev, ch);
    // Board EEPROM, LED and beacon commands.
    case ZAMTREL_IOCTL_QUERY_MID:
        return zmt_ctl_query_mid(arg, dev, dev, ch);
    case ZAMTREL_IOCTL_ERASE_MID:
        return zmt_ctl_erase_mid(arg, dev, dev, ch);
    case ZAMTREL_IOCTL_RELOAD_MID:
        return zmt_ctl_reload_mid(arg, dev, dev, ch);
    case ZAMTREL_IOCTL_QUERY_MID_LOCATORS:
        return zmt_ctl_query_mid_locators(arg, dev, dev, ch);
    case ZAMTREL_IOCTL_QUERY_LED_STATE:
        return zmt_ctl_query_led_state(arg, dev, dev, ch);
    case ZAMTREL_IOCTL_BEACON:
        return zmt_ctl_beacon(arg, dev, dev, ch);
    case ZAMTREL_IOCTL_TRIM:
        return zmt_ctl_trim(arg, dev, dev, ch);
    case ZAMTREL_IOCTL_ATOMIC_WRITE:
        return zmt_ctl_atomic_write(arg, dev, dev, ch);
    case ZAMTREL_IOCTL_QUERY_HISTORY:
        return zmt_ctl_query_history(arg, dev, dev, ch);
    case ZAMTREL_IOCTL_GET_HISTORY_DATA:
        return zmt_ctl_get_history_data(arg, dev, dev, ch);
    case ZAMTREL_IOCTL_SET_HISTORY_DATA:
        return zmt_ctl_set_history_data(arg, dev, dev, ch);
    case ZAMTREL_IOCTL_QUERY_NV_FLAGS:
        return zmt_ctl_query_nv_flags(arg, dev, dev, ch);
    case ZAMTREL_IOCTL_QUERY_TIMESTAMPS:
        return zmt_ctl_query_timestamps(arg, dev, dev, ch);
    case ZAMTREL_IOCTL_QUERY_FORMAT_INFO:
        return zmt_ctl_query_format_info(arg, dev, dev, ch);
    case ZAMTREL_IOCTL_QUERY_STATISTICS:
        return zmt_ctl_query_statistics(arg, dev, dev, ch);
    case ZAMTREL_IOCTL_QUERY_GOVERNOR:
        return zmt_ctl_query_governor(arg, dev, dev, ch);
    case ZAMTREL_IOCTL_SET_GOVERNOR:
        return zmt_ctl_set_governor(arg, dev, dev, ch);
    case ZAMTREL_IOCTL_QUERY_LEB_LAYOUT:
        return zmt_ctl_query_leb_layout(arg, dev, dev, ch);
    case ZAMTREL_IOCTL_QUERY_RESERVE:
        return zmt_ctl_query_reserve(arg, dev, dev, ch);
    case ZAMTREL_IOCTL_QUERY_GROOMER:
        return zmt_ctl_query_groomer(arg, dev, dev, ch);
    case ZAMTREL_IOCTL_GEOM_LEB_INFO:
        return zmt_ctl_geom_leb_info(arg, dev, dev, ch);
    case ZAMTREL_IOCTL_GEOM_PAGE_INFO:
        return zmt_ctl_geom_page_info(arg, dev, dev, ch);
    case ZAMTREL_IOCTL_GEOM_PACKET_INFO:
        return zmt_ctl_geom_packet_info(arg, dev, dev, ch);
    case ZAMTREL_IOCTL_GEOM_CONVERT_ADDR:
        return zmt_ctl_geom_convert_addr(arg, dev, dev, ch);
    case ZAMTREL_IOCTL_SET_REDUCED_WRITE:
        return zmt_ctl_set_reduced_write(arg, dev, dev, ch);
    case ZAMTREL_IOCTL_QUERY_MAPPED_RANGES:
        return zmt_ctl_query_mapped_ranges(arg, dev, dev, ch);
    case ZAMTREL_IOCTL_VSU_CREATE:
        return zmt_ctl_vsu_create(arg, dev, dev, ch);
    case ZAMTREL_IOCTL_VSU_DELETE:
        return zmt_ctl_vsu_delete(arg, dev, dev, ch);
    case ZAMTREL_IOCTL_VSU_QUERY:
        return zmt_ctl_vsu_query(arg, dev, dev, ch);
    case ZAMTREL_IOCTL_VSU_ITERATE:
        return zmt_ctl_vsu_iterate(arg, dev, dev, ch);
    case ZAMTREL_IOCTL_VSU_ERASE:
        return zmt_ctl_vsu_erase(arg, dev, dev, ch);
    case ZAMTREL_IOCTL_VSU_QUERY_USAGE:
        return zmt_ctl_vsu_query_usage(arg, dev, dev, ch);
    default:
        return k_unhandled;
    }
}

int zamtrel_control_ioctl(struct zamtrel_nand_device *dev, u32 cmd, void *arg,
                          const struct zmt_ctl_caller *caller)
{
    if (!dev) {
        kzmt_print(KZMT_INFO "control_ioctl() nand_dev is NULL\n");
        return -EINVAL;
    }
    if (dev->ctl_lock_count != 0 && !zmt_ctl_lock_mode_admits(cmd)) {
        kzmt_print(KZMT_INFO "%s: IOCTL 0x%x unsupported in lock mode\n", bus_name_of(dev), cmd);
        return -EINVAL;
    }
    if ((dev->flags & ZMT_MINIMAL) && !zmt_ctl_minimal_mode_admits(cmd)) {
        kzmt_print(KZMT_INFO "%s: IOCTL 0x%x unsupported in minimal mode\n", bus_name_of(dev), cmd);
        return -EINVAL;
    }
    // Commands that change the card or its data run only for a caller the
    // host holds privileged; the check comes before any of the record is
    // acted on.
    if ((!caller || !caller->privileged) && zmt_ctl_needs_privilege(cmd, arg))
        return -EPERM;
    if (cmd == ZAMTREL_IOCTL_LOCK)
        return zmt_ctl_lock(arg, dev, caller);
    int rc = zmt_ctl_call(cmd, arg, dev, dev->channels ? dev->channels[0] : &dev->channel);
    if (rc == k_unhandled) {
        kzmt_print(KZMT_ERR "%s: Unhandled ioctl: 0x%x\n", bus_name_of(dev), cmd);
        return -ENOTTY;
    }
    return rc;
}
