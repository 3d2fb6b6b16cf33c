// The ECC engine on the data path. With CSR_ECC_MODE 4 every chunk of D data
// bytes goes to the media followed by E check bytes (D and E from the
// engine's bit counts, register 0x1104, each rounded up to 8 bytes); in any
// other mode (3 bypass, 0 raw media) data goes to the media as it is.
//
// The check bytes are the parity of a binary BCH code over GF(2^m) (the
// polynomial of 0x110C, t of 0x1108): on a read the engine finds the chunk's
// errors, corrects up to the hardware strength itself, and flags a chunk with
// more (or with any while hardware correction is off) by posting its
// check-byte record with the odd syndromes. In correction mode 1 a flagged
// chunk is held until the driver has written the bit positions to correct
// and the end word to 0x400. The bit order is written down in README.md.
#include "model.h"

#include <algorithm>
#include <cstring>
#include <bit>

namespace card::detail {
namespace {

u32 round8(u32 v) { return (v + 7) & ~7u; }

// Chunk bit of exponent e (and back): bit n - 1 - e mirrored in its 64-bit
// word.
inline u32 mirror64(u32 p) { return (p & ~63u) | (63 - (p & 63)); }
inline void flip(u8 *b, u32 p) { b[p >> 3] ^= static_cast<u8>(1u << (p & 7)); }

// Set bits of a word, by halves, nibbles and bytes (no instruction the
// baseline processor lacks).
inline u32 ones64(u64 x)
{
    x -= (x >> 1) & 0x5555555555555555ull;
    x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
    return static_cast<u32>((x * 0x0101010101010101ull) >> 56);
}

// The AND of 64 bytes as a 64-bit word (vectorized by the compiler).
inline u64 and64(const u8 *b)
{
    u64 w[8];
    std::memcpy(w, b, 64);
    return w[0] & w[1] & w[2] & w[3] & w[4] & w[5] & w[6] & w[7];
}

// Whether every byte of [b, b + n) is 0xFF (data read back ends at its
// first 64 bytes).
bool all_ones(const u8 *b, std::size_t n)
{
    std::size_t i = 0;
    for (; i + 64 <= n; i += 64)
        if (~and64(b + i)) return false;
    u8 all = 0xFF;
    for (; i < n; ++i) all &= b[i];
    return all == 0xFF;
}

}  // namespace

bool Model::ecc_on() const { return win[win::kEccMode / 4] == 4; }

u32 Model::ecc_data_chunk() const
{
    u32 bits = win[win::kEccBits / 4] & 0xFFFF;
    return round8((bits + 7) / 8);
}

u32 Model::ecc_check_bytes() const
{
    u32 w = win[win::kEccBits / 4];
    u32 cw = w >> 16, data = w & 0xFFFF;
    return cw > data ? round8((cw - data + 7) / 8) : 0;
}

u32 Model::data_bytes_of_raw(u32 raw) const
{
    if (!ecc_on()) return raw;
    u32 d = ecc_data_chunk(), r = d + ecc_check_bytes();
    return d ? raw / r * d : raw;
}

// The code of the current registers, rebuilt when they change. A code the
// registers cannot describe (length beyond the field, parity that does not
// fit the check bytes) is flagged invalid: chunks are then stored with
// their check bytes erased and read back unchecked, and the misuse is logged.
const EccCode &Model::ecc_code()
{
    u32 key[4] = {win[win::kEccBits / 4], win[win::kEccStrength / 4], win[win::kEccPoly / 4], 1};
    if (std::equal(key, key + 4, ecc_built->key)) return *ecc_built;
    // A new code: array works running with mu released keep the one they took.
    ecc_built = std::make_shared<EccCode>();
    EccCode &c = *ecc_built;
    std::copy(key, key + 4, c.key);
    c.n = key[0] >> 16;
    c.k = key[0] & 0xFFFF;
    c.t = key[1] & 0xFFFF;
    c.hw_t = key[1] >> 16;
    u32 poly = key[2] & 0xFFFF;
    c.m = poly ? 31 - static_cast<u32>(std::countl_zero(poly)) : 0;
    c.D = ecc_data_chunk();
    c.E = ecc_check_bytes();
    if (c.m < 2 || c.m > 15 || c.t == 0 || c.k % 64 || c.k >= c.n || c.n >= (1u << c.m) ||
        c.n - c.k > 8 * c.E || c.D * 8 != c.k) {
        if (ecc_on() && c.t) bad("ECC parameters n %u k %u t %u poly 0x%x describe no code", c.n, c.k, c.t, poly);
        return c;
    }
    c.q = (1u << c.m) - 1;
    if (!gf_tables(poly, c.exp, c.log)) {
        bad("ECC polynomial 0x%x is not primitive", poly);
        return c;
    }
    std::vector<u8> g = bch_generator(c.exp, c.q, c.t);
    c.w = static_cast<u32>(g.size() - 1);
    if (c.w != c.n - c.k) {
        bad("ECC code n %u k %u t %u: the generator has degree %u", c.n, c.k, c.t, c.w);
        return c;
    }
    c.words = (c.w + 63) / 64;
    c.parity.build(g, c.k);
    c.valid = true;
    return c;
}

std::shared_ptr<const EccCode> Model::ecc_code_ref()
{
    ecc_code();
    return ecc_built;
}

void Model::ecc_encode(const EccCode &c, const std::vector<u8> &data, u32 raw_total, std::vector<u8> &raw)
{
    raw.assign(raw_total + 8, 0xFF);
    u32 d = c.D, e = c.E;
    std::size_t in = 0, out = 0;
    // The chunks' remainders a few at a time (side by side where the
    // processor folds them so).
    constexpr u32 kBatch = 8;
    u8 *chunk[kBatch];
    u32 n = 0;
    auto flush = [&] {
        if (!c.valid || n == 0) return;
        const u32 nw = c.parity.words();
        u64 r[kBatch * BchParity::kMaxWords / 8];
        if (nw > BchParity::kMaxWords / 8) {
            for (u32 i = 0; i < n; ++i) {
                u64 one[BchParity::kMaxWords];
                c.parity.remainder(chunk[i], one);
                c.parity.store(one, chunk[i]);
            }
        } else {
            c.parity.remainders(chunk, n, r);
            for (u32 i = 0; i < n; ++i) c.parity.store(r + i * nw, chunk[i]);
        }
        n = 0;
    };
    while (in + d <= data.size() && out + d + e <= raw_total) {
        chunk[n] = raw.data() + out;
        std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(in), d, chunk[n]);
        if (++n == kBatch) flush();
        in += d;
        out += d + e;
    }
    flush();
}

