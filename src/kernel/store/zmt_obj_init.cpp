// Start-up and shut-down of the store's object layer: the format registry
// and the metadata block cache, when they are built in.
#include "zmt_init.h"

int zmt_format_registry_init(void) __attribute__((weak, visibility("hidden")));
int zmt_format_registry_cleanup(void) __attribute__((weak, visibility("hidden")));
int zmt_mblk_cache_init(void) __attribute__((weak, visibility("hidden")));
void zmt_mblk_cache_cleanup(void) __attribute__((weak, visibility("hidden")));

int init_zmt_obj(void) {
    int rc = zmt_format_registry_init ? zmt_format_registry_init() : 0;
    if (rc == 0 && zmt_mblk_cache_init)
        rc = zmt_mblk_cache_init();
    return rc;
}

void cleanup_zmt_obj(void) {
    int rc = zmt_format_registry_cleanup ? zmt_format_registry_cleanup() : 0;
    if (rc == 0 && zmt_mblk_cache_cleanup)
        zmt_mblk_cache_cleanup();
}
