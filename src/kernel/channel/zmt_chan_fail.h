// Channel failure, command failures against pads and flush records, and the
// channel reset.
//
// brevon_fail_channel* may be called from any context (interrupt context
// included); the state change is atomic under the state object's lock and
// the start-up flags use atomic bit operations. brevon_reset_channel sleeps.
#ifndef ZMT_CHAN_FAIL_H
#define ZMT_CHAN_FAIL_H

#include <zamtrel/zmt_types.h>

struct zamtrel_channel;
struct brevon_request;

int brevon_fail_channel(struct zamtrel_channel *ch);
void brevon_fail_channel_ex(struct zamtrel_channel *ch, int dump);
// Register dump with a reason text (the full dump comes with the control
// interface; this logs the reason and the interrupt and power registers).
void brevon_dump_registers(struct zamtrel_channel *ch, const char *reason);

// Resets and configures the channel again: quiesces it first unless
// it is failed already. Returns reset-and-configure's result; a failure of
// it leaves the channel failed (state 4). On success the channel runs
// (state 3); when a failure was raised during the reset of a channel whose
// worker runs, that failure is performed and the result is -1028. Sleeps.
int brevon_reset_channel(struct zamtrel_channel *ch);
// Waits (up to 800 passes of 1 ms, each with a service pass) until no
// request is queued or in flight, writes the pending write bytes, pads the
// open page, rings the doorbell and drains the flush records; stops waiting
// when the channel fails. Thread context; sleeps. Returns 0.
int brevon_quiesce_channel(struct zamtrel_channel *ch);

// Closes the start-up window (worker start): returns -1028 when a failure
// was queued inside it (with the register dump when one was asked for).
int brevon_close_startup_window(struct zamtrel_channel *ch);

// A depacketizer failure record (four words) for the tag: 0 when no read
// owns the tag, else 1 (the read is retried once unless it may not be).
int brevon_magic_mismatch(struct zamtrel_channel *ch, u32 tag, const u32 *record);
// Per-chip accounting of one ECC chunk the software corrected (n bits at
// positions p) or could not correct (n = 0). counts: 480 per-chip bytes.
int brevon_ecc_correction_accounting(struct zamtrel_channel *ch, struct brevon_request *req, u32 tag, u32 n,
                                     const u32 *positions, u8 *counts);

int brevon_request_pad_failure(struct zamtrel_channel *ch, u32 bank, u32 seq, u32 *bitmap);
int brevon_flush_pad_failure(struct zamtrel_channel *ch, u32 bank, u32 seq, u32 *bitmap);
int zmt_drop_masked_pads(struct zamtrel_channel *ch, u32 *bitmap);
int zmt_drop_unusable_pads(struct zamtrel_channel *ch, u16 leb, u32 *bitmap);
int zmt_parity_pad_failures(struct zamtrel_channel *ch, const u32 *bitmap, u32 *out);
void zmt_request_leb_groom(struct zamtrel_channel *ch, u16 leb);

#endif
