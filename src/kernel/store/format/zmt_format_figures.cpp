// Per-LEB figures of the previous format: erase counts, write times and pad
// masks from the EB headers at LEB-map load, and before a format the
// previous log walked for its EB notes, which also hold the counts of the
// LEBs that had no header.
//
// Everything read is outside input: a header is used only after it passed
// its check for this LEB. Thread context (synchronous reads).
#include "store/format/zmt_format.h"

#include "kzmt_log.h"
#include "kzmt_mem.h"
#include "channel/lebmap/zmt_lebmap.h"
#include "channel/zmt_channel.h"
#include "channel/zmt_equalization.h"
#include "channel/zmt_geometry.h"
#include "channel/zmt_req_engine.h"
#include "store/log/zmt_eb_header.h"
#include "store/log/zmt_eb_note.h"
#include "store/log/zmt_log.h"
#include "store/log/zmt_log_init.h"
#include "store/log/zmt_log_pool.h"
#include "store/log/zmt_log_state.h"
#include "store/log/zmt_logf.h"
#include "store/scan/zmt_eb_scan.h"
#include "store/scan/zmt_scan.h"
#include "store/scan/zmt_scan_prescan.h"

namespace {

constexpr u32 kHeaderVersionMasks = 1024;
constexpr u8 kHeaderFooterPages = 1u << 0;   // worn: its reserved footer pages are taken out
constexpr u8 kHeaderBanksSetUp = 1u << 1;

inline u64 linear(u16 leb, u32 offset) { return ((u64)leb << 32) | offset; }

void set_figures(struct zmt_leb_info *info, u32 erase_count, u32 write_time, int merge)
{
    if (!merge || info->erase_count == 0xFFFFFFFFu || erase_count > info->erase_count)
        info->erase_count = erase_count;
    if (!merge || write_time > info->last_write_time)
        info->last_write_time = write_time;
}

// The header's pad masks become the LEB's; with merge, every chip outside
// them is marked and the LEB map takes the marks.
void take_masks(struct zamtrel_channel *ch, u16 leb, const struct zmt_eb_header *h, int merge)
{
    struct zmt_leb_map_record *rec = zmt_leb_map_get_record(ch, leb);
    if (!rec)
        return;
    const u32 planes = ch->geom.planes ? ch->geom.planes : 1;
    const u32 pads = ch->geom.total_pads;
    const u32 all = pads >= 32 ? 0xFFFFFFFFu : (1u << pads) - 1;
    bool marked = false;
    for (u32 b = 0; b < ch->geom.banks && b < ZMT_BANKS_MAX; b++) {
        for (u32 p = 0; p < planes && p < 2; p++) {
            u32 mask = h->pad_mask[2 * b + p] & rec->usable_mask[b] & all;
            rec->pad_mask[2 * b + p] = mask;
            if (!merge)
                continue;
            for (u32 pad = 0; pad < pads; pad++)
                if (!(mask >> pad & 1) && (rec->usable_mask[b] >> pad & 1)) {
                    zmt_format_raise_mark(ch, leb, zmt_chip_index(b, p, pad, planes, pads),
                                          ZMT_CHIP_MARK_HEADER_MASKED);
                    marked = true;
                }
        }
        zmt_leb_map_recompute_bank(ch, b, leb);
    }
    if (marked)
        zmt_mel_log_chip_failures(ch, leb, nullptr);
}

}  // namespace

int zmt_leb_info_from_headers(struct zamtrel_channel *ch, int merge, u32 *format_sequence)
{
    if (!ch->lebmap || !ch->leb_info)
        return -22;
    const u32 chunk = ch->geom.ecc_chunk_size;
    const u32 area = zmt_format_header_bytes(ch);
    const u32 buf_bytes = area > chunk ? area : chunk;
    u8 *buf = (u8 *)kzmt_vmalloc(buf_bytes);
    if (!buf)
        return -12;
    bool defaults_given = false;
    u32 found = 0;
    for (u32 l = 0; l < ch->leb_info_count; l++) {
        const u16 leb = (u16)l;
        if (!zmt_leb_map_is_in_service(ch, leb))
            continue;
        struct zmt_leb_info *info = &ch->leb_info[leb];
        int rc = zmt_leb_map_read_leb_header(ch, buf, leb);
        if (rc && rc != -2) {
            zmt_leb_map_restore_leb_pads(ch, leb);
            continue;
        }
        if (rc == 0) {
            if (zmt_read_raw_sync(ch, linear(leb, 0), buf, area, 0) != 0)
                continue;
            const u8 *hp = buf + chunk;
            if (hp[0] == ZMT_OP_ERASED) {
                zmt_leb_map_restore_leb_pads(ch, leb);
            } else if (hp[0] == ZMT_OP_EB_OPENER) {
                struct zmt_eb_header h;
                kzmt_memcpy(&h, hp, sizeof h);
                if (zmt_eb_header_check(&h, leb, nullptr) == 0) {
                    set_figures(info, h.erase_count, h.open_time, merge);
                    zmt_equalization_reset_leb(ch, leb);
                    if (h.version >= kHeaderVersionMasks) {
                        if ((h.flags & kHeaderFooterPages) && ch->erase_count_threshold) {
                            __atomic_or_fetch(&info->flags, ZMT_LEB_INFO_FOOTER_RESERVED, __ATOMIC_SEQ_CST);
                            zmt_leb_capacity_invalidate(ch, leb);
                        }
                        if (h.flags & kHeaderBanksSetUp)
                            zmt_leb_map_set_up_banks_once(ch, leb);
                        take_masks(ch, leb, &h, merge);
                    }
                    if (h.format_sequence > found)
                        found = h.format_sequence;
                }
            }
        } else {
            zmt_leb_map_restore_leb_pads(ch, leb);
        }
        // Without merge, the first LEB that got here lends its figures to
        // every other LEB; those handled later take their own.
        if (!merge && !defaults_given) {
            defaults_given = true;
            for (u32 o = 0; o < ch->leb_info_count; o++)
                if (o != l) {
                    ch->leb_info[o].erase_count = info->erase_count;
                    ch->leb_info[o].last_write_time = info->last_write_time;
                    zmt_equalization_reset_leb(ch, (u16)o);
                }
        }
    }
    kzmt_vfree(buf, buf_bytes);
    if (format_sequence)
        *format_sequence = found;
    return 0;
}

