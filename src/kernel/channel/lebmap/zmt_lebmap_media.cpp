// The LEB map on media: two copies (primary and shadow), each on its own LEB
// with the LEB's MAC header chunk, the copy behind it in page 0 (and in the
// pages after it when page 0 is smaller than the two) and the media event
// log from the next page; loading at start, commit, shrink, the hold of
// commits and the user area.
//
// Everything here issues synchronous media requests: thread context only,
// never from the channel's own completion processing. The map mutex
// "zmt_iemh" serialises loads, commits and every event-log change.
//
// Crash safety: a commit that rewrites both copies rewrites them one after
// the other, and a copy becomes valid only after its header page and its
// whole event log were written and read back; a power cut leaves at least
// one copy whole, and the load picks the copy whose last page-pad entity
// names the larger entity count.
#include <zamtrel/zmt_errno.h>

#include "channel/lebmap/zmt_lebmap.h"

#include "kzmt_config.h"
#include "kzmt_log.h"
#include "kzmt_mem.h"
#include "kzmt_time.h"
#include "channel/lebmap/zmt_upgrade.h"
#include "channel/zmt_bch.h"
#include "channel/zmt_chan_log_ops.h"
#include "channel/zmt_channel.h"
#include "channel/zmt_geometry.h"
#include "channel/zmt_mac_header.h"
#include "channel/zmt_req_engine.h"
#include "channel/zmt_whitening.h"

static inline u32 all_pads(const struct zmt_leb_map *map)
{
    return map->total_pads >= 32 ? 0xFFFFFFFFu : (1u << map->total_pads) - 1;
}

static inline u64 linear(u16 leb, u32 offset) { return zmt_nv_pack(leb, offset, 0); }

static inline struct zmt_leb_map_copy *image(struct zmt_leb_map *map, u32 c)
{
    return (struct zmt_leb_map_copy *)(map->images + (size_t)c * ZMT_LEB_MAP_COPY_BYTES);
}

static inline u32 day_stamp(void) { return (u32)(kzmt_get_seconds() / 86400); }

u32 zmt_leb_map_page_limit(const struct zamtrel_channel *ch, u16 leb)
{
    u32 pages = ch->geom.block_num_pages;
    if (zmt_leb_map_is_in_service(ch, leb) && ch->leb_info && leb < ch->leb_info_count &&
        (__atomic_load_n(&ch->leb_info[leb].flags, __ATOMIC_RELAXED) & ZMT_LEB_INFO_FOOTER_RESERVED) &&
        pages > ch->geom.reserved_footer_pages)
        pages -= ch->geom.reserved_footer_pages;
    return pages;
}

u32 zmt_leb_map_mel_first_page(const struct zamtrel_channel *ch, u16 leb)
{
    const u32 end = ch->geom.ecc_chunk_size + ZMT_LEB_MAP_COPY_BYTES;
    const u32 limit = zmt_leb_map_page_limit(ch, leb);
    for (u32 page = 1; page < limit; page++)
        if (zmt_page_nv_offset(ch, leb, (u16)page) >= end)
            return page;
    return 0;
}

static void set_header_bad(struct zmt_leb_map *map, u16 leb)
{
    if (leb < map->leb_count)
        map->rec[leb].flags |= ZMT_LEB_FLAG_HEADER_BAD;
}

int zmt_leb_map_read_leb_header(struct zamtrel_channel *ch, u8 *buf, u16 leb)
{
    struct zmt_leb_map *map = ch->lebmap;
    const struct zmt_nand_geometry *g = &ch->geom;
    if (leb >= map->leb_count)
        return -22;
    // Until the header gives the LEB's seed its parity pad is not known, so
    // the chunk may fail the controller's code: completion answers -EUECC_BMOK
    // when the header's own code still decodes it.
    int rc = zmt_read_raw_sync(ch, linear(leb, 0), buf, g->ecc_chunk_size, 0x1200);
    if (rc && rc != -EUECC_BMOK) {
        set_header_bad(map, leb);
        return rc;
    }
    // Every copy counts: one pad whose erase failed keeps the header the
    // LEB had when it last held data, and must not give an erased LEB, or
    // one written again without that pad, its old seed and pads.
    struct zmt_mac_header h;
    rc = zmt_mac_header_read(map->mac_bch, buf, g->ecc_chunk_size, &h, g, 0);
    if (rc == -2)
        return -2;
    if (rc != 0) {
        set_header_bad(map, leb);
        return -22;
    }
    if (h.scheme < 1 || h.scheme > 3 || (h.seed == 0 && !ch->params.raw_media)) {
        set_header_bad(map, leb);
        return -22;
    }
    u32 scheme = h.scheme - 1u;
    if (zmt_leb_set_whitening(ch, leb, h.seed, scheme) != scheme) {
        set_header_bad(map, leb);
        return -22;
    }
    u32 mask = ((u32)h.mask[0] | (u32)h.mask[1] << 8 | (u32)h.mask[2] << 16 | (u32)h.mask[3] << 24) &
               ZMT_MAC_PAD_MASK & all_pads(map);
    struct zmt_leb_map_record *rec = &map->rec[leb];
    for (u32 p = 0; p < map->planes && p < 2; p++)
        rec->pad_mask[p] = mask;
    zmt_leb_map_recompute_bank(ch, 0, leb);
    return 0;
}

