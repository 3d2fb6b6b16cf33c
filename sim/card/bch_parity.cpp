// BCH field, generator and parity of the card's ECC engine (see
// card/bch_parity.h for the bit order).
#include <card/bch_parity.h>

#include <bit>
#include <cstring>

namespace card {

bool gf_tables(u32 poly, std::vector<u16> &exp, std::vector<u16> &log)
{
    u32 m = poly ? 31 - static_cast<u32>(std::countl_zero(poly)) : 0;
    u32 q = (1u << m) - 1;
    exp.assign(2 * q + 2, 0);
    log.assign(q + 1, 0);
    u32 a = 1;
    for (u32 i = 0; i < q; ++i) {
        exp[i] = exp[i + q] = static_cast<u16>(a);
        log[a] = static_cast<u16>(i);
        a <<= 1;
        if (a >> m) a ^= poly;
    }
    return a == 1;
}

std::vector<u8> bch_generator(const std::vector<u16> &exp, u32 q, u32 t)
{
    std::vector<u16> log(q + 1, 0);
    for (u32 i = 0; i < q; ++i) log[exp[i]] = static_cast<u16>(i);
    auto fmul = [&](u16 a, u16 b) -> u16 { return a && b ? exp[log[a] + log[b]] : 0; };
    // The roots of every cyclotomic coset met.
    std::vector<u16> g{1};
    std::vector<bool> seen(q, false);
    for (u32 i = 1; i <= 2 * t; ++i)
        for (u32 r = i % q; !seen[r]; r = 2 * r % q) {
            seen[r] = true;
            g.push_back(0);
            for (std::size_t j = g.size() - 1; j > 0; --j) g[j] = g[j - 1] ^ fmul(g[j], exp[r]);
            g[0] = fmul(g[0], exp[r]);
        }
    std::vector<u8> bits(g.size());
    for (std::size_t j = 0; j < g.size(); ++j) bits[j] = g[j] ? 1 : 0;
    return bits;
}

void BchParity::build(const std::vector<u8> &g, u32 k)
{
    g_ = g;
    w_ = static_cast<u32>(g.size() - 1);
    k_ = k;
    words_ = (w_ + 63) / 64;
    pad_ = 64 * words_ - w_;
    // x^(w + i) mod g for i = 0 .. 63, left-aligned: x^w mod g is g's low
    // part, each next one x times the last.
    std::vector<u64> basis(64 * words_, 0);
    for (u32 j = 0; j < w_; ++j)
        if (g[j]) basis[(j + pad_) / 64] |= u64{1} << ((j + pad_) % 64);
    for (u32 i = 1; i < 64; ++i) {
        const u64 *prev = &basis[(i - 1) * words_];
        u64 *cur = &basis[i * words_];
        bool top = prev[words_ - 1] >> 63;
        for (u32 x = words_ - 1; x > 0; --x) cur[x] = prev[x] << 1 | prev[x - 1] >> 63;
        cur[0] = prev[0] << 1;
        if (top)
            for (u32 x = 0; x < words_; ++x) cur[x] ^= basis[x];
    }
    tab_.assign(8 * 256 * words_, 0);
    for (u32 p = 0; p < 8; ++p)
        for (u32 v = 1; v < 256; ++v) {
            u64 *row = &tab_[(p * 256 + v) * words_];
            const u64 *rest = &tab_[(p * 256 + (v & (v - 1))) * words_];
            const u64 *b = &basis[(8 * p + static_cast<u32>(std::countr_zero(v))) * words_];
            for (u32 x = 0; x < words_; ++x) row[x] = rest[x] ^ b[x];
        }
}

namespace {

// One 64-bit step: the top word XOR the data word feeds back through the
// byte tables, the rest moves up a whole word. W = 0: words taken at run
// time.
template <u32 W>
void remainder_steps(const u64 *tab, u32 words, u32 k, const u8 *data, u64 *r)
{
    const u32 nw = W ? W : words;
    for (u32 x = 0; x < nw; ++x) r[x] = 0;
    for (u32 wi = 0; wi < k / 64; ++wi) {
        u64 in;
        std::memcpy(&in, data + wi * 8, 8);
        u64 v = r[nw - 1] ^ in;
        const u64 *t[8];
        for (u32 p = 0; p < 8; ++p) t[p] = tab + (p * 256 + ((v >> (8 * p)) & 0xFF)) * nw;
        for (u32 x = nw - 1; x > 0; --x)
            r[x] = r[x - 1] ^ t[0][x] ^ t[1][x] ^ t[2][x] ^ t[3][x] ^ t[4][x] ^ t[5][x] ^ t[6][x] ^ t[7][x];
        r[0] = t[0][0] ^ t[1][0] ^ t[2][0] ^ t[3][0] ^ t[4][0] ^ t[5][0] ^ t[6][0] ^ t[7][0];
    }
}

}  // namespace

void BchParity::remainder(const u8 *data, u64 *r) const
{
    const u64 *t = tab_.data();
    switch (words_) {
    case 1: return remainder_steps<1>(t, 1, k_, data, r);
    case 2: return remainder_steps<2>(t, 2, k_, data, r);
    case 3: return remainder_steps<3>(t, 3, k_, data, r);
    case 4: return remainder_steps<4>(t, 4, k_, data, r);
    case 5: return remainder_steps<5>(t, 5, k_, data, r);
    case 6: return remainder_steps<6>(t, 6, k_, data, r);
    case 7: return remainder_steps<7>(t, 7, k_, data, r);
    case 8: return remainder_steps<8>(t, 8, k_, data, r);
    default: return remainder_steps<0>(t, words_, k_, data, r);
    }
}

void BchParity::remainder_bitserial(const u8 *data, u64 *r) const
{
    // Coefficients one per byte; each data bit in falling exponents.
    std::vector<u8> c(w_, 0);
    for (u32 wi = 0; wi < k_ / 64; ++wi) {
        u64 in;
        std::memcpy(&in, data + wi * 8, 8);
        for (int b = 63; b >= 0; --b) {
            u8 fb = static_cast<u8>(((in >> b) & 1) ^ c[w_ - 1]);
            for (u32 j = w_ - 1; j > 0; --j) c[j] = c[j - 1] ^ (fb & g_[j]);
            c[0] = fb & g_[0];
        }
    }
    for (u32 x = 0; x < words_; ++x) r[x] = 0;
    for (u32 j = 0; j < w_; ++j)
        if (c[j]) r[(j + pad_) / 64] |= u64{1} << ((j + pad_) % 64);
}

void BchParity::store(const u64 *r, u8 *chunk) const
{
    u8 *check = chunk + k_ / 8;
    const u64 keep = pad_ ? (u64{1} << pad_) - 1 : 0;
    for (u32 i = 0; i < words_; ++i) {
        u64 v = r[words_ - 1 - i];
        if (i == words_ - 1) {
            u64 old;
            std::memcpy(&old, check + 8 * i, 8);
            v |= old & keep;
        }
        std::memcpy(check + 8 * i, &v, 8);
    }
}

bool BchParity::differs(const u8 *chunk, u64 *r) const
{
    const u8 *check = chunk + k_ / 8;
    const u64 keep = pad_ ? (u64{1} << pad_) - 1 : 0;
    u64 any = 0;
    for (u32 i = 0; i < words_; ++i) {
        u64 s;
        std::memcpy(&s, check + 8 * i, 8);
        if (i == words_ - 1) s &= ~keep;
        r[words_ - 1 - i] ^= s;
        any |= r[words_ - 1 - i];
    }
    return any != 0;
}

}  // namespace card
