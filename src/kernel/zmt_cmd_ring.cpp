// Command-ring entries, the doorbell and the builders of erase, flushed-page
// program, flush and pad commands.
#include "zmt_cmd_ring.h"

#include "kzmt_pci.h"
#include "zmt_channel.h"
#include "zmt_lebmap.h"
#include "zmt_resources.h"
#include "kzmt_log.h"
#include "zmt_chan_fail.h"

// Hardware register writes are queued as 64-bit ring entries, target in the high half and value in
// the low half, and reach the device only when the doorbell announces them. The builders push a
// command's parameters first, add them to pending_params, charge the command to a request or flush
// record, and push the command word last. Charging also advances the bank's 24-bit command number.
// The ring size must be a power of two, because the producer index wraps with a mask.
static inline void push_entry(struct zamtrel_channel *ch, u32 target, u32 value)
{
    ch->cmd_ring[ch->cmd_prod] = (u64)value | ((u64)target << 32);
    ch->cmd_prod = (ch->cmd_prod + 1) & (ZMT_CMD_RING_ENTRIES - 1);
}

void brevon_push_window(struct zamtrel_channel *ch, u32 window_off, u32 value)
{
    push_entry(ch, ZMT_BAR_WINDOW + window_off, value);
}

void brevon_push_bar(struct zamtrel_channel *ch, u32 bar_off, u32 value)
{
    push_entry(ch, bar_off, value);
}

// Does not count the word in pending_params; a caller that wants it charged adds it itself, as the
// erase builder does.
void brevon_push_bank_param(struct zamtrel_channel *ch, u32 value)
{
    brevon_push_window(ch, CSR_BANK_PARAM, value);
}

void brevon_push_bank_param_pair(struct zamtrel_channel *ch, u32 first, u32 second)
{
    brevon_push_window(ch, CSR_BANK_PARAM_FIRST, first);
    brevon_push_window(ch, CSR_BANK_PARAM, second);
}

void brevon_ring_doorbell(struct zamtrel_channel *ch)
{
    // The ring entries must be visible in memory before the device is told to fetch them.
    __sync_synchronize();
    // A producer index below the last rung one means the ring wrapped. The tail is announced
    // first, then the part from index 0: with cmd_rung two entries before the end and cmd_prod at
    // 3, the writes are 16 and 24 bytes. Equal indexes mean nothing new, so fewer than
    // ZMT_CMD_RING_ENTRIES entries may be pushed between two doorbells.
    if (ch->cmd_prod < ch->cmd_rung) {
        zmt_blk0_write(ch, ZMT_BAR_DOORBELL, (ZMT_CMD_RING_ENTRIES - ch->cmd_rung) * 8);
        ch->cmd_rung = 0;
    }
    if (ch->cmd_prod != ch->cmd_rung) {
        zmt_blk0_write(ch, ZMT_BAR_DOORBELL, (ch->cmd_prod - ch->cmd_rung) * 8);
        ch->cmd_rung = ch->cmd_prod;
    }
    __sync_synchronize();
}

// Charges a bank command word (and the parameters written since the last
// one) to the request or the flush record.
static void charge_bank_command(struct zamtrel_channel *ch, struct brevon_request *req,
                                struct brevon_flush_record *rec, u32 bank)
{
    // Taking and clearing the count here ties the parameters to this command, so a builder must
    // add all of its parameters before it charges and must charge once per command.
    u32 params = ch->pending_params;
    ch->pending_params = 0;
    if (req) {
        brevon_resources_use(ch, req, ZMT_RES_BANK_CMD + bank, 1);
        brevon_resources_use(ch, req, ZMT_RES_BANK_PARAM + bank, params);
        // This is the number the last line of the function gives the bank, so the request
        // remembers its newest command there. Both sides wrap from 0xFFFFFF to 0.
        req->cmd_last[bank] = (ch->bank_cmd[bank] + 1) & 0xFFFFFF;
        req->bank_mask |= 1u << bank;
    } else if (rec) {
        rec->record_used[ZMT_RES_BANK_CMD + bank] += 1;
        rec->record_used[ZMT_RES_BANK_PARAM + bank] += params;
        const u32 types[2] = {ZMT_RES_BANK_CMD + bank, ZMT_RES_BANK_PARAM + bank};
        for (u32 t : types) {
            // Going over the reservation fails the channel, but the counting goes on and the
            // caller still pushes its command word.
            if (rec->record_used[t] > rec->reserved[t]) {
                kzmt_print(KZMT_ERR "%s: Flush record used too many resources %d of type %s used, %d max\n",
                           zmt_chan_name(ch), (int)rec->record_used[t], brevon_resource_names[t],
                           (int)rec->reserved[t]);
                brevon_fail_channel(ch);
            }
        }
    }
    ch->bank_cmd[bank] = (ch->bank_cmd[bank] + 1) & 0xFFFFFF;
}

