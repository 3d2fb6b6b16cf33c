// Attach, detach and format commands of the control device: each copies its
// record in, hands the work to the data path or the store and answers its
// result unchanged.
#include <errno.h>

#include "kzmt_log.h"
#include "board/zmt_nand_device.h"
#include "channel/zmt_channel.h"
#include "control/zmt_control.h"
#include "datapath/zmt_attach.h"
#include "datapath/zmt_device.h"
#include "store/format/zmt_format.h"

int zmt_ctl_attach(void *arg, struct zamtrel_nand_device *dev, struct zamtrel_nand_device *,
                   struct zamtrel_channel *ch)
{
    u32 flags = 0;
    if (kzmt_copy_from_user(&flags, arg, sizeof flags))
        return -EFAULT;
    return zmt_attach_device(ch, dev->devnum, flags, nullptr);
}

int zmt_ctl_detach(void *arg, struct zamtrel_nand_device *, struct zamtrel_nand_device *,
                   struct zamtrel_channel *ch)
{
    u32 flags = 0;
    if (kzmt_copy_from_user(&flags, arg, sizeof flags))
        return -EFAULT;
    if (!ch->client) {
        kzmt_print(KZMT_INFO "%s: zmt-blk not attached\n", zmt_chan_name(ch));
        return -EINVAL;
    }
    return zmt_detach_device(ch, flags);
}

int zmt_ctl_query_attach_state(void *arg, struct zamtrel_nand_device *, struct zamtrel_nand_device *,
                               struct zamtrel_channel *ch)
{
    u32 ready = 0;
    int rc = zmt_device_detach_ready(ch, &ready);
    if (rc)
        return rc;
    return kzmt_copy_to_user(arg, &ready, sizeof ready) ? -EFAULT : 0;
}

int zmt_ctl_format_cmd(void *arg, struct zamtrel_nand_device *, struct zamtrel_nand_device *,
                       struct zamtrel_channel *ch)
{
    return zmt_ctl_format(ch, arg);
}

int zmt_ctl_format_defaults_cmd(void *arg, struct zamtrel_nand_device *, struct zamtrel_nand_device *,
                                struct zamtrel_channel *ch)
{
    return zmt_ctl_format_defaults(ch, arg);
}
