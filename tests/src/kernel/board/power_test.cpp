// The PCIe power monitor of a card brought up by the driver's own probe:
// the chip programmed at start, its readings in the sensor cache and the
// commands, the power throttle driven by hand on a compressed clock (the
// monitor thread stopped), the lock-mode hooks and the PCIe switch read.
#include "bringup_fixture.h"

#include "board/zmt_board_services.h"
#include "board/zmt_i2c.h"
#include "board/zmt_power.h"
#include "board/zmt_sysmon.h"
#include "channel/zmt_chan_csr.h"
#include "channel/zmt_channel.h"
#include "channel/zmt_completion.h"
#include "control/zmt_control.h"

#include <zamtrel/zmt_ioctl.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace zmt_test {
namespace {

class PowerMonitor : public bringup_fixture {
protected:
    zamtrel_nand_device *up(u32 draw_mw = 15000, bool monitor = true)
    {
        card::Settings s = small();
        s.power_monitor = monitor;
        s.board_power_mw = draw_mw;
        s.external_power = true;
        slot &c = plug(s);
        card_ = &c;
        EXPECT_TRUE(load({"brevon_load_midprom=0"}));
        return dev_of(c);
    }
    int ioctl(zamtrel_nand_device *d, u32 cmd, void *rec)
    {
        zmt_ctl_caller caller{1, 1};
        return zamtrel_control_ioctl(d, cmd, rec, &caller);
    }
    card::BoardBus &bus() { return card_->card->board(); }
    u32 reg(u32 off) { return card_->card->reg_image(off); }
    slot *card_ = nullptr;
};

u32 get32(const u8 *p) { return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24; }

TEST_F(PowerMonitor, StartProgramsTheChipAndTheReadingsReachTheCommands)
{
    zamtrel_nand_device *d = up();
    ASSERT_NE(d, nullptr) << host_log();
    EXPECT_EQ(d->power_monitor_present, 1);
    EXPECT_EQ(d->power_monitor_enabled, 1);
    EXPECT_TRUE(logged("PCIe power monitor enabled (master). Limit set to 24.750 watts.")) << host_log();
    EXPECT_EQ(bus().power_reg(0), 0x299F);
    EXPECT_EQ(bus().power_reg(2), 0x0084);
    EXPECT_EQ(bus().power_reg(21), 0xFFF0);
    EXPECT_EQ(bus().power_reg(22), 0x068D);
    EXPECT_EQ(bus().power_reg(20), 0x2902);   // 24750 mW: 41 x 600
    EXPECT_EQ(reg(BREVON_POWER_ALARM_ENABLE) & 1, 1u);

    zamtrel_channel *ch = &d->channel;
    EXPECT_EQ(brevon_power_monitor_bus_millivolts(ch), 12150u);
    u32 ma = brevon_power_monitor_current_milliamps(ch);
    EXPECT_NEAR((double)ma, 15000.0 * 1000 / 12150, 2.0);
    u32 mw = brevon_power_monitor_power_milliwatts(ch);
    EXPECT_EQ(mw, ma * 12150 / 1000);
    u32 limit = 0;
    ASSERT_EQ(brevon_power_monitor_get_limit(ch, &limit), 0);
    EXPECT_EQ(limit, 24600u);

    // Index 2 of the power cache: the bus millivolts and the current.
    u16 cmv = 0, cma = 0;
    u32 cmw = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (cmv == 0 && std::chrono::steady_clock::now() < deadline) {
        smp_adc_power_totals(ch, &cmv, &cma, &cmw);
        if (cmv == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(cmv, 12150);
    EXPECT_EQ(cma, ma);

    zamtrel_ioctl_sysmon sm;
    std::memset(&sm, 0xEE, sizeof sm);
    ASSERT_EQ(ioctl(d, ZAMTREL_IOCTL_QUERY_SYSMON, &sm), 0);
    const u8 *raw = (const u8 *)&sm;
    EXPECT_EQ(raw[16], 1);
    EXPECT_EQ(raw[18] | raw[19] << 8, 12150);
    EXPECT_EQ(get32(raw + 20), (u32)bus().power_reg(3) * 10);
    EXPECT_EQ(raw[36] | raw[37] << 8, 12150);
    EXPECT_EQ(raw[38] | raw[39] << 8, 12150);
    EXPECT_EQ(raw[40] | raw[41] << 8, (int)((u32)bus().power_reg(11) * 480000 / 19660));
    EXPECT_EQ(raw[42] | raw[43] << 8, (int)ma);

    u8 draw[16];
    std::memset(draw, 0xEE, sizeof draw);
    ASSERT_EQ(ioctl(d, ZAMTREL_IOCTL_QUERY_POWER_DRAW, draw), 0);
    EXPECT_EQ(get32(draw), 0u);
    EXPECT_EQ(get32(draw + 4), mw);
    EXPECT_EQ(get32(draw + 8) | get32(draw + 12), 0u);
}

// The limit programmed and read back, from the set-up and the set-point
// command.
TEST_F(PowerMonitor, LimitsAsTheChipHoldsThem)
{
    zamtrel_nand_device *d = up();
    ASSERT_NE(d, nullptr) << host_log();
    const struct {
        u32 limit;
        u16 word;
        u32 back;
    } rows[] = {{5000, 0x2902, 24600}, {1, 0x2902, 24600}, {25000, 0x2902, 24600}, {35000, 0x3A02, 34800}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.limit);
        brevon_power_monitor_setup(&d->channel, r.limit, false);
        EXPECT_EQ(bus().power_reg(20), r.word);
        u32 back = 0;
        ASSERT_EQ(brevon_power_monitor_get_limit(&d->channel, &back), 0);
        EXPECT_EQ(back, r.back);
    }
    u8 rec[25] = {};
    rec[0] = 16;
    rec[22] = (u8)30000;
    rec[23] = (u8)(30000 >> 8);
    ASSERT_EQ(ioctl(d, ZAMTREL_IOCTL_SYSMON_SETPOINT, rec), 0);
    EXPECT_EQ(d->power_limit_mw, 30000u);
    EXPECT_EQ(bus().power_reg(20), (30000 / 600) << 8 | 2);
    EXPECT_EQ(rec[22] | rec[23] << 8, 30000);
    EXPECT_EQ(rec[20] | rec[21] << 8, 0);
}

// A limit the chip does not take is reported and the device keeps its
// limit (it is not changed behind a success).
TEST_F(PowerMonitor, FailedLimitSetIsReported)
{
    zamtrel_nand_device *d = up();
    ASSERT_NE(d, nullptr) << host_log();
    u32 before = d->power_limit_mw;
    bus().set_absent(card::kI2cPowerMonitor, true);
    u8 rec[25] = {};
    rec[0] = 16;
    rec[22] = (u8)30000;
    rec[23] = (u8)(30000 >> 8);
    EXPECT_EQ(ioctl(d, ZAMTREL_IOCTL_SYSMON_SETPOINT, rec), -EIO);
    EXPECT_EQ(d->power_limit_mw, before);
    // Readings of a silent chip are 0; clearing its peaks fails.
    EXPECT_EQ(brevon_power_monitor_power_milliwatts(&d->channel), 0u);
    EXPECT_FALSE(brevon_power_monitor_present(&d->channel));
    u32 mask = 0x1F;
    EXPECT_EQ(ioctl(d, ZAMTREL_IOCTL_SENSOR_COMMAND, &mask), -1);
}

TEST_F(PowerMonitor, SensorCommandClearsThePeaks)
{
    zamtrel_nand_device *d = up(10000);
    ASSERT_NE(d, nullptr) << host_log();
    bus().set_power_draw(20000);
    bus().set_power_draw(10000);
    u32 high = brevon_power_monitor_power_peak(&d->channel);
    EXPECT_NEAR((double)high, 20000.0, 30.0);
    u32 mask = 0x1F;
    ASSERT_EQ(ioctl(d, ZAMTREL_IOCTL_SENSOR_COMMAND, &mask), 0);
    EXPECT_NEAR((double)brevon_power_monitor_power_peak(&d->channel), 10000.0, 30.0);
}

// Over the limit on a board of type 2: the alarm starts the throttle, the
// level rises by 10 per 100 ms sample up to 256 (32 x base on register 0x94
// and, under 34750 mW, on 0x90 and 0x98 too), and falls by 10 back to idle
// once the draw is under the limit; the power alert lives while it throttles.
TEST_F(PowerMonitor, ThrottleFollowsTheAlarmAndTheFilteredPower)
{
    zamtrel_nand_device *d = up(10000);
    ASSERT_NE(d, nullptr) << host_log();
    zamtrel_channel *ch = &d->channel;
    brevon_smp_stop(ch);  // the passes below are this test's own
    // The alarm is latched below by hand, as the interrupt path would.
    brevon_intr_mask(ch, BREVON_POWER_ALARM_IRQ);
    bus().set_power_draw(30000);
    d->board_type = 2;
    d->power_limit_mw = 25000;
    ASSERT_EQ(d->board_master, 1);
    const u32 base[3] = {d->smp.base[0], d->smp.base[1], d->smp.base[2]};
    ASSERT_GT(base[0], 0u);

    // Samples without an alarm: the filter follows the draw, nothing throttles.
    u64 now = 50'000'000;
    for (int i = 0; i < 60; i++, now += 100'001)
        zmt_smp_pass(d, now);
    EXPECT_EQ(d->smp.power_state, 0u);
    EXPECT_GT(d->smp.power_filter.output, 25000);
    EXPECT_EQ(zmt_csr_read(ch, ZMT_THROTTLE_REG1), base[0]);

    ASSERT_TRUE(bus().power_alarm()) << "30 W over a 24.6 W limit";
    EXPECT_NE(zmt_csr_read(ch, BREVON_POWER_ALARM_STATUS) & (1u << 14), 0u);
    brevon_power_alarm_check(ch);
    EXPECT_EQ(d->smp.power_alarm, 1u);
    zmt_smp_pass(d, now);
    EXPECT_EQ(d->smp.power_state, 1u);
    EXPECT_EQ(d->smp.power_alarm, 0u);
    EXPECT_EQ(d->smp.power_level, 10u);
    EXPECT_EQ(d->smp.alert.flags & 16, 16u);
    EXPECT_EQ(d->smp.alert.current, 16u);
    EXPECT_EQ(d->smp.alert.high, 24600);
    EXPECT_NEAR((double)d->smp.alert.raw, 30000.0, 30.0);

    u32 last = d->smp.power_level;
    for (int i = 0; i < 80 && d->smp.power_level < 256; i++) {
        now += 100'001;
        zmt_smp_pass(d, now);
        u32 l = d->smp.power_level;
        EXPECT_TRUE(l == last || l == last + 10 || l == 256) << last << " -> " << l;
        last = l;
    }
    ASSERT_EQ(d->smp.power_level, 256u);
    EXPECT_EQ(zmt_csr_read(ch, ZMT_THROTTLE_REG1), base[0] + 32 * base[0]);
    EXPECT_EQ(zmt_csr_read(ch, ZMT_THROTTLE_REG2), base[1] + 32 * base[1]);
    EXPECT_EQ(zmt_csr_read(ch, ZMT_THROTTLE_REG3), base[2] + 32 * base[2]);
    EXPECT_GT(d->smp.power_count, 0u);
    u32 shared = 0;
    ASSERT_EQ(zmt_adapter_power_get(&zmt_adapters, d->adapter_serial_key, &shared), 0);
    EXPECT_EQ(shared, 256u);

    bus().set_power_draw(10000);
    for (int i = 0; i < 200 && d->smp.power_state == 1; i++) {
        now += 100'001;
        zmt_smp_pass(d, now);
        __atomic_store_n(&d->smp.power_alarm, 0u, __ATOMIC_RELEASE);
    }
    EXPECT_EQ(d->smp.power_state, 0u);
    EXPECT_EQ(d->smp.power_level, 0u);
    EXPECT_EQ(d->smp.alert.flags & 16, 0u);
    EXPECT_EQ(d->smp.alert.current, 0u);
    EXPECT_EQ(zmt_csr_read(ch, ZMT_THROTTLE_REG1), base[0]);
}

// With a 35 W limit only the first write-throttle value follows the level;
// a controller that is not the board master takes the shared level without
// reading the chip.
TEST_F(PowerMonitor, HighLimitThrottlesOnlyTheFirstValueAndOthersFollowTheMaster)
{
    zamtrel_nand_device *d = up(15000);
    ASSERT_NE(d, nullptr) << host_log();
    zamtrel_channel *ch = &d->channel;
    brevon_smp_stop(ch);
    d->board_type = 7;
    d->power_limit_mw = 35000;
    d->smp.power_level = 80;
    __atomic_store_n(&d->smp.power_alarm, 1u, __ATOMIC_RELEASE);
    u32 p[3] = {7, 8, 9};
    EXPECT_EQ(zmt_power_throttle_compute(ch, &p[0], &p[1], &p[2]), 81u);
    EXPECT_EQ(p[0], (d->smp.base[0] * 81) >> 3);
    EXPECT_EQ(p[1], 8u);
    EXPECT_EQ(p[2], 9u);

    __atomic_store_n(&d->smp.power_alarm, 0u, __ATOMIC_RELEASE);
    d->board_master = 0;
    ASSERT_EQ(zmt_adapter_power_set(&zmt_adapters, d->adapter_serial_key, 120), 0);
    u64 starts = bus().starts();
    u32 q[3] = {0, 0, 0};
    d->smp.power_state = 1;
    (void)zmt_power_throttle_step(ch, 90'000'000, &q[0], &q[1], &q[2]);
    EXPECT_EQ(d->smp.power_level, 120u);
    EXPECT_EQ(q[0], (d->smp.base[0] * 120) >> 3);
    EXPECT_EQ(bus().starts(), starts) << "no chip read off the board master";
    d->board_master = 1;
}

// The card's alarm reaches the driver through the completion ring: the
// interrupt path latches it and the running monitor starts throttling.
TEST_F(PowerMonitor, AlarmInterruptStartsTheThrottle)
{
    zamtrel_nand_device *d = up(10000);
    ASSERT_NE(d, nullptr) << host_log();
    EXPECT_EQ(d->smp.alert.flags & 16, 0u);
    bus().set_power_draw(30000);
    EXPECT_TRUE(bus().power_alarm());
    // The flag goes up first; the record (current alert, peak, limit) is
    // filled after the chip reads, outside the spin lock.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (((__atomic_load_n(&d->smp.alert.flags, __ATOMIC_ACQUIRE) & 16) == 0 ||
            __atomic_load_n(&d->smp.alert.current, __ATOMIC_ACQUIRE) == 0) &&
           std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(d->smp.alert.flags & 16, 16u) << host_log();
    EXPECT_EQ(d->smp.alert.current, 16u);
    EXPECT_GE(bus().power_alarms(), 1u);
}

// Lock mode: the hardware hooks, and writes parked at the lock-mode delay on
// register 0x94 until the monitor's first pass after the release.
TEST_F(PowerMonitor, LockModeHooks)
{
    zamtrel_nand_device *d = up();
    ASSERT_NE(d, nullptr) << host_log();
    zamtrel_channel *ch = &d->channel;
    brevon_smp_stop(ch);  // the passes below are this test's own
    const u32 base = d->smp.base[0];
    u64 now = 50'000'000;
    zmt_smp_pass(d, now);
    ASSERT_EQ(zmt_csr_read(ch, ZMT_THROTTLE_REG1), base);
    zamtrel_ioctl_lock lk{};
    lk.op = 1;
    ASSERT_EQ(ioctl(d, ZAMTREL_IOCTL_LOCK, &lk), 0);
    EXPECT_EQ(zmt_csr_read(ch, ZMT_THROTTLE_REG1), ZMT_LOCK_THROTTLE_DELAY);
    zmt_smp_pass(d, now += 100'001);
    EXPECT_EQ(zmt_csr_read(ch, ZMT_THROTTLE_REG1), ZMT_LOCK_THROTTLE_DELAY) << "no regulation while locked";
    EXPECT_EQ(reg(BREVON_POWER_ALARM_ENABLE), 0u);
    EXPECT_EQ(reg(BREVON_LOCK_CTL), 2u);
    EXPECT_NE(zmt_csr_read(ch, 0x500) & BREVON_POWER_ALARM_IRQ, 0u);
    EXPECT_EQ(ch->strict_sync, 1);
    lk.op = 0;
    ASSERT_EQ(ioctl(d, ZAMTREL_IOCTL_LOCK, &lk), 0);
    EXPECT_EQ(reg(BREVON_LOCK_CTL2), 1u);
    EXPECT_EQ(reg(BREVON_LOCK_CTL), 1u);
    EXPECT_EQ(zmt_csr_read(ch, 0x500) & BREVON_POWER_ALARM_IRQ, 0u);
    EXPECT_EQ(reg(BREVON_POWER_ALARM_ENABLE), 1u);
    zmt_smp_pass(d, now += 100'001);
    EXPECT_EQ(zmt_csr_read(ch, ZMT_THROTTLE_REG1), base) << "the regulation takes the register back";
}

TEST_F(PowerMonitor, PcieSwitchRead)
{
    zamtrel_nand_device *d = up();
    ASSERT_NE(d, nullptr) << host_log();
    u8 out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    ASSERT_EQ(brevon_pcie_switch_read(&d->channel, 0x63C, out), 0);
    EXPECT_EQ(out[0], 4) << "external power";
    EXPECT_EQ(out[1] | out[2] | out[3], 0);
    EXPECT_EQ(zmt_board_switch_external_power(d), 1);
    EXPECT_EQ(brevon_pcie_switch_read(&d->channel, 0x63C, nullptr), -1);
    bus().set_absent(card::kI2cPcieSwitch, true);
    EXPECT_EQ(brevon_pcie_switch_read(&d->channel, 0x63C, out), -2);
    EXPECT_EQ(zmt_board_switch_external_power(d), 0);
}

TEST_F(PowerMonitor, CardWithoutAMonitor)
{
    zamtrel_nand_device *d = up(15000, false);
    ASSERT_NE(d, nullptr) << host_log();
    EXPECT_EQ(d->power_monitor_present, 0);
    EXPECT_EQ(d->power_monitor_enabled, 0);
    EXPECT_TRUE(logged("PCIe power monitor") == false) << host_log();
    u32 p[3] = {0, 0, 0};
    EXPECT_EQ(zmt_power_throttle_step(&d->channel, 1'000'000, &p[0], &p[1], &p[2]), 0u);
}

}  // namespace
}  // namespace zmt_test
