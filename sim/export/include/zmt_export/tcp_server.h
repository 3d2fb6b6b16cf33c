// A localhost TCP listener with one thread per connection, which the iSCSI
// target and the NBD server are built on. stop() closes the listener, shuts
// every connection down and joins every thread; a connection's handler must
// return when its socket reports an error or end of stream.
#ifndef ZMT_EXPORT_TCP_SERVER_H
#define ZMT_EXPORT_TCP_SERVER_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace zmt_export {

// Reads exactly n bytes: true, or false at end of stream or on an error.
bool read_full(int fd, void *buf, size_t n);
// Writes all n bytes (no SIGPIPE): true, or false on an error.
bool write_full(int fd, const void *buf, size_t n);

class tcp_server {
public:
    using handler = std::function<void(int fd)>;
    tcp_server() = default;
    tcp_server(const tcp_server &) = delete;
    tcp_server &operator=(const tcp_server &) = delete;
    ~tcp_server() { stop(); }

    // Listens on 127.0.0.1:port (0: a port the system chooses). 0 or -errno.
    int start(uint16_t port, handler h);
    uint16_t port() const { return port_; }
    void stop();

private:
    struct conn {
        int fd;
        std::thread th;
        bool done = false;
    };
    void accept_loop();
    void reap_locked();

    int listen_fd_ = -1;
    uint16_t port_ = 0;
    handler handler_;
    std::thread accept_thread_;
    std::mutex lock_;
    std::list<conn> conns_;
    bool stopping_ = false;
};

}  // namespace zmt_export

#endif
