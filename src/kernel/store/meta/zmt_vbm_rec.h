// Validity-bitmap records: each LEB's validity bitmap written into the log
// from time to time as a record (a header sector with the LEB and a stamp,
// then the LEB's bitmap blocks), so that after a crash an LEB's bitmap is
// its newest record plus the writes after the record's stamp.
//
// A stamp is a log position, (LEB sequence & 0xFFFFFFFFFF) << 24 | (packet
// & 0xFFFFFF); stamps compare by the sign of their difference. LEBs wait in
// the log's VBM queue, oldest committed stamp first; when the oldest falls
// behind the threshold (the middle of the log), the kick writes its record
// again with a request of a small reserve.
//
// Locking: the queue, the reserve, the cursor, the threshold and every LEB's
// stamps and record location belong to the log's pool lock "zmt_leb";
// pending-write counts are atomic. Functions marked "pool lock held" expect
// it; the others take it themselves. The kick, preparation and completion
// run outside it; completion runs in the thread that completes the
// channel's requests and takes the forward map's semaphore, so it may
// sleep. Start, recovery, record reads and invalidation sleep.
#ifndef ZMT_VBM_REC_H
#define ZMT_VBM_REC_H

#include <zamtrel/zmt_types.h>

#include "channel/zmt_sys_lba.h"


struct zmt_log;
struct zmt_log_leb;
struct zmt_device;
struct brevon_request;
struct zamtrel_ioctx;
struct lrbtree_run;

enum {
    ZMT_VBM_REC_HEADER_BYTES = 16,
    ZMT_VBM_RESERVE_REQUESTS = 4,
    ZMT_VBM_DIVISOR = 2,
};
// Request flag of a reserve request (handed back to the reserve at completion).
#define ZMT_VBM_RF_RESERVE (1ull << 7)
#define ZMT_VBM_RF_ISSUE (0x880ull)
#define ZMT_VBM_RF_ATOMIC (0x80100ull)

// Header sector of a record, little-endian.
struct zmt_vbm_rec_header {
    u16 zero0;
    u16 leb;
    u32 zero4;
    u64 stamp;
};
static_assert(sizeof(struct zmt_vbm_rec_header) == ZMT_VBM_REC_HEADER_BYTES, "VBM record header");

// One record write: the request that carries it and what its completion
// needs. The reserve holds four, built at start; the groomer brings its own
// for zmt_vbm_write_leb.
struct zmt_vbm_write {
    struct zmt_vbm_write *next;        // reserve list
    struct zamtrel_ioctx *ioctx;       // the channel request and its scatter list
    struct zmt_log *log;
    u64 first_lba;
    u32 lbas;                          // record length in sectors
    u16 leb;                           // the LEB described
    struct zmt_vbm_rec_header header;
};

static inline u64 zmt_vbm_stamp(u64 sequence, u32 packet) {
    return ((sequence & 0xFFFFFFFFFFull) << 24) | (packet & 0xFFFFFFu);
}
// a older than b.
static inline bool zmt_vbm_stamp_before(u64 a, u64 b) { return (s64)(a - b) < 0; }

// Attach, before relink: empty queue and reserve, cursor unset, threshold
// 0, divisor 2, every LEB of the channel reset.
void zmt_vbm_init(struct zmt_log *log);
// Attach, after relink (log keeps records): the reserve of four requests
// (waiting for each) and the zero page that pads record headers, every LEB
// of the used chain queued in log order, the threshold. 0 or -ENOMEM (what
// was taken is given back).
int zmt_vbm_start(struct zmt_log *log);
// Detach or failed attach: the reserve's requests go back to the channel
// and the padding page is freed.
void zmt_vbm_release_requests(struct zmt_log *log);
// Record fields of one LEB: stamps at the LEB's own start, no record.
void zmt_vbm_leb_reset(struct zmt_log *log, struct zmt_log_leb *l);
// Pool lock held: a new append LEB joins the queue's tail.
void zmt_vbm_leb_link(struct zmt_log *log, u16 leb);
// The LEB leaves the log: cursor kept in place, threshold recomputed, out
// of the queue; then the kick when asked. Takes the pool lock.
void zmt_vbm_leb_unlink(struct zmt_log *log, u16 leb, int kick);
// Pool lock held: the threshold for a log of n LEBs.
void zmt_vbm_update_threshold(struct zmt_log *log, u32 n);
// 1 when the oldest committed record does not cover what was appended at
// pos: its stamp, the first position it leaves out, is at or before pos.
// 0 also for a log that keeps no records or an empty queue. Takes the pool
// lock.
int zmt_vbm_write_pending_before(struct zmt_log *log, u64 pos);

