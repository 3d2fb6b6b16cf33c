// The table through which the store reaches the layers above it: a request
// the store cannot carry out without its layer fails with -ENOSYS and a log
// line instead of answering success, and the groomer's slots of the
// channel's log table follow the registration.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <vmk/log.h>

#include "kzmt_log.h"
#include "kzmt_mem.h"
#include "channel/zmt_chan_log_ops.h"
#include "channel/zmt_channel.h"
#include "channel/zmt_leb_info.h"
#include "store/log/zmt_log.h"
#include "store/log/zmt_log_leb.h"
#include "store/log/zmt_log_pool.h"
#include "store/log/zmt_log_state.h"
#include "store/zmt_store_upper_ops.h"

namespace {

std::vector<std::tuple<u32, u32>> g_modes;
std::vector<std::tuple<u16, u32>> g_scans;
std::vector<u16> g_grooms;
std::vector<brevon_request *> g_counted;

int set_mode(zmt_device *, u32 mode, u32 reason) {
    g_modes.emplace_back(mode, reason);
    return 0;
}
int scan(zmt_log *, u16 leb, u32 urgent) {
    g_scans.emplace_back(leb, urgent);
    return 0;
}
int groom(zmt_log *, u16 leb) {
    g_grooms.push_back(leb);
    return 0;
}
void count(zmt_log *, brevon_request *req) { g_counted.push_back(req); }
s32 balance(zmt_log *) { return 17; }

const zmt_store_upper_ops kUpper = {.device_set_write_mode = set_mode,
                                    .scan_request_leb = scan,
                                    .gc_request_leb_groom = groom,
                                    .groomer_count_request = count,
                                    .groomer_balance = balance};

struct UpperOps : ::testing::Test {
    static constexpr u32 kLebs = 8;
    std::unique_ptr<zamtrel_channel> ch{new zamtrel_channel{}};
    std::vector<zmt_leb_info> info = std::vector<zmt_leb_info>(kLebs);
    zmt_log log{};
    int device = 0;

    void SetUp() override {
        ASSERT_EQ(0, izmt_init_memory());
        zmt_state_object_init(&ch->state, ZAMTREL_CHANNEL_RUNNING, "zmt_chan_state", "zmt_chan_state");
        zmt_state_object_init(&ch->client_state, 1, "zmt_clnt_state", "zmt_clnt_state");
        ch->bus_name = "zmc4";
        ch->leb_info = info.data();
        ch->leb_info_count = kLebs;
        ch->geom.num_erase_blocks = kLebs;
        log.dev_name = "zmc4";
        kzmt_snprintf(log.name, sizeof(log.name), "data");
        log.ops = &zmt_log_own_store_ops;
        ASSERT_EQ(0, zmt_log_lebs_create(&log, kLebs));
        zamtrel_init_spin(&log.pool_lock, "zmt_leb");
        zmt_log_state_init(&log);
        g_modes.clear();
        g_scans.clear();
        g_grooms.clear();
        g_counted.clear();
        zmt_store_set_upper_ops(nullptr);
        vmk::log_clear();
    }
    void TearDown() override {
        ch->log_ops = nullptr;
        ch->log = nullptr;
        zmt_store_set_upper_ops(nullptr);
        zmt_log_state_destroy(&log);
        zamtrel_destroy_spin(&log.pool_lock);
        zmt_log_lebs_destroy(&log);
    }
    void bind() {
        zmt_log_bind_channel(&log, ch.get(), &zmt_log_channel_table);
        zmt_log_set_client(&log, &device, nullptr);
    }
};

TEST_F(UpperOps, WithoutTheirLayersRequestsFailAndSaySo) {
    bind();
    // The write mode cannot change without a device layer: not a success.
    EXPECT_EQ(-ENOSYS, zmt_log_op_set_write_mode(ch.get(), 1, 5));
    EXPECT_TRUE(vmk::log_contains("zmc4: write mode not switched: no device layer registered"));
    // Scan and groom requests are dropped, and the drop is logged.
    EXPECT_EQ(0, zmt_log_op_request_scan(ch.get(), 3));
    EXPECT_TRUE(vmk::log_contains("zmc4: scan request dropped: no scanner registered"));
    EXPECT_EQ(0, zmt_log_op_request_groom(ch.get(), 4, 0));
    EXPECT_TRUE(vmk::log_contains("zmc4: groom request dropped: no groomer registered"));
    EXPECT_EQ(-ENOSYS, zmt_store_up_scan_request_leb(&log, 3, 0));
    EXPECT_EQ(-ENOSYS, zmt_store_up_gc_request_leb_groom(&log, 4));
    // Validity-bitmap records are neither written nor read without a data
    // path.
    EXPECT_FALSE(zmt_store_up_can_issue(&log));
    EXPECT_TRUE(vmk::log_contains("zmc4: validity-bitmap record not written: no data path registered"));
    u8 buf[512];
    EXPECT_EQ(-ENOSYS, zmt_store_up_device_read_sync(&log, 0, 1, buf));
    EXPECT_TRUE(vmk::log_contains("zmc4: validity-bitmap record not read: no data path registered"));
    // No groomer: the channel's groomer slots are empty and answer nothing.
    EXPECT_FALSE(zmt_log_op_present(ch.get(), 9));
    EXPECT_FALSE(zmt_log_op_present(ch.get(), 10));
    EXPECT_EQ(0, zmt_log_op_balance(ch.get()));
}

TEST_F(UpperOps, ARegisteredLayerGetsTheCallsAndFillsTheGroomerSlots) {
    zmt_store_set_upper_ops(&kUpper);
    bind();
    EXPECT_EQ(0, zmt_log_op_set_write_mode(ch.get(), 1, 5));
    EXPECT_EQ(0, zmt_log_op_set_write_mode(ch.get(), 0, 6));
    EXPECT_EQ((std::vector<std::tuple<u32, u32>>{{2, 5}, {1, 6}}), g_modes);
    EXPECT_EQ(0, zmt_log_op_request_scan(ch.get(), 3));
    EXPECT_EQ((std::vector<std::tuple<u16, u32>>{{3, 1}}), g_scans);
    EXPECT_EQ(0, zmt_log_op_request_groom(ch.get(), 4, 0));
    EXPECT_EQ(std::vector<u16>{4}, g_grooms);
    EXPECT_TRUE(zmt_log_op_present(ch.get(), 9));
    EXPECT_TRUE(zmt_log_op_present(ch.get(), 10));
    brevon_request *req = reinterpret_cast<brevon_request *>(&device);
    zmt_log_op_count_request(ch.get(), req);
    EXPECT_EQ(std::vector<brevon_request *>{req}, g_counted);
    EXPECT_EQ(17, zmt_log_op_balance(ch.get()));
    EXPECT_FALSE(vmk::log_contains("registered"));
    // Taking the table away empties the groomer slots again.
    ch->log_ops = nullptr;
    zmt_store_set_upper_ops(nullptr);
    bind();
    EXPECT_FALSE(zmt_log_op_present(ch.get(), 9));
}

}  // namespace
