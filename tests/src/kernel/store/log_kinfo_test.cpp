// The log's info directory read back through the info-key request.
#include <gtest/gtest.h>

#include "../kinfo_read.h"

#include "kzmt_info.h"
#include "kzmt_mem.h"
#include "zmt_kinfo_roots.h"
#include "zmt_log.h"
#include "zmt_log_kinfo.h"

#include <cstring>
#include <memory>

namespace {

using zmt_test::kinfo_text;

TEST(LogKinfo, LebCountsUnderTheLogsName) {
    ASSERT_EQ(0, izmt_init_memory());
    ASSERT_EQ(0, zmt_kinfo_root_create());
    kzmt_info_node *dev = nullptr;
    ASSERT_EQ(0, kzmt_info_create_dir(kzmt_info_root(), "zmtvxm0", &dev));
    auto log = std::make_unique<zmt_log>();
    std::strcpy(log->name, "zmtlog0");
    log->used_count = 17;
    log->free_count = 5;
    zmt_log_kinfo ki{};
    ASSERT_EQ(0, zmt_log_kinfo_create(&ki, log.get(), dev));
    for (const char *n : {"used_lebs", "free_lebs", "total_lebs"}) {
        zmt_test::kinfo_reply q = zmt_test::kinfo_request(std::string("zamtrel.zmtvxm0.zmtlog0.") + n, 0, 0, 0);
        ASSERT_EQ(0, q.rc) << n;
        EXPECT_EQ(KZMT_INFO_TYPE_TEXT, q.rec.type) << n;
        EXPECT_EQ(0x124u, q.rec.mode) << n;
    }
    EXPECT_EQ("17\n", kinfo_text("zamtrel.zmtvxm0.zmtlog0.used_lebs"));
    EXPECT_EQ("5\n", kinfo_text("zamtrel.zmtvxm0.zmtlog0.free_lebs"));
    EXPECT_EQ("22\n", kinfo_text("zamtrel.zmtvxm0.zmtlog0.total_lebs"));
    log->free_count = 0;   // read live
    EXPECT_EQ("0\n", kinfo_text("zamtrel.zmtvxm0.zmtlog0.free_lebs"));
    EXPECT_EQ("17\n", kinfo_text("zamtrel.zmtvxm0.zmtlog0.total_lebs"));

    // A second log of the same name cannot be created: its code, nothing made.
    zmt_log_kinfo again{};
    EXPECT_NE(0, zmt_log_kinfo_create(&again, log.get(), dev));
    EXPECT_EQ(nullptr, again.dir);
    EXPECT_EQ(0, zmt_log_kinfo_remove(&ki));
    EXPECT_EQ(nullptr, ki.dir);
    EXPECT_NE(0, zmt_test::kinfo_request("zamtrel.zmtvxm0.zmtlog0", 0, 0, 0).rc);
    zmt_kinfo_root_remove();
    izmt_cleanup_memory();
}

}  // namespace
