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

#include <zamtrel/zmt_mel.h>
#include <zamtrel/zmt_types.h>
#include <stddef.h>

#include "kzmt_lock.h"

struct zamtrel_channel;
struct zmt_bch;
struct brevon_request;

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

// The on-media copy (little-endian), at byte ecc_chunk_size of page 0 of a
// copy LEB, behind the LEB's MAC header chunk.
enum {
    ZMT_LEB_MAP_MAGIC_LO = 0x47215A77u,
    ZMT_LEB_MAP_MAGIC_HI = 0x77A54B6Cu,
    ZMT_LEB_MAP_VERSION = 7,
    ZMT_LEB_MAP_VERSION_MIN = 5,      // older copies are not loaded
    ZMT_LEB_MAP_USER_BYTES = 32768,
    ZMT_LEB_MAP_COMMIT_TRIES = 32,
};
#define ZMT_LEB_MAP_MAGIC 0x77A54B6C47215A77ull

struct ZMT_PACKED zmt_leb_map_copy {
    u64 magic;
    u32 version;
    u32 primary_leb;
    u32 shadow_leb;
    u32 chips_per_bank;
    u32 banks;
    u32 planes;
    u32 leb_count;
    u32 day_stamp;                       // wall-clock seconds / 86400
    u32 pad_mask[16];                    // of the copy's own LEB, [2 x bank + plane]
    u8 user[ZMT_LEB_MAP_USER_BYTES];     // kept for the management side
};
ZMT_SIZE(zmt_leb_map_copy, 32872);
ZMT_OFFSET(zmt_leb_map_copy, day_stamp, 36);
ZMT_OFFSET(zmt_leb_map_copy, pad_mask, 40);
ZMT_OFFSET(zmt_leb_map_copy, user, 104);

// The in-memory media event log: a chain of chunks of whole entities.
enum {
    ZMT_MEL_CHUNK_ALLOC = 8192,
    ZMT_MEL_CHUNK_BYTES = 8176,
    ZMT_MEL_FPGA_UPSETS_MAX = 1000,
};
struct zmt_mel_chunk {
    struct zmt_mel_chunk *next;
    u32 used;
    u8 data[ZMT_MEL_CHUNK_BYTES];
};
static_assert(sizeof(struct zmt_mel_chunk) <= ZMT_MEL_CHUNK_ALLOC, "MEL chunk fits its allocation");

