// The media event log (MEL) as driver and library both read it: the entity
// stream the driver keeps behind each erase-block map copy and returns whole
// in the QUERY_MEL reply, the reply's header, and the PLAYBACK_MEL_EVENT
// record through which the management side replays one event.
//
// Everything is little-endian and packed; entity fields are unaligned, so
// readers copy an entity into these structures (memcpy) rather than
// pointing into the stream. A reader bounds every entity by its own length
// and by the stream's total before it reads a field.
#ifndef ZAMTREL_ZMT_MEL_H
#define ZAMTREL_ZMT_MEL_H

#include <zamtrel/zmt_layout.h>
#include <zamtrel/zmt_types.h>

// Chip numbers: bank x planes x total pads + plane x total pads + pad.
#define ZMT_MEL_CHIPS 480
#define ZMT_MEL_CHIP_WORDS (ZMT_MEL_CHIPS / 32)

// Header version written by the driver, and the newest one the tools read.
#define ZMT_MEL_VERSION 3u

// --- entities -------------------------------------------------------------

// Code: high byte class, low byte type.
#define ZMT_MEL_CLASS(code) (((u32)(code) >> 8) & 0xffu)
#define ZMT_MEL_TYPE(code) ((u32)(code) & 0xffu)
#define ZMT_MEL_CLASS_EVENT 0u
#define ZMT_MEL_CLASS_ACTION 1u    // applies to the event before it
#define ZMT_MEL_CLASS_INFO 2u      // adds to the event before it
#define ZMT_MEL_CLASS_LAYOUT 3u    // media framing; carries no event data

#define ZMT_MEL_ECC_CORRECTION 0x0001u
#define ZMT_MEL_ERASE_FAILURE 0x0002u
#define ZMT_MEL_PROGRAM_FAILURE 0x0003u
#define ZMT_MEL_INIT_FAILURE 0x0004u
#define ZMT_MEL_EXPLICIT_RETIREMENT 0x0005u
#define ZMT_MEL_FPGA_UPSET 0x0006u
#define ZMT_MEL_ACTION_REMOVE 0x0101u
#define ZMT_MEL_ACTION_RETIRE_CHIPS 0x0102u
#define ZMT_MEL_INFO_ERASE_COUNT 0x0201u
#define ZMT_MEL_INFO_WRITTEN_BYTES 0x0202u
#define ZMT_MEL_INFO_TIMESTAMP 0x0203u
#define ZMT_MEL_INFO_INJECTED 0x0204u
#define ZMT_MEL_PAGE_PAD 0x0321u
// Media framing only: fills the bytes before a page pad that would otherwise
// cross a page end; never kept in memory and never in a QUERY_MEL reply.
#define ZMT_MEL_PAGE_FILL 0x0322u
#define ZMT_MEL_END 0xffffu        // erased flash: the end of a log on media

// Bounds of an entity's length (header included).
#define ZMT_MEL_ENTITY_MIN 4u
#define ZMT_MEL_ENTITY_MAX 3850u

struct ZMT_PACKED zmt_mel_entity {
    u16 code;
    u16 length;                  // whole entity, this header included
};
ZMT_SIZE(zmt_mel_entity, 4);

// ECC correction: entries follow the fixed part.
struct ZMT_PACKED zmt_mel_ecc_entry {
    u16 chip;
    u16 peb;
    u32 count;                   // the chip's error mark
};
ZMT_SIZE(zmt_mel_ecc_entry, 8);

struct ZMT_PACKED zmt_mel_ecc_correction {
    struct zmt_mel_entity hdr;
    u16 leb;                     // 4
    u32 entries;                 // 6: zmt_mel_ecc_entry from 10
};
ZMT_SIZE(zmt_mel_ecc_correction, 10);

// Erase and program failures and explicit retirements: chip entries.
struct ZMT_PACKED zmt_mel_chip_entry {
    u16 chip;
    u16 peb;
};
ZMT_SIZE(zmt_mel_chip_entry, 4);

