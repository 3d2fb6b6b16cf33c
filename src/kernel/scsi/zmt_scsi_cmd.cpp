// SCSI command emulation: dispatch on the opcode, the answers that need no
// media, READ and WRITE of the four sizes as one bio each, and the end of
// every command with its status, sense and bytes moved.
#include "scsi/zmt_scsi.h"

#include <errno.h>

#include "kzmt_config.h"
#include "kzmt_log.h"
#include "kzmt_mem.h"
#include "kscatter.h"
#include "kzmt_scsi_port.h"
#include "datapath/zmt_bio.h"
#include "datapath/zmt_device.h"

namespace {

volatile u32 g_cmd_seq = 0;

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

void list_del_init(kzmt_scsi_list *l) {
    if (l->next == l)
        return;
    l->prev->next = l->next;
    l->next->prev = l->prev;
    l->next = l->prev = l;
}

void list_add_tail_cmd(kzmt_scsi_list *n, kzmt_scsi_list *head) {
    n->prev = head->prev;
    n->next = head;
    head->prev->next = n;
    head->prev = n;
}

int media_io(kzmt_scsi_cmd *cmd) {
    const u8 *cdb = cmd->cdb;
    kzmt_scsi_lu *lu = cmd->lu;
    kzmt_bio *bio = cmd->own_bio;
    bio->cmd = (cdb[0] & 0x0f) == 8 ? KZMT_BIO_READ : KZMT_BIO_WRITE;
    u64 lba, blocks, limit;
    switch (cdb[0] >> 5) {
    case 0:
        lba = be(cdb + 1, 3);
        blocks = cdb[4];  // 0 is no blocks
        limit = 0xFFFFFFull;
        break;
    case 1:
    case 2:
        lba = be(cdb + 2, 4);
        blocks = be(cdb + 7, 2);
        limit = 0xFFFFFFFFull;
        break;
    case 5:
        lba = be(cdb + 2, 4);
        blocks = be(cdb + 6, 4);
        limit = 0xFFFFFFFFull;
        break;
    default:  // 4: sixteen bytes
        lba = be(cdb + 2, 8);
        blocks = be(cdb + 10, 4);
        limit = ~0ull;
        break;
    }
    u64 end = lba + blocks;
    if (end < lba || end > limit || end > lu->capacity) {
        kzmt_scsi_cmd_set_check(cmd, 0x05, 0x2100);
        return zmt_scsi_cmd_end(cmd, 0);
    }
    // The data buffer must hold every block the CDB moves, mapped the way
    // the blocks move: a read's for data-in, a write's for data-out.
    // Anything else is the initiator's mistake: refused before any media
    // work, never reported as a media error, and never a DMA the buffer was
    // not mapped for (a read would end GOOD with the initiator's own bytes,
    // a write would hang the card's DMA engine).
    const u32 want_dir = bio->cmd == KZMT_BIO_READ ? KZMT_PORT_DIR_FROM_DEVICE : KZMT_PORT_DIR_TO_DEVICE;
    if (blocks * lu->sector_size > kzmt_port_scsi_cmd_data_length(cmd->port_cmd) ||
        (blocks && kzmt_port_scsi_cmd_data_direction(cmd->port_cmd) != want_dir)) {
        kzmt_scsi_cmd_set_check(cmd, 0x05, 0x2400);
        return zmt_scsi_cmd_end(cmd, 0);
    }
    bio->sector = lba;
    bio->offset = lba * lu->sector_size;
    bio->size = blocks * lu->sector_size;
    bio->flags = 0;
    if (bio->cmd == KZMT_BIO_READ && (cdb[0] == 0x28 || cdb[0] == 0xA8 || cdb[0] == 0x88) &&
        (cdb[1] & 0x08))
        bio->flags |= KZMT_BIO_FUA;
    cmd->bio = bio;
    kzmt_scsi_lu_queue_cmd(lu, cmd);
    return 1;
}

int copy_answer(kzmt_scsi_cmd *cmd, const u8 *buf, u32 len) {
    s32 rc = zmt_scsi_cmd_copy_to_sg(cmd, buf, len, 1);
    return zmt_scsi_cmd_end(cmd, rc);
}

int read_capacity10(kzmt_scsi_cmd *cmd) {
    u8 b[8];
    u64 last = cmd->lu->capacity - 1;
    put_be(b, last > 0xFFFFFFFFull ? 0xFFFFFFFFull : last, 4);
    put_be(b + 4, cmd->lu->sector_size, 4);
    return copy_answer(cmd, b, 8);
}

int read_capacity16(kzmt_scsi_cmd *cmd) {
    u8 b[16] = {};
    put_be(b, cmd->lu->capacity - 1, 8);
    put_be(b + 8, cmd->lu->sector_size, 4);
    if (enable_unmap)
        b[14] = 0x80;
    u64 alloc = be(cmd->cdb + 10, 4);
    return copy_answer(cmd, b, alloc < 16 ? static_cast<u32>(alloc) : 16);
}

struct luns_walk {
    u32 target_id;
    u8 *buf;
    u32 entries;
};

int add_lun(kzmt_scsi_lu *lu, void *arg) {
    auto *w = static_cast<luns_walk *>(arg);
    if (lu->target_id != w->target_id || w->entries >= 256)
        return 0;
    put_be(w->buf + 8 + 8 * w->entries + 4, lu->lun, 4);
    w->entries++;
    return 0;
}

int report_luns(kzmt_scsi_cmd *cmd) {
    u8 select = cmd->cdb[2];
    if (select != 0 && select != 2) {
        kzmt_scsi_cmd_set_check(cmd, 0x05, 0x2400);
        return zmt_scsi_cmd_end(cmd, 0);
    }
    u8 *buf = static_cast<u8 *>(kzmt_malloc(2056));
    if (!buf)
        return -ENOMEM;
    kzmt_memset(buf, 0, 2056);
    luns_walk w = {cmd->lu->target_id, buf, 0};
    kzmt_scsi_lu_for_each(add_lun, &w);
    put_be(buf, 8u * w.entries, 4);
    u64 alloc = be(cmd->cdb + 6, 4);
    u64 n = 8 + 8ull * w.entries;
    int rc = copy_answer(cmd, buf, static_cast<u32>(alloc < n ? alloc : n));
    kzmt_free(buf, 2056);
    return rc;
}

int request_sense(kzmt_scsi_cmd *cmd) {
    u8 *sense;
    u32 len;
    kzmt_port_scsi_cmd_get_sense_buffer(cmd->port_cmd, &sense, &len);
    kzmt_scsi_build_sense(sense, len, 0, 0);
    u32 alloc = cmd->cdb[4];
    u8 copy[18];
    kzmt_memcpy(copy, sense, 18);
    return copy_answer(cmd, copy, alloc < 18 ? alloc : 18);
}

int send_diagnostic(kzmt_scsi_cmd *cmd) {
    if (!(cmd->cdb[1] & 0x04) || be(cmd->cdb + 3, 2) != 0) {
        kzmt_scsi_cmd_set_check(cmd, 0x05, 0x2400);
        return zmt_scsi_cmd_end(cmd, 0);
    }
    if (!kzmt_scsi_lu_self_test(cmd->lu))
        kzmt_scsi_cmd_set_check(cmd, 0x04, 0x3E03);
    return zmt_scsi_cmd_end(cmd, 0);
}

}  // namespace

