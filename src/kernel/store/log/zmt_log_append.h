// The log's erase-block transition: the next append LEB taken from the free
// pool, linked behind the append LEB, and the EB header written for it.
//
// Runs on the channel's EB-transition path inside the issue pass ("zmt_issue"
// held): never sleeps. Takes the log's pool lock "zmt_leb" across the
// allocation, both state moves, the link and the reserve check, and builds
// the header after releasing it.
#ifndef ZMT_LOG_APPEND_H
#define ZMT_LOG_APPEND_H

#include <zamtrel/zmt_types.h>

struct zmt_log;
struct zamtrel_channel;

// Slot 1 of the log's channel ops. `transition` is the channel's
// zmt_eb_transition record: on 0 its LEB word holds the new append LEB, its
// buffer the new LEB's header area and its byte count the log's header
// bytes. -ENOSPC without an erased LEB (the log unchanged), -EIO when a
// state move is refused, -EINVAL for a buffer smaller than the header area
// or a channel without a log.
int zmt_log_next_append_leb(struct zamtrel_channel *ch, void *transition);

// Fills the header area of a new append LEB of the log in buf (the log's
// header bytes): the LEB's MAC-header chunk, then the EB header with the
// LEB's erase count, wear flag and pad masks and the log's format fields,
// sequence and header tag; the LEB's write time is the header's open time
// and its equalization offsets start again from zero. 0 or -EINVAL (buffer
// too small, no LEB map).
int zmt_log_build_eb_header(struct zmt_log *log, u8 *buf, u32 buf_bytes, u16 leb, u64 sequence);

#endif
