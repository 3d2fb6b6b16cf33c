// The attach's recovery of a log: after the relink, either the metadata
// checkpoint that a clean detach wrote is loaded (forward map, per-LEB
// records, validity bitmap) or the forward map and the per-LEB state are
// rebuilt by two passes over the whole log, and the append point is set.
//
// Runs once per attach on the attaching thread, before the log's agents
// start; it sleeps in the reader and in the requests it issues. It moves the
// channel's client state to SCANNING_METADATA (checkpoint load) or
// SCANNING_DATA (rebuild) and the log state to SCANNING; a detach during the
// attach or a failed log ends the walk at its next entry with -EINTR.
#ifndef ZMT_LOG_SCAN_H
#define ZMT_LOG_SCAN_H

#include <zamtrel/zmt_types.h>

#include "channel/zmt_geometry.h"

struct zamtrel_channel;
struct zmt_log;
struct zmt_logf;
struct zmt_scan_ctx;
struct zmt_scan_ops;

// What the attach hands the log scan: the log and its channel, the name its
// messages carry, whether the device is cache-formatted and the attach's
// flags (ZMT_ATTACH_*). The scan sets ZMT_DEVICE_FLAG_FROM_CHECKPOINT in
// `flags` when it loaded the checkpoint (atomic bit operations only). The
// data path's device begins with it (datapath/zmt_device.h); the attach owns
// it while it runs on the attaching thread.
struct zmt_log_attach {
    const char *name;                // bus name for messages ("zmc<N>")
    struct zmt_log *log;
    struct zamtrel_channel *channel;
    volatile u32 flags;              // ZMT_DEVICE_FLAG_*
    u8 cache_format;                 // the device is a cache-formatted one
    u32 attach_flags;                // ZMT_ATTACH_* of the attach in progress
};

// Bits of the attach record's flag word.
enum {
    ZMT_DEVICE_FLAG_FROM_CHECKPOINT = 1u << 3,  // attached from the metadata checkpoint
};

// Attach flags that reach the log scan.
enum {
    ZMT_ATTACH_FORCE_RESCAN = 4,     // rebuild even after a clean shut-down
    ZMT_ATTACH_CLEAN_ONLY = 8,       // attach only a cleanly shut-down log
    ZMT_ATTACH_REFUSE_CACHE = 16,    // refuse a cache-formatted device
};

// The only metadata version a checkpoint may carry.
enum { ZMT_METADATA_VERSION = 3330 };

// Shut-down note (48 bytes, the last entry of a cleanly detached log).
enum {
    ZMT_SHUTDOWN_NOTE_BYTES = 48,
    ZMT_SHUTDOWN_FIRST_LEB_AT = 10,   // u16: the first LEB of the checkpoint
    ZMT_SHUTDOWN_SEQUENCE_AT = 16,    // u64: that LEB's sequence number
};
// Metadata header (40 bytes, opens a checkpoint).
enum {
    ZMT_MD_HEADER_BYTES = 40,
    ZMT_MD_HEADER_VERSION_AT = 12,    // u32
};

// The collector a rebuild's second pass gathers data runs in.
enum {
    ZMT_SCAN_COLLECTOR_NONE = 0,   // runs go straight into the forward map
    ZMT_SCAN_COLLECTOR_RMAP = 1,
    ZMT_SCAN_COLLECTOR_RSORT = 2,
};

// Recovers the device's log with the attach flags (ZMT_ATTACH_*). 0, or a
// negative code after "Unable to recover drive data".
int zmt_log_scan(struct zmt_log_attach *dev, u32 flags);

// Loads the checkpoint that the shut-down note (48 bytes) names, ending in
// the LEB of the note. 0 or the failure; a failure leaves whatever blocks
// were loaded for the caller to drop.
int zmt_log_load_checkpoint(struct zmt_log_attach *dev, struct zmt_logf *reader, const u8 *note,
                            u16 end_leb);

// Checks that the used chain from start to end carries the sequences a
// checkpoint written from start on gives: start's is expected, each next
// LEB's is its predecessor's + 64. 0; -EINVAL for a start outside the
// channel; -EAGAIN on a mismatch.
int zmt_log_check_md_sequence(struct zmt_log *log, u16 start, u16 end, u64 expected);

// The checkpoint load's table and callbacks.
extern const struct zmt_scan_ops zmt_md_scan_ops;
int zmt_md_cb_mblk(struct zmt_scan_ctx *c, const u8 *header);
int zmt_md_cb_version(struct zmt_scan_ctx *c, const u8 *record, zmt_nv_addr pos);
int zmt_md_cb_trim_note(struct zmt_scan_ctx *c, const u8 *packet, zmt_nv_addr pos);
int zmt_md_cb_checkpoint_note(struct zmt_scan_ctx *c, const u8 *record, zmt_nv_addr pos);
int zmt_md_cb_data(struct zmt_scan_ctx *c, const u8 *header);

#endif