void Model::ecc_encode_in_place(const EccCode &c, PageBuf &pg)
{
    ecc_encode_chunks(c, pg.data.data(), pg.fill, pg.chunk, pg.gap);
}

void Model::ecc_encode_chunks(const EccCode &c, u8 *data, u32 fill, u32 chunk_bytes, u32 gap)
{
    if (!c.valid) return;  // check bytes stay erased
    const u32 r = chunk_bytes + gap, chunks = fill / chunk_bytes, nw = c.parity.words();
    constexpr u32 kBatch = 8;
    u8 *chunk[kBatch];
    u64 rem[kBatch * BchParity::kMaxWords / 8];
    for (u32 i = 0; i < chunks; i += kBatch) {
        const u32 n = std::min(kBatch, chunks - i);
        for (u32 j = 0; j < n; ++j) chunk[j] = data + u64{i + j} * r;
        if (nw > BchParity::kMaxWords / 8) {
            for (u32 j = 0; j < n; ++j) {
                u64 one[BchParity::kMaxWords];
                c.parity.remainder(chunk[j], one);
                c.parity.store(one, chunk[j]);
            }
            continue;
        }
        c.parity.remainders(chunk, n, rem);
        for (u32 j = 0; j < n; ++j) c.parity.store(rem + j * nw, chunk[j]);
    }
}

