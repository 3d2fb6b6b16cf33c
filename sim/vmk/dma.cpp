// Host DMA services: the registry of live streaming mappings and coherent
// buffers, and the card model's translation of bus addresses.
#include <vmk/dma.h>
#include <vmk/log.h>
#include <vmk/sync.h>

#include "mem_internal.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

struct Live {
    u64 len;
    int direction;
    bool coherent;
    bool home;       // held in the shard of its first byte (counted there)
    u32 count = 1;   // identical mappings held as one entry
    bool same(const Live &o) const {
        return len == o.len && direction == o.direction && coherent == o.coherent && home == o.home;
    }
};

// The registry is cut by bus address into 2 MiB regions spread over shards,
// each with its own lock: a mapping is held in the shard of every region it
// touches, so a translation locks only the shard of its address and the
// driver's mappings of other regions never wait for it.
constexpr unsigned kRegionShift = 21;
constexpr unsigned kShards = 64;

struct Held {
    u64 bus;
    Live l;
};

// Mappings of a shard sorted by bus address, equal addresses in the order
// they were made: a flat array, so mapping and unmapping allocate nothing
// once it has grown to the number of live mappings. Identical mappings (a
// buffer mapped by several requests at once) share one counted entry, so
// that they cost neither room nor moves.
using HeldList = std::vector<Held>;

HeldList::iterator after(HeldList &v, u64 bus) {
    return std::upper_bound(v.begin(), v.end(), bus, [](u64 b, const Held &h) { return b < h.bus; });
}

HeldList::iterator first_at(HeldList &v, u64 bus) {
    return std::lower_bound(v.begin(), v.end(), bus, [](const Held &h, u64 b) { return h.bus < b; });
}

struct alignas(64) Shard {
    std::mutex mu;
    HeldList live;    // by bus address
    u64 longest = 0;  // longest mapping ever held (search window)
};

struct Registry {
    Shard shard[kShards];
    std::atomic<u64> bad_accesses{0};
};

Registry &R() {
    static Registry *r = new Registry;
    return *r;
}

Shard &shard_of_region(u64 region) { return R().shard[(region ^ (region >> 6)) % kShards]; }

// Calls f(shard) once for each region of [bus, bus + len).
template <class F>
void each_region(u64 bus, u64 len, F f) {
    u64 last = len ? bus + (len - 1) : bus;
    if (last < bus) last = ~u64{0};
    for (u64 reg = bus >> kRegionShift;; ++reg) {
        f(shard_of_region(reg));
        if (reg == last >> kRegionShift) break;
    }
}

dma_addr_t add_mapping(u64 bus, u64 len, int direction, bool coherent) {
    bool home = true;
    each_region(bus, len, [&](Shard &s) {
        std::lock_guard<std::mutex> g(s.mu);
        Live l{len, direction, coherent, home};
        auto end = after(s.live, bus);
        auto it = first_at(s.live, bus);
        while (it != end && !it->l.same(l)) ++it;
        if (it != end) ++it->l.count;
        else s.live.insert(end, Held{bus, l});
        s.longest = std::max(s.longest, len);
        home = false;
    });
    return bus;
}

// Removes from every region's shard one mapping at bus of len that matches,
// one that matches best where best(l) picks it out among them. False when
// the home shard holds none (nothing is removed then).
template <class Match, class Best>
bool remove_mapping(u64 bus, u64 len, Match match, Best best) {
    bool found = true;
    each_region(bus, len, [&](Shard &s) {
        if (!found) return;
        std::lock_guard<std::mutex> g(s.mu);
        auto pick = s.live.end();
        for (auto it = first_at(s.live, bus); it != s.live.end() && it->bus == bus; ++it) {
            if (it->l.len != len || !match(it->l)) continue;
            if (pick == s.live.end() || best(it->l)) pick = it;
            if (best(it->l)) break;
        }
        if (pick == s.live.end()) {
            found = false;
            return;
        }
        if (--pick->l.count == 0) s.live.erase(pick);
    });
    return found;
}

template <class Match>
bool remove_mapping(u64 bus, u64 len, Match match) {
    return remove_mapping(bus, len, match, [](const Live &) { return true; });
}

// A live mapping that holds [bus, bus + len) and that ok(mapping) accepts,
// or end(). s.mu held.
template <class Ok>
HeldList::iterator find_holder(Shard &s, u64 bus, u64 len, Ok ok) {
    auto it = after(s.live, bus);
    while (it != s.live.begin()) {
        --it;
        if (bus - it->bus > s.longest) break;
        if (it->bus + it->l.len >= bus + len && bus + len >= bus && ok(it->l)) return it;
    }
    return s.live.end();
}

// Live mappings and coherent buffers, each counted once.
void count_live(u64 *mappings, u64 *coherent) {
    *mappings = *coherent = 0;
    for (Shard &s : R().shard) {
        std::lock_guard<std::mutex> g(s.mu);
        for (const Held &h : s.live)
            if (h.l.home) *(h.l.coherent ? coherent : mappings) += h.l.count;
    }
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
    if (vmk::memi::direct_map(handle >> VMK_PAGE_SHIFT) != cpu_addr ||
        !remove_mapping(handle, size, [](const Live &l) { return l.coherent; })) {
        vmk::memi::count_bad_free();
        vmk_LogNoLevel(VMK_LOG_URGENCY_ALERT,
                       "vmk: dma_free_coherent of %p (bus 0x%llx, %zu bytes) that is not allocated\n", cpu_addr,
                       static_cast<unsigned long long>(handle), size);
        return;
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

void dma_unmap_single(struct pci_dev *, dma_addr_t addr, size_t size, int direction) {
    // A mapping of the unmap's direction first: the buffer's mappings in
    // the other direction stay.
    if (remove_mapping(addr, size, [](const Live &l) { return !l.coherent; },
                       [direction](const Live &l) { return l.direction == direction; }))
        return;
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
    Shard &s = shard_of_region(bus >> kRegionShift);
    {
        std::lock_guard<std::mutex> g(s.mu);
        auto it = find_holder(s, bus, len, [access](const Live &l) { return allows(l, access); });
        if (it != s.live.end()) {
            vmk_VA va;
            if (vmk_MA2VA(bus, &va) == VMK_OK) return reinterpret_cast<void *>(va);
        }
    }
    R().bad_accesses++;
    return nullptr;
}

bool dma_mapping_live(u64 bus, size_t len) {
    Shard &s = shard_of_region(bus >> kRegionShift);
    std::lock_guard<std::mutex> g(s.mu);
    return find_holder(s, bus, len, [](const Live &) { return true; }) != s.live.end();
}

size_t dma_live_mappings() {
    u64 mappings, coherent;
    count_live(&mappings, &coherent);
    return mappings + coherent;
}

u64 dma_bad_accesses() { return R().bad_accesses; }

void dma_reset_counters() { R().bad_accesses = 0; }

MemReport mem_report() {
    MemReport rep{};
    memi::fill_mem_report(&rep);
    count_live(&rep.dma_mappings, &rep.dma_coherent);
    return rep;
}

void mem_reset_counters() {
    memi::reset_mem_counters();
    dma_reset_counters();
}

}  // namespace vmk
