// Forward-map tree objects, node allocation, entry operations on one node,
// the statistics text and the node-count estimate.
#include <errno.h>

#include "kzmt_info.h"
#include "kzmt_log.h"
#include "kzmt_mem.h"
#include "zmt-lrbtree/lrbtree_node.h"

namespace {

// Creates and destroys trees, allocates and frees node pages, and shifts entries inside the ring
// that each node keeps. The entry sizes below fix how many entries a node holds, and the ring
// arithmetic works modulo that capacity. A new tree has no root record: the accessors and
// statistics cope with that, while allocating or freeing a node needs one. Opening and removing
// entries keeps the record's entry totals in step; initialising or copying does not, so callers
// must settle the totals themselves.
constexpr u32 kLeaf32 = 9, kIndex32 = 12, kLeaf48 = 11, kIndex48 = 14;

void fill_layout(lrbtree_layout *l, u32 entry_size, lrbtree_tree *t) {
    l->capacity = LRBTREE_ENTRY_AREA / entry_size;
    l->entry_size = entry_size;
    l->entry_offset = LRBTREE_ENTRY_OFFSET;
    // Two thirds of the capacity, rounded up: a capacity of 100 gives 202 / 3 = 67.
    l->default_fill = (2 * l->capacity + 2) / 3;
    l->tree = t;
}

// Rounds up, so a = 0 yields 0; b must not be 0.
u64 ceil_div(u64 a, u64 b) { return (a + b - 1) / b; }

}  // namespace

void lrbtree_set_error(lrbtree_tree *tree, int rc, const char *file, int line) {
    kzmt_print(KZMT_ERR "%s: setting lrbtree to error state (@ %s:%d)\n",
               lrbtree_name(tree), file, line);
    // A later call overwrites an earlier code. lrbtree_enumerate refuses a tree while this is
    // nonzero.
    tree->error = rc;
}

int lrbtree_create(lrbtree_tree **out, const lrbtree_page_ops *pages, void *ctx, u32 width,
                   u64 first_id, u64 end_id) {
    *out = nullptr;
    lrbtree_tree *t = static_cast<lrbtree_tree *>(kzmt_malloc(sizeof(lrbtree_tree)));
    if (!t)
        return -ENOMEM;
    kzmt_memset(t, 0, sizeof(*t));
    t->depth = -1;
    // Every width other than 48 becomes 32, which leaves the codecs two cases to handle.
    t->width = width == 48 ? 48 : 32;
    t->first_id = first_id;
    t->end_id = end_id;
    t->pages = pages;
    t->pages_ctx = ctx;
    // Derives kinds and capacities from the width, so it must follow the assignments above.
    lrbtree_layout_init(t);
    *out = t;
    return 0;
}

int lrbtree_destroy(lrbtree_tree *tree) {
    if (!tree)
        return 0;
    // Only the root record and root block references are dropped here; the other nodes are not
    // visited.
    if (tree->root_rec_blk)
        lrbtree_page_put(tree->root_rec_blk);
    if (tree->root_blk)
        lrbtree_page_put(tree->root_blk);
    kzmt_free(tree, sizeof(*tree));
    return 0;
}

void lrbtree_layout_init(lrbtree_tree *t) {
    bool wide = t->width == 48;
    t->leaf_kind = wide ? LRBTREE_KIND_LEAF48 : LRBTREE_KIND_LEAF32;
    t->index_kind = wide ? LRBTREE_KIND_INDEX48 : LRBTREE_KIND_INDEX32;
    fill_layout(&t->leaf_layout, wide ? kLeaf48 : kLeaf32, t);
    fill_layout(&t->index_layout, wide ? kIndex48 : kIndex32, t);
}

