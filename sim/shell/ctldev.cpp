// Control-device transport: a control device is a Unix stream socket served
// by the simulated host; see sim/wire/zmc_wire.h for the wire format.
#include "shell/shell.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "zmc_wire.h"

namespace {

// Requests on one connection are one exchange at a time; descriptors that
// share a slot merely serialise.
constexpr int kLockSlots = 256;
std::mutex g_fd_locks[kLockSlots];

std::mutex& fd_lock(int fd) { return g_fd_locks[static_cast<unsigned>(fd) % kLockSlots]; }

bool is_socket(int fd)
{
    struct stat st;
    return ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

bool write_all(int fd, const void* buf, size_t len)
{
    const char* p = static_cast<const char*>(buf);
    while (len > 0) {
        ssize_t n = ::send(fd, p, len, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// false with errno set; a closed peer reads as EIO.
bool read_all(int fd, void* buf, size_t len)
{
    char* p = static_cast<char*>(buf);
    while (len > 0) {
        ssize_t n = ::recv(fd, p, len, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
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
    // The host copies records from and to this process's memory: allow it.
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.pid > 0 &&
        cred.pid != ::getpid())
        (void)::prctl(PR_SET_PTRACER, static_cast<unsigned long>(cred.pid), 0, 0, 0);

    zmc_wire_open_reply reply{};
    if (!read_all(fd, &reply, sizeof(reply))) {
        int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    if (reply.result < 0) {
        ::close(fd);
        errno = -reply.result;
        return -1;
    }
    return fd;
}

}  // namespace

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
    if (S_ISSOCK(st.st_mode))
        return connect_device(where);
    return ::open(where.c_str(), O_RDWR | O_CLOEXEC);
}

int shell_dev_ioctl(int fd, unsigned long cmd, void* arg)
{
    if (!is_socket(fd)) {
        if (fcntl(fd, F_GETFD) < 0)
            return -1;
        return ::ioctl(fd, cmd, arg);
    }
    zmc_wire_request req{ZMC_WIRE_IOCTL, static_cast<uint32_t>(cmd),
                         static_cast<uint64_t>(reinterpret_cast<uintptr_t>(arg))};
    zmc_wire_reply reply{};
    {
        std::lock_guard<std::mutex> guard(fd_lock(fd));
        if (!write_all(fd, &req, sizeof(req)) || !read_all(fd, &reply, sizeof(reply))) {
            if (errno == EPIPE || errno == ECONNRESET)
                errno = EIO;
            return -1;
        }
    }
    if (reply.result < 0) {
        errno = -reply.result;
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
                         static_cast<uint64_t>(static_cast<int64_t>(timeout_ms))};
    zmc_wire_reply reply{};
    {
        std::lock_guard<std::mutex> guard(fd_lock(fd));
        if (!write_all(fd, &req, sizeof(req)) || !read_all(fd, &reply, sizeof(reply)))
            return -1;
    }
    if (reply.result < 0) {
        errno = -reply.result;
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
