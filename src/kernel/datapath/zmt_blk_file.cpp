// Block files over an attached device's sectors.
#include "datapath/zmt_blk_file.h"

#include <errno.h>
#include <string.h>

#include "kzmt_lock.h"
#include "kzmt_log.h"
#include "kzmt_mem.h"
#include "channel/zmt_channel.h"
#include "channel/zmt_request.h"
#include "datapath/zmt_bio.h"
#include "datapath/zmt_device.h"
#include "store/meta/zmt_mdtree.h"
#include "zmt-lrbtree/lrbtree.h"

// Keeps windows of a device's sectors as small sequential files, each with one cursor and a
// write-behind buffer. Written data gathers in the buffer and goes out at the cursor, which moves
// only when sectors are transferred or a seek sets it; read, seek and close therefore push the
// buffer out before they do anything else. The device holds one list of open files, made by the
// init call, and open refuses to work without it. Open checks limits and overlaps and links the
// new file under the list's mutex, while the calls on a file run under that file's own.
struct zmt_blk_file {
    u64 start;              // first sector of the window
    u64 length;             // sectors in the window
    u8 buffer[ZMT_BLK_FILE_BUFFER];
    u32 buffered;           // bytes held in the buffer, whole sectors
    u64 position;           // sectors from start of the first one not yet written from the buffer
    u64 size;               // highest position reached, in sectors
    zamtrel_mutex lock;     // "zmt_blk_file_access_mutex"
    struct zmt_list link;   // on the device's list
    struct zmt_device *dev;
};

namespace {

// Reached through the device's untyped blk_files pointer. Open and close change count together
// with the links, under the lock, so it equals the number of linked files.
struct blk_files {
    struct zmt_list files;
    u32 count;
    zamtrel_mutex lock;     // "zmt_blk_file_list_access_mutex"
};

// Reads move at most this many sectors per call.
constexpr u32 kReadPiece = 2048;

blk_files *files_of(struct zmt_device *dev) { return static_cast<blk_files *>(dev->blk_files); }

// Steps back from the embedded link to the file that contains it. The list head itself has no file
// around it, so callers must stop before passing it.
struct zmt_blk_file *file_of(struct zmt_list *l)
{
    return reinterpret_cast<struct zmt_blk_file *>(reinterpret_cast<u8 *>(l) -
                                                   __builtin_offsetof(zmt_blk_file, link));
}

const char *bus_of(const struct zmt_blk_file *f) { return zmt_device_get_bus_name(f->dev); }

u32 sector_bytes(const struct zmt_blk_file *f) { return f->dev->data_log.sector_size; }

// Expects the file's lock to be held. A failed write leaves both buffer and position as they were,
// so calling again writes the same sectors to the same place.
int flush_locked(struct zmt_blk_file *f)
{
    const u32 ss = sector_bytes(f);
    // The buffer holds whole sectors, so less than one sector means it is empty.
    if (f->buffered >= ss) {
        const u32 n = f->buffered / ss;
        const s32 rc = zmt_device_write_sync(f->dev, f->start + f->position, n, f->buffer);
        if (rc) {
            kzmt_print(KZMT_ERR "%s: Failed to write blocks for a zmt_blk_file\n", bus_of(f));
            return rc;
        }
        f->position += n;
        f->buffered = 0;
    }
    // Outside the block above because zmt_blk_file_write also advances the position when it writes
    // full buffers, and may leave on an error before updating the size.
    if (f->position > f->size)
        f->size = f->position;
    return 0;
}

// The walk at open: the mapped sectors from the window's start on, up to
// the first unmapped one, are the file's size.
constexpr int kStop = -EAGAIN;

struct size_walk {
    u64 next;   // first sector after the mapped span found so far
};

// Extends the span only while a mapped run begins exactly where the last one ended. With a window
// from 1000, a run 1000..1007 moves next to 1008; a following run at 1012 stops the walk, and the
// size becomes 8.
int size_data(u64 lba, u64 count, void *ctx, u64, struct lrbtree_run *)
{
    size_walk *w = static_cast<size_walk *>(ctx);
    if (lba != w->next)
        return kStop;
    w->next = lba + count;
    return 0;
}

int size_empty(u64, u64, void *) { return kStop; }

const struct zmt_mdtree_range_ops kSizeOps = {size_data, size_empty, nullptr};

}  // namespace

