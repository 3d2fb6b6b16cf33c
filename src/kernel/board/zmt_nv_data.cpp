// A device's NV data record.
#include "board/zmt_nv_data.h"

#include <errno.h>

#include "kzmt_lock.h"
#include "kzmt_log.h"
#include "kzmt_mem.h"
#include "kzmt_time.h"
#include "board/zmt_nand_device.h"
#include "board/zmt_nv_history_ops.h"
#include "channel/lebmap/zmt_lebmap.h"
#include "channel/zmt_channel.h"
#include "store/log/zmt_eb_header.h"
#include "store/scan/zmt_eb_scan.h"
#include "store/zmt_store_nv_ops.h"
#include "datapath/zmt_attach.h"
#include "datapath/zmt_device.h"

// Keeps one history record per device in memory and moves its counters between the media, the
// running channel and the attached block device. Init loads or resets the record and then raises
// "nv_ready"; the entry points test that flag first and do nothing, or report failure, while it is
// down. The header hook and the history read first take a sample of the attached device, then take
// the record's lock, fold the sample in and copy the result out. Attach seeds the block device
// with the stored totals and detach takes its final counts back, so the logical totals run on
// across attachments.
static_assert(offsetof(struct zmt_eb_header, nv_history) == ZMT_NV_HISTORY_OFFSET, "history inside the header");
// The header hook and the scan copy sizeof(zmt_nv_data) bytes straight from a header, and the
// format query reads the record through a header pointer, so both types must have the same size.
static_assert(sizeof(struct zmt_eb_header) == ZMT_NV_RECORD_BYTES, "the record is a header image");

