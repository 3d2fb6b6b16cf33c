// BCH field, generator and parity of the card's ECC engine (see
// card/bch_parity.h for the bit order).
#include <card/bch_parity.h>

#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#define CARD_BCH_CLMUL 1
#endif

namespace card {

bool gf_tables(u32 poly, std::vector<u16> &exp, std::vector<u16> &log)
{
    u32 m = poly ? 31 - static_cast<u32>(std::countl_zero(poly)) : 0;
    u32 q = (1u << m) - 1;
    exp.assign(2 * q + 2, 0);
    log.assign(q + 1, 0);
    u32 a = 1;
    for (u32 i = 0; i < q; ++i) {
        exp[i] = exp[i + q] = static_cast<u16>(a);
        log[a] = static_cast<u16>(i);
        a <<= 1;
        if (a >> m) a ^= poly;
    }
    return a == 1;
}

std::vector<u8> bch_generator(const std::vector<u16> &exp, u32 q, u32 t)
{
    std::vector<u16> log(q + 1, 0);
    for (u32 i = 0; i < q; ++i) log[exp[i]] = static_cast<u16>(i);
    auto fmul = [&](u16 a, u16 b) -> u16 { return a && b ? exp[log[a] + log[b]] : 0; };
    // The roots of every cyclotomic coset met.
    std::vector<u16> g{1};
    std::vector<bool> seen(q, false);
    for (u32 i = 1; i <= 2 * t; ++i)
        for (u32 r = i % q; !seen[r]; r = 2 * r % q) {
            seen[r] = true;
            g.push_back(0);
            for (std::size_t j = g.size() - 1; j > 0; --j) g[j] = g[j - 1] ^ fmul(g[j], exp[r]);
            g[0] = fmul(g[0], exp[r]);
        }
    std::vector<u8> bits(g.size());
    for (std::size_t j = 0; j < g.size(); ++j) bits[j] = g[j] ? 1 : 0;
    return bits;
}

namespace {

// x^(w + s) mod g for s = 0, 64, 128, 192, left-aligned in cw words: from
// x^w mod g (g less its top term), x times the last.
std::vector<u64> fold_constants(const std::vector<u8> &g, u32 cw)
{
    const u32 w = static_cast<u32>(g.size() - 1);
    const u32 cpad = 64 * cw - w;
    std::vector<u64> fold(4 * cw, 0);
    std::vector<u8> pw(g.begin(), g.end() - 1);
    for (u32 s = 0, f = 0; f < 4; ++s) {
        if (s % 64 == 0) {
            for (u32 j = 0; j < w; ++j)
                if (pw[j]) fold[f * cw + (j + cpad) / 64] |= u64{1} << ((j + cpad) % 64);
            ++f;
        }
        u8 top = pw[w - 1];
        for (u32 j = w - 1; j > 0; --j) pw[j] = pw[j - 1] ^ (top & g[j]);
        pw[0] = top & g[0];
    }
    return fold;
}

}  // namespace

void BchParity::build(const std::vector<u8> &g, u32 k)
{
    g_ = g;
    w_ = static_cast<u32>(g.size() - 1);
    k_ = k;
    words_ = (w_ + 63) / 64;
    pad_ = 64 * words_ - w_;
    // x^(w + i) mod g for i = 0 .. 63, left-aligned: x^w mod g is g's low
    // part, each next one x times the last.
    std::vector<u64> basis(64 * words_, 0);
    for (u32 j = 0; j < w_; ++j)
        if (g[j]) basis[(j + pad_) / 64] |= u64{1} << ((j + pad_) % 64);
    for (u32 i = 1; i < 64; ++i) {
        const u64 *prev = &basis[(i - 1) * words_];
        u64 *cur = &basis[i * words_];
        bool top = prev[words_ - 1] >> 63;
        for (u32 x = words_ - 1; x > 0; --x) cur[x] = prev[x] << 1 | prev[x - 1] >> 63;
        cur[0] = prev[0] << 1;
        if (top)
            for (u32 x = 0; x < words_; ++x) cur[x] ^= basis[x];
    }
    tab_.assign(8 * 256 * words_, 0);
    for (u32 p = 0; p < 8; ++p)
        for (u32 v = 1; v < 256; ++v) {
            u64 *row = &tab_[(p * 256 + v) * words_];
            const u64 *rest = &tab_[(p * 256 + (v & (v - 1))) * words_];
            const u64 *b = &basis[(8 * p + static_cast<u32>(std::countr_zero(v))) * words_];
            for (u32 x = 0; x < words_; ++x) row[x] = rest[x] ^ b[x];
        }
    cwords_ = words_ + (words_ & 1);
    fold_ = fold_constants(g, cwords_);
    // The 512-bit steps hold whole groups of four pairs.
    zwords_ = (words_ + 7) & ~7u;
    fold_z_ = fold_constants(g, zwords_);
    // And in ywords_, whole 256-bit registers, for the 256-bit steps.
    ywords_ = (words_ + 3) & ~3u;
    fold_y_ = fold_constants(g, ywords_);
    // x^(w + 64) / g by long division, one quotient bit (of x^i, i = 64 ..
    // 0) at a time; the top one is always set and not kept.
    std::vector<u8> rest(w_ + 65, 0);
    rest[w_ + 64] = 1;
    mu_ = 0;
    for (u32 i = 65; i-- > 0;) {
        if (!rest[i + w_]) continue;
        if (i < 64) mu_ |= u64{1} << i;
        for (u32 j = 0; j <= w_; ++j) rest[i + j] ^= g[j];
    }
}

namespace {

// One 64-bit step: the top word XOR the data word feeds back through the
// byte tables, the rest moves up a whole word. W = 0: words taken at run
// time.
template <u32 W>
void remainder_steps(const u64 *tab, u32 words, u32 k, const u8 *data, u64 *r)
{
    const u32 nw = W ? W : words;
    for (u32 x = 0; x < nw; ++x) r[x] = 0;
    for (u32 wi = 0; wi < k / 64; ++wi) {
        u64 in;
        std::memcpy(&in, data + wi * 8, 8);
        u64 v = r[nw - 1] ^ in;
        const u64 *t[8];
        for (u32 p = 0; p < 8; ++p) t[p] = tab + (p * 256 + ((v >> (8 * p)) & 0xFF)) * nw;
        for (u32 x = nw - 1; x > 0; --x)
            r[x] = r[x - 1] ^ t[0][x] ^ t[1][x] ^ t[2][x] ^ t[3][x] ^ t[4][x] ^ t[5][x] ^ t[6][x] ^ t[7][x];
        r[0] = t[0][0] ^ t[1][0] ^ t[2][0] ^ t[3][0] ^ t[4][0] ^ t[5][0] ^ t[6][0] ^ t[7][0];
    }
}

#ifdef CARD_BCH_CLMUL
// The remainder unreduced in P + 1 pairs of words, U[i] holding words 2i
// (low) and 2i + 1, P = cwords / 2: the same remainder as the reduced one
// modulo g (left-aligned). A step takes 128 data bits: the top pair H moves
// out and comes back as H1 (x^(w + 192) mod g) + H0 (x^(w + 128) mod g),
// the rest moves up a pair, and the data enters the top pair; the steps are
// chained only through one multiply. At the end (clmul_finish) the top word
// H1 folds the same way by x^(w + 64) mod g, and the word H0 is reduced with
// the quotient Q = H0 + the top half of H0 x mu, taking the low words of Q x
// (g less its top term). P = 0: pairs taken at run time.
__attribute__((target("sse2"))) inline __m128i fold_pair(const u64 *p, u32 i)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 2 * i));
}

