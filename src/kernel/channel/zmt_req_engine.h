// The request engine of a channel: validation and estimates, the software
// queues and the pick table, the issue operations by type, the erase-block
// transition with its footer, the issue pass, completion, and the worker
// thread with its watchdog.
//
// Road of a request chain: brevon_submit_request validates it and queues it
// (never waiting for the hardware); the issue pass picks, reserves, issues by
// type and records it in an in-flight table, then rings the doorbell; the
// interrupt path advances the completion counters; the service pass retires
// finished requests and hands them to completion, which returns resources
// and calls the chain head's callback once.
//
// Lock order: "zmt_issue", then "zmt_orq" (irqsave), then one of
// "zmt_req_comp", "zmt_res" or "zmt_parity_sub". "zmt_flush_compl",
// "zmt_app_compl" and "zmt_work_lk" are taken alone.
#ifndef ZMT_REQ_ENGINE_H
#define ZMT_REQ_ENGINE_H

#include <zamtrel/zmt_errno.h>
#include <zamtrel/zmt_types.h>

#include "kzmt_lock.h"
#include "channel/zmt_request.h"
#include "channel/zmt_sys_lba.h"

struct zamtrel_channel;

// One software queue: requests linked through queue_link.
struct brevon_queue {
    zamtrel_spinlock *lock;
    const char *name;
    u32 count;
    struct zmt_list list;
};

// Candidates the finders fill for one issue step.
struct brevon_candidates {
    struct brevon_request *read_cand;
    struct brevon_request *groomer_read_cand;
    struct brevon_request *ordered_cand;
    struct brevon_request *groomer_ordered_cand;
    u32 groomer_read_bank;
    u32 read_bank;
    u32 groomer_read_dist;
    u32 read_dist;
    u32 pressure;      // write pressure magnitude
    u32 start_bank;    // bank the step started from
};

// Pick mask bits.
enum {
    ZMT_PICK_GROOMER_ORDERED = 1u << 0,
    ZMT_PICK_GROOMER_READ = 1u << 1,
    ZMT_PICK_ORDERED = 1u << 2,
    ZMT_PICK_READ = 1u << 3,
    ZMT_PICK_READS_TURN = 1u << 4,
    ZMT_PICK_PRESSURE = 1u << 5,
    ZMT_PICK_ZERO_Q = 1u << 6,
};

struct brevon_type_stats {
    u64 count, bytes, groomer_bytes, host_bytes, latency_us;
};

// Everything the request engine keeps per channel.
enum { ZMT_RETRY_RECORDS = 32 };

struct zmt_chan_engine {
    struct zamtrel_channel *ch;

    // software queues ("zmt_orq" unless noted)
    struct brevon_queue ordered_q;
    struct brevon_queue groomer_ordered_q;
    struct brevon_queue zero_q;
    struct brevon_queue read_q[8];
    struct brevon_queue groomer_read_q[8];
    struct brevon_queue fail_q;
    struct brevon_queue hold_q;
    struct brevon_queue flush_q;     // "zmt_issue"
    struct brevon_queue rr_q;        // "zmt_parity_sub"

    // counts (atomic where completion and the interrupt path change them)
    u64 submit_seq;
    u32 queued;
    u32 urgent;
    u32 hold_count;
    u32 bank_reads[8];
    u64 type_submits[10];
    u32 last_bank;
    u64 passes, issues;
    u64 read_bytes_issued, read_bytes_done;
    u64 ordered_bytes_issued, ordered_bytes_done;
    u64 single_bank_reads, multi_bank_reads;
    u32 throttle_count;
    u32 read_picks;      // consecutive bank-read picks
    u32 ordered_picks;   // consecutive ordered picks
    u64 dist_picks[9];
    u64 res_stalls;
    u64 combines;
    u8 ordered_chain;    // an ordered chain with flag bit 8 is being issued
    u32 defer_count;
    u32 defer_queued;
    u8 issue_deferred;

