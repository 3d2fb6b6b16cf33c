// Command words of the issue operations, the lost-bus check and the worker
// thread, on the memory channel.
#include "src/kernel/channel/req_fixture.h"

#include "kzmt_time.h"
#include "channel/zmt_chan_fail.h"

#include <chrono>
#include <thread>

namespace {

class Ops : public ::testing::Test {
protected:
    EngineChannel ec;
    std::vector<u8> buf = std::vector<u8>(64 * 1024, 0);
    void SetUp() override {
        vmk::clock_use_virtual();
        vmk::log_clear();
        ASSERT_EQ(0, ec.setup());
        brevon_intr_enable(ec.get());
        Done::reset();
    }
    std::vector<u32> words_to(u32 from, u32 reg) {
        std::vector<u32> out;
        for (auto &e : ec.entries(from, ec->cmd_prod))
            if (e.first == ZMT_BAR_WINDOW + reg)
                out.push_back(e.second);
        return out;
    }
    brevon_request *read(u32 offset, u32 len) {
        zamtrel_ioctx *ctx = brevon_request_get(ec.get(), 0);
        brevon_request *r = ctx->request;
        r->type = BREVON_REQ_READ;
        r->data_op = BREVON_OP_RAW_DATA;
        r->leb = 2;
        r->offset = offset;
        r->length = len;
        r->callback = Done::cb;
        EXPECT_EQ(0, kzmt_sgl_map_bytes(r->sgl, buf.data(), len));
        return r;
    }
};

TEST_F(Ops, PacketRunSplitsWhereTheLbaLowWordWraps) {
    brevon_request r{};
    r.channel = ec.get();
    r.estimate[ZMT_RES_PKT_CMD] = 10;
    r.chain_head = &r;
    r.chain_left = 1;
    ec->res.write_pos.leb = ZMT_NO_LEB;   // no flush records for this check
    u32 from = ec->cmd_prod;
    zamtrel_spin_lock_irqsave(&ec->issue_lock);
    brevon_issue_packetizer_write(ec.get(), &r, 2, 4, 4 * 512, 4 * 520, 0, 0x90, 0xFFFFFFFEull);
    zamtrel_spin_unlock_irqrestore(&ec->issue_lock);
    auto hdr_lo = words_to(from, CSR_PKT_CMD + 8);
    auto cmds = words_to(from, CSR_PKT_CMD);
    ASSERT_EQ(2u, hdr_lo.size());
    EXPECT_EQ(0xFFFFFFFEu, hdr_lo[0]);
    EXPECT_EQ(0u, hdr_lo[1]);
    auto hdr_hi = words_to(from, CSR_PKT_CMD + 12);
    EXPECT_EQ(0x90u, hdr_hi[0]);
    EXPECT_EQ(0x10000u | 0x90u, hdr_hi[1]);   // LBA bits 32-47 = 1
    ASSERT_EQ(2u, cmds.size());
    for (u32 w : cmds)
        EXPECT_EQ(0x10000000u | (64u << 18) | (2u << 3) | 2u, w);
}

TEST_F(Ops, EleventhCommandWithoutReportGetsIt) {
    brevon_request head{}, r{};
    head.chain_left = 5;   // more of the chain to come: no report for that reason
    r.channel = ec.get();
    r.chain_head = &head;
    r.estimate[ZMT_RES_PKT_CMD] = 100;
    ec->res.write_pos.leb = ZMT_NO_LEB;
    u32 from = ec->cmd_prod;
    zamtrel_spin_lock_irqsave(&ec->issue_lock);
    for (int i = 0; i < 12; i++)
        brevon_issue_packetizer_write(ec.get(), &r, 1, 0, 512, 512, 1, 0, 0);
    zamtrel_spin_unlock_irqrestore(&ec->issue_lock);
    auto cmds = words_to(from, CSR_PKT_CMD);
    ASSERT_EQ(12u, cmds.size());
    for (int i = 0; i < 12; i++)
        EXPECT_EQ(i == 10, (cmds[i] & 0x80000000u) != 0) << i;
}

TEST_F(Ops, UnalignedReadDiscardsItsLeadAndLeavesTheTailToTheNextRead) {
    brevon_request *a = read(8, 1000);   // lead 8, span 1008 -> 1024
    brevon_request *b = read(4096, 512);
    u32 from = ec->cmd_prod;
    brevon_submit_request(a);
    auto d = words_to(from, CSR_DEPKT_CMD);
    ASSERT_GE(d.size(), 2u);
    EXPECT_EQ(0x10000000u | (1u << 18) | (1u << 3) | 3u, d[0]);      // discard 8 bytes
    EXPECT_EQ(0x10000000u | (125u << 18) | (1u << 3) | 0u, d[1]);    // deliver 1000
    EXPECT_EQ(16u, ec.eng()->read_residue);
    from = ec->cmd_prod;
    brevon_submit_request(b);
    d = words_to(from, CSR_DEPKT_CMD);
    ASSERT_GE(d.size(), 1u);
    EXPECT_EQ(0x10000000u | (2u << 18) | (1u << 3) | 3u, d[0]);      // the residue of a
    EXPECT_EQ(0u, ec.eng()->read_residue);
    ec.complete_all();
    ec.service();
    EXPECT_EQ(2, Done::calls);
    brevon_request_put(a);
    brevon_request_put(b);
}

// Engine reads go through the command-ring writer's read builder: a read
// that asks for per-chip counts gets the bit-flip report bits, and a second
// read of the page a bank holds is a column-change read.
TEST_F(Ops, EngineReadsTakeTheOneReadBuilder) {
    ec->page_continuation = 1;
    brevon_request *a = read(0, 4096);
    brevon_chip_counts counts{};
    a->flags |= BREVON_RF_CHIP_COUNTS;
    a->chip_counts = reinterpret_cast<u8 *>(&counts);
    u32 reports = ec->report_counter;
    u32 from = ec->cmd_prod;
    brevon_submit_request(a);
    auto starts = words_to(from, CSR_RD_PLANE_START);
    ASSERT_FALSE(starts.empty());
    for (size_t i = 0; i < starts.size(); i++) {
        EXPECT_TRUE(starts[i] & (1u << 30)) << i;
        EXPECT_EQ(i + 1 == starts.size(), (starts[i] & (1u << 31)) != 0) << i;
    }
    EXPECT_EQ(reports + starts.size(), ec->report_counter);
    auto bank = words_to(from, CSR_BANK_CMD);
    ASSERT_FALSE(bank.empty());
    EXPECT_EQ((u32)BREVON_NAND_READ, bank.back() & 15);
    EXPECT_EQ(1u, ec->leb_info[2].bank_reads[0]);
    // The same page again, without counts: the page register serves it.
    brevon_request *b = read(4096, 4096);
    from = ec->cmd_prod;
    brevon_submit_request(b);
    bank = words_to(from, CSR_BANK_CMD);
    ASSERT_FALSE(bank.empty());
    EXPECT_EQ((u32)BREVON_NAND_RANDREAD, bank.back() & 15);
    EXPECT_EQ(1u, ec->leb_info[2].bank_reads[0]) << "a column change is not a read of the array";
    ec.complete_all();
    ec->rber_expected = ec->report_counter;
    ec.service();
    EXPECT_EQ(2, Done::calls);
    brevon_request_put(a);
    brevon_request_put(b);
}

TEST_F(Ops, LostBusFailsTheChannelOnce) {
    ec->bus_enum_check = 1;
    ec.window[0x120c / 4] = 0x1234;
    brevon_check_bus_enumeration(ec.get());
    EXPECT_EQ(ZAMTREL_CHANNEL_RUNNING, zmt_chan_state(ec.get()));
    ec.window[0x120c / 4] = 0xFFFFFFFF;
    brevon_check_bus_enumeration(ec.get());
    EXPECT_EQ(ZAMTREL_CHANNEL_BAD, zmt_chan_state(ec.get()));
    EXPECT_EQ(0, ec->bus_enum_check);
    vmk::log_clear();
    brevon_check_bus_enumeration(ec.get());
    EXPECT_FALSE(log_has("lost bus enumeration"));
}

TEST_F(Ops, WorkerThreadRetiresAndStops) {
    ASSERT_EQ(0, brevon_worker_thread_start(ec.get()));
    // A second start while the worker runs is refused: the stop below waits
    // for one worker, and a second one would run on after the channel is gone.
    EXPECT_EQ(-16, brevon_worker_thread_start(ec.get()));
    brevon_request *r = read(0, 4096);
    brevon_submit_request(r);
    ec.complete_all();
    brevon_engine_wake_worker(ec.get());
    brevon_wake_worker(ec.get());
    for (int i = 0; i < 200 && Done::calls == 0; i++) {
        vmk::clock_advance_ms(10);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(1, Done::calls);
    std::thread stopper([&] { EXPECT_EQ(0, brevon_worker_thread_stop(ec.get())); });
    for (int i = 0; i < 400 && !(ec->flags & ZMT_CHAN_STARTING); i++) {
        vmk::clock_advance_ms(10);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    stopper.join();
    EXPECT_TRUE(ec->flags & ZMT_CHAN_STARTING);   // the exit bit
    brevon_request_put(r);
}

// A wake-up that strikes the moment the worker lowers its awake bit (between
// its work test and its wait) must still wake it: the worker would otherwise
// sleep out its idle timeout of a second.
TEST(WorkerWakeUp, NoWakeUpIsLostAsTheWorkerGoesIdle) {
    vmk::clock_use_real();
    vmk::log_clear();
    EngineChannel ec;
    ASSERT_EQ(0, ec.setup());
    brevon_intr_enable(ec.get());
    ASSERT_EQ(0, brevon_worker_thread_start(ec.get()));
    using clk = std::chrono::steady_clock;
    auto flags = [&] { return __atomic_load_n(&ec->flags, __ATOMIC_SEQ_CST); };
    int rounds = 0, lost = 0;
    for (; rounds < 4000 && !lost; rounds++) {
        for (auto until = clk::now() + std::chrono::seconds(2);
             (flags() & ZMT_CHAN_WORKER_AWAKE) && clk::now() < until;)
            ;
        __atomic_or_fetch(&ec->flags, ZMT_CHAN_NEEDS_ISSUE, __ATOMIC_SEQ_CST);
        brevon_engine_wake_worker(ec.get());
        // The issue pass takes the work (clears the bit) within far less than
        // the idle timeout.
        for (auto t0 = clk::now(); flags() & ZMT_CHAN_NEEDS_ISSUE;) {
            if (clk::now() - t0 > std::chrono::milliseconds(400)) {
                lost++;
                break;
            }
            std::this_thread::yield();
        }
    }
    EXPECT_EQ(0, lost) << "lost at round " << rounds;
    EXPECT_EQ(0, brevon_worker_thread_stop(ec.get()));
}

}  // namespace
