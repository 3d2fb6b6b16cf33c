// The shell stand-in: path placement, the control-device transport, the
// /dev/mem check and the virtual clock.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "shell/shell.h"
#include "support/client_process.h"
#include "support/ctl_server.h"

#ifdef ZMT_TEST_HAVE_VMK
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include <vmk/chardev.h>
#include <vmk/usercopy.h>
#endif

namespace {

TEST(ShellPath, PlacesAbsolutePathsUnderTheRoot)
{
    struct row {
        const char* root;  // nullptr: unset
        const char* path;
        const char* want;
    } rows[] = {
        {nullptr, "/dev/zmc0", "/dev/zmc0"},
        {"", "/dev/zmc0", "/dev/zmc0"},
        {"/", "/etc/modprobe.d/vexmar-qel.conf", "/etc/modprobe.d/vexmar-qel.conf"},
        {"/tmp/r", "/dev/zmc0", "/tmp/r/dev/zmc0"},
        {"/tmp/r//", "/dev/mem", "/tmp/r/dev/mem"},
        {"/tmp/r", "relative/file", "relative/file"},
    };
    for (const row& r : rows) {
        if (r.root == nullptr)
            ::unsetenv("ZMT_SYSROOT");
        else
            ::setenv("ZMT_SYSROOT", r.root, 1);
        EXPECT_EQ(shell_path(r.path), r.want) << (r.root ? r.root : "(unset)") << " " << r.path;
    }
    ::unsetenv("ZMT_SYSROOT");
}

TEST(ShellDevMem, AbsentUnderASimulatedRoot)
{
    zmt_test::sysroot root;
    EXPECT_FALSE(shell_devmem_access());
    std::ofstream(root.path() + "/dev/mem") << "x";
    EXPECT_TRUE(shell_devmem_access());
}

class ShellDevice : public ::testing::Test {
protected:
    zmt_test::sysroot root;
};

TEST_F(ShellDevice, MissingNodeIsEnoent)
{
    errno = 0;
    EXPECT_EQ(shell_dev_open("/dev/zmc0"), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(ShellDevice, SocketWithoutServerIsEnxio)
{
    // A socket file nobody listens on: a device node without its driver.
    {
        zmt_test::ctl_server gone(root.device(0), [](uint32_t, void*) { return 0; });
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string p = root.device(0);
    std::strncpy(addr.sun_path, p.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ::close(fd);
    errno = 0;
    EXPECT_EQ(shell_dev_open("/dev/zmc0"), -1);
    EXPECT_EQ(errno, ENXIO);
}

TEST_F(ShellDevice, RefusedOpenReportsTheHostsError)
{
    zmt_test::ctl_server dev(root.device(3), [](uint32_t, void*) { return 0; }, -EACCES);
    errno = 0;
    EXPECT_EQ(shell_dev_open("/dev/zmc3"), -1);
    EXPECT_EQ(errno, EACCES);
}

TEST_F(ShellDevice, IoctlReachesTheCallersMemoryAndReturnsErrors)
{
    zmt_test::ctl_server dev(root.device(1), [](uint32_t cmd, void* arg) -> int32_t {
        if (cmd == 0x80046800u) {
            *static_cast<uint32_t*>(arg) = 4;
            return 0;
        }
        if (cmd == 0x1234u)
            return 7;  // a non-negative answer passes through
        return -ENOTTY;
    });
    int fd = shell_dev_open("/dev/zmc1");
    ASSERT_GE(fd, 0);
    uint32_t count = 0;
    EXPECT_EQ(shell_dev_ioctl(fd, 0x80046800u, &count), 0);
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(shell_dev_ioctl(fd, 0x1234u, nullptr), 7);
    errno = 0;
    EXPECT_EQ(shell_dev_ioctl(fd, 0xc0086811u, &count), -1);
    EXPECT_EQ(errno, ENOTTY);
    short revents = 0;
    EXPECT_EQ(shell_dev_poll(fd, POLLIN, 0, &revents), 1);
    EXPECT_EQ(revents, POLLIN);
    EXPECT_EQ(shell_dev_close(fd), 0);
    EXPECT_EQ(dev.commands(), (std::vector<uint32_t>{0x80046800u, 0x1234u, 0xc0086811u, POLLIN}));
}

TEST_F(ShellDevice, AnswersOutsideTheErrorRangeAreMalformedNotNegated)
{
    zmt_test::ctl_server dev(root.device(1), [](uint32_t cmd, void*) -> int32_t {
        return cmd == 1 ? INT32_MIN : (cmd == 2 ? -4096 : -4095);
    });
    int fd = shell_dev_open("/dev/zmc1");
    ASSERT_GE(fd, 0);
    for (uint32_t cmd : {1u, 2u}) {
        errno = 0;
        EXPECT_EQ(shell_dev_ioctl(fd, cmd, nullptr), -1);
        EXPECT_EQ(errno, EPROTO) << cmd;
    }
    errno = 0;
    EXPECT_EQ(shell_dev_ioctl(fd, 3, nullptr), -1);
    EXPECT_EQ(errno, 4095);  // the largest error number passes as it is
    EXPECT_EQ(shell_dev_close(fd), 0);

    zmt_test::ctl_server refusing(root.device(2), [](uint32_t, void*) { return 0; }, INT32_MIN);
    errno = 0;
    EXPECT_EQ(shell_dev_open("/dev/zmc2"), -1);
    EXPECT_EQ(errno, EPROTO);
}

TEST_F(ShellDevice, ASilentHostFailsTheRequestInBoundedTime)
{
    zmt_test::ctl_server dev(root.device(1), [](uint32_t, void*) { return 0; });
    int fd = shell_dev_open("/dev/zmc1");
    ASSERT_GE(fd, 0);
    dev.set_behaviour(zmt_test::ctl_server::behaviour::silent);
    shell_dev_set_reply_limit_ms(100);
    errno = 0;
    uint32_t v = 0;
    EXPECT_EQ(shell_dev_ioctl(fd, 0x80046800u, &v), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    short revents = 0;
    errno = 0;
    EXPECT_EQ(shell_dev_poll(fd, POLLIN, -1, &revents), -1);  // the connection is over
    EXPECT_EQ(errno, EIO);
    shell_dev_set_reply_limit_ms(0);
    EXPECT_EQ(shell_dev_close(fd), 0);
}

TEST_F(ShellDevice, AReplyToAnotherRequestIsAnErrorNotAnAnswer)
{
    int calls = 0;
    zmt_test::ctl_server dev(root.device(1), [&calls](uint32_t, void*) { return ++calls; });
    int fd = shell_dev_open("/dev/zmc1");
    ASSERT_GE(fd, 0);
    dev.set_behaviour(zmt_test::ctl_server::behaviour::reply_twice);
    EXPECT_EQ(shell_dev_ioctl(fd, 7, nullptr), 1);
    // The second answer to the first request is waiting; it is not taken for
    // the answer to this one.
    errno = 0;
    EXPECT_EQ(shell_dev_ioctl(fd, 7, nullptr), -1);
    EXPECT_EQ(errno, EPROTO);
    errno = 0;
    EXPECT_EQ(shell_dev_ioctl(fd, 7, nullptr), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(shell_dev_close(fd), 0);
}

TEST_F(ShellDevice, PlainFileFallsBackToTheSystemCalls)
{
    std::ofstream(root.path() + "/dev/zmc2") << "not a device";
    int fd = shell_dev_open("/dev/zmc2");
    ASSERT_GE(fd, 0);
    uint32_t v = 0;
    errno = 0;
    EXPECT_EQ(shell_dev_ioctl(fd, 0x80046800u, &v), -1);
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_EQ(shell_dev_close(fd), 0);
}

#ifdef ZMT_TEST_HAVE_VMK
// The host's misc-device server: the record is copied from and to this
// process by the host's user-copy routines.
long host_ioctl(struct file*, unsigned int cmd, unsigned long arg)
{
    uint32_t v = 0;
    if (copy_from_user(&v, reinterpret_cast<void*>(arg), sizeof(v)) != 0)
        return -EFAULT;
    if (cmd != 0xc0046899u)
        return -ENOTTY;
    v = v * 2 + 1;
    return copy_to_user(reinterpret_cast<void*>(arg), &v, sizeof(v)) != 0 ? -EFAULT : 0;
}

long slow_ioctl(struct file*, unsigned int cmd, unsigned long)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(cmd));
    return 5;
}

// A misc device of the host, registered under the test's root, opened
// through the shell; deregistered at the end.
class HostDevice : public ShellDevice {
protected:
    void serve(const char* name, long (*ioctl)(struct file*, unsigned int, unsigned long))
    {
        fops_ = {nullptr, nullptr, ioctl, nullptr, nullptr};
        misc_ = {MISC_DYNAMIC_MINOR, name, &fops_, nullptr, 0};
        vmk::set_system_root(root.path());
        ASSERT_EQ(misc_register(&misc_), 0);
        fd = shell_dev_open(("/dev/" + std::string(name)).c_str());
        ASSERT_GE(fd, 0);
    }
    void TearDown() override
    {
        shell_dev_set_reply_limit_ms(0);
        if (fd >= 0) {
            EXPECT_EQ(shell_dev_close(fd), 0);
        }
        EXPECT_EQ(misc_deregister(&misc_), 0);
        vmk::set_system_root("/");
    }
    int fd = -1;

private:
    file_operations fops_{};
    miscdevice misc_{};
};

TEST_F(HostDevice, ABusyHostKeepsALongRequestAliveBeyondTheReplyLimit)
{
    serve("zmc6", slow_ioctl);
    shell_dev_set_reply_limit_ms(ZMC_WIRE_BUSY_INTERVAL_MS * 3 / 2);
    EXPECT_EQ(shell_dev_ioctl(fd, ZMC_WIRE_BUSY_INTERVAL_MS * 3, nullptr), 5);
}

TEST_F(HostDevice, ServesOnlyTheProcessThatOpened)
{
    serve("zmc7", host_ioctl);
    const int opened = fd;
    EXPECT_EQ(zmt_test::run_client([opened] {
                  uint32_t v = 20;
                  errno = 0;
                  int r = shell_dev_ioctl(opened, 0xc0046899u, &v);
                  return r == -1 && errno == EPERM && v == 20 ? 0 : 1;
              }),
              0);
    uint32_t v = 20;
    EXPECT_EQ(shell_dev_ioctl(fd, 0xc0046899u, &v), 0);
    EXPECT_EQ(v, 41u);
}

TEST_F(HostDevice, ServesTheTransport)
{
    serve("zmc5", host_ioctl);
    uint32_t v = 20;
    EXPECT_EQ(shell_dev_ioctl(fd, 0xc0046899u, &v), 0);
    EXPECT_EQ(v, 41u);
    errno = 0;
    EXPECT_EQ(shell_dev_ioctl(fd, 0xc0046899u, reinterpret_cast<void*>(uintptr_t{8})), -1);
    EXPECT_EQ(errno, EFAULT);
}
#endif

TEST(ShellClock, VirtualClockRunsLongWaitsAtOnce)
{
    shell_clock_set_virtual(true);
    const time_t t0 = shell_time();
    const uint64_t m0 = shell_monotonic_us();
    const clock_t c0 = shell_clock();
    shell_sleep(300);
    shell_usleep(500000);
    EXPECT_EQ(shell_time() - t0, 300);
    EXPECT_EQ(shell_monotonic_us() - m0, 300500000u);
    EXPECT_EQ(static_cast<uint64_t>(shell_clock() - c0), 300500000ull * CLOCKS_PER_SEC / 1000000u);
    shell_clock_advance_us(10000000);
    EXPECT_EQ(shell_time() - t0, 310);
    shell_clock_set_virtual(false);
    EXPECT_FALSE(shell_clock_is_virtual());
}

}  // namespace