template <u32 P>
__attribute__((target("pclmul,ssse3"), always_inline)) inline void clmul_finish(__m128i *U, u32 pairs,
                                                                                const u64 *fold, u64 mu,
                                                                                u64 *out, u32 skip, u32 words)
{
    constexpr u32 kMax = P ? P : BchParity::kMaxWords / 2;
    const u32 np = P ? P : pairs, cw = 2 * np;
    const u64 *gp = fold, *k1 = fold + cw;
    // H1 (U[np]'s high word) times x^(w + 64) mod g into words 0 .. cw,
    // then the quotient of the word H0 left, in the high word, times g less
    // its top term into words 0 .. cw - 1.
    for (u32 pass = 0; pass < 2; ++pass) {
        __m128i v = U[np];
        const u64 *f = k1;
        if (pass) {
            const __m128i h0 = _mm_move_epi64(v);
            const __m128i m = _mm_cvtsi64_si128(static_cast<long long>(mu));
            v = _mm_slli_si128(_mm_xor_si128(h0, _mm_srli_si128(_mm_clmulepi64_si128(h0, m, 0x00), 8)), 8);
            f = gp;
        }
        __m128i below = _mm_setzero_si128();
#pragma GCC unroll 8
        for (u32 i = 0; i < np; ++i) {
            __m128i lo = _mm_clmulepi64_si128(v, fold_pair(f, i), 0x01);
            __m128i hi = _mm_clmulepi64_si128(v, fold_pair(f, i), 0x11);
            U[i] = _mm_xor_si128(U[i], _mm_xor_si128(lo, _mm_xor_si128(_mm_slli_si128(hi, 8), _mm_srli_si128(below, 8))));
            below = hi;
        }
        U[np] = _mm_xor_si128(U[np], _mm_srli_si128(below, 8));
    }
    u64 all[2 * kMax];
#pragma GCC unroll 8
    for (u32 i = 0; i < np; ++i) _mm_storeu_si128(reinterpret_cast<__m128i *>(all + 2 * i), U[i]);
    std::memcpy(out, all + skip, 8 * words);
}

