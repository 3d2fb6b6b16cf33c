// The misc character device served as a Unix socket per device, and the
// host's system root.
#include <poll.h>

#include <vmk/chardev.h>

#include <vmk/log.h>
#include <vmk/usercopy.h>
#include <zmc_wire.h>

#include "signal_mask.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace {

using steady = std::chrono::steady_clock;

constexpr mode_t kDefaultNodeMode = 0600;
// poll(2)'s own largest timeout; a larger one would overflow the deadline.
constexpr s64 kMaxPollTimeoutMs = INT_MAX;

struct device_state;

// How long a frame may take from its first byte to its last, and how long
// a caller may take to answer a copy request.
std::atomic<unsigned> g_frame_limit_ms{5000};
std::atomic<unsigned> g_copy_limit_ms{10000};

struct connection {
    int fd = -1;          // closed and set to -1 under device_state::m
    pid_t opener = 0;     // the process that opened the device
    file filp{};
    pthread_t thread{};
    // Set by the serving thread when the stream can no longer be trusted
    // (a copy went unanswered or was answered wrongly): later copies fail
    // at once and the connection ends after the request.
    bool broken = false;
    // One frame at a time on the socket; guards the fields below.
    std::mutex write_mu;
    bool busy = false;    // an open or a request is running
    u32 busy_seq = 0;
    steady::time_point next_busy{};
};

struct device_state {
    miscdevice *misc = nullptr;
    const file_operations *fops = nullptr;
    std::string path;
    int listen_fd = -1;
    int wake_pipe[2] = {-1, -1};
    inode ino{};
    pthread_t acceptor{};
    std::mutex m;
    std::condition_variable cv;
    std::set<std::shared_ptr<connection>> conns;
    bool closing = false;
};

std::mutex g_lock;  // registry and root
std::map<std::string, std::shared_ptr<device_state>> g_devices;
std::set<int> g_minors;
std::string g_root;
bool g_root_set = false;
std::atomic<unsigned> g_open_count{0};
std::atomic<unsigned> g_connections{0};  // connection threads over every device
std::atomic<unsigned> g_fail_thread_starts{0};

// Poll wake-ups: one generation for every head.
std::mutex g_poll_lock;
std::condition_variable g_poll_cv;
std::atomic<u64> g_poll_gen{0};

// Starts a thread (detached or joinable); false when the host has no room
// for one (or a test asked for that).
bool start_thread(pthread_t *out, void *(*body)(void *), void *arg, bool detached)
{
    for (unsigned n = g_fail_thread_starts.load(); n > 0;)
        if (g_fail_thread_starts.compare_exchange_weak(n, n - 1))
            return false;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0)
        return false;
    vmk::detail::signals_blocked quiet;
    if (detached)
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    int rc = pthread_create(out, &attr, body, arg);
    pthread_attr_destroy(&attr);
    return rc == 0;
}

int ms_until(steady::time_point deadline)
{
    if (deadline == steady::time_point::max())
        return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
    if (left <= 0)
        return 0;
    return left > INT_MAX ? INT_MAX : static_cast<int>(left) + 1;
}

// Sends every byte of the pieces before the deadline (max: no deadline).
bool send_all(int fd, iovec *iov, int count, steady::time_point deadline)
{
    while (count > 0) {
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = static_cast<size_t>(count);
        ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            int wait = ms_until(deadline);
            if (wait == 0)
                return false;
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, wait) < 0 && errno != EINTR)
                return false;
            continue;
        }
        if (n <= 0)
            return false;
        size_t done = static_cast<size_t>(n);
        while (count > 0 && done >= iov->iov_len) {
            done -= iov->iov_len;
            ++iov;
            --count;
        }
        if (count > 0) {
            iov->iov_base = static_cast<u8 *>(iov->iov_base) + done;
            iov->iov_len -= done;
        }
    }
    return true;
}

bool write_full(int fd, const void *buf, size_t len)
{
    iovec iov{const_cast<void *>(buf), len};
    return send_all(fd, &iov, 1, steady::time_point::max());
}

// One frame as it is read: the process id that the kernel put on its
// pieces (0 when a piece came without credentials or from a process this
// host cannot see, -1 when its pieces came from different processes), and
// the time by which it must be complete once its first byte has come.
struct frame_state {
    pid_t sender = 0;
    bool started = false;
    steady::time_point deadline{};
};

