// Control-device transport: a control device is a Unix stream socket served
// by the simulated host; see sim/wire/zmc_wire.h for the wire format.
#include "shell/shell.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <algorithm>
#include <climits>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "zmc_wire.h"

namespace {

// Requests on one connection are one exchange at a time; descriptors that
// share a slot merely serialise.
constexpr int kLockSlots = 256;
std::mutex g_fd_locks[kLockSlots];

// How long the host may stay silent (no answer and no busy reply) before a
// request gives up.
constexpr unsigned kDefaultReplyLimitMs = 10000;
std::atomic<unsigned> g_reply_limit_ms{kDefaultReplyLimitMs};
// The same for the answer to an open: a live host answers at once or sends
// busy replies while the driver's open runs, so a node whose host stopped
// answering is given up on soon.
constexpr unsigned kDefaultOpenLimitMs = 3000;
std::atomic<unsigned> g_open_limit_ms{kDefaultOpenLimitMs};
std::atomic<uint32_t> g_seq{0};

using steady = std::chrono::steady_clock;

std::mutex& fd_lock(int fd) { return g_fd_locks[static_cast<unsigned>(fd) % kLockSlots]; }

bool is_socket(int fd)
{
    struct stat st;
    return ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

steady::time_point reply_deadline()
{
    return steady::now() + std::chrono::milliseconds(g_reply_limit_ms.load());
}

steady::time_point open_deadline()
{
    const unsigned ms = std::min(g_open_limit_ms.load(), g_reply_limit_ms.load());
    return steady::now() + std::chrono::milliseconds(ms);
}

// A driver's negative answer as an errno; an answer outside the range of
// error numbers is a malformed reply, never negated.
int error_of(int32_t result)
{
    return result < 0 && result >= -4095 ? -result : EPROTO;
}

// A frame (header and payload) in one message, with this process's
// credentials attached for the host to check (the kernel refuses
// credentials that are not ours).
bool send_frame(int fd, const zmc_wire_request& req, const void* payload, size_t payload_len)
{
    iovec iov[2] = {{const_cast<zmc_wire_request*>(&req), sizeof(req)},
                    {const_cast<void*>(payload), payload_len}};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))] = {};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = payload_len ? 2 : 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_CREDENTIALS;
    c->cmsg_len = CMSG_LEN(sizeof(ucred));
    const ucred me{::getpid(), ::getuid(), ::getgid()};
    std::memcpy(CMSG_DATA(c), &me, sizeof(me));
    const size_t total = sizeof(req) + payload_len;
    for (;;) {
        ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n == static_cast<ssize_t>(total))
            return true;
        if (n >= 0)
            errno = EIO;  // a torn frame: the stream is lost
        return false;
    }
}

bool send_request(int fd, const zmc_wire_request& req) { return send_frame(fd, req, nullptr, 0); }

// Copies between this process's memory at a caller address and buf, up to
// the first byte this process does not have; the bytes copied. The kernel
// checks the address, so a bad one fails instead of faulting.
uint32_t own_copy(uint64_t addr, void* buf, uint32_t len, bool store)
{
    if (static_cast<uint64_t>(static_cast<uintptr_t>(addr)) != addr ||
        len > UINTPTR_MAX - static_cast<uintptr_t>(addr))
        return 0;
    uint32_t done = 0;
    while (done < len) {
        iovec local{static_cast<char*>(buf) + done, len - done};
        iovec remote{reinterpret_cast<void*>(static_cast<uintptr_t>(addr) + done), len - done};
        ssize_t n = store ? ::process_vm_writev(::getpid(), &local, 1, &remote, 1, 0)
                          : ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<uint32_t>(n);
    }
    return done;
}

