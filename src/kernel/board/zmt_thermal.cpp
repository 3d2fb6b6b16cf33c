// FPGA system-monitor setpoints and alerts, thermal throttling, the write
// regulation that applies the throttles, and the lifetime step (see
// board/zmt_sysmon.h).
#include "board/zmt_sysmon.h"

#include "board/zmt_nand_device.h"
#include "channel/zmt_chan_csr.h"
#include "channel/zmt_chan_fail.h"
#include "channel/zmt_completion.h"
#include "channel/zmt_req_engine.h"
#include "kzmt_log.h"
#include "kzmt_time.h"

namespace {

struct zamtrel_nand_device *dev_of(struct zamtrel_channel *ch) { return (struct zamtrel_nand_device *)ch->device; }
// Settings and throttle state shared by the card sit in the master device's smp, and a device
// without a master serves as its own. Alert records are different: they go to the channel's own
// device through dev_of.
struct zamtrel_nand_device *mdev(struct zamtrel_channel *ch)
{
    struct zamtrel_nand_device *d = dev_of(ch);
    return d->master ? d->master : d;
}

// Masked on entry to the alert handler and unmasked at its end only for some status values.
constexpr u32 k_alert_irq = 1u << 24;

// Takes poll_lock itself, so callers must not hold it. Flags accumulate over one handling while
// current and raw are overwritten, so with several alerts in one status the last one recorded
// supplies the reading and, later, the setpoint range.
void record(struct zamtrel_nand_device *d, u32 bit, u32 raw)
{
    zamtrel_spin_lock_irqsave(&d->poll_lock);
    d->smp.alert.flags |= bit;
    d->smp.alert.current = bit;
    d->smp.alert.raw = raw;
    d->event_word = d->smp.alert.flags;
    zamtrel_spin_unlock_irqrestore(&d->poll_lock);
}

// A supply rail the monitor watches: its registers, the range a spurious
// alarm's readings stay inside, and its bit in the alert record.
struct voltage_rail {
    const char *name;
    u32 minmax_reg, value_reg;
    u32 lo, hi;
    u32 alert_bit;
};

// The ranges are the same ones the supply check of channel set-up uses. The alert bits 4 and 2 are
// also the codes that zmt_sysmon_get_setpoint_range understands, so the two must stay in step.
const voltage_rail k_aux_rail = {"aux", ZMT_SM_VCCAUX_MINMAX, ZMT_SM_VCCAUX, ZMT_SM_AUX_LO, ZMT_SM_AUX_HI, 4};
const voltage_rail k_core_rail = {"core", ZMT_SM_VCCINT_MINMAX, ZMT_SM_VCCINT, ZMT_SM_CORE_LO, ZMT_SM_CORE_HI, 2};

// Judges one rail's alarm: true when it is real (the channel is failed and
// the alert recorded), false for a spurious one whose readings all stayed in
// range.
bool voltage_alarm(struct zamtrel_channel *ch, struct zamtrel_nand_device *d, bool check_spurious,
                   const voltage_rail *rail)
{
    const char *n = zmt_chan_name(ch);
    // One register holds both extremes, the minimum in the low 16 bits and the maximum in the high
    // 16.
    u32 mm = zmt_csr_read(ch, rail->minmax_reg), r = zmt_csr_read(ch, rail->value_reg) & 0xFFFF;
    u32 mn = mm & 0xFFFF, mx = mm >> 16;
    // The extremes count as well as the present reading, so a rail that has already recovered is
    // still judged real. A core minimum of 20700 with a present reading of 21800 fails the
    // channel, because 20700 is below 20754. Without check_spurious every alarm is taken as real.
    if (check_spurious && mn >= rail->lo && mx <= rail->hi && r >= rail->lo && r <= rail->hi) {
        kzmt_print(KZMT_INFO "%s: Warning: Voltage '%s' spurious intr.\n", n, rail->name);
        return false;
    }
    kzmt_print(KZMT_ERR "%s: Warning: Voltage '%s' is out of spec. Shutting down channel.\n", n, rail->name);
    kzmt_print(KZMT_ERR "%s: Warning: Voltage '%s' min/max/cval : %d/%d/%d mV\n", n, rail->name,
               (int)zmt_sm_millivolts(mn), (int)zmt_sm_millivolts(mx), (int)zmt_sm_millivolts(r));
    brevon_fail_channel_ex(ch, 0);
    record(d, rail->alert_bit, r);
    return true;
}

}  // namespace

