// The leaf writer of a forward-map rebuild: fills leaves at a fixed level
// in LBA order and appends them at the tree's right edge.
#include <errno.h>

#include "kzmt_log.h"
#include "channel/zmt_sys_lba.h"
#include "zmt-lrbtree/lrbtree_node.h"
#include "store/scan/zmt_rmap.h"

namespace {

u32 fill_of(u32 percent, u32 capacity, u32 least) {
    u64 n = (u64)percent * capacity / 100;
    if (n < least)
        n = least;
    if (n > capacity)
        n = capacity;
    return (u32)n;
}

// Closes the writer's tree: the LBAs written join the mapped count and the
// top of the path becomes the root (the root's allocation hold is the
// tree's; an old root keeps its hold as a child), then the path goes.
void finish(zmt_rebuild_writer *w) {
    lrbtree_tree *t = w->tree;
    lrbtree_cursor *p = &w->path;
    t->rr->mapped_sectors += (s64)w->lbas;
    w->lbas = 0;
    lrbtree_page *top = p->lv[p->depth].blk;
    if (top && top != t->root_blk) {
        t->root_blk = top;
        t->depth = (s32)p->depth;
        t->rr->depth = p->depth;
        t->rr->root_id = lrbtree_page_key(top);
        lrbtree_page_set_dirty(t->root_rec_blk);
    }
    lrbtree_cursor_release(t, p);
    w->leaf = nullptr;
    w->page = nullptr;
    w->start = w->cursor = w->end = nullptr;
}

}  // namespace

int zmt_rebuild_writer_init(zmt_rebuild_writer *w, lrbtree_tree *tree, u32 fill, const char *tag) {
    kzmt_memset(w, 0, sizeof(*w));
    if (!tree || !tree->rr || !tree->root_blk || tree->rr->leaf_entries != 0)
        return -EINVAL;  // a rebuild fills an empty, formatted tree
    w->tree = tree;
    w->tag = tag;
    w->narrow = tree->width != 48;
    w->index_fill = fill_of(fill, tree->index_layout.capacity, 2);
    w->leaf_fill = fill_of(fill, tree->leaf_layout.capacity, 1);
    return 0;
}

int zmt_rebuild_writer_next(zmt_rebuild_writer *w, int final) {
    lrbtree_tree *t = w->tree;
    const lrbtree_layout *l = &t->leaf_layout;
    if (w->leaf) {
        u32 used = (u32)((w->cursor - w->start) / l->entry_size);
        lrbtree_node_hdr *h = lrb_hdr(w->page);
        lrb_count_entries(t, w->page, (s64)used - (s64)h->count);
        h->count = (u16)used;
        lrbtree_page_set_dirty(w->leaf);
        int rc = lrbtree_append_leaf(t, &w->path, w->leaf, w->index_fill);
        if (rc) {
            kzmt_print(KZMT_ERR "%s: %s rebuild cannot append a leaf: %d\n",
                       lrbtree_name(t), w->tag, rc);
            finish(w);
            return rc;
        }
        if (final) {
            finish(w);
            return 0;
        }
        lrbtree_page *nb = lrbtree_alloc_leaf(t);
        if (!nb) {
            kzmt_print(KZMT_ERR "%s: %s rebuild out of leaf nodes\n", lrbtree_name(t),
                       w->tag);
            finish(w);
            return -ENOMEM;
        }
        w->leaf = nb;
    } else {
        w->path.flags = 0;
        int rc = lrbtree_find_path(t, &w->path, 0);
        if (rc)
            return rc;
        w->leaf = w->path.lv[0].blk;
        if (final) {
            finish(w);
            return 0;
        }
    }
    w->page = lrb_page(w->leaf);
    lrbtree_node_open(l, w->page, 0, w->leaf_fill);
    lrb_hdr(w->page)->start = 0;  // the fill's slots run from slot 0 without a wrap
    w->start = w->cursor = lrb_slot(l, w->page, 0);
    w->end = w->start + (size_t)w->leaf_fill * l->entry_size;
    w->leaves++;
    return 0;
}

int zmt_rebuild_writer_put(zmt_rebuild_writer *w, u64 lba, u64 addr, u32 len) {
    if (len == 0 || len > LRBTREE_MAX_RUN || addr > LRBTREE_MAX_ADDR ||
        (w->narrow ? lba + len - 1 > 0xFFFFFFFFull : lba + len - 1 >= ZMT_HOST_LBA_END))
        return -ERANGE;
    if (!w->leaf || w->cursor >= w->end) {
        int rc = zmt_rebuild_writer_next(w, 0);
        if (rc)
            return rc;
    }
    lrb_leaf_encode(!w->narrow, w->cursor, lba, addr, len);
    w->cursor += w->tree->leaf_layout.entry_size;
    w->entries++;
    w->lbas += len;
    return 0;
}