int zmt_blk_files_init(struct zmt_device *dev)
{
    // A second call keeps the existing list and the files on it.
    if (dev->blk_files)
        return 0;
    blk_files *l = static_cast<blk_files *>(kzmt_malloc(sizeof *l));
    if (!l) {
        kzmt_print(KZMT_ERR "%s: Out of memory\n", zmt_device_get_bus_name(dev));
        return -ENOMEM;
    }
    zmt_list_init(&l->files);
    l->count = 0;
    zamtrel_mutex_init(&l->lock, "zmt_blk_file_list_access_mutex");
    // Published last, once the list and its mutex are ready for use.
    dev->blk_files = l;
    return 0;
}

int zmt_blk_files_teardown(struct zmt_device *dev)
{
    blk_files *l = files_of(dev);
    if (!l)
        return 0;
    zamtrel_mutex_lock(&l->lock);
    // Unlinks from the head until the list is empty, so no pointer into a freed file is followed.
    while (!zmt_list_empty(&l->files)) {
        struct zmt_blk_file *f = file_of(l->files.next);
        zmt_list_del(&f->link);
        zamtrel_mutex_destroy(&f->lock);
        kzmt_free(f, sizeof *f);
    }
    l->count = 0;
    zamtrel_mutex_unlock(&l->lock);
    zamtrel_mutex_destroy(&l->lock);
    kzmt_free(l, sizeof *l);
    dev->blk_files = nullptr;
    return 0;
}

int zmt_blk_file_open(struct zmt_device *dev, struct zmt_blk_file **out, u32 *block_size, u64 start,
                      u64 count)
{
    if (!dev || !out || !block_size || !dev->channel || zmt_chan_state(dev->channel) == ZAMTREL_CHANNEL_BAD ||
        !count || !files_of(dev))
        return -EINVAL;
    const char *bus = zmt_device_get_bus_name(dev);
    // The window lies inside the device's sectors.
    const u64 cap = dev->data_log.info.capacity;
    // Compared by subtraction, so a huge count cannot overflow a sum. With capacity 1000 and start
    // 990, only 10 sectors remain and a count of 20 is refused.
    if (start >= cap || count > cap - start)
        return -EINVAL;
    blk_files *l = files_of(dev);
    // Held from the limit check until the file is linked; otherwise two opens of overlapping
    // windows could both pass.
    zamtrel_mutex_lock(&l->lock);
    if (l->count >= ZMT_BLK_FILES_MAX) {
        zamtrel_mutex_unlock(&l->lock);
        kzmt_print(KZMT_ERR "%s: Too many open zmt_blk_files\n", bus);
        return -EMFILE;
    }
    const u64 last = start + count - 1;
    for (struct zmt_list *p = l->files.next; p != &l->files; p = p->next) {
        // Both ends are inclusive. An open window of 50 sectors from 100 ends at 149, so a new one
        // may start at 150 but not at 149.
        const struct zmt_blk_file *o = file_of(p);
        // Any shared sector, also a window inside or around an open one.
        if (o->start <= last && start <= o->start + o->length - 1) {
            zamtrel_mutex_unlock(&l->lock);
            kzmt_print(KZMT_ERR "%s: LBA Ranges overlap for request zmt_blk_file\n", bus);
            return -EINVAL;
        }
    }
    struct zmt_blk_file *f = static_cast<struct zmt_blk_file *>(kzmt_malloc(sizeof *f));
    if (!f) {
        zamtrel_mutex_unlock(&l->lock);
        kzmt_print(KZMT_ERR "%s: Out of memory\n", bus);
        return -ENOMEM;
    }
    f->start = start;
    f->length = count;
    f->buffered = 0;
    f->position = 0;
    f->size = 0;
    f->dev = dev;
    zamtrel_mutex_init(&f->lock, "zmt_blk_file_access_mutex");
    // Starting at the window's first sector makes the size 0 when that sector is unmapped.
    size_walk w = {start};
    int rc = zmt_mdtree_enumerate(dev->mdtree, start, count, &kSizeOps, &w, ZMT_MDTREE_ENUM_BY_LEB);
    // Stopping at a gap and finding no entry are normal ends of the walk; other codes fail the
    // open. The file is not linked yet, so it needs only its mutex destroyed and its memory freed.
    if (rc && rc != kStop && rc != -ENOENT) {
        zamtrel_mutex_unlock(&l->lock);
        kzmt_print(KZMT_ERR "%s: Failed to md_tree_enumerate the new zmt_blk_file\n", bus);
        zamtrel_mutex_destroy(&f->lock);
        kzmt_free(f, sizeof *f);
        return rc;
    }
    // Only the size reflects existing data. The position stays 0, so a first write replaces
    // sectors from the window's start.
    f->size = w.next - start;
    zmt_list_add_tail(&f->link, &l->files);
    l->count++;
    zamtrel_mutex_unlock(&l->lock);
    *block_size = dev->data_log.sector_size;
    // The file holds the device like an opener of its node: a detach
    // without force is refused while it is open.
    __atomic_add_fetch(&dev->open_count, 1, __ATOMIC_SEQ_CST);
    *out = f;
    return 0;
}

