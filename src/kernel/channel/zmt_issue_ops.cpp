// Issue operations by request type, the packetizer helpers, the read
// command builder and the DMA descriptors of a request.
//
// Everything here runs inside the issue pass with "zmt_issue" held, after
// the request's resources were reserved. Nothing sleeps or allocates; a
// broken budget fails the channel and the request is still issued.
#include "kzmt_config.h"
#include "kzmt_log.h"
#include "kzmt_time.h"
#include "zmt_chan_fail.h"
#include "zmt_channel.h"
#include "zmt_cmd_ring.h"
#include "zmt_lebmap.h"
#include "zmt_req_engine.h"
#include "zmt_resources.h"

const brevon_issue_fn brevon_issue_ops[10] = {
    brevon_issue_erase,
    brevon_issue_append,
    brevon_issue_read,
    brevon_issue_set_append_point,
    brevon_issue_nop,
    brevon_issue_nop,
    brevon_issue_page_program,
    brevon_issue_advance_append_point,
    brevon_issue_close_append_point,
    brevon_issue_masked_read,
};

static inline u32 unit_of(const struct zamtrel_channel *ch) { return ch->geom.alignment ? ch->geom.alignment : 8; }
static inline u32 banks_of(const struct zamtrel_channel *ch) { return ch->geom.banks ? ch->geom.banks : 1; }
static inline u32 div_up(u32 a, u32 b) { return b ? (a + b - 1) / b : 0; }
static inline bool bypass(const struct zamtrel_channel *ch) { return ch->params.bypass_ecc != 0; }

u32 zmt_leb_packet_end(struct zamtrel_channel *ch, u16 leb)
{
    struct zmt_leb_info *info = (ch->leb_info && leb < ch->leb_info_count) ? &ch->leb_info[leb] : nullptr;
    if (info && info->cached_packet_end)
        return info->cached_packet_end;
    const struct zmt_eb_layout *l = &ch->eb_layout;
    u32 cap = zmt_leb_capacity(ch, leb);
    u32 S = l->packet_stride ? l->packet_stride : 1;
    u32 E = cap > l->leading_bytes + l->trailing_bytes
                ? l->leading_bytes + S * ((cap - l->leading_bytes - l->trailing_bytes) / S)
                : l->leading_bytes;
    if (info)
        info->cached_packet_end = E;
    return E;
}

u32 brevon_xfer_word(const struct zamtrel_channel *ch, u32 block_bytes, u32 count, u32 mode)
{
    return 0x10000000u | ((block_bytes / unit_of(ch)) << 18) | ((count & 0x7FFF) << 3) | (mode & 7);
}

static void count_cmd(struct zamtrel_channel *ch, u32 reg, u32 n)
{
    if (reg == CSR_PKT_CMD)
        ch->pkt_cmd_counter += n;
    else
        zmt_engine(ch)->depkt_cmds += n;
}

u32 brevon_push_split(struct zamtrel_channel *ch, u32 reg, u32 bytes, u32 mode, u32 extra)
{
    u32 n = 0;
    if (bytes == 0)
        return 0;
    if (bytes < 4096) {
        brevon_push_window(ch, reg, brevon_xfer_word(ch, bytes, 1, mode) | extra);
        n = 1;
    } else {
        brevon_push_window(ch, reg, brevon_xfer_word(ch, 4096, bytes / 4096, mode) | extra);
        n = 1;
        if (bytes % 4096) {
            brevon_push_window(ch, reg, brevon_xfer_word(ch, bytes % 4096, 1, mode) | extra);
            n = 2;
        }
    }
    count_cmd(ch, reg, n);
    return n;
}

// Charges n packetizer (or depacketizer) commands to the request.
static void charge(struct zamtrel_channel *ch, struct brevon_request *req, u32 type, u32 n)
{
    if (!req || !n)
        return;
    brevon_resources_use(ch, req, type, n);
    if (type == ZMT_RES_PKT_CMD)
        req->pkt_last = ch->pkt_cmd_counter & 0x7FFFFF;
    else
        req->depkt_last = zmt_engine(ch)->depkt_cmds & 0xFFFF;
}

// lo_reg is CSR_PKT_HDR_LO or CSR_DEPKT_HDR_LO; the high word follows it.
static void push_header(struct zamtrel_channel *ch, u32 lo_reg, u64 header, u32 flags)
{
    brevon_push_window(ch, lo_reg, (u32)header);
    brevon_push_window(ch, lo_reg + 4, (u32)(((header >> 48) & 0xFF) << 8) | (u32)(((header >> 32) & 0xFFFF) << 16) |
                                           (flags & 0xFF));
}

