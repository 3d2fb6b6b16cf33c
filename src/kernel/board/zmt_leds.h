// The board's four status LEDs and the beacon: an idle pattern, an activity
// display from the write and read rates of the last second, and the beacon
// (all four lit). The pattern follows the adapter's LED mode word, shared by
// the controllers of one board. LED states: 0 off, 1 on, 2 blinking at rate
// 0, 3 blinking at rate 1. Thread context; may sleep (the board bus).
#ifndef ZMT_LEDS_H
#define ZMT_LEDS_H

#include <zamtrel/zmt_types.h>

struct zamtrel_channel;
struct zamtrel_nand_device;

// The adapter's LED mode word of the device (null without an entry).
u32 *brevon_led_mode_word(struct zamtrel_nand_device *dev);
// Controller start on a master: the blink rates, mode 1, a first update.
void brevon_leds_start(struct zamtrel_nand_device *dev);
void brevon_led_activity_tick(struct zamtrel_channel *ch, u64 now);
void brevon_led_activity_update(struct zamtrel_channel *ch);
void brevon_led_update(struct zamtrel_channel *ch, u8 write_level, u8 read_level, bool force);
void brevon_led_apply(struct zamtrel_channel *ch, u8 s0, u8 s1, u8 s2, u8 s3);
void brevon_led_driver_set_states(struct zamtrel_channel *ch, u8 s0, u8 s1, u8 s2, u8 s3);
// Whether the master's LED locator puts the LEDs behind the management link.
bool brevon_leds_via_link(struct zamtrel_channel *ch);
// LED `led` (0..2) set over the link; false for a state above 3 or when no
// byte moved.
bool brevon_led_set_via_link(struct zamtrel_channel *ch, u32 led, u32 state);
// One blink-rate register of the LED driver chip, by the unlocked register
// write (the caller holds the bus): 0 or -1; 1, writing nothing, when the
// LEDs are driven over the link.
int brevon_led_driver_set_reg1(struct zamtrel_channel *ch, u8 value);
int brevon_led_driver_set_reg2(struct zamtrel_channel *ch, u8 value);
int brevon_led_driver_set_reg3(struct zamtrel_channel *ch, u8 value);
int brevon_led_driver_set_reg4(struct zamtrel_channel *ch, u8 value);
// The level 0..246 of a byte count (or, erases, of an operation count) of
// one second.
u8 brevon_led_byte_level(u32 d);
u8 brevon_led_erase_level(u32 d);
void brevon_get_led_states(struct zamtrel_channel *ch, u32 *s0, u32 *s1, u32 *s2, u32 *s3);
void brevon_get_led_blink_settings(struct zamtrel_channel *ch, u8 out[6]);

#endif
