// The hand-off of flagged chunks from the completion drain to the solver: a
// read whose check-byte record waits is not retired, an uncorrectable chunk
// fails its read once solved, a full queue leaves records on the ring, and
// the workspace's set-up and free stay safe against a drain posting and a
// solver solving at the same time.
#include "src/kernel/channel/req_fixture.h"

#include "kzmt_lock.h"
#include "channel/zmt_soft_ecc.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>

namespace {

constexpr u32 kM = 13, kT = 39, kN = 4603, kQ = (1u << kM) - 1;

struct Queue : ::testing::Test {
    EngineChannel ec;
    std::vector<zamtrel_ioctx *> held;
    u32 ring_at = 0;   // where the next completion entry goes
    void SetUp() override {
        vmk::log_clear();
        Done::reset();
        ASSERT_EQ(0, ec.setup());
        ec.window[CSR_ECC_POLY / 4] = 0x201B;
        ec.window[CSR_ECC_CODE / 4] = (kN << 16) | 4096;
        ec.window[CSR_ECC_STRENGTH / 4] = (30u << 16) | kT;
        ASSERT_EQ(0, zmt_soft_ecc_setup(ec.get()));
        ASSERT_EQ(64u, ec->ecc.record_size);
    }
    void TearDown() override {
        zmt_soft_ecc_free(ec.get());
        for (zamtrel_ioctx *x : held)
            brevon_request_put(x->request);
    }
    // Odd syndromes of errors at `exps` after the chunk tag.
    std::vector<u32> record(u32 tag, const std::vector<u32> &exps) {
        const zmt_gf &gf = ec->ecc.gf;
        std::vector<u32> words(1 + 64 / 4, 0);
        words[0] = tag;
        u8 *bits = reinterpret_cast<u8 *>(&words[1]);
        for (u32 j = 0; j < kT; j++) {
            u32 s = 0;
            for (u32 x : exps)
                s ^= gf.antilog[(u64)x * (2 * j + 1) % kQ];
            for (u32 b = 0; b < kM; b++)
                if (s >> b & 1)
                    bits[(j * kM + b) / 8] |= (u8)(1u << ((j * kM + b) % 8));
        }
        return words;
    }
    void put(const std::vector<u32> &words) {
        for (u32 w : words)
            ec.cpl_ring[ring_at++ & (ZMT_CPL_RING_WORDS - 1)] = w;
    }
    void put_record(u32 tag, const std::vector<u32> &exps) {
        put({0x0000000F});
        put(record(tag, exps));
        put({ZMT_CPL_TRAILER});
    }
    std::vector<u32> errors(std::mt19937 &rng, u32 count) {
        std::vector<u32> all(kN);
        for (u32 i = 0; i < kN; i++)
            all[i] = i;
        std::shuffle(all.begin(), all.end(), rng);
        all.resize(count);
        return all;
    }
    brevon_request *read(std::vector<u8> &buf) {
        zamtrel_ioctx *ctx = brevon_request_get(ec.get(), 0);
        EXPECT_NE(nullptr, ctx);
        brevon_request *r = ctx->request;
        held.push_back(ctx);
        r->type = BREVON_REQ_READ;
        r->callback = Done::cb;
        r->data_op = BREVON_OP_RAW_DATA;
        r->leb = 3;
        r->offset = 0;
        r->length = 1024;
        r->flags2 |= BREVON_RF2_NO_RETRY;
        EXPECT_EQ(0, kzmt_sgl_map_bytes(r->sgl, buf.data(), 1024));
        return r;
    }
};

// The record of the read's chunk and then its DMA count arrive in one
// drain; while the solver is busy elsewhere (its lock held here), service
// passes see the count but must not retire the read; once solved, the read
// completes with the uncorrectable chunk's -1024.
TEST_F(Queue, AReadWaitsForItsRecordAndFailsWhenItsChunkIsUncorrectable) {
    std::mt19937 rng(3);
    struct Case {
        const char *what;
        u32 errors;
        int status;
    } cases[] = {{"beyond the code", kT + 3, -1024}, {"corrected", 35, 0}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        Done::reset();
        std::vector<u8> buf(1024);
        brevon_request *r = read(buf);
        ASSERT_EQ(0, brevon_submit_request(r));
        ec.service();
        ASSERT_EQ(1u, brevon_read_in_flight_count(ec.get()));
        ring_at = ec->cpl_read;
        put_record(r->chunk_first, errors(rng, k.errors));
        put({((ec->dma_desc_count[1] & 0xFFFFFF) << 8) | 0x5B});
        zamtrel_mutex_lock(&ec->ecc_solve_mutex);
        for (int pass = 0; pass < 3; pass++)
            ec.service();   // drains, sees the DMA count, solves nothing
        EXPECT_EQ(1u, ec->ecc.posted - ec->ecc.solved);
        EXPECT_TRUE(zmt_soft_ecc_read_pending(ec.get(), r));
        EXPECT_EQ(0, Done::calls) << "retired before its record was solved";
        EXPECT_EQ(1u, brevon_read_in_flight_count(ec.get()));
        zamtrel_mutex_unlock(&ec->ecc_solve_mutex);
        ec.service();
        EXPECT_EQ(ec->ecc.posted, ec->ecc.solved);
        EXPECT_FALSE(zmt_soft_ecc_read_pending(ec.get(), r));
        ASSERT_EQ(1, Done::calls);
        EXPECT_EQ(k.status, Done::last_status);
        EXPECT_EQ(0u, brevon_read_in_flight_count(ec.get()));
    }
}

// More records than the queue holds in one drain: the drain stops at the
// first record without a slot and leaves it (and what follows) on the ring;
// each service pass solves, frees the slots and drains on. Every record is
// solved once, in order.
TEST_F(Queue, RecordsBeyondTheQueueWaitOnTheRing) {
    std::mt19937 rng(5);
    zmt_transition_state(&ec->state, ZAMTREL_CHANNEL_BAD, 0);   // no read to find: quiet
    const u32 records = 3 * ZMT_SOFT_ECC_QUEUE + 5;
    ring_at = ec->cpl_read;
    for (u32 i = 0; i < records; i++)
        put_record(1000 + i, errors(rng, 1 + i % kT));
    brevon_drain_completions(ec.get());
    EXPECT_EQ(ZMT_SOFT_ECC_QUEUE, ec->ecc.posted);
    EXPECT_EQ(0u, ec->ecc.solved);
    EXPECT_EQ(ZMT_SOFT_ECC_QUEUE * 19u, ec->cpl_read);   // 1 + 17 + 1 words a record
    EXPECT_TRUE(ec->flags & ZMT_CHAN_COMPLETION_WORK);
    for (int pass = 0; pass < 10 && ec->ecc.solved < records; pass++)
        ec.service();
    EXPECT_EQ(records, ec->ecc.posted);
    EXPECT_EQ(records, ec->ecc.solved);
    EXPECT_EQ(records, ec->soft_ecc_events);
    EXPECT_EQ(records * 19u, ec->cpl_read);
}

// Set-up and free of the workspace (each reset) while a drain posts records
// and a solver solves them, for thousands of rounds: nothing is posted into
// or solved from a freed workspace (the sanitizers watch), and after each
// free nothing is left queued. The poster does what the drain does with a
// record: inside the drain's exclusive section (taken as the drain takes
// it), a slot, the record copied in, the post.
TEST_F(Queue, SetUpAndFreeRaceTheDrainAndTheSolver) {
    std::mt19937 rng(7);
    std::vector<std::vector<u32>> recs;
    for (u32 i = 0; i < 8; i++)
        recs.push_back(record(2000 + i, errors(rng, 31 + i)));
    zmt_transition_state(&ec->state, ZAMTREL_CHANNEL_BAD, 0);   // no read to find: quiet
    zamtrel_channel *c = ec.get();
    std::atomic<bool> stop{false};
    std::atomic<u32> posted{0};
    std::thread drain([&] {
        u32 i = 0;
        while (!stop.load()) {
            zamtrel_spin_lock_irqsave(&c->intr_lock);
            bool busy = c->cpl_draining;
            c->cpl_draining = 1;
            zamtrel_spin_unlock_irqrestore(&c->intr_lock);
            if (busy)
                continue;
            int full;
            u8 *slot = zmt_soft_ecc_slot(c, &full);
            if (slot) {
                const std::vector<u32> &w = recs[i++ % recs.size()];
                std::memcpy(slot, w.data(), w.size() * 4);
                zmt_soft_ecc_post(c);
                posted++;
            }
            zamtrel_spin_lock_irqsave(&c->intr_lock);
            c->cpl_draining = 0;
            zamtrel_spin_unlock_irqrestore(&c->intr_lock);
            std::this_thread::yield();   // the next interrupt
        }
    });
    std::thread solver([&] {
        while (!stop.load()) {
            zmt_soft_ecc_run(c);
            std::this_thread::yield();
        }
    });
    for (int round = 0; round < 2000; round++) {
        if (round % 2) {
            zmt_soft_ecc_free(c);
            EXPECT_EQ(c->ecc.posted, c->ecc.solved);
            EXPECT_EQ(nullptr, c->ecc.queue);
        } else {
            const u32 before = posted.load();
            ASSERT_EQ(0, zmt_soft_ecc_setup(c));
            // Now and then the queue stays open until the drain has posted
            // into it, so that a loaded machine still races posts with the
            // free (bounded: a drain that never posts fails below).
            auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (round % 64 == 0 && posted.load() == before && std::chrono::steady_clock::now() < limit)
                std::this_thread::yield();
        }
    }
    stop = true;
    drain.join();
    solver.join();
    EXPECT_GT(posted.load(), 0u);
}

}  // namespace
