// The NAND array behind the banks: each bank's command queue, fed by the
// parameter FIFO, the bank address registers and the bank command register,
// and the chips at its pads.
//
// A bank command word (bits 28-31 bank, bits 0-3 operation, bit 4 report)
// takes the parameter and address words written since the previous command
// word. Commands of a bank execute in order; each counts in the bank's
// 24-bit command number. A command with the report bit posts the bank's
// command count (type 0x20 + bank); a command that failed on some pads first
// posts a failure record (type 0x10 + bank: failure word = the command's
// number, then the status bytes of plane 0 and plane 1, round4(pad count)
// each, pad count = CSR_PAD_COUNT).
//
// Queue slots (kBankCmdDepth commands, kBankParamDepth address words per
// bank) are held from the command word until a count covering the command is
// posted: the driver sizes its work to these depths, and going past them is a
// loud failure. The parameter FIFO's own words (pad masks, the terminator)
// travel in their command's slot and take no address slots: the driver's
// parameter budget counts the address cycles (and a program's set-up words)
// only.
//
// Bank numbers at or above the board's banks address die bank / banks of
// bank bank % banks when the chips have that many dies; the row's own block
// address bits (die bits included) select the block.
//
// Data operations:
// - ERASE / ERASE2P: rows of plane 0 (and plane 1) as 3 address bytes each;
//   the pad mask is the last parameter word (ERASE) or the pair (plane 0 the
//   0x18C word, plane 1 the 0x194 word); no word: every pad.
// - Flush commands (page_buffers.cpp) program their page: per plane, the raw
//   bytes are striped byte by byte over the plane descriptor's data pads (raw
//   byte i on the (i mod m + 1)-th pad of the mask, chip column i / m); the
//   parity pad takes the XOR of the data pads' bytes of each column (bytes
//   past the end of the plane count as erased, 0xFF). Only pads in the
//   program pad mask are programmed.
// - READ / READ2P load the bank's page register (address: column 2 bytes,
//   row 3 bytes; two planes: in the form of the part's maker,
//   two_plane_read_form); RANDREAD (none, column, or column and row) and RANDREAD2P
//   (column and row of one plane) read from the loaded register. An erase,
//   program or reset of the bank invalidates its register; a column-change
//   read from an invalid register, or of another row, is a loud failure and
//   delivers 0xDE bytes. Each read plane descriptor (length word 0x1558:
//   raw bytes / 8 in bits 0-15; data-pad mask 0x1588; start word 0x158C:
//   bits 0-6 the raw bytes to skip from the column, bit 31 ask a bit-flip
//   report) reads raw bytes from in-plane index column x m + skip; the pieces
//   of the command's planes, in plane order, lose their check bytes and
//   enter the read stream in the order the commands were accepted. A
//   substituted pad (bits 5-9 of the word, 31 = none) reads as the XOR of the
//   parity pad (the pad of the parameter pad mask outside the data-pad mask)
//   and the other data pads.
#include "model.h"

#include <card/lanes.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <thread>

