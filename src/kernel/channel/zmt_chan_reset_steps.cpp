// Reset and configure of a channel as a table of named steps that unwind in
// reverse when one fails. Every step runs on the thread that starts or
// resets the channel, with the worker quiesced or not yet started; steps
// sleep (microsecond and millisecond waits).
//
// Undo functions exist only where a step leaves something behind that a
// failed configuration must not keep: the software-ECC tables, the
// correction statistics, the open start-up window, the pad probe flag, the
// bank probe record and the last-word-line table.
#include "channel/zmt_chan_reset.h"

#include "kzmt_log.h"
#include "kzmt_mem.h"
#include "kzmt_time.h"
#include "channel/zmt_channel.h"
#include "channel/zmt_completion.h"
#include "channel/zmt_whitening.h"

namespace {

inline u32 popcount(u32 v) { return (u32)__builtin_popcount(v); }
inline u32 highest_bit_plus1(u32 v) { return v ? 32 - (u32)__builtin_clz(v) : 0; }
inline u32 round_up(u32 v, u32 a) { return a ? (v + a - 1) / a * a : v; }
inline u32 div_up(u64 a, u64 b) { return b ? (u32)((a + b - 1) / b) : 0; }
inline u32 bank_mask(u32 banks) { return banks >= 32 ? 0xFFFFFFFFu : (1u << banks) - 1; }
inline bool test_bit(const u32 *bm, u32 bit) { return bit < ZMT_CHIPS_MAX && (bm[bit / 32] & (1u << (bit % 32))); }
inline void set_bit(u32 *bm, u32 bit)
{
    if (bit < ZMT_CHIPS_MAX)
        bm[bit / 32] |= 1u << (bit % 32);
}

void choose_timings(struct zamtrel_channel *ch)
{
    brevon_timing_defaults(ch);
    brevon_select_nand_timings(ch, 0);
}

u32 wiring_byte(const struct brevon_bank_probe *pr, u32 step, u32 limit)
{
    u32 v = 0;
    for (u32 k = 0; 2 * k + 1 < pr->highest_bank; k++) {
        u32 m0 = pr->bank[2 * k].present, m1 = pr->bank[2 * k + 1].present;
        for (u32 s = 0; (s32)s < (s32)limit; s += step)
            v |= ((m0 >> s) & 15) | (((m1 >> s) & 15) << 4);
    }
    return v & 0xFF;
}

void probe_start(struct brevon_bank_probe *pr, const struct zmt_nand_geometry *g)
{
    kzmt_memset(pr, 0, sizeof(*pr));
    pr->banks_probed = g->banks;
    pr->total_pads = g->total_pads;
}

void free_lwl_table(struct zamtrel_channel *ch)
{
    if (ch->lwl_table)
        kzmt_free(ch->lwl_table, ch->lwl_table_entries * sizeof(u16));
    ch->lwl_table = nullptr;
    ch->lwl_table_entries = 0;
}

// ---- steps ---------------------------------------------------------------

int geometry_defaults(struct brevon_reset_ctx *c)
{
    struct zamtrel_channel *ch = c->ch;
    struct zmt_nand_geometry *g = &ch->geom;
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
    return 0;
}

int power_good(struct brevon_reset_ctx *c)
{
    u32 power = zmt_csr_read(c->ch, CSR_POWER_STATUS);
    if (power & (1u << 3))
        return 0;
    kzmt_print(KZMT_ERR "%s: Power Good signal invalid : PG=0x%08x PGR1=0x%08x\n", c->name, (power >> 3) & 1,
               (power >> 16) & 1);
    return -4096;
}

int soft_ecc(struct brevon_reset_ctx *c)
{
    struct zamtrel_channel *ch = c->ch;
    zmt_soft_ecc_free(ch);
    int rc = zmt_soft_ecc_setup(ch);
    if (rc) {
        kzmt_print(KZMT_ERR "%s: cannot initialize ECC.\n", c->name);
        return rc;
    }
    ch->geom.ecc_correctable = ch->ecc.t;
    ch->geom.ecc_hw_correction = ch->ecc.hw_t;
    ch->geom.ecc_symbol_bits = ch->ecc.m;
    return 0;
}

void soft_ecc_undo(struct brevon_reset_ctx *c) { zmt_soft_ecc_free(c->ch); }

void free_corrections(struct zamtrel_channel *ch)
{
    if (ch->soft_ecc_corrections)
        kzmt_free(ch->soft_ecc_corrections, ch->soft_ecc_corrections_bytes);
    ch->soft_ecc_corrections = nullptr;
    ch->soft_ecc_corrections_bytes = 0;
}

int corrections_table(struct brevon_reset_ctx *c)
{
    struct zamtrel_channel *ch = c->ch;
    zmt_csr_write(ch, CSR_ECC_PREP, 0);
    size_t bytes = (size_t)(ch->ecc.t ? ch->ecc.t : 1) * 33 * 8;
    // Kept across resets; a code of another strength needs another size.
    if (ch->soft_ecc_corrections && ch->soft_ecc_corrections_bytes != bytes)
        free_corrections(ch);
    if (!ch->soft_ecc_corrections) {
        ch->soft_ecc_corrections = (u64 *)kzmt_malloc(bytes);
        if (!ch->soft_ecc_corrections) {
            kzmt_print(KZMT_ERR "%s: out of memory allocating soft_ecc_corrections.\n", c->name);
            return -12;
        }
        ch->soft_ecc_corrections_bytes = bytes;
    }
    kzmt_memset(ch->soft_ecc_corrections, 0, ch->soft_ecc_corrections_bytes);
    return 0;
}

void corrections_table_undo(struct brevon_reset_ctx *c) { free_corrections(c->ch); }

int open_startup_window(struct brevon_reset_ctx *c)
{
    __atomic_store_n(&c->ch->startup_flags, 0, __ATOMIC_SEQ_CST);
    __atomic_or_fetch(&c->ch->startup_flags, ZMT_STARTUP_WINDOW, __ATOMIC_SEQ_CST);
    return 0;
}

// A configuration that failed must not leave failures queued for a start
// that will not come: the caller decides (a failed reset fails the channel).
void open_startup_window_undo(struct brevon_reset_ctx *c)
{
    __atomic_and_fetch(&c->ch->startup_flags,
                       ~(u32)(ZMT_STARTUP_WINDOW | ZMT_STARTUP_FAIL_QUEUED | ZMT_STARTUP_FAIL_DUMP),
                       __ATOMIC_SEQ_CST);
}

int ecc_engine(struct brevon_reset_ctx *c)
{
    brevon_configure_ecc_engine(c->ch);
    zmt_csr_write(c->ch, CSR_NAND_MAKER_MODE, 0);
    kzmt_udelay(1000);
    return 0;
}

int powercut_flush(struct brevon_reset_ctx *c)
{
    struct zamtrel_channel *ch = c->ch;
    u32 cap = ch->board.powercut_capability;
    if (cap == 0) {
        kzmt_print(KZMT_INFO "%s: Powercut flush: Not Supported.\n", c->name);
        ch->powercut_flush = 0;
    } else if (cap == 1) {
        u32 level = zmt_csr_read(ch, CSR_POWERCUT_LEVEL);
        if ((u16)(level - 20928) > 6208) {
            kzmt_print(KZMT_INFO "%s: Powercut flush: Supported but Disabled (%d mV).\n", c->name,
                       (int)(s16)((level & 0xFFFF) * 1000 / 65535));
            ch->powercut_flush = 0;
        } else {
            kzmt_print(KZMT_INFO "%s: Powercut flush: Supported and Enabled\n", c->name);
            ch->powercut_flush = 1;
        }
    } else {
        kzmt_print(KZMT_INFO "%s: Powercut flush: Enabled\n", c->name);
        ch->powercut_flush = 1;
    }
    ch->strict_sync = ch->params.strict_sync < 0 ? (cap == 1) : ch->params.strict_sync != 0;
    return 0;
}

int fixed_registers(struct brevon_reset_ctx *c)
{
    struct zamtrel_channel *ch = c->ch;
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
    return 0;
}

// Every per-bank table of the channel holds ZMT_BANKS_MAX banks, and the
// direct bus addresses banks in four bits: more banks are refused here,
// before anything is indexed by them.
int features_and_banks(struct brevon_reset_ctx *c)
{
    struct zamtrel_channel *ch = c->ch;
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
    u32 most = ch->fw_banks > ch->board_banks ? ch->fw_banks : ch->board_banks;
    if (most > ZMT_BANKS_MAX) {
        kzmt_print(KZMT_ERR "%s: Too many banks for driver %d > %d\n", c->name, (int)most, (int)ZMT_BANKS_MAX);
        return -22;
    }
    return 0;
}

int interface_kind(struct brevon_reset_ctx *c)
{
    struct zamtrel_channel *ch = c->ch;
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
        kzmt_print(KZMT_ERR "%s: Identified unknown firmware\n", c->name);
        kzmt_memset(ch->iface_opt, 0, 7);
        ch->page_continuation = 0;
    }
    ch->read_pipe_base = zmt_csr_read(ch, CSR_READ_PIPE_BASE);
    return 0;
}

