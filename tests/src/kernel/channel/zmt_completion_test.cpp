// The completion-ring drain over a memory channel: entry formats, record
// reads with their trailer, give-back of used words and idle accounting.
#include <gtest/gtest.h>

#include "channel/zmt_chan_fail.h"
#include "src/kernel/channel/mem_channel.h"

#include <vmk/clock.h>
#include <vmk/log.h>

namespace {

class Completion : public ::testing::Test {
protected:
    MemChannel m;
    void SetUp() override {
        vmk::log_clear();
        ASSERT_EQ(0, m.setup());
    }
    void put(std::initializer_list<u32> words) {
        u32 i = at;
        for (u32 w : words)
            m.cpl_ring[i++] = w;
        at = i;
    }
    u32 at = 0;
};

TEST_F(Completion, IdleDrainsKickTheEngineEveryThousandth) {
    for (int i = 0; i < 999; i++)
        EXPECT_EQ(0, brevon_drain_completions(m.get()));
    EXPECT_EQ(0u, m.dma[ZMT_CPL_IDLE_KICK / 4]);
    EXPECT_EQ(0, brevon_drain_completions(m.get()));
    EXPECT_EQ(1u, m.dma[ZMT_CPL_IDLE_KICK / 4]);
    put({0x67});
    EXPECT_EQ(1, brevon_drain_completions(m.get()));
    EXPECT_EQ(0u, m->cpl_idle_drains);
}

TEST(CompletionRing, EntryTypesAreToldApart) {
    struct Case {
        std::vector<u32> words;
        u32 read_after;
        u32 state;
        const char *line;
    } cases[] = {
        {{0x67}, 1, ZAMTREL_CHANNEL_RUNNING, nullptr},
        {{0x00012320}, 1, ZAMTREL_CHANNEL_RUNNING, nullptr},          // bank 0 command count 0x123
        {{0x0100000F}, 1, ZAMTREL_CHANNEL_BAD, "unknown interrupt: val[0]: 0100000f"},
        {{0x0000000F, 0xAB, 0, 0, ZMT_CPL_TRAILER}, 5, ZAMTREL_CHANNEL_BAD, "read not found for ECC event at chunk 171."},
        // A check-byte record longer than its buffer: refused, no request looked up.
        {{0x0000000F, 0xAB, 0, 0, 0, 0, ZMT_CPL_TRAILER}, 7, ZAMTREL_CHANNEL_BAD,
         "Failed to read ECC checkbytes record of 12 bytes"},
    };
    for (const auto &k : cases) {
        MemChannel mc;
        ASSERT_EQ(0, mc.setup());
        mc->ecc.record_size = 8;
        u8 buf[ZMT_SOFT_ECC_QUEUE * 16] = {};
        mc->ecc.queue = buf;
        mc->ecc.record_stride = 16;
        mc->ecc.open = 1;
        vmk::log_clear();
        for (size_t i = 0; i < k.words.size(); i++)
            mc.cpl_ring[i] = k.words[i];
        EXPECT_EQ(1, brevon_drain_completions(mc.get()));
        zmt_soft_ecc_run(mc.get());   // the solver's turn: a posted record is looked up
        mc->ecc.queue = nullptr;
        EXPECT_EQ(k.read_after, mc->cpl_read);
        EXPECT_EQ(k.state, zmt_chan_state(mc.get())) << std::hex << k.words[0];
        if (k.line) {
            EXPECT_TRUE(vmk::log_contains(k.line)) << ::testing::PrintToString(vmk::log_lines());
        }
        // The controller is told how many words were consumed, with bit 31
        // while interrupts are not enabled.
        EXPECT_EQ(k.read_after | 0x80000000u, mc.dma[ZMT_CPL_ACK / 4]);
    }
}

TEST_F(Completion, CountEntryWakesTheWorker) {
    put({0x00012320});
    brevon_drain_completions(m.get());
    EXPECT_EQ(0x123u, m->bank_completed[0]);
    EXPECT_TRUE(m->flags & ZMT_CHAN_COMPLETION_WORK);
}

TEST(CompletionRing, BrokenRecordsFailTheChannel) {
    vmk::clock_use_virtual();  // the trailer wait then ends by its poll count
    struct Case {
        u32 trailer;
        const char *line;
    } cases[] = {
        {0x12345678, "Failed to read command failure record size = 20  cr=0x00000010"},
        {ZMT_CPL_EMPTY, "Failed to read command failure record size = 20  cr=0x00000010"},
    };
    for (const auto &k : cases) {
        MemChannel mc;
        ASSERT_EQ(0, mc.setup());
        vmk::log_clear();
        // Command failure of bank 0: failure word and 8 + 8 status bytes.
        mc.cpl_ring[0] = 0x10;
        mc.cpl_ring[5] = k.trailer;
        brevon_drain_completions(mc.get());
        EXPECT_EQ(ZAMTREL_CHANNEL_BAD, zmt_chan_state(mc.get()));
        EXPECT_TRUE(vmk::log_contains(k.line)) << ::testing::PrintToString(vmk::log_lines());
    }
    vmk::clock_use_real();
}

TEST_F(Completion, PadProbeCollectsFailedPads) {
    m->flags |= ZMT_CHAN_PAD_PROBE;
    // Bank 0: pads 2 and 6 report a status other than 0xC0 / 0xE0.
    u32 status0 = 0xC0 | 0xE0 << 8 | 0x01 << 16 | 0xC0u << 24;   // pads 0..3
    u32 status1 = 0xC0 | 0xC0 << 8 | 0x80 << 16 | 0xE0u << 24;   // pads 4..7
    put({0x10, 0x55, status0, status1, 0, 0, ZMT_CPL_TRAILER});
    EXPECT_EQ(1, brevon_drain_completions(m.get()));
    EXPECT_EQ((1u << 2) | (1u << 6), m->failed_pads[0]);
    EXPECT_EQ(ZAMTREL_CHANNEL_RUNNING, zmt_chan_state(m.get()));
    EXPECT_EQ(7u, m->cpl_read);
}

TEST_F(Completion, UsedWordsAreGivenBackLazily) {
    for (u32 i = 0; i < 200; i++)
        m.cpl_ring[i] = 0x67;
    brevon_drain_completions(m.get());
    EXPECT_EQ(200u, m->cpl_read);
    // Given back up to 64 words behind the reader on the next pass.
    brevon_drain_completions(m.get());
    EXPECT_EQ(136u, m->cpl_clean);
    EXPECT_EQ(ZMT_CPL_EMPTY, m.cpl_ring[135]);
    EXPECT_EQ(0x67u, m.cpl_ring[136]);
}

TEST_F(Completion, InterruptMaskChangesOnlyTheGivenBits) {
    m.reg(CSR_INTR_MASK) = 0xE000000A;
    brevon_intr_mask(m.get(), 0x8000000);
    EXPECT_EQ(0xE800000Au, m.reg(CSR_INTR_MASK));
    brevon_intr_unmask(m.get(), 0x8000002);
    EXPECT_EQ(0xE0000008u, m.reg(CSR_INTR_MASK));
}

}  // namespace
