// Reference decoders for the BCH tests and the decode benchmark: the
// decoder the driver used before its root search factored the locator (a
// Berlekamp-Massey with a scan over the code's positions that divides out
// each root it finds), and a plain decoder that tries every field element.
// Both work on the driver's own field tables and codec records, so that
// they decode exactly the words the driver decodes.
#ifndef ZMT_TEST_BCH_REFERENCE_H
#define ZMT_TEST_BCH_REFERENCE_H

#include "channel/zmt_bch.h"
#include "channel/zmt_bch_core.h"
#include "channel/zmt_soft_ecc.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace bch_ref {

inline u32 mod_q(u32 v, u32 q) { return v >= q ? v - q : v; }

// Locator from S_1 .. S_2t: degree, or -1 beyond t.
inline int locator(const zmt_gf *gf, u32 t, const u16 *synd, u16 *lambda, u16 *work)
{
    const u32 q = gf->q;
    u16 *prev = work;
    u16 *copy = work + (t + 2);
    for (u32 j = 0; j <= t; j++) {
        lambda[j] = 0;
        prev[j] = 0;
    }
    lambda[0] = 1;
    prev[0] = 1;
    u32 deg = 0, prev_deg = 0;
    u16 prev_d = 1;
    int prev_step = -1;
    u16 d = synd[0];
    for (u32 i = 0; i < t; i++) {
        if (d) {
            u32 shift = (u32)((int)(2 * i) - prev_step);
            for (u32 j = 0; j <= deg; j++)
                copy[j] = lambda[j];
            u32 copy_deg = deg;
            u32 scale = mod_q(gf->log[d] + q - gf->log[prev_d], q);
            for (u32 j = 0; j <= prev_deg; j++) {
                if (!prev[j])
                    continue;
                if (j + shift > t)
                    return -1;
                lambda[j + shift] ^= gf->antilog[mod_q(scale + gf->log[prev[j]], q)];
            }
            if (prev_deg + shift > deg) {
                deg = prev_deg + shift;
                u16 *spare = prev;
                prev = copy;
                copy = spare;
                prev_deg = copy_deg;
                prev_d = d;
                prev_step = (int)(2 * i);
            }
        }
        if (i + 1 < t) {
            d = synd[2 * i + 2];
            for (u32 j = 1; j <= deg; j++)
                d ^= zmt_gf_mul(gf, lambda[j], synd[2 * i + 2 - j]);
        }
    }
    while (deg && !lambda[deg])
        deg--;
    return (int)deg;
}

inline int quadratic_roots(const zmt_gf *gf, u16 p1, u16 p0, u32 *e1, u32 *e2)
{
    const u32 q = gf->q;
    if (!p0 || !p1)
        return -1;
    u32 lp1 = gf->log[p1];
    u32 lc = mod_q(gf->log[p0] + 2 * (q - lp1) % q, q);
    u16 y = gf->quad[gf->antilog[lc]];
    if (y == 0xFFFF)
        return -1;
    u32 a = mod_q((u32)gf->log[y] + lp1, q);
    u32 b = mod_q((u32)gf->log[y ^ 1] + lp1, q);
    *e1 = a < b ? a : b;
    *e2 = a < b ? b : a;
    return 0;
}

// The scan: exponents 0 .. n - 1 tried in order, each root divided out,
// degrees 2 and 1 in closed form. work: 3 (deg + 2) words.
inline int scan_roots(const zmt_gf *gf, u32 n, const u16 *lambda, u32 deg, u32 *exps, u32 *work)
{
    const u32 q = gf->q;
    if (deg == 0)
        return 0;
    if (lambda[0] != 1 || !lambda[deg] || n > q)
        return -1;
    u32 *p = work;
    u32 *reg = work + (deg + 2);
    u32 *step = work + 2 * (deg + 2);
    for (u32 j = 0; j <= deg; j++)
        p[j] = lambda[deg - j];
    u32 d = deg, found = 0, e = 0;
    while (d > 2) {
        u32 active = 0;
        for (u32 j = 0; j <= d; j++) {
            if (!p[j])
                continue;
            reg[active] = mod_q((gf->log[p[j]] + (u32)(((u64)j * e) % q)), q);
            step[active] = j % q;
            active++;
        }
        for (; e < n; e++) {
            u32 v = 0;
            for (u32 i = 0; i < active; i++) {
                v ^= gf->antilog[reg[i]];
                reg[i] = mod_q(reg[i] + step[i], q);
            }
            if (!v)
                break;
        }
        if (e >= n)
            return -1;
        exps[found++] = e;
        u32 cur = 1;
        for (u32 j = d - 1; j >= 1; j--) {
            u32 next = p[j] ^ (cur ? gf->antilog[mod_q(gf->log[cur] + e, q)] : 0u);
            p[j] = cur;
            cur = next;
        }
        p[0] = cur;
        p[d] = 0;
        d--;
        e++;
    }
    if (d == 2) {
        u32 e1, e2;
        if (quadratic_roots(gf, (u16)p[1], (u16)p[0], &e1, &e2) != 0 || e1 < e || e2 >= n)
            return -1;
        exps[found++] = e1;
        exps[found++] = e2;
    } else if (d == 1) {
        if (!p[0])
            return -1;
        u32 e1 = gf->log[p[0]];
        if (e1 < e || e1 >= n)
            return -1;
        exps[found++] = e1;
    }
    return (int)found;
}

