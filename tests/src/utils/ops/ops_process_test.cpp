// The device-operation tools run as an administrator runs them: separate
// programs against zmt-sim with two simulated cards, checked by exit status
// and by whole outputs against golden files (ZMT_UPDATE_GOLDEN=1 writes them
// anew). Progress displays redraw in place; a run's output is kept as its
// last drawing.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <zamtrel/zmt_ioctl.h>

#include "src/utils/zmt-status/process/run_tool.h"

namespace {

using zmt_test::run_tool;
using zmt_test::tool_result;

// Each test's own directory and host root.
struct scratch_dir : zmt_test::scratch_dir {
    scratch_dir() : zmt_test::scratch_dir("zmt-ops-test") {}
};

const std::string attach_tool = ZMT_ATTACH_TOOL;
const std::string detach_tool = ZMT_DETACH_TOOL;
const std::string format_tool = ZMT_FORMAT_TOOL;
const std::string format_2tb_tool = ZMT_FORMAT_2TB_TOOL;
const std::string event_log_tool = ZMT_EVENT_LOG_TOOL;
const std::string status_tool = ZMT_STATUS_TOOL;
const std::string sim_tool = ZMT_SIM_TOOL;
const std::string golden_dir = std::string(ZMT_SOURCE_DIR) + "/tests/src/utils/ops/golden";

// A line redrawn with backspaces becomes its last drawing; the spinner of
// the several-device line and the source revision of the build tag are stand-ins.
std::string normalized(const std::string& text)
{
    std::string out;
    std::istringstream in(text);
    std::string line;
    bool first = true;
    while (std::getline(in, line)) {
        const size_t back = line.rfind('\b');
        if (back != std::string::npos)
            line = line.substr(back + 1);
        line = std::regex_replace(line, std::regex("^ [-/|\\\\] "), " * ");
        if (!first)
            out += "\n";
        out += line;
        first = false;
    }
    if (!text.empty() && text.back() == '\n')
        out += "\n";
    // The option parser names the program by the path it was started by.
    out = std::regex_replace(out, std::regex("(^|\n)/[^ \n]*/(zmt-[a-z0-9-]+): "), "$1$2: ");
    return std::regex_replace(out, std::regex("ostrel@[0-9a-f]{12}"), "ostrel@REVISION");
}

// A run as the golden file keeps it.
std::string transcript(const std::string& tool, const std::vector<std::string>& args, const tool_result& r)
{
    std::string words = std::filesystem::path(tool).filename().string();
    for (const auto& a : args)
        words += " " + a;
    // getopt names the program as it was started: the build tree's path,
    // which differs between checkouts, stands as the program's name.
    std::string err = normalized(r.err);
    for (size_t at = err.find(tool); at != std::string::npos; at = err.find(tool, at))
        err.replace(at, tool.size(), std::filesystem::path(tool).filename().string());
    return "$ " + words + "\n" + normalized(r.out) + "--- stderr\n" + err + "--- exit " +
           std::to_string(r.status) + "\n";
}

void expect_golden(const std::string& name, const std::string& got)
{
    zmt_test::expect_golden_file(golden_dir + "/" + name, got);
}

// --- without a driver

struct cli_case {
    const std::string* tool;
    std::vector<std::string> args;
    int status;
};

TEST(OperationToolsCommandLine, UsageVersionAndNoDriver)
{
    scratch_dir dir;
    const cli_case cases[] = {
        {&attach_tool, {}, 2},
        {&attach_tool, {"-h"}, 0},
        {&attach_tool, {"-v"}, 0},
        {&attach_tool, {"-i", "/dev/zmc0"}, 2},
        {&attach_tool, {"--csi", "/dev/zmc0"}, 2},
        {&attach_tool, {"-q"}, 2},
        {&attach_tool, {"/dev/zmc0"}, 3},
        {&detach_tool, {}, 2},
        {&detach_tool, {"-h"}, 0},
        {&detach_tool, {"-v"}, 0},
        {&detach_tool, {"-x", "/dev/zmc0"}, 2},
        {&detach_tool, {"-q"}, 2},
        {&detach_tool, {"-i", "-q", "/dev/zmc0"}, 3},
        {&detach_tool, {"-q", "-i", "/dev/zmc0"}, 3},
        {&format_tool, {}, 2},
        {&format_tool, {"-h"}, 0},
        {&format_tool, {"-v"}, 0},
        {&format_tool, {"-s", "50", "/dev/zmc0"}, 2},
        {&format_tool, {"-s", "1G", "-o", "2G", "/dev/zmc0"}, 1},
        {&format_tool, {"-k", "/dev/zmc0"}, 2},
        {&format_tool, {"-b", "3M", "/dev/zmc0"}, 2},
        {&format_tool, {"-q", "-r", "/dev/zmc0"}, 3},
        {&format_tool, {"-r", "-q", "/dev/zmc0"}, 3},
        {&format_2tb_tool, {"-s"}, 2},
        {&event_log_tool, {}, 2},
        {&event_log_tool, {"-h"}, 0},
        {&event_log_tool, {"-v"}, 0},
        {&event_log_tool, {"-x", "/dev/zmc0"}, 2},
        // The output file is made before the library starts.
        {&event_log_tool, {"/dev/zmc0", "/nonexistent-dir/log.xml"}, 1},
        {&event_log_tool, {"/dev/zmc0"}, 3},
        {&event_log_tool, {"-m", "/dev/zmc0"}, 3},
    };
    std::string got;
    for (const auto& c : cases) {
        const tool_result r = run_tool(*c.tool, c.args, dir.path() + "/root", dir.path());
        EXPECT_EQ(r.status, c.status);
        got += transcript(*c.tool, c.args, r);
    }
    expect_golden("command-line.txt", got);
}

// --- over simulated cards

class OperationTools : public ::testing::Test {
protected:
    // Small cards unless `full_size` (the realistic geometry a format can
    // plan for).
    void start(unsigned cards, bool prepare, bool full_size = false, std::vector<std::string> args = {})
    {
        for (unsigned i = 0; i < cards; ++i) {
            args.push_back(full_size ? "--card" : "--small-card");
            args.push_back(dir.path() + "/card" + std::to_string(i));
        }
        if (prepare)
            args.push_back("--prepare");
        host = std::make_unique<zmt_test::sim_host>(sim_tool, dir.path(), args, cards);
        ASSERT_TRUE(host->up()) << zmt_test::slurp(dir.path() + "/sim.err");
        if (!prepare)
            return;
        // The devices are served before the host has formatted and attached
        // them: wait for its word on each.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        for (;;) {
            const std::string log = zmt_test::slurp(dir.path() + "/sim.err");
            unsigned done = 0;
            for (unsigned i = 0; i < cards; ++i)
                done += log.find("zmt-sim: zmc" + std::to_string(i) + ": attached\n") != std::string::npos;
            if (done == cards)
                break;
            ASSERT_EQ(log.find("could not be attached"), std::string::npos) << log;
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << log;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    // Runs a tool, checks its status and adds its run to the transcript.
    // `input`: the administrator's answers to the tool's questions.
    tool_result run(const std::string& tool, const std::vector<std::string>& args, int status,
                    const std::string& input = std::string())
    {
        const tool_result r = run_tool(tool, args, host->root(), dir.path(), input);
        EXPECT_EQ(r.status, status) << transcript(tool, args, r);
        log += transcript(tool, args, r);
        if (!input.empty()) {
            std::string words = input;
            std::replace(words.begin(), words.end(), '\n', ' ');
            log += "--- answered " + words.substr(0, words.find_last_not_of(' ') + 1) + "\n";
        }
        return r;
    }

    scratch_dir dir;
    std::unique_ptr<zmt_test::sim_host> host;
    std::string log;
};

TEST_F(OperationTools, DetachAndAttachTwoCardsAndBack)
{
    start(2, true);
    run(attach_tool, {"/dev/zmc0"}, 0);                 // already attached
    run(detach_tool, {"/dev/zmc0", "/dev/zmc1"}, 0);    // several devices: one line
    run(detach_tool, {"/dev/zmc1"}, 0);                 // already detached
    run(detach_tool, {"-q", "/dev/zmc0"}, 0);
    run(attach_tool, {"-r", "/dev/zmc0"}, 0);           // one device: the bar
    run(attach_tool, {"-q", "-c", "/dev/zmc1"}, 0);
    run(attach_tool, {"/dev/zmc0", "/dev/zmc1"}, 0);
    run(attach_tool, {"/dev/zmc7"}, 3);                  // no such device
    run(detach_tool, {"/dev/zmc1", "/dev/zmc7"}, 3);    // one of two fails
    run(attach_tool, {"/dev/zmc1", "/dev/zmc7", "/dev/zmc0"}, 3);
    expect_golden("detach-attach-two-cards.txt", log);
}

// While the driver's own attach runs (held in the host where it starts its
// groomer, as a slow log recovery would keep it), the device is busy:
// zmt-detach retries, then says so with status 7 and leaves the attach
// alone, which ends as usual and then detaches.
TEST_F(OperationTools, DetachWhileTheDriverAttachesIsBusy)
{
    const std::string release = dir.path() + "/release";
    start(1, false, false, {"--prepare", "--hold-thread", "-groom:" + release});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!std::filesystem::exists(release + ".held")) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << zmt_test::slurp(dir.path() + "/sim.err");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    run(detach_tool, {"/dev/zmc0"}, 7);
    run(detach_tool, {"-q", "/dev/zmc0"}, 7);
    std::ofstream(release).put('\n');
    for (;;) {
        const std::string sim_log = zmt_test::slurp(dir.path() + "/sim.err");
        if (sim_log.find("zmt-sim: zmc0: attached\n") != std::string::npos)
            break;
        ASSERT_EQ(sim_log.find("could not be attached"), std::string::npos) << sim_log;
        ASSERT_LT(std::chrono::steady_clock::now(), deadline + std::chrono::seconds(120)) << sim_log;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    run(detach_tool, {"/dev/zmc0"}, 0);
    expect_golden("detach-busy.txt", log);
}

TEST_F(OperationTools, FormatRefusesWhatItCannotPlanAndFormatsWhatItCan)
{
    start(2, true);
    run(format_tool, {"-y", "/dev/zmc0"}, 7);                 // attached
    // Several failing devices: the last one's status is the run's.
    run(format_tool, {"-y", "/dev/zmc0", "/dev/zmc7"}, 3);
    run(format_tool, {"-y", "/dev/zmc7", "/dev/zmc0"}, 7);
    run(detach_tool, {"-q", "/dev/zmc1"}, 0);
    // More than the small card's default capacity: refused, with the
    // reason, and nothing formatted.
    run(format_tool, {"-y", "-s", "1G", "/dev/zmc1"}, 2);
    // The attached card is refused; the detached small card is planned
    // with its default capacity and formatted.
    run(format_2tb_tool, {"-y", "/dev/zmc0", "/dev/zmc1"}, 7);
    run(attach_tool, {"/dev/zmc1"}, 0);
    expect_golden("format-refusals.txt", log);
}

// The questions a format asks before it destroys anything, answered as an
// administrator would; no answer here lets a format start, so both blank
// cards stay blank.
TEST_F(OperationTools, FormatAsksBeforeItDestroysAnything)
{
    start(2, false, true);
    // The plan, the 2 TB note of that variant and the final question: no.
    run(format_2tb_tool, {"/dev/zmc0"}, 9, "n\n");
    run(format_tool, {"-b", "512B", "/dev/zmc0"}, 9, "n\n");
    // No answer at all counts as no.
    run(format_tool, {"-s", "50%", "/dev/zmc1"}, 9);
    // A declined note on the larger size ends the run with nothing done.
    run(format_tool, {"-o", "650G", "/dev/zmc0"}, 0, "n\n");
    // Both devices' notes accepted, the final question declined.
    run(format_tool, {"-o", "650G", "/dev/zmc0", "/dev/zmc1"}, 9, "y\ny\nn\n");
    run(format_tool, {"-q", "-s", "600G", "/dev/zmc1"}, 9, "n\n");
    // A size the device cannot take is reported at once and again at the
    // end, after the final question.
    run(format_tool, {"-s", "700G", "/dev/zmc0"}, 9, "n\n");
    // A sparse format's note, declined: nothing done.
    run(format_tool, {"-e", "/dev/zmc1"}, 0, "n\n");
    // Nothing was formatted: both cards hold only their factory LEB maps.
    run(attach_tool, {"-q", "/dev/zmc0", "/dev/zmc1"}, 1);
    expect_golden("format-questions.txt", log);
}

// A card whose maker keeps a fifth of its media in reserve: its default
// size with the reduced-write margin needs more than the maker leaves, so
// no reserve is left; zmt-format warns of a low reserve and asks first.
// Declined, nothing is done; accepted, the final question still comes.
TEST_F(OperationTools, FormatWarnsOfALowReserveAndAsks)
{
    start(1, false, false, {"--new-card-setting", "reserve_manufacturer=2000"});
    run(format_tool, {"/dev/zmc0"}, 0, "n\n");
    run(format_tool, {"/dev/zmc0"}, 9, "y\nn\n");
    expect_golden("format-low-reserve.txt", log);
}

// True while signal `sig` sent to the process waits for a thread to take it
// (false once the process has ended).
bool signal_pending(pid_t pid, int sig)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, 6, "State:") == 0 && line.find('Z') != std::string::npos)
            return false;
        if (line.compare(0, 7, "ShdPnd:") == 0)
            return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1) & 1) != 0;
    }
    return false;
}

