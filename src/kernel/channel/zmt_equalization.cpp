// Dynamic equalization tables of a channel and the read-level retry.
//
// The part's settings come from the equalization block that identification
// fills: bytes e0 .. e8 are the values per pad, the value mask, the smallest
// and largest value, the shift step, the retry's first and last value and
// step, and the preset. The model that predicts a drift from wear, reads and
// age is not loaded here: every shift is 0, so an LEB's values are its
// stored offsets limited to the part's range.
#include "channel/zmt_equalization.h"

#include "kzmt_log.h"
#include "kzmt_mem.h"
#include "channel/zmt_channel.h"
#include "channel/zmt_request.h"

static inline struct zmt_eq_state *eqs(struct zamtrel_channel *ch) { return &ch->eq; }

// Requires both the capable flag and the table, so a channel whose set-up stopped halfway or was
// undone counts as off. Most entry points test this before they touch the tables.
int zmt_equalization_on(const struct zamtrel_channel *ch)
{
    return ch->eq.capable && ch->eq.block;
}

// Rows run LEB by LEB, bank by bank. With 2 banks and 8-byte rows, LEB 3 bank 1 starts at (3 x 2 +
// 1) x 8 = 56. The index is widened to size_t before multiplying so that a large table does not
// overflow 32 bits.
static inline u8 *offsets_of(struct zmt_eq_state *q, u16 leb, u32 bank)
{
    return q->block + ((size_t)leb * q->banks + bank) * q->row_bytes;
}

// Same index as the offsets, but from the middle of the block: in a 3200-byte block the row at
// offset 56 has its current values at 1656.
static inline u8 *values_of(struct zmt_eq_state *q, u16 leb, u32 bank)
{
    return q->block + q->block_bytes / 2 + ((size_t)leb * q->banks + bank) * q->row_bytes;
}

// a + b as signed bytes, limited to lo .. hi.
static inline u8 clamp_add(const struct zmt_eq_state *q, s32 a, s32 b)
{
    // The sum is formed in 32 bits, so 100 + 100 is 200 and is cut to hi instead of wrapping to a
    // negative byte.
    s32 v = a + b;
    if (v < q->lo)
        v = q->lo;
    if (v > q->hi)
        v = q->hi;
    return (u8)(s8)v;
}

// Can be called repeatedly, since freed pointers become null. The cache size is worked out from
// banks and row_bytes, so these must still describe the old allocation when this runs.
void zmt_equalization_free(struct zamtrel_channel *ch)
{
    struct zmt_eq_state *q = eqs(ch);
    if (q->bank_cache)
        kzmt_free(q->bank_cache, (size_t)q->banks * q->row_bytes);
    if (q->block)
        kzmt_vfree(q->block, q->block_bytes);
    q->bank_cache = nullptr;
    q->block = nullptr;
    q->block_bytes = 0;
    q->capable = 0;
    // Forgetting what the banks hold makes the next read of each bank send its values again.
    for (u32 b = 0; b < ZMT_EQ_BANKS; b++)
        q->bank_valid[b] = 0;
}

