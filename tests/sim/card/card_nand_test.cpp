// The NAND side of the card model: the direct NAND bus with its per-bank,
// all-pads latch (status, ID, features), bank reset through the command ring
// with its failure records, and injected faults; the NAND contents in
// memory and in a file.
#include <card/card.h>
#include <card/nand_parts.h>
#include <card/nand_store.h>
#include <card/regs.h>
#include <card/test_support.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace card {
namespace {

// The direct NAND bus steps as a driver writes them; banks counted from 1.
struct Bus {
    Card &c;
    // Packs one control write: the bank from bit 28, the byte from bit 16, the select and strobe
    // bits below. Bank 2 with command 0x70 and bits 0x121 is written as 0x20700121.
    void ctrl(u32 bank, u32 byte, u32 bits) { c.write_reg(win::kBusCtrl, bank << 28 | byte << 16 | bits); }
    void command(u32 bank, u8 b)
    {
        // Bit 5 marks the byte as a command and bit 0 is the strobe. The byte and bit 5 are set up
        // before the strobe rises and held until it has fallen, so these four writes latch one
        // command.
        for (u32 bits : {0x120u, 0x121u, 0x120u, 0x100u}) ctrl(bank, b, bits);
    }
    void address(u32 bank, u8 b)
    {
        // Same strobe as a command, with bit 4 in place of bit 5 to mark the byte as an address.
        for (u32 bits : {0x110u, 0x111u, 0x110u, 0x100u}) ctrl(bank, b, bits);
    }
    void data(u32 bank, u8 b)
    {
        // Neither select bit is set, which makes the byte data. The strobe stays high over two
        // writes, so there is still one rise and one fall per byte.
        for (u32 bits : {0x100u, 0x101u, 0x101u, 0x100u}) ctrl(bank, b, bits);
    }
    // One read cycle; the byte of every pad.
    std::array<u8, 32> read(u32 bank)
    {
        // Bit 1 strobes a read, and bit 8, set in all the write sequences, stays clear. A call is
        // one cycle, so a caller wanting the next byte of an ID or a feature calls again.
        for (u32 bits : {0u, 2u, 2u, 2u, 0u}) ctrl(bank, 0, bits);
        std::array<u8, 32> out;
        for (u32 w = 0; w < 8; ++w) {
            // Eight data words hold one byte for each of 32 pads, lowest pad in the lowest byte.
            // Pad 6 comes from word 1, bits 16 to 23.
            u32 v = c.read_reg(win::kBusData + 4 * w);
            for (u32 i = 0; i < 4; ++i) out[4 * w + i] = static_cast<u8>(v >> (8 * i));
        }
        return out;
    }
    std::array<u8, 32> status(u32 bank)
    {
        // Bus mode has to be on before the first latch, as a latch with it off is counted as a bad
        // access. It is turned off again at the end so that each helper starts and leaves in the
        // same state.
        c.write_reg(win::kBusMode, 1);
        command(bank, 0x70);
        auto s = read(bank);
        c.write_reg(win::kBusMode, 0);
        return s;
    }
    // ID byte k of pad p is id[p][k].
    std::array<std::array<u8, 8>, 32> id(u32 bank)
    {
        c.write_reg(win::kBusMode, 1);
        command(bank, 0x90);
        address(bank, 0x00);
        std::array<std::array<u8, 8>, 32> id{};
        // One read cycle gives byte k of all pads at once, so the loop turns the result round:
        // cycle k fills column k of the table, one row per pad.
        for (u32 k = 0; k < 8; ++k) {
            auto b = read(bank);
            for (u32 p = 0; p < 32; ++p) id[p][k] = b[p];
        }
        c.write_reg(win::kBusMode, 0);
        return id;
    }
    void set_feature(u32 bank, u8 f, u8 v)
    {
        c.write_reg(win::kBusMode, 1);
        command(bank, 0xEF);
        address(bank, f);
        data(bank, v);
        // A feature takes four data bytes. The value goes first and three zeros complete the set.
        for (int i = 0; i < 3; ++i) data(bank, 0);
        c.write_reg(win::kBusMode, 0);
    }
    u8 get_feature(u32 bank, u8 f, unsigned pad = 0)
    {
        c.write_reg(win::kBusMode, 1);
        command(bank, 0xEE);
        address(bank, f);
        u8 v = read(bank)[pad];
        // Four bytes come back, as many as set_feature() sends. The first is the value; the other
        // three are read to finish the sequence and dropped.
        for (int i = 0; i < 3; ++i) read(bank);
        c.write_reg(win::kBusMode, 0);
        return v;
    }
};

// Gives the driver-visible bank count and the real one the same value, so a test that needs an
// absent bank has to enable or address one past it. The empty sink keeps the card's log out of the
// test output.
std::unique_ptr<Card> make(u32 banks, const std::array<u8, 8> &id)
{
    Settings s = small_card_settings();
    s.banks = s.fw_banks = banks;
    s.nand_id = id;
    auto c = Card::create(s);
    c->set_log_sink([](const std::string &) {});
    return c;
}

// The first two IDs share the maker byte 0x2c but not the same features: FeaturesByPart expects
// 0x91 to be kept by the first and not by the second. The third has another maker byte and stands
// for the parts without 0x92.
const std::array<u8, 8> kMicronCm = {0x2c, 0x88, 0x04, 0x4b, 0xa9, 0x00, 0x00, 0x00};
const std::array<u8, 8> kMicronF92 = {0x2c, 0x68, 0x00, 0x27, 0xa9, 0x00, 0x00, 0x00};
const std::array<u8, 8> kToshiba = {0x98, 0xde, 0x95, 0x32, 0x7a, 0x00, 0x00, 0x00};

// The contents in memory and in a file read the same through every step:
// never written, a part of a page programmed, programmed again (bits only
// clear), erased. In memory a page that reads erased is claimed whole and
// read in place; a programmed page, a file or an address outside the shape
// gives none.
TEST(CardNand, StoresKeepTheSameContentsAndMemoryPagesWorkInPlace)
{
    // A small shape with 2 banks and 3 pads, so pad 3 and bank 2 are the first addresses outside
    // it. The store calls take bank, pad, block and page in that order.
    NandShape sh;
    sh.banks = 2;
    sh.pads = 3;
    sh.block_shift = 4;
    sh.pages_shift = 2;
    sh.raw_page_bytes = 256;
    char dir[] = "/tmp/card_store_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    std::string err, path = std::string(dir) + "/nand.img";
    // Index 0 is the store in memory and index 1 the one in a file; the loop variable f below
    // doubles as "is the file".
    std::unique_ptr<NandStore> stores[2] = {std::make_unique<NandStore>(sh), NandStore::open_file(path, sh, &err)};
    ASSERT_NE(nullptr, stores[1]) << err;
    for (int f = 0; f < 2; ++f) {
        SCOPED_TRACE(f ? "file" : "memory");
        NandStore &st = *stores[f];
        std::vector<u8> want(256, 0xFF), got(256), a(50, 0x3C), b(50, 0x96);
        // Reads the whole page through the store into got and returns a copy, so each step is
        // compared over all 256 bytes and a stray change outside the programmed range shows too.
        auto page = [&] {
            EXPECT_EQ(0, st.read(1, 2, 5, 3, 0, got.data(), 256));
            return got;
        };
        EXPECT_EQ(want, page());
        ASSERT_EQ(0, st.program(1, 2, 5, 3, 100, a.data(), 50));
        std::fill(want.begin() + 100, want.begin() + 150, 0x3C);
        EXPECT_EQ(want, page());
        // Overlaps the first program. Bytes 120 to 149 become 0x3C & 0x96 = 0x14, while bytes 150
        // to 169 were still 0xFF and become 0x96. Bytes 100 to 119 keep 0x3C.
        ASSERT_EQ(0, st.program(1, 2, 5, 3, 120, b.data(), 50));
        for (u32 i = 120; i < 170; ++i) want[i] &= 0x96;
        EXPECT_EQ(want, page());
        ASSERT_EQ(0, st.erase(1, 2, 5));
        std::fill(want.begin(), want.end(), 0xFF);
        EXPECT_EQ(want, page());
        // Pad 3 and bank 2 lie outside the shape. A program reports that as -EINVAL, claim() and
        // peek() as a null pointer, so callers of those two must check before use.
        EXPECT_EQ(-EINVAL, st.program(1, 3, 5, 3, 0, a.data(), 50));
        EXPECT_EQ(nullptr, st.claim(1, 3, 5, 3));
        EXPECT_EQ(nullptr, st.peek(2, 0, 0, 0));
        // The page was erased just above, which is the state claim() needs. The file store still
        // returns null, and the rest of the loop, which works through pointers, is for memory
        // alone.
        u8 *c = st.claim(1, 2, 5, 3);
        if (f) {
            EXPECT_EQ(nullptr, c);
            EXPECT_EQ(nullptr, st.peek(1, 2, 5, 3));
            continue;
        }
        // Block 6 has never been written in this test, yet peek() gives a readable page of 0xFF
        // and not null. A null from peek() therefore does not mean "erased".
        const u8 *erased = st.peek(1, 2, 6, 0);
        ASSERT_NE(nullptr, erased);
        EXPECT_EQ(want, std::vector<u8>(erased, erased + 256));
        ASSERT_NE(nullptr, c);
        // Writes straight through the claimed pointer with no program call, and read() must see
        // the bytes. Byte i holds i, so a shifted or repeated piece would not match.
        for (u32 i = 0; i < 256; ++i) c[i] = static_cast<u8>(i);
        for (u32 i = 0; i < 256; ++i) want[i] = static_cast<u8>(i);
        EXPECT_EQ(want, page());
        EXPECT_EQ(nullptr, st.claim(1, 2, 5, 3));  // programmed: no longer claimed whole
        EXPECT_EQ(c, st.peek(1, 2, 5, 3));
        // A program over a page filled through claim() must still clear bits only: byte 7 held
        // 0x07 and becomes 0x07 & 0x96 = 0x06, which the peek() below sees in place.
        ASSERT_EQ(0, st.program(1, 2, 5, 3, 0, b.data(), 50));
        for (u32 i = 0; i < 50; ++i) want[i] &= 0x96;
        EXPECT_EQ(want, page());
        EXPECT_EQ(0x96 & 7, st.peek(1, 2, 5, 3)[7]);
        ASSERT_EQ(0, st.erase(1, 2, 5));
        std::fill(want.begin(), want.end(), 0xFF);
        EXPECT_EQ(want, page());
        EXPECT_EQ(want, std::vector<u8>(st.peek(1, 2, 5, 3), st.peek(1, 2, 5, 3) + 256));
        EXPECT_EQ(c, st.claim(1, 2, 5, 3));  // the page's room is kept across the erase
    }
    // Destroys the file store before its file and directory are removed.
    stores[1].reset();
    ::unlink(path.c_str());
    ::rmdir(dir);
}

// A program over bytes already programmed stores old AND new, at every
// offset and length (odd, unaligned, word-wide and ragged ends, the whole
// page), in memory and in the file; once the block is erased the same
// program stores the new bytes as they are, and in memory the page is
// claimed whole again and its version moves.
TEST(CardNand, ProgramsOverProgrammedBytesClearBitsOnlyAtEveryOffsetAndLength)
{
    NandShape sh;
    sh.pads = 2;
    sh.block_shift = 2;
    sh.pages_shift = 1;
    sh.raw_page_bytes = 1000;
    char dir[] = "/tmp/card_store_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    std::string err, path = std::string(dir) + "/nand.img";
    std::unique_ptr<NandStore> stores[2] = {std::make_unique<NandStore>(sh), NandStore::open_file(path, sh, &err)};
    ASSERT_NE(nullptr, stores[1]) << err;
    struct Case {
        u32 off, len;
    };
    // The pairs cover a single byte, one 8-byte word, ranges that start or end off a word
    // boundary, the whole page and its last byte. {7, 71} ends at 78, so both its ends are ragged;
    // {999, 1} would show a write past the page.
    const Case cases[] = {{0, 1}, {0, 8}, {3, 13}, {1, 64}, {7, 71}, {16, 128}, {5, 900}, {0, 1000}, {999, 1}};
    u32 seed = 1;
    // A fixed seed makes each run use the same bytes. The callers take the top eight bits, because
    // the low bits of a generator that wraps at 2^32 repeat after very few steps.
    auto rnd = [&] { return seed = seed * 1103515245u + 12345u; };
    for (int f = 0; f < 2; ++f) {
        NandStore &st = *stores[f];
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(f ? "file" : "memory") + " offset " + std::to_string(c.off) + " length " +
                         std::to_string(c.len));
            std::vector<u8> old(1000), now(c.len), want(1000), got(1000);
            for (u8 &b : old) b = static_cast<u8>(rnd() >> 24);
            for (u8 &b : now) b = static_cast<u8>(rnd() >> 24);
            // Fills the whole page first, so the next program finds bytes already programmed over
            // its full range. This relies on the page being erased here, which the end of each
            // case sees to.
            ASSERT_EQ(0, st.program(0, 1, 2, 1, 0, old.data(), 1000));
            u64 v0 = 0, v1 = 0;
            // Takes the page's version before the overlapping program, the erase and the second
            // program; the value read after them must differ in the memory store. The file store's
            // versions are not compared.
            st.peek(0, 1, 2, 1, &v0);
            ASSERT_EQ(0, st.program(0, 1, 2, 1, c.off, now.data(), c.len));
            want = old;
            // Only bits set in both old and new survive: old 0xF0 with new 0x3C leaves 0x30. Bytes
            // outside the range keep their old value.
            for (u32 i = 0; i < c.len; ++i) want[c.off + i] &= now[i];
            ASSERT_EQ(0, st.read(0, 1, 2, 1, 0, got.data(), 1000));
            EXPECT_EQ(want, got);
            ASSERT_EQ(0, st.erase(0, 1, 2));
            // The same bytes at the same place, now over an erased block. They must be stored
            // unchanged with 0xFF around them, so nothing of the old contents may take part in the
            // AND.
            ASSERT_EQ(0, st.program(0, 1, 2, 1, c.off, now.data(), c.len));
            std::fill(want.begin(), want.end(), 0xFF);
            std::copy(now.begin(), now.end(), want.begin() + c.off);
            ASSERT_EQ(0, st.read(0, 1, 2, 1, 0, got.data(), 1000));
            EXPECT_EQ(want, got);
            st.peek(0, 1, 2, 1, &v1);
            if (!f) {
                EXPECT_NE(v0, v1);
            }
            // The memory store must give the page out again after an erase, the file store never.
            // A successful claim takes the page, so the block is erased once more to leave the
            // next case an erased page.
            ASSERT_EQ(0, st.erase(0, 1, 2));
            EXPECT_EQ(f == 0, st.claim(0, 1, 2, 1) != nullptr);
            ASSERT_EQ(0, st.erase(0, 1, 2));
        }
    }
    stores[1].reset();
    ::unlink(path.c_str());
    ::rmdir(dir);
}