template <u32 P>
__attribute__((target("pclmul,ssse3"))) void clmul_steps(const u64 *fold, u64 mu, u32 pairs, u32 k, const u8 *data,
                                                         u64 *out, u32 skip, u32 words)
{
    constexpr u32 kMax = P ? P : BchParity::kMaxWords / 2;
    const u32 np = P ? P : pairs, cw = 2 * np;
    __m128i U[kMax + 1];
#pragma GCC unroll 8
    for (u32 i = 0; i <= np; ++i) U[i] = _mm_setzero_si128();
    const u64 *k2 = fold + 2 * cw, *k3 = fold + 3 * cw;
    const u32 n = k / 64;
    u32 wi = 0;
    if (n & 1) U[np] = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(data)), wi = 1;
    __m128i X[kMax], Y[kMax];
    for (; wi < n; wi += 2) {
        const __m128i h = U[np];
        // The data pair, the first word the higher: (second, first).
        __m128i d = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(data + 8 * wi)), 0x4E);
        // X[i]: the fold's words 2i, 2i + 1; Y[i]: its words 2i + 1, 2i + 2.
#pragma GCC unroll 8
        for (u32 i = 0; i < np; ++i) {
            __m128i a = fold_pair(k3, i), b = fold_pair(k2, i);
            X[i] = _mm_xor_si128(_mm_clmulepi64_si128(h, a, 0x01), _mm_clmulepi64_si128(h, b, 0x00));
            Y[i] = _mm_xor_si128(_mm_clmulepi64_si128(h, a, 0x11), _mm_clmulepi64_si128(h, b, 0x10));
        }
        U[np] = _mm_xor_si128(_mm_xor_si128(U[np - 1], d), _mm_srli_si128(Y[np - 1], 8));
#pragma GCC unroll 8
        for (u32 i = np - 1; i > 0; --i)
            U[i] = _mm_xor_si128(_mm_xor_si128(U[i - 1], X[i]),
                                 _mm_xor_si128(_mm_slli_si128(Y[i], 8), _mm_srli_si128(Y[i - 1], 8)));
        U[0] = _mm_xor_si128(X[0], _mm_slli_si128(Y[0], 8));
    }
    clmul_finish<P>(U, np, fold, mu, out, skip, words);
}

