// The log's metadata blocks as the forward-map tree's pages: the store's
// side of the tree's page interface (zmt-lrbtree/lrbtree_page.h), with the
// log as the context.
#include "store/log/zmt_log.h"
#include "store/meta/zmt_mblk.h"

namespace {

zmt_log *log_of(void *ctx) { return static_cast<zmt_log *>(ctx); }

u32 region_of(u32 kind) {
    switch (kind) {
    case LRBTREE_PAGE_ROOT: return ZMT_MD_REGION_TREE_ROOT;
    case LRBTREE_PAGE_INDEX: return ZMT_MD_REGION_TREE_INDEX;
    case LRBTREE_PAGE_LEAF: return ZMT_MD_REGION_TREE_LEAF;
    default: return ZMT_MD_REGION_ANY;
    }
}

int get(void *ctx, lrbtree_page **out, u32 kind, u64 key, u32 mode) {
    zmt_mblk *b = nullptr;
    int rc = zmt_mblk_get(&b, log_of(ctx), region_of(kind), key,
                          mode == LRBTREE_PAGE_CREATE ? ZMT_MBLK_CREATE : ZMT_MBLK_LOOKUP);
    *out = b;
    return rc;
}

int create_next(void *ctx, u32 kind, lrbtree_page **out, u64 first, u64 end, u64 *hint) {
    zmt_mblk *b = nullptr;
    int rc = zmt_mblk_create_next(log_of(ctx), region_of(kind), &b, first, end, hint);
    *out = b;
    return rc;
}

// Only blocks of this store are handed to the tree, so its pages are blocks.
void release(void *ctx, lrbtree_page *p) { zmt_mblk_release(log_of(ctx), static_cast<zmt_mblk *>(p)); }

u64 advance(void *ctx, u64 addr, u64 packets) { return zmt_log_addr_advance(log_of(ctx), addr, packets); }
u64 position(void *ctx, u64 addr) { return zmt_log_addr_position(log_of(ctx), addr); }
u32 leb(void *ctx, u64 addr) { return zmt_log_addr_leb(log_of(ctx), addr); }
u32 packet(void *ctx, u64 addr) { return zmt_log_addr_packet(log_of(ctx), addr); }
const char *name(void *ctx) { return zmt_log_device_name(log_of(ctx)); }

}  // namespace

const lrbtree_page_ops zmt_mblk_tree_pages = {get, create_next, release, advance,
                                              position, leb, packet, name};