static lrbtree_page *alloc_node(lrbtree_tree *t, u32 level) {
    bool leaf = level == 0;
    lrbtree_page *b = nullptr;
    // Node ids start one past first_id. An empty id range skips the page allocator and its
    // message, yet still puts the tree into the error state below.
    u64 first = t->first_id + 1;
    if (first < t->end_id) {
        int rc = lrbtree_create_page(t, leaf ? LRBTREE_PAGE_LEAF : LRBTREE_PAGE_INDEX,
                                      &b, first, t->end_id, &t->rr->alloc_hint);
        if (rc)
            b = nullptr;
        if (!b)
            kzmt_print(leaf ? KZMT_ERR "%s: failed to allocate leaf node: %d\n"
                            : KZMT_ERR "%s: failed to allocate index node: %d\n",
                       lrbtree_name(t), rc);
    }
    if (!b) {
        // The tree gets -ENOMEM whatever the allocator returned; the allocator's own code appears
        // only in the log line.
        lrbtree_set_error(t, -ENOMEM, "src/kernel/zmt-lrbtree/alloc", leaf ? 63 : 98);
        return nullptr;
    }
    if (leaf) {
        t->rr->leaf_allocs++;
        t->rr->leaf_nodes++;
    } else {
        t->rr->index_allocs++;
        t->rr->index_nodes++;
    }
    void *page = lrbtree_page_data_get(b);
    lrbtree_node_init(leaf ? &t->leaf_layout : &t->index_layout, page, lrbtree_page_key(b), level,
                      leaf ? t->leaf_kind : t->index_kind);
    if (leaf)
        lrbtree_page_set_tree_mark(b, 1);
    lrbtree_page_set_dirty(b);
    lrbtree_page_data_put(b, &page);
    return b;
}

lrbtree_page *lrbtree_alloc_leaf(lrbtree_tree *tree) { return alloc_node(tree, 0); }

lrbtree_page *lrbtree_alloc_index(lrbtree_tree *tree, u32 level) {
    // Level 0 would produce a leaf, so it is raised to 1.
    return alloc_node(tree, level ? level : 1);
}

void lrbtree_free_node(lrbtree_tree *t, lrbtree_page *b, int path_hold) {
    // The level has to be read before the puts, because the page may not be readable once its
    // references are gone.
    bool leaf = lrb_level(lrb_page(b)) == 0;
    // A caller whose path also holds the block gives up that second reference here. Entry totals
    // are not touched, so entries still in the node must be uncounted beforehand.
    if (path_hold)
        lrbtree_page_put(b);
    lrbtree_page_put(b);
    lrbtree_release_page(t, b);
    if (leaf) {
        t->rr->leaf_frees++;
        t->rr->leaf_nodes--;
    } else {
        t->rr->index_frees++;
        t->rr->index_nodes--;
    }
}

void lrbtree_node_init(const lrbtree_layout *l, void *node, u64 id, u32 level, u32 kind) {
    lrbtree_node_hdr *h = lrb_hdr(node);
    h->format = 0;
    h->kind = (u8)kind;
    // Only the low four bits carry the level; the upper four are preserved, as is the top byte of
    // the id below.
    h->level = (u8)((h->level & 0xF0) | (level & 0xF));
    h->count = 0;
    // An empty ring starts in the middle. Setting the count to 0 does not adjust the root record,
    // so a reused node must be uncounted first.
    h->start = (u16)(l->capacity / 2);
    h->id = (h->id & ~((1ull << 56) - 1)) | (id & ((1ull << 56) - 1));
}

// Copies n entries between ring positions counted from each node's start. Neither start nor count
// changes, and positions past the count are allowed, which lets callers copy before or after they
// adjust the header.
void lrbtree_node_copy(const lrbtree_layout *l, void *dst, u32 dpos, const void *src, u32 spos,
                       u32 n) {
    const u32 cap = l->capacity, es = l->entry_size;
    const u32 ds0 = lrb_hdr(dst)->start, ss0 = lrb_hdr(src)->start;
    u8 *dbase = (u8 *)dst + LRBTREE_ENTRY_OFFSET;
    const u8 *sbase = (const u8 *)src + LRBTREE_ENTRY_OFFSET;
    if (dst == src && dpos > spos) {
        // Overlapping move toward higher positions: last piece first.
        u32 m = n;
        while (m) {
            // Runs are measured backward from the last slot, so neither side crosses slot 0. With
            // capacity 10, start 8, spos 0, dpos 1 and n 4, slots 0-1 go to 1-2, then slot 9 to 0,
            // then slot 8 to 9.
            u32 de = (ds0 + dpos + m - 1) % cap, se = (ss0 + spos + m - 1) % cap;
            u32 run = m;
            if (de + 1 < run)
                run = de + 1;
            if (se + 1 < run)
                run = se + 1;
            memmove(dbase + (size_t)(de + 1 - run) * es, sbase + (size_t)(se + 1 - run) * es,
                    (size_t)run * es);
            m -= run;
        }
        return;
    }
    u32 m = 0;
    while (m < n) {
        u32 d = (ds0 + dpos + m) % cap, s = (ss0 + spos + m) % cap;
        // A run stops where either ring wraps. With capacity 10, destination slot 8, source slot 0
        // and n 5, the first run is 2 entries and the second puts 3 at slot 0.
        u32 run = n - m;
        if (cap - d < run)
            run = cap - d;
        if (cap - s < run)
            run = cap - s;
        memmove(dbase + (size_t)d * es, sbase + (size_t)s * es, (size_t)run * es);
        m += run;
    }
}

