// Attach and detach of a channel's block device, the metadata checkpoint of
// a clean detach, and the attached-device list.
#include <errno.h>

#include "datapath/zmt_attach.h"
#include "datapath/zmt_gc.h"
#include "datapath/zmt_frontend.h"

#include <zamtrel/zmt_ioctl.h>

#include "kzmt_errors.h"
#include "kzmt_lock.h"
#include "kzmt_log.h"
#include "kzmt_mem.h"
#include "kzmt_time.h"
#include "channel/zmt_channel.h"
#include "channel/zmt_req_engine.h"
#include "channel/zmt_request.h"
#include "datapath/zmt_bio.h"
#include "datapath/zmt_blk_file.h"
#include "datapath/zmt_device.h"
#include "datapath/zmt_fwdmap.h"
#include "store/log/zmt_atomic_note.h"
#include "store/log/zmt_log.h"
#include "store/log/zmt_log_init.h"
#include "store/log/zmt_log_note_write.h"
#include "store/log/zmt_log_pool.h"
#include "store/log/zmt_log_state.h"
#include "store/meta/zmt_leb_record.h"
#include "store/meta/zmt_mblk.h"
#include "store/meta/zmt_mdtree.h"
#include "store/meta/zmt_vbm_rec.h"
#include "store/format/zmt_format.h"
#include "store/scan/zmt_eb_scan.h"
#include "store/scan/zmt_log_scan.h"

