// Object caches over pages of the page pool.
//
// Every page a cache owns is described by a page descriptor on its page
// list; descriptors and object entries are the same three-word record,
// carved 170 to a page. Pages are taken from the pool outside the cache's
// lock and linked in under it, so the lock is never held across a wait.
#include "kzmt_cache.h"

#include "kzmt_lock.h"
#include "kzmt_log.h"
#include "kzmt_mem.h"

#include <errno.h>
#include <string.h>

namespace {

struct krec {
    krec *next;
    krec *prev;
    u64 value;  // page frame number (descriptor) or object address (entry)
};
static_assert(sizeof(krec) == 24, "three 64-bit words");
constexpr u32 kRecsPerPage = KZMT_PAGE_SIZE / sizeof(krec);  // 170

struct klist {
    krec *head;
    krec *tail;
};

void push_tail(klist *l, krec *r) {
    r->next = nullptr;
    r->prev = l->tail;
    if (l->tail)
        l->tail->next = r;
    else
        l->head = r;
    l->tail = r;
}

krec *pop_head(klist *l) {
    krec *r = l->head;
    if (!r) return nullptr;
    l->head = r->next;
    if (l->head)
        l->head->prev = nullptr;
    else
        l->tail = nullptr;
    r->next = r->prev = nullptr;
    return r;
}

}  // namespace

struct kzmt_cache_ctl {
    klist pages;      // every page of the cache
    klist free_desc;  // unused page descriptors
    klist entries;    // unused object entries
    klist free_list;  // entries of free objects
    zamtrel_spinlock lock;
    u32 align;
    u32 size;
    u32 in_use;  // objects handed out and not freed
    u32 npages;
};

namespace {

// Carves a descriptor page: its first record describes the page itself.
// Lock held.
void carve_descriptors(kzmt_cache_ctl *c, u64 pfn) {
    krec *r = static_cast<krec *>(kzmt_page_address(pfn));
    r[0].value = pfn;
    push_tail(&c->pages, &r[0]);
    c->npages++;
    for (u32 i = 1; i < kRecsPerPage; i++) push_tail(&c->free_desc, &r[i]);
}

// Takes one page for the cache (waiting for the pool when wait is set) and
// returns its address, or null when the pool has none. The page and, when
// the descriptors run out, a descriptor page are taken outside the lock;
// another thread may take the descriptors in between, so the carve and the
// pop are retried until a descriptor is ours.
void *take_page(kzmt_cache_ctl *c, int wait) {
    const u32 flags = wait ? KZMT_PAGE_NORMAL : KZMT_PAGE_NOWAIT;
    u64 pfn = kzmt_alloc_0_page(flags);
    if (!pfn) return nullptr;
    u64 dpfn = 0;
    for (;;) {
        zamtrel_spin_lock(&c->lock);
        if (dpfn) carve_descriptors(c, dpfn);
        dpfn = 0;
        krec *d = pop_head(&c->free_desc);
        if (d) {
            d->value = pfn;
            push_tail(&c->pages, d);
            c->npages++;
            zamtrel_spin_unlock(&c->lock);
            return kzmt_page_address(pfn);
        }
        zamtrel_spin_unlock(&c->lock);
        dpfn = kzmt_alloc_0_page(flags);
        if (!dpfn) {
            kzmt_free_page(pfn);
            return nullptr;
        }
    }
}

// An unused object entry, off the entry list (growing it when empty).
krec *get_entry(kzmt_cache_ctl *c) {
    zamtrel_spin_lock(&c->lock);
    if (!c->entries.head) {
        zamtrel_spin_unlock(&c->lock);
        krec *r = static_cast<krec *>(take_page(c, 1));
        if (!r) return nullptr;
        zamtrel_spin_lock(&c->lock);
        for (u32 i = 0; i < kRecsPerPage; i++) push_tail(&c->entries, &r[i]);
    }
    krec *e = pop_head(&c->entries);
    zamtrel_spin_unlock(&c->lock);
    if (!e) kzmt_print(KZMT_ERR "NULL list head after successful avail list expansion?!\n");
    return e;
}

// Adds one data page of objects to the free list: how many it added (0 when
// an object does not fit a page), or -ENOMEM.
int grow(kzmt_cache_ctl *c, int wait) {
    if (!c) return -EINVAL;
    u8 *page = static_cast<u8 *>(take_page(c, wait));
    if (!page) return -ENOMEM;
    u8 *start = page;
    u64 size = c->size ? c->size : 1;
    u64 usable = KZMT_PAGE_SIZE;
    if (c->align >= 2) {
        uintptr_t a = c->align;
        start = reinterpret_cast<u8 *>((reinterpret_cast<uintptr_t>(page) + a - 1) / a * a);
        size = (size + a - 1) / a * a;
        usable = start - page >= KZMT_PAGE_SIZE ? 0 : KZMT_PAGE_SIZE - (start - page);
    }
    u64 n = usable / size, added = 0;
    for (; added < n; added++) {
        krec *e = get_entry(c);
        if (!e) break;
        e->value = reinterpret_cast<u64>(start + added * size);
        zamtrel_spin_lock(&c->lock);
        push_tail(&c->free_list, e);
        zamtrel_spin_unlock(&c->lock);
    }
    if (n && !added) return -ENOMEM;
    return static_cast<int>(added);
}

void free_ctl(kzmt_cache_ctl *c) {
    zamtrel_spin_lock(&c->lock);
    // Data pages first; then the descriptor pages, which hold the records
    // of the page list themselves, chained through their own first record.
    krec *chain = nullptr;
    for (krec *r = c->pages.head; r; r = r->next) {
        if (reinterpret_cast<void *>(r) == kzmt_page_address(r->value)) {
            r->prev = chain;
            chain = r;
        } else {
            kzmt_free_page(r->value);
        }
    }
    while (chain) {
        krec *nx = chain->prev;
        kzmt_free_page(chain->value);
        chain = nx;
    }
    c->pages = c->free_desc = c->entries = c->free_list = klist{};
    zamtrel_spin_unlock(&c->lock);
    zamtrel_destroy_spin(&c->lock);
    kzmt_free(c, sizeof *c);
}

}  // namespace