// Alerts 32 and 64 are two outcomes of one comparison and share one register pair, so setting
// either replaces the range of both. For alert 1 only the high value is used.
void zmt_sysmon_set_setpoint(struct zamtrel_channel *ch, u32 alert, u16 low, u16 high)
{
    switch (alert) {
    case 32:
    case 64:
        zmt_csr_write(ch, ZMT_SM_CAP_LOW, low);
        zmt_csr_write(ch, ZMT_SM_CAP_HIGH, high);
        break;
    case 1:
        // 0xFFFF means no change: the alarm register is left as it stands.
        if (high != 0xFFFF)
            zmt_csr_write(ch, ZMT_SM_TEMP_ALARM, 0xC7B4u << 16 | high);
        break;
    default:
        kzmt_print(KZMT_ERR "%s: Setpoint for sysmon alert 0x%x not settable.\n", zmt_chan_name(ch), alert);
        break;
    }
}

// An unknown alert leaves both outputs untouched, so the caller has to initialise them first.
void zmt_sysmon_get_setpoint_range(struct zamtrel_channel *ch, u32 alert, u16 *low, u16 *high)
{
    switch (alert) {
    case 1:
        *low = 35519;
        *high = (u16)(zmt_csr_read(ch, ZMT_SM_TEMP_ALARM) & 0xFFFF);
        break;
    // The fixed supply ranges lie one count outside the inclusive good ranges: 20753 and 22937
    // surround 20754 to 22936. The values returned here are therefore the first bad readings.
    case 2: *low = 20753; *high = 22937; break;
    case 4: *low = 51882; *high = 57344; break;
    case 8: *low = 51124; *high = 51776; break;
    case 32:
    case 64:
        // These are the decimal forms of the two windows that get programmed: 18944 to 29120 is
        // 0x4A00 to 0x71C0, and 20928 to 27136 is 0x51C0 to 0x6A00. A change to one set has to be
        // made in the other places too.
        if (ch->board.powercut_capability != 1) {
            *low = 0;
            *high = 65535;
        } else if (mdev(ch)->smp.cap_installed) {
            *low = 18944;
            *high = 29120;
        } else {
            *low = 20928;
            *high = 27136;
        }
        break;
    default: break;
    }
}

void zmt_sysmon_init_setpoints(struct zamtrel_channel *ch)
{
    struct zamtrel_nand_device *d = mdev(ch);
    // The limit has to be filled in before this call. Zero differs from 85 and would be programmed
    // as an alarm at 0 degrees C, whereas zmt_thermal_init replaces a zero with 85.
    u32 limit = d->smp.core_limit;
    if (limit != 85) {
        // Turns degrees C into a 10-bit reading, with the 273.15 Kelvin offset scaled into the
        // constant, and left-aligns it in 16 bits. A limit of 90 gives 371865600 / 503975 = 737,
        // and 737 << 6 is 0xB840.
        u32 code = (((limit * 1024000u + 279705600u) / 503975u) << 6) & 0xFFC0u;
        zmt_sysmon_set_setpoint(ch, 1, 0xFFFF, (u16)code);
    }
    if (ch->board.powercut_capability == 1) {
        u32 v = zmt_csr_read(ch, ZMT_SM_CAP);
        // The two windows give hysteresis. A reading inside the narrow window selects the wide
        // one, so small drift does not raise an alert; a reading outside it selects the narrow
        // one, which must be entered before the part counts as present.
        if (v >= 0x51C0 && v <= 0x6A00)
            zmt_sysmon_set_setpoint(ch, 64, 0x4A00, 0x71C0);
        else
            zmt_sysmon_set_setpoint(ch, 64, 0x51C0, 0x6A00);
    }
}

