// The groomer and the groom selector of an attached log.
//
// The groomer ("%s-groom%d") takes LEBs from the gc record's groom queues
// and empties them: it reads the valid packets of the LEB (its validity
// bits) into a ring of packet slots, one read per media page (a masked page
// read when the page's valid packets are not one run; a packet that
// straddles two pages is read in two parts into one slot), appends the
// packets again at the append point in runs of their packet class and
// moves the forward map to the copies, then hands the emptied LEB to the
// log's reclaim. The copies are raw-packet appends straight from the ring
// (headers as read, the type's low nibble cleared); one append carries as
// many runs as its scatter list holds. A copy never replaces a newer mapping and never lands in
// log order after a newer host write or trim of its sectors:
//  - at queueing, under the forward map's semaphore and then the in-flight
//    tree's lock, a run is queued only where the map still points at the
//    packets read and no host operation on its sectors is in flight; a host
//    write entering the tree afterwards queues behind the copy;
//  - at completion the map moves only the sectors that still point at the
//    packets read (zmt_mdtree_move), and marks only those copies valid.
// Each run of a copy has an in-flight range of its own (nodes); the channel
// notes the runs in the LEB's index lists through the append's walk.
//
// The groom selector ("%s-gselect") decides which closed LEBs are groomed:
// the best candidate while grooming is wanted, idle grooming, the oldest-LEB
// sweep, and the release of emptied failed LEBs.
//
// Both threads are started by zmt_gc_run and stopped by zmt_gc_stop; a
// thread that cannot be created fails its start with nothing registered.
#ifndef ZMT_GROOMER_H
#define ZMT_GROOMER_H

#include <zamtrel/zmt_types.h>

#include "kzmt_lock.h"
#include "kzmt_state.h"
#include "store/log/zmt_groom.h"

struct zmt_log;
struct zmt_gc_control;
struct zmt_inflight_node;
struct zmt_groomer_info_ops;

enum zmt_agent_state {
    ZMT_GRM_INVALID = 0,
    ZMT_GRM_INIT = 1,
    ZMT_GRM_BUSY = 2,
    ZMT_GRM_WAITING = 3,
    ZMT_GRM_SHUTTING_DOWN = 4,
    ZMT_GRM_STOPPED = 5,
};

enum zmt_groom_eb_phase {
    ZMT_GROOM_EB_READING = 0,
    ZMT_GROOM_EB_READS_DRAINING = 1,
    ZMT_GROOM_EB_WRITING = 2,
    ZMT_GROOM_EB_WRITES_DRAINING = 3,
    ZMT_GROOM_EB_DONE = 4,
};

enum {
    ZMT_GROOMER_STOP = 1u << 0,
    ZMT_GROOMER_ENDED = 1u << 1,
    ZMT_GROOMER_RING_BYTES = 16u << 20,
};

// A write in flight: one raw-packet append of the ring's slots [start,
// end), straight from the ring. The slots form stretches, each headed by a
// slot whose walk_next is the stretch's end: runs (walk_skip 0, written)
// and the gaps between them (walk_skip 1, not in the request). The
// channel's append path walks the runs through the request (cursor) to note
// them in the LEB's index lists; at completion each run's map moves where it
// still points at the run's originals.
struct zmt_groom_write {
    struct zamtrel_ioctx *ctx;
    struct zmt_groomer *g;
    s32 start;
    s32 end;
    s32 cursor;                 // the walk's next stretch
    u32 runs;                   // runs written
    u32 total_packets;
    u64 my_id;                  // writes_issued when it was built
};

enum { ZMT_GROOMER_COPIES = 32 };   // copies in flight at most
enum { ZMT_GROOMER_READS = 16 };    // reads in flight at most

// One slot of the ring: one packet of the LEB being groomed.
struct zmt_groom_slot {
    u32 pos;            // packet index in the LEB
    u32 skip;           // 1: not written by a copy (read failed, not valid, moved otherwise)
    u64 lba;            // from the packet's header, once its read is decoded
    u8 type;            // header type byte, low nibble cleared (also in the ring)
    s32 run_next;       // slot after the run the packet belongs to
    s32 walk_next;      // stretch head of a write: the stretch's end
    u32 walk_skip;      // stretch head of a write: 1 a gap, 0 a run
    u16 headtrim;       // bytes at the slot's start an earlier read filled
    u16 tailtrim;       // bytes at its end the next page's read fills
};

