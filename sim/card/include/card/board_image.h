// Board information images: the 1,024-byte contents of the card's board
// EEPROMs, built by the card model's own generator.
//
// Two layouts exist on boards. The record layout packs records from byte 0:
// format byte 2, record id, u16 length L (the items and the 2-byte check
// that follow the header), items (tag, length, value bytes, numbers
// little-endian) and a u16 CRC-16 (polynomial 0x1021, start 0xFFFF, no
// reflection, no final XOR) of the item bytes; a 0x00 byte ends the list and
// the rest of the EEPROM reads erased (0xFF). The older section layout has a
// 16-byte header (version 1, seven u16 section offsets, CRC-8 of the 15
// bytes before it) and sections of type, payload length P and P payload
// bytes whose last byte is the CRC-8 (polynomial 0x07, start 0xFF) of the
// others.
#ifndef CARD_BOARD_IMAGE_H
#define CARD_BOARD_IMAGE_H

#include <zamtrel/zmt_types.h>

#include <string>
#include <vector>

namespace card {

struct Settings;

constexpr unsigned kBoardImageBytes = 1024;

u16 board_crc16(const u8 *p, std::size_t n);
u8 board_crc8(u8 init, const u8 *p, std::size_t n);

// One item of a record.
struct BoardItem {
    u8 tag = 0;
    std::vector<u8> value;
    static BoardItem u8v(u8 tag, u8 v);
    static BoardItem u16v(u8 tag, u16 v);
    static BoardItem u32v(u8 tag, u32 v);
    static BoardItem text(u8 tag, const std::string &s);
};

struct BoardRecord {
    u8 id = 0;  // 1 product, 2 board, 3 device, 4 adapter options, 5 NAND
    std::vector<BoardItem> items;
};

// The record image of `records`: packed from byte 0, each with its CRC, a
// 0x00 end byte, 0xFF after it. Records that do not fit are left out.
std::vector<u8> board_image_v2(const std::vector<BoardRecord> &records);

// One section of the older layout: its type and its payload without the
// trailing CRC-8 (the generator appends it).
struct BoardSection {
    u8 type = 0;
    std::vector<u8> payload;
};
// The section image: the header with the sections' offsets (at most seven,
// placed one after another from byte 16) and their CRCs.
std::vector<u8> board_image_v1(const std::vector<BoardSection> &sections);

// The default capacity (units of 10^6 bytes) that a card's device record
// gives: three quarters of the user data of the erase blocks in the card's
// LEB range.
u32 default_capacity_mb(const Settings &s);
// What the controller EEPROM (0xA0) of a card with these settings holds:
// product, board, device and NAND records naming the card.
std::vector<BoardRecord> controller_records(const Settings &s);
// What the adapter EEPROM (0xA8) holds: the adapter's board record.
std::vector<BoardRecord> adapter_records(const Settings &s);

}  // namespace card

#endif
