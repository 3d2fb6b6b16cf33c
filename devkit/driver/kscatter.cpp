// Scatter lists with bounce pages, and their DMA mapping.
#include "kscatter.h"

#include "kzmt_log.h"
#include "kzmt_main.h"
#include "kzmt_mem.h"

#include <vmk/dma.h>

#include <errno.h>
#include <string.h>

namespace {

// Passed assertions of this unit (the good count of a failed one).
u32 g_asserts_good;

// An injected fill failure: the range and the fills still to fail.
struct fill_fault {
    uintptr_t lo, hi;
    // Matching fills shorter than this are left alone and use up neither skip nor count.
    u32 min_len;
    u32 skip;       // matching fills that succeed first
    // This is also the switch: while it is 0 the other fields are not looked at.
    u32 count;
};
// One injection is shared by all lists. It starts zeroed, which means switched off.
fill_fault g_fill_fault;

// Whether this fill of [p, p + len) fails (one less to fail then).
bool fill_fails(const u8 *p, u32 len) {
    // The acquire load pairs with the release store that ends kzmt_sgl_inject_fill_failures, so a
    // nonzero count comes with the range, min_len and skip stored before it.
    u32 n = __atomic_load_n(&g_fill_fault.count, __ATOMIC_ACQUIRE);
    if (!n)
        return false;
    const uintptr_t a = reinterpret_cast<uintptr_t>(p);
    if (len < __atomic_load_n(&g_fill_fault.min_len, __ATOMIC_RELAXED))
        return false;
    // Both ranges are half-open, so a fill that merely touches lo or hi does not match.
    if (a >= __atomic_load_n(&g_fill_fault.hi, __ATOMIC_RELAXED) ||
        a + len <= __atomic_load_n(&g_fill_fault.lo, __ATOMIC_RELAXED))
        return false;
    u32 k = __atomic_load_n(&g_fill_fault.skip, __ATOMIC_ACQUIRE);
    // Each matching fill takes one from skip. A failed exchange reloads k, so k is nonzero after
    // the loop only if this fill took a unit, and it then succeeds. With skip 2 and count 1,
    // matching fills one and two pass, the third fails and the fourth passes again.
    while (k && !__atomic_compare_exchange_n(&g_fill_fault.skip, &k, k - 1, false, __ATOMIC_ACQ_REL,
                                             __ATOMIC_ACQUIRE)) {
    }
    if (k)
        return false;
    // The same scheme for count: if another thread takes the last unit first, n reloads as 0 and
    // this fill succeeds.
    while (n && !__atomic_compare_exchange_n(&g_fill_fault.count, &n, n - 1, false, __ATOMIC_ACQ_REL,
                                             __ATOMIC_ACQUIRE)) {
    }
    return n != 0;
}

// Directions are named from the card's side: a KZMT_DMA_READ has the card write host memory, which
// the host calls DMA_FROM_DEVICE. Any other value maps as DMA_TO_DEVICE.
inline int host_dir(u32 direction) { return direction == KZMT_DMA_READ ? DMA_FROM_DEVICE : DMA_TO_DEVICE; }

inline bool bus_valid(u64 a) { return a != 0 && a != VMK_DMA_ERROR_CODE; }

// Address of the caller's own bytes for a bounced entry, the other end of both bounce copies. Null
// when the frame has no kernel address.
u8 *caller_va(const kzmt_sgl_entry *e) {
    u8 *p = static_cast<u8 *>(kzmt_page_address(e->caller_page));
    return p ? p + e->caller_offset : nullptr;
}

// Unmaps the mapped entries; copy_back is false when a failed mapping is
// being undone (a read that never ran must not overwrite the caller).
void unmap_entries(kzmt_sgl *sgl, bool copy_back) {
    int hd = host_dir(sgl->direction);
    // Only the first num_mapped entries are touched. While a failed mapping is being undone, that
    // is exactly the entries that were completed.
    for (u32 i = 0; i < sgl->num_mapped; i++) {
        kzmt_sgl_entry *e = &sgl->entry[i];
        if (!bus_valid(e->dma_addr)) continue;
        if ((e->flags & KZMT_SGL_BOUNCED) && e->page) {
            // Only a read leaves new data in the bounce page. It has to be copied out before the
            // page is freed below.
            if (copy_back && sgl->direction == KZMT_DMA_READ) {
                u8 *dst = caller_va(e);
                const u8 *src = static_cast<const u8 *>(kzmt_page_address(e->page));
                if (dst && src) memcpy(dst, src + e->offset, e->length);
            }
            if (e->flags & KZMT_SGL_PREMAPPED) {
                dma_unmap_single(sgl->pdev, e->dma_addr, e->length, hd);
                // The caller's mapping is the list's to unmap once; a list
                // mapped again runs on its bounce page alone.
                e->dma_addr = e->caller_dma_addr;
                e->caller_dma_addr = 0;
            }
            kzmt_free_page(e->page);
            e->page = 0;  // taken again when the list is mapped again
        }
        if (bus_valid(e->dma_addr)) dma_unmap_single(sgl->pdev, e->dma_addr, e->length, hd);
        // Clearing the address keeps a second unmap from releasing it again. It also means a plain
        // piece given by bus address cannot be mapped a second time.
        e->dma_addr = 0;
    }
    sgl->num_mapped = 0;
    // 0 is also the value of KZMT_DMA_WRITE, so direction means something only while num_mapped is
    // nonzero.
    sgl->direction = 0;
}

// Bounce pages held by entries that are not mapped (filled, never mapped).
void release_bounce_pages(kzmt_sgl *sgl) {
    // Walks num_entries, not num_mapped, so it also finds a page that a failed mapping took for
    // the entry it stopped at. Entries already unmapped have page 0 and are passed over.
    for (u32 i = 0; i < sgl->num_entries; i++) {
        kzmt_sgl_entry *e = &sgl->entry[i];
        if ((e->flags & KZMT_SGL_BOUNCED) && e->page) {
            kzmt_free_page(e->page);
            e->page = 0;
        }
    }
}

// The next free entry, filled as a piece given by bus address (not counted yet).
kzmt_sgl_entry *fill_premapped(kzmt_sgl *sgl, const kzmt_dma_seg &seg) {
    // The caller must have checked that there is room. The memset matters because kzmt_sgl_reset
    // only resets the counters and leaves old flags and pages in the entries.
    kzmt_sgl_entry *e = &sgl->entry[sgl->num_entries];
    memset(e, 0, sizeof *e);
    e->length = seg.len;
    e->dma_addr = seg.addr;
    e->flags = KZMT_SGL_PREMAPPED;
    return e;
}

// Counts the entry just filled.
inline void count_entry(kzmt_sgl *sgl, u32 len) {
    // Counting is a separate last step: until then no walk sees the entry, so a fill that fails
    // halfway can simply return and the slot is reused.
    sgl->num_entries++;
    sgl->size += len;
}

}  // namespace

