// The SCSI front end: every exposed device is a logical unit (LUN 0 of the
// target id of its card) with a submit queue, an in-flight list and a
// "scsi_submit" thread that hands READ, WRITE and UNMAP bios to the data
// path; the command emulation answers everything else at once. The host port
// (kzmt_scsi_port.h) carries commands in and out; the port reaches this layer
// only through the ops table zmt_scsi_register_frontend installs.
#ifndef ZMT_SCSI_H
#define ZMT_SCSI_H

#include <zamtrel/zmt_types.h>

#include "kzmt_lock.h"

struct zmt_device;
struct kzmt_bio;
struct kzmt_port_cmd;
struct pci_dev;

enum kzmt_scsi_lu_state {
    ZMT_SCSI_LU_NEW = 0,
    ZMT_SCSI_LU_STARTING = 1,
    ZMT_SCSI_LU_RUNNING = 2,
    ZMT_SCSI_LU_STOPPING = 3,
    ZMT_SCSI_LU_STOPPED = 4,
};

struct kzmt_scsi_list {
    struct kzmt_scsi_list *next;
    struct kzmt_scsi_list *prev;
};

struct kzmt_scsi_lu {
    void *port_lu;                 // the bound mid-layer SCSI device, or null
    struct zmt_device *dev;
    const char *bus_name;
    u32 target_id;
    u32 lun;
    const u8 *uuid;                // 16 bytes
    const char *serial;
    u32 sector_size;
    u64 capacity;                  // blocks
    u32 sparse;
    u32 state;                     // kzmt_scsi_lu_state
    zamtrel_condvar submit_cv;     // "zmt_scsi_submit_cv"
    zamtrel_spinlock submit_lock;  // "zmt_scsi_submit_lk" (irqsave)
    struct kzmt_scsi_list queue;
    struct kzmt_scsi_list inflight;
    struct kzmt_scsi_list link;    // the global unit list
    struct pci_dev *pci_dev;
    zamtrel_condvar abort_cv;      // "zmt_scsi_abort_done_cv": an aborted command's end (with submit_lock)
    u32 refs;                      // holders of the unit (under "scsi_lus_lock"); destroy waits for none
    // Aborted commands taken off the queue whose end has not reached the
    // mid-layer yet (under submit_lock): only the abort that took one off
    // ends it, the others wait for it here.
    struct kzmt_scsi_list ending;
    // Commands in their handlers: from kzmt_scsi_cmd_alloc until they are
    // queued or ended (under submit_lock). Aborts and resets mark and wait
    // for them as for commands in flight; a marked one is never queued.
    struct kzmt_scsi_list handling;
    // Commands holding a record, from kzmt_scsi_cmd_alloc to the end of
    // their completion, on a list or not (under submit_lock): destroy waits
    // for none to be left before the host goes.
    u32 commands;
};

struct kzmt_scsi_cmd;
typedef int (*kzmt_scsi_cont_fn)(struct kzmt_scsi_cmd *cmd, s32 *error, s32 *bio_status, void *arg);

struct kzmt_scsi_cmd {
    const u8 *cdb;
    struct kzmt_scsi_list list;
    struct kzmt_scsi_lu *lu;
    struct kzmt_bio *bio;          // the bio carrying the media I/O now
    struct kzmt_port_cmd *port_cmd;
    u64 bytes;
    u32 status;                    // 0 GOOD, 2 CHECK CONDITION
    u32 sense_key;
    u32 asc;                       // ASC << 8 | ASCQ
    u32 seq;
    u8 free_bio;
    kzmt_scsi_cont_fn cont;
    void *cont_arg;
    void *abort_mark;              // null, the in-flight mark or the unsubmitted mark
    struct kzmt_bio *own_bio;      // the record's own bio
};

// The abort marks of a command aborted before its bio was submitted, and of
// one aborted while its bio is out. A marked command stays on its unit's
// lists until its end has reached the mid-layer; aborts and resets wait for
// that, under submit_lock, by the command's seq.
extern char zmt_scsi_abort_unsubmitted;
extern char zmt_scsi_abort_in_flight;
// Longest wait of one abort or reset for the ends of the commands it
// aborted; past it the abort fails (the mid-layer escalates) and the
// commands keep their marks. The last-resort reset waits without a limit,
// and so does a detach, which reports once when it is past this bound.
extern u64 zmt_scsi_abort_wait_usecs;

// Module start and stop of the front end (the storage interface runs them).
int kzmt_scsi_init(void);
void kzmt_scsi_cleanup(void);
// Installs the front end's ops in the storage interface and in the data path
// (before the interface starts and any device attaches); unregister takes
// them away after the interface stopped.
void zmt_scsi_register_frontend(void);
void zmt_scsi_unregister_frontend(void);

