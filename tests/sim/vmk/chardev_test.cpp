// The misc character device served as a Unix socket: open, ioctl with user
// copies from the caller's memory, poll, release, and deregistration; who
// may call (the opener only, checked on every request by its credentials),
// the node's mode, and the server's bounds.
#include <gtest/gtest.h>

#include <poll.h>

#include <vmk/chardev.h>
#include <vmk/log.h>
#include <vmk/usercopy.h>
#include <zmc_wire.h>

#include "support/client_process.h"
#include "support/misc_host_process.h"
#include "support/misc_wire_client.h"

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
#include <sys/mman.h>
#include <sys/stat.h>

#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr unsigned kCmdAddOne = 1;  // reads 4 u32 at arg, writes each + 1 back, answers their sum
constexpr unsigned kCmdSleep = 2;   // sleeps arg milliseconds, answers 0
constexpr unsigned kCmdGatedAddOne = 3;  // kCmdAddOne once the test opens the gate
constexpr unsigned kCmdInvert = 4;  // inverts kInvertBytes at arg; answers the bytes not copied in
constexpr size_t kInvertBytes = 3 * ZMC_WIRE_COPY_MAX + 1234;

struct Seen {
    std::atomic<int> opens{0};
    std::atomic<int> releases{0};
    std::atomic<int> peer_pid{0};
    std::atomic<unsigned> peer_uid{~0u};
    std::atomic<unsigned> ready{0};
    std::atomic<int> ioctls{0};
    std::atomic<bool> gate{false};
    std::atomic<int> gated_done{0};
    std::atomic<long> gated_result{0};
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
    if (cmd == kCmdGatedAddOne) {
        while (!g_seen.gate.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        long r = zmt_test::misc_add_one(arg);
        g_seen.gated_result = r;
        ++g_seen.gated_done;
        return r;
    }
    if (cmd == kCmdInvert) {
        std::vector<u8> k(kInvertBytes);
        void *user = reinterpret_cast<void *>(arg);
        unsigned long left = copy_from_user(k.data(), user, k.size());
        if (left)
            return static_cast<long>(left);
        for (u8 &b : k)
            b = static_cast<u8>(~b);
        return copy_to_user(user, k.data(), k.size()) ? -EFAULT : 0;
    }
    return cmd == kCmdAddOne ? zmt_test::misc_add_one(arg) : -ENOTTY;
}

unsigned t_poll(file *f, poll_table *pt)
{
    poll_wait(f, &g_head, pt);
    return g_seen.ready.load();
}

const file_operations g_fops = {nullptr, t_open, t_ioctl, t_poll, t_release};

using Client = zmt_test::misc_wire_client;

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
        g_seen.gate = false;
        g_seen.gated_done = 0;
        g_seen.gated_result = 0;
        vmk::log_clear();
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
        g_seen.gate = true;
        vmk::misc_set_frame_limit_ms(0);
        vmk::misc_set_copy_limit_ms(0);
        misc_deregister(&dev);
        EXPECT_EQ(vmk::misc_open_count(), 0u);
        std::filesystem::remove_all(root);
    }
    // Waits (for a minute at most) until the host ran n releases.
    static void wait_releases(int n)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (g_seen.releases.load() < n && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_GE(g_seen.releases.load(), n) << "the host did not release the connections";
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
    const std::string path = node();
    pid_t child = -1;
    EXPECT_EQ(zmt_test::run_client(
                  [&path] {
                      Client c;
                      static u32 buf[4] = {10, 20, 30, 40};
                      if (!c.connect_to(path) || c.open_result != 0)
                          return 2;
                      zmc_wire_reply r = c.call(ZMC_WIRE_IOCTL, kCmdAddOne, reinterpret_cast<u64>(buf));
                      if (r.result != 100 || buf[0] != 11 || buf[3] != 41)
                          return 3;
                      if (c.call(ZMC_WIRE_IOCTL, kCmdAddOne, 16).result != -EFAULT)
                          return 4;
                      c.close_it();
                      return 0;
                  },
                  &child),
              0);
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
    zmt_test::spawned_process opener({ZMT_MISC_CLIENT_HELPER, "kept-by-child", node()});
    ASSERT_TRUE(opener.started());
    std::string line;
    ASSERT_TRUE(opener.read_line(&line));
    int result = 0;
    unsigned word = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "result %d word %u", &result, &word), 2) << line;
    EXPECT_EQ(result, -EPERM);
    EXPECT_EQ(word, 1u);  // the child's record untouched
    EXPECT_EQ(g_seen.ioctls.load(), 0);
    EXPECT_EQ(opener.wait(), 0);
    wait_releases(1);
}