// Makes room for n entries at position p by moving the shorter side. The caller ensures that count
// + n fits the capacity and then fills the gap, which still holds old bytes. The returned pointer
// covers position p only; later positions may wrap and need lrb_slot.
u8 *lrbtree_node_open(const lrbtree_layout *l, void *node, u32 p, u32 n) {
    lrbtree_node_hdr *h = lrb_hdr(node);
    u32 c = h->count, cap = l->capacity;
    if (c == 0) {
        h->count = (u16)n;
        h->start = (u16)((cap - n) / 2);
    } else if (p < c / 2) {
        // The start steps back first, so the old entry i is now at position i + n and the copy
        // brings the first p entries to the front. Adding the capacity keeps the subtraction from
        // going below zero.
        h->start = (u16)((h->start + cap - n) % cap);
        h->count = (u16)(c + n);
        if (p)
            lrbtree_node_copy(l, node, 0, node, n, p);
    } else {
        h->count = (u16)(c + n);
        if (c > p)
            lrbtree_node_copy(l, node, p + n, node, p, c - p);
    }
    lrb_count_entries(l->tree, node, n);
    return lrb_slot(l, node, p);
}

void lrbtree_node_remove(const lrbtree_layout *l, void *node, u32 p, u32 n) {
    if (n == 0)
        return;
    lrbtree_node_hdr *h = lrb_hdr(node);
    u32 c = h->count;
    // Needs p + n <= count. With count 10, p 2 and n 3, the two entries in front move up by 3 and
    // the start follows; the copy comes first because it addresses slots from the old start.
    if (p < c - p - n) {
        if (p)
            lrbtree_node_copy(l, node, n, node, 0, p);
        h->start = (u16)((h->start + n) % l->capacity);
    } else if (c > p + n) {
        lrbtree_node_copy(l, node, p, node, p + n, c - p - n);
    }
    h->count = (u16)(c - n);
    lrb_count_entries(l->tree, node, -(s64)n);
}

s64 lrbtree_mapped_sectors(const lrbtree_tree *t) { return t->rr ? t->rr->mapped_sectors : 0; }
u64 lrbtree_leaf_entries(const lrbtree_tree *t) { return t->rr ? t->rr->leaf_entries : 0; }
s32 lrbtree_error(const lrbtree_tree *t) { return t->error; }
u64 lrbtree_node_total(const lrbtree_tree *t) {
    return t->rr ? t->rr->index_nodes + t->rr->leaf_nodes + 1 : 1;
}

