// Media addresses and NAND geometry: pure arithmetic over the channel's
// geometry block and the LEB map records (see zmt_geometry.h).
#include "channel/zmt_geometry.h"

#include "channel/lebmap/zmt_lebmap.h"
#include "channel/zmt_channel.h"

static inline const struct zmt_nand_geometry *geo(const struct zamtrel_channel *ch)
{
    return &ch->geom;
}

// Null means either that the record table is absent or that the LEB is out of range. LEB 0xFFFF
// also ends up here, because the channel has fewer erase blocks than that. Callers then go on
// without flags or cached values.
static inline struct zmt_leb_info *leb_info_of(const struct zamtrel_channel *ch, u16 leb)
{
    if (!ch->leb_info || leb >= ch->geom.num_erase_blocks)
        return nullptr;
    return &ch->leb_info[leb];
}

u32 zmt_bank_capacity(const struct zamtrel_channel *ch, u16 leb, u32 bank)
{
    if (leb == ZMT_NO_LEB)
        return 0;
    return zmt_leb_map_bank_data_bytes(ch, leb, bank);
}

u32 zmt_bank_raw_capacity(const struct zamtrel_channel *ch, u16 leb, u32 bank)
{
    if (leb == ZMT_NO_LEB)
        return 0;
    return zmt_leb_map_bank_media_bytes(ch, leb, bank);
}

// A bank count of 0 is taken as 1, so the modulo cannot divide by zero. With 4 banks, page 6 lies
// in bank 2.
static inline u32 page_bank(const struct zamtrel_channel *ch, u16 page)
{
    u32 banks = geo(ch)->banks ? geo(ch)->banks : 1;
    return page % banks;
}

u32 zmt_page_capacity(const struct zamtrel_channel *ch, u16 leb, u16 page)
{
    return zmt_bank_capacity(ch, leb, page_bank(ch, page));
}

u32 zmt_page_raw_capacity(const struct zamtrel_channel *ch, u16 leb, u16 page)
{
    return zmt_bank_raw_capacity(ch, leb, page_bank(ch, page));
}

// A row is one page from each bank. Banks can differ in data bytes, so the row is summed rather
// than multiplied. Linear positions are built from rows of this size.
u32 zmt_leb_row_capacity(const struct zamtrel_channel *ch, u16 leb)
{
    if (leb == ZMT_NO_LEB)
        return 0;
    u32 sum = 0;
    for (u32 b = 0; b < geo(ch)->banks && b < ZMT_BANKS_MAX; b++)
        sum += zmt_leb_map_bank_data_bytes(ch, leb, b);
    return sum;
}

u32 zmt_leb_usable_pages(const struct zamtrel_channel *ch, u16 leb)
{
    u32 pages = geo(ch)->block_num_pages;
    struct zmt_leb_info *info = leb_info_of(ch, leb);
    // Footer pages are subtracted only while the LEB is in service and also carries the flag. A
    // change of either one changes the result, and with it the capacity computed from it.
    if (info && zmt_leb_map_get_state(ch, leb) == ZMT_LEB_STATE_IN_SERVICE &&
        (__atomic_load_n(&info->flags, __ATOMIC_RELAXED) & ZMT_LEB_INFO_FOOTER_RESERVED))
        pages -= geo(ch)->reserved_footer_pages;
    return pages;
}

u32 zmt_leb_capacity(struct zamtrel_channel *ch, u16 leb)
{
    if (leb == ZMT_NO_LEB)
        return 0;
    struct zmt_leb_info *info = leb_info_of(ch, leb);
    if (info) {
        // Zero stands for "not computed", so a LEB whose capacity really is 0 is worked out again
        // on each call. A cached value is returned without looking at the map or the flags, so it
        // stays in force until zmt_leb_capacity_invalidate clears it.
        u32 cached = __atomic_load_n(&info->cached_capacity, __ATOMIC_RELAXED);
        if (cached)
            return cached;
    }
    u32 banks = geo(ch)->banks ? geo(ch)->banks : 1;
    // The division counts whole rows only: 254 usable pages over 4 banks give 63 rows.
    u32 cap = (zmt_leb_usable_pages(ch, leb) / banks) * zmt_leb_row_capacity(ch, leb);
    if (info)
        __atomic_store_n(&info->cached_capacity, cap, __ATOMIC_RELAXED);
    return cap;
}

u32 zmt_leb_raw_capacity(const struct zamtrel_channel *ch, u16 leb)
{
    if (leb == ZMT_NO_LEB)
        return 0;
    u32 banks = geo(ch)->banks ? geo(ch)->banks : 1;
    u32 sum = 0;
    for (u32 b = 0; b < geo(ch)->banks && b < ZMT_BANKS_MAX; b++)
        sum += zmt_leb_map_bank_media_bytes(ch, leb, b);
    return (zmt_leb_usable_pages(ch, leb) / banks) * sum;
}

