// Reclaim of a groomed LEB.
#include "store/log/zmt_log_reclaim.h"

#include <errno.h>

#include "kzmt_log.h"
#include "kzmt_state.h"
#include "kzmt_time.h"
#include "channel/lebmap/zmt_lebmap.h"
#include "channel/zmt_chan_fail.h"
#include "channel/zmt_channel.h"
#include "channel/zmt_geometry.h"
#include "channel/zmt_req_engine.h"
#include "store/format/zmt_format.h"
#include "store/log/zmt_log.h"
#include "store/log/zmt_log_freeze.h"
#include "store/log/zmt_log_leb.h"
#include "store/log/zmt_log_note_write.h"
#include "store/log/zmt_log_pool.h"
#include "store/log/zmt_log_relink.h"
#include "store/log/zmt_log_state.h"
#include "store/meta/zmt_vbm_rec.h"

namespace {

enum : u32 {
    EN1_FLAGS = 22,  // flush, flush always, groomer
    EN2_FLAGS = 18,  // urgent hold, groomer
};

const char *dev(const zmt_log *log) { return zmt_log_device_name(log); }

void set_state(zmt_state_object *o, u32 s) { zmt_transition_state(o, s, 0); }

void fail(zmt_log *log) { zmt_log_fail(log, ZMT_LOG_FAIL_APPEND_POINT, 0, 0); }

// Raises the mark of one chip position of the LEB to at least `mark`:
// its changed bit set and its (bank, pad) failure count raised, which stops
// at 255. ecc-count-lock held.
void raise_mark(zamtrel_channel *ch, zmt_leb_info *info, u32 chip, u32 bank, u32 pad, u8 mark) {
    if (chip >= ZMT_CHIPS_MAX || info->marks[chip] >= mark)
        return;
    info->marks[chip] = mark;
    info->marked_chips[chip / 32] |= 1u << (chip % 32);
    if (bank < ZMT_BANKS_MAX && pad < ZMT_PADS_MAX && ch->pad_errors[bank][pad] < 255)
        ch->pad_errors[bank][pad]++;
}

// Before the erase: the pad that a bank of the LEB recorded as failed gets
// mark 192 in every plane.
void mark_failed_banks(zamtrel_channel *ch, zmt_leb_info *info) {
    const u32 planes = ch->geom.planes ? ch->geom.planes : 1, pads = ch->geom.total_pads;
    zamtrel_spin_lock_irqsave(&ch->ecc_count_lock);
    for (u32 b = 0; b < ch->geom.banks && b < ZMT_BANKS_MAX; b++) {
        u32 pad = info->failed_pad[b];
        if (pad == 0xFFFFFFFFu || pad >= pads)
            continue;
        for (u32 pl = 0; pl < planes; pl++)
            raise_mark(ch, info, zmt_chip_index(b, pl, pad, planes, pads), b, pad,
                       ZMT_RECLAIM_MARK_BANK);
    }
    zamtrel_spin_unlock_irqrestore(&ch->ecc_count_lock);
}

// After the erase: every position of the bitmap gets the mark.
void mark_chips(zamtrel_channel *ch, zmt_leb_info *info, const u32 *bitmap, u8 mark) {
    const u32 planes = ch->geom.planes ? ch->geom.planes : 1, pads = ch->geom.total_pads;
    if (!pads)
        return;
    zamtrel_spin_lock_irqsave(&ch->ecc_count_lock);
    for (u32 chip = 0; chip < ZMT_CHIPS_MAX; chip++)
        if (bitmap[chip / 32] & (1u << (chip % 32)))
            raise_mark(ch, info, chip, chip / (planes * pads), chip % pads, mark);
    zamtrel_spin_unlock_irqrestore(&ch->ecc_count_lock);
}

// The failed positions of an erase that are not parity pads.
bool data_pad_failures(const u32 *failed, const u32 *parity, u32 *out) {
    bool any = false;
    for (u32 w = 0; w < ZMT_CHIP_WORDS; w++) {
        out[w] = failed[w] & ~parity[w];
        any |= out[w] != 0;
    }
    return any;
}

// The LEB map takes the LEB's changed marks: positive while the LEB stays
// in service, 0 when it goes out, negative on failure.
int map_takes_marks(zamtrel_channel *ch, u16 leb) {
    struct zmt_mel_event_info ev = {~0ull, 0, 0};
    return zmt_mel_log_chip_failures(ch, leb, &ev);
}

} // namespace

