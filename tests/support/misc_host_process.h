// The misc-device host of tests/sim/vmk/misc_host_helper.cpp run as a
// process of its own (optionally under a launcher such as unshare), with
// its standard input and output on pipes, and the device operation it
// serves (add one to four u32 at the caller's address, answer their sum)
// for in-process devices that behave the same.
#ifndef ZMT_TESTS_SUPPORT_MISC_HOST_PROCESS_H
#define ZMT_TESTS_SUPPORT_MISC_HOST_PROCESS_H

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <vmk/usercopy.h>

#include "client_process.h"

namespace zmt_test {

// Reads four u32 at the caller's address, writes each plus one back and
// answers their sum; -EFAULT when a copy fails.
inline long misc_add_one(unsigned long arg)
{
    uint32_t v[4];
    void *user = reinterpret_cast<void *>(arg);
    if (copy_from_user(v, user, sizeof v))
        return -EFAULT;
    long sum = 0;
    for (uint32_t &x : v) {
        sum += x;
        ++x;
    }
    if (copy_to_user(user, v, sizeof v))
        return -EFAULT;
    return sum;
}

class misc_host_process {
public:
    // argv[0] is run from the path; the host's error output is dropped.
    // Started without a fork: this process may run host threads.
    explicit misc_host_process(const std::vector<std::string> &argv) : proc_(argv, {}, true) {}
    ~misc_host_process() { finish(); }
    misc_host_process(const misc_host_process &) = delete;
    misc_host_process &operator=(const misc_host_process &) = delete;

    // Its first line: true with the host word's address and the host's
    // process id (as it sees itself) once it serves.
    bool ready(unsigned long long *host_word, int *host_pid)
    {
        std::string line;
        return proc_.read_line(&line) && std::sscanf(line.c_str(), "ready %llu %d", host_word, host_pid) == 2;
    }
    // Ends its input, so it deregisters and reports; the host word's last
    // value (0 when it never said).
    unsigned finish()
    {
        unsigned word = 0;
        proc_.close_input();
        std::string line;
        while (proc_.read_line(&line))
            std::sscanf(line.c_str(), "host-word %u", &word);
        proc_.wait();
        return word;
    }
    // A power cut: the host dies without removing its node.
    void kill_now() { proc_.kill_now(); }

private:
    spawned_process proc_;
};

}  // namespace zmt_test

#endif
