// zmt-sim as a separate process serving its disks: started with posix_spawn
// (its standard input a pipe the test holds, its output in files), waited
// for until it prints the URIs of its disks, then stopped by "unload" on
// standard input or killed (a power cut of every card it holds).
#ifndef ZMT_TESTS_SUPPORT_SERVED_HOST_H
#define ZMT_TESTS_SUPPORT_SERVED_HOST_H

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/tool_process.h"

namespace zmt_test {

class served_host {
public:
    served_host() = default;
    served_host(const served_host &) = delete;
    served_host &operator=(const served_host &) = delete;
    ~served_host() { kill_now(); }

    // Starts `sim` with args, output in dir/out and dir/err. False when it
    // cannot start.
    bool start(const std::string &sim, const std::string &dir, const std::vector<std::string> &args) {
        signal(SIGPIPE, SIG_IGN);  // a host that died must not end the test on a write
        out_ = dir + "/sim.out";
        err_ = dir + "/sim.err";
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return false;
        std::vector<std::string> words = {sim};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (auto &w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
        posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int rc = posix_spawn(&pid_, sim.c_str(), &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        close(fds[0]);
        if (rc != 0) {
            close(fds[1]);
            pid_ = -1;
            return false;
        }
        stdin_ = fds[1];
        return true;
    }

    // Waits until the host prints a "disk nbd://" line (and, when asked,
    // a "disk iscsi://" one), or exits, or the limit passes. True with the
    // URIs of the first disk.
    bool wait_for_disks(bool want_iscsi, std::chrono::seconds limit = std::chrono::seconds(120)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            std::istringstream lines(slurp(out_));
            std::string line;
            nbd_uri.clear();
            iscsi_uri.clear();
            while (std::getline(lines, line)) {
                if (line.rfind("disk nbd://", 0) == 0 && nbd_uri.empty())
                    nbd_uri = line.substr(5);
                if (line.rfind("disk iscsi://", 0) == 0 && iscsi_uri.empty())
                    iscsi_uri = line.substr(5);
            }
            if (!nbd_uri.empty() && (!want_iscsi || !iscsi_uri.empty()))
                return true;
            if (exited() || std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    // Asks the host to unload ("reboot": after running the reboot
    // notifiers) and waits for its exit status (-1 when it did not exit
    // normally within the limit; it is then killed).
    int unload(std::chrono::seconds limit = std::chrono::seconds(240), const char *command = "unload") {
        if (stdin_ >= 0) {
            const std::string cmd = std::string(command) + "\n";
            ssize_t n = write(stdin_, cmd.data(), cmd.size());
            (void)n;
            close(stdin_);
            stdin_ = -1;
        }
        return wait_exit(limit);
    }

    // Kills the host at once: every card loses power.
    void kill_now() {
        if (stdin_ >= 0) {
            close(stdin_);
            stdin_ = -1;
        }
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            int st = 0;
            waitpid(pid_, &st, 0);
            pid_ = -1;
        }
    }

    std::string out() const { return slurp(out_); }
    std::string err() const { return slurp(err_); }

    std::string nbd_uri;
    std::string iscsi_uri;

private:
    bool exited() {
        if (pid_ <= 0)
            return true;
        int st = 0;
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            pid_ = -1;
            return true;
        }
        return false;
    }

    int wait_exit(std::chrono::seconds limit) {
        if (pid_ > 0) {
            bool timed_out = false;
            status_ = wait_tool(pid_, limit, &timed_out);
            pid_ = -1;
        }
        return status_;
    }

    pid_t pid_ = -1;
    int stdin_ = -1;
    int status_ = -1;
    std::string out_;
    std::string err_;
};

}  // namespace zmt_test

#endif