int zmt_equalization_init(struct zamtrel_channel *ch)
{
    struct zmt_eq_state *q = eqs(ch);
    // Must come before the fields below are overwritten, because the release uses their old values
    // as sizes.
    zmt_equalization_free(ch);
    if (!ch->dyn_eq || !ch->nand.eq.present)
        return 0;
    const u8 *e = ch->nand.eq.e;
    q->values_per_pad = e[0];
    q->value_mask = e[1];
    q->lo = (s8)e[2];
    q->hi = (s8)e[3];
    q->shift_step = e[4];
    q->retry_first = (s8)e[5];
    q->retry_last = (s8)e[6];
    q->retry_step = e[7];
    q->preset = (s8)e[8];
    q->pads = ch->geom.total_pads;
    q->banks = ch->geom.banks;
    q->lebs = ch->geom.num_erase_blocks;
    q->map_flags = 0;
    // Bounds a row to 8 x 32 = 256 bytes and keeps the bank index inside bank_valid. lo above hi
    // would leave no value to limit to.
    if (!q->values_per_pad || q->values_per_pad > ZMT_EQ_VALUES_MAX || !q->pads || q->pads > 32 || !q->banks ||
        q->banks > ZMT_EQ_BANKS || !q->lebs || q->lo > q->hi) {
        kzmt_print(KZMT_INFO "%s: Dynamic equalization disabled (unusable parameters).\n", zmt_chan_name(ch));
        ch->dyn_eq = 0;
        return 1;
    }
    q->row_bytes = (u32)q->values_per_pad * q->pads;
    q->block_bytes = 2 * (size_t)q->lebs * q->banks * q->row_bytes;
    q->block = (u8 *)kzmt_vmalloc(q->block_bytes);
    if (!q->block) {
        kzmt_print(KZMT_INFO "%s: Dynamic equalization disabled (no memory).\n", zmt_chan_name(ch));
        q->block_bytes = 0;
        ch->dyn_eq = 0;
        return 1;
    }
    kzmt_memset(q->block, 0, q->block_bytes);
    q->bank_cache = (u8 *)kzmt_malloc((size_t)q->banks * q->row_bytes);
    if (!q->bank_cache) {
        kzmt_print(KZMT_INFO "%s: Bank caching allocation failure (no memory).\n", zmt_chan_name(ch));
        zmt_equalization_free(ch);
        ch->dyn_eq = 0;
        return 1;
    }
    kzmt_memset(q->bank_cache, 0, (size_t)q->banks * q->row_bytes);
    // Set last, once both allocations exist, so the other functions treat the channel as off until
    // then.
    q->capable = 1;
    return 0;
}

// Takes no lock itself because compute_leb and set_offsets call it with the lock already held. An
// out-of-range bank or LEB leaves out unwritten.
void zmt_equalization_compute_bank(struct zamtrel_channel *ch, u32 bank, u16 leb, u8 *out, const u8 *base)
{
    struct zmt_eq_state *q = eqs(ch);
    if (!zmt_equalization_on(ch) || bank >= q->banks || leb >= q->lebs)
        return;
    const s32 shift = 0;   // no model: nothing predicted on top of the offsets
    for (u32 i = 0; i < q->row_bytes; i++)
        out[i] = clamp_add(q, shift, base ? (s8)base[i] : 0);
}

static void compute_leb(struct zamtrel_channel *ch, u16 leb, u8 *out, bool with_offsets)
{
    struct zmt_eq_state *q = eqs(ch);
    if (!zmt_equalization_on(ch) || leb >= q->lebs)
        return;
    zamtrel_spin_lock_irqsave(&q->lock);
    for (u32 b = 0; b < q->banks; b++)
        zmt_equalization_compute_bank(ch, b, leb, out + b * q->row_bytes, with_offsets ? offsets_of(q, leb, b) : nullptr);
    zamtrel_spin_unlock_irqrestore(&q->lock);
}

void zmt_equalization_compute_leb(struct zamtrel_channel *ch, u16 leb, u8 *out)
{
    compute_leb(ch, leb, out, true);
}

// Passes no offsets, so each value is 0 limited to lo .. hi; with lo = 2 every default is 2.
void zmt_equalization_compute_leb_defaults(struct zamtrel_channel *ch, u16 leb, u8 *out)
{
    compute_leb(ch, leb, out, false);
}

void zmt_equalization_update_leb(struct zamtrel_channel *ch, u16 leb, const u8 *values, const u8 *defaults)
{
    struct zmt_eq_state *q = eqs(ch);
    if (!zmt_equalization_on(ch) || leb >= q->lebs)
        return;
    zamtrel_spin_lock_irqsave(&q->lock);
    for (u32 b = 0; b < q->banks; b++) {
        const u8 *v = values + b * q->row_bytes, *d = defaults + b * q->row_bytes;
        u8 *cur = values_of(q, leb, b), *off = offsets_of(q, leb, b);
        for (u32 i = 0; i < q->row_bytes; i++) {
            cur[i] = v[i];
            // The difference is kept modulo 256 and read back as a signed byte: value -3 with
            // default 2 stores 0xFB, which is -5.
            off[i] = (u8)(v[i] - d[i]);
        }
    }
    zamtrel_spin_unlock_irqrestore(&q->lock);
}

