// Forward-map updates (insert and remove with guards and the invalidation
// callback), format, attach and save.
//
// Updates, format, attach and save run with the forward map's semaphore
// held exclusively, or during device attach before the map is shared; the
// invalidation callback runs inside the update under that semaphore.
#include <errno.h>

#include "kzmt_errors.h"
#include "kzmt_log.h"
#include "zmt-lrbtree/lrbtree_node.h"

namespace {

// State shared by one lrbtree_update call and its helpers. net is the signed change in mapped
// sectors: invalidate subtracts each run it drops, and the insert branches add n once, when the
// new run goes in.
struct update_ctx {
    lrbtree_tree *t;
    lrbtree_cursor *path;
    u64 guard;
    s64 net;
    void *arg;
};

// Tells whether a removal must leave a run alone because its address lies at or past the guard.
// Guards 0 (insert) and ~0 protect nothing, and neither do addresses below 16.
bool protected_by(update_ctx &u, u64 addr) {
    if (u.guard == 0 || u.guard == ~0ull || addr < 16)
        return false;
    // The signed difference keeps the comparison right when positions wrap, as long as the two are
    // less than 2^63 apart. With guard 1000, positions 1000 and 1005 are protected and 999 is not.
    return (s64)(lrbtree_addr_position(u.t, addr) - u.guard) >= 0;
}

int invalidate(update_ctx &u, u64 lba, u64 addr, u64 len) {
    lrbtree_tree *t = u.t;
    // Counted before the callback, so the sectors come off net even when no callback is set, the
    // address is below 16 or the callback fails.
    u.net -= (s64)len;
    if (addr < 16 || !t->callback)
        return 0;
    u64 abs_lba = lba + t->base_lba;
    int rc = t->callback(t, t->callback_ctx, abs_lba, addr, len, u.arg);
    // Only a negative result stops the update: a positive one is no error,
    // and stopping on it would leave the range half updated.
    if (rc >= 0)
        return 0;
    kzmt_print(KZMT_ERR "invalidation failed for range %lu-%lu called from gpkt %lu %u,%u\n",
               (unsigned long)abs_lba, (unsigned long)(abs_lba + len), (unsigned long)addr,
               lrbtree_addr_leb(t, addr), lrbtree_addr_packet(t, addr));
    lrbtree_set_error(t, rc, "src/kernel/zmt-lrbtree/update", 117);
    lrbtree_cursor_print(t, u.path);
    return rc;
}

// Advances an address by k sectors; k = 0 gives the address back without asking
// lrbtree_addr_advance.
inline u64 adv(lrbtree_tree *t, u64 a, u64 k) { return k ? lrbtree_addr_advance(t, a, k) : a; }

bool leaf_underfull(lrbtree_tree *t, const void *leaf) {
    return lrb_count(leaf) < t->leaf_layout.default_fill;
}

// Finishes the current leaf and moves the path to the next one. Pending work on this leaf has to
// be done first, while the path still leads to it. The caller restarts at entry 0 of the leaf that
// the path names afterwards.
int update_next_leaf(lrbtree_tree *t, lrbtree_cursor *p) {
    int rc;
    void *leaf = lrb_page(p->lv[0].blk);
    if (p->flags & (LRBTREE_PATH_REMOVED | LRBTREE_PATH_UNDERFULL)) {
        // Only REMOVED is cleared. UNDERFULL stays set, so the closing step of lrbtree_update
        // still rebalances after the path has moved on.
        p->flags &= (u8)~LRBTREE_PATH_REMOVED;
        if (lrb_count(leaf) == 0) {
            // An emptied leaf is taken out of its parent. This branch returns without
            // lrbtree_cursor_next, because the caller goes on with whatever leaf the path then
            // holds; a further step would skip one. The leaf has no first key left, so
            // FIRST_CHANGED is dropped too.
            rc = lrbtree_remove_node(t, p, 0, 1);
            p->flags &= (u8)~LRBTREE_PATH_FIRST_CHANGED;
            p->leaf_pos = 0;
            return rc;
        }
    }
    if (p->flags & LRBTREE_PATH_FIRST_CHANGED) {
        if ((rc = lrbtree_fix_separators(t, p, 0)))
            return rc;
        p->flags &= (u8)~LRBTREE_PATH_FIRST_CHANGED;
    }
    rc = lrbtree_cursor_next(t, p, 0);
    p->leaf_pos = 0;
    return rc;
}

// A tree whose root lost its last child gets a fresh leaf under the root.
int regrow_leaf(lrbtree_tree *t) {
    void *root = lrb_page(t->root_blk);
    // Applies only to an index root without entries; in any other state the caller gets -ENOENT,
    // as from the failed search.
    if (t->depth < 1 || lrb_count(root) != 0)
        return -ENOENT;
    lrbtree_page *leaf = lrbtree_alloc_leaf(t);
    if (!leaf)
        return -ENOMEM;
    u8 *s = lrbtree_node_open(&t->index_layout, root, 0, 1);
    // Key 0 puts every LBA at or above the single entry, so the repeated search finds this leaf
    // for any F.
    lrb_index_set_key(lrb_wide(t), s, 0);
    // In memory a reference is the page pointer itself, whose low bit is 0; the stored form has
    // that bit set. The hold from the allocation is not put here, so it stays with the tree.
    lrb_index_set_ref(lrb_wide(t), s, (u64)(uintptr_t)leaf);
    lrbtree_page_set_dirty(t->root_blk);
    return 0;
}

}  // namespace

