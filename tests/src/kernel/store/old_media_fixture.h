// Builds media of the older format on a card model, with our own tools and
// constants (no card of that format is kept anywhere):
//
// - Chunks of 240 bytes: 224 data bytes then the 11-bit BCH parity, laid out
//   as the driver's legacy codec reads them; the parity is made by that same
//   codec (encoder stages added to row 2), so the fixture and the reader can
//   only agree through the code's definition.
// - Older whitening: the driver's own older scrambler
//   (zmt_whitening_old_scramble), a 15-bit Galois register with the feedback
//   taps 0x4001 (x^15 + x + 1), chosen for this fixture; it covers the copy
//   header of page 0 from byte 64 on. The record pages are not whitened.
// - Page 0 of an LEB: the older MAC header (w0, w1 = magic XOR NOT w0),
//   then at byte 64 an older erase-block header or, in the map LEB, the copy
//   header (magic 0x0123456789ABCDEF, revision at 8, the LEB at 12,
//   0xEEEEEEEE at 16). Pages 1 on of the map: the record stream, 224 data
//   bytes per chunk, as many whole chunks as a page's raw bytes hold.
//
// The pages are programmed through the driver with the channel in ECC bypass
// (the controller stores the bytes as they are), on a blank card whose LEB
// map was never loaded, so the striping is the default one the upgrade reads
// back with.
#ifndef ZMT_TEST_OLD_MEDIA_FIXTURE_H
#define ZMT_TEST_OLD_MEDIA_FIXTURE_H

#include "channel/zmt_bch.h"
#include "channel/zmt_channel.h"
#include "channel/zmt_geometry.h"
#include "channel/zmt_req_engine.h"
#include "channel/zmt_whitening.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace zmt_test {

struct old_record {
    u32 tag;
    std::vector<u8> body;   // after the 8-byte head
    u32 length = 0;         // 0: 8 + body size; else written as it is
};

// An older action record of type 2: {chip, block} entries, block = LEB x
// planes + plane.
inline old_record old_retire(std::vector<std::pair<u16, u16>> entries, u32 count = ~0u)
{
    old_record r{1u << 24 | 2, std::vector<u8>(6 + 4 * entries.size(), 0)};
    u32 n = count == ~0u ? (u32)entries.size() : count;
    std::memcpy(&r.body[2], &n, 4);
    for (size_t i = 0; i < entries.size(); i++) {
        std::memcpy(&r.body[6 + 4 * i], &entries[i].first, 2);
        std::memcpy(&r.body[8 + 4 * i], &entries[i].second, 2);
    }
    return r;
}
inline old_record old_filler(u32 bytes) { return {0x02000001u, std::vector<u8>(bytes - 8, 0x5A)}; }
inline old_record old_page_end() { return {0x03002121u, {}}; }
inline old_record old_end() { return {0xFFFFFFFFu, {}}; }

// An older erase-block header with an NV data record (offsets from the
// header's start, as the older format lays them out).
struct old_eb_header {
    u16 leb;
    u16 version = 4;
    u8 flags = 0;          // byte 8
    u32 erases = 0;
    u32 nv_magic = 0;
    u64 nv_seq = 0;
    u64 words[5] = {1, 2, 3, 4, 5};
    u64 extra0 = 0;
    u32 extra1 = 0;
    u32 limit = 0;
    u64 extra2 = 0;
    u64 extra3 = 0;
    std::vector<u8> bytes() const {
        std::vector<u8> h(184, 0);
        h[0] = 20;
        std::memcpy(&h[2], &version, 2);
        u32 l = leb;
        std::memcpy(&h[4], &l, 4);
        h[8] = flags;
        std::memcpy(&h[12], &erases, 4);
        std::memcpy(&h[90], &nv_magic, 4);
        std::memcpy(&h[94], &nv_seq, 8);
        std::memcpy(&h[102], words, 40);
        std::memcpy(&h[142], &extra0, 8);
        std::memcpy(&h[150], &extra1, 4);
        std::memcpy(&h[154], &limit, 4);
        std::memcpy(&h[158], &extra2, 8);
        std::memcpy(&h[166], &extra3, 8);
        return h;
    }
};

struct old_map_spec {
    u16 leb = 0;
    u32 revision = 7;
    u64 w0 = 0x1234;                     // older MAC header word 0 (seed 0x1234)
    std::vector<old_record> records;
    // Bit flips of the raw image: (page, raw byte, bit).
    std::vector<std::array<u32, 3>> flips;
};

class old_media_writer {
public:
    explicit old_media_writer(zamtrel_channel *ch) : ch_(ch) {
        static const enum zmt_bch_stage_kind enc[] = {ZMT_BCH_STAGE_ENCODER, ZMT_BCH_STAGE_ERASED_MASK};
        static const enum zmt_bch_stage_kind dec[] = {ZMT_BCH_STAGE_ERASED_MASK, ZMT_BCH_STAGE_SYNDROMES,
                                                      ZMT_BCH_STAGE_LOCATOR, ZMT_BCH_STAGE_CHIEN};
        bch_ = zmt_bch_create(ZMT_BCH_ROW_LEGACY, enc, 2, dec, 4, 1);
    }
    ~old_media_writer() { zmt_bch_free(bch_); }
    bool ok() const { return bch_ != nullptr; }