u32 brevon_do_issue_packetizer_command(struct zamtrel_channel *ch, u32 command, u32 bytes, u32 packet_bytes,
                                       u32 header_flags, u64 header, u32 extra)
{
    switch (command) {
    case 2:
        return brevon_push_split(ch, CSR_PKT_CMD, bytes, 1, extra);
    case 3:
        if (!packet_bytes)
            break;
        push_header(ch, CSR_PKT_HDR_LO, header, header_flags);
        brevon_push_window(ch, CSR_PKT_CMD, brevon_xfer_word(ch, packet_bytes, bytes / packet_bytes, 2) | extra);
        count_cmd(ch, CSR_PKT_CMD, 1);
        return 1;
    case 1:
        break;
    default:
        kzmt_print(KZMT_ERR "%s: unsupported command %u in %s.\n", zmt_chan_name(ch), command,
                   "brevon_do_issue_packetizer_command");
        packet_bytes = 0;
        break;
    }
    if (packet_bytes) {
        brevon_push_window(ch, CSR_PKT_CMD, brevon_xfer_word(ch, packet_bytes, bytes / packet_bytes, 0) | extra);
        count_cmd(ch, CSR_PKT_CMD, 1);
        return 1;
    }
    return brevon_push_split(ch, CSR_PKT_CMD, bytes, 0, extra);
}

void brevon_issue_packetizer_write(struct zamtrel_channel *ch, struct brevon_request *req, u32 kind, u32 packets,
                                   u32 host_bytes, u32 media_bytes, u8 allow_report, u32 header_type,
                                   u64 header_lba)
{
    struct zmt_chan_engine *e = zmt_engine(ch);
    e->pkt_bytes += media_bytes;
    struct brevon_request *head = req->chain_head ? req->chain_head : req;
    u32 rep = 0;
    if (allow_report && (head->chain_left == 0 || (req->flags & BREVON_RF_CHAIN) || e->pkt_cmds_since_report > 9)) {
        rep = 0x80000000u;
        e->pkt_cmds_since_report = 0;
    } else if (e->pkt_cmds_since_report < 255) {
        e->pkt_cmds_since_report++;
    }
    u32 n = 0;
    if (kind == 2 && packets) {
        u32 P = host_bytes / packets;
        u32 type = (header_type + ((req->flags & BREVON_RF_CHAIN) ? 8 : 0)) & 0xFF;
        u32 first = packets, held = 0;
        if ((req->flags & BREVON_RF_CHAIN) && (req->flags & BREVON_RF_SPLIT) && allow_report && packets > 1) {
            first = packets - 1;
            held = 1;
        }
        u64 lba = header_lba;
        u32 left = first;
        while (left) {
            u32 lo = (u32)lba;
            u64 room = 0x100000000ull - lo;
            u32 take = room < left ? (u32)room : left;
            push_header(ch, CSR_PKT_HDR_LO, lba, type);
            brevon_push_window(ch, CSR_PKT_CMD, brevon_xfer_word(ch, P, take, 2) | (held ? 0 : rep));
            count_cmd(ch, CSR_PKT_CMD, 1);
            n++;
            lba += take;
            left -= take;
        }
        if (held) {
            push_header(ch, CSR_PKT_HDR_LO, lba, type);
            brevon_push_window(ch, CSR_PKT_CMD, brevon_xfer_word(ch, P, 1, 2) | rep);
            count_cmd(ch, CSR_PKT_CMD, 1);
            n++;
        }
    } else if (kind == 4) {
        u32 s = req->packet_stride;
        if (s) {
            brevon_push_window(ch, CSR_PKT_CMD, brevon_xfer_word(ch, s, host_bytes / s, 0) | rep);
            count_cmd(ch, CSR_PKT_CMD, 1);
            n = 1;
        } else {
            n = brevon_push_split(ch, CSR_PKT_CMD, host_bytes, 0, rep);
        }
    } else {
        n = brevon_push_split(ch, CSR_PKT_CMD, host_bytes, 0, rep);
    }
    charge(ch, req, ZMT_RES_PKT_CMD, n);
    req->pkt_last = ch->pkt_cmd_counter & 0x7FFFFF;
    brevon_advance_write_position(ch, &ch->res.write_pos, req, media_bytes);
}

// ---- DMA of a request ------------------------------------------------------------------------

static void write_desc(struct zamtrel_channel *ch, struct brevon_request *req, u64 addr, u32 len, u32 dir, u32 last)
{
    struct zmt_chan_engine *e = zmt_engine(ch);
    brevon_push_dma_descriptor(ch, addr, len, dir, last);
    brevon_resources_use(ch, req, dir ? ZMT_RES_DMA_READ : ZMT_RES_DMA_WRITE, 1);
    e->dma_sent += len;
    if (dir)
        req->dma_read_last = ch->dma_desc_count[1] & 0xFFFFFF;
    else
        req->dma_write_last = ch->dma_desc_count[0] & 0xFFFFFF;
}

static void cursor_for(struct zmt_chan_engine *e, struct brevon_request *req)
{
    if (e->dma_req != req) {
        e->dma_req = req;
        e->dma_off = 0;
        e->dma_sent = 0;
    }
}

