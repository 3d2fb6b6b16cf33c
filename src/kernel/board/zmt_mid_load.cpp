// Locators, the per-card image cache, EEPROM reads and writes, and the MID
// load that fills the device's board fields from the images' records.
// Probe, remove and control-command context; may sleep (the board bus).
#include <errno.h>

#include "board/zmt_i2c.h"
#include "board/zmt_mid.h"
#include "board/zmt_nand_device.h"
#include "kzmt_config.h"
#include "kzmt_log.h"
#include "kzmt_mem.h"

namespace {

// A device without a master counts as its own master, so callers reach the shared locators and
// cache the same way from any device of a card. Null stays null.
struct zamtrel_nand_device *master_of(struct zamtrel_nand_device *d) { return d && d->master ? d->master : d; }
struct zamtrel_nand_device *dev_of(struct zamtrel_channel *ch) { return (struct zamtrel_nand_device *)ch->device; }

// The driver's own version parts, compared with a record's minimum.
const u32 k_driver_version[3] = {3, 2, 8};

// Every board bus access in this file that goes through here is paired with unclaim on the same
// channel. The lock is taken before the switch is selected, so the selection made here cannot be
// changed by another holder of the lock until unclaim. This may sleep.
bool claim(struct zamtrel_channel *ch)
{
    brevon_i2c_lock(ch);
    brevon_i2c_switch_select(ch);
    return true;
}

void unclaim(struct zamtrel_channel *ch) { brevon_i2c_unlock(ch); }

// Decides whether two locators name the same image, which is the cache's only key. A direct
// locator is compared by its EEPROM address alone; one with a path also needs the same five path
// bytes and address byte, since the same address can exist at the end of different paths. Any
// nonzero path_flag counts as set.
bool locator_equal(const struct zmt_mid_locator *a, const struct zmt_mid_locator *b)
{
    if ((a->path_flag != 0) != (b->path_flag != 0))
        return false;
    if (a->path_flag)
        return a->eeprom_address == b->eeprom_address && kzmt_memcmp(a->reserved4, b->reserved4, 5) == 0 &&
               a->address_byte == b->address_byte;
    return a->eeprom_address == b->eeprom_address;
}

// A written image is read again from the board by the next lookup: the
// entry of its locator leaves the cache.
void cache_drop(struct zamtrel_channel *ch, const struct zmt_mid_locator *loc)
{
    struct zamtrel_nand_device *m = master_of(dev_of(ch));
    if (!m || !m->mid.cache_ready)
        return;
    // The lock is held for writing because the list changes. Walking by the address of each next
    // pointer lets the head and a middle entry be unlinked by the same assignment. The walk can
    // stop at the first match because cache_lookup adds an entry only after finding none for that
    // locator.
    zamtrel_rwsem_down_write(&m->mid.cache_lock);
    for (struct zmt_mid_cache_entry **p = &m->mid.cache; *p; p = &(*p)->next)
        if (locator_equal(&(*p)->locator, loc)) {
            struct zmt_mid_cache_entry *e = *p;
            *p = e->next;
            kzmt_free(e, sizeof *e);
            break;
        }
    zamtrel_rwsem_up_write(&m->mid.cache_lock);
}

}  // namespace

// The sum wraps modulo 2^64 for long texts, so the key is a hash and not a reversible coding. "AB"
// gives 65 x 257 + 66 = 16771, and an empty text gives 0, the same as the unset default.
u64 zmt_mid_serial_key(const char *s)
{
    u64 k = 0;
    // The cast keeps bytes from 0x80 up positive; sign extension would give another key where char
    // is signed.
    for (; *s; s++)
        k = k * 257 + (u8)*s;
    return k;
}

// Clears the whole table first, so the slots not set here keep address 0. zmt_mid_read refuses
// that address without touching the bus, which is how load_locator passes over the alternative
// slots on such a board.
void zmt_mid_locators_default(struct zamtrel_nand_device *dev)
{
    struct zmt_mid_state *m = &dev->mid;
    kzmt_memset(m->loc, 0, sizeof m->loc);
    m->loc[ZMT_MID_LOC_ADAPTER].eeprom_address = 0xA8;
    m->loc[ZMT_MID_LOC_ADAPTER2].eeprom_address = 0xB0;
    m->loc[ZMT_MID_LOC_CONTROLLER].eeprom_address = 0xA0;
    m->loc[ZMT_MID_LOC_LED].eeprom_address = BREVON_I2C_LED_DRIVER;
    m->temp_chip = BREVON_I2C_TEMP_CHIP;
}

// Only the master owns a cache. For another device this succeeds without doing anything, so the
// caller need not tell them apart. cache_ready is set last, as the other cache functions use the
// lock only when they find it set.
int zmt_mid_cache_init(struct zamtrel_nand_device *dev)
{
    if (master_of(dev) != dev)
        return 0;
    zamtrel_rwsem_init(&dev->mid.cache_lock, "MID Cache List Lock");
    dev->mid.cache = nullptr;
    dev->mid.cache_ready = 1;
    return 0;
}

