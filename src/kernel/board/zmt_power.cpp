// The PCIe power monitor, the power throttle, the lock-mode hooks and the
// PCIe switch read (see the header).
#include "board/zmt_power.h"

#include "board/zmt_i2c.h"
#include "board/zmt_mid.h"
#include "board/zmt_nand_device.h"
#include "board/zmt_pmp.h"
#include "board/zmt_sysmon.h"
#include "channel/zmt_chan_csr.h"
#include "channel/zmt_completion.h"
#include "kzmt_log.h"
#include "kzmt_time.h"

namespace {

// Bus addresses carry the direction in bit 0: clear here for writing, set by the code when it
// turns to reading, so the switch at 0xDE is read at 0xDF.
constexpr u8 k_chip = BREVON_I2C_POWER_MONITOR;
constexpr u8 k_switch = 0xDE;
// The throttle filter takes a new sample only when more than this has passed since the last one.
constexpr u32 k_sample_us = 100000;
// Throttle values are base * level / 8, so at this ceiling they reach 32 times their base.
constexpr u32 k_level_max = 256;

// A channel without a master is its own master. All bus traffic goes through this result, so the
// channels of one board meet at the same bus lock.
struct zamtrel_channel *mch(struct zamtrel_channel *ch) { return ch->master ? ch->master : ch; }
struct zamtrel_nand_device *dev_of(struct zamtrel_channel *ch) { return (struct zamtrel_nand_device *)ch->device; }
// Resolves in two hops: the master channel's device, then that device's own master. Null when the
// master channel has no device; the throttle and alert functions need one and do not test for it.
struct zamtrel_nand_device *mdev(struct zamtrel_channel *ch)
{
    struct zamtrel_nand_device *d = dev_of(mch(ch));
    return d && d->master ? d->master : d;
}

// The monitor's locator: a management-link address record (u8 path length,
// hops) and, at byte 12, a non-zero word when the monitor sits behind the link.
const u8 *locator(struct zamtrel_channel *ch)
{
    struct zamtrel_nand_device *d = mdev(ch);
    return d ? (const u8 *)&d->mid.loc[ZMT_MID_LOC_POWER] : nullptr;
}

// The word at byte 12 is tested byte by byte, so neither alignment nor byte order matters. A
// channel without a device counts as not behind the link.
bool over_link(struct zamtrel_channel *ch)
{
    const u8 *l = locator(ch);
    return l && (l[12] | l[13] | l[14] | l[15]) != 0;
}

// The caller must end the claim with brevon_i2c_unlock. The switch is selected after the lock is
// taken, so the selection belongs to the holder for the whole transfer.
void claim(struct zamtrel_channel *m)
{
    brevon_i2c_lock(m);
    brevon_i2c_switch_select(m);
}

// Runs under the caller's claim: sends the chip address and register number, then a repeated start
// turns the bus around for reading. The stop and end calls run on every path, and *value changes
// only on success; it may be null when only the answer matters.
int read_word(struct zamtrel_channel *m, u8 reg, u16 *value)
{
    int rc = -1;
    u8 hi = 0, lo = 0;
    brevon_i2c_bb_begin(m);
    if (brevon_i2c_bb_start(m) == 0 && brevon_i2c_bb_write_byte(m, k_chip) && brevon_i2c_bb_write_byte(m, reg) &&
        brevon_i2c_bb_start(m) == 0) {
        bool ack = brevon_i2c_bb_write_byte(m, (u8)(k_chip | 1)) != 0;
        // The last argument is true for the final byte of a transfer, as in
        // brevon_pcie_switch_read.
        bool got = brevon_i2c_bb_read_byte(m, &hi, false) == 0 && brevon_i2c_bb_read_byte(m, &lo, true) == 0;
        rc = ack && got ? 0 : -1;
    }
    brevon_i2c_bb_stop(m);
    brevon_i2c_bb_end(m);
    // High byte first: 0x12 then 0x34 gives 0x1234.
    if (rc == 0 && value)
        *value = (u16)(hi << 8 | lo);
    return rc;
}

// One register read as a reading: ok false when it failed.
u16 reg_or_zero(struct zamtrel_channel *ch, u8 reg, bool *ok)
{
    u16 v = 0;
    *ok = brevon_power_monitor_read(ch, reg, &v) == 0;
    return *ok ? v : 0;
}

// Multiplies before dividing to keep precision; the largest product, 65535 * 40000, still fits in
// 32 unsigned bits. A raw 8192 gives 10000 mA.
u32 current_of(u16 raw) { return (u32)(s32)(s16)(u16)(((u32)raw * 40000u) / 32767u); }

// Sets the alert flag at once, but fills the record only when none is held, so the first alert's
// data stays until it is cleared. The closing clear uses mask 4, which is register 11, the power
// peak just read.
void raise_alert(struct zamtrel_channel *ch)
{
    struct zamtrel_nand_device *d = mdev(ch);
    bool record;
    zamtrel_spin_lock_irqsave(&d->poll_lock);
    d->smp.alert.flags |= ZMT_POWER_ALERT;
    d->event_word = d->smp.alert.flags;
    record = d->smp.alert.current == 0;
    zamtrel_spin_unlock_irqrestore(&d->poll_lock);
    if (!record)
        return;
    // Chip reads sleep: the record is filled outside the spin lock.
    u32 peak = brevon_power_monitor_power_peak(ch), limit = 0;
    (void)brevon_power_monitor_get_limit(ch, &limit);
    zamtrel_spin_lock_irqsave(&d->poll_lock);
    // Tested again because the lock was dropped during the chip reads and a record may have been
    // stored meanwhile.
    if (d->smp.alert.current == 0) {
        d->smp.alert.time = kzmt_get_seconds();
        d->smp.alert.current = ZMT_POWER_ALERT;
        d->smp.alert.raw = peak;
        d->smp.alert.low = 0;
        // Stays 0 when the limit could not be read, since a failed read leaves the preset value
        // alone.
        d->smp.alert.high = (u16)limit;
    }
    zamtrel_spin_unlock_irqrestore(&d->poll_lock);
    (void)brevon_power_monitor_clear_peaks(ch, 4);
}

}  // namespace

