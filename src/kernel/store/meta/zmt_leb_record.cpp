// Saving and loading the LEB records of the metadata checkpoint.
#include "store/meta/zmt_leb_record.h"

#include <errno.h>

#include "kzmt_lock.h"
#include "kzmt_log.h"
#include "channel/zmt_channel.h"
#include "channel/zmt_equalization.h"
#include "channel/zmt_leb_info.h"
#include "store/log/zmt_log.h"
#include "store/log/zmt_log_leb.h"
#include "store/meta/zmt_cachebits.h"
#include "store/meta/zmt_mblk.h"
#include "store/meta/zmt_vbm.h"

namespace {

// The channel's info entry of the LEB, or null when the channel keeps none.
zmt_leb_info *leb_info(zmt_log *log, u16 leb) {
    zamtrel_channel *ch = log->channel;
    return ch && ch->leb_info && leb < ch->leb_info_count ? &ch->leb_info[leb] : nullptr;
}

bool cached(const zmt_md_layout *l) { return l->leb_record_size == ZMT_LEB_RECORD_CACHE_BYTES; }

// The layout can place records: a log with per-LEB records behind it and a
// record size that divides a block.
bool usable(const zmt_md_layout *l) {
    return l->log && l->log->lebs && l->leb_record_size && l->leb_records_per_block &&
           (u32)l->first_leb + l->leb_count <= l->log->chan_lebs;
}

// A stored EB note address is all ones or names a packet of the channel:
// it is used later to clear that packet's validity bit.
bool note_addr_ok(const zmt_log *log, u64 a) {
    if (a == ~0ull)
        return true;
    return a >= 16 && log->addr_stride > 1 && zmt_log_addr_leb(log, a) < log->chan_lebs &&
           zmt_log_addr_packet(log, a) < log->addr_stride - 1;
}

void fill(zmt_leb_record *rec, zmt_log *log, u16 leb, bool cache) {
    const zmt_log_leb &r = log->lebs[leb];
    u32 valid = __atomic_load_n(&r.valid_packets, __ATOMIC_RELAXED);
    rec->magic = ZMT_LEB_RECORD_MAGIC;
    rec->peak_valid_packets = r.peak_valid_packets > valid ? r.peak_valid_packets : valid;
    rec->valid_packets = valid;
    rec->eb_note_addr = r.eb_note_addr;
    rec->vbm_committed = r.vbm_committed;
    if (const zmt_leb_info *i = leb_info(log, leb)) {
        rec->erase_count = i->erase_count;
        rec->last_write_time = i->last_write_time;
        rec->index_packets = i->index_list_packets;
        for (u32 b = 0; b < 8; b++)
            rec->bank_reads[b] = __atomic_load_n(&i->bank_reads[b], __ATOMIC_RELAXED);
    }
    if (cache)
        kzmt_memcpy(rec->cache_counters, r.cache_counters, sizeof(rec->cache_counters));
}

void restore(zmt_log *log, u16 leb, const zmt_leb_record *rec, bool cache) {
    zmt_log_leb &r = log->lebs[leb];
    r.eb_note_addr = rec->eb_note_addr;
    __atomic_store_n(&r.valid_packets, rec->valid_packets, __ATOMIC_RELAXED);
    r.peak_valid_packets = rec->peak_valid_packets;
    if (zmt_leb_info *i = leb_info(log, leb)) {
        i->erase_count = rec->erase_count;
        i->last_write_time = rec->last_write_time;
        i->index_list_packets = rec->index_packets;
        for (u32 b = 0; b < 8; b++)
            __atomic_add_fetch(&i->bank_reads[b], rec->bank_reads[b], __ATOMIC_RELAXED);
    }
    if (log->channel)
        zmt_equalization_reset_leb(log->channel, leb);
    r.vbm_committed = r.vbm_in_flight = rec->vbm_committed;
    if (cache) {
        kzmt_memcpy(r.cache_counters, rec->cache_counters, sizeof(r.cache_counters));
        zamtrel_spin_lock(&log->cachebits_lock);
        zmt_cachebits_counts_add(rec->cache_counters, log->cache_totals);
        zamtrel_spin_unlock(&log->cachebits_lock);
    }
}

}  // namespace