void brevon_end_bank_command(struct zamtrel_channel *ch, struct brevon_request *req, u32 bank)
{
    brevon_push_bank_param(ch, 0xFFFFFFFFu);
    charge_bank_command(ch, req, nullptr, bank);
    // Set after charging, so it holds the number of this very command and not of the one before.
    ch->bank_notified[bank] = ch->bank_cmd[bank];
    brevon_push_window(ch, CSR_BANK_CMD, (bank << 28) | 0x7effffb);
}

u32 brevon_row_address(const struct zamtrel_channel *ch, u16 leb, u16 page, u32 plane, u32 bank)
{
    // Page numbers interleave over the banks, so the shift drops the bank part and leaves the page
    // within the block.
    u32 page_bits = page >> ch->bank_shift;
    if (ch->nand.page_pair && ch->slc_emulation)
        page_bits = brevon_slc_page_map(page_bits, ch->geom.block_num_pages, 0);
    u32 planes = ch->geom.planes ? ch->geom.planes : 1;
    // Planes alternate by block number. With leb 10, a range base of 4 and two planes, plane 1 is
    // block 14 * 2 + 1 = 29; with ppb_shift 8 and page 5 the row is 29 * 256 + 5 = 0x1D05. A remap
    // works on the block number, so it must run before the shift.
    u32 block = (leb + ch->geom.block_range_base) * planes + (plane ? 1 : 0);
    if (ch->nand.block_remap)
        block = ch->nand.block_remap(block);
    u32 row = (block << ch->nand.ppb_shift) | page_bits;
    // Banks from board_banks upwards address the other die through an extra row bit; a board_banks
    // of 0 turns this off.
    if (ch->nand.die_select && ch->board_banks && bank >= ch->board_banks)
        row |= ch->nand.die_select;
    return row;
}

static void push_row(struct zamtrel_channel *ch, u32 bank, u32 row)
{
    // Each bank has its own register group 0x20 apart, so bank 2 uses 0x95c. The three address
    // cycles go to the same register, lowest byte first: row 0x1D05 is sent as 05, 1D, 00. Row
    // bits above 23 are not sent.
    u32 reg = 0x910 + 0x20 * bank + 0xc;
    for (int i = 0; i < 3; i++)
        brevon_push_window(ch, reg, brevon_addr_cycle_word((u8)(row >> (8 * i))));
    ch->pending_params += 3;
}

// The two rows of an erase or program in the part's two-plane mode.
static void two_plane_rows(const struct zamtrel_channel *ch, u16 leb, u16 page, u32 bank, u32 *r0, u32 *r1)
{
    *r0 = brevon_row_address(ch, leb, page, 0, bank);
    *r1 = brevon_row_address(ch, leb, page, 1, bank);
    // In this mode the lowest block bit is forced to 0 for the first row and 1 for the second,
    // whatever a block remap made of it.
    if (ch->nand.two_plane == 2) {
        *r0 &= ~(1u << ch->nand.ppb_shift);
        *r1 |= 1u << ch->nand.ppb_shift;
    }
}

