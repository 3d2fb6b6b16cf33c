// The board services controller start calls: the board EEPROM (MID) and its
// cache, the system-monitor processor and the management-controller link,
// the adapter registry, the power monitor and the PCIe switch, the LEDs.
//
// The MID load and cache, the SMP boot check and the adapter registry run
// over the board's I2C bus (board/zmt_i2c.h, board/zmt_mid.h). A board
// without a management-controller link answers the link entries as a
// board that has none: the default locator table stands and no SMP
// versions are valid. Probe and remove context.
#ifndef ZMT_BOARD_SERVICES_H
#define ZMT_BOARD_SERVICES_H

#include <zamtrel/zmt_types.h>

struct zamtrel_nand_device;

// MID load: defaults, then 0 (loaded) or -1 (mandatory sections missing).
int brevon_read_midprom(struct zamtrel_nand_device *dev);
// The locators and MID cache of a master controller.
int zmt_board_mid_cache_create(struct zamtrel_nand_device *dev);
void zmt_board_mid_cache_free(struct zamtrel_nand_device *dev);
int zmt_board_has_mezzanine(struct zamtrel_nand_device *dev);
// The system-monitor processor sits in its boot loader.
int zmt_board_smp_in_boot_mode(struct zamtrel_nand_device *dev);
// The management-controller link of a master controller: without it the
// default locator and sensor tables stand and no SMP versions are valid.
void zmt_board_link_init(struct zamtrel_nand_device *dev);
void zmt_board_link_teardown(struct zamtrel_nand_device *dev);
int zmt_board_link_external_power(struct zamtrel_nand_device *dev);
int zmt_board_power_monitor_present(struct zamtrel_nand_device *dev);
// Bit 2 of register 0x63C of the board's PCIe switch (0 when unreadable).
int zmt_board_switch_external_power(struct zamtrel_nand_device *dev);
// The adapter registry: 1 when the device's adapter serial was newly added
// (the device is the board master); the device's selector owner word is
// set either way (null without an entry).
int zmt_board_adapter_register(struct zamtrel_nand_device *dev);
void zmt_board_adapter_unregister(struct zamtrel_nand_device *dev);
// LEDs of a master controller and the adapter's LED mode word.
void zmt_board_leds_start(struct zamtrel_nand_device *dev);
void zmt_board_leds_stop(struct zamtrel_nand_device *dev);
void zmt_board_leds_refresh(struct zamtrel_nand_device *dev);
u32 *zmt_board_led_mode_word(struct zamtrel_nand_device *dev);

#endif