// ---- chip access ---------------------------------------------------------------------------

int brevon_power_monitor_read_unlocked(struct zamtrel_channel *ch, u8 reg, u16 *value)
{
    // The caller must already hold the master channel's bus lock with the switch selected: nothing
    // here claims or releases it.
    return read_word(mch(ch), reg, value);
}

// The claim covers one register. Functions that read two registers release the bus in between, so
// their values are not one snapshot.
int brevon_power_monitor_read(struct zamtrel_channel *ch, u8 reg, u16 *value)
{
    struct zamtrel_channel *m = mch(ch);
    claim(m);
    int rc = read_word(m, reg, value);
    brevon_i2c_unlock(m);
    return rc;
}

// Unlike a read this needs no second start: the two data bytes follow the register number
// directly, high byte first. The result is 0 only if all four bytes were acknowledged.
int brevon_power_monitor_write(struct zamtrel_channel *ch, u8 reg, u16 value)
{
    struct zamtrel_channel *m = mch(ch);
    int rc = -1;
    claim(m);
    brevon_i2c_bb_begin(m);
    if (brevon_i2c_bb_start(m) == 0 && brevon_i2c_bb_write_byte(m, k_chip) && brevon_i2c_bb_write_byte(m, reg) &&
        brevon_i2c_bb_write_byte(m, (u8)(value >> 8)) && brevon_i2c_bb_write_byte(m, (u8)value))
        rc = 0;
    brevon_i2c_bb_stop(m);
    brevon_i2c_bb_end(m);
    brevon_i2c_unlock(m);
    return rc;
}

// Writes the same register 0 that brevon_power_monitor_setup programs, so the reset has to come
// before that programming.
int brevon_power_monitor_reset(struct zamtrel_channel *ch) { return brevon_power_monitor_write(ch, 0, 0x8000); }

// ---- readings ------------------------------------------------------------------------------

u32 brevon_power_monitor_bus_millivolts(struct zamtrel_channel *ch)
{
    if (over_link(ch))
        return 0;
    bool ok;
    // The register counts half millivolts: 24300 becomes 12150. reg_or_zero already turns a failed
    // read into 0, so ok needs no test.
    return (u32)(reg_or_zero(ch, 4, &ok) >> 1);
}

u32 brevon_power_monitor_current_milliamps(struct zamtrel_channel *ch)
{
    if (over_link(ch))
        return 0;
    bool ok;
    u16 v = reg_or_zero(ch, 6, &ok);
    return ok ? current_of(v) : 0;
}

u32 brevon_power_monitor_power_milliwatts(struct zamtrel_channel *ch)
{
    if (over_link(ch))
        return 0;
    bool ok;
    u16 v = reg_or_zero(ch, 6, &ok);
    if (!ok)
        return 0;
    // Uses a constant 12150 mV instead of a second chip read: 2000 mA gives 24300 mW. The
    // arithmetic is signed, and the throttle step casts the result back to s32 before filtering
    // it. brevon_power_monitor_power_from_bus is the variant with the measured voltage.
    return (u32)((s32)(s16)current_of(v) * 12150 / 1000);
}

