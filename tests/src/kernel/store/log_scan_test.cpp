// The attach's recovery of a log on the card model: a formatted card, data
// appended through the real log, then a clean detach (the checkpoint loads)
// or a power cut, a forced rescan or an unusable checkpoint (the log is
// rebuilt), each ending with the forward map equal to where every
// acknowledged sector was written.
#include "attach_card.h"

#include <string>

namespace {

using zmt_test::AttachCard;

std::string line(const char *level, const std::string &text) { return std::string(level) + "zmc7: " + text; }
const char *const kInf = "<6>zmtinf ";
const char *const kErr = "<3>zmterr ";

// Module parameters are globals; each test leaves them as it found them.
struct Limits {
    int rmap, rsort;
    Limits(int rm, int rs) : rmap(rmap_memory_limit_MiB), rsort(rsort_memory_limit_MiB) {
        rmap_memory_limit_MiB = rm;
        rsort_memory_limit_MiB = rs;
    }
    ~Limits() {
        rmap_memory_limit_MiB = rmap;
        rsort_memory_limit_MiB = rsort;
    }
};

class LogScan : public AttachCard {
protected:
    // A fresh format attached, data written and flushed.
    void written(u32 seed, u32 extents) {
        ASSERT_EQ(0, attach()) << zmt_test::host_log();
        write_seeded(seed, extents);
        flush();
    }
    void expect_rebuilt_equal() {
        EXPECT_EQ(0u, dev.flags & ZMT_DEVICE_FLAG_FROM_CHECKPOINT);
        EXPECT_TRUE(ref == mapped()) << ref.size() << " sectors written, " << mapped().size() << " mapped";
        expect_reads_back(5);
    }
};

TEST_F(LogScan, FreshFormatAttachesWithoutBannerAndRefusesNothing) {
    ASSERT_EQ(0, attach(ZMT_ATTACH_CLEAN_ONLY)) << zmt_test::host_log();
    EXPECT_LT(log_at("zmc7: *** unclean"), 0);
    EXPECT_GE(log_at(line(kInf, "Successfully reattached after fresh format.  (AP: ")), 0) << zmt_test::host_log();
    EXPECT_TRUE(mapped().empty());
    EXPECT_EQ((u32)ZMT_SCAN_COLLECTOR_NONE, log.scan_collector) << "a fresh format collects nothing";
}

// A power cut after flushed writes: the rebuild through each collector the
// memory limits choose gives the map of every acknowledged sector.
TEST_F(LogScan, PowerCutRebuildsTheMapThroughTheCollectorTheLimitsChoose) {
    struct Case {
        const char *what;
        int rmap, rsort;
        u32 collector;
    } cases[] = {
        {"reverse map", 3100, 0, ZMT_SCAN_COLLECTOR_RMAP},
        {"reverse sort", 0, 100, ZMT_SCAN_COLLECTOR_RSORT},
        {"forward map directly", 0, 0, ZMT_SCAN_COLLECTOR_NONE},
    };
    written(1, 400);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Limits lim(c.rmap, c.rsort);
        power_cycle();
        vmk::log_clear();
        ASSERT_EQ(0, attach()) << zmt_test::host_log();
        EXPECT_EQ(c.collector, (u32)log.scan_collector);
        EXPECT_GE(log_at(line(kInf, "*** unclean shutdown detected, re-scanning log. ***")), 0);
        EXPECT_GE(log_at(line(kInf, "Successfully reattached after unclean shutdown.  (AP: ")), 0)
            << zmt_test::host_log();
        expect_rebuilt_equal();
        // More writes after the recovered append point survive the next cut.
        write_seeded(c.collector + 7, 60);
        flush();
    }
}

TEST_F(LogScan, CleanOnlyRefusesAnUncleanLogBeforeAnyBanner) {
    written(2, 50);
    power_cycle();
    vmk::log_clear();
    EXPECT_EQ(-EAGAIN, attach(ZMT_ATTACH_CLEAN_ONLY));
    EXPECT_LT(log_at("***"), 0) << zmt_test::host_log();
    EXPECT_EQ((u32)ZMT_CLIENT_ATTACHING, ch->client_state.state) << "refused before the scan began";
}

}  // namespace
