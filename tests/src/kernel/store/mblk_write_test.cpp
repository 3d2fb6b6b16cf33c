// Completion of metadata block writes: each gives its request back to the
// pool, counts a new LEB in the attach progress, and the first failure
// among them is what the waiter learns.
#include "src/kernel/channel/req_fixture.h"

#include "store/log/zmt_log.h"
#include "store/meta/zmt_mblk.h"

namespace {

TEST(MblkWriteDone, GivesTheRequestBackCountsNewLebsAndKeepsTheFirstFailure) {
    EngineChannel ec;
    ASSERT_EQ(0, ec.setup());
    zamtrel_channel *ch = ec.get();
    zmt_log log{};
    log.channel = ch;
    log.md_save_leb = 0xFFFF;
    struct Step {
        s32 status;
        u16 leb;
        u16 save_leb;   // the log's last save LEB afterwards
        u32 scanned;    // attach progress afterwards
    } steps[] = {
        {0, 4, 4, 1},  {0, 4, 4, 1},       // a second block in the same LEB
        {-5, 6, 4, 1},                     // a failed write reached no LEB
        {0, 6, 6, 2},  {-22, 7, 6, 2},     // a later failure is not the first
    };
    const u32 pool = ch->req.free_req_count;
    log.md_writes = sizeof steps / sizeof steps[0];
    u32 left = log.md_writes;
    for (const Step &s : steps) {
        SCOPED_TRACE(s.leb);
        brevon_request *r = brevon_request_get(ch, 0)->request;
        r->status = s.status;
        r->leb = s.leb;
        r->callback_arg = &log;
        zmt_mblk_write_done(r);
        EXPECT_EQ(pool, ch->req.free_req_count);
        EXPECT_EQ(--left, log.md_writes);
        EXPECT_EQ(s.save_leb, log.md_save_leb);
        EXPECT_EQ(s.scanned, log.attach_scanned);
    }
    EXPECT_EQ(-5, zmt_log_md_writes_wait(&log));
    EXPECT_EQ(0, zmt_log_md_writes_wait(&log)) << "a wait forgets what it reported";
}

}  // namespace
