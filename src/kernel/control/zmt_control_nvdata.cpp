// The NV data and usage history commands: the history query with its paged
// entries, the history block read and write, the NV flags, the timestamps,
// the stored format information, the lifetime statistics and the governor.
//
// Process context; every copy to or from the caller is made outside the
// record's lock. Buffers sized by the caller are bounded before they are
// allocated.
#include <errno.h>

#include <zamtrel/zmt_ioctl.h>
#include <zamtrel/zmt_nv_history.h>

#include "kzmt_log.h"
#include "kzmt_mem.h"
#include "board/zmt_nand_device.h"
#include "board/zmt_nv_data.h"
#include "board/zmt_sysmon.h"
#include "datapath/zmt_device.h"
#include "datapath/zmt_gc.h"
#include "kzmt_lock.h"
#include "kzmt_memstat.h"
#include "channel/zmt_channel.h"
#include "control/zmt_control.h"
#include "kzmt_state.h"
#include "store/log/zmt_log_state.h"

namespace {

const char *name_of(const zamtrel_nand_device *dev) { return dev->bus_name[0] ? dev->bus_name : KZMT_NODEV; }

// Entries one query can return: no table holds more.
constexpr u32 k_max_entries = ZMT_NV_USAGE_CAPACITY;

}  // namespace

int zmt_ctl_query_history(void *arg, zamtrel_nand_device *dev, zamtrel_nand_device *, zamtrel_channel *) {
    zmt_history_query q;
    if (kzmt_copy_from_user(&q, arg, sizeof q))
        return -EFAULT;
    if (q.type < ZMT_HISTORY_PHYS_READ || q.type > ZMT_HISTORY_BOARD_TEMP) {
        kzmt_print(KZMT_ERR "%s: Unknown history type %d\n", name_of(dev), (int)q.type);
        return -EINVAL;
    }
    if (q.wanted) {
        // The caller's count is clamped to the largest table, so the buffer
        // is at most 490 entries whatever the record asked for.
        u32 n = q.wanted < k_max_entries ? q.wanted : k_max_entries;
        size_t bytes = (size_t)n * sizeof(zmt_history_entry);
        zmt_history_entry *buf = static_cast<zmt_history_entry *>(kzmt_vmalloc(bytes));
        if (!buf)
            return -ENOMEM;
        u64 start = q.start;
        u32 remaining = 0;
        int rc = zmt_nv_data_history_copy(dev, q.type, &start, q.end, &remaining, buf, n);
        if (rc >= 0 && kzmt_copy_to_user(static_cast<u8 *>(arg) + sizeof q, buf, (size_t)rc * sizeof(*buf)))
            rc = -EFAULT;
        kzmt_vfree(buf, bytes);
        if (rc < 0)
            return rc;
        q.out_start = q.start;
        q.start = start;
        q.out_end = q.end;
        q.copied = (u32)rc;
        q.remaining = remaining;
    } else {
        u64 start = q.start, end = q.end;
        u32 total = 0;
        int rc = zmt_nv_data_history_range(dev, q.type, &start, &end, &total);
        u32 in_range = rc > 0 ? (u32)rc : 0;
        q.wanted = total;
        q.out_start = in_range ? start : q.start;
        q.out_end = in_range ? end : q.end;
        q.copied = q.remaining = in_range;
    }
    u64 first_use = 0;
    zmt_nv_data_get_timestamps(dev, &q.origin, &first_use);
    if (kzmt_copy_to_user(arg, &q, sizeof q))
        return -EFAULT;
    return 0;
}

int zmt_ctl_get_history_data(void *arg, zamtrel_nand_device *dev, zamtrel_nand_device *, zamtrel_channel *) {
    zmt_nv_history *buf = static_cast<zmt_nv_history *>(kzmt_vmalloc(sizeof(zmt_nv_history)));
    if (!buf)
        return -ENOMEM;
    kzmt_memset(buf, 0, sizeof(*buf));
    int rc = zmt_nv_data_read_history(dev, buf);
    if (rc)
        kzmt_print(KZMT_ERR "%s failed to read active history data\n", name_of(dev));
    else if (kzmt_copy_to_user(arg, buf, sizeof(*buf)))
        rc = -EFAULT;
    kzmt_vfree(buf, sizeof(*buf));
    return rc;
}

