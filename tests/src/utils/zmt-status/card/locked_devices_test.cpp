// Devices held by another process while zmt-status walks them: their open
// answers code 87. Neither the library nor this driver ever answers it, so
// the walk's open is wrapped here; everything else is the real library and
// driver over simulated cards on the in-process host.
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/error_records.h"
#include "qel/qel.h"
#include "src/kernel/board/bringup_fixture.h"
#include "status_main.h"

namespace {

// What the n-th device open of a run answers: 0 passes it to the library.
std::vector<uint32_t> open_answers;
size_t opens = 0;

qel_result scripted_open(qel_handle h, error_record* err)
{
    const uint32_t code = opens < open_answers.size() ? open_answers[opens] : 0;
    const int slot = static_cast<int>(opens++);
    if (code == 87)
        return qel_fill_errorf(87, 0, err, 4242, slot);
    if (code != 0)
        return qel_fill_error(code, 0, err);
    return qel_open(h, err);
}

struct run_result {
    int status = -1;
    std::string out, err;
};

class LockedDevices : public zmt_test::bringup_fixture {
protected:
    void SetUp() override
    {
        bringup_fixture::SetUp();
        ::setenv("ZMT_SYSROOT", root().c_str(), 1);
        for (int i = 0; i < 3; ++i)
            plug(small());
        ASSERT_TRUE(load({"brevon_load_midprom=0"})) << host_log();
        for (auto& c : cards_)
            ASSERT_NE(dev_of(c), nullptr) << host_log();
    }
    void TearDown() override
    {
        ::unsetenv("ZMT_SYSROOT");
        bringup_fixture::TearDown();
    }
    static run_result status(std::vector<std::string> args, std::vector<uint32_t> answers)
    {
        open_answers = std::move(answers);
        opens = 0;
        zmt::status_entry_points calls = zmt::library_entry_points();
        calls.open = scripted_open;
        args.insert(args.begin(), "zmt-status");
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        run_result r;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        r.status = zmt::status_main(static_cast<int>(args.size()), argv.data(), calls);
        std::fflush(stdout);
        r.out = testing::internal::GetCapturedStdout();
        r.err = testing::internal::GetCapturedStderr();
        return r;
    }
};

size_t count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

TEST_F(LockedDevices, TheWalkCountsLockedDevicesAndLeavesOutOnesThatDoNotOpen)
{
    const struct {
        const char* what;
        std::vector<std::string> args;
        std::vector<uint32_t> answers;
        int status;
        std::vector<const char*> devices;  // device blocks the report holds
        const char* summary;               // a line of standard output
        size_t locked;                     // "Error: <lock message>" lines on standard error
    } cases[] = {
        {"all locked", {}, {87, 87, 87}, 0, {}, "\nFound 0 Vexmar device in this system\nDriver version: Unavailable\n\n"
                                                "Found 3 Zamtrel drives currently unavailable (locked) by other "
                                                "processes.\n", 3},
        {"the middle one locked", {}, {0, 87, 0}, 0, {"zmc0", "zmc2"},
         "Found 1 Zamtrel drives currently unavailable (locked) by other processes.\n", 1},
        {"the middle one not found", {}, {0, 2, 0}, 0, {"zmc0", "zmc2"}, "Found 2 Vexmar devices in this system\n", 0},
        {"the first two not found", {}, {2, 2, 0}, 0, {"zmc2"}, "Found 1 Vexmar device in this system\n", 0},
        {"one device, locked", {"/dev/zmc1"}, {87}, 3, {}, "", 1},
        {"one device, not found", {"/dev/zmc1"}, {2}, 3, {},
         "Error: could not open device '/dev/zmc1'.  Check that device exists.\n", 0},
        {"XML, all locked", {"-fx"}, {87, 87, 87}, 0, {}, "<?xml", 3},
    };
    for (const auto& c : cases) {
        const run_result r = status(c.args, c.answers);
        EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.out << r.err;
        EXPECT_NE(r.out.find(c.summary), std::string::npos) << c.what << "\n" << r.out;
        if (c.args.empty() || c.args[0] != "/dev/zmc1") {
            for (const char* name : {"zmc0", "zmc1", "zmc2"}) {
                const bool listed = std::find(c.devices.begin(), c.devices.end(), std::string(name)) != c.devices.end();
                // A device block starts with the name and a tab at the start of a line.
                EXPECT_EQ(count(r.out, std::string("\n") + name + "\t"), listed ? 1u : 0u) << c.what << " " << name
                                                                                           << "\n" << r.out;
            }
        } else {
            EXPECT_EQ(count(r.out, "\nzmc"), 0u) << c.what << "\n" << r.out;
        }
        EXPECT_EQ(count(r.err, "Error: The pid:4242 currently holds a lock on the device in slot "), c.locked)
            << c.what << "\n" << r.err;
        EXPECT_EQ(count(r.out, "currently unavailable (locked)"), c.locked != 0 && c.args.empty() ? 1u : 0u)
            << c.what << "\n" << r.out;
    }
}

}  // namespace
