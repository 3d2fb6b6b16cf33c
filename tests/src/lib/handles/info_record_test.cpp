// Device information records: CRC, builder, walker and value readings.
#include "handles/info_record.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(InfoCrc, KnownValues)
{
    const char* check = "123456789";
    EXPECT_EQ(info_crc16(reinterpret_cast<const uint8_t*>(check), 9), 0x29B1);
    EXPECT_EQ(info_crc16(nullptr, 0), 0xFFFF);
    const uint8_t items[] = {0x01, 0x04, 0x10, 0x00, 0x00, 0x00};
    EXPECT_EQ(info_crc16(items, sizeof(items)), 0xD911);
}

TEST(InfoRecord, BuiltImageHasTheExactBytes)
{
    info_area a;
    info_area_init(&a);
    info_record* r = info_record_begin(&a, INFO_RECORD_DEVICE);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(info_record_add_u32(&a.used, r, 1, 16), 0);
    ASSERT_EQ(info_record_close(&a.used, r), 0);
    ASSERT_EQ(info_area_close(&a), 0);
    const uint8_t want[] = {0x02, 0x03, 0x08, 0x00, 0x01, 0x04, 0x10, 0x00, 0x00, 0x00, 0x11, 0xD9, 0x00};
    EXPECT_EQ(std::memcmp(a.area, want, sizeof(want)), 0);
    EXPECT_EQ(a.used, 13);
    for (size_t i = sizeof(want); i < sizeof(a.area); ++i)
        ASSERT_EQ(a.area[i], 0xFF) << i;

    info_cursor c;
    ASSERT_NE(info_find_record(&a, INFO_RECORD_DEVICE, &c), nullptr);
    info_item* it = info_cursor_find_item(&c, 1);
    ASSERT_NE(it, nullptr);
    EXPECT_EQ(info_item_u32(it), 16u);
}

TEST(InfoRecord, RoundTripOfSeveralRecords)
{
    info_area a;
    info_area_init(&a);
    info_record* p = info_record_begin(&a, INFO_RECORD_PRODUCT);
    ASSERT_EQ(info_record_add_string(&a.used, p, 1, "Brevon 3.2TB"), 0);
    ASSERT_EQ(info_record_add_string(&a.used, p, 3, "SKU-77"), 0);
    ASSERT_EQ(info_record_close(&a.used, p), 0);
    info_record* b = info_record_begin(&a, INFO_RECORD_BOARD);
    ASSERT_EQ(info_record_add_u16(&a.used, b, 3, 0x1234), 0);
    ASSERT_EQ(info_record_add_bool(&a.used, b, 9, true), 0);
    const uint8_t raw[] = {9, 8, 7};
    ASSERT_EQ(info_record_add_bytes(&a.used, b, 20, raw, 3), 0);
    ASSERT_EQ(info_record_close(&a.used, b), 0);
    info_record* d = info_record_begin(&a, INFO_RECORD_DEVICE);
    ASSERT_EQ(info_record_add_u8(&a.used, d, 15, 0x0b), 0);
    ASSERT_EQ(info_record_close(&a.used, d), 0);
    ASSERT_EQ(info_area_close(&a), 0);

    // A copy of the product record's items builds an identical record.
    info_area copy;
    info_area_init(&copy);
    info_cursor c;
    info_record* src = info_find_record(&a, INFO_RECORD_PRODUCT, &c);
    ASSERT_NE(src, nullptr);
    info_record* dst = info_record_begin(&copy, INFO_RECORD_PRODUCT);
    for (info_item* it = info_cursor_first_item(&c); it != nullptr; it = info_cursor_next_item(&c))
        ASSERT_EQ(info_record_add_item(&copy.used, dst, it), 0);
    ASSERT_EQ(info_record_close(&copy.used, dst), 0);
    EXPECT_EQ(std::memcmp(copy.area, a.area, copy.used), 0);

    char text[64];
    ASSERT_NE(info_find_record(&a, INFO_RECORD_PRODUCT, &c), nullptr);
    EXPECT_STREQ(info_item_string(info_cursor_find_item(&c, 3), text, sizeof(text)), "SKU-77");
    ASSERT_NE(info_find_record(&a, INFO_RECORD_BOARD, &c), nullptr);
    EXPECT_EQ(info_item_u16(info_cursor_find_item(&c, 3)), 0x1234);
    EXPECT_TRUE(info_item_bool(info_cursor_find_item(&c, 9)));
    uint8_t out[3];
    EXPECT_EQ(info_item_copy(info_cursor_find_item(&c, 20), out, 3), 3u);
    EXPECT_EQ(std::memcmp(out, raw, 3), 0);
    EXPECT_EQ(info_item_copy(info_cursor_find_item(&c, 20), out, 2), 0u);  // one byte too small
    EXPECT_EQ(info_cursor_find_item(&c, 4), nullptr);
    ASSERT_NE(info_find_record(&a, INFO_RECORD_DEVICE, &c), nullptr);
    EXPECT_EQ(info_item_u8(info_cursor_find_item(&c, 15)), 0x0b);
    EXPECT_EQ(info_find_record(&a, 9, &c), nullptr);
    EXPECT_EQ(c.record_offset, a.used - 1 - 9);  // left on the last valid record (9 bytes)
}

