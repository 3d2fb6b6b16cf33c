// The rebuild's pass-2 table and its note callbacks: EB notes give erased
// LEBs their erase counts back, erase notes finish an erase cut short.
//
// Both run on the attaching thread inside a scan pass; a note is media, so
// its LEB number and pad masks are checked against the channel before they
// index anything.
#include <errno.h>

#include "kzmt_log.h"
#include "kzmt_mem.h"
#include "channel/lebmap/zmt_lebmap.h"
#include "channel/zmt_channel.h"
#include "channel/zmt_equalization.h"
#include "channel/zmt_leb_info.h"
#include "channel/zmt_req_engine.h"
#include "store/log/zmt_eb_header.h"
#include "store/log/zmt_eb_note.h"
#include "store/log/zmt_log.h"
#include "store/log/zmt_log_note_write.h"
#include "store/log/zmt_log_pool.h"
#include "store/log/zmt_logf.h"
#include "store/scan/zmt_scan.h"
#include "store/scan/zmt_scan_prescan.h"
#include "store/scan/zmt_vbm_scan.h"

const zmt_scan_ops zmt_scan_pass2_ops = {
    zmt_scan_cb_trim_note, zmt_scan_cb_ignore, zmt_scan_cb_data, zmt_scan_cb_eb_note, nullptr, zmt_scan_cb_skip_mblk,
    nullptr,               nullptr,            zmt_scan_cb_erase_note,
};

namespace {

const char *dev(zmt_log *log) { return zmt_log_device_name(log); }
u16 nv_leb(zmt_nv_addr a) { return (u16)(a >> 32); }
u32 nv_off(zmt_nv_addr a) { return (u32)a; }

u32 packet_index(zmt_log *log, zmt_nv_addr pos) {
    u32 H = log->channel->eb_layout.leading_bytes, P = log->channel->eb_layout.packet_stride;
    return nv_off(pos) >= H && P ? (nv_off(pos) - H) / P : 0;
}

void restore_figures(zamtrel_channel *ch, u16 leb, u32 erase_count, u32 last_write) {
    if (ch->leb_info && leb < ch->leb_info_count) {
        ch->leb_info[leb].erase_count = erase_count;
        ch->leb_info[leb].last_write_time = last_write;
    }
    zmt_equalization_reset_leb(ch, leb);
}

// Every pad mask the note gives for a bank and plane of the channel names
// pads the chips have.
bool masks_fit(const zmt_leb_map *map, const zmt_erase_note &n) {
    u32 all = map->total_pads >= 32 ? 0xFFFFFFFFu : (1u << map->total_pads) - 1;
    for (u32 b = 0; b < map->banks && b < ZMT_BANKS_MAX; b++)
        for (u32 p = 0; p < map->planes && p < 2; p++)
            if (n.pad_mask[2 * b + p] & ~all)
                return false;
    return true;
}

}  // namespace

int zmt_scan_cb_eb_note(zmt_scan_ctx *c, const u8 *packet, zmt_nv_addr pos) {
    zmt_log *log = c->reader->log;
    zamtrel_channel *ch = log->channel;
    if (!zmt_vbm_packet_is_valid(c, nv_off(pos)))
        return 0;
    u16 leb;
    const char *why = nullptr;
    if (zmt_eb_note_parse(packet, ZMT_NOTE_BYTES, log->chan_lebs, &leb, &why)) {
        kzmt_print(KZMT_ERR "%s: EB note at %d+%d: %s\n", dev(log), (int)nv_leb(pos), (int)nv_off(pos), why);
        return -EINVAL;
    }
    zmt_eb_note n;
    kzmt_memcpy(&n, packet, sizeof(n));
    u32 s = log->lebs[leb].functional_state.state;
    switch (s) {
    case ZMT_LEB_FUNC_ERASED: {
        int rc = zmt_log_eb_note_placed(log, leb, nv_leb(pos), packet_index(log, pos), 1);
        restore_figures(ch, leb, n.erase_count, n.last_write);
        return rc;
    }
    case ZMT_LEB_FUNC_CLOSED:
    case ZMT_LEB_FUNC_CORRUPT:
    case ZMT_LEB_FUNC_RETIRED:
    case ZMT_LEB_FUNC_USELESS: return 0;
    default:
        kzmt_print(KZMT_INFO "%s: strange state %s for EB on reading EB note\n", dev(log), zmt_leb_func_name(s));
        return 0;
    }
}

