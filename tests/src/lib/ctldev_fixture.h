// A temporary system root and small control devices served in the test
// process, for the library's lifecycle tests.
//
// test_root makes a fresh directory with dev/ below it and points ZMT_SYSROOT
// at it for the test's lifetime. test_ctldev serves "<root>/dev/zmc<N>" as a
// Unix socket speaking the control-device wire format: the open reply, then
// one reply per ioctl. The client is this very process, so the argument
// address is used directly (no cross-process copy). It answers the channel
// count, the interface version (when it has one) and IDENTIFY; every other
// command gets -ENOTTY. Each command word seen is recorded.
#ifndef TESTS_SRC_LIB_CTLDEV_FIXTURE_H
#define TESTS_SRC_LIB_CTLDEV_FIXTURE_H

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <zamtrel/zmt_ioctl.h>

#include "zmc_wire.h"

namespace zmt_test {

class test_root {
public:
    test_root()
    {
        char tmpl[] = "/tmp/zmt-qel-root-XXXXXX";
        const char* dir = ::mkdtemp(tmpl);
        path_ = dir != nullptr ? dir : "";
        std::filesystem::create_directories(path_ + "/dev");
        ::setenv("ZMT_SYSROOT", path_.c_str(), 1);
    }
    ~test_root()
    {
        ::unsetenv("ZMT_SYSROOT");
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    test_root(const test_root&) = delete;
    test_root& operator=(const test_root&) = delete;

    const std::string& path() const { return path_; }
    std::string device(unsigned index) const { return path_ + "/dev/zmc" + std::to_string(index); }

private:
    std::string path_;
};

class test_ctldev {
public:
    struct version {
        bool present;
        uint32_t major;
        uint32_t minor;
    };

    test_ctldev(const test_root& root, unsigned index, version v) : version_(v)
    {
        path_ = root.device(index);
        listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        ::listen(listen_fd_, 16);
        server_ = std::thread([this] { serve(); });
    }

    ~test_ctldev()
    {
        stop_ = true;
        server_.join();
        for (auto& t : connections_)
            t.join();
        ::close(listen_fd_);
        ::unlink(path_.c_str());
    }
    test_ctldev(const test_ctldev&) = delete;
    test_ctldev& operator=(const test_ctldev&) = delete;

    std::vector<uint32_t> commands() const
    {
        std::lock_guard<std::mutex> g(mu_);
        return commands_;
    }
    unsigned opens() const { return opens_; }

private:
    void serve()
    {
        while (!stop_) {
            pollfd p{listen_fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0)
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
        const zmc_wire_open_reply open_reply{0, 0};
        ::send(fd, &open_reply, sizeof(open_reply), MSG_NOSIGNAL);
        while (!stop_) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0)
                continue;
            zmc_wire_request req{};
            if (::recv(fd, &req, sizeof(req), MSG_WAITALL) != sizeof(req))
                break;
            const zmc_wire_reply reply{answer(req.cmd, reinterpret_cast<void*>(
                                                           static_cast<uintptr_t>(req.arg))),
                                       0};
            ::send(fd, &reply, sizeof(reply), MSG_NOSIGNAL);
        }
        ::close(fd);
    }

    int32_t answer(uint32_t cmd, void* arg)
    {
        {
            std::lock_guard<std::mutex> g(mu_);
            commands_.push_back(cmd);
        }
        switch (cmd) {
        case ZAMTREL_IOCTL_GET_CHANNEL_COUNT: {
            const uint32_t one = 1;
            std::memcpy(arg, &one, sizeof(one));
            return 0;
        }
        case ZAMTREL_IOCTL_GET_API_VERSION: {
            if (!version_.present)
                return -ENOTTY;
            zamtrel_ioctl_api_version v{};
            v.major = version_.major;
            v.minor = version_.minor;
            std::memcpy(arg, &v, sizeof(v));
            return 0;
        }
        case ZAMTREL_IOCTL_IDENTIFY: {
            zamtrel_ioctl_identify id{};
            id.kind = 2;
            id.api_major = version_.major;
            id.api_minor = version_.minor;
            std::memcpy(arg, &id, sizeof(id));
            return 0;
        }
        default:
            return -ENOTTY;
        }
    }

    version version_;
    std::string path_;
    int listen_fd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<unsigned> opens_{0};
    std::thread server_;
    std::vector<std::thread> connections_;
    mutable std::mutex mu_;
    std::vector<uint32_t> commands_;
};

}  // namespace zmt_test

#endif
