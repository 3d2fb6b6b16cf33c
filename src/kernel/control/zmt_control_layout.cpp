// Layout and geometry commands: the LEB layout of the log, the reserve, the groomer's figures and the address conversions; the
// write-mode switch and the mapped-range query of the attached device.
//
// Process context; the handlers change no device state (the write mode
// aside) and hold no lock across a copy to or from the caller.
#include <errno.h>

#include <zamtrel/zmt_ioctl.h>

#include "kzmt_log.h"
#include "kzmt_mem.h"
#include "kzmt_state.h"
#include "board/zmt_nand_device.h"
#include "board/zmt_nv_data.h"
#include "channel/lebmap/zmt_lebmap.h"
#include "channel/zmt_chan_csr.h"
#include "channel/zmt_channel.h"
#include "channel/zmt_geometry.h"
#include "control/zmt_control.h"
#include "datapath/zmt_attach.h"
#include "datapath/zmt_device.h"
#include "datapath/zmt_fwdmap.h"
#include "datapath/zmt_gc.h"
#include "datapath/zmt_groomer.h"
#include "store/log/zmt_log.h"
#include "store/log/zmt_log_init.h"
#include "store/log/zmt_log_pool.h"
#include "store/log/zmt_log_state.h"

namespace {

// The channel's attached block device with a hold on it (null without
// one); the command gives the hold back with zmt_device_put before it
// returns.
zmt_device *attached(zamtrel_channel *ch)
{
    return zmt_device_get(ch);
}

void release(zmt_device *d)
{
    if (d)
        zmt_device_put(d);
}

constexpr u32 k_all_ones = 0xFFFFFFFFu;

}  // namespace

int zmt_ctl_query_leb_layout(void *arg, zamtrel_nand_device *, zamtrel_nand_device *, zamtrel_channel *ch)
{
    zamtrel_ioctl_leb_layout rec;
    kzmt_memset(&rec, 0, sizeof rec);
    zmt_device *d = attached(ch);
    const u32 n = ch->geom.num_erase_blocks;
    if (d && ch->client_state.state == ZMT_CLIENT_ATTACHED) {
        zmt_log *log = d->log;
        rec.capacity = log->info.capacity * (u64)log->info.sector_size;
        kzmt_strlcpy(rec.client_name, d->dev_name, sizeof rec.client_name);
        rec.leb_count = n;
        rec.first_data_leb = log->first_leb;
        rec.data_leb_count = log->leb_count ? (u32)log->first_leb + log->leb_count - 1 : log->first_leb;
        zmt_log_eb_counts(log, &rec.usable_lebs, &rec.pooled_lebs, &rec.used_lebs);
        rec.free_lebs = log->free_count;
    } else if (ch->client_kind <= ZMT_CLIENT_KIND_BLOCK) {
        rec.leb_count = n;
        rec.first_data_leb = 1;
        rec.data_leb_count = n ? n - 1 : 0;
        rec.first_meta_leb = n ? n - 1 : 0;
        rec.meta_leb_count = 1;
    } else {
        release(d);
        return -EINVAL;
    }
    release(d);
    if (kzmt_copy_to_user(arg, &rec, sizeof rec))
        return -EFAULT;
    return 0;
}

int zmt_ctl_query_reserve(void *arg, zamtrel_nand_device *dev, zamtrel_nand_device *fdev, zamtrel_channel *ch)
{
    zamtrel_ioctl_reserve rec;
    kzmt_memset(&rec, 0, sizeof rec);
    int rc = 0;
    zmt_device *d = ch->state_ready ? attached(ch) : nullptr;
    if (d) {
        rec.available = zmt_log_available_packets(d->log);
        release(d);
    } else if (ch->state_ready && ch->client_state.state == ZMT_CLIENT_DETACHED) {
        zmt_nv_format_info fi;
        rc = zmt_nv_data_get_format_info(dev, &fi);
        rec.available = zmt_format_max_sectors(ch, rc == 0 ? fi.sector_size : 0);
    } else {
        rc = -EINVAL;
    }
    u32 pct = 0;
    if (!(fdev->flags & ZMT_MINIMAL) && ch->lebmap && zmt_leb_map_usable_percent(ch, &pct) == 0) {
        rec.flags |= 1;
        rec.usable_pct = (u8)(pct > 100 ? 100 : pct);
    }
    if (kzmt_copy_to_user(arg, &rec, sizeof rec))
        return -EFAULT;
    return rc;
}

