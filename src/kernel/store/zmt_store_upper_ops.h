// The table through which the store reaches the layers above it: the data
// path's in-flight tracking and synchronous device read, the read path's
// resume of a parked read, the device layer's write-mode switch, the
// destager of a cache-formatted log, and the background agents (the
// scanner's and the groomer's LEB requests, the groomer's figures).
//
// The data path registers one module-global table when it starts, before any
// log is bound to a channel, and takes it away after the last log is gone;
// a slot may be empty when its part is not built. The store never calls up
// any other way: the callers below make the check, and what a missing slot
// means is stated with each (a request that cannot be carried out fails with
// -ENOSYS and a log line; a notice that nothing could be waiting for is
// dropped).
#ifndef ZMT_STORE_UPPER_OPS_H
#define ZMT_STORE_UPPER_OPS_H

#include <zamtrel/zmt_types.h>

struct zmt_log;
struct zamtrel_channel;
struct zmt_log_leb_link;
struct zmt_device;
struct brevon_request;

struct zmt_store_upper_ops {
    // Data path: records the request's LBA range in the log's in-flight tree
    // and submits it (0 or a negative code); removes it again when it is
    // done (completion context).
    int (*inflight_insert_and_issue)(struct brevon_request *req);
    void (*inflight_remove)(struct brevon_request *req);
    // Data path: synchronous read of whole sectors of the device, its
    // system sectors too (thread context, sleeps): 0 or a negative code.
    int (*device_read_sync)(struct zmt_device *dev, u64 lba, u32 sectors, void *buf);
    // Read path: resumes a read parked on a frozen LEB (status 0 continues
    // it, a negative status fails it).
    void (*read_resume)(struct zmt_log_leb_link *read, int status);
    // Device layer: the write-mode switch (mode 2 read-only, 1 reduced
    // write, 0 normal): 0 or a negative code.
    int (*device_set_write_mode)(struct zmt_device *dev, u32 mode, u32 reason);
    // Destager of a cache-formatted log: an LEB leaving the log (pool lock
    // held), a run of dirty packets being invalidated.
    void (*destager_leb_released)(struct zmt_log *log, u16 leb);
    void (*destager_invalidate_packets)(struct zmt_log *log, u16 leb, u32 first, u32 count);
    // Background agents: a scan request (urgent or not) and a forced groom
    // request for an LEB: 0, -EBADF, -ENOSPC, -EINVAL (or -EBUSY for a scan).
    int (*scan_request_leb)(struct zmt_log *log, u16 leb, u32 urgent);
    int (*gc_request_leb_groom)(struct zmt_log *log, u16 leb);
    // The groomer's write accounting of an issued request and its rate
    // figure: slots 9 and 10 of the channel's log table, which follow this
    // registration (empty slots there when these are empty).
    void (*groomer_count_request)(struct zmt_log *log, struct brevon_request *req);
    s32 (*groomer_balance)(struct zmt_log *log);
    // Free-space control: the log's free packets, each time the reserve
    // check runs (pool lock held; must not sleep).
    void (*gc_note_free_space)(struct zmt_log *log, u64 free_packets);
    // Background agents: the replay of the requests deferred in the LEB
    // info flags, from the channel worker: slot 11 of the channel's log
    // table, which follows this registration. Must not sleep.
    void (*gc_run_deferred)(struct zamtrel_channel *ch);
};

// Registers the table (null takes it away). Thread context; no log may be
// bound to a channel meanwhile.
void zmt_store_set_upper_ops(const struct zmt_store_upper_ops *ops);
const struct zmt_store_upper_ops *zmt_store_upper(void);

// Callers. Without a data path a validity-bitmap record is neither written
// nor read: -ENOSYS, logged with the log's device name.
// True when the data path can issue the log's requests; false is logged.
bool zmt_store_up_can_issue(struct zmt_log *log);
int zmt_store_up_inflight_insert_and_issue(struct zmt_log *log, struct brevon_request *req);
void zmt_store_up_inflight_remove(struct brevon_request *req);
int zmt_store_up_device_read_sync(struct zmt_log *log, u64 lba, u32 sectors, void *buf);
// Without a read path nothing parks, so there is nothing to resume.
void zmt_store_up_read_resume(struct zmt_log_leb_link *read, int status);
// The log's own client device switches its write mode (nothing without a
// client). The device holds the log, so it lives as long as the log the
// caller works on. Without a device layer the mode cannot change: -ENOSYS,
// logged.
int zmt_store_up_set_write_mode(struct zmt_log *log, u32 mode, u32 reason);
// Without a destager the notice is logged and dropped.
void zmt_store_up_destager_leb_released(struct zmt_log *log, u16 leb);
void zmt_store_up_destager_invalidate_packets(struct zmt_log *log, u16 leb, u32 first, u32 count);
// Without the agent the request is logged and answered -ENOSYS.
int zmt_store_up_scan_request_leb(struct zmt_log *log, u16 leb, u32 urgent);
int zmt_store_up_gc_request_leb_groom(struct zmt_log *log, u16 leb);
// Without free-space control nothing is told.
void zmt_store_up_gc_note_free_space(struct zmt_log *log, u64 free_packets);

#endif
