// The data commands of an attached device: trim and the atomic-write
// refusal.
//
// Process context; the handlers hold no lock across a copy to or from the
// caller.
#include <errno.h>

#include <zamtrel/zmt_ioctl.h>

#include "kzmt_lock.h"
#include "kzmt_log.h"
#include "kzmt_state.h"
#include "board/zmt_nand_device.h"
#include "channel/zmt_channel.h"
#include "control/zmt_control.h"
#include "datapath/zmt_attach.h"
#include "datapath/zmt_device.h"
#include "datapath/zmt_discard.h"
#include "store/log/zmt_log_state.h"

namespace {

const char *name_of(const zamtrel_nand_device *dev) { return dev->bus_name[0] ? dev->bus_name : KZMT_NODEV; }

}  // namespace

int zmt_ctl_trim(void *arg, zamtrel_nand_device *dev, zamtrel_nand_device *, zamtrel_channel *ch) {
    // The hold keeps a detach from freeing the device under the trim.
    zmt_device *d = zmt_device_get(ch);
    if (!d || !zmt_state_in_one_of(&ch->client_state, 1, ZMT_CLIENT_ATTACHED)) {
        if (d)
            zmt_device_put(d);
        kzmt_print(KZMT_ERR "%s: Invalid request for TRIM. Brevon is not attached.\n", name_of(dev));
        return -EINVAL;
    }
    const s32 rc = zmt_device_trim_from_user(d, arg);
    zmt_device_put(d);
    return rc;
}

int zmt_ctl_atomic_write(void *arg, zamtrel_nand_device *, zamtrel_nand_device *, zamtrel_channel *ch) {
    zmt_device *d = zmt_device_get(ch);
    if (!d)
        return -ENODEV;
    const s32 rc = zmt_atomic_write_from_user(d, arg);
    zmt_device_put(d);
    return rc;
}
