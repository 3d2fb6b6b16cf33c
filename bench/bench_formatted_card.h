// One small card model in a fresh directory, probed by a test PCI driver,
// formatted and attached: the rig of the benchmarks that drive block I/O
// through an attached device. One card at a time per program.
#ifndef BENCH_BENCH_FORMATTED_CARD_H
#define BENCH_BENCH_FORMATTED_CARD_H

#include "kzmt_mem.h"
#include "kzmt_pci.h"
#include "channel/zmt_brevon_chan.h"
#include "channel/zmt_channel.h"
#include "channel/zmt_request.h"
#include "datapath/zmt_attach.h"
#include "datapath/zmt_device.h"
#include "datapath/zmt_fwdmap.h"
#include "store/format/zmt_format.h"
#include "store/meta/zmt_mblk.h"
#include "zmt-lrbtree/lrbtree.h"
#include "src/kernel/channel/card_probe.h"

#include <card/card.h>
#include <card/pci_ids.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

namespace zmt_bench {

// Links up() to the PCI callbacks, which get only a pci_dev: up() points this at its slot before
// plugging, probe fills that slot, and remove finds it here again. It is null whenever no rig is
// up, so only one formatted_card can be in use at a time.
inline zmt_test::probed_card *g_slot;

inline int formatted_card_probe(pci_dev *pdev, const pci_device_id *) {
    // Refuses with -19 (-ENODEV) when no rig is waiting for a card or its slot already holds a
    // device.
    if (!g_slot || g_slot->pdev)
        return -19;
    return zmt_test::probe_card_channel(g_slot, pdev, [](zamtrel_channel *ch) {
        ch->params.max_requests = 1024;
        ch->board.default_capacity_mb = 80000;
    });
}
inline void formatted_card_remove(pci_dev *pdev) {
    if (g_slot && g_slot->owns(pdev))
        zmt_test::remove_card_channel(g_slot);
}
// Matches the first entry of kPciIds with any subsystem; the zeroed entry ends the table.
inline pci_device_id g_ids[] = {{card::kPciVendorId, card::kPciIds[0].device, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0},
                                {0, 0, 0, 0, 0, 0, 0}};
inline pci_driver g_driver = {"zmt-bench-card", g_ids, formatted_card_probe, formatted_card_remove,
                              nullptr, nullptr, nullptr};

// The driver's layers a formatted and attached card needs, and its test
// PCI driver registered; false when a layer failed to come up.
inline bool driver_up() {
    // Each call returns nonzero on failure, and the chain stops at the first one, so later layers
    // are not started.
    if (izmt_init_memory() || brevon_request_caches_init() || zmt_format_registry_init() ||
        zmt_lrbtree_global_init() || zmt_mblk_cache_init()) {
        std::fprintf(stderr, "set-up failed\n");
        return false;
    }
    kzmt_indir_read_init();
    zmt_attach_layer_init();
    zmt_datapath_register_upper();
    // Registered last, so a probe can only run once the layers above are up.
    pci_register_driver(&g_driver);
    return true;
}
inline void driver_down() {
    // Goes first, so no card is still bound to the driver while the layers under it are torn down.
    pci_unregister_driver(&g_driver);
    zmt_datapath_unregister_upper();
    zmt_attach_layer_cleanup();
    zmt_mblk_cache_cleanup();
    zmt_format_registry_cleanup();
    kzmt_indir_read_destroy();
    brevon_request_caches_destroy();
    izmt_cleanup_memory();
}

// A blank card in a fresh directory, formatted with `sectors` of 512 bytes
// and attached; down() detaches without a checkpoint, unplugs the card and
// removes its directory.
struct formatted_card {
    std::string dir;
    std::unique_ptr<zmt_test::probed_card> slot;
    zamtrel_channel *ch = nullptr;
    zmt_device *dev = nullptr;

    // Every failure returns with the state built so far left in the members, so the caller runs
    // down() after a false result too.
    bool up(const card::Settings &st, u64 sectors) {
        char tmpl[] = "/tmp/zmt-bench-card-XXXXXX";
        if (!mkdtemp(tmpl))
            return false;
        dir = std::string(tmpl) + "/card";
        std::string err;
        if (card::create_card_dir(dir, st, &err) != 0) {
            std::fprintf(stderr, "card: %s\n", err.c_str());
            return false;
        }
        slot = std::make_unique<zmt_test::probed_card>();
        slot->card = card::Card::open(dir, &err);
        if (!slot->card) {
            std::fprintf(stderr, "card: %s\n", err.c_str());
            return false;
        }
        // Must be set before plug(), since probe takes its slot from here.
        g_slot = slot.get();
        // plug() succeeding is not enough: the outcome of the channel bring-up is read separately
        // from init_rc.
        if (!slot->card->plug(0, 1) || slot->init_rc != 0) {
            std::fprintf(stderr, "plug failed: %d\n", slot->init_rc);
            return false;
        }
        ch = slot->ch.get();
        zmt_chan_set_format_ops(&zmt_format_chan_ops);
        brevon_channel_post_register(ch);
        zamtrel_ioctl_format q = {};
        q.sector_size = 512;
        q.sector_count = sectors;
        q.fast_rescan = 1;
        q.store_sectors = ZMT_FORMAT_STORE_RESERVE_MIN;
        // A nonzero return means the format was refused at the start; an accepted one reports its
        // outcome later in format_status_result.
        if (int rc = zmt_format_start(ch, &q)) {
            std::fprintf(stderr, "format of %lu sectors refused: %d\n", (unsigned long)sectors, rc);
            return false;
        }
        // The wait returns with client_state.lock held, hence the unlock that follows it.
        zmt_wait_on_states(&ch->client_state, 1, ZMT_CLIENT_DETACHED);
        zamtrel_spin_unlock_irqrestore(&ch->client_state.lock);
        if (ch->format_status_result) {
            std::fprintf(stderr, "format of %lu sectors failed: %d\n", (unsigned long)sectors,
                         ch->format_status_result);
            return false;
        }
        if (int rc = zmt_attach_device(ch, 0, 0, &dev)) {
            std::fprintf(stderr, "attach failed: %d\n", rc);
            return false;
        }
        return true;
    }
    void down() {
        // A client is present only if attach got that far, so a partly failed up() skips the
        // detach.
        if (ch && ch->client)
            zmt_detach_device(ch, ZMT_DETACH_NO_CHECKPOINT);
        dev = nullptr;
        if (ch)
            zmt_format_cancel_wait(ch);
        // Unplug while g_slot is still set, because the remove callback finds the slot through it;
        // only then can the slot be freed.
        if (slot && slot->card)
            slot->card->unplug();
        slot.reset();
        g_slot = nullptr;
        ch = nullptr;
        if (!dir.empty()) {
            std::error_code ec;
            // The card lives in a "card" subdirectory, so removing the parent takes the whole
            // mkdtemp directory. Errors land in ec and are ignored.
            std::filesystem::remove_all(std::filesystem::path(dir).parent_path(), ec);
        }
        // Left empty so that a repeated down() removes nothing.
        dir.clear();
    }
};

}  // namespace zmt_bench

#endif
