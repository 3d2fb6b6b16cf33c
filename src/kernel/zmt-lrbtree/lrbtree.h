// The forward-map B+tree ("lrbtree"): leaves hold runs of consecutive LBAs
// that map to consecutive log packets, index nodes route an LBA to the child
// whose range holds it. Every node is one 4 KiB page that the store lends the
// tree through its page interface (lrbtree_page.h); every tree keeps a
// 160-byte root record in a page of its own.
//
// Locking: the tree has no lock. Every operation runs under the device
// forward map's semaphore "zmt_mdtree" (shared for lookups and enumerations,
// exclusive for anything that changes a node, allocates or frees), or before
// the map is shared. Block holds are atomic. Operations may sleep only where
// the block store's allocations may.
#ifndef LRBTREE_H
#define LRBTREE_H

#include <stddef.h>
#include <zamtrel/zmt_types.h>

#include "zmt-lrbtree/lrbtree_page.h"

struct kzmt_info_node;
struct kzmt_info_data;
struct lrbtree_tree;

// ---- stored format ---------------------------------------------------------------

enum {
    LRBTREE_KIND_LEAF32 = 1,
    LRBTREE_KIND_INDEX32 = 2,
    LRBTREE_KIND_LEAF48 = 3,
    LRBTREE_KIND_INDEX48 = 4,
};

#define LRBTREE_NODE_BYTES 4096u
#define LRBTREE_ENTRY_OFFSET 16u
#define LRBTREE_ENTRY_AREA (LRBTREE_NODE_BYTES - LRBTREE_ENTRY_OFFSET)
#define LRBTREE_MAX_RUN 64u
#define LRBTREE_MAX_ADDR 0x3FFFFFFFEull
#define LRBTREE_ROOT_LEVEL 15u
#define LRBTREE_ROOT_FORMAT 2u
// The path has five level slots: a leaf and at most four index levels.
#define LRBTREE_MAX_DEPTH 4
#define LRBTREE_LEVELS (LRBTREE_MAX_DEPTH + 1)
#define LRBTREE_ROOT_RECORD_BYTES 160u
// A stored child reference is (block id x 2) + 1; 1 stands for none.
#define LRBTREE_REF_NONE 1ull

struct lrbtree_node_hdr {
    u8 format;      // 0
    u8 kind;
    u8 level;       // bits 0-3; bits 4-7 left as found
    u8 unused;
    u16 count;
    u16 start;      // slot of entry 0
    u64 id;         // bits 0-55 own block id; bits 56-63 left as found
};
static_assert(sizeof(lrbtree_node_hdr) == 16, "node header is 16 bytes");
static_assert(offsetof(lrbtree_node_hdr, count) == 4, "entry count at 4");
static_assert(offsetof(lrbtree_node_hdr, start) == 6, "start slot at 6");
static_assert(offsetof(lrbtree_node_hdr, id) == 8, "block id at 8");

struct lrbtree_root_record {
    u8 format;          // 2
    u8 zero1;
    u8 level;           // bits 0-3: 15
    u8 zero3[5];
    u32 depth;
    u32 width;
    u8 zero16[16];
    u64 root_id;
    u64 leaf_nodes;
    u64 index_nodes;
    u64 leaf_entries;
    u64 index_entries;
    u64 leaf_allocs;
    u64 index_allocs;
    u64 leaf_frees;
    u64 index_frees;
    s64 mapped_sectors;
    u8 zero112[24];
    u64 alloc_hint;
    u64 first_id;
    u64 end_id;
};
static_assert(sizeof(lrbtree_root_record) == LRBTREE_ROOT_RECORD_BYTES, "root record is 160 bytes");
static_assert(offsetof(lrbtree_root_record, depth) == 8, "depth at 8");
static_assert(offsetof(lrbtree_root_record, root_id) == 32, "root id at 32");
static_assert(offsetof(lrbtree_root_record, mapped_sectors) == 104, "mapped sectors at 104");
static_assert(offsetof(lrbtree_root_record, alloc_hint) == 136, "hint at 136");
static_assert(offsetof(lrbtree_root_record, end_id) == 152, "end id at 152");

struct lrbtree_layout {
    u32 capacity;
    u32 entry_size;
    u32 entry_offset;
    u32 default_fill;
    struct lrbtree_tree *tree;
};

// ---- decoded entries -------------------------------------------------------------

