// The format registry, the start of a format and the format thread.
//
// Locks: "formatters_lock" (the registry, cancel flags, the channel's
// formatter pointer while the thread exits); the channel's attach mutex
// (its busy count); the channel's client lock (the formatter pointer and the
// table that the engine reads). The thread sleeps on synchronous requests;
// slot 1 of the table runs under the channel's issue lock and never sleeps.
#include "store/format/zmt_format.h"

#include "kzmt_log.h"
#include "kzmt_mem.h"
#include "kzmt_thread.h"
#include "kzmt_time.h"
#include "channel/lebmap/zmt_lebmap.h"
#include "channel/lebmap/zmt_upgrade.h"
#include "channel/zmt_channel.h"
#include "channel/zmt_equalization.h"
#include "channel/zmt_inspect.h"
#include "channel/zmt_req_engine.h"
#include "store/log/zmt_eb_header.h"
#include "store/log/zmt_eb_note.h"
#include "store/log/zmt_log_init.h"
#include "store/log/zmt_log_note_write.h"
#include "store/log/zmt_log_state.h"
#include "store/zmt_store_nv_ops.h"

namespace {

zamtrel_spinlock g_formatters_lock;
// Singly linked through reg_next and appended at the tail. An entry stays from zmt_format_start
// until the format thread exits or the start fails, so the list can hold an entry whose request is
// still being checked.
struct zmt_formatter *g_formatters;
// Incremented before use, so the first format after zmt_format_registry_init gets
// ZMT_FORMAT_FIRST_ID + 1.
u32 g_format_ids = ZMT_FORMAT_FIRST_ID;
// Set once the lock exists and cleared after it is destroyed. While it is clear,
// zmt_format_registry_cleanup and zmt_format_cancel_wait return 0 without touching the lock.
u8 g_registry_ready;

int noop_slot(struct zamtrel_channel *, u16) { return 0; }
int noop_groom(struct zamtrel_channel *, u16, u32) { return 0; }

// The entries are positional, so their order must follow the structure's. Counting from 0, slot 1
// hands out the next append LEB and slot 7 reports progress; the two no-ops answer 0.
const struct zmt_log_channel_ops g_format_ops = {
    nullptr, zmt_format_next_append_leb, nullptr, noop_slot, noop_groom, nullptr,
    nullptr, zmt_format_progress,        nullptr, nullptr,   nullptr,    nullptr,
};

constexpr u8 kStampOpcode = ZMT_OP_FORMAT_NOTE;
// Notes and the header go to no flush queue: they are flushed together by
// the barriers (and the stamp), which go to the urgent queue.
constexpr u32 kNoFlushQueue = 3;
constexpr u32 kFlushQueue = 2;

// The LEB goes in the upper 32 bits and the byte offset in the lower: LEB 3 with offset 0x1000
// gives 0x300001000. The cast has to come before the shift, because a u16 is promoted to int,
// which cannot be shifted by 32.
inline u64 linear(u16 leb, u32 offset) { return ((u64)leb << 32) | offset; }

// The caller holds g_formatters_lock. The walk keeps the address of the link, not of the entry, so
// the head needs no case of its own; an entry that is not on the list changes nothing.
void registry_unlink_locked(struct zmt_formatter *f)
{
    for (struct zmt_formatter **p = &g_formatters; *p; p = &(*p)->reg_next)
        if (*p == f) {
            *p = f->reg_next;
            f->reg_next = nullptr;
            return;
        }
}

// Also frees a formatter that was only partly built: zmt_format_start zeroes it first, so buffers
// not yet allocated are null and skipped. The sizes passed here must equal those allocated, so
// leb_count, page_bytes and work_bytes may not change in between. Unlink it from the registry
// first, since cancellers find it there.
void formatter_free(struct zmt_formatter *f)
{
    if (f->lebs)
        kzmt_vfree(f->lebs, (size_t)f->leb_count * sizeof(struct zmt_format_leb));
    if (f->page_buf)
        kzmt_vfree(f->page_buf, f->page_bytes);
    if (f->work)
        kzmt_vfree(f->work, f->work_bytes);
    kzmt_free(f, sizeof(*f));
}

// Zero planes count as one. The clamp to ZMT_CHIPS_MAX keeps the loops over this number inside the
// work area's counters. For example, 4 banks, 2 planes and 8 pads make 64 chips, unless the
// maximum is lower.
u32 chips_of(const struct zamtrel_channel *ch)
{
    u32 planes = ch->geom.planes ? ch->geom.planes : 1;
    u32 n = ch->geom.banks * planes * ch->geom.total_pads;
    return n < (u32)ZMT_CHIPS_MAX ? n : (u32)ZMT_CHIPS_MAX;
}

// The shift binds tighter than the mask, so the result is one bit: index 37 reads bit 5 of word 1.
bool bit(const u32 *bm, u32 i) { return bm[i / 32] >> (i % 32) & 1; }
bool bitmap_empty(const u32 *bm)
{
    for (u32 i = 0; i < ZMT_CHIP_WORDS; i++)
        if (bm[i])
            return false;
    return true;
}

// Raises a chip's mark (only upwards), sets its changed bit and counts the
// (bank, pad) failure. "ecc-count-lock" is taken here.
}  // namespace

