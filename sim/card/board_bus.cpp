// The board's I2C bus at the bit level, its chips, the byte engine and the
// EEPROM write-protect line (see card/board_bus.h).
//
// Line changes are decoded in the order the wires would see them within
// one register write: a clock that rises does so after the data line
// settled, a clock that falls before the data line changes. A data line
// change while the clock stays high is a START (falling) or a STOP
// (rising). Chips change SDA only while SCL is low.
#include <card/board_image.h>

#include "model.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace card {
namespace detail {

namespace {

// Makes c an EEPROM holding image, the rest of its bytes erased (an image
// longer than the chip is cut at the chip's size).
void fill_eeprom(Model::I2cChip &c, const std::vector<u8> &image)
{
    // Replaces whatever the chip held, so an image of 100 bytes leaves 924 bytes of 0xFF behind
    // it.
    c.eeprom = true;
    c.mem.assign(kBoardImageBytes, 0xFF);
    std::copy_n(image.begin(), std::min<std::size_t>(image.size(), kBoardImageBytes), c.mem.begin());
}

}  // namespace

// Rebuilds the whole bus from the settings: line state, chip list, write protection and power
// alarm. Each chip is pushed first and then adjusted through back(), so nothing may be pushed
// between the two steps.
void Model::board_bus_init()
{
    i2c = I2cState{};
    i2c_chips.clear();
    eeprom_wp = true;
    // Adds a plain register chip with 256 zeroed bytes, so that any 8-bit register number is a
    // valid index.
    auto regs = [&](u8 a) {
        I2cChip c;
        c.addr = a;
        c.mem.assign(256, 0);
        i2c_chips.push_back(c);
    };
    if (s.board_eeproms) {
        I2cChip e;
        e.addr = kI2cEepromController;
        fill_eeprom(e, board_image_v2(controller_records(s)));
        // Runs after the generated image is in place, so a stored file overrides it. The adapter
        // EEPROM has no such file and is generated afresh on each init.
        eeprom_load(e.mem);
        i2c_chips.push_back(e);
        if (s.adapter_eeprom) {
            I2cChip a;
            a.addr = kI2cEepromAdapter;
            fill_eeprom(a, board_image_v2(adapter_records(s)));
            i2c_chips.push_back(a);
        }
    }
    if (s.i2c_selector) {
        regs(kI2cSelector);
        // The selector's state at power-on: 4 connects the adapter's
        // first controller, 8 its second.
        i2c_chips.back().mem[1] = s.selector_port == 1 ? 8 : 4;
    }
    regs(s.smp_boot_mode ? kI2cSmpBoot : kI2cSmpApp);
    // Only a chip marked smp streams sensor records; in boot mode set_sensor_records finds the
    // mark clear and does nothing.
    i2c_chips.back().smp = !s.smp_boot_mode;
    if (s.board_type == 4 || s.board_type == 5) {
        regs(kI2cSmpAdapter);
        i2c_chips.back().smp = true;
    }
    regs(kI2cTempChip);
    i2c_chips.back().mem[0] = static_cast<u8>(s.board_temp_c);
    regs(kI2cLedDriver);
    power_alarm = false;
    power_alarm_count = 0;
    board_power_mw = s.board_power_mw;
    if (s.power_monitor) {
        regs(kI2cPowerMonitor);
        // Must be set before the call below, which returns early for a chip that is not wide.
        i2c_chips.back().wide = true;
        power_monitor_word(0x80);  // power-on state
    }
    regs(kI2cPcieSwitch);
    i2c_chips.back().bridge = true;
}

namespace {

// Bus voltage in millivolts. Milliwatts times 1000 divided by this gives milliamps.
constexpr u32 kBusMv = 12150;

u16 word_at(const std::vector<u8> &m, u8 reg)
{
    // A wide chip keeps register r as two bytes at 2r and 2r + 1, high byte first. The 256-byte
    // memory thus holds registers 0 to 127.
    return static_cast<u16>(m[2u * reg] << 8 | m[2u * reg + 1]);
}

void set_word(std::vector<u8> &m, u8 reg, u32 v)
{
    // Only the low 16 bits of v are kept, so a caller must limit larger values itself.
    m[2u * reg] = static_cast<u8>(v >> 8);
    m[2u * reg + 1] = static_cast<u8>(v);
}

}  // namespace

// Readings follow the draw: the current at the 12.15 V bus, the shunt
// voltage over a 2 milliohm shunt; the peak registers keep their extremes
// (7, 9 and 11 the highest, 8 and 10 the lowest, 0 meaning none yet).
void Model::power_monitor_refresh()
{
    I2cChip *c = i2c_chip(kI2cPowerMonitor);
    if (!c || !c->wide) return;
    std::vector<u8> &m = c->mem;
    // For a draw of 60000 mW this gives 4938 mA, a current word of 4046 (rounded up), a shunt word
    // of 987 (steps of 10 microvolts) and a power word of 2457. The 64-bit products keep large
    // draws from overflowing before the division.
    u32 ma = static_cast<u32>(static_cast<u64>(board_power_mw) * 1000 / kBusMv);
    u32 cur = static_cast<u32>((static_cast<u64>(ma) * 32767 + 39999) / 40000);
    // 40000 mA is full scale; a higher current stays at 0x7FFF, which keeps bit 15 clear.
    if (cur > 0x7FFF) cur = 0x7FFF;
    u32 shunt = ma / 5;
    u32 bus = kBusMv << 1;
    u32 pw = static_cast<u32>(static_cast<u64>(board_power_mw) * 19660 / 480000);
    set_word(m, 3, shunt);
    set_word(m, 4, bus);
    set_word(m, 6, cur);
    auto hi = [&](u8 r, u32 v) { if (word_at(m, r) < v) set_word(m, r, v); };
    // A stored 0 counts as "no reading yet"; without that test a lowest-value register could never
    // leave its reset value.
    auto lo = [&](u8 r, u32 v) { if (word_at(m, r) == 0 || word_at(m, r) > v) set_word(m, r, v); };
    hi(7, shunt);
    lo(8, shunt);
    hi(9, bus);
    lo(10, bus);
    hi(11, pw);
    power_alarm_eval();
}

// A word the controller wrote (reg), or 0x80: the chip's power-on reset.
void Model::power_monitor_word(u8 reg)
{
    I2cChip *c = i2c_chip(kI2cPowerMonitor);
    if (!c || !c->wide) return;
    std::vector<u8> &m = c->mem;
    // Registers on the wire stop at 127, so 0x80 cannot clash with a written one. Bit 15 of
    // register 0 asks for the same reset; the word is already in memory when this looks at it.
    if (reg == 0x80 || (reg == 0 && (word_at(m, 0) & 0x8000))) {
        std::fill(m.begin(), m.end(), 0);
        set_word(m, 0, 0x399F);
        set_word(m, 1, 0x0080);  // conversion ready
    } else if (reg >= 7 && reg <= 11 && word_at(m, reg) == 1) {
        // Writing 1 to a peak register clears it, and the refresh below at once starts it again
        // from the present draw.
        set_word(m, reg, 0);
    }
    // Runs after every word, so a value written over a measured register is replaced by the
    // model's reading, and a new alarm limit is checked against the present draw without waiting
    // for a change.
    power_monitor_refresh();
}

// The alarm latches while it is enabled and the draw exceeds the chip's
// limit, and reports once per latch (unless the interrupt is masked).
void Model::power_alarm_eval()
{
    I2cChip *c = i2c_chip(kI2cPowerMonitor);
    if (!c || !c->wide || power_alarm || !(win[win::kErr0 / 4] & 1)) return;
    // The high byte of register 20 counts steps of 600 mW. With 0x6400 the limit is 100 * 600 =
    // 60000 mW: a draw of 60000 raises nothing, 60001 latches the alarm. A zero high byte means no
    // limit.
    u32 limit = (word_at(c->mem, 20) >> 8) * 600u;
    if (limit == 0 || board_power_mw <= limit) return;
    power_alarm = true;
    ++power_alarm_count;
    // The latch and the count above change even when the interrupt is masked; only the completion
    // entry is held back.
    if (!(intr_mask() & kMaskPowerAlarm)) post(kCplPowerAlarm);
}

u32 Model::bridge_read(u32 reg) const
{
    return reg == 0x63C && s.external_power ? 4u : 0u;
}

int Model::i2c_find(u8 addr) const
{
    // Bit 0 is the read/write flag and takes no part in the match. An EEPROM answers at four even
    // addresses, one for each 256-byte page: with a base of 0xA0 these are 0xA0, 0xA2, 0xA4 and
    // 0xA6. The first match in the list wins.
    addr &= 0xFE;
    for (std::size_t i = 0; i < i2c_chips.size(); ++i) {
        const I2cChip &c = i2c_chips[i];
        if (c.eeprom ? (addr >= c.addr && addr <= c.addr + 6 && ((addr - c.addr) & 1) == 0) : addr == c.addr)
            return static_cast<int>(i);
    }
    return -1;
}

Model::I2cChip *Model::i2c_chip(u8 addr)
{
    // Matches the exact base address, unlike i2c_find, so the upper pages of an EEPROM are not
    // found here. The pointer holds only until the chip list grows or shrinks.
    for (I2cChip &c : i2c_chips)
        if (c.addr == addr) return &c;
    return nullptr;
}

u32 Model::i2c_lines_read()
{
    // A stretched clock is timed by the controller's own polling. With a stretch of 3, three reads
    // only count down and the fourth completes the rise, so the bit is sampled just before that
    // read reports the lines.
    if (i2c.rise_pending) {
        if (i2c.stretch_left == 0) {
            i2c.rise_pending = false;
            i2c_rise();
        } else {
            --i2c.stretch_left;
            ++i2c.held_reads;
        }
    }
    // Bits 0 to 2 echo the last write; bits 3 and 4 are the levels of SCL and SDA on the wires.
    return (i2c.reg & 7) | (i2c_scl() ? 8u : 0) | (i2c_sda() ? 16u : 0);
}

void Model::i2c_lines_write(u32 v)
{
    if (i2c.rise_pending) {  // the controller moves on: the clock rose meanwhile
        i2c.rise_pending = false;
        i2c.stretch_left = 0;
        i2c_rise();
    }
    i2c.reg = v & 7;
    // Bit 0 says that the controller drives the lines; while it is clear both are released,
    // whatever bits 1 (SCL) and 2 (SDA) hold.
    bool own = (v & 1) != 0;
    bool scl = !own || (v & 2);
    bool sda = !own || (v & 4);
    // On a rising clock the data line moves first, while SCL is still low, so it cannot pass for a
    // START or STOP. In the other branch a steady clock gives no edge: going from 3 to 7 raises
    // SDA under a high SCL and is decoded as a STOP, from 7 to 3 as a START.
    if (scl && !i2c.m_scl) {
        i2c_set_sda(sda);
        i2c_set_scl(true);
    } else {
        i2c_set_scl(scl);
        i2c_set_sda(sda);
    }
}

void Model::i2c_set_scl(bool m)
{
    // Edges are taken from the line's level before and after, not from the value written, so a
    // clock that does not really move triggers nothing.
    bool before = i2c_scl();
    bool rising = m && !i2c.m_scl;
    i2c.m_scl = m;
    // Stretching applies only inside a transaction. The rise is parked here, and i2c_rise is run
    // later by a read that finds the count used up or by the next write.
    if (rising && i2c.stretch && i2c.ph != I2cState::Ph::idle && !i2c.hold_scl) {
        i2c.rise_pending = true;
        i2c.stretch_left = i2c.stretch;
        return;
    }
    bool after = i2c_scl();
    if (after && !before) i2c_rise();
    else if (!after && before) i2c_fall();
}

void Model::i2c_set_sda(bool m)
{
    bool before = i2c_sda();
    i2c.m_sda = m;
    bool after = i2c_sda();
    if (before == after || !i2c_scl()) return;
    if (!after) {  // START (or a repeated START)
        ++i2c.starts;
        i2c.ph = I2cState::Ph::addr;
        i2c.bit = 0;
        i2c.shift = 0;
        i2c.ackclk = false;
        // Releases the data line, so a bit a chip was still driving when a repeated START came
        // cannot spoil the new address byte.
        i2c.s_sda = true;
    } else {       // STOP
        ++i2c.stops;
        // Bytes written to the controller EEPROM are gathered in memory and stored once for the
        // transaction, not once per byte.
        if (eeprom_dirty) eeprom_store();
        i2c.ph = I2cState::Ph::idle;
        i2c.s_sda = true;
        i2c.chip = -1;
    }
}

void Model::i2c_rise()
{
    using Ph = I2cState::Ph;
    switch (i2c.ph) {
    case Ph::addr:
    case Ph::write:
        // Bits are sampled on the rising edge, most significant first. The ninth clock carries the
        // acknowledge and is not shifted in.
        if (!i2c.ackclk && i2c.bit < 8) {
            i2c.shift = static_cast<u8>((i2c.shift << 1) | (i2c_sda() ? 1 : 0));
            // The byte is handled on its eighth rise, so that acked is known by the following
            // fall, which puts it on the line.
            if (++i2c.bit == 8) i2c_byte_done();
        }
        break;
    case Ph::read:
        // On the ninth clock of a read the controller pulls SDA low to ask for another byte.
        if (i2c.bit == 8) i2c.master_ack = !i2c_sda();
        break;
    default:
        break;
    }
}

void Model::i2c_fall()
{
    using Ph = I2cState::Ph;
    switch (i2c.ph) {
    case Ph::addr:
    case Ph::write:
        // The fall after the eighth bit starts the acknowledge clock: SDA is pulled low if the
        // byte was accepted. The next fall ends it, releases SDA and picks the next phase. The
        // fall right after a START finds bit at 0 and changes nothing.
        if (i2c.bit == 8 && !i2c.ackclk) {
            i2c.ackclk = true;
            i2c.s_sda = !i2c.acked;
        } else if (i2c.ackclk) {
            i2c.ackclk = false;
            i2c.s_sda = true;
            i2c.bit = 0;
            i2c.shift = 0;
            if (!i2c.acked) {
                // A refused byte ends the chip's part; it stays off the bus until the next START
                // or STOP.
                i2c.ph = Ph::ignore;
            } else if (i2c.ph == Ph::addr && (i2c.addr & 1)) {
                i2c.ph = Ph::read;
                i2c.out = i2c_chip_read();
                // The first data bit must go out on this same fall, because the controller samples
                // it at the very next rise.
                i2c.s_sda = (i2c.out & 0x80) != 0;
            } else {
                i2c.ph = Ph::write;
            }
        }
        break;
    case Ph::read:
        // Bit 7 of the byte is already on the line when bit is 0. For 0xA5 that is a 1, and the
        // first fall here sets bit to 1 and puts out (0xA5 >> 6) & 1 = 0. The eighth fall releases
        // SDA for the controller's acknowledge, and the ninth loads a new byte or ends the read.
        if (i2c.bit < 7) {
            ++i2c.bit;
            i2c.s_sda = ((i2c.out >> (7 - i2c.bit)) & 1) != 0;
        } else if (i2c.bit == 7) {
            i2c.bit = 8;
            i2c.s_sda = true;
        } else if (i2c.master_ack) {
            i2c.out = i2c_chip_read();
            i2c.bit = 0;
            i2c.s_sda = (i2c.out & 0x80) != 0;
        } else {
            i2c.ph = Ph::ignore;
            i2c.s_sda = true;
        }
        break;
    default:
        break;
    }
}

void Model::i2c_counted()
{
    // hold_line is 1 for SDA, 0 for SCL and -1 when nothing is armed. It fires once and disarms
    // itself, while the line stays held until it is released through hold_sda_low or hold_scl_low.
    if (i2c.hold_line < 0 || i2c.bytes_out + i2c.bytes_in < i2c.hold_at) return;
    (i2c.hold_line ? i2c.hold_sda : i2c.hold_scl) = true;
    i2c.hold_line = -1;
}

void Model::i2c_byte_done()
{
    // Address bytes count as bytes out, also for reads and for addresses nobody answers.
    ++i2c.bytes_out;
    i2c_counted();
    if (i2c.ph == I2cState::Ph::addr) {
        i2c.addr = i2c.shift;
        i2c.chip = i2c_find(i2c.addr);
        i2c.acked = i2c.chip >= 0 && !i2c_chips[static_cast<std::size_t>(i2c.chip)].absent;
        // Tells the chip that the next byte opens a transfer: in a write it is the register number
        // rather than data.
        i2c.first = true;
        return;
    }
    i2c.acked = i2c_chip_write(i2c.shift);
}

bool Model::i2c_chip_write(u8 b)
{
    if (i2c.chip < 0) return false;
    I2cChip &c = i2c_chips[static_cast<std::size_t>(i2c.chip)];
    // One pointer is kept per 7-bit address and outlives the transaction, which lets a controller
    // write a register number and then read after a repeated START. Being a byte, it wraps from
    // 255 to 0 and never leaves its page.
    u8 &ptr = i2c.ptr[i2c.addr >> 1];
    if (c.bridge) {  // {0x04, 0x00, 0x3C | reg bits 11-10, reg bits 9-2}
        if (i2c.first) {
            c.pos = 0;
            i2c.first = false;
        }
        // For register 0x63C the controller sends 0x04, 0x00, 0x3D, 0x8F: the third byte gives 1
        // << 10 = 0x400, the fourth 0x8F << 2 = 0x23C. A fifth byte is not acknowledged.
        if (c.pos == 2) c.bridge_reg = (c.bridge_reg & 0x3FC) | ((b & 3u) << 10);
        if (c.pos == 3) c.bridge_reg = (c.bridge_reg & 0xC00) | (static_cast<u32>(b) << 2);
        ++c.pos;
        return c.pos <= 4;
    }
    if (i2c.first) {
        // The pointer counts bytes, so register 20 of a wide chip starts at 40. Numbers from 128
        // up do not fit and are refused.
        ptr = c.wide ? static_cast<u8>(b << 1) : b;
        i2c.first = false;
        return !c.wide || b < 128;
    }
    if (c.wide) {
        c.mem[ptr] = b;
        // A word takes effect only once its low byte, at the odd index, has arrived.
        if (ptr & 1) power_monitor_word(static_cast<u8>(ptr >> 1));
        ++ptr;
        return true;
    }
    if (c.eeprom) {
        // Only data bytes are refused. The register number was accepted above, so random reads
        // still work under write protection.
        if (eeprom_wp) return false;
        // The address picks the page: base + 4 with pointer 0x10 lands at 2 * 256 + 16 = 528.
        c.mem[static_cast<std::size_t>(((i2c.addr & 0xFE) - c.addr) / 2) * 256 + ptr] = b;
        eeprom_dirty |= c.addr == kI2cEepromController;
    } else if (c.addr == kI2cSelector && ptr == 1) {
        // The selector's command: which controller it connects.
        static const u8 kState[16] = {7, 11, 0, 0, 4, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        // Commands 4 and 5 give states 4 and 8, and 0 and 1 give 7 and 11. A command with a zero
        // entry, or one above 15, is acknowledged but leaves the state as it was.
        c.mem[1] = b < 16 && kState[b] ? kState[b] : c.mem[1];
    } else {
        c.mem[ptr] = b;
    }
    ++ptr;
    return true;
}

u8 Model::i2c_chip_read()
{
    ++i2c.bytes_in;
    i2c_counted();
    if (i2c.chip < 0) return 0xFF;
    I2cChip &c = i2c_chips[static_cast<std::size_t>(i2c.chip)];
    u8 &ptr = i2c.ptr[i2c.addr >> 1];
    if (c.bridge) {  // the register, most significant byte first
        if (i2c.first) {
            c.pos = 0;
            i2c.first = false;
        }
        u32 v = bridge_read(c.bridge_reg);
        // Cycles through the four bytes, so register 0x63C with external power reads 0, 0, 0, 4
        // and then repeats.
        unsigned k = c.pos++ & 3;
        return static_cast<u8>(v >> (24 - 8 * k));
    }
    if (c.smp) {  // a read from 17 or 19 gives the records
        if (i2c.first) {
            // Each new read transaction starts the records from the beginning, since the pointer
            // does not move while they stream. Past their end the chip gives 0xFF.
            c.stream = ptr == 17 ? 0 : ptr == 19 ? 1 : -1;
            c.pos = 0;
            i2c.first = false;
        }
        if (c.stream >= 0) {
            const std::vector<u8> &b = c.samples[static_cast<std::size_t>(c.stream)];
            return c.pos < b.size() ? b[c.pos++] : 0xFF;
        }
    }
    u8 v = c.eeprom ? c.mem[static_cast<std::size_t>(((i2c.addr & 0xFE) - c.addr) / 2) * 256 + ptr] : c.mem[ptr];
    ++ptr;
    return v;
}

void Model::i2c_engine_write(u32 v)
{
    // The word holds the read flag in bit 31, the address in bits 23-16, the register in bits 15-8
    // and the data in the low byte. The access goes straight to the chip's memory and leaves the
    // register pointers and line state alone.
    u8 addr = static_cast<u8>(v >> 16), reg = static_cast<u8>(v >> 8);
    int i = i2c_find(addr);
    // Stays 0xFF for an address nobody answers and also after a write; only a read that finds its
    // chip replaces it.
    i2c_engine_status = 0xFF;
    if (i < 0 || i2c_chips[static_cast<std::size_t>(i)].absent) return;
    I2cChip &c = i2c_chips[static_cast<std::size_t>(i)];
    std::size_t at = c.eeprom ? static_cast<std::size_t>(((addr & 0xFE) - c.addr) / 2) * 256 + reg : reg;
    if (v & 0x80000000u) {
        i2c_engine_status = c.mem[at];
    } else if (!c.eeprom || !eeprom_wp) {
        c.mem[at] = static_cast<u8>(v);
        // No STOP follows an engine write, so the image is stored here at once.
        if (c.eeprom && c.addr == kI2cEepromController) eeprom_store();
    }
}

namespace {

std::string eeprom_path(const std::string &dir) { return dir + "/eeprom.img"; }

}  // namespace

// A card directory keeps what was written to the controller EEPROM in
// "eeprom.img" (1,024 bytes). Only a regular file of exactly that size,
// opened without following links, is taken; anything else leaves the
// generated image in place with a log line.
void Model::eeprom_load(std::vector<u8> &mem)
{
    if (dir.empty()) return;
    int fd = ::open(eeprom_path(dir).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // A missing file is the ordinary case of a card whose EEPROM was never stored, so it is
        // not logged.
        if (errno != ENOENT) log("eeprom.img not read (%s): the generated image stands", std::strerror(errno));
        return;
    }
    struct stat st;
    // Read into a separate buffer, so that mem keeps the generated image unless every check
    // passes.
    std::vector<u8> buf(kBoardImageBytes);
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == static_cast<off_t>(kBoardImageBytes) &&
              ::read(fd, buf.data(), buf.size()) == static_cast<ssize_t>(buf.size());
    ::close(fd);
    if (!ok) {
        log("eeprom.img is not a %u-byte file: the generated image stands", static_cast<unsigned>(kBoardImageBytes));
        return;
    }
    mem = buf;
}

// Written whole to a new file that then replaces the old one, so a host
// that dies while storing leaves either image, never half of each.
void Model::eeprom_store()
{
    // Cleared before the attempt: a failed store is logged and not repeated at each following
    // STOP.
    eeprom_dirty = false;
    if (dir.empty()) return;
    I2cChip *c = i2c_chip(kI2cEepromController);
    if (!c || !c->eeprom) return;
    const std::string path = eeprom_path(dir), tmp = path + ".new";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    bool ok = fd >= 0 && ::write(fd, c->mem.data(), c->mem.size()) == static_cast<ssize_t>(c->mem.size());
    // A write error may show up only at close, so its result counts too. Close comes first in the
    // expression so that it runs even when the write failed.
    if (fd >= 0) ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
        log("eeprom.img not stored (%s)", std::strerror(errno));
        (void)::unlink(tmp.c_str());
    }
}

}  // namespace detail

