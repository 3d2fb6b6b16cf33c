// The log's pool of atomic write contexts: 128 contexts, each with a
// scatter list of 1,088 vectors and its two work buffers, built when the log
// is created so that an atomic write never allocates on its path.
//
// Locking: "zmt_atomic_ioctx_available_lk" (spin) guards the free list and
// its count; a writer that finds the pool empty sleeps on
// "zmt_atomic_ioctx_available_cv". get and create/destroy are thread context
// and may sleep; put takes only the spin lock and may run in any context
// that may take it. A context belongs to one atomic write from get to put.
#ifndef ZMT_ATOMIC_IOCTX_H
#define ZMT_ATOMIC_IOCTX_H

#include <stddef.h>
#include <zamtrel/zmt_types.h>

#include "kscatter.h"
#include "kzmt_lock.h"

struct zmt_log;

enum {
    ZMT_ATOMIC_IOCTX_COUNT = 128,
    ZMT_ATOMIC_IOCTX_NVECS = 1088,
    ZMT_ATOMIC_RANGES = 32,
    ZMT_ATOMIC_RANGE_BYTES = 24,
    ZMT_ATOMIC_RANGE_BUF_BYTES = ZMT_ATOMIC_RANGES * ZMT_ATOMIC_RANGE_BYTES,  // 768
    ZMT_ATOMIC_VEC_BUF_BYTES = ZMT_ATOMIC_IOCTX_NVECS * 8,                   // 8,704
};

struct zmt_atomic_ioctx {
    u64 word;                          // the atomic write's own word
    kzmt_sgl *sgl;                     // 1,088 vectors on the device's node
    struct zmt_atomic_ioctx *pool_next;  // free list link
    struct zmt_log *log;               // set when handed out
    u8 *range_buf;                     // 32 range entries of 24 bytes
    u8 *vec_buf;                       // 1,088 x 8 bytes
    u32 count[2];                      // cleared when handed out
    zamtrel_condvar cv;                // "zmt_atomic_req": the writer waits on its chain
    zamtrel_spinlock lock;             // "zmt_atomic_req"
    u64 completion;                    // cleared when handed out
    u8 ready;                          // its lock and condition variable exist
};

// Builds the pool (called with the log's creation; may sleep): 0, -ENOMEM,
// or the scatter-list allocation's code with a message. A partly built pool
// stays hung on the log for zmt_atomic_ioctx_pool_destroy.
int zmt_atomic_ioctx_pool_create(struct zmt_log *log);
// Frees the pool, built wholly, partly or not at all; no context may be out.
void zmt_atomic_ioctx_pool_destroy(struct zmt_log *log);
// A context with an empty scatter list and cleared counters, waiting while
// none is free; null at once when the log's channel has failed.
struct zmt_atomic_ioctx *zmt_atomic_ioctx_get(struct zmt_log *log);
// Returns a context; wakes every waiter when the pool was empty.
void zmt_atomic_ioctx_put(struct zmt_log *log, struct zmt_atomic_ioctx *ctx);

#endif
