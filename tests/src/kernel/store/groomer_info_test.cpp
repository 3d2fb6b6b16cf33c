// The groomer's and the defragmenter's info nodes read and written through
// the info-key request: the texts, the computed water marks, and each
// tunable's write with its message and what it stores.
#include <gtest/gtest.h>

#include "src/kernel/kinfo_read.h"

#include "kzmt_info.h"
#include "kzmt_lock.h"
#include "kzmt_mem.h"
#include "zmt_kinfo_roots.h"
#include "store/log/zmt_groomer_info.h"
#include "store/log/zmt_log.h"

#include <vmk/log.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

namespace {

using zmt_test::kinfo_request;
using zmt_test::kinfo_text;
using zmt_test::kinfo_value;

const char *state_name(u32 s) { return s == 2 ? "GROOMING" : "IDLE"; }
// The cast holds only because the info node hands the log itself to this callback as its context,
// not the groomer record.
int internals(void *context, u32, kzmt_info_data *dh) {
    kzmt_info_printf(dh, "EB: %d\n", (int)static_cast<zmt_log *>(context)->groom_leb);
    return 0;
}
const zmt_groomer_info_ops ops = {state_name, internals, nullptr, nullptr};

// Builds a log named "data" with a groomer record attached, under an info directory of the same
// name, which gives the node paths their prefix. Each test creates the groomer's nodes itself,
// after filling in the fields it needs, while TearDown removes them.
class GroomerInfo : public ::testing::Test {
protected:
    std::unique_ptr<zmt_log> log = std::make_unique<zmt_log>();
    zmt_groomer_info gi{};
    kzmt_info_node *dir = nullptr;
    const std::string g = "zamtrel.data.groomer.";