struct ZMT_PACKED zmt_mel_failure {
    struct zmt_mel_entity hdr;
    u16 leb;                     // 4
    u32 entries;                 // 6: zmt_mel_chip_entry from 10
};
ZMT_SIZE(zmt_mel_failure, 10);

// Initialization failure: the pad quarantined, in every bank of the mask.
struct ZMT_PACKED zmt_mel_init_failure {
    struct zmt_mel_entity hdr;
    u32 pad;                     // 4
    u32 bank_mask;               // 8: bit b = bank b
    u32 slice;                   // 12
};
ZMT_SIZE(zmt_mel_init_failure, 16);

#define ZMT_MEL_NO_LEB 0xffffu   // explicit retirement without an LEB

struct ZMT_PACKED zmt_mel_explicit_retirement {
    struct zmt_mel_entity hdr;
    u16 leb;                     // 4: ZMT_MEL_NO_LEB = none
    char tool[8];                // 6: no terminator when 8 long
    char reason[8];              // 14
    u32 entries;                 // 22: zmt_mel_chip_entry from 26
};
ZMT_SIZE(zmt_mel_explicit_retirement, 26);

struct ZMT_PACKED zmt_mel_fpga_upset {
    struct zmt_mel_entity hdr;
    u64 timestamp;               // 4
    u32 sbeu;                    // 12: single-bit upsets
    u32 sbeu_fatal;              // 16
    u32 mbeu;                    // 20: multi-bit upsets
};
ZMT_SIZE(zmt_mel_fpga_upset, 24);

struct ZMT_PACKED zmt_mel_action_remove {
    struct zmt_mel_entity hdr;
    u16 leb;                     // 4: the LEB is retired
};
ZMT_SIZE(zmt_mel_action_remove, 6);

struct ZMT_PACKED zmt_mel_action_retire_chips {
    struct zmt_mel_entity hdr;
    u16 leb;                     // 4
    u32 chips[ZMT_MEL_CHIP_WORDS];   // 6: chip i = bit i % 32 of word i / 32
};
ZMT_SIZE(zmt_mel_action_retire_chips, 66);

// Erase count, written GiB and wall-clock seconds of the event before it.
struct ZMT_PACKED zmt_mel_info {
    struct zmt_mel_entity hdr;
    u64 value;                   // 4
};
ZMT_SIZE(zmt_mel_info, 12);

struct ZMT_PACKED zmt_mel_page_pad {
    struct zmt_mel_entity hdr;
    u32 entity_count;            // 4
};
ZMT_SIZE(zmt_mel_page_pad, 8);

// --- QUERY_MEL reply ------------------------------------------------------

// Head of the caller's QUERY_MEL buffer: its size in bytes on input; on
// -ENOSPC the size needed (plus 4096). On success the buffer holds
// zmt_mel_header and the entity stream.
struct zamtrel_ioctl_mel_buffer {
    u32 size;
    u32 reserved4;
};
ZMT_SIZE(zamtrel_ioctl_mel_buffer, 8);

#define ZMT_MEL_SERIAL_LEN 129

// Followed by whole entities up to total_bytes; no page pads, no end code.
struct ZMT_PACKED zmt_mel_header {
    u32 total_bytes;             // header plus entities
    u32 pads;                    // 4
    u32 planes;                  // 8
    u32 banks;                   // 12
    u32 eb_count;                // 16: 16 significant bits
    u32 log_version;             // 20: ZMT_MEL_VERSION
    u32 program_time;            // 24: day stamp of the last map write
    char serial[ZMT_MEL_SERIAL_LEN];   // 28: NUL-terminated
    u32 primary_copy_eb;         // 157: 0xFFFF = none
    u32 shadow_copy_eb;          // 161
};
ZMT_SIZE(zmt_mel_header, 165);
ZMT_OFFSET(zmt_mel_header, log_version, 20);
ZMT_OFFSET(zmt_mel_header, serial, 28);
ZMT_OFFSET(zmt_mel_header, primary_copy_eb, 157);