TEST(InfoRecord, DamagedOrErasedChainsEnd)
{
    info_area a;
    info_area_init(&a);
    info_cursor c;
    EXPECT_EQ(info_cursor_first_record(&a, &c), nullptr);  // erased

    info_record* r1 = info_record_begin(&a, INFO_RECORD_PRODUCT);
    info_record_add_u8(&a.used, r1, 1, 1);
    info_record_close(&a.used, r1);
    info_record* r2 = info_record_begin(&a, INFO_RECORD_DEVICE);
    info_record_add_u8(&a.used, r2, 1, 1);
    info_record_close(&a.used, r2);
    info_area_close(&a);
    ASSERT_NE(info_find_record(&a, INFO_RECORD_DEVICE, &c), nullptr);
    r1[4 + 2] ^= 0x40;  // flip an item byte of the first record
    EXPECT_EQ(info_cursor_first_record(&a, &c), nullptr);
    EXPECT_EQ(info_find_record(&a, INFO_RECORD_DEVICE, &c), nullptr);

    // An empty record is valid with CRC FF FF and has no items.
    info_area e;
    info_area_init(&e);
    const uint8_t empty[] = {0x02, 0x01, 0x02, 0x00, 0xFF, 0xFF};
    std::memcpy(e.area, empty, sizeof(empty));
    ASSERT_NE(info_cursor_first_record(&e, &c), nullptr);
    EXPECT_EQ(info_cursor_first_item(&c), nullptr);
}

TEST(InfoRecord, RecordMustLeaveOneAreaByte)
{
    // offset + 4 + length = 1024 is invalid; 1023 is valid.
    for (uint16_t len : {uint16_t(1020), uint16_t(1019)}) {
        info_area a;
        std::memset(a.area, 0, sizeof(a.area));
        a.area[0] = 2;
        a.area[1] = 3;
        a.area[2] = static_cast<uint8_t>(len);
        a.area[3] = static_cast<uint8_t>(len >> 8);
        uint16_t crc = info_crc16(a.area + 4, len - 2u);
        a.area[4 + len - 2] = static_cast<uint8_t>(crc);
        a.area[4 + len - 1] = static_cast<uint8_t>(crc >> 8);
        info_cursor c;
        EXPECT_EQ(info_cursor_first_record(&a, &c) != nullptr, len == 1019) << len;
    }
}

TEST(InfoItem, NarrowReadingsAndTexts)
{
    struct row {
        uint8_t value[4];
        uint8_t n;
        uint32_t u32;
        uint16_t u16;
    } rows[] = {
        {{0x7f, 0xAA, 0xBB, 0xCC}, 1, 0x7f, 0x7f},
        {{0x01, 0x02, 0x03, 0xCC}, 3, 0x0201, 0x0201},
        {{0x01, 0x02, 0x03, 0x04}, 4, 0x04030201, 0x0201},
    };
    for (const row& r : rows) {
        uint8_t item[8] = {5, r.n};
        std::memcpy(item + 2, r.value, 4);
        EXPECT_EQ(info_item_u32(item), r.u32) << int(r.n);
        EXPECT_EQ(info_item_u16(item), r.u16) << int(r.n);
    }
    uint8_t text[2 + 10] = {1, 10};
    std::memcpy(text + 2, "ABCDEFGHIJ", 10);
    char buf[5];
    EXPECT_STREQ(info_item_string(text, buf, sizeof(buf)), "ABCD");
}

