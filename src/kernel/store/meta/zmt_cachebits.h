// Packet states of a cache-formatted log: four bits per packet (bit 0 set:
// dirty, not yet written back by the caching product), kept in chunks of
// 8,192 packets, each chunk the data page of a metadata block of the
// cache-bit region; and the live-packet counters per state, per LEB and for
// the whole log, so that questions about dirty data need no bit reads.
//
// Locking: an LEB's "bitmap_data_lock" guards its states and its counters;
// the log's "cachebits" lock guards the log's totals and the invalidation
// statistics; when both are held "bitmap_data_lock" comes first. The page
// routines below take no lock: their callers hold "bitmap_data_lock".
// Block lookups may sleep (thread context); the page routines may run in
// any context.
#ifndef ZMT_CACHEBITS_H
#define ZMT_CACHEBITS_H

#include <zamtrel/zmt_types.h>


struct zmt_log;
struct zmt_mblk;

enum {
    ZMT_CACHEBITS_CHUNK = 8192,   // packets per chunk page
    ZMT_CACHEBITS_STATES = 16,
    ZMT_CACHEBITS_DIRTY = 1,      // bit 0 of a state
};

// States of invalidated packets by invalidation kind.
struct zmt_cachebits_stats {
    u64 kind0[ZMT_CACHEBITS_STATES];
    u64 kind1[ZMT_CACHEBITS_STATES];
    u64 kind3_12[ZMT_CACHEBITS_STATES];
    u64 kind2[ZMT_CACHEBITS_STATES];
};

// What an invalidation is: its kind and, for kind 0, an extra counter array
// (16 counters) that also collects the states, or null.
struct zmt_cachebits_inval {
    u32 kind;
    u64 *extra;
};

// Sets up the "cachebits" lock and the zeroed statistics: 0 or -ENOMEM.
int zmt_cachebits_log_init(struct zmt_log *log);
void zmt_cachebits_log_teardown(struct zmt_log *log);

u64 zmt_cachebits_block_key(struct zmt_log *log, u16 leb, u32 chunk);
int zmt_cachebits_get_block(struct zmt_mblk **out, struct zmt_log *log, u16 leb, u32 chunk,
                            u32 mode);
void zmt_cachebits_chunk_split(u32 packet, u32 leb_packets, u32 *in_chunk, u32 *offset,
                               u32 *chunk, u32 *base);

// Records count newly written packets from (LEB, first packet) with the
// state of their write kind (7 for kinds 0 and 7, 2 for kind 9, nothing for
// others), following log order past the LEB's end. Takes "bitmap_data_lock"
// per chunk, then "cachebits"; neither may be held. 0 or a block failure.
int zmt_cachebits_record_range(struct zmt_log *log, u16 leb, u32 first, u32 count, u32 kind);
// Moves a span of one LEB's packets out of the live counters into the
// statistics of the invalidation kind and reports dirty runs to the destager
// (not for kind 12); the states stay. The caller holds the LEB's
// "bitmap_data_lock" and caps the span at the LEB's packets. Kinds 4 and 6
// do nothing. 0 or a block failure.
int zmt_cachebits_invalidate_span(struct zmt_log *log, u16 leb, u32 first, u32 count,
                                  const struct zmt_cachebits_inval *ctx);

// Page routines over one chunk page, packet k's state in byte k / 2 (low
// nibble for even k). Counters are arrays of 16.
void zmt_cachebits_clear_low_bit(u8 *page, u32 offset, u32 count, u64 *counters);
// Writes state s into count states that are 0 and adds count to counters[s].
void zmt_cachebits_fill(u8 *page, u32 offset, u32 count, u8 s, u64 *counters);
u32 zmt_cachebits_run_length(const u8 *page, u32 offset, u8 *ref, u32 count, u8 mask, int take);
u32 zmt_cachebits_run_length_counted(const u8 *page, u32 offset, u8 *ref, u32 count, u8 mask,
                                     int take, u64 *counters);
u64 zmt_cachebits_count_matching(const u64 *counters, u8 mask, u8 value);
void zmt_cachebits_counts_add(const u64 *src, u64 *dst);
void zmt_cachebits_counts_sub(const u64 *src, u64 *dst);
// For every nibble under mask where old and new differ: the old state's
// counter - 1, the new state's + 1.
void zmt_cachebits_counts_update(u64 old_word, u64 new_word, u64 *counters, u64 mask);
int zmt_cachebits_is_low_bit_clear(void *ctx, u8 state);
// Zero-fills the LEB's chunks, or removes them when the LEB is out of
// service (a missing block is fine then); -ENOENT when an in-service LEB has
// no first block; the first other failure is returned.
int zmt_cachebits_clear_leb(struct zmt_log *log, u16 leb);
// Read-path hook: nothing to do.
int zmt_log_note_read(struct zmt_log *log, u16 leb, u32 packet, u32 size, u32 flags);


#endif
