// Command set of the control device "zmc<N>": every command word, and (in
// zmt_ioctl_records.h) every record layout, defined once for the driver's
// dispatcher and the library's client.
//
// Command words use the Linux ioctl encoding: direction in bits 30-31
// (1 write, 2 read, 3 read-write), record size in bits 16-29, type in bits
// 8-15 ('h', except the two reserved 'w' numbers) and the number in bits
// 0-7. Each command's record is checked against the size its word encodes.
// A command answers 0 (a few a non-negative value) or a negative errno;
// ENOTTY for a number the driver does not know.
#ifndef ZAMTREL_ZMT_IOCTL_H
#define ZAMTREL_ZMT_IOCTL_H

#include <zamtrel/zmt_config_ioctl.h>
#include <zamtrel/zmt_info_request.h>
#include <zamtrel/zmt_ioctl_records.h>

#define ZMT_IOC_NONE 0u
#define ZMT_IOC_WRITE 1u
#define ZMT_IOC_READ 2u
#define ZMT_IOC_RW 3u
#define ZMT_IOC_TYPE 0x68u     // 'h'
#define ZMT_IOC_TYPE_W 0x77u   // 'w'

#define ZMT_IOC(dir, type, nr, size) \
    ((u32)(((u32)(dir) << 30) | ((u32)(size) << 16) | ((u32)(type) << 8) | (u32)(nr)))
#define ZMT_IOC_DIR(cmd) (((u32)(cmd) >> 30) & 3u)
#define ZMT_IOC_SIZE(cmd) (((u32)(cmd) >> 16) & 0x3fffu)
#define ZMT_IOC_TYPEOF(cmd) (((u32)(cmd) >> 8) & 0xffu)
#define ZMT_IOC_NR(cmd) ((u32)(cmd) & 0xffu)