    // Raw bytes of one page of the older layout, and its data bytes.
    u32 raw_bytes() const { return span() / 240 * 240; }
    u32 data_bytes() const { return span() / 240 * 224; }

    // Page 0 of an LEB: the older MAC header of w0, then `body` at byte 64,
    // whitened from byte 64 on with the seed the header gives.
    std::vector<u8> first_page(u64 w0, const std::vector<u8> &body) {
        std::vector<u8> logical(448, 0);
        std::memcpy(&logical[0], &w0, 8);
        u64 w1 = 0x5F624C654163485Full ^ (w0 ? ~w0 : 0);
        std::memcpy(&logical[8], &w1, 8);
        std::memcpy(&logical[64], body.data(), std::min<size_t>(body.size(), 448 - 64));
        u16 seed = (u16)((w0 & 0x7FFF) | 0x8000);
        zmt_whitening_old_scramble(seed, logical.data(), 64, (u32)logical.size());
        return encode_page(logical);
    }

    // Page 0 of an LEB without the older MAC header: `body` at byte 0, not
    // whitened.
    std::vector<u8> plain_first_page(const std::vector<u8> &body) {
        std::vector<u8> logical(448, 0);
        std::memcpy(logical.data(), body.data(), std::min<size_t>(body.size(), logical.size()));
        return encode_page(logical);
    }

    // The raw pages of the map (page 0 first).
    std::vector<std::vector<u8>> image(const old_map_spec &s) {
        std::vector<std::vector<u8>> pages;
        std::vector<u8> hdr(288, 0);
        u64 magic = 0x0123456789ABCDEFull;
        u32 leb = s.leb;
        std::memcpy(&hdr[0], &magic, 8);
        std::memcpy(&hdr[8], &s.revision, 4);
        std::memcpy(&hdr[12], &leb, 4);
        std::memset(&hdr[16], 0xEE, 4);   // the other LEB field names no LEB
        pages.push_back(first_page(s.w0, hdr));
        std::vector<u8> stream;
        for (const old_record &r : s.records) {
            u32 len = r.length ? r.length : 8 + (u32)r.body.size();
            size_t at = stream.size();
            stream.resize(at + 8 + r.body.size());
            std::memcpy(&stream[at], &r.tag, 4);
            std::memcpy(&stream[at + 4], &len, 4);
            if (!r.body.empty())
                std::memcpy(&stream[at + 8], r.body.data(), r.body.size());
            if (r.tag == 0x03002121u) {   // the rest of the page is dropped
                size_t d = data_bytes();
                stream.resize((stream.size() + d - 1) / d * d, 0xFF);
            }
        }
        for (size_t at = 0; at < stream.size(); at += data_bytes()) {
            std::vector<u8> logical_page(data_bytes(), 0xFF);
            size_t n = std::min<size_t>(data_bytes(), stream.size() - at);
            std::memcpy(logical_page.data(), &stream[at], n);
            pages.push_back(encode_page(logical_page));
        }
        for (const auto &f : s.flips)
            pages[f[0]][f[1]] ^= (u8)(1u << f[2]);
        return pages;
    }

    // Programs one page at the start of an LEB (the channel must be in ECC
    // bypass): 0 or the program's failure.
    int write_page(u16 leb, u32 page, const std::vector<u8> &raw) {
        const u32 ps = ch_->geom.page_size;
        std::vector<u8> buf(ps, 0xFF);
        std::memcpy(buf.data(), raw.data(), std::min<size_t>(ps, raw.size()));
        return zmt_page_program_sync(ch_, zmt_nv_pack(leb, page * ps, 0), buf.data(), ps, nullptr);
    }

    // Programs the pages into the LEB (the channel must be in ECC bypass);
    // 0 or the first program's failure.
    int write(const old_map_spec &s) {
        auto pages = image(s);
        for (u32 p = 0; p < pages.size(); p++) {
            int rc = write_page(s.leb, p, pages[p]);
            if (rc)
                return rc;
        }
        return 0;
    }

private:
    u32 span() const {
        const zmt_nand_geometry &g = ch_->geom;
        return g.data_pads * g.nand_raw_page_bytes * (g.planes ? g.planes : 1);
    }
    // Whole chunks of 224 logical bytes each (the last padded with 0xFF).
    std::vector<u8> encode_page(const std::vector<u8> &logical) {
        std::vector<u8> raw;
        for (size_t at = 0; at < logical.size(); at += 224) {
            u8 chunk[240];
            std::memset(chunk, 0xFF, sizeof(chunk));
            std::memcpy(chunk, &logical[at], std::min<size_t>(224, logical.size() - at));
            zmt_bch_encode(bch_, chunk, chunk);
            raw.insert(raw.end(), chunk, chunk + 240);
        }
        return raw;
    }

    zamtrel_channel *ch_;
    zmt_bch *bch_ = nullptr;
};

}  // namespace zmt_test

#endif
