// The device forward map (see zmt_mdtree.h).
#include "store/meta/zmt_mdtree.h"

#include <errno.h>

#include "kzmt_info.h"
#include "kzmt_log.h"
#include "kzmt_mem.h"
#include "store/log/zmt_log.h"

namespace {

// Splits a device's LBA space over up to three trees and translates between the absolute LBAs
// callers use and the tree-relative ones the trees store. Adds, updates and moves are cut at
// sub-range bounds in change_range. Lookups go through zmt_mdtree_enumerate, which joins the
// per-tree walks into one and also reports the holes between sub-ranges. Match and move are built
// on that walk: it collects matching pieces first, and the move remaps them afterwards under the
// same hold. The sub-range table, filled in ascending order at creation, and the semaphore are the
// state these paths share.
const char *dev(const zmt_mdtree *m) { return zmt_log_device_name(m->log); }

// The slot is counted before its tree is created, so after a failure zmt_mdtree_destroy visits
// this slot too.
int add_subrange(zmt_mdtree *m, const char *name, u64 first, u64 end) {
    if (m->count >= ZMT_MDTREE_MAX_SUBRANGES) {
        kzmt_print(KZMT_ERR "%s: unable to add range %s [%lu - %lu) to the medatata map\n", dev(m),
                   name, (unsigned long)first, (unsigned long)end);
        return -ENOSPC;
    }
    zmt_mdtree_subrange &s = m->sub[m->count++];
    // A span of exactly 2^32 still gets width 32. That covers "lo" and "sys", and "hi" while the
    // LBA limit is at most 2^33; a longer "hi" gets 48.
    u32 width = end - first > (1ull << 32) ? 48 : 32;
    // The id bounds are the LBA bounds divided by 16 above a common base, so neighbouring
    // sub-ranges get adjoining id ranges. For "sys" the end is 0x00EFFFFF00000000 + 2^52 =
    // 0x00FFFFFF00000000, which is the first LBA of "sys" itself.
    int rc = lrbtree_create(&s.tree, &zmt_mblk_tree_pages, m->log, width, ZMT_MDTREE_ID_BASE + (first >> 4),
                            ZMT_MDTREE_ID_BASE + (end >> 4));
    if (rc)
        return rc;
    s.first = first;
    s.end = end;
    s.name = name;
    s.tree->base_lba = first;
    return 0;
}

// The sub-range that holds an LBA, at or after index k; -1 when none does.
inline int find_sub(const zmt_mdtree *m, u32 k, u64 lba) {
    for (; k < m->count; k++)
        if (lba >= m->sub[k].first && lba < m->sub[k].end)
            return (int)k;
    return -1;
}

typedef int (*tree_op)(lrbtree_tree *t);

// Runs op on the trees in index order under one write hold and stops at the first failure; trees
// already done keep the effect.
int each_tree(zmt_mdtree *m, tree_op op) {
    zamtrel_shared_rwsem_down_write(&m->sem);
    int rc = 0;
    for (u32 k = 0; k < m->count && rc == 0; k++)
        if (m->sub[k].tree)
            rc = op(m->sub[k].tree);
    zamtrel_shared_rwsem_up_write(&m->sem);
    return rc;
}

// Sub-range adapter: the tree reports tree-relative LBAs.
struct adapter {
    // First LBA of the sub-range: added to LBAs on the way to the caller's callbacks, taken off
    // again from the record.
    u64 base;
    void *ctx;
    const zmt_mdtree_range_ops *ops;
};

// The record is shifted in place, so the callback sees absolute LBAs in both its argument and the
// record. For "hi", tree LBA 5 is shown as 2^32 + 5.
int adapt_data(u64 lba, u64 count, void *c, u64 addr, lrbtree_run *rec) {
    adapter *a = static_cast<adapter *>(c);
    if (rec)
        rec->lba += a->base;
    int rc = a->ops->on_data_range ? a->ops->on_data_range(lba + a->base, count, a->ctx, addr, rec)
                                   : 0;
    // The record goes back to the tree in tree-relative form whatever the
    // result: a positive one writes it back into the leaf.
    if (rec)
        rec->lba -= a->base;
    return rc;
}

// A missing callback counts as a result of 0, so the walk goes on past the hole.
int adapt_empty(u64 lba, u64 count, void *c) {
    adapter *a = static_cast<adapter *>(c);
    return a->ops->on_empty_range ? a->ops->on_empty_range(lba + a->base, count, a->ctx) : 0;
}

const zmt_mdtree_range_ops kAdapterOps = {adapt_data, adapt_empty, nullptr};

// Rounds up to whole MiB: 256 nodes of 4096 bytes give 1, 257 nodes give 2.
u64 ceil_mib(u64 bytes) { return (bytes + 0xFFFFF) >> 20; }

}  // namespace