void kzmt_scsi_build_sense(u8 *out, u32 len, u32 sense_key, u32 asc) {
    u8 s[18] = {};
    s[0] = 0x70;
    s[2] = static_cast<u8>(sense_key);
    s[7] = 10;
    s[12] = static_cast<u8>(asc >> 8);
    s[13] = static_cast<u8>(asc);
    kzmt_memcpy(out, s, len < 18 ? len : 18);
}

void kzmt_scsi_cmd_set_check(kzmt_scsi_cmd *cmd, u32 sense_key, u32 asc) {
    cmd->status = 2;
    cmd->sense_key = sense_key;
    cmd->asc = asc;
}

int zmt_scsi_cmd_copy_to_sg(kzmt_scsi_cmd *cmd, const void *buf, u32 length, int count) {
    int rc = kzmt_port_scsi_cmd_copy_to_sg(cmd->port_cmd, buf, length);
    if (rc) {
        kzmt_print(KZMT_ERR "%s: SCSI opcode %02x - zmt_scsi_cmd_copy_to_sg failed (ret %d)\n",
                   cmd->lu->bus_name, cmd->cdb[0], rc);
        return rc;
    }
    if (count)
        cmd->bytes += length;
    return 0;
}

namespace {

// The unit's count of commands with a record: taken only while it runs.
bool count_cmd(kzmt_scsi_lu *lu) {
    zamtrel_spin_lock_irqsave(&lu->submit_lock);
    const bool running = lu->state == ZMT_SCSI_LU_RUNNING;
    if (running)
        lu->commands++;
    zamtrel_spin_unlock_irqrestore(&lu->submit_lock);
    return running;
}

// submit_lock held: a counted command is done with the unit.
void uncount_cmd_locked(kzmt_scsi_lu *lu) {
    lu->commands--;
    if (!lu->commands && lu->state != ZMT_SCSI_LU_RUNNING)
        zamtrel_condvar_broadcast(&lu->abort_cv);
}

void uncount_cmd(kzmt_scsi_lu *lu) {
    zamtrel_spin_lock_irqsave(&lu->submit_lock);
    uncount_cmd_locked(lu);
    zamtrel_spin_unlock_irqrestore(&lu->submit_lock);
}

}  // namespace