int zmt_ctl_query_groomer(void *arg, zamtrel_nand_device *, zamtrel_nand_device *, zamtrel_channel *ch)
{
    zamtrel_ioctl_groomer rec;
    kzmt_memset(&rec, 0, sizeof rec);
    zmt_device *d = attached(ch);
    const int rc = d ? 0 : -1;
    struct zmt_log *log = d ? d->log : nullptr;
    struct zmt_gc_control *gc = log ? log->gc : nullptr;
    // Figures of a running free-space control only; a control still
    // starting or ending leaves the record zero.
    if (gc && gc->state.state == ZMT_GCS_RUNNING) {
        rec.enabled = __atomic_load_n(&gc->grooming_enabled, __ATOMIC_SEQ_CST) != 0;
        u32 code = 8;
        switch (gc->groomer ? zmt_groomer_get_state(gc->groomer) : (u32)ZMT_GRM_INVALID) {
        case ZMT_GRM_INIT: code = 0; break;
        case ZMT_GRM_STOPPED: code = 1; break;
        case ZMT_GRM_BUSY: code = 5; break;
        case ZMT_GRM_WAITING: code = 3; break;
        case ZMT_GRM_SHUTTING_DOWN: code = 7; break;
        default: break;
        }
        rec.state = code;
        const u64 runway = zmt_gc_runway(log);
        rec.low_water = runway + gc->info.low_water_delta;
        rec.high_water = runway + gc->info.high_water_delta;
        const u32 windows[3] = {1, 10, 100};
        for (u32 i = 0; i < 3; i++) {
            rec.samples[i] = windows[i];
            rec.effectiveness[i] = __atomic_load_n(&gc->info.effectiveness[i], __ATOMIC_RELAXED);
        }
    }
    release(d);
    if (kzmt_copy_to_user(arg, &rec, sizeof rec))
        return -EFAULT;
    return rc;
}

int zmt_ctl_geom_leb_info(void *arg, zamtrel_nand_device *, zamtrel_nand_device *, zamtrel_channel *ch)
{
    zamtrel_ioctl_geom_leb_info rec;
    if (kzmt_copy_from_user(&rec, arg, sizeof rec))
        return -EFAULT;
    if (rec.leb >= ch->geom.num_erase_blocks)
        return -EINVAL;
    rec.pages = (u16)zmt_leb_usable_pages(ch, rec.leb);
    rec.capacity = zmt_leb_capacity(ch, rec.leb);
    rec.raw_capacity = zmt_leb_raw_capacity(ch, rec.leb);
    if (kzmt_copy_to_user(arg, &rec, sizeof rec))
        return -EFAULT;
    return 0;
}

int zmt_ctl_geom_page_info(void *arg, zamtrel_nand_device *, zamtrel_nand_device *, zamtrel_channel *ch)
{
    zamtrel_ioctl_geom_page_info rec;
    if (kzmt_copy_from_user(&rec, arg, sizeof rec))
        return -EFAULT;
    if (rec.leb >= ch->geom.num_erase_blocks) {
        rec.capacity = rec.nv_offset = rec.raw_capacity = k_all_ones;
        for (u32 p = 0; p < 2; p++)
            rec.plane_capacity[p] = rec.plane_raw_capacity[p] = k_all_ones;
    } else {
        rec.capacity = zmt_page_capacity(ch, rec.leb, rec.page);
        rec.nv_offset = zmt_page_nv_offset(ch, rec.leb, rec.page);
        rec.raw_capacity = zmt_page_raw_capacity(ch, rec.leb, rec.page);
        // LEB pages interleave the banks: the page's bank holds its planes.
        const u32 banks = ch->geom.banks ? ch->geom.banks : 1;
        const u32 bank = rec.page % banks;
        for (u32 p = 0; p < 2; p++) {
            const bool have = p < ch->geom.planes;
            rec.plane_capacity[p] = have ? zmt_plane_data_capacity(ch, rec.leb, bank, p) : 0;
            rec.plane_raw_capacity[p] = have ? zmt_plane_raw_capacity(ch, rec.leb, bank, p) : 0;
        }
    }
    if (kzmt_copy_to_user(arg, &rec, sizeof rec))
        return -EFAULT;
    return 0;
}

int zmt_ctl_geom_packet_info(void *arg, zamtrel_nand_device *, zamtrel_nand_device *, zamtrel_channel *ch)
{
    zamtrel_ioctl_geom_packet_info rec;
    kzmt_memset(&rec, 0, sizeof rec);
    if (kzmt_copy_from_user(&rec, arg, 24))
        return -EFAULT;
    const zmt_nv_rec a = zmt_nv_unpack(rec.nv_addr);
    if (a.leb < ch->geom.num_erase_blocks && a.position < zmt_leb_capacity(ch, a.leb)) {
        zmt_paddr_rec raw;
        (void)zmt_nv_addr_to_raw_paddr(ch, rec.nv_addr, &raw);
        const zmt_paddr p = zmt_paddr_rec_pack(&raw);
        rec.chip = zmt_paddr_to_chip(ch, p, 0, rec.chip_arg, nullptr);
        rec.pad_offset = zmt_paddr_pad_offset(ch, p);
    } else {
        rec.chip = rec.pad_offset = k_all_ones;
    }
    if (kzmt_copy_to_user(arg, &rec, 24))
        return -EFAULT;
    return 0;
}