void lrbtree_set_callback(lrbtree_tree *t, lrbtree_invalidate_fn fn, void *ctx) {
    t->callback = fn;
    t->callback_ctx = ctx;
}

// Guard 0 selects insertion in lrbtree_update and also switches protected_by off, so an insertion
// replaces whatever it overlaps.
int lrbtree_insert(lrbtree_tree *t, u64 lba, u64 count, u64 addr, u64 *net, void *arg) {
    if (t->error)
        return -EINVAL;
    return lrbtree_update(t, lba, count, addr, 0, net, arg);
}

// Maps [F, F + n) to A when g is 0, otherwise removes that range except for runs protected by
// guard g. It settles the first overlapping entry by case, walks the entries wholly inside the
// range, cuts the one that crosses the end, then places the new run if no freed slot took it.
// net_out is added to, not set.
int lrbtree_update(lrbtree_tree *t, u64 F, u64 n, u64 A, u64 g, u64 *net_out, void *arg) {
    if (t->error)
        return t->error;
    if (n == 0)
        return 0;
    const bool ins = g == 0;
    // The limits bind insertions only, as the run length is narrowed to 16 bits below. A removal
    // may span more than one run can hold.
    if (ins && (n > LRBTREE_MAX_RUN || A > LRBTREE_MAX_ADDR))
        return -EINVAL;
    const u64 E = F + n;
    lrbtree_cursor path;
    path.flags = LRBTREE_PATH_UNHELD;
    update_ctx u = {t, &path, g, 0, arg};
    int rc = lrbtree_find_path(t, &path, F);
    // No leaf was found although a root exists: a removal has nothing to do, while an insertion
    // grows a leaf and searches again.
    if (rc == -ENOENT && t->root_blk) {
        if (!ins)
            return 0;
        if ((rc = regrow_leaf(t)))
            return rc;
        rc = lrbtree_find_path(t, &path, F);
    }
    if (rc)
        return rc;
    const bool wide = lrb_wide(t);
    const lrbtree_layout *ll = &t->leaf_layout;
    lrbtree_entry newrun = {F, A, nullptr, (u16)n};
    // Set just before lrbtree_insert_entries or lrbtree_rebalance gets the path, since those calls
    // take over its release; the finish step must then not release it again.
    bool released = false;
    u32 i;
    lrbtree_page *lb = path.lv[0].blk;
    void *leaf = lrb_page(lb);
    // The cases below need entry i to be the first one that ends after F: they compute lengths
    // such as e - F, which would wrap for an entry ending earlier.
    i = lrbtree_leaf_search_path(t, &path, F);
    path.leaf_pos = i;
    lrbtree_run r;

    if (i < lrb_count(leaf)) {
        lrb_leaf_get(t, leaf, i, &r);
        const u64 b = r.lba, a = r.addr, e = b + r.len;
        const bool prot = protected_by(u, a);
        // The range ends before this entry begins, so nothing overlaps and the new run belongs at
        // slot i.
        if (E <= b) {
            goto place;
        } else if (e == E && b < F) {
            // The range covers the entry's tail exactly. Entry 100 with length 20 and range 110 to
            // 120 leaves 100 with length 10, and the 10 sectors at a + 10 are invalidated.
            if (!prot) {
                lrb_leaf_set(t, leaf, i, b, a, (u32)(F - b));
                lrbtree_page_set_dirty(lb);
                if ((rc = invalidate(u, F, adv(t, a, F - b), E - F)))
                    goto finish;
            }
            i++;
            goto place;
        } else if (e == E) {  // b >= F
            // The range covers the whole entry and ends with it, so an insertion can reuse the
            // slot. Entry 110 with length 10 under range 100 to 120 becomes 100 with length 20,
            // and net changes by -10 + 20.
            if (!prot) {
                if (i == 0)
                    path.flags |= LRBTREE_PATH_FIRST_CHANGED;
                if ((rc = invalidate(u, b, a, r.len)))
                    goto finish;
                if (ins) {
                    lrb_leaf_set(t, leaf, i, F, A, (u32)n);
                    u.net += (s64)n;
                    path.flags |= LRBTREE_PATH_PLACED;
                } else {
                    lrbtree_node_remove(ll, leaf, i, 1);
                    path.flags |= LRBTREE_PATH_REMOVED;
                    if (leaf_underfull(t, leaf))
                        path.flags |= LRBTREE_PATH_UNDERFULL;
                }
                lrbtree_page_set_dirty(lb);
            }
            goto closing;
        } else if (E < e && b >= F) {
            // The range covers the entry's head. Entry 100 with length 20 and range 95 to 110
            // loses 10 sectors and becomes 110 with length 10 at a + 10; a new run then goes in
            // before it, at slot i.
            if (prot)
                goto closing;
            if (i == 0)
                path.flags |= LRBTREE_PATH_FIRST_CHANGED;
            if ((rc = invalidate(u, b, a, E - b)))
                goto finish;
            lrb_leaf_set(t, leaf, i, E, adv(t, a, E - b), (u32)(e - E));
            lrbtree_page_set_dirty(lb);
            if (!ins)
                goto closing;
            released = true;
            u.net += (s64)n;
            rc = lrbtree_insert_entries(t, &path, 0, i, 1, &newrun);
            goto finish;
        } else if (E < e) {  // b < F: the entry covers the range and more
            if (prot)
                goto closing;
            // The range splits the entry in two. Entry 100 with length 30 and range 110 to 120
            // keeps 100 with length 10 in place, and the tail 120 with length 10 at a + 20 becomes
            // an entry of its own.
            const u64 a2 = adv(t, a, F - b);
            lrb_leaf_set(t, leaf, i, b, a, (u32)(F - b));
            lrbtree_page_set_dirty(lb);
            if ((rc = invalidate(u, F, a2, n)))
                goto finish;
            lrbtree_entry pieces[2];
            u32 np = 0;
            if (ins) {
                pieces[np++] = newrun;
                u.net += (s64)n;
            }
            pieces[np++] = {E, adv(t, a2, n), nullptr, (u16)(e - E)};
            released = true;
            // The new run and the tail go in together, in LBA order, right after the shortened
            // head. A removal passes the tail alone.
            rc = lrbtree_insert_entries(t, &path, 0, i + 1, np, pieces);
            goto finish;
        } else if (b < F) {  // e < E
            // The entry's tail lies in the range and the range goes on past it: cut the tail, then
            // let the walk continue with the next entry.
            if (!prot) {
                lrb_leaf_set(t, leaf, i, b, a, (u32)(F - b));
                lrbtree_page_set_dirty(lb);
                if ((rc = invalidate(u, F, adv(t, a, F - b), e - F)))
                    goto finish;
                if (i == 0)
                    path.flags |= LRBTREE_PATH_FIRST_CHANGED;
            }
            i++;
        }
    }

    // Walk the entries that lie wholly inside [F, E), across leaves.
    for (;;) {
        lb = path.lv[0].blk;
        leaf = lrb_page(lb);
        if (i >= lrb_count(leaf)) {
            u64 ceil = path.lv[0].ceiling;
            // A ceiling of 0 means that no leaf follows. Otherwise the range reaches the next leaf
            // only if E lies above the ceiling.
            if (ceil == 0 || E <= ceil)
                goto place;
            if ((rc = update_next_leaf(t, &path)))
                goto finish;
            i = 0;
            continue;
        }
        lrb_leaf_get(t, leaf, i, &r);
        // This entry ends beyond E, so it is left to the tail step.
        if (r.lba + r.len > E)
            break;
        if (protected_by(u, r.addr)) {
            i++;
            continue;
        }
        const u32 s = i;
        u32 k = 0;
        const u32 count = lrb_count(leaf);
        // Gathers a batch of neighbouring entries so that the leaf is compacted once. Entry s has
        // just passed both tests, so k is at least 1 afterwards and k - 1 below cannot wrap.
        while (s + k < count) {
            lrb_leaf_get(t, leaf, s + k, &r);
            if (r.lba + r.len > E || protected_by(u, r.addr))
                break;
            if ((rc = invalidate(u, r.lba, r.addr, r.len)))
                goto finish;
            k++;
        }
        if (s == 0)
            path.flags |= LRBTREE_PATH_FIRST_CHANGED;
        path.flags |= LRBTREE_PATH_REMOVED;
        // The first batch of an insertion gives its first slot to the new run. With range 100 to
        // 130 over three runs of 10, k is 3: two entries go and the third slot becomes 100 with
        // length 30. Later batches, also in other leaves, are removed whole.
        if (ins && !(path.flags & LRBTREE_PATH_PLACED)) {
            lrbtree_node_remove(ll, leaf, s, k - 1);
            lrb_leaf_set(t, leaf, s, F, A, (u32)n);
            u.net += (s64)n;
            path.flags |= LRBTREE_PATH_PLACED;
            i = s + 1;
        } else {
            lrbtree_node_remove(ll, leaf, s, k);
            i = s;
        }
        lrbtree_page_set_dirty(lb);
        if (leaf_underfull(t, leaf))
            path.flags |= LRBTREE_PATH_UNDERFULL;
    }
    // Tail: the entry at the stop position may start inside the range.
    if (i == 0)
        path.flags |= LRBTREE_PATH_FIRST_CHANGED;
    lrb_leaf_get(t, leaf, i, &r);
    if (r.lba < E && !protected_by(u, r.addr)) {
        const u64 e = r.lba + r.len;
        // A run at 125 with length 10 and E = 130 loses 5 sectors and becomes 130 with length 5 at
        // its address + 5.
        if ((rc = invalidate(u, r.lba, r.addr, E - r.lba)))
            goto finish;
        lrb_leaf_set(t, leaf, i, E, adv(t, r.addr, E - r.lba), (u32)(e - E));
        lrbtree_page_set_dirty(lb);
    }

place:
    // Reached with no slot reused so far. A removal, or an insertion already placed, falls through
    // to the closing step.
    if (ins && !(path.flags & LRBTREE_PATH_PLACED)) {
        if (path.flags & LRBTREE_PATH_FIRST_CHANGED) {
            path.flags &= (u8)~LRBTREE_PATH_FIRST_CHANGED;
            // The index keys are brought in line with the changed first entry before the insertion
            // starts from this path.
            if ((rc = lrbtree_fix_separators(t, &path, 0)))
                goto finish;
        }
        released = true;
        u.net += (s64)n;
        path.flags |= LRBTREE_PATH_PLACED;
        rc = lrbtree_insert_entries(t, &path, 0, i, 1, &newrun);
        goto finish;
    }

closing:
    // The walk may have moved to another leaf, so the page is read from the path again.
    lb = path.lv[0].blk;
    leaf = lrb_page(lb);
    // An empty leaf has no first key to carry up to the index; the rebalance below deals with it.
    if ((path.flags & LRBTREE_PATH_REMOVED) && lrb_count(leaf) == 0)
        path.flags &= (u8)~LRBTREE_PATH_FIRST_CHANGED;
    if (path.flags & LRBTREE_PATH_FIRST_CHANGED) {
        if ((rc = lrbtree_fix_separators(t, &path, 0)))
            goto finish;
    }
    if (path.flags & (LRBTREE_PATH_REMOVED | LRBTREE_PATH_UNDERFULL)) {
        released = true;
        rc = lrbtree_rebalance(t, &path, 0);
    }

finish:
    // Failures come through here as well, so the path is released and the sectors already dropped
    // are still counted. A failed release is logged but does not change rc.
    if (!released) {
        int r2 = lrbtree_cursor_release(t, &path);
        if (r2)
            kzmt_print(KZMT_ERR "Failed to release path: %lu-%lu %lu %d\n", (unsigned long)F,
                       (unsigned long)E, (unsigned long)A, ins ? 0 : 1);
    }
    (void)wide;
    if (t->rr)
        t->rr->mapped_sectors += u.net;
    // The cast relies on unsigned wrap: a net of -5 lowers the caller's total by 5.
    if (net_out)
        *net_out += (u64)u.net;
    return rc;
}

