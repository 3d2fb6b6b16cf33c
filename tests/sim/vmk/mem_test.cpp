// Host memory and DMA services: translation, pools, mappings, faults and the
// card's view of bus addresses.
#include <gtest/gtest.h>

#include <vmk/dma.h>
#include <vmk/mem.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// Owns a pool for the length of a scope. A test's locals are destroyed before TearDown runs, so
// the pool count there is already back to zero.
struct Pool {
    vmk_MemPool pool = nullptr;
    explicit Pool(const char *name, u64 pages) {
        vmk_MemPoolProps p = {};
        p.name = name;
        p.memPoolType = VMK_MEM_POOL_LEAF;
        p.resourceProps = {pages, pages};
        EXPECT_EQ(VMK_OK, vmk_MemPoolCreate(&p, &pool));
    }
    ~Pool() { vmk_MemPoolDestroy(pool); }
    // A failed allocation is recorded without stopping the test, so a caller that cannot go on
    // without the page has to check the result itself.
    vmk_MPN page() {
        vmk_MPN m = 0;
        EXPECT_EQ(VMK_OK, vmk_MemPoolAlloc(pool, 1, 1, VMK_MEMPOOL_NO_WAIT, &m));
        return m;
    }
};

// TearDown requires that no pool or mapping is left behind by a test. It does not check leaked
// pages or bad frees, because some tests cause them on purpose and check the numbers themselves.
class HostMem : public ::testing::Test {
protected:
    void SetUp() override {
        vmk::mem_clear_faults();
        vmk::mem_reset_counters();
    }
    void TearDown() override {
        vmk::MemReport r = vmk::mem_report();
        EXPECT_EQ(0u, r.pools);
        EXPECT_EQ(0u, r.mappings);
        EXPECT_EQ(0u, r.dma_mappings);
        EXPECT_EQ(0u, r.dma_coherent);
        vmk::mem_clear_faults();
    }
};

void *va_of(vmk_MA ma) {
    vmk_VA va = 0;
    EXPECT_EQ(VMK_OK, vmk_MA2VA(ma, &va));
    return reinterpret_cast<void *>(va);
}

TEST_F(HostMem, TranslationIsDistinctAndRoundTrips) {
    Pool p("t-pool", 8);
    vmk_MPN m = p.page();
    ASSERT_NE(0u, m);
    // Pages are 4096 bytes, so shifting the page number by 12 gives its machine address. The extra
    // 100 checks that the offset within the page survives both directions.
    void *va = va_of((m << 12) + 100);
    // The two kinds of address must differ in value, so code that uses one in place of the other
    // does not work by accident.
    EXPECT_NE(reinterpret_cast<vmk_VA>(va), (m << 12) + 100);
    vmk_MA back = 0;
    ASSERT_EQ(VMK_OK, vmk_VA2MA(reinterpret_cast<vmk_VA>(va), &back));
    EXPECT_EQ((m << 12) + 100, back);

    // Other memory of the process translates as well.
    std::vector<u8> buf(64);
    ASSERT_EQ(VMK_OK, vmk_VA2MA(reinterpret_cast<vmk_VA>(buf.data()), &back));
    EXPECT_EQ(static_cast<void *>(buf.data()), va_of(back));

    // Addresses that cannot be memory fail.
    vmk_VA v;
    vmk_MA ma;
    EXPECT_NE(VMK_OK, vmk_VA2MA(0x100, &ma));
    // The variable was not initialized, so the failing call itself has to store the zero.
    EXPECT_EQ(0u, ma);
    EXPECT_NE(VMK_OK, vmk_MA2VA(0x8, &v));
    vmk_MemPoolFree(p.pool, m, 1);
}

