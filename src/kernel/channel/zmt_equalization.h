// Dynamic equalization: per LEB, bank, pad and read level a signed byte that
// shifts the NAND read reference. The channel keeps, for every LEB and bank,
// the current values and the stored offsets they were built from, and the
// values it last sent to each bank's hardware; reads take their bank's
// values from here, and a read retry walks the read levels of one bank.
//
// Value layout: the values of one bank are V x P bytes (V values per pad, P
// total pads), value k of pad p at k x P + p; an LEB's are its banks' rows in
// bank order; the channel's blocks hold one such row per (LEB, bank) at
// (LEB x banks + bank) x V x P.
//
// Locking: "zmt_equalization_map" (a spin lock, irqsave) guards the offsets,
// the current values and the bank cache in every change and in every read
// that combines them; the retry steps read an LEB's current values without
// it. Nothing here sleeps or allocates except init.
#ifndef ZMT_EQUALIZATION_H
#define ZMT_EQUALIZATION_H

#include <zamtrel/zmt_types.h>

#include "kzmt_lock.h"

struct zamtrel_channel;
struct brevon_request;
struct brevon_retry_state;

enum {
    ZMT_EQ_VALUES_MAX = 8,                   // values per pad the tables take
    ZMT_EQ_ROW_MAX = ZMT_EQ_VALUES_MAX * 32, // bytes of one bank's values
    ZMT_EQ_BANKS = 8,
};

struct zmt_eq_state {
    u8 capable;            // the part has dynamic equalization and the tables exist
    u8 values_per_pad;     // V
    u8 value_mask;         // bits of a value the hardware takes
    s8 lo, hi;             // smallest and largest value
    u8 shift_step;
    s8 retry_first, retry_last;
    u8 retry_step;
    s8 preset;
    u32 pads;              // P
    u32 banks;             // B
    u32 lebs;              // N
    u32 row_bytes;         // V x P
    u32 map_flags;         // bit 29: the EQUALIZE command carries address cycles; bit 30: two zero cycles first
    u8 *block;             // offsets (N x B x row) then current values (as many)
    size_t block_bytes;
    u8 *bank_cache;        // B x row: what each bank's hardware holds
    u8 bank_valid[ZMT_EQ_BANKS];
    zamtrel_spinlock lock; // "zmt_equalization_map"
};

// Set-up and teardown; reset-and-configure runs free then init. Init: 0, or
// 1 when dynamic equalization had to be switched off (logged).
int zmt_equalization_init(struct zamtrel_channel *ch);
void zmt_equalization_free(struct zamtrel_channel *ch);
int zmt_equalization_on(const struct zamtrel_channel *ch);

// Values of one bank of an LEB into out (row bytes): the model's shift plus
// base (none: 0), limited to lo .. hi. Lock held by the caller when base is
// shared state.
void zmt_equalization_compute_bank(struct zamtrel_channel *ch, u32 bank, u16 leb, u8 *out, const u8 *base);
// Operations on a whole LEB (buffers of B x row bytes); locked.
void zmt_equalization_compute_leb(struct zamtrel_channel *ch, u16 leb, u8 *out);
void zmt_equalization_compute_leb_defaults(struct zamtrel_channel *ch, u16 leb, u8 *out);
void zmt_equalization_update_leb(struct zamtrel_channel *ch, u16 leb, const u8 *values, const u8 *defaults);
// Offsets of the LEB to 0 (reset) or to the part's preset (preset), then its
// current values recomputed; nothing on a channel without equalization.
void zmt_equalization_reset_leb(struct zamtrel_channel *ch, u16 leb);
void zmt_equalization_preset_leb(struct zamtrel_channel *ch, u16 leb);
// Moves every value of one chip by steps x the shift step in the caller's
// buffer; true when a value changed. No lock.
bool zmt_equalization_shift_chip(struct zamtrel_channel *ch, u8 *values, u32 bank, u32 pad, s8 steps);
// Copies B x row bytes into the request's value area (when it has one).
void zmt_equalization_copy_to_request(struct zamtrel_channel *ch, struct brevon_request *req, const u8 *values);

// Read retry over the read levels of the record's bank: start sets the
// request's equalization flag and takes the first setting; next sets up the
// following one (false when every setting was tried, and the request then
// carries no values); commit keeps the values that read.
int zmt_equalization_start_retry(struct zamtrel_channel *ch, struct brevon_request *req,
                                 struct brevon_retry_state *st);
u32 zmt_equalization_next_retry(struct zamtrel_channel *ch, struct brevon_request *req,
                                struct brevon_retry_state *st);
void zmt_equalization_commit_retry(struct zamtrel_channel *ch, struct brevon_request *req,
                                   struct brevon_retry_state *st);
// True when the bank's hardware already holds exactly these values. Lock
// held.
int zmt_equalization_bank_matches(struct zamtrel_channel *ch, struct brevon_request *req, u32 bank,
                                  const u8 *values);

// Command builder (issue lock held): the values a read of (LEB, bank) takes
// into out (the request's own when it carries them for the bank). True when
// the bank does not hold them yet: they are then recorded as the bank's and
// the caller sends them before the read.
bool zmt_equalization_take_read_values(struct zamtrel_channel *ch, struct brevon_request *req, u16 leb, u32 bank,
                                       u8 *out);

#endif
