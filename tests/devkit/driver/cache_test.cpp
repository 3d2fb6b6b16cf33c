// Object caches over the page pool.
#include <gtest/gtest.h>

#include "kzmt_cache.h"
#include "kzmt_mem.h"

#include <vmk/log.h>
#include <vmk/mem.h>

#include <cstring>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

class Cache : public ::testing::Test {
protected:
    kzmt_cache c{};
    void SetUp() override {
        vmk::mem_clear_faults();
        vmk::log_clear();
        ASSERT_EQ(0, izmt_init_memory());
    }
    void TearDown() override {
        kzmt_cache_destroy(&c);
        kzmt_mem_stats s;
        kzmt_mem_get_stats(&s);
        EXPECT_EQ(0, s.pages_used);
        izmt_cleanup_memory();
        vmk::mem_clear_faults();
        EXPECT_EQ(0u, vmk::mem_report().pool_pages);
    }
};

// Objects per data page, their alignment, and growth only when the free
// list runs dry.
TEST_F(Cache, ObjectsPerPage) {
    struct Case {
        u32 size, align, per_page;
    } cases[] = {{2048, 32, 2}, {408, 8, 10}, {3960, 8, 1}, {100, 0, 40}, {24, 1, 170}};
    for (const auto &k : cases) {
        ASSERT_EQ(0, __kzmt_create_cache(&c, "objs", k.size, k.align));
        const u32 pages = kzmt_cache_pages(&c);  // descriptor, data and entry pages
        std::vector<void *> objs;
        for (u32 i = 0; i < k.per_page; i++) {
            objs.push_back(kzmt_cache_alloc(&c, 1));
            ASSERT_NE(nullptr, objs.back());
            if (k.align > 1) {
                EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(objs.back()) % k.align);
            }
        }
        EXPECT_EQ(pages, kzmt_cache_pages(&c)) << k.size;
        objs.push_back(kzmt_cache_alloc(&c, 1));
        EXPECT_LT(pages, kzmt_cache_pages(&c)) << k.size;
        for (void *o : objs) kzmt_cache_free(&c, o);
        EXPECT_EQ(0u, kzmt_cache_in_use(&c));
        kzmt_cache_destroy(&c);
    }
}

TEST_F(Cache, FreeListIsFirstInFirstOut) {
    ASSERT_EQ(0, __kzmt_create_cache(&c, "fifo", 2048, 32));
    void *a = kzmt_cache_alloc(&c, 1);
    void *b = kzmt_cache_alloc(&c, 1);
    std::memset(b, 0x3c, 2048);
    kzmt_cache_free(&c, b);
    kzmt_cache_free(&c, a);
    EXPECT_EQ(b, kzmt_cache_alloc(&c, 1));
    EXPECT_EQ(0x3c, static_cast<u8 *>(b)[100]);  // left as its last user left it
    EXPECT_EQ(a, kzmt_cache_alloc(&c, 1));
}

TEST_F(Cache, FailuresAndMisuse) {
    ASSERT_EQ(0, __kzmt_create_cache(&c, "a-name-that-is-longer-than-thirty-nine-characters", 5000, 8));
    EXPECT_EQ(39u, std::strlen(c.name));
    EXPECT_EQ(nullptr, kzmt_cache_alloc(&c, 1));  // never fits
    EXPECT_TRUE(vmk::log_contains("<3>zmterr NULL list head after successful free list expansion?!"));
    kzmt_cache_destroy(&c);

    ASSERT_EQ(0, __kzmt_create_cache(&c, "nopage", 2048, 32));
    kzmt_cache_alloc(&c, 0);
    kzmt_cache_alloc(&c, 0);
    vmk::log_clear();
    vmk::mem_inject_fault(vmk::MemFault::pool_alloc, 0, ~0u);
    EXPECT_EQ(nullptr, kzmt_cache_alloc(&c, 0));
    EXPECT_TRUE(vmk::log_contains("<3>zmterr pop_free_list() error from expand_free_list()!"));
    EXPECT_TRUE(vmk::log_contains("<6>zmtinf kzmt_cache_alloc() pop_free_list() returned NULL."));
    kzmt_cache tmp{};
    EXPECT_EQ(-12, __kzmt_create_cache(&tmp, "x", 64, 8));
    EXPECT_EQ(nullptr, tmp.control);
    vmk::mem_clear_faults();

    kzmt_cache_free(&c, nullptr);
    kzmt_cache_free(nullptr, &c);
    vmk::log_clear();
    kzmt_cache_destroy(&tmp);
    EXPECT_EQ(std::vector<std::string>{"destroying cache x..."}, vmk::log_lines());
    EXPECT_EQ(nullptr, kzmt_cache_alloc(&tmp, 1));
    EXPECT_TRUE(vmk::log_contains("<6>zmtinf kzmt_cache_alloc() called with uninitialized cache."));
}

// Objects still out at destruction are reported; their pages go back anyway.
TEST_F(Cache, DestroyReportsObjectsInUse) {
    ASSERT_EQ(0, __kzmt_create_cache(&c, "leaky", 64, 8));
    std::vector<void *> objs;
    for (int i = 0; i < 500; i++) objs.push_back(kzmt_cache_alloc(&c, 1));  // several pages
    for (int i = 0; i < 498; i++) kzmt_cache_free(&c, objs[i]);
    EXPECT_EQ(2u, kzmt_cache_in_use(&c));
    vmk::log_clear();
    kzmt_cache_destroy(&c);
    EXPECT_EQ(nullptr, c.control);
    EXPECT_TRUE(vmk::log_contains("<3>zmterr cache leaky destroyed with 2 objects in use"));
    EXPECT_TRUE(vmk::log_contains("cache destroyed"));
}

// Callers racing on a cache that runs dry: each grow may be emptied by the
// others before its caller takes an object, and each new page may need a
// descriptor another caller took. A waiting allocation still never fails
// while the pool has pages.
TEST_F(Cache, WaitingAllocationsNeverFailUnderContention) {
    constexpr int kThreads = 4, kRounds = 400, kPerThread = 24;
    std::atomic<int> failed{0};
    for (int round = 0; round < kRounds && failed == 0; round++) {
        ASSERT_EQ(0, __kzmt_create_cache(&c, "race", 2048, 8));  // two objects a page
        std::atomic<int> go{0};
        std::vector<std::thread> ts;
        for (int t = 0; t < kThreads; t++) {
            ts.emplace_back([&] {
                void *held[kPerThread];
                while (go.load() == 0) {
                }
                for (void *&o : held) {
                    o = kzmt_cache_alloc(&c, 1);
                    if (!o) failed++;
                }
                for (void *o : held) kzmt_cache_free(&c, o);
            });
        }
        go = 1;
        for (auto &t : ts) t.join();
        EXPECT_EQ(0u, kzmt_cache_in_use(&c));
        kzmt_cache_destroy(&c);
    }
    EXPECT_EQ(0, failed.load()) << "waiting allocations failed with memory free";
}

}  // namespace
