// The device's info nodes.
#include "datapath/zmt_blk_kinfo.h"

#include "kzmt_config.h"
#include "kzmt_info.h"
#include "zmt_init.h"
#include "channel/zmt_channel.h"
#include "store/log/zmt_groomer_info.h"
#include "store/log/zmt_log.h"
#include "store/meta/zmt_mdtree.h"
#include "store/scan/zmt_scanner_info.h"

namespace {

// Publishes a device's state as a tree of read-only info nodes. Create builds the device directory
// and hangs the discard, map, log and request nodes below it; the print callbacks later receive
// the same zmt_blk_kinfo as context and format its current values. Remove takes the subtree down
// from the inside out. The structure must therefore stay in place from create until remove has
// finished.
typedef unsigned long ul;

const char *const REQ_FORMAT = "%lu %lu %lu %lu   %lu %lu %lu %lu\n";

// Prints two groups of four, reads then writes; the fourth figure of each group is a constant 0.
void print_counts(struct kzmt_info_data *dh, const struct zmt_blk_req_counts &c)
{
    kzmt_info_printf(dh, REQ_FORMAT, (ul)c.reads, (ul)c.reads_in_flight, (ul)c.read_bytes, 0ul, (ul)c.writes,
                     (ul)c.writes_in_flight, (ul)c.write_bytes, 0ul);
}

int print_phys_usage(void *context, u32, struct kzmt_info_data *dh)
{
    const struct zmt_blk_kinfo *ki = (const struct zmt_blk_kinfo *)context;
    if (ki->map)
        kzmt_info_printf(dh, "%lu\n", (ul)zmt_mdtree_mapped_sectors(ki->map));
    else
        kzmt_info_printf(dh, "Unknown\n");
    return 0;
}

int print_data_device(void *context, u32, struct kzmt_info_data *dh)
{
    const struct zmt_blk_kinfo *ki = (const struct zmt_blk_kinfo *)context;
    kzmt_info_printf(dh, "%s\n", ki->channel ? ki->channel->name : "");
    return 0;
}

int print_request_stats(void *context, u32, struct kzmt_info_data *dh)
{
    struct zmt_blk_kinfo *ki = (struct zmt_blk_kinfo *)context;
    zamtrel_spin_lock(&ki->stats_lock);
    // Copied under the lock and printed after it is released, so the six figures belong together
    // and the spinlock is not held while formatting.
    struct zmt_blk_req_counts c = ki->counts;
    zamtrel_spin_unlock(&ki->stats_lock);
    print_counts(dh, c);
    return 0;
}

int print_interval_stats(void *context, u32, struct kzmt_info_data *dh)
{
    struct zmt_blk_kinfo *ki = (struct zmt_blk_kinfo *)context;
    zamtrel_spin_lock(&ki->stats_lock);
    const struct zmt_blk_req_counts c = ki->counts, s = ki->saved;
    // The info request renders twice, first only to measure the text: the
    // counts are kept for the next read only by the rendering that delivers
    // the text, or every read would show zeros.
    if (dh->buffer)
        ki->saved = c;
    zamtrel_spin_unlock(&ki->stats_lock);
    // With 100 reads saved and 120 counted now, the line shows 20, and the next delivered read
    // starts from 120.
    const struct zmt_blk_req_counts d = {c.reads - s.reads,           c.reads_in_flight - s.reads_in_flight,
                                         c.read_bytes - s.read_bytes, c.writes - s.writes,
                                         c.writes_in_flight - s.writes_in_flight, c.write_bytes - s.write_bytes};
    print_counts(dh, d);
    return 0;
}

// Returns nothing: without this directory the rest of the tree is still built. The two counters
// are registered by address, so they are not copied here.
void discard_nodes(struct zmt_blk_kinfo *ki)
{
    if (kzmt_info_create_dir(ki->dir, "discard", &ki->discard))
        return;
    kzmt_info_create_value(ki->discard, "count", KZMT_INFO_TYPE_UINT64, KZMT_INFO_MODE_RO, &ki->discard_count, 0);
    kzmt_info_create_value(ki->discard, "sectors", KZMT_INFO_TYPE_UINT64, KZMT_INFO_MODE_RO, &ki->discard_sectors,
                           0);
    kzmt_info_create_value(ki->discard, "enable", KZMT_INFO_TYPE_INT32, KZMT_INFO_MODE_RO, &enable_discard, 0);
    kzmt_info_create_text(ki->discard, "phys_usage", KZMT_INFO_MODE_RO, print_phys_usage, ki);
}

}  // namespace

int zmt_blk_kinfo_create(struct zmt_blk_kinfo *ki)
{
    if (!zmt_blk_kinfo_dir)
        return 0;
    int rc = kzmt_info_create_dir(zmt_blk_kinfo_dir, ki->name, &ki->dir);
    if (rc)
        return rc;
    discard_nodes(ki);
    rc = kzmt_info_create_dir(ki->dir, "lrbtree", &ki->lrbtree);
    // The one failure after the device directory exists that undoes the create. The discard
    // pointer is cleared by hand because only the directory's own pointer is passed to the
    // removal.
    if (rc) {
        kzmt_info_remove_node(&ki->dir);
        ki->discard = nullptr;
        return rc;
    }
    if (ki->map)
        zmt_mdtree_info_create(ki->lrbtree, ki->map);
    // Groomer and scanner nodes live inside the log's directory, so they are attempted only when
    // its creation returned 0. Failures here do not fail the create.
    if (ki->log && !zmt_log_kinfo_create(&ki->log_ki, ki->log, ki->dir)) {
        if (ki->log->groomer)
            zmt_groomer_kinfo_create(ki->log, ki->log_ki.dir);
        if (ki->scanner)
            zmt_scanner_info_create(ki->scanner, ki->log_ki.dir);
    }
    if (ki->vsu && ki->vsu->create)
        ki->vsu->create(ki, ki->dir);
    kzmt_info_create_text(ki->dir, "data_device", KZMT_INFO_MODE_RO, print_data_device, ki);
    kzmt_info_create_text(ki->dir, "request_stats", KZMT_INFO_MODE_RO, print_request_stats, ki);
    kzmt_info_create_text(ki->dir, "interval_request_stats", KZMT_INFO_MODE_RO, print_interval_stats, ki);
    return 0;
}

int zmt_blk_kinfo_remove(struct zmt_blk_kinfo *ki)
{
    // Without a device directory there is no subtree to take down.
    if (!ki->dir)
        return 0;
    // The VSU nodes go first and the directories last, so each remover still finds its parent
    // directory in place.
    if (ki->vsu && ki->vsu->remove)
        ki->vsu->remove(ki);
    if (ki->log)
        zmt_groomer_kinfo_remove(ki->log);
    if (ki->scanner)
        zmt_scanner_info_remove(ki->scanner);
    zmt_log_kinfo_remove(&ki->log_ki);
    if (ki->map)
        zmt_mdtree_info_remove(ki->lrbtree, ki->map);
    kzmt_info_remove_node(&ki->lrbtree);
    kzmt_info_remove_node(&ki->discard);
    kzmt_info_remove_node(&ki->dir);
    return 0;
}
