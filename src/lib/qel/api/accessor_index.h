// An index of every generated exported accessor by name, so that library
// code and tests can reach an accessor from its attribute data (for example
// to walk the accessors of one kind).
#ifndef QEL_API_ACCESSOR_INDEX_H
#define QEL_API_ACCESSOR_INDEX_H

#include <cstdint>

namespace qel::api {

enum class accessor_role : uint8_t { getter, has_test, setter, compare };

struct accessor_entry {
    const char* name;      // exported name
    uint16_t id;           // attribute id (0 for comparisons)
    accessor_role role;
    int8_t kind;           // owning kind, -1 for the accessors shared by several kinds
    uint8_t type;          // value type of the attribute (setters: of the parameter)
    void (*function)();    // the exported function, to be cast to its signature
};

extern const accessor_entry accessor_index[];
extern const unsigned accessor_index_size;

// The entry of an exported accessor name, or nullptr.
const accessor_entry* find_accessor(const char* name);

}  // namespace qel::api

#endif
