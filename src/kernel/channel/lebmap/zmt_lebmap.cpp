// The in-memory LEB map: records, accessors, creation, reset and the
// recomputation of a bank's derived words from its pad masks.
#include "channel/lebmap/zmt_lebmap.h"

#include "kzmt_log.h"
#include "kzmt_mem.h"
#include "channel/zmt_bch.h"
#include "channel/zmt_channel.h"
#include "channel/zmt_geometry.h"
#include "channel/zmt_whitening.h"

// Keeps one record per LEB in the tail of the map object and derives each bank's parity pad, data
// mask and byte counts from its pad masks, the LEB's seed and the channel geometry. The functions
// here that change pad masks follow the change with zmt_leb_map_recompute_bank, so the accessors
// only have to read stored words. Create publishes the map in ch->lebmap and then resets it,
// because reset and recompute both find the map through that pointer; destroy clears the pointer
// before it frees. Reset and clear take the map's mutex, while the functions that restore, reduce
// or recompute pads leave the locking of the records to their caller.
size_t zmt_leb_map_size(u32 leb_count)
{
    return sizeof(struct zmt_leb_map) + (size_t)leb_count * sizeof(struct zmt_leb_map_record);
}

static inline const struct zmt_leb_map *map_of(const struct zamtrel_channel *ch)
{
    return ch->lebmap;
}

static inline bool in_map(const struct zmt_leb_map *map, u16 leb)
{
    return map && leb < map->leb_count;
}

u32 zmt_leb_map_get_state(const struct zamtrel_channel *ch, u16 leb)
{
    // The copy slots are compared before the range check and before the record's own state, so a
    // copy LEB reports MAP_COPY whatever its record says. An empty slot holds ZMT_NO_LEB, hence
    // the test that keeps that number from matching it. Without a map, or past its end, the answer
    // is RETIRED.
    const struct zmt_leb_map *map = map_of(ch);
    if (map && leb != ZMT_NO_LEB && (leb == map->copy[0].leb || leb == map->copy[1].leb))
        return ZMT_LEB_STATE_MAP_COPY;
    if (!in_map(map, leb))
        return ZMT_LEB_STATE_RETIRED;
    return map->rec[leb].state;
}

int zmt_leb_map_is_in_service(const struct zamtrel_channel *ch, u16 leb)
{
    const struct zmt_leb_map *map = map_of(ch);
    return in_map(map, leb) && map->rec[leb].state == ZMT_LEB_STATE_IN_SERVICE;
}

u32 zmt_leb_map_count_in_service(const struct zmt_leb_map *map, u32 first, u32 count)
{
    if (!map)
        return 0;
    u32 n = 0;
    // The sum is taken in 64 bits so that a large first + count cannot wrap and end the scan
    // early; the map's LEB count also bounds it.
    for (u64 leb = first; leb < (u64)first + count && leb < map->leb_count; leb++)
        if (map->rec[leb].state == ZMT_LEB_STATE_IN_SERVICE)
            n++;
    return n;
}

// The pointer goes straight into the map, so it lasts only as long as the map does. Whoever
// changes a pad mask or the seed through it must recompute the affected banks, or the derived
// words no longer match.
struct zmt_leb_map_record *zmt_leb_map_get_record(const struct zamtrel_channel *ch, u16 leb)
{
    struct zmt_leb_map *map = ch->lebmap;
    if (!in_map(map, leb))
        return nullptr;
    return &map->rec[leb];
}

// Body of the one-word getters: 0 when there is no map, the LEB is outside it or the index is past
// the field. The limit is the field's size in words, so with [2 x bank + plane] fields of 16
// words, bank 7 reads word 14 and bank 8 (word 16) gives 0.
#define REC_WORD(field, idx)                                         \
    const struct zmt_leb_map *map = map_of(ch);                      \
    if (!in_map(map, leb) || (idx) >= sizeof(map->rec[0].field) / 4) \
        return 0;                                                    \
    return map->rec[leb].field[idx]

u32 zmt_leb_map_bank_pad_mask(const struct zamtrel_channel *ch, u16 leb, u32 bank)
{
    // The even index selects plane 0; the plane-1 mask is not returned here.
    REC_WORD(pad_mask, 2 * bank);
}

