// The channel's request pools: blocking allocation, chains, put and the
// look-ups by wrapping hardware numbers.
#include <gtest/gtest.h>

#include "kzmt_mem.h"
#include "channel/zmt_brevon_chan.h"
#include "channel/zmt_channel.h"
#include "channel/zmt_request.h"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

class Requests : public ::testing::Test {
protected:
    std::unique_ptr<zamtrel_channel> ch{new zamtrel_channel{}};
    void SetUp() override {
        // The request limit set below becomes the pool size, so it has to be in place before the
        // allocator is built. TearDown undoes these steps in reverse order.
        ASSERT_EQ(0, izmt_init_memory());
        ASSERT_EQ(0, brevon_request_caches_init());
        ch->geom.page_size = 194560;
        ch->geom.num_erase_blocks = 4;
        ch->params.max_requests = 1024;
        ASSERT_EQ(0, zmt_chan_state_init(ch.get()));
        ASSERT_EQ(0, brevon_initialize_request_allocator(ch.get()));
    }
    void TearDown() override {
        brevon_teardown_request_allocator(ch.get());
        // The allocator counts the bytes it holds, so anything other than zero after teardown is
        // pool memory that was not given back.
        EXPECT_EQ(0u, ch->req.mem_bytes);
        zmt_chan_state_destroy(ch.get());
        brevon_request_caches_destroy();
        izmt_cleanup_memory();
    }
};

TEST_F(Requests, PoolRunsDryAndAWaiterWakesOnPut) {
    EXPECT_EQ(257u, ch->req.nvecs);
    EXPECT_EQ(1024u * (sizeof(brevon_request) + sizeof(zamtrel_ioctx)), ch->req.mem_bytes);
    std::vector<zamtrel_ioctx *> taken;
    // Takes the whole pool without waiting. Each context and its request point at each other, and
    // a new request starts with no type, no LEB and a pending count of 1.
    for (int i = 0; i < 1024; i++) {
        zamtrel_ioctx *ctx = brevon_request_get(ch.get(), 0);
        ASSERT_NE(nullptr, ctx);
        ASSERT_EQ(ctx, ctx->request->ioctx);
        EXPECT_EQ(0xFFFFFFFFu, ctx->request->type);
        EXPECT_EQ(0xFFFFu, ctx->request->leb);
        EXPECT_EQ(1u, ctx->request->pending);
        EXPECT_EQ(1u, ctx->request->flush_class);
        taken.push_back(ctx);
    }
    // With 0 as the second argument an empty pool returns null at once, and the caller is not
    // recorded as a waiter.
    EXPECT_EQ(nullptr, brevon_request_get(ch.get(), 0));
    EXPECT_FALSE(ch->flags & ZMT_CHAN_ALLOC_WAITERS);

    std::atomic<zamtrel_ioctx *> got{nullptr};
    std::thread waiter([&] { got = brevon_request_get(ch.get(), 1); });
    // The put must not come before the waiter has found the pool empty and registered; otherwise
    // its get would succeed directly and the wake-up would go untested. The flag is written by the
    // other thread, hence the atomic load.
    while (!(__atomic_load_n(&ch->flags, __ATOMIC_SEQ_CST) & ZMT_CHAN_ALLOC_WAITERS))
        std::this_thread::yield();
    brevon_request *freed = taken.back()->request;
    // Removed from the list because it is put here; leaving it in would put it a second time in
    // the loop at the end.
    taken.pop_back();
    brevon_request_put(freed);
    waiter.join();
    ASSERT_NE(nullptr, got.load());
    EXPECT_EQ(freed, got.load()->request);  // last in, first out
    EXPECT_FALSE(ch->flags & ZMT_CHAN_ALLOC_WAITERS);
    taken.push_back(got.load());
    for (zamtrel_ioctx *ctx : taken)
        brevon_request_put(ctx->request);
    // Each put returns the request and its context, so both free counts come back to the full
    // 1024.
    EXPECT_EQ(1024u, ch->req.free_req_count);
    EXPECT_EQ(1024u, ch->req.free_ioctx_count);
}

TEST_F(Requests, FailedChannelGetsNothing) {
    zmt_transition_state(&ch->state, ZAMTREL_CHANNEL_BAD, 0);
    // The pool is still full here, so the null comes from the channel state. A caller that is
    // willing to wait is turned away as well instead of blocking.
    EXPECT_EQ(nullptr, brevon_request_get(ch.get(), 1));
    brevon_request *head = nullptr;
    EXPECT_EQ(nullptr, brevon_request_get_chained(ch.get(), 1, &head));
}

