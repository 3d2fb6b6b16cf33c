// The driver's page pool, private heap and module-heap wrappers over the
// host stand-in.
#include <gtest/gtest.h>

#include "kzmt_mem.h"

#include <vmk/log.h>
#include <vmk/mem.h>
#include <vmk/sync.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

class DriverMem : public ::testing::Test {
protected:
    void SetUp() override {
        vmk::mem_clear_faults();
        vmk::mem_reset_counters();
        vmk::log_clear();
    }
    void TearDown() override {
        vmk::mem_clear_faults();
        vmk::MemReport r = vmk::mem_report();
        EXPECT_EQ(0u, r.pools);
        EXPECT_EQ(0u, r.pool_pages);
        EXPECT_EQ(0u, r.mappings);
        EXPECT_EQ(0u, r.vmalloc_blocks);
        EXPECT_EQ(0u, r.leaked_pages);
        EXPECT_EQ(0u, r.bad_frees);
    }
    static kzmt_mem_stats stats() {
        kzmt_mem_stats s;
        kzmt_mem_get_stats(&s);
        return s;
    }
};

class WithMemory : public DriverMem {
protected:
    void SetUp() override {
        DriverMem::SetUp();
        ASSERT_EQ(0, izmt_init_memory());
    }
    void TearDown() override {
        izmt_cleanup_memory();
        DriverMem::TearDown();
    }
};

TEST_F(WithMemory, PagesAreZeroedAndTranslate) {
    u64 pfn = kzmt_alloc_0_page(KZMT_PAGE_NORMAL);
    ASSERT_NE(0u, pfn);
    auto *p = static_cast<u8 *>(kzmt_page_address(pfn));
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(p) % KZMT_PAGE_SIZE);
    EXPECT_EQ(pfn, kzmt_page_from_virt(p + 123));
    std::memset(p, 0xee, KZMT_PAGE_SIZE);
    kzmt_free_page(pfn);
    u64 again = kzmt_alloc_0_page(KZMT_PAGE_NOWAIT);
    auto *q = static_cast<u8 *>(kzmt_page_address(again));
    for (u32 i = 0; i < KZMT_PAGE_SIZE; i += 511) EXPECT_EQ(0, q[i]);
    EXPECT_EQ(1, stats().pages_used);
    kzmt_free_page(again);
    EXPECT_EQ(0, stats().pages_used);
    EXPECT_EQ(KZMT_POOL_PAGES_STEP, vmk::mem_pool_info("zmt").reservation);
}

// The reservation grows once used + headroom reaches it; a refused growth is
// logged and the page is still handed out.
TEST_F(WithMemory, ReservationGrowsAtItsHeadroom) {
    struct Case {
        u32 flags;
        s64 headroom;
    } cases[] = {{KZMT_PAGE_NORMAL, 512}, {KZMT_PAGE_NOWAIT, 256}};
    std::vector<u64> pages;
    for (const auto &c : cases) {
        const s64 at = KZMT_POOL_PAGES_STEP - c.headroom;  // first used value that grows
        while (stats().pages_used < at) pages.push_back(kzmt_alloc_0_page(c.flags));
        EXPECT_EQ(KZMT_POOL_PAGES_STEP, stats().pages_reserved) << c.flags;
        vmk::mem_inject_fault(vmk::MemFault::pool_set_props, 0, 1);
        pages.push_back(kzmt_alloc_0_page(c.flags));
        EXPECT_NE(0u, pages.back());
        EXPECT_EQ(KZMT_POOL_PAGES_STEP, stats().pages_reserved);
        EXPECT_TRUE(vmk::log_contains("<3>zmterr Failure to increase mem pool to 210000, g_pages_used=" +
                                      std::to_string(at)));
        pages.push_back(kzmt_alloc_0_page(c.flags));
        EXPECT_EQ(2 * KZMT_POOL_PAGES_STEP, stats().pages_reserved);
        EXPECT_EQ(2u * KZMT_POOL_PAGES_STEP, vmk::mem_pool_info("zmt").limit);
        for (u64 p : pages) kzmt_free_page(p);
        pages.clear();
        // The reservation never shrinks: start the next case afresh.
        izmt_cleanup_memory();
        ASSERT_EQ(0, izmt_init_memory());
    }
}

