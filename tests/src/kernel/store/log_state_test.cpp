// The log's state and failure, and the table the log hangs on its channel:
// the successor in the used chain, write-mode switches, channel failure and
// attach progress, each reached the way the channel engine reaches them.
#include <gtest/gtest.h>

#include <memory>
#include <tuple>
#include <vector>

#include <vmk/log.h>

#include "kzmt_log.h"
#include "kzmt_mem.h"
#include "channel/zmt_chan_log_ops.h"
#include "channel/zmt_channel.h"
#include "channel/zmt_leb_info.h"
#include "store/log/zmt_log.h"
#include "store/log/zmt_log_freeze.h"
#include "store/log/zmt_log_leb.h"
#include "store/log/zmt_log_pool.h"
#include "store/log/zmt_log_state.h"
#include "store/zmt_store_upper_ops.h"

namespace {

std::vector<std::tuple<zmt_device *, u32, u32>> g_modes;

}  // namespace

int zmt_device_set_write_mode(zmt_device *dev, u32 mode, u32 reason) {
    g_modes.emplace_back(dev, mode, reason);
    return 0;
}

namespace {

std::vector<std::pair<zmt_log_leb_link *, int>> g_resumed;

}  // namespace

void zmt_read_resume(zmt_log_leb_link *read, int status) { g_resumed.emplace_back(read, status); }

// The stand-ins above, registered as the device layer and the read path over
// the store.
const zmt_store_upper_ops k_upper_ops = {.read_resume = zmt_read_resume,
                                         .device_set_write_mode = zmt_device_set_write_mode};
const bool k_upper_registered = (zmt_store_set_upper_ops(&k_upper_ops), true);

namespace {

struct Calls {
    static inline std::vector<std::tuple<u32, u64, u64>> failed;
    static inline int hardware = 0;
    static void on_failed(zmt_log *, u32 r, u64 a, u64 b) { failed.emplace_back(r, a, b); }
    static void on_hardware(zmt_log *) { hardware++; }
};
const zmt_log_client_ops kClient = {Calls::on_failed, Calls::on_hardware, nullptr, nullptr};

struct LogState : ::testing::Test {
    static constexpr u32 kLebs = 8;
    std::unique_ptr<zamtrel_channel> ch{new zamtrel_channel{}};
    std::vector<zmt_leb_info> info = std::vector<zmt_leb_info>(kLebs);
    zmt_log log{};

