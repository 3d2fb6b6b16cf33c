// Record layouts of the control-device commands (command words in
// zmt_ioctl.h). Little-endian, fixed-width fields at fixed byte offsets: the
// 64-bit driver and the 32-bit management programs share every layout, and
// each record's size and key offsets are checked below at compile time.
// Fields named reserved* are zero on input and carry nothing.
#ifndef ZAMTREL_ZMT_IOCTL_RECORDS_H
#define ZAMTREL_ZMT_IOCTL_RECORDS_H

#include <stddef.h>
#include <zamtrel/zmt_layout.h>
#include <zamtrel/zmt_mel.h>
#include <zamtrel/zmt_types.h>

// Kinds answered by IDENTIFY.
#define ZMT_IDENTIFY_CONTROL_DEVICE 2u
#define ZMT_IDENTIFY_BLOCK_NODE 3u

// Accepted ioctl API version: major exactly 61, minor 3 or later.
#define ZMT_IOCTL_API_MAJOR 61u
#define ZMT_IOCTL_API_MINOR_MIN 3u

#define ZMT_UUID_LEN 16
#define ZMT_GEOMETRY_BLOCK_LEN 208
#define ZMT_INFO_AREA_LEN 1024
#define ZMT_MEL_PAD_VALUES ZMT_MEL_CHIPS  // one value per chip number
#define ZMT_HISTORY_DATA_LEN 16028

// --- geometry (0x01) ------------------------------------------------------

// The per-channel geometry block; offsets below are within the block, which
// starts at byte 8 of zamtrel_ioctl_geometry.
struct zmt_channel_geometry {
    u32 leb_count;               // 0: low 16 bits
    u32 planes;                  // 4
    u32 reserved08[2];
    u32 banks;                   // 16
    u32 data_pads;               // 20
    u32 parity_pads;             // 24
    u32 total_pads;              // 28
    u32 reserved32[5];
    u32 pages_per_eb;            // 52
    u32 eb_bytes;                // 56
    u32 reserved60;
    u32 raw_eb_bytes;            // 64
    u32 reserved68[3];
    u32 phys_page_bytes;         // 80
    u32 oob_bytes;               // 84
    u32 page_bytes;              // 88: also the size of a page buffer
    u32 raw_page_bytes;          // 92
    u32 reserved96[2];
    u32 packet_overhead_bytes;   // 104: per-packet overhead; the sector-size multiplier
    u32 reserved108[3];
    u32 default_sector_size;     // 120
    u32 reserved124[4];
    u32 ecc_correctable_bits;    // 140: software
    u32 ecc_hw_correctable_bits; // 144
    u32 reserved148;
    u32 ecc_chunk_data_bytes;    // 152
    u32 ecc_chunk_bytes;         // 156
    u32 reserved160;
    u32 ecc_expected_bits;       // 164
    u32 write_reduced_threshold; // 168: hundredths of a per cent
    u32 reserve_warning_threshold;  // 172
    u32 read_only_threshold;     // 176
    u32 manufacturer_reserve;    // 180
    u32 reserved184[6];
};
ZMT_SIZE(zmt_channel_geometry, ZMT_GEOMETRY_BLOCK_LEN);
ZMT_OFFSET(zmt_channel_geometry, banks, 16);
ZMT_OFFSET(zmt_channel_geometry, pages_per_eb, 52);
ZMT_OFFSET(zmt_channel_geometry, page_bytes, 88);
ZMT_OFFSET(zmt_channel_geometry, packet_overhead_bytes, 104);
ZMT_OFFSET(zmt_channel_geometry, default_sector_size, 120);
ZMT_OFFSET(zmt_channel_geometry, ecc_correctable_bits, 140);
ZMT_OFFSET(zmt_channel_geometry, manufacturer_reserve, 180);

struct zamtrel_ioctl_geometry {
    u32 channel;                 // in
    u32 reserved4;
    struct zmt_channel_geometry geometry;  // out, from byte 8
    u8 reserved216[24];
};
ZMT_SIZE(zamtrel_ioctl_geometry, 240);
ZMT_OFFSET(zamtrel_ioctl_geometry, geometry, 8);

// --- low-level media request (0x02) ---------------------------------------

// The data buffer, when there is one, follows the record in the same block.
struct zamtrel_user_ll_request {
    u32 completion[15];          // out: completion words
    u32 channel;                 // 60
    u32 type;                    // 64: 0 erase, 1 append, 2 read, 4 barrier, 6 page program
    u32 mode;                    // 68
    u32 op;                      // 72: 1..6
    u32 mask1;                   // 76
    u32 mask2;                   // 80
    u32 page;                    // 84: page word
    u16 leb;                     // 88
    u16 addr_high;               // 90
    u32 flags;                   // 92
    u32 length;                  // 96: data bytes after the record
    u32 param;                   // 100
    u32 count;                   // 104
    u32 span;                    // 108
    u8 reserved112[3848];
};
ZMT_SIZE(zamtrel_user_ll_request, 3960);
ZMT_OFFSET(zamtrel_user_ll_request, channel, 60);
ZMT_OFFSET(zamtrel_user_ll_request, leb, 88);
ZMT_OFFSET(zamtrel_user_ll_request, span, 108);

// --- media event log (0x04, 0x0e): records in zmt_mel.h -------------------

