// The NAND part table of the card: chips as their makers publish them.
#include <card/nand_parts.h>

#include <cstring>

namespace card {
namespace {

// id, page, spare, multi-level, pages shift, dies, block shift, blocks per
// die, cell-mode feature 0x91, feature 0x92.
constexpr NandPart kParts[] = {
    {{0x2c, 0x88, 0x04, 0x4b, 0xa9}, 8192, 448, 1, 8, 1, 12, 4096, 1, 1},
    {{0x2c, 0x88, 0x05, 0xc6, 0x89}, 4096, 224, 1, 8, 2, 12, 4096, 0, 0},
    {{0x2c, 0x68, 0x01, 0xa6, 0x89}, 4096, 224, 0, 7, 2, 12, 4096, 0, 0},
    {{0x2c, 0x68, 0x04, 0x46, 0x89}, 4096, 224, 1, 8, 1, 12, 4096, 0, 0},
    {{0x2c, 0x68, 0x00, 0x27, 0xa9}, 8192, 448, 0, 7, 1, 12, 4096, 0, 1},
    {{0x2c, 0xa8, 0x05, 0xcb, 0xa9}, 8192, 448, 1, 8, 2, 12, 4096, 1, 1},
    {{0x2c, 0x88, 0x01, 0xa7, 0xa9}, 8192, 448, 0, 7, 2, 12, 4096, 0, 1},
    {{0x89, 0x68, 0x24, 0x46, 0xa9}, 4096, 224, 1, 8, 1, 12, 4096, 0, 0},
    {{0x89, 0x88, 0x25, 0xc6, 0xa9}, 4096, 224, 1, 8, 2, 12, 4096, 0, 0},
    {{0x89, 0x88, 0x24, 0x48, 0xa9}, 8192, 448, 1, 8, 1, 12, 4096, 0, 1},
    {{0x89, 0x88, 0x24, 0x4b, 0xa9}, 8192, 448, 1, 8, 1, 12, 4096, 0, 1},
    {{0x89, 0xa8, 0x25, 0xcb, 0xa9}, 8192, 448, 1, 8, 2, 12, 4096, 0, 1},
    {{0x89, 0x68, 0x20, 0x27, 0xa9}, 8192, 448, 0, 7, 1, 12, 4096, 0, 1},
    {{0x89, 0x88, 0x21, 0xa7, 0xa9}, 8192, 448, 0, 7, 2, 12, 4096, 0, 1},
    {{0x89, 0x48, 0x20, 0x26, 0xa9}, 4096, 224, 0, 7, 1, 12, 4096, 0, 0},
    {{0x89, 0x68, 0x21, 0xa6, 0xa9}, 4096, 224, 0, 7, 2, 12, 4096, 0, 0},
    {{0x98, 0xd5, 0x91, 0x26, 0x76}, 4096, 224, 0, 6, 1, 13, 8192, 0, 0},
    {{0x98, 0xde, 0x95, 0x32, 0x7a}, 8192, 448, 1, 7, 1, 14, 8200, 0, 0},
    {{0x98, 0x3a, 0xa5, 0x82, 0x7a}, 8192, 640, 1, 8, 2, 13, 4164, 0, 0},
    {{0x98, 0xd7, 0xd1, 0x22, 0x7a}, 8192, 576, 0, 6, 2, 13, 4148, 0, 0},
    {{0xec, 0xde, 0xd5, 0x7a, 0x58}, 8192, 640, 1, 7, 2, 13, 4152, 0, 0},
    {{0xec, 0xd7, 0x51, 0x6a, 0x58}, 8192, 640, 0, 6, 2, 13, 4152, 0, 0},
    {{0xec, 0xd7, 0x55, 0xb6, 0x78}, 4096, 128, 1, 7, 2, 12, 4096, 0, 0},
    {{0xec, 0xd5, 0x14, 0xb6, 0x74}, 4096, 128, 1, 7, 1, 12, 4096, 0, 0},
    {{0xec, 0xd5, 0x51, 0xa6, 0x68}, 4096, 128, 0, 6, 2, 12, 4096, 0, 0},
    {{0xec, 0xd3, 0x10, 0xa6, 0x64}, 4096, 128, 0, 6, 1, 12, 4096, 0, 0},
    {{0xec, 0xd3, 0x51, 0x95, 0x58}, 2048, 64, 0, 6, 2, 12, 4096, 0, 0},
    {{0xec, 0xde, 0x00, 0x15, 0x10}, 2048, 64, 0, 6, 1, 7, 128, 0, 0},
    {{0x45, 0x58, 0x95, 0x32, 0x7a}, 8192, 448, 1, 7, 1, 13, 8192, 0, 0},
    {{0xad, 0xde, 0x95, 0x9a, 0x78}, 8192, 448, 1, 8, 1, 12, 4096, 0, 0},
};

}  // namespace

std::span<const NandPart> nand_parts() { return kParts; }

const NandPart *find_nand_part(const u8 *id5)
{
    for (const NandPart &p : kParts)
        if (std::memcmp(p.id.data(), id5, 5) == 0) return &p;
    return nullptr;
}

unsigned two_plane_read_form(const NandPart *part)
{
    if (!part) return 1;
    static const u8 kSamsungThird[2][5] = {{0xec, 0xde, 0xd5, 0x7a, 0x58}, {0xec, 0xd7, 0x51, 0x6a, 0x58}};
    for (const auto &id : kSamsungThird)
        if (std::memcmp(part->id.data(), id, 5) == 0) return 3;
    switch (part->id[0]) {
    case 0x98: return 3;  // Toshiba
    case 0xec:            // Samsung
    case 0xad: return 2;  // Hynix
    default: return 1;    // Micron, Intel and the rest
    }
}

bool nand_maker_is_onfi(u8 maker) { return maker == 0x2c || maker == 0x89; }

}  // namespace card