namespace {

constexpr u64 k_default_life = 94608000;    // three years of 365 days
constexpr u64 k_longest_target = 189216000; // six years of 365 days from now

// Falls back to the channel embedded in the device while there is no channel table or its first
// slot is empty, so callers get a usable pointer at any stage.
zamtrel_channel *first_channel(zamtrel_nand_device *dev) {
    return dev->channels && dev->channels[0] ? dev->channels[0] : &dev->channel;
}

const char *name_of(zamtrel_nand_device *dev) { return dev->bus_name[0] ? dev->bus_name : KZMT_NODEV; }

// Relaxed order is enough: each counter is read as one whole word and no other data is published
// through it.
u64 live_written(zamtrel_channel *ch) { return __atomic_load_n(&ch->nv_phys_written, __ATOMIC_RELAXED); }
u64 live_read(zamtrel_channel *ch) { return __atomic_load_n(&ch->nv_phys_read, __ATOMIC_RELAXED); }

// Starts from the live physical counters rather than from 0, so bytes counted before the record
// existed stay in the totals. Takes no lock; init calls it before the lock is set up.
void reset_record(zamtrel_nand_device *dev) {
    zamtrel_channel *ch = first_channel(dev);
    zmt_nv_history_reset(&dev->nv_data->history, kzmt_get_seconds(), live_written(ch), live_read(ch));
}

// The first use plus the board's rated lifespan (three years when the board
// gives none).
u64 default_target(const zamtrel_nand_device *dev, const zmt_nv_history *h) {
    // Kept in 64 bits because the product passes 32 bits from 49711 days on. A rating of 1825 days
    // gives first use plus 157680000 seconds.
    const u64 days = dev->mid.rated_lifespan_days;
    return h->first_use_time + (days ? days * 86400 : k_default_life);
}

// A sample with the block device's part: its byte counters (under its stats
// lock) and the seconds attached. The caller keeps blk from being freed
// meanwhile.
zmt_nv_sample sample_attached(zamtrel_nand_device *dev, zmt_device *blk) {
    zmt_nv_sample s = {};
    s.now = kzmt_get_seconds();
    // Both byte counters are taken in one hold, so they belong to the same moment.
    zamtrel_spin_lock_irqsave(&blk->stats_lock);
    s.logical_written = blk->stats.bytes_written;
    s.logical_read = blk->stats.bytes_read;
    zamtrel_spin_unlock_irqrestore(&blk->stats_lock);
    const u64 start = dev->nv_attach_start;
    // The seconds stored at attach plus those since then: base 5000, start 1000 and now 1060 give
    // 5060. If the clock was set back behind the start, the difference counts as 0 instead of
    // wrapping.
    s.attached_seconds = (u32)(dev->nv_attached_base + (s.now > start ? s.now - start : 0));
    s.attached = 1;
    return s;
}

// The attached block device's part of a sample. Taken before "zmt_nv_data",
// under a hold of the device so that a detach cannot free it meanwhile;
// nothing while no device is attached (attaching or detaching included).
zmt_nv_sample sample_device(zamtrel_nand_device *dev) {
    zamtrel_channel *ch = first_channel(dev);
    zmt_device *blk = zmt_device_get(ch);
    zmt_nv_sample s = {};
    // A hold alone does not mean attached. In other states the sample keeps attached at 0, which
    // makes the update leave the record's logical counters and attached seconds as they were.
    if (blk && __atomic_load_n(&ch->client_state.state, __ATOMIC_SEQ_CST) == ZMT_CLIENT_ATTACHED)
        s = sample_attached(dev, blk);
    else
        s.now = kzmt_get_seconds();
    // The hold is dropped whichever branch ran; the sample contains only values, so nothing in it
    // points into the device afterwards.
    if (blk)
        zmt_device_put(blk);
    return s;
}

// The record as the device's counters and temperatures have it now, with
// the attached device's part from sample_device; "zmt_nv_data" held.
void update_locked(zamtrel_nand_device *dev, zmt_nv_sample s, int final) {
    zamtrel_channel *ch = first_channel(dev);
    // The live counters are read under the record's lock, so a history block written by a command
    // and its matching live counters are seen together.
    s.phys_written = live_written(ch);
    s.phys_read = live_read(ch);
    u32 r = zmt_nv_history_update(&dev->nv_data->history, &s, final);
    // The overflow bits mean the update found a count beyond the table's capacity and emptied that
    // table. The rest of the update has still been applied, so this only logs.
    if (r & ZMT_NV_USAGE_OVERFLOW)
        kzmt_print(KZMT_ERR "%s: Error, detected too many entries in usage table.\n", name_of(dev));
    if (r & ZMT_NV_TEMP_OVERFLOW)
        kzmt_print(KZMT_ERR "%s: Error, detected too many entries in temperature history table.\n",
                   name_of(dev));
}

// Asks for the current magic at both ends. Blocks loaded in an older format pass because the scan
// stamps both magics before it stores them.
bool record_valid(const zamtrel_nand_device *dev) {
    const zmt_nv_data *r = dev->nv_data;
    return r && r->history.magic == ZMT_NV_MAGIC && r->history.trailing_magic == ZMT_NV_MAGIC;
}

// A version-1 block loads with everything from the logical read count on
// cleared; its tables start empty with the sizes kept in memory.
void clear_v1(zmt_nv_history *h) {
    u8 *b = reinterpret_cast<u8 *>(h);
    // The first 52 bytes stay as loaded. The sizes are filled in after this clear, which runs to
    // the end of the block.
    kzmt_memset(b + 52, 0, ZMT_NV_HISTORY_BYTES - 52);
    h->usage_capacity = ZMT_NV_USAGE_CAPACITY;
    h->usage_entry_size = sizeof(zmt_nv_usage_entry);
    h->temp_capacity = ZMT_NV_TEMP_CAPACITY;
    h->temp_entry_size = sizeof(zmt_nv_temp_entry);
}

// Registered by address, so the table must have static storage.
const zmt_store_nv_ops k_store_nv_ops = {zmt_nv_data_fill_header};

// Works without a record: the result is kept in the device itself, whatever the state of
// "nv_ready".
void keep_attach_result(zamtrel_channel *ch, int rc) {
    zamtrel_nand_device *d = static_cast<zamtrel_nand_device *>(ch->device);
    if (d)
        d->last_attach_result = rc;
}

// A block device whose channel is not bound to a card device has no record to continue from and is
// passed over.
void attach_sync(zmt_device *dev) {
    zamtrel_nand_device *d = dev->channel ? static_cast<zamtrel_nand_device *>(dev->channel->device) : nullptr;
    if (d)
        zmt_nv_data_attach_sync(d, dev);
}

// The record takes the detaching device's counters while it still counts as
// attached; the checkpoint's header, written once it is detaching, keeps
// them.
void detach_sync(zmt_device *dev) {
    zamtrel_nand_device *d = dev->channel ? static_cast<zamtrel_nand_device *>(dev->channel->device) : nullptr;
    if (!d || !__atomic_load_n(&d->nv_ready, __ATOMIC_ACQUIRE))
        return;
    // The detach holds the device; its admission is closed, so it is read
    // here rather than through a hold.
    const zmt_nv_sample s = sample_attached(d, dev);
    // Taken only after the sample is complete, so the block device's stats lock is never nested
    // inside this one. The update passes final as 0, which leaves the meter-reset flag alone.
    zamtrel_spin_lock(&d->nv_lock);
    if (record_valid(d))
        update_locked(d, s, 0);
    zamtrel_spin_unlock(&d->nv_lock);
}

const zmt_attach_card_ops k_attach_card_ops = {keep_attach_result, attach_sync, detach_sync};

}  // namespace

