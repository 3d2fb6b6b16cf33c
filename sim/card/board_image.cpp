// The generator of board information images (see card/board_image.h).
#include <card/board_image.h>
#include <card/nand_parts.h>
#include <card/settings.h>

namespace card {

u16 board_crc16(const u8 *p, std::size_t n)
{
    // Most significant bit first, polynomial 0x1021, start value 0xFFFF, no final inversion. The
    // text "123456789" gives 0x29B1, and empty input returns 0xFFFF.
    u16 c = 0xFFFF;
    for (std::size_t i = 0; i < n; ++i) {
        c ^= static_cast<u16>(p[i] << 8);
        for (int b = 0; b < 8; ++b) c = (c & 0x8000) ? static_cast<u16>((c << 1) ^ 0x1021) : static_cast<u16>(c << 1);
    }
    return c;
}

u8 board_crc8(u8 init, const u8 *p, std::size_t n)
{
    // Works like the 16-bit version, with polynomial 0x07 and the caller's start value, which is
    // also the result for empty input.
    u8 c = init;
    for (std::size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int b = 0; b < 8; ++b) c = (c & 0x80) ? static_cast<u8>((c << 1) ^ 0x07) : static_cast<u8>(c << 1);
    }
    return c;
}

BoardItem BoardItem::u8v(u8 tag, u8 v) { return BoardItem{tag, {v}}; }
// Numbers are stored low byte first: 0x1234 becomes 34 12.
BoardItem BoardItem::u16v(u8 tag, u16 v) { return BoardItem{tag, {static_cast<u8>(v), static_cast<u8>(v >> 8)}}; }
BoardItem BoardItem::u32v(u8 tag, u32 v)
{
    return BoardItem{tag, {static_cast<u8>(v), static_cast<u8>(v >> 8), static_cast<u8>(v >> 16), static_cast<u8>(v >> 24)}};
}
// The text gets no terminating zero; its end is known only from the item's length byte.
BoardItem BoardItem::text(u8 tag, const std::string &s) { return BoardItem{tag, std::vector<u8>(s.begin(), s.end())}; }

std::vector<u8> board_image_v2(const std::vector<BoardRecord> &records)
{
    // Unused space reads as erased flash, 0xFF.
    std::vector<u8> img(kBoardImageBytes, 0xFF);
    std::size_t at = 0;
    for (const BoardRecord &r : records) {
        std::vector<u8> items;
        for (const BoardItem &it : r.items) {
            items.push_back(it.tag);
            // The length is a single byte, so a value must not exceed 255 bytes.
            items.push_back(static_cast<u8>(it.value.size()));
            items.insert(items.end(), it.value.begin(), it.value.end());
        }
        // The stored length counts the items and the two CRC bytes, but not the four header bytes.
        // A record with one u32 item has 6 item bytes, a length of 8 and takes 12 bytes in the
        // image.
        std::size_t len = items.size() + 2;
        // The extra byte keeps room for the end mark written after the loop. The first record that
        // does not fit ends the image, even if a later one would fit.
        if (at + 4 + len + 1 > kBoardImageBytes) break;
        img[at] = 2;
        img[at + 1] = r.id;
        img[at + 2] = static_cast<u8>(len);
        img[at + 3] = static_cast<u8>(len >> 8);
        std::copy(items.begin(), items.end(), img.begin() + static_cast<long>(at + 4));
        // Covers the items only; the type, id and length bytes are not protected by it.
        u16 crc = board_crc16(items.data(), items.size());
        img[at + 4 + items.size()] = static_cast<u8>(crc);
        img[at + 5 + items.size()] = static_cast<u8>(crc >> 8);
        at += 4 + len;
    }
    img[at] = 0x00;
    return img;
}

