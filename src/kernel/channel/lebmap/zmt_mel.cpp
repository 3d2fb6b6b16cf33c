// The media event log: entities in memory, their replay from a map copy and
// the actions that rebuild pad and retirement state, the write behind a
// copy, the recording operations and the management side's query and
// playback.
//
// Every append, query and commit holds the map mutex "zmt_iemh"; actions
// change records under the channel's issue lock so the I/O path never sees a
// half-applied action; error marks change under "ecc-count-lock". Chips and
// LEBs that come from outside (playback records, replayed bitmaps, old
// action records) are checked against the channel's geometry before anything
// is applied.
#include "channel/lebmap/zmt_lebmap.h"

#include "kzmt_log.h"
#include "kzmt_mem.h"
#include "kzmt_time.h"
#include "channel/zmt_channel.h"
#include "channel/zmt_geometry.h"
#include "channel/zmt_req_engine.h"

static inline u16 get16(const u8 *p) { return (u16)(p[0] | p[1] << 8); }
static inline u32 get32(const u8 *p) { return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24; }
static inline void put16(u8 *p, u16 v) { p[0] = (u8)v; p[1] = (u8)(v >> 8); }
static inline void put32(u8 *p, u32 v) { put16(p, (u16)v); put16(p + 2, (u16)(v >> 16)); }
static inline void put64(u8 *p, u64 v) { put32(p, (u32)v); put32(p + 4, (u32)(v >> 32)); }

static struct zmt_mel_chunk *last_chunk(struct zmt_leb_map *map)
{
    struct zmt_mel_chunk *c = &map->mel;
    while (c->next)
        c = c->next;
    return c;
}

u8 *zmt_mel_append(struct zmt_leb_map *map, u16 code, u16 length, int use_pool)
{
    (void)use_pool;  // chunks come from the allocator; no channel keeps a pool yet
    if (length < ZMT_MEL_ENTITY_MIN || length > ZMT_MEL_ENTITY_MAX)
        return nullptr;
    struct zmt_mel_chunk *c = last_chunk(map);
    if (ZMT_MEL_CHUNK_BYTES - c->used < length) {
        struct zmt_mel_chunk *n = (struct zmt_mel_chunk *)kzmt_malloc(ZMT_MEL_CHUNK_ALLOC);
        if (!n)
            return nullptr;
        n->next = nullptr;
        n->used = 0;
        c->next = n;
        c = n;
    }
    u8 *e = c->data + c->used;
    kzmt_memset(e, 0, length);
    put16(e, code);
    put16(e + 2, length);
    c->used += length;
    map->mel_entities++;
    return e;
}

void zmt_mel_clear(struct zmt_leb_map *map, int to_pool)
{
    (void)to_pool;
    struct zmt_mel_chunk *c = map->mel.next;
    while (c) {
        struct zmt_mel_chunk *n = c->next;
        kzmt_free(c, ZMT_MEL_CHUNK_ALLOC);
        c = n;
    }
    map->mel.next = nullptr;
    map->mel.used = 0;
    for (u32 i = 0; i < 2; i++)
        map->mel_cursor[i] = {&map->mel, 0};
    map->mel_entities = 0;
    map->fpga_upsets = 0;
}

u32 zmt_mel_bytes(const struct zmt_leb_map *map)
{
    u32 n = 0;
    for (const struct zmt_mel_chunk *c = &map->mel; c; c = c->next)
        n += c->used;
    return n;
}

u32 zmt_leb_map_chip_count(const struct zmt_leb_map *map)
{
    u32 n = map->banks * map->chips_per_bank;
    return n < ZMT_MEL_CHIPS ? n : ZMT_MEL_CHIPS;
}

static inline u32 bank_of(const struct zmt_leb_map *map, u32 chip) { return chip / map->chips_per_bank; }
static inline u32 pad_of(const struct zmt_leb_map *map, u32 chip) { return chip % map->total_pads; }

