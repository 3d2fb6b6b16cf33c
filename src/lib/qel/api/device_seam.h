// What the lifecycle needs of the device kind: control-device presence and
// a device handle made by index. Kept behind this seam so that the device
// kind's own creator replaces the minimal device handle here without
// touching the lifecycle.
#ifndef QEL_API_DEVICE_SEAM_H
#define QEL_API_DEVICE_SEAM_H

#include <cstdint>

#include "qel/qel.h"

namespace qel::api {

constexpr uint32_t max_control_device_index = 254;

// True when a control device "/dev/zmc<N>" (N 0..254) opens. When none
// opens, *open_error is 0 if none exists, else the first failure other than
// "not present" (for example EACCES).
bool probe_control_devices(int* open_error);

// A device handle (kind 9) for "/dev/zmc<index>", opened and closed once as
// a test: 0 and the handle in *out, or the open's code (2, or 3 for EACCES)
// with *out NULL; code 6 when the device kind's tables cannot be built.
qel_result device_create_by_index(uint32_t index, qel_handle* out, error_record* err);

}  // namespace qel::api

#endif