// --- PLAYBACK_MEL_EVENT ---------------------------------------------------

struct zmt_mel_event_info {
    u64 erase_count;             // all ones = unknown (the driver takes the LEB's)
    u64 written_bytes;           // GiB; 0 = the channel's
    u64 timestamp;               // seconds; 0 = now
};
ZMT_SIZE(zmt_mel_event_info, 24);

// Event types of PLAYBACK_MEL_EVENT.
#define ZMT_MEL_EVENT_ECC_COUNTS 1u
#define ZMT_MEL_EVENT_ERASE_FAILURE 2u
#define ZMT_MEL_EVENT_PROGRAM_FAILURE 3u
#define ZMT_MEL_EVENT_INIT_FAILURE 4u
#define ZMT_MEL_EVENT_PAD_RETIRE 5u
#define ZMT_MEL_EVENT_FPGA_UPSET 6u

// Every byte not named for the event's type is zero.
struct zamtrel_ioctl_mel_event {
    u32 leb;                     // 0: 0 for initialization failures and upsets
    u32 type;                    // 4
    union {
        u8 ecc_counts[ZMT_MEL_CHIPS];          // type 1: per chip, 0 = none
        u32 chip_bits[ZMT_MEL_CHIP_WORDS];     // types 2, 3
        struct {                               // type 4
            u32 pad;
            u32 bank;                          // one bank index per record
            u32 slice;
        } init;
        u16 pad_values[ZMT_MEL_CHIPS];         // type 5: 0xFFFF = not retired
        struct {                               // type 6
            u64 timestamp;
            u32 sbeu;
            u32 sbeu_fatal;
            u32 mbeu;
        } upset;
    } u;                         // 8
    struct zmt_mel_event_info info;       // 968: types 1 to 5
    char tool[8];                // 992: type 5; no terminator needed
    char reason[8];              // 1000: type 5
    u8 injected;                 // 1008
    u8 reserved1009[7];
};
ZMT_SIZE(zamtrel_ioctl_mel_event, 1016);
ZMT_OFFSET(zamtrel_ioctl_mel_event, u, 8);
ZMT_OFFSET(zamtrel_ioctl_mel_event, u.init.slice, 16);
ZMT_OFFSET(zamtrel_ioctl_mel_event, u.upset.sbeu, 16);
ZMT_OFFSET(zamtrel_ioctl_mel_event, u.upset.mbeu, 24);
ZMT_OFFSET(zamtrel_ioctl_mel_event, info, 968);
ZMT_OFFSET(zamtrel_ioctl_mel_event, tool, 992);
ZMT_OFFSET(zamtrel_ioctl_mel_event, reason, 1000);
ZMT_OFFSET(zamtrel_ioctl_mel_event, injected, 1008);

// The first chip at or past chips that an ECC-count record (a count not 0)
// or a pad-retirement record (a value not 0xFFFF) names, or ZMT_MEL_CHIPS
// when it names none there. A channel of that many chips refuses such a
// record whole; records of other types name no chips this way.
static inline u32 zmt_mel_event_chip_past(const struct zamtrel_ioctl_mel_event *rec, u32 chips)
{
    const int by_count = rec->type == ZMT_MEL_EVENT_ECC_COUNTS;
    if (!by_count && rec->type != ZMT_MEL_EVENT_PAD_RETIRE)
        return ZMT_MEL_CHIPS;
    for (u32 chip = chips; chip < ZMT_MEL_CHIPS; chip++)
        if (by_count ? rec->u.ecc_counts[chip] != 0 : rec->u.pad_values[chip] != 0xFFFF)
            return chip;
    return ZMT_MEL_CHIPS;
}

#endif
