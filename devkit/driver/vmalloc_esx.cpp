// The driver's memory: module-heap wrappers, coherent DMA memory, the page
// pool "zmt" and the private heap over heaps of pages of the pool "zmtVM".
//
// The private heap's allocator is a boundary-tag allocator with segregated
// free bins (exact bins of 16 bytes below 512, four bins per power of two
// above), coalescing of free neighbours and a top chunk per heap. Every call
// is made under "vmem_mtx"; the allocator takes no lock of its own. Chunks
// carry one word of overhead and hand out 16-byte aligned blocks; the core
// grows in 64 KiB steps and is never trimmed.
#include "kzmt_lock.h"
#include "kzmt_log.h"
#include "kzmt_mem.h"
#include "kzmt_module.h"
#include "kzmt_time.h"

#include <vmk/dma.h>
#include <vmk/log.h>
#include <vmk/mem.h>

#include <string.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define HEAP_POISON(p, n) __asan_poison_memory_region((p), (n))
#define HEAP_UNPOISON(p, n) __asan_unpoison_memory_region((p), (n))
#else
#define HEAP_POISON(p, n) ((void)(p), (void)(n))
#define HEAP_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace {

// Host kmalloc flags the wrappers use.
constexpr u32 kKmallocWait = 16;
constexpr u32 kKmallocAtomic = 512;
constexpr u32 kCoherentGfp = 208;

// ---- page pool state (vm_lck) ----
zamtrel_spinlock vm_lck;
bool vm_lck_ready;
vmk_MemPool g_pool;
s64 g_pages_reserved;
s64 g_pages_used;

// ---- private heap state (vmem_mtx) ----
zamtrel_mutex vmem_mtx;
bool vmem_ready;
vmk_MemPool g_vm_pool;
u64 g_vm_pages_reserved;
izmt_heap *g_heaps;
u32 g_heap_count;

// ---------------------------------------------------------------- allocator
constexpr size_t kAlign = 16;
constexpr size_t kOverhead = sizeof(size_t);
constexpr size_t kMinChunk = 32;
constexpr size_t kFence = 16;  // header of the in-use marker at a segment's end
constexpr size_t kGranularity = 0x10000;
constexpr size_t kPinuse = 1;
constexpr size_t kCinuse = 2;
constexpr size_t kFlags = 7;
constexpr int kSmallBins = 32;  // chunk sizes below 512, by 16
constexpr int kBins = 128;
constexpr size_t kMaxRequest = size_t{1} << 40;

struct chunk {
    size_t prev_foot;  // size of the previous chunk when it is free
    size_t head;       // size | kCinuse | kPinuse
    chunk *fd;         // free chunks only
    chunk *bk;
};

struct mstate {
    size_t magic;
    chunk *top;
    size_t topsize;
    u8 *seg_end;  // end of the segment that holds top
    chunk *bins[kBins];
    u64 binmap[2];
    u64 footprint;
    u64 in_use;
    u64 blocks;
};

mstate g_ms;

inline size_t csize(const chunk *c) { return c->head & ~kFlags; }
inline chunk *at(void *p, size_t off) { return reinterpret_cast<chunk *>(static_cast<u8 *>(p) + off); }
inline u8 *mem_of(chunk *c) { return reinterpret_cast<u8 *>(c) + 2 * sizeof(size_t); }
inline chunk *chunk_of(const void *mem) {
    return reinterpret_cast<chunk *>(const_cast<u8 *>(static_cast<const u8 *>(mem)) - 2 * sizeof(size_t));
}
// Makes a chunk's two header words (and the free links) addressable.
inline chunk *hdr(chunk *c) {
    HEAP_UNPOISON(c, sizeof(chunk));
    return c;
}

int bin_index(size_t size) {
    if (size < kSmallBins * 16) return static_cast<int>(size >> 4);
    int b = 63 - __builtin_clzll(size);
    int idx = kSmallBins + (b - 9) * 4 + static_cast<int>((size >> (b - 2)) & 3);
    return idx < kBins ? idx : kBins - 1;
}

void mark_bin(int i) { g_ms.binmap[i >> 6] |= u64{1} << (i & 63); }
void clear_bin(int i) { g_ms.binmap[i >> 6] &= ~(u64{1} << (i & 63)); }

