// The attribute table: name, value type and restricted flag of every
// attribute id (0 to 388). The table is generated from attributes.def; the
// six entries without a stored name are named "internal data" when the
// library is loaded, before any other library code runs, and the table is
// constant from then on.
#ifndef QEL_API_ATTRIBUTE_TABLE_H
#define QEL_API_ATTRIBUTE_TABLE_H

#include <cstdint>

#include "qel/qel.h"

namespace qel::api {

constexpr uint16_t attribute_count = 389;

struct attribute_descriptor {
    const char* name;    // lower-case table name; nullptr until named at load
    uint32_t type;       // 0 none, 1 u16, 2 u64, 3 time, 4 string, 5 u32, 6 float, 7 bool
    uint8_t restricted;  // 1: served only with internal access or to a privileged handle
};

extern attribute_descriptor attribute_table[attribute_count];

// The shared name of the unnamed entries and of every id that a caller may
// not see by name.
inline constexpr const char internal_data_name[] = "internal data";

// The raw table name (never nullptr after load); "internal data" for an id
// out of range.
const char* attribute_raw_name(uint16_t id);

// Whether an id is flagged restricted (false for an id out of range).
bool attribute_restricted(uint16_t id);

// Names the unnamed entries "internal data"; run once by a load-time
// constructor of the library.
void name_internal_attributes();

}  // namespace qel::api

extern "C" {
// The name used in "not available" and "Missing ... required" messages:
// "internal data" for an id of 389 or more and for a restricted id while
// internal access is off; else the table name.
const char* qel_attribute_display_name(uint16_t id);
// The value type of an id; 0 and code 4 in err for an id of 389 or more.
uint16_t qel_attribute_value_type(uint16_t id, error_record* err);
}

#endif
