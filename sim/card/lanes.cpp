// Striping a plane's raw bytes over its pads' lanes (card/lanes.h).
#include <card/lanes.h>

#include <algorithm>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace card {
namespace {

using lanes_detail::load64;
using lanes_detail::store64;
using lanes_detail::transpose8x8;

// The lanes are mostly chip pages of the NAND contents, out of every cache:
// their lines are fetched this many columns ahead of the stores, so that
// the misses of all the lanes overlap.
constexpr u32 kAhead = 512;

#if defined(__SSE2__)
// 16 8-byte rows at in + k x m to 16 columns from c0 of n <= 8 lanes;
// *parity gains the XOR of the lanes' columns.
inline void stripe16x8(const u8 *in, u32 m, u8 *const *lane, u32 n, u32 c0, __m128i *parity)
{
    __m128i x[8], y[8], z[8];
    for (u32 k = 0; k < 8; ++k)  // lane j's columns 2k, 2k + 1 in 16-bit element j
        x[k] = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(in + u64{2 * k} * m)),
                                 _mm_loadl_epi64(reinterpret_cast<const __m128i *>(in + u64{2 * k + 1} * m)));
    for (u32 k = 0; k < 4; ++k) {  // lanes 0-3, then 4-7, of columns 4k .. 4k + 3
        y[2 * k] = _mm_unpacklo_epi16(x[2 * k], x[2 * k + 1]);
        y[2 * k + 1] = _mm_unpackhi_epi16(x[2 * k], x[2 * k + 1]);
    }
    for (u32 h = 0; h < 2; ++h)  // z[4h + i]: lanes 2i, 2i + 1 of columns 8h .. 8h + 7
        for (u32 i = 0; i < 2; ++i) {
            z[4 * h + 2 * i] = _mm_unpacklo_epi32(y[4 * h + i], y[4 * h + 2 + i]);
            z[4 * h + 2 * i + 1] = _mm_unpackhi_epi32(y[4 * h + i], y[4 * h + 2 + i]);
        }
    for (u32 i = 0; i < 4; ++i) {
        if (2 * i < n) {
            __m128i v = _mm_unpacklo_epi64(z[i], z[4 + i]);
            _mm_storeu_si128(reinterpret_cast<__m128i *>(lane[2 * i] + c0), v);
            *parity = _mm_xor_si128(*parity, v);
        }
        if (2 * i + 1 < n) {
            __m128i v = _mm_unpackhi_epi64(z[i], z[4 + i]);
            _mm_storeu_si128(reinterpret_cast<__m128i *>(lane[2 * i + 1] + c0), v);
            *parity = _mm_xor_si128(*parity, v);
        }
    }
}

// Columns from c0 while 16 of them have all m bytes; returns the column
// reached. With a parity lane its columns are written too.
u32 stripe_sse2(const u8 *raw, u32 m, u8 *const *lane, u32 c0, u32 whole, u8 *parity)
{
    for (; c0 + 16 <= whole; c0 += 16) {
        if (c0 % 64 == 0 && c0 + kAhead + 64 <= whole)
            for (u32 j = 0; j <= m; ++j) {
                const u8 *p = j < m ? lane[j] : parity;
                if (p) _mm_prefetch(reinterpret_cast<const char *>(p + c0 + kAhead), _MM_HINT_T0);
            }
        __m128i x = _mm_setzero_si128();
        for (u32 g = 0; g < m; g += 8) stripe16x8(raw + u64{c0} * m + g, m, lane + g, std::min(8u, m - g), c0, &x);
        if (parity) _mm_storeu_si128(reinterpret_cast<__m128i *>(parity + c0), x);
    }
    return c0;
}
#endif