// Makes two independent choices in one walk over the blocks: the header with the highest sequence
// becomes the record's image, and the history with the highest generation is remembered by block
// number. That block is then read again and its history laid over the image, so the two parts may
// come from different blocks. On -ENOENT the image can still be filled in, while its history is
// left for the caller to reset.
int zmt_nv_data_scan(zamtrel_nand_device *dev) {
    zamtrel_channel *ch = first_channel(dev);
    zmt_nv_data *rec = dev->nv_data;
    kzmt_memset(rec, 0, sizeof(*rec));
    u32 bytes = zmt_eb_header_read_bytes(ch);
    u8 *buf = static_cast<u8 *>(kzmt_vmalloc(bytes));
    if (!buf) {
        kzmt_print(KZMT_ERR "%s: Error allocating memory for NV data buffer\n", name_of(dev));
        return -ENOMEM;
    }
    // Without a map the walk covers no blocks and the scan ends with -ENOENT.
    u32 lebs = ch->lebmap ? ch->lebmap->leb_count : 0;
    u64 best_generation = 0, newest_sequence = 0;
    u32 best = ~0u;
    for (u32 leb = 0; leb < lebs; leb++) {
        if (zmt_leb_map_get_state(ch, (u16)leb) != 0)
            continue;
        zmt_eb_header *h = nullptr;
        // A header that cannot be read costs only its own block; the scan goes on with the others.
        if (zmt_read_eb_header_area(ch, buf, (u16)leb, &h, 0) || !h)
            continue;
        // Headers below version 4 carry no history block, as the header hook fills one in only
        // from version 4 on.
        if (h->opcode != ZMT_OP_EB_OPENER || h->version < 4)
            continue;
        const zmt_nv_history *nv = reinterpret_cast<const zmt_nv_history *>(h->nv_history);
        // Must come before the generations are compared: it refuses a generation of all ones,
        // which would otherwise beat every real one.
        if (!zmt_nv_history_valid(nv))
            continue;
        // A version-1 block qualifies by its leading magic alone; newer ones need both magics
        // above V2. A block that fails here can still supply the header image below.
        bool candidate = nv->magic == ZMT_NV_MAGIC_V1 ||
                         (nv->magic > ZMT_NV_MAGIC_V2 && nv->trailing_magic > ZMT_NV_MAGIC_V2);
        // The first candidate is taken even with generation 0, and a tie keeps the earlier block:
        // generations 7, 9, 9 in blocks 3, 5, 8 select block 5.
        if (candidate && (best == ~0u || nv->generation > best_generation)) {
            best = leb;
            best_generation = nv->generation;
        }
        // A sequence of all ones is passed over, since no later header could exceed it. A sequence
        // of 0 is not taken either, because the comparison starts at 0.
        if (h->sequence != ~0ull && h->sequence > newest_sequence) {
            newest_sequence = h->sequence;
            kzmt_memcpy(rec, h, sizeof(*rec));
        }
    }
    int rc = 0;
    zmt_eb_header *h = nullptr;
    if (best == ~0u) {
        // The buffer was reused by the reads after the winner was seen, so its header has to be
        // fetched again.
        rc = -ENOENT;
    } else if (zmt_read_eb_header_area(ch, buf, (u16)best, &h, 0) || !h) {
        kzmt_print(KZMT_ERR "%s: Error reading NV data\n", name_of(dev));
        rc = -ENOENT;
    } else {
        zmt_nv_history *nv = reinterpret_cast<zmt_nv_history *>(h->nv_history);
        if (nv->magic == ZMT_NV_MAGIC_V1) {
            clear_v1(nv);
        } else if (nv->magic < ZMT_NV_MAGIC_V3 || nv->trailing_magic < ZMT_NV_MAGIC_V3) {
            kzmt_print(KZMT_ERR "%s: NV data version problem\n", name_of(dev));
            rc = -ENOENT;
        } else {
            // This history was found by a scan, so the mark goes; left set, the next final update
            // would turn it into a meter reset.
            nv->flags &= ~ZMT_NV_FLAG_SCAN_SKIPPED;
        }
        if (!rc) {
            // An accepted older block becomes a current one here. Without the stamp record_valid
            // would refuse it. Only the history part is replaced, the header fields stay those of
            // the newest sequence.
            nv->magic = nv->trailing_magic = ZMT_NV_MAGIC;
            kzmt_memcpy(&rec->history, nv, sizeof(rec->history));
        }
    }
    kzmt_vfree(buf, bytes);
    return rc;
}

