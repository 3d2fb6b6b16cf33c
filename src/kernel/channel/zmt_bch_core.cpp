// GF(2^m) tables, binary Berlekamp-Massey and the root search of the BCH
// decoders.
//
// Polynomials over the field are arrays of coefficients, lowest first, in
// one of two forms: values, or logs with zero_log for a zero coefficient
// (the form a product is taken in: antilog[la + lb]).
#include "channel/zmt_bch_core.h"

#include <stddef.h>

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
    gf->zero_log = 2 * q - 1;
    gf->log = t;
    gf->antilog = t + size;
    gf->quad = t + 5 * size;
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
    for (u32 i = q; i < 2 * q - 1; i++)
        gf->antilog[i] = gf->antilog[i - q];
    for (u32 i = 2 * q - 1; i < 4 * size; i++)
        gf->antilog[i] = 0;
    for (u32 c = 0; c < size; c++)
        gf->quad[c] = 0xFFFF;
    for (u32 y = 0; y < size; y++) {
        u32 c = (u32)zmt_gf_mul(gf, (u16)y, (u16)y) ^ y;
        if (gf->quad[c] == 0xFFFF)
            gf->quad[c] = (u16)y;
    }
    return 0;
}

// Binary Berlekamp-Massey: the discrepancy at every even step is zero for
// the syndromes of a binary word (S_2j = S_j^2), so only the odd syndromes
// are steps, and the shift since the last length change grows by two.
int zmt_bch_locator(const struct zmt_gf *gf, u32 t, const u16 *odd, u16 *lambda, u16 *work)
{
    const u32 q = gf->q, z = gf->zero_log;
    const u16 *alog = gf->antilog;
    const u32 rows = t + 2;
    for (u32 j = 0; j <= t + 1; j++)
        lambda[j] = 0;
    lambda[0] = 1;
    // One error at exponent e has S_(2j+1) = alpha^((2j+1) e): its locator
    // is 1 + S_1 x, what the steps below would find.
    if (odd[0]) {
        const u32 l = gf->log[odd[0]], step = mod_q(2 * l, q);
        u32 acc = l, j = 1;
        for (; j < t; j++) {
            acc = mod_q(acc + step, q);
            if (odd[j] != alog[acc])
                break;
        }
        if (j == t) {
            lambda[1] = odd[0];
            return 1;
        }
    }
    u16 *ls = work;               // logs of S_1 .. S_2t-1
    u16 *prev = work + 2 * rows;  // locator before the last length change
    u16 *spare = work + 3 * rows;
    for (u32 j = 0; j < t; j++) {
        ls[2 * j] = (u16)zmt_gf_zlog(gf, odd[j]);
        if (2 * j + 1 < 2 * t - 1) {
            u32 h = ls[j];   // S_(2j+2) = S_(j+1)^2
            ls[2 * j + 1] = (u16)(h == z ? z : mod_q(2 * h, q));
        }
    }
    for (u32 j = 0; j <= t + 1; j++)
        prev[j] = 0;
    prev[0] = 1;
    u16 *ll = work + 4 * rows;    // logs of lambda[1 ..], as far as len
    u32 len = 0, prev_len = 0, shift = 1;
    u32 lb = 0;   // log of the discrepancy at the last length change
    for (u32 r = 0; r < t; r++) {
        const u32 step = 2 * r;
        // d = S_(step+1) + sum lambda_j S_(step+1-j); len <= step here.
        u32 d = odd[r];
        const u16 *sl = ls + step;
        for (u32 j = 1; j <= len; j++)
            d ^= alog[(u32)ll[j] + sl[-(int)j]];
        if (!d) {
            shift += 2;
            continue;
        }
        const u32 ld = gf->log[d];
        const u32 scale = mod_q(ld + q - lb, q);   // d / b
        if (prev_len + shift > t)
            return -1;
        const bool grows = 2 * len <= step;
        if (grows)
            for (u32 j = 0; j <= len; j++)
                spare[j] = lambda[j];
        for (u32 j = 0; j <= prev_len; j++)
            if (prev[j])
                lambda[j + shift] ^= alog[scale + gf->log[prev[j]]];
        if (grows) {
            u32 old_len = len;
            len = step + 1 - len;
            u16 *x = prev;
            prev = spare;
            spare = x;
            prev_len = old_len;
            lb = ld;
            shift = 2;
        } else {
            shift += 2;
        }
        if (len > t)
            return -1;
        for (u32 j = 1; j <= len; j++)
            ll[j] = (u16)zmt_gf_zlog(gf, lambda[j]);
    }
    if (len && !lambda[len])
        return -1;
    return (int)len;
}