// ---- format, attach, save --------------------------------------------------------------

namespace {

// Block ids have 56 bits; an exclusive end may therefore be as high as 2^56.
const u64 kIdMask = (1ull << 56) - 1;

int damaged(lrbtree_tree *t, const void *node, const char *why) {
    kzmt_print(KZMT_ERR "%s: Unable to attach: damaged metadata node %lu: %s\n",
               lrbtree_name(t), (unsigned long)lrb_id(node), why);
    return -EINVAL;
}

// Checks a node read back from media before anything reads its entries.
int check_node(lrbtree_tree *t, const lrbtree_page *b, u32 level, bool root) {
    const void *node = lrb_page(b);
    const lrbtree_node_hdr *h = lrb_hdr(node);
    const lrbtree_layout *l = level ? &t->index_layout : &t->leaf_layout;
    if (h->format != 0)
        return damaged(t, node, "format");
    if (h->kind != (level ? t->index_kind : t->leaf_kind))
        return damaged(t, node, "kind");
    if (lrb_level(node) != level)
        return damaged(t, node, "level");
    // Has to pass before the loop below, which finds entries through these two header fields.
    if (h->count > l->capacity || h->start >= l->capacity)
        return damaged(t, node, "entry count or start slot");
    // Only the root may be without children; regrow_leaf gives it a new leaf on the next
    // insertion.
    if (level && h->count == 0 && !root)
        return damaged(t, node, "empty index node");
    const u64 limit = lrb_wide(t) ? 1ull << 48 : 1ull << 32;
    u64 prev = 0;
    for (u32 i = 0; i < h->count; i++) {
        if (level == 0) {
            lrbtree_run r;
            lrb_leaf_get(t, node, i, &r);
            // Runs may touch but not overlap: after 0 with length 8 a run at 8 passes and one at 7
            // fails. A run may end exactly at the limit.
            if (r.lba < prev || r.lba + r.len > limit)
                return damaged(t, node, "leaf runs out of order");
            prev = r.lba + r.len;
        } else {
            u64 key = lrb_key(t, node, i);
            if (i && key < prev)
                return damaged(t, node, "keys out of order");
            prev = key;
        }
    }
    return 0;
}

// First and end (exclusive) of what a checked node covers: the runs of a
// leaf, the keys of an index node (end = last key + 1). Empty: {0, 0}.
void node_span(lrbtree_tree *t, const void *node, u64 *first, u64 *end) {
    const u32 c = lrb_count(node);
    *first = *end = 0;
    if (!c)
        return;
    *first = lrb_first_key(t, node);
    if (lrb_level(node) == 0) {
        lrbtree_run r;
        lrb_leaf_get(t, node, c - 1, &r);
        *end = r.lba + r.len;
    } else {
        *end = lrb_key(t, node, c - 1) + 1;
    }
}

// Attach walks the levels from the top down and each level left to right,
// so the children that attach_node resolves come in LBA order level by
// level: what each level covered so far is carried here.
struct attach_walk {
    // Indexed by level: the exclusive end of the last non-empty node accepted there. It must start
    // at zero.
    u64 level_end[LRBTREE_LEVELS];
};

// Checks the children of one index node and swaps their stored references for page pointers. It
// has to finish a level before the walk goes down, because the walk reaches the next level through
// those pointers.
int attach_node(lrbtree_tree *t, lrbtree_page *b, void *arg) {
    attach_walk *aw = static_cast<attach_walk *>(arg);
    void *node = lrb_page(b);
    const u32 level = lrb_level(node);
    if (level == 0) {
        lrbtree_page_set_tree_mark(b, 1);
        return 0;
    }
    const u32 count = lrb_count(node);
    for (u32 i = 0; i < count; i++) {
        // Every reference read back is in the stored form (format writes
        // its first leaf that way too); anything else is no block address.
        u64 ref = lrb_ref(t, node, i);
        // The stored form is id * 2 + 1: block 9 is written as 19, and 19 >> 1 gives 9 back.
        if (!(ref & 1))
            return damaged(t, node, "child reference not in stored form");
        u64 id = ref >> 1;
        if (ref == LRBTREE_REF_NONE || id <= t->first_id || id >= t->end_id)
            return damaged(t, node, "child reference out of range");
        lrbtree_page *c;
        int rc = lrbtree_get_page(t, &c, LRBTREE_PAGE_ANY, id, LRBTREE_PAGE_LOOKUP);
        if (rc) {
            kzmt_print(KZMT_INFO "Unable to attach: Could not find metadata block\n");
            lrbtree_page_set_dirty(b);
            return rc;
        }
        // Attach keeps one hold on each child it resolves. A count other than 1 right after the
        // lookup shows that another reference has already taken this page, which would make the
        // tree share a node.
        if (c->hold != 1) {
            lrbtree_page_put(c);
            return damaged(t, node, "child referenced twice");
        }
        if ((rc = check_node(t, c, level - 1, false))) {
            lrbtree_page_put(c);
            return rc;
        }
        // The child covers no LBA outside its entry's range, and no LBA
        // that an earlier node of its level covers: searches then find
        // every run where it is.
        u64 first, end;
        node_span(t, lrb_page(c), &first, &end);
        if (end > first) {
            u64 &prev = aw->level_end[level - 1];
            // The first entry has no lower bound here and the last no upper one; prev covers those
            // edges by comparing with the neighbouring node's children. With keys 0 and 100, the
            // first child may end at 100 but not at 101.
            if ((i > 0 && first < lrb_key(t, node, i)) ||
                (i + 1 < count && end > lrb_key(t, node, i + 1)) || first < prev) {
                lrbtree_page_put(c);
                return damaged(t, node, "child outside its range");
            }
            prev = end;
        }
        // The hold from the lookup is kept and now belongs to the tree.
        lrb_set_ref(t, node, i, (u64)(uintptr_t)c);
    }
    lrbtree_page_set_dirty(b);
    return 0;
}

// Turns the page pointers of an index node back into stored references. Entries already in stored
// form are skipped, so a second pass changes nothing.
int save_node(lrbtree_tree *t, lrbtree_page *b, void *) {
    void *node = lrb_page(b);
    if (lrb_level(node) == 0)
        return 0;
    for (u32 i = 0; i < lrb_count(node); i++) {
        u64 ref = lrb_ref(t, node, i);
        if (ref & 1)
            continue;
        lrbtree_page *c = (lrbtree_page *)(uintptr_t)ref;
        lrb_set_ref(t, node, i, c ? (lrbtree_page_key(c) << 1) + 1 : LRBTREE_REF_NONE);
    }
    lrbtree_page_set_dirty(b);
    return 0;
}

// Checks the record against the tree's own width and id range, so it must run before attach copies
// depth and ids from it.
int check_root_record(lrbtree_tree *t, const lrbtree_root_record *rr) {
    const char *why = nullptr;
    if (rr->format != LRBTREE_ROOT_FORMAT || (rr->level & 0xF) != LRBTREE_ROOT_LEVEL)
        why = "format";
    else if (rr->width != t->width)
        why = "width";
    else if (rr->depth > LRBTREE_MAX_DEPTH)
        why = "depth";
    else if (rr->first_id >= rr->end_id || rr->end_id > kIdMask + 1)
        why = "block id range";
    else if (rr->first_id < t->first_id || rr->end_id > t->end_id)
        // Nodes would be created outside the sub-range's own ids, over
        // another tree's or another kind of metadata's keys.
        why = "block id range outside the tree's";
    else if (rr->root_id <= rr->first_id || rr->root_id >= rr->end_id)
        why = "root id";
    if (!why)
        return 0;
    kzmt_print(KZMT_ERR "%s: Unable to attach: damaged root record: %s\n",
               lrbtree_name(t), why);
    return -EINVAL;
}

}  // namespace

