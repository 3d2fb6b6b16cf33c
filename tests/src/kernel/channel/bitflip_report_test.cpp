// Bit-flip reports from the completion ring: lane folding onto the data pads,
// per-chip totals of the reporting read, and the out-of-sequence notice.
#include <gtest/gtest.h>

#include "src/kernel/channel/req_fixture.h"

#include <vector>

namespace {

// 7 data pads + parity, 8 hardware lanes: a report carries 14 lanes.
constexpr u32 kLanes = 14;

struct ReportingRead {
    brevon_request req{};
    brevon_chip_counts counts{};
    void arm(zamtrel_channel *c, u32 first, u32 last) {
        req.flags = BREVON_RF_ISSUED | BREVON_RF_CHIP_COUNTS;
        req.chip_counts = reinterpret_cast<u8 *>(&counts);
        req.leb = 2;
        req.paddr = zmt_paddr_pack(2, 0, 0);
        req.report_first = first;
        req.report_last = last;
        c->req.read_in_flight[c->req.read_tail] = &req;
    }
};

// Posts one report (sequence, lanes of {A = a0 + l, B = b0 + l}) at `at`.
u32 post_report(EngineChannel &e, u32 at, u32 seq, u32 a0, u32 b0)
{
    e.cpl_ring[at++] = 0x30;
    e.cpl_ring[at++] = seq;
    for (u32 l = 0; l < kLanes; l++)
        e.cpl_ring[at++] = (a0 + l) | ((b0 + l) << 16);
    e.cpl_ring[at++] = ZMT_CPL_TRAILER;
    return at;
}

u32 nth_data_pad(zamtrel_channel *c, u32 n)
{
    u32 mask = zmt_leb_map_data_mask(c, 2, 0);
    for (u32 pad = 0; pad < 32; pad++)
        if ((mask >> pad & 1) && n-- == 0)
            return pad;
    return 32;
}

TEST(BitflipReport, LanesFoldOntoTheDataPadsOfTheRead)
{
    struct Case {
        const char *what;
        bool subst; // first data pad rebuilt from parity
    } cases[] = {{"plain", false}, {"parity substituted", true}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        EngineChannel e;
        ASSERT_EQ(0, e.setup());
        zamtrel_channel *c = e.get();
        ASSERT_EQ(8u, c->geom.hw_lanes);
        ASSERT_EQ(7, __builtin_popcount(zmt_leb_map_data_mask(c, 2, 0)));
        u32 parity = zmt_leb_map_parity_pad(c, 2, 0);
        ASSERT_LT(parity, 8u);
        ReportingRead rd;
        rd.arm(c, 0, 1);
        if (k.subst) {
            rd.req.flags |= BREVON_RF_SUBST;
            for (u32 &p : rd.req.subst_pad)
                p = 0xFFFFFFFFu;
            rd.req.subst_pad[0] = nth_data_pad(c, 0);
        }
        post_report(e, 0, 0, 1, 100);
        EXPECT_EQ(1, brevon_drain_completions(c));
        EXPECT_EQ(ZAMTREL_CHANNEL_RUNNING, zmt_chan_state(c));

        std::vector<u64> want(ZMT_CHIPS_MAX, 0);
        for (u32 i = 0; i < 7; i++) {
            u32 pad = nth_data_pad(c, i);
            if (k.subst && i == 0)
                pad = parity;
            // Lane i and its repeat i + 7, both counts.
            want[pad] += (1 + i) + (100 + i) + (1 + i + 7) + (100 + i + 7);
        }
        for (u32 chip = 0; chip < ZMT_CHIPS_MAX; chip++)
            EXPECT_EQ(want[chip], rd.counts.total[chip]) << "chip " << chip;
    }
}

TEST(BitflipReport, OutOfSequenceIsToldOnceForAllChannelsAndUnmatchedReportsShiftTheOffset)
{
    vmk::log_clear();
    const char *notice = "RBER report out of sequence";
    {
        EngineChannel a;
        ASSERT_EQ(0, a.setup());
        // In sequence: counted, nothing said.
        ReportingRead ra;
        ra.arm(a.get(), 0, 2);
        u32 at = post_report(a, 0, 0, 1, 0);
        EXPECT_EQ(1, brevon_drain_completions(a.get()));
        EXPECT_EQ(0u, vmk::log_count(notice));
        EXPECT_EQ(1u, a->rber_expected);
        u64 before = ra.counts.total[nth_data_pad(a.get(), 0)];
        EXPECT_GT(before, 0u);

        // Out of sequence: said once, the expected sequence is used (and so
        // the report still lands on the read).
        at = post_report(a, at, 7, 1, 0);
        EXPECT_EQ(1, brevon_drain_completions(a.get()));
        EXPECT_EQ(1u, vmk::log_count(notice));
        EXPECT_EQ(2u, a->rber_expected);
        EXPECT_EQ(7u, a->bitflip_last_seq);
        EXPECT_EQ(2 * before, ra.counts.total[nth_data_pad(a.get(), 0)]);
    }
    {
        // Out of sequence on another channel: silent, still handled; no read
        // owns the report, so the offset shifts and the expected one stays.
        EngineChannel b;
        ASSERT_EQ(0, b.setup());
        post_report(b, 0, 9, 1, 0);
        EXPECT_EQ(1, brevon_drain_completions(b.get()));
        EXPECT_EQ(1u, vmk::log_count(notice));
        EXPECT_EQ(1u, b->rber_offset);
        EXPECT_EQ(0u, b->rber_expected);
    }
}

} // namespace