int pad_geometry(struct brevon_reset_ctx *c)
{
    struct zamtrel_channel *ch = c->ch;
    struct zmt_nand_geometry *g = &ch->geom;
    u32 d = zmt_csr_read(ch, CSR_FW_DATA_PADS);
    u32 t = (zmt_csr_read(ch, CSR_FEATURES) >> 4) & 0xFF;
    u32 parity = t - d;
    if (t < d) {
        kzmt_print(KZMT_ERR "%s: unsupported pad geometry (parity_width=%d)\n", c->name, (int)parity);
        return -22;
    }
    if (parity == 0) {
        parity = 1;
        d -= 1;
    } else if (parity > 1) {
        kzmt_print(KZMT_ERR "%s: unsupported pad geometry (parity_width=%d)\n", c->name, (int)parity);
        return -22;
    }
    if (round_up(d + parity, 4) > 32) {
        kzmt_print(KZMT_ERR "%s: Too many pads for driver %d > %d\n", c->name, (int)t, 32);
        return -22;
    }
    g->data_pads = d;
    g->parity_width = parity;
    g->total_pads = d + parity;
    return 0;
}

int bank_enable_and_lanes(struct brevon_reset_ctx *c)
{
    struct zamtrel_channel *ch = c->ch;
    struct zmt_nand_geometry *g = &ch->geom;
    u32 banks = ch->board_banks < ch->fw_banks ? ch->board_banks : ch->fw_banks;
    g->banks = banks;
    zmt_csr_write(ch, CSR_BANK_ENABLE, bank_mask(banks));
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
    return 0;
}

