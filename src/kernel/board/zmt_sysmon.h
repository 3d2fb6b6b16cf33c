// The system monitor of a master controller: the "<device>-smp" thread that
// wakes every 20 ms and runs the throttles and the write regulation, samples
// the board sensors once a second into per-sensor caches, watches the fan
// and forwards FPGA upset counts; the readers of the caches and the
// "sensors" info file; the FPGA system-monitor alerts and setpoints; the
// thermal throttle and the write regulation that applies the throttles.
//
// Thread control and the info file run in probe and remove context; the
// readers in any thread context (they take the sensor spin lock); the alert
// handler in thread or interrupt-thread context.
#ifndef ZMT_SYSMON_H
#define ZMT_SYSMON_H

#include <zamtrel/zmt_types.h>

#include "board/zmt_filters.h"
#include "kzmt_lock.h"

struct zamtrel_channel;
struct zamtrel_nand_device;
struct kzmt_info_node;
struct kzmt_info_data;

enum { ZMT_SMP_TEMP = 0, ZMT_SMP_POWER = 1, ZMT_SMP_FAN = 2, ZMT_SMP_CLASSES = 3, ZMT_SMP_SENSORS = 8 };
#define ZMT_SMP_SOURCE_LINK 1u
#define ZMT_SMP_CACHE_BYTES 1024u
#define ZMT_SMP_CACHE_ENTRIES 128u

struct smp_adc_entry {
    u8 id;
    u32 value;
};

struct smp_adc_cursor {
    u8 sensor;
    u8 entry;
};

// The alert record of a device (under its "zmt_poll" lock).
struct zmt_sysmon_alert {
    u32 current;      // the bit of the last alert recorded
    u32 flags;        // the alerts of the last handling; non-zero: a device event
    u64 time;         // wall-clock seconds of the last handling
    u32 raw;          // the reading that triggered the last alert
    u16 low, high;    // its setpoint range
};

enum { ZMT_REG_TOTAL = 0, ZMT_REG_THERMAL = 1, ZMT_REG_POWER = 2, ZMT_REG_LIFETIME = 3 };

struct zmt_smp_state {
    // The thread and its stop handshake.
    zamtrel_condvar cv;            // "<device>_smp_cv"
    zamtrel_spinlock lk;           // "<device>_smp_lk"
    zamtrel_condvar done_cv;       // broadcast when the thread ended
    char cv_name[48], lk_name[48];
    u8 ready;                      // cv and lk made
    u8 stop;
    u8 running;                    // under lk
    // The caches (under the sensor lock, which lives as long as the device).
    zamtrel_spinlock sensor_lock;  // "zmt_sensors"
    u8 sensor_lock_ready;
    struct smp_adc_entry *cache[ZMT_SMP_CLASSES][ZMT_SMP_SENSORS];
    u8 count[ZMT_SMP_CLASSES][ZMT_SMP_SENSORS];
    u8 node_type[ZMT_SMP_SENSORS];
    u8 temp_src[ZMT_SMP_SENSORS], power_src[ZMT_SMP_SENSORS];
    // Where the sensors are read: ZMT_SMP_SOURCE_LINK over the
    // management-processor link, anything else the board I2C bus (the
    // value at creation; no board served today has a link).
    u32 source_mode;
    u64 last_sample, last_avg, last_fan_check, last_fan_msg, last_endurance;
    u8 disabled[3];
    u8 disabled_count;
    u8 validity_done;
    u64 passes;                    // monitor passes since the start
    u64 samples;                   // sampling rounds since the start
    struct kzmt_info_node *dir;    // "smp" in the device's info directory

    // Thermal throttling.
    u32 core_limit;                // degrees C (85)
    u32 nand_limit;                // degrees C (83)
    s32 core_temp;
    struct zmt_iir_filter core_filter, nand_filter;
    u64 last_thermal;
    u32 throttle_reason, throttle_temp;
    u64 throttle_count, throttle_last;
    u32 irq_kind;
    u64 last_msg;
    u32 cap_installed;

