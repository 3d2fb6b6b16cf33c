// The channel's per-LEB info entry: error marks, flags, counts and the
// capacity cache of one LEB. The table (one entry per LEB) is created with the
// channel's attach-side state and lives as long as the channel.
//
// Marks and the marked-chip bitmap change under the channel's "ecc-count-lock";
// the flag word changes only with atomic OR and AND; the capacity cache is
// written without a lock (every writer computes the same value).
#ifndef ZMT_LEB_INFO_H
#define ZMT_LEB_INFO_H

#include <zamtrel/zmt_types.h>

enum {
    ZMT_CHIPS_MAX = 480,
    ZMT_CHIP_WORDS = 15,
    ZMT_BANKS_MAX = 8,
    ZMT_PADS_MAX = 32,
};

// Flag word bits of zmt_leb_info.
enum {
    ZMT_LEB_INFO_FOOTER_RESERVED = 1u << 0, // reserved footer pages taken out
    ZMT_LEB_INFO_NEEDS_ATTENTION = 1u << 1,
    ZMT_LEB_INFO_DEFER_SCAN = 1u << 2,
    ZMT_LEB_INFO_DEFER_GROOM = 1u << 3,
    ZMT_LEB_INFO_TRANSITIONED = 1u << 4,    // set once by the EB transition
};

struct zmt_leb_info {
    u8 marks[ZMT_CHIPS_MAX];          // error mark per chip (marks only rise)
    u32 marked_chips[ZMT_CHIP_WORDS]; // chips that carry a mark
    u32 flags;
    u32 erase_count;                  // all ones = unknown
    u32 last_erase_time;
    u32 last_write_time;
    u32 read_check;
    u32 bank_reads[ZMT_BANKS_MAX];
    u32 bank_read_errors[ZMT_BANKS_MAX];
    u32 failed_pad[ZMT_BANKS_MAX];    // all ones = none
    s32 bank_cached[ZMT_BANKS_MAX];   // -1 when the bank was recomputed
    u32 cached_capacity;              // 0 = not computed
    u32 cached_packet_end;            // 0 = not computed
    u32 index_list_packets;
};

#endif