int pad_probe_flag(struct brevon_reset_ctx *c)
{
    __atomic_or_fetch(&c->ch->flags, ZMT_CHAN_PAD_PROBE, __ATOMIC_SEQ_CST);
    for (u32 i = 0; i < ZMT_CHIP_WORDS; i++)
        c->ch->failed_pads[i] = 0;
    return 0;
}

void pad_probe_flag_undo(struct brevon_reset_ctx *c)
{
    __atomic_and_fetch(&c->ch->flags, ~(u32)ZMT_CHAN_PAD_PROBE, __ATOMIC_SEQ_CST);
}

int clock_manager_lock(struct brevon_reset_ctx *c)
{
    u32 first = zmt_csr_read(c->ch, CSR_POWER_STATUS);
    u32 second = zmt_csr_read(c->ch, CSR_POWER_STATUS);
    if (second & (1u << 31))
        return 0;
    kzmt_print(KZMT_INFO "%s: Nand DCM not locked (%d)...exiting\n", c->name, (int)(first >> 31));
    return -4096;
}

void bank_probe_undo(struct brevon_reset_ctx *c)
{
    if (c->probe)
        kzmt_vfree(c->probe, sizeof(*c->probe));
    c->probe = nullptr;
}

// The failed-pad bits that the probe collects (from the completion path
// and from the pad check) are numbered with the pad count of the probe
// until the pad set is settled; see failed_pad_numbering.
int bank_probe(struct brevon_reset_ctx *c)
{
    struct zamtrel_channel *ch = c->ch;
    struct zmt_nand_geometry *g = &ch->geom;
    struct brevon_bank_probe *pr = (struct brevon_bank_probe *)kzmt_vmalloc(sizeof(*pr));
    if (!pr) {
        kzmt_print(KZMT_ERR "%s: reset and configure channel: out of memory\n", c->name);
        return -12;
    }
    c->probe = pr;
    c->probe_pads = g->total_pads;
    probe_start(pr, g);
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
            zmt_csr_write(ch, CSR_BANK_ENABLE, bank_mask(g->banks));
            zmt_csr_write(ch, CSR_NAND_MODE, 0);
            ch->nand.mode_word = 0;
            probe_start(pr, g);
            brevon_probe_banks(ch, pr);
        }
    } else {
        brevon_probe_banks(ch, pr);
    }
    c->probe_banks = pr->banks_probed < (u32)ZMT_BANKS_MAX ? pr->banks_probed : (u32)ZMT_BANKS_MAX;
    return 0;
}