// Drops the ready flag first and raises it last, after the record, its times and the lock are
// complete. If the allocation fails the flag stays down. A failed scan is not an error here: the
// device starts with a fresh history and 0 is returned.
int zmt_nv_data_init(zamtrel_nand_device *dev, int scan) {
    dev->nv_ready = 0;
    dev->nv_data = static_cast<zmt_nv_data *>(kzmt_vmalloc(sizeof(zmt_nv_data)));
    if (!dev->nv_data) {
        kzmt_print(KZMT_ERR "%s: Failed to allocate memory for NV data\n", name_of(dev));
        return -ENOMEM;
    }
    kzmt_memset(dev->nv_data, 0, sizeof(zmt_nv_data));
    zamtrel_channel *ch = first_channel(dev);
    zmt_nv_history *h = &dev->nv_data->history;
    if (!scan) {
        kzmt_print(KZMT_INFO "%s: Skipped NV data scan\n", name_of(dev));
        kzmt_print(KZMT_INFO "%s: Init NV data\n", name_of(dev));
        reset_record(dev);
        // Set after the reset, which clears the flags. A later final update sees this bit and
        // marks the meters as reset.
        h->flags |= ZMT_NV_FLAG_SCAN_SKIPPED;
    } else {
        int rc = zmt_nv_data_scan(dev);
        if (rc == 0) {
            // The live counters continue from the stored totals.
            h->generation++;
            // Record and live counter end with the same sum: 1000 stored and 50 counted so far
            // make 1050 in both. An update overwrites the record with the live value, so storing
            // the sum only in the record would lose the old total.
            h->phys_written += live_written(ch);
            h->phys_read += live_read(ch);
            __atomic_store_n(&ch->nv_phys_written, h->phys_written, __ATOMIC_RELAXED);
            __atomic_store_n(&ch->nv_phys_read, h->phys_read, __ATOMIC_RELAXED);
        } else {
            // Merged or split channels skip the message but still get the fresh history. The reset
            // touches only the history, so a header image found by the scan remains.
            if (rc < 0 && !ch->vc_merge_split)
                kzmt_print(KZMT_ERR "%s: No NV data available\n", name_of(dev));
            kzmt_print(KZMT_INFO "%s: Init NV data\n", name_of(dev));
            reset_record(dev);
        }
    }
    // A reset history has first use 0 and gets both times here; a loaded one keeps its own and
    // only has a missing target filled in. First use must be set before the default target is
    // computed from it.
    if (h->first_use_time == 0) {
        h->first_use_time = kzmt_get_seconds();
        h->target_time = default_target(dev, h);
    } else if (h->target_time == 0) {
        h->target_time = default_target(dev, h);
    }
    zamtrel_init_spin(&dev->nv_lock, "zmt_nv_data");
    // The release pairs with the acquire loads at the entry points: whoever sees 1 also sees the
    // finished record and the initialised lock.
    __atomic_store_n(&dev->nv_ready, 1, __ATOMIC_RELEASE);
    return 0;
}