void zmt_eng_emit_dma(struct zamtrel_channel *ch, struct brevon_request *req, u32 skip, u32 bytes, u32 dir)
{
    struct zmt_chan_engine *e = zmt_engine(ch);
    cursor_for(e, req);
    e->dma_off += skip;
    if (!bytes || !req->dma_view)
        return;
    u32 start = e->dma_off, end = e->dma_off + bytes;
    u32 at = 0;
    u64 pend_addr = 0;
    u32 pend_len = 0;
    bool more_left = false;
    kzmt_dma_seg seg;
    for (kzmt_sgl_entry *ent = kzmt_dma_map_first(req->dma_view, &seg); ent;
         ent = kzmt_dma_map_next(req->dma_view, ent, &seg)) {
        u32 s0 = at, s1 = at + seg.len;
        at = s1;
        if (s1 <= start)
            continue;
        if (s0 >= end) {
            more_left = true;
            break;
        }
        if (!seg.addr || !seg.len) {
            kzmt_print(KZMT_ERR "BAD SGL: state->cur_ptr = %p\n", (void *)ent);
            kzmt_sgl_dump(req->sgl, req->dma_view, "bad", 0);
            zmt_request_dump(req, "bad dma: ", 0);
        }
        u32 from = start > s0 ? start - s0 : 0;
        u32 to = (end < s1 ? end : s1) - s0;
        if (s1 > end)
            more_left = true;
        u64 addr = seg.addr + from;
        u32 len = to - from;
        if ((addr | len) & 7) {
            kzmt_print(KZMT_ERR "Unaligned DMA addr 0x%lu len %lx\n", (unsigned long)addr, (unsigned long)len);
            zmt_request_dump(req, "unaligned ", 0);
            kzmt_sgl_dump(req->sgl, req->dma_view, "bad sgl", 0);
            kzmt_dump_stack();
        }
        if (pend_len && pend_addr + pend_len == addr && ((pend_addr >> 32) == ((addr + len - 1) >> 32))) {
            pend_len += len;
        } else {
            if (pend_len)
                write_desc(ch, req, pend_addr, pend_len, dir, 0);
            pend_addr = addr;
            pend_len = len;
        }
    }
    if (pend_len) {
        u32 last = 0;
        if (dir == 1 && !more_left) {
            struct brevon_request *head = req->chain_head ? req->chain_head : req;
            if (ch->params.use_new_io_sched || head->chain_left == 0 || e->dma_unmarked >= 4) {
                last = 1;
                e->dma_unmarked = 0;
            } else {
                e->dma_unmarked++;
            }
        }
        write_desc(ch, req, pend_addr, pend_len, dir, last);
    }
    e->dma_off = end;
}

void zmt_eng_check_transfer(struct zamtrel_channel *ch, struct brevon_request *req)
{
    struct zmt_chan_engine *e = zmt_engine(ch);
    if (e->dma_req != req)
        return;
    // A zero-fill write moves no host data: nothing to compare.
    if (req->data_op == BREVON_OP_ZEROS && req->type != BREVON_REQ_READ && req->type != BREVON_REQ_MASKED_PAGE_READ)
        return;
    if (e->dma_sent != req->length && req->data_op != BREVON_OP_CHECK_READ &&
        zmt_chan_state(ch) != ZAMTREL_CHANNEL_BAD)
        kzmt_print(KZMT_ERR "%s: Mismatch in request transferred versus size: sent: %ld size: %d\n",
                   zmt_chan_name(ch), (long)e->dma_sent, (int)req->length);
}

// ---- erase ----------------------------------------------------------------------------------

u64 brevon_issue_erase(struct zamtrel_channel *ch, struct brevon_request *req)
{
    u16 leb = req->leb;
    struct zmt_leb_map_record *rec = zmt_leb_map_get_record(ch, leb);
    if (rec)
        rec->seed = 0;
    if (ch->leb_info && leb < ch->leb_info_count) {
        struct zmt_leb_info *info = &ch->leb_info[leb];
        __atomic_add_fetch(&info->erase_count, 1, __ATOMIC_SEQ_CST);
        info->last_erase_time = (u32)kzmt_get_seconds();
        for (u32 b = 0; b < ZMT_BANKS_MAX; b++)
            __atomic_store_n(&info->bank_reads[b], 0, __ATOMIC_SEQ_CST);
        info->read_check = 0;
    }
    brevon_build_erase(ch, req, leb);
    zmt_engine(ch)->erases++;
    return 0;
}

u64 brevon_issue_nop(struct zamtrel_channel *ch, struct brevon_request *req)
{
    (void)ch;
    (void)req;
    return 0;
}

// ---- reads ----------------------------------------------------------------------------------

static u32 bank_word(u32 bank, u32 subst, u32 report, u32 op)
{
    subst &= 0x1F;
    return (bank << 28) | (0x3Fu << 21) | (subst << 15) | (0x1Fu << 10) | (subst << 5) | (report ? 0x10 : 0) | op;
}

static void push_cycles(struct zamtrel_channel *ch, u32 bank, u32 value, u32 cycles)
{
    u32 reg = zmt_csr_bank_addr(bank);
    for (u32 i = 0; i < cycles; i++)
        brevon_push_window(ch, reg, brevon_addr_cycle_word((u8)(value >> (8 * i))));
    ch->pending_params += cycles;
}

