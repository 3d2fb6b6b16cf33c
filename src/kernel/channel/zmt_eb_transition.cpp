// The append point, the erase-block transition, the close-out of an append
// LEB, and the EB footer with its index lists.
//
// All of it runs inside the issue pass with "zmt_issue" held. IOC buffers
// are taken here and released by completion (or here when dropped).
#include "kzmt_log.h"
#include "channel/lebmap/zmt_lebmap.h"
#include "channel/zmt_chan_fail.h"
#include "channel/zmt_channel.h"
#include "channel/zmt_cmd_ring.h"
#include "channel/zmt_packet_header.h"
#include "channel/zmt_req_engine.h"
#include "channel/zmt_resources.h"
#include "channel/zmt_sys_lba.h"

// Moves the append point from one LEB to the next and writes the index lists, footer and header
// that go with it. brevon_eb_transition closes the old LEB, asks the log layer for a new one,
// writes its header and opens a footer buffer and an index list. The note functions add entries to
// that list; a nearly full one is written to the media and recorded in the footer, which is
// written at close. open_footer and open_list name the buffers still held here and become -1 once
// a request carries them or they are released. The steps share ch->res.write_pos, so they must be
// issued in media order.
static inline u32 div_up(u32 a, u32 b) { return b ? (a + b - 1) / b : 0; }

// Fields are copied bytewise, so these helpers assume no alignment; the values are stored in host
// byte order.
static inline void put16(u8 *p, u16 v) { kzmt_memcpy(p, &v, 2); }
static inline void put32(u8 *p, u32 v) { kzmt_memcpy(p, &v, 4); }
static inline void put64(u8 *p, u64 v) { kzmt_memcpy(p, &v, 8); }
static inline u16 get16(const u8 *p) { u16 v; kzmt_memcpy(&v, p, 2); return v; }
static inline u32 get32(const u8 *p) { u32 v; kzmt_memcpy(&v, p, 4); return v; }

// Null while no footer is open, which the callers take as "this LEB gets no footer".
static u8 *footer_buf(struct zamtrel_channel *ch)
{
    struct zmt_chan_engine *e = zmt_engine(ch);
    return e->open_footer >= 0 ? ch->ioc_footer.buf[e->open_footer] : nullptr;
}

static u8 *list_buf(struct zamtrel_channel *ch)
{
    struct zmt_chan_engine *e = zmt_engine(ch);
    return e->open_list >= 0 ? ch->ioc_ctrl.buf[e->open_list] : nullptr;
}

// The 8-byte packet header: type, LBA bits 48-55, 32-47, 0-31.
int brevon_footer_alloc(struct zamtrel_channel *ch, struct brevon_request *req)
{
    (void)req;
    struct zmt_chan_engine *e = zmt_engine(ch);
    u32 T = ch->eb_layout.trailing_bytes;
    // A layout without trailing bytes has no footer and, as brevon_footer_list_start needs one, no
    // index lists either.
    if (!T)
        return 0;
    u32 idx = brevon_ioc_acquire(&ch->ioc_footer);
    if (idx == 0xFFFFFFFFu) {
        kzmt_print(KZMT_INFO "%s: out of footer resources -- no footer eb: %u\n", zmt_chan_name(ch),
                   ch->res.write_pos.leb);
        // Running out of buffers is not an error: the LEB is simply used without footer and index.
        return 0;
    }
    e->open_footer = (s32)idx;
    u8 *f = ch->ioc_footer.buf[idx];
    u32 n = T < ch->ioc_footer.size ? T : ch->ioc_footer.size;
    // The zeroes matter: the flag word at 12, the list count at 18 and the ring of list records
    // from 24 all start from them.
    kzmt_memset(f, 0, n);
    zmt_packet_header_put(f, ZMT_OP_EB_FOOTER, ZMT_SYS_LBA_FOOTERS + ch->res.write_pos.leb);
    return 0;
}

static u32 list_capacity(const u8 *l) { return get32(l + 8); }
static u32 list_used(const u8 *l) { return get32(l + 12); }