    // write side (issue lock)
    s32 open_footer;     // ebf index, -1 none
    s32 open_list;       // ebi index, -1 none
    u32 footer_mode;     // 0 none, 1 every packet, else system packets
    u32 depkt_cmds;      // depacketizer commands pushed
    u32 read_residue;
    u64 pkt_bytes, read_bytes, erases;
    u8 pkt_cmds_since_report;
    u32 pkt_reports;     // packetizer writes that asked for a report
    u32 pkt_reported;    // packetizer count after the last of them

    // read retry ("zmt_parity_sub"): records in use are keyed by LEB and bank
    struct brevon_retry_state retry_pool[ZMT_RETRY_RECORDS];
    u64 retries, retry_recovered, retry_given_up;

    // completion
    u64 last_completion;
    struct brevon_type_stats type_stats[10];

    // worker and watchdog
    u32 last_state;
    u64 last_progress;
    u8 pipeline_flush_mark;
    u32 retire_avg;      // fixed point x 256
    u64 busy_time;
    u8 busy_sample;
    u64 found_work;      // passes that found work without waiting
    u64 next_wake;
    u8 worker_running;
    zamtrel_spinlock exit_lock;
    zamtrel_condvar exit_cv;
};

// ---- engine state --------------------------------------------------------------------------
// Creates the channel's engine state (queues empty, counts zero). Thread
// context; 0 or -12. Destroy is safe when create never ran.
int zmt_engine_create(struct zamtrel_channel *ch);
void zmt_engine_destroy(struct zamtrel_channel *ch);
// The engine state of a channel (null before create).
struct zmt_chan_engine *zmt_engine(const struct zamtrel_channel *ch);

// ---- estimates (validation context, no lock) ------------------------------------------------
typedef int (*brevon_estimate_fn)(struct zamtrel_channel *ch, struct brevon_request *req);
extern const brevon_estimate_fn brevon_estimate_ops[10];
int brevon_estimate_erase(struct zamtrel_channel *ch, struct brevon_request *req);
int brevon_estimate_append(struct zamtrel_channel *ch, struct brevon_request *req);
int brevon_estimate_read(struct zamtrel_channel *ch, struct brevon_request *req);
int brevon_estimate_append_point(struct zamtrel_channel *ch, struct brevon_request *req);
int brevon_estimate_page_program(struct zamtrel_channel *ch, struct brevon_request *req);
int brevon_estimate_masked_read(struct zamtrel_channel *ch, struct brevon_request *req);
void brevon_estimate_write(struct zamtrel_channel *ch, struct brevon_request *req, u32 media_bytes);
// 1 when the budget of an erase-block transition (a write of no bytes that
// crosses an LEB end) fits within the channel's resource maxima; 0 when no
// write could ever be issued, for example with more reserved footer pages
// than one request can fill.
int brevon_transition_fits(const struct zamtrel_channel *ch);
void brevon_apply_failed_pads(struct zamtrel_channel *ch, struct brevon_request *req, u32 bank, u16 leb);
// The LEB is below the map's record count and in service or a map copy.
bool zmt_leb_is_mapped(const struct zamtrel_channel *ch, u16 leb);
// Changes between adjacent bits of a 1,024-bit mask, from a 0 before bit 0.
u32 zmt_mask_transitions(const u8 *mask);

// ---- validation and queue policies ----------------------------------------------------------
int brevon_validate_request_chain(struct brevon_request *head);
int brevon_revalidate_request(struct brevon_request *req);
u32 brevon_find_groomer_ordered(struct zamtrel_channel *ch, struct brevon_candidates *c);
u32 brevon_find_ordered(struct zamtrel_channel *ch, struct brevon_candidates *c);
u32 brevon_find_bank_read(struct zamtrel_channel *ch, struct brevon_candidates *c, u32 bank);
u32 brevon_find_groomer_bank_read(struct zamtrel_channel *ch, struct brevon_candidates *c, u32 bank);
u32 brevon_groomer_work_pending(struct zamtrel_channel *ch);
u32 brevon_defer_bank_reads(struct zamtrel_channel *ch, struct brevon_candidates *c, u32 mask);
typedef struct brevon_request *(*brevon_pick_fn)(struct zamtrel_channel *ch, u32 mask, struct brevon_candidates *c);
extern const brevon_pick_fn brevon_pick_table[64];
struct brevon_request *brevon_pick_ordered(struct zamtrel_channel *ch, u32 mask, struct brevon_candidates *c);
struct brevon_request *brevon_pick_groomer_ordered(struct zamtrel_channel *ch, u32 mask,
                                                   struct brevon_candidates *c);
