// Fixed-width integer names shared by the driver and the library. Every
// record that crosses between them is built from these, so its layout is the
// same in the 64-bit driver and the 32-bit management programs.
#ifndef ZAMTREL_ZMT_TYPES_H
#define ZAMTREL_ZMT_TYPES_H

#include <stdint.h>

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int8_t s8;
typedef int16_t s16;
typedef int32_t s32;
typedef int64_t s64;

#endif