// Error exponents of a chunk from its syndromes: Berlekamp-Massey, then a
// search of every exponent of the code. Empty and false when the chunk
// cannot be corrected.
bool Model::ecc_locate(const EccCode &c, const std::vector<u16> &S, std::vector<u32> &where) const
{
    const u32 t2 = 2 * c.t;
    std::vector<u16> C(t2 + 2, 0), B(t2 + 2, 0), T;
    C[0] = B[0] = 1;
    u32 L = 0, shift = 1;
    u16 b = 1;
    for (u32 r = 0; r < t2; ++r) {
        u16 d = S[r];
        for (u32 i = 1; i <= L; ++i) d ^= c.mul(C[i], S[r - i]);
        if (d == 0) {
            ++shift;
            continue;
        }
        u16 coef = c.div(d, b);
        if (2 * L <= r) {
            T = C;
            for (u32 i = 0; i + shift < C.size(); ++i) C[i + shift] ^= c.mul(coef, B[i]);
            L = r + 1 - L;
            B = T;
            b = d;
            shift = 1;
        } else {
            for (u32 i = 0; i + shift < C.size(); ++i) C[i + shift] ^= c.mul(coef, B[i]);
            ++shift;
        }
    }
    where.clear();
    if (L > c.t) return false;
    // Lambda(alpha^-e) = 0 names exponent e: term i steps by -i per e.
    std::vector<u32> lg, step;
    for (u32 i = 0; i <= L; ++i)
        if (C[i]) {
            lg.push_back(c.log[C[i]]);
            step.push_back(c.q - i % c.q);
        }
    for (u32 e = 0; e < c.n && where.size() <= L; ++e) {
        u16 v = 0;
        for (std::size_t i = 0; i < lg.size(); ++i) {
            v ^= c.exp[lg[i]];
            lg[i] += step[i];
            if (lg[i] >= c.q) lg[i] -= c.q;
        }
        if (v == 0) where.push_back(e);
    }
    return where.size() == L;
}

// Whether a chunk as it comes off the media (raw: D + E bytes) reads
// erased: no more zero bits than the hardware strength.
bool Model::ecc_reads_erased(const EccCode &c, const u8 *raw)
{
    // 64 bytes a step: erased flash passes them whole with one test, and
    // written data has more zero bits than the strength in its first ones.
    const u32 bytes = c.D + c.E;
    u32 zeros = 0, i = 0;
    for (; i + 64 <= bytes; i += 64) {
        if (!~and64(raw + i)) continue;
        u64 w[8];
        std::memcpy(w, raw + i, 64);
        // Each byte that is not 0xFF has a zero bit: more of them than the
        // strength settle it without counting.
        u64 short_bytes = 0;
        for (u64 x : w) {
            x = ~x;
            x |= x >> 4;
            x |= x >> 2;
            x |= x >> 1;
            short_bytes += x & 0x0101010101010101ull;  // <= 8 in every byte
        }
        if (zeros + static_cast<u32>((short_bytes * 0x0101010101010101ull) >> 56) > c.hw_t) return false;
        for (u64 x : w) zeros += ones64(~x);
        if (zeros > c.hw_t) return false;
    }
    for (; i < bytes; ++i) zeros += static_cast<u32>(std::popcount(static_cast<u8>(~raw[i])));
    return zeros <= c.hw_t;
}

ChunkRead Model::ecc_classify(const EccCode &c, const u8 *raw)
{
    if (ecc_reads_erased(c, raw)) return ChunkRead::erased;
    // The check bytes of the data as read against the stored ones.
    u64 r[BchParity::kMaxWords];
    c.parity.remainder(raw, r);
    return c.parity.differs(raw, r) ? ChunkRead::errors : ChunkRead::clean;
}

