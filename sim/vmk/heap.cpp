// Host heaps: malloc-backed, with a byte limit, accounting of every live
// allocation, failure injection, and a leak report when destroyed.
#include <vmk/heap.h>
#include <vmk/log.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <unordered_map>

// Each heap wraps the host allocator and maps every live pointer to its size, so a free needs only
// the pointer. An allocation passes the injection check, then the limit check, then the host
// allocator; only a success enters the map and the in-use counters. The mutex guards the map, the
// counters and the injection state. Destroying the heap must be the last call on it, since the
// mutex goes with it.
struct vmk_heap {
    std::mutex mu;
    std::string name;
    vmk::heap_stats stats;
    std::unordered_map<void *, size_t> live;
    uint64_t inject_skip = 0;
    uint64_t inject_count = 0;
};

extern "C" int vmk_HeapCreate(const char *name, size_t initial, size_t max, vmk_HeapID *out) {
    if (!out || max == 0 || initial > max)
        return -EINVAL;
    auto *h = new vmk_heap;
    h->name = name ? name : "heap";
    h->stats.limit = max;
    h->stats.initial = initial;
    *out = h;
    return 0;
}

extern "C" void vmk_HeapDestroy(vmk_HeapID heap) {
    if (!heap)
        return;
    // Copied under the lock for the report below; the guard's scope must end before the delete
    // destroys the mutex.
    uint64_t bytes, count;
    {
        std::lock_guard<std::mutex> g(heap->mu);
        bytes = heap->stats.bytes_in_use;
        count = heap->stats.allocations_in_use;
        for (auto &kv : heap->live)
            free(kv.first);
        heap->live.clear();
    }
    if (count)
        printk("Heap %s destroyed with %llu bytes in %llu allocations still allocated\n",
               heap->name.c_str(), static_cast<unsigned long long>(bytes),
               static_cast<unsigned long long>(count));
    delete heap;
}

extern "C" void *vmk_HeapAlignedAlloc(vmk_HeapID heap, size_t size, size_t align) {
    if (!heap || size == 0)
        return nullptr;
    // posix_memalign needs a power of two that is a multiple of the pointer size; after this
    // raise, the power-of-two test covers both.
    if (align < sizeof(void *))
        align = sizeof(void *);
    if (align & (align - 1))
        return nullptr;
    std::lock_guard<std::mutex> g(heap->mu);
    // With skip 2 and count 1, two requests go on, the third fails and the fourth goes on again. A
    // skipped request can still fail the limit.
    if (heap->inject_count) {
        if (heap->inject_skip) {
            heap->inject_skip--;
        } else {
            heap->inject_count--;
            heap->stats.failed_allocations++;
            return nullptr;
        }
    }
    // Subtracting avoids overflow in a sum, and the first test keeps the subtraction from
    // wrapping. With limit 100 and 60 in use, 40 fits and 41 fails.
    if (size > heap->stats.limit || heap->stats.bytes_in_use > heap->stats.limit - size) {
        heap->stats.failed_allocations++;
        return nullptr;
    }
    void *p = nullptr;
    if (posix_memalign(&p, align, size) != 0) {
        heap->stats.failed_allocations++;
        return nullptr;
    }
    heap->live.emplace(p, size);
    heap->stats.bytes_in_use += size;
    heap->stats.allocations_in_use++;
    if (heap->stats.bytes_in_use > heap->stats.peak_bytes)
        heap->stats.peak_bytes = heap->stats.bytes_in_use;
    return p;
}

extern "C" void *vmk_HeapAlloc(vmk_HeapID heap, size_t size) {
    return vmk_HeapAlignedAlloc(heap, size, 16);
}

extern "C" void vmk_HeapFree(vmk_HeapID heap, void *ptr) {
    if (!heap || !ptr)
        return;
    {
        std::lock_guard<std::mutex> g(heap->mu);
        // An unknown pointer never reaches free() and leaves the counters untouched.
        auto it = heap->live.find(ptr);
        if (it != heap->live.end()) {
            heap->stats.bytes_in_use -= it->second;
            heap->stats.allocations_in_use--;
            heap->live.erase(it);
            free(ptr);
            return;
        }
    }
    printk("Heap %s: free of %p, which is not allocated from it, ignored\n", heap->name.c_str(),
           ptr);
}

namespace vmk {

heap_stats heap_get_stats(vmk_HeapID heap) {
    if (!heap)
        return heap_stats{};
    std::lock_guard<std::mutex> g(heap->mu);
    return heap->stats;
}

void heap_inject_failures(vmk_HeapID heap, uint64_t skip, uint64_t count) {
    if (!heap)
        return;
    std::lock_guard<std::mutex> g(heap->mu);
    // Replaces any earlier injection.
    heap->inject_skip = count ? skip : 0;
    heap->inject_count = count;
}

}  // namespace vmk