// Read plane descriptor of one plane; returns the transfer bytes (0 when the
// plane is not written) and the column in *col.
static u32 read_plane_descriptor(struct zamtrel_channel *ch, u16 leb, u32 bank, u32 plane, u32 *o, u32 *left,
                                 u32 *col, u32 last_piece)
{
    u32 R = zmt_plane_raw_capacity(ch, leb, bank, plane);
    u32 xfer = 0;
    *col = 0;
    if (*left && *o < R) {
        u32 n = R - *o < *left ? R - *o : *left;
        u32 mask = zmt_leb_map_data_mask(ch, leb, bank);
        u32 m = (u32)__builtin_popcount(mask);
        if (!m)
            m = 1;
        u32 u = unit_of(ch);
        u32 L = ch->geom.hw_lanes ? ch->geom.hw_lanes : 1;
        u32 W = ch->geom.second_alignment ? ch->geom.second_alignment : 8;
        u32 A = unit_of(ch);
        u32 s = *o / m, r = *o % m, t = s % u;
        u32 c = div_up(r + m * t + n, m);
        u32 tp = ch->geom.planes > 1 ? ch->nand.two_plane : 0;
        u32 G = ch->nand.read_interleave;
        if ((tp == 1 || tp == 2) && G && c % G >= 1 && c % G <= 19)
            c = c - (c % G) + 20;
        xfer = div_up(c, u) * u * L;
        brevon_push_window(ch, CSR_RD_PLANE_LEN, ((xfer / W) << 16) | (n / A));
        brevon_push_window(ch, CSR_RD_PLANE_DATA_MASK, mask);
        brevon_push_window(ch, CSR_RD_PLANE_START, (r + m * t) & 127);
        (void)last_piece;
        *col = s - t;
        *left -= n;
    }
    *o = *o >= R ? *o - R : 0;
    return xfer;
}

// NAND read of one page piece at a raw address.
static void build_read(struct zamtrel_channel *ch, struct brevon_request *req, struct zmt_paddr_rec raw, u32 n)
{
    u32 banks = banks_of(ch);
    u32 b = raw.page % banks;
    u32 lanes = ch->geom.hw_lanes ? ch->geom.hw_lanes : 1;
    req->bank_mask |= 1u << b;
    u32 o = raw.offset, left = n;
    u32 col0 = 0, col1 = 0;
    u32 x0 = read_plane_descriptor(ch, raw.leb, b, 0, &o, &left, &col0, 0);
    u32 x1 = ch->geom.planes > 1 ? read_plane_descriptor(ch, raw.leb, b, 1, &o, &left, &col1, 1) : 0;
    u32 rawc = ch->geom.ecc_chunk_size_raw ? ch->geom.ecc_chunk_size_raw : 1;
    ch->ecc_chunk_counter = (ch->ecc_chunk_counter + n / rawc) & 0xFFFFFF;
    req->chunk_last = ch->ecc_chunk_counter;
    req->report_last = ch->report_counter & 0xFFFFFF;
    u32 rep = 0;
    if (((ch->bank_cmd[b] + 1 - ch->bank_notified[b]) & 0xFFFFFF) > 50) {
        rep = 1;
        ch->bank_notified[b] = (ch->bank_cmd[b] + 1) & 0xFFFFFF;
    }
    u32 subst = (req->flags & BREVON_RF_SUBST) && b < 8 ? req->subst_pad[b] : 31;
    if (subst == 0xFFFFFFFFu)
        subst = 31;
    u32 row0 = brevon_row_address(ch, raw.leb, raw.page, 0, b);
    u32 mask0 = zmt_leb_map_bank_pad_mask(ch, raw.leb, b);
    if (ch->geom.planes <= 1) {
        brevon_push_window(ch, CSR_READ_LEN0, x0 / lanes);
        push_cycles(ch, b, col0, 2);
        push_cycles(ch, b, row0, 3);
        brevon_push_bank_param(ch, mask0);
        brevon_resources_use(ch, req, ZMT_RES_BANK_CMD + b, 1);
        brevon_resources_use(ch, req, ZMT_RES_BANK_PARAM + b, ch->pending_params);
        ch->pending_params = 0;
        ch->bank_cmd[b] = (ch->bank_cmd[b] + 1) & 0xFFFFFF;
        req->cmd_last[b] = ch->bank_cmd[b];
        brevon_push_window(ch, CSR_BANK_CMD, bank_word(b, subst, rep, BREVON_NAND_READ));
    } else {
        struct zmt_leb_map_record *rec = zmt_leb_map_get_record(ch, raw.leb);
        u32 mask1 = rec ? rec->pad_mask[2 * b + 1] : 0;
        u32 row1 = brevon_row_address(ch, raw.leb, raw.page, 1, b);
        brevon_push_window(ch, CSR_READ_LEN0, x0 / lanes);
        brevon_push_window(ch, CSR_READ_LEN1, x1 / lanes);
        for (u32 k = 0; k < 2; k++) {
            push_cycles(ch, b, col0, 2);
            push_cycles(ch, b, row0, 3);
            push_cycles(ch, b, col1, 2);
            push_cycles(ch, b, row1, 3);
        }
        brevon_push_bank_param_pair(ch, mask0, mask1);
        brevon_resources_use(ch, req, ZMT_RES_BANK_CMD + b, 1);
        brevon_resources_use(ch, req, ZMT_RES_BANK_PARAM + b, ch->pending_params);
        ch->pending_params = 0;
        ch->bank_cmd[b] = (ch->bank_cmd[b] + 1) & 0xFFFFFF;
        req->cmd_last[b] = ch->bank_cmd[b];
        brevon_push_window(ch, CSR_BANK_CMD, bank_word(b, subst, rep, BREVON_NAND_READ2P));
    }
    if (ch->leb_info && raw.leb < ch->leb_info_count && b < ZMT_BANKS_MAX)
        __atomic_add_fetch(&ch->leb_info[raw.leb].bank_reads[b], 1, __ATOMIC_SEQ_CST);
    ch->bank_stale[b] = 0;
    ch->bank_page[b] = raw;
    ch->last_bank = b;
}

