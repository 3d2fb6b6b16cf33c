// The program side: page set-ups, the page buffers the packetizer fills, and
// the flush command that programs them.
//
// A program command word at 0xD00 ((bank << 28) | 0x7effff0 | op, op 1
// PROGRAM, 14 CACHEPROGRAM, 6 PROGRAM2P) sets up one page buffer from what
// was written since the previous set-up: the write plane descriptors (length
// word 0x1548, data-pad mask 0x1580, parity-pad entry 0x1584; the parity
// write completes a descriptor, one per plane), the rows of the program
// address registers 0xDC0 + 4 x (3 x plane + cycle) and the pad masks (0xDB8
// single plane; 0xDBC plane 0 and 0xDB8 plane 1 in two planes). The page
// takes data bytes for the raw bytes of its planes ((length word & 0xFFFF) x
// 8 each; check bytes excluded when the ECC engine adds them).
//
// The packetizer's output fills the pages in set-up order. The flush command
// (55 at 0xD0C) names the oldest page that no flush named yet; it becomes a
// command of that page's bank, numbered in the bank's count, and programs
// the page when the bank reaches it and the page is complete (the bank waits
// for the data). Its completion always posts the bank's count.
//
// Resources: a set-up holds a flush page (kFlushPageDepth), one bank command
// slot and its parameter words until its flush's count is posted.
#include "model.h"

#include <cstring>

