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
// Queue slots (kBankCmdDepth commands, kBankParamDepth parameter words per
// bank) are held from the command word until a count covering the command is
// posted: the driver sizes its work to these depths, and going past them is a
// loud failure.
//
// Bank numbers at or above the board's banks address die bank / banks of
// bank bank % banks when the chips have that many dies.
#include "model.h"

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
    pending_params = 0;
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

void Model::param_word() { ++pending_params; }

void Model::addr_cycle(unsigned bank, u32) { ++banks[bank].addr_cycles; }

void Model::bank_cmd_word(u32 word)
{
    unsigned b = word >> 28;
    u32 params = pending_params;
    pending_params = 0;
    if (b >= kMaxBanks) {
        bad("bank command 0x%08x names bank %u", word, b);
        return;
    }
    BankState &bk = banks[b];
    params += bk.addr_cycles;
    bk.addr_cycles = 0;
    if (!(win[win::kBankEnable / 4] & (1u << b))) {
        bad("bank command 0x%08x for bank %u, which is not enabled", word, b);
        return;
    }
    u32 cmds_out = static_cast<u32>(bk.queue.size()) + bk.unreported_cmds;
    if (cmds_out + 1 > kBankCmdDepth)
        fail_loud("bank %u NAND command queue overflow: %u commands outstanding, depth %u", b,
                  cmds_out + 1, kBankCmdDepth);
    u32 params_out = bk.queued_params + bk.unreported_params + params;
    if (params_out > kBankParamDepth)
        fail_loud("bank %u NAND parameter queue overflow: %u words outstanding, depth %u", b,
                  params_out, kBankParamDepth);
    bk.seq = (bk.seq + 1) & 0xFFFFFF;
    bk.queue.push_back({word, bk.seq, params});
    bk.queued_params += params;
    work = true;
}

bool Model::banks_have_work() const
{
    for (unsigned b = 0; b < kMaxBanks; ++b)
        if (!banks[b].queue.empty() && !faults.stalled[b]) return true;
    return false;
}

unsigned Model::execute_banks()
{
    unsigned n = 0;
    for (unsigned b = 0; b < kMaxBanks; ++b) {
        BankState &bk = banks[b];
        while (!bk.queue.empty() && !faults.stalled[b] && !faults.lost_bus) {
            BankCmd c = bk.queue.front();
            bk.queue.pop_front();
            bk.queued_params -= c.params;
            bk.executed = c.seq;
            ++bk.unreported_cmds;
            bk.unreported_params += c.params;
            ++counters.bank_commands;
            ++n;

            // Chips of the command: board bank, die.
            unsigned board_bank = b % s.banks;
            u32 dies = part ? part->dies : s.dies;
            bool exists = b < s.banks * dies;
            u32 op = c.word & 15;
            switch (static_cast<NandOp>(op)) {
            case NandOp::reset: {
                u32 pad_count = win[win::kPadCount / 4];
                if (pad_count == 0 || pad_count > kMaxPads) pad_count = total_pads();
                u32 group = (pad_count + 3) & ~3u;
                std::vector<u8> st(2 * group, kNandStatusReady);
                bool failed = false;
                for (unsigned p = 0; p < pad_count; ++p) {
                    if (exists && pad_answers(board_bank, p)) {
                        chip_reset(chips[board_bank][p]);
                    } else {
                        st[p] = st[group + p] = 0x00;
                        failed = true;
                    }
                }
                if (failed) {
                    std::vector<u32> rec(1 + st.size() / 4, 0);
                    rec[0] = c.seq;
                    for (size_t i = 0; i < st.size(); ++i) rec[1 + i / 4] |= u32{st[i]} << (8 * (i % 4));
                    post(kCplCmdFailure + b, rec.data(), rec.size());
                }
                break;
            }
            case NandOp::noop: break;
            default: {
                bool &once = unmodelled_logged[op];
                if (!once) {
                    log("bank command %s (0x%08x) is not modelled yet; completed without effect",
                        op_name(op), c.word);
                    once = true;
                }
                break;
            }
            }
            if (c.word & kBankCmdReport) {
                post((c.seq << 8) | (kCplBankCount + b));
                bk.unreported_cmds = 0;
                bk.unreported_params = 0;
            }
        }
    }
    return n;
}

}  // namespace card::detail
