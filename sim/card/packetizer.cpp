// The packetizer (write stream) and the depacketizer (read stream): one of
// each per channel.
//
// Command word (0x300, 0x340): bit 28 set; bits 18-27 block size in 8-byte
// units; bits 3-17 block count; bits 0-2 mode; bit 31 report (packetizer).
// A command moves count x block bytes (count x (8 + block) in mode 2).
//
// Packetizer modes: 0 host data from the host-to-card DMA stream, 1 zeros,
// 2 packets: each block is one media packet, an 8-byte header built from the
// header words latched when the command was written (0x308 LBA bits 0-31;
// 0x30C bits 0-7 type, 8-15 LBA bits 48-55, 16-31 LBA bits 32-47; on the
// media the header is 0x30C's word then 0x308's, little-endian) followed by
// block host bytes; the LBA's low 32 bits step by one per packet
// (wrapping in 32 bits). The output fills the page buffers in set-up order;
// with no page set up the packetizer waits. A completed command counts
// (23 bits); one with the report bit posts type 0x2D with the count in bits
// 8-30.
//
// Depacketizer modes: 0 deliver read-stream bytes to the card-to-host DMA
// stream, 1 zeros to the host without read data, 2 packets with header
// check: each packet's 8 header bytes (before its block of data) are
// compared with the expected header
// (0x348 / 0x34C latched at the command, the LBA stepping as above) and
// dropped, the rest delivered; 3 discard read-stream bytes. The first
// mismatch of a command posts type 0x2C | cycle << 8 | tag << 16 (tag = the
// command's number, from 0, 16 bits; cycle = the packet's index in the
// command) with the record {received 0x348 form, received 0x34C form,
// expected 0x348 form, expected 0x34C form}. A packet whose bytes run into
// a chunk the ECC engine read as erased flash is a mismatch too, received
// as all ones (the erased bytes), whatever its header was. Read-stream
// bytes that no command took stay for the next command (the read residue).
#include "model.h"

#include <algorithm>
#include <cstring>

namespace card::detail {
namespace {

struct Decoded {
    u32 block;
    u32 count;
    u32 mode;
    bool report;
    // Bytes of one block on the stream: in mode 2 the 8-byte header comes
    // on top of the block's data bytes.
    u32 media() const { return mode == 2 ? block + 8 : block; }
    u64 total() const { return u64{media()} * count; }
};

Decoded decode(u32 w)
{
    return {((w >> 18) & 0x3FF) * 8, (w >> 3) & 0x7FFF, w & 7, (w >> 31) != 0};
}

void header_bytes(u32 lo, u32 hi, u8 out[8])
{
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<u8>(hi >> (8 * i));
        out[4 + i] = static_cast<u8>(lo >> (8 * i));
    }
}

u32 le32(const u8 *p) { return p[0] | p[1] << 8 | p[2] << 16 | u32(p[3]) << 24; }

}  // namespace

void Model::pkt_cmd_write(u32 v)
{
    Decoded d = decode(v);
    if (!(v & (1u << 28)) || d.block == 0 || d.count == 0 || d.mode > 2) {
        bad("packetizer command 0x%08x is malformed", v);
        return;
    }
    u32 out = static_cast<u32>(pkt.q.size()) + 1;
    if (out > kPktCmdDepth) {
        fail_loud("packetizer command queue overflow: %u commands outstanding, depth %u; command dropped", out,
                  kPktCmdDepth);
        return;
    }
    pkt.q.push_back({v, win[win::kPktHdrLo / 4], win[win::kPktHdrHi / 4], 0});
    work = true;
}

void Model::depkt_cmd_write(u32 v)
{
    Decoded d = decode(v);
    if (!(v & (1u << 28)) || d.block == 0 || d.count == 0) {
        bad("depacketizer command 0x%08x is malformed", v);
        return;
    }
    if (depkt.q.size() + 1 > kDepktCmdDepth) {
        fail_loud("depacketizer command queue overflow: %zu commands queued, depth %u; command dropped",
                  depkt.q.size() + 1, kDepktCmdDepth);
        return;
    }
    depkt.q.push_back({v, win[win::kDepktHdrLo / 4], win[win::kDepktHdrHi / 4], depkt.next_tag++});
    work = true;
}