// Each alarm is judged on its own readings: a spurious alarm in the same
// status as a real one does not hide the real one.
void zmt_sysmon_handle_alerts(struct zamtrel_channel *ch, u32 status, bool check_spurious)
{
    struct zamtrel_nand_device *d = dev_of(ch);
    const char *n = zmt_chan_name(ch);
    // Held masked while the record is rebuilt and the readings are judged, so the same source does
    // not interrupt again in the middle.
    brevon_intr_mask(ch, k_alert_irq);
    // Each handling starts an empty record, so flags describe only the latest status. The time is
    // set even if every alarm turns out to be spurious.
    zamtrel_spin_lock_irqsave(&d->poll_lock);
    d->smp.alert.current = 0;
    d->smp.alert.flags = 0;
    d->smp.alert.time = kzmt_get_seconds();
    zamtrel_spin_unlock_irqrestore(&d->poll_lock);

    if (status & 0x3000) {
        u32 v = zmt_csr_read(ch, ZMT_SM_CAP), lo = zmt_csr_read(ch, ZMT_SM_CAP_LOW), hi = zmt_csr_read(ch, ZMT_SM_CAP_HIGH);
        int mv = (int)((v & 0xFFFF) * 1000 / 65535);
        // The reading is compared with the window now programmed, not with constants, which is
        // what makes the hysteresis work: the wide window has to be left before the state flips
        // back.
        if (lo <= v && v <= hi) {
            // Has to be set before the range lookup near the end of the handler, which picks the
            // wide or narrow window by this flag.
            mdev(ch)->smp.cap_installed = 1;
            kzmt_print(KZMT_INFO "%s: powercut flush supported and enabled (%d mV).\n", n, mv);
            zmt_sysmon_set_setpoint(ch, 64, 18944, 29120);
            record(d, 64, v);
        } else {
            mdev(ch)->smp.cap_installed = 0;
            kzmt_print(KZMT_INFO "%s: powercut flush supported but NOT installed (%d mV).\n", n, mv);
            zmt_sysmon_set_setpoint(ch, 32, 20928, 27136);
            record(d, 32, v);
        }
    }
    // The compound assignments below do not short-circuit, so the core rail is still examined
    // after the aux rail has failed.
    bool real = false;
    if (status & 0x400)
        real |= voltage_alarm(ch, d, check_spurious, &k_aux_rail);
    if (status & 0x200)
        real |= voltage_alarm(ch, d, check_spurious, &k_core_rail);
    u32 limit = mdev(ch)->smp.core_limit;
    if (status & 0x100) {
        u32 raw = zmt_csr_read(ch, ZMT_SM_TEMP);
        s32 t = zmt_sm_temp_c(raw);
        if (check_spurious && (u32)t < limit) {
            kzmt_print(KZMT_INFO "%s: Warning: Thermal spurious intr (Actual=%d C Trigger=%d C).\n", n, (int)t,
                       (int)limit);
        } else {
            kzmt_print(KZMT_ERR "%s: WARNING: Temperature is too high (%d C).\n", n, (int)t);
            mdev(ch)->smp.irq_kind = 1;
            kzmt_print(KZMT_INFO "%s: Thermal irq - %d\n", n, 1);
            brevon_fail_channel_ex(ch, 0);
            record(d, 1, raw);
            real = true;
        }
    }
    if (status & 0x800) {
        u32 raw = zmt_csr_read(ch, ZMT_SM_TEMP);
        s32 t = zmt_sm_temp_c(raw);
        // This trip point is fixed at 125 degrees C and does not follow core_limit: with
        // check_spurious a reading of 124 is dismissed and 125 fails the channel.
        if (check_spurious && t <= 124) {
            kzmt_print(KZMT_INFO "%s: Warning: Overtemperature spurious intr (Actual=%d C Trigger=%d C).\n", n,
                       (int)t, 125);
        } else {
            kzmt_print(KZMT_ERR "%s: WARNING: Overtemperature detected (%d C).\n", n, (int)t);
            mdev(ch)->smp.irq_kind = 2;
            kzmt_print(KZMT_INFO "%s: Thermal irq - %d\n", n, 2);
            brevon_fail_channel_ex(ch, 0);
            record(d, 8, raw);
            real = true;
        }
    }
    // Copied out under the lock so that the wake-up and the register reads that follow run without
    // holding it.
    zamtrel_spin_lock_irqsave(&d->poll_lock);
    u32 flags = d->smp.alert.flags, current = d->smp.alert.current;
    zamtrel_spin_unlock_irqrestore(&d->poll_lock);
    const struct zmt_control_device_ops *ops = zmt_control_device_ops_get();
    if (flags && ops && ops->poll_wake && d->control)
        ops->poll_wake(d);
    // Stores the range belonging to the last alert recorded, matching current and raw. When every
    // alarm was spurious, current is still zero and the range of an earlier handling stays in
    // place.
    if ((real || (status & 0x3000)) && current) {
        u16 lo = 0, hi = 0;
        zmt_sysmon_get_setpoint_range(ch, current, &lo, &hi);
        zamtrel_spin_lock_irqsave(&d->poll_lock);
        d->smp.alert.low = lo;
        d->smp.alert.high = hi;
        zamtrel_spin_unlock_irqrestore(&d->poll_lock);
    }
    // Bits 0x100 to 0x800 lie outside 0x30FF, so a status with a supply or temperature alarm
    // leaves the interrupt masked on return, even if it was judged spurious. A status of 0x2000
    // alone unmasks it.
    if (!(status & ~0x30FFu))
        brevon_intr_unmask(ch, k_alert_irq);
}

