// How the write path hands an append to the channel: its LBA range is
// recorded as in flight, then it is submitted; its completion takes the
// range out again (completion context).
#ifndef ZMT_ISSUE_H
#define ZMT_ISSUE_H

struct zmt_log;
struct brevon_request;

void zmt_issue_insert_and_submit(struct zmt_log *log, struct brevon_request *req);
void zmt_issue_remove(struct brevon_request *req);

#endif