int zmt_mdtree_create(zmt_mdtree **out, zmt_log *log, u64 capacity, u64 lba_limit) {
    zmt_mdtree *m = static_cast<zmt_mdtree *>(kzmt_malloc(sizeof(zmt_mdtree)));
    if (!m)
        return -ENOMEM;
    kzmt_memset(m, 0, sizeof(*m));
    m->capacity = capacity;
    m->lba_limit = lba_limit;
    // The log must be set before the first add_subrange, which hands it to the tree as page
    // context and takes the device name from it.
    m->log = log;
    // Initialised before the steps that can fail, because the failure path runs
    // zmt_mdtree_destroy, which deletes it.
    zamtrel_shared_rwsem_init(&m->sem, "zmt_mdtree");
    // "lo" spans the full 2^32 even for a smaller limit. With a limit of 2^32 or less there are
    // two sub-ranges, and the LBAs between "lo" and "sys" belong to no tree.
    int rc = add_subrange(m, "lo", 0, ZMT_MDTREE_LO_END);
    if (!rc && lba_limit > ZMT_MDTREE_LO_END)
        rc = add_subrange(m, "hi", ZMT_MDTREE_LO_END, lba_limit);
    if (!rc)
        rc = add_subrange(m, "sys", ZMT_MDTREE_SYS_FIRST, ZMT_MDTREE_SYS_END);
    if (rc) {
        zmt_mdtree_destroy(m);
        *out = nullptr;
        return rc;
    }
    *out = m;
    return 0;
}

// Takes no lock and deletes the semaphore, so the caller must make sure that nobody still uses the
// map.
void zmt_mdtree_destroy(zmt_mdtree *m) {
    if (!m)
        return;
    for (u32 k = 0; k < m->count; k++)
        lrbtree_destroy(m->sub[k].tree);
    zamtrel_shared_rwsem_delete(&m->sem);
    kzmt_free(m, sizeof(*m));
}

int zmt_mdtree_format(zmt_mdtree *m) {
    zamtrel_shared_rwsem_down_write(&m->sem);
    int rc = 0;
    // Root ids follow the index, not the name: "sys" is index 2 with root id base + 16 when "hi"
    // exists, but index 1 with base + 8 when it doesn't.
    for (u32 k = 0; k < m->count && rc == 0; k++)
        rc = lrbtree_format(m->sub[k].tree, ZMT_MDTREE_ROOT_ID + 8ull * k);
    zamtrel_shared_rwsem_up_write(&m->sem);
    return rc;
}

int zmt_mdtree_attach(zmt_mdtree *m) {
    zamtrel_shared_rwsem_down_write(&m->sem);
    int rc = 0;
    // Must use the same ids as zmt_mdtree_format, so the map has to be created with the same set
    // of sub-ranges as when it was formatted.
    for (u32 k = 0; k < m->count && rc == 0; k++)
        rc = lrbtree_attach(m->sub[k].tree, ZMT_MDTREE_ROOT_ID + 8ull * k);
    zamtrel_shared_rwsem_up_write(&m->sem);
    return rc;
}

