// Device information record: walker, value readings, builder, CRC.
#include "info_record.h"

#include <cstring>

namespace {

constexpr uint32_t kAreaLen = ZMT_INFO_AREA_LEN;
constexpr uint32_t kMaxValue = 253;  // an item's size, value + 2, fits in eight bits
constexpr uint32_t kMaxItemOffset = 0xFF;  // the cursor's item offset is eight bits

uint16_t rd16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

void wr16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

uint16_t record_length(const info_record* record) { return rd16(record + 2); }

// An item added now starts at the record's current length; the walk reaches
// only items that start at an offset its eight bits can hold.
bool item_reachable(const info_record* record) { return record_length(record) <= kMaxItemOffset; }

// Appends one item of n value bytes; the caller has checked the limits.
void append_item(uint16_t* used, info_record* record, uint8_t tag, const uint8_t* value, uint8_t n)
{
    uint16_t len = record_length(record);
    uint8_t* item = record + 4 + len;
    item[0] = tag;
    item[1] = n;
    if (n > 0)
        std::memcpy(item + 2, value, n);
    wr16(record + 2, static_cast<uint16_t>(len + 2 + n));
    *used = static_cast<uint16_t>(*used + 2 + n);
}

}  // namespace

uint16_t info_crc16(const uint8_t* bytes, size_t count)
{
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < count; ++i) {
        crc ^= static_cast<uint16_t>(bytes[i] << 8);
        for (int b = 0; b < 8; ++b)
            crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
    }
    return crc;
}

bool info_record_check(const info_record* record, uint16_t offset)
{
    if (record == nullptr || static_cast<uint32_t>(offset) + 4 > kAreaLen)
        return false;
    if (record[0] != INFO_RECORD_FORMAT)
        return false;
    uint32_t len = record_length(record);
    if (len < 2 || static_cast<uint32_t>(offset) + 4 + len > kAreaLen - 1)
        return false;
    return rd16(record + 4 + len - 2) == info_crc16(record + 4, len - 2);
}

void info_cursor_init(info_area* area, info_cursor* cursor)
{
    cursor->record_offset = 0;
    cursor->item_offset = 0;
    cursor->area = area;
}

info_record* info_cursor_record(info_cursor* cursor)
{
    if (cursor->area == nullptr || cursor->record_offset >= kAreaLen)
        return nullptr;
    return cursor->area->area + cursor->record_offset;
}

info_record* info_cursor_valid_record(info_cursor* cursor)
{
    info_record* r = info_cursor_record(cursor);
    return info_record_check(r, cursor->record_offset) ? r : nullptr;
}

info_record* info_cursor_first_record(info_area* area, info_cursor* cursor)
{
    info_cursor_init(area, cursor);
    return info_cursor_valid_record(cursor);
}

info_record* info_cursor_next_record(info_cursor* cursor)
{
    info_record* current = info_cursor_valid_record(cursor);
    if (current == nullptr)
        return nullptr;
    uint16_t old = cursor->record_offset;
    uint32_t next = static_cast<uint32_t>(old) + record_length(current) + 4;
    cursor->item_offset = 0;
    if (next < kAreaLen) {
        cursor->record_offset = static_cast<uint16_t>(next);
        info_record* r = info_cursor_valid_record(cursor);
        if (r != nullptr)
            return r;
    }
    cursor->record_offset = old;
    return nullptr;
}

info_record* info_find_record(info_area* area, uint8_t id, info_cursor* cursor)
{
    for (info_record* r = info_cursor_first_record(area, cursor); r != nullptr;
         r = info_cursor_next_record(cursor)) {
        if (info_record_get_id(r) == id)
            return r;
    }
    return nullptr;
}

uint8_t info_record_get_id(const info_record* record) { return record[1]; }

info_item* info_cursor_item(info_cursor* cursor)
{
    info_record* r = info_cursor_valid_record(cursor);
    if (r == nullptr)
        return nullptr;
    uint32_t len = record_length(r);
    uint32_t i = cursor->item_offset;
    if (i >= len - 2)
        return nullptr;
    info_item* item = r + 4 + i;
    if (i + 2 + item[1] >= len)
        return nullptr;
    return item;
}

info_item* info_cursor_first_item(info_cursor* cursor)
{
    cursor->item_offset = 0;
    return info_cursor_item(cursor);
}

info_item* info_cursor_next_item(info_cursor* cursor)
{
    info_item* current = info_cursor_item(cursor);
    if (current == nullptr)
        return nullptr;
    // An offset that would not fit in eight bits ends the walk: wrapped, it
    // would lead back into the record, and round it for ever.
    uint32_t next = static_cast<uint32_t>(cursor->item_offset) + 2u + current[1];
    if (next > kMaxItemOffset)
        return nullptr;
    cursor->item_offset = static_cast<uint8_t>(next);
    return info_cursor_item(cursor);
}

