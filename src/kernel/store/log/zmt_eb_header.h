// The log's on-media entry framing: the kinds of the 8-byte packet header's
// opcodes (channel/zmt_packet_header.h) and the entry sizes, and the erase-block header that opens every LEB
// the log writes, with the log-info record that attach builds from headers.
//
// Everything here reads media: callers hand in raw bytes, and nothing
// read is used to index or size anything before it has been checked here.
// No locks; any context.
#ifndef ZMT_EB_HEADER_H
#define ZMT_EB_HEADER_H

#include <stddef.h>
#include <zamtrel/zmt_types.h>

#include "channel/zmt_packet_header.h"
#include "channel/zmt_sys_lba.h"

// Kinds of entries by opcode.
enum zmt_entry_kind {
    ZMT_ENTRY_INVALID = 0,
    ZMT_ENTRY_DATA,
    ZMT_ENTRY_SYSTEM,
    ZMT_ENTRY_EB_OPENER,
    ZMT_ENTRY_EB_FOOTER,
    ZMT_ENTRY_NOTE40,        // checkpoint note, metadata header
    ZMT_ENTRY_MD_BLOCK,
    ZMT_ENTRY_SHUTDOWN,
    ZMT_ENTRY_ONE_PACKET,    // format note and other one-packet entries
    ZMT_ENTRY_FILL,
};

// The sizes that entry sizes are computed from (the log's EB layout).
struct zmt_entry_sizes {
    u32 header_bytes;    // H
    u32 trailer_bytes;   // T
    u32 packet;          // media bytes of one packet
    u32 overhead;        // per-packet overhead
};

enum zmt_entry_kind zmt_entry_kind_of(u8 opcode);
// Media bytes of the entry an opcode opens: 0 with *size, -EINVAL for an
// opcode that is invalid in a log stream.
int zmt_entry_size(u8 opcode, const struct zmt_entry_sizes *s, u32 *size);

// ---- erase-block header ----------------------------------------------------------
enum {
    ZMT_EB_HEADER_BYTES = 16584,
    ZMT_EB_FOOTER_BYTES = 10016,      // the footer with its index ring, before rounding to packets
    ZMT_EB_HEADER_VERSION = 0x0500,
    ZMT_EB_HEADER_VERSION_MIN = 5,
    ZMT_EB_HEADER_VERSION_MAX = 1535,
    ZMT_EB_HEADER_NV_BYTES = 16028,
    ZMT_EB_HEADER_NO_TAG = 0xFFFF,
    ZMT_EB_FEATURE_TRIM = 1u << 0,
    ZMT_EB_FEATURE_ATOMIC = 1u << 1,
    ZMT_EB_LAYOUT_CACHE = 1u << 0,
    ZMT_EB_LAYOUT_SPARSE = 1u << 2,
};

struct zmt_eb_header {
    u8 opcode;            // 0x84
    u8 lba_hi;            // the packet header's LBA: ZMT_SYS_LBA_EB_HEADERS + LEB
    u16 lba_mid;
    u32 lba_lo;
    u8 one_a;             // 1
    u8 flags;             // 2 | bit 0 worn or reserved footer pages
    u16 version;
    u32 header_bytes;     // H
    u32 erase_count;
    u32 open_time;
    u32 header_tag;       // LEB under erase when built, 0xFFFF none
    u32 pad_mask[16];     // [2 x bank + plane]
    u8 reserved92[12];
    u8 one_b;             // 1
    u8 fast_rescan;
    u8 features;          // ZMT_EB_FEATURE_*
    u8 reserved107;
    u32 format_sequence;
    u8 volume_id[16];
    u32 sector_size;
    u32 trailer_bytes;
    u64 capacity;         // sectors
    u32 format_word;
    u8 reserved148[20];
    u8 one_c;             // 1
    u8 layout_flags;      // ZMT_EB_LAYOUT_*
    u16 log_id;           // 1
    u32 reserved172;
    u64 sequence;
    u8 reserved184[16];
    u8 nv_history[ZMT_EB_HEADER_NV_BYTES];
    u8 reserved16228[356];
};
static_assert(sizeof(struct zmt_eb_header) == ZMT_EB_HEADER_BYTES, "EB header size");
static_assert(offsetof(struct zmt_eb_header, version) == 10, "version at 10");
static_assert(offsetof(struct zmt_eb_header, header_tag) == 24, "header tag at 24");
static_assert(offsetof(struct zmt_eb_header, pad_mask) == 28, "pad masks at 28");
static_assert(offsetof(struct zmt_eb_header, one_b) == 104, "second constant at 104");
static_assert(offsetof(struct zmt_eb_header, volume_id) == 112, "volume id at 112");
static_assert(offsetof(struct zmt_eb_header, capacity) == 136, "capacity at 136");
static_assert(offsetof(struct zmt_eb_header, one_c) == 168, "third constant at 168");
static_assert(offsetof(struct zmt_eb_header, sequence) == 176, "sequence at 176");
static_assert(offsetof(struct zmt_eb_header, nv_history) == 200, "NV history at 200");

// One log found on a channel, taken from its headers.
struct zmt_log_info {
    u32 fast_rescan;
    u8 cache_format;
    u8 sparse_format;
    u16 log_id;           // 0: free slot
    u32 format_sequence;
    u8 volume_id[16];
    u32 sector_size;
    u64 capacity;
    u32 format_word;
    u8 persistent_trim;
    u8 atomic_writes;
    u32 corrupt_headers;  // slot 0 only
};

// What the log writes into a new header besides the layout's sizes.
struct zmt_eb_header_fields {
    u16 leb;
    u32 header_bytes;
    u32 erase_count;
    u8 worn;              // reserved footer pages or the wear threshold reached
    u32 open_time;
    u16 header_tag;
    const u32 *pad_mask;  // 16 masks, or null
    u64 sequence;
    const struct zmt_log_info *info;
    u32 trailer_bytes;
};

// Fills the header area (area_bytes, at least ZMT_EB_HEADER_BYTES from
// header_offset on) with 0xFA and writes the header proper at header_offset.
// -EINVAL when the area is too small.
int zmt_build_eb_header(u8 *area, u32 area_bytes, u32 header_offset,
                        const struct zmt_eb_header_fields *f);

// Checks a header read from LEB leb: 0 valid; -ENODATA erased (opcode
// 0xFF); -EINVAL for any other opcode, version, log id or LBA that does not
// name this LEB, with the reason in *why when given.
int zmt_eb_header_check(const struct zmt_eb_header *h, u16 leb, const char **why);
// The log-info record of a valid header.
void zmt_log_info_from_header(struct zmt_log_info *info, const struct zmt_eb_header *h);

#endif