int zmt_blk_file_flush(struct zmt_blk_file *f)
{
    if (!f)
        return -EINVAL;
    zamtrel_mutex_lock(&f->lock);
    const int rc = flush_locked(f);
    zamtrel_mutex_unlock(&f->lock);
    return rc;
}

int zmt_blk_file_close(struct zmt_blk_file *f)
{
    if (!f)
        return -EINVAL;
    zamtrel_mutex_lock(&f->lock);
    const int rc = flush_locked(f);
    zamtrel_mutex_unlock(&f->lock);
    // The file stays linked and counted as an opener, with its data still buffered, so the caller
    // can try the close again.
    if (rc)
        return rc;
    blk_files *l = files_of(f->dev);
    zamtrel_mutex_lock(&l->lock);
    zmt_list_del(&f->link);
    l->count--;
    zamtrel_mutex_unlock(&l->lock);
    // Saved because the opener count is dropped after the file is freed. That drop comes last,
    // when the list no longer holds the file.
    struct zmt_device *dev = f->dev;
    zamtrel_mutex_destroy(&f->lock);
    kzmt_free(f, sizeof *f);
    __atomic_sub_fetch(&dev->open_count, 1, __ATOMIC_SEQ_CST);
    return 0;
}

int zmt_blk_file_write(struct zmt_blk_file *f, const void *data, u64 bytes, u64 *taken, int sync)
{
    if (!f || !taken || (bytes && !data))
        return -EINVAL;
    *taken = 0;
    zamtrel_mutex_lock(&f->lock);
    const u32 ss = sector_bytes(f);
    if (bytes % ss) {
        zamtrel_mutex_unlock(&f->lock);
        kzmt_print(KZMT_ERR "%s: zmt_blk_file writes must be multiples of the block_size\n", bus_of(f));
        return -EINVAL;
    }
    // The window ends the file: what would pass it is not taken. The
    // buffered sectors already lie at the position.
    const u64 room = (f->length - f->position) * ss - f->buffered;
    // A short take is not an error; the caller must look at *taken. With 4096-byte sectors, length
    // 8, position 6 and 4096 bytes buffered, room is 4096, so a write of 12288 bytes takes 4096.
    if (bytes > room)
        bytes = room;
    const u8 *src = static_cast<const u8 *>(data);
    u32 space = ZMT_BLK_FILE_BUFFER - f->buffered;
    // Equality also writes the buffer out, so it is left less than full and space is at least one
    // byte on the next call. With 4096 bytes buffered and 20480 arriving, 12288 fill the buffer,
    // four 4096-byte sectors are written, and the remaining 8192 are buffered.
    while (bytes >= space) {
        memcpy(f->buffer + f->buffered, src, space);
        const u32 n = ZMT_BLK_FILE_BUFFER / ss;
        const s32 rc = zmt_device_write_sync(f->dev, f->start + f->position, n, f->buffer);
        if (rc) {
            // The sectors taken before stay buffered; this piece was not
            // taken.
            zamtrel_mutex_unlock(&f->lock);
            kzmt_print(KZMT_ERR "%s: Failed to write blocks for a zmt_blk_file\n", bus_of(f));
            return rc;
        }
        f->position += n;
        *taken += space;
        src += space;
        bytes -= space;
        f->buffered = 0;
        space = ZMT_BLK_FILE_BUFFER;
    }
    memcpy(f->buffer + f->buffered, src, bytes);
    f->buffered += (u32)bytes;
    *taken += bytes;
    int rc = 0;
    // If this flush fails, *taken still counts the bytes, because they remain in the buffer. The
    // retry is then a flush; writing the same data again would append it twice.
    if (sync)
        rc = flush_locked(f);
    if (f->position > f->size)
        f->size = f->position;
    zamtrel_mutex_unlock(&f->lock);
    return rc;
}

