// The write path's submission. Writes of one range are ordered by their
// completions: a later overlapping write completes (and maps) after an
// earlier one because the channel appends and completes in log order. Each
// append's sectors are in the log's in-flight tree from just before it is
// submitted until its completion has mapped them, so the groomer never
// queues a copy of sectors a host write is about to replace.
#include "datapath/zmt_issue.h"

#include "channel/zmt_req_engine.h"
#include "channel/zmt_request.h"
#include "datapath/zmt_inflight.h"

void zmt_issue_insert_and_submit(struct zmt_log *log, struct brevon_request *req)
{
    const u64 n = req->packet_size ? req->length / req->packet_size : 0;
    zmt_inflight_set_range(req, req->first_lba, n ? n : 1);
    zmt_inflight_insert_and_issue(log, req);
}

void zmt_issue_remove(struct brevon_request *req) { zmt_inflight_remove_request(req); }
