// The storage interface (the SCSI host port): the host template's queue
// depth, the port host list, and the start and stop of the SCSI front end
// that registers itself here.
//
// Module start-up and shut-down only (thread context, may sleep).
#ifndef KZMT_STORAGE_IF_H
#define KZMT_STORAGE_IF_H

#include <zamtrel/zmt_types.h>

// Sets the host template's queue depth and commands per LUN from
// max_requests (read once, here), starts the host port (its host list and
// lock "scsi_port_hosts_lock") and the SCSI front end when one is
// registered. 0 or the front end's code (the interface is torn down again
// then).
int kzmt_init_storage_interface(void);
// Stops the front end (when registered) and destroys the list lock when it
// was made. 0.
int kzmt_teardown_storage_interface(void);

// The SCSI front end, which registers itself before the storage interface
// starts: its start and stop, and the entries through which the host port
// reaches its units and commands (a unit and a command record are opaque
// here). A build without a SCSI front end (the block build) registers none,
// and the interface then starts and stops without one. start: 0 or a
// negative code.
struct kzmt_port_cmd;
struct kzmt_storage_frontend_ops {
    int (*start)(void);
    void (*stop)(void);
    // The running unit of (target id, LUN), or null.
    void *(*lu_lookup)(u32 target_id, u32 lun);
    // Records the mid-layer SCSI device bound to the unit (null: unbound).
    void (*lu_set_port_lu)(void *lu, void *sdev);
    // A record for a new command: 0, -ENOENT (unit not running) or -ENOMEM.
    int (*cmd_alloc)(void **record, const u8 *cdb, void *lu, struct kzmt_port_cmd *cmd);
    // Starts or answers the command; -ENOMEM when it was not ended at all.
    int (*cmd_rcvd)(void *record);
    void *(*cmd_get_lu)(void *record);
    // The record's command identity: a record is reused for later commands.
    u32 (*cmd_get_seq)(void *record);
    // Abort of the command seq if the record still serves it, reset of every
    // unit of a target: 0 on success. A last-resort reset (the host reset,
    // after which a mid-layer takes the commands' buffers back) answers only
    // once every command has ended; the others give up after a bound.
    int (*lu_abort_cmd)(void *lu, void *record, u32 seq);
    int (*lu_reset_all_in_target)(u32 target_id, int last_resort);
    // A hold keeps the unit from being freed until it is released; taken
    // with the port's own spin locks held.
    void (*lu_hold)(void *lu);
    void (*lu_release)(void *lu);
};
// Registers the front end (null takes it away). Before
// kzmt_init_storage_interface / after kzmt_teardown_storage_interface.
void kzmt_storage_set_frontend(const struct kzmt_storage_frontend_ops *ops);
const struct kzmt_storage_frontend_ops *kzmt_storage_frontend(void);

#endif
