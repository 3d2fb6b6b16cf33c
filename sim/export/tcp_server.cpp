// The exports' localhost listener.
#include <zmt_export/tcp_server.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace zmt_export {

// Runs a loopback TCP server that gives each connection its own handler thread, and offers helpers
// that move an exact number of bytes. start() binds the socket and launches accept_loop(), which
// polls for clients, joins finished threads and adds new entries to conns_. stop() wakes the
// threads, joins them and closes their sockets. lock_ guards conns_, stopping_ and the done flags.
bool read_full(int fd, void *buf, size_t n) {
    auto *p = static_cast<uint8_t *>(buf);
    while (n) {
        ssize_t r = recv(fd, p, n, 0);
        if (r < 0 && errno == EINTR)
            continue;
        // A zero means the peer closed, so a message cut short fails even though its first bytes
        // are already in buf.
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

bool write_full(int fd, const void *buf, size_t n) {
    const auto *p = static_cast<const uint8_t *>(buf);
    while (n) {
        // Without MSG_NOSIGNAL a peer that has gone would raise SIGPIPE and by default end the
        // process; this way send just fails.
        ssize_t r = send(fd, p, n, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

int tcp_server::start(uint16_t port, handler h) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -errno;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 64) != 0) {
        int e = -errno;
        close(fd);
        return e;
    }
    socklen_t len = sizeof a;
    // Port 0 lets the kernel choose, so the real number is read back for port_.
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen_fd_ = fd;
    handler_ = std::move(h);
    stopping_ = false;
    accept_thread_ = std::thread([this] { accept_loop(); });
    return 0;
}

void tcp_server::reap_locked() {
    for (auto it = conns_.begin(); it != conns_.end();) {
        if (it->done) {
            // The thread sets done as its last act under lock_, so joining it with the lock held
            // cannot deadlock.
            it->th.join();
            close(it->fd);
            it = conns_.erase(it);
        } else {
            ++it;
        }
    }
}

void tcp_server::accept_loop() {
    for (;;) {
        pollfd p{listen_fd_, POLLIN, 0};
        // The timeout lets the loop notice stopping_ and reap ended connections within about 200
        // ms, even with no new client.
        int pr = poll(&p, 1, 200);
        {
            std::lock_guard<std::mutex> g(lock_);
            if (stopping_)
                return;
            reap_locked();
        }
        if (pr <= 0)
            continue;
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::lock_guard<std::mutex> g(lock_);
        // stop() may have gone through conns_ since the check above; a connection added now would
        // miss its shutdown and could leave stop() waiting on its handler.
        if (stopping_) {
            close(fd);
            return;
        }
        conns_.push_back(conn{fd, {}, false});
        // List nodes keep their address, so c stays valid while other entries come and go, and
        // also through the swap in stop().
        conn *c = &conns_.back();
        c->th = std::thread([this, c] {
            handler_(c->fd);
            shutdown(c->fd, SHUT_RDWR);
            std::lock_guard<std::mutex> g2(lock_);
            c->done = true;
        });
    }
}

void tcp_server::stop() {
    if (listen_fd_ < 0)
        return;
    {
        std::lock_guard<std::mutex> g(lock_);
        stopping_ = true;
        for (conn &c : conns_)
            shutdown(c.fd, SHUT_RDWR);
    }
    accept_thread_.join();
    std::list<conn> left;
    {
        std::lock_guard<std::mutex> g(lock_);
        left.swap(conns_);
    }
    // Joined without lock_, because each ending thread needs it to set done.
    for (conn &c : left) {
        c.th.join();
        close(c.fd);
    }
    close(listen_fd_);
    listen_fd_ = -1;
}

}  // namespace zmt_export
