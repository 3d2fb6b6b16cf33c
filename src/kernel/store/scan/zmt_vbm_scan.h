// The validity-bitmap scan record of a log scan (zmt_scan_ctx's first
// fields): while a rebuild walks an LEB that has a VBM record, the record's
// bitmap is loaded into the VBM blocks of a scratch LEB (one that holds no
// data: erased or out of service), and only the packets it marks valid are
// rebuilt; notes it marks invalid are not applied.
//
// Attaching thread only, inside a scan pass; loading reads the record
// through the device and sleeps.
#ifndef ZMT_VBM_SCAN_H
#define ZMT_VBM_SCAN_H

#include <zamtrel/zmt_types.h>

#include "channel/zmt_geometry.h"

struct zmt_scan_ctx;
struct zmt_log;

// Scratch and loaded LEB 0xFFFF, loaded flag clear; for a log that keeps
// VBM records, the scratch LEB becomes the first LEB from 0 up that is
// ERASED or out of service (none: no record is ever loaded).
void zmt_vbm_scan_init(struct zmt_scan_ctx *c);
// The walk entered leb: its record (when it has one) is loaded and the
// loaded flag set; nothing for the LEB already loaded or without a scratch
// LEB. 0, or the read's or a block's failure (logged).
int zmt_vbm_scan_load_leb(struct zmt_scan_ctx *c, u16 leb);
// Zero-fills the scratch LEB's VBM blocks (none: nothing). The first failure.
int zmt_vbm_scan_clear_leb(struct zmt_scan_ctx *c);
// 1 when the packet at byte offset off of the loaded LEB is valid by the
// loaded record, or no record is loaded; else 0.
int zmt_vbm_packet_is_valid(struct zmt_scan_ctx *c, u32 off);

// Reader of one valid run: (log, address of the run's first packet, the
// position argument advanced by the packets passed, packets). 0 goes on.
typedef int (*zmt_vbm_run_fn)(struct zmt_log *log, zmt_nv_addr addr, u64 x, u64 count);
// Hands every valid run, by the loaded record, of count packets from addr
// to fn; stops at fn's first non-zero result, which is returned.
int zmt_vbm_for_each_valid_run(struct zmt_scan_ctx *c, zmt_nv_addr addr, u64 x, u64 count, zmt_vbm_run_fn fn);

#endif