void bin_insert(chunk *c) {
    int i = bin_index(csize(c));
    hdr(c);
    c->bk = nullptr;
    c->fd = g_ms.bins[i];
    if (c->fd) c->fd->bk = c;
    g_ms.bins[i] = c;
    mark_bin(i);
    if (csize(c) > sizeof(chunk)) HEAP_POISON(reinterpret_cast<u8 *>(c) + sizeof(chunk), csize(c) - sizeof(chunk));
}

void bin_unlink(chunk *c) {
    int i = bin_index(csize(c));
    if (c->bk)
        c->bk->fd = c->fd;
    else
        g_ms.bins[i] = c->fd;
    if (c->fd) c->fd->bk = c->bk;
    if (!g_ms.bins[i]) clear_bin(i);
}

// First non-empty bin at or above i, or -1.
int next_bin(int i) {
    for (int w = i >> 6; w < 2; w++) {
        u64 bits = g_ms.binmap[w];
        if (w == (i >> 6)) bits &= ~u64{0} << (i & 63);
        if (bits) return w * 64 + __builtin_ctzll(bits);
    }
    return -1;
}

// A corruption or usage error: stops the host.
void heap_bug(int line, const char *func) {
    printk("BUG: failure at %s:%d/%s()! (%s)\n", __FILE_NAME__, line, func, "inside vmklinux");
    vmk_PanicWithModuleID(kzmt_module_id(), "BUG: %s:%d", __FILE_NAME__, line);
}

void ensure_magic() {
    if (g_ms.magic == 0) g_ms.magic = ((zamtrel_get_lbolt() ^ 0x55555555u) | 8u) & ~size_t{7};
}

// Sets chunk c (size s) in use for a request of req bytes, splitting off a
// free remainder when one is large enough.
u8 *take_chunk(chunk *c, size_t nb, size_t req) {
    size_t s = csize(c);
    size_t pin = c->head & kPinuse;
    if (s - nb >= kMinChunk) {
        chunk *r = hdr(at(c, nb));
        r->head = (s - nb) | kPinuse;
        chunk *n = hdr(at(c, s));
        n->prev_foot = s - nb;
        c->head = nb | pin | kCinuse;
        bin_insert(r);
        s = nb;
    } else {
        c->head = s | pin | kCinuse;
        chunk *n = hdr(at(c, s));
        n->head |= kPinuse;
    }
    g_ms.in_use += s;
    g_ms.blocks++;
    HEAP_UNPOISON(mem_of(c), req);
    if (s - 2 * sizeof(size_t) > req) HEAP_POISON(mem_of(c) + req, s - 2 * sizeof(size_t) - req);
    return mem_of(c);
}

// Places a fresh segment [base, base + len) as the new top.
void new_segment(u8 *base, size_t len) {
    if (g_ms.top) {
        // Retire the old top into the bins; its segment's fence stays.
        chunk *t = g_ms.top;
        g_ms.top = nullptr;
        chunk *n = hdr(at(t, g_ms.topsize));
        n->prev_foot = g_ms.topsize;
        n->head &= ~kPinuse;
        bin_insert(t);
    }
    g_ms.top = hdr(reinterpret_cast<chunk *>(base));
    g_ms.topsize = len - kFence;
    g_ms.top->head = g_ms.topsize | kPinuse;
    g_ms.seg_end = base + len;
    chunk *f = hdr(at(base, len - kFence));
    f->head = kCinuse;
}

bool sys_grow(size_t nb) {
    size_t want = nb + kMinChunk + kFence;
    size_t asize = (want + kGranularity - 1) & ~(kGranularity - 1);
    if (asize > 0x7fffffff) return false;
    void *p = izmt_more_core(static_cast<s32>(asize));
    if (p == reinterpret_cast<void *>(-1)) return false;
    u8 *b = static_cast<u8 *>(p);
    HEAP_POISON(b, asize);
    g_ms.footprint += asize;
    if (g_ms.top && b == g_ms.seg_end) {
        // Contiguous: the old fence becomes part of top.
        g_ms.topsize += asize;
        g_ms.seg_end = b + asize;
        chunk *f = hdr(at(b, asize - kFence));
        f->head = kCinuse;
        hdr(g_ms.top)->head = g_ms.topsize | (g_ms.top->head & kPinuse);
        return true;
    }
    new_segment(b, asize);
    return true;
}