bool Model::run_packetizer()
{
    bool any = false;
    while (!pkt.q.empty() && !faults.powered_off) {
        const StreamCmd &c = pkt.q.front();
        Decoded d = decode(c.word);
        while (pkt.pos < d.total()) {
            PageBuf *pg = fill_page();
            if (!pg) return any;
            u32 room = pg->data_cap - pg->fill, run = pg->run(pg->fill);
            u8 *dst = pg->at(pg->fill);
            u32 in_block = static_cast<u32>(pkt.pos % d.media());
            u32 n;
            if (d.mode == 2 && in_block < 8) {
                u8 h[8];
                header_bytes(c.hdr_lo + static_cast<u32>(pkt.pos / d.media()), c.hdr_hi, h);
                n = std::min({8 - in_block, room, run});
                std::memcpy(dst, h + in_block, n);
            } else {
                u64 left = d.mode == 2 ? d.media() - in_block : d.total() - pkt.pos;
                n = static_cast<u32>(std::min<u64>(left, room));
                if (d.mode == 1) {
                    n = std::min(n, run);
                    // Fill: the pattern of the two fill words, low byte first.
                    const u32 w[2] = {win[win::kCfg320 / 4], win[win::kCfg320 / 4 + 1]};
                    for (u32 i = 0; i < n; i++) {
                        u32 k = static_cast<u32>((pkt.pos + i) % 8);
                        dst[i] = static_cast<u8>(w[k / 4] >> (8 * (k % 4)));
                    }
                } else {
                    n = static_cast<u32>(std::min<u64>(n, dma_w_avail()));
                    if (n == 0) return any;
                    // refused: the descriptor is gone
                    if (!dma_w_pull(dst, n, run, pg->chunk, pg->gap)) return true;
                }
            }
            pg->fill += n;
            if (pg->full() && latency_on()) {
                pg->filled = std::chrono::steady_clock::now();
                ++pages_filled;  // a bank worker waiting out an operation may prepare it
            }
            pkt.pos += n;
            any = true;
        }
        pkt.q.pop_front();
        pkt.pos = 0;
        pkt.done = (pkt.done + 1) & 0x7FFFFF;
        if (d.report) post((pkt.done << 8) | kCplPktCount);
        any = true;
        work = true;  // a page may have completed
    }
    return any;
}

u64 Model::rstream_avail() const
{
    u64 n = 0;
    bool first = true;
    for (const ReadSlot &s : rstream.slots) {
        if (!s.filled) break;
        n += s.data.size() - (first ? rstream.front_off : 0);
        first = false;
    }
    return n;
}

void Model::rstream_take(u8 *out, u32 n)
{
    while (n > 0) {
        ReadSlot &s = rstream.slots.front();
        u32 k = std::min<u32>(n, static_cast<u32>(s.data.size()) - rstream.front_off);
        if (out) {
            std::memcpy(out, s.data.data() + rstream.front_off, k);
            out += k;
        }
        n -= k;
        rstream.front_off += k;
        if (rstream.front_off == s.data.size()) rstream_pop();
    }
    // Empty filled slots at the front carry nothing.
    while (!rstream.slots.empty() && rstream.slots.front().filled &&
           rstream.front_off == rstream.slots.front().data.size())
        rstream_pop();
}

void Model::rstream_mark_blank(u64 slot, std::vector<u32> blank, u32 len)
{
    for (ReadSlot &s : rstream.slots)
        if (s.id == slot) {
            s.blank = std::move(blank);
            s.blank_len = len;
            return;
        }
}

bool Model::rstream_front_blank(u32 n) const
{
    if (rstream.slots.empty()) return false;
    const ReadSlot &s = rstream.slots.front();
    if (s.blank.empty()) return false;  // the common case
    const u64 lo = rstream.front_off, hi = lo + n;
    for (u32 at : s.blank)
        if (at < hi && lo < u64{at} + s.blank_len) return true;
    return false;
}

void Model::rstream_pop()
{
    std::vector<u8> &v = rstream.slots.front().data;
    // Kept at its size: a read that takes it again writes every byte it
    // delivers, so growing it back fills nothing.
    if (v.capacity() && rstream.spare.size() < 64) rstream.spare.push_back(std::move(v));
    rstream.slots.pop_front();
    rstream.front_off = 0;
}

std::vector<u8> Model::rstream_buffer()
{
    if (rstream.spare.empty()) return {};
    std::vector<u8> v = std::move(rstream.spare.back());
    rstream.spare.pop_back();
    return v;
}

// The front slot's unread bytes as one run (null when none is filled).
const u8 *Model::rstream_front(u32 *n) const
{
    if (rstream.slots.empty() || !rstream.slots.front().filled) {
        *n = 0;
        return nullptr;
    }
    const ReadSlot &s = rstream.slots.front();
    *n = static_cast<u32>(s.data.size()) - rstream.front_off;
    return s.data.data() + rstream.front_off;
}

