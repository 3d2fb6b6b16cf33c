// Command ring consumption, completion ring production with its safety gap,
// the interrupt arming and the hardware queue depths.
#include <card/card.h>
#include <card/regs.h>
#include <card/test_support.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace card {
namespace {

constexpr u32 kNoopReport = 0x7effffb;  // NOOP with the report bit, bank in bits 28-31
constexpr u32 kNoop = 0x7effffb & ~kBankCmdReport;

struct Fixture {
    explicit Fixture(ExecMode mode = ExecMode::inline_, u32 cmd_entries = 0x20000, u32 cpl_words = 0x40000)
    {
        Settings s = small_card_settings();
        s.exec = mode;
        card = Card::create(s);
        card->set_log_sink([this](const std::string &l) { log.push_back(l); });
        card->set_host_port(&host);
        rings = std::make_unique<RingClient>(*card, host, cmd_entries, cpl_words);
        rings->start();
        card->write_reg(win::kBankEnable, 1);
    }
    std::unique_ptr<Card> card;
    MemoryHost host;
    std::unique_ptr<RingClient> rings;
    std::vector<std::string> log;
};

// Bank 0 command counts of the drained entries.
std::vector<u32> counts(const std::vector<RingClient::Entry> &es)
{
    std::vector<u32> out;
    for (const auto &e : es) {
        EXPECT_EQ(e.type & 0xFF, kCplBankCount) << std::hex << e.type;
        out.push_back(e.type >> 8);
    }
    return out;
}

std::vector<u32> iota(u32 from, u32 n)
{
    std::vector<u32> v(n);
    for (u32 i = 0; i < n; ++i) v[i] = from + i;
    return v;
}

TEST(CardRings, EntriesArePerformedInRingOrderAcrossTheWrap)
{
    Fixture f(ExecMode::inline_, 16, 1024);
    // Three passes of two entries per command over a 16-entry ring: 10, 10
    // (wraps), 12 entries (wraps again).
    u32 done = 0;
    for (u32 n : {5u, 5u, 6u}) {
        for (u32 i = 0; i < n; ++i) {
            f.rings->push_win(win::kCfg080, done + i);  // a plain write between commands
            f.rings->push_win(win::kBankCmd, kNoopReport);
        }
        f.rings->ring();
        EXPECT_EQ(counts(f.rings->drain()), iota(done + 1, n));
        EXPECT_EQ(f.card->reg_image(win::kCfg080), done + n - 1);
        done += n;
    }
    EXPECT_EQ(f.card->counters().ring_entries, 2u * done);
    EXPECT_TRUE(f.card->errors().empty());
    EXPECT_EQ(f.card->counters().bad_accesses, 0u);
}

TEST(CardRings, StepModeRunsNothingUntilStepped)
{
    Fixture f(ExecMode::step, 64, 1024);
    for (int i = 0; i < 3; ++i) f.rings->push_win(win::kBankCmd, kNoopReport);
    f.rings->ring();
    EXPECT_TRUE(f.rings->drain().empty());
    EXPECT_EQ(f.card->consume_ring(2), 2u);
    EXPECT_TRUE(f.rings->drain().empty()) << "accepted, not executed";
    f.card->run_until_idle();
    EXPECT_EQ(counts(f.rings->drain()), iota(1, 3));
}

TEST(CardRings, ThreadModeProcessesTheDoorbellOnTheWorker)
{
    Fixture f(ExecMode::thread, 64, 1024);
    for (int i = 0; i < 5; ++i) f.rings->push_win(win::kBankCmd, kNoopReport);
    f.rings->ring();
    f.card->wait_idle();
    EXPECT_EQ(counts(f.rings->drain()), iota(1, 5));
}

// Register writes that find the worker in its pass are posted; a later read
// (of any thread) sees them all, in the order they were written. Rounds go on
// until a write was posted: a loaded machine may keep the worker off a CPU for
// many of them.
TEST(CardRings, ThreadModeReadSeesEveryWritePostedBeforeIt)
{
    Fixture f(ExecMode::thread, 0x10000, 1024);
    u32 value = 0;
    for (int round = 0; round < 1000 && f.card->counters().posted_writes == 0; ++round) {
        for (u32 i = 0; i < 0xFFF0; ++i) f.rings->push_win(win::kWhitenReadCtl, i);
        f.rings->ring();  // keeps the worker in its passes a while
        for (int i = 0; i < 20000; ++i) {
            f.card->write_reg(win::kWhitenWriteCtl, ++value);
            if (i % 64 == 63) {
                ASSERT_EQ(f.card->read_reg(win::kWhitenWriteCtl), value) << "round " << round;
            }
        }
        f.card->wait_idle();
    }
    EXPECT_GT(f.card->counters().posted_writes, 0u) << "no write was ever posted: the test saw nothing";
    EXPECT_EQ(f.card->read_reg(win::kWhitenWriteCtl), value);
    EXPECT_TRUE(f.card->errors().empty());
}

// One command per round, rung while another thread keeps taking the model's
// lock (so doorbells are posted, often just as the worker goes to sleep):
// every command runs.
TEST(CardRings, ThreadModeDoorbellPostedAsTheWorkerSleepsStillRuns)
{
    Fixture f(ExecMode::thread, 256, 4096);
    std::atomic<bool> stop{false};
    std::thread holder([&] {
        while (!stop.load()) (void)f.card->counters();
    });
    const u32 rounds = 20000;
    u32 seen = 0;
    for (u32 r = 0; r < rounds; ++r) {
        f.rings->push_win(win::kBankCmd, kNoopReport);
        f.rings->ring();
        // Waits on the ring's memory alone: no register access of this
        // thread may perform the doorbell for the worker.
        auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        std::atomic_ref<u32> next(f.rings->cpl_words()[f.rings->read_index()]);
        while (next.load() == kCplEmpty && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
        ASSERT_NE(next.load(), kCplEmpty) << "round " << r << ": the command never ran";
        std::vector<RingClient::Entry> got = f.rings->drain();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].type >> 8, ++seen & 0xFFFFFF);
    }
    stop = true;
    holder.join();
    EXPECT_GT(f.card->counters().posted_writes, 0u);
    EXPECT_TRUE(f.card->errors().empty());
}