// NAND reads for n data bytes from the request's raw address: 0 or -22.
static int split_read(struct zamtrel_channel *ch, struct brevon_request *req, u32 n)
{
    struct zmt_paddr_rec p = zmt_paddr_unpack(req->raw_addr);
    u32 pages = ch->geom.block_num_pages;
    if (ch->leb_info && p.leb < ch->leb_info_count &&
        (ch->leb_info[p.leb].flags & ZMT_LEB_INFO_FOOTER_RESERVED) &&
        zmt_leb_map_get_state(ch, p.leb) != ZMT_LEB_STATE_MAP_COPY)
        pages -= ch->geom.reserved_footer_pages;
    u32 chunk = ch->geom.ecc_chunk_size ? ch->geom.ecc_chunk_size : 1;
    u32 raw = (n / chunk) * ch->geom.ecc_chunk_size_raw;
    if (!raw)
        return 0;
    u32 rest = raw;
    struct zmt_paddr_rec q = p;
    for (;;) {
        if (q.page >= pages)
            break;
        u32 cap = zmt_page_raw_capacity(ch, q.leb, q.page);
        u32 piece = cap > q.offset ? cap - q.offset : 0;
        if (piece > rest)
            piece = rest;
        rest -= piece;
        if (!rest)
            break;
        q.page++;
        q.offset = 0;
    }
    if (rest) {
        kzmt_print(KZMT_ERR "%s: read of %u bytes from %u:%u:%u spans LEBs.\n", zmt_chan_name(ch), raw, p.leb,
                   p.page, p.offset);
        return -22;
    }
    rest = raw;
    q = p;
    while (rest) {
        u32 cap = zmt_page_raw_capacity(ch, q.leb, q.page);
        u32 piece = cap > q.offset ? cap - q.offset : 0;
        if (piece > rest)
            piece = rest;
        if (piece)
            build_read(ch, req, q, piece);
        rest -= piece;
        q.page++;
        q.offset = 0;
    }
    return 0;
}

static u32 depkt(struct zamtrel_channel *ch, struct brevon_request *req, u32 bytes, u32 mode)
{
    u32 n = brevon_push_split(ch, CSR_DEPKT_CMD, bytes, mode, 0);
    charge(ch, req, ZMT_RES_DEPKT_CMD, n);
    return n;
}

static u8 expected_type(const struct zamtrel_channel *ch, const struct brevon_request *req)
{
    return req->packet_type ? req->packet_type : ch->default_read_opcode;
}

