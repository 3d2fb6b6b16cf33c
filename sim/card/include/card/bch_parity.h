// Parity of a binary BCH code as the card's ECC engine lays it on the media.
// A chunk is k data bits (k a multiple of 64) followed by the w = n - k
// parity bits. Data bytes are taken as little-endian 64-bit words, each from
// its top bit down: that is the order of falling exponents. Parity bit j (the
// remainder's coefficient of x^j) sits at chunk bit k + w - 1 - j mirrored in
// its 64-bit word, so the check bytes are the remainder itself, top word
// first, in `words` little-endian 64-bit words whose lowest bits past the
// code are left as they are.
//
// A remainder is held left-aligned in `words` 64-bit words: word words - 1 is
// the top, coefficient j is bit j + 64 x words - w, the bits below are zero.
// Tables are read only once built; every member is safe to call from several
// threads at once on one built object.
#ifndef CARD_BCH_PARITY_H
#define CARD_BCH_PARITY_H

#include <zamtrel/zmt_types.h>

#include <vector>

namespace card {

// GF(2^m) of `poly` (m its degree): exp[0 .. 2q + 1] and log[0 .. q]. False
// when the polynomial is not primitive.
bool gf_tables(u32 poly, std::vector<u16> &exp, std::vector<u16> &log);
// Generator coefficients g[0 .. w] (g[w] = 1): the product of the minimal
// polynomials of alpha .. alpha^2t of the field of `exp`, with q = 2^m - 1.
std::vector<u8> bch_generator(const std::vector<u16> &exp, u32 q, u32 t);

class BchParity {
public:
    // The largest remainder: n < 2^15.
    static constexpr u32 kMaxWords = 512;

    // For the generator `g` (degree w = n - k) and k data bits.
    void build(const std::vector<u8> &g, u32 k);
    u32 words() const { return words_; }
    u32 parity_bits() const { return w_; }

    // Remainder of the chunk's data by the fastest kind the processor has
    // (chosen once): 512-bit carry-less steps, else 256-bit ones, else
    // 128-bit ones, else remainder_tables.
    void remainder(const u8 *data, u64 *r) const;
    // The remainders of n chunks, chunk i's in r[i * words() ..]; chunks
    // are folded side by side where the processor allows.
    void remainders(const u8 *const *chunks, u32 n, u64 *r) const;
    // 64 data bits a step through one table per byte of the step.
    void remainder_tables(const u8 *data, u64 *r) const;
    // 128 data bits a step by carry-less multiplication, folded by powers
    // of x mod g and reduced at the end with a Barrett constant. False, r
    // untouched, where the processor cannot multiply carry-less.
    bool remainder_clmul(const u8 *data, u64 *r) const;
    // The same steps four pairs of words at a time in 512-bit registers,
    // up to four chunks side by side, as remainders() lays them out. False, r
    // untouched, where the processor lacks 512-bit carry-less multiplies or
    // the remainder is longer than 1024 bits.
    bool remainders_clmul512(const u8 *const *chunks, u32 n, u64 *r) const;
    // The same two pairs of words at a time in 256-bit registers, up to four
    // chunks side by side; false, r untouched, where the processor lacks
    // 256-bit carry-less multiplies or the remainder is longer than 1024
    // bits.
    bool remainders_clmul256(const u8 *const *chunks, u32 n, u64 *r) const;
    // The same one data bit a step: the reference the tables are checked
    // against.
    void remainder_bitserial(const u8 *data, u64 *r) const;
    // Writes the remainder into a chunk's check bytes (at data + k / 8).
    void store(const u64 *r, u8 *chunk) const;
    // r ^= the remainder stored in the chunk's check bytes; true when any
    // parity bit then differs.
    bool differs(const u8 *chunk, u64 *r) const;
    // Coefficient j of a remainder.
    bool bit(const u64 *r, u32 j) const
    {
        u32 p = j + pad_;
        return (r[p / 64] >> (p % 64)) & 1;
    }

private:
    u32 w_ = 0, k_ = 0, words_ = 0, pad_ = 0;
    std::vector<u8> g_;
    // tab_[(p * 256 + v) * words_ ..]: v x^(w + 8p) mod g, left-aligned.
    std::vector<u64> tab_;
    // For the carry-less steps the remainder is held in an even number of
    // words, cwords_ (words_ or one more, the extra word at the bottom):
    // mu_ the low 64 bits of x^(w + 64) / g; fold_[s * cwords_ ..] for s =
    // 0 .. 3: x^(w + 64 s) mod g, left-aligned in cwords_ words.
    u32 cwords_ = 0;
    u64 mu_ = 0;
    std::vector<u64> fold_;
    // The same constants left-aligned in zwords_ words, words_ rounded up to
    // whole 512-bit registers, for the 512-bit steps.
    u32 zwords_ = 0;
    std::vector<u64> fold_z_;
    // And in ywords_ words (whole 256-bit registers) for the 256-bit steps.
    u32 ywords_ = 0;
    std::vector<u64> fold_y_;
};

}  // namespace card

#endif
