// The metadata block store of a log (see zmt_mblk.h).
#include "store/meta/zmt_mblk.h"

#include <errno.h>

#include "kzmt_cache.h"
#include "kzmt_config.h"
#include "kzmt_log.h"
#include "kzmt_mem.h"
#include "kzmt_memstat.h"
#include "store/log/zmt_log.h"

namespace {

struct mblk_globals {
    kzmt_cache cache;
    zamtrel_spinlock lock;       // "mem-cache-lock"
    zmt_mblk *free_list;         // linked through lnext
    u32 free_count;
    bool ready;
};
mblk_globals g_mblk;

zmt_mblk_store &store(zmt_log *log) { return log->mblk; }

// A structure: from the preallocated list when this log preallocates and the
// list holds one, else from the cache (counted). Zeroed.
zmt_mblk *struct_get(zmt_log *log) {
    zmt_mblk *b = nullptr;
    if (log->prealloc) {
        zamtrel_spin_lock(&g_mblk.lock);
        b = g_mblk.free_list;
        if (b) {
            g_mblk.free_list = b->lnext;
            g_mblk.free_count--;
        }
        zamtrel_spin_unlock(&g_mblk.lock);
    }
    if (!b) {
        b = static_cast<zmt_mblk *>(kzmt_cache_alloc(&g_mblk.cache, log->alloc_flag));
        if (!b)
            return nullptr;
        zmt_memstat_add(log->memstat, sizeof(zmt_mblk));
    }
    kzmt_memset(b, 0, sizeof(*b));
    return b;
}

void struct_put(zmt_log *log, zmt_mblk *b) {
    if (log->prealloc) {
        zamtrel_spin_lock(&g_mblk.lock);
        b->lnext = g_mblk.free_list;
        g_mblk.free_list = b;
        g_mblk.free_count++;
        zamtrel_spin_unlock(&g_mblk.lock);
        return;
    }
    kzmt_cache_free(&g_mblk.cache, b);
    zmt_memstat_sub(log->memstat, sizeof(zmt_mblk));
}

// "mblk" held.
zmt_mblk *lookup(zmt_mblk_store &s, u64 key, u32 bucket) {
    for (zmt_mblk *b = s.hash[bucket]; b; b = b->hnext)
        if (b->key == key)
            return b;
    return nullptr;
}

// "mblk" held: unlinks from the bucket and the list.
void unlink(zmt_mblk_store &s, zmt_mblk *b, bool count) {
    if (b->hnext)
        b->hnext->hpprev = b->hpprev;
    *b->hpprev = b->hnext;
    b->lprev->lnext = b->lnext;
    b->lnext->lprev = b->lprev;
    if (count)
        s.count--;
}

// Returns the page and the structure of an unlinked block.
void free_unlinked(zmt_log *log, zmt_mblk *b) {
    if (b->data)
        zmt_fpa_put_page(&log->mblk.fpa, b->data);
    struct_put(log, b);
}

// Frees up to n structures of the preallocated list to the cache and
// uncounts them; returns how many went.
u64 give_back(zmt_log *log, u64 n) {
    zmt_mblk *give = nullptr;
    u64 k = 0;
    zamtrel_spin_lock(&g_mblk.lock);
    while (k < n && g_mblk.free_list) {
        zmt_mblk *b = g_mblk.free_list;
        g_mblk.free_list = b->lnext;
        g_mblk.free_count--;
        b->lnext = give;
        give = b;
        k++;
    }
    zamtrel_spin_unlock(&g_mblk.lock);
    while (give) {
        zmt_mblk *b = give;
        give = b->lnext;
        kzmt_cache_free(&g_mblk.cache, b);
    }
    zmt_memstat_sub(log->memstat, k * sizeof(zmt_mblk));
    return k;
}

}  // namespace

// ---- global supply ------------------------------------------------------------

int zmt_mblk_cache_init(void) {
    zamtrel_init_spin(&g_mblk.lock, "mem-cache-lock");
    g_mblk.free_list = nullptr;
    g_mblk.free_count = 0;
    int rc = __kzmt_create_cache(&g_mblk.cache, "mblk", sizeof(zmt_mblk), 8);
    g_mblk.ready = rc == 0;
    return rc;
}