void *heap_malloc(size_t req) {
    ensure_magic();
    if (req >= kMaxRequest) return nullptr;
    size_t nb = (req + kOverhead + kAlign - 1) & ~(kAlign - 1);
    if (nb < kMinChunk) nb = kMinChunk;
    int i = bin_index(nb);
    if (i >= kSmallBins) {
        // Best fit in the target bin.
        chunk *best = nullptr;
        for (chunk *c = g_ms.bins[i]; c; c = c->fd) {
            size_t s = csize(c);
            if (s >= nb && (!best || s < csize(best))) {
                best = c;
                if (s == nb) break;
            }
        }
        if (best) {
            bin_unlink(best);
            return take_chunk(best, nb, req);
        }
        i++;
    } else if (g_ms.bins[i]) {
        chunk *c = g_ms.bins[i];
        bin_unlink(c);
        return take_chunk(c, nb, req);
    } else {
        i++;
    }
    int j = i < kBins ? next_bin(i) : -1;
    if (j >= 0) {
        chunk *c = g_ms.bins[j];
        bin_unlink(c);
        return take_chunk(c, nb, req);
    }
    if (!g_ms.top || g_ms.topsize < nb + kMinChunk) {
        if (!sys_grow(nb)) return nullptr;
    }
    chunk *c = g_ms.top;
    size_t pin = c->head & kPinuse;
    g_ms.top = hdr(at(c, nb));
    g_ms.topsize -= nb;
    g_ms.top->head = g_ms.topsize | kPinuse;
    c->head = nb | pin | kCinuse;
    g_ms.in_use += nb;
    g_ms.blocks++;
    HEAP_UNPOISON(mem_of(c), req);
    return mem_of(c);
}

bool in_some_heap(const void *p) {
    for (izmt_heap *h = g_heaps; h; h = h->next)
        if (static_cast<const u8 *>(p) >= h->base && static_cast<const u8 *>(p) < h->top) return true;
    return false;
}

void heap_free(void *mem) {
    if (!mem) return;
    if ((reinterpret_cast<uintptr_t>(mem) & (kAlign - 1)) != 0 || !in_some_heap(mem)) {
        heap_bug(__LINE__, "dlfree");
        return;
    }
    chunk *c = hdr(chunk_of(mem));
    size_t s = csize(c);
    if (!(c->head & kCinuse) || s < kMinChunk || !in_some_heap(reinterpret_cast<u8 *>(c) + s)) {
        heap_bug(__LINE__, "dlfree");
        return;
    }
    chunk *n = hdr(at(c, s));
    if (n != g_ms.top && !(n->head & kPinuse)) {
        heap_bug(__LINE__, "dlfree");
        return;
    }
    g_ms.in_use -= s;
    g_ms.blocks--;
    HEAP_UNPOISON(mem, s - 2 * sizeof(size_t));
    if (!(c->head & kPinuse)) {
        chunk *p = hdr(reinterpret_cast<chunk *>(reinterpret_cast<u8 *>(c) - c->prev_foot));
        if ((p->head & kCinuse) || csize(p) != c->prev_foot) {
            heap_bug(__LINE__, "dlfree");
            return;
        }
        bin_unlink(p);
        s += csize(p);
        p->head = s | (p->head & kPinuse);
        c = p;
    }
    if (n == g_ms.top) {
        g_ms.top = c;
        g_ms.topsize += s;
        c->head = g_ms.topsize | (c->head & kPinuse);
        HEAP_POISON(mem_of(c), g_ms.topsize - 2 * sizeof(size_t));
        return;
    }
    if (!(n->head & kCinuse)) {
        bin_unlink(n);
        s += csize(n);
    }
    c->head = s | (c->head & kPinuse);
    chunk *nn = hdr(at(c, s));
    nn->prev_foot = s;
    nn->head &= ~kPinuse;
    bin_insert(c);
}

// Pages of one mapped heap back to "zmtVM", then the mapping. vmem_mtx held.
void release_heap(izmt_heap *h) {
    u64 pages = h->size / KZMT_PAGE_SIZE;
    HEAP_UNPOISON(h->base, h->size);
    for (u64 i = 0; i < pages; i++) {
        vmk_MA ma;
        if (vmk_VA2MA(reinterpret_cast<vmk_VA>(h->base + i * KZMT_PAGE_SIZE), &ma) == VMK_OK)
            vmk_MemPoolFree(g_vm_pool, ma >> KZMT_PAGE_SHIFT, 1);
    }
    vmk_Unmap(reinterpret_cast<vmk_VA>(h->base));
    vmklnx_vfree(h);
}

