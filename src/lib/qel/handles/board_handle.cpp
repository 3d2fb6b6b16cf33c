// Board and product record loaders and the OEM maps.
#include "board_handle.h"

#include <zamtrel/zmt_pci.h>

#include <cstring>
#include <string>

#include "helper_functions.h"
#include "qel_kinds.h"

namespace qel {
namespace {

namespace A = qel::attr;

constexpr size_t k_text = 128;

// Enterprise numbers of the product record's OEM item: the maker's own
// (code 0), then its partners' (codes 1 to 8).
constexpr uint32_t k_enterprise_numbers[9] = {
    61237, 61238, 61239, 61240, 61241, 61242, 61243, 61244, 61245,
};

// PCI subsystem vendor ids of boards built for a partner, with their codes;
// the maker's own id is code 0.
constexpr struct {
    uint16_t vendor;
    uint64_t oem;
} k_subsystem_vendors[] = {
    {0x1cf7, 7},
    {0x1cf8, 1},
    {0x1cf9, 2},
    {ZMT_PCI_VENDOR_ID, 0},
};

std::string item_text(const info_item* item)
{
    char buf[k_text];
    return info_item_string(item, buf, sizeof buf);
}

void store_text(handle_base* h, attribute_id id, const info_item* item)
{
    h->store_string(id, item_text(item).c_str(), k_text);
}

// The whole text as a decimal number (at most nine digits); false for
// anything else.
bool decimal_number(const std::string& text, uint32_t* out)
{
    if (text.empty() || text.size() > 9)
        return false;
    uint32_t digits = 0;
    *out = parse_decimal(text.c_str(), &digits);
    return digits == text.size();
}

}  // namespace

bool board_handle::powercut_holdup_type_from_item(uint8_t value, uint64_t* out)
{
    static const uint64_t map[3] = {0, 2, 1};
    if (value > 2)
        return false;
    *out = map[value];
    return true;
}

bool board_handle::external_power_requirement_from_item(uint8_t value, uint64_t* out)
{
    if (value > 2)
        return false;
    *out = value;
    return true;
}

void board_handle::load_board_record(info_cursor* cursor, const exclusion_set& excluded)
{
    for (info_item* it = info_cursor_first_item(cursor); it != nullptr; it = info_cursor_next_item(cursor)) {
        uint64_t code = 0;
        switch (info_item_tag(it)) {
        case 1:
            if (!excluded.contains(A::serial_number))
                store_text(this, A::serial_number, it);
            break;
        case 2:
            if (!excluded.contains(A::board_name))
                store_text(this, A::board_name, it);
            break;
        case 3:
            if (!excluded.contains(A::board_kind) && helper_functions::map_board_kind(info_item_u16(it), &code))
                store_u64(A::board_kind, code);
            break;
        case 4:
            if (!excluded.contains(A::part_number_ea))
                store_text(this, A::part_number_ea, it);
            break;
        case 5:
            if (!excluded.contains(A::part_number_legacy))
                store_text(this, A::part_number_legacy, it);
            break;
        case 6:
            if (!excluded.contains(A::required_pcie_bandwidth_mbps))
                store_u32(A::required_pcie_bandwidth_mbps, info_item_u32(it));
            break;
        case 7:
            if (!excluded.contains(A::powercut_holdup_type) && powercut_holdup_type_from_item(info_item_u8(it), &code))
                store_u64(A::powercut_holdup_type, code);
            break;
        case 8:
            if (!excluded.contains(A::external_power_requirement) &&
                external_power_requirement_from_item(info_item_u8(it), &code))
                store_u64(A::external_power_requirement, code);
            break;
        case 9:
            if (!excluded.contains(A::has_adapter))
                store_bool(A::has_adapter, info_item_bool(it) ? 1 : 0);
            break;
        default:
            break;
        }
    }
}

bool product_handle::oem_from_enterprise_number(uint32_t number, uint64_t* out)
{
    for (uint64_t code = 0; code < 9; ++code)
        if (k_enterprise_numbers[code] == number) {
            *out = code;
            return true;
        }
    return false;
}

bool product_handle::oem_from_pci_subsystem_vendor(uint16_t vendor, uint64_t* out)
{
    for (const auto& e : k_subsystem_vendors)
        if (e.vendor == vendor) {
            *out = e.oem;
            return true;
        }
    return false;
}

void product_handle::load_product_record(info_cursor* cursor, const exclusion_set& excluded)
{
    static const attribute_id text_tags[12] = {
        0,
        A::product_name,
        A::product_name_short,
        A::part_number_sku,
        A::part_number_pa,
        A::part_number_ma,
        A::oem_sku,
        A::oem_serial_number,
        A::oem,
        A::oem_part_number_replacement,
        A::zmt_serial_number,
        A::min_driver_version,
    };
    bool oem_stopped = false;
    for (info_item* it = info_cursor_first_item(cursor); it != nullptr; it = info_cursor_next_item(cursor)) {
        const uint8_t tag = info_item_tag(it);
        if (tag == 0 || tag > 11)
            continue;
        const attribute_id id = text_tags[tag];
        if (tag == 8) {
            if (excluded.contains(A::oem) || oem_stopped)
                continue;
            uint32_t number = 0;
            uint64_t code = 0;
            if (decimal_number(item_text(it), &number) && oem_from_enterprise_number(number, &code))
                store_u64(A::oem, code);
            else
                oem_stopped = true;  // an unknown partner: later OEM items are not trusted either
            continue;
        }
        if (!excluded.contains(id))
            store_text(this, id, it);
        if (tag == 4 && !has_string(A::part_number_legacy) && !excluded.contains(A::part_number_legacy)) {
            // AB-CD_EF -> ABCD: the first '-' goes, the text ends at the first '_'.
            std::string legacy = item_text(it);
            const size_t dash = legacy.find('-');
            if (dash != std::string::npos)
                legacy.erase(dash, 1);
            const size_t cut = legacy.find('_');
            if (cut != std::string::npos)
                legacy.resize(cut);
            store_string(A::part_number_legacy, legacy.c_str(), static_cast<uint32_t>(legacy.size() + 1));
        }
    }
}

qel_result adapter_base_handle::load_adapter_records(info_area* area, const exclusion_set& excluded, error_record*)
{
    info_cursor cursor{};
    for (info_record* r = info_cursor_first_record(area, &cursor); r != nullptr; r = info_cursor_next_record(&cursor)) {
        const uint8_t id = info_record_get_id(r);
        if (id == INFO_RECORD_PRODUCT)
            load_product_record(&cursor, excluded);
        else if (id == INFO_RECORD_BOARD)
            load_board_record(&cursor, excluded);
        uint64_t kind = 0;
        uint16_t expected = 0;
        if (!excluded.contains(A::num_expected_vxm) && get_u64(A::board_kind, &kind) &&
            helper_functions::expected_device_count(kind, &expected) && kind <= 15)
            store_u16(A::num_expected_vxm, expected);
    }
    return 0;
}

}  // namespace qel
