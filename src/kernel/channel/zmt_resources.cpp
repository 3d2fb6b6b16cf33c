// Hardware resource budgets and flush records of a channel.
#include "channel/zmt_resources.h"

#include "kzmt_log.h"
#include "kzmt_time.h"
#include "channel/lebmap/zmt_lebmap.h"
#include "channel/zmt_chan_fail.h"
#include "channel/zmt_channel.h"
#include "channel/zmt_cmd_ring.h"
#include "channel/zmt_req_engine.h"
#include "channel/zmt_seq.h"

const char *brevon_resource_names[ZMT_RES_COUNT];

static const char *const res_name_text[ZMT_RES_COUNT] = {
    "bank NAND command", "bank NAND command", "bank NAND command", "bank NAND command",
    "bank NAND command", "bank NAND command", "bank NAND command", "bank NAND command",
    "bank NAND param", "bank NAND param", "bank NAND param", "bank NAND param",
    "bank NAND param", "bank NAND param", "bank NAND param", "bank NAND param",
    "bank equalization data queue", "bank equalization data queue", "bank equalization data queue",
    "bank equalization data queue", "bank equalization data queue", "bank equalization data queue",
    "bank equalization data queue", "bank equalization data queue",
    "NAND busy", "packetizer command", "depacketizer command", "flush pages",
    "dma write descriptors", "dma read descriptors"};

void brevon_resources_init(struct zamtrel_channel *ch)
{
    struct zmt_chan_resources *r = &ch->res;
    for (u32 i = 0; i < ZMT_RES_COUNT; i++) {
        u32 max;
        if (i < 16)
            max = 462;
        else if (i < 24)
            max = 60;
        else if (i == ZMT_RES_NAND_BUSY)
            max = (u32)ch->params.read_pipe_depth;
        else if (i == ZMT_RES_FLUSH_PAGES)
            max = 126;
        else if (i >= ZMT_RES_DMA_WRITE)
            max = 510;
        else
            max = 462;
        r->max[i] = max;
        r->available[i] = max;
        r->returned[i] = 0;
        brevon_resource_names[i] = res_name_text[i];
    }
    r->short_flag = 0;
    r->issue_retry = 0;
    r->write_pos.leb = ZMT_NO_LEB;
    r->write_pos.position = 0;
    r->write_pos.high = 0;
    r->last_append.leb = ZMT_NO_LEB;
    r->last_append.position = 0;
    r->flush_alloc = r->flush_closed = r->flush_released = r->flush_completed = 0;
    r->flush_urgency = 0;
    r->flush_deadline = 0;
    r->lost_pending = 0;
    r->lost_reported = 0;
}

int brevon_resources_take(struct zamtrel_channel *ch, struct brevon_request *req)
{
    struct zmt_chan_resources *r = &ch->res;
    bool locked = false;
    for (u32 i = 0; i < ZMT_RES_COUNT; i++) {
        if (r->available[i] >= req->estimate[i])
            continue;
        if (!locked) {
            zamtrel_spin_lock_irqsave(&ch->res_lock);
            locked = true;
            if (!r->short_flag) {
                for (u32 j = 0; j < ZMT_RES_COUNT; j++) {
                    r->available[j] += r->returned[j];
                    r->returned[j] = 0;
                }
            }
            if (r->available[i] >= req->estimate[i])
                continue;
        }
        r->short_flag = 1;
        zamtrel_spin_unlock_irqrestore(&ch->res_lock);
        return 0;
    }
    if (locked)
        zamtrel_spin_unlock_irqrestore(&ch->res_lock);
    for (u32 i = 0; i < ZMT_RES_COUNT; i++)
        r->available[i] -= req->estimate[i];
    req->charged = 1;
    return 1;
}

void brevon_resources_use(struct zamtrel_channel *ch, struct brevon_request *req, u32 type, u32 n)
{
    if (type >= ZMT_RES_COUNT)
        return;
    if (req->used[type] + n > req->estimate[type]) {
        kzmt_print(KZMT_ERR "%s: Request %p used too many resources %u+%u of type %s used, %u max\n",
                   zmt_chan_name(ch), (void *)req, req->used[type], n, res_name_text[type], req->estimate[type]);
        brevon_fail_channel(ch);
    }
    req->used[type] += n;
}

void brevon_resources_settle(struct zamtrel_channel *ch, struct brevon_request *req)
{
    for (u32 i = 0; i < ZMT_RES_COUNT; i++) {
        ch->res.available[i] += req->estimate[i] - req->used[i];
        req->estimate[i] = req->used[i];
    }
    req->charged = 2;
}