enum class read_status { ok, closed, idle, unfinished };

// Reads len bytes of a frame. Before the frame's first byte the wait ends
// at idle_until (max: it waits as long as the caller stays connected);
// after it the whole frame must have come within the frame limit.
// Descriptors passed along are closed unread.
read_status read_frame(int fd, void *buf, size_t len, frame_state *fs, steady::time_point idle_until)
{
    u8 *p = static_cast<u8 *>(buf);
    while (len) {
        int wait = ms_until(fs->started ? fs->deadline : idle_until);
        if (wait == 0)
            return fs->started ? read_status::unfinished : read_status::idle;
        pollfd pf{fd, POLLIN, 0};
        int r = ::poll(&pf, 1, wait);
        if (r < 0 && errno != EINTR)
            return read_status::closed;
        if (r <= 0)
            continue;  // the loop sees the deadline
        iovec iov{p, len};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int) * 8)];
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t n = recvmsg(fd, &msg, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (n <= 0)
            return read_status::closed;
        pid_t piece = 0;
        for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level != SOL_SOCKET)
                continue;
            if (c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len == CMSG_LEN(sizeof(ucred))) {
                ucred uc;
                std::memcpy(&uc, CMSG_DATA(c), sizeof uc);
                piece = uc.pid;
            } else if (c->cmsg_type == SCM_RIGHTS) {
                size_t nfd = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                for (size_t i = 0; i < nfd; ++i) {
                    int passed;
                    std::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof passed);
                    close(passed);
                }
            }
        }
        if (!fs->started) {
            fs->started = true;
            fs->sender = piece;
            fs->deadline = steady::now() + std::chrono::milliseconds(g_frame_limit_ms.load());
        } else if (fs->sender != piece) {
            fs->sender = -1;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return read_status::ok;
}