u64 brevon_issue_read(struct zamtrel_channel *ch, struct brevon_request *req)
{
    struct zmt_chan_engine *e = zmt_engine(ch);
    cursor_for(e, req);
    if (req->contig_head && req->contig_head != req) {
        zmt_eng_emit_dma(ch, req, 0, req->length, 1);
        zmt_eng_check_transfer(ch, req);
        return 0;
    }
    req->bank_mask = 0;
    req->depkt_first = e->depkt_cmds & 0xFFFF;
    req->depkt_last = req->depkt_first;
    u32 D = ch->geom.ecc_chunk_size ? ch->geom.ecc_chunk_size : 512;
    u32 W = unit_of(ch);
    bool pk = req->data_op == BREVON_OP_PACKETS && !bypass(ch) && req->packet_size;
    u32 total = req->length;
    for (struct brevon_request *r = req->contig_next; r; r = r->contig_next)
        total += r->length;
    if (pk)
        total += total / req->packet_size * 8;
    if (req->data_op == BREVON_OP_ZEROS) {
        depkt(ch, req, total, 1);
        zmt_eng_emit_dma(ch, req, 0, req->length, 1);
        zmt_eng_check_transfer(ch, req);
        return 0;
    }
    u32 lead = req->offset % D;
    u32 pos = req->offset - lead;
    u32 span = total + lead;
    u32 host_skip = 0, partial = 0, skipped_packets = 0;
    u32 first_discard;
    if (req->agc) {
        u32 k = req->agc;
        span = span > k * D ? span - k * D : 0;
        pos += k * D;
        host_skip = k * D > lead ? k * D - lead : 0;
        first_discard = e->read_residue;
        if (pk && req->packet_stride) {
            u32 stride = req->packet_stride;
            u32 base = (u32)req->layout;
            u32 rel = pos > base ? (pos - base) % stride : 0;
            partial = rel ? stride - rel : 0;
            skipped_packets = div_up(host_skip, stride);
            u32 hdr = 8 * skipped_packets;
            host_skip = host_skip > hdr ? host_skip - hdr : 0;
        }
    } else {
        first_discard = e->read_residue + lead;
    }
    if (first_discard)
        depkt(ch, req, first_discard, 3);
    if (partial)
        depkt(ch, req, partial, 0);
    u32 rounded = div_up(span, D) * D;
    e->read_residue = rounded - span;
    span = rounded;
    struct zmt_paddr_rec raw;
    zmt_nv_addr_to_raw_paddr(ch, zmt_nv_pack(req->leb, pos, req->addr_high), &raw);
    req->raw_addr = zmt_paddr_rec_pack(&raw);
    if (!(req->flags & BREVON_RF_RETRY_REQUEUED))
        req->paddr = req->raw_addr;   // a retry keeps the address it started from
    split_read(ch, req, span);
    e->read_bytes += span;
    u32 B = total - host_skip - partial;
    if (req->data_op == BREVON_OP_CHECK_READ) {
        if (B > W) {
            depkt(ch, req, B - W, 3);
            B = W;
        }
        depkt(ch, req, B, 0);
    } else if (pk) {
        u32 P = req->packet_size;
        u32 stride = P + 8;
        u32 packets = B / stride;
        u64 lba = req->first_lba + skipped_packets;
        u32 type = expected_type(ch, req);
        while (packets) {
            u32 lo = (u32)lba;
            u64 room = 0x100000000ull - lo;
            u32 take = room < packets ? (u32)room : packets;
            push_header(ch, CSR_DEPKT_HDR_LO, lba, type);
            brevon_push_window(ch, CSR_DEPKT_CMD, brevon_xfer_word(ch, P, take, 2));
            count_cmd(ch, CSR_DEPKT_CMD, 1);
            charge(ch, req, ZMT_RES_DEPKT_CMD, 1);
            lba += take;
            packets -= take;
        }
    } else {
        depkt(ch, req, B, 0);
    }
    u32 host = req->length > host_skip ? req->length - host_skip : 0;
    if (pk)
        host = req->length > skipped_packets * req->packet_size ? req->length - skipped_packets * req->packet_size : 0;
    zmt_eng_emit_dma(ch, req, req->length - host, host, 1);
    e->dma_sent += req->length - host;
    zmt_eng_check_transfer(ch, req);
    return 0;
}

u64 brevon_issue_masked_read(struct zamtrel_channel *ch, struct brevon_request *req)
{
    struct zmt_chan_engine *e = zmt_engine(ch);
    cursor_for(e, req);
    req->bank_mask = 0;
    req->depkt_first = e->depkt_cmds & 0xFFFF;
    req->depkt_last = req->depkt_first;
    const u8 *mask = (const u8 *)(uintptr_t)req->packet_mask;
    u32 D = ch->geom.ecc_chunk_size ? ch->geom.ecc_chunk_size : 512;
    u32 stride = req->packet_stride ? req->packet_stride : D;
    struct zmt_paddr_rec raw;
    zmt_nv_addr_to_raw_paddr(ch, zmt_nv_pack(req->leb, req->offset, req->addr_high), &raw);
    u32 span = zmt_page_capacity(ch, req->leb, raw.page);
    u32 layout = (u32)req->layout;
    u32 skipped_media = 0;
    u32 first_len;
    if (raw.page == 0) {
        skipped_media = layout < span ? layout : span;
        first_len = stride;
    } else {
        u32 rel = layout ? (req->offset > layout ? (req->offset - layout) % stride : 0) : 0;
        first_len = rel ? stride - rel : stride;
    }
    if (e->read_residue)
        depkt(ch, req, e->read_residue, 3);
    e->read_residue = 0;
    u32 skip_left = req->agc * D;
    u32 host_skipped = 0;
    u32 read_start = skipped_media;
    u32 at = skipped_media;
    u32 end = span;
    bool leading = true;
    u32 chunk = 0;
    while (at < end) {
        u32 want = (mask[chunk / 8] >> (chunk % 8)) & 1;
        u32 run_end = at;
        u32 c = chunk;
        u32 len = first_len;
        while (run_end < end && (((mask[c / 8] >> (c % 8)) & 1) == want) && c < 1024) {
            run_end += len;
            len = stride;
            c++;
        }
        if (run_end > end)
            run_end = end;
        u32 run = run_end - at;
        bool last = run_end >= end || c >= 1024;
        if (leading && !want) {
            u32 whole = run / D * D;
            skipped_media += whole;
            read_start += whole;
            run -= whole;
        }
        leading = false;
        u32 sk = skip_left < run / D * D ? skip_left : run / D * D;
        skip_left -= sk;
        if (sk) {
            if (want)
                host_skipped += sk;
            if (read_start == at + (run_end - at - run))
                read_start += sk;
            run -= sk;
        }
        if (last && !want) {
            e->read_residue = run % D;
            run -= run % D;
            end = run_end - e->read_residue;
            if (run)
                depkt(ch, req, run, 3);
            break;
        }
        if (run)
            depkt(ch, req, run, want ? 0 : 3);
        at = run_end;
        chunk = c;
        first_len = stride;
        if (last)
            break;
    }
    u32 rawc = ch->geom.ecc_chunk_size_raw ? ch->geom.ecc_chunk_size_raw : D;
    raw.offset = (read_start / D) * rawc;
    req->raw_addr = zmt_paddr_rec_pack(&raw);
    if (!(req->flags & BREVON_RF_RETRY_REQUEUED))
        req->paddr = req->raw_addr;   // a retry keeps the address it started from
    u32 to_read = end > read_start ? end - read_start : 0;
    split_read(ch, req, to_read);
    e->read_bytes += to_read;
    u32 host = req->length > host_skipped ? req->length - host_skipped : 0;
    zmt_eng_emit_dma(ch, req, host_skipped, host, 1);
    e->dma_sent += host_skipped;
    zmt_eng_check_transfer(ch, req);
    return 0;
}