int kzmt_scsi_cmd_alloc(kzmt_scsi_cmd **out, const u8 *cdb, kzmt_scsi_lu *lu,
                        kzmt_port_cmd *port_cmd) {
    // Counted from here until its completion is done with the unit, or
    // until a command that was not ended gives its record back.
    if (!count_cmd(lu))
        return -ENOENT;
    zmt_device *dev = lu->dev;
    kzmt_bio *bio = kzmt_bio_try_alloc(dev);
    // A failed channel gives no request again: the command ends at once
    // instead of coming back busy for ever.
    if (!bio) {
        uncount_cmd(lu);
        return kzmt_bio_should_fail_requests(dev) ? -EIO : -ENOMEM;
    }
    auto *cmd = static_cast<kzmt_scsi_cmd *>(kzmt_bio_front_end_area(bio));
    static_assert(sizeof(kzmt_scsi_cmd) <= KZMT_BIO_FRONT_END_BYTES, "the record fits its bio");
    kzmt_memset(cmd, 0, sizeof *cmd);
    cmd->cdb = cdb;
    cmd->list.next = cmd->list.prev = &cmd->list;
    cmd->lu = lu;
    cmd->bio = bio;
    cmd->own_bio = bio;
    cmd->port_cmd = port_cmd;
    bio->cmd = 0;  // set by the media commands only
    cmd->seq = kzmt_atomic_add(1, &g_cmd_seq);
    // In its handler from here: aborts and resets find it.
    zamtrel_spin_lock_irqsave(&lu->submit_lock);
    list_add_tail_cmd(&cmd->list, &lu->handling);
    zamtrel_spin_unlock_irqrestore(&lu->submit_lock);
    *out = cmd;
    return 0;
}

int zmt_scsi_cmd_end(kzmt_scsi_cmd *cmd, s32 error) {
    if (error == -ENOMEM)
        return -ENOMEM;  // not ended: the mid-layer sends it again
    cmd->free_bio = 1;
    kzmt_scsi_cmd_complete(cmd, cmd->bytes, error, 0);
    return error;
}

namespace {

int dispatch(kzmt_scsi_cmd *cmd) {
    const u8 *cdb = cmd->cdb;
    u32 key = cdb[0];
    if (key == 0x9E)
        key |= static_cast<u32>(cdb[1]) << 8;
    int rc;
    switch (key) {
    case 0x00: case 0x04: case 0x16: case 0x17: case 0x1B:
        return zmt_scsi_cmd_end(cmd, 0);
    case 0x03:
        rc = request_sense(cmd);
        break;
    case 0x08: case 0x0A: case 0x28: case 0x2A: case 0x88: case 0x8A: case 0xA8: case 0xAA:
        return media_io(cmd);
    case 0x12:
        rc = zmt_scsi_inquiry(cmd);
        break;
    case 0x1A:
        rc = zmt_scsi_mode_sense6(cmd);
        break;
    case 0x1D:
        rc = send_diagnostic(cmd);
        break;
    case 0x25:
        rc = read_capacity10(cmd);
        break;
    case 0x109E:
        rc = read_capacity16(cmd);
        break;
    case 0xA0:
        rc = report_luns(cmd);
        break;
    case 0x42:
        if (enable_unmap)
            return zmt_scsi_unmap(cmd);
        kzmt_scsi_cmd_set_check(cmd, 0x05, 0x2000);
        return zmt_scsi_cmd_end(cmd, 0);
    case 0x129E:
        if (enable_unmap)
            return zmt_scsi_get_lba_status(cmd);
        kzmt_scsi_cmd_set_check(cmd, 0x05, 0x2000);
        return zmt_scsi_cmd_end(cmd, 0);
    default:
        kzmt_scsi_cmd_set_check(cmd, 0x05, 0x2000);
        return zmt_scsi_cmd_end(cmd, 0);
    }
    return rc;
}

}  // namespace

