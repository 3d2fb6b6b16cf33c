// Per-type resource estimates and the raw-LEB checks that come with them.
//
// Each estimate runs on the submitting thread before the chain is visible to
// anyone else: no lock, no sleep. It may DMA-map the request's data (the
// request then carries flag bit 23 or 24 and is unmapped at completion).
#include "kzmt_log.h"
#include "channel/lebmap/zmt_lebmap.h"
#include "channel/zmt_channel.h"
#include "channel/zmt_cmd_ring.h"
#include "channel/zmt_req_engine.h"
#include "channel/zmt_resources.h"

// Works out, for one request, an upper bound on the channel resources it will use, and refuses
// requests whose address, size or buffers do not fit. The table is indexed by request type; a null
// entry means the type needs no estimate. Writes of every kind end in write_share, while reads
// walk the pages they cover and charge each page's bank. The functions add to req->estimate, so
// the caller must zero it first and compare the totals with the channel's maxima afterwards. Data
// is DMA-mapped last, since the vector count is known only then and an earlier refusal leaves no
// mapping behind.
const brevon_estimate_fn brevon_estimate_ops[10] = {
    brevon_estimate_erase,        brevon_estimate_append,       brevon_estimate_read,
    brevon_estimate_append_point, nullptr,                      nullptr,
    brevon_estimate_page_program, brevon_estimate_append_point, brevon_estimate_append_point,
    brevon_estimate_masked_read,
};

// A bank count of zero reads as 1, which keeps the modulo and rounding steps below defined.
static inline u32 banks_of(const struct zamtrel_channel *ch) { return ch->geom.banks ? ch->geom.banks : 1; }
static inline u32 unit_of(const struct zamtrel_channel *ch) { return ch->geom.alignment ? ch->geom.alignment : 8; }
// The part's two-plane mode, 0 when the channel runs single-plane.
static inline u32 two_plane_mode(const struct zamtrel_channel *ch)
{
    if (ch->geom.planes <= 1)
        return 0;
    return ch->nand.two_plane ? ch->nand.two_plane : 1;
}
// Rounds up, so 4097 bytes over 4096-byte pages gives 2; a zero divisor gives 0 instead of a
// fault.
static inline u32 div_up(u32 a, u32 b) { return b ? (a + b - 1) / b : 0; }

// Only LEBs in service or in the map-copy state count as mapped. A missing map or a LEB number
// past its end answers false, so callers may pass a raw number without checking its range first.
bool zmt_leb_is_mapped(const struct zamtrel_channel *ch, u16 leb)
{
    if (!ch->lebmap || leb >= ch->lebmap->leb_count)
        return false;
    u32 st = zmt_leb_map_get_state(ch, leb);
    return st == ZMT_LEB_STATE_IN_SERVICE || st == ZMT_LEB_STATE_MAP_COPY;
}

// Reads exactly 1024 bits (128 bytes), lowest bit of each byte first. Counting starts from an
// imagined 0 before the first bit, and a run that reaches the last bit has no closing change. A
// mask with only its first byte set to 0xFF gives 2, a mask of all ones gives 1, and an empty mask
// gives 0.
u32 zmt_mask_transitions(const u8 *mask)
{
    u32 t = 0, prev = 0;
    for (u32 i = 0; i < 1024; i++) {
        u32 bit = (mask[i / 8] >> (i % 8)) & 1;
        t += bit != prev;
        prev = bit;
    }
    return t;
}

// Records the pad known to have failed for this LEB on this bank, so that the request carries a
// substitution for it. Requests with one of the three flags tested first keep their pads as they
// are. The request has one slot per bank, so a second page on the same bank of the same LEB stores
// the same pair again.
void brevon_apply_failed_pads(struct zamtrel_channel *ch, struct brevon_request *req, u32 bank, u16 leb)
{
    if (req->flags & (BREVON_RF_ALL_PADS | BREVON_RF_CALLER_SUBST | BREVON_RF_RETRY_REQUEUED))
        return;
    if (!ch->leb_info || leb >= ch->leb_info_count || bank >= ZMT_BANKS_MAX)
        return;
    // The all-ones value means that no pad of this LEB has failed on the bank.
    u32 pad = ch->leb_info[leb].failed_pad[bank];
    if (pad == 0xFFFFFFFFu)
        return;
    req->subst_pad[bank] = pad;
    req->subst_leb[bank] = leb;
    req->flags |= BREVON_RF_SUBST;
}

