// The scanner's info nodes.
#include "store/scan/zmt_scanner_info.h"

#include "kzmt_info.h"

namespace {

typedef unsigned long ul;

int print_stats(void *context, u32, struct kzmt_info_data *dh)
{
    const struct zmt_scanner_info *si = (const struct zmt_scanner_info *)context;
    const struct zmt_scanner_stats *s = si->stats;
    kzmt_info_printf(dh, "%lu %lu %lu\n", (ul)s->total_b, (ul)s->total_t2, (ul)s->total_t1);
    u32 chips = si->chips < (u32)ZMT_SCANNER_CHIPS ? si->chips : (u32)ZMT_SCANNER_CHIPS;
    for (u32 i = 0; i < chips; i++)
        kzmt_info_printf(dh, "%lu %lu\n", (ul)s->chip_a[i], (ul)s->chip_d[i]);
    return 0;
}

int print_data(void *context, u32, struct kzmt_info_data *dh)
{
    const struct zmt_scanner_stats *s = ((const struct zmt_scanner_info *)context)->stats;
    const u64 *c = s->c;
    kzmt_info_printf(dh, "3 %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu\n", (ul)c[0], (ul)c[1], (ul)c[2],
                     (ul)(s->total_b / 8), (ul)c[3], (ul)c[4], (ul)c[6], (ul)c[7], (ul)c[8], (ul)c[5]);
    return 0;
}

// The status word, zero-extended, on every access; a positive answer of the
// plain copy becomes 0.
int active_eb(void *context, u32 cmd, struct kzmt_info_value *rd, struct kzmt_info_value *wr)
{
    struct zmt_scanner_info *si = (struct zmt_scanner_info *)context;
    si->active_eb = si->status ? *si->status : 0;
    int rc = kzmt_info_handle_cmd(cmd, rd, wr, &si->active_eb);
    return rc > 0 ? 0 : rc;
}

}  // namespace

int zmt_scanner_info_create(struct zmt_scanner_info *si, struct kzmt_info_node *device_dir)
{
    int rc = kzmt_info_create_dir(device_dir, "scanner", &si->dir);
    if (rc)
        return rc;
    kzmt_info_create_text(si->dir, "stats", KZMT_INFO_MODE_RO, print_stats, si);
    kzmt_info_create_text(si->dir, "data", KZMT_INFO_MODE_RO, print_data, si);
    kzmt_info_create_proc(si->dir, "active-eb", KZMT_INFO_TYPE_INT32, KZMT_INFO_MODE_RO, active_eb, si, 0);
    return 0;
}

int zmt_scanner_info_remove(struct zmt_scanner_info *si)
{
    if (si->dir)
        kzmt_info_remove_node(&si->dir);
    return 0;
}
