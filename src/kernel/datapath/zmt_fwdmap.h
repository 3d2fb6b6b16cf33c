// The attached device's services over its forward map, and the store's
// upper table the data path registers.
#ifndef ZMT_FWDMAP_H
#define ZMT_FWDMAP_H

#include <zamtrel/zmt_types.h>

struct lrbtree_tree;
struct zmt_log;
struct zmt_log_leb_link;
struct zmt_device;
struct zamtrel_ioctl_mapped_ranges;

// The forward map's invalidation callback (the device as its context): the
// packets a dropped or replaced run pointed to become invalid in the
// validity bitmap (and the cache bits of a cache-formatted log); a run spans
// at most two LEBs. 0 or the failing update's code, which it reports.
int zmt_mdtree_invalidate_cb(struct lrbtree_tree *tree, void *ctx, u64 lba, u64 addr, u64 count, void *arg);
// Packets of an LEB's data area from its capacity and the log's layout.
u32 zmt_leb_raw_packets(struct zmt_log *log, u16 leb);

// The mapped ranges of [start, start + length): adjacent mapped runs merge
// into one range; at most `capacity` ranges (the record is sized for them),
// the truncation word set when the list filled before the span ended.
// 0, or -EINVAL for a span past the LBA space or a capacity of 0.
int zmt_lba_range_query(struct zmt_device *dev, struct zamtrel_ioctl_mapped_ranges *rec);

// The mapped sectors of [start, start + count) into *out: 0 or the walk's
// negative result. Takes the forward map's lock for reading.
int zmt_count_sectors_inuse(struct zmt_device *dev, u64 start, u64 count, u64 *out);
// The media address (LEB and byte offset of its packet) of a mapped LBA:
// 0; -ENOENT when the LBA is not mapped; -EINVAL when the map points at an
// LEB outside the log (logged).
int zmt_lba_to_nv_addr(struct zmt_device *dev, u64 lba, u64 *out);

// A read parked on a frozen LEB goes on (0) or fails (a negative status).
void zmt_read_resume(struct zmt_log_leb_link *read, int status);
// Test hook: called by a pass that parked its read, after it left the map
// walk and before it returns; a thaw there resumes the read while the
// parking pass is still on its way out. Null (the default): nothing.
void zmt_read_set_park_hook(void (*hook)(void));

// Registers (takes away) the data path's one table of the store's upper
// operations. Thread context; no log bound meanwhile.
void zmt_datapath_register_upper(void);
void zmt_datapath_unregister_upper(void);

#endif
