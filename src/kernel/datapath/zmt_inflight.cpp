// The in-flight range tree: an interval red-black tree over embedded nodes.
#include "datapath/zmt_inflight.h"

#include <stddef.h>

#include "channel/zmt_channel.h"
#include "channel/zmt_req_engine.h"
#include "channel/zmt_request.h"
#include "store/log/zmt_log.h"

namespace {

using node_t = zmt_inflight_node;

inline u64 max2(u64 a, u64 b) { return a > b ? a : b; }
inline u64 min2(u64 a, u64 b) { return a < b ? a : b; }

// A null child counts as black, so the fixups can test missing children and the root's missing
// parent without a separate null check.
inline bool is_red(const node_t *n) { return n && n->colour == ZMT_INFLIGHT_RED; }
inline bool is_black(const node_t *n) { return !is_red(n); }

// The largest end in n's subtree from its own end and its children's maxima.
inline void update_max(node_t *n) {
    // For a node that heads a same-start group, end is the group's longest end, so max also covers
    // the members, which hang on the list and not in the tree.
    u64 m = n->end;
    if (n->left)
        m = max2(m, n->left->max);
    if (n->right)
        m = max2(m, n->right->max);
    n->max = m;
}

// Goes all the way to the root, because a maximum may shrink as well as grow. Each step reads only
// the children, so the lower nodes must be right before the higher ones.
inline void update_up(node_t *n) {
    for (; n; n = n->parent)
        update_max(n);
}

inline void list_init(node_t *head) { head->next = head->prev = head; }
inline bool list_empty(const node_t *head) { return head->next == head; }
inline void list_add_tail(node_t *n, node_t *head) {
    n->prev = head->prev;
    n->next = head;
    head->prev->next = n;
    head->prev = n;
}
// Leaves n linked to itself, so list_empty(n) holds afterwards and n can head a list of its own.
inline void list_del(node_t *n) {
    n->prev->next = n->next;
    n->next->prev = n->prev;
    n->next = n->prev = n;
}

// Puts v where u hung from u's parent (or the root); v may be null.
void replace_child(node_t **root, node_t *u, node_t *v) {
    // The side is found by comparing p->left with u, so p must still point to u here. u's own
    // links are left as they were, and callers go on reading them.
    node_t *p = u->parent;
    if (!p)
        *root = v;
    else if (p->left == u)
        p->left = v;
    else
        p->right = v;
    if (v)
        v->parent = p;
}

// Rotations keep the subtree's set of nodes, so only the two nodes that move
// change their maxima: the lower one first. The parent above is recomputed
// too, which leaves it as it was.
void rotate_left(node_t **root, node_t *x) {
    node_t *y = x->right;
    x->right = y->left;
    if (y->left)
        y->left->parent = x;
    // Must run before x->parent is changed, since replace_child finds the place to fill through
    // x->parent.
    replace_child(root, x, y);
    y->left = x;
    x->parent = y;
    update_max(x);
    update_max(y);
    if (y->parent)
        update_max(y->parent);
}

void rotate_right(node_t **root, node_t *x) {
    node_t *y = x->left;
    x->left = y->right;
    if (y->right)
        y->right->parent = x;
    replace_child(root, x, y);
    y->right = x;
    x->parent = y;
    update_max(x);
    update_max(y);
    if (y->parent)
        update_max(y->parent);
}

// Repairs a red node under a red parent. A red uncle is settled by recolouring, which moves the
// problem two levels up; a black uncle ends it with one or two rotations.
void insert_fixup(node_t **root, node_t *z) {
    while (is_red(z->parent)) {
        node_t *p = z->parent;
        node_t *g = p->parent;  // a red parent is never the root
        if (p == g->left) {
            node_t *u = g->right;
            if (is_red(u)) {
                p->colour = u->colour = ZMT_INFLIGHT_BLACK;
                g->colour = ZMT_INFLIGHT_RED;
                z = g;
                continue;
            }
            // z is an inner grandchild: rotating p turns it into an outer one, the only shape the
            // rotation at g can settle. g is still the grandparent, but p has to be read again.
            if (z == p->right) {
                z = p;
                rotate_left(root, z);
                p = z->parent;
            }
            p->colour = ZMT_INFLIGHT_BLACK;
            g->colour = ZMT_INFLIGHT_RED;
            rotate_right(root, g);
        } else {
            node_t *u = g->left;
            if (is_red(u)) {
                p->colour = u->colour = ZMT_INFLIGHT_BLACK;
                g->colour = ZMT_INFLIGHT_RED;
                z = g;
                continue;
            }
            if (z == p->left) {
                z = p;
                rotate_right(root, z);
                p = z->parent;
            }
            p->colour = ZMT_INFLIGHT_BLACK;
            g->colour = ZMT_INFLIGHT_RED;
            rotate_left(root, g);
        }
    }
    (*root)->colour = ZMT_INFLIGHT_BLACK;
}

// x (may be null) took the place of a removed black node below xp.
void erase_fixup(node_t **root, node_t *x, node_t *xp) {
    // The paths through x are one black node short. xp is carried separately because x may be null
    // and then has no parent to ask.
    while (x != *root && is_black(x) && xp) {
        if (x == xp->left) {
            // w can't be null: the paths on x's side lack a black node, so the sibling's side must
            // still hold at least one.
            node_t *w = xp->right;
            if (is_red(w)) {
                // A red sibling has black children, so after this rotation the new sibling is
                // black and the cases below apply.
                w->colour = ZMT_INFLIGHT_BLACK;
                xp->colour = ZMT_INFLIGHT_RED;
                rotate_left(root, xp);
                w = xp->right;
            }
            // Reddening w makes its side one black short too, so the shortage now belongs to xp
            // and the loop goes on one level higher.
            if (is_black(w->left) && is_black(w->right)) {
                w->colour = ZMT_INFLIGHT_RED;
                x = xp;
                xp = x->parent;
            } else {
                // Only the near child is red: this rotation brings a red node to the far side,
                // where the last rotation needs it.
                if (is_black(w->right)) {
                    w->left->colour = ZMT_INFLIGHT_BLACK;
                    w->colour = ZMT_INFLIGHT_RED;
                    rotate_right(root, w);
                    w = xp->right;
                }
                w->colour = xp->colour;
                xp->colour = ZMT_INFLIGHT_BLACK;
                w->right->colour = ZMT_INFLIGHT_BLACK;
                rotate_left(root, xp);
                // The shortage is made good; pointing x at the root just lets the last step
                // blacken the root.
                x = *root;
                break;
            }
        } else {
            node_t *w = xp->left;
            if (is_red(w)) {
                w->colour = ZMT_INFLIGHT_BLACK;
                xp->colour = ZMT_INFLIGHT_RED;
                rotate_right(root, xp);
                w = xp->left;
            }
            if (is_black(w->left) && is_black(w->right)) {
                w->colour = ZMT_INFLIGHT_RED;
                x = xp;
                xp = x->parent;
            } else {
                if (is_black(w->left)) {
                    w->right->colour = ZMT_INFLIGHT_BLACK;
                    w->colour = ZMT_INFLIGHT_RED;
                    rotate_left(root, w);
                    w = xp->left;
                }
                w->colour = xp->colour;
                xp->colour = ZMT_INFLIGHT_BLACK;
                w->left->colour = ZMT_INFLIGHT_BLACK;
                rotate_right(root, xp);
                x = *root;
                break;
            }
        }
    }
    // A red x ends the loop at once and takes up the missing black here.
    if (x)
        x->colour = ZMT_INFLIGHT_BLACK;
}

inline void clear_links(node_t *n) {
    n->left = n->right = n->parent = nullptr;
    n->next = n->prev = n;
}

inline brevon_request *req_of_chain(zmt_list *l) {
    return reinterpret_cast<brevon_request *>(reinterpret_cast<char *>(l) - offsetof(brevon_request, chain));
}

}  // namespace