void Model::ecc_precheck(const std::vector<u8> &raw, ArrayCtx &x)
{
    std::vector<ChunkRead> &chunk_reads = x.chunk_reads;
    const std::vector<u8> &chunk_known = x.chunk_known;
    chunk_reads.clear();
    if (!ecc_on()) return;
    x.code = ecc_code_ref();
    const EccCode &c = *x.code;
    if (!c.valid) return;
    std::copy(c.key, c.key + 4, x.chunk_reads_key);
    chunk_reads.resize(raw.size() / (c.D + c.E));
    outside_lock(x, [&] {
        // The chunks that do not read erased, a few at a time, their
        // remainders side by side where the processor folds them so.
        constexpr u32 kBatch = 8;
        const u32 nw = c.parity.words();
        if (nw > BchParity::kMaxWords / 8) {
            for (std::size_t i = 0; i < chunk_reads.size(); ++i)
                chunk_reads[i] = ecc_classify(c, raw.data() + i * (c.D + c.E));
            return;
        }
        const u8 *chunk[kBatch];
        std::size_t at[kBatch];
        u64 r[kBatch * BchParity::kMaxWords / 8];
        u32 n = 0;
        auto flush = [&] {
            c.parity.remainders(chunk, n, r);
            for (u32 j = 0; j < n; ++j)
                chunk_reads[at[j]] = c.parity.differs(chunk[j], r + j * nw) ? ChunkRead::errors : ChunkRead::clean;
            n = 0;
        };
        const bool known = chunk_known.size() >= chunk_reads.size();
        for (std::size_t i = 0; i < chunk_reads.size(); ++i) {
            const u8 *p = raw.data() + i * (c.D + c.E);
            if (ecc_reads_erased(c, p)) {
                chunk_reads[i] = ChunkRead::erased;
                continue;
            }
            if (known && chunk_known[i]) {
                chunk_reads[i] = ChunkRead::clean;
                continue;
            }
            chunk[n] = p;
            at[n] = i;
            if (++n == kBatch) flush();
        }
        if (n) flush();
    });
}

// One chunk as it comes off the media (raw: D + E bytes). Corrects what the
// hardware corrects; returns whether the chunk is flagged, with the odd
// syndromes and the error exponents the engine found (none when it found it
// uncorrectable).
bool Model::ecc_check_chunk(u8 *raw, ChunkRead pre, std::vector<u16> &odd, u32 *corrected, std::vector<u32> &fixed)
{
    const EccCode &c = ecc_code();
    *corrected = 0;
    fixed.clear();
    if (!c.valid) return false;
    // An erased chunk reads as erased data; a clean one (the common case)
    // ends here.
    if (pre == ChunkRead::unknown) pre = ecc_classify(c, raw);
    if (pre == ChunkRead::erased) {
        std::fill(raw, raw + c.D, 0xFF);
        return false;
    }
    if (pre == ChunkRead::clean) return false;
    u64 r[BchParity::kMaxWords];
    c.parity.remainder(raw, r);
    c.parity.differs(raw, r);
    std::vector<u16> S(2 * c.t, 0);
    for (u32 j = 0; j < c.w; ++j)
        if (c.parity.bit(r, j))
            for (u32 s = 1; s <= 2 * c.t; ++s) S[s - 1] ^= c.exp[static_cast<u64>(j) * s % c.q];
    std::vector<u32> where;
    bool hw = win[win::kHwEccEnable / 4] & 1;
    bool ok = hw && ecc_locate(c, S, where);
    if (ok && hw && where.size() <= c.hw_t) {
        for (u32 e : where) flip(raw, mirror64(c.n - 1 - e));
        *corrected = static_cast<u32>(where.size());
        fixed = where;
        return false;
    }
    odd.assign(c.t, 0);
    for (u32 j = 0; j < c.t; ++j) odd[j] = S[2 * j];
    if (ok) fixed = where;
    return true;
}

