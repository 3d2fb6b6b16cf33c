// NAND part identification: from the five ID bytes of the channel's NAND to
// page, spare and block sizes, dies, cell kind, two-plane mode, address hooks,
// clock values and the interface set-up.
#include <zamtrel/zmt_errno.h>

#include "kzmt_log.h"
#include "channel/zmt_channel.h"
#include "channel/zmt_nand.h"

namespace {

enum : u32 {
    F92 = 1u << 0,     // sets feature 0x92
    EQ = 1u << 1,      // dynamic equalization parameters
    CM = 1u << 2,      // cell-mode feature 0x91
    FAST = 1u << 3,    // pages programmed in pairs
    PAIR = 1u << 4,    // SLC page-pair hook
    ASYNC_TWEAK = 1u << 5,
    NO_2P = 1u << 6,   // two-plane never considered (Samsung)
    TP_STATE3 = 1u << 7,
    TURBO = 1u << 8,
    TOSHIBA_EQ = 1u << 9,
    DECODE_98D5 = 1u << 10,
};

struct id_entry {
    u8 id[5];
    u32 page, spare, kind, ppb, dies, block_shift, blocks;
    u32 period, delay, divider;
    u32 opts;
    zmt_block_remap_fn remap;
};

const id_entry id_table[] = {
    // Micron
    {{0x2c, 0x88, 0x05, 0xc6, 0x89}, 4096, 224, 1, 8, 2, 12, 4096, 12000, 6000, 5, PAIR, nullptr},
    {{0x2c, 0x68, 0x01, 0xa6, 0x89}, 4096, 224, 0, 7, 2, 12, 4096, 12000, 6000, 5, 0, nullptr},
    {{0x2c, 0x68, 0x04, 0x46, 0x89}, 4096, 224, 1, 8, 1, 12, 4096, 12000, 6000, 5, PAIR, nullptr},
    {{0x2c, 0x88, 0x04, 0x4b, 0xa9}, 8192, 448, 1, 8, 1, 12, 4096, 13000, 1750, 4, PAIR | FAST | F92 | EQ | CM, nullptr},
    {{0x2c, 0x68, 0x00, 0x27, 0xa9}, 8192, 448, 0, 7, 1, 12, 4096, 13000, 1000, 4, F92, nullptr},
    {{0x2c, 0xa8, 0x05, 0xcb, 0xa9}, 8192, 448, 1, 8, 2, 12, 4096, 13000, 2250, 4, PAIR | FAST | F92 | EQ | CM, nullptr},
    {{0x2c, 0x88, 0x01, 0xa7, 0xa9}, 8192, 448, 0, 7, 2, 12, 4096, 15000, 625, 4, F92, nullptr},
    // Intel
    {{0x89, 0x68, 0x24, 0x46, 0xa9}, 4096, 224, 1, 8, 1, 12, 4096, 13000, 1750, 4, PAIR, nullptr},
    {{0x89, 0x88, 0x25, 0xc6, 0xa9}, 4096, 224, 1, 8, 2, 12, 4096, 13000, 1750, 4, PAIR, nullptr},
    {{0x89, 0x88, 0x24, 0x48, 0xa9}, 8192, 448, 1, 8, 1, 12, 4096, 13000, 1750, 4, PAIR | FAST | F92 | EQ, nullptr},
    {{0x89, 0x88, 0x24, 0x4b, 0xa9}, 8192, 448, 1, 8, 1, 12, 4096, 13000, 1750, 4, PAIR | FAST | F92 | EQ, nullptr},
    {{0x89, 0xa8, 0x25, 0xcb, 0xa9}, 8192, 448, 1, 8, 2, 12, 4096, 13000, 1750, 4, PAIR | FAST | F92 | EQ, nullptr},
    {{0x89, 0x68, 0x20, 0x27, 0xa9}, 8192, 448, 0, 7, 1, 12, 4096, 13000, 1750, 4, F92 | ASYNC_TWEAK, nullptr},
    {{0x89, 0x88, 0x21, 0xa7, 0xa9}, 8192, 448, 0, 7, 2, 12, 4096, 13000, 1750, 4, F92 | ASYNC_TWEAK, nullptr},
    {{0x89, 0x48, 0x20, 0x26, 0xa9}, 4096, 224, 0, 7, 1, 12, 4096, 13000, 1750, 4, PAIR, nullptr},
    {{0x89, 0x68, 0x21, 0xa6, 0xa9}, 4096, 224, 0, 7, 2, 12, 4096, 13000, 1750, 4, PAIR, nullptr},
    // Toshiba
    {{0x98, 0xd5, 0x91, 0x26, 0x76}, 0, 224, 0, 0, 1, 13, 8192, 0, 0, 5, DECODE_98D5, nullptr},
    {{0x98, 0xde, 0x95, 0x32, 0x7a}, 8192, 448, 1, 7, 1, 14, 8200, 0, 0, 5, PAIR, brevon_block_remap_4100},
    {{0x98, 0x3a, 0xa5, 0x82, 0x7a}, 8192, 640, 1, 8, 2, 13, 4164, 12000, 1375, 5, PAIR | TOSHIBA_EQ,
     brevon_block_remap_4164},
    {{0x98, 0xd7, 0xd1, 0x22, 0x7a}, 8192, 576, 0, 6, 2, 13, 4148, 0, 0, 5, TURBO, brevon_block_remap_4148},
    // Samsung
    {{0xec, 0xde, 0xd5, 0x7a, 0x58}, 8192, 640, 1, 7, 2, 13, 4152, 0, 0, 5, PAIR | TP_STATE3, brevon_block_remap_4152},
    {{0xec, 0xd7, 0x51, 0x6a, 0x58}, 8192, 640, 0, 6, 2, 13, 4152, 15000, 1750, 5, PAIR | TP_STATE3,
     brevon_block_remap_4152},
    {{0xec, 0xd7, 0x55, 0xb6, 0x78}, 4096, 128, 1, 7, 2, 12, 4096, 0, 0, 5, PAIR, nullptr},
    {{0xec, 0xd5, 0x14, 0xb6, 0x74}, 4096, 128, 1, 7, 1, 12, 4096, 0, 0, 5, PAIR, nullptr},
    {{0xec, 0xd5, 0x51, 0xa6, 0x68}, 4096, 128, 0, 6, 2, 12, 4096, 0, 0, 5, PAIR | NO_2P, nullptr},
    {{0xec, 0xd3, 0x10, 0xa6, 0x64}, 4096, 128, 0, 6, 1, 12, 4096, 0, 0, 5, PAIR | NO_2P, nullptr},
    {{0xec, 0xd3, 0x51, 0x95, 0x58}, 2048, 64, 0, 6, 2, 12, 4096, 0, 0, 5, PAIR | NO_2P, nullptr},
    {{0xec, 0xde, 0x00, 0x15, 0x10}, 2048, 64, 0, 6, 1, 7, 128, 0, 0, 5, PAIR | NO_2P, nullptr},
};

const id_entry *find_id(const u8 id[5])
{
    for (const id_entry &e : id_table)
        if (kzmt_memcmp(e.id, id, 5) == 0)
            return &e;
    return nullptr;
}

void log_unsupported(struct zamtrel_channel *ch, const char *form, const u8 *id)
{
    kzmt_print(KZMT_ERR "%s: unsupported%s part%s ID = 0x%02x 0x%02x 0x%02x 0x%02x 0x%02x.\n",
               zmt_chan_name(ch), "", form, id[0], id[1], id[2], id[3], id[4]);
}

void put_u32(u8 *p, u32 v)
{
    p[0] = (u8)v;
    p[1] = (u8)(v >> 8);
    p[2] = (u8)(v >> 16);
    p[3] = (u8)(v >> 24);
}

void fill_eq_onfi(struct zamtrel_channel *ch)
{
    struct zmt_eq_params *eq = &ch->nand.eq;
    eq->present = 1;
    put_u32(eq->cmd + 0, ch->nand.two_plane ? 197103u : 199151u);
    put_u32(eq->cmd + 4, 0x00A100A0u);
    put_u32(eq->cmd + 8, 0x00A300A2u);
    put_u32(eq->cmd + 12, 0);
    eq->count = 160;
    const u8 e[9] = {4, 0xFF, 206, 50, 1, 232, 12, 2, 0xF8};
    kzmt_memcpy(eq->e, e, 9);
}

void fill_eq_toggle(struct zamtrel_channel *ch)
{
    struct zmt_eq_params *eq = &ch->nand.eq;
    eq->present = 1;
    const u8 cmd[16] = {0x55, 0x65, 0x02, 0x00, 0x05, 0x00, 0x06, 0x00,
                        0x07, 0x00, 0x04, 0x00, 0x5C, 0xC5, 0x00, 0x5D};
    kzmt_memcpy(eq->cmd, cmd, 16);
    eq->count = 4;
    const u8 e[9] = {4, 127, 231, 25, 1, 241, 12, 3, 0};
    kzmt_memcpy(eq->e, e, 9);
}

void eq_off(struct zamtrel_channel *ch)
{
    kzmt_memset(&ch->nand.eq, 0, sizeof(ch->nand.eq));
}

void turbo_clock(struct zamtrel_channel *ch)
{
    struct zmt_nand_state *n = &ch->nand;
    if (n->turbo_boost == 0xFFFFFFFFu)
        n->turbo_boost = 1;
    switch (n->turbo_boost) {
    case 1: n->clock_period_ps = 14000; n->clock_delay_ps = 1000; break;
    case 0: n->clock_period_ps = 15000; n->clock_delay_ps = 0; break;
    case 2: n->clock_period_ps = 13000; n->clock_delay_ps = 1500; break;
    default:
        kzmt_print(KZMT_ERR "%s: bad brevon_turbo_boost setting %u.\n", zmt_chan_name(ch), n->turbo_boost);
        n->clock_period_ps = 15000;
        n->clock_delay_ps = 0;
        break;
    }
}

// Decoded fields of a part that gets as far as the common tail.
struct decoded {
    u32 page, spare, kind, ppb, dies, block_shift, blocks, two_plane;
};

void common_tail(struct zamtrel_channel *ch, const decoded &d)
{
    struct zmt_nand_state *n = &ch->nand;
    brevon_set_cell_kind(ch, d.kind);
    n->nand_page_bytes = d.page;
    n->nand_spare_bytes = d.spare;
    ch->geom.nand_page_data_bytes = d.page;
    ch->geom.nand_spare_bytes = d.spare;
    ch->geom.nand_raw_page_bytes = d.page + d.spare;
    n->two_plane = d.two_plane;
    ch->geom.planes = d.two_plane ? 2 : 1;
    n->block_shift = d.block_shift;
    n->ppb_shift = d.ppb;
    n->dies = d.dies;
    ch->geom.dies = d.dies;
    n->blocks = d.blocks;
    ch->geom.blocks_per_chip = d.blocks / ch->geom.planes;
}

int samsung_decode(struct zamtrel_channel *ch, const u8 *id)
{
    if (id[1] == 0xd7 && id[2] == 0xd5 && id[3] == 0x29 && id[4] == 0x38) {
        ch->geom.blocks_per_chip = 4096;
        ch->nand.block_shift = 12;
        ch->nand.dies = 2;
        return -EUNCORRECTABLEECC;
    }
    bool mlc = (id[1] == 0xD7 || id[1] == 0xD5 || id[1] == 0xDE) && (id[2] & 0x80);
    if (mlc) {
        u32 code = ((id[3] >> 2) & 3) | ((id[3] >> 4) & 4);
        static const u32 spares[8] = {0, 128, 218, 400, 436, 512, 640, 0};
        u32 spare = spares[code];
        if (!spare) {
            kzmt_print(KZMT_ERR "%s: unsupported spare area size encoding (0x%x)\n", zmt_chan_name(ch), code);
        } else if (spare > 448) {
            kzmt_print(KZMT_ERR "%s: spare area size (%d) too large for firmware.  Setting to 448.\n",
                       zmt_chan_name(ch), (int)spare);
        }
        ch->nand.block_shift = ((id[2] >> 4) & 3) - ((id[3] >> 4) & 3) + 13;
    } else {
        ch->nand.block_shift = (id[4] >> 4) + ((id[2] >> 4) & 3) - ((id[3] >> 4) & 3) + 7;
    }
    ch->nand.dies = 1u << ((((id[4] >> 2) & 3) - ((id[2] >> 4) & 3)) & 31);
    return -EUNCORRECTABLEECC;
}

int hynix_decode(struct zamtrel_channel *ch, const u8 *id)
{
    decoded d = {};
    d.kind = (id[2] & 12) != 0;
    u32 b = ((id[3] >> 4) & 3) | ((id[3] & 0x80) ? 4 : 0);
    static const int bmap[8] = {1, 2, 3, -1, 4, 5, -1, -1};
    if (bmap[b] < 0) {
        kzmt_print(KZMT_ERR "%s: unsupported block size encoding (0x%x)\n", zmt_chan_name(ch), b);
        return -EUNCORRECTABLEECC;
    }
    u32 s = ((id[3] >> 6) & 1) * 4 | ((id[3] >> 2) & 3);
    if (s > 2) {
        kzmt_print(KZMT_ERR "%s: unsupported spare area size encoding (0x%x)\n", zmt_chan_name(ch), s);
        return -EUNCORRECTABLEECC;
    }
    static const u32 smap[3] = {128, 224, 448};
    d.spare = smap[s];
    d.page = 1024u << ((id[3] & 3) + 1);
    d.ppb = (u32)bmap[b] - ((id[3] & 3) + 1) + 6;
    bool ad_de = id[1] == 0xde && id[2] == 0x95 && id[3] == 0x9a && id[4] == 0x78;
    d.block_shift = ad_de ? 12 : 13;
    d.blocks = ad_de ? 4096 : 8192;
    d.dies = 1;
    d.two_plane = ((id[2] & 0x30) && ch->board.two_plane &&
                   brevon_two_plane_fits(ch, d.page, d.spare)) ? 2 : 0;
    common_tail(ch, d);
    return -EUNCORRECTABLEECC;
}

}  // namespace