void zmt_leb_capacity_invalidate(struct zamtrel_channel *ch, u16 leb)
{
    struct zmt_leb_info *info = leb_info_of(ch, leb);
    if (!info)
        return;
    __atomic_store_n(&info->cached_capacity, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&info->cached_packet_end, 0, __ATOMIC_RELAXED);
}

u32 zmt_bank_pad_mask(const struct zamtrel_channel *ch, u16 leb, u32 bank)
{
    if (leb == ZMT_NO_LEB)
        return 0;
    return zmt_leb_map_bank_pad_mask(ch, leb, bank);
}

u32 zmt_page_pad_mask(const struct zamtrel_channel *ch, u16 leb, u16 page)
{
    return zmt_bank_pad_mask(ch, leb, page_bank(ch, page));
}

u32 zmt_bank_plane0_raw_bytes(const struct zamtrel_channel *ch, u16 leb, u32 bank)
{
    if (leb == ZMT_NO_LEB)
        return 0;
    return zmt_leb_map_bank_plane_bytes(ch, leb, bank);
}

u32 zmt_page_plane0_raw_bytes(const struct zamtrel_channel *ch, u16 leb, u16 page)
{
    return zmt_bank_plane0_raw_bytes(ch, leb, page_bank(ch, page));
}

// Whole chunks give their full data size, and a cut-off last chunk gives at most one chunk of
// data. With 480 data bytes in 512 raw, 1300 raw bytes are 2 chunks and 276 over, so 960 + 276 =
// 1236. With 1524 raw bytes the remainder of 500 is capped, giving 1440.
u32 zmt_bank_plane0_data_bytes(const struct zamtrel_channel *ch, u16 leb, u32 bank)
{
    u32 p = zmt_bank_plane0_raw_bytes(ch, leb, bank);
    u32 d = geo(ch)->ecc_chunk_size;
    u32 r = geo(ch)->ecc_chunk_size_raw;
    if (!r)
        return 0;
    u32 whole = p / r;
    u32 rest = p - whole * r;
    return whole * d + (rest < d ? rest : d);
}

u32 zmt_plane_raw_capacity(const struct zamtrel_channel *ch, u16 leb, u32 bank, u32 plane)
{
    u32 p0 = zmt_bank_plane0_raw_bytes(ch, leb, bank);
    if (plane == 0)
        return p0;
    // Plane 1 is whatever the bank holds beyond plane 0, so the two planes always add up to the
    // bank's capacity.
    return zmt_bank_raw_capacity(ch, leb, bank) - p0;
}

u32 zmt_plane_data_capacity(const struct zamtrel_channel *ch, u16 leb, u32 bank, u32 plane)
{
    u32 d0 = zmt_bank_plane0_data_bytes(ch, leb, bank);
    if (plane == 0)
        return d0;
    return zmt_bank_capacity(ch, leb, bank) - d0;
}

u32 zmt_plane_data_offset(const struct zamtrel_channel *ch, u16 leb, u32 bank, u32 plane)
{
    return plane == 0 ? 0 : zmt_bank_plane0_data_bytes(ch, leb, bank);
}

u32 zmt_data_to_raw_offset(const struct zamtrel_channel *ch, u32 off)
{
    u32 d = geo(ch)->ecc_chunk_size;
    if (!d)
        return off;
    u32 e = geo(ch)->ecc_chunk_size_raw - d;
    // Each whole chunk before the offset adds its check bytes. With 480 data bytes in 512 raw,
    // data offset 1000 lies past 2 chunks and becomes 1000 + 2 * 32 = 1064.
    return off + e * (off / d);
}

u32 zmt_raw_to_data_offset(const struct zamtrel_channel *ch, u32 raw)
{
    u32 r = geo(ch)->ecc_chunk_size_raw;
    if (!r)
        return raw;
    u32 e = r - geo(ch)->ecc_chunk_size;
    // This undoes zmt_data_to_raw_offset for raw offsets that name a data byte: 1064 goes back to
    // 1000. An offset among the check bytes has no data form of its own; with 480 in 512, raw 500
    // yields 500, which is a byte of the next chunk.
    return raw - e * (raw / r);
}

u32 zmt_paddr_to_raw_paddr(const struct zamtrel_channel *ch, zmt_paddr p, struct zmt_paddr_rec *out)
{
    *out = zmt_paddr_unpack(p);
    out->offset = zmt_data_to_raw_offset(ch, out->offset);
    return out->offset;
}