bool peer_gone(int fd)
{
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

unsigned do_poll(device_state *d, connection *c, u32 events, s64 timeout_ms)
{
    if (timeout_ms > kMaxPollTimeoutMs)
        timeout_ms = kMaxPollTimeoutMs;
    auto deadline = steady::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
    const u32 always = POLLERR | POLLHUP;
    for (;;) {
        u64 gen = g_poll_gen.load();
        unsigned ready = d->fops->poll ? d->fops->poll(&c->filp, nullptr)
                                       : (POLLIN | POLLOUT | POLLRDNORM);
        ready &= events | always;
        if (ready || timeout_ms == 0)
            return ready;
        if (timeout_ms > 0 && steady::now() >= deadline)
            return 0;
        std::unique_lock<std::mutex> lk(g_poll_lock);
        // Wake in slices to notice a caller that hung up or a closing device.
        auto slice = steady::now() + std::chrono::milliseconds(200);
        if (timeout_ms > 0 && deadline < slice)
            slice = deadline;
        g_poll_cv.wait_until(lk, slice, [&] { return g_poll_gen.load() != gen; });
        lk.unlock();
        {
            std::lock_guard<std::mutex> g(d->m);
            if (d->closing)
                return POLLHUP & (events | always);
        }
        if (peer_gone(c->fd))
            return POLLHUP;
    }
}

void begin_request(connection *c, u32 seq)
{
    std::lock_guard<std::mutex> g(c->write_mu);
    c->busy = true;
    c->busy_seq = seq;
    c->next_busy = steady::now() + std::chrono::milliseconds(ZMC_WIRE_BUSY_INTERVAL_MS);
}

bool send_reply(connection *c, const zmc_wire_reply &rep)
{
    std::lock_guard<std::mutex> g(c->write_mu);
    c->busy = false;
    return write_full(c->fd, &rep, sizeof rep);
}

// Answers a request that another process (a child that kept the
// descriptor, a forged or missing identity) sent: it never reaches the
// driver or anybody's memory.
bool refuse_request(connection *c, const zmc_wire_request &req)
{
    zmc_wire_reply rep{-EPERM, 0, req.seq, 0};
    std::lock_guard<std::mutex> g(c->write_mu);
    return write_full(c->fd, &rep, sizeof rep);
}

// Ends a connection whose stream is lost; the serving thread sees the end.
void break_connection(connection *c)
{
    c->broken = true;
    shutdown(c->fd, SHUT_RDWR);
}

const char *name_of(const device_state *d) { return d->misc && d->misc->name ? d->misc->name : "misc"; }

// The user-copy channel of the request a connection is serving: each copy
// is a request to the caller on the connection, answered by the caller from
// its own memory. Only the serving thread uses it.
struct copy_channel {
    vmk_usercopy_channel base;  // first: the user-copy layer hands this back
    device_state *d;
    connection *c;
    u32 seq;
    bool active;                // false while no request is admitted (open)
};

// One copy of at most ZMC_WIRE_COPY_MAX bytes; the bytes copied.
u32 copy_chunk(copy_channel *cc, bool to_user, u8 *kbuf, u64 user, u32 len)
{
    connection *c = cc->c;
    if (!cc->active || c->broken)
        return 0;
    const u32 limit_ms = g_copy_limit_ms.load();
    const steady::time_point until = steady::now() + std::chrono::milliseconds(limit_ms);
    zmc_wire_reply ask{0, 0, cc->seq, to_user ? ZMC_WIRE_COPY_TO_USER : ZMC_WIRE_COPY_FROM_USER};
    zmc_wire_copy where{user, len, 0};
    {
        std::lock_guard<std::mutex> g(c->write_mu);
        iovec iov[3] = {{&ask, sizeof ask}, {&where, sizeof where}, {kbuf, to_user ? len : 0}};
        if (!send_all(c->fd, iov, to_user ? 3 : 2, until)) {
            break_connection(c);
            return 0;
        }
    }
    for (;;) {
        frame_state fs;
        zmc_wire_request ans{};
        read_status st = read_frame(c->fd, &ans, sizeof ans, &fs, until);
        if (st == read_status::ok && (fs.sender <= 0 || fs.sender != c->opener) &&
            (ans.kind == ZMC_WIRE_IOCTL || ans.kind == ZMC_WIRE_POLL)) {
            if (!refuse_request(c, ans))
                break;
            continue;
        }
        if (st == read_status::idle || st == read_status::unfinished)
            vmk_LogNoLevel(VMK_LOG_URGENCY_WARNING,
                           "vmk: %s: process %d did not answer a copy of %u bytes within %u ms; "
                           "connection dropped\n",
                           name_of(cc->d), static_cast<int>(c->opener), len, limit_ms);
        if (st != read_status::ok || fs.sender <= 0 || fs.sender != c->opener ||
            ans.kind != ZMC_WIRE_COPY_ANSWER || ans.seq != cc->seq || ans.cmd > len)
            break;
        if (!to_user && ans.cmd) {
            st = read_frame(c->fd, kbuf, ans.cmd, &fs, until);
            if (st == read_status::unfinished)
                vmk_LogNoLevel(VMK_LOG_URGENCY_WARNING,
                               "vmk: %s: process %d left a copy answer unfinished; connection dropped\n",
                               name_of(cc->d), static_cast<int>(c->opener));
            if (st != read_status::ok || fs.sender != c->opener)
                break;
        }
        return ans.cmd;
    }
    break_connection(c);
    return 0;
}

unsigned long channel_copy(vmk_usercopy_channel *ch, int to_user, void *kbuf, uint64_t user, unsigned long n)
{
    copy_channel *cc = reinterpret_cast<copy_channel *>(ch);
    unsigned long done = 0;
    while (done < n) {
        const u32 len = static_cast<u32>(n - done > ZMC_WIRE_COPY_MAX ? ZMC_WIRE_COPY_MAX : n - done);
        const u32 got = copy_chunk(cc, to_user != 0, static_cast<u8 *>(kbuf) + done, user + done, len);
        done += got;
        if (got < len)
            break;
    }
    return n - done;
}

// Called by the acceptor with d->m held: tells every caller whose open or
// request has run for a while that the host is still working on it. Never
// blocks: a connection that is sending a frame, or whose caller does not
// read, is passed over.
void send_busy_replies(device_state *d)
{
    auto now = steady::now();
    for (auto &c : d->conns) {
        std::unique_lock<std::mutex> g(c->write_mu, std::try_to_lock);
        if (!g.owns_lock() || !c->busy || c->fd < 0 || now < c->next_busy)
            continue;
        zmc_wire_reply busy{0, 0, c->busy_seq, ZMC_WIRE_REPLY_BUSY};
        ssize_t n = send(c->fd, &busy, sizeof busy, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0 && n != static_cast<ssize_t>(sizeof busy))
            shutdown(c->fd, SHUT_RDWR);  // a torn frame: end the connection
        c->next_busy = now + std::chrono::milliseconds(ZMC_WIRE_BUSY_INTERVAL_MS);
    }
}

void serve(const std::shared_ptr<device_state> &d, const std::shared_ptr<connection> &c)
{
    pthread_setname_np(pthread_self(), "misc-conn");
    // The process that connected, as the kernel recorded it at connect.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(c->fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        cred.pid = 0;
    c->opener = cred.pid;
    c->filp.private_data = d->misc;
    c->filp.f_op = d->fops;
    c->filp.peer_pid = cred.pid;
    c->filp.peer_uid = cred.uid;
    c->filp.peer_gid = cred.gid;
    c->filp.f_inode = &d->ino;

    // Copies reach the caller only through this channel, and only while an
    // admitted request runs.
    copy_channel channel{{channel_copy}, d.get(), c.get(), 0, false};
    vmk_usercopy_set_channel(&channel.base);
    int rc;
    if (cred.pid <= 0) {
        rc = -EPERM;  // a process this host cannot see is never served
    } else {
        begin_request(c.get(), 0);
        rc = d->fops->open ? d->fops->open(&d->ino, &c->filp) : 0;
    }
    zmc_wire_reply open_reply{rc, 0, 0, 0};
    bool opened = rc >= 0;
    if (opened)
        ++g_open_count;  // counted before the caller can know it is open
    // A caller that left before it saw the answer still had an open: the
    // read below ends at once and release runs.
    (void)send_reply(c.get(), open_reply);
    if (opened) {
        for (;;) {
            zmc_wire_request req{};
            frame_state fs;
            read_status st = read_frame(c->fd, &req, sizeof req, &fs, steady::time_point::max());
            if (st == read_status::unfinished)
                vmk_LogNoLevel(VMK_LOG_URGENCY_WARNING,
                               "vmk: %s: connection of process %d dropped: frame unfinished after %u ms\n",
                               name_of(d.get()), static_cast<int>(c->opener), g_frame_limit_ms.load());
            if (st != read_status::ok)
                break;
            zmc_wire_reply rep{0, 0, req.seq, 0};
            if (fs.sender <= 0 || fs.sender != c->opener) {
                if (!refuse_request(c.get(), req))
                    break;
                continue;
            }
            if (req.kind == ZMC_WIRE_IOCTL) {
                if (!d->fops->unlocked_ioctl) {
                    rep.result = -ENOTTY;
                } else {
                    begin_request(c.get(), req.seq);
                    channel.seq = req.seq;
                    channel.active = true;
                    long r = d->fops->unlocked_ioctl(&c->filp, req.cmd,
                                                     static_cast<unsigned long>(req.arg));
                    channel.active = false;
                    rep.result = r > INT_MAX ? INT_MAX : (r < INT_MIN ? INT_MIN : static_cast<int32_t>(r));
                }
            } else if (req.kind == ZMC_WIRE_POLL) {
                begin_request(c.get(), req.seq);
                s64 timeout = static_cast<s64>(req.arg);
                rep.revents = do_poll(d.get(), c.get(), req.cmd, timeout);
            } else if (req.kind == ZMC_WIRE_COPY_ANSWER) {
                break;  // an answer nobody asked for: its bytes would be taken for requests
            } else {
                rep.result = -EINVAL;
            }
            if (c->broken || !send_reply(c.get(), rep))
                break;
        }
        if (d->fops->release)
            d->fops->release(&d->ino, &c->filp);
        --g_open_count;
    }
    vmk_usercopy_set_channel(nullptr);
    std::lock_guard<std::mutex> g(d->m);
    close(c->fd);
    c->fd = -1;
    d->conns.erase(c);
    --g_connections;
    d->cv.notify_all();
}

struct serve_args {
    std::shared_ptr<device_state> d;
    std::shared_ptr<connection> c;
};

void *serve_thread(void *arg)
{
    std::unique_ptr<serve_args> a(static_cast<serve_args *>(arg));
    serve(a->d, a->c);
    return nullptr;
}

// Answers an open that the host refuses before any thread serves it.
void refuse_open(int fd, int result)
{
    zmc_wire_reply r{result, 0, 0, 0};
    (void)send(fd, &r, sizeof r, MSG_NOSIGNAL | MSG_DONTWAIT);
    close(fd);
}

void accept_loop(const std::shared_ptr<device_state> &d)
{
    pthread_setname_np(pthread_self(), "misc-accept");
    const int tick_ms = static_cast<int>(ZMC_WIRE_BUSY_INTERVAL_MS / 4);
    for (;;) {
        pollfd fds[2] = {{d->listen_fd, POLLIN, 0}, {d->wake_pipe[0], POLLIN, 0}};
        int n = ::poll(fds, 2, tick_ms);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 || (fds[1].revents & POLLIN))
            return;
        {
            std::lock_guard<std::mutex> g(d->m);
            send_busy_replies(d.get());
        }
        if (!(fds[0].revents & POLLIN))
            continue;
        int fd = accept4(d->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // Out of descriptors or memory: let the host breathe rather
            // than spin on a listening socket that stays readable.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                ::poll(nullptr, 0, tick_ms);
            continue;
        }
        int on = 1;
        (void)setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
        std::lock_guard<std::mutex> g(d->m);
        if (d->closing) {
            close(fd);
            return;
        }
        if (d->conns.size() >= MISC_MAX_CONNECTIONS ||
            g_connections.load() >= MISC_MAX_CONNECTIONS_TOTAL) {
            refuse_open(fd, -ENFILE);
            continue;
        }
        auto c = std::make_shared<connection>();
        c->fd = fd;
        auto *args = new serve_args{d, c};
        d->conns.insert(c);
        ++g_connections;
        if (!start_thread(&c->thread, serve_thread, args, true)) {
            delete args;
            d->conns.erase(c);
            --g_connections;
            c->fd = -1;
            refuse_open(fd, -EAGAIN);
        }
    }
}