void zmt_format_raise_mark(struct zamtrel_channel *ch, u16 leb, u32 chip, u8 mark)
{
    // A missing information table or an index out of range is ignored without an error, so callers
    // need not check the bounds themselves.
    if (!ch->leb_info || leb >= ch->leb_info_count || chip >= ZMT_CHIPS_MAX)
        return;
    struct zmt_leb_info *info = &ch->leb_info[leb];
    u32 planes = ch->geom.planes ? ch->geom.planes : 1;
    u32 per_bank = planes * ch->geom.total_pads;
    zamtrel_spin_lock_irqsave(&ch->ecc_count_lock);
    // An equal or lower mark changes nothing, so the same failure reported twice raises the pad's
    // counter once. A later rise to a higher mark counts again.
    if (info->marks[chip] < mark) {
        info->marks[chip] = mark;
        info->marked_chips[chip / 32] |= 1u << (chip % 32);
        // Chips are numbered pad first, then plane, then bank. With 2 planes and 8 pads a bank
        // holds 16 chips, so chip 29 is bank 1 (29 / 16) and pad 5 (29 % 8). The counter stops at
        // 255 instead of wrapping to 0.
        u32 bank = per_bank ? chip / per_bank : 0;
        u32 pad = ch->geom.total_pads ? chip % ch->geom.total_pads : 0;
        if (bank < ZMT_BANKS_MAX && pad < ZMT_PADS_MAX && ch->pad_errors[bank][pad] != 255)
            ch->pad_errors[bank][pad]++;
    }
    zamtrel_spin_unlock_irqrestore(&ch->ecc_count_lock);
}

