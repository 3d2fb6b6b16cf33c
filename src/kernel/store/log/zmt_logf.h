// The log reader: a log presented as one byte stream in log order.
//
// The stream runs from LEB to LEB along the used chain, steps over each
// LEB's erase-block header area and over fill, and is read page by page
// with raw reads of the channel engine. Four page buffers are in flight so
// that the next pages are on their way while the current one is parsed.
//
// One thread drives a reader; every operation may sleep (it waits for page
// reads), so thread context only. A page read completes in the channel's
// completion path, which sets the buffer's result and ready flag under its
// lock "zmt_logf_lk" and signals "zmt_logf_cv". A buffer is reused only
// after its read has completed. Nothing read from media sizes a copy or an
// index before it is checked: entry sizes come from the opcode and the
// log's EB layout, never from the bytes of an entry.
//
// Positions are linear media addresses (zmt_nv_addr): LEB in bits 32-47,
// byte offset inside the LEB's data space in bits 0-31.
#ifndef ZMT_LOGF_H
#define ZMT_LOGF_H

#include <zamtrel/zmt_types.h>

#include "kzmt_lock.h"
#include "channel/zmt_geometry.h"

struct zamtrel_channel;
struct zmt_log;
struct zamtrel_ioctx;

enum {
    ZMT_LOGF_BUFFERS = 4,
    ZMT_LOGF_FORWARD = 0,
    ZMT_LOGF_BACKWARD = 1,
    ZMT_LOGF_UNLIMITED = 0xFFFFFFFFu,
    ZMT_LOGF_NOTE_BYTES = 48,
};

// How a log ends (zmt_logf_tail_state).
enum {
    ZMT_TAIL_NOTHING = 0,
    ZMT_TAIL_CHECKPOINT = 1,   // checkpoint data last
    ZMT_TAIL_SHUTDOWN = 2,     // shut-down note last: clean
    ZMT_TAIL_DATA = 3,         // data after the last checkpoint: unclean
    ZMT_TAIL_SYSTEM = 4,       // system packets only
    ZMT_TAIL_FORMAT = 5,       // format note last
};

struct zmt_logf_buf {
    u8 *data;                  // the channel's page size
    struct zmt_paddr_rec addr; // LEB 0xFFFF: nothing
    struct zmt_nv_rec pos;     // where the page starts in its LEB
    u32 size;                  // the page's data capacity
    volatile u32 ready;
    s32 result;
    struct zamtrel_ioctx *ctx; // the read in flight, returned by the waiter
    zamtrel_condvar cv;        // "zmt_logf_cv"
    zamtrel_spinlock lock;     // "zmt_logf_lk"
};

struct zmt_logf {
    struct zmt_log *log;
    u32 direction;             // ZMT_LOGF_FORWARD or ZMT_LOGF_BACKWARD
    u32 stop_count;            // LEB boundaries still allowed; ZMT_LOGF_UNLIMITED
    u32 error_count;           // read failures seen; a scan pass with errors fails
    u64 last_yield;            // microseconds
    u32 last_opcode;           // the last entry before erased space (forward)
    char position_text[128];
    u32 cur_offset;
    struct zmt_paddr_rec checked_page;  // the page last checked for a short program (forward walks)
    u16 torn_leb;              // the LEB whose data a short program ended; 0xFFFF none
    u32 cur_buffer;
    u32 page_bytes;            // size of each buffer
    struct zmt_logf_buf buf[ZMT_LOGF_BUFFERS];
};

// Media bytes of the entry an opcode opens in a log stream: 0 with *size,
// -EINVAL for an opcode that cannot stand there (the EB opener included).
int zmt_logf_entry_size(struct zmt_logf *f, u8 opcode, u32 *size);

// Allocates the four buffers; 0 or -ENOMEM (nothing left allocated).
int zmt_logf_init(struct zmt_logf *f, struct zmt_log *log);
// Waits for every buffer and frees them. 0. Safe after a failed init.
int zmt_logf_destroy(struct zmt_logf *f);