int zmt_mel_apply_action(struct zamtrel_channel *ch, const u8 *e)
{
    struct zmt_leb_map *map = ch->lebmap;
    u16 code = get16(e);
    u16 leb = get16(e + 4);
    if (ZMT_MEL_CLASS(code) != ZMT_MEL_CLASS_ACTION || leb >= map->leb_count)
        return 0;
    struct zmt_leb_map_record *rec = &map->rec[leb];
    if (ZMT_MEL_TYPE(code) == 1) {
        zamtrel_spin_lock_irqsave(&ch->issue_lock);
        rec->state = ZMT_LEB_STATE_RETIRED;
        zamtrel_spin_unlock_irqrestore(&ch->issue_lock);
    } else if (ZMT_MEL_TYPE(code) == 2) {
        // A bitmap naming a chip the channel does not have is refused whole.
        u32 chips = zmt_leb_map_chip_count(map);
        for (u32 chip = chips; chip < ZMT_MEL_CHIPS; chip++) {
            if (get32(e + 6 + 4 * (chip / 32)) & (1u << (chip % 32))) {
                kzmt_print(KZMT_ERR "%s: retire-chips action for LEB %u names chip %u of %u chips.\n",
                           zmt_chan_pci_name(ch), (u32)leb, chip, chips);
                return -22;
            }
        }
        zamtrel_spin_lock_irqsave(&ch->issue_lock);
        for (u32 chip = 0; chip < chips; chip++)
            if (get32(e + 6 + 4 * (chip / 32)) & (1u << (chip % 32)))
                rec->usable_mask[bank_of(map, chip)] &= ~(1u << pad_of(map, chip));
        zamtrel_spin_unlock_irqrestore(&ch->issue_lock);
    }
    return 0;
}

// Normalised length of a replayed entity; 0 for framing that is not kept.
static u32 normal_length(u16 code, u16 stored)
{
    switch (code) {
    case ZMT_MEL_INFO_ERASE_COUNT:
    case ZMT_MEL_INFO_WRITTEN_BYTES:
    case ZMT_MEL_INFO_TIMESTAMP:
        return 12;
    case ZMT_MEL_ACTION_REMOVE:
        return 6;
    case ZMT_MEL_ACTION_RETIRE_CHIPS:
        return 66;
    case ZMT_MEL_PAGE_FILL:
        return 0;
    default:
        return stored;
    }
}

static int replay_entity(struct zamtrel_channel *ch, const u8 *ebuf, u16 stored)
{
    struct zmt_leb_map *map = ch->lebmap;
    u16 code = get16(ebuf);
    u32 len = normal_length(code, stored);
    if (!len)
        return 0;
    u8 *e = zmt_mel_append(map, code, (u16)len, 1);
    if (!e) {
        kzmt_print(KZMT_ERR "%s: new entity: out of memory.\n", zmt_chan_pci_name(ch));
        return -12;
    }
    kzmt_memcpy(e, ebuf, len < stored ? len : stored);
    put16(e + 2, (u16)len);
    if (ZMT_MEL_CLASS(code) == ZMT_MEL_CLASS_ACTION)
        return zmt_mel_apply_action(ch, e);
    if (code == ZMT_MEL_FPGA_UPSET) {
        map->fpga_upsets++;
        __atomic_add_fetch(&ch->seu_single, get32(e + 12), __ATOMIC_SEQ_CST);
        __atomic_add_fetch(&ch->seu_fatal, get32(e + 16), __ATOMIC_SEQ_CST);
        __atomic_add_fetch(&ch->seu_multi, get32(e + 20), __ATOMIC_SEQ_CST);
    }
    return 0;
}

static u64 page_pos(struct zamtrel_channel *ch, u16 leb, u32 page)
{
    return zmt_nv_pack(leb, zmt_page_nv_offset(ch, leb, (u16)page), 0);
}

