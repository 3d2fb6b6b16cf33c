// The host's outside block-layer module, submitting side: what the host's
// own exports and the tests use to find the disks a driver added, to queue
// requests on them and to call their block nodes.
//
// A request is the submitter's record of one block request. submit queues it
// and runs the queue's request function; on_done runs once, on the module's
// softirq thread after the driver ended the request (or inside submit's
// caller for a request the module refuses later, at queue clean-up), and the
// request may be freed from on_done on.
#ifndef VMK_BLK_INITIATOR_H
#define VMK_BLK_INITIATOR_H

#include <vmk/blk.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vmk::blk {

struct disk_info {
    std::string name;
    int major = 0;
    int first_minor = 0;
    uint64_t capacity = 0;      // 512-byte sectors
    uint32_t sector_size = 0;   // the queue's hardware sector size
    uint32_t max_sectors = 0;   // 512-byte sectors per request, 0: no limit
    int sglimit = 0;            // what the driver registered for its major
    bool ssd = false;
    bool init_done = false;
};

// Every disk added and not deleted, in the order they were added.
std::vector<disk_info> disks();
// One disk by name: true and *out, or false.
bool find_disk(const std::string &name, disk_info *out);
// Device node path of a disk under the system root.
std::string node_path(const std::string &name);

struct request {
    bool write = false;
    bool fua = false;
    uint64_t sector = 0;            // 512-byte sectors
    uint32_t sectors = 0;
    std::vector<uint8_t> data;      // write: the bytes; read: filled (sectors x 512)
    uint32_t bio_bytes = 64u << 10; // largest host bio of the request (a multiple of 512)
    uint32_t misalign = 0;          // bytes the data starts past an 8-byte boundary (tests)
    std::function<void(request *)> on_done;
    // Filled by the module.
    int error = 0;                  // 0 or a negative errno
    std::atomic<int> ended{0};
    // The module's own.
    zmt_esx_request rq{};
    std::vector<zmt_esx_bio> bios;
    std::vector<zmt_esx_bio_vec> vecs;
    void *host_buf = nullptr;
    std::string disk;
};

// Queues r on the disk: 0 (on_done will run), -ENODEV when there is no such
// disk or its queue is stopped, -EINVAL for no sectors, more than the
// queue's max_sectors or a bio size that is not a multiple of 512, -ENOMEM
// when no host memory holds the data. on_done does not run on an error.
int submit(const std::string &disk, request *r);
// Runs r and waits for it. 0, or submit's error (r->error holds the
// request's own result).
int execute(const std::string &disk, request *r);

// The disk's block node: open calls the disk's open entry and keeps the
// file, ioctl and release call theirs. Each answers the entry's result, or
// -ENODEV when the disk is gone or the handle is not open.
struct node_handle {
    zmt_esx_block_device *bdev = nullptr;
    zmt_esx_inode inode{};
    zmt_esx_file file{};
};
int node_open(const std::string &disk, node_handle *h);
int node_ioctl(node_handle *h, unsigned cmd, unsigned long arg);
int node_release(node_handle *h);

}  // namespace vmk::blk

#endif
