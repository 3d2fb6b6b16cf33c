// The groomer's and the defragmenter's info nodes.
#include "store/log/zmt_groomer_info.h"

#include <errno.h>

#include "kzmt_lock.h"
#include "kzmt_log.h"
#include "store/log/zmt_log.h"
#include "store/log/zmt_log_pool.h"

namespace {

typedef unsigned long ul;

struct zmt_log *log_of(void *context) { return (struct zmt_log *)context; }
struct zmt_groomer_info *gi_of(void *context) { return log_of(context)->groomer; }
const char *dev(const struct zmt_log *log) { return zmt_log_device_name(log); }

// A positive answer of the plain copy becomes 0.
int copy_result(int rc) { return rc > 0 ? 0 : rc; }

int print_internals(void *context, u32 mode, struct kzmt_info_data *dh)
{
    const struct zmt_groomer_info *gi = gi_of(context);
    return gi->ops && gi->ops->internals_show ? gi->ops->internals_show(context, mode, dh) : 0;
}

int print_stats(void *context, u32, struct kzmt_info_data *dh)
{
    const struct zmt_log *log = log_of(context);
    kzmt_info_printf(dh, "Blocks Erased: %d Bytes: %lu\n", (int)log->erased_blocks, (ul)log->erased_bytes);
    kzmt_info_printf(dh, "Data copied: %lu\n", (ul)log->groom_data_copied);
    return 0;
}

int print_state(void *context, u32, struct kzmt_info_data *dh)
{
    const struct zmt_groomer_info *gi = gi_of(context);
    const char *name = gi->ops && gi->ops->state_name ? gi->ops->state_name(gi->state) : nullptr;
    kzmt_info_printf(dh, "%s\n", name ? name : "unknown");
    return 0;
}

int print_effectiveness(void *context, u32, struct kzmt_info_data *dh)
{
    const struct zmt_groomer_info *gi = gi_of(context);
    u32 n = 1;
    for (u32 i = 0; i < ZMT_GROOMER_WINDOWS; i++, n *= 10) {
        kzmt_info_printf(dh, "last %u sample%s: ", n, n == 1 ? "" : "s");
        s32 v = gi->effectiveness[i];
        if (gi->effect_samples >= n)
            kzmt_info_printf(dh, "%d.%02d\n", v / 100, v < 0 ? -(v % 100) : v % 100);
        else
            kzmt_info_printf(dh, "insufficient data\n");
    }
    return 0;
}

// ---- read-only values computed when read -----------------------------------

u64 runway(const struct zmt_log *log) { return zmt_log_runway(log); }

int active_eb_cmd(void *context, u32 cmd, struct kzmt_info_value *rd, struct kzmt_info_value *wr)
{
    struct zmt_groomer_info *gi = gi_of(context);
    gi->active_eb = log_of(context)->groom_leb;
    return copy_result(kzmt_info_handle_cmd(cmd, rd, wr, &gi->active_eb));
}

int runway_cmd(void *context, u32 cmd, struct kzmt_info_value *rd, struct kzmt_info_value *wr)
{
    struct zmt_groomer_info *gi = gi_of(context);
    gi->runway = runway(log_of(context));
    return kzmt_info_handle_cmd(cmd, rd, wr, &gi->runway);
}

int low_water_cmd(void *context, u32 cmd, struct kzmt_info_value *rd, struct kzmt_info_value *wr)
{
    struct zmt_groomer_info *gi = gi_of(context);
    gi->low_water = runway(log_of(context)) + gi->low_water_delta;
    return kzmt_info_handle_cmd(cmd, rd, wr, &gi->low_water);
}

int high_water_cmd(void *context, u32 cmd, struct kzmt_info_value *rd, struct kzmt_info_value *wr)
{
    struct zmt_groomer_info *gi = gi_of(context);
    gi->high_water = runway(log_of(context)) + gi->low_water_delta + gi->high_water_delta;
    return kzmt_info_handle_cmd(cmd, rd, wr, &gi->high_water);
}

// ---- tunables --------------------------------------------------------------

// A water delta: a written value below the packets of one LEB is refused
// (the groomer could not keep that much free), anything else is stored and
// the reserve decisions are made again with it, under the pool lock.
int water_delta(void *context, u32 cmd, struct kzmt_info_value *rd, struct kzmt_info_value *wr, u64 *delta,
                const char *which)
{
    struct zmt_log *log = log_of(context);
    zamtrel_spin_lock(&log->pool_lock);
    u64 v = *delta;
    int rc = kzmt_info_handle_cmd(cmd, rd, wr, &v);
    u32 minimum = log->packets_per_leb;
    bool stored = false;
    if (wr && v >= minimum) {
        *delta = v;
        zmt_log_check_reserve(log);
        stored = true;
    }
    zamtrel_spin_unlock(&log->pool_lock);
    if (stored)
        kzmt_print(KZMT_INFO "%s: set %s delta to %lu packets for log %s\n", dev(log), which, (ul)v, log->name);
    else if (wr)
        kzmt_print(KZMT_INFO "%s: %s delta %lu too small (minimum %u) for log %s\n", dev(log), which, (ul)v,
                   minimum, log->name);
    return rc;
}

int low_water_delta_cmd(void *context, u32 cmd, struct kzmt_info_value *rd, struct kzmt_info_value *wr)
{
    return water_delta(context, cmd, rd, wr, &gi_of(context)->low_water_delta, "low water");
}

int high_water_delta_cmd(void *context, u32 cmd, struct kzmt_info_value *rd, struct kzmt_info_value *wr)
{
    return water_delta(context, cmd, rd, wr, &gi_of(context)->high_water_delta, "high water");
}

int consider_idle_cmd(void *context, u32 cmd, struct kzmt_info_value *rd, struct kzmt_info_value *wr)
{
    return copy_result(kzmt_info_handle_cmd(cmd, rd, wr, &gi_of(context)->consider_idle_rate));
}

int idle_groom_cmd(void *context, u32 cmd, struct kzmt_info_value *rd, struct kzmt_info_value *wr)
{
    return copy_result(kzmt_info_handle_cmd(cmd, rd, wr, &gi_of(context)->idle_groom_rate));
}

int buffer_size_cmd(void *context, u32 cmd, struct kzmt_info_value *rd, struct kzmt_info_value *wr)
{
    const struct zmt_groomer_info *gi = gi_of(context);
    if (gi->ops && gi->ops->buffer_size_cmd)
        return gi->ops->buffer_size_cmd(context, cmd, rd, wr);
    return kzmt_info_handle_cmd(cmd, rd, wr, &gi_of(context)->buffer_size);
}

int max_vbm_ranges_cmd(void *context, u32 cmd, struct kzmt_info_value *rd, struct kzmt_info_value *wr)
{
    const struct zmt_groomer_info *gi = gi_of(context);
    if (gi->ops && gi->ops->max_vbm_ranges_cmd)
        return gi->ops->max_vbm_ranges_cmd(context, cmd, rd, wr);
    return kzmt_info_handle_cmd(cmd, rd, wr, &gi_of(context)->max_vbm_ranges);
}

int oldest_interval_cmd(void *context, u32 cmd, struct kzmt_info_value *rd, struct kzmt_info_value *wr)
{
    struct zmt_log *log = log_of(context);
    struct zmt_groomer_info *gi = log->groomer;
    int rc = kzmt_info_handle_cmd(cmd, rd, wr, &gi->oldest_interval_ms);
    if (!wr)
        return rc;
    if (gi->oldest_interval_ms > 100)
        kzmt_print(KZMT_INFO "%s: set groom oldest leb interval to %ums for log %s\n", dev(log),
                   gi->oldest_interval_ms, log->name);
    else
        kzmt_print(KZMT_INFO "%s: oldest groom value should be greater than 1/10 second (100)\n", dev(log));
    return rc;
}

// A cache-format log grooms by its cache thresholds, not by age: the count
// is kept as it is.
int oldest_count_cmd(void *context, u32 cmd, struct kzmt_info_value *rd, struct kzmt_info_value *wr)
{
    struct zmt_log *log = log_of(context);
    struct zmt_groomer_info *gi = log->groomer;
    u32 v = gi->oldest_count;
    int rc = kzmt_info_handle_cmd(cmd, rd, wr, &v);
    if (!wr || log->cache_format)
        return rc;
    gi->oldest_count = v;
    if (!v)
        kzmt_print(KZMT_INFO "%s: disable oldest groomer for log %s\n", dev(log), log->name);
    else
        kzmt_print(KZMT_INFO "%s: set groom oldest leb count to %u for log %s\n", dev(log), (u32)v, log->name);
    return rc;
}

int threshold_cmd(void *context, u32 cmd, struct kzmt_info_value *rd, struct kzmt_info_value *wr, u32 i)
{
    struct zmt_log *log = log_of(context);
    u32 *t = &log->groomer->cache_threshold[i];
    int rc = kzmt_info_handle_cmd(cmd, rd, wr, t);
    if (wr)
        kzmt_print(KZMT_INFO "%s: set groom ditch threshold %u to %u for log %s\n", dev(log), i + 1, *t,
                   log->name);
    return rc;
}

int threshold1_cmd(void *c, u32 cmd, struct kzmt_info_value *rd, struct kzmt_info_value *wr)
{
    return threshold_cmd(c, cmd, rd, wr, 0);
}
int threshold2_cmd(void *c, u32 cmd, struct kzmt_info_value *rd, struct kzmt_info_value *wr)
{
    return threshold_cmd(c, cmd, rd, wr, 1);
}
int threshold3_cmd(void *c, u32 cmd, struct kzmt_info_value *rd, struct kzmt_info_value *wr)
{
    return threshold_cmd(c, cmd, rd, wr, 2);
}
int threshold4_cmd(void *c, u32 cmd, struct kzmt_info_value *rd, struct kzmt_info_value *wr)
{
    return threshold_cmd(c, cmd, rd, wr, 3);
}

int print_defrag(void *context, u32, struct kzmt_info_data *dh)
{
    static const char *const label[ZMT_DEFRAG_COUNTERS] = {
        "Candidates",          "Missed candidates",    "Missed fragments",       "Defragged fragments",
        "Defragmented sectors", "Defragger writes",    "Defragger write aborts"};
    const struct zmt_defrag_info *di = (const struct zmt_defrag_info *)context;
    for (u32 i = 0; i < ZMT_DEFRAG_COUNTERS; i++)
        kzmt_info_printf(dh, "%s: %lu\n", label[i], (ul)di->counter[i]);
    return 0;
}

}  // namespace