void zmt_mblk_cache_cleanup(void) {
    while (g_mblk.free_list) {
        zmt_mblk *b = g_mblk.free_list;
        g_mblk.free_list = b->lnext;
        kzmt_cache_free(&g_mblk.cache, b);
    }
    g_mblk.free_count = 0;
    zamtrel_destroy_spin(&g_mblk.lock);
    kzmt_cache_destroy(&g_mblk.cache);
    g_mblk.ready = false;
}

u32 zmt_mblk_prealloc_count(void) { return g_mblk.free_count; }

// ---- per log ------------------------------------------------------------------

int zmt_mblk_log_init(zmt_log *log) {
    zmt_mblk_store &s = store(log);
    kzmt_memset(&s, 0, sizeof(s));
    zmt_fpa_init(&s.fpa, &log->prealloc, log->memstat, log);
    zamtrel_init_spin(&s.lock, "mblk");
    s.list.lnext = s.list.lprev = &s.list;
    u32 sector = log->sector_size ? log->sector_size : 512;
    s.sectors_per_md_page = (ZMT_MBLK_PAGE + sector - 1) / sector;
    s.hash = static_cast<zmt_mblk **>(kzmt_vmalloc(ZMT_MBLK_HASH_BUCKETS * sizeof(zmt_mblk *)));
    if (!s.hash) {
        zamtrel_destroy_spin(&s.lock);
        zmt_fpa_destroy(&s.fpa);
        return -ENOMEM;
    }
    kzmt_memset(s.hash, 0, ZMT_MBLK_HASH_BUCKETS * sizeof(zmt_mblk *));
    s.initialised = 1;
    return 0;
}

void zmt_mblk_log_teardown(zmt_log *log) {
    zmt_mblk_store &s = store(log);
    if (!s.initialised)
        return;
    zmt_mblk_drop_all(log);
    kzmt_vfree(s.hash, ZMT_MBLK_HASH_BUCKETS * sizeof(zmt_mblk *));
    s.hash = nullptr;
    zamtrel_destroy_spin(&s.lock);
    zmt_fpa_destroy(&s.fpa);
    // Give back as many structures as this log put on the preallocated list.
    give_back(log, s.preallocated);
    s.preallocated = 0;
    s.initialised = 0;
}

int zmt_mblk_region_add(zmt_log *log, u32, u64 first, u64 last) {
    if (!log->prealloc || last < first)
        return 0;
    u64 n = last - first + 1;
    zmt_mblk *local = nullptr;
    for (u64 i = 0; i < n; i++) {
        zmt_mblk *b = static_cast<zmt_mblk *>(kzmt_cache_alloc(&g_mblk.cache, log->alloc_flag));
        if (!b) {
            while (local) {
                zmt_mblk *f = local;
                local = f->lnext;
                kzmt_cache_free(&g_mblk.cache, f);
            }
            return -ENOMEM;
        }
        b->lnext = local;
        local = b;
    }
    zamtrel_spin_lock(&g_mblk.lock);
    while (local) {
        zmt_mblk *b = local;
        local = b->lnext;
        b->lnext = g_mblk.free_list;
        g_mblk.free_list = b;
        g_mblk.free_count++;
    }
    zamtrel_spin_unlock(&g_mblk.lock);
    zmt_memstat_add(log->memstat, n * sizeof(zmt_mblk));
    int rc = zmt_fpa_reserve(&log->mblk.fpa, n, log->alloc_flag);
    if (rc) {
        give_back(log, n);
        return rc;
    }
    log->mblk.preallocated += n;
    return 0;
}