namespace {

zamtrel_spinlock g_list_lock;   // "zmt_attach_list": the attached-device list
u8 g_list_ready;
u8 g_stopping;                  // the layer stops: no attach links a device
struct zmt_device_link g_devices = {&g_devices, &g_devices, nullptr};
const struct zmt_attach_card_ops *g_card_ops;

void note_attach_result(struct zamtrel_channel *ch, int rc)
{
    const struct zmt_attach_card_ops *ops = __atomic_load_n(&g_card_ops, __ATOMIC_ACQUIRE);
    if (ops && ops->attach_result && rc != -EAGAIN)
        ops->attach_result(ch, rc);
}

void list_del(struct zmt_device *dev)
{
    zamtrel_spin_lock_irqsave(&g_list_lock);
    if (dev->link.next) {
        dev->link.next->prev = dev->link.prev;
        dev->link.prev->next = dev->link.next;
    }
    dev->link.next = dev->link.prev = nullptr;
    zamtrel_spin_unlock_irqrestore(&g_list_lock);
}

// A barrier on the flush queue: everything appended before it is on the
// media when it completes.
int flush_barrier(struct zamtrel_channel *ch)
{
    struct zamtrel_ioctx *ctx = brevon_request_get(ch, 1);
    if (!ctx)
        return -ENOMEM;
    ctx->request->type = BREVON_REQ_BARRIER;
    ctx->request->length = 0;
    zmt_request_set_flush_queue(ctx->request, 2);
    return zmt_request_issue_sync_cb(ctx, nullptr, nullptr, nullptr);
}

void free_device(struct zmt_device *dev)
{
    if (dev->locks_ready) {
        zamtrel_destroy_spin(&dev->stats_lock);
        zamtrel_destroy_spin(&dev->istats_lock);
        zamtrel_destroy_spin(&dev->kinfo.stats_lock);
        zamtrel_condvar_destroy(&dev->state.cv);
        zamtrel_destroy_spin(&dev->state.lock);
    }
    kzmt_free(dev, sizeof(*dev));
}

// Undoes the log side of an attach (also a partial one).
void release_log(struct zmt_device *dev, bool log_up)
{
    struct zmt_log *log = &dev->data_log;
    if (log_up) {
        zmt_log_md_writes_wait(log);
        zmt_vbm_release_requests(log);
    }
    if (dev->mdtree)
        zmt_mdtree_destroy(dev->mdtree);
    dev->mdtree = nullptr;
    log->mdtree = nullptr;
    if (log_up)
        zmt_log_teardown(log);
    if (log->lebs)
        zmt_log_lebs_destroy(log);
    dev->lebs = nullptr;
}

u64 valid_packets(const struct zmt_log *log)
{
    u64 v = 0;
    const u32 end = (u32)log->first_leb + log->leb_count;
    for (u32 l = log->first_leb; l < end && l < log->chan_lebs; l++)
        v += log->lebs[l].valid_packets;
    return v;
}

u64 free_packets(const struct zmt_log *log) { return __atomic_load_n(&log->free_packets, __ATOMIC_SEQ_CST); }

// The checkpoint about to be written: its progress counts up to its size.
bool checkpoint_fits(struct zmt_log *log, u64 meta, u64 reserve)
{
    if (meta + reserve > free_packets(log))
        return false;
    log->attach_scanned = 0;
    log->attach_total = (u32)(meta < 0xFFFFFFFFull ? meta : 0xFFFFFFFFull);
    return true;
}

// The map packed into full blocks. A compaction that fails may leave the
// map half rebuilt: nothing of it is saved then.
bool compacted(struct zmt_device *dev)
{
    const int rc = zmt_mdtree_compact(dev->mdtree, 100);
    if (rc)
        kzmt_print(KZMT_ERR "%s: metadata compaction failed (%d). Rescan will be required on next attach\n",
                   dev->name, rc);
    return rc == 0;
}

// Whether the checkpoint fits into the free log space: the metadata, with a
// reserve of 3 LEBs, must fit, first as it is, then compacted, then after
// grooming with the log COMPACTING. Grooming is paused on entry. A false
// answer leaves the metadata unsaved and the next attach rescans.
bool make_room_for_checkpoint(struct zmt_device *dev)
{
    struct zmt_log *log = &dev->data_log;
    const u64 ppl = log->packets_per_leb;
    const u64 reserve = 3 * ppl;
    u64 valid = valid_packets(log);
    u64 meta = zmt_log_metadata_size(log);
    if (checkpoint_fits(log, meta, reserve))
        return true;
    if (!compacted(dev))
        return false;
    meta = zmt_log_metadata_size(log);
    if (checkpoint_fits(log, meta, reserve))
        return true;
    kzmt_print(KZMT_INFO "%s: Compacted metadata does not fit into available free space. Grooming to free more.\n",
               dev->name);
    if (!zmt_transition_state(&log->state, ZMT_LOG_COMPACTING, 1, ZMT_LOG_RUNNING)) {
        kzmt_print(KZMT_ERR "%s: Unable to transition log into compaction\n", dev->name);
        return false;
    }
    const struct zmt_chan_engine *e = zmt_engine(log->channel);
    const u32 data_bytes = log->eb_layout.packet_bytes;
    for (;;) {
        kzmt_print(KZMT_INFO "%s: Compaction grooming: used: %lu valid: %lu free: %lu metadata: %lu runway: %lu\n",
                   dev->name, (unsigned long)log->used_packets, (unsigned long)valid,
                   (unsigned long)free_packets(log), (unsigned long)meta,
                   (unsigned long)zmt_log_runway(log));
        u64 needed = meta + valid + reserve;
        if (e && e->footer_mode == 1 && data_bytes)
            needed += (8 * needed + data_bytes - 1) / data_bytes;
        const u64 available = zmt_log_available_packets(log);
        if (available < needed) {
            kzmt_print(KZMT_INFO "%s: Not enough room to save metadata: required %lu, available: %lu\n", dev->name,
                       (unsigned long)needed, (unsigned long)available);
            return false;
        }
        if (!zmt_gc_grooming_enabled(log)) {
            kzmt_print(KZMT_INFO "%s: Not enough room to store metadata and groomer is disabled\n", dev->name);
            kzmt_print(KZMT_INFO "%s: Rescan will be required on next attach\n", dev->name);
            return false;
        }
        const int rc = zmt_gc_compact_for_metadata(dev, meta + reserve);
        if (rc < 0) {
            kzmt_print(KZMT_INFO "%s: Compacting log failed with result %d (%s)...\n", dev->name, rc,
                       izmt_strerror(rc));
            return false;
        }
        u64 meta2 = zmt_log_metadata_size(log);
        if (meta2 > meta) {
            if (!compacted(dev))
                return false;
            meta2 = zmt_log_metadata_size(log);
        }
        if (log->state.state != ZMT_LOG_COMPACTING)
            return false;
        if (checkpoint_fits(log, meta2, reserve))
            return true;
        if (meta >= meta2) {
            kzmt_print(KZMT_ERR "%s: Metadata and log compaction has failed to produce enough room to save "
                                "metadata. Giving up.\n",
                       dev->name);
            return false;
        }
        kzmt_print(KZMT_INFO "%s: Compacting log retry due to meta data change ...\n", dev->name);
        valid = valid_packets(log);
        meta = zmt_log_metadata_size(log);
    }
}

// The channel forgets its device: under the client lock, so that a
// command looking the device up either finds it with its gate still
// answering or finds none.
// The device's info directory with its log's and groomer's nodes, once the
// agents run. A directory that cannot be made leaves the device without one;
// the attach goes on.
void publish_info(struct zmt_device *dev)
{
    struct zmt_blk_kinfo *ki = &dev->kinfo;
    kzmt_snprintf(ki->name, sizeof ki->name, "%s", dev->dev_name);
    ki->device = dev;
    ki->channel = dev->channel;
    ki->log = &dev->data_log;
    ki->map = dev->mdtree;
    const int rc = zmt_blk_kinfo_create(ki);
    if (rc)
        kzmt_print(KZMT_ERR "%s: no info directory for %s (%d)\n", dev->name, dev->dev_name, rc);
}

// The attach's claim on the channel against low-level access ends.
void release_claim(struct zamtrel_channel *ch)
{
    zamtrel_mutex_lock(&ch->coarse_mutex);
    ch->client_attached = 0;
    zamtrel_mutex_unlock(&ch->coarse_mutex);
}

void unlink_client(struct zamtrel_channel *ch)
{
    zamtrel_spin_lock_irqsave(&ch->client_lock);
    ch->client = nullptr;
    ch->client_name = nullptr;
    ch->client_kind = ZMT_CLIENT_KIND_NONE;
    zamtrel_spin_unlock_irqrestore(&ch->client_lock);
    release_claim(ch);
}

}  // namespace