int brevon_two_plane_fits(struct zamtrel_channel *ch, u32 page_bytes, u32 spare_bytes)
{
    u64 need = (u64)(page_bytes + spare_bytes) * ch->geom.used_lanes * 2;
    return need <= ch->nand.page_buffer_bytes;
}

void brevon_set_cell_kind(struct zamtrel_channel *ch, u32 kind)
{
    ch->nand.cell_kind = kind;
    brevon_select_nand_timings(ch, kind);
}

u32 brevon_slc_page_map(u32 page, u32 pages, int upper)
{
    if (!upper)
        return page < 4 ? page : page + (page & ~1u) - 2;
    if (page > pages - 2)
        return page + pages / 2;
    return (page & 1) + (page >> 1) * 4 + 4;
}

static inline u32 remap(u32 block, u32 c)
{
    return block >= c ? block + (8192 - c) : block;
}
u32 brevon_block_remap_4100(u32 block) { return remap(block, 4100); }
u32 brevon_block_remap_4148(u32 block) { return remap(block, 4148); }
u32 brevon_block_remap_4152(u32 block) { return remap(block, 4152); }
u32 brevon_block_remap_4164(u32 block) { return remap(block, 4164); }

bool brevon_nand_set_feature_checked(struct zamtrel_channel *ch, u8 feature, u8 value)
{
    u8 got = 0;
    brevon_nand_set_feature(ch, feature, value);
    brevon_nand_get_feature(ch, feature, &got);
    return got == value;
}