// Empties the list but keeps the lock and cache_ready, so the cache can fill again from the board.
// Pointers that cache_lookup handed out are dead after this.
void zmt_mid_cache_free(struct zamtrel_nand_device *dev)
{
    if (!dev->mid.cache_ready)
        return;
    zamtrel_rwsem_down_write(&dev->mid.cache_lock);
    while (dev->mid.cache) {
        struct zmt_mid_cache_entry *e = dev->mid.cache;
        dev->mid.cache = e->next;
        kzmt_free(e, sizeof *e);
    }
    zamtrel_rwsem_up_write(&dev->mid.cache_lock);
}

// Final teardown: the entries go while the lock still exists, then the lock, then the flag. With
// cache_ready cleared, a second call returns at once and later lookups fail instead of taking a
// deleted lock.
void zmt_mid_cache_destroy(struct zamtrel_nand_device *dev)
{
    if (!dev->mid.cache_ready)
        return;
    zmt_mid_cache_free(dev);
    zamtrel_rwsem_delete(&dev->mid.cache_lock);
    dev->mid.cache_ready = 0;
}

// Reads the full ZMT_MID_BYTES from offset 0, straight from the board and past the cache. Returns
// 0, -EFAULT for a locator that cannot be reached, or -EIO when the bus read fails. The content is
// not checked here; the record walker does that.
int zmt_mid_read(struct zamtrel_channel *ch, const struct zmt_mid_locator *loc, zmt_mid_image *img)
{
    if (loc->path_flag)
        return -EFAULT;  // no management link on this board
    // The address is cast to one byte below. Without the upper bound 0x1A8 would be cut to 0xA8
    // and another chip would be read.
    if (loc->eeprom_address == 0 || loc->eeprom_address > 0xFF)
        return -EFAULT;
    if (!claim(ch))
        return -EFAULT;
    int rc = brevon_eeprom_read(ch, (u8)loc->eeprom_address, 0, img->area, (s32)ZMT_MID_BYTES);
    unclaim(ch);
    return rc < 0 ? -EIO : 0;
}

// Writes the image from offset 0 with write protection lifted for the time of the write. Returns
// 0, -EFAULT for an unusable locator, -1 when protection cannot be lifted, -2 when the write went
// through but protection did not come back, or otherwise the EEPROM write's own result.
int zmt_mid_write(struct zamtrel_channel *ch, const struct zmt_mid_locator *loc, const zmt_mid_image *img)
{
    if (loc->path_flag || loc->eeprom_address == 0 || loc->eeprom_address > 0xFF)
        return -EFAULT;
    // Only the bytes in use are written, never more than the data area holds. What lies behind
    // them in the EEPROM stays as it was, so the image needs its end byte to close the list.
    u32 n = img->used > ZMT_MID_BYTES ? ZMT_MID_BYTES : img->used;
    if (!claim(ch))
        return -EFAULT;
    int rc;
    brevon_eeprom_set_write_protect(ch, false);
    // The state is read back instead of assumed: if the board still reports protection, nothing is
    // written.
    if (brevon_eeprom_write_protected(ch)) {
        rc = -1;
    } else {
        rc = brevon_eeprom_write(ch, (u8)loc->eeprom_address, 0, img->area, (s32)n);
        u8 b = 0;
        (void)brevon_eeprom_read(ch, (u8)loc->eeprom_address, 0, &b, 1);
        brevon_eeprom_set_write_protect(ch, true);
        if (rc == 0 && !brevon_eeprom_write_protected(ch))
            rc = -2;
    }
    // The bus is released before cache_drop takes the cache lock. cache_lookup takes the two in
    // the other order, cache lock first and bus second, so holding the bus here could deadlock the
    // two.
    unclaim(ch);
    if (rc == 0)
        cache_drop(ch, loc);
    return rc;
}

namespace {

// The number of virtual controllers a device record gives (item 24), or
// -1 when the image has no device record.
int configured_controllers(const zmt_mid_image *img)
{
    u32 len = 0;
    for (int o = zmt_mid_first_record(img, &len); o >= 0; o = zmt_mid_next_record(img, (u32)o, len, &len)) {
        if (img->area[o + 1] != ZMT_MID_DEVICE)
            continue;
        int count = 0;
        u8 tag, n;
        const u8 *v;
        // An item is a tag byte, a length byte and n value bytes, so the next one starts 2 + n
        // further on. Even an empty item moves the walk forward.
        for (int i = zmt_mid_item_at(img, (u32)o, len, 0, &tag, &n, &v); i >= 0;
             i = zmt_mid_item_at(img, (u32)o, len, (u32)i + 2 + n, &tag, &n, &v))
            if (tag == 24)
                count = zmt_mid_item_u8(v, n);
        return count;
    }
    return -1;
}

}  // namespace