namespace {

// The flag is set from other threads and polled here between LEBs, so a cancel takes effect at the
// next poll and not in the middle of an erase or a test.
bool cancelled(struct zmt_formatter *f) { return __atomic_load_n(&f->cancel, __ATOMIC_SEQ_CST) != 0; }

// ---- appends through the channel engine ------------------------------------------------

void use_layout(struct brevon_request *r, const struct zmt_format_layout *l)
{
    r->packet_size = l->sector_size;
    r->packet_stride = l->packet_bytes;
}

// The header area of the first append LEB, written raw at the append point.
int append_raw(struct zamtrel_channel *ch, struct zmt_formatter *f, const u8 *buf, u32 len)
{
    // A geometry without an alignment counts as 8 bytes. A length that is no multiple is refused
    // before a request is taken, so that path has nothing to give back.
    u32 a = ch->geom.alignment ? ch->geom.alignment : 8;
    if (len % a) {
        kzmt_print(KZMT_ERR "%s: invalid length %d on message\n", zmt_chan_name(ch), (int)len);
        return -22;
    }
    struct zamtrel_ioctx *ctx = brevon_request_get(ch, 1);
    if (!ctx)
        return -12;
    struct brevon_request *r = ctx->request;
    r->type = BREVON_REQ_APPEND;
    r->data_op = BREVON_OP_RAW_DATA;
    r->length = len;
    use_layout(r, &f->layout);
    zmt_request_set_flush_queue(r, kNoFlushQueue);
    if (kzmt_sgl_map_bytes(r->sgl, (void *)buf, len) != 0) {
        // The request has not been issued yet, so this path has to return it itself.
        brevon_request_put(r);
        return -14;
    }
    return zmt_request_issue_sync_cb(ctx, nullptr, nullptr, nullptr);
}

// A request without data on the urgent flush queue. It pushes out the notes and headers written
// before it; format_body calls it between recording a batch of LEBs and erasing them.
int barrier(struct zamtrel_channel *ch)
{
    struct zamtrel_ioctx *ctx = brevon_request_get(ch, 1);
    if (!ctx)
        return -12;
    struct brevon_request *r = ctx->request;
    r->type = BREVON_REQ_BARRIER;
    r->length = 0;
    zmt_request_set_flush_queue(r, kFlushQueue);
    return zmt_request_issue_sync_cb(ctx, nullptr, nullptr, nullptr);
}

// An LEB's EB note: held urgent, flushed by the next barrier.
int write_eb_note(struct zamtrel_channel *ch, u16 leb, u8 erased)
{
    return zmt_chan_write_eb_note(ch, leb, erased, ZMT_APPEND_HOLD_URGENT, nullptr, nullptr);
}

// ---- erase and test ---------------------------------------------------------------------

struct work_view {
    u8 *buf;       // the largest page
    u32 *counts;   // per-chip error counts
    u32 *bits;     // the checks' chip bitmap
};

// Cuts the single work allocation into a page buffer, then ZMT_CHIPS_MAX counters, then the
// bitmap. zmt_format_start sizes it to match, so a change to this layout needs a change there.
// Each call returns the same memory: a new check overwrites the results of the one before.
work_view work_of(struct zmt_formatter *f)
{
    work_view w;
    w.buf = f->work;
    w.counts = (u32 *)(f->work + f->page_bytes);
    w.bits = w.counts + ZMT_CHIPS_MAX;
    return w;
}

// Callers go by done and test_state, not by the return value. With no failing chip the LEB is
// finished at once and leaves the remaining count; with any, it is set to the first test pass and
// stays in the count until the tests settle it.
int erase_leb(struct zamtrel_channel *ch, struct zmt_formatter *f, u16 leb)
{
    struct zmt_format_leb *s = &f->lebs[leb];
    zmt_leb_map_restore_leb_pads(ch, leb);
    struct zmt_leb_map_record *rec = zmt_leb_map_get_record(ch, leb);
    if (rec)
        rec->flags &= (u8)~ZMT_LEB_FLAG_HEADER_BAD;
    kzmt_memset(s->failed, 0, sizeof s->failed);
    int rc = zmt_erase_sync(ch, leb, s->failed, 0);
    // The read after the erase is left out for a quick format, and also when the erase itself
    // reported chips, since the LEB then goes to the tests anyway.
    if (bitmap_empty(s->failed) && !f->req.quick) {
        work_view w = work_of(f);
        kzmt_memset(w.counts, 0, ZMT_CHIPS_MAX * sizeof(u32));
        zmt_leb_mark_unreadable_banks(ch, w.buf, leb, s->failed, w.counts);
    }
    // Set whether or not chips failed: it says that the erase has been carried out. The erase walk
    // relies on it to avoid a second erase and to choose the count in the LEB's note.
    s->done = 1;
    if (!bitmap_empty(s->failed)) {
        s->test_state = ZMT_FMT_TEST_FIRST;
        return -1;
    }
    kzmt_atomic_sub(1, &f->remaining);
    s->test_state = ZMT_FMT_TEST_DONE;
    return rc;
}

// One test pass over the chips an erase found failing: 1 when the LEB is
// fine, -ENOENT when it left service, -EAGAIN to repeat the pass, or the
// check's failure.
int test_leb(struct zamtrel_channel *ch, struct zmt_formatter *f, u16 leb, int second)
{
    // Besides the results above, 0 means that chips remain under suspicion and the next pass
    // should look at them. Say chips 3 and 7 failed the erase and the first pass counts errors on
    // chip 3 alone: chip 3 is marked and dropped, chip 7 stays in the bitmap, and 0 sends the LEB
    // to the second pass.
    struct zmt_format_leb *s = &f->lebs[leb];
    int rc = 0;
    // A quick format runs no check: every chip that failed the erase is marked as failed below,
    // straight away.
    bool failed = f->req.quick != 0;
    if (!f->req.quick) {
        work_view w = work_of(f);
        kzmt_memset(w.counts, 0, ZMT_CHIPS_MAX * sizeof(u32));
        // The check gets a copy, because the loop below removes chips from s->failed while it
        // still needs the list of those under test.
        kzmt_memcpy(w.bits, s->failed, sizeof s->failed);
        if (second) {
            rc = zmt_leb_pattern_check_chips(ch, w.buf, leb, w.bits, w.counts, 0);
            // The second erase reports into a local bitmap, so that s->failed keeps the chips
            // under test.
            u32 rec[ZMT_CHIP_WORDS];
            zmt_erase_sync(ch, leb, rec, 0);
        } else {
            rc = zmt_leb_read_check_chips(ch, w.buf, leb, w.bits, w.counts, 0);
        }
        bool failing = false;
        for (u32 c = 0; c < chips_of(ch); c++)
            if (w.counts[c] && bit(w.bits, c)) {
                // A chip with errors gets its mark here and leaves s->failed, so what is left
                // there is the chips not yet decided.
                failing = true;
                zmt_format_raise_mark(ch, leb, c, ZMT_CHIP_MARK_TEST_FAILED);
                s->failed[c / 32] &= ~(1u << (c % 32));
            }
        // No chip under test showed errors, so the earlier erase failures are dropped without a
        // mark. This covers -11 (-EAGAIN) too: a repeat is asked for at the end only after this
        // pass has marked at least one chip.
        if ((rc == 0 || rc == -11) && !failing)
            return 1;
        failed = rc != 0 && rc != -11;
    }
    // The check itself failed, or there was none, so nothing clears the remaining chips: all of
    // them are marked and the bitmap is emptied, which makes the return below 1 if the LEB stays
    // in service.
    if (failed) {
        for (u32 c = 0; c < chips_of(ch); c++)
            if (bit(s->failed, c))
                zmt_format_raise_mark(ch, leb, c, ZMT_CHIP_MARK_ERASE_FAILED);
        kzmt_memset(s->failed, 0, sizeof s->failed);
    }
    // Runs after the marks are raised, since it works from the LEB's chip failures; a result below
    // 1 means that the LEB has left service.
    int r = zmt_mel_log_chip_failures(ch, leb, nullptr);
    zmt_leb_map_restore_leb_pads(ch, leb);
    if (r < 1)
        return -2;
    return bitmap_empty(s->failed) ? 1 : rc;
}

bool in_service(struct zamtrel_channel *ch, u16 leb) { return zmt_leb_map_is_in_service(ch, leb) != 0; }

// The next in-service LEB from `from` on; leb_count when none.
// The first time the cursor passes an LEB its banks are set up.
u32 next_in_service(struct zamtrel_channel *ch, struct zmt_formatter *f, u32 from)
{
    // A start at or beyond leb_count is returned as it is, which lets callers pass the last LEB
    // plus one.
    while (from < f->leb_count && !in_service(ch, (u16)from))
        from++;
    if (from < f->leb_count)
        zmt_leb_map_set_up_banks_once(ch, (u16)from);
    return from;
}

// Erases and tests the LEB at the cursor, moving on until one stays in
// service: 0 with f->next_leb set, or -ENOSPC.
int prepare_leb(struct zamtrel_channel *ch, struct zmt_formatter *f)
{
    // Moves f->cursor along as it searches, so a caller with its own use for the cursor has to
    // save it, as prepare_next does. The search runs to the end and does not wrap round. A cancel
    // gives -4.
    for (u32 l = next_in_service(ch, f, f->cursor); l < f->leb_count; l = next_in_service(ch, f, l + 1)) {
        f->cursor = (u16)l;
        u16 leb = (u16)l;
        if (cancelled(f))
            return -4;
        struct zmt_format_leb *st = &f->lebs[leb];
        // A used LEB already holds part of the new log; erasing it would destroy headers and notes
        // of this very format.
        if (st->used)
            continue;
        if (st->done && st->test_state == ZMT_FMT_TEST_DONE) {
            // Erased and tested already (the erase walk passed it).
            f->next_leb = leb;
            return 0;
        }
        // The erase walk may have erased this LEB and left it waiting for its tests. It is then
        // not erased again, but its tests run now, ahead of the common test passes.
        if (!st->done)
            erase_leb(ch, f, leb);
        bool good = true;
        // -11 repeats the same pass, 0 moves from the first pass to the second, and anything else
        // ends the tests. A 0 from the second pass also ends them, with the LEB still good. An LEB
        // whose erase was clean is at ZMT_FMT_TEST_DONE already and skips the loop, so it is not
        // subtracted from the remaining count twice.
        while (f->lebs[leb].test_state < ZMT_FMT_TEST_DONE) {
            int rc = test_leb(ch, f, leb, f->lebs[leb].test_state == ZMT_FMT_TEST_SECOND);
            if (rc == -11)
                continue;
            if (rc != 0 && rc != 1)
                good = false;
            if (rc == 0 && f->lebs[leb].test_state + 1 < ZMT_FMT_TEST_DONE) {
                f->lebs[leb].test_state++;
                continue;
            }
            f->lebs[leb].test_state = ZMT_FMT_TEST_DONE;
            kzmt_atomic_sub(1, &f->remaining);
        }
        if (good && in_service(ch, leb)) {
            f->next_leb = leb;
            return 0;
        }
    }
    kzmt_print(KZMT_ERR "%s: Not enough good EBs to format.\n", zmt_chan_name(ch));
    return -28;
}

// A next LEB is prepared after the current one when none is.
int prepare_next(struct zamtrel_channel *ch, struct zmt_formatter *f)
{
    // The thread fills next_leb and zmt_format_next_append_leb empties it when the log moves on.
    // Call this before each append that may cross into a new LEB: with nothing prepared, the
    // transition gets -28 (-ENOSPC).
    if (__atomic_load_n(&f->next_leb, __ATOMIC_SEQ_CST) != ZMT_FORMAT_NO_LEB)
        return 0;
    // The erase walk uses the same cursor. With the walk at LEB 40 and the log in LEB 4, the
    // search starts at 5 and the walk still continues at 40.
    u16 saved = f->cursor;
    f->cursor = (u16)(f->current_leb + 1);
    int rc = prepare_leb(ch, f);
    f->cursor = saved;
    return rc;
}

// Called by the format thread for the first append LEB and, through zmt_format_next_append_leb,
// under the issue lock for the later ones, so nothing in it may sleep. Each call uses up one
// sequence number, starting from 0.
void build_header(struct zamtrel_channel *ch, struct zmt_formatter *f, u16 leb, u8 *area, u32 area_bytes)
{
    const struct zamtrel_ioctl_format *q = &f->req;
    struct zmt_log_info info = {};
    info.fast_rescan = q->fast_rescan;
    info.cache_format = q->target == 2;
    info.sparse_format = q->size_mode == 2;
    info.log_id = 1;
    info.format_sequence = f->format_sequence;
    kzmt_memcpy(info.volume_id, q->uuid, sizeof info.volume_id);
    info.sector_size = f->layout.sector_size;
    info.capacity = q->sector_count;
    info.format_word = q->store_sectors;
    info.persistent_trim = q->ptrim != 0;
    info.atomic_writes = q->atomic_writes != 0;
    const struct zmt_leb_map_record *rec = zmt_leb_map_get_record(ch, leb);
    struct zmt_eb_header_fields fl = {};
    fl.leb = leb;
    fl.header_bytes = f->layout.header_bytes;
    // zmt_leb_info_fill_erase_counts has run by now, so an in-service LEB with an unknown count
    // carries the average here and not 0xFFFFFFFF.
    fl.erase_count = ch->leb_info[leb].erase_count;
    fl.open_time = ch->leb_info[leb].last_write_time;
    fl.header_tag = ZMT_EB_HEADER_NO_TAG;
    fl.pad_mask = rec ? rec->pad_mask : nullptr;
    fl.sequence = f->next_sequence++;
    fl.info = &info;
    fl.trailer_bytes = f->layout.trailer_bytes;
    u32 chunk = ch->geom.ecc_chunk_size;
    // The general builder is given the whole area, so it has to come before the two calls below,
    // which write into parts of it.
    zmt_build_eb_header(area, area_bytes, chunk, &fl);
    // Every header of the format carries the usage history; the first one
    // gives the device's record the new format's header fields.
    zmt_store_nv_fill_header(ch, area + chunk, f->headers_written == 0, 1);
    // The first chunk is the LEB's MAC header: a fresh whitening seed and
    // the usable pads, which the LEB map reads back at every start.
    zmt_leb_map_build_leb_header(ch, area, leb);
    f->headers_written++;
}

// ---- the thread -------------------------------------------------------------------------

void set_layout(struct zamtrel_channel *ch, struct zmt_formatter *f)
{
    // Has to run before the first append, as the raw write, the header builder and the LEB
    // transition all read f->layout. The sector size may be adjusted first; the packet adds the
    // overhead to it (512 bytes with an overhead of 16 make 528), and the trailer is derived from
    // the packet.
    u32 s = f->req.sector_size;
    zmt_format_sector_size(ch, s, &s);
    u32 overhead = zmt_packet_overhead(&ch->geom);
    f->layout.sector_size = s;
    f->layout.packet_bytes = s + overhead;
    f->layout.header_bytes = zmt_format_header_bytes(ch);
    f->layout.trailer_bytes = zmt_log_trailer_bytes(f->layout.packet_bytes);
    struct zmt_eb_layout l = {f->layout.header_bytes, f->layout.trailer_bytes, s, f->layout.packet_bytes};
    zmt_set_eb_layout(ch, &l);
    ch->format_type = f->req.fast_rescan;
}

// Runs the format in a fixed order: recover the old erase counts, install the log operations,
// write the first header, note every LEB in service, erase in batches, test the chips that failed,
// and stamp. The stamp comes last, so a format that is cancelled or fails earlier leaves none. It
// returns 0 or a negative error and leaves the teardown to format_thread on every path.
int format_body(struct zamtrel_channel *ch, struct zmt_formatter *f)
{
    const char *name = zmt_chan_name(ch);
    if (cancelled(f))
        return -4;
    kzmt_print(KZMT_INFO "%s: Format thread starting\n", name);
    if (!f->upgrade) {
        u32 seq = 0;
        int rrc = zmt_format_recover_leb_figures(ch, &seq);
        // -2 (-ENOENT) is accepted even without the force flag; any other error stops the format
        // unless it is forced.
        if (rrc && rrc != -2) {
            if (!f->req.force) {
                kzmt_print(KZMT_ERR "%s: cannot recover existing LEB records.\n", name);
                return rrc;
            }
            kzmt_print(KZMT_INFO "%s: WARNING: existing leb records could not be recovered, format proceeding "
                                 "anyway due to --force flag.\n",
                       name);
        }
        f->format_sequence = seq;
    } else if (f->req.quick) {
        kzmt_print(KZMT_INFO "%s: WARNING: Upgrade is pending, disallowing quick format, forcing scrub mode.\n",
                   name);
        // Changes the formatter's own copy of the request, so the erases and tests below all run
        // in full.
        f->req.quick = 0;
    }
    // A recovered sequence of 7 makes this format number 8. An upgrade skips the recovery and
    // starts from the zeroed field, which gives 1.
    f->format_sequence++;

    zmt_leb_info_fill_erase_counts(ch);
    zmt_transition_state(&ch->client_state, ZMT_CLIENT_ATTACHED, 1, ZMT_CLIENT_ATTACHING);
    // From here the engine can call into the formatter. The pointer and the table change under one
    // lock, so it does not see the table without its formatter.
    zamtrel_spin_lock_irqsave(&ch->client_lock);
    ch->formatter = f;
    ch->log_ops = &g_format_ops;
    zamtrel_spin_unlock_irqrestore(&ch->client_lock);

    // A channel whose LEB map never reached the media places its copies
    // at the first commit, on LEBs that are in service until then; that
    // commit must come before the format picks its LEBs, or it would erase
    // the format's first LEB for the map.
    if (__atomic_load_n(&ch->flags, __ATOMIC_SEQ_CST) & ZMT_CHAN_MAP_NOT_ON_MEDIA) {
        int mrc = zmt_leb_map_commit(ch, 1);
        if (mrc)
            return mrc;
        // The map that start-up could not find is on the media now: the
        // channel may attach without a reload.
        if (ch->attach_disabled) {
            ch->attach_disabled = 0;
            kzmt_print(KZMT_INFO "%s: Format wrote a new LEB map.  Attach enabled.\n", name);
        }
        ch->attach_needs_format = 0;
    }

    set_layout(ch, f);
    // The number of whole packets in the header area, at least 1, which serves as the number of
    // LEBs per erase batch. A header of 8192 bytes and packets of 528 give 15.
    const u32 h = f->layout.header_bytes / f->layout.packet_bytes ? f->layout.header_bytes / f->layout.packet_bytes
                                                                   : 1;

    f->cursor = (u16)next_in_service(ch, f, 0);
    int rc = prepare_leb(ch, f);
    if (rc)
        return rc;
    u16 first = f->next_leb;
    // Emptied so that the next prepare_next finds a successor. Marking the LEB as used keeps later
    // searches from choosing it again.
    f->next_leb = ZMT_FORMAT_NO_LEB;
    f->current_leb = first;
    f->lebs[first].used = 1;
    rc = zmt_set_append_point_sync(ch, linear(first, 0), nullptr);
    if (rc == 0) {
        build_header(ch, f, first, f->page_buf, f->layout.header_bytes);
        rc = append_raw(ch, f, f->page_buf, f->layout.header_bytes);
    }
    if (rc) {
        kzmt_print(KZMT_ERR "%s: Format was unable to save the EBO to EB %d (error %d)\n", name, first, rc);
        return rc;
    }

    // A first round of notes records each LEB in service before the erase walk starts, with the
    // erased flag at 0. A successor is prepared ahead of each note, because the notes themselves
    // fill the log.
    for (u32 l = 0; l < f->leb_count; l++) {
        if ((rc = prepare_next(ch, f)) != 0)
            return rc;
        if (in_service(ch, (u16)l) && (rc = write_eb_note(ch, (u16)l, 0)) != 0)
            return rc;
    }

    // Each round notes up to h LEBs, flushes, then erases the same LEBs. With h at 15 and the
    // cursor at 30, LEBs 30 to 44 are noted and erased and the cursor ends at 45. The flush has to
    // stay in between: the erase destroys the LEB's old header, so its erase count must be on the
    // media first.
    f->cursor = (u16)next_in_service(ch, f, 0);
    while (f->cursor < f->leb_count) {
        if (cancelled(f))
            return -4;
        if ((rc = prepare_next(ch, f)) != 0)
            return rc;
        u32 c = f->cursor;
        for (u32 i = 0, l = c; i < h && l < f->leb_count; i++, l++) {
            if (f->lebs[l].used || !in_service(ch, (u16)l))
                continue;
            ch->leb_info[l].last_write_time = (u32)kzmt_get_seconds();
            // The count the LEB will have after its erase: one more unless
            // preparing it as an append LEB erased it already.
            if ((rc = write_eb_note(ch, (u16)l, !f->lebs[l].done)) != 0) {
                kzmt_print(KZMT_ERR "%s: Format failed to save record for LEB %d\n", name, (int)l);
                return rc;
            }
        }
        if ((rc = barrier(ch)) != 0)
            return rc;
        for (u32 i = 0; i < h && f->cursor < f->leb_count; i++) {
            u16 l = f->cursor;
            // The done test also protects the log: an LEB taken for appending was erased when it
            // was prepared, so it is passed over here even if the log moved into it during this
            // batch.
            if (!f->lebs[l].done && in_service(ch, l))
                erase_leb(ch, f, l);
            f->cursor = (u16)(l + 1);
        }
    }

    // Map commits are held while the passes change many LEBs. Inside the loop errors set rc and
    // break instead of returning, so that the release below is reached on a cancel too.
    zmt_leb_map_hold_commits(ch, 1);
    // A pass number is repeated until no LEB answers -11. Only LEBs whose test_state equals p are
    // tested, so a repeat skips those already settled.
    for (u32 p = ZMT_FMT_TEST_FIRST; p <= ZMT_FMT_TEST_SECOND && rc == 0;) {
        bool again = false;
        for (u32 l = 0; l < f->leb_count; l++) {
            if (!in_service(ch, (u16)l))
                continue;
            if (cancelled(f)) {
                rc = -4;
                break;
            }
            struct zmt_format_leb *s = &f->lebs[l];
            if (s->test_state != p)
                continue;
            int t = test_leb(ch, f, (u16)l, p == ZMT_FMT_TEST_SECOND);
            if (t == -11) {
                again = true;
                continue;
            }
            // 0 moves the LEB one state on; every other result ends its tests. A failed check or
            // an LEB that left service therefore does not fail the format.
            s->test_state = t == 0 ? s->test_state + 1 : (u32)ZMT_FMT_TEST_DONE;
            if (s->test_state == ZMT_FMT_TEST_DONE)
                kzmt_atomic_sub(1, &f->remaining);
        }
        if (!again)
            p++;
    }
    zmt_leb_map_hold_commits(ch, 0);
    if (rc)
        return rc;

    u8 stamp[8] = {kStampOpcode, 0, 0, 0, 0, 0, 0, 0};
    if ((rc = zmt_chan_append_note_sync(ch, stamp, sizeof stamp, ZMT_APPEND_FLUSH, nullptr, nullptr, nullptr)) != 0 ||
        (rc = barrier(ch)) != 0) {
        kzmt_print(KZMT_ERR "%s: Unable to stamp format.\n", name);
        return rc;
    }
    u64 cap = f->req.sector_count;
    u32 s = f->layout.sector_size;
    kzmt_print(KZMT_INFO "%s: Vexmar format complete.\n", name);
    kzmt_print(KZMT_INFO "%s:   %lu bytes, %lu sectors, %u bytes per sector\n", name, (unsigned long)(cap * s),
               (unsigned long)cap, s);
    if (f->upgrade)
        kzmt_print(KZMT_INFO "%s: Upgrade: successfully completed.\n", name);
    if (ch->vc_merge_split) {
        // The new format replaced the half-converted one of an interrupted
        // virtual-controller merge or split: the channel may attach again.
        kzmt_print(KZMT_INFO "%s: Virtual controller conversion successfully completed.  Attach enabled.\n",
                   name);
        ch->attach_disabled = 0;
        ch->vc_merge_split = 0;
    }
    // The commit near the start clears the same flag, so this applies when that branch did not
    // run.
    if (ch->attach_needs_format) {
        // The map that start-up could not find was written before this
        // format; the media now match it.
        ch->attach_needs_format = 0;
        if (ch->attach_disabled) {
            ch->attach_disabled = 0;
            kzmt_print(KZMT_INFO "%s: Format complete on a channel that started without its LEB map.  Attach enabled.\n",
                       name);
        }
    }
    kzmt_print(KZMT_INFO "%s: Format thread exiting\n", name);
    return 0;
}

int format_thread(void *arg)
{
    struct zmt_formatter *f = (struct zmt_formatter *)arg;
    struct zamtrel_channel *ch = f->channel;
    int rc = format_body(ch, f);
    // Exit, whatever happened: the media keep what was written; the channel
    // goes back to having no client.
    if (rc)
        ch->format_status_result = rc;
    // The outcome is kept in the channel, so it can still be read after the formatter is freed.
    // The result is written on failure alone, because zmt_format_start has set it to 0.
    ch->format_status_magic = ZMT_FORMAT_STATUS_MAGIC;
    ch->format_status_id = f->id;
    zmt_set_append_point_sync(ch, linear(ZMT_FORMAT_NO_LEB, 0), nullptr);
    zamtrel_spin_lock_irqsave(&ch->client_lock);
    ch->log_ops = nullptr;
    zamtrel_spin_unlock_irqrestore(&ch->client_lock);
    ch->client_kind = 0;
    ch->busy_name = nullptr;
    zamtrel_mutex_lock(&ch->attach_mutex);
    ch->busy_count--;
    zamtrel_mutex_unlock(&ch->attach_mutex);
    // The pointer is cleared and the entry unlinked in one hold of the registry lock, and the
    // memory is freed after that. zmt_format_cancel follows ch->formatter under the same lock, so
    // it finds either a live formatter or null.
    zamtrel_spin_lock(&g_formatters_lock);
    ch->formatter = nullptr;
    registry_unlink_locked(f);
    zamtrel_spin_unlock(&g_formatters_lock);
    formatter_free(f);
    // Last: waiters for the end of the format may free the channel.
    zmt_transition_state(&ch->client_state, ZMT_CLIENT_DETACHED, 0);
    return rc;
}

}  // namespace