void zmt_log_reclaim_eb(zmt_log *log, u16 leb) {
    zamtrel_channel *ch = log->channel;
    if (!ch || !log->lebs || leb >= log->chan_lebs || !ch->leb_info || leb >= ch->leb_info_count) {
        kzmt_print("<3>zmterr %s: reclaim of LEB %u outside the channel refused\n", dev(log),
                   (unsigned)leb);
        return;
    }
    zmt_log_leb *l = &log->lebs[leb];
    zmt_leb_info *info = &ch->leb_info[leb];

    zmt_vbm_leb_unlink(log, leb, 1);
    while (__atomic_load_n(&l->vbm_pending, __ATOMIC_SEQ_CST))
        kzmt_msleep(1);
    // The map no longer points into the LEB, but a host read that found it
    // there before it moved may not have reached the card yet: the LEB is
    // left as it is until the last such read is back. Reads end on their
    // own (a failed channel ends them with an error), so this wait ends.
    if (zmt_leb_readers(l)) {
        __atomic_add_fetch(&log->reclaim_reader_waits, 1, __ATOMIC_SEQ_CST);
        while (zmt_leb_readers(l))
            kzmt_msleep(1);
    }
    zmt_log_leb_thaw(log, leb);
    if (zmt_log_unlink_leb(log, leb)) {
        kzmt_print("<3>zmterr %s: unable to unlink LEB. leaving it in never-never land\n", dev(log));
        set_state(&l->process_state, ZMT_LEB_PROC_BRICK);
        set_state(&l->functional_state, ZMT_LEB_FUNC_RETIRED);
        return;
    }
    mark_failed_banks(ch, info);

    log->header_tag = leb;
    if (zmt_log_write_erase_note(log, leb, 1, EN1_FLAGS)) {
        kzmt_print("<6>zmtinf %s: Unable to write admin data (EN 1) for EB %4u\n", dev(log), (unsigned)leb);
        fail(log);
        return;
    }
    int rc = zmt_vbm_leb_invalidate(log, leb);
    if (rc) {
        kzmt_print("<6>zmtinf %s: unable to invalidate vbm for reclaimed EB %d (%d)\n", dev(log),
                   (int)leb, rc);
        return;
    }
    u32 failed[ZMT_CHIP_WORDS] = {};
    if (zmt_erase_sync(ch, leb, failed, 0) == -ENOMEM) {
        kzmt_print("<6>zmtinf %s: Unable to allocate erase request for EB %d\n", dev(log), (int)leb);
        fail(log);
        return;
    }
    // The LEB map takes the pads whose erase failed before the second erase
    // note says the erase is done: a pad that failed keeps what it held,
    // and a cut after that note but before the map's commit would leave
    // it usable, so that the LEB, read erased by its other pads, went back
    // into use with it. Cut before the note, the attach erases the LEB
    // again (the first note is the last) with the pads the map left it.
    int r = map_takes_marks(ch, leb);
    if (r < 0)
        return;
    u32 parity[ZMT_CHIP_WORDS] = {}, data[ZMT_CHIP_WORDS];
    const bool parity_failed = r > 0 && zmt_parity_pad_failures(ch, failed, parity);
    // A data pad that failed the erase still holds what it held: an LEB
    // handed out with it would read as neither erased nor written (its EB
    // header fails, so an attach after a cut refuses it) and programs
    // would land on unerased cells. It leaves the LEB as a parity pad does.
    const bool data_failed = r > 0 && data_pad_failures(failed, parity, data);
    if (parity_failed)
        mark_chips(ch, info, parity, ZMT_RECLAIM_MARK_PARITY);
    if (data_failed)
        mark_chips(ch, info, data, ZMT_CHIP_MARK_ERASE_FAILED);
    if (parity_failed || data_failed) {
        r = map_takes_marks(ch, leb);
        if (r < 0)
            return;
    }
    log->header_tag = 0xFFFF;
    if (zmt_log_write_erase_note(log, leb, 0, EN2_FLAGS)) {
        kzmt_print("<6>zmtinf %s: Unable to write admin data (EN 2) for EB %4u\n", dev(log), (unsigned)leb);
        fail(log);
        return;
    }
    if (zmt_log_write_eb_note(log, leb, 0, EN2_FLAGS)) {
        kzmt_print("<6>zmtinf %s: Unable to write admin data (LR 3) for EB %4u\n", dev(log), (unsigned)leb);
        fail(log);
        return;
    }
    if (r) {
        u32 from = l->functional_state.state;
        if (!zmt_leb_func_transition(leb, log, ZMT_LEB_FUNC_ERASED, 2, ZMT_LEB_FUNC_CLOSED,
                                     ZMT_LEB_FUNC_CORRUPT)) {
            kzmt_print("<6>zmtinf %s: invalid state transition from %s->ZMT_LEB_FUNC_ERASED\n",
                       dev(log), zmt_leb_func_name(from));
            fail(log);
            return;
        }
        log->erased_blocks++;
        log->erased_bytes += zmt_leb_capacity(ch, leb);
        zmt_leb_map_restore_leb_pads(ch, leb);
        zmt_log_free_leb(log, leb);
    } else {
        set_state(&l->functional_state, ZMT_LEB_FUNC_RETIRED);
    }
    info->index_list_packets = 0;
    zamtrel_spin_lock(&log->pool_lock);
    zmt_log_check_reserve(log);
    zamtrel_spin_unlock(&log->pool_lock);
}
