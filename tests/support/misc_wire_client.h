// A client of a misc device served as a Unix socket, written with plain
// system calls: it connects, sends requests, and answers the host's copy
// requests from its own memory, as the library's transport does.
#ifndef ZMT_TESTS_SUPPORT_MISC_WIRE_CLIENT_H
#define ZMT_TESTS_SUPPORT_MISC_WIRE_CLIENT_H

#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <zamtrel/zmt_types.h>
#include <zmc_wire.h>

namespace zmt_test {

// Copies between this process's memory at addr and buf, up to the first
// byte this process does not have; the bytes copied.
inline u32 own_copy(u64 addr, void *buf, u32 len, bool store)
{
    u32 done = 0;
    while (done < len) {
        iovec local{static_cast<char *>(buf) + done, len - done};
        iovec remote{reinterpret_cast<void *>(addr + done), len - done};
        ssize_t n = store ? process_vm_writev(getpid(), &local, 1, &remote, 1, 0)
                          : process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
        if (n <= 0)
            break;
        done += static_cast<u32>(n);
    }
    return done;
}

struct misc_wire_client {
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
        zmc_wire_reply r{};
        do {
            if (recv(fd, &r, sizeof r, MSG_WAITALL) != sizeof r || r.seq != 0)
                return false;
        } while (r.flags & ZMC_WIRE_REPLY_BUSY);
        open_result = r.result;
        return true;
    }
    u32 seq = 0;
    unsigned busy_replies = 0;
    unsigned copies = 0;
    // Sends a request; the kernel attaches this process's credentials on
    // its own (the host asks for them).
    bool send_call(u32 kind, u32 cmd, u64 arg)
    {
        zmc_wire_request q{kind, cmd, arg, ++seq, 0};
        return send(fd, &q, sizeof q, MSG_NOSIGNAL) == sizeof q;
    }
    // Waits for the answer to the last request: busy replies are counted
    // and skipped, copy requests answered from this process's memory.
    zmc_wire_reply answer()
    {
        zmc_wire_reply r{};
        for (;;) {
            if (recv(fd, &r, sizeof r, MSG_WAITALL) != sizeof r || r.seq != seq)
                return zmc_wire_reply{-9998, 0, 0, 0};
            if (r.flags & (ZMC_WIRE_COPY_FROM_USER | ZMC_WIRE_COPY_TO_USER)) {
                ++copies;
                const bool store = r.flags & ZMC_WIRE_COPY_TO_USER;
                zmc_wire_copy where{};
                if (recv(fd, &where, sizeof where, MSG_WAITALL) != sizeof where || where.len > ZMC_WIRE_COPY_MAX)
                    return zmc_wire_reply{-9997, 0, 0, 0};
                std::vector<char> data(where.len);
                if (store && where.len && recv(fd, data.data(), where.len, MSG_WAITALL) != where.len)
                    return zmc_wire_reply{-9997, 0, 0, 0};
                const u32 done = own_copy(where.addr, data.data(), where.len, store);
                zmc_wire_request a{ZMC_WIRE_COPY_ANSWER, done, 0, seq, 0};
                iovec iov[2] = {{&a, sizeof a}, {data.data(), store ? 0 : done}};
                msghdr msg{};
                msg.msg_iov = iov;
                msg.msg_iovlen = 2;
                if (sendmsg(fd, &msg, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof a + iov[1].iov_len))
                    return zmc_wire_reply{-9996, 0, 0, 0};
                continue;
            }
            if (!(r.flags & ZMC_WIRE_REPLY_BUSY))
                return r;
            ++busy_replies;
        }
    }
    zmc_wire_reply call(u32 kind, u32 cmd, u64 arg)
    {
        if (!send_call(kind, cmd, arg))
            return zmc_wire_reply{-9999, 0, 0, 0};
        return answer();
    }
    void close_it()
    {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
};

}  // namespace zmt_test

#endif
