// Software BCH codec: code table, generator, table-driven encoder, erased
// mask, syndromes, and the decoding steps of zmt_bch_core.
#include "channel/zmt_bch.h"

#include "kzmt_log.h"
#include "kzmt_mem.h"

const struct zmt_bch_row zmt_bch_rows[ZMT_BCH_ROWS] = {
    {289, 64, 27, 9, 0x211, 7, 117},     // x^9 + x^4 + 1
    {232, 64, 26, 8, 0x11D, 0, 89},      // x^8 + x^4 + x^3 + x^2 + 1
    {1913, 1792, 11, 11, 0x805, 7, 61},  // x^11 + x^2 + 1
};

namespace {

inline u32 bit_get(const u8 *buf, u32 b) { return (buf[b >> 3] >> (b & 7)) & 1u; }
inline void bit_flip(u8 *buf, u32 b) { buf[b >> 3] ^= (u8)(1u << (b & 7)); }
inline u32 reg_bit(const u64 *r, u32 j) { return (u32)(r[j >> 6] >> (j & 63)) & 1u; }

// Bit of exponent e in the reversed-word layout.
inline u32 rev_image(const struct zmt_bch *b, u32 x)
{
    return 64 * (b->rev_words - 1 - x / 64) + x % 64;
}

// One bit-serial LFSR step of the parity register with feedback f.
void lfsr_step(const struct zmt_bch *b, u64 *r, u32 f)
{
    u32 w = b->parity_bits;
    for (u32 i = b->reg_words - 1; i > 0; i--)
        r[i] = r[i] << 1 | r[i - 1] >> 63;
    r[0] <<= 1;
    if (w % 64)
        r[b->reg_words - 1] &= (1ull << (w % 64)) - 1;
    if (f)
        for (u32 i = 0; i < b->reg_words; i++)
            r[i] ^= b->generator[i];
}

// Parity register of the data bytes: eight LFSR steps per byte, from the
// last data bit down to the first.
void lfsr_run(const struct zmt_bch *b, const u8 *data, u64 *r)
{
    const u32 w = b->parity_bits, rw = b->reg_words;
    const u32 top = w - 8;  // the register's top byte starts here
    for (u32 i = 0; i < rw; i++)
        r[i] = 0;
    for (u32 byte = b->data_bytes; byte-- > 0;) {
        u32 lo = top >> 6, sh = top & 63;
        u64 t8 = r[lo] >> sh;
        if (sh > 56 && lo + 1 < rw)
            t8 |= r[lo + 1] << (64 - sh);
        // Data bit 7 of the byte enters first, against register bit w - 1.
        u32 u = (u32)(t8 & 0xFF) ^ data[byte];
        for (u32 i = rw - 1; i > 0; i--)
            r[i] = r[i] << 8 | r[i - 1] >> 56;
        r[0] <<= 8;
        if (w % 64)
            r[rw - 1] &= (1ull << (w % 64)) - 1;
        const u64 *tv = b->lfsr_table + (size_t)u * rw;
        for (u32 i = 0; i < rw; i++)
            r[i] ^= tv[i];
    }
}

// Plain index of the bit of exponent e.
inline u32 plain_index(const struct zmt_bch *b, u32 e)
{
    return e < b->parity_bits ? b->k + e : e - b->parity_bits;
}

int run_encoder(struct zmt_bch *b, struct zmt_bch_stage *st, const void *in, void *out)
{
    u8 *code = (u8 *)out;
    u64 *r = (u64 *)st->work;
    if (b->reversed) {
        // The data arrives in the media layout; the plain word is built in
        // the stage's own output, which the mask stage lays out again.
        const u8 *media = (const u8 *)in;
        kzmt_memset(code, 0, b->code_bytes);
        for (u32 d = 0; d < b->k; d++)
            if (bit_get(media, rev_image(b, d + b->parity_bits + b->pad)))
                bit_flip(code, d);
    } else if (code != in) {
        kzmt_memcpy(code, in, b->data_bytes);
    }
    lfsr_run(b, code, r);
    kzmt_memset(code + b->data_bytes, 0, b->code_bytes - b->data_bytes);
    for (u32 j = 0; j < b->parity_bits; j++)
        if (reg_bit(r, j))
            bit_flip(code, b->k + j);
    return 0;
}

// Encode side: copies and XORs the mask. Decode side: takes the codeword
// in the codec's layout into a plain work copy and XORs the mask.
int run_mask_encode(struct zmt_bch *b, struct zmt_bch_stage *, const void *in, void *out)
{
    u8 *code = (u8 *)out;
    if (b->reversed) {
        // Plain word in, media layout out: bits that name no exponent read
        // as ones, as erased flash.
        const u8 *plain = (const u8 *)in;
        kzmt_memset(code, 0xFF, b->code_bytes);
        for (u32 e = 0; e < b->n; e++) {
            u32 p = plain_index(b, e);
            u32 v = bit_get(plain, p);
            if (p >= b->k)
                v ^= bit_get(b->mask, p - b->k);
            if (!v)
                bit_flip(code, rev_image(b, e + b->pad));
        }
        return 0;
    }
    if (code != in)
        kzmt_memcpy(code, in, b->code_bytes);
    for (u32 i = b->data_bytes; i < b->code_bytes; i++)
        code[i] ^= b->mask[i - b->data_bytes];
    return 0;
}

// Bits [off, off + 64 count) of the word string x (x_words words) into dst.
void take_bits(const u64 *x, u32 x_words, u32 off, u32 count, u64 *dst)
{
    const u32 w = off >> 6, sh = off & 63;
    for (u32 i = 0; i < count; i++) {
        u64 lo = w + i < x_words ? x[w + i] : 0;
        u64 hi = sh && w + i + 1 < x_words ? x[w + i + 1] : 0;
        dst[i] = sh ? lo >> sh | hi << (64 - sh) : lo;
    }
}

int run_mask_decode(struct zmt_bch *b, struct zmt_bch_stage *st, const void *in, void *out)
{
    u8 *plain = (u8 *)out;
    const u8 *code = (const u8 *)in;
    (void)st;
    if (!b->reversed) {
        kzmt_memcpy(plain, code, b->code_bytes);
    } else {
        // Exponent e lies at media bit x = e + pad of the string whose
        // 64-bit words are the media words in reverse order: the data bits
        // (exponents parity_bits ..) and the parity bits (exponents 0 ..)
        // are two runs of it. Bits that name no exponent read as zero.
        const u32 words = b->rev_words;
        u64 x[ZMT_BCH_REV_WORDS_MAX], run[ZMT_BCH_REV_WORDS_MAX];
        for (u32 i = 0; i < words; i++)
            kzmt_memcpy(&x[i], code + 8 * (size_t)(words - 1 - i), 8);
        kzmt_memset(plain, 0, b->code_bytes);
        take_bits(x, words, b->parity_bits + b->pad, (b->k + 63) / 64, run);
        kzmt_memcpy(plain, run, b->data_bytes);
        const u32 pw = (b->parity_bits + 63) / 64;
        take_bits(x, words, b->pad, pw, run);
        if (b->parity_bits % 64)
            run[pw - 1] &= (1ull << (b->parity_bits % 64)) - 1;
        kzmt_memcpy(plain + b->data_bytes, run, (b->parity_bits + 7) / 8);
    }
    for (u32 i = b->data_bytes; i < b->code_bytes; i++)
        plain[i] ^= b->mask[i - b->data_bytes];
    return 0;
}

// S_1, S_3, .. S_2t-1 of a plain word, or 0 for a clean word (nothing
// written). The received data is re-encoded first: the syndromes of the word
// equal those of the difference between its parity and the data's true
// parity, which is zero for a clean word; the difference's syndromes are a
// sum of table rows, one per non-zero nibble.
int run_syndromes(struct zmt_bch *b, struct zmt_bch_stage *st, const void *in, void *out)
{
    const u8 *plain = (const u8 *)in;
    u16 *s = (u16 *)out;
    u64 *r = (u64 *)st->work;
    const u32 t = b->t, m = b->gf.m, rw = b->reg_words, sw = b->synd_words;
    lfsr_run(b, plain, r);
    u8 *rb = (u8 *)r;   // the register's bytes, little-endian words
    for (u32 i = 0; i < (b->parity_bits + 7) / 8; i++)
        rb[i] ^= plain[b->data_bytes + i];
    if (b->parity_bits % 64)
        r[rw - 1] &= (1ull << (b->parity_bits % 64)) - 1;
    u64 any = 0;
    for (u32 i = 0; i < rw; i++)
        any |= r[i];
    if (!any)
        return 0;
    u64 acc[ZMT_BCH_SYND_WORDS_MAX];
    for (u32 i = 0; i < sw; i++)
        acc[i] = 0;
    const u32 nibbles = (b->parity_bits + 3) / 4;
    for (u32 i = 0; i < nibbles; i++) {
        u32 v = (u32)(r[i / 16] >> (4 * (i % 16))) & 15;
        if (!v)
            continue;
        const u64 *row = b->synd_table + (size_t)(16 * i + v) * sw;
        for (u32 j = 0; j < sw; j++)
            acc[j] ^= row[j];
    }
    const u32 mask = (1u << m) - 1;
    for (u32 j = 0; j < t; j++) {
        u32 at = j * m, w = at / 64, sh = at % 64;
        u64 v = acc[w] >> sh;
        if (sh + m > 64 && w + 1 < sw)
            v |= acc[w + 1] << (64 - sh);
        s[j] = (u16)(v & mask);
    }
    return 1;
}

int run_locator(struct zmt_bch *b, struct zmt_bch_stage *st, const void *in, void *out)
{
    u16 *lambda = (u16 *)out;
    int deg = zmt_bch_locator(&b->gf, b->t, (const u16 *)in, lambda, (u16 *)st->work);
    lambda[b->t + 1] = deg < 0 ? 0xFFFF : (u16)deg;
    return deg;
}

int run_chien(struct zmt_bch *b, struct zmt_bch_stage *st, const void *in, void *out)
{
    const u16 *lambda = (const u16 *)in;
    u32 *errors = (u32 *)out;
    u32 deg = lambda[b->t + 1];
    int found = zmt_bch_roots_planes(&b->gf, &b->planes, b->n, lambda, deg, errors, (u32 *)st->work);
    if (found < 0)
        return -1;
    for (int i = 0; i < found; i++) {
        u32 p = plain_index(b, errors[i]);
        errors[i] = b->reversed ? rev_image(b, p) : p;
    }
    return found;
}

void free_nothing(struct zmt_bch *, struct zmt_bch_stage *) {}

// Output and work bytes of a stage kind, 8-byte multiples.
void stage_sizes(const struct zmt_bch *b, enum zmt_bch_stage_kind kind, u32 *out_bytes,
                 u32 *work_bytes)
{
    u32 code = (b->code_bytes + 7) & ~7u;
    u32 reg = b->reg_words * 8;
    u32 t = b->t;
    *out_bytes = 0;
    *work_bytes = 0;
    switch (kind) {
    case ZMT_BCH_STAGE_ENCODER: *out_bytes = code; *work_bytes = reg; break;
    case ZMT_BCH_STAGE_ERASED_MASK: *out_bytes = code; break;
    case ZMT_BCH_STAGE_SYNDROMES: *out_bytes = (2 * t * 2 + 7) & ~7u; *work_bytes = reg; break;
    case ZMT_BCH_STAGE_LOCATOR:
        *out_bytes = ((t + 2) * 2 + 7) & ~7u;
        *work_bytes = (ZMT_BCH_LOCATOR_WORK(t) * 2 + 7) & ~7u;
        break;
    case ZMT_BCH_STAGE_CHIEN:
        *out_bytes = (t * 4 + 7) & ~7u;
        *work_bytes = ZMT_BCH_ROOTS_WORK(t) * 4;
        break;
    }
}

// Stage lists the codec understands: encode = encoder [, mask];
// decode = [mask,] syndromes, locator, chien.
bool valid_lists(const enum zmt_bch_stage_kind *enc, u32 ne, const enum zmt_bch_stage_kind *dec, u32 nd,
                 int reversed)
{
    if (ne > 2 || nd > 4 || (ne && !enc) || (nd && !dec) || (ne == 0 && nd == 0))
        return false;
    // The reversed layout is written by the mask stage.
    if (ne && (enc[0] != ZMT_BCH_STAGE_ENCODER || (ne == 2 && enc[1] != ZMT_BCH_STAGE_ERASED_MASK) ||
               (reversed && ne != 2)))
        return false;
    if (nd) {
        u32 at = 0;
        if (dec[0] == ZMT_BCH_STAGE_ERASED_MASK)
            at = 1;
        else if (reversed)
            return false;   // the reversed layout is read by the mask stage
        if (nd - at != 3 || dec[at] != ZMT_BCH_STAGE_SYNDROMES || dec[at + 1] != ZMT_BCH_STAGE_LOCATOR ||
            dec[at + 2] != ZMT_BCH_STAGE_CHIEN)
            return false;
    }
    return true;
}

zmt_bch_stage_fn stage_fn(enum zmt_bch_stage_kind kind, int decode)
{
    switch (kind) {
    case ZMT_BCH_STAGE_ENCODER: return run_encoder;
    case ZMT_BCH_STAGE_ERASED_MASK: return decode ? run_mask_decode : run_mask_encode;
    case ZMT_BCH_STAGE_SYNDROMES: return run_syndromes;
    case ZMT_BCH_STAGE_LOCATOR: return run_locator;
    case ZMT_BCH_STAGE_CHIEN: return run_chien;
    }
    return nullptr;
}

// Generator polynomial: the product of (x - alpha^c) over the cyclotomic
// cosets of 1 .. 2t. Its coefficients must come out binary. Returns the
// number of non-zero terms, or 0 when the degree is not n - k.
u32 build_generator(struct zmt_bch *b, u16 *poly, u8 *covered)
{
    const struct zmt_gf *gf = &b->gf;
    const u32 q = gf->q;
    u32 deg = 0;
    kzmt_memset(covered, 0, q);
    poly[0] = 1;
    for (u32 i = 1; i <= 2 * b->t; i++) {
        for (u32 c = i % q; !covered[c]; c = (2 * c) % q) {
            covered[c] = 1;
            if (deg >= b->parity_bits)
                return 0;
            // poly *= (x + alpha^c)
            u16 root = gf->antilog[c];
            poly[deg + 1] = 0;
            for (u32 j = deg + 1; j > 0; j--)
                poly[j] = poly[j - 1] ^ zmt_gf_mul(gf, poly[j], root);
            poly[0] = zmt_gf_mul(gf, poly[0], root);
            deg++;
        }
    }
    if (deg != b->parity_bits)
        return 0;
    u32 terms = 0;
    for (u32 j = 0; j <= deg; j++) {
        if (poly[j] > 1)
            return 0;
        if (poly[j]) {
            terms++;
            if (j < deg)
                b->generator[j >> 6] |= 1ull << (j & 63);
        }
    }
    return terms;
}

}  // namespace

