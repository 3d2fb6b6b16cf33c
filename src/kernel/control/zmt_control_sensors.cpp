// Sensor, system-monitor, setpoint, power and throttle commands. The
// handlers read the system monitor's caches and fields and call its
// operations; every byte of an answer is set (bytes that carry nothing go
// out as zero). Caller context; may sleep.
#include <errno.h>

#include <zamtrel/zmt_ioctl.h>

#include "board/zmt_nand_device.h"
#include "board/zmt_power.h"
#include "board/zmt_sysmon.h"
#include "channel/zmt_chan_csr.h"
#include "control/zmt_control.h"
#include "datapath/zmt_attach.h"
#include "datapath/zmt_device.h"
#include "kzmt_log.h"
#include "kzmt_mem.h"

namespace {

// Answers the control device's requests about sensors, power, alerts and throttling, and carries
// out the few that change a limit or register. The handlers share the small helpers here: user
// copies that turn failure into -EFAULT, bytewise little-endian access, and the step from a
// channel to its master. Answers are built in a zeroed or fully assigned stack buffer and copied
// out in one piece at the end, so a failed request leaves the caller's buffer as it was. Readings
// come from registers, the power monitor's operations or the values the system monitor keeps in
// the device's smp state.
int put(void *arg, const void *rec, unsigned long len) { return kzmt_copy_to_user(arg, rec, len) ? -EFAULT : 0; }
int get(void *rec, const void *arg, unsigned long len) { return kzmt_copy_from_user(rec, arg, len) ? -EFAULT : 0; }

// Goes up one step only: a channel without a master is its own.
struct zamtrel_channel *master_channel(struct zamtrel_channel *ch)
{
    return ch->master ? ch->master : ch;
}

// Writes byte by byte, low byte first, so p needs no alignment and the record has the same layout
// on any host. Bits above 15 are dropped.
void put16(u8 *p, u32 v)
{
    p[0] = (u8)v;
    p[1] = (u8)(v >> 8);
}

void put32(u8 *p, u32 v)
{
    for (int i = 0; i < 4; i++)
        p[i] = (u8)(v >> (8 * i));
}

// The casts matter: without them p[3] would be shifted as a signed int, and a byte of 0x80 or more
// would reach the sign bit.
u32 get32(const u8 *p) { return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24; }

}  // namespace

int zmt_ctl_query_sensors(void *arg, struct zamtrel_nand_device *, struct zamtrel_nand_device *,
                          struct zamtrel_channel *ch)
{
    struct zamtrel_ioctl_sensors t;
    // The copy only proves that the caller's buffer can be read; its contents are cleared by the
    // next step.
    if (get(&t, arg, sizeof t))
        return -EFAULT;
    kzmt_memset(&t, 0, sizeof t);
    struct smp_adc_cursor c = {0, 0};
    u32 n = 0;
    u8 node, id;
    u32 v;
    // The cursor carries the walk's position from call to call. Entry n starts at 8 + 8 * n, so
    // the third lies at byte 24, and the limit of 64 ends the table at byte 520. Bytes 2 and 3 of
    // an entry stay zero.
    while (n < 64 && smp_adc_temp_next(ch, &c, &node, &id, &v)) {
        u8 *e = t.bytes + 8 + 8 * n;
        e[0] = node;
        e[1] = id;
        put32(e + 4, v);
        n++;
    }
    put32(t.bytes, n);
    return put(arg, &t, sizeof t);
}

