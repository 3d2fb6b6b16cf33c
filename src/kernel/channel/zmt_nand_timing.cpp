// NAND interface timing records, the part table of array times, the timing
// registers, ONFI and toggle-mode set-up and the NAND clock manager.
#include "kzmt_log.h"
#include "kzmt_time.h"
#include "channel/zmt_channel.h"
#include "channel/zmt_nand.h"

#define T3_7 3000, 1000, 550000, 4840000, 22000000
const struct brevon_nand_part brevon_nand_parts[37] = {
    {{0, 0, 0, 0, 0}, 0, {24000, 190000, 1300000, T3_7}},
    {{0, 0, 0, 0, 0}, 1, {34000, 340000, 3700000, T3_7}},
    {{0xec, 0xd7, 0xd5, 0x29, 0x38}, 1, {27000, 460000, 3200000, T3_7}},
    {{0xec, 0xd3, 0x51, 0x95, 0x58}, 0, {18000, 110000, 1400000, T3_7}},
    {{0xec, 0xd3, 0x10, 0xa6, 0x64}, 0, {18000, 200000, 1350000, T3_7}},
    {{0xec, 0xd5, 0x51, 0xa6, 0x68}, 0, {18000, 200000, 1350000, T3_7}},
    {{0xec, 0xd7, 0x55, 0xb6, 0x78}, 1, {21000, 225000, 1125000, T3_7}},
    {{0xec, 0xd5, 0x14, 0xb6, 0x74}, 1, {23000, 225000, 1150000, T3_7}},
    {{0x98, 0xde, 0x95, 0x32, 0x7a}, 1, {34000, 340000, 3700000, T3_7}},
    {{0x98, 0xd5, 0x91, 0x26, 0x76}, 0, {28000, 200000, 3200000, T3_7}},
    {{0x98, 0x3a, 0xa5, 0x82, 0x7a}, 1, {42000, 410000, 3750000, T3_7}},
    {{0x98, 0xd7, 0xd1, 0x22, 0x7a}, 0, {37000, 325000, 3250000, T3_7}},
    {{0xec, 0xde, 0xd5, 0x7a, 0x58}, 1, {34000, 340000, 3700000, T3_7}},
    {{0xec, 0xd7, 0x51, 0x6a, 0x58}, 0, {24000, 190000, 1300000, T3_7}},
    {{0xec, 0x3a, 0xe5, 0x7e, 0x7c}, 1, {34000, 340000, 3700000, T3_7}},
    {{0xec, 0x1a, 0xe5, 0x7a, 0x6c}, 1, {34000, 340000, 3700000, T3_7}},
    {{0xec, 0x3a, 0xe5, 0x7a, 0x6c}, 1, {42000, 370000, 4700000, T3_7}},
    {{0xec, 0xae, 0xa4, 0x7a, 0x68}, 1, {42000, 370000, 4700000, T3_7}},
    {{0x2c, 0x88, 0x05, 0xc6, 0x89}, 1, {25000, 245000, 2900000, T3_7}},
    {{0x2c, 0x68, 0x04, 0x46, 0x89}, 1, {26000, 290000, 2600000, T3_7}},
    {{0x2c, 0x68, 0x01, 0xa6, 0x89}, 0, {25000, 240000, 1050000, T3_7}},
    {{0x2c, 0xa8, 0x05, 0xcb, 0xa9}, 1, {34000, 375000, 4000000, T3_7}},
    {{0x2c, 0x88, 0x04, 0x4b, 0xa9}, 1, {34000, 375000, 4100000, T3_7}},
    {{0x2c, 0x68, 0x00, 0x27, 0xa9}, 0, {32000, 325000, 1200000, T3_7}},
    {{0x2c, 0x88, 0x01, 0xa7, 0xa9}, 0, {32000, 325000, 1200000, T3_7}},
    {{0x89, 0x68, 0x24, 0x46, 0xa9}, 1, {26000, 300000, 2650000, T3_7}},
    {{0x89, 0x88, 0x25, 0xc6, 0xa9}, 1, {32000, 300000, 2650000, T3_7}},
    {{0x89, 0x88, 0x24, 0x48, 0xa9}, 1, {34000, 450000, 3900000, T3_7}},
    {{0x89, 0xa8, 0x25, 0xcb, 0xa9}, 1, {34000, 450000, 3900000, T3_7}},
    {{0x89, 0x88, 0x24, 0x4b, 0xa9}, 1, {34000, 450000, 3900000, T3_7}},
    {{0x89, 0x68, 0x21, 0xa6, 0xa9}, 0, {32000, 325000, 1200000, T3_7}},
    {{0x89, 0x48, 0x20, 0x26, 0xa9}, 0, {32000, 325000, 1200000, T3_7}},
    {{0x89, 0x68, 0x20, 0x27, 0xa9}, 0, {32000, 325000, 1200000, T3_7}},
    {{0x89, 0x88, 0x21, 0xa7, 0xa9}, 0, {32000, 325000, 1200000, T3_7}},
    {{0x45, 0x58, 0x95, 0x32, 0x7a}, 1, {34000, 340000, 3700000, T3_7}},
    {{0xad, 0xde, 0x95, 0x9a, 0x78}, 1, {34000, 340000, 3700000, T3_7}},
    {{0, 0, 0, 0, 0}, 2, {0, 0, 0, 0, 0, 0, 0, 0}},
};
#undef T3_7