// The same steps four pairs to a 512-bit register: Z[j] holds pairs 4j ..
// 4j + 3, the top pair H is broadcast to every lane, and "the rest moves up
// a pair" is one lane shift across the registers. C chunks are folded side
// by side, so that one chunk's multiplies run while another's wait for
// theirs. NZ registers: the fold constants in NZ groups of eight words.
template <u32 NZ, u32 C>
__attribute__((target("avx512f,avx512bw,vpclmulqdq,pclmul,ssse3"))) void clmul512_steps(
    const u64 *fold, u64 mu, u32 k, const u8 *const *data, u64 *const *out, u32 skip, u32 words)
{
    constexpr u32 np = 4 * NZ, cw = 2 * np;
    const u64 *k2 = fold + 2 * cw, *k3 = fold + 3 * cw;
    __m512i A[NZ], B[NZ], Z[C][NZ];
    __m128i h[C];
    for (u32 j = 0; j < NZ; ++j) {
        A[j] = _mm512_loadu_si512(k3 + 8 * j);
        B[j] = _mm512_loadu_si512(k2 + 8 * j);
    }
    const __m512i zero = _mm512_setzero_si512();
    for (u32 c = 0; c < C; ++c) {
        h[c] = _mm_setzero_si128();
        for (u32 j = 0; j < NZ; ++j) Z[c][j] = zero;
    }
    const u32 n = k / 64;
    u32 wi = 0;
    if (n & 1) {
        for (u32 c = 0; c < C; ++c) h[c] = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(data[c]));
        wi = 1;
    }
    for (; wi < n; wi += 2) {
#pragma GCC unroll 4
        for (u32 c = 0; c < C; ++c) {
            const __m128i d =
                _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(data[c] + 8 * wi)), 0x4E);
            const __m512i H = _mm512_maskz_broadcast_i32x4(0xFFFF, h[c]);
            __m512i below = zero;  // the last register's pairs before their shift
#pragma GCC unroll 4
            for (u32 j = 0; j < NZ; ++j) {
                __m512i X = _mm512_xor_si512(_mm512_clmulepi64_epi128(H, A[j], 0x01),
                                             _mm512_clmulepi64_epi128(H, B[j], 0x00));
                __m512i Y = _mm512_xor_si512(_mm512_clmulepi64_epi128(H, A[j], 0x11),
                                             _mm512_clmulepi64_epi128(H, B[j], 0x10));
                // T[i] = U[i] + Y[i]'s high word: what moves up into U[i + 1].
                __m512i T = _mm512_xor_si512(Z[c][j], _mm512_bsrli_epi128(Y, 8));
                Z[c][j] = _mm512_xor_si512(_mm512_xor_si512(_mm512_maskz_alignr_epi64(0xFF, T, below, 6), X),
                                           _mm512_bslli_epi128(Y, 8));
                below = T;
            }
            h[c] = _mm_xor_si128(_mm512_maskz_extracti32x4_epi32(0xF, below, 3), d);
        }
    }
    for (u32 c = 0; c < C; ++c) {
        __m128i U[np + 1];
        for (u32 j = 0; j < NZ; ++j) _mm512_storeu_si512(reinterpret_cast<__m512i *>(U + 4 * j), Z[c][j]);
        U[np] = h[c];
        clmul_finish<np>(U, np, fold, mu, out[c], skip, words);
    }
}

