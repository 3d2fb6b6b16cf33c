// The outside block-layer module: majors, queues, disks, requests and the
// softirq thread that runs the second completion step.
#include <vmk/blk.h>
#include <vmk/blk_initiator.h>
#include <vmk/chardev.h>
#include <vmk/dma.h>
#include <vmk/log.h>
#include <vmk/mem.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

namespace {

constexpr uint32_t k_page = 4096;

// Per queue: what is queued, who is still inside it, and what the softirq
// thread still owes it.
struct queue_state {
    std::deque<zmt_esx_request *> queued;  // under registry::mu
    bool stopped = false;
    unsigned callers = 0;                  // submitters inside the request function
    unsigned softirq_owed = 0;             // handed to the softirq thread, not yet finished
};

struct disk_state {
    zmt_esx_block_device bdev{};
    unsigned refs = 0;       // bdget references and block-node calls in progress
    unsigned opens = 0;      // open block-node handles
    bool added = false;
    bool put = false;        // put_disk ran: freed with the last handle
};

struct major_entry {
    std::string name;
    int sglimit = 0;
    bool ssd = false;
    bool init_done = false;
};

struct registry {
    std::mutex mu;
    std::condition_variable cv;
    std::map<int, major_entry> majors;
    std::vector<zmt_esx_gendisk *> disks;  // added, in order
    // The softirq thread's work.
    std::deque<zmt_esx_request *> softirq;
    bool softirq_running = false;
};

registry &reg() {
    static registry *r = new registry;
    return *r;
}

queue_state *qs(zmt_esx_queue *q) { return static_cast<queue_state *>(q->priv); }
disk_state *ds(zmt_esx_gendisk *d) { return static_cast<disk_state *>(d->priv); }

// Where a request's data starts in its host buffer.
uint8_t *data_start(vmk::blk::request *r) {
    const uintptr_t a = reinterpret_cast<uintptr_t>(r->host_buf);
    return reinterpret_cast<uint8_t *>((a + k_page - 1) / k_page * k_page) + r->misalign;
}

vmk::blk::request *owner(zmt_esx_request *rq) { return static_cast<vmk::blk::request *>(rq->special); }

// The request's data back from DMA: mappings the driver left are undone,
// read data copied out.
void release_data(vmk::blk::request *r) {
    int dir = r->write ? DMA_TO_DEVICE : DMA_FROM_DEVICE;
    for (const zmt_esx_bio_vec &v : r->vecs)
        if (vmk::dma_mapping_live(v.addr, v.len))
            dma_unmap_single(nullptr, v.addr, v.len, dir);
    if (r->host_buf) {
        if (!r->write && r->error == 0)
            memcpy(r->data.data(), data_start(r), r->data.size());
        vmklnx_kfree(VMK_INVALID_HEAP_ID, r->host_buf);
        r->host_buf = nullptr;
    }
}

// The request is over: its data released, then the submitter hears of it.
void finish_request(vmk::blk::request *r) {
    release_data(r);
    r->ended.store(1);
    if (r->on_done)
        r->on_done(r);
}

void softirq_thread() {
    registry &g = reg();
    std::unique_lock<std::mutex> l(g.mu);
    for (;;) {
        g.cv.wait(l, [&] { return !g.softirq.empty(); });
        zmt_esx_request *rq = g.softirq.front();
        g.softirq.pop_front();
        zmt_esx_queue *q = rq->q;
        vmk::blk::request *r = owner(rq);
        l.unlock();
        const int before = r->ended.load();
        if (q->softirq_done_fn)
            q->softirq_done_fn(rq);
        // end_that_request_last marks the request ended (2): finish it here,
        // away from the driver's locks.
        if (r->ended.load() == 2) {
            finish_request(r);
        } else if (before == 0) {
            vmk_LogNoLevel(VMK_LOG_URGENCY_ALERT, "vexmar-qel-blk: softirq of a request left it unended\n");
        }
        l.lock();
        qs(q)->softirq_owed--;
        g.cv.notify_all();
    }
}

// registry::mu held.
void start_softirq_locked(registry &g) {
    if (g.softirq_running)
        return;
    g.softirq_running = true;
    std::thread(softirq_thread).detach();
}

zmt_esx_gendisk *find_locked(const std::string &name) {
    for (zmt_esx_gendisk *d : reg().disks)
        if (name == d->disk_name)
            return d;
    return nullptr;
}

uint32_t devno(int major, int minor) { return (static_cast<uint32_t>(major) << 20) | static_cast<uint32_t>(minor); }

}  // namespace

