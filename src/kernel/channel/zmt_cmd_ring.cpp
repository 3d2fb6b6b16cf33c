// Command-ring entries, the doorbell and the builders of erase, flushed-page
// program, flush and pad commands.
#include "channel/zmt_cmd_ring.h"
#include "channel/zmt_whitening.h"

#include "kzmt_log.h"
#include "kzmt_pci.h"
#include "channel/lebmap/zmt_lebmap.h"
#include "channel/zmt_chan_fail.h"
#include "channel/zmt_channel.h"
#include "channel/zmt_req_engine.h"
#include "channel/zmt_resources.h"

// Turns NAND and DMA work into 64-bit command-ring entries, with the target in the upper half and
// the value in the lower. A bank command is built by pushing its address cycles and pad masks,
// charging the bank's queue resources, then pushing the command word. The device learns of new
// entries only through brevon_ring_doorbell. Reads are cut by page and plane and reuse a page the
// bank still holds where they can, while a DMA cursor describes the host memory separately. The
// builders share the channel's counters, pending_params and per-bank page state, so calls on one
// channel must be serialized by the caller.
static inline void push_entry(struct zamtrel_channel *ch, u32 target, u32 value)
{
    ch->cmd_ring[ch->cmd_prod] = (u64)value | ((u64)target << 32);
    // The mask wraps the index correctly only while the ring size is a power of two.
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

void brevon_push_bank_param(struct zamtrel_channel *ch, u32 value)
{
    brevon_push_window(ch, CSR_BANK_PARAM, value);
}

// The pair goes out in two different registers, and the second value uses the same register as a
// single parameter, so the first one has to be written before it.
void brevon_push_bank_param_pair(struct zamtrel_channel *ch, u32 first, u32 second)
{
    brevon_push_window(ch, CSR_BANK_PARAM_FIRST, first);
    brevon_push_window(ch, CSR_BANK_PARAM, second);
}

// Tells the device how many bytes were added since the last ring, at 8 bytes an entry. A batch
// that wrapped takes two writes: on a ring of 16 with cmd_rung 14 and cmd_prod 3, the first write
// announces 2 entries (16 bytes) up to the end and the second 3 entries (24 bytes) from the start.
// With nothing new, no doorbell is written. Equal indices mean an empty batch, so fewer than a
// full ring of entries may be waiting.
void brevon_ring_doorbell(struct zamtrel_channel *ch)
{
    // The entries must be visible in memory before the doorbell write lets the device fetch them.
    __sync_synchronize();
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
    u32 params = ch->pending_params;
    // Cleared whoever pays, even when neither a request nor a record is given, so that these
    // parameters are not charged again to the next command.
    ch->pending_params = 0;
    if (req) {
        brevon_resources_use(ch, req, ZMT_RES_BANK_CMD + bank, 1);
        brevon_resources_use(ch, req, ZMT_RES_BANK_PARAM + bank, params);
        // This is the number the count reaches at the end of the function. Both wrap at 24 bits,
        // so 0xFFFFFF is followed by 0.
        req->cmd_last[bank] = (ch->bank_cmd[bank] + 1) & 0xFFFFFF;
        req->bank_mask |= 1u << bank;
    } else if (rec) {
        rec->record_used[ZMT_RES_BANK_CMD + bank] += 1;
        rec->record_used[ZMT_RES_BANK_PARAM + bank] += params;
        const u32 types[2] = {ZMT_RES_BANK_CMD + bank, ZMT_RES_BANK_PARAM + bank};
        for (u32 t : types) {
            // A record lives on an amount reserved beforehand. Going past it means the accounting
            // no longer matches the queue, so the channel is failed rather than left to overrun.
            if (rec->record_used[t] > rec->reserved[t]) {
                kzmt_print(KZMT_ERR "%s: Flush record used too many resources %d of type %s used, %d max\n",
                           zmt_chan_name(ch), (int)rec->record_used[t], brevon_resource_names[t],
                           (int)rec->reserved[t]);
                brevon_fail_channel(ch);
            }
        }
        // A program set-up holds its queue slot but takes no number in the
        // bank's count: the controller numbers the page's flush command
        // (brevon_push_flush_command), which is what completes the page.
        return;
    }
    ch->bank_cmd[bank] = (ch->bank_cmd[bank] + 1) & 0xFFFFFF;
}

void brevon_end_bank_command(struct zamtrel_channel *ch, struct brevon_request *req, u32 bank)
{
    brevon_push_bank_param(ch, 0xFFFFFFFFu);
    charge_bank_command(ch, req, nullptr, bank);
    // Must follow the charge, which advances bank_cmd, so that the notified mark holds this
    // command's own number.
    ch->bank_notified[bank] = ch->bank_cmd[bank];
    brevon_push_window(ch, CSR_BANK_CMD, (bank << 28) | 0x7effffb);
}

// Packs block and page into the row the part expects. Successive pages rotate over the banks, so
// the low bank_shift bits of the page are dropped. For example, with bank_shift 2, two planes,
// ppb_shift 8 and block_range_base 0, LEB 10 page 13 on plane 1 gives block 21 and page 3, so row
// 0x1503, provided no SLC map, block remap or die select applies.
u32 brevon_row_address(const struct zamtrel_channel *ch, u16 leb, u16 page, u32 plane, u32 bank)
{
    u32 page_bits = page >> ch->bank_shift;
    // In SLC emulation on a part with paired pages, the page within the block is translated first;
    // the block number is not affected.
    if (ch->nand.page_pair && ch->slc_emulation)
        page_bits = brevon_slc_page_map(page_bits, ch->geom.block_num_pages, 0);
    u32 planes = ch->geom.planes ? ch->geom.planes : 1;
    u32 block = (leb + ch->geom.block_range_base) * planes + (plane ? 1 : 0);
    // The remap sees the final physical block number, with range base and plane already in it, so
    // it has to come after both.
    if (ch->nand.block_remap)
        block = ch->nand.block_remap(block);
    u32 row = (block << ch->nand.ppb_shift) | page_bits;
    // Banks from board_banks upward share the row layout of the lower ones and differ by the die
    // select bits alone.
    if (ch->nand.die_select && ch->board_banks && bank >= ch->board_banks)
        row |= ch->nand.die_select;
    return row;
}

static void push_row(struct zamtrel_channel *ch, u32 bank, u32 row)
{
    // The three cycles go to the same bank register, low byte first: row 0x1503 is sent as 0x03,
    // 0x15, 0x00. Their order therefore carries the meaning. The count in pending_params is picked
    // up by the next charge_bank_command.
    u32 reg = zmt_csr_bank_addr(bank);
    for (int i = 0; i < 3; i++)
        brevon_push_window(ch, reg, brevon_addr_cycle_word((u8)(row >> (8 * i))));
    ch->pending_params += 3;
}

// The two rows of an erase or program in the part's two-plane mode.
static void two_plane_rows(const struct zamtrel_channel *ch, u16 leb, u16 page, u32 bank, u32 *r0, u32 *r1)
{
    *r0 = brevon_row_address(ch, leb, page, 0, bank);
    *r1 = brevon_row_address(ch, leb, page, 1, bank);
    // In this mode the lowest block bit is forced to 0 for the first row and 1 for the second, so
    // the pair differs in that bit whatever a block remap returned.
    if (ch->nand.two_plane == 2) {
        *r0 &= ~(1u << ch->nand.ppb_shift);
        *r1 |= 1u << ch->nand.ppb_shift;
    }
}

// Queues one erase for each bank of the LEB. With two planes, a single two-plane command carries
// both rows and both pad masks. BREVON_RF_ALL_PADS replaces the masks of the LEB map by every pad
// of the geometry, while a LEB without a map record gives 0 for the second plane.
void brevon_build_erase(struct zamtrel_channel *ch, struct brevon_request *req, u16 leb)
{
    bool all = req && (req->flags & BREVON_RF_ALL_PADS);
    // Shifting a 32-bit value by 32 is undefined in C++, so 32 pads or more take the full mask
    // directly; 10 pads give 0x3FF.
    u32 all_mask = ch->geom.total_pads >= 32 ? 0xFFFFFFFFu : (1u << ch->geom.total_pads) - 1;
    for (u32 b = 0; b < ch->geom.banks && b < ZMT_BANKS_MAX; b++) {
        // Any non-zero value makes brevon_build_read start a full read, since the page the bank
        // held no longer counts as loaded.
        ch->bank_stale[b] = 3;
        bool two = ch->geom.planes > 1;
        u32 r0, r1;
        if (two) {
            two_plane_rows(ch, leb, 0, b, &r0, &r1);
            push_row(ch, b, r0);
            push_row(ch, b, r1);
            u32 m0 = all ? all_mask : zmt_leb_map_bank_pad_mask(ch, leb, b);
            u32 m1 = all ? all_mask : zmt_leb_map_get_record(ch, leb) ? zmt_leb_map_get_record(ch, leb)->pad_mask[2 * b + 1] : 0;
            brevon_push_bank_param_pair(ch, m0, m1);
        } else {
            push_row(ch, b, brevon_row_address(ch, leb, 0, 0, b));
            brevon_push_bank_param(ch, all ? all_mask : zmt_leb_map_bank_pad_mask(ch, leb, b));
        }
        charge_bank_command(ch, req, nullptr, b);
        brevon_push_window(ch, CSR_BANK_CMD, (b << 28) | 0x7effff0 | (two ? BREVON_NAND_ERASE2P : BREVON_NAND_ERASE));
    }
}

// A zero divisor yields 0, which lets a bank with no data pads pass through the size computations
// without a division fault.
static inline u32 div_up(u32 a, u32 b) { return b ? (a + b - 1) / b : 0; }

// Describes how a plane's raw bytes spread over its data pads and returns the padded transfer
// size. Each pad gets an equal share, rounded up to the alignment, and the transfer spans all
// hardware lanes. With R 16384, 7 data pads, alignment 8 and 8 lanes, a pad needs 2341 bytes,
// rounded up to 2344, and 18752 is returned. The caller divides that by the lanes for the program
// length.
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
    u32 q = div_up(div_up(R, m), u);
    brevon_push_window(ch, CSR_WR_PLANE_LEN, ((q * u * L / W) << 16) | (R / A));
    brevon_push_window(ch, CSR_WR_PLANE_DATA_MASK, mask);
    // Without a map record the parity mask is all ones.
    brevon_push_window(ch, CSR_WR_PLANE_PARITY_MASK, rec ? rec->parity_pad[bank] : 0xFFFFFFFFu);
    return q * u * L;
}

