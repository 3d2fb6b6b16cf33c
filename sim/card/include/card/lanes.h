// A plane's raw bytes on its pads: raw byte i lies on lane i mod m (the
// (i mod m + 1)-th data pad), chip column i / m. Both directions move whole
// words: 8 x 8 byte transposes of 64-bit words everywhere, 16 columns at a
// time in 128-bit registers, and 64 columns at a time by byte permutes in
// 512-bit registers where the processor has them. Every kind gives the same
// bytes; the kind is chosen once from the processor's feature bits, and the
// tests hold each kind the processor has to a byte-at-a-time reference.
//
// Pure functions of their arguments: safe from any thread.
#ifndef CARD_LANES_H
#define CARD_LANES_H

#include <zamtrel/zmt_types.h>

#include <cstring>
#include <initializer_list>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace card {

enum class LaneKind : u8 {
    words,   // 8 x 8 transposes of 64-bit words (any processor)
    sse2,    // 16 columns a step in 128-bit registers
    avx512,  // 64 columns a step by 512-bit byte permutes
};

// Whether this processor can run the kind; the fastest it can.
bool lane_kind_supported(LaneKind k);
LaneKind lane_kind_best();

// Splits r raw bytes over m <= 32 lanes of cols columns each; raw may be
// read up to 8 bytes past its end. Columns past the raw bytes read erased
// (0xFF). With a parity lane, each of its cols columns gets the XOR of the
// m lanes' bytes of that column. Writes nothing past a lane's cols.
void stripe(const u8 *raw, u32 r, u32 m, u8 *const *lane, u32 cols, u8 *parity);
void stripe(const u8 *raw, u32 r, u32 m, u8 *const *lane, u32 cols, u8 *parity, LaneKind k);

// Joins m >= 1 lanes of cols columns each back into cols x m raw bytes at
// out, which has room for 8 bytes more (bytes past cols x m are left
// undefined). Lanes are read only in [0, cols). lane_join.cpp.
void join(const u8 *const *lane, u32 m, u32 cols, u8 *out);
void join(const u8 *const *lane, u32 m, u32 cols, u8 *out, LaneKind k);

// dst[i] ^= src[i] for n bytes.
void xor_into(u8 *__restrict dst, const u8 *__restrict src, u32 n);

namespace lanes_detail {

inline u64 load64(const u8 *p)
{
    u64 v;
    std::memcpy(&v, p, 8);
    return v;
}

inline void store64(u8 *p, u64 v) { std::memcpy(p, &v, 8); }

// Byte c of x[r] becomes byte r of x[c].
inline void transpose8x8(u64 x[8])
{
    for (int i = 0; i < 8; i += 2) {
        u64 t = ((x[i] >> 8) ^ x[i + 1]) & 0x00FF00FF00FF00FFull;
        x[i + 1] ^= t;
        x[i] ^= t << 8;
    }
    for (int i : {0, 1, 4, 5}) {
        u64 t = ((x[i] >> 16) ^ x[i + 2]) & 0x0000FFFF0000FFFFull;
        x[i + 2] ^= t;
        x[i] ^= t << 16;
    }
    for (int i = 0; i < 4; ++i) {
        u64 t = ((x[i] >> 32) ^ x[i + 4]) & 0x00000000FFFFFFFFull;
        x[i + 4] ^= t;
        x[i] ^= t << 32;
    }
}

// d[i] = op(d[i], s[i]) for n bytes: 64 bytes a step in 128-bit registers
// where the processor has them, then 8, the ragged end byte by byte. op is
// written once for every width (&, |, ^, ~ of its two operands).
template <class Op> inline void bytes_into(u8 *__restrict d, const u8 *__restrict s, u32 n, Op op)
{
    u32 i = 0;
#if defined(__SSE2__)
    for (; i + 64 <= n; i += 64)
        for (u32 k = 0; k < 64; k += 16) {
            __m128i *dp = reinterpret_cast<__m128i *>(d + i + k);
            _mm_storeu_si128(dp, op(_mm_loadu_si128(dp), _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i + k))));
        }
#endif
    for (; i + 8 <= n; i += 8) store64(d + i, op(load64(d + i), load64(s + i)));
    for (; i < n; ++i) d[i] = static_cast<u8>(op(d[i], s[i]));
}

}  // namespace lanes_detail
}  // namespace card

#endif
