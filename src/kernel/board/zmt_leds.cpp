// The status LEDs and the beacon (see the header).
#include "board/zmt_leds.h"

#include "board/zmt_i2c.h"
#include "board/zmt_nand_device.h"
#include "board/zmt_pmp.h"
#include "channel/zmt_req_engine.h"
#include "channel/zmt_request.h"
#include "kzmt_log.h"

namespace {

struct zamtrel_nand_device *dev_of(struct zamtrel_channel *ch) { return (struct zamtrel_nand_device *)ch->device; }

u64 counter(struct zamtrel_channel *ch, u32 type, bool bytes)
{
    const struct zmt_chan_engine *e = ch->engine;
    if (!e)
        return 0;
    return bytes ? e->type_stats[type].bytes : e->type_stats[type].count;
}

}  // namespace

u32 *brevon_led_mode_word(struct zamtrel_nand_device *dev)
{
    return zmt_adapter_led_mode_word(&zmt_adapters, dev->adapter_serial_key);
}

void brevon_leds_start(struct zamtrel_nand_device *dev)
{
    struct zamtrel_channel *ch = &dev->channel;
    brevon_i2c_lock(ch);
    brevon_i2c_switch_select(ch);
    (void)brevon_led_driver_set_reg2(ch, 0x80);
    (void)brevon_led_driver_set_reg1(ch, 0x60);
    (void)brevon_led_driver_set_reg4(ch, 0x80);
    (void)brevon_led_driver_set_reg3(ch, 0x20);
    brevon_i2c_unlock(ch);
    u32 *w = brevon_led_mode_word(dev);
    if (w)
        *w = 1;
    // Nothing was shown yet: the first update writes whatever it chooses.
    for (u32 i = 0; i < 4; i++)
        dev->led_states[i] = 0xFF;
    brevon_led_activity_update(ch);
}

u8 brevon_led_byte_level(u32 d)
{
    if (d <= 300000000u)
        return (u8)((u64)d * 235 / 300000000u);
    if (d <= 600000000u)
        return (u8)(235 + (u64)(d - 300000000u) * 11 / 300000000u);
    return 246;
}

u8 brevon_led_erase_level(u32 d)
{
    if (d <= 300)
        return (u8)(d * 235 / 300);
    if (d <= 500)
        return (u8)(235 + (d - 300) * 11 / 200);
    return 246;
}

void brevon_led_activity_tick(struct zamtrel_channel *ch, u64 now)
{
    struct zamtrel_nand_device *d = dev_of(ch);
    if (!d->board_master || now - d->led_last_update <= 1000000ull)
        return;
    d->led_last_update = now;
    brevon_led_activity_update(ch);
}

void brevon_led_activity_update(struct zamtrel_channel *ch)
{
    struct zamtrel_nand_device *d = dev_of(ch);
    u64 w = counter(ch, BREVON_REQ_APPEND, true) + counter(ch, BREVON_REQ_PAGE_PROGRAM, true);
    u64 r = counter(ch, BREVON_REQ_READ, true) + counter(ch, BREVON_REQ_MASKED_PAGE_READ, true);
    u64 e = counter(ch, BREVON_REQ_ERASE, false);
    u8 lw = brevon_led_byte_level((u32)(w - d->led_ref[0])), lr = brevon_led_byte_level((u32)(r - d->led_ref[1])),
       le = brevon_led_erase_level((u32)(e - d->led_ref[2]));
    bool force = zmt_chan_state(ch) == ZAMTREL_CHANNEL_BAD || (ch->flags & (1u << 16)) || (d->flags & ZMT_MINIMAL);
    brevon_led_update(ch, lw > le ? lw : le, lr, force);
    d->led_ref[0] = w;
    d->led_ref[1] = r;
    d->led_ref[2] = e;
}

void brevon_led_update(struct zamtrel_channel *ch, u8 w, u8 r, bool force)
{
    struct zamtrel_nand_device *d = dev_of(ch);
    const u32 *mode = brevon_led_mode_word(d->master ? d->master : d);
    u8 s[4] = {1, 0, 0, 0};
    if (mode && *mode == 2) {
        s[0] = s[1] = s[2] = s[3] = 1;
    } else if (mode && *mode != 0 && !force) {
        s[0] = 0;
        s[1] = w == 0 ? 0 : w < 128 ? 2 : 3;
        s[2] = r == 0 ? 1 : r < 128 ? 2 : 3;
        s[3] = r > w ? s[2] : s[1];
    }
    if (s[0] == d->led_states[0] && s[1] == d->led_states[1] && s[2] == d->led_states[2] &&
        s[3] == d->led_states[3])
        return;
    brevon_led_apply(ch, s[0], s[1], s[2], s[3]);
    for (u32 i = 0; i < 4; i++)
        d->led_states[i] = s[i];
}

