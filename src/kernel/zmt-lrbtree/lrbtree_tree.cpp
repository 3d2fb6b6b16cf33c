// Forward-map search, paths, windows and rebalancing.
//
// Everything here runs under the forward map's semaphore held exclusively
// (lookups: shared), or before the map is shared. Paths and windows live on
// the caller's stack and are private to it.
#include <errno.h>

#include "kzmt_log.h"
#include "zmt-lrbtree/lrbtree_node.h"

namespace {

// ---- search ------------------------------------------------------------------------

// End (exclusive) of leaf entry i.
inline u64 leaf_end(bool wide, const lrbtree_layout *l, const void *node, u32 i) {
    const u8 *e = lrb_slot(l, node, i);
    return lrb_leaf_lba_at(wide, e) + lrb_leaf_len_at(wide, e);
}

// Probes [lo, hi] with end(lo) <= lba < end(hi) known, alternating
// interpolation and bisection.
template <bool Wide>
u32 leaf_probe(const lrbtree_layout *l, const void *node, u64 lba, u32 lo, u32 hi, u64 elo,
               u64 ehi) {
    // The answer is the first entry whose end lies past lba. Probes 0 and 1 interpolate, then even
    // probes bisect and odd ones interpolate, so a badly skewed leaf still halves its range at
    // regular intervals. The loop relies on end(lo) <= lba, so callers must first rule out entry
    // lo themselves.
    for (u32 probe = 0;; probe++) {
        if (lo >= hi)
            return lo;
        u32 mid;
        bool interp = probe == 0 || (probe & 1);
        if (interp && ehi != elo) {
            // With lo 0, hi 8, ends 100 and 900 and lba 500, the guess is 0 + 400 * 8 / 800 = 4.
            // Because elo <= lba < ehi, the quotient stays below hi - lo; mid must not reach hi,
            // whose end is already known.
            mid = lo + (u32)((lba - elo) * (u64)(hi - lo) / (ehi - elo));
            if (mid >= hi)
                mid = hi - 1;
        } else {
            mid = lo + (hi - lo) / 2;
        }
        u64 em = leaf_end(Wide, l, node, mid);
        if (lba >= em) {
            // Entry mid ends at or before lba, so the answer lies to its right. Reading the new
            // end(lo) at once either finds the answer or restores end(lo) <= lba for the next
            // round. The read stays in range because mid < hi makes lo at most hi.
            lo = mid + 1;
            elo = leaf_end(Wide, l, node, lo);
            if (lba < elo)
                return lo;
        } else {
            hi = mid;
            ehi = em;
        }
    }
}

// Only ends are compared, so the result may be an entry that starts after lba. With runs [10, 20)
// and [30, 40), lba 25 gives 1 and lba 40 gives 2, the count. A caller must check the entry's
// start and the count before it treats the result as a hit.
template <bool Wide>
u32 leaf_search_w(const lrbtree_layout *l, const void *node, u64 lba) {
    u32 count = lrb_count(node);
    if (count == 0)
        return 0;
    u64 elo = leaf_end(Wide, l, node, 0);
    if (lba < elo)
        return 0;
    // After this test the first end is <= lba and the last end is > lba, which is what leaf_probe
    // requires. A leaf with a single entry is settled by now, as both ends are then the same.
    u64 ehi = leaf_end(Wide, l, node, count - 1);
    if (lba >= ehi)
        return count;
    return leaf_probe<Wide>(l, node, lba, 0, count - 1, elo, ehi);
}

// The same search seeded by the leaf's LBA range [klo, khi) from its
// parent: the first probe is the interpolated position itself, so a leaf
// of evenly spread runs is usually answered from the lines around it.
template <bool Wide>
u32 leaf_search_range_w(const lrbtree_layout *l, const void *node, u64 lba, u64 klo, u64 khi) {
    u32 count = lrb_count(node);
    if (count == 0)
        return 0;
    u32 g = 0;
    // With the range [1000, 2000), 100 entries and lba 1250, the guess is 250 * 100 / 1000 = 25.
    // The division needs klo < khi, which lrbtree_leaf_search_path checks before it comes here.
    if (lba > klo)
        g = (u32)((lba - klo) * (u64)count / (khi - klo));
    if (g >= count)
        g = count - 1;
    u64 eg = leaf_end(Wide, l, node, g);
    if (lba < eg) {
        if (g == 0)
            return 0;
        // lba lies before the end of g, so g is the answer exactly when the entry before it ends
        // at or below lba. Otherwise the search goes on in [0, g - 1] with both boundary ends
        // already read.
        u64 ep = leaf_end(Wide, l, node, g - 1);
        if (lba >= ep)
            return g;
        u64 e0 = leaf_end(Wide, l, node, 0);
        if (lba < e0)
            return 0;
        return leaf_probe<Wide>(l, node, lba, 0, g - 1, e0, ep);
    }
    if (g + 1 == count)
        return count;
    // Here end(g) <= lba, so g and all before it are ruled out. The neighbour is tried next
    // because a near miss by one entry is the cheap case; only then is the last end read to bound
    // the probe.
    u64 en = leaf_end(Wide, l, node, g + 1);
    if (lba < en)
        return g + 1;
    u64 ehi = leaf_end(Wide, l, node, count - 1);
    if (lba >= ehi)
        return count;
    return leaf_probe<Wide>(l, node, lba, g + 1, count - 1, en, ehi);
}

// Finds the last entry whose key is <= lba. The key of entry 0 is never compared: an lba below key
// 1 goes to entry 0 even when it is smaller than key 0, so a descent always has a child to follow.
// An empty node also gives 0, and callers must check the count themselves.
template <bool Wide>
u32 index_search_w(const lrbtree_layout *l, const void *node, u64 lba) {
    u32 count = lrb_count(node);
    if (count < 2)
        return 0;
    u64 klo = lrb_index_key_at(Wide, lrb_slot(l, node, 1));
    if (lba < klo)
        return 0;
    u64 khi = lrb_index_key_at(Wide, lrb_slot(l, node, count - 1));
    if (lba >= khi)
        return count - 1;
    // key(lo) <= lba < key(hi), lo >= 1
    u32 lo = 1, hi = count - 1;
    for (u32 probe = 0;; probe++) {
        if (hi - lo <= 1)
            return lo;
        u32 mid;
        bool interp = probe == 0 || (probe & 1);
        if (interp && khi != klo) {
            mid = lo + (u32)((lba - klo) * (u64)(hi - lo) / (khi - klo));
            // Unlike the leaf probe, both lo and hi are already known here, so mid must lie
            // strictly between them. Without the two clamps a guess equal to lo or hi would leave
            // the range unchanged.
            if (mid <= lo)
                mid = lo + 1;
            if (mid >= hi)
                mid = hi - 1;
        } else {
            mid = lo + (hi - lo) / 2;
        }
        u64 km = lrb_index_key_at(Wide, lrb_slot(l, node, mid));
        if (lba < km) {
            hi = mid;
            khi = km;
        } else {
            lo = mid;
            klo = km;
        }
    }
}

// The index search seeded by the node's LBA range [klo, khi) from its
// parent: the interpolated entry and its successor confirm the answer, else
// the plain search decides.
template <bool Wide>
u32 index_search_range_w(const lrbtree_layout *l, const void *node, u64 lba, u64 klo, u64 khi) {
    u32 count = lrb_count(node);
    if (count >= 2 && lba >= klo && lba < khi) {
        u32 g = (u32)((lba - klo) * (u64)count / (khi - klo));
        if (g >= count)
            g = count - 1;
        // The guess g is right when key(g) <= lba < key(g + 1). The last entry has no upper
        // neighbour to check, and entry 0 needs no lower check because it also takes what lies
        // below its key. A wrong guess costs at most two key reads before the plain search.
        bool below_next = g + 1 == count || lba < lrb_index_key_at(Wide, lrb_slot(l, node, g + 1));
        if (below_next && (g == 0 || lrb_index_key_at(Wide, lrb_slot(l, node, g)) <= lba))
            return g;
    }
    return index_search_w<Wide>(l, node, lba);
}

// ---- path helpers --------------------------------------------------------------------

inline void *slot_page(const lrbtree_cursor *p, u32 level) { return lrb_page(p->lv[level].blk); }

// A path with the unheld flag takes no page holds and must drop none. Every hold or put made for a
// path slot has to ask this first, or the counts of take and drop no longer match.
inline bool path_holds(const lrbtree_cursor *p) { return !(p->flags & LRBTREE_PATH_UNHELD); }

// Puts child (held by the caller) into slot level, dropping what was there.
void set_slot(lrbtree_tree *t, lrbtree_cursor *p, u32 level, lrbtree_page *child, s32 index,
              u64 ceiling) {
    // The caller's hold on child comes before this put, so replacing a page by itself cannot let
    // its count touch zero in between.
    lrbtree_cursor_level &s = p->lv[level];
    if (s.blk && path_holds(p))
        lrbtree_page_put(s.blk);
    s.blk = child;
    s.index = index;
    s.ceiling = ceiling;
}

// Ceiling of child i of the node in slot level.
inline u64 child_ceiling(const lrbtree_tree *t, const lrbtree_cursor *p, u32 level, u32 i) {
    const void *node = slot_page(p, level);
    // A ceiling is the first key past a node's range. The last child has no right sibling in its
    // parent and inherits the parent's ceiling, so the root's 0, meaning no bound, runs down the
    // right edge of the tree.
    return i + 1 < lrb_count(node) ? lrb_key(t, node, i + 1) : p->lv[level].ceiling;
}

// Descends from slot `from` (whose index is set) to slot `to`, taking the
// first entry (the last when `last`) of every node below `from`. An empty
// node met on the way ends the descent with -ENOENT.
int descend(lrbtree_tree *t, lrbtree_cursor *p, u32 from, u32 to, bool last) {
    for (u32 m = from; m > to; m--) {
        // Slots below `to` are left as they were, and slots already replaced stay replaced when
        // the descent fails. A caller that gets -ENOENT therefore has a path that may be partly
        // moved.
        void *node = slot_page(p, m);
        u32 i = (u32)p->lv[m].index;
        if (p->lv[m].index < 0 || i >= lrb_count(node))
            return -ENOENT;
        lrbtree_page *child = lrb_child(t, node, i);
        if (path_holds(p))
            lrbtree_page_hold(child);
        u64 ceil = child_ceiling(t, p, m, i);
        // A leaf slot gets index -1, since the position inside a leaf is not chosen by a descent.
        // An empty index node is an error only above the target level; as the target itself it is
        // accepted with index 0.
        s32 ci = -1;
        if (m - 1 > 0) {
            u32 cc = lrb_count(lrb_page(child));
            ci = last && cc ? (s32)cc - 1 : 0;
            if (cc == 0 && m - 1 > to) {
                set_slot(t, p, m - 1, child, -1, ceil);
                return -ENOENT;
            }
        }
        set_slot(t, p, m - 1, child, ci, ceil);
    }
    return 0;
}

// The node is leftmost when every ancestor slot stands on entry 0. For the root level the loop
// does not run and the answer is true.
bool first_of_level(const lrbtree_cursor *p, u32 level) {
    for (u32 m = level + 1; m <= p->depth; m++)
        if (p->lv[m].index != 0)
            return false;
    return true;
}

// Ceiling 0 stands for no upper bound, which only nodes on the right edge have, so no walk over
// the ancestors is needed.
bool last_of_level(const lrbtree_cursor *p, u32 level) { return p->lv[level].ceiling == 0; }

// ---- moves between window nodes -------------------------------------------------------

void pull_left(lrbtree_window *w, int i, int j, int k) {
    const lrbtree_layout *l = w->layout;
    void *ni = lrb_page(w->nodes[i]), *nj = lrb_page(w->nodes[j]);
    lrbtree_node_hdr *hi = lrb_hdr(ni), *hj = lrb_hdr(nj);
    // The first k entries of j are appended to i. The copy must come before j's start moves,
    // because position 0 is counted from it. Nodes are rings, so the rest of j stays in place:
    // with capacity 10, start 8 and k 3, the new start is 1.
    lrbtree_node_copy(l, ni, hi->count, nj, 0, (u32)k);
    hi->count = (u16)(hi->count + k);
    hj->start = (u16)((hj->start + k) % l->capacity);
    hj->count = (u16)(hj->count - k);
    w->pairs[i].current = hi->count;
    w->pairs[j].current = hj->count;
    lrbtree_page_set_dirty(w->nodes[i]);
    lrbtree_page_set_dirty(w->nodes[j]);
}

void push_right(lrbtree_window *w, int i, int j, int k) {
    const lrbtree_layout *l = w->layout;
    void *ni = lrb_page(w->nodes[i]), *nj = lrb_page(w->nodes[j]);
    lrbtree_node_hdr *hi = lrb_hdr(ni), *hj = lrb_hdr(nj);
    // An empty receiver has its start set so that the k entries land in the middle of the ring,
    // leaving room on both sides. With capacity 100 and k 20, start becomes 60, the next step
    // takes it back to 40, and the entries fill 40 to 59.
    if (hj->count == 0)
        hj->start = (u16)((l->capacity + k) / 2 % l->capacity);
    // The start moves back by k before the copy, so that positions 0 to k - 1 of j name the newly
    // opened slots. Adding the capacity first keeps the value from going below zero ahead of the
    // modulo.
    hj->start = (u16)((hj->start + l->capacity - k) % l->capacity);
    hj->count = (u16)(hj->count + k);
    lrbtree_node_copy(l, nj, 0, ni, hi->count - (u32)k, (u32)k);
    hi->count = (u16)(hi->count - k);
    w->pairs[i].current = hi->count;
    w->pairs[j].current = hj->count;
    lrbtree_page_set_dirty(w->nodes[i]);
    lrbtree_page_set_dirty(w->nodes[j]);
}

lrbtree_balance_ops g_balance_ops = {pull_left, push_right};

// Window nodes' entries plus n new entries at position pos of the home node
// are cut into the even desired counts: the real entries are balanced to
// their share first, then the new entries are opened in their final nodes.
void balance_with_new(lrbtree_tree *t, lrbtree_window *w, u32 pos, u32 n,
                      const lrbtree_entry *entries) {
    int cnt = w->count;
    // g is the place of the first new entry in the sequence formed by all window nodes laid end to
    // end. The new entries take [g, g + n) there, which lets their final nodes be found from
    // running totals alone.
    u32 g = pos;
    for (int k = 0; k < w->home; k++)
        g += w->pairs[k].current;
    // The new entries are counted in the home node just while the even shares are worked out, then
    // taken out again, because lrbtree_balance needs the counts of entries that really exist.
    w->pairs[w->home].current = (u16)(w->pairs[w->home].current + n);
    lrbtree_strategy_even(t, w, -1, -1);
    w->pairs[w->home].current = (u16)(w->pairs[w->home].current - n);
    u16 full[LRBTREE_WINDOW_MAX];
    u32 d0 = 0;
    for (int k = 0; k < cnt; k++) {
        full[k] = w->pairs[k].desired;
        u32 d1 = d0 + full[k];
        // Each node's final range is [d0, d1), and its overlap with [g, g + n) is what it gets
        // from the new entries. With counts 10, 10, 10, home 1, pos 4 and n 3, g is 14 and the
        // shares are 11 each; node 1 takes all three, so the real entries are balanced to 11, 8,
        // 11.
        u32 lo = g > d0 ? g : d0, hi = g + n < d1 ? g + n : d1;
        u32 mine = hi > lo ? hi - lo : 0;
        w->pairs[k].desired = (u16)(full[k] - mine);
        d0 = d1;
    }
    lrbtree_balance(w, &g_balance_ops, w->pairs, cnt);
    d0 = 0;
    bool leaf = w->level == 0;
    bool wide = lrb_wide(t);
    for (int k = 0; k < cnt; k++) {
        u32 d1 = d0 + full[k];
        u32 lo = g > d0 ? g : d0, hi = g + n < d1 ? g + n : d1;
        if (hi > lo) {
            void *node = lrb_page(w->nodes[k]);
            // The real entries now sit in their final nodes, so one gap per node is enough. In the
            // example above the gap opens at 14 - 11 = 3 in node 1, right behind the entries that
            // precede the insertion point.
            lrbtree_node_open(w->layout, node, lo - d0, hi - lo);
            for (u32 e = lo; e < hi; e++) {
                const lrbtree_entry &x = entries[e - g];
                u8 *s = lrb_slot(w->layout, node, e - d0);
                if (leaf) {
                    lrb_leaf_encode(wide, s, x.key, x.addr, x.len);
                } else {
                    lrb_index_set_key(wide, s, x.key);
                    lrb_index_set_ref(wide, s, (u64)(uintptr_t)x.child);
                }
            }
            w->pairs[k].current = (u16)lrb_count(node);
            lrbtree_page_set_dirty(w->nodes[k]);
        }
        d0 = d1;
    }
}

void write_entries(lrbtree_tree *t, const lrbtree_layout *l, void *node, u32 pos, u32 n,
                   const lrbtree_entry *entries, bool leaf) {
    // The n slots must already have been opened by lrbtree_node_open. An index entry stores the
    // address of the child's page structure, not its block id, so the reference is only good while
    // that structure stays in memory.
    bool wide = lrb_wide(t);
    for (u32 e = 0; e < n; e++) {
        u8 *s = lrb_slot(l, node, pos + e);
        if (leaf) {
            lrb_leaf_encode(wide, s, entries[e].key, entries[e].addr, entries[e].len);
        } else {
            lrb_index_set_key(wide, s, entries[e].key);
            lrb_index_set_ref(wide, s, (u64)(uintptr_t)entries[e].child);
        }
    }
}

// Propagates key into the ancestors of the path's node at level.
int fix_with_key(lrbtree_tree *t, lrbtree_cursor *p, u32 level, u64 key) {
    // A node's first key is repeated in its parent's entry, and one level further up only if that
    // entry is the parent's first. The walk therefore ends at the first ancestor whose index is
    // not 0. Keys already written stay written when a higher slot turns out to be unusable and
    // -EINVAL is returned.
    for (u32 m = level + 1; m <= p->depth; m++) {
        lrbtree_cursor_level &s = p->lv[m];
        if (!s.blk || s.index < 0)
            return -EINVAL;
        void *node = lrb_page(s.blk);
        if ((u32)s.index >= lrb_count(node))
            return -EINVAL;
        if (lrb_key(t, node, (u32)s.index) != key) {
            lrb_set_key(t, node, (u32)s.index, key);
            lrbtree_page_set_dirty(s.blk);
        }
        if (s.index != 0)
            break;
    }
    return 0;
}

// Moves the path from its window position to window slot target.
int window_seek(lrbtree_tree *t, lrbtree_window *w, int target) {
    // The position changes only after a cursor step has succeeded, and it counts window slots, not
    // tree nodes. It is right only while the window's nodes follow each other in the tree in the
    // same order.
    while (w->position > target) {
        int rc = lrbtree_cursor_prev(t, w->path, (u32)w->level);
        if (rc)
            return rc;
        w->position--;
    }
    while (w->position < target) {
        int rc = lrbtree_cursor_next(t, w->path, (u32)w->level);
        if (rc)
            return rc;
        w->position++;
    }
    return 0;
}

}  // namespace