int zmt_log_md_layout_init(zmt_md_layout *l, zmt_log *log, u16 first, u16 count) {
    u64 p = log->addr_stride ? log->addr_stride - 1 : 0;
    u32 sector = log->sector_size ? log->sector_size : 512;
    kzmt_memset(l, 0, sizeof(*l));
    l->first_leb = first;
    l->leb_count = count;
    l->vbm_stride = (p + 32767) / 32768 * 32768;
    l->vbm_blocks_per_leb = (u32)((p + 32767) / 32768);
    l->cache_blocks_per_leb = log->cache_format ? (u32)((p + 8191) / 8192) : 0;
    l->leb_record_size = log->cache_format ? 200 : 72;
    l->leb_records_per_block = ZMT_MBLK_PAGE / l->leb_record_size;
    l->vbm_lbas_per_leb =
        (u32)(((u64)l->vbm_blocks_per_leb * ZMT_MBLK_PAGE + sector - 1) / sector) + 2;
    u64 r = l->leb_records_per_block, b = l->vbm_blocks_per_leb, k = l->cache_blocks_per_leb;
    u64 end = (u64)first + count;
    int rc = 0;
    if (count) {
        rc = zmt_mblk_region_add(log, ZMT_MD_REGION_LEB_RECORDS, first / r, (end - 1) / r);
        if (!rc && b)
            rc = zmt_mblk_region_add(log, ZMT_MD_REGION_VBM, first * b, end * b - 1);
        if (!rc && log->cache_format && k)
            rc = zmt_mblk_region_add(log, ZMT_MD_REGION_CACHE_BITS, first * k, end * k - 1);
    }
    if (rc)
        return rc;
    l->log = log;
    return 0;
}

// ---- blocks -------------------------------------------------------------------

int zmt_mblk_get(zmt_mblk **out, zmt_log *log, u32, u64 key, u32 mode) {
    zmt_mblk_store &s = store(log);
    u32 bucket = zmt_mblk_hash(key) & (ZMT_MBLK_HASH_BUCKETS - 1);
    if (out)
        *out = nullptr;
    zamtrel_spin_lock(&s.lock);
    zmt_mblk *b = lookup(s, key, bucket);
    int rc = 0;
    if (b) {
        if (mode == ZMT_MBLK_CREATE) {
            zamtrel_spin_unlock(&s.lock);
            return -EEXIST;
        }
        goto found;
    }
    if (mode == ZMT_MBLK_LOOKUP) {
        zamtrel_spin_unlock(&s.lock);
        return -ENOENT;
    }
    if (log->max_md_blocks && s.count >= log->max_md_blocks) {
        zamtrel_spin_unlock(&s.lock);
        rc = -ENOMEM;
        goto fail;
    }
    zamtrel_spin_unlock(&s.lock);
    {
        zmt_mblk *nb = struct_get(log);
        if (!nb) {
            kzmt_print(KZMT_ERR "%s: unable to allocate metadata block structure\n",
                       zmt_log_device_name(log));
            rc = -ENOMEM;
            goto fail;
        }
        rc = zmt_fpa_get_page(&nb->data, &s.fpa, log->alloc_flag);
        if (rc) {
            kzmt_print(KZMT_ERR "%s: unable to allocate metadata page (%d)\n",
                       zmt_log_device_name(log), rc);
            struct_put(log, nb);
            goto fail;
        }
        zamtrel_spin_lock(&s.lock);
        b = lookup(s, key, bucket);
        if (b) {
            // Another caller created it meanwhile: ours goes back.
            int r = 0;
            if (mode == ZMT_MBLK_CREATE) {
                r = -EEXIST;
            } else if (out) {
                zmt_mblk_hold(b);
                *out = b;
            }
            zamtrel_spin_unlock(&s.lock);
            free_unlinked(log, nb);
            return r;
        }
        nb->key = key;
        nb->hnext = s.hash[bucket];
        if (nb->hnext)
            nb->hnext->hpprev = &nb->hnext;
        nb->hpprev = &s.hash[bucket];
        s.hash[bucket] = nb;
        nb->lnext = &s.list;
        nb->lprev = s.list.lprev;
        s.list.lprev->lnext = nb;
        s.list.lprev = nb;
        s.count++;
        b = nb;
    }
found:
    if (out) {
        zmt_mblk_hold(b);
        *out = b;
    }
    zamtrel_spin_unlock(&s.lock);
    return 0;
fail:
    if (rc == -ENOMEM)
        zmt_log_store_fail(log, ZMT_LOG_FAIL_NO_METADATA_MEMORY);
    return rc;
}