static int build_header(struct zamtrel_channel *ch, u8 *buf, u16 leb, bool appending)
{
    struct zmt_leb_map *map = ch->lebmap;
    if (leb >= map->leb_count)
        return -22;
    struct zmt_leb_map_record *rec = &map->rec[leb];
    rec->flags &= (u8)~ZMT_LEB_FLAG_HEADER_BAD;
    u16 seed = 0;
    u32 scheme = 0;
    if (!ch->params.raw_media) {
        do
            seed = (u16)zmt_whitening_generator_step(ch);
        while (seed == 0 || seed == 0xFFFF);
        scheme = zmt_leb_set_whitening(ch, leb, seed, 2);
    } else {
        zmt_leb_set_whitening(ch, leb, 0, 0);
    }
    zmt_leb_map_restore_leb_pads(ch, leb);
    if (appending)
        zmt_leb_map_leave_out_failed_pads(ch, leb);
    struct zmt_mac_header h;
    h.seed = seed;
    h.scheme = (u16)(scheme + 1);
    u32 mask = rec->pad_mask[0] & ZMT_MAC_PAD_MASK;
    for (u32 i = 0; i < 4; i++)
        h.mask[i] = (u8)(mask >> (8 * i));
    u32 pw = ch->geom.parity_width;
    u32 n = (u32)__builtin_popcount(rec->pad_mask[0]);
    zmt_mac_header_build(map->mac_bch, &h, buf, n > pw ? n - pw : 1, ch->geom.ecc_chunk_size, ch->whiten_gen_state,
                         1);
    return 0;
}

int zmt_leb_map_build_leb_header(struct zamtrel_channel *ch, u8 *buf, u16 leb)
{
    return build_header(ch, buf, leb, false);
}

int zmt_leb_map_build_append_header(struct zamtrel_channel *ch, u8 *buf, u16 leb)
{
    return build_header(ch, buf, leb, true);
}

int zmt_leb_map_load_copy(struct zamtrel_channel *ch, u16 leb, u8 *img)
{
    struct zmt_leb_map *map = ch->lebmap;
    const char *name = zmt_chan_pci_name(ch);
    if (!map->page_buffer) {
        kzmt_print(KZMT_ERR "failed to alloc encoded mac.\n");
        return -12;
    }
    int rc = zmt_leb_map_read_leb_header(ch, map->page_buffer, leb);
    if (rc)
        return rc;
    struct zmt_leb_map_record *rec = &map->rec[leb];
    for (u32 b = 0; b < ZMT_BANKS_MAX; b++)
        rec->usable_mask[b] = b < map->banks ? all_pads(map) : 0;
    if (zmt_read_raw_sync(ch, linear(leb, ch->geom.ecc_chunk_size), img, ZMT_LEB_MAP_COPY_BYTES, 0))
        return -5;
    struct zmt_leb_map_copy *cp = (struct zmt_leb_map_copy *)img;
    if (cp->magic != ZMT_LEB_MAP_MAGIC)
        return -22;
    static const char *const what[] = {"chips_per_bank", "num banks", "num planes", "num blocks"};
    const u32 have[] = {cp->chips_per_bank, cp->banks, cp->planes, cp->leb_count};
    const u32 want[] = {map->chips_per_bank, map->banks, map->planes, map->leb_count};
    for (u32 i = 0; i < 4; i++) {
        if (have[i] != want[i]) {
            kzmt_print(KZMT_ERR "%s: LEB Map has geometry mismatch %s %d != %d\n", name, what[i], (int)have[i],
                       (int)want[i]);
            return -22;
        }
    }
    if (cp->primary_leb != leb && cp->shadow_leb != leb) {
        kzmt_print(KZMT_ERR "%s: failed to load leb map header in block %u - EB mismatch!\n", name, (u32)leb);
        return -22;
    }
    for (u32 b = 0; b < map->banks && b < ZMT_BANKS_MAX; b++) {
        for (u32 p = 0; p < map->planes && p < 2; p++) {
            rec->pad_mask[2 * b + p] = cp->pad_mask[2 * b + p] & all_pads(map);
            rec->usable_mask[b] &= rec->pad_mask[2 * b + p];
        }
        zmt_leb_map_recompute_bank(ch, b, leb);
    }
    return 0;
}

