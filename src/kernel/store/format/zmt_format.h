// Low-level format of a channel: the geometry that the format-defaults
// command and the attach's size check answer from, the validation of a
// format request, and the format thread "zmt-fmt-<device>" that turns every
// LEB of the channel into an empty log (erase and test of each LEB, the EB
// header of each new append LEB, the format stamp).
//
// A request is checked completely before anything of the channel changes:
// a refused request leaves the media and the channel as they were. While a
// format runs, the channel carries the format's table instead of a log's
// and its client kind is 2.
#ifndef ZMT_FORMAT_H
#define ZMT_FORMAT_H

#include <zamtrel/zmt_ioctl_records.h>
#include <zamtrel/zmt_types.h>

#include "kzmt_lock.h"
#include "channel/zmt_geometry.h"

struct zamtrel_channel;
struct zmt_scan_ctx;

enum {
    ZMT_FORMAT_STATUS_MAGIC = 0xf0a3a73au,
    ZMT_FORMAT_FIRST_ID = 100,            // the id counter's start; the first format gets 101
    ZMT_FORMAT_CHIP_BITMAP_BYTES = 60,    // bank x planes x pads + plane x pads + pad
    ZMT_FORMAT_NO_LEB = 0xFFFF,
    ZMT_FORMAT_MIN_SECTOR = 512,
    ZMT_FORMAT_SECTOR_ALIGN = 8,
    ZMT_FORMAT_STORE_RESERVE_DEFAULT = 0x80000,
    ZMT_FORMAT_STORE_RESERVE_MIN = 0x10000,
};

// Chip marks the format raises in an LEB's info entry.
enum {
    ZMT_CHIP_MARK_ERASE_FAILED = 146,
    ZMT_CHIP_MARK_TEST_FAILED = 160,
    ZMT_CHIP_MARK_HEADER_MASKED = 208,
};

// Test states of an LEB during a format.
enum {
    ZMT_FMT_TEST_NONE = 0,
    ZMT_FMT_TEST_FIRST = 1,
    ZMT_FMT_TEST_SECOND = 2,
    ZMT_FMT_TEST_DONE = 3,
};

struct zmt_format_leb {
    u8 done;
    u8 used;                              // was made an append LEB
    u32 test_state;                       // ZMT_FMT_TEST_*
    u32 failed[ZMT_FORMAT_CHIP_BITMAP_BYTES / 4];
};

// The layout the format writes with (the new format's EB layout).
struct zmt_format_layout {
    u32 header_bytes;
    u32 trailer_bytes;
    u32 sector_size;
    u32 packet_bytes;                     // sector size + the channel's packet overhead
};

// One running format. Registered in the global list from its start until
// its thread exits; "formatters_lock" guards the list and cancel.
struct zmt_formatter {
    struct zmt_formatter *reg_next;
    volatile u32 remaining;               // LEBs not yet finished (atomic)
    u32 id;
    volatile u8 cancel;
    u32 headers_written;
    u16 current_leb;                      // whose header was written last
    u16 next_leb;                         // the prepared next append LEB, 0xFFFF none
    u16 cursor;
    u16 cursor_sub;
    struct zamtrel_channel *channel;
    struct zmt_format_layout layout;
    u32 format_sequence;
    u64 next_sequence;                    // of the next EB header
    struct zamtrel_ioctl_format req;
    struct zmt_format_leb *lebs;          // one per LEB of the channel
    u32 leb_count;
    u8 *page_buf;                         // one LEB page, the EB header area
    u32 page_bytes;
    u8 *work;                             // chip-test work area
    u32 work_bytes;
    u8 upgrade;                           // the start wrote an upgraded LEB map
};

// ---- geometry and validation (no lock; thread context) ----------------------------------
// The request's sector size after the default (0 = the channel's default):
// 0 with *out, or -EINVAL with a message naming the accepted range when it is
// not a multiple of 8, below 512, above the page data size or larger than a
// packet the packetizer can carry.
int zmt_format_sector_size(struct zamtrel_channel *ch, u32 requested, u32 *out);
// Fills the geometry record: sector size, parameter-store reserve, maximum
// and default capacity in bytes, the largest LBA space. 0, or -EINVAL with
// "Unknown device capacity." (or the sector-size message).
int zmt_format_compute_geometry(struct zamtrel_channel *ch, struct zamtrel_ioctl_format_defaults *g);
// Checks a whole request against the channel's geometry: sector size,
// capacity against the maximum, the fast-rescan level against atomic writes
// and persistent trim. 0 or -EINVAL with the reason logged. Changes nothing.
int zmt_format_check_request(struct zamtrel_channel *ch, const struct zamtrel_ioctl_format *q);

