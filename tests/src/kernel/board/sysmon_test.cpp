// The system monitor of a card brought up by the driver's own probe: the
// "<device>-smp" thread from bring-up to removal, the sensor caches and the
// "sensors" file, thermal throttling on a compressed clock (passes driven
// by hand with their own times), the alerts and the sensor commands.
#include "bringup_fixture.h"

#include "board/zmt_filters.h"
#include "board/zmt_i2c.h"
#include "board/zmt_sysmon.h"
#include "channel/lebmap/zmt_lebmap.h"
#include "channel/zmt_chan_csr.h"
#include "control/zmt_control.h"
#include "kzmt_info.h"

#include <zamtrel/zmt_ioctl.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace zmt_test {
namespace {

TEST(SysmonFilters, LowPassAndMovingAverage)
{
    zmt_iir_filter f;
    zmt_iir_init(&f, 4, 7);
    EXPECT_EQ(zmt_iir_step(&f, 80), 20);
    EXPECT_EQ(zmt_iir_step(&f, 80), 35);
    zmt_iir_init(&f, 1, 7);
    EXPECT_EQ(zmt_iir_step(&f, -3), -3);
    EXPECT_EQ(f.state, -384);
    zmt_iir_init(&f, 0, 7);
    EXPECT_EQ(zmt_iir_step(&f, 80), 0) << "a zero weight is refused, not divided by";

    zmt_moving_avg a;
    ASSERT_NE(zmt_moving_avg_alloc(&a, 60, 15), 0);
    EXPECT_EQ(zmt_moving_avg_add(&a, 100), 1u);
    for (int i = 1; i < 60; i++)
        (void)zmt_moving_avg_add(&a, 100);
    EXPECT_EQ(zmt_moving_avg_value(&a), 99u);
    zmt_moving_avg_free(&a);
    zmt_moving_avg z;
    EXPECT_EQ(zmt_moving_avg_alloc(&z, 0, 15), 0) << "an empty ring is refused";
    EXPECT_EQ(zmt_moving_avg_add(&z, 5), 0u);
    EXPECT_EQ(zmt_write_regulation_scale(2000000), 100000u);
    EXPECT_EQ(zmt_write_regulation_scale(5000), 500u);
}

class Sysmon : public bringup_fixture {
protected:
    zamtrel_nand_device *up(card::Settings s = small())
    {
        slot &c = plug(s);
        card_ = &c;
        EXPECT_TRUE(load({"brevon_load_midprom=0"}));
        return dev_of(c);
    }
    // The stop returns once the thread has said it is done; the thread
    // itself ends a moment later, so its name goes within a bound.
    static bool thread_gone(const std::string &name)
    {
        for (int i = 0; i < 10000 && thread_named(name); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return !thread_named(name);
    }
    static std::string sensors_text(zamtrel_nand_device *d)
    {
        std::vector<char> buf(4096);
        kzmt_info_data *dh = nullptr;
        EXPECT_EQ(kzmt_info_alloc_data_handle(d->smp.dir, buf.data(), buf.size(), &dh), 0);
        smp_sensors_show(&d->channel, dh);
        std::string s(buf.data(), kzmt_info_data_size_written(dh));
        kzmt_info_free_data_handle(dh);
        return s;
    }
    template <class F> static bool wait_for(F f)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!f()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    int ioctl(zamtrel_nand_device *d, u32 cmd, void *rec)
    {
        zmt_ctl_caller caller{1, 1};
        return zamtrel_control_ioctl(d, cmd, rec, &caller);
    }
    card::Faults &c_faults() { return card_->card->faults(); }
    slot *card_ = nullptr;
};

TEST_F(Sysmon, ThreadRunsFromBringUpToRemovalAndFillsTheSensorsFile)
{
    zamtrel_nand_device *d = up();
    ASSERT_NE(d, nullptr) << host_log();
    EXPECT_TRUE(thread_named("zmc0-smp"));
    ASSERT_TRUE(wait_for([&] { return __atomic_load_n(&d->smp.samples, __ATOMIC_ACQUIRE) > 0; }));
    ASSERT_NE(d->smp.dir, nullptr);
    EXPECT_EQ(sensors_text(d), "Node       ID   Name             Units    Value\n"
                               "controller 0x80 board            deg_C    40.0  \n"
                               "fpga       0x8c junction         deg_C    44.9  \n");
    EXPECT_EQ(smp_adc_board_temp(&d->channel), 400u);
    EXPECT_TRUE(logged("Thermal monitoring: Enabled")) << host_log();
    EXPECT_TRUE(logged("Hardware temperature alarm set for 85C."));

    {
        zamtrel_ioctl_sensors t;
        std::memset(&t, 0xAB, sizeof t);
        ASSERT_EQ(ioctl(d, ZAMTREL_IOCTL_QUERY_SENSORS, &t), 0);
        EXPECT_EQ(t.bytes[0], 2);
        EXPECT_EQ(t.bytes[1] | t.bytes[2] | t.bytes[3] | t.bytes[4] | t.bytes[5] | t.bytes[6] | t.bytes[7], 0);
        EXPECT_EQ(t.bytes[9], 128);
        EXPECT_EQ(t.bytes[12] | t.bytes[13] << 8, 400);
        EXPECT_EQ(t.bytes[17], 140);
        for (size_t i = 24; i < sizeof t.bytes; i++)
            ASSERT_EQ(t.bytes[i], 0) << i;
    }
    vmk::unload_report rep = unload();
    EXPECT_EQ(rep.leaked_allocations, 0u);
    EXPECT_EQ(vmk::kthread_count(), 0u);
}

// A monitor thread that cannot start fails its start and leaves nothing
// behind, so a later stop does not wait for a thread that never ran.
TEST_F(Sysmon, MonitorThatCannotStartUnwinds)
{
    zamtrel_nand_device *d = up();
    ASSERT_NE(d, nullptr) << host_log();
    brevon_smp_stop(&d->channel);
    EXPECT_TRUE(thread_gone("zmc0-smp"));
    vmk::kthread_fail_next_create(-ENOMEM, 1);
    EXPECT_LT(brevon_smp_start(&d->channel), 0);
    EXPECT_EQ(d->smp.ready, 0);
    EXPECT_EQ(d->smp.avg_ready, 0);
    brevon_smp_stop(&d->channel);  // returns at once
    ASSERT_EQ(brevon_smp_start(&d->channel), 0);
    EXPECT_TRUE(thread_named("zmc0-smp"));
}

// Upsets the card reports are counted by the interrupt path and forwarded
// by the monitor's next pass to the media event log, which adds them to the
// totals the "fpga_upsets" file shows.
TEST_F(Sysmon, UpsetsTheCardReportsAreForwardedToTheMediaEventLog)
{
    zamtrel_nand_device *d = up();
    ASSERT_NE(d, nullptr) << host_log();
    brevon_smp_stop(&d->channel);  // the pass below is this test's own
    zamtrel_channel *ch = &d->channel;
    ASSERT_NE(ch->lebmap, nullptr);
    const u32 entities = ch->lebmap->fpga_upsets;
    const u64 acks = card_->card->counters().seu_acks;
    c_faults().post_upset(card::Faults::Upset::single_bit);
    ASSERT_TRUE(wait_for([&] { return card_->card->counters().seu_acks == acks + 1; })) << host_log();
    c_faults().post_upset(card::Faults::Upset::multi_bit);
    ASSERT_TRUE(wait_for([&] { return card_->card->counters().seu_acks == acks + 2; })) << host_log();
    EXPECT_EQ(ch->seu_single + ch->seu_fatal + ch->seu_multi, 0u) << "not yet in the log";

    zmt_smp_pass(d, 10'000'000);
    EXPECT_EQ(ch->lebmap->fpga_upsets, entities + 1);
    EXPECT_EQ(ch->seu_single, 1u);
    EXPECT_EQ(ch->seu_fatal, 0u);
    EXPECT_EQ(ch->seu_multi, 1u);
    zmt_smp_pass(d, 10'100'000);
    EXPECT_EQ(ch->lebmap->fpga_upsets, entities + 1) << "nothing new: no further entity";
    EXPECT_EQ(ch->seu_single, 1u);
}

// A hot die, passes on a compressed clock: the filtered temperature climbs,
// the throttle rises on register 0x94 from 78 C and the channel fails above
// 86 C.
TEST_F(Sysmon, ThermalThrottleRisesWithTheFilteredTemperature)
{
    zamtrel_nand_device *d = up();
    ASSERT_NE(d, nullptr) << host_log();
    brevon_smp_stop(&d->channel);  // the passes below are this test's own
    // Stopping frees the averages; the step itself needs only the bases.
    u32 base = d->smp.base[0];
    ASSERT_GT(base, 0u);
    c_faults().set_die_temp_c(82);
    u64 now = 10'000'000;
    u32 seen = 0;
    for (int i = 0; i < 60; i++, now += 1'100'000)
        zmt_smp_pass(d, now);
    seen = zmt_csr_read(&d->channel, ZMT_THROTTLE_REG1) - base;
    // Filtered 82 C lies between 78 and 86: a partial throttle.
    EXPECT_GT(seen, 0u);
    EXPECT_LT(seen, 32 * base);
    EXPECT_EQ(d->smp.throttle_reason, 1u);
    EXPECT_GT(d->smp.throttle_count, 0u);
    EXPECT_TRUE(logged("Thermal throttling activated")) << host_log();
    EXPECT_EQ(zmt_chan_state(&d->channel), (u32)ZAMTREL_CHANNEL_RUNNING);

    c_faults().set_die_temp_c(40);
    for (int i = 0; i < 60; i++, now += 1'100'000)
        zmt_smp_pass(d, now);
    EXPECT_EQ(zmt_csr_read(&d->channel, ZMT_THROTTLE_REG1), base);
    EXPECT_TRUE(logged("Thermal throttling deactivated")) << host_log();

    c_faults().set_die_temp_c(95);
    for (int i = 0; i < 60; i++, now += 1'100'000)
        zmt_smp_pass(d, now);
    EXPECT_EQ(zmt_chan_state(&d->channel), (u32)ZAMTREL_CHANNEL_BAD);
    EXPECT_TRUE(logged("over maximum (85 C) - disabling channel.")) << host_log();
}

// A die reading of all ones makes the thermal sample look for a card that
// left the bus: the pass itself fails the channel.
TEST_F(Sysmon, ThermalSampleOfAllOnesFindsALostBus)
{
    zamtrel_nand_device *d = up();
    ASSERT_NE(d, nullptr) << host_log();
    brevon_smp_stop(&d->channel);  // the pass below is this test's own
    c_faults().set_lost_bus(true);
    zmt_smp_pass(d, d->smp.last_thermal + 2'000'000);
    EXPECT_EQ(zmt_chan_state(&d->channel), (u32)ZAMTREL_CHANNEL_BAD);
    EXPECT_TRUE(logged("Detected lost bus enumeration.")) << host_log();
    c_faults().set_lost_bus(false);
}

// Each alarm is judged on its own readings: an aux alarm whose readings are
// in range is spurious, a core alarm in the same status whose reading is not
// still fails the channel.
TEST_F(Sysmon, SpuriousAlarmDoesNotHideARealOne)
{
    zamtrel_nand_device *d = up();
    ASSERT_NE(d, nullptr) << host_log();
    c_faults().set_supplies_mv(800, -1);
    zmt_sysmon_handle_alerts(&d->channel, 0x600, true);
    EXPECT_TRUE(logged("Voltage 'aux' spurious intr.")) << host_log();
    EXPECT_TRUE(logged("Voltage 'core' is out of spec.")) << host_log();
    EXPECT_EQ(zmt_chan_state(&d->channel), (u32)ZAMTREL_CHANNEL_BAD);
    EXPECT_EQ(d->smp.alert.flags, 2u);
    EXPECT_EQ(d->smp.alert.current, 2u);
    EXPECT_EQ(d->smp.alert.low, 20753);
}

TEST_F(Sysmon, InjectedOverTemperatureFailsTheChannelAndRaisesAnEvent)
{
    zamtrel_nand_device *d = up();
    ASSERT_NE(d, nullptr) << host_log();
    EXPECT_EQ(is_nand_device_event_set(d), 0);
    u8 rec[25] = {};
    rec[4] = 0x08;   // over-temperature
    ASSERT_EQ(ioctl(d, ZAMTREL_IOCTL_SYSMON_SETPOINT, rec), 0);
    EXPECT_TRUE(logged("Setting alert overtemp. completion record=0x85e")) << host_log();
    EXPECT_TRUE(logged("WARNING: Overtemperature detected")) << host_log();
    EXPECT_EQ(zmt_chan_state(&d->channel), (u32)ZAMTREL_CHANNEL_BAD);
    EXPECT_EQ(is_nand_device_event_set(d), 1);

    // The alert record answer: 24 bytes and a zero byte 24, whatever the
    // caller's buffer held.
    u8 ans[25];
    std::memset(ans, 0, sizeof ans);
    ans[24] = 0xAA;
    ASSERT_EQ(ioctl(d, ZAMTREL_IOCTL_SYSMON_SETPOINT, ans), 0);
    EXPECT_EQ(ans[0], 8);
    EXPECT_EQ(ans[4], 8);
    EXPECT_EQ(ans[24], 0);
}

// A temperature alert the card reports through the completion ring is
// judged on the die reading, fails the channel and raises the device's
// event. The handler records the alert after it fails the channel, so the
// event is waited for in its own right.
TEST_F(Sysmon, AlertFromTheCardFailsTheChannel)
{
    zamtrel_nand_device *d = up();
    ASSERT_NE(d, nullptr) << host_log();
    brevon_smp_stop(&d->channel);  // only the alert may fail the channel here
    c_faults().set_die_temp_c(95);
    c_faults().post_sysmon_alert(0x100);
    EXPECT_TRUE(wait_for([&] { return is_nand_device_event_set(d) == 1; })) << host_log();
    EXPECT_EQ(zmt_chan_state(&d->channel), (u32)ZAMTREL_CHANNEL_BAD);
    EXPECT_TRUE(logged("WARNING: Temperature is too high (95 C).")) << host_log();
}

TEST_F(Sysmon, SetpointAndThrottleCommands)
{
    zamtrel_nand_device *d = up();
    ASSERT_NE(d, nullptr) << host_log();
    struct row {
        u32 selector;
        u8 answer_only;
        int rc;
        u16 low, high;
    } rows[] = {{4, 1, 0, 51882, 57344}, {2, 1, 0, 20753, 22937}, {4, 0, -EINVAL, 0, 0}, {9, 1, -EINVAL, 0, 0}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.selector);
        u8 rec[25] = {};
        rec[0] = (u8)r.selector;
        rec[24] = r.answer_only;
        std::memset(rec + 4, 0x5A, 12);
        EXPECT_EQ(ioctl(d, ZAMTREL_IOCTL_SYSMON_SETPOINT, rec), r.rc);
        if (r.rc == 0) {
            EXPECT_EQ(rec[20] | rec[21] << 8, r.low);
            EXPECT_EQ(rec[22] | rec[23] << 8, r.high);
            EXPECT_EQ(rec[4], 0);
        }
    }
    // Alert 1: set the alarm code, answer the range and the temperature.
    u8 rec[25] = {};
    rec[0] = 1;
    rec[22] = 0x40;
    rec[23] = 0xB3;
    ASSERT_EQ(ioctl(d, ZAMTREL_IOCTL_SYSMON_SETPOINT, rec), 0);
    EXPECT_EQ(card_->card->reg_image(0x51C), 0xC7B4B340u);
    EXPECT_EQ(rec[20] | rec[21] << 8, 35519);
    EXPECT_EQ(rec[22] | rec[23] << 8, 0xB340);