int kzmt_scsi_cmd_rcvd(kzmt_scsi_cmd *cmd) {
    int rc = dispatch(cmd);
    // Not ended: the port answers host-busy and the mid-layer sends the
    // command again with a new record. This one's bio never reached the
    // data path; without freeing it here every retry would keep one request
    // of the pool until none is left.
    if (rc == -ENOMEM) {
        kzmt_scsi_lu *lu = cmd->lu;
        kzmt_bio *own = cmd->own_bio;
        // Never ended, so never the mid-layer's: an abort that waits for it
        // is done.
        zamtrel_spin_lock_irqsave(&lu->submit_lock);
        list_del_init(&cmd->list);
        if (cmd->abort_mark)
            zamtrel_condvar_broadcast(&lu->abort_cv);
        uncount_cmd_locked(lu);
        zamtrel_spin_unlock_irqrestore(&lu->submit_lock);
        kzmt_bio_free(own);
    }
    return rc;
}

void kzmt_scsi_cmd_complete(kzmt_scsi_cmd *cmd, u64 bytes, s32 error, s32 bio_status) {
    kzmt_scsi_lu *lu = cmd->lu;
    // The mark is set under submit_lock; it stays on the command until its
    // end has reached the mid-layer, which is what aborts wait for.
    zamtrel_spin_lock_irqsave(&lu->submit_lock);
    void *mark = cmd->abort_mark;
    zamtrel_spin_unlock_irqrestore(&lu->submit_lock);
    if (mark == &zmt_scsi_abort_unsubmitted) {
        cmd->free_bio = 1;
        error = -EAGAIN;
        // An UNMAP range's bio that never reached the data path.
        if (cmd->bio && cmd->bio != cmd->own_bio) {
            kzmt_bio_free(cmd->bio);
            cmd->bio = cmd->own_bio;
        }
    } else if (mark) {
        bio_status = -EAGAIN;
    }
    kzmt_bio *bio = cmd->bio;
    if (bio && (bio->cmd == KZMT_BIO_READ || bio->cmd == KZMT_BIO_WRITE))
        cmd->bytes += bytes;
    if (cmd->cont) {
        // 0: the next range is queued (the command moved to the queue).
        if (cmd->cont(cmd, &error, &bio_status, cmd->cont_arg) == 0)
            return;
    }
    if (bio_status) {
        u8 c = bio ? bio->cmd : 0;
        if (bio_status == -EAGAIN)
            kzmt_scsi_cmd_set_check(cmd, 0x0B, 0);
        else if (c == KZMT_BIO_READ)
            kzmt_scsi_cmd_set_check(cmd, 0x04, 0x1100);
        else if (c == KZMT_BIO_WRITE)
            kzmt_scsi_cmd_set_check(cmd, 0x04, 0x0C02);
        else
            kzmt_scsi_cmd_set_check(cmd, 0x05, 0);
    }
    // The bio's list took over the mid-layer's mappings of the command's
    // data: it gives them up before the command goes back, never later,
    // when that memory may already serve another command.
    if (bio && (bio->cmd == KZMT_BIO_READ || bio->cmd == KZMT_BIO_WRITE) && bio->sgl)
        kzmt_sgl_reset(bio->sgl);
    if (!error && cmd->status == 2) {
        u8 *sense;
        u32 len;
        kzmt_port_scsi_cmd_get_sense_buffer(cmd->port_cmd, &sense, &len);
        kzmt_scsi_build_sense(sense, len, cmd->sense_key, cmd->asc);
    }
    kzmt_port_scsi_cmd_completor(cmd->port_cmd, cmd->bytes, cmd->status, error);
    // Only now, with the end at the mid-layer, does the command leave its
    // list and release the aborts and resets that wait for it.
    // The unit may be freed once submit_lock is released here.
    kzmt_bio *own = cmd->free_bio ? cmd->own_bio : nullptr;
    zamtrel_spin_lock_irqsave(&lu->submit_lock);
    list_del_init(&cmd->list);
    mark = cmd->abort_mark;
    cmd->abort_mark = nullptr;
    if (mark)
        zamtrel_condvar_broadcast(&lu->abort_cv);
    uncount_cmd_locked(lu);
    zamtrel_spin_unlock_irqrestore(&lu->submit_lock);
    if (own)
        kzmt_bio_free(own);
}
