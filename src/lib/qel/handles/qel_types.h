// Types shared by the handle classes and the exported interface.
//
// The error record and the result value are the exported interface's own
// types; its public header carries the same guarded block, so either header
// may come first. The functions declared at the end are defined by the
// exported interface (error records, message templates, attribute table);
// the handle classes call them.
#ifndef QEL_HANDLES_QEL_TYPES_H
#define QEL_HANDLES_QEL_TYPES_H

#include <stdint.h>

#ifndef QEL_ERROR_RECORD_DEFINED
#define QEL_ERROR_RECORD_DEFINED
// Caller-owned error record: every routine that takes one accepts NULL.
typedef struct error_record {
    uint32_t code;
    uint32_t domain;
    char message[1024];
} error_record;

// Result of a library call: code in the low 32 bits, domain in the high 32
// bits; 0 is success.
typedef uint64_t qel_result;
#endif

#ifdef __cplusplus
static_assert(sizeof(error_record) == 1032, "error record layout");

// Handle kinds, numbered as the exported interface numbers them.
enum qel_handle_kind : uint32_t {
    QEL_KIND_ADAPTER = 0,
    QEL_KIND_CLUSTER = 1,
    QEL_KIND_CSR_ADAPTER = 2,
    QEL_KIND_CSR_VXM = 3,
    QEL_KIND_CSR_NAND_MODULE = 4,
    QEL_KIND_DISK = 5,
    QEL_KIND_EXTENT = 6,
    QEL_KIND_FILE_SYSTEM = 7,
    QEL_KIND_HOST = 8,
    QEL_KIND_VXM = 9,
    QEL_KIND_VXM_ATTACH = 10,
    QEL_KIND_VXM_DETACH = 11,
    QEL_KIND_VXM_FORMAT = 12,
    QEL_KIND_VXM_IOCTL_LOCK = 13,
    QEL_KIND_VXM_MEL = 14,
    QEL_KIND_VXM_SURE_ERASE = 15,
    QEL_KIND_VXM_UPDATE = 16,
    QEL_KIND_NAND_MODULE = 17,
    QEL_KIND_POOL = 18,
    QEL_KIND_POOL_VOLUME = 19,
    QEL_KIND_RAID = 20,
    QEL_KIND_VSU = 21,
    QEL_KIND_VSU_FACTORY = 22,
};

// Value types of the attribute table.
enum qel_attribute_type : uint16_t {
    QEL_ATTR_NONE = 0,
    QEL_ATTR_U16 = 1,
    QEL_ATTR_U64 = 2,
    QEL_ATTR_TIME = 3,
    QEL_ATTR_STRING = 4,
    QEL_ATTR_U32 = 5,
    QEL_ATTR_FLOAT = 6,
    QEL_ATTR_BOOL = 7,  // one unsigned byte: flags and small numbers
};

typedef uint16_t attribute_id;     // 0 .. 388
typedef uint16_t attribute_group;  // per kind; 0 = not served

constexpr uint32_t QEL_ATTRIBUTE_COUNT = 389;

constexpr qel_result qel_make_result(uint32_t code, uint32_t domain)
{
    return (static_cast<uint64_t>(domain) << 32) | code;
}
constexpr uint32_t qel_result_code(qel_result r) { return static_cast<uint32_t>(r); }
constexpr uint32_t qel_result_domain(qel_result r) { return static_cast<uint32_t>(r >> 32); }

// Defined by the exported interface.
extern "C" {
// Stores code, domain and the code's template with every " '%s'" and " %s"
// removed into err (when given); returns {code, domain}.
qel_result qel_fill_error(uint32_t code, uint32_t domain, error_record* err);
// As qel_fill_error, with the template formatted printf-style from the
// further arguments, cut to the message field.
qel_result qel_fill_errorf(uint32_t code, uint32_t domain, error_record* err, ...);
// Value type 1..7 of an attribute; 0 and code 4 in err for an id >= 389.
uint16_t qel_attribute_value_type(uint16_t id, error_record* err);
// The attribute's name, or "internal data" (restricted or out of range).
const char* qel_attribute_display_name(uint16_t id);
}
#endif

#endif
