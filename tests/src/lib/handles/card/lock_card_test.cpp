// The ioctl-lock kind through the real driver, from this process and from a
// second one (a separate program): acquire, the owner, release and clear.
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "qel/qel.h"
#include "src/kernel/board/bringup_fixture.h"
#include "support/tool_process.h"

namespace {

class LockOnCards : public zmt_test::bringup_fixture {
protected:
    void SetUp() override
    {
        bringup_fixture::SetUp();
        ::setenv("ZMT_SYSROOT", root().c_str(), 1);
    }
    void TearDown() override
    {
        qel_fini();
        ::unsetenv("ZMT_SYSROOT");
        bringup_fixture::TearDown();
    }
    // The second process's outcome line.
    static std::string other(const char* op)
    {
        zmt_test::tool_result r = zmt_test::run_tool({ZMT_LOCK_CLIENT, "/dev/zmc0", op}, std::chrono::seconds(120));
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }
    static unsigned field(const std::string& line, const char* name)
    {
        size_t at = line.find(std::string(name) + "=");
        return at == std::string::npos ? ~0u : static_cast<unsigned>(std::stoul(line.substr(at + std::strlen(name) + 1)));
    }
};

TEST_F(LockOnCards, AcquireShowsTheOwnerReleaseAndClearAcrossTwoProcesses)
{
    plug(small());
    ASSERT_TRUE(load({"brevon_load_midprom=0"})) << host_log();
    error_record err{};
    qel_handle h = nullptr;
    // The owner is a restricted attribute: without the key it is not served.
    ASSERT_EQ(qel_init(0, &err), 0u) << err.message;
    ASSERT_EQ(qel_vxm_ioctl_lock_create_by_name("/dev/zmc0", &h, &err), 0u);
    EXPECT_EQ(qel_vxm_ioctl_lock_owner_pid(h, &err), 0u);
    EXPECT_EQ(err.code, static_cast<uint32_t>(QEL_ERR_NOT_AVAILABLE));
    EXPECT_FALSE(qel_vxm_ioctl_lock_has_owner_pid(h, &err));
    qel_destroy(&h, nullptr);
    qel_fini();
    ASSERT_EQ(qel_init(ZMT_QEL_INTERNAL_ACCESS_VALUE, &err), 0u) << err.message;
    ASSERT_EQ(qel_vxm_ioctl_lock_create_by_name("/dev/zmc0", &h, &err), 0u);
    EXPECT_EQ(qel_vxm_ioctl_lock_owner_pid(h, &err), 0u);

    // This process takes the lock; the other sees it held by this process
    // and cannot take it.
    bool flag = false;
    ASSERT_EQ(qel_vxm_ioctl_lock_acquire(h, &flag, &err), 0u) << err.message;
    EXPECT_TRUE(flag);
    EXPECT_EQ(qel_vxm_ioctl_lock_owner_pid(h, &err), static_cast<uint32_t>(::getpid()));
    std::string q = other("query");
    EXPECT_EQ(field(q, "result"), 0u) << q;
    EXPECT_EQ(field(q, "flag"), 1u) << q;
    EXPECT_EQ(field(q, "owner"), static_cast<unsigned>(::getpid())) << q;
    std::string a = other("acquire");
    EXPECT_EQ(field(a, "result"), 0u) << a;
    EXPECT_EQ(field(a, "flag"), 0u) << a;

    ASSERT_EQ(qel_vxm_ioctl_lock_release(h, &err), 0u) << err.message;
    EXPECT_EQ(qel_vxm_ioctl_lock_release(h, &err), static_cast<qel_result>(QEL_ERR_ALREADY_IN_STATE));
    ASSERT_EQ(qel_vxm_ioctl_lock_query(h, &flag, &err), 0u);
    EXPECT_FALSE(flag);

    // The other process takes it and leaves; it stays held under its id
    // until cleared.
    a = other("acquire");
    EXPECT_EQ(field(a, "flag"), 1u) << a;
    const unsigned holder = field(a, "pid");
    ASSERT_EQ(qel_vxm_ioctl_lock_query(h, &flag, &err), 0u);
    EXPECT_TRUE(flag);
    EXPECT_EQ(qel_vxm_ioctl_lock_owner_pid(h, &err), holder);
    ASSERT_EQ(qel_vxm_ioctl_lock_acquire(h, &flag, &err), 0u);
    EXPECT_FALSE(flag);
    ASSERT_EQ(qel_vxm_ioctl_lock_clear_lock(h, &err), 0u) << err.message;
    ASSERT_EQ(qel_vxm_ioctl_lock_query(h, &flag, &err), 0u);
    EXPECT_FALSE(flag);
    qel_destroy(&h, nullptr);

    // A path without a device: every call answers code 2.
    ASSERT_EQ(qel_vxm_ioctl_lock_create_by_name("/dev/zmc9", &h, &err), 0u);
    EXPECT_EQ(qel_vxm_ioctl_lock_acquire(h, &flag, &err), static_cast<qel_result>(QEL_ERR_DEVICE_NOT_FOUND));
    EXPECT_FALSE(flag);
    qel_destroy(&h, nullptr);
    EXPECT_EQ(qel_vxm_ioctl_lock_release(nullptr, &err), static_cast<qel_result>(QEL_ERR_INVALID_HANDLE));
}

}  // namespace