TEST(CardNand, IdAndStatusPerBankAndPad)
{
    auto c = make(2, kMicronCm);
    const std::array<u8, 8> other = {0x2c, 0x88, 0x04, 0x4b, 0xa8, 0x00, 0x00, 0x00};
    // Faults count banks from 0 while Bus counts them from 1, hence the b + 1 in the calls below.
    // Each fault sits on a different bank and pad, so one that leaked to a neighbour would fail
    // there.
    c->faults().set_pad_id(1, 3, other);
    c->faults().blank_pad(0, 6, 0x00);
    c->faults().set_write_protected(1, 2, true);
    Bus bus{*c};
    for (u32 b = 0; b < 2; ++b) {
        auto id = bus.id(b + 1);
        auto st = bus.status(b + 1);
        for (u32 p = 0; p < 32; ++p) {
            std::array<u8, 8> want = kMicronCm;
            // This card has 8 pads per bank, and the other 24 bytes of a read are silent. Pad 6 of
            // bank 0 answers with a zero ID but still reports ready, so a blank ID is not the same
            // as a pad that does not answer.
            if (p >= 8) want.fill(kNandSilent);
            else if (b == 1 && p == 3) want = other;
            else if (b == 0 && p == 6) want.fill(0x00);
            EXPECT_EQ(id[p], want) << "bank " << b << " pad " << p;
            u8 want_st = p >= 8 ? kNandSilent : (b == 1 && p == 2) ? kNandStatusProtected : kNandStatusReady;
            EXPECT_EQ(st[p], want_st) << "bank " << b << " pad " << p;
        }
    }
    // The helpers' strobe sequences are all legal bus use, so none of the reads above may be
    // counted as a bad access.
    EXPECT_EQ(c->counters().bad_accesses, 0u);
}