// Opens an empty index list for the current LEB. The previous list must have been written or
// released, since open_list is overwritten. Bit 0 of the footer's word at 12 says that entries
// were lost; once it is set, no further list is opened for this LEB.
void brevon_footer_list_start(struct zamtrel_channel *ch)
{
    struct zmt_chan_engine *e = zmt_engine(ch);
    u8 *f = footer_buf(ch);
    if (!e->footer_mode || !f || (get32(f + 12) & 1))
        return;
    u32 idx = brevon_ioc_acquire(&ch->ioc_ctrl);
    if (idx == 0xFFFFFFFFu) {
        put32(f + 12, get32(f + 12) | 1);
        return;
    }
    u32 P = ch->eb_layout.packet_bytes ? ch->eb_layout.packet_bytes : 1;
    u32 bytes = ch->ioc_ctrl.size;
    // The list takes as many whole packets as fit once 8184 bytes are set aside, and at least one.
    // A buffer of 65536 bytes and packets of 4096 give 57352 / 4096 = 14 packets.
    u32 ppl = bytes > 8184 ? (bytes - 8184) / P : 0;
    if (!ppl)
        ppl = 1;
    put16(f + 20, (u16)ppl);
    u32 lbytes = ppl * P;
    // Needed when one packet is larger than the buffer; the clearing below must stay inside it.
    if (lbytes > bytes)
        lbytes = bytes;
    u8 *l = ch->ioc_ctrl.buf[idx];
    kzmt_memset(l, 0, lbytes);
    u16 seq = get16(f + 18);
    // The ring slot this list's own record will overwrite. Its old content is copied into the
    // list, so a record pushed out of the ring survives there; before the ring has gone round once
    // it is zero.
    const u8 *prev = f + 24 + 8 * (seq % ZMT_FOOTER_RING);
    u32 S = ch->eb_layout.packet_stride;
    l[0] = 1;
    l[1] = 1;
    put16(l + 2, ch->res.write_pos.leb);
    put32(l + 4, 0);
    // Entries that fit behind the 40-byte list header: 57344 bytes give 57296 / 8 + 1 = 7163.
    put32(l + 8, lbytes >= 48 ? (lbytes - 48) / 8 + 1 : 0);
    put32(l + 12, 0);
    put32(l + 16, S);
    put32(l + 20, ch->res.write_pos.position);
    kzmt_memcpy(l + 24, prev, 8);
    put16(l + 32, seq);
    put16(l + 34, (u16)(S - ch->eb_layout.packet_bytes));
    // The position at which the next group would follow on without a gap. It restarts at 0 with
    // each list, so a first group further in gets a position entry of its own.
    put32(l + 36, 0);
    e->open_list = (s32)idx;
}

u32 brevon_footer_list_entries(struct zamtrel_channel *ch)
{
    u8 *l = list_buf(ch);
    return l ? list_used(l) : 0;
}

// Media bytes needed to write out the open list together with new_entries more; 0 when no list is
// open.
u32 brevon_footer_room(struct zamtrel_channel *ch, u32 new_entries)
{
    u8 *l = list_buf(ch);
    if (!l)
        return 0;
    u32 P = ch->eb_layout.packet_bytes ? ch->eb_layout.packet_bytes : 1;
    u32 S = ch->eb_layout.packet_stride;
    u32 n = list_used(l) + new_entries;
    u32 bytes;
    if (new_entries) {
        // A list is written out when about three slots are left, so each is reckoned three entries
        // short. With capacity 503, 400 used and 200 new, 600 entries need 2 lists and 80 + 8 *
        // 606 = 4928 bytes, which is two packets of 4096.
        u32 C = list_capacity(l) > 3 ? list_capacity(l) - 3 : 1;
        u32 lists = div_up(n, C);
        bytes = 40 * lists + 8 * (n + 3 * lists);
    } else {
        bytes = 40 + 8 * n;
    }
    return div_up(bytes, P) * S;
}

// Drops the open list unwritten. If it held entries, the footer is marked and no other list is
// opened for this LEB; an empty list leaves no mark.
void brevon_footer_list_release(struct zamtrel_channel *ch)
{
    struct zmt_chan_engine *e = zmt_engine(ch);
    u8 *l = list_buf(ch);
    if (!l)
        return;
    u8 *f = footer_buf(ch);
    if (list_used(l) && f)
        put32(f + 12, get32(f + 12) | 1);
    brevon_ioc_release(&ch->ioc_ctrl, e->open_list);
    e->open_list = -1;
}

