// The module's entry points: start-up and shut-down in their fixed order,
// the reboot notifier and the debug-flags set (the kernel assertion handler
// is the platform layer's, kzmt_assert.cpp).
#include <vmk/log.h>
#include <vmk/reboot.h>

#include <errno.h>

#include "kzmt_config.h"
#include "kzmt_errors.h"
#include "kzmt_info.h"
#include "kzmt_log.h"
#include "kzmt_main.h"
#include "kzmt_mem.h"
#include "kzmt_module.h"
#include "kzmt_pci.h"
#include "zmt_init.h"
#include "control/zmt_control.h"
#include "blk/zmt_blk.h"
#include "scsi/zmt_scsi.h"

namespace {

u8 _dbgflags[16];

int kzmt_reboot_notify(notifier_block *nb, unsigned long event, void *data) {
    return zmt_notify_shutdown(nb, event, data);
}

notifier_block kzmt_reboot_notify_block = {kzmt_reboot_notify, nullptr,
                                           KZMT_REBOOT_NOTIFIER_PRIORITY};

void exit_dbgs(void) { dbgs_delete_flags_dir(&_dbgset); }
void exit_storage(void) { kzmt_teardown_storage_interface(); }
void exit_reboot(void) { kzmt_unregister_reboot_notifier(); }

}  // namespace

zmt_dbgset _dbgset = {nullptr, "debug", _dbgflags};

zmt_init_step zmt_do_init_steps[ZMT_INIT_STEPS] = {
    {"init_zmt_brevon", init_zmt_brevon},
    {"init_zmt_obj", init_zmt_obj},
    {"init_zmt_blk", init_zmt_blk},
    {"kzmt_init_storage_interface", kzmt_init_storage_interface},
};

zmt_exit_step zmt_exit_steps[ZMT_EXIT_STEPS] = {
    {"dbgs_delete_flags_dir", exit_dbgs},
    {"cleanup_zmt_blk", cleanup_zmt_blk},
    {"cleanup_zmt_obj", cleanup_zmt_obj},
    {"kzmt_teardown_storage_interface", exit_storage},
    {"kzmt_pci_unregister_driver", kzmt_pci_unregister_driver},
    {"kzmt_unregister_reboot_notifier", exit_reboot},
    {"cleanup_zmt_brevon", cleanup_zmt_brevon},
    {"cleanup_zmt_dev", cleanup_zmt_dev},
    {"izmt_cleanup_memory", izmt_cleanup_memory},
};

int kzmt_checkstructs(void) { return 0; }

int dbgs_create_flags_dir(zmt_dbgset *set) { return 0; }

int dbgs_delete_flags_dir(zmt_dbgset *set) {
    if (set && set->node)
        kzmt_info_remove_node(&set->node);
    return 0;
}

int kzmt_register_reboot_notifier(void) {
    return register_reboot_notifier(&kzmt_reboot_notify_block);
}

int kzmt_unregister_reboot_notifier(void) {
    return unregister_reboot_notifier(&kzmt_reboot_notify_block);
}

int zmt_notify_shutdown(notifier_block *nb, unsigned long event, void *data) {
    if (event != VMK_SYS_RESTART && event != VMK_SYS_HALT && event != VMK_SYS_POWER_OFF)
        return 0;
    int rc = zamtrel_do_shutdown();
    return rc <= 0 ? rc : 0;
}

int zmt_do_init(void) {
    for (const zmt_init_step &step : zmt_do_init_steps) {
        int rc = step.init();
        if (rc) {
            kzmt_print(KZMT_ERR "Failed to load vexmar-qel error %d: %s\n", rc,
                       izmt_strerror(rc < 0 ? rc : -rc));
            return rc < 0 ? rc : -rc;
        }
    }
    if (kzmt_pci_register_driver() != 1) {
        kzmt_pci_unregister_driver();
        return -ENODEV;
    }
    return 0;
}

// Second name of the entry points, as the module's own code knows them.
static int init_zmt_driver(void) {
    if (use_workqueue == 3)
        kzmt_print(KZMT_INFO "Using Linux I/O Scheduler\n");
    if (brevon_load_eb_map == 0)
        auto_attach = 0;
    int rc = izmt_init_memory();
    if (rc)
        return rc;
    rc = kzmt_checkstructs();
    if (rc)
        return rc;
    rc = init_zmt_dev();
    if (rc)
        return rc;
    // Before any card is probed: registration makes each device's
    // control device through it.
    (void)zmt_control_init();
    kzmt_register_reboot_notifier();
    // The SCSI builds show every exposed device as a SCSI unit, the block
    // build as a disk of the outside block module.
    if (kzmt_module_is_scsi_build())
        zmt_scsi_register_frontend();
    else
        zmt_blk_register_frontend();
    zmt_do_init();  // a failure is logged there; the module stays loaded
    if (background_attach == 0) {
        kzmt_print(KZMT_INFO "Background-attach disabled; waiting for all devices...\n");
        zmt_auto_attach_wait();
    }
    return dbgs_create_flags_dir(&_dbgset);
}

static void cleanup_zmt_driver(void) {
    for (const zmt_exit_step &step : zmt_exit_steps)
        step.run();
    zmt_scsi_unregister_frontend();
    zmt_blk_unregister_frontend();
    zmt_control_cleanup();
}

KZMT_EXPORT int init_module(void) { return init_zmt_driver(); }
KZMT_EXPORT void cleanup_module(void) { cleanup_zmt_driver(); }