void brevon_build_erase(struct zamtrel_channel *ch, struct brevon_request *req, u16 leb)
{
    // A null request is accepted: the masks then come from the map, and charging only advances the
    // bank's command number.
    bool all = req && (req->flags & BREVON_RF_ALL_PADS);
    // A shift by 32 is undefined in C++, so 32 or more pads take the full mask directly; 20 pads
    // give 0xFFFFF.
    u32 all_mask = ch->geom.total_pads >= 32 ? 0xFFFFFFFFu : (1u << ch->geom.total_pads) - 1;
    for (u32 b = 0; b < ch->geom.banks && b < ZMT_BANKS_MAX; b++) {
        ch->bank_stale[b] = 3;
        bool two = ch->geom.planes > 1;
        u32 r0, r1;
        if (two) {
            two_plane_rows(ch, leb, 0, b, &r0, &r1);
            push_row(ch, b, r0);
            push_row(ch, b, r1);
            u32 m0 = all ? all_mask : zmt_leb_map_bank_pad_mask(ch, leb, b);
            // The second plane's mask is at the odd index, 2 * b + 1. Without a map record it is
            // 0.
            u32 m1 = all ? all_mask : zmt_leb_map_get_record(ch, leb) ? zmt_leb_map_get_record(ch, leb)->pad_mask[2 * b + 1] : 0;
            brevon_push_bank_param_pair(ch, m0, m1);
            ch->pending_params += 2;
        } else {
            push_row(ch, b, brevon_row_address(ch, leb, 0, 0, b));
            brevon_push_bank_param(ch, all ? all_mask : zmt_leb_map_bank_pad_mask(ch, leb, b));
            ch->pending_params += 1;
        }
        // Two planes charge 3 + 3 + 2 = 8 parameters and one plane 3 + 1 = 4, the same totals as
        // the matching program commands.
        charge_bank_command(ch, req, nullptr, b);
        brevon_push_window(ch, CSR_BANK_CMD, (b << 28) | 0x7effff0 | (two ? BREVON_NAND_ERASE2P : BREVON_NAND_ERASE));
    }
}

// A zero divisor gives 0, so a bank with no data pads yields a zero length instead of a division
// trap.
static inline u32 div_up(u32 a, u32 b) { return b ? (a + b - 1) / b : 0; }

u32 brevon_push_write_plane_descriptor(struct zamtrel_channel *ch, u16 leb, u32 bank, u32 plane)
{
    struct zmt_leb_map_record *rec = zmt_leb_map_get_record(ch, leb);
    u32 R = zmt_plane_raw_capacity(ch, leb, bank, plane);
    u32 mask = zmt_leb_map_data_mask(ch, leb, bank);
    u32 m = (u32)__builtin_popcount(mask);
    u32 u = ch->geom.alignment ? ch->geom.alignment : 8;
    u32 L = ch->geom.hw_lanes;
    u32 W = ch->geom.second_alignment ? ch->geom.second_alignment : 8;
    u32 A = ch->geom.alignment ? ch->geom.alignment : 8;
    // The capacity is spread over the data pads and rounded up to whole alignment units. With R
    // 10000, 20 pads, u, L and W all 8: 500 per pad, q = 63, the high field is 504, the low field
    // 1250 and the result 4032. The low field must fit 16 bits or it would run into the high one.
    u32 q = div_up(div_up(R, m), u);
    brevon_push_window(ch, 0x1548, ((q * u * L / W) << 16) | (R / A));
    brevon_push_window(ch, 0x1580, mask);
    brevon_push_window(ch, 0x1584, rec ? rec->parity_pad[bank] : 0xFFFFFFFFu);
    return q * u * L;
}

void brevon_build_flush_program(struct zamtrel_channel *ch, struct brevon_flush_record *rec, zmt_paddr pos)
{
    struct zmt_paddr_rec a = zmt_paddr_unpack(pos);
    u32 banks = ch->geom.banks ? ch->geom.banks : 1;
    // The bank comes from the position's page, while the row below uses the record's phys_page;
    // with 4 banks, page 13 goes to bank 1.
    u32 b = a.page % banks;
    u32 lanes = ch->geom.hw_lanes ? ch->geom.hw_lanes : 1;
    u32 s0 = brevon_push_write_plane_descriptor(ch, a.leb, b, 0);
    struct zmt_leb_map_record *r = zmt_leb_map_get_record(ch, a.leb);
    if (ch->geom.planes <= 1) {
        // Dividing by the lanes undoes the multiplication in the descriptor, leaving the length q
        // * u.
        brevon_push_window(ch, 0xd04, s0 / lanes);
        u32 row = brevon_row_address(ch, a.leb, rec->phys_page, 0, b);
        for (u32 i = 0; i < 3; i++)
            brevon_push_window(ch, 0xdc0 + 4 * i, brevon_addr_cycle_word((u8)(row >> (8 * i))));
        ch->pending_params += 3;
        brevon_push_window(ch, 0xdb8, r ? r->pad_mask[2 * b] : 0);
        ch->pending_params += 1;
        charge_bank_command(ch, nullptr, rec, b);
        // The cached form is chosen only here; the two-plane branch does not look at write_flag.
        u32 op = rec->write_flag ? BREVON_NAND_CACHEPROGRAM : BREVON_NAND_PROGRAM;
        brevon_push_window(ch, 0xd00, (b << 28) | 0x7effff0 | op);
    } else {
        u32 s1 = brevon_push_write_plane_descriptor(ch, a.leb, b, 1);
        brevon_push_window(ch, 0xd04, s0 / lanes);
        brevon_push_window(ch, 0xd08, s1 / lanes);
        u32 r0, r1;
        two_plane_rows(ch, a.leb, rec->phys_page, b, &r0, &r1);
        for (u32 i = 0; i < 3; i++)
            brevon_push_window(ch, 0xdc0 + 4 * i, brevon_addr_cycle_word((u8)(r0 >> (8 * i))));
        for (u32 i = 0; i < 3; i++)
            brevon_push_window(ch, 0xdcc + 4 * i, brevon_addr_cycle_word((u8)(r1 >> (8 * i))));
        ch->pending_params += 6;
        // With two planes the first mask goes to 0xdbc and the second to 0xdb8, the register that
        // takes the sole mask in the one-plane case.
        brevon_push_window(ch, 0xdbc, r ? r->pad_mask[2 * b] : 0);
        brevon_push_window(ch, 0xdb8, r ? r->pad_mask[2 * b + 1] : 0);
        ch->pending_params += 2;
        charge_bank_command(ch, nullptr, rec, b);
        brevon_push_window(ch, 0xd00, (b << 28) | 0x7effff0 | BREVON_NAND_PROGRAM2P);
    }
}

