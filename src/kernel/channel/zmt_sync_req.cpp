// Synchronous channel requests (raw read, page program, erase, set append
// point), the I/O-context done bit, DMA mapping of a request and its dump.
//
// The synchronous operations sleep twice (for a free request and for the
// done bit): thread context only, never from the channel's own completion
// processing.
#include <zamtrel/zmt_errno.h>

#include "kzmt_log.h"
#include "channel/zmt_chan_fail.h"
#include "channel/lebmap/zmt_lebmap.h"
#include "channel/zmt_channel.h"
#include "channel/zmt_req_engine.h"

int zmt_request_dma_map(struct brevon_request *req, u32 direction)
{
    if (!req->sgl || !req->dma_map)
        return -22;
    int rc = kzmt_sgl_dma_map(req->sgl, req->dma_map, direction);
    if (rc < 0)
        return rc;
    req->dma_view = req->dma_map;
    return 0;
}

int zmt_request_dma_unmap(struct brevon_request *req)
{
    if (req->sgl)
        kzmt_sgl_dma_unmap(req->sgl);
    return 0;
}

void zmt_ioctx_complete(struct zamtrel_ioctx *ctx)
{
    struct zamtrel_channel *ch = ctx->channel;
    zamtrel_spin_lock_irqsave(&ch->req.lock);
    ctx->done |= 1;
    zamtrel_condvar_broadcast(&ch->req.cv);
    zamtrel_spin_unlock_irqrestore(&ch->req.lock);
}

int zmt_ioctx_is_done(struct zamtrel_ioctx *ctx)
{
    return __atomic_load_n(&ctx->done, __ATOMIC_SEQ_CST) & 1;
}

// Waits for the request's done bit. On a card being removed the wait does
// not stay on a request the card may never complete: the channel is failed,
// which completes every outstanding request with an error, and the wait
// ends with that error in the request's status.
void zmt_ioctx_wait(struct zamtrel_ioctx *ctx)
{
    struct zamtrel_channel *ch = ctx->channel;
    bool failed = false;
    zamtrel_spin_lock_irqsave(&ch->req.lock);
    while (!(ctx->done & 1)) {
        if (!failed && __atomic_load_n(&ch->removing, __ATOMIC_SEQ_CST)) {
            failed = true;
            zamtrel_spin_unlock_irqrestore(&ch->req.lock);
            kzmt_print(KZMT_ERR "%s: card removed while a request was outstanding\n", zmt_chan_name(ch));
            brevon_fail_channel(ch);
            zamtrel_spin_lock_irqsave(&ch->req.lock);
            continue;
        }
        zamtrel_condvar_timedwait(&ch->req.cv, &ch->req.lock, 1000000);
    }
    zamtrel_spin_unlock_irqrestore(&ch->req.lock);
}

void zmt_ioctx_waits_abort(struct zamtrel_channel *ch, u8 on)
{
    __atomic_store_n(&ch->removing, on, __ATOMIC_SEQ_CST);
    if (!on || !ch->req.lock_ready)
        return;
    zamtrel_spin_lock_irqsave(&ch->req.lock);
    zamtrel_condvar_broadcast(&ch->req.cv);
    zamtrel_spin_unlock_irqrestore(&ch->req.lock);
}

void zmt_request_set_flush_queue(struct brevon_request *req, u32 queue)
{
    if (queue == 3)
        return;
    req->flags |= BREVON_RF_FLUSH_TRACKED;
    req->flush_class = queue > 2 ? 2 : queue;
}

int zmt_request_issue_sync_cb(struct zamtrel_ioctx *ctx, struct zmt_request_position *final_pos, u32 *record,
                              brevon_request_callback cb)
{
    struct brevon_request *req = ctx->request;
    req->flags |= BREVON_RF_SYNC | BREVON_RF_IOCTX_DONE;
    req->callback = cb;
    brevon_submit_request(req);
    zmt_ioctx_wait(ctx);
    if (record)
        kzmt_memcpy(record, req->failure, sizeof(req->failure));
    // The finished position is the request's own address after issue: where
    // an append's data went, or the previous append point of a set.
    if (final_pos)
        *final_pos = {req->offset, req->leb, req->addr_high};
    int status = req->status;
    brevon_request_put(req);
    return status;
}

static struct zamtrel_ioctx *get_request(struct zamtrel_channel *ch)
{
    return brevon_request_get(ch, 1);
}

static void set_pos(struct brevon_request *req, u64 pos)
{
    req->offset = (u32)pos;
    req->leb = (u16)(pos >> 32);
    req->addr_high = (u16)(pos >> 48);
}

