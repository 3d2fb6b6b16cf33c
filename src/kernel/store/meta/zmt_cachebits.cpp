// Packet states: chunk pages of nibbles, their counters, and the record and
// invalidation walks over an LEB's chunks.
#include "store/meta/zmt_cachebits.h"

#include <errno.h>

#include "kzmt_log.h"
#include "kzmt_mem.h"
#include "channel/lebmap/zmt_lebmap.h"
#include "store/log/zmt_log.h"
#include "store/log/zmt_log_leb.h"
#include "store/meta/zmt_mblk.h"
#include "store/zmt_store_upper_ops.h"

namespace {

// Packet k sits in byte k / 2, even k in the low nibble: k = 5 reads byte 2 shifted right by 4.
inline u8 state_at(const u8 *page, u32 k) { return (u8)((page[k / 2] >> (4 * (k & 1))) & 0xF); }

// Kinds 3 and 12 share one array. A null result means that nothing is to be counted, so the caller
// must test it.
u64 *stats_of(zmt_log *log, u32 kind) {
    zmt_cachebits_stats *s = log->cache_stats;
    if (!s)
        return nullptr;
    switch (kind) {
    case 0: return s->kind0;
    case 1: return s->kind1;
    case 2: return s->kind2;
    case 3:
    case 12: return s->kind3_12;
    default: return nullptr;
    }
}

}  // namespace

int zmt_cachebits_log_init(zmt_log *log) {
    zamtrel_init_spin(&log->cachebits_lock, "cachebits");
    kzmt_memset(log->cache_totals, 0, sizeof(log->cache_totals));
    log->cache_stats = static_cast<zmt_cachebits_stats *>(kzmt_malloc(sizeof(zmt_cachebits_stats)));
    if (!log->cache_stats) {
        // On failure the lock goes too and cache_stats stays null, which makes a later teardown
        // return at once instead of destroying the lock again.
        zamtrel_destroy_spin(&log->cachebits_lock);
        return -ENOMEM;
    }
    kzmt_memset(log->cache_stats, 0, sizeof(zmt_cachebits_stats));
    return 0;
}

void zmt_cachebits_log_teardown(zmt_log *log) {
    if (!log->cache_stats)
        return;
    kzmt_free(log->cache_stats, sizeof(zmt_cachebits_stats));
    log->cache_stats = nullptr;
    zamtrel_destroy_spin(&log->cachebits_lock);
}

u64 zmt_cachebits_block_key(zmt_log *log, u16 leb, u32 chunk) {
    // Keys of one LEB are consecutive, so chunk must stay below cache_blocks_per_leb or the key
    // lands in the next LEB's range. With 4 blocks per LEB, LEB 3 chunk 2 gives offset 14. The
    // cast keeps the product in 64 bits.
    return ZMT_SYS_LBA_CACHE_BITS + (u64)leb * log->md_layout.cache_blocks_per_leb + chunk;
}

// On success the caller gives the block back with zmt_mblk_put, as the record and invalidation
// walks do.
int zmt_cachebits_get_block(zmt_mblk **out, zmt_log *log, u16 leb, u32 chunk, u32 mode) {
    return zmt_mblk_get(out, log, ZMT_MD_REGION_CACHE_BITS, zmt_cachebits_block_key(log, leb, chunk),
                        mode);
}

// Packet 17000 of 20000 gives chunk 2, base 16384, offset 616 and in_chunk 3616, since the last
// chunk is short. For a packet at or past n, offset is not below in_chunk, which is how a caller
// detects it.
void zmt_cachebits_chunk_split(u32 p, u32 n, u32 *in_chunk, u32 *offset, u32 *chunk, u32 *base) {
    *chunk = p / ZMT_CACHEBITS_CHUNK;
    *offset = p % ZMT_CACHEBITS_CHUNK;
    *base = *chunk * ZMT_CACHEBITS_CHUNK;
    u32 rest = n > *base ? n - *base : 0;
    *in_chunk = rest <= (u32)ZMT_CACHEBITS_CHUNK ? rest : (u32)ZMT_CACHEBITS_CHUNK;
}

// XOR leaves bits only in nibbles that changed, so equal states cost nothing. Old 0x37 and new
// 0x36 take one from c[7] and add one to c[6]; the 3 is not touched.
void zmt_cachebits_counts_update(u64 old_word, u64 new_word, u64 *c, u64 mask) {
    u64 diff = (old_word ^ new_word) & mask;
    while (diff) {
        // Rounds the lowest differing bit down to the start of its nibble.
        u32 sh = (u32)__builtin_ctzll(diff) & ~3u;
        c[(old_word >> sh) & 0xF]--;
        c[(new_word >> sh) & 0xF]++;
        // Drops the whole nibble, so a state that differs in several bits is still counted once.
        diff &= ~(0xFull << sh);
    }
}

