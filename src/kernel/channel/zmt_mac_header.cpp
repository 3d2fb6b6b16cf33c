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

// The check bytes of a copy that fit in the chunk (bytes 8 to avail) are
// those of its eight header bytes' codeword; at least kCutCheckBytes of them
// must be there to vouch for the header.
enum { kCutCheckBytes = 8 };
static bool mac_cut_copy_matches(struct zmt_bch *bch, const u8 *code, u32 avail)
{
    if (!bch || avail < 8 + kCutCheckBytes)
        return false;
    u8 again[MAC_CODE_BYTES_MAX];
    kzmt_memset(again, 0, sizeof(again));
    kzmt_memcpy(again, code, 8);
    zmt_bch_encode(bch, again, again);
    for (u32 j = 8; j < avail; j++)
        if (again[j] != code[j])
            return false;
    return true;
}

enum copy_result { COPY_END, COPY_SKIPPED, COPY_READ };

// Copy i of a header chunk (bytes i, i + stride, ...): COPY_READ with its
// eight header bytes in out (dewhitened when asked), COPY_SKIPPED when it
// does not decode or is all zero, COPY_END when the chunk holds no more
// copies of eight bytes or more.
static enum copy_result decode_copy(struct zmt_bch *bch, const u8 *chunk, u32 chunk_len, u32 stride, u32 i,
                                    u32 code_bytes, int skip_ecc, int dewhiten, u8 out[8])
{
    // The bytes of copy i that lie inside the chunk: all of them, or, when
    // the copies outgrow the chunk, the first ones.
    const u32 have = (u32)(((u64)chunk_len - i + stride - 1) / stride);
    const u32 avail = have < code_bytes ? have : code_bytes;
    if (avail < 8)
        return COPY_END;
    u8 code[MAC_CODE_BYTES_MAX];
    u32 errors[ZMT_BCH_T_MAX];
    u8 any = 0, ones = 0xFF;
    kzmt_memset(code, 0, sizeof(code));
    for (u32 j = 0; j < avail; j++) {
        code[j] = chunk[i + j * stride];
        any |= code[j];
        ones &= code[j];
    }
    if (!any)
        return COPY_SKIPPED;
    if (avail < code_bytes) {
        // A copy cut short by the chunk's end cannot be corrected: it
        // counts when it reads erased, or when its check bytes that fit
        // match a re-encoding of its header bytes.
        if (ones != 0xFF && !skip_ecc && !mac_cut_copy_matches(bch, code, avail))
            return COPY_SKIPPED;
    } else if (!skip_ecc) {
        int n = zmt_bch_decode(bch, code, errors);
        if (n < 0)
            return COPY_SKIPPED;
        for (int e = 0; e < n; e++)
            if (errors[e] < 0xFFFF && errors[e] < code_bytes * 8)
                code[errors[e] / 8] ^= (u8)(1u << (errors[e] % 8));
    }
    u8 hdr_any = 0;
    for (u32 j = 0; j < 8; j++)
        hdr_any |= code[j];
    if (!hdr_any)
        return COPY_SKIPPED;
    if (dewhiten)
        mac_whiten(code);
    kzmt_memcpy(out, code, 8);
    return COPY_READ;
}

static bool codec_usable(struct zmt_bch *bch, int skip_ecc, u32 stride, u32 *code_bytes)
{
    *code_bytes = bch ? bch->code_bytes : 8;
    return (bch || skip_ecc) && *code_bytes <= MAC_CODE_BYTES_MAX && stride != 0;
}

int zmt_mac_header_decode(struct zmt_bch *bch, const u8 *chunk, u32 chunk_len, struct zmt_mac_header *out,
                          u16 leb, const struct zmt_nand_geometry *geom, int skip_ecc, int dewhiten,
                          u32 *mask_union, u32 *mask_inter)
{
    (void)leb;
    const int check = mask_union && mask_inter;
    const u32 stride = geom->data_pads;
    const u32 min_erased = geom->min_data_pads ? geom->min_data_pads : 1;
    u32 code_bytes;
    if (!codec_usable(bch, skip_ecc, stride, &code_bytes))
        return -22;
    if (check) {
        dewhiten = 1;
        *mask_union = 0;
        *mask_inter = ZMT_MAC_PAD_MASK;
    }
    int result = -22;
    u32 erased = 0;
    for (u32 i = 0; i < stride && i < chunk_len; i++) {
        u8 code[8];
        enum copy_result got = decode_copy(bch, chunk, chunk_len, stride, i, code_bytes, skip_ecc, dewhiten, code);
        if (got == COPY_END)
            break;
        if (got == COPY_SKIPPED)
            continue;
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

int zmt_mac_header_read(struct zmt_bch *bch, const u8 *chunk, u32 chunk_len, struct zmt_mac_header *out,
                        const struct zmt_nand_geometry *geom, int skip_ecc)
{
    const u32 stride = geom->data_pads;
    const u32 min_erased = geom->min_data_pads ? geom->min_data_pads : 1;
    u32 code_bytes;
    if (!codec_usable(bch, skip_ecc, stride, &code_bytes))
        return -22;
    // Each different header read, with the copies that hold it.
    u8 seen[ZMT_MAC_COPIES_MAX][8];
    u32 votes[ZMT_MAC_COPIES_MAX];
    u32 kinds = 0, erased = 0;
    for (u32 i = 0; i < stride && i < chunk_len && i < ZMT_MAC_COPIES_MAX; i++) {
        u8 code[8];
        enum copy_result got = decode_copy(bch, chunk, chunk_len, stride, i, code_bytes, skip_ecc, 1, code);
        if (got == COPY_END)
            break;
        if (got == COPY_SKIPPED)
            continue;
        if (code[0] == 0xFF && code[1] == 0xFF) {
            erased++;
            continue;
        }
        u32 k = 0;
        while (k < kinds && kzmt_memcmp(seen[k], code, 8) != 0)
            k++;
        if (k == kinds) {
            kzmt_memcpy(seen[k], code, 8);
            votes[k] = 0;
            kinds++;
        }
        votes[k]++;
    }
    // Erased, but for at most one pad that kept its header: a pad whose
    // erase failed. More copies that hold a header are a written LEB that
    // lost pads, which must not pass for erased.
    u32 held = 0;
    for (u32 k = 0; k < kinds; k++)
        held += votes[k];
    if (erased >= min_erased && held <= 1) {
        kzmt_memset(out, 0xFF, sizeof(*out));
        return -2;
    }
    u32 best = 0;
    bool tie = false;
    for (u32 k = 1; k < kinds; k++) {
        if (votes[k] > votes[best]) {
            best = k;
            tie = false;
        } else if (votes[k] == votes[best]) {
            tie = true;
        }
    }
    if (!kinds || tie)
        return -22;
    kzmt_memcpy(out, seen[best], 8);
    return 0;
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
