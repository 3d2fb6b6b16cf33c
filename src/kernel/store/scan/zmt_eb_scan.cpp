// Header reads and the header scan of attach.
#include "store/scan/zmt_eb_scan.h"

#include <errno.h>

#include "kzmt_log.h"
#include "kzmt_mem.h"
#include "channel/lebmap/zmt_lebmap.h"
#include "channel/zmt_channel.h"
#include "channel/zmt_equalization.h"
#include "channel/zmt_geometry.h"
#include "channel/zmt_leb_info.h"
#include "channel/zmt_req_engine.h"
#include "channel/zmt_whitening.h"
#include "store/log/zmt_eb_header.h"
#include "store/log/zmt_log_leb.h"
#include "store/log/zmt_log_pool.h"

namespace {

void set_states(zmt_log_leb *r, u32 func, u32 proc) {
    zmt_transition_state(&r->functional_state, func, 0);
    zmt_transition_state(&r->process_state, proc, 0);
}

bool header_unreadable(const zamtrel_channel *ch, u16 leb) {
    const zmt_leb_map *map = ch->lebmap;
    return map && leb < map->leb_count && (map->rec[leb].flags & ZMT_LEB_FLAG_HEADER_BAD);
}

// The ending of a scan at a header that cannot join the logs found.
int refuse(const char *name, u32 leb) {
    kzmt_print(KZMT_INFO "%s: failed in reading eb headers at EB %d, corrupt eb header "
                         "(zmt_match_or_add_log_info failed)\n",
               name, (int)leb);
    return -EINVAL;
}

int too_many_logs(const char *name, u32 leb, const zmt_eb_header *h, const zmt_log_info *info,
                  u32 n) {
    kzmt_print(KZMT_ERR "Too many logs in channel, no room for log id: %d\n", h->log_id);
    for (u32 i = 0; i < n; i++)
        kzmt_print(KZMT_ERR "Existing log %d id: %d\n", (int)i, info[i].log_id);
    kzmt_print(KZMT_INFO "%s: failed in reading eb headers at EB %d, too many logs in channel\n",
               name, (int)leb);
    return -EINVAL;
}

// A header of the slot's log: a newer format takes the slot over, an older
// one marks the channel; one of the same format must agree with the slot.
// 0, or the mismatch ending.
int match(zamtrel_channel *ch, const char *name, u32 leb, zmt_log_info *slot,
          const zmt_eb_header *h) {
    if (h->format_sequence > slot->format_sequence) {
        zmt_match_or_add_log_info(slot, h);
        ch->format_invalid = 1;
        return 0;
    }
    if (h->format_sequence < slot->format_sequence) {
        ch->format_invalid = 1;
        return 0;
    }
    zmt_log_info got;
    zmt_log_info_from_header(&got, h);
    const char *what = nullptr;
    if (got.sector_size != slot->sector_size)
        what = "sector size";
    else if (got.capacity != slot->capacity)
        what = "capacity";
    else if (got.cache_format != slot->cache_format)
        what = "cache format";
    else if (got.sparse_format != slot->sparse_format)
        what = "sparse format";
    else if (kzmt_memcmp(got.volume_id, slot->volume_id, sizeof(got.volume_id)))
        what = "volume id";
    if (!what)
        return 0;
    kzmt_print(KZMT_INFO "eb %d had %s mismatch\n", (int)leb, what);
    kzmt_print(KZMT_ERR "%s: Possible incomplete format detected.\n", name);
    return refuse(name, leb);
}

// One valid header into the slots. 0 or the scan's ending.
int add_header(zamtrel_channel *ch, const char *name, u32 leb, const zmt_eb_header *h,
               zmt_log_info *info, u32 n) {
    if (n < 1)
        return too_many_logs(name, leb, h, info, 0);
    if (info[0].log_id == h->log_id)
        return match(ch, name, leb, &info[0], h);
    if (info[0].log_id == 0) {
        zmt_match_or_add_log_info(&info[0], h);
        return 0;
    }
    for (u32 i = 1; i < n; i++) {
        if (info[i].log_id == h->log_id)
            return match(ch, name, leb, &info[i], h);
        if (info[i].log_id == 0) {
            zmt_match_or_add_log_info(&info[i], h);
            return 0;
        }
    }
    return too_many_logs(name, leb, h, info, n);
}

// An LEB whose erase failed on a pad that the LEB map then retired from
// it is erased but for that pad, which still holds what it held. After a
// power cycle the LEB is read with the pads it had when it last held data,
// so its header read fails (parity cannot always rebuild the pad as
// erased); read with the pads the map leaves it (those an opened LEB is
// programmed with) it reads erased. 1 when it does (the LEB keeps those
// pads), else 0 with the pads as they were.
int erased_without_retired_pads(zamtrel_channel *ch, u8 *buf, u16 leb, zmt_eb_header **hdr, int raw) {
    zmt_leb_map_record *rec = zmt_leb_map_get_record(ch, leb);
    if (!rec)
        return 0;
    const u32 banks = ch->geom.banks < (u32)ZMT_BANKS_MAX ? ch->geom.banks : (u32)ZMT_BANKS_MAX;
    bool retired = false;
    for (u32 b = 0; b < banks; b++)
        retired |= ((rec->pad_mask[2 * b] | rec->pad_mask[2 * b + 1]) & ~rec->usable_mask[b]) != 0;
    if (!retired)
        return 0;
    u32 pads[16];
    kzmt_memcpy(pads, rec->pad_mask, sizeof pads);
    const u8 flags = rec->flags;
    rec->flags &= (u8)~ZMT_LEB_FLAG_HEADER_BAD;
    zmt_leb_map_restore_leb_pads(ch, leb);
    zmt_leb_capacity_invalidate(ch, leb);
    if (zmt_read_eb_header_area(ch, buf, leb, hdr, raw) == 0 && (*hdr)->opcode == ZMT_OP_ERASED)
        return 1;
    kzmt_memcpy(rec->pad_mask, pads, sizeof pads);
    rec->flags = flags;
    for (u32 b = 0; b < banks; b++)
        zmt_leb_map_recompute_bank(ch, b, leb);
    zmt_leb_capacity_invalidate(ch, leb);
    return 0;
}

// An erased LEB one of whose pads fails its reads (dead, or beyond the
// code) while parity cannot rebuild that pad as erased: its first page
// reads erased but for that pad, as the log reader tells an erased page.
bool first_page_erased_but_one_pad(zamtrel_channel *ch, u16 leb) {
    const u32 n = zmt_page_capacity(ch, leb, 0);
    u8 *p = n ? static_cast<u8 *>(kzmt_vmalloc(n)) : nullptr;
    if (!p)
        return false;
    const bool erased = zmt_page_erased_but_one_pad(ch, leb, 0, p) == 1;
    kzmt_vfree(p, n);
    return erased;
}

// A header read that failed on an LEB that is erased: 1 (the header taken
// as an erased LEB's), else 0.
int header_of_erased_leb(zamtrel_channel *ch, u8 *buf, u16 leb, zmt_eb_header **hdr, int raw) {
    if (erased_without_retired_pads(ch, buf, leb, hdr, raw))
        return 1;
    if (raw || !first_page_erased_but_one_pad(ch, leb))
        return 0;
    *hdr = reinterpret_cast<zmt_eb_header *>(buf + ch->geom.ecc_chunk_size);
    (*hdr)->opcode = ZMT_OP_ERASED;
    return 1;
}

}  // namespace