// The write share into e: the pages of m media bytes with their flush
// records, bank commands and packetizer commands, plus, with `crossing`,
// the budget of an erase-block transition the write may set off.
static void write_share(const struct zamtrel_channel *ch, u32 *e, u32 m, bool crossing)
{
    u32 S = ch->eb_layout.packet_stride - unit_of(ch) + 2 * ch->ioc_ctrl.size;
    u32 pmin = ch->geom.min_page_size ? ch->geom.min_page_size : 1;
    // The extra page covers a write that starts in mid-page and so touches one page more than its
    // size suggests. With pages of 16384 bytes and m + S = 21000, this gives 2 + 1 = 3. A total
    // below one page drops the extra again and is charged as 1.
    u32 pages = div_up(m + S, pmin) + 1;
    if (m + S < pmin)
        pages -= 1;
    // The last-word-line pages an LEB close-out may fill, in LEB pages
    // (every listed page of every bank): each is charged like a page the
    // request writes.
    u32 lwl = ch->geom.reserved_footer_pages;
    u32 stride = brevon_paired_page_stride(ch);
    u32 P = pages + stride + lwl;
    e[ZMT_RES_FLUSH_PAGES] += P + 1;
    e[ZMT_RES_PKT_CMD] += 1 + 2 * (P + 1);
    u32 banks = banks_of(ch);
    for (u32 b = 0; b < banks && b < ZMT_BANKS_MAX; b++) {
        // Rows per bank, rounded up, plus one because the write may start on any bank. The shift
        // stands in for a division, so bank_shift must match the bank count. With P = 10, 4 banks
        // and a shift of 2 this is (13 >> 2) + 1 = 4 rows, hence 8 commands and 20 parameters, or
        // 40 with two planes.
        u32 rows = ((P + banks - 1) >> ch->bank_shift) + 1;
        e[ZMT_RES_BANK_CMD + b] += 2 * rows;
        e[ZMT_RES_BANK_PARAM + b] += rows * (two_plane_mode(ch) ? 10 : 5);
    }
    if (crossing) {
        u32 minleb = ch->geom.min_leb_data_bytes ? ch->geom.min_leb_data_bytes : 1;
        // Sized from the smallest LEB, so m / minleb is the largest number of whole LEBs the data
        // can fill.
        e[ZMT_RES_PKT_CMD] += 2 * (m / minleb) + 12 + 2 * lwl + 2 * stride;
        e[ZMT_RES_DMA_WRITE] += brevon_ioc_buffer_nvecs(&ch->ioc_ebh) + brevon_ioc_buffer_nvecs(&ch->ioc_footer) +
                                2 * brevon_ioc_buffer_nvecs(&ch->ioc_ctrl) + 1;
    }
    e[ZMT_RES_PKT_CMD] += 10;
}

// m counts media bytes, packet headers included, and is 0 for requests that only move the append
// point.
void brevon_estimate_write(struct zamtrel_channel *ch, struct brevon_request *req, u32 m)
{
    // The erase-block transition's budget: its pads, EB header, footer and
    // index lists are charged to whichever request crosses the LEB end, so
    // every request that can cross it gets this share, zero-fill appends
    // included. Only a zero-fill page program, which writes at its own
    // address and never moves the append point, goes without it.
    write_share(ch, req->estimate, m, req->data_op != BREVON_OP_ZEROS || req->type != BREVON_REQ_PAGE_PROGRAM);
}

