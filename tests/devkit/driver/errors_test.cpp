// Result codes: symbol and message lookup, and the log line for codes that
// have no row.
#include <gtest/gtest.h>
#include <vmk/log.h>

#include <string>

#include "kzmt_errors.h"

namespace {

struct error_case {
    int code;
    const char *symbol;
    const char *message;
    int logged;  // value in "Unable to find translation for errno %d", or -1 for no line
};

const error_case k_cases[] = {
    {0, "ENONE", "No error", -1},
    {12, "ENONE", "No error", -1},  // positive codes read as row 0
    {-1, "EPERM", "Operation not permitted", -1},
    {-12, "ENOMEM", "Out of memory", -1},
    {-14, "EFAULT", "Bad address", -1},
    {-25, "ENOTTY", "Not a typewriter", -1},
    {-34, "ERANGE", "Math result not representable", -1},
    {-1024, "EUNCORRECTABLEECC", "Uncorrectable ECC error", -1},
    {-1025, "EUECC_BMOK", "Uncorrectable ECC error", -1},
    {-1027, "EECC_VALIDATION_FAIL", "ECC validation failure", -1},
    {-15, "EUNKNOWN", "Unknown error", 15},
    {-26, "EUNKNOWN", "Unknown error", 26},
    {-35, "EUNKNOWN", "Unknown error", 35},
    {-95, "EUNKNOWN", "Unknown error", 95},
    {-110, "EUNKNOWN", "Unknown error", 110},
    {-252, "EUNKNOWN", "Unknown error", 252},
    {-1026, "EUNKNOWN", "Unknown error", 1026},
    {-1028, "EUNKNOWN", "Unknown error", 1028},
    {-5000, "EUNKNOWN", "Unknown error", 5000},
};

TEST(ErrorTable, LookupByCode) {
    for (const auto &c : k_cases) {
        vmk::log_clear();
        EXPECT_STREQ(izmt_strerror_sym(c.code), c.symbol) << c.code;
        EXPECT_STREQ(izmt_strerror(c.code), c.message) << c.code;
        std::string line = "<3>zmterr Unable to find translation for errno ";
        if (c.logged < 0) {
            EXPECT_EQ(vmk::log_count("Unable to find translation"), 0u) << c.code;
        } else {
            // One line per lookup: two lookups above.
            EXPECT_EQ(vmk::log_count(line + std::to_string(c.logged)), 2u) << c.code;
        }
    }
}

TEST(ErrorTable, RowsAreIndexedByCode) {
    for (int i = 1; i < ZMT_STRERROR_ROWS - 1; i++) {
        const zmt_strerror_entry &e = zmt_strerror_entries[i];
        if (e.code == 0) {
            EXPECT_EQ(e.symbol, nullptr) << i;
            EXPECT_EQ(e.message, nullptr) << i;
        } else {
            EXPECT_EQ(e.code, static_cast<u32>(i));
            EXPECT_EQ(get_strerror_entries_index(-i), i);
        }
    }
    EXPECT_EQ(zmt_strerror_entries[ZMT_STRERROR_ROWS - 1].code, ZMT_STRERROR_END_CODE);
    // The extreme negative code has no row and no overflow.
    vmk::log_clear();
    EXPECT_EQ(get_strerror_entries_index(-2147483647 - 1), ZMT_STRERROR_ROWS - 1);
}

}  // namespace