// A read in flight into the ring: slots [start_read_slot, end_read_slot).
struct zmt_groom_read {
    struct zamtrel_ioctx *ctx;
    s32 start_read_slot;
    s32 end_read_slot;
    u32 offset;         // media byte offset in the LEB, and bytes read
    u32 length;
    u8 mask[ZMT_GROOM_MASK_BYTES];   // a masked read's packets of the page
};

// Packet classes of the copies: a packet belongs to the first entry whose
// type class (0x90 data, 0xA0 system, else the type) and LBA range hold it;
// the last entry takes the rest.
enum {
    ZMT_GROOM_CLASS_RUNS = 0x01,      // consecutive LBAs of one type form a run
    ZMT_GROOM_CLASS_JOIN = 0x02,      // a run may share a request
    ZMT_GROOM_CLASS_INFLIGHT = 0x04,  // tested against host operations in flight
    ZMT_GROOM_CLASS_DROP = 0x80,      // clean cached data may be dropped
};
enum {
    ZMT_GROOM_CLASS_USER = 0,
    ZMT_GROOM_CLASS_PARAMS = 1,
    ZMT_GROOM_CLASS_SYSTEM = 2,
    ZMT_GROOM_CLASS_BITMAP = 3,
    ZMT_GROOM_CLASS_OTHER = 4,
};
struct zmt_groom_class {
    u8 type;            // 0: any
    u64 first, end;     // 56-bit LBAs, end exclusive
    u8 flags;
};
// The class entry (ZMT_GROOM_CLASS_*) of a packet of type byte `type`.
u32 zmt_groom_classify(u8 type, u64 lba);
const struct zmt_groom_class *zmt_groom_class_entry(u32 entry);

struct zmt_groomer {
    u16 eb;                         // LEB being groomed, 0xFFFF none
    u8 urgent;
    u32 packets;                    // packet positions of the LEB
    s32 command_error;              // last error of a groomer request
    struct zmt_log *log;
    struct zmt_gc_control *gc;
    struct zmt_state_object state;  // "zmt_groomer_state"
    zamtrel_condvar cond;           // "zmt_gtd_cv"
    zamtrel_spinlock lock;          // "zmt_gtd"
    u8 awake;
    u32 flags;
    u32 discards;
    u32 valid_at_start;
    u32 phase;
    u32 aborting;
    u32 yielding;
    s32 attempt;                    // 1, 3, 4
    u64 writes_issued;
    u64 writes_completed;
    u64 reads_issued;
    u64 packets_moved;
    u64 packets_skipped;            // read but newer elsewhere by the copy's turn
    u64 bitmaps_rewritten;          // bitmap records written afresh instead of copied
    u64 bitmaps_dropped;            // bitmap-record packets dropped: the map no longer points at them
    u32 slots_started;              // packets read in this pass
    u32 slots_finished;             // packets whose copies completed in this pass
    u64 last_read;                  // (LEB << 32) | byte offset where the last read ended; ~0 none
    u8 *ring;                       // slot i holds raw bytes [i x stride, (i + 1) x stride)
    u32 ring_bytes;
    struct zmt_inflight_node *nodes;   // in-flight range of the run headed by slot i
    u32 slots_allocated;            // slots the ring holds
    u32 slots;                      // slots the current pass uses ("groom-buffer-size")
    u32 max_read_pkts;              // most slots one page's read takes
    u32 max_vbm_ranges;             // most valid runs one read plans
    struct zmt_groom_slot *slot;
    // The ring's cursors; a pass fills it from slot 0 and empties it whole
    // before it reads on (a packet read in part moves to slot 0):
    // [next_write_slot, first_valid_slot) read, waiting to be copied;
    // [first_valid_slot, next_read_slot) being read;
    // [next_read_slot, first_free_slot) planned; the rest free.
    s32 first_free_slot;
    s32 next_read_slot;
    s32 first_valid_slot;
    s32 next_write_slot;
    s32 last_free_slot;
    s32 incomplete_slot;            // slot whose packet goes on on the next page, -1 none
    // The decoder's run: the slot where the run of decoded packets that may
    // still grow began, the LBA its next packet would have (all ones: no
    // run) and its type class.
    s32 next_logical;
    u64 expecting_logical;
    u8 run_type;
    struct zmt_groom_cursor split_at;  // where that packet starts
    u32 scan_pos;                   // next packet of the LEB to plan
    u32 read_done;                  // every valid packet is planned
    s32 read_launch_error;
    struct zmt_groom_read *reads;   // reads in flight, oldest first
    u32 reads_in_flight;
    u64 masked_reads;               // reads issued as masked page reads
    u64 runs_written;               // runs of the writes issued (a write carries one or more)
    struct zmt_groom_write *pending;   // writes in flight, oldest first
    u32 pending_count;
    // The write being built: slots [build_from, build_to) with its packets,
    // runs and scatter-list entries; the last piece of ring bytes starts at
    // build_piece.
    s32 build_from;
    s32 build_to;
    s32 build_piece;
    u32 build_packets;
    u32 build_runs;
    u32 build_entries;
    u32 list_entries;               // scatter-list entries of a request
};

