// Clients in processes of their own, for tests whose process runs the
// simulated host's threads.
//
// A child forked from such a process can inherit an allocator lock that a
// host thread held at the fork (the sanitizers' allocator takes none of its
// locks around fork), and then hangs on its first allocation. So:
//
// - run_client(fn) runs fn in a child started with vfork: the child borrows
//   this process's memory while the calling thread waits for it, the host's
//   threads keep running here, and any allocator lock the child meets is
//   released by its holder as usual. fn's result is the child's exit code.
//   The child shares this process's memory, so fn reports only through its
//   result (no test assertions, no buffered output left behind) and must
//   not start threads. What it changes in the environment is undone when it
//   ends, and what it allocates and never frees is not taken for a leak.
//
// - spawned_process starts a separate executable (posix_spawn) for a client
//   that must run while the test goes on, with its standard input and
//   output on pipes.
#ifndef ZMT_TESTS_SUPPORT_CLIENT_PROCESS_H
#define ZMT_TESTS_SUPPORT_CLIENT_PROCESS_H

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define ZMT_TEST_LSAN_DISABLE() __lsan_disable()
#define ZMT_TEST_LSAN_ENABLE() __lsan_enable()
#else
#define ZMT_TEST_LSAN_DISABLE() ((void)0)
#define ZMT_TEST_LSAN_ENABLE() ((void)0)
#endif

extern char **environ;

namespace zmt_test {

namespace detail {

// Waits for pid; its exit code, or -1 when it did not exit normally.
inline int exit_code_of(pid_t pid)
{
    int status = 0;
    pid_t r;
    do {
        r = waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

inline std::vector<char *> environment_now()
{
    std::vector<char *> e;
    for (char **p = environ; p != nullptr && *p != nullptr; ++p)
        e.push_back(*p);
    return e;
}

// Puts back the entries saved before the child ran (the strings themselves
// outlive any change: the C library never frees what an environment held).
inline void restore_environment(char **saved_array, const std::vector<char *> &saved)
{
    if (environ == saved_array && environment_now() == saved)
        return;
    clearenv();
    for (char *entry : saved)
        putenv(entry);
}

// The child's side: never returns.
[[noreturn]] inline void run_child(const std::function<int()> &fn)
{
    int code = 125;
    try {
        code = fn();
    } catch (...) {
        code = 124;
    }
    _exit(code);
}

}  // namespace detail

// Runs fn in a child process and waits for it. The child's exit code (fn's
// result, 0..255), or -1 when it could not start or did not exit normally;
// *child_pid gets the child's process id.
inline int run_client(const std::function<int()> &fn, pid_t *child_pid = nullptr)
{
    char **saved_array = environ;
    const std::vector<char *> saved = detail::environment_now();
    ZMT_TEST_LSAN_DISABLE();
    const pid_t pid = vfork();
    if (pid == 0)
        detail::run_child(fn);
    ZMT_TEST_LSAN_ENABLE();
    detail::restore_environment(saved_array, saved);
    if (child_pid != nullptr)
        *child_pid = pid;
    if (pid < 0)
        return -1;
    return detail::exit_code_of(pid);
}

// An executable run as a client process of its own: argv[0] is looked up
// in the path; extra_env entries ("NAME=value") are added to this process's
// environment for it. Its standard input and output are pipes to the test;
// its error output is the test's, or dropped with drop_errors.
class spawned_process {
public:
    explicit spawned_process(const std::vector<std::string> &argv,
                             const std::vector<std::string> &extra_env = {}, bool drop_errors = false)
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
        std::vector<std::string> env_text;
        for (char **p = environ; p != nullptr && *p != nullptr; ++p)
            env_text.emplace_back(*p);
        for (const std::string &e : extra_env)
            env_text.push_back(e);
        std::vector<char *> env;
        for (std::string &e : env_text)
            env.push_back(e.data());
        env.push_back(nullptr);
        posix_spawn_file_actions_t acts;
        posix_spawn_file_actions_init(&acts);
        posix_spawn_file_actions_adddup2(&acts, to[0], 0);
        posix_spawn_file_actions_adddup2(&acts, from[1], 1);
        if (drop_errors)
            posix_spawn_file_actions_addopen(&acts, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        if (posix_spawnp(&pid, args[0], &acts, nullptr, args.data(), env.data()) == 0)
            pid_ = pid;
        posix_spawn_file_actions_destroy(&acts);
        close(to[0]);
        close(from[1]);
        if (pid_ < 0) {
            close(to[1]);
            close(from[0]);
            return;
        }
        in_ = to[1];
        out_ = fdopen(from[0], "r");
    }
    ~spawned_process()
    {
        close_input();
        if (out_ != nullptr)
            fclose(out_);
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            detail::exit_code_of(pid_);
        }
    }
    spawned_process(const spawned_process &) = delete;
    spawned_process &operator=(const spawned_process &) = delete;

    bool started() const { return pid_ > 0 && out_ != nullptr; }
    pid_t pid() const { return pid_; }

    // One line of its output without the newline; false at its end.
    bool read_line(std::string *line)
    {
        char buf[256];
        if (out_ == nullptr || std::fgets(buf, sizeof buf, out_) == nullptr)
            return false;
        *line = buf;
        if (!line->empty() && line->back() == '\n')
            line->pop_back();
        return true;
    }
    bool write_line(const std::string &line)
    {
        const std::string text = line + "\n";
        return in_ >= 0 && write(in_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }
    void close_input()
    {
        if (in_ >= 0) {
            close(in_);
            in_ = -1;
        }
    }
    // Ends it at once (SIGKILL), as a power cut would.
    void kill_now()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            detail::exit_code_of(pid_);
            pid_ = -1;
        }
    }
    // Ends its input and waits for it: its exit code, or -1.
    int wait()
    {
        close_input();
        if (pid_ <= 0)
            return -1;
        const int code = detail::exit_code_of(pid_);
        pid_ = -1;
        return code;
    }

private:
    pid_t pid_ = -1;
    int in_ = -1;
    FILE *out_ = nullptr;
};

}  // namespace zmt_test

#endif
