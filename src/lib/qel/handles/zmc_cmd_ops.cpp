// Driver command client routines of the operations.
#include "zmc_cmd_ops.h"

#include <cstring>

// Asks the driver about one channel's map, using a zeroed record; a non-negative result stores any
// nonzero reply as true.
int uzmc_query_leb_map_present(zmc_channel* channel, bool* present)
{
    zamtrel_ioctl_leb_map_present rec;
    std::memset(&rec, 0, sizeof rec);
    rec.channel = channel->channel;
    const int r = uzmc_ioctl(channel->record->fd, ZAMTREL_IOCTL_QUERY_LEB_MAP_PRESENT, &rec);
    if (r >= 0 && present != nullptr)
        *present = rec.present != 0;
    return r;
}