extern "C" {

int zmt_esx_vmklnx_register_blkdev(int major, const char *name, int, uint8_t, uint8_t, void *) {
    registry &g = reg();
    std::lock_guard<std::mutex> l(g.mu);
    if (major < 0 || !name)
        return -EINVAL;
    if (major == 0) {
        // Majors are handed out from 254 downwards, as a block layer's
        // dynamic range is.
        for (major = 254; major > 0 && g.majors.count(major); major--) {
        }
        if (major == 0)
            return -EBUSY;
    } else if (g.majors.count(major)) {
        return -EBUSY;
    }
    g.majors[major].name = name;
    return major;
}

int zmt_esx_unregister_blkdev(int major, const char *name) {
    registry &g = reg();
    std::lock_guard<std::mutex> l(g.mu);
    auto it = g.majors.find(major);
    if (it == g.majors.end() || !name)
        return -EINVAL;
    g.majors.erase(it);
    return 0;
}

zmt_esx_queue *zmt_esx_blk_init_queue(zmt_esx_request_fn fn, void *lock) {
    auto *q = new (std::nothrow) zmt_esx_queue{};
    if (!q)
        return nullptr;
    q->request_fn = fn;
    q->queue_lock = lock;
    q->max_sectors = 255;
    q->hardsect_size = 512;
    q->priv = new queue_state;
    return q;
}

void zmt_esx_blk_queue_softirq_done(zmt_esx_queue *q, zmt_esx_softirq_done_fn fn) { q->softirq_done_fn = fn; }
void zmt_esx_blk_queue_max_sectors(zmt_esx_queue *q, uint32_t v) {
    if (v)
        q->max_sectors = v;
}
void zmt_esx_blk_queue_max_phys_segments(zmt_esx_queue *q, uint32_t v) {
    if (v)
        q->max_phys_segments = v;
}
void zmt_esx_blk_queue_max_hw_segments(zmt_esx_queue *q, uint32_t v) {
    if (v)
        q->max_hw_segments = v;
}
void zmt_esx_blk_queue_hardsect_size(zmt_esx_queue *q, uint32_t v) {
    if (v)
        q->hardsect_size = v;
}

void zmt_esx_blk_stop_queue(zmt_esx_queue *q) {
    std::lock_guard<std::mutex> l(reg().mu);
    qs(q)->stopped = true;
}

void zmt_esx_blk_cleanup_queue(zmt_esx_queue *q) {
    if (!q)
        return;
    registry &g = reg();
    std::deque<zmt_esx_request *> left;
    {
        std::unique_lock<std::mutex> l(g.mu);
        queue_state *s = qs(q);
        s->stopped = true;
        g.cv.wait(l, [&] { return s->callers == 0 && s->softirq_owed == 0; });
        left.swap(s->queued);
    }
    for (zmt_esx_request *rq : left) {
        vmk::blk::request *r = owner(rq);
        r->error = -EIO;
        finish_request(r);
    }
    delete qs(q);
    delete q;
}

zmt_esx_request *zmt_esx_elv_next_request(zmt_esx_queue *q) {
    std::lock_guard<std::mutex> l(reg().mu);
    queue_state *s = qs(q);
    return s->queued.empty() ? nullptr : s->queued.front();
}

void zmt_esx_elv_dequeue_request(zmt_esx_queue *q, zmt_esx_request *rq) {
    std::lock_guard<std::mutex> l(reg().mu);
    queue_state *s = qs(q);
    for (auto it = s->queued.begin(); it != s->queued.end(); ++it)
        if (*it == rq) {
            s->queued.erase(it);
            return;
        }
}

void zmt_esx_blk_complete_request(zmt_esx_request *rq) {
    registry &g = reg();
    std::lock_guard<std::mutex> l(g.mu);
    qs(rq->q)->softirq_owed++;
    g.softirq.push_back(rq);
    start_softirq_locked(g);
    g.cv.notify_all();
}

void zmt_esx_bio_endio(zmt_esx_bio *bio, uint32_t bytes, int error) {
    if (!bio)
        return;
    if (bio->bi_ended)
        vmk_LogNoLevel(VMK_LOG_URGENCY_ALERT, "vexmar-qel-blk: bio ended twice\n");
    bio->bi_done_bytes = bytes;
    bio->bi_error = error;
    bio->bi_ended = 1;
}

void zmt_esx_end_that_request_last(zmt_esx_request *rq, int uptodate) {
    vmk::blk::request *r = owner(rq);
    int expect = 0;
    if (!r->ended.compare_exchange_strong(expect, 2)) {
        vmk_LogNoLevel(VMK_LOG_URGENCY_ALERT, "vexmar-qel-blk: request ended twice\n");
        return;
    }
    r->error = uptodate == 1 ? 0 : (uptodate < 0 ? uptodate : -EIO);
}

zmt_esx_gendisk *zmt_esx_alloc_disk(int minors) {
    auto *d = new (std::nothrow) zmt_esx_gendisk{};
    if (!d)
        return nullptr;
    d->minors = minors;
    auto *s = new disk_state;
    s->bdev.bd_disk = d;
    d->priv = s;
    return d;
}

void zmt_esx_add_disk(zmt_esx_gendisk *d) {
    registry &g = reg();
    {
        std::lock_guard<std::mutex> l(g.mu);
        ds(d)->bdev.bd_dev = devno(d->major, d->first_minor);
        ds(d)->added = true;
        g.disks.push_back(d);
    }
    // The node stands for the block device path: a program finds it where
    // the disk's name says. Only a simulated host's own root gets nodes.
    if (vmk::system_root() == "/")
        return;
    std::error_code ec;
    const std::string path = vmk::blk::node_path(d->disk_name);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    std::ofstream(path).put('\0');
}

void del_gendisk(zmt_esx_gendisk *d) {
    if (!d)
        return;
    registry &g = reg();
    std::error_code ec;
    {
        std::unique_lock<std::mutex> l(g.mu);
        if (!ds(d)->added)
            return;
        for (auto it = g.disks.begin(); it != g.disks.end(); ++it)
            if (*it == d) {
                g.disks.erase(it);
                break;
            }
        ds(d)->added = false;
        g.cv.wait(l, [&] { return ds(d)->refs == 0; });
    }
    if (vmk::system_root() != "/")
        std::filesystem::remove(vmk::blk::node_path(d->disk_name), ec);
}

void zmt_esx_put_disk(zmt_esx_gendisk *d) {
    if (!d)
        return;
    {
        std::lock_guard<std::mutex> l(reg().mu);
        if (ds(d)->opens) {
            ds(d)->put = true;  // the last handle's release frees it
            return;
        }
    }
    delete ds(d);
    delete d;
}

void zmt_esx_vmklnx_block_register_sglimit(int major, int sglimit) {
    std::lock_guard<std::mutex> l(reg().mu);
    auto it = reg().majors.find(major);
    if (it != reg().majors.end())
        it->second.sglimit = sglimit;
}

void zmt_esx_vmklnx_block_register_ssd(int major, int) {
    std::lock_guard<std::mutex> l(reg().mu);
    auto it = reg().majors.find(major);
    if (it != reg().majors.end())
        it->second.ssd = true;
}

void zmt_esx_vmklnx_block_init_done(int major) {
    std::lock_guard<std::mutex> l(reg().mu);
    auto it = reg().majors.find(major);
    if (it != reg().majors.end())
        it->second.init_done = true;
}

zmt_esx_block_device *zmt_esx_bdget(uint32_t dev) {
    std::lock_guard<std::mutex> l(reg().mu);
    for (zmt_esx_gendisk *d : reg().disks)
        if (ds(d)->bdev.bd_dev == dev) {
            ds(d)->refs++;
            return &ds(d)->bdev;
        }
    return nullptr;
}

void zmt_esx_bdput(zmt_esx_block_device *b) {
    if (!b)
        return;
    std::lock_guard<std::mutex> l(reg().mu);
    ds(b->bd_disk)->refs--;
    reg().cv.notify_all();
}

}  // extern "C"

