// The attached device's state, names, the forward map's invalidation
// callback and the store's upper table that the data path registers.
#include <errno.h>

#include "datapath/zmt_device.h"

#include "kzmt_log.h"
#include "kzmt_time.h"
#include "channel/zmt_chan_fail.h"
#include "channel/zmt_chan_log_ops.h"
#include "channel/zmt_channel.h"
#include "channel/zmt_geometry.h"
#include "datapath/zmt_bio.h"
#include "datapath/zmt_frontend.h"
#include "datapath/zmt_fwdmap.h"
#include "datapath/zmt_inflight.h"
#include "store/log/zmt_log_state.h"
#include "store/meta/zmt_cachebits.h"
#include "store/meta/zmt_vbm.h"
#include "store/zmt_store_upper_ops.h"
#include "datapath/zmt_gc.h"

namespace {

// Holds an attached device's state, admission gate, write mode and failure path, plus the hooks
// that tie it to its log and forward map. Bios and commands pass zmt_device_enter and
// zmt_device_leave; a detach closes that gate and polls until the counts reach zero. Log trouble
// arrives through the client callbacks, which make a running device read-only, fail it, or hold
// its writes back. When the forward map drops a range, the invalidation callback turns its log
// address into packets and marks them invalid. The state has its own lock, while the gate, the
// counters and the write mode share stats_lock.
const char *const kStateNames[] = {"INVALID",
                                   "ZMT_DEV_STARTING",
                                   "ZMT_DEV_ATTACHING",
                                   "ZMT_DEV_RUNNING",
                                   "ZMT_DEV_QUIESCING_BDEV",
                                   "ZMT_DEV_QUIESCING_DATA_CHANNEL",
                                   "ZMT_DEV_CHECKPOINTING_METADATA",
                                   "ZMT_DEV_QUIESCING_METADATA_CHANNEL",
                                   "ZMT_DEV_STOPPED",
                                   "ZMT_DEV_UNRECOVERABLE_ERROR"};

}  // namespace

const char *zmt_dev_state_name(u32 state)
{
    // The names are indexed by the state's number, so their order must follow zmt_dev_state. A
    // number past the table, such as 10, reads as "INVALID".
    return state < sizeof kStateNames / sizeof kStateNames[0] ? kStateNames[state] : kStateNames[0];
}

const char *zmt_device_get_bus_name(const struct zmt_device *dev)
{
    // Each link is tested before it is followed, so messages can be printed with no device, no
    // channel or an empty name. The string returned otherwise is the channel's own and must not be
    // freed.
    if (!dev || !dev->channel || !dev->channel->bus_name || !dev->channel->bus_name[0])
        return "zmc??";
    return dev->channel->bus_name;
}

void zmt_device_set_name(struct zmt_device *dev, const char *text)
{
    kzmt_strlcpy(dev->dev_name, text, sizeof dev->dev_name);
}

void zmt_device_set_state(struct zmt_device *dev, u32 state)
{
    zamtrel_spin_lock_irqsave(&dev->state.lock);
    // The broadcast is sent only for a real change and under the lock, so a waiter that checks the
    // state under this lock cannot miss it. No transition is checked here: any state may overwrite
    // any other.
    if (dev->state.state != state) {
        dev->state.state = state;
        zamtrel_condvar_broadcast(&dev->state.cv);
    }
    zamtrel_spin_unlock_irqrestore(&dev->state.lock);
}

u32 zmt_device_state(struct zmt_device *dev)
{
    return __atomic_load_n(&dev->state.state, __ATOMIC_SEQ_CST);
}

// The gate is tested and the users are added under one hold of the lock. A caller is therefore
// either counted before the gate closes, and the drain waits for it, or it sees the gate closed
// and adds nothing.
int zmt_device_enter(struct zmt_device *dev, u32 uses)
{
    zamtrel_spin_lock_irqsave(&dev->stats_lock);
    const bool closed = dev->closed;
    if (!closed)
        dev->users += uses;
    zamtrel_spin_unlock_irqrestore(&dev->stats_lock);
    return closed ? -ENODEV : 0;
}

void zmt_device_leave(struct zmt_device *dev, u32 uses)
{
    zamtrel_spin_lock_irqsave(&dev->stats_lock);
    // The count is unsigned, so uses must match what was admitted. Giving back too many would wrap
    // it to a huge number and the drain would not end.
    dev->users -= uses;
    zamtrel_spin_unlock_irqrestore(&dev->stats_lock);
}