// Queues the set-up of a page program: whitening, plane descriptors, lengths, addresses, pad masks
// and then the program word. The bank and the whitening follow the logical page in pos, while the
// row uses rec->phys_page, so the two must not be swapped. The page is completed later by
// brevon_push_flush_command.
void brevon_build_flush_program(struct zamtrel_channel *ch, struct brevon_flush_record *rec, zmt_paddr pos)
{
    struct zmt_paddr_rec a = zmt_paddr_unpack(pos);
    zmt_whitening_write_cmds(ch, a.leb, 0, zmt_page_capacity(ch, a.leb, a.page), a.page);
    u32 banks = ch->geom.banks ? ch->geom.banks : 1;
    u32 b = a.page % banks;
    u32 lanes = ch->geom.hw_lanes ? ch->geom.hw_lanes : 1;
    u32 s0 = brevon_push_write_plane_descriptor(ch, a.leb, b, 0);
    struct zmt_leb_map_record *r = zmt_leb_map_get_record(ch, a.leb);
    if (ch->geom.planes <= 1) {
        brevon_push_window(ch, CSR_PROG_LEN0, s0 / lanes);
        u32 row = brevon_row_address(ch, a.leb, rec->phys_page, 0, b);
        for (u32 i = 0; i < 3; i++)
            brevon_push_window(ch, zmt_csr_prog_addr(i), brevon_addr_cycle_word((u8)(row >> (8 * i))));
        ch->pending_params += 3;
        brevon_push_window(ch, CSR_PROG_PAD_MASK_A, r ? r->pad_mask[2 * b] : 0);
        ch->pending_params += 1;
        charge_bank_command(ch, nullptr, rec, b);
        // Only the single-plane path selects cache program from write_flag; the two-plane path has
        // one program form.
        u32 op = rec->write_flag ? BREVON_NAND_CACHEPROGRAM : BREVON_NAND_PROGRAM;
        brevon_push_window(ch, CSR_PROG_CMD, (b << 28) | 0x7effff0 | op);
    } else {
        u32 s1 = brevon_push_write_plane_descriptor(ch, a.leb, b, 1);
        brevon_push_window(ch, CSR_PROG_LEN0, s0 / lanes);
        brevon_push_window(ch, CSR_PROG_LEN1, s1 / lanes);
        u32 r0, r1;
        two_plane_rows(ch, a.leb, rec->phys_page, b, &r0, &r1);
        for (u32 i = 0; i < 3; i++)
            brevon_push_window(ch, zmt_csr_prog_addr(i), brevon_addr_cycle_word((u8)(r0 >> (8 * i))));
        for (u32 i = 0; i < 3; i++)
            brevon_push_window(ch, zmt_csr_prog_addr(3 + i), brevon_addr_cycle_word((u8)(r1 >> (8 * i))));
        ch->pending_params += 6;
        // With two planes, register B takes the first plane's pad mask and A the second's, whereas
        // the single-plane path puts its only mask in A.
        brevon_push_window(ch, CSR_PROG_PAD_MASK_B, r ? r->pad_mask[2 * b] : 0);
        brevon_push_window(ch, CSR_PROG_PAD_MASK_A, r ? r->pad_mask[2 * b + 1] : 0);
        // Both masks count as parameters as well as the six address cycles, so the record is
        // charged eight in all.
        ch->pending_params += 2;
        charge_bank_command(ch, nullptr, rec, b);
        brevon_push_window(ch, CSR_PROG_CMD, (b << 28) | 0x7effff0 | BREVON_NAND_PROGRAM2P);
    }
}