void BoardBus::set_eeprom(u8 base, const std::vector<u8> &image)
{
    std::lock_guard<std::mutex> g(m_.mu);
    detail::Model::I2cChip *c = m_.i2c_chip(base);
    if (!c) {
        // Growing the list may move the chips in memory; a transaction under way survives this
        // because i2c.chip is an index, not a pointer.
        c = &m_.i2c_chips.emplace_back();
        c->addr = base;
    }
    detail::fill_eeprom(*c, image);
    if (base == kI2cEepromController) m_.eeprom_store();
}

void BoardBus::remove_eeprom(u8 base)
{
    std::lock_guard<std::mutex> g(m_.mu);
    for (auto it = m_.i2c_chips.begin(); it != m_.i2c_chips.end(); ++it)
        if (it->addr == base && it->eeprom) {
            m_.i2c_chips.erase(it);
            // Erasing shifts the later chips, so an index kept from a running transaction could
            // name the wrong one. With -1 further writes are not acknowledged and reads give 0xFF.
            m_.i2c.chip = -1;
            return;
        }
}

void BoardBus::set_sensor_records(u8 addr, bool power, const std::vector<SensorRecord> &records)
{
    std::lock_guard<std::mutex> g(m_.mu);
    detail::Model::I2cChip *c = m_.i2c_chip(addr);
    if (!c || !c->smp) return;
    std::vector<u8> &b = c->samples[power ? 1 : 0];
    b.clear();
    for (const SensorRecord &r : records) {
        // A record takes 5 bytes, so 51 of them (255 bytes) fit and the rest are dropped.
        if (b.size() + 5 > 255) break;  // the count register holds a byte
        b.push_back(r.id);
        // The value goes low byte first: id 2 with value 0x1234 becomes 02 34 12 00 00.
        for (unsigned i = 0; i < 4; ++i) b.push_back(static_cast<u8>(r.value >> (8 * i)));
    }
    // The count is in bytes, not records, and sits one register before the one that streams them
    // (17 or 19).
    c->mem[power ? 18 : 16] = static_cast<u8>(b.size());
}