void brevon_resources_return(struct zamtrel_channel *ch, struct brevon_request *req)
{
    struct zmt_chan_resources *r = &ch->res;
    zamtrel_spin_lock_irqsave(&ch->res_lock);
    for (u32 i = 0; i < ZMT_RES_COUNT; i++)
        r->returned[i] += req->estimate[i];
    u8 was_short = r->short_flag;
    r->short_flag = 0;
    zamtrel_spin_unlock_irqrestore(&ch->res_lock);
    req->charged = 0;
    if (was_short) {
        __atomic_or_fetch(&ch->flags, ZMT_CHAN_NEEDS_ISSUE, __ATOMIC_SEQ_CST);
        brevon_wake_worker(ch);
    }
}

// The fixed resources one flush record holds.
static void record_fixed(const struct zamtrel_channel *ch, u32 bank, u32 out[ZMT_RES_COUNT])
{
    for (u32 i = 0; i < ZMT_RES_COUNT; i++)
        out[i] = 0;
    out[ZMT_RES_FLUSH_PAGES] = 1;
    out[ZMT_RES_BANK_CMD + bank] = 2;
    out[ZMT_RES_BANK_PARAM + bank] = ch->geom.planes > 1 ? 10 : 5;
    out[ZMT_RES_PKT_CMD] = 2;
}

static inline u32 ring_next(u32 i) { return (i + 1) % ZMT_FLUSH_RECORDS; }

static void dump_counts(struct zamtrel_channel *ch, const char *label, const u32 *v)
{
    for (u32 i = 0; i < ZMT_RES_COUNT; i++)
        kzmt_print(KZMT_INFO "%s: %d %s\n", label, (int)v[i], res_name_text[i]);
}

int brevon_flush_record_open(struct zamtrel_channel *ch, struct brevon_request *req, zmt_paddr pos)
{
    struct zmt_chan_resources *r = &ch->res;
    struct zmt_paddr_rec a = zmt_paddr_unpack(pos);
    if (a.leb == ZMT_NO_LEB)
        return -28;
    zamtrel_spin_lock_irqsave(&ch->flush_lock);
    if (ring_next(r->flush_alloc) == r->flush_completed) {
        // Ring full: the "flush pages" maximum keeps this from happening;
        // refuse rather than overwrite a record the hardware still owns.
        kzmt_print(KZMT_ERR "%s: out of flush records.\n", zmt_chan_name(ch));
        dump_counts(ch, "Available resources", r->returned);
        dump_counts(ch, "Max resources", r->max);
        zamtrel_spin_unlock_irqrestore(&ch->flush_lock);
        return -28;
    }
    struct brevon_flush_record *f = &r->flush[r->flush_alloc];
    u32 banks = ch->geom.banks ? ch->geom.banks : 1;
    f->leb = a.leb;
    f->page = a.page;
    f->phys_page = a.page;
    if (ch->lwl_table && ch->leb_info && a.leb < ch->geom.num_erase_blocks &&
        (ch->leb_info[a.leb].flags & ZMT_LEB_INFO_FOOTER_RESERVED) && a.page < ch->lwl_table_entries)
        f->phys_page = ch->lwl_table[a.page];
    f->capacity = zmt_page_capacity(ch, a.leb, a.page);
    f->capacity2 = f->capacity;
    f->nv_offset = zmt_page_nv_offset(ch, a.leb, a.page);
    f->failed = f->confirmed = f->returned = 0;
    f->bank = (u16)(f->phys_page % banks);
    f->seq = ++r->flush_seq;
    f->write_flag = (req && (req->flags & BREVON_RF_LOWLEVEL4)) ? 1 : 0;
    kzmt_memset(f->fail_map, 0, sizeof(f->fail_map));
    f->fail_word = 0;
    u32 fixed[ZMT_RES_COUNT];
    record_fixed(ch, f->bank, fixed);
    for (u32 i = 0; i < ZMT_RES_COUNT; i++) {
        f->reserved[i] = fixed[i];
        f->record_used[i] = 0;
        f->taken[i] = 0;
        if (req) {
            u32 take = fixed[i] < req->estimate[i] ? fixed[i] : req->estimate[i];
            req->estimate[i] -= take;
            f->taken[i] = take;
        }
    }
    r->flush_alloc = ring_next(r->flush_alloc);
    zamtrel_spin_unlock_irqrestore(&ch->flush_lock);
    brevon_build_flush_program(ch, f, pos);
    return 0;
}

