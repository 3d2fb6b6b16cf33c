// Compile-time layout checks for records shared by the driver and the
// library: every shared record states its size and key offsets with these,
// so a field that moves breaks the build on both sides instead of one side
// reading another's bytes.
#ifndef ZAMTREL_ZMT_LAYOUT_H
#define ZAMTREL_ZMT_LAYOUT_H

#include <stddef.h>

#ifdef __cplusplus
#define ZMT_LAYOUT(cond, msg) static_assert(cond, msg)
#else
#define ZMT_LAYOUT(cond, msg) _Static_assert(cond, msg)
#endif
#define ZMT_PACKED __attribute__((packed))

#define ZMT_OFFSET(type, field, off) ZMT_LAYOUT(offsetof(struct type, field) == (off), #type "." #field)
#define ZMT_SIZE(type, size) ZMT_LAYOUT(sizeof(struct type) == (size), #type " size")

#endif