// Writes the open list at the append point and hands its buffer to req. An empty list is just
// released, and one that does not fit before the end of the packet area is dropped.
void brevon_footer_list_write(struct zamtrel_channel *ch, struct brevon_request *req)
{
    struct zmt_chan_engine *e = zmt_engine(ch);
    u8 *l = list_buf(ch);
    if (!l)
        return;
    u32 used = list_used(l);
    if (!used) {
        brevon_ioc_release(&ch->ioc_ctrl, e->open_list);
        e->open_list = -1;
        return;
    }
    u32 P = ch->eb_layout.packet_bytes ? ch->eb_layout.packet_bytes : 1;
    u32 S = ch->eb_layout.packet_stride;
    u32 pkts = div_up(40 + 8 * used, P);
    u32 media = pkts * S;
    struct zmt_request_position *wp = &ch->res.write_pos;
    u32 E = zmt_leb_packet_end(ch, wp->leb);
    // The first test keeps the unsigned subtraction from wrapping when the position is already
    // past the end.
    if (wp->position > E || E - wp->position < media) {
        brevon_footer_list_release(ch);
        return;
    }
    u32 idx = (u32)e->open_list;
    req->flags |= BREVON_RF_IOC_EBI;
    // A bit mask, because one request may carry several list buffers; the buffer index must
    // therefore stay below 32.
    req->ioc_ebi |= 1u << idx;
    // Taken before the write is issued, because the footer has to record where the list begins.
    u32 before = wp->position;
    brevon_issue_packetizer_write(ch, req, 2, pkts, pkts * P, media, 1, ZMT_OP_SYSTEM, ZMT_SYS_LBA_INDEX);
    brevon_ioc_map_for_request(req, &ch->ioc_ctrl, idx, pkts * P);
    u8 *f = footer_buf(ch);
    if (f) {
        u16 seq = get16(l + 32);
        // List numbers share the slots modulo ZMT_FOOTER_RING, so a newer list replaces the oldest
        // record.
        u8 *ent = f + 24 + 8 * (seq % ZMT_FOOTER_RING);
        put16(ent, seq);
        put16(ent + 2, (u16)pkts);
        put32(ent + 4, before);
        // The number of lists written so far, which is also the number of the next list;
        // brevon_footer_list_start must therefore run after this.
        put16(f + 18, (u16)(get16(f + 18) + 1));
        put16(f + 22, ZMT_FOOTER_RING);
    }
    e->open_list = -1;
}

// Does not check the capacity. note_group adds at most two entries per call and replaces the list
// while few slots are left.
static void list_add(u8 *l, u64 entry)
{
    u32 used = list_used(l);
    put64(l + ZMT_FOOTER_LIST_HDR + 8 * used, entry);
    put32(l + 12, used + 1);
}

// Notes one group of n packets of the same kind with consecutive LBAs.
static void note_group(struct zamtrel_channel *ch, struct brevon_request *req, u8 type, u64 lba, u32 n, u32 pos)
{
    u8 *l = list_buf(ch);
    if (!l || !n)
        return;
    u32 S = ch->eb_layout.packet_stride;
    u32 expected = get32(l + 36);
    // The short form: one entry with the packet count less one in the top byte. 2 to 128 packets
    // give 1 to 0x7F there, which stays below 0x8C and 0x90. It holds no position, so the group
    // must follow directly on the previous one.
    if (type == 0x90 && n >= 2 && n <= 128 && pos == expected) {
        list_add(l, (lba & 0x00FFFFFFFFFFFFFFull) | ((u64)(n - 1) << 56));
    } else {
        // The long form puts a position entry first, holding count and position, when there is
        // more than one packet or a gap. A single packet that follows on needs just its own entry.
        if (n > 1 || pos != expected)
            list_add(l, (0x8Cull << 56) | ((u64)(n & 0xFFFF) << 32) | pos);
        list_add(l, (lba & 0x00FFFFFFFFFFFFFFull) | ((u64)type << 56));
    }
    put32(l + 36, pos + n * S);
    // Replaces the list while slots remain, because list_add would otherwise run past its end.
    if (list_used(l) + 3 >= list_capacity(l)) {
        brevon_footer_list_write(ch, req);
        brevon_footer_list_start(ch);
    }
}

static bool in_range(u64 lba, u64 base, u64 len) { return lba >= base && lba < base + len; }