u32 zmt_eb_header_read_bytes(const zamtrel_channel *ch) {
    u32 c = ch->geom.ecc_chunk_size ? ch->geom.ecc_chunk_size : 512;
    return c + c * ((ZMT_EB_HEADER_BYTES + c - 1) / c);
}

int zmt_read_eb_header_area(zamtrel_channel *ch, u8 *buf, u16 leb, zmt_eb_header **hdr, int raw) {
    *hdr = reinterpret_cast<zmt_eb_header *>(buf + ch->geom.ecc_chunk_size);
    if (header_unreadable(ch, leb))
        return -ZMT_EUNCORRECTABLEECC;
    if (zmt_leb_whitening_seed(ch, leb) == 0 && !ch->params.raw_media) {
        (*hdr)->opcode = ZMT_OP_ERASED;
        return 0;
    }
    return zmt_read_raw_sync(ch, zmt_nv_pack(leb, 0, 0), buf, zmt_eb_header_read_bytes(ch),
                             raw ? ZMT_EB_HEADER_READ_RAW : 0);
}

int zmt_match_or_add_log_info(zmt_log_info *slot, const zmt_eb_header *h) {
    u32 corrupt = slot->corrupt_headers;
    zmt_log_info_from_header(slot, h);
    // The count belongs to the channel's scan, not to the header.
    slot->corrupt_headers = corrupt;
    return 0;
}

