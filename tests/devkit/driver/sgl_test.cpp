// Scatter lists: filling across pages, bounce pages, DMA mapping, slices and
// what the card sees through the bus addresses.
#include <gtest/gtest.h>

#include "kscatter.h"
#include "kzmt_mem.h"

#include <vmk/dma.h>
#include <vmk/log.h>
#include <vmk/mem.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace {

class Sgl : public ::testing::Test {
protected:
    kzmt_sgl *sgl = nullptr;
    void SetUp() override {
        vmk::mem_clear_faults();
        vmk::mem_reset_counters();
        vmk::log_clear();
        ASSERT_EQ(0, izmt_init_memory());
        ASSERT_EQ(0, kzmt_sgl_alloc_nvec(nullptr, -1, &sgl, 8));
    }
    void TearDown() override {
        kzmt_sgl_destroy(sgl);
        kzmt_mem_stats s;
        kzmt_mem_get_stats(&s);
        EXPECT_EQ(0, s.pages_used);  // bounce pages returned
        EXPECT_EQ(0u, s.heap_in_use);
        izmt_cleanup_memory();
        vmk::mem_clear_faults();
        vmk::MemReport r = vmk::mem_report();
        EXPECT_EQ(0u, r.dma_mappings);
        EXPECT_EQ(0u, r.bad_frees);
    }
    // A page-aligned buffer of n pages from the private heap.
    u8 *buffer(size_t pages) {
        raw_ = static_cast<u8 *>(kzmt_vmalloc((pages + 1) * KZMT_PAGE_SIZE));
        return reinterpret_cast<u8 *>((reinterpret_cast<uintptr_t>(raw_) + 4095) & ~uintptr_t{4095});
    }
    void free_buffer() { kzmt_vfree(raw_, 0); }
    u8 *raw_ = nullptr;
};

TEST_F(Sgl, MapBytesSplitsAtPageBoundaries) {
    struct Case {
        u32 start, len;
        std::vector<u32> pieces;
    } cases[] = {
        {100, 10000, {3996, 4096, 1908}},
        {0, 4096, {4096}},
        {4000, 200, {96, 104}},
        {8, 0, {}},
    };
    u8 *buf = buffer(4);
    for (const auto &c : cases) {
        kzmt_sgl_reset(sgl);
        ASSERT_EQ(0, kzmt_sgl_map_bytes(sgl, buf + c.start, c.len));
        ASSERT_EQ(c.pieces.size(), sgl->num_entries);
        EXPECT_EQ(c.len, kzmt_sgl_size(sgl));
        for (size_t i = 0; i < c.pieces.size(); i++) {
            EXPECT_EQ(c.pieces[i], sgl->entry[i].length);
            EXPECT_EQ(i == 0 ? c.start % 4096 : 0, sgl->entry[i].offset);
            EXPECT_EQ(kzmt_page_from_virt(buf + c.start + (i ? 4096 * i - c.start % 4096 : 0)),
                      sgl->entry[i].page);
        }
    }
    // A list that fills first keeps what it took.
    kzmt_sgl_reset(sgl);
    EXPECT_EQ(0, kzmt_sgl_map_bytes(sgl, buf, 4096 * 4));
    EXPECT_EQ(-12, kzmt_sgl_map_bytes(sgl, buf, 4096 * 5));
    EXPECT_EQ(8u, sgl->num_entries);
    kzmt_sgl_reset(sgl);
    free_buffer();
}