static const struct brevon_nand_timing timing_defaults[3] = {
    {0, 1, 0, 0, 1, 0, 2, 0, 0, 4, 2, 0, 0, 6, 0, 4, 0, 1, 10, 0, 1, 0, 5, 500, 500, 70, 156, 120, 8192},
    {1, 3, 0, 1, 2, 2, 4, 0, 4, 4, 4, 0, 0, 13, 11, 3, 0, 1, 10, 0, 5, 3, 2, 300, 300, 70, 156, 120, 8192},
    {2, 3, 0, 1, 2, 2, 4, 0, 4, 4, 4, 0, 0, 7, 6, 3, 0, 1, 10, 0, 5, 3, 2, 500, 500, 70, 156, 120, 8192},
};

// Interface option flags (reset-and-configure sets them by firmware kind).
enum { OPT_SYNC_IFACE = 2, OPT_CLOCK_PROG = 3, OPT_FAST_CLOCK = 6 };

void brevon_timing_defaults(struct zamtrel_channel *ch)
{
    for (int i = 0; i < 3; i++)
        ch->nand.timing[i] = timing_defaults[i];
    ch->nand.clock_period_ps = 0;
    ch->nand.clock_delay_ps = 0;
    ch->nand.clock_divider = 0;
}

void brevon_select_nand_timings(struct zamtrel_channel *ch, u32 fallback)
{
    const u8 *id = ch->nand.id;
    bool zero = !(id[0] | id[1] | id[2] | id[3] | id[4]);
    if (!zero) {
        for (const struct brevon_nand_part *p = brevon_nand_parts; p->cell_kind != 2; p++) {
            if (kzmt_memcmp(p->id, id, 5) == 0) {
                ch->nand.part = p;
                return;
            }
        }
    }
    ch->nand.part = &brevon_nand_parts[fallback <= 1 ? fallback : 0];
}

void brevon_timing_overrides(struct zamtrel_channel *ch)
{
    // No per-field override setting exists in this build.
}

static inline u32 ceil_ticks(u64 ns, u64 hz)
{
    return (u32)((ns * hz + 999999999ull) / 1000000000ull);
}

u32 brevon_onfi_ns_to_ticks(const struct zamtrel_channel *ch, u32 ns)
{
    u32 ticks = ceil_ticks(ns, ch->nand.clock_hz);
    if (ticks < 5)
        return 0;
    return ticks >= 7 ? ticks - 6 : 1;
}

