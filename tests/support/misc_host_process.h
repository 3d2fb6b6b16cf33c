// The misc-device host of tests/sim/vmk/misc_host_helper.cpp run as a
// process of its own (optionally under a launcher such as unshare), with
// its standard input and output on pipes, and the device operation it
// serves (add one to four u32 at the caller's address, answer their sum)
// for in-process devices that behave the same.
#ifndef ZMT_TESTS_SUPPORT_MISC_HOST_PROCESS_H
#define ZMT_TESTS_SUPPORT_MISC_HOST_PROCESS_H

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <vmk/usercopy.h>

extern char **environ;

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
    explicit misc_host_process(const std::vector<std::string> &argv)
    {
        int to[2], from[2];
        if (pipe2(to, O_CLOEXEC) != 0)
            return;
        if (pipe2(from, O_CLOEXEC) != 0) {
            close(to[0]);
            close(to[1]);
            return;
        }
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        // Started without a fork: this process may run host threads.
        posix_spawn_file_actions_t acts;
        posix_spawn_file_actions_init(&acts);
        posix_spawn_file_actions_adddup2(&acts, to[0], 0);
        posix_spawn_file_actions_adddup2(&acts, from[1], 1);
        posix_spawn_file_actions_addopen(&acts, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        if (posix_spawnp(&pid, args[0], &acts, nullptr, args.data(), environ) == 0)
            pid_ = pid;
        posix_spawn_file_actions_destroy(&acts);
        if (pid_ < 0) {
            for (int fd : {to[0], to[1], from[0], from[1]})
                close(fd);
            return;
        }
        close(to[0]);
        close(from[1]);
        in_ = to[1];
        out_ = fdopen(from[0], "r");
    }
    ~misc_host_process()
    {
        finish();
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    misc_host_process(const misc_host_process &) = delete;
    misc_host_process &operator=(const misc_host_process &) = delete;

    // Its first line: true with the host word's address and the host's
    // process id (as it sees itself) once it serves.
    bool ready(unsigned long long *host_word, int *host_pid)
    {
        char line[160] = {};
        return out_ != nullptr && std::fgets(line, sizeof line, out_) != nullptr &&
               std::sscanf(line, "ready %llu %d", host_word, host_pid) == 2;
    }
    // Ends its input, so it deregisters and reports; the host word's last
    // value (0 when it never said).
    unsigned finish()
    {
        unsigned word = 0;
        if (in_ >= 0) {
            close(in_);
            in_ = -1;
        }
        if (out_ != nullptr) {
            char line[160];
            while (std::fgets(line, sizeof line, out_) != nullptr)
                std::sscanf(line, "host-word %u", &word);
            fclose(out_);
            out_ = nullptr;
        }
        if (pid_ > 0) {
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        return word;
    }
    // A power cut: the host dies without removing its node.
    void kill_now()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

private:
    pid_t pid_ = -1;
    int in_ = -1;
    FILE *out_ = nullptr;
};

}  // namespace zmt_test

#endif