// Tells whether the channel's maxima can hold a write of no data that still sets off a transition.
// It uses the same write_share as real requests, so the two cannot drift apart. The totals live in
// a local array and no request is charged. A total equal to its maximum still fits.
int brevon_transition_fits(const struct zamtrel_channel *ch)
{
    u32 e[ZMT_RES_COUNT] = {};
    write_share(ch, e, 0, true);
    for (u32 i = 0; i < ZMT_RES_COUNT; i++)
        if (e[i] > ch->res.max[i])
            return 0;
    return 1;
}

int brevon_estimate_erase(struct zamtrel_channel *ch, struct brevon_request *req)
{
    if (!zmt_leb_is_mapped(ch, req->leb)) {
        kzmt_print(KZMT_ERR "%s: attempt to erase unmapped LEB %u\n", zmt_chan_name(ch), req->leb);
        return -22;
    }
    // Charges all eight bank slots whatever the channel's bank count. Each gets 2 commands, with 3
    // parameters on a single-plane channel and 6 when the two-plane mode is 1.
    for (u32 b = 0; b < 8; b++) {
        req->estimate[ZMT_RES_BANK_CMD + b] += 2;
        req->estimate[ZMT_RES_BANK_PARAM + b] += 3 * two_plane_mode(ch) + 3;
    }
    return 0;
}

static inline bool bypass(const struct zamtrel_channel *ch) { return ch->params.bypass_ecc != 0; }

// The flag is set only when this call made the mapping, because it is what marks the request for
// unmapping at completion. A request that arrives with a view already in place keeps it and gains
// no flag here.
static int map_for(struct zamtrel_channel *ch, struct brevon_request *req, u32 dir, u64 flag)
{
    if (req->dma_view)
        return 0;
    int rc = zmt_request_dma_map(req, dir);
    if (rc)
        return rc;
    req->flags |= flag;
    (void)ch;
    return 0;
}

