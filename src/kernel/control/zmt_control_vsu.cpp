// The VSU commands: create, delete, query, iterate, erase and usage of the
// virtual storage units of an attached device.
//
// Only a log formatted for the caching product carries a VSU table; this
// driver formats and attaches plain block logs, so an attached device has no
// table and every VSU command answers -ENXIO once its record is read (the
// management library then stands one default unit for the whole device).
// Without an attached device the commands answer -ENODEV before they read
// anything.
//
// Process context; no lock is taken.
#include <errno.h>

#include <zamtrel/zmt_ioctl.h>

#include "kzmt_log.h"
#include "board/zmt_nand_device.h"
#include "channel/zmt_channel.h"
#include "control/zmt_control.h"

namespace {

// The caller's record copied in; -ENODEV first without an attached device.
template <class Rec>
int vsu_record_in(void *arg, const zamtrel_channel *ch, Rec *rec)
{
    if (!ch || !ch->client)
        return -ENODEV;
    if (kzmt_copy_from_user(rec, arg, sizeof *rec))
        return -EFAULT;
    return 0;
}

template <class Rec>
int vsu_without_table(void *arg, const zamtrel_channel *ch)
{
    Rec rec;
    const int rc = vsu_record_in(arg, ch, &rec);
    return rc ? rc : -ENXIO;
}

}  // namespace

int zmt_ctl_vsu_create(void *arg, struct zamtrel_nand_device *, struct zamtrel_nand_device *,
                       struct zamtrel_channel *ch)
{
    zamtrel_ioctl_vsu_create rec;
    const int rc = vsu_record_in(arg, ch, &rec);
    if (rc)
        return rc;
    // A type number other than the two a table knows is refused before any
    // table is consulted.
    if (rec.type != 1 && rec.type != 2)
        return -EINVAL;
    return -ENXIO;
}

int zmt_ctl_vsu_delete(void *arg, struct zamtrel_nand_device *, struct zamtrel_nand_device *,
                       struct zamtrel_channel *ch)
{
    return vsu_without_table<zamtrel_ioctl_vsu_id>(arg, ch);
}

int zmt_ctl_vsu_query(void *arg, struct zamtrel_nand_device *, struct zamtrel_nand_device *,
                      struct zamtrel_channel *ch)
{
    return vsu_without_table<zamtrel_ioctl_vsu_query>(arg, ch);
}

int zmt_ctl_vsu_iterate(void *arg, struct zamtrel_nand_device *, struct zamtrel_nand_device *,
                        struct zamtrel_channel *ch)
{
    return vsu_without_table<zamtrel_ioctl_vsu_iterate>(arg, ch);
}

int zmt_ctl_vsu_erase(void *arg, struct zamtrel_nand_device *, struct zamtrel_nand_device *,
                      struct zamtrel_channel *ch)
{
    return vsu_without_table<zamtrel_ioctl_vsu_id>(arg, ch);
}

int zmt_ctl_vsu_query_usage(void *arg, struct zamtrel_nand_device *, struct zamtrel_nand_device *,
                            struct zamtrel_channel *ch)
{
    return vsu_without_table<zamtrel_ioctl_vsu_usage>(arg, ch);
}
