// The validity-bitmap scan record.
#include "store/scan/zmt_vbm_scan.h"

#include <errno.h>

#include "kzmt_log.h"
#include "kzmt_mem.h"
#include "channel/lebmap/zmt_lebmap.h"
#include "channel/zmt_channel.h"
#include "store/log/zmt_log.h"
#include "store/log/zmt_log_pool.h"
#include "store/log/zmt_logf.h"
#include "store/meta/zmt_vbm.h"
#include "store/meta/zmt_vbm_rec.h"
#include "store/scan/zmt_scan.h"

namespace {

constexpr u32 kBlockBytes = 4096;

zmt_log *log_of(zmt_scan_ctx *c) { return c->reader->log; }
u32 H_of(zmt_log *log) { return log->channel->eb_layout.leading_bytes; }
u32 P_of(zmt_log *log) {
    u32 p = log->channel->eb_layout.packet_stride;
    return p ? p : 1;
}

// The scratch LEB's bits, under its lock in a cache-formatted log.
struct bits_guard {
    zmt_log *log;
    u16 leb;
    bits_guard(zmt_log *l, u16 b) : log(l), leb(b) {
        if (log->cache_format)
            zamtrel_spin_lock(&log->lebs[leb].bitmap_data_lock);
    }
    ~bits_guard() {
        if (log->cache_format)
            zamtrel_spin_unlock(&log->lebs[leb].bitmap_data_lock);
    }
};

}  // namespace

void zmt_vbm_scan_init(zmt_scan_ctx *c) {
    zmt_log *log = log_of(c);
    c->scratch_leb = c->loaded_leb = ZMT_NO_LEB;
    c->loaded = 0;
    if (!log->vbm_keep || !log->vbm || !log->lebs)
        return;
    for (u32 l = 0; l < log->chan_lebs && l < ZMT_NO_LEB; l++) {
        if (log->lebs[l].functional_state.state == ZMT_LEB_FUNC_ERASED ||
            !zmt_leb_map_is_in_service(log->channel, (u16)l)) {
            c->scratch_leb = (u16)l;
            return;
        }
    }
}

int zmt_vbm_scan_load_leb(zmt_scan_ctx *c, u16 leb) {
    zmt_log *log = log_of(c);
    if (c->scratch_leb == ZMT_NO_LEB || leb == c->loaded_leb)
        return 0;
    c->loaded_leb = leb;
    c->loaded = 0;
    if (leb >= log->chan_lebs || log->lebs[leb].vbm_rec_leb == ZMT_NO_LEB)
        return 0;
    u32 per = log->md_layout.vbm_lbas_per_leb;
    u32 blocks = log->md_layout.vbm_blocks_per_leb;
    u32 sectors = per ? per - 1 : 0;
    u64 bytes = (u64)sectors * log->sector_size;
    // The record: one header sector, then the LEB's bitmap blocks.
    if (!sectors || bytes < log->sector_size + (u64)blocks * kBlockBytes || bytes > 0xFFFFFFFFull)
        return -EINVAL;
    bool own = bytes > log->scratch_bytes || !log->scratch;
    u8 *buf = own ? (u8 *)kzmt_vmalloc((size_t)bytes) : log->scratch;
    if (!buf)
        return -ENOMEM;
    int rc = zmt_vbm_record_read(log, leb, sectors, buf, (u32)bytes);
    for (u32 j = 0; rc == 0 && j < blocks; j++) {
        void *page = nullptr;
        rc = zmt_vbm_get_block(log, c->scratch_leb, j, &page);
        if (rc)
            kzmt_print(KZMT_ERR "%s: unable to get bitmap data block %d, error %d\n", zmt_log_device_name(log),
                       (int)j, rc);
        else
            kzmt_memcpy(page, buf + log->sector_size + (size_t)j * kBlockBytes, kBlockBytes);
    }
    if (own)
        kzmt_vfree(buf, (size_t)bytes);
    if (rc == 0)
        c->loaded = 1;
    return rc;
}

int zmt_vbm_scan_clear_leb(zmt_scan_ctx *c) {
    if (c->scratch_leb == ZMT_NO_LEB)
        return 0;
    return zmt_vbm_clear_leb(log_of(c), c->scratch_leb);
}

int zmt_vbm_packet_is_valid(zmt_scan_ctx *c, u32 off) {
    if (!c->loaded)
        return 1;
    zmt_log *log = log_of(c);
    u32 H = H_of(log);
    u32 p = off >= H ? (off - H) / P_of(log) : 0;
    bits_guard g(log, c->scratch_leb);
    return zmt_vbm_test(log, c->scratch_leb, p) ? 1 : 0;
}

int zmt_vbm_for_each_valid_run(zmt_scan_ctx *c, zmt_nv_addr addr, u64 x, u64 n, zmt_vbm_run_fn fn) {
    zmt_log *log = log_of(c);
    u32 H = H_of(log), P = P_of(log);
    u32 off = (u32)addr;
    u32 p = off >= H ? (off - H) / P : 0;
    u64 hi = addr & ~0xFFFFFFFFull;
    while (n) {
        u32 q = p;
        u32 lim = n > 0xFFFFFFFFull ? 0xFFFFFFFFu : (u32)n;
        u32 r;
        {
            bits_guard g(log, c->scratch_leb);
            r = zmt_vbm_next_valid_run(log, c->scratch_leb, &q, p + lim, lim);
        }
        if (r == 0)
            return 0;
        u32 k = q - p;
        x += k;
        n -= k;
        p = q;
        int rc = fn(log, hi | ((u64)p * P + H), x, r);
        if (rc || r >= n)
            return rc;
        p += r;
        x += r;
        n -= r;
    }
    return 0;
}