// ---- thermal throttling ---------------------------------------------------------------------------

void zmt_thermal_core_limits(struct zamtrel_channel *ch, u32 *on, u32 *off)
{
    // Throttling starts above off and reaches its full value at on; above on the channel is
    // failed. A limit of 85 gives off 78 and on 86.
    u32 l = mdev(ch)->smp.core_limit;
    *on = l + 1;
    *off = l - 7;
}

void zmt_thermal_nand_limits(struct zamtrel_channel *ch, u32 *on, u32 *off)
{
    // The band is narrower than the core's: a limit of 83 gives off 78 and on 84.
    u32 l = mdev(ch)->smp.nand_limit;
    *on = l + 1;
    *off = l - 5;
}

namespace {

void thermal_sample(struct zamtrel_channel *ch)
{
    struct zmt_smp_state *s = &mdev(ch)->smp;
    u32 raw = zmt_csr_read(ch, ZMT_SM_TEMP);
    // All ones: the card may have left the bus.
    if (raw == 0xFFFFFFFFu)
        brevon_check_bus_enumeration(ch);
    s->core_temp = zmt_sm_temp_c(raw);
    zmt_iir_step(&s->core_filter, s->core_temp);
    // The cached sensor value is divided by 10 to bring it to the whole degrees in which
    // nand_limit is kept.
    zmt_iir_step(&s->nand_filter, (s32)(smp_adc_max_nand_temp(ch) / 10));
}

}  // namespace