// Serves appends directly and is also the last stage of a page program. The order of the checks
// matters: packet_size is proved nonzero before it is used as a divisor, and mapping follows every
// refusal.
int brevon_estimate_append(struct zamtrel_channel *ch, struct brevon_request *req)
{
    const char *name = zmt_chan_name(ch);
    u32 n = req->length;
    u32 op = req->data_op;
    // The placement flags count as packet work too, even for raw data, and so also demand a
    // nonzero packet_size.
    bool pk = op == BREVON_OP_PACKETS || op == BREVON_OP_RAW_PACKETS ||
              (req->flags & (BREVON_RF_ALIGN_START | BREVON_RF_PAD_END | BREVON_RF_UNIT_IN_ONE_PAGE));
    if (pk && req->packet_size == 0) {
        zmt_request_dump(req, "bad pktg:", 0);
        kzmt_dump_stack();
        return -22;
    }
    if (op == BREVON_OP_PACKETS && req->packet_type == 0) {
        kzmt_print(KZMT_INFO "%s: APPEND without opcode\n", name);
        return -22;
    }
    // Each packet takes 8 more bytes on the media unless ECC is bypassed. An append of 4096 bytes
    // in 512-byte packets has 8 packets, so m = 4160. A remainder is dropped here but refused by
    // the alignment check below.
    u32 m = (op == BREVON_OP_PACKETS && !bypass(ch) && req->packet_size) ? n + 8 * (n / req->packet_size) : n;
    u32 half = ch->geom.min_page_size / 2;
    if (n > ch->geom.max_transfer_size) {
        kzmt_print(KZMT_ERR "%s: Append failed - size %u greater than max %u\n", name, n, ch->geom.max_transfer_size);
        return -22;
    }
    if ((req->flags & (BREVON_RF_UNIT_IN_ONE_PAGE | BREVON_RF_OWN_FIRST_UNIT)) && n > half) {
        kzmt_print(KZMT_ERR "%s: Append failed - size %u greater than max %u\n", name, n, half);
        return -22;
    }
    // Compares m, not n, because the packet headers take room in the LEB as well. A page program
    // is exempt, as its caller has already held it against the capacity of the LEB it names.
    if (req->type != BREVON_REQ_PAGE_PROGRAM && m > ch->geom.min_leb_data_bytes) {
        kzmt_print(KZMT_ERR "%s: Append failed - size %u greater than max %u\n", name, m,
                   ch->geom.min_leb_data_bytes);
        return -22;
    }
    if (n == 0) {
        kzmt_print(KZMT_ERR "%s: append message failed - bad size (zero)\n", name);
        kzmt_dump_stack();
        return -22;
    }
    // The zero test on packet_stride must come before the modulo that divides by it.
    if (n % unit_of(ch) || (op == BREVON_OP_PACKETS && n % req->packet_size) ||
        (op == BREVON_OP_RAW_PACKETS && (!req->packet_stride || n % req->packet_stride))) {
        kzmt_print(KZMT_ERR "%s: append %s failed - bad size alignment (%d)\n", name, zmt_request_data_op_name(op),
                   (int)n);
        return -22;
    }
    // A page program carries its own address, so it alone can go ahead while the channel has no
    // append point.
    if (req->type != BREVON_REQ_PAGE_PROGRAM && ch->res.write_pos.leb == ZMT_NO_LEB) {
        kzmt_print(KZMT_ERR "%s: append %s failed - no append point set\n", name, zmt_request_data_op_name(op));
        return -28;
    }
    u32 ram = req->sgl ? kzmt_sgl_size(req->sgl) : 0;
    if (op != BREVON_OP_ZEROS && n > ram) {
        kzmt_print(KZMT_ERR "%s: append failed - size on NAND %d > size of RAM %d buffers\n", name, (int)n, (int)ram);
        return -22;
    }
    brevon_estimate_write(ch, req, m);
    if (op == BREVON_OP_PACKETS || op == BREVON_OP_RAW_PACKETS)
        req->estimate[ZMT_RES_DMA_WRITE] += 1;
    if (op == BREVON_OP_PACKETS && !bypass(ch)) {
        u32 lo = (u32)req->first_lba;
        u32 pkts = n / req->packet_size;
        // The sum is taken in 64 bits, since in 32 it would wrap and the test could never be true.
        // With lo = 0xFFFFFFFE, 2 packets end exactly at the boundary and cost nothing extra,
        // while 3 cross it and need one more packetizer command.
        if ((u64)lo + pkts > 0x100000000ull)
            req->estimate[ZMT_RES_PKT_CMD] += 1;
        if (req->flags & BREVON_RF_SPLIT)
            req->estimate[ZMT_RES_PKT_CMD] += 1;
    }
    // Zero-fill has no source buffer, so there is nothing to map and no data vector to charge.
    if (op == BREVON_OP_ZEROS)
        return 0;
    int rc = map_for(ch, req, KZMT_DMA_WRITE, BREVON_RF_DMA_MAPPED_WRITE);
    if (rc) {
        kzmt_print(KZMT_ERR "%s: failed to map append request\n", name);
        return rc;
    }
    req->estimate[ZMT_RES_DMA_WRITE] += kzmt_dma_map_nvecs(req->dma_view);
    return 0;
}

// Offset of a linear position inside its page (0 = on a page boundary).
static u32 page_offset_of(struct zamtrel_channel *ch, u16 leb, u32 pos, struct zmt_paddr_rec *p)
{
    // The record is an output as well: the masked read takes its page number from it after testing
    // the offset.
    zmt_nv_addr_to_paddr(ch, zmt_nv_pack(leb, pos, 0), p);
    return p->offset;
}

