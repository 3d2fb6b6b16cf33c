// Whitening seeds, schemes, control registers and the channel generator.
#include "zmt_whitening.h"

#include "kzmt_time.h"
#include "zmt_channel.h"
#include "zmt_lebmap.h"

// Generator constants (any fixed values serve; used only here).
static const u32 ZMT_GEN_MUL = 1664525u;
static const u32 ZMT_GEN_ADD = 1013904223u;
static const u32 ZMT_GEN_FALLBACK = 0x2545F491u;

u16 zmt_leb_whitening_seed(const struct zamtrel_channel *ch, u16 leb)
{
    struct zmt_leb_map_record *rec = zmt_leb_map_get_record(ch, leb);
    return rec ? rec->seed : 0;
}

u32 zmt_leb_set_whitening(struct zamtrel_channel *ch, u16 leb, u16 seed, u32 requested)
{
    struct zmt_leb_map_record *rec = zmt_leb_map_get_record(ch, leb);
    if (!rec)
        return 0;
    rec->seed = seed;
    if (requested > 2)
        return 0;
    u8 keep = rec->flags & (u8)~(ZMT_LEB_FLAG_WHITEN_GEN1 | ZMT_LEB_FLAG_WHITEN_GEN2);
    if (requested == 2 && ch->whiten_gen2) {
        rec->flags = keep | ZMT_LEB_FLAG_WHITEN_GEN2;
        return 2;
    }
    if (requested >= 1 && ch->whiten_gen1) {
        rec->flags = keep | ZMT_LEB_FLAG_WHITEN_GEN1;
        return 1;
    }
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
    ch->whiten_gen_state[1] = (u32)(now >> 32) ? (u32)(now >> 32) : ZMT_GEN_FALLBACK;
}

u32 zmt_whitening_generator_step(struct zamtrel_channel *ch)
{
    u32 a = ch->whiten_gen_state[0] * ZMT_GEN_MUL + ZMT_GEN_ADD;
    u32 x = ch->whiten_gen_state[1];
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    ch->whiten_gen_state[0] = a;
    ch->whiten_gen_state[1] = x;
    return a + x;
}
