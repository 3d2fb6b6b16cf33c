// The SCSI mid-layer stand-in: hosts and devices of the drivers, commands
// handed to a driver's queue-command entry and ended by its done callback,
// host-busy retries, and the error-handler entries for aborts and resets.
#include <vmk/dma.h>
#include <vmk/heap.h>
#include <vmk/mem.h>
#include <vmk/scsi.h>
#include <vmk/scsi_initiator.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// A device object holds a counted reference on its host, so a host_impl outlives each device_impl
// that points to it. The vmk_scsi_host_put of the driver may therefore come before the last device
// is let go.
struct host_impl;

struct device_impl {
    // Must stay the first member: impl_of turns a vmk_scsi_device pointer back into its
    // device_impl by a plain cast.
    vmk_scsi_device pub{};
    host_impl *host = nullptr;
    int refs = 1;          // the host's own reference while added
    // Set once under g_lock and never cleared. The lookups skip such a device, while its memory
    // stays until refs reaches 0.
    bool removed = false;
    int dispatching = 0;   // submitters inside the driver's queuecommand
};

struct host_impl {
    // Must stay the first member, for the same cast in impl_of.
    vmk_scsi_host pub{};
    vmk_scsi_adapter adapter{};
    bool added = false;
    int refs = 1;          // the driver's reference, plus one per device object
    std::vector<device_impl *> devices;
};

// Guards g_hosts, the device lists, the reference counts and the added, removed and dispatching
// fields. It is not recursive and is not held across calls into a driver or on_done, since those
// may come back into functions that take it.
std::mutex g_lock;
std::condition_variable g_dispatch_done;  // a device's dispatching count fell
thread_local device_impl *t_dispatching = nullptr;  // this thread is in its queuecommand
std::atomic<unsigned> g_double_ends{0};
std::vector<host_impl *> g_hosts;  // added hosts

// Valid only for pointers that vmk_scsi_host_alloc returned, as the cast assumes an enclosing
// host_impl.
host_impl *impl_of(vmk_scsi_host *h) { return reinterpret_cast<host_impl *>(h); }
device_impl *impl_of(vmk_scsi_device *d) { return reinterpret_cast<device_impl *>(d); }

// g_lock held.
void host_unref_locked(host_impl *h, std::vector<host_impl *> *free_list) {
    // The host is only queued here. Callers pass the list to free_hosts once they have released
    // g_lock.
    if (--h->refs == 0)
        free_list->push_back(h);
}

void free_hosts(const std::vector<host_impl *> &list) {
    for (host_impl *h : list) {
        free(h->pub.hostdata);
        delete h;
    }
}

// g_lock held.
void device_unref_locked(device_impl *d, std::vector<host_impl *> *free_hosts_list) {
    if (--d->refs > 0)
        return;
    // Read before the delete, because the device's reference on its host is dropped last and may
    // be the final one.
    host_impl *h = d->host;
    delete d;
    host_unref_locked(h, free_hosts_list);
}

// g_lock held: a referenced device that is added and not removed.
device_impl *find_locked(const vmk::scsi::device_key &key) {
    // Only channel 0 is searched, as a device_key carries no channel.
    for (host_impl *h : g_hosts)
        for (device_impl *d : h->devices)
            if (!d->removed && d->pub.channel == 0 && d->pub.id == key.id && d->pub.lun == key.lun) {
                // Taken under the same lock as the search, so the device cannot go away between
                // being found and being used. The caller pays it back with put_device.
                d->refs++;
                return d;
            }
    return nullptr;
}

// Takes g_lock itself, so it must not be called with the lock held; code that holds it uses
// device_unref_locked.
void put_device(device_impl *d) {
    std::vector<host_impl *> dead;
    {
        std::lock_guard<std::mutex> g(g_lock);
        device_unref_locked(d, &dead);
    }
    free_hosts(dead);
}