// ---- search ------------------------------------------------------------------------------

u32 lrbtree_leaf_search(const lrbtree_tree *t, const void *leaf, u64 lba) {
    // The entry format is chosen once here, so the probe loops are compiled separately for each
    // format and do not test it on each read.
    return lrb_wide(t) ? leaf_search_w<true>(&t->leaf_layout, leaf, lba)
                       : leaf_search_w<false>(&t->leaf_layout, leaf, lba);
}

u32 lrbtree_leaf_search_path(const lrbtree_tree *t, const lrbtree_cursor *p, u64 lba) {
    const void *leaf = slot_page(p, 0);
    const u64 hi = p->lv[0].ceiling;
    // The seeded search needs a closed range around lba. There is none for a leaf that is the
    // root, for one on the right edge (ceiling 0) or when the parent slot has no index; an lba
    // outside the range falls back to the plain search as well.
    if (p->depth == 0 || hi == 0 || p->lv[1].index < 0)
        return lrbtree_leaf_search(t, leaf, lba);
    const u64 lo = lrb_key(t, slot_page(p, 1), (u32)p->lv[1].index);
    if (lo >= hi || lba < lo || lba >= hi)
        return lrbtree_leaf_search(t, leaf, lba);
    return lrb_wide(t) ? leaf_search_range_w<true>(&t->leaf_layout, leaf, lba, lo, hi)
                       : leaf_search_range_w<false>(&t->leaf_layout, leaf, lba, lo, hi);
}

