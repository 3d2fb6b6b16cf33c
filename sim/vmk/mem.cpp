// Host memory services: machine memory backed by one sparse shared-memory
// file (so vmk_Map can alias pages), memory pools with reservation and limit,
// address translation, kmalloc and host virtual memory, fault injection.
#include <vmk/log.h>
#include <vmk/mem.h>
#include <vmk/sync.h>

#include "mem_internal.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

// Hands out pages of one simulated machine memory, a sparse memfd mapped whole as the direct map,
// and keeps an owner for each page so that wrong frees are noticed. Pool and coherent allocations
// draw on the same page supply; vmk_Map gives pages a second, contiguous address by mapping the
// same file again. Address translation tries the direct map, then those mappings, then a fixed
// offset for other host memory. Nearly all state sits in a single Machine under its mutex;
// releasing pages or changing a pool signals its condition variable, on which waiting allocations
// sleep. Fault injection can make most of the allocating calls fail on demand.
struct vmk_MemPoolInt {
    char name[32];
    u64 reservation = 0;
    u64 limit = 0;
    u64 used = 0;
    u64 set_props_calls = 0;
};

namespace {

// Machine address of machine page index 0; machine pages are numbered from
// there (so no frame is 0). Memory outside the machine range translates as
// MA = VA + kForeignBase.
constexpr u64 kMaBase = 64ull << 30;
// With 4 KiB pages this is 0x1000000, so machine page numbers run from 0x1000000 to 0x1ffffff.
constexpr u64 kMpnBase = kMaBase >> VMK_PAGE_SHIFT;
// Machine memory ends at 128 GiB, far below this offset, so the two ranges of machine addresses
// cannot overlap.
constexpr u64 kForeignBase = 1ull << 47;
// Lower addresses, null among them, are refused by the translation.
constexpr u64 kMinVa = 64 * 1024;
constexpr u64 kMaxVa = 1ull << 47;
// Size of the sparse machine file and of its direct map (64 GiB).
constexpr u64 kMachineSpan = 16ull << 20;
// Owner mark of pages taken for coherent DMA.
vmk_MemPoolInt *const kCoherentOwner = reinterpret_cast<vmk_MemPoolInt *>(uintptr_t{1});

// One vmk_Map result: the page numbers in address order, keyed in Machine::maps by its start
// address.
struct Mapping {
    u32 n;
    std::vector<vmk_MPN> mpns;
};

// The next skip calls pass and the count calls after them fail. A count of ~0u does not run out.
struct Fault {
    unsigned skip = 0;
    unsigned count = 0;
};

struct Machine {
    std::mutex mu;
    // Signalled when pages are released or a pool is changed or destroyed. Waiters in
    // vmk_MemPoolAlloc then test everything again.
    std::condition_variable changed;
    int fd = -1;
    u8 *dm = nullptr;
    // Limit on pages in use at one time. The file behind them is larger, which leaves room for
    // runs that cannot reuse freed pages.
    u64 machine_pages = 4ull << 20;  // 16 GiB
    // Indexes from here up have not been handed out since the last reset, so owner may be read
    // only below it.
    u64 bump = 0;                    // pages index high-water
    // Freed single pages, last in first out. They are not merged back into runs.
    std::vector<u64> free_idx;
    // Null for a free page, otherwise the pool or kCoherentOwner. Checking it before each free
    // catches double frees and frees from the wrong pool.
    std::vector<vmk_MemPoolInt *> owner;  // per page index
    u64 live = 0;
    // Sum of the reservations of all pools, kept within machine_pages when a pool is created or
    // changed.
    u64 reserved_total = 0;
    std::vector<vmk_MemPoolInt *> pools;
    std::map<vmk_VA, Mapping> maps;
    Fault faults[static_cast<int>(vmk::MemFault::count_)];
    // Atomic, like the other counters of this kind, because kmalloc and its relatives update them
    // without mu.
    std::atomic<u64> kmalloc_blocks{0};
    std::atomic<u64> vmalloc_blocks{0};
    u64 leaked_pages = 0;
    std::atomic<u64> bad_frees{0};
    std::atomic<u64> sleep_in_irq{0};
};

Machine &M() {
    // Never destroyed: host services stay usable while statics of the test
    // program are torn down.
    static Machine *m = [] {
        auto *mm = new Machine;
        mm->fd = memfd_create("zmt-machine", MFD_CLOEXEC);
        // The file is sparse: its full size is set now, but host memory is taken only for pages
        // that are touched.
        if (mm->fd < 0 || ftruncate(mm->fd, static_cast<off_t>(kMachineSpan * VMK_PAGE_SIZE)) != 0) {
            std::perror("zmtvmk: machine memory");
            std::abort();
        }
        void *p = mmap(nullptr, kMachineSpan * VMK_PAGE_SIZE, PROT_READ | PROT_WRITE,
                       MAP_SHARED | MAP_NORESERVE, mm->fd, 0);
        if (p == MAP_FAILED) {
            std::perror("zmtvmk: machine direct map");
            std::abort();
        }
        mm->dm = static_cast<u8 *>(p);
        return mm;
    }();
    return *m;
}

// The lower bound is tested first, since the unsigned subtraction would wrap for a smaller mpn.
bool is_machine_mpn(vmk_MPN mpn) { return mpn >= kMpnBase && mpn - kMpnBase < kMachineSpan; }

// Page indexes are taken under M().mu.
bool take_pages_locked(Machine &m, u32 n, vmk_MemPoolInt *owner, u64 *first) {
    // Counts every page in use, coherent ones included, not just those of this pool.
    if (m.live + n > m.machine_pages) return false;
    u64 idx;
    // Only single pages reuse freed ones: with free_idx {5, 9} the next page is 9. Longer runs
    // need adjacent indexes and always come from bump. A reused page still holds what was last
    // written to it.
    if (n == 1 && !m.free_idx.empty()) {
        idx = m.free_idx.back();
        m.free_idx.pop_back();
    } else {
        if (m.bump + n > kMachineSpan) return false;
        idx = m.bump;
        m.bump += n;
        // Grows by half as much again plus 64 so that not every allocation resizes: bump 1 gives
        // 65 entries, and reaching 66 gives 66 + 33 + 64 = 163.
        if (m.owner.size() < m.bump) m.owner.resize(m.bump + m.bump / 2 + 64, nullptr);
    }
    for (u32 i = 0; i < n; i++) m.owner[idx + i] = owner;
    m.live += n;
    *first = idx;
    return true;
}

// The caller must have checked that idx is below bump and has the expected owner. This call may
// reset bump and empty owner, so a caller in a loop has to test bump again before its next look at
// owner.
void release_page_locked(Machine &m, u64 idx) {
    m.owner[idx] = nullptr;
    m.free_idx.push_back(idx);
    m.live--;
    // Only when nothing is in use and no vmk_Map mapping is left, because numbering starts again
    // at 0 and an old mapping would then alias new pages. The file keeps its size, so the direct
    // map stays valid, and the punched pages read as zero.
    if (m.live == 0 && m.maps.empty() && m.bump > 256) {
        // Give the memory back to the system in one go.
        fallocate(m.fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0,
                  static_cast<off_t>(m.bump * VMK_PAGE_SIZE));
        m.bump = 0;
        m.free_idx.clear();
        m.owner.clear();
    }
}

// Decides whether this call is to fail and uses up one step of the plan. With skip 2 and count 1
// two calls pass, the third fails and later ones pass.
bool fault_due_locked(Machine &m, vmk::MemFault kind) {
    Fault &f = m.faults[static_cast<int>(kind)];
    if (f.count == 0) return false;
    if (f.skip > 0) {
        f.skip--;
        return false;
    }
    if (f.count != ~0u) f.count--;
    return true;
}

}  // namespace

