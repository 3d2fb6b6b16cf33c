// The storage interface: the SCSI host template and the port host list.
#include "kzmt_storage_if.h"

#include "kzmt_config.h"
#include "kzmt_lock.h"

kzmt_scsi_host_template kzmt_scsi_template = {"vexmar-qel", 0, 0};

namespace {

struct host_link {
    host_link *next;
    host_link *prev;
};
host_link g_port_hosts = {&g_port_hosts, &g_port_hosts};
zamtrel_spinlock g_port_hosts_lock;  // "scsi_port_hosts_lock"
bool g_port_hosts_lock_made = false;
const kzmt_storage_frontend_ops *g_frontend = nullptr;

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
    if (g_frontend && g_frontend->start) {
        int rc = g_frontend->start();
        if (rc) {
            kzmt_teardown_storage_interface();
            return rc;
        }
    }
    return 0;
}

int kzmt_teardown_storage_interface(void) {
    if (g_port_hosts_lock_made) {
        if (g_frontend && g_frontend->stop)
            g_frontend->stop();
        zamtrel_destroy_spin(&g_port_hosts_lock);
        g_port_hosts_lock_made = false;
    }
    return 0;
}

void kzmt_storage_set_frontend(const kzmt_storage_frontend_ops *ops) { g_frontend = ops; }