u32 lrbtree_index_search(const lrbtree_tree *t, const void *node, u64 lba) {
    return lrb_wide(t) ? index_search_w<true>(&t->index_layout, node, lba)
                       : index_search_w<false>(&t->index_layout, node, lba);
}

// ---- paths ---------------------------------------------------------------------------------

void lrbtree_cursor_init(lrbtree_tree *t, lrbtree_cursor *p) {
    // Only the update bits are cleared, so the unheld flag must be set before this call and
    // survives it. Slots are overwritten without a put: a path that still holds pages has to go
    // through lrbtree_cursor_release first.
    p->flags = (u8)(p->flags & ~LRBTREE_PATH_UPDATE_BITS);
    p->leaf_pos = 0;
    // Slots above the depth are never read before a growth fills them.
    p->depth = t->depth < 0 ? 0 : (u32)t->depth;
    for (u32 m = 0; m <= p->depth; m++) {
        p->lv[m].blk = nullptr;
        p->lv[m].index = -1;
        p->lv[m].ceiling = 0;
    }
    if (t->root_blk) {
        if (path_holds(p))
            lrbtree_page_hold(t->root_blk);
        p->lv[p->depth].blk = t->root_blk;
        p->lv[p->depth].index = 0;
    }
}

// On success every index slot names the entry that was followed, and the leaf slot has index -1:
// the position in the leaf is still to be searched. On -ENOENT the path holds nothing. An lba
// below the smallest key still leads to the first leaf.
int lrbtree_find_path(lrbtree_tree *t, lrbtree_cursor *p, u64 lba) {
    lrbtree_cursor_init(t, p);
    if (!t->root_blk)
        return -ENOENT;
    for (u32 m = p->depth; m > 0; m--) {
        void *node = slot_page(p, m);
        u32 count = lrb_count(node);
        if (count == 0) {
            lrbtree_cursor_release(t, p);
            return -ENOENT;
        }
        u32 i;
        const u64 hi = p->lv[m].ceiling;
        // The entry followed one level up and the ceiling bound this node's keys, which gives the
        // interpolated search its range. The root and nodes on the right edge lack a bound and
        // take the plain search.
        if (m < p->depth && hi != 0 && p->lv[m + 1].index >= 0) {
            const u64 lo = lrb_key(t, slot_page(p, m + 1), (u32)p->lv[m + 1].index);
            i = lo < hi ? (lrb_wide(t) ? index_search_range_w<true>(&t->index_layout, node, lba, lo, hi)
                                      : index_search_range_w<false>(&t->index_layout, node, lba, lo, hi))
                        : lrbtree_index_search(t, node, lba);
        } else {
            i = lrbtree_index_search(t, node, lba);
        }
        p->lv[m].index = (s32)i;
        lrbtree_page *child = lrb_child(t, node, i);
        if (path_holds(p))
            lrbtree_page_hold(child);
        lrbtree_cursor_level &s = p->lv[m - 1];
        s.blk = child;
        s.index = -1;
        s.ceiling = i + 1 < count ? lrb_key(t, node, i + 1) : p->lv[m].ceiling;
    }
    return 0;
}

