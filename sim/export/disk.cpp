// SCSI commands of the exports, built and decoded.
#include <zmt_export/disk.h>

#include <cerrno>
#include <cstring>

namespace zmt_export {

namespace {
// Stores the low n bytes of v, most significant first: 22 in two bytes becomes 00 16. Higher bytes
// are dropped silently.
void put_be(uint8_t *p, uint64_t v, int n) {
    for (int i = n - 1; i >= 0; i--) {
        p[i] = static_cast<uint8_t>(v);
        v >>= 8;
    }
}
uint64_t get_be(const uint8_t *p, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; i++)
        v = (v << 8) | p[i];
    return v;
}
}  // namespace

scsi_outcome outcome_of(const vmk::scsi::request &r) {
    scsi_outcome o;
    o.status = r.status();
    o.host_byte = r.host_byte();
    const uint8_t *s = r.cmd.sense_buffer;
    // Sense data is read only with status 2, CHECK CONDITION. The mask removes the top bit, which
    // is not part of the response code, so 0x70 and 0xf0 both match.
    if (o.status == 2 && (s[0] & 0x7f) == 0x70) {
        o.has_sense = true;
        o.sense_key = s[2] & 0x0f;
        o.asc = s[12];
        o.ascq = s[13];
    }
    o.good = o.status == 0 && o.host_byte == 0;
    return o;
}

int read_geometry(const vmk::scsi::device_key &key, disk_geometry *g) {
    vmk::scsi::request r;
    uint8_t cdb[16] = {0x9e, 0x10};
    put_be(cdb + 10, 32, 4);
    vmk::scsi::prepare(&r, cdb, 16, VMK_SCSI_DIR_FROM_DEVICE, 32);
    int rc = vmk::scsi::execute(key, &r);
    if (rc)
        return rc;
    // The answer is 16 bytes long; the fields read end at byte 14.
    if (!outcome_of(r).good || r.transferred() < 16)
        return -EIO;
    // The device reports the address of its last block, so an answer of 999 means 1000 blocks.
    g->blocks = get_be(r.data.data(), 8) + 1;
    g->block_size = static_cast<uint32_t>(get_be(r.data.data() + 8, 4));
    g->provisioning = (r.data[14] & 0x80) != 0;
    // `*g` is already filled at this point, so callers must not use it unless the result is 0.
    if (g->block_size == 0 || g->block_size > (1u << 20))
        return -EIO;
    return 0;
}

void cdb_rw16(uint8_t cdb[16], bool write, uint64_t lba, uint32_t blocks, bool fua) {
    memset(cdb, 0, 16);
    cdb[0] = write ? 0x8a : 0x88;
    if (fua && !write)
        cdb[1] = 0x08;
    put_be(cdb + 2, lba, 8);
    put_be(cdb + 10, blocks, 4);
}

void cdb_unmap(uint8_t cdb[10], std::vector<uint8_t> *params, uint64_t lba, uint32_t blocks) {
    memset(cdb, 0, 10);
    cdb[0] = 0x42;
    params->assign(24, 0);
    uint8_t *p = params->data();
    // Each length leaves out the bytes up to its own end: 22 is the 24-byte list less this field,
    // and 16 is the single descriptor.
    put_be(p, 22, 2);
    put_be(p + 2, 16, 2);
    put_be(p + 8, lba, 8);
    put_be(p + 16, blocks, 4);
    put_be(cdb + 7, 24, 2);
}

void cdb_get_lba_status(uint8_t cdb[16], uint64_t lba, uint32_t alloc) {
    memset(cdb, 0, 16);
    cdb[0] = 0x9e;
    cdb[1] = 0x12;
    put_be(cdb + 2, lba, 8);
    put_be(cdb + 10, alloc, 4);
}

std::vector<lba_run> decode_lba_status(const uint8_t *p, uint32_t len) {
    std::vector<lba_run> out;
    if (len < 8)
        return out;
    // The length field does not count its own four bytes: one run gives 20 + 4 = 24.
    uint64_t avail = get_be(p, 4) + 4;
    if (avail < len)
        len = static_cast<uint32_t>(avail);
    // A run cut off by the end is dropped, so 30 bytes yield one run.
    for (uint32_t off = 8; off + 16 <= len; off += 16)
        out.push_back({get_be(p + off, 8), static_cast<uint32_t>(get_be(p + off + 8, 4)),
                       static_cast<uint8_t>(p[off + 12] & 0x0f)});
    return out;
}

}  // namespace zmt_export