void brevon_advance_write_position(struct zamtrel_channel *ch, struct zmt_request_position *pos,
                                   struct brevon_request *req, u32 n)
{
    struct zmt_chan_resources *r = &ch->res;
    for (;;) {
        struct zmt_paddr_rec p;
        zmt_nv_addr_to_paddr(ch, zmt_nv_pack(pos->leb, pos->position, pos->high), &p);
        if (r->flush_closed == r->flush_alloc) {
            if (brevon_flush_record_open(ch, req, zmt_paddr_rec_pack(&p)) != 0)
                return;
            if (ch->powercut_flush)
                r->flush_deadline = 0;
        }
        u32 c = zmt_page_capacity(ch, p.leb, p.page);
        if (c > n + p.offset)
            break;
        r->flush_urgency = 0;
        r->flush_closed = r->flush_alloc;
        brevon_flush_record_release(ch);
        u32 step = c - p.offset;
        pos->position += step;
        if (step == n)
            return;
        n -= step;
    }
    pos->position += n;
    if (!ch->powercut_flush && req)
        r->flush_deadline = (u64)req->issue_time + 100000;
}

void brevon_flush_pad_page(struct zamtrel_channel *ch, struct brevon_request *req)
{
    struct zmt_chan_resources *r = &ch->res;
    if (r->flush_closed == r->flush_alloc)
        return;
    struct zmt_paddr_rec p;
    zmt_nv_addr_to_paddr(ch, zmt_nv_pack(r->write_pos.leb, r->write_pos.position, r->write_pos.high), &p);
    struct brevon_flush_record *f = &r->flush[r->flush_closed];
    u32 c = zmt_page_capacity(ch, p.leb, p.page);
    u32 pad = c - p.offset;
    r->pads++;
    r->pad_bytes += pad;
    brevon_advance_write_position(ch, &r->write_pos, req, pad);
    if (pad > 0) {
        u32 cmds = brevon_push_pad_commands(ch, pad);
        f->record_used[ZMT_RES_PKT_CMD] += cmds;
        if (f->record_used[ZMT_RES_PKT_CMD] > f->reserved[ZMT_RES_PKT_CMD]) {
            kzmt_print(KZMT_ERR "%s: Flush record used too many resources %d of type %s used, %d max\n",
                       zmt_chan_name(ch), (int)f->record_used[ZMT_RES_PKT_CMD], "packetizer command",
                       (int)f->reserved[ZMT_RES_PKT_CMD]);
            brevon_fail_channel(ch);
        }
    }
}

void brevon_flush_record_release(struct zamtrel_channel *ch)
{
    struct zmt_chan_resources *r = &ch->res;
    zamtrel_spin_lock_irqsave(&ch->flush_lock);
    if (r->flush_released == r->flush_closed && r->flush_released == r->flush_alloc) {
        zamtrel_spin_unlock_irqrestore(&ch->flush_lock);
        return;
    }
    struct brevon_flush_record *f = &r->flush[r->flush_released];
    r->releases++;
    f->release_time = zamtrel_getmicrotime();
    brevon_push_flush_command(ch, f);
    u32 seq = f->seq;
    r->flush_released = ring_next(r->flush_released);
    zamtrel_spin_unlock_irqrestore(&ch->flush_lock);
    // Reads parked behind this record go back on the issue queues.
    brevon_flush_release_parked(ch, seq);
    brevon_wake_worker(ch);
}

void brevon_flush_records_release_closed(struct zamtrel_channel *ch)
{
    while (ch->res.flush_released != ch->res.flush_closed)
        brevon_flush_record_release(ch);
}

// Marks the chips of a failed record's parity-pad failures in the LEB's info
// entry (mark raised to 145, chip bit set, the channel's per-chip counter up
// to 255) under "ecc-count-lock". Expects "zmt_flush_compl" held (interrupts
// off). 1 when the record showed parity-pad failures.
static int mark_parity_failures(struct zamtrel_channel *ch, const struct brevon_flush_record *f)
{
    u32 bitmap[ZMT_CHIP_WORDS], parity[ZMT_CHIP_WORDS];
    kzmt_memcpy(bitmap, f->fail_map, sizeof(f->fail_map));
    bitmap[ZMT_CHIP_WORDS - 1] = f->fail_word;
    if (!zmt_parity_pad_failures(ch, bitmap, parity))
        return 0;
    struct zmt_leb_info *info =
        (ch->leb_info && f->leb < ch->geom.num_erase_blocks) ? &ch->leb_info[f->leb] : nullptr;
    zamtrel_spin_lock_irqdisabled(&ch->ecc_count_lock);
    for (u32 chip = 0; chip < ZMT_CHIPS_MAX; chip++) {
        if (!(parity[chip / 32] & (1u << (chip % 32))))
            continue;
        if (info) {
            if (info->marks[chip] < 145)
                info->marks[chip] = 145;
            info->marked_chips[chip / 32] |= 1u << (chip % 32);
        }
        if (ch->chip_errors[chip] != 255)
            ch->chip_errors[chip]++;
    }
    zamtrel_spin_unlock(&ch->ecc_count_lock);
    return 1;
}