// Clearing each slot after its put makes a second release harmless. The loop ends at the path's
// own depth, so a caller that adds a level must raise p->depth too, or the hold in the new slot is
// not dropped.
int lrbtree_cursor_release(lrbtree_tree *t, lrbtree_cursor *p) {
    const bool holds = path_holds(p);
    for (u32 m = 0; m <= p->depth && m < LRBTREE_LEVELS; m++) {
        if (p->lv[m].blk && holds)
            lrbtree_page_put(p->lv[m].blk);
        p->lv[m].blk = nullptr;
        p->lv[m].index = -1;
        p->lv[m].ceiling = 0;
    }
    return 0;
}

int lrbtree_cursor_next(lrbtree_tree *t, lrbtree_cursor *p, u32 level) {
    if (p->depth == 0 || level >= p->depth)
        return -ENOENT;
    // Climbs to the lowest ancestor that has an entry to the right, steps there and goes down
    // along first entries. If no ancestor has one, -ENOENT comes back with the path untouched.
    u32 k = level + 1;
    while (k <= p->depth) {
        const lrbtree_cursor_level &s = p->lv[k];
        if (s.blk && s.index >= 0 && (u32)s.index + 1 < lrb_count(lrb_page(s.blk)))
            break;
        k++;
    }
    if (k > p->depth)
        return -ENOENT;
    p->lv[k].index++;
    return descend(t, p, k, level, false);
}

int lrbtree_cursor_prev(lrbtree_tree *t, lrbtree_cursor *p, u32 level) {
    if (p->depth == 0 || level >= p->depth)
        return -ENOENT;
    u32 k = level + 1;
    while (k <= p->depth) {
        const lrbtree_cursor_level &s = p->lv[k];
        // The index may equal the count, which is the case after the last entry of a node was
        // removed under the path. The step back then lands on the entry that is now last.
        if (s.blk && s.index > 0 && (u32)s.index <= lrb_count(lrb_page(s.blk)))
            break;
        k++;
    }
    if (k > p->depth)
        return -ENOENT;
    p->lv[k].index--;
    return descend(t, p, k, level, true);
}

void lrbtree_cursor_print(lrbtree_tree *t, lrbtree_cursor *p) {
    kzmt_print(KZMT_ERR "------ Print Path ------ \n");
    for (int m = (int)p->depth; m >= 0; m--) {
        const lrbtree_cursor_level &s = p->lv[m];
        if (!s.blk) {
            kzmt_print(KZMT_ERR "%td: NO BLOCK - index=%d ceiling = %d \n", (ptrdiff_t)m, s.index,
                       (int)s.ceiling);
            continue;
        }
        const void *node = lrb_page(s.blk);
        u32 count = lrb_count(node);
        if (s.index >= 0 && (u32)s.index >= count && m > 0)
            kzmt_print(KZMT_ERR "%td: invalid index\n", (ptrdiff_t)m);
        // An entry base of -1 in the output means that the slot names no entry, which is so for
        // the leaf level and for an index outside the node.
        long ek = -1;
        if (m > 0 && s.index >= 0 && (u32)s.index < count)
            ek = (long)lrb_key(t, node, (u32)s.index);
        kzmt_print(KZMT_ERR "%td: index=%d of %d (based at %d): ceiling: %lunode: %lu base: %lu "
                            "entry base: %lu\n",
                   (ptrdiff_t)m, s.index, (int)count, (int)lrb_hdr(node)->start,
                   (unsigned long)s.ceiling, (unsigned long)lrb_id(node),
                   (unsigned long)lrb_first_key(t, node), (unsigned long)ek);
    }
    kzmt_print(KZMT_ERR "------------------------ \n");
}