int zmt_leb_record_locate(const zmt_md_layout *l, u16 leb, u64 *key, u32 *offset) {
    u32 r = l->leb_records_per_block ? l->leb_records_per_block : 1;
    *key = ZMT_SYS_LBA_LEB_RECORDS + leb / r;
    *offset = (leb % r) * l->leb_record_size;
    return 0;
}

int zmt_leb_records_save(zmt_md_layout *l) {
    if (!usable(l))
        return 1;
    zmt_log *log = l->log;
    const bool cache = cached(l);
    for (u32 leb = l->first_leb; leb < (u32)l->first_leb + l->leb_count; leb++) {
        u64 key;
        u32 off;
        zmt_leb_record_locate(l, (u16)leb, &key, &off);
        zmt_mblk *b = nullptr;
        if (zmt_mblk_get(&b, log, ZMT_MD_REGION_LEB_RECORDS, key, ZMT_MBLK_FIND_OR_CREATE))
            return 1;
        zmt_leb_record rec;
        kzmt_memset(&rec, 0, sizeof(rec));
        if (cache)
            zamtrel_spin_lock(&log->lebs[leb].bitmap_data_lock);
        fill(&rec, log, (u16)leb, cache);
        kzmt_memcpy(static_cast<u8 *>(zmt_mblk_data(b)) + off, &rec, l->leb_record_size);
        zmt_mblk_set_dirty(b);
        zmt_mblk_put(log, b);
        if (cache)
            zamtrel_spin_unlock(&log->lebs[leb].bitmap_data_lock);
    }
    return 0;
}

int zmt_leb_records_load(zmt_md_layout *l) {
    if (!usable(l))
        return 1;
    zmt_log *log = l->log;
    const bool cache = cached(l);
    for (u32 leb = l->first_leb; leb < (u32)l->first_leb + l->leb_count; leb++) {
        u64 key;
        u32 off;
        zmt_leb_record_locate(l, (u16)leb, &key, &off);
        zmt_mblk *b = nullptr;
        if (zmt_mblk_get(&b, log, ZMT_MD_REGION_LEB_RECORDS, key, ZMT_MBLK_LOOKUP))
            return 1;
        zmt_leb_record rec;
        kzmt_memset(&rec, 0, sizeof(rec));
        kzmt_memcpy(&rec, static_cast<const u8 *>(zmt_mblk_data(b)) + off, l->leb_record_size);
        const char *bad = rec.magic != ZMT_LEB_RECORD_MAGIC ? "bad magic"
                          : !note_addr_ok(log, rec.eb_note_addr) ? "EB note address outside the channel"
                                                                 : nullptr;
        if (bad) {
            zmt_mblk_put(log, b);
            kzmt_print(KZMT_ERR "%s: LEB record of LEB %u is damaged (%s)\n",
                       zmt_log_device_name(log), leb, bad);
            return -EIO;
        }
        if (cache)
            zamtrel_spin_lock(&log->lebs[leb].bitmap_data_lock);
        restore(log, (u16)leb, &rec, cache);
        zmt_mblk_put(log, b);
        if (cache)
            zamtrel_spin_unlock(&log->lebs[leb].bitmap_data_lock);
    }
    return 0;
}

int zmt_leb_records_prepare(zmt_md_layout *) { return 0; }

int zmt_leb_records_destroy(zmt_md_layout *) { return 0; }

int zmt_leb_record_reset(zmt_md_layout *l, u16 leb) {
    zmt_log *log = l->log;
    if (!log || !log->lebs || leb >= log->chan_lebs)
        return 0;
    zmt_log_leb &r = log->lebs[leb];
    __atomic_store_n(&r.valid_packets, 0, __ATOMIC_RELAXED);
    r.peak_valid_packets = 0;
    zamtrel_spin_lock(&log->cachebits_lock);
    kzmt_memset(r.cache_counters, 0, sizeof(r.cache_counters));
    zamtrel_spin_unlock(&log->cachebits_lock);
    // An LEB whose bitmap blocks were never made has nothing to clear.
    (void)zmt_vbm_clear_leb(log, leb);
    if (log->cache_format)
        (void)zmt_cachebits_clear_leb(log, leb);
    return 0;
}

int zmt_leb_records_reset(zmt_md_layout *l) {
    zmt_leb_records_prepare(l);
    for (u32 leb = l->first_leb; leb < (u32)l->first_leb + l->leb_count; leb++)
        zmt_leb_record_reset(l, (u16)leb);
    return 0;
}