int zmt_ctl_set_history_data(void *arg, zamtrel_nand_device *dev, zamtrel_nand_device *, zamtrel_channel *ch) {
    if (!ch->vc_merge_split)
        return -EINVAL;
    if (zmt_state_in_one_of(&ch->client_state, 1, ZMT_CLIENT_ATTACHED)) {
        kzmt_print(KZMT_ERR "%s: device attached, history data cannot be set.\n", name_of(dev));
        return -EINVAL;
    }
    zmt_nv_history *buf = static_cast<zmt_nv_history *>(kzmt_vmalloc(sizeof(zmt_nv_history)));
    if (!buf)
        return -ENOMEM;
    int rc = kzmt_copy_from_user(buf, arg, sizeof(*buf)) ? -EFAULT : zmt_nv_data_write_history(dev, buf);
    kzmt_vfree(buf, sizeof(*buf));
    return rc;
}

int zmt_ctl_query_nv_flags(void *arg, zamtrel_nand_device *dev, zamtrel_nand_device *, zamtrel_channel *) {
    zmt_nv_format_info fi;
    int rc = zmt_nv_data_get_format_info(dev, &fi);
    zamtrel_ioctl_nv_flags out = {};
    out.endurance_reset = fi.meter_reset;
    out.nv_scan_skipped = fi.scan_skipped;
    if (kzmt_copy_to_user(arg, &out, sizeof out))
        return -EFAULT;
    return rc;
}

int zmt_ctl_query_timestamps(void *arg, zamtrel_nand_device *dev, zamtrel_nand_device *fdev, zamtrel_channel *) {
    zamtrel_ioctl_timestamps out = {};
    int rc = -1;
    if (!(fdev->flags & ZMT_MINIMAL))
        rc = zmt_nv_data_get_timestamps(dev, &out.origin, &out.first_use);
    if (rc)
        out.origin = out.first_use = 0;
    if (kzmt_copy_to_user(arg, &out, sizeof out))
        return -EFAULT;
    return rc;
}

int zmt_ctl_query_format_info(void *arg, zamtrel_nand_device *dev, zamtrel_nand_device *, zamtrel_channel *) {
    zmt_nv_format_info fi;
    int rc = zmt_nv_data_get_format_info(dev, &fi);
    zamtrel_ioctl_format_info out = {};
    out.version = fi.version;
    out.eb_index_type = fi.byte105;
    out.ptrim = fi.flags_bit0;
    out.type = fi.kind_bit0 ? 2 : 1;
    kzmt_memcpy(out.uuid, fi.uuid, sizeof out.uuid);
    out.sector_size = fi.sector_size;
    out.sector_count = fi.capacity;
    out.atomic_writes = fi.flags_bit1;
    if (kzmt_copy_to_user(arg, &out, sizeof out))
        return -EFAULT;
    return rc;
}