struct brevon_request *brevon_pick_bank_read(struct zamtrel_channel *ch, u32 mask, struct brevon_candidates *c);
struct brevon_request *brevon_pick_groomer_bank_read(struct zamtrel_channel *ch, u32 mask,
                                                     struct brevon_candidates *c);
u32 brevon_ordered_in_flight_count(struct zamtrel_channel *ch);
u32 brevon_read_in_flight_count(struct zamtrel_channel *ch);
void brevon_fail_request(struct zamtrel_channel *ch, struct brevon_request *req);
void brevon_hold_requests(struct zamtrel_channel *ch);
u32 brevon_worker_has_work(struct zamtrel_channel *ch);
void brevon_check_bus_enumeration(struct zamtrel_channel *ch);
u32 brevon_channel_busy(struct zamtrel_channel *ch);

// Queue helpers (caller holds the queue's lock).
void brevon_queue_init(struct brevon_queue *q, zamtrel_spinlock *lock, const char *name);
void brevon_queue_append(struct brevon_queue *q, struct brevon_request *req);
void brevon_queue_unlink(struct brevon_request *req);
struct brevon_request *brevon_queue_head(const struct brevon_queue *q);

// ---- issue operations (issue lock held) -----------------------------------------------------
typedef u64 (*brevon_issue_fn)(struct zamtrel_channel *ch, struct brevon_request *req);
extern const brevon_issue_fn brevon_issue_ops[10];
u64 brevon_issue_erase(struct zamtrel_channel *ch, struct brevon_request *req);
u64 brevon_issue_append(struct zamtrel_channel *ch, struct brevon_request *req);
u64 brevon_issue_read(struct zamtrel_channel *ch, struct brevon_request *req);
u64 brevon_issue_nop(struct zamtrel_channel *ch, struct brevon_request *req);
u64 brevon_issue_page_program(struct zamtrel_channel *ch, struct brevon_request *req);
u64 brevon_issue_masked_read(struct zamtrel_channel *ch, struct brevon_request *req);
u32 brevon_do_issue_packetizer_command(struct zamtrel_channel *ch, u32 command, u32 bytes, u32 packet_bytes,
                                       u32 header_flags, u64 header, u32 extra);
void brevon_issue_packetizer_write(struct zamtrel_channel *ch, struct brevon_request *req, u32 kind, u32 packets,
                                   u32 host_bytes, u32 media_bytes, u8 allow_report, u32 header_type,
                                   u64 header_lba);
// Transfer split of n bytes in one mode to CSR_PKT_CMD / CSR_DEPKT_CMD;
// returns the commands pushed (the channel counts are advanced).
u32 brevon_push_split(struct zamtrel_channel *ch, u32 reg, u32 bytes, u32 mode, u32 extra);
// Largest block (one packet) a transfer word can describe: its block field
// counts alignment units in 10 bits.
u32 brevon_max_block_bytes(const struct zamtrel_channel *ch);
// Packetizer / depacketizer command words.
u32 brevon_xfer_word(const struct zamtrel_channel *ch, u32 block_bytes, u32 count, u32 mode);
// Packet-area end of an LEB (cached in its info entry).
u32 zmt_leb_packet_end(struct zamtrel_channel *ch, u16 leb);