int zmt_leb_map_find_copy_end(struct zamtrel_channel *ch, u16 leb, s32 *count, u32 *next_page)
{
    struct zmt_leb_map *map = ch->lebmap;
    u32 limit = zmt_leb_map_page_limit(ch, leb);
    const u32 first = zmt_leb_map_mel_first_page(ch, leb);
    if (!first)
        return -1;
    u32 last = 0;
    u32 last_cap = 0;
    for (u32 page = first; page < limit; page++) {
        u32 cap = zmt_page_capacity(ch, leb, (u16)page);
        if (cap > map->page_bytes)
            cap = map->page_bytes;
        // The last written page stays in the page buffer; the probe of the
        // next one goes to the verification page.
        u8 *buf = last == page - 1 && last ? map->verify_page : map->page_buffer;
        if (zmt_read_raw_sync(ch, linear(leb, zmt_page_nv_offset(ch, leb, (u16)page)), buf, cap, 0))
            return -5;
        if (zmt_bytes_erased(buf, cap))
            break;
        if (buf != map->page_buffer)
            kzmt_memcpy(map->page_buffer, buf, cap);
        last = page;
        last_cap = cap;
    }
    if (!last) {
        *count = 0;
        *next_page = first;
        return 0;
    }
    const u8 *p = map->page_buffer;
    u32 end = last_cap;
    while (end && p[end - 1] == 0xFF)
        end--;
    if (end < 8)
        return -1;
    const u8 *pad = p + end - 8;
    if ((u16)(pad[0] | pad[1] << 8) != ZMT_MEL_PAGE_PAD || (u16)(pad[2] | pad[3] << 8) != 8)
        return -1;
    *count = (s32)((u32)pad[4] | (u32)pad[5] << 8 | (u32)pad[6] << 16 | (u32)pad[7] << 24);
    *next_page = last + 1;
    return 0;
}

int zmt_leb_map_write_page(struct zmt_leb_map *map, struct zamtrel_channel *ch, u32 c, const u8 *buf)
{
    u16 leb = map->copy[c].leb;
    u16 page = map->copy[c].pages_written++;
    u32 cap = zmt_page_capacity(ch, leb, page);
    if (cap > map->page_bytes)
        cap = map->page_bytes;
    u64 pos = linear(leb, zmt_page_nv_offset(ch, leb, page));
    int rc = zmt_page_program_sync(ch, pos, buf, cap, nullptr);
    if (rc)
        return rc;
    rc = zmt_read_raw_sync(ch, pos, map->verify_page, cap, 0);
    if (rc)
        return rc;
    if (map->copy_error[c])
        return -11;
    if (kzmt_memcmp(map->verify_page, buf, cap) != 0)
        return -5;
    if (map->copy[c].pages_written >= zmt_leb_map_page_limit(ch, leb))
        return -28;
    return 0;
}