// Every direction other than the two one-way ones, VMK_SCSI_DIR_NONE included, maps as
// bidirectional. Mapping and unmapping both derive the value here, so data_direction must not
// change while a request is outstanding.
int dma_dir(uint32_t d) {
    return d == VMK_SCSI_DIR_TO_DEVICE ? DMA_TO_DEVICE : d == VMK_SCSI_DIR_FROM_DEVICE ? DMA_FROM_DEVICE
                                                                                       : DMA_BIDIRECTIONAL;
}

// The command's data lives in host memory mapped for DMA, as a hypervisor
// hands it to a driver: the element's address is its bus address.
bool map_data(vmk::scsi::request *r) {
    uint32_t len = r->cmd.request_bufflen;
    r->host_buf = nullptr;
    r->elem.addr = 0;
    r->elem.length = len;
    // A command without data succeeds with host_buf left null, which later makes unmap_data return
    // at once.
    if (!len)
        return true;
    r->host_buf = vmklnx_kmalloc(VMK_INVALID_HEAP_ID, len, 0);
    if (!r->host_buf)
        return false;
    // Copied before the mapping, which hands the buffer to the device. It is done for reads too,
    // so bytes the device leaves untouched come back with their earlier contents. data must hold
    // at least request_bufflen bytes.
    memcpy(r->host_buf, r->data.data(), len);
    dma_addr_t bus = dma_map_single(nullptr, r->host_buf, len, dma_dir(r->cmd.data_direction));
    if (dma_mapping_error(nullptr, bus)) {
        vmklnx_kfree(VMK_INVALID_HEAP_ID, r->host_buf);
        r->host_buf = nullptr;
        return false;
    }
    r->elem.addr = bus;
    return true;
}

void unmap_data(vmk::scsi::request *r) {
    if (!r->host_buf)
        return;
    uint32_t len = r->cmd.request_bufflen;
    // A driver that put the element into its own scatter list owns the
    // mapping from then on and has unmapped it; one that answered from
    // memory left it to the mid-layer.
    if (vmk::dma_mapping_live(r->elem.addr, len))
        dma_unmap_single(nullptr, r->elem.addr, len, dma_dir(r->cmd.data_direction));
    // Copies the full length whatever the residual: with request_bufflen 4096 and resid 512, all
    // 4096 bytes return and transferred() reports 3584. It has to follow the unmap, after which
    // the CPU may read what the device wrote.
    memcpy(r->data.data(), r->host_buf, len);
    vmklnx_kfree(VMK_INVALID_HEAP_ID, r->host_buf);
    r->host_buf = nullptr;
}

// Gives null for an address that has no host virtual address, which the scatter-gather copies turn
// into VMK_FAILURE.
void *elem_va(const vmk_sg_elem &e) {
    vmk_VA va = 0;
    if (vmk_MA2VA(e.addr, &va) != VMK_OK)
        return nullptr;
    return reinterpret_cast<void *>(va);
}

// The done callback handed to each queuecommand; submit also calls it directly for a device that
// has gone. It finds the request through cmd->initiator, which submit sets.
void mid_done(vmk_scsi_cmnd *cmd) {
    auto *r = static_cast<vmk::scsi::request *>(cmd->initiator);
    // The atomic exchange lets one end through even when two threads end the command together; the
    // loser touches neither the data nor the device reference.
    if (r->ended.exchange(1)) {
        fprintf(stderr, "scsi: command 0x%02x ended twice; the second end is ignored\n",
                cmd->cmnd[0]);
        g_double_ends++;
        return;
    }
    // Moved to a local because r cannot be read after on_done, yet the device reference is to be
    // dropped after it.
    auto *d = static_cast<device_impl *>(r->dev);
    r->dev = nullptr;
    // Must come before on_done, which expects the data-in bytes in r->data.
    unmap_data(r);
    // Calling a copy keeps the callable alive even when the callback destroys the request that
    // held the original.
    auto fn = r->on_done;  // r may be freed by on_done
    if (fn)
        fn(r);
    if (d)
        put_device(d);
}

