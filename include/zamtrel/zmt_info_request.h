// The info-key request of the control device: one 280-byte record, in and
// out, followed in the caller's memory by the bulk data area (text or blob
// data, or the key list). All integers little-endian.
#ifndef ZAMTREL_ZMT_INFO_REQUEST_H
#define ZAMTREL_ZMT_INFO_REQUEST_H

#include <stddef.h>

#include "zmt_types.h"

// Command number and the full command word (in and out, 280 bytes, 'h').
#define ZAMTREL_IOCTL_KINFO_NR 0x66u
#define ZAMTREL_IOCTL_KINFO 0xc1186866u

// Node kinds, also carried in the record's type field.
#define KZMT_INFO_TYPE_DIR 1u
#define KZMT_INFO_TYPE_UINT32 2u
#define KZMT_INFO_TYPE_INT32 3u
#define KZMT_INFO_TYPE_UINT64 4u
#define KZMT_INFO_TYPE_BLOB 5u
#define KZMT_INFO_TYPE_TEXT 6u
#define KZMT_INFO_TYPE_SEQFILE 7u

// Access bits (Unix permission bits of the owner).
#define KZMT_INFO_MODE_READ 0x100u
#define KZMT_INFO_MODE_WRITE 0x80u

#define ZAMTREL_KINFO_PATH_LEN 256u

struct zamtrel_ioctl_kinfo {
    char path[ZAMTREL_KINFO_PATH_LEN];  // NUL-terminated, dot-separated; empty = key list
    u32 size;                           // 0 = query; else bytes to read or write
    u32 type;                           // node kind
    u32 mode;                           // KZMT_INFO_MODE_READ and/or _WRITE
    u32 reserved;
    u64 value;                          // inline data of types 2, 3 and 4
};
// The bulk data area begins right behind the record.
#define ZAMTREL_KINFO_BULK_OFFSET 280u

#ifdef __cplusplus
static_assert(sizeof(zamtrel_ioctl_kinfo) == 280, "info-key request record size");
static_assert(offsetof(zamtrel_ioctl_kinfo, size) == 256, "size offset");
static_assert(offsetof(zamtrel_ioctl_kinfo, type) == 260, "type offset");
static_assert(offsetof(zamtrel_ioctl_kinfo, mode) == 264, "mode offset");
static_assert(offsetof(zamtrel_ioctl_kinfo, value) == 272, "inline value offset");
static_assert(ZAMTREL_IOCTL_KINFO == ((3u << 30) | (280u << 16) | (0x68u << 8) | ZAMTREL_IOCTL_KINFO_NR),
              "command word encoding");
#else
typedef char zamtrel_ioctl_kinfo_size_check[(sizeof(struct zamtrel_ioctl_kinfo) == 280) ? 1 : -1];
#endif

#endif
