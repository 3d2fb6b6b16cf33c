// Forward-map enumeration of an LBA range and compaction of a tree.
//
// Enumeration runs under the forward map's semaphore in the mode its caller
// chose (a callback that writes entries back needs the exclusive mode); it
// holds the path and reads one leaf at a time. Compaction runs with the
// semaphore held exclusively.
#include <errno.h>

#include "kzmt_log.h"
#include "kzmt_mem.h"
#include "zmt-lrbtree/lrbtree_node.h"

namespace {

// Walks a range of the map leaf by leaf, reporting data and gaps to callbacks in ascending order,
// and repacks a whole tree into fuller nodes. An enumeration keeps its state here so that adjacent
// entries can be merged into one pending run, which flush delivers before a gap, before a run that
// does not continue it, and at the end. Compaction gathers the blocks of each level, checks the
// resulting height, packs the leaves and then builds index levels until one node remains. The root
// is switched only after that succeeds.
struct walk {
    lrbtree_tree *t;
    const zmt_mdtree_range_ops *ops;
    void *ctx;
    int debug;
    int by_leb;
    // pending by-LEB run
    bool pending;
    // Start, length and first address of the run that has not been reported yet.
    u64 run_lba, run_count, run_addr;
    // run_next is the packet position at which the next entry must begin to extend the run.
    u32 run_leb, run_next;
    // where the walk stands, for messages
    const void *leaf;
    u32 pos;
};

const char *dev(const walk &w) { return lrbtree_name(w.t); }

int flush(walk &w) {
    if (!w.pending)
        return 0;
    // Cleared before the callback, so a run is handed over at most once even if the callback
    // fails.
    w.pending = false;
    if (!w.ops->on_data_range)
        return 0;
    // A merged run has no single entry behind it, so the callback gets a null entry and a positive
    // result writes nothing back.
    int rc = w.ops->on_data_range(w.run_lba, w.run_count, w.ctx, w.run_addr, nullptr);
    if (rc < 0) {
        // -EAGAIN cancels the walk without a log message.
        if (rc != -EAGAIN)
            kzmt_print(KZMT_ERR "%s: enumeration cancelled by on_data_range: %d -- node %lu entry "
                                "%d base %lu len %lu\n",
                       dev(w), rc, (unsigned long)lrb_id(w.leaf), (int)w.pos,
                       (unsigned long)w.run_lba, (unsigned long)w.run_count);
        if (rc == -EIO)
            lrbtree_leaf_dump(w.t, w.leaf, 2);
        return rc;
    }
    return 0;
}

}  // namespace

int lrbtree_enumerate(lrbtree_tree *t, u64 lba, u64 count, const zmt_mdtree_range_ops *ops,
                      void *ctx, u32 flags) {
    // The error state is tested only here; lrbtree_enumerate_range does not look at it.
    if (t->error)
        return -EINVAL;
    return lrbtree_enumerate_range(t, lba, count, ops, ctx, 0,
                                   (flags & ZMT_MDTREE_ENUM_BY_LEB) ? 1 : 0);
}