// Takes only whole pages of raw data or zeros inside one mapped LEB. After the address checks the
// append estimate does the rest: size, buffer, charges and mapping.
int brevon_estimate_page_program(struct zamtrel_channel *ch, struct brevon_request *req)
{
    const char *name = zmt_chan_name(ch);
    if (req->data_op != BREVON_OP_RAW_DATA && req->data_op != BREVON_OP_ZEROS) {
        kzmt_print(KZMT_ERR "%s Page program request failed - packet writes not supported.\n", name);
        return -22;
    }
    if (!zmt_leb_is_mapped(ch, req->leb)) {
        kzmt_print(KZMT_ERR "%s Write request failed - LEB %d not mapped.\n", name, req->leb);
        return -5;
    }
    struct zmt_paddr_rec p;
    if (page_offset_of(ch, req->leb, req->offset, &p) != 0) {
        kzmt_print(KZMT_ERR "%s Page program request failed - address %d+%d not on a page boundary.\n", name,
                   req->leb, (int)req->offset);
        return -22;
    }
    u32 end = req->offset + req->length;
    u32 cap = zmt_leb_capacity(ch, req->leb);
    if (end > cap) {
        kzmt_print(KZMT_ERR "%s Page program request failed - address %d+%d not inside erase block.\n", name,
                   req->leb, (int)end);
        return -22;
    }
    // An end equal to the capacity is just past the last page, so it needs no address translation
    // and is accepted as it is.
    if (end < cap && page_offset_of(ch, req->leb, end, &p) != 0) {
        kzmt_print(KZMT_ERR "%s Page program request failed - end address %d+%d not aligned to a page boundary.\n",
                   name, req->leb, (int)end);
        return -22;
    }
    return brevon_estimate_append(ch, req);
}

// Charges a write of zero bytes with the transition budget, and maps nothing. The no-LEB value is
// accepted before the range checks, which are meant for real LEB numbers.
int brevon_estimate_append_point(struct zamtrel_channel *ch, struct brevon_request *req)
{
    const char *name = zmt_chan_name(ch);
    if (req->leb == ZMT_NO_LEB) {
        brevon_estimate_write(ch, req, 0);
        return 0;
    }
    if (req->leb >= ch->geom.num_erase_blocks)
        return -22;
    if (!zmt_leb_is_mapped(ch, req->leb)) {
        kzmt_print(KZMT_ERR "%s: SET_APPEND_POINT failed - LEB %d not mapped\n", name, req->leb);
        return -5;
    }
    if (req->offset > zmt_leb_capacity(ch, req->leb)) {
        kzmt_print(KZMT_ERR "%s: SET_APPEND_POINT failed - invalid offset %d\n", name, (int)req->offset);
        return -22;
    }
    struct zmt_paddr_rec p;
    // An offset equal to the capacity is allowed and means a full LEB; a lower one must sit at the
    // start of a page.
    if (req->offset < zmt_leb_capacity(ch, req->leb) && page_offset_of(ch, req->leb, req->offset, &p) != 0) {
        kzmt_print(KZMT_ERR "%s: SET_APPEND_POINT failed -- invalid offset %d -- must be at page boundary\n", name,
                   (int)req->offset);
        return -22;
    }
    brevon_estimate_write(ch, req, 0);
    return 0;
}

// Bank resources of one page read.
static void read_page_resources(struct zamtrel_channel *ch, struct brevon_request *req, u32 bank)
{
    u32 tp = two_plane_mode(ch);
    // A single-plane read costs 1 command and 5 parameters; with the two-plane mode at 1 it costs
    // 2 and 20.
    req->estimate[ZMT_RES_BANK_CMD + bank] += tp + 1;
    req->estimate[ZMT_RES_BANK_PARAM + bank] += 15 * tp + 5;
    if (zmt_equalization_on(ch)) {
        req->estimate[ZMT_RES_BANK_CMD + bank] += 1;
        req->estimate[ZMT_RES_BANK_EQ + bank] += ch->eq.values_per_pad;
        if (ch->eq.map_flags & (1u << 29))
            req->estimate[ZMT_RES_BANK_PARAM + bank] += (ch->eq.map_flags & (1u << 30)) ? 5 : 3;
    }
}

