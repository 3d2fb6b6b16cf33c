// The per-LEB part of the metadata checkpoint: one record per LEB of a log,
// kept in metadata blocks of the LEB-record region. A clean detach saves the
// LEBs' counts, EB note address and VBM stamp with figures of the channel's
// per-LEB info; the next clean attach loads them instead of rebuilding.
//
// Save and load run while the log's agents are stopped or not yet started.
// For a cache-formatted log each record is copied under its LEB's
// "bitmap_data_lock" so the cache-bit counters are consistent; the log's
// totals are then changed under "cachebits" (taken second). Block lookups
// may sleep: thread context only.
#ifndef ZMT_LEB_RECORD_H
#define ZMT_LEB_RECORD_H

#include <stddef.h>
#include <zamtrel/zmt_types.h>

struct zmt_md_layout;

enum {
    ZMT_LEB_RECORD_MAGIC = 0x43C0FFEE,
    ZMT_LEB_RECORD_BYTES = 72,
    ZMT_LEB_RECORD_CACHE_BYTES = 200,   // with the packed cache-bit counters
};

// On media, little-endian.
struct zmt_leb_record {
    u32 magic;
    u32 peak_valid_packets;
    u32 valid_packets;
    u32 erase_count;
    u32 last_write_time;
    u32 index_packets;
    u64 eb_note_addr;
    u64 vbm_committed;
    u32 bank_reads[8];
    u64 cache_counters[16];   // cache-formatted logs only
};
static_assert(sizeof(struct zmt_leb_record) == ZMT_LEB_RECORD_CACHE_BYTES, "LEB record size");
static_assert(offsetof(struct zmt_leb_record, eb_note_addr) == 24, "EB note address at 24");
static_assert(offsetof(struct zmt_leb_record, vbm_committed) == 32, "VBM stamp at 32");
static_assert(offsetof(struct zmt_leb_record, bank_reads) == 40, "read counts at 40");
static_assert(offsetof(struct zmt_leb_record, cache_counters) == ZMT_LEB_RECORD_BYTES,
              "cache-bit counters behind the short record");

// Block key and byte offset of the LEB's record. 0.
int zmt_leb_record_locate(const struct zmt_md_layout *layout, u16 leb, u64 *key, u32 *offset);
// Writes the record of every LEB of the layout's range into its block
// (created when missing, marked dirty). 0, or 1 when a block could not be
// had (the checkpoint then fails).
int zmt_leb_records_save(struct zmt_md_layout *layout);
// Restores every LEB of the range from its record, in LEB order: 0; 1 when
// a block is missing; -EIO for a record with a bad magic or an EB note
// address that names no packet of the channel (earlier LEBs stay restored). Stored read counts are added to the counts already gathered.
int zmt_leb_records_load(struct zmt_md_layout *layout);
int zmt_leb_records_prepare(struct zmt_md_layout *layout);
int zmt_leb_records_destroy(struct zmt_md_layout *layout);
// Clears one LEB's checkpointed state: valid counts, cache-bit counters
// (under "cachebits"), its validity-bitmap blocks (zero-filled where they
// exist; none are created) and, for a cache-formatted log, its cache bits. 0.
int zmt_leb_record_reset(struct zmt_md_layout *layout, u16 leb);
// zmt_leb_record_reset for every LEB of the range. 0.
int zmt_leb_records_reset(struct zmt_md_layout *layout);

#endif
