// The block node's openers, its write-mode words and its run-length query.
#include "datapath/zmt_blk_node.h"

#include <errno.h>

#include <zamtrel/zmt_blk_ioctl.h>

#include "kzmt_log.h"
#include "kzmt_mem.h"
#include "datapath/zmt_device.h"
#include "store/meta/zmt_mdtree.h"
#include "zmt-lrbtree/lrbtree.h"

int zmt_open(struct zmt_device *dev)
{
    __atomic_add_fetch(&dev->open_count, 1, __ATOMIC_SEQ_CST);
    return 0;
}

int zmt_release(struct zmt_device *dev)
{
    __atomic_sub_fetch(&dev->open_count, 1, __ATOMIC_SEQ_CST);
    return 0;
}

u32 zmt_device_get_write_mode(const struct zmt_device *dev)
{
    return dev ? __atomic_load_n(&dev->write_mode, __ATOMIC_RELAXED) : 0;
}

u32 zmt_device_get_write_mode_reason(const struct zmt_device *dev)
{
    return dev ? __atomic_load_n(&dev->write_mode_reason, __ATOMIC_RELAXED) : 0;
}

namespace {

// The walk's state: no entry open, an unmapped one open, the last run
// closed its entry, a mapped one open.
enum { kClosed = 0, kUnmappedOpen = 1, kRunClosed = 2, kMappedOpen = 3 };

struct range_walk {
    struct zamtrel_blk_range_query *q;
    u32 state;
};

// One run of the walk; kind 1 mapped, 0 unmapped. -EAGAIN ends the call
// once the entries are full; a run that would need one more entry is left
// for the next call.
int on_run(struct range_walk *w, u64 n, u8 kind)
{
    struct zamtrel_blk_range_query *q = w->q;
    const u32 mine = kind ? ZMT_BLK_RANGES_MAPPED : ZMT_BLK_RANGES_UNMAPPED;
    const u32 other = kind ? ZMT_BLK_RANGES_UNMAPPED : ZMT_BLK_RANGES_MAPPED;
    const u32 other_open = kind ? kUnmappedOpen : kMappedOpen;
    const u32 my_open = kind ? kMappedOpen : kUnmappedOpen;
    const bool report = q->flags & mine;
    if (w->state == other_open) {
        w->state = kRunClosed;
        if (q->flags & other) {
            q->filled++;
            if (q->filled >= q->capacity)
                return -EAGAIN;
        }
    }
    if (report && w->state != my_open) {
        q->entry[q->filled].first = q->cursor;
        q->entry[q->filled].count = 0;
        q->entry[q->filled].kind = kind;
    }
    if (report)
        q->entry[q->filled].count += n;
    q->cursor += n;
    q->remaining -= n;
    if ((q->flags & ZMT_BLK_RANGES_MERGE) && q->remaining) {
        w->state = my_open;
        return 0;
    }
    w->state = kRunClosed;
    if (report) {
        q->filled++;
        if (q->filled >= q->capacity)
            return -EAGAIN;
    }
    return 0;
}

int on_data(u64, u64 n, void *ctx, u64, struct lrbtree_run *)
{
    return on_run(static_cast<range_walk *>(ctx), n, 1);
}

int on_empty(u64, u64 n, void *ctx)
{
    return on_run(static_cast<range_walk *>(ctx), n, 0);
}

const struct zmt_mdtree_range_ops kRangeOps = {on_data, on_empty, nullptr};

constexpr u32 kHeader = (u32)__builtin_offsetof(zamtrel_blk_range_query, entry);

bool header_ok(const struct zamtrel_blk_range_query *q)
{
    return q->capacity >= 1 && q->capacity <= ZMT_BLK_RANGES_MAX &&
           (q->flags & (ZMT_BLK_RANGES_UNMAPPED | ZMT_BLK_RANGES_MAPPED));
}

}  // namespace

int zmt_blk_query_ranges(struct zmt_device *dev, void *urec)
{
    if (!dev)
        return -ENODEV;
    if (!dev->mdtree)
        return -EFAULT;
    const size_t most = kHeader + (size_t)ZMT_BLK_RANGES_MAX * sizeof(struct zamtrel_blk_range);
    auto *q = static_cast<struct zamtrel_blk_range_query *>(kzmt_malloc(most));
    if (!q)
        return -ENOMEM;
    int rc = 0;
    if (kzmt_copy_from_user(q, urec, sizeof *q)) {
        rc = -EFAULT;
    } else if (q->reset) {
        if (!header_ok(q)) {
            rc = -EINVAL;
        } else {
            q->cursor = q->start;
            q->remaining = q->count;
            rc = kzmt_copy_to_user(urec, q, sizeof *q) ? -EFAULT : 0;
        }
    } else if (q->capacity < 1 || q->capacity > ZMT_BLK_RANGES_MAX) {
        rc = -EINVAL;
    } else {
        const size_t bytes = kHeader + (size_t)q->capacity * sizeof(struct zamtrel_blk_range);
        if (kzmt_copy_from_user(q, urec, bytes)) {
            rc = -EFAULT;
        } else if (!header_ok(q)) {
            // The whole record was read again: its header is checked again.
            rc = -EINVAL;
        } else {
            q->filled = 0;
            if (q->remaining) {
                // The walk stays inside the device's sectors.
                const u64 cap = dev->mdtree->capacity;
                if (q->cursor >= cap || q->remaining > cap - q->cursor)
                    rc = -EINVAL;
                else {
                    range_walk w = {q, kClosed};
                    rc = zmt_mdtree_enumerate(dev->mdtree, q->cursor, q->remaining, &kRangeOps, &w, 0);
                    if (rc == -ENOENT || rc == -EAGAIN)
                        rc = 0;
                    // A merged entry still open at the walk's end is closed.
                    if (!rc && (w.state == kMappedOpen || w.state == kUnmappedOpen))
                        q->filled++;
                }
            }
            if (!rc && kzmt_copy_to_user(urec, q, bytes))
                rc = -EFAULT;
        }
    }
    kzmt_free(q, most);
    return rc;
}