void brevon_write_nand_timings(struct zamtrel_channel *ch)
{
    const struct brevon_nand_timing *t = &ch->nand.timing[ch->nand.iface_mode <= 2 ? ch->nand.iface_mode : 0];
    zmt_csr_write(ch, CSR_T_READ_LO, t->tread_lo);
    zmt_csr_write(ch, CSR_T_READ00, t->tread00);
    zmt_csr_write(ch, CSR_T_READ_HI, t->tread_hi);
    zmt_csr_write(ch, CSR_T_WRITE_LO, t->twrite_lo);
    zmt_csr_write(ch, CSR_T_WRITE_HI, t->twrite_hi);
    zmt_csr_write(ch, CSR_T_CMD_LO, t->tcmd_lo);
    zmt_csr_write(ch, CSR_T_CMD00, t->tcmd00);
    zmt_csr_write(ch, CSR_T_CMD_HI, t->tcmd_hi);
    zmt_csr_write(ch, CSR_T_ADDR_LO, t->taddr_lo);
    zmt_csr_write(ch, CSR_T_ADDR_HI, t->taddr_hi);
    zmt_csr_write(ch, CSR_T_CE_FIRST, t->tce_first);
    zmt_csr_write(ch, CSR_T_CE_SECOND, t->tce_second);
    zmt_csr_write(ch, CSR_T_CCS, t->tccs);
    zmt_csr_write(ch, CSR_T_ADL, t->tadl);
    zmt_csr_write(ch, CSR_T_SEL, (u32)(t->tsel0 & 15) | (u32)(t->tsel4 & 15) << 4 | (u32)t->tsel8 << 8);
    zmt_csr_write(ch, CSR_T_DBSY, t->tdbsy);
    zmt_csr_write(ch, CSR_T_CAD, t->tcad);
    zmt_csr_write(ch, CSR_T_MISC, (u32)t->tmisc16 << 16 | (u32)t->tmisc8 << 8 | t->tmisc0);
    zmt_csr_write(ch, CSR_T_DELAY1, brevon_onfi_ns_to_ticks(ch, t->tdelay1_ns));
    zmt_csr_write(ch, CSR_T_FEAT, brevon_onfi_ns_to_ticks(ch, t->tfeat_ns));
    zmt_csr_write(ch, CSR_T_ADL_NS, brevon_onfi_ns_to_ticks(ch, t->tadl_ns));
    zmt_csr_write(ch, CSR_T_WRITE01, (brevon_onfi_ns_to_ticks(ch, t->twrite0_ns) & 0xFF) |
                                  (brevon_onfi_ns_to_ticks(ch, t->twrite1_ns) & 0xFF) << 8);
    zmt_csr_write(ch, CSR_BUS_HOLD, t->bus_hold);
    ch->nand.bus_hold = t->bus_hold;
    const struct brevon_nand_part *p = ch->nand.part ? ch->nand.part : &brevon_nand_parts[0];
    static const u32 regs[8] = {CSR_T_READ_ARRAY, CSR_T_PROG, CSR_T_ERASE, CSR_T_ARRAY4,
                                CSR_T_STAT, CSR_CMD_TIMEOUT, CSR_CMD_TIMEOUT2, CSR_CMD_TIMEOUT3};
    for (int i = 0; i < 8; i++) {
        if (i >= 5 && !ch->params.use_command_timeouts)
            continue;
        zmt_csr_write(ch, regs[i], ceil_ticks(p->times[i], ch->nand.clock_hz));
    }
}

static const char *clock_name(const struct zamtrel_channel *ch)
{
    return ch ? zmt_chan_name(ch) : KZMT_NODEV;
}

// Clock-manager port: command register CSR_DRP_CMD, status CSR_DRP_STATUS.
static bool drp_wait_ready(struct zamtrel_channel *ch)
{
    for (int i = 0; i < 100; i++) {
        if (zmt_csr_read(ch, CSR_DRP_STATUS) & (1u << 16))
            return true;
        kzmt_udelay(1);
    }
    return false;
}

static bool drp_write(struct zamtrel_channel *ch, u32 reg, u32 value, u32 mask)
{
    u32 addr = (reg & 127) << 16;
    zmt_csr_write(ch, CSR_DRP_CMD, addr | 0x1000000 | 0x800000);
    zmt_csr_write(ch, CSR_DRP_CMD, addr | 0x800000);
    if (!drp_wait_ready(ch))
        return false;
    u32 old = zmt_csr_read(ch, CSR_DRP_STATUS) & 0xFFFF;
    u32 merged = ((old & ~mask) | value) & 0xFFFF;
    zmt_csr_write(ch, CSR_DRP_CMD, addr | merged | 0x2000000 | 0x1000000 | 0x800000);
    zmt_csr_write(ch, CSR_DRP_CMD, addr | merged | 0x800000);
    return drp_wait_ready(ch);
}