TEST_F(HostMem, MapAliasesPoolPages) {
    Pool p("t-map", 8);
    vmk_MPN pages[3] = {p.page(), p.page(), p.page()};
    std::swap(pages[0], pages[2]);  // not in machine order
    vmk_VA va = 0;
    ASSERT_EQ(VMK_OK, vmk_Map(0, pages, 3, &va));
    auto *range = reinterpret_cast<u8 *>(va);
    // Each page gets its own value, 0xa0 to 0xa2, written through the mapping and read through the
    // page's own address, so swapped pages would show. Translating the mapped address must give
    // the underlying page: for i = 1, va + 4103 becomes pages[1] * 4096 + 7.
    for (int i = 0; i < 3; i++) {
        range[i * 4096 + 7] = static_cast<u8>(0xa0 + i);
        EXPECT_EQ(0xa0 + i, static_cast<u8 *>(va_of(pages[i] << 12))[7]);
        vmk_MA ma = 0;
        ASSERT_EQ(VMK_OK, vmk_VA2MA(va + i * 4096 + 7, &ma));
        EXPECT_EQ((pages[i] << 12) + 7, ma);
    }
    EXPECT_EQ(VMK_OK, vmk_Unmap(va));
    EXPECT_NE(VMK_OK, vmk_Unmap(va));
    for (auto m : pages) vmk_MemPoolFree(p.pool, m, 1);
}

TEST_F(HostMem, PoolLimitReservationAndLeaks) {
    // A small machine makes the request for 2000 pages below impossible, while raising the pool
    // from 2 to 3 pages still fits.
    vmk::mem_set_machine_pages(1000);
    {
        Pool p("t-limit", 2);
        vmk_MPN a = p.page(), b = p.page(), c = 0;
        EXPECT_EQ(VMK_MEM_NO_MEMORY, vmk_MemPoolAlloc(p.pool, 1, 1, VMK_MEMPOOL_NO_WAIT, &c));
        // Nothing frees a page in the meantime, so the wait has to end with the same error instead
        // of blocking.
        EXPECT_EQ(VMK_MEM_NO_MEMORY, vmk_MemPoolAlloc(p.pool, 1, 1, 20, &c));  // bounded wait
        vmk_MemPoolResourceProps big = {2000, 2000};
        EXPECT_EQ(VMK_MEM_NO_MEMORY, vmk_MemPoolSetProps(p.pool, &big));
        vmk_MemPoolResourceProps more = {3, 3};
        EXPECT_EQ(VMK_OK, vmk_MemPoolSetProps(p.pool, &more));
        EXPECT_EQ(VMK_OK, vmk_MemPoolAlloc(p.pool, 1, 1, VMK_MEMPOOL_NO_WAIT, &c));
        EXPECT_EQ(3u, vmk::mem_pool_info("t-limit").used);
        vmk_MemPoolFree(p.pool, a, 1);
        // The refused second free is the one bad free in the report, and it must not lower the
        // number of pages in use.
        EXPECT_NE(VMK_OK, vmk_MemPoolFree(p.pool, a, 1));  // not live any more
        (void)b;
    }
    // The inner scope has ended, so the pool was destroyed with b and c still allocated. Those are
    // the two leaked pages.
    vmk::MemReport r = vmk::mem_report();
    EXPECT_EQ(2u, r.leaked_pages);
    EXPECT_EQ(1u, r.bad_frees);
    // The machine size is global, so the small value must not stay in force for later tests.
    vmk::mem_set_machine_pages(4ull << 20);
}

TEST_F(HostMem, FaultsSkipThenFail) {
    // With skip 2 and count 1, calls one and two succeed, the third fails and the fourth succeeds
    // again. A count of ~0u keeps failing for as long as a case runs.
    struct Case {
        unsigned skip, count;
        std::vector<bool> expect;  // success per call
    } cases[] = {
        {0, 1, {false, true, true}},
        {2, 1, {true, true, false, true}},
        {1, ~0u, {true, false, false, false}},
    };
    for (const auto &c : cases) {
        vmk::mem_inject_fault(vmk::MemFault::vmalloc, c.skip, c.count);
        for (size_t i = 0; i < c.expect.size(); i++) {
            void *p = vmklnx_vmalloc(16);
            EXPECT_EQ(c.expect[i], p != nullptr) << "skip " << c.skip << " call " << i;
            // After an injected failure this passes null, so the free function has to accept it.
            vmklnx_vfree(p);
        }
        // Ends the fault before the next case, which matters most for a count that is not used up.
        vmk::mem_clear_faults();
    }
    EXPECT_EQ(0u, vmk::mem_report().vmalloc_blocks);
}

