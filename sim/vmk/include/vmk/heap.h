// Host heaps: malloc-backed allocators with a byte limit and accounting. The
// loader creates each module's heap before init_module (initial size and
// limit from the module's "heap_initial" and "heap_max") and destroys it after
// cleanup_module, reporting every allocation still on it.
#ifndef VMK_HEAP_H
#define VMK_HEAP_H

#include <stddef.h>
#include <stdint.h>
#include <vmk/module.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vmk_heap *vmk_HeapID;
#define VMK_INVALID_HEAP_ID ((vmk_HeapID)0)

// Creates a heap: 0, or -EINVAL (bad sizes: max of 0 or initial above max).
int vmk_HeapCreate(const char *name, size_t initial, size_t max, vmk_HeapID *out);
// Destroys a heap, freeing what is left on it (and logging it when non-zero).
void vmk_HeapDestroy(vmk_HeapID heap);
// Allocates size bytes (not zeroed), or null when the limit would be passed,
// an injected failure is due, or size is 0. May sleep.
void *vmk_HeapAlloc(vmk_HeapID heap, size_t size);
// Same, aligned to align (a power of two).
void *vmk_HeapAlignedAlloc(vmk_HeapID heap, size_t size, size_t align);
// Frees an allocation of this heap; null is ignored. Freeing a pointer the
// heap does not hold is logged and ignored.
void vmk_HeapFree(vmk_HeapID heap, void *ptr);
// The module heap of a registered module (VMK_INVALID_HEAP_ID when none).
vmk_HeapID vmk_ModuleGetHeapID(vmk_ModuleID module);

#ifdef __cplusplus
}  // extern "C"

namespace vmk {

struct heap_stats {
    uint64_t bytes_in_use = 0;
    uint64_t allocations_in_use = 0;
    uint64_t peak_bytes = 0;
    uint64_t limit = 0;
    uint64_t initial = 0;
    uint64_t failed_allocations = 0;
};

heap_stats heap_get_stats(vmk_HeapID heap);
// Makes the next `count` allocations of the heap fail, after `skip` more
// succeed. count 0 clears an injection.
void heap_inject_failures(vmk_HeapID heap, uint64_t skip, uint64_t count);

}  // namespace vmk
#endif

#endif