int brevon_set_nand_clock(struct zamtrel_channel *ch, u32 P, u32 d, u32 divider, int fast, u32 *fields)
{
    if (P == 0) {
        kzmt_print(KZMT_ERR "%s: Invalid NAND clock period - %u\n", clock_name(ch), P);
        return 0;
    }
    if (P % 1000) {
        kzmt_print(KZMT_ERR "%s: MMCM Period invalid - %u\n", clock_name(ch), P);
        return 0;
    }
    if (d % 125) {
        kzmt_print(KZMT_ERR "%s: MMCM Delay invalid - %u\n", clock_name(ch), d);
        return 0;
    }
    u32 h = (P + 1999) / 2000;
    u32 e = (P % 2000) ? 1 : 0;
    u32 l = P / 2000;
    u32 mode = ch ? ch->nand.iface_mode : 0;
    u32 m = mode == 2 ? 1 : mode == 1 ? 2 : 0;
    u32 q, r, sel_bit = 0;
    if (fast && (d <= P / 4 || d >= 3 * P / 4)) {
        q = 3 * P / 4000;
        r = ((3 * P / 4) % 1000) / 125;
        sel_bit = 4;
    } else {
        q = P / 4000;
        r = ((P / 4) % 1000) / 125;
    }
    u32 div_bits = divider == 0xFF ? 0 : (divider << 4) & 0xF0;
    if (fields) {
        u32 out[10] = {P, d, (u32)fast, l, h, e, q, r, d / 1000, (d % 1000) / 125};
        for (int i = 0; i < 10; i++)
            fields[i] = out[i];
        return 1;
    }
    zmt_csr_write(ch, CSR_CLOCK_SELECT, div_bits | m | sel_bit);
    zmt_csr_write(ch, CSR_DRP_CMD, 0x800000);
    bool ok = drp_write(ch, 0x28, 0xFFFF, 0xFFFF) &&
              drp_write(ch, 0x0A, h | l << 6, 0xEFFF) &&
              drp_write(ch, 0x0B, e << 7, 0x3FF) &&
              drp_write(ch, 0x0C, r << 13 | l << 6 | h, 0xEFFF) &&
              drp_write(ch, 0x0D, q | e << 7, 0x3FF) &&
              drp_write(ch, 0x0E, h | l << 6 | ((d % 1000) / 125) << 13, 0xEFFF) &&
              drp_write(ch, 0x0F, e << 7 | d / 1000, 0x3FF);
    zmt_csr_write(ch, CSR_DRP_CMD, 0);
    for (int i = 0; i < 1000; i++) {
        if (zmt_csr_read(ch, CSR_DRP_STATUS) & (1u << 17)) {
            if (!ok) {
                kzmt_print(KZMT_ERR "%s: Failed to set DRP clock\n", clock_name(ch));
                return 0;
            }
            ch->nand.clock_hz = 1000000000000ull / P;
            ch->nand.ctrl_clock_hz = 1000000000000ull / P;
            return 1;
        }
        kzmt_udelay(1);
    }
    return 0;
}

bool brevon_apply_nand_clock(struct zamtrel_channel *ch)
{
    if (!ch->iface_opt[OPT_CLOCK_PROG])
        return true;
    u32 period = ch->nand.clock_period_ps, delay = ch->nand.clock_delay_ps, div = ch->nand.clock_divider;
    if (ch->board.clock_period_ps) {
        period = ch->board.clock_period_ps;
        delay = ch->board.clock_delay_ps;
    }
    if (ch->board.clock_divider)
        div = ch->board.clock_divider;
    return brevon_set_nand_clock(ch, period, delay, div, ch->iface_opt[OPT_FAST_CLOCK], nullptr) == 1;
}

bool brevon_onfi_timing_setup(struct zamtrel_channel *ch)
{
    if (ch->iface_opt[OPT_SYNC_IFACE]) {
        u32 p = ch->nand.clock_period_ps;
        u8 v;
        if (p < 12000)
            v = 0x15;
        else if (p < 15000)
            v = 0x14;
        else if (p < 20000)
            v = 0x13;
        else if (p < 30000)
            v = 0x12;
        else if (p < 50000)
            v = 0x11;
        else {
            kzmt_print(KZMT_ERR "%s: Unsupported ONFi timing\n", zmt_chan_name(ch));
            v = 0x10;
        }
        brevon_nand_set_feature(ch, 1, v);
        ch->nand.iface_mode = 2;
        ch->nand.iface_companion[0] = ch->nand.iface_companion[1] = 2;
    } else {
        brevon_nand_set_feature(ch, 1, 4);
    }
    return brevon_apply_nand_clock(ch);
}