void zmt_inflight_set_range(brevon_request *req, u64 start, u64 length) {
    zmt_inflight_node_set(&req->inflight, start, length);
}

void zmt_inflight_insert(node_t **root, node_t *node) {
    u64 end = node->start + node->length;
    // A sum that wraps is held at the top of the range: start 2^64 - 8 with length 16 would wrap
    // to 8, below start, and so becomes ~0.
    node->end = end < node->start ? ~0ull : end;
    node->max = node->end;
    node->left = node->right = nullptr;
    list_init(node);
    if (!*root) {
        node->parent = nullptr;
        node->colour = ZMT_INFLIGHT_BLACK;
        *root = node;
        return;
    }
    node_t *t = *root;
    for (;;) {
        if (t->start == node->start) {
            // Same start: a member of t's group; the ancestors were raised
            // on the way down, t itself here.
            if (node->end > t->end) {
                t->end = node->end;
                if (t->max < t->end)
                    t->max = t->end;
            }
            node->colour = ZMT_INFLIGHT_MEMBER;
            node->parent = t;
            list_add_tail(node, t);
            return;
        }
        // Raised before the final place is known, which is right either way: the node ends up
        // below t, as a new leaf or as a member of a group there.
        if (t->max < node->end)
            t->max = node->end;
        node_t *next = t->start > node->start ? t->left : t->right;
        if (!next)
            break;
        t = next;
    }
    // The walk raised maxima on a path that now ends in the new node.
    node->parent = t;
    // A red leaf leaves the black count of every path unchanged; only a red parent then needs
    // repair.
    node->colour = ZMT_INFLIGHT_RED;
    if (t->start > node->start)
        t->left = node;
    else
        t->right = node;
    insert_fixup(root, node);
}