// Builds an empty tree, a root record with an index root over one leaf, then drops its own holds
// and lets lrbtree_attach load the result like any stored tree.
int lrbtree_format(lrbtree_tree *t, u64 R) {
    lrbtree_page *rrb = nullptr, *root = nullptr, *leaf = nullptr;
    int rc = lrbtree_get_page(t, &rrb, LRBTREE_PAGE_ROOT, R, LRBTREE_PAGE_CREATE);
    if (rc)
        goto fail;
    // The root record was absent, yet a tree holds its root record for life:
    // whatever blocks this tree held went when the store dropped them all
    // (a rescan). They are gone, not ours to put any more.
    t->root_rec_blk = nullptr;
    t->root_blk = nullptr;
    t->rr = nullptr;
    {
        void *page = lrbtree_page_data_get(rrb);
        // Clearing the page also starts mapped_sectors at 0, which lrbtree_update then adjusts.
        kzmt_memset(page, 0, LRBTREE_PAGE_BYTES);
        lrbtree_root_record *rr = static_cast<lrbtree_root_record *>(page);
        rr->format = LRBTREE_ROOT_FORMAT;
        rr->level = LRBTREE_ROOT_LEVEL;
        // Depth is the level of the root: 1 means an index root directly above the leaves at level
        // 0.
        rr->depth = 1;
        rr->width = t->width;
        rr->alloc_hint = t->first_id + 1;
        rr->first_id = t->first_id;
        rr->end_id = t->end_id;
        // The tree points at the new record while the two nodes are allocated; the pointer is
        // cleared before attach, which sets it from its own lookup.
        t->rr = rr;
        if (!(root = lrbtree_alloc_index(t, 1))) {
            rc = -ENOMEM;
            goto fail;
        }
        rr->root_id = lrbtree_page_key(root);
        if (!(leaf = lrbtree_alloc_leaf(t))) {
            rc = -ENOMEM;
            goto fail;
        }
        void *rn = lrb_page(root);
        u8 *s = lrbtree_node_open(&t->index_layout, rn, 0, 1);
        lrb_index_set_key(lrb_wide(t), s, 0);
        // Stored form: attach resolves it and takes the tree's hold on the leaf.
        lrb_index_set_ref(lrb_wide(t), s, (lrbtree_page_key(leaf) << 1) + 1);
        lrbtree_page_set_dirty(root);
        lrbtree_page_put(root);
        lrbtree_page_put(leaf);
        lrbtree_page_set_dirty(rrb);
        lrbtree_page_data_put(rrb, &page);
        lrbtree_page_put(rrb);
        t->rr = nullptr;
    }
    return lrbtree_attach(t, R);
fail:
    lrbtree_set_error(t, rc, "src/kernel/zmt-lrbtree/tree", 360);
    if (leaf)
        lrbtree_page_put(leaf);
    if (root)
        lrbtree_page_put(root);
    if (rrb) {
        lrbtree_page_data_put(rrb, nullptr);
        lrbtree_page_put(rrb);
    }
    t->rr = nullptr;
    return rc;
}

