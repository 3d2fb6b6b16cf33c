// MAC header of an LEB: eight bytes that say how the LEB is whitened and
// which pads of bank 0, plane 0 were usable when it was written, protected
// by the software BCH code, whitened in software (never by the controller)
// and repeated so that each data pad of the bank holds one whole copy.
//
// Build and decode touch only the buffers given and the codec's work areas:
// no lock, no allocation, no sleep; one caller per codec at a time.
#ifndef ZMT_MAC_HEADER_H
#define ZMT_MAC_HEADER_H

#include <zamtrel/zmt_types.h>

struct zmt_bch;
struct zmt_nand_geometry;

struct zmt_mac_header {
    u16 seed;     // 1 .. 65534, 0 in raw media mode; 0xFFFF when erased
    u16 scheme;   // 1 legacy, 2 first generation, 3 second generation
    u8 mask[4];   // pad p of bank 0, plane 0 usable (p = 0 .. 29)
};
static_assert(sizeof(struct zmt_mac_header) == 8, "MAC header is 8 bytes");

enum { ZMT_MAC_PAD_MASK = 0x3FFFFFFFu, ZMT_MAC_COPIES_MAX = 32 };

// Codec row for a channel of `data_pads` data pads: 0 or 1, or -22 when no
// MAC code covers so many pads.
int zmt_mac_codec_row(u32 data_pads);

// Writes the whole chunk: each codeword byte `reps` times in order, the
// rest from the generator (one step per byte). `whiten` scrambles bytes 2-7.
void zmt_mac_header_build(struct zmt_bch *bch, const struct zmt_mac_header *hdr, u8 *chunk, u32 reps,
                          u32 chunk_len, u32 gen_state[2], int whiten);
// Decodes the copies of a header chunk of `chunk_len` bytes. Check mode
// (both out masks given, always dewhitens): 0 when a copy decoded, -2 when
// at least the geometry's minimum data pads of copies read erased, else -22.
// Parse mode (no masks): the first good copy (0), 0 with seed 0xFFFF when
// enough copies are erased, else -22.
int zmt_mac_header_decode(struct zmt_bch *bch, const u8 *chunk, u32 chunk_len, struct zmt_mac_header *out,
                          u16 leb, const struct zmt_nand_geometry *geom, int skip_ecc, int dewhiten,
                          u32 *mask_union, u32 *mask_inter);
int zmt_mac_header_check(struct zmt_bch *bch, const u8 *chunk, u32 chunk_len, u16 leb,
                         const struct zmt_nand_geometry *geom, int skip_ecc, u32 *mask_union, u32 *mask_inter);
int zmt_mac_header_parse(struct zmt_bch *bch, const u8 *chunk, u32 chunk_len, struct zmt_mac_header *out,
                         u16 leb, const struct zmt_nand_geometry *geom, int skip_ecc, int dewhiten);

// Reads an LEB's header from all its copies (dewhitened), as a power-on
// does before it knows the LEB's pads: -2 when at least the geometry's
// minimum data pads of copies read erased and at most one copy holds a
// header (a pad whose erase failed keeps the header it held); else 0 with
// the header that the most copies hold; -22 when no copy decodes or two
// different headers have as many copies.
int zmt_mac_header_read(struct zmt_bch *bch, const u8 *chunk, u32 chunk_len, struct zmt_mac_header *out,
                        const struct zmt_nand_geometry *geom, int skip_ecc);

#endif
