// Card directories: creation, settings text, persistence of the NAND
// contents across a power cycle, and refusal of bad directories.
#include <card/card.h>
#include <card/settings.h>

#include <gtest/gtest.h>

#include "support/client_process.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace card {
namespace {

namespace fs = std::filesystem;

// Owns a fresh directory for one test and deletes the whole tree when it goes out of scope. The
// tests declare it before any card kept in a variable, so reverse destruction order closes that
// card before its files are removed.
struct TempDir {
    TempDir()
    {
        // mkdtemp overwrites the six trailing X characters in place, so the template has to be a
        // writable array rather than a pointer to a literal.
        char tmpl[] = "/tmp/zmt-card-test-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path); }
    // Joins names and creates nothing, so the result may name a nested file or a path that must
    // not exist.
    std::string sub(const char *name) const { return path + "/" + name; }
    std::string path;
};

// A file that cannot be opened gives an empty string, the same as an empty file. Comparing with
// non-empty text therefore also proves that the file is still there.
std::string slurp(const std::string &p)
{
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(CardDir, SettingsAndNandSurviveAPowerCycle)
{
    TempDir t;
    std::string dir = t.sub("card0");
    Settings s = small_card_settings();
    s.name = "persist";
    // Two banks make bank 1 usable below and bank 2 the first number out of range.
    s.banks = s.fw_banks = 2;
    s.nand_id = {0x98, 0x3a, 0xa5, 0x82, 0x7a, 0x01, 0x02, 0x03};
    std::string err;
    ASSERT_EQ(create_card_dir(dir, s, &err), 0) << err;

    const u8 data[] = {0x00, 0x5A, 0xF0, 0x0F};
    {
        // The card lives in this block alone. Its destruction stands for the power-off and frees
        // the directory, without which the second open would be refused as in use.
        auto c = Card::open(dir, &err);
        ASSERT_TRUE(c) << err;
        EXPECT_EQ(to_text(c->settings()), to_text(s));
        // Die 1 of this part starts at block address 8192.
        ASSERT_EQ(c->nand().program(1, 7, 8192 + 5, 3, 100, data, sizeof data), 0);
        // Columns 102 and 103 already hold F0 0F. Programming 00 5A over them leaves the AND of
        // old and new: F0 & 00 = 00 and 0F & 5A = 0A.
        ASSERT_EQ(c->nand().program(1, 7, 8192 + 5, 3, 102, data, 2), 0);  // bits only clear
        // Programmed first so that the erase has something to undo; FF after reopening then shows
        // that the erase itself was kept.
        ASSERT_EQ(c->nand().program(0, 0, 1, 0, 0, data, sizeof data), 0);
        ASSERT_EQ(c->nand().erase(0, 0, 1), 0);
    }
    auto c = Card::open(dir, &err);
    ASSERT_TRUE(c) << err;
    EXPECT_EQ(c->settings().name, "persist");
    u8 back[6];
    // Six bytes from column 99 cover the four programmed ones and a neighbour on either side,
    // which must still read FF.
    ASSERT_EQ(c->nand().read(1, 7, 8192 + 5, 3, 99, back, sizeof back), 0);
    const u8 want[] = {0xFF, 0x00, 0x5A, 0xF0 & 0x00, 0x0F & 0x5A, 0xFF};
    EXPECT_EQ(std::vector<u8>(back, back + 6), std::vector<u8>(want, want + 6));
    ASSERT_EQ(c->nand().read(0, 0, 1, 0, 0, back, 4), 0);
    EXPECT_EQ(std::vector<u8>(back, back + 4), std::vector<u8>(4, 0xFF)) << "erased";
    EXPECT_EQ(c->nand().read(2, 0, 0, 0, 0, back, 1), -EINVAL) << "bank outside the card";
    // Here 8192 + 640 is a column, not a block address: column 8832 is refused even for a single
    // byte.
    EXPECT_EQ(c->nand().read(0, 0, 0, 0, 8192 + 640, back, 1), -EINVAL) << "past the page";
}

TEST(CardDir, OpenOrCreateMakesACardOnceAndThenKeepsIt)
{
    TempDir t;
    std::string err;
    Settings first = small_card_settings();
    first.name = "first";
    // The returned card is a temporary that dies within this statement, so the directory is free
    // again for the second call.
    ASSERT_TRUE(open_or_create_card(t.sub("x"), first, &err)) << err;
    Settings other = first;
    // The name is the sole difference between the two settings, so it tells which of them the
    // reopened card uses.
    other.name = "other";
    auto c = open_or_create_card(t.sub("x"), other, &err);
    ASSERT_TRUE(c) << err;
    EXPECT_EQ(c->settings().name, "first");
}

TEST(CardDir, CreationRefusesExistingCardsAndBadSettings)
{
    TempDir t;
    std::string err;
    ASSERT_EQ(create_card_dir(t.sub("a"), small_card_settings(), &err), 0) << err;
    std::string before = slurp(t.sub("a/card.conf"));
    EXPECT_EQ(create_card_dir(t.sub("a"), Settings{}, &err), -EEXIST);
    EXPECT_EQ(slurp(t.sub("a/card.conf")), before);
    Settings bad = small_card_settings();
    bad.parity_pads = 2;
    EXPECT_EQ(create_card_dir(t.sub("b"), bad, &err), -EINVAL);
    // Bad settings have to be rejected before card.conf is written, or a later open would find a
    // half-made card.
    EXPECT_FALSE(fs::exists(t.sub("b/card.conf")));
    EXPECT_FALSE(Card::open(t.sub("nowhere"), &err));
}

TEST(CardDir, MalformedSettingsAreRefusedWithAReason)
{
    // Each text breaks one rule, and reason is a fragment of the expected message. A repeated key
    // is refused even when both values agree. A value that parses but is out of range, such as
    // banks = 9, gets a message of its own rather than "bad value". With ecc_data_bits = 7 the
    // codeword is also 7, so the codeword rule holds and the minimum of 8 is what fails.
    struct Case {
        const char *text;
        const char *reason;
    } cases[] = {
        {"colour = blue\n", "unknown key"},
        {"banks = 2\nbanks = 2\n", "given twice"},
        {"banks = two\n", "bad value"},
        {"banks = -1\n", "bad value"},
        {"revision = 256\n", "bad value"},
        {"nand_id = 2c 88 04\n", "bad value"},
        {"exec = sometimes\n", "bad value"},
        {"banks = 9\n", "banks must be"},
        {"data_pads = 32\nparity_pads = 1\n", "1 to 32"},
        {"just words\n", "key = value"},
        {"ecc_data_bits = 0\n", "ecc_data_bits must be at least 8"},
        {"ecc_data_bits = 7\necc_codeword_bits = 7\n", "ecc_data_bits must be at least 8"},
        {"ecc_codeword_bits = 100\n", "must not be below ecc_data_bits"},
    };
    for (const Case &k : cases) {
        Settings s = small_card_settings();
        // Parsing is all or nothing: the text form taken here must match after the failure, so no
        // key read before the bad one may leak into s.
        std::string before = to_text(s), err;
        EXPECT_FALSE(from_text(k.text, &s, &err)) << k.text;
        EXPECT_NE(err.find(k.reason), std::string::npos) << k.text << " -> " << err;
        EXPECT_EQ(to_text(s), before) << "unchanged";
    }
    TempDir t;
    std::string err;
    ASSERT_EQ(create_card_dir(t.sub("c"), small_card_settings(), &err), 0);
    // Appending keeps the valid keys, so the unknown one is the sole defect. The temporary stream
    // closes at the end of the statement, which flushes the line before the open reads it.
    std::ofstream(t.sub("c/card.conf"), std::ios::app) << "colour = blue\n";
    EXPECT_FALSE(Card::open(t.sub("c"), &err));
    EXPECT_NE(err.find("unknown key"), std::string::npos) << err;
}

TEST(CardDir, SettingsTextRoundTrips)
{
    Settings s;
    s.name = "big";
    s.nand_id = {0xec, 0xd7, 0x51, 0x6a, 0x58, 0xaa, 0xbb, 0xcc};
    s.exec = ExecMode::step;
    s.paged_layout = true;
    // Starts from different settings, so a value that from_text failed to apply would show as a
    // difference.
    Settings back = small_card_settings();
    std::string err;
    ASSERT_TRUE(from_text(to_text(s), &back, &err)) << err;
    EXPECT_EQ(to_text(back), to_text(s));
    // A field that to_text left out would slip through the text comparison, so the ID is also
    // compared directly.
    EXPECT_EQ(back.nand_id, s.nand_id);
}

// A card.conf that lost keys must not open as some other card: every key
// that decides what the NAND holds has to be there, and the damaged card's
// files stay as they were.
TEST(CardDir, DamagedSettingsNeverOpenAsAnotherCard)
{
    Settings s = small_card_settings();
    s.banks = s.fw_banks = 2;
    const std::string full = to_text(s);
    struct Case {
        const char *what;
        std::string text;
        const char *reason;
    } cases[] = {
        {"emptied", "", "is missing"},
        {"comments only", "# card settings\n", "is missing"},
        {"cut short", full.substr(0, full.find("data_pads")), "\"data_pads\" is missing"},
        {"one geometry key lost", [&] {
             std::string t = full;
             // find takes the first match, and a longer key ending in "banks" would match too, so
             // this relies on to_text writing the banks line ahead of any such key.
             size_t a = t.find("banks = 2");
             // The count includes the newline: "banks = 2" plus its line end is 10 characters, so
             // the neighbouring lines stay whole.
             return t.erase(a, t.find('\n', a) + 1 - a);
         }(), "\"banks\" is missing"},
    };
    for (const Case &k : cases) {
        TempDir t;
        std::string dir = t.sub("c"), err;
        ASSERT_EQ(create_card_dir(dir, s, &err), 0) << err;
        {
            auto c = Card::open(dir, &err);
            ASSERT_TRUE(c) << err;
            const u8 data[] = {0x12, 0x34};
            // Contents in bank 1 give the mended card something to prove, in a bank that exists
            // only if the two-bank setting is honoured.
            ASSERT_EQ(c->nand().program(1, 0, 3, 0, 0, data, sizeof data), 0);
        }
        std::ofstream(dir + "/card.conf", std::ios::trunc) << k.text;
        EXPECT_FALSE(Card::open(dir, &err)) << k.what;
        EXPECT_NE(err.find(k.reason), std::string::npos) << k.what << " -> " << err;
        // A refused open must not repair or rewrite the settings file.
        EXPECT_EQ(slurp(dir + "/card.conf"), k.text) << k.what;
        // Mended, the card opens with its contents as they were.
        std::ofstream(dir + "/card.conf", std::ios::trunc) << full;
        // This also shows that the refused open let go of the directory; a lock left behind would
        // make this one fail.
        auto c = Card::open(dir, &err);
        ASSERT_TRUE(c) << k.what << ": " << err;
        u8 back[2];
        ASSERT_EQ(c->nand().read(1, 0, 3, 0, 0, back, sizeof back), 0);
        EXPECT_EQ(back[0], 0x12) << k.what;
        EXPECT_EQ(back[1], 0x34) << k.what;
    }
    // Without a trailing run-time choice the card still opens.
    TempDir t;
    std::string dir = t.sub("c"), err;
    ASSERT_EQ(create_card_dir(dir, s, &err), 0) << err;
    // Drops everything from the exec line onwards. The open must succeed, so a key in that tail
    // may be absent, unlike the geometry keys above.
    std::string text = full.substr(0, full.find("exec ="));
    std::ofstream(dir + "/card.conf", std::ios::trunc) << text;
    EXPECT_TRUE(Card::open(dir, &err)) << err;
}

// A card whose NAND image is gone never opens as a blank card, and nothing
// is created in the image's place.
TEST(CardDir, ACardThatLostItsNandImageIsRefused)
{
    TempDir t;
    std::string dir = t.sub("c"), err;
    ASSERT_EQ(create_card_dir(dir, small_card_settings(), &err), 0) << err;
    fs::remove(dir + "/nand.img");
    EXPECT_FALSE(Card::open(dir, &err));
    EXPECT_NE(err.find("without its NAND contents"), std::string::npos) << err;
    // The remaining card.conf marks an existing card, so this call must report the loss instead of
    // falling back to creation.
    EXPECT_FALSE(open_or_create_card(dir, small_card_settings(), &err));
    EXPECT_NE(err.find("without its NAND contents"), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(dir + "/nand.img"));
    EXPECT_EQ(slurp(dir + "/card.conf"), to_text(small_card_settings()));
}

TEST(CardDir, SettingsThatAreADirectoryAreRefused)
{
    TempDir t;
    std::string dir = t.sub("c"), err;
    ASSERT_EQ(create_card_dir(dir, small_card_settings(), &err), 0) << err;
    fs::remove(dir + "/card.conf");
    fs::create_directory(dir + "/card.conf");
    EXPECT_FALSE(Card::open(dir, &err));
    EXPECT_NE(err.find("not a regular file"), std::string::npos) << err;
    // A card.conf of the wrong type must not count as absent, or a new card would be made over the
    // old one.
    EXPECT_FALSE(open_or_create_card(dir, small_card_settings(), &err));
}

// One directory is one card: while a card is open on it, a second open (the
// same --card given twice, or a second host) is refused.
TEST(CardDir, ADirectoryIsHeldByOneCardAtATime)
{
    TempDir t;
    std::string dir = t.sub("c"), err;
    auto first = open_or_create_card(dir, small_card_settings(), &err);
    ASSERT_TRUE(first) << err;
    // This open comes from the same process, so a lock that excludes only other processes would
    // not be enough.
    EXPECT_FALSE(Card::open(dir, &err));
    EXPECT_NE(err.find("in use by another host"), std::string::npos) << err;
    EXPECT_FALSE(open_or_create_card(dir, small_card_settings(), &err));
    // The directory also holds a finished card, yet the result is -EBUSY and not -EEXIST: being in
    // use takes precedence.
    EXPECT_EQ(create_card_dir(dir, small_card_settings(), &err), -EBUSY);
    // Another process sees the lock as well.
    EXPECT_EQ(zmt_test::run_client([&dir] {
                  std::string e;
                  return Card::open(dir, &e) ? 1 : 0;
              }),
              0)
        << "a second process opened it";
    // Destroying the card releases the directory, and the next open proves it.
    first.reset();
    EXPECT_TRUE(Card::open(dir, &err)) << err;
}

// Links and special files planted in a card directory never redirect the
// host's reads and writes.
TEST(CardDir, LinksAndSpecialFilesAreRefused)
{
    struct Case {
        const char *what;
        const char *name;  // planted in a fresh card directory
        int kind;          // 0 link to an outside file, 1 FIFO, 2 link to /dev/null
    } cases[] = {
        {"nand.img linked outside", "nand.img", 0},
        {"card.conf linked outside", "card.conf", 0},
        {"nand.img a FIFO", "nand.img", 1},
        {"nand.img linked to a device", "nand.img", 2},
    };
    for (const Case &k : cases) {
        TempDir t;
        std::string dir = t.sub("c"), err, outside = t.sub("victim");
        ASSERT_EQ(create_card_dir(dir, small_card_settings(), &err), 0) << err;
        std::string planted = dir + "/" + k.name;
        const std::string original = "someone else's file\n";
        std::ofstream(outside) << original;
        // The real file has to go first, since neither a symlink nor a FIFO can be created over an
        // existing name.
        fs::remove(planted);
        if (k.kind == 0) fs::create_symlink(outside, planted);
        if (k.kind == 1) {
            // Opening a FIFO for reading normally blocks until a writer appears, so the card must
            // refuse it without waiting or the test would hang.
            ASSERT_EQ(::mkfifo(planted.c_str(), 0600), 0);
        }
        if (k.kind == 2) fs::create_symlink("/dev/null", planted);
        EXPECT_FALSE(Card::open(dir, &err)) << k.what;
        EXPECT_FALSE(err.empty()) << k.what;
        EXPECT_EQ(slurp(outside), original) << k.what;
    }
    // A link left where creation writes its settings is replaced, never
    // written through.
    TempDir t;
    std::string dir = t.sub("c"), err, outside = t.sub("victim");
    std::ofstream(outside) << "precious\n";
    // The directory exists but has no card.conf, so creation goes ahead here instead of returning
    // -EEXIST.
    fs::create_directory(dir);
    fs::create_symlink(outside, dir + "/card.conf.new");
    ASSERT_EQ(create_card_dir(dir, small_card_settings(), &err), 0) << err;
    EXPECT_EQ(slurp(outside), "precious\n");
    // A linked card.conf is refused, so a successful open also shows that the planted link did not
    // end up as the settings file.
    EXPECT_TRUE(Card::open(dir, &err)) << err;
}

}  // namespace
}  // namespace card