int zmt_ctl_query_sysmon(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *,
                         struct zamtrel_channel *ch)
{
    if (zmt_chan_state(ch) == ZAMTREL_CHANNEL_BAD)
        return -ENXIO;
    // Registers and filters are read from the master, while the power totals and the monitor's
    // enabled byte below come from the channel and device asked for.
    struct zamtrel_channel *m = master_channel(ch);
    struct zamtrel_nand_device *md = dev->master ? dev->master : dev;
    struct zamtrel_ioctl_sysmon r;
    kzmt_memset(&r, 0, sizeof r);
    u32 t = zmt_csr_read(m, ZMT_SM_TEMP), ci = zmt_csr_read(m, ZMT_SM_VCCINT),
        cim = zmt_csr_read(m, ZMT_SM_VCCINT_MINMAX), ca = zmt_csr_read(m, ZMT_SM_VCCAUX),
        cam = zmt_csr_read(m, ZMT_SM_VCCAUX_MINMAX);
    // The low half is the present value and the high half the peak: 0xB2A0A1C0 gives temp 0xA1C0
    // and peak 0xB2A0. The MINMAX registers hold the minimum low and the peak high.
    r.temp = (u16)t;
    r.temp_peak = (u16)(t >> 16);
    r.vccint_avg = (u16)ci;
    r.vccint_min = (u16)cim;
    r.vccint_peak = (u16)(cim >> 16);
    r.vccaux_avg = (u16)ca;
    r.vccaux_min = (u16)cam;
    r.vccaux_peak = (u16)(cam >> 16);
    u8 *raw = (u8 *)&r;
    raw[16] = dev->power_monitor_enabled;
    // In minimal mode the totals are not asked for, and voltage and current stay 0.
    if (!(dev->flags & ZMT_MINIMAL)) {
        u16 mv = 0, ma = 0;
        u32 mw = 0;
        smp_adc_power_totals(ch, &mv, &ma, &mw);
        r.bus_mv = mv;
        r.bus_current_ma = ma;
        r.bus_power_mw = mw;
    }
    // A nonzero filter output replaces the power total just stored; at zero that total stands.
    // Voltage and current are never filtered.
    if (md->smp.power_filter.output != 0)
        r.bus_power_mw = (u32)md->smp.power_filter.output;
    // The peaks start at 0: one the chip does not deliver reads 0.
    u16 bus_hi = 0, bus_lo = 0;
    u32 shunt_hi = 0, shunt_lo = 0;
    (void)brevon_power_monitor_bus_peaks(m, &bus_hi, &bus_lo);
    brevon_power_monitor_shunt_peaks(m, &shunt_hi, &shunt_lo);
    r.bus_peak_mv = bus_hi;
    r.bus_min_mv = bus_lo;
    r.bus_peak_current = shunt_hi;
    // Despite their names, reserved28 carries the low shunt peak and reserved20 the shunt voltage
    // in microvolts, so neither is free for other use.
    r.reserved28 = shunt_lo;
    r.bus_peak_power_mw = (u16)brevon_power_monitor_power_peak(m);
    r.reserved20 = brevon_power_monitor_shunt_microvolts(m);
    r.throttle_reason = md->smp.throttle_reason;
    u32 on = 0, off = 0;
    zmt_thermal_nand_limits(m, &on, &off);
    r.nand_thermal_threshold = on;
    r.nand_temp = md->smp.nand_filter.state ? (u32)zmt_round_shift(md->smp.nand_filter.state,
                                                                    (u32)md->smp.nand_filter.shift)
                                            : 0;
    return put(arg, &r, sizeof r);
}

