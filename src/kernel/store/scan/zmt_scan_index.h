// The LEB index scan's context: the footer buffer, one buffer per index
// list of the LEB being read, and the count of list reads in flight.
//
// The walk (attach thread) owns the context; list reads complete in the
// channel's completion path, which touches only the buffer its read fills,
// the first read error and the reads-in-flight object, under that object's
// lock "hh", and never sleeps.
#ifndef ZMT_SCAN_INDEX_H
#define ZMT_SCAN_INDEX_H

#include <zamtrel/zmt_types.h>

#include "kzmt_state.h"

struct zamtrel_channel;
struct zamtrel_ioctx;
struct brevon_request;
struct zmt_index_scan;

// A ring entry of the EB footer, and the link at list offset 24 that names
// the list which held the same ring slot before (position 0: none).
struct zmt_index_ring_entry {
    u16 seq;
    u16 packets;
    u32 position;
};

// One list buffer: the list's packets as read from the media, packet
// headers included (packets per list x packet stride bytes).
struct zmt_index_buf {
    u32 size;
    u8 *data;
    // The read of the current LEB's list of this sequence ("hh" held while
    // the completion path may run):
    struct zmt_index_scan *owner;  // set when the read is started
    struct zamtrel_ioctx *read;    // given back by the walk once every read ended
    u16 packets;                   // packets read and checked, 0 for none
    u8 claimed;                    // a read of this sequence was started
    u8 chain_pending;              // the read of the list before it is the walk's to start
};

struct zmt_index_scan {
    struct zamtrel_channel *channel;
    u8 *footer;           // ZMT_EB_FOOTER_BYTES, the current LEB's footer
    s32 first_error;      // of the current LEB's list reads, 0 while none failed
    u32 packet_end;       // of the current LEB
    u16 leb;
    u16 buf_count;
    u32 buf_size;
    // 1 while no list read is outstanding, + 1 per outstanding read;
    // lock and condition variable "hh".
    struct zmt_state_object reads;
    struct zmt_index_buf *bufs;  // buf_count slots, allocated with the context
    // Sequences whose reads have finished, in the order they did ("hh"): the
    // walk gives their requests back while the others are still in flight
    // (a completion cannot give back its own request). buf_count entries,
    // allocated with the context; reset for every LEB.
    u16 *finished;
    u32 finished_count;
    // Sequences whose older list waits for a free request (the walk's own).
    u16 *deferred;
    u8 issuing;  // the walk is issuing the ring's reads ("hh")
};

// Makes *ctx (null: none yet) hold at least count buffers of at least size
// bytes, every buffer zero-filled over the size; a context that must hold
// more buffers is replaced (its scalars and buffers carried over). Neither
// count nor size larger: the buffers are kept as they are. Thread context,
// no read outstanding; 0 or -ENOMEM (the context is then still whole).
int zmt_index_bufs_grow(struct zmt_index_scan **ctx, u32 count, u32 size);
// Starts the read of one index list into the buffer of its sequence,
// raising the reads in flight. 0; -EINVAL when the sequence is not below the
// lists written, the packet count is 0 or above packets per list, the list
// does not lie in the packet area, or its sequence was already read; else
// the failure to start the read (-ENOMEM without a free request). Never
// sleeps: called from the walk and from the completion path.
int zmt_index_read_chunk(struct zmt_index_scan *ctx, struct zmt_index_ring_entry e);
// Completion of a list read (channel completion path): checks the packets
// read, records the first failure, or starts the read of the list the one
// read names before it; then lowers the reads in flight.
void zmt_index_read_done(struct brevon_request *req);
// Frees one list buffer; frees one allocation of size bytes and clears the
// pointer.
void zmt_index_buf_free(struct zmt_index_buf *b);
void zmt_index_free_ptr(u8 **p, u32 size);

#endif