TEST_F(HostMem, CardSeesOnlyLiveMappingsInTheirDirection) {
    Pool p("t-dma", 4);
    vmk_MPN m = p.page();
    u8 *host = static_cast<u8 *>(va_of(m << 12));
    std::memset(host, 0x5a, 4096);
    // The mapping covers bytes 512 to 767 of the page. To-device means that the card may read them
    // but not write them.
    dma_addr_t bus = dma_map_page(nullptr, m, 512, 256, DMA_TO_DEVICE);
    ASSERT_FALSE(dma_mapping_error(nullptr, bus));
    EXPECT_EQ(host + 512, vmk::dma_bus_to_host(bus, 256, vmk::DmaAccess::read));
    // Translation works from the middle of a mapping too: 88 bytes in is host offset 512 + 88 =
    // 600.
    EXPECT_EQ(host + 600, vmk::dma_bus_to_host(bus + 88, 16));
    EXPECT_EQ(nullptr, vmk::dma_bus_to_host(bus, 257));                            // runs past it
    EXPECT_EQ(nullptr, vmk::dma_bus_to_host(bus, 16, vmk::DmaAccess::write));      // wrong way
    dma_unmap_single(nullptr, bus, 256, DMA_TO_DEVICE);
    EXPECT_FALSE(vmk::dma_mapping_live(bus, 1));
    EXPECT_EQ(nullptr, vmk::dma_bus_to_host(bus, 16));
    // The three are the request for 257 bytes, the write and the read after the unmap. Asking
    // whether a mapping is live does not count.
    EXPECT_EQ(3u, vmk::dma_bad_accesses());
    dma_unmap_single(nullptr, bus, 256, DMA_TO_DEVICE);  // twice
    EXPECT_EQ(1u, vmk::mem_report().bad_frees);

    // Offset 4000 plus 200 bytes ends at 4200, past the 4096-byte page, so the mapping is refused.
    // The next one is valid and fails only through the injected fault.
    EXPECT_TRUE(dma_mapping_error(nullptr, dma_map_page(nullptr, m, 4000, 200, DMA_TO_DEVICE)));
    vmk::mem_inject_fault(vmk::MemFault::dma_map, 0, 1);
    EXPECT_TRUE(dma_mapping_error(nullptr, dma_map_page(nullptr, m, 0, 8, DMA_TO_DEVICE)));
    vmk_MemPoolFree(p.pool, m, 1);
}