// ---- windows ---------------------------------------------------------------------------------

int lrbtree_window_build(lrbtree_tree *t, lrbtree_cursor *p, u32 level, u32 strategy,
                         lrbtree_window *w) {
    // Gathers up to three neighbouring nodes of one level, with the path's own node as home. The
    // window takes its own hold on each, whatever the path's flag says, so lrbtree_window_release
    // or lrbtree_window_commit must follow a successful build.
    kzmt_memset(w, 0, sizeof(*w));
    w->path = p;
    w->strategy = strategy;
    w->level = (s32)level;
    w->layout = level ? &t->index_layout : &t->leaf_layout;
    if (level < p->depth) {
        const lrbtree_cursor_level &up = p->lv[level + 1];
        u32 pc = lrb_count(lrb_page(up.blk));
        // With a sibling on each side under the same parent, the nodes are read straight from the
        // parent and the path need not move. All other cases walk the path, which can cross into
        // another parent.
        if (up.index > 0 && (u32)up.index + 1 < pc) {
            void *parent = lrb_page(up.blk);
            for (int k = 0; k < 3; k++) {
                lrbtree_page *b = lrb_child(t, parent, (u32)(up.index - 1 + k));
                lrbtree_page_hold(b);
                w->nodes[k] = b;
                w->pairs[k].current = (u16)lrb_count(lrb_page(b));
            }
            w->count = 3;
            w->position = 1;
            w->home = 1;
            return 0;
        }
    }
    int rc;
    if (!first_of_level(p, level)) {
        // This must be read before the path steps back, as the step replaces the slot's ceiling. A
        // node at the right end of the level takes two left neighbours (home 2), one at the left
        // end takes two right ones (home 0), and otherwise home is 1.
        bool was_last = last_of_level(p, level);
        if ((rc = lrbtree_cursor_prev(t, p, level)))
            return rc;
        w->home++;
        if (was_last && !first_of_level(p, level)) {
            if ((rc = lrbtree_cursor_prev(t, p, level)))
                return rc;
            w->home++;
        }
    }
    for (;;) {
        lrbtree_page *b = p->lv[level].blk;
        lrbtree_page_hold(b);
        w->nodes[w->count] = b;
        w->pairs[w->count].current = (u16)lrb_count(lrb_page(b));
        w->count++;
        if (w->count == 3 || last_of_level(p, level))
            break;
        // Failing to move right is no error here: the window is simply shorter, with the nodes
        // gathered so far.
        if ((rc = lrbtree_cursor_next(t, p, level)))
            break;
        w->position++;
    }
    if (w->count <= w->home) {
        // The level ended early (an empty neighbour's subtree): stay inside.
        w->home = w->count - 1;
    }
    return window_seek(t, w, w->home);
}

int lrbtree_window_release(lrbtree_tree *t, lrbtree_window *w, int seek_back) {
    int rc = 0;
    // Seeking back uses the parents' entries, so it must happen while the window's nodes are still
    // linked there. The holds are dropped even when the seek fails, and count 0 makes a repeated
    // release do nothing.
    if (seek_back)
        rc = window_seek(t, w, w->home);
    for (int k = 0; k < w->count; k++)
        if (w->nodes[k])
            lrbtree_page_put(w->nodes[k]);
    w->count = 0;
    return rc;
}

// Balancing changes the first keys of nodes, so the path is walked over the window and each node's
// key is written into its ancestors. This finds nodes through their parents, so a node that is not
// linked yet must be taken out first. An empty node has no first key and keeps its old separator
// until it is removed.
int lrbtree_window_commit(lrbtree_tree *t, lrbtree_window *w, int seek_back) {
    int rc = window_seek(t, w, 0);
    for (int k = 0; rc == 0 && k < w->count; k++) {
        if (k > 0) {
            rc = window_seek(t, w, k);
            if (rc)
                break;
        }
        void *node = lrb_page(w->path->lv[w->level].blk);
        if (lrb_count(node))
            rc = fix_with_key(t, w->path, (u32)w->level, lrb_first_key(t, node));
        if (last_of_level(w->path, (u32)w->level))
            break;
    }
    int r2 = lrbtree_window_release(t, w, seek_back);
    return rc ? rc : r2;
}

void lrbtree_strategy_even(lrbtree_tree *t, lrbtree_window *w, int empty_first, int empty_last) {
    if (w->strategy != 0) {
        kzmt_print(KZMT_ERR "%s: Invalid LRBTree balancing strategy\n",
                   lrbtree_name(t));
        return;
    }
    u32 total = 0, n = 0;
    for (int k = 0; k < w->count; k++) {
        total += w->pairs[k].current;
        // Nodes from empty_first to empty_last get a share of 0 and the others split the total.
        // The pair -1, -1 empties none, since no slot number lies in that range.
        if (k < empty_first || k > empty_last)
            n++;
    }
    // The remainder goes to the leftmost nodes, one entry each: a total of 32 over three nodes
    // gives 11, 11, 10. n is 0 when the whole window is to be emptied, hence the guard on the
    // division.
    u32 each = n ? total / n : 0, extra = n ? total % n : 0;
    for (int k = 0; k < w->count; k++) {
        if (k >= empty_first && k <= empty_last) {
            w->pairs[k].desired = 0;
            continue;
        }
        w->pairs[k].desired = (u16)(each + (extra ? 1 : 0));
        if (extra)
            extra--;
    }
}

// Moves entries between neighbours until every node holds its desired
// count. Flows cross one boundary at a time, and a node never receives past
// its capacity: a full receiver always has an outflow of its own further
// along, so every pass makes progress.
void lrbtree_balance(lrbtree_window *w, const lrbtree_balance_ops *ops, lrbtree_pair *pairs,
                     int n) {
    const int cap = (int)w->layout->capacity;
    for (int pass = 0; pass < 64; pass++) {
        bool moved = false, pending = false;
        int prefix_cur = 0, prefix_des = 0;
        for (int b = 0; b + 1 < n; b++) {
            // Summing from the left turns the job into one flow per boundary. Counts 10, 2, 0 with
            // 4 wanted in each give a flow of 6 over the first boundary, then of 4 over the
            // second, all in one pass. The callbacks must store the new counts in this same array,
            // as the next boundary reads them.
            prefix_cur += pairs[b].current;
            prefix_des += pairs[b].desired;
            int flow = prefix_cur - prefix_des;  // > 0: rightward across b|b+1
            if (flow > 0) {
                int k = flow;
                if (k > pairs[b].current)
                    k = pairs[b].current;
                if (k > cap - pairs[b + 1].current)
                    k = cap - pairs[b + 1].current;
                if (k > 0) {
                    ops->push_right(w, b, b + 1, k);
                    moved = true;
                    // The moved entries have left the prefix, so the sum has to follow. Otherwise
                    // the next boundary would be given a flow that counts them twice.
                    prefix_cur -= k;
                }
                if (k != flow)
                    pending = true;
            } else if (flow < 0) {
                int k = -flow;
                if (k > pairs[b + 1].current)
                    k = pairs[b + 1].current;
                if (k > cap - pairs[b].current)
                    k = cap - pairs[b].current;
                if (k > 0) {
                    ops->pull_left(w, b, b + 1, k);
                    moved = true;
                    prefix_cur += k;
                }
                if (k != -flow)
                    pending = true;
            }
        }
        // If no flow was cut short, every prefix already matches its target, because later
        // boundaries do not alter earlier prefixes. A pass that is cut short and moves nothing
        // would repeat itself, so the loop ends and the counts are logged.
        if (!pending)
            return;
        if (!moved)
            break;
    }
    kzmt_print(KZMT_INFO "i: %d j: %d\n", 0, n);
    for (int k = 0; k < n; k++)
        kzmt_print(KZMT_INFO "entry: %d current: %d desired: %d\n", k, pairs[k].current,
                   pairs[k].desired);
}