std::vector<u8> BoardBus::eeprom(u8 base) const
{
    std::lock_guard<std::mutex> g(m_.mu);
    for (const auto &c : m_.i2c_chips)
        if (c.addr == base && c.eeprom) return c.mem;
    return {};
}

bool BoardBus::write_protected() const
{
    std::lock_guard<std::mutex> g(m_.mu);
    return m_.eeprom_wp;
}

void BoardBus::set_chip_reg(u8 addr, u8 reg, u8 value)
{
    std::lock_guard<std::mutex> g(m_.mu);
    // Sets the byte directly, with none of the effects a bus write has. For a wide chip reg is a
    // byte index, not a register number.
    if (detail::Model::I2cChip *c = m_.i2c_chip(addr); c && !c->eeprom) c->mem[reg] = value;
}

u8 BoardBus::chip_reg(u8 addr, u8 reg) const
{
    std::lock_guard<std::mutex> g(m_.mu);
    for (const auto &c : m_.i2c_chips)
        if (c.addr == addr && !c.eeprom) return c.mem[reg];
    return 0;
}

void BoardBus::set_absent(u8 addr, bool absent)
{
    std::lock_guard<std::mutex> g(m_.mu);
    // The chip keeps its contents. The flag is looked at when an address byte arrives, so a
    // transaction already under way goes on.
    for (auto &c : m_.i2c_chips)
        if (c.addr == addr) c.absent = absent;
}