// Command words.
#define ZAMTREL_IOCTL_GET_CHANNEL_COUNT 0x80046800u         // R   u32 channel count
#define ZAMTREL_IOCTL_QUERY_GEOMETRY 0xc0f06801u            // RW  zamtrel_ioctl_geometry
#define ZAMTREL_IOCTL_LL_REQUEST 0xcf786802u                // RW  zamtrel_user_ll_request (+ data)
#define ZAMTREL_IOCTL_PLAYBACK_MEL_EVENT 0x43f86804u        // W   zamtrel_ioctl_mel_event
#define ZAMTREL_IOCTL_QUERY_LEB_INFO 0x40706805u            // W*  zamtrel_ioctl_leb_info
#define ZAMTREL_IOCTL_SET_LEB_MAP_HOLD 0x40046806u          // W   u32 hold
#define ZAMTREL_IOCTL_RESET_LEB_MAP 0x00006807u             // -   no record
#define ZAMTREL_IOCTL_DUMP_REGISTERS 0x00006808u            // -   u32 flags at arg
#define ZAMTREL_IOCTL_RESERVED_09 0x00006809u               // -   always ENOTTY
#define ZAMTREL_IOCTL_SET_ECC_MODE 0x4004680au              // W   u32 threshold word
#define ZAMTREL_IOCTL_LL_ACCESS_BEGIN 0x4004680bu           // W   u32 channel
#define ZAMTREL_IOCTL_LL_ACCESS_END 0x4004680cu             // W   u32 channel
#define ZAMTREL_IOCTL_RESET_CHANNEL 0x4004680du             // W   u32 channel
#define ZAMTREL_IOCTL_QUERY_MEL 0xc008680eu                 // RW  zamtrel_ioctl_mel_buffer (+ log)
#define ZAMTREL_IOCTL_WRITE_LEB_MAP 0x0000680fu             // -   no record
#define ZAMTREL_IOCTL_QUERY_PCI_ID 0x80106810u              // R   zamtrel_ioctl_pci_id
#define ZAMTREL_IOCTL_BEACON 0xc0086811u                    // RW  zamtrel_ioctl_beacon
#define ZAMTREL_IOCTL_QUERY_SENSORS 0xc2086812u             // RW  zamtrel_ioctl_sensors
#define ZAMTREL_IOCTL_QUERY_DEVICE_STATE 0xc0286815u        // RW  zamtrel_ioctl_device_state
#define ZAMTREL_IOCTL_GET_BUILD_STRING 0x84006816u          // R   zamtrel_ioctl_build_string
#define ZAMTREL_IOCTL_GET_API_VERSION 0x80086817u           // R   zamtrel_ioctl_api_version
#define ZAMTREL_IOCTL_QUERY_SYSMON 0x80386819u              // R   zamtrel_ioctl_sysmon
#define ZAMTREL_IOCTL_QUERY_DEVICE_INFO 0xc388681bu         // RW  zamtrel_ioctl_device_info
#define ZAMTREL_IOCTL_QUERY_LEB_LAYOUT 0xc050681cu          // RW  zamtrel_ioctl_leb_layout
#define ZAMTREL_IOCTL_QUERY_NAND_ID 0x8010681du             // R   zamtrel_ioctl_nand_id
#define ZAMTREL_IOCTL_QUERY_BAR 0x8010681eu                 // R   zamtrel_ioctl_bar
#define ZAMTREL_IOCTL_IDENTIFY 0xc058681fu                  // RW  zamtrel_ioctl_identify
#define ZAMTREL_IOCTL_QUERY_FIRMWARE_VERSION 0x80186820u    // R   zamtrel_ioctl_firmware_version
#define ZAMTREL_IOCTL_QUERY_FIRMWARE_ARCHIVE 0x80206821u    // R   zamtrel_ioctl_firmware_archive
#define ZAMTREL_IOCTL_QUERY_MID 0x44206826u                 // W*  zamtrel_ioctl_mid
#define ZAMTREL_IOCTL_ERASE_MID 0x44206827u                 // W   zamtrel_ioctl_mid
#define ZAMTREL_IOCTL_QUERY_WRITE_THROTTLING 0x80286828u    // R   zamtrel_ioctl_write_throttling
#define ZAMTREL_IOCTL_QUERY_LEB_MAP_PRESENT 0xc0086829u     // RW  zamtrel_ioctl_leb_map_present
#define ZAMTREL_IOCTL_RELOAD_MID 0x0000682au                // -   no record
#define ZAMTREL_IOCTL_QUERY_STATISTICS 0xc058682bu          // RW  zamtrel_ioctl_statistics
#define ZAMTREL_IOCTL_QUERY_LED_STATE 0xc018682cu           // RW  zamtrel_ioctl_led_state
#define ZAMTREL_IOCTL_PCI_CONFIG_READ 0xc028682du           // RW  zamtrel_ioctl_reg_access
#define ZAMTREL_IOCTL_PCI_CONFIG_WRITE 0xc028682eu          // RW  zamtrel_ioctl_reg_access
#define ZAMTREL_IOCTL_CSR_READ 0xc028682fu                  // RW  zamtrel_ioctl_reg_access
#define ZAMTREL_IOCTL_CSR_WRITE 0xc0286830u                 // RW  zamtrel_ioctl_reg_access
#define ZAMTREL_IOCTL_GET_DRIVER_VERSION 0x84286832u        // R   zamtrel_ioctl_driver_version
#define ZAMTREL_IOCTL_LOCK 0xc0086833u                      // RW  zamtrel_ioctl_lock
#define ZAMTREL_IOCTL_SYSMON_SETPOINT 0xc0196834u           // RW  zamtrel_ioctl_setpoint
// 0x35, 0x36, 0x37, 0x3a: configuration commands, zmt_config_ioctl.h.
#define ZAMTREL_IOCTL_QUERY_HISTORY 0x80386838u             // R   zamtrel_ioctl_history
#define ZAMTREL_IOCTL_SENSOR_COMMAND 0x40046839u            // W   u32 flags
#define ZAMTREL_IOCTL_SET_REDUCED_WRITE 0x4028683eu         // W   zamtrel_ioctl_reduced_write
#define ZAMTREL_IOCTL_QUERY_MID_LOCATORS 0x8080683fu        // R   zamtrel_ioctl_mid_locators
#define ZAMTREL_IOCTL_FORMAT_DEFAULTS 0xc038684au           // RW  zamtrel_ioctl_format_defaults
#define ZAMTREL_IOCTL_FORMAT 0xc038684bu                    // RW  zamtrel_ioctl_format
#define ZAMTREL_IOCTL_QUERY_FORMAT_INFO 0xc030684du         // RW  zamtrel_ioctl_format_info
#define ZAMTREL_IOCTL_RESERVED_60 0x40016860u               // W   no record sent; EINVAL
#define ZAMTREL_IOCTL_QUERY_PCIE_LINK 0x80586861u           // R*  zamtrel_ioctl_pcie_link
#define ZAMTREL_IOCTL_QUERY_PCIE_ERRORS 0x80286862u         // R*  zamtrel_ioctl_pcie_errors
#define ZAMTREL_IOCTL_QUERY_GROOMER 0x80306863u             // R   zamtrel_ioctl_groomer
// 0x66: info-key request (ZAMTREL_IOCTL_KINFO), zmt_info_request.h.
#define ZAMTREL_IOCTL_QUERY_PAD_MASK 0x803c6868u            // R   zamtrel_ioctl_pad_mask
#define ZAMTREL_IOCTL_SET_PAD_MASK 0xc03c6869u              // RW  zamtrel_ioctl_pad_mask
#define ZAMTREL_IOCTL_RESERVED_6A 0x8002686au               // R   u16; answers failure
#define ZAMTREL_IOCTL_RETIRE_LEB 0x4002686bu                // W   u16 LEB
#define ZAMTREL_IOCTL_RETIRE_APPEND_LEB 0x8002686cu         // R   u16 LEB
#define ZAMTREL_IOCTL_GET_APPEND_LEB 0x8002686du            // R   u16 LEB
#define ZAMTREL_IOCTL_QUERY_RESERVE 0x4010686eu             // W*  zamtrel_ioctl_reserve
#define ZAMTREL_IOCTL_RESERVED_70 0xc0106870u               // RW  zamtrel_ioctl_reserved_70; ENOTTY
#define ZAMTREL_IOCTL_COUNT_GOOD_LEBS 0xc0106872u           // RW  zamtrel_ioctl_leb_count
#define ZAMTREL_IOCTL_QUERY_NV_FLAGS 0x80086873u            // R   zamtrel_ioctl_nv_flags
#define ZAMTREL_IOCTL_QUERY_TIMESTAMPS 0x80106874u          // R   zamtrel_ioctl_timestamps
#define ZAMTREL_IOCTL_GEOM_LEB_INFO 0x80106880u             // R*  zamtrel_ioctl_geom_leb_info
#define ZAMTREL_IOCTL_GEOM_PAGE_INFO 0x80206881u            // R*  zamtrel_ioctl_geom_page_info
#define ZAMTREL_IOCTL_GEOM_PACKET_INFO 0x80206882u          // R*  zamtrel_ioctl_geom_packet_info
#define ZAMTREL_IOCTL_GEOM_CONVERT_ADDR 0x80206883u         // R*  zamtrel_ioctl_geom_convert_addr
#define ZAMTREL_IOCTL_QUERY_GOVERNOR 0x80106884u            // R   zamtrel_ioctl_governor
#define ZAMTREL_IOCTL_SET_GOVERNOR 0x40106885u              // W   zamtrel_ioctl_governor_set
#define ZAMTREL_IOCTL_QUERY_WRITE_REGULATION 0x80606886u    // R   zamtrel_ioctl_write_regulation
#define ZAMTREL_IOCTL_QUERY_ERASE_COUNTS 0x80106888u        // R*  zamtrel_ioctl_leb_counters (+ u32 per LEB)
#define ZAMTREL_IOCTL_SET_ERASE_COUNT 0x40106889u           // W   zamtrel_ioctl_set_erase_count
#define ZAMTREL_IOCTL_QUERY_READ_COUNTS 0x8010688du         // R*  zamtrel_ioctl_leb_counters (+ 8 u32 per LEB)
#define ZAMTREL_IOCTL_RESERVED_8E 0x4010688eu               // W   zamtrel_ioctl_reserved_8e; EINVAL
#define ZAMTREL_IOCTL_QUERY_SMP_VERSION 0x80186892u         // R   zamtrel_ioctl_smp_version
#define ZAMTREL_IOCTL_INVALIDATE_LEB_MAP 0x00006893u        // -   no record
#define ZAMTREL_IOCTL_ATTACH 0x40046895u                    // W   u32 attach flags
#define ZAMTREL_IOCTL_DETACH 0x40046896u                    // W   u32 flags (0)
#define ZAMTREL_IOCTL_QUERY_ATTACH_STATE 0x40046897u        // W*  u32
#define ZAMTREL_IOCTL_GET_HISTORY_DATA 0xbe9c6898u          // R   zamtrel_ioctl_history_data
#define ZAMTREL_IOCTL_SET_HISTORY_DATA 0x7e9c6899u          // W   zamtrel_ioctl_history_data
#define ZAMTREL_IOCTL_QUERY_UNACTIVATED_FIRMWARE 0x8010689du  // R zamtrel_ioctl_unactivated_firmware
#define ZAMTREL_IOCTL_PPS_QUERY 0x801868e0u                 // R   zamtrel_ioctl_pps_query
#define ZAMTREL_IOCTL_PPS_FORMAT 0x401068e1u                // W   zamtrel_ioctl_pps_format
#define ZAMTREL_IOCTL_PPS_SET_VALUE 0x401068e2u             // W   zamtrel_ioctl_pps_key (+ value)
#define ZAMTREL_IOCTL_PPS_GET_VALUE 0x801068e3u             // R   zamtrel_ioctl_pps_key (+ value)
#define ZAMTREL_IOCTL_PPS_DELETE_VALUE 0x401068e4u          // W   zamtrel_ioctl_pps_key
#define ZAMTREL_IOCTL_PPS_FIND_FIRST 0xc02868e5u            // RW  zamtrel_ioctl_pps_find
#define ZAMTREL_IOCTL_PPS_FIND_NEXT 0xc02868e6u             // RW  zamtrel_ioctl_pps_find
#define ZAMTREL_IOCTL_PPS_CLIENT_ID 0xc01868e7u             // RW  zamtrel_ioctl_pps_client
#define ZAMTREL_IOCTL_VSU_CREATE 0xc03868e8u                // RW  zamtrel_ioctl_vsu_create
#define ZAMTREL_IOCTL_VSU_DELETE 0x400868e9u                // W   zamtrel_ioctl_vsu_id
#define ZAMTREL_IOCTL_VSU_QUERY 0xc14868eau                 // RW  zamtrel_ioctl_vsu_query
#define ZAMTREL_IOCTL_VSU_ITERATE 0xc01068ebu               // RW  zamtrel_ioctl_vsu_iterate
#define ZAMTREL_IOCTL_VSU_ERASE 0xc00868ecu                 // RW  zamtrel_ioctl_vsu_id
#define ZAMTREL_IOCTL_VSU_QUERY_USAGE 0x801868edu           // R*  zamtrel_ioctl_vsu_usage
#define ZAMTREL_IOCTL_RESERVED_W_FB 0xc02877fbu             // RW  zamtrel_ioctl_reserved_w; ENOTTY
#define ZAMTREL_IOCTL_RESERVED_W_FC 0xc02877fcu             // RW  zamtrel_ioctl_reserved_w; ENOTTY
// Numbers whose records are defined with their commands' handlers (or that
// carry none the driver reads).
#define ZAMTREL_IOCTL_RESERVED_13 0xc0d06813u               // RW  ENOTTY
#define ZAMTREL_IOCTL_QUERY_POWER_DRAW 0x8010683bu          // R   16 bytes
#define ZAMTREL_IOCTL_SET_THROTTLE_REGS 0x4010683cu         // W   16 bytes
#define ZAMTREL_IOCTL_QUERY_THROTTLE_REGS 0x8010683du       // R   16 bytes
#define ZAMTREL_IOCTL_TRIM 0x40186865u                      // W   24 bytes
#define ZAMTREL_IOCTL_BANK_TIMING 0x80306867u               // R*  48 bytes
#define ZAMTREL_IOCTL_QUERY_MAPPED_RANGES 0xc0306875u       // RW  48 bytes (+ 16 per range past the first)
#define ZAMTREL_IOCTL_ATOMIC_WRITE 0xc0206876u              // RW  32 bytes (+ entry vector)
#define ZAMTREL_IOCTL_RESERVED_87 0x00006887u               // -   ENOTTY
#define ZAMTREL_IOCTL_RESERVED_8A 0x8008688au               // R   EINVAL
#define ZAMTREL_IOCTL_LOAD_LEB_MAP 0x4008688bu              // W   8 bytes encoded, 32768 read
#define ZAMTREL_IOCTL_RESERVED_8C 0x4008688cu               // W   EINVAL
#define ZAMTREL_IOCTL_RESERVED_8F 0x4008688fu               // W   ENOTTY
#define ZAMTREL_IOCTL_SET_LEB_WHITENING_SEED 0x40046890u    // W   u32
#define ZAMTREL_IOCTL_QUERY_LEB_WHITENING_SEED 0xc0046891u  // RW  u32
#define ZAMTREL_IOCTL_RESERVED_94 0x80206894u               // R   EINVAL
#define ZAMTREL_IOCTL_QUERY_LEB_MAP_COPY 0x8008689fu        // R*  8 bytes
// "W*" and "R*": encoded one way, copied both ways by the driver.