void zmt_nv_data_free(zamtrel_nand_device *dev) {
    // The lock was initialised only if the flag was raised, so after a failed init it must not be
    // touched.
    if (__atomic_load_n(&dev->nv_ready, __ATOMIC_ACQUIRE)) {
        __atomic_store_n(&dev->nv_ready, 0, __ATOMIC_RELEASE);
        // A header hook that saw the flag set finishes under the lock.
        zamtrel_spin_lock(&dev->nv_lock);
        zamtrel_spin_unlock(&dev->nv_lock);
        zamtrel_destroy_spin(&dev->nv_lock);
    }
    if (dev->nv_data)
        kzmt_vfree(dev->nv_data, sizeof(zmt_nv_data));
    dev->nv_data = nullptr;
}

// The order matters: the history is updated, copied into the image, the image is optionally taken
// as the record, and only then is the generation advanced. With generation 12 the header carries
// 12 and the record moves to 13, so the next header outranks this one in a scan. For headers below
// version 4 the history is updated but neither copied nor counted.
void zmt_nv_data_fill_header(zamtrel_channel *ch, u8 *header, int first, int final) {
    zamtrel_nand_device *dev = ch ? static_cast<zamtrel_nand_device *>(ch->device) : nullptr;
    if (!dev || !header || !__atomic_load_n(&dev->nv_ready, __ATOMIC_ACQUIRE))
        return;
    const zmt_nv_sample s = sample_device(dev);
    zamtrel_spin_lock(&dev->nv_lock);
    zmt_nv_data *rec = dev->nv_data;
    update_locked(dev, s, final);
    zmt_eb_header *h = reinterpret_cast<zmt_eb_header *>(header);
    if (h->version >= 4) {
        kzmt_memcpy(h->nv_history, &rec->history, sizeof(rec->history));
        // The image already holds the updated history, so taking it whole loses nothing of the
        // record.
        if (first)
            kzmt_memcpy(rec, header, sizeof(*rec));
        rec->history.generation++;
    }
    zamtrel_spin_unlock(&dev->nv_lock);
}

// Changes the record as well as reading it: the update may append table entries. The copy is made
// in the same hold, so the caller gets one consistent block.
int zmt_nv_data_read_history(zamtrel_nand_device *dev, zmt_nv_history *out) {
    if (!__atomic_load_n(&dev->nv_ready, __ATOMIC_ACQUIRE))
        return -ENOENT;
    const zmt_nv_sample s = sample_device(dev);
    zamtrel_spin_lock(&dev->nv_lock);
    int rc = -ENOENT;
    if (record_valid(dev)) {
        update_locked(dev, s, 0);
        kzmt_memcpy(out, &dev->nv_data->history, sizeof(*out));
        rc = 0;
    }
    zamtrel_spin_unlock(&dev->nv_lock);
    return rc;
}