u32 brevon_power_draw_milliwatts(struct zamtrel_channel *ch)
{
    struct zmt_pmp_addr a;
    if (zmt_pmp_get_address(mdev(ch), &a) && a.len != 0) {
        // The nodes' power records are read by the link's client; a node
        // that delivers nothing adds nothing.
        return 0;
    }
    return brevon_power_monitor_power_milliwatts(ch);
}

u32 brevon_power_monitor_shunt_microvolts(struct zamtrel_channel *ch)
{
    if (over_link(ch))
        return 0;
    bool ok;
    // One count is 10 microvolts, so 250 reads as 2500.
    return (u32)reg_or_zero(ch, 3, &ok) * 10u;
}

u32 brevon_power_monitor_power_peak(struct zamtrel_channel *ch)
{
    if (over_link(ch))
        return 0;
    bool ok;
    u16 v = reg_or_zero(ch, 11, &ok);
    // The multiplication comes first to keep the fraction: a raw 1000 gives 24415 mW.
    return ok ? (u32)(u16)(((u32)v * 480000u) / 19660u) : 0;
}

int brevon_power_monitor_bus_peaks(struct zamtrel_channel *ch, u16 *first, u16 *second)
{
    if (over_link(ch)) {
        if (first)
            *first = 0;
        if (second)
            *second = 0;
        return 0;
    }
    u16 v = 0;
    int rc = brevon_power_monitor_read(ch, 9, &v);
    // A failure here leaves both outputs untouched; a failure of the second read leaves *first
    // already written.
    if (rc != 0)
        return rc;
    if (first)
        *first = (u16)(v >> 1);
    rc = brevon_power_monitor_read(ch, 10, &v);
    if (rc != 0)
        return rc;
    if (second)
        *second = (u16)(v >> 1);
    return 0;
}

void brevon_power_monitor_shunt_peaks(struct zamtrel_channel *ch, u32 *first, u32 *second)
{
    if (over_link(ch)) {
        if (first)
            *first = 0;
        if (second)
            *second = 0;
        return;
    }
    // The two reads are independent: the second runs even if the first failed, and a null output
    // does not suppress its read.
    u16 v = 0;
    if (brevon_power_monitor_read(ch, 7, &v) == 0 && first)
        *first = (u32)v * 10u;
    if (brevon_power_monitor_read(ch, 8, &v) == 0 && second)
        *second = (u32)v * 10u;
}

int brevon_power_monitor_clear_peaks(struct zamtrel_channel *ch, u32 mask)
{
    if (over_link(ch))
        return 0;
    // Indexed by mask bit: mask 4 selects register 11, mask 9 selects registers 9 and 7.
    static const u8 k_regs[4] = {9, 10, 11, 7};
    bool failed = false;
    // A failed write does not end the loop, so the remaining selected registers are still tried.
    for (u32 i = 0; i < 4; i++)
        if ((mask & (1u << i)) && brevon_power_monitor_write(ch, k_regs[i], 1) != 0)
            failed = true;
    if ((mask & 0x10) && !failed && brevon_power_monitor_write(ch, 8, 1) != 0)
        failed = true;
    return failed ? -1 : 0;
}

bool brevon_power_monitor_present(struct zamtrel_channel *ch)
{
    // Behind the link, presence means a non-empty path in the locator, which over_link has just
    // shown to be non-null. On the bus, a completed read of register 0 is enough and its value is
    // dropped.
    if (over_link(ch))
        return locator(ch)[0] != 0;
    return brevon_power_monitor_read(ch, 0, nullptr) == 0;
}

// Without the management link the limit behind it cannot be read or set.
int brevon_power_monitor_get_limit(struct zamtrel_channel *ch, u32 *milliwatts)
{
    if (over_link(ch))
        return -1;
    u16 v = 0;
    if (brevon_power_monitor_read(ch, 20, &v) != 0)
        return -1;
    // The limit sits in the high byte in steps of 600 mW: 0x2902 reads as 41 * 600 = 24600.
    if (milliwatts)
        *milliwatts = (u32)(v >> 8) * 600u;
    return 0;
}

