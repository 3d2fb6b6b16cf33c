// The page pool of one log (see zmt_fpa.h).
#include "store/meta/zmt_fpa.h"

#include <errno.h>

#include "kzmt_log.h"
#include "kzmt_mem.h"
#include "kzmt_memstat.h"
#include "store/log/zmt_log.h"

namespace {

bool preallocated(const zmt_fpa *pool) {
    return pool->prealloc_flag && *pool->prealloc_flag;
}

void *system_page(int may_wait) {
    u64 pfn = kzmt_alloc_0_page(may_wait ? KZMT_PAGE_FLAG_2 : KZMT_PAGE_NOWAIT);
    return pfn ? kzmt_page_address(pfn) : nullptr;
}

void system_free(void *page) {
    kzmt_free_page(kzmt_page_from_virt(page));
}

// Lock held.
void push(zmt_fpa *pool, void *page) {
    zmt_fpa_link *l = static_cast<zmt_fpa_link *>(page);
    l->self = page;
    l->next = &pool->head;
    l->prev = pool->head.prev;
    pool->head.prev->next = l;
    pool->head.prev = l;
    pool->free_count++;
}

// Lock held; the page comes back zeroed.
void *pop(zmt_fpa *pool) {
    zmt_fpa_link *l = pool->head.next;
    if (l == &pool->head)
        return nullptr;
    l->prev->next = l->next;
    l->next->prev = l->prev;
    pool->free_count--;
    kzmt_memset(l, 0, sizeof(*l));
    return l;
}

void *pop_locked(zmt_fpa *pool) {
    zamtrel_spin_lock(&pool->lock);
    void *p = pop(pool);
    zamtrel_spin_unlock(&pool->lock);
    return p;
}

}  // namespace

void zmt_fpa_init(zmt_fpa *pool, u8 *prealloc_flag, zmt_memstat *memstat, zmt_log *log) {
    kzmt_memset(pool, 0, sizeof(*pool));
    pool->prealloc_flag = prealloc_flag;
    pool->memstat = memstat;
    pool->log = log;
    zamtrel_init_spin(&pool->lock, "zmt_fpa");
    pool->head.next = pool->head.prev = &pool->head;
    pool->initialised = 1;
}

void zmt_fpa_destroy(zmt_fpa *pool) {
    if (!pool->initialised)
        return;
    u64 n = 0;
    for (void *p; (p = pop(pool)) != nullptr; n++)
        system_free(p);
    zamtrel_destroy_spin(&pool->lock);
    zmt_memstat_sub(pool->memstat, n * KZMT_PAGE_SIZE);
    pool->initialised = 0;
}

int zmt_fpa_get_page(void **out, zmt_fpa *pool, int may_wait) {
    *out = nullptr;
    if (preallocated(pool)) {
        void *p = pop_locked(pool);
        if (!p) {
            if (!pool->footprint_reported) {
                kzmt_print(KZMT_INFO "%s: preallocated memory footprint exceeded\n",
                           zmt_log_device_name(pool->log));
                pool->footprint_reported = 1;
            }
            p = system_page(may_wait);
            if (p)
                zmt_memstat_add(pool->memstat, KZMT_PAGE_SIZE);
            else
                p = pop_locked(pool);
        }
        *out = p;
        return p ? 0 : -ENOMEM;
    }
    void *hand = system_page(may_wait);
    if (!hand) {
        hand = pop_locked(pool);
        *out = hand;
        return hand ? 0 : -ENOMEM;
    }
    u64 taken = 1;
    zamtrel_spin_lock(&pool->lock);
    // Refill the spares without waiting while the pool is short of them.
    while (hand && pool->free_count < ZMT_FPA_ORDINARY_SPARES) {
        push(pool, hand);
        hand = system_page(0);
        if (hand)
            taken++;
    }
    if (!hand)
        hand = pop(pool);
    zamtrel_spin_unlock(&pool->lock);
    zmt_memstat_add(pool->memstat, taken * KZMT_PAGE_SIZE);
    *out = hand;
    return hand ? 0 : -ENOMEM;
}

int zmt_fpa_put_page(zmt_fpa *pool, void *page) {
    zamtrel_spin_lock(&pool->lock);
    if (!preallocated(pool) && pool->free_count > ZMT_FPA_ORDINARY_SPARES - 1) {
        zamtrel_spin_unlock(&pool->lock);
        system_free(page);
        zmt_memstat_sub(pool->memstat, KZMT_PAGE_SIZE);
        return 0;
    }
    kzmt_memset(page, 0, KZMT_PAGE_SIZE);
    push(pool, page);
    zamtrel_spin_unlock(&pool->lock);
    return 0;
}

int zmt_fpa_reserve(zmt_fpa *pool, u64 n, int may_wait) {
    if (n == 0)
        return 0;
    zmt_fpa_link local = {&local, &local, nullptr};
    for (u64 i = 0; i < n; i++) {
        void *p = system_page(may_wait);
        if (!p) {
            while (local.next != &local) {
                zmt_fpa_link *l = local.next;
                local.next = l->next;
                system_free(l);
            }
            return -ENOMEM;
        }
        zmt_fpa_link *l = static_cast<zmt_fpa_link *>(p);
        l->self = p;
        l->next = local.next;
        local.next = l;
    }
    zamtrel_spin_lock(&pool->lock);
    while (local.next != &local) {
        zmt_fpa_link *l = local.next;
        local.next = l->next;
        push(pool, l);
    }
    zamtrel_spin_unlock(&pool->lock);
    zmt_memstat_add(pool->memstat, n * KZMT_PAGE_SIZE);
    return 0;
}
