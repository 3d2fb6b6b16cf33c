// Records of the configuration commands of the control device: enumeration
// size (0x35), get (0x36), set (0x37) and enumerate (0x3a). The run-time
// configuration table exposes the driver's module parameters and internal
// settings by upper-case NAME. All integers are little-endian.
#ifndef ZAMTREL_ZMT_CONFIG_IOCTL_H
#define ZAMTREL_ZMT_CONFIG_IOCTL_H

#include <stddef.h>
#include <zamtrel/zmt_types.h>

// Command numbers (type 'h') and their full command words.
#define ZAMTREL_IOCTL_NR_CONFIG_ENUM_SIZE 0x35
#define ZAMTREL_IOCTL_NR_CONFIG_GET 0x36
#define ZAMTREL_IOCTL_NR_CONFIG_SET 0x37
#define ZAMTREL_IOCTL_NR_CONFIG_ENUMERATE 0x3a
#define ZAMTREL_IOCTL_CONFIG_ENUM_SIZE 0x80086835u  // read, 8 bytes
#define ZAMTREL_IOCTL_CONFIG_GET 0xe2c06836u        // read-write, 8896 bytes
#define ZAMTREL_IOCTL_CONFIG_SET 0x50e06837u        // write, 4320 bytes
#define ZAMTREL_IOCTL_CONFIG_ENUMERATE 0x4008683au  // write, 8 bytes + NAME list

// Field sizes.
#define ZMT_CONFIG_NAME_LEN 81          // NAME and parameter name fields (NUL included)
#define ZMT_CONFIG_SET_NAME_LEN 84      // NAME field of the set record
#define ZMT_CONFIG_VALUE_LEN 4224       // value and default areas; string capacity
#define ZMT_CONFIG_DESC_LEN 256         // description field (NUL included)
#define ZMT_CONFIG_LIST_MAX 256         // values of a list entry
#define ZMT_CONFIG_ENUM_STRIDE 81       // bytes per NAME in the enumeration list

// Entry types.
#define ZMT_CONFIG_TYPE_INT 0
#define ZMT_CONFIG_TYPE_INT_ALT 1
#define ZMT_CONFIG_TYPE_STRING 2
#define ZMT_CONFIG_TYPE_LIST 3

// List forms of a set request.
#define ZMT_CONFIG_LIST_FORM_TEXT 2   // comma-separated decimal text
#define ZMT_CONFIG_LIST_FORM_RAW 3    // a raw zamtrel_config_list

// The value of a list entry (1,032 bytes).
typedef struct zamtrel_config_list {
    u32 count;
    u32 unused;
    u32 values[ZMT_CONFIG_LIST_MAX];
} zamtrel_config_list;

// 0x35 (out) and the header of 0x3a (in). For 0x35: number of entries and
// number of entries x 81. For 0x3a: count must equal number of entries x 81;
// the NAME list (each NAME followed by a NUL, in table order) is written
// behind the 8 bytes, which stay untouched.
typedef struct zamtrel_ioctl_config_enum {
    u32 count;
    u32 size;
} zamtrel_ioctl_config_enum;

// 0x36, in and out.
typedef struct zamtrel_ioctl_config_get {
    char name[ZMT_CONFIG_NAME_LEN];         // in, NUL-terminated
    char param_name[ZMT_CONFIG_NAME_LEN];   // out
    u8 unused[2];
    u32 read_only;
    union {
        s32 int_value;
        char str_value[ZMT_CONFIG_VALUE_LEN];
        zamtrel_config_list list_value;
    } default_value;
    u32 flags;
    u32 type;
    char description[ZMT_CONFIG_DESC_LEN];
    s32 min;
    s32 max;
    union {
        s32 int_value;
        char str_value[ZMT_CONFIG_VALUE_LEN];
        zamtrel_config_list list_value;
    } value;
    u64 tag;
} zamtrel_ioctl_config_get;

// 0x37, in.
typedef struct zamtrel_ioctl_config_set {
    char name[ZMT_CONFIG_SET_NAME_LEN];     // NUL-terminated
    u32 list_form;                          // list entries only
    union {
        s32 int_value;
        char str_value[ZMT_CONFIG_VALUE_LEN];
        zamtrel_config_list list_value;
    } value;
    u64 tag;
} zamtrel_ioctl_config_set;

#ifdef __cplusplus
#define ZMT_CFG_STATIC_ASSERT static_assert
#else
#define ZMT_CFG_STATIC_ASSERT _Static_assert
#endif

ZMT_CFG_STATIC_ASSERT(sizeof(zamtrel_config_list) == 1032, "config list size");
ZMT_CFG_STATIC_ASSERT(sizeof(zamtrel_ioctl_config_enum) == 8, "config enum record size");
ZMT_CFG_STATIC_ASSERT(sizeof(zamtrel_ioctl_config_get) == 8896, "config get record size");
ZMT_CFG_STATIC_ASSERT(offsetof(zamtrel_ioctl_config_get, param_name) == 81, "get: param name");
ZMT_CFG_STATIC_ASSERT(offsetof(zamtrel_ioctl_config_get, read_only) == 164, "get: read-only");
ZMT_CFG_STATIC_ASSERT(offsetof(zamtrel_ioctl_config_get, default_value) == 168, "get: default");
ZMT_CFG_STATIC_ASSERT(offsetof(zamtrel_ioctl_config_get, flags) == 4392, "get: flags");
ZMT_CFG_STATIC_ASSERT(offsetof(zamtrel_ioctl_config_get, type) == 4396, "get: type");
ZMT_CFG_STATIC_ASSERT(offsetof(zamtrel_ioctl_config_get, description) == 4400, "get: description");
ZMT_CFG_STATIC_ASSERT(offsetof(zamtrel_ioctl_config_get, min) == 4656, "get: min");
ZMT_CFG_STATIC_ASSERT(offsetof(zamtrel_ioctl_config_get, max) == 4660, "get: max");
ZMT_CFG_STATIC_ASSERT(offsetof(zamtrel_ioctl_config_get, value) == 4664, "get: value");
ZMT_CFG_STATIC_ASSERT(offsetof(zamtrel_ioctl_config_get, tag) == 8888, "get: tag");
ZMT_CFG_STATIC_ASSERT(sizeof(zamtrel_ioctl_config_set) == 4320, "config set record size");
ZMT_CFG_STATIC_ASSERT(offsetof(zamtrel_ioctl_config_set, list_form) == 84, "set: list form");
ZMT_CFG_STATIC_ASSERT(offsetof(zamtrel_ioctl_config_set, value) == 88, "set: value");
ZMT_CFG_STATIC_ASSERT(offsetof(zamtrel_ioctl_config_set, tag) == 4312, "set: tag");

// The command words carry the record sizes in bits 16-29.
ZMT_CFG_STATIC_ASSERT(((ZAMTREL_IOCTL_CONFIG_GET >> 16) & 0x3fff) == sizeof(zamtrel_ioctl_config_get),
                      "get command size");
ZMT_CFG_STATIC_ASSERT(((ZAMTREL_IOCTL_CONFIG_SET >> 16) & 0x3fff) == sizeof(zamtrel_ioctl_config_set),
                      "set command size");
ZMT_CFG_STATIC_ASSERT(((ZAMTREL_IOCTL_CONFIG_ENUM_SIZE >> 16) & 0x3fff) == sizeof(zamtrel_ioctl_config_enum),
                      "enum size command size");

#undef ZMT_CFG_STATIC_ASSERT

#endif
