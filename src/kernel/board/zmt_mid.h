// The board information images (MIDs) of a card: the record walker, item
// readers and writers, the conversion of the older section layout, the
// locator table and per-card cache of the master controller, and the load
// at controller start that fills the device's board fields.
//
// Images come from the card's EEPROMs and are outside input: every reader
// here keeps inside the 1,024 data bytes, and a record or item that does
// not fit is refused (the walk stops there) with a log line.
#ifndef ZMT_MID_H
#define ZMT_MID_H

#include <zamtrel/zmt_ioctl_records.h>
#include <zamtrel/zmt_mid.h>
#include <zamtrel/zmt_types.h>

#include "kzmt_lock.h"

struct zamtrel_channel;
struct zamtrel_nand_device;

typedef struct zmt_info_area zmt_mid_image;

// Locator slots of the master's table.
enum {
    ZMT_MID_LOC_LINK = 0,
    ZMT_MID_LOC_ADAPTER = 1,
    ZMT_MID_LOC_ADAPTER2 = 2,
    ZMT_MID_LOC_CONTROLLER = 3,
    ZMT_MID_LOC_ALT = 4,          // 4 .. 6
    ZMT_MID_LOC_SOURCES = 7,      // not a locator: sensor source addresses
    ZMT_MID_LOC_LED = 8,
    ZMT_MID_LOC_POWER = 9,
    ZMT_MID_LOC_COUNT = 10,
};

struct zmt_mid_cache_entry {
    struct zmt_mid_cache_entry *next;
    struct zmt_mid_locator locator;
    u8 converted;                 // built from an older section image
    zmt_mid_image image;
};

// The MID state of a device (the cache and locators on the master only).
struct zmt_mid_state {
    // Locators (164 bytes of the table: ten slots, then the temperature
    // chip's address).
    struct zmt_mid_locator loc[ZMT_MID_LOC_COUNT];
    u8 temp_chip;
    u8 reserved[3];
    zamtrel_rwsem cache_lock;     // "MID Cache List Lock"
    struct zmt_mid_cache_entry *cache;
    u8 cache_ready;

    // Fields filled by the load (defaults by zmt_mid_defaults).
    char product_text10[129];
    char min_driver_version[129];
    u32 required_bw_mbs;
    u32 fan_min_rpm;
    u32 rated_endurance_tb;
    u32 rated_lifespan_days;
    u32 thermal_limit_c;
    u32 nand_module_mask;
    u8 nand_module_mask_set;
    u32 nand_value;               // 5.2
    u16 nand_values[4];           // 5.3 .. 5.6
    u32 nand_value_count;
    u8 eq_blob[2][128];
    u32 eq_blob_len[2];
    u32 eq_floor;
    u32 read_disturb_limit;
    u32 nand_limit;
    s32 nand_setup_flag;
    u32 aging_factor;
    // Lifetime extender: the device record's permissions (items 6-9:
    // extender allowed, disable allowed, enable allowed, target date
    // allowed) and whether the extender is enabled (zmt_lifetime_configure).
    u8 lifetime_allow[4];
    u8 lifetime_enabled;
    u8 legacy;                    // an image was converted
    u8 adapter_seen;
    s8 board_position;
    u32 sections;                 // parsers' mask: 1 product, 2 device, 4 options, 8 NAND, 16 error
};

