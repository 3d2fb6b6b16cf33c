// Writing the log's notes about LEBs: the EB note (an LEB's erase count and
// usable pads, whose newest copy the LEB's record points at) and the erase
// note (written around an erase so that an interrupted one is finished at
// the next attach), each appended as one system packet and waited for.
//
// Thread context; the writes sleep and take no log lock. The note's
// completion runs in the engine's completion context and takes nothing but
// the bitmap's own locks.
#ifndef ZMT_LOG_NOTE_WRITE_H
#define ZMT_LOG_NOTE_WRITE_H

#include <zamtrel/zmt_types.h>

struct zmt_log;
struct zamtrel_channel;
struct brevon_request;
struct zmt_request_position;

// Append flags of a note.
enum {
    ZMT_APPEND_HOLD_URGENT = 1u << 1,    // the request is placed urgently (BREVON_RF_URGENT_PLACE)
    ZMT_APPEND_FLUSH = 1u << 2,
    ZMT_APPEND_FLUSH_ALWAYS = 1u << 3,
    ZMT_APPEND_GROOMER = 1u << 4,        // request flag 0x8000
};

// Appends one record of at most one packet as raw data with the log's EB
// layout: packet type = byte 0, LBA from bytes 1 to 7 (as in a packet
// header). Waits; the request's status, -ENOMEM without a request, -EINVAL
// for a record longer than a packet. done (may be null) runs at completion
// with arg in the request's callback argument.
int zmt_append_note_sync(struct zmt_log *log, const void *rec, u32 len, u32 flags,
                         struct zmt_request_position *out, void (*done)(struct brevon_request *),
                         void *arg);
// The same on a channel with no log (the format's notes): the channel's EB
// layout, the same flags.
int zmt_chan_append_note_sync(struct zamtrel_channel *ch, const void *rec, u32 len, u32 flags,
                              struct zmt_request_position *out, void (*done)(struct brevon_request *), void *arg);
// A barrier on the log's channel with the flush queue the append flags ask
// for (zmt_barrier_flush_queue): its status, -ENOMEM without a request.
int zmt_barrier_sync(struct zmt_log *log, u32 flags);
// The EB note of an LEB (erase count plus 1 when erased is set).
int zmt_log_write_eb_note(struct zmt_log *log, u16 leb, u8 erased, u32 flags);
// The same on a channel with no log; done (may be null) as above.
int zmt_chan_write_eb_note(struct zamtrel_channel *ch, u16 leb, u8 erased, u32 flags,
                           void (*done)(struct brevon_request *), void *arg);
// The erase note of an LEB, with its pad masks when with_masks is set.
int zmt_log_write_erase_note(struct zmt_log *log, u16 leb, u8 with_masks, u32 flags);
// Completion of an EB note: its packet becomes the LEB's newest note.
void zmt_log_eb_note_done(struct brevon_request *req);
// The note of LEB `leb` landed at (note_leb, note_packet): with set, that
// packet is marked valid; the previous note's packet is marked invalid and
// the new address stored. The bitmap's result.
int zmt_log_eb_note_placed(struct zmt_log *log, u16 leb, u16 note_leb, u32 note_packet, int set);

#endif