int answering_banks(struct brevon_reset_ctx *c)
{
    struct zmt_nand_geometry *g = &c->ch->geom;
    const struct brevon_bank_probe *pr = c->probe;
    g->banks = pr->highest_bank;
    if (g->banks == 0) {
        kzmt_print(KZMT_ERR "%s: Failed to successfully initialize any banks\n", c->name);
        return -4096;
    }
    if (g->banks != popcount(pr->answered)) {
        kzmt_print(KZMT_ERR "%s: Not all banks initialized\n", c->name);
        return -4096;
    }
    if (!pr->present_union) {
        kzmt_print(KZMT_ERR "%s: Failed to successfully initialize any pads\n", c->name);
        return -4096;
    }
    return 0;
}

int write_protection(struct brevon_reset_ctx *c)
{
    const struct brevon_bank_probe *pr = c->probe;
    if (!(pr->wp_union & pr->consistent_union))
        return 0;
    kzmt_print(KZMT_ERR "%s: Some pads are write protected:\n", c->name);
    u32 h = highest_bit_plus1(pr->id_valid_union);
    for (u32 p = 0; p < h; p++)
        if (pr->wp_union & pr->consistent_union & (1u << p))
            kzmt_print(KZMT_INFO "%s:   pad %d is write protected\n", c->name, (int)p);
    return -4096;
}

int nand_id(struct brevon_reset_ctx *c)
{
    struct zamtrel_channel *ch = c->ch;
    struct zmt_nand_geometry *g = &ch->geom;
    const struct brevon_bank_probe *pr = c->probe;
    if (pr->bank[0].reference < 0) {
        kzmt_print(KZMT_ERR "%s: could not find canonical value across %d pads\n", c->name, (int)pr->highest_pad);
        return -4096;
    }
    for (u32 k = 0; k < 8; k++)
        ch->nand.id[k] = pr->bank[0].id[k][pr->bank[0].reference];
    if (pr->highest_pad < g->total_pads) {
        g->data_pads -= g->total_pads - pr->highest_pad;
        g->total_pads = pr->highest_pad;
    }
    if ((g->total_pads == 10 || g->total_pads == 20 || g->total_pads == 30) && (ch->nand.mode_word & 1024))
        ch->nand.mode_word |= 1u << 12;
    return 0;
}

int module_limit(struct brevon_reset_ctx *c)
{
    struct zamtrel_channel *ch = c->ch;
    if (ch->params.use_modules == -1) {
        c->pad_limit = ch->geom.total_pads;
        return 0;
    }
    if (ch->params.use_modules < 1 || ch->params.use_modules > 3) {
        kzmt_print(KZMT_ERR "%s: Requested module count value (%d) is invalid\n", c->name, ch->params.use_modules);
        return -22;
    }
    c->pad_limit = (u32)ch->params.use_modules * 8 / (ch->board.module_kind ? ch->board.module_kind : 1);
    return 0;
}

int pad_check(struct brevon_reset_ctx *c)
{
    struct zamtrel_channel *ch = c->ch;
    struct zmt_nand_geometry *g = &ch->geom;
    bool mismatch = false;
    for (u32 b = 0; b < g->banks; b++) {
        const struct brevon_bank_entry *e = &c->probe->bank[b];
        for (u32 p = 0; p < g->total_pads; p++) {
            bool failed = p >= c->pad_limit;
            for (u32 k = 0; k < 5 && !failed; k++) {
                u8 v = e->id[k][p];
                if (v == ch->nand.id[k]) {
                    if (k == 0 && !(e->present & (1u << p)))
                        kzmt_print(KZMT_ERR "%s: bad pad found: pad %d bank %d unexpected failure during reset\n",
                                   c->name, (int)p, (int)b);
                    continue;
                }
                if (v >= 1 && v <= 254) {
                    kzmt_print(KZMT_ERR "%s: bad pad found: pad %d bank %d byte %d exp: 0x%02x act: 0x%02x\n",
                               c->name, (int)p, (int)b, (int)k, ch->nand.id[k], v);
                    mismatch = true;
                }
                failed = true;
            }
            if (failed)
                set_bit(ch->failed_pads, p + c->probe_pads * b);
        }
    }
    return mismatch ? -1 : 0;
}

