// Reclaim of a groomed LEB: the LEB leaves the log, its validity-bitmap
// record is dropped, erase notes written before and after the erase make an
// interrupted erase recoverable, chips that failed are marked in the LEB
// map, and the LEB returns to the free pool as erased or is retired.
//
// Runs in the groomer's thread, one LEB at a time, and sleeps (it polls the
// LEB's record writes and issues synchronous notes and the erase without a
// lock held). It takes the channel's "ecc-count-lock" around chip marks,
// the LEB's state locks for its state moves and the pool lock "zmt_leb" for
// the reserve check.
#ifndef ZMT_LOG_RECLAIM_H
#define ZMT_LOG_RECLAIM_H

#include <zamtrel/zmt_types.h>

struct zmt_log;

enum {
    ZMT_RECLAIM_MARK_BANK = 192,    // a bank that recorded a failed pad
    ZMT_RECLAIM_MARK_PARITY = 144,  // parity pads that failed the erase
};

// Every failure either fails the log (reason 7) or leaves the LEB retired.
void zmt_log_reclaim_eb(struct zmt_log *log, u16 leb);

#endif