// A leaf run: LBAs lba .. lba + len - 1 at the packets from addr in log order.
struct lrbtree_run {
    u64 lba;
    u64 addr;
    u16 len;
};

// An entry handed to lrbtree_insert_entries: a run at level 0, {key, child
// block} above.
struct lrbtree_entry {
    u64 key;
    u64 addr;               // leaf: log address
    struct lrbtree_page *child; // index: child block
    u16 len;                // leaf: run length
};

// ---- tree object -----------------------------------------------------------------

// Invalidation callback: (tree, context, absolute first LBA, old log address,
// length, caller's argument); a negative result stops the update and puts
// the tree into its error state.
typedef int (*lrbtree_invalidate_fn)(struct lrbtree_tree *tree, void *ctx, u64 lba, u64 addr,
                                     u64 len, void *arg);

struct lrbtree_tree {
    s32 depth;                      // level of the root; -1 before format or attach
    u32 width;                      // 32 or 48
    u64 first_id;
    u64 end_id;
    struct lrbtree_page *root_rec_blk;  // held for the tree's life
    struct lrbtree_page *root_blk;      // held (the root's tree hold)
    struct lrbtree_layout index_layout;
    struct lrbtree_layout leaf_layout;
    u32 index_kind;
    u32 leaf_kind;
    struct lrbtree_root_record *rr;
    lrbtree_invalidate_fn callback;
    void *callback_ctx;
    const struct lrbtree_page_ops *pages;   // the store's pages, with its context
    void *pages_ctx;
    s32 error;
    u64 base_lba;
};

// The store's services, as the tree calls them.
static inline int lrbtree_get_page(struct lrbtree_tree *t, struct lrbtree_page **out, u32 kind,
                                   u64 key, u32 mode) {
    return t->pages->get(t->pages_ctx, out, kind, key, mode);
}
static inline int lrbtree_create_page(struct lrbtree_tree *t, u32 kind, struct lrbtree_page **out,
                                      u64 first, u64 end, u64 *hint) {
    return t->pages->create_next(t->pages_ctx, kind, out, first, end, hint);
}
static inline void lrbtree_release_page(struct lrbtree_tree *t, struct lrbtree_page *p) {
    t->pages->release(t->pages_ctx, p);
}
static inline u64 lrbtree_addr_advance(struct lrbtree_tree *t, u64 addr, u64 packets) {
    return t->pages->addr_advance(t->pages_ctx, addr, packets);
}
static inline u64 lrbtree_addr_position(struct lrbtree_tree *t, u64 addr) {
    return t->pages->addr_position(t->pages_ctx, addr);
}
static inline u32 lrbtree_addr_leb(struct lrbtree_tree *t, u64 addr) {
    return t->pages->addr_leb(t->pages_ctx, addr);
}
static inline u32 lrbtree_addr_packet(struct lrbtree_tree *t, u64 addr) {
    return t->pages->addr_packet(t->pages_ctx, addr);
}
static inline const char *lrbtree_name(const struct lrbtree_tree *t) {
    return t->pages->name(t->pages_ctx);
}

// ---- paths and windows -----------------------------------------------------------

enum {
    LRBTREE_PATH_FIRST_CHANGED = 1u << 2,
    LRBTREE_PATH_REMOVED = 1u << 3,
    LRBTREE_PATH_UNDERFULL = 1u << 4,
    LRBTREE_PATH_PLACED = 1u << 5,
    LRBTREE_PATH_UPDATE_BITS = 0x3Fu,
    // A walk or an update under the forward map's semaphore: its slots take
    // no holds. Every changer of the tree holds the semaphore exclusively and
    // is the walk itself, so no node can go while the path stands on it;
    // the path frees what it removes with the tree's own hold. Kept by the
    // path set-up.
    LRBTREE_PATH_UNHELD = 1u << 6,
};

struct lrbtree_cursor_level {
    struct lrbtree_page *blk;   // held while filled
    s32 index;              // entry leading down the path; -1 unset
    u64 ceiling;            // exclusive upper LBA bound; 0 none (last of level)
};

struct lrbtree_cursor {
    u32 depth;
    u32 leaf_pos;
    u8 flags;
    struct lrbtree_cursor_level lv[LRBTREE_LEVELS];
};

struct lrbtree_pair {
    u16 current;
    u16 desired;
};

#define LRBTREE_WINDOW_MAX 4