// With two children the successor is relinked into z's place, not copied over it, because each
// node is embedded in its own request.
void zmt_inflight_erase(node_t **root, node_t *z) {
    s32 removed_colour = z->colour;
    node_t *x;
    node_t *xp;
    if (!z->left) {
        x = z->right;
        xp = z->parent;
        replace_child(root, z, x);
    } else if (!z->right) {
        x = z->left;
        xp = z->parent;
        replace_child(root, z, x);
    } else {
        node_t *y = z->right;
        while (y->left)
            y = y->left;
        // The tree loses a node at y's old place, so y's colour decides whether a fixup is needed;
        // y itself takes over z's colour below.
        removed_colour = y->colour;
        x = y->right;
        if (y->parent == z) {
            // y moves up together with its right child, so x's parent is y itself and not the
            // departing z.
            xp = y;
        } else {
            xp = y->parent;
            replace_child(root, y, x);
            y->right = z->right;
            y->right->parent = y;
        }
        replace_child(root, z, y);
        y->left = z->left;
        y->left->parent = y;
        y->colour = z->colour;
    }
    // Comes before the fixup, whose rotations recompute just the nodes they touch and rely on the
    // maxima below them.
    update_up(xp);
    if (removed_colour == ZMT_INFLIGHT_BLACK)
        erase_fixup(root, x, xp);
    clear_links(z);
}

void zmt_inflight_remove_node(node_t **root, node_t *node) {
    if (node->colour == ZMT_INFLIGHT_MEMBER) {
        // A member's parent is the tree node heading its group, not a parent in the tree sense.
        node_t *t = node->parent;
        list_del(node);
        node->parent = nullptr;
        // A member shorter than the group's end did not set it, so no maximum changes.
        if (node->end != t->end)
            return;
        // Lengths are compared because the head's end holds the group's maximum, and only its
        // length still tells its own extent. With start 100, a head of 8 and members of 16 and 32,
        // removing the 32 lowers end from 132 to 116.
        u64 longest = t->length;
        for (node_t *m = t->next; m != t; m = m->next)
            longest = max2(longest, m->length);
        u64 end = t->start + longest;
        if (end < t->start)
            end = ~0ull;
        if (end == t->end)
            return;
        t->end = end;
        update_up(t);
        return;
    }
    if (list_empty(node)) {
        zmt_inflight_erase(root, node);
        return;
    }
    // The group's first member takes the node's place; the rest follow it.
    node_t *r = node->next;
    list_del(r);
    list_init(r);
    r->left = node->left;
    r->right = node->right;
    r->colour = node->colour;
    if (r->left)
        r->left->parent = r;
    if (r->right)
        r->right->parent = r;
    replace_child(root, node, r);
    while (!list_empty(node)) {
        node_t *m = node->next;
        list_del(m);
        m->colour = ZMT_INFLIGHT_MEMBER;
        // Each member must point to the new head, since its own removal finds the group through
        // parent.
        m->parent = r;
        list_add_tail(m, r);
        if (m->end > r->end)
            r->end = m->end;
    }
    update_max(r);
    // The ends differ only if the departing head alone reached furthest; otherwise the maxima
    // above still hold.
    if (r->end != node->end)
        update_up(r->parent);
    clear_links(node);
}

