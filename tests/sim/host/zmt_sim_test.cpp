// zmt-sim as a process: load and unload, bad command lines, a plugged card
// and the reboot path, checked by exit status and the lines it prints.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// Starts the zmt-sim binary as a child process for each check, feeds it a prepared standard input,
// waits for it to end and compares its exit status and captured text with what is expected. The
// driver's own lines are looked for in standard output, the simulator's messages in standard
// error. Runs within one test share a temporary directory, so card files left by one run are found
// by the next, and some tests depend on that order.
extern char **environ;

namespace {

const std::string k_sim = std::string(ZMT_BINARY_DIR) + "/sim/host/zmt-sim";

// The default of -1 also stands for a child that never started, so neither case can match the
// statuses 0, 1 and 2 that the tests expect.
struct run_result {
    int status = -1;  // exit status, -1 when it did not exit normally
    std::string out;
    std::string err;
};

// A file that cannot be opened gives an empty string rather than an error.
std::string slurp(const std::string &path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

class ZmtSim : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place and returns a pointer into this array, so the template
        // must be writable and the result is copied into dir_ before SetUp returns.
        char tmpl[] = "/tmp/zmt-sim-test-XXXXXX";
        char *d = mkdtemp(tmpl);
        ASSERT_NE(d, nullptr);
        dir_ = d;
        ASSERT_TRUE(std::filesystem::exists(k_sim)) << k_sim;
    }
    void TearDown() override {
        std::error_code ec;
        // With the error_code overload a failed removal does not throw out of TearDown.
        std::filesystem::remove_all(dir_, ec);
    }

