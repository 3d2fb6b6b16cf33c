// Object caches: fixed-size objects carved from whole pages of the page pool.
// A cache only grows (one data page at a time when its free list runs dry);
// its pages return to the pool when it is destroyed. Freed objects are handed
// out again first in, first out. Objects keep what their last user left in
// them; only a page's first use gives zeroed objects.
//
// Allocation and free run in thread context (the cache's spin lock "kc~lck"
// is taken plainly). A non-zero wait flag lets growth wait for the page pool;
// the lock is never held across that wait.
#ifndef KZMT_CACHE_H
#define KZMT_CACHE_H

#include <zamtrel/zmt_types.h>

struct kzmt_cache_ctl;

// The handle a user embeds in its own state. control is null while the cache
// does not exist.
typedef struct kzmt_cache {
    struct kzmt_cache_ctl *control;
    char name[40];
} kzmt_cache;

// Creates the cache with its first page of objects: 0, -12 when no page or
// control block can be had (control then stays as it was). The name is cut
// to 39 characters. Alignments 0 and 1 mean none. May sleep.
int __kzmt_create_cache(kzmt_cache *cache, const char *name, u32 size, u32 align);
// An object, or null (logged) when the cache does not exist or cannot grow.
void *kzmt_cache_alloc(kzmt_cache *cache, int wait);
void *kzmt_cache_alloc_node(kzmt_cache *cache, int wait, int node);
// Returns an object to the cache; null cache, control or object is ignored.
void kzmt_cache_free(kzmt_cache *cache, void *obj);
// Frees every page of the cache and clears control. Objects still handed out
// are reported in the log; their memory goes back to the pool.
void kzmt_cache_destroy(kzmt_cache *cache);

// Objects handed out and not freed (0 for a cache that does not exist).
u32 kzmt_cache_in_use(const kzmt_cache *cache);
// Pages the cache owns (data, descriptor and entry pages).
u32 kzmt_cache_pages(const kzmt_cache *cache);

#endif
