// The two notes the log writes about LEBs: the EB note (an erased LEB's
// erase count and usable pads) and the erase note (written before an erase
// so that an interrupted one is finished at the next attach).
//
// Notes read back from media are outside input: the parsers check opcode,
// system LBA, flags and the LEB number against the caller's LEB count
// before anything may index per-LEB state with it. No locks; any context.
#ifndef ZMT_EB_NOTE_H
#define ZMT_EB_NOTE_H

#include <stddef.h>
#include <zamtrel/zmt_types.h>

#include "channel/zmt_sys_lba.h"

enum { ZMT_NOTE_BYTES = 88 };

struct zmt_eb_note {
    u8 header[8];           // opcode 0xA0, LBA ZMT_SYS_LBA_EB_NOTES + LEB
    u32 erase_count;        // plus 1 when written right after the erase
    u32 last_write;
    u64 zero;
    u32 usable[16];         // bank b's usable-pad mask at 2b and 2b + 1
};
static_assert(sizeof(struct zmt_eb_note) == ZMT_NOTE_BYTES, "EB note size");
static_assert(offsetof(struct zmt_eb_note, usable) == 24, "usable masks at 24");

struct zmt_erase_note {
    u8 header[8];           // opcode 0xA0, LBA ZMT_SYS_LBA_ERASE_NOTE
    u8 zero8;
    u8 with_masks;          // 1: pad masks follow
    u16 leb;
    u32 zero12;
    u32 erase_count;
    u32 last_write;
    u32 pad_mask[16];       // (bank b, plane p) at 2b + p
};
static_assert(sizeof(struct zmt_erase_note) == ZMT_NOTE_BYTES, "erase note size");
static_assert(offsetof(struct zmt_erase_note, leb) == 10, "LEB at 10");
static_assert(offsetof(struct zmt_erase_note, pad_mask) == 24, "pad masks at 24");

// usable: 8 bank masks, or null for none.
void zmt_eb_note_build(struct zmt_eb_note *n, u16 leb, u32 erase_count, u8 erased, u32 last_write,
                       const u32 *usable);
// pad_mask: 16 masks, or null (the note then says no masks follow).
void zmt_erase_note_build(struct zmt_erase_note *n, u16 leb, u32 erase_count, u32 last_write,
                          const u32 *pad_mask);

// Check a note read from media of len bytes against a channel of lebs LEBs:
// 0 with *leb; -EINVAL with the reason in *why (when given).
int zmt_eb_note_parse(const u8 *buf, u32 len, u32 lebs, u16 *leb, const char **why);
int zmt_erase_note_parse(const u8 *buf, u32 len, u32 lebs, u16 *leb, const char **why);

#endif
