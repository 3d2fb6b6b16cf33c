// Completion of retired requests: resource return, IOC buffer release, LEB
// error reports, chain status and the chain head's callback.
//
// Runs from the service pass (worker thread or a polling wait), never in
// interrupt context. Takes "zmt_res", "zmt_req_comp" and "zmt_app_compl" one
// at a time; a chain is finished only by the caller that brings its pending
// count to zero.
#include <zamtrel/zmt_errno.h>

#include "kzmt_log.h"
#include "kzmt_time.h"
#include "channel/lebmap/zmt_lebmap.h"
#include "channel/zmt_channel.h"
#include "channel/zmt_req_engine.h"
#include "channel/zmt_resources.h"

static inline struct brevon_request *queue_member(struct zmt_list *l)
{
    return (struct brevon_request *)((u8 *)l - __builtin_offsetof(struct brevon_request, queue_link));
}
static inline struct brevon_request *chain_member(struct zmt_list *l)
{
    return (struct brevon_request *)((u8 *)l - __builtin_offsetof(struct brevon_request, chain));
}

static void report_leb(struct zamtrel_channel *ch, u16 leb, bool groom)
{
    if (!ch->leb_info || leb >= ch->leb_info_count)
        return;
    if (groom) {
        if (zmt_log_op_present(ch, 4))
            zmt_log_op_request_groom(ch, leb, 0);
        else
            __atomic_or_fetch(&ch->leb_info[leb].flags, ZMT_LEB_INFO_DEFER_GROOM, __ATOMIC_SEQ_CST);
    } else {
        if (zmt_log_op_present(ch, 3))
            zmt_log_op_request_scan(ch, leb);
        else
            __atomic_or_fetch(&ch->leb_info[leb].flags, ZMT_LEB_INFO_DEFER_SCAN, __ATOMIC_SEQ_CST);
    }
}

static bool leb_has_errors(struct zamtrel_channel *ch, u16 leb)
{
    if (!ch->leb_info || leb >= ch->leb_info_count)
        return false;
    struct zmt_leb_info *info = &ch->leb_info[leb];
    for (u32 i = 0; i < ZMT_CHIP_WORDS; i++)
        if (info->marked_chips[i])
            return true;
    return __atomic_load_n(&info->flags, __ATOMIC_SEQ_CST) & ZMT_LEB_INFO_NEEDS_ATTENTION;
}

// An uncorrectable read that is not retried: logged and the LEB groomed.
static void give_up_read(struct zamtrel_channel *ch, struct brevon_request *req)
{
    if (!(req->flags & (1ull << 5)) &&
        (!(req->flags & (BREVON_RF_CALLER_SUBST | BREVON_RF_LOWLEVEL2)) || (req->flags & BREVON_RF_ALL_PADS))) {
        u32 maxr = 0;
        u32 bank = 0;
        if (ch->leb_info && req->leb < ch->leb_info_count) {
            struct zmt_leb_info *info = &ch->leb_info[req->leb];
            for (u32 b = 0; b < ZMT_BANKS_MAX; b++)
                if (info->bank_reads[b] > maxr)
                    maxr = info->bank_reads[b];
            struct zmt_paddr_rec p = zmt_paddr_unpack(req->paddr);
            bank = p.page % (ch->geom.banks ? ch->geom.banks : 1);
            __atomic_add_fetch(&info->bank_read_errors[bank & 7], 1, __ATOMIC_SEQ_CST);
        }
        kzmt_print(KZMT_ERR "%s: Read request %p read failed (%u:%u - %u). EB read count = %u.\n", zmt_chan_name(ch),
                   (void *)req, req->leb, req->offset, req->length, maxr);
        report_leb(ch, req->leb, true);
    }
    req->retry = nullptr;
}