const struct zmt_attach_card_ops *zmt_set_attach_card_ops(const struct zmt_attach_card_ops *ops)
{
    return __atomic_exchange_n(&g_card_ops, ops, __ATOMIC_ACQ_REL);
}

int zmt_attach_check_geometry(const struct zmt_log_info *info, struct zamtrel_channel *ch)
{
    const char *name = zmt_chan_name(ch);
    struct zamtrel_ioctl_format_defaults g = {};
    g.sector_size = info->sector_size;
    if (zmt_format_compute_geometry(ch, &g)) {
        kzmt_print(KZMT_ERR "%s: *** Unable to attach, invalid geometry limits.\n", name);
        return -EINVAL;
    }
    // The product cannot wrap: a sector count past the limit over the
    // sector size is too big whatever it multiplies to.
    const u64 ss = info->sector_size ? info->sector_size : 1;
    if (info->capacity > g.lba_space_bytes / ss || info->capacity * ss > g.lba_space_bytes) {
        kzmt_print(KZMT_ERR "%s: Unable to attach, formatted too big for OS limit of %lu bytes\n", name,
                   (unsigned long)g.lba_space_bytes);
        return -EFBIG;
    }
    return 0;
}

void zmt_attach_layer_init(void)
{
    if (!g_list_ready) {
        zamtrel_init_spin(&g_list_lock, "zmt_attach_list");
        g_list_ready = 1;
    }
    g_devices.next = g_devices.prev = &g_devices;
    g_stopping = 0;
}

void zmt_attach_layer_cleanup(void)
{
    if (g_list_ready) {
        zamtrel_destroy_spin(&g_list_lock);
        g_list_ready = 0;
    }
}

u32 zmt_attached_device_count(void)
{
    if (!g_list_ready)
        return 0;
    u32 n = 0;
    zamtrel_spin_lock_irqsave(&g_list_lock);
    for (struct zmt_device_link *l = g_devices.next; l != &g_devices; l = l->next)
        n++;
    zamtrel_spin_unlock_irqrestore(&g_list_lock);
    return n;
}

namespace {

// Refusals before anything is built: 0 or the code, each with its message.
int attach_precheck(struct zamtrel_channel *ch, u32 index)
{
    const char *name = zmt_chan_name(ch);
    if (ch->attach_disabled) {
        kzmt_print(KZMT_INFO "%s: Attaching explicitly disabled\n", name);
        return -EINVAL;
    }
    if (!ch->lebmap) {
        kzmt_print(KZMT_INFO "%s: No EB map available, attach failed\n", name);
        return -EINVAL;
    }
    // The attach claims the channel against low-level access brackets: one
    // owner of the media at a time (the bracket checks the claim under the
    // same mutex).
    zamtrel_mutex_lock(&ch->coarse_mutex);
    const bool locked = ch->ll_users || ch->client_attached || ch->client || ch->busy_count ||
                        ch->client_kind != ZMT_CLIENT_KIND_NONE;
    if (!locked)
        ch->client_attached = 1;
    zamtrel_mutex_unlock(&ch->coarse_mutex);
    if (locked) {
        kzmt_print(KZMT_ERR "%s: cannot attach -- channel already locked\n", name);
        return -EBUSY;
    }
    return 0;
}


// The geometry the headers show: 0 or the code, each with its message.
int check_headers(struct zamtrel_channel *ch, const struct zmt_log_info *info)
{
    const char *name = zmt_chan_name(ch);
    if (ch->format_invalid) {
        kzmt_print(KZMT_ERR "%s: Device format invalid (unsupported features or interrupted format). "
                            "Please reformat.\n",
                   name);
        return -EINVAL;
    }
    if (!info->log_id) {
        if (zmt_chan_state(ch) == ZAMTREL_CHANNEL_BAD)
            kzmt_print(KZMT_ERR "%s: Attempt to attach Zamtrel device in a hardware failure state.\n", name);
        else
            kzmt_print(KZMT_ERR "%s: Attempt to attach uninitialized Zamtrel device.  Please run "
                                "zmt-format.\n",
                       name);
        return -EINVAL;
    }
    kzmt_print(KZMT_INFO "%s: sector_size=%u\n", name, info->sector_size);
    if (info->sector_size != 512) {
        kzmt_print(KZMT_ERR "%s: *** Unable to attach device formatted with %d byte sectors.\n", name,
                   (int)info->sector_size);
        kzmt_print(KZMT_ERR "%s: *** Please reformat this device with supported sector size instead.\n",
                   name);
        return -EIO;
    }
    return 0;
}

// The attach's recovery has ended: ATTACHED, unless a detach asked it to
// stop meanwhile.
bool finish_client_attach(struct zamtrel_channel *ch)
{
    return zmt_transition_state(&ch->client_state, ZMT_CLIENT_ATTACHED, 3, ZMT_CLIENT_ATTACHING,
                                ZMT_CLIENT_SCANNING_METADATA, ZMT_CLIENT_SCANNING_DATA) != 0;
}

}  // namespace