int zmt_leb_map_write_copy(struct zmt_leb_map *map, struct zamtrel_channel *ch, u32 c)
{
    const char *name = zmt_chan_pci_name(ch);
    u16 leb = map->copy[c].leb;
    if (leb == ZMT_NO_LEB || leb >= map->leb_count) {
        kzmt_print(KZMT_ERR "%s: LEB map copy %u is not valid.\n", name, c);
        return -22;
    }
    if (map->copy_valid[c] && !(map->copy_valid[0] && map->copy_valid[1])) {
        kzmt_print(KZMT_ERR "%s: too few valid copies of EB map -- not erasing\n", name);
        return -30;
    }
    if (!map->page_buffer) {
        kzmt_print(KZMT_ERR "%s: page buffer: out of memory.\n", name);
        return -12;
    }
    struct zmt_leb_map_record *rec = &map->rec[leb];
    for (u32 b = 0; b < map->banks && b < ZMT_BANKS_MAX; b++) {
        if ((u32)__builtin_popcount(rec->usable_mask[b]) <= ch->geom.min_pads) {
            kzmt_print(KZMT_ERR "%s: LEB map copy %d has failed itself out of existence\n", name, (int)c);
            return -28;
        }
    }
    map->copy_valid[c] = 0;
    map->copy_error[c] = 0;
    int rc = zmt_erase_sync(ch, leb, nullptr, 512);
    if (rc)
        return rc;
    u32 mel_page = zmt_leb_map_mel_first_page(ch, leb);
    if (!mel_page)
        return -28;
    // The header restores the LEB's pads: the copy records them after.
    kzmt_memset(map->page_buffer, 0, map->page_bytes);
    zmt_leb_map_build_leb_header(ch, map->page_buffer, leb);
    struct zmt_leb_map_copy *img = image(map, c);
    img->magic = ZMT_LEB_MAP_MAGIC;
    img->version = ZMT_LEB_MAP_VERSION;
    img->primary_leb = map->copy[0].leb;
    img->shadow_leb = map->copy[1].leb;
    img->chips_per_bank = map->chips_per_bank;
    img->banks = map->banks;
    img->planes = map->planes;
    img->leb_count = map->leb_count;
    img->day_stamp = day_stamp();
    for (u32 i = 0; i < 16; i++)
        img->pad_mask[i] = rec->pad_mask[i];
    // The header chunk and the copy run on as one stream from byte 0 of
    // page 0, over as many pages as they need; the rest of the last of
    // those pages stays zero.
    const u32 chunk = ch->geom.ecc_chunk_size;
    const u32 end = chunk + ZMT_LEB_MAP_COPY_BYTES;
    map->copy[c].pages_written = 0;
    for (u32 page = 0; page < mel_page; page++) {
        u32 cap = zmt_page_capacity(ch, leb, (u16)page);
        if (cap > map->page_bytes)
            cap = map->page_bytes;
        u32 at = zmt_page_nv_offset(ch, leb, (u16)page);
        if (page)
            kzmt_memset(map->page_buffer, 0, cap);
        u32 from = at > chunk ? at : chunk;
        u32 to = at + cap < end ? at + cap : end;
        if (from < to)
            kzmt_memcpy(map->page_buffer + (from - at), (const u8 *)img + (from - chunk), to - from);
        rc = zmt_leb_map_write_page(map, ch, c, map->page_buffer);
        if (rc)
            return rc;
    }
    map->mel_cursor[c] = {&map->mel, 0};
    rc = zmt_mel_write(map, ch, c, nullptr);
    if (rc)
        return rc;
    map->copy_valid[c] = 1;
    return 0;
}

int zmt_leb_map_commit_locked(struct zamtrel_channel *ch, int force)
{
    struct zmt_leb_map *map = ch->lebmap;
    if (!map)
        return -22;
    // Copy read errors noted since the last holder go into this commit.
    zmt_leb_map_apply_copy_read_errors_locked(ch);
    bool not_on_media = __atomic_load_n(&ch->flags, __ATOMIC_SEQ_CST) & ZMT_CHAN_MAP_NOT_ON_MEDIA;
    if (not_on_media && map->copy[0].leb == ZMT_NO_LEB && map->copy[1].leb == ZMT_NO_LEB && map->leb_count > 1) {
        map->copy[0].leb = 0;
        map->copy[1].leb = 1;
        map->rec[0].state = ZMT_LEB_STATE_MAP_COPY;
        map->rec[1].state = ZMT_LEB_STATE_MAP_COPY;
    }
    int rc[2];
    for (u32 c = 0; c < 2; c++) {
        if (force || not_on_media || !map->copy_valid[c])
            rc[c] = zmt_leb_map_write_copy(map, ch, c);
        else
            rc[c] = zmt_mel_write(map, ch, c, nullptr);
        for (u32 i = 1; rc[c] && i < ZMT_LEB_MAP_COMMIT_TRIES; i++)
            rc[c] = zmt_leb_map_write_copy(map, ch, c);
    }
    if (!rc[0] && !rc[1]) {
        __atomic_and_fetch(&ch->flags, ~ZMT_CHAN_MAP_NOT_ON_MEDIA, __ATOMIC_SEQ_CST);
        return 0;
    }
    // A copy that could not be written: the in-memory map stays
    // authoritative, the client stops writing, and the caller learns that
    // the commit did not reach both copies.
    if (ch->log)
        zmt_log_op_set_write_mode(ch, 0, 7);
    kzmt_print(KZMT_ERR "%s: cannot write LEB map copy %u: %d\n", zmt_chan_pci_name(ch), rc[0] ? 0u : 1u,
               rc[0] ? rc[0] : rc[1]);
    return rc[0] ? rc[0] : rc[1];
}

