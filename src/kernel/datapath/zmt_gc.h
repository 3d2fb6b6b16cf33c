// Free-space control of an attached log: the gc record that the groomer,
// the groom selector and the scanners meet at. It keeps the gc state and
// switches, the free-space thresholds (runway, low and high water marks) and
// the space-short flag, the four LEB work queues, the groom pacing rate with
// the traffic counters the channel scheduler balances against, the
// groom-failure policy and the metadata compaction a detach runs.
//
// All space is counted in packets of the log.
//
// Locking: the queues and the process-state moves that go with them are
// guarded by the log's LEB-list lock "zmt_eb_maintainence"; "zmt_ggc"
// guards the agent pointers (groomer, selector) against start, stop and
// wake, and is taken before an agent's own lock; the state object's lock
// "zmt_gcs_state" is taken irqsave. The switches, thresholds and tuning
// values are plain words written by one party and read without a lock; the
// traffic counters are added to by the channel scheduler and zeroed by the
// groomer without a common lock (they only steer the pacing).
#ifndef ZMT_GC_H
#define ZMT_GC_H

#include <zamtrel/zmt_types.h>

#include "kzmt_lock.h"
#include "kzmt_state.h"
#include "store/log/zmt_groomer_info.h"
#include "store/log/zmt_log_leb.h"

struct zmt_log;
struct zmt_device;
struct zmt_groomer;
struct zmt_groom_selector;
struct brevon_request;
struct zamtrel_channel;

enum zmt_gcs_state {
    ZMT_GCS_NONE = 0,
    ZMT_GCS_INIT = 1,
    ZMT_GCS_RUNNING = 2,
    ZMT_GCS_ENDING = 3,
};

// Why an LEB was queued for grooming (kept in its LEB record).
enum zmt_groom_reason {
    ZMT_GROOM_REASON_NONE = 0,
    ZMT_GROOM_REASON_OLDEST = 1,
    ZMT_GROOM_REASON_BEST = 2,
    ZMT_GROOM_REASON_SCAN = 3,
    ZMT_GROOM_REASON_FORCED = 4,
};

enum {
    ZMT_GC_WINDOWS = ZMT_GROOMER_WINDOWS,
    ZMT_GC_FORCED_RATE = 800,
    ZMT_GC_REDUCED_AT = 5,        // failed LEBs that switch on reduced-write mode
    ZMT_GC_FAIL_AT = 9,           // failed LEBs that fail the device
    ZMT_WRITE_REASON_EXCESS_FAILURES = 10,
    ZMT_ATTACH_NO_GROOMER = 32,   // attach flag
};

struct zmt_gc_control {
    struct zmt_log *log;
    struct zmt_state_object state;          // "zmt_gcs_state"
    zamtrel_spinlock lock;                  // "zmt_ggc"
    struct zmt_log_leb_link urgent_groom;   // first in first out
    struct zmt_log_leb_link normal_groom;   // by valid packets, largest first
    u32 grooming_enabled;
    u32 scanner_enabled;
    u32 grooming_paused;
    u32 space_short;
    u64 compaction_target;
    u64 last_oldest_sweep;                  // ticks
    u64 last_idle_sample;                   // ticks
    u64 host_bytes;                         // host I/O since the last idle sample
    u8 idle;
    u8 cache_pick_best;
    struct zmt_groomer *groomer;
    struct zmt_groom_selector *selector;
    struct zmt_log_leb_link normal_scan;
    struct zmt_log_leb_link urgent_scan;
    s32 pacing_rate;
    u64 groom_read_bytes;
    u64 groom_append_bytes;
    u64 user_read_bytes;
    u64 user_append_bytes;
    u32 groom_failures;                     // LEBs in the data-integrity-fail state
    // The water deltas, the tunables and the effectiveness averages; the
    // log's "groomer" info nodes read and write them here (log->groomer).
    struct zmt_groomer_info info;
    u8 lock_ready;
};

// ---- life cycle (attach and detach) ----------------------------------------------------------
int zmt_gc_alloc(struct zmt_log *log);
int zmt_gc_start(struct zmt_log *log, u32 attach_flags);
// 0 once both agents run (the state RUNNING); the groomer's or the
// selector's start error with nothing left running; 1 when the state was
// not INIT.
int zmt_gc_run(struct zmt_log *log);
void zmt_gc_stop(struct zmt_log *log);
void zmt_gc_free(struct zmt_log *log);
static inline struct zmt_gc_control *zmt_log_gc(struct zmt_log *log);

