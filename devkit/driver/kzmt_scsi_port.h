// The SCSI host port: the only code that touches the mid-layer's hosts,
// SCSI devices and commands. Every exposed unit is LUN 0 of a host of its
// own target id; the front end above reaches the mid-layer only through the
// calls below, and the port reaches the front end only through the ops
// table the front end registers (kzmt_storage_set_frontend).
//
// A unit and a front-end command record are opaque pointers here; a
// mid-layer command is a struct kzmt_port_cmd.
#ifndef KZMT_SCSI_PORT_H
#define KZMT_SCSI_PORT_H

#include <zamtrel/zmt_types.h>

#include "kscatter.h"

struct kzmt_port_cmd;
struct pci_dev;

// Queue-command answers and error-handler answers of the mid-layer.
#define KZMT_PORT_HOST_BUSY 0x1055
#define KZMT_PORT_EH_SUCCESS 0x2002
#define KZMT_PORT_EH_FAILED 0x2003
// Host bytes.
#define KZMT_DID_OK 0
#define KZMT_DID_NO_CONNECT 1
#define KZMT_DID_TIME_OUT 3
#define KZMT_DID_BAD_TARGET 4
#define KZMT_PORT_SENSE_BYTES 96
// The host's transfer limit, in 512-byte sectors (1 MiB): the mid-layer
// sends no command that moves more, and the block-limits page reports it.
#define KZMT_PORT_MAX_SECTORS 2048
// Data directions of a mid-layer command.
#define KZMT_PORT_DIR_NONE 0
#define KZMT_PORT_DIR_TO_DEVICE 1    // data-out
#define KZMT_PORT_DIR_FROM_DEVICE 2  // data-in

// Units at the mid-layer (thread context, may sleep). new_lu makes sure a
// registered host exists for the target id and adds the unit's SCSI device:
// 0, -ENOMEM, or the mid-layer's error. hidden unbinds the unit from its
// SCSI device (no new command reaches it); gone removes the SCSI device and,
// with the host's last unit, the host.
int kzmt_port_scsi_new_lu(void *lu, u32 target_id, u32 lun, struct pci_dev *pdev);
void kzmt_port_scsi_lu_hidden(void *lu, u32 target_id, u32 lun);
void kzmt_port_scsi_lu_gone(void *lu, u32 target_id, u32 lun);

// Ends a mid-layer command: status, the host byte from error and sense, the
// residual from bytes. A command already ended (or whose host is gone) is
// left alone. error -ENOMEM ends nothing (the queue-command entry answers
// host-busy). Any context.
void kzmt_port_scsi_cmd_completor(struct kzmt_port_cmd *cmd, u64 bytes, u32 status, s32 error);
// Copies between a buffer and the command's data: 0 or -EIO.
int kzmt_port_scsi_cmd_copy_to_sg(struct kzmt_port_cmd *cmd, const void *buf, u32 length);
int kzmt_port_scsi_cmd_copy_from_sg(struct kzmt_port_cmd *cmd, void *buf, u32 length);
// Appends the command's scatter list (already mapped by the host) to sgl: 0,
// or the list's error.
int kzmt_port_scsi_cmd_map_sgl(struct kzmt_port_cmd *cmd, kzmt_sgl *sgl);
// The command's sense buffer and its length (either pointer may be null).
void kzmt_port_scsi_cmd_get_sense_buffer(struct kzmt_port_cmd *cmd, u8 **buf, u32 *length);
// A hook on every INQUIRY response before it is copied: changes nothing.
void kzmt_port_scsi_cmd_tweak_inq_response(struct kzmt_port_cmd *cmd, void *lu, const u8 *cdb,
                                           u8 *response, u32 length);
const u8 *kzmt_port_scsi_cmd_cdb(struct kzmt_port_cmd *cmd);
u32 kzmt_port_scsi_cmd_data_length(struct kzmt_port_cmd *cmd);
// The direction the mid-layer mapped the command's data for: KZMT_PORT_DIR_*.
u32 kzmt_port_scsi_cmd_data_direction(struct kzmt_port_cmd *cmd);

// Block front-end hooks the data path calls: nothing to do in the SCSI
// builds.
int kzmt_register_blkdev_pre_init(void);
void kzmt_disk_stat_read_update(void *dev, u64 sectors, u64 usecs);
void kzmt_disk_stat_write_update(void *dev, u64 sectors, u64 usecs);
void kzmt_mark_lock_pending(void *dev);
void kzmt_unmark_lock_pending(void *dev);

// Port start and stop, from the storage interface. The start fills the host
// template, its queue depth and commands per LUN from max_requests.
void kzmt_port_scsi_init(int max_requests);
void kzmt_port_scsi_teardown(void);
// The host template every host of the port is made with.
struct vmk_scsi_host_template;
const struct vmk_scsi_host_template *kzmt_port_scsi_template(void);

#endif
