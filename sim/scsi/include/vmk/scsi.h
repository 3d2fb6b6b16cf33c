// The host's SCSI mid-layer, driver side: host templates, hosts, SCSI devices
// and mid-layer commands with their CDB, scatter list, residual, result and
// sense, the done callback and the error-handler entries.
//
// A driver allocates a host from its template, adds it, adds devices
// (channel, id, lun) to it, and receives commands through the template's
// queue-command entry. A command ends when the driver calls its done
// callback (once). The mid-layer retries a command answered with
// VMK_SCSI_MLQUEUE_HOST_BUSY. Aborts and resets come through the
// error-handler entries, in the error-handling context (may sleep).
//
// Bus addresses are host addresses: a scatter-list element's address is the
// memory the data moves to or from.
#ifndef VMK_SCSI_H
#define VMK_SCSI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VMK_SCSI_MLQUEUE_HOST_BUSY 0x1055
#define VMK_SCSI_EH_SUCCESS 0x2002
#define VMK_SCSI_EH_FAILED 0x2003

// Host bytes (bits 16-23 of a command's result).
#define VMK_DID_OK 0x00
#define VMK_DID_NO_CONNECT 0x01
#define VMK_DID_TIME_OUT 0x03
#define VMK_DID_BAD_TARGET 0x04

#define VMK_SCSI_SENSE_SIZE 96
#define VMK_SCSI_CDB_SIZE 16
#define VMK_SCSI_ADAPTER_NAME_SIZE 32

// Data direction of a command.
#define VMK_SCSI_DIR_NONE 0
#define VMK_SCSI_DIR_TO_DEVICE 1    // data-out (a write)
#define VMK_SCSI_DIR_FROM_DEVICE 2  // data-in (a read)

// Status of a scatter-gather copy.
#define VMK_OK 0
#define VMK_FAILURE 1

struct vmk_scsi_host;
struct vmk_scsi_device;
struct vmk_scsi_cmnd;

typedef void (*vmk_scsi_done_fn)(struct vmk_scsi_cmnd *cmd);

struct vmk_scsi_host_template {
    void *module;                 // owning module
    const char *name;
    int (*queuecommand)(struct vmk_scsi_cmnd *cmd, vmk_scsi_done_fn done);
    int (*eh_abort_handler)(struct vmk_scsi_cmnd *cmd);
    int (*eh_device_reset_handler)(struct vmk_scsi_cmnd *cmd);
    int (*eh_bus_reset_handler)(struct vmk_scsi_cmnd *cmd);
    int (*eh_host_reset_handler)(struct vmk_scsi_cmnd *cmd);
    const char *proc_name;
    int can_queue;
    int this_id;
    uint16_t sg_tablesize;
    uint16_t max_sectors;
    int16_t cmd_per_lun;
};

// One (address, length) element of a command's data; the address is also
// the element's bus address.
struct vmk_sg_elem {
    uint64_t addr;
    uint32_t length;
};

// The hypervisor's scatter-gather array a mid-layer command carries.
struct vmk_sg_array {
    uint32_t num_elems;
    struct vmk_sg_elem *elem;
};

// The adapter record a host's own pointer designates.
struct vmk_scsi_adapter {
    uint32_t queue_depth_hint;    // platform field set by the driver
};

struct vmk_scsi_host {
    const struct vmk_scsi_host_template *hostt;
    uint32_t max_id;
    uint32_t max_lun;
    uint32_t max_channel;
    uint32_t max_cmd_len;
    uint32_t unique_id;
    char adapter_name[VMK_SCSI_ADAPTER_NAME_SIZE];
    uint32_t use_adapter_name;    // 1: the mid-layer shows adapter_name
    uint32_t vmk_queue_hint;      // platform field set by the driver
    struct vmk_scsi_adapter *adapter;
    void *hostdata;               // the private area of the allocation (zeroed)
};

struct vmk_scsi_device {
    struct vmk_scsi_host *host;
    uint32_t channel;
    uint32_t id;
    uint32_t lun;
    uint32_t queue_depth;
    void *hostdata;               // the driver's per-device pointer
};

struct vmk_scsi_cmnd {
    struct vmk_scsi_device *device;
    uint8_t cmnd[VMK_SCSI_CDB_SIZE];
    uint32_t cmd_len;
    uint32_t data_direction;      // VMK_SCSI_DIR_*
    uint32_t request_bufflen;     // data length in bytes
    uint32_t resid;               // residual count
    uint32_t result;              // status bits 0-7, host byte bits 16-23
    uint8_t sense_buffer[VMK_SCSI_SENSE_SIZE];
    struct vmk_sg_array *sg;      // null: the command carries no SG array
    vmk_scsi_done_fn scsi_done;   // stored by the driver
    void *host_scribble;          // the driver's per-command pointer
    void *initiator;              // the submitter's own record (not the driver's)
};

// Hosts.
struct vmk_scsi_host *vmk_scsi_host_alloc(const struct vmk_scsi_host_template *t, size_t priv);
int vmk_scsi_add_host(struct vmk_scsi_host *host, void *parent_device);
void vmk_scsi_remove_host(struct vmk_scsi_host *host);
void vmk_scsi_host_put(struct vmk_scsi_host *host);
// Devices. Lookup returns a referenced device or null; put drops it.
int vmk_scsi_add_device(struct vmk_scsi_host *host, uint32_t channel, uint32_t id, uint32_t lun);
struct vmk_scsi_device *vmk_scsi_device_lookup(struct vmk_scsi_host *host, uint32_t channel,
                                               uint32_t id, uint32_t lun);
void vmk_scsi_device_put(struct vmk_scsi_device *dev);
void vmk_scsi_remove_device(struct vmk_scsi_device *dev);
void vmk_scsi_adjust_queue_depth(struct vmk_scsi_device *dev, int tagged, int depth);
// Calls fn for each device of the host (the caller may hold a spin lock:
// nothing here sleeps).
void vmk_scsi_host_for_each_device(struct vmk_scsi_host *host,
                                   void (*fn)(struct vmk_scsi_device *dev, void *arg), void *arg);
// Copies between a buffer and an SG array: VMK_OK, or VMK_FAILURE when the
// array holds fewer bytes than asked.
int vmk_SgCopyTo(struct vmk_sg_array *sg, const void *buf, size_t len);
int vmk_SgCopyFrom(void *buf, struct vmk_sg_array *sg, size_t len);

#ifdef __cplusplus
}
#endif

#endif