namespace {

// Roots of x^2 + c1 x + c0 (c0 non-zero) as two distinct field elements.
bool quadratic(const struct zmt_gf *gf, u16 c1, u16 c0, u16 *r1, u16 *r2)
{
    if (!c0 || !c1)
        return false;
    // x = c1 y turns the equation into y^2 + y = c0 / c1^2.
    const u32 q = gf->q;
    u32 lc1 = gf->log[c1];
    u32 lc = mod_q(gf->log[c0] + 2 * (q - lc1) % q, q);
    u16 y = gf->quad[gf->antilog[lc]];
    if (y == 0xFFFF)
        return false;
    *r1 = gf->antilog[(u32)gf->log[y] + lc1];
    *r2 = gf->antilog[(u32)gf->log[y ^ 1] + lc1];
    return true;
}

// Roots of x^4 + a x^2 + b x + c: the left side without c is linear over
// GF(2) (squaring is), so the roots are the solutions of one linear system
// of m bits, x = x0 + the span of the map's kernel. Elimination keeps one
// image vector per leading bit with the element that maps to it. Writes the
// solutions (distinct) and returns their count: 0, 1, 2 or 4.
u32 affine4(const struct zmt_gf *gf, u16 a, u16 b, u16 c, u16 *sol)
{
    const u32 m = gf->m;
    u16 img[ZMT_BCH_M_MAX + 1], pre[ZMT_BCH_M_MAX + 1], ker[ZMT_BCH_M_MAX];
    u32 have = 0, nk = 0;
    for (u32 i = 0; i < m; i++) {
        // The basis element alpha^i is the bit 1 << i.
        const u16 x = gf->antilog[i];
        const u16 x2 = zmt_gf_mul(gf, x, x), x4 = zmt_gf_mul(gf, x2, x2);
        u32 v = (u32)x4 ^ zmt_gf_mul(gf, a, x2) ^ zmt_gf_mul(gf, b, x);
        u32 p = x;
        while (v) {
            const u32 top = 31u - (u32)__builtin_clz(v);
            if (!(have >> top & 1)) {
                img[top] = (u16)v;
                pre[top] = (u16)p;
                have |= 1u << top;
                break;
            }
            v ^= img[top];
            p ^= pre[top];
        }
        if (!v)
            ker[nk++] = (u16)p;
    }
    // A polynomial of degree 4 has at most four roots: a kernel of
    // dimension two at most.
    if (nk > 2)
        return 0;
    u32 v = c, x0 = 0;
    while (v) {
        const u32 top = 31u - (u32)__builtin_clz(v);
        if (!(have >> top & 1))
            return 0;
        v ^= img[top];
        x0 ^= pre[top];
    }
    const u32 count = 1u << nk;
    for (u32 s = 0; s < count; s++) {
        u32 x = x0;
        for (u32 j = 0; j < nk; j++)
            if (s >> j & 1)
                x ^= ker[j];
        sol[s] = (u16)x;
    }
    return count;
}

// Square root: every element of GF(2^m) has exactly one.
u16 gf_sqrt(const struct zmt_gf *gf, u16 a)
{
    if (!a)
        return 0;
    const u32 l = gf->log[a];
    return gf->antilog[(l & 1) ? (l + gf->q) / 2 : l / 2];
}

u16 gf_div(const struct zmt_gf *gf, u16 a, u16 b)
{
    if (!a)
        return 0;
    return gf->antilog[mod_q(gf->log[a] + gf->q - gf->log[b], gf->q)];
}

// The roots of a monic f (values, f[d] = 1) of degree 1 to 4 in closed
// form: the d distinct roots (field values) in `roots` and d, or -1 when f
// has fewer distinct roots in the field.
int small_roots(const struct zmt_gf *gf, const u16 *f, u32 d, u16 *roots)
{
    u16 sol[4];
    switch (d) {
    case 1:
        if (!f[0])
            return -1;
        roots[0] = f[0];
        return 1;
    case 2:
        return quadratic(gf, f[1], f[0], &roots[0], &roots[1]) ? 2 : -1;
    case 3: {
        // (x + f2) f is of the affine form; its extra root f2 is never one
        // of three distinct roots of f (they sum to f2).
        const u16 f2 = f[2], f1 = f[1], f0 = f[0];
        if (!f0)
            return -1;
        const u16 a = (u16)(zmt_gf_mul(gf, f2, f2) ^ f1);
        const u16 b = (u16)(zmt_gf_mul(gf, f1, f2) ^ f0);
        const u32 n = affine4(gf, a, b, zmt_gf_mul(gf, f0, f2), sol);
        u32 got = 0;
        for (u32 i = 0; i < n; i++)
            if (sol[i] != f2) {
                if (got == 3)
                    return -1;
                roots[got++] = sol[i];
            }
        return got == 3 ? 3 : -1;
    }
    case 4: {
        const u16 f3 = f[3];
        if (!f[0])
            return -1;
        if (!f3) {
            if (affine4(gf, f[2], f[1], f[0], roots) != 4)
                return -1;
            return 4;
        }
        // x = y + s with s^2 = f1 / f3 takes out the linear term:
        // y^4 + f3 y^3 + c2 y^2 + c0, c0 = f(s); then z = 1 / y gives
        // z^4 + (c2 / c0) z^2 + (f3 / c0) z + 1 / c0, of the affine form.
        const u16 s = gf_sqrt(gf, gf_div(gf, f[1], f3));
        u16 c0 = 1;
        for (u32 j = 4; j-- > 0;)
            c0 = (u16)(zmt_gf_mul(gf, c0, s) ^ f[j]);
        if (!c0)
            return -1;   // then y^2 divides the y form: s is a repeated root
        const u16 c2 = (u16)(zmt_gf_mul(gf, f3, s) ^ f[2]);
        if (affine4(gf, gf_div(gf, c2, c0), gf_div(gf, f3, c0), gf_div(gf, 1, c0), sol) != 4)
            return -1;
        for (u32 i = 0; i < 4; i++)
            roots[i] = (u16)(gf_div(gf, 1, sol[i]) ^ s);
        return 4;
    }
    }
    return -1;
}

// Exponents of small_roots' roots, each in [lo, n): false when one is not.
bool small_exps(const struct zmt_gf *gf, const u16 *f, u32 d, u32 lo, u32 n, u32 *exps)
{
    u16 r[4];
    if (small_roots(gf, f, d, r) != (int)d)
        return false;
    for (u32 i = 0; i < d; i++) {
        const u32 e = gf->log[r[i]];
        if (e < lo || e >= n)
            return false;
        exps[i] = e;
    }
    return true;
}

// Work areas of the factoring, carved from the caller's u32 words.
struct roots_work {
    u32 d;        // degree of the locator
    u16 *f;       // monic f (f[d] = 1): the roots alpha^e themselves
    u16 *lf;      // logs of f[0 .. d - 1]
    u16 *r;       // logs of x^k mod f, k = d .. 2d - 2, d each
    u16 *x;       // logs of x^(2^i) mod f, i = 0 .. m, d each
    u16 *tr;      // Tr(alpha^k x) mod f by level k, d each (values)
    u16 *tr_ok;   // level k's trace is built
    u16 *fac;     // the factors found so far, monic, without the leading 1
    u16 *nodes;   // pending factors: offset, degree, level
    u16 *a, *b, *lb, *quot, *rem, *lg;
    u16 *sq;
};

void carve(struct roots_work *w, u32 *work, u32 d, u32 m)
{
    u16 *p = (u16 *)work;
    const u32 row = d + 2;
    w->d = d;
    w->f = p, p += row;
    w->lf = p, p += row;
    w->r = p, p += (d ? d - 1 : 0) * d + 2;
    w->x = p, p += (m + 1) * row;
    w->tr = p, p += m * row;
    w->tr_ok = p, p += m + 2;
    w->fac = p, p += row;
    w->nodes = p, p += 3 * (d + m + 4);
    w->a = p, p += row;
    w->b = p, p += row;
    w->lb = p, p += row;
    w->quot = p, p += row;
    w->rem = p, p += row;
    w->lg = p, p += row;
    w->sq = p, p += row;
}

// y = x^2 mod f, both in log form.
void square_mod(const struct zmt_gf *gf, const struct roots_work *w, const u16 *x, u16 *y)
{
    const u32 d = w->d, q = gf->q, z = gf->zero_log;
    const u16 *alog = gf->antilog;
    u16 *acc = w->sq;
    for (u32 j = 0; j < d; j++)
        acc[j] = 0;
    for (u32 i = 0; i < d; i++) {
        if (x[i] == z)
            continue;
        u32 l2 = mod_q(2u * x[i], q);
        if (2 * i < d) {
            acc[2 * i] ^= alog[l2];
            continue;
        }
        const u16 *row = w->r + (size_t)(2 * i - d) * d;
        for (u32 j = 0; j < d; j++)
            acc[j] ^= alog[l2 + row[j]];
    }
    for (u32 j = 0; j < d; j++)
        y[j] = (u16)zmt_gf_zlog(gf, acc[j]);
}

// Degree of a (values), -1 for the zero polynomial, from at most `top`.
int degree(const u16 *a, int top)
{
    while (top >= 0 && !a[top])
        top--;
    return top;
}

// a = a mod b in place (values); b of degree db >= 0 with logs lb.
int reduce(const struct zmt_gf *gf, u16 *a, int da, const u16 *lbv, int db)
{
    const u32 q = gf->q;
    const u16 *alog = gf->antilog;
    const u32 lead = lbv[db];
    for (int i = da; i >= db; i--) {
        if (!a[i])
            continue;
        u32 s = mod_q(gf->log[a[i]] + q - lead, q);
        u16 *base = a + (i - db);
        for (int j = 0; j < db; j++)
            base[j] ^= alog[s + lbv[j]];
        a[i] = 0;
    }
    return degree(a, db - 1);
}

// Splits the pending factor g (monic, degree dg at fac + off) by the trace
// of level k: writes gcd(g, Tr) and g / gcd in place of g when the gcd is a
// proper factor. Returns the gcd's degree, or 0 when the level does not
// split g.
u32 split(const struct zmt_gf *gf, struct roots_work *w, u32 off, u32 dg, u32 k)
{
    const u32 d = w->d, m = gf->m, q = gf->q;
    const u16 *alog = gf->antilog;
    u16 *tr = w->tr + (size_t)k * (d + 2);
    if (!w->tr_ok[k]) {
        // Tr(beta x) = sum over i of beta^(2^i) x^(2^i), beta = alpha^k.
        for (u32 j = 0; j < d; j++)
            tr[j] = 0;
        u32 lbeta = k % q;
        for (u32 i = 0; i < m; i++) {
            const u16 *xi = w->x + (size_t)i * (d + 2);
            for (u32 j = 0; j < d; j++)
                tr[j] ^= alog[lbeta + xi[j]];
            lbeta = mod_q(2 * lbeta, q);
        }
        w->tr_ok[k] = 1;
    }
    u16 *g = w->fac + off;
    // a = g with its leading 1, b = Tr mod g.
    u16 *a = w->a, *b = w->b, *lbv = w->lb;
    for (u32 j = 0; j < dg; j++) {
        a[j] = g[j];
        w->lg[j] = (u16)zmt_gf_zlog(gf, g[j]);
    }
    a[dg] = 1;
    w->lg[dg] = 0;
    for (u32 j = 0; j < d; j++)
        b[j] = tr[j];
    int db = degree(b, (int)d - 1);
    if (db >= (int)dg)
        db = reduce(gf, b, db, w->lg, (int)dg);
    if (db <= 0)
        return 0;   // every root has the same trace
    int da = (int)dg;
    // Euclid: gcd(a, b).
    for (;;) {
        for (int j = 0; j <= db; j++)
            lbv[j] = (u16)zmt_gf_zlog(gf, b[j]);
        da = reduce(gf, a, da, lbv, db);
        u16 *x = a;
        a = b;
        b = x;
        int dx = da;
        da = db;
        db = dx;
        if (db < 0)
            break;   // a is the gcd
        if (db == 0)
            return 0;   // coprime
    }
    const u32 dh = (u32)da;
    if (dh == 0 || dh >= dg)
        return 0;
    // Make the gcd h monic.
    const u32 linv = mod_q(q - gf->log[a[dh]], q);
    for (u32 j = 0; j < dh; j++)
        a[j] = a[j] ? alog[linv + gf->log[a[j]]] : 0;
    a[dh] = 1;
    // quot = g / h, exact.
    u16 *rem = w->rem, *quot = w->quot;
    for (u32 j = 0; j < dg; j++)
        rem[j] = g[j];
    rem[dg] = 1;
    for (u32 j = 0; j < dh; j++)
        lbv[j] = (u16)zmt_gf_zlog(gf, a[j]);
    for (int i = (int)dg; i >= (int)dh; i--) {
        u16 c = rem[i];
        quot[i - dh] = c;
        if (!c)
            continue;
        u32 lc = gf->log[c];
        u16 *base = rem + (i - (int)dh);
        for (u32 j = 0; j < dh; j++)
            base[j] ^= alog[lc + lbv[j]];
    }
    // In place of g: h (dh coefficients), then g / h (dg - dh).
    for (u32 j = 0; j < dh; j++)
        g[j] = a[j];
    for (u32 j = 0; j < dg - dh; j++)
        g[dh + j] = quot[j];
    return dh;
}

}  // namespace

