// Host memory services: machine memory, memory pools, page mappings, the
// Linux-compatible kmalloc on the module heap and host virtual memory.
//
// Machine addresses (MA) are distinct from the virtual addresses (VA) the
// code uses, and translate both ways (vmk_MA2VA / vmk_VA2MA):
//  - pages of memory pools live in the host's machine memory; each machine
//    page has one direct-map VA, and vmk_Map gives further VAs of the same
//    pages (writes through one are seen through the other);
//  - any other memory of the host process (module heap, stacks, static data)
//    translates too, as kernel memory does; only addresses that cannot be
//    memory (the first 64 KiB, non-canonical values) fail.
// Page frame numbers (MPN) are MA / 4096 and never 0.
//
// Everything here is thread safe. Calls that may wait (a pool allocation with
// a wait, kmalloc with VMK_GFP_WAIT) must not be made in interrupt context:
// the host reports such a call as a bug.
#ifndef VMK_MEM_H
#define VMK_MEM_H

#include <stddef.h>
#include <stdint.h>
#include <vmk/heap.h>
#include <zamtrel/zmt_types.h>

typedef int VMK_ReturnStatus;
#define VMK_OK 0
// Host status values of the memory services (never 0).
#define VMK_MEM_FAILURE 0x0bad1001
#define VMK_MEM_NO_MEMORY 0x0bad1002
#define VMK_MEM_BAD_PARAM 0x0bad1003
#define VMK_MEM_NOT_FOUND 0x0bad1004
#define VMK_MEM_EXISTS 0x0bad1005
#define VMK_MEM_LIMIT_EXCEEDED 0x0bad1006

#define VMK_PAGE_SIZE 4096u
#define VMK_PAGE_SHIFT 12

typedef u64 vmk_MA;
typedef uintptr_t vmk_VA;
typedef u64 vmk_MPN;

#define VMK_INVALID_MPN ((vmk_MPN)0)

extern "C" {

// ---- memory pools ---------------------------------------------------------
typedef struct vmk_MemPoolInt *vmk_MemPool;

// Pool type 1 is a leaf pool that hands out pages.
#define VMK_MEM_POOL_LEAF 1

typedef struct vmk_MemPoolResourceProps {
    u64 reservation;  // pages
    u64 limit;        // pages
} vmk_MemPoolResourceProps;

typedef struct vmk_MemPoolProps {
    const char *name;          // copied, at most 31 characters kept
    int module;                // owning module id (informational)
    vmk_MemPool parentMemPool; // null: no parent
    int memPoolType;           // VMK_MEM_POOL_LEAF
    vmk_MemPoolResourceProps resourceProps;
} vmk_MemPoolProps;

// Creates a pool. Fails (VMK_MEM_EXISTS) when a pool of that name exists, and
// (VMK_MEM_NO_MEMORY) when the reservation does not fit the machine memory.
VMK_ReturnStatus vmk_MemPoolCreate(const vmk_MemPoolProps *props, vmk_MemPool *pool);
// Destroys a pool; pages still allocated from it are counted as leaked (see
// vmk::mem_report()) and returned to the machine.
VMK_ReturnStatus vmk_MemPoolDestroy(vmk_MemPool pool);
// Sets reservation and limit. Fails when the reservation does not fit the
// machine memory, or when the limit is below the pages in use; the pool keeps
// its old settings then.
VMK_ReturnStatus vmk_MemPoolSetProps(vmk_MemPool pool, const vmk_MemPoolResourceProps *props);
// Looks a pool up by name.
VMK_ReturnStatus vmk_MemPoolFind(const char *name, vmk_MemPool *pool);

// Wait values of vmk_MemPoolAlloc.
#define VMK_MEMPOOL_NO_WAIT 0
#define VMK_MEMPOOL_WAIT_FOREVER (-1)

// Allocates num_pages machine pages, pages_in_row of them contiguous (only 1
// is supported for num_pages > 1; num_pages == pages_in_row gives one run).
// The first MPN is stored in *mpn. Past the pool's limit the call waits up to
// wait_ms milliseconds (-1: until pages are freed or the limit is raised; 0:
// not at all) and then fails with VMK_MEM_NO_MEMORY. The pages' contents are
// unspecified.
VMK_ReturnStatus vmk_MemPoolAlloc(vmk_MemPool pool, u32 num_pages, u32 pages_in_row,
                                  s64 wait_ms, vmk_MPN *mpn);
// Returns num_pages contiguous pages starting at mpn to the pool.
VMK_ReturnStatus vmk_MemPoolFree(vmk_MemPool pool, vmk_MPN mpn, u32 num_pages);

// ---- address translation and mappings ---------------------------------------
VMK_ReturnStatus vmk_MA2VA(vmk_MA ma, vmk_VA *va);
VMK_ReturnStatus vmk_VA2MA(vmk_VA va, vmk_MA *ma);
// Maps n machine pages (each of a pool) into one new virtual range of the
// module; *va receives its start.
VMK_ReturnStatus vmk_Map(int module, const vmk_MPN *mpns, u32 n, vmk_VA *va);
// Removes a range made by vmk_Map (va is its start).
VMK_ReturnStatus vmk_Unmap(vmk_VA va);

// ---- kmalloc on the module heap ---------------------------------------------
// Flag bits. Only VMK_GFP_WAIT changes the behaviour: with it the call may
// sleep (never in interrupt context); without it the call never sleeps.
#define VMK_GFP_WAIT 0x10u
#define VMK_GFP_HIGH 0x20u
#define VMK_GFP_IO 0x40u
#define VMK_GFP_FS 0x80u
#define VMK_GFP_NOWARN 0x200u
#define VMK_GFP_KERNEL (VMK_GFP_WAIT | VMK_GFP_IO | VMK_GFP_FS) /* 0xd0 */
#define VMK_GFP_ATOMIC VMK_GFP_HIGH

// Allocates from a module heap (vmk_ModuleGetHeapID); VMK_INVALID_HEAP_ID
// means the host's own heap (a driver linked into a test program without the
// loader). Null when the heap is exhausted, size is 0 or an injected fault
// says so. A waiting call (VMK_GFP_WAIT) in interrupt context is a bug the
// host counts and logs; the allocation is still served.
void *vmklnx_kmalloc(vmk_HeapID heap, size_t size, u32 flags);
// Frees a block of vmklnx_kmalloc on the same heap; null is ignored.
void vmklnx_kfree(vmk_HeapID heap, void *ptr);

// ---- host virtual memory ------------------------------------------------------
// Large host allocations that need not be machine-contiguous (descriptors,
// temporary arrays). Never sleep.
void *vmklnx_vmalloc(size_t size);
void vmklnx_vfree(void *ptr);

}  // extern "C"