// Gives the page its completion number. The set-up was charged without advancing bank_cmd, so the
// number is taken here and kept in rec->cmd. The notified mark moves along with it, which restarts
// the spacing used by read_word.
void brevon_push_flush_command(struct zamtrel_channel *ch, struct brevon_flush_record *rec)
{
    u32 bank = rec->bank;
    // The program invalidates what the bank held, so the next read may not continue from it.
    ch->bank_stale[bank] = 1;
    ch->bank_cmd[bank] = (ch->bank_cmd[bank] + 1) & 0xFFFFFF;
    rec->cmd = ch->bank_cmd[bank];
    ch->bank_notified[bank] = ch->bank_cmd[bank];
    brevon_push_window(ch, CSR_FLUSH_CMD, 55);
}

// Covers p bytes with one or two packet commands and returns how many were pushed, which also
// advances pkt_cmd_counter. With p 10000 and unit 8, the first command stands for two packets of
// 4096 bytes and the second for the remaining 1808, so 2 is returned.
u32 brevon_push_pad_commands(struct zamtrel_channel *ch, u32 p)
{
    u32 unit = ch->geom.alignment ? ch->geom.alignment : 8;
    u32 r = p % 4096;
    u32 n = 0;
    if (p > 4095) {
        // Since 4096 is 8 * 512, shifting p by 9 and clearing three bits puts the number of whole
        // packets at bit 3: 10000 >> 9 is 19, which becomes 16, or 2 << 3.
        brevon_push_window(ch, CSR_PKT_CMD, ((4096 / unit) << 18) | ((p >> 9) & ~7u) | 0x10000001);
        n++;
        if (r > 0) {
            brevon_push_window(ch, CSR_PKT_CMD, ((r / unit) << 18) | 0x10000009);
            n++;
        }
    } else {
        // A p of 0 also comes here and still pushes one command with length 0, so the return value
        // is never 0.
        brevon_push_window(ch, CSR_PKT_CMD, ((r / unit) << 18) | 0x10000009);
        n++;
    }
    ch->pkt_cmd_counter += n;
    return n;
}

