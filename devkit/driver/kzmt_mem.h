// The driver's three sources of memory.
//  1. The host module heap (small and medium objects): kzmt_malloc and its
//     variants. kzmt_malloc may sleep; kzmt_malloc_atomic never sleeps and is
//     the form for interrupt context and for callers holding a spin lock.
//  2. The page pool "zmt": single zeroed 4 KiB pages for buffers the card
//     reads and writes, named by page frame number. Thread context only
//     (never from an interrupt handler); KZMT_PAGE_NOWAIT never sleeps.
//  3. The private heap: large buffers, tables and bitmaps that need not be
//     physically contiguous (kzmt_vmalloc). Thread context only; it sleeps on
//     the mutex "vmem_mtx". Blocks are 16-byte aligned; a request larger than
//     one heap (about 252 MiB) fails.
// izmt_init_memory() creates the page pool and the private heap at module
// start; izmt_cleanup_memory() returns everything to the host at exit.
#ifndef KZMT_MEM_H
#define KZMT_MEM_H

#include <stddef.h>
#include <zamtrel/zmt_types.h>

struct pci_dev;

#define KZMT_PAGE_SIZE 4096u
#define KZMT_PAGE_SHIFT 12

// Flags of kzmt_alloc_0_page; only KZMT_PAGE_NOWAIT changes the behaviour.
#define KZMT_PAGE_NORMAL 1u
#define KZMT_PAGE_FLAG_2 2u
#define KZMT_PAGE_NOWAIT 4u

// Page pool sizing: the first reservation and each growth step, and the
// headroom kept free below the reservation.
#define KZMT_POOL_PAGES_STEP 105000u
#define KZMT_POOL_HEADROOM 512u
#define KZMT_POOL_HEADROOM_NOWAIT 256u
// Pages of one private heap (one host mapping).
#define KZMT_VM_HEAP_PAGES 64512u

// ---- module heap --------------------------------------------------------------
// Null when the host cannot allocate; nothing is logged. The node is ignored.
void *kzmt_malloc(size_t size);
void *kzmt_malloc_node(size_t size, int node);
void *kzmt_malloc_atomic(size_t size);
void *kzmt_malloc_atomic_node(size_t size, int node);
// Frees a block of either form; the size is not used. Null is ignored.
void kzmt_free(void *ptr, size_t size);

// ---- DMA-coherent memory --------------------------------------------------------
// Zeroed memory the card and the CPU share; *bus receives the card's address.
// May sleep.
void *kzmt_dma_alloc_coherent(struct pci_dev *dev, size_t size, u64 *bus);
void kzmt_dma_free_coherent(struct pci_dev *dev, size_t size, void *cpu, u64 *bus);

// ---- page pool ----------------------------------------------------------------------
// A zeroed page's frame number, or 0 when no page can be had (logged).
// Without KZMT_PAGE_NOWAIT the call may wait for the pool.
u64 kzmt_alloc_0_page(u32 flags);
void kzmt_free_page(u64 pfn);
// Kernel address of a frame, and the frame of a kernel address.
void *kzmt_page_address(u64 pfn);
u64 kzmt_page_from_virt(const void *va);

// ---- private heap -------------------------------------------------------------------
void *kzmt_vmalloc(size_t size);
// Frees a private-heap block; the size is not used. Null is ignored.
void kzmt_vfree(void *ptr, size_t size);

// Start-up: 0, -1 when the private heap cannot be made, or the host's status
// when the page pool cannot be created. Shut-down returns everything made.
int izmt_init_memory(void);
void izmt_cleanup_memory(void);

// One heap of the private heap: a mapped range handed to the allocator from
// its start up to top.
struct izmt_heap {
    struct izmt_heap *next;
    u8 *base;
    u8 *top;
    u64 size;
};
// Makes a new heap of up to KZMT_VM_HEAP_PAGES pages; "vmem_mtx" held.
struct izmt_heap *izmt_new_heap(void);
// The allocator's source of memory ("vmem_mtx" held): the old top of the
// newest heap advanced by increment, or (void *)-1.
void *izmt_more_core(s32 increment);

// Figures of the page pool and the private heap, for diagnosis and tests.
struct kzmt_mem_stats {
    s64 pages_reserved;    // page pool reservation
    s64 pages_used;        // pages handed out
    u64 vm_pages_reserved; // pages reserved for private heaps
    u32 heaps;             // private heaps made
    u64 heap_footprint;    // bytes the allocator took from its heaps
    u64 heap_in_use;       // bytes of blocks handed out, with their overhead
    u64 heap_blocks;       // blocks handed out and not freed
};
void kzmt_mem_get_stats(struct kzmt_mem_stats *out);
// Usable bytes of a private-heap block (at least the size asked for).
size_t kzmt_vmalloc_usable_size(const void *ptr);

#endif