// Attach's and detach's hooks.
int zmt_expose_device(struct zmt_device *dev);
void zmt_unexpose_device(struct zmt_device *dev);

// Units.
int kzmt_scsi_lu_create(struct zmt_device *dev, u32 target_id, u32 lun, u32 sector_size,
                        u64 capacity, u32 sparse, const char *bus_name, const char *serial,
                        const u8 *uuid, struct pci_dev *pdev);
void kzmt_scsi_lu_hide(struct zmt_device *dev);
void kzmt_scsi_lu_destroy(struct zmt_device *dev);
struct kzmt_scsi_lu *kzmt_scsi_lu_lookup_from_dev(struct zmt_device *dev);
struct kzmt_scsi_lu *kzmt_scsi_lu_lookup_from_tid_lun(u32 target_id, u32 lun);
void kzmt_scsi_lu_queue_cmd(struct kzmt_scsi_lu *lu, struct kzmt_scsi_cmd *cmd);
void kzmt_scsi_cmd_bio_done(struct kzmt_bio *bio, u64 bytes, s32 status);
// Aborts cmd when it still is the command of that seq (the record may serve
// another command by now): 0, or -ETIMEDOUT when its end did not come in
// time.
int kzmt_scsi_lu_abort_cmd(struct kzmt_scsi_lu *lu, struct kzmt_scsi_cmd *cmd, u32 seq);
// Ends what is queued and waits, up to limit_usecs (0: no limit), for the
// ends of everything in flight: 0 or -ETIMEDOUT.
int kzmt_scsi_lu_abort_all(struct kzmt_scsi_lu *lu, u64 limit_usecs);
// A LUN reset: ends what is queued and waits for the ends of what is in
// flight, up to limit_usecs (0: no limit): 0 or -ETIMEDOUT.
int kzmt_scsi_lu_reset(struct kzmt_scsi_lu *lu, u64 limit_usecs);
// Resets every unit of the target, each within the abort bound, or, as the
// last resort (the host reset), each until every command has ended.
int kzmt_scsi_lu_reset_all_in_target(u32 target_id, int last_resort);
// A hold keeps the unit from being freed (kzmt_scsi_lu_destroy waits for
// every hold to go); either may be called with any spin lock held but
// "scsi_lus_lock".
void kzmt_scsi_lu_hold(struct kzmt_scsi_lu *lu);
void kzmt_scsi_lu_release(struct kzmt_scsi_lu *lu);
struct zmt_device *kzmt_scsi_lu_get_dev(struct kzmt_scsi_lu *lu);
// Calls fn for each unit in list order until it answers non-zero; that answer.
int kzmt_scsi_lu_for_each(int (*fn)(struct kzmt_scsi_lu *lu, void *arg), void *arg);
int kzmt_scsi_lu_self_test(struct kzmt_scsi_lu *lu);

// Commands.
int kzmt_scsi_cmd_alloc(struct kzmt_scsi_cmd **out, const u8 *cdb, struct kzmt_scsi_lu *lu,
                        struct kzmt_port_cmd *port_cmd);
int kzmt_scsi_cmd_rcvd(struct kzmt_scsi_cmd *cmd);
void kzmt_scsi_cmd_complete(struct kzmt_scsi_cmd *cmd, u64 bytes, s32 error, s32 bio_status);
void kzmt_scsi_cmd_set_check(struct kzmt_scsi_cmd *cmd, u32 sense_key, u32 asc);
int zmt_scsi_cmd_copy_to_sg(struct kzmt_scsi_cmd *cmd, const void *buf, u32 length, int count);
// Fixed-format sense of 18 bytes (or fewer when len is shorter).
void kzmt_scsi_build_sense(u8 *out, u32 len, u32 sense_key, u32 asc);

// INQUIRY, MODE SENSE(6), UNMAP and GET LBA STATUS (each ends the command or
// queues it; the result as kzmt_scsi_cmd_rcvd's).
int zmt_scsi_inquiry(struct kzmt_scsi_cmd *cmd);
int zmt_scsi_mode_sense6(struct kzmt_scsi_cmd *cmd);
u32 kzmt_scsi_mode_page(struct kzmt_scsi_cmd *cmd, u32 page, u32 pc, u8 *buf);
u32 kzmt_scsi_mode_page_lbp(struct kzmt_scsi_cmd *cmd, u32 page, u32 subpage, u32 pc, u8 *buf);
int zmt_scsi_unmap(struct kzmt_scsi_cmd *cmd);
int zmt_scsi_get_lba_status(struct kzmt_scsi_cmd *cmd);
// Ends an answered command (free_bio set): error as kzmt_scsi_cmd_rcvd returns it.
int zmt_scsi_cmd_end(struct kzmt_scsi_cmd *cmd, s32 error);



#endif