// The pads a failed record's program failed on go into the channel's
// program-failed pads: a pad whose programs fail usually fails the next
// LEB's too, and an LEB written with it has spent its parity before any
// other pad fails. Expects "zmt_flush_compl" held.
static void note_failed_program_pads(struct zamtrel_channel *ch, const struct brevon_flush_record *f)
{
    u32 bitmap[ZMT_CHIP_WORDS];
    kzmt_memcpy(bitmap, f->fail_map, sizeof(f->fail_map));
    bitmap[ZMT_CHIP_WORDS - 1] = f->fail_word;
    const u32 planes = ch->geom.planes ? ch->geom.planes : 1, pads = ch->geom.total_pads;
    if (!pads)
        return;
    for (u32 chip = 0; chip < ZMT_CHIPS_MAX; chip++) {
        if (!(bitmap[chip / 32] & (1u << (chip % 32))))
            continue;
        const u32 bank = chip / (planes * pads), pad = chip % pads;
        if (bank < ZMT_BANKS_MAX && pad < 32)
            __atomic_or_fetch(&ch->program_failed_pads[bank], 1u << pad, __ATOMIC_SEQ_CST);
    }
}

// A failed record lost data when a pad other than a parity pad failed (a
// parity pad's failure costs only the page's redundancy). Expects
// "zmt_flush_compl" held.
static bool record_lost_data(struct zamtrel_channel *ch, const struct brevon_flush_record *f)
{
    u32 bitmap[ZMT_CHIP_WORDS], parity[ZMT_CHIP_WORDS];
    kzmt_memcpy(bitmap, f->fail_map, sizeof(f->fail_map));
    bitmap[ZMT_CHIP_WORDS - 1] = f->fail_word;
    zmt_parity_pad_failures(ch, bitmap, parity);   // all clear on boards without one
    for (u32 w = 0; w < ZMT_CHIP_WORDS; w++)
        if (bitmap[w] & ~parity[w])
            return true;
    return false;
}

void brevon_flush_report_lost(struct zamtrel_channel *ch, struct brevon_request *req)
{
    struct zmt_chan_resources *r = &ch->res;
    if (!r->lost_reported &&
        (!r->lost_pending || !zmt_seq_before_eq(r->lost_from, req->flush_last, ZMT_SEQ_BITS_FLUSH)))
        return;
    if (req->status == 0)
        req->status = -5;
    req->flags |= BREVON_RF_FAILED;
    // The lost data was never written again: no later flush may say that
    // what was written before it is on the media, so every one fails from
    // now on (a flag, as sequence numbers wrap).
    r->lost_reported = 1;
}

void zmt_flush_forget_lost_data(struct zamtrel_channel *ch)
{
    struct zmt_chan_resources *r = &ch->res;
    zamtrel_spin_lock_irqsave(&ch->flush_lock);
    r->lost_pending = 0;
    r->lost_reported = 0;
    zamtrel_spin_unlock_irqrestore(&ch->flush_lock);
}