int zmt_bch_roots(const struct zmt_gf *gf, u32 n, const u16 *lambda, u32 deg, u32 *exps, u32 *work)
{
    const u32 q = gf->q, m = gf->m, z = gf->zero_log;
    const u16 *alog = gf->antilog;
    if (deg == 0)
        return 0;
    if (lambda[0] != 1 || !lambda[deg] || n > q)
        return -1;
    // f(x) = x^deg Lambda(1/x) has the roots alpha^e themselves.
    if (deg <= 4) {
        u16 f[5];
        for (u32 j = 0; j <= deg; j++)
            f[j] = lambda[deg - j];
        return small_exps(gf, f, deg, 0, n, exps) ? (int)deg : -1;
    }
    struct roots_work w;
    const u32 d = deg;
    carve(&w, work, d, m);
    for (u32 j = 0; j <= d; j++)
        w.f[j] = lambda[d - j];
    for (u32 j = 0; j < d; j++)
        w.lf[j] = (u16)zmt_gf_zlog(gf, w.f[j]);
    // x^k mod f for k = d .. 2d - 2: x^d = f[0 .. d-1] (characteristic 2),
    // then one shift and one reduction a step.
    {
        u16 *cur = w.a;
        for (u32 j = 0; j < d; j++)
            cur[j] = w.f[j];
        for (u32 k = 0; k + 1 < d; k++) {
            u16 *row = w.r + (size_t)k * d;
            for (u32 j = 0; j < d; j++)
                row[j] = (u16)zmt_gf_zlog(gf, cur[j]);
            if (k + 2 == d)
                break;
            u16 top = cur[d - 1];
            for (u32 j = d - 1; j > 0; j--)
                cur[j] = cur[j - 1];
            cur[0] = 0;
            if (top) {
                u32 lt = gf->log[top];
                for (u32 j = 0; j < d; j++)
                    cur[j] ^= alog[lt + w.lf[j]];
            }
        }
    }
    // x^(2^i) mod f for i = 0 .. m; f splits into distinct linear factors
    // over the field exactly when x^(2^m) = x modulo f.
    const u32 row = d + 2;
    u16 *x0 = w.x;
    for (u32 j = 0; j < d; j++)
        x0[j] = (u16)z;
    x0[1] = 0;
    for (u32 i = 0; i < m; i++)
        square_mod(gf, &w, w.x + (size_t)i * row, w.x + (size_t)(i + 1) * row);
    const u16 *xm = w.x + (size_t)m * row;
    for (u32 j = 0; j < d; j++)
        if (xm[j] != x0[j])
            return -1;
    for (u32 k = 0; k < m; k++)
        w.tr_ok[k] = 0;
    // Depth first over the pending factors; the factors share one array
    // of d coefficients, each split writing its two parts in place.
    for (u32 j = 0; j < d; j++)
        w.fac[j] = w.f[j];
    u16 *st = w.nodes;
    u32 top = 0, found = 0;
    st[0] = 0;
    st[1] = (u16)d;
    st[2] = 0;
    top = 1;
    while (top) {
        top--;
        u32 off = st[3 * top], dg = st[3 * top + 1], k = st[3 * top + 2];
        const u16 *g = w.fac + off;
        if (dg <= 4) {
            // g is monic: its leading 1 is not stored.
            u16 f[5];
            for (u32 j = 0; j < dg; j++)
                f[j] = g[j];
            f[dg] = 1;
            if (!small_exps(gf, f, dg, 0, n, exps + found))
                return -1;
            found += dg;
            continue;
        }
        u32 dh = 0;
        while (k < m && (dh = split(gf, &w, off, dg, k)) == 0)
            k++;
        if (k >= m)
            return -1;   // distinct roots in the field are always told apart
        st[3 * top] = (u16)off;
        st[3 * top + 1] = (u16)dh;
        st[3 * top + 2] = (u16)(k + 1);
        top++;
        st[3 * top] = (u16)(off + dh);
        st[3 * top + 1] = (u16)(dg - dh);
        st[3 * top + 2] = (u16)(k + 1);
        top++;
    }
    return found == d ? (int)found : -1;
}

