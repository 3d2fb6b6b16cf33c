// The LEB map of a channel: one record per LEB saying which pads of every
// bank and plane are usable, which pad holds parity, the resulting page byte
// counts, the whitening seed and scheme, and the LEB's service state.
//
// Only the map writes the records (under its mutex, or the channel's issue
// lock when actions are applied); every reader uses the accessors below
// without a lock and may see the old or the new value of one word. A bank's
// parity pad, data-pad mask and byte counts are always recomputed from its
// pad masks by zmt_leb_map_recompute_bank.
#ifndef ZMT_LEBMAP_H
#define ZMT_LEBMAP_H

#include <zamtrel/zmt_types.h>
#include <stddef.h>

#include "kzmt_lock.h"

struct zamtrel_channel;

enum {
    ZMT_LEB_STATE_IN_SERVICE = 0,
    ZMT_LEB_STATE_MAP_COPY = 1,
    ZMT_LEB_STATE_RETIRED = 2,
};

// Flag byte of a record.
enum {
    ZMT_LEB_FLAG_HEADER_BAD = 1u << 0,     // LEB header unreadable
    ZMT_LEB_FLAG_WHITEN_GEN1 = 1u << 1,    // first-generation whitening
    ZMT_LEB_FLAG_WHITEN_GEN2 = 1u << 2,    // second-generation whitening
};

// 74 u32 words, 296 bytes.
struct zmt_leb_map_record {
    u16 seed;                 // whitening seed
    u16 spare0;
    u32 pad_mask[16];         // [2 x bank + plane]
    u32 parity_pad[8];        // per bank; all ones = none
    u32 data_mask[8];         // plane-0 mask without the parity pad
    u32 usable_mask[8];
    u8 state;
    u8 flags;
    u16 spare1;
    u32 media_bytes[8];       // raw bytes of one page of the bank
    u32 data_bytes[8];        // data bytes of one page of the bank
    u32 plane_bytes[16];      // raw bytes per [2 x bank + plane]
};
static_assert(sizeof(struct zmt_leb_map_record) == 296, "LEB map record is 74 words");
static_assert(offsetof(struct zmt_leb_map_record, pad_mask) == 4 * 1, "pad masks at word 1");
static_assert(offsetof(struct zmt_leb_map_record, parity_pad) == 4 * 17, "parity at word 17");
static_assert(offsetof(struct zmt_leb_map_record, data_mask) == 4 * 25, "data masks at word 25");
static_assert(offsetof(struct zmt_leb_map_record, usable_mask) == 4 * 33, "usable at word 33");
static_assert(offsetof(struct zmt_leb_map_record, state) == 4 * 41, "state at word 41");
static_assert(offsetof(struct zmt_leb_map_record, media_bytes) == 4 * 42, "media bytes at word 42");
static_assert(offsetof(struct zmt_leb_map_record, data_bytes) == 4 * 50, "data bytes at word 50");
static_assert(offsetof(struct zmt_leb_map_record, plane_bytes) == 4 * 58, "plane bytes at word 58");

struct zmt_leb_map_copy_slot {
    u16 leb;            // 0xFFFF = none
    u16 pages_written;
    u32 spare;
};

enum {
    ZMT_LEB_MAP_IMAGE_BYTES = 0x100D0,   // two copy images
    ZMT_LEB_MAP_COPY_BYTES = 32872,
};

// The map object. Loading and committing on media add their state after the
// copy slots; the records close the object.
struct zmt_leb_map {
    // geometry words
    u32 chips_per_bank;   // planes x total pads
    u32 total_pads;
    u32 banks;
    u32 planes;
    u32 leb_count;
    u32 blocks_per_chip;
    u32 block_range_base;
    u8 copy_error[2];
    u32 copy_valid[2];
    struct zmt_leb_map_copy_slot copy[2];  // 0 primary, 1 shadow
    u8 *images;                            // ZMT_LEB_MAP_IMAGE_BYTES
    u8 *page_buffer;                       // page-size bytes
    u8 *verify_page;                       // page-size bytes
    u8 commit_hold;
    u32 mac_scheme;                        // 0: up to 24 data pads, 1: 25 to 32
    u32 page_bytes;                        // size of each page buffer
    size_t alloc_bytes;
    zamtrel_mutex mutex;                   // "zmt_iemh"
    struct zmt_leb_map_record rec[];
};

size_t zmt_leb_map_size(u32 leb_count);

// Accessors; LEB numbers are 16-bit. "Outside the map" = at or past the
// map's LEB count (and every LEB of a channel without a map).
u32 zmt_leb_map_get_state(const struct zamtrel_channel *ch, u16 leb);
int zmt_leb_map_is_in_service(const struct zamtrel_channel *ch, u16 leb);
u32 zmt_leb_map_count_in_service(const struct zmt_leb_map *map, u32 first, u32 count);
struct zmt_leb_map_record *zmt_leb_map_get_record(const struct zamtrel_channel *ch, u16 leb);
u32 zmt_leb_map_bank_pad_mask(const struct zamtrel_channel *ch, u16 leb, u32 bank);
u32 zmt_leb_map_bank_plane_bytes(const struct zamtrel_channel *ch, u16 leb, u32 bank);
u32 zmt_leb_map_bank_media_bytes(const struct zamtrel_channel *ch, u16 leb, u32 bank);
u32 zmt_leb_map_bank_data_bytes(const struct zamtrel_channel *ch, u16 leb, u32 bank);
u32 zmt_leb_map_leb_media_bytes(const struct zamtrel_channel *ch, u16 leb);
u32 zmt_leb_map_leb_data_bytes(const struct zamtrel_channel *ch, u16 leb);
u32 zmt_leb_map_parity_pad(const struct zamtrel_channel *ch, u16 leb, u32 bank);
u32 zmt_leb_map_data_mask(const struct zamtrel_channel *ch, u16 leb, u32 bank);
u32 zmt_leb_map_plane0_chip(const struct zamtrel_channel *ch, u32 chip);

// Parity pad of a bank: all ones for none.
u32 zmt_select_parity_pad(u32 parity_width, u32 total_pads, u32 pad_mask, u32 key);
// Largest multiple of a not above v that is also a multiple of b; 0 if none.
u32 zmt_round_down_to_both(u32 v, u32 a, u32 b);

// Life of the in-memory map. Create may sleep; it logs and returns -12 or -22
// and leaves nothing allocated on failure.
int zmt_leb_map_create(struct zamtrel_channel *ch);
void zmt_leb_map_destroy(struct zamtrel_channel *ch);
// Reset every record to all pads usable, state 0, seed 0; takes the mutex.
void zmt_leb_map_reset(struct zamtrel_channel *ch);
// Forget both copies; the records stay; takes the mutex.
void zmt_leb_map_clear(struct zamtrel_channel *ch);
void zmt_leb_map_recompute_bank(struct zamtrel_channel *ch, u32 bank, u16 leb);
void zmt_leb_map_restore_leb_pads(struct zamtrel_channel *ch, u16 leb);

#endif