TEST(CardNand, PadsBeyondTheAnsweringCountAreSilent)
{
    auto c = make(1, kMicronCm);
    c->faults().set_answering_pads(0, 5);
    auto id = Bus{*c}.id(1);
    for (u32 p = 0; p < 8; ++p) EXPECT_EQ(id[p][0], p < 5 ? 0x2c : kNandSilent) << p;
}

TEST(CardNand, FeaturesByPart)
{
    struct Case {
        const char *part;
        std::array<u8, 8> id;
        u8 feature;
        u8 value;
        bool kept;
    } cases[] = {
        {"micron with cell mode", kMicronCm, 0x91, 2, true},
        {"micron without cell mode", kMicronF92, 0x91, 2, false},
        {"micron 0x92", kMicronF92, 0x92, 0, true},
        {"onfi timing mode", kMicronF92, 0x01, 0x14, true},
        {"micron 0x10", kMicronCm, 0x10, 1, true},
        {"toggle part has no 0x92", kToshiba, 0x92, 5, false},
    };
    for (const Case &k : cases) {
        auto c = make(2, k.id);
        Bus bus{*c};
        // The first value makes an ignored write visible. In the 0x92 row the tested value is 0,
        // which a feature never stored would also read as; with 0xA5 written before, 0 shows that
        // the second write took effect.
        bus.set_feature(1, k.feature, 0xA5);  // a first value, then the one under test
        bus.set_feature(1, k.feature, k.value);
        u8 want = k.kept ? k.value : 0x00;
        EXPECT_EQ(bus.get_feature(1, k.feature), want) << k.part;
        // The bus drives all pads of a bank together, so one write must reach pad 7 as well as pad
        // 0, and leave the other bank at 0.
        EXPECT_EQ(bus.get_feature(1, k.feature, 7), want) << k.part << ": every pad of the bank";
        EXPECT_EQ(bus.get_feature(2, k.feature), 0x00) << k.part << ": other bank untouched";
        // The card's own view, with the bank counted from 0: bank 0 here is bank 1 on the bus.
        EXPECT_EQ(c->nand_feature(0, 4, k.feature)[0], want) << k.part;
    }
}