TEST(CardRings, DoorbellMisuse)
{
    struct Case {
        const char *what;
        u32 bytes;
        bool loud;
    } cases[] = {
        {"not whole entries", 12, false},
        {"more than the ring holds", 17 * 8, true},
    };
    for (const Case &k : cases) {
        Fixture f(ExecMode::inline_, 16, 1024);
        f.card->mmio_write32(0, kBlk0Base + blk0::kDoorbell, k.bytes);
        EXPECT_EQ(f.card->counters().ring_entries, 0u) << k.what;
        EXPECT_EQ(f.card->errors().size(), k.loud ? 1u : 0u) << k.what;
        EXPECT_EQ(f.card->counters().bad_accesses, k.loud ? 0u : 1u) << k.what;
    }
}

TEST(CardRings, EntryOutsideHostMemoryIsALoudFailure)
{
    Fixture f(ExecMode::inline_, 16, 1024);
    f.card->mmio_write32(0, kBlk0Base + blk0::kCmdRingLo, 0x1000);  // nothing mapped there
    f.card->mmio_write32(0, kBlk0Base + blk0::kCmdRingHi, 0);
    f.card->mmio_write32(0, kBlk0Base + blk0::kDoorbell, 8);
    ASSERT_EQ(f.card->errors().size(), 1u);
    EXPECT_NE(f.card->errors()[0].find("not accessible"), std::string::npos);
}

// Reported NOOPs spread over banks 0..3, within each bank's queue depth.
void post_noops(Fixture &f, u32 total)
{
    f.card->write_reg(win::kBankEnable, 0xF);
    for (u32 i = 0; i < total; ++i) f.rings->push_win(win::kBankCmd, ((i % 4) << 28) | kNoopReport);
    f.rings->ring();
}

// The card fills at most ring words - gap and keeps the rest until the host
// acknowledges; a lazy host that gives words back 64 behind its read index
// sees every entry once, in order.
TEST(CardRings, CompletionRingKeepsTheSafetyGap)
{
    const u32 words = 1024, total = 1600;
    Fixture f(ExecMode::inline_, 4096, words);
    post_noops(f, total);
    EXPECT_EQ(f.card->counters().completion_words, words - 128u);
    EXPECT_EQ(f.rings->cpl_words()[words - 128], kCplEmpty);
    EXPECT_TRUE(f.card->read_reg(win::kIntrStatus) & (1u << 9)) << "full";

    std::vector<u32> got[4];
    size_t n = 0;
    for (int pass = 0; pass < 10 && n < total; ++pass) {
        for (const auto &e : f.rings->drain()) {
            ASSERT_EQ(e.type & 0xFC, kCplBankCount) << std::hex << e.type;
            got[e.type & 3].push_back(e.type >> 8);
            ++n;
        }
    }
    for (const auto &g : got) EXPECT_EQ(g, iota(1, total / 4));
    EXPECT_TRUE(f.card->errors().empty()) << f.card->errors()[0];
    EXPECT_TRUE(f.card->read_reg(win::kIntrStatus) & (1u << 10)) << "empty";
}

TEST(CardRings, WordsNotGivenBackAreALoudFailure)
{
    const u32 words = 1024;
    Fixture f(ExecMode::inline_, 4096, words);
    post_noops(f, words + 200);
    // Acknowledge everything without rewriting the empty marker: the card
    // wraps onto words the host never gave back.
    f.card->mmio_write32(0, kPcieBase + pcie::kCplAck, (words - 128) | kCplAckKeepOff);
    ASSERT_FALSE(f.card->errors().empty());
    EXPECT_NE(f.card->errors()[0].find("not given back"), std::string::npos);
}

