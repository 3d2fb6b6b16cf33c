// The attached block device over a channel's data log. It begins with the
// store's attach record (store/scan/zmt_log_scan.h), the part that the log
// scan reads and sets while the device attaches; its `log` points at the
// embedded `data_log`.
//
// The device is one zeroed allocation, made by the attach and freed by the
// detach (datapath/zmt_attach.h). Its flag word and open count change with
// atomic operations only; the state changes under its own spin lock with a
// broadcast; the statistics, the count of users and the closed gate under
// "zmt_stats".
//
// Every bio in the dispatch and every control command working on the device
// is one of its users (zmt_device_enter, zmt_device_get). A detach first
// closes the gate, so that nothing new is admitted, then waits until the
// last user has left before it writes the checkpoint and frees the device.
#ifndef ZMT_DEVICE_H
#define ZMT_DEVICE_H

#include <zamtrel/zmt_types.h>

#include "kzmt_lock.h"
#include "kzmt_state.h"
#include "datapath/zmt_blk_kinfo.h"
#include "store/log/zmt_log.h"
#include "store/log/zmt_log_state.h"
#include "store/scan/zmt_log_scan.h"

struct zmt_mdtree;

// Device states.
enum zmt_dev_state {
    ZMT_DEV_INVALID = 0,
    ZMT_DEV_STARTING = 1,
    ZMT_DEV_ATTACHING = 2,
    ZMT_DEV_RUNNING = 3,
    ZMT_DEV_QUIESCING_BDEV = 4,
    ZMT_DEV_QUIESCING_DATA_CHANNEL = 5,
    ZMT_DEV_CHECKPOINTING_METADATA = 6,
    ZMT_DEV_QUIESCING_METADATA_CHANNEL = 7,
    ZMT_DEV_STOPPED = 8,
    ZMT_DEV_UNRECOVERABLE_ERROR = 9,
};
const char *zmt_dev_state_name(u32 state);

// Bits of the device's flag word (bit 3 is the scan's, ZMT_DEVICE_FLAG_FROM_CHECKPOINT).
enum {
    ZMT_DEVICE_FLAG_READ_ONLY = 1u << 0,
    ZMT_DEVICE_FLAG_DETACHING = 1u << 2,
};

// Write modes.
enum zmt_write_mode {
    ZMT_WRITE_MODE_NORMAL = 0,
    ZMT_WRITE_MODE_REDUCED = 1,
    ZMT_WRITE_MODE_READ_ONLY = 2,
};

enum { ZMT_DEVICE_MAX_INDEX = 1024 };

struct zmt_device_link {
    struct zmt_device_link *next;
    struct zmt_device_link *prev;
    struct zmt_device *dev;
};

// Counters under "zmt_stats".
struct zmt_device_stats {
    u64 reads_started;
    u64 writes_started;
    u64 reads_in_flight;
    u64 writes_in_flight;
    u64 write_sectors_in_flight;
    u64 bytes_read;
    u64 bytes_written;
    u64 discards;
    u64 discarded_sectors;
};

struct zmt_device : zmt_log_attach {
    struct zmt_device_link link;        // on the attached-device list
    struct zmt_log data_log;            // named "data"
    struct zmt_state_object state;      // zmt_dev_state, "zmt_dev_state"
    u32 expose;                         // attach flag bit 0
    struct zmt_log_leb *lebs;           // the data log's per-LEB records
    volatile u32 open_count;            // block-node openers (atomic)
    char dev_name[32];                  // "zmtvxm%u"
    u32 index;
    struct zmt_blk_kinfo kinfo;         // info directory "zmt.<name>"
    void *disk;                         // block front end's disk, null in the SCSI build (zmt_device_set_disk)
    zamtrel_spinlock disk_lock;         // "zmt_disk_lk": the disk against its hooks (zmt_frontend.cpp)
    // The block front end's own (zero until its expose sets them up).
    zamtrel_condvar submit_cv;          // "zmt_submit_cv"
    zamtrel_spinlock submit_lock;       // "zmt_submit_lk": the submit state and its waits
    zamtrel_spinlock queue_lock;        // "queue_lock": the disk's request queue
    volatile u32 submit_state;          // the submit thread's, under submit_lock
    u32 submit_posts;                   // request-function wake-ups, under submit_lock
    s32 blk_major;                      // the disk's block major, 0 when none
    struct zmt_mdtree *mdtree;          // forward map
    zamtrel_spinlock stats_lock;        // "zmt_stats"
    struct zmt_device_stats stats;
    u32 users;                          // admitted bios and commands, under "zmt_stats"
    u8 closed;                          // the detach admits nothing more, under "zmt_stats"
    zamtrel_spinlock istats_lock;       // "zmt_istats"
    volatile u32 write_holdoff;         // bit 0: the log is at its runway, new writes wait (atomic)
    u32 write_mode;                     // zmt_write_mode
    u32 write_mode_reason;
    u64 last_reduced_write;             // microseconds
    u32 preallocate_mb;
    u32 expected_io_size;
    void *pps;
    void *vsu_table;
    void *blk_files;
    u8 locks_ready;                     // the locks above exist
};

// The bus name of the card under the device ("zmc??" when unknown). Every
// device message starts with it.
const char *zmt_device_get_bus_name(const struct zmt_device *dev);
// Copies up to 31 characters into the device name and points the channel's
// client name at it.
void zmt_device_set_name(struct zmt_device *dev, const char *text);

// The front end's calls when it exposes and hides the device: RUNNING from
// ATTACHING, QUIESCING_BDEV from RUNNING; a refused move is logged (not
// from UNRECOVERABLE_ERROR) and leaves the state.
void kzmt_set_dev_state_running(struct zmt_device *dev);
void kzmt_set_dev_state_quiescing(struct zmt_device *dev);
// Stores a state directly (states 1 and 5 to 9), broadcasting a change.
void zmt_device_set_state(struct zmt_device *dev, u32 state);

// Write mode (0 normal, 1 reduced write, 2 read-only) with its reason code:
// 0, or -EINVAL for another mode.
int zmt_device_set_write_mode(struct zmt_device *dev, u32 mode, u32 reason);
// Sets or clears the read-only flag: writes and trims are refused with
// -EROFS while it is set, whatever the write mode.
void zmt_device_set_read_only(struct zmt_device *dev, bool on);
// Text of a failure reason code ("unknown" past the table).
const char *zmt_fail_reason_text(u32 reason);
// A failed device: state UNRECOVERABLE_ERROR, its log and channel failed
// (nothing for a device already failed or still starting). 0.
int zmt_device_fail(struct zmt_device *dev, const char *reason);
// The log's failure callback: a running device goes read-only and stays up;
// otherwise it is failed. 0.
int zmt_device_degrade(struct zmt_device *dev, u32 reason, u64 a, u64 b);
// The callbacks the attach hands the data log.
extern const struct zmt_log_client_ops zmt_device_log_client_ops;
u32 zmt_device_state(struct zmt_device *dev);

// Admission: 0 with `uses` users counted, or -ENODEV once the device's
// detach has closed the gate. zmt_device_leave gives them back; the device
// may be gone once the last one left, so the caller touches nothing of it
// afterwards.
int zmt_device_enter(struct zmt_device *dev, u32 uses);
void zmt_device_leave(struct zmt_device *dev, u32 uses);
// Closes the gate and waits (short sleeps, no lock held) until every user
// has left.
void zmt_device_close_and_drain(struct zmt_device *dev);

#endif