void zmt_device_close_and_drain(struct zmt_device *dev)
{
    zamtrel_spin_lock_irqsave(&dev->stats_lock);
    // The gate closes before the first look at the counts; otherwise new users could keep arriving
    // and the wait might never finish. Nothing in this file opens it again.
    dev->closed = 1;
    zamtrel_spin_unlock_irqrestore(&dev->stats_lock);
    for (;;) {
        zamtrel_spin_lock_irqsave(&dev->stats_lock);
        // Reads and writes in flight are checked besides the users, all in one hold of the lock,
        // so the three values belong to the same moment.
        const bool idle = !dev->users && !dev->stats.reads_in_flight && !dev->stats.writes_in_flight;
        zamtrel_spin_unlock_irqrestore(&dev->stats_lock);
        if (idle)
            return;
        // The lock is already dropped here, since sleeping with a spin lock held is not allowed
        // and zmt_device_leave needs it to make progress. The caller must be able to sleep.
        kzmt_msleep(1);
    }
}

void kzmt_set_dev_state_running(struct zmt_device *dev)
{
    // The state is sampled before the attempt and serves only the message. Another thread may
    // change it in between, so the number printed can differ from the state that refused the move.
    u32 was = zmt_device_state(dev);
    if (!zmt_transition_state(&dev->state, ZMT_DEV_RUNNING, 1, ZMT_DEV_ATTACHING))
        kzmt_print(KZMT_ERR "%s: unable to set block device state to running. (original state %d)\n",
                   zmt_device_get_bus_name(dev), (int)was);
}

void kzmt_set_dev_state_quiescing(struct zmt_device *dev)
{
    u32 was = zmt_device_state(dev);
    // A failed device is hidden too, so a refusal from that state is expected and stays silent.
    if (!zmt_transition_state(&dev->state, ZMT_DEV_QUIESCING_BDEV, 1, ZMT_DEV_RUNNING) &&
        was != ZMT_DEV_UNRECOVERABLE_ERROR)
        kzmt_print(KZMT_ERR "%s: unable to set block device state to quiescing. (original state %d)\n",
                   zmt_device_get_bus_name(dev), (int)was);
}

const char *zmt_fail_reason_text(u32 reason)
{
    static const char *const kTexts[] = {"none",          "user request",  "no blocks",   "out of memory",
                                         "failed die",    "failed blocks", "power adapter", "assert",
                                         "power limit",   "hardware failure", "excess failures"};
    // Reason 7 gives "assert"; 11 and above give "unknown", so a new code needs its text added at
    // the matching position.
    return reason < sizeof kTexts / sizeof kTexts[0] ? kTexts[reason] : "unknown";
}

int zmt_device_set_write_mode(struct zmt_device *dev, u32 mode, u32 reason)
{
    if (mode > ZMT_WRITE_MODE_READ_ONLY)
        return -EINVAL;
    zamtrel_spin_lock_irqsave(&dev->stats_lock);
    const u32 old = dev->write_mode;
    dev->write_mode = mode;
    // Returning to normal clears the reason. Setting the same mode again still stores the new
    // reason, but prints nothing.
    dev->write_mode_reason = mode == ZMT_WRITE_MODE_NORMAL ? 0 : reason;
    zamtrel_spin_unlock_irqrestore(&dev->stats_lock);
    if (old == mode)
        return 0;
    const char *bus = zmt_device_get_bus_name(dev);
    if (mode == ZMT_WRITE_MODE_REDUCED)
        kzmt_print(KZMT_ERR "%s: WARNING: Entering reduced-write mode.\n", bus);
    else if (mode == ZMT_WRITE_MODE_READ_ONLY)
        kzmt_print(KZMT_ERR "%s: WARNING: Entering read-only mode.\n", bus);
    else
        kzmt_print(KZMT_INFO "%s: exiting %s mode.\n", bus,
                   old == ZMT_WRITE_MODE_READ_ONLY ? "read-only" : "reduced write");
    return 0;
}

