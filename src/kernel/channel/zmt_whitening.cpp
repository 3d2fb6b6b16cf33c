// Whitening seeds, schemes, control registers and the channel generator.
#include "channel/zmt_whitening.h"

#include "kzmt_time.h"
#include "channel/lebmap/zmt_lebmap.h"
#include "channel/zmt_channel.h"
#include "channel/zmt_cmd_ring.h"

// Generator constants (any fixed values serve; used only here).
static const u32 ZMT_GEN_MUL = 1664525u;
// The arithmetic wraps modulo 2^32. The odd addend and a multiplier that is 1 modulo 4 give this
// word the full period of 2^32 steps.
static const u32 ZMT_GEN_ADD = 1013904223u;
static const u32 ZMT_GEN_FALLBACK = 0x2545F491u;
// Scrambler: 15-bit Galois register of x^15 + x^14 + 1 (maximal length).
static const u32 ZMT_SCRAMBLE_FEEDBACK = 0x6000u;
// Whitening of the older media format (removed in software when such media
// is upgraded): the same register with the taps of x^15 + x + 1.
static const u32 ZMT_OLD_SCRAMBLE_FEEDBACK = 0x4001u;
// Per-page seed offset of second-generation LEBs.
static const u32 ZMT_PAGE_MUL = 1103515245u;
static const u32 ZMT_PAGE_ADD = 12345u;
static const u32 ZMT_PAGE_SHIFT_R = 16;
static const u32 ZMT_PAGE_SHIFT_L = 5;

// An LEB without a map record yields 0, the same value that stands for unwhitened in a plan.
u16 zmt_leb_whitening_seed(const struct zamtrel_channel *ch, u16 leb)
{
    struct zmt_leb_map_record *rec = zmt_leb_map_get_record(ch, leb);
    return rec ? rec->seed : 0;
}

// Falls back to the best scheme the hardware has: a request for 2 on a channel with only
// whiten_gen1 sets the GEN1 flag and returns 1. A request above 2 changes the seed alone and
// leaves the scheme flags as they were.
u32 zmt_leb_set_whitening(struct zamtrel_channel *ch, u16 leb, u16 seed, u32 requested)
{
    struct zmt_leb_map_record *rec = zmt_leb_map_get_record(ch, leb);
    if (!rec)
        return 0;
    rec->seed = seed;
    if (requested > 2)
        return 0;
    // Both scheme bits are cleared first, so an LEB never carries two; neither bit set means
    // legacy.
    u8 keep = rec->flags & (u8)~(ZMT_LEB_FLAG_WHITEN_GEN1 | ZMT_LEB_FLAG_WHITEN_GEN2);
    if (requested == 2 && ch->whiten_gen2) {
        rec->flags = keep | ZMT_LEB_FLAG_WHITEN_GEN2;
        return 2;
    }
    if (requested >= 1 && ch->whiten_gen1) {
        rec->flags = keep | ZMT_LEB_FLAG_WHITEN_GEN1;
        return 1;
    }
    // Reached only when an LEB falls to legacy. The read-modify-write keeps the other control
    // bits, and the flag limits it to once per channel.
    if (!ch->whiten_legacy_enabled) {
        zmt_csr_write(ch, CSR_WHITEN_WR_CTRL, zmt_csr_read(ch, CSR_WHITEN_WR_CTRL) | 4);
        zmt_csr_write(ch, CSR_WHITEN_RD_CTRL, zmt_csr_read(ch, CSR_WHITEN_RD_CTRL) | 4);
        ch->whiten_legacy_enabled = 1;
    }
    rec->flags = keep;
    return 0;
}

void zmt_leb_reset_whitening_seed(struct zamtrel_channel *ch, u16 leb)
{
    zmt_leb_set_whitening(ch, leb, 0, 2);
}

void zmt_whitening_enable(struct zamtrel_channel *ch)
{
    zmt_csr_write(ch, CSR_WHITEN_WR_CTRL, 3);
    zmt_csr_write(ch, CSR_WHITEN_RD_CTRL, 3);
}