    void SetUp() override {
        ASSERT_EQ(0, izmt_init_memory());
        ASSERT_EQ(0, zmt_kinfo_root_create());
        ASSERT_EQ(0, kzmt_info_create_dir(kzmt_info_root(), "data", &dir));
        std::strcpy(log->name, "data");
        log->dev_name = "zmtvxm0";
        log->packets_per_leb = 1000;
        zamtrel_init_spin(&log->pool_lock, "zmt_leb");
        gi.ops = &ops;
        // These starting deltas are also what the tunables must still hold after a refused write.
        gi.low_water_delta = 4000;
        gi.high_water_delta = 6000;
        log->groomer = &gi;
        vmk::log_clear();
    }
    void TearDown() override {
        // The nodes go first, while the log, its lock and the info root they hang from still
        // exist.
        zmt_groomer_kinfo_remove(log.get());
        zamtrel_destroy_spin(&log->pool_lock);
        zmt_kinfo_root_remove();
        izmt_cleanup_memory();
    }
    // Writes a node in two requests. The first, with size 0 and mode 0, fetches the node's record,
    // and the second passes that size and type back along with the value. A missing node returns
    // its error from the first request, and a read-only one fails in the second.
    int write(const std::string &node, u64 v) {
        zmt_test::kinfo_reply q = kinfo_request(g + node, 0, 0, 0);
        if (q.rc)
            return q.rc;
        return kinfo_request(g + node, (u32)q.rec.size, q.rec.type, KZMT_INFO_MODE_WRITE, v).rc;
    }
};

TEST_F(GroomerInfo, TextsAndTheWaterMarks) {
    log->erased_blocks = 12;
    log->erased_bytes = 3u << 20;
    log->groom_leb = 41;
    log->groom_data_copied = 777;
    gi.state = 2;
    log->mblk.count = 30;
    log->mblk.sectors_per_md_page = 8;
    // Ten samples fill the windows of 1 and 10 but not those of 100 and 1000, which report
    // insufficient data. The stored figures are hundredths: 1234 prints as 12.34 and 5 as 0.05.
    gi.effect_samples = 10;
    gi.effectiveness[0] = 1234;
    gi.effectiveness[1] = 5;
    ASSERT_EQ(0, zmt_groomer_kinfo_create(log.get(), dir));
    EXPECT_EQ("Blocks Erased: 12 Bytes: 3145728\nData copied: 777\n", kinfo_text(g + "stats"));
    EXPECT_EQ("GROOMING\n", kinfo_text(g + "state"));
    EXPECT_EQ("EB: 41\n", kinfo_text(g + "internals"));
    EXPECT_EQ("last 1 sample: 12.34\nlast 10 samples: 0.05\nlast 100 samples: insufficient data\n"
              "last 1000 samples: insufficient data\n",
              kinfo_text(g + "effectiveness"));
    EXPECT_EQ(41, kinfo_value(g + "active-eb"));
    // 240 packets from the metadata counts plus five LEBs of 1000 make a runway of 5240. The marks
    // stack on it: low water is 5240 + 4000 = 9240, and high water adds 6000 to that, giving
    // 15240.
    const u64 r = 30 * 8 + 5 * 1000;
    EXPECT_EQ((s64)r, kinfo_value(g + "runway"));
    EXPECT_EQ((s64)(r + 4000), kinfo_value(g + "low-water"));
    EXPECT_EQ((s64)(r + 4000 + 6000), kinfo_value(g + "high-water"));
    // The marks are read-only; the tunables are not.
    EXPECT_EQ(-EACCES, write("runway", 1));
    EXPECT_EQ(-EACCES, write("active-eb", 1));
    // 0x1A4 is octal 0644, readable by all and writable by the owner.
    EXPECT_EQ(0x1A4u, kinfo_request(g + "max-vbm-ranges", 0, 0, 0).rec.mode);

    // Without the groomer's names: "unknown".
    gi.ops = nullptr;
    // The nodes already exist when ops is cleared, so this also shows that the table is looked up
    // at read time.
    EXPECT_EQ("unknown\n", kinfo_text(g + "state"));
}

// The rows share one log and run in order, so a row's expected value can depend on the one before.
// A refused delta still returns 0, and only the message and the unchanged value reveal it. An
// interval of 10 draws a message too, yet is stored. The cache-format row writes 9 and expects the
// 0 left by the previous row.
TEST_F(GroomerInfo, TunableWritesStoreAndLog) {
    ASSERT_EQ(0, zmt_groomer_kinfo_create(log.get(), dir));
    const struct {
        const char *node;
        u64 value;
        u8 cache_format;
        s64 expect;          // what it holds after the write
        const char *line;    // the message, or null for none
    } cases[] = {
        {"low-water-delta", 999, 0, 4000,
         "<6>zmtinf zmtvxm0: low water delta 999 too small (minimum 1000) for log data"},
        {"low-water-delta", 1000, 0, 1000, "<6>zmtinf zmtvxm0: set low water delta to 1000 packets for log data"},
        {"high-water-delta", 5, 0, 6000,
         "<6>zmtinf zmtvxm0: high water delta 5 too small (minimum 1000) for log data"},
        {"high-water-delta", 2500, 0, 2500,
         "<6>zmtinf zmtvxm0: set high water delta to 2500 packets for log data"},
        {"groom-oldest-leb-interval", 10, 0, 10,
         "<6>zmtinf zmtvxm0: oldest groom value should be greater than 1/10 second (100)"},
        {"groom-oldest-leb-interval", 250, 0, 250,
         "<6>zmtinf zmtvxm0: set groom oldest leb interval to 250ms for log data"},
        {"groom-oldest-leb-count", 7, 0, 7, "<6>zmtinf zmtvxm0: set groom oldest leb count to 7 for log data"},
        {"groom-oldest-leb-count", 0, 0, 0, "<6>zmtinf zmtvxm0: disable oldest groomer for log data"},
        {"groom-oldest-leb-count", 9, 1, 0, nullptr},  // a cache-format log keeps its count
        {"groom-cache-threshold-1", 11, 0, 11, "<6>zmtinf zmtvxm0: set groom ditch threshold 1 to 11 for log data"},
        {"groom-cache-threshold-4", 44, 0, 44, "<6>zmtinf zmtvxm0: set groom ditch threshold 4 to 44 for log data"},
        {"consider-idle-rate", 3, 0, 3, nullptr},
        {"idle-groom-rate", 4, 0, 4, nullptr},
        {"groom-buffer-size", 64, 0, 64, nullptr},
        {"max-vbm-ranges", 20, 0, 20, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.node) + " <- " + std::to_string(c.value));
        log->cache_format = c.cache_format;
        // Cleared per row so that rows without a message can demand an empty log.
        vmk::log_clear();
        EXPECT_EQ(0, write(c.node, c.value));
        EXPECT_EQ(c.expect, kinfo_value(g + c.node));
        if (c.line)
            EXPECT_TRUE(vmk::log_contains(c.line)) << (vmk::log_lines().empty() ? "" : vmk::log_lines().back());
        else
            EXPECT_TRUE(vmk::log_lines().empty()) << vmk::log_lines().front();
    }
    // Node suffixes count from 1 and the array from 0, so threshold 4 lands in slot 3. Slot 1 was
    // never written and must still be 0.
    EXPECT_EQ(11u, gi.cache_threshold[0]);
    EXPECT_EQ(44u, gi.cache_threshold[3]);
    EXPECT_EQ(0u, gi.cache_threshold[1]);
}