int zmt_leb_map_commit(struct zamtrel_channel *ch, int force)
{
    struct zmt_leb_map *map = ch->lebmap;
    if (!map)
        return -22;
    zamtrel_mutex_lock(&map->mutex);
    int rc = zmt_leb_map_commit_locked(ch, force);
    zamtrel_mutex_unlock(&map->mutex);
    return rc;
}

int zmt_leb_map_shrink(struct zmt_leb_map *map, struct zamtrel_channel *ch, u32 c)
{
    u16 leb = map->copy[c].leb;
    if (leb == ZMT_NO_LEB)
        return 0;
    u32 limit = zmt_leb_map_page_limit(ch, leb);
    if (!map->copy_error[c] && map->copy[c].pages_written + 1u < limit)
        return 0;
    int rc = zmt_leb_map_write_copy(map, ch, c);
    if (rc || map->copy[c].pages_written + 1u >= limit) {
        kzmt_print(KZMT_ERR "%s: Warning: cannot shrink LEB map, failures may go unrecorded.\n",
                   zmt_chan_pci_name(ch));
        return -12;
    }
    return 0;
}

int zmt_leb_map_hold_commits(struct zamtrel_channel *ch, int hold)
{
    struct zmt_leb_map *map = ch->lebmap;
    if (!map)
        return -22;
    zamtrel_mutex_lock(&map->mutex);
    int rc = 0;
    if (!hold && map->commit_hold) {
        map->commit_hold = 0;
        rc = zmt_leb_map_commit_locked(ch, (__atomic_load_n(&ch->flags, __ATOMIC_SEQ_CST) & ZMT_CHAN_MAP_NOT_ON_MEDIA) != 0);
    } else {
        map->commit_hold = hold ? 1 : 0;
    }
    zamtrel_mutex_unlock(&map->mutex);
    return rc;
}

int zmt_leb_map_set_user_area(struct zamtrel_channel *ch, const void *area)
{
    struct zmt_leb_map *map = ch->lebmap;
    if (!map)
        return -22;
    zamtrel_mutex_lock(&map->mutex);
    for (u32 c = 0; c < 2; c++)
        kzmt_memcpy(image(map, c)->user, area, ZMT_LEB_MAP_USER_BYTES);
    int rc = zmt_leb_map_commit_locked(ch, 1);
    zamtrel_mutex_unlock(&map->mutex);
    return rc;
}

int zmt_leb_map_refresh_weekly(struct zamtrel_channel *ch)
{
    struct zmt_leb_map *map = ch->lebmap;
    if (!map)
        return -22;
    if (ch->upgrade_pending || day_stamp() < image(map, 0)->day_stamp + 7u)
        return 0;
    return zmt_leb_map_commit(ch, 1);
}

int zmt_leb_map_usable_percent(struct zamtrel_channel *ch, u32 *out)
{
    struct zmt_leb_map *map = ch->lebmap;
    if (!map || !map->leb_count)
        return -2;
    u64 total = 0, usable = 0;
    for (u32 leb = 0; leb < map->leb_count; leb++) {
        total += (u64)map->total_pads * map->banks;
        if (zmt_leb_map_get_state(ch, (u16)leb) == ZMT_LEB_STATE_RETIRED)
            continue;
        for (u32 b = 0; b < map->banks && b < ZMT_BANKS_MAX; b++)
            usable += (u32)__builtin_popcount(map->rec[leb].usable_mask[b]);
    }
    u32 r = ch->reserve_hpcnt < 10000 ? ch->reserve_hpcnt : 10000;
    u64 base = total * (10000 - r) / 10000;
    if (!base)
        return -2;
    u64 pct = usable * 100 / base;
    *out = (u32)(pct > 100 ? 100 : pct);
    return 0;
}

// Takes back what a failed replay applied: every LEB in service with all
// pads usable again, the copy LEBs with the pads their copies recorded.
static void restore_after_failed_replay(struct zamtrel_channel *ch, struct zmt_leb_map *map)
{
    zamtrel_spin_lock_irqsave(&ch->issue_lock);
    for (u32 leb = 0; leb < map->leb_count; leb++) {
        struct zmt_leb_map_record *rec = &map->rec[leb];
        bool copy = leb == map->copy[0].leb || leb == map->copy[1].leb;
        rec->state = copy ? ZMT_LEB_STATE_MAP_COPY : ZMT_LEB_STATE_IN_SERVICE;
        for (u32 b = 0; b < map->banks && b < ZMT_BANKS_MAX; b++) {
            u32 m = all_pads(map);
            if (copy)
                for (u32 p = 0; p < map->planes && p < 2; p++)
                    m &= rec->pad_mask[2 * b + p];
            rec->usable_mask[b] = m;
        }
    }
    zamtrel_spin_unlock_irqrestore(&ch->issue_lock);
}