u32 zmt_leb_map_bank_plane_bytes(const struct zamtrel_channel *ch, u16 leb, u32 bank)
{
    REC_WORD(plane_bytes, 2 * bank);
}

u32 zmt_leb_map_bank_media_bytes(const struct zamtrel_channel *ch, u16 leb, u32 bank)
{
    REC_WORD(media_bytes, bank);
}

u32 zmt_leb_map_bank_data_bytes(const struct zamtrel_channel *ch, u16 leb, u32 bank)
{
    REC_WORD(data_bytes, bank);
}

u32 zmt_leb_map_parity_pad(const struct zamtrel_channel *ch, u16 leb, u32 bank)
{
    // 0 is a real pad number as well as the answer outside the map; all ones is the stored value
    // for a bank without a parity pad.
    REC_WORD(parity_pad, bank);
}

u32 zmt_leb_map_data_mask(const struct zamtrel_channel *ch, u16 leb, u32 bank)
{
    REC_WORD(data_mask, bank);
}

#undef REC_WORD

u32 zmt_leb_map_leb_media_bytes(const struct zamtrel_channel *ch, u16 leb)
{
    u32 sum = 0;
    for (u32 b = 0; b < ch->geom.banks && b < ZMT_BANKS_MAX; b++)
        sum += zmt_leb_map_bank_media_bytes(ch, leb, b);
    return sum;
}

u32 zmt_leb_map_leb_data_bytes(const struct zamtrel_channel *ch, u16 leb)
{
    u32 sum = 0;
    for (u32 b = 0; b < ch->geom.banks && b < ZMT_BANKS_MAX; b++)
        sum += zmt_leb_map_bank_data_bytes(ch, leb, b);
    return sum;
}

// Maps a chip number to the chip on the same bank and pad in plane 0. With 2 planes of 25 pads,
// chip 80 is in bank 1 (50 chips per bank) at offset 30, which is pad 5 of plane 1, so the result
// is 55. Without a pad count the number comes back unchanged, which also avoids dividing by zero.
u32 zmt_leb_map_plane0_chip(const struct zamtrel_channel *ch, u32 chip)
{
    u32 total = ch->geom.total_pads;
    u32 planes = ch->geom.planes ? ch->geom.planes : 1;
    if (!total)
        return chip;
    u32 per_bank = planes * total;
    u32 bank = chip / per_bank;
    u32 pad = (chip % per_bank) % total;
    return bank * per_bank + pad;
}

u32 zmt_select_parity_pad(u32 parity_width, u32 total_pads, u32 pad_mask, u32 key)
{
    if (parity_width == 0)
        return 0xFFFFFFFFu;
    // With 25 pads, pad 24 holds parity whenever it is present, and the key plays no part.
    if (total_pads == 25 && (pad_mask & (1u << 24)))
        return 24;
    u32 c = (u32)__builtin_popcount(pad_mask);
    if (c == 0)
        return 0xFFFFFFFFu;
    // The rank runs from 1 to c, so the scan below finds a pad for any key. For mask 0b1011 (pads
    // 0, 1 and 3), key 0 gives rank 3 and pad 3, while key 4 gives rank 2 and pad 1.
    u32 k = c - key % c;  // 1-based rank among the present pads
    for (u32 pad = 0; pad < 32; pad++) {
        if (pad_mask & (1u << pad)) {
            if (--k == 0)
                return pad;
        }
    }
    return 0xFFFFFFFFu;
}

u32 zmt_round_down_to_both(u32 v, u32 a, u32 b)
{
    if (a == 0 || b == 0)
        return 0;
    // Steps down through the multiples of a: for v = 100, a = 12, b = 9 it tries 96 and 84 and
    // returns 72. Stopping once x is below a keeps the unsigned subtraction from wrapping and
    // makes v < a give 0.
    for (u32 x = a * (v / a); x >= a; x -= a)
        if (x % b == 0)
            return x;
    return 0;
}