// The data of one read piece: each whole chunk checked, corrected or
// flagged. The piece's data goes to its read slot at once unless a chunk is
// held for the driver's positions (correction mode 1).
void Model::ecc_read(u64 slot, u32 tag, std::vector<u8> raw, const std::vector<u8> &pad_of, u32 *per_pad,
                     const std::vector<u32> &words, ArrayCtx &x)
{
    if (!ecc_on()) {
        whiten(raw, words);
        rstream_fill(slot, std::move(raw));
        return;
    }
    const EccCode &c = ecc_code();
    u32 d = ecc_data_chunk(), r = d + ecc_check_bytes();
    // The data is gathered in place: chunk i's data moves down to i x d,
    // never past what is still to be checked.
    std::size_t out = 0;
    unsigned held = 0;
    bool mode1 = (win[win::kEccCorrMode / 4] & 0xFFFF) == 1;
    bool report = !(intr_mask() & kMaskEccCheckBytes);
    std::vector<u16> &odd = x.odd;
    std::vector<u32> &fixed = x.fixed;
    const std::vector<ChunkRead> &chunk_reads = x.chunk_reads;
    std::vector<u32> erased;  // data offsets of chunks that read erased
    std::vector<u32> blank;   // of chunks that read as erased flash, check bytes and all
    const bool pre = c.valid && std::equal(c.key, c.key + 4, x.chunk_reads_key);
    for (std::size_t at = 0; at < raw.size(); at += r) {
        std::size_t n = std::min<std::size_t>(d, raw.size() - at);
        if (at + r > raw.size() || !c.valid) {
            std::memmove(raw.data() + out, raw.data() + at, n);
            out += n;
            continue;
        }
        const u32 chunk_tag = tag;
        tag = (tag + 1) & 0xFFFFFF;
        u32 corrected = 0;
        u8 *chunk = raw.data() + at;
        ChunkRead how = pre && at / r < chunk_reads.size() ? chunk_reads[at / r] : ChunkRead::unknown;
        if (how == ChunkRead::unknown) how = ecc_classify(c, chunk);
        // What the first look found clean (the common case) or erased needs
        // nothing more; the rest is checked here.
        bool flagged = false;
        if (how == ChunkRead::erased) {
            std::memset(chunk, 0xFF, d);
            blank.push_back(static_cast<u32>(out));
        }
        else if (how != ChunkRead::clean) flagged = ecc_check_chunk(chunk, how, odd, &corrected, fixed);
        if (corrected && per_pad)
            for (u32 e : fixed) {
                u32 p = mirror64(c.n - 1 - e) / 8;
                if (at + p < pad_of.size() && pad_of[at + p] < kMaxPads) per_pad[pad_of[at + p]]++;
            }
        std::size_t data_at = out;
        if (!flagged && (how == ChunkRead::erased || all_ones(chunk, d))) erased.push_back(static_cast<u32>(data_at));
        std::memmove(raw.data() + out, chunk, d);
        out += d;
        if (!flagged) continue;
        ++counters.ecc_flagged;
        if (!report) continue;  // check-byte records masked: delivered as read
        u32 rec_bytes = round8((c.m * c.t + 7) / 8);
        std::vector<u32> rec(1 + rec_bytes / 4, 0);
        rec[0] = chunk_tag;
        for (u32 j = 0; j < c.t; ++j)
            for (u32 bit = 0; bit < c.m; ++bit)
                if ((odd[j] >> bit) & 1) {
                    u32 p = j * c.m + bit;
                    rec[1 + p / 32] |= 1u << (p % 32);
                }
        post(0x0000000F, rec.data(), rec.size());
        if (mode1) {
            eccs.held.push_back({slot, static_cast<u32>(data_at)});
            ++held;
        }
    }
    raw.resize(out);
    if (!blank.empty()) rstream_mark_blank(slot, std::move(blank), d);
    if (!held) {
        whiten_read(raw, words, erased);
        rstream_fill(slot, std::move(raw));
        return;
    }
    eccs.pending[slot] = {std::move(raw), held};
    eccs.pending_whiten[slot] = words;
    eccs.pending_erased[slot] = std::move(erased);
}