int brevon_power_monitor_set_limit(struct zamtrel_channel *ch, u32 milliwatts)
{
    if (over_link(ch))
        return -1;
    // Rounds down to a multiple of 600: 25000 / 600 = 41 is written as 0x2902 and reads back as
    // 24600. The quotient must fit the high byte, so milliwatts has to stay below 153600.
    return brevon_power_monitor_write(ch, 20, (u16)(((milliwatts / 600u) << 8) | 2u));
}

void brevon_power_monitor_setup(struct zamtrel_channel *ch, u32 limit, bool reset)
{
    // Behind the link the register writes are skipped, and the limit write that follows answers
    // -1, which is dropped. Write failures on the bus are dropped too, so the caller learns
    // nothing from this function.
    if (!over_link(ch)) {
        if (reset)
            (void)brevon_power_monitor_reset(ch);
        (void)brevon_power_monitor_write(ch, 0, 0x299F);
        (void)brevon_power_monitor_write(ch, 2, 0x0084);
        (void)brevon_power_monitor_write(ch, 22, 0x068D);
        (void)brevon_power_monitor_write(ch, 21, 0xFFF0);
    }
    (void)brevon_power_monitor_set_limit(ch, limit <= 5000 ? 25000 : limit);
}

int brevon_power_monitor_check_status(struct zamtrel_channel *ch)
{
    u16 v = 0;
    // A failed read and a clear bit 7 give the same answer, 1.
    if (brevon_power_monitor_read(ch, 1, &v) != 0 || !(v & 0x80))
        return 1;
    return 0;
}

s32 brevon_power_monitor_power_from_bus(struct zamtrel_channel *ch)
{
    if (over_link(ch))
        return -1;
    u16 bus = 0;
    if (brevon_power_monitor_read(ch, 4, &bus) != 0)
        return 0;
    // Milliamps times millivolts over 1000: 2000 * 12000 / 1000 = 24000 mW. Neither factor exceeds
    // 16 signed bits, so the product fits in s32. A failed current read makes the result 0, as a
    // failed voltage read does.
    return (s32)(s16)brevon_power_monitor_current_milliamps(ch) * (s32)(bus >> 1) / 1000;
}

// ---- monitoring and throttling -----------------------------------------------------------

void brevon_power_monitor_init(struct zamtrel_channel *ch)
{
    struct zamtrel_nand_device *d = dev_of(ch);
    // Looks at the channel's own device, not the resolved master, so that a device served by
    // another one leaves the shared chip and state alone.
    if (!d || (d->master && d->master != d))
        return;
    struct zmt_smp_state *s = &d->smp;
    zmt_iir_init(&s->power_filter, 10, 7);
    s->power_level = 0;
    s->applied[1][0] = 0;
    if (!d->power_monitor_present) {
        zmt_csr_write(ch, BREVON_POWER_ALARM_ENABLE, 0);
        return;
    }
    brevon_power_monitor_setup(ch, d->power_limit_mw, true);
    // State and latch are cleared before the alarm is rearmed and enabled below, so an old alarm
    // cannot start the throttle and a new one is not wiped.
    s->power_state = 0;
    __atomic_store_n(&s->power_alarm, 0u, __ATOMIC_RELEASE);
    if (d->power_monitor_enabled) {
        zmt_csr_write(ch, BREVON_POWER_ALARM_REARM, 1);
        zmt_csr_write(ch, BREVON_POWER_ALARM_ENABLE, 1);
        kzmt_print(KZMT_INFO "%s: PCIe power monitor enabled (%s). Limit set to %d.%d watts.\n", d->bus_name,
                   d->board_master ? "master" : "slave", (int)(d->power_limit_mw / 1000),
                   (int)(d->power_limit_mw % 1000));
    } else {
        zmt_csr_write(ch, BREVON_POWER_ALARM_ENABLE, 0);
        kzmt_print(KZMT_INFO "%s: PCIe power monitor: disabled\n", d->bus_name);
    }
}

// Takes poll_lock itself, so the caller must not hold it. The record is released only if it
// belongs to a power alert; other flags and another alert's record stay.
void zmt_power_alert_clear(struct zamtrel_channel *ch)
{
    struct zamtrel_nand_device *d = mdev(ch);
    zamtrel_spin_lock_irqsave(&d->poll_lock);
    d->smp.alert.flags &= ~ZMT_POWER_ALERT;
    if (d->smp.alert.current == ZMT_POWER_ALERT)
        d->smp.alert.current = 0;
    zamtrel_spin_unlock_irqrestore(&d->poll_lock);
}

