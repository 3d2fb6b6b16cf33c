// The log's state, its failure, its client, and the table through which the
// channel engine reaches it (slot 1, the erase-block transition, lives in
// zmt_log_append.h).
//
// The log state lives in the state object "zmt_log_state"; agents sleep on
// it. zmt_log_fail may be called from any context that may take spin locks
// and is idempotent: a second call changes nothing and calls no callback.
#ifndef ZMT_LOG_STATE_H
#define ZMT_LOG_STATE_H

#include <zamtrel/zmt_types.h>


struct zmt_log;
struct zamtrel_channel;
struct zmt_log_channel_ops;
struct zmt_log_store_ops;

enum {
    ZMT_LOG_SETUP = 1,
    ZMT_LOG_READING_EBS = 2,
    ZMT_LOG_LINKING_EBS = 3,
    ZMT_LOG_SCANNING = 4,
    ZMT_LOG_RUNNING = 5,
    ZMT_LOG_COMPACTING = 6,
    ZMT_LOG_AGENTS_QUIESCING = 7,
    ZMT_LOG_AGENTS_STOPPED = 8,
    ZMT_LOG_STOPPED = 9,
    ZMT_LOG_UNRECOVERABLE_ERROR = 10,
};

// Failure reasons of the log itself.
enum {
    ZMT_LOG_FAIL_APPEND_POINT = 7,
    ZMT_LOG_FAIL_CHANNEL = 9,
};

// Client states of a channel (its client state object).
enum zmt_client_state {
    ZMT_CLIENT_DETACHED = 1,
    ZMT_CLIENT_ATTACHING = 2,
    ZMT_CLIENT_ABORT_ATTACH = 3,
    ZMT_CLIENT_SCANNING_METADATA = 4,
    ZMT_CLIENT_SCANNING_DATA = 5,
    ZMT_CLIENT_ATTACHED = 6,
    ZMT_CLIENT_DETACHING = 7,
    ZMT_CLIENT_STOPPING = 8,
    ZMT_CLIENT_STOPPED = 9,
    ZMT_CLIENT_FAILED = 10,   // the log failed
};

// The client device's callbacks; every slot may be empty.
struct zmt_log_client_ops {
    void (*failed)(struct zmt_log *log, u32 reason, u64 a, u64 b);
    void (*hardware_failed)(struct zmt_log *log);
    // Hold writes back / let them go again (the reserve check, pool lock held:
    // the callee must not sleep or take the pool lock).
    void (*space_short)(struct zmt_log *log);
    void (*space_available)(struct zmt_log *log);
};

const char *zmt_log_state_name(u32 state);
void zmt_log_state_init(struct zmt_log *log);
void zmt_log_state_destroy(struct zmt_log *log);
int zmt_log_set_client(struct zmt_log *log, void *client, const struct zmt_log_client_ops *ops);
// Puts the log into ZMT_LOG_UNRECOVERABLE_ERROR, tells the client (or logs
// the failure) and marks the channel's client state failed. 0.
int zmt_log_fail(struct zmt_log *log, u32 reason, u64 a, u64 b);

// Successor of an LEB in the used chain: 0 with *next, -ENOENT with 0xFFFF
// at the append LEB; -EINVAL for an LEB outside the channel. Takes the pool
// lock.
int zmt_log_chain_next(struct zmt_log *log, u16 leb, u16 *next);

// The log's operations for its channel (slot 2 always empty; 9 and 10 the
// groomer's, set by zmt_store_set_upper_ops while no log is bound).
extern struct zmt_log_channel_ops zmt_log_channel_table;
// The store's view of a log that owns its LEBs: successor from the used
// chain, packets per LEB, sequences from the LEB records, block write-back
// as metadata packets appended through the channel, failures through
// zmt_log_fail.
extern const struct zmt_log_store_ops zmt_log_own_store_ops;

// Binds log and channel both ways and hangs the table on the channel.
void zmt_log_bind_channel(struct zmt_log *log, struct zamtrel_channel *ch,
                          const struct zmt_log_channel_ops *table);

#endif