// Lambda at every non-zero element by stepping the coefficient logs, no
// early stop; the roots must be as many as the degree and inside the code.
inline int plain_roots(const zmt_gf *gf, u32 n, const u16 *lambda, u32 deg, u32 *exps)
{
    std::vector<u32> reg(deg + 1);
    for (u32 j = 0; j <= deg; j++)
        reg[j] = lambda[j] ? gf->log[lambda[j]] : 0xFFFFFFFFu;
    u32 found = 0;
    bool outside = false;
    for (u32 i = 1; i <= gf->q; i++) {
        u32 v = 0;
        for (u32 j = 0; j <= deg; j++) {
            if (reg[j] == 0xFFFFFFFFu)
                continue;
            reg[j] += j;
            if (reg[j] >= gf->q)
                reg[j] -= gf->q;
            v ^= gf->antilog[reg[j]];
        }
        if (!v) {
            u32 e = gf->q - i;
            if (e >= n)
                outside = true;
            else if (found < deg)
                exps[found] = e;
            found++;
        }
    }
    return found == deg && !outside ? (int)found : -1;
}

// S_1 .. S_2t of errors at the given exponents.
inline void syndromes_of(const zmt_gf *gf, u32 t, const std::vector<u32> &exps, u16 *synd)
{
    for (u32 j = 1; j <= 2 * t; j++) {
        u32 s = 0;
        for (u32 e : exps)
            s ^= gf->antilog[(u64)e * j % gf->q];
        synd[j - 1] = (u16)s;
    }
}

// A decoder over the driver's field: work areas of its own, allocated once.
struct Solver {
    const zmt_gf *gf;
    u32 t, n;
    std::vector<u16> synd, lambda, lwork;
    std::vector<u32> rwork;
    Solver(const zmt_gf *g, u32 t_, u32 n_)
        : gf(g), t(t_), n(n_), synd(2 * t_ + 2), lambda(t_ + 2), lwork(4 * (t_ + 2)), rwork(3 * (t_ + 2))
    {
    }
    // From S_1 .. S_2t: the count and exponents, or -1.
    int scan(const u16 *s, u32 *exps)
    {
        int deg = locator(gf, t, s, lambda.data(), lwork.data());
        if (deg < 0)
            return -1;
        return scan_roots(gf, n, lambda.data(), (u32)deg, exps, rwork.data());
    }
    int plain(const u16 *s, u32 *exps)
    {
        int deg = locator(gf, t, s, lambda.data(), lwork.data());
        if (deg < 0)
            return -1;
        return plain_roots(gf, n, lambda.data(), (u32)deg, exps);
    }
    // A check-byte record as the flagged-chunk solver reads it (odd
    // syndromes, m bits each from bit 0 after the header word).
    void unpack(const zmt_soft_ecc *e, const u8 *record)
    {
        const u8 *bits = record + 4;
        const u32 m = e->m, mask = (1u << m) - 1;
        for (u32 j = 0; j < t; j++) {
            u32 at = j * m, v = 0;
            for (u32 b = 0; b < m + 8 && (at / 8 + b / 8) < e->record_size; b += 8)
                v |= (u32)bits[at / 8 + b / 8] << b;
            synd[2 * j] = (u16)((v >> (at % 8)) & mask);
        }
        for (u32 j = 1; j <= t; j++)
            synd[2 * j - 1] = zmt_gf_mul(gf, synd[j - 1], synd[j - 1]);
    }
    // The flagged-chunk solve as it was: chunk bit indexes, or -1.
    int solve_record(const zmt_soft_ecc *e, const u8 *record, u32 *positions, bool full_search)
    {
        unpack(e, record);
        int found = full_search ? plain(synd.data(), positions) : scan(synd.data(), positions);
        for (int i = 0; i < found; i++) {
            u32 b = e->n - positions[i] - 1;
            positions[i] = (b & ~63u) + (63 - (b & 63));
        }
        return found;
    }
};