// A geometry without an ECC chunk size is treated as having chunks of 512 bytes.
u32 zmt_format_header_bytes(const struct zamtrel_channel *ch)
{
    return zmt_log_header_bytes(ch->geom.ecc_chunk_size ? ch->geom.ecc_chunk_size : 512);
}

const struct zmt_chan_format_ops zmt_format_chan_ops = {zmt_format_cancel_wait,
                                                        zmt_leb_info_from_headers};

int zmt_format_registry_init(void)
{
    // The lock comes first: the operations published below include zmt_format_cancel_wait, which
    // takes it.
    zamtrel_init_spin(&g_formatters_lock, "formatters_lock");
    g_formatters = nullptr;
    g_format_ids = ZMT_FORMAT_FIRST_ID;
    g_registry_ready = 1;
    zmt_chan_set_format_ops(&zmt_format_chan_ops);
    return 0;
}

int zmt_format_registry_cleanup(void)
{
    if (!g_registry_ready)
        return 0;
    zamtrel_spin_lock(&g_formatters_lock);
    // Takes the head again in every round, because each exiting thread unlinks its own entry. The
    // lock must be dropped for the wait, as the thread needs it to do so, and the channel is read
    // beforehand because the formatter may be freed meanwhile.
    while (g_formatters) {
        struct zmt_formatter *f = g_formatters;
        struct zamtrel_channel *ch = f->channel;
        f->cancel = 1;
        zamtrel_spin_unlock(&g_formatters_lock);
        zmt_wait_on_states(&ch->client_state, 1, ZMT_CLIENT_DETACHED);
        // The wait returns with the state's lock held, so it has to be released here.
        zamtrel_spin_unlock_irqrestore(&ch->client_state.lock);
        zamtrel_spin_lock(&g_formatters_lock);
    }
    zamtrel_spin_unlock(&g_formatters_lock);
    zamtrel_destroy_spin(&g_formatters_lock);
    zmt_chan_set_format_ops(nullptr);
    g_registry_ready = 0;
    return 0;
}