void zmt_device_set_read_only(struct zmt_device *dev, bool on)
{
    kzmt_print(KZMT_INFO "%s: setting device %s to %s\n", zmt_device_get_bus_name(dev), dev->dev_name,
               on ? "read-only" : "read-write");
    // Atomic operations on the single bit keep the other flags intact when they change at the same
    // time: clearing bit 0 of 5 leaves 4, the detaching bit.
    if (on)
        __atomic_fetch_or(&dev->flags, ZMT_DEVICE_FLAG_READ_ONLY, __ATOMIC_SEQ_CST);
    else
        __atomic_fetch_and(&dev->flags, ~(u32)ZMT_DEVICE_FLAG_READ_ONLY, __ATOMIC_SEQ_CST);
}

int zmt_device_fail(struct zmt_device *dev, const char *reason)
{
    const u32 st = zmt_device_state(dev);
    if (st == ZMT_DEV_UNRECOVERABLE_ERROR || st == ZMT_DEV_STARTING)
        return 0;
    kzmt_print(KZMT_ERR "%s: Failing device %s (%s)\n", zmt_device_get_bus_name(dev), dev->dev_name, reason);
    // The state is set before the log and channel are failed. If either failure leads back into
    // this function, the test at the top finds the device already failed and returns, which ends
    // the recursion.
    zmt_device_set_state(dev, ZMT_DEV_UNRECOVERABLE_ERROR);
    if (dev->data_log.state.state != ZMT_LOG_UNRECOVERABLE_ERROR)
        zmt_log_fail(&dev->data_log, 7, 0, 0);
    brevon_fail_channel(dev->channel);
    return 0;
}

int zmt_device_degrade(struct zmt_device *dev, u32 reason, u64, u64)
{
    // Only the first failure of a running device is absorbed by going read-only. A further one
    // finds the mode already read-only and fails the device, as does a failure in any state but
    // RUNNING.
    if (zmt_device_state(dev) == ZMT_DEV_RUNNING && dev->write_mode != ZMT_WRITE_MODE_READ_ONLY) {
        kzmt_print(KZMT_ERR "%s: Switching %s to read only mode\n", zmt_device_get_bus_name(dev),
                   dev->dev_name);
        if (zmt_device_set_write_mode(dev, ZMT_WRITE_MODE_READ_ONLY, reason) == 0)
            return 0;
    }
    return zmt_device_fail(dev, zmt_fail_reason_text(reason));
}

namespace {

void log_failed(struct zmt_log *log, u32 reason, u64 a, u64 b)
{
    // The log's client pointer must be the zmt_device itself, because each of these callbacks
    // casts it back without a check.
    zmt_device_degrade(static_cast<struct zmt_device *>(log->client), reason, a, b);
}

void log_hardware_failed(struct zmt_log *log)
{
    zmt_device_fail(static_cast<struct zmt_device *>(log->client), "hardware failure");
}

// The log is at its runway: writes entering the data path wait until the
// groomer has freed space (zmt_rw.cpp, write admission); the waiters look
// again at least every 10 ms, so the release needs no wake-up.
// The device's disk, if it has one, is told as well.
void log_space_short(struct zmt_log *log)
{
    struct zmt_device *dev = static_cast<struct zmt_device *>(log->client);
    __atomic_fetch_or(&dev->write_holdoff, 1u, __ATOMIC_SEQ_CST);
    zmt_frontend_hold_writes(dev, 1);
}

void log_space_available(struct zmt_log *log)
{
    struct zmt_device *dev = static_cast<struct zmt_device *>(log->client);
    // Only bit 0 is cleared, so any other holdoff bit would survive. The flag changes before the
    // front end is told, here and when the hold begins.
    __atomic_fetch_and(&dev->write_holdoff, ~1u, __ATOMIC_SEQ_CST);
    zmt_frontend_hold_writes(dev, 0);
}

}  // namespace

const struct zmt_log_client_ops zmt_device_log_client_ops = {log_failed, log_hardware_failed, log_space_short,
                                                             log_space_available};

// Counts the whole packets that fit between the leading and trailing areas. With a capacity of
// 1000, 100 bytes at each end and a stride of 64, that is 800 / 64 = 12, and the remainder is
// unused. The early return prevents a division by zero and an unsigned wrap when the capacity is
// too small, so 0 means that no packet fits or there is no channel.
u32 zmt_leb_raw_packets(struct zmt_log *log, u16 leb)
{
    struct zamtrel_channel *ch = log->channel;
    const struct zmt_eb_layout &l = log->eb_layout;
    const u32 cap = ch ? zmt_leb_capacity(ch, leb) : 0;
    if (!l.packet_stride || cap <= l.leading_bytes + l.trailing_bytes)
        return 0;
    return (cap - l.leading_bytes - l.trailing_bytes) / l.packet_stride;
}

