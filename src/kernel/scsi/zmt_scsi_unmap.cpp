// UNMAP (one discard bio per range, one after the other) and GET LBA STATUS
// (mapped and unmapped runs of the forward map) of the units.
#include "scsi/zmt_scsi.h"

#include <errno.h>

#include "kzmt_log.h"
#include "kzmt_mem.h"
#include "kzmt_scsi_port.h"
#include "datapath/zmt_bio.h"
#include "datapath/zmt_device.h"
#include "store/meta/zmt_mdtree.h"
#include "zmt-lrbtree/lrbtree.h"

namespace {

u64 be(const u8 *p, int n) {
    u64 v = 0;
    for (int i = 0; i < n; i++)
        v = (v << 8) | p[i];
    return v;
}

void put_be(u8 *p, u64 v, int n) {
    for (int i = n - 1; i >= 0; i--, v >>= 8)
        p[i] = static_cast<u8>(v);
}

struct unmap_ctx {
    kzmt_scsi_cmd *cmd;
    u8 *params;
    u32 next;        // offset of the next descriptor to take
    u32 length;      // parameter list length
    u32 left;        // descriptor bytes still to take
};

void free_ctx(unmap_ctx *c) {
    if (c->params)
        kzmt_free(c->params, c->length);
    kzmt_free(c, sizeof *c);
}

int unmap_next(kzmt_scsi_cmd *cmd, s32 *error, s32 *bio_status, void *arg);

int start_next(kzmt_scsi_cmd *cmd, unmap_ctx *c, s32 *error) {
    while (c->left >= 16) {
        const u8 *d = c->params + c->next;
        c->next += 16;
        c->left -= 16;
        u32 blocks = static_cast<u32>(be(d + 8, 4));
        if (!blocks)
            continue;
        // The device stays while the command holds its record; whether the
        // unit still runs is the queueing's question, under its lock (a
        // stopped unit ends the command there and gives the range's bio
        // back).
        kzmt_bio *bio = kzmt_bio_try_alloc(cmd->lu->dev);
        if (!bio) {
            *error = -EAGAIN;
            cmd->cont = nullptr;
            free_ctx(c);
            return -EAGAIN;
        }
        u64 lba = be(d, 8);
        bio->cmd = KZMT_BIO_DISCARD;
        bio->flags = 0;
        bio->sector = lba;
        bio->offset = lba * cmd->lu->sector_size;
        bio->size = static_cast<u64>(blocks) * cmd->lu->sector_size;
        cmd->bio = bio;
        kzmt_scsi_lu_queue_cmd(cmd->lu, cmd);
        return 0;
    }
    cmd->cont = nullptr;
    free_ctx(c);
    return 1;
}

int unmap_next(kzmt_scsi_cmd *cmd, s32 *error, s32 *bio_status, void *arg) {
    auto *c = static_cast<unmap_ctx *>(arg);
    // An abort while a range was in flight (the bio status says so) or a
    // failure to queue ends the command: no further range starts.
    if (*error || *bio_status == -EAGAIN) {
        cmd->cont = nullptr;
        free_ctx(c);
        return 1;
    }
    // Only the last range's status counts.
    if (c->left >= 16) {
        s32 keep = *bio_status;
        int rc = start_next(cmd, c, error);
        if (rc != 1)
            return rc;
        *bio_status = keep;
        return 1;
    }
    cmd->cont = nullptr;
    free_ctx(c);
    return 1;
}

}  // namespace

int zmt_scsi_unmap(kzmt_scsi_cmd *cmd) {
    kzmt_scsi_lu *lu = cmd->lu;
    cmd->free_bio = 1;
    u32 length = static_cast<u32>(be(cmd->cdb + 7, 2));
    if (length == 0)
        return zmt_scsi_cmd_end(cmd, 0);
    auto *c = static_cast<unmap_ctx *>(kzmt_malloc(sizeof(unmap_ctx)));
    if (!c)
        return -ENOMEM;
    kzmt_memset(c, 0, sizeof *c);
    c->cmd = cmd;
    c->length = length;
    if (length < 8) {
        kzmt_scsi_cmd_set_check(cmd, 0x05, 0x1A00);
        free_ctx(c);
        return zmt_scsi_cmd_end(cmd, 0);
    }
    c->params = static_cast<u8 *>(kzmt_malloc(length));
    if (!c->params) {
        free_ctx(c);
        return -ENOMEM;
    }
    int rc = kzmt_port_scsi_cmd_copy_from_sg(cmd->port_cmd, c->params, length);
    if (rc) {
        kzmt_print(KZMT_ERR "%s: SCSI opcode %02x - zmt_scsi_cmd_copy_from_sg failed (ret %d)\n",
                   lu->bus_name, 0x42, rc);
        free_ctx(c);
        return zmt_scsi_cmd_end(cmd, rc);
    }
    cmd->bytes += length;
    u32 desc_len = static_cast<u32>(be(c->params + 2, 2));
    if (desc_len == 0) {
        free_ctx(c);
        return zmt_scsi_cmd_end(cmd, 0);
    }
    u32 room = length - 8;
    c->next = 8;
    c->left = (desc_len < room ? desc_len : room) & ~15u;
    // Every range is checked before anything is discarded.
    for (u32 off = 8; off < 8 + c->left; off += 16) {
        const u8 *d = c->params + off;
        u64 lba = be(d, 8), blocks = be(d + 8, 4);
        if (!blocks)
            continue;
        if (lba + blocks < lba || lba + blocks > lu->capacity) {
            kzmt_print(KZMT_INFO "%s:               zmt-scsi: SCSI cmd #%u UNMAP [tid %u, lun %u] "
                       "REJECTED because range [%lu,%lu) is out of bounds.\n",
                       lu->bus_name, cmd->seq, lu->target_id, lu->lun, (unsigned long)lba,
                       (unsigned long)(lba + blocks));
            kzmt_scsi_cmd_set_check(cmd, 0x05, 0x2100);
            free_ctx(c);
            return zmt_scsi_cmd_end(cmd, 0);
        }
    }
    cmd->cont = unmap_next;
    cmd->cont_arg = c;
    s32 error = 0;
    rc = start_next(cmd, c, &error);
    if (rc == 0)
        return 1;
    // start_next cleared the hook and freed the context.
    return zmt_scsi_cmd_end(cmd, rc < 0 ? rc : 0);
}

