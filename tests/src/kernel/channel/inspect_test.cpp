// Inspection accounting and the per-chip judgement of an LEB, on a memory
// channel with a small geometry (one bank, one plane, 7 data pads + parity).
#include "channel/zmt_inspect.h"
#include "channel/zmt_leb_info.h"
#include "channel/zmt_request.h"
#include "src/kernel/channel/mem_channel.h"

#include "kzmt_time.h"

#include <gtest/gtest.h>
#include <vmk/log.h>

#include <memory>
#include <vector>

namespace {

// Feeds hand-made error counts to the inspection code and checks what it adds to a record, then
// hands it filled records and checks which chips of an LEB it marks. Both tests use a channel that
// borrows the fixture's four-entry LEB table, where LEB 2 counts as just written and LEB 3 as old.
// The judgement reads the age from that table and leaves its marks there.
struct Inspect : ::testing::Test {
    MemChannel m;
    std::vector<zmt_leb_info> info = std::vector<zmt_leb_info>(4);
    std::unique_ptr<zmt_inspect_record> rec{new zmt_inspect_record{}};
    void SetUp() override
    {
        ASSERT_EQ(0, m.setup());
        m->geom.ecc_correctable = 39;
        m->leb_info = info.data();
        m->leb_info_count = (u32)info.size();
        info[2].last_write_time = (u32)kzmt_get_seconds();   // young
        info[3].last_write_time = 0;                          // old
    }
    void TearDown() override
    {
        // `info` is declared after `m` and so destroyed first; clearing the pointer here keeps the
        // channel from holding a freed table while it is itself destroyed.
        m->leb_info = nullptr;
        m->leb_info_count = 0;
    }
};

TEST_F(Inspect, CountsUpToTheCodeStrengthAreAccountedAndOthersIgnored)
{
    brevon_request req{};
    req.channel = m.get();
    brevon_chip_counts cc{};
    zmt_inspect_setup_chunks_read(&req, zmt_paddr_pack(2, 0, 0), 1, &cc, rec.get());
    EXPECT_EQ((u32)BREVON_OP_CHECK_READ, req.data_op);
    EXPECT_TRUE(req.flags & BREVON_RF_CHIP_COUNTS);
    EXPECT_TRUE(req.flags & BREVON_RF_LOWLEVEL2);
    req.raw_addr = zmt_paddr_pack(2, 0, 0);
    cc.total[1] = 39;   // equal to the code strength: accounted
    cc.total[2] = 40;   // above it: ignored
    cc.total[3] = 5;
    cc.largest_sum = 52;   // the read's worst chunk, as completion counted it
    vmk::log_clear();
    // Chips 1 and 3 give 39 + 5 = 44. Chip 2's 40 is dropped whole, not cut to 39, and leaves no
    // sample behind.
    EXPECT_EQ(44u, zmt_inspect_account_errors(&req));
    EXPECT_TRUE(vmk::log_contains("Ignoring invalid error count: chip 2 count 40"));
    EXPECT_EQ(39u, rec->chip[1].err_sum);
    EXPECT_EQ(39u * 39u, rec->chip[1].err_sq);
    EXPECT_EQ(1u, rec->chip[1].samples);
    EXPECT_EQ(0u, rec->chip[2].samples);
    EXPECT_EQ(1u, rec->reads);
    EXPECT_EQ(44u, rec->sum);
    EXPECT_EQ(52u, rec->highest) << "the worst chunk's sum, not one chip's total";
    req.status = -1024;
    zmt_inspect_account_errors(&req);
    EXPECT_EQ(1u, rec->uncorrectable);
}

TEST_F(Inspect, JudgementMarksScatteredAndHighRateChips)
{
    // Four samples with sum 10 and squares 1000 average 2.5 against a mean square of 250, so they
    // scatter widely. Sum 8 with squares 16 is four samples of exactly 2: no scatter, but 8 errors
    // in 1000 is 8000 per million.
    struct Case {
        const char *what;
        u16 leb;
        u32 inspected, sum, sq, samples;
        int test_only;
        int result;
        bool marked;
    } cases[] = {
        {"scattered counts on a young LEB are marked", 2, 1000000, 10, 1000, 4, 0, 1, true},
        {"test only: would be marked", 2, 1000000, 10, 1000, 4, 1, 1, false},
        {"test only on an old LEB: not judged", 3, 1000000, 10, 1000, 4, 1, 0, false},
        {"even counts, rate above the zero limits: marked while young", 2, 1000, 8, 16, 4, 0, 1, true},
        {"no errors", 2, 1000, 0, 0, 4, 0, 0, false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        *rec = zmt_inspect_record{};
        // The LEB table outlives a row: without this reset the mark from the first row would still
        // stand in the test-only row, which expects none.
        info[k.leb].marks[5] = 0;
        info[k.leb].marked_chips[0] = 0;
        info[k.leb].flags = 0;
        m->err_rate_upper = m->err_rate_lower = 0;
        rec->bits_total = k.inspected;
        rec->chip[5] = {k.inspected, k.sum, k.sq, k.samples, 0, 0};
        EXPECT_EQ(k.result, zmt_leb_evaluate_chip_errors(m.get(), k.leb, rec.get(), 3600, k.test_only));
        EXPECT_EQ(k.marked, info[k.leb].marks[5] == 160);
        EXPECT_EQ(k.marked, (info[k.leb].marked_chips[0] >> 5) & 1);
        if (k.marked) {
            // Marking also restarts the chip's entry in the record: its inspected amount goes back
            // to 0.
            EXPECT_EQ(1u, rec->chip[5].marked);
            EXPECT_EQ(0u, rec->chip[5].inspected);
        }
    }
    // An uncorrectable read always needs attention.
    *rec = zmt_inspect_record{};
    rec->uncorrectable = 1;
    EXPECT_EQ(1, zmt_leb_evaluate_chip_errors(m.get(), 2, rec.get(), 3600, 0));
    // An old LEB whose average rate passes the upper limit is flagged.
    *rec = zmt_inspect_record{};
    m->err_rate_upper = 750;
    rec->bits_total = 1;
    // 100 samples of one error each show no scatter, and 100 / 100000 passes the 750 set above.
    rec->chip[3] = {100000, 100, 100, 100, 0, 0};   // 1000 per million
    EXPECT_EQ(1, zmt_leb_evaluate_chip_errors(m.get(), 3, rec.get(), 3600, 0));
    EXPECT_TRUE(info[3].flags & ZMT_LEB_INFO_NEEDS_ATTENTION);
}

}  // namespace