// Whether a group of the request's packets of this type at lba goes into
// the index list: every group in footer mode 1, else only some system ones.
static bool noted(struct zmt_chan_engine *e, struct brevon_request *req, bool packets, u8 type, u64 lba)
{
    if (e->footer_mode == 1)
        return true;
    if (!zmt_op_is_system(type))
        return false;
    // Just the first LBA of the group is tested here and below.
    if (packets && in_range(lba, ZMT_SYS_LBA_VBM, ZMT_SYS_LBA_VBM_SPAN))
        return true;
    return (req->flags & (BREVON_RF_SYSTEM_PACKET | BREVON_RF_GROOMER)) &&
           (in_range(lba, ZMT_SYS_LBA_EB_NOTES, ZMT_SYS_LBA_EB_NOTES_SPAN) || in_range(lba, ZMT_SYS_LBA_DISCARD_NOTE, ZMT_SYS_LBA_NOTE_SPAN) ||
            in_range(lba, ZMT_SYS_LBA_TRIM_NOTE, ZMT_SYS_LBA_NOTE_SPAN) || in_range(lba, ZMT_SYS_LBA_VSU, ZMT_SYS_LBA_VSU_SPAN) ||
            in_range(lba, ZMT_SYS_LBA_ERASE_NOTE, ZMT_SYS_LBA_NOTE_SPAN));
}

// A raw-packet append's packets skip .. skip + limit - 1 (fewer when it has
// fewer), run by run as its walk names them, each run's part as one group
// from position on.
static void note_walked(struct zamtrel_channel *ch, struct brevon_request *req, u32 skip, u32 limit,
                        u32 position)
{
    struct zmt_chan_engine *e = zmt_engine(ch);
    const u32 S = ch->eb_layout.packet_stride;
    u32 at = 0, done = 0;
    u8 type = 0;
    u64 lba = 0;
    u32 n = 0;
    // The walk keeps its place between calls, so it has to start again from the first run.
    req->walk->rewind(req);
    while (done < limit && req->walk->next_run(req, &type, &lba, &n) == 0) {
        // With runs of 4 and 6 packets, skip 5 and limit 3, the first run is passed over (5 >= 4);
        // the second starts at its packet 1 and gives 3 packets from lba + 1.
        const u32 from = skip > at ? skip - at : 0;
        at += n;
        if (from >= n)
            continue;
        u32 take = n - from;
        if (take > limit - done)
            take = limit - done;
        if (noted(e, req, true, type, lba + from))
            note_group(ch, req, type, lba + from, take, position);
        // Runs that are not noted take up media too, so the position moves past them as well.
        position += take * S;
        done += take;
    }
}

// Notes packets skip .. skip + limit - 1 of the request (fewer when it has
// fewer) as one group at position (a raw-packet append with a walk: a
// group per run).
static void note_packets(struct zamtrel_channel *ch, struct brevon_request *req, u32 skip, u32 limit,
                         u32 position, u8 write_now)
{
    struct zmt_chan_engine *e = zmt_engine(ch);
    // Without an open list there is nothing to write either, so write_now can be ignored.
    if (!list_buf(ch) || !e->footer_mode)
        return;
    if (req->data_op == BREVON_OP_RAW_PACKETS && req->walk) {
        note_walked(ch, req, skip, limit, position);
        if (write_now)
            brevon_footer_list_write(ch, req);
        return;
    }
    u8 type = req->packet_type;
    u64 lba = req->first_lba;
    u32 n = 0;
    if (req->data_op == BREVON_OP_PACKETS && req->packet_size)
        n = req->length / req->packet_size;
    else if (req->flags & BREVON_RF_SYSTEM_PACKET)
        n = 1;
    const bool note = noted(e, req, req->data_op == BREVON_OP_PACKETS, type, lba);
    // Skipping everything the request has gives 0 rather than a wrapped count.
    u32 count = n > skip ? n - skip : 0;
    if (count > limit)
        count = limit;
    if (note && count)
        note_group(ch, req, type, lba + skip, count, position);
    // Done even when nothing was noted, since the list may hold entries of earlier requests.
    if (write_now)
        brevon_footer_list_write(ch, req);
}

// An upper bound for the entries a request can add, for sizing before it is issued. A run needs at
// most two, its position and its group.
u32 brevon_footer_new_entries(struct zamtrel_channel *ch, struct brevon_request *req)
{
    (void)ch;
    if (req->data_op == BREVON_OP_RAW_PACKETS && req->walk)
        return 2 * req->walk->run_count(req) + 1;
    return req->data_op == BREVON_OP_PACKETS || (req->flags & BREVON_RF_SYSTEM_PACKET) ? 3 : 0;
}

