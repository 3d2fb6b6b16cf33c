// The bank probe, the direct NAND bus, the ECC engine and the pad masks of
// channel configuration (the configuration steps are zmt_chan_reset_steps.cpp).
#include "channel/zmt_chan_reset.h"

#include "kzmt_log.h"
#include "kzmt_mem.h"
#include "kzmt_time.h"
#include "channel/zmt_channel.h"
#include "channel/zmt_cmd_ring.h"
#include "channel/zmt_completion.h"
#include "channel/zmt_seq.h"
#include "channel/zmt_whitening.h"

namespace {

inline u32 highest_bit_plus1(u32 v) { return v ? 32 - (u32)__builtin_clz(v) : 0; }
inline u32 div_up(u64 a, u64 b) { return b ? (u32)((a + b - 1) / b) : 0; }

}  // namespace

// ---- direct NAND bus -------------------------------------------------------

static inline void bus_ctrl(struct zamtrel_channel *ch, u32 v) { zmt_csr_write(ch, CSR_BANK_BUS_CTRL, v); }

void brevon_nand_command_cycle(struct zamtrel_channel *ch, u32 bank, u8 byte)
{
    u32 bd = bank << 28 | (u32)byte << 16;
    bus_ctrl(ch, bd | 0x120);
    bus_ctrl(ch, bd | 0x121);
    bus_ctrl(ch, bd | 0x120);
    bus_ctrl(ch, bd | 0x100);
}

void brevon_nand_address_cycle(struct zamtrel_channel *ch, u32 bank, u8 byte)
{
    u32 bd = bank << 28 | (u32)byte << 16;
    bus_ctrl(ch, bd | 0x110);
    bus_ctrl(ch, bd | 0x111);
    bus_ctrl(ch, bd | 0x110);
    bus_ctrl(ch, bd | 0x100);
}

void brevon_nand_data_cycle(struct zamtrel_channel *ch, u32 bank, u8 byte)
{
    u32 bd = bank << 28 | (u32)byte << 16;
    bus_ctrl(ch, bd | 0x100);
    kzmt_udelay(10);
    bus_ctrl(ch, bd | 0x101);
    bus_ctrl(ch, bd | 0x101);
    bus_ctrl(ch, bd | 0x100);
}

void brevon_nand_read_cycles(struct zamtrel_channel *ch, u32 bank)
{
    u32 b = bank << 28;
    bus_ctrl(ch, b);
    kzmt_udelay(10);
    bus_ctrl(ch, b | 2);
    bus_ctrl(ch, b | 2);
    bus_ctrl(ch, b | 2);
    bus_ctrl(ch, b);
}

static u8 bus_byte(struct zamtrel_channel *ch, u32 pad)
{
    return (u8)(zmt_csr_read(ch, CSR_BANK_BUS_DATA + 4 * (pad / 4)) >> (8 * (pad % 4)));
}

int brevon_nand_get_feature(struct zamtrel_channel *ch, u8 feature, u8 *out)
{
    zmt_csr_write(ch, CSR_BANK_BUS_MODE, 1);
    brevon_nand_command_cycle(ch, 1, 0xEE);
    brevon_nand_address_cycle(ch, 1, feature);
    brevon_nand_read_cycles(ch, 1);
    *out = (u8)zmt_csr_read(ch, CSR_BANK_BUS_DATA);
    for (int i = 0; i < 3; i++)
        brevon_nand_read_cycles(ch, 1);
    zmt_csr_write(ch, CSR_BANK_BUS_MODE, 0);
    return 0;
}

void brevon_nand_set_feature(struct zamtrel_channel *ch, u8 feature, u8 value)
{
    zmt_csr_write(ch, CSR_BANK_BUS_MODE, 1);
    for (u32 bank = 1; bank <= ch->board_banks; bank++) {
        brevon_nand_command_cycle(ch, bank, 0xEF);
        brevon_nand_address_cycle(ch, bank, feature);
        brevon_nand_data_cycle(ch, bank, value);
        for (int i = 0; i < 3; i++)
            brevon_nand_data_cycle(ch, bank, 0);
    }
    zmt_csr_write(ch, CSR_BANK_BUS_MODE, 0);
}

// ---- ECC engine and pad masks ----------------------------------------------

