// The driver's board bus and board EEPROM on a card brought up by the
// driver's own probe: transactions against the card model's chips, the
// selector, faults of the bus, and controller start reading the board
// information from record images, older section images and damaged ones.
#include "bringup_fixture.h"

#include "board/zmt_i2c.h"
#include "board/zmt_mid.h"
#include "board/zmt_power.h"
#include "board/zmt_sysmon.h"

#include <card/board_image.h>

#include <errno.h>

#include <cstring>

namespace zmt_test {
namespace {

using card::BoardItem;
using card::BoardRecord;

class BoardEeprom : public bringup_fixture {
protected:
    static card::Settings with_eeprom()
    {
        card::Settings s = small();
        s.board_eeproms = true;
        s.product_name = "Brevon-T1";
        s.board_serial = "77123";
        s.rated_endurance_tb = 3500;
        s.powercut_capability = 1;
        return s;
    }
    zamtrel_channel *ch(const slot &c) { return &dev_of(c)->channel; }
    // Plugs a card whose controller EEPROM holds `image` from power-on.
    slot &plug_with(const card::Settings &s, const std::vector<u8> &image)
    {
        cards_.emplace_back();
        slot &c = cards_.back();
        u8 bus = static_cast<u8>(cards_.size());
        c.card = card::Card::create(s);
        c.card->board().set_eeprom(card::kI2cEepromController, image);
        EXPECT_NE(vmk::pci_add_bridge(nullptr, 0, bus, 0, bus), nullptr);
        c.pdev = c.card->plug(bus, 0);
        c.plugged = c.pdev != nullptr;
        return c;
    }
};

TEST_F(BoardEeprom, TransactionsReachTheChips)
{
    slot &c = plug(small());
    ASSERT_TRUE(load({"brevon_load_midprom=0"}));
    zamtrel_channel *k = ch(c);
    ASSERT_NE(dev_of(c), nullptr) << host_log();
    card::BoardBus &bus = c.card->board();

    EXPECT_EQ(brevon_i2c_probe(k, BREVON_I2C_SMP), 1);
    EXPECT_EQ(brevon_i2c_probe(k, BREVON_I2C_SMP_BOOT), 0);
    bus.set_chip_reg(card::kI2cTempChip, 3, 0xA5);
    u8 v = 0;
    EXPECT_EQ(brevon_i2c_read(k, BREVON_I2C_TEMP_CHIP, 3, &v), 0);
    EXPECT_EQ(v, 0xA5);
    const u8 data[3] = {1, 2, 3};
    EXPECT_EQ(brevon_i2c_write_block(k, BREVON_I2C_LED_DRIVER, 8, 3, data), 0);
    EXPECT_EQ(bus.chip_reg(card::kI2cLedDriver, 10), 3);
    u8 back[3] = {};
    EXPECT_EQ(brevon_i2c_read_block(k, BREVON_I2C_LED_DRIVER, 8, 3, back), 0);
    EXPECT_EQ(back[2], 3);
    EXPECT_EQ(brevon_i2c_read_block(k, BREVON_I2C_LED_DRIVER, 8, 0, nullptr), 0) << "count 0 after the address";
    EXPECT_EQ(brevon_i2c_read_block(k, 0x50, 0, 1, back), -1);

    // The retry wrappers: five attempts (one start each on an absent chip).
    u64 before = bus.starts();
    EXPECT_EQ(brevon_i2c_read_block_retry(k, 0x50, 0, 1, back), -ENODEV);
    EXPECT_EQ(bus.starts() - before, 5u);

    // Unlocked EEPROM access under a bus claim; offsets are bounded.
    std::vector<u8> img(1024);
    for (u32 i = 0; i < 1024; i++)
        img[i] = (u8)(i ^ (i >> 8));
    bus.set_eeprom(card::kI2cEepromController, img);
    brevon_i2c_lock(k);
    brevon_i2c_switch_select(k);
    u8 b[4] = {};
    EXPECT_EQ(brevon_eeprom_read(k, 0xA0, 300, b, 2), 0);
    EXPECT_EQ(b[0], img[300]);
    EXPECT_EQ(b[1], img[301]);
    EXPECT_EQ(brevon_eeprom_read(k, 0xA0, 1024, b, 0), 0);
    EXPECT_EQ(brevon_eeprom_read(k, 0xA0, 1025, b, 1), -1);
    EXPECT_EQ(brevon_eeprom_write(k, 0xA0, 0, b, 0), -1);
    EXPECT_EQ(brevon_eeprom_write_protected(k), 1);
    EXPECT_NE(brevon_eeprom_write(k, 0xA0, 5, b, 1), 0) << "protected";
    brevon_eeprom_set_write_protect(k, false);
    EXPECT_EQ(brevon_eeprom_write_protected(k), 0);
    EXPECT_EQ(brevon_eeprom_write(k, 0xA0, 600, b, 1), 0);
    brevon_eeprom_set_write_protect(k, true);
    brevon_i2c_unlock(k);
    EXPECT_EQ(bus.eeprom(card::kI2cEepromController)[600], img[300]);
}

TEST_F(BoardEeprom, BrokenBusFailsEveryTransactionWithinItsBounds)
{
    slot &c = plug(small());
    ASSERT_TRUE(load({"brevon_load_midprom=0"}));
    zamtrel_channel *k = ch(c);
    card::BoardBus &bus = c.card->board();
    u8 v = 0;
    struct fault {
        const char *name;
        void (*set)(card::BoardBus &, bool);
    } faults[] = {
        {"SDA held low", [](card::BoardBus &b, bool on) { b.hold_sda_low(on); }},
        {"SCL held low", [](card::BoardBus &b, bool on) { b.hold_scl_low(on); }},
        {"chip gone", [](card::BoardBus &b, bool on) { b.set_absent(card::kI2cTempChip, on); }},
    };
    for (const fault &f : faults) {
        SCOPED_TRACE(f.name);
        f.set(bus, true);
        EXPECT_EQ(brevon_i2c_read(k, BREVON_I2C_TEMP_CHIP, 0, &v), -1);
        EXPECT_EQ(brevon_i2c_write(k, BREVON_I2C_TEMP_CHIP, 1, 2), -1);
        EXPECT_EQ(brevon_i2c_probe(k, BREVON_I2C_TEMP_CHIP), 0);
        f.set(bus, false);
        EXPECT_EQ(brevon_i2c_read(k, BREVON_I2C_TEMP_CHIP, 0, &v), 0);
    }
    // A chip that stretches the clock within the wait's bound still answers.
    bus.set_clock_stretch(20);
    bus.set_chip_reg(card::kI2cTempChip, 0, 44);
    EXPECT_EQ(brevon_i2c_read(k, BREVON_I2C_TEMP_CHIP, 0, &v), 0);
    EXPECT_EQ(v, 44);
}

// A line that a chip starts holding low inside a transaction, after its
// START: a clock that never rises again, or a data line held during a byte
// the controller writes or reads. Each fails the transaction with an error,
// and the bus serves again once the chip lets go. (Bytes carried before the
// fault: the address, the register, the address for reading, then the read
// bytes as the chip starts them.)
TEST_F(BoardEeprom, LineHeldLowInsideATransactionFailsIt)
{
    card::Settings s = small();
    s.power_monitor = true;
    slot &c = plug(s);
    ASSERT_TRUE(load({"brevon_load_midprom=0"}));
    zamtrel_channel *k = ch(c);
    brevon_smp_stop(k);  // the monitor's own bus traffic would meet the fault first
    card::BoardBus &bus = c.card->board();
    bus.set_chip_reg(card::kI2cTempChip, 0, 0x2C);
    struct row {
        const char *name;
        bool sda;
        unsigned after;
        int (*op)(zamtrel_channel *);
    } rows[] = {
        {"clock held from the first read byte", false, 4,
         [](zamtrel_channel *x) { u8 v; return brevon_i2c_read(x, BREVON_I2C_TEMP_CHIP, 0, &v); }},
        {"data held during the read byte", true, 4,
         [](zamtrel_channel *x) { u8 v; return brevon_i2c_read(x, BREVON_I2C_TEMP_CHIP, 0, &v); }},
        {"data held during the written value", true, 2,
         [](zamtrel_channel *x) { return brevon_i2c_write(x, BREVON_I2C_LED_DRIVER, 5, 0xAA); }},
        {"clock held, register read of a claimed bus", false, 4,
         [](zamtrel_channel *x) {
             u8 v;
             brevon_i2c_lock(x);
             int rc = brevon_i2c_reg_read(x, BREVON_I2C_TEMP_CHIP, 0, &v);
             brevon_i2c_unlock(x);
             return rc;
         }},
        {"clock held, power monitor's word", false, 4,
         [](zamtrel_channel *x) { u16 w; return brevon_power_monitor_read(x, 4, &w); }},
        {"data held, power monitor's word", true, 4,
         [](zamtrel_channel *x) { u16 w; return brevon_power_monitor_read(x, 4, &w); }},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        bus.hold_low_after(r.sda, r.after);
        EXPECT_EQ(r.op(k), -1);
        bus.hold_sda_low(false);
        bus.hold_scl_low(false);
        u8 v = 0;
        EXPECT_EQ(brevon_i2c_read(k, BREVON_I2C_TEMP_CHIP, 0, &v), 0);
        EXPECT_EQ(v, 0x2C);
    }
}

TEST_F(BoardEeprom, SelectorIsProgrammedOnlyWhenTheOtherSideUsedItLast)
{
    card::Settings s = small();
    s.i2c_selector = true;
    slot &c = plug(s);
    ASSERT_TRUE(load({"brevon_load_midprom=0"}));
    zamtrel_nand_device *d = dev_of(c);
    card::BoardBus &bus = c.card->board();
    // States with no command stay; others get the command of this side.
    struct row {
        u8 state, after;
    } rows[] = {{0, 4}, {1, 4}, {2, 8}, {4, 4}, {7, 7}, {8, 8}, {9, 7}, {10, 11}, {11, 11}, {14, 11}};
    for (const row &r : rows) {
        SCOPED_TRACE((int)r.state);
        bus.set_chip_reg(card::kI2cSelector, 1, r.state);
        *d->switch_owner = -1;
        brevon_i2c_lock(&d->channel);
        EXPECT_EQ(brevon_i2c_switch_select(&d->channel), 0);
        brevon_i2c_unlock(&d->channel);
        EXPECT_EQ(bus.chip_reg(card::kI2cSelector, 1), r.after);
        EXPECT_EQ(*d->switch_owner, (s32)d->board_master);
    }
    // Same side again: the selector is not touched.
    bus.set_chip_reg(card::kI2cSelector, 1, 0);
    u64 before = bus.starts();
    brevon_i2c_lock(&d->channel);
    brevon_i2c_switch_select(&d->channel);
    EXPECT_EQ(brevon_i2c_switch_port(&d->channel), -1);
    brevon_i2c_unlock(&d->channel);
    EXPECT_EQ(bus.chip_reg(card::kI2cSelector, 1), 0);
    EXPECT_EQ(bus.starts() - before, 2u) << "only the port read";
}

TEST_F(BoardEeprom, CardBootsFromItsRecordImage)
{
    slot &c = plug(with_eeprom());
    ASSERT_TRUE(load());
    zamtrel_nand_device *d = dev_of(c);
    ASSERT_NE(d, nullptr) << host_log();
    EXPECT_EQ(d->flags, 0u) << host_log();
    EXPECT_EQ(zmt_chan_state(&d->channel), (u32)ZAMTREL_CHANNEL_RUNNING) << host_log();
    EXPECT_STREQ(d->product_name, "Brevon-T1");
    EXPECT_EQ(std::string(d->bus_name), "Brevon-T1 " + std::string(pci_name(c.pdev)));
    EXPECT_STREQ(d->board_serial, "77123");
    EXPECT_STREQ(d->channel.board.serial, "77123");
    EXPECT_STREQ(d->adapter_serial, "77123") << "a board of type 7 is its own adapter";
    EXPECT_EQ(d->board_type, 7u);
    EXPECT_EQ(d->channel.board.powercut_capability, 1u);
    EXPECT_EQ(d->channel.board.rated_endurance, 3500000u);
    EXPECT_EQ(d->mid.thermal_limit_c, 85u);
    EXPECT_EQ(d->board_master, 1);
    for (const char *line : {"Board serial number is 77123", "Adapter serial number is 77123",
                             "Rated endurance         3.500 PBytes", "85C temp range hardware found",
                             "Rated Lifespan          5 years", "Powercut flush: Supported"})
        EXPECT_TRUE(logged(line)) << line << "\n" << host_log();
    EXPECT_FALSE(logged("MID missing"));
}

// The reserve figures and the erase-count threshold of the channel come from
// the device record; a card without them keeps the figures every converted
// older image carries, and a figure past the whole is refused on its own.
TEST_F(BoardEeprom, ReserveFiguresComeFromTheDeviceRecord)
{
    card::Settings s = with_eeprom();
    s.reserve_reduced_write = 450;
    s.reserve_read_only = 150;
    s.reserve_warning = 1200;
    s.reserve_manufacturer = 200;
    s.erase_count_threshold = 2500;
    std::vector<BoardRecord> recs = card::controller_records(s);
    std::vector<BoardItem> bare;   // the device record without the reserve items
    for (const BoardItem &it : recs[2].items)
        if (it.tag < 16 || (it.tag > 18 && it.tag < 25))
            bare.push_back(it);
    std::vector<BoardItem> past = recs[2].items;
    for (BoardItem &it : past)
        if (it.tag == 18)
            it = BoardItem::u32v(18, 10001);
    struct row {
        const char *name;
        std::vector<u8> image;
        u32 figures[4];          // reduced-write, warning, read-only, maker's reserve
        u32 threshold;
        const char *log;
    } rows[] = {
        {"from the image", card::board_image_v2(recs), {450, 1200, 150, 200}, 2500, "erase count threshold 2500"},
        {"not in the image", card::board_image_v2({recs[0], recs[1], {3, bare}, recs[3]}), {300, 1000, 100, 0}, 0,
         nullptr},
        {"warning past 100 %", card::board_image_v2({recs[0], recs[1], {3, past}, recs[3]}), {450, 1000, 150, 200},
         2500, "reserve figure 10001 of item 18 is above 100%, ignored"},
    };
    ASSERT_TRUE(load());
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        vmk::log_clear();
        slot &c = plug_with(s, r.image);
        zamtrel_nand_device *d = dev_of(c);
        ASSERT_NE(d, nullptr) << host_log();
        EXPECT_EQ(d->flags, 0u) << host_log();
        for (int i = 0; i < 4; i++)
            EXPECT_EQ(d->channel.reserve_figures[i], r.figures[i]) << i;
        EXPECT_EQ(d->channel.erase_count_threshold, r.threshold);
        if (r.log) {
            EXPECT_TRUE(logged(r.log)) << host_log();
        }
        unplug(c);
    }
    unload();
    // A card whose board EEPROM is not read keeps the same defaults, and
    // claims no power-cut flush hardware.
    vmk::log_clear();
    slot &c = plug(small());
    ASSERT_TRUE(load({"brevon_load_midprom=0"}));
    ASSERT_NE(dev_of(c), nullptr) << host_log();
    const u32 want[4] = {300, 1000, 100, 0};
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(dev_of(c)->channel.reserve_figures[i], want[i]) << i;
    EXPECT_EQ(dev_of(c)->channel.erase_count_threshold, 0u);
    EXPECT_EQ(dev_of(c)->channel.board.powercut_capability, 0u);
    EXPECT_EQ(dev_of(c)->channel.powercut_flush, 0u);
    EXPECT_TRUE(logged("Powercut flush: Not Supported.")) << host_log();
}

// The lifetime extender is enabled at channel set-up when the device record
// allows it and gives both a rated lifespan and a rated endurance.
TEST_F(BoardEeprom, LifetimeExtenderFollowsTheDeviceRecord)
{
    struct row {
        const char *name;
        bool allowed;
        u32 endurance_tb;
        u8 enabled;
        const char *log;         // logged, or null: neither line
    } rows[] = {
        {"allowed", true, 3500, 1, "Lifetime extender enabled"},
        {"no endurance", true, 0, 0, "Lifetime extender disabled due to MID"},
        {"not allowed", false, 3500, 0, nullptr},
    };
    ASSERT_TRUE(load());
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        vmk::log_clear();
        card::Settings s = with_eeprom();
        s.rated_endurance_tb = r.endurance_tb;
        std::vector<BoardRecord> recs = card::controller_records(s);
        if (r.allowed)
            recs[2].items.push_back(BoardItem::u8v(6, 1));
        slot &c = plug_with(s, card::board_image_v2(recs));
        zamtrel_nand_device *d = dev_of(c);
        ASSERT_NE(d, nullptr) << host_log();
        EXPECT_EQ(d->mid.lifetime_enabled, r.enabled) << host_log();
        if (r.log) {
            EXPECT_TRUE(logged(r.log)) << host_log();
        } else {
            EXPECT_FALSE(logged("Lifetime extender")) << host_log();
        }
        unplug(c);
    }
}

