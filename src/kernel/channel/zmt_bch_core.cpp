// GF(2^m) tables, binary Berlekamp-Massey and the root search of the BCH
// decoders.
#include "channel/zmt_bch_core.h"

static inline u32 mod_q(u32 v, u32 q)
{
    return v >= q ? v - q : v;
}

int zmt_gf_init(struct zmt_gf *gf, u32 m, u32 poly, void *block)
{
    if (m < 1 || m > ZMT_BCH_M_MAX || (poly >> m) != 1)
        return -22;
    u32 size = 1u << m;
    u32 q = size - 1;
    u16 *t = (u16 *)block;
    gf->m = m;
    gf->q = q;
    gf->poly = poly;
    gf->log = t;
    gf->antilog = t + size;
    gf->quad = t + 2 * size;
    for (u32 i = 0; i < size; i++)
        gf->log[i] = 0xFFFF;
    u32 a = 1;
    for (u32 i = 0; i < q; i++) {
        if (gf->log[a] != 0xFFFF)
            return -22;   // alpha's order is below q: not primitive
        gf->antilog[i] = (u16)a;
        gf->log[a] = (u16)i;
        a <<= 1;
        if (a & size)
            a ^= poly;
    }
    if (a != 1)
        return -22;
    gf->antilog[q] = 1;
    for (u32 c = 0; c < size; c++)
        gf->quad[c] = 0xFFFF;
    for (u32 y = 0; y < size; y++) {
        u32 c = (u32)zmt_gf_mul(gf, (u16)y, (u16)y) ^ y;
        if (gf->quad[c] == 0xFFFF)
            gf->quad[c] = (u16)y;
    }
    return 0;
}

int zmt_bch_locator(const struct zmt_gf *gf, u32 t, const u16 *synd, u16 *lambda, u16 *work)
{
    const u32 q = gf->q;
    u16 *prev = work;            // locator before the last length change
    u16 *copy = work + (t + 2);  // spare row for the next change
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

// Roots of x^2 + p1 x + p0 (p0, p1 non-zero) as two exponents, ascending.
static int quadratic_roots(const struct zmt_gf *gf, u16 p1, u16 p0, u32 *e1, u32 *e2)
{
    const u32 q = gf->q;
    if (!p0 || !p1)
        return -1;
    // x = p1 y turns the equation into y^2 + y = p0 / p1^2.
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

int zmt_bch_roots(const struct zmt_gf *gf, u32 n, const u16 *lambda, u32 deg, u32 *exps, u32 *work)
{
    const u32 q = gf->q;
    if (deg == 0)
        return 0;
    if (lambda[0] != 1 || !lambda[deg] || n > q)
        return -1;
    // P(x) = x^deg Lambda(1/x) has the roots alpha^e themselves; p[deg] = 1.
    u32 *p = work;
    u32 *reg = work + (deg + 2);
    u32 *step = work + 2 * (deg + 2);
    for (u32 j = 0; j <= deg; j++)
        p[j] = lambda[deg - j];
    u32 d = deg, found = 0, e = 0;
    while (d > 2) {
        // Registers of the non-zero terms, each the log of p_j alpha^(j e).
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
        // Divide P by (x - alpha^e); the division is exact.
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
