// The store's small operations for the groomer's moves: preparing the reads
// of live packets of an LEB (whole-range reads and masked page reads),
// cutting a run of packets to what fits in the current page, and walking the
// forward map for the ranges whose data lies in one LEB.
//
// The preparations and the fit are arithmetic over the channel's geometry
// and the log's EB layout: no lock, no allocation, any context. The extent
// walks take the forward map's semaphore and may sleep.
#ifndef ZMT_GROOM_H
#define ZMT_GROOM_H

#include <zamtrel/zmt_types.h>

#include "zmt-lrbtree/lrbtree.h"

struct zmt_log;
struct brevon_request;

enum { ZMT_GROOM_MASK_BYTES = 128 };

// A move of the groomer that reads by masked page reads.
struct zmt_groom_move {
    struct brevon_request *req;
    u32 first_packet;                  // first packet that starts in the page read
    u8 mask[ZMT_GROOM_MASK_BYTES];     // chunks wanted from the page
};

// Write cursor of a move: (LEB, page, data offset in the page).
struct zmt_groom_cursor {
    u16 leb;
    u16 page;
    u32 offset;
};

// Makes *slot a read of (LEB, packet p, byte o into it) with the log's EB
// layout, raw data, LBA 0 and no data yet. 0.
int zmt_groom_prep_read(struct zmt_log *log, struct brevon_request **slot, u16 leb, u32 p, u32 o);
// The move operation of a request that needs no preparation.
void zmt_groom_req_noop(void *a, void *b);
// Makes the move's request a masked read of the page holding (LEB, packet p,
// byte o), from the page start, with a zeroed mask. 0.
int zmt_groom_prep_masked_read(struct zmt_log *log, struct zmt_groom_move *move, u16 leb, u32 p, u32 o);
// Cuts a run of *count packets to what fits in the cursor's page. A run
// whose last packet does not fit keeps it counted and leaves in *remainder
// the bytes of it that lie past the page. A call with *remainder non-zero
// continues that split packet, which *count includes again: its bytes
// already placed (packet size - remainder) are *carry and are not asked
// for again, and the cursor moves to offset 0 of the next page first.
// *out is where this run's bytes go; *fills says whether they reach the end
// of its page.
void zmt_groom_fit_window(struct zmt_log *log, u32 *count, u32 *carry, u32 *remainder,
                          struct zmt_groom_cursor *out, struct zmt_groom_cursor *cursor, u8 *fills);

// Walk context of zmt_leb_lba_extent; the caller may embed it first in its
// own context.
struct zmt_leb_extent_ctx {
    u64 window[2][2];                  // [low, high] log addresses
    u32 windows;
    int (*fn)(u64 lba, u64 count, void *ctx, u64 addr, struct lrbtree_run *rec);
};

// Hands ctx->fn every mapped range of [first, first + count) whose first
// packet lies in the LEB or, for n > 1, in the last n - 1 packets of its
// predecessor in log order. The walk's result (the first non-zero result of
// fn stops it); -EINVAL without a forward map or for an LEB outside the
// channel.
int zmt_leb_lba_extent(struct zmt_log *log, u16 leb, u64 first, u64 count, u32 n,
                       struct zmt_leb_extent_ctx *ctx);
// Debug walk: prints the LBA ranges whose data lies in the LEB.
int zmt_leb_lba_dump(struct zmt_log *log, u16 leb);

#endif
