// The LEB map's check of a completed read: does the MAC header at the start
// of the read buffer decode? A header chunk read before the LEB's seed (and
// so its parity pad) is known can fail the controller's ECC while the
// header's own code still recovers it; completion then reports -EUECC_BMOK
// instead of -EUNCORRECTABLEECC.
//
// Runs in the channel's completion processing (worker thread or a polling
// wait): no lock is taken and nothing sleeps. It uses the map's MAC codec,
// whose callers are the map's own paths: they run one at a time with the
// read they wait for.
#include <zamtrel/zmt_errno.h>

#include "kzmt_log.h"
#include "kzmt_mem.h"
#include "channel/lebmap/zmt_lebmap.h"
#include "channel/zmt_channel.h"
#include "channel/zmt_mac_header.h"
#include "channel/zmt_request.h"

// The first `len` bytes the card wrote for the read, in place when one
// scatter entry holds them, else gathered into `scratch` (len bytes). Null
// when the buffer is shorter or not reachable by the CPU here.
static const u8 *read_head(const struct brevon_request *req, u32 len, u8 *scratch)
{
    const kzmt_sgl *sgl = req->sgl;
    if (!sgl || !len)
        return nullptr;
    u32 i = 0, skip = 0;
    if (req->dma_view && req->dma_view->first) {
        i = (u32)(req->dma_view->first - sgl->entry);
        skip = req->dma_view->skip;
    }
    u32 have = 0;
    for (; i < sgl->num_entries && have < len; i++, skip = 0) {
        const kzmt_sgl_entry *e = &sgl->entry[i];
        // The frame the card wrote: the bounce page of a bounced piece, so
        // the data is there before the copy-back of the unmap.
        const u8 *p = e->page ? (const u8 *)kzmt_page_address(e->page) : nullptr;
        if (!p || skip >= e->length)
            return nullptr;
        p += e->offset + skip;
        u32 n = e->length - skip;
        if (have == 0 && n >= len)
            return p;
        if (!scratch)
            return nullptr;
        if (n > len - have)
            n = len - have;
        kzmt_memcpy(scratch + have, p, n);
        have += n;
    }
    return have == len ? scratch : nullptr;
}

int zmt_leb_map_check_read_header(struct zamtrel_channel *ch, struct brevon_request *req)
{
    struct zmt_leb_map *map = ch->lebmap;
    const struct zmt_nand_geometry *g = &ch->geom;
    const u32 len = g->ecc_chunk_size;
    if (!map || !map->mac_bch || !len || req->leb >= map->leb_count || req->length < len)
        return 0;
    const u8 *head = read_head(req, len, nullptr);
    u8 *scratch = nullptr;
    if (!head) {
        // The chunk straddles scatter entries: gather it (rare; completion
        // context, so the atomic allocation).
        scratch = (u8 *)kzmt_malloc_atomic(len);
        if (!scratch)
            return 0;
        head = read_head(req, len, scratch);
    }
    struct zmt_mac_header h;
    int ok = head && zmt_mac_header_parse(map->mac_bch, head, len, &h, req->leb, g, 0, ch->params.raw_media ? 0 : 1) == 0;
    if (scratch)
        kzmt_free(scratch, len);
    return ok ? 1 : 0;
}