int zmt_format_note_figures(struct zmt_scan_ctx *c, const u8 *packet, zmt_nv_addr)
{
    struct zmt_log *log = c->reader->log;
    struct zamtrel_channel *ch = log->channel;
    u16 leb;
    if (!ch->leb_info || zmt_eb_note_parse(packet, ZMT_NOTE_BYTES, ch->leb_info_count, &leb, nullptr) != 0)
        return 0;
    if (leb >= ch->geom.num_erase_blocks || leb >= log->chan_lebs)
        return 0;
    const u32 state = log->lebs[leb].functional_state.state;
    if (state != ZMT_LEB_FUNC_ERASED && state != ZMT_LEB_FUNC_CORRUPT)
        return 0;
    struct zmt_eb_note n;
    kzmt_memcpy(&n, packet, sizeof n);
    ch->leb_info[leb].erase_count = n.erase_count;
    ch->leb_info[leb].last_write_time = n.last_write;
    zmt_equalization_reset_leb(ch, leb);
    return 0;
}

namespace {

const struct zmt_scan_ops g_figure_ops = {
    nullptr, nullptr, nullptr, zmt_format_note_figures, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// The previous format's log, linked and walked by its footers for its EB
// notes; the log exists only for the walk.
int scan_figures(struct zamtrel_channel *ch, struct zmt_log *log, const struct zmt_log_info *info)
{
    int rc = zmt_log_init(log, "data", ch, log->lebs, info);
    if (rc)
        return rc;
    rc = zmt_log_attach_relink(log);
    if (rc == -22)
        rc = -2;
    if (!rc && !zmt_transition_state(&log->state, ZMT_LOG_SCANNING, 1, ZMT_LOG_LINKING_EBS))
        rc = -22;
    if (!rc) {
        zmt_log_unknown_erase_counts(log, 0, (u16)log->chan_lebs);
        struct zmt_logf reader;
        struct zmt_scan_ctx c;
        rc = zmt_logf_init(&reader, log);
        if (!rc) {
            rc = zmt_scan_ctx_init(&c, &reader, &g_figure_ops);
            if (!rc) {
                // Figures are what the old log still tells: an LEB it cannot
                // read costs only its own notes, never the format.
                c.leb_failures_skip = 1;
                if (log->oldest_leb != ZMT_NO_LEB)
                    rc = zmt_scan_by_index(&c, log->oldest_leb, zmt_nv_pack(ZMT_NO_LEB, 0, 0), 0);
                zmt_scan_ctx_destroy(&c);
            }
            zmt_logf_destroy(&reader);
        }
    }
    zmt_log_teardown(log);
    return rc;
}

}  // namespace

int zmt_format_recover_leb_figures(struct zamtrel_channel *ch, u32 *format_sequence)
{
    struct zmt_log *log = (struct zmt_log *)kzmt_vmalloc(sizeof(*log));
    if (!log)
        return -12;
    kzmt_memset(log, 0, sizeof(*log));
    log->dev_name = zmt_chan_name(ch);
    struct zmt_log_info info[4];
    struct zmt_chan_engine *e = zmt_engine(ch);
    const u32 footer_mode = e ? e->footer_mode : 0;
    int rc = zmt_log_lebs_create(log, ch->geom.num_erase_blocks);
    if (!rc)
        rc = zmt_read_eb_headers(ch, log->lebs, info, 4, 0);
    if (!rc) {
        *format_sequence = info[0].format_sequence;
        if (ch->format_invalid)
            kzmt_print(KZMT_INFO "%s: Unsupported features or interrupted format detected.\n", zmt_chan_name(ch));
        if (info[0].fast_rescan != 1 && info[0].fast_rescan != 2) {
            rc = -2;
        } else {
            ch->format_type = info[0].fast_rescan;
            rc = scan_figures(ch, log, &info[0]);
        }
    }
    // The format writes with its own layout and footers.
    if (e)
        e->footer_mode = footer_mode;
    zmt_log_lebs_destroy(log);
    kzmt_vfree(log, sizeof(*log));
    return rc;
}