namespace {

int invalidate_part(struct zmt_device *dev, u16 leb, u32 packet, u64 n, u64 lba, void *arg)
{
    struct zmt_log *log = &dev->data_log;
    int rc = zmt_vbm_update_range(log, 0, leb, packet, n);
    // The cache bits follow only after the validity map was updated without error, and only for a
    // log with the cache format and an LBA within the bound. Positive results are folded to 0, so
    // callers see just success or a negative error.
    if (rc >= 0 && log->cache_format && lba <= 0xFFFFFFFFFFFFull)
        rc = zmt_cachebits_invalidate_span(log, leb, packet, (u32)n,
                                           static_cast<const struct zmt_cachebits_inval *>(arg));
    return rc < 0 ? rc : 0;
}

}  // namespace

int zmt_mdtree_invalidate_cb(struct lrbtree_tree *, void *ctx, u64 lba, u64 addr, u64 count, void *arg)
{
    struct zmt_device *dev = static_cast<struct zmt_device *>(ctx);
    struct zmt_log *log = &dev->data_log;
    // Addresses below 16 and empty runs name no packets to invalidate and count as success.
    if (addr < 16 || !count)
        return 0;
    const u16 leb = (u16)zmt_log_addr_leb(log, addr);
    const u32 packet = zmt_log_addr_packet(log, addr);
    const u32 per = zmt_leb_raw_packets(log, leb);
    // k is the part of the run inside the first LEB. With 100 packets per LEB, a start at 90 and a
    // count of 25, k is 10 and 15 are left over. A start at or past the end gives 0, which also
    // keeps the subtraction from wrapping.
    const u64 k = per > packet ? (count < per - packet ? count : per - packet) : 0;
    int rc = k ? invalidate_part(dev, leb, packet, k, lba, arg) : 0;
    if (rc < 0) {
        kzmt_print(KZMT_ERR "%s: invalidating %lu packets at %u+%u failed: %d\n",
                   zmt_device_get_bus_name(dev), (unsigned long)k, (unsigned)leb, packet, rc);
        return rc;
    }
    if (count == k)
        return 0;
    u16 next = 0;
    rc = zmt_log_op_next_leb(dev->channel, leb, &next);
    if (rc)
        return rc;
    // The remainder starts at packet 0 of the next LEB, with the LBA advanced by k to stay in
    // step. It is not clipped again, so a run may touch at most two LEBs. If this part fails, the
    // first one stays invalidated.
    rc = invalidate_part(dev, next, 0, count - k, lba + k, arg);
    if (rc < 0)
        kzmt_print(KZMT_ERR "%s: invalidating %lu packets at %u+0 failed: %d\n",
                   zmt_device_get_bus_name(dev), (unsigned long)(count - k), (unsigned)next, rc);
    return rc;
}

namespace {

int upper_read_sync(struct zmt_device *dev, u64 lba, u32 sectors, void *buf)
{
    return zmt_device_read_system_sync(dev, lba, sectors, buf);
}

void upper_read_resume(struct zmt_log_leb_link *read, int status) { zmt_read_resume(read, status); }

// The entries are matched by position, so their order must follow the declaration of
// zmt_store_upper_ops; the two null entries hold the places of operations not supplied here.
const struct zmt_store_upper_ops kUpperOps = {
    zmt_inflight_issue_request, zmt_inflight_remove_request, upper_read_sync, upper_read_resume,
    zmt_device_set_write_mode, nullptr, nullptr, zmt_scan_request_leb, zmt_gc_request_leb_groom, zmt_gc_account_request, zmt_gc_pacing_reply,
    zmt_gc_note_free_space, zmt_gc_run_deferred,
};

}  // namespace

// The store is given the address of a static table, so it stays valid until the unregister call
// replaces it with null.
void zmt_datapath_register_upper(void) { zmt_store_set_upper_ops(&kUpperOps); }
void zmt_datapath_unregister_upper(void) { zmt_store_set_upper_ops(nullptr); }
