// The rebuild's first pass and the note callbacks of both passes.
//
// The prescan runs on the attaching thread before the rebuild's second
// pass: it finds the LEB whose erase was cut short (it becomes CORRUPT and
// leaves the used chain), then, for a log with atomic writes or persistent
// trims, walks the log with the pass-1 table so that discard notes set the
// skip windows and bitmap records come back before pass 2 replays data.
// Everything it reads is media: LEB numbers, ranges and pad-mask bytes in
// notes are checked against the channel before use.
#ifndef ZMT_SCAN_PRESCAN_H
#define ZMT_SCAN_PRESCAN_H

#include <zamtrel/zmt_types.h>

#include "channel/zmt_geometry.h"
#include "store/scan/zmt_scan.h"

struct zmt_log;
struct zmt_logf;
struct zmt_scan_ctx;

// Pass 1 from start to end (end LEB 0xFFFF: the append LEB's end). 0, -EIO
// ("too many corrupt ebs", or a walk that cannot advance), or the failure.
// Sleeps (reads the media).
int zmt_scan_prescan(struct zmt_scan_ctx *c, zmt_nv_addr start, zmt_nv_addr end);

// The unfinished atomic write at the log's tail: walks packets backwards
// from the end of the packet area of the LEB at tail_pos with reader, and
// when packets of a write that never finished were met, builds the discard
// note for them and applies it (the skip windows of their LEBs). 0 or the
// failure, logged. Sleeps.
int zmt_scan_atomic_tail(struct zmt_log *log, struct zmt_logf *reader, zmt_nv_addr tail_pos);

// Every LEB in [first_leb, end_leb) whose functional state is ERASED or
// CORRUPT gets an unknown erase count (all ones).
void zmt_log_unknown_erase_counts(struct zmt_log *log, u16 first_leb, u16 end_leb);

// The rebuild's two tables.
extern const struct zmt_scan_ops zmt_scan_pass1_ops, zmt_scan_pass2_ops;

// Pass-1 callbacks.
int zmt_scan_cb_discard_note(struct zmt_scan_ctx *c, const u8 *note, zmt_nv_addr pos);
int zmt_scan_cb_bitmap_packet(struct zmt_scan_ctx *c, const u8 *header);
// Pass-2 callbacks.
int zmt_scan_cb_eb_note(struct zmt_scan_ctx *c, const u8 *packet, zmt_nv_addr pos);
int zmt_scan_cb_erase_note(struct zmt_scan_ctx *c, const u8 *packet, zmt_nv_addr pos);
// Erases a CORRUPT LEB whose erase was cut short (its pad masks set): the
// corrupt-header count drops by one; the LEB is ERASED, or RETIRED (its
// failed chips retired in the LEB map) when the erase fails. Attach thread.
void zmt_scan_finish_erase(struct zmt_log *log, u16 leb);

#endif
