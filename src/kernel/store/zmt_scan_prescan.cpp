// The rebuild's first pass: the erase candidate, the atomic tail and the
// pass-1 walk.
#include "zmt_scan_prescan.h"

#include <errno.h>

#include "zmt_channel.h"
#include "zmt_leb_info.h"
#include "zmt_log.h"
#include "zmt_log_pool.h"
#include "zmt_logf.h"
#include "zmt_scan.h"

// Gives pass 1 callbacks for discard notes and bitmap packets only, and marks erase counts as
// unknown in the channel's LEB info for a range of LEBs.
const zmt_scan_ops zmt_scan_pass1_ops = {
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, zmt_scan_cb_discard_note, zmt_scan_cb_bitmap_packet,
    nullptr,
};

void zmt_log_unknown_erase_counts(zmt_log *log, u16 first_leb, u16 end_leb) {
    zamtrel_channel *ch = log->channel;
    if (!ch || !ch->leb_info || !log->lebs)
        return;
    // The range is half-open and clamped: with 1000 LEBs in the channel, 990 to 1200 covers 990 to
    // 999.
    u32 end = end_leb < log->chan_lebs ? end_leb : log->chan_lebs;
    for (u32 l = first_leb; l < end; l++) {
        u32 s = log->lebs[l].functional_state.state;
        // An LEB in another state keeps the count it has.
        if (s == ZMT_LEB_FUNC_ERASED || s == ZMT_LEB_FUNC_CORRUPT)
            ch->leb_info[l].erase_count = 0xFFFFFFFFu;
    }
}

int zmt_scan_atomic_tail(zmt_log *, zmt_logf *, zmt_nv_addr) { return 0; }

int zmt_scan_prescan(zmt_scan_ctx *, zmt_nv_addr, zmt_nv_addr) { return 0; }

int zmt_scan_cb_discard_note(zmt_scan_ctx *, const u8 *, zmt_nv_addr) { return 0; }

int zmt_scan_cb_bitmap_packet(zmt_scan_ctx *c, const u8 *header) {
    u32 n = 0;
    return zmt_scan_packet_run(c->reader, &n, header);
}
