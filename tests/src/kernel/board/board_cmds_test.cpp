// The board EEPROM, LED and beacon commands on a card brought up by the
// driver's own probe: reading an image through the cache, erasing it and
// reloading, the locators, the LED states and the beacon as the card
// model's LED driver shows them.
#include "bringup_fixture.h"

#include "board/zmt_i2c.h"
#include "board/zmt_leds.h"
#include "board/zmt_mid.h"
#include "board/zmt_sysmon.h"
#include "control/zmt_control.h"

#include <card/board_image.h>
#include <vmk/usercopy.h>
#include <zamtrel/zmt_ioctl.h>

#include <algorithm>
#include <cstring>

namespace zmt_test {
namespace {

class BoardCommands : public bringup_fixture {
protected:
    zamtrel_nand_device *up(bool eeprom)
    {
        card::Settings s = small();
        s.board_eeproms = eeprom;
        s.product_name = "Brevon-C";
        slot &c = plug(s);
        card_ = &c;
        EXPECT_TRUE(load(eeprom ? std::vector<std::string>{} : std::vector<std::string>{"brevon_load_midprom=0"}));
        return dev_of(c);
    }
    int ioctl(zamtrel_nand_device *d, u32 cmd, void *rec)
    {
        zmt_ctl_caller caller{1, 1};
        return zamtrel_control_ioctl(d, cmd, rec, &caller);
    }
    std::array<u8, 4> leds() { return card_->card->board().led_states(); }
    slot *card_ = nullptr;
};

TEST_F(BoardCommands, QueryEraseAndReloadTheControllerImage)
{
    zamtrel_nand_device *d = up(true);
    ASSERT_NE(d, nullptr) << host_log();
    ASSERT_EQ(d->flags, 0u) << host_log();
    std::vector<u8> image = card_->card->board().eeprom(card::kI2cEepromController);

    static zamtrel_ioctl_mid mid;
    std::memset(&mid, 0, sizeof mid);
    mid.locator.eeprom_address = 0xA0;
    ASSERT_EQ(ioctl(d, ZAMTREL_IOCTL_QUERY_MID, &mid), 0);
    EXPECT_EQ(std::vector<u8>(mid.image.area, mid.image.area + 1024), image);
    mid.reserved16 = 1;
    EXPECT_EQ(ioctl(d, ZAMTREL_IOCTL_QUERY_MID, &mid), -EINVAL);
    mid.reserved16 = 0;
    mid.locator.eeprom_address = 0xB0;
    EXPECT_EQ(ioctl(d, ZAMTREL_IOCTL_QUERY_MID, &mid), -EFAULT) << "no EEPROM there";

    // Without a management link there is no rewrite: 1.
    mid.op = ZMT_MID_OP_REWRITE_MULTI;
    mid.arg = 2;
    EXPECT_EQ(ioctl(d, ZAMTREL_IOCTL_QUERY_MID, &mid), 1);
    EXPECT_TRUE(logged("Configuring for multiple virtual controllers.")) << host_log();
    EXPECT_TRUE(logged("Unable to find address for virtual controller mid rewrite."));

    // An erase record the caller cannot give whole (only its locator
    // readable) is refused and erases nothing.
    zamtrel_ioctl_mid erase{};
    erase.locator.eeprom_address = 0xA0;
    vmk::usercopy_add_bad_range(reinterpret_cast<u8 *>(&erase) + sizeof erase.locator,
                                sizeof erase - sizeof erase.locator);
    EXPECT_EQ(ioctl(d, ZAMTREL_IOCTL_ERASE_MID, &erase), -EFAULT);
    vmk::usercopy_clear_faults();
    EXPECT_EQ(card_->card->board().eeprom(card::kI2cEepromController), image);

    // Erase: the EEPROM reads erased, a read through the cache shows it,
    // and a reload finds every mandatory record missing.
    ASSERT_EQ(ioctl(d, ZAMTREL_IOCTL_ERASE_MID, &erase), 0) << host_log();
    EXPECT_EQ(card_->card->board().eeprom(card::kI2cEepromController), std::vector<u8>(1024, 0xFF));
    EXPECT_TRUE(card_->card->board().write_protected()) << "protection is set again";
    std::memset(&mid, 0, sizeof mid);
    mid.locator.eeprom_address = 0xA0;
    ASSERT_EQ(ioctl(d, ZAMTREL_IOCTL_QUERY_MID, &mid), 0);
    EXPECT_EQ(std::vector<u8>(mid.image.area, mid.image.area + 1024), std::vector<u8>(1024, 0xFF));
    vmk::log_clear();
    EXPECT_EQ(ioctl(d, ZAMTREL_IOCTL_RELOAD_MID, nullptr), -1);
    EXPECT_TRUE(logged("MID missing Product section.")) << host_log();

    zamtrel_ioctl_mid_locators locs;
    std::memset(&locs, 0xEE, sizeof locs);
    ASSERT_EQ(ioctl(d, ZAMTREL_IOCTL_QUERY_MID_LOCATORS, &locs), 0);
    const u32 want[8] = {0, 0xA8, 0xB0, 0xA0, 0, 0, 0, 0xC4};
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(locs.locator[i].eeprom_address, want[i]) << i;
}

TEST_F(BoardCommands, BeaconLightsAllFourLedsAndActivityFollowsTheRates)
{
    zamtrel_nand_device *d = up(false);
    ASSERT_NE(d, nullptr) << host_log();
    // The monitor's once-a-second updates would race the checks: the
    // updates here are the test's own. The first takes in the start-up
    // traffic, the second sees a second without any.
    brevon_smp_stop(&d->channel);
    brevon_led_activity_update(&d->channel);
    brevon_led_activity_update(&d->channel);
    // An idle card in activity mode: only LED 2 lit.
    EXPECT_EQ(leds(), (std::array<u8, 4>{0, 0, 1, 0}));
    zamtrel_ioctl_beacon b{1, 0};
    ASSERT_EQ(ioctl(d, ZAMTREL_IOCTL_BEACON, &b), 0);
    EXPECT_EQ(leds(), (std::array<u8, 4>{1, 1, 1, 1}));
    b = {2, 0};
    ASSERT_EQ(ioctl(d, ZAMTREL_IOCTL_BEACON, &b), 0);
    EXPECT_EQ(b.op, 1u);
    u8 st[24];
    std::memset(st, 0x77, sizeof st);
    ASSERT_EQ(ioctl(d, ZAMTREL_IOCTL_QUERY_LED_STATE, st), 0);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(st[4 * i], 1) << i;
    EXPECT_EQ(st[16], 50);
    EXPECT_EQ(st[17], 255);
    EXPECT_EQ(st[22], 0x77) << "as the caller wrote it";
    b = {0, 0};
    ASSERT_EQ(ioctl(d, ZAMTREL_IOCTL_BEACON, &b), 0);
    EXPECT_EQ(leds(), (std::array<u8, 4>{0, 0, 1, 0}));
    b = {2, 0};
    ASSERT_EQ(ioctl(d, ZAMTREL_IOCTL_BEACON, &b), 0);
    EXPECT_EQ(b.op, 0u);

    // Levels of one second's traffic.
    EXPECT_EQ(brevon_led_byte_level(150000000), 117);
    EXPECT_EQ(brevon_led_byte_level(400000000), 238);
    EXPECT_EQ(brevon_led_erase_level(310), 235);
    brevon_led_update(&d->channel, 117, 0, false);
    EXPECT_EQ(leds(), (std::array<u8, 4>{0, 2, 1, 2})) << "writes at rate 0, no reads";
    brevon_led_update(&d->channel, 10, 200, false);
    EXPECT_EQ(leds(), (std::array<u8, 4>{0, 2, 3, 3})) << "reads faster than writes";
    brevon_led_update(&d->channel, 200, 0, true);
    EXPECT_EQ(leds(), (std::array<u8, 4>{1, 0, 0, 0})) << "a failed channel shows the idle pattern";
}

// A board without a management link drives its LEDs on the board bus:
// controller start programmed the blink rates, each rate register is
// written through the bus, and nothing is sent over the link. With the LED
// locator saying the link, the chip is left alone and the rate registers
// answer 1.
TEST_F(BoardCommands, LedsWithoutALinkAreDrivenOnTheBoardBus)
{
    zamtrel_nand_device *d = up(false);
    ASSERT_NE(d, nullptr) << host_log();
    brevon_smp_stop(&d->channel);  // its LED updates would race the checks
    zamtrel_channel *ch = &d->channel;
    card::BoardBus &bus = card_->card->board();
    EXPECT_FALSE(brevon_leds_via_link(ch));
    const u8 rates[5] = {0, 0x60, 0x80, 0x20, 0x80};
    for (u8 r = 1; r <= 4; r++)
        EXPECT_EQ(bus.chip_reg(card::kI2cLedDriver, r), rates[r]) << "register " << int(r);

    int (*const set[4])(zamtrel_channel *, u8) = {brevon_led_driver_set_reg1, brevon_led_driver_set_reg2,
                                                  brevon_led_driver_set_reg3, brevon_led_driver_set_reg4};
    for (u8 via_link = 0; via_link < 2; via_link++) {
        SCOPED_TRACE(via_link ? "over the link" : "board bus");
        d->mid.loc[ZMT_MID_LOC_LED].path_flag = via_link;
        EXPECT_EQ(brevon_leds_via_link(ch), via_link != 0);
        for (u8 r = 1; r <= 4; r++) {
            brevon_i2c_lock(ch);
            EXPECT_EQ(set[r - 1](ch, (u8)(0x10 * r + 1 + via_link)), via_link ? 1 : 0) << "register " << int(r);
            brevon_i2c_unlock(ch);
            // Over the link the first round's value stays.
            EXPECT_EQ(bus.chip_reg(card::kI2cLedDriver, r), 0x10 * r + 1) << "register " << int(r);
        }
        // No link: nothing moves over it, and a state above 3 is refused.
        EXPECT_FALSE(brevon_led_set_via_link(ch, 0, 1));
        EXPECT_FALSE(brevon_led_set_via_link(ch, 0, 4));
        const u8 sel = bus.chip_reg(card::kI2cLedDriver, 5);
        brevon_led_apply(ch, 3, 3, 3, 3);
        EXPECT_EQ(bus.chip_reg(card::kI2cLedDriver, 5), via_link ? sel : 0xFF);
    }
    d->mid.loc[ZMT_MID_LOC_LED].path_flag = 0;
}

// The activity pattern follows the card's own traffic: after the erases,
// programs and reads of a format the write (1) and read (2) LEDs blink, the
// activity LED (3) with the busier of the two, and a second without traffic
// gives the idle pattern back.
TEST_F(BoardCommands, ActivityFollowsTheCardsTraffic)
{
    zamtrel_nand_device *d = up(false);
    ASSERT_NE(d, nullptr) << host_log();
    brevon_smp_stop(&d->channel);  // the updates here are the test's own
    brevon_led_activity_update(&d->channel);
    brevon_led_activity_update(&d->channel);
    const std::array<u8, 4> idle = {0, 0, 1, 0};
    ASSERT_EQ(leds(), idle);
    format(&d->channel);
    brevon_led_activity_update(&d->channel);
    const std::array<u8, 4> busy = leds();
    EXPECT_EQ(busy[0], 0);
    EXPECT_GE(busy[1], 2) << "writes and erases";
    EXPECT_GE(busy[2], 2) << "reads";
    EXPECT_EQ(busy[3], std::max(busy[1], busy[2]));
    brevon_led_activity_update(&d->channel);
    EXPECT_EQ(leds(), idle);
}

}  // namespace
}  // namespace zmt_test
