// Format geometry: default and maximum capacity from the board information
// or the raw size of the channel, and the checks a format request must pass
// before anything of the channel changes.
#include "store/format/zmt_format.h"

#include "kzmt_log.h"
#include "channel/zmt_channel.h"
#include "channel/zmt_req_engine.h"

namespace {

constexpr u64 kDefaultCapacities[] = {
    80000000000ull, 160000000000ull, 320000000000ull, 640000000000ull, 1280000000000ull,
};
constexpr u32 kCapacityCount = sizeof(kDefaultCapacities) / sizeof(kDefaultCapacities[0]);

// Maximum capacity for a default D when the board names none.
u64 max_capacity_for(const struct zamtrel_channel *ch, u64 d)
{
    if (d == 320000000000ull && ch->nand_part_flag == 1)
        return 353000000000ull;
    if (ch->adapter_type == 4 || ch->adapter_type == 5)
        return d * 1152 / 1000;
    if (ch->interface_kind == 2) {
        if (d == 353000000000ull || d == 720000000000ull)
            return d;
        return d * 1125 / 1000;
    }
    switch (d) {
    case 785000000000ull: return 845000000000ull;
    case 365000000000ull: return 395000000000ull;
    case 600000000000ull: return 645000000000ull;
    case 1205000000000ull: return 1294000000000ull;
    case 1294000000000ull:
    case 1300000000000ull: return d;
    default: return d * 108 / 100;
    }
}

// The largest sector: no more than one LEB page of data, and a packet
// (sector and packet header) one transfer word of the packetizer can carry.
u32 max_sector_bytes(const struct zamtrel_channel *ch)
{
    u32 page = ch->geom.page_size;
    u32 block = brevon_max_block_bytes(ch) - zmt_packet_overhead(&ch->geom);
    u32 m = page < block ? page : block;
    return m - m % ZMT_FORMAT_SECTOR_ALIGN;
}

}  // namespace

int zmt_format_sector_size(struct zamtrel_channel *ch, u32 requested, u32 *out)
{
    u32 s = requested;
    if (s == 0)
        s = ch->geom.default_sector_size ? ch->geom.default_sector_size : ZMT_FORMAT_MIN_SECTOR;
    u32 max = max_sector_bytes(ch);
    // The sector size scales every LBA (x 2^48 for the LBA space) and sizes
    // every packet: an odd or oversized one would give a format nothing can
    // be written to (a packet the packetizer cannot describe fails the
    // channel), after the old format is already gone.
    if (s % ZMT_FORMAT_SECTOR_ALIGN || s < ZMT_FORMAT_MIN_SECTOR || s > max) {
        kzmt_print(KZMT_ERR "%s: Unsupported sector size %u (a multiple of %u from %u to %u bytes)\n",
                   zmt_chan_name(ch), requested, (u32)ZMT_FORMAT_SECTOR_ALIGN, (u32)ZMT_FORMAT_MIN_SECTOR, max);
        return -22;
    }
    *out = s;
    return 0;
}

int zmt_format_compute_geometry(struct zamtrel_channel *ch, struct zamtrel_ioctl_format_defaults *g)
{
    u32 s;
    int rc = zmt_format_sector_size(ch, g->sector_size, &s);
    if (rc)
        return rc;
    g->sector_size = s;
    g->lba_space_bytes = (u64)s << 48;

    if (g->create_store) {
        u64 r = g->store_reserve;
        if (r == 0)
            r = ZMT_FORMAT_STORE_RESERVE_DEFAULT;
        else if (r < ZMT_FORMAT_STORE_RESERVE_MIN)
            r = ZMT_FORMAT_STORE_RESERVE_MIN;
        u64 cap = (u64)s << 17;
        g->store_reserve = r < cap ? r : cap;
    } else {
        g->store_reserve = 0;
    }

    u64 d = 0;
    if (ch->board.default_capacity_mb) {
        d = (u64)ch->board.default_capacity_mb * 1000000ull;
    } else {
        u64 raw = (u64)ch->geom.num_erase_blocks * ch->geom.block_num_pages * ch->geom.page_size;
        for (u32 i = 0; i + 1 < kCapacityCount; i++)
            if (kDefaultCapacities[i] < raw && raw <= kDefaultCapacities[i + 1])
                d = kDefaultCapacities[i];
        if (!d) {
            kzmt_print(KZMT_ERR "%s: Unknown device capacity.\n", zmt_chan_name(ch));
            return -22;
        }
    }

    g->overformat_disallowed = 0;
    u64 m = ch->board.max_capacity_mb ? (u64)ch->board.max_capacity_mb * 1000000ull : max_capacity_for(ch, d);
    if (m < d)
        m = d;
    g->overformat_limit = m;
    g->factory_bytes = d;
    return 0;
}

int zmt_format_check_request(struct zamtrel_channel *ch, const struct zamtrel_ioctl_format *q)
{
    const char *name = zmt_chan_name(ch);
    struct zamtrel_ioctl_format_defaults g = {};
    g.sector_size = q->sector_size;
    u32 s;
    if (zmt_format_sector_size(ch, q->sector_size, &s) != 0)
        return -22;
    if (zmt_format_compute_geometry(ch, &g) != 0) {
        kzmt_print(KZMT_ERR "%s: Invalid geometry limits!\n", name);
        return -22;
    }
    u64 max_sectors = g.overformat_limit / s;
    if (q->sector_count == 0 || q->sector_count > max_sectors) {
        // The product is only printed; a count beyond the maximum is shown
        // saturated rather than wrapped.
        u64 bytes = q->sector_count > ~0ull / s ? ~0ull : q->sector_count * s;
        kzmt_print(KZMT_ERR "%s: Unsupported physical capacity (%lu), OS max %lu bytes\n", name,
                   (unsigned long)bytes, (unsigned long)(max_sectors * s));
        return -22;
    }
    if (q->fast_rescan == 0 && q->atomic_writes) {
        kzmt_print(KZMT_ERR "%s: Atomic writes are not supported at requested fast rescan support level.\n",
                   name);
        return -22;
    }
    if (q->fast_rescan == 0 && q->ptrim) {
        kzmt_print(KZMT_ERR "%s: Persistent trim is not supported at requested fast rescan support level.\n",
                   name);
        return -22;
    }
    return 0;
}
