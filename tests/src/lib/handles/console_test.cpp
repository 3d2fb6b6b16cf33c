// Console routines of the utilities against their exact texts: size
// arguments, progress displays, the prompt and the driver-version reports
// (against a test control device).
#include "handles/console.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "fake_driver.h"
#include "handles/zmc_cmd.h"

namespace {

using zmt_test::ctl_server;
using zmt_test::fake_driver;
using zmt_test::sysroot;

const char* const kUnitNames[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB", "percent", nullptr};

struct size_case {
    const char* text;
    bool powers_of_two;
    bool units_required;
    bool zero_allowed;
    bool percent_out;
    int result;
    uint64_t bytes;
    uint32_t percentage;
    uint8_t percent_flag;
    std::string err;
};

TEST(ConsoleSize, ArgumentsAndTheirRefusals)
{
    const std::string max = "18446744073709551615";
    const size_case cases[] = {
        {"100G", false, false, false, true, 0, 100000000000ull, 0, 0, ""},
        {"100G", true, false, false, true, 0, 107374182400ull, 0, 0, ""},
        {"10k", false, false, false, true, 0, 10000, 0, 0, ""},
        {"4096", true, false, false, true, 0, 4096, 0, 0, ""},
        {" +8M", true, false, false, true, 0, 8ull << 20, 0, 0, ""},
        {"+", false, false, false, true, 2, 0, 0, 0,
         "Invalid argument '+' for -s. Size must be numeric and non-zero,\n    and must be less than " + max + "\n"},
        {"3b", true, false, false, true, 0, 3, 0, 0, ""},
        {"2P", true, false, false, true, 0, 2ull << 50, 0, 0, ""},
        {"10KB", false, false, false, true, 2, 0, 0, 0, "Invalid unit specification 'KB'.\n"},
        {"0", false, false, false, true, 2, 0, 0, 0,
         "Invalid argument '0' for -s. Size must be numeric and non-zero,\n    and must be less than " + max + "\n"},
        {"abc", false, false, false, true, 2, 0, 0, 0,
         "Invalid argument 'abc' for -s. Size must be numeric and non-zero,\n    and must be less than " + max +
             "\n"},
        {"0", false, false, true, true, 0, 0, 0, 0, ""},
        {"0x", false, false, true, true, 2, 0, 0, 0,
         "Invalid argument '0x' for -s. Size must be numeric.\n    and must be less than " + max + "\n"},
        {"-5", false, false, true, true, 2, 0, 0, 0,
         "Invalid argument '-5' for -s. Size must be numeric.\n    and must be less than " + max + "\n"},
        {"20000P", false, false, false, true, 2, 0, 0, 0,
         "Invalid argument '20000P' for -s. Size must be less than 18446\n"},
        {"18446P", false, false, false, true, 0, 18446000000000000000ull, 0, 0, ""},
        {"99999999999999999999", false, false, false, true, 2, 0, 0, 0,
         "Invalid argument '99999999999999999999' for -s. Size must be less than " + max + "\n"},
        {"0%", false, false, false, true, 2, 0, 0, 0,
         "Invalid argument '0%' for -s. Size must be numeric and non-zero,\n    and must be less than " + max + "\n"},
        {"101%", false, false, false, true, 2, 0, 0, 1,
         "Invalid argument '101%' for -s.  Percentage must be between 1% and 100%.\n"},
        {"100%", false, false, false, true, 0, 0, 100, 1, ""},
        {"250%", false, false, false, false, 0, 250, 0, 0, ""},
        {"12", false, true, false, true, 2, 0, 0, 0, "Invalid parameter '-s 12'.\n  Did you specify units?\n"},
        {"12x", false, false, false, true, 2, 0, 0, 0,
         "Argument -s has invalid units 'X'. Must be one of 'B','K','M','G','T','P','%'\n"
         "    (bytes, KiB, MiB, GiB, TiB, PiB, percent)\n"},
    };
    for (const size_case& c : cases) {
        uint64_t bytes = 77;
        uint32_t percentage = 77;
        uint8_t flag = 77;
        testing::internal::CaptureStderr();
        int r = util_parse_size_argument(c.text, 's', "BKMGTP%", kUnitNames, c.percent_out ? &flag : nullptr,
                                         &percentage, &bytes, c.powers_of_two, c.units_required, c.zero_allowed);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(r, c.result) << c.text;
        EXPECT_EQ(err, c.err) << c.text;
        if (r == 0) {
            EXPECT_EQ(bytes, c.bytes) << c.text;
            EXPECT_EQ(percentage, c.percentage) << c.text;
        }
        if (c.percent_out && (r == 0 || c.percent_flag == 1)) {
            EXPECT_EQ(flag, c.percent_flag) << c.text;
        }
    }
}

TEST(ConsoleSize, UnhandledUnitsAndShortNameLists)
{
    const char* const two[] = {"kilo", "mega", nullptr};
    testing::internal::CaptureStderr();
    EXPECT_EQ(util_parse_size_argument("5q", 'c', "KQ", two, nullptr, nullptr, nullptr, true, false, false), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Internal error, unhandled unit type: Q.\n");

    testing::internal::CaptureStderr();
    util_print_unit_choices('c', "K", two, 'Z');
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Argument -c has invalid units 'Z'. Must be one of 'K'\n    (kilo)\n");
}

class ConsoleProgress : public testing::Test {
protected:
    void SetUp() override
    {
        util_progress_reset();
        uzmc_set_progress_label(nullptr);
    }
    void TearDown() override { uzmc_set_progress_label(nullptr); }

    static std::string capture(void (*draw)())
    {
        testing::internal::CaptureStdout();
        draw();
        return testing::internal::GetCapturedStdout();
    }
};

TEST_F(ConsoleProgress, BarDrawsInPlaceWithItsSpinner)
{
    testing::internal::CaptureStdout();
    util_print_progress_bar("Formatting", 37);
    std::string first = testing::internal::GetCapturedStdout();
    EXPECT_EQ(first, "Formatting: [=======             ] ( 37%) /");

    testing::internal::CaptureStdout();
    util_print_progress_bar(nullptr, 38);
    util_print_progress_bar(nullptr, 100);
    std::string next = testing::internal::GetCapturedStdout();
    const std::string bar38 = "[=======             ] ( 38%) -";
    EXPECT_EQ(next, std::string(first.size(), '\b') + bar38 + std::string(bar38.size(), '\b') +
                        "[====================] (100%)");

    testing::internal::CaptureStdout();
    util_print_progress_bar(nullptr, 0);
    util_print_progress_bar(nullptr, 1);
    util_print_progress_bar(nullptr, 2);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string(29, '\b') + "[                    ] (  0%) \\" +
                                                          std::string(31, '\b') + "[                    ] (  1%) |" +
                                                          std::string(31, '\b') + "[                    ] (  2%) /");
}

TEST_F(ConsoleProgress, CallbackFormDrawsOnlyAfterAStartAndEndsTheLine)
{
    uzmc_set_progress_label("Erasing blocks");
    testing::internal::CaptureStdout();
    util_show_progress(0, 0, 100);
    util_show_progress(0, 0, -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "100 as the first call prints nothing";

    testing::internal::CaptureStdout();
    util_show_progress(1, 2, 95);
    util_show_progress(1, 2, 100);
    const std::string at95 = "Erasing blocks: [=================== ] ( 95%) /";
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              at95 + std::string(at95.size(), '\b') + "Erasing blocks: [====================] (100%)\n");
}

TEST_F(ConsoleProgress, SeveralDevicesOnOneLine)
{
    const char* names[] = {"zmc0", "zmc1", nullptr};
    const uint16_t pct[] = {5, 100};
    testing::internal::CaptureStdout();
    util_print_progress_multi("Attaching", names, pct);
    util_print_progress_multi(nullptr, names + 1, pct + 1);
    const std::string first = " / Attaching - zmc0:   5% | zmc1: 100%";
    EXPECT_EQ(testing::internal::GetCapturedStdout(), first + std::string(first.size(), '\b') + " - zmc1: 100%");
}

// Standard input from a text for one prompt.
class stdin_text {
public:
    explicit stdin_text(const std::string& text)
    {
        char tmpl[] = "/tmp/zmt-prompt-XXXXXX";
        int fd = mkstemp(tmpl);
        path_ = tmpl;
        if (fd >= 0) {
            ssize_t n = write(fd, text.data(), text.size());
            (void)n;
            close(fd);
        }
        ok_ = std::freopen(path_.c_str(), "r", stdin) != nullptr;
    }
    ~stdin_text() { unlink(path_.c_str()); }
    bool ok() const { return ok_; }

private:
    std::string path_;
    bool ok_ = false;
};

TEST(ConsolePrompt, AsksUntilYesOrNo)
{
    const std::string q = "Do you wish to continue [y/n]? ";
    struct prompt_case {
        std::string input;
        const char* text;
        const char* question;
        int answer;
        std::string out;
    };
    const prompt_case cases[] = {
        {"y\n", nullptr, nullptr, 1, q},
        {"No way\n", "Format zmc0.\n", nullptr, 0, "Format zmc0.\n" + q},
        {"maybe\n\nYes\n", nullptr, "Sure? ", 1, "Sure? Sure? Sure? "},
        {"", nullptr, nullptr, 0, q},
        {"x", nullptr, nullptr, 0, q + q},
        // The rest of an over-long line is not a second answer.
        {std::string(127, 'x') + "y\nn\n", nullptr, nullptr, 0, q + q},
    };
    for (const prompt_case& c : cases) {
        stdin_text in(c.input);
        ASSERT_TRUE(in.ok());
        testing::internal::CaptureStdout();
        int a = util_prompt_yes_no(c.text, c.question);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out) << c.input;
        EXPECT_EQ(a, c.answer) << c.input;
    }
}

TEST(ConsoleNotice, OneIndentedLine)
{
    testing::internal::CaptureStdout();
    util_print_legal_notice();
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_GT(out.size(), 3u);
    EXPECT_EQ(out.substr(0, 2), "  ");
    EXPECT_EQ(out.find('\n'), out.size() - 1);
}

class ConsoleDriver : public testing::Test {
protected:
    sysroot root;
    fake_driver drv;
    std::unique_ptr<ctl_server> dev;