int kzmt_sgl_alloc_nvec(struct pci_dev *pdev, int, kzmt_sgl **out, u32 n) {
    // Header and entries share one allocation. Widening n to size_t first keeps the multiplication
    // from being done in 32 bits.
    size_t bytes = sizeof(kzmt_sgl) + size_t{n} * sizeof(kzmt_sgl_entry);
    auto *sgl = static_cast<kzmt_sgl *>(kzmt_vmalloc(bytes));
    if (!sgl) return -ENOMEM;
    memset(sgl, 0, bytes);
    sgl->max_entries = n;
    sgl->pdev = pdev;
    *out = sgl;
    return 0;
}

void kzmt_sgl_destroy(kzmt_sgl *sgl) {
    if (!sgl) return;
    // Unmapping comes first because it needs the bounce pages for the copy back. It frees those it
    // handled, and the next call frees the rest.
    if (sgl->num_mapped) kzmt_sgl_dma_unmap(sgl);
    release_bounce_pages(sgl);
    kzmt_vfree(sgl, 0);
}

void kzmt_sgl_reset(kzmt_sgl *sgl) {
    if (sgl->num_mapped) kzmt_sgl_dma_unmap(sgl);
    release_bounce_pages(sgl);
    sgl->num_entries = 0;
    sgl->num_mapped = 0;
    sgl->size = 0;
}