static void set_offsets(struct zamtrel_channel *ch, u16 leb, s8 offset)
{
    struct zmt_eq_state *q = eqs(ch);
    if (!zmt_equalization_on(ch) || leb >= q->lebs)
        return;
    zamtrel_spin_lock_irqsave(&q->lock);
    for (u32 b = 0; b < q->banks; b++) {
        u8 *off = offsets_of(q, leb, b);
        for (u32 i = 0; i < q->row_bytes; i++)
            off[i] = (u8)offset;
        // The offset is stored unlimited and only the current value is limited: a preset of 40
        // with hi = 30 leaves offset 40 and value 30.
        zmt_equalization_compute_bank(ch, b, leb, values_of(q, leb, b), off);
    }
    zamtrel_spin_unlock_irqrestore(&q->lock);
}

void zmt_equalization_reset_leb(struct zamtrel_channel *ch, u16 leb) { set_offsets(ch, leb, 0); }

void zmt_equalization_preset_leb(struct zamtrel_channel *ch, u16 leb) { set_offsets(ch, leb, ch->eq.preset); }

bool zmt_equalization_shift_chip(struct zamtrel_channel *ch, u8 *values, u32 bank, u32 pad, s8 steps)
{
    struct zmt_eq_state *q = eqs(ch);
    if (!zmt_equalization_on(ch) || bank >= q->banks || pad >= q->pads)
        return false;
    s8 delta = (s8)(u8)((s32)steps * q->shift_step);
    bool changed = false;
    u8 *row = values + bank * q->row_bytes;
    for (u32 k = 0; k < q->values_per_pad; k++) {
        // Values of one pad lie pads bytes apart, so this steps over the other pads of the bank.
        u8 *v = &row[k * q->pads + pad];
        u8 n = clamp_add(q, (s8)*v, delta);
        changed |= n != *v;
        *v = n;
    }
    return changed;
}

// Fills the area only. The request's flag and bank bits are untouched, and a read ignores the area
// until both are set.
void zmt_equalization_copy_to_request(struct zamtrel_channel *ch, struct brevon_request *req, const u8 *values)
{
    struct zmt_eq_state *q = eqs(ch);
    if (req->eq_values && zmt_equalization_on(ch))
        kzmt_memcpy(req->eq_values, values, (size_t)q->banks * q->row_bytes);
}

// Settings a retry walks after the bank's current values: K read levels.
static s32 retry_levels(const struct zmt_eq_state *q)
{
    // A zero step would divide by zero below. With no levels the retry still tries the bank's
    // current values once.
    if (!q->retry_step || q->retry_last < q->retry_first)
        return 0;
    return ((s32)q->retry_last - q->retry_first) / (s32)q->retry_step + 1;
}

static u32 record_bank(const struct zamtrel_channel *ch, const struct brevon_retry_state *st)
{
    // The retry calls this before it checks that equalization is on, so a bank count of 0 must not
    // reach the modulo.
    u32 banks = ch->geom.banks ? ch->geom.banks : 1;
    return st->page % banks;
}

static void end_retry(struct brevon_request *req)
{
    req->flags &= ~BREVON_RF_EQ_VALUES;
    req->eq_banks = 0;
    req->eq_values = nullptr;
}

u32 zmt_equalization_next_retry(struct zamtrel_channel *ch, struct brevon_request *req, struct brevon_retry_state *st)
{
    struct zmt_eq_state *q = eqs(ch);
    const s32 K = retry_levels(q);
    const u32 b = record_bank(ch, st);
    // Attempt 0 is the current values and 1 .. K are the levels, so K + 1 settings are tried in
    // all.
    if (!zmt_equalization_on(ch) || b >= q->banks || st->leb >= q->lebs || (s32)st->eq_attempt > K) {
        end_retry(req);
        return 0;
    }
    u8 *area = st->eq_area + b * q->row_bytes;
    if (st->eq_attempt == 0) {
        // Commit subtracts these defaults to get the new offsets, so they have to be filled on the
        // first attempt.
        zmt_equalization_compute_bank(ch, b, st->leb, st->eq_defaults, nullptr);
        kzmt_memcpy(area, values_of(q, st->leb, b), q->row_bytes);
    } else {
        s32 n = (s32)st->eq_attempt;
        // Walks outward from the middle level, alternating sides. For -10 .. 10 in steps of 5, K
        // is 5 and attempts 1 to 5 give 0, -5, 5, -10, 10. With an even K the lower side gets the
        // extra level: K = 4 visits indexes 2, 1, 3, 0.
        s32 m = (n & 1) ? n / 2 : -(n / 2);
        u8 v = (u8)(q->retry_first + (K / 2) * (s32)q->retry_step + m * (s32)q->retry_step);
        kzmt_memset(area, v, q->row_bytes);
    }
    req->eq_values = st->eq_area;
    // Only this bank's row of the area was written, so only its bit is set; reads of other banks
    // keep to the stored values.
    req->eq_banks |= 1u << b;
    req->flags |= BREVON_RF_EQ_VALUES;
    st->eq_attempt++;
    return 1;
}