int brevon_identify_nand(struct zamtrel_channel *ch, const u8 id[5])
{
    struct zmt_nand_state *n = &ch->nand;
    const char *name = zmt_chan_name(ch);
    n->iface_mode = 0;
    n->iface_companion[0] = n->iface_companion[1] = 1;
    n->mode_timing[0] = n->mode_timing[1] = 0;
    u32 r = zmt_csr_read(ch, CSR_NAND_CLOCK_HZ);
    n->clock_hz = r ? r : 125000000u;
    r = zmt_csr_read(ch, CSR_CTRL_CLOCK_HZ);
    n->ctrl_clock_hz = r ? r : 200000000u;
    n->maker = id[0];
    n->page_pair = 0;
    n->paired_program = 0;
    n->block_remap = nullptr;

    const id_entry *e = nullptr;
    u32 board_tp = ch->board.two_plane;
    decoded d = {};
    switch (id[0]) {
    case 0x2C:
        zmt_csr_write(ch, CSR_NAND_MAKER_MODE, 1);
        e = find_id(id);
        if (!e)
            return -EUNCORRECTABLEECC;
        break;
    case 0x45:
        zmt_csr_write(ch, CSR_NAND_MAKER_MODE, 0);
        if (id[1] == 0x58 && id[2] == 0x95 && id[3] == 0x32 && id[4] == 0x7a) {
            d = {8192, 448, 1, 7, 1, 13, 8192, 0};
            n->page_pair = 1;
            eq_off(ch);
            common_tail(ch, d);
            return -EUNCORRECTABLEECC;
        }
        log_unsupported(ch, ":", id);
        return -EUNCORRECTABLEECC;
    case 0x89:
        zmt_csr_write(ch, CSR_NAND_MAKER_MODE, 3);
        e = find_id(id);
        if (!e) {
            log_unsupported(ch, ".", id);
            return -EUNCORRECTABLEECC;
        }
        break;
    case 0x98:
        zmt_csr_write(ch, CSR_NAND_MAKER_MODE, 0);
        n->clock_divider = 5;
        e = find_id(id);
        if (!e) {
            log_unsupported(ch, ",", id);
            return -EUNCORRECTABLEECC;
        }
        break;
    case 0xAD:
        zmt_csr_write(ch, CSR_NAND_MAKER_MODE, 0);
        return hynix_decode(ch, id);
    case 0xEC:
        zmt_csr_write(ch, CSR_NAND_MAKER_MODE, 0);
        n->clock_divider = 5;
        e = find_id(id);
        if (!e)
            return samsung_decode(ch, id);
        break;
    default:
        kzmt_print(KZMT_ERR "%s: unknown NAND manufacturer ID 0x%x.\n", name, id[0]);
        return -EUNCORRECTABLEECC;
    }

    d.page = e->page;
    d.spare = e->spare;
    d.kind = e->kind;
    d.ppb = e->ppb;
    d.dies = e->dies;
    d.block_shift = e->block_shift;
    d.blocks = e->blocks;
    if (e->opts & DECODE_98D5) {
        d.page = 1024u << (id[3] & 3);
        d.kind = (id[2] & 12) != 0;
        d.ppb = ((id[3] >> 4) & 3) - (id[3] & 3) + 6;
    }
    n->clock_period_ps = e->period;
    n->clock_delay_ps = e->delay;
    n->clock_divider = e->divider;
    if (e->opts & TURBO)
        turbo_clock(ch);
    n->page_pair = (e->opts & PAIR) ? 1 : 0;
    n->paired_program = (e->opts & FAST) ? 1 : 0;
    n->block_remap = e->remap;

    bool fits = brevon_two_plane_fits(ch, d.page, d.spare);
    u32 tp = 0;
    switch (id[0]) {
    case 0x2C:
    case 0x89:
        if (fits && board_tp)
            tp = 1;
        break;
    case 0x98: {
        bool allowed = (e->opts & DECODE_98D5) ? ((id[4] >> 2) & 3) != 0 : true;
        bool eq_part = (e->opts & TOSHIBA_EQ) != 0;
        if (fits && allowed && (board_tp == 1 || (board_tp == 2 && eq_part)))
            tp = 3;
        break;
    }
    case 0xEC:
        if (fits && !(e->opts & NO_2P) && (board_tp == 1 || (board_tp == 2 && d.kind == 1)))
            tp = (e->opts & TP_STATE3) ? 3 : 2;
        break;
    }
    d.two_plane = tp;
    common_tail(ch, d);

    struct brevon_nand_timing *async = &n->timing[0];
    struct brevon_nand_timing *toggle = &n->timing[1];
    struct brevon_nand_timing *onfi = &n->timing[2];
    u32 cell_word = ch->board.cell_mode;
    bool cell_set = cell_word != 0xFFFFFFFFu;
    bool ok;

    if (id[0] == 0x2C || id[0] == 0x89) {
        onfi->tmisc16 = 1;
        onfi->tmisc0 = 0;
        if (e->opts & EQ) {
            onfi->tdelay1_ns = 500;
            onfi->tfeat_ns = 500;
            onfi->tadl_ns = 70;
        }
        if (e->opts & ASYNC_TWEAK) {
            async->twrite_lo = 3;
            async->taddr_hi = 5;
        }
        if (id[0] == 0x2C && zmt_csr_read(ch, CSR_NAND_VARIANT) == 19)
            brevon_nand_set_feature_checked(ch, 0x10, 1);
        if ((e->opts & F92) && !ch->params.raw_media)
            brevon_nand_set_feature(ch, 0x92, 0);
        bool eq = (e->opts & EQ) != 0;
        if (cell_set) {
            if (id[0] == 0x2C) {
                if (!(e->opts & CM)) {
                    if (cell_word == 1)
                        return -EUNCORRECTABLEECC;
                } else {
                    if (!brevon_nand_set_feature_checked(ch, 0x91, cell_word == 0 ? 2 : 0))
                        return -EUNCORRECTABLEECC;
                    if (cell_word == 1) {
                        n->paired_program = 0;
                        brevon_set_cell_kind(ch, 0);
                        n->ppb_shift -= 1;
                        eq = false;
                    }
                }
            } else if ((e->opts & EQ) || cell_word == 1) {
                return -EUNCORRECTABLEECC;
            }
        }
        if (eq && n->cell_kind == 1)
            fill_eq_onfi(ch);
        else
            eq_off(ch);
        ok = brevon_onfi_timing_setup(ch);
        n->mode_word |= 2;
    } else if (id[0] == 0x98) {
        if (cell_word == 1)
            return -EUNCORRECTABLEECC;
        if (e->opts & TOSHIBA_EQ) {
            fill_eq_toggle(ch);
            n->mode_timing[0] = 30;
            n->mode_timing[1] = 24;
            toggle->tdelay1_ns = 0;
            toggle->tfeat_ns = 0;
            toggle->tadl_ns = 0;
            zmt_csr_write(ch, CSR_BANK_BUS_MODE, 1);
            for (u32 bank = 1; bank <= ch->fw_banks; bank++) {
                brevon_nand_command_cycle(ch, bank, 0x5C);
                brevon_nand_command_cycle(ch, bank, 0xC5);
            }
            zmt_csr_write(ch, CSR_BANK_BUS_MODE, 0);
        } else {
            eq_off(ch);
        }
        ok = brevon_toggle_mode_setup(ch);
        n->mode_word |= 2 | 4;
    } else {
        eq_off(ch);
        if (cell_word == 1)
            return -EUNCORRECTABLEECC;
        ok = brevon_toggle_mode_setup(ch);
        n->mode_word |= 2;
    }
    return ok ? 0 : -EUNCORRECTABLEECC;
}