int zmt_read_raw_prepare(struct zamtrel_channel *ch, u64 pos, void *buf, u32 length, u64 flags, u32 wait,
                         struct zamtrel_ioctx **out)
{
    u32 a = ch->geom.alignment ? ch->geom.alignment : 8;
    if ((u32)pos % a) {
        kzmt_print(KZMT_ERR "unaligned read: %u:%u\n", (u32)(u16)(pos >> 32), (u32)pos);
        return -22;
    }
    if (length % a) {
        kzmt_print(KZMT_ERR "invalid size: %d\n", (int)length);
        return -22;
    }
    struct zamtrel_ioctx *ctx = brevon_request_get(ch, wait);
    if (!ctx)
        return -12;
    struct brevon_request *req = ctx->request;
    req->flags |= flags;
    req->type = BREVON_REQ_READ;
    set_pos(req, pos);
    req->length = length;
    req->data_op = BREVON_OP_RAW_DATA;
    if (kzmt_sgl_map_bytes(req->sgl, buf, length) != 0) {
        brevon_request_put(req);
        return -14;
    }
    req->callback_arg = buf;
    *out = ctx;
    return 0;
}

int zmt_read_raw_sync(struct zamtrel_channel *ch, u64 pos, void *buf, u32 length, u64 flags)
{
    struct zamtrel_ioctx *ctx = nullptr;
    int rc = zmt_read_raw_prepare(ch, pos, buf, length, flags, 1, &ctx);
    if (rc)
        return rc;
    return zmt_request_issue_sync_cb(ctx, nullptr, nullptr, nullptr);
}

// One read of a whole page as the media holds it (no retry, no
// de-whitening), with `subst` rebuilt from parity when it is a pad; 0 or
// the read's error (the data of chunks that failed the code is delivered as
// read).
static int read_page_unwhitened(struct zamtrel_channel *ch, u16 leb, u16 page, u8 *buf, u32 n, u32 subst)
{
    struct zamtrel_ioctx *ctx = nullptr;
    int rc = zmt_read_raw_prepare(ch, ((u64)leb << 32) | zmt_page_nv_offset(ch, leb, page), buf, n,
                                  BREVON_RF_LOWLEVEL2, 1, &ctx);
    if (rc)
        return rc;
    struct brevon_request *req = ctx->request;
    req->flags2 |= BREVON_RF2_NO_RETRY | BREVON_RF2_UNWHITENED;
    // The caller's substitution only: none of the pads recorded as failed.
    req->flags |= BREVON_RF_CALLER_SUBST;
    for (u32 b = 0; b < 8; b++) {
        req->subst_pad[b] = 0xFFFFFFFFu;
        req->subst_leb[b] = 0xFFFF;
    }
    const u32 bank = page % (ch->geom.banks ? ch->geom.banks : 1);
    if (subst < 32 && bank < 8) {
        req->flags |= BREVON_RF_SUBST;
        req->subst_pad[bank] = subst;
        req->subst_leb[bank] = leb;
    }
    return zmt_request_issue_sync_cb(ctx, nullptr, nullptr, nullptr);
}

int zmt_page_erased_but_one_pad(struct zamtrel_channel *ch, u16 leb, u16 page, u8 *buf)
{
    const u32 n = zmt_page_capacity(ch, leb, page);
    const u32 pads = ch->geom.total_pads;
    const u32 bank = page % (ch->geom.banks ? ch->geom.banks : 1);
    if (!n || !pads)
        return 0;
    const zmt_paddr start = zmt_paddr_pack(leb, page, 0);
    auto pad_of = [&](u32 j) {
        return zmt_paddr_to_chip(ch, start, zmt_data_to_raw_offset(ch, j), 0xFFFFFFFFu, nullptr) % pads;
    };
    const u32 mask = zmt_leb_map_data_mask(ch, leb, bank);
    const bool parity = zmt_leb_map_parity_pad(ch, leb, bank) < 32;
    // A pad rebuilt from parity and erased others reads as an erased pad
    // would, 0xFF, or its complement when an even number of data pads make
    // up the parity.
    const u8 rebuilt = __builtin_popcount(mask) % 2 ? 0xFF : 0x00;
    auto erased_with = [&](u32 subst) {
        for (u32 j = 0; j < n; j++)
            if (buf[j] != (pad_of(j) == subst ? rebuilt : 0xFF))
                return false;
        return true;
    };
    // The pad the LEB's reads already rebuild, when there is one: one read
    // tells the common case.
    u32 recorded = ch->leb_info && leb < ch->leb_info_count && bank < ZMT_BANKS_MAX
                       ? __atomic_load_n(&ch->leb_info[leb].failed_pad[bank], __ATOMIC_RELAXED)
                       : 0xFFFFFFFFu;
    int rc;
    if (parity && recorded < 32 && (mask & (1u << recorded))) {
        rc = read_page_unwhitened(ch, leb, page, buf, n, recorded);
        if (rc && rc != -EUNCORRECTABLEECC)
            return rc;
        if (erased_with(recorded))
            return 1;
    }
    rc = read_page_unwhitened(ch, leb, page, buf, n, 32);
    if (rc && rc != -EUNCORRECTABLEECC)
        return rc;
    // Every byte that is not 0xFF on one pad: the one that fails the read.
    u32 odd = 32;
    for (u32 j = 0; j < n; j++) {
        if (buf[j] == 0xFF)
            continue;
        u32 pad = pad_of(j);
        if (odd == 32)
            odd = pad;
        else if (pad != odd)
            return 0;
    }
    if (odd == 32)
        return 1;
    // The parity pad, programmed with the page, must say the same of the
    // odd pad.
    if (!parity || !(mask & (1u << odd)))
        return 0;
    rc = read_page_unwhitened(ch, leb, page, buf, n, odd);
    if (rc && rc != -EUNCORRECTABLEECC)
        return rc;
    return erased_with(odd) ? 1 : 0;
}

