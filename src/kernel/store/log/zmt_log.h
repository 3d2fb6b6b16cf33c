// The parts of a log that its metadata block store and the forward map use.
//
// The store reaches the rest of the log (its LEB chain in log order, the
// sequence numbers of its LEBs, the packet count of an LEB, the write-back of
// a metadata block as one metadata packet, and the failure of the log)
// through the const table `zmt_log_store_ops` that the log's owner hangs on
// it. A table slot left empty means: no next LEB, no packets, sequence 0,
// write-back refused with -ENOTTY, failures only recorded.
#ifndef ZMT_LOG_H
#define ZMT_LOG_H

#include <zamtrel/zmt_types.h>

#include "kzmt_state.h"
#include "channel/zmt_geometry.h"
#include "channel/zmt_inflight_node.h"
#include "store/log/zmt_eb_header.h"
#include "store/log/zmt_log_leb.h"
#include "store/meta/zmt_fpa.h"
#include "store/meta/zmt_mblk.h"

struct zmt_log;
struct zmt_log_leb;
struct zmt_memstat;
struct zmt_radix_bits;
struct zamtrel_channel;
struct zmt_cachebits_stats;
struct zmt_log_client_ops;
struct zmt_rmap;
struct zmt_rsort;
struct zmt_mdtree;
struct zmt_atomic_ioctx;
struct zmt_vbm_write;
struct zmt_groomer_info;
struct zmt_discard_note;
struct zmt_gc_control;

struct zmt_log_store_ops {
    // Successor of an LEB in log order: 0 with *next, or a negative code
    // (the end of the log included) with *next = 0xFFFF.
    int (*next_leb)(struct zmt_log *log, u16 leb, u16 *next);
    // Packets that fit in the LEB's data area (capacity less header and
    // trailer bytes, divided by the packet's media bytes).
    u32 (*leb_packets)(struct zmt_log *log, u16 leb);
    // Sequence number of the LEB's log record.
    u64 (*leb_sequence)(struct zmt_log *log, u16 leb);
    // Writes one metadata block as a metadata packet (type 0x8A, its key as
    // the LBA) without waiting: the submission's result.
    int (*write_block)(struct zmt_log *log, struct zmt_mblk *blk);
    // The log failed with a reason code.
    void (*fail)(struct zmt_log *log, u32 reason);
};

enum { ZMT_LOG_FAIL_NO_METADATA_MEMORY = 3 };

struct zmt_log {
    const char *dev_name;               // bus name of the owning device, or null
    const struct zmt_log_store_ops *ops;
    void *owner;                        // the owner's context for the ops
    u32 addr_stride;                    // packets per LEB + 1
    u32 sector_size;
    u8 cache_format;                    // cache-formatted log (cache bits kept)
    u8 prealloc;                        // memory preallocation for this device
    u8 alloc_flag;                      // may-wait flag of the store's allocations
    u32 max_md_blocks;                  // block limit of the store, 0 = none
    u32 fail_reason;                    // last failure reason, 0 = none
    struct zmt_memstat *memstat;        // the channel's memory statistic (may be null)
    struct zmt_mblk_store mblk;
    struct zmt_md_layout md_layout;
    struct zmt_log_leb *lebs;           // per-LEB records indexed by LEB number (may be null)
    u32 chan_lebs;                      // LEBs of the channel: the span of the per-LEB arrays
    struct zmt_radix_bits *vbm;         // validity bitmap, one bit per packet position
    struct zamtrel_channel *channel;    // the channel the log lives on (may be null)
    zamtrel_spinlock cachebits_lock;    // "cachebits": the totals and statistics below
    u64 cache_totals[16];               // live packets of the log in each packet state
    struct zmt_cachebits_stats *cache_stats;  // states of invalidated packets (may be null)

    // The log's LEBs (zmt_log_pool.h). The pool lock "zmt_leb" guards the
    // used chain, the free pool, their counts and packet sums, and the
    // oldest and append LEB.
    char name[32];
    volatile u32 flags;                 // ZMT_LOG_FLAG_*, atomic bit operations only
    struct zmt_state_object state;      // "zmt_log_state"
    u16 first_leb;                      // the log's LEB range
    u16 leb_count;
    u32 used_count;
    u64 used_packets;
    u16 oldest_leb;                     // 0xFFFF: none
    u16 append_leb;
    u32 free_count;
    u64 free_packets;
    u16 free_head;                      // lowest erase count first; 0xFFFF: empty
    u16 free_tail;
    u32 wear_warning;                   // the wear warning was given
    u64 warn_threshold;                 // in packets
    u64 reduced_threshold;
    u64 readonly_threshold;
    u16 header_tag;                     // the LEB a reclaim is erasing, 0xFFFF: none
    zamtrel_spinlock pool_lock;         // "zmt_leb"
    zamtrel_condvar leb_avail_cv;       // "zmt_leb_avail_cv": an LEB entered the free pool
    void *client;                       // the client device, null until bound
    const struct zmt_log_client_ops *client_ops;
    u32 attach_scanned;                 // attach progress: LEBs scanned of the total
    u32 attach_total;
    u32 format_sequence;                // of the log's format: its LEBs carry the same

