// A log's in-flight range tree: the sector ranges of the media operations
// (writes, trims, atomic chains, validity-bitmap writes, the groomer's
// requests) issued to the channel and not yet completed. Nothing waits on
// it; it answers, under its lock, whether an operation in flight touches a
// span and where.
//
// A range goes in just before its operation is issued and comes out in the
// completion path after the forward map and the bitmaps show the
// operation's result and before the caller is told it finished. The tree is
// an interval red-black tree keyed by start; ranges with a start already in
// the tree join that node's same-start list. Nodes are embedded in the
// requests (brevon_request.inflight); nothing here allocates or sleeps.
//
// Every function below but the inner ones takes the tree lock itself; the
// lock is never held while a request is issued, with one exception: the
// groomer queues a copy (brevon_queue_request_chain, no issue) under it, so
// that its last check and its place in the channel's queue are one step.
//
// Lock order: the forward map's semaphore "zmt_mdtree", then this tree's
// lock, then the channel's queue lock "zmt_orq". Nothing that holds the tree
// lock takes the map's semaphore.
#ifndef ZMT_INFLIGHT_H
#define ZMT_INFLIGHT_H

#include <zamtrel/zmt_types.h>

#include "channel/zmt_inflight_node.h"

struct zmt_log;
struct brevon_request;

// The range of a request's operation, set before it is inserted.
void zmt_inflight_set_range(struct brevon_request *req, u64 start, u64 length);

// Inserts the request's range and issues it (brevon_submit_request_holdable):
// 0. The request's range must be filled.
int zmt_inflight_insert_and_issue(struct zmt_log *log, struct brevon_request *req);
// Inserts the range of every request of the circular chain that starts at
// first, under one hold of the lock (a query never sees part of the chain),
// then issues the whole chain at once: 0.
int zmt_inflight_insert_chain_and_issue(struct zmt_log *log, struct brevon_request *first);
// Removes the request's range (completion context).
void zmt_inflight_remove(struct zmt_log *log, struct brevon_request *req);
// Removes the range of every request of the chain, in chain order, taking
// the lock once per request. The chain must still be linked.
void zmt_inflight_remove_chain(struct zmt_log *log, struct brevon_request *first);

// Length of the overlap between [start, start + length) and one in-flight
// range, 0 when none (and *offset untouched); *offset (may be null) gets
// the overlap's first sector less start. For a same-start group the overlap
// runs to the group's longest end. A zero length answers 0.
u64 zmt_inflight_overlap(struct zmt_inflight_tree *tree, u64 start, u64 length, u64 *offset);

// The store's slots (zmt_store_upper_ops): the same on the log of the
// request's channel.
int zmt_inflight_issue_request(struct brevon_request *req);
void zmt_inflight_remove_request(struct brevon_request *req);

// Inner operations, tree lock held. Insert fills node.end from start and
// length; erase unlinks a tree node whose same-start list is empty; remove
// takes out any node (a list member, a group's head, a lone tree node).
void zmt_inflight_insert(struct zmt_inflight_node **root, struct zmt_inflight_node *node);
void zmt_inflight_erase(struct zmt_inflight_node **root, struct zmt_inflight_node *node);
void zmt_inflight_remove_node(struct zmt_inflight_node **root, struct zmt_inflight_node *node);
u64 zmt_inflight_overlap_locked(struct zmt_inflight_node *root, u64 start, u64 length, u64 *offset);

#endif
