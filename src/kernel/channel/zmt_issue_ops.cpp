// Issue operations by request type and the packetizer helpers. NAND reads
// and DMA descriptors go through the command-ring writer's read builder and
// DMA cursor; each operation keeps its own cursor for the request.
//
// Everything here runs inside the issue pass with "zmt_issue" held, after
// the request's resources were reserved. Nothing sleeps or allocates; a
// broken budget fails the channel and the request is still issued.
#include "kzmt_config.h"
#include "kzmt_log.h"
#include "kzmt_time.h"
#include "channel/lebmap/zmt_lebmap.h"
#include "channel/zmt_chan_fail.h"
#include "channel/zmt_channel.h"
#include "channel/zmt_cmd_ring.h"
#include "channel/zmt_req_engine.h"
#include "channel/zmt_resources.h"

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

u32 brevon_max_block_bytes(const struct zamtrel_channel *ch)
{
    return 1023 * unit_of(ch);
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
    if (rep) {
        e->pkt_reported = req->pkt_last;
        e->pkt_reports++;
    }
    brevon_advance_write_position(ch, &ch->res.write_pos, req, media_bytes);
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
    zmt_equalization_preset_leb(ch, leb);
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

// NAND reads of the request's span from its raw address. The estimate
// refused reads that run past the LEB's usable pages; one that still does
// (its LEB lost pages since) is a broken invariant: the depacketizer
// commands already queued would wait for data that is never read, so the
// channel is failed.
static void read_span(struct zamtrel_channel *ch, struct brevon_request *req, u32 span)
{
    if (brevon_split_read(ch, req, span) < 0)
        brevon_fail_channel(ch);
    zmt_engine(ch)->read_bytes += span;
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
    struct brevon_dma_cursor cur;
    brevon_dma_cursor_init(&cur, req, 1);
    if (req->contig_head && req->contig_head != req) {
        brevon_emit_request_dma(&cur, req->length);
        brevon_check_request_transfer(&cur);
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
        brevon_emit_request_dma(&cur, req->length);
        brevon_check_request_transfer(&cur);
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
    read_span(ch, req, span);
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
    brevon_dma_skip(&cur, req->length - host);
    brevon_emit_request_dma(&cur, host);
    brevon_check_request_transfer(&cur);
    return 0;
}

u64 brevon_issue_masked_read(struct zamtrel_channel *ch, struct brevon_request *req)
{
    struct zmt_chan_engine *e = zmt_engine(ch);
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
        if (last) {
            // A wanted last run is delivered. Of an unwanted one nothing is
            // read past the ECC chunk that holds its first byte: its whole
            // chunks stay on the NAND. The bytes that chunk brings beyond
            // the last one taken here are the next read's residue.
            u32 stop = run_end;
            if (want) {
                if (run)
                    depkt(ch, req, run, 0);
            } else {
                stop = run_end - run;
            }
            u32 chunk_end = div_up(stop, D) * D;
            if (chunk_end > span)
                chunk_end = span;
            e->read_residue = chunk_end > stop ? chunk_end - stop : 0;
            end = chunk_end;
            break;
        }
        if (run)
            depkt(ch, req, run, want ? 0 : 3);
        at = run_end;
        chunk = c;
        first_len = stride;
    }
    u32 rawc = ch->geom.ecc_chunk_size_raw ? ch->geom.ecc_chunk_size_raw : D;
    raw.offset = (read_start / D) * rawc;
    req->raw_addr = zmt_paddr_rec_pack(&raw);
    if (!(req->flags & BREVON_RF_RETRY_REQUEUED))
        req->paddr = req->raw_addr;   // a retry keeps the address it started from
    u32 to_read = end > read_start ? end - read_start : 0;
    read_span(ch, req, to_read);
    u32 host = req->length > host_skipped ? req->length - host_skipped : 0;
    struct brevon_dma_cursor cur;
    brevon_dma_cursor_init(&cur, req, 1);
    brevon_dma_skip(&cur, host_skipped);
    brevon_emit_request_dma(&cur, host);
    brevon_check_request_transfer(&cur);
    return 0;
}

// ---- page program ---------------------------------------------------------------------------

u64 brevon_issue_page_program(struct zamtrel_channel *ch, struct brevon_request *req)
{
    struct zmt_chan_engine *e = zmt_engine(ch);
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
        struct brevon_dma_cursor cur;
        brevon_dma_cursor_init(&cur, req, 0);
        brevon_emit_request_dma(&cur, req->length);
        n = brevon_push_split(ch, CSR_PKT_CMD, req->length, 0, rep);
        brevon_check_request_transfer(&cur);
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

static void write_payload(struct zamtrel_channel *ch, struct brevon_request *req, struct brevon_dma_cursor *cur,
                          u32 host, u32 media, u64 lba, u8 allow)
{
    u32 kind = req->data_op == BREVON_OP_PACKETS && !bypass(ch)   ? 2
               : req->data_op == BREVON_OP_RAW_PACKETS              ? 4
                                                                     : 1;
    u32 packets = (kind == 2 && req->packet_size) ? host / req->packet_size : 0;
    if (req->data_op != BREVON_OP_ZEROS)
        brevon_emit_request_dma(cur, host);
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
    struct brevon_dma_cursor cur;
    brevon_dma_cursor_init(&cur, req, 0);
    u32 reports = e->pkt_reports;
    struct zmt_request_position *wp = &ch->res.write_pos;
    const struct zmt_eb_layout *lay = &ch->eb_layout;
    u32 S = lay->packet_stride ? lay->packet_stride : 1;
    u32 L = lay->leading_bytes;
    bool pk = req->data_op == BREVON_OP_PACKETS && !bypass(ch) && req->packet_size;
    u32 payload = req->length + (pk ? 8 * (req->length / req->packet_size) : 0);
    u32 U;
    if (req->flags & BREVON_RF_OWN_FIRST_UNIT)
        U = req->packet_stride;
    else if (req->data_op == BREVON_OP_PACKETS || req->data_op == BREVON_OP_RAW_PACKETS)
        U = req->packet_stride;
    else if (req->data_op == BREVON_OP_RAW_DATA)
        U = payload;
    else
        U = 0;
    const u32 new_entries = brevon_footer_new_entries(ch, req);
    // A raw-packet append of many runs notes them all in one list, after
    // its data.
    if (req->walk && e->open_list >= 0)
        brevon_footer_make_room(ch, req, new_entries);
    u32 E = zmt_leb_packet_end(ch, wp->leb);
    s64 room = (s64)E - wp->position;
    u32 lead = (req->flags & BREVON_RF_ALIGN_START) ? stride_pad(wp->position, L, S) : 0;
    if (req->flags & BREVON_RF_UNIT_IN_ONE_PAGE) {
        struct zmt_paddr_rec a, b;
        zmt_nv_addr_to_paddr(ch, zmt_nv_pack(wp->leb, wp->position + lead, 0), &a);
        zmt_nv_addr_to_paddr(ch, zmt_nv_pack(wp->leb, E, 0), &b);
        u32 rest = zmt_page_capacity(ch, a.leb, a.page) - a.offset;
        if (a.page != b.page && rest < U)
            lead += rest + stride_pad(wp->position + lead + rest, L, S);
    }
    u32 tail = (req->flags & BREVON_RF_PAD_END) ? stride_pad(wp->position + lead + payload, L, S) : 0;
    u32 froom = e->open_list >= 0 ? brevon_footer_room(ch, new_entries) : 0;
    u64 lba = req->first_lba;
    if (room >= (s64)(lead + tail + froom + payload)) {
        fill(ch, req, lead);
        req->offset = wp->position;
        req->leb = wp->leb;
        req->addr_high = wp->high;
        u32 start = wp->position;
        write_payload(ch, req, &cur, req->length, payload, lba, 1);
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
        // The old LEB's list notes only the packets that go there.
        brevon_footer_note_first_packets(ch, req, first_pkts, first_pos + froom);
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
            write_payload(ch, req, &cur, first_host, media1, lba, 0);
        if (brevon_eb_transition(ch, req, 1) == 0) {
            u32 rest_host = req->length - first_host;
            u32 rest_media = payload - media1;
            u32 start = wp->position;
            if (rest_host)
                write_payload(ch, req, &cur, rest_host, rest_media, lba + first_pkts, 1);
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
            write_payload(ch, req, &cur, req->length, payload, lba, 1);
            fill(ch, req, (req->flags & BREVON_RF_PAD_END) ? stride_pad(wp->position, L, S) : 0);
            brevon_footer_note_packets(ch, req, 0, start, 0);
        }
    }
    // The controller counts packetizer commands only at those that ask for a
    // report: a request whose last commands (a tail pad) ask for none
    // retires on the count of its last reported one.
    if (e->pkt_reports != reports)
        req->pkt_last = e->pkt_reported;
    req->end_position = *wp;
    if (req->chain_head)
        req->chain_head->end_position = *wp;
    brevon_check_request_transfer(&cur);
    return 0;
}