// ---- erase-block transition and footer (issue lock held) -------------------------------------
// What slot 1 of the log's channel ops receives as its argument.
struct zmt_eb_transition {
    u16 *leb;              // in: the old append LEB; out: the new one
    void *header;          // EB header buffer to fill
    u32 *header_bytes;     // out: bytes of the header
    u32 header_capacity;   // size of the buffer
};
u64 brevon_issue_set_append_point(struct zamtrel_channel *ch, struct brevon_request *req);
u64 brevon_issue_advance_append_point(struct zamtrel_channel *ch, struct brevon_request *req);
u64 brevon_issue_close_append_point(struct zamtrel_channel *ch, struct brevon_request *req);
s32 brevon_eb_transition(struct zamtrel_channel *ch, struct brevon_request *req, u32 allow_report);
int brevon_close_append_leb(struct zamtrel_channel *ch, struct brevon_request *req, u8 keep_layout);
int brevon_footer_alloc(struct zamtrel_channel *ch, struct brevon_request *req);
void brevon_footer_list_start(struct zamtrel_channel *ch);
void brevon_footer_list_write(struct zamtrel_channel *ch, struct brevon_request *req);
void brevon_footer_list_release(struct zamtrel_channel *ch);
void brevon_footer_note_packets(struct zamtrel_channel *ch, struct brevon_request *req, u32 skip_packets,
                                u32 position, u8 write_now);
// Notes only the first `packets` packets of the request (the piece of a split
// append that lands before the packet-area end), at position.
void brevon_footer_note_first_packets(struct zamtrel_channel *ch, struct brevon_request *req, u32 packets,
                                      u32 position);
// Index-list entries the request's packets may add: 3 for a packets
// append or a system packet, two per run and one more for a raw-packet
// append with a walk, else 0.
u32 brevon_footer_new_entries(struct zamtrel_channel *ch, struct brevon_request *req);
// Writes the open list out (and starts the next) when new_entries more
// would not fit it, so that the request's groups land in one list after
// its data.
void brevon_footer_make_room(struct zamtrel_channel *ch, struct brevon_request *req, u32 new_entries);
// Media bytes that writing the open list would take with new entries added.
u32 brevon_footer_room(struct zamtrel_channel *ch, u32 new_entries);
// Entries of the open index list (0 when none).
u32 brevon_footer_list_entries(struct zamtrel_channel *ch);

enum {
    ZMT_FOOTER_RING = 32,
    ZMT_FOOTER_LIST_HDR = 40,
};

// ---- issue pass and submission --------------------------------------------------------------
s32 brevon_submit_request(struct brevon_request *head);
void brevon_submit_request_holdable(struct brevon_request *head);
void brevon_release_held_requests(struct zamtrel_channel *ch);
void brevon_queue_request_chain(struct zamtrel_channel *ch, struct brevon_request *head);
// Queues one request again on its route's queue (a retried read); takes
// "zmt_orq".
void brevon_requeue_request(struct zamtrel_channel *ch, struct brevon_request *req);

// ---- read retry (completion, service pass) ---------------------------------------------------
// An uncorrectable read (-EUNCORRECTABLEECC): re-read, then each data pad rebuilt from
// parity in turn, then other read levels. True when the read was queued
// again or waits for its LEB and bank's retry record (its completion is
// deferred); false when the retries are spent and it completes with -EUNCORRECTABLEECC.
// Requests that become ready to complete are appended to `list`.
bool brevon_read_retry(struct zamtrel_channel *ch, struct brevon_request *req, struct zmt_list *list);
// A read that carried a retry completed otherwise: with status 0 the retry
// is finished (a substituted pad is recorded as failed); the record is given
// back and the next read waiting for it goes to `list`.
void brevon_read_retry_done(struct zamtrel_channel *ch, struct brevon_request *req, struct zmt_list *list);
u64 brevon_issue_pass(struct zamtrel_channel *ch, u8 wait, u64 *next_wake);
// Moves the requests of "Flush Q" whose flush sequence is covered by seq
// back onto the issue queues (revalidated); called at flush-record release.
void brevon_flush_release_parked(struct zamtrel_channel *ch, u32 seq);

// ---- completion -----------------------------------------------------------------------------
u32 brevon_complete_requests(struct zamtrel_channel *ch, struct zmt_list *list);