namespace {

struct status_walk {
    u8 *buf;
    u32 alloc;
    u32 used;
    u64 runs;
    bool fill;
};

// A descriptor counts at most this many blocks: a longer run takes several,
// back to back, so that the list leaves no block out.
constexpr u64 kDescriptorBlocks = 0xFFFFFFFFull;

int put_run(status_walk *w, u64 lba, u64 count, u8 status) {
    if (!w->fill) {
        w->runs += (count + kDescriptorBlocks - 1) / kDescriptorBlocks;
        return 0;
    }
    while (count) {
        if (w->alloc < w->used + 16)
            return -EAGAIN;
        const u64 n = count < kDescriptorBlocks ? count : kDescriptorBlocks;
        u8 *d = w->buf + w->used;
        put_be(d, lba, 8);
        put_be(d + 8, n, 4);
        d[12] = status;
        w->used += 16;
        lba += n;
        count -= n;
    }
    return 0;
}

int on_data(u64 lba, u64 count, void *ctx, u64, lrbtree_run *) {
    return put_run(static_cast<status_walk *>(ctx), lba, count, 0);
}
int on_empty(u64 lba, u64 count, void *ctx) {
    return put_run(static_cast<status_walk *>(ctx), lba, count, 2);
}

}  // namespace

int zmt_scsi_get_lba_status(kzmt_scsi_cmd *cmd) {
    kzmt_scsi_lu *lu = cmd->lu;
    u64 lba = be(cmd->cdb + 2, 8);
    if (lba >= lu->capacity) {
        kzmt_print(KZMT_INFO "%s:               zmt-scsi: SCSI cmd #%u GET LBA STATUS [tid %u, "
                   "lun %u] REJECTED because LBA [%lu] is out of bounds.\n",
                   lu->bus_name, cmd->seq, lu->target_id, lu->lun, (unsigned long)lba);
        kzmt_scsi_cmd_set_check(cmd, 0x05, 0x2100);
        return zmt_scsi_cmd_end(cmd, 0);
    }
    u32 alloc = static_cast<u32>(be(cmd->cdb + 10, 4));
    if (alloc == 0)
        return zmt_scsi_cmd_end(cmd, 0);
    zmt_device *dev = kzmt_scsi_lu_get_dev(lu);
    if (!dev)
        return zmt_scsi_cmd_end(cmd, -ENOENT);
    zmt_mdtree_range_ops ops = {};
    ops.on_data_range = on_data;
    ops.on_empty_range = on_empty;
    status_walk w = {nullptr, 0, 8, 0, false};
    zmt_mdtree_enumerate(dev->mdtree, lba, lu->capacity - lba, &ops, &w, 0);
    // The answer's buffer holds what the runs need, within the allocation
    // length and the command's data buffer (never the allocation length the
    // CDB names, up to 4 GiB, whatever the initiator's buffer holds); the
    // header always fits.
    u64 want = 8 + 16 * w.runs;
    const u64 room = kzmt_port_scsi_cmd_data_length(cmd->port_cmd);
    if (want > alloc)
        want = alloc;
    if (want > room)
        want = room;
    const u32 size = want < 8 ? 8 : static_cast<u32>(want);
    u8 *buf = static_cast<u8 *>(kzmt_malloc(size));
    if (!buf)
        return -ENOMEM;
    kzmt_memset(buf, 0, size);
    w.buf = buf;
    w.alloc = size;
    w.fill = true;
    int rc = zmt_mdtree_enumerate(dev->mdtree, lba, lu->capacity - lba, &ops, &w, 0);
    if (rc != 0 && rc != -EAGAIN) {
        kzmt_free(buf, size);
        return zmt_scsi_cmd_end(cmd, rc);
    }
    put_be(buf, w.runs * 16 + 4, 4);
    if (lu->sparse)
        for (u32 off = 8; off + 16 <= w.used; off += 16)
            if (buf[off + 12] == 2)
                buf[off + 12] = 1;
    // An allocation shorter than the header gets only what it holds.
    u32 n = w.used < alloc ? w.used : alloc;
    s32 crc = zmt_scsi_cmd_copy_to_sg(cmd, buf, n, 1);
    kzmt_free(buf, size);
    return zmt_scsi_cmd_end(cmd, crc);
}
