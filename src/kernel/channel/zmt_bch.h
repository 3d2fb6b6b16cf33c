// Software BCH codec: binary, narrow-sense, shortened BCH codes over
// GF(2^m) for the MAC header of every LEB and for media of the older 11-bit
// ECC format.
//
// A codec is a pipeline of stages chosen when it is created; every stage's
// work area is carved from the codec's one allocation, so encoding and
// decoding allocate nothing. A codec is used by one caller at a time (no
// lock of its own); creation may sleep, encode and decode do not.
#ifndef ZMT_BCH_H
#define ZMT_BCH_H

#include <zamtrel/zmt_types.h>

#include "channel/zmt_bch_core.h"

// One row of the code table.
struct zmt_bch_row {
    u32 n;          // shortened code length in bits
    u32 k;          // data bits
    u32 t;          // correctable bits
    u32 m;          // symbol bits
    u32 poly;       // primitive polynomial of GF(2^m)
    u32 pad;        // bits that make n - k + pad whole bytes
    u32 gen_terms;  // non-zero terms of the generator polynomial
};

enum {
    ZMT_BCH_ROW_MAC_289 = 0,   // MAC header, up to 24 data pads
    ZMT_BCH_ROW_MAC_232 = 1,   // MAC header, 25 to 32 data pads
    ZMT_BCH_ROW_LEGACY = 2,    // old 11-bit ECC media
    ZMT_BCH_ROWS = 3,
};
extern const struct zmt_bch_row zmt_bch_rows[ZMT_BCH_ROWS];

// Stage kinds of a pipeline.
enum zmt_bch_stage_kind {
    ZMT_BCH_STAGE_ENCODER = 0,
    ZMT_BCH_STAGE_ERASED_MASK = 1,
    ZMT_BCH_STAGE_SYNDROMES = 2,
    ZMT_BCH_STAGE_LOCATOR = 3,
    ZMT_BCH_STAGE_CHIEN = 4,
};

struct zmt_bch;
struct zmt_bch_stage;
// A stage's run: reads `in`, writes `out`; 0 or a count, negative to stop.
typedef int (*zmt_bch_stage_fn)(struct zmt_bch *bch, struct zmt_bch_stage *st, const void *in, void *out);

struct zmt_bch_stage {
    u64 elapsed;        // always 0: this build has no stage timer
    const void *input;
    void *output;       // the stage's own output area
    void *work;
    zmt_bch_stage_fn run;
    void (*free)(struct zmt_bch *bch, struct zmt_bch_stage *st);
};

#define ZMT_BCH_STAGES_MAX 5
// Limits of the rows a codec is built for: 64-bit words of a reversed-layout
// codeword, and of the t syndromes of m bits.
#define ZMT_BCH_REV_WORDS_MAX 32u
#define ZMT_BCH_SYND_WORDS_MAX 8u
struct zmt_bch_stage_list {
    u32 count;
    struct zmt_bch_stage stage[ZMT_BCH_STAGES_MAX];
};

struct zmt_bch {
    u32 n, k, t, pad;
    u32 shortening;     // 2^m - n
    u32 word_bits;      // 64
    u32 reversed;       // reversed-word layout
    u32 rev_words;      // 64-bit words of n + pad bits (reversed layout)
    u32 parity_bits;    // n - k
    u32 data_bytes;     // k / 8
    u32 code_bytes;     // (n + pad) / 8
    u32 reg_words;      // 64-bit words of the parity register
    u64 *generator;     // bit e set for every generator exponent below n - k
    u64 *lfsr_table;    // 256 x reg_words: eight LFSR steps per data byte
    u8 *mask;           // erased-page mask over the parity bytes
    u64 *synd_table;    // odd syndromes of each parity nibble: nibble i, value v at (16 i + v) synd_words
    u32 synd_words;     // 64-bit words of t syndromes of m bits
    struct zmt_gf gf;
    struct zmt_bch_planes planes;   // rows null: the code is too long for them
    struct zmt_bch_stage_list encode;
    struct zmt_bch_stage_list decode;
    u32 alloc_bytes;
};

// Builds a codec for table row `row` with the given stage lists; null on a
// bad row or list, or when memory runs out (nothing kept). May sleep.
// A reversed-layout encoder needs both encode stages: it reads the data bits
// where a media codeword holds them and writes the whole media codeword.
struct zmt_bch *zmt_bch_create(u32 row, const enum zmt_bch_stage_kind *enc, u32 enc_count,
                               const enum zmt_bch_stage_kind *dec, u32 dec_count, int reversed);
// MAC codec: rows 0 and 1, plain layout, encode and decode.
struct zmt_bch *zmt_bch_create_mac(u32 row);
// Legacy codec: row 2, reversed-word layout, decode only.
struct zmt_bch *zmt_bch_create_legacy(u32 row);
void zmt_bch_free(struct zmt_bch *bch);

// Codeword of k / 8 data bytes: (n + pad) / 8 bytes, the data first; `data`
// and `code` may be the same buffer. 0, or -2 for a null codec (or a codec
// without an encoder).
int zmt_bch_encode(struct zmt_bch *bch, const void *data, void *code);
// Finds the errors of a codeword without changing it: the number found
// (0 .. t) with their buffer bit indexes in `errors` (t words, in no
// particular order), -1 when the word cannot be corrected, -2 for a null
// codec. A clean word stops after its parity check.
int zmt_bch_decode(struct zmt_bch *bch, const void *code, u32 *errors);

#endif