    // Runs zmt-sim with args, standard input from `input`, and waits for it.
    run_result run(const std::vector<std::string> &args, const std::string &input = "") {
        const std::string in = dir_ + "/stdin", out = dir_ + "/stdout", err = dir_ + "/stderr";
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the child opens it. With the default empty input the child reads end of
        // file at once.
        std::ofstream(in) << input;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
        // O_TRUNC drops the output of an earlier run in the same test, so each result holds one
        // run's text. Files also let the parent wait first and read later, where a full pipe would
        // block the child.
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<std::string> words = {k_sim, "--root", dir_ + "/root"};
        words.insert(words.end(), args.begin(), args.end());
        // These pointers refer to the strings in words, which must neither change nor go away
        // until posix_spawn has returned.
        std::vector<char *> argv;
        for (auto &w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        run_result r;
        pid_t pid = -1;
        int rc = posix_spawn(&pid, k_sim.c_str(), &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        // posix_spawn returns the error number itself, and pid is meaningful only when that is 0.
        // ADD_FAILURE is used since the ASSERT macros cannot return from a function that yields a
        // value.
        if (rc != 0) {
            ADD_FAILURE() << "cannot start " << k_sim;
            return r;
        }
        int st = 0;
        waitpid(pid, &st, 0);
        // A child that exits with 2 gives 2; one killed by a signal gives -1.
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        r.out = slurp(out);
        r.err = slurp(err);
        return r;
    }

    std::string dir_;
};

bool has(const std::string &text, const std::string &what) {
    return text.find(what) != std::string::npos;
}

TEST_F(ZmtSim, LoadsAndUnloadsEveryBuild) {
    for (const char *build : {"scsi-v2_0_0_0", "scsi-v2_2_0_0", "block"}) {
        run_result r = run({"--oneshot", "--module", build});
        EXPECT_EQ(r.status, 0) << build << "\n" << r.err;
        EXPECT_TRUE(has(r.err, "zmt-sim: loaded ")) << r.err;
        EXPECT_TRUE(has(r.out, "<6>zmtinf Using Linux I/O Scheduler")) << r.out;
        EXPECT_TRUE(has(r.out, "<6>zmtinf Brevon driver 3.2.8.1350")) << r.out;
        EXPECT_TRUE(has(r.out, "<6>zmtinf Brevon driver unloaded...")) << r.out;
        EXPECT_FALSE(has(r.out, "Failed to load")) << r.out;
        EXPECT_FALSE(has(r.err, "leaked")) << r.err;
    }
}

TEST_F(ZmtSim, BadCommandLinesFailWithAClearMessage) {
    struct bad_case {
        std::vector<std::string> args;
        int status;
        const char *message;
    };
    // Status 1 goes with a module parameter that is refused, status 2 with the simulator's own
    // options. So "--param use_workqueue" ends with 1, as the parameter lacks its value, but a
    // bare "--param" ends with 2.
    const bad_case cases[] = {
        {{"--oneshot", "no_such_param=1"}, 1, "unknown module parameter 'no_such_param'"},
        {{"--oneshot", "max_requests=lots"}, 1, "module parameter 'max_requests': 'lots' is not an integer"},
        {{"--oneshot", "--param", "use_workqueue"}, 1, "module parameter 'use_workqueue' needs a value"},
        {{"--oneshot", "--module", "floppy"}, 2, "zmt-sim: unknown module build 'floppy'"},
        {{"--oneshot", "--frobnicate"}, 2, "zmt-sim: unknown option '--frobnicate'"},
        {{"--oneshot", "--param"}, 2, "zmt-sim: --param needs a value"},
        {{"--oneshot", "--iscsi-port", "70000"}, 2, "zmt-sim: --iscsi-port: a port is a number from 0 to 65535"},
        {{"--oneshot", "--nbd-port", "x"}, 2, "zmt-sim: --nbd-port: a port is a number from 0 to 65535"},
        {{"--oneshot", "--format-uuid", "0123-4567"}, 2, "zmt-sim: --format-uuid: not a UUID: '0123-4567'"},
    };
    for (const auto &c : cases) {
        run_result r = run(c.args);
        EXPECT_EQ(r.status, c.status) << c.message << "\n" << r.err;
        EXPECT_TRUE(has(r.err, c.message)) << r.err;
        // The version line must be absent: a bad command line has to stop the run before the
        // driver announces itself.
        EXPECT_FALSE(has(r.out, "Brevon driver 3.2.8.1350")) << c.message;
    }
}

TEST_F(ZmtSim, ExportsListenOnChosenPorts) {
    // Port 0 leaves the choice to the system, so the checks below stop at the colon before the
    // number.
    run_result r = run({"--oneshot", "--iscsi-port", "0", "--nbd-port", "0"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.err, "zmt-sim: iSCSI portal 127.0.0.1:")) << r.err;
    EXPECT_TRUE(has(r.err, "zmt-sim: NBD server 127.0.0.1:")) << r.err;
}

TEST_F(ZmtSim, SmallCardIsPluggedAndKeptInItsDirectory) {
    const std::string card = dir_ + "/c0";
    run_result r = run({"--oneshot", "--small-card", card});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.err, "zmt-sim: card c0 (" + card + ") at 0000:01:00.0")) << r.err;
    EXPECT_TRUE(has(r.out, "<6>zmtinf Brevon driver unloaded...")) << r.out;
    EXPECT_FALSE(std::filesystem::is_empty(card));
    // The second run opens the same card again: a power cycle.
    r = run({"--oneshot", "--small-card", card});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.err, "zmt-sim: card c0 (" + card + ") at 0000:01:00.0")) << r.err;
}