std::vector<u8> board_image_v1(const std::vector<BoardSection> &sections)
{
    std::vector<u8> img(kBoardImageBytes, 0xFF);
    img[0] = 1;
    // The first 16 bytes are the header: the version, seven section offsets of two bytes each and
    // a checksum.
    std::size_t at = 16;
    for (std::size_t i = 0; i < 7; ++i) {
        // Stays in the header for a slot without a section or with one that does not fit; later
        // sections are still tried. Sections beyond the seventh are ignored.
        u16 off = 0xFFFF;
        if (i < sections.size()) {
            const BoardSection &s = sections[i];
            // Payload plus its checksum byte. A payload of 10 bytes makes p = 11 and takes 13
            // bytes with type and length, so the section after one at 16 starts at 29.
            std::size_t p = s.payload.size() + 1;
            if (p <= 255 && at + 2 + p <= kBoardImageBytes) {
                off = static_cast<u16>(at);
                img[at] = s.type;
                img[at + 1] = static_cast<u8>(p);
                std::copy(s.payload.begin(), s.payload.end(), img.begin() + static_cast<long>(at + 2));
                img[at + 2 + s.payload.size()] = board_crc8(0xFF, s.payload.data(), s.payload.size());
                at += 2 + p;
            }
        }
        img[1 + 2 * i] = static_cast<u8>(off);
        img[2 + 2 * i] = static_cast<u8>(off >> 8);
    }
    // Has to come last, as it covers the version and all seven offsets.
    img[15] = board_crc8(0xFF, img.data(), 15);
    return img;
}

u32 default_capacity_mb(const Settings &s)
{
    // The geometry of a known NAND part takes precedence over the settings, which serve only when
    // the id is not found.
    const NandPart *p = find_nand_part(s.nand_id.data());
    const u64 blocks = p ? u64{p->dies} * p->blocks_per_die : u64{s.dies} * s.blocks_per_die;
    const u64 page_bytes = p ? p->page_bytes : s.page_bytes;
    const u32 pages_shift = p ? p->pages_shift : s.pages_shift;
    // The driver keeps to the erase blocks of the LEB range the device
    // record gives it (the range is cut at the end of the chip).
    const u64 base = s.leb_range_base & 0xFFFF, num = s.leb_range_num & 0xFFFF;
    // The base is compared first because blocks - base is unsigned and would wrap. With 1000
    // blocks, base 100 and num 2000 the range is cut to 900.
    const u64 lebs = base >= blocks ? 0 : num < blocks - base ? num : blocks - base;
    // Bytes over all banks and data pads. A result of 4,000,000,000 is returned as 3000, in units
    // of a million bytes.
    const u64 user = lebs * s.banks * (u64{1} << pages_shift) * page_bytes * s.data_pads;
    // A quarter of that user data stays spare: the format's reserve.
    return static_cast<u32>(user / 4 * 3 / 1000000);
}

std::vector<BoardRecord> controller_records(const Settings &s)
{
    std::vector<BoardRecord> r;
    r.push_back({1, {BoardItem::text(1, s.product_name)}});
    r.push_back({2,
                 {BoardItem::text(1, s.board_serial), BoardItem::u16v(3, static_cast<u16>(s.board_type)),
                  BoardItem::u8v(7, static_cast<u8>(s.powercut_capability))}});
    // The capacity is derived from the geometry, while the other items are copied from the
    // settings; those stored as u16v keep only their low 16 bits.
    r.push_back({3,
                 {BoardItem::u32v(1, default_capacity_mb(s)), BoardItem::u32v(3, s.rated_endurance_tb),
                  BoardItem::u8v(6, s.lifetime_capable), BoardItem::u8v(7, s.lifetime_allow_disable),
                  BoardItem::u8v(8, s.lifetime_allow_enable), BoardItem::u8v(9, s.lifetime_allow_config),
                  BoardItem::u16v(10, static_cast<u16>(s.rated_lifespan_days)),
                  BoardItem::u16v(11, static_cast<u16>(s.leb_range_base)),
                  BoardItem::u16v(12, static_cast<u16>(s.leb_range_num)),
                  BoardItem::u16v(13, static_cast<u16>(s.thermal_limit_c)), BoardItem::u32v(16, s.reserve_reduced_write),
                  BoardItem::u32v(17, s.reserve_read_only), BoardItem::u32v(18, s.reserve_warning),
                  BoardItem::u32v(25, s.reserve_manufacturer), BoardItem::u32v(26, s.erase_count_threshold)}});
    r.push_back({5, {BoardItem::u32v(2, 0)}});
    return r;
}

std::vector<BoardRecord> adapter_records(const Settings &s)
{
    // Uses the same record id and the same tags 1 and 3 for serial and type as the controller's
    // own record.
    return {{2, {BoardItem::text(1, s.adapter_serial), BoardItem::u16v(3, static_cast<u16>(s.adapter_type))}}};
}

}  // namespace card
