// Host DMA services: the registry of live streaming mappings and coherent
// buffers, and the card model's translation of bus addresses.
#include <vmk/dma.h>
#include <vmk/log.h>
#include <vmk/sync.h>

#include "mem_internal.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>

namespace {

struct Live {
    u64 len;
    int direction;
    bool coherent;
};

struct Registry {
    std::mutex mu;
    std::multimap<u64, Live> live;  // by bus address
    u64 longest = 0;                // longest mapping ever made (search window)
    size_t coherent = 0;
    std::atomic<u64> bad_accesses{0};
};

Registry &R() {
    static Registry *r = new Registry;
    return *r;
}

dma_addr_t add_mapping(u64 bus, u64 len, int direction, bool coherent) {
    Registry &r = R();
    std::lock_guard<std::mutex> g(r.mu);
    r.live.emplace(bus, Live{len, direction, coherent});
    r.longest = std::max(r.longest, len);
    if (coherent) r.coherent++;
    return bus;
}

// The live mapping that holds [bus, bus + len), or end(). r.mu held.
std::multimap<u64, Live>::iterator find_holder(Registry &r, u64 bus, u64 len) {
    auto it = r.live.upper_bound(bus);
    while (it != r.live.begin()) {
        --it;
        if (bus - it->first > r.longest) break;
        if (it->first + it->second.len >= bus + len && bus + len >= bus) return it;
    }
    return r.live.end();
}

bool allows(const Live &l, vmk::DmaAccess a) {
    if (l.coherent || a == vmk::DmaAccess::any || l.direction == DMA_BIDIRECTIONAL) return true;
    if (a == vmk::DmaAccess::read) return l.direction == DMA_TO_DEVICE;
    return l.direction == DMA_FROM_DEVICE;
}

// Machine address of [va, va + size) when it is machine-contiguous.
bool contiguous_ma(const void *va, size_t size, vmk_MA *out) {
    vmk_VA v = reinterpret_cast<vmk_VA>(va);
    vmk_MA ma;
    if (vmk_VA2MA(v, &ma) != VMK_OK) return false;
    vmk_VA next = (v | (VMK_PAGE_SIZE - 1)) + 1;
    while (next < v + size) {
        vmk_MA m2;
        if (vmk_VA2MA(next, &m2) != VMK_OK || m2 != ma + (next - v)) return false;
        next += VMK_PAGE_SIZE;
    }
    *out = ma;
    return true;
}

}  // namespace