u32 kzmt_sgl_size(const kzmt_sgl *sgl) { return sgl->size; }
u32 kzmt_sgl_num_mapped(const kzmt_sgl *sgl) { return sgl->num_mapped; }

// Splits the buffer at page boundaries. With 4096-byte pages, 5000 bytes starting at page offset
// 3840 become entries of 256, 4096 and 648 bytes.
int kzmt_sgl_map_bytes(kzmt_sgl *sgl, const void *va, u32 len) {
    if (len == 0) return 0;
    const u8 *p = static_cast<const u8 *>(va);
    // Asked once per call, so a fill uses up at most one injected failure however many pages it
    // spans. A zero length has already returned and uses none.
    const bool fail = fill_fails(p, len);
    for (bool first = true; len > 0; first = false) {
        // Room is checked per piece, so a full list is noticed only after earlier pieces were
        // added. The injected failure takes effect from the second piece on, which leaves the same
        // partly filled state.
        if (sgl->num_entries >= sgl->max_entries || (fail && !first)) return -ENOMEM;
        u32 off = static_cast<u32>(reinterpret_cast<uintptr_t>(p) & (KZMT_PAGE_SIZE - 1));
        u32 piece = KZMT_PAGE_SIZE - off < len ? KZMT_PAGE_SIZE - off : len;
        u64 page = kzmt_page_from_virt(p);
        if (page == 0) {
            __kassert_fail("page != NULL", __FILE_NAME__, 149, "kzmt_sgl_map_bytes",
                           static_cast<int>(__atomic_load_n(&g_asserts_good, __ATOMIC_RELAXED)), 0);
        } else {
            __atomic_add_fetch(&g_asserts_good, 1, __ATOMIC_RELAXED);
        }
        kzmt_sgl_entry *e = &sgl->entry[sgl->num_entries];
        memset(e, 0, sizeof *e);
        e->page = page;
        e->offset = off;
        e->length = piece;
        count_entry(sgl, piece);
        p += piece;
        len -= piece;
    }
    return 0;
}

int kzmt_sgl_map_page(kzmt_sgl *sgl, u64 pfn, u32 offset, u32 len) {
    // The order of the tests matters: once offset is known to be at most a page, the subtraction
    // cannot wrap. With 4096-byte pages, offset 4000 allows a len of 96 but not 97.
    if (sgl->num_entries >= sgl->max_entries || offset > KZMT_PAGE_SIZE || len > KZMT_PAGE_SIZE - offset)
        return -EINVAL;
    kzmt_sgl_entry *e = &sgl->entry[sgl->num_entries];
    memset(e, 0, sizeof *e);
    e->caller_offset = offset;
    // Offset 24 is used in place, while offset 20 leaves 4 and goes through a bounce page.
    // caller_page and caller_offset then record where the data really lives, and the data sits at
    // the start of the bounce page.
    if (offset & 7) {
        u64 bounce = kzmt_alloc_0_page(KZMT_PAGE_NORMAL);
        // The entry is not counted yet, so the list is unchanged for the caller.
        if (!bounce) return -ENOMEM;
        e->caller_page = pfn;
        e->page = bounce;
        e->flags |= KZMT_SGL_BOUNCED;
        e->offset = 0;
    } else {
        e->page = pfn;
        e->offset = offset;
    }
    e->length = len;
    count_entry(sgl, len);
    return 0;
}

int kzmt_sgl_map_scatter(kzmt_sgl *sgl, const kzmt_dma_seg *segs, u32 n, void *) {
    // Checked for all pieces up front, so either all are added or none. num_entries never exceeds
    // max_entries, so the subtraction cannot wrap. Alignment is not looked at, and addresses are
    // checked only by kzmt_sgl_dma_map.
    if (n > sgl->max_entries - sgl->num_entries) return -EINVAL;
    for (u32 i = 0; i < n; i++) {
        fill_premapped(sgl, segs[i]);
        count_entry(sgl, segs[i].len);
    }
    return 0;
}