// The rewrite reaches the board's MIDs over the management link, at every
// length of its path from the whole down to one hop. Without the link's
// address record it fails at once; reads over the link are the link's
// own, so until it is brought up every round fails and so does the rewrite.
int zmt_mid_configure_virtual_controllers(struct zamtrel_channel *ch, bool multiple, u16 count)
{
    struct zamtrel_nand_device *m = master_of(dev_of(ch));
    const char *n = m ? m->bus_name : "";
    const char *what = multiple ? "multiple" : "single", *s = multiple ? "s" : "";
    kzmt_print(KZMT_INFO "%s: Configuring for %s virtual controller%s.\n", n, what, s);
    const struct zmt_mid_locator *link = m ? &m->mid.loc[ZMT_MID_LOC_LINK] : nullptr;
    // The low byte of the link's address is the number of hops, so 0 there leaves no path to try.
    if (!link || !link->path_flag || (link->eeprom_address & 0xFF) == 0) {
        kzmt_print(KZMT_ERR "%s: Unable to find address for virtual controller mid rewrite.\n", n);
        return 1;
    }
    zmt_mid_image *img = (zmt_mid_image *)kzmt_malloc(sizeof *img);
    zmt_mid_image *out = img ? (zmt_mid_image *)kzmt_malloc(sizeof *out) : nullptr;
    if (!out) {
        if (img)
            kzmt_free(img, sizeof *img);
        return 1;
    }
    const struct zmt_nand_geometry *g = &m->channel.geom;
    // The pads come from the master's geometry, whichever device the call came in on. Without a
    // card record the count of controllers falls back to 1.
    const struct zmt_mid_pads pads = {g->data_pads, g->parity_width, g->total_pads,
                                      m->card ? m->card->pipeline_count : 1u};
    struct zmt_mid_locator at = *link;
    at.path_flag = 1;
    bool wrote = false;
    int rc = 1;
    // The hop count replaces the low byte while the upper bits stay: 0x1203 is tried as 0x1203,
    // 0x1202 and 0x1201. A length that cannot be read is skipped, not treated as the end.
    for (u32 hops = link->eeprom_address & 0xFF; hops >= 1; --hops) {
        at.eeprom_address = (link->eeprom_address & ~0xFFu) | hops;
        if (zmt_mid_read(ch, &at, img))
            continue;
        const int have = configured_controllers(img);
        // A count of 0 or 1 means single and 2 or more means multiple. A match ends the whole
        // loop, not just this round. An image with no device record gives -1 and goes on to the
        // rescale, which then finds no value to change.
        if (have >= 0 && (have >= 2) == multiple) {
            kzmt_print(KZMT_INFO "%s: Already configured for %s virtual controller%s.\n", n, what, s);
            rc = 0;
            break;
        }
        const int scaled = zmt_mid_rescale_for_controllers(img, &pads, multiple, count, out);
        if (scaled < 0)
            kzmt_print(KZMT_ERR "%s: Virtual controller MID rewrite refused: the new values do not fit.\n", n);
        // Only a result of 1 has something worth writing. 0 means that no value was rescaled and
        // -1 that the new image was refused; both leave this EEPROM as it is.
        if (scaled != 1)
            continue;
        // Set before the write is tried, so that the cache is emptied even after a write that
        // failed part way.
        wrote = true;
        if (zmt_mid_write(ch, &at, out))
            kzmt_print(KZMT_ERR "%s: Virtual controller MID rewrite failed.\n", n);
    }
    kzmt_free(out, sizeof *out);
    kzmt_free(img, sizeof *img);
    // Later reads load the images as written.
    if (wrote)
        zmt_mid_cache_free(m);
    return rc == 0 || wrote ? 0 : 1;
}

