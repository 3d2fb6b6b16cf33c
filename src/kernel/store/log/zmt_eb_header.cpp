// Entry sizes by opcode, and the erase-block header.
#include "store/log/zmt_eb_header.h"

#include <errno.h>

#include "kzmt_log.h"

// The data and system tests run before the switch, so they take precedence over the single opcodes
// listed there. An opcode matched nowhere is invalid, which zmt_entry_size turns into -EINVAL with
// a size of 0.
zmt_entry_kind zmt_entry_kind_of(u8 op) {
    if (zmt_op_is_data(op))
        return ZMT_ENTRY_DATA;
    if (zmt_op_is_system(op))
        return ZMT_ENTRY_SYSTEM;
    switch (op) {
    case ZMT_OP_EB_OPENER: return ZMT_ENTRY_EB_OPENER;
    case ZMT_OP_EB_FOOTER: return ZMT_ENTRY_EB_FOOTER;
    case ZMT_OP_CHECKPOINT:
    case ZMT_OP_MD_HEADER: return ZMT_ENTRY_NOTE40;
    case ZMT_OP_MD_BLOCK: return ZMT_ENTRY_MD_BLOCK;
    case ZMT_OP_SHUTDOWN: return ZMT_ENTRY_SHUTDOWN;
    case ZMT_OP_FORMAT_NOTE:
    case 0x8E:
    case 0x8F: return ZMT_ENTRY_ONE_PACKET;
    case 0xF3:
    case 0xF7:
    case 0xFA:
    case 0xFF: return ZMT_ENTRY_FILL;
    default: return ZMT_ENTRY_INVALID;
    }
}

int zmt_entry_size(u8 op, const zmt_entry_sizes *s, u32 *size) {
    *size = 0;
    switch (zmt_entry_kind_of(op)) {
    case ZMT_ENTRY_DATA:
    case ZMT_ENTRY_SYSTEM:
    case ZMT_ENTRY_ONE_PACKET: *size = s->packet; break;
    case ZMT_ENTRY_EB_OPENER: *size = s->header_bytes; break;
    case ZMT_ENTRY_EB_FOOTER: *size = s->trailer_bytes; break;
    case ZMT_ENTRY_NOTE40: *size = 40; break;
    // A metadata block is its 4096 bytes plus the packet overhead: an overhead of 8 gives 4104.
    case ZMT_ENTRY_MD_BLOCK: *size = s->overhead + 4096; break;
    case ZMT_ENTRY_SHUTDOWN: *size = 48; break;
    case ZMT_ENTRY_FILL: *size = s->overhead; break;
    case ZMT_ENTRY_INVALID: return -EINVAL;
    }
    return 0;
}

int zmt_build_eb_header(u8 *area, u32 area_bytes, u32 off, const zmt_eb_header_fields *f) {
    // Testing off first keeps the unsigned subtraction from wrapping. An area of 20000 with off
    // 4000 leaves 16000, less than the 16584 needed, and is refused.
    if (off > area_bytes || area_bytes - off < ZMT_EB_HEADER_BYTES)
        return -EINVAL;
    // The fill covers the whole area, so it must come before the header is copied in.
    kzmt_memset(area, 0xFA, area_bytes);
    zmt_eb_header h;
    kzmt_memset(&h, 0, sizeof(h));
    // The LEB number is added to the base LBA, then split into bits 48 and up, 32 to 47, and the
    // low 32; zmt_eb_header_check subtracts the base to get the LEB back.
    u64 lba = ZMT_SYS_LBA_EB_HEADERS + f->leb;
    h.opcode = ZMT_OP_EB_OPENER;
    h.lba_hi = (u8)(lba >> 48);
    h.lba_mid = (u16)(lba >> 32);
    h.lba_lo = (u32)lba;
    h.one_a = h.one_b = h.one_c = 1;
    // Bit 1 is set in every header: 3 when worn, 2 otherwise.
    h.flags = (u8)(2 | (f->worn ? 1 : 0));
    h.version = ZMT_EB_HEADER_VERSION;
    h.header_bytes = f->header_bytes;
    h.erase_count = f->erase_count;
    h.open_time = f->open_time;
    h.header_tag = f->header_tag;
    if (f->pad_mask)
        kzmt_memcpy(h.pad_mask, f->pad_mask, sizeof(h.pad_mask));
    h.trailer_bytes = f->trailer_bytes;
    h.sequence = f->sequence;
    h.log_id = 1;
    // Without a log-info record these fields keep the zeros from the memset.
    if (const zmt_log_info *i = f->info) {
        h.fast_rescan = (u8)i->fast_rescan;
        h.features = (u8)((i->persistent_trim ? ZMT_EB_FEATURE_TRIM : 0) |
                          (i->atomic_writes ? ZMT_EB_FEATURE_ATOMIC : 0));
        h.format_sequence = i->format_sequence;
        kzmt_memcpy(h.volume_id, i->volume_id, sizeof(h.volume_id));
        h.sector_size = i->sector_size;
        h.capacity = i->capacity;
        h.format_word = i->format_word;
        // Cache is bit 0 and sparse bit 2, so both together store 5.
        h.layout_flags = (u8)((i->cache_format ? ZMT_EB_LAYOUT_CACHE : 0) |
                              (i->sparse_format ? ZMT_EB_LAYOUT_SPARSE : 0));
    }
    kzmt_memcpy(area + off, &h, sizeof(h));
    return 0;
}

int zmt_eb_header_check(const zmt_eb_header *h, u16 leb, const char **why) {
    const char *w = nullptr;
    int rc = -EINVAL;
    // Erased is tested first and has its own code, so a caller can tell an unwritten LEB from a
    // bad header.
    if (h->opcode == ZMT_OP_ERASED) {
        w = "erased";
        rc = -ENODATA;
    } else if (h->opcode != ZMT_OP_EB_OPENER)
        w = "not an erase-block header";
    else if (h->version < ZMT_EB_HEADER_VERSION_MIN || h->version > ZMT_EB_HEADER_VERSION_MAX)
        w = "unknown header version";
    else if (h->log_id != 1)
        w = "unknown log id";
    else if ((u32)(h->lba_lo - (u32)ZMT_SYS_LBA_EB_HEADERS) != leb)
        w = "header of another LEB";
    else
        rc = 0;
    // On success the caller's reason is set to null, so no old text survives.
    if (why)
        *why = w;
    return rc;
}

void zmt_log_info_from_header(zmt_log_info *i, const zmt_eb_header *h) {
    // The header has no corrupt_headers counter, so that field starts at 0 here.
    kzmt_memset(i, 0, sizeof(*i));
    i->fast_rescan = h->fast_rescan;
    // Flag bits become plain 0 or 1, the reverse of the packing in zmt_build_eb_header.
    i->cache_format = (h->layout_flags & ZMT_EB_LAYOUT_CACHE) != 0;
    i->sparse_format = (h->layout_flags & ZMT_EB_LAYOUT_SPARSE) != 0;
    i->log_id = h->log_id;
    i->format_sequence = h->format_sequence;
    kzmt_memcpy(i->volume_id, h->volume_id, sizeof(i->volume_id));
    i->sector_size = h->sector_size;
    i->capacity = h->capacity;
    i->format_word = h->format_word;
    i->persistent_trim = (h->features & ZMT_EB_FEATURE_TRIM) != 0;
    i->atomic_writes = (h->features & ZMT_EB_FEATURE_ATOMIC) != 0;
}