// Total length of a contiguous read run headed by req (members count 0).
static u32 run_length(const struct brevon_request *req)
{
    // The head answers for the whole run, so that its members' bytes are not counted twice. A
    // request outside a run has no next link and returns its own length.
    if (req->contig_head && req->contig_head != req)
        return 0;
    u32 n = req->length;
    for (const struct brevon_request *r = req->contig_next; r; r = r->contig_next)
        n += r->length;
    return n;
}

// Sizes are checked on the whole run n, then the covered pages are walked to charge their banks,
// then the buffer is mapped. Zero-fill reads touch no NAND page and skip the walk.
int brevon_estimate_read(struct zamtrel_channel *ch, struct brevon_request *req)
{
    const char *name = zmt_chan_name(ch);
    u32 op = req->data_op;
    u32 n = run_length(req);
    u32 W = unit_of(ch);
    const char *opn = zmt_request_data_op_name(op);
    if (op != BREVON_OP_RAW_DATA && op != BREVON_OP_PACKETS && op != BREVON_OP_ZEROS && op != BREVON_OP_CHECK_READ) {
        kzmt_print(KZMT_ERR "%s: read has bad op type %s.\n", name, opn);
        return -22;
    }
    if (n == 0 || (op == BREVON_OP_RAW_DATA && (u64)n > (u64)W * 0xFFFFFF) ||
        (op == BREVON_OP_PACKETS && (!req->packet_size || n / req->packet_size > 2048))) {
        kzmt_print(KZMT_ERR "%s: read %s failed - bad size (%d)\n", name, opn, (int)n);
        return -22;
    }
    if (n % W || (op == BREVON_OP_PACKETS && n % req->packet_size)) {
        kzmt_print(KZMT_ERR "%s: read %s failed - bad size alignment (%d)\n", name, opn, (int)n);
        return -22;
    }
    if (n > ch->geom.max_transfer_size) {
        kzmt_print(KZMT_ERR "%s: read message failed - bad size %d greater than max %d\n", name, (int)n,
                   (int)ch->geom.max_transfer_size);
        return -22;
    }
    // A check read returns exactly one alignment unit whatever length it covers, so its buffer
    // must have that size. It is left out of the length comparison further down for the same
    // reason.
    if (op == BREVON_OP_CHECK_READ && (!req->sgl || kzmt_sgl_size(req->sgl) != W))
        return -22;
    u32 m = 0;
    if (op == BREVON_OP_ZEROS) {
        req->estimate[ZMT_RES_DEPKT_CMD] += 3;
        req->route = 1;
    } else {
        req->route = 2;
        if (!zmt_leb_is_mapped(ch, req->leb)) {
            kzmt_print(KZMT_ERR "%s Read request failed - LEB %d not mapped\n", name, req->leb);
            return -5;
        }
        if (req->offset % W) {
            kzmt_print(KZMT_ERR "%s Read request failed - invalid offset %d\n", name, (int)req->offset);
            return -22;
        }
        m = (op == BREVON_OP_PACKETS && !bypass(ch)) ? n + 8 * (n / req->packet_size) : n;
        req->end_position.position = req->offset;
        req->end_position.leb = req->leb;
        req->end_position.high = req->addr_high;
        struct zmt_paddr_rec p;
        zmt_nv_addr_to_paddr(ch, zmt_nv_pack(req->leb, req->offset, 0), &p);
        u32 banks = banks_of(ch);
        req->route_bank = p.page % banks;
        // The pages that m bytes cover from the request's address; a read
        // that runs past the LEB's usable pages is refused here, before it
        // can queue depacketizer work that no NAND read would feed.
        u32 left = m;
        // The start offset applies to the first page only. With 16000 usable bytes per page, m =
        // 20000 and a start at 4000, the first page supplies 12000, the second the other 8000, and
        // the walk ends there.
        u32 off = p.offset;
        u16 page = p.page;
        u32 usable = zmt_leb_usable_pages(ch, req->leb);
        for (;;) {
            if (page >= usable) {
                kzmt_print(KZMT_ERR "%s: read of %u bytes from %u:%u:%u spans LEBs.\n", name, n, req->leb, p.page,
                           p.offset);
                return -22;
            }
            u32 bank = page % banks;
            read_page_resources(ch, req, bank);
            u32 cap = zmt_page_capacity(ch, req->leb, page);
            u32 take = cap > off ? cap - off : 0;
            // The comparison includes equality, so a read that ends exactly at a page's end does
            // not charge the page after it.
            if (left <= take || cap == 0)
                break;
            left -= take;
            brevon_apply_failed_pads(ch, req, bank, req->leb);
            page++;
            off = 0;
        }
        // The walk leaves the loop before handling pads for its final page, so that page gets its
        // substitution here.
        brevon_apply_failed_pads(ch, req, page % banks, req->leb);
    }
    u32 depkt = 4;
    if (op == BREVON_OP_CHECK_READ)
        depkt = 5;
    else if (op == BREVON_OP_PACKETS && !bypass(ch) && (u64)(u32)req->first_lba + n / req->packet_size > 0x100000000ull)
        depkt = 5;
    req->estimate[ZMT_RES_DEPKT_CMD] += depkt;
    u32 ram = req->sgl ? kzmt_sgl_size(req->sgl) : 0;
    // Only this request's own length is held against its buffer, although n may span a whole run.
    if (op != BREVON_OP_CHECK_READ && req->length > ram) {
        kzmt_print(KZMT_ERR "%s: read failed - size on NAND %d > size of RAM buffers %d\n", name, (int)req->length,
                   (int)ram);
        return -22;
    }
    req->estimate[ZMT_RES_NAND_BUSY] += 1;
    // The busy slot is booked as used right here, not only estimated.
    req->used[ZMT_RES_NAND_BUSY] += 1;
    int rc = map_for(ch, req, KZMT_DMA_READ, BREVON_RF_DMA_MAPPED_READ);
    if (rc)
        return rc;
    req->estimate[ZMT_RES_DMA_READ] += kzmt_dma_map_nvecs(req->dma_view);
    (void)m;
    return 0;
}