namespace vmk {

// Fault injection of allocation failures. After `skip` further calls of the
// kind succeed, the next `count` calls fail (count ~0u: every call).
enum class MemFault {
    kmalloc,          // vmklnx_kmalloc
    vmalloc,          // vmklnx_vmalloc
    pool_create,      // vmk_MemPoolCreate
    pool_set_props,   // vmk_MemPoolSetProps
    pool_alloc,       // vmk_MemPoolAlloc
    map,              // vmk_Map
    dma_map,          // dma_map_page / dma_map_single
    dma_alloc_coherent,
    count_
};
void mem_inject_fault(MemFault kind, unsigned skip, unsigned count);
void mem_clear_faults();

// Machine memory of the host in pages (default 4 Mi pages = 16 GiB). The sum
// of the pools' reservations may not exceed it. Only while no pool exists.
void mem_set_machine_pages(u64 pages);

struct PoolInfo {
    bool exists;
    u64 reservation;
    u64 limit;
    u64 used;            // pages allocated and not freed
    u64 set_props_calls; // successful vmk_MemPoolSetProps calls
};
PoolInfo mem_pool_info(const char *name);

// What is outstanding in the host memory services: tests check that a
// driver's start-up followed by its shut-down leaves all of it at zero.
struct MemReport {
    u64 pools;           // pools that exist
    u64 pool_pages;      // pages allocated from pools and not freed
    u64 mappings;        // vmk_Map ranges not unmapped
    u64 kmalloc_blocks;  // vmklnx_kmalloc blocks of the host's own heap not freed
    u64 vmalloc_blocks;  // vmklnx_vmalloc blocks not freed
    u64 dma_mappings;    // streaming DMA mappings not unmapped
    u64 dma_coherent;    // coherent DMA buffers not freed
    u64 leaked_pages;    // pages a pool still had when it was destroyed
    u64 bad_frees;       // frees of pages, blocks or mappings that were not live
    u64 sleep_in_irq;    // waiting calls made in interrupt context
};
MemReport mem_report();
// Clears the counters of leaked pages, bad frees and waits in interrupt
// context (between tests).
void mem_reset_counters();

}  // namespace vmk

#endif