int zmt_nv_data_write_history(zamtrel_nand_device *dev, const zmt_nv_history *block) {
    if (!__atomic_load_n(&dev->nv_ready, __ATOMIC_ACQUIRE)) {
        kzmt_print(KZMT_ERR "%s: active history buffer null, skipped setting the new data.\n", name_of(dev));
        return -EFAULT;
    }
    if (!zmt_nv_history_valid(block))
        return -EINVAL;
    zamtrel_channel *ch = first_channel(dev);
    zamtrel_spin_lock(&dev->nv_lock);
    kzmt_memcpy(&dev->nv_data->history, block, sizeof(*block));
    // Stored before the lock is dropped. An update slipping in between would write the old live
    // counts over the new block's totals.
    __atomic_store_n(&ch->nv_phys_written, block->phys_written, __ATOMIC_RELAXED);
    __atomic_store_n(&ch->nv_phys_read, block->phys_read, __ATOMIC_RELAXED);
    zamtrel_spin_unlock(&dev->nv_lock);
    return 0;
}

// All bits of the mask must be set: flags 5 answer 1 for mask 4 and 0 for mask 6. A mask of 0
// gives 1 on a valid record.
int zmt_nv_data_test_flags(zamtrel_nand_device *dev, u32 mask) {
    if (!__atomic_load_n(&dev->nv_ready, __ATOMIC_ACQUIRE))
        return 0;
    zamtrel_spin_lock(&dev->nv_lock);
    int set = record_valid(dev) && (dev->nv_data->history.flags & mask) == mask;
    zamtrel_spin_unlock(&dev->nv_lock);
    return set;
}

// Reads the header fields and does not ask for valid history magics. Before any header has been
// taken in, the image is zero, and the call returns 0 with version 0 and the channel's default
// sector size.
int zmt_nv_data_get_format_info(zamtrel_nand_device *dev, zmt_nv_format_info *out) {
    kzmt_memset(out, 0, sizeof(*out));
    if (!__atomic_load_n(&dev->nv_ready, __ATOMIC_ACQUIRE))
        return -1;
    zamtrel_channel *ch = first_channel(dev);
    zamtrel_spin_lock(&dev->nv_lock);
    const zmt_eb_header *h = reinterpret_cast<const zmt_eb_header *>(dev->nv_data);
    int rc = 0;
    if (h->version == 0xFFFF) {
        rc = -1;
    } else {
        out->version = h->version;
        if (h->version >= 4) {
            out->capacity = h->capacity;
            out->sector_size = h->sector_size;
        } else {
            // Below version 4 the sector size comes from the channel's geometry, and the capacity
            // stays 0.
            out->sector_size = ch->geom.default_sector_size;
        }
        kzmt_memcpy(out->uuid, h->volume_id, sizeof(out->uuid));
        u32 flags = dev->nv_data->history.flags;
        out->meter_reset = (flags & ZMT_NV_FLAG_METER_RESET) ? 1 : 0;
        out->scan_skipped = (flags & ZMT_NV_FLAG_SCAN_SKIPPED) ? 1 : 0;
        // Single bits are picked out: layout flags of 5 give 1 for bit 0 and 1 for bit 2.
        out->kind_bit0 = h->layout_flags & 1;
        out->kind_bit2 = (h->layout_flags >> 2) & 1;
        out->byte105 = h->fast_rescan;
        out->flags_bit0 = h->features & 1;
        out->flags_bit1 = (h->features >> 1) & 1;
    }
    zamtrel_spin_unlock(&dev->nv_lock);
    return rc;
}

// Both outputs are cleared first, so a failing call leaves 0 in them. No update is needed, because
// updates change neither time.
int zmt_nv_data_get_timestamps(zamtrel_nand_device *dev, u64 *origin, u64 *first_use) {
    *origin = *first_use = 0;
    if (!__atomic_load_n(&dev->nv_ready, __ATOMIC_ACQUIRE))
        return -1;
    zamtrel_spin_lock(&dev->nv_lock);
    int rc = -1;
    if (record_valid(dev)) {
        *origin = dev->nv_data->history.origin_time;
        *first_use = dev->nv_data->history.first_use_time;
        rc = 0;
    }
    zamtrel_spin_unlock(&dev->nv_lock);
    return rc;
}