namespace vmk::blk {

std::string node_path(const std::string &name) { return vmk::system_path("dev/" + name); }

namespace {
disk_info info_of(zmt_esx_gendisk *d) {
    disk_info i;
    i.name = d->disk_name;
    i.major = d->major;
    i.first_minor = d->first_minor;
    i.capacity = d->capacity;
    if (d->queue) {
        i.sector_size = d->queue->hardsect_size;
        i.max_sectors = d->queue->max_sectors;
    }
    auto it = reg().majors.find(d->major);
    if (it != reg().majors.end()) {
        i.sglimit = it->second.sglimit;
        i.ssd = it->second.ssd;
        i.init_done = it->second.init_done;
    }
    return i;
}

// The request's data in DMA-mapped host memory, cut into host bios of at
// most bio_bytes, each of page pieces.
bool build(request *r) {
    const size_t len = static_cast<size_t>(r->sectors) * 512;
    if (r->write)
        r->data.resize(len);
    else
        r->data.assign(len, 0);
    // Page-aligned, as a host's buffer pages are (plus the test's offset).
    r->host_buf = vmklnx_kmalloc(VMK_INVALID_HEAP_ID, len + r->misalign + k_page, 0);
    if (!r->host_buf)
        return false;
    uint8_t *base = data_start(r);
    if (r->write)
        memcpy(base, r->data.data(), len);
    const int dir = r->write ? DMA_TO_DEVICE : DMA_FROM_DEVICE;
    // Sizes first: the vectors must not move once bios point into them.
    size_t nvec = 0, nbio = 0;
    for (size_t off = 0; off < len; nbio++) {
        size_t end = std::min(len, off + r->bio_bytes);
        for (size_t p = off; p < end; nvec++)
            p = std::min(end, (reinterpret_cast<uintptr_t>(base + p) / k_page + 1) * k_page -
                                  reinterpret_cast<uintptr_t>(base));
        off = end;
    }
    r->vecs.clear();
    r->vecs.reserve(nvec);
    r->bios.assign(nbio, zmt_esx_bio{});
    size_t b = 0;
    for (size_t off = 0; off < len; b++) {
        size_t end = std::min(len, off + r->bio_bytes);
        zmt_esx_bio &bio = r->bios[b];
        bio.bi_io_vec = r->vecs.data() + r->vecs.size();
        bio.bi_size = static_cast<uint32_t>(end - off);
        bio.bi_private = r;
        for (size_t p = off; p < end;) {
            size_t q = std::min(end, (reinterpret_cast<uintptr_t>(base + p) / k_page + 1) * k_page -
                                         reinterpret_cast<uintptr_t>(base));
            dma_addr_t bus = dma_map_single(nullptr, base + p, q - p, dir);
            if (dma_mapping_error(nullptr, bus))
                return false;
            r->vecs.push_back({bus, static_cast<uint32_t>(q - p)});
            bio.bi_vcnt++;
            p = q;
        }
        if (b + 1 < nbio)
            bio.bi_next = &r->bios[b + 1];
        off = end;
    }
    return true;
}
}  // namespace

// A call on an open handle's disk: false once the disk was deleted.
static bool enter_call(zmt_esx_block_device *b) {
    std::lock_guard<std::mutex> l(reg().mu);
    disk_state *s = ds(b->bd_disk);
    if (!s->added)
        return false;
    s->refs++;
    return true;
}

// The handle closes; the last one frees a disk already put.
static void drop_handle(node_handle *h) {
    zmt_esx_gendisk *d = h->bdev->bd_disk;
    h->bdev = nullptr;
    bool free_it = false;
    {
        std::lock_guard<std::mutex> l(reg().mu);
        free_it = --ds(d)->opens == 0 && ds(d)->put;
    }
    if (free_it) {
        delete ds(d);
        delete d;
    }
}

std::vector<disk_info> disks() {
    std::lock_guard<std::mutex> l(reg().mu);
    std::vector<disk_info> out;
    for (zmt_esx_gendisk *d : reg().disks)
        out.push_back(info_of(d));
    return out;
}

bool find_disk(const std::string &name, disk_info *out) {
    std::lock_guard<std::mutex> l(reg().mu);
    zmt_esx_gendisk *d = find_locked(name);
    if (d && out)
        *out = info_of(d);
    return d != nullptr;
}

int submit(const std::string &disk, request *r) {
    registry &g = reg();
    zmt_esx_queue *q = nullptr;
    {
        std::lock_guard<std::mutex> l(g.mu);
        zmt_esx_gendisk *d = find_locked(disk);
        if (!d || !d->queue || qs(d->queue)->stopped)
            return -ENODEV;
        q = d->queue;
        if (r->sectors == 0 || (q->max_sectors && r->sectors > q->max_sectors) || r->bio_bytes == 0 ||
            r->bio_bytes % 512)
            return -EINVAL;
        qs(q)->callers++;
    }
    auto leave = [&] {
        std::lock_guard<std::mutex> l(g.mu);
        qs(q)->callers--;
        g.cv.notify_all();
    };
    r->disk = disk;
    r->error = 0;
    r->ended.store(0);
    if (!build(r)) {
        release_data(r);
        leave();
        return -ENOMEM;
    }
    if (q->max_phys_segments && r->vecs.size() > q->max_phys_segments) {
        release_data(r);
        leave();
        return -EINVAL;
    }
    r->rq = zmt_esx_request{};
    r->rq.cmd_flags = (r->write ? ZMT_ESX_REQ_WRITE : 0) | (r->fua ? ZMT_ESX_REQ_FUA : 0);
    r->rq.sector = r->sector;
    r->rq.nr_sectors = r->sectors;
    r->rq.bio = r->bios.empty() ? nullptr : &r->bios[0];
    r->rq.q = q;
    r->rq.special = r;
    {
        std::lock_guard<std::mutex> l(g.mu);
        qs(q)->queued.push_back(&r->rq);
    }
    q->request_fn(q);
    leave();
    return 0;
}

int execute(const std::string &disk, request *r) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    auto prev = std::move(r->on_done);
    r->on_done = [&](request *) {
        std::lock_guard<std::mutex> l(m);
        done = true;
        cv.notify_all();
    };
    int rc = submit(disk, r);
    if (rc == 0) {
        std::unique_lock<std::mutex> l(m);
        cv.wait(l, [&] { return done; });
    }
    r->on_done = std::move(prev);
    return rc;
}

