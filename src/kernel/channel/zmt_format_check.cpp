// Format-time media checks of an LEB: the range read check against a known
// byte, the scan for banks whose first page cannot be read, the erased-read
// check and the whitening-pattern check of banks with marked chips.
//
// Everything here sleeps (synchronous requests, short back-off waits): the
// format's thread only. The caller's bitmap and counts are not shared while
// a check runs; no lock is taken over them.
#include <zamtrel/zmt_errno.h>

#include "kzmt_log.h"
#include "kzmt_mem.h"
#include "kzmt_time.h"
#include "channel/lebmap/zmt_lebmap.h"
#include "channel/zmt_channel.h"
#include "channel/zmt_inspect.h"
#include "channel/zmt_req_engine.h"
#include "channel/zmt_request.h"
#include "channel/zmt_whitening.h"

namespace {

enum { SHORTAGE_RETRIES = 10 };

// What one check read hands its completion: the caller's counts and the
// highest count of the read, with its chip.
struct check_read {
    u32 *counts;
    u32 only_chip;   // with substitution: the parity pad's chip; else all ones
    u32 highest;
    u32 highest_chip;
};

void mark(u32 *bitmap, u32 chip)
{
    if (chip < ZMT_CHIPS_MAX)
        bitmap[chip / 32] |= 1u << (chip % 32);
}

bool is_marked(const u32 *bitmap, u32 chip)
{
    return chip < ZMT_CHIPS_MAX && (bitmap[chip / 32] >> (chip % 32)) & 1;
}

u32 planes_of(const struct zamtrel_channel *ch)
{
    return ch->geom.planes ? ch->geom.planes : 1;
}

u32 banks_of(const struct zamtrel_channel *ch)
{
    return ch->geom.banks ? ch->geom.banks : 1;
}

u64 nv_pos(const struct zamtrel_channel *ch, zmt_paddr raw)
{
    struct zmt_nv_rec nv;
    zmt_raw_paddr_to_nv_addr(ch, raw, &nv);
    return (u64)nv.position | ((u64)nv.leb << 32) | ((u64)nv.high << 48);
}

}  // namespace

// Completion of a check read: the read's per-chip counts are added to the
// caller's (only the parity pad's with substitution), and the read's highest
// count, the largest sum one chunk (or one hardware-corrected read command)
// showed, is kept with its worst chip. Runs in the channel's completion
// processing; does not sleep.
static void zmt_read_check_done(struct brevon_request *req)
{
    struct check_read *cr = (struct check_read *)req->callback_arg;
    struct brevon_chip_counts *cc = (struct brevon_chip_counts *)req->chip_counts;
    if (!cr || !cc)
        return;
    for (u32 chip = 0; chip < ZMT_CHIPS_MAX; chip++) {
        if (cr->only_chip != 0xFFFFFFFFu && chip != cr->only_chip)
            continue;
        u32 n = cc->total[chip] > 0xFFFFFFFFu ? 0xFFFFFFFFu : (u32)cc->total[chip];
        if (cr->counts)
            cr->counts[chip] += n;
    }
    cr->highest = cc->largest_sum;
    cr->highest_chip = cc->largest_chip;
}

// One read of the range with a fresh count buffer; a shortage of requests or
// memory is waited out SHORTAGE_RETRIES times, 1 ms apart.
static int check_read_once(struct zamtrel_channel *ch, u8 *buf, zmt_paddr raw, u32 length, u32 subst_pad,
                           struct check_read *cr)
{
    struct brevon_chip_counts *cc = nullptr;
    struct zamtrel_ioctx *ctx = nullptr;
    for (u32 i = 0;; i++) {
        if (!cc)
            cc = (struct brevon_chip_counts *)kzmt_malloc(sizeof(*cc));
        if (cc && !ctx)
            ctx = brevon_request_get(ch, 0);
        if (cc && ctx)
            break;
        if (i == SHORTAGE_RETRIES) {
            if (ctx)
                brevon_request_put(ctx->request);
            kzmt_free(cc, sizeof(*cc));
            return -12;
        }
        kzmt_msleep(1);
    }
    kzmt_memset(cc, 0, sizeof(*cc));
    struct brevon_request *req = ctx->request;
    u64 pos = nv_pos(ch, raw);
    req->type = BREVON_REQ_READ;
    req->data_op = BREVON_OP_RAW_DATA;
    req->flags |= BREVON_RF_CHIP_COUNTS | BREVON_RF_LOWLEVEL2;
    req->offset = (u32)pos;
    req->leb = (u16)(pos >> 32);
    req->addr_high = (u16)(pos >> 48);
    req->length = length;
    req->chip_counts = (u8 *)cc;
    u32 bank = zmt_paddr_unpack(raw).page % banks_of(ch);
    if (subst_pad < 32 && bank < 8) {
        req->flags |= BREVON_RF_SUBST;
        req->subst_pad[bank] = subst_pad;
        req->subst_leb[bank] = req->leb;
    }
    if (kzmt_sgl_map_bytes(req->sgl, buf, length) != 0) {
        brevon_request_put(req);
        kzmt_free(cc, sizeof(*cc));
        return -14;
    }
    req->callback_arg = cr;
    int rc = zmt_request_issue_sync_cb(ctx, nullptr, nullptr, zmt_read_check_done);
    kzmt_free(cc, sizeof(*cc));
    return rc;
}

