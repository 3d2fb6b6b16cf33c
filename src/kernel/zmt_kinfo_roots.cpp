// The root of the info-key tree and the block layer's directory.
#include "zmt_kinfo_roots.h"

#include "kzmt_info.h"
#include "kzmt_log.h"
#include "zmt_init.h"

// The build passes the source revision (twelve hexadecimal digits).
#ifndef ZMT_SOURCE_REVISION
#define ZMT_SOURCE_REVISION "000000000000"
#endif
const char zmt_build_string[] = "3.2.8.1350 ostrel@" ZMT_SOURCE_REVISION;

kzmt_info_node *zmt_kinfo_root = nullptr;
kzmt_info_node *zmt_blk_kinfo_dir = nullptr;

namespace {

int print_version(void *context, u32 mode, kzmt_info_data *dh) {
    kzmt_info_printf(dh, "%s\n", zmt_build_string);
    return 0;
}

}  // namespace

int zmt_kinfo_root_create(void) {
    // Built on a handle of its own: a root that cannot be made leaves the
    // handle of one that exists, so that the shut-down still removes it.
    kzmt_info_node *root = nullptr;
    int rc = kzmt_info_create_dir(nullptr, "zamtrel", &root);
    if (!rc) {
        rc = kzmt_info_create_text(root, "version", KZMT_INFO_MODE_RO, print_version, nullptr);
        if (rc)
            kzmt_info_remove_node(&root);
    }
    if (rc) {
        kzmt_print(KZMT_ERR "failed to create kinfo root (%s).\n", "zamtrel");
        return rc;
    }
    zmt_kinfo_root = root;
    return 0;
}

int zmt_kinfo_root_remove(void) {
    kzmt_info_remove_node(&zmt_kinfo_root);
    return 0;
}

int zmt_blk_kinfo_root_create(void) {
    if (!zmt_kinfo_root)
        return 0;
    return kzmt_info_create_dir(zmt_kinfo_root, "zmt", &zmt_blk_kinfo_dir);
}

int zmt_blk_kinfo_root_remove(void) {
    // Gone with the root when the root was removed first.
    if (zmt_kinfo_root)
        kzmt_info_remove_node(&zmt_blk_kinfo_dir);
    zmt_blk_kinfo_dir = nullptr;
    return 0;
}
