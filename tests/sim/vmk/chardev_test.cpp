// The misc character device served as a Unix socket: open, ioctl with user
// copies from the caller's memory, poll, release, and deregistration.
#include <gtest/gtest.h>

#include <poll.h>

#include <vmk/chardev.h>
#include <vmk/usercopy.h>
#include <zmc_wire.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr unsigned kCmdAddOne = 1;  // reads 4 u32 at arg, writes each + 1 back, answers their sum

struct Seen {
    std::atomic<int> opens{0};
    std::atomic<int> releases{0};
    std::atomic<int> peer_pid{0};
    std::atomic<unsigned> peer_uid{~0u};
    std::atomic<unsigned> ready{0};
    int open_result = 0;
};
Seen g_seen;
poll_head g_head;

int t_open(inode *, file *f)
{
    ++g_seen.opens;
    g_seen.peer_pid = f->peer_pid;
    g_seen.peer_uid = f->peer_uid;
    return g_seen.open_result;
}

int t_release(inode *, file *)
{
    ++g_seen.releases;
    return 0;
}

long t_ioctl(file *, unsigned int cmd, unsigned long arg)
{
    if (cmd != kCmdAddOne)
        return -ENOTTY;
    u32 v[4];
    void *user = reinterpret_cast<void *>(arg);
    if (copy_from_user(v, user, sizeof v))
        return -EFAULT;
    long sum = 0;
    for (u32 &x : v) {
        sum += x;
        ++x;
    }
    if (copy_to_user(user, v, sizeof v))
        return -EFAULT;
    return sum;
}

unsigned t_poll(file *f, poll_table *pt)
{
    poll_wait(f, &g_head, pt);
    return g_seen.ready.load();
}

const file_operations g_fops = {nullptr, t_open, t_ioctl, t_poll, t_release};

// A client written with plain system calls, so a forked child can use it.
struct Client {
    int fd = -1;
    int open_result = 1;
    bool connect_to(const std::string &path)
    {
        fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
            return false;
        zmc_wire_open_reply r{};
        if (recv(fd, &r, sizeof r, MSG_WAITALL) != sizeof r)
            return false;
        open_result = r.result;
        return true;
    }
    zmc_wire_reply call(u32 kind, u32 cmd, u64 arg)
    {
        zmc_wire_request q{kind, cmd, arg};
        zmc_wire_reply r{-9999, 0};
        if (send(fd, &q, sizeof q, MSG_NOSIGNAL) == sizeof q)
            recv(fd, &r, sizeof r, MSG_WAITALL);
        return r;
    }
    void close_it()
    {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
};

class MiscDevice : public ::testing::Test {
protected:
    std::string root;
    miscdevice dev{MISC_DYNAMIC_MINOR, "zmctest", &g_fops, nullptr};
    std::string node() const { return root + "/dev/zmctest"; }