int lrbtree_enumerate_range(lrbtree_tree *t, u64 F, u64 n, const zmt_mdtree_range_ops *ops,
                            void *ctx, int debug, int by_leb) {
    lrbtree_cursor path;
    path.flags = LRBTREE_PATH_UNHELD;
    int rc = lrbtree_find_path(t, &path, F);
    if (rc == -ENOENT) {
        if (debug)
            kzmt_print(KZMT_INFO "No path info.\n");
        // Without an empty-range callback a missing path yields -ENOENT, whereas gaps met later in
        // the walk are then skipped silently.
        return ops->on_empty_range ? ops->on_empty_range(F, n, ctx) : -ENOENT;
    }
    if (rc)
        return rc;
    walk w = {t, ops, ctx, debug, by_leb, false, 0, 0, 0, 0, 0, nullptr, 0};
    lrbtree_page *lb = path.lv[0].blk;
    const void *leaf = lrb_page(lb);
    w.leaf = leaf;
    rc = 0;
    if (ops->on_leaf)
        rc = ops->on_leaf(F, n, ctx, t, lb);
    // The position can equal the entry count when nothing in this leaf lies at or after F; the
    // loop handles that as the end of a leaf.
    u32 i = lrbtree_leaf_search_path(t, &path, F);
    u64 c = F, r = n;
    const bool wide = lrb_wide(t);
    while (r && rc >= 0) {
        if (i >= lrb_count(leaf)) {
            // A ceiling of 0 is taken as having no leaf to the right, so the whole remainder is
            // one gap.
            if (path.lv[0].ceiling == 0) {
                if (debug)
                    kzmt_print(KZMT_INFO "Empty range %lu-%lu at end of block\n", (unsigned long)c,
                               (unsigned long)(c + r));
                // The pending run lies before the gap and has to be reported first to keep the
                // order ascending.
                if ((rc = flush(w)) < 0)
                    break;
                if (ops->on_empty_range) {
                    rc = ops->on_empty_range(c, r, ctx);
                    if (rc < 0 && rc != -EAGAIN)
                        kzmt_print(KZMT_ERR "%s: enumeration cancelled by on_empty_range: %d -- "
                                            "node %lu entry %d\n",
                                   dev(w), rc, (unsigned long)lrb_id(leaf), (int)i);
                    if (rc == -EIO)
                        lrbtree_leaf_dump(t, leaf, 2);
                }
                r = 0;
                break;
            }
            int mv = lrbtree_cursor_next(t, &path, 0);
            if (mv) {
                rc = mv;
                break;
            }
            // The cursor now stands on another block, so every cached pointer is renewed. The
            // continue then tests the count again, which covers an empty leaf.
            lb = path.lv[0].blk;
            leaf = lrb_page(lb);
            w.leaf = leaf;
            if (ops->on_leaf && (rc = ops->on_leaf(c, r, ctx, t, lb)) < 0)
                break;
            i = 0;
            continue;
        }
        u8 *slot = lrb_slot(&t->leaf_layout, leaf, i);
        lrbtree_run e;
        lrb_leaf_decode(wide, slot, &e);
        w.pos = i;
        // A gap precedes the entry. With c = 100, r = 50 and an entry at 120 of length 16, g is
        // 20; the data piece is then 16 long, leaving c = 136 and r = 14.
        if (e.lba > c) {
            if ((rc = flush(w)) < 0)
                break;
            u64 g = e.lba - c < r ? e.lba - c : r;
            if (debug)
                kzmt_print(KZMT_INFO "Empty range %lu-%lu before (%lu,%d)\n", (unsigned long)c,
                           (unsigned long)(c + g), (unsigned long)lrb_id(leaf), (int)i);
            if (ops->on_empty_range) {
                rc = ops->on_empty_range(c, g, ctx);
                if (rc < 0) {
                    if (rc != -EAGAIN)
                        kzmt_print(KZMT_ERR "%s: enumeration cancelled by on_empty_range: %d -- "
                                            "node %lu entry %d base %lu len %u\n",
                                   dev(w), rc, (unsigned long)lrb_id(leaf), (int)i,
                                   (unsigned long)e.lba, e.len);
                    if (rc == -EIO)
                        lrbtree_leaf_dump(t, leaf, 2);
                    break;
                }
            }
            r -= g;
            c += g;
            // The gap used up the range, so the entry lies beyond it.
            if (!r)
                break;
        }
        // Relies on the entry ending after c. A walk that starts at 105 inside an entry at 100 of
        // length 16 gets p = 11.
        u64 p = e.lba + e.len - c;
        if (p > r)
            p = r;
        if (debug)
            kzmt_print(KZMT_INFO "Data range %lu-%lu at (%lu,%d) pkt %lu\n", (unsigned long)c,
                       (unsigned long)(c + p), (unsigned long)lrb_id(leaf), (int)i,
                       (unsigned long)e.addr);
        if (by_leb) {
            // Addresses below 16 are not split into LEB and packet, and an entry with such an
            // address never extends a run.
            u32 leb = e.addr >= 16 ? lrbtree_addr_leb(t, e.addr) : ~0u;
            u32 k = e.addr >= 16 ? lrbtree_addr_packet(t, e.addr) : 0;
            // LBAs need no test here, because a gap would already have flushed the run.
            if (w.pending && e.addr >= 16 && w.run_leb == leb && w.run_next == k) {
                w.run_count += p;
                w.run_next = k + (u32)p;
            } else {
                if ((rc = flush(w)) < 0)
                    break;
                w.pending = true;
                w.run_lba = c;
                w.run_count = p;
                w.run_addr = c != e.lba ? lrbtree_addr_advance(t, e.addr, c - e.lba) : e.addr;
                w.run_leb = leb;
                // Position just past the reported piece. Starting at 103 in an entry at LBA 100,
                // packet 10, length 8 gives 10 + 3 + 5 = 18, so an entry at packet 18 of the same
                // LEB continues the run.
                w.run_next = k + (u32)(c - e.lba + p);
            }
        } else if (ops->on_data_range) {
            u64 addr = c != e.lba ? lrbtree_addr_advance(t, e.addr, c - e.lba) : e.addr;
            // c, p and addr are clipped to the range, while e describes the whole entry.
            rc = ops->on_data_range(c, p, ctx, addr, &e);
            if (rc < 0) {
                if (rc != -EAGAIN)
                    kzmt_print(KZMT_ERR "%s: enumeration cancelled by on_data_range: %d -- node "
                                        "%lu entry %d base %lu len %u\n",
                               dev(w), rc, (unsigned long)lrb_id(leaf), (int)i,
                               (unsigned long)e.lba, e.len);
                if (rc == -EIO)
                    lrbtree_leaf_dump(t, leaf, 2);
                break;
            }
            // A positive result means the callback changed e, and it is encoded into the same
            // slot. The walk still advances by the p computed earlier, and index keys are not
            // updated.
            if (rc > 0) {
                lrb_leaf_encode(wide, slot, e.lba, e.addr, e.len);
                lrbtree_page_set_dirty(lb);
                rc = 0;
            }
        }
        i++;
        r -= p;
        c += p;
    }
    // A cancelled walk drops its pending run instead of reporting it.
    if (rc >= 0) {
        int f = flush(w);
        if (f < 0)
            rc = f;
    }
    lrbtree_cursor_release(t, &path);
    return rc;
}