void brevon_push_flush_command(struct zamtrel_channel *ch, struct brevon_flush_record *rec)
{
    u32 bank = rec->bank;
    ch->bank_stale[bank] = 1;
    // The number is advanced here without charge_bank_command, so neither pending_params nor the
    // record's usage changes. The record and bank_notified both get the new number.
    ch->bank_cmd[bank] = (ch->bank_cmd[bank] + 1) & 0xFFFFFF;
    rec->cmd = ch->bank_cmd[bank];
    ch->bank_notified[bank] = ch->bank_cmd[bank];
    brevon_push_window(ch, 0xd0c, 55);
}

u32 brevon_push_pad_commands(struct zamtrel_channel *ch, u32 p)
{
    u32 unit = ch->geom.alignment ? ch->geom.alignment : 8;
    u32 r = p % 4096;
    u32 n = 0;
    // Whole 4096 blocks go out as one repeated command, the rest as a second. For p = 10000 and
    // unit 8, (p >> 9) & ~7 is 16, a repeat count of 2 placed at bit 3, and the rest is 1808 / 8 =
    // 226 units. The count stays clear of the length field at bit 18 only while p is below 2^27.
    if (p > 4095) {
        brevon_push_window(ch, CSR_PKT_CMD, ((4096 / unit) << 18) | ((p >> 9) & ~7u) | 0x10000001);
        n++;
        if (r > 0) {
            brevon_push_window(ch, CSR_PKT_CMD, ((r / unit) << 18) | 0x10000009);
            n++;
        }
    } else {
        // A length of 0 also lands here and still pushes one command, so the result is 1 or 2.
        brevon_push_window(ch, CSR_PKT_CMD, ((r / unit) << 18) | 0x10000009);
        n++;
    }
    ch->pkt_cmd_counter += n;
    return n;
}

void brevon_push_dma_descriptor(struct zamtrel_channel *ch, u64 bus, u32 length, u32 direction, u32 last)
{
    u32 base = direction ? 0x2000 : 0x0000;
    // The top bit marks the last descriptor, so a length must stay below 2^31.
    brevon_push_bar(ch, base + 0x18, length | (last ? 0x80000000u : 0));
    brevon_push_bar(ch, base + 0x20, (u32)bus);
    brevon_push_bar(ch, base + 0x24, (u32)(bus >> 32));
    ch->dma_desc_count[direction ? 1 : 0]++;
}

u32 brevon_paired_page_stride(const struct zamtrel_channel *ch)
{
    // Two pages further on the same bank is 2 * banks page numbers, for example 8 with 4 banks; 0
    // means the part needs no pairing.
    return ch->nand.paired_program ? 2 * ch->geom.banks : 0;
}

void brevon_set_default_packet_type(struct zamtrel_channel *ch, u32 type)
{
    ch->default_read_opcode = (u8)type;
}
