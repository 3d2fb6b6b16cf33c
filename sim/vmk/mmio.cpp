// Memory-mapped I/O: cookie mappings of bus regions, dispatched to their
// register handlers on the accessing thread; the BIOS area as host memory.
//
// An access takes no lock and writes no shared memory. The cookie mappings
// live in an immutable table that changes only by publishing a new copy.
// Each accessing thread owns a slot with a counter that is odd while the
// thread is inside an access. A change (a mapping made or undone, a region
// removed) publishes the new table, then waits until every thread that was
// inside an access has left it. After that no thread can see the old table,
// so it is freed, and a removed region's handlers are never entered again.
#include <vmk/mmio.h>

#include <errno.h>
#include <sched.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

namespace {

constexpr uintptr_t kPage = 4096;

struct region {
    u64 phys = 0;
    u64 len = 0;
    vmk::mmio_region_ops *ops = nullptr;
};

struct mapping {
    uintptr_t base = 0;     // first address handed out
    size_t len = 0;         // bytes mapped from base
    void *reserve = nullptr;
    size_t reserve_len = 0;
    u64 region_phys = 0;
    u64 region_offset = 0;  // offset of base inside the region
    vmk::mmio_region_ops *ops = nullptr;  // null once the region is removed
};

// What an access reads: the cookie mappings sorted by base. Never changed
// once published.
struct map_table {
    std::vector<mapping> maps;
};

// One per thread that ever made an access; never freed, reused after the
// thread ends.
struct reader_slot {
    std::atomic<u64> seq{0};  // odd while inside an access
    std::atomic<bool> owned{true};
    reader_slot *next = nullptr;
};

std::atomic<reader_slot *> g_slots{nullptr};

reader_slot *claim_slot()
{
    for (reader_slot *s = g_slots.load(std::memory_order_acquire); s; s = s->next) {
        bool f = false;
        if (!s->owned.load(std::memory_order_relaxed) &&
            s->owned.compare_exchange_strong(f, true, std::memory_order_acquire))
            return s;
    }
    reader_slot *s = new reader_slot;
    s->next = g_slots.load(std::memory_order_relaxed);
    while (!g_slots.compare_exchange_weak(s->next, s, std::memory_order_release,
                                          std::memory_order_relaxed)) {
    }
    return s;
}

struct thread_reader {
    reader_slot *slot = nullptr;
    unsigned depth = 0;  // a handler that itself makes accesses nests
    ~thread_reader()
    {
        if (slot)
            slot->owned.store(false, std::memory_order_release);
        slot = nullptr;
    }
};

thread_local thread_reader t_reader;

std::atomic<const map_table *> g_table{nullptr};

// Writers: every change to the mappings or regions, one at a time.
std::mutex g_write_lock;
map_table g_current;                        // the published table's contents
std::map<u64, region> g_regions;            // by phys
std::map<uintptr_t, unsigned> g_host_maps;  // mappings of host memory, counted

std::mutex g_bios_lock;
std::vector<u8> g_bios(vmk::BIOS_AREA_SIZE, 0);
bool g_bios_present = true;

// Waits until every thread that was inside an access when this was called
// has left it. The calling thread's own access (a handler that changes the
// mappings) is not waited for.
void wait_for_readers()
{
    std::atomic_thread_fence(std::memory_order_seq_cst);
    reader_slot *own = t_reader.slot;
    for (reader_slot *s = g_slots.load(std::memory_order_acquire); s; s = s->next) {
        if (s == own)
            continue;
        u64 seen = s->seq.load(std::memory_order_seq_cst);
        if (!(seen & 1))
            continue;
        while (s->seq.load(std::memory_order_seq_cst) == seen)
            sched_yield();
    }
}

// Publishes g_current and frees the table it replaces. Under g_write_lock.
void publish()
{
    const map_table *next = new map_table(g_current);
    const map_table *old = g_table.exchange(next, std::memory_order_seq_cst);
    wait_for_readers();
    delete old;
}

class access_guard {
public:
    access_guard()
    {
        thread_reader &t = t_reader;
        if (t.depth++ == 0) {
            if (!t.slot)
                t.slot = claim_slot();
            // Seen odd before the table pointer is read (both seq_cst).
            t.slot->seq.store(t.slot->seq.load(std::memory_order_relaxed) + 1,
                              std::memory_order_seq_cst);
        }
    }
    ~access_guard()
    {
        thread_reader &t = t_reader;
        if (--t.depth == 0)
            t.slot->seq.store(t.slot->seq.load(std::memory_order_relaxed) + 1,
                              std::memory_order_release);
    }
    access_guard(const access_guard &) = delete;
    access_guard &operator=(const access_guard &) = delete;
};

// The cookie mapping that contains [addr, addr + width), or null. Only
// inside an access_guard.
const mapping *find_cookie(const volatile void *addr, unsigned width)
{
    const map_table *t = g_table.load(std::memory_order_seq_cst);
    if (!t)
        return nullptr;
    uintptr_t a = reinterpret_cast<uintptr_t>(addr);
    auto it = std::upper_bound(t->maps.begin(), t->maps.end(), a,
                               [](uintptr_t v, const mapping &m) { return v < m.base; });
    if (it == t->maps.begin())
        return nullptr;
    --it;
    if (a < it->base || a + width > it->base + it->len)
        return nullptr;
    return &*it;
}

u64 all_ones(unsigned width) { return width >= 8 ? ~u64{0} : (u64{1} << (width * 8)) - 1; }

u64 do_read(const volatile void *addr, unsigned width)
{
    {
        access_guard g;
        if (const mapping *m = find_cookie(addr, width)) {
            if (!m->ops)
                return all_ones(width);
            return m->ops->mmio_read(m->region_offset + (reinterpret_cast<uintptr_t>(addr) - m->base),
                                     width) &
                   all_ones(width);
        }
    }
    switch (width) {
    case 1: return *static_cast<const volatile u8 *>(addr);
    case 2: return *static_cast<const volatile u16 *>(addr);
    case 4: return *static_cast<const volatile u32 *>(addr);
    default: return *static_cast<const volatile u64 *>(addr);
    }
}

void do_write(volatile void *addr, unsigned width, u64 value)
{
    {
        access_guard g;
        if (const mapping *m = find_cookie(addr, width)) {
            if (m->ops)
                m->ops->mmio_write(m->region_offset + (reinterpret_cast<uintptr_t>(addr) - m->base),
                                   width, value);
            return;
        }
    }
    switch (width) {
    case 1: *static_cast<volatile u8 *>(addr) = static_cast<u8>(value); break;
    case 2: *static_cast<volatile u16 *>(addr) = static_cast<u16>(value); break;
    case 4: *static_cast<volatile u32 *>(addr) = static_cast<u32>(value); break;
    default: *static_cast<volatile u64 *>(addr) = value; break;
    }
}

bool overlaps(u64 a, u64 alen, u64 b, u64 blen) { return a < b + blen && b < a + alen; }

}  // namespace

