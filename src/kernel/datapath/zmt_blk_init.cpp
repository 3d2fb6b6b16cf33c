// Start-up and shut-down of the block layer: the attached-device list, the
// forward-map globals and the info directory "zmt".
#include "kzmt_lock.h"
#include "kzmt_log.h"
#include "zmt_init.h"
#include "zmt_kinfo_roots.h"
#include "zmt-lrbtree/lrbtree.h"
#include "datapath/zmt_attach.h"
#include "datapath/zmt_fwdmap.h"

namespace {

// Brings up the attach layer, the datapath registration, the lrbtree globals and the info root in
// that order, and hands out the device operations only once all have succeeded.
const zmt_dev_device_ops g_device_ops = {zmt_shutdown_all};

}  // namespace

int init_zmt_blk(void) {
    zmt_attach_layer_init();
    zmt_datapath_register_upper();
    int rc = zmt_lrbtree_global_init();
    // Positive failure codes are turned negative: 12 is returned as -12.
    if (rc)
        return rc < 0 ? rc : -rc;
    rc = zmt_blk_kinfo_root_create();
    if (rc == 0)
        zmt_dev_set_device_ops(&g_device_ops);
    return rc;
}

int zmt_detach_all(void) {
    int n = zmt_detach_all_devices(0);
    if (n)
        kzmt_print(KZMT_ERR "zmt: %d attached device(s) could not be detached\n", n);
    return n;
}

int zmt_shutdown_all(void) {
    zmt_shutdown_devices();
    return 0;
}

void cleanup_zmt_blk(void) {
    // Withdrawn first, before the devices and layers that zmt_shutdown_all relies on are taken
    // down.
    zmt_dev_set_device_ops(nullptr);
    zmt_detach_all();
    zmt_blk_kinfo_root_remove();
    zmt_datapath_unregister_upper();
    zmt_attach_layer_cleanup();
}
