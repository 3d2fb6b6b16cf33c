// What the lifecycle needs of the device kind, served by the device handle.
#include "device_seam.h"

#include "error_records.h"
#include "handles/vxm_handle.h"
#include "handles/zmc.h"
#include "qel_kinds.h"

namespace qel::api {

bool probe_control_devices(int* open_error)
{
    return uzmc_driver_present_err(open_error, nullptr);
}

qel_result device_create_by_index(uint32_t index, qel_handle* out, error_record* err)
{
    if (out != nullptr)
        *out = nullptr;
    if (!qel_vxm_build_tables())
        return qel_fill_error(QEL_ERR_OUT_OF_MEMORY, 0, err);
    if (index > max_control_device_index)
        return qel_fill_error(QEL_ERR_DEVICE_NOT_FOUND, 0, err);
    vxm_handle* h = nullptr;
    const qel_result r = vxm_handle::create_by_index(&h, err, index);
    if (r != 0)
        return r;
    if (out != nullptr)
        *out = reinterpret_cast<qel_handle>(static_cast<handle_identity*>(h));
    else
        delete h;
    return 0;
}

}  // namespace qel::api
