// The log scan: one pass over the log in log order that hands every entry
// to a table of callbacks, and the rebuild's data-run machinery that the
// second pass of a rebuild uses to bring the forward map back.
//
// A pass runs on the attaching thread (it sleeps in the reader), owns the
// log's collectors (reverse map or reverse sort) and the forward map the
// log is rebuilding (zmt_log.mdtree) while it runs, and ends at the next
// entry when the log leaves the scanning state or the channel's client
// state says the attach was abandoned. Everything it reads is media: entry
// sizes come from opcodes and the log's layout, counts inside notes are
// checked against the packet that holds them before use.
#ifndef ZMT_SCAN_H
#define ZMT_SCAN_H

#include <zamtrel/zmt_types.h>

#include "channel/zmt_geometry.h"
#include "channel/zmt_sys_lba.h"

struct zmt_log;
struct zmt_logf;
struct zmt_scan_ctx;
struct zamtrel_channel;


// Callbacks get the entry's position: LEB in bits 32-47, byte offset in
// the LEB in bits 0-31. A callback that is handed only the packet header
// (slots 2, 5, 7) steps the reader over what it takes; the walk steps over
// every other entry.
typedef int (*zmt_scan_packet_fn)(struct zmt_scan_ctx *c, const u8 *packet, zmt_nv_addr pos);
typedef int (*zmt_scan_header_fn)(struct zmt_scan_ctx *c, const u8 *header);
typedef int (*zmt_scan_record_fn)(struct zmt_scan_ctx *c, const u8 *record, zmt_nv_addr pos);

struct zmt_scan_ops {
    zmt_scan_packet_fn trim_note;        // 0
    zmt_scan_record_fn checkpoint_note;  // 1: 40 bytes; its result is not used
    zmt_scan_header_fn data;             // 2: data, parameter-store and VSU packets
    zmt_scan_packet_fn eb_note;          // 3: its result is not used
    zmt_scan_record_fn md_header;        // 4: 40 bytes
    zmt_scan_header_fn md_block;         // 5
    zmt_scan_packet_fn discard_note;     // 6: 64 bytes
    zmt_scan_header_fn bitmap_packet;    // 7
    zmt_scan_packet_fn erase_note;       // 8
};

struct zmt_scan_ctx {
    // Validity-bitmap scan record: while loaded is clear, data runs are
    // rebuilt whole.
    u16 scratch_leb;
    u16 loaded_leb;
    u8 loaded;
    struct zmt_logf *reader;
    const struct zmt_scan_ops *ops;
    u16 last_leb;   // the LEB the walk counted last
    u8 *scratch;    // one packet: notes are copied here for their callbacks
    u32 scratch_bytes;
    u32 index_lebs; // LEBs scanned through their index lists
    // The LEB the pre-scan found under an erase that was cut short (0xFFFF
    // none): a pass that met no erase note to finish it finishes it.
    u16 erase_candidate;
    // An LEB whose index and stream both fail costs the walk only that LEB
    // (the format's walk for figures, which every LEB may lack).
    u8 leb_failures_skip;
};

// The three tables: checkpoint load, rebuild pass 1 and rebuild pass 2.
extern const struct zmt_scan_ops zmt_scan_pass2_ops;

// 0 or -ENOMEM; destroy frees the scratch packet.
int zmt_scan_ctx_init(struct zmt_scan_ctx *c, struct zmt_logf *reader, const struct zmt_scan_ops *ops);
void zmt_scan_ctx_destroy(struct zmt_scan_ctx *c);

// One pass from start to end (end LEB 0xFFFF: to the end of the log). 0,
// -EINVAL when the reader counted errors or headers were corrupt, or the
// walk's failure.
int zmt_scan_log(struct zmt_scan_ctx *c, zmt_nv_addr start, zmt_nv_addr end, u8 index_allowed);
// Walks entries from the reader's position to the end position. 0, -2 (the
// log ended first), -EINTR, or the failure.
int zmt_scan_log_stream(struct zmt_scan_ctx *c, zmt_nv_addr end);

// Walks LEBs from the first one in log order through their EB footers and
// index lists, scanning any LEB whose index cannot be used (and the LEB of
// the end position) through its stream. 0 or the first failure.
int zmt_scan_by_index(struct zmt_scan_ctx *c, u16 first_leb, zmt_nv_addr end, u8 read_flag);
// Hands one index entry (count packets of the opcode from pos on) to the
// callbacks. 0, -EINVAL for an opcode no index may hold, or the failure.
int zmt_index_dispatch_entry(struct zmt_scan_ctx *c, struct zamtrel_channel *ch, zmt_nv_addr pos, u8 opcode,
                             u64 lba, u32 count);

// Counts the run of packets that begins with the header at the reader's
// position and steps the reader past it: *count the run's packets. 0 or the
// reader's failure; -EINVAL for a header no run can begin with.
int zmt_scan_packet_run(struct zmt_logf *f, u32 *count, const u8 *header);
// Maps count packets from pos on to [lba, lba + count): into the active
// collector for host LBAs, else into the forward map with the packets
// marked valid. 0 or the failure.
int zmt_rebuild_data_run(struct zmt_log *log, zmt_nv_addr pos, u64 lba, u64 count);
// Replays and frees the reverse sort, or flushes and frees the reverse map,
// into the forward map. 0 or the failure.
int zmt_scan_flush_sort(struct zmt_log *log);

// Pass-2 callbacks.
int zmt_scan_cb_data(struct zmt_scan_ctx *c, const u8 *header);
int zmt_scan_cb_trim_note(struct zmt_scan_ctx *c, const u8 *packet, zmt_nv_addr pos);
int zmt_scan_cb_skip_mblk(struct zmt_scan_ctx *c, const u8 *header);
int zmt_scan_cb_ignore(struct zmt_scan_ctx *c, const u8 *record, zmt_nv_addr pos);

// "<6>zmtinf %s: %s\n" for every line of a null-terminated list.
void zmt_print_lines(const char *dev, const char *const *lines);

// Trim note: entries of 24 bytes from byte 16 of its packet.
enum { ZMT_TRIM_NOTE_ENTRIES_AT = 16, ZMT_TRIM_NOTE_ENTRY_BYTES = 24 };

#endif