TEST(InfoBuilder, LimitsChangeNothingWhenRefused)
{
    info_area a;
    info_area_init(&a);
    info_record* r = info_record_begin(&a, INFO_RECORD_DEVICE);
    struct row {
        uint16_t used;
        int want;
    } rows[] = {{1019, -1}, {1018, 0}};
    for (const row& x : rows) {
        a.used = x.used;
        r[2] = r[3] = 0;
        EXPECT_EQ(info_record_add_u32(&a.used, r, 1, 5), x.want) << x.used;
        EXPECT_EQ(a.used, x.want == 0 ? 1024 : x.used);
        EXPECT_EQ(r[2], x.want == 0 ? 6 : 0);
    }
    a.used = 1018;
    EXPECT_EQ(info_record_begin(&a, 1), nullptr);
    a.used = 1020;
    EXPECT_EQ(info_record_add_u16(&a.used, r, 1, 1), 0);
    a.used = 1022;
    EXPECT_EQ(info_record_add_u8(&a.used, r, 1, 1), -1);
    uint8_t big[254] = {};
    a.used = 0;
    EXPECT_EQ(info_record_add_bytes(&a.used, r, 1, big, 254), -1);
}

// Walks the items of the cursor's record; -1 when the walk has not ended
// after far more steps than a record can hold items.
int count_items(info_cursor* c)
{
    int n = 0;
    for (info_item* it = info_cursor_first_item(c); it != nullptr; it = info_cursor_next_item(c))
        if (++n > 1024)
            return -1;
    return n;
}

TEST(InfoItem, AWalkPastOffset255EndsInsteadOfWrapping)
{
    // A damaged image: one record of 300 item bytes whose first item ends
    // exactly at offset 256, which eight bits read as 0 again.
    info_area a;
    info_area_init(&a);
    uint8_t* r = a.area;
    const uint16_t items = 300;
    r[0] = INFO_RECORD_FORMAT;
    r[1] = INFO_RECORD_DEVICE;
    r[2] = static_cast<uint8_t>((items + 2) & 0xFF);
    r[3] = static_cast<uint8_t>((items + 2) >> 8);
    std::memset(r + 4, 0, items);
    r[4] = 1;    // tag
    r[5] = 254;  // 0 + 2 + 254 = 256
    r[4 + 256] = 2;
    r[4 + 257] = 3;
    const uint16_t crc = info_crc16(r + 4, items);
    r[4 + items] = static_cast<uint8_t>(crc);
    r[4 + items + 1] = static_cast<uint8_t>(crc >> 8);
    info_cursor c;
    ASSERT_NE(info_find_record(&a, INFO_RECORD_DEVICE, &c), nullptr);
    EXPECT_EQ(count_items(&c), 1);
    EXPECT_EQ(info_cursor_find_item(&c, 99), nullptr);  // returns, and finds nothing
    ASSERT_NE(info_cursor_find_item(&c, 1), nullptr);
}

TEST(InfoBuilder, RefusesItemsThatNoWalkCouldReach)
{
    info_area a;
    info_area_init(&a);
    info_record* r = info_record_begin(&a, INFO_RECORD_BOARD);
    uint8_t value[253];
    std::memset(value, 0xA5, sizeof(value));
    ASSERT_EQ(info_record_add_bytes(&a.used, r, 1, value, 253), 0);  // offsets 0 .. 254
    ASSERT_EQ(info_record_add_u8(&a.used, r, 2, 7), 0);              // starts at 255: reachable
    const uint16_t used = a.used;
    const uint8_t length[2] = {r[2], r[3]};
    // Everything after would start at offset 258.
    EXPECT_EQ(info_record_add_u8(&a.used, r, 3, 1), -1);
    EXPECT_EQ(info_record_add_bool(&a.used, r, 3, true), -1);
    EXPECT_EQ(info_record_add_u16(&a.used, r, 3, 1), -1);
    EXPECT_EQ(info_record_add_u32(&a.used, r, 3, 1), -1);
    EXPECT_EQ(info_record_add_bytes(&a.used, r, 3, value, 1), -1);
    EXPECT_EQ(info_record_add_string(&a.used, r, 3, "x"), -1);
    EXPECT_EQ(a.used, used);
    EXPECT_EQ(r[2], length[0]);
    EXPECT_EQ(r[3], length[1]);
    ASSERT_EQ(info_record_close(&a.used, r), 0);
    ASSERT_EQ(info_area_close(&a), 0);

    // What the builder made, the walk reads back whole.
    info_cursor c;
    ASSERT_NE(info_find_record(&a, INFO_RECORD_BOARD, &c), nullptr);
    EXPECT_EQ(count_items(&c), 2);
    info_item* last = info_cursor_find_item(&c, 2);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(info_item_u8(last), 7u);
}

}  // namespace
