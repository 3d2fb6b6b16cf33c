// The fixed directories of the info-key tree that start-up creates: the root
// "zamtrel" with its "version" node, and the block layer's "zmt" under it.
#ifndef ZMT_KINFO_ROOTS_H
#define ZMT_KINFO_ROOTS_H

// Creates the root and its "version" node: 0, or the creation code (logged
// as "failed to create kinfo root (zamtrel)").
int zmt_kinfo_root_create(void);
// Removes the root and everything still under it. 0.
int zmt_kinfo_root_remove(void);
// Creates / removes "zmt" under the root (nothing without a root).
int zmt_blk_kinfo_root_create(void);
int zmt_blk_kinfo_root_remove(void);

#endif
