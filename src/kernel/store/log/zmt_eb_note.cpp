// EB notes and erase notes: building, and checking what is read back.
#include "store/log/zmt_eb_note.h"

#include <errno.h>

#include "kzmt_log.h"
#include "store/log/zmt_eb_header.h"

namespace {

int refuse(const char **why, const char *w) {
    if (why)
        *why = w;
    return -EINVAL;
}

}  // namespace

void zmt_eb_note_build(zmt_eb_note *n, u16 leb, u32 ec, u8 erased, u32 last_write,
                       const u32 *usable) {
    kzmt_memset(n, 0, sizeof(*n));
    zmt_packet_header_put(n->header, ZMT_OP_SYSTEM, ZMT_SYS_LBA_EB_NOTES + leb);
    n->erase_count = ec + (erased ? 1 : 0);
    n->last_write = last_write;
    for (u32 b = 0; usable && b < 8; b++)
        n->usable[2 * b] = n->usable[2 * b + 1] = usable[b];
}

void zmt_erase_note_build(zmt_erase_note *n, u16 leb, u32 ec, u32 last_write, const u32 *pad_mask) {
    kzmt_memset(n, 0, sizeof(*n));
    zmt_packet_header_put(n->header, ZMT_OP_SYSTEM, ZMT_SYS_LBA_ERASE_NOTE);
    n->with_masks = pad_mask ? 1 : 0;
    n->leb = leb;
    n->erase_count = ec;
    n->last_write = last_write;
    if (pad_mask)
        kzmt_memcpy(n->pad_mask, pad_mask, sizeof(n->pad_mask));
}

int zmt_eb_note_parse(const u8 *buf, u32 len, u32 lebs, u16 *leb, const char **why) {
    *leb = 0xFFFF;
    if (len < ZMT_NOTE_BYTES)
        return refuse(why, "short EB note");
    zmt_packet_header h = zmt_packet_header_get(buf);
    if (h.opcode != ZMT_OP_SYSTEM)
        return refuse(why, "not a system packet");
    if (h.lba < ZMT_SYS_LBA_EB_NOTES || h.lba - ZMT_SYS_LBA_EB_NOTES >= 0xFFFF)
        return refuse(why, "not an EB note");
    if (h.lba - ZMT_SYS_LBA_EB_NOTES >= lebs)
        return refuse(why, "EB note of an LEB outside the channel");
    *leb = (u16)(h.lba - ZMT_SYS_LBA_EB_NOTES);
    if (why)
        *why = nullptr;
    return 0;
}

int zmt_erase_note_parse(const u8 *buf, u32 len, u32 lebs, u16 *leb, const char **why) {
    *leb = 0xFFFF;
    if (len < ZMT_NOTE_BYTES)
        return refuse(why, "short erase note");
    zmt_packet_header h = zmt_packet_header_get(buf);
    if (h.opcode != ZMT_OP_SYSTEM || h.lba != ZMT_SYS_LBA_ERASE_NOTE)
        return refuse(why, "not an erase note");
    zmt_erase_note n;
    kzmt_memcpy(&n, buf, sizeof(n));
    if (n.with_masks > 1)
        return refuse(why, "erase note with a bad mask flag");
    if (n.leb == 0xFFFF || n.leb >= lebs)
        return refuse(why, "erase note of an LEB outside the channel");
    *leb = n.leb;
    if (why)
        *why = nullptr;
    return 0;
}