// Sizes a tree for k / s entries, rounded down, with s = 0 taken as 1. f is a fill percentage, and
// 0xFFFFFFFF selects the two-thirds default.
u64 zmt_lrbtree_estimate_nodes(u64 k, u64 m, u32 f, u32 s, u64 limit, u64 *root_blocks,
                               u64 *index_nodes, u64 *leaf_nodes) {
    bool narrow = k <= (1ull << 32) && m <= 0xFFFFFFFFull;
    u64 leaf_cap = narrow ? LRBTREE_ENTRY_AREA / kLeaf32 : LRBTREE_ENTRY_AREA / kLeaf48;
    u64 index_cap = narrow ? LRBTREE_ENTRY_AREA / kIndex32 : LRBTREE_ENTRY_AREA / kIndex48;
    u64 leaf_fill, index_fill;
    if (f == 0xFFFFFFFFu) {
        leaf_fill = (2 * leaf_cap + 2) / 3;
        index_fill = (2 * index_cap + 2) / 3;
    } else {
        leaf_fill = (leaf_cap * f + 99) / 100;
        index_fill = (index_cap * f + 99) / 100;
    }
    if (!leaf_fill)
        leaf_fill = 1;
    // A fill of 1 would never shrink a level, and the loop below would not end.
    if (index_fill < 2)
        index_fill = 2;
    u64 leaves = ceil_div(k / (s ? s : 1), leaf_fill);
    u64 index = 0;
    u64 n = leaves;
    // Runs at least once, so a single leaf still gets one index node. 1000 leaves at a fill of 100
    // need 10 + 1 = 11 index nodes.
    do {
        n = ceil_div(n, index_fill);
        index += n;
    } while (n > 1);
    u64 total = leaves + index + 3;
    if (limit && total > limit) {
        u64 t = total;
        // Both counts shrink by limit / t and round down, while the constant 3 is not scaled. 1000
        // leaves and 11 index nodes with limit 507 become 500 and 5.
        leaves = leaves * limit / t;
        index = limit * index / t;
        total = leaves + index + 3;
    }
    if (root_blocks)
        *root_blocks = 3;
    if (index_nodes)
        *index_nodes = index;
    if (leaf_nodes)
        *leaf_nodes = leaves;
    return total;
}

int lrbtree_stats_show(void *ctx, u32, kzmt_info_data *dh) {
    lrbtree_tree *t = static_cast<lrbtree_tree *>(ctx);
    kzmt_info_printf(dh, "depth: %u\n", (u32)t->depth);
    kzmt_info_printf(dh, "bits : %u\n", t->width);
    const lrbtree_root_record *rr = t->rr;
    if (!rr)
        return 0;
    u64 lc = t->leaf_layout.capacity, ic = t->index_layout.capacity;
    kzmt_info_printf(dh, "leaf fan out: %d\n", (int)lc);
    kzmt_info_printf(dh, "index fan out: %d\n", (int)ic);
    kzmt_info_printf(dh, "leaf allocs: %lu\n", (unsigned long)rr->leaf_allocs);
    kzmt_info_printf(dh, "index allocs: %lu\n", (unsigned long)rr->index_allocs);
    kzmt_info_printf(dh, "leaf frees: %lu\n", (unsigned long)rr->leaf_frees);
    kzmt_info_printf(dh, "index frees: %lu\n", (unsigned long)rr->index_frees);
    kzmt_info_printf(dh, "leaf nodes: %lu (%lu)\n", (unsigned long)rr->leaf_nodes,
                     (unsigned long)(rr->leaf_nodes * lc));
    kzmt_info_printf(dh, "index nodes: %lu (%lu)\n", (unsigned long)rr->index_nodes,
                     (unsigned long)(rr->index_nodes * ic));
    // The test for zero nodes avoids a division by zero in a tree without nodes of that class.
    u64 lpct = rr->leaf_nodes ? rr->leaf_entries * 100 / (rr->leaf_nodes * lc) : 0;
    u64 ipct = rr->index_nodes ? rr->index_entries * 100 / (rr->index_nodes * ic) : 0;
    kzmt_info_printf(dh, "leaf entries: %lu (%lu%%)\n", (unsigned long)rr->leaf_entries,
                     (unsigned long)lpct);
    kzmt_info_printf(dh, "index entries: %lu (%lu%%)\n", (unsigned long)rr->index_entries,
                     (unsigned long)ipct);
    // Counts 4096 bytes per node and rounds up to whole MiB: 256 nodes print 1, 257 print 2.
    kzmt_info_printf(dh, "total memory usage: %luMiB\n",
                     (unsigned long)(((rr->leaf_nodes + rr->index_nodes) * 4096 + 0xFFFFF) >> 20));
    return 0;
}

int lrbtree_stats_create(kzmt_info_node *dir, lrbtree_tree *tree) {
    // The tree itself is the context of the show callback, so the entry must not be read after
    // lrbtree_destroy.
    kzmt_info_create_text(dir, "stats", 0444, lrbtree_stats_show, tree);
    return 0;
}