int zmt_mdtree_save(zmt_mdtree *m) { return each_tree(m, lrbtree_save); }

int zmt_mdtree_compact(zmt_mdtree *m, u32 fill) {
    zamtrel_shared_rwsem_down_write(&m->sem);
    int rc = 0;
    for (u32 k = 0; k < m->count && rc == 0; k++)
        rc = lrbtree_compact(m->sub[k].tree, fill);
    zamtrel_shared_rwsem_up_write(&m->sem);
    return rc;
}

// Applies one add or update to [F, F + n) piece by piece, each piece inside
// one sub-range and, unless it removes, at most one run long. Takes the map's
// semaphore for writing; may sleep.
static int change_range(zmt_mdtree *m, u64 F, u64 n, u64 A, u64 g, u64 *net, void *arg,
                        bool update, bool held = false) {
    // With n of 0 the loop below doesn't run and the result is 0.
    const u64 E = F + n;
    const bool maps = !update || A != 0;  // an update to address 0 removes the range
    u64 c = F, a = A;
    int rc = 0;
    // The move passes held because it already has the semaphore for writing across its walk and
    // its changes.
    if (!held)
        zamtrel_shared_rwsem_down_write(&m->sem);
    int k = 0;
    while (c < E) {
        // c only grows and the sub-ranges ascend, so the search resumes at the last index instead
        // of at 0.
        k = find_sub(m, (u32)k, c);
        if (k < 0) {
            kzmt_print(KZMT_ERR "%s: Unable to %s metadata for sectors %lu - %lu\n", dev(m),
                       update ? "update" : "add", (unsigned long)c, (unsigned long)E);
            rc = -EINVAL;
            break;
        }
        const zmt_mdtree_subrange &s = m->sub[k];
        // A range across 2^32 is cut there: [2^32 - 8, 2^32 + 8) ends its "lo" part after 8
        // sectors, and the rest starts at tree LBA 0 of "hi". A removal has no run to build, so it
        // isn't capped at the run length.
        u64 piece = (s.end < E ? s.end : E) - c;
        if (maps && piece > LRBTREE_MAX_RUN)
            piece = LRBTREE_MAX_RUN;
        rc = update ? lrbtree_update(s.tree, c - s.first, piece, a, g, net, arg)
                    : lrbtree_insert(s.tree, c - s.first, piece, a, net, arg);
        // Pieces applied before the failure stay applied; nothing is rolled back.
        if (rc)
            break;
        c += piece;
        // The address moves along with the LBA. In a removal it must stay 0, since an advanced
        // value would turn the remaining pieces into mappings.
        if (maps)
            a = zmt_log_addr_advance(m->log, a, piece);
    }
    if (!held)
        zamtrel_shared_rwsem_up_write(&m->sem);
    return rc;
}

int zmt_mdtree_add(zmt_mdtree *m, u64 F, u64 n, u64 A, u64 *net, void *arg) {
    return change_range(m, F, n, A, 0, net, arg, false);
}

int zmt_mdtree_update(zmt_mdtree *m, u64 F, u64 n, u64 A, u64 g, u64 *net, void *arg) {
    // Without a guard an update is limited to 2048 sectors. The check comes before the lock, so a
    // refused update changes nothing.
    if (g == 0 && n > ZMT_MDTREE_MAX_UPDATE)
        return -EINVAL;
    return change_range(m, F, n, A, g, net, arg, true);
}

