// Library lifecycle: driver presence, the interface version check of the
// first device that opens, the access value and the cleanup and fini lists.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "attribute_table.h"
#include "error_records.h"
#include "handles/handle.h"
#include "lifecycle.h"
#include "qel/qel.h"
#include "shell/shell.h"
#include "src/lib/ctldev_fixture.h"

namespace {

using zmt_test::test_ctldev;
using zmt_test::test_root;

// With this access value attribute 2 is shown under its own name; with another value the name
// reads "internal data".
constexpr uint32_t kInternal = ZMT_QEL_INTERNAL_ACCESS_VALUE;

// The test framework builds a new fixture for each test, so err starts zeroed. The qel_fini in
// TearDown drops the access value and runs registered callbacks, so neither reaches the next test.
class Lifecycle : public ::testing::Test {
protected:
    void TearDown() override { qel_fini(); }
    error_record err{};
};

TEST_F(Lifecycle, NoControlDeviceMeansTheDriverIsNotLoaded)
{
    test_root root;
    EXPECT_FALSE(qel_is_driver_loaded());
    EXPECT_EQ(qel_init(0, &err), 27u);
    EXPECT_EQ(err.code, 27u);
    EXPECT_STREQ(err.message, "The driver is not loaded.");
}

TEST_F(Lifecycle, FirstOpenDeviceDecidesTheVersionCheck)
{
    struct device {
        unsigned index;
        test_ctldev::version v;
    };
    // Minor 3 or higher passes under major 61, while majors 60 and 62 fail whatever their minor. A
    // device that reports no version is accepted. The last two rows swap the same two versions
    // between numbers 1 and 3: the result follows number 1, so the lowest number present decides
    // and a later device neither rescues nor spoils it.
    const struct {
        const char* what;
        std::vector<device> devices;
        uint32_t code;
    } cases[] = {
        {"61.3 after missing numbers", {{2, {true, 61, 3}}}, 0},
        {"61.9", {{0, {true, 61, 9}}}, 0},
        {"61.2", {{2, {true, 61, 2}}}, 29},
        {"62.5", {{0, {true, 62, 5}}}, 29},
        {"60.7", {{0, {true, 60, 7}}}, 29},
        {"no version reported", {{1, {false, 0, 0}}}, 0},
        {"only the first device counts", {{1, {true, 61, 3}}, {3, {true, 61, 2}}}, 0},
        {"first device incompatible", {{1, {true, 61, 2}}, {3, {true, 61, 3}}}, 29},
    };
    for (const auto& c : cases) {
        test_root root;
        // Declared after root, so the servers are destroyed before the directory tree that holds
        // their nodes.
        std::vector<std::unique_ptr<test_ctldev>> served;
        for (const auto& d : c.devices)
            served.push_back(std::make_unique<test_ctldev>(root, d.index, d.v));
        EXPECT_TRUE(qel_is_driver_loaded()) << c.what;
        // Filled with a non-zero pattern, so a code of 0 and an empty message must have been
        // written by qel_init, not left over from a cleared record.
        std::memset(&err, 0x5a, sizeof(err));
        EXPECT_EQ(qel_init(0, &err), c.code) << c.what;
        EXPECT_EQ(err.code, c.code) << c.what;
        EXPECT_STREQ(err.message, c.code == 29
                                      ? "API version mismatch between device(s) and the Zamtrel driver."
                                      : "")
            << c.what;
        qel_fini();
    }
}

TEST_F(Lifecycle, NodesWithNoDriverBehindThemMeanTheDriverIsNotLoaded)
{
    // A socket left behind by a host that is gone (a power cut), and nodes
    // whose open answers that no device is there.
    test_root root;
    {
        // Binding creates the node in the file system and closing the socket does not remove it.
        // What stays is a socket file that nothing listens on.
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string p = root.device(0);
        std::strncpy(addr.sun_path, p.c_str(), sizeof(addr.sun_path) - 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        ::close(fd);
    }
    // These two hosts are alive and answer the open itself with an error, unlike the dead socket
    // at number 0. All three must count as no driver.
    zmt_test::ctl_server no_device(root.device(1), [](uint32_t, void*) { return 0; }, -ENODEV);
    zmt_test::ctl_server no_address(root.device(2), [](uint32_t, void*) { return 0; }, -ENXIO);
    EXPECT_FALSE(qel_is_driver_loaded());
    EXPECT_EQ(qel_init(0, &err), 27u);
    EXPECT_EQ(err.code, 27u);
    EXPECT_STREQ(err.message, "The driver is not loaded.");
}

TEST_F(Lifecycle, AHostThatStopsAnsweringMeansTheDriverIsNotLoadedWithinABound)
{
    // Nodes whose host stopped answering: one never answers the open, one
    // opens but never answers a command.
    test_root root;
    zmt_test::ctl_server no_open(root.device(0), [](uint32_t, void*) { return 0; });
    no_open.set_behaviour(zmt_test::ctl_server::behaviour::silent_open);
    zmt_test::ctl_server no_answer(root.device(1), [](uint32_t, void*) { return 0; });
    no_answer.set_behaviour(zmt_test::ctl_server::behaviour::silent);
    // A short limit keeps the test quick, since both silent nodes are waited for in the presence
    // check and again in qel_init.
    shell_dev_set_reply_limit_ms(600);
    EXPECT_FALSE(qel_is_driver_loaded());
    EXPECT_EQ(qel_init(0, &err), 27u);
    EXPECT_EQ(err.code, 27u);
    EXPECT_STREQ(err.message, "The driver is not loaded.");
    // Zero brings back the default limits, which the timing below depends on.
    shell_dev_set_reply_limit_ms(0);

    // With the default limits a silent open is given up on well before the
    // reply limit a silent command gets.
    zmt_test::ctl_server alone(root.device(0) + "x", [](uint32_t, void*) { return 0; });
    alone.set_behaviour(zmt_test::ctl_server::behaviour::silent_open);
    const auto start = std::chrono::steady_clock::now();
    errno = 0;
    // The path is given as a program would name it; the server's node lies at the matching place
    // under the test root.
    EXPECT_LT(shell_dev_open("/dev/zmc0x"), 0);
    EXPECT_EQ(errno, ETIMEDOUT);
    // The upper bound is loose: it shows that the wait ends without fixing the exact limit. A
    // steady clock is used so that a change of the system time cannot disturb it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(9));
}

TEST_F(Lifecycle, DevicesThatExistButDoNotOpenReportWhy)
{
    test_root root;
    // A directory in the node's place exists but cannot be opened as a device, which must be told
    // apart from having no driver.
    ASSERT_EQ(::mkdir(root.device(0).c_str(), 0700), 0);  // opens with EISDIR
    EXPECT_FALSE(qel_is_driver_loaded());
    // The exact code is left open. It must be an error other than 27, and the record must carry
    // the same code as the return value.
    const qel_result r = qel_init(0, &err);
    EXPECT_NE(r, 27u);
    EXPECT_NE(r, 0u);
    EXPECT_EQ(err.code, r);
    EXPECT_STRNE(err.message, "The driver is not loaded.");
}

TEST_F(Lifecycle, AccessValueIsKeptWhateverTheResultAndClearedByFini)
{
    test_root root;
    // The call fails with 27, yet the value is kept, as the name lookup after it shows. The next
    // call replaces it with a value that does not unlock the name, and a third sets it back so
    // that qel_fini has something to clear.
    EXPECT_EQ(qel_init(kInternal, nullptr), 27u);
    EXPECT_STREQ(qel_attribute_display_name(2), "allocated_from_uid");
    EXPECT_EQ(qel_init(kInternal + 1, nullptr), 27u);  // the last value wins
    EXPECT_STREQ(qel_attribute_display_name(2), "internal data");
    EXPECT_EQ(qel_init(kInternal, nullptr), 27u);
    qel_fini();
    EXPECT_STREQ(qel_attribute_display_name(2), "internal data");
}

// The callbacks are plain functions without a context argument, so they record their order in this
// shared list.
std::vector<std::string> calls;
void cleanup_a() { calls.push_back("cleanup a"); }
void cleanup_b() { calls.push_back("cleanup b"); }
void fini_a() { calls.push_back("fini a"); }
void fini_late() { calls.push_back("fini late"); }
void fini_b()
{
    calls.push_back("fini b");
    // Registering while the fini list is running must not extend that run; the new entry waits for
    // the following qel_fini.
    qel_register_fini_callback(fini_late);  // runs at the next qel_fini
}

TEST_F(Lifecycle, FiniRunsTheCleanupListThenTheFiniListOnce)
{
    // The two kinds are registered alternately, so the expected result shows both rules: the whole
    // cleanup list runs before the fini list, and each list keeps its order of registration.
    calls.clear();
    qel_register_fini_callback(fini_a);
    qel_register_cleanup(cleanup_a);
    qel_register_fini_callback(fini_b);
    qel_register_cleanup(cleanup_b);
    qel_fini();
    const std::vector<std::string> first = {"cleanup a", "cleanup b", "fini a", "fini b"};
    EXPECT_EQ(calls, first);
    calls.clear();
    qel_fini();
    // The four earlier callbacks are used up by the first run, leaving only the one that fini_b
    // added. A third run finds nothing.
    EXPECT_EQ(calls, std::vector<std::string>{"fini late"});
    calls.clear();
    qel_fini();
    EXPECT_TRUE(calls.empty());
}

}  // namespace