// Returns 0 once the thread is running, not when the format is done; the caller follows it through
// format_id. A failure undoes what was set up and frees the formatter. The thread owns the
// formatter as soon as it is created, so this function may not touch it after that.
int zmt_format_start(struct zamtrel_channel *ch, struct zamtrel_ioctl_format *q)
{
    const u32 lebs = ch->geom.num_erase_blocks;
    struct zmt_formatter *f = (struct zmt_formatter *)kzmt_malloc(sizeof(*f));
    if (!f)
        return -12;
    kzmt_memset(f, 0, sizeof(*f));
    f->channel = ch;
    f->current_leb = ZMT_FORMAT_NO_LEB;
    f->next_leb = ZMT_FORMAT_NO_LEB;
    zamtrel_spin_lock(&g_formatters_lock);
    f->id = ++g_format_ids;
    struct zmt_formatter **tail = &g_formatters;
    while (*tail)
        tail = &(*tail)->reg_next;
    *tail = f;
    zamtrel_spin_unlock(&g_formatters_lock);
    q->format_id = f->id;

    int rc = 0;
    f->leb_count = lebs;
    // The larger of the two, because page_buf receives the first header while the same size serves
    // as the page buffer of the checks. A page of 16384 and a header of 8192 give 16384.
    f->page_bytes = ch->geom.page_size > zmt_format_header_bytes(ch) ? ch->geom.page_size : zmt_format_header_bytes(ch);
    f->work_bytes = f->page_bytes + 2 * ZMT_CHIPS_MAX * sizeof(u32);
    f->lebs = (struct zmt_format_leb *)kzmt_vmalloc((size_t)lebs * sizeof(struct zmt_format_leb));
    f->page_buf = (u8 *)kzmt_vmalloc(f->page_bytes);
    f->work = (u8 *)kzmt_vmalloc(f->work_bytes);
    if (!f->lebs || !f->page_buf || !f->work) {
        rc = -12;
        goto fail;
    }
    kzmt_memset(f->lebs, 0, (size_t)lebs * sizeof(struct zmt_format_leb));
    // The thread works from a copy, since it goes on running after this call has returned to the
    // owner of q.
    f->req = *q;

    // Everything about the request is checked before the channel changes.
    if ((rc = zmt_format_check_request(ch, q)) != 0)
        goto fail;
    // A channel whose reserved footer pages outgrow what one request may
    // fill could write no LEB of the log: refuse before anything is erased.
    if (!brevon_transition_fits(ch)) {
        kzmt_print(KZMT_ERR "%s: %u reserved footer pages do not fit the resources of an erase-block "
                            "transition.\n",
                   zmt_chan_name(ch), (u32)ch->geom.reserved_footer_pages);
        rc = -22;
        goto fail;
    }

    zamtrel_mutex_lock(&ch->attach_mutex);
    // A channel with a client attached is refused with -16 (-EBUSY). The test and the busy count
    // share one hold of the attach mutex, so no attach under that mutex can slip in between.
    if (ch->client) {
        zamtrel_mutex_unlock(&ch->attach_mutex);
        rc = -16;
        goto fail;
    }
    ch->busy_count = 1;
    zamtrel_mutex_unlock(&ch->attach_mutex);

    if (ch->upgrade_pending) {
        // The retirements of the older map go into the new map before any
        // LEB is erased; the format then runs as a full scrub.
        u8 was_disabled = ch->attach_disabled;
        int urc = zmt_upgrade_write_preserved_map(ch);
        if (urc) {
            kzmt_print(KZMT_ERR "%s: Upgrade: Error %d writing new LEB map\n", zmt_chan_name(ch), urc);
            rc = -5;
            goto fail_busy;
        }
        f->upgrade = 1;
        if (was_disabled) {
            ch->attach_disabled = 0;
            kzmt_print(KZMT_INFO "%s: Upgrade: Wrote new LEB map, attach enabled\n", zmt_chan_name(ch));
        } else {
            kzmt_print(KZMT_INFO "%s: Upgrade: Wrote new LEB map\n", zmt_chan_name(ch));
        }
    }

    if (!ch->lebmap) {
        rc = -11;
        goto fail_busy;
    }
    // The change is made only from ZMT_CLIENT_DETACHED; in any other state the start fails with
    // -22 and the state stays as it was.
    if (!zmt_transition_state(&ch->client_state, ZMT_CLIENT_ATTACHING, 1, ZMT_CLIENT_DETACHED)) {
        rc = -22;
        goto fail_busy;
    }
    ch->client_kind = 2;
    // Set before the thread exists, because erases and tests count it down. log_ops stays null
    // until format_body has recovered the old figures.
    f->remaining = lebs;
    ch->busy_name = "format";
    zamtrel_spin_lock_irqsave(&ch->client_lock);
    ch->formatter = f;
    ch->log_ops = nullptr;
    ch->format_status_magic = ZMT_FORMAT_STATUS_MAGIC;
    ch->format_status_id = f->id;
    ch->format_status_result = 0;
    zamtrel_spin_unlock_irqrestore(&ch->client_lock);

    // Comes last, since the thread may finish and free the formatter before this call returns. If
    // it cannot be created, the pointer, the client kind and the state are put back here, and the
    // labels below do the rest.
    if (zamtrel_create_kthread(format_thread, f, 0, "zmt-fmt-%s", zmt_chan_name(ch)) < 0) {
        rc = -12;
        zamtrel_spin_lock_irqsave(&ch->client_lock);
        ch->formatter = nullptr;
        zamtrel_spin_unlock_irqrestore(&ch->client_lock);
        ch->client_kind = 0;
        ch->busy_name = nullptr;
        zmt_transition_state(&ch->client_state, ZMT_CLIENT_DETACHED, 0);
        goto fail_busy;
    }
    return 0;

// For failures after the busy count was taken; it falls through to the common cleanup, which
// earlier failures enter directly.
fail_busy:
    zamtrel_mutex_lock(&ch->attach_mutex);
    ch->busy_count--;
    zamtrel_mutex_unlock(&ch->attach_mutex);
fail:
    zamtrel_spin_lock(&g_formatters_lock);
    registry_unlink_locked(f);
    zamtrel_spin_unlock(&g_formatters_lock);
    formatter_free(f);
    return rc;
}

