// Command-ring entries, resource budgets, flush-record deadlines, IOC pools
// and the log's table of channel callbacks, over a memory channel.
#include <gtest/gtest.h>

#include "channel/lebmap/zmt_lebmap.h"
#include "channel/zmt_chan_fail.h"
#include "channel/zmt_chan_log_ops.h"
#include "channel/zmt_ioc.h"
#include "channel/zmt_resources.h"
#include "src/kernel/channel/mem_channel.h"

#include <vmk/log.h>

namespace {

// GoogleTest builds a new fixture for each test, so the ring indices, resource counts and channel
// state changed by one test never reach the next.
class CmdRing : public ::testing::Test {
protected:
    MemChannel m;
    void SetUp() override {
        vmk::log_clear();
        ASSERT_EQ(0, m.setup());
    }
    // A ring entry is 64 bits wide: the low half holds the data word and the high half the
    // register it goes to.
    u32 value(u32 i) { return (u32)m.cmd_ring[i]; }
    u32 target(u32 i) { return (u32)(m.cmd_ring[i] >> 32); }
};

// A count is split at 4096 and stored above bit 18 in units of eight. For 4196, the first word
// carries 4096 / 8 = 512 and the second carries 100 / 8 rounded down to 12. A count of exactly
// 8192 takes the single word 0x18000011 with no count in it.
TEST_F(CmdRing, PadCommandWords) {
    struct Case {
        u32 pad;
        std::vector<u32> words;
    } cases[] = {
        {8192, {0x18000011}},
        {4096 + 100, {(512u << 18) | 8 | 0x10000001, (12u << 18) | 0x10000009}},
        {100, {(12u << 18) | 0x10000009}},
    };
    for (const auto &k : cases) {
        // The producer is not reset between cases, so each case reads its words relative to where
        // the previous one stopped.
        u32 start = m->cmd_prod;
        EXPECT_EQ(k.words.size(), brevon_push_pad_commands(m.get(), k.pad));
        for (size_t i = 0; i < k.words.size(); i++) {
            EXPECT_EQ(k.words[i], value(start + i)) << k.pad;
            EXPECT_EQ(0x8000u + CSR_PKT_CMD, target(start + i));
        }
    }
}

TEST_F(CmdRing, ProducerWrapsAndTheDoorbellCatchesUp) {
    // Equal indices mean nothing is waiting for the doorbell. Four pushes from here fill entries
    // 0x1fffe, 0x1ffff, 0 and 1, which leaves the producer at 2.
    m->cmd_prod = m->cmd_rung = 0x1fffe;
    for (u32 i = 0; i < 4; i++)
        brevon_push_window(m.get(), 0x194, i);
    EXPECT_EQ(2u, m->cmd_prod);
    EXPECT_EQ(0u, value(0x1fffe));
    EXPECT_EQ(3u, value(1));
    brevon_ring_doorbell(m.get());
    EXPECT_EQ(2u, m->cmd_rung);
    // The doorbell register counts bytes: two entries of 8 bytes lie past the wrap, hence 16.
    EXPECT_EQ(16u, m.blk0[ZMT_BAR_DOORBELL / 4]);  // the part after the wrap
}

TEST_F(CmdRing, TerminatorAndBankCommandCounting) {
    brevon_request req{};
    // Every type gets some room because charging beyond an estimate fails the channel.
    for (u32 t = 0; t < ZMT_RES_COUNT; t++)
        req.estimate[t] = 10;
    m->bank_cmd[0] = 0xFFFFFF;
    // Parameters pushed before the command are charged together with it, so these three appear
    // under the bank parameter type below.
    m->pending_params = 3;
    brevon_end_bank_command(m.get(), &req, 0);
    EXPECT_EQ(0u, m->bank_cmd[0]);          // 24-bit wrap
    EXPECT_EQ(0u, req.cmd_last[0]);
    EXPECT_EQ(0u, m->bank_notified[0]);
    EXPECT_EQ(1u, req.used[ZMT_RES_BANK_CMD]);
    EXPECT_EQ(3u, req.used[ZMT_RES_BANK_PARAM]);
    EXPECT_EQ(0xFFFFFFFFu, value(0));
    EXPECT_EQ(0x7effffbu, value(1));
    EXPECT_EQ(0x8000u + CSR_BANK_CMD, target(1));
}

// The limit is inclusive: the first use reaches 1 of 1 and the channel keeps running, while the
// second makes 2 of 1 and fails it. The excess is still added to the used count.
TEST_F(CmdRing, OveruseFailsTheChannel) {
    brevon_request req{};
    req.estimate[ZMT_RES_DMA_READ] = 1;
    brevon_resources_use(m.get(), &req, ZMT_RES_DMA_READ, 1);
    EXPECT_EQ(ZAMTREL_CHANNEL_RUNNING, zmt_chan_state(m.get()));
    brevon_resources_use(m.get(), &req, ZMT_RES_DMA_READ, 1);
    EXPECT_EQ(2u, req.used[ZMT_RES_DMA_READ]);
    EXPECT_EQ(ZAMTREL_CHANNEL_BAD, zmt_chan_state(m.get()));
    EXPECT_TRUE(vmk::log_contains("used too many resources 1+1 of type dma read descriptors used, 1 max"));
}

// Follows one request of 100 through the budget. Merging gives 50 + 60 = 110, and taking 100
// leaves 10. Settling with 30 used gives back the other 70, which makes 80. The 30 go to the
// returned count at the end, not straight to the available one, so 80 + 30 again equals 110.
TEST_F(CmdRing, PickMergesReturnsOnlyWhenNotAlreadyShort) {
    zmt_chan_resources &r = m->res;
    EXPECT_EQ(126u, r.max[ZMT_RES_FLUSH_PAGES]);
    EXPECT_EQ(32u, r.max[ZMT_RES_NAND_BUSY]);
    brevon_request req{};
    req.estimate[ZMT_RES_PKT_CMD] = 100;
    r.available[ZMT_RES_PKT_CMD] = 50;
    r.returned[ZMT_RES_PKT_CMD] = 60;
    r.short_flag = 1;
    EXPECT_EQ(0, brevon_resources_take(m.get(), &req));   // short already: no merge
    EXPECT_EQ(50u, r.available[ZMT_RES_PKT_CMD]);
    r.short_flag = 0;
    EXPECT_EQ(1, brevon_resources_take(m.get(), &req));   // merge once, then take
    EXPECT_EQ(10u, r.available[ZMT_RES_PKT_CMD]);
    EXPECT_EQ(0u, r.returned[ZMT_RES_PKT_CMD]);
    EXPECT_EQ(1u, req.charged);
    req.used[ZMT_RES_PKT_CMD] = 30;
    brevon_resources_settle(m.get(), &req);
    EXPECT_EQ(80u, r.available[ZMT_RES_PKT_CMD]);
    EXPECT_EQ(2u, req.charged);
    brevon_resources_return(m.get(), &req);
    EXPECT_EQ(30u, r.returned[ZMT_RES_PKT_CMD]);
}

// The deadline is the issue time plus a delay chosen by flush class: 1000 + 100000 = 101000 for
// class 0 and 5000 + 2000 = 7000 for class 1. The third request would give 109000, which is later
// than 7000, so the deadline stays.
TEST_F(CmdRing, FlushDeadlinesOnlyGetEarlier) {
    zmt_chan_resources &r = m->res;
    brevon_request a{}, b{}, c{};
    a.flush_class = 0;
    a.issue_time = 1000;
    b.flush_class = 1;
    b.issue_time = 5000;
    c.flush_class = 0;
    c.issue_time = 9000;
    brevon_flush_set_deadline(m.get(), &a);
    EXPECT_EQ(101000u, r.flush_deadline);
    brevon_flush_set_deadline(m.get(), &b);
    EXPECT_EQ(7000u, r.flush_deadline);
    brevon_flush_set_deadline(m.get(), &c);
    EXPECT_EQ(7000u, r.flush_deadline);
    // Nothing open: a second's sleep; a passed deadline asks for a sync.
    EXPECT_EQ(1000000u, brevon_flush_deadline_check(m.get(), 0));
    // With a record open, the check returns the time left, 7000 - 5000 = 2000. At 8000 the
    // deadline has passed, so it sets the sync flag and returns the long sleep.
    r.flush_alloc = 1;
    EXPECT_EQ(2000u, brevon_flush_deadline_check(m.get(), 5000));
    EXPECT_EQ(1000000u, brevon_flush_deadline_check(m.get(), 8000));
    EXPECT_TRUE(m->flags & ZMT_CHAN_NEEDS_SYNC);
}

TEST_F(CmdRing, FlushConfirmationsMatchTheirBank) {
    zmt_chan_resources &r = m->res;
    r.flush_alloc = r.flush_closed = r.flush_released = 3;
    r.flush[0].bank = 0;
    r.flush[0].cmd = 10;
    r.flush[1].bank = 1;
    r.flush[1].cmd = 11;
    r.flush[2].bank = 0;
    r.flush[2].cmd = 12;
    for (u32 i = 0; i < 3; i++)   // opened by requests whose estimates held them
        r.flush[i].taken[ZMT_RES_FLUSH_PAGES] = 1;
    // One confirmation covers earlier commands of the same bank too, so 12 also confirms 10.
    // Command 11 is a lower number but belongs to bank 1 and stays open.
    brevon_flush_record_complete(m.get(), 0, 12);
    EXPECT_TRUE(r.flush[0].confirmed);
    EXPECT_FALSE(r.flush[1].confirmed);
    EXPECT_TRUE(r.flush[2].confirmed);
    EXPECT_EQ(1u, r.flush_completed);   // stops at the first unconfirmed record
    EXPECT_EQ(1u, r.returned[ZMT_RES_FLUSH_PAGES]);
    // Confirming the record in the middle lets the completed index pass record 2 as well, which
    // was already confirmed, and so it jumps from 1 to 3.
    brevon_flush_record_complete(m.get(), 1, 11);
    EXPECT_EQ(3u, r.flush_completed);
    EXPECT_TRUE(brevon_flush_records_idle(m.get()));
}

TEST_F(CmdRing, IocPoolLendsLowIndicesFirst) {
    brevon_ioc_pool empty{};
    ASSERT_EQ(0, brevon_ioc_pool_create(&empty, 0, 4096, nullptr, "memch"));
    EXPECT_EQ(0xFFFFFFFFu, brevon_ioc_acquire(&empty));
    brevon_ioc_pool pool{};
    ASSERT_EQ(0, brevon_ioc_pool_create(&pool, 3, 18200, nullptr, "memch"));
    EXPECT_EQ(7u, brevon_ioc_buffer_nvecs(&pool));
    EXPECT_EQ(0u, brevon_ioc_acquire(&pool));
    EXPECT_EQ(1u, brevon_ioc_acquire(&pool));
    EXPECT_EQ(2u, brevon_ioc_acquire(&pool));
    EXPECT_EQ(0xFFFFFFFFu, brevon_ioc_acquire(&pool));
    brevon_ioc_release(&pool, -1);   // ignored
    // Bits 0 and 2 free those two indices while 1 stays lent, so the next two acquires give 0 and
    // then 2.
    brevon_ioc_release_mask(&pool, 0b101);
    EXPECT_EQ(0u, brevon_ioc_acquire(&pool));
    EXPECT_EQ(2u, brevon_ioc_acquire(&pool));
    brevon_ioc_release(&pool, 1);
    brevon_ioc_release(&pool, 1);    // not in use: nothing changes
    EXPECT_EQ(0u, pool.state[1]);
    brevon_ioc_pool_free(&pool);
    EXPECT_EQ(0xFFFFFFFFu, pool.spare);
    EXPECT_EQ(0u, pool.count);
}

// The table slot is a plain function pointer and cannot carry captured state, so the callback
// records its argument here. No u16 LEB number can equal the initial -1.
int seen_leb = -1;
int scan(zamtrel_channel *, u16 leb) { seen_leb = leb; return 0; }

// Without a table, the next-LEB call fails and overwrites its output with 0xFFFF, while the others
// return 0 and leave the progress value alone. A table with an empty slot also gives 0.
TEST_F(CmdRing, LogTableSlotsAreOptional) {
    u16 next = 7;
    EXPECT_EQ(-22, zmt_log_op_next_leb(m.get(), 3, &next));
    EXPECT_EQ(0xFFFFu, next);
    EXPECT_EQ(0, zmt_log_op_request_scan(m.get(), 3));
    s32 progress = 55;
    EXPECT_EQ(0, zmt_log_op_attach_progress(m.get(), &progress));
    EXPECT_EQ(55, progress);
    EXPECT_EQ(0, zmt_log_op_balance(m.get()));
    zmt_log_channel_ops ops{};
    ops.request_scan = scan;
    m->log_ops = &ops;
    EXPECT_FALSE(zmt_log_op_present(m.get(), 2));
    EXPECT_FALSE(zmt_log_op_present(m.get(), 0));
    EXPECT_EQ(0, zmt_log_op_request_scan(m.get(), 9));
    EXPECT_EQ(9, seen_leb);
    EXPECT_EQ(0, zmt_log_op_request_groom(m.get(), 9, 1));
    // The table is a local of this test and the channel outlives it, so the pointer must be
    // cleared before returning.
    m->log_ops = nullptr;
}

}  // namespace

