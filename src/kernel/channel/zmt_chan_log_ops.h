// The tables through which the channel engine reaches the store above it:
// the log of its channel, and the format.
//
// The engine never calls the log directly: the log (or, while it runs, the
// format) hangs one module-global table of twelve slots on the channel, and
// the engine calls through it. A channel without a table, or a table without
// the slot, means "nothing to do"; the helpers below make that check so that
// no caller forgets it. Slots 0 to 8 and 11 take the channel, slots 9 and 10
// the channel's log.
#ifndef ZMT_CHAN_LOG_OPS_H
#define ZMT_CHAN_LOG_OPS_H

#include <zamtrel/zmt_types.h>

struct zamtrel_channel;
struct brevon_request;
struct zmt_log;

struct zmt_log_channel_ops {
    // 0: successor of an LEB in log order.
    int (*next_leb)(struct zamtrel_channel *ch, u16 leb, u16 *next);
    // 1: next append LEB and its EB header (the erase-block transition).
    int (*next_append_leb)(struct zamtrel_channel *ch, void *transition);
    // 2: always empty.
    void *reserved2;
    // 3: ask the scanner to scan an LEB.
    int (*request_scan)(struct zamtrel_channel *ch, u16 leb);
    // 4: ask the groomer to groom an LEB; a non-zero error count freezes it.
    int (*request_groom)(struct zamtrel_channel *ch, u16 leb, u32 error_count);
    // 5: switch the client device's write mode (read-only or reduced).
    int (*set_write_mode)(struct zamtrel_channel *ch, u32 read_only, u32 reason);
    // 6: the channel failed; fail the log and release parked reads.
    int (*channel_failed)(struct zamtrel_channel *ch);
    // 7: attach progress in percent, or -1.
    int (*attach_progress)(struct zamtrel_channel *ch, s32 *progress);
    // 8: start due validity-bitmap record writes.
    int (*kick_vbm)(struct zamtrel_channel *ch);
    // 9: groomer write accounting of the issued request (takes the log).
    void (*count_request)(struct zmt_log *log, struct brevon_request *req);
    // 10: groomer rate figure (takes the log).
    s32 (*balance)(struct zmt_log *log);
    // 11: the worker's deferred LEB work: hand the groom and scan requests
    // left in the LEB info flags while the log did not run to its agents.
    void (*run_deferred)(struct zamtrel_channel *ch);
};

enum { ZMT_LOG_OPS_SLOTS = 12 };
static_assert(sizeof(struct zmt_log_channel_ops) == ZMT_LOG_OPS_SLOTS * sizeof(void *),
              "the log channel-ops table has twelve slots");

// Callers (defined with the channel record, zmt_channel.h): each returns the
// slot's result, or what "nothing done" means for that slot when the channel
// has no table or the slot is empty.
int zmt_log_op_next_leb(struct zamtrel_channel *ch, u16 leb, u16 *next);   // -22, 0xFFFF
int zmt_log_op_next_append_leb(struct zamtrel_channel *ch, void *transition); // 0
int zmt_log_op_request_scan(struct zamtrel_channel *ch, u16 leb);          // 0
int zmt_log_op_request_groom(struct zamtrel_channel *ch, u16 leb, u32 errors); // 0
int zmt_log_op_set_write_mode(struct zamtrel_channel *ch, u32 ro, u32 reason); // 0
int zmt_log_op_channel_failed(struct zamtrel_channel *ch);                 // 0
int zmt_log_op_attach_progress(struct zamtrel_channel *ch, s32 *progress); // 0, untouched
int zmt_log_op_kick_vbm(struct zamtrel_channel *ch);                       // 0
void zmt_log_op_count_request(struct zamtrel_channel *ch, struct brevon_request *req);
s32 zmt_log_op_balance(struct zamtrel_channel *ch);                        // 0
void zmt_log_op_run_deferred(struct zamtrel_channel *ch);

// True when the channel holds a table with the given slot filled; used by
// callers that do something else when there is no log (the read builder
// defers a groom request in the LEB's info entry instead).
bool zmt_log_op_present(const struct zamtrel_channel *ch, unsigned slot);
// Takes the log's table off the channel, then waits (short sleeps, no lock
// held) until every caller that was inside it has returned: after this no
// call reaches the log. Thread context; never from inside a table call.
void zmt_log_ops_unhook(struct zamtrel_channel *ch);

// The format's services, which the store's format registry registers for
// every channel while it exists (from zmt_format_registry_init to
// zmt_format_registry_cleanup): waiting for a running format of the channel
// to be cancelled (0), and the per-LEB figures (erase counts, write times,
// pad masks) read from the LEBs' headers when the LEB map loads (0 or a
// negative code). Both run in thread context and sleep.
struct zmt_chan_format_ops {
    int (*cancel_wait)(struct zamtrel_channel *ch);
    int (*leb_info_from_headers)(struct zamtrel_channel *ch, int merge, u32 *format_sequence);
};
// Registers the format's table (null takes it away).
void zmt_chan_set_format_ops(const struct zmt_chan_format_ops *ops);
// Callers: without a registered format none can be running, so the wait
// returns 0 at once; without one the figures cannot be read, which is logged
// and answered -ENOSYS.
int zmt_chan_format_cancel_wait(struct zamtrel_channel *ch);
int zmt_chan_leb_info_from_headers(struct zamtrel_channel *ch, int merge, u32 *format_sequence);

#endif