// Asks for the cancel and returns without waiting. The client kind 2 is the one zmt_format_start
// sets, so other clients are left alone.
void zmt_format_cancel(struct zamtrel_channel *ch)
{
    zamtrel_spin_lock(&g_formatters_lock);
    if (ch->client_kind == 2 && ch->formatter)
        __atomic_store_n(&ch->formatter->cancel, 1, __ATOMIC_SEQ_CST);
    zamtrel_spin_unlock(&g_formatters_lock);
}

int zmt_format_cancel_wait(struct zamtrel_channel *ch)
{
    if (!g_registry_ready)
        return 0;
    bool found = false;
    zamtrel_spin_lock(&g_formatters_lock);
    // Searches the registry and not ch->formatter, so it also finds a format that is still
    // starting. The wait follows outside the lock, because the exiting thread needs the lock to
    // unlink itself.
    for (struct zmt_formatter *f = g_formatters; f; f = f->reg_next)
        if (f->channel == ch) {
            __atomic_store_n(&f->cancel, 1, __ATOMIC_SEQ_CST);
            found = true;
        }
    zamtrel_spin_unlock(&g_formatters_lock);
    if (found) {
        zmt_wait_on_states(&ch->client_state, 1, ZMT_CLIENT_DETACHED);
        zamtrel_spin_unlock_irqrestore(&ch->client_state.lock);
    }
    return 0;
}