extern "C" void *ioremap_nocache(u64 phys, size_t len)
{
    if (len == 0 || phys + len < phys)
        return nullptr;
    {
        std::lock_guard<std::mutex> g(g_bios_lock);
        if (g_bios_present && phys >= vmk::BIOS_AREA_START &&
            phys + len <= vmk::BIOS_AREA_START + vmk::BIOS_AREA_SIZE) {
            uintptr_t base =
                reinterpret_cast<uintptr_t>(g_bios.data() + (phys - vmk::BIOS_AREA_START));
            std::lock_guard<std::mutex> wg(g_write_lock);
            ++g_host_maps[base];
            return reinterpret_cast<void *>(base);
        }
    }
    std::lock_guard<std::mutex> g(g_write_lock);
    const region *r = nullptr;
    auto it = g_regions.upper_bound(phys);
    if (it != g_regions.begin()) {
        --it;
        if (phys >= it->second.phys && phys + len <= it->second.phys + it->second.len)
            r = &it->second;
    }
    if (!r)
        return nullptr;
    uintptr_t page_off = static_cast<uintptr_t>(phys % kPage);
    size_t reserve_len = (page_off + len + kPage - 1) / kPage * kPage;
    void *res = mmap(nullptr, reserve_len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                     -1, 0);
    if (res == MAP_FAILED)
        return nullptr;
    mapping m;
    m.base = reinterpret_cast<uintptr_t>(res) + page_off;
    m.len = len;
    m.reserve = res;
    m.reserve_len = reserve_len;
    m.region_phys = r->phys;
    m.region_offset = phys - r->phys;
    m.ops = r->ops;
    auto &maps = g_current.maps;
    maps.insert(std::upper_bound(maps.begin(), maps.end(), m.base,
                                 [](uintptr_t v, const mapping &x) { return v < x.base; }),
                m);
    publish();
    return reinterpret_cast<void *>(m.base);
}

