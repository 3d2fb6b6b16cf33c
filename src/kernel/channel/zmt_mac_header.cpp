// MAC header build and decode.
#include "channel/zmt_mac_header.h"

#include "kzmt_log.h"
#include "channel/zmt_bch.h"
#include "channel/zmt_geometry.h"
#include "channel/zmt_whitening.h"

enum { MAC_CODE_BYTES_MAX = 37 };

int zmt_mac_codec_row(u32 data_pads)
{
    if (data_pads >= 1 && data_pads <= 24)
        return ZMT_BCH_ROW_MAC_289;
    if (data_pads >= 25 && data_pads <= 32)
        return ZMT_BCH_ROW_MAC_232;
    return -22;
}

// XORs header bytes 2-7 with the scrambler block of the seed's low 15 bits;
// bytes 0-1 carry the key and stay clear.
static void mac_whiten(u8 *hdr)
{
    u8 block[8];
    u16 seed = (u16)(hdr[0] | hdr[1] << 8);
    zmt_whitening_scramble_block(seed, block);
    for (u32 i = 2; i < 8; i++)
        hdr[i] ^= block[i];
}

void zmt_mac_header_build(struct zmt_bch *bch, const struct zmt_mac_header *hdr, u8 *chunk, u32 reps,
                          u32 chunk_len, u32 gen_state[2], int whiten)
{
    u8 code[MAC_CODE_BYTES_MAX];
    u32 code_bytes = bch ? bch->code_bytes : 8;
    if (code_bytes > MAC_CODE_BYTES_MAX)
        code_bytes = 8;
    kzmt_memset(code, 0, sizeof(code));
    kzmt_memcpy(code, hdr, 8);
    if (whiten)
        mac_whiten(code);
    if (bch)
        zmt_bch_encode(bch, code, code);
    u32 at = 0;
    for (u32 j = 0; j < code_bytes; j++)
        for (u32 r = 0; r < reps && at < chunk_len; r++)
            chunk[at++] = code[j];
    while (at < chunk_len)
        chunk[at++] = (u8)zmt_whitening_gen_next(gen_state);
}

int zmt_mac_header_decode(struct zmt_bch *bch, const u8 *chunk, u32 chunk_len, struct zmt_mac_header *out,
                          u16 leb, const struct zmt_nand_geometry *geom, int skip_ecc, int dewhiten,
                          u32 *mask_union, u32 *mask_inter)
{
    (void)leb;
    const int check = mask_union && mask_inter;
    const u32 stride = geom->data_pads;
    const u32 min_erased = geom->min_data_pads ? geom->min_data_pads : 1;
    u32 code_bytes = bch ? bch->code_bytes : 8;
    if (!bch && !skip_ecc)
        return -22;
    if (code_bytes > MAC_CODE_BYTES_MAX || stride == 0)
        return -22;
    if (check) {
        dewhiten = 1;
        *mask_union = 0;
        *mask_inter = ZMT_MAC_PAD_MASK;
    }
    int result = -22;
    u32 erased = 0;
    u32 errors[ZMT_BCH_T_MAX];
    for (u32 i = 0; i < stride; i++) {
        if ((u64)i + (u64)(code_bytes - 1) * stride >= chunk_len)
            break;
        u8 code[MAC_CODE_BYTES_MAX];
        u8 any = 0;
        for (u32 j = 0; j < code_bytes; j++) {
            code[j] = chunk[i + j * stride];
            any |= code[j];
        }
        if (!any)
            continue;
        if (!skip_ecc) {
            int n = zmt_bch_decode(bch, code, errors);
            if (n < 0)
                continue;
            for (int e = 0; e < n; e++)
                if (errors[e] < 0xFFFF && errors[e] < code_bytes * 8)
                    code[errors[e] / 8] ^= (u8)(1u << (errors[e] % 8));
        }
        u8 hdr_any = 0;
        for (u32 j = 0; j < 8; j++)
            hdr_any |= code[j];
        if (!hdr_any)
            continue;
        if (dewhiten)
            mac_whiten(code);
        kzmt_memcpy(out, code, 8);
        if (out->seed == 0xFFFF) {
            erased++;
            continue;
        }
        if (!check)
            return 0;
        u32 mask = (u32)code[4] | (u32)code[5] << 8 | (u32)code[6] << 16 | (u32)code[7] << 24;
        *mask_union |= mask & ZMT_MAC_PAD_MASK;
        *mask_inter &= mask & ZMT_MAC_PAD_MASK;
        result = 0;
    }
    if (erased >= min_erased)
        return check ? -2 : 0;
    return result;
}

int zmt_mac_header_check(struct zmt_bch *bch, const u8 *chunk, u32 chunk_len, u16 leb,
                         const struct zmt_nand_geometry *geom, int skip_ecc, u32 *mask_union, u32 *mask_inter)
{
    struct zmt_mac_header hdr;
    return zmt_mac_header_decode(bch, chunk, chunk_len, &hdr, leb, geom, skip_ecc, 1, mask_union, mask_inter);
}

int zmt_mac_header_parse(struct zmt_bch *bch, const u8 *chunk, u32 chunk_len, struct zmt_mac_header *out,
                         u16 leb, const struct zmt_nand_geometry *geom, int skip_ecc, int dewhiten)
{
    return zmt_mac_header_decode(bch, chunk, chunk_len, out, leb, geom, skip_ecc, dewhiten, nullptr, nullptr);
}
