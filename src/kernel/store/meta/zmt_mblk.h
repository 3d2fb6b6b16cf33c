// The metadata block store of a log: 4 KiB pages cached in memory by a
// 64-bit block key (a system LBA), with holds, write-back as metadata
// packets, the placement of each kind of metadata at its system LBAs, and the
// global supply of block structures.
//
// Locking: the per-log spin lock "mblk" guards the hash table, the block
// list and the block count; allocation happens outside it and the key is
// looked up again afterwards, so two creators of one key end with one block.
// The global "mem-cache-lock" guards the preallocated structure list and is
// never held together with "mblk". Hold counts, data-use counts and flag bits
// are atomic and change without a lock. Thread context only.
#ifndef ZMT_MBLK_H
#define ZMT_MBLK_H

#include <zamtrel/zmt_types.h>

#include "kzmt_lock.h"
#include "channel/zmt_sys_lba.h"
#include "store/meta/zmt_fpa.h"
#include "zmt-lrbtree/lrbtree_page.h"

struct zmt_log;

// Block flags.
enum {
    ZMT_MBLK_DIRTY = LRBTREE_PAGE_DIRTY,
    ZMT_MBLK_TREE_MARK = LRBTREE_PAGE_TREE_MARK,
};

// Lookup modes of zmt_mblk_get.
enum {
    ZMT_MBLK_LOOKUP = 0,
    ZMT_MBLK_FIND_OR_CREATE = 1,
    ZMT_MBLK_CREATE = 2,
};

// Region numbers: the caller's kind of block (the store looks up by key alone).
enum {
    ZMT_MD_REGION_LEB_RECORDS = 0,
    ZMT_MD_REGION_VBM = 1,
    ZMT_MD_REGION_CACHE_BITS = 2,
    ZMT_MD_REGION_TREE_ROOT = 4,
    ZMT_MD_REGION_TREE_INDEX = 5,
    ZMT_MD_REGION_TREE_LEAF = 6,
    ZMT_MD_REGION_ANY = 8,
};


#define ZMT_MBLK_PAGE 4096u
#define ZMT_MBLK_HASH_BUCKETS (1u << 18)
#define ZMT_MBLK_METADATA_PACKET 0x8Au

// A block is a page of the forward-map tree's page interface: the head
// (key, hold, data use, the page, zeroed when it came, and the flags) is the
// tree's view of it; the links are the store's.
struct zmt_mblk : lrbtree_page {
    struct zmt_mblk *hnext;     // hash chain
    struct zmt_mblk **hpprev;
    struct zmt_mblk *lnext;     // the log's list, creation order
    struct zmt_mblk *lprev;
};
static_assert(ZMT_MBLK_PAGE == LRBTREE_PAGE_BYTES, "a block is one tree page");

// The log's blocks as the forward-map tree's pages (the context is the log).
extern const struct lrbtree_page_ops zmt_mblk_tree_pages;

// The store's part of a log.
struct zmt_mblk_store {
    struct zmt_fpa fpa;
    zamtrel_spinlock lock;            // "mblk"
    struct zmt_mblk list;             // list head (only the list links used)
    struct zmt_mblk **hash;           // ZMT_MBLK_HASH_BUCKETS heads
    u64 preallocated;                 // structures registered for this log
    u64 count;
    u32 sectors_per_md_page;
    u8 initialised;
};

// Where each kind of metadata of a log lives.
struct zmt_md_layout {
    struct zmt_log *log;
    u16 first_leb;
    u16 leb_count;
    u64 vbm_stride;
    u32 vbm_blocks_per_leb;
    u32 cache_blocks_per_leb;
    u32 leb_record_size;
    u32 leb_records_per_block;
    u32 vbm_lbas_per_leb;
};

// ---- global supply of block structures (module start and exit) ------------
int zmt_mblk_cache_init(void);
void zmt_mblk_cache_cleanup(void);
// Structures on the preallocated list (diagnosis and tests).
u32 zmt_mblk_prealloc_count(void);

// ---- per log ------------------------------------------------------------------
// Sets the store of an initialised log record up: pool, lock, list, 2 MiB
// hash table. -ENOMEM when the table cannot be had. May sleep.
int zmt_mblk_log_init(struct zmt_log *log);
void zmt_mblk_log_teardown(struct zmt_log *log);
int zmt_mblk_region_add(struct zmt_log *log, u32 region, u64 first, u64 last);
int zmt_log_md_layout_init(struct zmt_md_layout *layout, struct zmt_log *log, u16 first_leb,
                           u16 leb_count);