int free_probe(struct brevon_reset_ctx *c)
{
    bank_probe_undo(c);
    return 0;
}

int drop_failed_pads(struct brevon_reset_ctx *c)
{
    struct zamtrel_channel *ch = c->ch;
    struct zmt_nand_geometry *g = &ch->geom;
    if (g->hw_lanes >= g->total_pads) {
        while (g->total_pads > 0) {
            u32 p = g->total_pads - 1;
            bool all_failed = true;
            for (u32 b = 0; b < g->banks; b++)
                if (!test_bit(ch->failed_pads, p + c->probe_pads * b))
                    all_failed = false;
            if (!all_failed)
                break;
            g->total_pads--;
            if (g->data_pads)
                g->data_pads--;
        }
    }
    u32 a = g->data_pads * 55 / 100 + g->parity_width;
    u32 b2 = g->total_pads / 2 + 1;
    g->min_pads = a > b2 ? a : b2;
    g->min_data_pads = g->min_pads - g->parity_width;
    if (ch->params.use_modules != -1 && c->pad_limit > g->total_pads) {
        kzmt_print(KZMT_ERR "%s: Requested %d nand modules, only %d nand modules installed.\n", c->name,
                   ch->params.use_modules,
                   (int)(g->total_pads * (ch->board.module_kind ? ch->board.module_kind : 1) / 8));
        return -22;
    }
    return 0;
}

int module_configuration(struct brevon_reset_ctx *c)
{
    struct zamtrel_channel *ch = c->ch;
    struct zmt_nand_geometry *g = &ch->geom;
    if (ch->board.module_kind == 2) {
        if (g->total_pads == 8) {
            g->hw_lanes = 8;
            zmt_csr_write(ch, CSR_MODULE_CONFIG, 2);
            kzmt_print(KZMT_INFO "%s: Configuring for two modules\n", c->name);
        } else if (g->total_pads == 12) {
            g->hw_lanes = 24;
            zmt_csr_write(ch, CSR_MODULE_CONFIG, 3);
            kzmt_print(KZMT_INFO "%s: Configuring for three modules\n", c->name);
        } else {
            kzmt_print(KZMT_ERR "%s: UNKNOWN PAD CONFIGURATION -- pads = %d\n", c->name, (int)g->total_pads);
            return -4096;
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
            kzmt_print(KZMT_ERR "%s: UNKNOWN PAD CONFIGURATION -- pads = %d\n", c->name, (int)g->total_pads);
            return -4096;
        }
    } else {
        kzmt_print(KZMT_ERR "%s: Unsupported firmware configuration\n", c->name);
        return -4096;
    }
    if (g->total_pads != 25)
        g->used_lanes = g->total_pads;
    zmt_csr_write(ch, CSR_PAD_COUNT, g->total_pads);
    return 0;
}

int bank_limit(struct brevon_reset_ctx *c)
{
    struct zamtrel_channel *ch = c->ch;
    struct zmt_nand_geometry *g = &ch->geom;
    if (ch->board.bank_limit && g->banks > ch->board.bank_limit) {
        kzmt_print(KZMT_INFO "%s: limiting to %d banks instead of %d\n", c->name, (int)ch->board.bank_limit,
                   (int)g->banks);
        g->banks = ch->board.bank_limit;
    }
    pad_probe_flag_undo(c);
    if (g->banks == 0) {
        kzmt_print(KZMT_ERR "%s: Failed to successfully initialize any banks\n", c->name);
        return -4096;
    }
    return 0;
}

