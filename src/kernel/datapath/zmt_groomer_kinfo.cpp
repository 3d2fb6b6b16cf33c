// What the groomer supplies to its log's "groomer" info nodes: its state
// names, the "internals" text and the checked writes of its two tunables.
#include "datapath/zmt_groomer.h"

#include "kzmt_lock.h"
#include "kzmt_log.h"
#include "channel/zmt_channel.h"
#include "datapath/zmt_gc.h"
#include "store/log/zmt_groomer_info.h"
#include "store/log/zmt_log.h"

namespace {

typedef unsigned long ul;

struct zmt_log *log_of(void *context) { return (struct zmt_log *)context; }
struct zmt_groomer_info *gi_of(void *context) { return log_of(context)->groomer; }
const char *dev(struct zmt_log *log) { return zmt_log_device_name(log); }

// Under "zmt_ggc" (the groomer cannot go away) and the groomer's lock. The
// ring's cursors are read as they stand: the groomer thread moves them
// without the lock, so a busy groomer's figures may be a moment apart.
// "next logical" and "expecting logical packet" are the decoder's run: the
// slot where it began and the LBA its next packet would have (all ones
// when no run is in progress).
int internals(void *context, u32, struct kzmt_info_data *dh)
{
    struct zmt_log *log = log_of(context);
    struct zmt_gc_control *gc = log->gc;
    if (!gc)
        return 0;
    zamtrel_spin_lock_irqsave(&gc->lock);
    struct zmt_groomer *g = gc->groomer;
    if (g) {
        zamtrel_spin_lock(&g->lock);
        const u32 phase = __atomic_load_n(&g->phase, __ATOMIC_RELAXED);
        kzmt_info_printf(dh, "EB: %d\n", (int)__atomic_load_n(&g->eb, __ATOMIC_RELAXED));
        kzmt_info_printf(dh, "Slots: %d\n", (int)g->slots);
        kzmt_info_printf(dh, "first free: %d\n", (int)g->first_free_slot);
        kzmt_info_printf(dh, "incomplete: %d\n", (int)g->incomplete_slot);
        kzmt_info_printf(dh, "next read: %d\n", (int)g->next_read_slot);
        kzmt_info_printf(dh, "first valid: %d\n", (int)g->first_valid_slot);
        kzmt_info_printf(dh, "next logical: %d\n", (int)g->next_logical);
        kzmt_info_printf(dh, "next write: %d\n", (int)g->next_write_slot);
        kzmt_info_printf(dh, "last free: %d\n", (int)g->last_free_slot);
        kzmt_info_printf(dh, "slots read: %d\n", (int)g->slots_started);
        kzmt_info_printf(dh, "slots_finished: %d\n", (int)g->slots_finished);
        kzmt_info_printf(dh, "expecting logical packet: %lu\n", (unsigned long)g->expecting_logical);
        kzmt_info_printf(dh, "state = %d - read_done = %d - read pending %s - write pending %s - error%d\n",
                         (int)phase, (int)g->read_done, __atomic_load_n(&g->reads_in_flight, __ATOMIC_RELAXED) ? "YES" : "NO",
                         __atomic_load_n(&g->pending_count, __ATOMIC_RELAXED) ? "YES" : "NO",
                         (int)__atomic_load_n(&g->command_error, __ATOMIC_RELAXED));
        zamtrel_spin_unlock(&g->lock);
    }
    zamtrel_spin_unlock_irqrestore(&gc->lock);
    return 0;
}

int buffer_size(void *context, u32 cmd, struct kzmt_info_value *rd, struct kzmt_info_value *wr)
{
    struct zmt_log *log = log_of(context);
    struct zmt_groomer_info *gi = gi_of(context);
    u32 v = gi->buffer_size;
    int rc = kzmt_info_handle_cmd(cmd, rd, wr, &v);
    if (rc < 0)
        return rc;
    if (!wr)
        return 0;
    const struct zmt_nand_geometry *geom = log->channel ? &log->channel->geom : nullptr;
    const u32 min = geom ? geom->page_size / 1024 * 3 : 0;
    const u32 max = zmt_groomer_buffer_max_kib(log);
    if (v < min)
        kzmt_print(KZMT_INFO "%s: set groomer buffer size too small (%u min %u) for log %s\n", dev(log), v, min,
                   log->name);
    else if (v > max)
        kzmt_print(KZMT_INFO "%s: set groomer buffer size too large (%u max %u) for log %s\n", dev(log), v, max,
                   log->name);
    else {
        gi->buffer_size = v;
        kzmt_print(KZMT_INFO "%s: set request batch size to %u for log %s\n", dev(log), v, log->name);
    }
    return 0;
}

int max_vbm_ranges(void *context, u32 cmd, struct kzmt_info_value *rd, struct kzmt_info_value *wr)
{
    struct zmt_log *log = log_of(context);
    struct zmt_groomer_info *gi = gi_of(context);
    u32 v = gi->max_vbm_ranges;
    int rc = kzmt_info_handle_cmd(cmd, rd, wr, &v);
    if (rc < 0)
        return rc;
    if (!wr || v == gi->max_vbm_ranges)
        return 0;
    if (v >= 1 && v <= 100) {
        gi->max_vbm_ranges = v;
        kzmt_print(KZMT_INFO "%s: groomer max_vbm_ranges for log %s changed to %u.\n", dev(log), log->name, v);
    } else {
        kzmt_print(KZMT_INFO "%s: groomer max_vbm_ranges for log %s out of range 1..100, unchanged.\n", dev(log),
                   log->name);
    }
    return 0;
}

}  // namespace

const struct zmt_groomer_info_ops zmt_groomer_info_ops = {zmt_groomer_state_name, internals, buffer_size,
                                                          max_vbm_ranges};