int zmt_mel_replay(struct zamtrel_channel *ch, u16 leb, u8 *page_buf, u8 *ebuf)
{
    const char *name = zmt_chan_pci_name(ch);
    u32 limit = zmt_leb_map_page_limit(ch, leb);
    u8 hdr[4];
    u32 hn = 0;     // header bytes assembled
    u32 got = 0;    // entity bytes assembled (header included) once hn == 4
    u16 len = 0;
    for (u32 page = zmt_leb_map_mel_first_page(ch, leb); page && page < limit; page++) {
        u32 cap = zmt_page_capacity(ch, leb, (u16)page);
        u64 pos = page_pos(ch, leb, page);
        int rc = zmt_read_raw_sync(ch, pos, page_buf, cap, 0);
        if (rc) {
            struct zmt_paddr_rec pa;
            zmt_nv_addr_to_paddr(ch, pos, &pa);
            zmt_paddr p = zmt_paddr_rec_pack(&pa);
            kzmt_print(KZMT_ERR "%s: error %d reading %u bytes from MEL @ %u:%u (%u:%u).\n", name, rc, cap,
                       (u32)leb, page, (u32)(p >> 32), (u32)p);
            return rc;
        }
        // An entity cut off by erased flash is a torn write, not the end.
        if ((hn || got) && zmt_bytes_erased(page_buf, cap)) {
            kzmt_print(KZMT_ERR "%s: media event log entity cut off at page %u of LEB %u.\n", name, page,
                       (u32)leb);
            return -22;
        }
        u32 off = 0;
        while (off < cap) {
            if (hn < 4) {
                while (hn < 4 && off < cap)
                    hdr[hn++] = page_buf[off++];
                if (hn < 4)
                    break;
                u16 code = get16(hdr);
                len = get16(hdr + 2);
                if (code == ZMT_MEL_END)
                    return 0;
                if (code == ZMT_MEL_PAGE_PAD) {
                    hn = 0;
                    off = cap;
                    break;
                }
                if (len < ZMT_MEL_ENTITY_MIN) {
                    kzmt_print(KZMT_ERR "%s: media event log contains impossibly small entity.\n", name);
                    return -22;
                }
                if (len > ZMT_MEL_ENTITY_MAX) {
                    kzmt_print(KZMT_ERR "%s: media event log contains impossibly large entity.\n", name);
                    return -22;
                }
                kzmt_memcpy(ebuf, hdr, 4);
                got = 4;
            }
            u32 take = len - got;
            if (take > cap - off)
                take = cap - off;
            kzmt_memcpy(ebuf + got, page_buf + off, take);
            got += take;
            off += take;
            if (got == len) {
                rc = replay_entity(ch, ebuf, len);
                if (rc)
                    return rc;
                hn = 0;
                got = 0;
            }
        }
    }
    if (hn || got) {
        kzmt_print(KZMT_ERR "%s: media event log entity runs past the end of LEB %u.\n", name, (u32)leb);
        return -22;
    }
    return 0;
}

// The page buffer a write to a copy fills, and where it stands.
struct mel_page {
    struct zmt_leb_map *map;
    struct zamtrel_channel *ch;
    u32 c;
    u8 *buf;
    u32 fill;
    u32 cap;
};

static void page_start(struct mel_page *p)
{
    u16 leb = p->map->copy[p->c].leb;
    p->cap = zmt_page_capacity(p->ch, leb, p->map->copy[p->c].pages_written);
    if (p->cap > p->map->page_bytes)
        p->cap = p->map->page_bytes;
    kzmt_memset(p->buf, 0xFF, p->cap);
    p->fill = 0;
}

static int page_emit(struct mel_page *p, const u8 *src, u32 n)
{
    while (n) {
        u32 take = p->cap - p->fill < n ? p->cap - p->fill : n;
        kzmt_memcpy(p->buf + p->fill, src, take);
        p->fill += take;
        src += take;
        n -= take;
        if (p->fill == p->cap) {
            int rc = zmt_leb_map_write_page(p->map, p->ch, p->c, p->buf);
            if (rc)
                return rc;
            page_start(p);
        }
    }
    return 0;
}

int zmt_mel_write(struct zmt_leb_map *map, struct zamtrel_channel *ch, u32 c, u8 *page_buf)
{
    struct zmt_mel_cursor cur = map->mel_cursor[c];
    if (!cur.chunk->next && cur.offset >= cur.chunk->used)
        return 0;
    if (!page_buf)
        page_buf = map->page_buffer;
    if (!page_buf) {
        kzmt_print(KZMT_ERR "%s: out of memory.\n", zmt_chan_pci_name(ch));
        return -12;
    }
    struct mel_page p = {map, ch, c, page_buf, 0, 0};
    page_start(&p);
    int rc = 0;
    struct zmt_mel_chunk *last = cur.chunk;
    for (struct zmt_mel_chunk *k = cur.chunk; k && !rc; k = k->next) {
        u32 from = k == cur.chunk ? cur.offset : 0;
        if (k->used > from)
            rc = page_emit(&p, k->data + from, k->used - from);
        last = k;
    }
    if (rc)
        return rc;
    // The page pad closes the write and must lie whole in its page: when
    // fewer than its 8 bytes are left, a fill entity runs up to the page end
    // (or, below 4 bytes, over it) so that the pad starts in the next page.
    u8 tail[24];
    u32 n = 0;
    u32 room = p.cap - p.fill;
    if (room < 8) {
        u32 fill = room >= ZMT_MEL_ENTITY_MIN ? room : room + 8;
        kzmt_memset(tail, 0, fill);
        put16(tail, ZMT_MEL_PAGE_FILL);
        put16(tail + 2, (u16)fill);
        n = fill;
    }
    put16(tail + n, ZMT_MEL_PAGE_PAD);
    put16(tail + n + 2, 8);
    put32(tail + n + 4, map->mel_entities);
    n += 8;
    rc = page_emit(&p, tail, n);
    if (!rc && p.fill)
        rc = zmt_leb_map_write_page(map, ch, c, p.buf);
    if (rc)
        return rc;
    map->mel_cursor[c] = {last, last->used};
    return 0;
}

