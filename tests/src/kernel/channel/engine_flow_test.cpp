// Request-engine flow cases: requests without hardware work retire (also
// when issued during a service pass on another thread), the
// synchronous set reports the previous append point, and a held chain of a
// failed channel completes once.
#include "src/kernel/channel/req_fixture.h"

#include "kzmt_time.h"
#include "channel/zmt_chan_fail.h"

#include <atomic>
#include <thread>

namespace {

class EngineFlow : public ::testing::Test {
protected:
    EngineChannel ec;
    void SetUp() override {
        vmk::clock_use_virtual();
        vmk::log_clear();
        ASSERT_EQ(0, ec.setup());
        Done::reset();
        brevon_intr_enable(ec.get());
        ec.eng()->last_progress = zamtrel_getmicrotime();
        ec.eng()->last_completion = zamtrel_getmicrotime();
    }
    brevon_request *get() {
        zamtrel_ioctx *ctx = brevon_request_get(ec.get(), 0);
        EXPECT_NE(nullptr, ctx);
        return ctx ? ctx->request : nullptr;
    }
};

// A flush-queued request that pushes no hardware work (a barrier, or the
// first set-append-point of a channel) has nothing the interrupt path could
// report; the issue pass must mark completion work for it so that the next
// service pass retires it. Otherwise a synchronous barrier or set-append-
// point on a quiet channel never returns.
TEST_F(EngineFlow, FlushQueuedRequestWithoutHardwareWorkIsRetired) {
    struct Case {
        const char *what;
        u32 type;
    } cases[] = {
        {"barrier on flush queue 2", BREVON_REQ_BARRIER},
        {"set append point on flush queue 2", BREVON_REQ_SET_APPEND_POINT},
    };
    for (const auto &k : cases) {
        Done::reset();
        brevon_request *r = get();
        ASSERT_NE(nullptr, r);
        r->type = k.type;
        r->leb = 5;
        r->offset = 0;
        r->length = 0;
        r->callback = Done::cb;
        zmt_request_set_flush_queue(r, 2);
        ASSERT_EQ(0, brevon_submit_request(r)) << k.what;
        // No completion counter moves: nothing was sent to the hardware.
        ec.service();
        EXPECT_EQ(1, Done::calls) << k.what;
        EXPECT_EQ(0, Done::last_status) << k.what;
        if (Done::calls == 0) {   // let it go so the next case starts clean
            ec.complete_all();
            ec.service();
        }
        brevon_request_put(r);
    }
}

// The synchronous set-append-point hands back the position the channel had
// before (the request's own address after issue), not the new append point.
TEST_F(EngineFlow, SyncSetAppendPointReportsThePreviousAppendPoint) {
    std::atomic<bool> stop{false};
    std::thread svc([&] {
        while (!stop.load()) {
            ec.complete_all();
            ec.service();
            std::this_thread::yield();
        }
    });
    struct Case {
        u16 leb;
        u16 want_leb;
    } cases[] = {
        {5, ZMT_NO_LEB},   // first append point: there was none
        {6, 5},
    };
    for (const auto &k : cases) {
        zmt_request_position out{0xFFFFFFFFu, 0x1234, 0x5678};
        int rc = zmt_set_append_point_sync(ec.get(), (u64)k.leb << 32, &out);
        EXPECT_EQ(0, rc);
        EXPECT_EQ(k.want_leb, out.leb) << "set to " << k.leb;
        EXPECT_EQ(0u, out.position) << "set to " << k.leb;
        EXPECT_EQ(k.leb, ec->res.write_pos.leb);
    }
    stop = true;
    svc.join();
}

// A chain parked on "Hold Q" when the channel fails is failed as a whole:
// its head's callback runs once with -5 (not never because the subordinate
// requests, which sit on no queue, are left out).
TEST_F(EngineFlow, HeldChainOfAFailedChannelCompletesOnce) {
    brevon_request *head = nullptr;
    brevon_request *a = brevon_request_get_chained(ec.get(), 0, &head);
    brevon_request *b = brevon_request_get_chained(ec.get(), 0, &head);
    ASSERT_TRUE(a && b);
    for (brevon_request *r : {a, b}) {
        r->type = BREVON_REQ_ERASE;
        r->leb = 7;
    }
    head->callback = Done::cb;
    brevon_hold_requests(ec.get());
    brevon_submit_request_holdable(head);
    ASSERT_EQ(1u, ec.eng()->hold_q.count);
    brevon_fail_channel(ec.get());
    for (int i = 0; i < 3; i++)
        ec.service();
    EXPECT_EQ(1, Done::calls);
    EXPECT_EQ(-5, Done::last_status);
    EXPECT_EQ(0u, ec.eng()->hold_q.count);
    if (Done::calls)
        brevon_request_put(head);   // completion put the subordinate back
    else {
        brevon_request_put(b);
        brevon_request_put(a);
    }
}

// A request without hardware work issued by its submitter while a service
// pass runs on another thread: the completion work it marks must find it in
// the in-flight table when the pass looks, or nothing retires it until the
// watchdog does.
TEST_F(EngineFlow, RequestWithoutHardwareWorkIssuedDuringAServicePassIsRetired) {
    std::atomic<bool> stop{false};
    std::thread servicer([&] {
        while (!stop.load())
            ec.service();
    });
    constexpr int kRounds = 30000;
    int stuck = -1;
    for (int i = 0; i < kRounds && stuck < 0; i++) {
        std::atomic<bool> done{false};
        brevon_request *r = get();
        ASSERT_NE(nullptr, r);
        r->type = BREVON_REQ_NOOP;
        r->callback = [](brevon_request *q) { static_cast<std::atomic<bool> *>(q->callback_arg)->store(true); };
        r->callback_arg = &done;
        brevon_submit_request(r);
        // Bounded, so that a request left behind fails the test below.
        for (long spins = 0; !done.load() && spins < 2000000; spins++)
            std::this_thread::yield();
        if (!done.load()) {
            stuck = i;
            __atomic_or_fetch(&ec->flags, ZMT_CHAN_COMPLETION_WORK, __ATOMIC_SEQ_CST);
            while (!done.load())
                std::this_thread::yield();
        }
        brevon_request_put(r);
    }
    stop.store(true);
    servicer.join();
    EXPECT_EQ(-1, stuck) << "a noop was left in flight with no completion work marked";
}

}  // namespace