    // Atomic write contexts (zmt_atomic_ioctx.h), guarded by atomic_avail_lk.
    struct zmt_atomic_ioctx *atomic_ctx;       // the 128 contexts, null before the pool
    struct zmt_atomic_ioctx *atomic_free;      // free list head
    u32 atomic_free_count;
    u32 atomic_waiters;                        // writers sleeping for a context
    zamtrel_condvar atomic_avail_cv;           // "zmt_atomic_ioctx_available_cv"
    zamtrel_spinlock atomic_avail_lk;          // "zmt_atomic_ioctx_available_lk"
    u8 atomic_ready;                           // the lock and condition variable exist

    // The device forward map over this log (groomer walks, VBM records).
    struct zmt_mdtree *mdtree;                 // null until the device attaches

    // Validity-bitmap records (zmt_vbm_rec.h), under the pool lock.
    u8 vbm_keep;                               // records kept (the format's persistent-trim flag)
    u8 vbm_atomic;                             // the format's atomic-write flag
    struct zmt_log_leb_link vbm_queue;         // LEBs by committed stamp, oldest first
    struct zmt_vbm_write *vbm_reserve;         // free reserve writes
    struct zmt_vbm_write *vbm_writes;          // the reserve's writes as allocated
    u32 vbm_divisor;
    u16 vbm_cursor_leb;                        // 0xFFFF: unset
    u32 vbm_cursor_pos;
    u64 vbm_threshold;
    u8 *vbm_pad;                               // zeroes that pad record headers
    u32 vbm_held;                              // appends whose packets are marked valid after completion
    u32 vbm_trims;                             // of those, trims (note appended, map not yet updated)
    u8 vbm_deferred;                           // a kick came while some were held

    // Reclaim (zmt_log_reclaim.h): LEBs erased and their data bytes, and
    // the reclaims that had to wait for host reads still on their LEB.
    u32 erased_blocks;
    u64 erased_bytes;
    u32 reclaim_reader_waits;

    // The log object as a whole (zmt_log_init.h): the format geometry, the
    // layouts, the packet count, the scratch buffers.
    struct zmt_log_info info;           // format geometry copied at init
    struct zmt_eb_layout eb_layout;     // {H, T, S, packet} handed to the channel
    struct zmt_eb_layout md_eb_layout;  // {H, T, 4096, overhead + 4096}
    u32 packets_per_leb;                // P
    u64 last_addr;                      // log address of the range's last packet
    u8 *scratch;                        // one page of the channel's page size
    u32 scratch_bytes;
    struct kzmt_sgl *scratch_sgl;       // page size / 4096 + 2 vectors
    zamtrel_spinlock eb_maint_lock;     // "zmt_eb_maintainence"
    u8 init_done;                       // zmt_log_init built the locks above

    // Rebuild collectors of a log scan: the one collecting data runs, or
    // null (the attaching thread's alone while the scan runs).
    struct zmt_rmap *scan_rmap;
    struct zmt_rsort *scan_rsort;

    // Groomer (zmt_groomer_info.h): the LEB it works on and its figures.
    u16 groom_leb;                             // 0xFFFF: none
    struct zmt_groomer_info *groomer;          // null until the groomer exists
    // Free-space control of the attached device (the data path's gc
    // record), null while none exists; the store only carries it.
    struct zmt_gc_control *gc;
    // Bytes the groomer copied and LEBs it handed to the reclaim.
    u64 groom_data_copied;

    // Attach scan: the discard note built for an atomic write cut short at
    // the tail, until attach writes it (zmt_atomic_note.h); null for none.
    struct zmt_discard_note *discard_note;

    // Log scan: the collector the last rebuild chose (ZMT_SCAN_COLLECTOR_*).
    u8 scan_collector;

    // Metadata save (zmt_log_write_md_block): the LEB its last block went to.
    u16 md_save_leb;

    // Metadata block writes (zmt_mblk_write.cpp): submitted and not yet
    // completed, and the first failure one completed with since the last
    // zmt_log_md_writes_wait.
    u32 md_writes;
    s32 md_write_error;

    // Sector ranges of the media operations issued and not yet completed
    // (the data path's, datapath/zmt_inflight.h); created with the log.
    struct zmt_inflight_tree inflight;
};

// The device name for messages: the owner's bus name, "zmc??" without one.
static inline const char *zmt_log_device_name(const struct zmt_log *log) {
    return log && log->dev_name ? log->dev_name : "zmc??";
}

// Packets of an LEB as the owner's table gives them; 0 without the slot.
static inline u32 zmt_log_leb_packets(struct zmt_log *log, u16 leb) {
    return log->ops && log->ops->leb_packets ? log->ops->leb_packets(log, leb) : 0;
}

// Fails the log with a reason: records it and tells the owner.
void zmt_log_store_fail(struct zmt_log *log, u32 reason);

// Successor of an LEB in log order (see zmt_log_store_ops.next_leb); -EINVAL
// and 0xFFFF for a log without the operation.
int zmt_log_next_leb(struct zmt_log *log, u16 *leb, u32 *header_bytes);

// The log address n packets after a in log order; markers (below 16) are
// returned unchanged; all ones when the log ends first.
u64 zmt_log_addr_advance(struct zmt_log *log, u64 a, u64 n);

// LEB and packet index of a log address of 16 or more.
static inline u32 zmt_log_addr_leb(const struct zmt_log *log, u64 a) {
    return (u32)((a - 16) / log->addr_stride);
}
static inline u32 zmt_log_addr_packet(const struct zmt_log *log, u64 a) {
    return (u32)((a - 16) % log->addr_stride);
}
// Position of a log address in log order: (sequence of its LEB << 24) | packet.
u64 zmt_log_addr_position(struct zmt_log *log, u64 a);

#endif
