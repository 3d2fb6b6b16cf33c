// The command-ring writer: every register write that makes up a NAND command
// sequence becomes one 8-byte ring entry {value; BAR offset of the target};
// the controller fetches new entries when the doorbell announces them.
//
// All builders run under the channel's issue lock "zmt_issue", or while the
// channel is quiesced or being configured; the ring indices and the per-bank
// state need no further lock. Nothing here sleeps or allocates.
#ifndef ZMT_CMD_RING_H
#define ZMT_CMD_RING_H

#include <zamtrel/zmt_types.h>

#include "kscatter.h"
#include "channel/zmt_geometry.h"

struct zamtrel_channel;
struct brevon_request;
struct brevon_flush_record;

enum {
    ZMT_CMD_RING_ENTRIES = 0x20000,
    ZMT_CMD_RING_BYTES = ZMT_CMD_RING_ENTRIES * 8,
};

// NAND operations of a bank command word.
enum {
    BREVON_NAND_READ = 0, BREVON_NAND_PROGRAM = 1, BREVON_NAND_RESET = 2, BREVON_NAND_ERASE = 3,
    BREVON_NAND_READ2P = 5, BREVON_NAND_PROGRAM2P = 6, BREVON_NAND_ERASE2P = 7, BREVON_NAND_RANDREAD = 8,
    BREVON_NAND_RANDREAD2P = 9, BREVON_NAND_CONTREAD = 10, BREVON_NAND_NOOP = 11, BREVON_NAND_EQUALIZE = 13,
    BREVON_NAND_CACHEPROGRAM = 14,
};

// One entry addressed to a register of the controller window.
void brevon_push_window(struct zamtrel_channel *ch, u32 window_off, u32 value);
// One entry addressed to a BAR offset (DMA engines).
void brevon_push_bar(struct zamtrel_channel *ch, u32 bar_off, u32 value);
void brevon_push_bank_param(struct zamtrel_channel *ch, u32 value);
void brevon_push_bank_param_pair(struct zamtrel_channel *ch, u32 first, u32 second);
void brevon_end_bank_command(struct zamtrel_channel *ch, struct brevon_request *req, u32 bank);
// Announces new entries; full fences around the doorbell writes.
void brevon_ring_doorbell(struct zamtrel_channel *ch);

// Address cycles: one byte in all four lanes.
static inline u32 brevon_addr_cycle_word(u8 b)
{
    return (u32)b | (u32)b << 8 | (u32)b << 16 | (u32)b << 24;
}
u32 brevon_row_address(const struct zamtrel_channel *ch, u16 leb, u16 page, u32 plane, u32 bank);

void brevon_build_erase(struct zamtrel_channel *ch, struct brevon_request *req, u16 leb);
void brevon_build_flush_program(struct zamtrel_channel *ch, struct brevon_flush_record *rec, zmt_paddr pos);
void brevon_push_flush_command(struct zamtrel_channel *ch, struct brevon_flush_record *rec);
// Packetizer pad commands for pad bytes; returns how many were written.
u32 brevon_push_pad_commands(struct zamtrel_channel *ch, u32 pad);
u32 brevon_push_write_plane_descriptor(struct zamtrel_channel *ch, u16 leb, u32 bank, u32 plane);

// DMA descriptors; direction 0 toward the card, 1 toward the host.
void brevon_push_dma_descriptor(struct zamtrel_channel *ch, u64 bus, u32 length, u32 direction, u32 last);

// Cursor over a DMA view (the request's data, or a buffer the request
// carries) while it is described to an engine; one cursor per piece of work
// and direction, kept by the caller for as long as that work is issued.
struct brevon_dma_cursor {
    struct brevon_request *req;    // charged for the descriptors
    const kzmt_dma_map *view;
    const kzmt_sgl_entry *entry;   // current segment
    u64 seg_addr;
    u32 seg_len;
    u32 seg_used;
    u32 direction;
    u64 pend_addr;                 // descriptor being built
    u32 pend_len;
    u32 sent;                      // bytes given to descriptors
    u32 skipped;                   // bytes passed over without a descriptor
    u8 started;
};
void brevon_dma_cursor_init(struct brevon_dma_cursor *cur, struct brevon_request *req, u32 direction);
// Passes over the next `bytes` of the view without describing them (host
// bytes a read does not deliver).
void brevon_dma_skip(struct brevon_dma_cursor *cur, u32 bytes);
// Describes the next `bytes` of the view and writes the last descriptor of
// the piece; on the read engine it carries the last mark when the view is
// used up and the chain head has nothing left to issue, or at every fifth
// unmarked request end.
void brevon_emit_request_dma(struct brevon_dma_cursor *cur, u32 bytes);
// 0 when every byte of the request was described or skipped (zero-fill
// writes and check-reads excepted, and anything on a failed channel), else
// logs the mismatch and -5.
int brevon_check_request_transfer(struct brevon_dma_cursor *cur);

// Read builders: one page piece of n raw bytes at a raw address, and a read
// of n data bytes from the request's raw address split into page pieces
// (-22 when it would span LEBs).
void brevon_build_read(struct zamtrel_channel *ch, struct brevon_request *req, zmt_paddr raw, u32 n);
int brevon_split_read(struct zamtrel_channel *ch, struct brevon_request *req, u32 n);
// Read plane descriptors of one page piece; returns the plane-0 transfer
// size, fills the per-plane sizes and chip byte offsets.
void brevon_push_read_plane_descriptors(struct zamtrel_channel *ch, struct brevon_request *req, u16 leb,
                                        u32 bank, u32 raw_offset, u32 bytes, u32 xfer[2], u32 offset[2]);

u32 brevon_paired_page_stride(const struct zamtrel_channel *ch);
void brevon_set_default_packet_type(struct zamtrel_channel *ch, u32 type);
static inline u32 brevon_bank_address_slot(u32 k) { return 3 * k; }

#endif