// ---- records and items ------------------------------------------------------------------
void zmt_mid_image_init(zmt_mid_image *img);
// The valid record at data offset o, or -1: its length through *len.
int zmt_mid_record_at(const zmt_mid_image *img, u32 o, u32 *len);
// Walk: first valid record from 0, next after the record at o (length L).
// Returns the offset or -1 at the end or at an invalid record.
int zmt_mid_first_record(const zmt_mid_image *img, u32 *len);
int zmt_mid_next_record(const zmt_mid_image *img, u32 o, u32 len, u32 *next_len);
// Items of the record at o: offset i in the item area; -1 past the last.
// *tag, *n and *value describe the item.
int zmt_mid_item_at(const zmt_mid_image *img, u32 o, u32 len, u32 i, u8 *tag, u8 *n, const u8 **value);
u32 zmt_mid_item_u32(const u8 *v, u8 n);
u16 zmt_mid_item_u16(const u8 *v, u8 n);
u8 zmt_mid_item_u8(const u8 *v, u8 n);
bool zmt_mid_item_bool(const u8 *v, u8 n);
void zmt_mid_item_string(const u8 *v, u8 n, char *out, u32 size);
// 0 when n exceeds size, else n (bytes copied).
u32 zmt_mid_item_raw(const u8 *v, u8 n, u8 *out, u32 size);
// Builders: 0 or -1 when the image is full.
int zmt_mid_add_record(zmt_mid_image *img, u8 id, u32 *rec);
int zmt_mid_add_u32(zmt_mid_image *img, u32 rec, u8 tag, u32 v);
int zmt_mid_add_u16(zmt_mid_image *img, u32 rec, u8 tag, u16 v);
int zmt_mid_add_u8(zmt_mid_image *img, u32 rec, u8 tag, u8 v);
int zmt_mid_add_bytes(zmt_mid_image *img, u32 rec, u8 tag, const void *p, u32 n);
int zmt_mid_add_string(zmt_mid_image *img, u32 rec, u8 tag, const char *s);
int zmt_mid_finish_record(zmt_mid_image *img, u32 rec);
int zmt_mid_add_end(zmt_mid_image *img);

// The pads the virtual-controller rewrite scales by: the master's data,
// parity and total pads and its count of virtual controllers.
struct zmt_mid_pads {
    u32 data, parity, total, controllers;
};
// The virtual-controller rewrite's new image in *out: every valid record
// of *in with its items, except that the device record's default capacity,
// rated endurance and maximum capacity are rescaled from one controller
// to `count` controllers sharing the pads (multiple) or back (single, to
// whole hundreds above), and its count of virtual controllers is dropped,
// then given again as `count` for multiple; the end byte closes it.
// 1 when a value was rescaled, 0 when none was, -1 when the new image does
// not fit, a value outgrows 32 bits or the pads leave a controller none.
int zmt_mid_rescale_for_controllers(const zmt_mid_image *in, const struct zmt_mid_pads *pads, bool multiple, u16 count,
                                    zmt_mid_image *out);

// The older section layout at locator address `addr` converted into
// records in *out: 0, or -1 when nothing converts.
int zmt_mid1_convert(const zmt_mid_image *in, u32 addr, zmt_mid_image *out);

// ---- locators, cache, load ----------------------------------------------------------------
// The locator table of a master without a management link.
void zmt_mid_locators_default(struct zamtrel_nand_device *dev);
int zmt_mid_cache_init(struct zamtrel_nand_device *dev);
void zmt_mid_cache_free(struct zamtrel_nand_device *dev);
void zmt_mid_cache_destroy(struct zamtrel_nand_device *dev);
int zmt_mid_read(struct zamtrel_channel *ch, const struct zmt_mid_locator *loc, zmt_mid_image *img);
int zmt_mid_write(struct zamtrel_channel *ch, const struct zmt_mid_locator *loc, const zmt_mid_image *img);
int zmt_mid_read_cached(struct zamtrel_channel *ch, const struct zmt_mid_locator *loc, zmt_mid_image *out);
void zmt_mid_defaults(struct zamtrel_nand_device *dev);
// 0 loaded, -1 a mandatory record missing or a value refused.
int brevon_read_midprom(struct zamtrel_nand_device *dev);
s8 brevon_board_position(struct zamtrel_channel *ch, u32 board_type);
// The virtual-controller rewrite: 0 done or nothing to do, 1 failure.
int zmt_mid_configure_virtual_controllers(struct zamtrel_channel *ch, bool multiple, u16 count);
// The board serial key: k = k x 257 + c over the text's bytes.
u64 zmt_mid_serial_key(const char *s);

#endif