// A read that gave up (-EUNCORRECTABLEECC): every byte is compared with the expected one
// and the differing bits are charged to the byte's chip; per chunk, while
// the bits charged to chips not yet marked pass the expected bit count, the
// chip with the most is marked. 1 when a chunk marked a chip.
static int charge_differences(struct zamtrel_channel *ch, const u8 *buf, zmt_paddr raw, u32 length, u8 expected,
                              u32 failed_pad, u32 *counts, u32 *bitmap, u32 *diffs)
{
    const u32 D = ch->geom.ecc_chunk_size ? ch->geom.ecc_chunk_size : length;
    const u32 o_raw = zmt_paddr_unpack(raw).offset;
    const u32 d0 = zmt_raw_to_data_offset(ch, o_raw);
    int marked = 0;
    for (u32 j = 0; j < length;) {
        u32 end = j + (D - (d0 + j) % D);
        if (end > length)
            end = length;
        kzmt_memset(diffs, 0, ZMT_CHIPS_MAX * sizeof(u32));
        for (; j < end; j++) {
            u32 bits = (u32)__builtin_popcount((u32)(u8)(buf[j] ^ expected));
            if (!bits)
                continue;
            u32 delta = zmt_data_to_raw_offset(ch, d0 + j) - o_raw;
            u32 chip = zmt_paddr_to_chip(ch, raw, delta, failed_pad, nullptr);
            if (chip >= ZMT_CHIPS_MAX)
                continue;
            diffs[chip] += bits;
            if (counts)
                counts[chip] += bits;
        }
        u32 sum = 0;
        for (u32 chip = 0; chip < ZMT_CHIPS_MAX; chip++)
            if (!is_marked(bitmap, chip))
                sum += diffs[chip];
        while (sum > ch->geom.ecc_expected_bits) {
            u32 best = ZMT_CHIPS_MAX;
            for (u32 chip = 0; chip < ZMT_CHIPS_MAX; chip++)
                if (!is_marked(bitmap, chip) && diffs[chip] && (best == ZMT_CHIPS_MAX || diffs[chip] > diffs[best]))
                    best = chip;
            if (best == ZMT_CHIPS_MAX)
                break;
            mark(bitmap, best);
            sum -= diffs[best];
            marked = 1;
        }
    }
    return marked;
}

int zmt_read_check_range(struct zamtrel_channel *ch, u8 *buf, zmt_paddr raw, u32 length, int subst_allowed,
                         u8 expected, u32 *counts, u32 *bitmap, int stop_at_mark)
{
    const struct zmt_paddr_rec p = zmt_paddr_unpack(raw);
    const u32 bank = p.page % banks_of(ch);
    const u32 parity = zmt_leb_map_parity_pad(ch, p.leb, bank);
    const u32 first = zmt_first_data_pad(ch, raw);
    u32 *diffs = nullptr;
    int rc = 0;
    for (u32 attempt = 0; attempt < 2; attempt++) {
        u32 subst = 32;
        if (attempt == 1) {
            if (!subst_allowed || parity >= 32 || first >= 32)
                break;
            subst = first;
        }
        struct check_read cr = {counts, 0xFFFFFFFFu, 0, 0};
        if (subst < 32) {
            u32 plane = 0, p0 = zmt_page_plane0_raw_bytes(ch, p.leb, p.page);
            if (planes_of(ch) > 1 && p0 && p.offset >= p0)
                plane = 1;
            cr.only_chip = zmt_chip_index(bank, plane, parity, planes_of(ch), ch->geom.total_pads);
        }
        rc = check_read_once(ch, buf, raw, length, subst, &cr);
        if (rc == 0) {
            if (cr.highest > ch->geom.ecc_expected_bits) {
                mark(bitmap, cr.highest_chip);
                if (stop_at_mark) {
                    rc = -11;
                    break;
                }
            }
            continue;
        }
        if (rc != -EUNCORRECTABLEECC)
            break;
        if (!diffs) {
            diffs = (u32 *)kzmt_malloc(ZMT_CHIPS_MAX * sizeof(u32));
            if (!diffs) {
                rc = -12;
                break;
            }
        }
        rc = 0;
        if (charge_differences(ch, buf, raw, length, expected, subst, counts, bitmap, diffs) && stop_at_mark) {
            rc = -11;
            break;
        }
    }
    kzmt_free(diffs, ZMT_CHIPS_MAX * sizeof(u32));
    return rc;
}

int zmt_bank_chip_marked(const struct zamtrel_channel *ch, const u32 *bitmap, u32 bank)
{
    const u32 per_bank = planes_of(ch) * ch->geom.total_pads;
    for (u32 i = 0; i < per_bank; i++)
        if (is_marked(bitmap, bank * per_bank + i))
            return 1;
    return 0;
}