    // PCIe power throttle: state (0 idle, 1 throttling), the alarm latch
    // (set by the interrupt path, cleared by the thread), the last sample
    // time (us), the filtered milliwatts, the level 0..256, how often and
    // when (wall-clock seconds) a computation throttled.
    u32 power_state;
    u32 power_alarm;
    u64 power_sample;
    struct zmt_iir_filter power_filter;
    u32 power_level;
    u64 power_count, power_last;

    // Write regulation: register bases, components last applied per source
    // (thermal, power, lifetime), statistics and one-minute averages
    // (total, thermal, power, lifetime).
    // The regulation mutex ("zmt_smp_reg", as long as the device) is held
    // while the thread programs the registers and while lock entry parks
    // register 0x94 at the lock-mode delay.
    zamtrel_mutex reg_mutex;
    u8 reg_mutex_ready;
    u32 throttle_delay;            // the delay lock entry last set, 0 none
    u8 reg_stale;                  // register 0x94 holds the lock-mode delay
    u32 base[3];
    u32 applied[3][3];
    u64 stat_count[4], stat_sum[4];
    struct zmt_moving_avg avg[4];
    u8 avg_ready;

    struct zmt_sysmon_alert alert;
};

// ---- thread -------------------------------------------------------------------------------
// Device lifetime: the sensor lock (controller start, before any reader).
void zmt_smp_device_init(struct zamtrel_nand_device *dev);
// The sensor table of a board without a management link: sensor index i
// is carried by board part i (0 the controller, 1 the FPGA, 2 the adapter,
// ...; see smp_node_name).
void zmt_smp_sensors_default(struct zamtrel_nand_device *dev);
void zmt_smp_device_destroy(struct zamtrel_nand_device *dev);
// On a master device with a running channel: thermal set-up, the
// regulation's bases and averages, then the thread. 0 or a negative code
// (nothing left started). Others: 0.
int brevon_smp_start(struct zamtrel_channel *ch);
// Stops the thread and waits for it (bounded waits of 100 ms each, repeated
// while the thread runs); frees the averages. Safe when never started.
void brevon_smp_stop(struct zamtrel_channel *ch);
void brevon_smp_wake(struct zamtrel_channel *ch);
// One pass of the loop's work (what the thread does after each wait).
void zmt_smp_pass(struct zamtrel_nand_device *dev, u64 now);

// ---- caches -----------------------------------------------------------------------------------
void smp_adc_cursor_reset(struct smp_adc_cursor *c);
bool smp_adc_temp_next(struct zamtrel_channel *ch, struct smp_adc_cursor *c, u8 *node, u8 *id, u32 *value);
bool smp_adc_power_next(struct zamtrel_channel *ch, struct smp_adc_cursor *c, u8 *node, u8 *id, u32 *value);
bool smp_adc_tach_next(struct zamtrel_channel *ch, struct smp_adc_cursor *c, u8 *node, u8 *id, u32 *value);
// Stores n 5-byte records {u8 id, u32 value} of a sample block.
void smp_adc_store(struct zamtrel_channel *ch, u32 cls, u32 index, const u8 *block, u32 bytes);
u32 smp_adc_board_temp(struct zamtrel_channel *ch);
u32 smp_adc_avg_nand_temp(struct zamtrel_channel *ch);
u32 smp_adc_max_nand_temp(struct zamtrel_channel *ch);
u32 smp_adc_min_temp(struct zamtrel_channel *ch);
bool smp_is_nand_temp_id(u8 id);
bool smp_temp_sensor_enabled(struct zamtrel_channel *ch, u8 id);
void smp_adc_power_totals(struct zamtrel_channel *ch, u16 *mv, u16 *ma, u32 *mw);
s32 brevon_temp_chip_read_local(struct zamtrel_channel *ch);
// FPGA die temperature in tenths of a degree C.
s32 zmt_fpga_die_tenths(struct zamtrel_channel *ch);