// Fills an engine's control and address registers through the ring. The per-direction count is
// advanced once for each descriptor, and write_pending turns it into the number a request waits
// for.
void brevon_push_dma_descriptor(struct zamtrel_channel *ch, u64 bus, u32 length, u32 direction, u32 last)
{
    u32 base = direction ? ZMT_DMA_READ_ENGINE : ZMT_DMA_WRITE_ENGINE;
    brevon_push_bar(ch, base + ZMT_DMA_ENG_CTRL, length | (last ? 0x80000000u : 0));
    brevon_push_bar(ch, base + ZMT_DMA_ENG_ADDR_LO, (u32)bus);
    brevon_push_bar(ch, base + ZMT_DMA_ENG_ADDR_HI, (u32)(bus >> 32));
    ch->dma_desc_count[direction ? 1 : 0]++;
}

// The factor 2 * banks comes from pages rotating over the banks: with 8 banks the stride is 16. A
// result of 0 means the part does not program in pairs.
u32 brevon_paired_page_stride(const struct zamtrel_channel *ch)
{
    return ch->nand.paired_program ? 2 * ch->geom.banks : 0;
}

void brevon_set_default_packet_type(struct zamtrel_channel *ch, u32 type)
{
    // Only the low 8 bits of the type are kept.
    ch->default_read_opcode = (u8)type;
}

// ---- reads -------------------------------------------------------------------

void brevon_push_read_plane_descriptors(struct zamtrel_channel *ch, struct brevon_request *req, u16 leb,
                                        u32 bank, u32 o, u32 left, u32 xfer[2], u32 offset[2])
{
    // Splits a raw range across the planes of a bank's page: o is the offset in the page's raw
    // bytes and left the bytes wanted. A plane is cut at its raw capacity and the rest passes to
    // the next. Results are the transfer size and start offset for each plane.
    u32 mask = zmt_leb_map_data_mask(ch, leb, bank);
    u32 m = (u32)__builtin_popcount(mask);
    u32 u = ch->geom.alignment ? ch->geom.alignment : 8;
    u32 L = ch->geom.hw_lanes;
    u32 W = ch->geom.second_alignment ? ch->geom.second_alignment : 8;
    u32 A = ch->geom.alignment ? ch->geom.alignment : 8;
    u32 G = ch->nand.read_interleave;
    u32 planes = ch->geom.planes ? ch->geom.planes : 1;
    bool counts = req && (req->flags & BREVON_RF_CHIP_COUNTS);
    // Both results are cleared first, so a plane the range does not touch reports size 0. The
    // continuation path of brevon_build_read skips planes by that.
    for (u32 p = 0; p < 2; p++) {
        xfer[p] = 0;
        offset[p] = 0;
    }
    for (u32 p = 0; p < planes && p < 2; p++) {
        u32 R = zmt_plane_raw_capacity(ch, leb, bank, p);
        if (left > 0 && o < R && m > 0) {
            u32 n = R - o < left ? R - o : left;
            // s is the byte position within each pad, r the pad where the range begins, and t the
            // bytes s lies past an alignment boundary. With 8 data pads and alignment 8, o 4700
            // gives s 587, r 4 and t 3. The read then starts at 584 on each pad and the first 4 +
            // 8 * 3 = 28 bytes are to be dropped.
            u32 s = o / m, r = o % m, t = s % u;
            // The dropped lead-in must be read too. For n 1000 after a lead-in of 28, that is 1028
            // bytes over 8 pads, so 129 for each; with 8 lanes the size becomes 17 * 8 * 8 = 1088.
            u32 c = div_up(r + m * t + n, m);
            // A per-pad count whose remainder against the interleave is 1 to 19 is raised to a
            // remainder of 20; a remainder of 0 stays as it is.
            if ((ch->nand.two_plane == 1 || ch->nand.two_plane == 2) && G && c % G >= 1 && c % G <= 19)
                c = c - c % G + 20;
            u32 size = div_up(c, u) * u * L;
            brevon_push_window(ch, CSR_RD_PLANE_LEN, ((size / W) << 16) | (n / A));
            brevon_push_window(ch, CSR_RD_PLANE_DATA_MASK, mask);
            u32 start = (r + m * t) & 127;
            left -= n;
            if (counts) {
                start |= 1u << 30;
                // Tested after n was subtracted, so this bit marks the descriptor that finishes
                // the range, be it on the first or second plane.
                if (left == 0)
                    start |= 1u << 31;
                ch->report_counter = (ch->report_counter + 1) & 0xFFFFFF;
            }
            brevon_push_window(ch, CSR_RD_PLANE_START, start);
            xfer[p] = size;
            offset[p] = ch->geom.data_pads * (s - t);
        }
        // Makes the offset relative to the next plane. If the range began in this plane, it goes
        // on at offset 0 of the next.
        o = o > R ? o - R : 0;
    }
}