void *accept_thread(void *arg)
{
    std::unique_ptr<std::shared_ptr<device_state>> d(static_cast<std::shared_ptr<device_state> *>(arg));
    accept_loop(*d);
    return nullptr;
}

bool make_dirs(const std::string &dir)
{
    std::string cur;
    size_t pos = 0;
    while (pos != std::string::npos) {
        size_t next = dir.find('/', pos + 1);
        cur = dir.substr(0, next);
        if (!cur.empty() && mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
        pos = next;
    }
    return true;
}

std::string root_locked()
{
    if (!g_root_set) {
        const char *env = std::getenv("ZMT_SYSROOT");
        g_root = env && *env ? env : "/";
        g_root_set = true;
    }
    return g_root;
}

std::string join(const std::string &root, const std::string &rel)
{
    std::string r = root;
    while (r.size() > 1 && r.back() == '/')
        r.pop_back();
    size_t i = 0;
    while (i < rel.size() && rel[i] == '/')
        ++i;
    if (r == "/")
        r.clear();
    r += '/';
    r.append(rel, i, std::string::npos);
    return r;
}

}  // namespace

extern "C" int misc_register(miscdevice *misc)
{
    if (!misc || !misc->fops || !misc->name || !*misc->name || std::strchr(misc->name, '/'))
        return -EINVAL;
    std::lock_guard<std::mutex> g(g_lock);
    std::string name = misc->name;
    if (g_devices.count(name))
        return -EBUSY;
    int minor = misc->minor;
    if (minor == MISC_DYNAMIC_MINOR) {
        minor = -1;
        for (int m = 254; m >= 1; --m)
            if (!g_minors.count(m)) {
                minor = m;
                break;
            }
        if (minor < 0)
            return -EBUSY;
    } else if (minor < 0 || minor > 255 || g_minors.count(minor)) {
        return -EBUSY;
    }
    std::string dir = join(root_locked(), "dev");
    std::string path = dir + "/" + name;
    sockaddr_un addr{};
    if (path.size() >= sizeof addr.sun_path)
        return -EINVAL;
    if (!make_dirs(dir))
        return -errno;
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode))
            return -EEXIST;
        unlink(path.c_str());  // left behind by an earlier host
    }
    const mode_t mode = misc->mode ? static_cast<mode_t>(misc->mode & 0777) : kDefaultNodeMode;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -errno;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int on = 1;
    // The node is created with at most the registered bits (the umask can
    // only take bits away), then set to exactly them before anyone is
    // accepted. Every message a caller sends carries its credentials.
    if (fchmod(fd, mode) != 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        int e = errno;
        close(fd);
        return -e;
    }
    if (chmod(path.c_str(), mode) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 || listen(fd, 16) != 0) {
        int e = errno;
        close(fd);
        unlink(path.c_str());
        return -e;
    }
    auto d = std::make_shared<device_state>();
    if (pipe2(d->wake_pipe, O_CLOEXEC) != 0) {
        int e = errno;
        close(fd);
        unlink(path.c_str());
        return -e;
    }
    d->misc = misc;
    d->fops = misc->fops;
    d->path = path;
    d->listen_fd = fd;
    d->ino.i_rdev = (10u << 20) | static_cast<unsigned>(minor);
    d->ino.misc = misc;
    auto *arg = new std::shared_ptr<device_state>(d);
    if (!start_thread(&d->acceptor, accept_thread, arg, false)) {
        delete arg;
        close(fd);
        close(d->wake_pipe[0]);
        close(d->wake_pipe[1]);
        unlink(path.c_str());
        return -EAGAIN;
    }
    misc->minor = minor;
    misc->host = d.get();
    g_minors.insert(minor);
    g_devices[name] = d;
    return 0;
}