// Reads len bytes before the deadline: false with errno (EIO when the host
// hung up, ETIMEDOUT when the deadline passed).
bool read_until(int fd, void* buf, size_t len, steady::time_point deadline)
{
    char* p = static_cast<char*>(buf);
    while (len > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
        if (left <= 0) {
            errno = ETIMEDOUT;
            return false;
        }
        pollfd w{fd, POLLIN, 0};
        int r = ::poll(&w, 1, left > INT_MAX ? INT_MAX : static_cast<int>(left));
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return false;
        if (r == 0)
            continue;  // the loop sees the deadline
        ssize_t n = ::recv(fd, p, len, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            if (errno == ECONNRESET)
                errno = EIO;
            return false;
        }
        if (n == 0) {
            errno = EIO;
            return false;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// Answers the host's copy request that follows `ask` from this process's
// own memory. false with errno EPROTO when the request is malformed or not
// for `seq` (the stream is lost), or the read's or the send's errno.
bool answer_copy(int fd, const zmc_wire_reply& ask, uint32_t seq)
{
    zmc_wire_copy where{};
    if (!read_until(fd, &where, sizeof(where), reply_deadline()))
        return false;
    const bool store = (ask.flags & ZMC_WIRE_COPY_TO_USER) != 0;
    if (ask.seq != seq || where.len > ZMC_WIRE_COPY_MAX ||
        (ask.flags & (ZMC_WIRE_COPY_TO_USER | ZMC_WIRE_COPY_FROM_USER)) ==
            (ZMC_WIRE_COPY_TO_USER | ZMC_WIRE_COPY_FROM_USER)) {
        errno = EPROTO;
        return false;
    }
    std::vector<char> data(where.len);
    if (store && where.len && !read_until(fd, data.data(), where.len, reply_deadline()))
        return false;
    const uint32_t done = own_copy(where.addr, data.data(), where.len, store);
    const zmc_wire_request answer{ZMC_WIRE_COPY_ANSWER, done, 0, seq, 0};
    return send_frame(fd, answer, data.data(), store ? 0 : done);
}

// One request and its answer, under the descriptor's lock. Busy replies to
// the request extend the wait; the host's copy requests for it are answered
// from this process's memory. false with errno: EIO (the host hung up),
// ETIMEDOUT (the host stayed silent too long) or EPROTO (a reply to another
// request, or a malformed copy request); after the last two the connection
// is shut down, since a late or stray reply would otherwise be taken for a
// later request's answer.
bool exchange(int fd, zmc_wire_request req, zmc_wire_reply* reply)
{
    std::lock_guard<std::mutex> guard(fd_lock(fd));
    req.seq = g_seq.fetch_add(1) + 1;
    if (req.seq == 0)
        req.seq = g_seq.fetch_add(1) + 1;  // 0 is the open's
    if (!send_request(fd, req)) {
        if (errno == EPIPE || errno == ECONNRESET)
            errno = EIO;
        return false;
    }
    for (;;) {
        if (!read_until(fd, reply, sizeof(*reply), reply_deadline())) {
            int e = errno;
            if (e == ETIMEDOUT)
                ::shutdown(fd, SHUT_RDWR);
            errno = e;
            return false;
        }
        if (reply->seq != req.seq) {
            ::shutdown(fd, SHUT_RDWR);
            errno = EPROTO;
            return false;
        }
        if (reply->flags & (ZMC_WIRE_COPY_FROM_USER | ZMC_WIRE_COPY_TO_USER)) {
            if (!answer_copy(fd, *reply, req.seq)) {
                int e = errno;
                if (e == ETIMEDOUT || e == EPROTO)
                    ::shutdown(fd, SHUT_RDWR);
                if (e == EPIPE || e == ECONNRESET)
                    e = EIO;
                errno = e;
                return false;
            }
            continue;
        }
        if ((reply->flags & ZMC_WIRE_REPLY_BUSY) == 0)
            return true;
    }
}

int connect_device(const std::string& where)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (where.size() >= sizeof(addr.sun_path)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(addr.sun_path, where.c_str(), where.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        int e = errno;
        ::close(fd);
        // A socket nobody serves is a device node without its driver.
        errno = (e == ECONNREFUSED) ? ENXIO : e;
        return -1;
    }
    // The answer to the open (sequence number 0), after any busy replies
    // while the driver's open runs.
    zmc_wire_reply reply{};
    for (;;) {
        if (!read_until(fd, &reply, sizeof(reply), open_deadline())) {
            int e = errno;
            ::close(fd);
            errno = e;
            return -1;
        }
        if (reply.seq != 0 || (reply.flags & ~ZMC_WIRE_REPLY_BUSY) != 0) {
            ::close(fd);
            errno = EPROTO;
            return -1;
        }
        if ((reply.flags & ZMC_WIRE_REPLY_BUSY) == 0)
            break;
    }
    if (reply.result < 0) {
        ::close(fd);
        errno = error_of(reply.result);
        return -1;
    }
    return fd;
}

// The requests this process sent, written at exit to the file that
// ZMT_SHELL_COUNT_FILE names (for benchmarks): their number and the number
// of distinct command words among them.
struct request_counts {
    std::atomic<uint64_t> requests{0};
    std::mutex lock;
    std::set<uint32_t> commands;
    const bool wanted = std::getenv("ZMT_SHELL_COUNT_FILE") != nullptr;

    void note(uint32_t cmd)
    {
        if (!wanted)
            return;
        requests.fetch_add(1, std::memory_order_relaxed);
        std::lock_guard<std::mutex> g(lock);
        commands.insert(cmd);
    }
    ~request_counts()
    {
        const char* path = std::getenv("ZMT_SHELL_COUNT_FILE");
        if (!wanted || path == nullptr || *path == '\0')
            return;
        if (FILE* f = std::fopen(path, "w")) {
            std::fprintf(f, "requests %llu\ndistinct_per_device %zu\n",
                         static_cast<unsigned long long>(requests.load()), commands.size());
            std::fclose(f);
        }
    }
};

request_counts& counts()
{
    static request_counts c;
    return c;
}

// A card or driver fault for the utilities' tests, chosen once from
// ZMT_SHELL_FAULT: "gone-after:N" lets this process's first N device
// requests through and then fails every request and every open with ENODEV,
// as once the cards are pulled; "eio-after:N" fails every request after the
// first N with EIO, as a driver that refuses every command (opens still
// succeed). "hold-at:CMD:PATH" holds this process's first request with the
// command word CMD (hex) and every later one until the file PATH exists,
// and "hold-after:CMD:PATH" the requests after that command's answer: a
// test can so catch a tool in the middle of its work, knowing it is there
// once the file PATH.held exists. Anything else, or nothing, is no fault.
struct device_fault {
    int error = 0;
    unsigned long long after = 0;
    std::atomic<unsigned long long> seen{0};
    unsigned hold_cmd = 0;
    bool hold_after = false;
    std::string hold_path;
    std::atomic<bool> holding{false};

    device_fault()
    {
        const char* f = std::getenv("ZMT_SHELL_FAULT");
        if (f == nullptr)
            return;
        int path_at = 0;
        if (std::sscanf(f, "gone-after:%llu", &after) == 1)
            error = ENODEV;
        else if (std::sscanf(f, "eio-after:%llu", &after) == 1)
            error = EIO;
        else if (std::sscanf(f, "hold-at:%x:%n", &hold_cmd, &path_at) == 1 && path_at > 0)
            hold_path = f + path_at;
        else if (std::sscanf(f, "hold-after:%x:%n", &hold_cmd, &path_at) == 1 && path_at > 0) {
            hold_after = true;
            hold_path = f + path_at;
        }
    }
    // Waits, when held, for the release file (at most two minutes, so that
    // a test that never releases still ends).
    void hold_before(uint32_t cmd)
    {
        if (hold_path.empty())
            return;
        if (!hold_after && cmd == hold_cmd)
            holding = true;
        if (!holding)
            return;
        const std::string held = hold_path + ".held";
        if (::access(held.c_str(), F_OK) != 0) {
            const int fd = ::open(held.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            if (fd >= 0)
                ::close(fd);
        }
        const auto limit = steady::now() + std::chrono::minutes(2);
        while (::access(hold_path.c_str(), F_OK) != 0 && steady::now() < limit)
            ::usleep(10000);
    }
    void answered(uint32_t cmd)
    {
        if (hold_after && cmd == hold_cmd)
            holding = true;
    }
    // True (errno set) when this request is to fail.
    bool fails_request()
    {
        if (error == 0 || seen.fetch_add(1) < after)
            return false;
        errno = error;
        return true;
    }
    // True (errno set) when opens fail: the cards are gone.
    bool fails_open()
    {
        if (error != ENODEV || seen.load() < after)
            return false;
        errno = error;
        return true;
    }
};

device_fault& fault()
{
    static device_fault f;
    return f;
}

}  // namespace

void shell_dev_set_reply_limit_ms(unsigned ms)
{
    g_reply_limit_ms = ms != 0 ? ms : kDefaultReplyLimitMs;
}

void shell_dev_set_open_limit_ms(unsigned ms)
{
    g_open_limit_ms = ms != 0 ? ms : kDefaultOpenLimitMs;
}

int shell_dev_open(const char* path)
{
    if (path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    std::string where = shell_path(path);
    struct stat st;
    if (::stat(where.c_str(), &st) != 0)
        return -1;
    if (S_ISSOCK(st.st_mode) && fault().fails_open())
        return -1;
    if (S_ISSOCK(st.st_mode))
        return connect_device(where);
    return ::open(where.c_str(), O_RDWR | O_CLOEXEC);
}

namespace {
std::mutex g_stats_mu;
uint64_t g_requests;
std::vector<uint32_t> g_commands;

void count_request(uint32_t cmd)
{
    std::lock_guard<std::mutex> g(g_stats_mu);
    ++g_requests;
    if (g_commands.size() < 256 && std::find(g_commands.begin(), g_commands.end(), cmd) == g_commands.end())
        g_commands.push_back(cmd);
}
}  // namespace

void shell_dev_ioctl_stats(uint64_t* requests, unsigned* distinct_commands)
{
    std::lock_guard<std::mutex> g(g_stats_mu);
    *requests = g_requests;
    *distinct_commands = static_cast<unsigned>(g_commands.size());
}

void shell_dev_ioctl_stats_reset()
{
    std::lock_guard<std::mutex> g(g_stats_mu);
    g_requests = 0;
    g_commands.clear();
}

int shell_dev_ioctl(int fd, unsigned long cmd, void* arg)
{
    count_request(static_cast<uint32_t>(cmd));
    if (!is_socket(fd)) {
        if (fcntl(fd, F_GETFD) < 0)
            return -1;
        return ::ioctl(fd, cmd, arg);
    }
    counts().note(static_cast<uint32_t>(cmd));
    if (fault().fails_request())
        return -1;
    fault().hold_before(static_cast<uint32_t>(cmd));
    zmc_wire_request req{ZMC_WIRE_IOCTL, static_cast<uint32_t>(cmd),
                         static_cast<uint64_t>(reinterpret_cast<uintptr_t>(arg)), 0, 0};
    zmc_wire_reply reply{};
    const bool exchanged = exchange(fd, req, &reply);
    fault().answered(static_cast<uint32_t>(cmd));
    if (!exchanged)
        return -1;
    if (reply.result < 0) {
        errno = error_of(reply.result);
        return -1;
    }
    return reply.result;
}

int shell_dev_poll(int fd, short events, int timeout_ms, short* revents)
{
    if (!is_socket(fd)) {
        pollfd p{fd, events, 0};
        int r = ::poll(&p, 1, timeout_ms);
        if (r >= 0 && revents != nullptr)
            *revents = p.revents;
        return r;
    }
    zmc_wire_request req{ZMC_WIRE_POLL, static_cast<uint16_t>(events),
                         static_cast<uint64_t>(static_cast<int64_t>(timeout_ms)), 0, 0};
    zmc_wire_reply reply{};
    if (!exchange(fd, req, &reply))
        return -1;
    if (reply.result < 0) {
        errno = error_of(reply.result);
        return -1;
    }
    if (revents != nullptr)
        *revents = static_cast<short>(reply.revents);
    return reply.revents != 0 ? 1 : 0;
}

int shell_dev_close(int fd)
{
    std::lock_guard<std::mutex> guard(fd_lock(fd));
    return ::close(fd);
}