struct lrbtree_window {
    struct lrbtree_cursor *path;
    u32 strategy;
    s32 position;
    s32 level;
    struct lrbtree_pair pairs[LRBTREE_WINDOW_MAX];
    struct lrbtree_page *nodes[LRBTREE_WINDOW_MAX];
    s32 count;
    s32 home;
    struct lrbtree_layout *layout;
};

// The two move functions shared by all trees (installed by
// zmt_lrbtree_global_init): pull left moves the first k entries of window
// node j to the end of node i; push right the last k of node i to the front
// of node j (i < j).
struct lrbtree_balance_ops {
    void (*pull_left)(struct lrbtree_window *w, int i, int j, int k);
    void (*push_right)(struct lrbtree_window *w, int i, int j, int k);
};

// ---- enumeration callbacks -------------------------------------------------------

#define ZMT_MDTREE_WRITE_BACK 0x123456

struct zmt_mdtree_range_ops {
    int (*on_data_range)(u64 lba, u64 count, void *ctx, u64 addr, struct lrbtree_run *rec);
    int (*on_empty_range)(u64 lba, u64 count, void *ctx);
    int (*on_leaf)(u64 lba, u64 count, void *ctx, struct lrbtree_tree *tree,
                   struct lrbtree_page *leaf);
};

enum {
    ZMT_MDTREE_ENUM_WRITE = 1u << 0,
    ZMT_MDTREE_ENUM_BY_LEB = 1u << 1,
    ZMT_MDTREE_ENUM_HELD = 1u << 2,
    // A walk for reading that must not wait: -EBUSY when the map's
    // semaphore cannot be had for reading at once.
    ZMT_MDTREE_ENUM_NOWAIT = 1u << 3,
};

// ---- node format and objects (alloc) ---------------------------------------------
// A tree of the given width (32 or 48) over the store's pages (the table and
// its context), its node ids in [first_id, end_id). 0 or -ENOMEM.
int lrbtree_create(struct lrbtree_tree **out, const struct lrbtree_page_ops *pages, void *ctx,
                   u32 width, u64 first_id, u64 end_id);
int lrbtree_destroy(struct lrbtree_tree *tree);
void lrbtree_layout_init(struct lrbtree_tree *tree);
struct lrbtree_page *lrbtree_alloc_leaf(struct lrbtree_tree *tree);
struct lrbtree_page *lrbtree_alloc_index(struct lrbtree_tree *tree, u32 level);
// Frees a node that left the tree: drops the caller's hold when path_hold
// is set and the tree's hold, releases the block and counts the free.
void lrbtree_free_node(struct lrbtree_tree *tree, struct lrbtree_page *node, int path_hold);
void lrbtree_node_init(const struct lrbtree_layout *l, void *node, u64 id, u32 level, u32 kind);
u8 *lrbtree_node_open(const struct lrbtree_layout *l, void *node, u32 p, u32 n);
void lrbtree_node_remove(const struct lrbtree_layout *l, void *node, u32 p, u32 n);
void lrbtree_node_copy(const struct lrbtree_layout *l, void *dst, u32 dpos, const void *src,
                       u32 spos, u32 n);
int lrbtree_stats_create(struct kzmt_info_node *dir, struct lrbtree_tree *tree);
int lrbtree_stats_show(void *tree, u32 mode, struct kzmt_info_data *dh);
u64 zmt_lrbtree_estimate_nodes(u64 capacity, u64 lba_limit, u32 fill, u32 sectors_per_entry,
                               u64 node_limit, u64 *root_blocks, u64 *index_nodes,
                               u64 *leaf_nodes);
s64 lrbtree_mapped_sectors(const struct lrbtree_tree *tree);
u64 lrbtree_leaf_entries(const struct lrbtree_tree *tree);
s32 lrbtree_error(const struct lrbtree_tree *tree);
u64 lrbtree_node_total(const struct lrbtree_tree *tree);
// Puts the tree into its error state with the standard message.
void lrbtree_set_error(struct lrbtree_tree *tree, int rc, const char *file, int line);

// ---- search, paths and rebalancing (tree) ----------------------------------------
u32 lrbtree_leaf_search(const struct lrbtree_tree *tree, const void *leaf, u64 lba);
u32 lrbtree_index_search(const struct lrbtree_tree *tree, const void *node, u64 lba);
// lrbtree_leaf_search on the path's leaf, seeded by the leaf's LBA range
// from its parent; the same result.
u32 lrbtree_leaf_search_path(const struct lrbtree_tree *tree, const struct lrbtree_cursor *path,
                             u64 lba);