// A write to 0x400: one bit position of the front held chunk, or the end
// word, which corrects and releases it.
void Model::ecc_position_write(u32 v)
{
    if (v != 0xFFFFFFFFu) {
        eccs.positions.push_back(v);
        return;
    }
    std::vector<u32> pos = std::move(eccs.positions);
    eccs.positions.clear();
    if (eccs.held.empty()) {
        if (!pos.empty()) bad("ECC positions written with no chunk held");
        return;
    }
    HeldChunk h = eccs.held.front();
    eccs.held.pop_front();
    auto it = eccs.pending.find(h.slot);
    if (it == eccs.pending.end()) return;
    std::vector<u8> &data = it->second.first;
    u32 d = ecc_data_chunk();
    for (u32 p : pos) {
        if (p < 8 * d && h.data_off + p / 8 < data.size())
            flip(data.data() + h.data_off, p);
        else if (p >= 8 * (d + ecc_check_bytes()))
            bad("ECC position %u outside the chunk", p);
    }
    if (--it->second.second == 0) {
        whiten_read(data, eccs.pending_whiten[h.slot], eccs.pending_erased[h.slot]);
        eccs.pending_whiten.erase(h.slot);
        eccs.pending_erased.erase(h.slot);
        rstream_fill(h.slot, std::move(data));
        eccs.pending.erase(it);
    }
    work = true;
}

bool Model::ecc_injects(unsigned board_bank) const
{
    if (!ecc_on()) return false;
    if (faults.chunk_bit_errors || faults.levels[board_bank % kMaxBanks].bits) return true;
    for (const auto &[k, f] : faults.pads)
        if (k / kMaxPads == board_bank && f.read_bit_errors) return true;
    return false;
}

bool Model::ecc_may_correct(const ArrayCtx &x) const
{
    if (!ecc_on()) return false;
    if (!std::equal(ecc_built->key, ecc_built->key + 4, x.chunk_reads_key)) return ecc_built->valid;
    return std::any_of(x.chunk_reads.begin(), x.chunk_reads.end(), [](ChunkRead r) { return r == ChunkRead::errors; });
}

void Model::ecc_inject(unsigned board_bank, u32 row, std::vector<u8> &raw, const std::vector<u8> &pad_of,
                       const std::vector<u32> &chunk_start)
{
    if (!ecc_injects(board_bank)) return;
    const EccCode &c = ecc_code();
    if (!c.valid) return;
    const u32 r = c.D + c.E;
    // Distinct code bits among the chunk bytes of `pad` (any pad: kMaxPads),
    // the same ones for the same chunk of the same row.
    auto inject = [&](u8 *chunk, const u8 *pads, u32 bits, unsigned pad, u64 seed) {
        std::vector<u32> bytes;
        for (u32 i = 0; i < r; ++i)
            if (pads[i] != 0xFF && (pad == kMaxPads || pads[i] == pad)) bytes.push_back(i);
        std::vector<u32> chosen;
        u64 x = seed * 0x9E3779B97F4A7C15ull + 1;
        for (u32 tries = 0; chosen.size() < bits && !bytes.empty() && tries < 64 * bits + 64; ++tries) {
            x = x * 6364136223846793005ull + 1442695040888963407ull;
            u32 p = bytes[(x >> 33) % bytes.size()] * 8 + static_cast<u32>((x >> 20) & 7);
            if (p >= 8 * c.D && mirror64(p) >= c.n) continue;  // not a bit of the code
            if (std::find(chosen.begin(), chosen.end(), p) != chosen.end()) continue;
            chosen.push_back(p);
            flip(chunk, p);
        }
    };
    for (std::size_t ci = 0; ci < chunk_start.size() && (ci + 1) * r <= raw.size(); ++ci) {
        u8 *chunk = raw.data() + ci * r;
        const u8 *pads = pad_of.data() + ci * r;
        u64 key = (u64{board_bank} << 56) ^ (u64{row} << 24) ^ chunk_start[ci];
        if (faults.chunk_bit_errors) inject(chunk, pads, faults.chunk_bit_errors, kMaxPads, key);
        for (const auto &[k, f] : faults.pads) {
            if (k / kMaxPads != board_bank || !f.read_bit_errors) continue;
            if (f.first_chunk_only && chunk_start[ci] >= r) continue;
            inject(chunk, pads, f.read_bit_errors, k % kMaxPads, key ^ (u64{k} << 40));
        }
        const FaultState::LevelFault &lf = faults.levels[board_bank % kMaxBanks];
        if (lf.bits)
            for (unsigned p = 0; p < kMaxPads; ++p) {
                int level = eq_level[board_bank % kMaxBanks][p];
                if (level < lf.lo || level > lf.hi) inject(chunk, pads, lf.bits, p, key ^ (u64{p} << 44));
            }
    }
}