void zmt_log_info_clear(zmt_log_info *info, u32 n) {
    if (n)
        kzmt_memset(info, 0, (size_t)n * sizeof(*info));
}

int zmt_read_eb_headers(zamtrel_channel *ch, zmt_log_leb *lebs, zmt_log_info *info, u32 n,
                        int raw) {
    const char *name = zmt_chan_name(ch);
    zmt_log_info_clear(info, n);
    // At least a page, and never less than a header-area read: a page
    // smaller than the header area must not be overrun by the read.
    u32 need = zmt_eb_header_read_bytes(ch);
    u32 bytes = ch->geom.page_size > need ? ch->geom.page_size : need;
    u8 *buf = static_cast<u8 *>(kzmt_vmalloc(bytes));
    if (!buf)
        return -ENOMEM;
    ch->format_invalid = 0;
    int rc = 0;
    const u32 count = ch->geom.num_erase_blocks;
    for (u32 leb = 0; leb < count && !rc; leb++) {
        zmt_log_leb *r = &lebs[leb];
        if (zmt_leb_map_get_state(ch, (u16)leb) != ZMT_LEB_STATE_IN_SERVICE) {
            set_states(r, ZMT_LEB_FUNC_RETIRED, ZMT_LEB_PROC_BRICK);
            continue;
        }
        // UNKNOWN until the header says more; the relink closes the log's.
        set_states(r, ZMT_LEB_FUNC_UNKNOWN, ZMT_LEB_PROC_NORMAL);
        zmt_eb_header *h = nullptr;
        kzmt_memset(buf, 0, need);
        if (zmt_read_eb_header_area(ch, buf, (u16)leb, &h, raw) &&
            !header_of_erased_leb(ch, buf, (u16)leb, &h, raw)) {
            u32 bad = n ? ++info[0].corrupt_headers : 2;
            if (bad > 1) {
                kzmt_print(KZMT_INFO "%s: failed in reading eb headers at EB %d, corrupt eb header "
                                     "(read failed).\n",
                           name, (int)leb);
                rc = -EINVAL;
            } else {
                zmt_transition_state(&r->functional_state, ZMT_LEB_FUNC_CORRUPT, 0);
            }
            continue;
        }
        if (h->opcode == ZMT_OP_ERASED) {
            zmt_transition_state(&r->functional_state, ZMT_LEB_FUNC_ERASED, 0);
            continue;
        }
        if (h->opcode != ZMT_OP_EB_OPENER) {
            kzmt_print(KZMT_INFO "%s: failed in reading eb headers at EB %d, corrupt eb header "
                                 "(bogus opcode 0x%x)\n",
                       name, (int)leb, h->opcode);
            rc = -EINVAL;
            continue;
        }
        if (h->version < ZMT_EB_HEADER_VERSION_MIN || h->version > ZMT_EB_HEADER_VERSION_MAX) {
            kzmt_print(KZMT_ERR "%s: unsupported format version %d\n", name, h->version);
            rc = -EBADF;
            continue;
        }
        if (ch->leb_info && leb < ch->leb_info_count)
            ch->leb_info[leb].last_write_time = h->open_time;
        zmt_equalization_reset_leb(ch, (u16)leb);
        r->format_version = h->version;
        r->sequence = h->sequence;
        r->format_sequence = h->format_sequence;
        if (h->log_id != 1) {
            kzmt_print(KZMT_ERR "EB %d has invalid log_id: %d\n", (int)leb, h->log_id);
            rc = refuse(name, leb);
            continue;
        }
        u32 named = h->lba_lo - (u32)ZMT_SYS_LBA_EB_HEADERS;
        if (named != leb) {
            kzmt_print(KZMT_ERR "EB %d has EBO number mismatch: %d\n", (int)leb, (int)named);
            rc = refuse(name, leb);
            continue;
        }
        if (h->layout_flags & ZMT_EB_LAYOUT_CACHE)
            ch->format_invalid = 1;
        rc = add_header(ch, name, leb, h, info, n);
    }
    kzmt_vfree(buf, bytes);
    return rc;
}