// Expects the master channel, since it fills the channel's own device while the sample at the end
// goes through the master's state.
void zmt_thermal_init(struct zamtrel_channel *ch)
{
    struct zamtrel_nand_device *d = dev_of(ch);
    struct zmt_smp_state *s = &d->smp;
    zmt_iir_init(&s->core_filter, 4, 7);
    zmt_iir_init(&s->nand_filter, 4, 7);
    kzmt_print(KZMT_INFO "%s: Thermal monitoring: %sabled\n", d->bus_name, d->thermal_monitoring ? "En" : "Dis");
    s->last_msg = 0;
    // A limit chosen earlier survives; only zero takes the default. The NAND limit, in contrast,
    // is reset to 83 on each call.
    if (s->core_limit == 0)
        s->core_limit = 85;
    s->irq_kind = 0;
    s->applied[0][0] = s->applied[0][1] = s->applied[0][2] = 0;
    s->nand_limit = 83;
    // Zero makes the first throttle step sample at once instead of waiting out the one-second
    // interval.
    s->last_thermal = 0;
    kzmt_print(KZMT_INFO "%s: Hardware temperature alarm set for %uC.\n", d->bus_name, s->core_limit);
    // Must follow the filter initialisation, as it feeds the first values into both filters.
    thermal_sample(ch);
}

// Linear ramp from 0 at off to 32 times base[0] at on. State is fixed point with shift fraction
// bits, so the limits are shifted up to match. With off 78, on 86, shift 7, base[0] 100 and a
// state of 82 degrees: 512 * 3200 / 8 = 204800, and >> 7 gives 1600. The product is 32 bits wide;
// with this range and shift base[0] must stay below 131072.
u32 zmt_thermal_curve(struct zamtrel_channel *ch, s32 state, u32 off, u32 on, u32 shift)
{
    struct zmt_smp_state *s = &mdev(ch)->smp;
    if (on <= off)
        return 0;   // no range to scale over
    s64 st = state, lo = (s64)off << shift, hi = (s64)on << shift;
    if (st > hi) {
        if (zmt_chan_state(ch) != ZAMTREL_CHANNEL_BAD) {
            kzmt_print(KZMT_ERR "%s: Thermal (%u C) over maximum (%u C) - disabling channel.\n", zmt_chan_name(ch),
                       (u32)(st >> shift), on - 1);
            brevon_fail_channel_ex(ch, 0);
        }
        // One more than the value last applied, so the delay keeps rising with each sample while
        // the temperature stays over the maximum, and it always differs enough to be written.
        return s->applied[0][0] + 1;
    }
    if (st > lo)
        return (u32)(((u32)(st - lo) * (s->base[0] * 32u) / (on - off)) >> shift);
    return 0;
}

u32 zmt_thermal_throttle_step(struct zamtrel_channel *ch, u64 now, u32 *t1, u32 *t2, u32 *t3)
{
    struct zamtrel_nand_device *d = dev_of(ch);
    struct zmt_smp_state *s = &d->smp;
    if (!d->thermal_monitoring) {
        *t1 = *t2 = *t3 = 0;
        return 0;
    }
    // Within a second of the last sample the applied values are handed back, so the regulation
    // sees no thermal change and the filters advance at most once a second.
    if (s->last_thermal && now - s->last_thermal <= 1000000ull) {
        *t1 = s->applied[0][0];
        *t2 = s->applied[0][1];
        *t3 = s->applied[0][2];
        return *t1;
    }
    s->last_thermal = now;
    thermal_sample(ch);
    u32 on, off;
    zmt_thermal_core_limits(ch, &on, &off);
    u32 c = zmt_thermal_curve(ch, s->core_filter.state, off, on, (u32)s->core_filter.shift);
    zmt_thermal_nand_limits(ch, &on, &off);
    u32 nv = zmt_thermal_curve(ch, s->nand_filter.state, off, on, (u32)s->nand_filter.shift);
    // The hotter source wins rather than the sum, and a tie is put down to the core. Both curves
    // have already run, so either one can have failed the channel.
    bool nand = nv > c;
    *t1 = nand ? nv : c;
    *t2 = *t3 = 0;
    u32 temp = nand ? (u32)s->nand_filter.output : (u32)s->core_filter.output;
    if (*t1) {
        // Counts throttling samples, not activations: one long episode adds one for each sample.
        s->throttle_count++;
        s->throttle_last = kzmt_get_seconds();
        s->throttle_temp = temp;
        s->throttle_reason = nand ? 2 : 1;
    } else {
        s->throttle_temp = 0;
        s->throttle_reason = 0;
    }
    return *t1;
}