// The setpoint command. Every byte of the answer is set: the alert record
// answer fills bytes 0..23 and zeroes byte 24.
int zmt_ctl_sysmon_setpoint(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *,
                            struct zamtrel_channel *ch)
{
    // The record is handled by offset: selector at 0, value at 16, low limit at 20, high limit at
    // 22. A nonzero byte 24 asks for a read without a set.
    u8 b[25];
    if (get(b, arg, sizeof b))
        return -EFAULT;
    u32 sel = get32(b);
    struct zamtrel_channel *m = master_channel(ch);
    if (sel == 0) {
        u32 flags = get32(b + 4);
        bool zero8 = !get32(b + 8) && !get32(b + 12), zero16 = !get32(b + 16);
        // Alerts are injected only when flags are given and bytes 8..19 are all zero. Anything
        // else under selector 0 reads the alert record, so an earlier answer with a time in it
        // does not inject when passed back.
        if (flags && zero8 && zero16) {
            static const struct {
                u32 flag, status;
                const char *name;
            } k_inject[] = {{1u << 0, 0x100, "temperature"}, {1u << 1, 0x200, "vccint"},
                            {1u << 2, 0x400, "vccaux"},      {1u << 3, 0x800, "overtemp"},
                            {1u << 6, 0x2000, "vcap good"},  {1u << 5, 0x1000, "vcap bad"}};
            // Flags add status bits to this base: flags 0x5 log 0x15E, then 0x55E, and the handler
            // gets 0x55E once. Flags outside the table add nothing.
            u32 rec = 0x5E;
            for (const auto &k : k_inject)
                if (flags & k.flag) {
                    rec |= k.status;
                    kzmt_print(KZMT_INFO "%s: Setting alert %s. completion record=0x%x\n", dev->bus_name, k.name,
                               rec);
                }
            zmt_sysmon_handle_alerts(ch, rec, false);
            return 0;
        }
        struct zmt_sysmon_alert a;
        // The alert is copied whole under the lock so that its fields belong together; the copy to
        // the caller may sleep and has to wait until the lock is dropped.
        zamtrel_spin_lock_irqsave(&dev->poll_lock);
        a = dev->smp.alert;
        zamtrel_spin_unlock_irqrestore(&dev->poll_lock);
        kzmt_memset(b, 0, sizeof b);
        put32(b, a.current);
        put32(b + 4, a.flags);
        put32(b + 8, (u32)a.time);
        put32(b + 12, (u32)(a.time >> 32));
        put32(b + 16, a.raw);
        put16(b + 20, a.low);
        put16(b + 22, a.high);
        return put(arg, b, sizeof b);
    }
    // Only bytes 4..15 are cleared: the selector, the wanted value and byte 24 are still needed,
    // and byte 24 goes back as it was sent.
    kzmt_memset(b + 4, 0, 12);
    u32 alert = sel & 0x7F;
    // Must be read before the answer is built, which puts the high limit into the same two bytes.
    // Bytes 0x10, 0x27 give 10000.
    u16 want = (u16)(b[22] | b[23] << 8);
    if (b[24] == 0) {
        if (alert == 1) {
            zmt_sysmon_set_setpoint(ch, 1, 0xFFFF, want);
        } else if (alert == 16 && dev->power_monitor_enabled) {
            // A limit the chip did not take is reported, and the device
            // keeps the limit the chip still holds.
            int rc = brevon_power_monitor_set_limit(ch, want);
            if (rc != 0) {
                kzmt_print(KZMT_ERR "%s: Setting the power limit to %u mW failed.\n", dev->bus_name, (u32)want);
                return -EIO;
            }
            dev->power_limit_mw = want;
        } else {
            // Alerts 2 and 4 can be read but not set, and 16 can be set only with the power
            // monitor enabled.
            kzmt_print(KZMT_ERR "%s: Attempt to set a non-settable setpoint (0x%x).\n", dev->bus_name, sel);
            return -EINVAL;
        }
    }
    u16 lo = 0, hi = 0;
    u32 value = 0;
    switch (alert) {
    case 1:
        if (zmt_chan_state(dev->channels ? dev->channels[0] : ch) == ZAMTREL_CHANNEL_BAD)
            return -ENXIO;
        // Takes the whole selector, not the masked alert number, so the bits above the low seven
        // still reach it. It runs after any set above.
        zmt_sysmon_get_setpoint_range(m, sel, &lo, &hi);
        value = zmt_csr_read(m, ZMT_SM_TEMP) & 0xFFFF;
        break;
    case 16: {
        u32 mw = 0;
        // Only the power is wanted; voltage and current are passed as null.
        smp_adc_power_totals(ch, nullptr, nullptr, &mw);
        value = mw;
        struct zamtrel_nand_device *md = dev->master ? dev->master : dev;
        hi = dev->power_monitor_enabled ? (u16)md->power_limit_mw : 0;
        break;
    }
    // The bounds are fixed and nothing is measured, so value stays 0.
    case 4: lo = 51882; hi = 57344; break;
    case 2: lo = 20753; hi = 22937; break;
    default: return -EINVAL;
    }
    put32(b + 16, value);
    put16(b + 20, lo);
    put16(b + 22, hi);
    return put(arg, b, sizeof b);
}

