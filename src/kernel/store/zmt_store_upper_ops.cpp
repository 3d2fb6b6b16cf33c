// The store's table of the layers above it, and its callers.
#include "store/zmt_store_upper_ops.h"

#include <errno.h>

#include "kzmt_log.h"
#include "channel/zmt_chan_log_ops.h"
#include "channel/zmt_channel.h"
#include "store/log/zmt_log.h"
#include "store/log/zmt_log_state.h"

namespace {

// Holds one module-global pointer to the hooks of the layers above and turns the store's upward
// calls into checked calls through it. A caller loads the pointer once, tests the table and the
// slot it needs, then calls the hook or takes its fallback. Requests that need the layer log a
// line and return -ENOSYS, destager notices are logged and dropped, and the other notices are
// skipped silently. Registration also copies three hooks into the channel log table, where they
// are reached without this pointer.
const zmt_store_upper_ops *g_upper = nullptr;

// A call the store cannot carry out without the layer that registers it.
int missing(const char *who, const char *what, const char *layer) {
    // With no groomer, a groom request logs the device name, then "groom request dropped: no
    // groomer registered".
    kzmt_print(KZMT_ERR "%s: %s: no %s registered\n", who, what, layer);
    return -ENOSYS;
}

}  // namespace

void zmt_store_set_upper_ops(const zmt_store_upper_ops *ops) {
    // The groomer's figures and the deferred-request replay are slots 9 to
    // 11 of the table every log hangs on its channel; no log is bound while
    // this changes.
    zmt_log_channel_table.count_request = ops ? ops->groomer_count_request : nullptr;
    // A null table or an empty slot clears the channel slot too, so a hook that was taken away
    // does not stay behind there.
    zmt_log_channel_table.balance = ops ? ops->groomer_balance : nullptr;
    zmt_log_channel_table.run_deferred = ops ? ops->gc_run_deferred : nullptr;
    // The release store pairs with the acquire load in zmt_store_upper: a caller that sees the new
    // pointer also sees the table contents written before registration.
    __atomic_store_n(&g_upper, ops, __ATOMIC_RELEASE);
}

const zmt_store_upper_ops *zmt_store_upper(void) { return __atomic_load_n(&g_upper, __ATOMIC_ACQUIRE); }

// Tests the same slot as zmt_store_up_inflight_insert_and_issue, so a caller can ask before it
// prepares a request. Each call loads the pointer anew, so the answer holds only while the table
// stays registered.
bool zmt_store_up_can_issue(zmt_log *log) {
    const zmt_store_upper_ops *up = zmt_store_upper();
    if (up && up->inflight_insert_and_issue)
        return true;
    missing(zmt_log_device_name(log), "validity-bitmap record not written", "data path");
    return false;
}

int zmt_store_up_inflight_insert_and_issue(zmt_log *log, brevon_request *req) {
    const zmt_store_upper_ops *up = zmt_store_upper();
    if (!up || !up->inflight_insert_and_issue)
        return missing(zmt_log_device_name(log), "validity-bitmap record not written", "data path");
    return up->inflight_insert_and_issue(req);
}

void zmt_store_up_inflight_remove(brevon_request *req) {
    // Only a request the data path issued is removed again.
    const zmt_store_upper_ops *up = zmt_store_upper();
    if (up && up->inflight_remove)
        up->inflight_remove(req);
}

int zmt_store_up_device_read_sync(zmt_log *log, u64 lba, u32 sectors, void *buf) {
    const zmt_store_upper_ops *up = zmt_store_upper();
    if (!up || !up->device_read_sync)
        return missing(zmt_log_device_name(log), "validity-bitmap record not read", "data path");
    return up->device_read_sync(static_cast<zmt_device *>(log->client), lba, sectors, buf);
}

void zmt_store_up_read_resume(zmt_log_leb_link *read, int status) {
    const zmt_store_upper_ops *up = zmt_store_upper();
    if (up && up->read_resume)
        up->read_resume(read, status);
}

int zmt_store_up_set_write_mode(zmt_log *log, u32 mode, u32 reason) {
    // Tested before the table, so a log without a client gets 0 and no log line even when no
    // device layer is registered; 0 therefore does not prove that a mode was switched.
    if (!log->client)
        return 0;
    const zmt_store_upper_ops *up = zmt_store_upper();
    if (!up || !up->device_set_write_mode)
        return missing(zmt_log_device_name(log), "write mode not switched", "device layer");
    return up->device_set_write_mode(static_cast<zmt_device *>(log->client), mode, reason);
}

void zmt_store_up_destager_leb_released(zmt_log *log, u16 leb) {
    const zmt_store_upper_ops *up = zmt_store_upper();
    if (!up || !up->destager_leb_released) {
        // The -ENOSYS is discarded because the notice has no result; the log line is the only
        // trace.
        missing(zmt_log_device_name(log), "LEB release not told to the destager", "destager");
        return;
    }
    up->destager_leb_released(log, leb);
}

void zmt_store_up_destager_invalidate_packets(zmt_log *log, u16 leb, u32 first, u32 count) {
    const zmt_store_upper_ops *up = zmt_store_upper();
    if (!up || !up->destager_invalidate_packets) {
        missing(zmt_log_device_name(log), "dirty packets' invalidation not told to the destager",
                "destager");
        return;
    }
    up->destager_invalidate_packets(log, leb, first, count);
}

int zmt_store_up_scan_request_leb(zmt_log *log, u16 leb, u32 urgent) {
    const zmt_store_upper_ops *up = zmt_store_upper();
    if (!up || !up->scan_request_leb)
        return missing(zmt_log_device_name(log), "scan request dropped", "scanner");
    return up->scan_request_leb(log, leb, urgent);
}

int zmt_store_up_gc_request_leb_groom(zmt_log *log, u16 leb) {
    const zmt_store_upper_ops *up = zmt_store_upper();
    if (!up || !up->gc_request_leb_groom)
        return missing(zmt_log_device_name(log), "groom request dropped", "groomer");
    return up->gc_request_leb_groom(log, leb);
}

void zmt_store_up_gc_note_free_space(struct zmt_log *log, u64 free_packets)
{
    const struct zmt_store_upper_ops *ops = zmt_store_upper();
    if (ops && ops->gc_note_free_space)
        ops->gc_note_free_space(log, free_packets);
}
