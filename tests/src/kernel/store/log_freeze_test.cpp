// Frozen LEBs: reads park only while their LEB is frozen, thaw resumes them
// in order with status 0, a failure resumes every LEB's reads with its
// status, and a thread parking reads while another freezes and thaws never
// loses one.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <vmk/log.h>

#include "kzmt_mem.h"
#include "store/log/zmt_log.h"
#include "store/log/zmt_log_freeze.h"
#include "store/log/zmt_log_leb.h"
#include "store/log/zmt_log_pool.h"
#include "store/zmt_store_upper_ops.h"

namespace {

struct Read {
    zmt_log_leb_link link;  // first: the resume finds the read from its link
    int status = 1;         // 1: not resumed
    std::atomic<int> resumed{0};
};

std::mutex g_order_lock;
std::vector<Read *> g_order;

}  // namespace

void zmt_read_resume(zmt_log_leb_link *link, int status) {
    Read *r = reinterpret_cast<Read *>(link);
    r->status = status;
    r->resumed++;
    std::lock_guard<std::mutex> g(g_order_lock);
    g_order.push_back(r);
}

// The stand-in above, registered as the read path over the store.
const zmt_store_upper_ops k_upper_ops = {.read_resume = zmt_read_resume};
const bool k_upper_registered = (zmt_store_set_upper_ops(&k_upper_ops), true);

namespace {

struct Freeze : ::testing::Test {
    zmt_log log{};
    void SetUp() override {
        ASSERT_EQ(0, izmt_init_memory());
        vmk::log_clear();
        g_order.clear();
        log.dev_name = "zmc4";
        ASSERT_EQ(0, zmt_log_lebs_create(&log, 8));
        log.first_leb = 0;
        log.leb_count = 6;  // LEBs 6 and 7 lie outside the log
    }
    void TearDown() override {
        zmt_log_lebs_destroy(&log);
        izmt_cleanup_memory();
    }
    bool log_has(const std::string &s) {
        for (const std::string &l : vmk::log_lines())
            if (l.find(s) != std::string::npos)
                return true;
        return false;
    }
};

TEST_F(Freeze, ReadsParkWhileFrozenAndThawResumesThemInOrder) {
    Read a, b, c, d;
    EXPECT_EQ(0, zmt_log_leb_park(&log.lebs[0], &a.link));  // LEB 0 is a slot of the range
    zmt_log_leb_freeze(&log, 0);
    EXPECT_EQ(1, log.lebs[0].frozen);
    EXPECT_EQ(1, zmt_log_leb_park(&log.lebs[0], &b.link));
    EXPECT_EQ(1, zmt_log_leb_park(&log.lebs[0], &c.link));
    EXPECT_EQ(1, zmt_log_leb_park(&log.lebs[0], &d.link));
    EXPECT_TRUE(g_order.empty());
    zmt_log_leb_thaw(&log, 0);
    EXPECT_EQ(0, log.lebs[0].frozen);
    EXPECT_EQ((std::vector<Read *>{&b, &c, &d}), g_order);
    for (Read *r : {&b, &c, &d}) {
        EXPECT_EQ(0, r->status);
        EXPECT_EQ(1, r->resumed);
    }
    EXPECT_EQ(0, a.resumed);
    EXPECT_EQ(&log.lebs[0].parked, log.lebs[0].parked.next);
    // Nothing parked: a second thaw resumes nothing.
    zmt_log_leb_thaw(&log, 0);
    EXPECT_EQ(3u, g_order.size());
}

TEST_F(Freeze, LebOutsideTheRangeIsRefused) {
    zmt_log_leb_freeze(&log, 6);
    EXPECT_EQ(0, log.lebs[6].frozen);
    EXPECT_TRUE(log_has("zmc4: invalid LEB 6 (valid range 0-5)."));
    vmk::log_clear();
    zmt_log_leb_thaw(&log, 0xFFFF);
    EXPECT_TRUE(log_has("invalid LEB 65535 (valid range 0-5)."));
}

TEST_F(Freeze, FailureResumesEveryLebsReadsWithItsStatus) {
    std::vector<Read> reads(6);
    for (u16 l : {1, 4, 5})
        zmt_log_leb_freeze(&log, l);
    for (u32 i = 0; i < reads.size(); i++)
        EXPECT_EQ(1, zmt_log_leb_park(&log.lebs[(i % 3 == 0) ? 1 : (i % 3 == 1) ? 4 : 5], &reads[i].link));
    zmt_log_release_all_parked(&log, -EIO);
    for (const Read &r : reads) {
        EXPECT_EQ(-EIO, r.status);
        EXPECT_EQ(1, r.resumed);
    }
    // The LEBs stay frozen: new reads still park.
    Read late;
    EXPECT_EQ(1, zmt_log_leb_park(&log.lebs[4], &late.link));
    zmt_log_leb_thaw(&log, 4);
    EXPECT_EQ(0, late.status);
}

// One thread parks reads on LEB 2 as fast as it can; another freezes and
// thaws it. Every read either went on at once or was resumed, exactly once.
TEST_F(Freeze, ParkingRacesFreezeAndThaw) {
    constexpr int kReads = 20000;
    std::vector<Read> reads(kReads);
    std::atomic<bool> done{false};
    std::atomic<int> went_on{0};
    std::thread toggler([&] {
        while (!done.load()) {
            zmt_log_leb_freeze(&log, 2);
            zmt_log_leb_thaw(&log, 2);
        }
    });
    for (Read &r : reads)
        if (!zmt_log_leb_park(&log.lebs[2], &r.link))
            went_on++;
    done = true;
    toggler.join();
    zmt_log_leb_thaw(&log, 2);
    int resumed = 0;
    for (const Read &r : reads) {
        ASSERT_LE(r.resumed.load(), 1);
        resumed += r.resumed.load();
    }
    EXPECT_EQ(kReads, went_on.load() + resumed);
}

}  // namespace