int zmt_page_failed_program_pad(struct zamtrel_channel *ch, u16 leb, u16 page, u8 *buf)
{
    const u32 n = zmt_page_capacity(ch, leb, page);
    const u32 pads = ch->geom.total_pads;
    const u32 bank = page % (ch->geom.banks ? ch->geom.banks : 1);
    const u32 mask = zmt_leb_map_data_mask(ch, leb, bank);
    if (!n || !pads || pads > 32 || __builtin_popcount(mask) < 2)
        return 32;
    int rc = read_page_unwhitened(ch, leb, page, buf, n, 32);
    if (rc && rc != -EUNCORRECTABLEECC)
        return rc;
    // The pads with programmed bytes, and those with programmed bytes in
    // the page's last quarter: a page cut short keeps only the first part
    // of each pad's bytes.
    const zmt_paddr start = zmt_paddr_pack(leb, page, 0);
    u32 programmed = 0, to_end = 0, seen = 0;
    for (u32 j = 0; j < n; j++) {
        const u32 pad = zmt_paddr_to_chip(ch, start, zmt_data_to_raw_offset(ch, j), 0xFFFFFFFFu, nullptr) % pads;
        seen |= 1u << pad;
        if (buf[j] != 0xFF) {
            programmed |= 1u << pad;
            if (j >= n - n / 4)
                to_end |= 1u << pad;
        }
    }
    const u32 unprogrammed = seen & ~programmed;
    if (__builtin_popcount(unprogrammed) != 1 || !(unprogrammed & mask) || to_end != (seen & ~unprogrammed))
        return 32;
    return __builtin_ctz(unprogrammed);
}

int zmt_page_program_sync(struct zamtrel_channel *ch, u64 pos, const void *buf, u32 length, u32 *record)
{
    if (record)
        kzmt_memset(record, 0, 60);
    struct zamtrel_ioctx *ctx = get_request(ch);
    if (!ctx)
        return -12;
    struct brevon_request *req = ctx->request;
    req->type = BREVON_REQ_PAGE_PROGRAM;
    zmt_request_set_flush_queue(req, 2);
    set_pos(req, pos);
    req->length = length;
    req->data_op = BREVON_OP_RAW_DATA;
    if (kzmt_sgl_map_bytes(req->sgl, buf, length) != 0) {
        brevon_request_put(req);
        return -14;
    }
    return zmt_request_issue_sync_cb(ctx, nullptr, record, nullptr);
}

int zmt_erase_sync(struct zamtrel_channel *ch, u16 leb, u32 *record, u64 flags)
{
    if (record)
        kzmt_memset(record, 0, 60);
    struct zamtrel_ioctx *ctx = get_request(ch);
    if (!ctx)
        return -12;
    struct brevon_request *req = ctx->request;
    req->flags |= BREVON_RF_URGENT_PLACE | BREVON_RF_GROOMER | flags;
    req->type = BREVON_REQ_ERASE;
    req->leb = leb;
    req->offset = 0;
    req->length = 0;
    return zmt_request_issue_sync_cb(ctx, nullptr, record, nullptr);
}

