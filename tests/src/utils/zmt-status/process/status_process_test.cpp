// zmt-status run as an administrator runs it: a separate program, with and
// without a simulated host, checked by exit status, by its output against
// golden files (ZMT_UPDATE_GOLDEN=1 writes them anew) and, for XML and JSON,
// by outside parsers.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <shell/shell.h>
#include <zamtrel/zmt_ioctl.h>
#include <zamtrel/zmt_ioctl_records.h>

#include "run_tool.h"

namespace {

using zmt_test::run_tool;
using zmt_test::tool_result;

// Each test's own directory and host root.
struct scratch_dir : zmt_test::scratch_dir {
    scratch_dir() : zmt_test::scratch_dir("zmt-status-test") {}
};

const std::string status_tool = ZMT_STATUS_TOOL;
const std::string sim_tool = ZMT_SIM_TOOL;
const std::string detach_tool = ZMT_DETACH_TOOL;
const std::string format_tool = ZMT_FORMAT_TOOL;
const std::string golden_dir = std::string(ZMT_SOURCE_DIR) + "/tests/src/utils/zmt-status/process/golden";

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// The build tag carries the source revision, and a card's NV record is
// made when the card first comes up (its origin and first-use times are
// that moment): golden files hold stand-ins for both.
std::string normalized(const std::string& text)
{
    const std::string t = std::regex_replace(text, std::regex("ostrel@[0-9a-f]{12}"), "ostrel@REVISION");
    return std::regex_replace(t, std::regex("((origin|first_use)_ts[^0-9]*)[0-9]+ \\([0-9-]+\\)"),
                              "$1TIME (DATE)");
}

void expect_golden(const std::string& name, const tool_result& r)
{
    const std::string got = normalized(r.out) + "--- exit " + std::to_string(r.status) + "\n";
    zmt_test::expect_golden_file(golden_dir + "/" + name, got, "\nstderr: " + r.err);
}

bool xml_well_formed(const std::string& text, const std::string& dir)
{
    std::ofstream(dir + "/report.xml") << text;
    return std::system(("xmllint --noout '" + dir + "/report.xml' 2>'" + dir + "/xmllint.err'").c_str()) == 0;
}

bool json_strict(const std::string& text, const std::string& dir)
{
    std::ofstream(dir + "/report.json") << text;
    const std::string cmd = "python3 -c 'import json,sys; json.load(open(sys.argv[1]), "
                            "object_pairs_hook=lambda p: dict(p) if len(set(k for k,_ in p)) == len(p) "
                            "else sys.exit(3))' '" +
                            dir + "/report.json'";
    return std::system(cmd.c_str()) == 0;
}

// An environment variable the programs the test starts see, for the
// test's scope.
class scoped_env {
public:
    scoped_env(const char* name, const std::string& value) : name_(name) { ::setenv(name, value.c_str(), 1); }
    ~scoped_env() { ::unsetenv(name_); }

private:
    const char* name_;
};

// --- without a driver

struct cli_case {
    std::vector<std::string> args;
    int status;
    const char* out;  // a line the output holds
    const char* err;  // a line standard error holds, or null
};

TEST(StatusCommandLine, WithoutTheDriver)
{
    scratch_dir dir;
    const cli_case cases[] = {
        {{"-F", "vxm.serial_number"}, 2, "You must specify a device when using --field.\n", nullptr},
        {{}, 3, "zmt-status requires the driver to be loaded on this platform.  Exiting.\n", nullptr},
        {{"-c"}, 3, "zmt-status requires the driver to be loaded on this platform.  Exiting.\n", nullptr},
        {{"-l"}, 0, "adapter.board_kind\n", nullptr},
        {{"-n"}, 2, "Invalid option n\n", "usage: zmt-status [<options>] [<dev>]\n"},
        {{"-P", "x"}, 2, "Invalid option P\n", "usage: zmt-status [<options>] [<dev>]\n"},
        {{"--bogus"}, 2, "Invalid option ?\n", "usage: zmt-status [<options>] [<dev>]\n"},
        {{"-f", "q"}, 2, "usage: zmt-status [<options>] [<dev>]\n", nullptr},
        {{"-h"}, 0, "   -c          --count                 zmt-board-count mode: Report the number of Zamtrel "
                    "boards installed.\n", nullptr},
        {{"-v"}, 0, "3.2.8.1350 ostrel@", nullptr},
        {{"-x"}, 0, " 6\n", nullptr},
        {{"-v", "-n"}, 0, "3.2.8.1350 ostrel@", nullptr},
    };
    for (const auto& c : cases) {
        const tool_result r = run_tool(status_tool, c.args, dir.path() + "/root", dir.path());
        std::string words;
        for (const auto& a : c.args)
            words += a + " ";
        EXPECT_EQ(r.status, c.status) << words << "\n" << r.out << r.err;
        EXPECT_TRUE(has(r.out, c.out)) << words << "\n" << r.out;
        if (c.err != nullptr) {
            EXPECT_TRUE(has(r.err, c.err)) << words << "\n" << r.err;
        }
    }
}

TEST(StatusCommandLine, ListsEveryVisibleFieldWithoutTheDriver)
{
    scratch_dir dir;
    const tool_result r = run_tool(status_tool, {"-l"}, dir.path() + "/root", dir.path());
    ASSERT_EQ(r.status, 0);
    size_t lines = 0;
    for (char ch : r.out)
        lines += ch == '\n' ? 1 : 0;
    EXPECT_EQ(lines, 50u + 187u + 12u);
    EXPECT_FALSE(has(r.out, "adapter.part_number_ea\n"));
    EXPECT_FALSE(has(r.out, "vxm.geom_num_banks\n"));
    EXPECT_TRUE(has(r.out, "vxm.write_throttling_state\nvsu.device_name\n"));
    EXPECT_TRUE(has(r.out, "vsu.vsu_type\n"));
}

TEST(StatusCommandLine, UsageGolden)
{
    scratch_dir dir;
    expect_golden("usage.txt", run_tool(status_tool, {"-h"}, dir.path() + "/root", dir.path()));
}

// --- over simulated cards

// The format UUID the golden runs give zmt-sim's formats.
const std::string golden_uuid = "6a1f3c2e-9b4d-4e7a-8c15-0d2b7e94f3a6";

class StatusOverSimulatedCards : public ::testing::Test {
protected:
    void start(unsigned cards, const std::vector<std::string>& extra = {})
    {
        std::vector<std::string> args = extra;
        for (unsigned i = 0; i < cards; ++i) {
            args.push_back("--small-card");
            args.push_back(dir.path() + "/card" + std::to_string(i));
        }
        host = std::make_unique<zmt_test::sim_host>(sim_tool, dir.path(), args, cards);
        ASSERT_TRUE(host->up()) << zmt_test::slurp(dir.path() + "/sim.err");
    }
    tool_result status(const std::vector<std::string>& args)
    {
        return run_tool(status_tool, args, host->root(), dir.path());
    }
    // The report variants every card state has golden files of.
    static const std::vector<std::pair<std::string, std::vector<std::string>>>& variants()
    {
        static const std::vector<std::pair<std::string, std::vector<std::string>>> v = {
            {"default", {}},      {"all", {"-a"}},           {"errwarn", {"-e"}},
            {"unavail", {"-u"}},  {"detail", {"-U"}},        {"xml", {"-f", "x"}},
            {"xml-U", {"-fx", "-U"}}, {"json", {"-f", "json"}}, {"json-U", {"-fj", "-U"}},
        };
        return v;
    }
    void report(const std::string& state, const std::string& name, const std::vector<std::string>& args)
    {
        const tool_result r = status(args);
        expect_golden(state + "-" + name + ".txt", r);
        if (name.rfind("xml", 0) == 0) {
            EXPECT_TRUE(xml_well_formed(r.out, dir.path())) << r.out;
        }
        if (name.rfind("json", 0) == 0) {
            EXPECT_TRUE(json_strict(r.out, dir.path())) << r.out;
        }
    }
    void reports(const std::string& state)
    {
        for (const auto& [name, args] : variants())
            report(state, name, args);
    }

