// Parameters of the controller's ECC code and the software correction's
// tables and workspace. Set up at every reset-and-configure.
//
// The completion drain (interrupt context) only posts each check-byte record
// to the channel's record queue; the channel service solves the queued
// records in thread context, one at a time and in the order they were
// posted (the controller releases its held chunks in that order), and
// accounts each to its read. A read is not retired while a record of its
// chunks waits, so an uncorrectable chunk always reaches its reader as an
// error.
#ifndef ZMT_SOFT_ECC_H
#define ZMT_SOFT_ECC_H

#include <zamtrel/zmt_types.h>

#include "channel/zmt_bch_core.h"

#include <stddef.h>

struct zamtrel_channel;
struct brevon_request;

struct zmt_soft_ecc {
    u32 corr_mode;      // 0x1100 low half; 1: positions reported to 0x400
    u32 poly;           // 0x110C low half
    u32 m;              // symbol bits
    u32 n;              // codeword bits (0x1104 high half)
    u32 k;              // data bits (0x1104 low half)
    u32 t;              // correctable bits (0x1108 low half)
    u32 hw_t;           // hardware correction (0x1108 high half)
    u32 q;              // 2^m - 1
    u32 expected_bits;  // t / 3
    u32 fourth;         // t / 4
    u32 record_size;    // check-byte record bytes
    u16 *antilog;       // q + 1 entries (inside the field tables)
    u16 *log;           // q + 1 entries, log[0] all ones
    struct zmt_gf gf;   // the field, with the quadratic-root table
    void *tables;       // the field's table block
    u32 tables_bytes;
    void *workspace;
    size_t workspace_bytes;
    u16 *synd;          // S_1, S_3, .., S_2t-1
    u16 *lambda;        // t + 2 entries
    u16 *locator_work;
    u32 *roots_work;
    u32 *positions;     // t + 1 bit indexes of the chunk
    u8 *queue;          // ZMT_SOFT_ECC_QUEUE records of record_stride bytes, inside the workspace
    u32 record_stride;  // record_size + 4, rounded up to 8
    u32 posted;         // records posted (the drain's count)
    u32 solved;         // records handled (the solver's count)
    u32 open;           // the drain may post; changed under the interrupt lock
};

// Check-byte records the queue holds (a power of two).
#define ZMT_SOFT_ECC_QUEUE 32u

// Reads the parameters and builds the tables and workspace: 0, -12 with
// nothing kept, or -22 when the registers describe no code the decoder can
// hold. Sizes are computed and kept in size_t. With t = 0 (no ECC) the
// channel enters ECC bypass. Thread context (may sleep); opens the record
// queue.
int zmt_soft_ecc_setup(struct zamtrel_channel *ch);
// Closes the record queue (waiting for a drain that may be posting), waits
// for a solve in progress, marks the reads of records still queued
// uncorrectable, and frees the tables and workspace. Thread context; safe to
// call twice.
void zmt_soft_ecc_free(struct zamtrel_channel *ch);
size_t zmt_soft_ecc_layout(struct zamtrel_channel *ch, void *buf);
size_t zmt_soft_ecc_size(struct zamtrel_channel *ch);
// Error positions of the chunk whose check-byte record is `record` (header
// word, then the t odd syndromes of m bits each): the count (0 .. t) with
// the chunk's bit indexes in `positions`, or -1 when it cannot be corrected.
// Uses only the block's tables and workspace: no allocation, no lock; one
// solve at a time per workspace.
int zmt_soft_ecc_solve(struct zmt_soft_ecc *e, const u8 *record, u32 *positions);

// Completion drain side (interrupt context, in the drain's exclusive
// section). The slot the next record is read into: null when the queue is
// closed (no workspace) or full (`*full` set: the record must stay on the
// ring until the solver frees a slot).
u8 *zmt_soft_ecc_slot(struct zamtrel_channel *ch, int *full);
// Publishes the record just read into the slot.
void zmt_soft_ecc_post(struct zamtrel_channel *ch);
// Solves every queued record in posting order: reports the positions to the
// controller in correction mode 1, accounts the chunk to its read, and sets
// the channel's completion work when any was handled. Thread context; a
// record may take 100 us. Returns at once when another context is solving
// (it handles what is queued).
void zmt_soft_ecc_run(struct zamtrel_channel *ch);
// Whether a queued record names a chunk of the read `req` (lock-free; called
// by the retire walk after it has seen the read's DMA count).
bool zmt_soft_ecc_read_pending(struct zamtrel_channel *ch, const struct brevon_request *req);
void zmt_soft_ecc_pulse(struct zamtrel_channel *ch);

#endif
