// The device handles' reading of a board information image: product and
// board records through the shared loaders, device records here, and the
// OEM code from the PCI subsystem vendor when the product record has none.
#include <bit>

#include "qel_kinds.h"
#include "vxm_handle.h"

namespace qel {
namespace {

namespace A = qel::attr;

constexpr uint64_t k_million = 1000000;

}  // namespace

void vxm_base_handle::load_device_record(info_cursor* cursor, const exclusion_set& excluded)
{
    // Flags and numbers of the record by tag; tag 15 is the module mask.
    enum class as { flag, u16, u32, mb };
    static const struct {
        uint8_t tag;
        attribute_id id;
        as form;
    } items[] = {
        {1, A::shipped_capacity_bytes, as::mb},
        {2, A::shipped_sector_size_bytes, as::u32},
        {3, A::rated_endurance_tbytes, as::u32},
        {4, A::dual_plane_enabled, as::flag},
        {5, A::smlc_mode_enabled, as::flag},
        {6, A::lifetime_ext_capable, as::flag},
        {7, A::lifetime_ext_allow_disable, as::flag},
        {8, A::lifetime_ext_allow_enable, as::flag},
        {9, A::lifetime_ext_allow_config, as::flag},
        {11, A::leb_range_base, as::u16},
        {12, A::leb_range_extent, as::u16},
        {13, A::thermal_threshold_deg_c, as::u16},
        {23, A::max_overformat_size_bytes, as::mb},
    };
    uint8_t mask = 0;
    for (info_item* it = info_cursor_first_item(cursor); it != nullptr; it = info_cursor_next_item(cursor)) {
        const uint8_t tag = info_item_tag(it);
        if (tag == 15) {
            mask = info_item_u8(it);
            continue;
        }
        if (tag == 24) {
            if (!excluded.contains(A::virtual_controller_configured_count))
                store_bool(A::virtual_controller_configured_count, info_item_u8(it));
            continue;
        }
        for (const auto& e : items) {
            if (e.tag != tag || excluded.contains(e.id))
                continue;
            switch (e.form) {
            case as::flag: store_bool(e.id, info_item_bool(it) ? 1 : 0); break;
            case as::u16: store_u16(e.id, info_item_u16(it)); break;
            case as::u32: store_u32(e.id, info_item_u32(it)); break;
            case as::mb: store_u64(e.id, uint64_t{info_item_u32(it)} * k_million); break;
            }
        }
    }
    if (!has_bool(A::dual_plane_enabled) && !excluded.contains(A::dual_plane_enabled))
        store_bool(A::dual_plane_enabled, 0);
    if (!excluded.contains(A::nand_module_mask))
        store_u64(A::nand_module_mask, mask);
    if (!excluded.contains(A::nand_module_count))
        store_u16(A::nand_module_count, static_cast<uint16_t>(std::popcount(mask)));
}

bool vxm_base_handle::load_info_records(info_area* area, const exclusion_set& excluded)
{
    bool device = false;
    info_cursor cursor{};
    for (info_record* r = info_cursor_first_record(area, &cursor); r != nullptr; r = info_cursor_next_record(&cursor)) {
        switch (info_record_get_id(r)) {
        case INFO_RECORD_PRODUCT: load_product_record(&cursor, excluded); break;
        case INFO_RECORD_BOARD: load_board_record(&cursor, excluded); break;
        case INFO_RECORD_DEVICE:
            load_device_record(&cursor, excluded);
            device = true;
            break;
        default: break;
        }
    }
    if (!has_u64(A::oem) && !excluded.contains(A::oem) && require_attribute(A::pci_subsys_vendor_id, nullptr) == 0) {
        uint16_t vendor = 0;
        uint64_t code = 0;
        if (get_u16(A::pci_subsys_vendor_id, &vendor) && oem_from_pci_subsystem_vendor(vendor, &code))
            store_u64(A::oem, code);
    }
    return device;
}

bool vxm_base_handle::load_device_records_only(info_area* area, const exclusion_set& excluded)
{
    bool device = false;
    info_cursor cursor{};
    for (info_record* r = info_cursor_first_record(area, &cursor); r != nullptr; r = info_cursor_next_record(&cursor))
        if (info_record_get_id(r) == INFO_RECORD_DEVICE) {
            load_device_record(&cursor, excluded);
            device = true;
        }
    return device;
}

}  // namespace qel