int nand_identification(struct brevon_reset_ctx *c)
{
    struct zamtrel_channel *ch = c->ch;
    zmt_whitening_seed_generator(ch);
    ch->nand.block_remap = nullptr;
    ch->nand.page_pair = 0;
    choose_timings(ch);
    ch->nand.page_buffer_bytes = zmt_csr_read(ch, CSR_PAGE_BUFFER_BYTES);
    int rc = brevon_identify_nand(ch, ch->nand.id);
    if (rc)
        return rc;
    brevon_timing_overrides(ch);
    brevon_write_nand_timings(ch);
    kzmt_udelay(1000);
    zmt_csr_write(ch, CSR_NAND_ID_DONE, 0);
    return 0;
}

int multi_die_chips(struct brevon_reset_ctx *c)
{
    struct zamtrel_channel *ch = c->ch;
    struct zmt_nand_geometry *g = &ch->geom;
    ch->nand.die_shift = ch->nand.block_shift;
    ch->nand.die_select = 0;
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
        // Only the dies left as banks multiply them: the others are behind
        // the block address now, and the firmware has no bank numbers for them.
        g->banks *= dies;
        g->dies = dies;
    } else if (dies > 1) {
        ch->nand.die_shift += dies - 1;
        g->blocks_per_chip *= dies;
    }
    if (g->banks > ZMT_BANKS_MAX) {
        kzmt_print(KZMT_ERR "%s: Too many banks for driver %d > %d\n", c->name, (int)g->banks, (int)ZMT_BANKS_MAX);
        return -22;
    }
    zmt_csr_write(ch, CSR_BANK_ENABLE, bank_mask(g->banks));
    u32 field = g->banks > ch->board_banks ? ch->nand.mode_timing[0] : ch->nand.mode_timing[1];
    ch->nand.mode_word = (ch->nand.mode_word & ~(31u << 5)) | (field & 31) << 5;
    zmt_csr_write(ch, CSR_NAND_MODE, ch->nand.mode_word);
    return 0;
}

// The pad set, the planes and the banks are settled now: the bits the
// probe collected, numbered with the probe's pad count, move to the
// channel's numbering (pad p of bank b is p + planes x total-pads x b), so
// that pads dropped from the top do not shift the next bank's pads.
int failed_pad_numbering(struct brevon_reset_ctx *c)
{
    struct zamtrel_channel *ch = c->ch;
    const struct zmt_nand_geometry *g = &ch->geom;
    u32 probed[ZMT_CHIP_WORDS];
    kzmt_memcpy(probed, ch->failed_pads, sizeof(probed));
    kzmt_memset(ch->failed_pads, 0, sizeof(ch->failed_pads));
    u32 planes = g->planes ? g->planes : 1;
    for (u32 b = 0; b < c->probe_banks && b < g->banks; b++)
        for (u32 p = 0; p < g->total_pads; p++)
            if (test_bit(probed, p + c->probe_pads * b))
                set_bit(ch->failed_pads, zmt_chip_index(b, 0, p, planes, g->total_pads));
    return 0;
}

