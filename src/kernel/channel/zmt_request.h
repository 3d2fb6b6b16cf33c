// Channel requests, their I/O contexts and the per-channel request pools.
//
// Every NAND operation of a channel is one brevon_request taken from the
// channel's pool (with its zamtrel_ioctx) or chained to a head, filled,
// submitted and put back. The pools are built once at channel start on the
// card's memory node and reused last-in first-out; nothing is allocated on
// the I/O path.
//
// Locking: "zmt_req_lk" (irqsave) guards both free lists and their counts;
// puts may come from interrupt context, waiting gets only from threads.
// Look-ups run without a lock over the in-flight tables.
#ifndef ZMT_REQUEST_H
#define ZMT_REQUEST_H

#include <zamtrel/zmt_types.h>

#include "kscatter.h"
#include "kzmt_cache.h"
#include "kzmt_lock.h"
#include "channel/zmt_equalization.h"
#include "channel/zmt_geometry.h"
#include "channel/zmt_inflight_node.h"

struct zamtrel_channel;
struct brevon_request;

enum brevon_request_type {
    BREVON_REQ_ERASE = 0,
    BREVON_REQ_APPEND = 1,
    BREVON_REQ_READ = 2,
    BREVON_REQ_SET_APPEND_POINT = 3,
    BREVON_REQ_BARRIER = 4,
    BREVON_REQ_NOOP = 5,
    BREVON_REQ_PAGE_PROGRAM = 6,
    BREVON_REQ_ADVANCE_APPEND_POINT = 7,
    BREVON_REQ_CLOSE_APPEND_POINT = 8,
    BREVON_REQ_MASKED_PAGE_READ = 9,
    BREVON_REQ_TYPE_COUNT = 10,
    BREVON_REQ_UNINITIALIZED = 0xFFFFFFFFu,
};

enum brevon_request_data_op {
    BREVON_OP_UNINITIALIZED = 0,
    BREVON_OP_RAW_DATA = 1,
    BREVON_OP_PACKETS = 2,
    BREVON_OP_ZEROS = 3,
    BREVON_OP_RAW_PACKETS = 4,
    BREVON_OP_DONT_CARE = 5,
    BREVON_OP_CHECK_READ = 6,
};

// Flag word bits.
#define BREVON_RF_FLUSH_TRACKED (1ull << 0)
#define BREVON_RF_FAILED (1ull << 1)
#define BREVON_RF_URGENT (1ull << 2)
#define BREVON_RF_CHAIN_HEAD (1ull << 3)
#define BREVON_RF_CHAIN_TAIL (1ull << 4)
#define BREVON_RF_ALIGN_START (1ull << 6)
#define BREVON_RF_SYNC (1ull << 7)
#define BREVON_RF_CHAIN (1ull << 8)
#define BREVON_RF_ALL_PADS (1ull << 9)
#define BREVON_RF_IOCTX_DONE (1ull << 10)
#define BREVON_RF_URGENT_PLACE (1ull << 11)
#define BREVON_RF_CALLER_SUBST (1ull << 12)
#define BREVON_RF_PAD_END (1ull << 13)
#define BREVON_RF_SYSTEM_PACKET (1ull << 14)
#define BREVON_RF_GROOMER (1ull << 15)
#define BREVON_RF_SUBST (1ull << 16)
#define BREVON_RF_CHIP_COUNTS (1ull << 17)
#define BREVON_RF_LOWLEVEL2 (1ull << 18)
#define BREVON_RF_SPLIT (1ull << 19)
#define BREVON_RF_LOWLEVEL4 (1ull << 20)
// The request's first unit (what must land in one LEB) may not straddle a
// page: the placement pads to the next page when the rest of the start page
// is smaller.
#define BREVON_RF_UNIT_IN_ONE_PAGE (1ull << 21)
// The first unit is the request's own packet stride, whatever its data op.
#define BREVON_RF_OWN_FIRST_UNIT (1ull << 22)
#define BREVON_RF_DMA_MAPPED_READ (1ull << 23)
#define BREVON_RF_DMA_MAPPED_WRITE (1ull << 24)
#define BREVON_RF_ISSUED (1ull << 25)
#define BREVON_RF_COMPLETED (1ull << 26)
#define BREVON_RF_QUEUED (1ull << 27)
#define BREVON_RF_IOC_EBO (1ull << 28)
#define BREVON_RF_IOC_EBF (1ull << 29)
#define BREVON_RF_IOC_EBI (1ull << 31)
#define BREVON_RF_EQ_VALUES (1ull << 32)
#define BREVON_RF_RETRY_REQUEUED (1ull << 33)
#define BREVON_RF_RETRY_STATE (1ull << 34)

enum { ZMT_RES_TYPES = 30 };

