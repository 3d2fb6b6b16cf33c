// The registered front end of attached devices.
#include "datapath/zmt_frontend.h"

namespace {
const zmt_device_frontend_ops *g_frontend = nullptr;
}

void zmt_set_device_frontend(const zmt_device_frontend_ops *ops) {
    __atomic_store_n(&g_frontend, ops, __ATOMIC_RELEASE);
}

const zmt_device_frontend_ops *zmt_device_frontend(void) {
    return __atomic_load_n(&g_frontend, __ATOMIC_ACQUIRE);
}