int zmt_equalization_start_retry(struct zamtrel_channel *ch, struct brevon_request *req, struct brevon_retry_state *st)
{
    if (!zmt_equalization_on(ch))
        return 0;
    req->flags |= BREVON_RF_EQ_VALUES;
    st->eq_attempt = 0;
    return zmt_equalization_next_retry(ch, req, st) != 0;
}

void zmt_equalization_commit_retry(struct zamtrel_channel *ch, struct brevon_request *req, struct brevon_retry_state *st)
{
    struct zmt_eq_state *q = eqs(ch);
    const u32 b = record_bank(ch, st);
    // Taken before the request's state is cleared, as it points at the row used by the last
    // attempt.
    const u8 *got = req->eq_values ? req->eq_values + b * q->row_bytes : nullptr;
    req->flags &= ~BREVON_RF_EQ_VALUES;
    req->eq_banks &= ~(1u << b);
    if (!zmt_equalization_on(ch) || !got || b >= q->banks || st->leb >= q->lebs)
        return;
    zamtrel_spin_lock_irqsave(&q->lock);
    u8 *cur = values_of(q, st->leb, b), *off = offsets_of(q, st->leb, b);
    for (u32 i = 0; i < q->row_bytes; i++) {
        cur[i] = got[i];
        // Storing the difference lets a later recompute from defaults plus offset arrive at the
        // same value, as long as it lies within lo .. hi.
        off[i] = (u8)(got[i] - st->eq_defaults[i]);
    }
    zamtrel_spin_unlock_irqrestore(&q->lock);
    // The area is shared by all banks of the request, so the pointer is dropped only when the last
    // bank's bit is gone.
    if (!req->eq_banks)
        req->eq_values = nullptr;
}

int zmt_equalization_bank_matches(struct zamtrel_channel *ch, struct brevon_request *req, u32 bank, const u8 *values)
{
    (void)req;
    struct zmt_eq_state *q = eqs(ch);
    // Without the valid bit the cached row means nothing: after set-up it is all zeros, though
    // nothing has been sent.
    if (bank >= q->banks || !q->bank_cache || !(q->bank_valid[bank] & 1))
        return 0;
    return kzmt_memcmp(q->bank_cache + bank * q->row_bytes, values, q->row_bytes) == 0;
}

bool zmt_equalization_take_read_values(struct zamtrel_channel *ch, struct brevon_request *req, u16 leb, u32 bank,
                                       u8 *out)
{
    struct zmt_eq_state *q = eqs(ch);
    if (!zmt_equalization_on(ch) || bank >= q->banks || leb >= q->lebs)
        return false;
    zamtrel_spin_lock_irqsave(&q->lock);
    // Flag, bank bit and pointer must all be present for the request's row to win over the stored
    // one.
    if (req && (req->flags & BREVON_RF_EQ_VALUES) && (req->eq_banks & (1u << bank)) && req->eq_values)
        kzmt_memcpy(out, req->eq_values + bank * q->row_bytes, q->row_bytes);
    else
        kzmt_memcpy(out, values_of(q, leb, bank), q->row_bytes);
    bool send = !zmt_equalization_bank_matches(ch, req, bank, out);
    if (send) {
        // Recorded before the caller has sent anything, so a true result obliges it to send: the
        // next read with the same row gets false. Compare and record share one lock hold, which
        // keeps two readers from both acting on the old row.
        kzmt_memcpy(q->bank_cache + bank * q->row_bytes, out, q->row_bytes);
        q->bank_valid[bank] |= 1;
    }
    zamtrel_spin_unlock_irqrestore(&q->lock);
    return send;
}
