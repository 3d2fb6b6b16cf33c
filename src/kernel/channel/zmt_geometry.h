// Media addresses and the NAND geometry of a channel.
//
// Three address forms name a byte of an LEB:
//   packed physical (zmt_paddr): LEB in bits 0-15, LEB page in bits 16-31,
//     byte offset inside the page in bits 32-63; the offset counts data bytes
//     (data form) or media bytes including the ECC check bytes of every chunk
//     (raw form); the caller knows which;
//   linear (zmt_nv_addr): byte position inside the LEB's data space in bits
//     0-31, LEB in bits 32-47, bits 48-63 carried through for the caller.
// LEB 0xFFFF means "no LEB". LEB pages are numbered bank-fastest: page p is in
// bank p mod banks and NAND page row p / banks.
//
// Every function here is pure arithmetic over the channel's geometry block and
// the LEB map records: no lock, no allocation, no sleep; safe in interrupt
// context. The geometry block is written only by reset-and-configure and NAND
// identification while the channel serves no request.
#ifndef ZMT_GEOMETRY_H
#define ZMT_GEOMETRY_H

#include <zamtrel/zmt_types.h>

struct zamtrel_channel;

typedef u64 zmt_paddr;
typedef u64 zmt_nv_addr;

enum { ZMT_NO_LEB = 0xFFFF };

// Unpacked physical address; its little-endian image is the packed value.
struct zmt_paddr_rec {
    u16 leb;
    u16 page;
    u32 offset;
};
static_assert(sizeof(struct zmt_paddr_rec) == 8, "paddr record is 8 bytes");

// Unpacked linear address; conversions write position and leb only.
struct zmt_nv_rec {
    u32 position;
    u16 leb;
    u16 high;
};
static_assert(sizeof(struct zmt_nv_rec) == 8, "linear record is 8 bytes");

static inline zmt_paddr zmt_paddr_pack(u16 leb, u16 page, u32 offset)
{
    return (u64)leb | ((u64)page << 16) | ((u64)offset << 32);
}
static inline struct zmt_paddr_rec zmt_paddr_unpack(zmt_paddr p)
{
    struct zmt_paddr_rec r = {(u16)p, (u16)(p >> 16), (u32)(p >> 32)};
    return r;
}
static inline zmt_paddr zmt_paddr_rec_pack(const struct zmt_paddr_rec *r)
{
    return zmt_paddr_pack(r->leb, r->page, r->offset);
}
static inline zmt_nv_addr zmt_nv_pack(u16 leb, u32 position, u16 high)
{
    return (u64)position | ((u64)leb << 32) | ((u64)high << 48);
}
static inline struct zmt_nv_rec zmt_nv_unpack(zmt_nv_addr a)
{
    struct zmt_nv_rec r = {(u32)a, (u16)(a >> 32), (u16)(a >> 48)};
    return r;
}
static inline zmt_nv_addr zmt_nv_rec_pack(const struct zmt_nv_rec *r)
{
    return zmt_nv_pack(r->leb, r->position, r->high);
}

// The channel's geometry block; u32 fields unless noted, in this order.
struct zmt_nand_geometry {
    u32 num_erase_blocks;      // LEBs of the channel (below 0xFFFF)
    u32 planes;                // 1, or 2 in two-plane mode
    u32 blocks_per_chip;       // erase blocks per chip as addressed
    u32 block_range_base;      // first chip erase block of LEB 0
    u32 banks;                 // 1 or a power of two
    u32 data_pads;
    u32 parity_width;          // 0 or 1
    u32 total_pads;            // data_pads + parity_width, at most 32
    u32 hw_lanes;              // pad lanes the controller is configured for
    u32 used_lanes;            // 24 in the 24 + 1 layout, else total_pads
    u32 dies;
    u32 min_pads;
    u32 min_data_pads;
    u32 block_num_pages;       // LEB pages per LEB
    u32 leb_data_bytes;
    u32 min_leb_data_bytes;
    u32 leb_raw_bytes;
    u16 reserved_footer_pages; // pages taken out of LEBs flagged for it
    u16 pad0;
    u32 nand_raw_page_bytes;   // NAND page data + spare
    u32 nand_page_data_bytes;
    u32 nand_spare_bytes;
    u32 page_size;             // data bytes of one LEB page, all data pads
    u32 raw_page_bytes;
    u32 min_page_size;
    u32 max_transfer_size;     // alignment x 0xFFFFFF
    u32 alignment;             // 8
    u32 further_word;          // 3
    u32 second_alignment;      // 8, or 10 in the 30-pad layout
    u32 pad_grouping;          // pads per group | group shift << 8
    u32 default_sector_size;   // 512
    u32 default_packet_stride; // sector size + alignment
    u32 default_capacity_mb;
    u32 rated_endurance;
    u32 ecc_correctable;
    u32 ecc_hw_correction;
    u32 ecc_symbol_bits;
    u32 ecc_chunk_size;
    u32 ecc_chunk_size_raw;
    u32 ecc_check_bytes;       // per chunk, rounded up to the alignment
    u32 ecc_expected_bits;
};

// Media bytes a packet carries besides its sector: the default stride less
// the default sector, which is the alignment word.
static inline u32 zmt_packet_overhead(const struct zmt_nand_geometry *g)
{
    return g->default_packet_stride > g->default_sector_size ? g->default_packet_stride - g->default_sector_size
                                                             : g->alignment;
}