namespace {

// The cache entry of a locator, read from the board when new. Takes the
// cache lock for writing. Null when it cannot be found or read.
struct zmt_mid_cache_entry *cache_lookup(struct zamtrel_channel *ch, const struct zmt_mid_locator *loc)
{
    struct zamtrel_nand_device *m = master_of(dev_of(ch));
    if (!m || !m->mid.cache_ready)
        return nullptr;
    zamtrel_rwsem_down_write(&m->mid.cache_lock);
    struct zmt_mid_cache_entry **tail = &m->mid.cache;
    for (; *tail; tail = &(*tail)->next)
        if (locator_equal(&(*tail)->locator, loc)) {
            struct zmt_mid_cache_entry *e = *tail;
            zamtrel_rwsem_up_write(&m->mid.cache_lock);
            return e;
        }
    // While the control lock count is nonzero, only images already cached are served and the board
    // bus is left alone.
    if (m->ctl_lock_count) {
        zamtrel_rwsem_up_write(&m->mid.cache_lock);
        kzmt_print(KZMT_INFO "Cannot read non-cached MID in lock mode.\n");
        return nullptr;
    }
    struct zmt_mid_cache_entry *e = (struct zmt_mid_cache_entry *)kzmt_malloc(sizeof *e);
    zmt_mid_image *conv = e ? (zmt_mid_image *)kzmt_malloc(sizeof *conv) : nullptr;
    if (!e || !conv) {
        kzmt_free(e, sizeof *e);
        zamtrel_rwsem_up_write(&m->mid.cache_lock);
        return nullptr;
    }
    // Clearing the entry also sets its next pointer to null, which ends the list once it is
    // appended.
    kzmt_memset(e, 0, sizeof *e);
    e->locator = *loc;
    if (zmt_mid_read(&m->channel, loc, &e->image) != 0) {
        kzmt_free(conv, sizeof *conv);
        kzmt_free(e, sizeof *e);
        zamtrel_rwsem_up_write(&m->mid.cache_lock);
        return nullptr;
    }
    // A first byte below 2 marks the older section layout. It is converted into a second buffer,
    // as the source must stay intact during the conversion. If nothing converts, the image is
    // cached as read and the record walk decides what it is worth.
    if (e->image.area[0] < 2 && !loc->path_flag && zmt_mid1_convert(&e->image, loc->eeprom_address, conv) == 0) {
        e->image = *conv;
        e->converted = 1;
    }
    // The search loop left tail at the null pointer that ends the list, and it is still valid
    // because the lock was never released. Failed reads are not cached, so they are tried again by
    // the next lookup.
    kzmt_free(conv, sizeof *conv);
    *tail = e;
    zamtrel_rwsem_up_write(&m->mid.cache_lock);
    return e;
}

}  // namespace

// Gives the caller a copy of its own, which outlives a later emptying of the cache. An image from
// the older layout is handed out in its converted form.
int zmt_mid_read_cached(struct zamtrel_channel *ch, const struct zmt_mid_locator *loc, zmt_mid_image *out)
{
    struct zmt_mid_cache_entry *e = cache_lookup(ch, loc);
    if (!e)
        return -EFAULT;
    struct zamtrel_nand_device *m = master_of(dev_of(ch));
    zamtrel_rwsem_down_read(&m->mid.cache_lock);
    *out = e->image;
    zamtrel_rwsem_up_read(&m->mid.cache_lock);
    return 0;
}

// Has to run before each load, because the parsers add to what they find: sections gathers bits,
// the power-cut capability and the NAND value count only rise, and adapter_seen stays set. Values
// left from an earlier load would pass for findings of this one.
void zmt_mid_defaults(struct zamtrel_nand_device *dev)
{
    struct zamtrel_channel *ch = &dev->channel;
    struct zmt_mid_state *m = &dev->mid;
    zmt_chan_board_defaults(ch);
    ch->board.powercut_capability = 0;
    ch->board.rated_endurance = 0;
    // The slot order is the one parse_device uses for its four reserve items; change both
    // together.
    ch->reserve_figures[0] = ZMT_MID_REDUCED_WRITE_MARGIN_DEFAULT;
    ch->reserve_figures[1] = ZMT_MID_RESERVE_WARNING_DEFAULT;
    ch->reserve_figures[2] = ZMT_MID_READ_ONLY_MARGIN_DEFAULT;
    ch->reserve_figures[3] = ZMT_MID_MANUFACTURER_RESERVE_DEFAULT;
    ch->erase_count_threshold = 0;
    dev->board_type = 0;
    dev->product_name[0] = 0;
    dev->board_serial[0] = 0;
    dev->board_serial_key = 0;
    dev->adapter_serial[0] = 0;
    dev->adapter_serial_key = 0;
    dev->power_override = 0;
    m->product_text10[0] = 0;
    m->min_driver_version[0] = 0;
    m->required_bw_mbs = 0;
    m->fan_min_rpm = 0;
    m->rated_endurance_tb = 0;
    m->rated_lifespan_days = 0;
    m->thermal_limit_c = 85;
    m->nand_module_mask = 0;
    m->nand_module_mask_set = 0;
    m->nand_value = 0;
    m->nand_value_count = 0;
    m->eq_blob_len[0] = m->eq_blob_len[1] = 0;
    m->eq_floor = 0;
    m->read_disturb_limit = 0;
    m->nand_limit = 0;
    // -1 means that the image gave no such item; parse_nand stores only 0 or 1.
    m->nand_setup_flag = -1;
    m->aging_factor = 0;
    kzmt_memset(m->lifetime_allow, 0, sizeof m->lifetime_allow);
    m->lifetime_enabled = 0;
    m->legacy = 0;
    m->adapter_seen = 0;
    m->board_position = -1;
    m->sections = 0;
}

// Fills a snapshot from the device's fields without any bus access. The port is -1 until a load
// has found a board position.
void brevon_board_info_block(const struct zamtrel_nand_device *dev, struct zmt_board_cache *out)
{
    kzmt_memset(out, 0, sizeof *out);
    out->board_kind = dev->board_type;
    out->port = dev->mid.board_position;
    out->power_valid = 1;
    out->ext_power_override = dev->power_override;
    out->ext_power_connected = dev->external_power;
    out->power_monitor_on = dev->power_monitor_enabled;
    out->power_limit_mw = dev->power_limit_mw;
    out->power_monitor_present = dev->power_monitor_present;
}