int zmt_scan_cb_erase_note(zmt_scan_ctx *c, const u8 *packet, zmt_nv_addr pos) {
    zmt_log *log = c->reader->log;
    zamtrel_channel *ch = log->channel;
    u16 leb;
    const char *why = nullptr;
    if (zmt_erase_note_parse(packet, ZMT_NOTE_BYTES, log->chan_lebs, &leb, &why)) {
        kzmt_print(KZMT_ERR "%s: erase note at %d+%d skipped: %s\n", dev(log), (int)nv_leb(pos), (int)nv_off(pos),
                   why);
        return 0;
    }
    zmt_erase_note n;
    kzmt_memcpy(&n, packet, sizeof(n));
    if (!n.with_masks || log->lebs[leb].functional_state.state != ZMT_LEB_FUNC_CORRUPT)
        return 0;
    zmt_leb_map *map = ch->lebmap;
    if (map && !masks_fit(map, n)) {
        kzmt_print(KZMT_ERR "%s: erase note at %d+%d skipped: pad mask outside the chips' pads\n", dev(log),
                   (int)nv_leb(pos), (int)nv_off(pos));
        return 0;
    }
    restore_figures(ch, leb, n.erase_count, n.last_write);
    zmt_leb_map_record *rec = zmt_leb_map_get_record(ch, leb);
    if (rec && map) {
        for (u32 b = 0; b < map->banks && b < ZMT_BANKS_MAX; b++) {
            for (u32 p = 0; p < map->planes && p < 2; p++)
                rec->pad_mask[2 * b + p] = n.pad_mask[2 * b + p];
            zmt_leb_map_recompute_bank(ch, b, leb);
        }
    }
    zmt_scan_finish_erase(log, leb);
    return 0;
}

void zmt_scan_finish_erase(zmt_log *log, u16 leb) {
    zamtrel_channel *ch = log->channel;
    kzmt_print(KZMT_INFO "%s: re-erasing partially erased EB %d\n", dev(log), (int)leb);
    zmt_leb_map_record *rec = zmt_leb_map_get_record(ch, leb);
    if (log->info.corrupt_headers)
        log->info.corrupt_headers--;
    u32 failed[ZMT_CHIP_WORDS] = {};
    int rc = zmt_erase_sync(ch, leb, failed, 0);
    if (rc) {
        // An LEB that does not erase holds nothing the log needs (its erase
        // was under way): it leaves service and the rebuild goes on. The
        // chips that failed are retired in the LEB map, so that the next
        // attach does not take what is left on them for data.
        kzmt_print(KZMT_ERR "%s: re-erase of EB %d failed: %d; EB retired\n", dev(log), (int)leb, rc);
        zmt_transition_state(&log->lebs[leb].process_state, ZMT_LEB_PROC_BRICK, 0);
        zmt_transition_state(&log->lebs[leb].functional_state, ZMT_LEB_FUNC_RETIRED, 0);
        zmt_leb_map *map = ch->lebmap;
        bool any = false;
        if (map) {
            zamtrel_mutex_lock(&map->mutex);
            for (u32 c = 0; c < ZMT_CHIPS_MAX; c++)
                if (failed[c / 32] & (1u << (c % 32))) {
                    any = true;
                    zmt_leb_map_retire_chip(ch, leb, c);
                }
            zamtrel_mutex_unlock(&map->mutex);
        }
        if (any && zmt_leb_map_commit(ch, 0) < 0)
            kzmt_print(KZMT_ERR "%s: LEB map commit after the retirement of EB %d failed\n", dev(log), (int)leb);
        return;
    }
    zmt_transition_state(&log->lebs[leb].functional_state, ZMT_LEB_FUNC_ERASED, 0);
    if (rec)
        rec->flags &= (u8)~ZMT_LEB_FLAG_HEADER_BAD;
    if (ch->leb_info && leb < ch->leb_info_count) {
        zmt_leb_info *info = &ch->leb_info[leb];
        zamtrel_spin_lock_irqsave(&ch->ecc_count_lock);
        kzmt_memset(info->marks, 0, sizeof(info->marks));
        kzmt_memset(info->marked_chips, 0, sizeof(info->marked_chips));
        zamtrel_spin_unlock_irqrestore(&ch->ecc_count_lock);
    }
}
