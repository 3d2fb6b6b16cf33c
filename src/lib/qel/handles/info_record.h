// Device information record: the board information EEPROM image, a chain
// of records {u8 format 2; u8 id; u16 length of items plus CRC; items (u8
// tag, u8 length, value); u16 CRC-16 of the items, low byte first} in a
// 1,024-byte area erased to 0xFF. Walkers, value readings, the builder and
// the CRC. Plain functions over caller-owned memory: nothing allocates,
// prints or keeps state; a reader that meets anything it cannot accept
// answers none (NULL) or 0.
#ifndef QEL_HANDLES_INFO_RECORD_H
#define QEL_HANDLES_INFO_RECORD_H

#include <cstddef>
#include <cstdint>

#include <zamtrel/zmt_ioctl_records.h>

typedef zmt_info_area info_area;

enum info_record_id : uint8_t {
    INFO_RECORD_PRODUCT = 1,
    INFO_RECORD_BOARD = 2,
    INFO_RECORD_DEVICE = 3,
};

constexpr uint8_t INFO_RECORD_FORMAT = 2;

// Walking state, owned by the caller.
struct info_cursor {
    uint16_t record_offset;
    uint8_t item_offset;
    info_area* area;
};

// Records and items are addresses inside the area.
typedef uint8_t info_record;
typedef uint8_t info_item;

uint16_t info_crc16(const uint8_t* bytes, size_t count);

void info_cursor_init(info_area* area, info_cursor* cursor);
info_record* info_cursor_record(info_cursor* cursor);
info_record* info_cursor_valid_record(info_cursor* cursor);
info_record* info_cursor_first_record(info_area* area, info_cursor* cursor);
info_record* info_cursor_next_record(info_cursor* cursor);
info_record* info_find_record(info_area* area, uint8_t id, info_cursor* cursor);
uint8_t info_record_get_id(const info_record* record);
// Format 2, length at least 2, at least one area byte after the record,
// and the CRC matches. offset is the record's offset in the area.
bool info_record_check(const info_record* record, uint16_t offset);

info_item* info_cursor_first_item(info_cursor* cursor);
info_item* info_cursor_next_item(info_cursor* cursor);
info_item* info_cursor_item(info_cursor* cursor);
info_item* info_cursor_find_item(info_cursor* cursor, uint8_t tag);

uint8_t info_item_tag(const info_item* item);
bool info_item_bool(const info_item* item);
uint8_t info_item_u8(const info_item* item);
uint16_t info_item_u16(const info_item* item);
uint32_t info_item_u32(const info_item* item);
// min(n, size - 1) bytes and a terminator; size must be at least 1.
char* info_item_string(const info_item* item, char* buffer, size_t size);
// All n bytes when they fit (returns n); else nothing and 0.
size_t info_item_copy(const info_item* item, uint8_t* buffer, size_t capacity);

// Item walk: an item whose end would put the next offset past 255 (the
// cursor's eight bits) is the last one served.
//
// Builder: results 0 or -1 (items), NULL (record refused). An item is
// refused, besides when it does not fit in the area, when it would start
// past item offset 255, where no walk could reach it.
void info_area_init(info_area* area);
info_record* info_record_begin(info_area* area, uint8_t id);
int info_record_add_u32(uint16_t* used, info_record* record, uint8_t tag, uint32_t value);
int info_record_add_u16(uint16_t* used, info_record* record, uint8_t tag, uint16_t value);
int info_record_add_u8(uint16_t* used, info_record* record, uint8_t tag, uint8_t value);
int info_record_add_bool(uint16_t* used, info_record* record, uint8_t tag, bool value);
int info_record_add_bytes(uint16_t* used, info_record* record, uint8_t tag, const uint8_t* bytes,
                          uint8_t count);
int info_record_add_string(uint16_t* used, info_record* record, uint8_t tag, const char* text);
int info_record_add_item(uint16_t* used, info_record* record, const info_item* item);
int info_record_close(uint16_t* used, info_record* record);
int info_area_close(info_area* area);

#endif
