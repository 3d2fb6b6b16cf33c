// How the log fills the channel requests it writes and reads with: its EB
// layout and whole packets of it (the channel's setters). Plain field
// writes; any context.
#ifndef ZMT_LOG_REQ_H
#define ZMT_LOG_REQ_H

#include <zamtrel/zmt_types.h>

#include "channel/zmt_geometry.h"
#include "channel/zmt_req_engine.h"
#include "channel/zmt_request.h"

// The request takes the EB layout: header bytes (trailing bytes above them),
// packet data bytes and packet stride.
static inline void zmt_log_request_layout(struct brevon_request *req, const struct zmt_eb_layout *l) {
    zmt_request_set_layout(req, l);
}

// Whole packets of the layout: data operation "packets", count packets of
// data bytes, the packet type and first LBA, flags 0x2040.
static inline void zmt_log_request_packets(struct brevon_request *req, const struct zmt_eb_layout *l,
                                           u8 type, u32 count, u64 lba) {
    zmt_request_set_packets(req, l, type, count, lba);
}

#endif