// The card reads what the driver wrote and its writes reach the driver's
// memory, for aligned and bounced pieces alike.
TEST_F(Sgl, CardSeesTheBuffersThroughBusAddresses) {
    u64 pfn = kzmt_alloc_0_page(KZMT_PAGE_NORMAL);
    auto *page = static_cast<u8 *>(kzmt_page_address(pfn));
    struct Case {
        u32 offset, len;
        bool bounced;
    } cases[] = {{0, 4096, false}, {4, 512, true}, {8, 100, false}, {4091, 5, true}};
    for (const auto &c : cases) {
        for (int i = 0; i < 4096; i++) page[i] = static_cast<u8>(i * 7 + 1);
        ASSERT_EQ(0, kzmt_sgl_map_page(sgl, pfn, c.offset, c.len));
        kzmt_sgl_entry *e = &sgl->entry[0];
        EXPECT_EQ(c.bounced, (e->flags & KZMT_SGL_BOUNCED) != 0);
        EXPECT_EQ(c.bounced ? 0u : c.offset, e->offset);
        // Write: the card reads the caller's bytes.
        ASSERT_EQ(1, kzmt_sgl_dma_map(sgl, nullptr, KZMT_DMA_WRITE));
        auto *seen = static_cast<u8 *>(vmk::dma_bus_to_host(e->dma_addr, c.len, vmk::DmaAccess::read));
        ASSERT_NE(nullptr, seen);
        EXPECT_EQ(0, std::memcmp(seen, page + c.offset, c.len));
        EXPECT_EQ(nullptr, vmk::dma_bus_to_host(e->dma_addr, c.len, vmk::DmaAccess::write));
        u64 old_bus = e->dma_addr;
        kzmt_sgl_dma_unmap(sgl);
        EXPECT_FALSE(vmk::dma_mapping_live(old_bus, 1));
        // Read: the card's bytes land in the caller's page at unmap.
        ASSERT_EQ(1, kzmt_sgl_dma_map(sgl, nullptr, KZMT_DMA_READ));
        auto *dst = static_cast<u8 *>(vmk::dma_bus_to_host(e->dma_addr, c.len, vmk::DmaAccess::write));
        ASSERT_NE(nullptr, dst);
        std::memset(dst, 0xc3, c.len);
        kzmt_sgl_dma_unmap(sgl);
        for (u32 i = 0; i < c.len; i++) ASSERT_EQ(0xc3, page[c.offset + i]) << c.offset;
        if (c.offset > 0) {
            EXPECT_NE(0xc3, page[c.offset - 1]);
        }
        kzmt_sgl_reset(sgl);
    }
    EXPECT_EQ(-22, kzmt_sgl_map_page(sgl, pfn, 4000, 200));
    kzmt_free_page(pfn);
}

TEST_F(Sgl, HostRequestSegments) {
    u8 *buf = buffer(2);
    std::memset(buf, 0x11, 8192);
    dma_addr_t a = dma_map_single(nullptr, buf, 1024, DMA_BIDIRECTIONAL);
    dma_addr_t b = dma_map_single(nullptr, buf + 4096 + 3, 512, DMA_BIDIRECTIONAL);
    kzmt_dma_seg bad[] = {{a, 1024}, {b, 510}};
    EXPECT_EQ(-22, kzmt_sgl_map_bio(sgl, bad, 2));
    EXPECT_EQ(0u, sgl->num_entries);
    EXPECT_TRUE(vmk::log_contains("<3>zmterr kzmt_sgl_map_bio: Unaligned DMA size: 0x1fe, rejecting I/O"));

    kzmt_dma_seg good[] = {{a, 1024}, {b, 512}};
    ASSERT_EQ(0, kzmt_sgl_map_bio(sgl, good, 2));
    EXPECT_EQ(KZMT_SGL_PREMAPPED, sgl->entry[0].flags);
    EXPECT_EQ(KZMT_SGL_PREMAPPED | KZMT_SGL_BOUNCED, sgl->entry[1].flags);
    EXPECT_TRUE(vmk::log_contains("<3>zmterr Fixed unaligned DMA: dma_addr="));
    kzmt_dma_map map{};
    ASSERT_EQ(2, kzmt_sgl_dma_map(sgl, &map, KZMT_DMA_READ));
    EXPECT_EQ(a, sgl->entry[0].dma_addr);
    EXPECT_EQ(0u, sgl->entry[1].dma_addr % 8);
    std::memset(vmk::dma_bus_to_host(sgl->entry[1].dma_addr, 512, vmk::DmaAccess::write), 0x99, 512);
    kzmt_sgl_dma_unmap(sgl);
    EXPECT_EQ(0x99, buf[4096 + 3]);
    EXPECT_EQ(0x99, buf[4096 + 3 + 511]);
    EXPECT_EQ(0x11, buf[4096 + 3 + 512]);
    // The list owned the host's mappings and unmapped them.
    EXPECT_FALSE(vmk::dma_mapping_live(a, 1));
    EXPECT_FALSE(vmk::dma_mapping_live(b, 1));
    kzmt_sgl_reset(sgl);
    free_buffer();
}

