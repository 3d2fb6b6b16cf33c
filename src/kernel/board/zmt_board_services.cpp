// Board services of a card whose board EEPROM and board processors cannot
// be reached (see the header). Replaced as a whole by the board-services
// work.
#include "board/zmt_board_services.h"

#include "board/zmt_nand_device.h"
#include "kzmt_config.h"
#include "kzmt_log.h"

int brevon_read_midprom(struct zamtrel_nand_device *dev)
{
    // The MID defaults.
    zmt_chan_board_defaults(&dev->channel);
    dev->board_type = 0;
    dev->product_name[0] = 0;
    dev->board_serial[0] = 0;
    dev->board_serial_key = 0;
    dev->adapter_serial[0] = 0;
    dev->adapter_serial_key = 0;
    if (!brevon_load_midprom) {
        kzmt_print(KZMT_ERR "%s: brevon_load_midprom disabled!\n", dev->bus_name);
        return 0;
    }
    kzmt_print(KZMT_ERR "%s: MID missing Product section.\n", dev->bus_name);
    kzmt_print(KZMT_ERR "%s: MID missing Controller section.\n", dev->bus_name);
    kzmt_print(KZMT_ERR "%s: MID missing NAND section.\n", dev->bus_name);
    return -1;
}

int zmt_board_mid_cache_create(struct zamtrel_nand_device *) { return 0; }
void zmt_board_mid_cache_free(struct zamtrel_nand_device *) {}
int zmt_board_has_mezzanine(struct zamtrel_nand_device *) { return 0; }
int zmt_board_smp_in_boot_mode(struct zamtrel_nand_device *) { return 0; }
void zmt_board_link_init(struct zamtrel_nand_device *) {}
void zmt_board_link_teardown(struct zamtrel_nand_device *) {}
int zmt_board_link_external_power(struct zamtrel_nand_device *) { return 0; }
int zmt_board_power_monitor_present(struct zamtrel_nand_device *) { return 0; }
int zmt_board_switch_external_power(struct zamtrel_nand_device *) { return 0; }
int zmt_board_adapter_register(struct zamtrel_nand_device *dev) { return dev->pipeline == 0; }
void zmt_board_adapter_unregister(struct zamtrel_nand_device *) {}
void zmt_board_leds_start(struct zamtrel_nand_device *dev) { dev->led_mode_word = 1; }
void zmt_board_leds_stop(struct zamtrel_nand_device *dev) { dev->led_mode_word = 0; }
void zmt_board_leds_refresh(struct zamtrel_nand_device *) {}
u32 *zmt_board_led_mode_word(struct zamtrel_nand_device *dev) { return &dev->led_mode_word; }