// Each damaged image: what is refused, what the device ends with.
TEST_F(BoardEeprom, DamagedImagesAreRefusedRecordByRecord)
{
    card::Settings s = with_eeprom();
    std::vector<BoardRecord> recs = card::controller_records(s);
    auto with = [&](auto edit) {
        std::vector<u8> img = card::board_image_v2(recs);
        edit(img);
        return img;
    };
    // Offsets in the generated image: product record at 0 (11 + 4 bytes),
    // board record after it.
    struct damage {
        const char *name;
        std::vector<u8> image;
        u32 flags;               // the device's flag word after start
        const char *log;         // a line the load logs
    } cases[] = {
        {"erased", std::vector<u8>(1024, 0xFF), 0x201, "MID missing Product section."},
        {"product CRC", with([](std::vector<u8> &i) { i[6] ^= 0x40; }), 0x201, "record at offset 0 refused"},
        {"length past the image", with([](std::vector<u8> &i) { i[2] = 0xF0; i[3] = 0x03; }), 0x201,
         "MID missing NAND section."},
        {"zero length", with([](std::vector<u8> &i) { i[2] = 1; i[3] = 0; }), 0x201, "MID missing Product section."},
        {"version too new", card::board_image_v2({{1, {BoardItem::text(1, "P"), BoardItem::text(11, "3.3.0")}},
                                                  recs[1], recs[2], recs[3]}),
         0x801, "Driver version 3.2.8 less than minimum 3.3.0"},
        {"aging factor", card::board_image_v2({recs[0], recs[1], recs[2], {5, {BoardItem::u16v(16, 50)}}}), 0x201,
         "Aging Factor (x100) of 50 outside of expected range"},
        {"blob too long", card::board_image_v2({recs[0], recs[1], recs[2],
                                                {5, {BoardItem{7, std::vector<u8>(129, 1)}}}}),
         0x201, "equalization 1 blob is too long"},
    };
    for (const damage &dmg : cases) {
        SCOPED_TRACE(dmg.name);
        vmk::log_clear();
        if (!module()) {
            ASSERT_TRUE(load()) << "loaded without cards; each is probed as it is plugged";
        }
        slot &c = plug_with(s, dmg.image);
        zamtrel_nand_device *d = dev_of(c);
        ASSERT_NE(d, nullptr) << host_log();
        EXPECT_EQ(d->flags, dmg.flags) << host_log();
        EXPECT_TRUE(logged(dmg.log)) << host_log();
        unplug(c);
    }
}

TEST_F(BoardEeprom, OlderSectionImageBootsAndMarksTheChannelLegacy)
{
    card::Settings s = small();
    s.board_eeproms = true;
    slot &c = plug(s);
    std::vector<u8> board(20, 0);
    board[5] = 9;
    for (const char *t : {"A", "b", "100107-01", "D"}) {
        board.push_back((u8)std::strlen(t));
        board.insert(board.end(), t, t + std::strlen(t));
    }
    std::vector<u8> ctl(36, 0xFF);   // type 11: flags, four u16, capacity, size, endurance ...
    for (int i = 0; i < 8; i++)
        ctl[i] = 0;
    c.card->board().set_eeprom(card::kI2cEepromController,
                               card::board_image_v1({{2, board}, {3, {3, 'O', 'l', 'd', 0}}, {11, ctl}}));
    ASSERT_TRUE(load());
    zamtrel_nand_device *d = dev_of(c);
    ASSERT_NE(d, nullptr) << host_log();
    EXPECT_EQ(d->flags, 0u) << host_log();
    EXPECT_EQ(d->mid.legacy, 1);
    EXPECT_STREQ(d->product_name, "Old");
    EXPECT_STREQ(d->board_serial, "9");
}

}  // namespace
}  // namespace zmt_test