void zmt_thermal_report(struct zamtrel_channel *ch, u32 t1, u64 now)
{
    if (zmt_chan_state(ch) == ZAMTREL_CHANNEL_BAD)
        return;
    struct zmt_smp_state *s = &dev_of(ch)->smp;
    // The value applied before this pass. The report therefore has to run before
    // zmt_write_regulation_step, which overwrites it with t1 and would hide the change between on
    // and off.
    u32 p = s->applied[0][0];
    u32 core = (u32)s->core_filter.output, nand = (u32)s->nand_filter.output;
    const char *n = zmt_chan_name(ch);
    if (p == 0 && t1 != 0) {
        kzmt_print(KZMT_INFO "%s: Thermal throttling activated (core %u C, nand %u C), please increase your BIOS "
                             "fan speed settings\n", n, core, nand);
        s->last_msg = now;
    } else if (p != 0 && t1 == 0) {
        kzmt_print(KZMT_INFO "%s: Thermal throttling deactivated (core %u C, nand %u C)\n", n, core, nand);
        // A change of state is logged at once and also restarts the one-minute interval of the
        // repeated message.
        s->last_msg = now;
    } else if (t1 != 0 && now - s->last_msg > 60000000ull) {
        kzmt_print(KZMT_INFO "%s: Thermal throttling active (core %u C, nand %u C), please increase your BIOS fan "
                             "speed settings\n", n, core, nand);
        s->last_msg = now;
    }
}

// ---- write regulation ------------------------------------------------------------------------------

u32 zmt_write_regulation_scale(u32 v)
{
    // Capping first keeps the result within 0 to 100000, so 250000 becomes 25000. The 64-bit type
    // is needed because the product can reach 100000000000.
    u64 c = v > 1000000u ? 1000000u : v;
    return (u32)(c * 100000u / 1000000u);
}

// Does not take reg_mutex itself; the caller holds it, because zmt_write_regulation_lock changes
// the same register and reg_stale. For each component the largest request is written on top of the
// base: with thermal 500, power 200, lifetime 0 and base 100 the register gets 600, and once
// thermal drops to 0 it gets 300.
void zmt_write_regulation_step(struct zamtrel_channel *ch, const u32 t[3], const u32 p[3], const u32 l[3])
{
    struct zmt_smp_state *s = &mdev(ch)->smp;
    const u32 *src[3] = {t, p, l};
    const u32 group[3] = {ZMT_REG_THERMAL, ZMT_REG_POWER, ZMT_REG_LIFETIME};
    const u32 reg[3] = {ZMT_THROTTLE_REG1, ZMT_THROTTLE_REG2, ZMT_THROTTLE_REG3};
    for (u32 c = 0; c < 3; c++) {
        // Only the first component can be stale, as lock entry overwrites register 0x94 alone. The
        // flag forces a write even when the three requests are unchanged.
        const bool stale = c == 0 && s->reg_stale;
        if (!stale && t[c] == s->applied[0][c] && p[c] == s->applied[1][c] && l[c] == s->applied[2][c])
            continue;
        if (stale)
            s->reg_stale = 0;
        u32 m = t[c];
        if (p[c] > m)
            m = p[c];
        if (l[c] > m)
            m = l[c];
        if (c == 0) {
            // The total counts each write of the first component, including one forced by the
            // stale flag, while a source is counted only if its own request changed. The base is
            // left out of the sums.
            s->stat_count[ZMT_REG_TOTAL]++;
            s->stat_sum[ZMT_REG_TOTAL] += zmt_write_regulation_scale(m);
            for (u32 k = 0; k < 3; k++)
                if (src[k][0] != s->applied[k][0]) {
                    s->stat_count[group[k]]++;
                    s->stat_sum[group[k]] += zmt_write_regulation_scale(src[k][0]);
                }
            // Register 0x94 of the master and every channel behind it.
            for (struct zamtrel_channel *x = ch; x; x = x->chain_next)
                zmt_csr_write(x, reg[0], m + s->base[0]);
        } else {
            zmt_csr_write(ch, reg[c], m + s->base[c]);
        }
        // Each source's own request is kept, not the maximum, so a change in a weaker source is
        // noticed and the averages can be split by source.
        for (u32 k = 0; k < 3; k++)
            s->applied[k][c] = src[k][c];
    }
}