// ---- blocks -------------------------------------------------------------------
int zmt_mblk_get(struct zmt_mblk **out, struct zmt_log *log, u32 region, u64 key, u32 mode);
static inline void zmt_mblk_hold(struct zmt_mblk *b) {
    __atomic_add_fetch(&b->hold, 1, __ATOMIC_RELAXED);
}
// Returns the old hold count.
static inline u32 zmt_mblk_put(struct zmt_log *, struct zmt_mblk *b) {
    return __atomic_fetch_sub(&b->hold, 1, __ATOMIC_RELEASE);
}
static inline void *zmt_mblk_data(const struct zmt_mblk *b) { return b->data; }
static inline void *zmt_mblk_data_get(struct zmt_mblk *b) {
    __atomic_add_fetch(&b->data_use, 1, __ATOMIC_RELAXED);
    return b->data;
}
static inline void zmt_mblk_data_put(struct zmt_log *, struct zmt_mblk *b, void **page) {
    __atomic_sub_fetch(&b->data_use, 1, __ATOMIC_RELAXED);
    if (page)
        *page = nullptr;
}
static inline u64 zmt_mblk_key(const struct zmt_mblk *b) { return b->key; }
static inline void zmt_mblk_set_dirty(struct zmt_mblk *b) {
    __atomic_or_fetch(&b->flags, ZMT_MBLK_DIRTY, __ATOMIC_RELAXED);
}
static inline void zmt_mblk_set_tree_mark(struct zmt_mblk *b, int on) {
    if (on)
        __atomic_or_fetch(&b->flags, ZMT_MBLK_TREE_MARK, __ATOMIC_RELAXED);
    else
        __atomic_and_fetch(&b->flags, ~(u32)ZMT_MBLK_TREE_MARK, __ATOMIC_RELAXED);
}
int zmt_mblk_release(struct zmt_log *log, struct zmt_mblk *b);
int zmt_mblk_remove(struct zmt_log *log, u64 key);
int zmt_mblk_clear(struct zmt_log *log, u32 region, u64 key);
int zmt_mblk_create_next(struct zmt_log *log, u32 region, struct zmt_mblk **out, u64 first,
                         u64 end, u64 *cursor);
typedef int (*zmt_mblk_visit_fn)(struct zmt_log *log, struct zmt_mblk *b, void *arg, int prev);
// Walks the list in creation order holding each block for the callback,
// which drops the hold. Runs only while nothing adds or frees blocks.
int zmt_mblk_for_each(struct zmt_log *log, zmt_mblk_visit_fn fn, void *arg);
// The write-back step of a metadata save (a zmt_mblk_for_each callback).
int zmt_mblk_write(struct zmt_log *log, struct zmt_mblk *b, void *arg, int prev);
void zmt_mblk_drop_all(struct zmt_log *log);
// Appends one block as one metadata packet (type 0x8A, the block key as its
// LBA, the log's metadata EB layout) outside any flush queue without
// waiting for it: the submission's result, -ENOMEM without a request. The
// block's page is read by the card until the write completes, so blocks are
// freed only after zmt_log_md_writes_wait. Its completion
// zmt_mblk_write_done counts each new LEB the save reaches in the log's
// attach progress, notes a failure and gives the request back. Thread
// context; sleeps for a free request.
struct brevon_request;
int zmt_log_write_md_block(struct zmt_log *log, struct zmt_mblk *b);
void zmt_mblk_write_done(struct brevon_request *req);
// Waits until every metadata block write of the log has completed; returns
// (and forgets) the first failure among those completed since the last
// wait, else 0. Thread context; sleeps.
int zmt_log_md_writes_wait(struct zmt_log *log);
u64 zmt_log_mblk_count(struct zmt_log *log);
// The packets the log's metadata blocks in use take when they are written.
u64 zmt_log_mblk_packets(const struct zmt_log *log);
// What a checkpoint of the log costs in packets: its metadata blocks and two
// LEBs for the notes and the LEB records.
u64 zmt_log_metadata_size(struct zmt_log *log);

// Block hash: 32-bit FNV-1a of the key's eight bytes, low byte first.
static inline u32 zmt_mblk_hash(u64 key) {
    u32 h = 0x811c9dc5u;
    for (int i = 0; i < 8; i++) {
        h ^= (u8)(key >> (8 * i));
        h *= 16777619u;
    }
    return h;
}

#endif