u64 Model::rstream_slot()
{
    u64 id = rstream.next_id++;
    rstream.slots.push_back({id, false, {}});
    return id;
}

void Model::rstream_fill(u64 slot, std::vector<u8> data)
{
    for (ReadSlot &s : rstream.slots)
        if (s.id == slot) {
            s.data = std::move(data);
            s.filled = true;
            break;
        }
    rstream_take(nullptr, 0);
    work = true;
}

bool Model::run_depacketizer()
{
    bool any = false;
    while (!depkt.q.empty() && !faults.powered_off) {
        const StreamCmd &c = depkt.q.front();
        Decoded d = decode(c.word);
        while (depkt.pos < d.total()) {
            u32 in_block = static_cast<u32>(depkt.pos % d.media());
            u64 left = d.total() - depkt.pos;
            u32 n;
            if (d.mode == 1) {
                n = static_cast<u32>(std::min<u64>(left, dma_r_room()));
                if (n == 0) return any;
                dma_r_push(nullptr, n);
            } else if (d.mode == 2 && in_block < 8) {
                if (rstream_avail() < 8) return any;
                u8 h[8], want[8];
                rstream_take(h, 8);
                u32 index = static_cast<u32>(depkt.pos / d.media());
                header_bytes(c.hdr_lo + index, c.hdr_hi, want);
                if (std::memcmp(h, want, 8) != 0 && !depkt.mismatch_reported) {
                    u32 rec[4] = {le32(h + 4), le32(h), le32(want + 4), le32(want)};
                    post((u32{c.tag} << 16) | ((index & 0xFF) << 8) | 0x2C, rec, 4);
                    depkt.mismatch_reported = true;
                }
                n = 8;
            } else {
                if (d.mode == 2) left = d.media() - in_block;
                n = static_cast<u32>(std::min<u64>(left, rstream_avail()));
                if (d.mode != 3) n = static_cast<u32>(std::min<u64>(n, dma_r_room()));
                if (n == 0) return any;
                for (u32 k = n; k > 0;) {  // run by run, from the read stream to the host
                    u32 run;
                    const u8 *p = rstream_front(&run);
                    run = std::min(run, k);
                    if (run == 0) {  // empty filled slots at the front
                        rstream_take(nullptr, 0);
                        continue;
                    }
                    if (d.mode == 2 && !depkt.mismatch_reported && rstream_front_blank(run)) {
                        // The packet runs into erased flash: its bytes there
                        // read as all ones, reported as a received header.
                        u8 want[8];
                        u32 index = static_cast<u32>(depkt.pos / d.media());
                        header_bytes(c.hdr_lo + index, c.hdr_hi, want);
                        u32 rec[4] = {0xFFFFFFFFu, 0xFFFFFFFFu, le32(want + 4), le32(want)};
                        post((u32{c.tag} << 16) | ((index & 0xFF) << 8) | 0x2C, rec, 4);
                        depkt.mismatch_reported = true;
                    }
                    if (d.mode != 3) dma_r_push(p, run);
                    rstream_take(nullptr, run);
                    k -= run;
                }
            }
            depkt.pos += n;
            any = true;
        }
        depkt.q.pop_front();
        depkt.pos = 0;
        depkt.mismatch_reported = false;
        any = true;
    }
    return any;
}

bool Model::stream_engines_runnable() const
{
    if (faults.powered_off) return false;
    if (!pkt.q.empty()) {
        Decoded d = decode(pkt.q.front().word);
        bool page = false;
        auto it = wbuf.pages.lower_bound(wbuf.fill_id);
        for (; it != wbuf.pages.end(); ++it)
            if (!it->second.full()) {
                page = true;
                break;
            }
        bool header = d.mode == 2 && pkt.pos % d.media() < 8;
        if (page && (d.mode == 1 || header || dma_w_avail() > 0)) return true;
    }
    if (!depkt.q.empty()) {
        Decoded d = decode(depkt.q.front().word);
        u64 avail = rstream_avail();
        bool header = d.mode == 2 && depkt.pos % d.media() < 8;
        if (d.mode == 1 && dma_r_room() > 0) return true;
        if (d.mode == 3 && avail > 0) return true;
        if (header && avail >= 8) return true;
        if ((d.mode == 0 || (d.mode == 2 && !header)) && avail > 0 && dma_r_room() > 0) return true;
    }
    return false;
}

void Model::streams_reset()
{
    ++reset_gen;
    pkt = PktState{};
    depkt = DepktState{};
    rstream = ReadStream{};
    ecc_reset();
}

}  // namespace card::detail