TEST_F(WithMemory, NoPageIsLoggedAndGivesZero) {
    vmk::mem_inject_fault(vmk::MemFault::pool_alloc, 0, 1);
    EXPECT_EQ(0u, kzmt_alloc_0_page(KZMT_PAGE_NORMAL));
    EXPECT_TRUE(vmk::log_contains("<3>zmterr out of pages! g_pages_reserved=105000 g_pages_used=0"));
    EXPECT_EQ(0, stats().pages_used);
}

// Only the no-wait forms may be used where sleeping is not allowed.
TEST_F(WithMemory, NoWaitFormsDoNotSleepInInterruptContext) {
    {
        vmk::irq_context irq;
        u64 p = kzmt_alloc_0_page(KZMT_PAGE_NOWAIT);
        void *m = kzmt_malloc_atomic(64);
        EXPECT_NE(0u, p);
        EXPECT_NE(nullptr, m);
        kzmt_free(m, 64);
        kzmt_free_page(p);
    }
    EXPECT_EQ(0u, vmk::mem_report().sleep_in_irq);
    {
        vmk::irq_context irq;
        kzmt_free(kzmt_malloc(64), 64);
    }
    EXPECT_EQ(1u, vmk::mem_report().sleep_in_irq);
    vmk::mem_reset_counters();
}

TEST_F(WithMemory, HeapBlocksAreAlignedSizedAndIndependent) {
    const size_t sizes[] = {1, 8, 16, 24, 100, 496, 512, 4000, 4096, 65536, 1000000};
    std::vector<std::pair<u8 *, size_t>> blocks;
    for (size_t i = 0; i < std::size(sizes); i++) {
        auto *p = static_cast<u8 *>(kzmt_vmalloc(sizes[i]));
        ASSERT_NE(nullptr, p) << sizes[i];
        EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(p) % 16) << sizes[i];
        EXPECT_GE(kzmt_vmalloc_usable_size(p), sizes[i]);
        std::memset(p, static_cast<int>(i + 1), sizes[i]);
        blocks.push_back({p, sizes[i]});
    }
    EXPECT_EQ(std::size(sizes), stats().heap_blocks);
    for (size_t i = 0; i < blocks.size(); i++)
        for (size_t j = 0; j < blocks[i].second; j += 97) ASSERT_EQ(i + 1, blocks[i].first[j]);
    // Freed neighbours coalesce: a block as large as three freed ones fits in
    // their place without the heap growing.
    u64 footprint = stats().heap_footprint;
    kzmt_vfree(blocks[7].first, 0);
    kzmt_vfree(blocks[9].first, 0);
    kzmt_vfree(blocks[8].first, 0);
    void *big = kzmt_vmalloc(4000 + 4096 + 65536);
    EXPECT_EQ(blocks[7].first, big);
    EXPECT_EQ(footprint, stats().heap_footprint);
    kzmt_vfree(big, 0);
    for (size_t i = 0; i < blocks.size(); i++)
        if (i < 7 || i > 9) kzmt_vfree(blocks[i].first, 0);
    EXPECT_EQ(0u, stats().heap_in_use);
    EXPECT_EQ(0u, stats().heap_footprint % 0x10000);
    kzmt_vfree(nullptr, 0);
}

TEST_F(WithMemory, HeapGrowsByWholeHeapsAndRefusesHugeBlocks) {
    EXPECT_EQ(1u, stats().heaps);
    void *a = kzmt_vmalloc(200u << 20);
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(1u, stats().heaps);
    vmk::log_clear();
    void *b = kzmt_vmalloc(100u << 20);  // does not fit the rest of the first heap
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(2u, stats().heaps);
    EXPECT_EQ(2u * KZMT_VM_HEAP_PAGES, stats().vm_pages_reserved);
    EXPECT_TRUE(vmk::log_contains("<6>zmtinf Successfully created new heap of 252 MB."));
    EXPECT_EQ(nullptr, kzmt_vmalloc(300u << 20));
    EXPECT_EQ(2u, stats().heaps);
    kzmt_vfree(a, 0);
    kzmt_vfree(b, 0);
}