void brevon_configure_ecc_engine(struct zamtrel_channel *ch)
{
    u32 err_mask = ch->params.use_command_timeouts ? 0xFFFFFFF8u : 0xFFFFFFFAu;
    u32 hw = ch->geom.ecc_hw_correction;
    if (!ch->params.enable_ecc || ch->ecc_threshold < hw) {
        zmt_csr_write(ch, CSR_HW_ECC_ENABLE, 0);
        zmt_csr_write(ch, CSR_INTR_MASK, 0xE000000A);
    } else if (ch->params.force_soft_ecc) {
        zmt_csr_write(ch, CSR_HW_ECC_ENABLE, 0);
        zmt_csr_write(ch, CSR_INTR_MASK, 0xE0000008);
    } else {
        zmt_csr_write(ch, CSR_HW_ECC_ENABLE, 1);
        zmt_csr_write(ch, CSR_INTR_MASK, ch->ecc_threshold == hw ? 0xE000000A : 0xE0000008);
    }
    zmt_csr_write(ch, CSR_CMD_ERR_MASK, err_mask);
}

void brevon_get_masked_pads(struct zamtrel_channel *ch, u32 *bitmap)
{
    for (u32 i = 0; i < ZMT_CHIP_WORDS; i++)
        bitmap[i] = 0;
    u32 groups = zmt_csr_read(ch, CSR_PAD_GROUP);
    if (groups == 0xFFFFFFFFu)
        return;
    u32 n = ch->geom.pad_grouping & 0xFF;
    if (!n)
        n = 4;
    u32 total = ch->geom.total_pads;
    for (u32 g = 0; g < 32; g++) {
        if (groups & (1u << g))
            continue;
        u32 end = (g + 1) * n < total ? (g + 1) * n : total;
        for (u32 p = g * n; p < end && p < ZMT_CHIPS_MAX; p++)
            bitmap[p / 32] |= 1u << (p % 32);
    }
}

void brevon_set_pad_mask(struct zamtrel_channel *ch, u32 *bitmap)
{
    u32 n = ch->geom.pad_grouping & 0xFF;
    if (!n)
        n = 4;
    u32 shift = (ch->geom.pad_grouping >> 8) & 0xF;
    u32 mask = 0xFFFFFFFFu;
    for (u32 p = 0; p < ch->geom.total_pads; p++)
        if (bitmap[p / 32] & (1u << (p % 32)))
            mask &= ~(1u << (p / n));
    zmt_csr_write(ch, CSR_PAD_GROUP, mask | (mask << shift));
    brevon_get_masked_pads(ch, bitmap);
}

// ---- bank probe --------------------------------------------------------------

void brevon_ring_doorbell_locked(struct zamtrel_channel *ch)
{
    brevon_ring_doorbell(ch);
}

static bool bank_reset(struct zamtrel_channel *ch, u32 b)
{
    zamtrel_spin_lock_irqsave(&ch->issue_lock);
    brevon_push_window(ch, CSR_BANK_CMD, (b << 28) | 0x7CFFFF2);
    ch->bank_cmd[b] = (ch->bank_cmd[b] + 1) & 0xFFFFFF;
    ch->bank_issued[b] = ch->bank_cmd[b];
    ch->bank_stale[b] = -1;
    brevon_ring_doorbell(ch);
    zamtrel_spin_unlock_irqrestore(&ch->issue_lock);

    kzmt_udelay(1000);
    brevon_drain_completions(ch);
    for (int i = 0; i < 1100; i++) {
        u32 done = __atomic_load_n(&ch->bank_completed[b], __ATOMIC_ACQUIRE);
        if (!zmt_seq_before(done, ch->bank_issued[b], ZMT_SEQ_BITS_CMD))
            return true;
        kzmt_udelay(10);
        brevon_drain_completions(ch);
    }
    return !zmt_seq_before(__atomic_load_n(&ch->bank_completed[b], __ATOMIC_ACQUIRE), ch->bank_issued[b],
                           ZMT_SEQ_BITS_CMD);
}

// First difference of the eight ID bytes of pads a and c at byte 5 or
// later, or none: the pads carry the same part.
static bool same_part(const struct brevon_bank_entry *e, u32 a, u32 c)
{
    for (u32 k = 0; k < 5; k++)
        if (e->id[k][a] != e->id[k][c])
            return false;
    return true;
}

