// The used chain rebuilt from header contents (states, sequences and
// format sequences as the header scan leaves them) and LEBs unlinked from
// it, including a chain that runs through LEB 0.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <vmk/log.h>

#include "kzmt_mem.h"
#include "channel/zmt_channel.h"
#include "channel/zmt_leb_info.h"
#include "store/log/zmt_log.h"
#include "store/log/zmt_log_leb.h"
#include "store/log/zmt_log_pool.h"
#include "store/log/zmt_log_relink.h"

namespace {

constexpr u32 E = ZMT_LEB_FUNC_ERASED, R = ZMT_LEB_FUNC_RETIRED, C = ZMT_LEB_FUNC_CORRUPT,
              U = ZMT_LEB_FUNC_UNKNOWN;

struct Relink : ::testing::Test {
    static constexpr u32 kLebs = 8;
    std::unique_ptr<zamtrel_channel> ch{new zamtrel_channel{}};
    std::vector<zmt_leb_info> info = std::vector<zmt_leb_info>(kLebs);
    zmt_log log{};

    void SetUp() override {
        ASSERT_EQ(0, izmt_init_memory());
        ch->leb_info = info.data();
        ch->leb_info_count = kLebs;
        ch->geom.num_erase_blocks = kLebs;
        ch->eb_layout = {1024, 1024, 512, 528};
        for (auto &e : info)
            e.cached_capacity = 2048 + 100 * 528;  // 100 packets
        log.channel = ch.get();
        log.dev_name = "zmc5";
        log.format_sequence = 3;
        ASSERT_EQ(0, zmt_log_lebs_create(&log, kLebs));
        log.first_leb = 0;
        log.leb_count = kLebs;
        log.oldest_leb = log.append_leb = 0xFFFF;
        zamtrel_init_spin(&log.pool_lock, "zmt_leb");
    }
    void TearDown() override {
        zamtrel_destroy_spin(&log.pool_lock);
        zmt_log_lebs_destroy(&log);
        izmt_cleanup_memory();
    }
    // Per LEB: functional state, sequence, format sequence.
    void headers(const std::vector<u32> &states, const std::vector<u64> &seqs,
                 const std::vector<u32> &fseq = {}) {
        for (u32 l = 0; l < kLebs; l++) {
            log.lebs[l].functional_state.state = states[l];
            log.lebs[l].sequence = seqs[l];
            log.lebs[l].format_sequence = fseq.empty() ? 3 : fseq[l];
        }
    }
    std::vector<u16> chain() {
        std::vector<u16> v;
        u16 prev = 0xFFFF;
        for (u16 l = log.oldest_leb; l != 0xFFFF && v.size() <= kLebs; l = log.lebs[l].next) {
            EXPECT_EQ(prev, log.lebs[l].prev) << l;
            EXPECT_EQ((u32)ZMT_LEB_FUNC_CLOSED, log.lebs[l].functional_state.state) << l;
            v.push_back(l);
            prev = l;
        }
        EXPECT_EQ(prev, log.append_leb);
        return v;
    }
};

TEST_F(Relink, ChainFollowsSequences) {
    headers({U, E, U, R, U, C, U, U}, {640, 0, 128, 0, 64, 0, 704, 256});
    EXPECT_EQ(0, zmt_relink_leb_headers(&log, 0));
    EXPECT_EQ((std::vector<u16>{4, 2, 7, 0, 6}), chain());
    EXPECT_EQ(5u, log.used_count);
    EXPECT_EQ(500u, log.used_packets);
    EXPECT_EQ((u32)ZMT_LEB_FUNC_ERASED, log.lebs[1].functional_state.state);
    EXPECT_EQ((u32)ZMT_LEB_FUNC_CORRUPT, log.lebs[5].functional_state.state);
}

TEST_F(Relink, EmptyCorruptAndForeignLogs) {
    headers({E, E, E, E, E, E, E, E}, {0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(0, zmt_relink_leb_headers(&log, 0));
    EXPECT_EQ(0xFFFF, log.oldest_leb);
    EXPECT_EQ(0u, log.used_count);
    // A second corrupt LEB stops the relink; quietly without the message.
    headers({U, C, E, C, U, E, E, E}, {64, 0, 0, 0, 128, 0, 0, 0});
    vmk::log_clear();
    EXPECT_EQ(-EINVAL, zmt_relink_leb_headers(&log, 1));
    EXPECT_FALSE(vmk::log_contains("too many corrupt lebs"));
    EXPECT_EQ(-EINVAL, zmt_relink_leb_headers(&log, 0));
    EXPECT_TRUE(vmk::log_contains("zmc5: Unable to relink log -- too many corrupt lebs"));
    // LEBs of another format refuse the relink unless quiet.
    headers({U, U, E, E, U, E, E, E}, {64, 128, 0, 0, 192, 0, 0, 0}, {3, 2, 0, 0, 3, 0, 0, 0});
    EXPECT_EQ(-EINVAL, zmt_relink_leb_headers(&log, 0));
    EXPECT_EQ(0xFFFF, log.oldest_leb);
}

TEST_F(Relink, UnlinkKeepsTheChainWhole) {
    headers({U, E, U, E, U, E, U, E}, {64, 0, 128, 0, 192, 0, 256, 0});
    ASSERT_EQ(0, zmt_relink_leb_headers(&log, 0));
    ASSERT_EQ((std::vector<u16>{0, 2, 4, 6}), chain());
    // The successor of LEB 0 goes: LEB 0 must point past it.
    EXPECT_EQ(0, zmt_log_unlink_leb(&log, 2));
    EXPECT_EQ((std::vector<u16>{0, 4, 6}), chain());
    EXPECT_EQ(0xFFFF, log.lebs[2].next);
    EXPECT_EQ(0xFFFF, log.lebs[2].prev);
    EXPECT_EQ(3u, log.used_count);
    EXPECT_EQ(300u, log.used_packets);
    EXPECT_EQ(0, zmt_log_unlink_leb(&log, 0));  // the oldest
    EXPECT_EQ((std::vector<u16>{4, 6}), chain());
    EXPECT_EQ(0, zmt_log_unlink_leb(&log, 6));  // the append LEB
    EXPECT_EQ((std::vector<u16>{4}), chain());
    EXPECT_EQ(0, zmt_log_unlink_leb(&log, 4));  // the only one
    EXPECT_EQ(0xFFFF, log.oldest_leb);
    EXPECT_EQ(0xFFFF, log.append_leb);
    EXPECT_EQ(0u, log.used_count);
    vmk::log_clear();
    log.leb_count = 6;
    EXPECT_EQ(-EINVAL, zmt_log_unlink_leb(&log, 7));
    EXPECT_TRUE(vmk::log_contains("zmc5: invalid LEB 7 (valid range 0-5)."));
    EXPECT_EQ(0, zmt_log_leb_in_range(0, &log));
    EXPECT_EQ(1, zmt_log_leb_in_range(5, &log));
    EXPECT_EQ(0, zmt_log_leb_in_range(6, &log));
    EXPECT_EQ(0, zmt_log_leb_in_range(0xFFFF, &log));
}

}  // namespace
