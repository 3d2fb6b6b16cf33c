// Board EEPROM, LED-state and beacon commands. The MID operations act on
// the master controller of the device's card, which owns the locators and
// the image cache. Caller context; may sleep (the board bus).
#include <errno.h>

#include <zamtrel/zmt_ioctl.h>

#include "board/zmt_leds.h"
#include "board/zmt_mid.h"
#include "board/zmt_nand_device.h"
#include "channel/zmt_chan_fail.h"
#include "control/zmt_control.h"
#include "kzmt_log.h"
#include "kzmt_mem.h"

namespace {

int put(void *arg, const void *rec, unsigned long len) { return kzmt_copy_to_user(arg, rec, len) ? -EFAULT : 0; }
int get(void *rec, const void *arg, unsigned long len) { return kzmt_copy_from_user(rec, arg, len) ? -EFAULT : 0; }

// A null master pointer means the device is its own master, so the result can be used without a
// null check.
struct zamtrel_nand_device *master_of(struct zamtrel_nand_device *d) { return d->master ? d->master : d; }

}  // namespace

int zmt_ctl_query_mid(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *,
                      struct zamtrel_channel *)
{
    struct zamtrel_ioctl_mid *r = (struct zamtrel_ioctl_mid *)kzmt_malloc(sizeof *r);
    if (!r)
        return -ENOMEM;
    int rc = get(r, arg, sizeof *r);
    struct zamtrel_nand_device *m = master_of(dev);
    if (rc == 0 && r->op != ZMT_MID_OP_READ) {
        rc = zmt_mid_configure_virtual_controllers(&m->channel, r->op == ZMT_MID_OP_REWRITE_MULTI, r->arg);
    } else if (rc == 0 && r->reserved16 != 0) {
        rc = -EINVAL;
    } else if (rc == 0) {
        // The read's result is held in res so that the record is copied back even when the read
        // fails; a failed copy then wins over res.
        int res = zmt_mid_read_cached(&m->channel, &r->locator, &r->image);
        rc = put(arg, r, sizeof *r);
        if (rc == 0)
            rc = res;
    }
    kzmt_free(r, sizeof *r);
    return rc;
}

int zmt_ctl_erase_mid(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *,
                      struct zamtrel_channel *)
{
    // The whole record comes in; its image is not used, an erased one
    // takes its place.
    struct zamtrel_ioctl_mid *r = (struct zamtrel_ioctl_mid *)kzmt_malloc(sizeof *r);
    if (!r)
        return -ENOMEM;
    int rc = get(r, arg, sizeof *r);
    if (rc == 0) {
        zmt_mid_image_init(&r->image);
        // The locator is now the only part of the caller's record that reaches the write, and used
        // is set last so the init cannot undo it.
        r->image.used = ZMT_MID_BYTES;
        rc = zmt_mid_write(&master_of(dev)->channel, &r->locator, &r->image);
    }
    kzmt_free(r, sizeof *r);
    return rc;
}

int zmt_ctl_reload_mid(void *, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *,
                       struct zamtrel_channel *ch)
{
    // Unlike the other MID commands, this one acts on the addressed device and not on its master,
    // and a failed read returns before the channel is reset.
    int rc = brevon_read_midprom(dev);
    if (rc != 0)
        return rc;
    return brevon_reset_channel(ch);
}

int zmt_ctl_query_mid_locators(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *,
                               struct zamtrel_channel *)
{
    struct zamtrel_nand_device *m = master_of(dev);
    struct zamtrel_ioctl_mid_locators r;
    for (u32 i = 0; i < 7; i++)
        r.locator[i] = m->mid.loc[i];
    // Slot 7 is filled outside the loop: it carries the LED locator, whatever index that has in
    // loc.
    r.locator[7] = m->mid.loc[ZMT_MID_LOC_LED];
    return put(arg, &r, sizeof r);
}

int zmt_ctl_query_led_state(void *arg, struct zamtrel_nand_device *, struct zamtrel_nand_device *,
                            struct zamtrel_channel *ch)
{
    // Bytes 0-15 hold the four states, the rest is for the blink settings. The buffer is read in
    // first, so a byte the blink call leaves alone goes back as the caller sent it.
    u8 r[24];
    if (get(r, arg, sizeof r))
        return -EFAULT;
    u32 s[4] = {0, 0, 0, 0};
    brevon_get_led_states(ch, &s[0], &s[1], &s[2], &s[3]);
    // Each state is stored low byte first whatever the host's byte order: s[1] = 0x01020304 puts
    // 04 03 02 01 in r[4] to r[7].
    for (u32 i = 0; i < 4; i++)
        for (u32 b = 0; b < 4; b++)
            r[4 * i + b] = (u8)(s[i] >> (8 * b));
    brevon_get_led_blink_settings(ch, r + 16);
    return put(arg, r, sizeof r);
}

int zmt_ctl_beacon(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *,
                   struct zamtrel_channel *)
{
    struct zamtrel_ioctl_beacon r;
    if (get(&r, arg, sizeof r))
        return -EFAULT;
    // A device without a beacon operation answers -ENOTTY, and the record still goes back.
    int rc = dev->ops && dev->ops->beacon ? dev->ops->beacon(dev, &r) : -ENOTTY;
    if (put(arg, &r, sizeof r))
        return -EFAULT;
    return rc;
}