TEST(CardRings, AcknowledgeOfMoreThanWrittenIsIgnored)
{
    Fixture f(ExecMode::inline_, 64, 1024);
    f.rings->push_win(win::kBankCmd, kNoopReport);
    f.rings->ring();
    f.card->mmio_write32(0, kPcieBase + pcie::kCplAck, 5 | kCplAckKeepOff);
    EXPECT_EQ(f.card->counters().bad_accesses, 1u);
    EXPECT_TRUE(f.card->read_reg(win::kIntrStatus) & (1u << 10));
}

TEST(CardRings, InterruptIsArmedByTheAcknowledge)
{
    Fixture f(ExecMode::inline_, 256, 1024);
    auto post = [&](int n) {
        for (int i = 0; i < n; ++i) f.rings->push_win(win::kBankCmd, kNoopReport);
        f.rings->ring();
    };
    post(2);
    EXPECT_EQ(f.host.raises, 0u) << "not armed before the first acknowledge without bit 31";
    f.rings->drain(true);  // arms
    EXPECT_EQ(f.host.raises, 0u);
    post(1);
    EXPECT_EQ(f.host.raises, 1u);
    EXPECT_TRUE(f.host.asserted);
    EXPECT_EQ(f.card->read_reg(win::kPipeIntrStatus), 3u);
    post(1);
    EXPECT_EQ(f.host.raises, 1u) << "disarmed until acknowledged";
    f.rings->drain(true);
    EXPECT_FALSE(f.host.asserted);
    EXPECT_EQ(f.card->read_reg(win::kPipeIntrStatus), 0u);
    // Entries written after the host's last read re-assert at the acknowledge.
    post(1);
    EXPECT_EQ(f.host.raises, 2u);
    f.card->mmio_write32(0, kPcieBase + pcie::kCplAck, 0);  // arms with one entry unread
    EXPECT_EQ(f.host.raises, 3u);
    f.rings->drain(false);
    EXPECT_FALSE(f.host.asserted);
    post(1);
    EXPECT_EQ(f.host.raises, 3u) << "bit 31 leaves it off";
}

// A command that overruns the bank's queues is refused, as the hardware
// FIFO drops it: it never runs, and a report behind it counts only the
// commands that fitted. The parameter slots are the address words (what the
// driver charges to its parameter budget); pad-mask words in the parameter
// FIFO travel in their command's slot.
TEST(CardRings, BankQueueDepthIsEnforcedLoudly)
{
    struct Case {
        u32 commands;
        u32 addr_each;
        u32 masks_each;
        bool overflow;
    } cases[] = {
        {462, 0, 0, false},
        {463, 0, 0, true},
        {1, 462, 0, false},
        {1, 463, 0, true},
        {154, 3, 0, false},  // 462 address words in all
        {155, 3, 0, true},
        {92, 5, 1, false},   // reads: column and row, a pad mask each
        {462, 0, 2, false},  // a pad-mask pair each
        {93, 5, 1, true},
    };
    const u32 addr_reg = win::kBankAddrBase + win::kBankAddrOffset;
    for (const Case &k : cases) {
        Fixture f(ExecMode::step, 2048, 1024);
        for (u32 i = 0; i < k.commands; ++i) {
            for (u32 p = 0; p < k.addr_each; ++p) f.rings->push_win(addr_reg, 0);
            for (u32 p = 0; p < k.masks_each; ++p) f.rings->push_win(win::kParam, 0xFF);
            f.rings->push_win(win::kBankCmd, kNoop);
        }
        f.rings->ring();
        f.card->consume_ring(~0u);
        EXPECT_EQ(!f.card->errors().empty(), k.overflow) << k.commands << " x " << k.addr_each << "+" << k.masks_each;
        f.card->run_until_idle();
        f.rings->push_win(win::kBankCmd, kNoopReport);
        f.rings->ring();
        f.card->run_until_idle();
        const u32 fitted = k.overflow ? k.commands - 1 : k.commands;
        EXPECT_EQ(counts(f.rings->drain()), std::vector<u32>{fitted + 1})
            << k.commands << " x " << k.addr_each << "+" << k.masks_each;
    }
}

TEST(CardRings, ReportedCommandsFreeTheirQueueSlots)
{
    Fixture f(ExecMode::inline_, 2048, 4096);
    for (int round = 0; round < 3; ++round) {
        for (u32 i = 0; i < 461; ++i) f.rings->push_win(win::kBankCmd, kNoop);
        f.rings->push_win(win::kBankCmd, kNoopReport);
        f.rings->ring();
        auto c = counts(f.rings->drain());
        ASSERT_EQ(c.size(), 1u);
        EXPECT_EQ(c[0], 462u * (round + 1));
    }
    EXPECT_TRUE(f.card->errors().empty());
}

TEST(CardRings, CommandsForADisabledBankNeverComplete)
{
    Fixture f(ExecMode::inline_, 64, 1024);
    f.rings->push_win(win::kBankCmd, (1u << 28) | kNoopReport);
    f.rings->ring();
    EXPECT_TRUE(f.rings->drain().empty());
    EXPECT_EQ(f.card->counters().bad_accesses, 1u);
}

}  // namespace
}  // namespace card