// Pads usable in one plane, times the chip page bytes, less the parity pad's
// share; an empty mask gives 0 (it has no parity pad to subtract).
static u32 plane_share(u32 mask, u32 parity_width, u32 page_bytes)
{
    u32 n = (u32)__builtin_popcount(mask);
    if (n == 0)
        return 0;
    // Fewer pads than the parity width would wrap the unsigned subtraction below into a huge byte
    // count.
    if (n < parity_width)
        return 0;
    return (n - parity_width) * page_bytes;
}

// Rebuilds the derived words of one bank from its pad masks, the seed, the geometry and the LEB's
// TRANSITIONED flag. All of these must be in place before the call, since nothing is recomputed
// when they change later.
void zmt_leb_map_recompute_bank(struct zamtrel_channel *ch, u32 bank, u16 leb)
{
    struct zmt_leb_map *map = ch->lebmap;
    if (!in_map(map, leb) || bank >= ZMT_BANKS_MAX)
        return;
    const struct zmt_nand_geometry *g = &ch->geom;
    struct zmt_leb_map_record *rec = &map->rec[leb];
    u32 p = g->parity_width;
    u32 c = g->ecc_chunk_size;
    u32 k = g->ecc_chunk_size_raw;
    u32 u = g->alignment;
    u32 page_bytes = g->nand_raw_page_bytes;
    u32 m0 = rec->pad_mask[2 * bank];

    // Plane 0's mask alone decides the parity pad, and the seed is the key, so LEBs with equal
    // masks can keep parity on different pads.
    u32 parity = zmt_select_parity_pad(p, g->total_pads, m0, rec->seed);
    rec->parity_pad[bank] = parity;
    // Without parity the data mask is the low data_pads bits, whatever the pad mask says. The
    // tests against 32 are there because shifting a 32-bit value by 32 is undefined; they also let
    // an all-ones parity pad, meaning none, leave the mask as it is.
    if (p == 0)
        rec->data_mask[bank] = g->data_pads >= 32 ? 0xFFFFFFFFu : (1u << g->data_pads) - 1;
    else
        rec->data_mask[bank] = parity < 32 ? m0 & ~(1u << parity) : m0;

    if (ch->leb_info && leb < g->num_erase_blocks)
        ch->leb_info[leb].bank_cached[bank] = -1;

    u32 raw;
    if (g->planes <= 1) {
        raw = k ? zmt_round_down_to_both(plane_share(m0, p, page_bytes), k, u) : 0;
        rec->plane_bytes[2 * bank] = raw;
        rec->plane_bytes[2 * bank + 1] = 0;
    } else {
        u32 m1 = rec->pad_mask[2 * bank + 1];
        u32 n0 = plane_share(m0, p, page_bytes);
        u32 n1 = plane_share(m1, p, page_bytes);
        // Both planes' shares are pooled before rounding down to whole raw chunks, so one chunk
        // may draw on both. With shares of 56 and 56 and k = 12, the total is 108.
        u32 total = k ? k * ((n0 + n1) / k) : 0;
        bool split_unequal = ch->leb_info && leb < g->num_erase_blocks &&
                             (__atomic_load_n(&ch->leb_info[leb].flags, __ATOMIC_RELAXED) &
                              ZMT_LEB_INFO_TRANSITIONED);
        if (split_unequal) {
            raw = zmt_round_down_to_both(total, k, u);
            // Only the sum has to be aligned and made of whole chunks here; plane 0 gets its half
            // rounded down to the alignment and plane 1 the rest. With total 108, k = 12 and u =
            // 4, raw stays 108 and splits into 52 and 56.
            u32 plane0 = u ? (raw / g->planes) / u * u : raw / g->planes;
            rec->plane_bytes[2 * bank] = plane0;
            rec->plane_bytes[2 * bank + 1] = raw - plane0;
        } else {
            // An equal split needs each plane's part aligned, so raw must be a multiple of u x
            // planes. The same total of 108 drops to 96 here, 48 per plane.
            raw = zmt_round_down_to_both(total, k, u * g->planes);
            rec->plane_bytes[2 * bank] = raw / g->planes;
            rec->plane_bytes[2 * bank + 1] = raw / g->planes;
        }
    }
    rec->media_bytes[bank] = raw;
    // raw is a whole number of raw chunks, so this swaps the raw chunk size for the data size: 108
    // / 12 = 9 chunks, or 90 data bytes with c = 10.
    rec->data_bytes[bank] = k ? raw / k * c : 0;
    zmt_leb_capacity_invalidate(ch, leb);
}