// ---- page program ---------------------------------------------------------------------------

u64 brevon_issue_page_program(struct zamtrel_channel *ch, struct brevon_request *req)
{
    struct zmt_chan_engine *e = zmt_engine(ch);
    cursor_for(e, req);
    brevon_flush_pad_page(ch, nullptr);
    struct zmt_request_position pos = {req->offset, req->leb, req->addr_high};
    brevon_advance_write_position(ch, &pos, req, req->length);
    e->pkt_bytes += req->length;
    u32 n;
    u32 rep = 0;
    if (!(req->flags & BREVON_RF_FLUSH_TRACKED) || e->pkt_cmds_since_report > 9)
        rep = 0x80000000u;
    if (req->data_op == BREVON_OP_ZEROS) {
        n = brevon_push_split(ch, CSR_PKT_CMD, req->length, 1, rep);
    } else {
        zmt_eng_emit_dma(ch, req, 0, req->length, 0);
        n = brevon_push_split(ch, CSR_PKT_CMD, req->length, 0, rep);
        zmt_eng_check_transfer(ch, req);
    }
    charge(ch, req, ZMT_RES_PKT_CMD, n);
    if (rep)
        e->pkt_cmds_since_report = 0;
    else if (e->pkt_cmds_since_report < 255)
        e->pkt_cmds_since_report++;
    ch->res.flush_urgency = 0;
    __atomic_or_fetch(&ch->flags, ZMT_CHAN_NEEDS_ISSUE, __ATOMIC_SEQ_CST);
    return 0;
}

// ---- append ---------------------------------------------------------------------------------

static u32 stride_pad(u32 pos, u32 L, u32 S)
{
    if (!S || pos < L)
        return 0;
    u32 r = (pos - L) % S;
    return r ? S - r : 0;
}

static void write_payload(struct zamtrel_channel *ch, struct brevon_request *req, u32 host, u32 media, u64 lba,
                          u8 allow)
{
    u32 kind = req->data_op == BREVON_OP_PACKETS && !bypass(ch)   ? 2
               : req->data_op == BREVON_OP_RAW_PACKETS              ? 4
                                                                     : 1;
    u32 packets = (kind == 2 && req->packet_size) ? host / req->packet_size : 0;
    if (req->data_op != BREVON_OP_ZEROS)
        zmt_eng_emit_dma(ch, req, 0, host, 0);
    if (req->data_op == BREVON_OP_ZEROS) {
        u32 n = brevon_push_split(ch, CSR_PKT_CMD, host, 1, 0);
        charge(ch, req, ZMT_RES_PKT_CMD, n);
        brevon_advance_write_position(ch, &ch->res.write_pos, req, media);
        return;
    }
    brevon_issue_packetizer_write(ch, req, kind, packets, host, media, allow, req->packet_type, lba);
}

static void fill(struct zamtrel_channel *ch, struct brevon_request *req, u32 bytes)
{
    if (!bytes)
        return;
    u32 n = brevon_do_issue_packetizer_command(ch, 2, bytes, 0, 0, 0, 0);
    charge(ch, req, ZMT_RES_PKT_CMD, n);
    brevon_advance_write_position(ch, &ch->res.write_pos, req, bytes);
}

