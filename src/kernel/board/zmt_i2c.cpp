// The board I2C bus (see the header). Line timing is busy waiting; a
// transaction costs some hundreds of microseconds, so the bus serves slow
// board housekeeping only, never the I/O path.
#include "board/zmt_i2c.h"

#include <errno.h>

#include "board/zmt_nand_device.h"
#include "kzmt_log.h"
#include "kzmt_mem.h"
#include "kzmt_pci.h"
#include "kzmt_time.h"

// Drives the board's I2C bus by switching its clock and data lines in a register, and keeps the
// registry of adapters shared between controllers. The calls build on each other: line primitives
// make bytes, frame_open and frame_close wrap them in lock, selector and bus ownership, and the
// block calls run inside such a frame. The brevon_i2c_reg_ and EEPROM calls take no lock
// themselves. One mutex serves all channels, so transactions of different cards also wait for each
// other. The mutex and the registry must be initialised before use.
zamtrel_mutex zmt_i2s_adapter;
struct zmt_adapter_registry zmt_adapters;

namespace {

struct zamtrel_nand_device *dev_of(struct zamtrel_channel *ch) { return (struct zamtrel_nand_device *)ch->device; }

volatile u8 *lines(struct zamtrel_channel *ch) { return ch->win.regs + BREVON_I2C_LINES; }

u32 line_read(struct zamtrel_channel *ch) { return kzmt_csr_read_direct(lines(ch)); }

// A read-modify-write of the line register touching one bit (the sensed
// bits are not written back).
void line_set(struct zamtrel_channel *ch, u32 bit, bool on)
{
    u32 v = line_read(ch) & (BREVON_I2C_OWN | BREVON_I2C_SCL_OUT | BREVON_I2C_SDA_OUT);
    v = on ? (v | bit) : (v & ~bit);
    kzmt_csr_write(v, lines(ch));
}

void scl(struct zamtrel_channel *ch, bool high) { line_set(ch, BREVON_I2C_SCL_OUT, high); }
void sda(struct zamtrel_channel *ch, bool high) { line_set(ch, BREVON_I2C_SDA_OUT, high); }

// Waits (bounded) for a stretched clock to rise: false when it never did.
bool stretch_wait(struct zamtrel_channel *ch)
{
    // A clock that is already high returns at once; otherwise 100 polls 2 us apart bound the wait
    // to roughly 200 us.
    for (int i = 0; i < 100; i++) {
        if (line_read(ch) & BREVON_I2C_SCL_IN)
            return true;
        kzmt_udelay(2);
    }
    return false;
}

}  // namespace

// ---- line primitives ----------------------------------------------------------------------

void brevon_i2c_bb_begin(struct zamtrel_channel *ch)
{
    zamtrel_might_sleep();
    line_set(ch, BREVON_I2C_OWN, true);
    // Ownership is taken first and the lines are released high after it, which is the idle level
    // of the bus.
    u32 v = line_read(ch) & (BREVON_I2C_OWN | BREVON_I2C_SCL_OUT | BREVON_I2C_SDA_OUT);
    kzmt_csr_write(v | BREVON_I2C_SCL_OUT | BREVON_I2C_SDA_OUT, lines(ch));
}

void brevon_i2c_bb_end(struct zamtrel_channel *ch)
{
    zamtrel_might_sleep();
    line_set(ch, BREVON_I2C_OWN, false);
}

int brevon_i2c_bb_start(struct zamtrel_channel *ch)
{
    // Releasing both lines first lets this serve as a repeated start as well, as in
    // brevon_i2c_read_block, where no stop precedes it.
    u32 v = line_read(ch) & (BREVON_I2C_OWN | BREVON_I2C_SCL_OUT | BREVON_I2C_SDA_OUT);
    kzmt_csr_write(v | BREVON_I2C_SCL_OUT | BREVON_I2C_SDA_OUT, lines(ch));
    kzmt_udelay(7);
    (void)stretch_wait(ch);
    // A chip left sending (a read ended early) holds SDA low: clock it out,
    // at most nine pulses, until it lets go.
    for (int i = 0; i < 9 && (line_read(ch) & BREVON_I2C_SCL_IN) && !(line_read(ch) & BREVON_I2C_SDA_IN); i++) {
        scl(ch, false);
        kzmt_udelay(5);
        scl(ch, true);
        kzmt_udelay(5);
        (void)stretch_wait(ch);
    }
    // Lines that still do not read high are held by a broken chip: nothing
    // sent now would be seen.
    if ((line_read(ch) & (BREVON_I2C_SCL_IN | BREVON_I2C_SDA_IN)) != (BREVON_I2C_SCL_IN | BREVON_I2C_SDA_IN))
        return -1;
    // Data falling while the clock is high is the start condition, so this order is fixed. The
    // clock is then left low, ready for the first bit.
    sda(ch, false);
    kzmt_udelay(10);
    scl(ch, false);
    kzmt_udelay(10);
    return 0;
}

