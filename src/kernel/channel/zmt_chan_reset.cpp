// Channel reset and configuration, the bank probe and the direct NAND bus.
#include "zmt_chan_reset.h"

#include "kzmt_log.h"
#include "kzmt_mem.h"
#include "kzmt_time.h"
#include "zmt_channel.h"
#include "zmt_cmd_ring.h"
#include "zmt_completion.h"
#include "zmt_seq.h"
#include "zmt_whitening.h"

namespace {

// Controller page-buffer size word (bytes), read for the two-plane fit.

inline u32 popcount(u32 v) { return (u32)__builtin_popcount(v); }
inline u32 highest_bit_plus1(u32 v) { return v ? 32 - (u32)__builtin_clz(v) : 0; }
inline u32 round_up(u32 v, u32 a) { return a ? (v + a - 1) / a * a : v; }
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

// ---- reset and configure -----------------------------------------------------

static void choose_timings(struct zamtrel_channel *ch)
{
    brevon_timing_defaults(ch);
    brevon_select_nand_timings(ch, 0);
}

static u32 wiring_byte(const struct brevon_bank_probe *pr, u32 step, u32 limit)
{
    u32 v = 0;
    for (u32 k = 0; 2 * k + 1 < pr->highest_bank; k++) {
        u32 m0 = pr->bank[2 * k].present, m1 = pr->bank[2 * k + 1].present;
        for (u32 s = 0; (s32)s < (s32)limit; s += step)
            v |= ((m0 >> s) & 15) | (((m1 >> s) & 15) << 4);
    }
    return v & 0xFF;
}

static void cleanup(struct zamtrel_channel *ch, struct brevon_bank_probe *pr)
{
    if (ch->soft_ecc_corrections) {
        kzmt_free(ch->soft_ecc_corrections, ch->soft_ecc_corrections_bytes);
        ch->soft_ecc_corrections = nullptr;
    }
    if (pr)
        kzmt_vfree(pr, sizeof(*pr));
    if (ch->lwl_table) {
        kzmt_free(ch->lwl_table, ch->lwl_table_entries * sizeof(u16));
        ch->lwl_table = nullptr;
        ch->lwl_table_entries = 0;
    }
    zmt_soft_ecc_free(ch);
}

int brevon_reset_and_configure_channel(struct zamtrel_channel *ch)
{
    const char *name = zmt_chan_name(ch);
    struct zmt_nand_geometry *g = &ch->geom;
    struct brevon_bank_probe *pr = nullptr;
    int rc = 0;

    // 1. defaults
    g->alignment = 8;
    g->second_alignment = 8;
    g->pad_grouping = 4;
    g->further_word = 3;
    g->max_transfer_size = g->alignment * 0xFFFFFF;
    ch->ecc_chunk_counter = 1;
    ch->ecc_chunk_companion = 0;
    // Bank command numbers are not reset here: the controller keeps counting
    // across a reset (it restarts only when the ring is programmed, at
    // channel init), and completions are matched against them.
    for (u32 b = 0; b < ZMT_BANKS_MAX; b++)
        ch->bank_stale[b] = -1;
    ch->rber_expected = 0;
    ch->rber_offset = 0;
    ch->whiten_legacy_enabled = 0;
    choose_timings(ch);
    brevon_write_nand_timings(ch);
    zmt_dma_write(ch, ZMT_CPL_INTR_WAIT, (u32)ch->params.tintr_hw_wait);
    kzmt_udelay(1000);

    // 2. power good
    u32 power = zmt_csr_read(ch, CSR_POWER_STATUS);
    if (!(power & (1u << 3))) {
        kzmt_print(KZMT_ERR "%s: Power Good signal invalid : PG=0x%08x PGR1=0x%08x\n", name, (power >> 3) & 1,
                   (power >> 16) & 1);
        return -4096;
    }

    // 3. software ECC parameters
    zmt_soft_ecc_free(ch);
    rc = zmt_soft_ecc_setup(ch);
    if (rc) {
        kzmt_print(KZMT_ERR "%s: cannot initialize ECC.\n", name);
        return rc;
    }
    g->ecc_correctable = ch->ecc.t;
    g->ecc_hw_correction = ch->ecc.hw_t;
    g->ecc_symbol_bits = ch->ecc.m;

    // 4.
    zmt_csr_write(ch, CSR_ECC_PREP, 0);
    if (!ch->soft_ecc_corrections) {
        ch->soft_ecc_corrections_bytes = (ch->ecc.t ? ch->ecc.t : 1) * 33 * 8;
        ch->soft_ecc_corrections = (u64 *)kzmt_malloc(ch->soft_ecc_corrections_bytes);
        if (!ch->soft_ecc_corrections) {
            kzmt_print(KZMT_ERR "%s: out of memory allocating soft_ecc_corrections.\n", name);
            rc = -12;
            goto fail;
        }
    }
    kzmt_memset(ch->soft_ecc_corrections, 0, ch->soft_ecc_corrections_bytes);

    // 5. start-up window, ECC engine
    __atomic_store_n(&ch->startup_flags, 0, __ATOMIC_SEQ_CST);
    __atomic_or_fetch(&ch->startup_flags, ZMT_STARTUP_WINDOW, __ATOMIC_SEQ_CST);
    brevon_configure_ecc_engine(ch);
    zmt_csr_write(ch, CSR_NAND_MAKER_MODE, 0);
    kzmt_udelay(1000);

    // 6. power-cut flush
    {
        u32 cap = ch->board.powercut_capability;
        if (cap == 0) {
            kzmt_print(KZMT_INFO "%s: Powercut flush: Not Supported.\n", name);
            ch->powercut_flush = 0;
        } else if (cap == 1) {
            u32 level = zmt_csr_read(ch, CSR_POWERCUT_LEVEL);
            if ((u16)(level - 20928) > 6208) {
                kzmt_print(KZMT_INFO "%s: Powercut flush: Supported but Disabled (%d mV).\n", name,
                           (int)(s16)((level & 0xFFFF) * 1000 / 65535));
                ch->powercut_flush = 0;
            } else {
                kzmt_print(KZMT_INFO "%s: Powercut flush: Supported and Enabled\n", name);
                ch->powercut_flush = 1;
            }
        } else {
            kzmt_print(KZMT_INFO "%s: Powercut flush: Enabled\n", name);
            ch->powercut_flush = 1;
        }
        ch->strict_sync = ch->params.strict_sync < 0 ? (cap == 1) : ch->params.strict_sync != 0;
    }

    // 7. fixed registers
    zmt_csr_write(ch, CSR_ERR2, 0);
    zmt_csr_write(ch, CSR_PKT_FILL0, 0xF7F7F7F7);
    zmt_csr_write(ch, CSR_PKT_FILL1, 0xF7F7F7F7);
    zmt_csr_write(ch, CSR_PKT_FILL2, 0xF3F3F3F3);
    zmt_csr_write(ch, CSR_PKT_FILL3, 0xF3F3F3F3);
    ch->default_read_opcode = 144;
    zmt_csr_write(ch, CSR_PKT_CFG_LO, 0x00000000);
    zmt_csr_write(ch, CSR_PKT_CFG_HI, 0x0000FF0F);
    for (u32 off = CSR_SCRATCH_FIRST; off <= CSR_SCRATCH_LAST; off += 4)
        zmt_csr_write(ch, off, 0);

    // 8. features and bank counts
    {
        u32 f = zmt_csr_read(ch, CSR_FEATURES);
        ch->dyn_eq = (f >> 21) & 1;
        ch->rate_limit_feature = (f >> 22) & 1;
        ch->whiten_gen1 = (f >> 30) != 0;
        ch->whiten_gen2 = (f >> 30) > 1;
        u32 banks = zmt_csr_read(ch, CSR_BANKS);
        ch->fw_banks = banks >> 16;
        if (ch->board.fw_bank_limit && ch->fw_banks > ch->board.fw_bank_limit)
            ch->fw_banks = ch->board.fw_bank_limit;
        ch->board_banks = banks & 0xFFFF;
    }

    // 9. interface kind
    ch->interface_kind = zmt_csr_read(ch, CSR_BOARD_ID) & 127;
    ch->page_continuation = 1;
    if (ch->interface_kind == 2) {
        u8 paged = ch->win.paged ? 1 : 0;
        const u8 o[7] = {1, paged, 0, 0, 0, (u8)!paged, 0};
        kzmt_memcpy(ch->iface_opt, o, 7);
        if (!paged) {
            ch->page_continuation = 0;
            ch->dyn_eq = 0;
        }
    } else if (ch->interface_kind == 3) {
        const u8 o[7] = {0, 0, 1, 1, 1, 1, (u8)(zmt_csr_read(ch, CSR_IFACE_OPT) & 1)};
        kzmt_memcpy(ch->iface_opt, o, 7);
        ch->page_continuation = 0;
    } else {
        kzmt_print(KZMT_ERR "%s: Identified unknown firmware\n", name);
        kzmt_memset(ch->iface_opt, 0, 7);
        ch->page_continuation = 0;
    }
    ch->read_pipe_base = zmt_csr_read(ch, CSR_READ_PIPE_BASE);

    // 10. pads
    {
        u32 d = zmt_csr_read(ch, CSR_FW_DATA_PADS);
        u32 t = (zmt_csr_read(ch, CSR_FEATURES) >> 4) & 0xFF;
        u32 parity = t - d;
        if (t < d) {
            kzmt_print(KZMT_ERR "%s: unsupported pad geometry (parity_width=%d)\n", name, (int)parity);
            rc = -22;
            goto fail;
        }
        if (parity == 0) {
            parity = 1;
            d -= 1;
        } else if (parity > 1) {
            kzmt_print(KZMT_ERR "%s: unsupported pad geometry (parity_width=%d)\n", name, (int)parity);
            rc = -22;
            goto fail;
        }
        if (round_up(d + parity, 4) > 32) {
            kzmt_print(KZMT_ERR "%s: Too many pads for driver %d > %d\n", name, (int)t, 32);
            rc = -22;
            goto fail;
        }
        g->data_pads = d;
        g->parity_width = parity;
        g->total_pads = d + parity;
    }

    // 11. banks, lanes
    {
        u32 banks = ch->board_banks < ch->fw_banks ? ch->board_banks : ch->fw_banks;
        g->banks = banks;
        zmt_csr_write(ch, CSR_BANK_ENABLE, banks >= 32 ? 0xFFFFFFFFu : (1u << banks) - 1);
        zmt_csr_write(ch, CSR_PAD_COUNT, g->total_pads);
        zmt_csr_write(ch, CSR_NAND_MODE, 0);
        ch->nand.mode_word = 0;
        if (g->total_pads == 25 && g->data_pads == 24) {
            g->used_lanes = 24;
            g->hw_lanes = 24;
        } else {
            g->used_lanes = g->total_pads;
            g->hw_lanes = round_up(g->total_pads, g->alignment);
        }
        g->planes = 1;
        ch->nand.two_plane = 0;
    }

    // 12. pad probe flag, clock manager
    __atomic_or_fetch(&ch->flags, ZMT_CHAN_PAD_PROBE, __ATOMIC_SEQ_CST);
    for (u32 i = 0; i < ZMT_CHIP_WORDS; i++)
        ch->failed_pads[i] = 0;
    {
        u32 first = zmt_csr_read(ch, CSR_POWER_STATUS);
        u32 second = zmt_csr_read(ch, CSR_POWER_STATUS);
        if (!(second & (1u << 31))) {
            kzmt_print(KZMT_INFO "%s: Nand DCM not locked (%d)...exiting\n", name, (int)(first >> 31));
            rc = -4096;
            goto fail;
        }
    }

    // 13. bank probe
    pr = (struct brevon_bank_probe *)kzmt_vmalloc(sizeof(*pr));
    if (!pr) {
        kzmt_print(KZMT_ERR "%s: reset and configure channel: out of memory\n", name);
        rc = -12;
        goto fail;
    }
    kzmt_memset(pr, 0, sizeof(*pr));
    pr->banks_probed = g->banks;
    pr->total_pads = g->total_pads;
    {
        u32 banks_reg = zmt_csr_read(ch, CSR_BANKS);
        if ((banks_reg >> 16) == 8 && (banks_reg & 0xFFFF) == 8) {
            zmt_csr_write(ch, CSR_NAND_MODE, 1024);
            ch->nand.mode_word = 1024;
            brevon_probe_banks(ch, pr);
            // highest_pad already holds the highest present pad + 1.
            u32 a = wiring_byte(pr, 5, pr->highest_pad - 4);
            u32 bb = wiring_byte(pr, 4, pr->highest_pad - 3);
            if (a == 0xC3 || bb == 0xC3 || (a == 0xFF && bb == 0xA5)) {
                ch->board_banks = 4;
                g->banks = ch->fw_banks < 4 ? ch->fw_banks : 4;
                zmt_csr_write(ch, CSR_BANK_ENABLE, (1u << g->banks) - 1);
                zmt_csr_write(ch, CSR_NAND_MODE, 0);
                ch->nand.mode_word = 0;
                kzmt_memset(pr, 0, sizeof(*pr));
                pr->banks_probed = g->banks;
                pr->total_pads = g->total_pads;
                brevon_probe_banks(ch, pr);
            }
        } else {
            brevon_probe_banks(ch, pr);
        }
    }

    // 14. banks and pads answered
    g->banks = pr->highest_bank;
    if (g->banks == 0) {
        kzmt_print(KZMT_ERR "%s: Failed to successfully initialize any banks\n", name);
        rc = -4096;
        goto fail;
    }
    if (g->banks != popcount(pr->answered)) {
        kzmt_print(KZMT_ERR "%s: Not all banks initialized\n", name);
        rc = -4096;
        goto fail;
    }
    if (!pr->present_union) {
        kzmt_print(KZMT_ERR "%s: Failed to successfully initialize any pads\n", name);
        rc = -4096;
        goto fail;
    }

    // 15. write protection
    if (pr->wp_union & pr->consistent_union) {
        kzmt_print(KZMT_ERR "%s: Some pads are write protected:\n", name);
        u32 h = highest_bit_plus1(pr->id_valid_union);
        for (u32 p = 0; p < h; p++)
            if (pr->wp_union & pr->consistent_union & (1u << p))
                kzmt_print(KZMT_INFO "%s:   pad %d is write protected\n", name, (int)p);
        rc = -4096;
        goto fail;
    }

    // 16. NAND ID
    if (pr->bank[0].reference < 0) {
        kzmt_print(KZMT_ERR "%s: could not find canonical value across %d pads\n", name, (int)pr->highest_pad);
        rc = -4096;
        goto fail;
    }
    for (u32 k = 0; k < 8; k++)
        ch->nand.id[k] = pr->bank[0].id[k][pr->bank[0].reference];
    if (pr->highest_pad < g->total_pads) {
        g->data_pads -= g->total_pads - pr->highest_pad;
        g->total_pads = pr->highest_pad;
    }
    if ((g->total_pads == 10 || g->total_pads == 20 || g->total_pads == 30) && (ch->nand.mode_word & 1024))
        ch->nand.mode_word |= 1u << 12;

    // 17. module limit
    u32 pad_limit;
    if (ch->params.use_modules != -1) {
        if (ch->params.use_modules < 1 || ch->params.use_modules > 3) {
            kzmt_print(KZMT_ERR "%s: Requested module count value (%d) is invalid\n", name, ch->params.use_modules);
            rc = -22;
            goto fail;
        }
        pad_limit = (u32)ch->params.use_modules * 8 / (ch->board.module_kind ? ch->board.module_kind : 1);
    } else {
        pad_limit = g->total_pads;
    }

    // 18. pad check
    {
        bool mismatch = false;
        u32 planes = 1;
        for (u32 b = 0; b < g->banks; b++) {
            struct brevon_bank_entry *e = &pr->bank[b];
            for (u32 p = 0; p < g->total_pads; p++) {
                u32 bit = p + planes * g->total_pads * b;
                bool failed = false;
                if (p >= pad_limit)
                    failed = true;
                for (u32 k = 0; k < 5 && !failed; k++) {
                    u8 v = e->id[k][p];
                    if (v == ch->nand.id[k]) {
                        if (k == 0 && !(e->present & (1u << p)))
                            kzmt_print(KZMT_ERR "%s: bad pad found: pad %d bank %d unexpected failure during reset\n",
                                       name, (int)p, (int)b);
                        continue;
                    }
                    if (v >= 1 && v <= 254) {
                        kzmt_print(KZMT_ERR "%s: bad pad found: pad %d bank %d byte %d exp: 0x%02x act: 0x%02x\n",
                                   name, (int)p, (int)b, (int)k, ch->nand.id[k], v);
                        mismatch = true;
                    }
                    failed = true;
                }
                if (failed && bit < ZMT_CHIPS_MAX)
                    ch->failed_pads[bit / 32] |= 1u << (bit % 32);
            }
        }
        kzmt_vfree(pr, sizeof(*pr));
        pr = nullptr;
        if (mismatch) {
            rc = -1;
            goto fail;
        }
    }

    // 19. drop pads failed in every bank
    if (g->hw_lanes >= g->total_pads) {
        // The failed-pad bits were numbered with the pad count of the probe.
        const u32 stride = g->total_pads;
        while (g->total_pads > 0) {
            u32 p = g->total_pads - 1;
            bool all_failed = true;
            for (u32 b = 0; b < g->banks; b++) {
                u32 bit = p + stride * b;
                if (!(ch->failed_pads[bit / 32] & (1u << (bit % 32))))
                    all_failed = false;
            }
            if (!all_failed)
                break;
            g->total_pads--;
            if (g->data_pads)
                g->data_pads--;
        }
    }
    {
        u32 a = g->data_pads * 55 / 100 + g->parity_width;
        u32 b2 = g->total_pads / 2 + 1;
        g->min_pads = a > b2 ? a : b2;
        g->min_data_pads = g->min_pads - g->parity_width;
    }
    if (ch->params.use_modules != -1 && pad_limit > g->total_pads) {
        kzmt_print(KZMT_ERR "%s: Requested %d nand modules, only %d nand modules installed.\n", name,
                   ch->params.use_modules, (int)(g->total_pads * (ch->board.module_kind ? ch->board.module_kind : 1) / 8));
        rc = -22;
        goto fail;
    }

    // 20. module configuration
    if (ch->board.module_kind == 2) {
        if (g->total_pads == 8) {
            g->hw_lanes = 8;
            zmt_csr_write(ch, CSR_MODULE_CONFIG, 2);
            kzmt_print(KZMT_INFO "%s: Configuring for two modules\n", name);
        } else if (g->total_pads == 12) {
            g->hw_lanes = 24;
            zmt_csr_write(ch, CSR_MODULE_CONFIG, 3);
            kzmt_print(KZMT_INFO "%s: Configuring for three modules\n", name);
        } else {
            kzmt_print(KZMT_ERR "%s: UNKNOWN PAD CONFIGURATION -- pads = %d\n", name, (int)g->total_pads);
            rc = -4096;
            goto fail;
        }
    } else if (ch->board.module_kind == 1) {
        switch (g->total_pads) {
        case 8: g->hw_lanes = 8; zmt_csr_write(ch, CSR_MODULE_CONFIG, 1); break;
        case 16: g->hw_lanes = 16; zmt_csr_write(ch, CSR_MODULE_CONFIG, 2); break;
        case 24: g->hw_lanes = 24; zmt_csr_write(ch, CSR_MODULE_CONFIG, 3); break;
        case 25: g->used_lanes = 24; break;
        case 30:
            g->hw_lanes = 30;
            g->pad_grouping = 778;
            g->second_alignment = 10;
            zmt_csr_write(ch, CSR_MODULE_CONFIG, 3);
            break;
        default:
            kzmt_print(KZMT_ERR "%s: UNKNOWN PAD CONFIGURATION -- pads = %d\n", name, (int)g->total_pads);
            rc = -4096;
            goto fail;
        }
    } else {
        kzmt_print(KZMT_ERR "%s: Unsupported firmware configuration\n", name);
        rc = -4096;
        goto fail;
    }
    if (g->total_pads != 25)
        g->used_lanes = g->total_pads;
    zmt_csr_write(ch, CSR_PAD_COUNT, g->total_pads);

    // 21. bank limit
    if (ch->board.bank_limit && g->banks > ch->board.bank_limit) {
        kzmt_print(KZMT_INFO "%s: limiting to %d banks instead of %d\n", name, (int)ch->board.bank_limit,
                   (int)g->banks);
        g->banks = ch->board.bank_limit;
    }
    __atomic_and_fetch(&ch->flags, ~(u32)ZMT_CHAN_PAD_PROBE, __ATOMIC_SEQ_CST);
    if (g->banks == 0) {
        kzmt_print(KZMT_ERR "%s: Failed to successfully initialize any banks\n", name);
        rc = -4096;
        goto fail;
    }

    // 22. identification and timing
    zmt_whitening_seed_generator(ch);
    ch->nand.block_remap = nullptr;
    ch->nand.page_pair = 0;
    choose_timings(ch);
    ch->nand.page_buffer_bytes = zmt_csr_read(ch, CSR_PAGE_BUFFER_BYTES);
    rc = brevon_identify_nand(ch, ch->nand.id);
    if (rc)
        goto fail;
    brevon_timing_overrides(ch);
    brevon_write_nand_timings(ch);
    kzmt_udelay(1000);
    zmt_csr_write(ch, CSR_NAND_ID_DONE, 0);

    // 23. multi-die chips
    ch->nand.die_shift = ch->nand.block_shift;
    ch->nand.die_select = 0;
    {
        bool all_enabled = g->banks == ch->board_banks;
        u32 dies = ch->nand.dies ? ch->nand.dies : 1;
        if (all_enabled && ch->fw_banks > ch->board_banks && dies > 1) {
            u32 r = ch->fw_banks / (ch->board_banks ? ch->board_banks : 1);
            if (r < dies) {
                ch->nand.die_shift += dies / r - 1;
                dies = dies / r;
                g->blocks_per_chip *= dies;
            }
            ch->nand.die_select = 1u << (ch->nand.ppb_shift + ch->nand.die_shift);
            g->banks *= ch->nand.dies;
            g->dies = dies;
        } else if (dies > 1) {
            ch->nand.die_shift += dies - 1;
            g->blocks_per_chip *= dies;
        }
        zmt_csr_write(ch, CSR_BANK_ENABLE, g->banks >= 32 ? 0xFFFFFFFFu : (1u << g->banks) - 1);
        u32 field = g->banks > ch->board_banks ? ch->nand.mode_timing[0] : ch->nand.mode_timing[1];
        ch->nand.mode_word = (ch->nand.mode_word & ~(31u << 5)) | (field & 31) << 5;
        zmt_csr_write(ch, CSR_NAND_MODE, ch->nand.mode_word);
    }

    // 24. ECC layout
    {
        u32 u = g->alignment;
        u32 page_span = ch->geom.nand_raw_page_bytes * g->planes * g->data_pads;
        if (ch->params.bypass_ecc) {
            g->ecc_correctable = g->ecc_hw_correction = g->ecc_symbol_bits = 0;
            g->ecc_check_bytes = 0;
            u32 chunk = round_up(div_up(ch->ecc.n, 8), u);
            while (chunk > u && page_span % chunk)
                chunk -= u;
            g->ecc_chunk_size = chunk;
            g->ecc_chunk_size_raw = chunk;
            ch->params.raw_media = 1;
            kzmt_print(KZMT_INFO "%s: ECC bypass mode.\n", name);
        } else {
            g->ecc_check_bytes = round_up(div_up(ch->ecc.n - ch->ecc.k, 8), u);
            g->ecc_chunk_size = round_up(div_up(ch->ecc.k, 8), u);
            g->ecc_chunk_size_raw = g->ecc_chunk_size + g->ecc_check_bytes;
        }
        u32 k = g->ecc_chunk_size_raw;
        u32 lcm_unit = k;
        while (lcm_unit % u)
            lcm_unit += k;
        u32 span = page_span / lcm_unit * lcm_unit;
        g->page_size = k ? span / k * g->ecc_chunk_size : 0;
        u32 min_span = ch->geom.nand_raw_page_bytes * g->planes * g->min_data_pads / lcm_unit * lcm_unit;
        g->min_page_size = k ? min_span / k * g->ecc_chunk_size : 0;
    }

    // 25. whitening units and ECC mode
    if (ch->params.raw_media)
        zmt_whitening_enable(ch);
    else
        zmt_whitening_disable(ch);
    zmt_csr_write(ch, CSR_ECC_MODE, ch->params.bypass_ecc ? 3 : ch->params.raw_media ? 0 : 4);

    // 26. two-plane demand
    if (ch->board.two_plane == 1 && !ch->nand.two_plane) {
        kzmt_print(KZMT_ERR "%s: Failed to %sable two plane mode\n", name, "en");
        rc = -4;
        goto fail;
    }
    if (ch->board.two_plane == 0 && ch->nand.two_plane) {
        kzmt_print(KZMT_ERR "%s: Failed to %sable two plane mode\n", name, "dis");
        rc = -4;
        goto fail;
    }

    // 27.
    if (!ch->eq_words[0])
        ch->eq_words[0] = 20000;
    if (!ch->eq_words[1])
        ch->eq_words[1] = 750000;

    // 28. banks a power of two
    if (g->banks > 1 && (g->banks & (g->banks - 1))) {
        kzmt_print(KZMT_ERR "%s: Number of banks %d is not an even power of 2\n", name, (int)g->banks);
        rc = -22;
        goto fail;
    }
    ch->bank_shift = g->banks ? (u32)__builtin_ctz(g->banks) : 0;

    // 29. block range
    {
        u32 base = ch->board.leb_range_base, count = ch->board.leb_range_num;
        if (base >= g->blocks_per_chip) {
            kzmt_print(KZMT_ERR "%s: block range base greater than num blocks %d > %d\n", name, (int)base,
                       (int)g->blocks_per_chip);
            rc = -1;
            goto fail;
        }
        if (base + count > g->blocks_per_chip)
            count = g->blocks_per_chip - base;
        if (count <= 9) {
            kzmt_print(KZMT_ERR "%s: Block range num %d less than minimum 10\n", name, (int)count);
            rc = -22;
            goto fail;
        }
        if (count >= 0xFFFF)
            count = 0xFFFE;
        g->block_range_base = base;
        g->num_erase_blocks = count;
    }

    // 30. page and LEB shape
    g->raw_page_bytes = g->ecc_chunk_size ? g->page_size + g->page_size / g->ecc_chunk_size * g->ecc_check_bytes
                                          : g->page_size;
    g->block_num_pages = g->banks << ch->nand.ppb_shift;
    ch->slc_emulation = 0;
    if (ch->board.slc_emulation && ch->nand.cell_kind == 1) {
        g->block_num_pages /= 2;
        ch->slc_emulation = 1;
        ch->dyn_eq = 0;
    }

    // 31. equalization set-up and power throttle
    if (ch->dyn_eq && ch->nand.eq.present) {
        zmt_csr_write(ch, CSR_EQ_SETUP, (u32)(ch->nand.eq.e[0] & 15) << 24);
        zmt_csr_write(ch, CSR_EQ_WORD0, ch->eq_words[0]);
        zmt_csr_write(ch, CSR_EQ_WORD1, ch->eq_words[1]);
        zmt_csr_write(ch, CSR_EQ_COUNT, ch->nand.eq.count);
    }
    if (ch->rate_limit_feature)
        zmt_csr_write(ch, CSR_RATE_LIMIT, 3);

    // 32. last-word-line pages
    g->reserved_footer_pages = 0;
    if (ch->board.lwl_count) {
        if (ch->slc_emulation) {
            kzmt_print(KZMT_ERR "%s: SLC emulation mode and incompatible mid option\n", name);
            rc = -22;
            goto fail;
        }
        u32 n = g->block_num_pages;
        ch->lwl_table = (u16 *)kzmt_malloc(n * sizeof(u16));
        if (!ch->lwl_table) {
            rc = -12;
            goto fail;
        }
        ch->lwl_table_entries = n;
        for (u32 i = 0; i < n; i++)
            ch->lwl_table[i] = (u16)i;
        u32 entries = n, removed = 0;
        for (u32 j = 0; j < ch->board.lwl_count && j < 16; j++) {
            u32 want = ch->board.lwl_pages[j] * g->banks;
            u32 at = entries;
            for (u32 i = 0; i < entries; i++)
                if (ch->lwl_table[i] == want) {
                    at = i;
                    break;
                }
            if (at + g->banks > entries) {
                kzmt_print(KZMT_ERR "%s: Page %d already mapped out for last word line\n", name,
                           (int)ch->board.lwl_pages[j]);
                continue;
            }
            for (u32 i = at; i + g->banks < entries; i++)
                ch->lwl_table[i] = ch->lwl_table[i + g->banks];
            entries -= g->banks;
            removed += g->banks;
        }
        g->reserved_footer_pages = (u16)removed;
        ch->last_usable_page = entries ? ch->lwl_table[entries - 1] : 0;
    }

    // 33. LEB figures
    g->leb_data_bytes = g->page_size * g->block_num_pages;
    g->min_leb_data_bytes = g->min_page_size * g->block_num_pages;
    g->leb_raw_bytes = g->raw_page_bytes * g->block_num_pages;
    g->ecc_expected_bits = ch->ecc.expected_bits ? ch->ecc.expected_bits - 1 : 0;
    g->default_sector_size = 512;
    g->default_packet_stride = g->default_sector_size + g->alignment;
    g->default_capacity_mb = ch->board.default_capacity_mb;
    g->rated_endurance = ch->board.rated_endurance;
    ch->err_rate_upper = 0;
    ch->err_rate_lower = 0;
    if (ch->rate_limit_feature) {
        if (g->ecc_correctable == 49)
            ch->err_rate_upper = 1300;
        else if (g->ecc_correctable == 39)
            ch->err_rate_upper = 750;
        if (!ch->err_rate_ratio)
            ch->err_rate_ratio = 600;
        ch->err_rate_lower = ch->err_rate_upper * 100 / ch->err_rate_ratio;
    }
    ch->flush_bytes = g->page_size;

    // 34. read-pipeline depth
    {
        u32 k = g->ecc_chunk_size_raw;
        u64 sum = (u64)ch->read_pipe_base + k + (u64)div_up(4104, g->ecc_chunk_size) * k;
        zmt_csr_write(ch, CSR_READ_PIPE_DEPTH, div_up(sum, g->raw_page_bytes));
    }
    return 0;

fail:
    __atomic_and_fetch(&ch->flags, ~(u32)ZMT_CHAN_PAD_PROBE, __ATOMIC_SEQ_CST);
    cleanup(ch, pr);
    return rc;
}