const char *smp_sensor_name(u32 cls, u8 id);
const char *smp_node_name(u8 type);
const char *smp_unit_name(u32 cls, u8 id);
u32 smp_unit_divisor(u32 cls);
// The "sensors" text (header and rows).
int smp_sensors_show(struct zamtrel_channel *ch, struct kzmt_info_data *dh);
// The "smp" directory of a registered master device and its "sensors" node.
void smp_info_create(struct zamtrel_nand_device *dev);
void smp_info_remove(struct zamtrel_nand_device *dev);

// ---- alerts, thermal throttling, write regulation -------------------------------------------
// The FPGA system monitor's readings: the supplies' good ranges
// (inclusive; core 0.949 .. 1.048 V, aux 2.373 .. 2.622 V), a supply
// reading in millivolts and a temperature reading in degrees C (a signed
// byte).
#define ZMT_SM_CORE_LO 20754u
#define ZMT_SM_CORE_HI 22936u
#define ZMT_SM_AUX_LO 51883u
#define ZMT_SM_AUX_HI 57343u
s32 zmt_sm_millivolts(u32 reading);
s32 zmt_sm_temp_c(u32 reading);
void zmt_sysmon_set_setpoint(struct zamtrel_channel *ch, u32 alert, u16 low, u16 high);
void zmt_sysmon_get_setpoint_range(struct zamtrel_channel *ch, u32 alert, u16 *low, u16 *high);
void zmt_sysmon_handle_alerts(struct zamtrel_channel *ch, u32 status, bool check_spurious);
void zmt_sysmon_init_setpoints(struct zamtrel_channel *ch);
void zmt_thermal_init(struct zamtrel_channel *ch);
u32 zmt_thermal_throttle_step(struct zamtrel_channel *ch, u64 now, u32 *t1, u32 *t2, u32 *t3);
void zmt_thermal_report(struct zamtrel_channel *ch, u32 t1, u64 now);
void zmt_thermal_core_limits(struct zamtrel_channel *ch, u32 *on, u32 *off);
void zmt_thermal_nand_limits(struct zamtrel_channel *ch, u32 *on, u32 *off);
// The curve of one filter state: its first value (the second and third are 0).
u32 zmt_thermal_curve(struct zamtrel_channel *ch, s32 state, u32 off, u32 on, u32 shift);
void zmt_write_regulation_step(struct zamtrel_channel *ch, const u32 t[3], const u32 p[3], const u32 l[3]);
void zmt_write_regulation_average(struct zamtrel_channel *ch);
u32 zmt_write_regulation_scale(u32 v);
u32 zmt_lifetime_step(struct zamtrel_channel *ch, u64 now, u32 *l1, u32 *l2, u32 *l3);
// Decides from the MID (permission, rated lifespan and endurance) whether
// the lifetime extender is enabled; at channel set-up and by the governor
// commands.
void zmt_lifetime_configure(struct zamtrel_channel *ch);
// Lock entry: on the master channel, the write-throttle delay 1,000,000 on
// register 0x94 of every channel of the card under the regulation mutex;
// the monitor's first pass after lock mode programs the register again.
#define ZMT_LOCK_THROTTLE_DELAY 1000000u
void zmt_write_regulation_lock(struct zamtrel_channel *ch);

// Window registers of the FPGA system monitor and the write throttle.
#define ZMT_SM_TEMP 0x510u
#define ZMT_SM_VCCINT 0x514u
#define ZMT_SM_VCCAUX 0x518u
#define ZMT_SM_TEMP_ALARM 0x51Cu
#define ZMT_SM_CAP_HIGH 0x548u
#define ZMT_SM_CAP_LOW 0x54Cu
#define ZMT_SM_CAP 0x550u
#define ZMT_SM_VCCINT_MINMAX 0x55Cu
#define ZMT_SM_VCCAUX_MINMAX 0x560u
#define ZMT_THROTTLE_REG1 0x94u
#define ZMT_THROTTLE_REG2 0x90u
#define ZMT_THROTTLE_REG3 0x98u

#endif