u64 brevon_issue_append(struct zamtrel_channel *ch, struct brevon_request *req)
{
    struct zmt_chan_engine *e = zmt_engine(ch);
    cursor_for(e, req);
    struct zmt_request_position *wp = &ch->res.write_pos;
    const struct zmt_eb_layout *lay = &ch->eb_layout;
    u32 S = lay->packet_stride ? lay->packet_stride : 1;
    u32 L = lay->leading_bytes;
    bool pk = req->data_op == BREVON_OP_PACKETS && !bypass(ch) && req->packet_size;
    u32 payload = req->length + (pk ? 8 * (req->length / req->packet_size) : 0);
    u32 U;
    if (req->flags & (1ull << 22))
        U = req->packet_stride;
    else if (req->data_op == BREVON_OP_PACKETS || req->data_op == BREVON_OP_RAW_PACKETS)
        U = req->packet_stride;
    else if (req->data_op == BREVON_OP_RAW_DATA)
        U = payload;
    else
        U = 0;
    u32 E = zmt_leb_packet_end(ch, wp->leb);
    s64 room = (s64)E - wp->position;
    u32 lead = (req->flags & BREVON_RF_ALIGN_START) ? stride_pad(wp->position, L, S) : 0;
    if (req->flags & (1ull << 21)) {
        struct zmt_paddr_rec a, b;
        zmt_nv_addr_to_paddr(ch, zmt_nv_pack(wp->leb, wp->position + lead, 0), &a);
        zmt_nv_addr_to_paddr(ch, zmt_nv_pack(wp->leb, E, 0), &b);
        u32 rest = zmt_page_capacity(ch, a.leb, a.page) - a.offset;
        if (a.page != b.page && rest < U)
            lead += rest + stride_pad(wp->position + lead + rest, L, S);
    }
    u32 tail = (req->flags & BREVON_RF_PAD_END) ? stride_pad(wp->position + lead + payload, L, S) : 0;
    u32 new_entries = 0;
    if (req->data_op == BREVON_OP_PACKETS || (req->flags & BREVON_RF_SYSTEM_PACKET))
        new_entries = 3;
    u32 froom = e->open_list >= 0 ? brevon_footer_room(ch, new_entries) : 0;
    u64 lba = req->first_lba;
    if (room >= (s64)(lead + tail + froom + payload)) {
        fill(ch, req, lead);
        req->offset = wp->position;
        req->leb = wp->leb;
        req->addr_high = wp->high;
        u32 start = wp->position;
        write_payload(ch, req, req->length, payload, lba, 1);
        fill(ch, req, tail);
        brevon_footer_note_packets(ch, req, 0, start, 0);
    } else if (room >= (s64)(lead + froom + U)) {
        // Split at the packet-area end. Data ops without a first unit
        // ("zeros", "dont-care") split too, the first piece possibly empty.
        u32 first_pos = wp->position + lead;
        u32 pieces_media = E - first_pos - froom;
        u32 first_pkts = 0, first_host = pieces_media;
        if (req->data_op == BREVON_OP_PACKETS || req->data_op == BREVON_OP_RAW_PACKETS) {
            first_pkts = req->packet_stride ? pieces_media / req->packet_stride : 0;
            pieces_media = first_pkts * req->packet_stride;
            first_host = req->data_op == BREVON_OP_PACKETS ? first_pkts * req->packet_size : pieces_media;
        }
        brevon_footer_note_packets(ch, req, 0, first_pos + froom, 0);
        brevon_footer_list_write(ch, req);
        u32 upto = first_pos + froom;
        if (upto > wp->position)
            fill(ch, req, upto - wp->position);
        req->offset = wp->position;
        req->leb = wp->leb;
        req->addr_high = wp->high;
        u32 media1 = E > wp->position ? E - wp->position : 0;
        if (media1 > pieces_media)
            media1 = pieces_media;
        if (media1)
            write_payload(ch, req, first_host, media1, lba, 0);
        if (brevon_eb_transition(ch, req, 1) == 0) {
            u32 rest_host = req->length - first_host;
            u32 rest_media = payload - media1;
            u32 start = wp->position;
            if (rest_host)
                write_payload(ch, req, rest_host, rest_media, lba + first_pkts, 1);
            fill(ch, req, (req->flags & BREVON_RF_PAD_END) ? stride_pad(wp->position, L, S) : 0);
            brevon_footer_note_packets(ch, req, first_pkts, start, 0);
        }
    } else {
        if (room < 0 || (e->open_list >= 0 && brevon_footer_list_entries(ch) && (s64)froom > room))
            brevon_footer_list_release(ch);
        if (brevon_eb_transition(ch, req, 1) == 0) {
            req->offset = wp->position;
            req->leb = wp->leb;
            req->addr_high = wp->high;
            u32 start = wp->position;
            write_payload(ch, req, req->length, payload, lba, 1);
            fill(ch, req, (req->flags & BREVON_RF_PAD_END) ? stride_pad(wp->position, L, S) : 0);
            brevon_footer_note_packets(ch, req, 0, start, 0);
        }
    }
    req->end_position = *wp;
    if (req->chain_head)
        req->chain_head->end_position = *wp;
    zmt_eng_check_transfer(ch, req);
    return 0;
}