static bool chan_failed(const struct zamtrel_channel *ch) { return zmt_chan_state(ch) == ZAMTREL_CHANNEL_BAD; }

// Whether the copy on a copy LEB runs over several pages and its last page
// reads erased (the copy's write stopped before it). Uses the verification
// page; map mutex held.
static bool copy_cut_short(struct zamtrel_channel *ch, u16 leb)
{
    struct zmt_leb_map *map = ch->lebmap;
    const u32 first = zmt_leb_map_mel_first_page(ch, leb);
    if (first < 2)
        return false;
    const u16 last = (u16)(first - 1);
    u32 cap = zmt_page_capacity(ch, leb, last);
    if (cap > map->page_bytes)
        cap = map->page_bytes;
    if (zmt_read_raw_sync(ch, linear(leb, zmt_page_nv_offset(ch, leb, last)), map->verify_page, cap, 0))
        return false;   // unreadable: the copy's own checks decide
    return zmt_bytes_erased(map->verify_page, cap);
}

int zmt_leb_map_load(struct zamtrel_channel *ch)
{
    struct zmt_leb_map *map = ch->lebmap;
    if (!map)
        return -22;
    const char *name = zmt_chan_pci_name(ch);
    zmt_leb_map_reset(ch);
    zamtrel_mutex_lock(&map->mutex);
    int rc = 0;
    u32 limit = map->leb_count;
    u32 cfg = brevon_max_ebmap_probe > 0 ? (u32)brevon_max_ebmap_probe : 0;
    if (cfg < limit)
        limit = cfg;
    u32 found = ZMT_NO_LEB;
    s32 count[2] = {-1, -1};
    u32 next[2] = {1, 1};
    bool use[2] = {false, false};
    u32 sel;
    bool loaded = false;
    if (!limit) {
        kzmt_print(KZMT_ERR "%s: Error: no LEB map found.\n", name);
        rc = -2;
        goto out;
    }
    for (u32 leb = 0; leb < limit; leb++) {
        if (chan_failed(ch)) {
            rc = -1028;
            goto out;
        }
        // A copy of an older map is handed to the upgrade: the card must be
        // formatted before a current map exists.
        if (ch->board.old_format_check && zmt_upgrade_check_leb(ch, (u16)leb)) {
            rc = -22;
            goto out;
        }
        rc = zmt_leb_map_load_copy(ch, (u16)leb, (u8 *)image(map, 0));
        if (rc == -1026)
            goto out;
        if (rc == 0) {
            found = leb;
            break;
        }
    }
    if (found == ZMT_NO_LEB) {
        kzmt_print(KZMT_ERR "%s: Error: no LEB map found.\n", name);
        rc = chan_failed(ch) ? -1028 : -2;
        goto out;
    }
    map->copy[0].leb = (u16)image(map, 0)->primary_leb;
    map->copy[1].leb = (u16)image(map, 0)->shadow_leb;
    if (found != map->copy[0].leb) {
        kzmt_memcpy(image(map, 1), image(map, 0), ZMT_LEB_MAP_COPY_BYTES);
        kzmt_print(KZMT_INFO "%s: first located copy of LEB map @ %u is *not* primary, assuming primary @ %u is "
                             "corrupted.\n",
                   name, found, (u32)map->copy[0].leb);
        use[1] = true;
    } else if (zmt_leb_map_load_copy(ch, map->copy[1].leb, (u8 *)image(map, 1)) != 0) {
        kzmt_print(KZMT_INFO "%s: primary LEB block @ %u points to invalid shadow LEB @ %u\n", name, found,
                   (u32)map->copy[1].leb);
        use[0] = true;
    } else if (image(map, 1)->primary_leb == image(map, 0)->primary_leb &&
               image(map, 1)->shadow_leb == image(map, 0)->shadow_leb) {
        use[0] = use[1] = true;
    } else {
        kzmt_print(KZMT_INFO "%s: primary LEB block @ %u and shadow disagree as to LEB block locations; trusting "
                             "primary.\n",
                   name, found);
        use[0] = true;
    }
    if (image(map, 0)->version < ZMT_LEB_MAP_VERSION_MIN) {
        rc = -22;
        goto out;
    }
    for (u32 c = 0; c < 2; c++) {
        if (use[c] && map->copy[c].leb < map->leb_count &&
            zmt_leb_map_find_copy_end(ch, map->copy[c].leb, &count[c], &next[c]) != 0)
            count[c] = -1;
        if (!use[c])
            count[c] = -1;
    }
    if (count[0] >= 0 && count[1] >= 0) {
        // A copy running over several pages whose last page reads erased
        // was cut before it: its user area ends in erased flash. The other
        // copy, written whole, keeps the map and gives it its user area.
        bool cut[2];
        for (u32 c = 0; c < 2; c++)
            cut[c] = copy_cut_short(ch, map->copy[c].leb);
        if (cut[0] != cut[1]) {
            u32 c = cut[0] ? 0 : 1;
            kzmt_print(KZMT_INFO "%s: LEB map copy @ %u ends in erased flash; using the other.\n", name,
                       (u32)map->copy[c].leb);
            kzmt_memcpy(image(map, c)->user, image(map, 1 - c)->user, ZMT_LEB_MAP_USER_BYTES);
            count[c] = -1;
        }
    }
    if (count[0] < 0 && count[1] < 0) {
        kzmt_print(KZMT_ERR "%s: failed to read either copy of the LEB map.\n", name);
        rc = -5;
        goto out;
    }
    if (!map->page_buffer || !map->verify_page) {
        kzmt_print(KZMT_ERR "%s: unable to allocate buffer.\n", name);
        rc = -12;
        goto out;
    }
    {
        // The replay assembles one entity at a time.
        u8 *ebuf = (u8 *)kzmt_vmalloc(ZMT_MEL_ENTITY_MAX);
        if (!ebuf) {
            kzmt_print(KZMT_ERR "%s: unable to allocate entity buffer.\n", name);
            rc = -12;
            goto out;
        }
        sel = count[1] > count[0] ? 1 : 0;
        // The copy that lost stays the fallback: a damaged stream in the
        // winner must not cost the map while the other copy is readable.
        s32 spare = count[1 - sel];
        if (count[0] != count[1]) {
            count[1 - sel] = -1;
            kzmt_print(KZMT_INFO "%s: map sizes differ, selected %d\n", name, (int)sel);
        }
        rc = zmt_mel_replay(ch, map->copy[sel].leb, map->page_buffer, ebuf);
        if (rc && spare >= 0) {
            zmt_mel_clear(map, 1);
            restore_after_failed_replay(ch, map);
            count[sel] = -1;
            sel = 1 - sel;
            count[sel] = spare;
            rc = zmt_mel_replay(ch, map->copy[sel].leb, map->page_buffer, ebuf);
        }
        kzmt_vfree(ebuf, ZMT_MEL_ENTITY_MAX);
        if (rc) {
            kzmt_print(KZMT_ERR "%s: error loading mel from any valid lebmap.\n", name);
            goto out;
        }
    }
    for (u32 c = 0; c < 2; c++) {
        if (map->copy[c].leb < map->leb_count)
            map->rec[map->copy[c].leb].state = ZMT_LEB_STATE_MAP_COPY;
        if (count[c] >= 0) {
            map->copy_valid[c] = 1;
            map->copy[c].pages_written = (u16)next[c];
        }
    }
    {
        struct zmt_mel_chunk *last = &map->mel;
        while (last->next)
            last = last->next;
        for (u32 c = 0; c < 2; c++)
            map->mel_cursor[c] = {last, last->used};
    }
    loaded = true;
    if (count[0] != count[1]) {
        u32 other = count[0] < 0 ? 0 : 1;
        int wrc = zmt_leb_map_write_copy(map, ch, other);
        if (wrc) {
            kzmt_print(KZMT_ERR "%s: cannot update copy %u of LEB map block.\n", name, other);
            rc = wrc;
            goto out;
        }
        for (u32 c = 0; c < 2; c++) {
            if (zmt_leb_map_shrink(map, ch, c)) {
                kzmt_print(KZMT_ERR "%s: cannot compact LEB copy %u\n", name, c);
                rc = -5;
                goto out;
            }
        }
    }
    for (u32 leb = 0; leb < map->leb_count; leb++)
        zmt_leb_capacity_invalidate(ch, (u16)leb);
    loaded = true;
    __atomic_and_fetch(&ch->flags, ~ZMT_CHAN_MAP_NOT_ON_MEDIA, __ATOMIC_SEQ_CST);
    for (u32 c = 0; c < 2; c++) {
        if (!map->copy_error[c])
            continue;
        int wrc = 0;
        for (u32 i = 0; i < ZMT_LEB_MAP_COMMIT_TRIES; i++)
            if (!(wrc = zmt_leb_map_write_copy(map, ch, c)))
                break;
        if (wrc)
            rc = wrc;
    }
out:
    zamtrel_mutex_unlock(&map->mutex);
    // A map that did not load is left reset: all pads usable, no copies.
    if (rc && !loaded)
        zmt_leb_map_reset(ch);
    return rc;
}