int zmt_attach_device(struct zamtrel_channel *ch, u32 index, u32 flags, struct zmt_device **out)
{
    if (out)
        *out = nullptr;
    if (!g_list_ready)
        zmt_attach_layer_init();
    if (!ch->state_ready)
        return -EINVAL;   // the channel was never set up (minimal mode)
    zamtrel_mutex_lock(&ch->attach_mutex);
    int rc = attach_precheck(ch, index);
    if (rc) {
        zamtrel_mutex_unlock(&ch->attach_mutex);
        return rc;
    }
    struct zmt_device *dev = (struct zmt_device *)kzmt_malloc(sizeof(struct zmt_device));
    if (!dev) {
        release_claim(ch);
        zamtrel_mutex_unlock(&ch->attach_mutex);
        return -ENOMEM;
    }
    kzmt_memset(dev, 0, sizeof(*dev));
    zmt_state_object_init(&dev->state, ZMT_DEV_STARTING, "zmt_dev_state", "zmt_dev_state");
    zamtrel_init_spin(&dev->stats_lock, "zmt_stats");
    zamtrel_init_spin(&dev->istats_lock, "zmt_istats");
    zamtrel_init_spin(&dev->disk_lock, "zmt_disk_lk");
    zamtrel_init_spin(&dev->kinfo.stats_lock, "zmt_dev_stats");
    dev->locks_ready = 1;
    dev->index = index;
    dev->expose = flags & ZMT_ATTACH_EXPOSE;
    {
        const zmt_device_frontend_ops *fe = zmt_device_frontend();
        if (fe && fe->name && index <= ZMT_DEVICE_MAX_INDEX)
            fe->name(index, dev->dev_name, sizeof dev->dev_name);
        else
            kzmt_snprintf(dev->dev_name, sizeof dev->dev_name, "zmtvxm%u", index);
    }
    dev->name = zmt_chan_name(ch);
    dev->channel = ch;
    dev->log = &dev->data_log;
    dev->attach_flags = flags;
    dev->open_count = 1;   // the attach's own hold
    dev->link.dev = dev;
    // The layer's stop and this link exclude each other: a stopping layer
    // finds every device that got this far.
    zamtrel_spin_lock_irqsave(&g_list_lock);
    const bool stopping = g_stopping;
    if (!stopping) {
        dev->link.next = g_devices.next;
        dev->link.prev = &g_devices;
        g_devices.next->prev = &dev->link;
        g_devices.next = &dev->link;
    }
    zamtrel_spin_unlock_irqrestore(&g_list_lock);
    if (stopping) {
        free_device(dev);
        release_claim(ch);
        zamtrel_mutex_unlock(&ch->attach_mutex);
        return -ENODEV;
    }
    zamtrel_spin_lock_irqsave(&ch->client_lock);
    ch->client_kind = ZMT_CLIENT_KIND_BLOCK;
    ch->client = dev;
    ch->client_name = dev->dev_name;
    zamtrel_spin_unlock_irqrestore(&ch->client_lock);

    struct zmt_log *log = &dev->data_log;
    struct zmt_log_info info[4];
    bool log_up = false;
    // The client state is this attach's only once it has moved it from
    // DETACHED; a state it found otherwise (stopped, failed) stays.
    bool owns_client_state = false;
    if (!zmt_transition_state(&ch->client_state, ZMT_CLIENT_ATTACHING, 1, ZMT_CLIENT_DETACHED)) {
        rc = -EBUSY;
        goto fail;
    }
    owns_client_state = true;
    if (!zmt_transition_state(&dev->state, ZMT_DEV_ATTACHING, 1, ZMT_DEV_STARTING)) {
        rc = -EINVAL;
        goto fail;
    }
    note_attach_result(ch, 0);
    {
        const struct zmt_attach_card_ops *ops = __atomic_load_n(&g_card_ops, __ATOMIC_ACQUIRE);
        if (ops && ops->attach_sync)
            ops->attach_sync(dev);
    }
    if ((s32)index > ZMT_DEVICE_MAX_INDEX || (s32)index < 0) {
        kzmt_print(KZMT_ERR "%s: invalid device index %u.\n", dev->name, index);
        rc = -EBUSY;
        goto fail;
    }
    rc = zmt_log_lebs_create(log, ch->geom.num_erase_blocks);
    if (rc)
        goto fail;
    dev->lebs = log->lebs;
    zmt_log_info_clear(info, 4);
    rc = zmt_read_eb_headers(ch, log->lebs, info, 4, 0);
    if (rc)
        goto fail;
    rc = check_headers(ch, &info[0]);
    if (rc)
        goto fail;
    rc = zmt_attach_check_geometry(&info[0], ch);
    if (rc)
        goto fail;
    log->dev_name = dev->name;
    // The store's memory is charged to the channel's statistic, which lives
    // until the channel is released, after every detach.
    log->memstat = ch->memstat_ready ? &ch->memstat : nullptr;
    rc = zmt_log_init(log, "data", ch, log->lebs, &info[0]);
    if (rc)
        goto fail;
    log_up = true;
    zmt_log_set_client(log, dev, &zmt_device_log_client_ops);
    rc = zmt_log_attach_relink(log);
    if (rc)
        goto fail;
    rc = zmt_vbm_start(log);
    if (rc)
        goto fail;
    rc = zmt_mdtree_create(&dev->mdtree, log, log->info.capacity, log->info.capacity);
    if (rc)
        goto fail;
    log->mdtree = dev->mdtree;
    zmt_mdtree_set_callback(dev->mdtree, zmt_mdtree_invalidate_cb, dev);
    dev->cache_format = log->info.cache_format;
    // The scan counts the LEBs it has read against the log's LEB count: the
    // attach's progress.
    __atomic_store_n(&log->attach_scanned, 0u, __ATOMIC_RELAXED);
    __atomic_store_n(&log->attach_total, (u32)log->leb_count, __ATOMIC_RELAXED);
    rc = zmt_log_scan(dev, flags);
    if (rc)
        goto fail;
    rc = zmt_gc_alloc(log);
    if (rc)
        goto fail;
    rc = zmt_log_attach_erased_lebs(log);
    if (rc)
        goto fail;
    // The scan stepped over an atomic write the last shut-down left
    // unfinished at the tail; once new writes follow, only a note in the log
    // keeps the next scan from mapping its packets.
    if (log->discard_note) {
        rc = zmt_atomic_discard_note_write(log);
        if (rc) {
            kzmt_print(KZMT_ERR "%s: Failed to discard partial atomic write during shutdown recovery.\n", dev->name);
            goto fail;
        }
    }
    rc = zmt_gc_start(log, flags);
    if (rc)
        goto fail;
    // The log runs before its agents do: the groom selector's start hands
    // the requests deferred while no log ran to the groomer, which takes
    // them only from a running log.
    zmt_transition_state(&log->state, ZMT_LOG_RUNNING, 0);
    rc = zmt_gc_run(log);
    if (rc) {
        if (rc > 0)
            rc = -EINVAL;   // the agents' state would not move: no errno of its own
        goto fail;
    }
    rc = zmt_blk_files_init(dev);
    if (rc) {
        kzmt_print(KZMT_ERR "%s: Failed to init the zmt_blk_file utility\n", dev->name);
        goto fail;
    }
    publish_info(dev);
    zamtrel_spin_lock(&log->pool_lock);
    zmt_log_check_reserve(log);
    zamtrel_spin_unlock(&log->pool_lock);
    if (!finish_client_attach(ch)) {
        kzmt_print(KZMT_INFO "%s: attach aborted by a detach\n", dev->name);
        rc = -EINTR;
        goto fail;
    }
    kzmt_print(KZMT_INFO "%s: Creating device of size %lu bytes with %lu sectors of %d bytes (%lu mapped).\n",
               dev->name, (unsigned long)(log->info.capacity * log->sector_size), (unsigned long)log->info.capacity,
               (int)log->sector_size, (unsigned long)zmt_mdtree_mapped_sectors(dev->mdtree));
    {
        const zmt_device_frontend_ops *fe = zmt_device_frontend();
        // The user may ask for read-only; nothing here lifts a stricter
        // mode the reserve check or the failure policy has already set,
        // or a device past its reserve would take writes again.
        if (dev->expose && (flags & ZMT_ATTACH_READ_ONLY) &&
            __atomic_load_n(&dev->write_mode, __ATOMIC_SEQ_CST) != ZMT_WRITE_MODE_READ_ONLY)
            zmt_device_set_write_mode(dev, ZMT_WRITE_MODE_READ_ONLY, 1 /* user request */);
        if (dev->expose && fe && fe->expose) {
            rc = fe->expose(dev);
            if (rc) {
                zmt_transition_state(&log->state, ZMT_LOG_AGENTS_STOPPED, 0);
                goto fail;
            }
        } else {
            kzmt_set_dev_state_running(dev);
        }
    }
    kzmt_print(KZMT_INFO "%s: Attach succeeded.\n", dev->name);
    __atomic_sub_fetch(&dev->open_count, 1, __ATOMIC_SEQ_CST);
    zamtrel_mutex_unlock(&ch->attach_mutex);
    if (out)
        *out = dev;
    return 0;

fail:
    zmt_device_set_state(dev, ZMT_DEV_UNRECOVERABLE_ERROR);
    // Commands that found the device while it attached end first.
    zmt_device_close_and_drain(dev);
    zmt_blk_kinfo_remove(&dev->kinfo);
    zmt_blk_files_teardown(dev);
    if (log_up) {
        zmt_transition_state(&ch->client_state, ZMT_CLIENT_DETACHING, 0);
        // The log fails first, so that nothing still running on it (the
        // scan, the groomer) goes on with work for a device that will not
        // be; the device is already failed, so nothing else is failed with it.
        if (log->state.state != ZMT_LOG_UNRECOVERABLE_ERROR)
            zmt_log_fail(log, 7, 0, 0);
        if (log->state.state != ZMT_LOG_UNRECOVERABLE_ERROR)
            zmt_transition_state(&log->state, ZMT_LOG_AGENTS_QUIESCING, 0);
        zmt_gc_stop(log);
        zmt_transition_state(&log->state, ZMT_LOG_AGENTS_STOPPED, 0);
    }
    release_log(dev, log_up);
    zmt_gc_free(log);
    list_del(dev);
    unlink_client(ch);
    note_attach_result(ch, rc);
    kzmt_print(KZMT_ERR "%s: Failed to create device: %s (%d).\n", dev->name, izmt_strerror(rc), rc);
    free_device(dev);
    // Last: a detach that aborted this attach waits for it.
    if (owns_client_state)
        zmt_transition_state(&ch->client_state, ZMT_CLIENT_DETACHED, 0);
    zamtrel_mutex_unlock(&ch->attach_mutex);
    return rc;
}