int lrbtree_attach(lrbtree_tree *t, u64 R) {
    lrbtree_page *rrb = nullptr;
    int rc = lrbtree_get_page(t, &rrb, LRBTREE_PAGE_ROOT, R, LRBTREE_PAGE_LOOKUP);
    if (rc)
        goto fail;
    {
        lrbtree_root_record *rr = static_cast<lrbtree_root_record *>(lrbtree_page_data_get(rrb));
        // Recorded in the tree before any check, as is the root further down, because the failure
        // path releases what it finds there.
        t->root_rec_blk = rrb;
        if ((rc = check_root_record(t, rr)))
            goto fail;
        t->rr = rr;
        t->depth = (s32)rr->depth;
        lrbtree_page *root;
        rc = lrbtree_get_page(t, &root, LRBTREE_PAGE_INDEX, rr->root_id, LRBTREE_PAGE_LOOKUP);
        if (rc) {
            kzmt_print(KZMT_INFO "Unable to attach: could not find root metadata node (%d)\n", rc);
            goto fail;
        }
        t->root_blk = root;
        if (root->hold != 1) {
            rc = damaged(t, lrb_page(root), "root referenced twice");
            goto fail;
        }
        if ((rc = check_node(t, root, (u32)t->depth, true)))
            goto fail;
        // Narrowed to the record's range before the walk, since attach_node tests each child id
        // against these two fields.
        t->first_id = rr->first_id;
        t->end_id = rr->end_id;
        attach_walk aw = {};
        if ((rc = lrbtree_visit_levels(t, ~0u, attach_node, &aw)))
            goto fail;
    }
    return 0;
fail:
    kzmt_print(KZMT_ERR "Unable to attach: (%d)\n", rc);
    if (t->root_rec_blk) {
        lrbtree_page_data_put(t->root_rec_blk, nullptr);
        lrbtree_page_put(t->root_rec_blk);
    }
    if (t->root_blk)
        lrbtree_page_put(t->root_blk);
    t->root_rec_blk = nullptr;
    t->root_blk = nullptr;
    t->rr = nullptr;
    return rc;
}