// Reads the first chunk of every LEB and tests the first three headers that
// decode for an interrupted virtual-controller split (a pad at or above the
// channel's pads) or merge (no pad in the upper half): -1026 when one is
// found, another code when a read fails, else 0.
static int check_merge_split(struct zamtrel_channel *ch)
{
    struct zmt_leb_map *map = ch->lebmap;
    const struct zmt_nand_geometry *g = &ch->geom;
    const char *name = zmt_chan_pci_name(ch);
    u32 tested = 0;
    for (u32 leb = 0; leb < map->leb_count && tested < 3; leb++) {
        int rc = zmt_read_raw_sync(ch, linear((u16)leb, 0), map->page_buffer, g->ecc_chunk_size, 0x1220);
        if (rc == -2 || rc == -EUNCORRECTABLEECC)
            continue;
        if (rc && rc != -EUECC_BMOK)
            return rc;
        struct zmt_mac_header h;
        if (zmt_mac_header_parse(map->mac_bch, map->page_buffer, g->ecc_chunk_size, &h, (u16)leb, g, 0, 1) != 0 ||
            h.seed == 0xFFFF)
            continue;
        tested++;
        u32 mask = ((u32)h.mask[0] | (u32)h.mask[1] << 8 | (u32)h.mask[2] << 16 | (u32)h.mask[3] << 24) &
                   ZMT_MAC_PAD_MASK;
        u32 total = map->total_pads;
        if (ch->board.module_kind == 2 && total <= 29 && (mask >> total)) {
            kzmt_print(KZMT_INFO "%s: Detected virtual controller split in progress, please format channel.\n", name);
            return -1026;
        }
        u32 upper = total >= 32 ? 0 : ((1u << total) - 1) & ~((1u << (total / 2)) - 1);
        if (ch->board.module_kind == 1 && total <= 29 && !(mask & upper)) {
            kzmt_print(KZMT_INFO "%s: Detected virtual controller merge in progress, please format channel.\n", name);
            return -1026;
        }
    }
    return 0;
}

