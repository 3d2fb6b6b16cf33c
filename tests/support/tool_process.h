// Runs an outside program (a real client tool) as a separate process with
// posix_spawn, its standard output and error captured in files, and waits
// for it with a deadline after which it is killed. Safe in processes that
// run the simulated host's threads (no fork).
#ifndef ZMT_TESTS_SUPPORT_TOOL_PROCESS_H
#define ZMT_TESTS_SUPPORT_TOOL_PROCESS_H

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace zmt_test {

struct tool_result {
    int status = -1;      // exit status; -1 when it did not start or was killed
    bool timed_out = false;
    std::string out;      // standard output
    std::string err;      // standard error
};

inline std::string slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// True when the program is on the path.
inline bool have_tool(const std::string &name) {
    std::string cmd = "command -v " + name + " >/dev/null 2>&1";
    return system(cmd.c_str()) == 0;
}

// Starts argv (argv[0] from the path) with the environment envp; *pid is
// the child or -1.
// Standard input is the file `in` (nothing to read unless given).
inline void spawn_tool(const std::vector<std::string> &argv, const std::string &out,
                       const std::string &err, pid_t *pid, char *const *envp = environ,
                       const std::string &in = "/dev/null") {
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawnp(pid, args[0], &fa, nullptr, args.data(), envp) != 0)
        *pid = -1;
    posix_spawn_file_actions_destroy(&fa);
}

// Waits for pid until the deadline, then kills it: the exit status, or -1.
inline int wait_tool(pid_t pid, std::chrono::seconds limit, bool *timed_out) {
    auto end = std::chrono::steady_clock::now() + limit;
    int st = 0;
    for (;;) {
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid)
            return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        if (r < 0)
            return -1;
        if (std::chrono::steady_clock::now() > end) {
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
            if (timed_out)
                *timed_out = true;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

inline tool_result run_tool(const std::vector<std::string> &argv,
                            std::chrono::seconds limit = std::chrono::seconds(120)) {
    tool_result r;
    char dir[] = "/tmp/zmt-tool-XXXXXX";
    if (!mkdtemp(dir))
        return r;
    std::string out = std::string(dir) + "/out", err = std::string(dir) + "/err";
    pid_t pid;
    spawn_tool(argv, out, err, &pid);
    if (pid > 0)
        r.status = wait_tool(pid, limit, &r.timed_out);
    r.out = slurp(out);
    r.err = slurp(err);
    unlink(out.c_str());
    unlink(err.c_str());
    rmdir(dir);
    return r;
}

}  // namespace zmt_test

#endif