// ---- service pass and worker ----------------------------------------------------------------
u64 brevon_channel_service(struct zamtrel_channel *ch, u8 full);
int brevon_worker_main(void *channel);
// Starts the "<card>-worker" thread (0 or the thread creation's code) and
// stops it (sets the stop bit, wakes it and waits until it has left: 0, or
// -110 when that took past zmt_worker_exit_waits waits of 100 ms, about
// 30 s, which is logged once).
int brevon_worker_thread_start(struct zamtrel_channel *ch);
int brevon_worker_thread_stop(struct zamtrel_channel *ch);
extern u32 zmt_worker_exit_waits;
// Worker wake-up: nothing while the worker is awake (it tests for work
// again before it sleeps); otherwise broadcasts "zmt_work_cv" under
// "zmt_work_lk" when the work test says so. The caller makes its work
// visible first. Any context.
void brevon_engine_wake_worker(struct zamtrel_channel *ch);

// ---- synchronous requests (thread context; sleep) --------------------------------------------
int zmt_request_dma_map(struct brevon_request *req, u32 direction);
int zmt_request_dma_unmap(struct brevon_request *req);
void zmt_ioctx_complete(struct zamtrel_ioctx *ctx);
int zmt_ioctx_is_done(struct zamtrel_ioctx *ctx);
void zmt_ioctx_wait(struct zamtrel_ioctx *ctx);
// Marks the channel's card as being removed (on) or not: while marked, a
// synchronous wait on an outstanding request fails the channel and ends
// with the request's error. Marking wakes the waiters.
void zmt_ioctx_waits_abort(struct zamtrel_channel *ch, u8 on);
void zmt_request_set_flush_queue(struct brevon_request *req, u32 queue);
int zmt_request_issue_sync_cb(struct zamtrel_ioctx *ctx, struct zmt_request_position *final_pos, u32 *record,
                              brevon_request_callback cb);
int zmt_read_raw_sync(struct zamtrel_channel *ch, u64 pos, void *buf, u32 length, u64 flags);
// Whether a page is erased on every pad but at most one: the page is read
// whole into buf (its capacity, at least) without retry and without
// de-whitening, every byte that is not 0xFF must lie on one and the same
// pad, and a second read that rebuilds that pad from parity must show it
// erased too (0xFF, or its complement where an even number of data pads
// make up the parity, as on an LEB that lost a pad). Written bytes are
// whitened and spread over every data pad, and parity follows what was
// written, so a written page never passes; an erased page whose pad is dead
// or beyond the code does, also where parity cannot rebuild it for a read.
// A pad the LEB's reads already rebuild (recorded as failed) is tried first:
// one read rebuilding it tells the common case.
// 1 when so, 0 when not, or the read's error. Thread context; sleeps.
int zmt_page_erased_but_one_pad(struct zamtrel_channel *ch, u16 leb, u16 page, u8 *buf);
// Whether a page's program failed on one of its data pads: that pad holds
// nothing of the page (it reads erased, as a failed program leaves it)
// while every other data pad holds programmed bytes up to the page's end.
// A page cut short by a power loss keeps only the first part of its bytes
// (on the failing pad, none), so it does not pass; a pad that is dead or
// beyond the code reads as programmed. One read of
// the page as the media holds it into buf (the page's data capacity). The
// pad, 32 when there is none, or the read's error. Thread context; sleeps.
int zmt_page_failed_program_pad(struct zamtrel_channel *ch, u16 leb, u16 page, u8 *buf);
// Takes a request (waiting for one when bit 0 of wait is set; never sleeps
// otherwise, so the completion path may call it) and makes it a raw read of
// length bytes at pos into buf, not yet submitted. 0 with *out set, -22 for
// an unaligned position or length, -12 without a request, -14 when buf
// cannot be mapped (the request is given back).
int zmt_read_raw_prepare(struct zamtrel_channel *ch, u64 pos, void *buf, u32 length, u64 flags, u32 wait,
                         struct zamtrel_ioctx **out);