void zmt_raw_paddr_to_paddr(const struct zamtrel_channel *ch, zmt_paddr raw, struct zmt_paddr_rec *out)
{
    *out = zmt_paddr_unpack(raw);
    out->offset = zmt_raw_to_data_offset(ch, out->offset);
}

u32 zmt_paddr_pad_offset(const struct zamtrel_channel *ch, zmt_paddr raw)
{
    u32 n = geo(ch)->data_pads;
    u32 o = (u32)(raw >> 32);
    if (!n)
        return 0;
    return (o + o % n) / n;
}

u32 zmt_page_nv_offset(const struct zamtrel_channel *ch, u16 leb, u16 page)
{
    if (leb == ZMT_NO_LEB)
        return 0;
    u32 banks = geo(ch)->banks ? geo(ch)->banks : 1;
    u32 row = page / banks;
    u32 bank = page % banks;
    // Full rows come first, then the banks ahead of this one in the same row. With 4 banks, page 6
    // starts after one row plus the capacities of banks 0 and 1.
    u32 pos = row * zmt_leb_row_capacity(ch, leb);
    for (u32 b = 0; b < bank; b++)
        pos += zmt_bank_capacity(ch, leb, b);
    return pos;
}

void zmt_paddr_to_nv_addr(const struct zamtrel_channel *ch, zmt_paddr p, struct zmt_nv_rec *out,
                          u32 *bank_capacity)
{
    struct zmt_paddr_rec r = zmt_paddr_unpack(p);
    if (r.leb == ZMT_NO_LEB) {
        out->leb = ZMT_NO_LEB;
        out->position = 0;
        if (bank_capacity)
            *bank_capacity = 0;
        return;
    }
    out->leb = r.leb;
    out->position = zmt_page_nv_offset(ch, r.leb, r.page) + r.offset;
    if (bank_capacity)
        *bank_capacity = zmt_page_capacity(ch, r.leb, r.page);
}

void zmt_raw_paddr_to_nv_addr(const struct zamtrel_channel *ch, zmt_paddr raw, struct zmt_nv_rec *out)
{
    struct zmt_paddr_rec r;
    // Check bytes must be taken out first, because linear positions count data bytes only.
    zmt_raw_paddr_to_paddr(ch, raw, &r);
    zmt_paddr_to_nv_addr(ch, zmt_paddr_rec_pack(&r), out, nullptr);
}

void zmt_nv_addr_to_paddr(const struct zamtrel_channel *ch, zmt_nv_addr a, struct zmt_paddr_rec *out)
{
    struct zmt_nv_rec nv = zmt_nv_unpack(a);
    u32 rowcap = zmt_leb_row_capacity(ch, nv.leb);
    if (nv.leb == ZMT_NO_LEB || rowcap == 0) {
        // No capacity to place the position in: the "no LEB" address.
        out->leb = ZMT_NO_LEB;
        out->page = 0;
        out->offset = 0;
        return;
    }
    u32 banks = geo(ch)->banks ? geo(ch)->banks : 1;
    u32 page = (nv.position / rowcap) * banks;
    u32 rest = nv.position % rowcap;
    // Walks the row bank by bank. With capacities 100, 80, 100 and 100, position 570 is row 1 with
    // 190 left; banks 0 and 1 take 180, so the result is page 6, offset 10. A bank of capacity 0
    // is stepped over.
    for (u32 b = 0; b < banks; b++) {
        u32 cap = zmt_bank_capacity(ch, nv.leb, b);
        if (rest < cap)
            break;
        rest -= cap;
        page++;
    }
    out->leb = nv.leb;
    out->page = (u16)page;
    out->offset = rest;
}

u32 zmt_nv_addr_to_raw_paddr(const struct zamtrel_channel *ch, zmt_nv_addr a, struct zmt_paddr_rec *out)
{
    zmt_nv_addr_to_paddr(ch, a, out);
    out->offset = zmt_data_to_raw_offset(ch, out->offset);
    return out->offset;
}