int lrbtree_save(lrbtree_tree *t) {
    // Goes from the lowest index level up. A walk reaches its level through the child pointers
    // above it, so converting the upper levels first would cut off the lower ones.
    for (s32 level = 1; level <= t->depth; level++) {
        int rc = lrbtree_visit_levels(t, 1u << level, save_node, nullptr);
        if (rc) {
            kzmt_print(KZMT_INFO "%s failed to save metadata with error %d: %s\n",
                       lrbtree_name(t), rc, izmt_strerror(rc));
            return rc;
        }
    }
    if (t->rr) {
        // The depth may have changed since attach, so it is written back here, and marking the
        // page dirty also covers the mapped_sectors changes made by updates.
        t->rr->depth = (u32)(t->depth < 0 ? 0 : t->depth);
        t->rr->format = LRBTREE_ROOT_FORMAT;
        t->rr->width = t->width;
        lrbtree_page_set_dirty(t->root_rec_blk);
    }
    return 0;
}

// Calls fn on the nodes of each level whose bit is set in mask, from the root's level down and
// left to right: mask 1 visits leaves only, ~0u all levels. A nonzero result from fn ends the
// whole walk and is returned. A tree without a root counts as visited.
int lrbtree_visit_levels(lrbtree_tree *t, u32 mask, lrbtree_visit_fn fn, void *arg) {
    if (!t->root_blk || t->depth < 0)
        return 0;
    for (s32 level = t->depth; level >= 0; level--) {
        if (!(mask & (1u << level)))
            continue;
        lrbtree_cursor p;
        p.flags = 0;
        lrbtree_cursor_init(t, &p);
        int rc = 0;
        // Down the first entries to the level.
        for (u32 m = p.depth; m > (u32)level && rc == 0; m--) {
            void *node = lrb_page(p.lv[m].blk);
            if (!lrb_count(node)) {
                rc = -ENOENT;
                break;
            }
            lrbtree_page *c = lrb_child(t, node, 0);
            // The cursor takes its own hold on each page on the way down, matched by
            // lrbtree_cursor_release.
            lrbtree_page_hold(c);
            p.lv[m].index = 0;
            p.lv[m - 1].blk = c;
            p.lv[m - 1].index = 0;
            // The first child ends where the second entry begins; with a single entry it inherits
            // the limit from the level above.
            p.lv[m - 1].ceiling = lrb_count(node) > 1 ? lrb_key(t, node, 1) : p.lv[m].ceiling;
        }
        if (rc == 0) {
            for (;;) {
                // The function's own result stops the walk, -ENOENT included.
                if ((rc = fn(t, p.lv[level].blk, arg))) {
                    lrbtree_cursor_release(t, &p);
                    return rc;
                }
                rc = lrbtree_cursor_next(t, &p, (u32)level);
                if (rc)
                    break;
            }
        }
        lrbtree_cursor_release(t, &p);
        // -ENOENT here comes from the cursor or from an empty index node and just means that the
        // level has no more nodes, so the next level follows.
        if (rc && rc != -ENOENT)
            return rc;
    }
    return 0;
}