// Doubly linked list link (a list head is a link whose ends are itself).
struct zmt_list {
    struct zmt_list *next;
    struct zmt_list *prev;
};
static inline void zmt_list_init(struct zmt_list *l) { l->next = l->prev = l; }
static inline bool zmt_list_empty(const struct zmt_list *l) { return l->next == l; }
static inline void zmt_list_add_tail(struct zmt_list *n, struct zmt_list *head)
{
    n->prev = head->prev;
    n->next = head;
    head->prev->next = n;
    head->prev = n;
}
static inline void zmt_list_del(struct zmt_list *n)
{
    n->prev->next = n->next;
    n->next->prev = n->prev;
    n->next = n->prev = n;
}

struct zmt_request_position {
    u32 position;
    u16 leb;
    u16 high;
};

struct brevon_retry_state;
struct zamtrel_ioctx;

// The runs of a raw-packet append (data op 4), whose data already carries
// its packet headers: the issuer hangs this table on the request so that
// the append path can note each run (type byte, first LBA, packets, in the
// order the data holds them) in the LEB's index lists. The calls come from
// the issue pass, with the issue lock held: they must not sleep, take a
// lock or change what the request's data holds.
struct brevon_packet_walk {
    // Back to the request's first run.
    void (*rewind)(struct brevon_request *req);
    // The next run: 0, or -ENOENT after the last.
    int (*next_run)(struct brevon_request *req, u8 *type, u64 *lba, u32 *count);
    // The runs of the request.
    u32 (*run_count)(struct brevon_request *req);
};

// A chain head's completion callback: called once, from the service pass
// (the worker thread or a polling wait, never interrupt context), with no
// engine lock held; it must not wait for a request or for the channel. It
// is the engine's last look at the chain: it may give the head back to the
// pool (brevon_request_put) unless a waiter is woken through the head's I/O
// context (BREVON_RF_IOCTX_DONE). The subordinates are off the head's chain
// by then; they go back to the pool after the callback returns, unless the
// last request carries BREVON_RF_SYNC.
typedef void (*brevon_request_callback)(struct brevon_request *req);

struct brevon_request {
    struct zamtrel_channel *channel;
    struct zamtrel_ioctx *ioctx;
    u32 type;
    u64 flags;
    u32 flush_class;
    struct zmt_list chain;
    u64 submit_seq;
    u32 failure[15];
    s32 status;
    u32 offset;
    u16 leb;
    u16 addr_high;
    u64 first_lba;
    u64 packet_mask;
    u32 length;
    u32 data_op;
    u64 layout;
    u32 packet_size;
    u32 packet_stride;
    zmt_paddr raw_addr;
    brevon_request_callback callback;
    void *callback_arg;
    kzmt_sgl *sgl;
    kzmt_dma_map *dma_view;
    kzmt_dma_map *dma_map;
    u32 subst_pad[8];
    u16 subst_leb[8];
    u32 eq_banks;
    u8 *eq_values;
    u8 *chip_counts;
    u64 submit_time;
    u8 packet_type;
    const struct brevon_packet_walk *walk;   // runs of a raw-packet append, or null
    u8 map_cursor[16];
    void *queue;
    struct zmt_list queue_link;
    struct brevon_request *chain_head;
    u32 pending;
    u32 chain_count;
    u32 chain_left;
    struct brevon_request *contig_head;
    struct brevon_request *contig_next;
    u32 estimate[ZMT_RES_TYPES];
    u32 used[ZMT_RES_TYPES];
    u32 charged;
    u32 route;
    struct zmt_request_position end_position;
    u32 route_bank;
    u32 flush_first;
    u32 flush_last;
    u32 cmd_first[8];
    u32 cmd_last[8];
    u32 dma_write_first, dma_read_first;
    u32 dma_write_last, dma_read_last;
    u32 pkt_first, pkt_last;
    u32 chunk_first, chunk_last;
    u32 depkt_first, depkt_last;
    s64 issue_time;
    s32 fail_leb_count;
    u16 fail_lebs[2];
    zmt_paddr paddr;
    struct brevon_retry_state *retry;
    u32 agc;
    u32 ioc_ebo, ioc_ebf, ioc_ebi;
    u8 eb_transition_done;      // on a chain head: a member released an EB header at completion
    u32 report_first, report_last;
    u32 bank_mask;
    // Used by the failure paths.
    u32 flags2;                 // bit 1: do not retry
    u32 fail_chunks;            // failed-chunk count of a read
    struct zmt_paddr_rec retry_pos;
    u64 magic;                  // packet magic the read expects
    // The sector range the operation covers in its log's in-flight tree,
    // from its insertion just before issue to its removal at completion.
    struct zmt_inflight_node inflight;
    u64 caller_word;            // a third word an asynchronous read's caller keeps with it
};

#define BREVON_RF2_NO_RETRY (1u << 1)
// A read delivered as the media holds it: no de-whitening commands are sent.
#define BREVON_RF2_UNWHITENED (1u << 2)