int zmt_groomer_kinfo_create(struct zmt_log *log, struct kzmt_info_node *log_dir)
{
    struct zmt_groomer_info *gi = log->groomer;
    if (!gi)
        return -EINVAL;
    int rc = kzmt_info_create_dir(log_dir, "groomer", &gi->dir);
    if (rc)
        return rc;
    struct kzmt_info_node *d = gi->dir;
    kzmt_info_create_text(d, "internals", KZMT_INFO_MODE_RO, print_internals, log);
    kzmt_info_create_text(d, "stats", KZMT_INFO_MODE_RO, print_stats, log);
    kzmt_info_create_text(d, "state", KZMT_INFO_MODE_RO, print_state, log);
    kzmt_info_create_text(d, "effectiveness", KZMT_INFO_MODE_RO, print_effectiveness, log);
    const struct {
        const char *name;
        u32 type;
        u32 mode;
        kzmt_info_cmd_fn cmd;
    } values[] = {
        {"active-eb", KZMT_INFO_TYPE_INT32, KZMT_INFO_MODE_RO, active_eb_cmd},
        {"runway", KZMT_INFO_TYPE_UINT64, KZMT_INFO_MODE_RO, runway_cmd},
        {"low-water", KZMT_INFO_TYPE_UINT64, KZMT_INFO_MODE_RO, low_water_cmd},
        {"high-water", KZMT_INFO_TYPE_UINT64, KZMT_INFO_MODE_RO, high_water_cmd},
        {"low-water-delta", KZMT_INFO_TYPE_UINT64, KZMT_INFO_MODE_RW, low_water_delta_cmd},
        {"high-water-delta", KZMT_INFO_TYPE_UINT64, KZMT_INFO_MODE_RW, high_water_delta_cmd},
        {"consider-idle-rate", KZMT_INFO_TYPE_INT32, KZMT_INFO_MODE_RW, consider_idle_cmd},
        {"idle-groom-rate", KZMT_INFO_TYPE_INT32, KZMT_INFO_MODE_RW, idle_groom_cmd},
        {"groom-buffer-size", KZMT_INFO_TYPE_INT32, KZMT_INFO_MODE_RW, buffer_size_cmd},
        {"groom-oldest-leb-interval", KZMT_INFO_TYPE_INT32, KZMT_INFO_MODE_RW, oldest_interval_cmd},
        {"groom-oldest-leb-count", KZMT_INFO_TYPE_INT32, KZMT_INFO_MODE_RW, oldest_count_cmd},
        {"groom-cache-threshold-1", KZMT_INFO_TYPE_INT32, KZMT_INFO_MODE_RW, threshold1_cmd},
        {"groom-cache-threshold-2", KZMT_INFO_TYPE_INT32, KZMT_INFO_MODE_RW, threshold2_cmd},
        {"groom-cache-threshold-3", KZMT_INFO_TYPE_INT32, KZMT_INFO_MODE_RW, threshold3_cmd},
        {"groom-cache-threshold-4", KZMT_INFO_TYPE_INT32, KZMT_INFO_MODE_RW, threshold4_cmd},
        {"max-vbm-ranges", KZMT_INFO_TYPE_INT32, KZMT_INFO_MODE_RW, max_vbm_ranges_cmd},
    };
    for (const auto &v : values)
        kzmt_info_create_proc(d, v.name, v.type, v.mode, v.cmd, log, 0);
    return 0;
}

int zmt_groomer_kinfo_remove(struct zmt_log *log)
{
    if (log->groomer && log->groomer->dir)
        kzmt_info_remove_node(&log->groomer->dir);
    return 0;
}

int zmt_defrag_kinfo_create(struct zmt_defrag_info *di, struct kzmt_info_node *log_dir)
{
    int rc = kzmt_info_create_dir(log_dir, "defrag-executor", &di->executor);
    if (rc)
        return rc;
    kzmt_info_create_text(di->executor, "oppor-defrag-stats", KZMT_INFO_MODE_RO, print_defrag, di);
    rc = kzmt_info_create_dir(log_dir, "defrag-selector", &di->selector);
    if (rc)
        kzmt_info_remove_node(&di->executor);
    return rc;
}

int zmt_defrag_kinfo_remove(struct zmt_defrag_info *di)
{
    kzmt_info_remove_node(&di->selector);
    kzmt_info_remove_node(&di->executor);
    return 0;
}