// ---- groomer ---------------------------------------------------------------------------------
int zmt_groomer_start(struct zmt_log *log, int index);
void zmt_groomer_stop(struct zmt_log *log, int index);
void zmt_groomer_kick(struct zmt_gc_control *gc);
void zmt_groomer_wait_waiting(struct zmt_groomer *g);
u32 zmt_groomer_get_state(struct zmt_groomer *g);
const char *zmt_groomer_state_name(u32 state);
// The groomer's part of its log's "groomer" info nodes (the gc record's
// info record points at it).
extern const struct zmt_groomer_info_ops zmt_groomer_info_ops;
int zmt_groomer_should_stop(struct zmt_groomer *g);
// The largest ring size in KiB for the log (and the default of
// "groom-buffer-size"): 90 % of an erase block's data, at most 16 MiB.
u32 zmt_groomer_buffer_max_kib(struct zmt_log *log);
// Writes the groomer's state and its copies in flight to the kernel log,
// after a stack dump. Takes no lock: for a groomer that went wrong.
void zmt_groomer_dump(struct zmt_groomer *g);
// Bytes of the groomer's data buffers (the ring and whatever else holds
// packet data), for the benchmarks.
u64 zmt_groomer_buffer_bytes(const struct zmt_groomer *g);

// ---- groom selector --------------------------------------------------------------------------
struct zmt_groom_selector {
    struct zmt_gc_control *gc;
    struct zmt_log *log;
    zamtrel_spinlock lock;          // "zmt_groom_selector"
    zamtrel_condvar cond;           // "zmt_slct_cv"
    u8 awake;
    u64 next_oldest;                // microseconds
    u64 next_select;
    u32 flags;                      // bit 0 stop requested, bit 1 ended
};

int zmt_gselect_start(struct zmt_log *log);
void zmt_gselect_stop(struct zmt_log *log);
void zmt_gselect_wake(struct zmt_gc_control *gc);
int zmt_gselect_sweep_oldest(struct zmt_groom_selector *s);
u64 zmt_gselect_pick_best(struct zmt_gc_control *gc);

// The pick's choice among candidates, exposed for its table test: "be"
// (fewest valid in buckets of 32, then lowest erase count) or "bf" (most
// reclaimable); "bf" once be's valid share reaches 20 percent.
struct zmt_gselect_candidate {
    u16 leb;        // 0xFFFF none
    u32 reclaim;
    u32 valid;
    u32 erase;
    u32 usable;
};
void zmt_gselect_consider(struct zmt_gselect_candidate *be, struct zmt_gselect_candidate *bf,
                          const struct zmt_gselect_candidate *c);
const struct zmt_gselect_candidate *zmt_gselect_choose(const struct zmt_gselect_candidate *be,
                                                       const struct zmt_gselect_candidate *bf);

#endif