static u32 read_word(struct zamtrel_channel *ch, struct brevon_request *req, u32 b, u32 op, bool report_ok)
{
    u32 subst = 31;
    // A pad of 31 or above counts as no substitution, the same as a request without the flag. The
    // chosen value is placed in two fields of the word.
    if (req && (req->flags & BREVON_RF_SUBST) && req->subst_pad[b] < 31)
        subst = req->subst_pad[b];
    u32 report = 0;
    // Masking the difference to 24 bits keeps the distance right when the counter has wrapped past
    // the notified mark. Reports are thus spaced out rather than asked of every read.
    if (report_ok && ((ch->bank_cmd[b] + 1 - ch->bank_notified[b]) & 0xFFFFFF) > 50) {
        report = 1;
        ch->bank_notified[b] = (ch->bank_cmd[b] + 1) & 0xFFFFFF;
    }
    return (b << 28) | 0x7e00000u | (subst << 15) | (0x1Fu << 10) | (subst << 5) | (report << 4) | op;
}

// The bank's equalization values for a read of (LEB, bank), when the bank
// does not hold them yet: each row's pad groups, the bank number closing the
// row, then the EQUALIZE command.
static void push_read_equalization(struct zamtrel_channel *ch, struct brevon_request *req, u16 leb, u32 b)
{
    u8 values[ZMT_EQ_ROW_MAX];
    // A false return means nothing is to be sent, and the read goes ahead with no extra command.
    if (!zmt_equalization_take_read_values(ch, req, leb, b, values))
        return;
    const struct zmt_eq_state *q = &ch->eq;
    if (req)
        brevon_resources_use(ch, req, ZMT_RES_BANK_EQ + b, q->values_per_pad);
    for (u32 k = 0; k < q->values_per_pad; k++) {
        const u8 *row = values + k * q->pads;
        // Four pads share a register, lowest pad in the lowest byte. With 10 pads a row takes
        // three registers, and the inner bound leaves the upper half of the last one zero.
        for (u32 g = 0; 4 * g < q->pads; g++) {
            u32 w = 0;
            for (u32 j = 0; j < 4 && 4 * g + j < q->pads; j++)
                w |= (u32)(row[4 * g + j] & q->value_mask) << (8 * j);
            brevon_push_window(ch, CSR_EQ_DATA + 4 * g, w);
        }
        brevon_push_window(ch, CSR_EQ_BANK, b);
    }
    // EQUALIZE is a bank command of its own and takes a number. It has to be charged before the
    // read pushes its address cycles, or those would be billed to it.
    charge_bank_command(ch, req, nullptr, b);
    brevon_push_window(ch, CSR_BANK_CMD, read_word(ch, req, b, BREVON_NAND_EQUALIZE, true));
}

static void push_column(struct zamtrel_channel *ch, u32 bank, u32 column)
{
    u32 reg = zmt_csr_bank_addr(bank);
    brevon_push_window(ch, reg, brevon_addr_cycle_word((u8)column));
    brevon_push_window(ch, reg, brevon_addr_cycle_word((u8)(column >> 8)));
    ch->pending_params += 2;
}

static void push_zero_pair(struct zamtrel_channel *ch, u32 bank)
{
    // These are plain zero words, not zero bytes passed through brevon_addr_cycle_word, yet they
    // take up parameter slots and are counted like address cycles.
    u32 reg = zmt_csr_bank_addr(bank);
    brevon_push_window(ch, reg, 0);
    brevon_push_window(ch, reg, 0);
    ch->pending_params += 2;
}

// Address cycles of a full two-plane read in the part's two-plane mode; r0
// and r1 are the rows of the erase form, c0 and c1 the planes' columns.
static void push_two_plane_read_address(struct zamtrel_channel *ch, u32 bank, u32 c0, u32 r0, u32 c1, u32 r1)
{
    // The sequences differ by mode, but each pushes 20 parameters, so the charge for a full
    // two-plane read does not depend on the part. A change to one of them alters the resources it
    // uses.
    switch (ch->nand.two_plane) {
    case 2:
        push_row(ch, bank, r0);
        push_row(ch, bank, r1);
        push_zero_pair(ch, bank);
        push_row(ch, bank, r0);
        push_column(ch, bank, c0);
        push_zero_pair(ch, bank);
        push_row(ch, bank, r1);
        push_column(ch, bank, c1);
        break;
    case 3:
        push_row(ch, bank, r0);
        push_row(ch, bank, r1);
        push_column(ch, bank, c0);
        push_row(ch, bank, r0);
        push_column(ch, bank, c0);
        push_column(ch, bank, c1);
        push_row(ch, bank, r1);
        push_column(ch, bank, c1);
        break;
    default:
        for (int k = 0; k < 2; k++) {
            push_column(ch, bank, c0);
            push_row(ch, bank, r0);
            push_column(ch, bank, c1);
            push_row(ch, bank, r1);
        }
        break;
    }
}

