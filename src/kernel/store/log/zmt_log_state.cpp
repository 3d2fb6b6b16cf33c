// Log state, failure, client binding and the channel's table of log
// operations.
#include "store/log/zmt_log_state.h"

#include <errno.h>

#include "kzmt_log.h"
#include "kzmt_state.h"
#include "channel/zmt_chan_log_ops.h"
#include "channel/zmt_channel.h"
#include "channel/zmt_req_engine.h"
#include "store/log/zmt_log.h"
#include "store/log/zmt_log_append.h"
#include "store/log/zmt_log_freeze.h"
#include "store/log/zmt_log_freeze.h"
#include "store/log/zmt_log_leb.h"
#include "store/log/zmt_log_pool.h"
#include "store/meta/zmt_mblk.h"
#include "store/meta/zmt_vbm_rec.h"
#include "store/zmt_store_upper_ops.h"


namespace {

const char *const kNames[] = {"INVALID",  "SETUP",      "READING_EBS",     "LINKING_EBS",
                              "SCANNING", "RUNNING",    "COMPACTING",      "AGENTS_QUIESCING",
                              "AGENTS_STOPPED", "STOPPED", "UNRECOVERABLE_ERROR"};

zmt_log *log_of(zamtrel_channel *ch) { return ch ? ch->log : nullptr; }

int op_next_leb(zamtrel_channel *ch, u16 leb, u16 *next) {
    zmt_log *log = log_of(ch);
    if (!log) {
        *next = 0xFFFF;
        return -EINVAL;
    }
    return zmt_log_chain_next(log, leb, next);
}

// The device is the log's own client, not the channel's: the caller is
// counted inside the channel's table, and the log's teardown waits for it
// before the device that holds the log can go.
int op_set_write_mode(zamtrel_channel *ch, u32 read_only, u32 reason) {
    zmt_log *log = log_of(ch);
    if (!log || !log->client)
        return -1;
    int rc = zmt_store_up_set_write_mode(log, read_only ? 2 : 1, reason);
    return rc == -ENOSYS ? rc : 0;
}

int op_channel_failed(zamtrel_channel *ch) {
    zmt_log *log = log_of(ch);
    if (!log || ch->state.state != ZAMTREL_CHANNEL_BAD)
        return 0;
    zmt_log_fail(log, ZMT_LOG_FAIL_CHANNEL, 0, 0);
    if (log->client_ops && log->client_ops->hardware_failed)
        log->client_ops->hardware_failed(log);
    zmt_log_release_all_parked(log, -EIO);
    return 0;
}

int op_request_scan(zamtrel_channel *ch, u16 leb) {
    zmt_log *log = log_of(ch);
    if (log)
        zmt_store_up_scan_request_leb(log, leb, 1);
    return 0;
}

int op_request_groom(zamtrel_channel *ch, u16 leb, u32 error_count) {
    zmt_log *log = log_of(ch);
    if (!log)
        return 0;
    if (error_count)
        zmt_log_leb_freeze(log, leb);
    zmt_store_up_gc_request_leb_groom(log, leb);
    return 0;
}

int op_kick_vbm(zamtrel_channel *ch) {
    zmt_log *log = log_of(ch);
    u32 s = log ? log->state.state : 0;
    if (s == ZMT_LOG_RUNNING || s == ZMT_LOG_COMPACTING)
        zmt_vbm_write_due(log);
    return 0;
}

int op_attach_progress(zamtrel_channel *ch, s32 *progress) {
    zmt_log *log = log_of(ch);
    *progress = -1;
    u32 cs = ch ? ch->client_state.state : 0;
    if (!log || !(cs == 2 || cs == 4 || cs == 5 || cs == 7) || !log->attach_total)
        return 0;
    u64 p = (u64)log->attach_scanned * 100 / log->attach_total;
    *progress = (s32)(p < 100 ? p : 100);
    return 0;
}

int store_next(zmt_log *log, u16 leb, u16 *next) { return zmt_log_chain_next(log, leb, next); }
// Packet slots of the LEB: index lists take slots among the data packets,
// so a data packet may lie in any slot up to the end of the packet area and
// log addresses advance over all of them.
u32 store_packets(zmt_log *log, u16 leb) {
    zamtrel_channel *ch = log->channel;
    if (!ch || !ch->eb_layout.packet_stride)
        return 0;
    u32 H = ch->eb_layout.leading_bytes, E = zmt_leb_packet_end(ch, leb);
    return E > H ? (E - H) / ch->eb_layout.packet_stride : 0;
}
u64 store_sequence(zmt_log *log, u16 leb) {
    return log->lebs && leb < log->chan_lebs ? log->lebs[leb].sequence : 0;
}
void store_fail(zmt_log *log, u32 reason) { zmt_log_fail(log, reason, 0, 0); }

}  // namespace