int __kzmt_create_cache(kzmt_cache *cache, const char *name, u32 size, u32 align) {
    auto *c = static_cast<kzmt_cache_ctl *>(kzmt_malloc(sizeof(kzmt_cache_ctl)));
    if (!c) return -ENOMEM;
    memset(c, 0, sizeof *c);
    c->size = size;
    c->align = align;
    zamtrel_init_spin(&c->lock, "kc~lck");
    kzmt_strlcpy(cache->name, name ? name : "", sizeof cache->name);
    int rc = grow(c, 1);
    rc = rc < 0 ? rc : 0;
    if (rc) {
        free_ctl(c);
        return rc;
    }
    cache->control = c;
    return 0;
}

void *kzmt_cache_alloc(kzmt_cache *cache, int wait) {
    if (!cache || !cache->control) {
        kzmt_print(KZMT_INFO "kzmt_cache_alloc() called with uninitialized cache.\n");
        return nullptr;
    }
    kzmt_cache_ctl *c = cache->control;
    zamtrel_spin_lock(&c->lock);
    // The objects one grow adds may be taken by other callers before this
    // one gets back to the list: grow again until one is left for us or the
    // pool has nothing more.
    while (!c->free_list.head) {
        zamtrel_spin_unlock(&c->lock);
        int added = grow(c, wait);
        if (added < 0) {
            kzmt_print(KZMT_ERR "pop_free_list() error from expand_free_list()!\n");
            kzmt_print(KZMT_INFO "kzmt_cache_alloc() pop_free_list() returned NULL.\n");
            return nullptr;
        }
        if (added == 0) {
            kzmt_print(KZMT_ERR "NULL list head after successful free list expansion?!\n");
            kzmt_print(KZMT_INFO "kzmt_cache_alloc() pop_free_list() returned NULL.\n");
            return nullptr;
        }
        zamtrel_spin_lock(&c->lock);
    }
    krec *e = pop_head(&c->free_list);
    void *obj = reinterpret_cast<void *>(e->value);
    e->value = 0;
    push_tail(&c->entries, e);
    if (obj) c->in_use++;
    zamtrel_spin_unlock(&c->lock);
    if (!obj) kzmt_print(KZMT_ERR "kzmt_cache_alloc() ?! pe->pd == NULL!\n");
    return obj;
}

void *kzmt_cache_alloc_node(kzmt_cache *cache, int wait, int) { return kzmt_cache_alloc(cache, wait); }

void kzmt_cache_free(kzmt_cache *cache, void *obj) {
    if (!cache || !cache->control || !obj) return;
    kzmt_cache_ctl *c = cache->control;
    zamtrel_spin_lock(&c->lock);
    krec *e = pop_head(&c->entries);
    zamtrel_spin_unlock(&c->lock);
    if (!e) e = get_entry(c);
    if (!e) return;  // no page for an entry: the object stays out of the cache
    e->value = reinterpret_cast<u64>(obj);
    zamtrel_spin_lock(&c->lock);
    push_tail(&c->free_list, e);
    if (c->in_use) c->in_use--;
    zamtrel_spin_unlock(&c->lock);
}

void kzmt_cache_destroy(kzmt_cache *cache) {
    if (!cache) return;
    kzmt_print("destroying cache %s...\n", cache->name);
    kzmt_cache_ctl *c = cache->control;
    if (!c) return;
    if (c->in_use)
        kzmt_print(KZMT_ERR "cache %s destroyed with %u objects in use\n", cache->name, c->in_use);
    free_ctl(c);
    cache->control = nullptr;
    kzmt_print("cache destroyed\n");
}

u32 kzmt_cache_in_use(const kzmt_cache *cache) {
    if (!cache || !cache->control) return 0;
    kzmt_cache_ctl *c = cache->control;
    zamtrel_spin_lock(&c->lock);
    u32 n = c->in_use;
    zamtrel_spin_unlock(&c->lock);
    return n;
}

u32 kzmt_cache_pages(const kzmt_cache *cache) {
    if (!cache || !cache->control) return 0;
    kzmt_cache_ctl *c = cache->control;
    zamtrel_spin_lock(&c->lock);
    u32 n = c->npages;
    zamtrel_spin_unlock(&c->lock);
    return n;
}
