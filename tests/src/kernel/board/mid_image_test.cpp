// The driver's reading and building of board information images, checked
// against images from the card model's own generator: record bounds and
// checks, item bounds, the builders' limits, and the conversion of the
// older section layout.
#include <gtest/gtest.h>

#include "board/zmt_mid.h"

#include <card/board_image.h>

#include <cstring>
#include <vector>

namespace zmt_test {
namespace {

using card::BoardItem;
using card::BoardRecord;

zmt_mid_image image_of(const std::vector<u8> &bytes)
{
    zmt_mid_image img;
    zmt_mid_image_init(&img);
    std::memcpy(img.area, bytes.data(), bytes.size() < 1024 ? bytes.size() : 1024);
    return img;
}

// Offsets of the valid records, in order.
std::vector<int> walk(const zmt_mid_image &img)
{
    std::vector<int> out;
    u32 len = 0;
    for (int o = zmt_mid_first_record(&img, &len); o >= 0; o = zmt_mid_next_record(&img, (u32)o, len, &len))
        out.push_back(o);
    return out;
}

// One record at offset o whose length is L, with a good CRC over its items.
std::vector<u8> record_at(u32 o, u32 L)
{
    std::vector<u8> b(1024, 0xFF);
    for (u32 i = 0; i < o; i++)
        b[i] = 0;
    b[o] = 2;
    b[o + 1] = 1;
    b[o + 2] = (u8)L;
    b[o + 3] = (u8)(L >> 8);
    for (u32 i = 0; i + 2 < L; i++)
        b[o + 4 + i] = 0;  // items: tag 0, length 0, ...
    u16 crc = zmt_crc16(b.data() + o + 4, L - 2);
    b[o + 4 + L - 2] = (u8)crc;
    b[o + 4 + L - 1] = (u8)(crc >> 8);
    return b;
}

TEST(MidImage, RecordBoundsAndChecks)
{
    u32 len = 0;
    // A record must end before the last byte: L = 1020 - o is refused,
    // L = 1019 - o accepted with its CRC.
    for (u32 o : {0u, 100u}) {
        zmt_mid_image ok = image_of(record_at(o, 1019 - o));
        EXPECT_EQ(zmt_mid_record_at(&ok, o, &len), (int)o) << o;
        zmt_mid_image refused = image_of(record_at(o, 1020 - o));
        EXPECT_EQ(zmt_mid_record_at(&refused, o, &len), -1) << o;
    }
    // Swapped CRC bytes are refused (the CRC is little-endian).
    std::vector<u8> b = card::board_image_v2({{1, {BoardItem::text(1, "abc")}}});
    zmt_mid_image good = image_of(b);
    EXPECT_EQ(walk(good), std::vector<int>{0});
    std::swap(b[9], b[10]);
    EXPECT_TRUE(walk(image_of(b)).empty());
    // An erased image has no records; offsets near the end read nothing.
    zmt_mid_image erased;
    zmt_mid_image_init(&erased);
    EXPECT_TRUE(walk(erased).empty());
    EXPECT_EQ(zmt_mid_record_at(&erased, 1021, &len), -1);
    EXPECT_EQ(zmt_mid_record_at(&erased, 5000, &len), -1);
}

TEST(MidImage, ItemsStayInsideTheirRecord)
{
    std::vector<u8> b = card::board_image_v2({{3, {BoardItem::u32v(3, 7), BoardItem::u16v(13, 90)}}});
    zmt_mid_image img = image_of(b);
    u32 len = 0;
    ASSERT_EQ(zmt_mid_first_record(&img, &len), 0);
    u8 tag, n;
    const u8 *v;
    ASSERT_EQ(zmt_mid_item_at(&img, 0, len, 0, &tag, &n, &v), 0);
    EXPECT_EQ(tag, 3);
    EXPECT_EQ(zmt_mid_item_u32(v, n), 7u);
    ASSERT_EQ(zmt_mid_item_at(&img, 0, len, 6, &tag, &n, &v), 6);
    EXPECT_EQ(zmt_mid_item_u16(v, n), 90);
    EXPECT_EQ(zmt_mid_item_at(&img, 0, len, 10, &tag, &n, &v), -1) << "past the last item";

    // An item whose length runs past its record (into the CRC) is refused,
    // though the record's own CRC matches.
    std::vector<u8> bad = card::board_image_v2({{3, {BoardItem{13, {1, 2}}}}});
    bad[5] = 3;
    u16 crc = zmt_crc16(bad.data() + 4, 4);
    bad[8] = (u8)crc;
    bad[9] = (u8)(crc >> 8);
    img = image_of(bad);
    ASSERT_EQ(zmt_mid_first_record(&img, &len), 0);
    EXPECT_EQ(zmt_mid_item_at(&img, 0, len, 0, &tag, &n, &v), -1);

    // Readers by width.
    const u8 val[4] = {1, 2, 3, 4};
    EXPECT_EQ(zmt_mid_item_u32(val, 3), 0x0201u);
    EXPECT_EQ(zmt_mid_item_u32(val, 1), 1u);
    EXPECT_EQ(zmt_mid_item_u16(val, 1), 1);
    char s[3];
    zmt_mid_item_string(val, 4, s, sizeof s);
    EXPECT_EQ(s[2], 0);
    u8 raw[2];
    EXPECT_EQ(zmt_mid_item_raw(val, 4, raw, sizeof raw), 0u);
}

TEST(MidImage, BuiltImagesReadBackAndFullImagesRefuse)
{
    zmt_mid_image img;
    zmt_mid_image_init(&img);
    u32 rec = 0;
    ASSERT_EQ(zmt_mid_add_record(&img, ZMT_MID_DEVICE, &rec), 0);
    ASSERT_EQ(zmt_mid_add_u32(&img, rec, 1, 1000), 0);
    ASSERT_EQ(zmt_mid_add_string(&img, rec, 2, "xy"), 0);
    ASSERT_EQ(zmt_mid_finish_record(&img, rec), 0);
    ASSERT_EQ(zmt_mid_add_end(&img), 0);
    std::vector<u8> want = card::board_image_v2({{3, {BoardItem::u32v(1, 1000), BoardItem::text(2, "xy")}}});
    EXPECT_EQ(std::vector<u8>(img.area, img.area + 1024), want) << "the same bytes as the generator's";
    EXPECT_EQ(img.used, 4 + 6 + 4 + 2 + 1) << "the end byte counts";

    img.used = 1018;
    EXPECT_EQ(zmt_mid_add_u32(&img, rec, 1, 0), 0);
    img.used = 1019;
    EXPECT_EQ(zmt_mid_add_u32(&img, rec, 1, 0), -1);
    img.used = 1021;
    EXPECT_EQ(zmt_mid_add_u16(&img, rec, 1, 0), -1);
    img.used = 1022;
    EXPECT_EQ(zmt_mid_add_u8(&img, rec, 1, 0), -1);
    img.used = 1018;
    EXPECT_EQ(zmt_mid_add_record(&img, 1, &rec), -1);
}

// A controller section of the older layout: flags, four u16, capacity,
// sector size, then the type's further fields.
std::vector<u8> controller_section(u8 type, u32 bytes_after_type_and_length)
{
    std::vector<u8> p(bytes_after_type_and_length - 1, 0xFF);  // the CRC is appended
    auto put = [&](u32 at, u64 v, u32 n) {
        for (u32 i = 0; i < n; i++)
            if (at - 2 + i < p.size())
                p[at - 2 + i] = (u8)(v >> (8 * i));
    };
    put(2, 0x4 /* 100 C hardware */, 8);
    put(16, 0x1234, 2);
    put(18, 353000, 4);
    put(22, 4096, 4);
    if (type == 12 || (type == 10 && bytes_after_type_and_length == 52)) {
        put(27, 5000, 4);
        put(39, 1825, 2);
    }
    (void)type;
    return p;
}

TEST(MidImage, OlderSectionImageConverts)
{
    // Board section: serial 0x0000000004D2 = 1234, identity, then texts.
    std::vector<u8> board(20, 0);
    board[5] = 0xD2;
    board[4] = 0x04;
    for (const char *t : {"A", "board-x", "100107-0002", "D"}) {
        board.push_back((u8)std::strlen(t));
        board.insert(board.end(), t, t + std::strlen(t));
    }
    std::vector<u8> product = {5, 'B', 'r', 'e', 'v', 'o', 2, 'F', 'S'};
    std::vector<u8> kv = {13, 'l', 'e', 'b', '_', 'r', 'a', 'n', 'g', 'e', '_', 'n', 'u', 'm', 2, '4', '0'};
    // A type-10 section of total size 54 is read as type 12.
    std::vector<u8> img = card::board_image_v1(
        {{2, board}, {3, product}, {4, kv}, {10, controller_section(10, 52)}});
    zmt_mid_image in = image_of(img), out;
    ASSERT_EQ(zmt_mid1_convert(&in, 0xA0, &out), 0);
    std::vector<int> recs = walk(out);
    ASSERT_EQ(recs.size(), 4u) << "board, device, NAND, product";
    u32 len = 0;
    std::vector<u8> ids;
    bool saw_endurance = false, saw_capacity = false, saw_leb_num = false, saw_serial = false;
    for (int o : recs) {
        (void)zmt_mid_record_at(&out, (u32)o, &len);
        u8 id = out.area[o + 1];
        ids.push_back(id);
        u8 tag, n;
        const u8 *v;
        for (u32 i = 0; zmt_mid_item_at(&out, (u32)o, len, i, &tag, &n, &v) >= 0; i += 2u + n) {
            if (id == 3 && tag == 3)
                saw_endurance = zmt_mid_item_u32(v, n) == 5000;
            if (id == 3 && tag == 1)
                saw_capacity = zmt_mid_item_u32(v, n) == 352000;
            if (id == 3 && tag == 12)
                saw_leb_num = zmt_mid_item_u16(v, n) == 40;
            if (id == 2 && tag == 1)
                saw_serial = n == 4 && std::memcmp(v, "1234", 4) == 0;
        }
    }
    EXPECT_EQ(ids, (std::vector<u8>{2, 3, 5, 1}));
    EXPECT_TRUE(saw_endurance) << "type 12 fields are read";
    EXPECT_TRUE(saw_capacity) << "353000 is written as 352000";
    EXPECT_TRUE(saw_leb_num);
    EXPECT_TRUE(saw_serial);

    // A damaged header hides every section; other addresses do not convert.
    img[15] ^= 1;
    zmt_mid_image damaged = image_of(img);
    zmt_mid_image out2;
    EXPECT_EQ(zmt_mid1_convert(&damaged, 0xA0, &out2), 0) << "the device and NAND records are still built";
    EXPECT_EQ(walk(out2).size(), 2u);
    EXPECT_EQ(zmt_mid1_convert(&in, 0x50, &out2), -1);
}

// The virtual-controller rewrite's image: a card of 42 data pads, 2 parity
// pads and 44 pads in all split between controllers and joined again. The
// device record's capacity, endurance and maximum capacity scale by the
// share of the pads one controller gets (the count is the controllers split
// into or joined from), back up to whole hundreds, and its controller count
// follows; every other record and item is copied as it was.
TEST(MidImage, VirtualControllerRewriteRescalesTheDeviceRecord)
{
    const BoardRecord product{1, {BoardItem::text(1, "Prod")}};
    auto device = [](u32 cap, u32 endurance, u32 max, int controllers) {
        BoardRecord r{3, {BoardItem::u32v(1, cap), BoardItem::u32v(2, 512), BoardItem::u32v(3, endurance),
                          BoardItem::u32v(23, max)}};
        if (controllers >= 0)
            r.items.push_back(BoardItem::u8v(24, (u8)controllers));
        return r;
    };
    const std::vector<BoardRecord> one = {product, device(1000, 100, 2000, -1)};
    const std::vector<BoardRecord> none = {product};
    struct Case {
        const char *name;
        std::vector<BoardRecord> in;
        zmt_mid_pads pads;
        bool multiple;
        u16 count;
        int rc;
        std::vector<BoardRecord> out;  // when rc >= 0
    };
    const zmt_mid_pads card = {42, 2, 44, 1}, split = {42, 2, 44, 2};
    const Case cases[] = {
        // One controller's share: 44 / 2 - 2 = 20 of 42 data pads.
        {"split in two", one, card, true, 2, 1, {product, device(476, 47, 952, 2)}},
        {"joined again, up to whole hundreds", {product, device(476, 47, 952, 2)}, card, false, 2, 1,
         {product, device(1000, 100, 2000, -1)}},
        // Already split: 42 of 2 x 44 - 2 = 86 pads.
        {"split card, several", one, split, true, 2, 1, {product, device(488, 48, 976, 2)}},
        {"split card, single", {product, device(488, 48, 976, 2)}, split, false, 2, 1,
         {product, device(1000, 100, 2000, -1)}},
        {"nothing to rescale", none, card, true, 2, 0, none},
        {"no controllers", one, card, true, 0, -1, {}},
        {"a share without data pads", one, card, true, 22, -1, {}},
        {"no data pads", one, {0, 2, 44, 1}, true, 2, -1, {}},
        {"a value past 32 bits", {product, device(0xFFFFFFFFu, 1, 1, -1)}, card, false, 2, -1, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const zmt_mid_image in = image_of(card::board_image_v2(c.in));
        zmt_mid_image out;
        ASSERT_EQ(zmt_mid_rescale_for_controllers(&in, &c.pads, c.multiple, c.count, &out), c.rc);
        if (c.rc >= 0) {
            EXPECT_EQ(std::vector<u8>(out.area, out.area + 1024), card::board_image_v2(c.out));
        }
    }
}

}  // namespace
}  // namespace zmt_test