TEST(CardNand, OtherBusCommandsAreRecorded)
{
    auto c = make(1, kToshiba);
    Bus bus{*c};
    c->write_reg(win::kBusMode, 1);
    bus.command(1, 0x5C);
    bus.command(1, 0xC5);
    c->write_reg(win::kBusMode, 0);
    // Command bytes the model has no action for are kept per bank and pad in the order they were
    // latched.
    EXPECT_EQ(c->nand_other_commands(0, 0), (std::vector<u8>{0x5C, 0xC5}));
}

TEST(CardNand, BusMisuseIsIgnored)
{
    auto c = make(1, kMicronCm);
    Bus bus{*c};
    // Each misuse sends four control writes but counts once, since only the latch itself is a bad
    // access and not the writes that set up or release it.
    bus.command(1, 0x70);  // bus mode off
    c->write_reg(win::kBusMode, 1);
    bus.command(0, 0x70);  // no bank selected
    EXPECT_EQ(c->counters().bad_accesses, 2u);  // one latch with the mode off, one without a bank
}

// Bank reset through the ring, as the bank probe sends it.
struct ResetResult {
    bool counted = false;
    u32 count = 0;
    bool failure = false;
    u32 failure_word = 0;
    std::vector<u8> status;  // plane 0 then plane 1
    int record_status = 0;
};

