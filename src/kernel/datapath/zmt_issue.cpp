// The write path's submission. Writes of one range are ordered by their
// completions: a later overlapping write completes (and maps) after an
// earlier one because the channel appends and completes in log order.
#include "datapath/zmt_issue.h"

#include "channel/zmt_req_engine.h"
#include "channel/zmt_request.h"

void zmt_issue_insert_and_submit(struct zmt_log *, struct brevon_request *req)
{
    brevon_submit_request(req);
}

void zmt_issue_remove(struct brevon_request *) {}