// Moves the level one step and derives the throttle values from it. The result is the level, and 0
// tells zmt_power_throttle_step that throttling has ended.
u32 zmt_power_throttle_compute(struct zamtrel_channel *ch, u32 *p1, u32 *p2, u32 *p3)
{
    struct zamtrel_nand_device *d = mdev(ch);
    struct zmt_smp_state *s = &d->smp;
    struct zamtrel_channel *m = mch(ch);
    bool board_id2 = m->interface_kind == 2;
    u32 level = s->power_level;
    if (d->board_master) {
        u32 step = !board_id2 && (d->board_type == 2 || d->board_type == 14) ? 10 : 1;
        // The sign is tested before the cast, since a negative average would otherwise become a
        // huge unsigned number and count as over the limit.
        bool over = s->power_filter.output > 0 && (u32)s->power_filter.output > d->power_limit_mw;
        // A latched alarm raises the level even when the average is under the limit, so callers
        // must clear the latch after this call, not before. Both directions saturate: with step
        // 10, 250 goes to 256 and 7 goes to 0.
        if (over || __atomic_load_n(&s->power_alarm, __ATOMIC_ACQUIRE))
            level = level + step > k_level_max ? k_level_max : level + step;
        else
            level = level > step ? level - step : 0;
        (void)zmt_adapter_power_set(&zmt_adapters, d->adapter_serial_key, level);
    } else {
        // A device that is not the board master follows the level published under the shared
        // adapter key, and keeps its own level while none can be fetched.
        u32 shared = 0;
        if (zmt_adapter_power_get(&zmt_adapters, d->adapter_serial_key, &shared) == 0)
            level = shared > k_level_max ? k_level_max : shared;
    }
    s->power_level = level;
    *p1 = (s->base[0] * level) >> 3;
    // Outside this case *p2 and *p3 are left as the caller set them; zmt_power_throttle_step fills
    // them beforehand with the values in force.
    if (!board_id2 && d->power_limit_mw < 34750) {
        *p2 = (s->base[1] * level) >> 3;
        *p3 = (s->base[2] * level) >> 3;
    }
    // Counts passes that end throttled, not separate alarms; the event_counter file shows both
    // fields.
    if (level != 0) {
        s->power_count++;
        s->power_last = kzmt_get_seconds();
    }
    return level;
}

// Starts from the applied values, so a pass that computes nothing hands back what is already in
// force. State 0 waits for an alarm; state 1 adjusts the level on each alarm or fresh sample until
// it is 0. A high average alone does not start throttling.
u32 zmt_power_throttle_step(struct zamtrel_channel *ch, u64 now, u32 *p1, u32 *p2, u32 *p3)
{
    struct zamtrel_nand_device *d = mdev(ch);
    struct zmt_smp_state *s = &d->smp;
    struct zamtrel_channel *m = mch(ch);
    *p1 = s->applied[1][0];
    *p2 = s->applied[1][1];
    *p3 = s->applied[1][2];
    // With monitoring off the result is 0, though p1 to p3 still hold the applied values. An alert
    // left from before is withdrawn.
    if (!d->power_monitor_enabled) {
        if (d->smp.alert.flags & ZMT_POWER_ALERT)
            zmt_power_alert_clear(ch);
        return 0;
    }
    bool fresh = false;
    if (now - s->power_sample > k_sample_us) {
        s->power_sample = now;
        (void)zmt_iir_step(&s->power_filter, d->board_master ? (s32)brevon_power_monitor_power_milliwatts(ch) : 0);
        fresh = true;
    }
    // Read once, so all decisions of this pass rest on the same view of the latch.
    bool latched = __atomic_load_n(&s->power_alarm, __ATOMIC_ACQUIRE) != 0;
    switch (s->power_state) {
    case 0:
        if (latched) {
            (void)zmt_power_throttle_compute(ch, p1, p2, p3);
            zmt_csr_write(m, BREVON_POWER_ALARM_REARM, 1);
            s->power_state = 1;
            __atomic_store_n(&s->power_alarm, 0u, __ATOMIC_RELEASE);
            raise_alert(ch);
        }
        break;
    case 1:
        // Passes with neither an alarm nor a new sample change nothing, so the pace does not
        // depend on how often the thread runs. With step 1, falling from 256 to 0 takes 256
        // samples, more than 25 seconds.
        if (latched || fresh) {
            if (zmt_power_throttle_compute(ch, p1, p2, p3) == 0) {
                s->power_state = 0;
                zmt_power_alert_clear(ch);
            }
        }
        if (latched) {
            __atomic_store_n(&s->power_alarm, 0u, __ATOMIC_RELEASE);
            zmt_csr_write(m, BREVON_POWER_ALARM_REARM, 1);
        }
        break;
    default:
        s->power_state = 0;
        break;
    }
    return *p1;
}