TEST_F(WithMemory, MoreCoreRules) {
    void *top = izmt_more_core(0);
    ASSERT_NE(reinterpret_cast<void *>(-1), top);
    EXPECT_EQ(reinterpret_cast<void *>(-1), izmt_more_core(-4096));
    EXPECT_TRUE(vmk::log_contains("<3>zmterr Cannot handle trim to morecore."));
    EXPECT_EQ(top, izmt_more_core(0x10000));
    EXPECT_EQ(static_cast<u8 *>(top) + 0x10000, izmt_more_core(0));
}

TEST_F(WithMemory, DoubleFreeStopsTheHost) {
    vmk::panic_reset();
    vmk::panic_set_mode(vmk::panic_mode::record);
    void *p = kzmt_vmalloc(64);
    kzmt_vfree(p, 0);
    kzmt_vfree(p, 0);
    int x;
    kzmt_vfree(&x, 0);  // not a heap block
    EXPECT_EQ(2u, vmk::panic_count());
    EXPECT_EQ(2u, vmk::log_count("BUG: failure at vmalloc_esx.cpp:"));
    EXPECT_TRUE(vmk::log_contains("/dlfree()! (inside vmklinux)"));
    vmk::panic_set_mode(vmk::panic_mode::abort);
    vmk::panic_reset();
}

// Start-up failures: what is logged, the result, and nothing left behind.
TEST_F(DriverMem, StartUpFailures) {
    struct Case {
        vmk::MemFault fault;
        unsigned skip;
        const char *log;
        bool host_status;  // the host's status comes back (page pool), else -1
    } cases[] = {
        {vmk::MemFault::pool_create, 0, "<3>zmterr Error 195891202 in create VM pool", false},
        {vmk::MemFault::map, 0, "<3>zmterr Error 195891202 from vmk_Map()", false},
        {vmk::MemFault::pool_alloc, 0, "<3>zmterr Could not allocate pages for new vm heap.", false},
        {vmk::MemFault::vmalloc, 0, "<3>zmterr Unable to create VM pool.", false},
        {vmk::MemFault::pool_create, 1, nullptr, true},
    };
    for (const auto &c : cases) {
        vmk::log_clear();
        vmk::mem_inject_fault(c.fault, c.skip, 1);
        int rc = izmt_init_memory();
        if (c.host_status) {
            EXPECT_EQ(VMK_MEM_NO_MEMORY, rc);
        } else {
            EXPECT_EQ(-1, rc);
            EXPECT_TRUE(vmk::log_contains("<3>zmterr Failure -1 from init_vmalloc()."));
        }
        if (c.log) {
            EXPECT_TRUE(vmk::log_contains(c.log)) << c.log;
        }
        izmt_cleanup_memory();
        vmk::mem_clear_faults();
        vmk::MemReport r = vmk::mem_report();
        EXPECT_EQ(0u, r.pools + r.mappings + r.vmalloc_blocks) << static_cast<int>(c.fault);
    }
}

TEST_F(DriverMem, RepeatedStartAndStopLeavesNothing) {
    for (int round = 0; round < 3; round++) {
        ASSERT_EQ(0, izmt_init_memory());
        void *v = kzmt_vmalloc(1 << 20);
        u64 pg = kzmt_alloc_0_page(KZMT_PAGE_NORMAL);
        void *k = kzmt_malloc(100);
        ASSERT_TRUE(v && pg && k);
        kzmt_free(k, 100);
        kzmt_free_page(pg);
        kzmt_vfree(v, 0);
        izmt_cleanup_memory();
    }
    EXPECT_EQ(0u, vmk::mem_report().kmalloc_blocks);
}

TEST_F(DriverMem, ModuleHeapRefusalGivesNull) {
    vmk::mem_inject_fault(vmk::MemFault::kmalloc, 0, 2);
    EXPECT_EQ(nullptr, kzmt_malloc(10));
    EXPECT_EQ(nullptr, kzmt_malloc_atomic_node(10, 0));
    void *p = kzmt_malloc_node(10, 3);
    EXPECT_NE(nullptr, p);
    kzmt_free(p, 0);
    kzmt_free(nullptr, 0);
}

}  // namespace