u32 zmt_paddr_to_chip(const struct zamtrel_channel *ch, zmt_paddr raw, u32 delta, u32 failed_pad,
                      u32 *byte_index)
{
    struct zmt_paddr_rec r = zmt_paddr_unpack(raw);
    u32 o = r.offset + delta;
    u32 page = r.page;
    // The walk is bounded by all pages of the block, not the usable ones, so addresses in reserved
    // footer pages still resolve to a chip.
    u32 limit = geo(ch)->block_num_pages;
    for (;;) {
        u32 cap = zmt_page_raw_capacity(ch, r.leb, (u16)page);
        if (cap == 0 || o <= cap || page + 1 >= limit)
            break;
        o -= cap;
        page++;
    }
    u32 banks = geo(ch)->banks ? geo(ch)->banks : 1;
    u32 b = page % banks;
    u32 p0 = zmt_bank_plane0_raw_bytes(ch, r.leb, b);
    u32 mask = zmt_leb_map_data_mask(ch, r.leb, b);
    u32 m = (u32)__builtin_popcount(mask);
    if (m == 0) {
        // A bank without data pads holds no byte: report chip 0.
        if (byte_index)
            *byte_index = 0;
        return 0;
    }
    // The byte index restarts at 0 in plane 1, because striping over the data pads begins afresh
    // in each plane.
    u32 plane, i;
    if (o < p0) {
        plane = 0;
        i = o;
    } else {
        plane = 1;
        i = o - p0;
    }
    // Bytes go round the data pads in turn. With mask 0b1011 there are 3 pads, so byte 5 takes the
    // third set bit, pad 3. The remainder is below the number of set bits, so a pad is always
    // found.
    u32 pad = zmt_nth_set_bit(mask, i % m);
    // With substitution the parity pad is read in place of the failed one, so the byte is charged
    // to the parity chip. Passing 32 means no substitution, since no pad has that number.
    if (pad == failed_pad)
        pad = zmt_leb_map_parity_pad(ch, r.leb, b);
    if (byte_index)
        *byte_index = plane == 0 ? i / m : p0 / m + 1 + i / m;
    // Same numbering as zmt_chip_index: with 2 planes of 25 pads, bank 1, plane 1, pad 3 is 3 + 25
    // + 50 = 78.
    return pad + (plane ? geo(ch)->total_pads : 0) + b * geo(ch)->planes * geo(ch)->total_pads;
}

int zmt_nv_addr_advance(struct zamtrel_channel *ch, struct zmt_nv_rec *a, u32 n)
{
    // The position is moved before the check, so it stays advanced even when -22 is returned.
    a->position += n;
    if (a->position >= zmt_leb_capacity(ch, a->leb))
        return -22;
    return 0;
}

int zmt_paddr_next_page(const struct zamtrel_channel *ch, struct zmt_paddr_rec *p)
{
    p->offset = 0;
    p->page++;
    if (p->page >= zmt_leb_usable_pages(ch, p->leb))
        return -22;
    return 0;
}

// Shared by the data and raw cursors, which differ only in the page capacity used. The offset must
// not exceed its page's capacity on entry, as the subtraction is unsigned.
static int cursor_advance(const struct zamtrel_channel *ch, struct zmt_paddr_rec *p, u32 n, bool raw)
{
    if (n == 0)
        return 0;
    u32 usable = zmt_leb_usable_pages(ch, p->leb);
    while (n > 0) {
        u32 cap = raw ? zmt_page_raw_capacity(ch, p->leb, p->page) : zmt_page_capacity(ch, p->leb, p->page);
        // A move that exactly fills a page goes on to offset 0 of the next one. With capacity 100,
        // offset 90 and n = 30, 10 bytes finish the page and the cursor stops at offset 20 of the
        // next.
        if (p->offset + n < cap) {
            p->offset += n;
            return 0;
        }
        n -= cap - p->offset;
        p->page++;
        p->offset = 0;
        // Reaching the end of the last usable page gives -22 even if no bytes are left to move;
        // the cursor then stands at offset 0 just past that page.
        if (p->page >= usable)
            return -22;
    }
    return 0;
}

int zmt_paddr_advance(const struct zamtrel_channel *ch, struct zmt_paddr_rec *p, u32 n)
{
    return cursor_advance(ch, p, n, false);
}

int zmt_raw_paddr_advance(const struct zamtrel_channel *ch, struct zmt_paddr_rec *p, u32 n)
{
    return cursor_advance(ch, p, n, true);
}

void zmt_set_eb_layout(struct zamtrel_channel *ch, const struct zmt_eb_layout *layout)
{
    const struct zmt_eb_layout *o = &ch->eb_layout;
    // The comparison has to come before the store, because o points at the very layout that is
    // about to be overwritten.
    bool same = o->leading_bytes == layout->leading_bytes && o->trailing_bytes == layout->trailing_bytes &&
                o->packet_bytes == layout->packet_bytes && o->packet_stride == layout->packet_stride;
    ch->eb_layout = *layout;
    // Packet ends cached under another layout would misplace every footer.
    for (u32 l = 0; !same && ch->leb_info && l < ch->leb_info_count; l++)
        __atomic_store_n(&ch->leb_info[l].cached_packet_end, 0, __ATOMIC_RELAXED);
}