    void SetUp() override
    {
        g_seen.opens = 0;
        g_seen.releases = 0;
        g_seen.ready = 0;
        g_seen.open_result = 0;
        poll_head_init(&g_head);
        char tmpl[] = "/tmp/zmt-chardev-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        vmk::set_system_root(root);
        ASSERT_EQ(misc_register(&dev), 0);
        EXPECT_NE(dev.minor, MISC_DYNAMIC_MINOR);
    }
    void TearDown() override
    {
        misc_deregister(&dev);
        EXPECT_EQ(vmk::misc_open_count(), 0u);
        std::filesystem::remove_all(root);
    }
    static void wait_releases(int n)
    {
        while (g_seen.releases.load() < n)
            std::this_thread::yield();
    }
};

TEST_F(MiscDevice, OpenIoctlPollAndCloseRoundTrip)
{
    EXPECT_EQ(vmk::system_path("dev/x"), root + "/dev/x");
    Client c;
    ASSERT_TRUE(c.connect_to(node()));
    EXPECT_EQ(c.open_result, 0);
    EXPECT_EQ(g_seen.opens.load(), 1);
    EXPECT_EQ(g_seen.peer_pid.load(), getpid());
    EXPECT_EQ(g_seen.peer_uid.load(), getuid());

    u32 buf[4] = {1, 2, 3, 4};
    zmc_wire_reply r = c.call(ZMC_WIRE_IOCTL, kCmdAddOne, reinterpret_cast<u64>(buf));
    EXPECT_EQ(r.result, 10);
    EXPECT_EQ(buf[0], 2u);
    EXPECT_EQ(buf[3], 5u);
    EXPECT_EQ(c.call(ZMC_WIRE_IOCTL, 77, 0).result, -ENOTTY);
    // An address the caller does not have.
    EXPECT_EQ(c.call(ZMC_WIRE_IOCTL, kCmdAddOne, 8).result, -EFAULT);
    EXPECT_EQ(c.call(9, 0, 0).result, -EINVAL);

    // Nothing ready: a zero timeout answers at once with no events.
    r = c.call(ZMC_WIRE_POLL, POLLIN, 0);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.revents, 0u);
    // A waiting poll returns once the driver wakes its head.
    std::thread waker([] {
        g_seen.ready = POLLIN | POLLPRI;
        poll_wake(&g_head);
    });
    r = c.call(ZMC_WIRE_POLL, POLLIN, static_cast<u64>(-1));
    waker.join();
    EXPECT_EQ(r.revents, static_cast<u32>(POLLIN));

    EXPECT_EQ(vmk::misc_open_count(), 1u);
    c.close_it();
    wait_releases(1);
    EXPECT_EQ(g_seen.releases.load(), 1);
}

TEST_F(MiscDevice, IoctlCopiesReachAnotherProcess)
{
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Client c;
        static u32 buf[4] = {10, 20, 30, 40};
        if (!c.connect_to(node()) || c.open_result != 0)
            _exit(2);
        zmc_wire_reply r = c.call(ZMC_WIRE_IOCTL, kCmdAddOne, reinterpret_cast<u64>(buf));
        if (r.result != 100 || buf[0] != 11 || buf[3] != 41)
            _exit(3);
        if (c.call(ZMC_WIRE_IOCTL, kCmdAddOne, 16).result != -EFAULT)
            _exit(4);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(g_seen.peer_pid.load(), child);
    wait_releases(1);
}

TEST_F(MiscDevice, FailedOpenAnswersAndClosesWithoutRelease)
{
    g_seen.open_result = -EBUSY;
    Client c;
    ASSERT_TRUE(c.connect_to(node()));
    EXPECT_EQ(c.open_result, -EBUSY);
    char b;
    EXPECT_EQ(recv(c.fd, &b, 1, 0), 0);  // the host hung up
    c.close_it();
    EXPECT_EQ(g_seen.releases.load(), 0);
}

TEST_F(MiscDevice, DeregisterEndsConnectionsAndRemovesTheNode)
{
    miscdevice twin{MISC_DYNAMIC_MINOR, "zmctest", &g_fops, nullptr};
    EXPECT_EQ(misc_register(&twin), -EBUSY);
    miscdevice bad{MISC_DYNAMIC_MINOR, "a/b", &g_fops, nullptr};
    EXPECT_EQ(misc_register(&bad), -EINVAL);

    Client c;
    ASSERT_TRUE(c.connect_to(node()));
    ASSERT_EQ(misc_deregister(&dev), 0);
    EXPECT_EQ(g_seen.releases.load(), 1);  // release ran before deregister returned
    char b;
    EXPECT_EQ(recv(c.fd, &b, 1, 0), 0);
    c.close_it();
    EXPECT_FALSE(std::filesystem::exists(node()));
    EXPECT_EQ(misc_deregister(&dev), -EINVAL);

    // A registration after the root changed lands under the new root.
    ASSERT_EQ(misc_register(&dev), 0);
    EXPECT_TRUE(std::filesystem::exists(node()));
}

}  // namespace
