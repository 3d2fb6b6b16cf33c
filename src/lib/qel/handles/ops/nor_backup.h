// The per-card state that must outlive a virtual-controller change, kept in
// a reserved region of the card's NOR flash: the driver's history data
// block, every LEB's erase count and the media event log as compact XML,
// packed into one zlib stream. A format after the change restores it.
//
// Raw backup, little-endian: the history block (16,028 bytes), u32 n, n u32
// erase counts (all ones: bad or unknown), the log text with its NUL.
#ifndef QEL_HANDLES_OPS_NOR_BACKUP_H
#define QEL_HANDLES_OPS_NOR_BACKUP_H

#include <cstddef>
#include <cstdint>

#include "qel/qel.h"

struct csr_context;
struct zamtrel_ioctl_history_data;

namespace qel {

class vxm_handle;

inline constexpr uint32_t NOR_BACKUP_OFFSET = 0x1DE0000;
inline constexpr uint32_t NOR_BACKUP_BYTES = 0x20000;
// Erase counts are gathered in 64 KiB: the count word and at most 16,383
// counts (a card with as many or more LEBs is refused).
inline constexpr uint32_t NOR_BACKUP_COUNT_WORDS = 0x10000 / 4;

// The region's bytes [offset, offset + length): 0, 22 when the range leaves
// the region, -1 when the flash cannot be read (written).
int nor_backup_read(csr_context* csr, void* out, uint32_t length, uint32_t offset);
int nor_backup_write(csr_context* csr, const void* data, uint32_t length, uint32_t offset);
// The region into `out` (NOR_BACKUP_BYTES) as far as the deflate stream at
// its start goes (to its end, or to the piece where it is found damaged);
// the rest of `out` is zero. The flash is read word by word, so a backup is
// read in the time its stream needs, not the whole region's. 0, or -1 when
// the flash cannot be read.
int nor_backup_read_stream(csr_context* csr, uint8_t* out);

// Packs the raw backup into `out` (NOR_BACKUP_BYTES: the stream, then
// zeros): 0, 6 (memory), 11 (deflate) or 93 (the stream does not fit). A
// plain code; no record is written.
uint32_t pack_nor_backup(uint8_t* out, const zamtrel_ioctl_history_data& history, const uint32_t* counts,
                         const char* text);

// The backup of one detached controller into `out` (NOR_BACKUP_BYTES).
qel_result build_nor_backup(vxm_handle* device, error_record* err, uint8_t* out);

// The backup of two detached virtual controllers of one card, for the
// single controller a merge makes of them: summed usage, each LEB's larger
// erase count, both logs in the merged chip numbering with twice the pads.
// Code 8 when A is not detached, 96 (naming B) when B is not, 11 when the
// two are not halves of one card.
qel_result merge_nor_backup(vxm_handle* a, vxm_handle* b, error_record* err, uint8_t* out);

// Asks the driver to rewrite the board EEPROM for several virtual
// controllers (`multiple`) or one: the command's result, 1 when the device
// does not open.
int request_vc_mid_rewrite(vxm_handle* device, bool multiple, uint16_t argument);

// Restores a backup into a device in the format state. The whole backup is
// checked before anything is written: a stream that does not inflate or
// whose lengths leave what it inflated to (code 95), another LEB count
// (11), a log that is not a replayable log of this card (95, or 63 for a
// log of another card) change nothing. With `split`, only virtual
// controller `vc`'s half of the pads is restored, renumbered.
qel_result restore_nor_backup(vxm_handle* device, error_record* err, const uint8_t* blob, bool split, uint16_t vc);

// Chip numbers across a change: pads come in groups of four, alternating
// between the two controllers in the merged numbering.
uint32_t nor_backup_merged_chip(uint32_t chip, bool second);
// The chip of controller `vc` a merged chip is, or false when it is not one.
bool nor_backup_split_chip(uint32_t chip, uint16_t vc, uint32_t* out);

}  // namespace qel

#endif
