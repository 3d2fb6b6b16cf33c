// The card model's board bus at the line level, driven by a small master
// written here from the bus's own rules (START, STOP, repeated START,
// bytes with their acknowledges, a stretched clock), and the generator of
// board images with its check values.
#include <card/board_image.h>
#include <card/card.h>
#include <card/regs.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <stdlib.h>
#include <unistd.h>

namespace card {
namespace {

std::unique_ptr<Card> make(const Settings &s)
{
    auto c = Card::create(s);
    c->set_log_sink([](const std::string &) {});
    return c;
}

// A line-level master over the line register.
struct Master {
    Card &c;
    u32 out = 1 | 2 | 4;
    void put() { c.write_reg(win::kI2cLines, out); }
    void scl(bool h) { out = h ? out | 2 : out & ~2u; put(); }
    void sda(bool h) { out = h ? out | 4 : out & ~4u; put(); }
    u32 lines() { return c.read_reg(win::kI2cLines); }
    // Waits for a stretched clock, at most `polls` reads.
    bool wait_scl(int polls = 100)
    {
        for (int i = 0; i < polls; ++i)
            if (lines() & 8) return true;
        return false;
    }
    void start()
    {
        out |= 6;
        put();
        sda(false);
        scl(false);
    }
    void stop()
    {
        sda(false);
        scl(true);
        sda(true);
    }
    bool write(u8 b)
    {
        for (int i = 7; i >= 0; --i) {
            sda((b >> i) & 1);
            scl(true);
            wait_scl();
            scl(false);
        }
        sda(true);
        scl(true);
        wait_scl();
        bool ack = !(lines() & 16);
        scl(false);
        return ack;
    }
    u8 read(bool last)
    {
        u8 v = 0;
        sda(true);
        for (int i = 0; i < 8; ++i) {
            scl(true);
            wait_scl();
            v = static_cast<u8>((v << 1) | ((lines() & 16) ? 1 : 0));
            scl(false);
        }
        sda(last);
        scl(true);
        wait_scl();
        scl(false);
        return v;
    }
    // Register read with a repeated start; -1 on a missing acknowledge.
    int reg_read(u8 addr, u8 reg)
    {
        start();
        int v = -1;
        if (write(addr) && write(reg)) {
            start();
            if (write(addr | 1)) v = read(true);
        }
        stop();
        return v;
    }
    bool reg_write(u8 addr, u8 reg, u8 value)
    {
        start();
        bool ok = write(addr) && write(reg) && write(value);
        stop();
        return ok;
    }
};

TEST(CardBoardImage, ChecksumsHaveTheirCheckValues)
{
    const u8 check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(board_crc16(check, 9), 0x29B1);
    EXPECT_EQ(board_crc16(check, 0), 0xFFFF);
    EXPECT_EQ(board_crc8(0xFF, check, 9), 0xFB);
    // A block followed by its own CRC-8 checks to 0.
    u8 block[10];
    std::copy(check, check + 9, block);
    block[9] = board_crc8(0xFF, check, 9);
    EXPECT_EQ(board_crc8(0xFF, block, 10), 0);
}

TEST(CardBoardImage, RecordImageIsPackedWithItsChecksAndEndByte)
{
    std::vector<u8> img = board_image_v2({{1, {BoardItem::text(1, "ab")}}, {3, {BoardItem::u32v(3, 0x01020304)}}});
    ASSERT_EQ(img.size(), 1024u);
    // Record 1: format, id, length 6 (item 4 bytes + CRC), item, CRC.
    EXPECT_EQ(img[0], 2);
    EXPECT_EQ(img[1], 1);
    EXPECT_EQ(img[2] | img[3] << 8, 6);
    const u8 items[] = {1, 2, 'a', 'b'};
    u16 crc = board_crc16(items, 4);
    EXPECT_EQ(img[8] | img[9] << 8, crc);
    EXPECT_EQ(img[10], 2);
    EXPECT_EQ(img[11], 3);
    EXPECT_EQ(img[14], 3);
    EXPECT_EQ(img[16], 4);   // little-endian value
    EXPECT_EQ(img[22], 0);   // end byte
    EXPECT_EQ(img[23], 0xFF);

    std::vector<u8> v1 = board_image_v1({{2, {1, 2, 3}}});
    EXPECT_EQ(v1[0], 1);
    EXPECT_EQ(board_crc8(0xFF, v1.data(), 16), 0) << "the header checks to 0";
    EXPECT_EQ(v1[1] | v1[2] << 8, 16);
    EXPECT_EQ(board_crc8(0xFF, v1.data() + 18, 4), 0) << "the section's payload checks to 0";
}

TEST(CardBoardBus, RegisterChipsAnswerReadsAndWrites)
{
    auto c = make(small_card_settings());
    Master m{*c};
    m.put();
    EXPECT_TRUE(m.reg_write(kI2cLedDriver, 5, 0x5A));
    EXPECT_EQ(c->board().chip_reg(kI2cLedDriver, 5), 0x5A);
    EXPECT_EQ(m.reg_read(kI2cLedDriver, 5), 0x5A);
    c->board().set_chip_reg(kI2cSmpApp, 4, 0x13);
    EXPECT_EQ(m.reg_read(kI2cSmpApp, 4), 0x13);
    // The default card has no selector, no EEPROM and no boot loader.
    EXPECT_EQ(m.reg_read(kI2cSelector, 1), -1);
    EXPECT_EQ(m.reg_read(kI2cEepromController, 0), -1);
    EXPECT_EQ(m.reg_read(kI2cSmpBoot, 0), -1);
    EXPECT_GE(c->board().starts(), 6u);
}

TEST(CardBoardBus, EepromPagesAnswerAtFourAddressesAndHonourWriteProtect)
{
    auto c = make(small_card_settings());
    std::vector<u8> img(1024);
    for (unsigned i = 0; i < img.size(); ++i) img[i] = static_cast<u8>(i * 7 + i / 256);
    c->board().set_eeprom(kI2cEepromController, img);
    Master m{*c};
    m.put();
    EXPECT_EQ(m.reg_read(kI2cEepromController, 44), img[44]);
    EXPECT_EQ(m.reg_read(kI2cEepromController + 2, 44), img[300]);
    EXPECT_EQ(m.reg_read(kI2cEepromController + 6, 255), img[1023]);
    EXPECT_EQ(m.reg_read(kI2cEepromController + 8, 0), -1) << "a fifth page does not answer";

    EXPECT_TRUE(c->board().write_protected());
    EXPECT_FALSE(m.reg_write(kI2cEepromController, 1, 0x11)) << "protected: the data byte is refused";
    c->write_reg(win::kEepromWp, 0);
    EXPECT_EQ(c->read_reg(win::kEepromWp) >> 31, 0u);
    EXPECT_TRUE(m.reg_write(kI2cEepromController + 4, 1, 0x11));
    EXPECT_EQ(c->board().eeprom(kI2cEepromController)[513], 0x11);
}

TEST(CardBoardBus, StretchedClockAndStuckLines)
{
    auto c = make(small_card_settings());
    Master m{*c};
    m.put();
    c->board().set_clock_stretch(5);
    c->board().set_chip_reg(kI2cTempChip, 0, 41);
    EXPECT_EQ(m.reg_read(kI2cTempChip, 0), 41) << "a master that waits for the clock reads through a stretch";
    c->board().set_clock_stretch(0);

    c->board().hold_scl_low(true);
    EXPECT_FALSE(m.lines() & 8);
    EXPECT_EQ(m.reg_read(kI2cTempChip, 0), -1) << "nothing is clocked while SCL is held";
    c->board().hold_scl_low(false);

    c->board().hold_sda_low(true);
    EXPECT_FALSE(m.lines() & 16);
    c->board().hold_sda_low(false);
    c->board().set_absent(kI2cTempChip, true);
    EXPECT_EQ(m.reg_read(kI2cTempChip, 0), -1);
    c->board().set_absent(kI2cTempChip, false);
    EXPECT_EQ(m.reg_read(kI2cTempChip, 0), 41);
}

// The bus's own count of what it carried, as the system-monitor benchmark
// reads it: a register read is two STARTs and one STOP, three bytes out
// (address, register, address for reading) and one byte in; a stretching
// chip holds each of those bytes' nine clocks for its count of polls; an
// absent chip still has its address byte clocked past it.
TEST(CardBoardBus, TrafficCountsConditionsBytesAndHeldClocks)
{
    struct Case {
        const char *what;
        unsigned stretch;
        bool absent;
        BoardBus::Traffic want;
    } cases[] = {
        {"register read", 0, false, {2, 1, 3, 1, 0}},
        {"stretched", 5, false, {2, 1, 3, 1, 4 * 9 * 5}},
        {"no answer", 0, true, {1, 1, 1, 0, 0}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        auto c = make(small_card_settings());
        Master m{*c};
        m.put();
        c->board().set_clock_stretch(k.stretch);
        c->board().set_absent(kI2cTempChip, k.absent);
        const BoardBus::Traffic t0 = c->board().traffic();
        (void)m.reg_read(kI2cTempChip, 0);
        const BoardBus::Traffic t = c->board().traffic();
        EXPECT_EQ(t.starts - t0.starts, k.want.starts);
        EXPECT_EQ(t.stops - t0.stops, k.want.stops);
        EXPECT_EQ(t.bytes_out - t0.bytes_out, k.want.bytes_out);
        EXPECT_EQ(t.bytes_in - t0.bytes_in, k.want.bytes_in);
        EXPECT_EQ(t.held_reads - t0.held_reads, k.want.held_reads);
    }
}

TEST(CardBoardBus, BoardEepromsSettingHoldsTheGeneratedControllerImage)
{
    Settings s = small_card_settings();
    s.board_eeproms = true;
    s.product_name = "Brevon-test";
    auto c = make(s);
    EXPECT_EQ(c->board().eeprom(kI2cEepromController), board_image_v2(controller_records(s)));
    EXPECT_TRUE(c->board().eeprom(kI2cEepromAdapter).empty());
}

// A controller of an adapter with its own EEPROM: the adapter EEPROM holds
// the adapter's board record, the controller's its own.
TEST(CardBoardBus, AdapterEepromHoldsTheAdaptersBoardRecord)
{
    Settings s = small_card_settings();
    s.board_eeproms = true;
    s.adapter_eeprom = true;
    s.adapter_serial = "D-77";
    s.board_serial = "C-1";
    auto c = make(s);
    std::vector<u8> adapter = board_image_v2({{2, {BoardItem::text(1, "D-77"), BoardItem::u16v(3, 2)}}});
    adapter.resize(kBoardImageBytes, 0xFF);
    EXPECT_EQ(c->board().eeprom(kI2cEepromAdapter), adapter);
    EXPECT_EQ(c->board().eeprom(kI2cEepromController), board_image_v2(controller_records(s)));
}

// A card directory keeps the controller EEPROM's contents across a power
// cycle; a file that is not a plain 1,024-byte image is not taken.
TEST(CardBoardBus, ControllerEepromSurvivesAPowerCycleOfItsDirectory)
{
    char tmpl[] = "/tmp/zmt-eeprom-test-XXXXXX";
    const std::string root = ::mkdtemp(tmpl);
    const std::string dir = root + "/card";
    Settings s = small_card_settings();
    s.board_eeproms = true;
    const std::vector<u8> generated = [&] {
        std::vector<u8> g = board_image_v2(controller_records(s));
        g.resize(1024, 0xFF);
        return g;
    }();
    std::string err;
    {
        auto c = open_or_create_card(dir, s, &err);
        ASSERT_TRUE(c) << err;
        c->set_log_sink([](const std::string &) {});
        EXPECT_EQ(c->board().eeprom(kI2cEepromController), generated);
        Master m{*c};
        m.put();
        c->write_reg(win::kEepromWp, 0);
        ASSERT_TRUE(m.reg_write(kI2cEepromController + 2, 7, 0x5A));
    }
    {
        auto c = open_or_create_card(dir, s, &err);
        ASSERT_TRUE(c) << err;
        c->set_log_sink([](const std::string &) {});
        std::vector<u8> want = generated;
        want[256 + 7] = 0x5A;
        EXPECT_EQ(c->board().eeprom(kI2cEepromController), want);
    }
    // A link planted in the directory is not followed.
    ::unlink((dir + "/eeprom.img").c_str());
    ASSERT_EQ(::symlink("/dev/zero", (dir + "/eeprom.img").c_str()), 0);
    {
        auto c = open_or_create_card(dir, s, &err);
        ASSERT_TRUE(c) << err;
        c->set_log_sink([](const std::string &) {});
        EXPECT_EQ(c->board().eeprom(kI2cEepromController), generated);
    }
    std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace card
