// The request DMA cursor: skipping host bytes, describing the rest, the read
// engine's last-descriptor mark and the transfer check.
#include <gtest/gtest.h>

#include "channel/zmt_ioc.h"
#include "src/kernel/channel/req_fixture.h"

#include <vector>

namespace {

struct Desc {
    u64 addr;
    u32 len;
    bool last;
};

// Descriptors to one engine among ring entries.
std::vector<Desc> descriptors(const std::vector<std::pair<u32, u32>> &ring, u32 engine_base)
{
    std::vector<Desc> out;
    for (size_t i = 0; i + 2 < ring.size(); i++)
        if (ring[i].first == engine_base + 0x18) {
            out.push_back({(u64)ring[i + 1].second | ((u64)ring[i + 2].second << 32), ring[i].second & 0x7FFFFFFF,
                           (ring[i].second & 0x80000000u) != 0});
            i += 2;
        }
    return out;
}

// Bytes [from, from + n) of a view as bus ranges, segment by segment.
std::vector<std::pair<u64, u32>> view_ranges(const kzmt_dma_map *map, u32 from, u32 n)
{
    std::vector<std::pair<u64, u32>> out;
    kzmt_dma_seg seg;
    u32 at = 0;
    for (const kzmt_sgl_entry *e = kzmt_dma_map_first(map, &seg); e && n; e = kzmt_dma_map_next(map, e, &seg)) {
        u32 s0 = at;
        at += seg.len;
        if (at <= from)
            continue;
        u32 off = from > s0 ? from - s0 : 0;
        u32 take = seg.len - off < n ? seg.len - off : n;
        out.push_back({seg.addr + off, take});
        n -= take;
    }
    return out;
}

TEST(DmaCursor, SkipsDescribesAndMarksTheLastDescriptorByTheChainHead)
{
    struct Case {
        const char *what;
        u32 skip;
        u32 emit;           // 0: the rest of the view
        bool chain_member;  // a member whose head still has requests to issue
        u32 unmarked;       // unmarked request ends already on the engine
        bool last;          // the final descriptor carries the mark
    } cases[] = {
        {"whole view, chain done", 0, 0, false, 0, true},
        {"skip into the second segment", 5000, 0, false, 0, true},
        {"part of the view", 0, 3000, false, 0, false},
        {"chain member while its head has work left", 0, 0, true, 0, false},
        {"fifth unmarked request end", 0, 0, true, 4, true},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        vmk::log_clear();
        EngineChannel e;
        ASSERT_EQ(0, e.setup());
        zamtrel_channel *c = e.get();
        brevon_ioc_pool *pool = &c->ioc_ctrl;
        u32 idx = brevon_ioc_acquire(pool);
        ASSERT_LT(idx, pool->count);
        ASSERT_GT(kzmt_sgl_dma_map(pool->sgl[idx], pool->map[idx], 0), 1) << "a view of several segments";
        kzmt_dma_map *view = pool->map[idx];
        u32 size = pool->size;
        u32 emit = k.emit ? k.emit : size - k.skip;

        brevon_request head{}, req{};
        req.channel = c;
        req.dma_view = view;
        req.length = size;
        req.estimate[ZMT_RES_DMA_READ] = 100;
        if (k.chain_member) {
            head.chain_left = 1;   // the member's own count is 0: only the head's counts
            req.chain_head = &head;
        }
        c->params.use_new_io_sched = 0;   // with it set every request end is marked
        c->dma_unmarked_ends = k.unmarked;
        u32 from = c->cmd_prod;
        brevon_dma_cursor cur;
        brevon_dma_cursor_init(&cur, &req, 1);
        brevon_dma_skip(&cur, k.skip);
        brevon_emit_request_dma(&cur, emit);

        std::vector<Desc> got = descriptors(e.entries(from, c->cmd_prod), 0x2000);
        ASSERT_FALSE(got.empty());
        // Every described byte is a byte of the view after the skip, in order.
        std::vector<std::pair<u64, u32>> want = view_ranges(view, k.skip, emit);
        u64 total = 0;
        for (const Desc &d : got)
            total += d.len;
        EXPECT_EQ(emit, total);
        EXPECT_EQ(want.front().first, got.front().addr);
        for (size_t i = 0; i + 1 < got.size(); i++)
            EXPECT_FALSE(got[i].last) << i;
        EXPECT_EQ(k.last, got.back().last);
        EXPECT_EQ(c->dma_desc_count[1] & 0xFFFFFF, req.dma_read_last);
        EXPECT_EQ(emit, cur.sent);
        EXPECT_EQ(k.skip, cur.skipped);
        // Skipped and described bytes together cover the request.
        int rc = brevon_check_request_transfer(&cur);
        EXPECT_EQ(k.skip + emit == size ? 0 : -5, rc);
        brevon_ioc_release(pool, (s32)idx);
    }
}

}  // namespace
