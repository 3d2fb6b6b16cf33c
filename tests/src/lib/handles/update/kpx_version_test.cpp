// Version texts of archives and member names, the merge of a member name's
// version into the version key's, and the listing form.
#include <string>

#include <gtest/gtest.h>

#include "handles/update/kpx.h"

namespace {

struct version_case {
    std::string text;
    kpx_version want;
};

bool same(const kpx_version& a, const kpx_version& b)
{
    return a.major == b.major && a.minor == b.minor && a.micro == b.micro && a.build == b.build && a.kind == b.kind;
}

std::string show(const kpx_version& v)
{
    return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.micro) + "." +
           std::to_string(v.build) + " form " + std::to_string(v.kind);
}

constexpr kpx_version kNone{0, 0, 0, 0, -1};

TEST(KpxVersion, TextsOfEachForm)
{
    const version_case cases[] = {
        {"1.2.3", {1, 2, 3, 0, 0}},
        {"1.2.3.4", {1, 2, 3, 4, 1}},
        {"7", {0, 0, 0, 7, 2}},
        {"1.2", kNone},
        {"1.2.3.4.5", kNone},
        {"1.2.3.beta", {1, 2, 3, 0, 0}},
        {"0x10", {0, 0, 0, 16, 2}},
        {"010", {0, 0, 0, 8, 2}},
        {"1.2.3.4.5.6.7.8.9.10", kNone},
        {"1.2.3.4.5.6.7.8.9", kNone},
        {"1..2...3.", {1, 2, 3, 0, 0}},
        {" 1. +2.-1", {1, 2, 0xFFFFFFFFu, 0, 0}},
        {"fw_2.0.1.7.bin", {2, 0, 1, 7, 1}},
        {"fw_5.bin", {0, 0, 0, 5, 2}},
        {"image_1.2.3", {1, 2, 3, 0, 0}},
        {"a_b_9.8.7_", kNone},
        {"fpga.bin", kNone},
        {"", kNone},
        {"1.2.3x", kNone},
        {"0x", kNone},
        {"4294967295.1.1", {0xFFFFFFFFu, 1, 1, 0, 0}},
        {"4294967296.1.1", kNone},
        {"99999999999999999999999.1.1", kNone},
        // Only the first 128 characters count: the fourth number is cut off.
        {"1.2.3." + std::string(122, '.') + "4", {1, 2, 3, 0, 0}},
        {"1.2.3." + std::string(121, '.') + "4", {1, 2, 3, 4, 1}},
    };
    for (const version_case& c : cases) {
        kpx_version v{9, 9, 9, 9, 9};
        int32_t form = kpx_parse_version(c.text.c_str(), &v);
        EXPECT_TRUE(same(v, c.want)) << '"' << c.text << "\" gave " << show(v);
        EXPECT_EQ(form, c.want.kind) << c.text;
    }
    kpx_version v{9, 9, 9, 9, 9};
    EXPECT_EQ(kpx_parse_version(nullptr, &v), -1);
    EXPECT_TRUE(same(v, kNone));
}

TEST(KpxVersion, MemberNameOverridesTheVersionKey)
{
    struct merge_case {
        kpx_version key;
        kpx_version file;
        kpx_version want;
    };
    const kpx_version three{1, 2, 3, 0, 0}, four{1, 2, 3, 4, 1}, one{0, 0, 0, 5, 2};
    const merge_case cases[] = {
        {three, {2, 0, 1, 7, 1}, {2, 0, 1, 7, 1}},
        {one, {2, 0, 1, 7, 1}, {2, 0, 1, 7, 1}},
        {kNone, {7, 8, 9, 0, 0}, {7, 8, 9, 0, 0}},
        {one, {7, 8, 9, 0, 0}, {7, 8, 9, 5, 1}},
        {three, {7, 8, 9, 0, 0}, {7, 8, 9, 0, 0}},
        {four, {7, 8, 9, 0, 0}, {7, 8, 9, 4, 1}},
        {kNone, {0, 0, 0, 6, 2}, {0, 0, 0, 6, 2}},
        {three, {0, 0, 0, 5, 2}, {1, 2, 3, 5, 1}},
        {one, {0, 0, 0, 6, 2}, {0, 0, 0, 6, 2}},
        {four, {0, 0, 0, 6, 2}, {1, 2, 3, 6, 1}},
        {four, kNone, four},
        {kNone, kNone, kNone},
    };
    for (const merge_case& c : cases) {
        kpx_version v = c.key;
        kpx_version_merge(&v, &c.file);
        EXPECT_TRUE(same(v, c.want)) << show(c.key) << " + " << show(c.file) << " gave " << show(v);
    }
}

TEST(KpxVersion, ListingTextsFitEighteenCharacters)
{
    struct text_case {
        kpx_version v;
        const char* want;
    };
    const text_case cases[] = {
        {{1, 2, 3, 0, 0}, "1.2.3"},
        {{1, 2, 3, 4, 1}, "1.2.3.4"},
        {{0, 0, 0, 66051, 2}, "66051"},
        {kNone, "Invalid"},
        {{0, 0, 0, 0, 7}, "Unknown"},
        {{4000000000u, 1, 2, 3, 1}, "-294967296.1.2.3"},
        {{1000000000, 1000000000, 1000000000, 1, 1}, "1000000000.1000000"},
    };
    for (const text_case& c : cases) {
        char buf[19];
        kpx_version_text(&c.v, buf, sizeof(buf));
        EXPECT_STREQ(buf, c.want);
    }
}

}  // namespace