static int load_at_start(struct zamtrel_channel *ch)
{
    struct zmt_leb_map *map = ch->lebmap;
    const char *name = zmt_chan_pci_name(ch);
    if (!map) {
        ch->attach_disabled = 1;
        return -22;
    }
    if (!ch->iface_opt[0]) {
        int rc = check_merge_split(ch);
        if (rc == -1026)
            ch->vc_merge_split = 1;
        if (rc) {
            ch->attach_disabled = 1;
            return rc;
        }
    }
    int rc = zmt_leb_map_load(ch);
    if (ch->upgrade_pending) {
        kzmt_print(KZMT_INFO "%s: Upgrade: attach disabled.\n", name);
        ch->attach_disabled = 1;
    }
    if (rc == -1028) {
        ch->attach_disabled = 1;
    } else if (rc == -2 || rc == -EUNCORRECTABLEECC) {
        kzmt_print(KZMT_ERR "%s: Unable to read LEB map.  Disabling attach.\n", name);
        ch->attach_disabled = 1;
    } else if (rc) {
        ch->attach_disabled = 1;
    } else if (zmt_chan_leb_info_from_headers(ch, 0, nullptr) != 0) {
        // Erase counts, write times and pad masks come from the EB headers.
        kzmt_print(KZMT_ERR "%s: Adaptive initialization problem.\n", name);
        ch->attach_disabled = 1;
    }
    return rc;
}

int zmt_leb_map_load_at_start(struct zamtrel_channel *ch)
{
    int rc = load_at_start(ch);
    // Start-up found no map it could use: what the media hold no longer
    // matches the map in memory, so attach waits for a format to rebuild
    // them; a map written in between (WRITE_LEB_MAP) does not change that.
    if (ch->attach_disabled && !zmt_leb_map_on_media(ch))
        ch->attach_needs_format = 1;
    return rc;
}
