// Channel record helpers: names, the per-channel switches, board defaults,
// the channel state, worker wake-up and the callers of the log's table.
#include "channel/zmt_channel.h"

#include <errno.h>

#include "kzmt_config.h"
#include "kzmt_log.h"
#include "channel/zmt_req_engine.h"

const char *zmt_chan_name(const struct zamtrel_channel *ch)
{
    return ch && ch->bus_name && ch->bus_name[0] ? ch->bus_name : KZMT_NODEV;
}

const char *zmt_chan_pci_name(const struct zamtrel_channel *ch)
{
    if (ch && ch->pci_name && ch->pci_name[0])
        return ch->pci_name;
    return zmt_chan_name(ch);
}

void zmt_chan_params_load(struct zamtrel_channel *ch)
{
    struct zmt_chan_params *p = &ch->params;
    p->bypass_ecc = bypass_ecc;
    p->raw_media = 0;
    p->enable_ecc = enable_ecc;
    p->force_soft_ecc = force_soft_ecc;
    p->use_command_timeouts = use_command_timeouts;
    p->tintr_hw_wait = tintr_hw_wait;
    p->strict_sync = strict_sync;
    p->use_modules = use_modules;
    p->max_requests = max_requests;
    p->read_pipe_depth = read_pipe_depth;
    p->use_new_io_sched = use_new_io_sched;
}

void zmt_chan_board_defaults(struct zamtrel_channel *ch)
{
    struct zmt_chan_board *b = &ch->board;
    kzmt_memset(b, 0, sizeof(*b));
    b->two_plane = 2;
    b->cell_mode = 0xFFFFFFFFu;
    b->default_sector_size = 512;
    b->bank_limit = 256;
    b->leb_range_base = 0;
    b->leb_range_num = 0xFFFF;
    b->module_kind = 1;
    b->powercut_capability = 2;
}

u32 zmt_chan_state(const struct zamtrel_channel *ch)
{
    if (!ch->state_ready)
        return ZAMTREL_CHANNEL_INVALID;
    return __atomic_load_n(&ch->state.state, __ATOMIC_ACQUIRE);
}

void brevon_wake_worker(struct zamtrel_channel *ch)
{
    if (!ch->locks_ready)
        return;
    if (ch->engine) {   // the request engine's work test and wake-up
        brevon_engine_wake_worker(ch);
        return;
    }
    __atomic_or_fetch(&ch->flags, ZMT_CHAN_WORKER_AWAKE, __ATOMIC_SEQ_CST);
    zamtrel_condvar_broadcast(&ch->work_cv);
}

bool zmt_log_op_present(const struct zamtrel_channel *ch, unsigned slot)
{
    if (!ch->log_ops || slot >= ZMT_LOG_OPS_SLOTS || slot == 2)
        return false;
    void *const *slots = (void *const *)ch->log_ops;
    return slots[slot] != nullptr;
}

int zmt_log_op_next_leb(struct zamtrel_channel *ch, u16 leb, u16 *next)
{
    if (!zmt_log_op_present(ch, 0)) {
        *next = ZMT_NO_LEB;
        return -22;
    }
    return ch->log_ops->next_leb(ch, leb, next);
}

int zmt_log_op_next_append_leb(struct zamtrel_channel *ch, void *transition)
{
    return zmt_log_op_present(ch, 1) ? ch->log_ops->next_append_leb(ch, transition) : 0;
}

int zmt_log_op_request_scan(struct zamtrel_channel *ch, u16 leb)
{
    return zmt_log_op_present(ch, 3) ? ch->log_ops->request_scan(ch, leb) : 0;
}

int zmt_log_op_request_groom(struct zamtrel_channel *ch, u16 leb, u32 errors)
{
    return zmt_log_op_present(ch, 4) ? ch->log_ops->request_groom(ch, leb, errors) : 0;
}

int zmt_log_op_set_write_mode(struct zamtrel_channel *ch, u32 ro, u32 reason)
{
    return zmt_log_op_present(ch, 5) ? ch->log_ops->set_write_mode(ch, ro, reason) : 0;
}

int zmt_log_op_channel_failed(struct zamtrel_channel *ch)
{
    return zmt_log_op_present(ch, 6) ? ch->log_ops->channel_failed(ch) : 0;
}

int zmt_log_op_attach_progress(struct zamtrel_channel *ch, s32 *progress)
{
    return zmt_log_op_present(ch, 7) ? ch->log_ops->attach_progress(ch, progress) : 0;
}

int zmt_log_op_kick_vbm(struct zamtrel_channel *ch)
{
    return zmt_log_op_present(ch, 8) ? ch->log_ops->kick_vbm(ch) : 0;
}

void zmt_log_op_count_request(struct zamtrel_channel *ch, struct brevon_request *req)
{
    if (zmt_log_op_present(ch, 9) && ch->log)
        ch->log_ops->count_request(ch->log, req);
}

s32 zmt_log_op_balance(struct zamtrel_channel *ch)
{
    if (zmt_log_op_present(ch, 10) && ch->log)
        return ch->log_ops->balance(ch->log);
    return 0;
}

namespace {
const struct zmt_chan_format_ops *g_format_ops = nullptr;
const struct zmt_chan_format_ops *format_ops() { return __atomic_load_n(&g_format_ops, __ATOMIC_ACQUIRE); }
}  // namespace

void zmt_chan_set_format_ops(const struct zmt_chan_format_ops *ops)
{
    __atomic_store_n(&g_format_ops, ops, __ATOMIC_RELEASE);
}

int zmt_chan_format_cancel_wait(struct zamtrel_channel *ch)
{
    const struct zmt_chan_format_ops *f = format_ops();
    return f && f->cancel_wait ? f->cancel_wait(ch) : 0;
}

int zmt_chan_leb_info_from_headers(struct zamtrel_channel *ch, int merge, u32 *format_sequence)
{
    const struct zmt_chan_format_ops *f = format_ops();
    if (!f || !f->leb_info_from_headers) {
        kzmt_print(KZMT_ERR "%s: no format registered to read the LEB headers' figures\n",
                   zmt_chan_name(ch));
        return -ENOSYS;
    }
    return f->leb_info_from_headers(ch, merge, format_sequence);
}