int zmt_set_append_point_sync(struct zamtrel_channel *ch, u64 pos, struct zmt_request_position *out)
{
    struct zamtrel_ioctx *ctx = get_request(ch);
    if (!ctx)
        return -12;
    struct brevon_request *req = ctx->request;
    req->type = BREVON_REQ_SET_APPEND_POINT;
    zmt_request_set_flush_queue(req, 2);
    set_pos(req, pos);
    req->length = 0;
    return zmt_request_issue_sync_cb(ctx, out, nullptr, nullptr);
}

void zmt_request_dump(struct brevon_request *req, const char *prefix, int sgl_dump)
{
    kzmt_print(KZMT_INFO "%s %s request %p\n", prefix, zmt_request_type_name(req->type), (void *)req);
    kzmt_print(KZMT_INFO "%s    op: %s addr: %d:%d size: %d flags 0x%lu\n", prefix,
               zmt_request_data_op_name(req->data_op), req->leb, (int)req->offset, (int)req->length,
               (unsigned long)req->flags);
    kzmt_print(KZMT_INFO "%s    scatter/gather list:\n", prefix);
    if (req->sgl)
        kzmt_sgl_dump(req->sgl, req->dma_view, prefix, sgl_dump);
}

// ---- setters ---------------------------------------------------------------------------------

void zmt_request_set_append(struct brevon_request *req, u32 queue)
{
    req->type = BREVON_REQ_APPEND;
    zmt_request_set_flush_queue(req, queue);
}

void zmt_request_set_layout(struct brevon_request *req, const struct zmt_eb_layout *l)
{
    req->layout = (u64)l->leading_bytes | ((u64)l->trailing_bytes << 32);
    req->packet_size = l->packet_bytes;
    req->packet_stride = l->packet_stride;
}

void zmt_request_set_packets(struct brevon_request *req, const struct zmt_eb_layout *l, u8 packet_type, u32 count,
                             u64 sector)
{
    req->data_op = BREVON_OP_PACKETS;
    req->first_lba = sector;
    req->length = count * l->packet_bytes;
    zmt_request_set_layout(req, l);
    req->flags |= BREVON_RF_PAD_END | BREVON_RF_ALIGN_START;
    req->packet_type = packet_type;
}

void zmt_request_set_read(struct brevon_request *req)
{
    req->type = BREVON_REQ_READ;
}

void zmt_request_set_raw_addr(struct brevon_request *req, u64 pos, u32 length)
{
    set_pos(req, pos);
    req->length = length;
    req->data_op = BREVON_OP_RAW_DATA;
}

void zmt_request_set_raw_len(struct brevon_request *req, u32 length)
{
    req->length = length;
    req->data_op = BREVON_OP_RAW_DATA;
    req->first_lba = 0;
}

// ---- synchronous appends and append-point moves --------------------------------------------

static u32 overhead_unit(const struct zamtrel_channel *ch)
{
    return ch->geom.alignment ? ch->geom.alignment : 8;
}

int zmt_append_raw_sync(struct zamtrel_channel *ch, const struct zmt_eb_layout *layout,
                        struct zmt_request_position *out, const void *buf, u32 length, u32 queue)
{
    if (length % overhead_unit(ch)) {
        kzmt_print(KZMT_ERR "%s: invalid length %d on message\n", zmt_chan_name(ch), (int)length);
        return -22;
    }
    struct zamtrel_ioctx *ctx = get_request(ch);
    if (!ctx)
        return -12;
    struct brevon_request *req = ctx->request;
    zmt_request_set_append(req, queue);
    zmt_request_set_raw_len(req, length);
    zmt_request_set_layout(req, layout);
    if (kzmt_sgl_map_bytes(req->sgl, buf, length) != 0) {
        brevon_request_put(req);
        return -14;
    }
    return zmt_request_issue_sync_cb(ctx, out, nullptr, nullptr);
}

static int move_append_point_sync(struct zamtrel_channel *ch, u32 type, const struct zmt_eb_layout *layout,
                                  u16 leb, u16 *out)
{
    struct zamtrel_ioctx *ctx = get_request(ch);
    if (!ctx)
        return -12;
    struct brevon_request *req = ctx->request;
    req->type = type;
    zmt_request_set_flush_queue(req, 2);
    if (layout)
        zmt_request_set_layout(req, layout);
    req->leb = leb;
    req->offset = 0;
    req->length = 0;
    struct zmt_request_position pos = {0, ZMT_NO_LEB, 0};
    int rc = zmt_request_issue_sync_cb(ctx, &pos, nullptr, nullptr);
    if (out)
        *out = pos.leb;
    return rc;
}