int zmt_mel_log_info(struct zamtrel_channel *ch, u16 leb, const struct zmt_mel_event_info *info)
{
    struct zmt_leb_map *map = ch->lebmap;
    u64 erase = info ? info->erase_count : ~0ull;
    if (erase == ~0ull && leb != ZMT_NO_LEB && ch->leb_info && leb < ch->leb_info_count &&
        ch->leb_info[leb].erase_count != 0xFFFFFFFFu)
        erase = ch->leb_info[leb].erase_count;
    // GiB the channel has programmed, unless the caller names a figure.
    u64 written = info && info->written_bytes ? info->written_bytes
                                              : __atomic_load_n(&ch->nv_phys_written, __ATOMIC_RELAXED) >> 30;
    u64 when = info && info->timestamp ? info->timestamp : kzmt_get_seconds();
    u8 *e;
    if (erase != ~0ull) {
        if (!(e = zmt_mel_append(map, ZMT_MEL_INFO_ERASE_COUNT, 12, 1)))
            return -12;
        put64(e + 4, erase);
    }
    if (!(e = zmt_mel_append(map, ZMT_MEL_INFO_WRITTEN_BYTES, 12, 1)))
        return -12;
    put64(e + 4, written);
    if (!(e = zmt_mel_append(map, ZMT_MEL_INFO_TIMESTAMP, 12, 1)))
        return -12;
    put64(e + 4, when);
    return 1;
}

static int commit_unless_held(struct zamtrel_channel *ch, int force)
{
    return ch->lebmap->commit_hold ? 0 : zmt_leb_map_commit_locked(ch, force);
}

int zmt_mel_log_fpga_upset(struct zamtrel_channel *ch, u64 time, u32 single, u32 fatal, u32 multi)
{
    struct zmt_leb_map *map = ch->lebmap;
    if (!map)
        return -22;
    if (!single && !fatal && !multi)
        return 0;
    zamtrel_mutex_lock(&map->mutex);
    __atomic_add_fetch(&ch->seu_single, single, __ATOMIC_SEQ_CST);
    __atomic_add_fetch(&ch->seu_fatal, fatal, __ATOMIC_SEQ_CST);
    __atomic_add_fetch(&ch->seu_multi, multi, __ATOMIC_SEQ_CST);
    int rc = -7;
    if (map->fpga_upsets < ZMT_MEL_FPGA_UPSETS_MAX) {
        u8 *e = zmt_mel_append(map, ZMT_MEL_FPGA_UPSET, 24, 1);
        rc = -12;
        if (e) {
            put64(e + 4, time);
            put32(e + 12, single);
            put32(e + 16, fatal);
            put32(e + 20, multi);
            map->fpga_upsets++;
            rc = commit_unless_held(ch, 0);
        }
    }
    zamtrel_mutex_unlock(&map->mutex);
    return rc;
}

// Mutex held.
int zmt_leb_map_retire_chip(struct zamtrel_channel *ch, u16 leb, u32 chip)
{
    struct zmt_leb_map *map = ch->lebmap;
    if (!map || leb >= map->leb_count || chip >= zmt_leb_map_chip_count(map))
        return -22;
    u32 bank = bank_of(map, chip), pad = pad_of(map, chip);
    struct zmt_leb_map_record *rec = &map->rec[leb];
    if (!(rec->usable_mask[bank] & (1u << pad)))
        return 1;
    if ((u32)__builtin_popcount(rec->usable_mask[bank]) <= ch->geom.min_pads) {
        u8 *e = zmt_mel_append(map, ZMT_MEL_ACTION_REMOVE, 6, 1);
        if (!e)
            return -12;
        put16(e + 4, leb);
        zmt_mel_apply_action(ch, e);
        return 0;
    }
    u8 *e = zmt_mel_append(map, ZMT_MEL_ACTION_RETIRE_CHIPS, 66, 1);
    if (!e)
        return -12;
    put16(e + 4, leb);
    for (u32 p = 0; p < map->planes; p++) {
        u32 c = bank * map->chips_per_bank + p * map->total_pads + pad;
        e[6 + c / 8] |= (u8)(1u << (c % 8));
    }
    zmt_mel_apply_action(ch, e);
    return 1;
}