// ---- switches and queries --------------------------------------------------------------------
void zmt_gc_pause_grooming(struct zmt_gc_control *gc);
void zmt_gc_resume_grooming(struct zmt_gc_control *gc);
void zmt_gc_wake(struct zmt_gc_control *gc);
u32 zmt_gc_grooming_enabled(struct zmt_log *log);
u32 zmt_gc_scanner_enabled(struct zmt_log *log);
int zmt_gc_groom_wanted(struct zmt_log *log);
int zmt_log_agents_stopping(struct zmt_log *log);

// ---- thresholds (packets) --------------------------------------------------------------------
void zmt_gc_set_watermarks(struct zmt_gc_control *gc);
u64 zmt_gc_runway(struct zmt_log *log);
u64 zmt_gc_low_water(struct zmt_log *log);
u64 zmt_gc_high_water(struct zmt_log *log);
// The log's reserve check reports its free packets: sets or clears the
// space-short flag (only while RUNNING), waking the selector when it is set.
void zmt_gc_note_free_space(struct zmt_log *log, u64 free_packets);

// ---- compaction at detach --------------------------------------------------------------------
int zmt_gc_compact_for_metadata(struct zmt_device *dev, u64 needed_packets);

// ---- pacing ----------------------------------------------------------------------------------
s32 zmt_gc_compute_pacing_rate(struct zmt_gc_control *gc, u16 leb);
void zmt_gc_record_effectiveness(struct zmt_gc_control *gc, u32 valid_at_start, u16 leb);
// The pacing rate's arithmetic: the factor f for a utilisation u (0..10000)
// and the rate at table index idx (0..32); 64-bit, saturated to the s32
// range.
u64 zmt_gc_pacing_factor(s32 u);
s32 zmt_gc_pacing_from(u64 f, u32 idx);
// Table index from the packets above the low water mark and the high water
// delta; a zero delta is refused (the index then says "at the wall", 32).
u32 zmt_gc_pacing_index(u64 excess, u64 high_delta);
// Channel slots 9 and 10.
void zmt_gc_account_request(struct zmt_log *log, struct brevon_request *req);
s32 zmt_gc_pacing_reply(struct zmt_log *log);
void zmt_gc_account_host_io(struct zmt_log *log, u64 bytes);

// ---- groom-failure policy --------------------------------------------------------------------
int zmt_gc_groom_failed(struct zmt_log *log, u16 leb);
// An emptied failed LEB returns to service (the selector's walks).
void zmt_gc_release_failed_leb(struct zmt_log *log, u16 leb);

// ---- LEB work queues (under the LEB-list lock) -----------------------------------------------
int zmt_leb_proc_transition(u16 leb, struct zmt_log *log, u32 new_state, int n, ...);
int zmt_gc_request_leb_groom(struct zmt_log *log, u16 leb);
int zmt_scan_request_leb(struct zmt_log *log, u16 leb, u32 urgent);
int zmt_gc_queue_leb_groom(struct zmt_log *log, u16 leb, u32 reason);
// The next LEB to groom (urgent queue first), moved to GROOM; 0xFFFF none.
u16 zmt_gc_next_groom_leb(struct zmt_gc_control *gc, u8 *urgent);
void zmt_gc_requeue_leb(struct zmt_gc_control *gc, u16 leb);
u16 zmt_gc_next_scan_leb(struct zmt_log *log);
void zmt_gc_scan_done(struct zmt_log *log, u16 leb);
int zmt_gc_groom_pending(struct zmt_gc_control *gc);
int zmt_gc_urgent_groom_pending(struct zmt_gc_control *gc);
int zmt_gc_normal_groom_pending(struct zmt_gc_control *gc);
int zmt_gc_scan_pending(struct zmt_gc_control *gc);
void zmt_gc_run_deferred(struct zamtrel_channel *ch);
void zmt_gc_replay_deferred(struct zmt_gc_control *gc);
// The LEB of a queue link.
u16 zmt_gc_link_leb(struct zmt_log *log, struct zmt_log_leb_link *link);

#include "store/log/zmt_log.h"

static inline struct zmt_gc_control *zmt_log_gc(struct zmt_log *log) { return log ? log->gc : nullptr; }

#endif