int brevon_i2c_bb_stop(struct zamtrel_channel *ch)
{
    kzmt_udelay(10);
    // Data must be low before the clock rises, because the stop condition is data rising while the
    // clock is high.
    sda(ch, false);
    kzmt_udelay(7);
    scl(ch, true);
    kzmt_udelay(7);
    sda(ch, true);
    kzmt_udelay(10);
    return 0;
}

int brevon_i2c_bb_write_byte(struct zamtrel_channel *ch, u8 byte)
{
    // Sends the highest bit first and changes data only while the clock is low; a change during
    // the high phase would read as a start or stop. The result is 1 for an acknowledged byte and 0
    // otherwise, the opposite sense of brevon_i2c_bb_start, where 0 is success.
    for (int b = 7; b >= 0; b--) {
        const bool one = (byte >> b) & 1;
        sda(ch, one);
        kzmt_udelay(3);
        scl(ch, true);
        kzmt_udelay(7);
        // A clock that never rose, or a released bit that reads low (a chip
        // holds the data line): the byte did not go out.
        const bool sent = stretch_wait(ch) && (!one || (line_read(ch) & BREVON_I2C_SDA_IN));
        scl(ch, false);
        kzmt_udelay(3);
        if (!sent) {
            // Leaves with data released and the clock low, so the stop the caller still sends is
            // well formed.
            sda(ch, true);
            return 0;
        }
    }
    // Lets go of the data line for the ninth clock, in which the receiver pulls it low to
    // acknowledge.
    sda(ch, true);
    kzmt_udelay(3);
    scl(ch, true);
    kzmt_udelay(3);
    const bool rose = stretch_wait(ch);
    u32 sample = line_read(ch);
    kzmt_udelay(3);
    scl(ch, false);
    kzmt_udelay(3);
    return rose && !(sample & BREVON_I2C_SDA_IN) ? 1 : 0;
}

int brevon_i2c_bb_read_byte(struct zamtrel_channel *ch, u8 *out, bool last)
{
    if (!out)
        return -1;
    // Collected in a local and stored on success alone, so a failed read leaves the caller's byte
    // as it was.
    u8 v = 0;
    sda(ch, true);
    for (int b = 7; b >= 0; b--) {
        sda(ch, true);
        kzmt_udelay(3);
        scl(ch, true);
        kzmt_udelay(3);
        const bool rose = stretch_wait(ch);
        u32 sample = line_read(ch);
        kzmt_udelay(3);
        scl(ch, false);
        kzmt_udelay(3);
        if (!rose)
            return -1;  // a bit sampled without its clock is no bit
        v = (u8)((v << 1) | ((sample & BREVON_I2C_SDA_IN) ? 1 : 0));
    }
    // Low acknowledges and asks for another byte; high after the last byte tells the chip to stop
    // sending and free the data line for the stop.
    sda(ch, last);
    kzmt_udelay(3);
    scl(ch, true);
    kzmt_udelay(7);
    // The last byte's released acknowledge reads low when a chip holds the
    // data line: then the byte was read from a held line.
    const bool ok = stretch_wait(ch) && (!last || (line_read(ch) & BREVON_I2C_SDA_IN));
    scl(ch, false);
    kzmt_udelay(3);
    if (!ok)
        return -1;
    *out = v;
    return 0;
}