ResetResult reset_bank(Card &c, MemoryHost &h, RingClient &r, u32 bank, u32 pads)
{
    // Status bytes travel in 32-bit words, so the pad count is rounded up to a multiple of 4: 8
    // stays 8, 25 becomes 28.
    u32 group = (pads + 3) & ~3u;
    // Tells the client how many record words go with an entry. A failure has one word for the
    // command's number and two planes of status: 8 pads give 1 + 16 / 4 = 5 words, 25 pads give
    // 15. The mask drops the low four bits, which hold the bank.
    r.record_words = [group](u32 type) { return (type & 0xF0) == kCplCmdFailure ? 1 + 2 * group / 4 : 0; };
    // The ring command counts banks from 0, unlike the direct bus.
    r.push_win(win::kBankCmd, bank << 28 | 0x7CFFFF2);
    r.ring();
    ResetResult res;
    for (const auto &e : r.drain()) {
        // The low byte of the type is the kind of entry plus the bank, and the bits above it are
        // the running count. An entry for another bank falls through to the failure below.
        if ((e.type & 0xFF) == kCplBankCount + bank) {
            res.counted = true;
            res.count = e.type >> 8;
        } else if ((e.type & 0xFF) == kCplCmdFailure + bank) {
            // The failure record has to arrive before the count. A reader that takes the count as
            // completion would otherwise miss the pads that failed.
            EXPECT_FALSE(res.counted) << "failure record after the count";
            res.failure = true;
            res.record_status = e.status;
            // Word 0 is the command's number; the later words are unpacked lowest byte first, so
            // status[p] is pad p in plane 0 and status[group + p] the same pad in plane 1.
            res.failure_word = e.record.at(0);
            for (size_t i = 1; i < e.record.size(); ++i)
                for (int k = 0; k < 4; ++k) res.status.push_back(static_cast<u8>(e.record[i] >> (8 * k)));
        } else {
            ADD_FAILURE() << "unexpected entry 0x" << std::hex << e.type;
        }
    }
    (void)h;
    return res;
}

