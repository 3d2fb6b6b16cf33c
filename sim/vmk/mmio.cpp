// Memory-mapped I/O: cookie mappings of bus regions, dispatched to their
// register handlers on the accessing thread; the BIOS area as host memory.
#include <vmk/mmio.h>

#include <errno.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace {

constexpr uintptr_t kPage = 4096;

struct region {
    u64 phys = 0;
    u64 len = 0;
    vmk::mmio_region_ops *ops = nullptr;  // null once removed
    std::shared_mutex access;              // shared per access, exclusive to remove
};

struct mapping {
    uintptr_t base = 0;     // first address handed out
    size_t len = 0;         // bytes mapped from base
    void *reserve = nullptr;
    size_t reserve_len = 0;
    std::shared_ptr<region> r;  // null for host memory
    u64 region_offset = 0;      // offset of base inside the region
};

std::shared_mutex g_maps_lock;
std::map<uintptr_t, mapping> g_maps;  // by base
std::map<u64, std::shared_ptr<region>> g_regions;  // by phys
std::map<uintptr_t, unsigned> g_host_maps;         // mappings of host memory, counted

std::mutex g_bios_lock;
std::vector<u8> g_bios(vmk::BIOS_AREA_SIZE, 0);
bool g_bios_present = true;

// The mapping that contains [addr, addr + width), when it is a cookie.
bool find_cookie(const volatile void *addr, unsigned width, std::shared_ptr<region> &r,
                 u64 &offset)
{
    uintptr_t a = reinterpret_cast<uintptr_t>(addr);
    std::shared_lock<std::shared_mutex> g(g_maps_lock);
    auto it = g_maps.upper_bound(a);
    if (it == g_maps.begin())
        return false;
    --it;
    const mapping &m = it->second;
    if (a < m.base || a + width > m.base + m.len || !m.r)
        return false;
    r = m.r;
    offset = m.region_offset + (a - m.base);
    return true;
}

u64 all_ones(unsigned width) { return width >= 8 ? ~u64{0} : (u64{1} << (width * 8)) - 1; }

u64 do_read(const volatile void *addr, unsigned width)
{
    std::shared_ptr<region> r;
    u64 off = 0;
    if (find_cookie(addr, width, r, off)) {
        std::shared_lock<std::shared_mutex> g(r->access);
        if (!r->ops)
            return all_ones(width);
        return r->ops->mmio_read(off, width) & all_ones(width);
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
    std::shared_ptr<region> r;
    u64 off = 0;
    if (find_cookie(addr, width, r, off)) {
        std::shared_lock<std::shared_mutex> g(r->access);
        if (r->ops)
            r->ops->mmio_write(off, width, value);
        return;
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
            std::unique_lock<std::shared_mutex> mg(g_maps_lock);
            ++g_host_maps[base];
            return reinterpret_cast<void *>(base);
        }
    }
    std::shared_ptr<region> r;
    {
        std::shared_lock<std::shared_mutex> g(g_maps_lock);
        auto it = g_regions.upper_bound(phys);
        if (it != g_regions.begin()) {
            --it;
            if (phys >= it->second->phys && phys + len <= it->second->phys + it->second->len)
                r = it->second;
        }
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
    m.r = r;
    m.region_offset = phys - r->phys;
    std::unique_lock<std::shared_mutex> g(g_maps_lock);
    g_maps[m.base] = m;
    return reinterpret_cast<void *>(m.base);
}

extern "C" void *ioremap(u64 phys, size_t len) { return ioremap_nocache(phys, len); }

extern "C" void iounmap(volatile void *addr)
{
    uintptr_t a = reinterpret_cast<uintptr_t>(addr);
    mapping m;
    {
        std::unique_lock<std::shared_mutex> g(g_maps_lock);
        auto it = g_maps.find(a);
        if (it == g_maps.end()) {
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
        m = it->second;
        g_maps.erase(it);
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
    std::shared_lock<std::shared_mutex> g(g_maps_lock);
    size_t n = g_maps.size();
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
    std::unique_lock<std::shared_mutex> g(g_maps_lock);
    for (auto &kv : g_regions)
        if (overlaps(phys, len, kv.second->phys, kv.second->len))
            return -EBUSY;
    auto r = std::make_shared<region>();
    r->phys = phys;
    r->len = len;
    r->ops = ops;
    g_regions[phys] = r;
    return 0;
}

void mmio_remove_region(u64 phys)
{
    std::shared_ptr<region> r;
    {
        std::unique_lock<std::shared_mutex> g(g_maps_lock);
        auto it = g_regions.find(phys);
        if (it == g_regions.end())
            return;
        r = it->second;
        g_regions.erase(it);
    }
    std::unique_lock<std::shared_mutex> g(r->access);
    r->ops = nullptr;
}

}  // namespace vmk