// --- LEB information (0x05, 0x1c, 0x72, 0x88, 0x89, 0x8d) -----------------

struct zamtrel_ioctl_leb_info {
    u32 channel;                 // in
    u16 leb;                     // 4: in
    u16 reserved6;
    u32 state;                   // 8: state byte in the low 8 bits
    u32 lwl_retired;             // 12: non-zero = retired by wear levelling
    u32 pad_mask[16];            // 16: word 2 x bank + plane, bit n = pad n
    u8 extra[32];                // 80
};
ZMT_SIZE(zamtrel_ioctl_leb_info, 112);
ZMT_OFFSET(zamtrel_ioctl_leb_info, state, 8);
ZMT_OFFSET(zamtrel_ioctl_leb_info, pad_mask, 16);
ZMT_OFFSET(zamtrel_ioctl_leb_info, extra, 80);

struct zamtrel_ioctl_leb_layout {
    u64 capacity;                // 0: bytes
    char client_name[32];        // 8: the attached device's or the format's name
    u32 leb_count;               // 40
    u32 first_data_leb;          // 44
    u32 data_leb_count;          // 48: the last LEB of the log's range when attached
    u32 first_meta_leb;          // 52
    u32 meta_leb_count;          // 56
    u32 usable_lebs;             // 60
    u32 pooled_lebs;             // 64
    u32 used_lebs;               // 68
    u32 reserved72;
    u32 free_lebs;               // 76
};
ZMT_SIZE(zamtrel_ioctl_leb_layout, 80);
ZMT_OFFSET(zamtrel_ioctl_leb_layout, leb_count, 40);
ZMT_OFFSET(zamtrel_ioctl_leb_layout, first_data_leb, 44);
ZMT_OFFSET(zamtrel_ioctl_leb_layout, free_lebs, 76);
ZMT_OFFSET(zamtrel_ioctl_leb_layout, meta_leb_count, 56);

struct zamtrel_ioctl_leb_count {
    u32 channel;                 // in
    u16 first_leb;               // 4: in
    u16 reserved6;
    u32 count;                   // 8: in
    u32 good;                    // 12: out
};
ZMT_SIZE(zamtrel_ioctl_leb_count, 16);
ZMT_OFFSET(zamtrel_ioctl_leb_count, good, 12);

// Header of QUERY_ERASE_COUNTS (one u32 per LEB follows) and
// QUERY_READ_COUNTS (eight u32 per LEB follow); the caller's buffer holds
// the header and room for `wanted` LEBs.
struct zamtrel_ioctl_leb_counters {
    u32 channel;
    u32 wanted;
    u32 reserved8[2];
};
ZMT_SIZE(zamtrel_ioctl_leb_counters, 16);

struct zamtrel_ioctl_set_erase_count {
    u32 channel;
    u16 first_leb;
    u16 last_leb;                // 0xFFFF = last
    u32 erase_count;             // 8
    u32 reserved12;
};
ZMT_SIZE(zamtrel_ioctl_set_erase_count, 16);
ZMT_OFFSET(zamtrel_ioctl_set_erase_count, erase_count, 8);

struct zamtrel_ioctl_pad_mask {
    u32 bits[15];                // 480 pads
};
ZMT_SIZE(zamtrel_ioctl_pad_mask, 60);

// --- card and PCI identity (0x10, 0x1b, 0x1d, 0x1e, 0x1f, 0x3f, 0x92) -----

struct zamtrel_ioctl_pci_id {
    u8 bus;
    u8 device;
    u8 function;
    u8 slot;                     // 0 = not known
    u16 vendor;                  // 4
    u16 reserved6;
    u16 device_id;               // 8
    u16 reserved10;
    u16 subsystem_vendor;        // 12
    u16 subsystem_device;        // 14
};
ZMT_SIZE(zamtrel_ioctl_pci_id, 16);
ZMT_OFFSET(zamtrel_ioctl_pci_id, device_id, 8);
ZMT_OFFSET(zamtrel_ioctl_pci_id, subsystem_vendor, 12);

// The cached board information (the 160 bytes at 568 of the device info).
struct zmt_board_cache {
    u32 board_kind;              // 568
    s32 port;                    // 572: the device's port within its adapter
    u8 reserved8[8];
    u8 power_valid;              // 584
    u8 ext_power_override;       // 585
    u8 ext_power_connected;      // 586
    u8 power_monitor_on;         // 587
    u32 power_limit_mw;          // 588
    u8 power_monitor_present;    // 592
    u8 reserved25[135];
};

