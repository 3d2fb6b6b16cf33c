// The control commands of the format: the format-defaults question and the
// format request, each a 56-byte record copied in from the caller, handed to
// the format and copied back.
//
// Thread context (the control device's caller); the copies may fault.
#include "store/format/zmt_format.h"

#include "kzmt_log.h"

namespace {

union format_record {
    struct zamtrel_ioctl_format_defaults defaults;
    struct zamtrel_ioctl_format request;
};
static_assert(sizeof(format_record) == 56, "both format commands carry 56 bytes");

int op_defaults(struct zamtrel_channel *ch, format_record *r) { return zmt_format_compute_geometry(ch, &r->defaults); }
int op_format(struct zamtrel_channel *ch, format_record *r) { return zmt_format_start(ch, &r->request); }

// A refused command leaves the caller's record as it was sent.
int round_trip(struct zamtrel_channel *ch, void *uarg, int (*op)(struct zamtrel_channel *, format_record *))
{
    format_record r;
    if (kzmt_copy_from_user(&r, uarg, sizeof r))
        return -14;
    int rc = op(ch, &r);
    if (rc < 0)
        return rc;
    return kzmt_copy_to_user(uarg, &r, sizeof r) ? -14 : 0;
}

}  // namespace

int zmt_ctl_format_defaults(struct zamtrel_channel *ch, void *uarg) { return round_trip(ch, uarg, op_defaults); }

int zmt_ctl_format(struct zamtrel_channel *ch, void *uarg) { return round_trip(ch, uarg, op_format); }