int node_open(const std::string &disk, node_handle *h) {
    zmt_esx_block_device *b = nullptr;
    {
        std::lock_guard<std::mutex> l(reg().mu);
        zmt_esx_gendisk *d = find_locked(disk);
        if (!d)
            return -ENODEV;
        b = &ds(d)->bdev;
        ds(d)->refs++;
        ds(d)->opens++;
    }
    h->bdev = b;
    h->inode.i_bdev = b;
    h->file.private_data = nullptr;
    const zmt_esx_block_device_operations *ops = b->bd_disk->fops;
    int rc = ops && ops->open ? ops->open(&h->inode, &h->file) : 0;
    zmt_esx_bdput(b);
    if (rc)
        drop_handle(h);
    return rc;
}

int node_ioctl(node_handle *h, unsigned cmd, unsigned long arg) {
    if (!h->bdev || !enter_call(h->bdev))
        return -ENODEV;
    const zmt_esx_block_device_operations *ops = h->bdev->bd_disk->fops;
    int rc = ops && ops->ioctl ? ops->ioctl(&h->inode, &h->file, cmd, arg) : -ENOTTY;
    zmt_esx_bdput(h->bdev);
    return rc;
}

int node_release(node_handle *h) {
    if (!h->bdev)
        return -ENODEV;
    int rc = -ENODEV;
    if (enter_call(h->bdev)) {
        const zmt_esx_block_device_operations *ops = h->bdev->bd_disk->fops;
        rc = ops && ops->release ? ops->release(&h->inode, &h->file) : 0;
        zmt_esx_bdput(h->bdev);
    }
    drop_handle(h);
    return rc;
}

}  // namespace vmk::blk
