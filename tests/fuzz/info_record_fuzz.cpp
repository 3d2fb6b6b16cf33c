// Fuzz target: a board information EEPROM image as read from a card. The
// input fills the 1,024-byte area (the rest stays erased); every record and
// item the walkers accept is read back in every width.
#include <cstdint>
#include <cstring>

#include "handles/info_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    info_area area;
    info_area_init(&area);
    std::memcpy(area.area, data, size < sizeof(area.area) ? size : sizeof(area.area));

    // Every walk must end by itself: a walk that does not is a hang the
    // fuzzer reports.
    info_cursor c;
    for (info_record* r = info_cursor_first_record(&area, &c); r != nullptr; r = info_cursor_next_record(&c)) {
        (void)info_record_get_id(r);
        for (info_item* it = info_cursor_first_item(&c); it != nullptr; it = info_cursor_next_item(&c)) {
            char text[64];
            uint8_t bytes[256];
            (void)info_item_tag(it);
            (void)info_item_bool(it);
            (void)info_item_u8(it);
            (void)info_item_u16(it);
            (void)info_item_u32(it);
            (void)info_item_string(it, text, sizeof(text));
            (void)info_item_copy(it, bytes, sizeof(bytes));
        }
    }
    for (uint8_t id = INFO_RECORD_PRODUCT; id <= INFO_RECORD_DEVICE; ++id) {
        if (info_find_record(&area, id, &c) != nullptr)
            (void)info_cursor_find_item(&c, 1);
    }
    return 0;
}
