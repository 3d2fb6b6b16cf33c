// IOC buffers handed to a request: the buffer's bytes go through the
// request's write-descriptor builder.
#include <gtest/gtest.h>

#include "channel/zmt_ioc.h"
#include "src/kernel/channel/req_fixture.h"

#include <vector>

namespace {

// Maps an IOC buffer for a request and compares the descriptors that appear in the command ring
// with a list worked out separately from the buffer's DMA map. Each row takes a new channel,
// acquires a buffer, notes the ring position, maps, and then decodes what was added. A second test
// checks that a bad index leaves the ring untouched.
struct Desc {
    u64 addr;
    u32 len;
};

// The buffer's first `length` bytes as the descriptors a builder that joins
// contiguous segments (within one 4 GiB window) writes.
std::vector<Desc> expected_descriptors(const kzmt_dma_map *map, u32 length)
{
    std::vector<Desc> out;
    kzmt_dma_seg seg;
    u32 left = length;
    // The walk also ends with the map, so a length beyond the buffer yields descriptors for the
    // whole buffer and no more.
    for (const kzmt_sgl_entry *e = kzmt_dma_map_first(map, &seg); e && left;
         e = kzmt_dma_map_next(map, e, &seg)) {
        u32 take = seg.len < left ? seg.len : left;
        // The window test looks at the joined descriptor's last byte: 0x1000 bytes at 0xFFFFF000
        // followed by a segment at 0x100000000 are contiguous, but the high words are 0 and 1, so
        // a new descriptor starts.
        if (!out.empty() && out.back().addr + out.back().len == seg.addr &&
            (out.back().addr >> 32) == ((seg.addr + take - 1) >> 32))
            out.back().len += take;
        else
            out.push_back({seg.addr, take});
        left -= take;
    }
    return out;
}

TEST(IocMapForRequest, BufferBytesGoThroughTheWriteDescriptorBuilder)
{
    struct Case {
        const char *what;
        u32 length; // 0: the whole buffer
        bool beyond; // ask for more than the buffer holds
        bool bad;    // channel already failed
        int rc;
    } cases[] = {
        {"whole buffer", 0, false, false, 0},
        {"part of the first segment", 1000, false, false, 0},
        {"across segments", 9000, false, false, 0},
        {"more than the buffer", 0, true, false, -5},
        {"more than the buffer on a failed channel", 0, true, true, 0},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        vmk::log_clear();
        EngineChannel e;
        ASSERT_EQ(0, e.setup());
        zamtrel_channel *c = e.get();
        brevon_ioc_pool *pool = &c->ioc_ebh;
        u32 idx = brevon_ioc_acquire(pool);
        ASSERT_LT(idx, pool->count);
        u32 length = k.length ? k.length : pool->size;
        if (k.beyond)
            length += 512;
        if (k.bad)
            zmt_transition_state(&c->state, ZAMTREL_CHANNEL_BAD, 0);
        brevon_request req{};
        req.channel = c;
        req.estimate[ZMT_RES_DMA_WRITE] = 510;
        u32 from = c->cmd_prod;
        u32 count_before = c->dma_desc_count[0];

        EXPECT_EQ(k.rc, brevon_ioc_map_for_request(&req, pool, idx, length));

        // Holds for the -5 row too: the call reports the shortfall, yet the buffer is mapped and
        // its descriptors are in the ring.
        EXPECT_TRUE(pool->state[idx] & BREVON_IOC_MAPPED);
        std::vector<Desc> want = expected_descriptors(pool->map[idx], length);
        ASSERT_FALSE(want.empty());
        std::vector<Desc> got;
        auto ring = e.entries(from, c->cmd_prod);
        // Three ring entries make one descriptor: the length under 0x18, then the low and the high
        // half of the address.
        ASSERT_EQ(3 * want.size(), ring.size());
        for (size_t i = 0; i + 2 < ring.size(); i += 3) {
            EXPECT_EQ(0x18u, ring[i].first);
            EXPECT_EQ(0u, ring[i].second & 0x80000000u);
            got.push_back({(u64)ring[i + 1].second | ((u64)ring[i + 2].second << 32), ring[i].second});
        }
        for (size_t i = 0; i < want.size(); i++) {
            EXPECT_EQ(want[i].addr, got[i].addr) << i;
            EXPECT_EQ(want[i].len, got[i].len) << i;
        }
        EXPECT_EQ(want.size(), req.used[ZMT_RES_DMA_WRITE]);
        EXPECT_EQ(count_before + want.size(), c->dma_desc_count[0]);
        EXPECT_EQ(c->dma_desc_count[0], req.dma_write_last);
        // On the failed channel the same shortfall returns 0 and logs nothing.
        EXPECT_EQ(k.rc != 0, log_has("Mismatch in request transferred versus size"));
        brevon_ioc_release(pool, (s32)idx);
    }
}

TEST(IocMapForRequest, IndexOutsideThePoolIsRefused)
{
    EngineChannel e;
    ASSERT_EQ(0, e.setup());
    brevon_request req{};
    req.channel = e.get();
    u32 from = e->cmd_prod;
    // `count` is the first index past the pool; a length of 100 would fit a buffer, so the index
    // alone causes the refusal.
    EXPECT_EQ(-22, brevon_ioc_map_for_request(&req, &e->ioc_ebh, e->ioc_ebh.count, 100));
    EXPECT_EQ(from, e->cmd_prod);
}

} // namespace
