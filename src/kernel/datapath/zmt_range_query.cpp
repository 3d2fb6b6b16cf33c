// The mapped ranges of a span of the attached device's LBA space, the count
// of its mapped sectors, and the media address of one LBA.
//
// Thread context; takes the forward map's lock for reading for the walk.
#include <errno.h>

#include <zamtrel/zmt_ioctl.h>

#include "kzmt_log.h"
#include "channel/zmt_geometry.h"
#include "datapath/zmt_device.h"
#include "datapath/zmt_fwdmap.h"
#include "store/log/zmt_log.h"
#include "store/meta/zmt_mdtree.h"
#include "zmt-lrbtree/lrbtree.h"

namespace {

// The walk's stop code: the list is full.
constexpr int k_stop = -11;

struct range_walk {
    struct zamtrel_ioctl_mapped_ranges *rec;
    u32 index;   // the last entry's index during the walk
};

int on_data(u64 lba, u64 count, void *ctx, u64, struct lrbtree_run *)
{
    range_walk *w = static_cast<range_walk *>(ctx);
    struct zmt_mapped_range *r = w->rec->range;
    struct zmt_mapped_range *last = &r[w->index];
    if (w->index == 0 && last->length == 0) {
        last->start = lba;
        last->length = count;
        return 0;
    }
    if (last->start + last->length == lba) {
        last->length += count;
        return 0;
    }
    if (w->index + 1 >= w->rec->capacity) {
        w->rec->truncated++;
        return k_stop;
    }
    w->index++;
    r[w->index].start = lba;
    r[w->index].length = count;
    return 0;
}

int on_empty(u64, u64, void *) { return 0; }

}  // namespace

int zmt_lba_range_query(struct zmt_device *dev, struct zamtrel_ioctl_mapped_ranges *rec)
{
    if (!dev || !dev->mdtree || rec->capacity == 0)
        return -EINVAL;
    // No volume units exist: every handle is taken as none, the span as
    // absolute. A span past the device's LBA space is refused.
    const u64 limit = dev->mdtree->capacity;
    if (rec->start >= limit || rec->length > limit - rec->start)
        return -EINVAL;
    rec->count = 0;
    rec->truncated = 0;
    // The first entry is output only: one left from an earlier answer in a
    // reused record would come back as a mapped range, or have the first
    // run merged into it.
    rec->range[0].start = 0;
    rec->range[0].length = 0;
    range_walk w = {rec, 0};
    static const struct zmt_mdtree_range_ops ops = {on_data, on_empty, nullptr};
    int rc = zmt_mdtree_enumerate(dev->mdtree, rec->start, rec->length, &ops, &w, 0);
    if (rc == k_stop) {
        rec->count = rec->capacity;
        return 0;
    }
    if (rec->range[w.index].length)
        rec->count = w.index + 1;
    // An empty map answers -ENOENT from the walk: no range is no error.
    return rc == -ENOENT ? 0 : rc;
}

namespace {

int count_data(u64, u64 count, void *ctx, u64, struct lrbtree_run *)
{
    *static_cast<u64 *>(ctx) += count;
    return 0;
}

struct lookup {
    u64 addr;
    u8 found;
};

int lookup_data(u64, u64, void *ctx, u64 addr, struct lrbtree_run *)
{
    lookup *l = static_cast<lookup *>(ctx);
    l->addr = addr;
    l->found = 1;
    return 0;
}

int lookup_empty(u64, u64, void *) { return k_stop; }

}  // namespace

int zmt_count_sectors_inuse(struct zmt_device *dev, u64 start, u64 count, u64 *out)
{
    *out = 0;
    if (!dev || !dev->mdtree)
        return -EINVAL;
    static const struct zmt_mdtree_range_ops ops = {count_data, on_empty, nullptr};
    int rc = zmt_mdtree_enumerate(dev->mdtree, start, count, &ops, out, 0);
    // An empty map answers -ENOENT from the walk: none mapped.
    return rc == -ENOENT ? 0 : rc;
}

int zmt_lba_to_nv_addr(struct zmt_device *dev, u64 lba, u64 *out)
{
    if (!dev || !dev->mdtree)
        return -EINVAL;
    lookup l = {0, 0};
    static const struct zmt_mdtree_range_ops ops = {lookup_data, lookup_empty, nullptr};
    int rc = zmt_mdtree_enumerate(dev->mdtree, lba, 1, &ops, &l, 0);
    if (rc == k_stop || (rc == -ENOENT && !l.found))
        return -ENOENT;
    if (rc < 0)
        return rc;
    if (!l.found || l.addr < 16)
        return -ENOENT;
    struct zmt_log *log = &dev->data_log;
    const u32 leb = zmt_log_addr_leb(log, l.addr), packet = zmt_log_addr_packet(log, l.addr);
    if (leb < log->first_leb || leb >= (u32)log->first_leb + log->leb_count) {
        kzmt_print(KZMT_ERR "%s: LRBTree points to an erase block outside of log: %d\n",
                   zmt_device_get_bus_name(dev), (int)leb);
        return -EINVAL;
    }
    *out = zmt_nv_pack((u16)leb, log->eb_layout.leading_bytes + packet * log->eb_layout.packet_stride, 0);
    return 0;
}