struct zamtrel_ioctl_device_info {
    u32 word0;                   // in: 0
    char card_name[33];          // 4
    char text37[129];            // 37
    char serial[129];            // 166
    u8 hardware_generation;      // 295
    char bus_name[256];          // 296: the device label
    u8 uuid[ZMT_UUID_LEN];       // 552
    struct zmt_board_cache board;         // 568
    u8 board_area2[160];         // 728
    u8 plp_available;            // 888
    u8 plp_enabled;              // 889
    u8 reserved890[6];
    u8 master_channel;           // 896: 1 = the card's master channel (capabilities)
    u8 vc_number;                // 897
    u8 vc_active_count;          // 898
    u8 reserved899[5];
};
ZMT_SIZE(zmt_board_cache, 160);
ZMT_SIZE(zamtrel_ioctl_device_info, 904);
ZMT_OFFSET(zamtrel_ioctl_device_info, card_name, 4);
ZMT_OFFSET(zamtrel_ioctl_device_info, serial, 166);
ZMT_OFFSET(zamtrel_ioctl_device_info, hardware_generation, 295);
ZMT_OFFSET(zamtrel_ioctl_device_info, bus_name, 296);
ZMT_OFFSET(zamtrel_ioctl_device_info, uuid, 552);
ZMT_OFFSET(zamtrel_ioctl_device_info, board, 568);
ZMT_OFFSET(zamtrel_ioctl_device_info, board.power_valid, 584);
ZMT_OFFSET(zamtrel_ioctl_device_info, board.power_limit_mw, 588);
ZMT_OFFSET(zamtrel_ioctl_device_info, board.power_monitor_present, 592);
ZMT_OFFSET(zamtrel_ioctl_device_info, board_area2, 728);
ZMT_OFFSET(zamtrel_ioctl_device_info, plp_available, 888);
ZMT_OFFSET(zamtrel_ioctl_device_info, master_channel, 896);
ZMT_OFFSET(zamtrel_ioctl_device_info, vc_active_count, 898);

struct zamtrel_ioctl_nand_id {
    u32 manufacturer;            // JEDEC code
    u8 device_id;                // 4
    u8 id[8];                    // 5: the identification bytes read at NAND set-up
    u8 reserved13[3];
};
ZMT_SIZE(zamtrel_ioctl_nand_id, 16);
ZMT_OFFSET(zamtrel_ioctl_nand_id, id, 5);

struct zamtrel_ioctl_bar {
    u64 start;                   // 0 in either field = none
    u64 length;
};
ZMT_SIZE(zamtrel_ioctl_bar, 16);

struct zamtrel_ioctl_identify {
    u32 reserved0;
    u32 kind;                    // 4: ZMT_IDENTIFY_*
    char client_name[33];        // 8
    char card_name[33];          // 41
    u8 reserved74[6];
    u32 api_major;               // 80
    u32 api_minor;               // 84
};
ZMT_SIZE(zamtrel_ioctl_identify, 88);
ZMT_OFFSET(zamtrel_ioctl_identify, kind, 4);
ZMT_OFFSET(zamtrel_ioctl_identify, card_name, 41);
ZMT_OFFSET(zamtrel_ioctl_identify, api_major, 80);

// Board-information EEPROM locator.
struct zmt_mid_locator {
    u32 eeprom_address;          // 0
    u8 reserved4[5];
    u8 address_byte;             // 9
    u8 reserved10[2];
    u32 path_flag;               // 12
};
ZMT_SIZE(zmt_mid_locator, 16);
ZMT_OFFSET(zmt_mid_locator, address_byte, 9);
ZMT_OFFSET(zmt_mid_locator, path_flag, 12);

struct zamtrel_ioctl_mid_locators {
    struct zmt_mid_locator locator[8];
};
ZMT_SIZE(zamtrel_ioctl_mid_locators, 128);

// The in-memory information image (1,032 bytes): used length (kept by the
// builder only), then the EEPROM contents.
struct zmt_info_area {
    u16 used;
    u8 reserved2[6];
    u8 area[ZMT_INFO_AREA_LEN];  // erased value 0xFF
};
ZMT_SIZE(zmt_info_area, 1032);
ZMT_OFFSET(zmt_info_area, area, 8);

#define ZMT_MID_OP_READ 0u
#define ZMT_MID_OP_REWRITE_SINGLE 1u
#define ZMT_MID_OP_REWRITE_MULTI 2u

struct zamtrel_ioctl_mid {
    struct zmt_mid_locator locator;  // 0
    u32 reserved16;              // 16: 0
    u8 op;                       // 20: ZMT_MID_OP_*
    u8 reserved21;
    u16 arg;                     // 22: virtual-controller setting of a rewrite
    struct zmt_info_area image;  // 24: out for a read
};
ZMT_SIZE(zamtrel_ioctl_mid, 1056);
ZMT_OFFSET(zamtrel_ioctl_mid, op, 20);
ZMT_OFFSET(zamtrel_ioctl_mid, arg, 22);
ZMT_OFFSET(zamtrel_ioctl_mid, image, 24);

struct zamtrel_ioctl_smp_version {
    u8 valid[2];                 // per board controller
    struct {
        u8 app[4];               // nano, micro, minor, major
        u8 boot[4];              // nano, micro, minor, major
    } controller[2];             // 2 and 10
    u8 reserved18[6];
};
ZMT_SIZE(zamtrel_ioctl_smp_version, 24);
ZMT_OFFSET(zamtrel_ioctl_smp_version, controller[1].app, 10);
ZMT_OFFSET(zamtrel_ioctl_smp_version, controller[1].boot, 14);

// --- driver and firmware versions (0x16, 0x17, 0x20, 0x21, 0x32, 0x9d) ----

// Version words pack major in bits 20-29, minor in 10-19, micro in 0-9.
#define ZMT_VERSION_MAJOR(w) (((w) >> 20) & 0x3ffu)
#define ZMT_VERSION_MINOR(w) (((w) >> 10) & 0x3ffu)
#define ZMT_VERSION_MICRO(w) ((w) & 0x3ffu)
#define ZMT_VERSION_UNREADABLE 0xCAFECAFEu