// Walks [F, F + n) in ascending order, reporting mapped runs from the trees and holes outside
// them. A callback result other than 0 for a hole ends the walk and is returned; otherwise the
// last tree or hole decides the result.
int zmt_mdtree_enumerate(zmt_mdtree *m, u64 F, u64 n, const zmt_mdtree_range_ops *ops, void *ctx,
                         u32 flags) {
    const bool write = flags & ZMT_MDTREE_ENUM_WRITE;
    if (!(flags & ZMT_MDTREE_ENUM_HELD)) {
        if (write)
            zamtrel_shared_rwsem_down_write(&m->sem);
        else if (!(flags & ZMT_MDTREE_ENUM_NOWAIT))
            zamtrel_shared_rwsem_down_read(&m->sem);
        else if (!zamtrel_shared_rwsem_try_down_read(&m->sem))
            return -EBUSY;
    }
    const u64 E = F + n;
    // Returned as it stands when nothing replaces it, for example when n is 0.
    int rc = -ENOENT;
    u64 c = F;
    bool done = n == 0;
    for (u32 k = 0; k < m->count && !done; k++) {
        const zmt_mdtree_subrange &s = m->sub[k];
        if (s.end <= c)
            continue;
        // The walk stands in a hole before this sub-range. With no "hi", a walk from 2^32 gets one
        // empty range up to the start of "sys" or to E, whichever comes first.
        if (s.first > c) {
            u64 to = s.first < E ? s.first : E;
            if (ops->on_empty_range) {
                rc = ops->on_empty_range(c, to - c, ctx);
                if (rc) {
                    done = true;
                    break;
                }
            }
            if (E <= s.first) {
                c = E;
                done = true;
                break;
            }
            c = s.first;
        }
        u64 piece = (s.end < E ? s.end : E) - c;
        // In "lo" tree-relative and absolute LBAs are the same, so the caller's callbacks run
        // without the adapter.
        if (s.first == 0) {
            rc = lrbtree_enumerate(s.tree, c, piece, ops, ctx, flags);
        } else {
            adapter a = {s.first, ctx, ops};
            rc = lrbtree_enumerate(s.tree, c - s.first, piece, &kAdapterOps, &a, flags);
        }
        // A tree's -ENOENT doesn't end the walk, because a later sub-range may still hold
        // mappings.
        if (rc != 0 && rc != -ENOENT) {
            done = true;
            break;
        }
        c += piece;
        if (c >= E)
            done = true;
    }
    // The last sub-range ends at 2^56, so this reports the part of a range that reaches beyond it.
    if (!done && c < E && ops->on_empty_range)
        rc = ops->on_empty_range(c, E - c, ctx);
    // A caller that holds the map's lock keeps it.
    if (!(flags & ZMT_MDTREE_ENUM_HELD)) {
        if (write)
            zamtrel_shared_rwsem_up_write(&m->sem);
        else
            zamtrel_shared_rwsem_up_read(&m->sem);
    }
    return rc;
}

namespace {

// Walk state of a match: the leading sectors of [F, F + n) that map to
// consecutive addresses from A, and the pieces of them found so far.
struct match_ctx {
    zmt_mdtree *m;
    u64 F, n, A;
    u64 next;          // first sector not yet found matching
    bool stopped;      // a gap or a mismatch ended the leading run
    u64 piece_lba[16], piece_len[16];
    u32 pieces;
    u64 resume;        // where a walk that ran out of piece slots goes on
};

// The address of sector x of a run that starts at lba with address a.
u64 run_addr(zmt_mdtree *m, u64 lba, u64 a, u64 x) {
    return x == lba ? a : zmt_log_addr_advance(m->log, a, x - lba);
}

// Clips the run to the range asked for. For F = 100, a run of 20 sectors at 90 is compared as
// [100, 110), with its address advanced by 10 against A itself.
int match_data(u64 lba, u64 count, void *c, u64 addr, lrbtree_run *) {
    match_ctx *mc = static_cast<match_ctx *>(c);
    const u64 E = mc->F + mc->n;
    u64 x0 = lba > mc->F ? lba : mc->F, x1 = lba + count < E ? lba + count : E;
    if (x0 >= x1)
        return 0;
    // Both ends of the clipped run must match. A run that agrees at one end only is left out
    // whole.
    const bool same = addr >= 16 && run_addr(mc->m, lba, addr, x0) == zmt_log_addr_advance(mc->m->log, mc->A, x0 - mc->F) &&
                      run_addr(mc->m, lba, addr, x1 - 1) ==
                          zmt_log_addr_advance(mc->m->log, mc->A, x1 - 1 - mc->F);
    if (!same)
        return 0;
    // The slots are full: this piece isn't recorded, and the next pass starts with it.
    if (mc->pieces == 16) {
        mc->resume = x0;
        return -EAGAIN;
    }
    mc->piece_lba[mc->pieces] = x0;
    mc->piece_len[mc->pieces] = x1 - x0;
    mc->pieces++;
    // A mismatching run leaves next where it was, so the next matching piece starts beyond next
    // and sets stopped. Pieces after that are still recorded, since the move needs them.
    if (!mc->stopped && x0 == mc->next)
        mc->next = x1;
    else
        mc->stopped = true;
    return 0;
}

int match_empty(u64 lba, u64 count, void *c) {
    match_ctx *mc = static_cast<match_ctx *>(c);
    if (lba < mc->F + mc->n && lba + count > mc->F)
        mc->stopped = true;
    return 0;
}

const zmt_mdtree_range_ops kMatchOps = {match_data, match_empty, nullptr};

}  // namespace

