// The board information image (MID) as the driver and the library read it:
// 1,024 bytes of records {u8 format 2, u8 id, u16 length L of the items and
// the check that follow, items (u8 tag, u8 n, n value bytes, numbers
// little-endian), u16 CRC-16 of the L - 2 item bytes}, little-endian
// throughout, erased to 0xFF. The CRC is CRC-16/CCITT-FALSE (polynomial
// 0x1021, start 0xFFFF, no reflection, no final XOR); the older section
// layout that the driver converts checks its parts with CRC-8 (polynomial
// 0x07, start 0xFF).
#ifndef ZAMTREL_ZMT_MID_H
#define ZAMTREL_ZMT_MID_H

#include <zamtrel/zmt_types.h>

#define ZMT_MID_BYTES 1024u
#define ZMT_MID_FORMAT 2u

enum zmt_mid_record_id {
    ZMT_MID_PRODUCT = 1,
    ZMT_MID_BOARD = 2,
    ZMT_MID_DEVICE = 3,
    ZMT_MID_ADAPTER_OPTIONS = 4,
    ZMT_MID_NAND = 5,
};

// Items of the device record that carry the channel's reserve figures (u32,
// hundredths of a percent, at most 10,000) and the erase count at or above
// which an LEB gets its reserved footer pages taken out (u32, 0 = none).
// A card whose image lacks them, or whose board EEPROM is not read, keeps
// the defaults: the figures every converted older image carries.
enum zmt_mid_device_item {
    ZMT_MID_DEV_REDUCED_WRITE_MARGIN = 16,
    ZMT_MID_DEV_READ_ONLY_MARGIN = 17,
    ZMT_MID_DEV_RESERVE_WARNING = 18,
    ZMT_MID_DEV_MANUFACTURER_RESERVE = 25,
    ZMT_MID_DEV_ERASE_COUNT_THRESHOLD = 26,
};

#define ZMT_MID_REDUCED_WRITE_MARGIN_DEFAULT 300u
#define ZMT_MID_READ_ONLY_MARGIN_DEFAULT 100u
#define ZMT_MID_RESERVE_WARNING_DEFAULT 1000u
#define ZMT_MID_MANUFACTURER_RESERVE_DEFAULT 0u
#define ZMT_MID_RESERVE_FIGURE_MAX 10000u

static inline u16 zmt_crc16(const u8 *p, u32 n)
{
    u16 c = 0xFFFF;
    for (u32 i = 0; i < n; i++) {
        c = (u16)(c ^ (u16)(p[i] << 8));
        for (int b = 0; b < 8; b++)
            c = (c & 0x8000) ? (u16)((c << 1) ^ 0x1021) : (u16)(c << 1);
    }
    return c;
}

static inline u8 zmt_crc8(u8 init, const u8 *p, u32 n)
{
    u8 c = init;
    for (u32 i = 0; i < n; i++) {
        c = (u8)(c ^ p[i]);
        for (int b = 0; b < 8; b++)
            c = (c & 0x80) ? (u8)((c << 1) ^ 0x07) : (u8)(c << 1);
    }
    return c;
}

#endif