void cleanup_vm_locked() {
    while (g_heaps) {
        izmt_heap *h = g_heaps;
        g_heaps = h->next;
        release_heap(h);
    }
    g_heap_count = 0;
    if (g_vm_pool) {
        vmk_MemPoolDestroy(g_vm_pool);
        g_vm_pool = nullptr;
    }
    g_vm_pages_reserved = 0;
    memset(&g_ms, 0, sizeof g_ms);
}

// A leaf pool of this module reserving and limited to `pages` pages.
VMK_ReturnStatus create_leaf_pool(const char *name, u64 pages, vmk_MemPool *out) {
    vmk_MemPoolProps pp = {};
    pp.name = name;
    pp.module = kzmt_module_id();
    pp.parentMemPool = nullptr;
    pp.memPoolType = VMK_MEM_POOL_LEAF;
    pp.resourceProps = {pages, pages};
    return vmk_MemPoolCreate(&pp, out);
}

}  // namespace

// ---------------------------------------------------------------- module heap
void *kzmt_malloc(size_t size) { return vmklnx_kmalloc(kzmt_module_heap(), size, kKmallocWait); }
void *kzmt_malloc_node(size_t size, int) { return kzmt_malloc(size); }
void *kzmt_malloc_atomic(size_t size) { return vmklnx_kmalloc(kzmt_module_heap(), size, kKmallocAtomic); }
void *kzmt_malloc_atomic_node(size_t size, int) { return kzmt_malloc_atomic(size); }
void kzmt_free(void *ptr, size_t) { vmklnx_kfree(kzmt_module_heap(), ptr); }

void *kzmt_dma_alloc_coherent(struct pci_dev *dev, size_t size, u64 *bus) {
    dma_addr_t h = 0;
    void *p = dma_alloc_coherent(dev, size, &h, kCoherentGfp);
    if (bus) *bus = p ? h : 0;
    return p;
}

void kzmt_dma_free_coherent(struct pci_dev *dev, size_t size, void *cpu, u64 *bus) {
    dma_free_coherent(dev, size, cpu, bus ? *bus : 0);
}

// ---------------------------------------------------------------- page pool
u64 kzmt_alloc_0_page(u32 flags) {
    bool nowait = (flags & KZMT_PAGE_NOWAIT) != 0;
    s64 headroom = nowait ? KZMT_POOL_HEADROOM_NOWAIT : KZMT_POOL_HEADROOM;
    zamtrel_spin_lock(&vm_lck);
    if (g_pages_used + headroom >= g_pages_reserved) {
        u32 want = static_cast<u32>(g_pages_reserved + KZMT_POOL_PAGES_STEP);
        vmk_MemPoolResourceProps props = {want, want};
        if (vmk_MemPoolSetProps(g_pool, &props) == VMK_OK)
            g_pages_reserved = want;
        else
            kzmt_print(KZMT_ERR "Failure to increase mem pool to %u, g_pages_used=%lld\n", want,
                       static_cast<long long>(g_pages_used));
    }
    // Counted before the host call so that vm_lck is not held while the
    // pool waits for a page.
    g_pages_used++;
    zamtrel_spin_unlock(&vm_lck);
    vmk_MPN mpn = 0;
    if (vmk_MemPoolAlloc(g_pool, 1, 1, nowait ? VMK_MEMPOOL_NO_WAIT : VMK_MEMPOOL_WAIT_FOREVER, &mpn) !=
        VMK_OK) {
        zamtrel_spin_lock(&vm_lck);
        g_pages_used--;
        kzmt_print(KZMT_ERR "out of pages! g_pages_reserved=%lld g_pages_used=%lld\n",
                   static_cast<long long>(g_pages_reserved), static_cast<long long>(g_pages_used));
        zamtrel_spin_unlock(&vm_lck);
        return 0;
    }
    if (mpn != 0 && mpn != ~u64{0}) {
        void *va = kzmt_page_address(mpn);
        if (va) memset(va, 0, KZMT_PAGE_SIZE);
    }
    return mpn;
}