TEST_F(Requests, ChainsCountPendingAndPutTogether) {
    brevon_request *head = nullptr;
    // The first request taken with a null head becomes the head; later ones are linked behind it
    // in order. Chained requests are taken here without a context, and the head's pending count
    // grows with each member, up to 3.
    brevon_request *a = brevon_request_get_chained(ch.get(), 0, &head);
    ASSERT_EQ(a, head);
    EXPECT_EQ(1u, head->pending);
    EXPECT_EQ(nullptr, head->ioctx);
    brevon_request *b = brevon_request_get_chained(ch.get(), 0, &head);
    brevon_request *c = brevon_request_get_chained(ch.get(), 0, &head);
    EXPECT_EQ(3u, head->pending);
    ASSERT_EQ(&b->chain, head->chain.next);
    ASSERT_EQ(&c->chain, b->chain.next);
    u32 before = ch->req.free_req_count;
    // Putting the chain releases the two followers, b and c; the head is put separately. Together
    // that makes the three requests counted below.
    brevon_request_put_chain(&head->chain);
    brevon_request_put(head);
    EXPECT_EQ(before + 3, ch->req.free_req_count);
}

TEST_F(Requests, LookupsUseWrappingWindows) {
    zamtrel_ioctx *ctx = brevon_request_get(ch.get(), 0);
    brevon_request *r = ctx->request;
    r->flags |= BREVON_RF_ISSUED;
    // The bank command window excludes its first number and includes its last, modulo 2^24:
    // 0xFFFFFE to 2 covers 0xFFFFFF, 0, 1 and 2. Bank 0 has its own window, so command 1 finds
    // nothing there.
    r->cmd_first[1] = 0xFFFFFE;
    r->cmd_last[1] = 0x000002;
    ch->req.ordered_in_flight[700] = r;
    for (u32 x : {0xFFFFFFu, 0u, 1u, 2u})
        EXPECT_EQ(r, brevon_request_find_by_bank_command(ch.get(), 1, x)) << x;
    EXPECT_EQ(nullptr, brevon_request_find_by_bank_command(ch.get(), 1, 0xFFFFFE));
    EXPECT_EQ(nullptr, brevon_request_find_by_bank_command(ch.get(), 0, 1));

    r->flush_first = 0xFFFFFFFF;
    r->flush_last = 1;
    // The iterator carries the search from call to call. A hit in slot 700 leaves the index at
    // 701, so the next call resumes behind it, runs to the end at 1024 and returns 0 with a null
    // request.
    brevon_flush_iter it{nullptr, 0};
    EXPECT_EQ(1, brevon_request_find_flushed(ch.get(), 0, &it));
    EXPECT_EQ(r, it.request);
    EXPECT_EQ(701u, it.index);
    EXPECT_EQ(0, brevon_request_find_flushed(ch.get(), 0, &it));
    EXPECT_EQ(nullptr, it.request);
    EXPECT_EQ(1024u, it.index);

    // These windows exclude their last number, unlike the bank command window: depacketizer
    // commands 0xFFFF to 1 match and 2 does not, wrapping at 16 bits. ECC chunks wrap at 24 bits,
    // and 0x10 is already outside.
    r->depkt_first = 0xFFFF;
    r->depkt_last = 0x0002;
    r->chunk_first = 0xFFFFF0;
    r->chunk_last = 0x000010;
    ch->req.read_in_flight[5] = r;
    EXPECT_EQ(r, brevon_request_find_by_depacketizer_command(ch.get(), 0xFFFF));
    EXPECT_EQ(r, brevon_request_find_by_depacketizer_command(ch.get(), 1));
    EXPECT_EQ(nullptr, brevon_request_find_by_depacketizer_command(ch.get(), 2));
    EXPECT_EQ(r, brevon_request_find_by_ecc_chunk(ch.get(), 0xFFFFFF));
    EXPECT_EQ(nullptr, brevon_request_find_by_ecc_chunk(ch.get(), 0x10));
    // Not issued: never found.
    r->flags &= ~BREVON_RF_ISSUED;
    // Chunk 0 lies inside the window, so only the cleared issued flag can hide the request.
    EXPECT_EQ(nullptr, brevon_request_find_by_ecc_chunk(ch.get(), 0));
    // The slots are emptied before the put, so that the tables do not keep pointing at a request
    // that is back in the pool.
    ch->req.ordered_in_flight[700] = nullptr;
    ch->req.read_in_flight[5] = nullptr;
    brevon_request_put(r);
}