namespace card::detail {
namespace {

const char *op_name(u32 op)
{
    static const char *const names[16] = {
        "READ", "PROGRAM", "RESET", "ERASE", "", "READ2P", "PROGRAM2P", "ERASE2P",
        "RANDREAD", "RANDREAD2P", "CONTREAD", "NOOP", "*BURNADDRESS*", "EQUALIZE", "CACHEPROGRAM", "?"};
    return names[op & 15];
}

}  // namespace

void Model::nand_init()
{
    part = find_nand_part(s.nand_id.data());
    chips.assign(s.banks, std::vector<NandChip>(kMaxPads));
    faults.answering.fill(kMaxPads);
}

void Model::bank_counters_reset()
{
    for (BankState &b : banks) b = BankState{};
    bus_timeline.clear();
}

bool Model::pad_answers(unsigned bank, unsigned pad) const
{
    return bank < s.banks && pad < total_pads() && pad < faults.answering[bank] && !faults.lost_bus;
}

std::array<u8, 8> Model::pad_id(unsigned bank, unsigned pad) const
{
    auto it = faults.pads.find(bank * kMaxPads + pad);
    if (it != faults.pads.end() && it->second.id_override) return it->second.id;
    return s.nand_id;
}

u8 Model::pad_status(unsigned bank, unsigned pad) const
{
    u8 st = chips[bank][pad].status;
    auto it = faults.pads.find(bank * kMaxPads + pad);
    if (it != faults.pads.end() && it->second.wp) st &= 0x7f;  // write-protect bit low
    return st;
}

bool Model::feature_supported(u8 addr) const
{
    if (!part) return true;  // a generic chip keeps every feature
    u8 maker = s.nand_id[0];
    if (nand_maker_is_onfi(maker))
        return addr == 0x01 || (addr == 0x10 && maker == 0x2c) ||
               (addr == 0x91 && part->cell_mode_feature) || (addr == 0x92 && part->feature_92);
    return addr == 0x01 || addr == 0x02;
}

void Model::chip_reset(NandChip &c)
{
    c.status = kNandStatusReady;
    c.cmd = 0;
    c.out = NandChip::Out::none;
    c.out_pos = 0;
    c.addr.clear();
    c.din.clear();
}

void Model::chip_command(unsigned bank, unsigned pad, u8 v)
{
    NandChip &c = chips[bank][pad];
    c.cmd = v;
    c.addr.clear();
    c.din.clear();
    c.out_pos = 0;
    switch (v) {
    case 0xFF: chip_reset(c); break;
    case 0x70: c.out = NandChip::Out::status; break;
    case 0x90:
    case 0xEE:
    case 0xEF: c.out = NandChip::Out::none; break;
    default:
        c.out = NandChip::Out::none;
        if (c.other_cmds.size() < 256) c.other_cmds.push_back(v);
        break;
    }
}

void Model::chip_address(unsigned bank, unsigned pad, u8 a)
{
    NandChip &c = chips[bank][pad];
    c.addr.push_back(a);
    if (c.addr.size() != 1) return;
    c.out_pos = 0;
    if (c.cmd == 0x90) {
        c.out = a == 0x20 && nand_maker_is_onfi(pad_id(bank, pad)[0]) ? NandChip::Out::signature
                                                                       : NandChip::Out::id;
    } else if (c.cmd == 0xEE) {
        c.feature_addr = a;
        c.out = NandChip::Out::feature;
    } else if (c.cmd == 0xEF) {
        c.feature_addr = a;
        c.din.clear();
    }
}

void Model::chip_data_in(unsigned bank, unsigned pad, u8 d)
{
    NandChip &c = chips[bank][pad];
    if (c.cmd != 0xEF || c.addr.empty()) return;
    c.din.push_back(d);
    if (c.din.size() < 4) return;
    if (feature_supported(c.feature_addr))
        for (unsigned i = 0; i < 4; ++i) c.features[c.feature_addr][i] = c.din[i];
    c.cmd = 0;
    c.din.clear();
}

u8 Model::chip_data_out(unsigned bank, unsigned pad)
{
    NandChip &c = chips[bank][pad];
    unsigned i = c.out_pos++;
    switch (c.out) {
    case NandChip::Out::status: return pad_status(bank, pad);
    case NandChip::Out::id: return pad_id(bank, pad)[i % 8];
    case NandChip::Out::feature:
        return i < 4 && feature_supported(c.feature_addr) ? c.features[c.feature_addr][i] : 0x00;
    case NandChip::Out::signature: return static_cast<u8>("ONFI"[i % 4]);
    case NandChip::Out::none: break;
    }
    return kNandSilent;
}

void Model::param_word_v(u32 v, bool first)
{
    pending_pwords.push_back({v, first});
}

void Model::addr_cycle(unsigned bank, u32 v)
{
    BankState &bk = banks[bank];
    ++bk.addr_cycles;
    u8 b = v & 0xFF;
    if (v != (b | b << 8 | b << 16 | u32(b) << 24))
        bad("address cycle 0x%08x of bank %u differs between byte lanes; lane 0 used", v, bank);
    bk.addr.push_back(b);
}

namespace {

bool is_read_op(u32 op)
{
    return op == u32(NandOp::read) || op == u32(NandOp::read2p) || op == u32(NandOp::randread) ||
           op == u32(NandOp::randread2p);
}

}  // namespace

void Model::eq_row_close(u32 bank)
{
    if (bank >= kMaxBanks) {
        bad("equalization row closed for bank %u", bank);
        return;
    }
    std::vector<std::array<u8, kMaxPads>> &rows = banks[bank].eq_rows;
    if (rows.size() >= kEqDataDepth) {
        fail_loud("bank %u equalization data queue overflow: depth %u; row dropped", bank, kEqDataDepth);
        return;
    }
    rows.push_back(eq_latch);
}

BankCmd Model::take_cmd()
{
    BankCmd c;
    if (!cmd_spare.empty()) {
        BankCmd &s = cmd_spare.back();
        c.pwords.swap(s.pwords);
        c.addr.swap(s.addr);
        c.rpd.swap(s.rpd);
        c.whiten.swap(s.whiten);
        c.eq_rows.swap(s.eq_rows);
        cmd_spare.pop_back();
    }
    return c;
}

void Model::recycle_cmd(BankCmd &&c)
{
    if (cmd_spare.size() >= kBankCmdDepth) return;
    c.pwords.clear();
    c.addr.clear();
    c.rpd.clear();
    c.whiten.clear();
    c.eq_rows.clear();
    cmd_spare.push_back(std::move(c));
}

void Model::bank_cmd_word(u32 word)
{
    unsigned b = word >> 28;
    u32 params = 0;
    // The pending lists trade places with the command's empty ones: the
    // command takes what was written, the lists keep the room.
    BankCmd c = take_cmd();
    c.pwords.swap(pending_pwords);
    // An EQUALIZE sets up the read that follows it: the read's plane
    // descriptors and whitening words stay for that read.
    const bool for_next_read = (word & 15) == u32(NandOp::equalize);
    if (!for_next_read) {
        c.rpd.swap(pending_rpd);
        c.whiten.swap(eccs.read_whiten);
    }
    if (b >= kMaxBanks) {
        bad("bank command 0x%08x names bank %u", word, b);
        return;
    }
    BankState &bk = banks[b];
    params += bk.addr_cycles;
    bk.addr_cycles = 0;
    c.addr.swap(bk.addr);
    if (!(win[win::kBankEnable / 4] & (1u << b))) {
        bad("bank command 0x%08x for bank %u, which is not enabled", word, b);
        return;
    }
    if (!bank_depth_check(b, 1, params)) return;
    bk.seq = (bk.seq + 1) & 0xFFFFFF;
    c.word = word;
    c.seq = bk.seq;
    c.params = params;
    u32 op = word & 15;
    if (op == u32(NandOp::equalize)) c.eq_rows.swap(bk.eq_rows);
    if (is_read_op(op)) {
        c.rlen[0] = win[win::kReadLen0 / 4];
        c.rlen[1] = win[win::kReadLen1 / 4];
        c.read_slot = rstream_slot();
        // The ECC engine tags the read's whole chunks in the read stream's
        // order, which is the order the commands were accepted in.
        if (ecc_on() && ecc_data_chunk()) {
            u64 raw = 0;
            for (const PlaneDesc &d : c.rpd) raw += u64{d.len_word & 0xFFFF} * 8;
            c.chunk_tag = eccs.chunk_tag;
            eccs.chunk_tag = static_cast<u32>((eccs.chunk_tag + raw / (ecc_data_chunk() + ecc_check_bytes())) & 0xFFFFFF);
        }
    } else {
        if (!c.rpd.empty())
            bad("%zu read plane descriptor(s) before bank command 0x%08x, which does not read; dropped",
                c.rpd.size(), word);
        c.rpd.clear();
        c.whiten.clear();
    }
    if (latency_on()) c.ready = std::chrono::steady_clock::now();
    bk.queue.push_back(std::move(c));
    bk.queued_params += params;
    work = true;
}

bool Model::bank_depth_check(unsigned b, u32 cmds, u32 params)
{
    const BankState &bk = banks[b];
    const ArrayCtx &x = actx[b % s.banks];  // a command in its operation keeps its slot
    u32 cmds_out = static_cast<u32>(bk.queue.size()) + bk.setup_cmds + cmds + (x.busy && x.bank == b ? 1 : 0);
    if (cmds_out > kBankCmdDepth) {
        fail_loud("bank %u NAND command queue overflow: %u commands outstanding, depth %u; command dropped", b,
                  cmds_out, kBankCmdDepth);
        return false;
    }
    u32 params_out = bk.queued_params + bk.setup_params + params;
    if (params_out > kBankParamDepth) {
        fail_loud("bank %u NAND parameter queue overflow: %u words outstanding, depth %u; command dropped", b,
                  params_out, kBankParamDepth);
        return false;
    }
    return true;
}

bool Model::bank_held(unsigned b) const
{
    if (faults.stalled[b]) return true;
    const BankState &bk = banks[b];
    if (!faults.erases_held || bk.queue.empty()) return false;
    const BankCmd &c = bk.queue.front();
    const u32 op = c.word & 15;
    return c.page == ~u64{0} && (op == u32(NandOp::erase) || op == u32(NandOp::erase2p));
}

bool Model::banks_have_work() const
{
    auto now = std::chrono::steady_clock::now();
    for (unsigned b = 0; b < kMaxBanks; ++b) {
        const BankState &bk = banks[b];
        if (bk.queue.empty() || bank_held(b) || faults.lost_bus || cut_pending || actx[b % s.banks].busy)
            continue;
        const BankCmd &c = bk.queue.front();
        if (c.page != ~u64{0}) {
            auto it = wbuf.pages.find(c.page);
            if (it != wbuf.pages.end() && !it->second.full()) continue;
        }
        if (latency_on() && c.done != std::chrono::steady_clock::time_point{} && c.done > now) continue;
        return true;
    }
    return false;
}

std::chrono::steady_clock::time_point Model::bank_next(unsigned b)
{
    using tp = std::chrono::steady_clock::time_point;
    BankState &bk = banks[b];
    if (bk.queue.empty() || bank_held(b) || faults.lost_bus || cut_pending || actx[b % s.banks].busy)
        return tp::max();
    BankCmd &c = bk.queue.front();
    if (c.page != ~u64{0}) {
        auto it = wbuf.pages.find(c.page);
        if (it != wbuf.pages.end() && !it->second.full()) return tp::max();  // the packetizer wakes it
    }
    if (!latency_on()) return tp{};
    if (c.done == tp{}) c.done = reserve(b, c);  // executes when its operation ends
    return c.done;
}

std::chrono::steady_clock::time_point Model::worker_next(unsigned w)
{
    auto t = std::chrono::steady_clock::time_point::max();
    for (unsigned b = w; b < kMaxBanks; b += s.banks) t = std::min(t, bank_next(b));
    return t;
}

void Model::poke_banks()
{
    if (!bank_workers_run()) return;
    for (unsigned w = 0; w < s.banks; ++w) {
        BankWorker &bw = bank_workers[w];
        ArrayCtx &x = actx[w];
        if (x.awaiting && x.fills_seen != pages_filled) {  // a page it may prepare
            // Once per fill: until the worker has looked, the card's worker
            // would otherwise poke it on every idle turn.
            if (x.fills_poked != pages_filled) {
                x.fills_poked = pages_filled;
                poke_mask |= 1u << w;
            }
            continue;
        }
        if (!bw.asleep || bw.poke || worker_next(w) >= bw.wake_at) continue;
        bw.poke = true;
        poke_mask |= 1u << w;
    }
}

void Model::notify_banks()
{
    unsigned m;
    {
        std::lock_guard<std::mutex> g(mu);
        m = poke_mask;
        poke_mask = 0;
    }
    for (unsigned w = 0; m; ++w, m >>= 1)
        if (m & 1) bank_workers[w].cv.notify_one();
}

bool Model::banks_idle()
{
    for (unsigned b = 0; b < kMaxBanks; ++b)
        if (actx[b % s.banks].busy || bank_next(b) != std::chrono::steady_clock::time_point::max()) return false;
    return true;
}

bool Model::banks_due(std::chrono::steady_clock::time_point end)
{
    for (unsigned w = 0; w < s.banks; ++w)
        if (actx[w].busy && actx[w].done_at <= end) return true;
    for (unsigned b = 0; b < kMaxBanks; ++b)
        if (bank_next(b) <= end) return true;
    return false;
}

// The timing registers count cycles of the NAND bus clock that the clock
// manager was programmed for; before it is programmed, of the controller
// clock.
u64 Model::ticks_ns(u64 ticks) const
{
    if (u32 ps = clock_period_ps()) return ticks * ps / 1000;
    return s.ctrl_clock_hz ? ticks * 1000000000ull / s.ctrl_clock_hz : 0;
}

u64 Model::array_time_ns(u32 time_reg) const { return ticks_ns(win[time_reg / 4]); }

// A bus cycle is its low and high halves plus one tick of the controller
// clock (register 0x1230), whatever the NAND clock: the controller's bus
// sequencer counts them.
u64 Model::bus_cycle_ps(bool data_in) const
{
    u64 ticks = u64{win[(data_in ? win::kTWriteLo : win::kTReadLo) / 4]} +
                win[(data_in ? win::kTWriteHi : win::kTReadHi) / 4] + 1;
    return s.ctrl_clock_hz ? ticks * 1000000000000ull / s.ctrl_clock_hz : 0;
}

u32 Model::bus_columns_of(const BankCmd &c) const
{
    u32 cols = 0;
    if (c.page != ~u64{0}) {
        auto it = wbuf.pages.find(c.page);
        if (it == wbuf.pages.end()) return 0;
        const PageBuf &pg = it->second;
        for (unsigned p = 0; p < pg.planes && p < 2; ++p) {
            u32 m = std::popcount(pg.pd[p].mask);
            if (m && pg.prog_mask[p]) cols += (pg.raw[p] + m - 1) / m;
        }
        return cols;
    }
    if (!is_read_op(c.word & 15)) return 0;
    for (std::size_t k = 0; k < c.rpd.size() && k < 2; ++k) {
        const PlaneDesc &d = c.rpd[k];
        u32 m = std::popcount(d.mask);
        if (m) cols += ((d.third & 127) + (d.len_word & 0xFFFF) * 8 + m - 1) / m;
    }
    return cols;
}

std::chrono::steady_clock::time_point Model::reserve(unsigned b, const BankCmd &c)
{
    BankState &bk = banks[b];
    auto ready = c.ready;
    u32 time_reg = 0;
    bool data_in = false;
    if (c.page != ~u64{0}) {
        auto pg = wbuf.pages.find(c.page);
        if (pg != wbuf.pages.end()) ready = std::max(ready, pg->second.filled);
        time_reg = win::kTProg;
        data_in = true;
    } else {
        u32 op = c.word & 15;
        if (op == u32(NandOp::erase) || op == u32(NandOp::erase2p)) time_reg = win::kTErase;
        if (op == u32(NandOp::read) || op == u32(NandOp::read2p)) time_reg = win::kTRead;
    }
    u32 cols = bus_columns_of(c);
    auto t = std::max(bk.busy_until, ready);
    auto array = std::chrono::nanoseconds(time_reg ? array_time_ns(time_reg) : 0);
    auto xfer = std::chrono::nanoseconds(u64{cols} * bus_cycle_ps(data_in) / 1000);
    if (!data_in) t += array;
    if (cols) t = bus_timeline.book(t, xfer);
    if (data_in) t += array;
    bk.busy_until = t;
    return t;
}

u32 Model::status_group() const
{
    u32 pad_count = win[win::kPadCount / 4];
    if (pad_count == 0 || pad_count > kMaxPads) pad_count = total_pads();
    return pad_count;
}

void Model::post_failure(unsigned b, u32 seq, const std::vector<u8> &st)
{
    std::vector<u32> rec(1 + st.size() / 4, 0);
    rec[0] = seq;
    for (size_t i = 0; i < st.size(); ++i) rec[1 + i / 4] |= u32{st[i]} << (8 * (i % 4));
    post(kCplCmdFailure + b, rec.data(), rec.size());
}

// Whether a pad leaves an erase or program undone, with the status it then
// reports: 0x00 when it does not answer, the write-protected status, or the
// failure status of an injected erase or program failure.
bool Model::pad_refuses(unsigned board_bank, unsigned pad, bool program, u8 *status) const
{
    if (!pad_answers(board_bank, pad)) {
        *status = 0x00;
        return true;
    }
    auto f = faults.pads.find(board_bank * kMaxPads + pad);
    if (f == faults.pads.end())
        return false;
    if (f->second.wp) {
        *status = kNandStatusProtected;
        return true;
    }
    if (program ? f->second.program_fail : f->second.erase_fail) {
        *status = kNandStatusOpFail;
        return true;
    }
    return false;
}

bool Model::array_op_powercut(bool *tear)
{
    if (faults.cut_after < 0) return false;
    if (faults.cut_after > 0) {
        --faults.cut_after;
        return false;
    }
    *tear = faults.cut_tear;
    faults.cut_after = -1;
    return true;
}

void Model::power_off(const char *why)
{
    log("power cut (%s): %zu page buffer(s) lost", why, wbuf.pages.size());
    faults.powered_off = true;
    faults.lost_bus = true;
    for (BankState &bk : banks) bk.queue.clear();
    wbuf_reset();
    streams_reset();
    dma_reset();
    cpl.fifo.clear();
    cmd.pending_bytes = 0;
}

namespace {

u32 row_of(const std::vector<u8> &a, std::size_t at)
{
    return a[at] | a[at + 1] << 8 | u32(a[at + 2]) << 16;
}

u32 col_of(const std::vector<u8> &a, std::size_t at) { return a[at] | a[at + 1] << 8; }

// Rows and columns of a READ2P's address bytes in the chips' form (see
// two_plane_read_form); false when the bytes are not of that form or repeat
// an address inconsistently.
bool two_plane_read_address(unsigned form, const std::vector<u8> &a, u32 rows[2], u32 col[2])
{
    if (form == 2 || form == 3) {
        if (a.size() != 20) return false;
        rows[0] = row_of(a, 0);
        rows[1] = row_of(a, 3);
        if (form == 2) {
            col[0] = col_of(a, 11);
            col[1] = col_of(a, 18);
            return col_of(a, 6) == 0 && col_of(a, 13) == 0 && row_of(a, 8) == rows[0] && row_of(a, 15) == rows[1];
        }
        col[0] = col_of(a, 6);
        col[1] = col_of(a, 13);
        return row_of(a, 8) == rows[0] && col_of(a, 11) == col[0] && row_of(a, 15) == rows[1] &&
               col_of(a, 18) == col[1];
    }
    if (a.size() != 10 && a.size() != 20) return false;
    col[0] = col_of(a, 0);
    rows[0] = row_of(a, 2);
    col[1] = col_of(a, 5);
    rows[1] = row_of(a, 7);
    return a.size() == 10 || std::equal(a.begin(), a.begin() + 10, a.begin() + 10);
}

}  // namespace

void Model::exec_erase(unsigned b, const BankCmd &c, std::vector<u8> &st)
{
    unsigned planes = (c.word & 15) == u32(NandOp::erase2p) ? 2 : 1;
    unsigned board_bank = b % s.banks;
    u32 group = (status_group() + 3) & ~3u;
    if (c.addr.size() < 3 * planes) {
        fail_loud("bank %u erase 0x%08x with %zu address bytes (needs %u); not performed", b, c.word,
                  c.addr.size(), 3 * planes);
        return;
    }
    u32 masks[2] = {~0u, ~0u};
    if (planes == 1 && !c.pwords.empty()) masks[0] = c.pwords.back().value;
    if (planes == 2 && c.pwords.size() >= 2) {
        masks[0] = c.pwords[c.pwords.size() - 2].value;
        masks[1] = c.pwords.back().value;
    }
    bool tear = false;
    bool cut = array_op_powercut(&tear);
    const NandShape &sh = store->shape();
    banks[b].reg.valid = false;
    for (unsigned p = 0; p < planes; ++p) {
        u32 block = row_of(c.addr, 3 * p) >> sh.pages_shift;
        for (unsigned pad = 0; pad < total_pads(); ++pad) {
            if (!(masks[p] & (1u << pad))) continue;
            if (pad_refuses(board_bank, pad, false, &st[p * group + pad])) continue;
            if (cut && !tear) continue;
            if (cut) {  // torn: the first half of the block's pages erased
                std::vector<u8> ff(sh.raw_page_bytes, 0xFF);
                std::vector<u8> cur(sh.raw_page_bytes);
                u32 pages = 1u << sh.pages_shift;
                // Program cannot set bits; rebuild the block with the rest kept.
                std::vector<std::vector<u8>> keep;
                for (u32 pg = pages / 2; pg < pages; ++pg) {
                    store->read(board_bank, pad, block, pg, 0, cur.data(), sh.raw_page_bytes);
                    keep.push_back(cur);
                }
                if (store->erase(board_bank, pad, block)) {
                    fail_loud("bank %u erase of block 0x%x outside the chip", b, block);
                    continue;
                }
                for (u32 pg = pages / 2; pg < pages; ++pg)
                    store->program(board_bank, pad, block, pg, 0, keep[pg - pages / 2].data(),
                                   sh.raw_page_bytes);
                continue;
            }
            if (store->erase(board_bank, pad, block))
                fail_loud("bank %u erase of block 0x%x outside the chip", b, block);
        }
    }
    if (cut) power_off(tear ? "erase torn" : "before an erase");
}

void Model::recycle_page(PageBuf &pg)
{
    wbuf.spare.push_back(std::move(pg.data));
    if (pg.whiten.capacity()) wbuf.whiten_spare.push_back(std::move(pg.whiten));
}

void Model::exec_program(unsigned b, const BankCmd &c, std::vector<u8> &st, bool chips_exist, u32 *bus_cols,
                         ArrayCtx &x)
{
    *bus_cols = 0;
    auto it = wbuf.pages.find(c.page);
    if (it == wbuf.pages.end()) return;
    PageBuf pg = std::move(it->second);
    recycle_page_node(it);
    BankState &bk = banks[b];
    bk.setup_cmds -= 1;
    bk.setup_params -= pg.params;
    bk.reg.valid = false;
    unsigned board_bank = b % s.banks;
    u32 group = (status_group() + 3) & ~3u;
    const NandShape &sh = store->shape();
    if (!chips_exist) {
        recycle_page(pg);
        return;
    }
    bool tear = false;
    bool cut = array_op_powercut(&tear);
    if (cut) cut_pending = true;  // no command starts after this one

    // Decided under mu: per plane its striping, and which pads take their
    // columns (pads outside the program mask, refusing or beyond the card
    // take none).
    struct Plane {
        u32 block, page, raw, m, cols, dmask;
        int parity;      // the parity pad, -1 none
        u32 programs;    // pads to program
    };
    Plane pl[2] = {};
    for (unsigned p = 0; p < pg.planes; ++p) {
        Plane &q = pl[p];
        q.block = pg.rows[p] >> sh.pages_shift;
        q.page = pg.rows[p] & ((1u << sh.pages_shift) - 1);
        q.raw = pg.raw[p];
        q.dmask = pg.pd[p].mask;
        q.m = std::popcount(q.dmask);
        u32 parity = pg.pd[p].third;
        q.parity = parity < kMaxPads && !(q.dmask & (1u << parity)) ? int(parity) : -1;
        if (q.m == 0) continue;
        q.cols = (q.raw + q.m - 1) / q.m;
        if (q.cols > sh.raw_page_bytes) {
            fail_loud("bank %u program of %u raw bytes over %u pads exceeds the %u-byte chip page", b, q.raw, q.m,
                      sh.raw_page_bytes);
            q.cols = sh.raw_page_bytes;
        }
        u32 pads = q.dmask | (q.parity >= 0 ? 1u << q.parity : 0);
        for (unsigned pad = 0; pad < kMaxPads; ++pad) {
            if (!(pads & (1u << pad))) continue;
            if (pad >= total_pads()) {
                fail_loud("bank %u program names pad %u, beyond the card's %u pads", b, pad, total_pads());
                continue;
            }
            if (!(pg.prog_mask[p] & (1u << pad))) continue;
            if (pad_group_masked(pad)) continue;  // a disabled pad takes nothing and passes
            if (pad_refuses(board_bank, pad, true, &st[p * group + pad])) continue;
            if (cut && !tear) continue;
            q.programs |= 1u << pad;
        }
        if (q.programs) *bus_cols += q.cols;  // the lanes move the plane's columns at once
    }
    u32 raw_total = pg.raw[0] + pg.raw[1];
    // The code of the ECC registers is built here, under mu; the encode
    // outside only reads it (the registers change at bring-up, not while
    // pages are programmed).
    const bool ecc = ecc_on();
    if (ecc) x.code = ecc_code_ref();
    // Encoded in place when the engine lays chunks as it did at the set-up;
    // else the data is gathered as it came.
    const bool in_place = ecc && pg.chunk && pg.chunk == ecc_data_chunk() && pg.gap == ecc_check_bytes();
    // Prepared ahead (whitened, check bytes computed) with the code and
    // whitening unit the registers still give; else the preparation is
    // undone first.
    bool encoded = false;
    if (pg.prepared) {
        if (in_place && pg.prepared == x.code && pg.prep_unit == whiten_unit())
            encoded = true;
        else
            whiten_units(pg.data.data(), pg.fill, pg.whiten, pg.chunk, pg.chunk + pg.gap, pg.prep_unit,
                         s.whitening_gen != 0);
        pg.prepared.reset();
    }
    if (pg.chunk && !in_place) {
        for (u32 k = 1; k * pg.chunk < pg.fill; ++k)
            std::memmove(pg.data.data() + k * pg.chunk, pg.data.data() + k * (pg.chunk + pg.gap),
                         std::min(pg.chunk, pg.fill - k * pg.chunk));
        pg.chunk = pg.gap = 0;
    }
    if (encoded) {
    } else if (in_place) {
        whiten(pg.data.data(), pg.fill, pg.whiten, pg.chunk, pg.chunk + pg.gap);
    } else {
        pg.data.resize(pg.fill);
        whiten(pg.data, pg.whiten);
    }
    std::vector<u8> &raw_bytes = x.encode_scratch;
    u32 n_cols_cut = cut ? 2 : 1;  // torn: the first half of the columns
    CleanRow marks[2];
    bool marked[2] = {false, false};
    bool outside_chip = false;

    // The array work: check bytes, striping, parity, the chips' contents.
    outside_lock(x, [&] {
        // Striping reads up to 8 bytes past the raw stream's end. With the
        // ECC engine bypassed the page buffer is the raw stream.
        const u8 *raw;
        if (in_place) {
            if (!encoded) ecc_encode_in_place(*x.code, pg);
            raw = pg.data.data();
        } else if (ecc) {
            ecc_encode(*x.code, pg.data, raw_total, raw_bytes);
            raw = raw_bytes.data();
        } else {
            pg.data.resize(raw_total + 8, 0xFF);
            raw = pg.data.data();
        }
        for (unsigned p = 0; p < pg.planes; raw += pl[p].raw, ++p) {
            const Plane &q = pl[p];
            if (q.m == 0 || q.programs == 0) continue;
            // A pad whose chip page reads erased takes its columns straight
            // into that page (the rest of it left erased); any other pad
            // through its chip buffer and a program.
            u32 claimed = 0;
            std::array<u64, kMaxPads> &ver = marks[p].ver;
            auto lane_of = [&](unsigned pad) {
                u8 *d = nullptr;
                if (!cut && (q.programs & (1u << pad))) d = store->claim(board_bank, pad, q.block, q.page, &ver[pad]);
                if (!d) return x.chip_buf(pad, q.cols);
                claimed |= 1u << pad;
                std::memset(d + q.cols, 0xFF, sh.raw_page_bytes - q.cols);
                return d;
            };
            // Raw byte i on the (i mod m + 1)-th data pad, column i / m;
            // the parity pad takes the XOR of each column.
            u8 *lanes[kMaxPads];
            unsigned j = 0;
            for (unsigned pad = 0; pad < kMaxPads; ++pad)
                if (q.dmask & (1u << pad)) lanes[j++] = lane_of(pad);
            u8 *par = q.parity >= 0 ? lane_of(unsigned(q.parity)) : nullptr;
            stripe(raw, q.raw, q.m, lanes, q.cols, par);
            for (unsigned pad = 0; pad < kMaxPads; ++pad) {
                if (!(q.programs & ~claimed & (1u << pad))) continue;
                if (store->program(board_bank, pad, q.block, q.page, 0, x.chip_scratch[pad].data(),
                                   q.cols / n_cols_cut))
                    outside_chip = true;
            }
            marked[p] = (q.dmask & ~claimed) == 0;
        }
    });
    // The planes whose data pads took their columns whole from the encoded
    // chunks (their chips read erased before).
    if (ecc && x.code->valid) {
        const EccCode &code = *x.code;
        const u32 r = code.D + code.E;
        // Raw bytes of the stream's chunks that were encoded.
        const u32 data_bytes = in_place ? pg.fill : static_cast<u32>(pg.data.size());
        const u32 coded = std::min(data_bytes / code.D, raw_total / r) * r;
        u32 start = 0;
        for (unsigned p = 0; p < pg.planes; start += pl[p].raw, ++p) {
            u64 key = u64{board_bank} << 40 | pg.rows[p];
            if (!marked[p]) {
                clean_rows.erase(key);
                continue;
            }
            CleanRow &m = marks[p];
            std::copy(code.key, code.key + 4, m.key);
            m.dmask = pl[p].dmask;
            m.raw = coded > start ? std::min(pl[p].raw, coded - start) : 0;
            m.phase = (r - start % r) % r;
            clean_rows[key] = m;
        }
    }
    if (outside_chip) fail_loud("bank %u program of row 0x%x outside the chip", b, pg.rows[0]);
    recycle_page(pg);
    if (cut) power_off(tear ? "program torn" : "before a program");
}

void Model::exec_read(unsigned b, const BankCmd &c, u32 *bus_cols, ArrayCtx &x)
{
    *bus_cols = 0;
    u32 op = c.word & 15;
    BankState &bk = banks[b];
    PageReg &reg = bk.reg;
    unsigned board_bank = b % s.banks;
    const NandShape &sh = store->shape();
    u32 subst = (c.word >> 5) & 31;
    bool poison = false;

    // Planes of the command and their columns.
    struct Piece {
        unsigned plane;
        u32 col;
    };
    struct Pieces {  // at most one per plane
        Piece v[2];
        std::size_t n = 0;
        void push_back(Piece p)
        {
            if (n < 2) v[n++] = p;
        }
        void clear() { n = 0; }
        std::size_t size() const { return n; }
        void resize(std::size_t k) { n = std::min(n, k); }  // shrinks only
        const Piece &operator[](std::size_t k) const { return v[k]; }
    } pieces;
    const std::vector<u8> &a = c.addr;
    auto plane_of_row = [&](u32 row) { return (row >> sh.pages_shift) & 1; };
    if (op == u32(NandOp::read)) {
        if (a.size() != 5) {
            fail_loud("bank %u READ with %zu address bytes (needs 5)", b, a.size());
            poison = true;
        } else {
            reg = PageReg{};
            reg.valid = true;
            reg.row[0] = row_of(a, 2);
            pieces.push_back({0, u32(a[0] | a[1] << 8)});
        }
    } else if (op == u32(NandOp::read2p)) {
        u32 rows[2], col[2];
        if (!two_plane_read_address(two_plane_read_form(part), a, rows, col)) {
            fail_loud("bank %u READ2P with %zu address bytes that are not the chips' two-plane form %u", b,
                      a.size(), two_plane_read_form(part));
            poison = true;
        } else {
            reg = PageReg{};
            reg.valid = true;
            reg.row[0] = rows[0];
            reg.row[1] = rows[1];
            for (unsigned p = 0; p < 2; ++p)
                if (c.rlen[p] != 0) pieces.push_back({p, col[p]});
            if (pieces.size() != c.rpd.size()) {  // lengths not given: descriptors in plane order
                pieces.clear();
                for (unsigned p = 0; p < c.rpd.size() && p < 2; ++p) pieces.push_back({p, col[p]});
            }
        }
    } else {
        unsigned plane = reg.plane;
        u32 col = reg.next_col[plane];
        bool ok = reg.valid;
        if (a.size() == 5) {
            u32 row = row_of(a, 2);
            plane = op == u32(NandOp::randread2p) ? plane_of_row(row) : (reg.row[1] == row ? 1 : 0);
            col = a[0] | a[1] << 8;
            if (ok && reg.row[plane] != row) {
                fail_loud("bank %u column-change read of row 0x%x, but its page register holds row 0x%x", b,
                          row, reg.row[plane]);
                poison = true;
            }
        } else if (a.size() == 2) {
            col = a[0] | a[1] << 8;
        } else if (!a.empty() || op == u32(NandOp::randread2p)) {
            fail_loud("bank %u column-change read 0x%08x with %zu address bytes", b, c.word, a.size());
            poison = true;
        }
        if (!ok) {
            fail_loud("bank %u column-change read 0x%08x from a page register that an erase, program or reset invalidated",
                      b, c.word);
            poison = true;
        }
        pieces.push_back({plane, col});
    }
    if (pieces.size() != c.rpd.size() && !poison) {
        fail_loud("bank %u read 0x%08x of %zu plane(s) came with %zu read plane descriptor(s)", b, c.word,
                  pieces.size(), c.rpd.size());
        pieces.resize(std::min(pieces.size(), c.rpd.size()));
    }

    u32 param_mask[2] = {~0u, ~0u};
    if (!c.pwords.empty()) {
        param_mask[0] = c.pwords.back().value;
        if (c.pwords.size() >= 2 && c.pwords[c.pwords.size() - 2].first) {
            param_mask[0] = c.pwords[c.pwords.size() - 2].value;
            param_mask[1] = c.pwords.back().value;
        }
    }

    // Decided under mu: each piece's chips, columns and pads; the page
    // register moves on.
    struct Piece2 {
        u32 n = 0;             // raw bytes
        bool dead = true;      // delivers 0xDE bytes
        u32 skip = 0, m = 0, block = 0, page = 0, row = 0, first = 0, ncols = 0, need = 0;
        u32 dmask = 0, answering = 0, garbled = 0;  // garbled: dead pads, reading garbage
        int subst = -1, ppad = -1;  // substituted pad and the parity pad it reads from
    };
    std::vector<u32> &chunk_start = x.chunk_scratch;  // in-page raw offset of each whole ECC chunk
    chunk_start.clear();
    u32 first_row = ~0u;
    Piece2 pc[2];
    std::size_t npieces = std::min<std::size_t>(c.rpd.size(), 2);
    bool rber = false;
    u32 raw_total = 0, dead_tail = 0;  // descriptors past the planes read 0xDE
    for (std::size_t k = 2; k < c.rpd.size(); ++k) {
        dead_tail += (c.rpd[k].len_word & 0xFFFF) * 8;
        rber |= (c.rpd[k].third >> 31) != 0;
    }
    for (std::size_t k = 0; k < npieces; ++k) {
        const PlaneDesc &d = c.rpd[k];
        Piece2 &q = pc[k];
        q.n = (d.len_word & 0xFFFF) * 8;
        raw_total += q.n;
        rber |= (d.third >> 31) != 0;
        if (poison || k >= pieces.size()) continue;
        unsigned plane = pieces[k].plane;
        u32 col = pieces[k].col;
        q.skip = d.third & 127;
        q.m = std::popcount(d.mask);
        q.row = reg.row[plane];
        if (q.m == 0 || q.row == ~0u) {
            fail_loud("bank %u read of plane %u without %s", b, plane, q.m ? "a loaded row" : "data pads");
            continue;
        }
        q.dead = false;
        if (first_row == ~0u) first_row = q.row;
        q.dmask = d.mask;
        q.block = q.row >> sh.pages_shift;
        q.page = q.row & ((1u << sh.pages_shift) - 1);
        q.first = col;
        u32 last = col + (q.skip + q.n + q.m - 1) / q.m;  // chip columns [first, last)
        q.need = last - col;
        if (last > sh.raw_page_bytes) {
            fail_loud("bank %u read past the chip page (columns %u..%u of %u)", b, col, last, sh.raw_page_bytes);
            last = sh.raw_page_bytes;
        }
        q.ncols = last > col ? last - col : 0;
        for (unsigned pad = 0; pad < kMaxPads; ++pad) {
            if (pad < total_pads() && pad_answers(board_bank, pad)) q.answering |= 1u << pad;
            auto f = faults.pads.find(board_bank * kMaxPads + pad);
            if (f != faults.pads.end() && f->second.dead) q.garbled |= 1u << pad;
        }
        if (ecc_on() && ecc_data_chunk()) {
            u32 r = ecc_data_chunk() + ecc_check_bytes();
            u32 start = col * q.m + q.skip;  // in-page raw offset of the piece
            for (u32 j = 0; j + r <= q.n; j += r) chunk_start.push_back(start + j);
        }
        if (subst != 31 && (d.mask & (1u << subst))) {
            u32 pm = param_mask[plane] & ~d.mask;
            if (std::popcount(pm) != 1) {
                fail_loud("bank %u read substitutes pad %u, but the pad mask 0x%x names no single parity pad", b,
                          subst, param_mask[plane]);
            } else {
                q.subst = int(subst);
                q.ppad = std::countr_zero(pm);
            }
        }
        reg.plane = plane;
        reg.next_col[plane] = col + q.need;
        *bus_cols += q.need;  // every lane moves the piece's columns at once
    }
    u32 raw_pieces = raw_total;
    raw_total += dead_tail;
    std::vector<u8> raw = rstream_buffer();
    // The pad of each raw byte (0xFF: none, or rebuilt from parity), made
    // only for a read that injected bit errors or the correction's per-pad
    // counts ask for.
    std::vector<u8> &pad_of = x.pad_scratch;
    pad_of.clear();
    auto fill_pad_of = [&] {
        pad_of.assign(raw_total, 0xFF);
        u8 *pad_at = pad_of.data();
        for (std::size_t k = 0; k < npieces; pad_at += pc[k].n, ++k) {
            const Piece2 &q = pc[k];
            if (q.dead) continue;
            // In-plane index i = skip + j lies on lane i mod m.
            unsigned j = 0;
            for (unsigned pad = 0; pad < kMaxPads; ++pad)
                if (q.dmask & (1u << pad)) {
                    u32 first = (j + q.m - q.skip % q.m) % q.m;  // this lane's first byte of the piece
                    if (first < q.n) pad_at[first] = int(pad) == q.subst ? 0xFF : static_cast<u8>(pad);
                    ++j;
                }
            for (u32 have = std::min(q.m, q.n); have < q.n; have *= 2)  // the lane pattern repeats
                std::memcpy(pad_at + have, pad_at, std::min(have, q.n - have));
        }
    };
    bool outside_chip = false;
    // The pieces that may join chunks exactly as a program encoded them:
    // every data pad read whole from a chip row marked clean under this
    // code, none garbled, none substituted, no bit errors injected.
    CleanRow mark_of[2];
    const CleanRow *mark[2] = {nullptr, nullptr};
    bool piece_clean[2] = {false, false};
    if (ecc_on()) x.code = ecc_code_ref();
    if (x.code && x.code->valid && !ecc_injects(board_bank))
        for (std::size_t k = 0; k < npieces; ++k) {
            const Piece2 &q = pc[k];
            if (q.dead || q.subst >= 0 || q.ncols != q.need || (q.garbled & q.dmask) || (q.dmask & ~q.answering))
                continue;
            auto it = clean_rows.find(u64{board_bank} << 40 | q.row);
            if (it == clean_rows.end() || it->second.dmask != q.dmask ||
                !std::equal(x.code->key, x.code->key + 4, it->second.key))
                continue;
            mark_of[k] = it->second;
            mark[k] = &mark_of[k];
        }

    // The array work: the chips' columns, substitution, the raw stream.
    const u64 gen = reset_gen;
    outside_lock(x, [&] {
        // Room past the pieces for a piece joined in place to run over.
        raw.resize(raw_total + 64);
        u8 *at = raw.data();
        for (std::size_t k = 0; k < npieces; ++k) {
            const Piece2 &q = pc[k];
            if (q.dead) {
                std::memset(at, 0xDE, q.n);
                at += q.n;
                continue;
            }
            // Every pad's columns [first, first + need); past the chip page,
            // or from a pad that does not answer, 0xFF; a dead pad garbles
            // what it reads.
            auto load = [&](unsigned pad) {
                u8 *v = x.chip_buf(pad, q.need);
                std::memset(v + q.ncols, 0xFF, q.need - q.ncols);
                if (!(q.answering & (1u << pad)) || q.ncols == 0) std::memset(v, 0xFF, q.ncols);
                else if (store->read(board_bank, pad, q.block, q.page, q.first, v, q.ncols)) outside_chip = true;
                if (q.garbled & (1u << pad))
                    for (u32 i = 0; i < q.ncols; ++i) v[i] ^= static_cast<u8>(0x5A ^ i);
                return v;
            };
            // A pad read whole from its chip page is joined straight out
            // of that page; substitution reads every pad into its buffer.
            const bool in_place = q.subst < 0 && q.ncols == q.need;
            const u8 *lanes[kMaxPads];
            unsigned j = 0;
            piece_clean[k] = mark[k] != nullptr;
            for (unsigned pad = 0; pad < kMaxPads; ++pad) {
                if (!(q.dmask & (1u << pad))) continue;
                const u8 *page = nullptr;
                u64 ver = 0;
                if (in_place && (q.answering & (1u << pad)) && !(q.garbled & (1u << pad)))
                    page = store->peek(board_bank, pad, q.block, q.page, &ver);
                if (!page || (mark[k] && mark[k]->ver[pad] != ver)) piece_clean[k] = false;
                lanes[j++] = page ? page + q.first : load(pad);
            }
            if (q.subst >= 0) {  // parity XOR the other data pads, column by column
                u8 *rec = x.chip_buf(unsigned(q.subst), q.need);
                const u8 *par = load(unsigned(q.ppad));
                std::memcpy(rec, par, q.ncols);
                for (unsigned pad = 0; pad < kMaxPads; ++pad)
                    if ((q.dmask & (1u << pad)) && int(pad) != q.subst) xor_into(rec, x.chip_scratch[pad].data(), q.ncols);
            }
            // In-plane index i = skip + j lies on lane i mod m, column i / m:
            // the lanes joined, then the piece's bytes from the skip on.
            // Joined in place when the piece starts at a column: the last
            // column's lanes past the piece, and the 8-byte stores, run into
            // what the next piece or the tail then writes, or the room past
            // them (fewer than 64 bytes).
            u64 joined = u64{q.need} * q.m;
            if (q.skip == 0) {
                join(lanes, q.m, q.need, at);
            } else {
                if (x.join_scratch.size() < joined + 8) x.join_scratch.resize(joined + 8);
                join(lanes, q.m, q.need, x.join_scratch.data());
                std::memcpy(at, x.join_scratch.data() + q.skip, q.n);
            }
            at += q.n;
        }
        std::memset(raw.data() + raw_pieces, 0xDE, dead_tail);
    });
    if (reset_gen != gen || faults.powered_off) return;  // dropped while the array worked: nothing posts
    raw.resize(raw_total);
    if (outside_chip) fail_loud("bank %u read of row 0x%x outside the chip", b, pc[0].row);
    if (ecc_injects(board_bank)) fill_pad_of();
    ecc_inject(board_bank, first_row, raw, pad_of, chunk_start);
    // Chunk i of the stream is known clean when it lies whole in a clean
    // piece, at a chunk start of its plane's program, inside that program.
    std::vector<u8> &chunk_known = x.chunk_known;
    chunk_known.clear();
    if (piece_clean[0] || piece_clean[1]) {
        const u32 r = x.code->D + x.code->E;
        chunk_known.assign(raw.size() / r, 0);
        u32 at = 0;  // stream offset of piece k
        for (std::size_t k = 0; k < npieces; at += pc[k].n, ++k) {
            if (!piece_clean[k]) continue;
            const Piece2 &q = pc[k];
            const CleanRow &m = *mark[k];
            const u32 start = q.first * q.m + q.skip;  // in-plane offset of the piece
            for (u32 i = (at + r - 1) / r; u64{i + 1} * r <= u64{at} + q.n; ++i) {
                u32 off = start + (i * r - at);
                if (off >= m.phase && (off - m.phase) % r == 0 && off + r <= m.raw) chunk_known[i] = 1;
            }
        }
    }
    ecc_precheck(raw, x);
    await_done(x);  // the data and its records come when the operation ends
    if (reset_gen != gen || faults.powered_off) return;
    if (pad_of.empty() && ecc_may_correct(x)) fill_pad_of();
    u32 per_pad[kMaxPads] = {};
    ecc_read(c.read_slot, c.chunk_tag, std::move(raw), pad_of, per_pad, c.whiten, x);
    if (rber) {
        u32 pads = status_group();
        u32 lanes = pads == 25 ? 24 : (pads + 7) & ~7u;
        static const u32 kSmall[14] = {0, 8, 8, 9, 9, 10, 12, 14, 14, 14, 14, 14, 14, 14};
        if (lanes < 14) lanes = kSmall[lanes];
        std::vector<u32> rec(1 + lanes, 0);
        // One word per lane: the read's data pads in mask order.
        u32 mask = c.rpd.empty() ? 0 : c.rpd[0].mask;
        u32 lane = 0;
        for (unsigned pad = 0; pad < kMaxPads && lane < lanes; ++pad)
            if (mask & (1u << pad)) rec[1 + lane++] = per_pad[pad];
        rec[0] = rstream.rber_seq++;
        post(0x30, rec.data(), rec.size());
    }
}

void Model::run_front(unsigned b, ArrayCtx &x)
{
    BankState &bk = banks[b];
    BankCmd c = std::move(bk.queue.front());
    bk.queue.pop_front();
    bk.executed = c.seq;
    ++counters.bank_commands;
    // The command keeps its queue slots until it is done.
    x.busy = true;
    x.bank = b;
    x.done_at = latency_on() ? c.done : std::chrono::steady_clock::time_point{};
    const u64 gen = reset_gen;
    bool report = exec_bank_cmd(b, c, x);
    x.busy = false;
    x.code.reset();
    if (reset_gen == gen) bk.queued_params -= c.params;  // a reset emptied the queues
    if (faults.powered_off) return;
    if (report) post((c.seq << 8) | (kCplBankCount + b));
    recycle_cmd(std::move(c));
}

bool Model::bank_workers_run() const { return mode == ExecMode::thread && latency_on(); }

unsigned Model::execute_banks()
{
    if (bank_workers_run()) return 0;
    unsigned n = 0;
    auto now = std::chrono::steady_clock::now();
    for (unsigned b = 0; b < kMaxBanks; ++b)
        while (bank_next(b) <= now) {
            // A bank worker may still be in its pass with this context,
            // between two of its own holds on mu: it gets its lock back.
            ArrayCtx &x = actx[b % s.banks];
            std::unique_lock<std::mutex> *const held = x.lk;
            x.lk = main_lk;
            run_front(b, x);
            x.lk = held;
            ++n;
            if (faults.powered_off) return n;
        }
    return n;
}

void Model::await_done(ArrayCtx &x)
{
    if (!x.lk || !x.cv || !latency_on()) return;
    while (!stop && !faults.powered_off && std::chrono::steady_clock::now() < x.done_at) {
        x.fills_seen = pages_filled;
        if (prepare_page(x.worker, x)) continue;
        x.awaiting = true;
        x.cv->wait_until(*x.lk, x.done_at);
        x.awaiting = false;
    }
}

bool Model::prepare_page(unsigned w, ArrayCtx &x)
{
    if (!ecc_on() || faults.powered_off) return false;
    std::shared_ptr<const EccCode> code = ecc_code_ref();
    if (!code->valid) return false;
    const u32 d = ecc_data_chunk(), e = ecc_check_bytes(), unit = whiten_unit();
    for (unsigned b = w; b < kMaxBanks; b += s.banks) {
        BankQueue &q = banks[b].queue;
        for (std::size_t i = 0; i < q.size() && i < 8; ++i) {
            const BankCmd &c = q.at(i);
            if (c.page == ~u64{0}) continue;
            auto it = wbuf.pages.find(c.page);
            if (it == wbuf.pages.end()) continue;
            PageBuf &pg = it->second;
            if (!pg.full() || pg.prepared || pg.preparing || pg.chunk != d || pg.gap != e) continue;
            // The data leaves the page while it is prepared: nothing else
            // touches a full page's data but its program, which runs on
            // this thread.
            const u64 id = c.page, gen = reset_gen;
            const u32 fill = pg.fill;
            std::vector<u8> data = std::move(pg.data);
            std::vector<u32> words = std::move(pg.whiten);
            pg.preparing = true;
            outside_lock(x, [&] {
                whiten_units(data.data(), fill, words, d, d + e, unit, s.whitening_gen != 0);
                ecc_encode_chunks(*code, data.data(), fill, d, e);
            });
            auto again = wbuf.pages.find(id);
            if (reset_gen != gen || again == wbuf.pages.end()) {  // dropped meanwhile
                wbuf.spare.push_back(std::move(data));
                return true;
            }
            PageBuf &p = again->second;
            p.data = std::move(data);
            p.whiten = std::move(words);
            p.preparing = false;
            p.prepared = code;
            p.prep_unit = unit;
            ++counters.pages_prepared;
            return true;
        }
    }
    return false;
}

bool Model::bank_worker_pass(unsigned w, ArrayCtx &x)
{
    // This worker's own hold on mu: a step that runs the banks meanwhile
    // (the execution mode changed) lends the context a lock of its own.
    std::unique_lock<std::mutex> *const lk = x.lk;
    bool any = false;
    for (bool ran = bank_workers_run(); ran;) {
        ran = false;
        for (unsigned b = w; b < kMaxBanks; b += s.banks) {
            // Started as its operation starts (reserved now if not yet).
            if (bank_next(b) == std::chrono::steady_clock::time_point::max()) continue;
            run_front(b, x);
            ran = any = true;
            // The results go out when the operation ends: a read's data to
            // the host as far as the read stream's order and the descriptors
            // let it, the completions; what is left (the write stream, a ring
            // without room) is the card's worker's.
            run_depacketizer();
            flush_completions();
            // Only what is left for the card's worker (the write stream, a
            // ring without room) wakes it: a command whose results all went
            // out leaves it asleep, and later register writes do not find a
            // stale mark of work either. With nothing left, every kick so
            // far is done, as after a pass of its own (host delays' catch-up
            // waits for that).
            work = has_work();
            if (!work) done_gen = rec_gen;
            kick();
            if (cv_waiters) cv.notify_all();
            lk->unlock();
            wake_worker();
            deliver_irq();
            lk->lock();
            if (stop || !bank_workers_run()) return true;
        }
    }
    return any;
}

bool Model::exec_bank_cmd(unsigned b, BankCmd &c, ArrayCtx &x)
{
    unsigned board_bank = b % s.banks;
    u32 dies = part ? part->dies : s.dies;
    bool exists = b < s.banks * dies;
    u32 op = c.word & 15;
    u32 pad_count = status_group();
    u32 group = (pad_count + 3) & ~3u;
    std::vector<u8> &st = x.status_scratch;  // one bank command at a time
    st.assign(2 * group, kNandStatusReady);
    bool flush = c.page != ~u64{0};
    u64 gen = reset_gen;
    if (!exists && op != u32(NandOp::noop)) {
        for (unsigned p = 0; p < pad_count; ++p) st[p] = st[group + p] = 0x00;
        u32 none;
        if (flush) exec_program(b, c, st, false, &none, x);  // releases the page; nothing answers
        else if (is_read_op(op)) rstream_fill(c.read_slot, std::vector<u8>());
    } else if (flush) {
        u32 cols;
        exec_program(b, c, st, true, &cols, x);
        counters.bus_columns += cols;
    } else {
        switch (static_cast<NandOp>(op)) {
        case NandOp::reset:
            banks[b].reg.valid = false;
            for (unsigned p = 0; p < pad_count; ++p) {
                if (pad_answers(board_bank, p)) chip_reset(chips[board_bank][p]);
                else st[p] = st[group + p] = 0x00;
            }
            break;
        case NandOp::noop: break;
        case NandOp::erase:
        case NandOp::erase2p:
            exec_erase(b, c, st);
            break;
        case NandOp::read:
        case NandOp::read2p:
        case NandOp::randread:
        case NandOp::randread2p: {
            u32 cols;
            exec_read(b, c, &cols, x);
            counters.bus_columns += cols;
            break;
        }
        case NandOp::equalize:
            // The first row holds each pad's first read-level value.
            if (!c.eq_rows.empty())
                for (unsigned p = 0; p < kMaxPads; ++p) eq_level[board_bank][p] = static_cast<s8>(c.eq_rows[0][p]);
            break;
        default: {
            bool &once = unmodelled_logged[op];
            if (!once) {
                log("bank command %s (0x%08x) is not modelled; completed without effect", op_name(op), c.word);
                once = true;
            }
            break;
        }
        }
    }
    await_done(x);
    if (faults.powered_off || reset_gen != gen) return false;  // dropped while the array worked
    bool failed = false;
    for (u8 v : st) failed |= v != kNandStatusReady;
    if (failed) post_failure(b, c.seq, st);
    return flush || (c.word & kBankCmdReport);
}

}  // namespace card::detail
