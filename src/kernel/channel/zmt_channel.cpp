// Channel record helpers: names, the per-channel switches, board defaults,
// the channel state, worker wake-up and the callers of the log's table.
#include "channel/zmt_channel.h"

#include <errno.h>

#include "kzmt_config.h"
#include "kzmt_log.h"
#include "kzmt_time.h"
#include "channel/zmt_req_engine.h"

// A null channel, a null bus name and an empty one all give KZMT_NODEV, so the result can go
// straight into a log line.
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

// Overwrites the whole set of switches, so running it again on a channel drops whatever its set-up
// had turned on since.
void zmt_chan_params_load(struct zamtrel_channel *ch)
{
    struct zmt_chan_params *p = &ch->params;
    p->bypass_ecc = bypass_ecc;
    // Not taken from a module parameter: raw-media mode starts off on every channel.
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
    // Must come before the assignments below, and the whole function before the board words are
    // read in, because it also wipes the serial number and the capacities.
    kzmt_memset(b, 0, sizeof(*b));
    b->two_plane = 2;
    b->cell_mode = 0xFFFFFFFFu;
    b->default_sector_size = 512;
    b->bank_limit = 256;
    b->leb_range_base = 0;
    b->leb_range_num = 0xFFFF;
    b->module_kind = 1;
    // 2 is neither "none" (0) nor "level-checked" (1), so the capability counts as enabled until
    // the board says otherwise.
    b->powercut_capability = 2;
}

u32 zmt_chan_state(const struct zamtrel_channel *ch)
{
    // Until the state object is ready its memory is not read, and callers see
    // ZAMTREL_CHANNEL_INVALID. Unlike the name helpers, this needs a non-null channel.
    if (!ch->state_ready)
        return ZAMTREL_CHANNEL_INVALID;
    return __atomic_load_n(&ch->state.state, __ATOMIC_ACQUIRE);
}

void brevon_wake_worker(struct zamtrel_channel *ch)
{
    // Before the locks are set up there is no condition variable to signal, so the wake-up is
    // dropped silently.
    if (!ch->locks_ready)
        return;
    if (ch->engine) {   // the request engine's work test and wake-up
        brevon_engine_wake_worker(ch);
        return;
    }
    // Set before the broadcast so that a woken thread finds the flag already up; atomic because
    // other bits of the word can change at the same time.
    __atomic_or_fetch(&ch->flags, ZMT_CHAN_WORKER_AWAKE, __ATOMIC_SEQ_CST);
    zamtrel_condvar_broadcast(&ch->work_cv);
}

namespace {

// A caller of the log's table counts itself in before it reads the table
// and out when its call has returned, so the log's teardown, which unhooks
// the table first, can wait until no caller is inside it.
struct log_op_call {
    struct zamtrel_channel *ch;
    const struct zmt_log_channel_ops *ops;
    struct zmt_log *log;
    explicit log_op_call(struct zamtrel_channel *c) : ch(c)
    {
        // The count goes up before the table is loaded, while the unhook clears the table before
        // it loads the count. With sequentially consistent order, either this caller sees null or
        // the unhook sees the caller and waits.
        __atomic_add_fetch(&ch->log_ops_callers, 1, __ATOMIC_SEQ_CST);
        ops = __atomic_load_n(&ch->log_ops, __ATOMIC_SEQ_CST);
        log = __atomic_load_n(&ch->log, __ATOMIC_SEQ_CST);
    }
    ~log_op_call() { __atomic_sub_fetch(&ch->log_ops_callers, 1, __ATOMIC_SEQ_CST); }
    // A copy would count out twice for one count in: 1 - 2 wraps to 0xFFFFFFFF, and the unhook
    // would not see zero.
    log_op_call(const log_op_call &) = delete;
    log_op_call &operator=(const log_op_call &) = delete;
    // Reads the table as an array of pointers, so slot numbers must follow its member order. Slot
    // 2 is reported absent whatever it holds.
    bool has(unsigned slot) const
    {
        if (!ops || slot >= ZMT_LOG_OPS_SLOTS || slot == 2)
            return false;
        return ((void *const *)ops)[slot] != nullptr;
    }
};

}  // namespace

