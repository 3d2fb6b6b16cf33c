// Register-level pieces of channel configuration over a memory channel: the
// ECC engine modes, pad-group masks, the software-ECC parameters and the
// command-failure path.
#include <gtest/gtest.h>

#include "channel/lebmap/zmt_lebmap.h"
#include "channel/zmt_chan_fail.h"
#include "channel/zmt_chan_reset.h"
#include "channel/zmt_soft_ecc.h"
#include "src/kernel/channel/mem_channel.h"

#include <vmk/log.h>

#include <atomic>
#include <string>
#include <thread>

namespace {

// Dies the firmware offers as further banks: with fewer bank numbers than
// dies (r = firmware banks / board banks), r dies become banks and the rest
// stay behind the block address, so the banks never pass the firmware's.
TEST(ChanConfig, MultiDieChipsBecomeAsManyBanksAsTheFirmwareOffers) {
    struct Case {
        u32 board, fw, dies;
        u32 banks, geom_dies, blocks, die_shift;
    } cases[] = {
        {2, 4, 2, 4, 2, 100, 10},   // every die a bank
        {2, 4, 4, 4, 2, 200, 11},   // two dies as banks, two behind the block address
        {2, 2, 2, 2, 0, 200, 11},   // no further banks: the dies are blocks
    };
    const brevon_reset_step *step = nullptr;
    for (const auto &s : brevon_reset_steps)
        if (std::string(s.name) == "multi-die chips")
            step = &s;
    ASSERT_NE(nullptr, step);
    for (const auto &k : cases) {
        SCOPED_TRACE(::testing::Message() << k.board << " board banks, " << k.fw << " firmware banks, " << k.dies
                                          << " dies");
        MemChannel mc;
        ASSERT_EQ(0, mc.setup(k.board));
        mc->board_banks = k.board;
        mc->fw_banks = k.fw;
        mc->nand.dies = k.dies;
        mc->nand.block_shift = 10;
        mc->nand.ppb_shift = 6;
        mc->geom.blocks_per_chip = 100;
        mc->geom.dies = 0;
        brevon_reset_ctx c = {mc.ch.get(), "memch", nullptr, 0, 0, 0};
        ASSERT_EQ(0, step->action(&c));
        EXPECT_EQ(k.banks, mc->geom.banks);
        EXPECT_EQ(k.blocks, mc->geom.blocks_per_chip);
        EXPECT_EQ(k.die_shift, mc->nand.die_shift);
        if (k.geom_dies) {
            EXPECT_EQ(k.geom_dies, mc->geom.dies);
        }
        EXPECT_EQ((1u << k.banks) - 1, mc.window[CSR_BANK_ENABLE / 4]);
    }
}

TEST(ChanConfig, EccEngineModes) {
    struct Case {
        int enable, force, timeouts;
        u32 threshold, hw;
        u32 hw_enable, mask, err_mask;
    } cases[] = {
        {0, 0, 1, 100, 30, 0, 0xE000000A, 0xFFFFFFF8},
        {1, 0, 1, 20, 30, 0, 0xE000000A, 0xFFFFFFF8},   // threshold below the hardware's power
        {1, 1, 1, 100, 30, 0, 0xE0000008, 0xFFFFFFF8},
        {1, 0, 0, 30, 30, 1, 0xE000000A, 0xFFFFFFFA},
        {1, 0, 1, 100, 30, 1, 0xE0000008, 0xFFFFFFF8},
    };
    MemChannel m;
    ASSERT_EQ(0, m.setup());
    for (const auto &k : cases) {
        m->params.enable_ecc = k.enable;
        m->params.force_soft_ecc = k.force;
        m->params.use_command_timeouts = k.timeouts;
        m->ecc_threshold = k.threshold;
        m->geom.ecc_hw_correction = k.hw;
        brevon_configure_ecc_engine(m.get());
        EXPECT_EQ(k.hw_enable, m.reg(CSR_HW_ECC_ENABLE));
        EXPECT_EQ(k.mask, m.reg(CSR_INTR_MASK));
        EXPECT_EQ(k.err_mask, m.reg(CSR_CMD_ERR_MASK));
    }
}

TEST(ChanConfig, PadGroupMasks) {
    MemChannel m;
    ASSERT_EQ(0, m.setup(1, 24));   // 25 pads, groups of 4
    u32 bm[ZMT_CHIP_WORDS];
    m.reg(CSR_PAD_GROUP) = 0xFFFFFFFF;
    brevon_get_masked_pads(m.get(), bm);
    for (u32 w : bm)
        EXPECT_EQ(0u, w);
    m.reg(CSR_PAD_GROUP) = ~((1u << 1) | (1u << 6));   // groups 1 and 6 off
    brevon_get_masked_pads(m.get(), bm);
    EXPECT_EQ(0xF0u | (1u << 24), bm[0]);              // pads 4-7 and 24 (group 6 ends at pad 24)
    u32 want[ZMT_CHIP_WORDS] = {(1u << 9)};
    brevon_set_pad_mask(m.get(), want);                 // masks group 2
    EXPECT_EQ(~(1u << 2), m.reg(CSR_PAD_GROUP));
    m.reg(CSR_PAD_GROUP) = ~(1u << 2);
    brevon_get_masked_pads(m.get(), want);
    EXPECT_EQ(0xF00u, want[0]);
}

TEST(ChanConfig, SoftEccParameters) {
    MemChannel m;
    ASSERT_EQ(0, m.setup());
    m.reg(CSR_ECC_POLY) = 0x201B;            // x^13 + ...: m = 13
    m.reg(CSR_ECC_CODE) = (4603u << 16) | 4096;
    m.reg(CSR_ECC_STRENGTH) = (30u << 16) | 39;
    ASSERT_EQ(0, zmt_soft_ecc_setup(m.get()));
    const zmt_soft_ecc &e = m->ecc;
    EXPECT_EQ(13u, e.m);
    EXPECT_EQ(8191u, e.q);
    EXPECT_EQ(39u, e.t);
    EXPECT_EQ(30u, e.hw_t);
    EXPECT_EQ(13u, e.expected_bits);
    EXPECT_EQ(64u, e.record_size);            // ceil(13 x 39 / 8) = 64, a multiple of 8
    // alpha^i and log are inverse, alpha^q wraps to 1.
    for (u32 i = 0; i < e.q; i += 97)
        EXPECT_EQ(i, e.log[e.antilog[i]]);
    EXPECT_EQ(1u, e.antilog[0]);
    EXPECT_EQ(0xFFFFu, e.log[0]);
    EXPECT_NE(nullptr, e.queue);
    zmt_soft_ecc_free(m.get());
    zmt_soft_ecc_free(m.get());   // twice is safe
    EXPECT_EQ(nullptr, m->ecc.antilog);
    // Registers that describe no code the decoder can hold fail the set-up
    // with a message and keep nothing.
    struct Bad {
        u32 poly, code, strength;
    } bad[] = {
        {0x201B, (8699u << 16) | 8192, (30u << 16) | 39},   // longer than the field's 8191
        {0x201B, (4603u << 16) | 4603, (30u << 16) | 39},   // no parity
        {0x201B, (4603u << 16) | 4097, (30u << 16) | 39},   // data not whole bytes
        {0x201B, (4603u << 16) | 4096, (40u << 16) | 39},   // hardware above the code
        {0x201B, (4603u << 16) | 4096, (0u << 16) | 0xFFFF},
        {0x201B, (4800u << 16) | 4096, (30u << 16) | 39},   // more parity than 39 x 13 bits
        {0x2001, (4603u << 16) | 4096, (30u << 16) | 39},   // x^13 + 1 is not primitive
        {0x0001, (4603u << 16) | 4096, (30u << 16) | 39},
    };
    for (const Bad &b : bad) {
        m.reg(CSR_ECC_POLY) = b.poly;
        m.reg(CSR_ECC_CODE) = b.code;
        m.reg(CSR_ECC_STRENGTH) = b.strength;
        vmk::log_clear();
        EXPECT_EQ(-22, zmt_soft_ecc_setup(m.get())) << std::hex << b.code << " " << b.strength;
        EXPECT_EQ(nullptr, m->ecc.workspace);
        EXPECT_EQ(nullptr, m->ecc.tables);
        EXPECT_TRUE(vmk::log_contains("ECC")) << ::testing::PrintToString(vmk::log_lines());
    }
    m.reg(CSR_ECC_POLY) = 0x201B;
    m.reg(CSR_ECC_CODE) = (4603u << 16) | 4096;
    // No ECC in the controller: this channel (only) goes to ECC bypass.
    m.reg(CSR_ECC_STRENGTH) = 0;
    m->params.bypass_ecc = 0;
    ASSERT_EQ(0, zmt_soft_ecc_setup(m.get()));
    EXPECT_EQ(1, m->params.bypass_ecc);
    EXPECT_EQ(64u, m->ecc.n);
}

// Closing the start-up window (worker start) races a failure raised from
// another context: the failure is either queued in time for the start to
// report it, or performed. It is never lost.
TEST(ChanConfig, FailureRacingWorkerStartIsNeverLost) {
    MemChannel m;
    ASSERT_EQ(0, m.setup(1, 7, true));
    zamtrel_channel *ch = m.get();
    u32 lost = 0;
    for (int round = 0; round < 2000; round++) {
        zmt_transition_state(&ch->state, ZAMTREL_CHANNEL_RUNNING, 0);
        __atomic_store_n(&ch->startup_flags, (u32)ZMT_STARTUP_WINDOW, __ATOMIC_SEQ_CST);
        std::atomic<int> go{0};
        int closed = 0;
        std::thread starter([&] {
            go.fetch_add(1);
            while (go.load() < 2) {}
            closed = brevon_close_startup_window(ch);
        });
        go.fetch_add(1);
        while (go.load() < 2) {}
        brevon_fail_channel(ch);
        starter.join();
        if (closed != -1028 && zmt_chan_state(ch) != ZAMTREL_CHANNEL_BAD)
            lost++;
        if (round % 256 == 0)
            vmk::log_clear();
    }
    EXPECT_EQ(0u, lost);
}

TEST(ChanConfig, CommandFailureOnTheParityPadMarksAndGrooms) {
    MemChannel m;
    ASSERT_EQ(0, m.setup(1, 24));
    m->iface_opt[0] = 1;
    m.reg(CSR_PAD_GROUP) = 0xFFFFFFFF;
    m.chunked_pages();
    ASSERT_EQ(0, zmt_leb_map_create(m.get()));
    m->params.max_requests = 1024;
    ASSERT_EQ(0, brevon_request_caches_init());
    ASSERT_EQ(0, brevon_initialize_request_allocator(m.get()));
    zamtrel_ioctx *ctx = brevon_request_get(m.get(), 0);
    brevon_request *req = ctx->request;
    req->type = BREVON_REQ_PAGE_PROGRAM;
    req->leb = 4;
    req->flags |= BREVON_RF_ISSUED;
    req->cmd_first[0] = 9;
    req->cmd_last[0] = 10;
    m->req.ordered_in_flight[0] = req;

    u32 parity[ZMT_CHIP_WORDS] = {1u << 24};
    EXPECT_EQ(1, brevon_request_pad_failure(m.get(), 0, 10, parity));
    EXPECT_EQ(-5, req->status);
    EXPECT_TRUE(req->flags & BREVON_RF_FAILED);
    EXPECT_EQ(144u, m->leb_info[4].marks[24]);
    EXPECT_TRUE(m->leb_info[4].marked_chips[0] & (1u << 24));
    EXPECT_EQ(1u, m->pad_errors[0][24]);
    EXPECT_TRUE(m->leb_info[4].flags & ZMT_LEB_INFO_DEFER_GROOM);

    // A failed data pad only marks the request.
    u32 data[ZMT_CHIP_WORDS] = {1u << 3};
    EXPECT_EQ(1, brevon_request_pad_failure(m.get(), 0, 10, data));
    EXPECT_TRUE(req->failure[0] & (1u << 3));
    EXPECT_EQ(0u, m->leb_info[4].marks[3]);
    // Pads out of service for the LEB are forgiven entirely.
    zmt_leb_map_get_record(m.get(), 4)->pad_mask[0] &= ~(1u << 5);
    req->flags &= ~BREVON_RF_FAILED;
    req->status = 0;
    u32 gone[ZMT_CHIP_WORDS] = {1u << 5};
    EXPECT_EQ(1, brevon_request_pad_failure(m.get(), 0, 10, gone));
    EXPECT_EQ(0, req->status);
    // No request and no flush record owns the command.
    u32 other[ZMT_CHIP_WORDS] = {1u << 3};
    EXPECT_EQ(0, brevon_request_pad_failure(m.get(), 0, 11, other));
    EXPECT_EQ(0, brevon_flush_pad_failure(m.get(), 0, 11, other));

    m->req.ordered_in_flight[0] = nullptr;
    brevon_request_put(req);
    brevon_teardown_request_allocator(m.get());
    brevon_request_caches_destroy();
    zmt_leb_map_destroy(m.get());
}

}  // namespace