// ---- compaction ----------------------------------------------------------------------------
//
// The leaves are packed in LBA order to the leaf target, then the index
// levels are rebuilt bottom-up over them to the index target, reusing the
// old index blocks level by level (new ones only when a level needs more
// than it had). The number of levels is worked out before anything changes,
// so a compaction that could not fit the path is refused untouched.

namespace {

struct node_list {
    lrbtree_page **v;
    u64 n;
    u64 cap;
};

int collect(lrbtree_tree *, lrbtree_page *b, void *arg) {
    node_list *l = static_cast<node_list *>(arg);
    // The list was sized from the root record's node count, so a tree with more nodes than
    // recorded is refused instead of overrunning the array.
    if (l->n >= l->cap)
        return -EINVAL;
    l->v[l->n++] = b;
    return 0;
}

void move_entries(lrbtree_tree *t, void *dst, u32 dpos, const void *src, u32 spos, u32 n) {
    lrbtree_node_copy(&t->leaf_layout, dst, dpos, src, spos, n);
}

// Frees a block that left the tree, its entries uncounted.
void drop_node(lrbtree_tree *t, lrbtree_page *b) {
    // Must precede the free, which gives up the page. A block whose count was set to 0 after its
    // entries moved elsewhere subtracts nothing.
    lrb_count_entries(t, lrb_page(b), -(s64)lrb_count(lrb_page(b)));
    lrbtree_free_node(t, b, false);
}

}  // namespace