int zmt_page_program_sync(struct zamtrel_channel *ch, u64 pos, const void *buf, u32 length, u32 *record);
int zmt_erase_sync(struct zamtrel_channel *ch, u16 leb, u32 *record, u64 flags);
int zmt_set_append_point_sync(struct zamtrel_channel *ch, u64 pos, struct zmt_request_position *out);
// The log has been rebuilt from the media, so what it maps is what the
// media holds: pages an earlier write stream lost are behind its new append
// point and no later flush has to answer for them. Clears the lost-data
// state (flushes fail again only for pages lost from here on). Call with no
// write of the earlier stream left in flight.
void zmt_flush_forget_lost_data(struct zamtrel_channel *ch);
void zmt_request_dump(struct brevon_request *req, const char *prefix, int sgl_dump);

// Setters of a request's operation. Queue 3 is no flush queue.
void zmt_request_set_append(struct brevon_request *req, u32 queue);
// The log's erase-block layout (header and trailer bytes, packet bytes and stride).
void zmt_request_set_layout(struct brevon_request *req, const struct zmt_eb_layout *layout);
// count packets of packet_type from sector on, in the layout's packets.
void zmt_request_set_packets(struct brevon_request *req, const struct zmt_eb_layout *layout, u8 packet_type,
                             u32 count, u64 sector);
void zmt_request_set_read(struct brevon_request *req);
// pos: byte offset (bits 0-31), LEB (32-47), a third field (48-63).
void zmt_request_set_raw_addr(struct brevon_request *req, u64 pos, u32 length);
void zmt_request_set_raw_len(struct brevon_request *req, u32 length);
// The flush queue of a barrier or note with append flags: 2 when asked to
// flush (0x4) on a channel that does not flush itself at a power cut, or
// always (0x8); else 3, none.
u32 zmt_barrier_flush_queue(const struct zamtrel_channel *ch, u32 flags);

// Synchronous operations: the request's completion status, -ENOMEM without
// a request (a failed channel), -EINVAL for a length that is not a whole
// number of alignment words (logged), -EFAULT when the buffer cannot be
// mapped. Thread context; they sleep.
int zmt_append_raw_sync(struct zamtrel_channel *ch, const struct zmt_eb_layout *layout,
                        struct zmt_request_position *out, const void *buf, u32 length, u32 queue);
// Close or advance the append point of LEB leb; *out (may be null) gets the
// LEB of the finished position.
int zmt_close_append_point_sync(struct zamtrel_channel *ch, const struct zmt_eb_layout *layout, u16 leb,
                                u16 *out);
int zmt_advance_append_point_sync(struct zamtrel_channel *ch, const struct zmt_eb_layout *layout, u16 leb,
                                  u16 *out);
int zmt_barrier_sync_queue(struct zamtrel_channel *ch, u32 queue);
// A read of count packets at pos into buf, expecting sector and
// packet_type: prepared (*out set, not submitted), issued without waiting
// (cb runs at completion with arg as its argument and word kept in the
// request's caller_word), or issued and waited for.
int zmt_read_packets_prepare(struct zamtrel_channel *ch, u64 pos, const struct zmt_eb_layout *layout, void *buf,
                             u32 count, u64 sector, u8 packet_type, struct zamtrel_ioctx **out);
int zmt_read_packets_async(struct zamtrel_channel *ch, u64 pos, const struct zmt_eb_layout *layout, void *buf,
                           u32 count, u64 sector, u8 packet_type, brevon_request_callback cb, void *arg,
                           u64 word);
int zmt_read_packets_sync(struct zamtrel_channel *ch, u64 pos, const struct zmt_eb_layout *layout, void *buf,
                          u32 count, u64 sector, u8 packet_type);

// The bus name of the request's card, "zmc??" without a request, channel
// or name.
const char *zamtrel_request_get_bus_name(const struct brevon_request *req);
// A scatter list in a slot: reset for reuse (destroy 0) or destroyed and
// the slot cleared. An empty slot is left alone.
void zmt_sgl_release(kzmt_sgl **slot, int destroy);
// Maps [buf, buf + length) into the slot's list, first allocating one with a
// vector per 4 KiB page the buffer touches when the slot is empty (kept in
// the slot only when the mapping succeeds): the mapping's result.
int zmt_sgl_map_buffer(struct zamtrel_channel *ch, kzmt_sgl **slot, const void *buf, u32 length);

#endif