// A tool run whose device requests from `hold_cmd` on (with `after`: from
// its answer on) wait until the test lets them go; meanwhile the test sends
// the interrupts an administrator might, each taken by the tool before the
// next, and only then lets the requests go.
tool_result run_interrupted(const std::string& tool, const std::vector<std::string>& args, const std::string& sysroot,
                            const std::string& scratch, uint32_t hold_cmd, bool after)
{
    const std::string release = scratch + "/release";
    std::filesystem::remove(release);
    std::filesystem::remove(release + ".held");
    char fault[64];
    std::snprintf(fault, sizeof fault, "%s:%x:", after ? "hold-after" : "hold-at", hold_cmd);
    std::vector<std::string> env = zmt_test::environment_with(sysroot);
    env.push_back("ZMT_SHELL_FAULT=" + std::string(fault) + release);
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> words = {tool};
    words.insert(words.end(), args.begin(), args.end());
    tool_result r;
    pid_t pid = -1;
    zmt_test::spawn_tool(words, scratch + "/tool.out", scratch + "/tool.err", &pid, envp.data());
    if (pid < 0) {
        ADD_FAILURE() << "could not start " << tool;
        return r;
    }
    // Failure bounds only: the tool gets there, and takes each signal, long
    // before them.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool held = false, alive = true;
    while (!(held = std::filesystem::exists(release + ".held")) && std::chrono::steady_clock::now() < deadline) {
        int st = 0;
        if ((alive = ::waitpid(pid, &st, WNOHANG) == 0) == false)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(held) << tool << " never reached its held request";
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        if (!held || !alive)
            break;
        ::kill(pid, sig);
        while (signal_pending(pid, sig) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::ofstream(release).put('\n');
    r.status = zmt_test::wait_tool(pid, std::chrono::seconds(120), &r.timed_out);
    r.out = zmt_test::slurp(scratch + "/tool.out");
    r.err = zmt_test::slurp(scratch + "/tool.err");
    return r;
}

// Interrupts while a format or an attach is under way, with and without the
// progress display: the tool asks for patience (unless quiet), carries the
// operation to its end and reports it; the card is then neither half
// formatted nor half attached, and goes on to detach and attach again.
TEST_F(OperationTools, InterruptsDuringAFormatOrAnAttachOnlyAskForPatience)
{
    start(1, false);
    struct interrupt_case {
        const std::string* tool;
        std::vector<std::string> args;
        uint32_t hold_cmd;
        bool after;
        const char* notice;  // nullptr: quiet, none
        const char* done;
    };
    const interrupt_case cases[] = {
        // In the middle of the driver's format: the format is sent, its
        // progress not yet read.
        {&format_tool, {"-y", "/dev/zmc0"}, ZAMTREL_IOCTL_FORMAT, true, "Please wait for device format to finish.",
         " /dev/zmc0 - format successful.\n"},
        {&attach_tool, {"/dev/zmc0"}, ZAMTREL_IOCTL_ATTACH, false, "Please wait for device attach to finish.",
         " zmtvxm0 - attached.\n"},
        {&detach_tool, {"-q", "/dev/zmc0"}, 0, false, nullptr, "\n"},
        {&format_tool, {"-y", "-q", "/dev/zmc0"}, ZAMTREL_IOCTL_FORMAT, true, nullptr, ""},
        {&attach_tool, {"-q", "/dev/zmc0"}, ZAMTREL_IOCTL_ATTACH, false, nullptr, "zmtvxm0\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(*c.tool + " " + c.args.front());
        const tool_result r = c.hold_cmd == 0 ? run_tool(*c.tool, c.args, host->root(), dir.path())
                                              : run_interrupted(*c.tool, c.args, host->root(), dir.path(),
                                                                c.hold_cmd, c.after);
        ASSERT_EQ(r.status, 0) << transcript(*c.tool, c.args, r);
        EXPECT_EQ(r.err, "") << transcript(*c.tool, c.args, r);
        if (c.notice != nullptr)
            EXPECT_NE(r.out.find(std::string("\n") + c.notice + "\n"), std::string::npos) << r.out;
        else
            EXPECT_EQ(r.out.find("Please wait"), std::string::npos) << r.out;
        const std::string& out = r.out;
        EXPECT_TRUE(out.size() >= std::strlen(c.done) && out.compare(out.size() - std::strlen(c.done),
                                                                      std::string::npos, c.done) == 0)
            << transcript(*c.tool, c.args, r);
    }
    // Whole: the card detaches and attaches again from its checkpoint.
    const tool_result detached = run_tool(detach_tool, {"/dev/zmc0"}, host->root(), dir.path());
    EXPECT_EQ(detached.status, 0) << detached.err;
    EXPECT_NE(detached.out.find(" zmtvxm0 - detached.\n"), std::string::npos) << detached.out;
    const tool_result attached = run_tool(attach_tool, {"/dev/zmc0"}, host->root(), dir.path());
    EXPECT_EQ(attached.status, 0) << attached.err;
    EXPECT_NE(attached.out.find(" zmtvxm0 - attached.\n"), std::string::npos) << attached.out;
}

// A blank card to an attached disk and back with the tools alone.
TEST_F(OperationTools, ABlankCardIsFormattedAttachedAndDetachedWithTheToolsAlone)
{
    start(1, false);
    // A new card holds its factory LEB map but no format: nothing to attach.
    run(attach_tool, {"/dev/zmc0"}, 1);
    run(detach_tool, {"/dev/zmc0"}, 0);
    // One device: the plan, then the bar.
    run(format_tool, {"/dev/zmc0"}, 0, "y\n");
    run(attach_tool, {"/dev/zmc0"}, 0);
    run(detach_tool, {"/dev/zmc0"}, 0);
    run(attach_tool, {"-q", "/dev/zmc0"}, 0);
    expect_golden("blank-card.txt", log);
}

// An empty or malformed device path names no card: every tool that takes
// one refuses it as it refuses a missing device, and the detached blank card
// it must not fall back to stays blank.
TEST_F(OperationTools, AnEmptyOrMalformedDevicePathNamesNoCard)
{
    start(1, false);
    run(detach_tool, {"/dev/zmc0"}, 0);
    for (const std::string path : {"", "/dev/", "/dev/zmc0/", " /dev/zmc0", "zmc0"}) {
        const cli_case cases[] = {
            {&status_tool, {path}, 3},
            {&status_tool, {"-F", "vxm.device_path", path}, 3},
            {&format_tool, {"-y", path}, 3},
            {&attach_tool, {path}, 3},
            {&detach_tool, {path}, 3},
            {&event_log_tool, {path}, 3},
        };
        for (const auto& c : cases) {
            const tool_result r = run(*c.tool, c.args, c.status);
            EXPECT_NE((r.out + r.err).find("evice"), std::string::npos) << transcript(*c.tool, c.args, r);
            for (const char* card_named : {"zmtvxm0", "successful", "Found 1"})
                EXPECT_EQ(r.out.find(card_named), std::string::npos) << transcript(*c.tool, c.args, r);
        }
    }
    // Nothing was formatted: the card still has nothing to attach.
    run(attach_tool, {"/dev/zmc0"}, 1);
}

// A card whose LEB map never reached its media: the driver says so, and
// neither an attach nor a format goes on.
TEST_F(OperationTools, ACardWithoutALebMapIsNeitherAttachedNorFormatted)
{
    start(1, false, false, {"--no-leb-map"});
    const tool_result a = run(attach_tool, {"/dev/zmc0"}, 6);
    EXPECT_NE(a.err.find("Error: Device '/dev/zmc0' does not contain persistent LEB map."), std::string::npos)
        << a.err;
    const tool_result f = run(format_tool, {"-y", "/dev/zmc0"}, 6);
    EXPECT_NE(f.err.find("Device does not have a persistent LEB map."), std::string::npos) << f.err;
    EXPECT_EQ(f.out.find("format successful"), std::string::npos) << f.out;
}

TEST_F(OperationTools, EventLogOfServingCardsToStandardOutputAndToAFile)
{
    start(2, true);
    const tool_result first = run(event_log_tool, {"/dev/zmc0"}, 0);
    EXPECT_NE(first.out.find("<media_event_log version=\"3\""), std::string::npos) << first.out;
    const tool_result second = run(event_log_tool, {"/dev/zmc1"}, 0);
    // To a file, with a third argument ignored: the file holds what the
    // standard output showed.
    const std::string file = dir.path() + "/zmc1.xml";
    const tool_result to_file = run(event_log_tool, {"/dev/zmc1", file, "ignored"}, 0);
    EXPECT_EQ(to_file.out, "");
    EXPECT_EQ(zmt_test::slurp(file), second.out);
    run(event_log_tool, {"-m", "/dev/zmc0"}, 0);
    run(event_log_tool, {"/dev/zmc7"}, 3);
    // The map's day stamp is the day the card was prepared; the scratch
    // directory differs from run to run.
    std::string got = std::regex_replace(log, std::regex("program-time=\"[0-9]+\""), "program-time=\"DAY\"");
    for (size_t at = got.find(dir.path()); at != std::string::npos; at = got.find(dir.path(), at))
        got.replace(at, dir.path().size(), "SCRATCH");
    expect_golden("event-log.txt", got);
}

}  // namespace