int zmt_log_checkpoint(struct zmt_log *log, struct zmt_mdtree *map, const char *name)
{
    struct zamtrel_channel *ch = log->channel;
    // A map that has failed part way through a change does not match the
    // media; saved, the next attach would load it instead of rescanning.
    if (zmt_mdtree_error(map)) {
        kzmt_print(KZMT_ERR "%s: metadata is not in a consistent state -- refusing to checkpoint.\n", name);
        return -EINVAL;
    }
    // The checkpoint opens a fresh LEB, which the shut-down note names.
    struct zamtrel_ioctx *adv = brevon_request_get(ch, 1);
    if (!adv)
        return -ENOMEM;
    adv->request->type = BREVON_REQ_ADVANCE_APPEND_POINT;
    adv->request->leb = ch->res.write_pos.leb;
    int rc = zmt_request_issue_sync_cb(adv, nullptr, nullptr, nullptr);
    if (rc)
        return rc;
    const u16 first = ch->res.write_pos.leb;
    const u64 seq = log->lebs[first].sequence;
    kzmt_print(KZMT_INFO "%s: Writing metadata starting at EB %d (%d free %d used)...\n", name, (int)first,
               (int)__atomic_load_n(&log->free_count, __ATOMIC_SEQ_CST), (int)zmt_log_used_eb_count(log));
    u8 cp[40] = {ZMT_OP_CHECKPOINT};
    if ((rc = zmt_append_note_sync(log, cp, sizeof cp, 0, nullptr, nullptr, nullptr)) != 0)
        return rc;
    u8 hdr[ZMT_MD_HEADER_BYTES] = {ZMT_OP_MD_HEADER};
    const u32 version = ZMT_METADATA_VERSION;
    kzmt_memcpy(hdr + ZMT_MD_HEADER_VERSION_AT, &version, 4);
    if ((rc = zmt_append_note_sync(log, hdr, sizeof hdr, 0, nullptr, nullptr, nullptr)) != 0)
        return rc;
    if ((rc = zmt_mdtree_save(map)) != 0 || (rc = zmt_leb_records_save(&log->md_layout)) != 0 ||
        (rc = zmt_mblk_for_each(log, zmt_mblk_write, nullptr)) != 0) {
        zmt_log_md_writes_wait(log);
        return rc;
    }
    // The shut-down note vouches for everything before it: the checkpoint's
    // blocks, and the data the map points to. A barrier that fails (a
    // program since the attach lost data, which fails every later flush)
    // leaves the note out, and the next attach rebuilds the log from the
    // media instead of loading a map the media does not match.
    if ((rc = flush_barrier(ch)) != 0) {
        zmt_log_md_writes_wait(log);
        return rc;
    }
    u8 note[ZMT_SHUTDOWN_NOTE_BYTES] = {ZMT_OP_SHUTDOWN};
    kzmt_memcpy(note + ZMT_SHUTDOWN_FIRST_LEB_AT, &first, 2);
    kzmt_memcpy(note + ZMT_SHUTDOWN_SEQUENCE_AT, &seq, 8);
    rc = zmt_append_note_sync(log, note, sizeof note, ZMT_APPEND_FLUSH_ALWAYS, nullptr, nullptr, nullptr);
    int brc = flush_barrier(ch);
    int wrc = zmt_log_md_writes_wait(log);
    return rc ? rc : brc ? brc : wrc;
}