void brevon_flush_record_complete(struct zamtrel_channel *ch, u32 bank, u32 cmd)
{
    struct zmt_chan_resources *r = &ch->res;
    zamtrel_spin_lock_irqsave(&ch->flush_lock);
    for (u32 i = r->flush_completed; i != r->flush_released; i = ring_next(i)) {
        struct brevon_flush_record *f = &r->flush[i];
        if (f->bank == bank && !((cmd - f->cmd) & (1u << 23)))
            f->confirmed = 1;
    }
    bool wake = false;
    // LEBs whose parity pad failed: their groom is asked for after the lock
    // (the worker wake-up must not run under "zmt_flush_compl").
    u16 groom[ZMT_FLUSH_RECORDS];
    u32 grooms = 0;
    // Pages that lost data, logged after the lock.
    struct {
        u16 leb, page;
    } lost[ZMT_FLUSH_RECORDS];
    u32 losts = 0;
    while (r->flush_completed != r->flush_released && r->flush[r->flush_completed].confirmed) {
        struct brevon_flush_record *f = &r->flush[r->flush_completed];
        if (f->failed)
            note_failed_program_pads(ch, f);
        if (f->failed && mark_parity_failures(ch, f))
            groom[grooms++] = f->leb;
        bool data_lost = f->failed && record_lost_data(ch, f);
        if (data_lost) {
            lost[losts].leb = f->leb;
            lost[losts++].page = f->page;
            r->lost_pages++;
            if (!r->lost_pending) {
                r->lost_pending = 1;
                r->lost_from = f->seq;
            }
            r->lost_newest = f->seq;
        }
        if (f->failed) {
            // Page programs fail on any failed pad; an append whose data
            // went into the page fails when the page lost data.
            struct brevon_flush_iter it = {nullptr, 0};
            while (brevon_request_find_flushed(ch, f->seq, &it)) {
                struct brevon_request *req = it.request;
                if (!(req->flags & BREVON_RF_FLUSH_TRACKED))
                    continue;
                if (req->type != BREVON_REQ_PAGE_PROGRAM && !(req->type == BREVON_REQ_APPEND && data_lost))
                    continue;
                if (req->status == 0)
                    req->status = -5;
                req->flags |= BREVON_RF_FAILED;
                for (u32 w = 0; w < 14; w++) {
                    u32 word;
                    kzmt_memcpy(&word, f->fail_map + 4 * w, 4);
                    req->failure[w] |= word;
                }
                req->failure[14] |= f->fail_word;
            }
        }
        zamtrel_spin_lock_irqdisabled(&ch->res_lock);
        if (f->returned)
            kzmt_print(KZMT_ERR "%s: flush record already put!\n", zmt_chan_name(ch));
        f->returned = 1;
        // Only what opening took out of a request's estimate comes back: a
        // short estimate (or a record opened without a request) must not
        // grow the budget.
        for (u32 t = 0; t < ZMT_RES_COUNT; t++)
            r->returned[t] += f->taken[t];
        if (r->short_flag || r->issue_retry)
            wake = true;
        r->short_flag = 0;
        r->issue_retry = 0;
        zamtrel_spin_unlock(&ch->res_lock);
        r->flush_completed = ring_next(r->flush_completed);
    }
    zamtrel_spin_unlock_irqrestore(&ch->flush_lock);
    for (u32 i = 0; i < losts; i++)
        kzmt_print(KZMT_ERR "%s: page program failed at %u:%u: its data is lost\n", zmt_chan_name(ch),
                   (u32)lost[i].leb, (u32)lost[i].page);
    for (u32 i = 0; i < grooms; i++)
        zmt_request_leb_groom(ch, groom[i]);
    if (wake) {
        __atomic_or_fetch(&ch->flags, ZMT_CHAN_NEEDS_ISSUE, __ATOMIC_SEQ_CST);
        brevon_wake_worker(ch);
    }
}

int brevon_flush_records_idle(struct zamtrel_channel *ch)
{
    return ch->res.flush_completed == ch->res.flush_alloc;
}

void brevon_flush_records_drain(struct zamtrel_channel *ch)
{
    while (zmt_chan_state(ch) != ZAMTREL_CHANNEL_BAD && !brevon_flush_records_idle(ch)) {
        kzmt_msleep(1);
        brevon_channel_service(ch, 1);
    }
}

void brevon_flush_set_deadline(struct zamtrel_channel *ch, struct brevon_request *req)
{
    struct zmt_chan_resources *r = &ch->res;
    if (req->flush_class <= r->flush_urgency && r->flush_deadline)
        return;
    r->flush_urgency = req->flush_class;
    if (req->flush_class == 1)
        r->flush_deadline = (u64)req->issue_time + 2000;
    else if (req->flush_class == 0)
        r->flush_deadline = (u64)req->issue_time + 100000;
    __atomic_or_fetch(&ch->flags, ZMT_CHAN_FLUSH_TIMER, __ATOMIC_SEQ_CST);
}

u64 brevon_flush_deadline_check(struct zamtrel_channel *ch, u64 now)
{
    struct zmt_chan_resources *r = &ch->res;
    if (r->flush_closed == r->flush_alloc)
        return 1000000;
    if (r->flush_urgency != 2) {
        if (!r->flush_deadline)
            return 1000000;
        if (r->flush_deadline > now) {
            u64 left = r->flush_deadline - now;
            return left < 1000000 ? left : 1000000;
        }
    }
    __atomic_or_fetch(&ch->flags, ZMT_CHAN_NEEDS_SYNC | ZMT_CHAN_NEEDS_ISSUE, __ATOMIC_SEQ_CST);
    return 1000000;
}

void brevon_get_last_append_position(struct zamtrel_channel *ch, struct zmt_request_position *out)
{
    zamtrel_spin_lock_irqsave(&ch->app_lock);
    *out = ch->res.last_append;
    zamtrel_spin_unlock_irqrestore(&ch->app_lock);
}