struct zamtrel_ioctl_build_string {
    char text[1024];             // NUL-terminated
};
ZMT_SIZE(zamtrel_ioctl_build_string, 1024);

struct zamtrel_ioctl_api_version {
    u32 major;
    u32 minor;
};
ZMT_SIZE(zamtrel_ioctl_api_version, 8);

struct zamtrel_ioctl_firmware_version {
    u32 running;                 // version word
    u32 running_revision;        // 4
    u32 lowest_supported;        // 8
    u32 highest_supported;       // 12
    u32 lowest_revision;         // 16
    u32 reserved20;
};
ZMT_SIZE(zamtrel_ioctl_firmware_version, 24);

struct zamtrel_ioctl_firmware_archive {
    u32 major, minor, micro, fourth;
    u32 day, month, year, revision;
};
ZMT_SIZE(zamtrel_ioctl_firmware_archive, 32);

#define ZMT_DRIVER_MODE_NORMAL 1u
#define ZMT_DRIVER_MODE_MINIMAL 2u

struct zamtrel_ioctl_driver_version {
    u32 mode;                    // 0: ZMT_DRIVER_MODE_*
    u32 api_major;               // 4
    u32 api_minor;               // 8
    u32 reserved[2];             // 12, 16
    u32 major;                   // 20
    u32 minor;                   // 24
    u32 micro;                   // 28
    u32 build;                   // 32
    u8 leb_map_present;          // 36
    u8 upgrade_in_progress;      // 37
    u8 reserved38[2];
    char build_string[1024];     // 40
};
ZMT_SIZE(zamtrel_ioctl_driver_version, 1064);
ZMT_OFFSET(zamtrel_ioctl_driver_version, major, 20);
ZMT_OFFSET(zamtrel_ioctl_driver_version, leb_map_present, 36);
ZMT_OFFSET(zamtrel_ioctl_driver_version, build_string, 40);

struct zamtrel_ioctl_unactivated_firmware {
    u32 fpga_version;
    u32 smp0_version;
    u32 smp1_version;
    u32 fpga_revision;
};
ZMT_SIZE(zamtrel_ioctl_unactivated_firmware, 16);

// --- device state, statistics, monitoring ---------------------------------

struct zamtrel_ioctl_device_state {
    u32 channel;                 // in
    u32 client_state;            // 4
    s32 progress;                // 8: per cent, -1 = none
    u32 reserved12[2];
    s32 format_result;           // 20: 0 or a negative errno
    u32 client_kind;             // 24: 0 none, 1 block device, 2 format
    u32 minimal_reasons;         // 28
    u8 minimal;                  // 32
    u8 reserved33[7];
};
ZMT_SIZE(zamtrel_ioctl_device_state, 40);
ZMT_OFFSET(zamtrel_ioctl_device_state, format_result, 20);
ZMT_OFFSET(zamtrel_ioctl_device_state, minimal, 32);

struct zamtrel_ioctl_sysmon {
    u16 temp;                    // 0: raw system-monitor codes
    u16 temp_peak;               // 2
    u16 vccint_avg, vccint_min, vccint_peak;    // 4, 6, 8
    u16 vccaux_avg, vccaux_min, vccaux_peak;    // 10, 12, 14
    u16 reserved16;
    u16 bus_mv;                  // 18
    u32 reserved20;
    u32 bus_peak_current;        // 24
    u32 reserved28;
    u32 bus_power_mw;            // 32
    u16 bus_peak_mv;             // 36
    u16 bus_min_mv;              // 38
    u16 bus_peak_power_mw;       // 40
    u16 bus_current_ma;          // 42
    u32 throttle_reason;         // 44
    u32 nand_thermal_threshold;  // 48: degrees C
    u32 nand_temp;               // 52: degrees C
};
ZMT_SIZE(zamtrel_ioctl_sysmon, 56);
ZMT_OFFSET(zamtrel_ioctl_sysmon, bus_mv, 18);
ZMT_OFFSET(zamtrel_ioctl_sysmon, bus_peak_current, 24);
ZMT_OFFSET(zamtrel_ioctl_sysmon, bus_power_mw, 32);
ZMT_OFFSET(zamtrel_ioctl_sysmon, bus_current_ma, 42);
ZMT_OFFSET(zamtrel_ioctl_sysmon, nand_temp, 52);

#define ZMT_SETPOINT_TEMP 1u
#define ZMT_SETPOINT_VCCINT 2u
#define ZMT_SETPOINT_VCCAUX 4u
#define ZMT_SETPOINT_OVERTEMP 8u
#define ZMT_SETPOINT_POWER 16u

struct ZMT_PACKED zamtrel_ioctl_setpoint {
    u32 id;                      // setpoint id; 0 in an all-zero record: alert type bits out
    u8 reserved4[12];
    u16 alert_value;             // 16
    u8 reserved18[2];
    u16 low;                     // 20
    u16 high;                    // 22
    u8 query;                    // 24: 1
};
ZMT_SIZE(zamtrel_ioctl_setpoint, 25);
ZMT_OFFSET(zamtrel_ioctl_setpoint, alert_value, 16);
ZMT_OFFSET(zamtrel_ioctl_setpoint, low, 20);
ZMT_OFFSET(zamtrel_ioctl_setpoint, query, 24);