// Everything before the cursor is already on the copy.
struct zmt_mel_cursor {
    struct zmt_mel_chunk *chunk;
    u32 offset;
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
    struct zmt_bch *mac_bch;               // MAC header code of the scheme
    // media event log (under the mutex)
    struct zmt_mel_chunk mel;              // first chunk, embedded
    struct zmt_mel_cursor mel_cursor[2];   // per copy
    u32 fpga_upsets;                       // FPGA-upset entities kept
    u32 mel_entities;
    zamtrel_mutex mutex;                   // "zmt_iemh"
    // copy read errors: per copy slot, 1 + the LEB a read completion found
    // needing attention, 0 for none; set without the mutex, taken under it
    u32 copy_read_pending[2];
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
// 1 when the channel's LEB map is on the media (loaded from it at start or
// committed since), 0 when there is none or it was never written.
int zmt_leb_map_on_media(struct zamtrel_channel *ch);
void zmt_leb_map_recompute_bank(struct zamtrel_channel *ch, u32 bank, u16 leb);
void zmt_leb_map_restore_leb_pads(struct zamtrel_channel *ch, u16 leb);
// Takes the channel's program-failed pads out of an LEB's pad masks, bank
// by bank, while the bank keeps more than its minimum pads (the usable
// masks stay: the pads come back when the LEB's pads are next restored).
void zmt_leb_map_leave_out_failed_pads(struct zamtrel_channel *ch, u16 leb);
// The first call for an LEB (flag bit 4 of its info entry, set atomically)
// recomputes every bank of it from its pad masks; later calls do nothing.
void zmt_leb_map_set_up_banks_once(struct zamtrel_channel *ch, u16 leb);

// ---- persistence (thread context: these issue synchronous media requests) ----

// Probes the channel's first LEBs for a copy, loads the better copy and its
// event log, rewrites a copy that lost and gives every LEB its pads and state
// back. 0, or a negative code with the map left reset.
int zmt_leb_map_load(struct zamtrel_channel *ch);
// The post-registration load: a failed load disables attach.
int zmt_leb_map_load_at_start(struct zamtrel_channel *ch);
// Writes both copies (force: rewrite them whole). 0 only when both copies
// were written; a copy that stays unwritable after 32 attempts switches the
// client's write mode (when a log is attached) and its code is returned.
int zmt_leb_map_commit(struct zamtrel_channel *ch, int force);
int zmt_leb_map_commit_locked(struct zamtrel_channel *ch, int force);  // mutex held
int zmt_leb_map_hold_commits(struct zamtrel_channel *ch, int hold);
int zmt_leb_map_set_user_area(struct zamtrel_channel *ch, const void *area);
int zmt_leb_map_refresh_weekly(struct zamtrel_channel *ch);
int zmt_leb_map_usable_percent(struct zamtrel_channel *ch, u32 *out);
// 1 when the MAC header at the start of a completed read's buffer decodes
// with the map's code (dewhitened unless in raw media mode), else 0.
// Completion context: no lock, no sleep.
int zmt_leb_map_check_read_header(struct zamtrel_channel *ch, struct brevon_request *req);
int zmt_leb_map_read_leb_header(struct zamtrel_channel *ch, u8 *buf, u16 leb);
int zmt_leb_map_build_leb_header(struct zamtrel_channel *ch, u8 *buf, u16 leb);
// zmt_leb_map_build_leb_header for an LEB the log opens for appending: its
// pads restored, less the channel's program-failed pads.
int zmt_leb_map_build_append_header(struct zamtrel_channel *ch, u8 *buf, u16 leb);
// Helpers of the load and the event log (mutex held).
int zmt_leb_map_load_copy(struct zamtrel_channel *ch, u16 leb, u8 *image);
int zmt_leb_map_find_copy_end(struct zamtrel_channel *ch, u16 leb, s32 *count, u32 *next_page);
int zmt_leb_map_write_copy(struct zmt_leb_map *map, struct zamtrel_channel *ch, u32 c);
int zmt_leb_map_write_page(struct zmt_leb_map *map, struct zamtrel_channel *ch, u32 c, const u8 *buf);
int zmt_leb_map_shrink(struct zmt_leb_map *map, struct zamtrel_channel *ch, u32 c);
u32 zmt_leb_map_page_limit(const struct zamtrel_channel *ch, u16 leb);
// The page of a copy LEB where its media event log starts: the first page
// past the LEB header chunk and the copy. Page 1 whenever page 0 holds
// both; 0 when the LEB cannot hold them at all.
u32 zmt_leb_map_mel_first_page(const struct zamtrel_channel *ch, u16 leb);
// True when all n bytes read as erased flash (0xFF).
static inline bool zmt_bytes_erased(const u8 *p, u32 n)
{
    for (u32 i = 0; i < n; i++)
        if (p[i] != 0xFF)
            return false;
    return true;
}
// Chips of the channel: banks x planes x total pads (at most 480).
u32 zmt_leb_map_chip_count(const struct zmt_leb_map *map);

// ---- media event log (zmt_mel.cpp) ----

// Reserves a zeroed entity at the end of the chain; null when no chunk can
// be had or the length is out of bounds. Mutex held.
u8 *zmt_mel_append(struct zmt_leb_map *map, u16 code, u16 length, int use_pool);
void zmt_mel_clear(struct zmt_leb_map *map, int to_pool);
// Bytes of all entities in memory.
u32 zmt_mel_bytes(const struct zmt_leb_map *map);
int zmt_mel_replay(struct zamtrel_channel *ch, u16 leb, u8 *page_buf, u8 *entity_buf);
int zmt_mel_apply_action(struct zamtrel_channel *ch, const u8 *entity);
int zmt_mel_write(struct zmt_leb_map *map, struct zamtrel_channel *ch, u32 c, u8 *page_buf);
int zmt_mel_log_info(struct zamtrel_channel *ch, u16 leb, const struct zmt_mel_event_info *info);
int zmt_mel_log_fpga_upset(struct zamtrel_channel *ch, u64 time, u32 single, u32 fatal, u32 multi);
int zmt_leb_map_retire_chip(struct zamtrel_channel *ch, u16 leb, u32 chip);
int zmt_mel_log_chip_failures(struct zamtrel_channel *ch, u16 leb, const struct zmt_mel_event_info *info);
int zmt_leb_map_ecc_event(struct zamtrel_channel *ch, const struct zamtrel_ioctl_mel_event *rec);
int zmt_leb_map_copy_read_error(struct zamtrel_channel *ch, u16 leb, int attention);
// Applies the copy read errors noted since the last call: the MEL entries
// (ECC correction, retire chips) and the drop of the copy's chips. The
// first takes the mutex, sleeping for it only when may_wait (thread context,
// never from a completion); without may_wait a held mutex gives -11 and the
// errors stay noted. The channel worker must not wait: a mutex holder may be
// waiting for the worker to complete its writes. The second runs with the
// mutex held. 0, or the first negative code met.
int zmt_leb_map_apply_copy_read_errors(struct zamtrel_channel *ch, int may_wait);
int zmt_leb_map_apply_copy_read_errors_locked(struct zamtrel_channel *ch);
// Fills the caller's buffer (its first u32 is its size) with the reply.
int zmt_leb_map_query_mel(struct zamtrel_channel *ch, void *user_buf);
typedef int (*zmt_old_mel_apply_fn)(struct zamtrel_channel *ch, u16 leb, u32 chip);
int zmt_old_mel_replay_action(struct zamtrel_channel *ch, const u8 *record, u32 length, zmt_old_mel_apply_fn apply);

#endif