// A command word agrees with its record: the size it encodes is the
// record's size, its type is 'h' (or 'w') and its direction is one of the
// four.
#define ZMT_IOCTL_CHECK(cmd, dir, type, nr, size) \
    ZMT_LAYOUT((cmd) == ZMT_IOC(dir, type, nr, size), #cmd " encoding")

ZMT_IOCTL_CHECK(ZAMTREL_IOCTL_GET_CHANNEL_COUNT, ZMT_IOC_READ, ZMT_IOC_TYPE, 0x00, sizeof(u32));
ZMT_IOCTL_CHECK(ZAMTREL_IOCTL_QUERY_GEOMETRY, ZMT_IOC_RW, ZMT_IOC_TYPE, 0x01, sizeof(struct zamtrel_ioctl_geometry));
ZMT_IOCTL_CHECK(ZAMTREL_IOCTL_LL_REQUEST, ZMT_IOC_RW, ZMT_IOC_TYPE, 0x02, sizeof(struct zamtrel_user_ll_request));
ZMT_IOCTL_CHECK(ZAMTREL_IOCTL_PLAYBACK_MEL_EVENT, ZMT_IOC_WRITE, ZMT_IOC_TYPE, 0x04, sizeof(struct zamtrel_ioctl_mel_event));
ZMT_IOCTL_CHECK(ZAMTREL_IOCTL_QUERY_LEB_INFO, ZMT_IOC_WRITE, ZMT_IOC_TYPE, 0x05, sizeof(struct zamtrel_ioctl_leb_info));
ZMT_IOCTL_CHECK(ZAMTREL_IOCTL_SET_LEB_MAP_HOLD, ZMT_IOC_WRITE, ZMT_IOC_TYPE, 0x06, sizeof(u32));
ZMT_IOCTL_CHECK(ZAMTREL_IOCTL_RESET_LEB_MAP, ZMT_IOC_NONE, ZMT_IOC_TYPE, 0x07, 0);
ZMT_IOCTL_CHECK(ZAMTREL_IOCTL_DUMP_REGISTERS, ZMT_IOC_NONE, ZMT_IOC_TYPE, 0x08, 0);
ZMT_IOCTL_CHECK(ZAMTREL_IOCTL_RESERVED_09, ZMT_IOC_NONE, ZMT_IOC_TYPE, 0x09, 0);
ZMT_IOCTL_CHECK(ZAMTREL_IOCTL_SET_ECC_MODE, ZMT_IOC_WRITE, ZMT_IOC_TYPE, 0x0a, sizeof(u32));
ZMT_IOCTL_CHECK(ZAMTREL_IOCTL_LL_ACCESS_BEGIN, ZMT_IOC_WRITE, ZMT_IOC_TYPE, 0x0b, sizeof(u32));
ZMT_IOCTL_CHECK(ZAMTREL_IOCTL_LL_ACCESS_END, ZMT_IOC_WRITE, ZMT_IOC_TYPE, 0x0c, sizeof(u32));
ZMT_IOCTL_CHECK(ZAMTREL_IOCTL_RESET_CHANNEL, ZMT_IOC_WRITE, ZMT_IOC_TYPE, 0x0d, sizeof(u32));
ZMT_IOCTL_CHECK(ZAMTREL_IOCTL_QUERY_MEL, ZMT_IOC_RW, ZMT_IOC_TYPE, 0x0e, sizeof(struct zamtrel_ioctl_mel_buffer));
ZMT_IOCTL_CHECK(ZAMTREL_IOCTL_WRITE_LEB_MAP, ZMT_IOC_NONE, ZMT_IOC_TYPE, 0x0f, 0);
ZMT_IOCTL_CHECK(ZAMTREL_IOCTL_QUERY_PCI_ID, ZMT_IOC_READ, ZMT_IOC_TYPE, 0x10, sizeof(struct zamtrel_ioctl_pci_id));
ZMT_IOCTL_CHECK(ZAMTREL_IOCTL_BEACON, ZMT_IOC_RW, ZMT_IOC_TYPE, 0x11, sizeof(struct zamtrel_ioctl_beacon));
ZMT_IOCTL_CHECK(ZAMTREL_IOCTL_QUERY_SENSORS, ZMT_IOC_RW, ZMT_IOC_TYPE, 0x12, sizeof(struct zamtrel_ioctl_sensors));
ZMT_IOCTL_CHECK(ZAMTREL_IOCTL_QUERY_DEVICE_STATE, ZMT_IOC_RW, ZMT_IOC_TYPE, 0x15, sizeof(struct zamtrel_ioctl_device_state));
ZMT_IOCTL_CHECK(ZAMTREL_IOCTL_GET_BUILD_STRING, ZMT_IOC_READ, ZMT_IOC_TYPE, 0x16, sizeof(struct zamtrel_ioctl_build_string));
ZMT_IOCTL_CHECK(ZAMTREL_IOCTL_GET_API_VERSION, ZMT_IOC_READ, ZMT_IOC_TYPE, 0x17, sizeof(struct zamtrel_ioctl_api_version));
ZMT_IOCTL_CHECK(ZAMTREL_IOCTL_QUERY_SYSMON, ZMT_IOC_READ, ZMT_IOC_TYPE, 0x19, sizeof(struct zamtrel_ioctl_sysmon));
ZMT_IOCTL_CHECK(ZAMTREL_IOCTL_QUERY_DEVICE_INFO, ZMT_IOC_RW, ZMT_IOC_TYPE, 0x1b, sizeof(struct zamtrel_ioctl_device_info));
ZMT_IOCTL_CHECK(ZAMTREL_IOCTL_QUERY_LEB_LAYOUT, ZMT_IOC_RW, ZMT_IOC_TYPE, 0x1c, sizeof(struct zamtrel_ioctl_leb_layout));
ZMT_IOCTL_CHECK(ZAMTREL_IOCTL_QUERY_NAND_ID, ZMT_IOC_READ, ZMT_IOC_TYPE, 0x1d, sizeof(struct zamtrel_ioctl_nand_id));
ZMT_IOCTL_CHECK(ZAMTREL_IOCTL_QUERY_BAR, ZMT_IOC_READ, ZMT_IOC_TYPE, 0x1e, sizeof(struct zamtrel_ioctl_bar));
ZMT_IOCTL_CHECK(ZAMTREL_IOCTL_IDENTIFY, ZMT_IOC_RW, ZMT_IOC_TYPE, 0x1f, sizeof(struct zamtrel_ioctl_identify));
ZMT_IOCTL_CHECK(ZAMTREL_IOCTL_QUERY_FIRMWARE_VERSION, ZMT_IOC_READ, ZMT_IOC_TYPE, 0x20, sizeof(struct zamtrel_ioctl_firmware_version));
ZMT_IOCTL_CHECK(ZAMTREL_IOCTL_QUERY_FIRMWARE_ARCHIVE, ZMT_IOC_READ, ZMT_IOC_TYPE, 0x21, sizeof(struct zamtrel_ioctl_firmware_archive));
ZMT_IOCTL_CHECK(ZAMTREL_IOCTL_QUERY_MID, ZMT_IOC_WRITE, ZMT_IOC_TYPE, 0x26, sizeof(struct zamtrel_ioctl_mid));
ZMT_IOCTL_CHECK(ZAMTREL_IOCTL_ERASE_MID, ZMT_IOC_WRITE, ZMT_IOC_TYPE, 0x27, sizeof(struct zamtrel_ioctl_mid));
ZMT_IOCTL_CHECK(ZAMTREL_IOCTL_QUERY_WRITE_THROTTLING, ZMT_IOC_READ, ZMT_IOC_TYPE, 0x28, sizeof(struct zamtrel_ioctl_write_throttling));
ZMT_IOCTL_CHECK(ZAMTREL_IOCTL_QUERY_LEB_MAP_PRESENT, ZMT_IOC_RW, ZMT_IOC_TYPE, 0x29, sizeof(struct zamtrel_ioctl_leb_map_present));
ZMT_IOCTL_CHECK(ZAMTREL_IOCTL_RELOAD_MID, ZMT_IOC_NONE, ZMT_IOC_TYPE, 0x2a, 0);
ZMT_IOCTL_CHECK(ZAMTREL_IOCTL_QUERY_STATISTICS, ZMT_IOC_RW, ZMT_IOC_TYPE, 0x2b, sizeof(struct zamtrel_ioctl_statistics));
ZMT_IOCTL_CHECK(ZAMTREL_IOCTL_QUERY_LED_STATE, ZMT_IOC_RW, ZMT_IOC_TYPE, 0x2c, sizeof(struct zamtrel_ioctl_led_state));
ZMT_IOCTL_CHECK(ZAMTREL_IOCTL_PCI_CONFIG_READ, ZMT_IOC_RW, ZMT_IOC_TYPE, 0x2d, sizeof(struct zamtrel_ioctl_reg_access));
ZMT_IOCTL_CHECK(ZAMTREL_IOCTL_PCI_CONFIG_WRITE, ZMT_IOC_RW, ZMT_IOC_TYPE, 0x2e, sizeof(struct zamtrel_ioctl_reg_access));
ZMT_IOCTL_CHECK(ZAMTREL_IOCTL_CSR_READ, ZMT_IOC_RW, ZMT_IOC_TYPE, 0x2f, sizeof(struct zamtrel_ioctl_reg_access));
ZMT_IOCTL_CHECK(ZAMTREL_IOCTL_CSR_WRITE, ZMT_IOC_RW, ZMT_IOC_TYPE, 0x30, sizeof(struct zamtrel_ioctl_reg_access));
ZMT_IOCTL_CHECK(ZAMTREL_IOCTL_GET_DRIVER_VERSION, ZMT_IOC_READ, ZMT_IOC_TYPE, 0x32, sizeof(struct zamtrel_ioctl_driver_version));
ZMT_IOCTL_CHECK(ZAMTREL_IOCTL_LOCK, ZMT_IOC_RW, ZMT_IOC_TYPE, 0x33, sizeof(struct zamtrel_ioctl_lock));
ZMT_IOCTL_CHECK(ZAMTREL_IOCTL_SYSMON_SETPOINT, ZMT_IOC_RW, ZMT_IOC_TYPE, 0x34, sizeof(struct zamtrel_ioctl_setpoint));
ZMT_IOCTL_CHECK(ZAMTREL_IOCTL_QUERY_HISTORY, ZMT_IOC_READ, ZMT_IOC_TYPE, 0x38, sizeof(struct zamtrel_ioctl_history));
ZMT_IOCTL_CHECK(ZAMTREL_IOCTL_SENSOR_COMMAND, ZMT_IOC_WRITE, ZMT_IOC_TYPE, 0x39, sizeof(u32));
ZMT_IOCTL_CHECK(ZAMTREL_IOCTL_SET_REDUCED_WRITE, ZMT_IOC_WRITE, ZMT_IOC_TYPE, 0x3e, sizeof(struct zamtrel_ioctl_reduced_write));
ZMT_IOCTL_CHECK(ZAMTREL_IOCTL_QUERY_MID_LOCATORS, ZMT_IOC_READ, ZMT_IOC_TYPE, 0x3f, sizeof(struct zamtrel_ioctl_mid_locators));
ZMT_IOCTL_CHECK(ZAMTREL_IOCTL_FORMAT_DEFAULTS, ZMT_IOC_RW, ZMT_IOC_TYPE, 0x4a, sizeof(struct zamtrel_ioctl_format_defaults));
ZMT_IOCTL_CHECK(ZAMTREL_IOCTL_FORMAT, ZMT_IOC_RW, ZMT_IOC_TYPE, 0x4b, sizeof(struct zamtrel_ioctl_format));
ZMT_IOCTL_CHECK(ZAMTREL_IOCTL_QUERY_FORMAT_INFO, ZMT_IOC_RW, ZMT_IOC_TYPE, 0x4d, sizeof(struct zamtrel_ioctl_format_info));
ZMT_IOCTL_CHECK(ZAMTREL_IOCTL_RESERVED_60, ZMT_IOC_WRITE, ZMT_IOC_TYPE, 0x60, sizeof(u8));
ZMT_IOCTL_CHECK(ZAMTREL_IOCTL_QUERY_PCIE_LINK, ZMT_IOC_READ, ZMT_IOC_TYPE, 0x61, sizeof(struct zamtrel_ioctl_pcie_link));
ZMT_IOCTL_CHECK(ZAMTREL_IOCTL_QUERY_PCIE_ERRORS, ZMT_IOC_READ, ZMT_IOC_TYPE, 0x62, sizeof(struct zamtrel_ioctl_pcie_errors));
ZMT_IOCTL_CHECK(ZAMTREL_IOCTL_QUERY_GROOMER, ZMT_IOC_READ, ZMT_IOC_TYPE, 0x63, sizeof(struct zamtrel_ioctl_groomer));
ZMT_IOCTL_CHECK(ZAMTREL_IOCTL_QUERY_PAD_MASK, ZMT_IOC_READ, ZMT_IOC_TYPE, 0x68, sizeof(struct zamtrel_ioctl_pad_mask));
ZMT_IOCTL_CHECK(ZAMTREL_IOCTL_SET_PAD_MASK, ZMT_IOC_RW, ZMT_IOC_TYPE, 0x69, sizeof(struct zamtrel_ioctl_pad_mask));
ZMT_IOCTL_CHECK(ZAMTREL_IOCTL_RESERVED_6A, ZMT_IOC_READ, ZMT_IOC_TYPE, 0x6a, sizeof(u16));
ZMT_IOCTL_CHECK(ZAMTREL_IOCTL_RETIRE_LEB, ZMT_IOC_WRITE, ZMT_IOC_TYPE, 0x6b, sizeof(u16));
ZMT_IOCTL_CHECK(ZAMTREL_IOCTL_RETIRE_APPEND_LEB, ZMT_IOC_READ, ZMT_IOC_TYPE, 0x6c, sizeof(u16));
ZMT_IOCTL_CHECK(ZAMTREL_IOCTL_GET_APPEND_LEB, ZMT_IOC_READ, ZMT_IOC_TYPE, 0x6d, sizeof(u16));
ZMT_IOCTL_CHECK(ZAMTREL_IOCTL_QUERY_RESERVE, ZMT_IOC_WRITE, ZMT_IOC_TYPE, 0x6e, sizeof(struct zamtrel_ioctl_reserve));
ZMT_IOCTL_CHECK(ZAMTREL_IOCTL_RESERVED_70, ZMT_IOC_RW, ZMT_IOC_TYPE, 0x70, sizeof(struct zamtrel_ioctl_reserved_70));
ZMT_IOCTL_CHECK(ZAMTREL_IOCTL_COUNT_GOOD_LEBS, ZMT_IOC_RW, ZMT_IOC_TYPE, 0x72, sizeof(struct zamtrel_ioctl_leb_count));
ZMT_IOCTL_CHECK(ZAMTREL_IOCTL_QUERY_NV_FLAGS, ZMT_IOC_READ, ZMT_IOC_TYPE, 0x73, sizeof(struct zamtrel_ioctl_nv_flags));
ZMT_IOCTL_CHECK(ZAMTREL_IOCTL_QUERY_TIMESTAMPS, ZMT_IOC_READ, ZMT_IOC_TYPE, 0x74, sizeof(struct zamtrel_ioctl_timestamps));
ZMT_IOCTL_CHECK(ZAMTREL_IOCTL_GEOM_LEB_INFO, ZMT_IOC_READ, ZMT_IOC_TYPE, 0x80, sizeof(struct zamtrel_ioctl_geom_leb_info));
ZMT_IOCTL_CHECK(ZAMTREL_IOCTL_GEOM_PAGE_INFO, ZMT_IOC_READ, ZMT_IOC_TYPE, 0x81, sizeof(struct zamtrel_ioctl_geom_page_info));
ZMT_IOCTL_CHECK(ZAMTREL_IOCTL_GEOM_PACKET_INFO, ZMT_IOC_READ, ZMT_IOC_TYPE, 0x82, sizeof(struct zamtrel_ioctl_geom_packet_info));
ZMT_IOCTL_CHECK(ZAMTREL_IOCTL_GEOM_CONVERT_ADDR, ZMT_IOC_READ, ZMT_IOC_TYPE, 0x83, sizeof(struct zamtrel_ioctl_geom_convert_addr));
ZMT_IOCTL_CHECK(ZAMTREL_IOCTL_QUERY_GOVERNOR, ZMT_IOC_READ, ZMT_IOC_TYPE, 0x84, sizeof(struct zamtrel_ioctl_governor));
ZMT_IOCTL_CHECK(ZAMTREL_IOCTL_SET_GOVERNOR, ZMT_IOC_WRITE, ZMT_IOC_TYPE, 0x85, sizeof(struct zamtrel_ioctl_governor_set));
ZMT_IOCTL_CHECK(ZAMTREL_IOCTL_QUERY_WRITE_REGULATION, ZMT_IOC_READ, ZMT_IOC_TYPE, 0x86, sizeof(struct zamtrel_ioctl_write_regulation));
ZMT_IOCTL_CHECK(ZAMTREL_IOCTL_QUERY_ERASE_COUNTS, ZMT_IOC_READ, ZMT_IOC_TYPE, 0x88, sizeof(struct zamtrel_ioctl_leb_counters));
ZMT_IOCTL_CHECK(ZAMTREL_IOCTL_SET_ERASE_COUNT, ZMT_IOC_WRITE, ZMT_IOC_TYPE, 0x89, sizeof(struct zamtrel_ioctl_set_erase_count));
ZMT_IOCTL_CHECK(ZAMTREL_IOCTL_QUERY_READ_COUNTS, ZMT_IOC_READ, ZMT_IOC_TYPE, 0x8d, sizeof(struct zamtrel_ioctl_leb_counters));
ZMT_IOCTL_CHECK(ZAMTREL_IOCTL_RESERVED_8E, ZMT_IOC_WRITE, ZMT_IOC_TYPE, 0x8e, sizeof(struct zamtrel_ioctl_reserved_8e));
ZMT_IOCTL_CHECK(ZAMTREL_IOCTL_QUERY_SMP_VERSION, ZMT_IOC_READ, ZMT_IOC_TYPE, 0x92, sizeof(struct zamtrel_ioctl_smp_version));
ZMT_IOCTL_CHECK(ZAMTREL_IOCTL_INVALIDATE_LEB_MAP, ZMT_IOC_NONE, ZMT_IOC_TYPE, 0x93, 0);
ZMT_IOCTL_CHECK(ZAMTREL_IOCTL_ATTACH, ZMT_IOC_WRITE, ZMT_IOC_TYPE, 0x95, sizeof(u32));
ZMT_IOCTL_CHECK(ZAMTREL_IOCTL_DETACH, ZMT_IOC_WRITE, ZMT_IOC_TYPE, 0x96, sizeof(u32));
ZMT_IOCTL_CHECK(ZAMTREL_IOCTL_QUERY_ATTACH_STATE, ZMT_IOC_WRITE, ZMT_IOC_TYPE, 0x97, sizeof(u32));
ZMT_IOCTL_CHECK(ZAMTREL_IOCTL_GET_HISTORY_DATA, ZMT_IOC_READ, ZMT_IOC_TYPE, 0x98, sizeof(struct zamtrel_ioctl_history_data));
ZMT_IOCTL_CHECK(ZAMTREL_IOCTL_SET_HISTORY_DATA, ZMT_IOC_WRITE, ZMT_IOC_TYPE, 0x99, sizeof(struct zamtrel_ioctl_history_data));
ZMT_IOCTL_CHECK(ZAMTREL_IOCTL_QUERY_UNACTIVATED_FIRMWARE, ZMT_IOC_READ, ZMT_IOC_TYPE, 0x9d, sizeof(struct zamtrel_ioctl_unactivated_firmware));
ZMT_IOCTL_CHECK(ZAMTREL_IOCTL_PPS_QUERY, ZMT_IOC_READ, ZMT_IOC_TYPE, 0xe0, sizeof(struct zamtrel_ioctl_pps_query));
ZMT_IOCTL_CHECK(ZAMTREL_IOCTL_PPS_FORMAT, ZMT_IOC_WRITE, ZMT_IOC_TYPE, 0xe1, sizeof(struct zamtrel_ioctl_pps_format));
ZMT_IOCTL_CHECK(ZAMTREL_IOCTL_PPS_SET_VALUE, ZMT_IOC_WRITE, ZMT_IOC_TYPE, 0xe2, sizeof(struct zamtrel_ioctl_pps_key));
ZMT_IOCTL_CHECK(ZAMTREL_IOCTL_PPS_GET_VALUE, ZMT_IOC_READ, ZMT_IOC_TYPE, 0xe3, sizeof(struct zamtrel_ioctl_pps_key));
ZMT_IOCTL_CHECK(ZAMTREL_IOCTL_PPS_DELETE_VALUE, ZMT_IOC_WRITE, ZMT_IOC_TYPE, 0xe4, sizeof(struct zamtrel_ioctl_pps_key));
ZMT_IOCTL_CHECK(ZAMTREL_IOCTL_PPS_FIND_FIRST, ZMT_IOC_RW, ZMT_IOC_TYPE, 0xe5, sizeof(struct zamtrel_ioctl_pps_find));
ZMT_IOCTL_CHECK(ZAMTREL_IOCTL_PPS_FIND_NEXT, ZMT_IOC_RW, ZMT_IOC_TYPE, 0xe6, sizeof(struct zamtrel_ioctl_pps_find));
ZMT_IOCTL_CHECK(ZAMTREL_IOCTL_PPS_CLIENT_ID, ZMT_IOC_RW, ZMT_IOC_TYPE, 0xe7, sizeof(struct zamtrel_ioctl_pps_client));
ZMT_IOCTL_CHECK(ZAMTREL_IOCTL_VSU_CREATE, ZMT_IOC_RW, ZMT_IOC_TYPE, 0xe8, sizeof(struct zamtrel_ioctl_vsu_create));
ZMT_IOCTL_CHECK(ZAMTREL_IOCTL_VSU_DELETE, ZMT_IOC_WRITE, ZMT_IOC_TYPE, 0xe9, sizeof(struct zamtrel_ioctl_vsu_id));
ZMT_IOCTL_CHECK(ZAMTREL_IOCTL_VSU_QUERY, ZMT_IOC_RW, ZMT_IOC_TYPE, 0xea, sizeof(struct zamtrel_ioctl_vsu_query));
ZMT_IOCTL_CHECK(ZAMTREL_IOCTL_VSU_ITERATE, ZMT_IOC_RW, ZMT_IOC_TYPE, 0xeb, sizeof(struct zamtrel_ioctl_vsu_iterate));
ZMT_IOCTL_CHECK(ZAMTREL_IOCTL_VSU_ERASE, ZMT_IOC_RW, ZMT_IOC_TYPE, 0xec, sizeof(struct zamtrel_ioctl_vsu_id));
ZMT_IOCTL_CHECK(ZAMTREL_IOCTL_VSU_QUERY_USAGE, ZMT_IOC_READ, ZMT_IOC_TYPE, 0xed, sizeof(struct zamtrel_ioctl_vsu_usage));
ZMT_IOCTL_CHECK(ZAMTREL_IOCTL_RESERVED_W_FB, ZMT_IOC_RW, ZMT_IOC_TYPE_W, 0xfb, sizeof(struct zamtrel_ioctl_reserved_w));
ZMT_IOCTL_CHECK(ZAMTREL_IOCTL_RESERVED_W_FC, ZMT_IOC_RW, ZMT_IOC_TYPE_W, 0xfc, sizeof(struct zamtrel_ioctl_reserved_w));
ZMT_IOCTL_CHECK(ZAMTREL_IOCTL_CONFIG_ENUM_SIZE, ZMT_IOC_READ, ZMT_IOC_TYPE, 0x35, sizeof(zamtrel_ioctl_config_enum));
ZMT_IOCTL_CHECK(ZAMTREL_IOCTL_CONFIG_GET, ZMT_IOC_RW, ZMT_IOC_TYPE, 0x36, sizeof(zamtrel_ioctl_config_get));
ZMT_IOCTL_CHECK(ZAMTREL_IOCTL_CONFIG_SET, ZMT_IOC_WRITE, ZMT_IOC_TYPE, 0x37, sizeof(zamtrel_ioctl_config_set));
ZMT_IOCTL_CHECK(ZAMTREL_IOCTL_CONFIG_ENUMERATE, ZMT_IOC_WRITE, ZMT_IOC_TYPE, 0x3a, sizeof(zamtrel_ioctl_config_enum));
ZMT_IOCTL_CHECK(ZAMTREL_IOCTL_KINFO, ZMT_IOC_RW, ZMT_IOC_TYPE, 0x66, sizeof(struct zamtrel_ioctl_kinfo));

#undef ZMT_IOCTL_CHECK

#endif