void kzmt_free_page(u64 pfn) {
    if (vmk_MemPoolFree(g_pool, pfn, 1) != VMK_OK) return;  // not ours: the count stays right
    zamtrel_spin_lock(&vm_lck);
    g_pages_used--;
    zamtrel_spin_unlock(&vm_lck);
}

void *kzmt_page_address(u64 pfn) {
    vmk_VA va;
    if (vmk_MA2VA(pfn << KZMT_PAGE_SHIFT, &va) != VMK_OK) return nullptr;
    return reinterpret_cast<void *>(va);
}

u64 kzmt_page_from_virt(const void *va) {
    vmk_MA ma;
    if (vmk_VA2MA(reinterpret_cast<vmk_VA>(va), &ma) != VMK_OK) return 0;
    return ma >> KZMT_PAGE_SHIFT;
}

// ---------------------------------------------------------------- private heap
izmt_heap *izmt_new_heap(void) {
    vmk_MemPoolResourceProps props;
    if (g_vm_pool) {
        g_vm_pages_reserved += KZMT_VM_HEAP_PAGES;
        props = {g_vm_pages_reserved, g_vm_pages_reserved};
        VMK_ReturnStatus st = vmk_MemPoolSetProps(g_vm_pool, &props);
        if (st != VMK_OK) {
            g_vm_pages_reserved -= KZMT_VM_HEAP_PAGES;
            kzmt_print(KZMT_ERR "Error %d in mod mem pool size.\n", st);
            kzmt_print(KZMT_ERR "Error %d in expand pool.\n", -1);
            return nullptr;
        }
    } else {
        VMK_ReturnStatus st = create_leaf_pool("zmtVM", KZMT_VM_HEAP_PAGES, &g_vm_pool);
        if (st != VMK_OK) {
            g_vm_pool = nullptr;
            kzmt_print(KZMT_ERR "Error %d in create VM pool\n", st);
            kzmt_print(KZMT_ERR "Error %d in expand pool.\n", -1);
            return nullptr;
        }
        g_vm_pages_reserved = KZMT_VM_HEAP_PAGES;
    }
    auto *h = static_cast<izmt_heap *>(vmklnx_vmalloc(sizeof(izmt_heap)));
    auto *mpns = static_cast<vmk_MPN *>(vmklnx_vmalloc(sizeof(vmk_MPN) * KZMT_VM_HEAP_PAGES));
    if (!h || !mpns) {
        vmklnx_vfree(h);
        vmklnx_vfree(mpns);
        return nullptr;
    }
    u32 n = 0;
    while (n < KZMT_VM_HEAP_PAGES &&
           vmk_MemPoolAlloc(g_vm_pool, 1, 1, VMK_MEMPOOL_NO_WAIT, &mpns[n]) == VMK_OK)
        n++;
    if (n == 0) {
        kzmt_print(KZMT_ERR "Could not allocate pages for new vm heap.\n");
        vmklnx_vfree(h);
        vmklnx_vfree(mpns);
        return nullptr;
    }
    vmk_VA va;
    VMK_ReturnStatus st = vmk_Map(kzmt_module_id(), mpns, n, &va);
    if (st != VMK_OK) {
        kzmt_print(KZMT_ERR "Error %d from vmk_Map()\n", st);
        while (n > 0) vmk_MemPoolFree(g_vm_pool, mpns[--n], 1);
        vmklnx_vfree(h);
        vmklnx_vfree(mpns);
        return nullptr;
    }
    vmklnx_vfree(mpns);
    h->next = nullptr;
    h->base = reinterpret_cast<u8 *>(va);
    h->top = h->base;
    h->size = u64{n} * KZMT_PAGE_SIZE;
    g_heap_count++;
    kzmt_print(KZMT_INFO "Successfully created new heap of %u MB.\n",
               static_cast<u32>(h->size / 1048576));
    return h;
}