struct zmt_bch *zmt_bch_create(u32 row, const enum zmt_bch_stage_kind *enc, u32 enc_count,
                               const enum zmt_bch_stage_kind *dec, u32 dec_count, int reversed)
{
    if (row >= ZMT_BCH_ROWS || !valid_lists(enc, enc_count, dec, dec_count, reversed))
        return nullptr;
    const struct zmt_bch_row *r = &zmt_bch_rows[row];
    struct zmt_bch probe;
    kzmt_memset(&probe, 0, sizeof(probe));
    probe.n = r->n;
    probe.k = r->k;
    probe.t = r->t;
    probe.pad = r->pad;
    probe.parity_bits = r->n - r->k;
    probe.data_bytes = r->k / 8;
    probe.code_bytes = (r->n + r->pad) / 8;
    probe.reg_words = (probe.parity_bits + 63) / 64;
    probe.word_bits = 64;
    probe.reversed = reversed ? 1 : 0;
    probe.rev_words = (r->n + r->pad + 63) / 64;
    probe.shortening = (1u << r->m) - r->n;
    probe.synd_words = (r->t * r->m + 63) / 64;
    if (probe.rev_words > ZMT_BCH_REV_WORDS_MAX || probe.synd_words > ZMT_BCH_SYND_WORDS_MAX)
        return nullptr;

    // One block: codec, generator, LFSR table, mask, field tables, stages,
    // and (used only while creating) the generator's coefficients.
    const u32 q = (1u << r->m) - 1;
    size_t at = (sizeof(struct zmt_bch) + 15) & ~(size_t)15;
    size_t gen_at = at;
    at += probe.reg_words * 8;
    size_t lfsr_at = at;
    at += (size_t)256 * probe.reg_words * 8;
    size_t mask_at = at;
    at += ((probe.code_bytes - probe.data_bytes) + 7) & ~(size_t)7;
    size_t gf_at = at;
    at += (zmt_gf_table_bytes(r->m) + 7) & ~(size_t)7;
    const u32 nibbles = (probe.parity_bits + 3) / 4;
    size_t synd_at = at;
    at += (size_t)nibbles * 16 * probe.synd_words * 8;
    // A short code evaluates its locators by bit planes.
    const bool planes = (r->n + 63) / 64 <= ZMT_BCH_PLANE_BLOCKS_MAX && r->m <= 10;
    size_t planes_at = at;
    if (planes)
        at += zmt_bch_planes_bytes(r->m, r->t + 1);
    size_t stages_at[2][ZMT_BCH_STAGES_MAX][2];
    const enum zmt_bch_stage_kind *lists[2] = {enc, dec};
    u32 counts[2] = {enc_count, dec_count};
    for (int l = 0; l < 2; l++)
        for (u32 i = 0; i < counts[l]; i++) {
            u32 ob, wb;
            stage_sizes(&probe, lists[l][i], &ob, &wb);
            stages_at[l][i][0] = at;
            at += ob;
            stages_at[l][i][1] = at;
            at += wb;
        }
    size_t scratch_at = at;
    at += (size_t)(probe.parity_bits + 2) * 2 + q + 8;
    u8 *block = (u8 *)kzmt_malloc(at);
    if (!block)
        return nullptr;
    kzmt_memset(block, 0, at);
    struct zmt_bch *b = (struct zmt_bch *)block;
    *b = probe;
    b->alloc_bytes = (u32)at;
    b->generator = (u64 *)(block + gen_at);
    b->lfsr_table = (u64 *)(block + lfsr_at);
    b->mask = block + mask_at;
    b->synd_table = (u64 *)(block + synd_at);
    if (zmt_gf_init(&b->gf, r->m, r->poly, block + gf_at) != 0 ||
        build_generator(b, (u16 *)(block + scratch_at), block + scratch_at + (probe.parity_bits + 2) * 2) !=
            r->gen_terms) {
        kzmt_free(block, at);
        return nullptr;
    }
    if (planes)
        zmt_bch_planes_init(&b->planes, &b->gf, r->t + 1, block + planes_at);
    // Odd syndromes of each parity nibble: row (i, v) is the sum over the
    // set bits c of v of the syndromes of x^(4i + c).
    {
        const struct zmt_gf *gf = &b->gf;
        const u32 fq = gf->q, sw = b->synd_words, m = r->m;
        u64 one[4][ZMT_BCH_SYND_WORDS_MAX];
        for (u32 i = 0; i < nibbles; i++) {
            for (u32 c = 0; c < 4; c++) {
                for (u32 w = 0; w < sw; w++)
                    one[c][w] = 0;
                u32 e = 4 * i + c;
                if (e >= b->parity_bits)
                    continue;
                for (u32 j = 0; j < r->t; j++) {
                    u64 v = gf->antilog[(u32)(((u64)e * (2 * j + 1)) % fq)];
                    u32 bit = j * m;
                    one[c][bit / 64] |= v << (bit % 64);
                    if (bit % 64 + m > 64)
                        one[c][bit / 64 + 1] |= v >> (64 - bit % 64);
                }
            }
            u64 *rows = b->synd_table + (size_t)16 * i * sw;
            for (u32 w = 0; w < sw; w++)
                rows[w] = 0;
            for (u32 v = 1; v < 16; v++)
                for (u32 w = 0; w < sw; w++)
                    rows[(size_t)v * sw + w] = rows[(size_t)(v & (v - 1)) * sw + w] ^ one[__builtin_ctz(v)][w];
        }
    }
    // Eight serial steps from each top byte: the byte-wise LFSR table.
    u64 reg[8];
    for (u32 u = 0; u < 256; u++) {
        for (u32 i = 0; i < b->reg_words; i++)
            reg[i] = 0;
        // Start from u in the top byte and shift it out with zero data.
        for (u32 j = 0; j < 8; j++)
            if (u & (1u << j)) {
                u32 bit = b->parity_bits - 8 + j;
                reg[bit >> 6] |= 1ull << (bit & 63);
            }
        for (u32 s = 0; s < 8; s++)
            lfsr_step(b, reg, reg_bit(reg, b->parity_bits - 1));
        for (u32 i = 0; i < b->reg_words; i++)
            b->lfsr_table[(size_t)u * b->reg_words + i] = reg[i];
    }
    // Erased mask: the complement of the parity of all-ones data.
    {
        u8 ones[256];
        u64 par[8];
        kzmt_memset(ones, 0xFF, sizeof(ones));
        lfsr_run(b, ones, par);
        u32 pbytes = b->code_bytes - b->data_bytes;
        for (u32 i = 0; i < pbytes; i++)
            b->mask[i] = 0xFF;
        for (u32 j = 0; j < b->parity_bits; j++)
            if (reg_bit(par, j))
                b->mask[j >> 3] ^= (u8)(1u << (j & 7));
    }
    struct zmt_bch_stage_list *sl[2] = {&b->encode, &b->decode};
    for (int l = 0; l < 2; l++) {
        sl[l]->count = counts[l];
        for (u32 i = 0; i < counts[l]; i++) {
            struct zmt_bch_stage *st = &sl[l]->stage[i];
            st->elapsed = 0;
            st->output = block + stages_at[l][i][0];
            st->work = block + stages_at[l][i][1];
            st->input = i ? sl[l]->stage[i - 1].output : nullptr;
            st->run = stage_fn(lists[l][i], l);
            st->free = free_nothing;
        }
    }
    return b;
}

