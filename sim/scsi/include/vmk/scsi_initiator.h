// The host's SCSI mid-layer, submitting side: what the host's own exports
// (the iSCSI target, the NBD server) use to find the SCSI devices the
// drivers added and to send them commands, aborts and resets.
//
// A request is the submitter's record of one mid-layer command. submit hands
// it to the device's driver; on_done runs once, in whatever context the
// driver ends the command (possibly inside submit), and the request may be
// freed from on_done on. A driver that answers host-busy sees the command
// again a little later, until it takes it or the device goes away (then the
// request ends with host byte VMK_DID_NO_CONNECT).
#ifndef VMK_SCSI_INITIATOR_H
#define VMK_SCSI_INITIATOR_H

#include <vmk/scsi.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vmk::scsi {

// A device as the submitting side names it: target id and LUN of a host's
// channel 0 (each driver host serves one target id).
struct device_key {
    uint32_t id = 0;
    uint32_t lun = 0;
    bool operator==(const device_key &) const = default;
};

struct device_info {
    device_key key;
    std::string adapter;  // the host's adapter name (or the template's name)
};

// Every device added and not removed, by target id then LUN.
std::vector<device_info> devices();

struct request {
    vmk_scsi_cmnd cmd{};       // cdb, cmd_len, data_direction, request_bufflen set by the caller
    vmk_sg_array sg{};
    vmk_sg_elem elem{};        // one element over `data` (set by submit)
    std::vector<uint8_t> data; // data-in room or data-out bytes (request_bufflen of them)
    std::function<void(request *)> on_done;
    // Filled by the mid-layer.
    std::atomic<int> ended{0};
    void *dev = nullptr;       // the referenced device while outstanding
    void *host_buf = nullptr;  // the DMA-mapped host copy of data while outstanding
    uint32_t status() const { return cmd.result & 0xff; }
    uint32_t host_byte() const { return (cmd.result >> 16) & 0xff; }
    // Bytes moved: the data length less the residual count.
    uint32_t transferred() const {
        return cmd.resid > cmd.request_bufflen ? 0 : cmd.request_bufflen - cmd.resid;
    }
};

// Fills cdb and direction of r and sizes its data.
void prepare(request *r, const uint8_t *cdb, uint32_t cdb_len, uint32_t dir, uint32_t length);

// Sends r to the device: 0 (on_done will run), -ENODEV when no such device
// exists, -EINVAL when its data is longer than the host's max_sectors
// (512-byte sectors of the host template; 0 is no limit), or -ENOMEM when no
// host memory holds its data (on_done does not run in these cases). The data travels in a DMA-mapped host copy, copied back into `data`
// before on_done.
int submit(const device_key &key, request *r);

// The most data one command to the device may carry, in bytes (its host
// template's max_sectors of 512 bytes), or 0 when there is no limit or no
// such device. A submitter splits larger transfers, as the block layer does.
uint64_t max_transfer_bytes(const device_key &key);

// Runs the driver's abort handler on an outstanding request:
// VMK_SCSI_EH_SUCCESS / VMK_SCSI_EH_FAILED; VMK_SCSI_EH_SUCCESS when the
// request has already ended.
int abort(request *r);
// The device, bus and host reset handlers of the device's host:
// VMK_SCSI_EH_SUCCESS / VMK_SCSI_EH_FAILED, or -ENODEV.
int lun_reset(const device_key &key);
int target_reset(const device_key &key);
int host_reset(const device_key &key);

// How many times a driver ended a command it had already ended (the
// mid-layer ignores such ends).
unsigned double_ends();

// Runs r and waits for it (no deadline: the driver ends every command).
// 0, or submit's error.
int execute(const device_key &key, request *r);

}  // namespace vmk::scsi

#endif
