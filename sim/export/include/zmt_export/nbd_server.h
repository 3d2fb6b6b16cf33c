// The NBD server of the simulated host: the fixed newstyle handshake, and
// each transmission request turned into SCSI commands to the mid-layer
// device of its export (READ(16), WRITE(16), UNMAP for trim, GET LBA STATUS
// for block status). Exports are named "zmt<target id>" (LUN 0); the block
// build's disks are exported under their own names ("zmta"), each request
// becoming block requests on the disk's queue; the empty name is the first
// device. Structured replies and the
// "base:allocation" context are offered. Writes are durable when their
// SCSI command ends (the units keep no write cache), so a flush has nothing
// to wait for. A frame that breaks the protocol ends its connection.
#ifndef ZMT_EXPORT_NBD_SERVER_H
#define ZMT_EXPORT_NBD_SERVER_H

#include <zmt_export/tcp_server.h>

#include <cstdint>
#include <string>

namespace zmt_export {

class nbd_server {
public:
    // 0 or -errno; port 0 lets the system choose.
    int start(uint16_t port);
    uint16_t port() const { return tcp_.port(); }
    void stop() { tcp_.stop(); }

private:
    tcp_server tcp_;
};

// The export name of a device.
std::string nbd_export_name(uint32_t target_id);

}  // namespace zmt_export

#endif
