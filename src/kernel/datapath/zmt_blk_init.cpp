// Start-up and shut-down of the block layer: the attached-device list, the
// forward-map globals and the info directory "zmt".
#include "kzmt_lock.h"
#include "kzmt_log.h"
#include "zmt_init.h"
#include "zmt_kinfo_roots.h"
#include "zmt-lrbtree/lrbtree.h"

namespace {

// The attached-device list (devices link themselves in at attach).
struct blk_link {
    blk_link *next;
    blk_link *prev;
};
blk_link g_attached = {&g_attached, &g_attached};

// Devices still on the list, each of which nothing here can stop yet: they
// are counted and logged so that none is forgotten quietly.
int unstoppable(const char *what) {
    int n = 0;
    for (blk_link *l = g_attached.next; l != &g_attached; l = l->next)
        n++;
    if (n)
        kzmt_print(KZMT_ERR "zmt: %d attached device(s) could not be %s\n", n, what);
    return n;
}

const zmt_dev_device_ops g_device_ops = {zmt_shutdown_all};

}  // namespace

int init_zmt_blk(void) {
    g_attached.next = g_attached.prev = &g_attached;
    int rc = zmt_lrbtree_global_init();
    if (rc)
        return rc < 0 ? rc : -rc;
    rc = zmt_blk_kinfo_root_create();
    if (rc == 0)
        zmt_dev_set_device_ops(&g_device_ops);
    return rc;
}

int zmt_detach_all(void) { return unstoppable("detached"); }

int zmt_shutdown_all(void) {
    unstoppable("shut down");
    return 0;
}

void cleanup_zmt_blk(void) {
    zmt_dev_set_device_ops(nullptr);
    zmt_detach_all();
    zmt_blk_kinfo_root_remove();
}