// The LEB's marked chips, copied under "ecc-count-lock"; their count.
static u32 marked_chips(struct zamtrel_channel *ch, u16 leb, u32 bits[ZMT_CHIP_WORDS], u8 marks[ZMT_CHIPS_MAX])
{
    kzmt_memset(bits, 0, 4 * ZMT_CHIP_WORDS);
    if (!ch->leb_info || leb >= ch->leb_info_count)
        return 0;
    zamtrel_spin_lock_irqsave(&ch->ecc_count_lock);
    kzmt_memcpy(bits, ch->leb_info[leb].marked_chips, 4 * ZMT_CHIP_WORDS);
    if (marks)
        kzmt_memcpy(marks, ch->leb_info[leb].marks, ZMT_CHIPS_MAX);
    zamtrel_spin_unlock_irqrestore(&ch->ecc_count_lock);
    u32 n = 0;
    for (u32 i = 0; i < ZMT_CHIP_WORDS; i++)
        n += (u32)__builtin_popcount(bits[i]);
    return n;
}

static inline bool chip_set(const u32 *bits, u32 chip) { return bits[chip / 32] & (1u << (chip % 32)); }

// An ECC correction entity of the marked chips; null when it cannot be had.
static u8 *append_ecc_correction(struct zmt_leb_map *map, u16 leb, const u32 *bits, const u8 *marks, u32 n)
{
    u8 *e = zmt_mel_append(map, ZMT_MEL_ECC_CORRECTION, (u16)(10 + 8 * n), 1);
    if (!e)
        return nullptr;
    put16(e + 4, leb);
    put32(e + 6, n);
    u32 i = 0;
    for (u32 chip = 0; chip < ZMT_CHIPS_MAX && i < n; chip++) {
        if (!chip_set(bits, chip))
            continue;
        u8 *en = e + 10 + 8 * i++;
        put16(en, (u16)chip);
        put16(en + 2, leb);
        put32(en + 4, marks ? marks[chip] : 0);
    }
    return e;
}

int zmt_mel_log_chip_failures(struct zamtrel_channel *ch, u16 leb, const struct zmt_mel_event_info *info)
{
    struct zmt_leb_map *map = ch->lebmap;
    if (!map || leb >= map->leb_count || zmt_chan_state(ch) == ZAMTREL_CHANNEL_BAD)
        return -22;
    u32 bits[ZMT_CHIP_WORDS];
    u8 marks[ZMT_CHIPS_MAX];
    u32 n = marked_chips(ch, leb, bits, marks);
    if (!n)
        return 1;
    zamtrel_mutex_lock(&map->mutex);
    int result = 1;
    if (!append_ecc_correction(map, leb, bits, marks, n)) {
        result = -12;
    } else {
        for (u32 chip = 0; chip < zmt_leb_map_chip_count(map); chip++) {
            if (!chip_set(bits, chip))
                continue;
            int rc = zmt_leb_map_retire_chip(ch, leb, zmt_leb_map_plane0_chip(ch, chip));
            if (rc < result)
                result = rc;
        }
        int rc = zmt_mel_log_info(ch, leb, info);
        if (rc < 0)
            result = rc;
        rc = commit_unless_held(ch, 0);
        if (rc < 0)
            result = rc;
    }
    zamtrel_mutex_unlock(&map->mutex);
    return result;
}

// Removes chips from a copy LEB's usable pads and flags the copy for
// rewrite: -28 when a bank falls to the minimum pads.
static int drop_copy_chips(struct zamtrel_channel *ch, u16 leb, const u32 *bits)
{
    struct zmt_leb_map *map = ch->lebmap;
    struct zmt_leb_map_record *rec = &map->rec[leb];
    for (u32 c = 0; c < 2; c++)
        if (map->copy[c].leb == leb)
            map->copy_error[c] = 1;
    for (u32 chip = 0; chip < zmt_leb_map_chip_count(map); chip++)
        if (chip_set(bits, chip))
            rec->usable_mask[bank_of(map, chip)] &= ~(1u << pad_of(map, chip));
    for (u32 b = 0; b < map->banks && b < ZMT_BANKS_MAX; b++)
        if ((u32)__builtin_popcount(rec->usable_mask[b]) <= ch->geom.min_pads)
            return -28;
    return 0;
}

static bool is_copy_leb(const struct zmt_leb_map *map, u16 leb)
{
    return leb != ZMT_NO_LEB && (leb == map->copy[0].leb || leb == map->copy[1].leb);
}