TEST_F(MiscDevice, ForgedCredentialsAreRefusedWithoutTouchingMemory)
{
    Client c;
    ASSERT_TRUE(c.connect_to(node()));
    ASSERT_EQ(c.open_result, 0);
    zmt_test::spawned_process sleeper({"sleep", "600"});  // a live process to claim to be
    ASSERT_TRUE(sleeper.started());
    const pid_t other = sleeper.pid();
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

TEST_F(MiscDevice, CopiesLongerThanOneFrameAndCopiesThatRunOutOfTheCallersMemory)
{
    // The whole range is the caller's: copied in pieces both ways.
    Client c;
    ASSERT_TRUE(c.connect_to(node()));
    std::vector<u8> buf(kInvertBytes);
    for (size_t i = 0; i < buf.size(); ++i)
        buf[i] = static_cast<u8>(i * 7);
    EXPECT_EQ(c.call(ZMC_WIRE_IOCTL, kCmdInvert, reinterpret_cast<u64>(buf.data())).result, 0);
    EXPECT_GE(c.copies, 8u);
    for (size_t i = 0; i < buf.size(); ++i)
        ASSERT_EQ(buf[i], static_cast<u8>(~(i * 7))) << i;

    // The range runs into a page the caller does not have: the copy stops
    // at the first byte of it, as a kernel's does.
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t have = 2 * page;
    u8 *map = static_cast<u8 *>(mmap(nullptr, have + page, PROT_READ | PROT_WRITE,
                                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(map, MAP_FAILED);
    ASSERT_EQ(mprotect(map + have, page, PROT_NONE), 0);
    const size_t start = 100;
    zmc_wire_reply r = c.call(ZMC_WIRE_IOCTL, kCmdInvert, reinterpret_cast<u64>(map + start));
    EXPECT_EQ(r.result, static_cast<int32_t>(kInvertBytes - (have - start)));
    munmap(map, have + page);
    // The connection still serves.
    u32 v[4] = {1, 1, 1, 1};
    EXPECT_EQ(c.call(ZMC_WIRE_IOCTL, kCmdAddOne, reinterpret_cast<u64>(v)).result, 4);
}

enum class after_request { exec_closing_it, exec_keeping_it, child_answers };

// The opener sends a request whose copies wait for the test's gate, then
// execs another program (which maps the record's address afresh and fills
// it with 7s) or lets a forked child answer the copies from its own memory.
// Every copy must fail, and nobody's memory may change.
void run_after_request(const std::string &node, after_request how)
{
    const char *how_name = how == after_request::exec_closing_it   ? "exec-closing"
                           : how == after_request::exec_keeping_it ? "exec-keeping"
                                                                   : "child-answers";
    zmt_test::spawned_process opener(
        {ZMT_MISC_CLIENT_HELPER, "after-request", node, how_name, ZMT_MISC_HOST_HELPER});
    ASSERT_TRUE(opener.started());
    std::string line;
    const bool mapped = opener.read_line(&line) && line == "mapped";
    g_seen.gate = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (mapped && g_seen.gated_done.load() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    opener.write_line("check");
    opener.close_input();
    unsigned word = 0;
    const bool reported = opener.read_line(&line) && std::sscanf(line.c_str(), "word %u", &word) == 1;
    const int code = opener.wait();
    if (!mapped && code == 5)
        GTEST_SKIP() << "no fixed mapping for the record here";
    ASSERT_TRUE(mapped) << how_name;
    EXPECT_EQ(g_seen.gated_result.load(), -EFAULT) << how_name;
    ASSERT_TRUE(reported) << how_name;
    EXPECT_EQ(word, how == after_request::child_answers ? 1u : 7u) << how_name;
}

TEST_F(MiscDevice, CopiesForACallerThatExecedOrForkedFailWithoutTouchingMemory)
{
    vmk::misc_set_copy_limit_ms(300);  // the program that kept the descriptor never answers
    signal(SIGPIPE, SIG_IGN);
    for (after_request how : {after_request::exec_closing_it, after_request::exec_keeping_it,
                              after_request::child_answers}) {
        g_seen.gate = false;
        g_seen.gated_done = 0;
        g_seen.gated_result = 0;
        const int releases = g_seen.releases.load();
        run_after_request(node(), how);
        if (HasFatalFailure() || IsSkipped())
            return;
        wait_releases(releases + 1);
    }
    EXPECT_TRUE(vmk::log_contains("did not answer a copy"));
}

TEST_F(MiscDevice, AFrameLeftUnfinishedDropsItsConnectionAndOthersAreServed)
{
    vmk::misc_set_frame_limit_ms(300);
    // Every place but one held by callers that stop in the middle of a frame.
    std::vector<Client> stalled(MISC_MAX_CONNECTIONS - 1);
    zmc_wire_request half{ZMC_WIRE_IOCTL, kCmdAddOne, 0, 1, 0};
    for (Client &c : stalled) {
        ASSERT_TRUE(c.connect_to(node()));
        ASSERT_EQ(c.open_result, 0);
        timeval tv{30, 0};  // never hang the test
        setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ASSERT_EQ(send(c.fd, &half, sizeof half / 2, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof half / 2));
    }
    // A caller that is merely idle between frames keeps its connection.
    Client good;
    ASSERT_TRUE(good.connect_to(node()));
    ASSERT_EQ(good.open_result, 0);
    u32 v[4] = {1, 2, 3, 4};
    EXPECT_EQ(good.call(ZMC_WIRE_IOCTL, kCmdAddOne, reinterpret_cast<u64>(v)).result, 10);
    for (Client &c : stalled) {
        char b;
        EXPECT_EQ(recv(c.fd, &b, 1, 0), 0);  // dropped by the host
        c.close_it();
    }
    wait_releases(MISC_MAX_CONNECTIONS - 1);
    EXPECT_EQ(vmk::log_count("frame unfinished"), static_cast<size_t>(MISC_MAX_CONNECTIONS - 1));
    EXPECT_EQ(good.call(ZMC_WIRE_IOCTL, kCmdAddOne, reinterpret_cast<u64>(v)).result, 14);
    // The places are free again.
    std::vector<Client> more(MISC_MAX_CONNECTIONS - 1);
    for (Client &c : more) {
        ASSERT_TRUE(c.connect_to(node()));
        EXPECT_EQ(c.open_result, 0);
    }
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
