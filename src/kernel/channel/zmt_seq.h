// Wrapping hardware sequence numbers.
//
// The controller numbers its commands, ECC chunks and bit-flip reports with
// 24-bit counters, its depacketizer commands with 16-bit counters, its
// packetizer completions with 23 bits and the driver numbers flush records
// with 32 bits. All of them wrap, so two numbers are only ever compared by
// the sign of their difference taken at the counter's own width; a plain
// comparison is wrong as soon as the counter has wrapped once.
//
// Pure functions: no lock, no sleep, callable from interrupt context.
#ifndef ZMT_SEQ_H
#define ZMT_SEQ_H

#include <zamtrel/zmt_types.h>

// Signed difference a - b at the given width (1..32 bits), sign-extended.
static inline s32 zmt_seq_diff(u32 a, u32 b, unsigned width)
{
    u32 d = a - b;
    if (width >= 32)
        return (s32)d;
    return (s32)(d << (32 - width)) >> (32 - width);
}

// a is strictly before b at this width.
static inline bool zmt_seq_before(u32 a, u32 b, unsigned width)
{
    return zmt_seq_diff(a, b, width) < 0;
}

// a is at or before b at this width.
static inline bool zmt_seq_before_eq(u32 a, u32 b, unsigned width)
{
    return zmt_seq_diff(a, b, width) <= 0;
}

// x lies in the half-open window (first, last] (bank command numbers:
// first is the number before the request's first command).
static inline bool zmt_seq_in_open_closed(u32 x, u32 first, u32 last, unsigned width)
{
    return zmt_seq_diff(x, last, width) <= 0 && zmt_seq_diff(x, first, width) > 0;
}

// x lies in the half-open window [first, last) (chunk, report and
// depacketizer tags).
static inline bool zmt_seq_in_closed_open(u32 x, u32 first, u32 last, unsigned width)
{
    return zmt_seq_diff(x, first, width) >= 0 && zmt_seq_diff(x, last, width) < 0;
}

enum {
    ZMT_SEQ_BITS_CMD = 24,     // bank NAND commands, ECC chunks, reports
    ZMT_SEQ_BITS_PKT = 23,     // packetizer completions
    ZMT_SEQ_BITS_DEPKT = 16,   // depacketizer commands
    ZMT_SEQ_BITS_FLUSH = 32,   // flush records
};

#endif
