// The page interface of the forward-map B+tree: every node is a 4 KiB page
// that the store lends the tree.
//
// A page begins with the head below, which the tree reads and changes itself
// (holds, data use, the dirty and tree marks: atomic, any context). Finding,
// making and giving back pages, and the log-address arithmetic of the leaves'
// runs, are the store's: the tree reaches them only through the table it is
// created with (lrbtree_create), with the store's context. The store calls
// them under the forward map's semaphore, as the tree does everything.
#ifndef LRBTREE_PAGE_H
#define LRBTREE_PAGE_H

#include <zamtrel/zmt_types.h>

#define LRBTREE_PAGE_BYTES 4096u

struct lrbtree_page {
    u64 key;                    // the page's block id
    volatile u32 hold;
    volatile u32 data_use;
    void *data;                 // the 4 KiB page
    volatile u32 flags;         // LRBTREE_PAGE_*
};

// Flag bits of a page.
enum {
    LRBTREE_PAGE_DIRTY = 1u << 0,      // changed since it was last written back
    LRBTREE_PAGE_TREE_MARK = 1u << 1,  // a leaf of the tree
};

// What a page holds, for the store to place it.
enum lrbtree_page_kind {
    LRBTREE_PAGE_ROOT = 0,   // the tree's root record
    LRBTREE_PAGE_INDEX = 1,
    LRBTREE_PAGE_LEAF = 2,
    LRBTREE_PAGE_ANY = 3,    // a lookup by id alone
};

// How get finds a page.
enum {
    LRBTREE_PAGE_LOOKUP = 0,   // an existing page, -ENOENT when there is none
    LRBTREE_PAGE_CREATE = 1,   // a new page, zeroed
};

struct lrbtree_page_ops {
    // The page with id `key`, held: 0 or a negative code.
    int (*get)(void *ctx, struct lrbtree_page **out, u32 kind, u64 key, u32 mode);
    // A new page, held and zeroed, at the first free id of [first, end)
    // from *hint on (moved past it): 0 or a negative code.
    int (*create_next)(void *ctx, u32 kind, struct lrbtree_page **out, u64 first, u64 end,
                       u64 *hint);
    // Gives an unheld page back for good.
    void (*release)(void *ctx, struct lrbtree_page *page);
    // Log addresses of the leaves' runs: the address `packets` on in log
    // order (~0 past the end), its position for ordering, its LEB and packet.
    u64 (*addr_advance)(void *ctx, u64 addr, u64 packets);
    u64 (*addr_position)(void *ctx, u64 addr);
    u32 (*addr_leb)(void *ctx, u64 addr);
    u32 (*addr_packet)(void *ctx, u64 addr);
    // The name messages carry (the device's).
    const char *(*name)(void *ctx);
};

static inline void lrbtree_page_hold(struct lrbtree_page *p) {
    __atomic_add_fetch(&p->hold, 1, __ATOMIC_RELAXED);
}
// Returns the old hold count.
static inline u32 lrbtree_page_put(struct lrbtree_page *p) {
    return __atomic_fetch_sub(&p->hold, 1, __ATOMIC_RELEASE);
}
static inline void *lrbtree_page_data_get(struct lrbtree_page *p) {
    __atomic_add_fetch(&p->data_use, 1, __ATOMIC_RELAXED);
    return p->data;
}
static inline void lrbtree_page_data_put(struct lrbtree_page *p, void **data) {
    __atomic_sub_fetch(&p->data_use, 1, __ATOMIC_RELAXED);
    if (data)
        *data = nullptr;
}
static inline u64 lrbtree_page_key(const struct lrbtree_page *p) { return p->key; }
static inline void lrbtree_page_set_dirty(struct lrbtree_page *p) {
    __atomic_or_fetch(&p->flags, LRBTREE_PAGE_DIRTY, __ATOMIC_RELAXED);
}
static inline void lrbtree_page_set_tree_mark(struct lrbtree_page *p, int on) {
    if (on)
        __atomic_or_fetch(&p->flags, LRBTREE_PAGE_TREE_MARK, __ATOMIC_RELAXED);
    else
        __atomic_and_fetch(&p->flags, ~(u32)LRBTREE_PAGE_TREE_MARK, __ATOMIC_RELAXED);
}

#endif
