// The channel's attach-side state: the position arithmetic the destager
// moves along the log with, and the set-up and teardown of the state itself.
#include <gtest/gtest.h>

#include "channel/zmt_brevon_chan.h"
#include "channel/zmt_chan_log_ops.h"
#include "channel/zmt_channel.h"
#include "channel/zmt_geometry.h"
#include "channel/zmt_req_engine.h"
#include "channel/zmt_request.h"
#include "kzmt_mem.h"
#include "kzmt_time.h"
#include "store/log/zmt_log_state.h"

#include <vmk/log.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// Log order 2 -> 5 -> 1; anything else has no successor.
int next_in_order(zamtrel_channel *, u16 leb, u16 *next) {
    switch (leb) {
    case 2: *next = 5; return 0;
    case 5: *next = 1; return 0;
    default: return -22;
    }
}

const zmt_log_channel_ops kOrder = {next_in_order, nullptr, nullptr, nullptr, nullptr, nullptr,
                                    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// 100-byte packets behind 40 leading bytes, 16 trailing bytes. LEB 2 holds
// 9 packets (40 + 900 + 16 = 956 of 1000), LEB 5 holds 3 (356 of 400),
// LEB 1 holds 5.
struct PositionChannel {
    zamtrel_channel ch{};
    std::vector<zmt_leb_info> info = std::vector<zmt_leb_info>(8);
    zmt_eb_layout layout{40, 16, 96, 100};

    PositionChannel() {
        ch.geom.num_erase_blocks = 8;
        ch.leb_info = info.data();
        ch.leb_info_count = 8;
        info[2].cached_capacity = 1000;
        info[5].cached_capacity = 400;
        info[1].cached_capacity = 600;
        ch.log_ops = &kOrder;
    }
};

TEST(ChanPosAdvance, MovesWithinTheLebThenAlongTheLogOrder) {
    struct Case {
        const char *what;
        u16 leb;
        u32 offset;
        u32 n;
        u16 want_leb;
        u32 want_offset;
    };
    const Case cases[] = {
        {"zero packets stay put", 2, 40, 0, 2, 40},
        {"inside the LEB", 2, 40, 3, 2, 340},
        {"onto the LEB's last packet", 2, 40, 8, 2, 840},
        {"one past the last packet: next LEB's first", 2, 40, 9, 5, 40},
        {"from mid-LEB into the next", 2, 540, 6, 5, 240},
        {"across a short LEB", 2, 840, 5, 1, 140},
        {"from the last packet by one", 2, 840, 1, 5, 40},
    };
    for (const Case &c : cases) {
        PositionChannel pc;
        zmt_request_position pos{c.offset, c.leb, 0};
        ASSERT_EQ(0, zmt_chan_pos_advance(&pc.ch, &pc.layout, &pos, c.n)) << c.what;
        EXPECT_EQ(c.want_leb, pos.leb) << c.what;
        EXPECT_EQ(c.want_offset, pos.position) << c.what;
    }
}

TEST(ChanPosAdvance, PastTheLogOrderOrWithoutALogItFails) {
    PositionChannel pc;
    zmt_request_position pos{40, 1, 0};
    EXPECT_EQ(-22, zmt_chan_pos_advance(&pc.ch, &pc.layout, &pos, 5));
    pc.ch.log_ops = nullptr;
    zmt_request_position in_leb{40, 2, 0};
    EXPECT_EQ(0, zmt_chan_pos_advance(&pc.ch, &pc.layout, &in_leb, 2));
    EXPECT_EQ(240u, in_leb.position);
    zmt_request_position past{40, 2, 0};
    EXPECT_EQ(-25, zmt_chan_pos_advance(&pc.ch, &pc.layout, &past, 9));
}

// LEBs 6 and 7 follow each other in a circle. The order answers -EIO once
// it has been asked far more often than any position move needs.
int circle(zamtrel_channel *, u16 leb, u16 *next) {
    static thread_local int asked = 0;
    if (leb != 6 && leb != 7)
        return next_in_order(nullptr, leb, next);
    if (++asked > 1000) {
        asked = 0;
        return -5;
    }
    *next = leb == 6 ? 7 : 6;
    return 0;
}

const zmt_log_channel_ops kCircle = {circle, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// An LEB in the log order without room for one packet (less than the
// leading, trailing and one packet's bytes) is refused when the position
// reaches it, instead of being stepped over or circled for ever.
TEST(ChanPosAdvance, AnLebWithoutRoomForAPacketIsRefused) {
    struct Case {
        const char *what;
        u16 leb;
        u32 cap6, cap7;
    } cases[] = {
        {"a circle of LEBs each too small", 6, 150, 100},
        {"a circle whose second LEB is too small", 6, 1000, 155},
    };
    for (const Case &c : cases) {
        PositionChannel pc;
        pc.ch.log_ops = &kCircle;
        pc.info[6].cached_capacity = c.cap6;
        pc.info[7].cached_capacity = c.cap7;
        zmt_request_position pos{40, c.leb, 0};
        EXPECT_EQ(-22, zmt_chan_pos_advance(&pc.ch, &pc.layout, &pos, 30)) << c.what;
    }
}

TEST(ChanState, SetUpHoldsTheScratchBufferAndTeardownStopsTheClient) {
    ASSERT_EQ(0, izmt_init_memory());
    auto ch = std::make_unique<zamtrel_channel>();
    ch->geom.num_erase_blocks = 4;
    // What a channel set up again may still hold from before: the client
    // and its name, the open brackets and busy count, the inspection marks.
    static const char stale[] = "zmtvxm9";
    ch->client_name = stale;
    ch->client = reinterpret_cast<zmt_device *>(0x1000);
    ch->ll_users = 3;
    ch->busy_count = 2;
    ch->pad_marks[1][2] = 7;
    ASSERT_EQ(0, zmt_chan_state_init(ch.get()));
    EXPECT_EQ(nullptr, ch->client_name);
    EXPECT_EQ(nullptr, ch->client);
    EXPECT_EQ(0u, ch->ll_users);
    EXPECT_EQ(0u, ch->busy_count);
    EXPECT_EQ(0u, ch->pad_marks[1][2]);
    ASSERT_NE(nullptr, ch->scratch);
    EXPECT_EQ(0x100000u, ch->scratch_size);
    ASSERT_NE(nullptr, ch->scratch_sgl);
    EXPECT_EQ(258u, ch->scratch_sgl->max_entries);
    EXPECT_EQ((u32)ZMT_CLIENT_DETACHED, ch->client_state.state);
    EXPECT_EQ((u32)ZAMTREL_CHANNEL_INITIALIZING, ch->state.state);
    ASSERT_NE(nullptr, ch->leb_info);
    const u32 now = (u32)kzmt_get_seconds();
    for (u32 i = 0; i < 4; i++) {
        EXPECT_EQ(0xFFFFFFFFu, ch->leb_info[i].erase_count);
        EXPECT_LE(ch->leb_info[i].last_write_time, now - 3600);
        EXPECT_GE(ch->leb_info[i].last_write_time + 60, now - 3600);
    }
    ch->client_kind = ZMT_CLIENT_KIND_BLOCK;
    zmt_chan_state_destroy(ch.get());
    EXPECT_EQ((u32)ZMT_CLIENT_STOPPED, ch->client_state.state);
    EXPECT_EQ((u32)ZMT_CLIENT_KIND_NONE, ch->client_kind);
    EXPECT_EQ(nullptr, ch->scratch);
    EXPECT_EQ(nullptr, ch->scratch_sgl);
    EXPECT_EQ(nullptr, ch->leb_info);
    // A second teardown finds nothing left to free.
    zmt_chan_state_destroy(ch.get());
    izmt_cleanup_memory();
}

// A worker that stays past the stop's patience is reported, and the stop
// still returns only once it has left: the channel is freed after the stop.
TEST(ChanWorkerStop, AWorkerPastItsTimeIsReportedAndStillWaitedFor) {
    ASSERT_EQ(0, izmt_init_memory());
    vmk::log_clear();
    auto ch = std::make_unique<zamtrel_channel>();
    brevon_channel_locks_init(ch.get());
    ASSERT_EQ(0, zmt_engine_create(ch.get()));
    zmt_chan_engine *e = zmt_engine(ch.get());
    e->worker_running = 1;
    std::atomic<bool> left{false};
    const auto reported = [] {
        for (const std::string &l : vmk::log_lines())
            if (l.find("Timed out waiting for WORKER1 to exit") != std::string::npos)
                return true;
        return false;
    };
    // The worker leaves only once the stop has given up on it and said so
    // (or, as a failure bound, after two minutes); the stop gives up after
    // three waits instead of 302.
    const u32 waits = zmt_worker_exit_waits;
    zmt_worker_exit_waits = 3;
    std::thread late_worker([&] {
        const auto bound = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (!reported() && std::chrono::steady_clock::now() < bound)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        zamtrel_spin_lock_irqsave(&e->exit_lock);
        left = true;
        e->worker_running = 0;
        zamtrel_condvar_broadcast(&e->exit_cv);
        zamtrel_spin_unlock_irqrestore(&e->exit_lock);
    });
    const int rc = brevon_worker_thread_stop(ch.get());
    const bool had_left = left.load();
    late_worker.join();
    zmt_worker_exit_waits = waits;
    EXPECT_TRUE(had_left) << "the stop returned while the worker still ran";
    EXPECT_EQ(-110, rc);
    EXPECT_TRUE(reported());
    zmt_engine_destroy(ch.get());
    brevon_channel_locks_destroy(ch.get());
    izmt_cleanup_memory();
}

}  // namespace
