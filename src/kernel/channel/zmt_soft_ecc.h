// Parameters of the controller's ECC code and the software correction's
// tables and workspace. Set up at every reset-and-configure; the correction
// itself runs in the completion drain under the channel's interrupt lock and
// uses this one workspace per channel.
#ifndef ZMT_SOFT_ECC_H
#define ZMT_SOFT_ECC_H

#include <zamtrel/zmt_types.h>

#include "channel/zmt_bch_core.h"

#include <stddef.h>

struct zamtrel_channel;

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
    u8 *record_buf;     // record_size + 4 bytes, inside the workspace
};

// Reads the parameters and builds the tables and workspace: 0, -12 with
// nothing kept, or -22 when the registers describe no code the decoder can
// hold. Sizes are computed and kept in size_t. With t = 0 (no ECC) the
// channel enters ECC bypass.
int zmt_soft_ecc_setup(struct zamtrel_channel *ch);
void zmt_soft_ecc_free(struct zamtrel_channel *ch);
size_t zmt_soft_ecc_layout(struct zamtrel_channel *ch, void *buf);
size_t zmt_soft_ecc_size(struct zamtrel_channel *ch);
// Error positions of the chunk whose check-byte record is `record` (header
// word, then the t odd syndromes of m bits each): the count (0 .. t) with
// the chunk's bit indexes in `positions`, or -1 when it cannot be corrected.
// Uses only the block's tables and workspace: no allocation, no lock.
int zmt_soft_ecc_solve(struct zmt_soft_ecc *e, const u8 *record, u32 *positions);
// Handles the check-byte record now in the record buffer (completion drain,
// under the channel's interrupt lock).
void zmt_soft_ecc_correct(struct zamtrel_channel *ch);
void zmt_soft_ecc_pulse(struct zamtrel_channel *ch);

#endif