// Slots 9 and 10 are the groomer's figures and slot 11 the agents' replay
// of deferred requests: they follow the store's upper table
// (zmt_store_set_upper_ops), empty while no agent registers them.
zmt_log_channel_ops zmt_log_channel_table = {
    op_next_leb,       zmt_log_next_append_leb, nullptr,     op_request_scan,
    op_request_groom,  op_set_write_mode,       op_channel_failed, op_attach_progress,
    op_kick_vbm,       nullptr,                 nullptr,           nullptr,
};

const zmt_log_store_ops zmt_log_own_store_ops = {store_next, store_packets, store_sequence,
                                                 zmt_log_write_md_block, store_fail};

const char *zmt_log_state_name(u32 s) { return s <= ZMT_LOG_UNRECOVERABLE_ERROR ? kNames[s] : kNames[0]; }

void zmt_log_state_init(zmt_log *log) {
    zmt_state_object_init(&log->state, ZMT_LOG_SETUP, "zmt_log_state", "zmt_log_state");
}

void zmt_log_state_destroy(zmt_log *log) {
    zamtrel_spin_lock_irqsave(&log->state.lock);
    int changed = log->state.state != ZMT_LOG_SETUP;
    log->state.state = ZMT_LOG_SETUP;
    zamtrel_spin_unlock_irqrestore(&log->state.lock);
    if (changed)
        zamtrel_condvar_broadcast(&log->state.cv);
    zamtrel_condvar_destroy(&log->state.cv);
    zamtrel_destroy_spin(&log->state.lock);
}

int zmt_log_set_client(zmt_log *log, void *client, const zmt_log_client_ops *ops) {
    log->client = client;
    log->client_ops = ops;
    return 0;
}

int zmt_log_fail(zmt_log *log, u32 reason, u64 a, u64 b) {
    if (!zmt_transition_state(&log->state, ZMT_LOG_UNRECOVERABLE_ERROR, 0))
        return 0;  // already failed
    log->fail_reason = reason;
    if (log->client_ops && log->client_ops->failed)
        log->client_ops->failed(log, reason, a, b);
    else
        kzmt_print(KZMT_ERR "%s:%s: log failed (software)\n", zmt_log_device_name(log), log->name);
    if (zamtrel_channel *ch = log->channel)
        zmt_transition_state(&ch->client_state, ZMT_CLIENT_FAILED, 0);
    return 0;
}

int zmt_log_chain_next(zmt_log *log, u16 leb, u16 *next) {
    *next = 0xFFFF;
    if (!log->lebs || leb >= log->chan_lebs)
        return -EINVAL;
    zamtrel_spin_lock(&log->pool_lock);
    u16 n = leb == log->append_leb ? 0xFFFF : log->lebs[leb].next;
    zamtrel_spin_unlock(&log->pool_lock);
    if (n == 0xFFFF)
        return -ENOENT;
    *next = n;
    return 0;
}

void zmt_log_bind_channel(zmt_log *log, zamtrel_channel *ch, const zmt_log_channel_ops *table) {
    log->channel = ch;
    ch->log = log;
    ch->log_ops = table;
}