namespace vmk::memi {

bool fault_due(MemFault kind) {
    Machine &m = M();
    std::lock_guard<std::mutex> g(m.mu);
    return fault_due_locked(m, kind);
}

// Takes n adjacent pages outside any pool. Returns 0 on failure, which cannot be confused with a
// page since numbering starts at kMpnBase.
vmk_MPN machine_alloc_run(u32 n) {
    Machine &m = M();
    std::lock_guard<std::mutex> g(m.mu);
    u64 idx;
    if (n == 0 || !take_pages_locked(m, n, kCoherentOwner, &idx)) return 0;
    return kMpnBase + idx;
}

void machine_free_run(vmk_MPN mpn, u32 n) {
    Machine &m = M();
    std::lock_guard<std::mutex> g(m.mu);
    for (u32 i = 0; i < n; i++) {
        // This wraps for a number below kMpnBase, but is_machine_mpn is tested first, so the
        // wrapped index is not used.
        u64 idx = mpn + i - kMpnBase;
        if (!is_machine_mpn(mpn + i) || idx >= m.bump || m.owner[idx] != kCoherentOwner) {
            // A bad page is counted and skipped; the rest of the run is still freed.
            m.bad_frees++;
            continue;
        }
        release_page_locked(m, idx);
    }
    m.changed.notify_all();
}

// Page kMpnBase + 3 lies 0x3000 bytes into the direct map. Only the range is checked, not whether
// the page is allocated.
void *direct_map(vmk_MPN mpn) {
    if (!is_machine_mpn(mpn)) return nullptr;
    return M().dm + (mpn - kMpnBase) * VMK_PAGE_SIZE;
}

// Counts and logs the misuse, after which the caller carries on as normal.
void note_sleep_in_irq(const char *what) {
    M().sleep_in_irq++;
    vmk_LogNoLevel(VMK_LOG_URGENCY_ALERT, "vmk: %s may sleep but was called in interrupt context\n",
                   what);
}

}  // namespace vmk::memi