void brevon_i2c_print_lines(struct zamtrel_channel *ch)
{
    u32 v = line_read(ch);
    kzmt_print(KZMT_INFO "I2S_SW: SDA=%d  SCL=%d\n", (v & BREVON_I2C_SDA_IN) ? 1 : 0,
               (v & BREVON_I2C_SCL_IN) ? 1 : 0);
}

// ---- unlocked register transactions ------------------------------------------------------

int brevon_i2c_reg_read(struct zamtrel_channel *ch, u8 addr, u8 reg, u8 *out)
{
    int rc = -1;
    u8 v = 0;
    // Takes neither the lock nor the selector: brevon_i2c_switch_select calls this while
    // frame_open already holds the mutex, and locking here would deadlock. Other callers have to
    // hold the lock themselves.
    brevon_i2c_bb_begin(ch);
    if (brevon_i2c_bb_start(ch) == 0 && brevon_i2c_bb_write_byte(ch, addr) && brevon_i2c_bb_write_byte(ch, reg)) {
        brevon_i2c_bb_stop(ch);
        if (brevon_i2c_bb_start(ch) == 0 && brevon_i2c_bb_write_byte(ch, (u8)(addr | 1)))
            rc = brevon_i2c_bb_read_byte(ch, &v, true);
    }
    // Sent on failure too, so that the bus goes back to idle and ownership is given up on every
    // path.
    brevon_i2c_bb_stop(ch);
    brevon_i2c_bb_end(ch);
    if (rc == 0 && out)
        *out = v;
    return rc;
}

int brevon_i2c_reg_write(struct zamtrel_channel *ch, u8 addr, u8 reg, u8 value)
{
    int rc = -1;
    brevon_i2c_bb_begin(ch);
    if (brevon_i2c_bb_start(ch) == 0 && brevon_i2c_bb_write_byte(ch, addr) && brevon_i2c_bb_write_byte(ch, reg) &&
        brevon_i2c_bb_write_byte(ch, value))
        rc = 0;
    brevon_i2c_bb_stop(ch);
    brevon_i2c_bb_end(ch);
    return rc;
}

// ---- bus selector ------------------------------------------------------------------------

namespace {

// The command that connects this side, by selector state (0xFF: none).
const u8 k_switch_cmd[16] = {0x04, 0x04, 0x05, 0x05, 0xFF, 0x04, 0x05, 0xFF,
                             0xFF, 0x00, 0x01, 0xFF, 0x00, 0x00, 0x01, 0x01};

}  // namespace

// Connects this side of a board whose bus is shared through a selector chip. Callers hold the bus
// lock, which also covers the shared owner word. The result is 0 in every case, so a board without
// a selector carries on as if selected.
int brevon_i2c_switch_select(struct zamtrel_channel *ch)
{
    struct zamtrel_nand_device *d = dev_of(ch);
    if (d && d->switch_owner) {
        // The owner word remembers which side was connected last; when it is already this one, the
        // selector is not touched.
        if (*d->switch_owner == (s32)d->board_master)
            return 0;
        *d->switch_owner = (s32)d->board_master;
    }
    u8 v = 0;
    if (brevon_i2c_reg_read(ch, BREVON_I2C_SELECTOR, 1, &v) != 0)
        return 0;  // no selector on this board
    // The low four bits of the selector state index the table: state 2 gives command 5, and state
    // 4 gives 0xFF, for which nothing is written.
    u8 cmd = k_switch_cmd[v & 0x0F];
    if (cmd == 0xFF)
        return 0;
    (void)brevon_i2c_reg_write(ch, BREVON_I2C_SELECTOR, 1, cmd);
    (void)brevon_i2c_reg_read(ch, BREVON_I2C_SELECTOR, 1, &v);
    return 0;
}

int brevon_i2c_switch_port(struct zamtrel_channel *ch)
{
    u8 v = 0;
    if (brevon_i2c_reg_read(ch, BREVON_I2C_SELECTOR, 1, &v) != 0)
        return -1;
    switch (v & 0x0F) {
    case 4: case 7: case 9: case 10: return 0;
    case 5: case 6: case 8: case 11: return 1;
    default: return -1;
    }
}

// ---- bus mutex --------------------------------------------------------------------------

