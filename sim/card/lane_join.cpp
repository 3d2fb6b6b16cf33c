// Joining a plane's lanes back into its raw bytes (card/lanes.h).
#include <card/lanes.h>

#include <algorithm>

#if defined(__x86_64__) && defined(__SSE2__)
#include <immintrin.h>
#define CARD_JOIN_X86 1
#endif

namespace card {

namespace {

using lanes_detail::load64;
using lanes_detail::store64;
using lanes_detail::transpose8x8;

// Columns [c0, cols): 8 at a time as 8 x 8 byte transposes, the rest byte
// by byte.
void join_words(const u8 *const *lane, u32 m, u32 c0, u32 cols, u8 *out)
{
    const u32 groups = (m + 7) / 8;
    for (; c0 + 8 <= cols; c0 += 8)
        for (u32 gi = 0; gi < groups; ++gi) {
            // The partial group first: its 8-byte stores run into the next
            // column's first lanes, which the whole groups then write.
            u32 g = 8 * (gi == 0 ? groups - 1 : gi - 1);
            u64 x[8] = {};
            for (u32 j = g; j < m && j < g + 8; ++j) x[j - g] = load64(lane[j] + c0);
            transpose8x8(x);
            for (u32 k = 0; k < 8; ++k) store64(out + u64{c0 + k} * m + g, x[k]);
        }
    for (u32 col = c0; col < cols; ++col)
        for (u32 j = 0; j < m; ++j) out[u64{col} * m + j] = lane[j][col];
}

#ifdef CARD_JOIN_X86
// 16 columns from c0 of n <= 8 lanes (those past n read as zero) as 16
// 8-byte rows at out + k x m: unpacks of bytes, pairs and quads.
inline void join16x8(const u8 *const *lane, u32 n, u32 c0, u32 m, u8 *out)
{
    __m128i a[8], b[8], c[8];
    for (u32 j = 0; j < 8; ++j)
        a[j] = j < n ? _mm_loadu_si128(reinterpret_cast<const __m128i *>(lane[j] + c0)) : _mm_setzero_si128();
    for (u32 j = 0; j < 4; ++j) {  // lanes 2j, 2j + 1 of columns 0-7, then 8-15
        b[2 * j] = _mm_unpacklo_epi8(a[2 * j], a[2 * j + 1]);
        b[2 * j + 1] = _mm_unpackhi_epi8(a[2 * j], a[2 * j + 1]);
    }
    for (u32 h = 0; h < 2; ++h) {  // c[4h + i]: columns 8h + 2i and the next
        __m128i p0 = _mm_unpacklo_epi16(b[h], b[2 + h]), p1 = _mm_unpackhi_epi16(b[h], b[2 + h]);
        __m128i q0 = _mm_unpacklo_epi16(b[4 + h], b[6 + h]), q1 = _mm_unpackhi_epi16(b[4 + h], b[6 + h]);
        c[4 * h] = _mm_unpacklo_epi32(p0, q0);
        c[4 * h + 1] = _mm_unpackhi_epi32(p0, q0);
        c[4 * h + 2] = _mm_unpacklo_epi32(p1, q1);
        c[4 * h + 3] = _mm_unpackhi_epi32(p1, q1);
    }
    for (u32 k = 0; k < 8; ++k) {
        u8 *o = out + u64{2 * k} * m;
        _mm_storel_epi64(reinterpret_cast<__m128i *>(o), c[k]);
        _mm_storel_epi64(reinterpret_cast<__m128i *>(o + m), _mm_unpackhi_epi64(c[k], c[k]));
    }
}

void join_sse2(const u8 *const *lane, u32 m, u32 cols, u8 *out)
{
    const u32 groups = (m + 7) / 8;
    u32 c0 = 0;
    for (; c0 + 16 <= cols; c0 += 16)
        for (u32 gi = 0; gi < groups; ++gi) {  // the partial group first, as in join_words
            u32 g = 8 * (gi == 0 ? groups - 1 : gi - 1);
            join16x8(lane + g, std::min(8u, m - g), c0, m, out + u64{c0} * m + g);
        }
    join_words(lane, m, c0, cols, out);
}

#define CARD_VBMI __attribute__((target("avx512f,avx512bw,avx512vbmi")))

// The 512-bit intrinsics start their results from a deliberately undefined
// register, which the compiler's flow analysis reports once inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// The byte permutes of the 512-bit kind, over a register of 8 columns of
// 8 lanes (64-bit word j = lane j's columns, byte c = column c):
// packed[m - 1] gives those columns joined for m <= 8 lanes (byte p = lane
// p mod m of column p / m, 8m bytes), rows the 8 x 8 transpose (8-byte row c
// = column c of the 8 lanes).
struct Permutes {
    alignas(64) u8 packed[8][64];
    alignas(64) u8 rows[64];
    Permutes()
    {
        for (u32 m = 1; m <= 8; ++m)
            for (u32 p = 0; p < 64; ++p) packed[m - 1][p] = p < 8 * m ? static_cast<u8>(p % m * 8 + p / m) : 0;
        for (u32 p = 0; p < 64; ++p) rows[p] = static_cast<u8>(p % 8 * 8 + p / 8);
    }
};

const Permutes &permutes()
{
    static const Permutes p;
    return p;
}

// L[j]: 64 columns of lane j; T[c]: 64-bit word j = columns 8c .. 8c + 7
// of lane j (the 8 x 8 transpose of 64-bit words, in three rounds).
CARD_VBMI inline void transpose_words(const __m512i L[8], __m512i T[8])
{
    const __m512i pair0 = _mm512_set_epi64(13, 12, 5, 4, 9, 8, 1, 0);
    const __m512i pair1 = _mm512_set_epi64(15, 14, 7, 6, 11, 10, 3, 2);
    const __m512i lo = _mm512_set_epi64(11, 10, 9, 8, 3, 2, 1, 0);
    const __m512i hi = _mm512_set_epi64(15, 14, 13, 12, 7, 6, 5, 4);
    __m512i U[8];
    for (u32 i = 0; i < 4; ++i) {  // U[2i + s]: words s, s + 2, s + 4, s + 6 of lanes 2i, 2i + 1
        U[2 * i] = _mm512_unpacklo_epi64(L[2 * i], L[2 * i + 1]);
        U[2 * i + 1] = _mm512_unpackhi_epi64(L[2 * i], L[2 * i + 1]);
    }
    for (u32 s = 0; s < 2; ++s)
        for (u32 h = 0; h < 2; ++h) {  // words s + 2h and s + 2h + 4 of lanes 0-3 (A) and 4-7 (B)
            const __m512i sel = h ? pair1 : pair0;
            __m512i A = _mm512_permutex2var_epi64(U[s], sel, U[2 + s]);
            __m512i B = _mm512_permutex2var_epi64(U[4 + s], sel, U[6 + s]);
            T[s + 2 * h] = _mm512_permutex2var_epi64(A, lo, B);
            T[s + 2 * h + 4] = _mm512_permutex2var_epi64(A, hi, B);
        }
}

// How far ahead of the block joined its lanes are fetched: the pages come
// from a store far larger than the caches, and lanes are separate streams.
constexpr u32 kAhead = 1024;

CARD_VBMI inline __mmask64 first_bytes(u32 n) { return n >= 64 ? ~__mmask64{0} : (__mmask64{1} << n) - 1; }

// At most 8 lanes: every block of 64 columns transposed to words and
// permuted into 8m-byte runs (the last block partial, loaded and stored
// under masks); whole 64-byte stores where they run over by at most 8 bytes.
CARD_VBMI void join_vbmi_packed(const u8 *const *lane, u32 m, u32 cols, u8 *out)
{
    const __m512i idx = _mm512_load_si512(permutes().packed[m - 1]);
    const __mmask64 run = first_bytes(8 * m);
    u32 c0 = 0;
    for (; c0 + 64 <= cols; c0 += 64) {
        __m512i L[8], T[8];
        for (u32 j = 0; j < 8; ++j) L[j] = j < m ? _mm512_loadu_si512(lane[j] + c0) : _mm512_setzero_si512();
        for (u32 j = 0; j < m; ++j) _mm_prefetch(reinterpret_cast<const char *>(lane[j] + c0 + kAhead), _MM_HINT_T0);
        transpose_words(L, T);
        for (u32 k = 0; k < 8; ++k) {
            u8 *o = out + u64{c0 + 8 * k} * m;
            const __m512i v = _mm512_permutexvar_epi8(idx, T[k]);
            if (m >= 7) _mm512_storeu_si512(o, v);  // at most 8 bytes over, which the next run writes
            else _mm512_mask_storeu_epi8(o, run, v);
        }
    }
    if (c0 == cols) return;
    const u32 n = cols - c0;
    const __mmask64 in = first_bytes(n);
    __m512i L[8], T[8];
    for (u32 j = 0; j < 8; ++j) L[j] = j < m ? _mm512_maskz_loadu_epi8(in, lane[j] + c0) : _mm512_setzero_si512();
    transpose_words(L, T);
    for (u32 k = 0; k < 8 && 8 * k < n; ++k)
        _mm512_mask_storeu_epi8(out + u64{c0 + 8 * k} * m, first_bytes(std::min(8u, n - 8 * k) * m),
                                _mm512_permutexvar_epi8(idx, T[k]));
}

// More than 8 lanes: per group of 8 lanes and block of 64 columns, 8-byte
// rows at out + column x m + group, the partial group first as in
// join_words; the columns past the last whole block go there.
CARD_VBMI void join_vbmi_groups(const u8 *const *lane, u32 m, u32 cols, u8 *out)
{
    const __m512i idx = _mm512_load_si512(permutes().rows);
    const u32 groups = (m + 7) / 8;
    u32 c0 = 0;
    for (; c0 + 64 <= cols; c0 += 64)
        for (u32 gi = 0; gi < groups; ++gi) {
            const u32 g = 8 * (gi == 0 ? groups - 1 : gi - 1);
            __m512i L[8], T[8];
            for (u32 j = 0; j < 8; ++j)
                L[j] = g + j < m ? _mm512_loadu_si512(lane[g + j] + c0) : _mm512_setzero_si512();
            for (u32 j = g; j < m && j < g + 8; ++j)
                _mm_prefetch(reinterpret_cast<const char *>(lane[j] + c0 + kAhead), _MM_HINT_T0);
            transpose_words(L, T);
            for (u32 k = 0; k < 8; ++k) {
                const __m512i r = _mm512_permutexvar_epi8(idx, T[k]);
                u8 *o = out + u64{c0 + 8 * k} * m + g;
                const __m128i q[4] = {_mm512_castsi512_si128(r), _mm512_extracti32x4_epi32(r, 1),
                                      _mm512_extracti32x4_epi32(r, 2), _mm512_extracti32x4_epi32(r, 3)};
                for (u32 i = 0; i < 4; ++i) {
                    _mm_storel_epi64(reinterpret_cast<__m128i *>(o + u64{2 * i} * m), q[i]);
                    _mm_storel_epi64(reinterpret_cast<__m128i *>(o + u64{2 * i + 1} * m), _mm_unpackhi_epi64(q[i], q[i]));
                }
            }
        }
    join_words(lane, m, c0, cols, out);
}

// Two to four whole groups of 8 lanes (m = 16, 24, 32): per block of 8
// columns, each group's rows (64-bit word c: column c of its 8 lanes) are
// merged word by word (output word c x G + g) into G whole 64-byte stores.
CARD_VBMI void join_vbmi_whole_groups(const u8 *const *lane, u32 m, u32 cols, u8 *out)
{
    const u32 G = m / 8;
    const __m512i rows = _mm512_load_si512(permutes().rows);
    // Output v's word i = word c of group g, c x G + g = 8v + i: picked
    // from groups 0 and 1 (index g x 8 + c), then from 2 and 3 where g >= 2.
    __m512i pick[4];
    __mmask8 upper[4] = {};
    for (u32 v = 0; v < G; ++v) {
        alignas(64) u64 idx[8];
        for (u32 i = 0; i < 8; ++i) {
            const u32 o = 8 * v + i, c = o / G, g = o % G;
            idx[i] = (g & 1) * 8 + c;
            if (g >= 2) upper[v] = static_cast<__mmask8>(upper[v] | (1u << i));
        }
        pick[v] = _mm512_load_si512(idx);
    }
    u32 c0 = 0;
    for (; c0 + 64 <= cols; c0 += 64) {
        __m512i T[4][8];
        for (u32 g = 0; g < G; ++g) {
            __m512i L[8];
            for (u32 j = 0; j < 8; ++j) {
                L[j] = _mm512_loadu_si512(lane[8 * g + j] + c0);
                _mm_prefetch(reinterpret_cast<const char *>(lane[8 * g + j] + c0 + kAhead), _MM_HINT_T0);
            }
            transpose_words(L, T[g]);
        }
        for (u32 k = 0; k < 8; ++k) {
            __m512i R[4];
            for (u32 g = 0; g < G; ++g) R[g] = _mm512_permutexvar_epi8(rows, T[g][k]);
            u8 *o = out + u64{c0 + 8 * k} * m;
            for (u32 v = 0; v < G; ++v) {
                __m512i x = _mm512_permutex2var_epi64(R[0], pick[v], R[1]);
                if (G > 2) {
                    const __m512i y = G == 4 ? _mm512_permutex2var_epi64(R[2], pick[v], R[3])
                                             : _mm512_permutexvar_epi64(pick[v], R[2]);
                    x = _mm512_mask_blend_epi64(upper[v], x, y);
                }
                _mm512_storeu_si512(o + 64 * v, x);
            }
        }
    }
    join_words(lane, m, c0, cols, out);
}

#pragma GCC diagnostic pop

void join_vbmi(const u8 *const *lane, u32 m, u32 cols, u8 *out)
{
    if (m <= 8) join_vbmi_packed(lane, m, cols, out);
    else if (m % 8 == 0 && m <= 32) join_vbmi_whole_groups(lane, m, cols, out);
    else join_vbmi_groups(lane, m, cols, out);
}
#endif

}  // namespace

void join(const u8 *const *lane, u32 m, u32 cols, u8 *out, LaneKind k)
{
    if (!lane_kind_supported(k)) k = lane_kind_best();
    switch (k) {
#ifdef CARD_JOIN_X86
    case LaneKind::avx512:
        join_vbmi(lane, m, cols, out);
        return;
    case LaneKind::sse2:
        join_sse2(lane, m, cols, out);
        return;
#endif
    default:
        join_words(lane, m, 0, cols, out);
        return;
    }
}

void join(const u8 *const *lane, u32 m, u32 cols, u8 *out) { join(lane, m, cols, out, lane_kind_best()); }

}  // namespace card