void *izmt_more_core(s32 increment) {
    void *fail = reinterpret_cast<void *>(-1);
    izmt_heap *h = g_heaps;
    if (!h) return fail;
    if (increment == 0) return h->top;
    if (increment < 0) {
        kzmt_print(KZMT_ERR "Cannot handle trim to morecore.\n");
        return fail;
    }
    if (h->top + increment > h->base + h->size) {
        // A request no heap can hold fails without making a heap for nothing.
        if (static_cast<u64>(increment) > u64{KZMT_VM_HEAP_PAGES} * KZMT_PAGE_SIZE) return fail;
        izmt_heap *nh = izmt_new_heap();
        if (!nh) return fail;
        nh->next = g_heaps;
        g_heaps = nh;
        h = nh;
        if (h->top + increment > h->base + h->size) return fail;
    }
    u8 *old = h->top;
    h->top += increment;
    return old;
}

void *kzmt_vmalloc(size_t size) {
    zamtrel_mutex_lock(&vmem_mtx);
    void *p = heap_malloc(size);
    zamtrel_mutex_unlock(&vmem_mtx);
    return p;
}

void kzmt_vfree(void *ptr, size_t) {
    if (!ptr) return;
    zamtrel_mutex_lock(&vmem_mtx);
    heap_free(ptr);
    zamtrel_mutex_unlock(&vmem_mtx);
}

size_t kzmt_vmalloc_usable_size(const void *ptr) {
    if (!ptr) return 0;
    zamtrel_mutex_lock(&vmem_mtx);
    chunk *c = hdr(chunk_of(ptr));
    size_t s = (c->head & kCinuse) ? csize(c) - kOverhead : 0;
    zamtrel_mutex_unlock(&vmem_mtx);
    return s;
}

int izmt_init_memory(void) {
    if (!g_vm_pool) {
        zamtrel_mutex_init(&vmem_mtx, "vmem_mtx");
        vmem_ready = true;
        zamtrel_mutex_lock(&vmem_mtx);
        memset(&g_ms, 0, sizeof g_ms);
        izmt_heap *h = izmt_new_heap();
        if (h) g_heaps = h;
        else cleanup_vm_locked();
        zamtrel_mutex_unlock(&vmem_mtx);
        if (!h) {
            kzmt_print(KZMT_ERR "Unable to create VM pool.\n");
            zamtrel_mutex_destroy(&vmem_mtx);
            vmem_ready = false;
            kzmt_print(KZMT_ERR "Failure %d from init_vmalloc().\n", -1);
            return -1;
        }
    }
    zamtrel_init_spin(&vm_lck, "vm_lck");
    VMK_ReturnStatus st = create_leaf_pool("zmt", KZMT_POOL_PAGES_STEP, &g_pool);
    if (st != VMK_OK) {
        g_pool = nullptr;
        zamtrel_destroy_spin(&vm_lck);
        return st;
    }
    vm_lck_ready = true;
    g_pages_reserved = KZMT_POOL_PAGES_STEP;
    g_pages_used = 0;
    return 0;
}

void izmt_cleanup_memory(void) {
    if (vm_lck_ready) {
        zamtrel_spin_lock(&vm_lck);
        if (g_pages_reserved > 0) {
            vmk_MemPoolDestroy(g_pool);
            g_pool = nullptr;
            g_pages_reserved = 0;
            g_pages_used = 0;
        }
        zamtrel_spin_unlock(&vm_lck);
        zamtrel_destroy_spin(&vm_lck);
        vm_lck_ready = false;
    }
    if (vmem_ready) {
        zamtrel_mutex_lock(&vmem_mtx);
        cleanup_vm_locked();
        zamtrel_mutex_unlock(&vmem_mtx);
        zamtrel_mutex_destroy(&vmem_mtx);
        vmem_ready = false;
    }
}

void kzmt_mem_get_stats(struct kzmt_mem_stats *out) {
    if (!out) return;
    memset(out, 0, sizeof *out);
    if (vm_lck_ready) {
        zamtrel_spin_lock(&vm_lck);
        out->pages_reserved = g_pages_reserved;
        out->pages_used = g_pages_used;
        zamtrel_spin_unlock(&vm_lck);
    }
    if (vmem_ready) {
        zamtrel_mutex_lock(&vmem_mtx);
        out->vm_pages_reserved = g_vm_pages_reserved;
        out->heaps = g_heap_count;
        out->heap_footprint = g_ms.footprint;
        out->heap_in_use = g_ms.in_use;
        out->heap_blocks = g_ms.blocks;
        zamtrel_mutex_unlock(&vmem_mtx);
    }
}