// which selects the handler: 0 for the device, 1 for the bus, any other value for the host. The
// device reference is held until the handler returns.
int run_eh(const vmk::scsi::device_key &key, int which) {
    device_impl *d;
    {
        std::lock_guard<std::mutex> g(g_lock);
        d = find_locked(key);
    }
    if (!d)
        return -ENODEV;
    // The handlers take a command, but a reset has none, so a blank one carries just the device.
    // It lives on this stack and has no initiator, so a driver must neither keep it nor pass it to
    // mid_done.
    vmk_scsi_cmnd probe{};
    probe.device = &d->pub;
    const vmk_scsi_host_template *t = d->host->pub.hostt;
    int (*fn)(vmk_scsi_cmnd *) = which == 0   ? t->eh_device_reset_handler
                                 : which == 1 ? t->eh_bus_reset_handler
                                              : t->eh_host_reset_handler;
    int rc = fn ? fn(&probe) : VMK_SCSI_EH_FAILED;
    put_device(d);
    return rc;
}

}  // namespace

extern "C" {

vmk_scsi_host *vmk_scsi_host_alloc(const vmk_scsi_host_template *t, size_t priv) {
    auto *h = new (std::nothrow) host_impl;
    if (!h)
        return nullptr;
    h->pub.hostt = t;
    h->pub.adapter = &h->adapter;
    // calloc may return null for a size of 0, which would look like a failed allocation, so at
    // least one byte is asked for.
    h->pub.hostdata = calloc(1, priv ? priv : 1);
    if (!h->pub.hostdata) {
        delete h;
        return nullptr;
    }
    return &h->pub;
}

int vmk_scsi_add_host(vmk_scsi_host *host, void *) {
    host_impl *h = impl_of(host);
    std::lock_guard<std::mutex> g(g_lock);
    if (h->added)
        return -EEXIST;
    h->added = true;
    // This entry takes no reference, so a host has to be removed before its last reference is put.
    g_hosts.push_back(h);
    return 0;
}

void vmk_scsi_remove_host(vmk_scsi_host *host) {
    host_impl *h = impl_of(host);
    std::vector<host_impl *> dead;
    {
        std::lock_guard<std::mutex> g(g_lock);
        for (auto it = g_hosts.begin(); it != g_hosts.end(); ++it)
            if (*it == h) {
                g_hosts.erase(it);
                break;
            }
        h->added = false;
        // Drops the reference that being added gave each device. One still referenced elsewhere
        // stays allocated, and a submitter retrying on it sees removed and ends its request.
        for (device_impl *d : h->devices)
            if (!d->removed) {
                d->removed = true;
                device_unref_locked(d, &dead);
            }
        h->devices.clear();
    }
    free_hosts(dead);
}

void vmk_scsi_host_put(vmk_scsi_host *host) {
    host_impl *h = impl_of(host);
    std::vector<host_impl *> dead;
    {
        std::lock_guard<std::mutex> g(g_lock);
        host_unref_locked(h, &dead);
    }
    free_hosts(dead);
}

int vmk_scsi_add_device(vmk_scsi_host *host, uint32_t channel, uint32_t id, uint32_t lun) {
    host_impl *h = impl_of(host);
    std::lock_guard<std::mutex> g(g_lock);
    if (!h->added)
        return -ENODEV;
    // max_channel is the highest valid channel, whereas max_id and max_lun are counts, with 0
    // meaning no limit. With max_channel 0 and max_id 1, channel 0 id 0 is accepted, but channel 1
    // or id 1 gives -EINVAL.
    if (channel > h->pub.max_channel || (h->pub.max_id && id >= h->pub.max_id) ||
        (h->pub.max_lun && lun >= h->pub.max_lun))
        return -EINVAL;
    // A removed device may still be in the list while its removal waits, and does not block its
    // address from being added again.
    for (device_impl *d : h->devices)
        if (!d->removed && d->pub.channel == channel && d->pub.id == id && d->pub.lun == lun)
            return -EEXIST;
    auto *d = new (std::nothrow) device_impl;
    if (!d)
        return -ENOMEM;
    d->pub.host = host;
    d->pub.channel = channel;
    d->pub.id = id;
    d->pub.lun = lun;
    d->pub.queue_depth = 1;
    d->host = h;
    // The device object's reference on the host, returned by device_unref_locked when the object
    // is deleted.
    h->refs++;
    h->devices.push_back(d);
    return 0;
}

// Unlike find_locked, this searches the given channel of one host. The caller owes a
// vmk_scsi_device_put for a non-null result.
vmk_scsi_device *vmk_scsi_device_lookup(vmk_scsi_host *host, uint32_t channel, uint32_t id,
                                        uint32_t lun) {
    host_impl *h = impl_of(host);
    std::lock_guard<std::mutex> g(g_lock);
    for (device_impl *d : h->devices)
        if (!d->removed && d->pub.channel == channel && d->pub.id == id && d->pub.lun == lun) {
            d->refs++;
            return &d->pub;
        }
    return nullptr;
}

void vmk_scsi_device_put(vmk_scsi_device *dev) {
    if (dev)
        put_device(impl_of(dev));
}

void vmk_scsi_remove_device(vmk_scsi_device *dev) {
    device_impl *d = impl_of(dev);
    std::vector<host_impl *> dead;
    {
        std::unique_lock<std::mutex> g(g_lock);
        // A second removal returns here, so the host's reference is not dropped twice.
        if (d->removed)
            return;
        // Set before the wait so that no new submitter can enter queuecommand and the count can
        // only fall.
        d->removed = true;
        // A removal from inside the device's own queuecommand waits only
        // for the other submitters.
        const int own = t_dispatching == d ? 1 : 0;
        g_dispatch_done.wait(g, [d, own] { return d->dispatching == own; });
        auto &v = d->host->devices;
        // The device may be missing from the list, since vmk_scsi_remove_host can clear it while
        // this thread waits without the lock.
        for (auto it = v.begin(); it != v.end(); ++it)
            if (*it == d) {
                v.erase(it);
                break;
            }
        device_unref_locked(d, &dead);
    }
    free_hosts(dead);
}

// A depth of 0 or less leaves the old value. The depth is only recorded: submit does not limit
// commands by it.
void vmk_scsi_adjust_queue_depth(vmk_scsi_device *dev, int, int depth) {
    if (dev && depth > 0)
        dev->queue_depth = static_cast<uint32_t>(depth);
}

void vmk_scsi_host_for_each_device(vmk_scsi_host *host, void (*fn)(vmk_scsi_device *, void *),
                                   void *arg) {
    host_impl *h = impl_of(host);
    std::vector<device_impl *> list;
    {
        std::lock_guard<std::mutex> g(g_lock);
        // Works on a copy so that fn runs without g_lock and may call functions that take it.
        list = h->devices;
    }
    for (device_impl *d : list)
        fn(&d->pub, arg);
}

// Fills the elements in order. With two elements of 4096 bytes and len 5000 it copies 4096, then
// 904, and returns VMK_OK; with only the first element, 904 bytes remain and it returns
// VMK_FAILURE with the 4096 already written. A null array succeeds only for len 0.
int vmk_SgCopyTo(vmk_sg_array *sg, const void *buf, size_t len) {
    const auto *src = static_cast<const uint8_t *>(buf);
    for (uint32_t i = 0; sg && i < sg->num_elems && len; i++) {
        size_t n = sg->elem[i].length < len ? sg->elem[i].length : len;
        void *va = elem_va(sg->elem[i]);
        if (!va)
            return VMK_FAILURE;
        memcpy(va, src, n);
        src += n;
        len -= n;
    }
    return len ? VMK_FAILURE : VMK_OK;
}

// The reverse of vmk_SgCopyTo, with the same element order and the same partial copy on failure.
int vmk_SgCopyFrom(void *buf, vmk_sg_array *sg, size_t len) {
    auto *dst = static_cast<uint8_t *>(buf);
    for (uint32_t i = 0; sg && i < sg->num_elems && len; i++) {
        size_t n = sg->elem[i].length < len ? sg->elem[i].length : len;
        const void *va = elem_va(sg->elem[i]);
        if (!va)
            return VMK_FAILURE;
        memcpy(dst, va, n);
        dst += n;
        len -= n;
    }
    return len ? VMK_FAILURE : VMK_OK;
}

}  // extern "C"