extern "C" {

void *dma_alloc_coherent(struct pci_dev *, size_t size, dma_addr_t *handle, u32 gfp) {
    if ((gfp & VMK_GFP_WAIT) && in_interrupt()) vmk::memi::note_sleep_in_irq("dma_alloc_coherent");
    if (!handle || size == 0 || vmk::memi::fault_due(vmk::MemFault::dma_alloc_coherent))
        return nullptr;
    u32 pages = static_cast<u32>((size + VMK_PAGE_SIZE - 1) / VMK_PAGE_SIZE);
    vmk_MPN mpn = vmk::memi::machine_alloc_run(pages);
    if (mpn == 0) return nullptr;
    void *cpu = vmk::memi::direct_map(mpn);
    std::memset(cpu, 0, size_t{pages} * VMK_PAGE_SIZE);
    *handle = add_mapping(mpn << VMK_PAGE_SHIFT, size, DMA_BIDIRECTIONAL, true);
    return cpu;
}

void dma_free_coherent(struct pci_dev *, size_t size, void *cpu_addr, dma_addr_t handle) {
    if (!cpu_addr) return;
    Registry &r = R();
    {
        std::lock_guard<std::mutex> g(r.mu);
        auto range = r.live.equal_range(handle);
        auto it = range.first;
        while (it != range.second && !(it->second.coherent && it->second.len == size)) ++it;
        if (it == range.second || vmk::memi::direct_map(handle >> VMK_PAGE_SHIFT) != cpu_addr) {
            vmk::memi::count_bad_free();
            vmk_LogNoLevel(VMK_LOG_URGENCY_ALERT,
                           "vmk: dma_free_coherent of %p (bus 0x%llx, %zu bytes) that is not allocated\n",
                           cpu_addr, static_cast<unsigned long long>(handle), size);
            return;
        }
        r.live.erase(it);
        r.coherent--;
    }
    vmk::memi::machine_free_run(handle >> VMK_PAGE_SHIFT,
                                static_cast<u32>((size + VMK_PAGE_SIZE - 1) / VMK_PAGE_SIZE));
}

dma_addr_t dma_map_page(struct pci_dev *, vmk_MPN page, size_t offset, size_t size, int direction) {
    if (page == 0 || size == 0 || offset + size > VMK_PAGE_SIZE || direction < 0 ||
        direction > DMA_FROM_DEVICE)
        return VMK_DMA_ERROR_CODE;
    vmk_VA va;
    vmk_MA ma = (page << VMK_PAGE_SHIFT) + offset;
    if (vmk_MA2VA(ma, &va) != VMK_OK) return VMK_DMA_ERROR_CODE;
    if (vmk::memi::fault_due(vmk::MemFault::dma_map)) return VMK_DMA_ERROR_CODE;
    return add_mapping(ma, size, direction, false);
}

dma_addr_t dma_map_single(struct pci_dev *, void *cpu_addr, size_t size, int direction) {
    vmk_MA ma;
    if (!cpu_addr || size == 0 || direction < 0 || direction > DMA_FROM_DEVICE ||
        !contiguous_ma(cpu_addr, size, &ma))
        return VMK_DMA_ERROR_CODE;
    if (vmk::memi::fault_due(vmk::MemFault::dma_map)) return VMK_DMA_ERROR_CODE;
    return add_mapping(ma, size, direction, false);
}

void dma_unmap_single(struct pci_dev *, dma_addr_t addr, size_t size, int) {
    Registry &r = R();
    std::lock_guard<std::mutex> g(r.mu);
    auto range = r.live.equal_range(addr);
    for (auto it = range.first; it != range.second; ++it) {
        if (!it->second.coherent && it->second.len == size) {
            r.live.erase(it);
            return;
        }
    }
    vmk::memi::count_bad_free();
    vmk_LogNoLevel(VMK_LOG_URGENCY_ALERT, "vmk: unmap of DMA address 0x%llx (%zu bytes) that is not mapped\n",
                   static_cast<unsigned long long>(addr), size);
}

void dma_unmap_page(struct pci_dev *dev, dma_addr_t addr, size_t size, int direction) {
    dma_unmap_single(dev, addr, size, direction);
}

int dma_mapping_error(struct pci_dev *, dma_addr_t addr) { return addr == VMK_DMA_ERROR_CODE; }

}  // extern "C"

namespace vmk {

void *dma_bus_to_host(u64 bus, size_t len, DmaAccess access) {
    Registry &r = R();
    {
        std::lock_guard<std::mutex> g(r.mu);
        auto it = find_holder(r, bus, len);
        if (it != r.live.end() && allows(it->second, access)) {
            vmk_VA va;
            if (vmk_MA2VA(bus, &va) == VMK_OK) return reinterpret_cast<void *>(va);
        }
    }
    r.bad_accesses++;
    return nullptr;
}

bool dma_mapping_live(u64 bus, size_t len) {
    Registry &r = R();
    std::lock_guard<std::mutex> g(r.mu);
    return find_holder(r, bus, len) != r.live.end();
}

size_t dma_live_mappings() {
    Registry &r = R();
    std::lock_guard<std::mutex> g(r.mu);
    return r.live.size();
}

u64 dma_bad_accesses() { return R().bad_accesses; }

void dma_reset_counters() { R().bad_accesses = 0; }

MemReport mem_report() {
    MemReport rep{};
    memi::fill_mem_report(&rep);
    Registry &r = R();
    std::lock_guard<std::mutex> g(r.mu);
    rep.dma_coherent = r.coherent;
    rep.dma_mappings = r.live.size() - r.coherent;
    return rep;
}

void mem_reset_counters() {
    memi::reset_mem_counters();
    dma_reset_counters();
}

}  // namespace vmk