struct zamtrel_ioctl_statistics {
    u64 phys_bytes_written;      // 0
    u64 logical_bytes_written;   // 8
    u64 phys_bytes_read;         // 16
    u64 logical_bytes_read;      // 24
    u64 write_ops;               // 32
    u64 read_ops;                // 40
    u64 erased_bytes;            // 48
    u64 copied_bytes;            // 56
    u64 mem_in_use;              // 64
    u64 mem_peak;                // 72
    u32 rated_endurance_days;    // 80: the rated lifespan in days
    u32 attached_seconds;        // 84
};
ZMT_SIZE(zamtrel_ioctl_statistics, 88);
ZMT_OFFSET(zamtrel_ioctl_statistics, rated_endurance_days, 80);

struct zamtrel_ioctl_write_throttling {
    u32 state;
    u32 reason;                  // 4
    u64 power_count;             // 8
    u32 power_last;              // 16: seconds
    u32 reserved20;
    u64 thermal_count;           // 24
    u32 thermal_last;            // 32
    u32 reserved36;
};
ZMT_SIZE(zamtrel_ioctl_write_throttling, 40);
ZMT_OFFSET(zamtrel_ioctl_write_throttling, thermal_count, 24);
ZMT_OFFSET(zamtrel_ioctl_write_throttling, thermal_last, 32);

// One PCI function's PCI Express link, from its PCI Express capability.
struct zamtrel_pcie_link_block {
    u32 errors;                  // Device Status bits 0-3: correctable, non-fatal, fatal, unsupported request
    u32 max_speed;               // 4: Link Capabilities bits 0-3
    u32 max_width;               // 8: Link Capabilities bits 4-9
    u32 speed;                   // 12: Link Status bits 0-3 (1, 2, 3: 2.5, 5, 8 GT/s)
    u32 width;                   // 16: Link Status bits 4-9, the negotiated lanes
    u32 slot_power_mw;           // 20: the slot power limit
};
ZMT_SIZE(zamtrel_pcie_link_block, 24);

// The bridge above a card.
struct zamtrel_pcie_bridge {
    u8 bus, device, function;
    u8 reserved3;
    u32 vendor;                  // 4
    u32 device_id;               // 8
    u16 subsystem_vendor;        // 12
    u16 subsystem_device;        // 14
};
ZMT_SIZE(zamtrel_pcie_bridge, 16);

struct zamtrel_ioctl_pcie_link {
    u8 bus, device, function;    // the card
    u8 reserved3[13];
    struct zamtrel_pcie_link_block link;         // 16: the card's link
    u32 bridge_found;            // 40: 1 when the bridge above the card was found
    u32 reserved44;
    struct zamtrel_pcie_bridge bridge;           // 48
    struct zamtrel_pcie_link_block bridge_link;  // 64
};
ZMT_SIZE(zamtrel_ioctl_pcie_link, 88);
ZMT_OFFSET(zamtrel_ioctl_pcie_link, link.speed, 28);
ZMT_OFFSET(zamtrel_ioctl_pcie_link, link.width, 32);
ZMT_OFFSET(zamtrel_ioctl_pcie_link, link.slot_power_mw, 36);
ZMT_OFFSET(zamtrel_ioctl_pcie_link, bridge_found, 40);
ZMT_OFFSET(zamtrel_ioctl_pcie_link, bridge, 48);
ZMT_OFFSET(zamtrel_ioctl_pcie_link, bridge_link.speed, 76);
ZMT_OFFSET(zamtrel_ioctl_pcie_link, bridge_link.width, 80);
ZMT_OFFSET(zamtrel_ioctl_pcie_link, bridge_link.slot_power_mw, 84);

struct zamtrel_ioctl_pcie_errors {
    u8 bus, device, function;    // the card
    u8 reserved3[13];
    u32 errors;                  // 16: the card's error bits, as in the link block
    u32 reserved20;
    u32 bridge_errors;           // 24: those of the bridge above it
    u32 reserved28;
    u32 bridge_found;            // 32: 1 when that bridge was found
    u32 reserved36;
};
ZMT_SIZE(zamtrel_ioctl_pcie_errors, 40);
ZMT_OFFSET(zamtrel_ioctl_pcie_errors, errors, 16);
ZMT_OFFSET(zamtrel_ioctl_pcie_errors, bridge_errors, 24);
ZMT_OFFSET(zamtrel_ioctl_pcie_errors, bridge_found, 32);

struct zamtrel_ioctl_groomer {
    u8 enabled;
    u8 reserved1[3];
    u32 state;                   // 4: 0..7
    u64 low_water;               // 8
    u64 high_water;              // 16
    u32 samples[3];              // 24
    s32 effectiveness[3];        // 36: hundredths
};
ZMT_SIZE(zamtrel_ioctl_groomer, 48);
ZMT_OFFSET(zamtrel_ioctl_groomer, samples, 24);
ZMT_OFFSET(zamtrel_ioctl_groomer, effectiveness, 36);

struct zmt_write_regulation_group {
    u32 average;                 // thousandths of a per cent
    u32 count;
    u64 first;
    u64 second;
};
struct zamtrel_ioctl_write_regulation {
    struct zmt_write_regulation_group group[4];  // total, lifespan, power, thermal
};
ZMT_SIZE(zmt_write_regulation_group, 24);
ZMT_SIZE(zamtrel_ioctl_write_regulation, 96);

