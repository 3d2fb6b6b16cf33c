// A SCSI device of the host's mid-layer as the exports use it: capacity and
// block size, and the commands they send (READ(16), WRITE(16), UNMAP,
// GET LBA STATUS) built and decoded in one place.
#ifndef ZMT_EXPORT_DISK_H
#define ZMT_EXPORT_DISK_H

#include <vmk/scsi_initiator.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zmt_export {

// The outcome of a mid-layer command as an export reports it.
struct scsi_outcome {
    bool good = false;       // status GOOD, host byte 0
    uint32_t status = 0;
    uint32_t host_byte = 0;
    bool has_sense = false;  // fixed-format sense delivered with CHECK CONDITION
    uint8_t sense_key = 0;
    uint8_t asc = 0;
    uint8_t ascq = 0;
};
scsi_outcome outcome_of(const vmk::scsi::request &r);

struct disk_geometry {
    uint64_t blocks = 0;
    uint32_t block_size = 0;
    bool provisioning = false;  // READ CAPACITY(16) reports logical block provisioning
};

// READ CAPACITY(16): 0, -ENODEV, or -EIO when the device refuses it.
int read_geometry(const vmk::scsi::device_key &key, disk_geometry *g);

// CDB builders.
void cdb_rw16(uint8_t cdb[16], bool write, uint64_t lba, uint32_t blocks, bool fua);
// UNMAP: the CDB and its parameter list with one descriptor.
void cdb_unmap(uint8_t cdb[10], std::vector<uint8_t> *params, uint64_t lba, uint32_t blocks);
void cdb_get_lba_status(uint8_t cdb[16], uint64_t lba, uint32_t alloc);

// One run of a GET LBA STATUS answer.
struct lba_run {
    uint64_t lba;
    uint32_t blocks;
    uint8_t status;  // 0 mapped, 1 deallocated, 2 anchored
};
// Decodes an answer of `len` bytes: the runs that it holds.
std::vector<lba_run> decode_lba_status(const uint8_t *p, uint32_t len);

}  // namespace zmt_export

#endif