const lrbtree_balance_ops *lrbtree_balance_table(void) { return &g_balance_ops; }

int zmt_lrbtree_global_init(void) {
    // The table has these same values from its initializer, so balancing does not depend on this
    // call having been made.
    g_balance_ops.pull_left = pull_left;
    g_balance_ops.push_right = push_right;
    return 0;
}

// ---- insertion ---------------------------------------------------------------------------

int lrbtree_fix_separators(lrbtree_tree *t, lrbtree_cursor *p, u32 level) {
    if (level >= p->depth)
        return 0;
    return fix_with_key(t, p, level, lrb_first_key(t, slot_page(p, level)));
}

int lrbtree_grow_root(lrbtree_tree *t, lrbtree_window *w, u32 level) {
    // With level 0 this makes an empty leaf the root and does not look at the window. Above that,
    // the new root gets one entry per window node, in window order. A failed allocation returns
    // before any field of the tree has changed.
    lrbtree_page *nb = level == 0 ? lrbtree_alloc_leaf(t) : lrbtree_alloc_index(t, level);
    if (!nb)
        return -ENOMEM;
    void *root = lrb_page(nb);
    if (level > 0) {
        for (int k = 0; k < w->count; k++) {
            u8 *s = lrbtree_node_open(&t->index_layout, root, lrb_count(root), 1);
            lrb_index_set_key(lrb_wide(t), s, lrb_first_key(t, lrb_page(w->nodes[k])));
            lrb_index_set_ref(lrb_wide(t), s, (u64)(uintptr_t)w->nodes[k]);
        }
    }
    lrbtree_page_set_dirty(nb);
    // The old root keeps its hold as a child; the new block's allocation hold
    // becomes the tree's hold on its root.
    t->root_blk = nb;
    t->rr->root_id = lrbtree_page_key(nb);
    t->depth = (s32)level;
    t->rr->depth = level;
    return 0;
}

// The root is full at the deepest level a path can hold, and every node of
// the path below it too: the split could have to grow a fifth index level.
static bool growth_refused(lrbtree_tree *t, lrbtree_cursor *p, u32 level) {
    if (p->depth < LRBTREE_MAX_DEPTH)
        return false;
    // One ancestor with a free slot is enough, as a split coming from below would stop there. The
    // question is asked before a page is allocated or an entry moved at this level.
    for (u32 m = level + 1; m <= p->depth; m++)
        if (lrb_count(slot_page(p, m)) < t->index_layout.capacity)
            return false;
    return true;
}

// Tries three things in turn: room in the node, room in the window of neighbours, and a new node
// right of home, whose entry is then inserted one level up by the next round. The path is used up:
// every return has released it. Keeping n within one node's capacity guarantees that the one added
// node is enough.
int lrbtree_insert_entries(lrbtree_tree *t, lrbtree_cursor *p, u32 level, u32 pos, u32 n,
                           const lrbtree_entry *entries) {
    // This lives outside the loop because `entries` points at it during the next round. It is
    // overwritten only after that round has written the entry it held.
    lrbtree_entry up;
    int rc = 0;
    for (;;) {
        const lrbtree_layout *l = level ? &t->index_layout : &t->leaf_layout;
        lrbtree_page *blk = p->lv[level].blk;
        void *node = lrb_page(blk);
        if (n <= l->capacity - lrb_count(node)) {
            lrbtree_node_open(l, node, pos, n);
            write_entries(t, l, node, pos, n, entries, level == 0);
            // An insertion at the front gives the node a new first key, which its ancestors must
            // repeat.
            if (pos == 0)
                rc = lrbtree_fix_separators(t, p, level);
            lrbtree_page_set_dirty(blk);
            lrbtree_cursor_release(t, p);
            return rc;
        }
        lrbtree_window w;
        if ((rc = lrbtree_window_build(t, p, level, 0, &w))) {
            lrbtree_cursor_release(t, p);
            return rc;
        }
        u32 total = 0;
        for (int k = 0; k < w.count; k++)
            total += w.pairs[k].current;
        if (n + total <= l->capacity * (u32)w.count) {
            balance_with_new(t, &w, pos, n, entries);
            // Balancing may have moved the entry this index named to another node, so it is no
            // longer valid.
            p->lv[level].index = -1;
            rc = lrbtree_window_commit(t, &w, 0);
            lrbtree_cursor_release(t, p);
            return rc;
        }
        if (level == p->depth ? p->depth >= LRBTREE_MAX_DEPTH : growth_refused(t, p, level)) {
            kzmt_print(KZMT_ERR "%s: lrbtree cannot grow past %d index levels\n",
                       lrbtree_name(t), LRBTREE_MAX_DEPTH);
            lrbtree_window_release(t, &w, 0);
            lrbtree_cursor_release(t, p);
            lrbtree_set_error(t, -ENOSPC, "src/kernel/zmt-lrbtree/tree", __LINE__);
            return -ENOSPC;
        }
        lrbtree_page *nb = level == 0 ? lrbtree_alloc_leaf(t) : lrbtree_alloc_index(t, level);
        if (!nb) {
            lrbtree_window_release(t, &w, 0);
            lrbtree_cursor_release(t, p);
            return -ENOMEM;
        }
        // The page now has two holds: the one from its allocation, which stays as the tree's, and
        // this one, which the window gives up again.
        lrbtree_page_hold(nb);  // the window's hold
        for (int k = w.count; k > w.home + 1; k--) {
            w.nodes[k] = w.nodes[k - 1];
            w.pairs[k] = w.pairs[k - 1];
        }
        w.nodes[w.home + 1] = nb;
        w.pairs[w.home + 1].current = 0;
        w.count++;
        if (w.position > w.home)
            w.position++;
        balance_with_new(t, &w, pos, n, entries);
        p->lv[level].index = -1;
        if (level == p->depth) {
            rc = lrbtree_grow_root(t, &w, level + 1);
            if (rc == 0) {
                // The depth has to rise together with the new slot, so that the release below also
                // covers the hold just taken on the root.
                p->depth = level + 1;
                if (path_holds(p))
                    lrbtree_page_hold(t->root_blk);
                p->lv[level + 1].blk = t->root_blk;
                p->lv[level + 1].index = 0;
                p->lv[level + 1].ceiling = 0;
            }
            lrbtree_window_release(t, &w, 0);
            lrbtree_cursor_release(t, p);
            return rc;
        }
        up.key = lrb_first_key(t, lrb_page(nb));
        up.child = nb;
        up.addr = 0;
        up.len = 0;
        // Drop the new node from the window: it is not in its parent yet.
        lrbtree_page_put(nb);
        // lrbtree_window_commit reaches nodes through their parents, and the new one has no parent
        // entry yet. Its slot is closed again, and its key reaches the tree through the insertion
        // one level up.
        int slot = w.home + 1;
        for (int k = slot; k + 1 < w.count; k++) {
            w.nodes[k] = w.nodes[k + 1];
            w.pairs[k] = w.pairs[k + 1];
        }
        w.count--;
        if (w.position > slot)
            w.position--;
        // The path must be back on the home node here, because the index one level up then names
        // home's entry. The new node belongs directly behind it, at index + 1.
        if ((rc = lrbtree_window_commit(t, &w, 1))) {
            lrbtree_cursor_release(t, p);
            return rc;
        }
        level++;
        pos = (u32)p->lv[level].index + 1;
        n = 1;
        entries = &up;
    }
}