namespace {

class ReadFailures : public ::testing::Test {
protected:
    MemChannel m;
    brevon_request *req = nullptr;
    void SetUp() override {
        vmk::log_clear();
        ASSERT_EQ(0, m.setup(1, 7));
        m.chunked_pages();
        m->geom.ecc_expected_bits = 12;
        ASSERT_EQ(0, zmt_leb_map_create(m.get()));
        m->params.max_requests = 1024;
        ASSERT_EQ(0, brevon_request_caches_init());
        ASSERT_EQ(0, brevon_initialize_request_allocator(m.get()));
        req = brevon_request_get(m.get(), 0)->request;
        req->type = BREVON_REQ_READ;
        req->flags |= BREVON_RF_ISSUED;
        req->leb = 2;
        req->raw_addr = req->paddr = zmt_paddr_pack(2, 0, 0);
        req->chunk_first = 100;
        req->chunk_last = 110;
        req->depkt_first = 7;
        req->depkt_last = 9;
        m->req.read_in_flight[0] = req;
    }
    void TearDown() override {
        m->req.read_in_flight[0] = nullptr;
        brevon_request_put(req);
        brevon_teardown_request_allocator(m.get());
        brevon_request_caches_destroy();
        zmt_leb_map_destroy(m.get());
    }
};

TEST_F(ReadFailures, UncorrectableChunkMarksTheReadAndItsRun) {
    brevon_request next{};
    req->contig_next = &next;
    u8 counts[480];
    EXPECT_EQ(1, brevon_ecc_correction_accounting(m.get(), req, 102, 0, nullptr, counts));
    EXPECT_EQ(-1024, req->status);
    EXPECT_TRUE(req->flags & BREVON_RF_FAILED);
    EXPECT_EQ(2u * 1088, req->retry_pos.offset);   // chunk 2 of the read
    EXPECT_EQ(-1024, next.status);
    EXPECT_EQ(req->retry_pos.offset, next.retry_pos.offset);
    req->contig_next = nullptr;
}

TEST_F(ReadFailures, CorrectedBitsAreChargedToTheirChips) {
    // Bits 0..7 are byte 0 (pad 0); bit 8 is byte 1 (pad 1); bit 56 byte 7
    // wraps to pad 0 again (7 data pads).
    const u32 pos[] = {3, 8, 56};
    u8 counts[480];
    EXPECT_EQ(1, brevon_ecc_correction_accounting(m.get(), req, 100, 3, pos, counts));
    EXPECT_EQ(2u, counts[0]);
    EXPECT_EQ(1u, counts[1]);
    EXPECT_EQ(0, req->fail_leb_count);   // below the expected bits
    // A flag word with bit 9 set on entry declines the chunk.
    req->flags |= BREVON_RF_ALL_PADS;
    EXPECT_EQ(0, brevon_ecc_correction_accounting(m.get(), req, 100, 3, pos, counts));
}

TEST_F(ReadFailures, MagicMismatchRetriesOnceUnlessForbidden) {
    const u32 rec[4] = {1, 2, 3, 4};
    EXPECT_EQ(0, brevon_magic_mismatch(m.get(), 20, rec));   // no read owns tag 20
    EXPECT_EQ(1, brevon_magic_mismatch(m.get(), 8, rec));
    EXPECT_EQ(-1024, req->status);
    EXPECT_TRUE(vmk::log_contains("retrying magic mismatch request."));
    EXPECT_EQ(ZAMTREL_CHANNEL_RUNNING, zmt_chan_state(m.get()));
    // Already failed: ignored.
    vmk::log_clear();
    EXPECT_EQ(1, brevon_magic_mismatch(m.get(), 8, rec));
    EXPECT_FALSE(vmk::log_contains("magic mismatch"));
    req->flags &= ~BREVON_RF_FAILED;
    req->flags2 |= BREVON_RF2_NO_RETRY;
    EXPECT_EQ(1, brevon_magic_mismatch(m.get(), 7, rec));
    EXPECT_EQ(ZAMTREL_CHANNEL_BAD, zmt_chan_state(m.get()));
}

TEST_F(ReadFailures, ParitySubstitutionWalksTheDataPads) {
    brevon_retry_state st;
    brevon_retry_state_init(m.get(), &st, req);
    EXPECT_EQ(&st, req->retry);
    std::vector<u32> pads;
    while (brevon_retry_next_parity_pad(m.get(), &st, req))
        pads.push_back(req->subst_pad[0]);
    // Seven data pads (pad 7 holds parity): each tried once, in order.
    EXPECT_EQ((std::vector<u32>{0, 1, 2, 3, 4, 5, 6}), pads);
    EXPECT_TRUE(req->flags & BREVON_RF_SUBST);
    st.state = BREVON_RETRY_PARITY;
    brevon_retry_finish(m.get(), &st, req);
    EXPECT_EQ(BREVON_RETRY_FINISHED, (int)st.state);
    EXPECT_EQ(176u, m->leb_info[2].marks[6]);
    EXPECT_EQ(6u, m->leb_info[2].failed_pad[0]);
    EXPECT_EQ(1, req->fail_leb_count);
    req->retry = nullptr;
}

}  // namespace