// Whitening: each command word covers `count` units from where the last one
// ended; with its enable bit the unit's bytes are XORed with the stream of
// its seed. Units are ECC chunks (D data bytes) on whitening-generation
// hardware, 8 bytes otherwise; unit i of a word takes the word's seed plus i,
// or plus i x D / 8 when the word's mode flag asks for 8-byte seed steps on
// generation hardware. A unit's stream: xorshift32 from seed x 0x9E3779B1 + 1,
// one 32-bit step per four bytes, low byte first.
void Model::whiten(std::vector<u8> &data, const std::vector<u32> &words) const
{
    const u32 all = static_cast<u32>(std::max<std::size_t>(data.size(), 1));
    whiten(data.data(), data.size(), words, all, all);
}

// Units are 8 bytes or a whole chunk's data, so none runs past its chunk.
void Model::whiten(u8 *p, std::size_t n, const std::vector<u32> &words, u32 d, u32 r) const
{
    whiten_units(p, n, words, d, r, whiten_unit(), s.whitening_gen != 0);
}

u32 Model::whiten_unit() const { return s.whitening_gen != 0 && ecc_on() ? ecc_data_chunk() : 8; }

void Model::whiten_units(u8 *p, std::size_t n, const std::vector<u32> &words, u32 d, u32 r, u32 unit, bool gen)
{
    std::size_t at = 0;
    for (u32 w : words) {
        u32 count = w & 0x7FFF;
        bool enable = w >> 31;
        u32 seed = (w >> 16) & 0x7FFF;
        u32 step = gen && (w & 0x8000) ? unit / 8 : 1;
        for (u32 i = 0; i < count && at < n; ++i, at += unit) {
            if (!enable) continue;
            u8 *u = p + at / d * r + at % d;
            u32 x = ((seed + i * step) & 0x7FFF) * 0x9E3779B1u + 1;
            for (u32 j = 0; j < unit && at + j < n; j += 4) {
                x ^= x << 13;
                x ^= x >> 17;
                x ^= x << 5;
                for (u32 b = 0; b < 4 && j + b < unit && at + j + b < n; ++b)
                    u[j + b] ^= static_cast<u8>(x >> (8 * b));
            }
        }
    }
}

// De-whitening of read data: chunks that read erased are delivered as
// erased flash (0xFF), as the controller never scrambled them.
void Model::whiten_read(std::vector<u8> &data, const std::vector<u32> &words, const std::vector<u32> &erased) const
{
    whiten(data, words);
    const u32 d = ecc_data_chunk();
    for (u32 at : erased)
        std::fill(data.begin() + at, data.begin() + std::min<std::size_t>(data.size(), at + d), 0xFF);
}

void Model::ecc_reset() { eccs = EccState{}; }

}  // namespace card::detail
