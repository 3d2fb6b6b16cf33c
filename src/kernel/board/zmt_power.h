// The PCIe power monitor on the board I2C bus, the power throttle of the
// system monitor, the hardware side of the control interface's lock mode
// and the one read of the board's PCIe switch that controller start makes.
//
// The monitor is a chip of 16-bit registers at 0x80, transferred high byte
// first. Every chip access runs on the master channel of the channel given
// and takes one locked bus claim (board/zmt_i2c.h): these functions sleep
// and must not be called in interrupt context or under a spin lock. A board
// whose power-monitor locator names the management-controller link has no
// chip to program; without that link on these boards its readings are 0.
//
// The throttle step runs in the master device's monitor thread; the alarm
// latch is set from the interrupt path (brevon_power_alarm_check) and
// cleared by that thread, a 32-bit word written whole.
#ifndef ZMT_POWER_H
#define ZMT_POWER_H

#include <zamtrel/zmt_types.h>

struct zamtrel_channel;

#define BREVON_POWER_ALARM_STATUS 0x73Cu   // bit 14: the power alarm fired
#define BREVON_POWER_ALARM_ENABLE 0xC00u
#define BREVON_POWER_ALARM_REARM 0xC04u
#define BREVON_LOCK_CTL 0xC10u
#define BREVON_LOCK_CTL2 0xC14u
#define BREVON_POWER_ALARM_IRQ (1u << 26)
#define ZMT_POWER_ALERT 16u

// ---- chip access -----------------------------------------------------------------------------
// 0 or -1. A read whose read address is not acknowledged still clocks in
// both data bytes and answers -1.
int brevon_power_monitor_read(struct zamtrel_channel *ch, u8 reg, u16 *value);
int brevon_power_monitor_read_unlocked(struct zamtrel_channel *ch, u8 reg, u16 *value);
int brevon_power_monitor_write(struct zamtrel_channel *ch, u8 reg, u16 value);
int brevon_power_monitor_reset(struct zamtrel_channel *ch);

// ---- readings (0 when a read fails) ------------------------------------------------------
u32 brevon_power_monitor_bus_millivolts(struct zamtrel_channel *ch);
u32 brevon_power_monitor_current_milliamps(struct zamtrel_channel *ch);
u32 brevon_power_monitor_power_milliwatts(struct zamtrel_channel *ch);
// The board's draw in milliwatts: over the management link, the sum of the
// power readings of the nodes on the driver's path; without a link, the
// power monitor's reading.
u32 brevon_power_draw_milliwatts(struct zamtrel_channel *ch);
u32 brevon_power_monitor_shunt_microvolts(struct zamtrel_channel *ch);
u32 brevon_power_monitor_power_peak(struct zamtrel_channel *ch);
// The first failed read's result (0 when both were read); either output
// may be null.
int brevon_power_monitor_bus_peaks(struct zamtrel_channel *ch, u16 *first, u16 *second);
// Writes an output only when its read succeeded.
void brevon_power_monitor_shunt_peaks(struct zamtrel_channel *ch, u32 *first, u32 *second);
// Mask bits 0..4: registers 9, 10, 11, 7, then 8 (only when nothing failed
// before it). 0, or -1 when a write failed.
int brevon_power_monitor_clear_peaks(struct zamtrel_channel *ch, u32 mask);
bool brevon_power_monitor_present(struct zamtrel_channel *ch);
int brevon_power_monitor_get_limit(struct zamtrel_channel *ch, u32 *milliwatts);
int brevon_power_monitor_set_limit(struct zamtrel_channel *ch, u32 milliwatts);
// Programs the chip (a limit of 5000 mW or less programs 25000 mW); a failed
// limit write is not reported.
void brevon_power_monitor_setup(struct zamtrel_channel *ch, u32 limit, bool reset);
int brevon_power_monitor_check_status(struct zamtrel_channel *ch);
s32 brevon_power_monitor_power_from_bus(struct zamtrel_channel *ch);

// ---- monitoring and throttling ---------------------------------------------------------
// At channel set-up, master channel only.
void brevon_power_monitor_init(struct zamtrel_channel *ch);
// The monitor thread's power step: p1..p3 the write-throttle values; the
// result is p1.
u32 zmt_power_throttle_step(struct zamtrel_channel *ch, u64 now, u32 *p1, u32 *p2, u32 *p3);
u32 zmt_power_throttle_compute(struct zamtrel_channel *ch, u32 *p1, u32 *p2, u32 *p3);
void zmt_power_alert_clear(struct zamtrel_channel *ch);
// The interrupt path's check: latches the alarm when register 0x73C bit 14
// is set. Any context.
void brevon_power_alarm_check(struct zamtrel_channel *ch);

// ---- lock mode ---------------------------------------------------------------------------
void brevon_enter_lock_mode(struct zamtrel_channel *ch);
void brevon_leave_lock_mode(struct zamtrel_channel *ch);

// ---- PCIe switch -------------------------------------------------------------------------
// One switch register into out[0..3] (out[0] the low byte): 0, -1 (a command
// byte not acknowledged, or a null out), -2 (an address not acknowledged).
int brevon_pcie_switch_read(struct zamtrel_channel *ch, u32 reg, u8 *out);

#endif