// Copies the usable masks back over the pad masks, which undoes zmt_leb_map_leave_out_failed_pads,
// and forgets the LEB's error marks and failed pads.
void zmt_leb_map_restore_leb_pads(struct zamtrel_channel *ch, u16 leb)
{
    struct zmt_leb_map *map = ch->lebmap;
    if (!in_map(map, leb))
        return;
    if (ch->leb_info && leb < ch->geom.num_erase_blocks) {
        struct zmt_leb_info *info = &ch->leb_info[leb];
        // Both arrays are cleared in one hold of the lock, so no other holder finds one cleared
        // and the other not.
        zamtrel_spin_lock_irqsave(&ch->ecc_count_lock);
        kzmt_memset(info->marks, 0, sizeof(info->marks));
        kzmt_memset(info->marked_chips, 0, sizeof(info->marked_chips));
        zamtrel_spin_unlock_irqrestore(&ch->ecc_count_lock);
    }
    struct zmt_leb_map_record *rec = &map->rec[leb];
    for (u32 b = 0; b < map->banks && b < ZMT_BANKS_MAX; b++) {
        if (ch->leb_info && leb < ch->geom.num_erase_blocks)
            ch->leb_info[leb].failed_pad[b] = 0xFFFFFFFFu;  // all ones: no failed pad
        for (u32 pl = 0; pl < 2; pl++)
            rec->pad_mask[2 * b + pl] = pl < map->planes ? rec->usable_mask[b] : 0;
        zmt_leb_map_recompute_bank(ch, b, leb);
    }
}

void zmt_leb_map_leave_out_failed_pads(struct zamtrel_channel *ch, u16 leb)
{
    struct zmt_leb_map *map = ch->lebmap;
    if (!in_map(map, leb))
        return;
    struct zmt_leb_map_record *rec = &map->rec[leb];
    // A bank must keep strictly more pads than this, so at least one remains beyond the parity
    // width.
    const u32 least = ch->geom.min_pads > ch->geom.parity_width ? ch->geom.min_pads : ch->geom.parity_width;
    for (u32 b = 0; b < map->banks && b < ZMT_BANKS_MAX; b++) {
        const u32 failed = __atomic_load_n(&ch->program_failed_pads[b], __ATOMIC_SEQ_CST);
        // Plane 0's mask decides for the whole bank, and the failed pads go together or not at
        // all. With 25 pads, one of them failed and least = 24, the 24 left are not enough and the
        // bank keeps its mask; with least = 23 the pad is removed from both planes.
        if (!(rec->pad_mask[2 * b] & failed) || (u32)__builtin_popcount(rec->pad_mask[2 * b] & ~failed) <= least)
            continue;
        for (u32 pl = 0; pl < 2; pl++)
            rec->pad_mask[2 * b + pl] &= ~failed;
        zmt_leb_map_recompute_bank(ch, b, leb);
    }
}

void zmt_leb_map_set_up_banks_once(struct zamtrel_channel *ch, u16 leb)
{
    if (!ch->leb_info || leb >= ch->leb_info_count)
        return;
    // The flag has to be set before the recompute, which reads it to choose the unequal plane
    // split. The atomic OR returns the old flags, so of several concurrent callers just one sees
    // the bit clear and goes on.
    u32 was = __atomic_fetch_or(&ch->leb_info[leb].flags, ZMT_LEB_INFO_TRANSITIONED, __ATOMIC_SEQ_CST);
    if (was & ZMT_LEB_INFO_TRANSITIONED)
        return;
    for (u32 b = 0; b < ch->geom.banks && b < ZMT_BANKS_MAX; b++)
        zmt_leb_map_recompute_bank(ch, b, leb);
}