int ecc_layout(struct brevon_reset_ctx *c)
{
    struct zamtrel_channel *ch = c->ch;
    struct zmt_nand_geometry *g = &ch->geom;
    u32 u = g->alignment;
    u32 page_span = g->nand_raw_page_bytes * g->planes * g->data_pads;
    if (ch->params.bypass_ecc) {
        g->ecc_correctable = g->ecc_hw_correction = g->ecc_symbol_bits = 0;
        g->ecc_check_bytes = 0;
        u32 chunk = round_up(div_up(ch->ecc.n, 8), u);
        while (chunk > u && page_span % chunk)
            chunk -= u;
        g->ecc_chunk_size = chunk;
        g->ecc_chunk_size_raw = chunk;
        ch->params.raw_media = 1;
        kzmt_print(KZMT_INFO "%s: ECC bypass mode.\n", c->name);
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
    u32 min_span = g->nand_raw_page_bytes * g->planes * g->min_data_pads / lcm_unit * lcm_unit;
    g->min_page_size = k ? min_span / k * g->ecc_chunk_size : 0;
    return 0;
}

int ecc_mode_and_whitening(struct brevon_reset_ctx *c)
{
    struct zamtrel_channel *ch = c->ch;
    if (ch->params.raw_media)
        zmt_whitening_enable(ch);
    else
        zmt_whitening_disable(ch);
    zmt_csr_write(ch, CSR_ECC_MODE, ch->params.bypass_ecc ? 3 : ch->params.raw_media ? 0 : 4);
    return 0;
}

int two_plane_demand(struct brevon_reset_ctx *c)
{
    struct zamtrel_channel *ch = c->ch;
    if (ch->board.two_plane == 1 && !ch->nand.two_plane) {
        kzmt_print(KZMT_ERR "%s: Failed to %sable two plane mode\n", c->name, "en");
        return -4;
    }
    if (ch->board.two_plane == 0 && ch->nand.two_plane) {
        kzmt_print(KZMT_ERR "%s: Failed to %sable two plane mode\n", c->name, "dis");
        return -4;
    }
    return 0;
}

int equalization_defaults(struct brevon_reset_ctx *c)
{
    if (!c->ch->eq_words[0])
        c->ch->eq_words[0] = 20000;
    if (!c->ch->eq_words[1])
        c->ch->eq_words[1] = 750000;
    return 0;
}

int banks_power_of_two(struct brevon_reset_ctx *c)
{
    struct zamtrel_channel *ch = c->ch;
    u32 banks = ch->geom.banks;
    if (banks > 1 && (banks & (banks - 1))) {
        kzmt_print(KZMT_ERR "%s: Number of banks %d is not an even power of 2\n", c->name, (int)banks);
        return -22;
    }
    ch->bank_shift = banks ? (u32)__builtin_ctz(banks) : 0;
    return 0;
}

int block_range(struct brevon_reset_ctx *c)
{
    struct zamtrel_channel *ch = c->ch;
    struct zmt_nand_geometry *g = &ch->geom;
    u32 base = ch->board.leb_range_base, count = ch->board.leb_range_num;
    if (base >= g->blocks_per_chip) {
        kzmt_print(KZMT_ERR "%s: block range base greater than num blocks %d > %d\n", c->name, (int)base,
                   (int)g->blocks_per_chip);
        return -1;
    }
    if (base + count > g->blocks_per_chip)
        count = g->blocks_per_chip - base;
    if (count <= 9) {
        kzmt_print(KZMT_ERR "%s: Block range num %d less than minimum 10\n", c->name, (int)count);
        return -22;
    }
    if (count >= 0xFFFF)
        count = 0xFFFE;
    g->block_range_base = base;
    g->num_erase_blocks = count;
    return 0;
}

int page_and_leb_shape(struct brevon_reset_ctx *c)
{
    struct zamtrel_channel *ch = c->ch;
    struct zmt_nand_geometry *g = &ch->geom;
    g->raw_page_bytes = g->ecc_chunk_size ? g->page_size + g->page_size / g->ecc_chunk_size * g->ecc_check_bytes
                                          : g->page_size;
    g->block_num_pages = g->banks << ch->nand.ppb_shift;
    ch->slc_emulation = 0;
    if (ch->board.slc_emulation && ch->nand.cell_kind == 1) {
        g->block_num_pages /= 2;
        ch->slc_emulation = 1;
        ch->dyn_eq = 0;
    }
    return 0;
}

void equalization_undo(struct brevon_reset_ctx *c) { zmt_equalization_free(c->ch); }

int equalization_and_throttle(struct brevon_reset_ctx *c)
{
    struct zamtrel_channel *ch = c->ch;
    if (ch->dyn_eq && ch->nand.eq.present) {
        zmt_csr_write(ch, CSR_EQ_SETUP, (u32)(ch->nand.eq.e[0] & 15) << 24);
        zmt_csr_write(ch, CSR_EQ_WORD0, ch->eq_words[0]);
        zmt_csr_write(ch, CSR_EQ_WORD1, ch->eq_words[1]);
        zmt_csr_write(ch, CSR_EQ_COUNT, ch->nand.eq.count);
    }
    // The tables of the previous configuration go first; failures here
    // switch equalization off and do not fail the reset.
    zmt_equalization_init(ch);
    if (ch->rate_limit_feature)
        zmt_csr_write(ch, CSR_RATE_LIMIT, 3);
    return 0;
}

// The table of the previous configuration goes first: a reset builds its
// own for the pages per LEB it found.
int last_word_line_pages(struct brevon_reset_ctx *c)
{
    struct zamtrel_channel *ch = c->ch;
    struct zmt_nand_geometry *g = &ch->geom;
    free_lwl_table(ch);
    g->reserved_footer_pages = 0;
    if (!ch->board.lwl_count)
        return 0;
    if (ch->slc_emulation) {
        kzmt_print(KZMT_ERR "%s: SLC emulation mode and incompatible mid option\n", c->name);
        return -22;
    }
    u32 n = g->block_num_pages;
    ch->lwl_table = (u16 *)kzmt_malloc(n * sizeof(u16));
    if (!ch->lwl_table)
        return -12;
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
            kzmt_print(KZMT_ERR "%s: Page %d already mapped out for last word line\n", c->name,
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
    return 0;
}

void last_word_line_pages_undo(struct brevon_reset_ctx *c) { free_lwl_table(c->ch); }

int leb_figures(struct brevon_reset_ctx *c)
{
    struct zamtrel_channel *ch = c->ch;
    struct zmt_nand_geometry *g = &ch->geom;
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
    return 0;
}

int read_pipeline_depth(struct brevon_reset_ctx *c)
{
    const struct zmt_nand_geometry *g = &c->ch->geom;
    u32 k = g->ecc_chunk_size_raw;
    u64 sum = (u64)c->ch->read_pipe_base + k + (u64)div_up(4104, g->ecc_chunk_size) * k;
    zmt_csr_write(c->ch, CSR_READ_PIPE_DEPTH, div_up(sum, g->raw_page_bytes));
    return 0;
}

}  // namespace

struct brevon_reset_step brevon_reset_steps[] = {
    {"geometry defaults", geometry_defaults, nullptr},
    {"power good", power_good, nullptr},
    {"software ECC", soft_ecc, soft_ecc_undo},
    {"soft ECC corrections table", corrections_table, corrections_table_undo},
    {"start-up window", open_startup_window, open_startup_window_undo},
    {"ECC engine", ecc_engine, nullptr},
    {"power-cut flush", powercut_flush, nullptr},
    {"fixed registers", fixed_registers, nullptr},
    {"features and bank counts", features_and_banks, nullptr},
    {"interface kind", interface_kind, nullptr},
    {"pad geometry", pad_geometry, nullptr},
    {"bank enable and lanes", bank_enable_and_lanes, nullptr},
    {"pad probe flag", pad_probe_flag, pad_probe_flag_undo},
    {"clock manager lock", clock_manager_lock, nullptr},
    {"bank probe", bank_probe, bank_probe_undo},
    {"answering banks", answering_banks, nullptr},
    {"write protection", write_protection, nullptr},
    {"NAND ID", nand_id, nullptr},
    {"module limit", module_limit, nullptr},
    {"pad check", pad_check, nullptr},
    {"probe record release", free_probe, nullptr},
    {"drop failed pads", drop_failed_pads, nullptr},
    {"module configuration", module_configuration, nullptr},
    {"bank limit", bank_limit, nullptr},
    {"NAND identification", nand_identification, nullptr},
    {"multi-die chips", multi_die_chips, nullptr},
    {"failed-pad numbering", failed_pad_numbering, nullptr},
    {"ECC layout", ecc_layout, nullptr},
    {"ECC mode and whitening", ecc_mode_and_whitening, nullptr},
    {"two-plane demand", two_plane_demand, nullptr},
    {"equalization defaults", equalization_defaults, nullptr},
    {"banks a power of two", banks_power_of_two, nullptr},
    {"block range", block_range, nullptr},
    {"page and LEB shape", page_and_leb_shape, nullptr},
    {"equalization and throttle", equalization_and_throttle, equalization_undo},
    {"last-word-line pages", last_word_line_pages, last_word_line_pages_undo},
    {"LEB figures", leb_figures, nullptr},
    {"read-pipeline depth", read_pipeline_depth, nullptr},
};

int brevon_reset_and_configure_channel(struct zamtrel_channel *ch)
{
    struct brevon_reset_ctx c = {ch, zmt_chan_name(ch), nullptr, 0, 0, 0};
    for (u32 k = 0; k < BREVON_RESET_STEPS; k++) {
        int rc = brevon_reset_steps[k].action(&c);
        if (rc == 0)
            continue;
        while (k-- > 0)
            if (brevon_reset_steps[k].undo)
                brevon_reset_steps[k].undo(&c);
        return rc;
    }
    return 0;
}