int zmt_device_checkpoint(struct zmt_device *dev)
{
    return zmt_log_checkpoint(&dev->data_log, dev->mdtree, dev->name);
}

struct zmt_device *zmt_device_get(struct zamtrel_channel *ch)
{
    if (!ch->state_ready)
        return nullptr;
    zamtrel_spin_lock_irqsave(&ch->client_lock);
    struct zmt_device *dev = ch->client_kind == ZMT_CLIENT_KIND_BLOCK ? ch->client : nullptr;
    if (dev && zmt_device_enter(dev, 1))
        dev = nullptr;
    zamtrel_spin_unlock_irqrestore(&ch->client_lock);
    return dev;
}

void zmt_device_put(struct zmt_device *dev)
{
    zmt_device_leave(dev, 1);
}

int zmt_device_detach_ready(struct zamtrel_channel *ch, u32 *ready)
{
    if (!ch->state_ready)
        return -EINVAL;
    // Under the client lock the device cannot be freed: a detach unlinks it
    // there first.
    zamtrel_spin_lock_irqsave(&ch->client_lock);
    struct zmt_device *dev = ch->client_kind == ZMT_CLIENT_KIND_BLOCK ? ch->client : nullptr;
    if (dev)
        *ready = !__atomic_load_n(&dev->open_count, __ATOMIC_SEQ_CST) &&
                 !(__atomic_load_n(&dev->flags, __ATOMIC_SEQ_CST) & ZMT_DEVICE_FLAG_DETACHING);
    zamtrel_spin_unlock_irqrestore(&ch->client_lock);
    return dev ? 0 : -EINVAL;
}