extern "C" void *ioremap(u64 phys, size_t len) { return ioremap_nocache(phys, len); }

extern "C" void iounmap(volatile void *addr)
{
    uintptr_t a = reinterpret_cast<uintptr_t>(addr);
    mapping m;
    {
        std::lock_guard<std::mutex> g(g_write_lock);
        auto &maps = g_current.maps;
        auto it = std::find_if(maps.begin(), maps.end(),
                               [a](const mapping &x) { return x.base == a; });
        if (it == maps.end()) {
            auto h = g_host_maps.find(a);
            if (h != g_host_maps.end()) {
                if (--h->second == 0)
                    g_host_maps.erase(h);
                return;
            }
            std::fprintf(stderr, "vmk: iounmap of an address that is not mapped (%p)\n",
                         const_cast<void *>(addr));
            return;
        }
        m = *it;
        maps.erase(it);
        publish();
    }
    if (m.reserve)
        munmap(m.reserve, m.reserve_len);
}

extern "C" u8 readb(const volatile void *addr) { return static_cast<u8>(do_read(addr, 1)); }
extern "C" u16 readw(const volatile void *addr) { return static_cast<u16>(do_read(addr, 2)); }
extern "C" u32 readl(const volatile void *addr) { return static_cast<u32>(do_read(addr, 4)); }
extern "C" u64 readq(const volatile void *addr) { return do_read(addr, 8); }
extern "C" void writeb(u8 value, volatile void *addr) { do_write(addr, 1, value); }
extern "C" void writew(u16 value, volatile void *addr) { do_write(addr, 2, value); }
extern "C" void writel(u32 value, volatile void *addr) { do_write(addr, 4, value); }
extern "C" void writeq(u64 value, volatile void *addr) { do_write(addr, 8, value); }

extern "C" void memcpy_fromio(void *dst, const volatile void *src, size_t len)
{
    u8 *d = static_cast<u8 *>(dst);
    const volatile u8 *s = static_cast<const volatile u8 *>(src);
    for (size_t i = 0; i < len; ++i)
        d[i] = readb(s + i);
}

extern "C" void memcpy_toio(volatile void *dst, const void *src, size_t len)
{
    volatile u8 *d = static_cast<volatile u8 *>(dst);
    const u8 *s = static_cast<const u8 *>(src);
    for (size_t i = 0; i < len; ++i)
        writeb(s[i], d + i);
}

namespace vmk {

void bios_area_set(const void *bytes, size_t len)
{
    std::lock_guard<std::mutex> g(g_bios_lock);
    if (len > BIOS_AREA_SIZE)
        len = BIOS_AREA_SIZE;
    std::memset(g_bios.data(), 0, g_bios.size());
    if (len)
        std::memcpy(g_bios.data(), bytes, len);
    g_bios_present = true;
}

void bios_area_remove()
{
    std::lock_guard<std::mutex> g(g_bios_lock);
    g_bios_present = false;
}

size_t ioremap_count()
{
    std::lock_guard<std::mutex> g(g_write_lock);
    size_t n = g_current.maps.size();
    for (auto &kv : g_host_maps)
        n += kv.second;
    return n;
}

int mmio_add_region(u64 phys, u64 len, mmio_region_ops *ops)
{
    if (!ops || len == 0 || phys + len < phys)
        return -EINVAL;
    if (overlaps(phys, len, BIOS_AREA_START, BIOS_AREA_SIZE))
        return -EBUSY;
    std::lock_guard<std::mutex> g(g_write_lock);
    for (auto &kv : g_regions)
        if (overlaps(phys, len, kv.second.phys, kv.second.len))
            return -EBUSY;
    region r;
    r.phys = phys;
    r.len = len;
    r.ops = ops;
    g_regions[phys] = r;
    return 0;
}

void mmio_remove_region(u64 phys)
{
    std::lock_guard<std::mutex> g(g_write_lock);
    auto it = g_regions.find(phys);
    if (it == g_regions.end())
        return;
    g_regions.erase(it);
    // Mappings of the region stay until iounmap, reading all ones.
    bool changed = false;
    for (mapping &m : g_current.maps)
        if (m.ops && m.region_phys == phys) {
            m.ops = nullptr;
            changed = true;
        }
    if (changed)
        publish();
}

}  // namespace vmk