void zmt_bch_planes_init(struct zmt_bch_planes *pl, const struct zmt_gf *gf, u32 terms, void *block)
{
    const u32 m = gf->m, q = gf->q, lo = (m + 1) / 2;
    const u32 lsize = 1u << lo, hsize = 1u << (m - lo), per = (lsize + hsize) * m;
    pl->m = m;
    pl->terms = terms;
    pl->lo_bits = lo;
    pl->rows = (u64 *)block;
    for (u32 j = 0; j < terms; j++) {
        u64 *row = pl->rows + (size_t)j * per;
        for (u32 part = 0; part < 2; part++) {
            const u32 size = part ? hsize : lsize, first = part ? lo : 0;
            u64 *r = row + (part ? (size_t)lsize * m : 0);
            for (u32 v = 0; v < size; v++) {
                u64 *to = r + (size_t)v * m;
                for (u32 b = 0; b < m; b++)
                    to[b] = 0;
                if (v & (v - 1)) {
                    // Linear in v: the rows of its lowest bit and the rest.
                    const u64 *x = r + (size_t)(v & (v - 1)) * m, *y = r + (size_t)(v & (0u - v)) * m;
                    for (u32 b = 0; b < m; b++)
                        to[b] = x[b] ^ y[b];
                    continue;
                }
                if (!v)
                    continue;
                // v = alpha^k, k = first + log2 v: bit s of word b is bit b of
                // alpha^(k + s j).
                const u32 k = first + (u32)__builtin_ctz(v);
                for (u32 s = 0; s < 64; s++) {
                    const u32 x = gf->antilog[(k + s * j) % q];
                    for (u32 b = 0; b < m; b++)
                        to[b] |= (u64)(x >> b & 1) << s;
                }
            }
        }
    }
}