// Queues the read of one piece that lies within a single page; brevon_split_read does the cutting.
// The order is whitening, plane descriptors, equalization if needed, then the bank commands. n is
// in raw bytes. If the bank still holds the page, the array read is replaced by a random read from
// its register.
void brevon_build_read(struct zamtrel_channel *ch, struct brevon_request *req, zmt_paddr raw, u32 n)
{
    struct zmt_paddr_rec a = zmt_paddr_unpack(raw);
    u32 banks = ch->geom.banks ? ch->geom.banks : 1;
    u32 b = a.page % banks;
    u32 lanes = ch->geom.hw_lanes ? ch->geom.hw_lanes : 1;
    u32 xfer[2], off[2];
    // The piece's data bytes in the page, for its whitening commands.
    u32 rc = ch->geom.ecc_chunk_size_raw, dc = ch->geom.ecc_chunk_size;
    // Raw offsets include ECC bytes while whitening counts data bytes only, hence the conversion.
    // With chunks of 2304 raw and 2048 data bytes, offset 4708 is 100 bytes into the third chunk
    // and maps to 2 * 2048 + 100 = 4196. An offset within the ECC part is clamped to the end of
    // the chunk's data.
    if (req && (req->flags2 & BREVON_RF2_UNWHITENED))
        ;   // delivered as the media holds it
    else if (rc && dc && rc != dc)
        zmt_whitening_read_cmds(ch, a.leb, a.offset / rc * dc + (a.offset % rc < dc ? a.offset % rc : dc),
                                n / rc * dc, a.page);
    else
        zmt_whitening_read_cmds(ch, a.leb, a.offset, n, a.page);
    brevon_push_read_plane_descriptors(ch, req, a.leb, b, a.offset, n, xfer, off);
    if (req)
        req->bank_mask |= 1u << b;
    // A held page may be reused only if no erase or program has touched the bank since and the LEB
    // and page both match. Requests that substitute pads, count or bring equalization values need
    // a fresh array read.
    bool loaded = ch->page_continuation && ch->bank_stale[b] == 0 && ch->bank_page[b].leb == a.leb &&
                  ch->bank_page[b].page == a.page &&
                  !(req && (req->flags & (BREVON_RF_SUBST | BREVON_RF_CHIP_COUNTS | BREVON_RF_EQ_VALUES)));
    bool continue_read = loaded || (req && (req->flags & BREVON_RF_LOWLEVEL4));
    u32 raw_chunk = ch->geom.ecc_chunk_size_raw ? ch->geom.ecc_chunk_size_raw : 1;
    ch->ecc_chunk_counter = (ch->ecc_chunk_counter + n / raw_chunk) & 0xFFFFFF;
    if (req) {
        // Taken after the counters moved for this piece. When a request has several pieces, the
        // last one leaves the final values.
        req->chunk_last = ch->ecc_chunk_counter;
        req->report_last = ch->report_counter;
    }
    if (zmt_equalization_on(ch))
        push_read_equalization(ch, req, a.leb, b);
    bool column_change = ch->iface_opt[4] != 0;
    struct zmt_leb_map_record *rec = zmt_leb_map_get_record(ch, a.leb);
    u32 m0 = rec ? rec->pad_mask[2 * b] : 0;
    u32 dp = ch->geom.data_pads ? ch->geom.data_pads : 1;
    if (ch->geom.planes <= 1) {
        brevon_push_window(ch, CSR_READ_LEN0, xfer[0] / lanes);
        if (!continue_read) {
            push_column(ch, b, off[0] / dp);
            push_row(ch, b, brevon_row_address(ch, a.leb, a.page, 0, b));
            brevon_push_bank_param(ch, m0);
            charge_bank_command(ch, req, nullptr, b);
            brevon_push_window(ch, CSR_BANK_CMD, read_word(ch, req, b, BREVON_NAND_READ, true));
        } else {
            if (!column_change) {
                push_column(ch, b, off[0] / dp);
                push_row(ch, b, brevon_row_address(ch, a.leb, a.page, 0, b));
            }
            brevon_push_bank_param(ch, m0);
            charge_bank_command(ch, req, nullptr, b);
            brevon_push_window(ch, CSR_BANK_CMD, read_word(ch, req, b, BREVON_NAND_RANDREAD, true));
        }
    } else {
        u32 m1 = rec ? rec->pad_mask[2 * b + 1] : 0;
        u32 r0, r1;
        two_plane_rows(ch, a.leb, a.page, b, &r0, &r1);
        if (!continue_read) {
            brevon_push_window(ch, CSR_READ_LEN0, xfer[0] / lanes);
            brevon_push_window(ch, CSR_READ_LEN1, xfer[1] / lanes);
            push_two_plane_read_address(ch, b, off[0] / dp, r0, off[1] / dp, r1);
            brevon_push_bank_param_pair(ch, m0, m1);
            charge_bank_command(ch, req, nullptr, b);
            brevon_push_window(ch, CSR_BANK_CMD, read_word(ch, req, b, BREVON_NAND_READ2P, true));
        } else {
            // A continued read takes the planes one after another, each with its own command, so
            // either plane's length goes in CSR_READ_LEN0. Planes without data are skipped.
            for (u32 p = 0; p < 2; p++) {
                if (!xfer[p])
                    continue;
                brevon_push_window(ch, CSR_READ_LEN0, xfer[p] / lanes);
                if (column_change && ch->bank_plane[b] == p) {
                    push_column(ch, b, off[p] / dp);
                    brevon_push_bank_param(ch, p ? m1 : m0);
                    charge_bank_command(ch, req, nullptr, b);
                    brevon_push_window(ch, CSR_BANK_CMD, read_word(ch, req, b, BREVON_NAND_RANDREAD, true));
                } else {
                    push_column(ch, b, off[p] / dp);
                    push_row(ch, b, p ? r1 : r0);
                    brevon_push_bank_param(ch, p ? m1 : m0);
                    charge_bank_command(ch, req, nullptr, b);
                    brevon_push_window(ch, CSR_BANK_CMD, read_word(ch, req, b, BREVON_NAND_RANDREAD2P, true));
                }
                ch->bank_plane[b] = p;
            }
        }
    }
    // Only reads that go to the array are counted; continuing from a held page adds nothing.
    if (!continue_read && ch->leb_info && a.leb < ch->geom.num_erase_blocks) {
        u32 reads = __atomic_add_fetch(&ch->leb_info[a.leb].bank_reads[b], 1, __ATOMIC_SEQ_CST);
        u32 limit = ch->read_limit;
        // The atomic add gives each read its own count, so testing for equality triggers once at
        // each threshold rather than on every later read. With a limit of 100000 the first request
        // comes at 100000 and the second, with a different last argument, at 110000. Without the
        // log op, a flag is left on the LEB instead.
        if (limit && (reads == limit || reads == limit * 11 / 10)) {
            if (zmt_log_op_present(ch, 4))
                zmt_log_op_request_groom(ch, a.leb, reads == limit ? 0 : 1);
            else
                __atomic_or_fetch(&ch->leb_info[a.leb].flags, ZMT_LEB_INFO_DEFER_GROOM, __ATOMIC_SEQ_CST);
        }
    }
    // Recorded once the commands are queued, so the next read of this page on this bank can
    // continue from it.
    ch->bank_stale[b] = 0;
    ch->bank_page[b] = a;
    ch->last_bank = b;
}

