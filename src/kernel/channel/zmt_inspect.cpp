// Inspection reads, their accounting and the per-chip judgement of an LEB.
#include "channel/zmt_inspect.h"

#include <zamtrel/zmt_errno.h>

#include "kzmt_log.h"
#include "kzmt_time.h"
#include "channel/lebmap/zmt_lebmap.h"
#include "channel/zmt_channel.h"
#include "channel/zmt_request.h"

static struct zmt_inspect_record *record_of(const struct brevon_chip_counts *cc)
{
    struct zmt_inspect_record *r;
    kzmt_memcpy(&r, cc->spare, sizeof(r));
    return r;
}

static u32 bank_of(const struct zamtrel_channel *ch, zmt_paddr raw)
{
    return zmt_paddr_unpack(raw).page % (ch->geom.banks ? ch->geom.banks : 1);
}

u32 zmt_first_data_pad(const struct zamtrel_channel *ch, zmt_paddr raw)
{
    u32 mask = zmt_leb_map_data_mask(ch, zmt_paddr_unpack(raw).leb, bank_of(ch, raw));
    return mask ? (u32)__builtin_ctz(mask) : 32;
}

static void setup(struct brevon_request *req, zmt_paddr raw, u32 chunks, u32 subst, struct brevon_chip_counts *cc,
                  struct zmt_inspect_record *record)
{
    struct zamtrel_channel *ch = req->channel;
    struct zmt_nv_rec nv;
    zmt_raw_paddr_to_nv_addr(ch, raw, &nv);
    req->type = BREVON_REQ_READ;
    req->data_op = BREVON_OP_CHECK_READ;
    req->flags |= BREVON_RF_CHIP_COUNTS | BREVON_RF_LOWLEVEL2;
    req->leb = nv.leb;
    req->offset = nv.position;
    req->addr_high = 0;
    req->length = chunks * ch->geom.ecc_chunk_size;
    kzmt_memset(cc, 0, sizeof(*cc));
    kzmt_memcpy(cc->spare, &record, sizeof(record));
    req->chip_counts = (u8 *)cc;
    u32 bank = bank_of(ch, raw);
    if (subst < 32 && bank < 8) {
        req->flags |= BREVON_RF_SUBST;
        req->subst_pad[bank] = subst;
        req->subst_leb[bank] = nv.leb;
    }
}

void zmt_inspect_setup_chunk_read(struct brevon_request *req, zmt_paddr raw, struct brevon_chip_counts *cc,
                                  struct zmt_inspect_record *record)
{
    setup(req, raw, 1, zmt_first_data_pad(req->channel, raw), cc, record);
}

void zmt_inspect_setup_chunks_read(struct brevon_request *req, zmt_paddr raw, u32 chunks,
                                   struct brevon_chip_counts *cc, struct zmt_inspect_record *record)
{
    setup(req, raw, chunks, 32, cc, record);
}

