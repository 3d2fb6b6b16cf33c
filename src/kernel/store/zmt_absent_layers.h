// Services the store calls in layers built apart from it: the data path,
// the read path, the device layer, the destager and the background agents.
//
// Each is declared weak: in a build without its layer the symbol is null,
// and every caller tests the address before it calls (what the caller does
// without it is stated where it calls). A layer that lands defines the
// function; nothing here changes.
#ifndef ZMT_ABSENT_LAYERS_H
#define ZMT_ABSENT_LAYERS_H

#include <zamtrel/zmt_types.h>

struct zmt_log;
struct zmt_log_leb_link;
struct zmt_device;
struct brevon_request;

// Data path: in-flight tracking of a request and a synchronous device read
// (the bitmap records' operations that need them fail with -ENOSYS).
int zmt_inflight_insert_and_issue(struct brevon_request *req) __attribute__((weak));
void zmt_inflight_remove(struct brevon_request *req) __attribute__((weak));
int zmt_device_read_sync(struct zmt_device *dev, u64 lba, u32 sectors, void *buf) __attribute__((weak));

// Read path: the resume of a parked read (nothing parks without it).
void zmt_read_resume(struct zmt_log_leb_link *read, int status) __attribute__((weak));

// Device layer: the write-mode switch, mode 2 read-only, 1 reduced write.
int zmt_device_set_write_mode(struct zmt_device *dev, u32 mode, u32 reason) __attribute__((weak));

// Destager of a cache-formatted log: an LEB leaving the log, a dirty run
// being invalidated.
void zmt_destager_leb_released(struct zmt_log *log, u16 leb) __attribute__((weak));
void zmt_destager_invalidate_packets(struct zmt_log *log, u16 leb, u32 first, u32 count) __attribute__((weak));

// Background agents: the scanner's and the groomer's LEB requests (a log
// slot whose hook is absent does nothing).
void zmt_scan_request_leb(struct zmt_log *log, u16 leb, u32 urgent) __attribute__((weak));
void zmt_gc_request_leb_groom(struct zmt_log *log, u16 leb) __attribute__((weak));

#endif