TEST(CardNand, BankResetThroughTheRing)
{
    struct Case {
        const char *what;
        u32 bank;
        std::function<void(Card &)> fault;
        bool counted;
        std::vector<u8> failed_pads;  // empty: no failure record
    } cases[] = {
        {"healthy bank", 0, nullptr, true, {}},
        {"five answering pads", 0, [](Card &c) { c.faults().set_answering_pads(0, 5); }, true, {5, 6, 7}},
        {"write-protected pad still resets", 0, [](Card &c) { c.faults().set_write_protected(0, 1, true); }, true, {}},
        {"absent bank", 1, nullptr, true, {0, 1, 2, 3, 4, 5, 6, 7}},
        {"stalled bank", 0, [](Card &c) { c.faults().set_bank_stalled(0, true); }, false, {}},
    };
    // Each case gets a new card, host and ring, so neither a fault nor a command count carries
    // over, and the first command is number 1.
    for (const Case &k : cases) {
        auto c = make(1, kMicronCm);
        MemoryHost h;
        c->set_host_port(&h);
        RingClient r(*c, h, 64, 1024);
        r.start();
        // Enables banks 0 and 1 although the card has only bank 0. The absent bank then takes the
        // command and is counted, with all its pads reported as failed.
        c->write_reg(win::kBankEnable, 0x3);
        c->write_reg(win::kPadCount, 8);
        if (k.fault) k.fault(*c);
        ResetResult res = reset_bank(*c, h, r, k.bank, 8);
        EXPECT_EQ(res.counted, k.counted) << k.what;
        if (k.counted) {
            EXPECT_EQ(res.count, 1u) << k.what;
        }
        // A record is expected exactly when some pad fails. A stalled bank gives neither count nor
        // record, so its silence is the only sign.
        EXPECT_EQ(res.failure, !k.failed_pads.empty()) << k.what;
        if (res.failure) {
            EXPECT_EQ(res.record_status, 0) << k.what << ": trailer";
            EXPECT_EQ(res.failure_word, 1u) << k.what << ": the command's number";
            ASSERT_EQ(res.status.size(), 16u) << k.what;
            for (u32 p = 0; p < 8; ++p) {
                bool failed = std::find(k.failed_pads.begin(), k.failed_pads.end(), p) != k.failed_pads.end();
                for (u32 plane = 0; plane < 2; ++plane) {
                    u8 st = res.status[plane * 8 + p];
                    // Either 0xC0 or 0xE0 counts as a pad that finished, and each pad must agree
                    // in both planes with the list of failed ones.
                    EXPECT_EQ(st == 0xC0 || st == 0xE0, !failed) << k.what << " pad " << p;
                }
            }
        }
        EXPECT_TRUE(c->errors().empty()) << k.what;
    }
}

