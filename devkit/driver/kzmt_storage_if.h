// The storage interface (the SCSI host port): the host template's queue
// depth, the port host list, and the start and stop of the SCSI front end
// that registers itself here.
//
// Module start-up and shut-down only (thread context, may sleep).
#ifndef KZMT_STORAGE_IF_H
#define KZMT_STORAGE_IF_H

// Sets the host template's queue depth and commands per LUN from
// max_requests (read once, here), initialises the port host list and its lock
// "scsi_port_hosts_lock" and starts the SCSI front end when one is
// registered. 0 or the front end's code (the interface is torn down again
// then).
int kzmt_init_storage_interface(void);
// Stops the front end (when registered) and destroys the list lock when it
// was made. 0.
int kzmt_teardown_storage_interface(void);

struct kzmt_scsi_host_template {
    const char *name;
    int can_queue;    // queue depth
    int cmd_per_lun;
};
extern struct kzmt_scsi_host_template kzmt_scsi_template;

// The SCSI front end's start and stop, which the front end registers before
// the storage interface starts. A build without a SCSI front end (the block
// build) registers none, and the interface then starts and stops without
// one. start: 0 or a negative code.
struct kzmt_storage_frontend_ops {
    int (*start)(void);
    void (*stop)(void);
};
// Registers the front end (null takes it away). Before
// kzmt_init_storage_interface / after kzmt_teardown_storage_interface.
void kzmt_storage_set_frontend(const struct kzmt_storage_frontend_ops *ops);

#endif