struct zmt_bch *zmt_bch_create_mac(u32 row)
{
    static const enum zmt_bch_stage_kind enc[] = {ZMT_BCH_STAGE_ENCODER, ZMT_BCH_STAGE_ERASED_MASK};
    static const enum zmt_bch_stage_kind dec[] = {ZMT_BCH_STAGE_ERASED_MASK, ZMT_BCH_STAGE_SYNDROMES,
                                                  ZMT_BCH_STAGE_LOCATOR, ZMT_BCH_STAGE_CHIEN};
    if (row != ZMT_BCH_ROW_MAC_289 && row != ZMT_BCH_ROW_MAC_232)
        return nullptr;
    return zmt_bch_create(row, enc, 2, dec, 4, 0);
}

struct zmt_bch *zmt_bch_create_legacy(u32 row)
{
    static const enum zmt_bch_stage_kind dec[] = {ZMT_BCH_STAGE_ERASED_MASK, ZMT_BCH_STAGE_SYNDROMES,
                                                  ZMT_BCH_STAGE_LOCATOR, ZMT_BCH_STAGE_CHIEN};
    return zmt_bch_create(row, nullptr, 0, dec, 4, 1);
}

void zmt_bch_free(struct zmt_bch *bch)
{
    if (!bch)
        return;
    for (u32 i = 0; i < bch->encode.count; i++)
        bch->encode.stage[i].free(bch, &bch->encode.stage[i]);
    for (u32 i = 0; i < bch->decode.count; i++)
        bch->decode.stage[i].free(bch, &bch->decode.stage[i]);
    kzmt_free(bch, bch->alloc_bytes);
}

static int run_list(struct zmt_bch *b, struct zmt_bch_stage_list *list, const void *in, void *out)
{
    int rc = 0;
    for (u32 i = 0; i < list->count; i++) {
        struct zmt_bch_stage *st = &list->stage[i];
        const void *src = i ? list->stage[i - 1].output : in;
        void *dst = i + 1 == list->count ? out : st->output;
        rc = st->run(b, st, src, dst);
        if (rc < 0)
            return -1;
        // Syndromes of a clean word: no error, nothing left to run.
        if (rc == 0 && st->run == run_syndromes)
            return 0;
    }
    return rc;
}

int zmt_bch_encode(struct zmt_bch *bch, const void *data, void *code)
{
    if (!bch || bch->encode.count == 0)
        return -2;
    return run_list(bch, &bch->encode, data, code) < 0 ? -1 : 0;
}

int zmt_bch_decode(struct zmt_bch *bch, const void *code, u32 *errors)
{
    if (!bch || bch->decode.count == 0)
        return -2;
    return run_list(bch, &bch->decode, code, errors);
}
