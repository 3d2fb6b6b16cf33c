// Logging, formatting, the string routines the driver writes itself, user
// copies and the memory statistic.
#include <gtest/gtest.h>
#include <vmk/log.h>
#include <vmk/usercopy.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "kzmt_log.h"
#include "kzmt_memstat.h"

namespace {

TEST(DriverLog, PrintKeepsTheTagAndReturnsTheFullLength) {
    vmk::log_clear();
    EXPECT_EQ(kzmt_print(KZMT_ERR "%s: bad thing %d\n", KZMT_NODEV, 7),
              static_cast<int>(strlen("<3>zmterr zmc??: bad thing 7\n")));
    EXPECT_EQ(vmk::log_lines().back(), "<3>zmterr zmc??: bad thing 7");
    std::string big(5000, 'q');
    EXPECT_EQ(kzmt_print(KZMT_INFO "%s", big.c_str()), 5010);  // the host log cut the line
    EXPECT_EQ(vmk::log_lines().back().size(), static_cast<size_t>(VMK_LOG_LINE_MAX));
    kzmt_dump_stack();
    EXPECT_TRUE(vmk::log_contains("Backtrace:"));

    char buf[8];
    EXPECT_EQ(kzmt_snprintf(buf, sizeof buf, "%s", "0123456789"), 10);
    EXPECT_STREQ(buf, "0123456");
    EXPECT_EQ(kzmt_snprintf(nullptr, 0, "%d", 12345), 5);
}

TEST(DriverStrings, DecimalPrefixAndTokenizer) {
    u32 n = 99;
    EXPECT_EQ(kzmt_stoi("42ab", &n), 42u);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(kzmt_stoi("x42", &n), 0u);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(kzmt_stoi("4294967297", &n), 1u);  // wraps as u32
    EXPECT_EQ(n, 10u);

    char text[] = ",alpha,,beta,";
    char *save = nullptr;
    std::vector<std::string> toks;
    for (char *t = zmt_strtok_r(text, ",", &save); t; t = zmt_strtok_r(nullptr, ",", &save))
        toks.emplace_back(t);
    EXPECT_EQ(toks, (std::vector<std::string>{"alpha", "beta"}));
    EXPECT_EQ(zmt_strtok_r(nullptr, ",", &save), nullptr);

    EXPECT_EQ(zmt_strspn("aabxa", "ab"), 3u);
    EXPECT_EQ(zmt_strspn("aab", ""), 0u);
    EXPECT_EQ(zmt_strspn("", "ab"), 0u);
    const char *s = "key:value";
    EXPECT_EQ(zmt_strpbrk(s, ":="), s + 3);
    EXPECT_EQ(zmt_strpbrk(s, ""), nullptr);
    EXPECT_EQ(zmt_strpbrk("", ":"), nullptr);
    EXPECT_EQ(zmt_strchr(s, 'v'), s + 4);
    EXPECT_EQ(zmt_strchr(s, '\0'), s + 9);
    EXPECT_EQ(zmt_strchr(s, 'z'), nullptr);
    const char hi[] = "a\xe9";
    EXPECT_EQ(zmt_strchr(hi, 0xe9), hi + 1);  // compared as a byte

    char m[8] = "abcdef";
    kzmt_memmove(m + 1, m, 5);
    EXPECT_STREQ(m, "aabcde");
    kzmt_memmove(m, m + 1, 5);
    EXPECT_STREQ(m, "abcdee");

    char dst[4];
    EXPECT_EQ(kzmt_strlcpy(dst, "toolong", sizeof dst), 7u);
    EXPECT_STREQ(dst, "too");
}

TEST(DriverUserCopy, FailuresAreReported) {
    vmk::usercopy_clear_faults();
    u64 v = 0;
    EXPECT_EQ(kzmt_put_user_64(0x1122334455667788ull, &v), 0);
    EXPECT_EQ(v, 0x1122334455667788ull);
    u8 b[4] = {0, 0, 0, 0};
    EXPECT_EQ(kzmt_put_user_16(0xBEEF, b + 1), 0);
    EXPECT_EQ(b[0], 0);
    EXPECT_EQ(b[1], 0xEF);
    EXPECT_EQ(b[2], 0xBE);
    EXPECT_EQ(kzmt_put_user_32(1, reinterpret_cast<void *>(8)), -EFAULT);
    char rec[32];
    vmk::usercopy_fail_next(vmk::copy_dir::from_user, 0, 1);
    EXPECT_EQ(kzmt_copy_from_user(rec, "x", 2), 2u);
    EXPECT_EQ(kzmt_copy_from_user(rec, "x", 2), 0u);
    vmk::usercopy_clear_faults();
}

TEST(DriverMemstat, CurrentAndPeak) {
    zmt_memstat st;
    zmt_memstat_init(&st);
    zmt_memstat_add(&st, 100);
    zmt_memstat_sub(&st, 40);
    EXPECT_EQ(zmt_memstat_current(&st), 60u);
    EXPECT_EQ(zmt_memstat_peak(&st), 100u);
    zmt_memstat_add(&st, 30);
    EXPECT_EQ(zmt_memstat_peak(&st), 100u);
    zmt_memstat_sub(&st, 1000);  // more than is counted: current stops at 0
    EXPECT_EQ(zmt_memstat_current(&st), 0u);
    zmt_memstat_add(nullptr, 5);
    zmt_memstat_sub(nullptr, 5);
    zmt_memstat_destroy(&st);
}

}  // namespace