// Copies the totals out under the record's lock, then sets the device's counters to them. They
// must start there because later samples replace the record's logical totals with the device's
// counters; a device starting from 0 would pull the totals back.
void zmt_nv_data_attach_sync(zamtrel_nand_device *dev, zmt_device *blk) {
    if (!__atomic_load_n(&dev->nv_ready, __ATOMIC_ACQUIRE))
        return;
    u64 written = 0, read = 0, seconds = 0;
    bool have = false;
    zamtrel_spin_lock(&dev->nv_lock);
    if (record_valid(dev)) {
        const zmt_nv_history *h = &dev->nv_data->history;
        written = h->logical_written;
        read = h->logical_read;
        seconds = h->attached_seconds;
        have = true;
    }
    zamtrel_spin_unlock(&dev->nv_lock);
    if (!have)
        return;
    // sample_attached adds the time since this start to this base.
    dev->nv_attached_base = seconds;
    dev->nv_attach_start = kzmt_get_seconds();
    // The device's own lock, taken after the record's is dropped.
    zamtrel_spin_lock_irqsave(&blk->stats_lock);
    blk->stats.bytes_written = written;
    blk->stats.bytes_read = read;
    zamtrel_spin_unlock_irqrestore(&blk->stats_lock);
}

int zmt_nv_data_get_usage(zamtrel_nand_device *dev, zmt_nv_usage *out) {
    kzmt_memset(out, 0, sizeof(*out));
    if (!__atomic_load_n(&dev->nv_ready, __ATOMIC_ACQUIRE))
        return -1;
    zamtrel_channel *ch = first_channel(dev);
    zamtrel_spin_lock(&dev->nv_lock);
    int rc = -1;
    if (record_valid(dev)) {
        zmt_nv_history *h = &dev->nv_data->history;
        // Only the physical counters are refreshed. The logical ones and the attached seconds are
        // those of the last update, and no table entry is added.
        h->phys_written = live_written(ch);
        h->phys_read = live_read(ch);
        out->origin = h->origin_time;
        out->phys_written = h->phys_written;
        out->logical_written = h->logical_written;
        out->phys_read = h->phys_read;
        out->logical_read = h->logical_read;
        out->attached_seconds = h->attached_seconds;
        out->target = h->target_time;
        out->first_use = h->first_use_time;
        rc = 0;
    }
    zamtrel_spin_unlock(&dev->nv_lock);
    return rc;
}

namespace {

// Returns 1 for a valid record even if the bits already had the wanted value. The change reaches
// the media with the next version 4 or newer header.
int change_flags(zamtrel_nand_device *dev, u32 mask, bool set) {
    if (!__atomic_load_n(&dev->nv_ready, __ATOMIC_ACQUIRE))
        return 0;
    zamtrel_spin_lock(&dev->nv_lock);
    const bool valid = record_valid(dev);
    if (valid) {
        zmt_nv_history *h = &dev->nv_data->history;
        h->flags = set ? (h->flags | mask) : (h->flags & ~mask);
    }
    zamtrel_spin_unlock(&dev->nv_lock);
    return valid ? 1 : 0;
}

}  // namespace

int zmt_nv_data_set_flags(zamtrel_nand_device *dev, u32 mask) { return change_flags(dev, mask, true); }
int zmt_nv_data_clear_flags(zamtrel_nand_device *dev, u32 mask) { return change_flags(dev, mask, false); }

// Init puts a target in place before it raises the flag, so the flag alone is tested; a history
// block written later brings its own value.
u64 zmt_nv_data_get_target(zamtrel_nand_device *dev) {
    if (!__atomic_load_n(&dev->nv_ready, __ATOMIC_ACQUIRE))
        return 0;
    zamtrel_spin_lock(&dev->nv_lock);
    const u64 t = dev->nv_data->history.target_time;
    zamtrel_spin_unlock(&dev->nv_lock);
    return t;
}