// Position of the board as the bus switch reports it, or for board type 4 as the BREVON_I2C_SMP
// chip does. An unknown switch port is given as 0.
s8 brevon_board_position(struct zamtrel_channel *ch, u32 board_type)
{
    struct zamtrel_nand_device *m = master_of(dev_of(ch));
    struct zamtrel_channel *mc = &m->channel;
    int v = -1;
    if (v < 0) {
        if (!claim(mc))
            return (s8)v;
        v = brevon_i2c_switch_port(mc);
        unclaim(mc);
        if (v < 0)
            v = 0;
    }
    if (board_type != 4)
        return (s8)v;
    u8 r = 0;
    if (brevon_i2c_read(mc, BREVON_I2C_SMP, 4, &r) != 0)
        return 0;
    // The two low bits give 0 to 3 and bit 4 adds 4, for a range of 0 to 7. A register value of
    // 0x12 gives 2 + 4 = 6.
    return (s8)((r & 3) + ((r & 0x10) ? 4 : 0));
}

namespace {

// ---- the record parsers ----------------------------------------------------------------------

struct item_walk {
    const zmt_mid_image *img;
    u32 o, len, i;
};

// Returns the item at the cursor and then moves past its tag, length and value. The parsers take
// the item_walk by value, so each works on its own cursor and leaves the caller's alone.
bool next_item(item_walk *w, u8 *tag, u8 *n, const u8 **v)
{
    if (zmt_mid_item_at(w->img, w->o, w->len, w->i, tag, n, v) < 0)
        return false;
    w->i += 2u + *n;
    return true;
}

// Compares a minimum driver version "a.b.c" with the driver's own; true
// when the driver is older.
bool driver_too_old(const char *s)
{
    for (u32 part = 0; part < 3; part++) {
        if (*s < '0' || *s > '9')
            return false;
        u32 v = 0;
        while (*s >= '0' && *s <= '9') {
            v = v * 10 + (u32)(*s - '0');
            // Stops before a long run of digits can overflow 32 bits. The value is then already
            // far above any part of the driver's version, so the comparison below gives true.
            if (v > 100000)
                break;
            s++;
        }
        if (v < k_driver_version[part])
            return false;
        if (v > k_driver_version[part])
            return true;
        if (*s != '.')
            return false;
        s++;
    }
    return false;
}

// The section bit is set for any item, even one with an unknown tag; a record without items counts
// as missing. A driver that is too old puts the device into minimal mode but does not stop the
// parsing.
void parse_product(struct zamtrel_nand_device *d, item_walk w)
{
    u8 tag, n;
    const u8 *v;
    bool any = false;
    while (next_item(&w, &tag, &n, &v)) {
        any = true;
        switch (tag) {
        case 1: zmt_mid_item_string(v, n, d->product_name, sizeof d->product_name); break;
        case 10: zmt_mid_item_string(v, n, d->mid.product_text10, sizeof d->mid.product_text10); break;
        case 11: {
            zmt_mid_item_string(v, n, d->mid.min_driver_version, sizeof d->mid.min_driver_version);
            if (driver_too_old(d->mid.min_driver_version)) {
                kzmt_print(KZMT_ERR "%s MINIMAL MODE DRIVER: Driver version %u.%u.%u less than minimum %s\n",
                           d->bus_name, k_driver_version[0], k_driver_version[1], k_driver_version[2],
                           d->mid.min_driver_version);
                brevon_minimal_reason(d, ZMT_MINIMAL_DRIVER_VERSION);
            }
            break;
        }
        default: break;
        }
    }
    if (any)
        d->mid.sections |= 1;
}

// Types 7, 8 and 14 to 16 are in both lists: such a board is controller and adapter in one, and
// its one serial number fills both fields.
bool is_controller_board(u32 t) { return (t >= 6 && t <= 10) || t == 12 || (t >= 14 && t <= 16); }
bool is_adapter_board(u32 t) { return (t >= 1 && t <= 4) || t == 7 || t == 8 || t == 11 || (t >= 14 && t <= 16); }

// The items may come in any order, so serial number and type are collected first and put to use
// only after the walk, when the type tells whose serial number it is.
void parse_board(struct zamtrel_nand_device *d, item_walk w)
{
    struct zamtrel_channel *ch = &d->channel;
    u8 tag, n;
    const u8 *v;
    char serial[129] = "";
    u32 t = 0;
    while (next_item(&w, &tag, &n, &v)) {
        switch (tag) {
        case 1: zmt_mid_item_string(v, n, serial, sizeof serial); break;
        case 3: t = zmt_mid_item_u16(v, n); break;
        case 6:
            d->mid.required_bw_mbs = zmt_mid_item_u32(v, n);
            kzmt_print(KZMT_INFO "%s: Required PCIE bandwidth %u.%03u GBytes per sec\n", d->bus_name,
                       d->mid.required_bw_mbs / 1000, d->mid.required_bw_mbs % 1000);
            break;
        case 7: {
            u32 pc = zmt_mid_item_u8(v, n);
            // Values above 2 are ignored, and the highest of all board records wins, whichever is
            // read first.
            if (pc <= 2 && pc > ch->board.powercut_capability)
                ch->board.powercut_capability = pc;
            break;
        }
        case 11:
            d->mid.fan_min_rpm = zmt_mid_item_u16(v, n);
            kzmt_print(KZMT_INFO "%s: Minimum Fan Speed Threshold %u RPM\n", d->bus_name, d->mid.fan_min_rpm);
            break;
        default: break;
        }
    }
    if (is_controller_board(t) && serial[0]) {
        kzmt_strncpy(d->board_serial, serial, sizeof d->board_serial - 1);
        d->board_serial[sizeof d->board_serial - 1] = 0;
        size_t len = kzmt_strlen(d->board_serial);
        // On a card with several pipelines, all but pipeline 0 get a suffix, so "ABC" becomes
        // "ABCP1" on pipeline 1. The key is computed after this and therefore differs between the
        // two. The length test leaves room for two characters and the terminator.
        if (d->pipeline != 0 && d->card && d->card->pipeline_count > 1 && len + 3 <= 129) {
            char sfx[3];
            kzmt_snprintf(sfx, sizeof sfx, "P%d", (int)d->pipeline);
            kzmt_strncpy(d->board_serial + len, sfx, sizeof d->board_serial - 1 - len);
        }
        kzmt_print(KZMT_INFO "%s: Board serial number is %s\n", d->bus_name, d->board_serial);
        d->board_serial_key = zmt_mid_serial_key(d->board_serial);
        kzmt_strncpy(ch->board.serial, d->board_serial, sizeof ch->board.serial - 1);
        ch->board.serial[sizeof ch->board.serial - 1] = 0;
    }
    if (is_adapter_board(t)) {
        if (serial[0]) {
            kzmt_print(KZMT_INFO "%s: Adapter serial number is %s\n", d->bus_name, serial);
            kzmt_strncpy(d->adapter_serial, serial, sizeof d->adapter_serial - 1);
            d->adapter_serial[sizeof d->adapter_serial - 1] = 0;
            d->adapter_serial_key = zmt_mid_serial_key(d->adapter_serial);
        }
        // A real adapter record overrides whatever a type 5 board stored. Type 5 is reported as
        // type 4 and counts only while no adapter was seen, which works because
        // brevon_read_midprom loads the adapter locators before the controller's.
        d->board_type = t;
        d->mid.board_position = brevon_board_position(ch, t);
        d->mid.adapter_seen = 1;
    } else if (t == 5 && !d->mid.adapter_seen) {
        d->board_type = 4;
        d->mid.board_position = brevon_board_position(ch, 4);
        if (serial[0]) {
            kzmt_print(KZMT_INFO "%s: adapter serial number is %s\n", d->bus_name, serial);
            kzmt_strncpy(d->adapter_serial, serial, sizeof d->adapter_serial - 1);
            d->adapter_serial[sizeof d->adapter_serial - 1] = 0;
            d->adapter_serial_key = zmt_mid_serial_key(d->adapter_serial);
        }
    }
}

void parse_device(struct zamtrel_nand_device *d, item_walk w)
{
    struct zmt_chan_board *b = &d->channel.board;
    const char *n_ = d->bus_name;
    u8 tag, n;
    const u8 *v;
    bool any = false;
    while (next_item(&w, &tag, &n, &v)) {
        any = true;
        // Read as 32 bits for every item up front; the cases that need a narrower value or a flag
        // read the bytes again.
        u32 x = zmt_mid_item_u32(v, n);
        switch (tag) {
        case 1:
            b->default_capacity_mb = x;
            kzmt_print(KZMT_INFO "%s: Default capacity        %u.%03u GBytes\n", n_, x / 1000, x % 1000);
            break;
        case 2:
            kzmt_print(KZMT_INFO "%s: Default sector size     %u bytes\n", n_, x);
            if (x != 512)
                kzmt_print(KZMT_INFO "%s:        but limited by OS to %u bytes\n", n_, 512u);
            // The sector size is 512 whatever the record says; the record's value only reaches the
            // log.
            b->default_sector_size = 512;
            break;
        case 3:
            d->mid.rated_endurance_tb = x;
            b->rated_endurance = x * 1000;
            kzmt_print(KZMT_INFO "%s: Rated endurance         %u.%02u PBytes\n", n_, x / 1000, x % 1000);
            break;
        case 4: b->two_plane = zmt_mid_item_bool(v, n) ? 1 : 0; break;
        case 5: b->slc_emulation = zmt_mid_item_bool(v, n) ? 1 : 0; break;
        // Tags 6 to 9 go to slots 0 to 3, in the order given at lifetime_allow.
        case 6: case 7: case 8: case 9: d->mid.lifetime_allow[tag - 6] = zmt_mid_item_bool(v, n) ? 1 : 0; break;
        case 10:
            d->mid.rated_lifespan_days = zmt_mid_item_u16(v, n);
            kzmt_print(KZMT_INFO "%s: Rated Lifespan          %u years\n", n_, d->mid.rated_lifespan_days / 365);
            break;
        case 11:
            b->leb_range_base = zmt_mid_item_u16(v, n);
            kzmt_print(KZMT_INFO "%s: MID: leb_range_base %d\n", n_, (int)b->leb_range_base);
            break;
        case 12:
            b->leb_range_num = zmt_mid_item_u16(v, n);
            kzmt_print(KZMT_INFO "%s: MID: leb_range_num %d\n", n_, (int)b->leb_range_num);
            break;
        case 13:
            d->mid.thermal_limit_c = zmt_mid_item_u16(v, n);
            kzmt_print(KZMT_INFO "%s: %uC temp range hardware found\n", n_, d->mid.thermal_limit_c);
            break;
        case 15:
            d->mid.nand_module_mask = zmt_mid_item_u8(v, n);
            d->mid.nand_module_mask_set = 1;
            break;
        case ZMT_MID_DEV_REDUCED_WRITE_MARGIN:
        case ZMT_MID_DEV_RESERVE_WARNING:
        case ZMT_MID_DEV_READ_ONLY_MARGIN:
        case ZMT_MID_DEV_MANUFACTURER_RESERVE: {
            // A share above the whole would wrap the thresholds' arithmetic.
            u32 slot = tag == ZMT_MID_DEV_REDUCED_WRITE_MARGIN ? 0
                       : tag == ZMT_MID_DEV_RESERVE_WARNING    ? 1
                       : tag == ZMT_MID_DEV_READ_ONLY_MARGIN   ? 2
                                                               : 3;
            // A refused figure leaves the slot at its default or at the value of an earlier item,
            // and the load still succeeds.
            if (x > ZMT_MID_RESERVE_FIGURE_MAX) {
                kzmt_print(KZMT_ERR "%s: MID: reserve figure %u of item %u is above 100%%, ignored\n", n_, x,
                           (u32)tag);
                break;
            }
            d->channel.reserve_figures[slot] = x;
            break;
        }
        case ZMT_MID_DEV_ERASE_COUNT_THRESHOLD:
            d->channel.erase_count_threshold = x;
            kzmt_print(KZMT_INFO "%s: MID: erase count threshold %u\n", n_, x);
            break;
        case 23:
            b->max_capacity_mb = x;
            kzmt_print(KZMT_INFO "%s: Maximum capacity        %u.%03u GBytes\n", n_, x / 1000, x % 1000);
            break;
        default: break;
        }
    }
    if (any)
        d->mid.sections |= 2;
}

void parse_options(struct zamtrel_nand_device *d, item_walk w)
{
    u8 tag, n;
    const u8 *v;
    bool any = false;
    while (next_item(&w, &tag, &n, &v)) {
        any = true;
        // The presence of item 1 is what counts; its value is not read.
        if (tag == 1) {
            d->power_override = 1;
            kzmt_print(KZMT_INFO "%s: MID: external_power_override enabled\n", d->bus_name);
        }
    }
    if (any)
        d->mid.sections |= 4;
}

void parse_nand(struct zamtrel_nand_device *d, item_walk w)
{
    struct zmt_mid_state *m = &d->mid;
    u8 tag, n;
    const u8 *v;
    bool any = false;
    while (next_item(&w, &tag, &n, &v)) {
        any = true;
        switch (tag) {
        case 2: m->nand_value = zmt_mid_item_u32(v, n); break;
        case 3: case 4: case 5: case 6:
            m->nand_values[tag - 3] = zmt_mid_item_u16(v, n);
            // The count is the highest slot given plus one, independent of the order of the items:
            // tag 5 fills slot 2 and makes the count at least 3.
            if (tag - 2u > m->nand_value_count)
                m->nand_value_count = tag - 2u;
            break;
        case 7: case 8: {
            u32 k = tag - 7u;
            // A length byte can say up to 255, but the buffer holds 128. The blob is not cut
            // short: bit 16 is set and makes brevon_read_midprom fail.
            if (n > sizeof m->eq_blob[k]) {
                kzmt_print(KZMT_ERR "%s: equalization %u blob is too long\n", d->bus_name, k + 1);
                m->sections |= 16;
                break;
            }
            m->eq_blob_len[k] = zmt_mid_item_raw(v, n, m->eq_blob[k], sizeof m->eq_blob[k]);
            break;
        }
        case 9: {
            u32 f = zmt_mid_item_u16(v, n);
            // Small figures are taken as thousands and larger ones as they stand: 900 becomes
            // 900000, while 1200 stays 1200.
            m->eq_floor = f < 1000 ? f * 1000 : f;
            break;
        }
        // The 16-bit value times 1000 is at most 65,535,000, so the product fits 32 bits.
        case 10: m->read_disturb_limit = zmt_mid_item_u16(v, n) * 1000u; break;
        case 11: m->nand_limit = zmt_mid_item_u16(v, n) * 1000u; break;
        case 15: m->nand_setup_flag = zmt_mid_item_bool(v, n) ? 1 : 0; break;
        case 16: {
            u32 a = zmt_mid_item_u16(v, n);
            // Both limits are allowed. As the factor is stored times 100, this is 1.00 to 20.00;
            // anything else sets bit 16 and fails the load.
            if (a < 100 || a > 2000) {
                kzmt_print(KZMT_ERR "%s: Aging Factor (x100) of %d outside of expected range of 100 and 2000.\n",
                           d->bus_name, (int)a);
                m->sections |= 16;
                break;
            }
            m->aging_factor = a;
            break;
        }
        default: break;
        }
    }
    if (any)
        m->sections |= 8;
}

// Parses the records of one cached image: 0 when at least one was valid.
int load_locator(struct zamtrel_nand_device *d, const struct zmt_mid_locator *loc)
{
    struct zamtrel_nand_device *m = master_of(d);
    struct zmt_mid_cache_entry *e = cache_lookup(&m->channel, loc);
    if (!e)
        return -1;
    // The entry stays until the cache is freed, which only unregister and a
    // rewrite do, neither of which runs beside a load.
    const zmt_mid_image *img = &e->image;
    u32 len = 0;
    int valid = 0;
    int o = zmt_mid_first_record(img, &len);
    u32 end = 0;
    while (o >= 0) {
        valid++;
        item_walk w = {img, (u32)o, len, 0};
        switch (img->area[o + 1]) {
        case ZMT_MID_PRODUCT: parse_product(d, w); break;
        case ZMT_MID_BOARD: parse_board(d, w); break;
        case ZMT_MID_DEVICE: parse_device(d, w); break;
        case ZMT_MID_ADAPTER_OPTIONS: parse_options(d, w); break;
        case ZMT_MID_NAND: parse_nand(d, w); break;
        default: break;
        }
        // Four bytes of a record lie outside its length, so this is the offset just behind it. It
        // stays 0 when even the first record is invalid, and the check below then looks at the
        // image's first byte.
        end = (u32)o + len + 4;
        o = zmt_mid_next_record(img, (u32)o, len, &len);
    }
    // What ends the list: the end byte, erased bytes, or a record refused.
    if (end < ZMT_MID_BYTES && img->area[end] != 0 && img->area[end] != 0xFF)
        kzmt_print(KZMT_ERR "%s: MID 0x%x: record at offset %u refused (bad format, length or CRC)\n", d->bus_name,
                   loc->eeprom_address, end);
    if (e->converted)
        m->mid.legacy = 1;
    return valid ? 0 : -1;
}

}  // namespace