// Replaces the open list if the coming entries would leave it nearly full. With capacity 503, 490
// used and 10 new, 490 + 10 + 3 is not below 503, so the list is written now. If the sum is below,
// the fullness test in note_group cannot fire while these entries are added.
void brevon_footer_make_room(struct zamtrel_channel *ch, struct brevon_request *req, u32 new_entries)
{
    u8 *l = list_buf(ch);
    if (!l || !new_entries || list_used(l) + new_entries + 3 < list_capacity(l))
        return;
    brevon_footer_list_write(ch, req);
    brevon_footer_list_start(ch);
}

// Notes everything after the first skip packets, with no upper limit.
void brevon_footer_note_packets(struct zamtrel_channel *ch, struct brevon_request *req, u32 skip, u32 position,
                                u8 write_now)
{
    note_packets(ch, req, skip, 0xFFFFFFFFu, position, write_now);
}

// Notes the leading packets alone and leaves the list open.
void brevon_footer_note_first_packets(struct zamtrel_channel *ch, struct brevon_request *req, u32 packets,
                                      u32 position)
{
    note_packets(ch, req, 0, packets, position, 0);
}

// Finishes the current LEB in media order: last index list, footer, rest of the page, then the
// padding pages. Does nothing when there is no append LEB. A non-zero keep_layout leaves out the
// padding pages.
int brevon_close_append_leb(struct zamtrel_channel *ch, struct brevon_request *req, u8 keep_layout)
{
    struct zmt_chan_engine *e = zmt_engine(ch);
    struct zmt_request_position *wp = &ch->res.write_pos;
    u16 leb = wp->leb;
    if (leb == ZMT_NO_LEB)
        return 0;
    // Must come before the footer, which holds the record of this list and the list count.
    brevon_footer_list_write(ch, req);
    u8 *f = footer_buf(ch);
    if (f) {
        u32 T = ch->eb_layout.trailing_bytes;
        u32 E = zmt_leb_packet_end(ch, leb);
        // Signed, so that a position past the packet area shows as negative instead of as a huge
        // room.
        s64 room = (s64)E - wp->position;
        struct zmt_paddr_rec p;
        zmt_nv_addr_to_paddr(ch, zmt_nv_pack(leb, wp->position, 0), &p);
        u32 pcap = zmt_page_capacity(ch, leb, p.page);
        u32 usable = zmt_leb_usable_pages(ch, leb);
        bool last_page = usable && p.page + 1u == usable;
        if (!last_page && room >= 0) {
            // The packet area may end on an earlier page than the footer's.
            struct zmt_paddr_rec q;
            zmt_nv_addr_to_paddr(ch, zmt_nv_pack(leb, E, 0), &q);
            last_page = q.page == p.page && q.page + 1u == usable;
        }
        bool open = ch->res.flush_alloc != ch->res.flush_closed;
        // The footer is written when the packet area was not overrun and the footer fits into what
        // is left of the last usable page. Otherwise its buffer is released and the LEB closes
        // without one.
        if (room >= 0 && T <= pcap - p.offset && last_page && open) {
            struct zmt_leb_info *info = (ch->leb_info && leb < ch->leb_info_count) ? &ch->leb_info[leb] : nullptr;
            // Lists written times packets per list: 3 lists of 14 packets give 42.
            if (info)
                info->index_list_packets = (u32)get16(f + 18) * get16(f + 20);
            u32 idx = (u32)e->open_footer;
            // From here the request carries the footer buffer, so open_footer is cleared without a
            // release.
            req->ioc_ebf = idx;
            req->flags |= BREVON_RF_IOC_EBF;
            e->open_footer = -1;
            // Fills the gap up to the end of the packet area, so that the footer starts exactly
            // there.
            if (room > 0) {
                u32 n = brevon_do_issue_packetizer_command(ch, 2, (u32)room, 0, 0, 0, 0);
                brevon_resources_use(ch, req, ZMT_RES_PKT_CMD, n);
                req->pkt_last = ch->pkt_cmd_counter & 0x7FFFFF;
                brevon_advance_write_position(ch, wp, req, (u32)room);
            }
            brevon_issue_packetizer_write(ch, req, 1, 0, T, T, 1, 0, 0);
            brevon_ioc_map_for_request(req, &ch->ioc_footer, idx, T);
        } else {
            brevon_ioc_release(&ch->ioc_footer, e->open_footer);
            e->open_footer = -1;
        }
    }
    brevon_flush_pad_page(ch, req);
    if (!keep_layout) {
        // Pads whole pages up to the next multiple of the stride: with stride 4 and the position
        // on page 6, pages 6 and 7 are padded and the loop stops at 8. A stride of 0 skips this,
        // and the guard bounds the loop should the position not advance.
        u32 stride = brevon_paired_page_stride(ch);
        struct zmt_paddr_rec p;
        for (u32 guard = 0; stride && guard < 4096; guard++) {
            zmt_nv_addr_to_paddr(ch, zmt_nv_pack(leb, wp->position, 0), &p);
            if (p.leb == ZMT_NO_LEB || p.page % stride == 0 || p.page >= ch->geom.block_num_pages)
                break;
            u32 cap = zmt_page_capacity(ch, leb, p.page);
            u32 n = brevon_push_split(ch, CSR_PKT_CMD, cap, 1, 0);
            brevon_resources_use(ch, req, ZMT_RES_PKT_CMD, n);
            brevon_advance_write_position(ch, wp, req, cap);
        }
        struct zmt_leb_info *info = (ch->leb_info && leb < ch->leb_info_count) ? &ch->leb_info[leb] : nullptr;
        // Looked up again, because the padding above moved the position. The pages kept for a
        // footer are filled just when the data area has been used to its end.
        zmt_nv_addr_to_paddr(ch, zmt_nv_pack(leb, wp->position, 0), &p);
        if (info && (info->flags & ZMT_LEB_INFO_FOOTER_RESERVED) && p.page >= zmt_leb_usable_pages(ch, leb)) {
            for (u32 i = 0; i < ch->geom.reserved_footer_pages; i++) {
                u32 cap = zmt_page_capacity(ch, leb, (u16)(p.page + i));
                u32 n = brevon_push_split(ch, CSR_PKT_CMD, cap, 1, 0);
                brevon_resources_use(ch, req, ZMT_RES_PKT_CMD, n);
                brevon_advance_write_position(ch, wp, req, cap);
            }
        }
    }
    // A LEB marked for attention is scanned after its close. Without a scan operation in the log
    // layer, the wish is kept as a flag on the LEB.
    if (ch->leb_info && leb < ch->leb_info_count &&
        (__atomic_load_n(&ch->leb_info[leb].flags, __ATOMIC_SEQ_CST) & ZMT_LEB_INFO_NEEDS_ATTENTION)) {
        if (zmt_log_op_present(ch, 3))
            zmt_log_op_request_scan(ch, leb);
        else
            __atomic_or_fetch(&ch->leb_info[leb].flags, ZMT_LEB_INFO_DEFER_SCAN, __ATOMIC_SEQ_CST);
    }
    return 0;
}