extern "C" {

VMK_ReturnStatus vmk_MemPoolCreate(const vmk_MemPoolProps *props, vmk_MemPool *pool) {
    if (!props || !pool || !props->name || props->memPoolType != VMK_MEM_POOL_LEAF ||
        props->resourceProps.reservation > props->resourceProps.limit)
        return VMK_MEM_BAD_PARAM;
    Machine &m = M();
    std::lock_guard<std::mutex> g(m.mu);
    // Stored names are cut to 31 characters, so names that agree in their first 31 count as the
    // same pool. A duplicate is refused before the fault check and does not use up an injected
    // failure.
    for (auto *p : m.pools)
        if (std::strncmp(p->name, props->name, sizeof p->name - 1) == 0) return VMK_MEM_EXISTS;
    if (fault_due_locked(m, vmk::MemFault::pool_create)) return VMK_MEM_NO_MEMORY;
    // The reservations of all pools together must fit the machine.
    if (m.reserved_total + props->resourceProps.reservation > m.machine_pages)
        return VMK_MEM_NO_MEMORY;
    auto *p = new vmk_MemPoolInt;
    std::snprintf(p->name, sizeof p->name, "%s", props->name);
    p->reservation = props->resourceProps.reservation;
    p->limit = props->resourceProps.limit;
    m.reserved_total += p->reservation;
    m.pools.push_back(p);
    *pool = p;
    return VMK_OK;
}

VMK_ReturnStatus vmk_MemPoolDestroy(vmk_MemPool pool) {
    Machine &m = M();
    std::lock_guard<std::mutex> g(m.mu);
    // The handle is looked up by value before it is followed, so one that is unknown or already
    // destroyed gives VMK_MEM_NOT_FOUND.
    auto it = std::find(m.pools.begin(), m.pools.end(), pool);
    if (it == m.pools.end()) return VMK_MEM_NOT_FOUND;
    if (pool->used > 0) {
        u64 leaked = 0;
        // Finds leftover pages by their owner mark and stops once used reaches 0. Releasing the
        // last live page may set bump to 0, which ends the loop as well.
        for (u64 i = 0; i < m.bump && pool->used > 0; i++) {
            if (m.owner[i] == pool) {
                pool->used--;
                leaked++;
                release_page_locked(m, i);
            }
        }
        m.leaked_pages += leaked;
        vmk_LogNoLevel(VMK_LOG_URGENCY_WARNING,
                       "vmk: memory pool %s destroyed with %llu pages still allocated\n", pool->name,
                       static_cast<unsigned long long>(leaked));
    }
    m.reserved_total -= pool->reservation;
    m.pools.erase(it);
    delete pool;
    // Wakes allocations waiting on this pool so they find it gone, and others that can use the
    // pages it gave back.
    m.changed.notify_all();
    return VMK_OK;
}

VMK_ReturnStatus vmk_MemPoolSetProps(vmk_MemPool pool, const vmk_MemPoolResourceProps *props) {
    if (!props || props->reservation > props->limit) return VMK_MEM_BAD_PARAM;
    Machine &m = M();
    std::lock_guard<std::mutex> g(m.mu);
    if (std::find(m.pools.begin(), m.pools.end(), pool) == m.pools.end()) return VMK_MEM_NOT_FOUND;
    if (fault_due_locked(m, vmk::MemFault::pool_set_props)) return VMK_MEM_NO_MEMORY;
    // A limit below what is already allocated is refused; no pages are taken back.
    if (props->limit < pool->used) return VMK_MEM_LIMIT_EXCEEDED;
    // The old reservation is taken out before the new one is added. With a total of 1000, going
    // from 200 to 300 tests 1100 against machine_pages.
    if (m.reserved_total - pool->reservation + props->reservation > m.machine_pages)
        return VMK_MEM_NO_MEMORY;
    m.reserved_total = m.reserved_total - pool->reservation + props->reservation;
    pool->reservation = props->reservation;
    pool->limit = props->limit;
    pool->set_props_calls++;
    // A raised limit may let a waiting allocation go ahead.
    m.changed.notify_all();
    return VMK_OK;
}

VMK_ReturnStatus vmk_MemPoolFind(const char *name, vmk_MemPool *pool) {
    Machine &m = M();
    std::lock_guard<std::mutex> g(m.mu);
    for (auto *p : m.pools) {
        if (name && std::strncmp(p->name, name, sizeof p->name - 1) == 0) {
            // pool may be null when the caller only wants to know whether the name exists.
            if (pool) *pool = p;
            return VMK_OK;
        }
    }
    return VMK_MEM_NOT_FOUND;
}

// Allocates one adjacent run and returns its first page number. wait_ms of 0 fails at once, a
// negative value waits without limit, and a positive one waits at most that many milliseconds.
VMK_ReturnStatus vmk_MemPoolAlloc(vmk_MemPool pool, u32 num_pages, u32 pages_in_row, s64 wait_ms,
                                  vmk_MPN *mpn) {
    // The run length must equal the page count: 4 pages with 4 in a row pass, 4 pages with 1 in a
    // row do not.
    if (!mpn || num_pages == 0 || (pages_in_row != num_pages && pages_in_row != 1) ||
        (pages_in_row == 1 && num_pages != 1))
        return VMK_MEM_BAD_PARAM;
    if (wait_ms != 0 && in_interrupt()) vmk::memi::note_sleep_in_irq("vmk_MemPoolAlloc");
    Machine &m = M();
    std::unique_lock<std::mutex> g(m.mu);
    if (std::find(m.pools.begin(), m.pools.end(), pool) == m.pools.end()) return VMK_MEM_NOT_FOUND;
    if (fault_due_locked(m, vmk::MemFault::pool_alloc)) return VMK_MEM_NO_MEMORY;
    // Fixed once, so wake-ups that bring no usable page do not lengthen the wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms > 0 ? wait_ms : 0);
    for (;;) {
        u64 idx;
        // The pool limit is tested first, so a pool at its limit takes nothing from the machine.
        // Either shortage leads to the same wait.
        if (pool->used + num_pages <= pool->limit && take_pages_locked(m, num_pages, pool, &idx)) {
            pool->used += num_pages;
            *mpn = kMpnBase + idx;
            return VMK_OK;
        }
        if (wait_ms == 0) return VMK_MEM_NO_MEMORY;
        if (wait_ms < 0) {
            m.changed.wait(g);
        } else if (m.changed.wait_until(g, deadline) == std::cv_status::timeout) {
            wait_ms = 0;  // one more try, then fail
        }
        // The pool may have been destroyed while waiting.
        if (std::find(m.pools.begin(), m.pools.end(), pool) == m.pools.end())
            return VMK_MEM_NOT_FOUND;
    }
}

// Checks and frees page by page. Wrong pages are counted and logged and make the result
// VMK_MEM_BAD_PARAM, but the valid pages of the same call are freed all the same.
VMK_ReturnStatus vmk_MemPoolFree(vmk_MemPool pool, vmk_MPN mpn, u32 num_pages) {
    Machine &m = M();
    std::lock_guard<std::mutex> g(m.mu);
    if (std::find(m.pools.begin(), m.pools.end(), pool) == m.pools.end()) return VMK_MEM_NOT_FOUND;
    VMK_ReturnStatus st = VMK_OK;
    for (u32 i = 0; i < num_pages; i++) {
        u64 idx = mpn + i - kMpnBase;
        if (!is_machine_mpn(mpn + i) || idx >= m.bump || m.owner[idx] != pool) {
            m.bad_frees++;
            vmk_LogNoLevel(VMK_LOG_URGENCY_ALERT, "vmk: free of page 0x%llx not allocated from pool %s\n",
                           static_cast<unsigned long long>(mpn + i), pool->name);
            st = VMK_MEM_BAD_PARAM;
            continue;
        }
        pool->used--;
        release_page_locked(m, idx);
    }
    m.changed.notify_all();
    return st;
}

// A machine address always yields its direct map address, even if the page also has a vmk_Map
// mapping, so VA to MA and back may end at a different address for the same byte.
VMK_ReturnStatus vmk_MA2VA(vmk_MA ma, vmk_VA *va) {
    vmk_MPN mpn = ma >> VMK_PAGE_SHIFT;
    if (is_machine_mpn(mpn)) {
        *va = reinterpret_cast<vmk_VA>(M().dm) + (ma - kMaBase);
        return VMK_OK;
    }
    // Undoes the fixed offset of foreign memory, within the same bounds vmk_VA2MA accepts.
    if (ma >= kForeignBase + kMinVa && ma < kForeignBase + kMaxVa) {
        *va = static_cast<vmk_VA>(ma - kForeignBase);
        return VMK_OK;
    }
    *va = 0;
    return VMK_MEM_BAD_PARAM;
}

VMK_ReturnStatus vmk_VA2MA(vmk_VA va, vmk_MA *ma) {
    Machine &m = M();
    vmk_VA dm = reinterpret_cast<vmk_VA>(m.dm);
    // Needs no lock, as the direct map stays where it is once M() has set it up.
    if (va >= dm && va - dm < kMachineSpan * VMK_PAGE_SIZE) {
        *ma = kMaBase + (va - dm);
        return VMK_OK;
    }
    {
        std::lock_guard<std::mutex> g(m.mu);
        // Finds the first mapping that starts above va; the one before it is the only one that can
        // contain va. For a two-page mapping at 0x10000, va 0x11234 has offset 0x1234, so the
        // result is mpns[1] with offset 0x234. It holds only to the end of that page, since the
        // next may lie elsewhere.
        auto it = m.maps.upper_bound(va);
        if (it != m.maps.begin()) {
            --it;
            u64 off = va - it->first;
            if (off < u64{it->second.n} * VMK_PAGE_SIZE) {
                *ma = (it->second.mpns[off >> VMK_PAGE_SHIFT] << VMK_PAGE_SHIFT) |
                      (va & (VMK_PAGE_SIZE - 1));
                return VMK_OK;
            }
        }
    }
    // Has to come last: vmk_Map addresses are ordinary host addresses too and would pass this test
    // with a foreign result.
    if (va >= kMinVa && va < kMaxVa) {
        *ma = va + kForeignBase;
        return VMK_OK;
    }
    *ma = 0;
    return VMK_MEM_BAD_PARAM;
}

// Gives n pages, in any order, one contiguous address range. Writes through it show in the direct
// map too, as both map the same file.
VMK_ReturnStatus vmk_Map(int module, const vmk_MPN *mpns, u32 n, vmk_VA *va) {
    if (!mpns || n == 0 || !va) return VMK_MEM_BAD_PARAM;
    Machine &m = M();
    std::lock_guard<std::mutex> g(m.mu);
    // All pages are checked before anything is mapped. Each must be allocated, but may belong to
    // any pool or to coherent memory.
    for (u32 i = 0; i < n; i++) {
        u64 idx = mpns[i] - kMpnBase;
        if (!is_machine_mpn(mpns[i]) || idx >= m.bump || m.owner[idx] == nullptr)
            return VMK_MEM_BAD_PARAM;
    }
    if (fault_due_locked(m, vmk::MemFault::map)) return VMK_MEM_NO_MEMORY;
    size_t len = size_t{n} * VMK_PAGE_SIZE;
    // Claims the whole range without access first, so the pieces placed over it with MAP_FIXED
    // replace only addresses that belong to this mapping.
    void *base = mmap(nullptr, len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) return VMK_MEM_NO_MEMORY;
    u8 *b = static_cast<u8 *>(base);
    for (u32 i = 0; i < n;) {
        // Adjacent pages share one mmap call: for pages {10, 11, 20} the first call maps two pages
        // and the second maps one.
        u32 run = 1;
        while (i + run < n && mpns[i + run] == mpns[i] + run) run++;
        void *p = mmap(b + size_t{i} * VMK_PAGE_SIZE, size_t{run} * VMK_PAGE_SIZE,
                       PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, m.fd,
                       static_cast<off_t>((mpns[i] - kMpnBase) * VMK_PAGE_SIZE));
        if (p == MAP_FAILED) {
            // Unmapping the whole range also removes the pieces already placed.
            munmap(base, len);
            return VMK_MEM_NO_MEMORY;
        }
        i += run;
    }
    m.maps.emplace(reinterpret_cast<vmk_VA>(base), Mapping{n, std::vector<vmk_MPN>(mpns, mpns + n)});
    *va = reinterpret_cast<vmk_VA>(base);
    return VMK_OK;
}

VMK_ReturnStatus vmk_Unmap(vmk_VA va) {
    Machine &m = M();
    std::lock_guard<std::mutex> g(m.mu);
    // Only the start address vmk_Map returned is accepted; an address inside the mapping counts as
    // a bad free.
    auto it = m.maps.find(va);
    if (it == m.maps.end()) {
        m.bad_frees++;
        return VMK_MEM_NOT_FOUND;
    }
    // Unmapped and erased under one lock, so a vmk_Map on another thread that gets the same
    // address does not meet the old entry.
    munmap(reinterpret_cast<void *>(va), size_t{it->second.n} * VMK_PAGE_SIZE);
    m.maps.erase(it);
    return VMK_OK;
}

// Returns null for size 0, which does not use up an injected failure. Waiting in interrupt context
// is only reported.
void *vmklnx_kmalloc(vmk_HeapID heap, size_t size, u32 flags) {
    if ((flags & VMK_GFP_WAIT) && in_interrupt()) vmk::memi::note_sleep_in_irq("vmklnx_kmalloc");
    if (size == 0 || vmk::memi::fault_due(vmk::MemFault::kmalloc)) return nullptr;
    // Blocks from a heap are not in kmalloc_blocks, so vmklnx_kfree must be given the same heap
    // for the count to stay right.
    if (heap != VMK_INVALID_HEAP_ID) return vmk_HeapAlloc(heap, size);
    void *p = std::malloc(size);
    if (p) M().kmalloc_blocks++;
    return p;
}

void vmklnx_kfree(vmk_HeapID heap, void *ptr) {
    if (!ptr) return;
    if (heap != VMK_INVALID_HEAP_ID) {
        vmk_HeapFree(heap, ptr);
        return;
    }
    M().kmalloc_blocks--;
    std::free(ptr);
}

void *vmklnx_vmalloc(size_t size) {
    if (size == 0 || vmk::memi::fault_due(vmk::MemFault::vmalloc)) return nullptr;
    void *p = std::malloc(size);
    if (p) M().vmalloc_blocks++;
    return p;
}

// Keeps its own count, so blocks from vmklnx_vmalloc must come back here and not through
// vmklnx_kfree.
void vmklnx_vfree(void *ptr) {
    if (!ptr) return;
    M().vmalloc_blocks--;
    std::free(ptr);
}

}  // extern "C"