    void SetUp() override {
        ASSERT_EQ(0, izmt_init_memory());
        zmt_state_object_init(&ch->state, ZAMTREL_CHANNEL_RUNNING, "zmt_chan_state", "zmt_chan_state");
        zmt_state_object_init(&ch->client_state, 1, "zmt_clnt_state", "zmt_clnt_state");
        ch->bus_name = "zmc4";
        ch->leb_info = info.data();
        ch->leb_info_count = kLebs;
        ch->geom.num_erase_blocks = kLebs;
        ch->eb_layout = {1024, 1024, 512, 528};
        for (auto &e : info)
            e.cached_capacity = 2048 + 100 * 528;  // 100 packets
        log.dev_name = "zmc4";
        kzmt_snprintf(log.name, sizeof(log.name), "data");
        log.ops = &zmt_log_own_store_ops;
        log.addr_stride = 101;
        ASSERT_EQ(0, zmt_log_lebs_create(&log, kLebs));
        zamtrel_init_spin(&log.pool_lock, "zmt_leb");
        zmt_log_state_init(&log);
        Calls::failed.clear();
        Calls::hardware = 0;
        g_modes.clear();
    }
    void TearDown() override {
        zmt_log_state_destroy(&log);
        zamtrel_destroy_spin(&log.pool_lock);
        zmt_log_lebs_destroy(&log);
        izmt_cleanup_memory();
    }
    // Used chain 2 -> 5 -> 1 (append LEB 1).
    void chain() {
        log.lebs[2].next = 5;
        log.lebs[5].prev = 2;
        log.lebs[5].next = 1;
        log.lebs[1].prev = 5;
        log.oldest_leb = 2;
        log.append_leb = 1;
        log.lebs[2].sequence = 64;
        log.lebs[5].sequence = 128;
        log.lebs[1].sequence = 192;
    }
};

TEST_F(LogState, FailIsIdempotentAndMarksTheChannel) {
    EXPECT_EQ((u32)ZMT_LOG_SETUP, log.state.state);
    log.channel = ch.get();
    vmk::log_clear();
    EXPECT_EQ(0, zmt_log_fail(&log, 3, 0, 0));
    EXPECT_TRUE(vmk::log_contains("zmc4:data: log failed (software)"));
    EXPECT_EQ((u32)ZMT_LOG_UNRECOVERABLE_ERROR, log.state.state);
    EXPECT_STREQ("UNRECOVERABLE_ERROR", zmt_log_state_name(log.state.state));
    EXPECT_EQ((u32)ZMT_CLIENT_FAILED, ch->client_state.state);
    EXPECT_EQ(3u, log.fail_reason);
    // With a client: a fresh failure goes to its callback, a second one nowhere.
    log.state.state = ZMT_LOG_RUNNING;
    zmt_log_set_client(&log, this, &kClient);
    EXPECT_EQ(0, zmt_log_fail(&log, 42, 7, 8));
    EXPECT_EQ(0, zmt_log_fail(&log, 43, 0, 0));
    EXPECT_EQ((std::vector<std::tuple<u32, u64, u64>>{{42, 7, 8}}), Calls::failed);
    EXPECT_EQ(42u, log.fail_reason);
    // The store's failures reach the same place.
    log.state.state = ZMT_LOG_RUNNING;
    zmt_log_store_fail(&log, ZMT_LOG_FAIL_NO_METADATA_MEMORY);
    EXPECT_EQ(2u, Calls::failed.size());
}

TEST_F(LogState, ChannelReachesTheLogThroughItsTable) {
    chain();
    u16 next = 0;
    // A channel without a log: nothing done.
    EXPECT_EQ(-EINVAL, zmt_log_op_next_leb(ch.get(), 2, &next));
    EXPECT_EQ(0xFFFF, next);
    zmt_log_bind_channel(&log, ch.get(), &zmt_log_channel_table);
    EXPECT_EQ(&log, ch->log);
    EXPECT_FALSE(zmt_log_op_present(ch.get(), 2));
    EXPECT_EQ(0, zmt_log_op_next_leb(ch.get(), 2, &next));
    EXPECT_EQ(5, next);
    EXPECT_EQ(0, zmt_log_op_next_leb(ch.get(), 5, &next));
    EXPECT_EQ(1, next);
    EXPECT_EQ(-ENOENT, zmt_log_op_next_leb(ch.get(), 1, &next));
    EXPECT_EQ(0xFFFF, next);
    EXPECT_EQ(-EINVAL, zmt_log_op_next_leb(ch.get(), 0xFFFF, &next));
    // The store walks the same chain: addresses advance from LEB 2 into 5.
    EXPECT_EQ(16u + 5 * 101 + 10, zmt_log_addr_advance(&log, 16 + 2 * 101 + 95, 15));
    EXPECT_EQ(~0ull, zmt_log_addr_advance(&log, 16 + 1 * 101 + 95, 15));
    EXPECT_EQ((128ull << 24) | 4, zmt_log_addr_position(&log, 16 + 5 * 101 + 4));
    // Write modes go to the log's client device, whatever the channel
    // names; without one the slot says -1.
    ch->client = reinterpret_cast<zmt_device *>(&next);
    EXPECT_EQ(-1, zmt_log_op_set_write_mode(ch.get(), 1, 5));
    zmt_log_set_client(&log, this, nullptr);
    EXPECT_EQ(0, zmt_log_op_set_write_mode(ch.get(), 1, 5));
    EXPECT_EQ(0, zmt_log_op_set_write_mode(ch.get(), 0, 5));
    using M = std::tuple<zmt_device *, u32, u32>;
    zmt_device *own = reinterpret_cast<zmt_device *>(this);
    EXPECT_EQ((std::vector<M>{M{own, 2, 5}, M{own, 1, 5}}), g_modes);
    zmt_log_set_client(&log, nullptr, nullptr);
    ch->client = nullptr;
    // Channel failure: only in the failed channel state.
    zmt_log_set_client(&log, this, &kClient);
    log.state.state = ZMT_LOG_RUNNING;
    EXPECT_EQ(0, zmt_log_op_channel_failed(ch.get()));
    EXPECT_TRUE(Calls::failed.empty());
    ch->state.state = ZAMTREL_CHANNEL_BAD;
    EXPECT_EQ(0, zmt_log_op_channel_failed(ch.get()));
    EXPECT_EQ((std::vector<std::tuple<u32, u64, u64>>{{ZMT_LOG_FAIL_CHANNEL, 0, 0}}), Calls::failed);
    EXPECT_EQ(1, Calls::hardware);
}

// A groom request with errors freezes its LEB; a failed channel resumes
// the reads parked on frozen LEBs with -EIO.
TEST_F(LogState, GroomFreezesAndChannelFailureReleasesParkedReads) {
    log.first_leb = 1;
    log.leb_count = kLebs - 1;
    zmt_log_bind_channel(&log, ch.get(), &zmt_log_channel_table);
    g_resumed.clear();
    EXPECT_EQ(0, zmt_log_op_request_groom(ch.get(), 3, 0));
    EXPECT_EQ(0, log.lebs[3].frozen);
    EXPECT_EQ(0, zmt_log_op_request_groom(ch.get(), 3, 2));
    EXPECT_EQ(1, log.lebs[3].frozen);
    zmt_log_leb_link a{}, b{};
    EXPECT_EQ(1, zmt_log_leb_park(&log.lebs[3], &a));
    EXPECT_EQ(0, zmt_log_leb_park(&log.lebs[4], &b));
    log.state.state = ZMT_LOG_RUNNING;
    ch->state.state = ZAMTREL_CHANNEL_BAD;
    EXPECT_EQ(0, zmt_log_op_channel_failed(ch.get()));
    using R = std::pair<zmt_log_leb_link *, int>;
    EXPECT_EQ((std::vector<R>{R{&a, -EIO}}), g_resumed);
}

TEST_F(LogState, AttachProgress) {
    zmt_log_bind_channel(&log, ch.get(), &zmt_log_channel_table);
    struct Case {
        u32 client_state, scanned, total;
        s32 want;
    } cases[] = {
        {2, 5, 10, 50}, {4, 10, 10, 100}, {5, 30, 10, 100}, {7, 0, 10, 0}, {2, 5, 0, -1},
        {1, 5, 10, -1}, {3, 5, 10, -1},   {6, 5, 10, -1},   {8, 5, 10, -1}, {9, 5, 10, -1},
        {10, 5, 10, -1},
    };
    for (const Case &c : cases) {
        ch->client_state.state = c.client_state;
        log.attach_scanned = c.scanned;
        log.attach_total = c.total;
        s32 p = 12345;
        EXPECT_EQ(0, zmt_log_op_attach_progress(ch.get(), &p));
        EXPECT_EQ(c.want, p) << c.client_state << " " << c.scanned << "/" << c.total;
    }
}

}  // namespace