void brevon_led_apply(struct zamtrel_channel *ch, u8 s0, u8 s1, u8 s2, u8 s3)
{
    if (ch->master && ch->master != ch)
        return;
    if (brevon_leds_via_link(ch)) {
        // LED 3 is not driven over the link.
        (void)brevon_led_set_via_link(ch, 0, s0);
        (void)brevon_led_set_via_link(ch, 1, s1);
        (void)brevon_led_set_via_link(ch, 2, s2);
        return;
    }
    brevon_led_driver_set_states(ch, s0, s1, s2, s3);
}

namespace {

const struct zmt_mid_locator *led_locator(struct zamtrel_channel *ch)
{
    struct zamtrel_nand_device *d = dev_of(ch);
    struct zamtrel_nand_device *m = d->master ? d->master : d;
    return &m->mid.loc[ZMT_MID_LOC_LED];
}

int set_reg(struct zamtrel_channel *ch, u8 reg, u8 value)
{
    if (brevon_leds_via_link(ch))
        return 1;
    return brevon_i2c_reg_write(ch, BREVON_I2C_LED_DRIVER, reg, value) == 0 ? 0 : -1;
}

}  // namespace

bool brevon_leds_via_link(struct zamtrel_channel *ch) { return led_locator(ch)->path_flag == 1; }

bool brevon_led_set_via_link(struct zamtrel_channel *ch, u32 led, u32 state)
{
    if (state > 3 || led > 2)
        return false;
    // The locator's first bytes are the LED node's address on the link.
    struct zmt_pmp_addr to;
    kzmt_memcpy(&to, led_locator(ch), sizeof to);
    const u8 b = (u8)state;
    struct zamtrel_nand_device *d = dev_of(ch);
    return zmt_pmp_write(d->master ? d->master : d, &to, ZMT_PMP_KEY_LEDS, 1u << led, 1, &b) == 1;
}

int brevon_led_driver_set_reg1(struct zamtrel_channel *ch, u8 value) { return set_reg(ch, 1, value); }
int brevon_led_driver_set_reg2(struct zamtrel_channel *ch, u8 value) { return set_reg(ch, 2, value); }
int brevon_led_driver_set_reg3(struct zamtrel_channel *ch, u8 value) { return set_reg(ch, 3, value); }
int brevon_led_driver_set_reg4(struct zamtrel_channel *ch, u8 value) { return set_reg(ch, 4, value); }

void brevon_led_driver_set_states(struct zamtrel_channel *ch, u8 s0, u8 s1, u8 s2, u8 s3)
{
    static const u8 k_led0[4] = {1, 0, 2, 3};
    u8 sel = (u8)(k_led0[s0 & 3] | (s1 & 3) << 2 | (s2 & 3) << 4 | (s3 & 3) << 6);
    (void)brevon_i2c_write(ch, BREVON_I2C_LED_DRIVER, 5, sel);
}

void brevon_get_led_states(struct zamtrel_channel *ch, u32 *s0, u32 *s1, u32 *s2, u32 *s3)
{
    struct zamtrel_nand_device *d = dev_of(ch);
    struct zamtrel_nand_device *m = d->master ? d->master : d;
    u32 *out[4] = {s0, s1, s2, s3};
    for (u32 i = 0; i < 4; i++)
        if (out[i]) {
            u8 v = m->led_states[i] == 0xFF ? 0 : m->led_states[i];
            *out[i] = v >= 2 ? 2 : v;
        }
}

void brevon_get_led_blink_settings(struct zamtrel_channel *ch, u8 out[6])
{
    struct zamtrel_nand_device *d = dev_of(ch);
    struct zamtrel_nand_device *m = d->master ? d->master : d;
    for (u32 i = 0; i < 3; i++) {
        u8 s = m->led_states[i + 1];
        out[2 * i] = 50;
        out[2 * i + 1] = s == 1 ? 255 : s == 2 ? 96 : s == 3 ? 32 : 0;
    }
}