void zmt_write_regulation_average(struct zamtrel_channel *ch)
{
    struct zmt_smp_state *s = &mdev(ch)->smp;
    if (!s->avg_ready)
        return;
    // The total is read back from the register, so it also reflects a delay parked there by lock
    // entry; the other averages come from the requests last applied.
    u32 r = zmt_csr_read(ch, ZMT_THROTTLE_REG1);
    (void)zmt_moving_avg_add(&s->avg[ZMT_REG_TOTAL], zmt_write_regulation_scale(r - s->base[0]));
    (void)zmt_moving_avg_add(&s->avg[ZMT_REG_THERMAL], zmt_write_regulation_scale(s->applied[0][0]));
    (void)zmt_moving_avg_add(&s->avg[ZMT_REG_POWER], zmt_write_regulation_scale(s->applied[1][0]));
    (void)zmt_moving_avg_add(&s->avg[ZMT_REG_LIFETIME], zmt_write_regulation_scale(s->applied[2][0]));
}

void zmt_write_regulation_lock(struct zamtrel_channel *ch)
{
    struct zamtrel_nand_device *d = dev_of(ch);
    // Can be called for any channel: it does nothing unless the device is its own master, the
    // registers are mapped and the mutex exists.
    if (!d || (d->master && d->master != d) || !ch->win.regs || !d->smp.reg_mutex_ready)
        return;
    struct zmt_smp_state *s = &d->smp;
    zamtrel_mutex_lock(&s->reg_mutex);
    s->throttle_delay = ZMT_LOCK_THROTTLE_DELAY;
    // Written as an absolute value, without the base that the regulation step adds.
    for (struct zamtrel_channel *x = ch; x; x = x->chain_next)
        zmt_csr_write(x, ZMT_THROTTLE_REG1, ZMT_LOCK_THROTTLE_DELAY);
    // What the regulation last applied no longer stands on the register:
    // its next step writes it again whatever the throttles ask.
    s->reg_stale = 1;
    zamtrel_mutex_unlock(&s->reg_mutex);
}

u32 zmt_lifetime_step(struct zamtrel_channel *, u64, u32 *l1, u32 *l2, u32 *l3)
{
    *l1 = *l2 = *l3 = 0;
    return 0;
}

// Writes the flag on every path, so calling it again after the MID state changes brings the
// decision up to date.
void zmt_lifetime_configure(struct zamtrel_channel *ch)
{
    struct zamtrel_nand_device *d = dev_of(ch);
    struct zmt_mid_state *m = &d->mid;
    if (!m->lifetime_allow[0]) {
        m->lifetime_enabled = 0;
        return;
    }
    // Both ratings are required; a zero in either one turns the extender off despite the
    // permission.
    if (m->rated_lifespan_days != 0 && m->rated_endurance_tb != 0) {
        kzmt_print(KZMT_INFO "%s: Lifetime extender enabled\n", d->bus_name);
        m->lifetime_enabled = 1;
    } else {
        kzmt_print(KZMT_INFO "%s: Lifetime extender disabled due to MID\n", d->bus_name);
        m->lifetime_enabled = 0;
    }
}
