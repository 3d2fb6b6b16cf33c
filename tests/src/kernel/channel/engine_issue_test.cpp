// Submission, issue, retire and completion through the software path, with
// the completion counters faked the way the interrupt path advances them.
#include "src/kernel/channel/req_fixture.h"

#include "kzmt_time.h"
#include "channel/zmt_chan_fail.h"
#include "channel/zmt_seq.h"

namespace {

class Engine : public ::testing::Test {
protected:
    EngineChannel ec;
    std::vector<u8> buf = std::vector<u8>(256 * 1024, 0);
    void SetUp() override {
        vmk::clock_use_virtual();
        vmk::log_clear();
        ASSERT_EQ(0, ec.setup());
        Done::reset();
        brevon_intr_enable(ec.get());
    }
    brevon_request *erase(u16 leb) {
        zamtrel_ioctx *ctx = brevon_request_get(ec.get(), 0);
        EXPECT_NE(nullptr, ctx);
        brevon_request *r = ctx->request;
        r->type = BREVON_REQ_ERASE;
        r->leb = leb;
        r->callback = Done::cb;
        return r;
    }
    brevon_request *read(u16 leb, u32 offset, u32 len) {
        zamtrel_ioctx *ctx = brevon_request_get(ec.get(), 0);
        EXPECT_NE(nullptr, ctx);
        brevon_request *r = ctx->request;
        r->type = BREVON_REQ_READ;
        r->data_op = BREVON_OP_RAW_DATA;
        r->leb = leb;
        r->offset = offset;
        r->length = len;
        r->callback = Done::cb;
        EXPECT_EQ(0, kzmt_sgl_map_bytes(r->sgl, buf.data(), len));
        return r;
    }
    u32 free_requests() const { return ec.ch->req.free_req_count; }
    void expect_budget_whole() {
        ec.service();
        for (u32 i = 0; i < ZMT_RES_COUNT; i++)
            EXPECT_EQ(ec->res.max[i], ec->res.available[i] + ec->res.returned[i]) << brevon_resource_names[i];
    }
};

TEST_F(Engine, EraseIsIssuedRetiredAndCompletedOnce) {
    u32 before = ec->cmd_prod;
    u32 free0 = free_requests();
    brevon_request *r = erase(5);
    EXPECT_EQ(0, brevon_submit_request(r));
    // The erase words went to the ring and the doorbell announced them.
    auto ents = ec.entries(before, ec->cmd_prod);
    ASSERT_FALSE(ents.empty());
    EXPECT_EQ(ZMT_BAR_WINDOW + CSR_BANK_CMD, ents.back().first);
    EXPECT_EQ(0x7effff3u, ents.back().second);
    EXPECT_EQ((ec->cmd_prod - before) * 8, ec.blk0[ZMT_BAR_DOORBELL / 4]);
    EXPECT_EQ(1u, brevon_ordered_in_flight_count(ec.get()));
    EXPECT_EQ(0u, ec->leb_info[5].erase_count);   // unknown (all ones) + 1
    // Not finished until the bank's command count reaches it.
    __atomic_or_fetch(&ec->flags, ZMT_CHAN_COMPLETION_WORK, __ATOMIC_SEQ_CST);
    ec.service();
    EXPECT_EQ(0, Done::calls);
    ec.complete_all();
    ec.service();
    EXPECT_EQ(1, Done::calls);
    EXPECT_EQ(0, Done::last_status) << ::testing::PrintToString(vmk::log_lines());
    EXPECT_EQ(0u, brevon_ordered_in_flight_count(ec.get()));
    brevon_request_put(r);
    EXPECT_EQ(free0, free_requests());
    expect_budget_whole();
}

// The quiesce before a reset or teardown: it services the channel until
// the request in flight has retired and then drains the flush records, so
// nothing is left running when it returns.
TEST_F(Engine, QuiesceWaitsForInFlightRequestsAndDrainsFlushRecords) {
    vmk::clock_use_real();   // the quiesce sleeps between its passes
    brevon_request *r = erase(5);
    ASSERT_EQ(0, brevon_submit_request(r));
    ASSERT_EQ(1u, brevon_ordered_in_flight_count(ec.get()));
    // A flush record released behind the erase on the same bank.
    brevon_flush_record &f = ec->res.flush[0];
    f = brevon_flush_record{};
    f.leb = 3;
    f.bank = 0;
    f.cmd = ec->bank_cmd[0];
    ec->res.flush_completed = 0;
    ec->res.flush_alloc = ec->res.flush_closed = ec->res.flush_released = 1;
    // The card finished both: bank 0's command count is on the completion ring.
    ec.cpl_ring[ec->cpl_read] = (ec->bank_cmd[0] << 8) | 0x20;
    EXPECT_EQ(0, brevon_quiesce_channel(ec.get()));
    EXPECT_EQ(1, Done::calls);
    EXPECT_EQ(0, Done::last_status);
    EXPECT_EQ(0u, brevon_ordered_in_flight_count(ec.get()));
    EXPECT_TRUE(brevon_flush_records_idle(ec.get()));
    brevon_request_put(r);
}

// Write bytes still held back go to the packetizer before the quiesce pads
// the page: whole 4096-byte blocks in one command, the rest in a second.
TEST_F(Engine, QuiesceWritesThePendingBytes) {
    vmk::clock_use_real();
    struct Case {
        u32 pending;
        std::vector<u32> words;
    } cases[] = {
        {4096 * 3 + 512, {0x10000003u | (8u << 18) | 24, 0x10000003u | (1u << 18) | 8}},
        {4096 * 2, {0x10000003u | (8u << 18) | 16}},
        {1024, {0x10000003u | (2u << 18) | 8}},
        {0, {}},
    };
    for (const auto &k : cases) {
        ec->geom.default_sector_size = 512;
        ec->pending_write_bytes = k.pending;
        const u32 before = ec->cmd_prod, pkt0 = ec->pkt_cmd_counter;
        EXPECT_EQ(0, brevon_quiesce_channel(ec.get()));
        std::vector<u32> got;
        for (const auto &e : ec.entries(before, ec->cmd_prod))
            if (e.first == ZMT_BAR_WINDOW + CSR_PKT_CMD)
                got.push_back(e.second);
        EXPECT_EQ(k.words, got) << k.pending;
        EXPECT_EQ(pkt0 + k.words.size(), ec->pkt_cmd_counter);
        EXPECT_EQ(0u, ec->pending_write_bytes);
    }
}

TEST_F(Engine, CompletionCountsAreComparedAcrossTheirWrap) {
    // Bank command numbers are 24-bit: issue just before the wrap and
    // complete just after it.
    ec->bank_cmd[0] = 0xFFFFFF;
    ec->bank_completed[0] = 0xFFFFFF;
    brevon_request *r = erase(6);
    brevon_submit_request(r);
    EXPECT_EQ(0u, r->cmd_last[0]);   // wrapped
    __atomic_or_fetch(&ec->flags, ZMT_CHAN_COMPLETION_WORK, __ATOMIC_SEQ_CST);
    ec.service();
    EXPECT_EQ(0, Done::calls);   // 0xFFFFFF is before 0x000000
    ec->bank_completed[0] = 0;
    __atomic_or_fetch(&ec->flags, ZMT_CHAN_COMPLETION_WORK, __ATOMIC_SEQ_CST);
    ec.service();
    EXPECT_EQ(1, Done::calls);
    brevon_request_put(r);

    // Packetizer counts are 23-bit, DMA and report counts 24-bit.
    EXPECT_GT(zmt_seq_diff(0x000002, 0x7FFFFE, ZMT_SEQ_BITS_PKT), 0);
    EXPECT_GT(zmt_seq_diff(0x0001, 0xFFFF, ZMT_SEQ_BITS_DEPKT), 0);
    EXPECT_GT(zmt_seq_diff(0x00000001u, 0xFFFFFFFFu, ZMT_SEQ_BITS_FLUSH), 0);
}

TEST_F(Engine, FailedChainCompletesWithoutTouchingHardware) {
    zmt_leb_map_get_record(ec.get(), 7)->state = ZMT_LEB_STATE_RETIRED;
    u32 before = ec->cmd_prod;
    brevon_request *r = erase(7);
    EXPECT_EQ(-22, brevon_submit_request(r));
    EXPECT_EQ(before, ec->cmd_prod);
    ec.service();
    EXPECT_EQ(1, Done::calls);
    EXPECT_EQ(-22, Done::last_status);
    brevon_request_put(r);
    expect_budget_whole();
}

TEST_F(Engine, ResourceShortageStallsAndCompletionsRecover) {
    // NAND busy allows 32 reads at a time; the 33rd waits.
    std::vector<brevon_request *> reads;
    for (int i = 0; i < 33; i++) {
        reads.push_back(read(2, 0, 4096));
        EXPECT_EQ(0, brevon_submit_request(reads.back()));
    }
    EXPECT_EQ(32u, brevon_read_in_flight_count(ec.get()));
    EXPECT_EQ(1u, ec.eng()->queued);
    EXPECT_TRUE(ec->res.short_flag);
    ec.complete_all();
    ec.service();
    EXPECT_EQ(32, Done::calls);
    // The returned resources let the last read go.
    EXPECT_EQ(1u, brevon_read_in_flight_count(ec.get()));
    EXPECT_EQ(0u, ec.eng()->queued);
    ec.complete_all();
    ec.service();
    EXPECT_EQ(33, Done::calls);
    for (brevon_request *r : reads)
        brevon_request_put(r);
    expect_budget_whole();
}

TEST_F(Engine, FailedChannelCompletesQueuedAndInFlightWithEio) {
    std::vector<brevon_request *> rs;
    for (int i = 0; i < 34; i++) {
        rs.push_back(read(2, 0, 4096));
        brevon_submit_request(rs.back());
    }
    rs.push_back(erase(3));
    brevon_submit_request(rs.back());
    EXPECT_GT(brevon_read_in_flight_count(ec.get()), 0u);
    EXPECT_GT(ec.eng()->queued, 0u);
    brevon_fail_channel(ec.get());
    brevon_issue_pass(ec.get(), 1, nullptr);
    EXPECT_TRUE(log_has("failed 3 requests from bad state") || log_has("requests from bad state"));
    ec.service();
    EXPECT_EQ((int)rs.size(), Done::calls);
    EXPECT_EQ(-5, Done::last_status);
    for (brevon_request *r : rs) {
        EXPECT_EQ(-5, r->status);
        brevon_request_put(r);
    }
    // A failed channel refuses new work at validation.
    zamtrel_ioctx *ctx = brevon_request_get(ec.get(), 0);
    EXPECT_EQ(nullptr, ctx);
}

TEST_F(Engine, FlushTrackedRequestWithoutHardwareWorkIsRetiredAtOnce) {
    zamtrel_ioctx *ctx = brevon_request_get(ec.get(), 0);
    ASSERT_NE(nullptr, ctx);
    brevon_request *r = ctx->request;
    r->type = BREVON_REQ_SET_APPEND_POINT;
    zmt_request_set_flush_queue(r, 2);
    r->leb = 3;
    r->callback = Done::cb;
    EXPECT_EQ(0, brevon_submit_request(r));
    // No flush record is open and nothing went to the hardware: the next
    // service pass completes it, without waiting for any completion.
    ec.service();
    EXPECT_EQ(1, Done::calls);
    EXPECT_EQ(0, Done::last_status);
    brevon_request_put(r);
}

// Run at every phase of the module-wide count of passes that find a failed
// channel with completion work: the pass clears the completion work bit on
// all but every fifth of them, and the requests the watchdog failed must
// complete at every phase. Each test program starts the count at 0; the
// parameter moves it on by that many such passes on spare channels first.
class Watchdog : public Engine, public ::testing::WithParamInterface<int> {
protected:
    void SetUp() override {
        vmk::log_clear();
        for (int i = 0; i < GetParam(); i++) {
            EngineChannel spare;
            ASSERT_EQ(0, spare.setup());
            brevon_intr_enable(spare.get());
            zamtrel_ioctx *ctx = brevon_request_get(spare.get(), 0);
            ASSERT_NE(nullptr, ctx);
            brevon_request *r = ctx->request;
            r->type = BREVON_REQ_ERASE;
            r->leb = 2;
            ASSERT_EQ(0, brevon_submit_request(r));
            brevon_fail_channel(spare.get());
            spare.service();   // the one pass that counts: the failed erase waits on "Fail Q"
            spare.service();
            brevon_request_put(r);
        }
        EXPECT_EQ(GetParam(), count_lines("Still handling interrupts"));
        Engine::SetUp();
    }
    static int count_lines(const std::string &needle) {
        int n = 0;
        for (const auto &l : vmk::log_lines())
            n += l.find(needle) != std::string::npos;
        return n;
    }
};
INSTANTIATE_TEST_SUITE_P(Rounds, Watchdog, ::testing::Range(0, 5));

TEST_P(Watchdog, FailsAStalledChannelAndCompletesItsRequests) {
    brevon_request *r = erase(4);
    brevon_submit_request(r);
    ec.eng()->last_progress = zamtrel_getmicrotime();
    ec.eng()->last_completion = zamtrel_getmicrotime();
    // 60 s without progress while completions still arrived: not stuck.
    vmk::clock_advance_ms(60000);
    ec.eng()->last_completion = zamtrel_getmicrotime();
    ec.service();
    EXPECT_EQ(ZAMTREL_CHANNEL_RUNNING, zmt_chan_state(ec.get()));
    // 301 s: stuck whatever else completes.
    vmk::clock_advance_ms(241000);
    ec.eng()->last_completion = zamtrel_getmicrotime();
    ec.service();
    EXPECT_EQ(ZAMTREL_CHANNEL_BAD, zmt_chan_state(ec.get()));
    EXPECT_TRUE(log_has("Watchdog fired - request stuck issued"));
    EXPECT_TRUE(log_has("stuck ordered req"));
    ec.service();
    ec.service();
    EXPECT_EQ(1, Done::calls);
    EXPECT_EQ(-5, Done::last_status);
    brevon_request_put(r);
}

// Reads that keep completing do not hide an erase that never finishes: after
// 301 s the watchdog fires although every pass retires a read.
TEST_F(Engine, ReadsRetiringDoNotHideAStuckErase) {
    brevon_request *stuck = erase(4);
    ASSERT_EQ(0, brevon_submit_request(stuck));
    ec.eng()->last_progress = zamtrel_getmicrotime();
    ec.eng()->last_completion = zamtrel_getmicrotime();
    vmk::clock_advance_ms(301000);
    for (int round = 0; round < 3 && zmt_chan_state(ec.get()) != ZAMTREL_CHANNEL_BAD; round++) {
        int before = Done::calls;
        brevon_request *r = read(2, 0, 4096);
        ASSERT_EQ(0, brevon_submit_request(r));
        // Only the read's DMA and reports come in; the erase's bank count stays.
        ec->dma_read_completed = ec->dma_desc_count[1] & 0xFFFFFF;
        ec->rber_expected = ec->report_counter & 0xFFFFFF;
        __atomic_or_fetch(&ec->flags, ZMT_CHAN_COMPLETION_WORK, __ATOMIC_SEQ_CST);
        ec.service();
        EXPECT_EQ(before + 1, Done::calls) << "the read retires in the pass";
        EXPECT_EQ(ZAMTREL_CHANNEL_BAD, zmt_chan_state(ec.get())) << "round " << round;
        brevon_request_put(r);
    }
    EXPECT_TRUE(log_has("Watchdog fired - request stuck issued"));
    EXPECT_TRUE(log_has("stuck ordered req"));
    ec.service();
    ec.service();
    EXPECT_EQ(-5, Done::last_status);
    brevon_request_put(stuck);
}

// An erase that failed on some pads of one bank (what the command failure
// path does to it) still has the card's bank queue slots: it retires only
// when its bank counts are in, and its budget comes back only then.
TEST_F(Engine, FailedEraseRetiresOnlyWhenItsCommandsAreIn) {
    brevon_request *r = erase(5);
    ASSERT_EQ(0, brevon_submit_request(r));
    ASSERT_EQ(1u, brevon_ordered_in_flight_count(ec.get()));
    r->flags |= BREVON_RF_FAILED;
    r->status = -5;
    __atomic_or_fetch(&ec->flags, ZMT_CHAN_COMPLETION_WORK, __ATOMIC_SEQ_CST);
    ec.service();
    EXPECT_EQ(0, Done::calls) << "retired while the card still runs its commands";
    EXPECT_EQ(1u, brevon_ordered_in_flight_count(ec.get()));
    ec.complete_all();
    ec.service();
    EXPECT_EQ(1, Done::calls);
    EXPECT_EQ(-5, Done::last_status);
    EXPECT_EQ(ZAMTREL_CHANNEL_RUNNING, zmt_chan_state(ec.get()));
    brevon_request_put(r);
    expect_budget_whole();
}

// A read failed mid-transfer (a header mismatch or an uncorrectable chunk)
// still has its DMA running: it retires only when its DMA count and reports
// are in, like any other read.
TEST_F(Engine, FailedReadRetiresOnlyWhenItsDmaIsIn) {
    brevon_request *r = read(2, 0, 4096);
    ASSERT_EQ(0, brevon_submit_request(r));
    ASSERT_EQ(1u, brevon_read_in_flight_count(ec.get()));
    // What the failure handling of the interrupt path does to the request.
    r->flags |= BREVON_RF_FAILED;
    r->status = -5;
    __atomic_or_fetch(&ec->flags, ZMT_CHAN_COMPLETION_WORK, __ATOMIC_SEQ_CST);
    ec.service();
    EXPECT_EQ(0, Done::calls) << "retired while its DMA still runs";
    EXPECT_EQ(1u, brevon_read_in_flight_count(ec.get()));
    ec.complete_all();
    ec.service();
    EXPECT_EQ(1, Done::calls);
    EXPECT_EQ(-5, Done::last_status);
    brevon_request_put(r);
}

// A read that runs past the usable pages of its LEB is refused by its
// estimate and never issued.
TEST_F(Engine, ReadPastTheLebEndIsRefused) {
    u32 cap = zmt_leb_capacity(ec.get(), 2);
    struct Case {
        const char *what;
        u32 offset, length;
        int rc;
    } cases[] = {
        {"the last page", cap - 4096, 4096, 0},
        {"one unit past the end", cap - 4096, 4096 + 8, -22},
        {"from the last page into the next LEB", cap - 512, 8192, -22},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        vmk::log_clear();
        Done::reset();
        u32 before = ec->cmd_prod;
        brevon_request *r = read(2, k.offset, k.length);
        EXPECT_EQ(k.rc, brevon_submit_request(r));
        EXPECT_EQ(k.rc != 0, log_has("spans LEBs"));
        if (k.rc) {
            EXPECT_EQ(before, ec->cmd_prod) << "nothing issued";
        }
        ec.complete_all();
        ec.service();
        EXPECT_EQ(1, Done::calls);
        EXPECT_EQ(ZAMTREL_CHANNEL_RUNNING, zmt_chan_state(ec.get()));
        brevon_request_put(r);
    }
}

// A read whose LEB lost pages between its estimate and its issue (the split
// refuses it) would leave depacketizer work that no NAND read feeds: the
// channel is failed instead of going on.
TEST_F(Engine, ReadRefusedByTheSplitAtIssueFailsTheChannel) {
    u32 cap = zmt_leb_capacity(ec.get(), 2);
    brevon_request r{};
    r.channel = ec.get();
    r.type = BREVON_REQ_READ;
    r.data_op = BREVON_OP_RAW_DATA;
    r.leb = 2;
    r.offset = cap - 512;
    r.length = 4096;   // runs past the last page
    for (u32 t = 0; t < ZMT_RES_COUNT; t++)
        r.estimate[t] = 1000;
    zamtrel_spin_lock_irqsave(&ec->issue_lock);
    brevon_issue_read(ec.get(), &r);
    zamtrel_spin_unlock_irqrestore(&ec->issue_lock);
    EXPECT_TRUE(log_has("spans LEBs"));
    EXPECT_EQ(ZAMTREL_CHANNEL_BAD, zmt_chan_state(ec.get()));
}

TEST_F(Engine, HeldChainsWaitForTheLastRelease) {
    brevon_hold_requests(ec.get());
    brevon_hold_requests(ec.get());
    brevon_request *r = erase(8);
    brevon_submit_request_holdable(r);
    EXPECT_EQ(1u, ec.eng()->hold_q.count);
    brevon_release_held_requests(ec.get());
    EXPECT_EQ(1u, ec.eng()->hold_q.count);
    brevon_release_held_requests(ec.get());
    EXPECT_EQ(0u, ec.eng()->hold_q.count);
    ec.service();
    EXPECT_EQ(1u, brevon_ordered_in_flight_count(ec.get()));
    ec.complete_all();
    ec.service();
    EXPECT_EQ(1, Done::calls);
    brevon_request_put(r);
}

TEST_F(Engine, UrgentChainLandsBehindTheChainBeingIssued) {
    zmt_chan_engine *e = ec.eng();
    brevon_request a{}, b{}, u{};
    for (brevon_request *r : {&a, &b, &u}) {
        r->channel = ec.get();
        zmt_list_init(&r->chain);
        zmt_list_init(&r->queue_link);
        r->pending = 1;
    }
    a.chain_head = b.chain_head = &a;
    u.chain_head = &u;
    u.flags = BREVON_RF_URGENT_PLACE;
    zamtrel_spin_lock_irqsave(&ec->orq_lock);
    brevon_queue_append(&e->ordered_q, &a);
    brevon_queue_append(&e->ordered_q, &b);
    zamtrel_spin_unlock_irqrestore(&ec->orq_lock);
    e->ordered_chain = 1;
    brevon_queue_request_chain(ec.get(), &u);
    zmt_list *l = e->ordered_q.list.next;
    EXPECT_EQ(&a.queue_link, l);
    EXPECT_EQ(&b.queue_link, l->next);
    EXPECT_EQ(&u.queue_link, l->next->next);
    zamtrel_spin_lock_irqsave(&ec->orq_lock);
    brevon_queue_unlink(&a);
    brevon_queue_unlink(&b);
    brevon_queue_unlink(&u);
    zamtrel_spin_unlock_irqrestore(&ec->orq_lock);
    e->queued = 0;
    e->ordered_chain = 0;
}

TEST_F(Engine, TransferSplitAndReportBit) {
    struct Case {
        u32 bytes;
        std::vector<u32> words;
    } cases[] = {
        {4096, {0x10000000u | (512u << 18) | (1u << 3)}},
        {4104, {0x10000000u | (512u << 18) | (1u << 3), 0x10000000u | (1u << 18) | (1u << 3)}},
        {8192, {0x10000000u | (512u << 18) | (2u << 3)}},
        {100 * 8, {0x10000000u | (100u << 18) | (1u << 3)}},
    };
    zamtrel_spin_lock_irqsave(&ec->issue_lock);
    for (const auto &k : cases) {
        u32 before = ec->cmd_prod;
        u32 n = brevon_push_split(ec.get(), CSR_PKT_CMD, k.bytes, 0, 0);
        auto ents = ec.entries(before, ec->cmd_prod);
        ASSERT_EQ(k.words.size(), n);
        for (size_t i = 0; i < n; i++)
            EXPECT_EQ(k.words[i], ents[i].second) << k.bytes;
    }
    zamtrel_spin_unlock_irqrestore(&ec->issue_lock);
}

}  // namespace
