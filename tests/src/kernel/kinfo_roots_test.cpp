// The root of the info tree: the build string under "version", and the
// message and code of a root that cannot be created.
#include <gtest/gtest.h>

#include "src/kernel/kinfo_read.h"

#include "kzmt_info.h"
#include "kzmt_mem.h"
#include "zmt_kinfo_roots.h"

#include <vmk/log.h>

#include <cerrno>
#include <regex>
#include <string>

namespace {

TEST(KinfoRoots, VersionNamesTheReleaseAndATwelveDigitRevision) {
    ASSERT_EQ(0, izmt_init_memory());
    ASSERT_EQ(0, zmt_kinfo_root_create());
    zmt_test::kinfo_reply q = zmt_test::kinfo_request("zamtrel.version", 0, 0, 0);
    ASSERT_EQ(0, q.rc);
    EXPECT_EQ(KZMT_INFO_TYPE_TEXT, q.rec.type);
    EXPECT_EQ(0x124u, q.rec.mode);
    std::string v = zmt_test::kinfo_text("zamtrel.version");
    EXPECT_TRUE(std::regex_match(v, std::regex("3\\.2\\.8\\.1350 ostrel@[0-9a-f]{12}\n"))) << v;
    EXPECT_EQ(v.size(), q.rec.size);

    // A second root cannot be made: the message, the code, the first kept.
    vmk::log_clear();
    EXPECT_EQ(-EEXIST, zmt_kinfo_root_create());
    EXPECT_TRUE(vmk::log_contains("<3>zmterr failed to create kinfo root (zamtrel).")) ;
    EXPECT_EQ(v, zmt_test::kinfo_text("zamtrel.version"));
    EXPECT_EQ(0, zmt_kinfo_root_remove());
    EXPECT_EQ(-ENOENT, zmt_test::kinfo_request("zamtrel.version", 0, 0, 0).rc);
    izmt_cleanup_memory();
}

}  // namespace
