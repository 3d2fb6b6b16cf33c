// The board and product record loaders shared by the device and adapter
// handles: board_handle reads a board record (id 2), product_handle a
// product record (id 1), adapter_base_handle walks a whole board
// information image for an adapter. Each loader takes the set of
// attributes it must leave alone because the caller fills them from
// another source.
#ifndef QEL_HANDLES_BOARD_HANDLE_H
#define QEL_HANDLES_BOARD_HANDLE_H

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "handle.h"
#include "info_record.h"

namespace qel {

// Attribute ids a record loader does not store (at most four).
class exclusion_set {
public:
    exclusion_set() = default;
    exclusion_set(std::initializer_list<attribute_id> ids)
    {
        for (attribute_id id : ids)
            if (count_ < k_max)
                ids_[count_++] = id;
    }
    bool contains(attribute_id id) const
    {
        for (size_t i = 0; i < count_; ++i)
            if (ids_[i] == id)
                return true;
        return false;
    }

private:
    static constexpr size_t k_max = 4;
    attribute_id ids_[k_max] = {};
    size_t count_ = 0;
};

class board_handle : public access_handle {
public:
    // The items of the board record under the cursor.
    void load_board_record(info_cursor* cursor, const exclusion_set& excluded);
    // Item values 0, 1, 2 to the attributes' codes; false for others.
    static bool powercut_holdup_type_from_item(uint8_t value, uint64_t* out);
    static bool external_power_requirement_from_item(uint8_t value, uint64_t* out);
};

class product_handle : public board_handle {
public:
    // The items of the product record under the cursor; the PA part number
    // also gives the legacy one when none is known yet.
    void load_product_record(info_cursor* cursor, const exclusion_set& excluded);
    // The OEM code (0 the maker, 1..8 its partners) of an enterprise number
    // as a product record carries it, and of a PCI subsystem vendor id.
    static bool oem_from_enterprise_number(uint32_t number, uint64_t* out);
    static bool oem_from_pci_subsystem_vendor(uint16_t vendor, uint64_t* out);
};

class adapter_base_handle : public product_handle {
public:
    // Product and board records of the image; the expected device count
    // follows the board kind. Always 0.
    qel_result load_adapter_records(info_area* area, const exclusion_set& excluded, error_record* err);
};

}  // namespace qel

#endif
