// zmt-status over 1, 4 and 16 simulated cards: the report's wall time and
// its control-device round trips (requests the shell sent), per card beside
// the least the report needs (one request per distinct command it sends to
// a card). zmt-status and zmt-sim run as the separate programs they are.
//
//   bench_status [--repeat R] [--cards N]...
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace {

const std::string sim_tool = std::string(ZMT_BINARY_DIR) + "/sim/host/zmt-sim";
const std::string status_tool = std::string(ZMT_BINARY_DIR) + "/src/utils/zmt-status/zmt-status";

// Starts words[0], which must be a path since posix_spawn does not search the PATH. The child
// inherits this environment plus extra_env. Returns its pid, which the caller must wait for, or -1
// if it could not be started.
pid_t spawn(const std::vector<std::string>& words, const std::vector<std::string>& extra_env, int in_fd,
            const std::string& out, const std::string& err)
{
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // A child without an input descriptor reads end of file at once instead of sharing the
    // terminal.
    if (in_fd >= 0)
        posix_spawn_file_actions_adddup2(&fa, in_fd, 0);
    else
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // argv needs writable strings, hence the copy. The pointers stay good because w is not changed
    // after they are taken; env below follows the same rule.
    std::vector<std::string> w = words;
    std::vector<char*> argv;
    for (auto& s : w)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
        env.emplace_back(*e);
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> envp;
    for (auto& s : env)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, words[0].c_str(), &fa, nullptr, argv.data(), envp.data()) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// Reads pairs of a word and a number until key turns up. A missing file, a missing key or a value
// that is not a number before it gives 0.
uint64_t read_count(const std::string& path, const char* key)
{
    std::ifstream f(path);
    std::string k;
    uint64_t v = 0;
    while (f >> k >> v) {
        if (k == key)
            return v;
    }
    return 0;
}

// seconds is the median of the timed runs, while both counts come from the last one. ok means that
// at least one timed run succeeded.
struct figures {
    double seconds = 0;
    uint64_t round_trips = 0;
    uint64_t distinct = 0;
    bool ok = false;
};

// Starts one host with the given number of cards, waits for their device nodes, times the status
// tool, then unloads the host and waits for it to exit. dir must be fresh, since leftover nodes
// would look like a host that is up.
figures run_cards(unsigned cards, unsigned repeat, const std::string& dir)
{
    figures best;
    std::vector<std::string> sim = {sim_tool, "--root", dir + "/root"};
    for (unsigned i = 0; i < cards; ++i) {
        sim.push_back("--small-card");
        sim.push_back(dir + "/card" + std::to_string(i));
    }
    // The read end becomes the host's standard input. The write end stays open here so that the
    // unload command can be sent after the last run.
    int fds[2];
    if (::pipe(fds) != 0)
        return best;
    const pid_t host = spawn(sim, {}, fds[0], dir + "/sim.out", dir + "/sim.err");
    ::close(fds[0]);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
    bool up = false;
    // If the spawn failed, the loop is skipped and up stays false, which skips the timed runs too.
    while (host > 0 && std::chrono::steady_clock::now() < deadline) {
        // Counted anew on each pass: the host is up once zmc0 to zmc(cards - 1) all exist.
        unsigned n = 0;
        for (unsigned i = 0; i < cards; ++i)
            n += std::filesystem::exists(dir + "/root/dev/zmc" + std::to_string(i)) ? 1 : 0;
        if (n == cards) {
            up = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::vector<double> times;
    // One run more than repeat, because run 0 warms up and is not recorded.
    for (unsigned r = 0; up && r < repeat + 1; ++r) {
        const std::string counts = dir + "/counts";
        const auto start = std::chrono::steady_clock::now();
        const pid_t p = spawn({status_tool, "-a"}, {"ZMT_SYSROOT=" + dir + "/root", "ZMT_SHELL_COUNT_FILE=" + counts},
                              -1, dir + "/status.out", dir + "/status.err");
        int st = 0;
        // A failed run ends the series. Times recorded before it still count, so the median may
        // then rest on fewer than repeat runs.
        if (p < 0 || ::waitpid(p, &st, 0) != p || !WIFEXITED(st) || WEXITSTATUS(st) != 0)
            break;
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (r == 0)
            continue;  // the untimed warm-up run
        times.push_back(s);
        best.round_trips = read_count(counts, "requests");
        best.distinct = read_count(counts, "distinct_per_device");
        best.ok = true;
    }
    if (!times.empty()) {
        std::sort(times.begin(), times.end());
        // With 3 times this is the middle one; with 4 it is the third, the upper of the middle
        // two.
        best.seconds = times[times.size() / 2];
    }
    // The size less one leaves out the terminating zero byte, so the host reads just the line.
    const char unload[] = "unload\n";
    // The empty branch uses the result of write without acting on it; the cleanup below is the
    // same either way.
    if (::write(fds[1], unload, sizeof(unload) - 1) < 0) {
    }
    ::close(fds[1]);
    // Waiting here lets main remove the directory without the host still using it.
    if (host > 0) {
        int st = 0;
        ::waitpid(host, &st, 0);
    }
    return best;
}

}  // namespace

int main(int argc, char** argv)
{
    unsigned repeat = 3;
    std::vector<unsigned> card_counts;
    for (int i = 1; i < argc; ++i) {
        // The value is consumed by the ++i inside. Zero, negative and non-numeric values become 1,
        // which also keeps the division by cards valid. An option without its value falls through
        // to the usage message.
        if (std::strcmp(argv[i], "--repeat") == 0 && i + 1 < argc)
            repeat = static_cast<unsigned>(std::max(1, std::atoi(argv[++i])));
        else if (std::strcmp(argv[i], "--cards") == 0 && i + 1 < argc)
            card_counts.push_back(static_cast<unsigned>(std::max(1, std::atoi(argv[++i]))));
        else {
            std::fprintf(stderr, "usage: %s [--repeat R] [--cards N]...\n", argv[0]);
            return 2;
        }
    }
    if (card_counts.empty())
        card_counts = {1, 4, 16};
    std::printf("%6s %12s %14s %16s %14s\n", "cards", "wall ms", "round trips", "per card", "least per card");
    int rc = 0;
    for (unsigned cards : card_counts) {
        // Each card count gets a new directory, so device nodes and counts from the previous one
        // cannot be mistaken for its own.
        char tmpl[] = "/tmp/zmt-bench-status-XXXXXX";
        const char* d = ::mkdtemp(tmpl);
        if (d == nullptr)
            return 1;
        const figures f = run_cards(cards, repeat, d);
        // With an error code, a failed removal does not throw and the remaining card counts still
        // run.
        std::error_code ec;
        std::filesystem::remove_all(d, ec);
        if (!f.ok) {
            std::printf("%6u  failed\n", cards);
            rc = 1;
            continue;
        }
        // Round trips are a total over the cards and are divided here: 64 over 16 cards prints
        // 4.0. The distinct count is per device already and prints as read.
        std::printf("%6u %12.1f %14llu %16.1f %14llu\n", cards, f.seconds * 1000.0,
                    static_cast<unsigned long long>(f.round_trips),
                    static_cast<double>(f.round_trips) / cards, static_cast<unsigned long long>(f.distinct));
    }
    return rc;
}
