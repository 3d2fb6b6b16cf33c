// The page pool of one log: zeroed 4 KiB pages for metadata blocks, radix
// arrays and other work pages.
//
// Two policies, chosen by the log's preallocation flag. Preallocated: the
// pages the log's metadata needs are reserved at log initialisation, served
// from the pool first and given back to it; running dry is reported once and
// then served from the system. Ordinary: the pool is a cache of at most 512
// spare pages in front of the driver's page allocator.
//
// The lock "zmt_fpa" guards the list and its count; it is a spin lock, so no
// call that may wait runs under it (the refill takes pages without waiting).
// Thread context only.
#ifndef ZMT_FPA_H
#define ZMT_FPA_H

#include <zamtrel/zmt_types.h>

#include "kzmt_lock.h"

struct zmt_log;
struct zmt_memstat;

enum { ZMT_FPA_ORDINARY_SPARES = 512 };

// A pooled page's first words link it into the free list, so the pool needs
// no memory of its own.
struct zmt_fpa_link {
    struct zmt_fpa_link *next;
    struct zmt_fpa_link *prev;
    void *self;
};

struct zmt_fpa {
    u8 *prealloc_flag;           // the owner's preallocation flag (null: ordinary)
    struct zmt_memstat *memstat; // the owner's memory statistic (may be null)
    zamtrel_spinlock lock;
    struct zmt_fpa_link head;    // circular free list
    u64 free_count;
    struct zmt_log *log;
    u8 footprint_reported;
    u8 initialised;
};

void zmt_fpa_init(struct zmt_fpa *pool, u8 *prealloc_flag, struct zmt_memstat *memstat,
                  struct zmt_log *log);
void zmt_fpa_destroy(struct zmt_fpa *pool);
// A zeroed page in *out: 0, or -ENOMEM with *out null. may_wait non-zero lets
// the system allocation wait.
int zmt_fpa_get_page(void **out, struct zmt_fpa *pool, int may_wait);
int zmt_fpa_put_page(struct zmt_fpa *pool, void *page);
// Adds n zeroed system pages to the list: 0, or -ENOMEM with nothing added.
int zmt_fpa_reserve(struct zmt_fpa *pool, u64 n, int may_wait);

#endif