// The same steps two pairs to a 256-bit register (processors with
// carry-less multiplies of 256-bit registers but without 512-bit ones):
// Y[j] holds pairs 2j, 2j + 1, and "the rest moves up a pair" is one lane
// move across the registers. C chunks are folded side by side. NY
// registers: the fold constants in NY groups of four words.
template <u32 NY, u32 C>
__attribute__((target("avx2,vpclmulqdq,pclmul,ssse3"))) void clmul256_steps(
    const u64 *fold, u64 mu, u32 k, const u8 *const *data, u64 *const *out, u32 skip, u32 words)
{
    constexpr u32 np = 2 * NY, cw = 2 * np;
    const u64 *k2 = fold + 2 * cw, *k3 = fold + 3 * cw;
    __m256i A[NY], B[NY], Z[C][NY];
    __m128i h[C];
    for (u32 j = 0; j < NY; ++j) {
        A[j] = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(k3 + 4 * j));
        B[j] = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(k2 + 4 * j));
    }
    const __m256i zero = _mm256_setzero_si256();
    for (u32 c = 0; c < C; ++c) {
        h[c] = _mm_setzero_si128();
        for (u32 j = 0; j < NY; ++j) Z[c][j] = zero;
    }
    const u32 n = k / 64;
    u32 wi = 0;
    if (n & 1) {
        for (u32 c = 0; c < C; ++c) h[c] = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(data[c]));
        wi = 1;
    }
    for (; wi < n; wi += 2) {
#pragma GCC unroll 4
        for (u32 c = 0; c < C; ++c) {
            const __m128i d =
                _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(data[c] + 8 * wi)), 0x4E);
            const __m256i H = _mm256_broadcastsi128_si256(h[c]);
            __m256i below = zero;  // the last register's pairs before their move
#pragma GCC unroll 4
            for (u32 j = 0; j < NY; ++j) {
                __m256i X = _mm256_xor_si256(_mm256_clmulepi64_epi128(H, A[j], 0x01),
                                             _mm256_clmulepi64_epi128(H, B[j], 0x00));
                __m256i Y = _mm256_xor_si256(_mm256_clmulepi64_epi128(H, A[j], 0x11),
                                             _mm256_clmulepi64_epi128(H, B[j], 0x10));
                // T[i] = U[i] + Y[i]'s high word: what moves up into U[i + 1].
                __m256i T = _mm256_xor_si256(Z[c][j], _mm256_bsrli_epi128(Y, 8));
                // (the lower register's top pair, this one's low pair)
                Z[c][j] = _mm256_xor_si256(_mm256_xor_si256(_mm256_permute2x128_si256(below, T, 0x21), X),
                                           _mm256_bslli_epi128(Y, 8));
                below = T;
            }
            h[c] = _mm_xor_si128(_mm256_extracti128_si256(below, 1), d);
        }
    }
    for (u32 c = 0; c < C; ++c) {
        __m128i U[np + 1];
        for (u32 j = 0; j < NY; ++j) _mm256_storeu_si256(reinterpret_cast<__m256i *>(U + 2 * j), Z[c][j]);
        U[np] = h[c];
        clmul_finish<np>(U, np, fold, mu, out[c], skip, words);
    }
}

bool have_clmul()
{
    static const bool yes = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3");
    return yes;
}

bool have_clmul256()
{
    static const bool yes = have_clmul() && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("vpclmulqdq");
    return yes;
}

bool have_clmul512()
{
    static const bool yes = have_clmul() && __builtin_cpu_supports("avx512f") &&
                            __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("vpclmulqdq");
    return yes;
}
#endif

// Which remainder kind remainders() uses: chosen once, from what the
// processor has.
enum class Kernel { tables, clmul, clmul256, clmul512 };

Kernel kernel()
{
#ifdef CARD_BCH_CLMUL
    static const Kernel k = have_clmul512() ? Kernel::clmul512
                            : have_clmul256() ? Kernel::clmul256
                            : have_clmul()    ? Kernel::clmul
                                              : Kernel::tables;
    return k;
#else
    return Kernel::tables;
#endif
}

}  // namespace