void brevon_i2c_lock(struct zamtrel_channel *) { zamtrel_mutex_lock(&zmt_i2s_adapter); }
void brevon_i2c_unlock(struct zamtrel_channel *) { zamtrel_mutex_unlock(&zmt_i2s_adapter); }
int brevon_i2c_trylock(struct zamtrel_channel *) { return zamtrel_mutex_trylock(&zmt_i2s_adapter); }

// ---- locked transactions -------------------------------------------------------------------

namespace {

// Opens the frame: lock, select, begin, start, the address byte. True when
// the address was acknowledged (the frame stays open either way).
bool frame_open(struct zamtrel_channel *ch, u8 addr)
{
    // Taken even if the address then fails, so each call must be paired with frame_close, on
    // success and on failure.
    brevon_i2c_lock(ch);
    brevon_i2c_switch_select(ch);
    brevon_i2c_bb_begin(ch);
    return brevon_i2c_bb_start(ch) == 0 && brevon_i2c_bb_write_byte(ch, addr);
}

// Hands rc through, so a caller can release the bus and return in one statement from any point.
int frame_close(struct zamtrel_channel *ch, int rc)
{
    brevon_i2c_bb_stop(ch);
    brevon_i2c_bb_end(ch);
    brevon_i2c_unlock(ch);
    return rc;
}

}  // namespace

int brevon_i2c_probe(struct zamtrel_channel *ch, u8 addr)
{
    bool ack = frame_open(ch, addr);
    return frame_close(ch, ack ? 1 : 0);
}

int brevon_i2c_write(struct zamtrel_channel *ch, u8 addr, u8 reg, u8 value)
{
    return brevon_i2c_write_block(ch, addr, reg, 1, &value);
}

int brevon_i2c_write_block(struct zamtrel_channel *ch, u8 addr, u8 reg, u32 count, const u8 *data)
{
    // The register byte goes out before the data; with a count of 0 it is all that is sent after
    // the address. On failure, bytes already acknowledged stay written.
    if (!frame_open(ch, addr) || !brevon_i2c_bb_write_byte(ch, reg))
        return frame_close(ch, -1);
    for (u32 i = 0; i < count; i++)
        if (!brevon_i2c_bb_write_byte(ch, data[i]))
            return frame_close(ch, -1);
    return frame_close(ch, 0);
}

int brevon_i2c_read(struct zamtrel_channel *ch, u8 addr, u8 reg, u8 *out)
{
    return brevon_i2c_read_block(ch, addr, reg, 1, out);
}

int brevon_i2c_read_block(struct zamtrel_channel *ch, u8 addr, u8 reg, u32 count, u8 *out)
{
    if (count && !out)
        return -1;
    if (!frame_open(ch, addr) || !brevon_i2c_bb_write_byte(ch, reg))
        return frame_close(ch, -1);
    // Bit 0 of the address byte is the direction, so 0xA0 becomes 0xA1 for reading. A repeated
    // start instead of a stop keeps the frame open between choosing the register and reading it.
    if (brevon_i2c_bb_start(ch) != 0 || !brevon_i2c_bb_write_byte(ch, (u8)(addr | 1)))
        return frame_close(ch, -1);
    int rc = 0;
    for (u32 i = 0; i < count && rc == 0; i++)
        rc = brevon_i2c_bb_read_byte(ch, &out[i], i + 1 == count);
    return frame_close(ch, rc);
}

// Repeats the whole transaction up to five times, releasing the lock in between, and reports
// -ENODEV rather than the -1 of a single read.
int brevon_i2c_read_block_retry(struct zamtrel_channel *ch, u8 addr, u8 reg, u32 count, u8 *out)
{
    for (int i = 0; i < 5; i++)
        if (brevon_i2c_read_block(ch, addr, reg, count, out) == 0)
            return 0;
    return -ENODEV;
}

// Returns 0 after five failures, which a caller cannot tell from a stored 0. The failing case
// busy-waits 50 ms per attempt, 250 ms in all.
u8 brevon_i2c_read_byte_retry(struct zamtrel_channel *ch, u8 addr, u8 reg)
{
    for (int i = 0; i < 5; i++) {
        u8 v = 0;
        if (brevon_i2c_read_block(ch, addr, reg, 1, &v) == 0)
            return v;
        kzmt_udelay(50000);
    }
    return 0;
}