int lrbtree_compact(lrbtree_tree *t, u32 f) {
    if (t->depth <= 0 || !t->root_blk)
        return 0;
    // An out-of-range percentage means completely full.
    if (f == 0 || f > 100)
        f = 100;
    const u32 tl_raw = f * t->leaf_layout.capacity / 100, ti_raw = f * t->index_layout.capacity / 100;
    // At least 2 children per index node are needed, or a level would never be smaller than the
    // one below it.
    const u32 TL = tl_raw ? tl_raw : 1, TI = ti_raw < 2 ? 2 : ti_raw;
    kzmt_print(KZMT_INFO "%s: Compacting tree to %d%% full blocks (%d leaf and %d index entries "
                         "per block)\n",
               lrbtree_name(t), (int)f, (int)TL, (int)TI);
    // Kept in a local because t->depth changes on success, while the cleanup must still cover the
    // levels listed at the start.
    const u32 depth = (u32)t->depth;
    node_list lists[LRBTREE_LEVELS] = {};
    int rc = 0;
    for (u32 level = 0; level <= depth; level++) {
        // The record has no count per index level, so each index list is sized for all index
        // nodes.
        u64 cap = level ? t->rr->index_nodes + 1 : t->rr->leaf_nodes + 1;
        lists[level].cap = cap;
        lists[level].v = static_cast<lrbtree_page **>(kzmt_vmalloc(cap * sizeof(lrbtree_page *)));
        if (!lists[level].v) {
            rc = -ENOMEM;
            goto out;
        }
        if ((rc = lrbtree_visit_levels(t, 1u << level, collect, &lists[level])))
            goto out;
    }
    if (lists[0].n == 0) {
        kzmt_print(KZMT_ERR "%s: failed to get first leaf\n", lrbtree_name(t));
        rc = -ENOENT;
        goto out;
    }
    {
        // Dry run over the counts: the packed leaves and the levels they need.
        u64 packed = 0, d = lrb_count(lrb_page(lists[0].v[0]));
        // Mirrors the packing below without moving anything. With TL 10 and leaves of 6, 7 and 2
        // entries, the first fills up, 3 remain, 2 join them, and packed ends at 2.
        for (u64 k = 1; k < lists[0].n; k++) {
            u64 s = lrb_count(lrb_page(lists[0].v[k]));
            if (d >= TL) {
                packed++;
                d = s;
            } else if (d + s > TL) {
                packed++;
                d = d + s - TL;
            } else {
                d += s;
            }
        }
        packed++;
        u32 levels = 1;
        // 25 leaves with TI 5 need 5 nodes and then 1, so levels is 2.
        for (u64 m = (packed + TI - 1) / TI; m > 1; m = (m + TI - 1) / TI)
            levels++;
        if (levels > LRBTREE_MAX_DEPTH) {
            kzmt_print(KZMT_ERR "%s() called with invalid level: %d.\n", "lrbtree_cursor_borrow",
                       (int)levels);
            rc = -EINVAL;
            goto out;
        }
        // Pack the leaves; the finished ones are kept in place in lists[0].
        node_list &lv = lists[0];
        // out_n stays below k, so storing finished leaves never overwrites one still to be read.
        u64 out_n = 0;
        lrbtree_page *D = lv.v[0];
        for (u64 k = 1; k < lv.n; k++) {
            lrbtree_page *S = lv.v[k];
            void *dn = lrb_page(D), *sn = lrb_page(S);
            u32 dc = lrb_count(dn), sc = lrb_count(sn);
            // A leaf at or above the target is kept as it is; entries are never split off.
            if (dc >= TL) {
                lv.v[out_n++] = D;
                D = S;
            } else if (dc + sc > TL) {
                u32 m = TL - dc;
                // The copy uses the old start of S, so it must come before the start skips the m
                // entries taken. Leaf totals stay right because entries only change leaves.
                move_entries(t, dn, dc, sn, 0, m);
                lrb_hdr(dn)->count = (u16)TL;
                lrb_hdr(sn)->start = (u16)((lrb_hdr(sn)->start + m) % t->leaf_layout.capacity);
                lrb_hdr(sn)->count = (u16)(sc - m);
                lrbtree_page_set_dirty(D);
                lrbtree_page_set_dirty(S);
                lv.v[out_n++] = D;
                D = S;
            } else if (dc >= sc) {
                move_entries(t, dn, dc, sn, 0, sc);
                lrb_hdr(dn)->count = (u16)(dc + sc);
                // The entries live on in D, so S must look empty before drop_node uncounts it.
                lrb_hdr(sn)->count = 0;
                lrbtree_page_set_dirty(D);
                drop_node(t, S);
            } else {
                lrbtree_node_hdr *sh = lrb_hdr(sn);
                // S holds more, so D's entries go in front of it. The start moves back first
                // because the copy addresses position 0 from it.
                sh->start = (u16)((sh->start + t->leaf_layout.capacity - dc) % t->leaf_layout.capacity);
                sh->count = (u16)(sc + dc);
                move_entries(t, sn, 0, dn, 0, dc);
                lrb_hdr(dn)->count = 0;
                lrbtree_page_set_dirty(S);
                drop_node(t, D);
                D = S;
            }
        }
        lv.v[out_n++] = D;
        lv.n = out_n;
        // Rebuild the index levels bottom-up.
        lrbtree_page **children = lv.v;
        u64 nchildren = lv.n;
        u32 level = 1;
        u64 taken[LRBTREE_LEVELS] = {};
        for (;; level++) {
            u64 need = (nchildren + TI - 1) / TI;
            lrbtree_page **built = static_cast<lrbtree_page **>(kzmt_vmalloc(need * sizeof(lrbtree_page *)));
            if (!built) {
                rc = -ENOMEM;
                // The leaves have already been repacked and the old index no longer matches them,
                // so the tree cannot stay in use.
                lrbtree_set_error(t, rc, "src/kernel/zmt-lrbtree/tree", __LINE__);
                break;
            }
            for (u64 k = 0; k < need; k++) {
                lrbtree_page *b = nullptr;
                // Old blocks of the same level are used up first. If a new one cannot be had,
                // lrbtree_alloc_index has already set the error state.
                if (level <= depth && taken[level] < lists[level].n) {
                    b = lists[level].v[taken[level]++];
                } else if ((b = lrbtree_alloc_index(t, level)) == nullptr) {
                    rc = -ENOMEM;
                    break;
                }
                void *node = lrb_page(b);
                // Old entries are uncounted before the init clears the count; a new block
                // contributes 0.
                lrb_count_entries(t, node, -(s64)lrb_count(node));
                lrbtree_node_init(&t->index_layout, node, lrbtree_page_key(b), level, t->index_kind);
                // The last node takes the remainder: 12 children with TI 5 give 5, 5 and 2.
                u32 m = (u32)(nchildren - k * TI < TI ? nchildren - k * TI : TI);
                lrb_hdr(node)->start = 0;
                lrb_hdr(node)->count = (u16)m;
                for (u32 e = 0; e < m; e++) {
                    lrbtree_page *c = children[k * TI + e];
                    // Reads the child's first key, which is why each level must be finished before
                    // the one above it.
                    lrb_set_key(t, node, e, lrb_first_key(t, lrb_page(c)));
                    lrb_set_ref(t, node, e, (u64)(uintptr_t)c);
                }
                lrb_count_entries(t, node, m);
                lrbtree_page_set_dirty(b);
                built[k] = b;
            }
            if (children != lv.v)
                kzmt_vfree(children, nchildren * sizeof(lrbtree_page *));
            children = built;
            // Tracks the length of the children array, which is also the size passed when it is
            // freed.
            nchildren = need;
            if (rc || need == 1)
                break;
        }
        if (rc == 0) {
            // Old index blocks not taken over leave the tree. Every block
            // keeps one tree hold, the root's being the tree's root reference.
            for (u32 m = 1; m <= depth; m++)
                for (u64 k = taken[m]; k < lists[m].n; k++)
                    drop_node(t, lists[m].v[k]);
            t->root_blk = children[0];
            t->rr->root_id = lrbtree_page_key(children[0]);
            t->depth = (s32)level;
            t->rr->depth = level;
        }
        // The leaf array belongs to lists[0] and is freed with the lists below.
        if (children != lv.v)
            kzmt_vfree(children, nchildren * sizeof(lrbtree_page *));
    }
out:
    for (u32 level = 0; level <= depth; level++)
        if (lists[level].v)
            kzmt_vfree(lists[level].v, lists[level].cap * sizeof(lrbtree_page *));
    return rc;
}