bool BchParity::remainder_clmul(const u8 *data, u64 *r) const
{
#ifdef CARD_BCH_CLMUL
    if (!have_clmul()) return false;
    const u32 pairs = cwords_ / 2, skip = cwords_ - words_;
    switch (pairs) {
    case 1: clmul_steps<1>(fold_.data(), mu_, 1, k_, data, r, skip, words_); break;
    case 2: clmul_steps<2>(fold_.data(), mu_, 2, k_, data, r, skip, words_); break;
    case 3: clmul_steps<3>(fold_.data(), mu_, 3, k_, data, r, skip, words_); break;
    case 4: clmul_steps<4>(fold_.data(), mu_, 4, k_, data, r, skip, words_); break;
    case 5: clmul_steps<5>(fold_.data(), mu_, 5, k_, data, r, skip, words_); break;
    case 6: clmul_steps<6>(fold_.data(), mu_, 6, k_, data, r, skip, words_); break;
    case 7: clmul_steps<7>(fold_.data(), mu_, 7, k_, data, r, skip, words_); break;
    case 8: clmul_steps<8>(fold_.data(), mu_, 8, k_, data, r, skip, words_); break;
    default: clmul_steps<0>(fold_.data(), mu_, pairs, k_, data, r, skip, words_); break;
    }
    return true;
#else
    (void)data;
    (void)r;
    return false;
#endif
}

bool BchParity::remainders_clmul512(const u8 *const *chunks, u32 n, u64 *r) const
{
#ifdef CARD_BCH_CLMUL
    if (!have_clmul512() || zwords_ > 16) return false;
    const u32 skip = zwords_ - words_;
    u32 i = 0;
    for (; i + 4 <= n; i += 4) {
        u64 *o[4] = {r + u64{i} * words_, r + u64{i + 1} * words_, r + u64{i + 2} * words_, r + u64{i + 3} * words_};
        if (zwords_ == 8) clmul512_steps<1, 4>(fold_z_.data(), mu_, k_, chunks + i, o, skip, words_);
        else clmul512_steps<2, 4>(fold_z_.data(), mu_, k_, chunks + i, o, skip, words_);
    }
    for (; i + 2 <= n; i += 2) {
        u64 *o[2] = {r + u64{i} * words_, r + u64{i + 1} * words_};
        if (zwords_ == 8) clmul512_steps<1, 2>(fold_z_.data(), mu_, k_, chunks + i, o, skip, words_);
        else clmul512_steps<2, 2>(fold_z_.data(), mu_, k_, chunks + i, o, skip, words_);
    }
    if (i < n) {
        u64 *o[1] = {r + u64{i} * words_};
        if (zwords_ == 8) clmul512_steps<1, 1>(fold_z_.data(), mu_, k_, chunks + i, o, skip, words_);
        else clmul512_steps<2, 1>(fold_z_.data(), mu_, k_, chunks + i, o, skip, words_);
    }
    return true;
#else
    (void)chunks;
    (void)n;
    (void)r;
    return false;
#endif
}

namespace {

#ifdef CARD_BCH_CLMUL
// Chunks four, two, then one at a time side by side.
template <u32 NY>
void clmul256_all(const u64 *fold, u64 mu, u32 k, const u8 *const *chunks, u32 n, u64 *r, u32 skip, u32 words)
{
    u32 i = 0;
    for (; i + 4 <= n; i += 4) {
        u64 *o[4] = {r + u64{i} * words, r + u64{i + 1} * words, r + u64{i + 2} * words, r + u64{i + 3} * words};
        clmul256_steps<NY, 4>(fold, mu, k, chunks + i, o, skip, words);
    }
    for (; i + 2 <= n; i += 2) {
        u64 *o[2] = {r + u64{i} * words, r + u64{i + 1} * words};
        clmul256_steps<NY, 2>(fold, mu, k, chunks + i, o, skip, words);
    }
    if (i < n) {
        u64 *o[1] = {r + u64{i} * words};
        clmul256_steps<NY, 1>(fold, mu, k, chunks + i, o, skip, words);
    }
}
#endif

}  // namespace

bool BchParity::remainders_clmul256(const u8 *const *chunks, u32 n, u64 *r) const
{
#ifdef CARD_BCH_CLMUL
    if (!have_clmul256() || ywords_ > 16) return false;
    const u32 skip = ywords_ - words_;
    switch (ywords_) {
    case 4: clmul256_all<1>(fold_y_.data(), mu_, k_, chunks, n, r, skip, words_); break;
    case 8: clmul256_all<2>(fold_y_.data(), mu_, k_, chunks, n, r, skip, words_); break;
    case 12: clmul256_all<3>(fold_y_.data(), mu_, k_, chunks, n, r, skip, words_); break;
    default: clmul256_all<4>(fold_y_.data(), mu_, k_, chunks, n, r, skip, words_); break;
    }
    return true;
#else
    (void)chunks;
    (void)n;
    (void)r;
    return false;
#endif
}