TEST(CardNand, FailureRecordFollowsThePadCountRegister)
{
    // 24 + 1 pads: the record's status groups are round4(25) = 28 bytes each.
    Settings s = small_card_settings();
    s.data_pads = 24;
    auto c = Card::create(s);
    c->set_log_sink([](const std::string &) {});
    MemoryHost h;
    c->set_host_port(&h);
    RingClient r(*c, h, 64, 1024);
    r.start();
    c->write_reg(win::kBankEnable, 1);
    // The register, not the number of pads that answer, sets the size of the record. Pad 24 is
    // made silent below only to get a record at all.
    c->write_reg(win::kPadCount, 25);
    c->faults().set_answering_pads(0, 24);
    ResetResult res = reset_bank(*c, h, r, 0, 25);
    ASSERT_TRUE(res.failure);
    EXPECT_EQ(res.record_status, 0);
    ASSERT_EQ(res.status.size(), 56u);
    // Pad 24 is the one that does not answer, and its status reads 0x00 in both planes. The second
    // plane starts at byte 28 and not 25, so its copy is at 52; pad 23, the last that answers, is
    // ready.
    EXPECT_EQ(res.status[24], 0x00);
    EXPECT_EQ(res.status[28 + 24], 0x00);
    EXPECT_EQ(res.status[23], kNandStatusReady);
}

TEST(CardNand, CommandNumbersCountPerBankAndRestartWithTheRing)
{
    auto c = make(2, kMicronCm);
    MemoryHost h;
    c->set_host_port(&h);
    RingClient r(*c, h, 64, 1024);
    r.start();
    c->write_reg(win::kBankEnable, 0x3);
    EXPECT_EQ(reset_bank(*c, h, r, 0, 8).count, 1u);
    EXPECT_EQ(reset_bank(*c, h, r, 0, 8).count, 2u);
    // Bank 0 has already counted to 2, so a 1 here shows that bank 1 has a count of its own.
    EXPECT_EQ(reset_bank(*c, h, r, 1, 8).count, 1u);
}

TEST(CardNand, StalledBankKeepsItsCommandsInOrderAcrossRounds)
{
    // Bank 0 holds its commands while stalled; each round starts where the
    // last one left its queue, so later rounds outgrow a queue whose front
    // is not at its start.
    auto c = make(2, kMicronCm);
    MemoryHost h;
    c->set_host_port(&h);
    RingClient r(*c, h, 1024, 8192);
    r.start();
    c->write_reg(win::kBankEnable, 0x3);
    c->write_reg(win::kPadCount, 8);
    std::vector<u32> counts[2];
    auto collect = [&] {
        for (const auto &e : r.drain())
            for (u32 b = 0; b < 2; ++b)
                if ((e.type & 0xFF) == kCplBankCount + b) counts[b].push_back(e.type >> 8);
    };
    u32 sent[2] = {0, 0};
    // Together 122 commands per bank. The sizes grow up to 71 and then drop to 3, so a round can
    // both outgrow the queue and fit well inside it.
    for (u32 n : {5u, 13u, 30u, 71u, 3u}) {
        c->faults().set_bank_stalled(0, true);
        for (u32 i = 0; i < n; ++i)
            for (u32 b = 0; b < 2; ++b) {
                // The two banks' commands alternate in the ring, so those of bank 1 lie between
                // the ones bank 0 is holding.
                r.push_win(win::kBankCmd, b << 28 | 0x7CFFFF2);
                ++sent[b];
            }
        r.ring();
        collect();
        // While stalled, bank 0 may show only the earlier rounds. In the second round 18 have been
        // sent and 13 are held, which leaves 5 counts.
        EXPECT_EQ(counts[0].size(), sent[0] - n) << "stalled bank ran a command";
        // Ending the stall is enough to run the held commands; no new doorbell is rung before they
        // are collected.
        c->faults().set_bank_stalled(0, false);
        collect();
    }
    for (u32 b = 0; b < 2; ++b) {
        ASSERT_EQ(counts[b].size(), sent[b]) << "bank " << b;
        // Counts must read 1, 2, 3 and so on without a gap, so a command lost, run twice or taken
        // out of order shows at its own position.
        for (u32 i = 0; i < sent[b]; ++i) EXPECT_EQ(counts[b][i], i + 1) << "bank " << b << " entry " << i;
    }
    EXPECT_TRUE(c->errors().empty());
}