extern "C" int misc_deregister(miscdevice *misc)
{
    std::shared_ptr<device_state> d;
    {
        std::lock_guard<std::mutex> g(g_lock);
        for (auto it = g_devices.begin(); it != g_devices.end(); ++it)
            if (it->second->misc == misc) {
                d = it->second;
                g_devices.erase(it);
                break;
            }
        if (!d)
            return -EINVAL;
        g_minors.erase(misc->minor);
    }
    unlink(d->path.c_str());
    {
        std::lock_guard<std::mutex> g(d->m);
        d->closing = true;
    }
    char b = 1;
    if (write(d->wake_pipe[1], &b, 1) < 0) {
        // The acceptor also ends when the listening socket closes.
    }
    pthread_join(d->acceptor, nullptr);
    close(d->listen_fd);
    close(d->wake_pipe[0]);
    close(d->wake_pipe[1]);
    {
        std::lock_guard<std::mutex> g(g_poll_lock);
        g_poll_gen.fetch_add(1);
    }
    g_poll_cv.notify_all();
    std::unique_lock<std::mutex> lk(d->m);
    const pthread_t self = pthread_self();
    for (auto &c : d->conns)
        if (c->fd >= 0)
            shutdown(c->fd, SHUT_RDWR);
    // A connection thread that deregisters its own device finishes alone.
    d->cv.wait(lk, [&] {
        for (auto &c : d->conns)
            if (!pthread_equal(c->thread, self))
                return false;
        return true;
    });
    misc->host = nullptr;
    return 0;
}

extern "C" void poll_head_init(poll_head *head) { head->generation = 0; }

extern "C" void poll_wait(file *, poll_head *, poll_table *) {}

extern "C" void poll_wake(poll_head *head)
{
    if (head)
        head->generation = head->generation + 1;
    {
        std::lock_guard<std::mutex> g(g_poll_lock);
        g_poll_gen.fetch_add(1);
    }
    g_poll_cv.notify_all();
}

namespace vmk {

void set_system_root(const std::string &root)
{
    std::lock_guard<std::mutex> g(g_lock);
    g_root = root.empty() ? "/" : root;
    g_root_set = true;
}

std::string system_root()
{
    std::lock_guard<std::mutex> g(g_lock);
    return root_locked();
}

std::string system_path(const std::string &rel) { return join(system_root(), rel); }

unsigned misc_open_count() { return g_open_count.load(); }

void misc_fail_next_thread_starts(unsigned count) { g_fail_thread_starts = count; }

void misc_set_frame_limit_ms(unsigned ms) { g_frame_limit_ms = ms ? ms : 5000; }

void misc_set_copy_limit_ms(unsigned ms) { g_copy_limit_ms = ms ? ms : 10000; }

}  // namespace vmk