    u8 regs[16] = {};
    ASSERT_EQ(ioctl(d, ZAMTREL_IOCTL_SET_THROTTLE_REGS, regs), 0) << "both 0: nothing written";
    u32 v = 12345;
    std::memcpy(regs, &v, 4);
    ASSERT_EQ(ioctl(d, ZAMTREL_IOCTL_SET_THROTTLE_REGS, regs), 0);
    u8 q[16];
    std::memset(q, 0xEE, sizeof q);
    ASSERT_EQ(ioctl(d, ZAMTREL_IOCTL_QUERY_THROTTLE_REGS, q), 0);
    EXPECT_EQ(q[0] | q[1] << 8, 12345);
    EXPECT_EQ(q[12] | q[13] | q[14] | q[15], 0) << "no byte goes out as the buffer held it";

    zamtrel_ioctl_sysmon sm;
    std::memset(&sm, 0xEE, sizeof sm);
    ASSERT_EQ(ioctl(d, ZAMTREL_IOCTL_QUERY_SYSMON, &sm), 0);
    EXPECT_EQ(sm.nand_thermal_threshold, 84u);
    EXPECT_EQ(sm.reserved16 >> 8, 0);
    EXPECT_EQ(sm.reserved20, 0u);
}

// A board of type 4 has its sensors read over the bus from its
// system-monitor processors: the controller's at index 4 and, the card
// being its own board master, the adapter's at index 2. Their records fill
// the caches and the "sensors" file, each row named after the board part
// of its index; a NAND sensor reading 99.0 C at the first pass is disabled
// for good (out of the NAND average and maximum); a processor that then
// reports nothing keeps its last readings.
TEST_F(Sysmon, BoardProcessorsAreReadOverTheBus)
{
    card::Settings s = small();
    s.board_eeproms = true;
    s.board_type = 4;
    slot &c = plug(s);
    card_ = &c;
    card::BoardBus &bus = c.card->board();
    bus.set_sensor_records(card::kI2cSmpApp, false, {{137, 450}, {138, 990}, {139, 500}});
    bus.set_sensor_records(card::kI2cSmpApp, true, {{19, 3300}, {20, 1500}});
    bus.set_sensor_records(card::kI2cSmpAdapter, false, {{129, 312}});
    bus.set_sensor_records(card::kI2cSmpAdapter, true, {{29, 12000}, {30, 2500}});
    ASSERT_TRUE(load());
    zamtrel_nand_device *d = dev_of(c);
    ASSERT_NE(d, nullptr) << host_log();
    ASSERT_TRUE(wait_for([&] { return __atomic_load_n(&d->smp.samples, __ATOMIC_ACQUIRE) >= 2; })) << host_log();
    const std::string want = "Node       ID   Name             Units    Value\n"
                             "controller 0x80 board            deg_C    40.0  \n"
                             "fpga       0x8c junction         deg_C    44.9  \n"
                             "adapter    0x81 primary_front    deg_C    31.2  \n"
                             "mezz       0x89 NAND_0           deg_C    45.0  \n"
                             "mezz       0x8a NAND_1           deg_C    99.0  \n"
                             "mezz       0x8b NAND_2           deg_C    50.0  \n"
                             "adapter    0x1d 12.0V            volts    12.000\n"
                             "adapter    0x1e 12.0V            amps      2.500\n"
                             "mezz       0x13 3.3V             volts     3.300\n"
                             "mezz       0x14 3.3V             amps      1.500\n";
    EXPECT_EQ(sensors_text(d), want);
    EXPECT_TRUE(logged("Thermal sensor NAND_1 appears invalid, disabling.")) << host_log();
    EXPECT_EQ(smp_adc_max_nand_temp(&d->channel), 500u) << "NAND_1 no longer counts";
    EXPECT_EQ(smp_adc_avg_nand_temp(&d->channel), 475u);

    bus.set_sensor_records(card::kI2cSmpApp, false, {});
    const u64 seen = __atomic_load_n(&d->smp.samples, __ATOMIC_ACQUIRE);
    ASSERT_TRUE(wait_for([&] { return __atomic_load_n(&d->smp.samples, __ATOMIC_ACQUIRE) >= seen + 2; }));
    EXPECT_EQ(sensors_text(d), want) << "an empty report keeps the readings before it";
}

}  // namespace
}  // namespace zmt_test