namespace vmk::scsi {

std::vector<device_info> devices() {
    std::vector<device_info> out;
    std::lock_guard<std::mutex> g(g_lock);
    for (host_impl *h : g_hosts)
        for (device_impl *d : h->devices) {
            if (d->removed || d->pub.channel != 0)
                continue;
            device_info i;
            i.key = {d->pub.id, d->pub.lun};
            // strnlen bounds the name by its field, as a name that fills the whole array has no
            // terminating zero.
            i.adapter = h->pub.use_adapter_name ? std::string(h->pub.adapter_name,
                                                              strnlen(h->pub.adapter_name,
                                                                      sizeof h->pub.adapter_name))
                                                : std::string(h->pub.hostt->name ? h->pub.hostt->name : "");
            out.push_back(i);
        }
    std::sort(out.begin(), out.end(), [](const device_info &a, const device_info &b) {
        return a.key.id != b.key.id ? a.key.id < b.key.id : a.key.lun < b.key.lun;
    });
    return out;
}

void prepare(request *r, const uint8_t *cdb, uint32_t cdb_len, uint32_t dir, uint32_t length) {
    // Clears what a previous use left behind: a 6-byte CDB leaves bytes 6 to 15 zero.
    memset(r->cmd.cmnd, 0, sizeof r->cmd.cmnd);
    memcpy(r->cmd.cmnd, cdb, cdb_len > VMK_SCSI_CDB_SIZE ? VMK_SCSI_CDB_SIZE : cdb_len);
    r->cmd.cmd_len = cdb_len;
    r->cmd.data_direction = dir;
    r->cmd.request_bufflen = length;
    // Resizing keeps the bytes already present and zero-fills any growth.
    r->data.resize(length);
}

int submit(const device_key &key, request *r) {
    device_impl *d;
    {
        std::lock_guard<std::mutex> g(g_lock);
        d = find_locked(key);
    }
    if (!d)
        return -ENODEV;
    // The host's transfer limit, in 512-byte sectors (0: none): a larger
    // command never reaches the driver, as the block layer refuses a request
    // past its queue's limit.
    const uint32_t max_sectors = d->host->pub.hostt->max_sectors;
    // With max_sectors 128 the limit is 65536 bytes: exactly that much passes, one byte more gives
    // -EINVAL.
    if (max_sectors && r->cmd.request_bufflen > uint64_t{max_sectors} * 512) {
        put_device(d);
        return -EINVAL;
    }
    // From here the request owns the reference find_locked took, and mid_done releases it. All of
    // this is set before queuecommand, which may end the command before it returns.
    r->dev = d;
    // Reset on each submit so that a finished request can be sent again.
    r->ended.store(0);
    r->cmd.device = &d->pub;
    r->cmd.initiator = r;
    r->cmd.resid = 0;
    r->cmd.result = 0;
    memset(r->cmd.sense_buffer, 0, sizeof r->cmd.sense_buffer);
    if (!map_data(r)) {
        put_device(d);
        r->dev = nullptr;
        return -ENOMEM;
    }
    r->sg.elem = &r->elem;
    r->sg.num_elems = r->cmd.request_bufflen ? 1 : 0;
    r->cmd.sg = &r->sg;
    const vmk_scsi_host_template *t = d->host->pub.hostt;
    for (;;) {
        // A removed device takes no more commands, and its removal waits
        // for those already in queuecommand, as a real mid-layer quiesces
        // the device's queue before it lets the device go: the driver may
        // free its unit once the removal has returned.
        bool gone;
        {
            // The check and the count share one hold of the lock. Either this thread sees removed,
            // or the removal sees the count and waits for it.
            std::lock_guard<std::mutex> g(g_lock);
            gone = d->removed;
            if (!gone)
                d->dispatching++;
        }
        if (gone) {
            // Host byte 0x01 makes the result 0x10000. The request ends through on_done like any
            // other, hence the return of 0 rather than an error.
            r->cmd.result = VMK_DID_NO_CONNECT << 16;
            mid_done(&r->cmd);
            return 0;
        }
        // Saved and restored because a driver's queuecommand may itself submit to another device
        // on this thread.
        device_impl *const outer = t_dispatching;
        t_dispatching = d;
        // Called without g_lock, since the driver may call mid_done from inside, and that takes
        // the lock to drop the device. After a return other than host-busy, r may already be freed
        // and must not be touched.
        int rc = t->queuecommand(&r->cmd, mid_done);
        t_dispatching = outer;
        {
            std::lock_guard<std::mutex> g(g_lock);
            if (--d->dispatching == 0)
                g_dispatch_done.notify_all();
        }
        if (rc != VMK_SCSI_MLQUEUE_HOST_BUSY)
            return 0;
        // Blocks the submitting thread, so submit needs a context that may sleep. The mapping and
        // the device reference carry over to the next try.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Needs no device reference, as the limit is read while g_lock is held. It is the same product
// submit checks against.
uint64_t max_transfer_bytes(const device_key &key) {
    std::lock_guard<std::mutex> g(g_lock);
    for (host_impl *h : g_hosts)
        for (device_impl *d : h->devices)
            if (!d->removed && d->pub.channel == 0 && d->pub.id == key.id && d->pub.lun == key.lun)
                return uint64_t{h->pub.hostt->max_sectors} * 512;
    return 0;
}

int abort(request *r) {
    // The device is held across the handler, as the error handler holds
    // it: the request's own reference goes with its end, which may come
    // meanwhile. An end drops that reference under g_lock after it marked
    // the request ended, so a request seen not ended here still holds it.
    device_impl *d;
    {
        std::lock_guard<std::mutex> g(g_lock);
        d = r->ended.load() ? nullptr : static_cast<device_impl *>(r->dev);
        if (d)
            d->refs++;
    }
    if (!d)
        return VMK_SCSI_EH_SUCCESS;
    const vmk_scsi_host_template *t = d->host->pub.hostt;
    // Calls only the driver's handler; the request still ends through mid_done. The caller must
    // keep r allocated meanwhile, because the handler works on r->cmd.
    const int rc = t->eh_abort_handler ? t->eh_abort_handler(&r->cmd) : VMK_SCSI_EH_FAILED;
    put_device(d);
    return rc;
}

unsigned double_ends() { return g_double_ends.load(); }

int lun_reset(const device_key &key) { return run_eh(key, 0); }
int target_reset(const device_key &key) { return run_eh(key, 1); }
int host_reset(const device_key &key) { return run_eh(key, 2); }

int execute(const device_key &key, request *r) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    // Replaces any on_done the caller had set.
    r->on_done = [&](request *) {
        // Notifying with the mutex held keeps execute from returning, and destroying m and cv,
        // while the callback still uses them.
        std::lock_guard<std::mutex> g(m);
        done = true;
        cv.notify_all();
    };
    int rc = submit(key, r);
    // on_done does not run after an error, so waiting here would never finish.
    if (rc)
        return rc;
    std::unique_lock<std::mutex> g(m);
    // The flag covers a command that ended inside submit, before this wait began.
    cv.wait(g, [&] { return done; });
    return 0;
}

}  // namespace vmk::scsi