TEST(CardNand, RegisterFaults)
{
    struct Case {
        const char *what;
        std::function<void(Faults &)> inject;
        u32 off;
        u32 want;
    } cases[] = {
        {"no fault", [](Faults &) {}, win::kPowerStatus, kPowerGood | kPowerGood2 | kClockLocked},
        {"power good missing", [](Faults &f) { f.set_power_good(false); }, win::kPowerStatus, kPowerGood2 | kClockLocked},
        {"second power good missing", [](Faults &f) { f.set_power_good2(false); }, win::kPowerStatus, kPowerGood | kClockLocked},
        {"clock not locked", [](Faults &f) { f.set_clock_locked(false); }, win::kPowerStatus, kPowerGood | kPowerGood2},
        {"lost bus", [](Faults &f) { f.set_lost_bus(true); }, win::kFwBuild, 0xFFFFFFFFu},
    };
    for (const Case &k : cases) {
        auto c = make(1, kMicronCm);
        k.inject(c->faults());
        // Each power or clock fault clears just its own bit and leaves the other two set. A lost
        // bus makes the read return all ones whatever the register holds.
        EXPECT_EQ(c->read_reg(k.off), k.want) << k.what;
        c->faults().clear();
        EXPECT_NE(c->read_reg(k.off), 0xFFFFFFFFu) << k.what << ": cleared";
    }
}

TEST(CardNand, LostBusDropsWritesAndWork)
{
    auto c = make(1, kMicronCm);
    MemoryHost h;
    c->set_host_port(&h);
    RingClient r(*c, h, 64, 1024);
    r.start();
    c->write_reg(win::kBankEnable, 1);
    c->faults().set_lost_bus(true);
    // This write and the doorbell below both happen while the bus is lost. The bus is restored
    // before the checks, so these show what was dropped, not what is hidden by reads of all ones.
    c->write_reg(win::kCfg080, 7);
    r.push_win(win::kBankCmd, 0x7CFFFF2);
    r.ring();
    c->faults().set_lost_bus(false);
    EXPECT_EQ(c->reg_image(win::kCfg080), 0u);
    EXPECT_TRUE(r.drain().empty()) << "the doorbell was dropped with the bus";
}

TEST(CardNand, ClockLossIsReportedUnlessMasked)
{
    for (bool masked : {false, true}) {
        auto c = make(1, kMicronCm);
        MemoryHost h;
        c->set_host_port(&h);
        RingClient r(*c, h, 64, 1024);
        r.start();
        c->write_reg(win::kIntrMask, masked ? kMaskClockLoss : 0);
        c->faults().lose_clock_lock();
        // The mask holds back only the ring entry. The status register shows the lost lock in both
        // cases.
        EXPECT_FALSE(c->read_reg(win::kPowerStatus) & kClockLocked);
        auto es = r.drain();
        ASSERT_EQ(es.size(), masked ? 0u : 1u);
        if (!masked) {
            EXPECT_EQ(es[0].type, kCplClockLoss);
        }
    }
}

TEST(CardNand, PartTableHasUniqueIds)
{
    auto parts = nand_parts();
    for (size_t i = 0; i < parts.size(); ++i) {
        // If two parts shared an ID, the lookup would return the same entry for both and one of
        // the comparisons would fail.
        EXPECT_EQ(find_nand_part(parts[i].id.data()), &parts[i]);
        // The block field must be wide enough for a die: a shift of 11 leaves room for at most
        // 2048 blocks.
        EXPECT_LE(parts[i].blocks_per_die, 1u << parts[i].block_shift);
    }
}

}  // namespace
}  // namespace card