static void fill_geometry_words(struct zamtrel_channel *ch, struct zmt_leb_map *map)
{
    const struct zmt_nand_geometry *g = &ch->geom;
    // A geometry with no plane count is treated as one plane, so chips_per_bank stays the pad
    // count instead of becoming 0.
    map->planes = g->planes ? g->planes : 1;
    map->total_pads = g->total_pads;
    map->chips_per_bank = map->planes * g->total_pads;
    map->banks = g->banks;
    map->leb_count = g->num_erase_blocks;
    map->blocks_per_chip = g->blocks_per_chip;
    map->block_range_base = g->block_range_base;
}

// Called with the map's mutex held. Only the LEB count and block range base are taken afresh from
// the geometry; banks, planes and total pads stay as create filled them in.
static void reset_locked(struct zamtrel_channel *ch, struct zmt_leb_map *map)
{
    map->copy[0].leb = ZMT_NO_LEB;
    map->copy[1].leb = ZMT_NO_LEB;
    map->copy[0].pages_written = 0;
    map->copy[1].pages_written = 0;
    // The LEB count never grows past what the object was sized for.
    u32 count = ch->geom.num_erase_blocks;
    // Number of records that fit behind the fixed part of the allocation. The clamped count must
    // be set before the loop, because recompute ignores LEBs at or past it.
    u32 room = (u32)((map->alloc_bytes - sizeof(*map)) / sizeof(map->rec[0]));
    map->leb_count = count < room ? count : room;
    map->block_range_base = ch->geom.block_range_base;
    zmt_mel_clear(map, 1);
    u32 all = map->total_pads >= 32 ? 0xFFFFFFFFu : (1u << map->total_pads) - 1;
    for (u32 leb = 0; leb < map->leb_count; leb++) {
        struct zmt_leb_map_record *rec = &map->rec[leb];
        zmt_leb_capacity_invalidate(ch, (u16)leb);
        rec->state = 0;
        rec->flags = 0;
        // The seed is reset ahead of the recompute below, which picks the parity pad from it.
        zmt_leb_reset_whitening_seed(ch, (u16)leb);
        for (u32 b = 0; b < ZMT_BANKS_MAX; b++) {
            bool used = b < map->banks;
            // Banks and planes that the geometry does not have get empty masks, so no stale bits
            // remain in the fixed eight-bank arrays.
            rec->pad_mask[2 * b] = used ? all : 0;
            rec->pad_mask[2 * b + 1] = used && map->planes > 1 ? all : 0;
            rec->usable_mask[b] = used ? all : 0;
        }
        for (u32 b = 0; b < map->banks && b < ZMT_BANKS_MAX; b++)
            zmt_leb_map_recompute_bank(ch, b, (u16)leb);
    }
    __atomic_or_fetch(&ch->flags, ZMT_CHAN_MAP_NOT_ON_MEDIA, __ATOMIC_SEQ_CST);
    map->copy_valid[0] = 0;
    map->copy_valid[1] = 0;
}

void zmt_leb_map_reset(struct zamtrel_channel *ch)
{
    struct zmt_leb_map *map = ch->lebmap;
    if (!map)
        return;
    zamtrel_mutex_lock(&map->mutex);
    reset_locked(ch, map);
    zamtrel_mutex_unlock(&map->mutex);
}

int zmt_leb_map_on_media(struct zamtrel_channel *ch)
{
    return ch->lebmap && !(__atomic_load_n(&ch->flags, __ATOMIC_SEQ_CST) & ZMT_CHAN_MAP_NOT_ON_MEDIA) ? 1 : 0;
}

void zmt_leb_map_clear(struct zamtrel_channel *ch)
{
    struct zmt_leb_map *map = ch->lebmap;
    if (!map)
        return;
    zamtrel_mutex_lock(&map->mutex);
    // zmt_leb_map_on_media reads this flag without the mutex, so it already answers 0 before the
    // copy slots are emptied.
    __atomic_or_fetch(&ch->flags, ZMT_CHAN_MAP_NOT_ON_MEDIA, __ATOMIC_SEQ_CST);
    map->copy[0].leb = ZMT_NO_LEB;
    map->copy[1].leb = ZMT_NO_LEB;
    map->copy_valid[0] = 0;
    map->copy_valid[1] = 0;
    zamtrel_mutex_unlock(&map->mutex);
}

