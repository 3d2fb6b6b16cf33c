// The scanner's info nodes read back through the info-key request: their
// modes, the exact lines of "stats" and "data", and "active-eb".
#include <gtest/gtest.h>

#include "src/kernel/kinfo_read.h"

#include "kzmt_info.h"
#include "kzmt_mem.h"
#include "zmt_kinfo_roots.h"
#include "store/scan/zmt_scanner_info.h"

#include <memory>
#include <string>

namespace {

using zmt_test::kinfo_text;
using zmt_test::kinfo_value;

class ScannerInfo : public ::testing::Test {
protected:
    kzmt_info_node *dev = nullptr;
    std::unique_ptr<zmt_scanner_stats> stats = std::make_unique<zmt_scanner_stats>();
    u16 status = 0;
    zmt_scanner_info si{};

    void SetUp() override {
        ASSERT_EQ(0, izmt_init_memory());
        ASSERT_EQ(0, zmt_kinfo_root_create());
        ASSERT_EQ(0, kzmt_info_create_dir(kzmt_info_root(), "dev0", &dev));
        si.status = &status;
        si.stats = stats.get();
    }
    void TearDown() override {
        zmt_scanner_info_remove(&si);
        zmt_kinfo_root_remove();
        izmt_cleanup_memory();
    }
};

TEST_F(ScannerInfo, NodesRenderTheirLinesInOrder) {
    si.chips = 3;
    ASSERT_EQ(0, zmt_scanner_info_create(&si, dev));
    const struct {
        const char *name;
        u32 type;
    } nodes[] = {{"stats", KZMT_INFO_TYPE_TEXT}, {"data", KZMT_INFO_TYPE_TEXT}, {"active-eb", KZMT_INFO_TYPE_INT32}};
    for (const auto &n : nodes) {
        zmt_test::kinfo_reply q = zmt_test::kinfo_request(std::string("zamtrel.dev0.scanner.") + n.name, 0, 0, 0);
        ASSERT_EQ(0, q.rc) << n.name;
        EXPECT_EQ(n.type, q.rec.type) << n.name;
        EXPECT_EQ(0x124u, q.rec.mode) << n.name;
    }
    stats->total_b = 8000;
    stats->total_t1 = 11;
    stats->total_t2 = 22;
    for (u32 i = 0; i < 4; i++) {
        stats->chip_a[i] = 100 + i;
        stats->chip_d[i] = 200 + i;
    }
    for (u32 i = 0; i < 9; i++)
        stats->c[i] = 10 + i;
    // B, then T2, then T1; one line per chip position of the channel only.
    EXPECT_EQ("8000 22 11\n100 200\n101 201\n102 202\n", kinfo_text("zamtrel.dev0.scanner.stats"));
    // c0, c1, c2, B / 8, c3, c4, c6, c7, c8, c5.
    EXPECT_EQ("3 10 11 12 1000 13 14 16 17 18 15\n", kinfo_text("zamtrel.dev0.scanner.data"));
    status = 0xFFFE;
    EXPECT_EQ(0xFFFE, kinfo_value("zamtrel.dev0.scanner.active-eb"));   // zero-extended
    status = 7;
    EXPECT_EQ(7, kinfo_value("zamtrel.dev0.scanner.active-eb"));

    // No chip positions: the first line alone. Removal takes the directory.
    si.chips = 0;
    EXPECT_EQ("8000 22 11\n", kinfo_text("zamtrel.dev0.scanner.stats"));
    EXPECT_EQ(0, zmt_scanner_info_remove(&si));
    EXPECT_EQ(nullptr, si.dir);
    EXPECT_NE(0, zmt_test::kinfo_request("zamtrel.dev0.scanner", 0, 0, 0).rc);
    EXPECT_EQ(0, zmt_scanner_info_remove(&si));
}

TEST_F(ScannerInfo, ADirectoryThatCannotBeCreatedCreatesNothing) {
    kzmt_info_node *taken = nullptr;
    ASSERT_EQ(0, kzmt_info_create_dir(dev, "scanner", &taken));
    EXPECT_NE(0, zmt_scanner_info_create(&si, dev));
    EXPECT_EQ(nullptr, si.dir);
    EXPECT_NE(0, zmt_test::kinfo_request("zamtrel.dev0.scanner.stats", 0, 0, 0).rc);
}

}  // namespace