// Turns a data length into raw bytes and queues one read for each page touched. Only whole ECC
// chunks count, and a length below one chunk returns 0 with nothing queued.
int brevon_split_read(struct zamtrel_channel *ch, struct brevon_request *req, u32 n)
{
    struct zmt_paddr_rec a = zmt_paddr_unpack(req->raw_addr);
    u32 usable = zmt_leb_usable_pages(ch, a.leb);
    u32 chunk = ch->geom.ecc_chunk_size ? ch->geom.ecc_chunk_size : 1;
    u32 raw = n / chunk * ch->geom.ecc_chunk_size_raw;
    if (raw == 0)
        return 0;
    // Pages the read needs, from its start page on.
    u32 left = raw, page = a.page, off = a.offset;
    // A dry run over the page capacities. It comes before any command is pushed, so a range that
    // leaves the LEB's usable pages fails without a half-queued read.
    while (left > 0 && page < usable) {
        u32 cap = zmt_page_raw_capacity(ch, a.leb, (u16)page);
        u32 piece = cap > off ? cap - off : 0;
        if (piece >= left)
            left = 0;
        else {
            left -= piece;
            page++;
            off = 0;
        }
    }
    if (a.page >= usable || left > 0) {
        kzmt_print(KZMT_ERR "%s: read of %u bytes from %u:%u:%u spans LEBs.\n", zmt_chan_name(ch), n, a.leb, a.page,
                   a.offset);
        return -22;
    }
    left = raw;
    page = a.page;
    off = a.offset;
    while (left > 0) {
        u32 cap = zmt_page_raw_capacity(ch, a.leb, (u16)page);
        u32 piece = cap - off < left ? cap - off : left;
        // A page that contributes no bytes gets no command, but the walk still steps past it.
        if (piece)
            brevon_build_read(ch, req, zmt_paddr_pack(a.leb, (u16)page, off), piece);
        left -= piece;
        page++;
        off = 0;
    }
    return 0;
}

// ---- request DMA -------------------------------------------------------------

void brevon_dma_cursor_init(struct brevon_dma_cursor *cur, struct brevon_request *req, u32 direction)
{
    kzmt_memset(cur, 0, sizeof(*cur));
    cur->req = req;
    cur->view = req->dma_view;
    // Reduced to 0 or 1, since the direction is compared with 1 later on.
    cur->direction = direction ? 1 : 0;
}

// Sends the joined piece as one descriptor and charges it to the request. With nothing pending it
// does nothing, and the last mark is then not sent either.
static void write_pending(struct brevon_dma_cursor *cur, int last)
{
    struct zamtrel_channel *ch = cur->req->channel;
    if (!cur->pend_len)
        return;
    brevon_push_dma_descriptor(ch, cur->pend_addr, cur->pend_len, cur->direction, last);
    brevon_resources_use(ch, cur->req, cur->direction ? ZMT_RES_DMA_READ : ZMT_RES_DMA_WRITE, 1);
    cur->sent += cur->pend_len;
    // Read after the push, which advanced the count, so the request holds the number of its newest
    // descriptor in that direction.
    if (cur->direction)
        cur->req->dma_read_last = ch->dma_desc_count[1] & 0xFFFFFF;
    else
        cur->req->dma_write_last = ch->dma_desc_count[0] & 0xFFFFFF;
    cur->pend_len = 0;
}

