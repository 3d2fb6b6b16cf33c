// The misc character device served as a Unix socket per device, and the
// host's system root.
#include <poll.h>

#include <vmk/chardev.h>

#include <vmk/usercopy.h>
#include <zmc_wire.h>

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
#include <thread>

namespace {

struct device_state;

struct connection {
    int fd = -1;
    file filp{};
    std::thread::id thread_id;
};

struct device_state {
    miscdevice *misc = nullptr;
    const file_operations *fops = nullptr;
    std::string path;
    int listen_fd = -1;
    int wake_pipe[2] = {-1, -1};
    inode ino{};
    std::thread acceptor;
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

// Poll wake-ups: one generation for every head.
std::mutex g_poll_lock;
std::condition_variable g_poll_cv;
std::atomic<u64> g_poll_gen{0};

bool read_full(int fd, void *buf, size_t len)
{
    u8 *p = static_cast<u8 *>(buf);
    while (len) {
        ssize_t n = recv(fd, p, len, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

bool write_full(int fd, const void *buf, size_t len)
{
    const u8 *p = static_cast<const u8 *>(buf);
    while (len) {
        ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

bool peer_gone(int fd)
{
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

unsigned do_poll(device_state *d, connection *c, u32 events, s64 timeout_ms)
{
    using clock = std::chrono::steady_clock;
    auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
    const u32 always = POLLERR | POLLHUP;
    for (;;) {
        u64 gen = g_poll_gen.load();
        unsigned ready = d->fops->poll ? d->fops->poll(&c->filp, nullptr)
                                       : (POLLIN | POLLOUT | POLLRDNORM);
        ready &= events | always;
        if (ready || timeout_ms == 0)
            return ready;
        if (timeout_ms > 0 && clock::now() >= deadline)
            return 0;
        std::unique_lock<std::mutex> lk(g_poll_lock);
        // Wake in slices to notice a caller that hung up or a closing device.
        auto slice = clock::now() + std::chrono::milliseconds(200);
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

void serve(std::shared_ptr<device_state> d, std::shared_ptr<connection> c)
{
    pthread_setname_np(pthread_self(), "misc-conn");
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(c->fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        cred.pid = 0;
    c->filp.private_data = d->misc;
    c->filp.f_op = d->fops;
    c->filp.peer_pid = cred.pid;
    c->filp.peer_uid = cred.uid;
    c->filp.peer_gid = cred.gid;
    c->filp.f_inode = &d->ino;

    vmk_usercopy_set_peer(cred.pid);
    int rc = d->fops->open ? d->fops->open(&d->ino, &c->filp) : 0;
    vmk_usercopy_set_peer(0);
    zmc_wire_open_reply open_reply{rc, 0};
    bool opened = rc >= 0;
    // A caller that left before it saw the answer still had an open: the
    // read below ends at once and release runs.
    (void)write_full(c->fd, &open_reply, sizeof open_reply);
    if (opened) {
        ++g_open_count;
        zmc_wire_request req{};
        while (read_full(c->fd, &req, sizeof req)) {
            zmc_wire_reply rep{0, 0};
            if (req.kind == ZMC_WIRE_IOCTL) {
                if (!d->fops->unlocked_ioctl) {
                    rep.result = -ENOTTY;
                } else {
                    vmk_usercopy_set_peer(cred.pid);
                    long r = d->fops->unlocked_ioctl(&c->filp, req.cmd,
                                                     static_cast<unsigned long>(req.arg));
                    vmk_usercopy_set_peer(0);
                    rep.result = r > INT_MAX ? INT_MAX : (r < INT_MIN ? INT_MIN : static_cast<int32_t>(r));
                }
            } else if (req.kind == ZMC_WIRE_POLL) {
                s64 timeout = static_cast<s64>(req.arg);
                rep.revents = do_poll(d.get(), c.get(), req.cmd, timeout);
            } else {
                rep.result = -EINVAL;
            }
            if (!write_full(c->fd, &rep, sizeof rep))
                break;
        }
        if (d->fops->release)
            d->fops->release(&d->ino, &c->filp);
        --g_open_count;
    }
    close(c->fd);
    std::lock_guard<std::mutex> g(d->m);
    c->fd = -1;
    d->conns.erase(c);
    d->cv.notify_all();
}

void accept_loop(std::shared_ptr<device_state> d)
{
    pthread_setname_np(pthread_self(), "misc-accept");
    for (;;) {
        pollfd fds[2] = {{d->listen_fd, POLLIN, 0}, {d->wake_pipe[0], POLLIN, 0}};
        int n = ::poll(fds, 2, -1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 || (fds[1].revents & POLLIN))
            return;
        if (!(fds[0].revents & POLLIN))
            continue;
        int fd = accept4(d->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        auto c = std::make_shared<connection>();
        c->fd = fd;
        std::lock_guard<std::mutex> g(d->m);
        if (d->closing) {
            close(fd);
            return;
        }
        d->conns.insert(c);
        std::thread t(serve, d, c);
        c->thread_id = t.get_id();
        t.detach();
    }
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
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -errno;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0) {
        int e = errno;
        close(fd);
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
    misc->minor = minor;
    misc->host = d.get();
    g_minors.insert(minor);
    g_devices[name] = d;
    d->acceptor = std::thread(accept_loop, d);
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
    d->acceptor.join();
    close(d->listen_fd);
    close(d->wake_pipe[0]);
    close(d->wake_pipe[1]);
    {
        std::lock_guard<std::mutex> g(g_poll_lock);
        g_poll_gen.fetch_add(1);
    }
    g_poll_cv.notify_all();
    std::unique_lock<std::mutex> lk(d->m);
    std::thread::id self = std::this_thread::get_id();
    for (auto &c : d->conns)
        if (c->fd >= 0)
            shutdown(c->fd, SHUT_RDWR);
    // A connection thread that deregisters its own device finishes alone.
    d->cv.wait(lk, [&] {
        for (auto &c : d->conns)
            if (c->thread_id != self)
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

}  // namespace vmk