int zmt_blk_file_read(struct zmt_blk_file *f, void *buffer, u64 bytes, u64 *got)
{
    if (!f || !got || (bytes && !buffer))
        return -EINVAL;
    *got = 0;
    zamtrel_mutex_lock(&f->lock);
    const u32 ss = sector_bytes(f);
    if (bytes % ss) {
        zamtrel_mutex_unlock(&f->lock);
        kzmt_print(KZMT_ERR "%s: zmt_blk_file reads must be multiples of the block_size\n", bus_of(f));
        return -EINVAL;
    }
    // Buffered sectors belong at the cursor, so they must be written before the cursor moves on.
    // Reading then starts after them.
    int rc = flush_locked(f);
    if (rc) {
        zamtrel_mutex_unlock(&f->lock);
        return rc;
    }
    // A read at the end of the file succeeds with *got 0, and one that crosses the end is cut
    // short.
    u64 n = f->size > f->position ? f->size - f->position : 0;
    if (n > bytes / ss)
        n = bytes / ss;
    u8 *dst = static_cast<u8 *>(buffer);
    // The cursor advances with each piece, so the next one starts where the last ended: 5000
    // sectors go as 2048, 2048 and 904.
    for (u64 done = 0; done < n;) {
        const u32 piece = (u32)(n - done < kReadPiece ? n - done : kReadPiece);
        rc = zmt_device_read_sync(f->dev, f->start + f->position, piece, dst + done * ss);
        if (rc) {
            zamtrel_mutex_unlock(&f->lock);
            kzmt_print(KZMT_ERR "%s: Failed to read blocks for a zmt_blk_file\n", bus_of(f));
            return rc;
        }
        f->position += piece;
        done += piece;
    }
    *got = n * ss;
    zamtrel_mutex_unlock(&f->lock);
    return 0;
}

int zmt_blk_file_seek(struct zmt_blk_file *f, u64 offset)
{
    if (!f)
        return -EINVAL;
    zamtrel_mutex_lock(&f->lock);
    const u32 ss = sector_bytes(f);
    if (offset % ss) {
        zamtrel_mutex_unlock(&f->lock);
        kzmt_print(KZMT_ERR "%s: zmt_blk_file must seek to multiples of the block_size\n", bus_of(f));
        return -EINVAL;
    }
    // Must precede the move: the buffer belongs to the old position, and the flush may raise the
    // size that limits the new one.
    const int rc = flush_locked(f);
    if (!rc)
        f->position = offset / ss < f->size ? offset / ss : f->size;
    zamtrel_mutex_unlock(&f->lock);
    return rc;
}

int zmt_blk_file_size(struct zmt_blk_file *f, u64 *bytes)
{
    if (!f || !bytes)
        return -EINVAL;
    zamtrel_mutex_lock(&f->lock);
    *bytes = f->size * sector_bytes(f) + f->buffered;
    zamtrel_mutex_unlock(&f->lock);
    return 0;
}

// Adds the buffered bytes because the position does not count them until they are written.
int zmt_blk_file_tell(struct zmt_blk_file *f, u64 *bytes)
{
    if (!f || !bytes)
        return -EINVAL;
    zamtrel_mutex_lock(&f->lock);
    *bytes = f->position * sector_bytes(f) + f->buffered;
    zamtrel_mutex_unlock(&f->lock);
    return 0;
}
