// Decoding steps shared by every binary BCH decoder of the driver: the
// GF(2^m) tables, the error locator from the syndromes (binary
// Berlekamp-Massey) and the root search that turns the locator into error
// exponents.
//
// Nothing here allocates, sleeps or takes a lock: the callers own the tables
// and the work areas (sized by the macros below) and keep one decode at a
// time per work area. Safe in interrupt context.
#ifndef ZMT_BCH_CORE_H
#define ZMT_BCH_CORE_H

#include <zamtrel/zmt_types.h>

// Largest field and strength the decoders accept; every table and work area
// is sized from the code actually in use, never from these.
#define ZMT_BCH_M_MAX 15u
#define ZMT_BCH_T_MAX 128u

// Field of 2^m elements built from a primitive polynomial.
//   log[a] for a = 1 .. q (log[0] = 0xFFFF).
//   antilog[i] = alpha^(i mod q) for i = 0 .. 2q - 2, so that the sum of
//   two logs needs no reduction; antilog[i] = 0 for i = 2q - 1 .. 4q - 2, so
//   that a sum with zero_log (2q - 1, the log the decoders give the element
//   0) reads as 0, even a sum of two.
//   quad[c] is one root y of y^2 + y = c, or 0xFFFF when there is none
//   (2^m entries).
struct zmt_gf {
    u32 m;
    u32 q;
    u32 poly;
    u32 zero_log;
    u16 *log;
    u16 *antilog;
    u16 *quad;
};

// Bytes of the three tables of a field of m bits, in one block.
static inline u32 zmt_gf_table_bytes(u32 m)
{
    return (u32)(((1u << m) * 6u) * sizeof(u16));
}
// Fills the tables inside `block` (zmt_gf_table_bytes(m) bytes): 0, or -22
// when the polynomial is not primitive of degree m (1 <= m <= 15).
int zmt_gf_init(struct zmt_gf *gf, u32 m, u32 poly, void *block);

static inline u16 zmt_gf_mul(const struct zmt_gf *gf, u16 a, u16 b)
{
    if (!a || !b)
        return 0;
    return gf->antilog[(u32)gf->log[a] + gf->log[b]];
}

// Log of a with zero_log for 0.
static inline u32 zmt_gf_zlog(const struct zmt_gf *gf, u16 a)
{
    return a ? gf->log[a] : gf->zero_log;
}

// Work words (u16) of zmt_bch_locator for strength t.
#define ZMT_BCH_LOCATOR_WORK(t) (5u * ((t) + 2u))
// Error locator Lambda (lambda[0] .. lambda[t + 1], lambda[0] = 1) from the
// odd syndromes of a binary word: odd[j] = S_(2j+1), j = 0 .. t - 1 (the
// even ones follow, S_2j = S_j^2). Returns its degree (0 .. t), or -1 when
// the syndromes name no locator of degree at most t (the degree would
// exceed t, or the locator's top coefficient vanishes).
int zmt_bch_locator(const struct zmt_gf *gf, u32 t, const u16 *odd, u16 *lambda, u16 *work);

// Work words (u32) of zmt_bch_roots for strength t, for any field up to
// ZMT_BCH_M_MAX bits.
#define ZMT_BCH_ROOTS_WORK(t) (((t) + 2u) * ((t) + 2u) / 2u + (2u * ZMT_BCH_M_MAX + 12u) * ((t) + 2u) + 64u)
// Error exponents e (0 <= e < n, in no particular order) of the locator of
// degree `deg`: the e with Lambda(alpha^-e) = 0. Returns `deg` when the
// locator has that many distinct roots inside the code, else -1. `exps`
// holds deg words.
//
// Degrees 1 to 4 are solved in closed form (degree 3 and 4 through a
// polynomial whose roots are those of a linear map over GF(2) plus a
// constant, one m-bit linear system). Higher degrees are first shown to split
// into distinct factors over the field (x^(2^m) = x modulo the locator) and
// then factored by the trace of alpha^k x, k = 0, 1, ..., down to factors of
// degree 4 or less.
int zmt_bch_roots(const struct zmt_gf *gf, u32 n, const u16 *lambda, u32 deg, u32 *exps, u32 *work);

// Bit-plane tables of a short code: they evaluate a locator at 64
// consecutive exponents at once. A coefficient value c splits into its low
// lo_bits and its high m - lo_bits bits; row (j, part, v) holds m words,
// bit s of word b being bit b of v' alpha^(s j) (v' = v, or v << lo_bits
// for the high part), so that the locator's value at the 64 exponents of a
// block is the sum of two rows per non-zero coefficient.
struct zmt_bch_planes {
    u32 m;
    u32 terms;      // coefficients of x^0 .. x^(terms - 1)
    u32 lo_bits;
    u64 *rows;
};
// Bytes of the rows for a field of m bits and `terms` coefficients.
static inline u32 zmt_bch_planes_bytes(u32 m, u32 terms)
{
    const u32 lo = (m + 1) / 2;
    return terms * ((1u << lo) + (1u << (m - lo))) * m * (u32)sizeof(u64);
}
// Fills the rows inside `block` (zmt_bch_planes_bytes bytes) from the field.
void zmt_bch_planes_init(struct zmt_bch_planes *pl, const struct zmt_gf *gf, u32 terms, void *block);
// zmt_bch_roots for a code of n <= 64 * ZMT_BCH_PLANE_BLOCKS_MAX exponents
// with plane tables of at least deg + 1 terms: degrees 1 to 4 in closed
// form, higher ones by the locator's value at every exponent of the code,
// 64 at a time, which at these lengths costs less than factoring. The same
// answer as zmt_bch_roots.
#define ZMT_BCH_PLANE_BLOCKS_MAX 8u
int zmt_bch_roots_planes(const struct zmt_gf *gf, const struct zmt_bch_planes *pl, u32 n, const u16 *lambda,
                         u32 deg, u32 *exps, u32 *work);

#endif
