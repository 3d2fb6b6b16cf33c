// The storage interface: the SCSI host template and the port host list.
#include "kzmt_config.h"
#include "kzmt_lock.h"
#include "zmt_init.h"

// The SCSI front end's start and stop, when it is built in.
int kzmt_scsi_frontend_start(void) __attribute__((weak, visibility("hidden")));
void kzmt_scsi_frontend_stop(void) __attribute__((weak, visibility("hidden")));

kzmt_scsi_host_template kzmt_scsi_template = {"vexmar-qel", 0, 0};

namespace {

struct host_link {
    host_link *next;
    host_link *prev;
};
host_link g_port_hosts = {&g_port_hosts, &g_port_hosts};
zamtrel_spinlock g_port_hosts_lock;  // "scsi_port_hosts_lock"
bool g_port_hosts_lock_made = false;

}  // namespace

int kzmt_init_storage_interface(void) {
    // max_requests is read once here: the template keeps this value whatever
    // the configuration table later sets.
    int depth = max_requests;
    kzmt_scsi_template.can_queue = depth;
    kzmt_scsi_template.cmd_per_lun = depth;
    g_port_hosts.next = g_port_hosts.prev = &g_port_hosts;
    zamtrel_init_spin(&g_port_hosts_lock, "scsi_port_hosts_lock");
    g_port_hosts_lock_made = true;
    if (kzmt_scsi_frontend_start) {
        int rc = kzmt_scsi_frontend_start();
        if (rc) {
            kzmt_teardown_storage_interface();
            return rc;
        }
    }
    return 0;
}

int kzmt_teardown_storage_interface(void) {
    if (g_port_hosts_lock_made) {
        if (kzmt_scsi_frontend_stop)
            kzmt_scsi_frontend_stop();
        zamtrel_destroy_spin(&g_port_hosts_lock);
        g_port_hosts_lock_made = false;
    }
    return 0;
}
