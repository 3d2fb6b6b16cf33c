// The records of a log's in-flight range tree: the node that every channel
// request carries (the sector range of a media operation issued and not yet
// completed) and the tree a log keeps of them. The data path inserts,
// removes and queries them (datapath/zmt_inflight.h); they are declared here
// so that requests and logs can embed them, and nothing here allocates.
//
// The tree lock "zmt_inflight" guards the root and the links and fields of
// every node in the tree; it is taken plainly (never with interrupts off)
// and no other lock is taken while it is held.
#ifndef ZMT_INFLIGHT_NODE_H
#define ZMT_INFLIGHT_NODE_H

#include <zamtrel/zmt_types.h>

#include "kzmt_lock.h"

enum {
    ZMT_INFLIGHT_BLACK = 0,
    ZMT_INFLIGHT_RED = 1,
    ZMT_INFLIGHT_MEMBER = -1,   // on a tree node's same-start list, not in the tree
};

struct zmt_inflight_node {
    struct zmt_inflight_node *left;
    struct zmt_inflight_node *right;
    // For a list member, the tree node whose same-start list holds it.
    struct zmt_inflight_node *parent;
    s32 colour;
    u64 start;                  // first sector
    u64 length;                 // sectors
    // Exclusive end; for a tree node the largest end of its same-start group.
    u64 end;
    u64 max;                    // tree node: the largest end in its subtree
    // Same-start list: in a tree node the list's head, in a member its link.
    struct zmt_inflight_node *next;
    struct zmt_inflight_node *prev;
};

struct zmt_inflight_tree {
    struct zmt_inflight_node *root;     // null when nothing is in flight
    zamtrel_spinlock lock;              // "zmt_inflight"
};

// Empties the tree and creates its lock.
static inline void zmt_inflight_init(struct zmt_inflight_tree *tree) {
    tree->root = nullptr;
    zamtrel_init_spin(&tree->lock, "zmt_inflight");
}

// Empties the tree and destroys its lock. Nodes still linked are not
// visited: the caller destroys the tree only when nothing is in flight.
static inline void zmt_inflight_destroy(struct zmt_inflight_tree *tree) {
    tree->root = nullptr;
    zamtrel_destroy_spin(&tree->lock);
}

// The range a request's operation covers, filled by its issuer before the
// request is inserted.
static inline void zmt_inflight_node_set(struct zmt_inflight_node *node, u64 start, u64 length) {
    node->start = start;
    node->length = length;
}

#endif