// ---- hardware byte engine -------------------------------------------------------------------

int brevon_i2c_hw_wait(struct zamtrel_channel *ch)
{
    // The top status bit means busy. Eleven polls with 50 us after each give up after about 550
    // us.
    for (int i = 0; i < 11; i++) {
        if (!(kzmt_csr_read_direct(ch->win.regs + BREVON_I2C_HW_STATUS) & 0x80000000u))
            return 0;
        kzmt_udelay(50);
    }
    return -1;
}

int brevon_i2c_hw_read(struct zamtrel_channel *ch, u8 addr, u8 reg, u8 *out)
{
    if (out)
        *out = 0;
    if (brevon_i2c_hw_wait(ch) != 0)
        return -1;
    // Bit 31 marks a read, and the address appears twice: address 0xA0 with register 0x10 gives
    // 0x80A010A0.
    kzmt_csr_write(0x80000000u | (u32)addr << 16 | (u32)reg << 8 | addr, ch->win.regs + BREVON_I2C_HW_CMD);
    if (brevon_i2c_hw_wait(ch) != 0)
        return -1;
    if (out)
        *out = (u8)kzmt_csr_read_direct(ch->win.regs + BREVON_I2C_HW_STATUS);
    return 0;
}

// Returns once the command is handed over, so 0 does not mean that the chip took the byte. The
// wait at the start of the next engine call covers the time this one needs.
int brevon_i2c_hw_write(struct zamtrel_channel *ch, u8 addr, u8 reg, u8 value)
{
    if (brevon_i2c_hw_wait(ch) != 0)
        return -1;
    kzmt_csr_write((u32)addr << 16 | (u32)reg << 8 | value, ch->win.regs + BREVON_I2C_HW_CMD);
    return 0;
}

// ---- board EEPROM ----------------------------------------------------------------------------

namespace {

// Each 256-byte page answers at its own bus address, 2 apart because bit 0 is the direction:
// offset 0x123 on base 0xA0 goes to address 0xA2, register 0x23.
u8 eeprom_addr(u8 base, u32 at) { return (u8)((base + 2 * (at / 256)) & 0xFF); }

}  // namespace

// Reads each byte in its own unlocked transaction, so the caller holds the bus lock over the whole
// range. A count of 0 or less reads nothing and returns 0.
int brevon_eeprom_read(struct zamtrel_channel *ch, u8 base, u32 offset, u8 *buf, s32 count)
{
    if (offset > BREVON_EEPROM_BYTES)
        return -1;
    for (s32 i = 0; i < count; i++) {
        u32 at = offset + (u32)i;
        int rc = brevon_i2c_reg_read(ch, eeprom_addr(base, at), (u8)(at & 0xFF), &buf[i]);
        if (rc < 0)
            return rc;
    }
    return 0;
}

// Stops at the first byte that fails, with the earlier ones already stored. Unlike the read, it
// refuses a count of 0.
int brevon_eeprom_write(struct zamtrel_channel *ch, u8 base, u32 offset, const u8 *buf, s32 count)
{
    if (offset > BREVON_EEPROM_BYTES || count == 0)
        return -1;
    for (s32 i = 0; i < count; i++) {
        u32 at = offset + (u32)i;
        int rc = brevon_i2c_reg_write(ch, eeprom_addr(base, at), (u8)(at & 0xFF), buf[i]);
        if (rc != 0)
            return rc;
        // An EEPROM does not answer while it programs a byte, so the next one has to wait. 256
        // bytes take at least 1.28 s.
        kzmt_udelay(5000);
    }
    return 0;
}

void brevon_eeprom_set_write_protect(struct zamtrel_channel *ch, bool protect)
{
    kzmt_csr_write(protect ? 1u : 0u, ch->win.regs + BREVON_EEPROM_WP);
}

int brevon_eeprom_write_protected(struct zamtrel_channel *ch)
{
    // The state is read from bit 31, not from bit 0, which the setter writes.
    u32 v = kzmt_csr_read_reg(ch->win.regs, BREVON_EEPROM_WP, ch->win.paged);
    return (v & 0x80000000u) ? 1 : 0;
}

// ---- system-monitor boot mode -----------------------------------------------------------------

