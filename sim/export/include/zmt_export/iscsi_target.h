// The iSCSI target of the simulated host: one target per SCSI target id of
// the mid-layer (its LUNs the devices of that id), named by
// iscsi_target_iqn, on a localhost portal. It serves login (no
// authentication, no digests), SendTargets discovery, SCSI commands with
// immediate data, R2T-solicited Data-Out, Data-In and the response, task
// management (ABORT TASK, ABORT TASK SET, CLEAR TASK SET, LUN RESET and the
// target resets, which reach the driver's abort and reset handlers), NOP and
// logout, at error recovery level 0. Each SCSI command becomes one command
// of the mid-layer. A PDU that breaks the protocol (a length beyond what was
// negotiated, a truncated PDU, an opcode the target does not serve, a
// Data-Out out of sequence) ends its connection; the commands that
// connection still has at the driver are aborted.
#ifndef ZMT_EXPORT_ISCSI_TARGET_H
#define ZMT_EXPORT_ISCSI_TARGET_H

#include <zmt_export/tcp_server.h>

#include <cstdint>
#include <string>

namespace zmt_export {

class iscsi_target {
public:
    // 0 or -errno; port 0 lets the system choose.
    int start(uint16_t port);
    uint16_t port() const { return tcp_.port(); }
    void stop() { tcp_.stop(); }

private:
    tcp_server tcp_;
};

std::string iscsi_target_iqn(uint32_t target_id);

}  // namespace zmt_export

#endif
