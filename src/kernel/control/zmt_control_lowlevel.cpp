// Low-level media access brackets: a management client that drives the
// channel's media directly opens a bracket before and closes it after.
#include <errno.h>

#include <zamtrel/zmt_ioctl.h>

#include "board/zmt_nand_device.h"
#include "channel/zmt_channel.h"
#include "control/zmt_control.h"
#include "kzmt_log.h"

namespace {

// The channel a bracket names: -EINVAL past the channel count. The media
// has one owner at a time: a bracket does not open while an attach or its
// device owns the channel (-EBUSY), and an attach is refused while a
// bracket is open; both sides decide under the coarse mutex.
int bracket(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_channel *ch, int step)
{
    u32 index = 0;
    if (kzmt_copy_from_user(&index, arg, sizeof index))
        return -EFAULT;
    if (index >= (dev->channel_count ? dev->channel_count : 1))
        return -EINVAL;
    int rc = 0;
    zamtrel_mutex_lock(&ch->coarse_mutex);
    if (step > 0 && ch->client_attached)
        rc = -EBUSY;
    else if (step > 0)
        ch->ll_users++;
    else if (ch->ll_users > 0)
        ch->ll_users--;
    zamtrel_mutex_unlock(&ch->coarse_mutex);
    return rc;
}

}  // namespace

int zmt_ctl_ll_access_begin(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *,
                            struct zamtrel_channel *ch)
{
    return bracket(arg, dev, ch, 1);
}

int zmt_ctl_ll_access_end(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *,
                          struct zamtrel_channel *ch)
{
    return bracket(arg, dev, ch, -1);
}