// The completion path looks a read up by its ECC chunk, and a write by
// its bank command, while the service pass retires the requests before it
// and moves the tails: the look-up must still find a request that stays,
// whatever it meets in its walk (a walk that followed the moving tail
// stepped over slots).
TEST_F(Requests, LookupsFindARequestWhileEarlierOnesRetire) {
    constexpr u32 kBefore = 1000;
    std::vector<brevon_request> before(kBefore);
    // The windows adjoin without overlapping, request i covering 10 * i to 10 * i + 10. The number
    // looked up later, 10003, is inside the last window whichever end is excluded, so only `stays`
    // can match.
    for (u32 i = 0; i < kBefore; i++) {
        before[i].flags = BREVON_RF_ISSUED;
        before[i].chunk_first = 10 * i;
        before[i].chunk_last = 10 * i + 10;
        before[i].cmd_first[0] = 10 * i;
        before[i].cmd_last[0] = 10 * i + 10;
    }
    brevon_request stays{};
    stays.flags = BREVON_RF_ISSUED;
    stays.chunk_first = stays.cmd_first[0] = 10 * kBefore;
    stays.chunk_last = stays.cmd_last[0] = 10 * kBefore + 10;
    zmt_chan_requests *rq = &ch->req;
    // The 1000 retiring requests and `stays` need 1001 different slots; with fewer, the last would
    // overwrite the first.
    ASSERT_GT(rq->ordered_slots, kBefore);
    u32 missed_reads = 0, missed_writes = 0;
    for (u32 round = 0; round < 300; round++) {
        // Moving the start by 7 slots per round varies where the walk begins, and in some rounds
        // the ordered run crosses the end of its ring.
        const u32 base = round * 7 % ZMT_READ_IN_FLIGHT;
        const u32 obase = round * 7 % rq->ordered_slots;
        for (u32 i = 0; i < kBefore; i++) {
            rq->read_in_flight[(base + i) % ZMT_READ_IN_FLIGHT] = &before[i];
            rq->ordered_in_flight[(obase + i) % rq->ordered_slots] = &before[i];
        }
        rq->read_in_flight[(base + kBefore) % ZMT_READ_IN_FLIGHT] = &stays;
        rq->ordered_in_flight[(obase + kBefore) % rq->ordered_slots] = &stays;
        rq->read_tail = base;
        rq->ordered_tail = obase;
        std::atomic<bool> go{false}, done{false};
        // The service pass: retires everything before `stays`, as it does.
        std::thread retirer([&] {
            while (!go.load())
                ;
            for (u32 i = 0; i < kBefore; i++) {
                u32 t = rq->read_tail, o = rq->ordered_tail;
                // The slot is cleared before the tail moves past it, both with release order, so a
                // reader that sees the new tail also sees the empty slot.
                __atomic_store_n(&rq->read_in_flight[t], nullptr, __ATOMIC_RELEASE);
                __atomic_store_n(&rq->read_tail, (t + 1) % ZMT_READ_IN_FLIGHT, __ATOMIC_RELEASE);
                __atomic_store_n(&rq->ordered_in_flight[o], nullptr, __ATOMIC_RELEASE);
                __atomic_store_n(&rq->ordered_tail, (o + 1) % rq->ordered_slots, __ATOMIC_RELEASE);
            }
            done.store(true);
        });
        go.store(true);
        // The body runs at least once, even if the retirer has already finished. Each look-up that
        // does not return `stays` adds 1 to its counter.
        do {
            missed_reads += brevon_request_find_by_ecc_chunk(ch.get(), 10 * kBefore + 3) != &stays;
            missed_writes += brevon_request_find_by_bank_command(ch.get(), 0, 10 * kBefore + 3) != &stays;
        } while (!done.load());
        // Joined before the slots are touched again, because the clean-up here and the refill in
        // the next round use plain writes.
        retirer.join();
        rq->read_in_flight[(base + kBefore) % ZMT_READ_IN_FLIGHT] = nullptr;
        rq->ordered_in_flight[(obase + kBefore) % rq->ordered_slots] = nullptr;
    }
    EXPECT_EQ(0u, missed_reads);
    EXPECT_EQ(0u, missed_writes);
}

TEST(RequestNames, TypesAndOps) {
    EXPECT_STREQ("erase", zmt_request_type_name(0));
    EXPECT_STREQ("masked_page read", zmt_request_type_name(9));
    // 9 and 6 are the last valid numbers, 10 and 7 the first invalid ones. 0xFFFFFFFF, the type of
    // a newly taken request, has a name of its own.
    EXPECT_STREQ("invalid_request_type", zmt_request_type_name(10));
    EXPECT_STREQ("uninitialized", zmt_request_type_name(0xFFFFFFFF));
    EXPECT_STREQ("check-read", zmt_request_data_op_name(6));
    EXPECT_STREQ("invalid-op", zmt_request_data_op_name(7));
}

}  // namespace