// The erase-block layout handed down by the log.
struct zmt_eb_layout {
    u32 leading_bytes;   // media packet header chunk and erase-block header
    u32 trailing_bytes;
    u32 packet_bytes;    // data bytes of a packet
    u32 packet_stride;   // media bytes of a packet including its header
};

// Capacities and masks; 0 for LEB 0xFFFF and for LEBs outside the map.
u32 zmt_bank_capacity(const struct zamtrel_channel *ch, u16 leb, u32 bank);
u32 zmt_bank_raw_capacity(const struct zamtrel_channel *ch, u16 leb, u32 bank);
u32 zmt_page_capacity(const struct zamtrel_channel *ch, u16 leb, u16 page);
u32 zmt_page_raw_capacity(const struct zamtrel_channel *ch, u16 leb, u16 page);
u32 zmt_leb_row_capacity(const struct zamtrel_channel *ch, u16 leb);
u32 zmt_leb_capacity(struct zamtrel_channel *ch, u16 leb);  // cached per LEB
u32 zmt_leb_raw_capacity(const struct zamtrel_channel *ch, u16 leb);
void zmt_leb_capacity_invalidate(struct zamtrel_channel *ch, u16 leb);
u32 zmt_leb_usable_pages(const struct zamtrel_channel *ch, u16 leb);
u32 zmt_bank_pad_mask(const struct zamtrel_channel *ch, u16 leb, u32 bank);
u32 zmt_page_pad_mask(const struct zamtrel_channel *ch, u16 leb, u16 page);
u32 zmt_bank_plane0_raw_bytes(const struct zamtrel_channel *ch, u16 leb, u32 bank);
u32 zmt_page_plane0_raw_bytes(const struct zamtrel_channel *ch, u16 leb, u16 page);
u32 zmt_bank_plane0_data_bytes(const struct zamtrel_channel *ch, u16 leb, u32 bank);
u32 zmt_plane_raw_capacity(const struct zamtrel_channel *ch, u16 leb, u32 bank, u32 plane);
u32 zmt_plane_data_capacity(const struct zamtrel_channel *ch, u16 leb, u32 bank, u32 plane);
u32 zmt_plane_data_offset(const struct zamtrel_channel *ch, u16 leb, u32 bank, u32 plane);

// Offset conversions between the data and the raw form.
u32 zmt_data_to_raw_offset(const struct zamtrel_channel *ch, u32 offset);
u32 zmt_raw_to_data_offset(const struct zamtrel_channel *ch, u32 raw);

// Address conversions.
u32 zmt_paddr_to_raw_paddr(const struct zamtrel_channel *ch, zmt_paddr p, struct zmt_paddr_rec *out);
void zmt_raw_paddr_to_paddr(const struct zamtrel_channel *ch, zmt_paddr raw, struct zmt_paddr_rec *out);
u32 zmt_paddr_pad_offset(const struct zamtrel_channel *ch, zmt_paddr raw);
u32 zmt_page_nv_offset(const struct zamtrel_channel *ch, u16 leb, u16 page);
void zmt_paddr_to_nv_addr(const struct zamtrel_channel *ch, zmt_paddr p, struct zmt_nv_rec *out, u32 *bank_capacity);
void zmt_raw_paddr_to_nv_addr(const struct zamtrel_channel *ch, zmt_paddr raw, struct zmt_nv_rec *out);
void zmt_nv_addr_to_paddr(const struct zamtrel_channel *ch, zmt_nv_addr a, struct zmt_paddr_rec *out);
u32 zmt_nv_addr_to_raw_paddr(const struct zamtrel_channel *ch, zmt_nv_addr a, struct zmt_paddr_rec *out);
u32 zmt_paddr_to_chip(const struct zamtrel_channel *ch, zmt_paddr raw, u32 delta, u32 failed_pad, u32 *byte_index);

// Cursors; 0, or -22 at the end of the LEB.
int zmt_nv_addr_advance(struct zamtrel_channel *ch, struct zmt_nv_rec *a, u32 n);
int zmt_paddr_next_page(const struct zamtrel_channel *ch, struct zmt_paddr_rec *p);
int zmt_paddr_advance(const struct zamtrel_channel *ch, struct zmt_paddr_rec *p, u32 n);
int zmt_raw_paddr_advance(const struct zamtrel_channel *ch, struct zmt_paddr_rec *p, u32 n);

// Stores the layout whole; a changed layout forgets the LEBs' cached packet
// ends (their capacities stay).
void zmt_set_eb_layout(struct zamtrel_channel *ch, const struct zmt_eb_layout *layout);

// Chip index of (bank, plane, pad) in the 480-chip numbering.
static inline u32 zmt_chip_index(u32 bank, u32 plane, u32 pad, u32 planes, u32 total_pads)
{
    return bank * planes * total_pads + plane * total_pads + pad;
}

// The (k + 1)-th set bit of mask, counted from bit 0; 32 when there is none.
static inline u32 zmt_nth_set_bit(u32 mask, u32 k)
{
    for (u32 bit = 0; bit < 32; bit++) {
        if (mask & (1u << bit)) {
            if (k == 0)
                return bit;
            k--;
        }
    }
    return 32;
}

#endif
