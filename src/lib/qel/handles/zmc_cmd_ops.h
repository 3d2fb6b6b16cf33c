// Driver command client routines of the operations (attach, detach,
// format), in the style of zmc_cmd.h: 0 or the driver's non-negative
// answer on success, negative with the driver's error in errno on failure.
#ifndef QEL_HANDLES_ZMC_CMD_OPS_H
#define QEL_HANDLES_ZMC_CMD_OPS_H

#include <cstdint>

#include "zmc.h"

// Whether the channel's media holds a LEB map; *present untouched on
// failure.
int uzmc_query_leb_map_present(zmc_channel* channel, bool* present);

#endif
