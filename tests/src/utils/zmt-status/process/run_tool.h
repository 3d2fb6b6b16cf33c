// Running a utility or zmt-sim as a separate program, the way an
// administrator runs it in the host's shell: its output, its exit status,
// with ZMT_SYSROOT naming the host's system root.
#ifndef TESTS_SRC_UTILS_ZMT_STATUS_RUN_TOOL_H
#define TESTS_SRC_UTILS_ZMT_STATUS_RUN_TOOL_H

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/tool_process.h"

namespace zmt_test {

inline std::vector<std::string> environment_with(const std::string& sysroot)
{
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "ZMT_SYSROOT=", 12) != 0 && std::strncmp(*e, "TZ=", 3) != 0)
            env.emplace_back(*e);
    }
    env.push_back("ZMT_SYSROOT=" + sysroot);
    env.push_back("TZ=UTC");
    return env;
}

// Runs program with args under sysroot and waits for it (bounded: a program
// still running after two minutes is killed and reported as -1). `input` is
// what the program reads on its standard input (an administrator's answers).
inline tool_result run_tool(const std::string& program, const std::vector<std::string>& args,
                            const std::string& sysroot, const std::string& scratch,
                            const std::string& input = std::string())
{
    const std::string out = scratch + "/tool.out", err = scratch + "/tool.err", in = scratch + "/tool.in";
    {
        std::ofstream answers(in, std::ios::trunc);
        answers << input;
    }
    std::vector<std::string> words = {program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<std::string> env = environment_with(sysroot);
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    tool_result r;
    pid_t pid = -1;
    spawn_tool(words, out, err, &pid, envp.data(), in);
    if (pid < 0)
        return r;
    r.status = wait_tool(pid, std::chrono::seconds(120), &r.timed_out);
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
}

// A directory of the test's own with an empty host root under it; removed
// with everything in it when the test ends.
class scratch_dir {
public:
    explicit scratch_dir(const std::string& prefix)
    {
        std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
        if (::mkdtemp(tmpl.data()) != nullptr)
            path_ = tmpl;
        std::filesystem::create_directories(path_ + "/root");
    }
    ~scratch_dir()
    {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Compares got with the golden file at path; ZMT_UPDATE_GOLDEN=1 writes
// the file anew instead. note is added to a mismatch's report.
inline void expect_golden_file(const std::string& path, const std::string& got, const std::string& note = {})
{
    const char* update = std::getenv("ZMT_UPDATE_GOLDEN");
    if (update != nullptr && *update == '1') {
        std::ofstream(path) << got;
        return;
    }
    ASSERT_TRUE(std::filesystem::exists(path)) << "no golden file " << path;
    EXPECT_EQ(got, slurp(path)) << path << note;
}

// zmt-sim serving its cards under a root of its own until the test ends.
class sim_host {
public:
    sim_host(const std::string& sim, const std::string& dir, const std::vector<std::string>& args,
             unsigned expected_devices)
        : root_(dir + "/root")
    {
        int fds[2];
        if (::pipe(fds) != 0)
            return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
        posix_spawn_file_actions_addclose(&fa, fds[1]);
        posix_spawn_file_actions_addopen(&fa, 1, (dir + "/sim.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&fa, 2, (dir + "/sim.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<std::string> words = {sim, "--root", root_};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        const int rc = posix_spawn(&pid_, sim.c_str(), &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        ::close(fds[0]);
        stdin_ = fds[1];
        if (rc != 0) {
            pid_ = -1;
            return;
        }
        // Up once every expected control device is served.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        while (std::chrono::steady_clock::now() < deadline) {
            unsigned n = 0;
            for (unsigned i = 0; i < expected_devices; ++i)
                n += std::filesystem::exists(root_ + "/dev/zmc" + std::to_string(i)) ? 1 : 0;
            if (n == expected_devices) {
                up_ = true;
                break;
            }
            int st = 0;
            if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ~sim_host()
    {
        if (stdin_ >= 0) {
            const char cmd[] = "unload\n";
            if (::write(stdin_, cmd, sizeof(cmd) - 1) < 0) {
            }
            ::close(stdin_);
        }
        if (pid_ > 0) {
            int st = 0;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (::waitpid(pid_, &st, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() > deadline) {
                    ::kill(pid_, SIGKILL);
                    ::waitpid(pid_, &st, 0);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
    }
    sim_host(const sim_host&) = delete;
    sim_host& operator=(const sim_host&) = delete;

    bool up() const { return up_; }
    const std::string& root() const { return root_; }
    // Writes one command line to zmt-sim's standard input ("hold-erases").
    bool send(const std::string& command)
    {
        const std::string line = command + "\n";
        return stdin_ >= 0 && ::write(stdin_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    }

private:
    std::string root_;
    pid_t pid_ = -1;
    int stdin_ = -1;
    bool up_ = false;
};

}  // namespace zmt_test

#endif