int zmt_close_append_point_sync(struct zamtrel_channel *ch, const struct zmt_eb_layout *layout, u16 leb,
                                u16 *out)
{
    return move_append_point_sync(ch, BREVON_REQ_CLOSE_APPEND_POINT, layout, leb, out);
}

int zmt_advance_append_point_sync(struct zamtrel_channel *ch, const struct zmt_eb_layout *layout, u16 leb,
                                  u16 *out)
{
    return move_append_point_sync(ch, BREVON_REQ_ADVANCE_APPEND_POINT, layout, leb, out);
}

int zmt_barrier_sync_queue(struct zamtrel_channel *ch, u32 queue)
{
    struct zamtrel_ioctx *ctx = get_request(ch);
    if (!ctx)
        return -12;
    struct brevon_request *req = ctx->request;
    req->type = BREVON_REQ_BARRIER;
    zmt_request_set_flush_queue(req, queue);
    return zmt_request_issue_sync_cb(ctx, nullptr, nullptr, nullptr);
}

u32 zmt_barrier_flush_queue(const struct zamtrel_channel *ch, u32 flags)
{
    if ((flags & 0x4) && !ch->powercut_flush)
        return 2;
    if (flags & 0x8)
        return 2;
    return 3;
}

// ---- packet reads ----------------------------------------------------------------------------

int zmt_read_packets_prepare(struct zamtrel_channel *ch, u64 pos, const struct zmt_eb_layout *layout, void *buf,
                             u32 count, u64 sector, u8 packet_type, struct zamtrel_ioctx **out)
{
    struct zamtrel_ioctx *ctx = get_request(ch);
    if (!ctx)
        return -12;
    struct brevon_request *req = ctx->request;
    zmt_request_set_read(req);
    set_pos(req, pos);
    req->length = count * layout->packet_bytes;
    req->data_op = BREVON_OP_PACKETS;
    req->first_lba = sector;
    req->packet_type = packet_type;
    zmt_request_set_layout(req, layout);
    if (kzmt_sgl_map_bytes(req->sgl, buf, req->length) != 0) {
        brevon_request_put(req);
        return -14;
    }
    *out = ctx;
    return 0;
}

int zmt_read_packets_async(struct zamtrel_channel *ch, u64 pos, const struct zmt_eb_layout *layout, void *buf,
                           u32 count, u64 sector, u8 packet_type, brevon_request_callback cb, void *arg,
                           u64 word)
{
    struct zamtrel_ioctx *ctx = nullptr;
    int rc = zmt_read_packets_prepare(ch, pos, layout, buf, count, sector, packet_type, &ctx);
    if (rc)
        return rc;
    struct brevon_request *req = ctx->request;
    req->callback = cb;
    req->callback_arg = arg;
    req->caller_word = word;
    brevon_submit_request(req);
    return 0;
}

int zmt_read_packets_sync(struct zamtrel_channel *ch, u64 pos, const struct zmt_eb_layout *layout, void *buf,
                          u32 count, u64 sector, u8 packet_type)
{
    struct zamtrel_ioctx *ctx = nullptr;
    int rc = zmt_read_packets_prepare(ch, pos, layout, buf, count, sector, packet_type, &ctx);
    if (rc)
        return rc;
    return zmt_request_issue_sync_cb(ctx, nullptr, nullptr, nullptr);
}

// ---- names and scatter lists -----------------------------------------------------------------

const char *zamtrel_request_get_bus_name(const struct brevon_request *req)
{
    if (!req || !req->channel || !req->channel->bus_name || !req->channel->bus_name[0])
        return "zmc??";
    return req->channel->bus_name;
}

void zmt_sgl_release(kzmt_sgl **slot, int destroy)
{
    if (!*slot)
        return;
    if (!destroy) {
        kzmt_sgl_reset(*slot);
        return;
    }
    kzmt_sgl_destroy(*slot);
    *slot = nullptr;
}

int zmt_sgl_map_buffer(struct zamtrel_channel *ch, kzmt_sgl **slot, const void *buf, u32 length)
{
    kzmt_sgl *sgl = *slot;
    bool allocated = false;
    if (!sgl) {
        uintptr_t first = (uintptr_t)buf >> 12;
        uintptr_t last = length ? ((uintptr_t)buf + length - 1) >> 12 : first;
        int rc = kzmt_sgl_alloc_nvec(ch->pdev, -1, &sgl, (u32)(last - first + 1));
        if (rc)
            return rc;
        allocated = true;
    }
    int rc = kzmt_sgl_map_bytes(sgl, buf, length);
    if (allocated) {
        if (rc)
            kzmt_sgl_destroy(sgl);
        else
            *slot = sgl;
    }
    return rc;
}
