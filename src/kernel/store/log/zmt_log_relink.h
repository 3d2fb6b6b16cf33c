// The used chain rebuilt from the LEBs' headers at attach, and LEBs taken
// out of it by reclaim.
//
// The relink runs during attach, single-threaded, before any agent starts.
// Unlink takes the pool lock "zmt_leb" and may run in any thread.
#ifndef ZMT_LOG_RELINK_H
#define ZMT_LOG_RELINK_H

#include <zamtrel/zmt_types.h>


struct zmt_log;

// 1 when first <= LEB < first + count; LEB 0 and 0xFFFF always give 0.
int zmt_log_leb_in_range(u16 leb, struct zmt_log *log);
// 1 when first <= LEB < first + count, LEB 0 included: the check for an LEB
// that names a slot of the log's range (chain neighbours, freeze, thaw).
int zmt_log_leb_valid(const struct zmt_log *log, u16 leb);
// 0 for a valid LEB; -EINVAL with "invalid LEB" and the range logged.
int zmt_log_leb_check(const struct zmt_log *log, u16 leb);
// Threads the LEBs of the log's format (format sequence) into the used
// chain by sequence, oldest to append LEB, all CLOSED. 0 (also for an empty
// log), or -EINVAL for a second corrupt LEB or, unless quiet, LEBs of
// another format.
int zmt_relink_leb_headers(struct zmt_log *log, u8 quiet);
// Takes the LEB out of the used chain: 0, or -EINVAL with a message for an
// LEB outside the log's range.
int zmt_log_unlink_leb(struct zmt_log *log, u16 leb);


#endif