int zmt_leb_map_ecc_event(struct zamtrel_channel *ch, const struct zamtrel_ioctl_mel_event *rec)
{
    struct zmt_leb_map *map = ch->lebmap;
    if (!map || zmt_chan_state(ch) == ZAMTREL_CHANNEL_BAD)
        return -22;
    if (rec->leb >= map->leb_count) {
        kzmt_print(KZMT_ERR "%s: ecc event: Invalid LEB %d passed in (%d blocks)\n", zmt_chan_pci_name(ch),
                   (int)rec->leb, (int)map->leb_count);
        return -22;
    }
    u16 leb = (u16)rec->leb;
    const u32 chips = zmt_leb_map_chip_count(map);
    // A record naming a chip the channel does not have is refused whole.
    const u32 past = zmt_mel_event_chip_past(rec, chips);
    if (past < ZMT_MEL_CHIPS) {
        kzmt_print(KZMT_ERR "%s: ecc event: Invalid chip %u passed in (%u chips)\n", zmt_chan_pci_name(ch), past,
                   chips);
        return -22;
    }
    switch (rec->type) {
    case ZMT_MEL_EVENT_ECC_COUNTS: {
        if (ch->leb_info && leb < ch->leb_info_count) {
            struct zmt_leb_info *li = &ch->leb_info[leb];
            zamtrel_spin_lock_irqsave(&ch->ecc_count_lock);
            for (u32 chip = 0; chip < chips; chip++) {
                u8 cnt = rec->u.ecc_counts[chip];
                if (!cnt)
                    continue;
                u8 mark = (u8)(cnt | 0x80);
                if (li->marks[chip] < mark)
                    li->marks[chip] = mark;
                li->marked_chips[chip / 32] |= 1u << (chip % 32);
                u8 *pe = &ch->pad_errors[bank_of(map, chip)][pad_of(map, chip)];
                if (*pe != 255)
                    (*pe)++;
            }
            zamtrel_spin_unlock_irqrestore(&ch->ecc_count_lock);
        }
        int rc = zmt_mel_log_chip_failures(ch, leb, &rec->info);
        zmt_leb_map_restore_leb_pads(ch, leb);
        return rc < 0 ? rc : 0;
    }
    case ZMT_MEL_EVENT_PAD_RETIRE: {
        u32 bits[ZMT_CHIP_WORDS] = {};
        u32 n = 0;
        for (u32 chip = 0; chip < chips; chip++)
            if (rec->u.pad_values[chip] != 0xFFFF) {
                bits[chip / 32] |= 1u << (chip % 32);
                n++;
            }
        bool copy = is_copy_leb(map, leb);
        zamtrel_mutex_lock(&map->mutex);
        int result = 0;
        if (copy && drop_copy_chips(ch, leb, bits) == -28) {
            zamtrel_mutex_unlock(&map->mutex);
            return -28;
        }
        u8 *e = zmt_mel_append(map, ZMT_MEL_EXPLICIT_RETIREMENT, (u16)(26 + 4 * n), 1);
        if (!e) {
            zamtrel_mutex_unlock(&map->mutex);
            return -12;
        }
        put16(e + 4, leb);
        kzmt_memcpy(e + 6, rec->tool, 8);
        kzmt_memcpy(e + 14, rec->reason, 8);
        put32(e + 22, n);
        u32 i = 0;
        for (u32 chip = 0; chip < chips; chip++) {
            if (!chip_set(bits, chip))
                continue;
            put16(e + 26 + 4 * i, (u16)chip);
            put16(e + 28 + 4 * i, rec->u.pad_values[chip]);
            i++;
            if (!copy) {
                int rc = zmt_leb_map_retire_chip(ch, leb, zmt_leb_map_plane0_chip(ch, chip));
                if (rc < result)
                    result = rc;
            }
        }
        int rc = zmt_mel_log_info(ch, leb, &rec->info);
        if (rc < 0)
            result = rc;
        if (!map->commit_hold) {
            rc = zmt_leb_map_commit_locked(ch, copy);
            if (rc < 0)
                result = rc;
        }
        zamtrel_mutex_unlock(&map->mutex);
        zmt_leb_map_restore_leb_pads(ch, leb);
        return result < 0 ? result : 0;
    }
    case ZMT_MEL_EVENT_FPGA_UPSET:
        return zmt_mel_log_fpga_upset(ch, rec->u.upset.timestamp, rec->u.upset.sbeu, rec->u.upset.sbeu_fatal,
                                      rec->u.upset.mbeu);
    case ZMT_MEL_EVENT_ERASE_FAILURE:
    case ZMT_MEL_EVENT_PROGRAM_FAILURE:
    case ZMT_MEL_EVENT_INIT_FAILURE:
        return 0;
    default:
        return -22;
    }
}