u64 zmt_inflight_overlap_locked(node_t *root, u64 start, u64 length, u64 *offset) {
    if (!root || !length)
        return 0;
    u64 s = start;
    u64 e = start + length;
    if (e < s)
        e = ~0ull;
    node_t *x = root;
    for (;;) {
        // Going left is final: some range there ends after s, and if it does not overlap it starts
        // at or after e, as do all ranges further right. So the overlap found is the one with the
        // lowest start.
        while (x->left && x->left->max > s)
            x = x->left;
        if ((s > x->start && s < x->end) || (s <= x->start && e > x->start))
            break;
        x = x->right;
        if (!x)
            return 0;
    }
    // For a range [100, 120) and a query at 90 of length 15, e is 105 and b is 100: offset is 10
    // and the answer 5.
    u64 b = max2(s, x->start);
    if (offset)
        *offset = b - s;
    return min2(x->end, e) - b;
}

// The answer holds only for the moment of the lock; ranges may come or go once it is released.
u64 zmt_inflight_overlap(zmt_inflight_tree *tree, u64 start, u64 length, u64 *offset) {
    zamtrel_spin_lock(&tree->lock);
    u64 n = zmt_inflight_overlap_locked(tree->root, start, length, offset);
    zamtrel_spin_unlock(&tree->lock);
    return n;
}

int zmt_inflight_insert_and_issue(zmt_log *log, brevon_request *req) {
    zamtrel_spin_lock(&log->inflight.lock);
    // Linked before the submit, because the completion removes this node and may run as soon as
    // the request is issued.
    zmt_inflight_insert(&log->inflight.root, &req->inflight);
    zamtrel_spin_unlock(&log->inflight.lock);
    brevon_submit_request_holdable(req);
    return 0;
}

int zmt_inflight_insert_chain_and_issue(zmt_log *log, brevon_request *first) {
    zamtrel_spin_lock(&log->inflight.lock);
    zmt_inflight_insert(&log->inflight.root, &first->inflight);
    // first serves as the list's head and is not visited by the loop, hence its separate insert
    // above.
    for (zmt_list *l = first->chain.next; l != &first->chain; l = l->next)
        zmt_inflight_insert(&log->inflight.root, &req_of_chain(l)->inflight);
    zamtrel_spin_unlock(&log->inflight.lock);
    brevon_submit_request_holdable(first);
    return 0;
}

void zmt_inflight_remove(zmt_log *log, brevon_request *req) {
    zamtrel_spin_lock(&log->inflight.lock);
    zmt_inflight_remove_node(&log->inflight.root, &req->inflight);
    zamtrel_spin_unlock(&log->inflight.lock);
}

void zmt_inflight_remove_chain(zmt_log *log, brevon_request *first) {
    // Removal touches only the inflight node, so first's chain links still lead the loop to the
    // rest. Between two removals a query can see part of the chain.
    zmt_inflight_remove(log, first);
    for (zmt_list *l = first->chain.next; l != &first->chain; l = l->next)
        zmt_inflight_remove(log, req_of_chain(l));
}

int zmt_inflight_issue_request(brevon_request *req) {
    return zmt_inflight_insert_and_issue(req->channel->log, req);
}

void zmt_inflight_remove_request(brevon_request *req) {
    zmt_inflight_remove(req->channel->log, req);
}
