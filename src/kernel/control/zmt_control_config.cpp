// Configuration and info-tree commands: list, read and set the driver's
// tunables, and read or write one node of the info tree (or list every
// path). The table and the tree are global; the device is not used. Each
// handler works on a kernel copy of the caller's record and moves only the
// bytes its command defines; a copy the caller's memory cannot take answers
// -EFAULT. Caller context; may sleep.
#include <errno.h>

#include <zamtrel/zmt_ioctl.h>

#include "control/zmt_control.h"
#include "kzmt_config.h"
#include "kzmt_info.h"
#include "kzmt_log.h"
#include "kzmt_mem.h"

int zmt_ctl_config_enum_size(void *arg, struct zamtrel_nand_device *, struct zamtrel_nand_device *,
                             struct zamtrel_channel *)
{
    zamtrel_ioctl_config_enum rec = {};
    (void)zmtcfg_enum_get_size(&rec);
    return kzmt_copy_to_user(arg, &rec, sizeof rec) ? -EFAULT : 0;
}

// The caller's buffer behind the 8 header bytes holds n x 81 bytes; the
// names are delivered without the list's final NUL, which the work buffer
// has a byte of its own for (every name may be 80 characters long).
int zmt_ctl_config_enumerate(void *arg, struct zamtrel_nand_device *, struct zamtrel_nand_device *,
                             struct zamtrel_channel *)
{
    const u32 list_bytes = config_table_count * ZMT_CONFIG_ENUM_STRIDE;
    const size_t work_bytes = (size_t)list_bytes + sizeof(zamtrel_ioctl_config_enum) + 1;
    char *work = static_cast<char *>(kzmt_vmalloc(work_bytes));
    if (!work)
        return -ENOMEM;
    int rc = 0;
    zamtrel_ioctl_config_enum head;
    if (kzmt_copy_from_user(&head, arg, sizeof head)) {
        rc = -EFAULT;
    } else if (head.count != list_bytes) {
        rc = -ENOMEM;
    } else {
        char *names = work + sizeof head;
        names[list_bytes] = 0;
        u32 bytes = 0;
        rc = zmtcfg_enumerate(&bytes, names);
        if (rc == 0 && bytes > list_bytes)
            rc = -ENOMEM;
        if (rc == 0 && kzmt_copy_to_user(static_cast<char *>(arg) + sizeof head, names, bytes))
            rc = -EFAULT;
    }
    kzmt_vfree(work, work_bytes);
    return rc;
}

// The record goes back whatever the table answered.
int zmt_ctl_config_get(void *arg, struct zamtrel_nand_device *, struct zamtrel_nand_device *,
                       struct zamtrel_channel *)
{
    zamtrel_ioctl_config_get *rec = static_cast<zamtrel_ioctl_config_get *>(kzmt_vmalloc(sizeof *rec));
    if (!rec)
        return -ENOMEM;
    int rc;
    if (kzmt_copy_from_user(rec, arg, sizeof *rec)) {
        rc = -EFAULT;
    } else {
        rc = zmtcfg_get(rec);
        if (kzmt_copy_to_user(arg, rec, sizeof *rec))
            rc = -EFAULT;
    }
    kzmt_vfree(rec, sizeof *rec);
    return rc;
}

int zmt_ctl_config_set(void *arg, struct zamtrel_nand_device *, struct zamtrel_nand_device *,
                       struct zamtrel_channel *)
{
    zamtrel_ioctl_config_set *rec = static_cast<zamtrel_ioctl_config_set *>(kzmt_malloc(sizeof *rec));
    if (!rec)
        return -ENOMEM;
    int rc = kzmt_copy_from_user(rec, arg, sizeof *rec) ? -EFAULT : zmtcfg_set(rec);
    kzmt_free(rec, sizeof *rec);
    return rc;
}

// A failed request logs its code and returns no record.
int zmt_ctl_kinfo(void *arg, struct zamtrel_nand_device *, struct zamtrel_nand_device *, struct zamtrel_channel *)
{
    struct zamtrel_ioctl_kinfo *rec = static_cast<struct zamtrel_ioctl_kinfo *>(kzmt_malloc(sizeof *rec));
    if (!rec)
        return -ENOMEM;
    int rc;
    if (kzmt_copy_from_user(rec, arg, sizeof *rec)) {
        rc = -EFAULT;
    } else {
        rc = info_ioctl_proc(rec, static_cast<char *>(arg) + ZAMTREL_KINFO_BULK_OFFSET);
        if (rc)
            kzmt_print(KZMT_INFO "error from info_ioctl_proc %d\n", rc);
        else if (kzmt_copy_to_user(arg, rec, sizeof *rec))
            rc = -EFAULT;
    }
    kzmt_free(rec, sizeof *rec);
    return rc;
}
