// Hardware resource budgets and the ring of flush records of a channel.
//
// res_available belongs to the thread that picks and issues (no lock);
// res_returned, res_short and flush-record returns are guarded by "zmt_res",
// which completion takes from interrupt context. The flush ring indices and
// records are guarded by "zmt_flush_compl" (irqsave).
#ifndef ZMT_RESOURCES_H
#define ZMT_RESOURCES_H

#include <zamtrel/zmt_types.h>

#include "channel/zmt_geometry.h"
#include "channel/zmt_request.h"

struct zamtrel_channel;
struct brevon_request;

enum {
    ZMT_RES_BANK_CMD = 0,       // 0-7
    ZMT_RES_BANK_PARAM = 8,     // 8-15
    ZMT_RES_BANK_EQ = 16,       // 16-23
    ZMT_RES_NAND_BUSY = 24,
    ZMT_RES_PKT_CMD = 25,
    ZMT_RES_DEPKT_CMD = 26,
    ZMT_RES_FLUSH_PAGES = 27,
    ZMT_RES_DMA_WRITE = 28,
    ZMT_RES_DMA_READ = 29,
    ZMT_RES_COUNT = 30,
    ZMT_FLUSH_RECORDS = 128,
};

extern const char *brevon_resource_names[ZMT_RES_COUNT];

struct brevon_flush_record {
    u16 leb;
    u16 phys_page;
    u16 page;
    u32 capacity;
    u32 nv_offset;
    u8 failed;
    u8 confirmed;
    u8 returned;
    u16 bank;
    u32 cmd;
    u32 capacity2;
    u32 seq;
    u64 release_time;
    u8 fail_map[56];
    u32 fail_word;
    u32 reserved[ZMT_RES_COUNT];     // the record's fixed budget, checked while it is written
    u32 taken[ZMT_RES_COUNT];        // what opening moved out of the request's estimate
    u32 record_used[ZMT_RES_COUNT];
    u8 write_flag;
};

struct zmt_chan_resources {
    u32 max[ZMT_RES_COUNT];
    u32 available[ZMT_RES_COUNT];
    u32 returned[ZMT_RES_COUNT];
    u8 short_flag;
    u8 issue_retry;
    struct brevon_flush_record flush[ZMT_FLUSH_RECORDS];
    u32 flush_alloc, flush_closed, flush_released, flush_completed;
    u32 flush_seq;
    struct zmt_request_position write_pos;
    struct zmt_request_position last_append;
    u32 flush_urgency;
    u64 flush_deadline;
    u64 pads, pad_bytes, releases;
    // Pages of the write stream that lost data to a failed program and that
    // no flush has yet reported (under "zmt_flush_compl"): lost_pending says
    // there are some, none before lost_from, the newest at lost_newest.
    u8 lost_pending;
    // A flush reported lost data: every later flush fails too, until the
    // log is rebuilt from the media (zmt_flush_forget_lost_data).
    u8 lost_reported;
    u32 lost_from, lost_newest;
    u64 lost_pages;
};

// Sets the 30 maxima and names, copies them to the available counts and
// clears the returned counts and the shortage flag; the write position
// becomes LEB 0xFFFF, position 0.
void brevon_resources_init(struct zamtrel_channel *ch);

// Budget protocol. Take at pick: 1 when the request's estimate was taken.
int brevon_resources_take(struct zamtrel_channel *ch, struct brevon_request *req);
// Use at issue: adds n of a type to the request's used counts; overuse logs
// and fails the channel (the count is still added).
void brevon_resources_use(struct zamtrel_channel *ch, struct brevon_request *req, u32 type, u32 n);
void brevon_resources_settle(struct zamtrel_channel *ch, struct brevon_request *req);
void brevon_resources_return(struct zamtrel_channel *ch, struct brevon_request *req);

int brevon_flush_record_open(struct zamtrel_channel *ch, struct brevon_request *req, zmt_paddr pos);
void brevon_advance_write_position(struct zamtrel_channel *ch, struct zmt_request_position *pos,
                                   struct brevon_request *req, u32 bytes);
void brevon_flush_pad_page(struct zamtrel_channel *ch, struct brevon_request *req);
void brevon_flush_record_release(struct zamtrel_channel *ch);
void brevon_flush_records_release_closed(struct zamtrel_channel *ch);
void brevon_flush_record_complete(struct zamtrel_channel *ch, u32 bank, u32 cmd);
// A flush-tracked request that carries no data of its own (a barrier, an
// append-point operation) has found every flush record up to its
// flush_last completed: it fails with -5 when a page of the write stream
// behind it lost data, and so does every such request after the first
// that reported it (that data was never written again). Called once per
// request, in issue order, with "zmt_flush_compl" held.
void brevon_flush_report_lost(struct zamtrel_channel *ch, struct brevon_request *req);
int brevon_flush_records_idle(struct zamtrel_channel *ch);
// Waits until every flush record has completed: returns at once on a failed
// channel, else sleeps 1 ms and runs one service pass until the records are
// idle or the channel fails. May sleep; no lock held.
void brevon_flush_records_drain(struct zamtrel_channel *ch);
void brevon_flush_set_deadline(struct zamtrel_channel *ch, struct brevon_request *req);
u64 brevon_flush_deadline_check(struct zamtrel_channel *ch, u64 now);
void brevon_get_last_append_position(struct zamtrel_channel *ch, struct zmt_request_position *out);

#endif
