// The groomer's move preparations and the LEB extent walks.
#include "store/log/zmt_groom.h"

#include <errno.h>
#include <string.h>

#include "kzmt_log.h"
#include "kzmt_time.h"
#include "channel/zmt_channel.h"
#include "channel/zmt_geometry.h"
#include "channel/zmt_request.h"
#include "store/log/zmt_log.h"
#include "store/log/zmt_log_leb.h"
#include "store/log/zmt_log_req.h"
#include "store/meta/zmt_mdtree.h"

namespace {

u32 packet_pos(const struct zmt_eb_layout &l, u32 p, u32 o) {
    return p * l.packet_stride + l.leading_bytes + o;
}

// Byte position of the start of the page that holds byte q of the LEB;
// *page gets that page.
u32 page_start(struct zamtrel_channel *ch, u16 leb, u32 q, u16 *page) {
    struct zmt_paddr_rec r;
    zmt_nv_addr_to_paddr(ch, zmt_nv_pack(leb, q, 0), &r);
    *page = r.page;
    r.offset = 0;
    struct zmt_nv_rec nv;
    zmt_paddr_to_nv_addr(ch, zmt_paddr_rec_pack(&r), &nv, nullptr);
    return nv.position;
}

int extent_range(u64 lba, u64 count, void *arg, u64 addr, struct lrbtree_run *rec) {
    struct zmt_leb_extent_ctx *c = static_cast<struct zmt_leb_extent_ctx *>(arg);
    for (u32 w = 0; w < c->windows; w++)
        if (addr >= c->window[w][0] && addr <= c->window[w][1])
            return c->fn(lba, count, arg, addr, rec);
    return 0;
}

const struct zmt_mdtree_range_ops extent_ops = {extent_range, zmt_mdtree_skip_empty, nullptr};

struct dump_ctx {
    struct zmt_leb_extent_ctx ext;  // first: the walk hands this context on
    struct zmt_log *log;
    u16 leb;
};

int dump_range(u64 lba, u64 count, void *arg, u64, struct lrbtree_run *) {
    struct dump_ctx *d = static_cast<struct dump_ctx *>(arg);
    const char *dev = zmt_log_device_name(d->log);
    const char *card = d->log->channel ? zmt_chan_name(d->log->channel) : dev;
    if (count == 1)
        kzmt_print("<6>zmtinf %s: LEB %4u contains data from LBA %lu (device: %s).\n", dev,
                   (unsigned)d->leb, (unsigned long)lba, card);
    else
        kzmt_print("<6>zmtinf %s: LEB %4u contains data from LBA %lu through LBA %lu (device: %s).\n",
                   dev, (unsigned)d->leb, (unsigned long)lba, (unsigned long)(lba + count - 1), card);
    return 0;
}

} // namespace

int zmt_groom_prep_read(struct zmt_log *log, struct brevon_request **slot, u16 leb, u32 p, u32 o) {
    struct brevon_request *req = *slot;
    const struct zmt_eb_layout &l = log->channel->eb_layout;
    req->type = BREVON_REQ_READ;
    req->leb = leb;
    req->offset = packet_pos(l, p, o);
    zmt_log_request_layout(req, &l);
    req->data_op = BREVON_OP_RAW_DATA;
    req->first_lba = 0;
    req->length = 0;
    return 0;
}

void zmt_groom_req_noop(void *, void *) {}

int zmt_groom_prep_masked_read(struct zmt_log *log, struct zmt_groom_move *move, u16 leb, u32 p, u32 o) {
    struct zamtrel_channel *ch = log->channel;
    const struct zmt_eb_layout &l = ch->eb_layout;
    struct brevon_request *req = move->req;
    u32 q = packet_pos(l, p, o);
    u16 page;
    req->leb = leb;
    req->offset = page_start(ch, leb, q, &page);
    zmt_log_request_layout(req, &l);
    req->data_op = BREVON_OP_RAW_DATA;
    req->type = BREVON_REQ_MASKED_PAGE_READ;
    req->length = 0;
    // The first packet that starts in the page: behind the LEB header in
    // the LEB's first page.
    u32 b = req->offset + (page == 0 ? l.leading_bytes : 0);
    move->first_packet = l.packet_stride ? (b - l.leading_bytes) / l.packet_stride : 0;
    memset(move->mask, 0, sizeof move->mask);
    req->packet_mask = (u64)(uintptr_t)move->mask;
    return 0;
}

void zmt_groom_fit_window(struct zmt_log *log, u32 *count, u32 *carry, u32 *remainder,
                          struct zmt_groom_cursor *out, struct zmt_groom_cursor *cursor, u8 *fills) {
    struct zamtrel_channel *ch = log->channel;
    const u32 S = ch->eb_layout.packet_stride;
    u32 c = *count;
    u64 want = (u64)c * S;
    u32 cap = zmt_page_capacity(ch, cursor->leb, cursor->page);
    u64 room = cap > cursor->offset ? cap - cursor->offset : 0;
    *carry = 0;
    if (*remainder > 0) {
        *carry = S - *remainder;
        want = want > *carry ? want - *carry : 0;
        cursor->page++;
        cursor->offset = 0;
        *remainder = 0;
        room = zmt_page_capacity(ch, cursor->leb, cursor->page);
    }
    if (want > room && S) {
        u64 excess = want - room;
        *remainder = (u32)(excess % S);
        c -= (u32)(excess / S);
    }
    *count = c;
    *fills = want >= room;
    *out = *cursor;
}

int zmt_leb_lba_extent(struct zmt_log *log, u16 leb, u64 first, u64 count, u32 n,
                       struct zmt_leb_extent_ctx *ctx) {
    if (!log->mdtree || !log->lebs || leb >= log->chan_lebs)
        return -EINVAL;
    const u64 stride = log->addr_stride;
    u32 packets = zmt_log_leb_packets(log, leb);
    u64 base = 16 + (u64)leb * stride;
    ctx->window[0][0] = base;
    ctx->window[0][1] = base + packets - 1;  // below the low end for an empty LEB
    ctx->windows = 1;
    u16 k = log->lebs[leb].prev;
    if (n > 1 && k != 0xFFFF && k < log->chan_lebs) {
        u32 pk = zmt_log_leb_packets(log, k);
        u32 tail = n - 1 < pk ? n - 1 : pk;
        u64 kb = 16 + (u64)k * stride;
        if (tail) {
            ctx->window[1][0] = kb + pk - tail;
            ctx->window[1][1] = kb + pk - 1;
            ctx->windows = 2;
        }
    }
    return zmt_mdtree_enumerate(log->mdtree, first, count, &extent_ops, ctx, 0);
}

int zmt_leb_lba_dump(struct zmt_log *log, u16 leb) {
    if (!log->mdtree)
        return -EINVAL;
    struct dump_ctx d = {};
    d.ext.fn = dump_range;
    d.log = log;
    d.leb = leb;
    const u64 limit = log->mdtree->lba_limit;
    for (u64 lba = 0; lba < limit; lba += 50000000ull) {
        u64 n = limit - lba < 50000000ull ? limit - lba : 50000000ull;
        int rc = zmt_leb_lba_extent(log, leb, lba, n, 1, &d.ext);
        if (rc)
            return rc;
        zamtrel_schedule_yield();
    }
    return 0;
}