    // zmt-sim formats and attaches its cards with --prepare, and says so on
    // its error output once each attach is done.
    void wait_attached(const std::string& card = "zmc0")
    {
        const std::string line = card + ": attached\n";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!has(zmt_test::slurp(dir.path() + "/sim.err"), line) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_TRUE(has(zmt_test::slurp(dir.path() + "/sim.err"), line)) << zmt_test::slurp(dir.path() + "/sim.err");
    }

    // Raises system-monitor alarms on the first card the way the driver's
    // alert command does (an all-zero setpoint record but for the alarm
    // bits): the driver handles them as if the monitor had signalled them.
    void raise_alarms(uint32_t alarms)
    {
        scoped_env root("ZMT_SYSROOT", host->root());
        const int fd = shell_dev_open("/dev/zmc0");
        ASSERT_GE(fd, 0) << strerror(errno);
        uint8_t rec[sizeof(zamtrel_ioctl_setpoint)] = {};
        std::memcpy(rec + 4, &alarms, sizeof alarms);
        EXPECT_EQ(shell_dev_ioctl(fd, ZAMTREL_IOCTL_SYSMON_SETPOINT, rec), 0) << strerror(errno);
        shell_dev_close(fd);
    }

    scratch_dir dir;
    std::unique_ptr<zmt_test::sim_host> host;
};

TEST_F(StatusOverSimulatedCards, OneCardReports)
{
    start(1);
    reports("one-card");
    expect_golden("one-card-device.txt", status({"/dev/zmc0"}));
}

// A card formatted and attached by the host before the report (the host
// says so on its error output once the attach is done).
TEST_F(StatusOverSimulatedCards, AttachedCardReports)
{
    start(1, {"--prepare", "--format-uuid", golden_uuid});
    ASSERT_NO_FATAL_FAILURE(wait_attached());
    reports("attached");
    // The device's one VSU, by field.
    EXPECT_EQ(status({"-F", "vsu.device_name", "-F", "vsu.vsu_state", "/dev/zmc0"}).out, "zmtvxm0\nOnline\n");
}

// Formats that are given no UUID each get a new random one: the device's
// format UUID and its VSU's persistent id say it.
TEST_F(StatusOverSimulatedCards, FormatsWithoutAGivenUuidGetANewOneEach)
{
    start(2, {"--prepare"});
    ASSERT_NO_FATAL_FAILURE(wait_attached("zmc0"));
    ASSERT_NO_FATAL_FAILURE(wait_attached("zmc1"));
    const std::regex random_uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\n");
    std::string seen[2];
    for (int i = 0; i < 2; ++i) {
        const std::string dev = "/dev/zmc" + std::to_string(i);
        const tool_result r = status({"-F", "vxm.format_uuid", dev});
        EXPECT_EQ(r.status, 0) << dev;
        EXPECT_TRUE(std::regex_match(r.out, random_uuid)) << dev << ": " << r.out;
        EXPECT_EQ(status({"-F", "vsu.persistent_uid", dev}).out, r.out) << dev;
        seen[i] = r.out;
    }
    EXPECT_NE(seen[0], seen[1]);
}

// A card the host formatted and attached, then detached by the
// administrator with zmt-detach: formatted, with no VSU to show.
TEST_F(StatusOverSimulatedCards, DetachedFormattedCardReports)
{
    start(1, {"--prepare", "--format-uuid", golden_uuid});
    ASSERT_NO_FATAL_FAILURE(wait_attached());
    const tool_result detach = run_tool(detach_tool, {"/dev/zmc0"}, host->root(), dir.path());
    ASSERT_EQ(detach.status, 0) << detach.out << detach.err;
    reports("detached");
}

// A card whose board controller stays in its boot loader: the driver runs it
// in minimal mode and the report says why.
TEST_F(StatusOverSimulatedCards, MinimalModeCardReports)
{
    start(1, {"--new-card-setting", "smp_boot_mode=1"});
    reports("minimal");
}

// A card whose core supply reads out of range: the driver keeps it in
// minimal mode for a hardware failure, and every report says so.
TEST_F(StatusOverSimulatedCards, FailedCardReports)
{
    start(1, {"--new-card-setting", "vccint_mv=1150"});
    reports("failed");
}

// A card running hot, above its warning temperature but below the
// shutdown setpoint: once the thermal governor is active (the driver's
// monitor engages it a moment after the load), the reports carry the
// temperature warning, the governing line and its warning.
TEST_F(StatusOverSimulatedCards, HotCardReportsItsWarnings)
{
    start(1, {"--new-card-setting", "die_temp_c=82"});
    const std::vector<std::string> governor = {"-F", "vxm.write_reg_thermal_level", "-F", "vxm.current_warnings",
                                               "/dev/zmc0"};
    const auto governing = [&] {
        const std::string out = status(governor).out;
        return out.rfind("Active\n", 0) == 0 && has(out, "Thermal write governing activated");
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!governing() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(governing()) << status(governor).out;
    reports("hot");
}

// A card whose core supply alarm went off while it ran: the driver takes
// the device out of service, and the reports carry the error with the
// alarm's reading.
TEST_F(StatusOverSimulatedCards, SupplyAlarmReportsItsErrorAndValue)
{
    start(1);
    ASSERT_NO_FATAL_FAILURE(raise_alarms(ZMT_SETPOINT_VCCINT));
    reports("alarm");
}

// A blank card in the middle of its format: the administrator's zmt-format
// runs while zmt-sim's card holds its erases, and the report is taken then.
// The driver fails a channel whose erase the card holds for about 50 s, so
// each report is taken on a card of its own, formatted to its end after it.
TEST_F(StatusOverSimulatedCards, MidFormatCardReports)
{
    for (const auto& [name, args] : variants()) {
        SCOPED_TRACE(name);
        const std::string sub = dir.path() + "/" + name;
        std::filesystem::create_directories(sub + "/root");
        host = std::make_unique<zmt_test::sim_host>(sim_tool, sub, std::vector<std::string>{"--small-card",
                                                                                               sub + "/card0"},
                                                    1);
        ASSERT_TRUE(host->up()) << zmt_test::slurp(sub + "/sim.err");
        ASSERT_TRUE(host->send("hold-erases"));
        std::vector<std::string> env = zmt_test::environment_with(host->root());
        std::vector<char*> envp;
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        pid_t format = -1;
        zmt_test::spawn_tool({format_tool, "-y", "/dev/zmc0"}, sub + "/format.out", sub + "/format.err", &format,
                             envp.data());
        ASSERT_GT(format, 0) << "could not start " << format_tool;
        // Failure bound only: the format reaches its first erase long before.
        const std::regex waits("zmt-sim: card card0: [1-9][0-9]* bank\\(s\\) wait on an erase\n");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
        bool held = false;
        while (!(held = std::regex_search(zmt_test::slurp(sub + "/sim.err"), waits)) &&
               std::chrono::steady_clock::now() < deadline) {
            host->send("held-erases");
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (held)
            report("formatting", name, args);
        host->send("release-erases");
        bool timed_out = false;
        const int formatted = zmt_test::wait_tool(format, std::chrono::seconds(120), &timed_out);
        EXPECT_TRUE(held) << "the format never reached an erase\n" << zmt_test::slurp(sub + "/sim.err");
        EXPECT_EQ(formatted, 0) << zmt_test::slurp(sub + "/format.out") << zmt_test::slurp(sub + "/format.err");
        EXPECT_TRUE(has(zmt_test::slurp(sub + "/format.out"), " /dev/zmc0 - format successful.\n"))
            << zmt_test::slurp(sub + "/format.out");
        host.reset();
    }
}

TEST_F(StatusOverSimulatedCards, TwoCardReportsAndCount)
{
    start(2);
    reports("two-cards");
    const tool_result r = status({"-c"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "2\n");
}

// Two controllers of one dual adapter: two cards that carry the same board
// serial number and a dual board, with the external power such a board
// needs. The report shows one adapter, counted once as a dual adapter,
// with both devices under it. (Each card model is a board's first
// controller, so both devices say they sit in slot 0.)
TEST_F(StatusOverSimulatedCards, TwoControllersOfOneDualAdapterShareItsRecord)
{
    start(2, {"--new-card-setting", "board_serial=D-77", "--new-card-setting", "board_type=2",
              "--new-card-setting", "external_power=1"});
    reports("dual");
}

// Two controllers of one dual adapter that has its own EEPROM: each
// controller's EEPROM names the controller (its own serial number, 1001 and
// 1002), the adapter's the adapter, and the bus selector tells which
// controller of the adapter each card is.
TEST_F(StatusOverSimulatedCards, DualAdapterWithItsOwnRecordAndTwoControllers)
{
    const std::vector<std::string> both = {"--new-card-setting", "adapter_eeprom=1",
                                           "--new-card-setting", "adapter_serial=D-78",
                                           "--new-card-setting", "board_type=6",
                                           "--new-card-setting", "i2c_selector=1",
                                           "--new-card-setting", "external_power=1"};
    std::vector<std::string> args = both;
    args.insert(args.end(), {"--small-card", dir.path() + "/card0", "--new-card-setting", "selector_port=1",
                             "--small-card", dir.path() + "/card1"});
    host = std::make_unique<zmt_test::sim_host>(sim_tool, dir.path(), args, 2);
    ASSERT_TRUE(host->up()) << zmt_test::slurp(dir.path() + "/sim.err");
    reports("dual-own-record");
}

TEST_F(StatusOverSimulatedCards, FieldRequestsAndTheirStatuses)
{
    start(1);
    struct field_case {
        std::vector<std::string> args;
        int status;
        std::string out;
    };
    const field_case cases[] = {
        {{"-F", "vxm.ioctl_api_version_major", "/dev/zmc0"}, 0, "61\n"},
        {{"-F", "vxm.ioctl_api_version_major", "-F", "vxm.ioctl_api_compatible", "/dev/zmc0"}, 0, "61\n1\n"},
        {{"-F", "vxm", "/dev/zmc0"}, 2, "Invalid field format.  Use --list-fields to see valid fields.\n"},
        {{"-F", ".x", "/dev/zmc0"}, 2, "Invalid field format.  Use --list-fields to see valid fields.\n"},
        {{"-F", "adapter.part_number_ea", "/dev/zmc0"}, 1, "Invalid field: adapter.part_number_ea\n"},
        {{"-F", "vxm.geom_num_banks", "/dev/zmc0"}, 1, "Invalid field: vxm.geom_num_banks\n"},
        {{"-F", "foo.bar", "-F", "vxm.bad", "/dev/zmc0"}, 1, "Invalid field: foo.bar\nInvalid field: vxm.bad\n"},
        {{"-F", "vxm", "-F", "foo.bar", "/dev/zmc0"}, 3,
         "Invalid field format.  Use --list-fields to see valid fields.\nInvalid field: foo.bar\n"},
        {{"-F", "vxm.serial_number", "/dev/zmc7"}, 3, "Failed to open device with driver loaded: /dev/zmc7\n"},
        {{"-F", "vsu.device_name", "/dev/zmc0"}, 0, "Failed to open vsu handle.\n"},
    };
    for (const auto& c : cases) {
        const tool_result r = status(c.args);
        EXPECT_EQ(r.status, c.status) << c.args[1];
        EXPECT_EQ(r.out, c.out) << c.args[1];
    }
}

// The block build: the path of a block disk names its card through the
// disk's data_device node, so its report is the card's own.
TEST_F(StatusOverSimulatedCards, BlockDiskPathReportsItsCard)
{
    start(1, {"--module", "block", "--prepare", "--format-uuid", golden_uuid});
    ASSERT_NO_FATAL_FAILURE(wait_attached());
    EXPECT_TRUE(std::filesystem::exists(host->root() + "/dev/zmta"));
    // The host mirrors the disk's info nodes soon after the attach made them.
    const std::string node = host->root() + "/proc/zamtrel/zmt/zmta/data_device";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!std::filesystem::exists(node) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ("zmc0:0\n", zmt_test::slurp(node));
    // The same report as the card's (the default one: it carries no
    // counters that move between two runs).
    const tool_result disk = status({"/dev/zmta"});
    EXPECT_EQ(disk.status, 0) << disk.out;
    EXPECT_EQ(disk.out, status({"/dev/zmc0"}).out);
    EXPECT_EQ(status({"-F", "vsu.device_name", "/dev/zmta"}).out, "zmta\n");
    // A disk that no card serves.
    EXPECT_EQ(status({"/dev/zmtb"}).status, 3);
}

TEST_F(StatusOverSimulatedCards, BadDevicePathsFailWithAMessage)
{
    start(1);
    const std::pair<const char*, const char*> cases[] = {
        {"/dev/zmc9", "Error: could not open device '/dev/zmc9'.  Check that device exists.\n"},
        {"/dev/sda", "Error: could not open device '/dev/sda'.  Check that device exists.\n"},
        {"/dev/zmtq", "Error: could not open device '/dev/zmtq'.  Check that device exists.\n"},
    };
    for (const auto& [path, message] : cases) {
        for (const char* format : {"s", "x", "j"}) {
            const tool_result r = status({"-f", format, path});
            EXPECT_EQ(r.status, 3) << path;
            EXPECT_EQ(r.out, message) << path << " " << format;
        }
    }
}

// A report that cannot be written (a full disk) fails with a message
// instead of leaving a cut document behind a good status.
TEST_F(StatusOverSimulatedCards, AReportThatCannotBeWrittenFails)
{
    start(1);
    const std::vector<std::string> cases[] = {
        {}, {"-a"}, {"-f", "x"}, {"-f", "j"}, {"/dev/zmc0"}, {"-F", "vxm.serial_number", "/dev/zmc0"}, {"-c"}, {"-l"},
    };
    std::vector<std::string> env = zmt_test::environment_with(host->root());
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string err = dir.path() + "/full.err";
    for (const auto& args : cases) {
        std::vector<std::string> words = {status_tool};
        words.insert(words.end(), args.begin(), args.end());
        pid_t pid = -1;
        zmt_test::spawn_tool(words, "/dev/full", err, &pid, envp.data());
        ASSERT_GT(pid, 0);
        bool timed_out = false;
        const std::string shown = args.empty() ? "(no arguments)" : args[0];
        EXPECT_EQ(zmt_test::wait_tool(pid, std::chrono::seconds(120), &timed_out), 3) << shown;
        EXPECT_TRUE(has(zmt_test::slurp(err), "Error: could not write the report: No space left on device\n"))
            << shown << "\n" << zmt_test::slurp(err);
    }
}

// A driver that refuses every command: the library cannot start, so the
// run ends with the mismatch message and status 10, and no report (no half
// XML or JSON document) is written.
TEST_F(StatusOverSimulatedCards, ADriverRefusingEveryCommandEndsTheRunBeforeAnyReport)
{
    start(1);
    scoped_env fault("ZMT_SHELL_FAULT", "eio-after:0");
    for (const char* format : {"s", "x", "j"}) {
        const tool_result r = status({"-f", format});
        EXPECT_EQ(r.status, 10) << format;
        EXPECT_EQ(r.out, "") << format;
        EXPECT_TRUE(has(r.err, "Error: This version of zmt-status is not compatible with the running driver.\n"))
            << format << "\n" << r.err;
    }
}

// Cards pulled half way through a report: the report is still whole, and
// what was not read before reads as unavailable because the device is gone.
TEST_F(StatusOverSimulatedCards, CardsPulledMidReportLeaveWholeReportsWithTheRestUnavailable)
{
    start(1);
    unsigned long long requests = 0;
    {
        scoped_env count("ZMT_SHELL_COUNT_FILE", dir.path() + "/count");
        ASSERT_EQ(status({"-fj", "-U"}).status, 0);
        std::istringstream in(zmt_test::slurp(dir.path() + "/count"));
        std::string word;
        in >> word >> requests;
    }
    ASSERT_GT(requests, 20u);
    scoped_env fault("ZMT_SHELL_FAULT", "gone-after:" + std::to_string(requests / 2));
    const tool_result text = status({"-a"});
    EXPECT_EQ(text.status, 0);
    EXPECT_TRUE(has(text.out, "Found 1 Vexmar device in this system\n")) << text.out;
    const tool_result xml = status({"-fx", "-U"});
    EXPECT_EQ(xml.status, 0);
    EXPECT_TRUE(xml_well_formed(xml.out, dir.path())) << xml.out;
    EXPECT_TRUE(has(xml.out, ">Unavailable: Device not found.<")) << xml.out;
    const tool_result json = status({"-fj", "-U"});
    EXPECT_EQ(json.status, 0);
    EXPECT_TRUE(json_strict(json.out, dir.path())) << json.out;
    EXPECT_TRUE(has(json.out, "\"Unavailable: Device not found.\"")) << json.out;
}

}  // namespace