    void serve(unsigned index) { dev = std::make_unique<ctl_server>(root.device(index), drv.handler(), 0); }
    void build_string(const char* text)
    {
        std::string t = text;
        drv.extra[ZAMTREL_IOCTL_GET_BUILD_STRING] = [t](void* arg) {
            std::strcpy(static_cast<char*>(arg), t.c_str());
            return 0;
        };
    }
    void driver_version(uint32_t api_major, uint32_t api_minor)
    {
        drv.extra[ZAMTREL_IOCTL_GET_DRIVER_VERSION] = [=](void* arg) {
            auto* v = static_cast<zamtrel_ioctl_driver_version*>(arg);
            v->api_major = api_major;
            v->api_minor = api_minor;
            v->major = 3;
            v->minor = 1;
            v->micro = 9;
            std::strcpy(v->build_string, "3.1.9.1200 ostrel@0123456789ab");
            return 0;
        };
    }
};

TEST_F(ConsoleDriver, MismatchReportCutsTheDriverVersion)
{
    const std::string head =
        "Error: This version of zmt-status is not compatible with the running driver.\n"
        "Please install a zmt-status that matches the driver's version.\n"
        "zmt-status version: 3.2.8\n";
    testing::internal::CaptureStderr();
    util_print_driver_mismatch("zmt-status");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), head + "QEL driver version: Version is not available\n");

    build_string("3.2.8.1350 ostrel@0123456789ab");
    serve(3);
    testing::internal::CaptureStderr();
    util_print_driver_mismatch("zmt-status");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), head + "QEL driver version: 3.2.8\n");

    build_string("3.2 beta");
    testing::internal::CaptureStderr();
    util_print_driver_mismatch("zmt-status");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), head + "QEL driver version: 3.2 beta\n");

    char buf[64];
    EXPECT_EQ(util_find_driver_version(buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "3.2 beta");
    drv.extra[ZAMTREL_IOCTL_GET_BUILD_STRING] = [](void*) { return -EIO; };
    EXPECT_EQ(util_find_driver_version(buf, sizeof(buf)), 14);
}