void zmt_inspect_setup_stripe_read(struct brevon_request *req, zmt_paddr raw, u32 span, int substitute,
                                   struct brevon_chip_counts *cc, struct zmt_inspect_record *record)
{
    struct zamtrel_channel *ch = req->channel;
    const struct zmt_nand_geometry *g = &ch->geom;
    const u32 R = g->ecc_chunk_size_raw ? g->ecc_chunk_size_raw : 1;
    const u32 D = g->ecc_chunk_size ? g->ecc_chunk_size : R;
    struct zmt_paddr_rec p = zmt_paddr_unpack(raw);
    // Chunks of the span in data chunks; never more than lie whole in the
    // page behind the offset, whatever span the caller gives.
    u32 page_raw = zmt_page_raw_capacity(ch, p.leb, p.page);
    u32 in_page = page_raw > p.offset ? (page_raw - p.offset) / R : 0;
    u32 per_span = span / D;
    if (per_span > in_page)
        per_span = in_page;
    if (!per_span)
        per_span = 1;
    u32 c = p.offset + (p.page % per_span) * R;   // raw offset of the chunk in the page
    u32 bank = bank_of(ch, raw);
    u32 first = zmt_first_data_pad(ch, raw);
    setup(req, zmt_paddr_pack(p.leb, p.page, c), 1, substitute ? first : 32, cc, record);
    u32 planes = g->planes ? g->planes : 1;
    u32 plane = 0;
    u32 p0 = zmt_page_plane0_raw_bytes(ch, p.leb, p.page);
    if (planes > 1 && p0 && c >= p0) {
        plane = 1;
        c -= p0;
    }
    u32 mask = zmt_leb_map_data_mask(ch, p.leb, bank);
    u32 parity = zmt_leb_map_parity_pad(ch, p.leb, bank);
    u32 m = (u32)__builtin_popcount(mask);
    if (!m)
        return;
    // Raw byte i of the plane lies on the (i mod m)-th data pad.
    u32 lane = 0;
    for (u32 pad = 0; pad < 32; pad++) {
        if (!(mask & (1u << pad)))
            continue;
        u32 bytes = R / m + (((lane + m - c % m) % m) < R % m ? 1 : 0);
        u32 holder = pad;
        if (pad == first && substitute) {
            if (parity >= 32)
                continue;
            holder = parity;
        }
        lane++;
        u32 chip = zmt_chip_index(bank, plane, holder, planes, g->total_pads);
        if (chip >= ZMT_CHIPS_MAX)
            continue;
        record->chip[chip].inspected += 8 * bytes;
        record->bits_total += record->chip[chip].inspected;
    }
}

u32 zmt_inspect_account_errors(struct brevon_request *req)
{
    struct zamtrel_channel *ch = req->channel;
    struct brevon_chip_counts *cc = (struct brevon_chip_counts *)req->chip_counts;
    if (!cc)
        return 0;
    struct zmt_inspect_record *rec = record_of(cc);
    if (!rec)
        return 0;
    const struct zmt_nand_geometry *g = &ch->geom;
    if (req->status == -EUNCORRECTABLEECC)
        rec->uncorrectable++;
    // The read's highest count: the largest sum one chunk (or one
    // hardware-corrected read command) showed.
    if (cc->largest_sum > rec->highest)
        rec->highest = cc->largest_sum;
    u32 planes = g->planes ? g->planes : 1;
    struct zmt_paddr_rec p = zmt_paddr_unpack(req->raw_addr);
    u32 bank = p.page % (g->banks ? g->banks : 1);
    u32 plane = 0;
    u32 p0 = zmt_page_plane0_raw_bytes(ch, p.leb, p.page);
    if (planes > 1 && p0 && p.offset >= p0)
        plane = 1;
    bool subst = req->flags & BREVON_RF_SUBST;
    u32 parity = zmt_leb_map_parity_pad(ch, p.leb, bank);
    u32 total = 0;
    for (u32 pad = 0; pad < g->total_pads && pad < 32; pad++) {
        if (subst && pad != parity)
            continue;
        u32 chip = zmt_chip_index(bank, plane, pad, planes, g->total_pads);
        if (chip >= ZMT_CHIPS_MAX)
            continue;
        u64 count = cc->total[chip];
        if (count > g->ecc_correctable) {
            kzmt_print(KZMT_ERR "%s: Ignoring invalid error count: chip %d count %d\n", zmt_chan_name(ch), (int)chip,
                       (int)count);
            continue;
        }
        struct zmt_inspect_chip *c = &rec->chip[chip];
        c->err_sum += (u32)count;
        c->err_sq += (u32)(count * count);
        c->samples++;
        total += (u32)count;
    }
    rec->sum += total;
    rec->sum_sq += total * total;
    rec->reads++;
    return total;
}

