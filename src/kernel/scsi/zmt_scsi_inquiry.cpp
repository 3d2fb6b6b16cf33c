// INQUIRY (standard data and the VPD pages) and MODE SENSE(6) of the units.
#include "scsi/zmt_scsi.h"

#include "kzmt_config.h"
#include "kzmt_log.h"
#include "kzmt_mem.h"
#include "kzmt_scsi_port.h"

#include <zamtrel/zmt_pci.h>

namespace {

// The maker's IEEE company id, reported in the device identification page.
const u8 k_company_id[3] = {(ZMT_IEEE_COMPANY_ID >> 16) & 0xFF, (ZMT_IEEE_COMPANY_ID >> 8) & 0xFF,
                            ZMT_IEEE_COMPANY_ID & 0xFF};

u32 be16(const u8 *p) { return (static_cast<u32>(p[0]) << 8) | p[1]; }

// Ends the command itself, so a caller just returns the result. The port gets the whole answer to
// adjust before it is cut to alloc: 36 bytes with an alloc of 5 move 5. If the copy gives -ENOMEM,
// the command is not ended and kzmt_scsi_cmd_rcvd takes its record back.
int answer(kzmt_scsi_cmd *cmd, u8 *buf, u32 len, u32 alloc) {
    kzmt_port_scsi_cmd_tweak_inq_response(cmd->port_cmd, cmd->lu, cmd->cdb, buf, len);
    s32 rc = zmt_scsi_cmd_copy_to_sg(cmd, buf, len < alloc ? len : alloc, 1);
    return zmt_scsi_cmd_end(cmd, rc);
}

// Returns the page's full length with its 4-byte header, or 0 for a page the unit does not offer.
// Only non-zero bytes are written, so b must come in zeroed.
u32 vpd_page(kzmt_scsi_cmd *cmd, u8 page, u8 *b) {
    kzmt_scsi_lu *lu = cmd->lu;
    b[1] = page;
    switch (page) {
    case 0x00: {
        const u8 pages[] = {0x00, 0x80, 0x83, 0x86, 0xB0, 0xB1, 0xB2};
        // 0xB2 has to stay last in the table: the shorter count drops it, in step with its case
        // below, which returns 0 without enable_unmap.
        u32 n = enable_unmap ? 7 : 6;
        b[3] = static_cast<u8>(n);
        kzmt_memcpy(b + 4, pages, n);
        return 4 + n;
    }
    case 0x80: {
        char serial[132];
        int n = kzmt_snprintf(serial, sizeof serial, "%s", lu->serial ? lu->serial : "");
        if (n < 0)
            n = 0;
        // serial holds 131 characters and a terminator. A count of 200 would read past it and
        // overrun the caller's buffer; 4 + 131 = 135 fits its 136 bytes.
        if (n > 131)
            n = 131;
        b[3] = static_cast<u8>(n);
        kzmt_memcpy(b + 4, serial, static_cast<size_t>(n));
        return 4 + static_cast<u32>(n);
    }
    case 0x83:
        // 4 bytes of descriptor header and a 16-byte identifier: 8 from the uuid, 3 of company id,
        // then uuid bytes 11 to 15. Uuid bytes 8 to 10 are not reported.
        b[3] = 20;
        b[4] = 0x01;
        b[5] = 0x02;
        b[7] = 16;
        kzmt_memcpy(b + 8, lu->uuid, 8);
        kzmt_memcpy(b + 16, k_company_id, 3);
        kzmt_memcpy(b + 19, lu->uuid + 11, 5);
        return 24;
    case 0x86:
        b[3] = 60;
        b[5] = 0x01;
        return 64;
    case 0xB0: {
        b[3] = 60;
        // The maximum transfer length, in logical blocks: what the host
        // takes in one command, so that an initiator splits larger
        // transfers instead of sending what the mid-layer refuses.
        const u32 max_blocks = KZMT_PORT_MAX_SECTORS * 512u / lu->sector_size;
        // The port's limit counts 512-byte units, so 4096-byte sectors give an eighth of it.
        b[8] = static_cast<u8>(max_blocks >> 24);
        b[9] = static_cast<u8>(max_blocks >> 16);
        b[10] = static_cast<u8>(max_blocks >> 8);
        b[11] = static_cast<u8>(max_blocks);
        if (enable_unmap)
            kzmt_memset(b + 20, 0xFF, 8);
        return 64;
    }
    case 0xB1:
        b[3] = 60;
        b[5] = 0x01;
        return 64;
    case 0xB2:
        if (!enable_unmap)
            return 0;
        b[3] = 4;
        b[5] = lu->sparse ? 0x80 : 0x82;
        b[6] = lu->sparse ? 0x01 : 0x00;
        return 8;
    default:
        return 0;
    }
}

}  // namespace

