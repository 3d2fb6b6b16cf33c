// The LEB retirement commands shared by the control device and the block
// node: retire an LEB, retire the append LEB, report the append LEB, and the
// reserved word that always fails.
//
// Process context. An LEB number is checked against the channel's LEB count
// before any per-LEB table is touched. The retire request bit of an LEB's
// info entry is set with a locked OR: the channel engine reads and clears
// the same flag word concurrently.
#include <errno.h>

#include <zamtrel/zmt_ioctl.h>

#include "kzmt_log.h"
#include "channel/zmt_chan_log_ops.h"
#include "channel/zmt_channel.h"
#include "channel/zmt_leb_info.h"
#include "control/zmt_control.h"
#include "datapath/zmt_attach.h"
#include "datapath/zmt_device.h"

namespace {

enum { kGroomSlot = 4 };

bool leb_in_range(const zamtrel_channel *ch, u32 leb) {
    return leb < ch->geom.num_erase_blocks && ch->leb_info && leb < ch->leb_info_count;
}

// The append LEB of the channel's log, 0xFFFF when it has none.
u16 append_leb_of(zamtrel_channel *ch) {
    zmt_device *d = zmt_device_get(ch);
    if (!d)
        return 0xFFFF;
    const u16 leb = __atomic_load_n(&d->data_log.append_leb, __ATOMIC_SEQ_CST);
    zmt_device_put(d);
    return leb;
}

// Hands the LEB to the log's groomer, or, without a log, leaves the retire
// request in the LEB's info entry for the next log to find and answers
// -ENOTTY.
int request_retire(zamtrel_channel *ch, u16 leb) {
    if (zmt_log_op_present(ch, kGroomSlot))
        return zmt_log_op_request_groom(ch, leb, 0);
    __atomic_or_fetch(&ch->leb_info[leb].flags, ZMT_LEB_INFO_DEFER_GROOM, __ATOMIC_SEQ_CST);
    return -ENOTTY;
}

}  // namespace

int zmt_ioctl_retire_leb(zamtrel_channel *ch, void *uaddr) {
    u16 leb = 0;
    if (kzmt_copy_from_user(&leb, uaddr, sizeof leb))
        return -EFAULT;
    if (!ch || !leb_in_range(ch, leb))
        return -EINVAL;
    return request_retire(ch, leb);
}

int zmt_ioctl_retire_append_leb(zamtrel_channel *ch, void *uaddr) {
    if (!ch)
        return -EINVAL;
    const u16 leb = append_leb_of(ch);
    if (!leb_in_range(ch, leb))
        return -EINVAL;
    const int rc = request_retire(ch, leb);
    if (rc)
        return rc;
    // The groomer may have moved the log on: the append LEB as it is now.
    const u16 now = append_leb_of(ch);
    return kzmt_copy_to_user(uaddr, &now, sizeof now) ? -EFAULT : 0;
}

int zmt_ioctl_get_append_leb(zamtrel_channel *ch, void *uaddr) {
    if (!ch)
        return -EINVAL;
    const u16 leb = append_leb_of(ch);
    return kzmt_copy_to_user(uaddr, &leb, sizeof leb) ? -EFAULT : 0;
}

int zmt_ioctl_reserved_6a(zamtrel_channel *, void *) { return -EPERM; }
