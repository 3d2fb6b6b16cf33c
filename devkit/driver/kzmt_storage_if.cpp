// The storage interface: the SCSI host template's queue depth, the host
// port's start and stop, and the front end that registers itself here.
#include "kzmt_storage_if.h"

#include "kzmt_config.h"
#include "kzmt_scsi_port.h"

namespace {

bool g_started = false;
const kzmt_storage_frontend_ops *g_frontend = nullptr;

}  // namespace

int kzmt_init_storage_interface(void) {
    // max_requests is read once here: the template keeps this value whatever
    // the configuration table later sets.
    kzmt_port_scsi_init(max_requests);
    g_started = true;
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
    if (g_started) {
        if (g_frontend && g_frontend->stop)
            g_frontend->stop();
        kzmt_port_scsi_teardown();
        g_started = false;
    }
    return 0;
}

void kzmt_storage_set_frontend(const kzmt_storage_frontend_ops *ops) { g_frontend = ops; }

const kzmt_storage_frontend_ops *kzmt_storage_frontend(void) { return g_frontend; }
