// The caching module's binding and the driver entries it may call.
#include "datapath/zmt_velnix.h"

#include <errno.h>
#include <string.h>

#include <zamtrel/zmt_blk_ioctl.h>

#include "kzmt_lock.h"
#include "datapath/zmt_bio.h"
#include "datapath/zmt_blk_node.h"
#include "datapath/zmt_device.h"
#include "channel/zmt_geometry.h"
#include "datapath/zmt_gc.h"
#include "store/log/zmt_log.h"
#include "store/log/zmt_log_leb.h"
#include "store/meta/zmt_cachebits.h"

struct zmt_velnix_callbacks zmt_velnix_cb;

int kzmt_velnix_get_qel_callback_version(void *record)
{
    struct zamtrel_velnix_version v = {};
    v.version = ZMT_VELNIX_CALLBACK_VERSION;
    memcpy(record, &v, sizeof v);
    return 0;
}

namespace {

// The services this driver does not carry answer as they do on a device
// that has none of them: no destager (its jobs are refused, there is
// nothing to clean), a persistent parameter store that is not started and
// has no area, no volume-unit table. None of them reads or writes through
// its arguments, so a module calling any entry gets an answer, never a
// jump to 0.
int no_destager_job(struct zmt_device *, void *) { return -EINVAL; }
void no_destager_buffer(void *) {}
void no_destager_ranges(struct zmt_device *, void *) {}
int not_started(void) { return 0; }
int no_store(void) { return -ENXIO; }
int nothing_stored(void) { return -ENOENT; }
int nothing_to_release(void) { return 0; }
u32 no_handle(void) { return 0xFFFFFFFFu; }

template <typename F> void (*entry(F *f))(void) { return reinterpret_cast<void (*)(void)>(f); }

}  // namespace

u64 zmt_velnix_dirty_count(struct zmt_device *dev)
{
    return zmt_cachebits_count_matching(dev->data_log.cache_totals, 1, 1);
}

int kzmt_velnix_register_handlers(void *table)
{
    auto *t = static_cast<struct zmt_velnix_handlers *>(table);
    zmt_velnix_cb = t->callbacks;
    t->set_clean_target = no_destager_job;
    t->update_target = no_destager_job;
    t->job_done = no_destager_buffer;
    t->clean_ranges = no_destager_ranges;
    t->get_usage = zmt_velnix_get_usage;
    t->dirty_count = zmt_velnix_dirty_count;
    t->open_release = zmt_velnix_open_release;
    // is_started, format, get, set, delete, iter_first, iter_next,
    // client_get, client_lookup, client_get_uuid, client_delete.
    void (*const pps[11])(void) = {entry(not_started),    entry(no_store),       entry(no_store),
                                   entry(no_store),       entry(no_store),       entry(nothing_stored),
                                   entry(nothing_stored), entry(no_store),       entry(nothing_stored),
                                   entry(nothing_stored), entry(no_store)};
    for (u32 i = 0; i < 11; i++)
        t->pps[i] = pps[i];
    t->bio_submit = kzmt_bio_submit;
    t->bio_alloc = kzmt_bio_alloc;
    t->bio_try_alloc = kzmt_bio_try_alloc;
    t->bio_free = kzmt_bio_free;
    // find_by_handle, release, get_info, get_handle, find_by_uuid,
    // trim_all, get_phys_usage.
    void (*const vsu[7])(void) = {entry(no_store), entry(nothing_to_release), entry(no_store), entry(no_handle),
                                  entry(no_store), entry(no_store),           entry(no_store)};
    for (u32 i = 0; i < 7; i++)
        t->vsu[i] = vsu[i];
    return 0;
}

void kzmt_velnix_unregister_handlers(void)
{
    zmt_velnix_cb = {};
}

int zmt_velnix_ioctl(struct zmt_device *, u32 cmd, void *arg)
{
    switch (cmd) {
    case ZAMTREL_IOCTL_VELNIX_GET_VERSION:
        return kzmt_velnix_get_qel_callback_version(arg);
    case ZAMTREL_IOCTL_VELNIX_REGISTER:
        return kzmt_velnix_register_handlers(arg);
    case ZAMTREL_IOCTL_VELNIX_UNREGISTER:
        kzmt_velnix_unregister_handlers();
        return 0;
    default:
        return -ENOTTY;
    }
}

namespace {

template <typename T> void put_at(void *rec, u32 offset, T v)
{
    memcpy(static_cast<u8 *>(rec) + offset, &v, sizeof v);
}

}  // namespace

int zmt_velnix_get_usage(struct zmt_device *dev, void *usage)
{
    struct zmt_log *log = &dev->data_log;
    const u32 lebs = log->leb_count;
    // In 64 bits, whatever the log's size.
    u64 valid = 0;
    for (u32 l = log->first_leb; l < log->first_leb + lebs; l++)
        valid += __atomic_load_n(&log->lebs[l].valid_packets, __ATOMIC_RELAXED);
    zamtrel_spin_lock(&log->pool_lock);
    const u32 free_lebs = log->free_count;
    const u16 append = log->append_leb;
    const u64 seq = append == ZMT_NO_LEB ? ~0ull : log->lebs[append].sequence;
    zamtrel_spin_unlock(&log->pool_lock);
    put_at<u64>(usage, 8, valid);
    put_at<u64>(usage, 24, (u64)lebs * log->packets_per_leb);
    put_at<u32>(usage, 32, lebs);
    put_at<u32>(usage, 36, log->sector_size);
    put_at<u32>(usage, 808, lebs ? (u32)((u64)free_lebs * 100 / lebs) : 0);
    for (u32 i = 0; i < 4; i++)
        put_at<u32>(usage, 812 + 4 * i, log->gc ? log->gc->info.cache_threshold[i] : 0);
    put_at<u32>(usage, 828, free_lebs);
    put_at<u64>(usage, 832, seq);
    put_at<u64>(usage, 840, 0);
    return 0;
}

int zmt_velnix_open_release(struct zmt_device *dev, int open)
{
    return open ? zmt_open(dev) : zmt_release(dev);
}
