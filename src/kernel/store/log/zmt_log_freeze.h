// Frozen LEBs: while an LEB is frozen, reads that need it wait on its
// parked list instead of touching it; thawing (or a failure) releases them.
//
// The frozen flag and the parked list change under the LEB's
// "freeze_data_lock" (spin); parked reads are resumed after it is dropped,
// so a resume may take other locks and sleep. Freeze, thaw and release run
// in thread context.
#ifndef ZMT_LOG_FREEZE_H
#define ZMT_LOG_FREEZE_H

#include <zamtrel/zmt_types.h>


struct zmt_log;
struct zmt_log_leb;
struct zmt_log_leb_link;

// Sets (clears) the LEB's frozen flag; an LEB outside the log's range is
// refused with a message. Thaw releases the parked reads with status 0.
void zmt_log_leb_freeze(struct zmt_log *log, u16 leb);
void zmt_log_leb_thaw(struct zmt_log *log, u16 leb);
// The read path's side: parks the read (its link) when the LEB is frozen:
// 1 parked, 0 not frozen (the read goes on).
int zmt_log_leb_park(struct zmt_log_leb *rec, struct zmt_log_leb_link *read);
// Resumes every read parked on the LEB (on every LEB of the log's range)
// with the status: 0 lets it go on, a negative status fails it.
void zmt_leb_release_parked(struct zmt_log_leb *rec, int status);
void zmt_log_release_all_parked(struct zmt_log *log, int status);


#endif