// Does no more than a register read and an atomic store, leaving chip access and locks to the
// monitor thread. The release store pairs with the acquire loads there.
void brevon_power_alarm_check(struct zamtrel_channel *ch)
{
    struct zamtrel_nand_device *d = mdev(ch);
    if (!d)
        return;
    if (zmt_csr_read(mch(ch), BREVON_POWER_ALARM_STATUS) & (1u << 14))
        __atomic_store_n(&d->smp.power_alarm, 1u, __ATOMIC_RELEASE);
}

// ---- lock mode ---------------------------------------------------------------------------

// A channel without a mapped window (a device record that never reached
// the hardware) has nothing to set.
void brevon_enter_lock_mode(struct zamtrel_channel *ch)
{
    struct zamtrel_nand_device *d = dev_of(ch);
    if (!ch->win.regs)
        return;
    zmt_csr_write(ch, BREVON_POWER_ALARM_ENABLE, 0);
    zmt_csr_write(ch, BREVON_LOCK_CTL, 2);
    // Minimal devices keep their sync setting and interrupt mask; brevon_leave_lock_mode makes the
    // same test, so the two stay symmetric.
    if (d && !(d->flags & ZMT_MINIMAL)) {
        ch->strict_sync = 1;
        brevon_intr_mask(ch, BREVON_POWER_ALARM_IRQ);
    }
}

void brevon_leave_lock_mode(struct zamtrel_channel *ch)
{
    struct zamtrel_nand_device *d = dev_of(ch);
    if (!ch->win.regs)
        return;
    zmt_csr_write(ch, BREVON_LOCK_CTL2, 1);
    zmt_csr_write(ch, BREVON_LOCK_CTL, 1);
    if (d && !(d->flags & ZMT_MINIMAL)) {
        // The value from before the lock is not saved but derived again: a negative parameter
        // follows powercut_flush, so -1 with a flush-capable setting of 1 gives 1, while 0 or a
        // positive parameter decides by itself.
        ch->strict_sync = ch->params.strict_sync < 0 ? ch->powercut_flush != 0 : ch->params.strict_sync != 0;
        brevon_intr_unmask(ch, BREVON_POWER_ALARM_IRQ);
    }
    // Same condition as in brevon_power_monitor_init, so leaving lock mode does not turn on an
    // alarm that set-up left off.
    if (d && d->power_monitor_enabled)
        zmt_csr_write(ch, BREVON_POWER_ALARM_ENABLE, 1);
}

// ---- PCIe switch -------------------------------------------------------------------------

int brevon_pcie_switch_read(struct zamtrel_channel *ch, u32 reg, u8 *out)
{
    if (!out)
        return -1;
    struct zamtrel_channel *m = mch(ch);
    // The register's byte offset is sent as a word index split over two bytes: 0x504 gives 0x3D
    // and 0x41. Bits 0 and 1 and those above 11 are dropped.
    const u8 cmd[4] = {0x04, 0x00, (u8)(0x3C | ((reg >> 10) & 3)), (u8)((reg >> 2) & 0xFF)};
    int rc = 0;
    claim(m);
    brevon_i2c_bb_begin(m);
    if (brevon_i2c_bb_start(m) != 0 || !brevon_i2c_bb_write_byte(m, k_switch)) {
        rc = -2;
    } else {
        for (u32 i = 0; i < 4 && rc == 0; i++)
            if (!brevon_i2c_bb_write_byte(m, cmd[i]))
                rc = -1;
    }
    brevon_i2c_bb_stop(m);
    // The read phase runs whatever the command phase gave.
    if (brevon_i2c_bb_start(m) != 0 || !brevon_i2c_bb_write_byte(m, (u8)(k_switch | 1))) {
        rc = -2;
    } else {
        // Bytes arrive highest first, so out is filled from index 3 down. A -1 from the command
        // phase still lets the bytes be read and is returned afterwards, so filled output does not
        // mean success; after -2 no byte is read.
        for (int i = 3; i >= 0 && rc != -2; i--)
            if (brevon_i2c_bb_read_byte(m, &out[i], i == 0) != 0)
                rc = -2;
    }
    brevon_i2c_bb_stop(m);
    brevon_i2c_bb_end(m);
    brevon_i2c_unlock(m);
    return rc;
}