#if defined(__x86_64__)
// GCC 12's 512-bit unpacks and lane shuffles start from an undefined
// register that it then reports as maybe used uninitialized.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// 64 columns a step. Per group of 8 lanes, each block of 8 columns is one
// byte permute of a 128-byte window of the raw bytes (two windows of 4
// columns each when 8 columns span more than 128 bytes, m > 17), giving the
// block lane by lane (64-bit word j: lane j's 8 columns); an 8 x 8 transpose
// of 64-bit words then gives each lane its 64 columns. Steps only where
// every window lies inside the r raw bytes; returns the column reached.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) u32 stripe_avx512(const u8 *raw, u32 r, u32 m,
                                                                          u8 *const *lane, u32 whole,
                                                                          u8 *parity)
{
    const bool split = m > 17;
    alignas(64) u8 pick[64];
    for (u32 j = 0; j < 8; ++j)  // <= 7 x 17 + 7 or 3 x 32 + 7: inside the window
        for (u32 k = 0; k < 8; ++k) pick[8 * j + k] = static_cast<u8>((split ? k % 4 : k) * m + j);
    const __m512i idx = _mm512_load_si512(pick);
    const __mmask64 late = 0xF0F0F0F0F0F0F0F0ull;  // columns 4-7 of every lane
    const __m512i even = _mm512_set_epi64(13, 12, 5, 4, 9, 8, 1, 0);
    const __m512i odd = _mm512_set_epi64(15, 14, 7, 6, 11, 10, 3, 2);
    u32 c0 = 0;
    for (; c0 + 64 <= whole && u64{c0 + 64} * m + 128 <= r; c0 += 64) {
        __m512i par = _mm512_setzero_si512();
        for (u32 g = 0; g < m; g += 8) {
            __m512i x[8], s[8], t[8];
            for (u32 b = 0; b < 8; ++b) {
                const u8 *w = raw + u64{c0 + 8 * b} * m + g;
                x[b] = _mm512_permutex2var_epi8(_mm512_loadu_si512(w), idx, _mm512_loadu_si512(w + 64));
                if (split) {
                    w += 4 * m;
                    x[b] = _mm512_mask_blend_epi8(
                        late, x[b], _mm512_permutex2var_epi8(_mm512_loadu_si512(w), idx, _mm512_loadu_si512(w + 64)));
                }
            }
            // x[b] word j = block b of lane j; wanted: lane j's word b.
            for (u32 p = 0; p < 8; p += 2) {
                s[p] = _mm512_unpacklo_epi64(x[p], x[p + 1]);      // lanes 0, 2, 4, 6
                s[p + 1] = _mm512_unpackhi_epi64(x[p], x[p + 1]);  // lanes 1, 3, 5, 7
            }
            // t[h + i]: lanes i and i + 4 of blocks h .. h + 3; t[h + 2 + i]:
            // lanes i + 2 and i + 6.
            for (u32 h = 0; h < 8; h += 4)
                for (u32 i = 0; i < 2; ++i) {
                    t[h + i] = _mm512_permutex2var_epi64(s[h + i], even, s[h + 2 + i]);
                    t[h + 2 + i] = _mm512_permutex2var_epi64(s[h + i], odd, s[h + 2 + i]);
                }
            const u32 n = std::min(8u, m - g);
            if (c0 + kAhead + 64 <= whole)
                for (u32 j = 0; j < n; ++j) _mm_prefetch(reinterpret_cast<const char *>(lane[g + j] + c0 + kAhead), _MM_HINT_T0);
            for (u32 j = 0; j < 4; ++j) {
                __m512i lo = _mm512_shuffle_i64x2(t[j], t[4 + j], 0x44), hi = _mm512_shuffle_i64x2(t[j], t[4 + j], 0xEE);
                if (j < n) {
                    _mm512_storeu_si512(lane[g + j] + c0, lo);
                    par = _mm512_xor_si512(par, lo);
                }
                if (j + 4 < n) {
                    _mm512_storeu_si512(lane[g + j + 4] + c0, hi);
                    par = _mm512_xor_si512(par, hi);
                }
            }
        }
        if (parity && c0 + kAhead + 64 <= whole) _mm_prefetch(reinterpret_cast<const char *>(parity + c0 + kAhead), _MM_HINT_T0);
        if (parity) _mm512_storeu_si512(parity + c0, par);
    }
    return c0;
}
#pragma GCC diagnostic pop

bool have_avx512()
{
    static const bool yes = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                            __builtin_cpu_supports("avx512vbmi");
    return yes;
}
#endif

}  // namespace

bool lane_kind_supported(LaneKind k)
{
    switch (k) {
    case LaneKind::words:
        return true;
    case LaneKind::sse2:
#if defined(__SSE2__)
        return true;
#else
        return false;
#endif
    case LaneKind::avx512:
#if defined(__x86_64__) && defined(__SSE2__)
        return have_avx512();
#else
        return false;
#endif
    }
    return false;
}

LaneKind lane_kind_best()
{
    static const LaneKind best = lane_kind_supported(LaneKind::avx512) ? LaneKind::avx512
                                 : lane_kind_supported(LaneKind::sse2) ? LaneKind::sse2
                                                                       : LaneKind::words;
    return best;
}

void stripe(const u8 *raw, u32 r, u32 m, u8 *const *lane, u32 cols, u8 *parity)
{
    stripe(raw, r, m, lane, cols, parity, lane_kind_best());
}

void stripe(const u8 *raw, u32 r, u32 m, u8 *const *lane, u32 cols, u8 *parity, LaneKind k)
{
    if (!lane_kind_supported(k)) k = lane_kind_best();
    const u32 whole = std::min(cols, r / m);  // columns with all m bytes
    u32 c0 = 0;
#if defined(__x86_64__) && defined(__SSE2__)
    if (k == LaneKind::avx512) c0 = stripe_avx512(raw, r, m, lane, whole, parity);
#endif
#if defined(__SSE2__)
    if (k != LaneKind::words) c0 = stripe_sse2(raw, m, lane, c0, whole, parity);
#endif
    const u32 done = c0;  // parity written before this column
    for (; c0 + 8 <= whole; c0 += 8)
        for (u32 g = 0; g < m; g += 8) {
            u64 x[8];
            for (u32 i = 0; i < 8; ++i) x[i] = load64(raw + u64{c0 + i} * m + g);
            transpose8x8(x);
            for (u32 j = g; j < m && j < g + 8; ++j) store64(lane[j] + c0, x[j - g]);
        }
    for (u32 j = 0; j < m; ++j) {  // have >= whole >= c0
        u8 *dst = lane[j];
        u32 have = r > j ? std::min(cols, (r - j + m - 1) / m) : 0;
        for (u32 col = c0; col < have; ++col) dst[col] = raw[u64{col} * m + j];
        std::memset(dst + have, 0xFF, cols - have);
    }
    if (!parity || done == cols) return;
    std::memcpy(parity + done, lane[0] + done, cols - done);
    for (u32 j = 1; j < m; ++j) xor_into(parity + done, lane[j] + done, cols - done);
}

void xor_into(u8 *__restrict dst, const u8 *__restrict src, u32 n)
{
    lanes_detail::bytes_into(dst, src, n, [](auto a, auto b) { return a ^ b; });
}

}  // namespace card