// Marks a chip of the LEB: its mark rises to 160, its bit is set, and the
// channel's (bank, pad) counter counts it.
static void mark_chip(struct zamtrel_channel *ch, struct zmt_leb_info *info, u32 chip)
{
    const u32 planes = ch->geom.planes ? ch->geom.planes : 1;
    const u32 total = ch->geom.total_pads ? ch->geom.total_pads : 1;
    u32 bank = chip / (planes * total), pad = chip % total;
    zamtrel_spin_lock_irqsave(&ch->ecc_count_lock);
    if (info->marks[chip] < 160)
        info->marks[chip] = 160;
    info->marked_chips[chip / 32] |= 1u << (chip % 32);
    if (bank < ZMT_BANKS_MAX && pad < 30 && ch->pad_marks[bank][pad] != 255)
        ch->pad_marks[bank][pad]++;
    zamtrel_spin_unlock_irqrestore(&ch->ecc_count_lock);
}

int zmt_leb_evaluate_chip_errors(struct zamtrel_channel *ch, u16 leb, struct zmt_inspect_record *rec,
                                 u32 age_limit, int test_only)
{
    if (!ch->leb_info || leb >= ch->leb_info_count)
        return 0;
    struct zmt_leb_info *info = &ch->leb_info[leb];
    const struct zmt_nand_geometry *g = &ch->geom;
    u64 now = kzmt_get_seconds();
    u64 age = now > info->last_write_time ? now - info->last_write_time : 0;
    bool young = age < age_limit;
    if (test_only && !young)
        return 0;
    if (rec->uncorrectable)
        return 1;
    if (!rec->bits_total)
        return 0;
    int result = 0;
    bool suspicious = false;
    for (u32 chip = 0; chip < ZMT_CHIPS_MAX; chip++) {
        struct zmt_inspect_chip *c = &rec->chip[chip];
        if (!c->inspected)
            continue;
        u64 e = c->err_sum, q = c->err_sq, n = c->samples;
        if (e >= n / 4 && 2 * e * e < q * n) {
            suspicious = true;
            if (young) {
                if (test_only)
                    return 1;
                mark_chip(ch, info, chip);
                c->marked++;
                c->inspected = 0;
            }
        }
    }
    if (suspicious) {
        __atomic_or_fetch(&info->flags, ZMT_LEB_INFO_NEEDS_ATTENTION, __ATOMIC_SEQ_CST);
        result = 1;
    }
    const u32 planes = g->planes ? g->planes : 1;
    const u32 total = g->total_pads;
    for (u32 bank = 0; bank < g->banks; bank++) {
        for (u32 plane = 0; plane < planes; plane++) {
            u32 base = zmt_chip_index(bank, plane, 0, planes, total);
            if (base + total > ZMT_CHIPS_MAX)
                continue;
            for (;;) {
                u64 sum = 0, best_rate = 0;
                u32 chips = 0, best = 0xFFFFFFFFu;
                for (u32 pad = 0; pad < total; pad++) {
                    struct zmt_inspect_chip *c = &rec->chip[base + pad];
                    if (!c->inspected)
                        continue;
                    u64 rate = (u64)c->err_sum * 1000000u / c->inspected;
                    sum += rate;
                    chips++;
                    if (best == 0xFFFFFFFFu || rate > best_rate) {
                        best_rate = rate;
                        best = base + pad;
                    }
                }
                if (!chips)
                    break;
                u64 avg = sum / chips;
                if (!young) {
                    if (avg > ch->err_rate_upper) {
                        __atomic_or_fetch(&info->flags, ZMT_LEB_INFO_NEEDS_ATTENTION, __ATOMIC_SEQ_CST);
                        info->read_check = 0;
                        return 1;
                    }
                    break;
                }
                if (avg <= ch->err_rate_lower)
                    break;
                if (test_only)
                    return 1;
                mark_chip(ch, info, best);
                rec->chip[best].marked++;
                rec->chip[best].inspected = 0;
                result = 1;
            }
        }
    }
    info->read_check = 0;
    return result;
}

void zmt_leb_reset_inspection(struct zamtrel_channel *ch, u16 leb)
{
    if (ch->leb_info && leb < ch->leb_info_count)
        ch->leb_info[leb].read_check = 0;
    zmt_equalization_preset_leb(ch, leb);
}
