// The usage history block that every erase-block header carries at byte
// 200 (16,028 bytes): lifetime counters of the card, a table of usage
// samples and a table of temperature samples. GET_HISTORY_DATA and
// SET_HISTORY_DATA move this block whole. Little-endian, packed.
#ifndef ZAMTREL_ZMT_NV_HISTORY_H
#define ZAMTREL_ZMT_NV_HISTORY_H

#include <stddef.h>
#include <zamtrel/zmt_layout.h>
#include <zamtrel/zmt_types.h>

#define ZMT_NV_MAGIC_BASE 0xC0FFEEu          // magic >> 8
#define ZMT_NV_MAGIC_V1 0xC0FFEE01u
#define ZMT_NV_MAGIC_V2 0xC0FFEE02u
#define ZMT_NV_MAGIC_V3 0xC0FFEE03u
#define ZMT_NV_MAGIC 0xC0FFEE06u              // the version written
#define ZMT_NV_HISTORY_BYTES 16028u
#define ZMT_NV_HISTORY_OFFSET 200u            // in the erase-block header page
#define ZMT_NV_RECORD_BYTES 16584u            // the whole header image
#define ZMT_NV_USAGE_CAPACITY 490u
#define ZMT_NV_TEMP_CAPACITY 180u
#define ZMT_NV_COUNTER_MAX 788400000000000000ull   // a byte counter beyond this is not believed
#define ZMT_NV_HEADER_SIZE 128u

// History flag bits.
#define ZMT_NV_FLAG_GOVERNOR_BYPASS 0x1u
#define ZMT_NV_FLAG_SCAN_SKIPPED 0x2u
#define ZMT_NV_FLAG_METER_RESET 0x4u
#define ZMT_NV_FLAG_UNKNOWN 0xFFFFFFF0u       // must be clear from version 4 on

struct ZMT_PACKED zmt_nv_usage_entry {
    u32 t;                       // seconds since the origin time
    u64 phys_read;               // 4
    u64 logical_written;         // 12
    u64 phys_written;            // 20
};
ZMT_SIZE(zmt_nv_usage_entry, 28);

struct ZMT_PACKED zmt_nv_temp_entry {
    u32 t;                       // end of the period, seconds since the origin time
    u32 p;                       // 4: length of the period in seconds
    s8 fpga_max;                 // 8
    s8 fpga_avg;
    s8 board_max;
    s8 board_avg;
};
ZMT_SIZE(zmt_nv_temp_entry, 12);

struct ZMT_PACKED zmt_nv_history {
    u32 magic;
    u64 generation;              // 4
    u64 origin_time;             // 12
    u64 update_time;             // 20
    u64 phys_written;            // 28
    u64 logical_written;         // 36
    u64 phys_read;               // 44
    u64 logical_read;            // 52
    u32 attached_seconds;        // 60
    u32 flags;                   // 64
    u64 target_time;             // 68
    u64 first_use_time;          // 76
    u32 nv_header_size;          // 84
    u8 reserved88[38];
    s8 fpga_temp;                // 126
    s8 board_temp;               // 127
    u16 usage_capacity;          // 128
    u16 usage_entry_size;        // 130
    u16 usage_count;             // 132
    u16 reserved134;
    struct zmt_nv_usage_entry usage[ZMT_NV_USAGE_CAPACITY];   // 136
    u16 temp_capacity;           // 13856
    u16 temp_entry_size;         // 13858
    u16 temp_count;              // 13860
    u16 reserved13862;
    struct zmt_nv_temp_entry temp[ZMT_NV_TEMP_CAPACITY];      // 13864
    u32 trailing_magic;          // 16024
};
ZMT_SIZE(zmt_nv_history, ZMT_NV_HISTORY_BYTES);
ZMT_OFFSET(zmt_nv_history, phys_written, 28);
ZMT_OFFSET(zmt_nv_history, attached_seconds, 60);
ZMT_OFFSET(zmt_nv_history, first_use_time, 76);
ZMT_OFFSET(zmt_nv_history, fpga_temp, 126);
ZMT_OFFSET(zmt_nv_history, usage_capacity, 128);
ZMT_OFFSET(zmt_nv_history, usage, 136);
ZMT_OFFSET(zmt_nv_history, temp_capacity, 13856);
ZMT_OFFSET(zmt_nv_history, temp, 13864);
ZMT_OFFSET(zmt_nv_history, trailing_magic, 16024);

// QUERY_HISTORY (56 bytes, in and out), followed in the caller's memory by
// `wanted` 24-byte output entries.
#define ZMT_HISTORY_PHYS_READ 1u
#define ZMT_HISTORY_PHYS_WRITTEN 2u
#define ZMT_HISTORY_LOGICAL_WRITTEN 3u
#define ZMT_HISTORY_FPGA_TEMP 4u
#define ZMT_HISTORY_BOARD_TEMP 5u
#define ZMT_HISTORY_ENTRY_BYTES 24u

struct zmt_history_query {
    u32 type;                    // 1..5
    u32 wanted;                  // 4: 0 = summary; out: the table's entries in the summary
    u64 start;                   // 8: 0 = from the first entry
    u64 end;                     // 16: 0 = to the last entry
    u64 origin;                  // 24: out
    u64 out_start;               // 32: out
    u64 out_end;                 // 40: out
    u32 copied;                  // 48: out
    u32 remaining;               // 52: out
};
ZMT_SIZE(zmt_history_query, 56);
ZMT_OFFSET(zmt_history_query, origin, 24);
ZMT_OFFSET(zmt_history_query, copied, 48);

// One output entry: usage {time, value, 8 zero bytes}; temperature
// {period start, period end, maximum, average, 6 zero bytes}.
struct zmt_history_entry {
    u64 a;
    u64 b;
    u8 c[8];
};
ZMT_SIZE(zmt_history_entry, ZMT_HISTORY_ENTRY_BYTES);

#endif
