// The discard note of an atomic write that never finished: the packets it
// left at the log's tail, per LEB (at most two), so that a scan steps over
// them instead of mapping half a write.
//
// The attach scan builds the note for the tail it found and applies it;
// notes met in the log are applied by the first rebuild pass. A note is
// media: its count, LEBs and packet ranges are checked before use, and an
// entry that does not fit its LEB is dropped with a message. Attaching
// thread only, except the groomer's live check.
#ifndef ZMT_ATOMIC_NOTE_H
#define ZMT_ATOMIC_NOTE_H

#include <stddef.h>
#include <zamtrel/zmt_types.h>

#include "channel/zmt_geometry.h"
#include "channel/zmt_sys_lba.h"

struct zmt_log;

enum { ZMT_DISCARD_NOTE_BYTES = 64, ZMT_DISCARD_NOTE_ENTRIES = 2 };

struct zmt_discard_entry {
    u64 sequence;       // of the LEB when the packets were written
    u32 first_packet;
    u32 last_packet;    // inclusive
    u32 zero16;
    u16 leb;
    u16 zero22;
};
struct zmt_discard_note {
    u8 header[8];       // opcode 0xA0, LBA ZMT_SYS_LBA_DISCARD_NOTE
    u16 zero8;
    u16 count;          // entries used
    u32 zero12;
    struct zmt_discard_entry entry[ZMT_DISCARD_NOTE_ENTRIES];
};
static_assert(sizeof(struct zmt_discard_entry) == 24, "discard entry");
static_assert(sizeof(struct zmt_discard_note) == ZMT_DISCARD_NOTE_BYTES, "discard note");
static_assert(offsetof(struct zmt_discard_note, entry) == 16, "entries at 16");

// Builds the note for the packets from `from` (the oldest) to `to` (the
// newest, inclusive) along the used chain into the log's pending note
// (log->discard_note, replaced when one is pending). 0, -ENOMEM, or -EINVAL
// for positions outside the log or more LEBs than a note holds.
int zmt_atomic_discard_note_build(struct zmt_log *log, zmt_nv_addr from, zmt_nv_addr to);
// Sets the skip window of every LEB of the note that still carries the
// entry's sequence and is WRITING or CLOSED. 0 (entries that do not fit
// are dropped with a message).
int zmt_atomic_discard_note_apply(struct zmt_log *log, const u8 *note);
// Whether a note (64 bytes as on the media) still names packets of an LEB
// that holds them: an entry whose LEB is being written or closed with the
// entry's sequence. 1 or 0; a note of more entries than it can hold is 0.
// Any context; reads the LEB records without a lock.
int zmt_atomic_note_any_live(const struct zmt_log *log, const u8 *note);
// Frees the pending note.
void zmt_atomic_discard_note_free(struct zmt_log *log);
// Writes the pending note into the log (flushed, its packet marked valid),
// then frees it: a later scan that no longer finds the unfinished write at
// the tail still steps over its packets. A note without entries is only
// freed. 0 or the append's code; the note is freed either way. Sleeps.
int zmt_atomic_discard_note_write(struct zmt_log *log);

#endif