int zmt_bank_parity_chip_marked(const struct zamtrel_channel *ch, u16 leb, const u32 *bitmap, u32 bank)
{
    u32 parity = zmt_leb_map_parity_pad(ch, leb, bank);
    if (parity >= 32)
        return 0;
    for (u32 plane = 0; plane < planes_of(ch); plane++)
        if (is_marked(bitmap, zmt_chip_index(bank, plane, parity, planes_of(ch), ch->geom.total_pads)))
            return 1;
    return 0;
}

int zmt_leb_mark_unreadable_banks(struct zamtrel_channel *ch, u8 *buf, u16 leb, u32 *bitmap, u32 *counts)
{
    (void)counts;
    const u32 banks = banks_of(ch);
    const u32 pages = zmt_leb_usable_pages(ch, leb);
    for (u32 bank = 0; bank < banks && bank < pages; bank++) {
        // Page `bank` of the LEB is the bank's first page.
        u32 cap = zmt_page_capacity(ch, leb, (u16)bank);
        if (!cap)
            continue;
        u64 pos = ((u64)leb << 32) | zmt_page_nv_offset(ch, leb, (u16)bank);
        if (zmt_read_raw_sync(ch, pos, buf, cap, 0) == 0)
            continue;
        for (u32 plane = 0; plane < planes_of(ch); plane++)
            for (u32 pad = 0; pad < ch->geom.total_pads; pad++)
                mark(bitmap, zmt_chip_index(bank, plane, pad, planes_of(ch), ch->geom.total_pads));
    }
    return 0;
}

// Read-checks every plane of the page against `expected`: its first chunk,
// then the rest of the plane.
static int check_page(struct zamtrel_channel *ch, u8 *buf, u16 leb, u16 page, u8 expected, int subst_allowed,
                      u32 *bitmap, u32 *counts, int stop_at_mark)
{
    const u32 bank = page % banks_of(ch);
    const u32 D = ch->geom.ecc_chunk_size;
    for (u32 plane = 0; plane < planes_of(ch); plane++) {
        u32 bytes = zmt_plane_data_capacity(ch, leb, bank, plane);
        u32 raw0 = plane ? zmt_bank_plane0_raw_bytes(ch, leb, bank) : 0;
        if (!bytes || !D)
            continue;
        u32 first = bytes < D ? bytes : D;
        int rc = zmt_read_check_range(ch, buf, zmt_paddr_pack(leb, page, raw0), first, subst_allowed, expected,
                                      counts, bitmap, stop_at_mark);
        if (rc == 0 && bytes > first)
            rc = zmt_read_check_range(ch, buf, zmt_paddr_pack(leb, page, raw0 + ch->geom.ecc_chunk_size_raw),
                                      bytes - first, subst_allowed, expected, counts, bitmap, stop_at_mark);
        if (rc)
            return rc;
    }
    return 0;
}

int zmt_leb_read_check_chips(struct zamtrel_channel *ch, u8 *buf, u16 leb, u32 *bitmap, u32 *counts,
                             int stop_at_mark)
{
    const u32 pages = zmt_leb_usable_pages(ch, leb);
    for (u32 page = 0; page < pages; page++) {
        u32 bank = page % banks_of(ch);
        if (!zmt_bank_chip_marked(ch, bitmap, bank))
            continue;
        int rc = check_page(ch, buf, leb, (u16)page, 0xFF, zmt_bank_parity_chip_marked(ch, leb, bitmap, bank),
                            bitmap, counts, stop_at_mark);
        if (rc)
            return rc;
    }
    return 0;
}

// A 15-bit whitening seed from the microsecond clock, stirred by 64 steps of
// the scrambler; never 0.
static u16 pattern_seed(void)
{
    u16 seed = (u16)(zamtrel_getnanotime() / 1000);
    u8 block[8];
    for (u32 i = 0; i < 64; i++) {
        zmt_whitening_scramble_block(seed, block);
        seed = (u16)(block[0] | (block[1] << 8));
    }
    seed &= 0x7FFF;
    return seed ? seed : 1;
}

int zmt_leb_pattern_check_chips(struct zamtrel_channel *ch, u8 *buf, u16 leb, u32 *bitmap, u32 *counts,
                                int stop_at_mark)
{
    const u32 pages = zmt_leb_usable_pages(ch, leb);
    u32 record[15];
    for (u32 page = 0; page < pages; page++) {
        u32 bank = page % banks_of(ch);
        if (!zmt_bank_chip_marked(ch, bitmap, bank))
            continue;
        u32 cap = zmt_page_capacity(ch, leb, (u16)page);
        if (!cap)
            continue;
        zmt_leb_set_whitening(ch, leb, pattern_seed(), 2);
        kzmt_memset(buf, 0, cap);
        u64 pos = ((u64)leb << 32) | zmt_page_nv_offset(ch, leb, (u16)page);
        int rc = zmt_page_program_sync(ch, pos, buf, cap, record);
        if (rc == 0)
            rc = check_page(ch, buf, leb, (u16)page, 0x00, zmt_bank_parity_chip_marked(ch, leb, bitmap, bank),
                            bitmap, counts, stop_at_mark);
        zmt_leb_reset_whitening_seed(ch, leb);
        if (rc)
            return rc;
    }
    return 0;
}