int zmt_ctl_query_power_draw(void *arg, struct zamtrel_nand_device *, struct zamtrel_nand_device *,
                             struct zamtrel_channel *ch)
{
    u8 r[16] = {};
    // Bytes 4..7 alone carry the answer.
    put32(r + 4, brevon_power_draw_milliwatts(master_channel(ch)));
    return put(arg, r, sizeof r);
}

int zmt_ctl_sensor_command(void *arg, struct zamtrel_nand_device *, struct zamtrel_nand_device *,
                           struct zamtrel_channel *ch)
{
    u32 mask = 0;
    if (get(&mask, arg, sizeof mask))
        return -EFAULT;
    // Any failure becomes -1, whatever code the monitor gave.
    return brevon_power_monitor_clear_peaks(ch, mask) == 0 ? 0 : -1;
}

int zmt_ctl_query_write_throttling(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *,
                                   struct zamtrel_channel *ch)
{
    // Takes a hold that keeps a detach from freeing the client. It must be given back after the
    // last use of client, on any path added here too.
    struct zmt_device *client = zmt_device_get(ch);
    if (!client)
        return -EINVAL;
    const struct zmt_smp_state *s = &(dev->master ? dev->master : dev)->smp;
    struct zamtrel_ioctl_write_throttling r;
    kzmt_memset(&r, 0, sizeof r);
    r.state = client->write_mode;
    r.reason = client->write_mode_reason;
    zmt_device_put(client);
    r.power_count = s->power_count;
    r.power_last = (u32)s->power_last;
    // The time's upper half: 0x100000005 goes out as power_last 5 and reserved20 1. reserved36
    // does the same for the thermal time.
    r.reserved20 = (u32)(s->power_last >> 32);
    r.thermal_count = s->throttle_count;
    r.thermal_last = (u32)s->throttle_last;
    r.reserved36 = (u32)(s->throttle_last >> 32);
    return put(arg, &r, sizeof r);
}

int zmt_ctl_set_throttle_regs(void *arg, struct zamtrel_nand_device *, struct zamtrel_nand_device *,
                              struct zamtrel_channel *ch)
{
    u8 r[16];
    if (get(r, arg, sizeof r))
        return -EFAULT;
    // A zero word means "leave this register alone", so zero itself cannot be written through this
    // command. Bytes 8..15 are ignored.
    if (get32(r))
        zmt_csr_write(ch, ZMT_THROTTLE_REG1, get32(r));
    if (get32(r + 4))
        zmt_csr_write(ch, ZMT_THROTTLE_REG3, get32(r + 4));
    return 0;
}

int zmt_ctl_query_throttle_regs(void *arg, struct zamtrel_nand_device *, struct zamtrel_nand_device *,
                                struct zamtrel_channel *ch)
{
    u8 r[16] = {};
    put32(r, zmt_csr_read(ch, ZMT_THROTTLE_REG1));
    // The temperature comes from the master, the throttle register from the channel itself. Bytes
    // 4..7 stay zero.
    put32(r + 8, zmt_csr_read(master_channel(ch), ZMT_SM_TEMP) & 0xFFFF);
    return put(arg, r, sizeof r);
}

int zmt_ctl_query_write_regulation(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *,
                                   struct zamtrel_channel *)
{
    struct zamtrel_nand_device *md = dev->master ? dev->master : dev;
    struct zamtrel_ioctl_write_regulation r;
    kzmt_memset(&r, 0, sizeof r);
    // Groups in the record's order: total, lifetime, power, thermal.
    const u32 order[4] = {ZMT_REG_TOTAL, ZMT_REG_LIFETIME, ZMT_REG_POWER, ZMT_REG_THERMAL};
    for (u32 i = 0; i < 4; i++) {
        const struct zmt_smp_state *s = &md->smp;
        u32 g = order[i];
        r.group[i].average = (u32)zmt_moving_avg_value(&s->avg[g]);
        // Only the low 16 bits of n are reported: 65541 reads as 5.
        r.group[i].count = s->avg[g].n & 0xFFFF;
        r.group[i].first = s->stat_sum[g];
        r.group[i].second = s->stat_count[g];
    }
    return put(arg, &r, sizeof r);
}