int zmt_format_progress(struct zamtrel_channel *ch, s32 *out)
{
    struct zmt_formatter *f = ch->formatter;
    u32 lebs = ch->geom.num_erase_blocks;
    // Without a formatter, or with no LEBs to divide by, the answer is 0 percent.
    if (!f || !lebs) {
        *out = 0;
        return 0;
    }
    // With 256 of 1024 LEBs remaining the result is 75. The division rounds down, so 1 remaining
    // of 1024 already shows 100. The product is taken in 64 bits so that it cannot overflow.
    u32 rem = __atomic_load_n(&f->remaining, __ATOMIC_SEQ_CST);
    *out = (s32)(100 - (u64)rem * 100 / lebs);
    return 0;
}

int zmt_format_next_append_leb(struct zamtrel_channel *ch, void *transition)
{
    struct zmt_eb_transition *tr = (struct zmt_eb_transition *)transition;
    struct zmt_formatter *f = ch->formatter;
    if (!f)
        return -28;
    u16 leb = __atomic_load_n(&f->next_leb, __ATOMIC_SEQ_CST);
    // Refused before anything changes, so a prepared LEB stays available when the header does not
    // fit.
    if (leb == ZMT_FORMAT_NO_LEB || f->layout.header_bytes > tr->header_capacity)
        return -28;
    // Set before next_leb is emptied: once the thread sees ZMT_FORMAT_NO_LEB it searches from
    // current_leb + 1, and an old value could lead it back to this LEB.
    f->current_leb = leb;
    __atomic_store_n(&f->next_leb, (u16)ZMT_FORMAT_NO_LEB, __ATOMIC_SEQ_CST);
    f->lebs[leb].used = 1;
    build_header(ch, f, leb, (u8 *)tr->header, f->layout.header_bytes);
    *tr->leb = leb;
    *tr->header_bytes = f->layout.header_bytes;
    return 0;
}

// Gives in-service LEBs with an unknown count, 0xFFFFFFFF, the average of the known ones. Counts
// of 10 and 20 and one unknown give 15, rounded down where needed, or 0 when none is known. LEBs
// out of service neither add to the average nor receive it.
void zmt_leb_info_fill_erase_counts(struct zamtrel_channel *ch)
{
    if (!ch->leb_info)
        return;
    u64 sum = 0;
    u32 known = 0;
    for (u32 l = 0; l < ch->leb_info_count; l++)
        if (zmt_leb_map_is_in_service(ch, (u16)l) && ch->leb_info[l].erase_count != 0xFFFFFFFFu) {
            sum += ch->leb_info[l].erase_count;
            known++;
        }
    u32 avg = known ? (u32)(sum / known) : 0;
    // A second walk, because the average needs the complete sum. Each LEB that gets a new count is
    // also reset in the equalization.
    for (u32 l = 0; l < ch->leb_info_count; l++)
        if (zmt_leb_map_is_in_service(ch, (u16)l) && ch->leb_info[l].erase_count == 0xFFFFFFFFu) {
            ch->leb_info[l].erase_count = avg;
            zmt_equalization_reset_leb(ch, (u16)l);
        }
}
