// A temporary system root and a small control device served in the test
// process.
//
// sysroot makes a fresh directory with dev/ and etc/modprobe.d/ below it and
// points ZMT_SYSROOT at it for the object's lifetime.
//
// ctl_server serves "<root>/dev/zmc<N>" as a Unix socket speaking the
// control-device wire format: the open reply (configurable; a negative errno
// refuses the open), then one reply per request. Each ioctl goes to the
// test's handler with the caller's argument address; the caller is this very
// process, so the handler reads and writes through that address directly (no
// cross-process copy). Poll requests answer every asked event as ready.
// Every command word seen is recorded. A test can make the server misbehave
// (never answer requests, never answer opens, or answer each request twice)
// to try the client's guards.
#ifndef ZMT_TESTS_SUPPORT_CTL_SERVER_H
#define ZMT_TESTS_SUPPORT_CTL_SERVER_H

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zmc_wire.h"

namespace zmt_test {

class sysroot {
public:
    sysroot()
    {
        char tmpl[] = "/tmp/zmt-test-root-XXXXXX";
        const char* dir = ::mkdtemp(tmpl);
        path_ = dir != nullptr ? dir : "/nonexistent";
        std::error_code ec;
        std::filesystem::create_directories(path_ + "/dev", ec);
        std::filesystem::create_directories(path_ + "/etc/modprobe.d", ec);
        ::setenv("ZMT_SYSROOT", path_.c_str(), 1);
    }
    ~sysroot()
    {
        ::unsetenv("ZMT_SYSROOT");
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    sysroot(const sysroot&) = delete;
    sysroot& operator=(const sysroot&) = delete;

    const std::string& path() const { return path_; }
    std::string device(unsigned index) const { return path_ + "/dev/zmc" + std::to_string(index); }

private:
    std::string path_;
};

class ctl_server {
public:
    // Answers one ioctl: 0 or more, or a negative errno.
    using handler = std::function<int32_t(uint32_t cmd, void* arg)>;

    ctl_server(const std::string& socket_path, handler h, int32_t open_result = 0)
        : path_(socket_path), handler_(std::move(h)), open_result_(open_result)
    {
        listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
        ::unlink(path_.c_str());
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0)
            ::listen(listen_fd_, 16);
        server_ = std::thread([this] { serve(); });
    }
    ~ctl_server()
    {
        stop_ = true;
        server_.join();
        for (auto& t : connections_)
            t.join();
        ::close(listen_fd_);
        ::unlink(path_.c_str());
    }
    ctl_server(const ctl_server&) = delete;
    ctl_server& operator=(const ctl_server&) = delete;

    std::vector<uint32_t> commands() const
    {
        std::lock_guard<std::mutex> g(mu_);
        return commands_;
    }
    void clear_commands()
    {
        std::lock_guard<std::mutex> g(mu_);
        commands_.clear();
    }
    unsigned opens() const { return opens_; }

    enum class behaviour { normal, silent, reply_twice, silent_open };
    void set_behaviour(behaviour b) { behaviour_ = b; }
    // The open reply of later connections (a negative errno refuses them).
    void set_open_result(int32_t r) { open_result_ = r; }

private:
    void serve()
    {
        while (!stop_) {
            pollfd p{listen_fd_, POLLIN, 0};
            if (::poll(&p, 1, 10) <= 0)
                continue;
            const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            ++opens_;
            connections_.emplace_back([this, fd] { serve_connection(fd); });
        }
    }

    void serve_connection(int fd)
    {
        const int32_t opened = open_result_;
        if (behaviour_ == behaviour::silent_open) {
            // A host that stopped answering: the kernel accepted the
            // connection for it, but nobody ever answers.
            while (!stop_)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ::close(fd);
            return;
        }
        const zmc_wire_reply open_reply{opened, 0, 0, 0};
        ::send(fd, &open_reply, sizeof(open_reply), MSG_NOSIGNAL);
        while (!stop_ && opened >= 0) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 10) <= 0)
                continue;
            zmc_wire_request req{};
            if (::recv(fd, &req, sizeof(req), MSG_WAITALL) != static_cast<ssize_t>(sizeof(req)))
                break;
            {
                std::lock_guard<std::mutex> g(mu_);
                commands_.push_back(req.cmd);
            }
            const behaviour b = behaviour_;
            if (b == behaviour::silent)
                continue;
            zmc_wire_reply reply{0, 0, req.seq, 0};
            if (req.kind == ZMC_WIRE_IOCTL)
                reply.result = handler_(req.cmd, reinterpret_cast<void*>(static_cast<uintptr_t>(req.arg)));
            else
                reply.revents = static_cast<uint32_t>(req.cmd);
            ::send(fd, &reply, sizeof(reply), MSG_NOSIGNAL);
            if (b == behaviour::reply_twice)
                ::send(fd, &reply, sizeof(reply), MSG_NOSIGNAL);
        }
        ::close(fd);
    }

    std::string path_;
    handler handler_;
    std::atomic<int32_t> open_result_;
    int listen_fd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<unsigned> opens_{0};
    std::atomic<behaviour> behaviour_{behaviour::normal};
    std::thread server_;
    std::list<std::thread> connections_;
    mutable std::mutex mu_;
    std::vector<uint32_t> commands_;
};

}  // namespace zmt_test

#endif
