// The misc character device served as a Unix socket: open, ioctl with user
// copies from the caller's memory, poll, release, and deregistration; who
// may call (the opener only, checked on every request by its credentials),
// the node's mode, and the server's bounds.
#include <gtest/gtest.h>

#include <poll.h>

#include <vmk/chardev.h>
#include <vmk/usercopy.h>
#include <zmc_wire.h>

#include "support/misc_host_process.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr unsigned kCmdAddOne = 1;  // reads 4 u32 at arg, writes each + 1 back, answers their sum
constexpr unsigned kCmdSleep = 2;   // sleeps arg milliseconds, answers 0

struct Seen {
    std::atomic<int> opens{0};
    std::atomic<int> releases{0};
    std::atomic<int> peer_pid{0};
    std::atomic<unsigned> peer_uid{~0u};
    std::atomic<unsigned> ready{0};
    std::atomic<int> ioctls{0};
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
    ++g_seen.ioctls;
    if (cmd == kCmdSleep) {
        std::this_thread::sleep_for(std::chrono::milliseconds(arg));
        return 0;
    }
    return cmd == kCmdAddOne ? zmt_test::misc_add_one(arg) : -ENOTTY;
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
    bool connect_to(const std::string &path, int flags = 0)
    {
        fd = socket(AF_UNIX, SOCK_STREAM | flags, 0);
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
    u32 seq = 0;
    unsigned busy_replies = 0;
    // One request; busy replies are counted and skipped. The kernel attaches
    // this process's credentials on its own (the host asks for them).
    zmc_wire_reply call(u32 kind, u32 cmd, u64 arg)
    {
        zmc_wire_request q{kind, cmd, arg, ++seq, 0};
        zmc_wire_reply r{-9999, 0, 0, 0};
        if (send(fd, &q, sizeof q, MSG_NOSIGNAL) != sizeof q)
            return r;
        for (;;) {
            if (recv(fd, &r, sizeof r, MSG_WAITALL) != sizeof r || r.seq != q.seq)
                return zmc_wire_reply{-9998, 0, 0, 0};
            if (!(r.flags & ZMC_WIRE_REPLY_BUSY))
                return r;
            ++busy_replies;
        }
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
        g_seen.ioctls = 0;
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

TEST_F(MiscDevice, NodeModeIsTheRegisteredOneWhateverTheUmask)
{
    struct row {
        unsigned short registered;
        mode_t umask_then;
        mode_t want;
    } rows[] = {
        {0, 0, 0600},      // owner only unless the driver asks for more
        {0, 022, 0600},
        {0660, 0, 0660},
        {0660, 077, 0660}, // the umask takes nothing away either
    };
    for (const row &r : rows) {
        const mode_t old = umask(r.umask_then);
        miscdevice m{MISC_DYNAMIC_MINOR, "zmcmode", &g_fops, nullptr, r.registered};
        ASSERT_EQ(misc_register(&m), 0);
        umask(old);
        struct stat st {};
        ASSERT_EQ(lstat((root + "/dev/zmcmode").c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, r.want) << std::oct << r.registered << " umask " << r.umask_then;
        EXPECT_EQ(misc_deregister(&m), 0);
    }
}

TEST_F(MiscDevice, ADescriptorKeptByAChildServesNobody)
{
    // The opener connects, forks, and execs another program; its child keeps
    // the descriptor and sends a request with an address of its own.
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    pid_t opener = fork();
    ASSERT_GE(opener, 0);
    if (opener == 0) {
        close(report[0]);
        Client c;
        if (!c.connect_to(node(), SOCK_CLOEXEC) || c.open_result != 0)
            _exit(2);
        int gate[2];
        if (pipe2(gate, O_CLOEXEC) != 0)
            _exit(3);
        pid_t kid = fork();
        if (kid == 0) {
            close(gate[1]);
            char b;
            while (read(gate[0], &b, 1) > 0) {
            }  // end of file: the opener is another program now
            static u32 buf[4] = {1, 2, 3, 4};
            zmc_wire_reply r = c.call(ZMC_WIRE_IOCTL, kCmdAddOne, reinterpret_cast<u64>(buf));
            int32_t out[2] = {r.result, static_cast<int32_t>(buf[0])};
            if (write(report[1], out, sizeof out) != sizeof out)
                _exit(4);
            _exit(0);
        }
        close(gate[0]);
        execl("/bin/sleep", "sleep", "0.2", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(report[1]);
    int32_t out[2] = {0, 0};
    ASSERT_EQ(read(report[0], out, sizeof out), static_cast<ssize_t>(sizeof out));
    close(report[0]);
    EXPECT_EQ(out[0], -EPERM);
    EXPECT_EQ(out[1], 1);  // the child's record untouched
    EXPECT_EQ(g_seen.ioctls.load(), 0);
    int status = 0;
    ASSERT_EQ(waitpid(opener, &status, 0), opener);
    wait_releases(1);
}

TEST_F(MiscDevice, ForgedCredentialsAreRefusedWithoutTouchingMemory)
{
    Client c;
    ASSERT_TRUE(c.connect_to(node()));
    ASSERT_EQ(c.open_result, 0);
    pid_t other = fork();  // a live process to claim to be
    ASSERT_GE(other, 0);
    if (other == 0) {
        pause();
        _exit(0);
    }
    u32 buf[4] = {1, 2, 3, 4};
    zmc_wire_request q{ZMC_WIRE_IOCTL, kCmdAddOne, reinterpret_cast<u64>(buf), 41, 0};
    iovec iov{&q, sizeof q};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr *cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_SOCKET;
    cm->cmsg_type = SCM_CREDENTIALS;
    cm->cmsg_len = CMSG_LEN(sizeof(ucred));
    const ucred forged{other, getuid(), getgid()};
    std::memcpy(CMSG_DATA(cm), &forged, sizeof forged);
    ssize_t sent = sendmsg(c.fd, &msg, MSG_NOSIGNAL);
    const int send_errno = errno;
    kill(other, SIGKILL);
    waitpid(other, nullptr, 0);
    if (sent < 0 && send_errno == EPERM)
        GTEST_SKIP() << "claiming another process's id needs CAP_SYS_ADMIN here";
    ASSERT_EQ(sent, static_cast<ssize_t>(sizeof q));
    zmc_wire_reply r{};
    ASSERT_EQ(recv(c.fd, &r, sizeof r, MSG_WAITALL), static_cast<ssize_t>(sizeof r));
    EXPECT_EQ(r.seq, 41u);
    EXPECT_EQ(r.result, -EPERM);
    EXPECT_EQ(buf[0], 1u);
    EXPECT_EQ(g_seen.ioctls.load(), 0);
    // The opener itself is still served on the same connection.
    EXPECT_EQ(c.call(ZMC_WIRE_IOCTL, kCmdAddOne, reinterpret_cast<u64>(buf)).result, 10);
    EXPECT_EQ(buf[0], 2u);
}

TEST(MiscDeviceNamespaces, AClientTheHostCannotSeeIsRefused)
{
    // The host runs in a PID namespace of its own, so this process has no
    // process id there (the kernel reports 0 for it).
    char tmpl[] = "/tmp/zmt-ns-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    zmt_test::misc_host_process host(
        {"unshare", "--pid", "--fork", "--kill-child", ZMT_MISC_HOST_HELPER, dir});
    unsigned long long host_word = 0;
    int host_pid = 0;
    const bool ready = host.ready(&host_word, &host_pid);
    int open_result = 1;
    if (ready) {
        Client c;
        EXPECT_TRUE(c.connect_to(dir + "/dev/zmcns"));
        open_result = c.open_result;
        if (open_result == 0)  // what an unchecked host would do with host addresses
            c.call(ZMC_WIRE_IOCTL, kCmdAddOne, host_word);
        c.close_it();
    }
    const unsigned word_after = host.finish();
    std::filesystem::remove_all(dir);
    if (!ready)
        GTEST_SKIP() << "no PID namespace for the host here (unshare refused)";
    EXPECT_EQ(host_pid, 1);  // the host is the first process of its namespace
    EXPECT_EQ(open_result, -EPERM);
    EXPECT_EQ(word_after, 7u);  // the host's memory untouched
}

TEST_F(MiscDevice, NoThreadForAConnectionRefusesItAndTheHostCarriesOn)
{
    vmk::misc_fail_next_thread_starts(1);
    Client refused;
    ASSERT_TRUE(refused.connect_to(node()));
    EXPECT_EQ(refused.open_result, -EAGAIN);
    char b;
    EXPECT_EQ(recv(refused.fd, &b, 1, 0), 0);
    refused.close_it();
    EXPECT_EQ(g_seen.opens.load(), 0);

    Client c;
    ASSERT_TRUE(c.connect_to(node()));
    EXPECT_EQ(c.open_result, 0);
    u32 buf[4] = {0, 0, 0, 1};
    EXPECT_EQ(c.call(ZMC_WIRE_IOCTL, kCmdAddOne, reinterpret_cast<u64>(buf)).result, 1);

    // A device whose server thread cannot start is not registered.
    vmk::misc_fail_next_thread_starts(1);
    miscdevice m{MISC_DYNAMIC_MINOR, "zmcnothread", &g_fops, nullptr, 0};
    EXPECT_EQ(misc_register(&m), -EAGAIN);
    EXPECT_FALSE(std::filesystem::exists(root + "/dev/zmcnothread"));
    EXPECT_EQ(misc_register(&m), 0);
    EXPECT_EQ(misc_deregister(&m), 0);
}

TEST_F(MiscDevice, ConnectionsAreBoundedAndOneOverTheBoundIsRefused)
{
    std::vector<Client> held(MISC_MAX_CONNECTIONS);
    for (Client &c : held) {
        ASSERT_TRUE(c.connect_to(node()));
        ASSERT_EQ(c.open_result, 0);
    }
    Client over;
    ASSERT_TRUE(over.connect_to(node()));
    EXPECT_EQ(over.open_result, -ENFILE);
    over.close_it();
    EXPECT_EQ(vmk::misc_open_count(), static_cast<unsigned>(MISC_MAX_CONNECTIONS));

    // A place that frees up is given to the next caller.
    held[0].close_it();
    wait_releases(1);
    int result = 1;
    for (int tries = 0; tries < 200 && result != 0; ++tries) {
        Client again;
        ASSERT_TRUE(again.connect_to(node()));
        result = again.open_result;
        again.close_it();
        if (result != 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(result, 0);
    for (Client &c : held)
        c.close_it();
}

TEST_F(MiscDevice, APollTimeoutBeyondAnyDeadlineWaitsUntilReady)
{
    Client c;
    ASSERT_TRUE(c.connect_to(node()));
    std::thread waker([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        g_seen.ready = POLLIN;
        poll_wake(&g_head);
    });
    zmc_wire_reply r = c.call(ZMC_WIRE_POLL, POLLIN, u64{1} << 62);
    waker.join();
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.revents, static_cast<u32>(POLLIN));
}

TEST_F(MiscDevice, ALongRequestIsAnsweredBusyUntilItsAnswer)
{
    Client c;
    ASSERT_TRUE(c.connect_to(node()));
    zmc_wire_reply r = c.call(ZMC_WIRE_IOCTL, kCmdSleep, ZMC_WIRE_BUSY_INTERVAL_MS * 3 / 2);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.flags, 0u);
    EXPECT_GE(c.busy_replies, 1u);
    // A quick one gets its answer alone.
    c.busy_replies = 0;
    EXPECT_EQ(c.call(ZMC_WIRE_IOCTL, kCmdSleep, 0).result, 0);
    EXPECT_EQ(c.busy_replies, 0u);
}

}  // namespace