// Works in from both ends to whole bytes. Offset 3 with count 20 clears the high nibble of byte 1,
// eight bytes from byte 2, byte 10, then the low nibble of byte 11.
void zmt_cachebits_clear_low_bit(u8 *page, u32 offset, u32 count, u64 *c) {
    u32 k = offset, end = offset + count;
    if (k < end && (k & 1)) {  // high nibble of the first byte
        u8 o = page[k / 2], n = (u8)(o & ~0x10);
        zmt_cachebits_counts_update(o, n, c, 0xF0);
        page[k / 2] = n;
        k++;
    }
    // k is even here, so it starts on a byte, but not always on an 8-byte boundary; hence the
    // copies through kzmt_memcpy.
    for (; k + 16 <= end; k += 16) {  // eight bytes at once
        u64 o;
        kzmt_memcpy(&o, page + k / 2, 8);
        u64 n = o & ~0x1111111111111111ull;
        if (n != o) {
            zmt_cachebits_counts_update(o, n, c, ~0ull);
            kzmt_memcpy(page + k / 2, &n, 8);
        }
    }
    for (; k + 2 <= end; k += 2) {
        u8 o = page[k / 2], n = (u8)(o & ~0x11);
        zmt_cachebits_counts_update(o, n, c, 0xFF);
        page[k / 2] = n;
    }
    if (k < end) {  // a last even packet: the low nibble
        u8 o = page[k / 2], n = (u8)(o & ~0x01);
        zmt_cachebits_counts_update(o, n, c, 0x0F);
        page[k / 2] = n;
    }
}

void zmt_cachebits_fill(u8 *page, u32 offset, u32 count, u8 s, u64 *c) {
    if (!count)
        return;
    u32 k = offset, end = offset + count;
    s &= 0xF;
    // The OR keeps the previous packet's state in the low nibble and relies on the high nibble
    // being 0.
    if (k & 1)
        page[k++ / 2] |= (u8)(s << 4);
    u32 bytes = (end - k) / 2;
    if (bytes)
        kzmt_memset(page + k / 2, s | (s << 4), bytes);
    k += 2 * bytes;
    if (k < end)
        page[k / 2] = s;  // its high nibble, the next packet, becomes 0
    c[s] += count;
}

// With take set, the first state under mask becomes the reference; otherwise *ref must already be
// masked. States 7, 5, 2 under mask 1 give a run of 2 with *ref 1. Count 0 leaves *ref alone.
u32 zmt_cachebits_run_length_counted(const u8 *page, u32 offset, u8 *ref, u32 count, u8 mask,
                                     int take, u64 *c) {
    if (!count)
        return 0;
    if (take)
        *ref = state_at(page, offset) & mask;
    u32 n = 0;
    while (n < count) {
        u8 st = state_at(page, offset + n);
        if ((st & mask) != *ref)
            break;
        // Counts the full state, not the masked one, so a run of mixed dirty states still updates
        // each state's own counter.
        if (c)
            c[st]++;
        n++;
    }
    return n;
}

u32 zmt_cachebits_run_length(const u8 *page, u32 offset, u8 *ref, u32 count, u8 mask, int take) {
    return zmt_cachebits_run_length_counted(page, offset, ref, count, mask, take, nullptr);
}

// Mask 1 with value 1 sums the odd states, which are the dirty packets. A value with bits outside
// the mask matches nothing.
u64 zmt_cachebits_count_matching(const u64 *c, u8 mask, u8 value) {
    u64 sum = 0;
    for (u32 i = 0; i < ZMT_CACHEBITS_STATES; i++)
        if ((i & mask) == value)
            sum += c[i];
    return sum;
}

void zmt_cachebits_counts_add(const u64 *src, u64 *dst) {
    for (u32 i = 0; i < ZMT_CACHEBITS_STATES; i++)
        dst[i] += src[i];
}

void zmt_cachebits_counts_sub(const u64 *src, u64 *dst) {
    for (u32 i = 0; i < ZMT_CACHEBITS_STATES; i++)
        dst[i] -= src[i];
}

int zmt_cachebits_is_low_bit_clear(void *, u8 state) { return !(state & ZMT_CACHEBITS_DIRTY); }

