// The validity bitmap in memory: creation over the VBM region's blocks,
// range updates that follow log order, and the searches of the groomer and
// the scan.
#include "store/meta/zmt_vbm.h"

#include <errno.h>

#include "store/log/zmt_log.h"
#include "store/log/zmt_log_leb.h"
#include "store/meta/zmt_mblk.h"
#include "store/meta/zmt_radix.h"

namespace {

// The LEB is widened before the multiplication, so the product is computed in 64 bits. With a
// stride of 65,536, packet 5 of LEB 2 is bit 131,077.
inline u64 bit_of(const zmt_log *log, u16 leb, u32 packet) {
    return (u64)leb * log->md_layout.vbm_stride + packet;
}

}  // namespace

int zmt_vbm_create(zmt_log *log) {
    if (log->vbm)
        return 0;
    if (!log->lebs || !log->chan_lebs || !log->md_layout.vbm_stride)
        return -EINVAL;
    // The base key makes leaf n of the array the metadata block ZMT_SYS_LBA_VBM + n, the same key
    // that zmt_vbm_clear_leb computes.
    return zmt_radix_bits_create(&log->vbm, (u64)log->chan_lebs * log->md_layout.vbm_stride, log,
                                 ZMT_MD_REGION_VBM, ZMT_SYS_LBA_VBM);
}

void zmt_vbm_destroy(zmt_log *log) { zmt_radix_bits_destroy(&log->vbm); }

// Cuts the range at LEB ends. With 1,000 packets per LEB, 250 packets from packet 900 become 100
// here and 150 from packet 0 of the next LEB. The counts move by the piece length whatever the
// bits held before, so callers pass ranges whose bits really change.
int zmt_vbm_update_range(zmt_log *log, int set, u16 leb, u32 first, u64 count) {
    u64 p = first;
    while (count) {
        if (leb >= log->chan_lebs)
            return 0;
        u64 c = zmt_log_leb_packets(log, leb);
        // A start at or past the LEB's end leaves no room: nothing changes here and the whole
        // count goes on to the next LEB.
        u64 room = c > p ? c - p : 0;
        u32 piece = (u32)(room <= count ? room : count);
        count -= piece;
        zmt_log_leb *r = &log->lebs[leb];
        if (piece && !set) {
            zmt_radix_bits_clear_range(log->vbm, bit_of(log, leb, (u32)p), piece);
            __atomic_sub_fetch(&r->valid_packets, piece, __ATOMIC_RELAXED);
        } else if (piece) {
            if (log->cache_format)
                zamtrel_spin_lock(&r->bitmap_data_lock);
            zmt_radix_bits_set_range(log->vbm, bit_of(log, leb, (u32)p), piece);
            if (log->cache_format)
                zamtrel_spin_unlock(&r->bitmap_data_lock);
            __atomic_add_fetch(&r->valid_packets, piece, __ATOMIC_RELAXED);
        }
        if (!count)
            return 0;
        if (zmt_log_next_leb(log, &leb, nullptr))
            return 0;  // no successor: the rest of the range is dropped
        p = 0;
    }
    return 0;
}

int zmt_vbm_set_range(zmt_log *log, u16 leb, u32 first, u64 count) {
    return zmt_vbm_update_range(log, 1, leb, first, count);
}

int zmt_vbm_clear_range(zmt_log *log, u16 leb, u32 first, u64 count) {
    return zmt_vbm_update_range(log, 0, leb, first, count);
}

int zmt_vbm_mark_valid(zmt_log *log, u16 leb, u32 first, u32 count) {
    zmt_radix_bits_set_range(log->vbm, bit_of(log, leb, first), count);
    __atomic_add_fetch(&log->lebs[leb].valid_packets, count, __ATOMIC_RELAXED);
    return 0;
}

void zmt_vbm_set_bit(zmt_log *log, u16 leb, u32 packet, int value) {
    zmt_radix_bits_set_bit(log->vbm, bit_of(log, leb, packet), value);
}

int zmt_vbm_test(zmt_log *log, u16 leb, u32 packet) {
    return zmt_radix_bits_test_bit(log->vbm, bit_of(log, leb, packet));
}

u32 zmt_vbm_next_valid(zmt_log *log, u16 leb, u32 packet, u32 limit) {
    return packet + (u32)zmt_radix_bits_next_set(log->vbm, bit_of(log, leb, packet), limit);
}

u32 zmt_vbm_valid_run_length(zmt_log *log, u16 leb, u32 packet, u32 limit) {
    return (u32)zmt_radix_bits_run_length(log->vbm, bit_of(log, leb, packet), limit);
}

u32 zmt_vbm_next_valid_run(zmt_log *log, u16 leb, u32 *packet, u32 end, u32 limit) {
    // An end at or before *packet gives a search limit of 0, so q stays at *packet and the next
    // test returns 0.
    u32 q = zmt_vbm_next_valid(log, leb, *packet, end > *packet ? end - *packet : 0);
    *packet = q;
    if (q >= end)
        return 0;
    // Packet q is already known to be valid, so a limit of 1 needs no measuring.
    if (limit < 2)
        return limit;
    u32 room = end - q;
    return zmt_vbm_valid_run_length(log, leb, q, room < limit ? room : limit);
}

// The leaf number works out because the stride is a whole number of 32,768-bit leaves, one for
// each VBM block of the LEB.
int zmt_vbm_get_block(zmt_log *log, u16 leb, u32 j, void **page) {
    *page = nullptr;
    if (!log->vbm || leb >= log->chan_lebs || j >= log->md_layout.vbm_blocks_per_leb)
        return -EINVAL;
    *page = zmt_radix_bits_leaf(log->vbm, (u64)leb * log->md_layout.vbm_blocks_per_leb + j);
    return 0;
}

// Only the bits are zeroed; the LEB's valid count is left alone. After a failure the blocks before
// the failing one stay cleared.
int zmt_vbm_clear_leb(zmt_log *log, u16 leb) {
    u64 per = log->md_layout.vbm_blocks_per_leb;
    for (u64 j = 0; j < per; j++) {
        int rc = zmt_mblk_clear(log, ZMT_MD_REGION_VBM, ZMT_SYS_LBA_VBM + leb * per + j);
        if (rc)
            return rc;
    }
    return 0;
}