// Moves to the next segment of the view; the diagnostics of a bad or
// unaligned segment are printed and the walk goes on.
static bool next_segment(struct brevon_dma_cursor *cur)
{
    kzmt_dma_seg seg;
    struct brevon_request *req = cur->req;
    const kzmt_sgl_entry *e = cur->started ? kzmt_dma_map_next(cur->view, cur->entry, &seg)
                                           : kzmt_dma_map_first(cur->view, &seg);
    cur->started = 1;
    if (!e)
        return false;
    cur->entry = e;
    cur->seg_addr = seg.addr;
    cur->seg_len = seg.len;
    cur->seg_used = 0;
    if (!seg.addr || !seg.len) {
        kzmt_print(KZMT_ERR "BAD SGL: state->cur_ptr = %p\n", (const void *)e);
        kzmt_sgl_dump(req->sgl, cur->view, "bad", 0);
        zmt_request_dump(req, "bad dma: ", 0);
    } else if ((seg.addr | seg.len) & 7) {
        kzmt_print(KZMT_ERR "Unaligned DMA addr 0x%lu len %lx\n", (unsigned long)seg.addr, (unsigned long)seg.len);
        zmt_request_dump(req, "unaligned ", 0);
        kzmt_sgl_dump(req->sgl, cur->view, "bad sgl", 0);
        kzmt_dump_stack();
    }
    return true;
}

// True while the view holds bytes the cursor has not reached.
static bool segment_left(struct brevon_dma_cursor *cur)
{
    // A cursor that has not started counts as having bytes left, without looking at the view.
    if (!cur->started)
        return true;
    if (cur->seg_used < cur->seg_len)
        return true;
    kzmt_dma_seg seg;
    // The next segment goes into a local variable, so looking ahead does not move the cursor.
    return kzmt_dma_map_next(cur->view, cur->entry, &seg) != nullptr;
}

// Walks `bytes` of the view; describing them joins pieces into the pending
// descriptor. Returns the bytes walked.
static u32 walk(struct brevon_dma_cursor *cur, u32 bytes, bool describe)
{
    u32 done = 0;
    while (done < bytes) {
        // An empty segment also meets this test and is stepped over, so the loop does not stall on
        // it.
        if (!cur->started || cur->seg_used >= cur->seg_len) {
            if (!next_segment(cur))
                break;
            continue;
        }
        u32 avail = cur->seg_len - cur->seg_used;
        u32 take = avail < bytes - done ? avail : bytes - done;
        if (describe) {
            u64 addr = cur->seg_addr + cur->seg_used;
            // Pieces join only when they touch and the result ends under the same upper 32 address
            // bits. A pending piece at 0xFFFFF000 of 0x1000 bytes touches 0x100000000, but the
            // upper halves are 0 and 1, so a new descriptor is begun.
            bool contiguous = cur->pend_len && cur->pend_addr + cur->pend_len == addr &&
                              ((cur->pend_addr >> 32) == ((addr + take - 1) >> 32));
            if (contiguous) {
                cur->pend_len += take;
            } else {
                write_pending(cur, 0);
                cur->pend_addr = addr;
                cur->pend_len = take;
            }
        }
        cur->seg_used += take;
        done += take;
    }
    return done;
}

// Moves past bytes that are not to be transferred. They are added to skipped, so the final length
// check still accounts for them.
void brevon_dma_skip(struct brevon_dma_cursor *cur, u32 bytes)
{
    if (!cur->view || !bytes)
        return;
    cur->skipped += walk(cur, bytes, false);
}

// Describes the next bytes of the view and leaves nothing pending, so joining does not reach
// across two calls. Descriptors written during the walk go out unmarked, and just the final one
// can carry the last mark.
void brevon_emit_request_dma(struct brevon_dma_cursor *cur, u32 bytes)
{
    struct zamtrel_channel *ch = cur->req->channel;
    if (!cur->view || !bytes)
        return;
    walk(cur, bytes, true);
    if (!cur->pend_len)
        return;
    // The read engine's last-descriptor mark: at the end of the view, when
    // the request's chain has nothing left to issue (counted on the head,
    // which alone carries the count), or every fifth unmarked request end.
    int last = 0;
    // Write-direction transfers never take the mark. For reads, four unmarked ends bring the
    // counter to 4, and the fifth is marked and resets it.
    if (cur->direction == 1 && !segment_left(cur)) {
        const struct brevon_request *head = cur->req->chain_head ? cur->req->chain_head : cur->req;
        if (ch->params.use_new_io_sched || head->chain_left == 0 || ch->dma_unmarked_ends >= 4) {
            last = 1;
            ch->dma_unmarked_ends = 0;
        } else {
            ch->dma_unmarked_ends++;
        }
    }
    write_pending(cur, last);
}

// Compares the bytes sent and skipped with the request's length, which catches a view that ran out
// early. A cursor on another view is not compared, nor are check reads or requests on a bad
// channel.
int brevon_check_request_transfer(struct brevon_dma_cursor *cur)
{
    struct brevon_request *req = cur->req;
    if (cur->view != req->dma_view)
        return 0;
    // A zero-fill write moves no host data: nothing to compare.
    if (req->data_op == BREVON_OP_ZEROS && req->type != BREVON_REQ_READ && req->type != BREVON_REQ_MASKED_PAGE_READ)
        return 0;
    u32 covered = cur->sent + cur->skipped;
    if (covered == req->length || req->data_op == BREVON_OP_CHECK_READ ||
        zmt_chan_state(req->channel) == ZAMTREL_CHANNEL_BAD)
        return 0;
    kzmt_print(KZMT_ERR "%s: Mismatch in request transferred versus size: sent: %ld size: %d\n",
               zmt_chan_name(req->channel), (long)covered, (int)req->length);
    return -5;
}