void BoardBus::hold_sda_low(bool on)
{
    std::lock_guard<std::mutex> g(m_.mu);
    m_.i2c.hold_sda = on;
}

void BoardBus::hold_scl_low(bool on)
{
    std::lock_guard<std::mutex> g(m_.mu);
    m_.i2c.hold_scl = on;
}

void BoardBus::hold_low_after(bool sda, unsigned bytes)
{
    std::lock_guard<std::mutex> g(m_.mu);
    m_.i2c.hold_line = sda ? 1 : 0;
    // The target is counted from the traffic so far: with 10 bytes passed and bytes = 2 the line
    // is held at the 12th. Since the check runs only after a byte is counted, 0 and 1 both act on
    // the next one.
    m_.i2c.hold_at = m_.i2c.bytes_out + m_.i2c.bytes_in + bytes;
}

void BoardBus::set_clock_stretch(unsigned reads)
{
    std::lock_guard<std::mutex> g(m_.mu);
    // Takes effect at the next rise of the clock; one already being stretched keeps its count.
    m_.i2c.stretch = reads;
}

std::array<u8, 4> BoardBus::led_states() const
{
    std::lock_guard<std::mutex> g(m_.mu);
    u8 sel = 0;
    for (const auto &c : m_.i2c_chips)
        if (c.addr == kI2cLedDriver && !c.eeprom) sel = c.mem[5];
    // Register 5 has two bits per LED, lowest first, and for LED 0 the codes 0 and 1 are swapped.
    // A value of 0x24 gives {1, 1, 2, 0}.
    static const u8 kLed0[4] = {1, 0, 2, 3};
    return {kLed0[sel & 3], static_cast<u8>((sel >> 2) & 3), static_cast<u8>((sel >> 4) & 3),
            static_cast<u8>((sel >> 6) & 3)};
}