// Fills dev from the master's locators: defaults first, then the fixed slots, then the
// alternatives. With loading disabled, the defaults remain and the result is still 0.
int brevon_read_midprom(struct zamtrel_nand_device *dev)
{
    zmt_mid_defaults(dev);
    if (!brevon_load_midprom) {
        kzmt_print(KZMT_ERR "%s: brevon_load_midprom disabled!\n", dev->bus_name);
        return 0;
    }
    struct zamtrel_nand_device *m = master_of(dev);
    // A slot that cannot be read is no error in itself. The sections mask decides afterwards, so
    // it does not matter which image a mandatory record came from.
    for (u32 i = ZMT_MID_LOC_ADAPTER; i <= ZMT_MID_LOC_CONTROLLER; i++)
        (void)load_locator(dev, &m->mid.loc[i]);
    // The alternative slots stand in for each other: the first with a valid record ends the
    // search.
    for (u32 i = ZMT_MID_LOC_ALT; i < ZMT_MID_LOC_ALT + 3; i++)
        if (load_locator(dev, &m->mid.loc[i]) == 0)
            break;
    u32 s = dev->mid.sections;
    if (!(s & 1))
        kzmt_print(KZMT_ERR "%s: MID missing Product section.\n", dev->bus_name);
    if (!(s & 2))
        kzmt_print(KZMT_ERR "%s: MID missing Controller section.\n", dev->bus_name);
    if (!(s & 8))
        kzmt_print(KZMT_ERR "%s: MID missing NAND section.\n", dev->bus_name);
    // 11 is 1 + 2 + 8, the product, device and NAND bits, which must all be set; the options bit 4
    // may be absent. So 11 and 15 pass, while 9 (no device record) and 27 (error bit 16) fail.
    // Fields already filled keep their values after a failure.
    if ((s & 16) || (s & 11) != 11)
        return -1;
    return 0;
}