TEST_F(ConsoleDriver, VersionCheckReports)
{
    zmc_version_info info;
    testing::internal::CaptureStderr();
    EXPECT_EQ(util_check_driver_version_by_index(0, "zmt-format", &info), 5);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    serve(0);
    driver_version(61, 4);
    testing::internal::CaptureStderr();
    EXPECT_EQ(util_check_driver_version("/dev/zmc0", "zmt-format", nullptr), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    drv.api_major = 60;
    drv.api_minor = 1;
    driver_version(60, 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(util_check_driver_version_by_index(0, "zmt-format", &info), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error: API version mismatch between zmt-format and the Zamtrel driver.\n"
              "\tzmt-format: expected v61.3, found v60.1\n"
              "\t    Driver: expected v3.2.8, found v3.1.9\n");

    drv.extra[ZAMTREL_IOCTL_GET_DRIVER_VERSION] = [](void*) { return -ENOTTY; };
    build_string("2.9.0.1 old");
    testing::internal::CaptureStderr();
    EXPECT_EQ(util_check_driver_version("/dev/zmc0", "zmt-format", &info), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error: API version mismatch between zmt-format and the Zamtrel driver.\n"
              "\tzmt-format: expected v61.3, found v60.1\n"
              "\t    Driver: expected v3.2.8, found v2.9.0.1 old\n");

    drv.extra[ZAMTREL_IOCTL_GET_API_VERSION] = [](void*) { return -EIO; };
    drv.extra[ZAMTREL_IOCTL_GET_BUILD_STRING] = [](void*) { return -EIO; };
    testing::internal::CaptureStderr();
    EXPECT_EQ(util_check_driver_version("/dev/zmc0", "zmt-format", &info), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: Could not retrieve driver version information.\n");

    driver_version(61, 3);
    testing::internal::CaptureStderr();
    EXPECT_EQ(util_check_driver_version("/dev/zmc0", "zmt-format", &info), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Unexpected error while attempting to get driver version information (3).\n");
}

}  // namespace