namespace {

// The plane evaluation for m = M bits (M = 0: m from the tables). f(x) =
// x^deg Lambda(1/x) takes at alpha^e, e = at + s, the value sum over j of
// c_j alpha^(s j) with c_j = f_j alpha^(j at): two rows per coefficient.
template <u32 M>
int plane_roots(const struct zmt_gf *gf, const struct zmt_bch_planes *pl, u32 n, const u16 *lambda, u32 deg,
                u32 *exps, u32 *work)
{
    const u32 m = M ? M : pl->m, q = gf->q, lo = pl->lo_bits;
    const u32 lsize = 1u << lo, lmask = lsize - 1, per = (lsize + (1u << (m - lo))) * m;
    const u16 *alog = gf->antilog;
    const u64 *rows = pl->rows;
    u32 *base = work, *cur = work + (deg + 1), *step = work + 2 * (deg + 1);
    u32 active = 0;
    for (u32 j = 0; j <= deg; j++) {
        const u16 c = lambda[deg - j];
        if (!c)
            continue;
        base[active] = j * per;
        cur[active] = gf->log[c];
        step[active] = (64u * j) % q;
        active++;
    }
    u32 found = 0;
    for (u32 at = 0; at < n; at += 64) {
        u64 acc[M ? M : ZMT_BCH_M_MAX];
        for (u32 b = 0; b < m; b++)
            acc[b] = 0;
        for (u32 i = 0; i < active; i++) {
            const u32 c = alog[cur[i]];
            const u64 *r0 = rows + base[i] + (size_t)(c & lmask) * m;
            const u64 *r1 = rows + base[i] + (size_t)(lsize + (c >> lo)) * m;
#pragma GCC unroll 16
            for (u32 b = 0; b < m; b++)
                acc[b] ^= r0[b] ^ r1[b];
            cur[i] = mod_q(cur[i] + step[i], q);
        }
        u64 any = 0;
        for (u32 b = 0; b < m; b++)
            any |= acc[b];
        u64 zero = ~any;
        if (n - at < 64)
            zero &= (1ull << (n - at)) - 1;
        for (; zero; zero &= zero - 1) {
            if (found == deg)
                return -1;
            exps[found++] = at + (u32)__builtin_ctzll(zero);
        }
    }
    return found == deg ? (int)deg : -1;
}

}  // namespace

int zmt_bch_roots_planes(const struct zmt_gf *gf, const struct zmt_bch_planes *pl, u32 n, const u16 *lambda,
                         u32 deg, u32 *exps, u32 *work)
{
    if (deg <= 4 || !pl || !pl->rows || pl->m != gf->m || deg >= pl->terms || n > gf->q ||
        n > 64 * ZMT_BCH_PLANE_BLOCKS_MAX)
        return zmt_bch_roots(gf, n, lambda, deg, exps, work);
    if (lambda[0] != 1 || !lambda[deg])
        return -1;
    switch (gf->m) {
    case 8: return plane_roots<8>(gf, pl, n, lambda, deg, exps, work);
    case 9: return plane_roots<9>(gf, pl, n, lambda, deg, exps, work);
    default: return plane_roots<0>(gf, pl, n, lambda, deg, exps, work);
    }
}