// The first loop and the room check reject a bad request before the list is touched. A later
// -ENOMEM is different: segments already counted stay in the list, and only the current one is
// left out.
int kzmt_sgl_map_bio(kzmt_sgl *sgl, const kzmt_dma_seg *segs, u32 n) {
    for (u32 i = 0; i < n; i++) {
        if (segs[i].len & 7) {
            kzmt_print(KZMT_ERR "%s: Unaligned DMA size: 0x%x, rejecting I/O\n", "kzmt_sgl_map_bio",
                       segs[i].len);
            return -EINVAL;
        }
        // A bounce page holds one page: a longer unaligned piece cannot be fixed.
        if ((segs[i].addr & 7) && segs[i].len > KZMT_PAGE_SIZE) return -EINVAL;
    }
    if (n > sgl->max_entries - sgl->num_entries) return -EINVAL;
    for (u32 i = 0; i < n; i++) {
        kzmt_sgl_entry *e = fill_premapped(sgl, segs[i]);
        if (segs[i].addr & 7) {
            vmk_VA va;
            if (vmk_MA2VA(segs[i].addr, &va) != VMK_OK) return -ENOMEM;
            // Mapping will overwrite dma_addr with the bounce page's bus address, so the caller's
            // address is kept here for unmap_entries to release. With 4096-byte pages, address
            // 0x12345014 gives caller_page 0x12345 and caller_offset 0x14.
            e->caller_dma_addr = segs[i].addr;
            e->caller_page = segs[i].addr >> KZMT_PAGE_SHIFT;
            e->caller_offset = static_cast<u32>(segs[i].addr & (KZMT_PAGE_SIZE - 1));
            u64 bounce = kzmt_alloc_0_page(KZMT_PAGE_NORMAL);
            if (!bounce) return -ENOMEM;
            e->page = bounce;
            e->flags |= KZMT_SGL_BOUNCED;
            kzmt_print(KZMT_ERR "Fixed unaligned DMA: dma_addr=%p vaddr=%p page=%p length=%x\n",
                       reinterpret_cast<void *>(segs[i].addr), reinterpret_cast<void *>(va),
                       kzmt_page_address(bounce), segs[i].len);
        }
        count_entry(sgl, segs[i].len);
    }
    return 0;
}

int kzmt_sgl_dma_map(kzmt_sgl *sgl, kzmt_dma_map *map, u32 direction) {
    sgl->direction = direction;
    // Restarts the count without unmapping anything, so the list must not be mapped on entry. The
    // count then grows entry by entry and tells unmap_entries how much to undo.
    sgl->num_mapped = 0;
    int hd = host_dir(direction);
    for (u32 i = 0; i < sgl->num_entries; i++) {
        kzmt_sgl_entry *e = &sgl->entry[i];
        if ((e->flags & KZMT_SGL_BOUNCED) && !e->page) {
            // Mapped again after an unmap gave the bounce page back.
            e->page = kzmt_alloc_0_page(KZMT_PAGE_NOWAIT);
            if (!e->page) {
                unmap_entries(sgl, false);
                return -EINVAL;
            }
        }
        // The copy comes before the page is mapped, so the card finds the caller's data there. A
        // read needs no copy until it is unmapped.
        if ((e->flags & KZMT_SGL_BOUNCED) && direction == KZMT_DMA_WRITE) {
            const u8 *src = caller_va(e);
            u8 *dst = static_cast<u8 *>(kzmt_page_address(e->page));
            if (src && dst) memcpy(dst, src, e->length);
        }
        // An exact comparison, not a bit test: a piece that is both premapped and bounced must
        // have its bounce page mapped here. Only a plain premapped piece keeps the address it came
        // with, and that address is 0 once the piece has been unmapped.
        if (e->flags != KZMT_SGL_PREMAPPED) {
            dma_addr_t bus = dma_map_page(sgl->pdev, e->page, e->offset, e->length, hd);
            if (!bus_valid(bus)) {
                unmap_entries(sgl, false);
                return -EINVAL;
            }
            e->dma_addr = bus;
        } else if (!bus_valid(e->dma_addr)) {
            unmap_entries(sgl, false);
            return -EINVAL;
        }
        sgl->num_mapped++;
    }
    if (map) {
        map->offset = 0;
        map->length = sgl->size;
        map->count = sgl->num_mapped;
        map->skip = 0;
        map->trim = 0;
        // These point into the list's own entries, so the range is usable only while the list
        // exists and stays mapped. An empty list gives null for both.
        map->first = sgl->num_mapped ? &sgl->entry[0] : nullptr;
        map->last = sgl->num_mapped ? &sgl->entry[sgl->num_mapped - 1] : nullptr;
    }
    return static_cast<int>(sgl->num_mapped);
}

