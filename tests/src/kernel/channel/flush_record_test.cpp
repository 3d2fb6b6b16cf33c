// Flush-record completion of a failed page (parity-pad marking and the groom
// request) and the flush-record drain of the quiesce.
#include <gtest/gtest.h>

#include "channel/zmt_chan_fail.h"
#include "channel/zmt_resources.h"
#include "src/kernel/channel/mem_channel.h"
#include "src/kernel/channel/req_fixture.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// One released, confirmed-to-be record of LEB 3, bank 0, command 10.
void stage_failed_record(zamtrel_channel *c, const std::vector<u32> &chips)
{
    zmt_chan_resources &r = c->res;
    brevon_flush_record &f = r.flush[0];
    f = brevon_flush_record{};
    f.leb = 3;
    f.bank = 0;
    f.cmd = 10;
    f.failed = 1;
    u32 bm[ZMT_CHIP_WORDS] = {};
    for (u32 chip : chips)
        bm[chip / 32] |= 1u << (chip % 32);
    memcpy(f.fail_map, bm, sizeof(f.fail_map));
    f.fail_word = bm[ZMT_CHIP_WORDS - 1];
    r.flush_completed = 0;
    r.flush_alloc = r.flush_closed = r.flush_released = 1;
}

TEST(FlushRecordFailure, ParityPadFailuresMarkChipsAndAskForGroom)
{
    // 2 banks x 25 pads (24 data + parity pad 24): parity chips are 24 and 49.
    struct Case {
        const char *what;
        std::vector<u32> chips;
        u8 iface;
        u8 mark_before;    // chip 24's mark before
        u8 errors_before;  // chip 24's counter before
        u8 mark24, mark49; // marks after
        u8 errors24;
        bool groom;
    } cases[] = {
        {"data pad only", {3}, 1, 0, 0, 0, 0, 0, false},
        {"parity of bank 0", {24}, 1, 0, 0, 145, 0, 1, true},
        {"both parity pads and a data pad", {5, 24, 49}, 1, 0, 0, 145, 145, 1, true},
        {"higher mark stays", {24}, 1, 160, 7, 160, 0, 8, true},
        {"lower mark rises", {24}, 1, 144, 0, 145, 0, 1, true},
        {"counter saturates", {24}, 1, 0, 255, 145, 0, 255, true},
        {"board without the option", {24}, 0, 0, 0, 0, 0, 0, false},
        {"failure word (chips 448+) only", {460}, 1, 0, 0, 0, 0, 0, false},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        MemChannel m;
        ASSERT_EQ(0, m.setup(2, 24));
        zamtrel_channel *c = m.get();
        c->iface_opt[0] = k.iface;
        zmt_leb_info &info = c->leb_info[3];
        info.marks[24] = k.mark_before;
        c->chip_errors[24] = k.errors_before;
        stage_failed_record(c, k.chips);

        brevon_flush_record_complete(c, 0, 10);

        EXPECT_EQ(1u, c->res.flush_completed);
        EXPECT_EQ(k.mark24, info.marks[24]);
        EXPECT_EQ(k.mark49, info.marks[49]);
        EXPECT_EQ(0, info.marks[3]);
        EXPECT_EQ(0, info.marks[5]);
        EXPECT_EQ(k.errors24, c->chip_errors[24]);
        EXPECT_EQ(k.mark24 != 0, (info.marked_chips[0] >> 24) & 1);
        EXPECT_EQ(k.mark49 != 0, (info.marked_chips[1] >> 17) & 1);
        EXPECT_EQ(k.groom, (info.flags & ZMT_LEB_INFO_DEFER_GROOM) != 0);
        EXPECT_EQ(k.groom, (c->flags & ZMT_CHAN_DEFERRED_LEB_WORK) != 0);
        for (u32 l = 0; l < 16; l++) {
            if (l == 3)
                continue;
            EXPECT_EQ(0u, c->leb_info[l].flags & ZMT_LEB_INFO_DEFER_GROOM) << l;
        }
    }
}

TEST(FlushRecordDrain, ReturnsWhenIdleOrFailedAndOtherwiseServicesTheChannel)
{
    {   // A failed channel returns at once, records outstanding or not.
        MemChannel m;
        ASSERT_EQ(0, m.setup());
        stage_failed_record(m.get(), {});
        zmt_transition_state(&m->state, ZAMTREL_CHANNEL_BAD, 0);
        brevon_flush_records_drain(m.get());
        EXPECT_EQ(0u, m->res.flush_completed);
    }
    {   // The service passes of the drain consume the confirmation the card
        // posted, which completes the record.
        EngineChannel e;
        ASSERT_EQ(0, e.setup());
        stage_failed_record(e.get(), {});
        e->res.flush[0].failed = 0;
        e.cpl_ring[0] = (10u << 8) | 0x20;   // bank 0 completed command 10
        brevon_flush_records_drain(e.get());
        EXPECT_TRUE(brevon_flush_records_idle(e.get()));
        EXPECT_EQ(1u, e->res.flush_completed);
        EXPECT_EQ(ZAMTREL_CHANNEL_RUNNING, zmt_chan_state(e.get()));
    }
}

// Opening a record moves its fixed resources out of the request's estimate
// as far as the estimate reaches; completion gives back exactly what was
// moved, so a short estimate (or a record opened without a request, by the
// quiesce's pad) cannot grow the budget.
TEST(FlushRecordBudget, CompletionReturnsWhatOpeningTook)
{
    struct Case {
        const char *what;
        bool with_request;
        u32 estimate;   // of every type
    } cases[] = {
        {"estimate covers the record", true, 100},
        {"short estimate", true, 1},
        {"no request", false, 0},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        EngineChannel e;
        ASSERT_EQ(0, e.setup());
        brevon_request *r = nullptr;
        if (k.with_request) {
            zamtrel_ioctx *ctx = brevon_request_get(e.get(), 0);
            ASSERT_NE(nullptr, ctx);
            r = ctx->request;
            for (u32 i = 0; i < ZMT_RES_COUNT; i++)
                r->estimate[i] = k.estimate;
        }
        u32 fixed[ZMT_RES_COUNT] = {};
        fixed[ZMT_RES_FLUSH_PAGES] = 1;
        fixed[ZMT_RES_BANK_CMD] = 2;
        fixed[ZMT_RES_BANK_PARAM] = 5;
        fixed[ZMT_RES_PKT_CMD] = 2;
        u32 before[ZMT_RES_COUNT];
        memcpy(before, e->res.returned, sizeof(before));
        zmt_paddr_rec at = {3, 0, 0};
        ASSERT_EQ(0, brevon_flush_record_open(e.get(), r, zmt_paddr_rec_pack(&at)));
        e->res.flush_closed = e->res.flush_alloc;
        brevon_flush_record_release(e.get());
        e.complete_all();
        ASSERT_TRUE(brevon_flush_records_idle(e.get()));
        for (u32 i = 0; i < ZMT_RES_COUNT; i++) {
            const u32 taken = r ? std::min(fixed[i], k.estimate) : 0;
            EXPECT_EQ(before[i] + taken, e->res.returned[i]) << brevon_resource_names[i];
            if (r) {
                EXPECT_EQ(k.estimate - taken, r->estimate[i]) << brevon_resource_names[i];
            }
        }
        if (r)
            brevon_request_put(r);
    }
}

} // namespace