int zmt_scsi_inquiry(kzmt_scsi_cmd *cmd) {
    const u8 *cdb = cmd->cdb;
    u8 b[136] = {};
    u32 alloc = be16(cdb + 3);
    if (cdb[1] == 0) {
        b[2] = 0x05;
        // Counts the bytes after this one: 36 - 5 = 31.
        b[4] = 0x1F;
        b[7] = 0x02;
        // These text fields have fixed widths, padded with spaces and without a terminator.
        kzmt_memcpy(b + 8, "ZAMTREL ", 8);
        kzmt_memcpy(b + 16, "BREVON          ", 16);
        kzmt_memcpy(b + 32, "v1.0", 4);
        return answer(cmd, b, 36, alloc);
    }
    u32 len = vpd_page(cmd, cdb[2], b);
    if (!len) {
        kzmt_scsi_cmd_set_check(cmd, 0x05, 0x2400);
        // Error 0 lets the completion build the sense data; it does so only for a check status
        // without an error.
        return zmt_scsi_cmd_end(cmd, 0);
    }
    return answer(cmd, b, len, alloc);
}

u32 kzmt_scsi_mode_page(kzmt_scsi_cmd *, u32 page, u32 pc, u8 *buf) {
    if (page == 0x08) {
        kzmt_memset(buf, 0, 20);
        buf[0] = 0x08;
        buf[1] = 0x12;
        return 20;
    }
    if (page == 0x0A) {
        kzmt_memset(buf, 0, 12);
        buf[0] = 0x0A;
        buf[1] = 0x0A;
        // pc 1 asks which bits can be changed; the zeros left here answer none.
        if (pc != 1) {
            buf[2] = 0x02;
            buf[3] = 0x10;
            buf[8] = 0xFF;
            buf[9] = 0xFF;
        }
        return 12;
    }
    buf[0] = static_cast<u8>(page);
    buf[1] = 0;
    return 2;
}

u32 kzmt_scsi_mode_page_lbp(kzmt_scsi_cmd *, u32 page, u32 subpage, u32 pc, u8 *buf) {
    if (page == 0x1C && subpage == 0x02) {
        kzmt_memset(buf, 0, 16);
        // 0x1C with 0x40 set, which marks the subpage format and its 4-byte header: 4 + 0x0C = 16.
        buf[0] = 0x5C;
        buf[1] = 0x02;
        buf[3] = 0x0C;
        buf[4] = pc == 1 ? 0x00 : 0x01;
        return 16;
    }
    buf[0] = static_cast<u8>(page | 0x40);
    buf[1] = static_cast<u8>(subpage);
    buf[2] = 0;
    buf[3] = 0;
    return 4;
}

int zmt_scsi_mode_sense6(kzmt_scsi_cmd *cmd) {
    const u8 *cdb = cmd->cdb;
    // A cdb[2] of 0x48 gives page 0x08 with pc 1.
    u32 page = cdb[2] & 0x3F, pc = cdb[2] >> 6, subpage = cdb[3];
    u8 b[64] = {};
    u32 len = 4;
    if (page == 0x00 && subpage == 0x00) {
    } else if (page == 0x08 && subpage == 0x00) {
        len += kzmt_scsi_mode_page(cmd, 0x08, pc, b + len);
    } else if (page == 0x0A && subpage == 0x00) {
        len += kzmt_scsi_mode_page(cmd, 0x0A, pc, b + len);
    } else if (page == 0x1C && subpage == 0x02) {
        len += kzmt_scsi_mode_page_lbp(cmd, 0x1C, 0x02, pc, b + len);
    } else if (page == 0x3F && subpage == 0x00) {
        // All three pages need 4 + 20 + 12 + 16 = 52 of the 64 bytes; a further page must fit the
        // rest.
        len += kzmt_scsi_mode_page(cmd, 0x08, pc, b + len);
        len += kzmt_scsi_mode_page(cmd, 0x0A, pc, b + len);
        len += kzmt_scsi_mode_page_lbp(cmd, 0x1C, 0x02, pc, b + len);
    } else {
        kzmt_scsi_cmd_set_check(cmd, 0x05, 0x2400);
        return zmt_scsi_cmd_end(cmd, 0);
    }
    // Leaves itself out, so 52 bytes give 51. It is taken before the cut to alloc, so a short read
    // still learns the full length.
    b[0] = static_cast<u8>(len - 1);
    u32 alloc = cdb[4];
    s32 rc = zmt_scsi_cmd_copy_to_sg(cmd, b, len < alloc ? len : alloc, 1);
    return zmt_scsi_cmd_end(cmd, rc);
}