void BchParity::remainder(const u8 *data, u64 *r) const { remainders(&data, 1, r); }

void BchParity::remainders(const u8 *const *chunks, u32 n, u64 *r) const
{
    switch (kernel()) {
    case Kernel::clmul512:
        // A remainder of four words or fewer pays more for its padding to
        // a whole register than it gains.
        if (words_ > 4 && remainders_clmul512(chunks, n, r)) return;
        [[fallthrough]];
    case Kernel::clmul256:
        if (words_ > 2 && remainders_clmul256(chunks, n, r)) return;
        [[fallthrough]];
    case Kernel::clmul:
        if (n && remainder_clmul(chunks[0], r)) {
            for (u32 i = 1; i < n; ++i) remainder_clmul(chunks[i], r + u64{i} * words_);
            return;
        }
        [[fallthrough]];
    case Kernel::tables:
        for (u32 i = 0; i < n; ++i) remainder_tables(chunks[i], r + u64{i} * words_);
    }
}

void BchParity::remainder_tables(const u8 *data, u64 *r) const
{
    const u64 *t = tab_.data();
    switch (words_) {
    case 1: return remainder_steps<1>(t, 1, k_, data, r);
    case 2: return remainder_steps<2>(t, 2, k_, data, r);
    case 3: return remainder_steps<3>(t, 3, k_, data, r);
    case 4: return remainder_steps<4>(t, 4, k_, data, r);
    case 5: return remainder_steps<5>(t, 5, k_, data, r);
    case 6: return remainder_steps<6>(t, 6, k_, data, r);
    case 7: return remainder_steps<7>(t, 7, k_, data, r);
    case 8: return remainder_steps<8>(t, 8, k_, data, r);
    default: return remainder_steps<0>(t, words_, k_, data, r);
    }
}

void BchParity::remainder_bitserial(const u8 *data, u64 *r) const
{
    // Coefficients one per byte; each data bit in falling exponents.
    std::vector<u8> c(w_, 0);
    for (u32 wi = 0; wi < k_ / 64; ++wi) {
        u64 in;
        std::memcpy(&in, data + wi * 8, 8);
        for (int b = 63; b >= 0; --b) {
            u8 fb = static_cast<u8>(((in >> b) & 1) ^ c[w_ - 1]);
            for (u32 j = w_ - 1; j > 0; --j) c[j] = c[j - 1] ^ (fb & g_[j]);
            c[0] = fb & g_[0];
        }
    }
    for (u32 x = 0; x < words_; ++x) r[x] = 0;
    for (u32 j = 0; j < w_; ++j)
        if (c[j]) r[(j + pad_) / 64] |= u64{1} << ((j + pad_) % 64);
}

void BchParity::store(const u64 *r, u8 *chunk) const
{
    u8 *check = chunk + k_ / 8;
    const u64 keep = pad_ ? (u64{1} << pad_) - 1 : 0;
    for (u32 i = 0; i < words_; ++i) {
        u64 v = r[words_ - 1 - i];
        if (i == words_ - 1) {
            u64 old;
            std::memcpy(&old, check + 8 * i, 8);
            v |= old & keep;
        }
        std::memcpy(check + 8 * i, &v, 8);
    }
}

bool BchParity::differs(const u8 *chunk, u64 *r) const
{
    const u8 *check = chunk + k_ / 8;
    const u64 keep = pad_ ? (u64{1} << pad_) - 1 : 0;
    u64 any = 0;
    for (u32 i = 0; i < words_; ++i) {
        u64 s;
        std::memcpy(&s, check + 8 * i, 8);
        if (i == words_ - 1) s &= ~keep;
        r[words_ - 1 - i] ^= s;
        any |= r[words_ - 1 - i];
    }
    return any != 0;
}

}  // namespace card
