// The device handle's channel reference and channel lock, used by the
// operations that send commands of channel 0 over a connection they keep.
#include "vxm_handle.h"

#include "qel_kinds.h"
#include "zmc.h"
#include "zmc_cmd.h"

namespace qel {

// Counted: the first call opens the connection and then channel 0 on it, and later calls add to
// the count, so a successful acquire needs one release_channel().
qel_result vxm_handle::acquire_channel(error_record* err)
{
    if (channel_refs_ > 0) {
        ++channel_refs_;
        return 0;
    }
    qel_result r = open(err);
    if (r != 0)
        return r;
    channel_ = uzmc_channel_open(connection_, 0);
    if (channel_ == nullptr) {
        // Gives back the open taken above, so a failed acquire leaves no count behind.
        close(nullptr);
        return qel_fill_error(QEL_ERR_COMMUNICATION, 0, err);
    }
    channel_refs_ = 1;
    return 0;
}

qel_result vxm_handle::release_channel(error_record*)
{
    if (channel_refs_ == 0)
        return 0;
    if (--channel_refs_ > 0)
        return 0;
    if (channel_ != nullptr && uzmc_channel_close(channel_) == 0)
        channel_ = nullptr;
    // The connection goes after the channel that was opened on it.
    close(nullptr);
    return 0;
}

qel_result vxm_handle::lock_channel(error_record* err)
{
    if (channel_locks_ > 0) {
        ++channel_locks_;
        return 0;
    }
    // The lock holds one channel reference of its own until the last unlock.
    qel_result r = acquire_channel(err);
    if (r != 0)
        return r;
    if (uzmc_ll_access_begin(channel_) < 0) {
        release_channel(nullptr);
        return qel_fill_error(QEL_ERR_CHANNEL_LOCK_FAILED, 0, err);
    }
    channel_locks_ = 1;
    return 0;
}

qel_result vxm_handle::unlock_channel(error_record*)
{
    if (channel_locks_ == 0)
        return 0;
    if (--channel_locks_ > 0)
        return 0;
    // Access ends while the channel is still open, hence before the release.
    if (channel_ != nullptr)
        (void)uzmc_ll_access_end(channel_);
    release_channel(nullptr);
    return 0;
}

}  // namespace qel
