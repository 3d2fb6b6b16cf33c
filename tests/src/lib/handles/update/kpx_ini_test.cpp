// The INFO grammar: line forms, names kept in their case, values in each
// quoting form, syntax errors and their effect on the load, line bounds.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "handles/update/kpx.h"

namespace {

// The dictionary's entries in insertion order: "name=value", or "name" for
// a section header.
std::vector<std::string> entries(const dictionary* d)
{
    std::vector<std::string> out;
    for (ssize_t i = 0; i < d->size; ++i) {
        if (d->key[i] == nullptr)
            continue;
        out.push_back(d->val[i] != nullptr ? std::string(d->key[i]) + "=" + d->val[i] : std::string(d->key[i]));
    }
    return out;
}

struct load_result {
    bool loaded;
    std::vector<std::string> entries;
    std::string err;
};

load_result load(const std::string& text)
{
    testing::internal::CaptureStderr();
    dictionary* d = ini_load_buffer(text.c_str(), text.size());
    load_result r{d != nullptr, d != nullptr ? entries(d) : std::vector<std::string>{},
                  testing::internal::GetCapturedStderr()};
    if (d != nullptr)
        dictionary_del(d);
    return r;
}

struct grammar_case {
    const char* what;
    std::string text;
    std::vector<std::string> want;
};

TEST(KpxIni, LineFormsGiveTheirEntries)
{
    const grammar_case cases[] = {
        {"section and bare value", "[fwinfo]\nversion = 1.2.3\n", {"fwinfo", "fwinfo:version=1.2.3"}},
        {"case kept", "[ABC123-01]\nFile=FPGA.Bin\n", {"ABC123-01", "ABC123-01:File=FPGA.Bin"}},
        {"section name stripped, up to the first ]", "[  Sec ] x]\n", {"Sec"}},
        {"double quotes keep ; and #, text after the quote ignored", "[s]\nk = \" a;b#c \" junk\n",
         {"s", "s:k=a;b#c"}},
        {"single quotes", "[s]\nk='x = y'\n", {"s", "s:k=x = y"}},
        {"unclosed quote runs to the end", "[s]\nk = \"abc\n", {"s", "s:k=abc"}},
        {"bare value ends at ; or #", "[s]\nk = v1 ; note\nj = v2#x\n", {"s", "s:k=v1", "s:j=v2"}},
        {"two quotes are empty", "[s]\na = \"\"\nb = ''\n", {"s", "s:a=", "s:b="}},
        {"nothing after = is empty", "[s]\na =\nb = ;c\nc=#\n", {"s", "s:a=", "s:b=", "s:c="}},
        {"a lone quote is a bare value", "[s]\na = \"\n", {"s", "s:a=\""}},
        {"key before any header", "k = v\n[s]\n", {":k=v", "s"}},
        {"later line replaces the value", "[s]\nk = 1\nk = 2\n", {"s", "s:k=2"}},
        {"only the first = splits", "[s]\nk == x=y\n", {"s", "s:k== x=y"}},
        {"comments, ; lines are not comments", "# c\n[s]\n   # indented\n", {"s"}},
        {"CR LF and blank lines", "[s]\r\n\r\n\n  \t \nk = v\r\n", {"s", "s:k=v"}},
        {"no final line feed", "[s]\nk = v", {"s", "s:k=v"}},
        {"empty section name", "[]\nk = v\n", {"", ":k=v"}},
        {"empty text", "", {}},
    };
    for (const grammar_case& c : cases) {
        load_result r = load(c.text);
        EXPECT_TRUE(r.loaded) << c.what;
        EXPECT_EQ(r.entries, c.want) << c.what;
        EXPECT_EQ(r.err, "") << c.what;
    }
}

TEST(KpxIni, SyntaxErrorsAreReportedAndFailOnlyWithoutALaterStore)
{
    struct error_case {
        const char* what;
        std::string text;
        bool loaded;
        std::string err;
    };
    const error_case cases[] = {
        {"error then a good key line loads", "[s]\nbad line\nk = v\n", true,
         "iniparser: syntax error in (2):\n-> bad line\n"},
        {"error on the last line fails", "[s]\nk = v\nbad line\n", false,
         "iniparser: syntax error in (3):\n-> bad line\n"},
        {"empty lines are not counted, blank ones are", "\n\n[s]\n \n\n; semi\nk = v\n", true,
         "iniparser: syntax error in (3):\n-> ; semi\n"},
        {"two errors before a store", "x\ny\n[s]\n", true,
         "iniparser: syntax error in (1):\n-> x\niniparser: syntax error in (2):\n-> y\n"},
        {"a key needs a name", "[s]\n= v\n", false, "iniparser: syntax error in (2):\n-> = v\n"},
        {"an unclosed header", "[s\n", false, "iniparser: syntax error in (1):\n-> [s\n"},
        {"a NUL inside a line", std::string("[s]\nk = a\0b\n", 12), false,
         "iniparser: syntax error in (2):\n-> k = a\n"},
    };
    for (const error_case& c : cases) {
        load_result r = load(c.text);
        EXPECT_EQ(r.loaded, c.loaded) << c.what;
        EXPECT_EQ(r.err, c.err) << c.what;
    }
}

TEST(KpxIni, LinesOfMoreThan1024CharactersFailTheLoad)
{
    std::string value(1024 - 4, 'v');  // "k = " + value: 1,024 characters
    load_result ok = load("[s]\nk = " + value + "\n");
    ASSERT_TRUE(ok.loaded);
    EXPECT_EQ(ok.entries.back(), "s:k=" + value);

    load_result r = load("[s]\nk = " + value + "v\nj = 1\n");
    EXPECT_FALSE(r.loaded);
    EXPECT_EQ(r.err, "iniparser: input line too long (2)\n");

    std::string section(1024, 'S');
    load_result named = load(section + "\n");
    EXPECT_FALSE(named.loaded);
    load_result longest = load("[" + std::string(1022, 'S') + "]\nk=v\n");
    ASSERT_TRUE(longest.loaded);
    EXPECT_EQ(longest.entries.back(), std::string(1022, 'S') + ":k=v");
}

TEST(KpxIni, ReadsOnlyWithinTheGivenLength)
{
    // The text is not terminated at its length: nothing past it is read.
    std::string text = "[s]\nk = v\nGARBAGE";
    dictionary* d = ini_load_buffer(text.c_str(), 10);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(entries(d), (std::vector<std::string>{"s", "s:k=v"}));
    dictionary_del(d);
}

}  // namespace