// The kick: writes the records that are due, at most divisor of them.
// None while appends are held (below): the kick is kept for the release.
void zmt_vbm_write_due(struct zmt_log *log);
// Appends whose packets are marked valid only some time after their
// request completed (the groomer's copies, marked when the groomer finishes
// them) hold records back from issue until they are marked: a record's
// bitmap taken in between would describe their packets as invalid, and a
// rebuild from it would drop them. A trim holds them from its note's
// append until the map has dropped the range: a record taken in between
// would stamp the trimmed packets valid past the note. The hold comes
// before the append is issued; the release (of n appends) after their
// marks, or when they were not issued, and it performs a kick that came
// meanwhile. Takes the pool lock; thread context.
void zmt_vbm_hold(struct zmt_log *log, u32 n);
void zmt_vbm_release(struct zmt_log *log, u32 n);
// The same for one trim, which is also counted apart (zmt_vbm_write_leb).
void zmt_vbm_hold_trim(struct zmt_log *log);
void zmt_vbm_release_trim(struct zmt_log *log);
// Prepares w's request to write the LEB's record now; on failure the
// in-flight stamp is withdrawn and the code returned. The caller submits.
// While a trim is held the record keeps the LEB's committed stamp.
int zmt_vbm_write_leb(struct zmt_log *log, struct zmt_vbm_write *w, u16 leb);
// Pool lock held: the stamp of a write that starts now, in w's header.
void zmt_vbm_write_begin(struct zmt_log *log, struct zmt_vbm_write *w, u16 leb);
// Pool lock held: withdraws a begun write.
void zmt_vbm_write_abort(struct zmt_log *log, struct zmt_vbm_write *w);
// Fills w's request: an append of the record's packets (header, padding,
// the LEB's bitmap blocks mapped in place). 0 or the mapping's code.
int zmt_vbm_write_prepare(struct zmt_log *log, struct zmt_vbm_write *w);
// Completion of a record write (the request's callback).
void zmt_vbm_write_done(struct brevon_request *req);

// Reclaim: unmaps the LEB's record and forgets it. The unmap's result.
int zmt_vbm_leb_invalidate(struct zmt_log *log, u16 leb);
// Unmaps the record LBAs of the LEB; a failure fails the log.
int zmt_vbm_record_invalidate(struct zmt_log *log, u16 leb);
// Reads the first sectors of the LEB's record through the device into buf
// of buf_bytes: -EINVAL with a message when they do not fit, else the read's
// result.
int zmt_vbm_record_read(struct zmt_log *log, u16 leb, u32 sectors, void *buf, u32 buf_bytes);
// Attach scan: record locations from the forward map, stamps from the
// records' header sectors (unless skip_stamps) read into the scratch page,
// the queue sorted by stamp. A record that does not fit the scratch page is
// refused before anything is read (-EINVAL); a header that does not describe
// its LEB drops that LEB's record. 0 or the first failure.
int zmt_vbm_recover(struct zmt_log *log, int skip_stamps, void *scratch, u32 scratch_bytes);

// Gathering of one record during the recovery walk.
struct zmt_vbm_recover_ctx {
    struct zmt_log *log;
    u16 rec_leb;                       // 0xFFFF: none being gathered
    u64 first_lba;
    u64 seen;
    u64 first_addr;
    u16 holding_leb;
    u32 offset;
};
int zmt_vbm_recover_range(u64 lba, u64 count, void *ctx, u64 addr, struct lrbtree_run *rec);
int zmt_vbm_recover_gap(u64 lba, u64 count, void *ctx);


#endif