// One buffer mapped by several requests at once, in both directions: each
// mapping counts and each unmap removes exactly one, in any order; the card
// sees the buffer in a direction while a mapping of that direction lives.
TEST_F(HostMem, RepeatedMappingsOfOneBufferLiveUntilTheLastUnmap) {
    Pool p("t-dma2", 4);
    vmk_MPN m = p.page();
    u8 *host = static_cast<u8 *>(va_of(m << 12));
    dma_addr_t to[3], from;
    for (auto &b : to) {
        b = dma_map_page(nullptr, m, 0, 4096, DMA_TO_DEVICE);
        ASSERT_FALSE(dma_mapping_error(nullptr, b));
    }
    from = dma_map_page(nullptr, m, 0, 4096, DMA_FROM_DEVICE);
    EXPECT_EQ(4u, vmk::mem_report().dma_mappings);
    // Unmapping out of the order of creation shows that removal does not depend on it. The count
    // goes from 4 to 2, and both directions still have one mapping.
    dma_unmap_single(nullptr, to[1], 4096, DMA_TO_DEVICE);
    dma_unmap_single(nullptr, to[0], 4096, DMA_TO_DEVICE);
    EXPECT_EQ(2u, vmk::mem_report().dma_mappings);
    EXPECT_EQ(host, vmk::dma_bus_to_host(to[2], 4096, vmk::DmaAccess::read));
    EXPECT_EQ(host, vmk::dma_bus_to_host(from, 4096, vmk::DmaAccess::write));
    dma_unmap_single(nullptr, from, 4096, DMA_FROM_DEVICE);
    // The other direction's mapping is still live here, but it must not make the buffer writable
    // for the card.
    EXPECT_EQ(nullptr, vmk::dma_bus_to_host(from, 4096, vmk::DmaAccess::write));
    EXPECT_EQ(host, vmk::dma_bus_to_host(to[2], 4096, vmk::DmaAccess::read));
    dma_unmap_single(nullptr, to[2], 4096, DMA_TO_DEVICE);
    EXPECT_FALSE(vmk::dma_mapping_live(to[2], 1));
    EXPECT_EQ(0u, vmk::mem_report().bad_frees);
    dma_unmap_single(nullptr, to[2], 4096, DMA_TO_DEVICE);  // one more than were made
    EXPECT_EQ(1u, vmk::mem_report().bad_frees);
    vmk::dma_reset_counters();
    vmk_MemPoolFree(p.pool, m, 1);
}

// Mappings that cross 2 MiB bus boundaries, streaming and coherent: seen
// whole from every address they cover, counted once, and gone from every
// address once unmapped.
TEST_F(HostMem, MappingsAcrossBusRegionsAreSeenAndRemovedWhole) {
    constexpr size_t kRegion = size_t{2} << 20;
    std::vector<u8> heap(3 * kRegion);
    // Starting 100 bytes in, the mapping still ends inside the buffer. At almost 6 MiB it crosses
    // at least two boundaries wherever it is placed.
    const size_t len = heap.size() - 4096;
    dma_addr_t s = dma_map_single(nullptr, heap.data() + 100, len, DMA_TO_DEVICE);
    ASSERT_FALSE(dma_mapping_error(nullptr, s));
    dma_addr_t c = 0;
    // One region plus 8192 bytes crosses a boundary at any bus address and leaves room behind it
    // for the probe at boundary + 4096.
    auto *cpu = static_cast<u8 *>(dma_alloc_coherent(nullptr, kRegion + 8192, &c, VMK_GFP_KERNEL));
    ASSERT_NE(nullptr, cpu);
    EXPECT_EQ(2u, vmk::dma_live_mappings());
    EXPECT_EQ(1u, vmk::mem_report().dma_mappings);
    EXPECT_EQ(1u, vmk::mem_report().dma_coherent);
    for (dma_addr_t bus : {s, c}) {
        const size_t n = bus == s ? len : kRegion + 8192;
        // Rounds up to the next region start: 0x2ff000 becomes 0x3fffff and then 0x400000. An
        // address already on a boundary moves on to the following one.
        const dma_addr_t boundary = (bus | (kRegion - 1)) + 1;
        ASSERT_LT(boundary, bus + n);
        const u8 *base = bus == s ? heap.data() + 100 : cpu;
        // The first probe straddles the boundary, the second lies wholly in the next region and
        // the third covers the last 16 bytes of the mapping.
        for (dma_addr_t at : {boundary - 8, boundary + 4096, bus + n - 16})
            EXPECT_EQ(base + (at - bus), vmk::dma_bus_to_host(at, 16, vmk::DmaAccess::read)) << std::hex << at;
        EXPECT_EQ(base, vmk::dma_bus_to_host(bus, n, vmk::DmaAccess::read));
        EXPECT_EQ(nullptr, vmk::dma_bus_to_host(bus + n - 8, 16, vmk::DmaAccess::read));  // runs past it
    }
    dma_unmap_single(nullptr, s, len, DMA_TO_DEVICE);
    dma_free_coherent(nullptr, kRegion + 8192, cpu, c);
    EXPECT_EQ(0u, vmk::dma_live_mappings());
    for (dma_addr_t bus : {s, c}) {
        const dma_addr_t boundary = (bus | (kRegion - 1)) + 1;
        EXPECT_FALSE(vmk::dma_mapping_live(bus, 1));
        EXPECT_FALSE(vmk::dma_mapping_live(boundary + 4096, 1)) << std::hex << boundary;
    }
    EXPECT_EQ(0u, vmk::mem_report().bad_frees);
}