// Every plugged card is probed while the module loads and removed while it
// unloads: in minimal mode without a readable board EEPROM, running with
// brevon_load_midprom=0.
TEST_F(ZmtSim, PluggedCardsComeUpAtLoadAndGoAwayAtUnload) {
    const std::string c0 = dir_ + "/c0", c1 = dir_ + "/c1";
    // A new card boots from its board EEPROM and comes up whole.
    run_result r = run({"--oneshot", "--small-card", c0});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "<6>zmtinf Brevon-785 0000:01:00.0: probed zmc0")) << r.out;
    EXPECT_FALSE(has(r.out, "MINIMAL MODE")) << r.out;
    EXPECT_TRUE(has(r.out, "<6>zmtinf Brevon-785 0000:01:00.0: removing zmc0")) << r.out;
    // Both offsets are in the same stream, so this checks the order of the two lines, which
    // separate searches cannot.
    EXPECT_LT(r.out.find("removing zmc0"), r.out.find("Brevon driver unloaded...")) << r.out;

    // Without its board EEPROM the same card has no board data to load.
    {
        // card.conf was left by the run above. The assertion must come before replace, which
        // throws when given npos as its position.
        std::string conf = slurp(c0 + "/card.conf");
        const std::string on = "board_eeproms = 1";
        ASSERT_NE(conf.find(on), std::string::npos) << conf;
        conf.replace(conf.find(on), on.size(), "board_eeproms = 0");
        std::ofstream(c0 + "/card.conf") << conf;
    }
    r = run({"--oneshot", "--small-card", c0});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "<6>zmtinf Brevon 0000:01:00.0: probed zmc0")) << r.out;
    EXPECT_TRUE(has(r.out, "MINIMAL MODE DRIVER: failed to load midprom data")) << r.out;
    EXPECT_TRUE(has(r.out, "<6>zmtinf Brevon 0000:01:00.0: removing zmc0")) << r.out;

    // c0 still has board_eeproms = 0 from the edit above and c1 is new, yet neither may report
    // minimal mode when the parameter turns the loading off. Addresses and zmc numbers follow the
    // order of the options.
    r = run({"--oneshot", "--small-card", c0, "--small-card", c1, "brevon_load_midprom=0"});
    EXPECT_EQ(r.status, 0) << r.err;
    for (const char *line : {"Brevon 0000:01:00.0: probed zmc0", "Brevon 0000:02:00.0: probed zmc1",
                             "Brevon 0000:01:00.0: removing zmc0", "Brevon 0000:02:00.0: removing zmc1"})
        EXPECT_TRUE(has(r.out, line)) << line << "\n" << r.out;
    EXPECT_FALSE(has(r.out, "MINIMAL MODE")) << r.out;
    EXPECT_FALSE(has(r.err, "leaked")) << r.err;
}

TEST_F(ZmtSim, RebootRunsTheDriverNotifierBeforeTheUnload) {
    struct reboot_case {
        std::vector<std::string> args;
        const char *input;
        const char *unloading;  // the line of an interactive stop, or null
    };
    // Reboot is requested by option alone, by a command on standard input, and by option with a
    // plain unload command.
    const reboot_case cases[] = {
        {{"--oneshot", "--reboot"}, "", nullptr},
        {{}, "reboot\n", "zmt-sim: unloading (asked)"},
        {{"--reboot"}, "unload\n", "zmt-sim: unloading (asked)"},
    };
    for (const auto &c : cases) {
        run_result r = run(c.args, c.input);
        EXPECT_EQ(r.status, 0) << r.err;
        // The null must be skipped here, because has would build a std::string from it.
        if (c.unloading) {
            EXPECT_TRUE(has(r.err, c.unloading)) << r.err;
        }
        // One notifier: the driver's, so it ran while the driver was loaded.
        EXPECT_TRUE(has(r.err, "zmt-sim: reboot: 1 notifier(s) run")) << r.err;
        EXPECT_TRUE(has(r.out, "<6>zmtinf Brevon driver unloaded...")) << r.out;
    }
    // A plain unload runs no notifier.
    run_result r = run({}, "unload\n");
    EXPECT_EQ(r.status, 0) << r.err;
    // Searching for just "reboot:" rules out the line whatever number of notifiers it reports.
    EXPECT_FALSE(has(r.err, "reboot:")) << r.err;
}

}  // namespace