namespace vmk {

// Replaces the plan for this kind, including what was left of an earlier one.
void mem_inject_fault(MemFault kind, unsigned skip, unsigned count) {
    Machine &m = M();
    std::lock_guard<std::mutex> g(m.mu);
    m.faults[static_cast<int>(kind)] = Fault{skip, count};
}

void mem_clear_faults() {
    Machine &m = M();
    std::lock_guard<std::mutex> g(m.mu);
    for (auto &f : m.faults) f = Fault{};
}

// Ignored without notice once a pool exists, because its reservation was accepted against the old
// size, or when pages exceeds the machine file.
void mem_set_machine_pages(u64 pages) {
    Machine &m = M();
    std::lock_guard<std::mutex> g(m.mu);
    if (m.pools.empty() && pages <= kMachineSpan) m.machine_pages = pages;
}

// Returns a copy of the pool's numbers, or a default PoolInfo if no pool has this name.
PoolInfo mem_pool_info(const char *name) {
    Machine &m = M();
    std::lock_guard<std::mutex> g(m.mu);
    for (auto *p : m.pools)
        if (std::strncmp(p->name, name, sizeof p->name - 1) == 0)
            return PoolInfo{true, p->reservation, p->limit, p->used, p->set_props_calls};
    return PoolInfo{};
}

}  // namespace vmk

namespace vmk::memi {

// The memory half of vmk::mem_report().
void fill_mem_report(MemReport *r) {
    Machine &m = M();
    std::lock_guard<std::mutex> g(m.mu);
    r->pools = m.pools.size();
    u64 pool_pages = 0;
    // Sums pool pages only; coherent pages are not in this figure.
    for (auto *p : m.pools) pool_pages += p->used;
    r->pool_pages = pool_pages;
    r->mappings = m.maps.size();
    r->kmalloc_blocks = m.kmalloc_blocks;
    r->vmalloc_blocks = m.vmalloc_blocks;
    r->leaked_pages = m.leaked_pages;
    r->bad_frees = m.bad_frees;
    r->sleep_in_irq = m.sleep_in_irq;
}

void count_bad_free() { M().bad_frees++; }

// Leaves the kmalloc and vmalloc counts alone: they follow blocks still allocated, and freeing
// those after a reset would take the counts below zero.
void reset_mem_counters() {
    Machine &m = M();
    std::lock_guard<std::mutex> g(m.mu);
    m.leaked_pages = 0;
    m.bad_frees = 0;
    m.sleep_in_irq = 0;
}

}  // namespace vmk::memi
