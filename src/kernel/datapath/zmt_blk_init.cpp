// Start-up and shut-down of the block layer: the attached-device list, the
// forward-map globals and the info directory "zmt".
#include "kzmt_lock.h"
#include "zmt_init.h"
#include "zmt_kinfo_roots.h"

// Entries of the data path and the forward map, when they are built in.
int zmt_lrbtree_global_init(void) __attribute__((weak, visibility("hidden")));
void zmt_detach_all(void) __attribute__((weak, visibility("hidden")));

namespace {

// The attached-device list (devices link themselves in at attach).
struct blk_link {
    blk_link *next;
    blk_link *prev;
};
blk_link g_attached = {&g_attached, &g_attached};

}  // namespace

int init_zmt_blk(void) {
    g_attached.next = g_attached.prev = &g_attached;
    if (zmt_lrbtree_global_init) {
        int rc = zmt_lrbtree_global_init();
        if (rc)
            return rc < 0 ? rc : -rc;
    }
    return zmt_blk_kinfo_root_create();
}

void cleanup_zmt_blk(void) {
    if (zmt_detach_all)
        zmt_detach_all();
    zmt_blk_kinfo_root_remove();
}