// A bounced host segment mapped, unmapped and mapped again: the host's own
// mapping is given back exactly once, and the second round still moves the
// caller's bytes through the bounce page.
TEST_F(Sgl, BouncedHostSegmentMapsAgainWithoutASecondUnmap) {
    u8 *buf = buffer(1);
    std::memset(buf, 0x22, 4096);
    dma_addr_t b = dma_map_single(nullptr, buf + 5, 256, DMA_BIDIRECTIONAL);
    kzmt_dma_seg seg[] = {{b, 256}};
    ASSERT_EQ(0, kzmt_sgl_map_bio(sgl, seg, 1));
    for (int round = 0; round < 3; round++) {
        ASSERT_EQ(1, kzmt_sgl_dma_map(sgl, nullptr, KZMT_DMA_WRITE)) << round;
        const u8 *card = static_cast<const u8 *>(
            vmk::dma_bus_to_host(sgl->entry[0].dma_addr, 256, vmk::DmaAccess::read));
        ASSERT_NE(nullptr, card) << round;
        EXPECT_EQ(0x22 + round, card[0]) << round;
        EXPECT_EQ(0x22 + round, card[255]) << round;
        kzmt_sgl_dma_unmap(sgl);
        EXPECT_EQ(0u, vmk::mem_report().bad_frees) << "round " << round;
        std::memset(buf + 5, 0x23 + round, 256);
    }
    EXPECT_FALSE(vmk::dma_mapping_live(b, 1));
    kzmt_sgl_reset(sgl);
    free_buffer();
}

// Bounce pages taken while a list is filled go back when the list is reset
// or destroyed without ever being mapped.
TEST_F(Sgl, UnmappedListsGiveTheirBouncePagesBack) {
    u8 *buf = buffer(1);
    dma_addr_t b = dma_map_single(nullptr, buf + 3, 64, DMA_BIDIRECTIONAL);
    kzmt_dma_seg seg[] = {{b, 64}};
    kzmt_mem_stats s;
    for (int destroy = 0; destroy < 2; destroy++) {
        ASSERT_EQ(0, kzmt_sgl_map_page(sgl, kzmt_page_from_virt(buf), 4, 512));
        ASSERT_EQ(0, kzmt_sgl_map_bio(sgl, seg, 1));
        kzmt_mem_get_stats(&s);
        EXPECT_EQ(2, s.pages_used);
        if (destroy) {
            kzmt_sgl_destroy(sgl);
            sgl = nullptr;
        } else {
            kzmt_sgl_reset(sgl);
            EXPECT_EQ(0u, sgl->num_entries);
        }
        kzmt_mem_get_stats(&s);
        EXPECT_EQ(0, s.pages_used) << (destroy ? "destroy" : "reset");
    }
    dma_unmap_single(nullptr, b, 64, DMA_BIDIRECTIONAL);  // never handed to a mapped list
    free_buffer();
}

// Pieces that would overflow the list are refused whole: nothing is added.
TEST_F(Sgl, OverflowingPiecesAreRefusedWhole) {
    std::vector<kzmt_dma_seg> segs(9);
    for (u32 i = 0; i < segs.size(); i++) segs[i] = {0x100000ull + i * 0x1000, 512};
    ASSERT_EQ(0, kzmt_sgl_map_scatter(sgl, segs.data(), 3, nullptr));
    struct Case {
        const char *what;
        int (*fill)(kzmt_sgl *, const kzmt_dma_seg *, u32);
        u32 n;
    } cases[] = {
        {"scatter, one too many", [](kzmt_sgl *l, const kzmt_dma_seg *p, u32 n) {
             return kzmt_sgl_map_scatter(l, p, n, nullptr);
         }, 6},
        {"bio, one too many", kzmt_sgl_map_bio, 6},
        {"scatter, far too many", [](kzmt_sgl *l, const kzmt_dma_seg *p, u32 n) {
             return kzmt_sgl_map_scatter(l, p, n, nullptr);
         }, 9},
        {"bio, far too many", kzmt_sgl_map_bio, 9},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(-EINVAL, c.fill(sgl, segs.data(), c.n)) << c.what;
        EXPECT_EQ(3u, sgl->num_entries) << c.what;
        EXPECT_EQ(3u * 512, kzmt_sgl_size(sgl)) << c.what;
    }
    EXPECT_EQ(0, kzmt_sgl_map_bio(sgl, segs.data(), 5));  // exactly full
    EXPECT_EQ(8u, sgl->num_entries);
    kzmt_sgl_reset(sgl);
}

TEST_F(Sgl, FailedMappingLeavesNothingMapped) {
    u8 *buf = buffer(3);
    ASSERT_EQ(0, kzmt_sgl_map_bytes(sgl, buf, 3 * 4096));
    vmk::mem_inject_fault(vmk::MemFault::dma_map, 2, 1);
    EXPECT_EQ(-22, kzmt_sgl_dma_map(sgl, nullptr, KZMT_DMA_WRITE));
    EXPECT_EQ(0u, kzmt_sgl_num_mapped(sgl));
    EXPECT_EQ(0u, vmk::dma_live_mappings());
    EXPECT_EQ(3, kzmt_sgl_dma_map(sgl, nullptr, KZMT_DMA_WRITE));
    kzmt_sgl_destroy(sgl);  // unmaps
    sgl = nullptr;
    EXPECT_EQ(0u, vmk::dma_live_mappings());
    free_buffer();
}