void lrbtree_cursor_init(struct lrbtree_tree *tree, struct lrbtree_cursor *path);
int lrbtree_find_path(struct lrbtree_tree *tree, struct lrbtree_cursor *path, u64 lba);
int lrbtree_cursor_release(struct lrbtree_tree *tree, struct lrbtree_cursor *path);
int lrbtree_cursor_next(struct lrbtree_tree *tree, struct lrbtree_cursor *path, u32 level);
int lrbtree_cursor_prev(struct lrbtree_tree *tree, struct lrbtree_cursor *path, u32 level);
void lrbtree_cursor_print(struct lrbtree_tree *tree, struct lrbtree_cursor *path);
int lrbtree_window_build(struct lrbtree_tree *tree, struct lrbtree_cursor *path, u32 level,
                         u32 strategy, struct lrbtree_window *w);
int lrbtree_window_commit(struct lrbtree_tree *tree, struct lrbtree_window *w, int seek_back);
int lrbtree_window_release(struct lrbtree_tree *tree, struct lrbtree_window *w, int seek_back);
void lrbtree_strategy_even(struct lrbtree_tree *tree, struct lrbtree_window *w, int empty_first,
                           int empty_last);
void lrbtree_balance(struct lrbtree_window *w, const struct lrbtree_balance_ops *ops,
                     struct lrbtree_pair *pairs, int n);
int lrbtree_insert_entries(struct lrbtree_tree *tree, struct lrbtree_cursor *path, u32 level,
                           u32 pos, u32 n, const struct lrbtree_entry *entries);
int lrbtree_grow_root(struct lrbtree_tree *tree, struct lrbtree_window *w, u32 level);
int lrbtree_fix_separators(struct lrbtree_tree *tree, struct lrbtree_cursor *path, u32 level);
int lrbtree_rebalance(struct lrbtree_tree *tree, struct lrbtree_cursor *path, u32 level);
int lrbtree_remove_node(struct lrbtree_tree *tree, struct lrbtree_cursor *path, u32 level,
                        int forward);
int lrbtree_collapse_root(struct lrbtree_tree *tree, struct lrbtree_cursor *path, u32 level);
// Appends a filled leaf at the right edge of the tree for a rebuild in LBA
// order; the path is that edge. The caller takes the tree's root and depth
// from the path when the load is done (the top slot and the path depth).
int lrbtree_append_leaf(struct lrbtree_tree *tree, struct lrbtree_cursor *path,
                        struct lrbtree_page *leaf, u32 index_fill);
int zmt_lrbtree_global_init(void);
const struct lrbtree_balance_ops *lrbtree_balance_table(void);

// ---- update, creation, attach and save (update) ----------------------------------
int lrbtree_insert(struct lrbtree_tree *tree, u64 lba, u64 count, u64 addr, u64 *net, void *arg);
int lrbtree_update(struct lrbtree_tree *tree, u64 lba, u64 count, u64 addr, u64 guard, u64 *net,
                   void *arg);
void lrbtree_set_callback(struct lrbtree_tree *tree, lrbtree_invalidate_fn fn, void *ctx);
int lrbtree_format(struct lrbtree_tree *tree, u64 root_record_id);
int lrbtree_attach(struct lrbtree_tree *tree, u64 root_record_id);
int lrbtree_save(struct lrbtree_tree *tree);
typedef int (*lrbtree_visit_fn)(struct lrbtree_tree *tree, struct lrbtree_page *node, void *arg);
int lrbtree_visit_levels(struct lrbtree_tree *tree, u32 mask, lrbtree_visit_fn fn, void *arg);
void lrbtree_leaf_dump(struct lrbtree_tree *tree, const void *leaf, int verbosity);
int lrbtree_dump_leaves(struct lrbtree_tree *tree, u32 mask, int verbosity);
int lrbtree_node_print_keys(struct lrbtree_tree *tree, struct lrbtree_page *node);

// ---- enumeration and compaction (update) -----------------------------------------
int lrbtree_enumerate(struct lrbtree_tree *tree, u64 lba, u64 count,
                      const struct zmt_mdtree_range_ops *ops, void *ctx, u32 flags);
int lrbtree_enumerate_range(struct lrbtree_tree *tree, u64 lba, u64 count,
                            const struct zmt_mdtree_range_ops *ops, void *ctx, int debug,
                            int by_leb);
int lrbtree_compact(struct lrbtree_tree *tree, u32 fill);

#endif