// A stored delta makes the log's reserve decisions again (here: the wear
// warning of a log below its warning threshold); a refused one does not.
TEST_F(GroomerInfo, StoredDeltaRunsTheReserveCheck) {
    // Far above anything this nearly empty log holds, so the first reserve check that runs must
    // raise the warning. After the refused write of 10 the flag is still 0, which also shows that
    // creating the nodes doesn't run the check.
    log->warn_threshold = 1u << 30;
    ASSERT_EQ(0, zmt_groomer_kinfo_create(log.get(), dir));
    EXPECT_EQ(0, write("low-water-delta", 10));
    EXPECT_EQ(0u, log->wear_warning);
    EXPECT_EQ(0, write("high-water-delta", 1000));
    EXPECT_EQ(1u, log->wear_warning);
}

TEST(DefragInfo, CountersAndTheSecondDirectorysFailure) {
    ASSERT_EQ(0, izmt_init_memory());
    ASSERT_EQ(0, zmt_kinfo_root_create());
    kzmt_info_node *dir = nullptr;
    ASSERT_EQ(0, kzmt_info_create_dir(kzmt_info_root(), "data", &dir));
    zmt_defrag_info di{};
    // Distinct values, 10 to 16, make a swapped label or counter show in the text.
    for (u32 i = 0; i < ZMT_DEFRAG_COUNTERS; i++)
        di.counter[i] = 10 + i;
    ASSERT_EQ(0, zmt_defrag_kinfo_create(&di, dir));
    EXPECT_EQ("Candidates: 10\nMissed candidates: 11\nMissed fragments: 12\nDefragged fragments: 13\n"
              "Defragmented sectors: 14\nDefragger writes: 15\nDefragger write aborts: 16\n",
              kinfo_text("zamtrel.data.defrag-executor.oppor-defrag-stats"));
    EXPECT_EQ(KZMT_INFO_TYPE_DIR, kinfo_request("zamtrel.data.defrag-selector", 0, 0, 0).rec.type);
    EXPECT_EQ(0, zmt_defrag_kinfo_remove(&di));
    EXPECT_EQ(-ENOENT, kinfo_request("zamtrel.data.defrag-executor", 0, 0, 0).rc);

    // "defrag-selector" taken: the executor goes again, its code returned.
    kzmt_info_node *taken = nullptr;
    // Occupying the second directory's name lets the executor directory be created and then makes
    // the next step fail, which exercises the rollback.
    ASSERT_EQ(0, kzmt_info_create_dir(dir, "defrag-selector", &taken));
    EXPECT_EQ(-EEXIST, zmt_defrag_kinfo_create(&di, dir));
    // The pointer must be cleared along with the node, or the record would refer to a directory
    // that is gone.
    EXPECT_EQ(nullptr, di.executor);
    EXPECT_EQ(-ENOENT, kinfo_request("zamtrel.data.defrag-executor", 0, 0, 0).rc);
    zmt_kinfo_root_remove();
    izmt_cleanup_memory();
}

}  // namespace