int zmt_attach_abort(struct zamtrel_channel *ch)
{
    if (!ch->state_ready ||
        !zmt_transition_state(&ch->client_state, ZMT_CLIENT_ABORT_ATTACH, 3, ZMT_CLIENT_ATTACHING,
                              ZMT_CLIENT_SCANNING_METADATA, ZMT_CLIENT_SCANNING_DATA))
        return 0;
    return 1;
}

int zmt_detach_device(struct zamtrel_channel *ch, u32 flags)
{
    // An attach still recovering its log is told to stop; its unwinding
    // frees the device, and this detach is done once it has.
    if (ch->state_ready && zmt_transition_state(&ch->client_state, ZMT_CLIENT_ABORT_ATTACH, 3, ZMT_CLIENT_ATTACHING,
                                                ZMT_CLIENT_SCANNING_METADATA, ZMT_CLIENT_SCANNING_DATA)) {
        zmt_wait_on_states(&ch->client_state, 1, ZMT_CLIENT_DETACHED);
        zamtrel_spin_unlock_irqrestore(&ch->client_state.lock);
        return 0;
    }
    if (!ch->state_ready)
        return -ENODEV;
    zamtrel_mutex_lock(&ch->attach_mutex);
    struct zmt_device *dev = ch->client;
    if (!dev || ch->client_kind != ZMT_CLIENT_KIND_BLOCK) {
        zamtrel_mutex_unlock(&ch->attach_mutex);
        return -ENODEV;
    }
    if (!(flags & ZMT_DETACH_FORCE) && __atomic_load_n(&dev->open_count, __ATOMIC_SEQ_CST)) {
        zamtrel_mutex_unlock(&ch->attach_mutex);
        return -EBUSY;
    }
    if (__atomic_fetch_or(&dev->flags, ZMT_DEVICE_FLAG_DETACHING, __ATOMIC_SEQ_CST) & ZMT_DEVICE_FLAG_DETACHING) {
        zamtrel_mutex_unlock(&ch->attach_mutex);
        return -EBUSY;
    }
    struct zmt_log *log = &dev->data_log;
    // The front end goes first: its commands end before the device drains.
    const zmt_device_frontend_ops *fe = zmt_device_frontend();
    if (dev->expose && fe && fe->unexpose)
        fe->unexpose(dev);
    // Nothing is admitted from here on, and everything admitted ends before
    // the checkpoint: a trim or write that got in later would be lost to it.
    zmt_device_close_and_drain(dev);
    {
        // The card's lifetime counters take what this device moved.
        const struct zmt_attach_card_ops *ops = __atomic_load_n(&g_card_ops, __ATOMIC_ACQUIRE);
        if (ops && ops->detach_sync)
            ops->detach_sync(dev);
    }
    zmt_transition_state(&ch->client_state, ZMT_CLIENT_DETACHING, 0);
    zmt_blk_kinfo_remove(&dev->kinfo);
    bool save = !(flags & ZMT_DETACH_NO_CHECKPOINT) && log->state.state == ZMT_LOG_RUNNING &&
                zmt_device_state(dev) != ZMT_DEV_UNRECOVERABLE_ERROR;
    if (save)
        zmt_device_set_state(dev, ZMT_DEV_QUIESCING_DATA_CHANNEL);
    zmt_gc_pause_grooming(log->gc);
    if (save)
        save = make_room_for_checkpoint(dev);
    if (!zmt_transition_state(&log->state, ZMT_LOG_AGENTS_QUIESCING, 2, ZMT_LOG_RUNNING, ZMT_LOG_COMPACTING) &&
        log->state.state != ZMT_LOG_UNRECOVERABLE_ERROR)
        kzmt_print(KZMT_ERR "%s: Unable to transition log into quiescing\n", dev->name);
    zmt_blk_files_teardown(dev);
    zmt_gc_stop(log);
    if (!zmt_transition_state(&log->state, ZMT_LOG_AGENTS_STOPPED, 1, ZMT_LOG_AGENTS_QUIESCING) &&
        log->state.state != ZMT_LOG_UNRECOVERABLE_ERROR)
        kzmt_print(KZMT_ERR "%s: Unable to transition log into stopped\n", dev->name);
    if (save) {
        flush_barrier(ch);
        zmt_device_set_state(dev, ZMT_DEV_CHECKPOINTING_METADATA);
        int rc = zmt_device_checkpoint(dev);
        if (rc)
            kzmt_print(KZMT_ERR "%s: checkpoint write failed. (%d)  Reattach will require log scan\n",
                       dev->name, rc);
        zmt_device_set_state(dev, ZMT_DEV_QUIESCING_METADATA_CHANNEL);
        flush_barrier(ch);
        zmt_device_set_state(dev, ZMT_DEV_STOPPED);
    }
    flush_barrier(ch);
    // After the log's table is unhooked: the channel's scheduler reads the
    // record through slots 9 and 10 until then.
    release_log(dev, true);
    zmt_gc_free(log);
    list_del(dev);
    unlink_client(ch);
    kzmt_print(KZMT_INFO "%s: detached %s\n", dev->name, dev->dev_name);
    free_device(dev);
    zmt_transition_state(&ch->client_state, ZMT_CLIENT_DETACHED, 0);
    zamtrel_mutex_unlock(&ch->attach_mutex);
    return 0;
}