// Runs from the read completion, possibly inside a service pass of a thread
// that holds "zmt_iemh" across a synchronous write: it takes no lock that a
// mutex holder may wait behind and allocates nothing. It notes the LEB on its
// copy slot and wakes the worker, which applies it under the mutex.
int zmt_leb_map_copy_read_error(struct zamtrel_channel *ch, u16 leb, int attention)
{
    struct zmt_leb_map *map = ch->lebmap;
    if (!map || !is_copy_leb(map, leb)) {
        kzmt_print(KZMT_ERR "%s: MEL code alerted with invalid LEB %d  (%d %d)\n", zmt_chan_pci_name(ch), (int)leb,
                   map ? (int)map->copy[0].leb : -1, map ? (int)map->copy[1].leb : -1);
        return -22;
    }
    if (!attention)
        return 0;
    for (u32 c = 0; c < 2; c++)
        if (map->copy[c].leb == leb)
            __atomic_store_n(&map->copy_read_pending[c], (u32)leb + 1, __ATOMIC_SEQ_CST);
    __atomic_or_fetch(&ch->flags, ZMT_CHAN_DEFERRED_LEB_WORK, __ATOMIC_SEQ_CST);
    brevon_wake_worker(ch);
    return 0;
}

// One noted copy read error, mutex held: the LEB's marked chips go to the MEL
// as an ECC correction and a retire-chips action, and leave the copy.
static int apply_copy_read_error(struct zamtrel_channel *ch, u16 leb)
{
    struct zmt_leb_map *map = ch->lebmap;
    u32 bits[ZMT_CHIP_WORDS];
    u8 marks[ZMT_CHIPS_MAX];
    u32 n = marked_chips(ch, leb, bits, marks);
    if (n) {
        if (!append_ecc_correction(map, leb, bits, marks, n))
            return -12;
        u8 *e = zmt_mel_append(map, ZMT_MEL_ACTION_RETIRE_CHIPS, 66, 1);
        if (!e)
            return -12;
        put16(e + 4, leb);
        for (u32 w = 0; w < ZMT_CHIP_WORDS; w++)
            put32(e + 6 + 4 * w, bits[w]);
    }
    return drop_copy_chips(ch, leb, bits);
}

int zmt_leb_map_apply_copy_read_errors_locked(struct zamtrel_channel *ch)
{
    struct zmt_leb_map *map = ch->lebmap;
    if (!map)
        return 0;
    int result = 0;
    for (u32 c = 0; c < 2; c++) {
        u32 v = __atomic_exchange_n(&map->copy_read_pending[c], 0u, __ATOMIC_SEQ_CST);
        // A copy rewritten elsewhere since the read leaves the old LEB alone.
        if (!v || !is_copy_leb(map, (u16)(v - 1)))
            continue;
        int rc = apply_copy_read_error(ch, (u16)(v - 1));
        if (rc < result)
            result = rc;
    }
    return result;
}

int zmt_leb_map_apply_copy_read_errors(struct zamtrel_channel *ch, int may_wait)
{
    struct zmt_leb_map *map = ch->lebmap;
    if (!map || !(__atomic_load_n(&map->copy_read_pending[0], __ATOMIC_SEQ_CST) |
                  __atomic_load_n(&map->copy_read_pending[1], __ATOMIC_SEQ_CST)))
        return 0;
    if (may_wait)
        zamtrel_mutex_lock(&map->mutex);
    else if (!zamtrel_mutex_trylock(&map->mutex))
        return -11;
    int rc = zmt_leb_map_apply_copy_read_errors_locked(ch);
    zamtrel_mutex_unlock(&map->mutex);
    return rc;
}

