// Start-up and shut-down of the board layer: the attach lock and condition
// variable with the pending automatic-attach count, the I2C adapter mutex,
// the configuration table, the indirect register read lock, the request
// caches and the "brevon" info directory.
#include <errno.h>

#include "kzmt_config.h"
#include "kzmt_info.h"
#include "kzmt_lock.h"
#include "kzmt_log.h"
#include "kzmt_pci.h"
#include "zmt_init.h"
#include "channel/zmt_completion.h"
#include "channel/zmt_request.h"
#include "board/zmt_i2c.h"
#include "board/zmt_nand_device.h"
#include "board/zmt_power.h"
#include "board/zmt_sysmon.h"
#include "channel/zmt_completion.h"
#include "board/zmt_nv_data.h"

zamtrel_spinlock zmt_attach_lk;
zamtrel_condvar zmt_attach_cv;
u32 zmt_auto_attach_pending = 0;
kzmt_info_node *zmt_brevon_kinfo_dir = nullptr;

namespace {

// The PCI driver's client: device bring-up's probe and remove, and the
// channel engine's interrupt entry.
const kzmt_pci_client_ops g_pci_client = {brevon_pci_probe, brevon_pci_remove, brevon_intr_fast};

bool g_made = false;

void log_banner(void) {
    kzmt_print(KZMT_INFO "Zamtrel Brevon driver for the vexmar-qel card family\n");
    kzmt_print(KZMT_INFO "Copyright (c) Zamtrel. All rights reserved.\n");
    kzmt_print(KZMT_INFO "Brevon driver %s loading...\n", zmt_build_string);
}

void sysmon_alert(struct zamtrel_channel *ch, u32 word) { zmt_sysmon_handle_alerts(ch, word, true); }

const struct zmt_chan_board_ops g_board_ops = {sysmon_alert, brevon_power_alarm_check};

}  // namespace

int init_zmt_brevon(void) {
    log_banner();
    zmt_started_device_list = nullptr;
    brevon_card_numbers_reset();
    zamtrel_init_spin(&zmt_attach_lk, "zmt_attach_lk");
    zamtrel_condvar_init(&zmt_attach_cv, "zmt_attach_cv");
    zmt_auto_attach_pending = 0;
    zamtrel_mutex_init(&zmt_i2s_adapter, "zmt_i2s_adapter");
    zmt_adapter_registry_init(&zmt_adapters);
    zmt_config_table_init();  // a missing table answers every lookup with -ENOTTY
    kzmt_indir_read_init();
    g_made = true;
    int rc = brevon_request_caches_init();
    if (rc) {
        kzmt_indir_read_destroy();
        zmt_config_table_free();
        zmt_adapter_registry_destroy(&zmt_adapters);
        zamtrel_mutex_destroy(&zmt_i2s_adapter);
        zamtrel_condvar_destroy(&zmt_attach_cv);
        zamtrel_destroy_spin(&zmt_attach_lk);
        g_made = false;
        return rc < 0 ? rc : -rc;
    }
    zmt_nv_data_layer_init();
    kzmt_pci_set_client(&g_pci_client);
    zmt_chan_set_board_ops(&g_board_ops);
    if (zmt_kinfo_root)
        kzmt_info_create_dir(zmt_kinfo_root, "brevon", &zmt_brevon_kinfo_dir);
    return 0;
}

void cleanup_zmt_brevon(void) {
    kzmt_print(KZMT_INFO "Brevon driver unloading...\n");
    if (zmt_kinfo_root)
        kzmt_info_remove_node(&zmt_brevon_kinfo_dir);
    zmt_brevon_kinfo_dir = nullptr;
    if (g_made) {
        zmt_chan_set_board_ops(nullptr);
        kzmt_pci_set_client(nullptr);
        zmt_nv_data_layer_cleanup();
        zmt_adapter_registry_destroy(&zmt_adapters);
        zamtrel_mutex_destroy(&zmt_i2s_adapter);
        zmt_config_table_free();
        brevon_request_caches_destroy();
        kzmt_indir_read_destroy();
        zamtrel_condvar_destroy(&zmt_attach_cv);
        zamtrel_destroy_spin(&zmt_attach_lk);
        g_made = false;
    }
    kzmt_print(KZMT_INFO "Brevon driver unloaded...\n");
}

void zmt_auto_attach_begin(void) {
    zamtrel_spin_lock(&zmt_attach_lk);
    zmt_auto_attach_pending++;
    zamtrel_condvar_broadcast(&zmt_attach_cv);
    zamtrel_spin_unlock(&zmt_attach_lk);
}

void zmt_auto_attach_end(void) {
    zamtrel_spin_lock(&zmt_attach_lk);
    if (zmt_auto_attach_pending)
        zmt_auto_attach_pending--;
    zamtrel_condvar_broadcast(&zmt_attach_cv);
    zamtrel_spin_unlock(&zmt_attach_lk);
}

void zmt_auto_attach_wait_for(const u32 *running) {
    if (!g_made)
        return;
    zamtrel_spin_lock(&zmt_attach_lk);
    while (__atomic_load_n(running, __ATOMIC_SEQ_CST))
        zamtrel_condvar_timedwait(&zmt_attach_cv, &zmt_attach_lk, ZMT_AUTO_ATTACH_WAIT_SLICE_US);
    zamtrel_spin_unlock(&zmt_attach_lk);
}

void zmt_auto_attach_wait(void) {
    if (!g_made)
        return;
    zamtrel_spin_lock(&zmt_attach_lk);
    while (zmt_auto_attach_pending > 0)
        zamtrel_condvar_timedwait(&zmt_attach_cv, &zmt_attach_lk, ZMT_AUTO_ATTACH_WAIT_SLICE_US);
    zamtrel_spin_unlock(&zmt_attach_lk);
}
