// Command set of an attached device's block node: the commands that the
// block front end hands the driver from the node's ioctl entry, and the
// caching module's three binding commands, with their records. Words use
// the encoding of zmt_ioctl.h; a command answers 0 or a negative errno.
#ifndef ZAMTREL_ZMT_BLK_IOCTL_H
#define ZAMTREL_ZMT_BLK_IOCTL_H

#include <zamtrel/zmt_ioctl.h>

// Commands the block node shares with the control device (same words and
// records): ZAMTREL_IOCTL_GET_CHANNEL_COUNT, ZAMTREL_IOCTL_IDENTIFY,
// ZAMTREL_IOCTL_TRIM, ZAMTREL_IOCTL_RESERVED_6A, ZAMTREL_IOCTL_RETIRE_LEB,
// ZAMTREL_IOCTL_RETIRE_APPEND_LEB, ZAMTREL_IOCTL_GET_APPEND_LEB and
// ZAMTREL_IOCTL_ATOMIC_WRITE. The block node's own:
#define ZAMTREL_IOCTL_BLK_READ_MD_BLOCK 0xc0086841u     // RW  u64 block in, its 4096 bytes out at +8
#define ZAMTREL_IOCTL_BLK_GET_SIZE 0x80106844u          // R   zamtrel_blk_size
#define ZAMTREL_IOCTL_BLK_BEACON 0x40086845u            // W   8 bytes, to the card's beacon
#define ZAMTREL_IOCTL_BLK_GET_PCI_ID 0x80106846u        // R   zamtrel_ioctl_pci_id
#define ZAMTREL_IOCTL_BLK_GET_BUILD 0x84006847u         // R   the build string and its NUL
#define ZAMTREL_IOCTL_BLK_GET_WRITE_MODE 0x80286848u    // R   zamtrel_blk_write_mode
#define ZAMTREL_IOCTL_BLK_SET_WRITE_MODE 0x40286849u    // W   zamtrel_blk_write_mode
#define ZAMTREL_IOCTL_BLK_QUERY_RANGES 0xc048684eu      // RW  zamtrel_blk_range_query (+ 24 per entry past the first)
// The caching module's binding; the argument is a kernel address.
#define ZAMTREL_IOCTL_VELNIX_GET_VERSION 0x40106850u    // W   zamtrel_velnix_version (filled)
#define ZAMTREL_IOCTL_VELNIX_REGISTER 0x41286851u       // W   the 296-byte handler table (filled)
#define ZAMTREL_IOCTL_VELNIX_UNREGISTER 0x40086852u     // W   8 bytes, not read

#define ZMT_BLK_MD_BLOCK_BYTES 4096u
#define ZMT_BLK_BUILD_BYTES 1024u

struct zamtrel_blk_size {
    u64 sectors;        // 2^48 on a cache-formatted log, else the capacity
    u32 sector_size;
    u32 reserved;       // 0
};
ZMT_SIZE(zamtrel_blk_size, 16);

struct zamtrel_blk_write_mode {
    u32 mode;           // 0 normal, 1 reduced write, 2 read-only
    u32 reason;
    u8 reserved[32];    // zeros in a reply, ignored in a request
};
ZMT_SIZE(zamtrel_blk_write_mode, 40);

// The run-length query: flags and entry kinds.
#define ZMT_BLK_RANGES_UNMAPPED 0x1u
#define ZMT_BLK_RANGES_MAPPED 0x2u
#define ZMT_BLK_RANGES_MERGE 0x4u
#define ZMT_BLK_RANGES_MAX 100u

struct zamtrel_blk_range {
    u64 first;
    u64 count;
    u8 kind;            // 1 mapped, 0 unmapped
    u8 unused[7];       // not written
};
ZMT_SIZE(zamtrel_blk_range, 24);

struct zamtrel_blk_range_query {
    u32 capacity;       // entries the caller provides, 1 to 100
    u32 flags;          // ZMT_BLK_RANGES_*: at least one of the first two
    u64 start;
    u64 count;
    u64 cursor;         // next sector to examine
    u64 remaining;      // sectors left from the cursor
    u32 reset;          // not 0: only cursor = start, remaining = count
    u32 filled;         // entries this call filled
    struct zamtrel_blk_range entry[1];
};
ZMT_SIZE(zamtrel_blk_range_query, 72);
ZMT_OFFSET(zamtrel_blk_range_query, entry, 48);

#define ZMT_VELNIX_CALLBACK_VERSION 10u
struct zamtrel_velnix_version {
    u32 version;        // ZMT_VELNIX_CALLBACK_VERSION
    u8 zero[12];
};
ZMT_SIZE(zamtrel_velnix_version, 16);

#define ZMT_BLK_IOCTL_CHECK(cmd, dir, type, nr, size) \
    ZMT_LAYOUT((cmd) == ZMT_IOC(dir, type, nr, size), #cmd " encoding")
ZMT_BLK_IOCTL_CHECK(ZAMTREL_IOCTL_BLK_READ_MD_BLOCK, ZMT_IOC_RW, ZMT_IOC_TYPE, 0x41, sizeof(u64));
ZMT_BLK_IOCTL_CHECK(ZAMTREL_IOCTL_BLK_GET_SIZE, ZMT_IOC_READ, ZMT_IOC_TYPE, 0x44, sizeof(struct zamtrel_blk_size));
ZMT_BLK_IOCTL_CHECK(ZAMTREL_IOCTL_BLK_BEACON, ZMT_IOC_WRITE, ZMT_IOC_TYPE, 0x45, 8);
ZMT_BLK_IOCTL_CHECK(ZAMTREL_IOCTL_BLK_GET_PCI_ID, ZMT_IOC_READ, ZMT_IOC_TYPE, 0x46, sizeof(struct zamtrel_ioctl_pci_id));
ZMT_BLK_IOCTL_CHECK(ZAMTREL_IOCTL_BLK_GET_BUILD, ZMT_IOC_READ, ZMT_IOC_TYPE, 0x47, ZMT_BLK_BUILD_BYTES);
ZMT_BLK_IOCTL_CHECK(ZAMTREL_IOCTL_BLK_GET_WRITE_MODE, ZMT_IOC_READ, ZMT_IOC_TYPE, 0x48, sizeof(struct zamtrel_blk_write_mode));
ZMT_BLK_IOCTL_CHECK(ZAMTREL_IOCTL_BLK_SET_WRITE_MODE, ZMT_IOC_WRITE, ZMT_IOC_TYPE, 0x49, sizeof(struct zamtrel_blk_write_mode));
ZMT_BLK_IOCTL_CHECK(ZAMTREL_IOCTL_BLK_QUERY_RANGES, ZMT_IOC_RW, ZMT_IOC_TYPE, 0x4e, sizeof(struct zamtrel_blk_range_query));
ZMT_BLK_IOCTL_CHECK(ZAMTREL_IOCTL_VELNIX_GET_VERSION, ZMT_IOC_WRITE, ZMT_IOC_TYPE, 0x50, sizeof(struct zamtrel_velnix_version));
ZMT_BLK_IOCTL_CHECK(ZAMTREL_IOCTL_VELNIX_REGISTER, ZMT_IOC_WRITE, ZMT_IOC_TYPE, 0x51, 296);
ZMT_BLK_IOCTL_CHECK(ZAMTREL_IOCTL_VELNIX_UNREGISTER, ZMT_IOC_WRITE, ZMT_IOC_TYPE, 0x52, 8);

#undef ZMT_BLK_IOCTL_CHECK

#endif