// Closes the current LEB and opens the next one for req. Returns 0 or a negative error; on an
// error the channel is failed and req carries the result.
s32 brevon_eb_transition(struct zamtrel_channel *ch, struct brevon_request *req, u32 allow_report)
{
    struct zmt_request_position *wp = &ch->res.write_pos;
    // Kept for the error message, as closing and the new LEB change both.
    u16 old_leb = wp->leb;
    u32 old_pos = wp->position;
    brevon_close_append_leb(ch, req, 0);
    u32 idx = brevon_ioc_acquire(&ch->ioc_ebh);
    s32 rc;
    if (idx == 0xFFFFFFFFu) {
        kzmt_print(KZMT_ERR "%s: out of EB header buffers -- failing channel\n", zmt_chan_name(ch));
        rc = -5;
    } else {
        req->ioc_ebo = idx;
        u16 leb = wp->leb;
        u32 hdr_bytes = 0;
        struct zmt_eb_transition tr = {&leb, ch->ioc_ebh.buf[idx], &hdr_bytes, ch->ioc_ebh.size};
        if (!zmt_log_op_present(ch, 1))
            rc = -25;
        else
            rc = ch->log_ops->next_append_leb(ch, &tr);
        // next_append_leb fills in the LEB, the header and its length through tr; a length beyond
        // the buffer is turned into -22 below.
        if (rc == 0 && hdr_bytes <= ch->ioc_ebh.size) {
            // Set on success alone; the failure path releases the buffer itself.
            req->flags |= BREVON_RF_IOC_EBO;
            // Set before the header is issued, so that the header lands at position 0 of the new
            // LEB.
            wp->leb = leb;
            wp->position = 0;
            if (ch->leb_info && leb < ch->leb_info_count)
                __atomic_or_fetch(&ch->leb_info[leb].flags, ZMT_LEB_INFO_TRANSITIONED, __ATOMIC_SEQ_CST);
            if (hdr_bytes) {
                brevon_issue_packetizer_write(ch, req, 1, 0, hdr_bytes, hdr_bytes, (u8)allow_report, 0, 0);
                brevon_ioc_map_for_request(req, &ch->ioc_ebh, idx, hdr_bytes);
            }
            // After the header, because the new list records the current position; and footer
            // before list, because a list is opened only when a footer exists.
            brevon_footer_alloc(ch, req);
            brevon_footer_list_start(ch);
            return 0;
        }
        if (rc == 0)
            rc = -22;   // a header that does not fit its buffer
        brevon_ioc_release(&ch->ioc_ebh, (s32)idx);
        kzmt_print(KZMT_ERR "%s: Out of space for request (%d) (transition started at %d+%d)\n", zmt_chan_name(ch),
                   rc, old_leb, (int)old_pos);
        // With no append LEB, a later close finds nothing to do.
        wp->leb = ZMT_NO_LEB;
        req->leb = ZMT_NO_LEB;
    }
    // The request that needed the new LEB fails with the transition's
    // result: what it had to write (all of it, or a split append's rest)
    // never reaches the media, and the service pass may retire it before
    // the failed channel's requests are failed.
    if (!(req->flags & BREVON_RF_FAILED)) {
        req->flags |= BREVON_RF_FAILED;
        req->status = rc;
    }
    brevon_fail_channel(ch);
    return rc;
}