// ---- removal -------------------------------------------------------------------------------

int lrbtree_remove_node(lrbtree_tree *t, lrbtree_cursor *p, u32 level, int forward) {
    // The path must stand on the emptied node, below the root level. Afterwards it stands on the
    // following node if forward is set, else on the previous one. With parent entries A, B, C and
    // B removed at index 1, forward takes index 1, now C, and backward takes index 0, A.
    u32 m = level;
    // Remove the emptied node and every parent it leaves empty.
    for (;;) {
        lrbtree_cursor_level &par = p->lv[m + 1];
        void *pn = lrb_page(par.blk);
        lrbtree_node_remove(&t->index_layout, pn, (u32)par.index, 1);
        lrbtree_page_set_dirty(par.blk);
        lrbtree_page *gone = p->lv[m].blk;
        // The slot is cleared without a put; whether the path held the page is passed to
        // lrbtree_free_node instead.
        p->lv[m].blk = nullptr;
        p->lv[m].index = -1;
        lrbtree_free_node(t, gone, path_holds(p));
        // The root is not removed even if it has become empty, so the climb ends there.
        if (lrb_count(pn) != 0 || m + 1 == p->depth)
            break;
        m++;
    }
    // Slot m + 1 is the surviving parent; its index names the entry that
    // followed the removed one.
    u32 top = m + 1;
    lrbtree_cursor_level &par = p->lv[top];
    void *pn = lrb_page(par.blk);
    u32 idx = (u32)par.index;
    int rc = 0;
    if (!forward) {
        // The parent lost its first entry, so its new first key has to go up before the path
        // leaves this position.
        if (idx == 0 && lrb_count(pn)) {
            rc = fix_with_key(t, p, top, lrb_key(t, pn, 0));
            if (rc)
                return rc;
        }
        if (idx > 0) {
            par.index = (s32)idx - 1;
            return descend(t, p, top, level, true);
        }
        u32 k = top + 1;
        while (k <= p->depth && p->lv[k].index <= 0)
            k++;
        if (k > p->depth) {
            // No previous node: stand on the first node of the level instead.
            if (!lrb_count(pn))
                return 0;
            par.index = 0;
            return descend(t, p, top, level, false);
        }
        p->lv[k].index--;
        return descend(t, p, k, level, true);
    }
    // The entry that followed the removed one has moved into its index, so no step is needed
    // within this parent. Only when the removed entry was the last does the path climb to an
    // ancestor with more entries.
    if (idx < lrb_count(pn)) {
        if (idx == 0 && (rc = fix_with_key(t, p, top, lrb_key(t, pn, 0))))
            return rc;
        return descend(t, p, top, level, false);
    }
    u32 k = top + 1;
    while (k <= p->depth &&
           (p->lv[k].index < 0 || (u32)p->lv[k].index + 1 >= lrb_count(lrb_page(p->lv[k].blk))))
        k++;
    if (k > p->depth)
        return -ENOENT;
    p->lv[k].index++;
    return descend(t, p, k, level, false);
}

int lrbtree_collapse_root(lrbtree_tree *t, lrbtree_cursor *p, u32 level) {
    // A root with a single child adds a level without choosing anything, so the child takes its
    // place. The loop stops at depth 1, which keeps an index node above the leaves, and also when
    // the depth reaches the given level.
    while (t->depth >= 2 && (u32)t->depth != level) {
        lrbtree_page *old = t->root_blk;
        void *rn = lrb_page(old);
        if (lrb_count(rn) != 1)
            break;
        lrbtree_page *child = lrb_child(t, rn, 0);
        u32 d = (u32)t->depth;
        // If the path still has the old root in its top slot, its hold is dropped and the path
        // shortened first, so that the page is not freed while the path refers to it.
        if (p->depth == d && p->lv[d].blk == old) {
            if (path_holds(p))
                lrbtree_page_put(old);
            p->lv[d].blk = nullptr;
            p->lv[d].index = -1;
            p->depth = d - 1;
        }
        lrbtree_node_remove(&t->index_layout, rn, 0, 1);
        lrbtree_free_node(t, old, false);
        t->root_blk = child;
        t->rr->root_id = lrbtree_page_key(child);
        t->depth = (s32)d - 1;
        t->rr->depth = d - 1;
        if (p->depth == d - 1 && p->lv[d - 1].blk == child) {
            // The child is now the root, and its slot gets what lrbtree_cursor_init gives a root:
            // a valid index and no ceiling.
            p->lv[d - 1].index = p->lv[d - 1].index < 0 ? 0 : p->lv[d - 1].index;
            p->lv[d - 1].ceiling = 0;
        }
    }
    return 0;
}