bool zmt_log_op_present(const struct zamtrel_channel *ch, unsigned slot)
{
    const struct zmt_log_channel_ops *ops = __atomic_load_n(&ch->log_ops, __ATOMIC_SEQ_CST);
    if (!ops || slot >= ZMT_LOG_OPS_SLOTS || slot == 2)
        return false;
    void *const *slots = (void *const *)ops;
    return slots[slot] != nullptr;
}

void zmt_log_ops_unhook(struct zamtrel_channel *ch)
{
    __atomic_store_n(&ch->log_ops, nullptr, __ATOMIC_SEQ_CST);
    __atomic_store_n(&ch->log, nullptr, __ATOMIC_SEQ_CST);
    // Sleeps, so the caller must be able to; calling it from inside one of the table's functions
    // would wait for itself forever.
    while (__atomic_load_n(&ch->log_ops_callers, __ATOMIC_SEQ_CST))
        kzmt_msleep(1);
}

int zmt_log_op_next_leb(struct zamtrel_channel *ch, u16 leb, u16 *next)
{
    log_op_call c(ch);
    // With no handler this one reports an error and sets the output, where the other wrappers
    // return 0 or do nothing.
    if (!c.has(0)) {
        *next = ZMT_NO_LEB;
        return -22;
    }
    return c.ops->next_leb(ch, leb, next);
}

int zmt_log_op_next_append_leb(struct zamtrel_channel *ch, void *transition)
{
    log_op_call c(ch);
    return c.has(1) ? c.ops->next_append_leb(ch, transition) : 0;
}

int zmt_log_op_request_scan(struct zamtrel_channel *ch, u16 leb)
{
    log_op_call c(ch);
    return c.has(3) ? c.ops->request_scan(ch, leb) : 0;
}

int zmt_log_op_request_groom(struct zamtrel_channel *ch, u16 leb, u32 errors)
{
    log_op_call c(ch);
    return c.has(4) ? c.ops->request_groom(ch, leb, errors) : 0;
}

int zmt_log_op_set_write_mode(struct zamtrel_channel *ch, u32 ro, u32 reason)
{
    log_op_call c(ch);
    return c.has(5) ? c.ops->set_write_mode(ch, ro, reason) : 0;
}

int zmt_log_op_channel_failed(struct zamtrel_channel *ch)
{
    log_op_call c(ch);
    return c.has(6) ? c.ops->channel_failed(ch) : 0;
}

int zmt_log_op_attach_progress(struct zamtrel_channel *ch, s32 *progress)
{
    log_op_call c(ch);
    return c.has(7) ? c.ops->attach_progress(ch, progress) : 0;
}

int zmt_log_op_kick_vbm(struct zamtrel_channel *ch)
{
    log_op_call c(ch);
    return c.has(8) ? c.ops->kick_vbm(ch) : 0;
}

void zmt_log_op_count_request(struct zamtrel_channel *ch, struct brevon_request *req)
{
    log_op_call c(ch);
    // The table and the log are loaded separately, so an unhook in between can leave a valid table
    // with a null log.
    if (c.has(9) && c.log)
        c.ops->count_request(c.log, req);
}

s32 zmt_log_op_balance(struct zamtrel_channel *ch)
{
    log_op_call c(ch);
    if (c.has(10) && c.log)
        return c.ops->balance(c.log);
    return 0;
}

void zmt_log_op_run_deferred(struct zamtrel_channel *ch)
{
    log_op_call c(ch);
    if (c.has(11))
        c.ops->run_deferred(ch);
}

namespace {
const struct zmt_chan_format_ops *g_format_ops = nullptr;
const struct zmt_chan_format_ops *format_ops() { return __atomic_load_n(&g_format_ops, __ATOMIC_ACQUIRE); }
}  // namespace

void zmt_chan_set_format_ops(const struct zmt_chan_format_ops *ops)
{
    // Release pairs with the acquire in format_ops, so a reader that sees the table also sees its
    // contents.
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
    // Without a handler, format_sequence is left unwritten.
    if (!f || !f->leb_info_from_headers) {
        kzmt_print(KZMT_ERR "%s: no format registered to read the LEB headers' figures\n",
                   zmt_chan_name(ch));
        return -ENOSYS;
    }
    return f->leb_info_from_headers(ch, merge, format_sequence);
}