// Records where the channel's append point now stands, on the request and
// on its chain head.
static void record_end_position(struct brevon_request *req, const struct zmt_request_position *wp)
{
    req->end_position = *wp;
    if (req->chain_head)
        req->chain_head->end_position = *wp;
}

// An append-point operation that finished at the channel's write position.
static void finish_at_write_position(struct brevon_request *req, const struct zmt_request_position *wp)
{
    // The request's own address now tells its owner where the append point stands.
    req->offset = wp->position;
    req->leb = wp->leb;
    req->addr_high = wp->high;
    record_end_position(req, wp);
}

// Closes the current LEB without its padding pages and continues at the address given in the
// request. On return the request's address fields hold the previous append point and end_position
// the new one.
u64 brevon_issue_set_append_point(struct zamtrel_channel *ch, struct brevon_request *req)
{
    struct zmt_request_position *wp = &ch->res.write_pos;
    // Copied before the close, so the caller gets the position as it was before the rest of the
    // page was filled.
    struct zmt_request_position old = *wp;
    brevon_close_append_leb(ch, req, 1);
    wp->position = req->offset;
    wp->leb = req->leb;
    wp->high = req->addr_high;
    u32 D = ch->geom.ecc_chunk_size ? ch->geom.ecc_chunk_size : 1;
    // Misalignment is logged and the new position is used all the same.
    if (wp->leb != ZMT_NO_LEB && wp->position % D) {
        struct zmt_paddr_rec p;
        zmt_nv_addr_to_paddr(ch, zmt_nv_pack(wp->leb, wp->position, 0), &p);
        kzmt_print(KZMT_ERR "non-aligned request: offset=%d page size=%d page offset %d chunk size=%d chunk "
                            "offset=%d\n",
                   (int)wp->position, (int)zmt_page_capacity(ch, p.leb, p.page), (int)p.offset, (int)D,
                   (int)(wp->position % D));
    }
    req->offset = old.position;
    req->leb = old.leb;
    req->addr_high = old.high;
    record_end_position(req, wp);
    return 0;
}

// Moves on only if the LEB named by the request is still the append LEB; if the append point has
// already left it, the request just learns the current position.
u64 brevon_issue_advance_append_point(struct zamtrel_channel *ch, struct brevon_request *req)
{
    struct zmt_request_position *wp = &ch->res.write_pos;
    if (req->leb == wp->leb)
        brevon_eb_transition(ch, req, 1);
    finish_at_write_position(req, wp);
    return 0;
}

// Like the advance, it acts only on the LEB the request names, but it closes that LEB without
// opening another.
u64 brevon_issue_close_append_point(struct zamtrel_channel *ch, struct brevon_request *req)
{
    struct zmt_request_position *wp = &ch->res.write_pos;
    if (req->leb == wp->leb)
        brevon_close_append_leb(ch, req, 0);
    finish_at_write_position(req, wp);
    return 0;
}