// Frees a block nobody holds; the store's lock is held on entry and dropped.
static int release_locked(zmt_log *log, zmt_mblk_store &s, zmt_mblk *b) {
    if (__atomic_load_n(&b->hold, __ATOMIC_ACQUIRE) != 0) {
        zamtrel_spin_unlock(&s.lock);
        return -EBUSY;
    }
    unlink(s, b, true);
    zamtrel_spin_unlock(&s.lock);
    free_unlinked(log, b);
    return 0;
}

int zmt_mblk_release(zmt_log *log, zmt_mblk *b) {
    zmt_mblk_store &s = store(log);
    zamtrel_spin_lock(&s.lock);
    return release_locked(log, s, b);
}

int zmt_mblk_remove(zmt_log *log, u64 key) {
    zmt_mblk_store &s = store(log);
    u32 bucket = zmt_mblk_hash(key) & (ZMT_MBLK_HASH_BUCKETS - 1);
    zamtrel_spin_lock(&s.lock);
    zmt_mblk *b = lookup(s, key, bucket);
    if (!b) {
        zamtrel_spin_unlock(&s.lock);
        return -ENOENT;
    }
    return release_locked(log, s, b);
}

int zmt_mblk_clear(zmt_log *log, u32 region, u64 key) {
    zmt_mblk *b;
    int rc = zmt_mblk_get(&b, log, region, key, ZMT_MBLK_LOOKUP);
    if (rc)
        return rc;
    kzmt_memset(b->data, 0, ZMT_MBLK_PAGE);
    zmt_mblk_set_dirty(b);
    zmt_mblk_put(log, b);
    return 0;
}

int zmt_mblk_create_next(zmt_log *log, u32 region, zmt_mblk **out, u64 first, u64 end,
                         u64 *cursor) {
    if (*cursor < first || *cursor >= end)
        *cursor = first;
    u64 start = *cursor;
    int rc;
    do {
        u64 key = *cursor;
        *cursor = key + 1 >= end ? first : key + 1;
        rc = zmt_mblk_get(out, log, region, key, ZMT_MBLK_CREATE);
    } while (rc == -EEXIST && *cursor != start);
    return rc;
}

int zmt_mblk_for_each(zmt_log *log, zmt_mblk_visit_fn fn, void *arg) {
    zmt_mblk_store &s = store(log);
    int rc = 0;
    for (zmt_mblk *b = s.list.lnext; b != &s.list;) {
        zmt_mblk *next = b->lnext;
        zmt_mblk_hold(b);
        rc = fn(log, b, arg, rc);
        if (rc != 0)
            break;
        b = next;
    }
    return rc == 1 ? 0 : rc;
}

int zmt_mblk_write(zmt_log *log, zmt_mblk *b, void *, int) {
    int rc = log->ops && log->ops->write_block ? log->ops->write_block(log, b) : -ENOTTY;
    zmt_mblk_put(log, b);
    return rc;
}

void zmt_mblk_drop_all(zmt_log *log) {
    zmt_mblk_store &s = store(log);
    for (;;) {
        zamtrel_spin_lock(&s.lock);
        zmt_mblk *b = s.list.lnext;
        if (b == &s.list) {
            zamtrel_spin_unlock(&s.lock);
            return;
        }
        unlink(s, b, true);
        zamtrel_spin_unlock(&s.lock);
        free_unlinked(log, b);
    }
}

u64 zmt_log_mblk_count(zmt_log *log) { return store(log).count; }

u64 zmt_log_mblk_packets(const zmt_log *log) {
    const zmt_mblk_store &s = log->mblk;
    return __atomic_load_n(&s.count, __ATOMIC_RELAXED) * (u64)(s.sectors_per_md_page ? s.sectors_per_md_page : 1);
}

u64 zmt_log_metadata_size(zmt_log *log) { return zmt_log_mblk_packets(log) + 2ull * log->packets_per_leb; }