// The card translating a live mapping while the driver maps and unmaps
// others next to it and across the same regions: every translation finds
// it, every unmap finds its own.
TEST_F(HostMem, TranslationRacesMapAndUnmap) {
    std::vector<u8> heap(size_t{4} << 20);
    // This mapping stays live for the whole race, so any failed or wrong translation of it counts
    // as a miss.
    dma_addr_t held = dma_map_single(nullptr, heap.data() + 8192, 4096, DMA_FROM_DEVICE);
    ASSERT_FALSE(dma_mapping_error(nullptr, held));
    std::atomic<bool> stop{false};
    std::atomic<u64> missed{0};
    std::thread card([&] {
        while (!stop.load(std::memory_order_relaxed))
            if (vmk::dma_bus_to_host(held + 64, 512, vmk::DmaAccess::write) != heap.data() + 8192 + 64) missed++;
    });
    for (int round = 0; round < 20000; ++round) {
        // The offsets are multiples of 12288 and wrap after 336 rounds. The longest mapping is
        // nine pages, 36864 bytes, so the 65536 kept free at the end is enough. In round 335 the
        // offset is 0 and the length three pages, which covers the held page as well, in the
        // opposite direction.
        size_t off = (size_t(round) * 12288 + 4096 * 3) % (heap.size() - 65536);
        dma_addr_t a = dma_map_single(nullptr, heap.data() + off, 4096 * (1 + round % 9), DMA_TO_DEVICE);
        ASSERT_FALSE(dma_mapping_error(nullptr, a));
        dma_unmap_single(nullptr, a, 4096 * (1 + round % 9), DMA_TO_DEVICE);
    }
    stop = true;
    // The thread must have ended before the held mapping is removed, or it would translate an
    // address that is no longer mapped.
    card.join();
    EXPECT_EQ(0u, missed.load());
    dma_unmap_single(nullptr, held, 4096, DMA_FROM_DEVICE);
    EXPECT_EQ(0u, vmk::mem_report().bad_frees);
    EXPECT_EQ(0u, vmk::dma_bad_accesses());
}

TEST_F(HostMem, CoherentBufferIsZeroedAndShared) {
    dma_addr_t bus = 0;
    auto *cpu = static_cast<u8 *>(dma_alloc_coherent(nullptr, 3 * 4096, &bus, VMK_GFP_KERNEL));
    ASSERT_NE(nullptr, cpu);
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(cpu) % 4096);
    // The step of 997 bytes samples all three pages at varying offsets.
    for (int i = 0; i < 3 * 4096; i += 997) EXPECT_EQ(0, cpu[i]);
    // The pointer refers to the third page of the same memory, so the card's write must be visible
    // to the processor without any sync call.
    auto *card = static_cast<u8 *>(vmk::dma_bus_to_host(bus + 8192, 4096, vmk::DmaAccess::write));
    ASSERT_NE(nullptr, card);
    card[5] = 0x77;
    EXPECT_EQ(0x77, cpu[8192 + 5]);
    dma_free_coherent(nullptr, 3 * 4096, cpu, bus);
    EXPECT_EQ(nullptr, vmk::dma_bus_to_host(bus, 8));
}

}  // namespace