// ---- registry and control (thread context) ----------------------------------------------
// The format's services for the channel engine (channel/zmt_chan_log_ops.h):
// the cancel wait and the per-LEB figures from the headers.
extern const struct zmt_chan_format_ops zmt_format_chan_ops;
// Makes the registry and registers zmt_format_chan_ops with the channel
// engine; 0.
int zmt_format_registry_init(void);
// Cancels every running format and waits until each has exited, then takes
// the channel engine's table away; 0.
int zmt_format_registry_cleanup(void);
// Validates q, then starts the format thread. 0 with q->format_id set, or
// -ENOMEM, -EINVAL, -EBUSY (a device is attached), -EAGAIN (no LEB map);
// a refused request leaves no formatter and changes nothing.
int zmt_format_start(struct zamtrel_channel *ch, struct zamtrel_ioctl_format *q);
// Sets the cancel flag of the channel's running format (client kind 2).
void zmt_format_cancel(struct zamtrel_channel *ch);
// At channel stop: cancels this channel's format and waits for its exit; 0.
int zmt_format_cancel_wait(struct zamtrel_channel *ch);
// Slot 7 of the format's table: 100 - remaining x 100 / LEB count (0
// while no format runs); 0.
int zmt_format_progress(struct zamtrel_channel *ch, s32 *out);
// Slot 1 of the format's table (issue lock held, never sleeps): the prepared
// LEB becomes the append LEB and its EB header is built; -ENOSPC when none
// is prepared.
int zmt_format_next_append_leb(struct zamtrel_channel *ch, void *transition);
// Bytes of the header area of a layout: one ECC chunk, then the EB header
// rounded up to whole chunks.
u32 zmt_format_header_bytes(const struct zamtrel_channel *ch);

// ---- control commands (thread context; uarg is the caller's 56-byte record) ------------
// Copy the record in (-EFAULT), answer it with zmt_format_compute_geometry or
// zmt_format_start on the card's first channel, copy it back (-EFAULT). A
// negative answer is returned at once and the caller's record is left alone.
int zmt_ctl_format_defaults(struct zamtrel_channel *ch, void *uarg);
int zmt_ctl_format(struct zamtrel_channel *ch, void *uarg);

// ---- per-LEB figures -------------------------------------------------------------------
// Raises a chip's mark in the LEB's info entry (never lowers it), sets its
// changed bit and counts the (bank, pad) failure; takes "ecc-count-lock".
void zmt_format_raise_mark(struct zamtrel_channel *ch, u16 leb, u32 chip, u8 mark);
// Erase counts, write times and pad masks of every in-service LEB from its
// EB header. With merge, a header only raises the counts and its masks mark
// the chips outside them (the LEB map then retires them); without, the first
// LEB read lends its figures to all others first. The highest format
// sequence found (0 for none) goes to *format_sequence when given. 0 or
// -ENOMEM.
int zmt_leb_info_from_headers(struct zamtrel_channel *ch, int merge, u32 *format_sequence);
// The previous format's figures before a new format: its EB headers read
// into a log of its own, that log linked and walked by its footers (streams
// where an LEB has none), and every EB note of an LEB that is erased or
// corrupt gives that LEB its erase count and write time. 0 with the found
// format sequence, -ENOENT when no log of a supported fast-rescan level
// (1 or 2) was found or its LEBs do not link, or the reads' or walk's
// failure. The channel is left without a log. Sleeps.
int zmt_format_recover_leb_figures(struct zamtrel_channel *ch, u32 *format_sequence);
// The walk's EB-note entry; always 0.
int zmt_format_note_figures(struct zmt_scan_ctx *c, const u8 *packet, zmt_nv_addr pos);
// Every in-service LEB with an unknown erase count (all ones) gets the
// integer average of the known counts of in-service LEBs.
void zmt_leb_info_fill_erase_counts(struct zamtrel_channel *ch);

#endif