// Returns the length of the leading matching run, 0 if the first sector doesn't match.
u64 zmt_mdtree_match_locked(zmt_mdtree *m, u64 F, u64 n, u64 A) {
    match_ctx mc = {};
    mc.m = m;
    mc.F = F;
    mc.n = n;
    mc.A = A;
    mc.next = F;
    for (u64 c = F; c < F + n;) {
        // The slots are emptied for each pass, but next and stopped carry over, so a leading run
        // of 20 pieces is followed through a pass of 16 and one of 4.
        mc.pieces = 0;
        mc.resume = F + n;
        int rc = zmt_mdtree_enumerate(m, c, F + n - c, &kMatchOps, &mc, ZMT_MDTREE_ENUM_HELD);
        if (rc != -EAGAIN || mc.stopped)
            break;
        c = mc.resume;
    }
    return mc.next - F;
}

int zmt_mdtree_move(zmt_mdtree *m, u64 F, u64 n, u64 A, u64 B, u64 *moved,
                    int (*placed)(void *ctx, u64 lba, u64 addr, u64 count), void *ctx) {
    *moved = 0;
    int rc = 0;
    // Held from the first comparison to the last change, so no other writer can remap a sector
    // between its match and its move.
    zamtrel_shared_rwsem_down_write(&m->sem);
    for (u64 c = F; c < F + n && rc == 0;) {
        // A fresh context per pass, but F and A stay those of the whole range, so expected
        // addresses are still counted from F while the walk starts at c.
        match_ctx mc = {};
        mc.m = m;
        mc.F = F;
        mc.n = n;
        mc.A = A;
        mc.next = F;
        mc.resume = F + n;
        int er = zmt_mdtree_enumerate(m, c, F + n - c, &kMatchOps, &mc, ZMT_MDTREE_ENUM_HELD);
        for (u32 i = 0; i < mc.pieces && rc == 0; i++) {
            // A piece keeps its offset: with F = 100, a piece at 108 goes to B advanced by 8, even
            // if the sectors before it no longer match and stay where they are.
            const u64 to = zmt_log_addr_advance(m->log, B, mc.piece_lba[i] - F);
            u64 net = 0;
            rc = change_range(m, mc.piece_lba[i], mc.piece_len[i], to, 0, &net, nullptr, false, true);
            if (rc == 0 && placed)
                rc = placed(ctx, mc.piece_lba[i], to, mc.piece_len[i]);
            // A piece counts as moved after both its remap and placed have succeeded.
            if (rc == 0)
                *moved += mc.piece_len[i];
        }
        if (er != -EAGAIN)
            break;
        c = mc.resume;
    }
    zamtrel_shared_rwsem_up_write(&m->sem);
    return rc;
}

