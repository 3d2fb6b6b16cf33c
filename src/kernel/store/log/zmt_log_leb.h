// The log's record of one LEB: its place in log order, its states, its links
// in the used chain or the free pool, its validity and cache-bit counts and
// the state of its validity-bitmap record and the count of host reads that
// resolved to it and are not yet back. One per LEB of the channel, in an
// array indexed by LEB number.
//
// Locking: "bitmap_data_lock" guards the LEB's validity bits in a
// cache-formatted log and its packet states; the valid count and the reader
// count change only by atomic add and subtract; next and previous belong to
// the log's pool lock; the two state objects carry their own locks.
#ifndef ZMT_LOG_LEB_H
#define ZMT_LOG_LEB_H

#include <zamtrel/zmt_types.h>

#include "kzmt_lock.h"
#include "kzmt_state.h"

struct zmt_log_leb_link {
    struct zmt_log_leb_link *next;
    struct zmt_log_leb_link *prev;
};

enum { ZMT_LOG_LEB_CACHE_COUNTERS = 16 };

struct zmt_log_leb {
    u64 sequence;                          // place in log order
    u32 format_version;                    // version field of its EB header
    struct zmt_state_object process_state;
    struct zmt_state_object functional_state;
    zamtrel_spinlock bitmap_data_lock;     // "bitmap_data_lock"
    u16 next;                              // 0xFFFF: none
    u16 prev;
    u32 reserved0;
    zamtrel_spinlock freeze_data_lock;     // "freeze_data_lock"
    struct zmt_log_leb_link agent_link;    // groomer and scanner queues
    u32 groom_reason;                      // why it was queued for grooming
    struct zmt_log_leb_link parked;        // reads waiting on a frozen LEB
    u64 eb_note_addr;                      // newest EB note, all ones for none
    volatile u32 valid_packets;
    volatile u32 readers;                  // host reads in flight on the LEB (zmt_leb_reader_get)
    u32 peak_valid_packets;
    u64 cache_counters[ZMT_LOG_LEB_CACHE_COUNTERS];
    u32 reserved1;
    u8 frozen;
    u32 format_sequence;
    u32 skip_first_offset, skip_end_offset;  // packets a scan steps over
    u32 skip_first_packet, skip_end_packet;
    u32 vbm_pending;                       // validity-bitmap record state
    u64 vbm_committed;
    u64 vbm_in_flight;
    u32 vbm_rec_offset;
    u16 vbm_rec_leb;                       // 0xFFFF: no record
    u16 vbm_rec_word;
    struct zmt_log_leb_link vbm_link;
};

// A host read that found sectors of the LEB in the forward map counts itself
// in before it lets go of the map's lock, and out once the card has
// returned the data. The reclaim erases the LEB only when no such read is
// left, so a read never meets the LEB erased or written anew. Atomic, no
// lock: called on the read path for every LEB a pass reads from.
static inline void zmt_leb_reader_get(struct zmt_log_leb *rec)
{
    __atomic_add_fetch(&rec->readers, 1, __ATOMIC_SEQ_CST);
}
static inline void zmt_leb_reader_put(struct zmt_log_leb *rec)
{
    __atomic_sub_fetch(&rec->readers, 1, __ATOMIC_SEQ_CST);
}
static inline u32 zmt_leb_readers(const struct zmt_log_leb *rec)
{
    return __atomic_load_n(&rec->readers, __ATOMIC_SEQ_CST);
}

#endif