struct zamtrel_ioctl_reserve {
    u64 available;               // 0
    u16 flags;                   // 8: bit 0 = percentage valid
    u8 usable_pct;               // 10
    u8 reserved11[5];
};
ZMT_SIZE(zamtrel_ioctl_reserve, 16);
ZMT_OFFSET(zamtrel_ioctl_reserve, usable_pct, 10);

struct zamtrel_ioctl_nv_flags {
    u8 endurance_reset;
    u8 nv_scan_skipped;
    u8 reserved2[6];
};
ZMT_SIZE(zamtrel_ioctl_nv_flags, 8);

struct zamtrel_ioctl_timestamps {
    u64 origin;
    u64 first_use;
};
ZMT_SIZE(zamtrel_ioctl_timestamps, 16);

struct zamtrel_ioctl_governor {
    u8 disabled;                 // 0 = lifetime extension enabled
    u8 supported;                // 1: the board allows lifetime extension
    u8 disable_allowed;          // 2
    u8 enable_allowed;           // 3
    u8 target_configurable;      // 4
    u8 reserved5[3];
    u64 target_date;             // 8
};
ZMT_SIZE(zamtrel_ioctl_governor, 16);

struct zamtrel_ioctl_governor_set {
    u32 enable;
    u32 reserved4;
    u64 target_date;             // 8
};
ZMT_SIZE(zamtrel_ioctl_governor_set, 16);

// --- control (0x11, 0x29, 0x33, register access) --------------------------

#define ZMT_BEACON_OFF 0u
#define ZMT_BEACON_ON 1u
#define ZMT_BEACON_QUERY 2u

struct zamtrel_ioctl_beacon {
    u32 op;                      // a query answers the state in the low byte
    u32 reserved4;
};
ZMT_SIZE(zamtrel_ioctl_beacon, 8);

struct zamtrel_ioctl_leb_map_present {
    u32 channel;
    u32 present;
};
ZMT_SIZE(zamtrel_ioctl_leb_map_present, 8);

#define ZMT_LOCK_RELEASE 0u
#define ZMT_LOCK_ACQUIRE 1u
#define ZMT_LOCK_QUERY 2u
#define ZMT_LOCK_CLEAR 3u

struct zamtrel_ioctl_lock {
    u32 op;
    u32 pid;                     // owner
};
ZMT_SIZE(zamtrel_ioctl_lock, 8);

// Width codes: registers 2 (32 bits) and 3 (64 bits); configuration space
// 0 byte, 1 word, 2 double word.
struct zamtrel_ioctl_reg_access {
    u32 domain, bus, device, function;    // 0..12, ignored
    u32 offset;                  // 16
    u32 width;                   // 20
    u32 status;                  // 24: configuration: 1 in; 1 ok / 0 failed out
    u32 reserved28;
    u64 value;                   // 32
};
ZMT_SIZE(zamtrel_ioctl_reg_access, 40);
ZMT_OFFSET(zamtrel_ioctl_reg_access, offset, 16);
ZMT_OFFSET(zamtrel_ioctl_reg_access, status, 24);
ZMT_OFFSET(zamtrel_ioctl_reg_access, value, 32);

// --- format (0x4a, 0x4b, 0x4d) --------------------------------------------

struct zamtrel_ioctl_format_defaults {
    u32 sector_size;             // in (0 = default); out: used (0 = none)
    u32 target;                  // 4
    u8 fast_rescan;              // 8
    u8 create_store;             // 9
    u8 reserved10[6];
    u64 store_reserve;           // 16
    u64 overformat_limit;        // 24: the largest capacity in bytes
    u64 lba_space_bytes;         // 32: sector size x 2^48
    u64 factory_bytes;           // 40
    u8 overformat_disallowed;    // 48
    u8 ptrim;                    // 49
    u8 reserved50[6];
};
ZMT_SIZE(zamtrel_ioctl_format_defaults, 56);
ZMT_OFFSET(zamtrel_ioctl_format_defaults, store_reserve, 16);
ZMT_OFFSET(zamtrel_ioctl_format_defaults, overformat_limit, 24);
ZMT_OFFSET(zamtrel_ioctl_format_defaults, lba_space_bytes, 32);
ZMT_OFFSET(zamtrel_ioctl_format_defaults, overformat_disallowed, 48);
ZMT_OFFSET(zamtrel_ioctl_format_defaults, factory_bytes, 40);
ZMT_OFFSET(zamtrel_ioctl_format_defaults, ptrim, 49);

struct zamtrel_ioctl_format {
    u32 sector_size;             // 0 = the channel's default
    u32 target;                  // 4: log kind, 2 = cache-formatted log
    u32 store_sectors;           // 8: format word, copied into every EB header
    u32 reserved12;
    u64 sector_count;            // 16
    u8 uuid[ZMT_UUID_LEN];       // 24
    u8 quick;                    // 40
    u8 fast_rescan;              // 41
    u8 force;                    // 42
    u8 reserved43[2];
    u8 size_mode;                // 45
    u8 ptrim;                    // 46
    u8 atomic_writes;            // 47
    u8 reserved48[4];
    u32 format_id;               // 52: out, the id of the started format
};
ZMT_SIZE(zamtrel_ioctl_format, 56);
ZMT_OFFSET(zamtrel_ioctl_format, store_sectors, 8);
ZMT_OFFSET(zamtrel_ioctl_format, sector_count, 16);
ZMT_OFFSET(zamtrel_ioctl_format, quick, 40);
ZMT_OFFSET(zamtrel_ioctl_format, format_id, 52);
ZMT_OFFSET(zamtrel_ioctl_format, uuid, 24);
ZMT_OFFSET(zamtrel_ioctl_format, size_mode, 45);
ZMT_OFFSET(zamtrel_ioctl_format, atomic_writes, 47);