bool brevon_toggle_mode_setup(struct zamtrel_channel *ch)
{
    if (ch->iface_opt[OPT_SYNC_IFACE]) {
        ch->nand.iface_mode = 1;
        ch->nand.iface_companion[0] = ch->nand.iface_companion[1] = 2;
    }
    return brevon_apply_nand_clock(ch);
}

void brevon_dump_nand_timing(struct zamtrel_channel *ch, u32 w)
{
    const char *name = zmt_chan_name(ch);
    static const struct { const char *label; u32 lo, hi; } pairs[4] = {
        {"tcmd   ", CSR_T_CMD_LO, CSR_T_CMD_HI}, {"taddr  ", CSR_T_ADDR_LO, CSR_T_ADDR_HI},
        {"tread  ", CSR_T_READ_LO, CSR_T_READ_HI}, {"twrite ", CSR_T_WRITE_LO, CSR_T_WRITE_HI}};
    for (const auto &p : pairs) {
        int lo = (int)zmt_csr_read(ch, p.lo), hi = (int)zmt_csr_read(ch, p.hi);
        int cycle = (lo + hi) * 5 + 5;
        kzmt_print(KZMT_INFO "%s: %s(%d,%d) %dns %dMhz %dMBps\n", name, p.label, lo, hi, cycle, 1000 / cycle,
                   (int)w * 1000 / cycle);
    }
    kzmt_print(KZMT_INFO "%s: tce    (%d,%d)\n", name, (int)zmt_csr_read(ch, CSR_T_CE_FIRST), (int)zmt_csr_read(ch, CSR_T_CE_SECOND));
    kzmt_print(KZMT_INFO "%s: tsel (0x%08x)\n", name, zmt_csr_read(ch, CSR_T_SEL));
    kzmt_print(KZMT_INFO "%s: bus_hold (%d)\n", name, (int)zmt_csr_read(ch, CSR_BUS_HOLD));
    kzmt_print(KZMT_INFO "%s: tcmd00 (%d)  tread00(%d)\n", name, (int)zmt_csr_read(ch, CSR_T_CMD00),
               (int)zmt_csr_read(ch, CSR_T_READ00));
    kzmt_print(KZMT_INFO "%s: tccs   (%d)\n", name, (int)zmt_csr_read(ch, CSR_T_CCS));
    kzmt_print(KZMT_INFO "%s: tadl (%d) tdbsy(%d) tcad(%d)\n", name, (int)zmt_csr_read(ch, CSR_T_ADL),
               (int)zmt_csr_read(ch, CSR_T_DBSY), (int)(zmt_csr_read(ch, CSR_T_CAD) & 7));
    kzmt_print(KZMT_INFO "%s: tmisc  (0x%08x)\n", name, zmt_csr_read(ch, CSR_T_MISC));
    if (ch->nand.eq.present)
        kzmt_print(KZMT_INFO "%s: tdelay1  (%d) tfeat (%d) tadl (%d) twrite0 (%d) twrite1 (%d)\n", name,
                   (int)zmt_csr_read(ch, CSR_T_DELAY1), (int)zmt_csr_read(ch, CSR_T_FEAT), (int)zmt_csr_read(ch, CSR_T_ADL_NS),
                   (int)(zmt_csr_read(ch, CSR_T_WRITE01) & 0xFF), (int)((zmt_csr_read(ch, CSR_T_WRITE01) >> 8) & 0xFF));
    static const struct { const char *label; u32 reg; } arr[4] = {
        {"tREAD ", CSR_T_READ_ARRAY}, {"tPROG ", CSR_T_PROG}, {"tERASE", CSR_T_ERASE}, {"tSTAT ", CSR_T_STAT}};
    u64 hz = ch->nand.clock_hz ? ch->nand.clock_hz : 1;
    for (const auto &a : arr) {
        u32 ticks = zmt_csr_read(ch, a.reg);
        kzmt_print(KZMT_INFO "%s: %s ticks (%d) ns (%d)\n", name, a.label, (int)ticks,
                   (int)(((u64)ticks * 1000000000ull + hz - 1) / hz));
    }
}
