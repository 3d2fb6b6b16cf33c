// The log's info directory.
#include "zmt_log_kinfo.h"

#include "kzmt_info.h"
#include "zmt_log.h"
#include "zmt_log_pool.h"

namespace {

struct zmt_log *log_of(void *context) { return ((struct zmt_log_kinfo *)context)->log; }

int print_used(void *context, u32, struct kzmt_info_data *dh)
{
    kzmt_info_printf(dh, "%d\n", (int)zmt_log_used_eb_count(log_of(context)));
    return 0;
}

int print_free(void *context, u32, struct kzmt_info_data *dh)
{
    kzmt_info_printf(dh, "%d\n", (int)log_of(context)->free_count);
    return 0;
}

int print_total(void *context, u32, struct kzmt_info_data *dh)
{
    kzmt_info_printf(dh, "%d\n", (int)zmt_log_pooled_eb_count(log_of(context)));
    return 0;
}

}  // namespace

int zmt_log_kinfo_create(struct zmt_log_kinfo *ki, struct zmt_log *log, struct kzmt_info_node *parent)
{
    ki->log = log;
    int rc = kzmt_info_create_dir(parent, log->name, &ki->dir);
    if (rc)
        return rc;
    kzmt_info_create_text(ki->dir, "used_lebs", KZMT_INFO_MODE_RO, print_used, ki);
    kzmt_info_create_text(ki->dir, "free_lebs", KZMT_INFO_MODE_RO, print_free, ki);
    kzmt_info_create_text(ki->dir, "total_lebs", KZMT_INFO_MODE_RO, print_total, ki);
    return 0;
}

int zmt_log_kinfo_remove(struct zmt_log_kinfo *ki)
{
    if (ki->dir)
        kzmt_info_remove_node(&ki->dir);
    return 0;
}
