// The NAND parts a card can carry: their five published ID bytes and the
// geometry and features the chips have. A card whose ID is not listed carries
// a generic chip whose geometry comes from its settings.
#ifndef CARD_NAND_PARTS_H
#define CARD_NAND_PARTS_H

#include <zamtrel/zmt_types.h>

#include <array>
#include <cstddef>
#include <span>

namespace card {

struct NandPart {
    std::array<u8, 5> id;
    u32 page_bytes;      // data bytes of a page
    u32 spare_bytes;     // spare bytes of a page
    u8 multi_level;      // 1: more than one bit per cell
    u8 pages_shift;      // log2 pages per erase block
    u8 dies;             // dies in the package
    u8 block_shift;      // log2 of one die's block address space
    u32 blocks_per_die;  // erase blocks that exist on a die
    u8 cell_mode_feature;  // accepts feature 0x91
    u8 feature_92;         // accepts feature 0x92
};

// Every part of the table, in table order.
std::span<const NandPart> nand_parts();
// The part whose five ID bytes equal `id`, or null.
const NandPart *find_nand_part(const u8 *id5);

// Address form the part's chips take for a two-plane full read (READ2P):
// 1: column 0, row 0, column 1, row 1 (optionally the same ten again);
// 2: row 0, row 1, two zero bytes, row 0, column 0, two zero bytes, row 1,
//    column 1; 3: row 0, row 1, column 0, row 0, column 0, column 1, row 1,
//    column 1. Decided by maker, as the chips' command sets are; a generic
//    chip (null) takes form 1.
unsigned two_plane_read_form(const NandPart *part);

// ONFI makers (feature addresses 0x01, 0x10 and the part's own) versus
// toggle-mode makers (0x01, 0x02).
bool nand_maker_is_onfi(u8 maker);

}  // namespace card

#endif
