// Attribute table services: display names and value types.
#include "attribute_table.h"

#include "error_records.h"
#include "lifecycle.h"

namespace qel::api {

const char* attribute_raw_name(uint16_t id)
{
    if (id >= attribute_count || attribute_table[id].name == nullptr)
        return internal_data_name;
    return attribute_table[id].name;
}

bool attribute_restricted(uint16_t id)
{
    return id < attribute_count && attribute_table[id].restricted != 0;
}

void name_internal_attributes()
{
    for (auto& d : attribute_table) {
        if (d.name == nullptr)
            d.name = internal_data_name;
    }
}

namespace {
// Runs before main and before any library call of a program linking the
// library (statically or as a shared object).
[[gnu::constructor]] void qel_name_internal_attributes()
{
    name_internal_attributes();
}
}  // namespace

}  // namespace qel::api

extern "C" const char* qel_attribute_display_name(uint16_t id)
{
    using namespace qel::api;
    if (id >= attribute_count)
        return internal_data_name;
    if (attribute_table[id].restricted && !internal_access_on())
        return internal_data_name;
    return attribute_raw_name(id);
}

extern "C" uint16_t qel_attribute_value_type(uint16_t id, error_record* err)
{
    using namespace qel::api;
    if (id >= attribute_count) {
        qel_fill_errorf(QEL_ERR_INVALID_ATTRIBUTE, 0, err, static_cast<unsigned>(id), "");
        return 0;
    }
    return static_cast<uint16_t>(attribute_table[id].type);
}