bool brevon_smp_in_boot_mode(struct zamtrel_channel *ch)
{
    // Only the master's channel looks for the processor; for the other channels the answer is
    // false.
    if (ch->master && ch->master != ch)
        return false;
    // A processor that answers at its normal address is running. Boot mode takes silence there, an
    // answer at the boot address and a readable four-byte block.
    if (brevon_i2c_probe(ch, BREVON_I2C_SMP))
        return false;
    if (!brevon_i2c_probe(ch, BREVON_I2C_SMP_BOOT))
        return false;
    u8 buf[4];
    return brevon_i2c_read_block(ch, BREVON_I2C_SMP_BOOT, 16, 4, buf) == 0;
}

// ---- adapter registry ---------------------------------------------------------------------------

int zmt_adapter_registry_init(struct zmt_adapter_registry *r)
{
    zamtrel_mutex_init(&r->lock, "zmt_throttle");
    r->head = nullptr;
    r->ready = 1;
    return 0;
}

// Frees the entries, so pointers handed out by the word functions below are invalid afterwards.
// Clearing ready makes a second call return before it touches the destroyed mutex.
void zmt_adapter_registry_destroy(struct zmt_adapter_registry *r)
{
    if (!r->ready)
        return;
    zamtrel_mutex_lock(&r->lock);
    while (r->head) {
        struct zmt_adapter_entry *e = r->head;
        r->head = e->next;
        kzmt_free(e, sizeof *e);
    }
    zamtrel_mutex_unlock(&r->lock);
    zamtrel_mutex_destroy(&r->lock);
    r->ready = 0;
}

// Returns 0 for a new entry, 1 for a key already present and -1 without memory. Search and append
// happen under one lock, so two controllers of one adapter cannot both add it.
int zmt_adapter_register(struct zmt_adapter_registry *r, u64 key)
{
    zamtrel_mutex_lock(&r->lock);
    struct zmt_adapter_entry **tail = &r->head;
    for (; *tail; tail = &(*tail)->next)
        if ((*tail)->key == key) {
            zamtrel_mutex_unlock(&r->lock);
            return 1;
        }
    struct zmt_adapter_entry *e = (struct zmt_adapter_entry *)kzmt_malloc(sizeof *e);
    if (!e) {
        zamtrel_mutex_unlock(&r->lock);
        return -1;
    }
    kzmt_memset(e, 0, sizeof *e);
    e->key = key;
    // Matches neither value of board_master (0 or 1), so the first brevon_i2c_switch_select on
    // this adapter goes to the selector.
    e->switch_owner = -1;
    *tail = e;
    zamtrel_mutex_unlock(&r->lock);
    return 0;
}

// Takes no lock. An entry keeps its address until the registry is destroyed, so the result can be
// held until then.
struct zmt_adapter_entry *zmt_adapter_registry_find(struct zmt_adapter_registry *r, u64 key)
{
    for (struct zmt_adapter_entry *e = r->head; e; e = e->next)
        if (e->key == key)
            return e;
    return nullptr;
}

// Points into the shared entry, so a change made by one controller is seen by the others on the
// adapter. Null for a key that was not registered.
u32 *zmt_adapter_led_mode_word(struct zmt_adapter_registry *r, u64 key)
{
    struct zmt_adapter_entry *e = zmt_adapter_registry_find(r, key);
    return e ? &e->brevon_adapter_led_mode : nullptr;
}

s32 *zmt_adapter_switch_owner_word(struct zmt_adapter_registry *r, u64 key)
{
    struct zmt_adapter_entry *e = zmt_adapter_registry_find(r, key);
    return e ? &e->switch_owner : nullptr;
}

// An unknown key returns -1 and leaves out unchanged.
int zmt_adapter_power_get(struct zmt_adapter_registry *r, u64 key, u32 *out)
{
    struct zmt_adapter_entry *e = zmt_adapter_registry_find(r, key);
    if (!e)
        return -1;
    *out = e->power_throttle;
    return 0;
}

int zmt_adapter_power_set(struct zmt_adapter_registry *r, u64 key, u32 value)
{
    struct zmt_adapter_entry *e = zmt_adapter_registry_find(r, key);
    if (!e)
        return -1;
    e->power_throttle = value;
    return 0;
}