int zmt_leb_map_query_mel(struct zamtrel_channel *ch, void *user_buf)
{
    struct zmt_leb_map *map = ch->lebmap;
    if (!map)
        return -22;
    u32 size;
    if (kzmt_copy_from_user(&size, user_buf, 4))
        return -14;
    zamtrel_mutex_lock(&map->mutex);
    u32 total = zmt_mel_bytes(map) + (u32)sizeof(struct zmt_mel_header);
    int rc = 0;
    if (total > size) {
        zamtrel_mutex_unlock(&map->mutex);
        return kzmt_put_user_32(total + 4096, user_buf) ? -14 : -28;
    }
    struct zmt_mel_header h;
    kzmt_memset(&h, 0, sizeof(h));
    h.total_bytes = total;
    h.pads = map->total_pads;
    h.planes = map->planes;
    h.banks = map->banks;
    h.eb_count = map->leb_count;
    h.log_version = ZMT_MEL_VERSION;
    struct zmt_leb_map_copy img;
    kzmt_memcpy(&img, map->images, sizeof(img.magic) + 32);
    h.program_time = img.day_stamp;
    kzmt_memcpy(h.serial, ch->board.serial, sizeof(h.serial));
    h.serial[sizeof(h.serial) - 1] = 0;
    h.primary_copy_eb = map->copy[0].leb;
    h.shadow_copy_eb = map->copy[1].leb;
    u8 *dst = (u8 *)user_buf;
    if (kzmt_copy_to_user(dst, &h, sizeof(h)))
        rc = -14;
    dst += sizeof(h);
    for (const struct zmt_mel_chunk *c = &map->mel; c && !rc; c = c->next) {
        if (c->used && kzmt_copy_to_user(dst, c->data, c->used))
            rc = -14;
        dst += c->used;
    }
    zamtrel_mutex_unlock(&map->mutex);
    return rc;
}

// Applies one (LEB, chip) of an old record after checking both against the
// channel: -22 and nothing applied for either out of range.
static int old_apply(struct zamtrel_channel *ch, u32 leb, u32 chip, zmt_old_mel_apply_fn apply)
{
    struct zmt_leb_map *map = ch->lebmap;
    if (chip >= zmt_leb_map_chip_count(map) || leb >= map->leb_count) {
        kzmt_print(KZMT_ERR "%s: invalid chip %u of LEB %u in old action record.\n", zmt_chan_pci_name(ch), chip,
                   leb);
        return -22;
    }
    return apply(ch, (u16)leb, chip);
}

int zmt_old_mel_replay_action(struct zamtrel_channel *ch, const u8 *r, u32 length, zmt_old_mel_apply_fn apply)
{
    struct zmt_leb_map *map = ch->lebmap;
    if (!map || length < 8)
        return -22;
    u32 code = get32(r);
    if ((code >> 24) != ZMT_MEL_CLASS_ACTION)
        return 0;
    u32 type = code & 0xFFFFFF;
    u32 planes = map->planes ? map->planes : 1;
    u32 count_at = type == 3 ? 8 : 10, first = type == 3 ? 12 : 14, size = type == 1 ? 8 : type == 2 ? 4 : 6;
    if (type < 1 || type > 3)
        return 0;
    if (length < count_at + 4)
        return -22;
    u32 n = get32(r + count_at);
    if (n > (length - first) / size) {
        kzmt_print(KZMT_ERR "%s: old action record of %u bytes holds no %u entries.\n", zmt_chan_pci_name(ch), length,
                   n);
        return -22;
    }
    // Every entry is checked before the first is applied.
    for (u32 pass = 0; pass < 2; pass++) {
        for (u32 i = 0; i < n; i++) {
            const u8 *en = r + first + size * i;
            u32 a = get16(en), b = get16(en + 2);
            if (type == 3) {
                if (a >= map->total_pads || (b & 0xFFu) >> map->banks) {
                    kzmt_print(KZMT_ERR "%s: invalid pad %u in old action record.\n", zmt_chan_pci_name(ch), a);
                    return -22;
                }
                if (!pass)
                    continue;
                for (u32 bank = 0; bank < 8; bank++) {
                    if (!(b & (1u << bank)))
                        continue;
                    for (u32 leb = 0; leb < map->leb_count; leb++)
                        for (u32 p = 0; p < planes; p++) {
                            u32 chip = bank * planes * map->total_pads + a + p * map->total_pads;
                            int rc = old_apply(ch, leb, chip, apply);
                            if (rc < 0)
                                return rc;
                        }
                }
                continue;
            }
            u32 leb = b / planes;
            if (a >= zmt_leb_map_chip_count(map) || leb >= map->leb_count) {
                if (type == 1)
                    kzmt_print(KZMT_ERR "%s: invalid chip %u in replacement action record.\n",
                               zmt_chan_pci_name(ch), a);
                else
                    kzmt_print(KZMT_ERR "%s: invalid chip %u of LEB %u in old action record.\n",
                               zmt_chan_pci_name(ch), a, leb);
                return -22;
            }
            if (pass) {
                int rc = apply(ch, (u16)leb, a);
                if (rc < 0)
                    return rc;
            }
        }
    }
    return 0;
}