namespace card::detail {

void Model::data_reg_write(u32 off, u32 v)
{
    if (off >= win::kEqData && off < win::kEqData + kMaxPads) {
        for (u32 j = 0; j < 4; ++j) eq_latch[off - win::kEqData + j] = static_cast<u8>(v >> (8 * j));
        return;
    }
    switch (off) {
    case win::kEqBank: eq_row_close(v); return;
    case win::kPktCmd: pkt_cmd_write(v); return;
    case win::kDepktCmd: depkt_cmd_write(v); return;
    case win::kWritePlaneParity: wpd_push(); return;
    case win::kReadPlaneStart:
        pending_rpd.push_back({win[win::kReadPlaneDesc / 4], win[win::kReadPlaneMask / 4], v});
        return;
    case win::kProgCmd: prog_setup(v); return;
    case win::kFlushCmd: flush_cmd(v); return;
    case win::kProgMask0:
    case win::kProgMask1: ++wbuf.setup_params; return;
    default: break;
    }
    if (off >= win::kProgAddr && off < win::kProgAddr + 24) ++wbuf.setup_params;
}

void Model::wpd_push()
{
    if (wbuf.wpd.size() >= 2) {
        bad("third write plane descriptor before a program set-up; the oldest is dropped");
        wbuf.wpd.erase(wbuf.wpd.begin());
    }
    wbuf.wpd.push_back({win[win::kWritePlaneDesc / 4], win[win::kWritePlaneMask / 4],
                        win[win::kWritePlaneParity / 4]});
}

void Model::prog_setup(u32 word)
{
    unsigned b = word >> 28;
    u32 op = word & 15;
    u32 params = wbuf.setup_params;
    std::vector<PlaneDesc> &pd = wbuf.setup_pd;  // trades places with the list, which keeps the room
    pd.clear();
    pd.swap(wbuf.wpd);
    wbuf.setup_params = 0;
    if (b >= kMaxBanks || !(win[win::kBankEnable / 4] & (1u << b))) {
        bad("program set-up 0x%08x for bank %u, which is not enabled", word, b);
        return;
    }
    if (op != u32(NandOp::program) && op != u32(NandOp::cacheprogram) && op != u32(NandOp::program2p)) {
        bad("program set-up 0x%08x with operation %u", word, op);
        return;
    }
    PageBuf pg;
    pg.bank = b;
    pg.word = word;
    pg.whiten.swap(eccs.write_whiten);
    if (!eccs.write_whiten.capacity() && !wbuf.whiten_spare.empty()) {  // the next page's words go into room kept
        eccs.write_whiten = std::move(wbuf.whiten_spare.back());
        eccs.write_whiten.clear();
        wbuf.whiten_spare.pop_back();
    }
    pg.planes = op == u32(NandOp::program2p) ? 2 : 1;
    if (pd.size() != pg.planes) {
        fail_loud("program set-up 0x%08x for %u plane(s) came with %zu write plane descriptor(s)", word,
                  pg.planes, pd.size());
        pd.resize(pg.planes);
    }
    u32 raw_total = 0;
    for (unsigned p = 0; p < pg.planes; ++p) {
        pg.pd[p] = pd[p];
        pg.raw[p] = (pd[p].len_word & 0xFFFF) * 8;
        raw_total += pg.raw[p];
        u32 row = 0;
        for (unsigned c = 0; c < 3; ++c)
            row |= (win[(win::kProgAddr + 4 * (3 * p + c)) / 4] & 0xFF) << (8 * c);
        pg.rows[p] = row;
    }
    if (pg.planes == 1) {
        pg.prog_mask[0] = win[win::kProgMask1 / 4];
    } else {
        pg.prog_mask[0] = win[win::kProgMask0 / 4];
        pg.prog_mask[1] = win[win::kProgMask1 / 4];
    }
    pg.data_cap = data_bytes_of_raw(raw_total);
    pg.params = params;
    if (!wbuf.spare.empty()) {  // page buffers are the card's: allocated once, reused
        pg.data = std::move(wbuf.spare.back());
        wbuf.spare.pop_back();
    }
    pg.fill = 0;
    pg.chunk = pg.gap = 0;
    if (ecc_on() && ecc_data_chunk() && pg.data_cap) {
        pg.chunk = ecc_data_chunk();
        pg.gap = ecc_check_bytes();
        const u32 r = pg.chunk + pg.gap, chunks = pg.data_cap / pg.chunk;
        pg.data.resize(raw_total + 8);
        for (u32 c = 0; c < chunks; ++c) std::memset(pg.data.data() + c * r + pg.chunk, 0xFF, pg.gap);
        std::memset(pg.data.data() + chunks * r, 0xFF, raw_total + 8 - chunks * r);
    } else {
        pg.data.resize(pg.data_cap);
    }

    BankState &bk = banks[b];
    if (!bank_depth_check(b, 1, params)) return;
    if (wbuf.pages.size() + 1 > kFlushPageDepth) {
        fail_loud("flush page buffer overflow: %zu pages set up, depth %u; page dropped", wbuf.pages.size() + 1,
                  kFlushPageDepth);
        return;
    }
    bk.setup_cmds += 1;
    bk.setup_params += params;
    if (wbuf.node_spare.empty()) {
        wbuf.pages.emplace(wbuf.next_id++, std::move(pg));
    } else {
        auto nh = std::move(wbuf.node_spare.back());
        wbuf.node_spare.pop_back();
        nh.key() = wbuf.next_id++;
        nh.mapped() = std::move(pg);
        wbuf.pages.insert(std::move(nh));
    }
    work = true;
}

void Model::recycle_page_node(std::map<u64, PageBuf>::iterator it)
{
    auto nh = wbuf.pages.extract(it);
    if (wbuf.node_spare.size() < kFlushPageDepth) wbuf.node_spare.push_back(std::move(nh));
}

void Model::flush_cmd(u32 v)
{
    if (v != 55) {
        bad("flush command register written 0x%x (not 55)", v);
        return;
    }
    auto it = wbuf.pages.begin();
    while (it != wbuf.pages.end() && it->second.bound) ++it;
    if (it == wbuf.pages.end()) {
        fail_loud("flush command without a page set up; dropped");
        return;
    }
    PageBuf &pg = it->second;
    if (!bank_depth_check(pg.bank, 1, 0)) return;
    pg.bound = true;
    BankState &bk = banks[pg.bank];
    BankCmd c = take_cmd();
    c.word = pg.word;
    bk.seq = (bk.seq + 1) & 0xFFFFFF;
    c.seq = bk.seq;
    c.page = it->first;
    if (latency_on()) c.ready = std::chrono::steady_clock::now();
    bk.queue.push_back(std::move(c));
    work = true;
}

PageBuf *Model::fill_page()
{
    for (;;) {
        auto it = wbuf.pages.find(wbuf.fill_id);
        if (it == wbuf.pages.end()) {
            if (wbuf.fill_id < wbuf.next_id) {  // programmed (or dropped) already
                ++wbuf.fill_id;
                continue;
            }
            return nullptr;
        }
        if (!it->second.full()) return &it->second;
        ++wbuf.fill_id;
    }
}

void Model::wbuf_reset()
{
    std::vector<std::vector<u8>> spare;
    spare.swap(wbuf.spare);
    wbuf = WriteBufState{};
    wbuf.spare.swap(spare);
}

}  // namespace card::detail