static int merge(lrbtree_tree *t, lrbtree_window *w, u32 room) {
    const u32 cap = w->layout->capacity;
    lrbtree_cursor *p = w->path;
    u32 level = (u32)w->level;
    int home = w->home;
    bool right = home + 1 < w->count;
    // room is the number of free slots in the window. With capacity 100 and counts 40, 30, 20 it
    // is 210, enough to empty two nodes and keep all 90 entries in the third. With a right
    // neighbour, that one is emptied, and home too when there is room for two; without one, home
    // is.
    bool two = right && room >= 2 * cap;
    if (right && !two)
        lrbtree_strategy_even(t, w, home + 1, home + 1);
    else if (two)
        lrbtree_strategy_even(t, w, home, home + 1);
    else
        lrbtree_strategy_even(t, w, home, home);
    lrbtree_balance(w, &g_balance_ops, w->pairs, w->count);
    int rc = lrbtree_window_commit(t, w, 1);
    if (rc)
        return rc;
    if (right) {
        // The commit left the path on home, so one step right reaches the emptied neighbour.
        // Removing it backward returns the path to home, which is then removed as well if both
        // were emptied. A home in slot 0 goes forward, as the surviving node lies to its right.
        if ((rc = lrbtree_cursor_next(t, p, level)))
            return rc;
        if ((rc = lrbtree_remove_node(t, p, level, 0)))
            return rc;
        if (!two)
            return 0;
        return lrbtree_remove_node(t, p, level, home == 0 ? 1 : 0);
    }
    return lrbtree_remove_node(t, p, level, 0);
}

int lrbtree_rebalance(lrbtree_tree *t, lrbtree_cursor *p, u32 level0) {
    int rc = 0;
    for (u32 level = level0; (s32)level < t->depth; level++) {
        if (!p->lv[level].blk)
            break;
        lrbtree_window w;
        if ((rc = lrbtree_window_build(t, p, level, 0, &w)))
            break;
        if (w.count == 1) {
            lrbtree_window_release(t, &w, 0);
            break;
        }
        const u32 cap = w.layout->capacity, n = (u32)w.count;
        u32 total = 0;
        bool underfull = false;
        for (int k = 0; k < w.count; k++) {
            total += w.pairs[k].current;
            // A node is underfull below (n - 1) / n of the capacity: 66 of 100 in a window of
            // three, 50 in a window of two. If no node is below it, n - 1 nodes could not hold the
            // entries, or only just.
            if (w.pairs[k].current < (n - 1) * cap / n)
                underfull = true;
        }
        if (!underfull) {
            rc = lrbtree_window_release(t, &w, 1);
        } else if (cap * n - total < cap) {
            lrbtree_strategy_even(t, &w, -1, -1);
            lrbtree_balance(&w, &g_balance_ops, w.pairs, w.count);
            rc = lrbtree_window_commit(t, &w, 1);
        } else {
            rc = merge(t, &w, cap * n - total);
        }
        if (rc)
            break;
        if (p->lv[level].blk)
            p->lv[level].index = level ? -1 : p->lv[level].index;
    }
    // The root is examined even after an error, and the path is released in each case, so a caller
    // must search again before using it. The first error is the one returned.
    int r2 = lrbtree_collapse_root(t, p, level0);
    lrbtree_cursor_release(t, p);
    return rc ? rc : r2;
}

// ---- rebuild in LBA order ----------------------------------------------------------------

int lrbtree_append_leaf(lrbtree_tree *t, lrbtree_cursor *p, lrbtree_page *leaf, u32 fill) {
    // At least two children per node are needed for growth to end. With 1, a newly added root
    // would already count as full from its first child, and each round would add another level
    // until the depth limit.
    if (fill < 2)
        fill = 2;
    if (fill > t->index_layout.capacity)
        fill = t->index_layout.capacity;
    const bool wide = lrb_wide(t);
    u64 key = lrb_first_key(t, lrb_page(leaf));
    // The leaf is already linked, so only its separator in level 1 is renewed, for the case that
    // its first key has changed since.
    if (p->lv[0].blk == leaf) {
        if (p->depth >= 1 && p->lv[1].index >= 0) {
            lrb_set_key(t, slot_page(p, 1), (u32)p->lv[1].index, key);
            lrbtree_page_set_dirty(p->lv[1].blk);
        }
        return 0;
    }
    if (path_holds(p))
        lrbtree_page_hold(leaf);
    // The path follows the right edge of the tree being built, so the ceiling is 0. The hold of
    // the leaf that stood here before is dropped.
    set_slot(t, p, 0, leaf, -1, 0);
    lrbtree_page *child = leaf;
    for (u32 level = 1;; level++) {
        if (level > LRBTREE_MAX_DEPTH) {
            kzmt_print(KZMT_ERR "%s: lrbtree cannot grow past %d index levels\n",
                       lrbtree_name(t), LRBTREE_MAX_DEPTH);
            return -ENOSPC;
        }
        lrbtree_cursor_level &s = p->lv[level];
        void *node = lrb_page(s.blk);
        // An index of -1 marks a node without children, whose first child goes to position 0.
        // Leaves must arrive in ascending order, because entries are added only behind the last
        // one.
        if ((u32)(s.index + 1) < fill && lrb_count(node) < t->index_layout.capacity) {
            s.index++;
            u8 *e = lrbtree_node_open(&t->index_layout, node, (u32)s.index, 1);
            lrb_index_set_key(wide, e, key);
            lrb_index_set_ref(wide, e, (u64)(uintptr_t)child);
            lrbtree_page_set_dirty(s.blk);
            return 0;
        }
        // This level's node is full: a new one takes the child.
        if (level == LRBTREE_MAX_DEPTH) {
            kzmt_print(KZMT_ERR "%s: lrbtree cannot grow past %d index levels\n",
                       lrbtree_name(t), LRBTREE_MAX_DEPTH);
            return -ENOSPC;
        }
        lrbtree_page *nb = lrbtree_alloc_index(t, level);
        if (!nb)
            return -ENOMEM;
        void *nn = lrb_page(nb);
        u8 *e = lrbtree_node_open(&t->index_layout, nn, 0, 1);
        // The same key serves at each level the loop climbs, since the new leaf is the first thing
        // below every new node.
        lrb_index_set_key(wide, e, key);
        lrb_index_set_ref(wide, e, (u64)(uintptr_t)child);
        lrbtree_page_set_dirty(nb);
        if (level == p->depth) {
            // The path gains a level over the old node.
            lrbtree_page *root = lrbtree_alloc_index(t, level + 1);
            if (!root)
                return -ENOMEM;
            void *rn = lrb_page(root);
            u8 *re = lrbtree_node_open(&t->index_layout, rn, 0, 1);
            // The old top node becomes the first child and is entered under its own first key, not
            // the new leaf's. The new top is recorded only in the path: t->root_blk and t->depth
            // are not changed here.
            lrb_index_set_key(wide, re, lrb_first_key(t, node));
            lrb_index_set_ref(wide, re, (u64)(uintptr_t)s.blk);
            lrbtree_page_set_dirty(root);
            if (path_holds(p))
                lrbtree_page_hold(root);
            p->depth = level + 1;
            p->lv[level + 1].blk = root;
            p->lv[level + 1].index = 0;
            p->lv[level + 1].ceiling = 0;
        }
        if (path_holds(p))
            lrbtree_page_hold(nb);
        // This has to come after the new root is built, because `s` refers to this very slot and
        // the root's entry was taken from the old page in it.
        set_slot(t, p, level, nb, 0, 0);
        child = nb;
    }
}
