// The board's I2C bus as tests see it: the chips on it (board EEPROMs, the
// bus selector, the system-monitor processor, the temperature chip, the
// power monitor, the LED driver, the PCIe switch's sideband) and the faults
// of the bus.
//
// The controller reaches the bus through its line register (window 0x1010:
// bit 0 software owns the lines, bit 1 SCL out, bit 2 SDA out, both
// released high when set; bits 3 and 4 the sensed SCL and SDA levels). The
// model decodes START, STOP, repeated START, the address and data bytes and
// their acknowledges from the line changes, and lets a chip stretch the
// clock. Register chips take a register pointer as the first byte written
// after their address and then write or read from it, one byte each,
// counting up. A board EEPROM of 1,024 bytes answers at four addresses
// (base, base + 2, base + 4, base + 6), one 256-byte page each, and refuses
// data bytes while the write-protect line (window 0x100C) is set.
#ifndef CARD_BOARD_BUS_H
#define CARD_BOARD_BUS_H

#include <zamtrel/zmt_types.h>

#include <array>
#include <vector>

namespace card {

namespace detail {
class Model;
}

// Chip addresses (8-bit form: the write address).
constexpr u8 kI2cSelector = 0xE0;
constexpr u8 kI2cPowerMonitor = 0x80;
constexpr u8 kI2cSmpApp = 0x88;
constexpr u8 kI2cSmpBoot = 0x8A;
constexpr u8 kI2cSmpAdapter = 0x8C;  // the adapter's, on boards of types 4 and 5
constexpr u8 kI2cTempChip = 0x98;
constexpr u8 kI2cLedDriver = 0xC4;
constexpr u8 kI2cPcieSwitch = 0xDE;
constexpr u8 kI2cEepromController = 0xA0;
constexpr u8 kI2cEepromAdapter = 0xA8;
constexpr u8 kI2cEepromAdapter2 = 0xB0;

class BoardBus {
public:
    explicit BoardBus(detail::Model &m) : m_(m) {}

    // A 1,024-byte EEPROM at `base` holding `image` (shorter images read
    // erased past their end); replaces what was there.
    void set_eeprom(u8 base, const std::vector<u8> &image);
    void remove_eeprom(u8 base);
    // Its contents, empty when there is none.
    std::vector<u8> eeprom(u8 base) const;
    bool write_protected() const;

    // Register chips: a register's byte, as the chip holds it.
    void set_chip_reg(u8 addr, u8 reg, u8 value);
    u8 chip_reg(u8 addr, u8 reg) const;

    // The readings a system-monitor processor (kI2cSmpApp, kI2cSmpAdapter)
    // reports, as 5-byte records {id, u32 value little-endian}: register 16
    // holds the temperature records' byte count and a read from register 17
    // gives the records, then erased bytes; registers 18 and 19 the same for
    // the power records. A processor reports nothing until it is given some.
    struct SensorRecord {
        u8 id;
        u32 value;
    };
    void set_sensor_records(u8 addr, bool power, const std::vector<SensorRecord> &records);

    // Faults. A chip that stops answering (it acknowledges nothing); SDA or
    // SCL held low by a broken chip; every chip holding SCL low for `reads`
    // reads of the line register after each release of the clock.
    void set_absent(u8 addr, bool absent);
    void hold_sda_low(bool on);
    void hold_scl_low(bool on);
    void set_clock_stretch(unsigned reads);
    // SDA (or SCL) held low as by hold_sda_low(true), from the moment the
    // bus has carried `bytes` more bytes: a written byte counts when its
    // last bit is clocked in, a read byte when the chip starts sending it.
    // hold_sda_low(false) (hold_scl_low(false)) ends it.
    void hold_low_after(bool sda, unsigned bytes);

    // The four LEDs as the LED driver's selector (register 5) shows them:
    // 0 off, 1 on, 2 blinking at rate 0, 3 at rate 1.
    std::array<u8, 4> led_states() const;

    // The power monitor (a card with power_monitor): the board's draw it
    // measures, one of its 16-bit registers, and the alarm: latched (window
    // 0x73C bit 14) and how often it latched since power-on.
    void set_power_draw(u32 milliwatts);
    u16 power_reg(u8 reg) const;
    bool power_alarm() const;
    u32 power_alarms() const;

    // START conditions seen on the bus (each transaction has one or two).
    u64 starts() const;

    // Everything the bus carried since power-on: START (repeated STARTs
    // included) and STOP conditions, the bytes the controller sent
    // (address bytes included) and the bytes chips sent, each with its
    // acknowledge clock, and the reads of the line register that found the
    // clock still held by a stretching chip.
    struct Traffic {
        u64 starts, stops, bytes_out, bytes_in, held_reads;
    };
    Traffic traffic() const;

private:
    detail::Model &m_;
};

}  // namespace card

#endif
