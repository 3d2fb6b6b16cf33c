// The log's LEBs: the LEB range of the log, the per-LEB records with their
// functional and process states, the used chain and the free pool ordered by
// erase count, and the reserve check that switches the device's write mode.
//
// Locking: the pool lock "zmt_leb" (spin) guards the used chain, the free
// pool, their counts and packet sums, the oldest and the append LEB.
// zmt_log_alloc_erased_leb and zmt_log_check_reserve expect it held;
// zmt_log_free_leb takes it. State changes go through the LEBs' state
// objects. Nothing here sleeps except creating and freeing the records.
#ifndef ZMT_LOG_POOL_H
#define ZMT_LOG_POOL_H

#include <zamtrel/zmt_types.h>

struct zmt_log;
struct zmt_log_leb;
struct zamtrel_channel;

// Functional state of an LEB.
enum {
    ZMT_LEB_FUNC_UNKNOWN = 1,
    ZMT_LEB_FUNC_ERASED = 2,
    ZMT_LEB_FUNC_WRITING = 3,
    ZMT_LEB_FUNC_CLOSED = 4,
    ZMT_LEB_FUNC_CORRUPT = 5,
    ZMT_LEB_FUNC_RETIRED = 6,
    ZMT_LEB_FUNC_USELESS = 7,
};

// Process state of an LEB: which agent owns it.
enum {
    ZMT_LEB_PROC_NORMAL = 1,
    ZMT_LEB_PROC_PENDING_NORMAL_SCAN = 2,
    ZMT_LEB_PROC_PENDING_URGENT_SCAN = 3,
    ZMT_LEB_PROC_SCAN = 4,
    ZMT_LEB_PROC_PENDING_NORMAL_GROOM = 5,
    ZMT_LEB_PROC_PENDING_URGENT_GROOM = 6,
    ZMT_LEB_PROC_GROOM = 7,
    ZMT_LEB_PROC_DATA_INTEGRITY_FAIL = 8,
    ZMT_LEB_PROC_BRICK = 9,
};

// Log flag bits (atomic).
enum {
    ZMT_LOG_FLAG_SPACE_SHORT = 1u << 1,
    ZMT_LOG_FLAG_POWER_CUT = 1u << 5,
};

// Reason of a write-mode change from the reserve check.
enum { ZMT_LOG_WRITE_MODE_RESERVE = 5 };

const char *zmt_leb_func_name(u32 state);
const char *zmt_leb_proc_name(u32 state);

// The log's LEB range on the channel: first = the lowest in-service LEB,
// last = the highest found scanning down to LEB 1 (0 when none is).
// -ENODEV, with a message, when no LEB of the channel is in service: the
// range would otherwise run off the per-LEB arrays.
int zmt_log_leb_range(const char *dev, const char *name, struct zamtrel_channel *ch, u16 *first,
                      u16 *count);

// Per-LEB records for every LEB of the channel (states UNKNOWN and NORMAL,
// no links, no EB note, no VBM record): hung on the log with the channel's
// LEB count. 0 or -ENOMEM. May sleep.
int zmt_log_lebs_create(struct zmt_log *log, u32 chan_lebs);
void zmt_log_lebs_destroy(struct zmt_log *log);

// Moves the LEB's functional state to new_state when it is one of the n
// listed states (n = 0: any other state): 1 moved, 0 refused.
int zmt_leb_func_transition(u16 leb, struct zmt_log *log, u32 new_state, int n, ...);
// True when b follows a in the used chain as appended at run time.
bool zmt_leb_seq_follows(struct zmt_log *log, u16 a, u16 b);
// 1 when an LEB of the used chain other than skip was opened at or before
// the log position of the stamp ((LEB sequence & 0xFFFFFFFFFF) << 24 |
// packet), so packets older than the stamp may still be on the media; else
// 0. Takes the pool lock.
int zmt_log_holds_older_than(struct zmt_log *log, u16 skip, u64 stamp);

// Packets that fit in the LEB's packet area, less the index-list share when
// every packet is noted in the lists.
u32 zmt_log_eb_data_packets(struct zmt_log *log, u16 leb);
u64 zmt_log_available_packets(struct zmt_log *log);
u32 zmt_log_used_eb_count(struct zmt_log *log);
u32 zmt_log_pooled_eb_count(struct zmt_log *log);

// The three reserve thresholds (packets) from the format's capacity in
// sectors and the channel's reserve figures r[0..3] (hundredths of a percent).
void zmt_log_set_thresholds(struct zmt_log *log, u64 capacity_sectors, const u32 r[4],
                            u32 chan_lebs);

// Pool lock held: the free LEB with the lowest erase count, or 0xFFFF (also
// when the head was not erased: it is then taken out of use).
u16 zmt_log_alloc_erased_leb(struct zmt_log *log);
// Puts an erased LEB into the free pool behind the LEBs of equal or lower
// erase count; takes the pool lock.
void zmt_log_free_leb(struct zmt_log *log, u16 leb);
// zmt_log_free_leb for every ERASED LEB of the range. 0.
int zmt_link_erased_lebs(struct zmt_log *log);
// Pool lock held: write-mode and wear-warning decisions, the groomer's
// space-short flag, and the client's write hold-off: flag SPACE_SHORT set
// (client slot space_short) while the free packets are at or below the
// runway, cleared (space_available) once they are above it.
void zmt_log_check_reserve(struct zmt_log *log);
// Packets the log keeps back for itself: its metadata (metadata blocks x
// sectors of a metadata page) and five LEBs.
u64 zmt_log_runway(const struct zmt_log *log);

#endif