void BoardBus::set_power_draw(u32 milliwatts)
{
    std::unique_lock<std::mutex> g(m_.mu);
    m_.board_power_mw = milliwatts;
    m_.power_monitor_refresh();
    m_.kick();  // an alarm it raised reaches the completion ring
    // Waking the worker and delivering the interrupt are done without the model's lock held; the
    // changes above need it.
    g.unlock();
    m_.wake_worker();
    m_.deliver_irq();
}

u16 BoardBus::power_reg(u8 reg) const
{
    std::lock_guard<std::mutex> g(m_.mu);
    // Returns 0 for a register above 127 or a board without a monitor, which looks the same as a
    // register that holds 0.
    for (const auto &c : m_.i2c_chips)
        if (c.wide && reg < 128) return static_cast<u16>(c.mem[2u * reg] << 8 | c.mem[2u * reg + 1]);
    return 0;
}

bool BoardBus::power_alarm() const
{
    std::lock_guard<std::mutex> g(m_.mu);
    return m_.power_alarm;
}

u32 BoardBus::power_alarms() const
{
    std::lock_guard<std::mutex> g(m_.mu);
    return m_.power_alarm_count;
}

u64 BoardBus::starts() const
{
    std::lock_guard<std::mutex> g(m_.mu);
    return m_.i2c.starts;
}

BoardBus::Traffic BoardBus::traffic() const
{
    std::lock_guard<std::mutex> g(m_.mu);
    return {m_.i2c.starts, m_.i2c.stops, m_.i2c.bytes_out, m_.i2c.bytes_in, m_.i2c.held_reads};
}

}  // namespace card
