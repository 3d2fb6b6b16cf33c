// Where a data append landed, as the data path maps it: the log addresses
// of its packets, split where the run crossed an LEB's end.
#ifndef TESTS_SRC_KERNEL_STORE_APPEND_PLACE_H
#define TESTS_SRC_KERNEL_STORE_APPEND_PLACE_H

#include "channel/zmt_channel.h"
#include "channel/zmt_geometry.h"
#include "channel/zmt_req_engine.h"
#include "channel/zmt_request.h"
#include "store/log/zmt_log.h"

namespace zmt_test {

// The log address of the packet at byte offset `offset` of LEB `leb`.
inline u64 log_packet_addr(const zmt_log &log, const zmt_eb_layout &lay, u16 leb, u32 offset)
{
    return 16 + (u64)log.addr_stride * leb + (offset - lay.leading_bytes) / lay.packet_stride;
}

// A finished append of n packets: its status and, when it is 0, the first
// run (at the request's LEB and offset) and the rest, which goes on at the
// next LEB's first packet when the run crossed an LEB's end (rest_count 0
// otherwise). rest_count is as the request reports it: callers check it
// is not above n.
struct append_place {
    int status = 0;
    u64 first = 0;
    u32 first_count = 0;
    u64 rest = 0;
    u32 rest_count = 0;
};

// Submits ctx's append, waits for it and gives the request back. Thread
// context; sleeps.
inline append_place submit_and_place(const zmt_log &log, const zmt_eb_layout &lay, zamtrel_ioctx *ctx, u32 n)
{
    brevon_request *r = ctx->request;
    brevon_submit_request(r);
    zmt_ioctx_wait(ctx);
    append_place p;
    p.status = r->status;
    const u16 leb = r->leb;
    const u32 offset = r->offset;
    const zmt_request_position end = r->end_position;
    brevon_request_put(r);
    if (p.status)
        return p;
    p.rest_count = end.leb == leb ? 0 : (end.position - lay.leading_bytes) / lay.packet_stride;
    p.first_count = p.rest_count <= n ? n - p.rest_count : 0;
    p.first = log_packet_addr(log, lay, leb, offset);
    p.rest = log_packet_addr(log, lay, end.leb, lay.leading_bytes);
    return p;
}

}  // namespace zmt_test

#endif