namespace {

// The target a requested date gives (date 0: the default), or 0 when the
// date is refused. Under the record's lock.
u64 target_for(const zamtrel_nand_device *dev, const zmt_nv_history *h, u64 date, u64 now) {
    // The default is computed from the first use, so that must be set and already past.
    if (date == 0)
        return h->first_use_time && now > h->first_use_time ? default_target(dev, h) : 0;
    // All bounds are strict. With now at 1000000000 the latest date accepted is 1189215999.
    return date > h->first_use_time && date > now && date < now + k_longest_target ? date : 0;
}

}  // namespace

int zmt_nv_data_set_governor(zamtrel_nand_device *dev, int bypass, int take_date, u64 date) {
    if (!__atomic_load_n(&dev->nv_ready, __ATOMIC_ACQUIRE))
        return 0;
    const u64 now = kzmt_get_seconds();
    zamtrel_spin_lock(&dev->nv_lock);
    int rc = 0;
    if (record_valid(dev)) {
        zmt_nv_history *h = &dev->nv_data->history;
        // 0 stands both for "no date given" and for "refused"; take_date tells them apart below.
        const u64 t = take_date ? target_for(dev, h, date, now) : 0;
        rc = -1;
        // The date is judged before anything is written, so a refused date leaves the bypass flag
        // unchanged too.
        if (!take_date || t) {
            h->flags = bypass ? (h->flags | ZMT_NV_FLAG_GOVERNOR_BYPASS) : (h->flags & ~ZMT_NV_FLAG_GOVERNOR_BYPASS);
            if (take_date)
                h->target_time = t;
            rc = 1;
        }
    }
    zamtrel_spin_unlock(&dev->nv_lock);
    return rc;
}

// On success the result is the number of entries in the range, which may be 0. The indexes found
// are dropped; the copy call works them out again from the times.
int zmt_nv_data_history_range(zamtrel_nand_device *dev, u32 type, u64 *start, u64 *end, u32 *total) {
    if (type < ZMT_HISTORY_PHYS_READ || type > ZMT_HISTORY_BOARD_TEMP)
        return -EINVAL;
    if (!__atomic_load_n(&dev->nv_ready, __ATOMIC_ACQUIRE))
        return -ENOENT;
    zamtrel_spin_lock(&dev->nv_lock);
    int rc = -ENOENT;
    if (record_valid(dev)) {
        const zmt_nv_history *h = &dev->nv_data->history;
        u32 first = 0, last = 0;
        rc = (int)(type <= ZMT_HISTORY_LOGICAL_WRITTEN ? zmt_nv_usage_range(h, start, end, total, &first, &last)
                                                       : zmt_nv_temp_range(h, start, end, total, &first, &last));
    }
    zamtrel_spin_unlock(&dev->nv_lock);
    return rc;
}

// The type is checked by the history copy itself. The lock is released between calls and a table
// may be compacted meanwhile, so a caller continues by time and not by index.
int zmt_nv_data_history_copy(zamtrel_nand_device *dev, u32 type, u64 *start, u64 end, u32 *remaining,
                             zmt_history_entry *out, u32 wanted) {
    if (!__atomic_load_n(&dev->nv_ready, __ATOMIC_ACQUIRE))
        return -ENOENT;
    zamtrel_spin_lock(&dev->nv_lock);
    int rc = record_valid(dev) ? zmt_nv_history_copy(&dev->nv_data->history, type, start, end, remaining, out, wanted)
                               : -ENOENT;
    zamtrel_spin_unlock(&dev->nv_lock);
    return rc;
}

int zmt_nv_data_layer_init(void) {
    zmt_store_set_nv_ops(&k_store_nv_ops);
    zmt_set_attach_card_ops(&k_attach_card_ops);
    return 0;
}

// Unregisters in the reverse order of the init.
void zmt_nv_data_layer_cleanup(void) {
    zmt_set_attach_card_ops(nullptr);
    zmt_store_set_nv_ops(nullptr);
}