struct zamtrel_ioctl_format_info {
    u16 version;                 // 0 = none
    u8 eb_index_type;            // 2
    u8 ptrim;                    // 3
    u32 type;                    // 4: 1 or 2
    u8 uuid[ZMT_UUID_LEN];       // 8
    u32 sector_size;             // 24
    u32 reserved28;
    u64 sector_count;            // 32
    u8 atomic_writes;            // 40
    u8 reserved41[7];
};
ZMT_SIZE(zamtrel_ioctl_format_info, 48);
ZMT_OFFSET(zamtrel_ioctl_format_info, sector_size, 24);
ZMT_OFFSET(zamtrel_ioctl_format_info, sector_count, 32);
ZMT_OFFSET(zamtrel_ioctl_format_info, atomic_writes, 40);

// --- geometry queries (0x80 .. 0x83), copied both ways --------------------

struct zamtrel_ioctl_geom_leb_info {
    u16 leb;                     // in
    u16 pages;                   // 2
    u32 capacity;                // 4: data bytes
    u32 raw_capacity;            // 8
    u32 reserved12;
};
ZMT_SIZE(zamtrel_ioctl_geom_leb_info, 16);

struct zamtrel_ioctl_geom_page_info {
    u16 leb;                     // in
    u16 page;                    // in
    u32 capacity;                // 4
    u32 nv_offset;               // 8
    u32 raw_capacity;            // 12
    u32 plane_capacity[2];       // 16
    u32 plane_raw_capacity[2];   // 24
};
ZMT_SIZE(zamtrel_ioctl_geom_page_info, 32);
ZMT_OFFSET(zamtrel_ioctl_geom_page_info, plane_raw_capacity, 24);

// Only the first 24 bytes are copied in and out.
struct zamtrel_ioctl_geom_packet_info {
    u32 chip_arg;                // in
    u32 reserved4;
    u64 nv_addr;                 // 8: in, {u32 byte offset, u16 LEB, u16}
    u32 chip;                    // 16: out
    u32 pad_offset;              // 20: out
    u8 reserved24[8];
};
ZMT_SIZE(zamtrel_ioctl_geom_packet_info, 32);
ZMT_OFFSET(zamtrel_ioctl_geom_packet_info, pad_offset, 20);

// Control word: bits 0-7 the source (1 linear, 2 packed, 3 raw); bits 16,
// 17 and 18 produce the linear, the packed and the raw address.
struct zamtrel_ioctl_geom_convert_addr {
    u32 control;
    u32 reserved4;
    u64 nv_addr;                 // 8
    u64 paddr;                   // 16: {u16 LEB, u16 page, u32 byte offset}
    u64 raw_paddr;               // 24
};
ZMT_SIZE(zamtrel_ioctl_geom_convert_addr, 32);

// --- history data (0x98, 0x99) --------------------------------------------

// Opaque to the library except the words the NOR backup reads.
struct ZMT_PACKED zamtrel_ioctl_history_data {
    u32 word0;
    u8 reserved4[24];
    u64 usage[4];                // 28, 36, 44, 52
    u8 body[15964];
    u32 word16024;               // 16024
};
ZMT_SIZE(zamtrel_ioctl_history_data, ZMT_HISTORY_DATA_LEN);
ZMT_OFFSET(zamtrel_ioctl_history_data, usage, 28);
ZMT_OFFSET(zamtrel_ioctl_history_data, word16024, 16024);

// --- persistent parameter store (0xe0 .. 0xe7) ----------------------------

struct zamtrel_ioctl_pps_query {
    u32 word[6];
};
ZMT_SIZE(zamtrel_ioctl_pps_query, 24);

struct zamtrel_ioctl_pps_format {
    u32 a;
    u32 reserved4;
    u32 b;                       // 8
    u32 c;                       // 12
};
ZMT_SIZE(zamtrel_ioctl_pps_format, 16);

// Value requests: this key record, then the value bytes from byte 16.
struct zamtrel_ioctl_pps_key {
    u16 client;
    u16 key;
    u16 reserved4;
    u16 subkey;
    u32 room;                    // 8: room for the value
    u32 length;                  // 12: value length
};
ZMT_SIZE(zamtrel_ioctl_pps_key, 16);
ZMT_OFFSET(zamtrel_ioctl_pps_key, room, 8);

#define ZMT_PPS_FIND_ALL 1u
#define ZMT_PPS_FIND_CLIENT 2u
#define ZMT_PPS_FIND_CLIENT_KEY 3u