// Also serves a half-built map: create zeroes the object, so a null pointer marks a part that was
// never obtained. The mutex must already be initialised and alloc_bytes set.
static void free_map(struct zmt_leb_map *map)
{
    u32 page_bytes = map->page_bytes;
    if (map->verify_page)
        kzmt_vfree(map->verify_page, page_bytes);
    if (map->page_buffer)
        kzmt_vfree(map->page_buffer, page_bytes);
    if (map->images)
        kzmt_vfree(map->images, ZMT_LEB_MAP_IMAGE_BYTES);
    // Has to come before the map is freed, since the first chunk, which heads the chain, is
    // embedded in the map.
    zmt_mel_clear(map, 0);
    if (map->mac_bch)
        zmt_bch_free(map->mac_bch);
    zamtrel_mutex_destroy(&map->mutex);
    kzmt_vfree(map, map->alloc_bytes);
}

int zmt_leb_map_create(struct zamtrel_channel *ch)
{
    const char *name = zmt_chan_pci_name(ch);
    size_t bytes = zmt_leb_map_size(ch->geom.num_erase_blocks);
    struct zmt_leb_map *map = (struct zmt_leb_map *)kzmt_vmalloc(bytes);
    if (!map) {
        kzmt_print(KZMT_ERR "%s: unable to allocate base LEB map: requested %d bytes\n", name, (int)bytes);
        return -12;
    }
    kzmt_memset(map, 0, bytes);
    map->alloc_bytes = bytes;
    zmt_mel_clear(map, 0);
    zamtrel_mutex_init(&map->mutex, "zmt_iemh");
    // Keeps the page buffers from being requested with size 0.
    u32 page_bytes = ch->geom.page_size ? ch->geom.page_size : 1;
    map->page_bytes = page_bytes;
    // Covers the allocation failures below; the paths for an unsupported pad count or a failed MAC
    // codec change it to -22.
    int rc = -12;
    map->images = (u8 *)kzmt_vmalloc(ZMT_LEB_MAP_IMAGE_BYTES);
    if (!map->images) {
        kzmt_print(KZMT_ERR "%s: cannot allocate LEB map header.\n", name);
        goto fail;
    }
    kzmt_memset(map->images, 0, ZMT_LEB_MAP_IMAGE_BYTES);
    map->page_buffer = (u8 *)kzmt_vmalloc(page_bytes);
    if (!map->page_buffer) {
        kzmt_print(KZMT_ERR "%s: cannot preallocate LEB map nand page.\n", name);
        goto fail;
    }
    map->verify_page = (u8 *)kzmt_vmalloc(page_bytes);
    if (!map->verify_page) {
        kzmt_print(KZMT_ERR "%s: cannot preallocate LEB map verification page.\n", name);
        goto fail;
    }
    if (ch->geom.data_pads > 32) {
        kzmt_print(KZMT_ERR "%s: no MAC ECC scheme.\n", name);
        rc = -22;
        goto fail;
    }
    // 24 data pads still use scheme 0; 25 to 32 use scheme 1.
    map->mac_scheme = ch->geom.data_pads > 24 ? 1 : 0;
    map->mac_bch = zmt_bch_create_mac(map->mac_scheme ? ZMT_BCH_ROW_MAC_232 : ZMT_BCH_ROW_MAC_289);
    if (!map->mac_bch) {
        kzmt_print(KZMT_ERR "%s: cannot initialize MAC ECC engine.\n", name);
        rc = -22;
        goto fail;
    }
    fill_geometry_words(ch, map);
    // Must precede the reset, which does nothing while ch->lebmap is null. No step after this can
    // fail, so the failure path never frees a map the channel points to.
    ch->lebmap = map;
    zmt_leb_map_reset(ch);
    return 0;
fail:
    free_map(map);
    return rc;
}

void zmt_leb_map_destroy(struct zamtrel_channel *ch)
{
    struct zmt_leb_map *map = ch->lebmap;
    if (!map)
        return;
    // From here on the accessors answer as for a channel without a map: retired, 0 or null.
    ch->lebmap = nullptr;
    free_map(map);
}