u32 brevon_complete_requests(struct zamtrel_channel *ch, struct zmt_list *list)
{
    struct zmt_chan_engine *e = zmt_engine(ch);
    u32 sum[ZMT_RES_COUNT] = {};
    bool any = false;
    for (struct zmt_list *l = list->next; l != list; l = l->next) {
        struct brevon_request *r = queue_member(l);
        if (!r->charged)
            continue;
        for (u32 i = 0; i < ZMT_RES_COUNT; i++)
            sum[i] += r->estimate[i];
        r->charged = 0;
        any = true;
    }
    if (any) {
        zamtrel_spin_lock_irqsave(&ch->res_lock);
        for (u32 i = 0; i < ZMT_RES_COUNT; i++)
            ch->res.returned[i] += sum[i];
        if (ch->res.short_flag) {
            ch->res.short_flag = 0;
            ch->res.issue_retry = 1;
        }
        zamtrel_spin_unlock_irqrestore(&ch->res_lock);
    }
    zamtrel_spin_lock_irqsave(&ch->req_comp_lock);
    if (ch->res.issue_retry) {
        ch->res.issue_retry = 0;
        __atomic_or_fetch(&ch->flags, ZMT_CHAN_NEEDS_ISSUE, __ATOMIC_SEQ_CST);
    }
    zamtrel_spin_unlock_irqrestore(&ch->req_comp_lock);

    struct zmt_list put;
    zmt_list_init(&put);
    u64 now = zamtrel_getmicrotime();
    while (!zmt_list_empty(list)) {
        struct brevon_request *r = queue_member(list->next);
        zmt_list_del(&r->queue_link);
        r->queue = nullptr;
        if (r->status == -EUNCORRECTABLEECC) {
            if ((r->flags & BREVON_RF_ALL_PADS) && zmt_leb_map_check_read_header(ch, r)) {
                // The chunk failed the controller's code but its MAC header
                // decodes: the caller takes the header, nothing is retried.
                r->status = -EUECC_BMOK;
                r->flags |= BREVON_RF_FAILED;
            } else if (!(r->flags & BREVON_RF_LOWLEVEL2)) {
                if (!(r->flags2 & BREVON_RF2_NO_RETRY) && brevon_read_retry(ch, r, list))
                    continue;   // queued again, or waiting on "RR Q": completes later
                give_up_read(ch, r);
            }
        } else if (r->retry) {
            brevon_read_retry_done(ch, r, list);
        }
        r->flags |= BREVON_RF_COMPLETED;
        if (!r->status && r->length) {
            // What reached the media or came from it, for the NV usage counters.
            if (r->type == BREVON_REQ_APPEND || r->type == BREVON_REQ_PAGE_PROGRAM)
                __atomic_add_fetch(&ch->nv_phys_written, r->length, __ATOMIC_RELAXED);
            else if (r->type == BREVON_REQ_READ || r->type == BREVON_REQ_MASKED_PAGE_READ)
                __atomic_add_fetch(&ch->nv_phys_read, r->length, __ATOMIC_RELAXED);
        }
        struct brevon_request *head = r->chain_head ? r->chain_head : r;
        bool transition = false;
        if (r->flags & BREVON_RF_IOC_EBO) {
            brevon_ioc_release(&ch->ioc_ebh, (s32)r->ioc_ebo);
            r->flags &= ~BREVON_RF_IOC_EBO;
            transition = true;
        }
        if (r->flags & BREVON_RF_IOC_EBF) {
            brevon_ioc_release(&ch->ioc_footer, (s32)r->ioc_ebf);
            r->flags &= ~BREVON_RF_IOC_EBF;
        }
        if (r->flags & BREVON_RF_IOC_EBI) {
            brevon_ioc_release_mask(&ch->ioc_ctrl, r->ioc_ebi);
            r->ioc_ebi = 0;
            r->flags &= ~BREVON_RF_IOC_EBI;
        }
        for (s32 i = 0; i < r->fail_leb_count && i < 2; i++) {
            u16 leb = r->fail_lebs[i];
            bool errs = leb_has_errors(ch, leb);
            if (zmt_leb_map_get_state(ch, leb) == ZMT_LEB_STATE_MAP_COPY)
                zmt_leb_map_copy_read_error(ch, leb, errs);   // the map retires its own chips
            else
                report_leb(ch, leb, errs);
        }
        if (r->status && !head->status)
            head->status = r->status;
        if (transition)
            head->eb_transition_done = 1;
        u32 left = __atomic_sub_fetch(&head->pending, 1, __ATOMIC_SEQ_CST);
        if (left != 0) {
            if (transition)
                zmt_log_op_kick_vbm(ch);
            continue;
        }
        // The chain is done.
        u64 bytes = 0;
        struct brevon_request *last = head;
        struct zmt_list *m = &head->chain;
        struct brevon_request *x = head;
        for (;;) {
            bytes += x->length;
            if (x->flags & (BREVON_RF_DMA_MAPPED_READ | BREVON_RF_DMA_MAPPED_WRITE)) {
                zmt_request_dma_unmap(x);
                x->flags &= ~(BREVON_RF_DMA_MAPPED_READ | BREVON_RF_DMA_MAPPED_WRITE);
                x->dma_view = nullptr;
            }
            last = x;
            m = m->next;
            if (m == &head->chain)
                break;
            x = chain_member(m);
        }
        bool head_transition = head->eb_transition_done;
        head->eb_transition_done = 0;
        // Everything the steps after the callback need is taken now: the
        // callback may give the head back to the pool, and a waiter woken
        // through the I/O context may do the same, after which another
        // thread can take and refill it at once. The subordinates leave the
        // head before the call for the same reason; they go back to the pool
        // only after it returns.
        const u32 last_type = last->type;
        const u64 last_flags = last->flags;
        const struct zmt_request_position end = head->end_position;
        const u64 submitted = head->submit_time;
        struct zamtrel_ioctx *done_ctx = nullptr;
        if ((last_flags & BREVON_RF_IOCTX_DONE) && last->ioctx)
            done_ctx = last->ioctx;
        else if ((head->flags & BREVON_RF_IOCTX_DONE) && head->ioctx)
            done_ctx = head->ioctx;
        if (!(last_flags & BREVON_RF_SYNC)) {
            while (!zmt_list_empty(&head->chain)) {
                struct zmt_list *sub = head->chain.next;
                zmt_list_del(sub);
                zmt_list_add_tail(sub, &put);
            }
        }
        if (head->callback)
            head->callback(head);
        // From here on no request of the chain is touched.
        if (done_ctx)
            zmt_ioctx_complete(done_ctx);
        if (last_type == BREVON_REQ_APPEND || last_type == BREVON_REQ_SET_APPEND_POINT) {
            zamtrel_spin_lock_irqsave(&ch->app_lock);
            ch->res.last_append = end;
            zamtrel_spin_unlock_irqrestore(&ch->app_lock);
        }
        if (last_type < 10) {
            struct brevon_type_stats *s = &e->type_stats[last_type];
            s->count++;
            s->bytes += bytes;
            if (last_flags & BREVON_RF_GROOMER)
                s->groomer_bytes += bytes;
            else
                s->host_bytes += bytes;
            s->latency_us += now > submitted ? now - submitted : 0;
        }
        if (head_transition)
            zmt_log_op_kick_vbm(ch);
    }
    e->last_completion = now;
    if (!zmt_list_empty(&put)) {
        brevon_request_put_chain(&put);
        return 1;
    }
    return 0;
}