// State 7 has the dirty bit set, state 2 does not. A failure midway leaves the chunks already done
// recorded and counted.
int zmt_cachebits_record_range(zmt_log *log, u16 leb, u32 p, u32 n, u32 kind) {
    u8 s;
    if (kind == 0 || kind == 7)
        s = 7;
    else if (kind == 9)
        s = 2;
    else
        return 0;
    while (n) {
        u32 leb_packets = zmt_log_leb_packets(log, leb);
        // The range ran off this LEB, so it goes on at packet 0 of the next one in log order.
        if (p >= leb_packets) {
            if (!log->ops || !log->ops->next_leb)
                return -ENOTTY;
            int rc = zmt_log_next_leb(log, &leb, nullptr);
            if (rc)
                return rc;
            p = 0;
            continue;
        }
        u32 in_chunk, off, chunk, base;
        zmt_cachebits_chunk_split(p, leb_packets, &in_chunk, &off, &chunk, &base);
        zmt_mblk *b = nullptr;
        int rc = zmt_cachebits_get_block(&b, log, leb, chunk, ZMT_MBLK_FIND_OR_CREATE);
        if (rc)
            return rc;
        u32 k = in_chunk - off < n ? in_chunk - off : n;
        u64 local[ZMT_CACHEBITS_STATES] = {};
        zmt_log_leb *r = &log->lebs[leb];
        zamtrel_spin_lock(&r->bitmap_data_lock);
        zmt_cachebits_fill(static_cast<u8 *>(zmt_mblk_data(b)), off, k, s, local);
        zmt_cachebits_counts_add(local, r->cache_counters);
        zamtrel_spin_unlock(&r->bitmap_data_lock);
        // Taken after the LEB's lock is released, so the log's totals may briefly lag the LEB's
        // counters.
        zamtrel_spin_lock(&log->cachebits_lock);
        zmt_cachebits_counts_add(local, log->cache_totals);
        zamtrel_spin_unlock(&log->cachebits_lock);
        zmt_mblk_set_dirty(b);
        zmt_mblk_put(log, b);
        n -= k;
        p += k;
    }
    return 0;
}

// Since the states stay in place, a second call for the same packets would subtract them from the
// live counters again; pass only packets that are still counted as live.
int zmt_cachebits_invalidate_span(zmt_log *log, u16 leb, u32 p, u32 n,
                                  const zmt_cachebits_inval *ctx) {
    if (ctx->kind == 4 || ctx->kind == 6)
        return 0;
    u32 leb_packets = zmt_log_leb_packets(log, leb);
    while (n) {
        u32 in_chunk, off, chunk, base;
        zmt_cachebits_chunk_split(p, leb_packets, &in_chunk, &off, &chunk, &base);
        if (off >= in_chunk)
            return 0;  // past the LEB's packets: nothing there to count
        zmt_mblk *b = nullptr;
        int rc = zmt_cachebits_get_block(&b, log, leb, chunk, ZMT_MBLK_FIND_OR_CREATE);
        if (rc)
            return rc;
        u32 k = in_chunk - off < n ? in_chunk - off : n;
        const u8 *page = static_cast<const u8 *>(zmt_mblk_data(b));
        u64 local[ZMT_CACHEBITS_STATES] = {};
        // Mask 1 splits the span where the dirty bit changes, while local collects full states.
        // States 7, 7, 2 make a run of 2 that is reported and a run of 1 that is not. Each run is
        // at least 1 long, so the loop ends.
        for (u32 done = 0; done < k;) {
            u8 ref = 0;
            u32 run = zmt_cachebits_run_length_counted(page, off + done, &ref, k - done, 1, 1,
                                                       local);
            if (ref && ctx->kind != 12)
                zmt_store_up_destager_invalidate_packets(log, leb, base + off + done, run);
            done += run;
        }
        zmt_cachebits_counts_sub(local, log->lebs[leb].cache_counters);
        zamtrel_spin_lock(&log->cachebits_lock);
        if (u64 *st = stats_of(log, ctx->kind))
            zmt_cachebits_counts_add(local, st);
        if (ctx->kind == 0 && ctx->extra)
            zmt_cachebits_counts_add(local, ctx->extra);
        // What left the LEB's counters leaves the totals by the same amounts, which keeps the two
        // in step.
        zmt_cachebits_counts_sub(local, log->cache_totals);
        zamtrel_spin_unlock(&log->cachebits_lock);
        zmt_mblk_put(log, b);
        n -= k;
        p += k;
    }
    return 0;
}

// A log without a channel counts as in service. No counter is changed here.
int zmt_cachebits_clear_leb(zmt_log *log, u16 leb) {
    int in_service = !log->channel || zmt_leb_map_is_in_service(log->channel, leb);
    for (u32 c = 0; c < log->md_layout.cache_blocks_per_leb; c++) {
        u64 key = zmt_cachebits_block_key(log, leb, c);
        int rc = in_service ? zmt_mblk_clear(log, ZMT_MD_REGION_CACHE_BITS, key)
                            : zmt_mblk_remove(log, key);
        if (rc == -ENOENT && !in_service)
            continue;
        if (rc)
            return rc;
    }
    return 0;
}

int zmt_log_note_read(zmt_log *, u16, u32, u32, u32) { return 0; }