// Reads selected packets of a single page, so one bank is charged and the offset must be a page
// start.
int brevon_estimate_masked_read(struct zamtrel_channel *ch, struct brevon_request *req)
{
    const char *name = zmt_chan_name(ch);
    if (!zmt_leb_is_mapped(ch, req->leb)) {
        kzmt_print(KZMT_ERR "%s masked page read request failed - LEB %d not mapped\n", name, req->leb);
        return -5;
    }
    struct zmt_paddr_rec p;
    if (page_offset_of(ch, req->leb, req->offset, &p) != 0) {
        kzmt_print(KZMT_ERR "%s: masked page read request failed: read is not page aligned.\n", name);
        return -22;
    }
    if (!req->packet_mask) {
        kzmt_print(KZMT_ERR "%s: masked page read request must specify valid packet mask.\n", name);
        return -22;
    }
    u32 bank = p.page % banks_of(ch);
    req->route_bank = bank;
    brevon_apply_failed_pads(ch, req, bank, req->leb);
    int rc = map_for(ch, req, KZMT_DMA_READ, BREVON_RF_DMA_MAPPED_READ);
    if (rc)
        return rc;
    // The mask arrives as an integer that holds a pointer. One run of wanted packets in mid-page
    // has 2 transitions and so costs 2 * 2 + 2 = 6 depacketizer commands.
    u32 t = zmt_mask_transitions((const u8 *)(uintptr_t)req->packet_mask);
    req->estimate[ZMT_RES_DEPKT_CMD] += 2 * t + 2;
    read_page_resources(ch, req, bank);
    req->estimate[ZMT_RES_NAND_BUSY] += 1;
    req->used[ZMT_RES_NAND_BUSY] += 1;
    req->estimate[ZMT_RES_DMA_READ] += kzmt_dma_map_nvecs(req->dma_view);
    req->route = 2;
    return 0;
}