// Lifetime and session figures. With a block device attached its own
// counters answer, read under the attach mutex so that a detach cannot free
// the device meanwhile; while an attach or detach holds the mutex, or with
// no device, the NV record's totals answer.
int zmt_ctl_query_statistics(void *arg, zamtrel_nand_device *dev, zamtrel_nand_device *, zamtrel_channel *ch) {
    zamtrel_ioctl_statistics out = {};
    out.phys_bytes_written = __atomic_load_n(&ch->nv_phys_written, __ATOMIC_RELAXED);
    out.phys_bytes_read = __atomic_load_n(&ch->nv_phys_read, __ATOMIC_RELAXED);
    bool from_device = false;
    if (ch->state_ready && zamtrel_mutex_trylock(&ch->attach_mutex)) {
        zmt_device *d = ch->client_kind == ZMT_CLIENT_KIND_BLOCK ? ch->client : nullptr;
        if (d && ch->client_state.state == ZMT_CLIENT_ATTACHED && d->locks_ready) {
            zamtrel_spin_lock_irqsave(&d->stats_lock);
            out.logical_bytes_written = d->stats.bytes_written;
            out.logical_bytes_read = d->stats.bytes_read;
            out.write_ops = d->stats.writes_started;
            out.read_ops = d->stats.reads_started;
            out.erased_bytes = d->stats.discarded_sectors * (u64)d->data_log.info.sector_size;
            zamtrel_spin_unlock_irqrestore(&d->stats_lock);
            if (d->data_log.gc)
                out.copied_bytes = __atomic_load_n(&d->data_log.gc->groom_append_bytes, __ATOMIC_RELAXED);
            from_device = true;
        }
        zamtrel_mutex_unlock(&ch->attach_mutex);
    }
    zmt_nv_usage u;
    const bool have_usage = zmt_nv_data_get_usage(dev, &u) == 0;
    if (!from_device && have_usage) {
        out.logical_bytes_written = u.logical_written;
        out.logical_bytes_read = u.logical_read;
    }
    out.attached_seconds = have_usage ? (u32)u.attached_seconds : 0;
    if (ch->memstat_ready) {
        out.mem_in_use = zmt_memstat_current(&ch->memstat);
        out.mem_peak = zmt_memstat_peak(&ch->memstat);
    }
    out.rated_endurance_days = dev->mid.rated_lifespan_days;
    return kzmt_copy_to_user(arg, &out, sizeof out) ? -EFAULT : 0;
}

// The lifetime extender (the governor): whether it runs, the board's four
// permissions and the target date.
int zmt_ctl_query_governor(void *arg, zamtrel_nand_device *dev, zamtrel_nand_device *, zamtrel_channel *) {
    zamtrel_ioctl_governor out = {};
    const zmt_mid_state *m = &dev->mid;
    // A governor the administrator disabled (the bypass flag) does not run,
    // whatever the board's switches decided at channel set-up.
    out.disabled = m->lifetime_enabled && !zmt_nv_data_test_flags(dev, ZMT_NV_FLAG_GOVERNOR_BYPASS) ? 0 : 1;
    out.supported = m->lifetime_allow[0];
    out.disable_allowed = m->lifetime_allow[1];
    out.enable_allowed = m->lifetime_allow[2];
    out.target_configurable = m->lifetime_allow[3];
    out.target_date = zmt_nv_data_get_target(dev);
    return kzmt_copy_to_user(arg, &out, sizeof out) ? -EFAULT : 0;
}

// Enables or disables the governor as the board allows (the NV record's
// bypass flag; the extender's configuration runs again after it) and sets
// its target date. A refused request changes nothing: the flag and the
// date are taken together or not at all. On a board whose target date is
// fixed, a request carrying the current date changes only the flag.
int zmt_ctl_set_governor(void *arg, zamtrel_nand_device *dev, zamtrel_nand_device *, zamtrel_channel *ch) {
    zamtrel_ioctl_governor_set in;
    if (kzmt_copy_from_user(&in, arg, sizeof in))
        return -EFAULT;
    const zmt_mid_state *m = &dev->mid;
    if (in.enable && !m->lifetime_allow[2]) {
        kzmt_print(KZMT_ERR "%s: Governor enable not allowed with this product.\n", name_of(dev));
        return -EINVAL;
    }
    if (!in.enable && !m->lifetime_allow[1]) {
        kzmt_print(KZMT_ERR "%s: Governor disable not allowed with this product.\n", name_of(dev));
        return -EINVAL;
    }
    const int take_date = m->lifetime_allow[3] ? 1 : 0;
    if (!take_date && in.target_date != zmt_nv_data_get_target(dev)) {
        kzmt_print(KZMT_ERR "%s: Target date can not be configured.\n", name_of(dev));
        return -EINVAL;
    }
    if (zmt_nv_data_set_governor(dev, in.enable ? 0 : 1, take_date, in.target_date) != 1)
        return -EFAULT;
    zmt_lifetime_configure(ch);
    return 0;
}