void brevon_probe_banks(struct zamtrel_channel *ch, struct brevon_bank_probe *pr)
{
    u32 total = pr->total_pads < 30 ? pr->total_pads : 30;
    for (u32 b = 0; b < pr->banks_probed && b < 8; b++) {
        struct brevon_bank_entry *e = &pr->bank[b];
        e->reference = -1;
        u32 saved = zmt_csr_read(ch, CSR_CMD_TIMEOUT);
        u64 clk = ch->nand.ctrl_clock_hz;
        if (!clk) {
            // Before the first identification: the controller's own figure.
            clk = zmt_csr_read(ch, CSR_CTRL_CLOCK_HZ);
            if (!clk)
                clk = 200000000u;
        }
        zmt_csr_write(ch, CSR_CMD_TIMEOUT, div_up(clk * 2200000ull, 1000000000ull));
        bool ok = bank_reset(ch, b);
        zmt_csr_write(ch, CSR_CMD_TIMEOUT, saved);
        if (!ok) {
            pr->timed_out |= 1u << b;
            continue;
        }
        for (u32 p = 0; p < total; p++) {
            u32 bit = p + (ch->geom.planes ? ch->geom.planes : 1) * ch->geom.total_pads * b;
            if (bit < ZMT_CHIPS_MAX && !(ch->failed_pads[bit / 32] & (1u << (bit % 32))))
                e->present |= 1u << p;
        }
        if (!e->present)
            continue;
        pr->answered |= 1u << b;
        zmt_csr_write(ch, CSR_BANK_BUS_MODE, 1);
        brevon_nand_command_cycle(ch, b + 1, 0x70);
        kzmt_msleep(10);
        brevon_nand_read_cycles(ch, b + 1);
        for (u32 p = 0; p < total; p++)
            e->status[p] = bus_byte(ch, p);
        zmt_csr_write(ch, CSR_BANK_BUS_MODE, 0);

        zmt_csr_write(ch, CSR_BANK_BUS_MODE, 1);
        brevon_nand_command_cycle(ch, b + 1, 0x90);
        brevon_nand_address_cycle(ch, b + 1, 0x00);
        kzmt_msleep(10);
        for (u32 k = 0; k < 8; k++) {
            brevon_nand_read_cycles(ch, b + 1);
            for (u32 p = 0; p < total; p++)
                e->id[k][p] = bus_byte(ch, p);
        }
        zmt_csr_write(ch, CSR_BANK_BUS_MODE, 0);
    }
    for (u32 b = 0; b < pr->banks_probed && b < 8; b++) {
        struct brevon_bank_entry *e = &pr->bank[b];
        for (u32 p = 0; p < total; p++) {
            for (u32 k = 0; k < 8; k++)
                if (e->id[k][p] >= 1 && e->id[k][p] <= 254)
                    e->id_valid |= 1u << p;
            if (e->status[p] == 0x40 || e->status[p] == 0x60)
                e->write_protected |= 1u << p;
        }
        pr->present_union |= e->present;
        pr->id_valid_union |= e->id_valid;
        pr->wp_union |= e->write_protected;
    }
    pr->highest_bank = highest_bit_plus1(pr->answered);
    pr->highest_pad = highest_bit_plus1(pr->present_union);
    u32 h = pr->id_valid_union ? highest_bit_plus1(pr->id_valid_union) - 1 : 0;
    for (u32 b = 0; b < pr->banks_probed && b < 8; b++) {
        struct brevon_bank_entry *e = &pr->bank[b];
        if (!pr->id_valid_union || (s32)h - 3 < 1)
            continue;
        u32 usable = e->present & e->id_valid;
        u32 matches = 0;
        for (u32 c = 0; c + 4 <= h && e->reference < 0; c++) {
            if (!(usable & (1u << c)))
                continue;
            for (u32 o = c + 1; o <= h && o < 30; o++)
                if ((usable & (1u << o)) && same_part(e, c, o))
                    matches++;
            if (matches > 3)
                e->reference = (s32)c;
        }
        if (e->reference >= 0) {
            for (u32 q = 0; q <= h && q < 30; q++)
                if (same_part(e, (u32)e->reference, q))
                    e->consistent |= 1u << q;
            pr->consistent_union |= e->consistent;
        }
    }
    for (u32 b = 0; b < pr->banks_probed && b < 8; b++)
        if (!(pr->timed_out & (1u << b)) && !pr->bank[b].present)
            kzmt_print(KZMT_INFO "%s: Physical bank %u absent: reset failed.\n", zmt_chan_name(ch), b);
}