namespace {

class Builders : public ::testing::Test {
protected:
    MemChannel m;
    void SetUp() override {
        vmk::log_clear();
        ASSERT_EQ(0, m.setup(1, 7));
        m.chunked_pages();
        zmt_nand_geometry &g = m->geom;
        g.second_alignment = 8;
        // 256 pages per block, so a row is the LEB number shifted left by 8 plus the page: LEB 3
        // starts at row 0x300 and page 255 is the last one.
        m->nand.ppb_shift = 8;
        m->page_continuation = 1;
        ASSERT_EQ(0, zmt_leb_map_create(m.get()));
    }
    void TearDown() override { zmt_leb_map_destroy(m.get()); }
    u32 value(u32 i) { return (u32)m.cmd_ring[i]; }
    u32 target(u32 i) { return (u32)(m.cmd_ring[i] >> 32); }
    // Index of the last bank command word written since `from`.
    int last_command(u32 from) {
        // This is a plain upward scan that does not follow a ring wrap, so it suits only tests
        // that stay below the ring's end. It gives -1 when no bank command was written.
        int at = -1;
        for (u32 i = from; i < m->cmd_prod; i++)
            if (target(i) == 0x8000u + CSR_BANK_CMD)
                at = (int)i;
        return at;
    }
};

TEST_F(Builders, EraseWritesRowPadsAndCommand) {
    brevon_request req{};
    for (u32 t = 0; t < ZMT_RES_COUNT; t++)
        req.estimate[t] = 100;
    brevon_build_erase(m.get(), &req, 3);
    const u32 bank_addr = 0x8000u + 0x910 + 0xc;
    EXPECT_EQ(bank_addr, target(0));
    EXPECT_EQ(0x00000000u, value(0));            // row 0x300, low byte first
    EXPECT_EQ(0x03030303u, value(1));
    EXPECT_EQ(0x00000000u, value(2));
    EXPECT_EQ(0x8000u + CSR_BANK_PARAM, target(3));
    EXPECT_EQ(0xFFu, value(3));                   // all 8 pads usable
    EXPECT_EQ(0x7effff3u, value(4));
    EXPECT_EQ(3, m->bank_stale[0]);
    EXPECT_EQ(1u, req.used[ZMT_RES_BANK_CMD]);
    EXPECT_EQ(3u, req.used[ZMT_RES_BANK_PARAM]);   // the row; the pad mask is not a parameter
    EXPECT_EQ(1u, req.cmd_last[0]);
}

// The first read loads page 5 with a full read command. The second starts at byte 1088 of the same
// page, so only the column has to change and the LEB's read count stays at 1.
TEST_F(Builders, SecondReadOfALoadedPageIsAColumnChange) {
    brevon_request req{};
    req.channel = m.get();
    for (u32 t = 0; t < ZMT_RES_COUNT; t++)
        req.estimate[t] = 1000;
    brevon_build_read(m.get(), &req, zmt_paddr_pack(2, 5, 0), 1088);
    int first = last_command(0);
    ASSERT_GE(first, 0);
    EXPECT_EQ((u32)BREVON_NAND_READ, value(first) & 15);
    EXPECT_EQ(1u, m->leb_info[2].bank_reads[0]);
    // Searching from this index keeps the first read's command out of the second lookup.
    u32 mark = m->cmd_prod;
    brevon_build_read(m.get(), &req, zmt_paddr_pack(2, 5, 1088), 1088);
    int second = last_command(mark);
    ASSERT_GE(second, 0);
    EXPECT_EQ((u32)BREVON_NAND_RANDREAD, value(second) & 15);
    EXPECT_EQ(1u, m->leb_info[2].bank_reads[0]);  // not counted again
    EXPECT_EQ(2u, m->ecc_chunk_counter);          // one raw chunk per read
    EXPECT_EQ(2u, req.chunk_last);
}

TEST_F(Builders, EveryFiftyFirstCommandAsksForAReport) {
    brevon_request req{};
    req.channel = m.get();
    // One request is charged for all 200 reads, so its estimate must be large enough for their
    // sum.
    for (u32 t = 0; t < ZMT_RES_COUNT; t++)
        req.estimate[t] = 100000;
    int reports = 0, since = 0, max_gap = 0;
    for (int i = 0; i < 200; i++) {
        m->bank_stale[0] = 1;  // a flush in between: full reads
        u32 mark = m->cmd_prod;
        brevon_build_read(m.get(), &req, zmt_paddr_pack(1, (u16)(i % 200), 0), 1088);
        since++;
        if (value(last_command(mark)) & 0x10) {
            reports++;
            max_gap = std::max(max_gap, since);
            since = 0;
        }
    }
    // Reports fall on reads 51, 102 and 153. The next would be read 204, past the end of the loop,
    // so there are three.
    EXPECT_EQ(51, max_gap);
    EXPECT_EQ(3, reports);
}

TEST_F(Builders, ReadSpanningTheLebIsRefused) {
    brevon_request req{};
    req.channel = m.get();
    req.raw_addr = zmt_paddr_pack(1, 255, 0);
    // Page 255 ends the LEB, so a read of exactly its capacity fits and 1024 bytes more would run
    // into the next LEB.
    u32 page = zmt_page_capacity(m.get(), 1, 255);
    EXPECT_EQ(-22, brevon_split_read(m.get(), &req, page + 1024));
    EXPECT_TRUE(vmk::log_contains("spans LEBs"));
    for (u32 t = 0; t < ZMT_RES_COUNT; t++)
        req.estimate[t] = 1000;
    EXPECT_EQ(0, brevon_split_read(m.get(), &req, page));
}

}  // namespace