struct zamtrel_ioctl_pps_find {
    u16 mode;
    u16 reserved2;
    u16 client;                  // 4
    u16 key;                     // 6
    u16 found_client;            // 8: the found key
    u16 found_key;
    u16 found_reserved;
    u16 found_subkey;
    u32 length;                  // 16
    u8 cursor[20];               // 20: kept by the driver
};
ZMT_SIZE(zamtrel_ioctl_pps_find, 40);
ZMT_OFFSET(zamtrel_ioctl_pps_find, found_client, 8);
ZMT_OFFSET(zamtrel_ioctl_pps_find, length, 16);

#define ZMT_PPS_CLIENT_GET_UUID 1u
#define ZMT_PPS_CLIENT_LOOKUP 2u
#define ZMT_PPS_CLIENT_REGISTER 3u
#define ZMT_PPS_CLIENT_DELETE 4u

struct zamtrel_ioctl_pps_client {
    u16 op;
    u16 client;                  // 2
    u32 reserved4;
    u8 uuid[ZMT_UUID_LEN];       // 8
};
ZMT_SIZE(zamtrel_ioctl_pps_client, 24);
ZMT_OFFSET(zamtrel_ioctl_pps_client, uuid, 8);

// --- virtual storage units (0xe8 .. 0xed) ---------------------------------

struct zamtrel_ioctl_vsu_create {
    u8 uuid[ZMT_UUID_LEN];
    u64 logical_sectors;         // 16
    u64 min_sectors;             // 24
    u64 max_sectors;             // 32
    u32 sector_size;             // 40
    u32 type;                    // 44: 1 or 2
    u8 clean_address_space;      // 48
    u8 reserved49[3];
    u32 id;                      // 52: out
};
ZMT_SIZE(zamtrel_ioctl_vsu_create, 56);
ZMT_OFFSET(zamtrel_ioctl_vsu_create, sector_size, 40);
ZMT_OFFSET(zamtrel_ioctl_vsu_create, id, 52);

struct zamtrel_ioctl_vsu_id {
    u32 id;
    u32 reserved4;
};
ZMT_SIZE(zamtrel_ioctl_vsu_id, 8);

struct zamtrel_ioctl_vsu_query {
    u32 id;                      // in
    u32 type;                    // 4
    u8 uuid[ZMT_UUID_LEN];       // 8
    u64 sector_count;            // 24
    u32 sector_size;             // 32
    u32 reserved36;
    char block_device[264];      // 40
    u64 min_reserved;            // 304
    u64 max_allowed;             // 312
    u8 reserved320[8];
};
ZMT_SIZE(zamtrel_ioctl_vsu_query, 328);
ZMT_OFFSET(zamtrel_ioctl_vsu_query, block_device, 40);
ZMT_OFFSET(zamtrel_ioctl_vsu_query, min_reserved, 304);

struct zamtrel_ioctl_vsu_iterate {
    u32 start;                   // non-zero: from the first VSU
    u32 id;                      // 4: out
    u64 cursor;                  // 8: kept by the driver
};
ZMT_SIZE(zamtrel_ioctl_vsu_iterate, 16);

struct zamtrel_ioctl_vsu_usage {
    u32 id;
    u32 reserved4;
    u64 phys_sectors;            // 8
    u8 reserved16[8];
};
ZMT_SIZE(zamtrel_ioctl_vsu_usage, 24);

// --- records that only carry bytes to wrappers without callers ------------

struct zamtrel_ioctl_sensors { u8 bytes[520]; };
struct zamtrel_ioctl_led_state { u8 bytes[24]; };
struct zamtrel_ioctl_history { u8 bytes[56]; };
// Write mode of the attached device: 0 normal, 1 reduced write, 2 read-only.
struct zamtrel_ioctl_reduced_write { u32 mode; u32 reason; u8 reserved8[32]; };
// The mapped ranges of a span: 48 bytes with room for one range; a caller
// with a capacity of n ranges passes 48 + 16 x (n - 1) bytes.
struct zmt_mapped_range { u64 start; u64 length; };
struct zamtrel_ioctl_mapped_ranges {
    u64 start;                   // in: first LBA of the span
    u64 length;                  // in: sectors
    u32 capacity;                // 16: in, ranges the caller has room for (at least 1)
    u32 count;                   // 20: out
    u32 truncated;               // 24: out, 1 when the list filled before the span ended
    u32 vsu;                     // 28: in, 0xFFFFFFFF = none
    struct zmt_mapped_range range[1];  // 32: out
};
#define ZMT_MAPPED_RANGES_MAX_BYTES 16384u
struct zamtrel_ioctl_reserved_70 { u32 a; u32 b; u8 reserved8[8]; };
struct zamtrel_ioctl_reserved_8e { u8 bytes[16]; };
struct zamtrel_ioctl_reserved_w { u8 bytes[40]; };
ZMT_SIZE(zamtrel_ioctl_sensors, 520);
ZMT_SIZE(zamtrel_ioctl_led_state, 24);
ZMT_SIZE(zamtrel_ioctl_history, 56);
ZMT_SIZE(zamtrel_ioctl_reduced_write, 40);
ZMT_SIZE(zamtrel_ioctl_mapped_ranges, 48);
ZMT_OFFSET(zamtrel_ioctl_mapped_ranges, range, 32);
ZMT_SIZE(zamtrel_ioctl_reserved_70, 16);
ZMT_SIZE(zamtrel_ioctl_reserved_8e, 16);
ZMT_SIZE(zamtrel_ioctl_reserved_w, 40);


#endif