// The software codec's decode as it was: the word in the codec's layout
// taken bit by bit into a plain copy, its parity re-computed with the
// codec's byte table, the syndromes from the set parity bits, then the
// solver. Buffer bit indexes, or -1.
struct CodecDecoder {
    const zmt_bch *b;
    Solver s;
    std::vector<u8> plain;
    std::vector<u64> reg;
    explicit CodecDecoder(const zmt_bch *c)
        : b(c), s(&c->gf, c->t, c->n), plain(c->code_bytes + 8), reg(c->reg_words + 1)
    {
    }
    static u32 bit_get(const u8 *buf, u32 x) { return (buf[x >> 3] >> (x & 7)) & 1u; }
    static void bit_flip(u8 *buf, u32 x) { buf[x >> 3] ^= (u8)(1u << (x & 7)); }
    u32 rev_image(u32 x) const { return 64 * (b->rev_words - 1 - x / 64) + x % 64; }
    u32 plain_index(u32 e) const { return e < b->parity_bits ? b->k + e : e - b->parity_bits; }
    void lfsr_run(const u8 *data, u64 *r) const
    {
        const u32 w = b->parity_bits, rw = b->reg_words;
        const u32 top = w - 8;
        for (u32 i = 0; i < rw; i++)
            r[i] = 0;
        for (u32 byte = b->data_bytes; byte-- > 0;) {
            u32 lo = top >> 6, sh = top & 63;
            u64 t8 = r[lo] >> sh;
            if (sh > 56 && lo + 1 < rw)
                t8 |= r[lo + 1] << (64 - sh);
            u32 u = (u32)(t8 & 0xFF) ^ data[byte];
            for (u32 i = rw - 1; i > 0; i--)
                r[i] = r[i] << 8 | r[i - 1] >> 56;
            r[0] <<= 8;
            if (w % 64)
                r[rw - 1] &= (1ull << (w % 64)) - 1;
            const u64 *tv = b->lfsr_table + (size_t)u * rw;
            for (u32 i = 0; i < rw; i++)
                r[i] ^= tv[i];
        }
    }
    // S_1 .. S_2t into s.synd; false for a clean word.
    bool syndromes(const u8 *code)
    {
        u8 *p = plain.data();
        const zmt_gf *gf = &b->gf;
        const u32 q = gf->q, t = b->t;
        if (!b->reversed) {
            std::memcpy(p, code, b->code_bytes);
        } else {
            std::memset(p, 0, b->code_bytes);
            for (u32 e = 0; e < b->n; e++)
                if (bit_get(code, rev_image(e + b->pad)))
                    bit_flip(p, plain_index(e));
        }
        for (u32 i = b->data_bytes; i < b->code_bytes; i++)
            p[i] ^= b->mask[i - b->data_bytes];
        u64 *r = reg.data();
        lfsr_run(p, r);
        for (u32 j = 0; j < b->parity_bits; j++)
            r[j >> 6] ^= (u64)bit_get(p, b->k + j) << (j & 63);
        u16 *sy = s.synd.data();
        for (u32 j = 0; j < 2 * t; j++)
            sy[j] = 0;
        u64 any = 0;
        for (u32 i = 0; i < b->reg_words; i++)
            any |= r[i];
        if (!any)
            return false;
        for (u32 w = 0; w < b->reg_words; w++) {
            u64 bits = r[w];
            while (bits) {
                u32 e = 64 * w + (u32)__builtin_ctzll(bits);
                bits &= bits - 1;
                u32 step = e % q, acc = step;
                u32 step2 = (2 * step) % q;
                for (u32 j = 0; j < t; j++) {
                    sy[2 * j] ^= gf->antilog[acc];
                    acc += step2;
                    if (acc >= q)
                        acc -= q;
                }
            }
        }
        for (u32 j = 1; j <= t; j++)
            sy[2 * j - 1] = zmt_gf_mul(gf, sy[j - 1], sy[j - 1]);
        return true;
    }
    int decode(const u8 *code, u32 *errors, bool full_search = false)
    {
        if (!syndromes(code)) {
            // The old pipeline ran the locator and the search on zero
            // syndromes too.
            return full_search ? s.plain(s.synd.data(), errors) : s.scan(s.synd.data(), errors);
        }
        int found = full_search ? s.plain(s.synd.data(), errors) : s.scan(s.synd.data(), errors);
        for (int i = 0; i < found; i++) {
            u32 p = plain_index(errors[i]);
            errors[i] = b->reversed ? rev_image(p) : p;
        }
        return found;
    }
};

}  // namespace bch_ref

#endif