// Call it only once the transfer is over, since a read's bounce pages are copied to the caller
// here. On a list that is not mapped it does nothing.
int kzmt_sgl_dma_unmap(kzmt_sgl *sgl) {
    unmap_entries(sgl, true);
    return 0;
}

// With three entries of 4096 bytes, offset 5000 and len 6000 start in the second entry with skip
// 904, which offers 3192 bytes. Adding the third makes 7288, so trim is 1288 and count is 2.
int kzmt_sgl_dma_slice(kzmt_sgl *sgl, kzmt_dma_map *map, u32 offset, u32 len) {
    map->offset = offset;
    if (!sgl->num_mapped) return -EINVAL;
    u32 i = 0;
    u32 off = offset;
    // An offset exactly at the end of an entry moves on to the next one with skip 0.
    while (i < sgl->num_mapped && off >= sgl->entry[i].length) {
        off -= sgl->entry[i].length;
        i++;
    }
    if (i == sgl->num_mapped) return -EINVAL;
    map->first = map->last = &sgl->entry[i];
    map->count = 1;
    map->skip = off;
    map->length = sgl->entry[i].length - off;
    // Until the loop ends, map->length holds the bytes gathered so far, not the requested length.
    // If the list runs out, *map is left half filled and must not be used.
    while (map->length < len) {
        if (++i == sgl->num_mapped) {
            map->trim = 0;
            return -EINVAL;
        }
        map->count++;
        map->last = &sgl->entry[i];
        map->length += sgl->entry[i].length;
    }
    map->trim = map->length - len;
    map->length = len;
    return 0;
}

kzmt_dma_map *kzmt_dma_map_alloc(int may_sleep, int) {
    auto *m = static_cast<kzmt_dma_map *>(may_sleep ? kzmt_malloc(sizeof(kzmt_dma_map))
                                                    : kzmt_malloc_atomic(sizeof(kzmt_dma_map)));
    if (m) memset(m, 0, sizeof *m);
    return m;
}

void kzmt_dma_map_free(kzmt_dma_map *map) {
    if (map) kzmt_free(map, sizeof *map);
}

kzmt_sgl_entry *kzmt_dma_map_first(const kzmt_dma_map *map, kzmt_dma_seg *seg) {
    if (!map || !map->first || map->count == 0) return nullptr;
    kzmt_sgl_entry *e = map->first;
    if (seg) {
        seg->addr = e->dma_addr + map->skip;
        // When the range lies in a single entry, both skip and trim apply to it. For 1024 bytes at
        // offset 512 of a 4096-byte entry, trim is 2560 and 4096 - 512 - 2560 gives 1024.
        seg->len = e->length - map->skip - (e == map->last ? map->trim : 0);
    }
    return e;
}

kzmt_sgl_entry *kzmt_dma_map_next(const kzmt_dma_map *map, const kzmt_sgl_entry *ent,
                                  kzmt_dma_seg *seg) {
    // Entries of a range are neighbours in the list's array, so stepping is plain pointer
    // arithmetic and last is the end test. Skip never applies here, as it belongs to the first
    // entry.
    if (!map || !ent || ent < map->first || ent >= map->last) return nullptr;
    kzmt_sgl_entry *e = const_cast<kzmt_sgl_entry *>(ent) + 1;
    if (seg) {
        seg->addr = e->dma_addr;
        seg->len = e->length - (e == map->last ? map->trim : 0);
    }
    return e;
}

u32 kzmt_dma_map_nvecs(const kzmt_dma_map *map) { return map->count; }

