// The log object as a whole: its set-up over a channel and its teardown,
// and the attach steps that move it from set-up to linked.
//
// zmt_log_init and zmt_log_teardown may sleep (they allocate and free, and
// teardown sends a synchronous request to the channel); thread context only.
#ifndef ZMT_LOG_INIT_H
#define ZMT_LOG_INIT_H

#include <zamtrel/zmt_types.h>

struct zmt_log;
struct zmt_log_info;
struct zmt_log_leb;
struct zamtrel_channel;

// Header and trailer bytes of a log's erase blocks for a chunk and packet
// size: one chunk for the LEB's MAC header plus the erase-block header area,
// and whole packets for the LEB's packet index.
u32 zmt_log_header_bytes(u32 chunk);
u32 zmt_log_trailer_bytes(u32 packet);

// Sets a log up over the channel's in-service LEB range: the per-LEB records
// (created beforehand with zmt_log_lebs_create on this log), the format
// geometry, the EB layout handed to the channel, the thresholds, the state
// (SETUP), the metadata block store and the scratch buffers; binds log and
// channel and hangs the log's channel-ops table. The caller's dev_name,
// prealloc and memstat are kept; everything else starts from zero.
// 0, -ENODEV when no LEB of the channel is in service, or the first
// failure's code with everything undone (the records stay the caller's).
int zmt_log_init(struct zmt_log *log, const char *name, struct zamtrel_channel *ch,
                 struct zmt_log_leb *records, const struct zmt_log_info *info);
// Undoes zmt_log_init (also after a partial one) and frees the validity
// bitmap and the cache bits built later, once every metadata block write
// in flight has completed; the per-LEB records stay for
// zmt_log_lebs_destroy. State back to SETUP. 0.
int zmt_log_teardown(struct zmt_log *log);

// Attach steps: SETUP -> READING_EBS, relink, -> LINKING_EBS (-EINVAL when a
// state move is refused, else the relink's failure); and the erased LEBs
// into the free pool followed by the reserve check.
int zmt_log_attach_relink(struct zmt_log *log);
int zmt_log_attach_erased_lebs(struct zmt_log *log);

// Makes a position the scan found (an NV address: position | LEB << 32)
// the channel's append point. The LEB the channel appended to before is
// closed when it is another one; the new LEB moves to WRITING from CLOSED or
// WRITING. The channel's lost-data state of the earlier write stream is
// cleared first: the log was read back from the media. A refused move fails
// the log (append point) and gives -EIO; the request's own failure is
// returned as it is. Sleeps.
int zmt_log_set_recovered_append_point(struct zmt_log *log, u64 addr);

// Sectors a format of sector size S (0: the channel's default) could hold:
// the packets of every in-service LEB under that format's layout.
u64 zmt_format_max_sectors(struct zamtrel_channel *ch, u32 sector_size);

// LEB counts of the log's range: usable (neither RETIRED nor USELESS),
// pooled (used + free), used. Each out pointer may be null.
void zmt_log_eb_counts(struct zmt_log *log, u32 *usable, u32 *pooled, u32 *used);

#endif