int zmt_ctl_geom_convert_addr(void *arg, zamtrel_nand_device *, zamtrel_nand_device *, zamtrel_channel *ch)
{
    zamtrel_ioctl_geom_convert_addr rec;
    if (kzmt_copy_from_user(&rec, arg, sizeof rec))
        return -EFAULT;
    const u32 from = rec.control & 0xFF;
    const bool want_nv = rec.control & (1u << 16), want_p = rec.control & (1u << 17),
               want_raw = rec.control & (1u << 18);
    zmt_paddr_rec pr;
    zmt_nv_rec nr;
    switch (from) {
    case 1:
        if (want_p) {
            zmt_nv_addr_to_paddr(ch, rec.nv_addr, &pr);
            rec.paddr = zmt_paddr_rec_pack(&pr);
        }
        if (want_raw) {
            (void)zmt_nv_addr_to_raw_paddr(ch, rec.nv_addr, &pr);
            rec.raw_paddr = zmt_paddr_rec_pack(&pr);
        }
        break;
    case 2:
        if (want_nv) {
            zmt_paddr_to_nv_addr(ch, rec.paddr, &nr, nullptr);
            rec.nv_addr = zmt_nv_pack(nr.leb, nr.position, 0);
        }
        if (want_raw) {
            (void)zmt_paddr_to_raw_paddr(ch, rec.paddr, &pr);
            rec.raw_paddr = zmt_paddr_rec_pack(&pr);
        }
        break;
    case 3:
        if (want_nv) {
            zmt_raw_paddr_to_nv_addr(ch, rec.raw_paddr, &nr);
            rec.nv_addr = zmt_nv_pack(nr.leb, nr.position, 0);
        }
        if (want_p) {
            zmt_raw_paddr_to_paddr(ch, rec.raw_paddr, &pr);
            rec.paddr = zmt_paddr_rec_pack(&pr);
        }
        break;
    default:
        return -EINVAL;
    }
    if (kzmt_copy_to_user(arg, &rec, sizeof rec))
        return -EFAULT;
    return 0;
}

int zmt_ctl_set_reduced_write(void *arg, zamtrel_nand_device *, zamtrel_nand_device *, zamtrel_channel *ch)
{
    zmt_device *d = attached(ch);
    if (!d) {
        kzmt_print(KZMT_INFO "Cannot set reduced-write mode: device not attached.\n");
        return -EINVAL;
    }
    zamtrel_ioctl_reduced_write rec;
    int rc = kzmt_copy_from_user(&rec, arg, sizeof rec) ? -EFAULT : zmt_device_set_write_mode(d, rec.mode, rec.reason);
    release(d);
    return rc;
}

int zmt_ctl_query_mapped_ranges(void *arg, zamtrel_nand_device *, zamtrel_nand_device *, zamtrel_channel *ch)
{
    zmt_device *d = attached(ch);
    if (!d || ch->client_state.state != ZMT_CLIENT_ATTACHED) {
        release(d);
        return -EINVAL;
    }
    int rc = 0;
    u8 *buf = nullptr;
    u64 bytes = 0;
    zamtrel_ioctl_mapped_ranges head;
    if (kzmt_copy_from_user(&head, arg, sizeof head)) {
        rc = -EFAULT;
        goto out;
    }
    // The caller's capacity sizes the buffer: at least one range, at most
    // what fits in the largest record; the size is computed in 64 bits.
    if (head.capacity == 0) {
        rc = -EINVAL;
        goto out;
    }
    bytes = (u64)(head.capacity - 1) * sizeof(zmt_mapped_range) + sizeof head;
    if (bytes > ZMT_MAPPED_RANGES_MAX_BYTES) {
        rc = -EINVAL;
        goto out;
    }
    buf = static_cast<u8 *>(kzmt_malloc((size_t)bytes));
    if (!buf) {
        rc = -ENOMEM;
        goto out;
    }
    kzmt_memset(buf, 0, (size_t)bytes);
    kzmt_memcpy(buf, &head, sizeof head);
    rc = zmt_lba_range_query(d, reinterpret_cast<zamtrel_ioctl_mapped_ranges *>(buf));
    if (rc == 0 && kzmt_copy_to_user(arg, buf, (size_t)bytes))
        rc = -EFAULT;
    kzmt_free(buf, (size_t)bytes);
out:
    release(d);
    return rc;
}