void zmt_whitening_disable(struct zamtrel_channel *ch)
{
    zmt_csr_write(ch, CSR_WHITEN_WR_CTRL, 0);
    zmt_csr_write(ch, CSR_WHITEN_RD_CTRL, 0);
}

void zmt_whitening_seed_generator(struct zamtrel_channel *ch)
{
    u64 now = zamtrel_getmicrotime();
    ch->whiten_gen_state[0] = (u32)now;
    // The xorshift word must not be zero, since shifts and XORs of zero stay zero. The high half
    // is zero while the time is below 2^32.
    ch->whiten_gen_state[1] = (u32)(now >> 32) ? (u32)(now >> 32) : ZMT_GEN_FALLBACK;
}

u32 zmt_whitening_gen_next(u32 state[2])
{
    u32 a = state[0] * ZMT_GEN_MUL + ZMT_GEN_ADD;
    u32 x = state[1];
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    state[0] = a;
    state[1] = x;
    return a + x;
}

u32 zmt_whitening_generator_step(struct zamtrel_channel *ch)
{
    return zmt_whitening_gen_next(ch->whiten_gen_state);
}

// Bits leave the register lowest first and fill each byte from bit 0. Seed 1 with feedback 0x6000
// starts with bytes 0x01, 0xC0. Seed 0 gives eight zero bytes, so XORing with them changes
// nothing.
static void scramble_block(u16 seed, u32 feedback, u8 out[8])
{
    u32 reg = seed & 0x7FFFu;
    for (u32 i = 0; i < 8; i++) {
        u32 byte = 0;
        for (u32 b = 0; b < 8; b++) {
            u32 bit = reg & 1u;
            byte |= bit << b;
            reg >>= 1;
            if (bit)
                reg ^= feedback;
        }
        out[i] = (u8)byte;
    }
}

void zmt_whitening_scramble_block(u16 seed, u8 out[8])
{
    scramble_block(seed, ZMT_SCRAMBLE_FEEDBACK, out);
}

void zmt_whitening_old_scramble(u16 seed, u8 *buf, u32 from, u32 to)
{
    u8 block[8];
    for (u32 at = from; at < to;) {
        u32 k = at / 8;
        scramble_block((u16)((seed + k) & 0x7FFFu), ZMT_OLD_SCRAMBLE_FEEDBACK, block);
        // Stops at the block's end or at `to`, so a range may start and end inside a block: 5 to
        // 18 takes bytes 5-7 from block 0, 8-15 from block 1 and 16-17 from block 2.
        for (; at < to && at / 8 == k; at++)
            buf[at] ^= block[at % 8];
    }
}

void zmt_whitening_scramble(u16 seed, u8 *buf, u32 n)
{
    u8 block[8];
    for (u32 at = 0; at < n; at += 8, seed = (u16)((seed + 1) & 0x7FFFu)) {
        zmt_whitening_scramble_block(seed, block);
        for (u32 i = 0; i < 8 && at + i < n; i++)
            buf[at + i] ^= block[i];
    }
}

// Pages of one row share an offset: with 4 banks, pages 4 to 7 are all row 1. Row 0 gives x =
// 0x41C67EA6 and returns 0x38CF9506; next_word keeps only the low 15 bits of the sum, here 0x1506
// before the seed is added.
u32 zmt_whitening_page_offset(u32 page, u32 banks)
{
    u32 row = banks ? page / banks : page;
    u32 x = (row + 1) * ZMT_PAGE_MUL + ZMT_PAGE_ADD;
    return (x >> ZMT_PAGE_SHIFT_R) ^ (x << ZMT_PAGE_SHIFT_L);
}

