// The log's LEBs on a channel built in code (LEB map, LEB info, EB layout):
// the LEB range with and without LEBs in service, the free pool ordered by
// erase count, allocation of a head in the wrong state, data packets with
// and without index lists for every packet, and the reserve check at its
// thresholds.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <vmk/log.h>

#include "kzmt_mem.h"
#include "channel/lebmap/zmt_lebmap.h"
#include "channel/zmt_channel.h"
#include "channel/zmt_leb_info.h"
#include "channel/zmt_req_engine.h"
#include "store/log/zmt_log.h"
#include "store/log/zmt_log_leb.h"
#include "store/log/zmt_log_pool.h"

namespace {

struct Chan {
    std::unique_ptr<zamtrel_channel> ch{new zamtrel_channel{}};
    std::vector<u8> map_bytes;
    std::vector<zmt_leb_info> info;

    // states: one LEB map state per LEB; info_count LEB info entries.
    Chan(const std::vector<u8> &states, u32 info_count, u32 capacity = 0) {
        map_bytes.assign(zmt_leb_map_size((u32)states.size()), 0);
        zmt_leb_map *m = reinterpret_cast<zmt_leb_map *>(map_bytes.data());
        m->leb_count = (u32)states.size();
        m->copy[0].leb = m->copy[1].leb = 0xFFFF;
        for (size_t i = 0; i < states.size(); i++)
            m->rec[i].state = states[i];
        info.assign(info_count, zmt_leb_info{});
        for (auto &e : info)
            e.cached_capacity = capacity;
        ch->lebmap = m;
        ch->leb_info = info.data();
        ch->leb_info_count = info_count;
        ch->geom.num_erase_blocks = info_count;
        ch->bus_name = "zmc3";
    }
};

constexpr u8 IN = ZMT_LEB_STATE_IN_SERVICE, OUT = ZMT_LEB_STATE_RETIRED;

TEST(LogLebRange, FromTheLebMap) {
    struct Case {
        std::vector<u8> states;
        u32 info_count;
        int rc;
        u16 first, count;
    } cases[] = {
        {{IN, IN, IN, IN, IN, IN, IN, IN}, 8, 0, 0, 8},
        {{OUT, OUT, IN, IN, IN, IN, OUT, OUT}, 8, 0, 2, 4},
        {{IN, OUT, OUT, OUT}, 4, 0, 0, 1},          // the downward search stops at LEB 1
        {{OUT, OUT, OUT, OUT, OUT, IN, OUT, OUT}, 8, 0, 5, 1},
        {{IN}, 1, 0, 0, 1},                          // a channel of one LEB
        {{IN, IN, IN, IN}, 8, 0, 0, 4},              // LEBs beyond the map are out of service
        {{IN, IN, IN, IN, IN, IN}, 3, 0, 0, 3},      // and beyond the channel
        {{OUT, OUT, OUT, OUT}, 4, -ENODEV, 0xFFFF, 0},  // nothing in service
        {{}, 0, -ENODEV, 0xFFFF, 0},
    };
    for (const Case &c : cases) {
        Chan k(c.states, c.info_count);
        vmk::log_clear();
        u16 first = 1, count = 1;
        EXPECT_EQ(c.rc, zmt_log_leb_range("zmc3", "data", k.ch.get(), &first, &count));
        EXPECT_EQ(c.first, first);
        EXPECT_EQ(c.count, count);
        EXPECT_EQ(c.rc != 0, vmk::log_contains("zmc3: no LEB of the channel is in service; log data "
                                               "not set up"));
    }
}

struct Pool : ::testing::Test {
    static constexpr u32 kLebs = 8;
    Chan k{std::vector<u8>(kLebs, IN), kLebs, 1 << 20};
    zmt_log log{};
    zmt_log_channel_ops ops{};
    static inline std::vector<std::pair<u32, u32>> modes;

    static int set_write_mode(zamtrel_channel *, u32 ro, u32 reason) {
        modes.emplace_back(ro, reason);
        return 0;
    }

