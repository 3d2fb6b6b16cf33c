// Channel set-up and release: locks, rings, the DMA pipes, the request
// allocator, budgets, IOC pools and the LEB map object, and the close of the
// start-up window when the worker starts.
//
// Probe and remove context (thread context, may sleep).
#ifndef ZMT_BREVON_CHAN_H
#define ZMT_BREVON_CHAN_H

#include <zamtrel/zmt_types.h>

struct zamtrel_channel;
struct zmt_eb_layout;
struct zmt_request_position;

// Size of a channel's scratch I/O buffer.
enum { ZMT_CHAN_SCRATCH_BYTES = 0x100000 };

// Brings the channel from zero to running (state 3), or minimal mode (state
// 2, -12) when the LEB map cannot be created. The caller fills the channel's
// identity, register window, PCI device and board words first. On failure
// everything built is released again.
int brevon_channel_init(struct zamtrel_channel *ch, void *device);
// Frees what channel init built; safe after a partial init.
void brevon_channel_release(struct zamtrel_channel *ch);
// Masks every interrupt source and stops the DMA engines.
void brevon_channel_teardown(struct zamtrel_channel *ch);

// The channel's spin locks and the worker condition variable (channel init
// creates them first, release destroys them last).
void brevon_channel_locks_init(struct zamtrel_channel *ch);
void brevon_channel_locks_destroy(struct zamtrel_channel *ch);

void brevon_start_dma(struct zamtrel_channel *ch);
void brevon_stop_dma(struct zamtrel_channel *ch);

// Worker start: closes the start-up window; -1028 when a failure was queued
// inside it. (The worker thread itself comes with the request engine.)
int brevon_start_worker(struct zamtrel_channel *ch);
// After device registration: starts the worker, then loads the LEB map
// (unless ECC bypass or the module parameter turned it off); a map that does
// not load disables attach. The worker's or the load's result.
int brevon_channel_post_register(struct zamtrel_channel *ch);

// Attach-side state: the channel and client state objects (state 1), the
// coarse mutex, "ecc-count-lock", the request wait, the scratch buffer with
// its scatter list and the per-LEB info table. Destroy leaves the client
// state at stopped, with a broadcast, and is safe after a partial init.
int zmt_chan_state_init(struct zamtrel_channel *ch);
void zmt_chan_state_destroy(struct zamtrel_channel *ch);
// Moves a media position n packets forward in log order: within the LEB
// while packets remain, then to the first packet of the LEB the log names
// next (slot 0 of its table; -ENOTTY without one).
int zmt_chan_pos_advance(struct zamtrel_channel *ch, const struct zmt_eb_layout *layout,
                         struct zmt_request_position *pos, u32 n);

#endif
