// 16-byte identifiers (VSU ids and types, persistent-parameter clients),
// kept and compared as raw bytes. Any context.
#ifndef ZMT_UUID_H
#define ZMT_UUID_H

#include <zamtrel/zmt_types.h>

enum { ZMT_UUID_BYTES = 16, ZMT_UUID_TEXT_BYTES = 37 };

void zmt_uuid_copy(u8 *dst, const u8 *src);
// Byte comparison: 0 when equal, else the sign of the first difference.
int zmt_uuid_compare(const u8 *a, const u8 *b);
void zmt_uuid_clear(u8 *uuid);
// 1 when all 16 bytes are 0.
int zmt_uuid_is_null(const u8 *uuid);
// The 8-4-4-4-12 text form in lower-case hexadecimal (bytes 0-3, 4-5 and 6-7
// read big-endian), 36 characters and a zero, into a 37-byte buffer.
void zmt_uuid_unparse(const u8 *uuid, char *out);

#endif