namespace {

// Detaches every listed device with the flags; the count that failed. A
// device that fails stays at its place in the list; the walk passes over
// the ones that failed and detaches the rest.
int detach_each(u32 flags, const char *what)
{
    int failed = 0;
    for (;;) {
        struct zamtrel_channel *ch = nullptr;
        zamtrel_spin_lock_irqsave(&g_list_lock);
        struct zmt_device_link *l = g_devices.next;
        for (int i = 0; i < failed && l != &g_devices; ++i)
            l = l->next;
        if (l != &g_devices)
            ch = l->dev->channel;
        zamtrel_spin_unlock_irqrestore(&g_list_lock);
        if (!ch)
            return failed;
        const int rc = zmt_detach_device(ch, flags);
        if (rc) {
            kzmt_print(KZMT_ERR "%s: failed to %s: %s: %s\n", zmt_chan_name(ch), what, izmt_strerror_sym(rc),
                       izmt_strerror(rc));
            failed++;
        }
    }
}

}  // namespace

int zmt_detach_all_devices(u32 flags)
{
    if (!g_list_ready)
        return 0;
    zamtrel_spin_lock_irqsave(&g_list_lock);
    g_stopping = 1;
    zamtrel_spin_unlock_irqrestore(&g_list_lock);
    return detach_each(flags, "detach");
}

int zmt_shutdown_devices(void)
{
    if (!g_list_ready)
        return 0;
    // First nothing more is written to any device, then each goes down
    // whether or not its block node is open.
    zamtrel_spin_lock_irqsave(&g_list_lock);
    for (struct zmt_device_link *l = g_devices.next; l != &g_devices; l = l->next)
        zmt_device_set_read_only(l->dev, true);
    zamtrel_spin_unlock_irqrestore(&g_list_lock);
    return detach_each(ZMT_DETACH_FORCE, "shutdown");
}

int zmt_shutdown_device(struct zmt_device *dev)
{
    struct zamtrel_channel *ch = dev->channel;
    zmt_device_set_read_only(dev, true);
    // The device may be gone once the detach returns: nothing of it is
    // touched after.
    const int rc = zmt_detach_device(ch, ZMT_DETACH_FORCE);
    if (rc)
        kzmt_print(KZMT_ERR "%s: failed to shutdown: %s: %s\n", zmt_chan_name(ch), izmt_strerror_sym(rc),
                   izmt_strerror(rc));
    return rc;
}