    void SetUp() override {
        ASSERT_EQ(0, izmt_init_memory());
        k.ch->eb_layout = {20480, 10240, 512, 528};
        ops.set_write_mode = set_write_mode;
        k.ch->log_ops = &ops;
        log.channel = k.ch.get();
        log.dev_name = "zmc3";
        ASSERT_EQ(0, zmt_log_lebs_create(&log, kLebs));
        log.first_leb = 0;
        log.leb_count = kLebs;
        log.free_head = log.free_tail = log.append_leb = log.oldest_leb = 0xFFFF;
        zamtrel_init_spin(&log.pool_lock, "zmt_leb");
        zamtrel_condvar_init(&log.leb_avail_cv, "zmt_leb_avail_cv");
        modes.clear();
    }
    void TearDown() override {
        zmt_log_lebs_destroy(&log);
        zamtrel_condvar_destroy(&log.leb_avail_cv);
        zamtrel_destroy_spin(&log.pool_lock);
        izmt_cleanup_memory();
    }
    std::vector<u16> pool_order() {
        std::vector<u16> v;
        u16 prev = 0xFFFF;
        for (u16 l = log.free_head; l != 0xFFFF; l = log.lebs[l].next) {
            EXPECT_EQ(prev, log.lebs[l].prev) << l;
            prev = l;
            v.push_back(l);
        }
        EXPECT_EQ(prev, log.free_tail);
        return v;
    }
    u32 data_packets() const { return (1048576u - 20480 - 10240) / 528; }
};

TEST_F(Pool, FreePoolIsOrderedByEraseCount) {
    const u32 ec[kLebs] = {5, 3, 5, 1, 9, 3, 7, 0};
    for (u16 l = 0; l < kLebs; l++) {
        k.info[l].erase_count = ec[l];
        if (l != 6) {  // LEB 6 holds data
            ASSERT_EQ(1, zmt_leb_func_transition(l, &log, ZMT_LEB_FUNC_ERASED, 1,
                                                 ZMT_LEB_FUNC_UNKNOWN));
        }
    }
    log.lebs[2].process_state.state = ZMT_LEB_PROC_GROOM;
    EXPECT_EQ(0, zmt_link_erased_lebs(&log));
    // Equal counts keep their arrival order.
    EXPECT_EQ((std::vector<u16>{7, 3, 1, 5, 0, 2, 4}), pool_order());
    EXPECT_EQ(7u, log.free_count);
    EXPECT_EQ(7ull * data_packets(), log.free_packets);
    EXPECT_EQ((u32)ZMT_LEB_PROC_NORMAL, log.lebs[2].process_state.state);
    EXPECT_EQ(7u, zmt_log_pooled_eb_count(&log));
    // A later LEB with a count equal to others goes behind them.
    zmt_leb_func_transition(6, &log, ZMT_LEB_FUNC_ERASED, 0);
    k.info[6].erase_count = 3;
    zmt_log_free_leb(&log, 6);
    EXPECT_EQ((std::vector<u16>{7, 3, 1, 5, 6, 0, 2, 4}), pool_order());
    // Allocation takes the head; a head in another state is taken out of use.
    zamtrel_spin_lock(&log.pool_lock);
    EXPECT_EQ(7, zmt_log_alloc_erased_leb(&log));
    zmt_leb_func_transition(3, &log, ZMT_LEB_FUNC_CLOSED, 0);
    vmk::log_clear();
    EXPECT_EQ(0xFFFF, zmt_log_alloc_erased_leb(&log));
    EXPECT_EQ(1, zmt_log_alloc_erased_leb(&log));
    zamtrel_spin_unlock(&log.pool_lock);
    EXPECT_TRUE(vmk::log_contains("zmc3: EB 3 in invalid state CLOSED for append allocation"));
    EXPECT_EQ((u32)ZMT_LEB_FUNC_USELESS, log.lebs[3].functional_state.state);
    EXPECT_EQ((u32)ZMT_LEB_PROC_BRICK, log.lebs[3].process_state.state);
    EXPECT_EQ(0xFFFF, log.lebs[3].next);
    EXPECT_EQ((std::vector<u16>{5, 6, 0, 2, 4}), pool_order());
    EXPECT_EQ(5u, log.free_count);
    EXPECT_EQ(5ull * data_packets(), log.free_packets);
    // Draining the pool empties head and tail.
    zamtrel_spin_lock(&log.pool_lock);
    for (u16 want : {5, 6, 0, 2, 4})
        EXPECT_EQ(want, zmt_log_alloc_erased_leb(&log));
    EXPECT_EQ(0xFFFF, zmt_log_alloc_erased_leb(&log));
    zamtrel_spin_unlock(&log.pool_lock);
    EXPECT_EQ(0xFFFF, log.free_head);
    EXPECT_EQ(0xFFFF, log.free_tail);
    EXPECT_EQ(0u, log.free_packets);
    // State moves and log order.
    EXPECT_EQ(0, zmt_leb_func_transition(4, &log, ZMT_LEB_FUNC_CLOSED, 1, ZMT_LEB_FUNC_WRITING));
    EXPECT_STREQ("ERASED", zmt_leb_func_name(log.lebs[4].functional_state.state));
    log.lebs[0].sequence = 640;
    log.lebs[2].sequence = 704;
    EXPECT_TRUE(zmt_leb_seq_follows(&log, 0, 2));
    EXPECT_FALSE(zmt_leb_seq_follows(&log, 2, 0));
}

TEST_F(Pool, DataPacketsLeaveRoomForIndexLists) {
    EXPECT_EQ(data_packets(), zmt_log_eb_data_packets(&log, 1));
    k.info[1].cached_capacity = 20480 + 10240 + 1000 * 528 + 100;
    EXPECT_EQ(1000u, zmt_log_eb_data_packets(&log, 1));
    k.info[2].cached_capacity = 20480 + 10240;  // no room at all
    EXPECT_EQ(0u, zmt_log_eb_data_packets(&log, 2));
    // Every packet noted in the index lists: 8 bytes of each 512 set aside.
    std::unique_ptr<zmt_chan_engine> e(new zmt_chan_engine{});
    e->footer_mode = 1;
    k.ch->engine = e.get();
    EXPECT_EQ(984u, zmt_log_eb_data_packets(&log, 1));
    log.used_packets = 5040;
    EXPECT_EQ(5120u, zmt_log_available_packets(&log));
    k.ch->engine = nullptr;
}

TEST_F(Pool, ReserveCheckSwitchesWriteModesAtItsThresholds) {
    log.addr_stride = 1001;  // 1,000 packets per LEB
    const u32 r[4] = {500, 200, 300, 400};
    zmt_log_set_thresholds(&log, 100000, r, kLebs);
    EXPECT_EQ(105000u, log.reduced_threshold);
    EXPECT_EQ(103000u, log.readonly_threshold);
    // (105000 x 9800 + (8 x 9600 x 997 / 10000 - 2 x 997) x 200) / 10000
    EXPECT_EQ((105000ull * 9800 + (8ull * 9600 * 997 / 10000 - 2 * 997) * 200) / 10000,
              log.warn_threshold);
    log.warn_threshold = 110000;  // room between reduced write and the warning
    struct Step {
        u64 available;
        std::vector<std::pair<u32, u32>> modes;
        u32 warned;
    } steps[] = {
        {200000, {}, 0},
        {102999, {{1, 5}}, 0},
        {103000, {{0, 5}}, 0},
        {104999, {{0, 5}}, 0},
        {105000, {}, 1},
        {109999, {}, 1},
    };
    for (const Step &s : steps) {
        modes.clear();
        log.used_packets = s.available;
        vmk::log_clear();
        zamtrel_spin_lock(&log.pool_lock);
        zmt_log_check_reserve(&log);
        zmt_log_check_reserve(&log);
        zamtrel_spin_unlock(&log.pool_lock);
        std::vector<std::pair<u32, u32>> twice = s.modes;
        twice.insert(twice.end(), s.modes.begin(), s.modes.end());
        EXPECT_EQ(twice, modes) << s.available;
        EXPECT_EQ(s.warned, log.wear_warning) << s.available;
    }
    // The warning came once however often the check ran.
    EXPECT_EQ(0u, vmk::log_count("close to wearing out"));
    // A cache-formatted log leaves the write mode alone.
    log.cache_format = 1;
    log.used_packets = 10;
    modes.clear();
    zmt_log_check_reserve(&log);
    EXPECT_TRUE(modes.empty());
}

}  // namespace