TEST_F(Sgl, SlicesAndWalks) {
    u8 *buf = buffer(3);
    ASSERT_EQ(0, kzmt_sgl_map_bytes(sgl, buf, 3 * 4096));
    kzmt_dma_map whole{};
    ASSERT_EQ(3, kzmt_sgl_dma_map(sgl, &whole, KZMT_DMA_WRITE));
    const u64 bus0 = sgl->entry[0].dma_addr, bus1 = sgl->entry[1].dma_addr;
    struct Case {
        u32 offset, len;
        int rc;
        u32 count, skip, trim;
        std::vector<kzmt_dma_seg> segs;
    } cases[] = {
        {0, 3 * 4096, 0, 3, 0, 0, {{bus0, 4096}, {bus1, 4096}, {sgl->entry[2].dma_addr, 4096}}},
        {4090, 100, 0, 2, 4090, 4002, {{bus0 + 4090, 6}, {bus1, 94}}},
        {4096 + 8, 16, 0, 1, 8, 4072, {{bus1 + 8, 16}}},
        {3 * 4096, 8, -22, 0, 0, 0, {}},
        {8192, 8192, -22, 0, 0, 0, {}},
    };
    for (const auto &c : cases) {
        kzmt_dma_map m{};
        ASSERT_EQ(c.rc, kzmt_sgl_dma_slice(sgl, &m, c.offset, c.len)) << c.offset;
        if (c.rc) continue;
        EXPECT_EQ(c.count, kzmt_dma_map_nvecs(&m));
        EXPECT_EQ(c.skip, m.skip);
        EXPECT_EQ(c.trim, m.trim);
        EXPECT_EQ(c.len, m.length);
        std::vector<kzmt_dma_seg> got;
        kzmt_dma_seg s;
        for (kzmt_sgl_entry *e = kzmt_dma_map_first(&m, &s); e; e = kzmt_dma_map_next(&m, e, &s))
            got.push_back(s);
        ASSERT_EQ(c.segs.size(), got.size());
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(c.segs[i].addr, got[i].addr);
            EXPECT_EQ(c.segs[i].len, got[i].len);
        }
    }
    EXPECT_EQ(whole.count, 3u);
    EXPECT_EQ(&sgl->entry[2], whole.last);
    int n = 0;
    kzmt_dma_seg s;
    for (kzmt_sgl_entry *e = kzmt_sgl_phys_first(sgl, &s); e; e = kzmt_sgl_phys_next(sgl, e, &s)) n++;
    EXPECT_EQ(3, n);
    kzmt_sgl_dma_unmap(sgl);
    EXPECT_EQ(nullptr, kzmt_sgl_phys_first(sgl, &s));
    kzmt_dma_map m{};
    EXPECT_EQ(-22, kzmt_sgl_dma_slice(sgl, &m, 0, 8));
    kzmt_dma_map *dm = kzmt_dma_map_alloc(0, -1);
    ASSERT_NE(nullptr, dm);
    EXPECT_EQ(0u, dm->count);
    kzmt_dma_map_free(dm);
    kzmt_dma_map_free(nullptr);
    free_buffer();
}

TEST_F(Sgl, DumpLogsEntriesAndData) {
    u64 pfn = kzmt_alloc_0_page(KZMT_PAGE_NORMAL);
    static_cast<u8 *>(kzmt_page_address(pfn))[8] = 0xab;
    ASSERT_EQ(0, kzmt_sgl_map_page(sgl, pfn, 8, 20));
    kzmt_dma_map m{};
    ASSERT_EQ(1, kzmt_sgl_dma_map(sgl, &m, KZMT_DMA_WRITE));
    vmk::log_clear();
    kzmt_sgl_dump(sgl, &m, "pfx", 1);
    EXPECT_TRUE(vmk::log_contains("<6>zmtinf pfx sglist "));
    EXPECT_TRUE(vmk::log_contains(" num 1 max 8 size 20"));
    EXPECT_TRUE(vmk::log_contains(" offset 0 size 20 count 1"));
    EXPECT_TRUE(vmk::log_contains("<6>zmtinf pfx        mvec 0: vaddr: "));
    EXPECT_TRUE(vmk::log_contains("<6>zmtinf pfx        map first skip 0"));
    EXPECT_TRUE(vmk::log_contains("<6>zmtinf pfx        map last trunc 0"));
    EXPECT_TRUE(vmk::log_contains("0000: ab 00"));
    EXPECT_TRUE(vmk::log_contains("0016: 00 00 00 00"));
    kzmt_sgl_reset(sgl);
    kzmt_free_page(pfn);
}

}  // namespace