// The next command word of a transfer; advances o and n. 0 when nothing is
// left (or the length is not a whole number of units).
static u32 next_word(const struct zmt_whitening_plan *plan, u32 *o, u32 *n, u32 *word)
{
    const u32 u = plan->unit, k = plan->seed_step;
    if (!u || !k || *n < u)
        return 0;
    if (plan->seed && *o < plan->first_boundary) {
        // The page's first chunk (the MAC header chunk of page 0) is sent
        // through unwhitened.
        u32 bytes = plan->first_boundary - *o < *n ? plan->first_boundary - *o : *n;
        *word = (bytes / u) | plan->mode;
        *o += bytes;
        *n -= bytes;
        return 1;
    }
    // The count field has 15 bits, and a larger count would spill into the mode flag. 300000 bytes
    // in 8-byte units are 37500 units, sent as 32767 and then 4733.
    u32 count = *n / u;
    if (count > ZMT_WHITEN_COUNT_MAX)
        count = ZMT_WHITEN_COUNT_MAX;
    // The seed follows from the page offset, not from earlier words, so a split transfer continues
    // the same sequence.
    u32 seed = plan->seed ? ((plan->page_offset + plan->seed + *o / k) & 0x7FFFu) : 0;
    *word = seed << ZMT_WHITEN_SEED_SHIFT | count | plan->mode | (plan->seed ? (u32)ZMT_WHITEN_ENABLE : 0u);
    *o += count * u;
    *n -= count * u;
    return 1;
}

u32 zmt_whitening_words(const struct zmt_whitening_plan *plan, u32 o, u32 n, u32 *words, u32 max)
{
    u32 total = 0, w;
    // Counting goes on past `max`, so a result above `max` tells the caller that the list was cut
    // short.
    while (next_word(plan, &o, &n, &w)) {
        if (total < max)
            words[total] = w;
        total++;
    }
    return total;
}

int zmt_whitening_plan_for(const struct zamtrel_channel *ch, u16 leb, u32 page, u32 o, int write,
                           struct zmt_whitening_plan *plan)
{
    if (ch->params.raw_media)
        return 0;
    const u32 d = ch->geom.ecc_chunk_size;
    struct zmt_leb_map_record *rec = zmt_leb_map_get_record(ch, leb);
    u8 flags = rec ? rec->flags : 0;
    plan->seed = rec ? rec->seed : 0;
    plan->page_offset = 0;
    plan->mode = 0;
    if (!ch->whiten_gen1 && !ch->whiten_gen2) {
        plan->unit = plan->seed_step = 8;
    } else if (flags & ZMT_LEB_FLAG_WHITEN_GEN2) {
        plan->unit = plan->seed_step = d;
        plan->page_offset = zmt_whitening_page_offset(page, ch->geom.banks);
    } else if (flags & ZMT_LEB_FLAG_WHITEN_GEN1) {
        plan->unit = plan->seed_step = d;
        plan->mode = ch->whiten_gen2 ? (u32)ZMT_WHITEN_MODE : 0u;
    } else {
        // Counts are in chunks but the seed still rises every 8 bytes: with a 512-byte chunk, each
        // unit moves it on by 64.
        plan->unit = d;
        plan->seed_step = 8;
        plan->mode = ZMT_WHITEN_MODE;
    }
    // The shorter boundary matters only where the unit is 8; in the other cases the unit is
    // already d.
    plan->first_boundary = (!write && o == 0 && ch->whiten_probe_len) ? plan->unit : d;
    return 1;
}

void zmt_whitening_cmds(struct zamtrel_channel *ch, u16 leb, u32 o, u32 n, u32 page, int write)
{
    struct zmt_whitening_plan plan;
    if (!zmt_whitening_plan_for(ch, leb, page, o, write, &plan))
        return;
    u32 reg = write ? CSR_WHITEN_WR_CMD : CSR_WHITEN_RD_CMD;
    u32 w;
    while (next_word(&plan, &o, &n, &w))
        brevon_push_window(ch, reg, w);
}

void zmt_whitening_write_cmds(struct zamtrel_channel *ch, u16 leb, u32 o, u32 n, u32 page)
{
    zmt_whitening_cmds(ch, leb, o, n, page, 1);
}

void zmt_whitening_read_cmds(struct zamtrel_channel *ch, u16 leb, u32 o, u32 n, u32 page)
{
    zmt_whitening_cmds(ch, leb, o, n, page, 0);
}