int zmt_mdtree_skip_data(u64, u64, void *, u64, lrbtree_run *) { return 0; }
int zmt_mdtree_skip_empty(u64, u64, void *) { return 0; }
int zmt_mdtree_note_unmapped(u64 lba, u64, void *ctx) {
    *static_cast<u64 *>(ctx) = lba;
    return -EAGAIN;
}

int zmt_mdtree_find_unmapped(zmt_mdtree *m, u64 *out, u64 lba, u64 count) {
    static const zmt_mdtree_range_ops ops = {zmt_mdtree_skip_data, zmt_mdtree_note_unmapped,
                                             nullptr};
    // Here -EAGAIN means success: the callback stored the first unmapped LBA and stopped the walk.
    // Other results become -ENOSPC.
    int rc = zmt_mdtree_enumerate(m, lba, count, &ops, out, 0);
    return rc == -EAGAIN ? 0 : -ENOSPC;
}

void zmt_mdtree_set_callback(zmt_mdtree *m, lrbtree_invalidate_fn fn, void *ctx) {
    for (u32 k = 0; k < m->count; k++)
        lrbtree_set_callback(m->sub[k].tree, fn, ctx);
}

// Gives the error of the first tree in index order that has one, 0 if none has.
s32 zmt_mdtree_error(const zmt_mdtree *m) {
    for (u32 k = 0; k < m->count; k++)
        if (m->sub[k].tree && m->sub[k].tree->error)
            return m->sub[k].tree->error;
    return 0;
}

s64 zmt_mdtree_mapped_sectors(const zmt_mdtree *m) {
    s64 sum = 0;
    for (u32 k = 0; k < m->count; k++)
        sum += lrbtree_mapped_sectors(m->sub[k].tree);
    return sum;
}

u64 zmt_mdtree_leaf_entries(const zmt_mdtree *m) {
    u64 sum = 0;
    for (u32 k = 0; k < m->count; k++)
        sum += lrbtree_leaf_entries(m->sub[k].tree);
    return sum;
}

u64 zmt_mdtree_node_total(const zmt_mdtree *m) {
    u64 sum = 0;
    for (u32 k = 0; k < m->count; k++)
        sum += lrbtree_node_total(m->sub[k].tree);
    return sum;
}

// The result is in thousandths: 80000 mapped sectors in 10000 entries give 8000, or 8 per entry.
// Up to 10000 mapped sectors, or without a map, it is a fixed 4000.
u64 zmt_mdtree_sectors_per_entry(const zmt_mdtree *m) {
    if (!m)
        return 4000;
    s64 ms = zmt_mdtree_mapped_sectors(m);
    u64 n = zmt_mdtree_leaf_entries(m);
    if (ms <= 10000 || n == 0)
        return 4000;
    return (u64)ms * 1000 / n;
}

u64 zmt_mdtree_estimate_nodes(u64 capacity, u64 lba_limit, u32 fill, u32 spe, u64 limit,
                              u64 *root_blocks, u64 *index_nodes, u64 *leaf_nodes) {
    return zmt_lrbtree_estimate_nodes(capacity, lba_limit, fill, spe, limit, root_blocks,
                                      index_nodes, leaf_nodes);
}