info_item* info_cursor_find_item(info_cursor* cursor, uint8_t tag)
{
    for (info_item* it = info_cursor_first_item(cursor); it != nullptr; it = info_cursor_next_item(cursor)) {
        if (info_item_tag(it) == tag)
            return it;
    }
    return nullptr;
}

uint8_t info_item_tag(const info_item* item) { return item[0]; }

bool info_item_bool(const info_item* item) { return item[2] != 0; }

uint8_t info_item_u8(const info_item* item) { return item[2]; }

uint16_t info_item_u16(const info_item* item)
{
    return item[1] >= 2 ? rd16(item + 2) : item[2];
}

uint32_t info_item_u32(const info_item* item)
{
    uint8_t n = item[1];
    if (n >= 4)
        return static_cast<uint32_t>(item[2]) | (static_cast<uint32_t>(item[3]) << 8) |
               (static_cast<uint32_t>(item[4]) << 16) | (static_cast<uint32_t>(item[5]) << 24);
    if (n >= 2)
        return rd16(item + 2);
    return item[2];
}

char* info_item_string(const info_item* item, char* buffer, size_t size)
{
    if (buffer == nullptr || size == 0)
        return buffer;
    size_t n = item[1];
    if (n > size - 1)
        n = size - 1;
    std::memcpy(buffer, item + 2, n);
    buffer[n] = '\0';
    return buffer;
}

size_t info_item_copy(const info_item* item, uint8_t* buffer, size_t capacity)
{
    size_t n = item[1];
    if (n > capacity)
        return 0;
    std::memcpy(buffer, item + 2, n);
    return n;
}

void info_area_init(info_area* area)
{
    area->used = 0;
    std::memset(area->area, 0xFF, sizeof(area->area));
}

info_record* info_record_begin(info_area* area, uint8_t id)
{
    if (area->used > kAreaLen - 7)  // 1,017
        return nullptr;
    info_record* r = area->area + area->used;
    r[0] = INFO_RECORD_FORMAT;
    r[1] = id;
    wr16(r + 2, 0);
    area->used = static_cast<uint16_t>(area->used + 4);
    return r;
}

int info_record_add_u32(uint16_t* used, info_record* record, uint8_t tag, uint32_t value)
{
    if (!item_reachable(record) || *used > kAreaLen - 6)
        return -1;
    uint8_t v[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                    static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    append_item(used, record, tag, v, 4);
    return 0;
}

int info_record_add_u16(uint16_t* used, info_record* record, uint8_t tag, uint16_t value)
{
    if (!item_reachable(record) || *used > kAreaLen - 4)
        return -1;
    uint8_t v[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
    append_item(used, record, tag, v, 2);
    return 0;
}

int info_record_add_u8(uint16_t* used, info_record* record, uint8_t tag, uint8_t value)
{
    if (!item_reachable(record) || *used > kAreaLen - 3)
        return -1;
    append_item(used, record, tag, &value, 1);
    return 0;
}

int info_record_add_bool(uint16_t* used, info_record* record, uint8_t tag, bool value)
{
    return info_record_add_u8(used, record, tag, value ? 1 : 0);
}

int info_record_add_bytes(uint16_t* used, info_record* record, uint8_t tag, const uint8_t* bytes,
                          uint8_t count)
{
    if (count > kMaxValue || !item_reachable(record) ||
        static_cast<uint32_t>(*used) + count + 2 > kAreaLen)
        return -1;
    append_item(used, record, tag, bytes, count);
    return 0;
}

int info_record_add_string(uint16_t* used, info_record* record, uint8_t tag, const char* text)
{
    size_t n = text != nullptr ? std::strlen(text) : 0;
    if (n > kMaxValue)
        return -1;
    return info_record_add_bytes(used, record, tag, reinterpret_cast<const uint8_t*>(text),
                                 static_cast<uint8_t>(n));
}

int info_record_add_item(uint16_t* used, info_record* record, const info_item* item)
{
    return info_record_add_bytes(used, record, item[0], item + 2, item[1]);
}

int info_record_close(uint16_t* used, info_record* record)
{
    if (static_cast<uint32_t>(*used) + 2 > kAreaLen)
        return -1;
    uint16_t len = record_length(record);
    wr16(record + 4 + len, info_crc16(record + 4, len));
    wr16(record + 2, static_cast<uint16_t>(len + 2));
    *used = static_cast<uint16_t>(*used + 2);
    return 0;
}

int info_area_close(info_area* area)
{
    if (area->used >= kAreaLen)
        return -1;
    area->area[area->used] = 0;
    area->used = static_cast<uint16_t>(area->used + 1);
    return 0;
}
