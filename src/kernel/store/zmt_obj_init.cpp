// Start-up and shut-down of the store's object layer: the format registry
// and the metadata block cache.
#include "zmt_init.h"
#include "store/format/zmt_format.h"
#include "store/meta/zmt_mblk.h"

int init_zmt_obj(void) {
    int rc = zmt_format_registry_init();
    if (rc == 0)
        rc = zmt_mblk_cache_init();
    return rc;
}

void cleanup_zmt_obj(void) {
    if (zmt_format_registry_cleanup() == 0)
        zmt_mblk_cache_cleanup();
}
