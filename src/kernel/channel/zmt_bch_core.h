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
//   log[a] for a = 1 .. q (log[0] = 0xFFFF), antilog[i] = alpha^i for
//   i = 0 .. q (antilog[q] = 1); quad[c] is one root y of y^2 + y = c, or
//   0xFFFF when there is none (2^m entries).
struct zmt_gf {
    u32 m;
    u32 q;
    u32 poly;
    u16 *log;
    u16 *antilog;
    u16 *quad;
};

// Bytes of the three tables of a field of m bits, in one block.
static inline u32 zmt_gf_table_bytes(u32 m)
{
    return (u32)(((1u << m) * 3u) * sizeof(u16));
}
// Fills the tables inside `block` (zmt_gf_table_bytes(m) bytes): 0, or -22
// when the polynomial is not primitive of degree m (1 <= m <= 15).
int zmt_gf_init(struct zmt_gf *gf, u32 m, u32 poly, void *block);

static inline u16 zmt_gf_mul(const struct zmt_gf *gf, u16 a, u16 b)
{
    if (!a || !b)
        return 0;
    u32 s = (u32)gf->log[a] + gf->log[b];
    if (s >= gf->q)
        s -= gf->q;
    return gf->antilog[s];
}

// Work words of zmt_bch_locator for strength t.
#define ZMT_BCH_LOCATOR_WORK(t) (4u * ((t) + 2u))
// Error locator Lambda (lambda[0] = 1, lambda[1 .. t]) from the syndromes
// S_1 .. S_2t (synd[0] = S_1). Returns its degree (0 .. t), or -1 when the
// degree would exceed t.
int zmt_bch_locator(const struct zmt_gf *gf, u32 t, const u16 *synd, u16 *lambda, u16 *work);

// Work words of zmt_bch_roots for strength t.
#define ZMT_BCH_ROOTS_WORK(t) (3u * ((t) + 2u))
// Error exponents e (0 <= e < n, ascending) of the locator of degree `deg`:
// the e with Lambda(alpha^-e) = 0. Returns `deg` when the locator has that
// many distinct roots inside the code, else -1. `exps` holds deg words.
//
// Only the n exponents of the (shortened) code are searched; degrees 1 and
// 2 are solved in closed form, and each root found divides the locator down
// so that the scan runs on ever smaller polynomials until two remain.
int zmt_bch_roots(const struct zmt_gf *gf, u32 n, const u16 *lambda, u32 deg, u32 *exps, u32 *work);

#endif