int zmt_mdtree_stats_show(void *ctx, u32, kzmt_info_data *dh) {
    const zmt_mdtree *m = static_cast<const zmt_mdtree *>(ctx);
    if (!m)
        return 0;
    kzmt_info_printf(dh, "capacity: %lu\n", (unsigned long)m->capacity);
    kzmt_info_printf(dh, "lbalimit: %lu\n", (unsigned long)m->lba_limit);
    u32 max_depth = 0;
    u64 la = 0, ia = 0, lf = 0, ifr = 0, ln = 0, in = 0, lcap = 0, icap = 0, le = 0, ie = 0, mem = 0;
    for (u32 k = 0; k < m->count; k++) {
        const zmt_mdtree_subrange &s = m->sub[k];
        const lrbtree_tree *t = s.tree;
        // In practice "lo" prints in decimal, while "hi" and "sys" start above this bound and
        // print in hex.
        if (s.first <= 0xC0000000ull)
            kzmt_info_printf(dh, "sub-range %d: [%14lu - %14lu]\n", (int)k, (unsigned long)s.first,
                             (unsigned long)s.end);
        else
            kzmt_info_printf(dh, "sub-range %d: [0x%14.14lx - 0x%14.14lx]\n", (int)k,
                             (unsigned long)s.first, (unsigned long)s.end);
        kzmt_info_printf(dh, "\tname: %s\n", s.name);
        kzmt_info_printf(dh, "\tdepth: %u\n", (u32)t->depth);
        kzmt_info_printf(dh, "\tbits:  %u\n", t->width);
        kzmt_info_printf(dh, "\tleaf fan out: %d\n", (int)t->leaf_layout.capacity);
        kzmt_info_printf(dh, "\tindex fan out: %d\n", (int)t->index_layout.capacity);
        if (t->depth > 0 && (u32)t->depth > max_depth)
            max_depth = (u32)t->depth;
        // A tree without a root record adds nothing to the totals.
        if (const lrbtree_root_record *rr = t->rr) {
            la += rr->leaf_allocs;
            ia += rr->index_allocs;
            lf += rr->leaf_frees;
            ifr += rr->index_frees;
            ln += rr->leaf_nodes;
            in += rr->index_nodes;
            lcap += rr->leaf_nodes * t->leaf_layout.capacity;
            icap += rr->index_nodes * t->index_layout.capacity;
            le += rr->leaf_entries;
            ie += rr->index_entries;
            mem += (rr->leaf_nodes + rr->index_nodes) * 4096;
        }
    }
    kzmt_info_printf(dh, "max depth: %u\n", max_depth);
    kzmt_info_printf(dh, "leaf allocs: %lu\n", (unsigned long)la);
    kzmt_info_printf(dh, "index allocs: %lu\n", (unsigned long)ia);
    kzmt_info_printf(dh, "leaf frees: %lu\n", (unsigned long)lf);
    kzmt_info_printf(dh, "index frees: %lu\n", (unsigned long)ifr);
    kzmt_info_printf(dh, "leaf nodes: %lu (%lu)\n", (unsigned long)ln, (unsigned long)lcap);
    kzmt_info_printf(dh, "index nodes: %lu (%lu)\n", (unsigned long)in, (unsigned long)icap);
    kzmt_info_printf(dh, "leaf entries: %lu (%lu%%)\n", (unsigned long)le,
                     (unsigned long)(lcap ? le * 100 / lcap : 0));
    kzmt_info_printf(dh, "index entries: %lu (%lu%%)\n", (unsigned long)ie,
                     (unsigned long)(icap ? ie * 100 / icap : 0));
    kzmt_info_printf(dh, "total memory usage: %luMiB\n", (unsigned long)ceil_mib(mem));
    return 0;
}

// The map is the context of the "stats" text, so that node must be gone before the map is
// destroyed. A sub-range whose directory can't be created is left out without an error.
int zmt_mdtree_info_create(kzmt_info_node *dir, zmt_mdtree *m) {
    for (u32 k = 0; k < m->count; k++) {
        kzmt_info_node *sub = nullptr;
        if (kzmt_info_create_dir(dir, m->sub[k].name, &sub) == 0 && sub)
            lrbtree_stats_create(sub, m->sub[k].tree);
    }
    kzmt_info_create_text(dir, "stats", 0444, zmt_mdtree_stats_show, m);
    return 0;
}

int zmt_mdtree_info_remove(kzmt_info_node *, zmt_mdtree *) { return 0; }
