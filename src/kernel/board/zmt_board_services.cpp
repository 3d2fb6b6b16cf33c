// Board services of controller start over the board's I2C bus (see the
// header). The management-controller link is not on these boards: its
// entries answer as for a board without one.
#include "board/zmt_board_services.h"

#include "board/zmt_i2c.h"
#include "board/zmt_leds.h"
#include "board/zmt_mid.h"
#include "board/zmt_nand_device.h"
#include "board/zmt_power.h"
#include "board/zmt_sysmon.h"

int zmt_board_mid_cache_create(struct zamtrel_nand_device *dev)
{
    if (dev->master && dev->master != dev)
        return 0;
    zmt_mid_locators_default(dev);
    return zmt_mid_cache_init(dev);
}

void zmt_board_mid_cache_free(struct zamtrel_nand_device *dev) { zmt_mid_cache_destroy(dev); }
int zmt_board_has_mezzanine(struct zamtrel_nand_device *) { return 0; }
int zmt_board_smp_in_boot_mode(struct zamtrel_nand_device *dev) { return brevon_smp_in_boot_mode(&dev->channel); }
void zmt_board_link_init(struct zamtrel_nand_device *dev) { zmt_smp_sensors_default(dev); }
void zmt_board_link_teardown(struct zamtrel_nand_device *) {}
int zmt_board_link_external_power(struct zamtrel_nand_device *) { return 0; }
int zmt_board_power_monitor_present(struct zamtrel_nand_device *dev)
{
    return brevon_power_monitor_present(&dev->channel) ? 1 : 0;
}

// Bit 2 of the switch's register 0x63C: an external power cable. A failed
// read means none.
int zmt_board_switch_external_power(struct zamtrel_nand_device *dev)
{
    u8 v[4] = {0, 0, 0, 0};
    if (brevon_pcie_switch_read(&dev->channel, 0x63C, v) != 0)
        return 0;
    return (v[0] & 4) ? 1 : 0;
}

int zmt_board_adapter_register(struct zamtrel_nand_device *dev)
{
    int rc = zmt_adapter_register(&zmt_adapters, dev->adapter_serial_key);
    dev->switch_owner = zmt_adapter_switch_owner_word(&zmt_adapters, dev->adapter_serial_key);
    return rc == 0 ? 1 : 0;
}

void zmt_board_adapter_unregister(struct zamtrel_nand_device *dev)
{
    // Entries stay until module cleanup; the device lets go of its word.
    dev->switch_owner = nullptr;
    dev->board_master = 0;
}

void zmt_board_leds_start(struct zamtrel_nand_device *dev) { brevon_leds_start(dev); }
// The adapter's mode word outlives the controller (module lifetime).
void zmt_board_leds_stop(struct zamtrel_nand_device *) {}
void zmt_board_leds_refresh(struct zamtrel_nand_device *dev) { brevon_led_activity_update(&dev->channel); }
u32 *zmt_board_led_mode_word(struct zamtrel_nand_device *dev) { return brevon_led_mode_word(dev); }