// Positions the reader at pos (or, with has_pos 0, the oldest LEB's first
// byte) in the given direction, with an unlimited stop count, and starts
// the reads of four pages. 0, -2 when there is nothing to read, or the
// first page's read result.
int zmt_log_file_begin(struct zmt_logf *f, int has_pos, zmt_nv_addr pos, u32 direction);
// The same, forward from pos, with a stop count in force before any page
// is read ahead (0: the walk stays in pos's LEB).
int zmt_log_file_begin_stop(struct zmt_logf *f, zmt_nv_addr pos, u32 stop_count);
// The next entry at or after the position, stepping over the opener of a
// new LEB and over fill: 0 with *opcode and *pos; -2 at the end of the log;
// -EINVAL for a broken LEB; -EIO once the reader counted an error. Forward,
// a page a power cut tore where its LEB's writing ended (unreadable, or
// whose entries meet erased space before its end) reads unwritten, and so
// does an entry that runs into it.
int zmt_log_get_next_entry(struct zmt_logf *f, u8 *opcode, zmt_nv_addr *pos);
// Moves the position by n bytes in the reader's direction. 0 or the failure.
int zmt_logf_advance(struct zmt_logf *f, u32 n);
// Moves the position back by n bytes (forward readers). 0 or the failure.
int zmt_logf_rewind(struct zmt_logf *f, u32 n);
// Copies n bytes at the position without moving it; n may reach into the
// next page but not past it. 0 or the read failure.
int zmt_logf_copy_out(struct zmt_logf *f, void *dst, u32 n);
// Advances over the entry the opcode opens; -EINVAL for an invalid opcode.
int zmt_logf_skip_entry(struct zmt_logf *f, u8 opcode);
// The byte at the position; -2 on an empty buffer, a read failure counts
// an error.
int zmt_logf_peek(struct zmt_logf *f, const u8 **p);
// The opcode at the position, 0x90 for any data and 0xA0 for any system
// type; a failure other than -2 counts an error.
int zmt_logf_peek_opcode(struct zmt_logf *f, u8 *opcode);
// The 8-byte packet header at the position: its 56-bit LBA, or all ones
// when it cannot be read.
u64 zmt_logf_read_lba(struct zmt_logf *f);
// The position of the reader.
zmt_nv_addr zmt_logf_position(const struct zmt_logf *f);
// The newest checkpoint note of the start LEB or, while no data packet
// stands in the way, of an earlier LEB in log order: 0 with *pos, -2 none,
// -EINVAL.
int zmt_logf_find_checkpoint(struct zmt_logf *f, u16 start_leb, zmt_nv_addr *pos);
// How the log ends, from the append LEB and, when it told nothing, the LEB
// before it: *state (ZMT_TAIL_*), the entry that decided it in *pos, the
// last opcode, and for a clean end the 48-byte shut-down note. -2 for an
// empty log, else the walk's result.
int zmt_logf_tail_state(struct zmt_logf *f, zmt_nv_addr *pos, u8 *note, u8 *last_opcode, u32 *state);
// Whether a page of an LEB reads erased as the reader tells erased space
// (every byte 0xFF, or erased on every pad but one that fails). Thread
// context; allocates a page.
bool zmt_logf_page_erased(struct zamtrel_channel *ch, u16 leb, u32 page);
// Prints the reader and the bytes around the position.
void zmt_logf_dump(struct zmt_logf *f);
bool zmt_logf_at_end(const struct zmt_logf *f);
// A forward walk that stepped over an entry without zmt_log_get_next_entry
// (the scan's runs of packets), standing in a page it has not checked yet:
// the page is checked as that walk checks each page, so that a page a
// power cut tore reads unwritten from where the walk stands on. 1 when it
// was torn and the entry stepped over ran into it (never written whole:
// the caller drops it), else 0.
int zmt_logf_check_entered_page(struct zmt_logf *f);

#endif