kzmt_sgl_entry *kzmt_sgl_phys_first(kzmt_sgl *sgl, kzmt_dma_seg *seg) {
    if (!sgl || !sgl->num_mapped) return nullptr;
    kzmt_sgl_entry *e = &sgl->entry[0];
    if (seg) {
        seg->addr = e->dma_addr;
        seg->len = e->length;
    }
    return e;
}

kzmt_sgl_entry *kzmt_sgl_phys_next(kzmt_sgl *sgl, const kzmt_sgl_entry *ent, kzmt_dma_seg *seg) {
    if (!sgl || !ent || ent < sgl->entry) return nullptr;
    u32 idx = static_cast<u32>(ent - sgl->entry);
    // Stops at num_mapped, not num_entries, so no entry without a bus address is handed out.
    if (idx + 1 >= sgl->num_mapped) return nullptr;
    kzmt_sgl_entry *e = &sgl->entry[idx + 1];
    if (seg) {
        seg->addr = e->dma_addr;
        seg->len = e->length;
    }
    return e;
}

void kzmt_sgl_dump(const kzmt_sgl *sgl, const kzmt_dma_map *map, const char *prefix, int dump_data) {
    kzmt_print(KZMT_INFO "%s sglist %p num %u max %u size %u\n", prefix, static_cast<const void *>(sgl),
               sgl->num_entries, sgl->max_entries, sgl->size);
    if (map)
        kzmt_print(KZMT_INFO "%s map %p offset %u size %u count %u\n", prefix,
                   static_cast<const void *>(map), map->offset, map->length, map->count);
    for (u32 i = 0; i < sgl->num_entries; i++) {
        const kzmt_sgl_entry *e = &sgl->entry[i];
        // A plain piece given by bus address has no page, so neither its address nor its data is
        // printed. For a bounced entry the bounce page is shown, not the caller's memory.
        u8 *va = e->page ? static_cast<u8 *>(kzmt_page_address(e->page)) : nullptr;
        kzmt_print(KZMT_INFO "%s        mvec %d: vaddr: %p offset: %u size: %d paddr: %p\n", prefix,
                   static_cast<int>(i), va ? static_cast<void *>(va + e->offset) : nullptr, e->offset,
                   static_cast<int>(e->length), reinterpret_cast<void *>(e->dma_addr));
        if (map && e == map->first) kzmt_print(KZMT_INFO "%s        map first skip %u\n", prefix, map->skip);
        if (map && e == map->last) kzmt_print(KZMT_INFO "%s        map last trunc %u\n", prefix, map->trim);
        if (dump_data && va) {
            const u8 *d = va + e->offset;
            for (u32 j = 0; j < e->length; j += 16) {
                // A row takes 6 characters for the newline, four-digit offset and colon, plus 16
                // times 3 for the bytes, 54 in all, so longer offsets still fit.
                char line[96];
                int n = kzmt_snprintf(line, sizeof line, "\n%04d:", static_cast<int>(j));
                for (u32 k = j; k < j + 16 && k < e->length; k++)
                    n += kzmt_snprintf(line + n, sizeof line - n, " %02x", d[k]);
                kzmt_print("%s", line);
            }
            kzmt_print("\n");
        }
    }
}

void kzmt_sgl_inject_fill_failures(const void *lo, u32 bytes, u32 count, u32 min_len, u32 skip) {
    // Switches the injection off before the other fields change. The store that arms it comes
    // last, with release order, so a fill that sees the new count sees the new fields too.
    __atomic_store_n(&g_fill_fault.count, 0u, __ATOMIC_RELEASE);
    __atomic_store_n(&g_fill_fault.min_len, min_len, __ATOMIC_RELAXED);
    __atomic_store_n(&g_fill_fault.skip, skip, __ATOMIC_RELAXED);
    __atomic_store_n(&g_fill_fault.lo, reinterpret_cast<uintptr_t>(lo), __ATOMIC_RELAXED);
    __atomic_store_n(&g_fill_fault.hi, reinterpret_cast<uintptr_t>(lo) + bytes, __ATOMIC_RELAXED);
    __atomic_store_n(&g_fill_fault.count, count, __ATOMIC_RELEASE);
}
