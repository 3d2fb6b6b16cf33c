// A device's NV data record: an image of the newest erase-block header its
// log wrote, whose history block (zamtrel/zmt_nv_history.h) keeps the
// card's lifetime counters and usage and temperature tables. Loaded from the
// headers on the media when the device registers, updated and written into
// every erase-block header the log or a format writes, and read and changed
// by the history commands.
//
// "zmt_nv_data" (a plain spin lock) guards the record after its init; no
// allocation or wait happens under it, and copies to and from callers are
// made outside it. The header hook runs from the log's append path.
#ifndef ZMT_NV_DATA_H
#define ZMT_NV_DATA_H

#include <zamtrel/zmt_layout.h>
#include <zamtrel/zmt_nv_history.h>
#include <zamtrel/zmt_types.h>

struct zamtrel_nand_device;
struct zamtrel_channel;
struct zmt_device;

struct ZMT_PACKED zmt_nv_data {
    u8 header[ZMT_NV_HISTORY_OFFSET];    // the erase-block header's own fields
    struct zmt_nv_history history;       // 200
    u8 rest[ZMT_NV_RECORD_BYTES - ZMT_NV_HISTORY_OFFSET - ZMT_NV_HISTORY_BYTES];
};
ZMT_SIZE(zmt_nv_data, ZMT_NV_RECORD_BYTES);
ZMT_OFFSET(zmt_nv_data, history, 200);

// Builds the record at registration: scanned from the media when scan is
// set, else fresh. 0, or -ENOMEM when it cannot be allocated (the device
// then answers as one without NV data). Thread context; reads sleep.
int zmt_nv_data_init(struct zamtrel_nand_device *dev, int scan);
void zmt_nv_data_free(struct zamtrel_nand_device *dev);
// The newest valid history block on the media into the record: 0, -ENOENT
// without one, -ENOMEM.
int zmt_nv_data_scan(struct zamtrel_nand_device *dev);

// The header hook of the store: updates the history (final for a format's
// headers), copies it into the header image at +200 (version 4 headers on),
// takes the image into the record when first is set, and counts the
// generation. A device without a record leaves the image alone.
void zmt_nv_data_fill_header(struct zamtrel_channel *ch, u8 *header, int first, int final);

// The history block, updated first: 0, -ENOENT without a valid record.
int zmt_nv_data_read_history(struct zamtrel_nand_device *dev, struct zmt_nv_history *out);
// Replaces the history block: 0, -EINVAL for a block that is not valid,
// -EFAULT without a record (logged). The channel's live physical counters
// continue from the block's.
int zmt_nv_data_write_history(struct zamtrel_nand_device *dev, const struct zmt_nv_history *block);
// 1 when every bit of mask is set in a valid record's flags, else 0.
int zmt_nv_data_test_flags(struct zamtrel_nand_device *dev, u32 mask);

// What the stored header says of the format.
struct zmt_nv_format_info {
    u16 version;
    u64 capacity;
    u32 sector_size;
    u8 uuid[16];
    u8 meter_reset;
    u8 scan_skipped;
    u8 kind_bit0;
    u8 kind_bit2;
    u8 byte105;
    u8 flags_bit0;
    u8 flags_bit1;
};
// 0, or -1 without a record or with header version 0xFFFF (version 0 then).
int zmt_nv_data_get_format_info(struct zamtrel_nand_device *dev, struct zmt_nv_format_info *out);
// Origin and first-use time: 0, -1 without a valid record.
int zmt_nv_data_get_timestamps(struct zamtrel_nand_device *dev, u64 *origin, u64 *first_use);

// The lifetime counters as they stand now (the live physical counters are
// stored into the record first): 0, -1 without a valid record (all 0 then).
struct zmt_nv_usage {
    u64 origin;
    u64 phys_written;
    u64 logical_written;
    u64 phys_read;
    u64 logical_read;
    u64 attached_seconds;
    u64 target;
    u64 first_use;
};
int zmt_nv_data_get_usage(struct zamtrel_nand_device *dev, struct zmt_nv_usage *out);
// At attach: the device's logical byte counters continue from a valid
// record's totals, and the attached seconds from its count (base and start
// kept in the card). Nothing without a valid record.
void zmt_nv_data_attach_sync(struct zamtrel_nand_device *dev, struct zmt_device *blk);
// Flag bits of a valid record set or cleared: 1 done, 0 without one.
int zmt_nv_data_set_flags(struct zamtrel_nand_device *dev, u32 mask);
int zmt_nv_data_clear_flags(struct zamtrel_nand_device *dev, u32 mask);
// The governor's target time (0 without a record).
u64 zmt_nv_data_get_target(struct zamtrel_nand_device *dev);
// The governor's setting changed as one, under the record's lock: the
// bypass flag set (bypass non-zero) or cleared and, with take_date, the
// target moved to date. Date 0 asks for the default (first use plus the
// rated lifespan), taken once the first use lies in the past; another date
// must lie after the first use and within six years from now. Either all
// of it or nothing changes: 1 done, 0 without a valid record, -1 the date
// refused.
int zmt_nv_data_set_governor(struct zamtrel_nand_device *dev, int bypass, int take_date, u64 date);

// The history commands' look-ups on the record, under its lock: the
// entries of type `type` (1 to 5) between *start and *end (snapped to the
// entries) and the table's total count; -ENOENT without a valid record,
// -EINVAL for an unknown type. The copy as zmt_nv_history_copy.
int zmt_nv_data_history_range(struct zamtrel_nand_device *dev, u32 type, u64 *start, u64 *end, u32 *total);
int zmt_nv_data_history_copy(struct zamtrel_nand_device *dev, u32 type, u64 *start, u64 end, u32 *remaining,
                             struct zmt_history_entry *out, u32 wanted);

// The store's table of these hooks (registered at the board's start-up).
int zmt_nv_data_layer_init(void);
void zmt_nv_data_layer_cleanup(void);

#endif