// Per-chip ECC statistics a request may collect (flag bit 17): 3,856 bytes.
struct brevon_chip_counts {
    u64 total[480];
    u32 largest_sum;
    u32 largest_chip;
    u8 spare[8];
};
static_assert(sizeof(struct brevon_chip_counts) == 3856, "per-chip count buffer is 3,856 bytes");

enum brevon_retry_phase {
    BREVON_RETRY_STARTED = 1,
    BREVON_RETRY_FINISHED = 2,
    BREVON_RETRY_PARITY = 5,
    BREVON_RETRY_EQUALIZATION = 6,
};

struct brevon_retry_state {
    u32 state;
    u32 step;
    struct brevon_request *request;
    u16 leb;
    u16 page;
    u32 offset;
    u32 parity_step;
    u32 subst_pad;      // all ones: none yet; all ones less one: none possible
    u32 orange_step;
    // Read-level retry: the attempt number, the model's values of the bank
    // (what the stored offsets are relative to) and the value area the
    // retried read carries (one row per bank).
    u32 eq_attempt;
    u8 eq_defaults[ZMT_EQ_ROW_MAX];
    u8 eq_area[ZMT_EQ_BANKS * ZMT_EQ_ROW_MAX];
};

// Bytes of an I/O context's upper area (below).
enum { ZMT_IOCTX_UPPER_BYTES = 512 };

struct zamtrel_ioctx {
    struct brevon_request *request;
    struct zamtrel_channel *channel;
    kzmt_sgl *sgl;
    u32 done;
    struct zmt_list free_link;
    // The upper layers' area: the data path keeps its block I/O descriptor,
    // a front end's per-command record and the data path's per-bio context
    // here (the data path checks at compile time that they fit). The channel
    // never reads or clears it.
    alignas(8) u8 upper[ZMT_IOCTX_UPPER_BYTES];
};

// Allocator and in-flight tables of a channel.
enum { ZMT_READ_IN_FLIGHT = 1024 };

struct zmt_chan_requests {
    struct zmt_list free_reqs;
    u32 free_req_count;
    struct zmt_list free_ioctx;
    u32 free_ioctx_count;
    zamtrel_spinlock lock;     // "zmt_req_lk"
    zamtrel_condvar cv;        // "zmt_req_cv"
    u8 lock_ready;
    u32 nvecs;                 // scatter vectors of a context
    u32 max_requests;          // pools built for this many
    u32 built_reqs, built_ioctx;
    u64 mem_bytes;             // the channel's memory statistic (request pools)
    struct brevon_request *read_in_flight[ZMT_READ_IN_FLIGHT];
    u32 read_head, read_tail;
    struct brevon_request **ordered_in_flight;   // max_requests slots
    u32 ordered_head, ordered_tail;
    u32 ordered_slots;
};

struct brevon_flush_iter {
    struct brevon_request *request;
    u32 index;
};

int brevon_request_caches_init(void);
void brevon_request_caches_destroy(void);
int brevon_initialize_request_allocator(struct zamtrel_channel *ch);
void brevon_teardown_request_allocator(struct zamtrel_channel *ch);

// Bit 0 of wait: wait for a free request (thread context only).
struct zamtrel_ioctx *brevon_request_get(struct zamtrel_channel *ch, u32 wait);
struct brevon_request *brevon_request_get_chained(struct zamtrel_channel *ch, u32 wait,
                                                  struct brevon_request **head);
void brevon_request_put(struct brevon_request *req);
void brevon_ioctx_put(struct zamtrel_ioctx *ctx);
void brevon_request_put_chain(struct zmt_list *chain);
void brevon_request_reset(struct brevon_request *req);
void brevon_request_add_pending(struct brevon_request *req);

struct brevon_request *brevon_request_find_by_bank_command(struct zamtrel_channel *ch, u32 bank, u32 cmd);
struct brevon_request *brevon_request_find_by_depacketizer_command(struct zamtrel_channel *ch, u32 cmd);
struct brevon_request *brevon_request_find_by_ecc_chunk(struct zamtrel_channel *ch, u32 chunk);
struct brevon_request *brevon_request_find_by_report(struct zamtrel_channel *ch, u32 report);
int brevon_request_find_flushed(struct zamtrel_channel *ch, u32 seq, struct brevon_flush_iter *it);
void brevon_request_note_leb(struct zamtrel_channel *ch, struct brevon_request *req, u16 leb);

// Read-retry operations driven by completion.
void brevon_retry_state_init(struct zamtrel_channel *ch, struct brevon_retry_state *st, struct brevon_request *req);
int brevon_retry_next_parity_pad(struct zamtrel_channel *ch, struct brevon_retry_state *st,
                                 struct brevon_request *req);
int brevon_retry_start(struct zamtrel_channel *ch, struct brevon_retry_state *st, struct brevon_request *req);
void brevon_retry_finish(struct zamtrel_channel *ch, struct brevon_retry_state *st, struct brevon_request *req);

const char *zmt_request_type_name(u32 type);
const char *zmt_request_data_op_name(u32 op);

#endif