void lrbtree_leaf_dump(lrbtree_tree *t, const void *leaf, int verbosity) {
    // Verbosity 0 prints nothing, 1 a blank line per leaf, and 2 or more adds the entries.
    if (verbosity == 0)
        return;
    kzmt_print(KZMT_INFO "\n");
    if (verbosity < 2)
        return;
    for (u32 i = 0; i < lrb_count(leaf); i++) {
        lrbtree_run r;
        lrb_leaf_get(t, leaf, i, &r);
        kzmt_print(KZMT_INFO " LFE %3u: %15lu, %5u, %10lu\n", i, (unsigned long)r.lba, r.len,
                   (unsigned long)r.addr);
    }
}

static int dump_one(lrbtree_tree *t, lrbtree_page *b, void *arg) {
    // Index nodes are passed over, so a mask without bit 0 prints nothing.
    if (lrb_level(lrb_page(b)) == 0)
        lrbtree_leaf_dump(t, lrb_page(b), *static_cast<int *>(arg));
    return 0;
}

int lrbtree_dump_leaves(lrbtree_tree *t, u32 mask, int verbosity) {
    return lrbtree_visit_levels(t, mask, dump_one, &verbosity);
}

// Prints the first and last key of a node; for a leaf the second number is where the last run
// starts, not where it ends. An empty node prints 0 and 0.
int lrbtree_node_print_keys(lrbtree_tree *t, lrbtree_page *b) {
    const void *node = lrb_page(b);
    u32 c = lrb_count(node);
    long first = 0, last = 0;
    if (c) {
        if (lrb_level(node) == 0) {
            lrbtree_run r;
            lrb_leaf_get(t, node, 0, &r);
            first = (long)r.lba;
            lrb_leaf_get(t, node, c - 1, &r);
            last = (long)r.lba;
        } else {
            first = (long)lrb_key(t, node, 0);
            last = (long)lrb_key(t, node, c - 1);
        }
    }
    kzmt_print(KZMT_INFO "%10ld %10ld\n", first, last);
    return 0;
}
